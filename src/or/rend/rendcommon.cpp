/*
 * Derives the identifiers of v2 onion services, finds the directories responsible for a descriptor
 * id, and creates and frees the records that describe queries, services and clients. A descriptor
 * id comes from a chain: the base32 service id is decoded, its first byte and the clock give a
 * time period, the period, an optional cookie and the replica are hashed into a secret id part,
 * and that is hashed together with the decoded id. A client query made from an address runs this
 * chain for both replicas at creation. No state is kept here between calls.
 */
#include "or/rend/rendcommon.h"

#include <cstring>
#include <strings.h>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/replaycache.h"

int rend_get_service_id(crypto_pk_t *pk, char *out)
{
    mox_assert(pk);
    char digest[DIGEST_LEN];
    if (crypto_pk_get_digest(pk, digest) < 0)
        return -1;
    // Ten bytes are 80 bits, exactly 16 base32 characters of 5 bits, so no padding arises; the
    // extra byte is for the NUL.
    base32_encode(out, REND_SERVICE_ID_LEN_BASE32 + 1, digest, REND_SERVICE_ID_LEN);
    return 0;
}

int rend_valid_service_id(const char *text)
{
    // Both tests are needed: strspn alone would accept 16 good characters followed by a bad one,
    // and strlen alone any 16 characters. Upper case is refused.
    return strlen(text) == REND_SERVICE_ID_LEN_BASE32 &&
           strspn(text, BASE32_CHARS) == REND_SERVICE_ID_LEN_BASE32;
}

int rend_valid_descriptor_id(const char *text)
{
    return strlen(text) == REND_DESC_ID_V2_LEN_BASE32 &&
           strspn(text, BASE32_CHARS) == REND_DESC_ID_V2_LEN_BASE32;
}

int rend_valid_client_name(const char *name)
{
    const size_t len = strlen(name);
    // The lower bound matters because an empty name would pass the character test, with 0 equal to
    // 0.
    return len >= 1 && len <= REND_CLIENTNAME_MAX_LEN &&
           strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-_") == len;
}

void rend_get_descriptor_id_bytes(char *descriptor_id_out, const char *service_id,
                                  const char *secret_id_part)
{
    crypto_digest_t *digest = crypto_digest_new();
    // Takes the decoded binary id. The base32 text would be hashed without an error, by its first
    // 10 characters, and give an id that matches no directory's.
    crypto_digest_add_bytes(digest, service_id, REND_SERVICE_ID_LEN);
    crypto_digest_add_bytes(digest, secret_id_part, DIGEST_LEN);
    crypto_digest_get_digest(digest, descriptor_id_out, DIGEST_LEN);
    crypto_digest_free(digest);
}

void get_secret_id_part_bytes(char *secret_id_part, uint32_t time_period,
                              const char *descriptor_cookie, uint8_t replica)
{
    crypto_digest_t *digest = crypto_digest_new();
    // Written out byte by byte so that the hash does not depend on the host's byte order: period
    // 19000 (0x4A38) becomes 00 00 4A 38.
    const char period_be[4] = {static_cast<char>(time_period >> 24),
                               static_cast<char>(time_period >> 16),
                               static_cast<char>(time_period >> 8),
                               static_cast<char>(time_period)};
    crypto_digest_add_bytes(digest, period_be, sizeof(period_be));
    // A null cookie adds nothing to the hash, which differs from hashing a cookie of zero bytes.
    // Service, client and directory must agree on this to reach the same id.
    if (descriptor_cookie)
        crypto_digest_add_bytes(digest, descriptor_cookie, REND_DESC_COOKIE_LEN);
    const char replica_byte = static_cast<char>(replica);
    crypto_digest_add_bytes(digest, &replica_byte, 1);
    crypto_digest_get_digest(digest, secret_id_part, DIGEST_LEN);
    crypto_digest_free(digest);
}

