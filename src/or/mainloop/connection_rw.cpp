/* Reading and writing connections and the per-type dispatch of their events. */
#define CONNECTION_RW_PRIVATE
#include "or/mainloop/connection_rw.h"

#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

#include <event2/event.h>

#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/tls.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/buffers_compress.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_handlers.h"
#include "or/mainloop/connection_listener.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/proto_control.h"
#include "or/mainloop/proto_http.h"
#include "or/mainloop/socks_request_st.h"
#include "or/mainloop/token_bucket.h"
#include "or/or.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

/* ---- Test hooks ---- */

static connection_process_inbuf_fn_t process_inbuf_override = nullptr;
static connection_reached_eof_fn_t reached_eof_override = nullptr;

void connection_set_inbuf_handlers_for_testing(connection_process_inbuf_fn_t process_fn,
                                               connection_reached_eof_fn_t eof_fn)
{
    process_inbuf_override = process_fn;
    reached_eof_override = eof_fn;
}

/* ---- Per-type dispatch ---- */

/* A type without a handler for the event: a programming error, and the connection closes. */
static int unexpected_conn_type(const connection_t *conn)
{
    log_err(LD_BUG, "got unexpected conn type %d.", conn->type);
    return -1;
}

int connection_process_inbuf(connection_t *conn, int package_partial)
{
    mox_assert(conn);
    if (process_inbuf_override)
        return process_inbuf_override(conn, package_partial);
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (!h->process_inbuf)
        return unexpected_conn_type(conn);
    return h->process_inbuf(conn, package_partial);
}

int connection_flushed_some(connection_t *conn)
{
    mox_assert(!conn->in_flushed_some);
    conn->in_flushed_some = 1;
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    const int r = h->flushed_some ? h->flushed_some(conn) : 0;
    conn->in_flushed_some = 0;
    return r;
}

int connection_finished_flushing(connection_t *conn)
{
    mox_assert(conn);
    if (connection_is_closed(conn))
        return 0;
    connection_stop_writing(conn);
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (!h->finished_flushing)
        return unexpected_conn_type(conn);
    return h->finished_flushing(conn);
}

int connection_reached_eof(connection_t *conn)
{
    int r;
    if (reached_eof_override) {
        r = reached_eof_override(conn);
    } else {
        const connection_handlers_t *h = connection_handlers_get(conn->type);
        if (!h->reached_eof)
            return unexpected_conn_type(conn);
        r = h->reached_eof(conn);
    }
    return r < 0 ? -1 : 0;
}

int connection_wants_to_flush(const connection_t *conn)
{
    return conn->outbuf_flushlen > 0;
}

/* Ten cell payloads: past this, streams hold back their flow-control acknowledgements. */
static constexpr size_t OUTBUF_TOO_FULL_LEN = 10 * CELL_PAYLOAD_SIZE;

int connection_outbuf_too_full(const connection_t *conn)
{
    return conn->outbuf_flushlen > OUTBUF_TOO_FULL_LEN;
}

/* ---- Queueing output ---- */

/* After an append to the outbuf whose result was r: a failure closes the connection, else the
 * added bytes wait to be flushed. */
static void connection_note_appended(connection_t *conn, int r, size_t added)
{
    if (r < 0) {
        const connection_handlers_t *h = connection_handlers_get(conn->type);
        if (h->append_failed) {
            h->append_failed(conn);
        } else {
            log_warn(LD_NET, "write_to_buf failed. Closing connection (fd %d).", (int)conn->s);
            connection_mark_for_close(conn);
        }
        return;
    }
    /* A resolving exit stream has no write event yet; its optimistic data waits. */
    if (conn->write_event)
        connection_start_writing(conn);
    conn->outbuf_flushlen += added;
}

