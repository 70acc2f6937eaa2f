/* A circuit client for a running mox relay: an anonymous v3 link from the TLS library, with the
 * circuit handshakes, bodies and relay-cell crypto of the project's own library on top.
 *
 *   circuits HOST PORT DATADIR   CREATE_FAST and CREATE2 (nmox) circuits: the replies must
 *                                complete the client's handshake; DROP and stream SENDME cells
 *                                must be taken (a hundred DATA cells after them are answered
 *                                with a circuit SENDME); a second create request for an open
 *                                circuit is ignored; our DESTROY frees a circuit id at once; a
 *                                request for an nmox key the relay lacks gets a reply that
 *                                fails the client's check; eight RELAY_EARLY cells pass and the
 *                                ninth closes the circuit; a circuit SENDME the relay never
 *                                asked for, and a cell changed in flight, close theirs.
 *   burst HOST PORT DATADIR N [M]
 *                                N CREATE2 cells at once; with M, then "sent N" on stdout, a
 *                                line awaited on stdin, and M more. Prints how the relay
 *                                answered them all: "created2 C destroyed-5 R destroyed-other O
 *                                unanswered U bad-replies B".
 *   edge HOST PORT DATADIR       relay messages for the relay itself on a CREATE_FAST circuit:
 *                                BEGIN, BEGIN_DIR and RESOLVE are answered by the relay's stream
 *                                side (END MOXPROTOCOL for a BEGIN on a circuit's first hop,
 *                                CONNECTED for BEGIN_DIR at a directory relay, a RESOLVED error
 *                                for a name that is not resolved), TRUNCATE with TRUNCATED (REQUESTED);
 *                                BEGIN on stream 0, an unknown command, an EXTEND2 in a plain
 *                                RELAY cell and EXTENDED2 are dropped and the circuit carries on.
 *   dir HOST PORT DATADIR        one HTTP request, read from stdin, to the relay's directory
 *                                server through BEGIN_DIR on a CREATE_FAST circuit; the answer,
 *                                up to the stream's END, on stdout.
 *   rend HOST PORT DATADIR       the relay as introduction and rendezvous point: a service
 *                                circuit's signed ESTABLISH_INTRO is acknowledged, a client's
 *                                INTRODUCE1 reaches the service unchanged as INTRODUCE2 and is
 *                                acknowledged, a second one on that circuit closes it; a
 *                                RENDEZVOUS1 for the client's cookie reaches the client as
 *                                RENDEZVOUS2, both ends derive the joined keys, and data sent
 *                                end to end over the virtual hop crosses the splice both ways.
 *   rate HOST PORT DATADIR N     N CREATE2 cells at once, timed from the first write to the last
 *                                CREATED2, against as many pairs of raw X25519 derivations (the
 *                                public-key work of the relay's side) in this process: prints
 *                                both rates and their ratio.
 *
 * DATADIR is the relay's data directory, for its fingerprint and its nmox onion key. The exit
 * status is 0 when every expectation of the mode held (for burst: every answer was well formed),
 * 1 otherwise. Every wait is bounded. */
#include "link_client.h"

#include <openssl/evp.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/util.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/circuit/onion.h"
#include "or/link/cell.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/rend/rend_msg.h"

