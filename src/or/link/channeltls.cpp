/*
 * Ties the generic channel layer to OR connections. channel_tls_common_init plugs in the
 * operations, then the channel and its connection are linked by a pointer in each direction. A
 * cell read from the connection passes checks for a channel, the closing mark and the handshake
 * filter before a switch handles it as a link cell or queues it on the channel. Outgoing cells go
 * through the write operations into the connection's outbuf. The connection can go away first, so
 * an operation either copes with a null conn or asserts that one is there.
 */
#define CHANNELTLS_PRIVATE
#include "or/link/channeltls.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util_string.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/config_services.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/channel_cells.h"
#include "or/link/circuitmux.h"
#include "or/link/circuitmux_ewma.h"
#include "or/link/command.h"
#include "or/link/connection_or.h"
#include "or/link/link_auth.h"
#include "or/link/or_connection_st.h"
#include "or/link/or_handshake.h"
#include "or/link/scheduler.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/or.h"

// These counters go up after the handshake filter has let a cell through but before it is
// processed: a filtered cell is not counted, one that processing then refuses is.
uint64_t stats_n_versions_cells_processed = 0;
uint64_t stats_n_netinfo_cells_processed = 0;
uint64_t stats_n_vpadding_cells_processed = 0;
uint64_t stats_n_certs_cells_processed = 0;
uint64_t stats_n_auth_challenge_cells_processed = 0;
uint64_t stats_n_authenticate_cells_processed = 0;
uint64_t stats_n_authorize_cells_processed = 0;

/* The single listener of the TLS transport. */
static channel_listener_t *channel_tls_listener = nullptr;

/* The longest text get_remote_descr gives. */
#define MAX_DESCR_LEN 32

channel_t *channel_tls_to_base(channel_tls_t *tlschan)
{
    return tlschan ? &tlschan->base_ : nullptr;
}

channel_tls_t *channel_tls_from_base(channel_t *chan)
{
    if (!chan)
        return nullptr;
    // Checked before the cast: in a channel of another transport, the bytes after its channel_t
    // would be read as conn.
    mox_assert(chan->magic == TLS_CHAN_MAGIC);
    return reinterpret_cast<channel_tls_t *>(chan);
}

// The magic is compared by hand because channel_tls_from_base would stop the process on another
// transport's channel, which is a normal argument here.
void channel_tls_write_now(channel_t *chan)
{
    if (!chan || chan->magic != TLS_CHAN_MAGIC)
        return;
    or_connection_t *orconn = channel_tls_from_base(chan)->conn;
    if (!orconn)
        return;
    connection_t *conn = TO_CONN(orconn);
    // Each of these conditions leaves the bytes in the outbuf, where the ordinary write event
    // finds them later, so returning loses nothing.
    if (conn->marked_for_close || conn->state != OR_CONN_STATE_OPEN || !SOCKET_OK(conn->s) ||
        !connection_wants_to_flush(conn))
        return;
    /* A failure has closed and marked the connection already. */
    (void)connection_handle_write(conn, 0);
}

/* ---- The operations ---- */

/* Whether the channel still has its connection; without one, notes that op was asked of it. */
static bool conn_or_note_missing(channel_t *chan, const char *op)
{
    // Shared by the operations that can answer 0 for a channel whose connection is gone.
    // Operations with no sensible answer in that case assert instead.
    if (channel_tls_from_base(chan)->conn)
        return true;
    log_info(LD_CHANNEL, "something called %s on a tlschan (%p with ID %" PRIu64 " but no conn", op,
             (void *)chan, chan->global_identifier);
    return false;
}

// Cuts the link from both ends and leaves the connection itself alone, since it is only borrowed.
// Without clearing conn->chan, the next cell read from the connection would be handed to a freed
// channel; with it cleared, the cell handlers see null and drop the cell.
static void channel_tls_free_method(channel_t *chan)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    if (tlschan->conn) {
        tlschan->conn->chan = nullptr;
        tlschan->conn = nullptr;
    }
}

// With a connection, closing starts there and this method does not touch the channel's state.
// Without one nothing else would finish the channel, so it goes to the ERROR state right here.
static void channel_tls_close_method(channel_t *chan)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    if (tlschan->conn) {
        connection_or_close_normally(tlschan->conn, 1);
    } else {
        log_info(LD_CHANNEL, "Tried to close channel_tls_t %p with NULL conn", (void *)tlschan);
        channel_change_state(chan, CHANNEL_STATE_ERROR);
    }
}

