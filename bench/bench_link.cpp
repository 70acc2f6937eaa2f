/* Fixed cells through one established link on loopback, both directions at once: each side
 * queues relay cells on a circuit, the multiplexer flushes them to its TLS channel, TLS carries
 * them over a loopback TCP connection, and the other side cuts them from its input and hands them
 * to its channel's cell handler. Both ends are OR connections of this process, opened by the
 * daemon's own link handshake (v3, link protocol 4, so 514-byte cells) and driven through its read
 * and write callbacks. The baseline, in the same run and alternating with it: a plain pair of
 * TLS 1.2 connections with the same AES-GCM suite that write and read 514-byte records, each one
 * its own SSL_write. The ratio is the baseline's time over ours (goal: at least 0.8). */
#define MAIN_LOOP_PRIVATE
#define DI_OPS_PRIVATE
#include "bench_pair.h"

#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/command.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/link/scheduler.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/relay/router.h"

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

/* Cells each side sends per iteration. */
constexpr int kBatch = 64;
// Four bytes of circuit ID, one of command and 509 of payload. This holds only with the wide
// circuit IDs of link protocol 4, which open_mox_link checks for.
constexpr size_t kCell = 514;

// Aborts in every build, unlike assert(), so callers can put calls with side effects inside the
// condition. OpenSSL's error queue is printed too, since many of the checked steps are TLS ones.
void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "bench_link: %s\n", what);
        ERR_print_errors_fp(stderr);
        abort();
    }
}

void setup_process()
{
    init_logging(1);
    check(crypto_early_init() == 0, "crypto");
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    connection_lists_init();
    or_options_t *o = options_new();
    o->command = CMD_VERIFY_CONFIG;
    o->DataDirectory = mox_strdup("/nonexistent/mox-bench-link");
    o->Nickname = mox_strdup("bench");
    char *msg = nullptr;
    check(set_options(o, &msg) == 0, "options");
    or_options_t *opt = get_options_mutable();
    opt->ORPort_set = 1;
    opt->MaxMemInQueues = UINT64_C(8) << 30;
    // Three quarters of the limit: 8 GiB / 4 * 3 = 6 GiB. Both are set on the live options after
    // set_options, far above the few tens of kilobytes that a batch queues.
    opt->MaxMemInQueues_low_threshold = opt->MaxMemInQueues / 4 * 3;
    update_approx_time(time(nullptr));
    scheduler_init();
    mox_tls_init();
    crypto_pk_t *id = crypto_pk_new();
    check(crypto_pk_generate_key_with_bits(id, 1024) == 0, "identity key");
    set_server_identity_key(id);
    set_client_identity_key(crypto_pk_dup_key(id));
    check(router_initialize_tls_context() == 0, "TLS contexts");
}

/* Writes go out at once, as on a busy link: no waiting for the peer's acknowledgement. */
void no_delay(int fd)
{
    const int one = 1;
    check(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0, "TCP_NODELAY");
}

// The zero timeout makes this a pure test that never waits. A hang-up or socket error also makes
// poll return above 0, so the read callback gets to see it.
bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

/* ---- Our link ---- */

struct mox_link_t {
    // In each pair, index 0 is the end that connected and index 1 the end that was accepted.
    or_connection_t *end[2] = {nullptr, nullptr};
    channel_t *chan[2] = {nullptr, nullptr};
    or_circuit_t *circ[2] = {nullptr, nullptr};
    // Running totals, never reset between batches. received[k] counts arrivals at side k, so it
    // has to catch up with sent of the other side.
    uint64_t received[2] = {0, 0};
    uint64_t sent[2] = {0, 0};
    // One template for both sides; mox_batch rewrites its circuit ID before queueing for each of
    // them.
    cell_t cell;
};
mox_link_t mox_link;

// Stands in for the daemon's cell handler once the link is open: it counts the arrival and drops
// the cell, so no relay processing enters the timing. A channel other than chan[0] counts as side
// 1.
void count_cell(channel_t *chan, cell_t *)
{
    ++mox_link.received[chan == mox_link.chan[0] ? 0 : 1];
}

/* One round of every callback that has something to do. */
void step(connection_t *listener)
{
    if (listener && readable(listener->s))
        conn_read_callback(listener->s, 0, listener);
    for (or_connection_t *c : mox_link.end) {
        if (!c)
            continue;
        // Bytes that TLS has already taken off the socket don't show in poll, so they are asked
        // for separately. Without that test, cells held there could wait forever for a socket that
        // has nothing more to deliver.
        if (readable(c->s) || (c->tls && mox_tls_get_pending_bytes(c->tls) > 0))
            conn_read_callback(c->s, 0, TO_CONN(c));
        if (connection_is_writing(TO_CONN(c)))
            conn_write_callback(c->s, 0, TO_CONN(c));
    }
}

