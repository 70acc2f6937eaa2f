/* A relay's extra-info document. */
#ifndef MOX_OR_NODELIST_EXTRAINFO_ST_H
#define MOX_OR_NODELIST_EXTRAINFO_ST_H

#include <cstddef>

#include "or/nodelist/signed_descriptor_st.h"
#include "or/or.h"

/* A relay's extra-info document. */
struct extrainfo_t {
    signed_descriptor_t cache_info;
    char digest256[DIGEST256_LEN]; /* SHA-256 of the whole document */
    char nickname[MAX_NICKNAME_LEN + 1];
    unsigned int bad_sig : 1;
    char *pending_sig; /* owned: the signature kept until the relay's key is known */
    size_t pending_sig_len;
};

#endif
