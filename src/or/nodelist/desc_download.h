/* Descriptor downloads: which server descriptors, microdescriptors and extra-info documents the
 * consensus names that are missing and not on their way, grouped into requests of a bounded
 * size for the directory client; and the resets that make downloads start again after a
 * network change. */
#ifndef MOX_OR_NODELIST_DESC_DOWNLOAD_H
#define MOX_OR_NODELIST_DESC_DOWNLOAD_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct digest256map_t;
struct digestmap_t;
struct smartlist_t;

/* The most digests in one request, by kind; and for every kind when requests are tunnelled. */
constexpr int MAX_DL_PER_REQUEST = 96;
constexpr int MAX_MICRODESC_DL_PER_REQUEST = 90;
constexpr int MAX_DL_PER_REQUEST_TUNNELLED = 500;
/* Digests are spread over at least this many requests when there are enough... */
constexpr int MIN_REQUESTS = 3;
/* ...but a request asks for at least this many. */
constexpr int MIN_DL_PER_REQUEST = 4;
/* Fewer digests than this wait for TestingClientMaxIntervalWithoutRequest since the last
 * launch. */
constexpr int MAX_DL_TO_DELAY = 16;

/* Puts (with a non-null value) into result (20-byte digests) or result256 (32-byte digests)
 * every digest that an open directory fetch of purpose asks for under prefix. */
void list_pending_downloads(digestmap_t *result, digest256map_t *result256, int purpose,
                            const char *prefix);
/* The same for microdescriptor fetches ("d/"). */
void list_pending_microdesc_downloads(digest256map_t *result256);
/* One request for the digests (borrowed, 20 or 32 bytes by purpose) at positions lo to hi
 * (exclusive): to source when given, else to a server the directory client picks with
 * pds_flags. */
void initiate_descriptor_downloads(const routerstatus_t *source, int purpose, smartlist_t *digests,
                                   int lo, int hi, int pds_flags);
/* Requests the digests (borrowed; the list is sorted here) of server descriptors
 * (DIR_PURPOSE_FETCH_SERVERDESC) or microdescriptors (DIR_PURPOSE_FETCH_MICRODESC) in
 * batches, from source when given. */
void launch_descriptor_downloads(int purpose, smartlist_t *downloadable,
                                 const routerstatus_t *source, time_t now);
/* Fetches the server descriptors that consensus (or, with is_vote, a vote) names and the
 * process lacks; re-admits those still held as old descriptors. */
void update_consensus_router_descriptor_downloads(time_t now, int is_vote,
                                                  networkstatus_t *consensus);
/* The periodic entry points. */
void update_router_descriptor_downloads(time_t now);
void update_extrainfo_downloads(time_t now);
void update_all_descriptor_downloads(time_t now);
/* When descriptor requests were last launched; 0 after a reset. */
time_t descriptor_download_last_attempted(void);

/* Forgets every descriptor and consensus download failure. */
void router_reset_descriptor_download_failures(void);
/* Marks every directory server running, forgets download failures and fetches again soon. */
void routerlist_retry_directory_downloads(time_t now);
/* After the GeoIP tables changed: the countries of the router sets and of every node. */
void refresh_all_country_info(void);

#endif
