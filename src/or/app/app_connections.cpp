/* Each connection type's handlers: the owner's functions behind the record's checked downcast. */
#include "or/app/app_connections.h"

#include "or/circuit/bridges.h"
#include "common/log.h"
#include "common/util.h"
#include "common/address.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/policies.h"
#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/connection_or.h"
#include "or/link/ext_orport.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_handlers.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/proto_socks.h"
#include "or/mainloop/proxy_client.h"
#include "or/mainloop/token_bucket.h"
#include "or/or.h"
#include "or/relay/rephist.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_edge.h"
#include "or/stream/dns.h"
#include "or/stream/dnsserv.h"
#include "or/control/control_connection_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

/* ---- Links (OR connections) and the Extended ORPort ---- */

static int or_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    return connection_or_process_inbuf(TO_OR_CONN(conn));
}

static int or_flushed_some(connection_t *conn)
{
    return connection_or_flushed_some(TO_OR_CONN(conn));
}

static int or_finished_flushing(connection_t *conn)
{
    return connection_or_finished_flushing(TO_OR_CONN(conn));
}

/* Links and Extended ORPort connections end the same way. */
static int or_reached_eof(connection_t *conn)
{
    return connection_or_reached_eof(TO_OR_CONN(conn));
}

static int or_finished_connecting(connection_t *conn)
{
    return connection_or_finished_connecting(TO_OR_CONN(conn));
}

static void or_about_to_close(connection_t *conn)
{
    (void)connection_or_about_to_close(TO_OR_CONN(conn));
}

static time_t or_client_used(connection_t *conn)
{
    return connection_or_client_used(TO_OR_CONN(conn));
}

static void or_close_for_dormancy(connection_t *conn)
{
    log_info(LD_NET, "Closing conn type %d", conn->type);
    or_connection_t *orconn = TO_OR_CONN(conn);
    /* A link without a channel is closed through the link layer, which marks it. */
    if (orconn->chan)
        channel_mark_for_close(channel_tls_to_base(orconn->chan));
    else
        connection_or_close_normally(orconn, 0);
}

static void or_unlinked(connection_t *conn)
{
    if (!mox_digest_is_zero(TO_OR_CONN(conn)->identity_digest))
        connection_or_remove_from_identity_map(TO_OR_CONN(conn));
}

/* Before the link is open there is nothing a peer could make sense of. */
static int or_flush_on_close(connection_t *conn, size_t sz)
{
    if (conn->state != OR_CONN_STATE_OPEN)
        return -1;
    return flush_buf_tls(TO_OR_CONN(conn)->tls, conn->outbuf, sz, &conn->outbuf_flushlen);
}

static int or_accepted(connection_t *conn, const listener_connection_t *listener)
{
    (void)listener;
    (void)control_event_or_conn_status(TO_OR_CONN(conn), OR_CONN_EVENT_NEW, 0);
    if (connection_tls_start_handshake(TO_OR_CONN(conn), 1) < 0) {
        connection_or_close_for_error(TO_OR_CONN(conn), 0);
        return -1;
    }
    return 0;
}

static int ext_or_accepted(connection_t *conn, const listener_connection_t *listener)
{
    (void)listener;
    return connection_ext_or_start_auth(TO_OR_CONN(conn)) < 0 ? -1 : 0;
}

static int ext_or_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    return connection_ext_or_process_inbuf(TO_OR_CONN(conn));
}

static int ext_or_finished_flushing(connection_t *conn)
{
    return connection_ext_or_finished_flushing(TO_OR_CONN(conn));
}

/* ---- Streams ---- */

static int edge_process_inbuf(connection_t *conn, int package_partial)
{
    return connection_edge_process_inbuf(TO_EDGE_CONN(conn), package_partial);
}

static int edge_flushed_some(connection_t *conn)
{
    return connection_edge_flushed_some(TO_EDGE_CONN(conn));
}

static int edge_finished_flushing(connection_t *conn)
{
    return connection_edge_finished_flushing(TO_EDGE_CONN(conn));
}

