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
/* A bridge that records usage by country. */
int should_record_bridge_info(const or_options_t *options);
/* A heartbeat line with the number of unique clients a bridge saw, or null. Caller frees. */
char *format_client_stats_heartbeat(time_t now);

void geoip_free_all(void);

#endif