namespace
{

using namespace link_client;

constexpr uint8_t DESTROY = 4;
constexpr uint8_t REASON_MOXPROTOCOL = 1;
constexpr uint8_t REASON_RESOURCELIMIT = 5;

/* What the client knows of the relay: its identity and nmox onion key. */
extend_info_t relay_info(const char *datadir)
{
    extend_info_t info;
    memset(&info, 0, sizeof(info));
    std::ifstream fp(std::string(datadir) + "/fingerprint");
    std::string nickname, hex;
    if (!(fp >> nickname >> hex) ||
        base16_decode(info.identity_digest, DIGEST_LEN, hex.data(), hex.size()) < 0)
        die("the relay's fingerprint file");
    curve25519_keypair_t kp;
    char *tag = nullptr;
    const std::string key_file = std::string(datadir) + "/keys/secret_onion_key_nmox";
    if (curve25519_keypair_read_from_file(&kp, &tag, key_file.c_str()) < 0)
        die("the relay's nmox key file");
    info.curve25519_onion_key = kp.pubkey;
    memwipe(&kp, 0, sizeof(kp));
    mox_free(tag);
    return info;
}

bytes packed(const cell_t &c)
{
    packed_cell_t p;
    cell_pack(&p, &c, 1);
    return bytes(p.body, get_cell_network_size(1));
}

/* A circuit of one hop from this client. */
struct circuit {
    circuit() = default;
    circuit(const circuit &) = delete;
    circuit &operator=(const circuit &) = delete;
    uint32_t id = 0;
    crypt_path_t hop{};
    uint8_t nonce[DIGEST_LEN] = {0}; /* the handshake's KH: the relay's rend_circ_nonce */
    ~circuit()
    {
        crypto_cipher_free(hop.f_crypto);
        crypto_cipher_free(hop.b_crypto);
        crypto_digest_free(hop.f_digest);
        crypto_digest_free(hop.b_digest);
        onion_handshake_state_release(&hop.handshake_state);
    }
};

/* The CREATE_FAST or CREATE2 cell of a new handshake of type for circ. */
bytes create_cell(circuit &circ, int type, const extend_info_t &relay)
{
    uint8_t skin[CREATE_CELL_MAX_HANDSHAKE_LEN];
    const int len = onion_skin_create(type, &relay, &circ.hop.handshake_state, skin);
    if (len < 0)
        die("onion_skin_create");
    create_cell_t create;
    create_cell_init(&create, type == ONION_HANDSHAKE_TYPE_FAST ? CELL_CREATE_FAST : CELL_CREATE2,
                     (uint16_t)type, (uint16_t)len, skin);
    cell_t c;
    memset(&c, 0, sizeof(c));
    if (create_cell_format(&c, &create) < 0)
        die("create_cell_format");
    c.circ_id = circ.id;
    return packed(c);
}

/* The next cell for circuit id, skipping link padding and other circuits' cells. */
bool next_cell_of(tls_link &l, uint32_t id, cell &out, int seconds = 10)
{
    const auto deadline = clk::now() + std::chrono::seconds(seconds);
    while (clk::now() < deadline) {
        if (!next_cell(l, 4, out, seconds))
            return false;
        if (out.circ_id == id && !is_var(out.command, 4) && out.command != 0)
            return true;
    }
    return false;
}

cell_t unpacked(const cell &c)
{
    cell_t out;
    cell_unpack(&out, c.wire.data(), 1);
    return out;
}

/* Completes circ's handshake from a CREATED-type cell: false with the reason printed when the
 * cell is not the answer expected or the reply does not complete the handshake. */
bool finish_handshake(circuit &circ, const cell &c, uint8_t want_command)
{
    if (c.command != want_command) {
        printf("circuit %u: got cell %d instead of %d\n", circ.id, c.command, want_command);
        return false;
    }
    const cell_t raw = unpacked(c);
    created_cell_t created;
    if (created_cell_parse(&created, &raw) < 0) {
        printf("circuit %u: unparseable reply\n", circ.id);
        return false;
    }
    uint8_t keys[CPATH_KEY_MATERIAL_LEN], kh[DIGEST_LEN];
    const char *msg = nullptr;
    const int type = circ.hop.handshake_state.tag;
    if (onion_skin_client_handshake(type, &circ.hop.handshake_state, created.reply,
                                    created.handshake_len, keys, sizeof(keys), kh, &msg) < 0) {
        printf("circuit %u: the reply does not complete the handshake (%s)\n", circ.id,
               msg ? msg : "no message");
        return false;
    }
    onion_handshake_state_release(&circ.hop.handshake_state);
    memcpy(circ.nonce, kh, DIGEST_LEN);
    const bool ok = circuit_init_cpath_crypto(&circ.hop, (const char *)keys, 0) == 0;
    memwipe(keys, 0, sizeof(keys));
    return ok;
}

/* A relay cell for circ with the header and body in clear. */
cell_t clear_relay_cell(const circuit &circ, uint8_t cell_command, uint8_t relay_command,
                        uint16_t stream_id, const bytes &body)
{
    cell_t c;
    memset(&c, 0, sizeof(c));
    c.circ_id = circ.id;
    c.command = cell_command;
    relay_header_t rh;
    memset(&rh, 0, sizeof(rh));
    rh.command = relay_command;
    rh.stream_id = stream_id;
    rh.length = (uint16_t)body.size();
    relay_header_pack(c.payload, &rh);
    memcpy(c.payload + RELAY_HEADER_SIZE, body.data(), body.size());
    return c;
}

/* A relay cell toward the hop, encrypted; with corrupt, one byte changed after encryption. */
bytes relay_cell(circuit &circ, uint8_t cell_command, uint8_t relay_command, uint16_t stream_id,
                 const bytes &body = bytes(), bool corrupt = false)
{
    cell_t c = clear_relay_cell(circ, cell_command, relay_command, stream_id, body);
    relay_set_digest(circ.hop.f_digest, &c);
    crypto_cipher_crypt_inplace(circ.hop.f_crypto, (char *)c.payload, CELL_PAYLOAD_SIZE);
    if (corrupt)
        c.payload[200] ^= 0x01;
    return packed(c);
}

/* Removes the hop's layer from a RELAY cell: true when it is then a recognized message. */
bool decrypt_relay_cell(circuit &circ, const cell &c, relay_header_t &rh, bytes &body)
{
    cell_t raw = unpacked(c);
    crypto_cipher_crypt_inplace(circ.hop.b_crypto, (char *)raw.payload, CELL_PAYLOAD_SIZE);
    relay_header_unpack(&rh, raw.payload);
    if (rh.recognized != 0 || !relay_digest_matches(circ.hop.b_digest, &raw) ||
        rh.length > RELAY_PAYLOAD_SIZE)
        return false;
    body.assign((const char *)raw.payload + RELAY_HEADER_SIZE, rh.length);
    return true;
}

/* Reads a relay cell from the hop: true when it decrypts to a recognized message. */
bool read_relay_cell(tls_link &l, circuit &circ, relay_header_t &rh, bytes &body, uint8_t &command)
{
    cell c;
    if (!next_cell_of(l, circ.id, c))
        return false;
    command = c.command;
    return c.command == CELL_RELAY && decrypt_relay_cell(circ, c, rh, body);
}

/* Sends a circuit window's increment of DATA cells for a stream the hop does not know, which it
 * must answer with a circuit SENDME while the circuit is open and every cell before them was
 * taken in order (the running digest covers them all). */
bool answers_with_sendme(tls_link &l, circuit &circ)
{
    constexpr uint16_t UNKNOWN_STREAM = 9;
    bytes batch;
    for (int i = 0; i < CIRCWINDOW_INCREMENT; ++i)
        batch += relay_cell(circ, CELL_RELAY, RELAY_COMMAND_DATA, UNKNOWN_STREAM, bytes("data"));
    send_bytes(l, batch);
    relay_header_t rh;
    bytes body;
    uint8_t command = 0;
    if (!read_relay_cell(l, circ, rh, body, command)) {
        printf("circuit %u: no recognized answer to the DATA cells (cell %d)\n", circ.id, command);
        return false;
    }
    if (rh.command != RELAY_COMMAND_SENDME || rh.stream_id != 0) {
        printf("circuit %u: DATA answered with relay command %d on stream %d\n", circ.id,
               rh.command, rh.stream_id);
        return false;
    }
    return true;
}

/* True when the relay destroys circ with reason. */
bool destroyed_with(tls_link &l, circuit &circ, uint8_t reason)
{
    cell c;
    if (!next_cell_of(l, circ.id, c)) {
        printf("circuit %u: still open\n", circ.id);
        return false;
    }
    if (c.command != DESTROY || (uint8_t)c.payload[0] != reason) {
        printf("circuit %u: got cell %d (byte %d) instead of DESTROY with reason %d\n", circ.id,
               c.command, (uint8_t)c.payload[0], reason);
        return false;
    }
    return true;
}

bool check(bool ok, const char *what)
{
    printf("%s: %s\n", what, ok ? "ok" : "FAILED");
    return ok;
}

/* Opens circ with a handshake of type; false (printed) when the relay does not answer it. */
bool open_circuit(tls_link &l, circuit &circ, uint32_t id, int type, const extend_info_t &relay)
{
    circ.id = id;
    send_bytes(l, create_cell(circ, type, relay));
    cell c;
    if (!next_cell_of(l, id, c)) {
        printf("circuit %u: no answer to the create cell\n", id);
        return false;
    }
    return finish_handshake(circ, c,
                            type == ONION_HANDSHAKE_TYPE_FAST ? CELL_CREATED_FAST : CELL_CREATED2);
}

int mode_circuits(const char *host, int port, const char *datadir)
{
    const extend_info_t relay = relay_info(datadir);
    tls_link l;
    open_anonymous_v3(l, host, port);
    bool ok = true;
    uint32_t next_id = 0x80000001u;

    /* Each handshake, then cells the relay takes without answering, then one it answers. */
    struct {
        int type;
        const char *name;
    } const handshakes[] = {{ONION_HANDSHAKE_TYPE_FAST, "CREATE_FAST"},
                            {ONION_HANDSHAKE_TYPE_NMOX, "CREATE2 (nmox)"}};
    for (const auto &h : handshakes) {
        circuit circ;
        const bool opened = open_circuit(l, circ, next_id++, h.type, relay);
        ok &= check(opened, h.name);
        if (!opened)
            continue;
        send_bytes(l, relay_cell(circ, CELL_RELAY, RELAY_COMMAND_DROP, 0, bytes("dropped")));
        send_bytes(l, relay_cell(circ, CELL_RELAY, RELAY_COMMAND_SENDME, 7));
        send_bytes(l, relay_cell(circ, CELL_RELAY_EARLY, RELAY_COMMAND_DROP, 0));
        ok &= check(answers_with_sendme(l, circ), "DROP, stream SENDME and RELAY_EARLY taken");
    }

    /* A second create request for an open circuit is dropped unanswered, and the circuit
     * carries on. */
    {
        circuit circ, again;
        bool ok_here = open_circuit(l, circ, next_id++, ONION_HANDSHAKE_TYPE_FAST, relay);
        again.id = circ.id;
        if (ok_here)
            send_bytes(l, create_cell(again, ONION_HANDSHAKE_TYPE_FAST, relay));
        ok &= check(ok_here && answers_with_sendme(l, circ),
                    "a create request for a circuit in use is ignored");
    }

    /* Our DESTROY frees the circuit's id on the relay at once. */
    {
        const uint32_t id = next_id++;
        circuit first, second;
        bool reused = open_circuit(l, first, id, ONION_HANDSHAKE_TYPE_FAST, relay);
        if (reused)
            send_bytes(l, fixed_cell(1, DESTROY, bytes(1, '\0'), id));
        reused = reused && open_circuit(l, second, id, ONION_HANDSHAKE_TYPE_NMOX, relay) &&
                 answers_with_sendme(l, second);
        ok &= check(reused, "a circuit id is usable again right after our DESTROY");
    }

    /* A request for an nmox key the relay does not have gets a reply that cannot complete. */
    {
        extend_info_t stranger = relay;
        curve25519_keypair_t kp;
        if (curve25519_keypair_generate(&kp, 0) < 0)
            die("curve25519_keypair_generate");
        stranger.curve25519_onion_key = kp.pubkey;
        memwipe(&kp, 0, sizeof(kp));
        circuit circ;
        circ.id = next_id++;
        send_bytes(l, create_cell(circ, ONION_HANDSHAKE_TYPE_NMOX, stranger));
        cell c;
        const bool answered = next_cell_of(l, circ.id, c) && c.command == CELL_CREATED2;
        ok &= check(answered && !finish_handshake(circ, c, CELL_CREATED2),
                    "an unknown nmox key gets a CREATED2 that fails the client's check");
    }

    /* The RELAY_EARLY budget of a circuit: eight pass, the ninth closes it. */
    {
        circuit circ;
        if (open_circuit(l, circ, next_id++, ONION_HANDSHAKE_TYPE_NMOX, relay)) {
            for (int i = 0; i < 8; ++i)
                send_bytes(l, relay_cell(circ, CELL_RELAY_EARLY, RELAY_COMMAND_DROP, 0));
            ok &= check(answers_with_sendme(l, circ), "eight RELAY_EARLY cells pass");
            send_bytes(l, relay_cell(circ, CELL_RELAY_EARLY, RELAY_COMMAND_DROP, 0));
            ok &= check(destroyed_with(l, circ, REASON_MOXPROTOCOL),
                        "the ninth RELAY_EARLY cell closes the circuit");
        } else {
            ok = check(false, "a circuit for RELAY_EARLY cells");
        }
    }

    /* Cells a relay must not take. */
    struct {
        uint8_t relay_command;
        uint16_t stream_id;
        bool corrupt;
        const char *name;
    } const refused[] = {
        {RELAY_COMMAND_SENDME, 0, false, "a circuit SENDME the relay never asked for"},
        {RELAY_COMMAND_DROP, 0, true, "a DROP changed in flight"},
    };
    for (const auto &r : refused) {
        circuit circ;
        if (!open_circuit(l, circ, next_id++, ONION_HANDSHAKE_TYPE_FAST, relay)) {
            ok = check(false, r.name);
            continue;
        }
        send_bytes(l,
                   relay_cell(circ, CELL_RELAY, r.relay_command, r.stream_id, bytes(), r.corrupt));
        ok &= check(destroyed_with(l, circ, REASON_MOXPROTOCOL), r.name);
    }
    return ok ? 0 : 1;
}

/* Reads whatever the relay has sent without waiting, into l.in. */
void drain_ready(tls_link &l)
{
    char buf[16384];
    for (;;) {
        pollfd p = {l.fd, POLLIN, 0};
        if (SSL_pending(l.ssl) <= 0 && poll(&p, 1, 0) <= 0)
            return;
        const int r = SSL_read(l.ssl, buf, sizeof(buf));
        if (r <= 0) {
            ERR_clear_error();
            return;
        }
        l.in.append(buf, (size_t)r);
    }
}

/* Sends n CREATE2 cells from first_id on, all with the same request, in large writes. */
void send_creates(tls_link &l, const bytes &create_template, uint32_t first_id, int n)
{
    constexpr int CELLS_PER_WRITE = 32;
    bytes batch;
    for (int i = 0; i < n; ++i) {
        bytes c = create_template;
        const uint32_t id = first_id + (uint32_t)i;
        c[0] = (char)(id >> 24);
        c[1] = (char)(id >> 16);
        c[2] = (char)(id >> 8);
        c[3] = (char)id;
        batch += c;
        if ((i + 1) % CELLS_PER_WRITE == 0 || i + 1 == n) {
            send_bytes(l, batch);
            batch.clear();
            drain_ready(l);
        }
    }
}

/* How the relay answered a run of create requests. */
struct tally {
    int created = 0, destroyed5 = 0, destroyed_other = 0, bad = 0, answers = 0;
};

/* Reads the answers to total requests from first_id on, for at most two minutes; with verify,
 * each CREATED2 must complete the handshake of state. */
tally collect_answers(tls_link &l, const circuit &state, uint32_t first_id, int total, bool verify)
{
    tally t;
    std::vector<uint8_t> answered((size_t)total, 0);
    const auto deadline = clk::now() + std::chrono::seconds(120);
    while (t.answers < total && clk::now() < deadline) {
        cell c;
        if (!next_cell(l, 4, c, 30))
            break;
        if (c.command == 0 || is_var(c.command, 4))
            continue;
        const uint64_t idx = (uint64_t)c.circ_id - first_id;
        if (c.circ_id < first_id || idx >= (uint64_t)total || answered[idx]) {
            ++t.bad; /* an answer for no circuit of ours, or a second one */
            continue;
        }
        answered[idx] = 1;
        ++t.answers;
        if (c.command == DESTROY) {
            ++((uint8_t)c.payload[0] == REASON_RESOURCELIMIT ? t.destroyed5 : t.destroyed_other);
            continue;
        }
        const cell_t raw = unpacked(c);
        created_cell_t reply;
        uint8_t keys[CPATH_KEY_MATERIAL_LEN], kh[DIGEST_LEN];
        if (c.command != CELL_CREATED2 || created_cell_parse(&reply, &raw) < 0 ||
            (verify && onion_skin_client_handshake(
                           ONION_HANDSHAKE_TYPE_NMOX, &state.hop.handshake_state, reply.reply,
                           reply.handshake_len, keys, sizeof(keys), kh, nullptr) < 0))
            ++t.bad;
        else
            ++t.created;
        memwipe(keys, 0, sizeof(keys));
    }
    return t;
}

constexpr uint32_t FIRST_ID = 0x80000001u;

/* One request serves every circuit of a burst: the relay answers each with its own reply, and
 * the one client state checks them all. */
bytes burst_request(circuit &state, const extend_info_t &relay)
{
    state.id = FIRST_ID;
    return create_cell(state, ONION_HANDSHAKE_TYPE_NMOX, relay);
}

int mode_burst(const char *host, int port, const char *datadir, int n, int m)
{
    const extend_info_t relay = relay_info(datadir);
    tls_link l;
    open_anonymous_v3(l, host, port);
    circuit state;
    const bytes create = burst_request(state, relay);

    send_creates(l, create, FIRST_ID, n);
    if (m > 0) {
        printf("sent %d\n", n);
        fflush(stdout);
        std::string line;
        if (!std::getline(std::cin, line))
            die("no go-ahead on stdin");
        send_creates(l, create, FIRST_ID + (uint32_t)n, m);
    }
    const tally t = collect_answers(l, state, FIRST_ID, n + m, true);
    printf("created2 %d destroyed-5 %d destroyed-other %d unanswered %d bad-replies %d\n",
           t.created, t.destroyed5, t.destroyed_other, n + m - t.answers, t.bad);
    return t.bad == 0 ? 0 : 1;
}

/* The raw work of the relay's side of one nmox handshake: two X25519 derivations. */
void two_raw_x25519(EVP_PKEY *y, EVP_PKEY *b, const uint8_t *peer_bytes)
{
    for (EVP_PKEY *own : {y, b}) {
        unsigned char shared[32];
        size_t len = sizeof(shared);
        EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_bytes, 32);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
        if (!peer || !ctx || EVP_PKEY_derive_init(ctx) != 1 ||
            EVP_PKEY_derive_set_peer(ctx, peer) != 1 || EVP_PKEY_derive(ctx, shared, &len) != 1)
            die("X25519 derivation");
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(peer);
    }
}

