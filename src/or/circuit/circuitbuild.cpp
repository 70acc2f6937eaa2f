/*
 * Builds circuits hop by hop for the originating side, and answers or forwards build requests for
 * relays. An origin circuit gets its path, then a channel to the first hop, then a handshake per
 * hop; circuit_send_next_onion_skin sends each request, circuit_finish_handshake opens the hop
 * from the reply, and the cycle ends in note_circuit_completed. When no channel is ready, both
 * sides park the target in n_hop and wait in CIRCUIT_STATE_CHAN_WAIT until circuit_n_chan_done
 * resumes them. Progress lives in the cpath ring, whose hops go from closed through awaiting keys
 * to open in order.
 */
#define CIRCUITBUILD_PRIVATE
#include "or/circuit/circuitbuild.h"

#include <cinttypes>
#include <cstring>
#include <utility>

#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/bridges.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitstats.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/onion.h"
#include "or/config/config.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/link/cell_queue.h"
#include "or/link/channel.h"
#include "or/link/channel_cells.h"
#include "or/link/circuitmap.h"
#include "or/link/circuitmux.h"
#include "or/link/command.h"
#include "or/link/connection_or.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/periodic.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/history/rephist.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/circuit/create_cell_st.h"

// Splits the key material by position: forward digest seed, backward digest seed, forward cipher
// key, backward cipher key. The buffer must hold two DIGEST_LEN seeds followed by two
// CIPHER_KEY_LEN keys; no length is passed in, so the caller vouches for it. Returns 0, or -1 if a
// cipher can't be set up.
int circuit_init_cpath_crypto(crypt_path_t *cpath, const char *key_data, int reverse)
{
    mox_assert(cpath);
    mox_assert(key_data);
    // A hop is keyed once. Storing over existing digests or ciphers would lose the running state
    // that both ends have to keep in step.
    mox_assert(!(cpath->f_crypto || cpath->b_crypto || cpath->f_digest || cpath->b_digest));

    // The new objects stay in locals until all of them exist, so a failure leaves cpath exactly as
    // it was.
    crypto_digest_t *f_digest = crypto_digest_new();
    crypto_digest_add_bytes(f_digest, key_data, DIGEST_LEN);
    crypto_digest_t *b_digest = crypto_digest_new();
    crypto_digest_add_bytes(b_digest, key_data + DIGEST_LEN, DIGEST_LEN);
    crypto_cipher_t *f_crypto = crypto_cipher_new(key_data + 2 * DIGEST_LEN);
    crypto_cipher_t *b_crypto = crypto_cipher_new(key_data + 2 * DIGEST_LEN + CIPHER_KEY_LEN);
    if (!f_crypto || !b_crypto) {
        log_warn(LD_BUG, !f_crypto ? "Forward cipher initialization failed."
                                   : "Backward cipher initialization failed.");
        crypto_cipher_free(f_crypto);
        crypto_cipher_free(b_crypto);
        crypto_digest_free(f_digest);
        crypto_digest_free(b_digest);
        return -1;
    }
    // The two ends of a circuit see opposite directions. With reverse set, what was derived as
    // forward serves as backward and the other way round, for both digest and cipher.
    if (reverse) {
        std::swap(f_digest, b_digest);
        std::swap(f_crypto, b_crypto);
    }
    // From here on cpath holds the digests and ciphers, and whoever disposes of cpath has to
    // dispose of them as well.
    cpath->f_digest = f_digest;
    cpath->b_digest = b_digest;
    cpath->f_crypto = f_crypto;
    cpath->b_crypto = b_crypto;
    return 0;
}

// Completes the relay's side of a handshake: formats the created cell, installs the relay keys on
// the circuit, then queues the cell toward the previous hop. Returns -1 without queueing anything
// if formatting, the channel check or the key setup fails.
int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell, const char *keys,
                     size_t keys_len, const uint8_t *rend_circ_nonce)
{
    mox_assert(circ);
    mox_assert(created_cell);
    mox_assert(keys);
    // circuit_init_cpath_crypto reads at fixed offsets without a length, so the size is pinned
    // down here.
    mox_assert(keys_len == CPATH_KEY_MATERIAL_LEN);
    mox_assert(rend_circ_nonce);

    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    if (created_cell_format(&cell, created_cell) < 0) {
        log_warn(LD_BUG, "couldn't format created cell (type=%d, len=%d)",
                 (int)created_cell->cell_type, (int)created_cell->handshake_len);
        return -1;
    }
    // The previous hop knows this circuit by the ID it chose on its own channel, so the answer has
    // to carry p_circ_id.
    cell.circ_id = circ->p_circ_id;
    if (!circ->p_chan) {
        /* The previous hop left while the answer was computed; nobody waits for it. */
        log_info(LD_OR, "No previous channel left to answer on.");
        return -1;
    }

    // A relay has no crypt path of its own. This temporary one exists just to reuse the key
    // splitting in circuit_init_cpath_crypto.
    crypt_path_t tmp_cpath;
    memset(&tmp_cpath, 0, sizeof(tmp_cpath));
    tmp_cpath.magic = CRYPT_PATH_MAGIC;
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
    /* The digest seeds are key material: only the fact that they were set is logged. */
    log_debug(LD_CIRC, "Setting the keys of circuit %u from the handshake.",
              (unsigned)circ->p_circ_id);
    if (circuit_init_cpath_crypto(&tmp_cpath, keys, 0) < 0) {
        log_warn(LD_BUG, "Circuit initialization failed");
        return -1;
    }
    // Forward means away from the origin, so it maps to the n_ side, and backward maps to the p_
    // side. The objects move to the circuit here and are not copied.
    circ->n_digest = tmp_cpath.f_digest;
    circ->n_crypto = tmp_cpath.f_crypto;
    circ->p_digest = tmp_cpath.b_digest;
    circ->p_crypto = tmp_cpath.b_crypto;
    // This clears the pointers in the temporary struct without freeing what they point to, since
    // the circuit now holds those objects.
    memwipe(&tmp_cpath, 0, sizeof(tmp_cpath));

    memcpy(circ->rend_circ_nonce, rend_circ_nonce, DIGEST_LEN);
    // The code that extends past the first hop asks for CREATE or CREATE2, while CREATE_FAST is
    // chosen for a first hop, so a CREATED_FAST answer means the peer treats this relay as its
    // first hop.
    circ->is_first_hop = created_cell->cell_type == CELL_CREATED_FAST;

    append_cell_to_circuit_queue(circ, circ->p_chan, &cell, CELL_DIRECTION_IN, 0);
    log_debug(LD_CIRC, "Finished sending '%s' cell.",
              circ->is_first_hop ? "created_fast" : "created");
    /* A create cell on a channel someone else opened came in through our ORPort: that proves
     * it reachable, unless the channel is local and could not have come from outside. */
    if (!channel_is_outgoing(circ->p_chan) &&
        (!channel_is_local(circ->p_chan) || get_options()->ExtendAllowPrivateAddresses))
        circuit_selftest_orport_found_reachable();
    memwipe(&cell, 0, sizeof(cell));
    return 0;
}