// Connects the process to itself and drives both ends of the handshake from this one thread. Only
// when both are open does it swap in the counting handler and make one circuit per side.
void open_mox_link()
{
    const mox_socket_t s = mox_open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    check(SOCKET_OK(s), "listening socket");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    // The port was left at 0, so bind picks a free one and getsockname reads it back for the
    // connect below.
    check(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 && listen(s, 4) == 0 &&
              getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len) == 0 &&
              set_socket_nonblocking(s) == 0,
          "listen");
    connection_t *listener = TO_CONN(listener_connection_new(CONN_TYPE_OR_LISTENER, AF_INET));
    listener->s = s;
    mox_addr_from_ipv4h(&listener->addr, INADDR_LOOPBACK);
    listener->port = ntohs(sin.sin_port);
    listener->address = mox_strdup("127.0.0.1");
    check(connection_add(listener) == 0, "listener");

    mox_addr_t lo;
    mox_addr_from_ipv4h(&lo, INADDR_LOOPBACK);
    /* Both ends are this process, whose relay would refuse to connect to itself. */
    get_options_mutable()->ORPort_set = 0;
    channel_t *chan = channel_tls_connect(&lo, listener->port, router_get_my_id_digest());
    get_options_mutable()->ORPort_set = 1;
    check(chan, "connect");
    mox_link.end[0] = channel_tls_from_base(chan)->conn;
    for (int i = 0; i < 100000; ++i) {
        step(listener);
        // The accepted end is made inside the listener's read callback, so it is found by
        // elimination: the OR connection in the global array that isn't the connecting one.
        if (!mox_link.end[1]) {
            SMARTLIST_FOREACH(get_connection_array(), connection_t *, c, {
                if (c->type == CONN_TYPE_OR && TO_OR_CONN(c) != mox_link.end[0])
                    mox_link.end[1] = TO_OR_CONN(c);
            });
        }
        if (mox_link.end[1] && mox_link.end[0]->state == OR_CONN_STATE_OPEN &&
            mox_link.end[1]->state == OR_CONN_STATE_OPEN)
            break;
        // Waits at most 1 ms for the listener, which paces the loop: 100,000 rounds allow about
        // 100 seconds of waiting before the check below gives up.
        struct pollfd p = {s, POLLIN, 0};
        (void)poll(&p, 1, 1);
    }
    check(mox_link.end[1] && mox_link.end[1]->state == OR_CONN_STATE_OPEN &&
              mox_link.end[0]->state == OR_CONN_STATE_OPEN,
          "link handshake");
    check(mox_link.end[0]->link_proto == 4, "link protocol 4");
    // The one connection has been accepted, so later steps run without a listener. It leaves the
    // connection array before it is freed, so the array keeps no dangling pointer.
    connection_remove(listener);
    connection_free(listener);
    no_delay(mox_link.end[0]->s);
    no_delay(mox_link.end[1]->s);
    for (int k = 0; k < 2; ++k) {
        mox_link.chan[k] = channel_tls_to_base(mox_link.end[k]->chan);
        channel_set_cell_handlers(mox_link.chan[k], count_cell, nullptr);
        mox_link.circ[k] = or_circuit_new((circid_t)(100 + k), mox_link.chan[k]);
        mox_link.circ[k]->purpose = CIRCUIT_PURPOSE_OR;
    }
    // The fill covers the whole struct, so the command has to be set after it.
    memset(&mox_link.cell, 0x5a, sizeof(mox_link.cell));
    mox_link.cell.command = CELL_RELAY;
    printf("link open: %s\n", mox_tls_get_ciphersuite_name(mox_link.end[0]->tls));
}

// Queues and flushes a full batch on both sides before reading anything, then runs the callbacks
// until each side has received all that the other sent.
void mox_batch()
{
    for (int k = 0; k < 2; ++k) {
        mox_link.cell.circ_id = (circid_t)(100 + k);
        for (int i = 0; i < kBatch; ++i)
            append_cell_to_circuit_queue(mox_link.circ[k], mox_link.chan[k], &mox_link.cell,
                                         CELL_DIRECTION_IN, 0);
        (void)channel_flush_from_first_active_circuit(mox_link.chan[k], kBatch);
        // Adds the whole batch whatever the flush returned, so the loop below ends only when all
        // the cells have arrived.
        mox_link.sent[k] += kBatch;
    }
    while (mox_link.received[0] < mox_link.sent[1] || mox_link.received[1] < mox_link.sent[0]) {
        step(nullptr);
        if (mox_link.received[0] < mox_link.sent[1] || mox_link.received[1] < mox_link.sent[0]) {
            struct pollfd p[2] = {{mox_link.end[0]->s, POLLIN, 0}, {mox_link.end[1]->s, POLLIN, 0}};
            (void)poll(p, 2, 0);
        }
    }
}

/* ---- The plain TLS pair ---- */

struct raw_pair_t {
    int fd[2];
    SSL *ssl[2];
    char out[kCell];
    char in[16384];
};
raw_pair_t raw;

