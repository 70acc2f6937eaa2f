/* What the OR-connection fuzz targets share: a process that is a public relay with its keys and
 * TLS contexts, one TLS session opened once between its client and server roles, and OR
 * connections on fresh socket pairs that borrow one end of that session, registered as the
 * daemon registers them, and torn down through the close pass. */
#ifndef MOX_FUZZ_FUZZ_OR_SETUP_H
#define MOX_FUZZ_FUZZ_OR_SETUP_H

#define DI_OPS_PRIVATE
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/command.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/link/scheduler.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/relay/router.h"

#include <poll.h>

#include <initializer_list>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz_or
{

inline void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz set-up: %s\n", what);
        abort();
    }
}

/* Both ends of one TLS session, opened once. */
struct session {
    mox_socket_t fd[2];
    mox_tls_t *client, *server;
};

inline session &shared_session()
{
    static session s = {{MOX_INVALID_SOCKET, MOX_INVALID_SOCKET}, nullptr, nullptr};
    return s;
}

inline void setup_process()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    init_logging(1);
    check(crypto_early_init() == 0, "crypto");
    if (!siphash_global_key_is_set()) {
        sipkey k = {0x0123456789abcdefull, 0xfedcba9876543210ull};
        siphash_set_global_key(&k);
    }
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    connection_lists_init();
    or_options_t *o = options_new();
    o->command = CMD_VERIFY_CONFIG;
    o->DataDirectory = mox_strdup("/nonexistent/mox-fuzz-or");
    o->Nickname = mox_strdup("fuzz");
    char *msg = nullptr;
    check(set_options(o, &msg) == 0, "options");
    or_options_t *opt = get_options_mutable();
    opt->ORPort_set = 1; /* a public relay: it authenticates when it starts links */
    opt->MaxMemInQueues = UINT64_C(1) << 30;
    opt->MaxMemInQueues_low_threshold = opt->MaxMemInQueues / 4 * 3;
    update_approx_time(time(nullptr));
    scheduler_init();

    mox_tls_init();
    crypto_pk_t *id = crypto_pk_new();
    check(crypto_pk_generate_key_with_bits(id, 1024) == 0, "identity key");
    set_server_identity_key(id);
    set_client_identity_key(crypto_pk_dup_key(id));
    check(router_initialize_tls_context() == 0, "TLS contexts");

    session &s = shared_session();
    check(mox_ersatz_socketpair(AF_UNIX, SOCK_STREAM, 0, s.fd) == 0, "socket pair");
    check(set_socket_nonblocking(s.fd[0]) == 0 && set_socket_nonblocking(s.fd[1]) == 0,
          "non-blocking");
    s.client = mox_tls_new(s.fd[0], 0);
    s.server = mox_tls_new(s.fd[1], 1);
    check(s.client && s.server, "TLS objects");
    bool open[2] = {false, false};
    for (int i = 0; i < 5000 && !(open[0] && open[1]); ++i) {
        mox_tls_t *side[2] = {s.client, s.server};
        for (int j = 0; j < 2; ++j) {
            if (open[j])
                continue;
            const int r = mox_tls_handshake(side[j]);
            if (r == MOX_TLS_DONE)
                open[j] = true;
            else
                check(r == MOX_TLS_WANT_READ || r == MOX_TLS_WANT_WRITE, "TLS handshake");
        }
        struct pollfd p[2] = {{s.fd[0], POLLIN, 0}, {s.fd[1], POLLIN, 0}};
        (void)poll(p, 2, 5);
    }
    check(open[0] && open[1], "TLS handshake finished");
}

/* An OR connection to or from 127.0.0.1:9001 on a fresh socket (its peer end in *peer_out),
 * registered, with an incoming (or outgoing) TLS channel whose cells are dropped, borrowing the
 * shared session's server (or client) end. */
inline or_connection_t *new_conn(int outgoing, mox_socket_t *peer_out)
{
    mox_socket_t fds[2];
    check(mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socket pair");
    or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
    conn->s = fds[0];
    *peer_out = fds[1];
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, 0x7f000001);
    conn->addr = addr;
    conn->port = 9001;
    conn->address = mox_strdup("127.0.0.1");
    check(connection_add(TO_CONN(conn)) == 0, "connection_add");
    channel_t *chan = channel_tls_handle_incoming(conn);
    if (outgoing)
        channel_mark_outgoing(chan);
    command_setup_channel(chan);
    conn->tls = outgoing ? shared_session().client : shared_session().server;
    return conn;
}

/* Marks conn for close whatever happened to it, in a state without TLS, so that the close pass
 * neither needs nor touches the shared TLS end. */
inline void condemn_conn(or_connection_t *conn)
{
    buf_clear(conn->outbuf);
    conn->outbuf_flushlen = 0;
    conn->tls = nullptr;
    conn->state = OR_CONN_STATE_CONNECTING;
    connection_or_close_for_error(conn, 0);
}

/* Lets the close pass free what was condemned, frees the channels, and closes the peer ends. */
inline void close_condemned(std::initializer_list<mox_socket_t> peers)
{
    close_closeable_connections();
    channel_run_cleanup();
    for (mox_socket_t peer : peers)
        (void)mox_close_socket(peer);
}

/* Closes conn whatever happened to it, lets the close pass free it (the shared TLS end stays),
 * and frees its channel. */
inline void finish_conn(or_connection_t *conn, mox_socket_t peer)
{
    condemn_conn(conn);
    close_condemned({peer});
}

} // namespace fuzz_or

#endif