int mode_rate(const char *host, int port, const char *datadir, int n)
{
    const extend_info_t relay = relay_info(datadir);
    tls_link l;
    open_anonymous_v3(l, host, port);
    circuit state;
    const bytes create = burst_request(state, relay);

    const auto t0 = clk::now();
    send_creates(l, create, FIRST_ID, n);
    const tally t = collect_answers(l, state, FIRST_ID, n, false);
    const std::chrono::duration<double> relay_time = clk::now() - t0;
    if (t.created != n) {
        printf("only %d of %d requests were answered with CREATED2\n", t.created, n);
        return 1;
    }

    EVP_PKEY *y = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    EVP_PKEY *b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!y || !b)
        die("X25519 key generation");
    const uint8_t *X = (const uint8_t *)create.data() + 4 + 1 + 4 + DIGEST_LEN + 32;
    const auto t1 = clk::now();
    for (int i = 0; i < n; ++i)
        two_raw_x25519(y, b, X);
    const std::chrono::duration<double> raw_time = clk::now() - t1;
    EVP_PKEY_free(y);
    EVP_PKEY_free(b);

    const double relay_rate = n / relay_time.count(), raw_rate = n / raw_time.count();
    printf("CREATE2 answered over one link by a one-worker relay: %.0f/s; two raw X25519 "
           "derivations: %.0f/s; ratio %.3f\n",
           relay_rate, raw_rate, relay_rate / raw_rate);
    return 0;
}

