/* Whole control sessions: the input is cut into reads and fed to a control connection the way
 * the connection layer feeds it, with one-line and "+" data commands, quoting and escapes. The
 * first byte picks the start (bit 0: already authenticated; bit 1: a hashed password is
 * configured besides the cookie) and the read size (its high bits). Every reply must be
 * well-formed reply lines (or the one binary refusal), the command buffer stays within the limit,
 * and a failed handler has marked the connection. The data-block writer and reader and the
 * quoted-string reader run over the same bytes. */
#define CONTROL_PRIVATE
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/control/control.h"
#include "or/control/control_auth.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace
{

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_control_session: %s\n", what);
        abort();
    }
}

void ignore_signal(int) {}

/* The password "pw" with the specifier 0102030405060708 and the smallest iteration count. */
const char PASSWORD_HASH[] = "16:0102030405060708009021A59014498E851AD5A626E67BDC0FB1C2712A";

void set_up_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static char dir[] = "/tmp/mox_fuzz_control_XXXXXX";
    check(mkdtemp(dir) != nullptr, "temporary directory");
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    /* SAVECONF and the cookie file write only there. */
    setenv("HOME", dir, 1);
    setenv("XDG_DATA_HOME", dir, 1);
    init_logging(1);
    check(crypto_early_init() == 0, "crypto");
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    connection_lists_init();
    or_options_t *o = options_new();
    o->command = CMD_VERIFY_CONFIG;
    o->DataDirectory = mox_strdup(dir);
    char *msg = nullptr;
    check(set_options(o, &msg) == 0, "options");
    get_options_mutable()->CookieAuthentication = 1;
    check(init_control_cookie_authentication(1) == 0, "cookie");
    control_set_signal_fn_for_testing(ignore_signal);
}

/* Reply lines: three digits, a separator, text, CR LF; after a "+" line, data lines up to a line
 * holding only "."; or the binary refusal alone. Replies are written whole. */
void check_replies(const std::string &out)
{
    if (out.size() >= 2 && out[0] == 0 && out[1] == 95) {
        check(out.size() == 99, "the binary refusal is 99 bytes");
        return;
    }
    size_t pos = 0;
    bool in_data = false;
    while (pos < out.size()) {
        const size_t end = out.find("\r\n", pos);
        check(end != std::string::npos, "a reply line ends in CR LF");
        const size_t start = pos;
        pos = end + 2;
        if (in_data) {
            in_data = out.compare(start, end - start, ".") != 0;
            continue;
        }
        check(end - start >= 4, "a reply line has a code and a separator");
        for (size_t i = 0; i < 3; ++i)
            check(out[start + i] >= '0' && out[start + i] <= '9', "three-digit code");
        check(strchr(" -+", out[start + 3]) != nullptr, "separator");
        in_data = out[start + 3] == '+';
    }
    check(!in_data, "a data block ends with a line holding only a dot");
}

void run_session(const uint8_t *data, size_t size)
{
    const uint8_t mode = size ? data[0] : 0;
    if (size) {
        ++data;
        --size;
    }
    or_options_t *o = get_options_mutable();
    if (mode & 2)
        config_line_append(&o->HashedControlPassword, "HashedControlPassword", PASSWORD_HASH);
    int fds[2];
    check(mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socket pair");
    connection_t *c = connection_new(CONN_TYPE_CONTROL, AF_UNIX);
    c->s = fds[0];
    c->state = (mode & 1) ? CONTROL_CONN_STATE_OPEN : CONTROL_CONN_STATE_NEEDAUTH;
    c->address = mox_strdup("fuzz");
    check(connection_add(c) == 0, "connection_add");
    control_connection_t *conn = TO_CONTROL_CONN(c);

    const size_t step = (size_t)1 << (mode >> 4); /* 1 to 32768 bytes per read */
    for (size_t off = 0; off < size && !c->marked_for_close; off += step) {
        const size_t n = size - off < step ? size - off : step;
        check(write_to_buf(reinterpret_cast<const char *>(data) + off, n, c->inbuf) >= 0,
              "input");
        const int r = connection_control_process_inbuf(conn);
        check(r == 0 || c->marked_for_close, "a failed handler marked the connection");
        check(conn->incoming_cmd_len <= MAX_COMMAND_LINE_LENGTH + 1, "command buffer bound");
        std::string out(buf_datalen(c->outbuf), '\0');
        peek_from_buf(out.data(), out.size(), c->outbuf);
        buf_clear(c->outbuf);
        c->outbuf_flushlen = 0;
        check_replies(out);
    }
    connection_free_all();
    connection_lists_init();
    (void)mox_close_socket(fds[1]);
    config_free_lines(o->HashedControlPassword);
    o->HashedControlPassword = nullptr;
}

/* read(write(x) without its "." line) is x with CR LF made LF and a final LF. */
void check_escaping(const char *data, size_t size)
{
    char *block = nullptr;
    const size_t blen = write_escaped_data(data, size, &block);
    check(blen >= 5 && !memcmp(block + blen - 5, "\r\n.\r\n", 5), "block end");
    char *back = nullptr;
    const size_t n = read_escaped_data(block, blen - 3, &back);
    std::string want;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n')
            continue;
        want += data[i];
    }
    if (want.empty() || want.back() != '\n')
        want += '\n';
    check(std::string(back, n) == want, "escaping round trip");
    mox_free(block);
    mox_free(back);

    char *out = nullptr;
    size_t out_len = 0;
    const char *end = decode_escaped_string(data, size, &out, &out_len);
    if (end) {
        check(end > data && (size_t)(end - data) <= size && end[-1] == '"', "quoted end");
        check(out_len + 2 <= (size_t)(end - data) && out[out_len] == '\0', "quoted length");
    }
    mox_free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up_once();
    run_session(data, size);
    check_escaping(reinterpret_cast<const char *>(data), size);
    return 0;
}
