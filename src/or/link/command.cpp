/*
 * Acts on the cells a channel delivers: it opens circuits for peers, carries handshake replies
 * onward, passes relay cells along and tears circuits down. command_setup_listener and
 * command_setup_channel install the callbacks, after which command_process_cell counts a cell by
 * type and hands it to one handler. Apart from creation, the handlers find their circuit by
 * circuit id and channel together, and then work out which side of it the cell came from. Failures
 * on an existing circuit mostly end in circuit_mark_for_close, while a create request turned down
 * before a circuit exists is answered with DESTROY or dropped.
 */
#include "or/link/command.h"

#include <cinttypes>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/onion.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/circuitmap.h"
#include "or/link/connection_or.h"
#include "or/link/relay.h"
#include "or/mainloop/cpuworker.h"
#include "or/mainloop/hibernate.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/history/rephist.h"

uint64_t stats_n_padding_cells_processed = 0;
// This counter and the ones below rise before the handler runs, so they include cells that are
// then dropped or refused.
uint64_t stats_n_create_cells_processed = 0;
uint64_t stats_n_created_cells_processed = 0;
uint64_t stats_n_relay_cells_processed = 0;
uint64_t stats_n_destroy_cells_processed = 0;

namespace
{

/* Answers a create request we refuse with DESTROY; a channel that cannot take it is already
 * going away, so the failure only needs the BUG line channel_send_destroy logs. */
void refuse_create(channel_t *chan, circid_t circ_id, int reason)
{
    (void)channel_send_destroy(circ_id, chan, reason);
}

/* Whether circ_id lies in the half of the id space that this side hands out itself. */
bool circ_id_is_in_own_half(const channel_t *chan, circid_t circ_id)
{
    // The top bit of the id splits the space, at bit 31 for wide ids and bit 15 for narrow ones.
    // With narrow ids 0x8005 is in the high half, so it is ours when circ_id_type is
    // CIRC_ID_TYPE_HIGHER and the peer's when it is CIRC_ID_TYPE_LOWER.
    const circid_t high_bit = chan->wide_circ_ids ? 0x80000000u : 0x8000u;
    const bool id_is_high = (circ_id & high_bit) != 0;
    if (chan->circ_id_type == CIRC_ID_TYPE_HIGHER)
        return id_is_high;
    if (chan->circ_id_type == CIRC_ID_TYPE_LOWER)
        return !id_is_high;
    return false; /* NEITHER: the peer may use either half */
}

/* A text naming a relay for the log, from whatever the node list knows of it. */
void log_known_node_details(const node_t *node)
{
    // The placeholders remain when the node has neither a descriptor nor a status entry; a status
    // entry alone gives no platform.
    const char *desc = "?";
    const char *platform = "?";
    if (node->ri) {
        desc = router_describe(node->ri);
        if (node->ri->platform)
            platform = node->ri->platform;
    } else if (node->rs) {
        desc = routerstatus_describe(node->rs);
    }
    // The platform text comes from the relay's own descriptor, so it is escaped before it reaches
    // the log.
    log_fn(protocol_warn_severity(), LD_PROTOCOL, "Details: router %s, platform %s.", desc,
           escaped(platform));
}

// Completes the handshake at once instead of queueing it for a worker. Takes ownership of
// create_cell and frees it on every path.
void answer_create_fast(channel_t *chan, or_circuit_t *circ, create_cell_t *create_cell)
{
    /* A client that sends CREATE_FAST has no use for us as a relay to extend through. */
    channel_mark_client(chan);
    created_cell_t created;
    memset(&created, 0, sizeof(created));
    uint8_t keys[CPATH_KEY_MATERIAL_LEN];
    uint8_t rend_circ_nonce[DIGEST_LEN];
    // Writes the reply into created and the key material into keys; the result is the reply's
    // length, or negative on failure.
    const int len = onion_skin_server_handshake(ONION_HANDSHAKE_TYPE_FAST, create_cell->onionskin,
                                                create_cell->handshake_len, nullptr, created.reply,
                                                keys, sizeof(keys), rend_circ_nonce);
    // The request is not needed after the handshake, so it is wiped and freed before the result is
    // looked at, which covers success and failure alike.
    memwipe(create_cell, 0, sizeof(*create_cell));
    mox_free_(create_cell);
    if (len < 0) {
        log_warn(LD_OR, "Failed to generate key material. Closing.");
        circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    } else {
        created.cell_type = CELL_CREATED_FAST;
        created.handshake_len = (uint16_t)len;
        // The circuit takes its keys from this buffer, so the wiping at the end has to wait until
        // this call returns.
        if (onionskin_answer(circ, &created, reinterpret_cast<const char *>(keys), sizeof(keys),
                             rend_circ_nonce) < 0) {
            log_warn(LD_OR, "Failed to reply to CREATE_FAST cell. Closing.");
            circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
        }
    }
    // Both outcomes reach this point, so no key material is left on the stack even when the
    // handshake failed.
    memwipe(keys, 0, sizeof(keys));
    memwipe(rend_circ_nonce, 0, sizeof(rend_circ_nonce));
    memwipe(&created, 0, sizeof(created));
}

// Runs its checks from cheap to costly and allocates nothing until all of them pass. Before the
// circuit exists a refusal goes through refuse_create; afterwards an error marks the circuit for
// close.
void command_process_create_cell(cell_t *cell, channel_t *chan)
{
    const or_options_t *options = get_options();
    log_debug(LD_OR, "Got a CREATE cell for circ_id %u on channel %" PRIu64 " (%p)",
              (unsigned)cell->circ_id, chan->global_identifier, (void *)chan);

    // Id 0 names no circuit, so there is nothing a DESTROY could refer to and the cell is just
    // dropped.
    if (cell->circ_id == 0) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Received a create cell (type %d) from %s with zero circID;  ignoring.",
               (int)cell->command, channel_get_actual_remote_descr(chan));
        return;
    }
    // A DESTROY here would carry the id of the circuit that already exists, and the peer would
    // take it as the end of that one. The duplicate is therefore logged and dropped.
    if (circuit_id_in_use_on_channel(cell->circ_id, chan)) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Received CREATE cell (circID %u) for known circ. Dropping (age %d).",
               (unsigned)cell->circ_id, (int)(time(nullptr) - channel_when_created(chan)));
        if (const node_t *node = node_get_by_id(chan->identity_digest))
            log_known_node_details(node);
        return;
    }
    if (we_are_hibernating()) {
        log_info(LD_OR, "Received create cell but we're shutting down. Sending back destroy.");
        refuse_create(chan, cell->circ_id, END_CIRC_REASON_HIBERNATING);
        return;
    }
    // A process that is not a server refuses all creates. A server that is not public takes them
    // only on channels the other side opened, while a public one takes them on either kind.
    if (!server_mode(options) || (!public_server_mode(options) && channel_is_outgoing(chan))) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Received create cell (type %d) from %s, but we're connected to it as a client. "
               "Sending back a destroy.",
               (int)cell->command, channel_get_canonical_remote_descr(chan));
        refuse_create(chan, cell->circ_id, END_CIRC_REASON_MOXPROTOCOL);
        return;
    }
    // Ids in our half are the ones we give to circuits we open on this channel, so accepting one
    // from the peer could make two circuits collide. Has to be tested before or_circuit_new
    // registers the id.
    if (circ_id_is_in_own_half(chan, cell->circ_id)) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Received create cell with unexpected circ_id %u. Closing.",
               (unsigned)cell->circ_id);
        refuse_create(chan, cell->circ_id, END_CIRC_REASON_MOXPROTOCOL);
        return;
    }

    or_circuit_t *circ = or_circuit_new(cell->circ_id, chan);
    circ->purpose = CIRCUIT_PURPOSE_OR;
    // Until the handshake is answered the circuit stays in this state, and
    // command_process_relay_cell closes it if a relay cell arrives early.
    circuit_set_state(circ, CIRCUIT_STATE_ONIONSKIN_PENDING);

    auto *create_cell = static_cast<create_cell_t *>(mox_malloc_zero(sizeof(create_cell_t)));
    // A cell that fails to parse never reaches the code that takes over create_cell, so this
    // branch frees it itself. The circuit already exists and is closed rather than refused.
    if (create_cell_parse(create_cell, cell) < 0) {
        mox_free_(create_cell);
        log_fn(protocol_warn_severity(), LD_OR, "Bogus/unrecognized create cell; closing.");
        circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
        return;
    }

    // The fast handshake is answered right here; the other types go to a cpuworker.
    if (create_cell->handshake_type == ONION_HANDSHAKE_TYPE_FAST) {
        answer_create_fast(chan, circ, create_cell);
        return;
    }

    // Requests are counted only for peers known as relays, so handshakes from clients stay out of
    // this statistic.
    if (connection_or_digest_is_known_relay(chan->identity_digest))
        rep_hist_note_circuit_handshake_requested(create_cell->handshake_type);
    /* The hand-off owns create_cell from here, whatever it answers. */
    if (assign_onionskin_to_cpuworker(circ, create_cell) < 0) {
        log_debug(LD_GENERAL, "Failed to hand off onionskin. Closing.");
        circuit_mark_for_close(circ, END_CIRC_REASON_RESOURCELIMIT);
        return;
    }
    log_debug(LD_OR, "success: handed off onionskin.");
}