uint32_t rend_get_time_period(time_t now, uint8_t permanent_id_first_byte)
{
    /* Each service changes its descriptor ids at its own moment of the day, so that not all
     * directories see every service move at midnight. */
    const time_t offset =
        static_cast<time_t>(permanent_id_first_byte) * REND_TIME_PERIOD_V2_DESC_VALIDITY / 256;
    // First byte 128 gives an offset of 128 * 86400 / 256 = 43200 seconds, so this service changes
    // period at 12:00 UTC: 43199 still yields period 0, 43200 yields 1. Byte 0 changes at
    // midnight, and higher bytes change earlier in the day.
    return static_cast<uint32_t>((now + offset) / REND_TIME_PERIOD_V2_DESC_VALIDITY);
}

int rend_compute_v2_desc_id(char *desc_id_out, const char *service_id,
                            const char *descriptor_cookie, time_t now, uint8_t replica)
{
    // The length is settled before decoding, which is told to read a fixed number of characters;
    // bad characters are left for the decoder to find.
    if (!service_id || strlen(service_id) != REND_SERVICE_ID_LEN_BASE32) {
        log_warn(LD_REND, "Could not compute v2 descriptor ID: Illegal service ID: %s",
                 safe_str(service_id ? service_id : "(null)"));
        return -1;
    }
    if (replica >= REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS) {
        log_warn(LD_REND, "Could not compute v2 descriptor ID: Replica number out of range: %d",
                 replica);
        return -1;
    }
    char permanent_id[REND_SERVICE_ID_LEN];
    if (base32_decode(permanent_id, sizeof(permanent_id), service_id,
                      REND_SERVICE_ID_LEN_BASE32) < 0) {
        log_warn(LD_REND,
                 "Could not compute v2 descriptor ID: Illegal characters in service ID: %s",
                 safe_str(service_id));
        return -1;
    }
    const uint32_t period =
        rend_get_time_period(now, static_cast<uint8_t>(permanent_id[0]));
    char secret_id_part[DIGEST_LEN];
    get_secret_id_part_bytes(secret_id_part, period, descriptor_cookie, replica);
    rend_get_descriptor_id_bytes(desc_id_out, permanent_id, secret_id_part);
    // The secret id part may be derived from the descriptor cookie, so it does not stay behind on
    // the stack.
    memwipe(secret_id_part, 0, sizeof(secret_id_part));
    return 0;
}

int hid_serv_get_responsible_directories(smartlist_t *out, const char *id)
{
    networkstatus_t *c = networkstatus_get_latest_consensus();
    if (!c || !smartlist_len(c->routerstatus_list)) {
        log_warn(LD_REND, "We don't have a consensus, so we can't perform v2 rendezvous "
                          "operations.");
        return -1;
    }
    const int n = smartlist_len(c->routerstatus_list);
    int found = 0;
    int start = networkstatus_vote_find_entry_idx(c, id, &found);
    // An id beyond the last identity has its successor at the start of the ring.
    if (start >= n)
        start = 0;
    int i = start, n_added = 0;
    // Walks at most one lap. With 5 entries and start 4 the order is 4, 0, 1, 2, 3, ending early
    // at the third directory. The test comes last because i equals start on entry, and it keeps a
    // consensus with fewer than three directories from adding one twice.
    do {
        auto *rs = static_cast<routerstatus_t *>(smartlist_get(c->routerstatus_list, i));
        if (rs->is_hs_dir) {
            smartlist_add(out, rs);
            if (++n_added == REND_NUMBER_OF_CONSECUTIVE_REPLICAS)
                break;
        }
        if (++i == n)
            i = 0;
    } while (i != start);
    // Judges the whole list, so entries the caller had already put in out count as success too.
    return smartlist_len(out) ? 0 : -1;
}

