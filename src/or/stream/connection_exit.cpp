#include "or/stream/connection_exit.h"

#include <cstring>

#include "common/address.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/channel_cells.h"
#include "or/link/connection_or_map.h"
#include "or/link/relay.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/connection_edge.h"
#include "or/stream/dns.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/reasons.h"

static connection_exit_hooks_t exit_hooks;

void connection_exit_set_hooks(const connection_exit_hooks_t *hooks)
{
    exit_hooks = hooks ? *hooks : connection_exit_hooks_t{};
}

static bool exit_policy_accepts(const mox_addr_t *addr, uint16_t port)
{
    return exit_hooks.compare_to_my_exit_policy &&
           exit_hooks.compare_to_my_exit_policy(addr, port) == 0;
}

static bool refuse_unknown_exits(void)
{
    return !exit_hooks.should_refuse_unknown_exits ||
           exit_hooks.should_refuse_unknown_exits(get_options());
}

static bool begindir_permitted(void)
{
    return exit_hooks.directory_permits_begindir_requests &&
           exit_hooks.directory_permits_begindir_requests(get_options());
}

/* The hop that an origin circuit's edge answers from: its last one. Null for relay circuits,
 * which answer toward their origin. */
static crypt_path_t *edge_answer_layer(circuit_t *circ)
{
    if (!CIRCUIT_IS_ORIGIN(circ))
        return nullptr;
    crypt_path_t *cpath = TO_ORIGIN_CIRCUIT(circ)->cpath;
    return cpath ? cpath->prev : nullptr;
}

/* Refuses a stream that has no stream object yet. */
static void end_stream_id(streamid_t stream_id, circuit_t *circ, uint8_t reason)
{
    relay_send_end_cell_from_edge(stream_id, circ, reason, edge_answer_layer(circ));
}

/* Ends an exit stream that never reached the connection array, and frees it. */
static void exit_stream_end_and_free(edge_connection_t *conn, uint8_t reason)
{
    (void)connection_edge_end(conn, reason);
    if (conn->on_circuit)
        circuit_detach_stream(conn->on_circuit, conn);
    connection_free(conn);
}

/* Reads a BEGIN body: "address:port", a NUL and maybe a flags word. 0 with *address_out (caller
 * frees), *port_out and *flags_out set; -1 (logged) for a body that does not read. */
static int begin_cell_parse(const cell_t *cell, const relay_header_t *rh, char **address_out,
                            uint16_t *port_out, uint32_t *flags_out)
{
    const int severity = protocol_warn_severity();
    const char *body = reinterpret_cast<const char *>(cell->payload) + RELAY_HEADER_SIZE;
    *address_out = nullptr;
    *port_out = 0;
    *flags_out = 0;
    const char *nul = static_cast<const char *>(memchr(body, '\0', rh->length));
    if (!nul) {
        log_fn(severity, LD_PROTOCOL, "Relay begin cell has no \\0. Closing.");
        return -1;
    }
    char *address = nullptr;
    uint16_t port = 0;
    if (mox_addr_port_split(severity, body, &address, &port) < 0) {
        log_fn(severity, LD_PROTOCOL, "Unable to parse addr:port in relay begin cell. Closing.");
        return -1;
    }
    if (port == 0) {
        log_fn(severity, LD_PROTOCOL, "Missing port in relay begin cell. Closing.");
        mox_free_(address);
        return -1;
    }
    const size_t after_nul = rh->length - (size_t)(nul + 1 - body);
    if (after_nul >= 4) {
        uint32_t flags_n;
        memcpy(&flags_n, nul + 1, 4);
        *flags_out = ntohl(flags_n);
    }
    *address_out = address;
    *port_out = port;
    return 0;
}

/* Why a BEGIN that came over this relay circuit is not served here: the client built a one-hop
 * circuit to use the relay as its exit, or the previous hop is no relay this one knows. Null
 * when neither holds; *reason_out gets the END reason otherwise. */
static const char *begin_refusal_by_previous_hop(const or_circuit_t *or_circ, uint8_t *reason_out)
{
    if (!or_circ->p_chan || get_options()->AllowSingleHopExits)
        return nullptr;
    if (or_circ->is_first_hop) {
        *reason_out = END_STREAM_REASON_MOXPROTOCOL;
        return "on first hop of circuit";
    }
    if (!connection_or_digest_is_known_relay(or_circ->p_chan->identity_digest) &&
        refuse_unknown_exits()) {
        *reason_out = END_STREAM_REASON_MISC;
        return "from unknown relay";
    }
    return nullptr;
}

/* The stream's own copy of what the service circuit knows of its service; the list of
 * directories asked for the descriptor is no business of a stream. */
