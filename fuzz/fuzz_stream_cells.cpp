/* Stream messages from a peer, driven through the receive path of a circuit that carries a
 * stream: each input is one circuit on a fresh link and a run of relay messages, each stamped
 * and encrypted as the far hop would, so that every message is recognized and reaches the stream
 * layer with arbitrary bodies. The first byte chooses the edge: a client stream that waits for
 * CONNECTED, an open client stream (both on an origin circuit, from its exit hop), or an open
 * exit stream on a relay circuit (from the client). Then each message is a command byte, a
 * length byte and the body:
 *   command & 7     BEGIN, DATA, END, CONNECTED, RESOLVED, SENDME, RESOLVE, BEGIN_DIR
 *   command & 0x08  the stream id is 0 (a circuit-level message)
 *   command & 0x10  the stream id names no stream on the circuit
 *   command & 0x20  the length is twice the length byte (up to the payload's size)
 * A refusal closes the circuit as the cell handler's caller does; the input then ends. Whatever
 * the messages are, the process goes on. Exit streams connect to loopback only: outgoing sockets
 * are bound to the loopback addresses, and the resolver names a nameserver on loopback. */
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/aes.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/link/cell_st.h"
#include "or/link/circuitmap.h"
#include "or/link/relay.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

#include "fuzz_or_setup.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

enum edge_mode { CLIENT_CONNECT_WAIT, CLIENT_OPEN, EXIT_OPEN, N_MODES };

constexpr uint8_t stream_commands[8] = {
    RELAY_COMMAND_BEGIN,     RELAY_COMMAND_DATA,   RELAY_COMMAND_END,
    RELAY_COMMAND_CONNECTED, RELAY_COMMAND_RESOLVED, RELAY_COMMAND_SENDME,
    RELAY_COMMAND_RESOLVE,   RELAY_COMMAND_BEGIN_DIR,
};
constexpr streamid_t the_stream = 7;
constexpr int max_messages = 16;

uint8_t key_material[CPATH_KEY_MATERIAL_LEN];

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzz_or::setup_process();
    or_options_t *opt = get_options_mutable();
    mox_addr_from_ipv4h(&opt->OutboundBindAddressIPv4_, 0x7f000001);
    (void)mox_addr_parse(&opt->OutboundBindAddressIPv6_, "::1");
    opt->ServerDNSDetectHijacking = 0;
    char path[] = "/tmp/mox_fuzz_resolv_XXXXXX";
    const int fd = mkstemp(path);
    fuzz_or::check(fd >= 0, "resolver file");
    static const char conf[] = "nameserver 127.0.0.1\n";
    fuzz_or::check(write(fd, conf, sizeof(conf) - 1) == (ssize_t)(sizeof(conf) - 1),
                   "resolver file written");
    (void)close(fd);
    mox_free(opt->ServerDNSResolvConfFile);
    opt->ServerDNSResolvConfFile = mox_strdup(path);
    crypto_rand(reinterpret_cast<char *>(key_material), sizeof(key_material));
}

/* A crypt path's four states from the shared key material: the far hop's copy of the keys. */
void far_keys(crypt_path_t *cpath)
{
    memset(cpath, 0, sizeof(*cpath));
    cpath->magic = CRYPT_PATH_MAGIC;
    fuzz_or::check(
        circuit_init_cpath_crypto(cpath, reinterpret_cast<const char *>(key_material), 0) == 0,
        "keys");
}

void release(crypt_path_t *cpath)
{
    crypto_cipher_free(cpath->f_crypto);
    crypto_cipher_free(cpath->b_crypto);
    crypto_digest_free(cpath->f_digest);
    crypto_digest_free(cpath->b_digest);
}

/* A registered stream connection of the type on a fresh socket pair (its peer end kept in
 * peers), attached to circ at the stream id. */
edge_connection_t *new_stream(int type, int state, circuit_t *circ, crypt_path_t *hop,
                              std::vector<mox_socket_t> &peers)
{
    mox_socket_t fds[2];
    fuzz_or::check(mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "stream socket pair");
    fuzz_or::check(set_socket_nonblocking(fds[0]) == 0, "non-blocking stream");
    peers.push_back(fds[1]);
    connection_t *c = connection_new(type, AF_INET);
    c->s = fds[0];
    c->address = mox_strdup("127.0.0.1");
    mox_addr_from_ipv4h(&c->addr, 0x7f000001);
    c->port = 80;
    fuzz_or::check(connection_add(c) == 0, "stream connection_add");
    edge_connection_t *edge = TO_EDGE_CONN(c);
    edge->state = (uint8_t)state;
    edge->stream_id = the_stream;
    edge->package_window = STREAMWINDOW_START;
    edge->deliver_window = STREAMWINDOW_START;
    edge->on_circuit = circ;
    if (type == CONN_TYPE_AP) {
        edge->cpath_layer = hop;
        edge->next_stream = TO_ORIGIN_CIRCUIT(circ)->p_streams;
        TO_ORIGIN_CIRCUIT(circ)->p_streams = edge;
        socks_request_t *req = EDGE_TO_ENTRY_CONN(edge)->socks_request;
        req->socks_version = 5;
        req->command = SOCKS_CMD_CONNECT;
        strlcpy(req->address, "example.com", sizeof(req->address));
        req->port = 80;
        req->has_finished = state == AP_CONN_STATE_OPEN;
    } else {
        edge->purpose = EXIT_PURPOSE_CONNECT;
        edge->next_stream = TO_OR_CIRCUIT(circ)->n_streams;
        TO_OR_CIRCUIT(circ)->n_streams = edge;
    }
    return edge;
}

