/* The directory server side: cached documents, spooling answers, the authority's approved-relays
 * file and its reachability tests. */
#ifndef MOX_OR_DIRECTORY_DIRSERV_H
#define MOX_OR_DIRECTORY_DIRSERV_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"
/* The cached documents and their spooling, which the connection code reaches through here. */
#include "or/directory/dirserv_spool.h"

struct cached_dir_t;
struct dir_connection_t;
struct node_t;

/* Reloads the approved-relays file. 0, or negative on failure (the old list stays). */
MOX_MUST_CHECK int dirserv_load_fingerprint_file(void);
/* Reads the guard-fraction file; the second argument must be null. 0, or negative. */
MOX_MUST_CHECK int dirserv_read_guardfraction_file(const char *fname, void *vote_routerstatuses);
/* Reads the measured-bandwidth file to check it; the second argument must be null. 0, or
 * negative. */
MOX_MUST_CHECK int dirserv_read_measured_bandwidths(const char *from_file, void *routerstatuses);
/* The authority's round of reachability tests. */
void dirserv_test_reachability(time_t now);
/* On an authority: the relay with that identity answered a link handshake at addr:or_port. */
void dirserv_orconn_tls_done(const mox_addr_t *addr, uint16_t or_port, const char *digest_rcvd);
void dirserv_free_all(void);

/* ---- What the router list and the node list ask of an authority ---- */

/* Non-zero when the authority refuses the descriptor (*msg gets a static reason); *valid_out
 * says whether it considers the relay valid. complain: warn about the refusal. */
int authdir_wants_to_reject_router(routerinfo_t *ri, const char **msg, int complain,
                                   int *valid_out);
/* Whether the authority must test the relay of ri again (ri_old: the descriptor it replaces). */
int dirserv_should_launch_reachability_test(const routerinfo_t *ri, const routerinfo_t *ri_old);
/* Whether the authority would refuse the relay of a consensus entry. */
int dirserv_would_reject_router(const routerstatus_t *rs);
/* Opens a connection to the relay to test its reachability. */
void dirserv_single_reachability_test(time_t now, routerinfo_t *router);
/* The authority's verdict flags on a descriptor; *msg may get a static reason. */
uint32_t dirserv_router_get_status(const routerinfo_t *router, const char **msg, int severity);
/* Sets the node's validity and bad-exit flags from a verdict. */
void dirserv_set_node_flags_from_authoritative_status(node_t *node, uint32_t authstatus);
/* The bridge authority's reachability verdict on the relay. */
void dirserv_set_router_is_running(routerinfo_t *router, time_t now);
/* Fills rs from a descriptor as the authority would vote it. 0 or -1. */
int set_routerstatus_from_routerinfo(routerstatus_t *rs, node_t *node, routerinfo_t *ri, time_t now,
                                     int listbadexits);
/* Recomputes the bridge authority's flag thresholds. */
void dirserv_compute_bridge_flag_thresholds(void);
/* The "flag-thresholds" values. Caller frees. */
char *dirserv_get_flag_thresholds_line(void);

/* The text forms of a consensus entry. */
enum routerstatus_format_type_t {
    NS_V2 = 0,
    NS_V3_CONSENSUS = 1,
    NS_V3_VOTE = 2,
    NS_CONTROL_PORT = 3,
    NS_V3_CONSENSUS_MICRODESC = 4,
};
/* The entry's lines in that form (version may be null; vrs is used with NS_V3_VOTE only).
 * Caller frees; null on failure. */
char *routerstatus_format_entry(const routerstatus_t *rs, const char *version,
                                routerstatus_format_type_t format, const vote_routerstatus_t *vrs);

#endif