int mode_edge(const char *host, int port, const char *datadir)
{
    const extend_info_t relay = relay_info(datadir);
    tls_link l;
    open_anonymous_v3(l, host, port);
    circuit circ;
    if (!check(open_circuit(l, circ, 0x80000001u, ONION_HANDSHAKE_TYPE_FAST, relay),
               "CREATE_FAST"))
        return 1;

    /* Dropped without an answer: a wrong answer would come before the first expected one. */
    send_bytes(l, relay_cell(circ, CELL_RELAY, RELAY_COMMAND_BEGIN, 0, bytes("a.example:80", 13)));
    send_bytes(l, relay_cell(circ, CELL_RELAY, 99, 0, bytes("future")));
    send_bytes(l, relay_cell(circ, CELL_RELAY, RELAY_COMMAND_EXTEND2, 0, bytes(60, '\0')));
    send_bytes(l, relay_cell(circ, CELL_RELAY, RELAY_COMMAND_EXTENDED2, 0, bytes(2, '\0')));

    struct {
        const char *name;
        uint8_t command;
        uint16_t stream_id;
        bytes body;
        uint8_t want_command;
        bytes want_body;
    } const asked[] = {
        {"BEGIN refused on the first hop", RELAY_COMMAND_BEGIN, 1, bytes("a.example:80", 13),
         RELAY_COMMAND_END, bytes("\x0d", 1)},
        {"BEGIN_DIR connected to the relay's directory server", RELAY_COMMAND_BEGIN_DIR, 2,
         bytes(), RELAY_COMMAND_CONNECTED, bytes()},
        {"RESOLVE answered with an error", RELAY_COMMAND_RESOLVE, 3, bytes("a.example", 10),
         RELAY_COMMAND_RESOLVED, bytes("\xf1\x18" "Error resolving hostname" "\0\0\0\x3c", 30)},
        {"TRUNCATE answered with TRUNCATED", RELAY_COMMAND_TRUNCATE, 0, bytes("\x03", 1),
         RELAY_COMMAND_TRUNCATED, bytes("\x03", 1)},
    };
    bool ok = true;
    for (const auto &a : asked) {
        send_bytes(l, relay_cell(circ, CELL_RELAY, a.command, a.stream_id, a.body));
        relay_header_t rh;
        bytes body;
        uint8_t command = 0;
        const bool got = read_relay_cell(l, circ, rh, body, command);
        const bool right = got && rh.command == a.want_command && rh.stream_id == a.stream_id &&
                           body == a.want_body;
        if (got && !right)
            printf("%s: got relay command %d on stream %d with %zu bytes\n", a.name, rh.command,
                   rh.stream_id, body.size());
        ok &= check(right, a.name);
    }
    ok &= check(answers_with_sendme(l, circ), "the circuit still carries cells");
    return ok ? 0 : 1;
}

