/* What a client or a service keeps about one onion service it works with. */
#ifndef MOX_OR_REND_REND_DATA_ST_H
#define MOX_OR_REND_REND_DATA_ST_H

#include <cstring>
#include <strings.h>

#include "common/smartlist.h"
#include "common/util.h"
#include "or/or.h"

/* How a client proves to a service that it may see its introduction points. The values are
 * written in descriptors and configuration files. */
enum rend_auth_type_t {
    REND_NO_AUTH = 0,
    REND_BASIC_AUTH = 1,
    REND_STEALTH_AUTH = 2,
};

/* What went wrong with an introduction point, as the circuit code reports it. */
enum rend_intro_point_failure_t {
    INTRO_POINT_FAILURE_GENERIC = 0,
    INTRO_POINT_FAILURE_TIMEOUT = 1,
    INTRO_POINT_FAILURE_UNREACHABLE = 2,
};

/* A client-authorization descriptor cookie. */
#define REND_DESC_COOKIE_LEN 16

/* What a circuit, a stream or a directory connection knows of the onion service it serves or
 * reaches. */
struct rend_data_t {
    /* First member: the look-ups compare it as the start of the record. The service id and a
     * NUL; all NUL when the query names only a descriptor id. */
    char onion_address[REND_SERVICE_ID_LEN_BASE32 + 1];
    /* The descriptor ids of replicas 0 and 1. */
    char descriptor_id[2][DIGEST_LEN];
    /* Client-authorization cookie; zero when none. Secret: wiped on free. */
    char descriptor_cookie[REND_DESC_COOKIE_LEN];
    rend_auth_type_t auth_type;
    /* Non-zero when the query asks for this one descriptor id rather than for a service id. */
    char desc_id_fetch[DIGEST_LEN];
    /* SHA-1 of the service's permanent key. */
    char rend_pk_digest[DIGEST_LEN];
    /* The rendezvous cookie of a rendezvous circuit. */
    char rend_cookie[DIGEST_LEN];
    /* Owned 20-byte identity digests of the directories already asked for the descriptor. */
    smartlist_t *hsdirs_fp;
    /* Streams on a service-side rendezvous circuit. */
    int nr_streams;
};

/* Compares two onion-service identifiers without regard to case; 0 when equal. */
inline int rend_cmp_service_ids(const char *one, const char *two)
{
    return strcasecmp(one, two);
}

/* A deep copy (every hsdirs_fp digest copied), or null for null; caller frees. Lives beside the
 * record so that every holder of one (streams, directory connections) can copy it. */
inline rend_data_t *rend_data_dup(const rend_data_t *data)
{
    if (!data)
        return nullptr;
    auto *copy = static_cast<rend_data_t *>(mox_malloc(sizeof(rend_data_t)));
    memcpy(copy, data, sizeof(*copy));
    copy->hsdirs_fp = smartlist_new();
    if (data->hsdirs_fp) {
        SMARTLIST_FOREACH(data->hsdirs_fp, const char *, fp,
                          smartlist_add(copy->hsdirs_fp, mox_memdup(fp, DIGEST_LEN)));
    }
    return copy;
}

/* Wipes the cookie and frees the record with its hsdirs_fp digests; null is a no-op. */
inline void rend_data_free_(rend_data_t *data)
{
    if (!data)
        return;
    if (data->hsdirs_fp) {
        SMARTLIST_FOREACH(data->hsdirs_fp, char *, s, mox_free_(s));
        smartlist_free(data->hsdirs_fp);
    }
    memwipe(data->descriptor_cookie, 0, sizeof(data->descriptor_cookie));
    mox_free_(data);
}
#define rend_data_free(d)                                                                          \
    do {                                                                                           \
        rend_data_free_(d);                                                                        \
        (d) = nullptr;                                                                             \
    } while (0)

#endif