static int edge_reached_eof(connection_t *conn)
{
    return connection_edge_reached_eof(TO_EDGE_CONN(conn));
}

static int exit_finished_connecting(connection_t *conn)
{
    return connection_edge_finished_connecting(TO_EDGE_CONN(conn));
}

static void exit_about_to_close(connection_t *conn)
{
    connection_exit_about_to_close(TO_EDGE_CONN(conn));
}

static void edge_event_read_failed(connection_t *conn)
{
    (void)connection_edge_end_errno(TO_EDGE_CONN(conn));
}

static void edge_event_write_failed(connection_t *conn)
{
    /* The socket is gone, so no END cell could follow. */
    edge_connection_t *edge_conn = TO_EDGE_CONN(conn);
    if (!edge_conn->end_reason)
        edge_conn->end_reason = END_STREAM_REASON_INTERNAL;
    edge_conn->edge_has_sent_end = 1;
}

static void exit_unlinked(connection_t *conn)
{
    assert_connection_edge_not_dns_pending(TO_EDGE_CONN(conn));
}

static int ap_admits_peer(const mox_addr_t *addr)
{
    if (socks_policy_permits_address(addr))
        return 1;
    log_notice(LD_APP, "Denying socks connection from untrusted address %s.",
               fmt_and_decorate_addr(addr));
    return 0;
}

static int ap_accepted(connection_t *conn, const listener_connection_t *listener)
{
    entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
    entry_conn->entry_cfg = listener->entry_cfg;
    entry_conn->nym_epoch = get_signewnym_epoch();
    entry_conn->socks_request->listener_type = (uint8_t)listener->type;
    switch (listener->type) {
    case CONN_TYPE_AP_TRANS_LISTENER:
        entry_conn->is_transparent_ap = 1;
        conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
        return connection_ap_process_transparent(entry_conn) < 0 ? -1 : 0;
    case CONN_TYPE_AP_NATD_LISTENER:
        entry_conn->is_transparent_ap = 1;
        conn->state = AP_CONN_STATE_NATD_WAIT;
        return 0;
    default:
        conn->state = AP_CONN_STATE_SOCKS_WAIT;
        entry_conn->socks_request->socks_prefer_no_auth = listener->entry_cfg.socks_prefer_no_auth;
        return 0;
    }
}

static void exit_close_for_dormancy(connection_t *conn)
{
    (void)connection_edge_end(TO_EDGE_CONN(conn), END_STREAM_REASON_HIBERNATING);
    log_info(LD_NET, "Closing conn type %d", conn->type);
    connection_mark_for_close(conn);
}

static void ap_close_for_dormancy(connection_t *conn)
{
    (void)connection_edge_end(TO_EDGE_CONN(conn), END_STREAM_REASON_HIBERNATING);
    log_info(LD_NET, "Closing conn type %d", conn->type);
    connection_mark_unattached_ap(TO_ENTRY_CONN(conn), END_STREAM_REASON_HIBERNATING);
}

static void ap_about_to_close(connection_t *conn)
{
    connection_ap_about_to_close(TO_ENTRY_CONN(conn));
}

/* ---- Directory connections ---- */

static int dir_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    return connection_dir_process_inbuf(TO_DIR_CONN(conn));
}

/* Only an answer being written has more to send as the output drains. */
static int dir_flushed_some(connection_t *conn)
{
    if (conn->state != DIR_CONN_STATE_SERVER_WRITING)
        return 0;
    return connection_dirserv_flushed_some(TO_DIR_CONN(conn));
}

static int dir_finished_flushing(connection_t *conn)
{
    return connection_dir_finished_flushing(TO_DIR_CONN(conn));
}

static int dir_reached_eof(connection_t *conn)
{
    return connection_dir_reached_eof(TO_DIR_CONN(conn));
}

static int dir_finished_connecting(connection_t *conn)
{
    return connection_dir_finished_connecting(TO_DIR_CONN(conn));
}