/* One directory request through BEGIN_DIR: the request in DATA cells, the answer until END. */
int mode_dir(const char *host, int port, const char *datadir)
{
    const std::string request((std::istreambuf_iterator<char>(std::cin)),
                              std::istreambuf_iterator<char>());
    const extend_info_t relay = relay_info(datadir);
    tls_link l;
    open_anonymous_v3(l, host, port);
    circuit circ;
    if (!open_circuit(l, circ, 0x80000001u, ONION_HANDSHAKE_TYPE_FAST, relay))
        return 1;
    constexpr uint16_t STREAM = 1;
    send_bytes(l, relay_cell(circ, CELL_RELAY, RELAY_COMMAND_BEGIN_DIR, STREAM));
    relay_header_t rh;
    bytes body;
    uint8_t command = 0;
    if (!read_relay_cell(l, circ, rh, body, command) || rh.command != RELAY_COMMAND_CONNECTED) {
        fprintf(stderr, "BEGIN_DIR was not connected\n");
        return 1;
    }
    // The request fits the stream window: a directory request is far below 500 cells.
    for (size_t off = 0; off < request.size(); off += RELAY_PAYLOAD_SIZE) {
        const size_t n = std::min<size_t>(RELAY_PAYLOAD_SIZE, request.size() - off);
        send_bytes(l, relay_cell(circ, CELL_RELAY, RELAY_COMMAND_DATA, STREAM,
                                 bytes(request.data() + off, n)));
    }
    std::string answer;
    // Bounded: an answer longer than this many cells is not a directory answer we ask for.
    for (int i = 0; i < 1000; ++i) {
        if (!read_relay_cell(l, circ, rh, body, command)) {
            fprintf(stderr, "the stream ended without END\n");
            return 1;
        }
        if (rh.stream_id != STREAM)
            continue;
        if (rh.command == RELAY_COMMAND_END) {
            fwrite(answer.data(), 1, answer.size(), stdout);
            return 0;
        }
        if (rh.command == RELAY_COMMAND_DATA)
            answer.append(body.data(), body.size());
    }
    fprintf(stderr, "no END after 1000 cells\n");
    return 1;
}

