/* The authority's vote object for a voting period, and the bandwidth files it reads. */
#ifndef MOX_OR_DIRECTORY_DIRSERV_VOTE_H
#define MOX_OR_DIRECTORY_DIRSERV_VOTE_H

#include "common/util.h"
#include "or/or.h"

struct crypto_pk_t;
struct smartlist_t;

/* A new vote object (caller frees with networkstatus_vote_free), or null. */
networkstatus_t *dirserv_generate_networkstatus_vote_obj(crypto_pk_t *private_key,
                                                         authority_cert_t *cert);
/* Reads the measured-bandwidth file; with routerstatuses (vote_routerstatus_t), sorts it by
 * identity and sets their measured bandwidths. 0, or -1. */
MOX_MUST_CHECK int dirserv_read_measured_bandwidths(const char *from_file,
                                                    smartlist_t *routerstatuses);
/* Reads the guard-fraction file; with the list, sorts it by identity and sets the guard
 * fractions. The number of valid "guard-seen" lines, or -1. */
MOX_MUST_CHECK int dirserv_read_guardfraction_file(const char *fname,
                                                   smartlist_t *vote_routerstatuses);
/* Whether a measured bandwidth is known for the identity. */
int dirserv_has_measured_bw(const char *node_id);
/* Frees the measured-bandwidth cache. */
void dirserv_clear_measured_bw_cache(void);

#endif
