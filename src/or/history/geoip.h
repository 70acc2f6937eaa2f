/* Country tables that map IP addresses to two-letter country codes, and the statistics switches
 * that count clients and directory requests by country. */
#ifndef MOX_OR_HISTORY_GEOIP_H
#define MOX_OR_HISTORY_GEOIP_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

/* A country number: 0 is "??", -1 unknown. */
typedef int16_t country_t;

/* Loads the IPv4 (AF_INET) or IPv6 (AF_INET6) country table from filename, replacing that
 * family's table. 0, or -1 when the file cannot be opened (the old table stays). Any other
 * family is fatal. */
MOX_MUST_CHECK int geoip_load_file(int family, const char *filename);
/* Whether the country list and that family's table exist. */
int geoip_is_loaded(int family);
/* -1 when no IPv4 table is loaded, 0 when no range holds it. ipaddr in host order. */
int geoip_get_country_by_ipv4(uint32_t ipaddr);
int geoip_get_country_by_ipv6(const struct in6_addr *addr);
/* Dispatches on the family; -1 for other families. */
int geoip_get_country_by_addr(const mox_addr_t *addr);
/* The number of a country code (either case), or -1 for a code never seen. */
country_t geoip_get_country(const char *countrycode);
/* Known countries, at least 1 ("??"). */
int geoip_get_n_countries(void);
/* The code of a number; "??" when out of range. Borrowed; valid until geoip_free_all. */
const char *geoip_get_country_name(country_t num);
/* Upper-case hex of the SHA-1 of the family's last loaded file. Borrowed; static buffer. */
const char *geoip_db_digest(int family);

/* Statistics switches; the init functions take the start of the period. */
void geoip_dirreq_stats_init(time_t now);
void geoip_dirreq_stats_term(void);
void geoip_entry_stats_init(time_t now);
void geoip_entry_stats_term(void);
void geoip_bridge_stats_init(time_t now);
void geoip_bridge_stats_term(void);
/* Write the statistics file when due; the time the next write is due, or 0 for none. */
time_t geoip_dirreq_stats_write(time_t now);
time_t geoip_entry_stats_write(time_t now);
time_t geoip_bridge_stats_write(time_t now);
/* A heartbeat line with the number of unique clients a bridge saw, or null. Caller frees. */
char *format_client_stats_heartbeat(time_t now);

/* The control port's "ip-to-country/ADDRESS": 0 with the country code in *answer (caller
 * frees), 0 with no answer for another question, or -1 with a constant *errmsg when the address
 * is of neither family or that family's table is not loaded. */
MOX_MUST_CHECK int getinfo_helper_geoip(control_connection_t *control_conn, const char *question,
                                        char **answer, const char **errmsg);

/* Frees the country list, the code map and both range tables; the file digests stay. */
void geoip_free_all(void);

/* What a client address is counted for. */
enum geoip_client_action_t {
    GEOIP_CLIENT_CONNECT = 0,
    GEOIP_CLIENT_NETWORKSTATUS = 1,
};
/* Counts a client address (and its transport name, which may be null) for the statistics of
 * action. */
void geoip_note_client_seen(geoip_client_action_t action, const mox_addr_t *addr,
                            const char *transport_name, time_t now);

/* How a directory request came in, and the states of a tunnelled one. */
enum dirreq_type_t {
    DIRREQ_DIRECT = 0,
    DIRREQ_TUNNELED = 1,
};
enum dirreq_state_t {
    DIRREQ_IS_FOR_NETWORK_STATUS = 0,
    DIRREQ_FLUSHING_DIR_CONN_FINISHED = 1,
    DIRREQ_END_CELL_SENT = 2,
    DIRREQ_CIRC_QUEUE_FLUSHED = 3,
    DIRREQ_CHANNEL_BUFFER_FLUSHED = 4,
};
/* Advances the recorded state of a directory request: only to the state right after its
 * current one, and only while directory-request statistics are on. */
void geoip_change_dirreq_state(uint64_t dirreq_id, dirreq_type_t type, dirreq_state_t new_state);

/* How a network-status request was answered. */
enum geoip_ns_response_t {
    GEOIP_SUCCESS = 0,
    GEOIP_REJECT_NOT_ENOUGH_SIGS = 1,
    GEOIP_REJECT_UNAVAILABLE = 2,
    GEOIP_REJECT_NOT_FOUND = 3,
    GEOIP_REJECT_NOT_MODIFIED = 4,
    GEOIP_REJECT_BUSY = 5,
};
#define GEOIP_NS_RESPONSE_NUM 6
/* Counts one network-status answer while directory-request statistics are on. */
void geoip_note_ns_response(geoip_ns_response_t response);
/* Starts tracking one answered network-status request of response_size bytes while
 * directory-request statistics are on; a request already tracked under the key is replaced. */
void geoip_start_dirreq(uint64_t dirreq_id, size_t response_size, dirreq_type_t type);

/* The clients counted for action, by country in *country_str and, when ipver_str is given, by
 * IP version in *ipver_str (each caller frees; *country_str null when no client was counted).
 * 0, or -1 with both null when no country table of either family is loaded. */
int geoip_get_client_history(geoip_client_action_t action, char **country_str, char **ipver_str);
/* The network-status requests by country, or null when there is no country list. Caller
 * frees. */
char *geoip_get_request_history(void);
/* The download summary of the tracked requests of type, which leave the tracking; null when it
 * cannot be formatted. Caller frees. */
char *geoip_get_dirreq_history(dirreq_type_t type);
/* The clients by transport, or null when no client is recorded. Caller frees. */
char *geoip_get_transport_history(void);

/* Directory-request statistics: the reset drops what was counted and starts at now. */
void geoip_reset_dirreq_stats(time_t now);
/* The block of the interval that ends at now, or null when off. Caller frees. */
char *geoip_format_dirreq_stats(time_t now);
void geoip_reset_entry_stats(time_t now);
char *geoip_format_entry_stats(time_t now);
/* The bridge statistics block, or null when off or before the interval start. Caller frees. */
char *geoip_format_bridge_stats(time_t now);
/* The bridge block for the extra-info document: the last one written, else an acceptable
 * "bridge-stats" file; null when none. Borrowed; valid until the next bridge statistics call. */
const char *geoip_get_bridge_stats_extrainfo(time_t now);
/* The client summary for controllers, or null when bridge statistics are off. Caller frees. */
char *geoip_get_bridge_stats_controller(time_t now);

#ifdef GEOIP_PRIVATE
/* Where the request tracking reads the time; null restores the wall clock. */
void geoip_set_timeval_source_for_testing(void (*fn)(struct timeval *tv));
/* The number of tracked requests and recorded clients. */
int geoip_n_tracked_dirreqs_for_testing(void);
int geoip_n_clients_for_testing(void);
#endif

#endif
