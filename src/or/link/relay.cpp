/*
 * Recognizes, delivers and forwards relay cells. circuit_receive_relay_cell is the entry: it has
 * relay_crypt apply the ciphers and test the digest, then either looks up the stream and hands the
 * cell to edge processing, or rewrites the circuit id and queues the cell for the next channel.
 * Ciphers and digests are running state kept per circuit or per hop, so cells must pass through
 * once and in order of arrival; a skipped or repeated cell would garble those after it. The header
 * codec and the address items are independent helpers.
 */
#define RELAY_PRIVATE
#include "or/link/relay.h"

#include <cstdio>
#include <cstring>

#include "common/crypto/aes.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/relay_edge.h"
#include "or/stream/edge_connection_st.h"

// Only the first two counters are raised in this file. A cell counts as delivered before edge
// processing runs, so cells that fail there are included.
uint64_t stats_n_relay_cells_relayed = 0;
uint64_t stats_n_relay_cells_delivered = 0;
uint64_t stats_n_data_cells_packaged = 0;
uint64_t stats_n_data_bytes_packaged = 0;
uint64_t stats_n_data_cells_received = 0;
uint64_t stats_n_data_bytes_received = 0;

namespace
{

struct relay_command_name_t {
    uint8_t command;
    const char *name;
};

constexpr relay_command_name_t relay_command_names[] = {
    {RELAY_COMMAND_BEGIN, "BEGIN"},
    {RELAY_COMMAND_DATA, "DATA"},
    {RELAY_COMMAND_END, "END"},
    {RELAY_COMMAND_CONNECTED, "CONNECTED"},
    {RELAY_COMMAND_SENDME, "SENDME"},
    {RELAY_COMMAND_EXTEND, "EXTEND"},
    {RELAY_COMMAND_EXTENDED, "EXTENDED"},
    {RELAY_COMMAND_TRUNCATE, "TRUNCATE"},
    {RELAY_COMMAND_TRUNCATED, "TRUNCATED"},
    {RELAY_COMMAND_DROP, "DROP"},
    {RELAY_COMMAND_RESOLVE, "RESOLVE"},
    {RELAY_COMMAND_RESOLVED, "RESOLVED"},
    {RELAY_COMMAND_BEGIN_DIR, "BEGIN_DIR"},
    {RELAY_COMMAND_EXTEND2, "EXTEND2"},
    {RELAY_COMMAND_EXTENDED2, "EXTENDED2"},
    {RELAY_COMMAND_ESTABLISH_INTRO, "ESTABLISH_INTRO"},
    {RELAY_COMMAND_ESTABLISH_RENDEZVOUS, "ESTABLISH_RENDEZVOUS"},
    {RELAY_COMMAND_INTRODUCE1, "INTRODUCE1"},
    {RELAY_COMMAND_INTRODUCE2, "INTRODUCE2"},
    {RELAY_COMMAND_RENDEZVOUS1, "RENDEZVOUS1"},
    {RELAY_COMMAND_RENDEZVOUS2, "RENDEZVOUS2"},
    {RELAY_COMMAND_INTRO_ESTABLISHED, "INTRO_ESTABLISHED"},
    {RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, "RENDEZVOUS_ESTABLISHED"},
    {RELAY_COMMAND_INTRODUCE_ACK, "INTRODUCE_ACK"},
};
// The array takes its size from its rows, so this check is what notices a lost row; adding a
// command means raising the number too.
static_assert(sizeof(relay_command_names) / sizeof(relay_command_names[0]) == 24);

/* The recognized field, read straight from the payload: the common case of a cell that is not
 * for this hop needs nothing else of the header. */
inline uint16_t payload_recognized(const cell_t *cell)
{
    // Zero here is only a hint: random bytes give it about once in 65536 cells, so callers must
    // still check the digest.
    return ntohs(get_uint16(cell->payload + 1));
}

inline void crypt_payload(crypto_cipher_t *cipher, cell_t *cell)
{
    // In counter mode encrypting and decrypting are the same operation. It covers the header as
    // well as the body and moves the keystream on by a whole payload.
    crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(cell->payload), CELL_PAYLOAD_SIZE);
}

} // namespace

void relay_header_pack(uint8_t *dest, const relay_header_t *src)
{
    // The layout is command at byte 0, recognized at 1, stream id at 3, digest at 5 and length at
    // 9, with numbers in network order: stream id 258 is written as the bytes 1 and 2. The length
    // is not checked here.
    dest[0] = src->command;
    set_uint16(dest + 1, htons(src->recognized));
    set_uint16(dest + 3, htons(src->stream_id));
    memcpy(dest + RELAY_HEADER_DIGEST_OFFSET, src->integrity, RELAY_HEADER_DIGEST_LEN);
    set_uint16(dest + 9, htons(src->length));
}