// Handles the answer to a create that this side sent. At the origin it completes one hop and
// starts the next; on a relay it is repackaged for the origin.
void command_process_created_cell(cell_t *cell, channel_t *chan)
{
    circuit_t *circ = circuit_get_by_circid_channel(cell->circ_id, chan);
    if (!circ) {
        log_info(LD_OR, "(circID %u) unknown circ (probably got a destroy earlier). Dropping.",
                 (unsigned)cell->circ_id);
        return;
    }
    // The lookup can match either side of a circuit, but a CREATED is valid only from the next
    // hop, where our create went. One from the previous side means that a peer is answering a
    // request it was never sent.
    if (circ->n_circ_id != cell->circ_id || circ->n_chan != chan) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL, "got created cell from Mox client? Closing.");
        circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
        return;
    }

    created_cell_t created;
    if (created_cell_parse(&created, cell) < 0) {
        log_fn(protocol_warn_severity(), LD_OR, "Unparseable created cell.");
        circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
        return;
    }

    if (CIRCUIT_IS_ORIGIN(circ)) {
        origin_circuit_t *origin_circ = TO_ORIGIN_CIRCUIT(circ);
        log_debug(LD_OR, "at OP. Finishing handshake.");
        // Failures come back as negated close reasons, so the sign is flipped again for
        // circuit_mark_for_close.
        int err_reason = circuit_finish_handshake(origin_circ, &created);
        if (err_reason < 0) {
            circuit_mark_for_close(circ, -err_reason);
            return;
        }
        log_debug(LD_OR, "Moving to next skin.");
        // Must follow the finished handshake, since the request for the next hop travels through
        // the hop just added.
        err_reason = circuit_send_next_onion_skin(origin_circ);
        if (err_reason < 0) {
            log_info(LD_OR, "circuit_send_next_onion_skin failed.");
            circuit_mark_for_close(circ, -err_reason);
        }
        return;
    }

    log_debug(LD_OR, "Converting created cell to extended relay cell, sending.");
    extended_cell_t extended;
    memset(&extended, 0, sizeof(extended));
    // The relay message follows the reply's format: CREATED2 becomes EXTENDED2, other created
    // cells become EXTENDED.
    extended.cell_type =
        cell->command == CELL_CREATED2 ? RELAY_COMMAND_EXTENDED2 : RELAY_COMMAND_EXTENDED;
    extended.created_cell = created;
    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t payload[RELAY_PAYLOAD_SIZE];
    memset(payload, 0, sizeof(payload));
    // Fills in the command, the length and the payload together. The message then goes out with
    // stream id 0, as it concerns the circuit and not one stream on it.
    if (extended_cell_format(&command, &len, payload, &extended) < 0) {
        log_fn(protocol_warn_severity(), LD_OR, "Can't format extended cell.");
        circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
        return;
    }
    (void)relay_send_command_from_edge(0, circ, command, reinterpret_cast<const char *>(payload),
                                       len, nullptr);
}

