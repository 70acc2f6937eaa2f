#include "or/rend/rendcommon.h"

#include <cstring>
#include <strings.h>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/rend/rend_data_st.h"

int rend_valid_descriptor_id(const char *text)
{
    return strlen(text) == REND_DESC_ID_V2_LEN_BASE32 &&
           strspn(text, BASE32_CHARS) == REND_DESC_ID_V2_LEN_BASE32;
}

int rend_valid_client_name(const char *name)
{
    const size_t len = strlen(name);
    return len >= 1 && len <= REND_CLIENTNAME_MAX_LEN &&
           strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-_") == len;
}

void rend_get_descriptor_id_bytes(char *descriptor_id_out, const char *service_id,
                                  const char *secret_id_part)
{
    crypto_digest_t *digest = crypto_digest_new();
    crypto_digest_add_bytes(digest, service_id, REND_SERVICE_ID_LEN);
    crypto_digest_add_bytes(digest, secret_id_part, DIGEST_LEN);
    crypto_digest_get_digest(digest, descriptor_id_out, DIGEST_LEN);
    crypto_digest_free(digest);
}

void rend_intro_point_free_(rend_intro_point_t *intro)
{
    if (!intro)
        return;
    extend_info_free(intro->extend_info);
    crypto_pk_free(intro->intro_key);
    mox_free_(intro);
}

void rend_service_descriptor_free_(rend_service_descriptor_t *desc)
{
    if (!desc)
        return;
    crypto_pk_free(desc->pk);
    if (desc->intro_nodes) {
        SMARTLIST_FOREACH(desc->intro_nodes, rend_intro_point_t *, intro,
                          rend_intro_point_free_(intro));
        smartlist_free(desc->intro_nodes);
    }
    mox_free_(desc);
}

void rend_authorized_client_free_(rend_authorized_client_t *client)
{
    if (!client)
        return;
    crypto_pk_free(client->client_key);
    mox_free(client->client_name);
    memwipe(client->descriptor_cookie, 0, sizeof(client->descriptor_cookie));
    mox_free_(client);
}

void rend_authorized_client_strmap_item_free(void *client)
{
    rend_authorized_client_free_(static_cast<rend_authorized_client_t *>(client));
}

/* interim: the onion-service directory ring is not kept yet, so there is nothing to mark. */
void rend_hsdir_routers_changed(void) {}