static const char *channel_tls_describe_transport_method(channel_t *chan)
{
    // The text lives in a static buffer: the pointer is good until the next call that finds a
    // connection, for whichever channel that is. Copy it to keep it.
    static std::string buf;
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    if (!tlschan->conn)
        return "TLS channel (no connection)";
    char tmp[64];
    snprintf(tmp, sizeof(tmp), "TLS channel (connection %" PRIu64 ")",
             tlschan->conn->global_identifier);
    buf = tmp;
    return buf.c_str();
}

// Estimates how many bytes go out on the wire for each byte handed to TLS, as a ratio kept between
// 1.0 and 2.0. The caller must make sure there is a connection.
static double channel_tls_get_overhead_estimate_method(channel_t *chan)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    mox_assert(tlschan->conn);
    double overhead = 1.0;
    const uint64_t cells = tlschan->conn->bytes_xmitted;
    const uint64_t by_tls = tlschan->conn->bytes_xmitted_by_tls;
    // A connection that has sent nothing would divide by zero, and a TLS count below the plain one
    // would give a ratio under 1; both keep 1.0. For example, 1000 bytes that became 1100 give
    // 1.1, while 500 that became 1500 give 3.0, cut to 2.0.
    if (cells > 0 && by_tls >= cells) {
        overhead = (double)by_tls / (double)cells;
        if (overhead > 2.0)
            overhead = 2.0;
    }
    log_debug(LD_CHANNEL, "Estimated overhead ratio for TLS chan %" PRIu64 " is %f",
              chan->global_identifier, overhead);
    return overhead;
}

static int channel_tls_get_remote_addr_method(channel_t *chan, mox_addr_t *addr_out)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    if (!tlschan->conn) {
        // The output is set even on failure, so a caller that ignores the 0 reads an unspecified
        // address and not stale memory.
        mox_addr_make_unspec(addr_out);
        return 0;
    }
    mox_addr_copy(addr_out, &tlschan->conn->addr);
    return 1;
}

// Gives the caller its own copy of the name, to be freed by the caller. On -1, when the connection
// has no transport name, *transport_out is left as it was.
static int channel_tls_get_transport_name_method(channel_t *chan, char **transport_out)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    mox_assert(tlschan->conn);
    mox_assert(transport_out);
    if (!tlschan->conn->ext_or_transport)
        return -1;
    *transport_out = mox_strdup(tlschan->conn->ext_or_transport);
    return 0;
}

static const char *channel_tls_get_remote_descr_method(channel_t *chan, int flags)
{
    // One static buffer serves all channels and all four forms, so a second call overwrites the
    // first result; two descriptions in one log line need a copy of the first. Longer text is cut
    // to MAX_DESCR_LEN characters.
    static char buf[MAX_DESCR_LEN + 1];
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    or_connection_t *conn = tlschan->conn;
    if (!conn)
        return "(No connection)";
    // Flags work as two bits: 1 takes real_addr in place of the address string, 2 leaves the port
    // out. So 0 is address string and port, 3 is real_addr alone. Other values give null, which
    // callers must not print.
    switch (flags) {
    case 0:
        snprintf(buf, sizeof(buf), "%s:%u", conn->address ? conn->address : "", conn->port);
        return buf;
    case 1:
        snprintf(buf, sizeof(buf), "%s:%u", fmt_and_decorate_addr(&conn->real_addr), conn->port);
        return buf;
    case 2:
        snprintf(buf, sizeof(buf), "%s", conn->address ? conn->address : "");
        return buf;
    case 3:
        snprintf(buf, sizeof(buf), "%s", fmt_and_decorate_addr(&conn->real_addr));
        return buf;
    default:
        return nullptr;
    }
}

// Looks at the connection's outbuf only, so cells still waiting in circuit queues do not count.
static int channel_tls_has_queued_writes_method(channel_t *chan)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    if (!conn_or_note_missing(chan, "has_queued_writes"))
        return 0;
    return buf_datalen(tlschan->conn->outbuf) > 0;
}

static int channel_tls_is_canonical_method(channel_t *chan, int req)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    if (!tlschan->conn)
        return 0;
    // Request 0 asks for the canonical flag itself, request 1 whether that flag can be relied on.
    // An unknown request gets 0, the cautious answer to both.
    switch (req) {
    case 0:
        return tlschan->conn->is_canonical;
    case 1:
        /* Before link protocol 2 there is no NETINFO that could have told us. */
        return tlschan->conn->link_proto >= 2;
    default:
        return 0;
    }
}

