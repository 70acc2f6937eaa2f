/*
 * Turns a command, a stream id and a body into an encrypted relay cell on a circuit's queue, and
 * decides when streams may send at all. Stream input passes from the packaging loop through the
 * stream-level send to the cell builder, which stamps the digest, encrypts and queues. Package
 * windows are spent per DATA cell and, when empty, stop the streams that depend on them; the
 * resume pass wakes those streams once there is credit and queue room again. Deliver windows run
 * the other way: when they have fallen far enough, a SENDME goes out and the window is raised. The
 * windows live in the circuit, hop and stream objects, so these functions share them with their
 * callers.
 */
#define RELAY_SEND_PRIVATE
#include "or/link/relay_send.h"

#include <cstring>

#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/relay.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/main_loop.h"
#include "or/history/geoip.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

namespace
{

mox_weak_rng_t stream_choice_rng;

/* A resume pass never leaves more than this many cells queued toward the channel. */
constexpr int RESUME_QUEUE_LIMIT = CELL_QUEUE_HIGHWATER_SIZE;

/* A stream's output holding more than this waits before a stream SENDME goes out. */
constexpr int STREAMWINDOW_SENDME_THRESHOLD = STREAMWINDOW_START - STREAMWINDOW_INCREMENT;
// 1000 - 100 = 900: a SENDME is due once a full increment of cells has been used up.
constexpr int CIRCWINDOW_SENDME_THRESHOLD = CIRCWINDOW_START - CIRCWINDOW_INCREMENT;

/* The names of the commands sent as RELAY_EARLY, joined with ",". */
void describe_relay_early_commands(const origin_circuit_t *circ, char *out, size_t out_len)
{
    // Written before any length test, so out_len must be at least 1. A circuit with no recorded
    // cells yields an empty string.
    out[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < circ->relay_early_cells_sent && i < 8; ++i) {
        const char *name = relay_command_to_string(circ->relay_early_commands[i]);
        const size_t n = strlen(name);
        const size_t sep = i ? 1 : 0;
        // Counts the separator, the name and the terminating NUL, so the list is cut between names
        // and never inside one.
        if (used + sep + n + 1 > out_len)
            break;
        if (sep)
            out[used++] = ',';
        // Copies the NUL as well, which keeps the string terminated after each name; the next
        // separator overwrites it.
        memcpy(out + used, name, n + 1);
        used += n;
    }
}

void stop_reading_edge(edge_connection_t *conn)
{
    // A stream without a read event has nothing to switch off, and one that is already stopped is
    // left alone. Callers can therefore stop the same stream repeatedly.
    if (conn->read_event && connection_is_reading(conn))
        connection_stop_reading(conn);
}

void start_reading_edge(edge_connection_t *conn)
{
    if (conn->read_event && !connection_is_reading(conn))
        connection_start_reading(conn);
}

int circuit_resume_edge_reading_helper(edge_connection_t *first_conn, circuit_t *circ,
                                       crypt_path_t *layer_hint);

} // namespace

/* ---- Sending one message ---- */

