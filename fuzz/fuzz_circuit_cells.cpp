/* Cells from peers on circuits that already exist, through the command dispatcher with its real
 * handlers: CREATED, CREATED_FAST, CREATED2, RELAY, RELAY_EARLY and DESTROY (and CREATE_FAST and
 * unknown commands) arrive on two open links. On the link toward the next hop ("out") are an
 * open origin circuit, an origin circuit waiting for the CREATED_FAST of its first hop, and the
 * next-hop sides of two relay circuits (one open, one waiting for its CREATED); on the link from
 * the previous hop ("in") are those relay circuits' previous-hop sides. Each input is a run of
 * cells: a selector byte, a length byte and the payload:
 *   selector & 7        the command
 *   (selector >> 3) & 7 the circuit and link (the six above, then an unknown circuit id on each
 *                       link)
 *   selector & 0x40     a relay payload is stamped and encrypted as the circuit's far hop would,
 *                       so that it is recognized (RELAY and RELAY_EARLY)
 *   selector & 0x80     the harness answers the waiting origin circuit's CREATE_FAST as its hop
 *                       would (CREATED_FAST), so the circuit completes
 * Whatever arrives, the process goes on and closes what it must. */
#include "fuzz_circ_setup.h"

#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/onion.h"
#include "or/link/command.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

constexpr uint8_t commands[8] = {CELL_CREATED, CELL_CREATED_FAST, CELL_CREATED2, CELL_RELAY,
                                 CELL_RELAY_EARLY, CELL_DESTROY, CELL_CREATE_FAST, 200};
constexpr int max_cells = 16;

struct target {
    bool on_out; /* the link toward the next hop, else the one from the previous hop */
    circid_t id;
    bool from_origin_side; /* the far hop sends it away from the origin */
};
/* The origin circuits, the relay circuits' next-hop and previous-hop sides, unknown ids. */
constexpr target targets[8] = {
    {true, 0x1001, false}, {true, 0x1002, false}, {true, 0x2002, false}, {true, 0x2004, false},
    {false, 0x2001, true}, {false, 0x2003, true}, {true, 0x3333, false}, {false, 0x4444, true},
};

/* An origin circuit on chan whose one hop waits for the CREATED_FAST answering *skin. */
origin_circuit_t *waiting_origin(channel_t *chan, circid_t id, uint8_t *skin)
{
    origin_circuit_t *origin = origin_circuit_new();
    origin->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    circuit_set_state(origin, CIRCUIT_STATE_BUILDING);
    circuit_set_n_circid_chan(origin, id, chan);
    origin->build_state =
        static_cast<cpath_build_state_t *>(mox_malloc_zero(sizeof(cpath_build_state_t)));
    origin->build_state->desired_path_len = 1;
    origin->build_state->onehop_tunnel = 1;
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, 0x7f000001);
    const char digest[DIGEST_LEN] = {1};
    origin->build_state->chosen_exit = extend_info_new("hop", digest, nullptr, nullptr, &addr, 9001);
    auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
    hop->magic = CRYPT_PATH_MAGIC;
    hop->state = CPATH_STATE_AWAITING_KEYS;
    hop->package_window = CIRCWINDOW_START;
    hop->deliver_window = CIRCWINDOW_START;
    hop->extend_info = extend_info_new("hop", digest, nullptr, nullptr, &addr, 9001);
    hop->next = hop->prev = hop;
    origin->cpath = hop;
    fuzz_or::check(onion_skin_create(ONION_HANDSHAKE_TYPE_FAST, hop->extend_info,
                                     &hop->handshake_state, skin) == CREATE_FAST_LEN,
                   "create fast");
    return origin;
}

/* A relay circuit from in_chan (at p_id) extended to out_chan (at n_id), with the shared keys; one
 * that is not open still waits for the next hop's CREATED. */
