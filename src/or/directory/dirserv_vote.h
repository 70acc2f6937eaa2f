/* The authority's vote object for a voting period, and the bandwidth files it reads. */
#ifndef MOX_OR_DIRECTORY_DIRSERV_VOTE_H
#define MOX_OR_DIRECTORY_DIRSERV_VOTE_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct config_line_t;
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
/* Whether a measured bandwidth is known for the identity; if so, its kB/s and the time of its
 * file into the out-parameters that are given. */
int dirserv_query_measured_bw_cache_kb(const char *node_id, long *bw_kb_out, time_t *as_of_out);
/* Frees the measured-bandwidth cache. */
void dirserv_clear_measured_bw_cache(void);
/* How many relays of the last vote had a measured bandwidth. */
int dirserv_get_routers_with_measured_bw(void);
/* The authority's clock for votes and flags: the main loop's cached time, else the wall clock. */
time_t dirserv_vote_now(void);
/* Every version listed in the chain of lines, sorted, without duplicates, joined by ",".
 * Caller frees. */
char *format_versions_list(const config_line_t *ln);
/* The Sybil ordering of descriptors: address, authorities first, running first, faster first,
 * identity. */
int compare_routerinfo_by_ip_and_bw_(const void **a, const void **b);

#ifdef DIRSERV_VOTE_PRIVATE
#include "common/crypto/crypto_digest.h"
/* One parsed line of the measured-bandwidth file. */
struct measured_bw_line_t {
    char node_id[DIGEST_LEN];
    char node_hex[HEX_DIGEST_LEN + 2];
    long int bw_kb;
};
/* Parses one line (with its newline): 0, or -1 with a warning. */
int measured_bw_line_parse(measured_bw_line_t *out, const char *orig_line);
/* Sets the vote entry of the line's relay (routerstatuses sorted by identity): 0, or -1 when
 * there is none. */
int measured_bw_line_apply(measured_bw_line_t *parsed_line, smartlist_t *routerstatuses);
/* Caches the line's value as of as_of (an entry already as recent stays). */
void dirserv_cache_measured_bw(const measured_bw_line_t *parsed_line, time_t as_of);
/* Drops the entries older than three days before now. */
void dirserv_expire_measured_bw_cache(time_t now);
int dirserv_get_measured_bw_cache_size(void);
/* Sets how many relays had a measured bandwidth. */
void dirserv_set_routers_with_measured_bw(int n);
#endif

#endif