/* ---- Origin side ---- */

origin_circuit_t *origin_circuit_init(uint8_t purpose, int flags)
{
    // The circuit starts out waiting for a channel, which is the state circuit_n_chan_done
    // requires before it will resume a circuit.
    origin_circuit_t *circ = origin_circuit_new();
    circuit_set_state(circ, CIRCUIT_STATE_CHAN_WAIT);
    // Zeroed memory gives every field not set below a defined start, including chosen_exit and
    // desired_path_len, which later code reads.
    circ->build_state =
        static_cast<cpath_build_state_t *>(mox_malloc_zero(sizeof(cpath_build_state_t)));
    circ->build_state->onehop_tunnel = (flags & CIRCLAUNCH_ONEHOP_TUNNEL) ? 1 : 0;
    circ->build_state->need_uptime = (flags & CIRCLAUNCH_NEED_UPTIME) ? 1 : 0;
    circ->build_state->need_capacity = (flags & CIRCLAUNCH_NEED_CAPACITY) ? 1 : 0;
    circ->build_state->is_internal = (flags & CIRCLAUNCH_IS_INTERNAL) ? 1 : 0;
    circ->purpose = purpose;
    return circ;
}

// Runs the whole launch: path length, exit, remaining hops, then the first hop. A null return
// means the circuit was already marked for close, so the caller has nothing to clean up. A
// non-null circuit may still be waiting for its channel.
origin_circuit_t *circuit_establish_circuit(uint8_t purpose, const extend_info_t *exit, int flags)
{
    origin_circuit_t *circ = origin_circuit_init(purpose, flags);
    // The order matters, and || stops at the first failure: the length is settled before the exit
    // is picked, and the exit before the rest of the path is filled in.
    if (onion_pick_route_len(circ, exit) < 0 || onion_pick_cpath_exit(circ, exit) < 0 ||
        onion_populate_cpath(circ) < 0) {
        circuit_mark_for_close(circ, END_CIRC_REASON_NOPATH);
        return nullptr;
    }
    (void)control_event_circuit_status(circ, CIRC_EVENT_LAUNCHED, 0);
    const int err_reason = circuit_handle_first_hop(circ);
    if (err_reason < 0) {
        // Build functions report failure as a negated reason, so it is negated back here: a return
        // of -END_CIRC_REASON_CONNECTFAILED closes the circuit with END_CIRC_REASON_CONNECTFAILED.
        circuit_mark_for_close(circ, -err_reason);
        return nullptr;
    }
    return circ;
}

namespace
{

/* The first hop of the ring that is not open, or null. */
crypt_path_t *first_unopened_hop(origin_circuit_t *circ)
{
    // The path is a circular list, so the walk ends on returning to the start and not on a null
    // pointer. With hops open, open, closed it returns the third; a hop still awaiting keys also
    // counts as unopened.
    crypt_path_t *hop = circ->cpath;
    if (!hop)
        return nullptr;
    do {
        if (hop->state != CPATH_STATE_OPEN)
            return hop;
        hop = hop->next;
    } while (hop != circ->cpath);
    return nullptr;
}

} // namespace

