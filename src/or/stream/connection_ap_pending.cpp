#include "or/stream/connection_ap_pending.h"
#include "or/stream/connection_edge.h"
#include "common/address.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/stream/dns.h"
#include "common/compat_socket.h"
#include <arpa/inet.h>
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap_reply.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"
#include <cinttypes>
#include <cstring>
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/proto_socks.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerset.h"

/* Client streams waiting for a circuit. Borrowed: a stream leaves the list before it is
 * freed. */
static smartlist_t *pending_entry_connections = nullptr;

void connection_ap_mark_as_pending_circuit_(entry_connection_t *conn, const char *file, int line)
{
    /* interim: where a stream was queued is not recorded yet. */
    (void)file;
    (void)line;
    if (!pending_entry_connections)
        pending_entry_connections = smartlist_new();
    if (!smartlist_contains(pending_entry_connections, conn))
        smartlist_add(pending_entry_connections, conn);
}

void connection_ap_mark_as_non_pending_circuit(entry_connection_t *conn)
{
    if (pending_entry_connections)
        smartlist_remove(pending_entry_connections, conn);
}

bool connection_ap_is_pending_for_testing(const entry_connection_t *conn)
{
    return pending_entry_connections && smartlist_contains(pending_entry_connections, conn);
}

/* interim: no stream ever waits for a circuit. */
void connection_ap_attach_pending(int retry)
{
    (void)retry;
}

/* interim: no stream ever waits for a circuit, so none is on the pending list. */
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *conn, const char *where)
{
    (void)conn;
    (void)where;
}

/* interim: the failure reply does not tell end reasons apart yet. */
void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason, int line,
                                    const char *file)
{
    if (!conn->socks_request->has_finished) {
        if (endreason & END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED)
            log_warn(LD_BUG, "stream (marked at %s:%d) sending two socks replies?", file, line);
        if (conn->socks_request->command == SOCKS_CMD_RESOLVE ||
            conn->socks_request->command == SOCKS_CMD_RESOLVE_PTR)
            connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR_TRANSIENT, 0,
                                                   nullptr, -1);
        else
            connection_ap_handshake_socks_reply(conn, nullptr, 0, endreason);
        conn->socks_request->has_finished = 1;
    }
    /* The reply must reach the application before the connection goes. */
    connection_mark_and_flush_(ENTRY_TO_CONN(conn), line, file);
    /* A stream on no circuit has nobody to send an END to. */
    ENTRY_TO_EDGE_CONN(conn)->edge_has_sent_end = 1;
    ENTRY_TO_EDGE_CONN(conn)->end_reason = (uint16_t)endreason;
}

void connection_ap_pending_free_all(void)
{
    smartlist_free(pending_entry_connections);
    pending_entry_connections = nullptr;
}

/* interim: the attach pass is not built yet. */
void connection_ap_rescan_and_attach_pending(void) {}

/* interim: in-process streams are not built yet. */
entry_connection_t *connection_ap_make_link(connection_t *partner, char *address, uint16_t port,
                                            const char *digest, int session_group,
                                            int isolation_flags, int use_begindir,
                                            int want_onehop)
{
    (void)partner;
    (void)address;
    (void)port;
    (void)digest;
    (void)session_group;
    (void)isolation_flags;
    (void)use_begindir;
    (void)want_onehop;
    return nullptr;
}