int relay_send_command_from_edge_(streamid_t stream_id, circuit_t *circ, uint8_t relay_command,
                                  const char *payload, size_t payload_len,
                                  crypt_path_t *cpath_layer, const char *filename, int lineno)
{
    mox_assert(circ);
    // Guards the copy into the fixed-size cell below and makes the narrowing of the length to 16
    // bits lossless.
    mox_assert(payload_len <= RELAY_PAYLOAD_SIZE);

    cell_t cell;
    // Clears the whole cell, so the bytes after a short body go out as zeros and not as leftover
    // stack contents.
    memset(&cell, 0, sizeof(cell));
    cell.command = CELL_RELAY;
    cell_direction_t direction;
    // The hop alone decides the direction. With one, the cell leaves on the next channel's circuit
    // id; without one, it goes back on the previous channel's id, which only a relay circuit has.
    if (cpath_layer) {
        cell.circ_id = circ->n_circ_id;
        direction = CELL_DIRECTION_OUT;
    } else {
        if (CIRCUIT_IS_ORIGIN(circ))
            return -1;
        cell.circ_id = TO_OR_CIRCUIT(circ)->p_circ_id;
        direction = CELL_DIRECTION_IN;
    }

    relay_header_t rh;
    memset(&rh, 0, sizeof(rh));
    rh.command = relay_command;
    rh.stream_id = stream_id;
    rh.length = (uint16_t)payload_len;
    relay_header_pack(cell.payload, &rh);
    if (payload_len)
        memcpy(cell.payload + RELAY_HEADER_SIZE, payload, payload_len);

    log_debug(LD_OR, "delivering %d cell %s.", relay_command,
              direction == CELL_DIRECTION_OUT ? "forward" : "backward");

    if (relay_command == RELAY_COMMAND_END && circ->dirreq_id)
        geoip_change_dirreq_state(circ->dirreq_id, DIRREQ_TUNNELED, DIRREQ_END_CELL_SENT);

    /* A marked circuit sends nothing more. Its channels may be gone already (a hop's DESTROY
     * clears them), which is then no fault of the caller's. */
    if (circ->marked_for_close) {
        ++stats_n_relay_cells_relayed;
        return 0;
    }

    channel_t *chan;
    if (direction == CELL_DIRECTION_OUT) {
        if (circ->n_chan)
            channel_timestamp_client(circ->n_chan);
        if (CIRCUIT_IS_ORIGIN(circ)) {
            origin_circuit_t *origin_circ = TO_ORIGIN_CIRCUIT(circ);
            const bool is_extend =
                relay_command == RELAY_COMMAND_EXTEND || relay_command == RELAY_COMMAND_EXTEND2;
            // An EXTEND takes a RELAY_EARLY cell whenever one is left; other commands take one
            // only when addressed beyond the first hop. With one left, a DATA cell to the second
            // hop uses it up, and a later EXTEND goes out as a plain RELAY cell with the warning
            // below.
            if (origin_circ->remaining_relay_early_cells > 0 &&
                (is_extend || cpath_layer != origin_circ->cpath)) {
                cell.command = CELL_RELAY_EARLY;
                --origin_circ->remaining_relay_early_cells;
                log_debug(LD_OR, "Sending a RELAY_EARLY cell; %d remaining.",
                          (int)origin_circ->remaining_relay_early_cells);
                // Only the first eight commands are recorded. They serve the warning below and do
                // not affect the budget.
                if (origin_circ->relay_early_cells_sent < 8)
                    origin_circ->relay_early_commands[origin_circ->relay_early_cells_sent++] =
                        relay_command;
            } else if (is_extend) {
                // Room for eight names of up to 23 characters, each with a separator or the final
                // NUL. The cell is still sent after the warning.
                char commands[8 * 24];
                describe_relay_early_commands(origin_circ, commands, sizeof(commands));
                log_warn(LD_BUG,
                         "Uh-oh.  We're sending a RELAY_COMMAND_EXTEND cell, but we have run out "
                         "of RELAY_EARLY cells on that circuit. Commands sent before: %s",
                         commands);
            }
        }
        chan = circ->n_chan;
        // Tested before the digest and the ciphers are touched, so a cell dropped here does not
        // advance state that the far end would have to match.
        if (!chan) {
            log_warn(LD_BUG, "outgoing relay cell sent from %s:%d has n_chan==NULL. Dropping.",
                     filename, lineno);
            return -1;
        }
        // The digest goes in before any encryption, because the receiving hop checks it on the
        // decrypted cell.
        relay_set_digest(cpath_layer->f_digest, &cell);
        /* The hop's own layer first, the first hop's last. */
        crypt_path_t *thishop = cpath_layer;
        // Walks back from the target to the first hop, whose prev is the stop mark. For hops A, B,
        // C and target C the layers go on as C, B, A, so A can peel off its own first. The test
        // sits at the bottom because the last hop may itself be that stop mark; testing first
        // would then send the cell unencrypted.
        do {
            mox_assert(thishop);
            log_debug(LD_OR, "crypting a layer of the relay cell.");
            crypto_cipher_crypt_inplace(thishop->f_crypto, reinterpret_cast<char *>(cell.payload),
                                        CELL_PAYLOAD_SIZE);
            thishop = thishop->prev;
        } while (thishop != TO_ORIGIN_CIRCUIT(circ)->cpath->prev);
    } else {
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        chan = or_circ->p_chan;
        if (!chan) {
            log_warn(LD_BUG, "incoming relay cell sent from %s:%d has p_chan==NULL. Dropping.",
                     filename, lineno);
            return -1;
        }
        // Toward the origin a relay adds just its own layer; the hops nearer the origin add theirs
        // as the cell passes.
        relay_set_digest(or_circ->p_digest, &cell);
        crypto_cipher_crypt_inplace(or_circ->p_crypto, reinterpret_cast<char *>(cell.payload),
                                    CELL_PAYLOAD_SIZE);
    }

    ++stats_n_relay_cells_relayed;
    append_cell_to_circuit_queue(circ, chan, &cell, direction, stream_id);
    return 0;
}

