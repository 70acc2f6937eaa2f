/* What the circuit fuzz targets share, on top of the OR-connection set-up: one key material for
 * every hop (so the harness can play the far side), origin and relay circuits on a link, streams
 * attached to them, and cells sealed as the far hop would send them. */
#ifndef MOX_FUZZ_FUZZ_CIRC_SETUP_H
#define MOX_FUZZ_FUZZ_CIRC_SETUP_H

#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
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

#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz_circ
{

inline uint8_t *key_material()
{
    static uint8_t keys[CPATH_KEY_MATERIAL_LEN];
    return keys;
}

/* The OR set-up, exits bound to loopback and a resolver that names a nameserver on loopback,
 * so that exit streams and resolves never leave the machine. */
inline void setup_process()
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
    atexit([] { (void)unlink(get_options()->ServerDNSResolvConfFile); });
    crypto_rand(reinterpret_cast<char *>(key_material()), CPATH_KEY_MATERIAL_LEN);
}

/* A crypt path's four states from the shared key material: the far hop's copy of the keys. */
inline void far_keys(crypt_path_t *cpath)
{
    memset(cpath, 0, sizeof(*cpath));
    cpath->magic = CRYPT_PATH_MAGIC;
    fuzz_or::check(
        circuit_init_cpath_crypto(cpath, reinterpret_cast<const char *>(key_material()), 0) == 0,
        "keys");
}

inline void release(crypt_path_t *cpath)
{
    crypto_cipher_free(cpath->f_crypto);
    crypto_cipher_free(cpath->b_crypto);
    crypto_digest_free(cpath->f_digest);
    crypto_digest_free(cpath->b_digest);
}

/* A registered stream connection of the type on a fresh socket pair (its peer end kept in
 * peers), attached to circ at stream_id. */
inline edge_connection_t *new_stream(int type, int state, circuit_t *circ, crypt_path_t *hop,
                                     streamid_t stream_id, std::vector<mox_socket_t> &peers)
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
    edge->stream_id = stream_id;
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

/* An origin circuit with one open hop toward chan at circ_id, whose keys are the shared
 * material. */
inline origin_circuit_t *new_origin(channel_t *chan, circid_t circ_id)
{
    origin_circuit_t *origin = origin_circuit_new();
    origin->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    circuit_set_state(origin, CIRCUIT_STATE_OPEN);
    circuit_set_n_circid_chan(origin, circ_id, chan);
    auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
    far_keys(hop);
    hop->state = CPATH_STATE_OPEN;
    hop->package_window = CIRCWINDOW_START;
    hop->deliver_window = CIRCWINDOW_START;
    hop->next = hop->prev = hop;
    origin->cpath = hop;
    return origin;
}

/* A relay circuit from chan (at circ_id) at its last hop, with the shared keys. */
inline or_circuit_t *new_exit_circuit(channel_t *chan, circid_t circ_id)
{
    or_circuit_t *circ = or_circuit_new(circ_id, chan);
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
 * and encrypted with its key stream, toward the origin or away from it. */
inline void seal(cell_t *cell, crypt_path_t *sender, bool toward_origin)
{
    crypto_digest_t *digest = toward_origin ? sender->b_digest : sender->f_digest;
    crypto_cipher_t *cipher = toward_origin ? sender->b_crypto : sender->f_crypto;
    relay_set_digest(digest, cell);
    crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(cell->payload),
                                CELL_PAYLOAD_SIZE);
}

/* Closes every circuit and every stream still open (nothing else ever runs them), then the
 * links (the second may be null). */
inline void finish(or_connection_t *link, mox_socket_t link_peer, std::vector<mox_socket_t> &peers,
                   or_connection_t *link2 = nullptr, mox_socket_t link2_peer = MOX_INVALID_SOCKET)
{
    for (circuit_t *c : smartlist_items<circuit_t>(circuit_get_global_list()))
        if (!c->marked_for_close)
            circuit_mark_for_close(c, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
    smartlist_t *conns = get_connection_array();
    for (connection_t *c : smartlist_items<connection_t>(conns)) {
        if ((c->type == CONN_TYPE_AP || c->type == CONN_TYPE_EXIT) && !c->marked_for_close) {
            if (c->type == CONN_TYPE_AP)
                EDGE_TO_ENTRY_CONN(TO_EDGE_CONN(c))->socks_request->has_finished = 1;
            TO_EDGE_CONN(c)->edge_has_sent_end = 1;
            connection_mark_for_close(c);
        }
    }
    fuzz_or::condemn_conn(link);
    if (link2)
        fuzz_or::condemn_conn(link2);
    fuzz_or::close_condemned({link_peer});
    if (link2)
        (void)mox_close_socket(link2_peer);
    for (mox_socket_t s : peers)
        (void)mox_close_socket(s);
    peers.clear();
}

/* One input's circuit: on a fresh link (outgoing for an origin circuit), an origin circuit at
 * 0x1001 or a relay circuit at its last hop at 0x2001, with a stream at stream_id in
 * stream_state unless stream_state is negative; and the far hop's keys to seal cells with. */
struct circ_case {
    or_connection_t *link;
    mox_socket_t link_peer;
    circuit_t *circ;
    std::vector<mox_socket_t> peers;
    crypt_path_t sender;

    circ_case(bool at_origin, int stream_state, streamid_t stream_id)
    {
        link = fuzz_or::new_conn(at_origin ? 1 : 0, &link_peer);
        channel_t *chan = channel_tls_to_base(link->chan);
        if (at_origin) {
            origin_circuit_t *origin = new_origin(chan, 0x1001);
            circ = origin;
            if (stream_state >= 0)
                (void)new_stream(CONN_TYPE_AP, stream_state, circ, origin->cpath, stream_id, peers);
        } else {
            circ = new_exit_circuit(chan, 0x2001);
            if (stream_state >= 0)
                (void)new_stream(CONN_TYPE_EXIT, stream_state, circ, nullptr, stream_id, peers);
        }
        far_keys(&sender);
    }
    ~circ_case()
    {
        finish(link, link_peer, peers);
        release(&sender);
    }
    circ_case(const circ_case &) = delete;
    circ_case &operator=(const circ_case &) = delete;
};

} // namespace fuzz_circ

#endif