// Either sends the first create cell over an existing channel or leaves the circuit waiting for
// one. Returns 0 in both cases, so success does not mean that a cell went out. Failure is a
// negated close reason, and marking the circuit is left to the caller.
int circuit_handle_first_hop(origin_circuit_t *circ)
{
    crypt_path_t *firsthop = first_unopened_hop(circ);
    mox_assert(firsthop);
    mox_assert(firsthop->extend_info);
    const extend_info_t *ei = firsthop->extend_info;

    // An internal address is refused unless it belongs to a bridge the user configured or the
    // option allows private addresses.
    if (mox_addr_is_internal(&ei->addr, 0) && !extend_info_is_a_configured_bridge(ei) &&
        !get_options()->ExtendAllowPrivateAddresses) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Client asked me to connect directly to a private address");
        return -END_CIRC_REASON_MOXPROTOCOL;
    }
    log_debug(LD_CIRC, "Looking for firsthop '%s'", fmt_addrport(&ei->addr, ei->port));
    const char *msg = nullptr;
    int should_launch = 0;
    // Besides a usable channel, this call reports through should_launch whether a new connection
    // is called for, and through msg a text for the log.
    channel_t *n_chan =
        channel_get_for_extend(ei->identity_digest, &ei->addr, &msg, &should_launch);
    if (n_chan) {
        // n_hop is set just while a circuit waits for a channel. Having it set here would mean
        // that the circuit is already parked for a connection.
        mox_assert(!circ->n_hop);
        circ->n_chan = n_chan;
        log_debug(LD_CIRC, "Conn open. Delivering first onion skin.");
        const int err_reason = circuit_send_next_onion_skin(circ);
        if (err_reason < 0) {
            log_info(LD_CIRC, "circuit_send_next_onion_skin failed.");
            // Sending can fail before circuit_deliver_create_cell had a chance to detach the
            // channel, for instance when the onion skin can't be made, so the channel is dropped
            // here for every failure.
            circ->n_chan = nullptr;
            return err_reason;
        }
        return 0;
    }

    log_info(LD_CIRC, "Next router is %s: %s", safe_str_client(extend_info_describe(ei)),
             msg ? msg : "???");
    // This has to be in place before connecting, because circuit_n_chan_done skips circuits
    // without n_hop and uses it to match them to the channel.
    circ->n_hop = extend_info_dup(ei);
    // When should_launch is 0 the circuit simply stays parked with n_hop set, to be picked up by
    // circuit_n_chan_done.
    if (should_launch) {
        if (circ->build_state->onehop_tunnel)
            (void)control_event_bootstrap(BOOTSTRAP_STATUS_CONN_DIR, 0);
        channel_t *chan = channel_connect(&ei->addr, ei->port, ei->identity_digest);
        if (!chan) {
            log_info(LD_CIRC, "connect to firsthop failed. Closing.");
            return -END_CIRC_REASON_CONNECTFAILED;
        }
        command_setup_channel(chan);
    }
    log_debug(LD_CIRC, "connecting in progress (or finished). Good.");
    return 0;
}

// Wakes the circuits that were parked for a channel. A status of 0 means the channel failed, and
// the matching circuits are closed; otherwise each one sends the create cell it was waiting to
// send. With close_origin_circuits set, origin circuits are closed even on success, while relayed
// ones go ahead.
void circuit_n_chan_done(channel_t *chan, int status, int close_origin_circuits)
{
    mox_assert(chan);
    log_debug(LD_CIRC, "chan to %s/%s, status=%d", chan->nickname ? chan->nickname : "NULL",
              channel_get_canonical_remote_descr(chan), status);
    // Work is done on a collected list, so that closing circuits or changing their state inside
    // the loop does not disturb the walk.
    smartlist_t *pending = smartlist_new();
    circuit_get_all_pending_on_channel(pending, chan);
    SMARTLIST_FOREACH_BEGIN(pending, circuit_t *, circ)
    {
        // The candidate list may hold circuits that no longer qualify. One that is closing,
        // already attached, without a target or in another state is passed over.
        if (circ->marked_for_close || circ->n_chan || !circ->n_hop ||
            circ->state != CIRCUIT_STATE_CHAN_WAIT)
            continue;
        // A target without an identity digest can't be matched by identity, so
        // channel_matches_extend_info decides. Otherwise the digests have to be equal, and a
        // mismatch leaves the circuit waiting.
        if (safe_mem_is_zero(circ->n_hop->identity_digest, DIGEST_LEN)) {
            if (!channel_matches_extend_info(chan, circ->n_hop))
                continue;
        } else if (mox_memneq(chan->identity_digest, circ->n_hop->identity_digest, DIGEST_LEN)) {
            continue;
        }
        if (!status) {
            log_info(LD_CIRC, "Channel failed; closing circ.");
            circuit_mark_for_close(circ, END_CIRC_REASON_CHANNEL_CLOSED);
            continue;
        }
        if (close_origin_circuits && CIRCUIT_IS_ORIGIN(circ)) {
            log_info(LD_CIRC, "Channel deprecated for origin circs; closing circ.");
            circuit_mark_for_close(circ, END_CIRC_REASON_CHANNEL_CLOSED);
            continue;
        }
        log_debug(LD_CIRC, "Found circ, sending create cell.");
        // The channel must be attached before sending, since both send paths below rely on n_chan,
        // and the target is no longer needed once it is.
        circ->n_chan = chan;
        extend_info_free(circ->n_hop);
        // An origin circuit builds its onion skin now, whereas a relayed one forwards the create
        // cell that circuit_extend saved when it parked the circuit.
        if (CIRCUIT_IS_ORIGIN(circ)) {
            const int err_reason = circuit_send_next_onion_skin(TO_ORIGIN_CIRCUIT(circ));
            if (err_reason < 0) {
                log_info(LD_CIRC, "send_next_onion_skin failed; circuit marked for closing.");
                circuit_mark_for_close(circ, -err_reason);
            }
            continue;
        }
        mox_assert(circ->n_chan_create_cell);
        if (circuit_deliver_create_cell(circ, circ->n_chan_create_cell, 1) < 0) {
            circuit_mark_for_close(circ, END_CIRC_REASON_RESOURCELIMIT);
            continue;
        }
        // The saved cell was a heap copy made for the wait. It has been formatted and queued by
        // now, so it is released and the pointer cleared.
        mox_free(circ->n_chan_create_cell);
        circ->n_chan_create_cell = nullptr;
        // The relay's part in the build is done once the cell is queued, so the circuit goes back
        // to open from its wait for a channel.
        circuit_set_state(circ, CIRCUIT_STATE_OPEN);
    }
    SMARTLIST_FOREACH_END(circ);
    smartlist_free(pending);
}