static rend_data_t *exit_rend_data_copy(const rend_data_t *src)
{
    rend_data_t *copy = static_cast<rend_data_t *>(mox_malloc_zero(sizeof(rend_data_t)));
    memcpy(copy, src, sizeof(*copy));
    copy->hsdirs_fp = nullptr;
    return copy;
}

/* A BEGIN on a joined rendezvous circuit of a service of this process: the service picks the
 * local target by the port. 0, or -1 when the service wants the circuit closed. */
static int connection_exit_begin_rendezvous(edge_connection_t *n_stream,
                                            origin_circuit_t *origin_circ)
{
    log_info(LD_REND, "begin is for rendezvous. configuring stream.");
    n_stream->address = mox_strdup("(rendezvous)");
    n_stream->state = EXIT_CONN_STATE_CONNECTING;
    mox_assert(origin_circ->rend_data);
    n_stream->rend_data = exit_rend_data_copy(origin_circ->rend_data);
    const int r = exit_hooks.rend_service_set_connection_addr_port
                      ? exit_hooks.rend_service_set_connection_addr_port(n_stream, origin_circ)
                      : -1;
    if (r < 0) {
        log_info(LD_REND, "Didn't find rendezvous service (port %d)", n_stream->port);
        relay_send_end_cell_from_edge(n_stream->stream_id, origin_circ, END_STREAM_REASON_DONE,
                                      origin_circ->cpath->prev);
        connection_free(n_stream);
        return r == -2 ? -1 : 0;
    }
    log_debug(LD_REND, "Finished assigning addr/port");
    n_stream->cpath_layer = origin_circ->cpath->prev;
    n_stream->next_stream = origin_circ->p_streams;
    n_stream->on_circuit = origin_circ;
    origin_circ->p_streams = n_stream;
    origin_circ->rend_data->nr_streams++;
    connection_exit_connect(n_stream);
    pathbias_mark_use_success(origin_circ);
    return 0;
}

/* Links a BEGIN_DIR stream to a directory connection of this process's own server, which reads
 * the request from it as from any directory client. */
static void connection_exit_connect_dir(edge_connection_t *exitconn)
{
    or_circuit_t *or_circ = TO_OR_CIRCUIT(exitconn->on_circuit);
    mox_addr_t client_addr;
    if (or_circ->p_chan && channel_get_addr_if_possible(or_circ->p_chan, &client_addr))
        mox_addr_copy(&exitconn->addr, &client_addr);
    log_info(LD_EXIT, "Opening local connection for anonymized directory exit");
    exitconn->state = EXIT_CONN_STATE_OPEN;

    dir_connection_t *dirconn = dir_connection_new(mox_addr_family(&exitconn->addr));
    mox_addr_copy(&dirconn->addr, &exitconn->addr);
    dirconn->port = 0;
    dirconn->address = mox_strdup(exitconn->address);
    dirconn->type = CONN_TYPE_DIR;
    dirconn->purpose = DIR_PURPOSE_SERVER;
    dirconn->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
    dirconn->dirreq_id = exitconn->dirreq_id;
    connection_link_connections(dirconn, exitconn);

    if (connection_add(exitconn) < 0) {
        (void)connection_edge_end(exitconn, END_STREAM_REASON_RESOURCELIMIT);
        exitconn->on_circuit = nullptr;
        connection_free(exitconn);
        connection_free(dirconn);
        return;
    }
    exitconn->next_stream = or_circ->n_streams;
    or_circ->n_streams = exitconn;
    if (connection_add(dirconn) < 0) {
        (void)connection_edge_end(exitconn, END_STREAM_REASON_RESOURCELIMIT);
        connection_close_immediate(exitconn);
        connection_mark_for_close(exitconn);
        connection_free(dirconn);
        return;
    }
    connection_start_reading(dirconn);
    connection_start_reading(exitconn);
    if (connection_edge_send_command(exitconn, RELAY_COMMAND_CONNECTED, nullptr, 0) < 0) {
        if (!exitconn->marked_for_close)
            connection_mark_for_close(exitconn);
        connection_mark_for_close(dirconn);
    }
}