/* Unset until the top installs the stream layer's. */
static relay_send_close_unattached_fn_t close_unattached_hook = nullptr;

void relay_send_set_close_unattached_hook(relay_send_close_unattached_fn_t fn)
{
    close_unattached_hook = fn;
}

int connection_edge_send_command(edge_connection_t *fromconn, uint8_t relay_command,
                                 const char *payload, size_t payload_len)
{
    mox_assert(fromconn);
    if (fromconn->marked_for_close) {
        log_warn(LD_BUG, "called on conn that's already marked for close at %s:%d.",
                 fromconn->marked_for_close_file, fromconn->marked_for_close);
        return 0;
    }
    circuit_t *circ = fromconn->on_circuit;
    if (!circ) {
        if (fromconn->type == CONN_TYPE_AP) {
            log_info(LD_APP, "no circ. Closing conn.");
            if (close_unattached_hook)
                close_unattached_hook(EDGE_TO_ENTRY_CONN(fromconn), END_STREAM_REASON_INTERNAL,
                                      __LINE__, __FILE__);
        } else {
            log_info(LD_EXIT, "no circ. Closing conn.");
            // Without a circuit no END can travel, so it is recorded as sent before the stream is
            // marked for close.
            fromconn->edge_has_sent_end = 1;
            fromconn->end_reason = END_STREAM_REASON_INTERNAL;
            connection_mark_for_close(fromconn);
        }
        return -1;
    }
    return relay_send_command_from_edge_(fromconn->stream_id, circ, relay_command, payload,
                                         payload_len, fromconn->cpath_layer, __FILE__, __LINE__);
}

/* ---- Packaging stream input ---- */

