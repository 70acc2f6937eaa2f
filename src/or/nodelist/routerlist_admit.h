/* Which descriptors and extra-info documents enter the router list, in which role, and with
 * which answer; loading batches of them from text (downloads, the store files, a controller);
 * telling the rest of the process about new ones; and expiring old ones. */
#ifndef MOX_OR_NODELIST_ROUTERLIST_ADMIT_H
#define MOX_OR_NODELIST_ROUTERLIST_ADMIT_H

#include <cstdint>

#include "common/util.h"
#include "or/or.h"

struct crypto_pk_t;
struct smartlist_t;

/* The result of every admission. */
enum was_router_added_t {
    ROUTER_ADDED_SUCCESSFULLY = 1,
    ROUTER_ADDED_NOTIFY_GENERATOR = 0,
    ROUTER_BAD_EI = -1,
    ROUTER_IS_ALREADY_KNOWN = -2,
    ROUTER_NOT_IN_CONSENSUS = -3,
    ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS = -4,
    ROUTER_AUTHDIR_REJECTS = -5,
    ROUTER_WAS_NOT_WANTED = -6,
    ROUTER_WAS_TOO_OLD = -7,
    ROUTER_CERTS_EXPIRED = -8,
};

/* Taken (as the current descriptor, or counted as such). */
static inline int WRA_WAS_ADDED(was_router_added_t s)
{
    return s == ROUTER_ADDED_SUCCESSFULLY || s == ROUTER_ADDED_NOTIFY_GENERATOR;
}
/* Re-admitting an old copy gave nothing usable. */
static inline int WRA_WAS_OUTDATED(was_router_added_t s)
{
    return s == ROUTER_IS_ALREADY_KNOWN || s == ROUTER_NOT_IN_CONSENSUS ||
           s == ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS || s == ROUTER_WAS_TOO_OLD ||
           s == ROUTER_CERTS_EXPIRED;
}
/* The digest must never be requested again. */
static inline int WRA_NEVER_DOWNLOADABLE(was_router_added_t s)
{
    return s == ROUTER_AUTHDIR_REJECTS || s == ROUTER_BAD_EI || s == ROUTER_WAS_TOO_OLD ||
           s == ROUTER_CERTS_EXPIRED;
}

/* Current descriptors younger than this are never expired. */
constexpr time_t ROUTER_MAX_AGE = 60 * 60 * 48;

/* Admits a freshly parsed descriptor (takes ownership in every case). *msg (required) gets a
 * static reason on every result but added, and on added when a descriptor was replaced.
 * from_cache: the text came from the store files; from_fetch: from a directory download. */
was_router_added_t router_add_to_routerlist(routerinfo_t *router, const char **msg, int from_cache,
                                            int from_fetch);
/* Admits an extra-info document (takes ownership in every case). msg may be null. */
was_router_added_t router_add_extrainfo_to_routerlist(extrainfo_t *ei, const char **msg,
                                                      int from_cache, int from_fetch);
/* 0 when ei fits the descriptor sd that names it (and checks ei's waiting signature with
 * identity_pkey); 1 or -1 with *msg (when given) set to a static reason. */
int routerinfo_incompatible_with_extrainfo(const crypto_pk_t *identity_pkey, extrainfo_t *ei,
                                           signed_descriptor_t *sd, const char **msg);
/* 1 when two descriptors of one relay differ only cosmetically. */
int router_differences_are_cosmetic(const routerinfo_t *r1, const routerinfo_t *r2);

/* Parses and admits every descriptor between s and eos (its NUL when eos is null). saved_location
 * is SAVED_NOWHERE for a download. requested_fingerprints (hex strings, may be null): only those
 * are taken, and each one taken is removed from it; descriptor_digests says whether they are
 * descriptor or identity digests. prepend_annotations goes in front of every descriptor. The
 * number added. */
int router_load_routers_from_string(const char *s, const char *eos, saved_location_t saved_location,
                                    smartlist_t *requested_fingerprints, int descriptor_digests,
                                    const char *prepend_annotations);
/* The same for extra-info documents. */
void router_load_extrainfo_from_string(const char *s, const char *eos,
                                       saved_location_t saved_location,
                                       smartlist_t *requested_fingerprints, int descriptor_digests);
/* A descriptor posted by a controller, with that purpose; cache 0 keeps it out of the store. 1
 * added, 0 not added (*msg says why), -1 unparseable. */
int router_load_single_router(const char *s, uint8_t purpose, int cache, const char **msg);
/* Announces newly added descriptors (routerinfo_t, borrowed). */
void routerlist_descriptors_added(smartlist_t *sl, int from_cache);
/* Drops descriptors that are too old and trims the old copies of each relay. */
void routerlist_remove_old_routers(void);

#endif
