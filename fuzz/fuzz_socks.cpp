/* Feeds the SOCKS handshake parser a client's bytes in pieces, each piece in a chunk of its own,
 * and compares the outcome with the same bytes arriving at once.
 *
 * The first input byte picks the options (bit 0 SafeSocks, bit 1 TestSocks, bit 2 prefer no
 * authentication) and the piece size (1 + 9 * (byte >> 3)); the rest is the client's stream. */
#define BUFFERS_PRIVATE
#include "or/mainloop/proto_socks.h"

#include "common/log.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/config/config.h"
#include "or/or.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/mainloop/socks_request_st.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "socks parser: %s\n", what);
        abort();
    }
}

void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    /* Logging on, with no targets: the parser's warnings go nowhere. */
    init_logging(1);
    or_options_t *o = options_new();
    o->command = CMD_VERIFY_CONFIG;
    o->DataDirectory = mox_strdup("/nonexistent/mox-fuzz-socks");
    char *msg = nullptr;
    check(set_options(o, &msg) == 0, "cannot install options");
}

std::string contents(const buf_t *buf)
{
    std::string s(buf_datalen(buf), '\0');
    peek_from_buf(s.data(), s.size(), buf);
    return s;
}

struct outcome {
    int result = SOCKS_RESULT_MORE;
    std::string replies;
    std::string left;
    uint8_t version = 0, command = 0;
    std::string address;
    uint16_t port = 0;
};

void check_request(const socks_request_t *req, int r)
{
    check(r >= SOCKS_RESULT_REFUSED && r <= SOCKS_RESULT_DONE, "result out of range");
    check(req->replylen <= MAX_SOCKS_REPLY_LEN, "reply too long");
    check(memchr(req->address, 0, sizeof(req->address)) != nullptr, "address not terminated");
    check(!req->username == !req->usernamelen, "user name and its length disagree");
    check(!req->password == !req->passwordlen, "password and its length disagree");
    if (r == SOCKS_RESULT_DONE)
        check(req->socks_version == 4 || req->socks_version == 5, "done without a version");
}

/* Feeds in pieces of step bytes (0: all at once), calling the parser after each as the stream
 * code would, until it stops waiting. */
outcome run(const char *in, size_t len, size_t step, int flags)
{
    outcome out;
    socks_request_t *req = socks_request_new();
    req->socks_prefer_no_auth = (flags >> 2) & 1;
    buf_t *buf = buf_new();
    size_t fed = 0;
    while (out.result == SOCKS_RESULT_MORE && fed < len) {
        const size_t n = step && len - fed > step ? step : len - fed;
        if (buf->tail)
            (void)buf_add_chunk_with_capacity(buf, n, 1);
        check(write_to_buf(in + fed, n, buf) >= 0, "write failed");
        fed += n;
        const size_t before = buf_datalen(buf);
        out.result = fetch_from_buf_socks(buf, req, (flags >> 1) & 1, flags & 1);
        assert_buf_ok(buf);
        check(buf_datalen(buf) <= before, "the buffer grew");
        check_request(req, out.result);
        out.replies.append(req->reply, req->replylen);
        req->replylen = 0;
    }
    out.left = contents(buf) + std::string(in + fed, len - fed);
    out.version = req->socks_version;
    out.command = req->command;
    out.address = req->address;
    out.port = req->port;
    buf_free(buf);
    socks_request_free(req);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    setup_once();
    const int flags = data[0] & 7;
    const size_t step = 1 + 9 * (size_t)(data[0] >> 3);
    const char *in = (const char *)data + 1;
    const size_t len = size - 1;

    const outcome pieces = run(in, len, step, flags);
    const outcome whole = run(in, len, 0, flags);
    /* Whatever finished or still waits when it came in pieces must do the same when it comes at
     * once. (The converse fails by design: a prefix may already break a length limit.) */
    if (pieces.result != SOCKS_RESULT_REFUSED) {
        check(whole.result == pieces.result, "the outcome depends on how the bytes arrived");
        check(whole.replies == pieces.replies, "the replies depend on how the bytes arrived");
        check(whole.left == pieces.left, "what is left depends on how the bytes arrived");
        if (pieces.result == SOCKS_RESULT_DONE)
            check(whole.version == pieces.version && whole.command == pieces.command &&
                      whole.address == pieces.address && whole.port == pieces.port,
                  "the request depends on how the bytes arrived");
    }
    return 0;
}
