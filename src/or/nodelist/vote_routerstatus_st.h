/* One entry of a vote, with its microdescriptor lines. */
#ifndef MOX_OR_NODELIST_VOTE_ROUTERSTATUS_ST_H
#define MOX_OR_NODELIST_VOTE_ROUTERSTATUS_ST_H

#include <cstdint>

#include "common/crypto/crypto_ed25519.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/or.h"

/* One "m" line of a vote entry. */
struct vote_microdesc_hash_t {
    vote_microdesc_hash_t *next;
    char *microdesc_hash_line; /* owned */
};

/* One entry of a vote. */
struct vote_routerstatus_t {
    routerstatus_t status;
    uint64_t flags; /* bit i: the i-th known flag */
    char *version;  /* owned: the "v" line; may be null */
    unsigned int has_measured_bw : 1;
    unsigned int has_ed25519_listing : 1;
    unsigned int ed25519_reflects_consensus : 1;
    uint32_t measured_bw_kb;
    vote_microdesc_hash_t *microdesc;       /* owned; the last "m" line first */
    uint8_t ed25519_id[ED25519_PUBKEY_LEN]; /* zero when none is listed */
};

#endif