// Picks a circuit ID on n_chan, formats the create cell and queues it outward. The channel must be
// attached beforehand; on failure it is detached again and -1 returned, and closing the circuit is
// left to the caller. relayed selects the formatter for a cell received from someone else.
int circuit_deliver_create_cell(circuit_t *circ, const create_cell_t *create_cell, int relayed)
{
    static ratelim_t circid_warning = RATELIM_INIT(9600);
    mox_assert(circ);
    mox_assert(circ->n_chan);
    mox_assert(create_cell);
    mox_assert(create_cell->cell_type == CELL_CREATE ||
               create_cell->cell_type == CELL_CREATE_FAST ||
               create_cell->cell_type == CELL_CREATE2);

    // Zero is the answer for no free ID, so it can't be used as a circuit ID. The warning is rate
    // limited because a full channel would repeat it for each new circuit.
    const circid_t id = get_unique_circ_id_by_chan(circ->n_chan);
    if (!id) {
        log_fn_ratelim(&circid_warning, LOG_WARN, LD_CIRC, "failed to get unique circID.");
        circ->n_chan = nullptr;
        return -1;
    }
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    const int r = relayed ? create_cell_format_relayed(&cell, create_cell)
                          : create_cell_format(&cell, create_cell);
    if (r < 0) {
        log_warn(LD_CIRC, "Couldn't format create cell");
        circ->n_chan = nullptr;
        return -1;
    }
    log_debug(LD_CIRC, "Chosen circID %u.", (unsigned)id);
    channel_t *chan = circ->n_chan;
    // The ID is registered with the circuit before the cell is queued, so that a reply arriving
    // under this ID can be traced back to the circuit.
    circuit_set_n_circid_chan(circ, id, chan);
    cell.circ_id = id;
    append_cell_to_circuit_queue(circ, chan, &cell, CELL_DIRECTION_OUT, 0);
    memwipe(&cell, 0, sizeof(cell));

    if (CIRCUIT_IS_ORIGIN(circ)) {
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        // send_first_onion_skin moves the hop to awaiting keys after this function returns, so a
        // closed first hop identifies the first create cell. The build clock starts here, which
        // keeps the wait for the channel out of the measured build time.
        if (ocirc->cpath->state == CPATH_STATE_CLOSED) {
            if (chan->state != CHANNEL_STATE_OPEN)
                log_warn(LD_CIRC,
                         "Got first hop for a circuit without an opened channel. "
                         "State: %s.",
                         channel_state_to_string(chan->state));
            mox_gettimeofday(&circ->timestamp_began);
        }
        channel_timestamp_client(chan);
    }
    return 0;
}

// Decides whether the first hop gets CREATE_FAST. The checks go from hard limits to preferences: a
// missing onion key settles it first, then being a public relay, then the user's option, and last
// the consensus.
int should_use_create_fast_for_circuit(origin_circuit_t *circ)
{
    const or_options_t *options = get_options();
    mox_assert(circ->cpath);
    mox_assert(circ->cpath->extend_info);
    if (!circ->cpath->extend_info->onion_key)
        return 1; /* no key for CREATE: CREATE_FAST is all the hop can take */
    if (public_server_mode(options))
        return 0; /* a public relay's circuits must not stand out as a client's */
    // Explicit values 0 and 1 are returned as they are. Any other value leaves the choice to the
    // consensus parameter, which defaults to 1 and is bounded to 0 through 1.
    if (options->FastFirstHopPK == 0 || options->FastFirstHopPK == 1)
        return options->FastFirstHopPK;
    return networkstatus_get_param(nullptr, "usecreatefast", 1, 0, 1);
}

// Build times are comparable only between circuits of equal length, so just those of
// DEFAULT_ROUTE_LEN count, and only until they have opened once; a later extension would distort
// the statistics.
int circuit_timeout_want_to_count_circ(const origin_circuit_t *circ)
{
    return !circ->has_opened && circ->build_state->desired_path_len == DEFAULT_ROUTE_LEN;
}