int connection_edge_package_raw_inbuf(edge_connection_t *conn, int package_partial, int *max_cells)
{
    mox_assert(conn);
    const log_domain_mask_t domain = conn->type == CONN_TYPE_AP ? LD_APP : LD_EXIT;

    if (conn->marked_for_close) {
        log_warn(LD_BUG, "called on conn that's already marked for close at %s:%d.",
                 conn->marked_for_close_file, conn->marked_for_close);
        return 0;
    }
    // A spent or negative budget packages nothing. The resume pass relies on this when its share
    // comes out at zero or below.
    if (max_cells && *max_cells <= 0)
        return 0;

    entry_connection_t *entry_conn =
        conn->type == CONN_TYPE_AP ? EDGE_TO_ENTRY_CONN(conn) : nullptr;
    // True for a client stream that sends data before it is open. Such data is copied further down
    // so that it can be sent again.
    const bool sending_optimistically =
        entry_conn && conn->type == CONN_TYPE_AP && conn->state != AP_CONN_STATE_OPEN;

    for (;;) {
        circuit_t *circ = circuit_get_by_edge_conn(conn);
        if (!circ) {
            log_info(domain, "conn has no circuit! Closing.");
            conn->end_reason = END_STREAM_REASON_CANT_ATTACH;
            return -1;
        }
        // Repeated for every cell, since each one spends window. Passing it also guarantees the
        // positive window that the assertions after the send demand.
        if (circuit_consider_stop_edge_reading(circ, conn->cpath_layer))
            return 0;
        // An empty stream window stops this stream alone; the others on the circuit may still have
        // credit.
        if (conn->package_window <= 0) {
            log_info(domain, "called with package_window %d. Skipping.", conn->package_window);
            stop_reading_edge(conn);
            return 0;
        }

        buf_t *source = conn->inbuf;
        bool resending = false;
        // Data kept from an earlier attempt goes out before anything in inbuf, which preserves the
        // byte order of the stream.
        if (entry_conn && entry_conn->sending_optimistic_data) {
            if (buf_datalen(entry_conn->sending_optimistic_data)) {
                source = entry_conn->sending_optimistic_data;
                resending = true;
            } else {
                log_warn(LD_BUG, "sending_optimistic_data was non-NULL but empty");
                buf_free(entry_conn->sending_optimistic_data);
                entry_conn->sending_optimistic_data = nullptr;
            }
        }
        const size_t bytes_waiting = source ? buf_datalen(source) : 0;
        if (!bytes_waiting)
            return 0;
        // With 1000 bytes waiting and 498 per cell, two full cells leave and 4 bytes stay behind
        // unless package_partial is set, in which case a third cell carries them.
        if (!package_partial && bytes_waiting < RELAY_PAYLOAD_SIZE)
            return 0;

        const size_t length =
            bytes_waiting < RELAY_PAYLOAD_SIZE ? bytes_waiting : (size_t)RELAY_PAYLOAD_SIZE;
        char payload[RELAY_PAYLOAD_SIZE];
        if (fetch_from_buf(payload, length, source) < 0)
            return 0;
        // Freed as soon as it runs dry, so the next turn of the loop reads from inbuf and does not
        // meet an empty buffer, which is logged as a bug.
        if (resending && !buf_datalen(source)) {
            buf_free(entry_conn->sending_optimistic_data);
            entry_conn->sending_optimistic_data = nullptr;
        }
        stats_n_data_bytes_packaged += length;
        ++stats_n_data_cells_packaged;
        log_debug(domain, "%d: Packaging %d bytes (%d waiting).", (int)conn->s, (int)length,
                  conn->inbuf ? (int)buf_datalen(conn->inbuf) : 0);

        // Bytes that are themselves being resent are not copied here a second time.
        if (sending_optimistically && !resending) {
            if (!entry_conn->pending_optimistic_data)
                entry_conn->pending_optimistic_data = buf_new();
            if (write_to_buf(payload, length, entry_conn->pending_optimistic_data) < 0)
                log_warn(LD_BUG, "Could not keep a copy of optimistic data.");
        }

        if (connection_edge_send_command(conn, RELAY_COMMAND_DATA, payload, length) < 0)
            return 0; /* the circuit is gone and the stream is being closed */

        // Client streams spend the window of the hop they end at, relay streams that of the
        // circuit. A failed send has returned already and costs no credit.
        if (conn->cpath_layer) {
            mox_assert(conn->cpath_layer->package_window > 0);
            --conn->cpath_layer->package_window;
        } else {
            mox_assert(circ->package_window > 0);
            --circ->package_window;
        }

        // This return skips the check at the top of the loop, so the circuit or hop window is
        // looked at here as well. If the same cell emptied it, the other streams that share it are
        // stopped too.
        if (--conn->package_window <= 0) {
            stop_reading_edge(conn);
            log_debug(domain, "conn->package_window reached 0.");
            (void)circuit_consider_stop_edge_reading(circ, conn->cpath_layer);
            return 0;
        }
        log_debug(domain, "conn->package_window is now %d", conn->package_window);

        if (max_cells) {
            --*max_cells;
            if (*max_cells <= 0)
                return 0;
        }
    }
}

/* ---- SENDMEs ---- */

void circuit_consider_sending_sendme(circuit_t *circ, crypt_path_t *layer_hint)
{
    mox_assert(circ);
    for (;;) {
        // A window of 800 gives two SENDMEs, 800 to 900 to 1000, while 901 gives none. The window
        // is raised before the send, and a failed send does not lower it again.
        int *deliver_window = layer_hint ? &layer_hint->deliver_window : &circ->deliver_window;
        if (*deliver_window > CIRCWINDOW_SENDME_THRESHOLD)
            return;
        log_debug(LD_CIRC, "Queuing circuit sendme.");
        *deliver_window += CIRCWINDOW_INCREMENT;
        if (relay_send_command_from_edge(0, circ, RELAY_COMMAND_SENDME, nullptr, 0, layer_hint) <
            0) {
            log_warn(LD_CIRC, "relay_send_command_from_edge failed. Circuit's closed.");
            return;
        }
    }
}

