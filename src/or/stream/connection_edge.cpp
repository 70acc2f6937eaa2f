#include "or/stream/connection_edge.h"

#include "common/log.h"
#include "or/config/config.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/proto_socks.h"

/* The SOCKS 4 status byte of a refused request. */
static constexpr uint8_t SOCKS4_REJECTED = 91;

/* Answers the application that its request failed, in the protocol it spoke (nothing when the
 * protocol is not known yet), and notes that the final reply went out. */
static void connection_ap_handshake_socks_failure_reply(entry_connection_t *entry_conn)
{
    socks_request_t *req = entry_conn->socks_request;
    if (req->socks_version == 4) {
        /* Version 0, the status, and a port and address that mean nothing here. */
        const char reply[8] = {0, (char)SOCKS4_REJECTED, 0, 0, 0, 0, 0, 0};
        connection_write_to_buf(reply, sizeof(reply), ENTRY_TO_CONN(entry_conn));
    } else if (req->socks_version == 5) {
        /* Version, status, reserved, an IPv4 address type, then a zero address and port. */
        const char reply[10] = {5, (char)SOCKS5_GENERAL_ERROR, 0, 1, 0, 0, 0, 0, 0, 0};
        connection_write_to_buf(reply, sizeof(reply), ENTRY_TO_CONN(entry_conn));
    }
    req->has_finished = 1;
}

/* interim: the SOCKS handshake is read and answered, but there are no circuits to carry a
 * stream yet, so every complete request is answered with the failure reply and closed. */
static int connection_ap_handshake_process_socks(entry_connection_t *entry_conn)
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
            connection_ap_handshake_socks_failure_reply(entry_conn);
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

/* interim: streams are not supported yet; a client stream still in its SOCKS handshake is
 * answered, every other stream with input is closed. */
int connection_edge_process_inbuf(edge_connection_t *conn, int package_partial)
{
    (void)package_partial;
    if (conn->type == CONN_TYPE_AP && conn->state == AP_CONN_STATE_SOCKS_WAIT)
        return connection_ap_handshake_process_socks(EDGE_TO_ENTRY_CONN(conn));
    log_info(LD_APP, "Streams are not supported by this build yet; closing.");
    return -1;
}

/* interim: no stream is ever attached to a circuit, so there is nothing to send. */
int connection_edge_end(edge_connection_t *conn, uint8_t reason)
{
    (void)conn;
    (void)reason;
    return 0;
}

/* interim: as connection_edge_end. */
int connection_edge_end_errno(edge_connection_t *conn)
{
    return connection_edge_end(conn, END_STREAM_REASON_MISC);
}

/* interim: closes the stream. */
int connection_edge_reached_eof(edge_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: nothing waits for an empty output buffer. */
int connection_edge_finished_flushing(edge_connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: exit connects are never made, so one that completes is closed. */
int connection_edge_finished_connecting(edge_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: nothing is packaged after a partial flush. */
int connection_edge_flushed_some(edge_connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: exit streams hold no circuit or resolver state yet. */
void connection_exit_about_to_close(edge_connection_t *conn)
{
    (void)conn;
}

/* interim: client streams hold no circuit state yet. */
void connection_ap_about_to_close(entry_connection_t *conn)
{
    (void)conn;
}

/* interim: no stream ever waits for a circuit. */
void connection_ap_attach_pending(int retry)
{
    (void)retry;
}

/* interim: no stream ever waits for a circuit. */
void connection_ap_expire_beginning(void) {}

/* interim: transparent streams are not supported yet. */
int connection_ap_process_transparent(entry_connection_t *conn)
{
    (void)conn;
    return -1;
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
        connection_ap_handshake_socks_failure_reply(conn);
    }
    /* The reply must reach the application before the connection goes. */
    connection_mark_and_flush_(ENTRY_TO_CONN(conn), line, file);
    ENTRY_TO_EDGE_CONN(conn)->end_reason = (uint16_t)endreason;
}

void connection_edge_free_all(void) {}

/* interim: the client stream is closed through the unattached path; its CLOSED stream event
 * for controllers comes with the stream events. */
void connection_edge_destroy(circid_t circ_id, edge_connection_t *conn)
{
    if (!conn->marked_for_close) {
        log_info(LD_EDGE, "CircID %u: At an edge. Marking connection for close.",
                 (unsigned)circ_id);
        if (conn->type == CONN_TYPE_AP) {
            connection_mark_unattached_ap(EDGE_TO_ENTRY_CONN(conn), END_STREAM_REASON_DESTROY);
        } else {
            /* The circuit is gone: there is nobody to send an END to. */
            conn->edge_has_sent_end = 1;
            conn->end_reason = END_STREAM_REASON_DESTROY | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
            connection_mark_for_close(conn);
        }
    }
    conn->cpath_layer = nullptr;
    conn->on_circuit = nullptr;
}

int connection_edge_is_rendezvous_stream(const edge_connection_t *conn)
{
    mox_assert(conn);
    return conn->rend_data != nullptr;
}

/* interim: streams that ended at this side but may still get cells (half-closed streams) are
 * not tracked yet, so only the attached streams are avoided. */
streamid_t get_unique_stream_id_by_circ(origin_circuit_t *circ)
{
    for (uint32_t attempts = 0; attempts <= (1u << 16); ++attempts) {
        const streamid_t test_stream_id = circ->next_stream_id++;
        if (test_stream_id == 0)
            continue;
        int in_use = 0;
        for (const edge_connection_t *c = circ->p_streams; c; c = c->next_stream) {
            if (c->stream_id == test_stream_id) {
                in_use = 1;
                break;
            }
        }
        if (!in_use)
            return test_stream_id;
    }
    log_warn(LD_APP, "No unused stream IDs. Failing.");
    return 0;
}