int connection_exit_begin_conn(cell_t *cell, circuit_t *circ)
{
    mox_assert(circ);
    or_circuit_t *or_circ = nullptr;
    origin_circuit_t *origin_circ = nullptr;
    if (circ->purpose <= CIRCUIT_PURPOSE_OR_MAX_)
        or_circ = TO_OR_CIRCUIT(circ);
    else
        origin_circ = TO_ORIGIN_CIRCUIT(circ);

    relay_header_t rh;
    relay_header_unpack(&rh, cell->payload);
    if (rh.length > RELAY_PAYLOAD_SIZE)
        return -1;
    const or_options_t *options = get_options();
    if (!server_mode(options) && circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL, "Relay begin cell at non-server. Closing.");
        end_stream_id(rh.stream_id, circ, END_STREAM_REASON_EXITPOLICY);
        return 0;
    }

    char *address = nullptr;
    uint16_t port = 0;
    uint32_t flags = 0;
    if (rh.command == RELAY_COMMAND_BEGIN) {
        if (begin_cell_parse(cell, &rh, &address, &port, &flags) < 0) {
            end_stream_id(rh.stream_id, circ, END_STREAM_REASON_MOXPROTOCOL);
            return 0;
        }
        uint8_t reason = 0;
        const char *why = or_circ ? begin_refusal_by_previous_hop(or_circ, &reason) : nullptr;
        if (why) {
            log_fn(protocol_warn_severity(), LD_PROTOCOL,
                   "Attempt by %s to open a stream %s. Closing.",
                   safe_str(channel_get_canonical_remote_descr(or_circ->p_chan)), why);
            end_stream_id(rh.stream_id, circ, reason);
            mox_free_(address);
            return 0;
        }
    } else if (rh.command == RELAY_COMMAND_BEGIN_DIR) {
        if (!begindir_permitted() || circ->purpose != CIRCUIT_PURPOSE_OR) {
            end_stream_id(rh.stream_id, circ, END_STREAM_REASON_NOTDIRECTORY);
            return 0;
        }
        const char *remote =
            or_circ->p_chan ? channel_get_actual_remote_address(or_circ->p_chan) : nullptr;
        address = mox_strdup(remote ? remote : "127.0.0.1");
        port = 1;
    } else {
        log_warn(LD_BUG, "Got an unexpected command %d", rh.command);
        end_stream_id(rh.stream_id, circ, END_STREAM_REASON_INTERNAL);
        return 0;
    }

    if (!options->IPv6Exit) {
        flags &= ~BEGIN_FLAG_IPV6_PREFERRED;
        if (flags & BEGIN_FLAG_IPV4_NOT_OK) {
            end_stream_id(rh.stream_id, circ, END_STREAM_REASON_EXITPOLICY);
            mox_free_(address);
            return 0;
        }
    }

    log_debug(LD_EDGE, "Creating new exit connection.");
    edge_connection_t *n_stream = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    n_stream->package_window = STREAMWINDOW_START;
    n_stream->deliver_window = STREAMWINDOW_START;
    n_stream->dirreq_id = circ->dirreq_id;
    n_stream->purpose = EXIT_PURPOSE_CONNECT;
    n_stream->begincell_flags = flags;
    n_stream->port = port;
    n_stream->stream_id = rh.stream_id;

    if (circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED) {
        mox_free_(address);
        return connection_exit_begin_rendezvous(n_stream, origin_circ);
    }

    mox_strlower(address);
    n_stream->address = address;
    n_stream->state = EXIT_CONN_STATE_RESOLVEFAILED;
    if (we_are_hibernating()) {
        end_stream_id(rh.stream_id, circ, END_STREAM_REASON_HIBERNATING);
        connection_free(n_stream);
        return 0;
    }
    n_stream->on_circuit = circ;

    if (rh.command == RELAY_COMMAND_BEGIN_DIR) {
        connection_exit_connect_dir(n_stream);
        return 0;
    }
    log_debug(LD_EXIT, "about to start the dns_resolve().");
    switch (dns_resolve(n_stream)) {
    case 1:
        log_debug(LD_EXIT, "about to call connection_exit_connect().");
        connection_exit_connect(n_stream);
        return 0;
    case -1:
    case -2:
        /* The resolver has dropped the stream already. A failure it keeps as passing (a
         * cached server failure or time-out) is still a failure now: the client hears of it
         * at once, as the streams that waited for that lookup did, rather than waiting out its
         * own timeout on a stream the exit has forgotten. */
        end_stream_id(rh.stream_id, circ, END_STREAM_REASON_RESOLVEFAILED);
        return 0;
    default:
        return 0;
    }
}