rend_data_t *rend_data_client_create(const char *onion_address, const char *desc_id,
                                     const char *cookie, rend_auth_type_t auth_type)
{
    if (MOX_BUG(!onion_address && !desc_id))
        return nullptr;
    auto *data = static_cast<rend_data_t *>(mox_malloc_zero(sizeof(rend_data_t)));
    if (cookie)
        memcpy(data->descriptor_cookie, cookie, sizeof(data->descriptor_cookie));
    if (desc_id)
        memcpy(data->desc_id_fetch, desc_id, sizeof(data->desc_id_fetch));
    // A query by descriptor id alone skips this block and leaves the address and the computed ids
    // zeroed.
    if (onion_address) {
        strlcpy(data->onion_address, onion_address, sizeof(data->onion_address));
        /* Only stealth authorization hides the service behind its cookie; the fetch computes
         * the ids the same way, so the stored ones are the ones directories know. */
        const char *id_cookie = auth_type == REND_STEALTH_AUTH ? data->descriptor_cookie : nullptr;
        // Read once for both replicas, so that their ids belong to the same time period even if it
        // changes during the loop.
        const time_t now = time(nullptr);
        for (uint8_t replica = 0; replica < REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS; ++replica) {
            if (rend_compute_v2_desc_id(data->descriptor_id[replica], data->onion_address,
                                        id_cookie, now, replica) < 0) {
                rend_data_free(data);
                return nullptr;
            }
        }
    }
    data->auth_type = auth_type;
    data->hsdirs_fp = smartlist_new();
    return data;
}

rend_data_t *rend_data_service_create(const char *onion_address, const char *pk_digest,
                                      const char *cookie, rend_auth_type_t auth_type)
{
    mox_assert(onion_address);
    auto *data = static_cast<rend_data_t *>(mox_malloc_zero(sizeof(rend_data_t)));
    if (pk_digest)
        memcpy(data->rend_pk_digest, pk_digest, sizeof(data->rend_pk_digest));
    // Unlike in the client record, the cookie goes into rend_cookie, and no descriptor ids are
    // computed, so the address is not validated here.
    if (cookie)
        memcpy(data->rend_cookie, cookie, sizeof(data->rend_cookie));
    strlcpy(data->onion_address, onion_address, sizeof(data->onion_address));
    data->auth_type = auth_type;
    data->hsdirs_fp = smartlist_new();
    return data;
}

void rend_intro_point_free_(rend_intro_point_t *intro)
{
    if (!intro)
        return;
    extend_info_free(intro->extend_info);
    crypto_pk_free(intro->intro_key);
    replaycache_free(intro->accepted_intro_rsa_parts);
    mox_free_(intro);
}

void rend_service_descriptor_free_(rend_service_descriptor_t *desc)
{
    if (!desc)
        return;
    crypto_pk_free(desc->pk);
    // The list is null until the introduction points are parsed. Its elements go first, since the
    // list holds the pointers to them.
    if (desc->intro_nodes) {
        SMARTLIST_FOREACH(desc->intro_nodes, rend_intro_point_t *, intro,
                          rend_intro_point_free_(intro));
        smartlist_free(desc->intro_nodes);
    }
    if (desc->successful_uploads) {
        SMARTLIST_FOREACH(desc->successful_uploads, char *, fp, mox_free_(fp));
        smartlist_free(desc->successful_uploads);
    }
    mox_free_(desc);
}

void rend_encoded_v2_service_descriptor_free_(rend_encoded_v2_service_descriptor_t *desc)
{
    if (!desc)
        return;
    mox_free(desc->desc_str);
    mox_free_(desc);
}

void rend_authorized_client_free_(rend_authorized_client_t *client)
{
    if (!client)
        return;
    crypto_pk_free(client->client_key);
    mox_free(client->client_name);
    // Must precede the release of the record, as the cookie is stored inside it; memwipe is used
    // because a plain memset before a free may be optimized away.
    memwipe(client->descriptor_cookie, 0, sizeof(client->descriptor_cookie));
    mox_free_(client);
}

// Has the void pointer signature that container callbacks expect; calling the typed function
// through a cast pointer would be undefined behaviour.
void rend_authorized_client_strmap_item_free(void *client)
{
    rend_authorized_client_free_(static_cast<rend_authorized_client_t *>(client));
}