// Compares conn->addr and the port, unlike matches_target, which compares real_addr and ignores
// the port. The two can differ for the same connection, so they are not interchangeable.
static int channel_tls_matches_extend_info_method(channel_t *chan, extend_info_t *extend_info)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    mox_assert(extend_info);
    if (!conn_or_note_missing(chan, "matches_extend_info"))
        return 0;
    return mox_addr_eq(&tlschan->conn->addr, &extend_info->addr) &&
           tlschan->conn->port == extend_info->port;
}

static int channel_tls_matches_target_method(channel_t *chan, const mox_addr_t *target)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    mox_assert(target);
    if (!conn_or_note_missing(chan, "matches_target"))
        return 0;
    // real_addr and not addr: the question here is about the other address the connection keeps,
    // so updates to addr do not change the answer.
    return mox_addr_eq(&tlschan->conn->real_addr, target);
}

static size_t channel_tls_num_bytes_queued_method(channel_t *chan)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    // Unlike has_queued_writes this does not accept a missing connection, so callers must know
    // that the channel still has one.
    mox_assert(tlschan->conn);
    return buf_datalen(tlschan->conn->outbuf);
}

static int channel_tls_num_cells_writeable_method(channel_t *chan)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    mox_assert(tlschan->conn);
    return connection_or_num_cells_writeable(tlschan->conn);
}

// A return of 1 means the cell was put in the outbuf, not that it reached the socket; 0 means
// there was no connection and nothing was queued. The two other write operations return the same
// way.
static int channel_tls_write_cell_method(channel_t *chan, cell_t *cell)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    if (!conn_or_note_missing(chan, "write_cell"))
        return 0;
    connection_or_write_cell_to_buf(cell, tlschan->conn);
    return 1;
}

static int channel_tls_write_packed_cell_method(channel_t *chan, packed_cell_t *packed_cell)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    if (!conn_or_note_missing(chan, "write_packed_cell"))
        return 0;
    /* An empty outbuf takes the cell's own memory: the cell's bytes are not copied again. */
    bool adopted;
    // The number of bytes appended depends on the channel's circuit id width, so wide_circ_ids
    // must already be settled and must match the width the cell was packed with. The call sets
    // adopted, which has no value before it.
    connection_write_block_to_buf(TO_CONN(tlschan->conn), packed_cell_block(packed_cell),
                                  PACKED_CELL_BLOCK_ALLOC, packed_cell->body,
                                  get_cell_network_size(chan->wide_circ_ids),
                                  packed_cell_block_release, &adopted);
    // Must follow the append: only then is it known whether the outbuf kept the cell's block or
    // copied the bytes, and the cell's memory is dealt with accordingly. The caller should not use
    // packed_cell afterwards.
    packed_cell_finish_append(packed_cell, adopted);
    return 1;
}

static int channel_tls_write_var_cell_method(channel_t *chan, var_cell_t *var_cell)
{
    channel_tls_t *tlschan = channel_tls_from_base(chan);
    if (!conn_or_note_missing(chan, "write_var_cell"))
        return 0;
    connection_or_write_var_cell_to_buf(var_cell, tlschan->conn);
    return 1;
}

/* ---- Making channels ---- */

static void channel_tls_common_init(channel_tls_t *tlschan)
{
    // Runs before anything else touches a new channel, for both outgoing and incoming ones. The
    // channel is not registered here, which leaves the callers free to throw it away if connecting
    // fails.
    channel_t *chan = &tlschan->base_;
    channel_init(chan);
    // Must be set before any operation can run, because they get at the connection through
    // channel_tls_from_base, which asserts this value.
    chan->magic = TLS_CHAN_MAGIC;
    // Assigned directly because a new channel has no earlier state to change from; later moves go
    // through channel_change_state.
    chan->state = CHANNEL_STATE_OPENING;
    chan->free = channel_tls_free_method;
    chan->close = channel_tls_close_method;
    chan->describe_transport = channel_tls_describe_transport_method;
    chan->get_overhead_estimate = channel_tls_get_overhead_estimate_method;
    chan->get_remote_addr = channel_tls_get_remote_addr_method;
    chan->get_transport_name = channel_tls_get_transport_name_method;
    chan->get_remote_descr = channel_tls_get_remote_descr_method;
    chan->has_queued_writes = channel_tls_has_queued_writes_method;
    chan->is_canonical = channel_tls_is_canonical_method;
    chan->matches_extend_info = channel_tls_matches_extend_info_method;
    chan->matches_target = channel_tls_matches_target_method;
    chan->num_bytes_queued = channel_tls_num_bytes_queued_method;
    chan->num_cells_writeable = channel_tls_num_cells_writeable_method;
    chan->write_cell = channel_tls_write_cell_method;
    chan->write_packed_cell = channel_tls_write_packed_cell_method;
    chan->write_var_cell = channel_tls_write_var_cell_method;
    // The multiplexer has to exist before a circuit is given this channel: the circuit id map
    // asserts it when attaching one.
    chan->cmux = circuitmux_alloc();
    if (cell_ewma_enabled())
        circuitmux_set_policy(chan->cmux, &ewma_policy);
}

