/* What a client or a service keeps about one onion service it works with. */
#ifndef MOX_OR_REND_REND_DATA_ST_H
#define MOX_OR_REND_REND_DATA_ST_H

#include <strings.h>

#include "common/smartlist.h"
#include "common/util.h"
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

/* Compares two onion-service identifiers without regard to case; 0 when equal. */
inline int rend_cmp_service_ids(const char *one, const char *two)
{
    return strcasecmp(one, two);
}
/* Frees the record and its hsdirs_fp strings; null is a no-op. */
inline void rend_data_free_(rend_data_t *data)
{
    if (!data)
        return;
    if (data->hsdirs_fp) {
        SMARTLIST_FOREACH(data->hsdirs_fp, char *, s, mox_free_(s));
        smartlist_free(data->hsdirs_fp);
    }
    mox_free_(data);
}
#define rend_data_free(d)                                                                          \
    do {                                                                                           \
        rend_data_free_(d);                                                                        \
        (d) = nullptr;                                                                             \
    } while (0)

/* What went wrong with an introduction point, as the circuit code reports it. */
#define INTRO_POINT_FAILURE_GENERIC 0
#define INTRO_POINT_FAILURE_TIMEOUT 1
#define INTRO_POINT_FAILURE_UNREACHABLE 2

#endif