or_circuit_t *relay_circuit(channel_t *in_chan, circid_t p_id, channel_t *out_chan, circid_t n_id,
                            bool open)
{
    or_circuit_t *circ = open ? fuzz_circ::new_exit_circuit(in_chan, p_id)
                              : or_circuit_new(p_id, in_chan);
    circ->purpose = CIRCUIT_PURPOSE_OR;
    circ->remaining_relay_early_cells = 8;
    if (!open) {
        crypt_path_t tmp;
        fuzz_circ::far_keys(&tmp);
        circ->n_digest = tmp.f_digest;
        circ->n_crypto = tmp.f_crypto;
        circ->p_digest = tmp.b_digest;
        circ->p_crypto = tmp.b_crypto;
    }
    circuit_set_n_circid_chan(circ, n_id, out_chan);
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
    return circ;
}

/* The CREATED_FAST the hop answers skin with. */
void answer_create_fast(cell_t *cell, const uint8_t *skin)
{
    uint8_t keys[CPATH_KEY_MATERIAL_LEN], nonce[DIGEST_LEN];
    memset(cell->payload, 0, sizeof(cell->payload));
    cell->command = CELL_CREATED_FAST;
    fuzz_or::check(onion_skin_server_handshake(ONION_HANDSHAKE_TYPE_FAST, skin, CREATE_FAST_LEN,
                                               nullptr, cell->payload, keys, sizeof(keys),
                                               nonce) == CREATED_FAST_LEN,
                   "created fast");
}

void open_link(or_connection_t *conn)
{
    conn->link_proto = 4;
    conn->wide_circ_ids = channel_tls_to_base(conn->chan)->wide_circ_ids = 1;
    connection_or_change_state(conn, OR_CONN_STATE_OPEN);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_circ::setup_process();
    update_approx_time(time(nullptr));

    mox_socket_t out_peer, in_peer;
    or_connection_t *out_link = fuzz_or::new_conn(1, &out_peer);
    or_connection_t *in_link = fuzz_or::new_conn(0, &in_peer);
    open_link(out_link);
    open_link(in_link);
    channel_t *out_chan = channel_tls_to_base(out_link->chan);
    channel_t *in_chan = channel_tls_to_base(in_link->chan);
    std::vector<mox_socket_t> peers;
    (void)fuzz_circ::new_origin(out_chan, 0x1001);
    uint8_t skin[CREATE_FAST_LEN];
    (void)waiting_origin(out_chan, 0x1002, skin);
    (void)relay_circuit(in_chan, 0x2001, out_chan, 0x2002, true);
    (void)relay_circuit(in_chan, 0x2003, out_chan, 0x2004, false);

    /* One far hop per circuit side that the harness can seal for: they share the keys, but
     * each keeps its own running digest and key stream. */
    crypt_path_t senders[8];
    for (crypt_path_t &s : senders)
        fuzz_circ::far_keys(&s);

    size_t off = 0;
    for (int n = 0; n < max_cells && size - off >= 2; ++n) {
        const uint8_t sel = data[off];
        const size_t length = data[off + 1] * 2 > CELL_PAYLOAD_SIZE ? CELL_PAYLOAD_SIZE
                                                                   : (size_t)data[off + 1] * 2;
        off += 2;
        const size_t body = length < size - off ? length : size - off;
        const unsigned which = (sel >> 3) & 7;
        const target &t = targets[which];

        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.command = commands[sel & 7];
        cell.circ_id = t.id;
        memcpy(cell.payload, data + off, body);
        off += body;
        if (sel & 0x80) {
            answer_create_fast(&cell, skin);
            cell.circ_id = 0x1002;
        } else if ((sel & 0x40) &&
                   (cell.command == CELL_RELAY || cell.command == CELL_RELAY_EARLY)) {
            memset(cell.payload + 1, 0, 2);
            memset(cell.payload + RELAY_HEADER_DIGEST_OFFSET, 0, RELAY_HEADER_DIGEST_LEN);
            fuzz_circ::seal(&cell, &senders[which], !t.from_origin_side);
        }
        command_process_cell(t.on_out || (sel & 0x80) ? out_chan : in_chan, &cell);
        circuit_close_all_marked();
    }

    for (crypt_path_t &s : senders)
        fuzz_circ::release(&s);
    fuzz_circ::finish(in_link, in_peer, peers, out_link, out_peer);
    return 0;
}
