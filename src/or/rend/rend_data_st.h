/* What a client or a service keeps about one onion service it works with. */
#ifndef MOX_OR_REND_REND_DATA_ST_H
#define MOX_OR_REND_REND_DATA_ST_H

#include "common/smartlist.h"
#include "or/or.h"

/* What a client or a service knows about one onion service while it works with it. */
struct rend_data_t {
    /* First member: the look-ups compare it as the start of the record. */
    char onion_address[REND_SERVICE_ID_LEN_BASE32 + 1];
    /* Owned strings: hex fingerprints of the directories asked for the descriptor. */
    smartlist_t *hsdirs_fp;
    /* SHA-1 of the service's permanent key. */
    char rend_pk_digest[DIGEST_LEN];
    /* The rendezvous cookie of a rendezvous circuit. */
    char rend_cookie[DIGEST_LEN];
    /* Streams on a service-side rendezvous circuit. */
    int nr_streams;
};

#endif
