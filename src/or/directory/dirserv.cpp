#include "or/directory/dirserv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/compat.h"
#include "common/files.h"
#include "common/crypto/crypto_format.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/directory/dir_connection_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/vote_routerstatus_st.h"

/* interim: the approved-relays list is not kept yet. */
int dirserv_load_fingerprint_file(void)
{
    return -1;
}

/* interim: the authority has no relays to test yet. */
void dirserv_test_reachability(time_t now)
{
    (void)now;
}

/* interim: the authority keeps no reachability results yet. */
void dirserv_orconn_tls_done(const mox_addr_t *addr, uint16_t or_port, const char *digest_rcvd)
{
    (void)addr;
    (void)or_port;
    (void)digest_rcvd;
}

/* interim: the approved-relays list and the measured bandwidths are not kept yet; only the
 * served consensuses are freed. */
void dirserv_free_all(void)
{
    dirserv_spool_free_all();
}

/* interim: descriptor uploads are not admitted yet. */
was_router_added_t dirserv_add_multiple_descriptors(const char *desc, uint8_t purpose,
                                                    const char *source, const char **msg)
{
    (void)desc;
    (void)purpose;
    (void)source;
    *msg = "Not accepting descriptors yet";
    return ROUTER_AUTHDIR_REJECTS;
}

/* interim: the approved-relays list is not kept yet. */
int dirserv_add_own_fingerprint(crypto_pk_t *pk)
{
    (void)pk;
    return 0;
}

/* interim: the authority's admission rules come with descriptor uploads; every descriptor is
 * taken and its relay counted valid. */
int authdir_wants_to_reject_router(routerinfo_t *ri, const char **msg, int complain,
                                   int *valid_out)
{
    (void)ri;
    (void)msg;
    (void)complain;
    *valid_out = 1;
    return 0;
}

/* interim: reachability tests are not launched yet. */
int dirserv_should_launch_reachability_test(const routerinfo_t *ri, const routerinfo_t *ri_old)
{
    (void)ri;
    (void)ri_old;
    return 0;
}

/* interim: reachability tests are not launched yet. */
void dirserv_single_reachability_test(time_t now, routerinfo_t *router)
{
    (void)now;
    (void)router;
}

/* interim: the approved-relays list is not kept, so there is no verdict. */
uint32_t dirserv_router_get_status(const routerinfo_t *router, const char **msg, int severity)
{
    (void)router;
    (void)severity;
    if (msg)
        *msg = nullptr;
    return 0;
}

/* interim: with no verdicts, the node stays valid and not a bad exit. */
void dirserv_set_node_flags_from_authoritative_status(node_t *node, uint32_t authstatus)
{
    (void)authstatus;
    node->is_valid = 1;
    node->is_bad_exit = 0;
    nodelist_note_changed();
}

/* interim: the bridge authority's reachability history is not kept; its bridges count as
 * running. */
void dirserv_set_router_is_running(routerinfo_t *router, time_t now)
{
    (void)now;
    node_t *node = node_get_mutable_by_id(router->cache_info.identity_digest);
    if (node) {
        node->is_running = 1;
        nodelist_note_changed();
    }
}

/* interim: the approved-relays list is not kept, so no relay is refused. */
int dirserv_would_reject_router(const routerstatus_t *rs)
{
    (void)rs;
    return 0;
}