static int dir_admits_peer(const mox_addr_t *addr)
{
    if (dir_policy_permits_address(addr))
        return 1;
    log_notice(LD_DIRSERV, "Denying dir connection from address %s.", fmt_addr(addr));
    return 0;
}

static int dir_accepted(connection_t *conn, const listener_connection_t *listener)
{
    (void)listener;
    conn->purpose = DIR_PURPOSE_SERVER;
    conn->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
    return 0;
}

static void dir_about_to_close(connection_t *conn)
{
    connection_dir_about_to_close(TO_DIR_CONN(conn));
}

/* ---- Controllers ---- */

static int control_accepted(connection_t *conn, const listener_connection_t *listener)
{
    (void)listener;
    conn->state = CONTROL_CONN_STATE_NEEDAUTH;
    return 0;
}

static int control_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    return connection_control_process_inbuf(TO_CONTROL_CONN(conn));
}

static int control_finished_flushing(connection_t *conn)
{
    return connection_control_finished_flushing(TO_CONTROL_CONN(conn));
}

static int control_reached_eof(connection_t *conn)
{
    return connection_control_reached_eof(TO_CONTROL_CONN(conn));
}

/* ---- The relay's bandwidth history ---- */

static const bandwidth_history_hooks_t bandwidth_history = {
    rep_hist_note_dir_bytes_read, rep_hist_note_dir_bytes_written, rep_hist_note_or_conn_bytes,
    rep_hist_note_bytes_read,     rep_hist_note_bytes_written,     rep_hist_note_exit_bytes};

/* ---- Outgoing proxies and the SOCKS parser ---- */

static int bridge_has_socks_args(const mox_addr_t *addr, uint16_t port)
{
    return get_socks_args_by_bridge_addrport(addr, port) != nullptr;
}

static int socks_address_is_mapped(const char *address)
{
    return addressmap_have_mapping(address, 0);
}

/* ---- The table ---- */