namespace
{

// Makes the create cell for the first hop and sends it directly on the channel, with no relay cell
// around it. Expects n_chan to be set. Returns 0 or a negated close reason.
int send_first_onion_skin(origin_circuit_t *circ)
{
    crypt_path_t *hop = circ->cpath;
    log_debug(LD_CIRC, "First skin; sending create cell.");
    create_cell_t cc;
    memset(&cc, 0, sizeof(cc));
    (void)control_event_bootstrap(circ->build_state->onehop_tunnel
                                      ? BOOTSTRAP_STATUS_ONEHOP_CREATE
                                      : BOOTSTRAP_STATUS_CIRCUIT_CREATE,
                                  0);
    const node_t *node = node_get_by_id(circ->n_chan->identity_digest);
    // The handshake is chosen in order of precedence: fast if permitted, else nmox if the hop has
    // a curve25519 key and the handshake is enabled, else TAP. Cell type and handshake type are
    // set as a pair and must agree.
    const bool fast = should_use_create_fast_for_circuit(circ);
    if (fast) {
        cc.cell_type = CELL_CREATE_FAST;
        cc.handshake_type = ONION_HANDSHAKE_TYPE_FAST;
    } else if (!safe_mem_is_zero(hop->extend_info->curve25519_onion_key.public_key,
                                 CURVE25519_PUBKEY_LEN) &&
               circuits_can_use_nmox()) {
        cc.cell_type = CELL_CREATE2;
        cc.handshake_type = ONION_HANDSHAKE_TYPE_NMOX;
    } else {
        cc.cell_type = CELL_CREATE;
        cc.handshake_type = ONION_HANDSHAKE_TYPE_TAP;
    }
    // The client's half of the handshake is kept in hop->handshake_state, and
    // circuit_finish_handshake needs it to derive keys from the reply.
    const int len =
        onion_skin_create(cc.handshake_type, hop->extend_info, &hop->handshake_state, cc.onionskin);
    if (len < 0) {
        log_warn(LD_CIRC, "onion_skin_create (first hop) failed.");
        return -END_CIRC_REASON_INTERNAL;
    }
    cc.handshake_len = (uint16_t)len;
    const int r = circuit_deliver_create_cell(circ, &cc, 0);
    memwipe(&cc, 0, sizeof(cc));
    if (r < 0)
        return -END_CIRC_REASON_RESOURCELIMIT;
    // The states change only after the cell is queued. Building is also what
    // circuit_send_next_onion_skin asserts when it goes on to the second hop.
    hop->state = CPATH_STATE_AWAITING_KEYS;
    circuit_set_state(circ, CIRCUIT_STATE_BUILDING);
    log_info(LD_CIRC, "First hop: finished sending %s cell to '%s'",
             fast ? "CREATE_FAST" : "CREATE", node ? node_describe(node) : "<unnamed>");
    return 0;
}

// Runs when no unopened hop is left: records the build time, tells the other subsystems and lets
// the circuit be used. It can run again for the same circuit after circuit_extend_to_new_exit adds
// a hop.
void note_circuit_completed(origin_circuit_t *circ)
{
    const or_options_t *options = get_options();
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
    if (circuit_timeout_want_to_count_circ(circ)) {
        struct timeval end;
        mox_gettimeofday(&end);
        const long timediff = tv_mdiff(&circ->timestamp_began, &end);
        // Bounds what counts as a plausible build time. With a close time of 1500 ms the limit is
        // 2 * 1500 + 1000 = 4000, so 4000 ms is still recorded, while 4001 ms or a negative value
        // is logged as a clock jump and dropped.
        if (timediff < 0 || timediff > 2 * get_circuit_build_close_time_ms() + 1000) {
            log_notice(LD_CIRC,
                       "Strange value for circuit build time: %ldmsec. Assuming clock jump. "
                       "Purpose %d (%s)",
                       timediff, circ->purpose, circuit_purpose_to_string(circ->purpose));
        } else if (!circuit_build_times_disabled()) {
            circuit_build_times_t *cbt = get_circuit_build_times_mutable();
            // The time is recorded only if the liveness check passes, and the timeout is
            // recomputed only if adding it succeeded. The success report below does not depend on
            // either.
            if (circuit_build_times_network_check_live(cbt)) {
                if (circuit_build_times_add_time(cbt, (build_time_t)timediff) == 0)
                    circuit_build_times_set_timeout(cbt);
            }
            if (circ->purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT)
                circuit_build_times_network_circ_success(cbt);
        }
    }
    log_info(LD_CIRC, "circuit built!");
    circuit_reset_failure_count(0);
    if (circ->build_state->onehop_tunnel || circ->has_opened)
        (void)control_event_bootstrap(BOOTSTRAP_STATUS_REQUESTING_STATUS, 0);
    pathbias_count_build_success(circ);
    circuit_rep_hist_note_result(circ);
    circuit_has_opened(circ);

    // A one-hop tunnel doesn't prove that full circuits work, so it can't trigger this
    // first-success step.
    if (!have_completed_a_circuit() && !circ->build_state->onehop_tunnel) {
        note_that_we_completed_a_circuit();
        log_notice(LD_GENERAL,
                   "Mox has successfully opened a circuit. Looks like client functionality is "
                   "working.");
        if (control_event_bootstrap(BOOTSTRAP_STATUS_DONE, 0) == 0)
            log_notice(LD_GENERAL,
                       "Mox has successfully opened a circuit. Looks like client functionality "
                       "is working.");
        (void)control_event_client_status(LOG_NOTICE, "CIRCUIT_ESTABLISHED");
        clear_broken_connection_map(1);
        // A relay can test its own ports only once circuits work, so the reachability test starts
        // from here if the ORPort hasn't been confirmed yet.
        if (server_mode(options) && !circuit_selftest_orport_reachable(options)) {
            (void)inform_testing_reachability();
            circuit_selftest_consider_testing(1, 1);
        }
    }
    // A measuring circuit exists for its build time alone, which has been recorded above, so it is
    // closed at once.
    if (circ->purpose == CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT)
        circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
}

/* Whether the relay that precedes a hop can read EXTEND2. */
bool prev_hop_takes_extend2(const crypt_path_t *prev)
{
    const node_t *node =
        prev->extend_info ? node_get_by_id(prev->extend_info->identity_digest) : nullptr;
    // Nothing is known about such a relay's abilities, so the caller falls back to the older
    // EXTEND.
    if (!node)
        return false;
    return node_has_curve25519_onion_key(node) ||
           (node->rs && node->rs->version_supports_extend2_cells);
}

// Asks the last open relay to extend the circuit to hop, with a create cell packed inside a relay
// cell. hop is not the first of the ring, so hop->prev is an open relay already sharing keys with
// us.
int send_extend(origin_circuit_t *circ, crypt_path_t *hop)
{
    extend_cell_t ec;
    memset(&ec, 0, sizeof(ec));
    if (mox_addr_family(&hop->extend_info->addr) != AF_INET) {
        log_warn(LD_BUG, "Trying to extend to a non-IPv4 address.");
        return -END_CIRC_REASON_INTERNAL;
    }
    uint8_t command;
    // Two choices are made here. The new hop's key decides the handshake, and the preceding
    // relay's abilities decide the cell format, so an nmox handshake can also travel in EXTEND and
    // CREATE if that relay isn't known to read EXTEND2.
    if (!safe_mem_is_zero(hop->extend_info->curve25519_onion_key.public_key,
                          CURVE25519_PUBKEY_LEN) &&
        circuits_can_use_nmox()) {
        ec.create_cell.handshake_type = ONION_HANDSHAKE_TYPE_NMOX;
        if (prev_hop_takes_extend2(hop->prev)) {
            ec.cell_type = RELAY_COMMAND_EXTEND2;
            ec.create_cell.cell_type = CELL_CREATE2;
        } else {
            ec.cell_type = RELAY_COMMAND_EXTEND;
            ec.create_cell.cell_type = CELL_CREATE;
        }
    } else {
        ec.cell_type = RELAY_COMMAND_EXTEND;
        ec.create_cell.cell_type = CELL_CREATE;
        ec.create_cell.handshake_type = ONION_HANDSHAKE_TYPE_TAP;
    }
    mox_addr_copy(&ec.orport_ipv4.addr, &hop->extend_info->addr);
    ec.orport_ipv4.port = hop->extend_info->port;
    // No IPv6 address is offered, and marking it unspecified says so explicitly instead of relying
    // on the zeroed struct.
    mox_addr_make_unspec(&ec.orport_ipv6.addr);
    // The preceding relay gets the identity along with the address, so it can tell whether it
    // reached the intended relay.
    memcpy(ec.node_id, hop->extend_info->identity_digest, DIGEST_LEN);

    const int len = onion_skin_create(ec.create_cell.handshake_type, hop->extend_info,
                                      &hop->handshake_state, ec.create_cell.onionskin);
    if (len < 0) {
        log_warn(LD_CIRC, "onion_skin_create failed.");
        return -END_CIRC_REASON_INTERNAL;
    }
    ec.create_cell.handshake_len = (uint16_t)len;
    log_info(LD_CIRC, "Sending extend relay cell.");
    log_debug(LD_CIRC, "Extending to hop %s with %s carrying a %s handshake.",
              extend_info_describe(hop->extend_info),
              ec.cell_type == RELAY_COMMAND_EXTEND2 ? "EXTEND2" : "EXTEND",
              ec.create_cell.handshake_type == ONION_HANDSHAKE_TYPE_NMOX ? "nmox" : "TAP");
    uint8_t payload[RELAY_PAYLOAD_SIZE];
    uint16_t payload_len = 0;
    // The formatter fills in command and payload_len as well as the payload, and the relay cell
    // below is sent with exactly those values.
    const int r = extend_cell_format(&command, &payload_len, payload, &ec);
    memwipe(&ec, 0, sizeof(ec));
    if (r < 0) {
        log_warn(LD_CIRC, "Couldn't format extend cell");
        return -END_CIRC_REASON_INTERNAL;
    }
    // The cell is addressed to the layer of hop->prev, the relay that has to carry out the
    // extension.
    const int sent = relay_send_command_from_edge(
        0, circ, command, reinterpret_cast<const char *>(payload), payload_len, hop->prev);
    memwipe(payload, 0, sizeof(payload));
    // A failed send returns 0 so that callers do not close the circuit a second time. The hop is
    // left untouched.
    if (sent < 0)
        return 0; /* the circuit is closed already */
    hop->state = CPATH_STATE_AWAITING_KEYS;
    return 0;
}

} // namespace

