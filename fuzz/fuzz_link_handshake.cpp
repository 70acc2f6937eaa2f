/* Parses arbitrary bytes as each link-handshake body; whatever parses must encode back to exactly
 * the bytes it consumed. Then runs a whole v3 link handshake between two connections of this
 * process (an initiator and a responder on the two ends of one TLS session), passing each one's
 * output to the other, so that the cells are made from the process's own keys and certificates:
 * VERSIONS, CERTS (with their checks against the TLS peer), AUTH_CHALLENGE, AUTHENTICATE and
 * NETINFO. The input edits one direction's byte stream:
 *   byte 0      bit 0: the stream from the responder (else from the initiator); bit 1: the bytes
 *               are inserted (else they overwrite)
 *   bytes 1-2   the offset in that stream (little-endian) where the edit goes
 *   the rest    the bytes; when the handshake ends before the offset, they arrive after it
 * Unedited, both connections open; edited, each either opens or is refused consistently. */
#include "fuzz_or_setup.h"

#include "common/util.h"
#include "or/link/or_handshake.h"
#include "wirepak/link_handshake.h"

#include <string>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

/* Encodes into a buffer of the reported size and compares with what the parser consumed. */
template <typename LenFn, typename EncFn>
static void expect_same(const uint8_t *data, ssize_t consumed, LenFn len_fn, EncFn enc_fn)
{
    const ssize_t len = len_fn();
    if (len != consumed)
        abort();
    std::vector<uint8_t> out((size_t)len + 1);
    if (len > 0 && enc_fn(out.data(), (size_t)len - 1) != -2)
        abort();
    if (enc_fn(out.data(), out.size()) != len)
        abort();
    if (len && memcmp(out.data(), data, (size_t)len))
        abort();
}

namespace
{

/* One direction's edit. */
struct edit {
    size_t offset;
    bool insert;
    std::string bytes;
    size_t seen = 0; /* stream bytes that went by */
    bool done = false;

    void apply(std::string &chunk)
    {
        if (done || offset > seen + chunk.size()) {
            seen += chunk.size();
            return;
        }
        const size_t at = offset - seen;
        if (insert) {
            chunk.insert(at, bytes);
        } else {
            const std::string tail = at + bytes.size() < chunk.size()
                                         ? chunk.substr(at + bytes.size())
                                         : std::string();
            chunk = chunk.substr(0, at) + bytes + tail;
        }
        seen += chunk.size();
        done = true;
    }
};

/* Moves what src wrote to dst and lets dst read it; false when there was nothing to move. */
bool pass(or_connection_t *src, or_connection_t *dst, edit *e)
{
    if (src->marked_for_close || dst->marked_for_close || !buf_datalen(src->outbuf))
        return false;
    std::string chunk(buf_datalen(src->outbuf), '\0');
    (void)fetch_from_buf(chunk.data(), chunk.size(), src->outbuf);
    src->outbuf_flushlen = 0;
    if (e)
        e->apply(chunk);
    if (write_to_buf(chunk.data(), chunk.size(), dst->inbuf) < 0)
        abort();
    const int r = connection_or_process_inbuf(dst);
    if (r != 0 && !dst->marked_for_close)
        abort();
    return true;
}

/* A refusal marks the connection and condemns its channel; an open connection has an open
 * channel and no handshake state left. Whether conn is open. */
bool consistent(or_connection_t *conn)
{
    channel_t *chan = conn->chan ? channel_tls_to_base(conn->chan) : nullptr;
    if (!chan || (conn->marked_for_close && !CHANNEL_CONDEMNED(chan)))
        abort();
    const bool open = !conn->marked_for_close && conn->state == OR_CONN_STATE_OPEN;
    if (open && (conn->handshake_state || chan->state != CHANNEL_STATE_OPEN))
        abort();
    return open;
}

void run_handshake(const uint8_t *data, size_t size)
{
    fuzz_or::setup_process();
    edit e;
    const bool from_responder = data[0] & 1;
    e.insert = data[0] & 2;
    e.offset = (size_t)data[1] | (size_t)data[2] << 8;
    e.bytes.assign(reinterpret_cast<const char *>(data + 3), size - 3);

    mox_socket_t ipeer, rpeer;
    or_connection_t *init = fuzz_or::new_conn(1, &ipeer);
    or_connection_t *resp = fuzz_or::new_conn(0, &rpeer);
    connection_or_change_state(resp, OR_CONN_STATE_TLS_SERVER_RENEGOTIATING);
    connection_or_change_state(init, OR_CONN_STATE_OR_HANDSHAKING_V3);
    fuzz_or::check(connection_init_or_handshake_state(init, 1) == 0, "state");
    fuzz_or::check(connection_or_send_versions(init, 1) == 0, "versions");
    for (int round = 0; round < 16; ++round) {
        const bool a = pass(init, resp, from_responder ? nullptr : &e);
        const bool b = pass(resp, init, from_responder ? &e : nullptr);
        if (!a && !b)
            break;
    }
    if (!e.done && !e.bytes.empty()) {
        or_connection_t *dst = from_responder ? init : resp;
        if (!dst->marked_for_close) {
            if (write_to_buf(e.bytes.data(), e.bytes.size(), dst->inbuf) < 0)
                abort();
            if (connection_or_process_inbuf(dst) != 0 && !dst->marked_for_close)
                abort();
        }
    }
    const bool init_open = consistent(init), resp_open = consistent(resp);
    /* Unedited, the responder learnt the initiator's identity from its AUTHENTICATE, and each
     * side's is this process's own. */
    if (e.bytes.empty()) {
        const char *i_id = channel_tls_to_base(init->chan)->identity_digest;
        const char *r_id = channel_tls_to_base(resp->chan)->identity_digest;
        if (!init_open || !resp_open || memcmp(i_id, r_id, DIGEST_LEN) ||
            safe_mem_is_zero(r_id, DIGEST_LEN))
            abort();
    }
    fuzz_or::condemn_conn(init);
    fuzz_or::condemn_conn(resp);
    fuzz_or::close_condemned({ipeer, rpeer});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 3)
        run_handshake(data, size);