void app_connections_install(void)
{
    static const connection_handlers_t dns_listener_handlers = {
        .process_inbuf = nullptr,
        .flushed_some = nullptr,
        .finished_flushing = nullptr,
        .reached_eof = nullptr,
        .finished_connecting = nullptr,
        .about_to_close = nullptr,
        .client_used = nullptr,
        .close_for_dormancy = nullptr,
        .event_read_failed = nullptr,
        .event_write_failed = nullptr,
        .events_released = dnsserv_close_listener,
        .unlinked = nullptr,
        .flush_on_close = nullptr,
        .admits_peer = nullptr,
        .accepted = nullptr,
        .listener_opened = dnsserv_configure_listener,
    };
    static const connection_handlers_t or_handlers = {
        .process_inbuf = or_process_inbuf,
        .flushed_some = or_flushed_some,
        .finished_flushing = or_finished_flushing,
        .reached_eof = or_reached_eof,
        .finished_connecting = or_finished_connecting,
        .about_to_close = or_about_to_close,
        .client_used = or_client_used,
        .close_for_dormancy = or_close_for_dormancy,
        .event_read_failed = nullptr,
        .event_write_failed = nullptr,
        .events_released = nullptr,
        .unlinked = or_unlinked,
        .flush_on_close = or_flush_on_close,
        .admits_peer = nullptr,
        .accepted = or_accepted,
        .listener_opened = nullptr,
    };
    static const connection_handlers_t ext_or_handlers = {
        .process_inbuf = ext_or_process_inbuf,
        .flushed_some = nullptr,
        .finished_flushing = ext_or_finished_flushing,
        .reached_eof = or_reached_eof,
        .finished_connecting = nullptr,
        .about_to_close = or_about_to_close,
        .client_used = nullptr,
        .close_for_dormancy = nullptr,
        .event_read_failed = nullptr,
        .event_write_failed = nullptr,
        .events_released = nullptr,
        .unlinked = nullptr,
        .flush_on_close = nullptr,
        .admits_peer = nullptr,
        .accepted = ext_or_accepted,
        .listener_opened = nullptr,
    };
    static const connection_handlers_t exit_handlers = {
        .process_inbuf = edge_process_inbuf,
        .flushed_some = edge_flushed_some,
        .finished_flushing = edge_finished_flushing,
        .reached_eof = edge_reached_eof,
        .finished_connecting = exit_finished_connecting,
        .about_to_close = exit_about_to_close,
        .client_used = nullptr,
        .close_for_dormancy = exit_close_for_dormancy,
        .event_read_failed = edge_event_read_failed,
        .event_write_failed = edge_event_write_failed,
        .events_released = nullptr,
        .unlinked = exit_unlinked,
        .flush_on_close = nullptr,
        .admits_peer = nullptr,
        .accepted = nullptr,
        .listener_opened = nullptr,
    };
    static const connection_handlers_t ap_handlers = {
        .process_inbuf = edge_process_inbuf,
        .flushed_some = edge_flushed_some,
        .finished_flushing = edge_finished_flushing,
        .reached_eof = edge_reached_eof,
        .finished_connecting = nullptr,
        .about_to_close = ap_about_to_close,
        .client_used = nullptr,
        .close_for_dormancy = ap_close_for_dormancy,
        .event_read_failed = edge_event_read_failed,
        .event_write_failed = edge_event_write_failed,
        .events_released = nullptr,
        .unlinked = nullptr,
        .flush_on_close = nullptr,
        .admits_peer = ap_admits_peer,
        .accepted = ap_accepted,
        .listener_opened = nullptr,
    };
    static const connection_handlers_t dir_handlers = {
        .process_inbuf = dir_process_inbuf,
        .flushed_some = dir_flushed_some,
        .finished_flushing = dir_finished_flushing,
        .reached_eof = dir_reached_eof,
        .finished_connecting = dir_finished_connecting,
        .about_to_close = dir_about_to_close,
        .client_used = nullptr,
        .close_for_dormancy = nullptr,
        .event_read_failed = nullptr,
        .event_write_failed = nullptr,
        .events_released = nullptr,
        .unlinked = nullptr,
        .flush_on_close = nullptr,
        .admits_peer = dir_admits_peer,
        .accepted = dir_accepted,
        .listener_opened = nullptr,
    };
    static const connection_handlers_t control_handlers = {
        .process_inbuf = control_process_inbuf,
        .flushed_some = nullptr,
        .finished_flushing = control_finished_flushing,
        .reached_eof = control_reached_eof,
        .finished_connecting = nullptr,
        .about_to_close = nullptr,
        .client_used = nullptr,
        .close_for_dormancy = nullptr,
        .event_read_failed = nullptr,
        .event_write_failed = nullptr,
        .events_released = nullptr,
        .unlinked = nullptr,
        .flush_on_close = nullptr,
        .admits_peer = nullptr,
        .accepted = control_accepted,
        .listener_opened = nullptr,
    };
    connection_handlers_set(CONN_TYPE_OR, &or_handlers);
    connection_handlers_set(CONN_TYPE_AP_DNS_LISTENER, &dns_listener_handlers);
    connection_handlers_set(CONN_TYPE_EXT_OR, &ext_or_handlers);
    connection_handlers_set(CONN_TYPE_EXIT, &exit_handlers);
    connection_handlers_set(CONN_TYPE_AP, &ap_handlers);
    connection_handlers_set(CONN_TYPE_DIR, &dir_handlers);
    connection_handlers_set(CONN_TYPE_CONTROL, &control_handlers);
    token_bucket_set_history_hooks(&bandwidth_history);
    proxy_client_set_bridge_has_socks_args_fn(bridge_has_socks_args);
    connection_outgoing_set_bridge_transport_fn(get_transport_by_bridge_addrport);
    static const outgoing_family_prefs_t family_prefs = {
        .use_ipv6 = fascist_firewall_use_ipv6,
        .prefer_ipv6_orport = fascist_firewall_prefer_ipv6_orport,
        .prefer_ipv6_dirport = fascist_firewall_prefer_ipv6_dirport,
    };
    connection_outgoing_set_family_prefs(&family_prefs);
    socks_set_address_is_mapped_fn(socks_address_is_mapped);
}