void connection_write_to_buf_impl_(const char *string, size_t len, connection_t *conn, int zlib)
{
    /* The final piece of a compressed answer must go through even when empty: it flushes the
     * compression state. */
    if (!len && !(zlib < 0))
        return;
    if (conn->marked_for_close && !conn->hold_open_until_flushed)
        return;

    const size_t old_datalen = buf_datalen(conn->outbuf);
    int r;
    if (zlib) {
        dir_connection_t *dir_conn = TO_DIR_CONN(conn);
        r = write_to_buf_zlib(conn->outbuf, dir_conn->zlib_state, string, len, zlib < 0);
    } else if (conn->type == CONN_TYPE_CONTROL) {
        /* A log line about this append must not become a control event queued on the same
         * connection. */
        disable_control_logging();
        r = write_to_buf(string, len, conn->outbuf);
        enable_control_logging();
    } else {
        r = write_to_buf(string, len, conn->outbuf);
    }

    connection_note_appended(conn, r, zlib ? buf_datalen(conn->outbuf) - old_datalen : len);
}

void connection_write_block_to_buf(connection_t *conn, void *block, size_t alloc, char *data,
                                   size_t len, buf_block_release_fn_t release, bool *adopted)
{
    *adopted = false;
    if (!len || (conn->marked_for_close && !conn->hold_open_until_flushed))
        return;
    const int r = buf_append_or_adopt(conn->outbuf, block, alloc, data, len, release, adopted);
    connection_note_appended(conn, r, len);
}

/* ---- The input buffer ---- */

int connection_fetch_from_buf(char *string, size_t len, connection_t *conn)
{
    return fetch_from_buf(string, len, conn->inbuf);
}

int connection_fetch_from_buf_line(connection_t *conn, char *data, size_t *data_len)
{
    return fetch_from_buf_line(conn->inbuf, data, data_len);
}

int connection_fetch_from_buf_http(connection_t *conn, char **headers_out, size_t max_headerlen,
                                   char **body_out, size_t *body_used, size_t max_bodylen,
                                   int force_complete)
{
    return fetch_from_buf_http(conn->inbuf, headers_out, max_headerlen, body_out, body_used,
                               max_bodylen, force_complete);
}

/* ---- Reading and writing ---- */

/* A read smaller than this into the tail of the inbuf is not worth splitting off. */
static constexpr size_t MIN_SPLIT_READ_SLACK = 1024;

/* Counters of 32 bits stop at their top instead of wrapping. */
static void add_saturating_u32(uint32_t *counter, size_t n)
{
    const uint64_t sum = (uint64_t)*counter + (uint64_t)n;
    *counter = sum > UINT32_MAX ? UINT32_MAX : (uint32_t)sum;
}

/* The per-connection bandwidth events count only links, streams and directory traffic. */
static int conn_counts_conn_bw(const connection_t *conn)
{
    return (conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXIT ||
            conn->type == CONN_TYPE_DIR) &&
           get_options()->TestingEnableConnBwEvent;
}

static void connection_count_read(connection_t *conn, size_t n_read)
{
    if (conn->type == CONN_TYPE_AP) {
        edge_connection_t *edge_conn = TO_EDGE_CONN(conn);
        add_saturating_u32(&edge_conn->n_read, n_read);
    }
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->count_bytes)
        h->count_bytes(conn, n_read, 0);
    if (conn_counts_conn_bw(conn))
        add_saturating_u32(&conn->n_read_conn_bw, n_read);
}

static void connection_count_written(connection_t *conn, size_t n_written)
{
    if (conn->type == CONN_TYPE_AP) {
        edge_connection_t *edge_conn = TO_EDGE_CONN(conn);
        add_saturating_u32(&edge_conn->n_written, n_written);
    }
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->count_bytes)
        h->count_bytes(conn, 0, n_written);
    if (conn_counts_conn_bw(conn))
        add_saturating_u32(&conn->n_written_conn_bw, n_written);
}