void relay_header_unpack(relay_header_t *dest, const uint8_t *src)
{
    // Nothing is validated: the length may be any 16-bit value, so a caller must compare it with
    // RELAY_PAYLOAD_SIZE before trusting it as a body size.
    dest->command = src[0];
    dest->recognized = ntohs(get_uint16(src + 1));
    dest->stream_id = ntohs(get_uint16(src + 3));
    memcpy(dest->integrity, src + RELAY_HEADER_DIGEST_OFFSET, RELAY_HEADER_DIGEST_LEN);
    dest->length = ntohs(get_uint16(src + 9));
}

const char *relay_command_to_string(uint8_t command)
{
    // The command codes jump from 15 to 32, so the table is searched by value and not indexed.
    for (const auto &entry : relay_command_names) {
        if (entry.command == command)
            return entry.name;
    }
    static char buf[64];
    snprintf(buf, sizeof(buf), "Unrecognized relay command %u", (unsigned)command);
    return buf;
}

/* ---- Running digests ---- */

void relay_set_digest(crypto_digest_t *digest, cell_t *cell)
{
    char integrity[DIGEST_LEN];
    // The digest covers the plain payload, header included, so this must run before any layer of
    // encryption is added. A receiver repeats the sum with the field zeroed.
    crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(cell->payload),
                            CELL_PAYLOAD_SIZE);
    crypto_digest_get_digest(digest, integrity, RELAY_HEADER_DIGEST_LEN);
    memcpy(cell->payload + RELAY_HEADER_DIGEST_OFFSET, integrity, RELAY_HEADER_DIGEST_LEN);
}

int relay_digest_matches(crypto_digest_t *digest, cell_t *cell)
{
    // Adding bytes to a running digest cannot be undone, so its state is saved first in case the
    // cell turns out to be for another hop.
    crypto_digest_checkpoint_t saved;
    crypto_digest_checkpoint(&saved, digest);

    uint8_t *field = cell->payload + RELAY_HEADER_DIGEST_OFFSET;
    char received[RELAY_HEADER_DIGEST_LEN];
    memcpy(received, field, sizeof(received));
    // The sender computed its digest with these four bytes zero, so they must be zero here too, or
    // no cell would match.
    memset(field, 0, RELAY_HEADER_DIGEST_LEN);

    crypto_digest_add_bytes(digest, reinterpret_cast<const char *>(cell->payload),
                            CELL_PAYLOAD_SIZE);
    char calculated[RELAY_HEADER_DIGEST_LEN];
    crypto_digest_get_digest(digest, calculated, sizeof(calculated));

    // Together with the zero recognized field this tests 6 bytes, so a foreign cell passes by
    // chance about once in 2^48.
    if (memcmp(received, calculated, sizeof(received)) != 0) {
        /* Not ours: the next hop's check (at the origin) must start from the old state, and the
         * cell must go on exactly as it came. */
        crypto_digest_restore(digest, &saved);
        memcpy(field, received, sizeof(received));
        return 0;
    }
    return 1;
}

/* ---- Layers ---- */

int relay_crypt(circuit_t *circ, cell_t *cell, cell_direction_t cell_direction,
                crypt_path_t **layer_hint, char *recognized)
{
    mox_assert(circ);
    mox_assert(cell);
    mox_assert(recognized);
    mox_assert(cell_direction == CELL_DIRECTION_IN || cell_direction == CELL_DIRECTION_OUT);

    if (cell_direction == CELL_DIRECTION_IN) {
        if (CIRCUIT_IS_ORIGIN(circ)) {
            /* Peel one layer per open hop until a hop recognizes the cell. */
            origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
            crypt_path_t *thishop = ocirc->cpath;
            // Without an open first hop there are no keys to peel a layer with.
            if (!thishop || thishop->state != CPATH_STATE_OPEN) {
                log_fn(protocol_warn_severity(), LD_PROTOCOL,
                       "Relay cell before first created cell? Closing.");
                return -1;
            }
            // The hops form a ring, so the loop ends on returning to the first hop or on meeting
            // one that is not open yet. If the second of three open hops sent the cell, two layers
            // are peeled and the third hop's cipher is not touched, which keeps it in step with
            // its relay.
            do {
                mox_assert(thishop);
                crypt_payload(thishop->b_crypto, cell);
                // The cheap field test comes first, so the digest is saved and hashed only for
                // likely matches.
                if (payload_recognized(cell) == 0 &&
                    relay_digest_matches(thishop->b_digest, cell)) {
                    *recognized = 1;
                    *layer_hint = thishop;
                    return 0;
                }
                thishop = thishop->next;
            } while (thishop != ocirc->cpath && thishop->state == CPATH_STATE_OPEN);
            log_fn(protocol_warn_severity(), LD_OR,
                   "Incoming cell at client not recognized. Closing.");
            // Each open hop's cipher has moved on and none claimed the cell, so the failure is
            // passed up for the circuit to be closed.
            return -1;
        }
        /* Toward the origin at a relay: add this hop's layer; never ours. */
        crypt_payload(TO_OR_CIRCUIT(circ)->p_crypto, cell);
        return 0;
    }

    /* Away from the origin: only a relay circuit receives in this direction. */
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    // On a mismatch the cell is left with one layer less and the digest as it was, ready for the
    // next hop.
    crypt_payload(or_circ->n_crypto, cell);
    if (payload_recognized(cell) == 0 && relay_digest_matches(or_circ->n_digest, cell))
        *recognized = 1;
    return 0;
}

