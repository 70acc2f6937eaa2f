/* A whole Extended ORPort session from a transport proxy, on a registered connection. The first
 * input byte holds flags: bit 0 makes the harness answer the challenge correctly (it sends the
 * chosen type, a nonce and the right client hash, as a proxy that knows the cookie would), so
 * that the commands are reached; without it the input goes in from the start. The rest of the
 * input is fed in pieces whose sizes come from the second byte. Afterwards the connection must be
 * consistent: a refusal marks it, a DONE leaves nothing unread and a transport name that is a C
 * identifier (or the unknown mark), and OKAY is the last thing written. */
#define EXT_ORPORT_PRIVATE
#define DI_OPS_PRIVATE
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/ext_orport.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz set-up: %s\n", what);
        abort();
    }
}

void set_up(void)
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
    static char dir[] = "/tmp/mox_fuzz_extor_XXXXXX";
    check(mkdtemp(dir) != nullptr, "temporary directory");
    or_options_t *o = options_new();
    o->command = CMD_VERIFY_CONFIG;
    o->DataDirectory = mox_strdup(dir);
    char *msg = nullptr;
    check(set_options(o, &msg) == 0, "options");
    get_options_mutable()->ExtORPortCookieAuthFile = mox_strdup((std::string(dir) + "/c").c_str());
    update_approx_time(time(nullptr));
    check(init_ext_or_cookie_authentication(1) == 0, "cookie");
    /* The cookie stays in memory; the file is not needed again. */
    (void)unlink((std::string(dir) + "/c").c_str());
    (void)rmdir(dir);
}

std::string take_output(or_connection_t *conn)
{
    std::string out(buf_datalen(conn->outbuf), '\0');
    if (!out.empty())
        (void)fetch_from_buf(out.data(), out.size(), conn->outbuf);
    return out;
}

/* Feeds bytes; false once the connection refused them. */
bool feed(or_connection_t *conn, const uint8_t *data, size_t len)
{
    if (conn->marked_for_close || conn->state == EXT_OR_CONN_STATE_FLUSHING)
        return false;
    if (write_to_buf(reinterpret_cast<const char *>(data), len, conn->inbuf) < 0)
        abort();
    const int r = connection_ext_or_process_inbuf(conn);
    if (r != 0 && r != -1)
        abort();
    if ((r == -1) != (conn->marked_for_close != 0))
        abort();
    return r == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up();
    if (size < 2)
        return 0;
    const bool auto_auth = data[0] & 1;
    const size_t piece = (size_t)(data[1] % 64) + 1;
    data += 2;
    size -= 2;

    mox_socket_t fds[2];
    check(mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socket pair");
    or_connection_t *conn = or_connection_new(CONN_TYPE_EXT_OR, AF_INET);
    conn->s = fds[0];
    mox_addr_from_ipv4h(&conn->addr, 0x7f000001);
    conn->port = 4000;
    conn->address = mox_strdup("127.0.0.1");
    check(connection_add(TO_CONN(conn)) == 0, "connection_add");
    (void)connection_ext_or_start_auth(conn);
    if (take_output(conn) != std::string("\x01\x00", 2))
        abort();

    bool alive = true;
    if (auto_auth) {
        uint8_t hello[1 + EXT_OR_AUTH_NONCE_LEN];
        hello[0] = EXT_OR_AUTH_TYPE_COOKIE;
        memset(hello + 1, 0x5a, EXT_OR_AUTH_NONCE_LEN);
        alive = feed(conn, hello, sizeof(hello));
        const std::string reply = take_output(conn);
        if (!alive || reply.size() != EXT_OR_AUTH_HASH_LEN + EXT_OR_AUTH_NONCE_LEN)
            abort();
        uint8_t hash[EXT_OR_AUTH_HASH_LEN];
        ext_or_auth_compute_hash(hash, ext_or_auth_cookie_for_testing(), 0, hello + 1,
                                 reinterpret_cast<const uint8_t *>(reply.data()) +
                                     EXT_OR_AUTH_HASH_LEN);
        alive = feed(conn, hash, sizeof(hash));
        if (!alive || conn->state != EXT_OR_CONN_STATE_OPEN || take_output(conn) != "\x01")
            abort();
    }
    for (size_t off = 0; alive && off < size; off += piece)
        alive = feed(conn, data + off, size - off < piece ? size - off : piece);

    const std::string out = take_output(conn);
    if (conn->state == EXT_OR_CONN_STATE_FLUSHING && !conn->marked_for_close) {
        if (buf_datalen(conn->inbuf) != 0 || !conn->ext_or_transport)
            abort();
        if (strcmp(conn->ext_or_transport, EXT_OR_TRANSPORT_UNKNOWN) &&
            !string_is_C_identifier(conn->ext_or_transport))
            abort();
        if (out.size() < 4 || out.compare(out.size() - 4, 4, std::string("\x10\x00\x00\x00", 4)))
            abort();
    }

    if (!conn->marked_for_close)
        connection_mark_for_close(TO_CONN(conn));
    buf_clear(conn->outbuf);
    conn->outbuf_flushlen = 0;
    close_closeable_connections();
    if (smartlist_len(get_connection_array()) != 0)
        abort();
    (void)mox_close_socket(fds[1]);
    return 0;
}
