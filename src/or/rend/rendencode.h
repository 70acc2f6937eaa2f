/* The writer of version 2 onion-service descriptors: the two replicas of one time period, with
 * their introduction points encrypted for the service's authorization type and each text signed
 * and checked by the parser before it is kept. */
#ifndef MOX_OR_REND_RENDENCODE_H
#define MOX_OR_REND_RENDENCODE_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/rend/rend_data_st.h"

struct crypto_pk_t;
struct rend_service_descriptor_t;
struct smartlist_t;

/* What the writer reports upward. A null entry reports nothing. */
struct rend_encode_hooks_t {
    /* A descriptor was created: the 16-character service id of its key, its base32 descriptor
     * id and its replica (controllers' HS_DESC CREATED). */
    void (*desc_created)(const char *service_id, const char *desc_id_base32, int replica);
};
/* Installs the hooks (copied); null restores the neutral ones. */
void rend_encode_set_hooks(const rend_encode_hooks_t *hooks);

/* Encodes desc for the current (period 0) or next (period 1) time period into two new
 * rend_encoded_v2_service_descriptor_t appended to the empty descs_out, replica 0 first, each
 * also stored in the local service cache. Stealth authorization signs with client_key (private)
 * and takes the first of client_cookies (16-byte cookies); basic authorization takes all of
 * client_cookies (non-empty); no authorization takes neither. The seconds for which the
 * descriptor ids stay current, or -1 after a warning with descs_out empty. */
MOX_MUST_CHECK int rend_encode_v2_descriptors(smartlist_t *descs_out,
                                              rend_service_descriptor_t *desc, time_t now,
                                              uint8_t period, rend_auth_type_t auth_type,
                                              crypto_pk_t *client_key,
                                              smartlist_t *client_cookies);

#endif