/* The TLS states of a link: everything from the TLS handshake on goes through TLS. */
static int or_conn_speaks_tls(const connection_t *conn)
{
    return conn->type == CONN_TYPE_OR && conn->state > OR_CONN_STATE_PROXY_HANDSHAKING;
}

static const char *or_conn_nickname_for_log(const or_connection_t *or_conn)
{
    return or_conn->nickname ? or_conn->nickname : "not set";
}

/* The next step of a link's TLS handshake, by its owner. 0, or -1 when it failed. */
static int tls_handshake_step(connection_t *conn)
{
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    return h->tls_handshake_step ? h->tls_handshake_step(conn) : -1;
}

/* Most TLS records taken in one read event beyond the first: a peer that keeps the socket full
 * must not keep the loop from its other connections. */
static constexpr int MAX_EXTRA_TLS_READS = 64;

/* A TLS read returns one record, and the peer may have sent many since the last event: read on
 * until the socket is drained or at_most plaintext bytes (counted from initial_size) are in the
 * inbuf, so that one pass of the loop moves a batch of cells instead of one record's worth. A
 * failure met here is kept for the next read event, which is made due at once: the cells read
 * before it are handled first, as they would have been without the batch. */
static void connection_read_tls_more(or_connection_t *or_conn, size_t at_most,
                                     size_t initial_size)
{
    connection_t *conn = TO_CONN(or_conn);
    for (int i = 0; i < MAX_EXTRA_TLS_READS; ++i) {
        const size_t got = buf_datalen(conn->inbuf) - initial_size;
        if (got >= at_most)
            return;
        int r = read_to_buf_tls(or_conn->tls, at_most - got, conn->inbuf);
        if (r > 0) {
            const int pending = mox_tls_get_pending_bytes(or_conn->tls);
            if (pending > 0)
                r = read_to_buf_tls(or_conn->tls, (size_t)pending, conn->inbuf);
            if (r >= 0)
                continue;
        }
        if (r == 0 || r == MOX_TLS_WANT_READ)
            return;
        /* Writing first (a renegotiation) or a failure: the next read event meets it. */
        or_conn->tls_deferred_read_result = r;
        if (conn->read_event)
            event_active(conn->read_event, EV_READ, 1);
        return;
    }
}

/* One TLS read of at most at_most plaintext bytes into the inbuf, and whatever TLS still holds
 * decrypted. 0 with the raw bytes moved in *n_read and *n_written, 1 when nothing must be
 * counted (the TLS layer wants to write first), or -1 on failure. */