/* ---- Receiving ---- */

edge_connection_t *relay_lookup_conn(circuit_t *circ, const cell_t *cell,
                                     cell_direction_t cell_direction, crypt_path_t *layer_hint)
{
    relay_header_t rh;
    relay_header_unpack(&rh, cell->payload);
    // Stream id 0 addresses the circuit itself, so there is no stream to find.
    if (!rh.stream_id)
        return nullptr;

    if (CIRCUIT_IS_ORIGIN(circ)) {
        for (edge_connection_t *tmpconn = TO_ORIGIN_CIRCUIT(circ)->p_streams; tmpconn;
             tmpconn = tmpconn->next_stream) {
            // The stream must also end at the hop that sent the cell; otherwise one hop could
            // speak on a stream of another hop just by using its id.
            if (rh.stream_id == tmpconn->stream_id && !tmpconn->marked_for_close &&
                tmpconn->cpath_layer == layer_hint) {
                log_debug(LD_APP, "found conn for stream %d.", rh.stream_id);
                return tmpconn;
            }
        }
        return nullptr;
    }

    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    for (edge_connection_t *tmpconn = or_circ->n_streams; tmpconn; tmpconn = tmpconn->next_stream) {
        if (rh.stream_id == tmpconn->stream_id && !tmpconn->marked_for_close) {
            log_debug(LD_EXIT, "found conn for stream %d.", rh.stream_id);
            // A cell going toward the origin is matched only to a rendezvous stream; for others
            // the search goes on.
            if (cell_direction == CELL_DIRECTION_OUT ||
                connection_edge_is_rendezvous_stream(tmpconn))
                return tmpconn;
        }
    }
    // Streams on this second list are tried only when the first gave no result, and in either
    // direction.
    for (edge_connection_t *tmpconn = or_circ->resolving_streams; tmpconn;
         tmpconn = tmpconn->next_stream) {
        if (rh.stream_id == tmpconn->stream_id && !tmpconn->marked_for_close) {
            log_debug(LD_EXIT, "found conn for stream %d.", rh.stream_id);
            return tmpconn;
        }
    }
    return nullptr;
}