channel_t *channel_tls_connect(const mox_addr_t *addr, uint16_t port, const char *id_digest)
{
    auto *tlschan = static_cast<channel_tls_t *>(mox_malloc_zero(sizeof(channel_tls_t)));
    // From here on chan and tlschan are two names for one allocation, so freeing chan frees both.
    channel_t *chan = &tlschan->base_;
    channel_tls_common_init(tlschan);
    log_debug(LD_CHANNEL, "In channel_tls_connect() for channel %p (global id %" PRIu64 ")",
              (void *)tlschan, chan->global_identifier);
    // Local or remote and the direction are marked before connecting, so they are in place for
    // whatever connection_or_connect does with the channel.
    if (is_local_addr(addr)) {
        log_debug(LD_CHANNEL, "Marking new outgoing channel %" PRIu64 " at %p as local",
                  chan->global_identifier, (void *)chan);
        channel_mark_local(chan);
    } else {
        log_debug(LD_CHANNEL, "Marking new outgoing channel %" PRIu64 " at %p as remote",
                  chan->global_identifier, (void *)chan);
        channel_mark_remote(chan);
    }
    channel_mark_outgoing(chan);

    // Takes tlschan so that the new connection and the channel get linked during the call; on
    // success tlschan->conn is set when it returns.
    if (!connection_or_connect(addr, port, id_digest, tlschan)) {
        mox_assert(!tlschan->conn);
        chan->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
        channel_change_state(chan, CHANNEL_STATE_ERROR);
        // Freed directly, without unregistering: channel_register runs only after a successful
        // connect, so the global lists have not seen this channel. The close reason and the ERROR
        // state are set first.
        channel_free(chan);
        return nullptr;
    }
    log_debug(LD_CHANNEL, "Got orconn %p for channel with global id %" PRIu64,
              (void *)tlschan->conn, chan->global_identifier);
    channel_register(chan);
    return chan;
}

channel_t *channel_tls_handle_incoming(or_connection_t *orconn)
{
    mox_assert(orconn);
    // A connection carries at most one channel. Overwriting an existing link would leave the old
    // channel pointing at a connection that no longer points back.
    mox_assert(!orconn->chan);
    auto *tlschan = static_cast<channel_tls_t *>(mox_malloc_zero(sizeof(channel_tls_t)));
    channel_t *chan = &tlschan->base_;
    channel_tls_common_init(tlschan);
    // Both directions are set together and before registering, since the state change handler
    // asserts that each side points at the other.
    tlschan->conn = orconn;
    orconn->chan = tlschan;
    if (is_local_addr(&orconn->addr)) {
        log_debug(LD_CHANNEL, "Marking new incoming channel %" PRIu64 " at %p as local",
                  chan->global_identifier, (void *)chan);
        channel_mark_local(chan);
    } else {
        log_debug(LD_CHANNEL, "Marking new incoming channel %" PRIu64 " at %p as remote",
                  chan->global_identifier, (void *)chan);
        channel_mark_remote(chan);
    }
    channel_mark_incoming(chan);
    channel_register(chan);
    return chan;
}

/* ---- The listener ---- */