static int connection_read_tls(or_connection_t *or_conn, size_t at_most, size_t *n_read,
                               size_t *n_written)
{
    connection_t *conn = TO_CONN(or_conn);
    log_debug(LD_NET, "%d: starting, inbuf_datalen %ld (%d pending in tls object). at_most %ld.",
              (int)conn->s, (long)buf_datalen(conn->inbuf), mox_tls_get_pending_bytes(or_conn->tls),
              (long)at_most);
    const size_t initial_size = buf_datalen(conn->inbuf);
    int result = or_conn->tls_deferred_read_result;
    or_conn->tls_deferred_read_result = 0;
    if (result == 0 || result == MOX_TLS_WANT_WRITE)
        result = read_to_buf_tls(or_conn->tls, at_most, conn->inbuf);
    or_conn->tls_error = result <= MOX_TLS_CLOSED ? result : 0;

    switch (result) {
    case MOX_TLS_CLOSED:
    case MOX_TLS_ERR_UNEXPECTED_CLOSE:
        log_debug(LD_NET, "TLS connection closed %son read. Closing. (Nickname %s, address %s)",
                  result == MOX_TLS_CLOSED ? "cleanly " : "", or_conn_nickname_for_log(or_conn),
                  conn->address);
        return -1;
    case MOX_TLS_ERR_TIMED_OUT:
    case MOX_TLS_ERR_HOST_UNREACHABLE:
    case MOX_TLS_ERR_CONN_RESET:
    case MOX_TLS_ERR_CONN_REFUSED:
    case MOX_TLS_ERR_MISC:
        log_debug(LD_NET, "tls error [%s]. breaking (nickname %s, address %s).",
                  mox_tls_err_to_string(result), or_conn_nickname_for_log(or_conn), conn->address);
        return -1;
    case MOX_TLS_WANT_WRITE:
        connection_start_writing(conn);
        return 1;
    case MOX_TLS_WANT_READ:
        /* The write handler asked TLS to read: stop writing until the peer sends. */
        if (conn->in_connection_handle_write) {
            connection_stop_writing(conn);
            if (!connection_is_reading(conn))
                connection_start_reading(conn);
        }
        break;
    default:
        if (result < MOX_TLS_ERR_MISC) {
            log_debug(LD_NET, "tls error [%s]. breaking (nickname %s, address %s).",
                      mox_tls_err_to_string(result), or_conn_nickname_for_log(or_conn),
                      conn->address);
            return -1;
        }
        break;
    }

    const int pending = mox_tls_get_pending_bytes(or_conn->tls);
    if (pending > 0 && read_to_buf_tls(or_conn->tls, (size_t)pending, conn->inbuf) < 0) {
        log_warn(LD_BUG, "apparently, reading pending bytes can fail.");
        return -1;
    }
    if (result > 0)
        connection_read_tls_more(or_conn, at_most, initial_size);
    const int plaintext = (int)(buf_datalen(conn->inbuf) - initial_size);
    mox_tls_get_n_raw_bytes(or_conn->tls, n_read, n_written);
    log_debug(LD_GENERAL, "After TLS read of %d: %ld read, %ld written", plaintext, (long)*n_read,
              (long)*n_written);
    return 0;
}

/* One read into conn's inbuf of at most *max_to_read bytes (-1: what the buckets allow); lowers
 * *max_to_read by what was read. 0, or -1 on failure with *socket_error set when the socket gave
 * an error. */
static int connection_read_to_buf(connection_t *conn, ssize_t *max_to_read, int *socket_error)
{
    ssize_t at_most = *max_to_read;
    if (at_most == -1)
        at_most = connection_bucket_read_limit(conn, approx_time());
    if (at_most < 0)
        at_most = 0;

    size_t slack_in_buf = buf_slack(conn->inbuf);
    size_t n_read = 0, n_written = 0;
    for (;;) {
        /* Filling the tail chunk first saves allocating a chunk for a short read. */
        size_t more_to_read = 0;
        if ((size_t)at_most > slack_in_buf && slack_in_buf >= MIN_SPLIT_READ_SLACK) {
            more_to_read = (size_t)at_most - slack_in_buf;
            at_most = (ssize_t)slack_in_buf;
        }

        size_t step_read = 0, step_written = 0;
        if (or_conn_speaks_tls(conn)) {
            or_connection_t *or_conn = TO_OR_CONN(conn);
            if (conn->state == OR_CONN_STATE_TLS_HANDSHAKING ||
                conn->state == OR_CONN_STATE_TLS_CLIENT_RENEGOTIATING)
                return tls_handshake_step(conn) < 0 ? -1 : 0;
            const int r = connection_read_tls(or_conn, (size_t)at_most, &step_read, &step_written);
            if (r < 0)
                return -1;
            if (r > 0)
                return 0;
        } else if (conn->linked) {
            connection_t *partner = conn->linked_conn;
            if (partner) {
                const int r =
                    move_buf_to_buf(conn->inbuf, partner->outbuf, &partner->outbuf_flushlen);
                if (r < 0)
                    return -1;
                step_read = (size_t)r;
            }
            if (!partner || (partner->marked_for_close && buf_datalen(partner->outbuf) == 0))
                conn->inbuf_reached_eof = 1;
        } else {
            int reached_eof = 0;
            int r;
            CONN_LOG_PROTECT(conn, r = read_to_buf(conn->s, (size_t)at_most, conn->inbuf,
                                                   &reached_eof, socket_error));
            if (reached_eof)
                conn->inbuf_reached_eof = 1;
            if (r < 0)
                return -1;
            step_read = (size_t)r;
        }

        if (step_read > 0) {
            *max_to_read = at_most - (ssize_t)step_read;
            connection_count_read(conn, step_read);
        }
        connection_buckets_decrement(conn, approx_time(), step_read, step_written);
        n_read += step_read;
        n_written += step_written;

        if (more_to_read && step_read == (size_t)at_most) {
            slack_in_buf = buf_slack(conn->inbuf);
            at_most = (ssize_t)more_to_read;
            continue;
        }
        break;
    }

    /* Another connection may have emptied a bucket too, so look even after reading nothing. */
    connection_consider_empty_read_buckets(conn);
    if (n_written > 0 && connection_is_writing(conn))
        connection_consider_empty_write_buckets(conn);
    return 0;
}