int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ, cell_direction_t cell_direction)
{
    mox_assert(cell);
    mox_assert(circ);
    mox_assert(cell_direction == CELL_DIRECTION_OUT || cell_direction == CELL_DIRECTION_IN);

    // A circuit already being closed swallows the cell. Returning 0 keeps the caller from closing
    // it again.
    if (circ->marked_for_close)
        return 0;

    crypt_path_t *layer_hint = nullptr;
    char recognized = 0;
    if (relay_crypt(circ, cell, cell_direction, &layer_hint, &recognized) < 0) {
        log_warn(LD_BUG, "relay crypt failed. Dropping connection.");
        return -END_CIRC_REASON_INTERNAL;
    }

    if (recognized) {
        // On such a circuit a recognized cell is treated as the answer to a probe. It never
        // reaches a stream and is not counted as delivered.
        if (circ->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING) {
            (void)pathbias_check_probe_response(circ, cell);
            return 0;
        }
        // A null result is not an error here: circuit-level cells have no stream, and a BEGIN
        // names one that does not exist yet. Edge processing decides.
        edge_connection_t *conn = relay_lookup_conn(circ, cell, cell_direction, layer_hint);
        ++stats_n_relay_cells_delivered;
        if (cell_direction == CELL_DIRECTION_OUT) {
            log_debug(LD_OR, "Sending away from origin.");
            const int reason = connection_edge_process_relay_cell(cell, circ, conn, nullptr);
            if (reason < 0) {
                log_fn(protocol_warn_severity(), LD_PROTOCOL,
                       "connection_edge_process_relay_cell (away from origin) failed.");
                return reason;
            }
        } else {
            log_debug(LD_OR, "Sending to origin.");
            const int reason = connection_edge_process_relay_cell(cell, circ, conn, layer_hint);
            if (reason < 0) {
                log_warn(LD_OR, "connection_edge_process_relay_cell (at origin) failed.");
                return reason;
            }
        }
        return 0;
    }

    channel_t *chan;
    if (cell_direction == CELL_DIRECTION_OUT) {
        // Circuit ids belong to one channel, so the cell must carry the id used on the channel it
        // leaves by.
        cell->circ_id = circ->n_circ_id;
        chan = circ->n_chan;
    } else {
        // The conversion holds because an inward cell at the origin was either recognized or
        // refused by relay_crypt and cannot get this far.
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        cell->circ_id = or_circ->p_circ_id;
        chan = or_circ->p_chan;
    }

    if (!chan) {
        // Two circuits joined at a rendezvous point have no next channel. What arrives outward on
        // one continues inward on the other, toward that circuit's own origin.
        if (!CIRCUIT_IS_ORIGIN(circ) && cell_direction == CELL_DIRECTION_OUT &&
            TO_OR_CIRCUIT(circ)->rend_splice) {
            or_circuit_t *splice = TO_OR_CIRCUIT(circ)->rend_splice;
            mox_assert(circ->purpose == CIRCUIT_PURPOSE_REND_ESTABLISHED);
            mox_assert(splice->purpose == CIRCUIT_PURPOSE_REND_ESTABLISHED);
            /* A RELAY_EARLY never crosses the splice. */
            cell->command = CELL_RELAY;
            cell->circ_id = splice->p_circ_id;
            // The call goes one level deep only: inward on the splice, relay_crypt adds that
            // circuit's layer and recognizes nothing, and the splice test above applies to outward
            // cells alone.
            const int reason = circuit_receive_relay_cell(cell, splice, CELL_DIRECTION_IN);
            if (reason < 0) {
                log_warn(LD_REND, "Error relaying cell across rendezvous; closing circuits");
                // Reasons travel up as negative numbers, while marking takes the positive code.
                circuit_mark_for_close(circ, -reason);
                return reason;
            }
            return 0;
        }
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Didn't recognize cell, but circ stops here! Closing circ.");
        return -END_CIRC_REASON_MOXPROTOCOL;
    }

    log_debug(LD_OR, "Passing on unrecognized cell.");
    ++stats_n_relay_cells_relayed;
    append_cell_to_circuit_queue(circ, chan, cell, cell_direction, 0);
    return 0;
}

/* ---- Address items ---- */

int append_address_to_payload(uint8_t *payload_out, const mox_addr_t *addr)
{
    switch (mox_addr_family(addr)) {
    case AF_INET: {
        // The value is already in network order, so its bytes are copied without swapping.
        const uint32_t a = mox_addr_to_ipv4n(addr);
        payload_out[0] = RESOLVED_TYPE_IPV4;
        payload_out[1] = 4;
        memcpy(payload_out + 2, &a, 4);
        return 6;
    }
    case AF_INET6:
        payload_out[0] = RESOLVED_TYPE_IPV6;
        payload_out[1] = 16;
        memcpy(payload_out + 2, mox_addr_to_in6_addr8(addr), 16);
        return 18;
    default:
        return -1;
    }
}

const uint8_t *decode_address_from_payload(mox_addr_t *addr_out, const uint8_t *payload,
                                           int payload_len)
{
    // Set first, so that each early return below leaves a defined result.
    mox_addr_make_unspec(addr_out);
    if (payload_len < 2)
        return nullptr;
    const int len = payload[1];
    // The item must fit after its two leading bytes: with length 4, a payload_len of 6 passes and
    // 5 fails.
    if (payload_len - 2 < len)
        return nullptr;
    switch (payload[0]) {
    case RESOLVED_TYPE_IPV4: {
        if (len != 4)
            return nullptr;
        uint32_t a;
        memcpy(&a, payload + 2, 4);
        mox_addr_from_ipv4n(addr_out, a);
        break;
    }
    case RESOLVED_TYPE_IPV6:
        if (len != 16)
            return nullptr;
        mox_addr_from_ipv6_bytes(addr_out, payload + 2);
        break;
    // An unknown type is stepped over by its stated length, so a caller can go on to the next
    // item.
    default:
        break;
    }
    // This may point just past the payload's end; the caller must work out what remains before
    // reading on.
    return payload + 2 + len;
}
