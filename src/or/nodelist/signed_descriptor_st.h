/* The stored form that every signed directory document starts with. */
#ifndef MOX_OR_NODELIST_SIGNED_DESCRIPTOR_ST_H
#define MOX_OR_NODELIST_SIGNED_DESCRIPTOR_ST_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/crypto/crypto_digest.h"
#include "or/directory/download_status_st.h"
#include "or/or.h"

struct mox_cert_t;

/* The stored form of any signed directory document: the head of routerinfo_t, extrainfo_t and
 * authority_cert_t, and alone an old descriptor whose parsed form was dropped. */
struct signed_descriptor_t {
    char *signed_descriptor_body; /* owned; annotations first; null when in the mapped file */
    size_t annotations_len;
    size_t signed_descriptor_len;
    char signed_descriptor_digest[DIGEST_LEN]; /* SHA-1 of the signed text */
    char identity_digest[DIGEST_LEN];          /* SHA-1 of the relay's identity key */
    time_t published_on;
    char extra_info_digest[DIGEST_LEN];       /* all zero when none is named */
    char extra_info_digest256[DIGEST256_LEN]; /* all zero when none is given */
    mox_cert_t *signing_key_cert;             /* owned; may be null */
    download_status_t ei_dl_status;
    saved_location_t saved_location;
    uint32_t saved_offset; /* where its annotations start in the store file or journal */
    int routerlist_index;  /* -1 while in neither list of the router list */
    time_t last_listed_as_valid_until;
    unsigned int do_not_cache : 1;
    unsigned int is_extrainfo : 1;
    unsigned int extrainfo_is_bogus : 1;
    unsigned int send_unencrypted : 1;
};

#endif
