/* A microdescriptor. */
#ifndef MOX_OR_NODELIST_MICRODESC_ST_H
#define MOX_OR_NODELIST_MICRODESC_ST_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "common/address.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/ht.h"
#include "common/smartlist.h"
#include "or/or.h"

struct crypto_pk_t;
struct short_policy_t;

/* A microdescriptor: what a client needs of a relay's descriptor. */
struct microdesc_t {
    HT_ENTRY(microdesc_t) node;      /* link of the cache's map */
    time_t last_listed;              /* from "@last-listed"; 0 when absent */
    unsigned int saved_location : 3; /* saved_location_t */
    unsigned int no_save : 1;
    unsigned int held_in_map : 1;
    /* exit_policy lives in the record's own allocation, right after it (see
     * MICRODESC_POLICY_ROOM), and is not freed apart. */
    unsigned int exit_policy_inline : 1;
    /* The body lives in the record's own allocation (NUL-terminated, after the policy room)
     * wherever the record is later saved, and is not freed apart. */
    unsigned int body_inline : 1;
    /* The family list and its names live in the record's own allocation, and are not freed
     * apart; the list is read-only. */
    unsigned int family_inline : 1;
    /* onion_pkey is made from the body on first use (microdesc_get_onion_pkey): the key's text
     * lies at MICRODESC_ONION_KEY_TEXT_OFF in it, already checked to be a canonical 1024-bit
     * key with exponent 65537. Most onion keys a client reads are never used. */
    unsigned int onion_key_deferred : 1;
    unsigned int held_by_nodes;
    off_t off;  /* offset of the body from the start of the text it came from */
    /* owned unless saved_location is SAVED_IN_CACHE (not NUL-terminated then) or body_inline */
    char *body;
    size_t bodylen;
    char digest[DIGEST256_LEN];                     /* SHA-256 of the body */
    crypto_pk_t *onion_pkey; /* owned; 1024-bit RSA; null while deferred (see above) */
    /* The two 32-byte keys live in the record itself (the storage below); these point at it,
     * or are null when the microdescriptor gives no such key. */
    curve25519_public_key_t *onion_curve25519_pkey;
    ed25519_public_key_t *ed25519_identity_pkey;
    curve25519_public_key_t onion_curve25519_key_storage;
    ed25519_public_key_t ed25519_identity_key_storage;
    mox_addr_t ipv6_addr;
    uint16_t ipv6_orport;
    smartlist_t *family;              /* owned strings; may be null */
    short_policy_t *exit_policy;      /* owned; may be null */
    short_policy_t *ipv6_exit_policy; /* owned; may be null */
};

/* Bytes a parser may leave after a record for its exit-policy summary: the header and six port
 * ranges, which most summaries fit. */
inline constexpr size_t MICRODESC_POLICY_ROOM = 32;

/* Where a deferred onion key's base64 lies in the body: after "onion-key" and the armour's
 * first line; three lines of 64, 64 and 60 characters. */
inline constexpr size_t MICRODESC_ONION_KEY_TEXT_OFF = 41;
inline constexpr size_t MICRODESC_ONION_KEY_TEXT_LEN = 191;

#endif