void connection_edge_consider_sending_sendme(edge_connection_t *conn)
{
    mox_assert(conn);
    // Holding back the SENDME while output is piled up keeps the far end from getting more credit
    // until this side has drained.
    if (connection_outbuf_too_full(conn))
        return;
    circuit_t *circ = circuit_get_by_edge_conn(conn);
    if (!circ) {
        log_info(LD_APP, "No circuit associated with conn. Skipping.");
        return;
    }
    /* The stream is closed with its circuit; credit for more data would only be dropped. */
    if (circ->marked_for_close)
        return;
    // A window of 380 goes to 430 and then 480, sending two SENDMEs. Each turn raises the window,
    // so the loop ends even when the send does nothing.
    while (conn->deliver_window <= STREAMWINDOW_SENDME_THRESHOLD) {
        log_debug(conn->type == CONN_TYPE_AP ? LD_APP : LD_EXIT,
                  "Outbuf %d, Queuing stream sendme.", (int)conn->outbuf_flushlen);
        conn->deliver_window += STREAMWINDOW_INCREMENT;
        if (connection_edge_send_command(conn, RELAY_COMMAND_SENDME, nullptr, 0) < 0) {
            log_warn(LD_APP, "connection_edge_send_command failed. Skipping.");
            return;
        }
    }
}

/* ---- Stopping and resuming the streams of a circuit ---- */

int circuit_consider_stop_edge_reading(circuit_t *circ, crypt_path_t *layer_hint)
{
    mox_assert(circ);
    // No hop means a relay circuit, where one package window covers the streams in n_streams. At
    // an origin each hop has its own window.
    if (!layer_hint) {
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        log_debug(LD_EXIT, "considering circ->package_window %d", circ->package_window);
        if (circ->package_window <= 0) {
            log_debug(LD_EXIT, "yes, not-at-origin. stopped.");
            for (edge_connection_t *conn = or_circ->n_streams; conn; conn = conn->next_stream)
                stop_reading_edge(conn);
            return 1;
        }
        return 0;
    }
    log_debug(LD_APP, "considering layer_hint->package_window %d", layer_hint->package_window);
    if (layer_hint->package_window <= 0) {
        log_debug(LD_APP, "yes, at-origin. stopped.");
        for (edge_connection_t *conn = TO_ORIGIN_CIRCUIT(circ)->p_streams; conn;
             conn = conn->next_stream) {
            // Streams that end at another hop draw on that hop's window and keep reading.
            if (conn->cpath_layer == layer_hint)
                stop_reading_edge(conn);
        }
        return 1;
    }
    return 0;
}

void circuit_resume_edge_reading(circuit_t *circ, crypt_path_t *layer_hint)
{
    mox_assert(circ);
    const log_domain_mask_t domain = layer_hint ? LD_APP : LD_EXIT;
    // Origin streams feed the queue toward the next channel, relay streams the one toward the
    // previous channel, so the matching flag is tested.
    const bool blocked =
        CIRCUIT_IS_ORIGIN(circ) ? circ->streams_blocked_on_n_chan : circ->streams_blocked_on_p_chan;
    if (blocked) {
        log_debug(domain, "Too big queue, no resuming");
        return;
    }
    log_debug(domain, "resuming");
    edge_connection_t *first = CIRCUIT_IS_ORIGIN(circ) ? TO_ORIGIN_CIRCUIT(circ)->p_streams
                                                       : TO_OR_CIRCUIT(circ)->n_streams;
    (void)circuit_resume_edge_reading_helper(first, circ, layer_hint);
}