    certs_cell_t *certs = nullptr;
    ssize_t r = certs_cell_parse(&certs, data, size);
    if (r >= 0) {
        if ((size_t)r > size || !certs)
            abort();
        expect_same(
            data, r, [&] { return certs_cell_encoded_len(certs); },
            [&](uint8_t *o, size_t a) { return certs_cell_encode(o, a, certs); });
    } else if (certs || r != -2) {
        abort(); /* no certs input can be invalid, only short */
    }
    certs_cell_free(certs);

    auth_challenge_cell_t *chal = nullptr;
    r = auth_challenge_cell_parse(&chal, data, size);
    if (r >= 0) {
        if ((size_t)r > size || !chal)
            abort();
        expect_same(
            data, r, [&] { return auth_challenge_cell_encoded_len(chal); },
            [&](uint8_t *o, size_t a) { return auth_challenge_cell_encode(o, a, chal); });
    } else if (chal || r != -2) {
        abort();
    }
    auth_challenge_cell_free(chal);

    auth_ctx_t *ctx = auth_ctx_new();
    for (uint8_t is_ed = 0; is_ed <= 2; ++is_ed) {
        auth_ctx_set_is_ed(ctx, is_ed);
        auth1_t *a = nullptr;
        r = auth1_parse(&a, data, size, ctx);
        if (is_ed == 2) {
            if (r != -1 || a)
                abort();
            continue;
        }
        if (r >= 0) {
            const size_t fixed = is_ed ? AUTH1_FIXED_LEN_ED : AUTH1_FIXED_LEN;
            if ((size_t)r != size || auth1_get_end_of_signed(a) != data + fixed ||
                auth1_get_end_of_fixed_part(a) != data + fixed - AUTH1_RAND_LEN)
                abort();
            expect_same(
                data, r, [&] { return auth1_encoded_len(a, ctx); },
                [&](uint8_t *o, size_t av) { return auth1_encode(o, av, a, ctx); });
        } else if (a || r != -2) {
            abort();
        }
        auth1_free(a);
    }
    auth_ctx_free(ctx);
    return 0;
}