// Takes the next build step: the create cell for a closed first hop, an extend cell for the first
// unopened hop after that, or completion if all hops are open. Returns 0 or a negated close
// reason.
int circuit_send_next_onion_skin(origin_circuit_t *circ)
{
    mox_assert(circ);
    if (circ->cpath->state == CPATH_STATE_CLOSED)
        return send_first_onion_skin(circ);

    mox_assert(circ->cpath->state == CPATH_STATE_OPEN);
    // A circuit that was already open has to be set back to building before it is extended;
    // circuit_extend_to_new_exit does this just before calling.
    mox_assert(circ->state == CIRCUIT_STATE_BUILDING);
    log_debug(LD_CIRC, "starting to send subsequent skin.");
    crypt_path_t *hop = first_unopened_hop(circ);
    if (!hop) {
        note_circuit_completed(circ);
        return 0;
    }
    return send_extend(circ, hop);
}

// Turns a created or extended reply into keys for the hop that was waiting, and opens it. It does
// not ask for the next hop; that is left to circuit_send_next_onion_skin. A negative return means
// the circuit can't go on.
int circuit_finish_handshake(origin_circuit_t *circ, const created_cell_t *reply)
{
    mox_assert(circ);
    mox_assert(reply);
    const int pb = pathbias_count_build_attempt(circ);
    if (pb < 0) {
        log_warn(LD_CIRC, "pathbias_count_build_attempt failed: %d", pb);
        return pb;
    }
    // If the first hop is the one awaiting keys, the reply answers the create cell. Otherwise it
    // answers an extend cell, and hops open in order, so the first unopened one is meant.
    crypt_path_t *hop = circ->cpath;
    mox_assert(hop);
    if (hop->state != CPATH_STATE_AWAITING_KEYS) {
        hop = first_unopened_hop(circ);
        if (!hop) {
            log_warn(LD_PROTOCOL, "got extended when circ already built? Closing.");
            return -END_CIRC_REASON_MOXPROTOCOL;
        }
    }
    mox_assert(hop->state == CPATH_STATE_AWAITING_KEYS);

    uint8_t keys[CPATH_KEY_MATERIAL_LEN];
    const char *msg = nullptr;
    // The tag stored when the onion skin was made says which handshake to finish. On success this
    // fills keys and also the hop's rend_circ_nonce.
    if (onion_skin_client_handshake(hop->handshake_state.tag, &hop->handshake_state, reply->reply,
                                    reply->handshake_len, keys, sizeof(keys),
                                    reinterpret_cast<uint8_t *>(hop->rend_circ_nonce), &msg) < 0) {
        if (msg)
            log_warn(LD_CIRC, "onion_skin_client_handshake failed: %s", msg);
        // The buffer may hold part of the derived keys even after a failure, so it is wiped on
        // this path too.
        memwipe(keys, 0, sizeof(keys));
        return -END_CIRC_REASON_MOXPROTOCOL;
    }
    // The ephemeral handshake state has served its purpose once the keys exist, and releasing it
    // keeps secrets in memory no longer than needed.
    onion_handshake_state_release(&hop->handshake_state);
    const int r = circuit_init_cpath_crypto(hop, reinterpret_cast<const char *>(keys), 0);
    memwipe(keys, 0, sizeof(keys));
    if (r < 0)
        return -END_CIRC_REASON_MOXPROTOCOL;
    // Opened only after its ciphers are in place, since an open hop is one that relay cells can be
    // encrypted for.
    hop->state = CPATH_STATE_OPEN;
    log_info(LD_CIRC, "Finished building circuit hop:");
    circuit_log_path(LOG_INFO, LD_CIRC, circ);
    (void)control_event_circuit_status(circ, CIRC_EVENT_EXTENDED, 0);
    return 0;
}