/* ---- The relay as introduction and rendezvous point ---- */

/* A relay message for the far end of a joined circuit: stamped and encrypted at the virtual hop,
 * then encrypted for the relay, which cannot recognize it and passes it across the splice. */
bytes spliced_cell(circuit &circ, crypt_path_t &virt, uint8_t relay_command, const bytes &body)
{
    cell_t c = clear_relay_cell(circ, CELL_RELAY, relay_command, 0, body);
    relay_set_digest(virt.f_digest, &c);
    crypto_cipher_crypt_inplace(virt.f_crypto, (char *)c.payload, CELL_PAYLOAD_SIZE);
    crypto_cipher_crypt_inplace(circ.hop.f_crypto, (char *)c.payload, CELL_PAYLOAD_SIZE);
    return packed(c);
}

/* Reads a message from the far end: the relay's layer, then the virtual hop's, must leave a
 * recognized cell with the right digest. */
bool read_spliced(tls_link &l, circuit &circ, crypt_path_t &virt, relay_header_t &rh, bytes &body)
{
    cell c;
    if (!next_cell_of(l, circ.id, c) || c.command != CELL_RELAY)
        return false;
    cell_t raw = unpacked(c);
    crypto_cipher_crypt_inplace(circ.hop.b_crypto, (char *)raw.payload, CELL_PAYLOAD_SIZE);
    crypto_cipher_crypt_inplace(virt.b_crypto, (char *)raw.payload, CELL_PAYLOAD_SIZE);
    relay_header_unpack(&rh, raw.payload);
    if (rh.recognized != 0 || !relay_digest_matches(virt.b_digest, &raw) ||
        rh.length > RELAY_PAYLOAD_SIZE)
        return false;
    body.assign((const char *)raw.payload + RELAY_HEADER_SIZE, rh.length);
    return true;
}

/* Reads the next relay cell for any of circs: the circuit it came on when it decrypts to a
 * recognized message, else null. */