void command_process_relay_cell(cell_t *cell, channel_t *chan)
{
    const or_options_t *options = get_options();
    circuit_t *circ = circuit_get_by_circid_channel(cell->circ_id, chan);
    if (!circ) {
        log_debug(LD_OR, "unknown circuit %u on connection from %s. Dropping.",
                  (unsigned)cell->circ_id, channel_get_canonical_remote_descr(chan));
        return;
    }
    // The handshake is not finished, so the circuit has no keys to process a relay cell with.
    if (circ->state == CIRCUIT_STATE_ONIONSKIN_PENDING) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL, "circuit in create_wait. Closing.");
        circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
        return;
    }
    if (CIRCUIT_IS_ORIGIN(circ))
        channel_timestamp_client(chan);

    // Inbound is the default and always holds at the origin. Outbound needs both the channel and
    // the id of the previous side to match, because one channel may carry both sides: with id 5 on
    // the previous side and 9 on the next, a cell with id 9 is still inbound.
    cell_direction_t direction = CELL_DIRECTION_IN;
    if (!CIRCUIT_IS_ORIGIN(circ)) {
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        if (or_circ->p_chan == chan && or_circ->p_circ_id == cell->circ_id)
            direction = CELL_DIRECTION_OUT;
    }

    if (cell->command == CELL_RELAY_EARLY) {
        // RELAY_EARLY is meant to travel away from the origin only, so an inbound one is a
        // protocol violation and costs the circuit.
        if (direction == CELL_DIRECTION_IN) {
            log_warn(LD_OR,
                     "Received an inbound RELAY_EARLY cell on circuit %u. Closing circuit. "
                     "Please report this event, along with the following message.",
                     (unsigned)cell->circ_id);
            if (CIRCUIT_IS_ORIGIN(circ)) {
                circuit_log_path(LOG_WARN, LD_OR, TO_ORIGIN_CIRCUIT(circ));
            } else if (circ->n_chan) {
                log_warn(LD_OR, " upstream=%s", channel_get_actual_remote_descr(circ->n_chan));
            }
            circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
            return;
        }
        // The conversion is valid because an origin circuit is always inbound and has already
        // returned above.
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        // Testing for zero before the decrement gives an exact budget: with 1 left this cell
        // passes and leaves 0, and the next one closes the circuit.
        if (or_circ->remaining_relay_early_cells == 0) {
            log_fn(protocol_warn_severity(), LD_OR,
                   "Received too many RELAY_EARLY cells on circ %u from %s.  Closing circuit.",
                   (unsigned)cell->circ_id, safe_str(channel_get_canonical_remote_descr(chan)));
            circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
            return;
        }
        --or_circ->remaining_relay_early_cells;
    }

    // A negative result is a negated close reason. The direction tells the callee which way
    // through the circuit the cell is travelling.
    const int reason = circuit_receive_relay_cell(cell, circ, direction);
    if (reason < 0) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "circuit_receive_relay_cell (%s) failed. Closing.",
               direction == CELL_DIRECTION_OUT ? "forward" : "backward");
        circuit_mark_for_close(circ, -reason);
    }

    // Also reached after the circuit was marked for close just above, so it relies on marking not
    // freeing the circuit at once.
    if (options->HiddenServiceStatistics && !CIRCUIT_IS_ORIGIN(circ) &&
        TO_OR_CIRCUIT(circ)->circuit_carries_hs_traffic_stats)
        rep_hist_seen_new_rp_cell();
}