static void channel_tls_listener_close_method(channel_listener_t *chan_l)
{
    // Clearing the static pointer first lets a later channel_tls_start_listener make a new
    // listener instead of handing out this closing one.
    if (chan_l == channel_tls_listener)
        channel_tls_listener = nullptr;
    // Moves to CLOSING only if the listener is neither there already nor finished, so the method
    // can be called in either state and again after it is done.
    if (chan_l->state != CHANNEL_LISTENER_STATE_CLOSING && !CHANNEL_LISTENER_FINISHED(chan_l))
        channel_listener_change_state(chan_l, CHANNEL_LISTENER_STATE_CLOSING);
    if (chan_l->incoming_list) {
        // Accepted channels still waiting in the list are marked for close, not freed; only the
        // list itself is freed. The null stops a second call from freeing it twice.
        SMARTLIST_FOREACH(chan_l->incoming_list, channel_t *, ichan, channel_mark_for_close(ichan));
        smartlist_free(chan_l->incoming_list);
        chan_l->incoming_list = nullptr;
    }
    if (!CHANNEL_LISTENER_FINISHED(chan_l))
        channel_listener_change_state(chan_l, CHANNEL_LISTENER_STATE_CLOSED);
}

static const char *channel_tls_listener_describe_transport_method(channel_listener_t *chan_l)
{
    (void)chan_l;
    return "TLS channel (listening)";
}

channel_listener_t *channel_tls_start_listener(void)
{
    // Later calls return the same listener, so this can be called once for each listening port
    // without piling up listeners.
    if (!channel_tls_listener) {
        auto *listener =
            static_cast<channel_listener_t *>(mox_malloc_zero(sizeof(channel_listener_t)));
        channel_init_listener(listener);
        listener->state = CHANNEL_LISTENER_STATE_LISTENING;
        listener->close = channel_tls_listener_close_method;
        listener->describe_transport = channel_tls_listener_describe_transport_method;
        channel_tls_listener = listener;
        log_debug(LD_CHANNEL, "Starting TLS channel listener %p with global id %" PRIu64,
                  (void *)listener, listener->global_identifier);
        channel_listener_register(listener);
    }
    return channel_tls_listener;
}

channel_listener_t *channel_tls_get_listener(void)
{
    return channel_tls_listener;
}

/* ---- The connection's state and address ---- */

void channel_tls_handle_state_change_on_orconn(channel_tls_t *chan, or_connection_t *conn,
                                               uint8_t old_state, uint8_t state)
{
    (void)old_state;
    // The link is checked in both directions: a state change applied to a channel that belongs to
    // another connection would corrupt that channel's state.
    mox_assert(chan);
    mox_assert(conn);
    mox_assert(conn->chan == chan);
    mox_assert(chan->conn == conn);
    channel_t *base = channel_tls_to_base(chan);
    mox_assert(CHANNEL_CAN_HANDLE_CELLS(base) || base->state == CHANNEL_STATE_CLOSING);
    if (state == OR_CONN_STATE_OPEN) {
        channel_change_state(base, CHANNEL_STATE_OPEN);
        // The scheduler is told only if the outbuf has room for at least one cell; with no room
        // the channel could not accept what it was given.
        if (connection_or_num_cells_writeable(conn) > 0)
            scheduler_channel_wants_writes(base);
    } else if (base->state == CHANNEL_STATE_OPEN) {
        // An open channel whose connection leaves the OPEN state drops to MAINT. A channel in
        // another state stays put, so handshake steps do not disturb one that is still OPENING.
        channel_change_state(base, CHANNEL_STATE_MAINT);
    }
}

// Compares the mark with the current address and changes it only on a difference, so repeated
// calls with the same address have no effect.
void channel_tls_update_marks(or_connection_t *conn)
{
    mox_assert(conn);
    mox_assert(conn->chan);
    channel_t *chan = channel_tls_to_base(conn->chan);
    if (is_local_addr(&conn->addr)) {
        if (!channel_is_local(chan)) {
            log_debug(LD_CHANNEL, "Marking channel %" PRIu64 " at %p as local",
                      chan->global_identifier, (void *)chan);
            channel_mark_local(chan);
        }
    } else if (channel_is_local(chan)) {
        log_debug(LD_CHANNEL, "Marking channel %" PRIu64 " at %p as remote",
                  chan->global_identifier, (void *)chan);
        channel_mark_remote(chan);
    }
}

/* ---- Cells ---- */