circuit *read_relay_cell_of(tls_link &l, std::initializer_list<circuit *> circs, relay_header_t &rh,
                            bytes &body)
{
    const auto deadline = clk::now() + std::chrono::seconds(10);
    while (clk::now() < deadline) {
        cell c;
        if (!next_cell(l, 4, c, 10))
            return nullptr;
        for (circuit *circ : circs) {
            if (c.circ_id == circ->id && c.command == CELL_RELAY)
                return decrypt_relay_cell(*circ, c, rh, body) ? circ : nullptr;
        }
    }
    return nullptr;
}

/* Sends a rendezvous message on circ and expects the answer want (with want_body) on answer_on. */
bool rend_exchange(tls_link &l, circuit &circ, uint8_t command, const bytes &body,
                   circuit &answer_on, uint8_t want, const bytes &want_body, const char *name)
{
    send_bytes(l, relay_cell(circ, CELL_RELAY, command, 0, body));
    relay_header_t rh;
    bytes got;
    uint8_t cell_command = 0;
    const bool read = read_relay_cell(l, answer_on, rh, got, cell_command);
    const bool right = read && rh.command == want && got == want_body;
    if (read && !right)
        printf("%s: got relay command %d with %zu bytes\n", name, rh.command, got.size());
    return check(right, name);
}

/* The joined circuit's virtual hop from the Diffie-Hellman exchange; false when KH differs. */
bool joined_hop(crypto_dh_t *ours, const uint8_t *theirs, int reverse, crypt_path_t &hop,
                uint8_t *kh)
{
    uint8_t keys[CPATH_KEY_MATERIAL_LEN];
    if (rend_msg_derive_joined_keys(LOG_WARN, ours, theirs, kh, keys) < 0)
        return false;
    memset(&hop, 0, sizeof(hop));
    hop.magic = CRYPT_PATH_MAGIC;
    const bool ok = circuit_init_cpath_crypto(&hop, (const char *)keys, reverse) == 0;
    memwipe(keys, 0, sizeof(keys));
    return ok;
}

/* Data over the splice one way: sent at from's virtual hop, read at to's. */
bool crosses(tls_link &l, circuit &from, crypt_path_t &from_hop, circuit &to, crypt_path_t &to_hop,
             const bytes &text, const char *name)
{
    send_bytes(l, spliced_cell(from, from_hop, RELAY_COMMAND_DATA, text));
    relay_header_t rh;
    bytes got;
    const bool ok = read_spliced(l, to, to_hop, rh, got) && rh.command == RELAY_COMMAND_DATA &&
                    got == text;
    return check(ok, name);
}