// Ends the circuit when a hop reports a truncation. layer is checked but does not affect the
// outcome: whichever hop it was, the remaining open hops are not reused.
int circuit_truncated(origin_circuit_t *circ, crypt_path_t *layer, int reason)
{
    mox_assert(circ);
    mox_assert(layer);
    /* No hop beyond the cut can be trusted to be where we think: the whole circuit goes. */
    log_info(LD_CIRC, "A hop truncated circuit %u (reason %d); closing the whole circuit.",
             (unsigned)circ->global_identifier, reason);
    // The flag is combined with the reason to record that the close came from the other side and
    // not from a local decision.
    circuit_mark_for_close(circ, reason | END_CIRC_REASON_FLAG_REMOTE);
    return 0;
}

// Adds exit to the end of the path without contacting it; the new hop is opened by the following
// build step.
int circuit_append_new_exit(origin_circuit_t *circ, const extend_info_t *exit)
{
    mox_assert(circ);
    mox_assert(exit);
    mox_assert(circ->build_state);
    // The old exit is freed before the new one is copied, so exit must not point to the circuit's
    // own chosen_exit.
    extend_info_free(circ->build_state->chosen_exit);
    circ->build_state->chosen_exit = extend_info_dup(exit);
    // The path length has to grow with the hop. A circuit that had DEFAULT_ROUTE_LEN hops is now
    // one longer, which takes it out of the build time statistics.
    ++circ->build_state->desired_path_len;
    (void)onion_append_hop(&circ->cpath, exit);
    return 0;
}

// Reopens the build of an existing circuit to add one more hop. On failure the circuit is marked
// for close here and -1 is returned, so the caller must not mark it again.
int circuit_extend_to_new_exit(origin_circuit_t *circ, const extend_info_t *exit)
{
    warn_if_last_router_excluded(circ, exit);
    // Timing starts afresh for the extension, so the age of the circuit does not count as build
    // time.
    mox_gettimeofday(&circ->timestamp_began);
    (void)circuit_append_new_exit(circ, exit);
    // Needed before the next call, which asserts this state whenever the first hop is open.
    circuit_set_state(circ, CIRCUIT_STATE_BUILDING);
    const int err_reason = circuit_send_next_onion_skin(circ);
    if (err_reason < 0) {
        log_warn(LD_CIRC, "Couldn't extend circuit to new point %s.", extend_info_describe(exit));
        circuit_mark_for_close(circ, -err_reason);
        return -1;
    }
    return 0;
}

// Records, for neighbouring relays on the path, whether extending from one to the next worked. For
// hops A and B open and C not, a relay records self to A and A to B as successes and B to C as a
// failure; a client has no self entry and starts with A to B.
void circuit_rep_hist_note_result(origin_circuit_t *circ)
{
    crypt_path_t *hop = circ->cpath;
    if (!hop)
        return;
    const char *prev_digest = nullptr;
    if (server_mode(get_options())) {
        const routerinfo_t *me = router_get_my_routerinfo();
        if (!me)
            return;
        prev_digest = me->cache_info.identity_digest;
    }
    do {
        const node_t *node =
            hop->extend_info ? node_get_by_id(hop->extend_info->identity_digest) : nullptr;
        if (node) {
            if (prev_digest) {
                if (hop->state == CPATH_STATE_OPEN) {
                    rep_hist_note_extend_succeeded(prev_digest, node->identity);
                } else {
                    rep_hist_note_extend_failed(prev_digest, node->identity);
                    // Nothing beyond the first failed extension was tried, so the relays after it
                    // get no mark.
                    break;
                }
            }
            prev_digest = node->identity;
        } else {
            // An unknown relay breaks the chain: neither the link into it nor the link out of it
            // is recorded.
            prev_digest = nullptr;
        }
        hop = hop->next;
    } while (hop != circ->cpath);
}

// Treats a clock jump as a sign that existing circuits are stale. The sign gives the direction, so
// -120 is logged as 120 seconds backward. Relays log it as a warning, clients as a notice.
void circuit_note_clock_jumped(int seconds)
{
    const int severity = server_mode(get_options()) ? LOG_WARN : LOG_NOTICE;
    log_fn(severity, LD_GENERAL,
           "Your system clock just jumped %d seconds %s; assuming established circuits no longer "
           "work.",
           seconds >= 0 ? seconds : -seconds, seconds >= 0 ? "forward" : "backward");
    (void)control_event_general_status(LOG_WARN, "CLOCK_JUMPED TIME=%d", seconds);
    // Withdraws the earlier finding that circuits work, so a new circuit has to prove it again in
    // note_circuit_completed.
    note_that_we_maybe_cant_complete_circuits();
    (void)control_event_client_status(severity, "CIRCUIT_NOT_ESTABLISHED REASON=%s",
                                      "CLOCK_JUMPED");
    circuit_mark_all_unused_circs();
    circuit_mark_all_dirty_circs_as_unusable();
    // After a backward jump, timers set by the old clock would lie too far in the future, so they
    // are started over.
    if (seconds < 0)
        reset_all_main_loop_timers();
}

