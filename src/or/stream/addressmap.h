/* The client's table that rewrites stream destinations (configured MapAddress lines, controller
 * mappings, automatic mappings, TrackHostExits pins and cached DNS answers), and the virtual
 * address networks. */
#ifndef MOX_OR_STREAM_ADDRESSMAP_H
#define MOX_OR_STREAM_ADDRESSMAP_H

#include <cstddef>
#include <ctime>
#include <sys/socket.h>

#include "common/util.h"
#include "or/or.h"

/* Where a mapping came from. */
enum addressmap_entry_source_t {
    ADDRMAPSRC_CONTROLLER = 0,
    ADDRMAPSRC_AUTOMAP = 1,
    ADDRMAPSRC_ZOVOR = 2,
    ADDRMAPSRC_TRACKEXIT = 3,
    ADDRMAPSRC_DNS = 4,
    ADDRMAPSRC_NONE = 5,
};

/* Kinds of virtual address; the same numbers as the answer types of a RESOLVED cell. */
constexpr int VIRTADDR_TYPE_HOSTNAME = 0;
constexpr int VIRTADDR_TYPE_IPV4 = 4;
constexpr int VIRTADDR_TYPE_IPV6 = 6;

/* Rewrite permissions of addressmap_rewrite. */
#define AMR_FLAG_USE_IPV4_DNS (1u << 0)
#define AMR_FLAG_USE_IPV6_DNS (1u << 1)
#define AMR_FLAG_USE_MAPADDRESS (1u << 2)
#define AMR_FLAG_USE_AUTOMAP (1u << 3)
#define AMR_FLAG_USE_TRACKEXIT (1u << 4)

/* Creates the tables (again after addressmap_free_all). */
void addressmap_init(void);
/* Frees the tables with every entry. */
void addressmap_free_all(void);

/* Adds, replaces or (when new_address is null or equal to address with the same wildcard flags)
 * removes the mapping of address. Takes ownership of new_address. expires: 0 from the
 * configuration, 1 permanent, otherwise the time the entry goes; 2 is stored as 1. A timed or
 * automatic mapping never replaces an existing one. wildcard_new_addr needs wildcard_addr. */
void addressmap_register(const char *address, char *new_address, time_t expires,
                         addressmap_entry_source_t source, int wildcard_addr,
                         int wildcard_new_addr);
/* Registers the mapping from -> to as given in a MapAddress line or by a controller: a leading
 * "*." makes either side a wildcard (the destination only with the source). 0, or -1 with *msg
 * pointing to a static reason. */
MOX_MUST_CHECK int addressmap_register_auto(const char *from, const char *to, time_t expires,
                                            addressmap_entry_source_t source, const char **msg);
/* Rewrites address (a buffer of maxlen bytes) through the table, using only the sources flags
 * allow. 1 when rewritten at least once. *expires_out (when given) gets the earliest expiry used
 * or the largest time; *exit_source_out (when given) the source that first added ".exit". */
int addressmap_rewrite(char *address, size_t maxlen, unsigned flags, time_t *expires_out,
                       addressmap_entry_source_t *exit_source_out);
/* Replaces address (an IP literal, or a reverse-lookup name) with the cached answer of its
 * reverse lookup; IPv4 literals need AMR_FLAG_USE_IPV4_DNS and IPv6 ones AMR_FLAG_USE_IPV6_DNS.
 * 1 when replaced; *expires_out (when given, also on 0 unless the flags refused) gets the
 * answer's expiry or the largest time. */
int addressmap_rewrite_reverse(char *address, size_t maxlen, unsigned flags, time_t *expires_out);
/* 1 when the table has an entry for address (looked up lower-cased). With update_expiry above
 * 0, a TrackHostExits entry is renewed to now plus that many seconds. */
int addressmap_have_mapping(const char *address, int update_expiry);
/* Removes every entry from the configuration (expires 0). */
void addressmap_clear_configured(void);
/* Removes every entry not from the configuration and not permanent (expires 2 and up). */
void addressmap_clear_transient(void);
/* Removes the timed entries whose time has passed. */
void addressmap_clean(time_t now);
/* With sl null removes, otherwise lists as "KEY TARGET" lines (owned strings added to sl), the
 * entries whose expiry lies in [min_expires, max_expires]; want_expiry adds the expiry. */
void addressmap_get_mappings(smartlist_t *sl, time_t min_expires, time_t max_expires,
                             int want_expiry);
/* Drops the TrackHostExits entries whose target goes through exitname (null: nothing). */
void clear_trackexithost_mappings(const char *exitname);
/* Drops TrackHostExits entries that the options exclude or no longer track. */
void addressmap_clear_excluded_trackexithosts(const or_options_t *options);
/* Drops automatic mappings that the options would no longer make. */
void addressmap_clear_invalid_automaps(const or_options_t *options);
/* Whether address ends in one of AutomapHostsSuffixes (either case), or the list holds ".". */
int addressmap_address_should_automap(const char *address, const or_options_t *options);

/* Counts one more failure to resolve address (looked up exactly; an entry that only counts
 * failures is made for 1800 seconds when there is none). The new count, at most 32767. */
int client_dns_incr_failures(const char *address);
/* Sets the failure count of address back to 0. */
void client_dns_clear_failures(const char *address);
/* Caches that address resolved to val at the stream's exit (exitname, may be null: then any
 * exit), for ttl seconds (clipped; negative means 1800), unless address is itself a literal or
 * the stream's port does not cache answers of val's family. */
void client_dns_set_addressmap(entry_connection_t *for_conn, const char *address,
                               const mox_addr_t *val, const char *exitname, int ttl);
/* Caches that the reverse lookup of address (an IP literal, or a reverse-lookup name) gave the
 * host name v, as client_dns_set_addressmap does, under "REVERSE[address]". */
void client_dns_set_reverse_addressmap(entry_connection_t *for_conn, const char *address,
                                       const char *v, const char *exitname, int ttl);

/* Parses val ("ADDRESS/BITS") as the virtual network of family (AF_INET or AF_INET6) and,
 * unless validate_only, installs it. 0, or -1 with *msg (when msg is given; caller frees). */
MOX_MUST_CHECK int parse_virtual_addr_network(const char *val, sa_family_t family,
                                              int validate_only, char **msg);
/* Ends in ".virtual", or is an address literal inside the configured network of its family. */
int address_is_in_virtual_range(const char *address);
/* Hands out a virtual address of type (VIRTADDR_TYPE_IPV4, VIRTADDR_TYPE_IPV6, or
 * VIRTADDR_TYPE_HOSTNAME for a ".virtual" name) mapped to new_address, reusing the one already
 * handed out for it. Takes ownership of new_address. The address, or null when none is left;
 * borrowed; valid until the mapping is removed or replaced. */
MOX_MUST_CHECK const char *addressmap_register_virtual_address(int type, char *new_address);
/* Whether a host name is unacceptable as a destination: client 1 for the client's streams, 0
 * for the exit resolver. */
int address_is_invalid_destination(const char *address, int client);

#endif
