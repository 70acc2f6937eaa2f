/* The signatures on a consensus that travel apart from it. */
#ifndef MOX_OR_NODELIST_NS_DETACHED_SIGNATURES_ST_H
#define MOX_OR_NODELIST_NS_DETACHED_SIGNATURES_ST_H

#include <ctime>

#include "or/or.h"

struct strmap_t;

/* The signatures on a consensus that an authority sends apart from it. */

struct ns_detached_signatures_t {
    time_t valid_after;
    time_t fresh_until;
    time_t valid_until;
    strmap_t *digests;    /* flavor name -> owned common_digests_t */
    strmap_t *signatures; /* flavor name -> owned list of owned document_signature_t */
};

#endif