/* The read side failed: tell whoever is above the connection, and close it now. */
static int connection_read_failed(connection_t *conn, int socket_error)
{
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->socket_failed)
        h->socket_failed(conn, socket_error);
    /* The application must not get a SOCKS reply after its connection broke. */
    if (conn->type == CONN_TYPE_AP)
        TO_ENTRY_CONN(conn)->socks_request->has_finished = 1;
    connection_close_immediate(conn);
    /* The channel was told already; going through it again would report twice. */
    connection_mark_for_close_internal(conn);
    return -1;
}

/* The type of connection a listener makes; 0 for a listener that is not read here. */
static int listener_accepts_type(int listener_type)
{
    switch (listener_type) {
    case CONN_TYPE_OR_LISTENER:
        return CONN_TYPE_OR;
    case CONN_TYPE_EXT_OR_LISTENER:
        return CONN_TYPE_EXT_OR;
    case CONN_TYPE_AP_LISTENER:
    case CONN_TYPE_AP_TRANS_LISTENER:
    case CONN_TYPE_AP_NATD_LISTENER:
        return CONN_TYPE_AP;
    case CONN_TYPE_DIR_LISTENER:
        return CONN_TYPE_DIR;
    case CONN_TYPE_CONTROL_LISTENER:
        return CONN_TYPE_CONTROL;
    default:
        return 0; /* the DNS listener belongs to the DNS server */
    }
}

static int connection_handle_read_impl(connection_t *conn)
{
    if (conn->marked_for_close)
        return 0;
    conn->timestamp_lastread = approx_time();

    if (connection_is_listener(conn)) {
        const int new_type = listener_accepts_type(conn->type);
        return new_type ? connection_handle_listener_read(conn, new_type) : 0;
    }

    ssize_t max_to_read = -1;
    size_t n_read = 0;
    for (;;) {
        const ssize_t try_to_read = max_to_read;
        mox_assert(!conn->marked_for_close);
        const size_t before = buf_datalen(conn->inbuf);
        int socket_error = 0;
        if (connection_read_to_buf(conn, &max_to_read, &socket_error) < 0)
            return connection_read_failed(conn, socket_error);
        n_read += buf_datalen(conn->inbuf) - before;

        /* Streams package whole cells as the bytes come, and only the rest at the end. */
        if (!CONN_IS_EDGE(conn) || try_to_read == max_to_read)
            break;
        if (connection_process_inbuf(conn, 0) < 0)
            return -1;
        if (conn->marked_for_close || !connection_is_reading(conn) || conn->inbuf_reached_eof ||
            max_to_read <= 0)
            break;
    }

    if (!conn->marked_for_close && connection_process_inbuf(conn, 1) < 0)
        return -1;

    connection_t *partner = conn->linked_conn;
    if (partner) {
        if (n_read) {
            /* What came over the link left the partner's output: charge it there. */
            connection_buckets_decrement(partner, approx_time(), 0, n_read);
            if (connection_flushed_some(partner) < 0)
                connection_mark_for_close(partner);
            if (!connection_wants_to_flush(partner))
                (void)connection_finished_flushing(partner);
        }
        if (buf_datalen(partner->outbuf) == 0 && conn->active_on_link)
            connection_stop_reading_from_linked_conn(conn);
    }

    if (!conn->marked_for_close && conn->inbuf_reached_eof && connection_reached_eof(conn) < 0)
        return -1;
    return 0;
}

