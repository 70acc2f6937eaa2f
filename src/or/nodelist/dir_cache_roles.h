/* Whether this process caches directory information and fetches it early, as the authorities'
 * other caches do. Unlike the roles of config/dir_roles.h, the answer depends on the descriptor
 * the relay publishes and on its exit policy. */
#ifndef MOX_OR_NODELIST_DIR_CACHE_ROLES_H
#define MOX_OR_NODELIST_DIR_CACHE_ROLES_H

#include <ctime>

struct or_options_t;

/* Whether this process downloads directly from the authorities. */
int directory_fetches_from_authorities(const or_options_t *options);
/* The same answer: fetches directory information early. */
int directory_fetches_dir_info_early(const or_options_t *options);
/* A bridge relay, a directory server, or an advertised relay that refuses unknown exits (its
 * exit policy accepts something and RefuseUnknownExits, "auto" read from the consensus, holds). */
int directory_caches_dir_info(const or_options_t *options);
/* Whether directory requests tunnelled over BEGIN_DIR are answered: a bridge relay or a
 * directory server. */
int directory_permits_begindir_requests(const or_options_t *options);
/* Not a cache, FetchUselessDescriptors off, and circuit building dormant. */
int directory_too_idle_to_fetch_descriptors(const or_options_t *options, time_t now);
/* RefuseUnknownExits when it is 0 or 1; for "auto", the consensus parameter
 * "refuseunknownexits" (default 1). */
int should_refuse_unknown_exits(const or_options_t *options);

#endif