/* An origin circuit with one open hop toward chan, whose keys are the shared material. */
origin_circuit_t *new_origin(channel_t *chan)
{
    origin_circuit_t *origin = origin_circuit_new();
    origin->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    circuit_set_state(origin, CIRCUIT_STATE_OPEN);
    circuit_set_n_circid_chan(origin, 0x1001, chan);
    auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
    far_keys(hop);
    hop->state = CPATH_STATE_OPEN;
    hop->package_window = CIRCWINDOW_START;
    hop->deliver_window = CIRCWINDOW_START;
    hop->next = hop->prev = hop;
    origin->cpath = hop;
    return origin;
}

/* A relay circuit from chan at its last hop, with the shared keys. */
or_circuit_t *new_exit_circuit(channel_t *chan)
{
    or_circuit_t *circ = or_circuit_new(0x2001, chan);
    circ->purpose = CIRCUIT_PURPOSE_OR;
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
    crypt_path_t tmp;
    far_keys(&tmp);
    circ->n_digest = tmp.f_digest;
    circ->n_crypto = tmp.f_crypto;
    circ->p_digest = tmp.b_digest;
    circ->p_crypto = tmp.b_crypto;
    return circ;
}

/* The cell the far side sends: the header and body in clear, stamped with its running digest
 * and encrypted with its key stream, toward the origin (client modes) or away from it. */
void seal(cell_t *cell, crypt_path_t *sender, bool toward_origin)
{
    crypto_digest_t *digest = toward_origin ? sender->b_digest : sender->f_digest;
    crypto_cipher_t *cipher = toward_origin ? sender->b_crypto : sender->f_crypto;
    relay_set_digest(digest, cell);
    crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(cell->payload),
                                CELL_PAYLOAD_SIZE);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (size < 1)
        return 0;
    const edge_mode mode = static_cast<edge_mode>(data[0] % N_MODES);
    const bool at_client = mode != EXIT_OPEN;
    update_approx_time(time(nullptr));

    mox_socket_t link_peer;
    or_connection_t *link = fuzz_or::new_conn(at_client ? 1 : 0, &link_peer);
    channel_t *chan = channel_tls_to_base(link->chan);
    std::vector<mox_socket_t> peers;
    circuit_t *circ;
    if (at_client) {
        origin_circuit_t *origin = new_origin(chan);
        circ = origin;
        (void)new_stream(CONN_TYPE_AP,
                         mode == CLIENT_OPEN ? AP_CONN_STATE_OPEN : AP_CONN_STATE_CONNECT_WAIT,
                         circ, origin->cpath, peers);
    } else {
        circ = new_exit_circuit(chan);
        (void)new_stream(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, circ, nullptr, peers);
    }
    crypt_path_t sender;
    far_keys(&sender);

    size_t off = 1;
    for (int n = 0; n < max_messages && size - off >= 2 && !circ->marked_for_close; ++n) {
        const uint8_t command = data[off];
        size_t length = data[off + 1];
        off += 2;
        if (command & 0x20)
            length *= 2;
        if (length > RELAY_PAYLOAD_SIZE)
            length = RELAY_PAYLOAD_SIZE;
        const size_t body = length < size - off ? length : size - off;

        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.command = CELL_RELAY;
        cell.circ_id = at_client ? 0x1001 : 0x2001;
        relay_header_t rh;
        memset(&rh, 0, sizeof(rh));
        rh.command = stream_commands[command & 7];
        rh.stream_id = (command & 0x08) ? 0 : (command & 0x10) ? the_stream + 1 : the_stream;
        /* The header claims the length byte's value even when the input ran short of it. */
        rh.length = (uint16_t)length;
        relay_header_pack(cell.payload, &rh);
        memcpy(cell.payload + RELAY_HEADER_SIZE, data + off, body);
        off += body;
        seal(&cell, &sender, at_client);

        const int r =
            circuit_receive_relay_cell(&cell, circ, at_client ? CELL_DIRECTION_IN
                                                              : CELL_DIRECTION_OUT);
        if (r < 0 && !circ->marked_for_close)
            circuit_mark_for_close(circ, -r);
    }

    if (!circ->marked_for_close)
        circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
    /* Streams that the circuit's close left open still go: nothing else ever runs them. */
    smartlist_t *conns = get_connection_array();
    for (connection_t *c : smartlist_items<connection_t>(conns)) {
        if ((c->type == CONN_TYPE_AP || c->type == CONN_TYPE_EXIT) && !c->marked_for_close) {
            if (c->type == CONN_TYPE_AP)
                EDGE_TO_ENTRY_CONN(TO_EDGE_CONN(c))->socks_request->has_finished = 1;
            TO_EDGE_CONN(c)->edge_has_sent_end = 1;
            connection_mark_for_close(c);
        }
    }
    fuzz_or::finish_conn(link, link_peer);
    for (mox_socket_t s : peers)
        (void)mox_close_socket(s);
    release(&sender);
    return 0;
}