// Ends the circuit, or shortens it, depending on which neighbour sent the cell. From the previous
// side or at the origin the whole circuit closes; from the next side a relay keeps its remaining
// part.
void command_process_destroy_cell(cell_t *cell, channel_t *chan)
{
    circuit_t *circ = circuit_get_by_circid_channel(cell->circ_id, chan);
    if (!circ) {
        log_info(LD_OR, "unknown circuit %u on connection from %s. Dropping.",
                 (unsigned)cell->circ_id, channel_get_canonical_remote_descr(chan));
        return;
    }
    log_debug(LD_OR, "Received for circID %u.", (unsigned)cell->circ_id);
    // The first payload byte is the peer's reason. The remote flag is added to it when closing, so
    // the reason can be told from one of our own.
    const uint8_t reason = cell->payload[0];
    circ->received_destroy = 1;

    // Both the id and the channel must match to say that the cell came from the previous side.
    // That side is detached before closing, which leaves no id or channel there to answer on.
    if (!CIRCUIT_IS_ORIGIN(circ) && TO_OR_CIRCUIT(circ)->p_chan == chan &&
        cell->circ_id == TO_OR_CIRCUIT(circ)->p_circ_id) {
        circuit_set_p_circid_chan(TO_OR_CIRCUIT(circ), 0, nullptr);
        circuit_mark_for_close(circ, reason | END_CIRC_REASON_FLAG_REMOTE);
        return;
    }

    // The next hop has dropped its part, so the link to it goes first and nothing more can be sent
    // that way.
    circuit_set_n_circid_chan(circ, 0, nullptr);
    if (CIRCUIT_IS_ORIGIN(circ)) {
        circuit_mark_for_close(circ, reason | END_CIRC_REASON_FLAG_REMOTE);
        return;
    }
    /* The rest of the circuit toward the origin lives on; tell the origin where it ends. */
    log_debug(LD_OR, "Delivering 'truncated' back.");
    // TRUNCATED carries the bare reason as its single byte, without the remote flag, which would
    // not fit in it.
    const char payload = (char)reason;
    (void)relay_send_command_from_edge(0, circ, RELAY_COMMAND_TRUNCATED, &payload, 1, nullptr);
}

} // namespace