void channel_tls_handle_cell(cell_t *cell, or_connection_t *conn)
{
    // A connection can outlive its channel, as channel_tls_free_method clears this pointer, so
    // null is possible and the cell is dropped.
    channel_tls_t *chan = conn->chan;
    if (!chan) {
        log_warn(LD_CHANNEL, "Got a cell_t on an OR connection with no channel");
        return;
    }
    // Cells may still be in the input after the connection was marked for close; acting on them
    // would change state on a link that is going away.
    if (conn->marked_for_close)
        return;
    // Runs before the switch and its counters, so a cell that the handshake state does not allow
    // reaches no handler. A zero return means the cell must go no further.
    if (!or_handshake_filter_cell(conn, cell))
        return;

    switch (cell->command) {
    case CELL_PADDING:
        ++stats_n_padding_cells_processed;
        log_debug(LD_OR, "Got a PADDING cell on channel %" PRIu64 ".",
                  chan->base_.global_identifier);
        break;
    case CELL_VERSIONS:
        /* A fixed-length VERSIONS cell is from before link protocols: nothing to do. */
        break;
    case CELL_NETINFO:
        ++stats_n_netinfo_cells_processed;
        channel_tls_process_netinfo_cell(cell, chan);
        break;
    case CELL_CREATE:
    case CELL_CREATED:
    case CELL_RELAY:
    case CELL_DESTROY:
    case CELL_CREATE_FAST:
    case CELL_CREATED_FAST:
    case CELL_RELAY_EARLY:
    case CELL_CREATE2:
    case CELL_CREATED2:
        // Circuit cells are not interpreted here; their circuit ids and payloads are checked
        // further on. The cell remains the caller's.
        channel_queue_cell(channel_tls_to_base(chan), cell);
        break;
    default:
        log_fn(LOG_INFO, LD_PROTOCOL,
               "Cell of unknown type (%d) received in channeltls.  Dropping.", (int)cell->command);
        break;
    }
}

// The twin of channel_tls_handle_cell for variable-length cells, with the same checks in the same
// order. No circuit cell arrives this way, so nothing is queued on the channel.
void channel_tls_handle_var_cell(var_cell_t *var_cell, or_connection_t *conn)
{
    channel_tls_t *chan = conn->chan;
    if (!chan) {
        log_warn(LD_CHANNEL, "Got a var_cell_t on an OR connection with no channel");
        return;
    }
    if (conn->marked_for_close)
        return;
    if (!or_handshake_filter_var_cell(conn, var_cell))
        return;

    switch (var_cell->command) {
    case CELL_VERSIONS:
        ++stats_n_versions_cells_processed;
        channel_tls_process_versions_cell(var_cell, chan);
        break;
    case CELL_VPADDING:
        ++stats_n_vpadding_cells_processed;
        log_debug(LD_OR, "Got a VPADDING cell of %d bytes on channel %" PRIu64 ".",
                  (int)var_cell->payload_len, chan->base_.global_identifier);
        break;
    case CELL_CERTS:
        ++stats_n_certs_cells_processed;
        channel_tls_process_certs_cell(var_cell, chan);
        break;
    case CELL_AUTH_CHALLENGE:
        ++stats_n_auth_challenge_cells_processed;
        channel_tls_process_auth_challenge_cell(var_cell, chan);
        break;
    case CELL_AUTHENTICATE:
        ++stats_n_authenticate_cells_processed;
        channel_tls_process_authenticate_cell(var_cell, chan);
        break;
    case CELL_AUTHORIZE:
        // Counted and otherwise ignored; listing the command keeps it from being logged as an
        // unknown type.
        ++stats_n_authorize_cells_processed;
        break;
    default:
        log_fn(LOG_INFO, LD_PROTOCOL, "Variable-length cell of unknown type (%d) received.",
               (int)var_cell->command);
        break;
    }
}

/* ---- Keepalives and testing links ---- */

/* The most bytes of random payload a testing VPADDING cell carries. */
#define TESTING_VPADDING_MAX_LEN 64

void channel_tls_send_keepalive(or_connection_t *conn)
{
    cell_t cell;
    // The whole cell is zeroed, so the padding payload sends zeros and not leftover stack bytes,
    // and the circuit id is 0.
    memset(&cell, 0, sizeof(cell));
    cell.command = CELL_PADDING;
    connection_or_write_cell_to_buf(&cell, conn);
    if (!get_options()->TestingMoxNetwork || conn->link_proto < MIN_LINK_PROTO_FOR_V3_HANDSHAKE)
        return;
    // The random number is below its argument, hence the + 1: lengths run from 0 to 64 inclusive.
    // A length of 0 is a valid cell with no payload, and the random fill is skipped for it.
    const int len = crypto_rand_int(TESTING_VPADDING_MAX_LEN + 1);
    var_cell_t *vpad = var_cell_new((uint16_t)len);
    vpad->command = CELL_VPADDING;
    if (len)
        crypto_rand(vpad->payload, (size_t)len);
    connection_or_write_var_cell_to_buf(vpad, conn);
    // Writing to the buffer does not take the cell over, so it is freed here.
    var_cell_free(vpad);
}

