/* Country tables that map IP addresses to two-letter country codes, and the statistics switches
 * that count clients and directory requests by country. */
#ifndef MOX_OR_RELAY_GEOIP_H
#define MOX_OR_RELAY_GEOIP_H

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
/* Advances the recorded state of a directory request. */
void geoip_change_dirreq_state(uint64_t dirreq_id, dirreq_type_t type, dirreq_state_t new_state);

#endif