int connection_handle_read(connection_t *conn)
{
    mox_gettimeofday_cache_clear();
    return connection_handle_read_impl(conn);
}

/* The type's reaction to its outgoing connect having completed. 0 or -1. */
static int connection_finished_connecting(connection_t *conn)
{
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (!h->finished_connecting)
        return unexpected_conn_type(conn);
    return h->finished_connecting(conn);
}

/* Whether a pending connect finished: 1 connected (and handed on), 0 still in progress, -1
 * failed (the connection is closed and marked). */
static int connection_complete_connect(connection_t *conn)
{
    int e = 0;
    socklen_t len = (socklen_t)sizeof(e);
    if (getsockopt(conn->s, SOL_SOCKET, SO_ERROR, &e, &len) < 0) {
        log_warn(LD_BUG, "getsockopt() syscall failed");
        const connection_handlers_t *h = connection_handlers_get(conn->type);
        if (h->close_for_error) {
            h->close_for_error(conn);
        } else {
            if (CONN_IS_EDGE(conn) && h->socket_failed)
                h->socket_failed(conn, errno);
            connection_mark_for_close(conn);
        }
        return -1;
    }
    if (e) {
        if (ERRNO_IS_CONN_EINPROGRESS(e) || e == EINVAL)
            return 0;
        log_info(LD_NET, "in-progress connect failed. Removing. (%s)", mox_socket_strerror(e));
        const connection_handlers_t *h = connection_handlers_get(conn->type);
        if (h->socket_failed)
            h->socket_failed(conn, e);
        connection_close_immediate(conn);
        connection_mark_for_close_internal(conn);
        return -1;
    }
    if (!server_mode(get_options()))
        client_check_address_changed(conn->s);
    return connection_finished_connecting(conn) < 0 ? -1 : 1;
}

/* The link above the socket failed: its owner reports msg above it. */
static void report_link_failed(connection_t *conn, const char *msg)
{
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->link_failed)
        h->link_failed(conn, msg);
}

/* An OR connection's TLS failed on the write side: report it and close now. */
static int or_conn_write_failed(connection_t *conn, const char *msg)
{
    report_link_failed(conn, msg);
    connection_close_immediate(conn);
    connection_mark_for_close_internal(conn);
    return -1;
}