int connection_exit_begin_resolve(cell_t *cell, or_circuit_t *circ)
{
    mox_assert(circ);
    relay_header_t rh;
    relay_header_unpack(&rh, cell->payload);
    if (rh.length > RELAY_PAYLOAD_SIZE)
        return -1;
    edge_connection_t *dummy_conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    dummy_conn->stream_id = rh.stream_id;
    dummy_conn->address = mox_strndup(
        reinterpret_cast<const char *>(cell->payload) + RELAY_HEADER_SIZE, rh.length);
    dummy_conn->port = 0;
    dummy_conn->state = EXIT_CONN_STATE_RESOLVEFAILED;
    dummy_conn->purpose = EXIT_PURPOSE_RESOLVE;
    dummy_conn->on_circuit = circ;
    switch (dns_resolve(dummy_conn)) {
    case 1:
        /* Answered: the stream has served its purpose. */
        if (!dummy_conn->marked_for_close)
            connection_free(dummy_conn);
        break;
    case 0:
        /* It waits on the circuit for its answer. */
        mox_assert(dummy_conn->on_circuit == circ);
        break;
    default:
        /* The resolver has answered with an error and dealt with the stream. */
        break;
    }
    return 0;
}

/* Sends CONNECTED for a stream that just opened: empty for an onion-service stream, else its
 * address and lifetime. 1 sent; 0 when sending failed (the sending path closed the stream); -1
 * when the address has no family a CONNECTED can carry. */
static int connection_exit_send_connected(edge_connection_t *conn)
{
    uint8_t payload[CONNECTED_PAYLOAD_MAX_LEN];
    int len = 0;
    if (!connection_edge_is_rendezvous_stream(conn)) {
        len = connected_cell_format_payload(payload, &conn->addr, conn->address_ttl);
        if (len < 0)
            return -1;
    }
    return connection_edge_send_command(conn, RELAY_COMMAND_CONNECTED,
                                        reinterpret_cast<const char *>(payload),
                                        (size_t)len) < 0
               ? 0
               : 1;
}

void connection_exit_connect(edge_connection_t *edge_conn)
{
    mox_assert(edge_conn);
    const mox_addr_t *addr = &edge_conn->addr;
    const uint16_t port = edge_conn->port;
    bool refused = !connection_edge_is_rendezvous_stream(edge_conn) &&
                   !exit_policy_accepts(addr, port);
    if (!refused && mox_addr_family(addr) == AF_INET6) {
        if (get_options()->IPv6Exit)
            edge_conn->socket_family = AF_INET6;
        else
            refused = true;
    }
    if (refused) {
        log_info(LD_EXIT, "%s:%d failed exit policy. Closing.",
                 escaped_safe_str_client(edge_conn->address), port);
        exit_stream_end_and_free(edge_conn, END_STREAM_REASON_EXITPOLICY);
        return;
    }

    log_debug(LD_EXIT, "about to try connecting");
    int socket_error = 0;
    switch (connection_connect(edge_conn, edge_conn->address, addr, port, &socket_error)) {
    case -1:
        exit_stream_end_and_free(edge_conn, (uint8_t)errno_to_stream_end_reason(socket_error));
        return;
    case 0:
        edge_conn->state = EXIT_CONN_STATE_CONNECTING;
        /* Writable means the connect completed; connection_edge_finished_connecting goes on. */
        connection_watch_events(edge_conn, READ_EVENT | WRITE_EVENT);
        return;
    default:
        break;
    }
    edge_conn->state = EXIT_CONN_STATE_OPEN;
    connection_watch_events(edge_conn, buf_datalen(edge_conn->outbuf) ? READ_EVENT | WRITE_EVENT
                                                                      : READ_EVENT);
    if (connection_exit_send_connected(edge_conn) < 0) {
        /* The stream is registered now: the close pass takes it off its circuit and frees it. */
        (void)connection_edge_end(edge_conn, END_STREAM_REASON_INTERNAL);
        connection_mark_for_close(edge_conn);
    }
}

int connection_edge_finished_connecting(edge_connection_t *edge_conn)
{
    mox_assert(edge_conn);
    mox_assert(edge_conn->type == CONN_TYPE_EXIT);
    mox_assert(edge_conn->state == EXIT_CONN_STATE_CONNECTING);
    log_info(LD_EXIT, "Exit connection to %s:%u (%s) established.",
             fmt_and_decorate_addr(&edge_conn->addr), (unsigned)edge_conn->port,
             escaped_safe_str(edge_conn->address));
    if (exit_hooks.note_exit_stream_opened)
        exit_hooks.note_exit_stream_opened(edge_conn->port);
    edge_conn->state = EXIT_CONN_STATE_OPEN;
    connection_watch_events(edge_conn, READ_EVENT);
    if (buf_datalen(edge_conn->outbuf))
        connection_start_writing(edge_conn);
    const int sent = connection_exit_send_connected(edge_conn);
    if (sent <= 0)
        return sent;
    mox_assert(edge_conn->package_window > 0);
    /* What the destination sent before we noticed the connect goes out now. */
    return connection_edge_process_inbuf(edge_conn, 1);
}