int mode_rend(const char *host, int port, const char *datadir)
{
    const extend_info_t relay = relay_info(datadir);
    tls_link l;
    open_anonymous_v3(l, host, port);
    circuit intro, introducer, rendezvous, service_rend;
    bool ok = open_circuit(l, intro, 0x80000011u, ONION_HANDSHAKE_TYPE_FAST, relay) &&
              open_circuit(l, introducer, 0x80000012u, ONION_HANDSHAKE_TYPE_FAST, relay) &&
              open_circuit(l, rendezvous, 0x80000013u, ONION_HANDSHAKE_TYPE_FAST, relay) &&
              open_circuit(l, service_rend, 0x80000014u, ONION_HANDSHAKE_TYPE_FAST, relay);
    if (!check(ok, "four circuits"))
        return 1;

    crypto_pk_t *key = crypto_pk_new();
    if (crypto_pk_generate_key(key) < 0)
        die("service key");
    uint8_t buf[RELAY_PAYLOAD_SIZE];
    const ssize_t n = rend_msg_encode_establish_intro(buf, sizeof(buf), key, intro.nonce);
    if (n < 0)
        die("ESTABLISH_INTRO");
    ok &= rend_exchange(l, intro, RELAY_COMMAND_ESTABLISH_INTRO, bytes((char *)buf, (size_t)n),
                        intro, RELAY_COMMAND_INTRO_ESTABLISHED, bytes(), "INTRO_ESTABLISHED");

    uint8_t cookie[REND_MSG_COOKIE_LEN];
    crypto_rand((char *)cookie, sizeof(cookie));
    ok &= rend_exchange(l, rendezvous, RELAY_COMMAND_ESTABLISH_RENDEZVOUS,
                        bytes((char *)cookie, sizeof(cookie)), rendezvous,
                        RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, bytes(), "RENDEZVOUS_ESTABLISHED");

    /* The client's introduction: a version 3 plaintext naming the cookie and g^x. */
    crypto_dh_t *client_dh = crypto_dh_new(DH_TYPE_REND);
    crypto_dh_t *service_dh = crypto_dh_new(DH_TYPE_REND);
    rend_msg_introduce_t plain;
    memset(&plain, 0, sizeof(plain));
    plain.version = 3;
    plain.rp_ipv4 = 0x7f000001;
    plain.rp_port = (uint16_t)port;
    memcpy(plain.rp_identity, relay.identity_digest, DIGEST_LEN);
    const uint8_t fake_key[140] = {0};
    plain.rp_onion_key = fake_key;
    plain.rp_onion_key_len = sizeof(fake_key);
    memcpy(plain.rend_cookie, cookie, sizeof(cookie));
    if (!client_dh || !service_dh ||
        crypto_dh_get_public(client_dh, (char *)plain.dh_public, REND_MSG_DH_LEN) < 0)
        die("Diffie-Hellman");
    uint8_t text[RELAY_PAYLOAD_SIZE];
    const ssize_t tlen = rend_msg_encode_introduce_plaintext(text, sizeof(text), &plain);
    const ssize_t ilen = tlen < 0 ? -1
                                  : rend_msg_encode_introduce1(buf, sizeof(buf), key,
                                                               {text, (size_t)tlen});
    if (ilen < 0)
        die("INTRODUCE1");
    const bytes introduce1((char *)buf, (size_t)ilen);
    /* The service's INTRODUCE2 and the client's ack travel on two circuits of one link, in
     * either order. */
    send_bytes(l, relay_cell(introducer, CELL_RELAY, RELAY_COMMAND_INTRODUCE1, 0, introduce1));
    bool forwarded = false, acked = false;
    for (int i = 0; i < 2; ++i) {
        relay_header_t rh;
        bytes got;
        circuit *on = read_relay_cell_of(l, {&intro, &introducer}, rh, got);
        forwarded |= on == &intro && rh.command == RELAY_COMMAND_INTRODUCE2 && got == introduce1;
        acked |= on == &introducer && rh.command == RELAY_COMMAND_INTRODUCE_ACK && got.empty();
    }
    ok &= check(forwarded, "INTRODUCE2 to the service");
    ok &= check(acked, "INTRODUCE_ACK to the client");
    send_bytes(l, relay_cell(introducer, CELL_RELAY, RELAY_COMMAND_INTRODUCE1, 0, introduce1));
    ok &= check(destroyed_with(l, introducer, REASON_MOXPROTOCOL),
                "a second INTRODUCE1 closes the circuit");

    /* The service decrypts the introduction, answers at the rendezvous point, and both ends
     * derive the joined keys. */
    uint8_t recovered[RELAY_PAYLOAD_SIZE];
    const ssize_t rlen = rend_msg_decrypt_introduce(
        recovered, sizeof(recovered), key,
        {reinterpret_cast<const uint8_t *>(introduce1.data()), introduce1.size()});
    rend_msg_introduce_t parsed;
    ok &= check(rlen > 0 &&
                    rend_msg_parse_introduce_plaintext(&parsed, {recovered, (size_t)rlen}) == 0 &&
                    memcmp(parsed.rend_cookie, cookie, sizeof(cookie)) == 0,
                "the service reads the introduction");
    uint8_t gy[REND_MSG_DH_LEN], kh_service[DIGEST_LEN], kh_client[DIGEST_LEN];
    crypt_path_t service_hop, client_hop;
    if (crypto_dh_get_public(service_dh, (char *)gy, sizeof(gy)) < 0 ||
        !joined_hop(service_dh, parsed.dh_public, 1, service_hop, kh_service))
        die("the service's joined keys");
    uint8_t r1[REND_MSG_RENDEZVOUS1_LEN];
    rend_msg_encode_rendezvous1(r1, cookie, gy, kh_service);
    ok &= rend_exchange(l, service_rend, RELAY_COMMAND_RENDEZVOUS1, bytes((char *)r1, sizeof(r1)),
                        rendezvous, RELAY_COMMAND_RENDEZVOUS2,
                        bytes((char *)r1 + REND_MSG_COOKIE_LEN, REND_MSG_RENDEZVOUS2_LEN),
                        "RENDEZVOUS2 to the client");
    ok &= check(joined_hop(client_dh, gy, 0, client_hop, kh_client) &&
                    memcmp(kh_client, kh_service, DIGEST_LEN) == 0,
                "both ends derive the same KH");

    ok &= crosses(l, rendezvous, client_hop, service_rend, service_hop, bytes("GET / HTTP/1.0"),
                  "client to service across the splice");
    ok &= crosses(l, service_rend, service_hop, rendezvous, client_hop, bytes("HTTP/1.0 200 OK"),
                  "service to client across the splice");

    for (crypt_path_t *hop : {&service_hop, &client_hop}) {
        crypto_cipher_free(hop->f_crypto);
        crypto_cipher_free(hop->b_crypto);
        crypto_digest_free(hop->f_digest);
        crypto_digest_free(hop->b_digest);
    }
    crypto_dh_free(client_dh);
    crypto_dh_free(service_dh);
    crypto_pk_free(key);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 5) {
        fprintf(stderr, "usage: %s circuits|edge|dir|rend|burst|rate HOST PORT DATADIR [N [M]]\n", argv[0]);
        return 2;
    }
    if (crypto_global_init(0, nullptr, nullptr) < 0)
        die("crypto_global_init");
    const std::string mode = argv[1];
    const char *host = argv[2];
    const int port = atoi(argv[3]);
    const char *datadir = argv[4];
    if (mode == "circuits" && argc == 5)
        return mode_circuits(host, port, datadir);
    if (mode == "edge" && argc == 5)
        return mode_edge(host, port, datadir);
    if (mode == "dir" && argc == 5)
        return mode_dir(host, port, datadir);
    if (mode == "rend" && argc == 5)
        return mode_rend(host, port, datadir);
    if (mode == "rate" && argc == 6)
        return mode_rate(host, port, datadir, atoi(argv[5]));
    if (mode == "burst" && (argc == 6 || argc == 7))
        return mode_burst(host, port, datadir, atoi(argv[5]), argc == 7 ? atoi(argv[6]) : 0);
    fprintf(stderr, "unknown mode or arguments\n");
    return 2;
}