// Splits at the first slash: address and port before it, fingerprint after it with an optional
// leading '$'. On -1 the address and digest outputs may already have been written, so only a
// return of 0 makes them usable.
int channel_tls_parse_testing_link(const char *entry, mox_addr_t *addr_out, uint16_t *port_out,
                                   char *digest_out)
{
    const char *slash = strchr(entry, '/');
    if (!slash)
        return -1;
    std::string addrport(entry, (size_t)(slash - entry));
    const char *hex = slash + 1;
    if (*hex == '$')
        ++hex;
    // The length is checked first, so too short, too long or trailing text is refused and the
    // decoder gets exactly one digest's worth of hex.
    if (strlen(hex) != HEX_DIGEST_LEN ||
        base16_decode(digest_out, DIGEST_LEN, hex, HEX_DIGEST_LEN) < 0)
        return -1;
    uint16_t port = 0;
    // The port starts at 0 and a 0 is refused, so an entry must name a real port.
    if (mox_addr_port_parse(LOG_WARN, addrport.c_str(), addr_out, &port, -1) < 0 || !port)
        return -1;
    *port_out = port;
    return 0;
}

void channel_tls_open_testing_links(void)
{
    const char *spec = getenv(MOX_TESTING_LINKS_ENV);
    if (!spec || !*spec)
        return;
    // The variable is read before this test so that setting it on an ordinary network gives a
    // warning instead of silence.
    if (!get_options()->TestingMoxNetwork) {
        log_warn(LD_CONFIG,
                 "Ignoring %s: it is only read on a testing network (TestingMoxNetwork).",
                 MOX_TESTING_LINKS_ENV);
        return;
    }
    smartlist_t *entries = smartlist_new();
    // Spaces around entries are trimmed and empty pieces skipped, so a trailing or doubled comma
    // does no harm. The limit of 0 means no cap on the number of pieces.
    smartlist_split_string(entries, spec, ",", SPLIT_TRIM_SPACE | SPLIT_SKIP_EMPTY, 0);
    SMARTLIST_FOREACH_BEGIN(entries, char *, entry)
    {
        mox_addr_t addr;
        uint16_t port;
        char digest[DIGEST_LEN];
        // A malformed entry or a failed connect is only logged, and the loop goes on with the next
        // one.
        if (channel_tls_parse_testing_link(entry, &addr, &port, digest) < 0) {
            log_warn(LD_CONFIG, "Bad %s entry %s: expected address:port/fingerprint.",
                     MOX_TESTING_LINKS_ENV, escaped(entry));
        } else {
            log_notice(LD_CHANNEL, "Opening a testing link to %s with identity %s.",
                       fmt_addrport(&addr, port), hex_str(digest, DIGEST_LEN));
            // The channel is borrowed and already registered; command_setup_channel must still
            // follow, or its cells would have no handlers.
            channel_t *chan = channel_tls_connect(&addr, port, digest);
            if (chan)
                command_setup_channel(chan);
            else
                log_warn(LD_CHANNEL, "Could not open a testing link to %s.",
                         fmt_addrport(&addr, port));
        }
        // The split gave each string its own allocation, and smartlist_free releases only the
        // list, so both frees are needed.
        mox_free(entry);
    }
    SMARTLIST_FOREACH_END(entry);
    smartlist_free(entries);
}

void channel_tls_free_all(void)
{
    log_debug(LD_CHANNEL, "Shutting down TLS channels...");
    if (channel_tls_listener) {
        // A local copy is needed because the listener's close method clears the static pointer,
        // and the listener still has to be freed after being marked for close.
        channel_listener_t *listener = channel_tls_listener;
        log_debug(LD_CHANNEL, "Closing channel_tls_listener with ID %" PRIu64 " at %p.",
                  listener->global_identifier, (void *)listener);
        channel_listener_unregister(listener);
        channel_listener_mark_for_close(listener);
        channel_listener_free(listener);
        channel_tls_listener = nullptr;
    }
    log_debug(LD_CHANNEL, "Done shutting down TLS channels");
}
