/* Detached signatures: the document in which an authority sends only its signatures on a
 * consensus, naming the consensus of each flavor by its digests. */
#ifndef MOX_OR_NODELIST_DSIGS_PARSE_H
#define MOX_OR_NODELIST_DSIGS_PARSE_H

#include "common/util.h"
#include "or/or.h"

/* The document from s to eos (to the NUL when eos is null). Caller frees with
 * ns_detached_signatures_free; null after a warning. */
ns_detached_signatures_t *networkstatus_parse_detached_signatures(const char *s, const char *eos);

/* Frees a detached-signatures record, its digests and every signature; null is a no-op. */
void ns_detached_signatures_free_(ns_detached_signatures_t *s);
#define ns_detached_signatures_free(s)                                                             \
    do {                                                                                           \
        ns_detached_signatures_free_(s);                                                           \
        (s) = nullptr;                                                                             \
    } while (0)

#endif
