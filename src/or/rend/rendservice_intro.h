/* A service's handling of INTRODUCE2: parse, decrypt, check and launch the rendezvous. */
#ifndef MOX_OR_REND_RENDSERVICE_INTRO_H
#define MOX_OR_REND_RENDSERVICE_INTRO_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/or.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice_st.h"

struct crypto_pk_t;

/* An INTRODUCE1 or INTRODUCE2 body being parsed. */
struct rend_intro_cell_t {
    uint8_t type; /* 1 or 2 */
    uint8_t pk[DIGEST_LEN];
    uint8_t *ciphertext; /* owned */
    size_t ciphertext_len;
    uint8_t *plaintext; /* owned, wiped when freed */
    size_t plaintext_len;
    unsigned int parsed : 1;
    uint8_t version; /* 0 to 3 */
    union {
        struct {
            char rp[42 + 1];
        } v0_v1;
        struct {
            extend_info_t *extend_info;
        } v2;
        struct {
            uint8_t auth_type;
            uint16_t auth_len;
            uint8_t *auth_data; /* owned, wiped when freed */
            extend_info_t *extend_info;
        } v3;
    } u;
    uint8_t rc[DIGEST_LEN];
    uint8_t dh[128];
};

/* Handler of INTRODUCE2: 0 when a rendezvous circuit was launched, else -1. */
int rend_service_receive_introduction(origin_circuit_t *circuit, const uint8_t *request,
                                      size_t request_len);
/* The record of a body, or null with an error text in *err_msg_out (caller frees). */
rend_intro_cell_t *rend_service_begin_parse_intro(const uint8_t *request, size_t request_len,
                                                  uint8_t type, char **err_msg_out);
MOX_MUST_CHECK int rend_service_decrypt_intro(rend_intro_cell_t *intro, crypto_pk_t *key,
                                              char **err_msg_out);
MOX_MUST_CHECK int rend_service_parse_intro_plaintext(rend_intro_cell_t *intro,
                                                      char **err_msg_out);
MOX_MUST_CHECK int rend_service_validate_intro_late(const rend_intro_cell_t *intro,
                                                    char **err_msg_out);
void rend_service_free_intro(rend_intro_cell_t *request);

/* The look-ups and the circuit launcher through which a service answers its clients. */
struct rend_service_answer_ops_t {
    rend_service_t *(*get_by_pk_digest)(const char *digest);
    rend_intro_point_t *(*find_intro_point)(origin_circuit_t *circ);
    origin_circuit_t *(*launch)(uint8_t purpose, const extend_info_t *extend_info, int flags);
};
/* The service list's, the introduction points' and the circuit layer's functions, unless a test
 * replaced them. Borrowed. */
const rend_service_answer_ops_t *rend_service_answer_ops(void);

/* How long a service keeps trying to reach a client's rendezvous point after the introduction. */
constexpr time_t REND_SERVICE_REND_CIRC_LIFETIME = 30;
/* How long a client's g^x counts as seen, and how often that cache is scrubbed. */
constexpr time_t REND_SERVICE_DH_REPLAY_HORIZON = 300;

/* Replaces the answer ops (borrowed; they must outlive their use); null restores the real ones.
 * Tests only. */
void rend_service_set_answer_ops_for_testing(const rend_service_answer_ops_t *ops);

#endif