// Entry point for fixed-size cells. The variants of a cell type share one handler, which looks at
// the command again where they differ, as with RELAY_EARLY.
void command_process_cell(channel_t *chan, cell_t *cell)
{
    mox_assert(chan);
    mox_assert(cell);
    switch (cell->command) {
    case CELL_CREATE:
    case CELL_CREATE_FAST:
    case CELL_CREATE2:
        ++stats_n_create_cells_processed;
        command_process_create_cell(cell, chan);
        break;
    case CELL_CREATED:
    case CELL_CREATED_FAST:
    case CELL_CREATED2:
        ++stats_n_created_cells_processed;
        command_process_created_cell(cell, chan);
        break;
    case CELL_RELAY:
    case CELL_RELAY_EARLY:
        ++stats_n_relay_cells_processed;
        command_process_relay_cell(cell, chan);
        break;
    case CELL_DESTROY:
        ++stats_n_destroy_cells_processed;
        command_process_destroy_cell(cell, chan);
        break;
    // An unknown type costs the cell only: the channel stays open and no counter changes.
    default:
        log_fn(LOG_INFO, LD_PROTOCOL,
               "Cell of unknown or unexpected type (%d) received.  Dropping.", (int)cell->command);
        break;
    }
}

// Variable-length cells are expected to be consumed inside the channel layer, so one that gets
// this far is logged and has no effect.
void command_process_var_cell(channel_t *chan, var_cell_t *var_cell)
{
    (void)chan;
    log_info(LD_PROTOCOL,
             "Received unexpected var_cell above the channel layer of type %d; dropping it.",
             (int)var_cell->command);
}

// Until this has run, cells arriving on the channel do not reach the handlers here.
void command_setup_channel(channel_t *chan)
{
    mox_assert(chan);
    channel_set_cell_handlers(chan, command_process_cell, command_process_var_cell);
}

// Callback for a channel accepted by a listener; it gets the same handlers as any other channel,
// so later processing does not depend on which side opened it.
void command_handle_incoming_channel(channel_listener_t *listener, channel_t *chan)
{
    mox_assert(listener);
    mox_assert(chan);
    command_setup_channel(chan);
}

// The listener must already be listening. From then on each channel it accepts passes through
// command_handle_incoming_channel, which connects it to command_process_cell.
void command_setup_listener(channel_listener_t *listener)
{
    mox_assert(listener);
    mox_assert(listener->state == CHANNEL_LISTENER_STATE_LISTENING);
    channel_listener_set_listener_fn(listener, command_handle_incoming_channel);
}