// Announces the self-test of the ports to the log and the controller; it does not run the test.
// Returns 1 if it was announced, or 0 if there is no descriptor of our own to take addresses from.
int inform_testing_reachability(void)
{
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me)
        return 0;
    // Stays empty when no DirPort is set, so the message reads "ORPort ... is reachable"; with one
    // set it names both ports and uses "are".
    char dirbuf[128] = "";
    const char *addr = fmt_addr32(me->addr);
    (void)control_event_server_status(LOG_NOTICE, "CHECKING_REACHABILITY ORADDRESS=%s:%d", addr,
                                      me->or_port);
    if (me->dir_port) {
        mox_snprintf(dirbuf, sizeof(dirbuf), " and DirPort %s:%d", addr, me->dir_port);
        (void)control_event_server_status(LOG_NOTICE, "CHECKING_REACHABILITY DIRADDRESS=%s:%d",
                                          addr, me->dir_port);
    }
    log_notice(LD_OR,
               "Now checking whether ORPort %s:%d%s %s reachable... (this may take up to %d "
               "minutes -- look for log messages indicating success)",
               addr, me->or_port, dirbuf, me->dir_port ? "are" : "is", 20);
    return 1;
}

/* ---- Relay side ---- */

int circuit_extend(cell_t *cell, circuit_t *circ)
{
    const int sev = protocol_warn_severity();
    // A circuit has a single next hop. Either an attached channel or a pending target means an
    // extension was already accepted, so a second one is refused.
    if (circ->n_chan) {
        log_fn(sev, LD_PROTOCOL, "n_chan already set. Bug/attack. Closing.");
        return -1;
    }
    if (circ->n_hop) {
        log_fn(sev, LD_PROTOCOL, "conn to next hop already launched. Bug/attack. Closing.");
        return -1;
    }
    if (!server_mode(get_options())) {
        log_fn(sev, LD_PROTOCOL, "Got an extend cell, but running as a client. Closing.");
        return -1;
    }
    relay_header_t rh;
    relay_header_unpack(&rh, cell->payload);
    extend_cell_t ec;
    if (extend_cell_parse(&ec, rh.command, cell->payload + RELAY_HEADER_SIZE, rh.length) < 0) {
        log_fn(sev, LD_PROTOCOL, "Can't parse extend cell. Closing circuit.");
        return -1;
    }
    if (!ec.orport_ipv4.port || mox_addr_is_null(&ec.orport_ipv4.addr)) {
        log_fn(sev, LD_PROTOCOL, "Client asked me to extend to zero destination port or addr.");
        return -1;
    }
    if (mox_addr_is_internal(&ec.orport_ipv4.addr, 0) &&
        !get_options()->ExtendAllowPrivateAddresses) {
        log_fn(sev, LD_PROTOCOL, "Client asked me to extend to a private address");
        return -1;
    }
    // Without an identity there would be nothing to check the next relay against, and
    // circuit_n_chan_done would have to match the channel by other means.
    if (safe_mem_is_zero(ec.node_id, DIGEST_LEN)) {
        log_fn(sev, LD_PROTOCOL, "Client asked me to extend without specifying an id_digest.");
        return -1;
    }
    channel_t *p_chan = TO_OR_CIRCUIT(circ)->p_chan;
    // Going straight back to the relay the circuit came from would add a hop without adding a
    // separate relay.
    if (p_chan && mox_memeq(p_chan->identity_digest, ec.node_id, DIGEST_LEN)) {
        log_fn(sev, LD_PROTOCOL, "Client asked me to extend back to the previous hop.");
        return -1;
    }
    const char *id = reinterpret_cast<const char *>(ec.node_id);
    const char *msg = nullptr;
    int should_launch = 0;
    channel_t *n_chan = channel_get_for_extend(id, &ec.orport_ipv4.addr, &msg, &should_launch);
    if (!n_chan) {
        log_debug(LD_CIRC | LD_OR, "Next router (%s): %s",
                  fmt_addrport(&ec.orport_ipv4.addr, ec.orport_ipv4.port), msg ? msg : "????");
        // Saves what circuit_n_chan_done needs to resume: the target to match the channel, and a
        // heap copy of the create cell, as ec is gone once this function returns. Both the data
        // and the waiting state are set before connecting.
        circ->n_hop = extend_info_new(nullptr, id, nullptr, nullptr, &ec.orport_ipv4.addr,
                                      ec.orport_ipv4.port);
        circ->n_chan_create_cell =
            static_cast<create_cell_t *>(mox_memdup(&ec.create_cell, sizeof(ec.create_cell)));
        circuit_set_state(circ, CIRCUIT_STATE_CHAN_WAIT);
        // If no launch is called for, the circuit just waits; the wake-up comes through
        // circuit_n_chan_done in either case.
        if (should_launch) {
            channel_t *chan = channel_connect(&ec.orport_ipv4.addr, ec.orport_ipv4.port, id);
            if (!chan) {
                log_info(LD_CIRC, "Launching n_chan failed. Closing circuit.");
                return -END_CIRC_REASON_CONNECTFAILED;
            }
            command_setup_channel(chan);
            log_debug(LD_CIRC, "connecting in progress (or finished). Good.");
        }
        return 0;
    }
    // A channel is ready, so the create cell goes out at once from ec and no copy is kept. The
    // circuit state is not changed on this path.
    mox_assert(!circ->n_hop);
    circ->n_chan = n_chan;
    log_debug(LD_CIRC, "n_chan is %s", channel_get_canonical_remote_descr(n_chan));
    if (circuit_deliver_create_cell(circ, &ec.create_cell, 1) < 0)
        return -1;
    return 0;
}
