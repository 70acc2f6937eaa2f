/* The directory server side: cached documents, spooling answers, the authority's approved-relays
 * file and its reachability tests. */
#ifndef MOX_OR_DIRECTORY_DIRSERV_H
#define MOX_OR_DIRECTORY_DIRSERV_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"
#include "or/nodelist/routerlist_admit.h"
/* The cached documents and their spooling, which the connection code reaches through here. */
#include "or/directory/dirserv_spool.h"

struct cached_dir_t;
struct crypto_pk_t;
struct dir_connection_t;
struct node_t;

/* Reloads the approved-relays file. 0, or negative on failure (the old list stays). */
MOX_MUST_CHECK int dirserv_load_fingerprint_file(void);
/* The authority's round of reachability tests. */
void dirserv_test_reachability(time_t now);
/* On an authority: the relay with that identity answered a link handshake at addr:or_port. */
void dirserv_orconn_tls_done(const mox_addr_t *addr, uint16_t or_port, const char *digest_rcvd);
void dirserv_free_all(void);

/* Admits every descriptor and extra-info document of an uploaded text; the worst result, with
 * its reason in *msg (static, or owned by the module). */
was_router_added_t dirserv_add_multiple_descriptors(const char *desc, uint8_t purpose,
                                                    const char *source, const char **msg);
/* Approves the authority's own identity. 0, or -1 when no fingerprint can be computed. */
MOX_MUST_CHECK int dirserv_add_own_fingerprint(crypto_pk_t *pk);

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
#endif