namespace
{

bool stream_may_resume(const edge_connection_t *conn, const crypt_path_t *layer_hint)
{
    // Without a hop, the hop test is dropped and the stream's own state decides.
    return !conn->marked_for_close && conn->package_window > 0 &&
           (!layer_hint || conn->cpath_layer == layer_hint);
}

int circuit_resume_edge_reading_helper(edge_connection_t *first_conn, circuit_t *circ,
                                       crypt_path_t *layer_hint)
{
    if (!first_conn)
        return 0;

    const int queued =
        CIRCUIT_IS_ORIGIN(circ) ? circ->n_chan_cells.n : TO_OR_CIRCUIT(circ)->p_chan_cells.n;
    // The budget is the smaller of the circuit's package window and the room left in the queue. A
    // queue already past the limit makes it negative; streams are then woken but package nothing,
    // and the loop ends after one round. At an origin the hop's own window is enforced separately
    // by the stop checks.
    int max_to_package = circ->package_window;
    if (RESUME_QUEUE_LIMIT - queued < max_to_package)
        max_to_package = RESUME_QUEUE_LIMIT - queued;

    /* Each stream equally likely to go first, so the head of the list gets no advantage. */
    edge_connection_t *chosen = first_conn;
    int n = 0;
    for (edge_connection_t *conn = first_conn; conn; conn = conn->next_stream) {
        ++n;
        // The nth stream replaces the choice with probability 1/n, which needs one walk and no
        // count beforehand. With three streams the first stays chosen with chance 1/2 times 2/3,
        // which is 1/3.
        if (mox_weak_random_range(&stream_choice_rng, n) == 0)
            chosen = conn;
    }

    int n_packaging_streams = 0;
    auto wake = [&](edge_connection_t *conn) {
        if (!stream_may_resume(conn, layer_hint))
            return;
        start_reading_edge(conn);
        // Only streams with input waiting count toward the shares; the others are just set reading
        // again.
        if (conn->inbuf && buf_datalen(conn->inbuf) > 0)
            ++n_packaging_streams;
    };
    for (edge_connection_t *conn = chosen; conn; conn = conn->next_stream)
        wake(conn);
    // Together with the loop before it, this wakes every stream once, starting at the chosen one
    // and wrapping round to the head.
    for (edge_connection_t *conn = first_conn; conn != chosen; conn = conn->next_stream)
        wake(conn);

    while (n_packaging_streams > 0) {
        // Rounded up, so a positive budget gives each stream at least one cell: 10 cells over 3
        // streams makes 12 / 3 = 4 each.
        const int cells_per_conn = (max_to_package + n_packaging_streams - 1) / n_packaging_streams;
        int packaged_this_round = 0;
        int streams_left = 0;
        for (edge_connection_t *conn = first_conn; conn; conn = conn->next_stream) {
            if (!stream_may_resume(conn, layer_hint))
                continue;
            int cells = cells_per_conn;
            // Partial cells are allowed here, so short input does not sit waiting for more. A
            // stream that has lost its circuit is closed, and the pass goes on with the rest.
            if (connection_edge_package_raw_inbuf(conn, 1, &cells) < 0) {
                connection_mark_for_close(conn);
                continue;
            }
            packaged_this_round += cells_per_conn - cells;
            if (conn->inbuf && buf_datalen(conn->inbuf) > 0)
                ++streams_left;
            // Once the shared window is empty its streams have been stopped, and further rounds
            // could send nothing.
            if (circuit_consider_stop_edge_reading(circ, layer_hint))
                return -1;
        }
        // Another round shares out what some streams could not use. With 10 cells and two streams
        // each may send 5; if one has a single cell, 6 go out and the other is offered the
        // remaining 4. A round that packages nothing ends the pass, which prevents endless looping
        // over streams whose own windows are empty.
        if (packaged_this_round && packaged_this_round < max_to_package && streams_left) {
            max_to_package -= packaged_this_round;
            n_packaging_streams = streams_left;
            continue;
        }
        break;
    }
    return 0;
}

} // namespace

void stream_choice_seed_weak_rng(void)
{
    // Until this has run, the generator works from its zero-initialized state.
    crypto_seed_weak_rng(&stream_choice_rng);
}

mox_weak_rng_t *stream_choice_rng_for_testing(void)
{
    // This is the live generator, so reseeding it through the pointer changes the choices of later
    // resume passes.
    return &stream_choice_rng;
}