// Must run after open_mox_link, because it takes the cipher suite from the open link.
void open_raw_pair()
{
    crypto_pk_t *key = crypto_pk_new();
    check(crypto_pk_generate_key_with_bits(key, 1024) == 0, "raw key");
    X509 *cert = mox_tls_create_certificate(key, key, "www.bench.net", "www.bench.net", 86400);
    check(cert, "raw certificate");
    EVP_PKEY *pkey = crypto_pk_get_evp_pkey_(key, 1);
    const char *suite = mox_tls_get_ciphersuite_name(mox_link.end[0]->tls);
    SSL_CTX *ctx[2] = {SSL_CTX_new(TLS_client_method()), SSL_CTX_new(TLS_server_method())};
    for (SSL_CTX *c : ctx) {
        // The key above has 1024 bits, which OpenSSL accepts at level 1 but refuses at level 2.
        SSL_CTX_set_security_level(c, 1);
        // SSL_CTX_set_cipher_list governs suites up to TLS 1.2 only. Without this cap the pair
        // could settle on TLS 1.3 and a suite the list doesn't control.
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        check(SSL_CTX_set_cipher_list(c, suite) == 1, "the link's cipher suite");
    }
    check(SSL_CTX_use_certificate(ctx[1], cert) == 1 && SSL_CTX_use_PrivateKey(ctx[1], pkey) == 1,
          "raw server key");
    mox_socket_t fds[2];
    // Despite AF_UNIX, these must come back as TCP sockets: no_delay sets a TCP option on them and
    // aborts if it is refused.
    check(mox_ersatz_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "raw socket pair");
    for (int k = 0; k < 2; ++k) {
        raw.fd[k] = fds[k];
        check(set_socket_nonblocking(fds[k]) == 0, "non-blocking");
        no_delay(fds[k]);
        raw.ssl[k] = SSL_new(ctx[k]);
        SSL_set_fd(raw.ssl[k], fds[k]);
        // SSL_new took its own reference to the context, so this one can go.
        SSL_CTX_free(ctx[k]);
    }
    SSL_set_connect_state(raw.ssl[0]);
    SSL_set_accept_state(raw.ssl[1]);
    bool done[2] = {false, false};
    for (int i = 0; i < 100000 && !(done[0] && done[1]); ++i) {
        // The sockets don't block, so each call goes as far as it can and the ends take turns. A
        // result other than 1 just means another try, until the rounds run out.
        for (int k = 0; k < 2; ++k)
            if (!done[k])
                done[k] = SSL_do_handshake(raw.ssl[k]) == 1;
        struct pollfd p[2] = {{raw.fd[0], POLLIN, 0}, {raw.fd[1], POLLIN, 0}};
        (void)poll(p, 2, 1);
    }
    check(done[0] && done[1], "raw handshake");
    check(!strcmp(SSL_get_cipher(raw.ssl[0]), suite), "the same suite");
    memset(raw.out, 0x5a, sizeof(raw.out));
    // The contexts hold their own references to the certificate and key, so these local ones are
    // dropped.
    X509_free(cert);
    EVP_PKEY_free(pkey);
    crypto_pk_free(key);
}

void raw_batch()
{
    // Both sides write everything before either reads, so a batch must fit in the socket buffers:
    // a write that would block fails the check. That is 64 * 514 = 32,896 bytes each way, plus 29
    // bytes of TLS 1.2 GCM overhead per record, 34,752 in all.
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < kBatch; ++i)
            check(SSL_write(raw.ssl[k], raw.out, (int)kCell) == (int)kCell, "raw write");
    size_t got[2] = {0, 0};
    const size_t want = kBatch * kCell;
    while (got[0] < want || got[1] < want) {
        for (int k = 0; k < 2; ++k) {
            // A side that has its full batch is skipped while the other catches up.
            if (got[k] >= want)
                continue;
            const int r = SSL_read(raw.ssl[k], raw.in, sizeof(raw.in));
            if (r > 0) {
                got[k] += (size_t)r;
                benchmark::DoNotOptimize(raw.in[0]);
            } else {
                // Having no complete record yet is normal on a non-blocking socket and is retried
                // at once; a closed connection or another error aborts.
                check(SSL_get_error(raw.ssl[k], r) == SSL_ERROR_WANT_READ, "raw read");
            }
        }
    }
}

void BM_CellsThroughLink(benchmark::State &state)
{
    BM_Pair(state, mox_batch, raw_batch);
    // BM_Pair must have set the per-second counters first. They count batches, and a batch moves 2
    // * 64 = 128 cells, so 1,000 batches per second show as 128,000 cells per second.
    state.counters["cells/s (ours)"] = state.counters["ours/s"].value * 2 * kBatch;
    state.counters["records/s (raw)"] = state.counters["raw/s"].value * 2 * kBatch;
}
BENCHMARK(BM_CellsThroughLink);

} // namespace

int main(int argc, char **argv)
{
    setup_process();
    open_mox_link();
    open_raw_pair();
    benchmark::Initialize(&argc, argv);
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // These rates are in batches too and get the same factor of 128. Nothing is printed when a
    // command-line filter leaves the benchmark out.
    for (const auto &[name, f] : reporter.results)
        printf("%s: %.0f cells/s through one link (both directions) vs %.0f 514-byte TLS records/s "
               "(plain TLS 1.2 pair, same suite), ratio: %.2f (goal: at least 0.8)\n",
               name.c_str(), f.ours * 2 * kBatch, f.raw * 2 * kBatch, f.ratio);
    return 0;
}
