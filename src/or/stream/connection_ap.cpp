#include "or/stream/connection_ap.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_pending.h"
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

static bool is_resolve_command(uint8_t command)
{
    return command == SOCKS_CMD_RESOLVE || command == SOCKS_CMD_RESOLVE_PTR;
}

/* Answers the application that its request failed, and notes that the final reply went
 * out. */
static void connection_ap_handshake_socks_failure_reply(entry_connection_t *entry_conn, int reason)
{
    if (is_resolve_command(entry_conn->socks_request->command))
        connection_ap_handshake_socks_resolved(entry_conn, RESOLVED_TYPE_ERROR_TRANSIENT, 0,
                                               nullptr, -1);
    else
        connection_ap_handshake_socks_reply(entry_conn, nullptr, 0, reason);
    entry_conn->socks_request->has_finished = 1;
}

/* interim: the SOCKS handshake is read and answered, but there are no circuits to carry a
 * stream yet, so every complete request is answered with the failure reply and closed. */
int connection_ap_handshake_process_socks(entry_connection_t *entry_conn)
{
    connection_t *conn = ENTRY_TO_CONN(entry_conn);
    socks_request_t *req = entry_conn->socks_request;
    const or_options_t *options = get_options();

    const int sockshere =
        fetch_from_buf_socks(conn->inbuf, req, options->TestSocks, options->SafeSocks);
    if (req->replylen) {
        connection_write_to_buf(req->reply, req->replylen, conn);
        req->replylen = 0;
        /* A reply that comes with a refusal is the last word. */
        if (sockshere == SOCKS_RESULT_REFUSED)
            req->has_finished = 1;
    }

    if (sockshere == SOCKS_RESULT_MORE) {
        log_debug(LD_APP, "socks handshake not all here yet.");
        return 0;
    }
    if (sockshere == SOCKS_RESULT_REFUSED) {
        if (!req->has_finished) {
            log_warn(LD_APP, "Fetching socks handshake failed. Closing.");
            connection_ap_handshake_socks_failure_reply(entry_conn,
                                                        END_STREAM_REASON_SOCKSPROTOCOL);
        }
        connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_SOCKSPROTOCOL |
                                                      END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
        return -1;
    }

    log_info(LD_APP, "Streams are not supported by this build yet; refusing the request for %s:%d.",
             safe_str_client(req->address), (int)req->port);
    connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_MISC);
    return 0;
}

/* interim: there is no NATD request reader yet; a NATD stream with input is closed. */
int connection_ap_process_natd(entry_connection_t *entry_conn)
{
    (void)entry_conn;
    log_info(LD_APP, "NATD requests are not supported by this build yet; closing.");
    return -1;
}

/* interim: transparent streams are not supported yet. */
int connection_ap_process_transparent(entry_connection_t *conn)
{
    (void)conn;
    return -1;
}


/* interim: the decision is not built yet; every complete request is refused. */
int connection_ap_handshake_rewrite_and_attach(entry_connection_t *conn, origin_circuit_t *circ,
                                               crypt_path_t *cpath)
{
    (void)circ;
    (void)cpath;
    connection_mark_unattached_ap(conn, END_STREAM_REASON_MISC);
    return -1;
}

int connection_ap_rewrite_and_attach_if_allowed(entry_connection_t *conn, origin_circuit_t *circ,
                                                crypt_path_t *cpath)
{
    return connection_ap_handshake_rewrite_and_attach(conn, circ, cpath);
}

/* interim: suffixes are not read yet. */
hostname_type_t parse_extended_hostname(char *address)
{
    (void)address;
    return NORMAL_HOSTNAME;
}

/* interim: no port is warned about yet. */
int consider_plaintext_ports(entry_connection_t *conn, uint16_t port)
{
    (void)conn;
    (void)port;
    return 0;
}
