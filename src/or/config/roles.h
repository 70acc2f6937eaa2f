/* What role the options give this process (relay, bridge, client proxy, directory cache,
 * authority). Each test reads only the options record it is given (proxy_mode: the configured
 * ports), so any folder may ask; the roles that depend on relay state (the publishing decision,
 * hibernation, the consensus) stay with the relay. */
#ifndef MOX_OR_CONFIG_ROLES_H
#define MOX_OR_CONFIG_ROLES_H

struct or_options_t;

/* The relay is worth offering directory service only at this rate (bytes per second) or above. */
#define MIN_BW_TO_ADVERTISE_DIRSERVER 51200

/* ---- Role tests: each is 0 or 1 ---- */

/* Not ClientOnly, and an ORPort or an ORListenAddress is configured. */
int server_mode(const or_options_t *options);
/* server_mode and not a bridge. */
int public_server_mode(const or_options_t *options);
/* Some client port (SOCKS, transparent, NATD or DNS) is among the configured ports of the
 * options last applied; the argument is not read. */
int proxy_mode(const or_options_t *options);
/* DirCache on, and a DirPort configured or a relay fast enough to serve directory requests. */
int dir_server_mode(const or_options_t *options);
/* AuthoritativeDir. */
int authdir_mode(const or_options_t *options);
/* AuthoritativeDir and V3AuthoritativeDir. */
int authdir_mode_v3(const or_options_t *options);
/* V3AuthoritativeDir. */
int authdir_mode_any_main(const or_options_t *options);
/* BridgeAuthoritativeDir or V3AuthoritativeDir. */
int authdir_mode_any_nonhidserv(const or_options_t *options);
/* An authority that accepts descriptors of `purpose` (negative: of any purpose). */
int authdir_mode_handles_descs(const or_options_t *options, int purpose);
/* An authority that publishes network statuses. */
int authdir_mode_publishes_statuses(const or_options_t *options);
/* An authority that tests relays' reachability. */
int authdir_mode_tests_reachability(const or_options_t *options);
/* AuthoritativeDir and BridgeAuthoritativeDir. */
int authdir_mode_bridge(const or_options_t *options);
/* A bridge that records usage by country. */
int should_record_bridge_info(const or_options_t *options);

#endif