static int connection_handle_write_impl(connection_t *conn, int force)
{
    mox_assert(!connection_is_listener(conn));
    if (conn->marked_for_close || !SOCKET_OK(conn->s))
        return 0;
    if (conn->in_flushed_some) {
        log_warn(LD_BUG, "called recursively from inside conn->in_flushed_some");
        return 0;
    }
    const time_t now = approx_time();
    conn->timestamp_lastwritten = now;

    if (connection_state_is_connecting(conn)) {
        const int r = connection_complete_connect(conn);
        if (r <= 0)
            return r;
    }

    const ssize_t max_to_write =
        force ? (ssize_t)conn->outbuf_flushlen : connection_bucket_write_limit(conn, now);
    size_t n_read = 0, n_written = 0;
    int result;
    int dont_stop_writing = 0;

    if (or_conn_speaks_tls(conn)) {
        or_connection_t *or_conn = TO_OR_CONN(conn);
        if (conn->state == OR_CONN_STATE_TLS_HANDSHAKING ||
            conn->state == OR_CONN_STATE_TLS_CLIENT_RENEGOTIATING) {
            connection_stop_writing(conn);
            if (tls_handshake_step(conn) < 0)
                return or_conn_write_failed(conn,
                                            "TLS error in connection_tls_continue_handshake()");
            return 0;
        }
        if (conn->state == OR_CONN_STATE_TLS_SERVER_RENEGOTIATING)
            return connection_handle_read(conn);

        result =
            flush_buf_tls(or_conn->tls, conn->outbuf, (size_t)max_to_write, &conn->outbuf_flushlen);
        if (buf_datalen(conn->outbuf) == 0) {
            const connection_handlers_t *h = connection_handlers_get(conn->type);
            if (h->tls_drained)
                h->tls_drained(conn);
        }
        switch (result) {
        case MOX_TLS_CLOSED:
            log_info(LD_NET, "TLS connection closed on flush");
            return or_conn_write_failed(conn, "TLS closed during flush");
        case MOX_TLS_WANT_READ:
            log_debug(LD_NET, "wanted read.");
            /* TLS must hear from the peer first; the refill starts writing again. */
            if (!connection_is_reading(conn)) {
                connection_stop_writing(conn);
                conn->write_blocked_on_bw = 1;
            }
            return 0;
        case MOX_TLS_WANT_WRITE:
            log_debug(LD_NET, "wanted write.");
            dont_stop_writing = 1;
            break;
        default:
            if (result < MOX_TLS_CLOSED) {
                log_info(LD_NET, "tls error. breaking.");
                return or_conn_write_failed(conn, "TLS error in during flush");
            }
            break;
        }
        mox_tls_get_n_raw_bytes(or_conn->tls, &n_read, &n_written);
        log_debug(LD_GENERAL, "After TLS write of %d: %ld read, %ld written", result, (long)n_read,
                  (long)n_written);
        /* A wanted write moved nothing; it must not count as a byte taken away. */
        if (result > 0)
            or_conn->bytes_xmitted += (uint64_t)result;
        or_conn->bytes_xmitted_by_tls += n_written;
    } else {
        CONN_LOG_PROTECT(conn, result = flush_buf(conn->s, conn->outbuf, (size_t)max_to_write,
                                                  &conn->outbuf_flushlen));
        if (result < 0) {
            /* A link still in its proxy handshake learns of the failure when it is marked. */
            if (CONN_IS_EDGE(conn)) {
                const connection_handlers_t *h = connection_handlers_get(conn->type);
                if (h->socket_failed)
                    h->socket_failed(conn, errno);
                if (conn->type == CONN_TYPE_AP)
                    TO_ENTRY_CONN(conn)->socks_request->has_finished = 1;
            }
            connection_close_immediate(conn);
            connection_mark_for_close(conn);
            return -1;
        }
        n_written = (size_t)result;
    }

    if (n_written)
        connection_count_written(conn, n_written);
    connection_buckets_decrement(conn, approx_time(), n_read, n_written);

    if (result > 0 && connection_flushed_some(conn) < 0) {
        report_link_failed(conn, "Got error back from connection_flushed_some()");
        /* The socket stays open until the close pass: the output may still go. */
        connection_mark_for_close_internal(conn);
    }

    if (!connection_wants_to_flush(conn) && !dont_stop_writing)
        return connection_finished_flushing(conn) < 0 ? -1 : 0;

    /* Another connection may have emptied a bucket too, so look even after writing nothing. */
    connection_consider_empty_write_buckets(conn);
    if (n_read > 0 && connection_is_reading(conn))
        connection_consider_empty_read_buckets(conn);
    return 0;
}

int connection_handle_write(connection_t *conn, int force)
{
    mox_gettimeofday_cache_clear();
    conn->in_connection_handle_write = 1;
    const int r = connection_handle_write_impl(conn, force);
    conn->in_connection_handle_write = 0;
    return r;
}

int connection_flush(connection_t *conn)
{
    return connection_handle_write(conn, 1);
}
