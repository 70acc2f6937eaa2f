/* Codecs of the CERTS, AUTH_CHALLENGE and AUTHENTICATE bodies. */
#include "wirepak/link_handshake.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;
using certs_ptr = std::unique_ptr<certs_cell_t, c_deleter<certs_cell_free>>;
using cert_ptr = std::unique_ptr<certs_cell_cert_t, c_deleter<certs_cell_cert_free>>;
using challenge_ptr = std::unique_ptr<auth_challenge_cell_t, c_deleter<auth_challenge_cell_free>>;
using auth1_ptr = std::unique_ptr<auth1_t, c_deleter<auth1_free>>;
using ctx_ptr = std::unique_ptr<auth_ctx_t, c_deleter<auth_ctx_free>>;

// The caller owns the result until a cell accepts it. The length field and the body are set
// separately, since the codec keeps them apart and compares them only when it checks the entry.
certs_cell_cert_t *make_cert(uint8_t type, const bytes &body)
{
    certs_cell_cert_t *c = certs_cell_cert_new();
    certs_cell_cert_set_cert_type(c, type);
    certs_cell_cert_set_cert_len(c, (uint16_t)body.size());
    // This sizes the body, so it has to come before the copy into it.
    EXPECT_EQ(0, certs_cell_cert_setlen_body(c, body.size()));
    // An empty vector may give a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!body.empty())
        memcpy(certs_cell_cert_getarray_body(c), body.data(), body.size());
    return c;
}

// Steps by 7 modulo 256, so neighbouring bytes differ and a shifted copy is noticed: pattern(3, 1)
// is 1, 8, 15. As 7 is odd, the values repeat only after 256 bytes.
bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)(seed + i * 7);
    return b;
}

/* Encodes with an exact buffer after checking that every shorter buffer gives -2. */
template <typename Enc> bytes encode_checked(ssize_t want, Enc enc)
{
    // A codec that reports an error length would make the sizes below meaningless, so want has to
    // be positive. The buffer has one spare byte for the call with more room than needed.
    EXPECT_GT(want, 0);
    bytes out((size_t)want + 1);
    for (ssize_t avail = 0; avail < want; ++avail)
        EXPECT_EQ(-2, enc(out.data(), (size_t)avail)) << "avail " << avail;
    EXPECT_EQ(want, enc(out.data(), (size_t)want));
    /* More room changes nothing. */
    EXPECT_EQ(want, enc(out.data(), out.size()));
    out.resize((size_t)want);
    return out;
}

// The bodies of 40, 0 and 300 bytes cover an ordinary entry, an empty one and a length that needs
// both bytes of its field. The caller frees the cell, and the cell frees the entries it took.
certs_cell_t *sample_certs_cell()
{
    certs_cell_t *cell = certs_cell_new();
    EXPECT_EQ(0, certs_cell_add_certs(cell, make_cert(1, pattern(40, 1))));
    EXPECT_EQ(0, certs_cell_add_certs(cell, make_cert(2, {})));
    EXPECT_EQ(0, certs_cell_add_certs(cell, make_cert(7, pattern(300, 9))));
    // Adding entries does not update the count field. Without this line the cell fails its check.
    certs_cell_set_n_certs(cell, 3);
    return cell;
}

TEST(CertsCell, EncodesInTableOrderAndRoundTrips)
{
    certs_ptr cell(sample_certs_cell());
    ASSERT_EQ(nullptr, certs_cell_check(cell.get()));
    const ssize_t len = certs_cell_encoded_len(cell.get());
    // One count byte, then for each entry a type byte, two length bytes and the body: 1 + 43 + 3 +
    // 303 = 350.
    ASSERT_EQ(1 + (3 + 40) + (3 + 0) + (3 + 300), len);
    bytes enc = encode_checked(
        len, [&](uint8_t *o, size_t a) { return certs_cell_encode(o, a, cell.get()); });
    EXPECT_EQ(3, enc[0]);
    EXPECT_EQ(1, enc[1]);
    EXPECT_EQ(0, enc[2]);
    EXPECT_EQ(40, enc[3]);
    EXPECT_EQ(pattern(40, 1), bytes(enc.begin() + 4, enc.begin() + 44));
    // The first entry ends at offset 44. Type 2 with length 0 follows, then type 7 with the
    // big-endian length 0x012c, which is 300.
    EXPECT_EQ((bytes{2, 0, 0, 7, 0x01, 0x2c}), bytes(enc.begin() + 44, enc.begin() + 50));

    certs_cell_t *parsed = nullptr;
    ASSERT_EQ(len, certs_cell_parse(&parsed, enc.data(), enc.size()));
    certs_ptr p(parsed);
    ASSERT_EQ(3, certs_cell_get_n_certs(parsed));
    ASSERT_EQ(3u, certs_cell_getlen_certs(parsed));
    const certs_cell_cert_t *third = certs_cell_getconst_certs(parsed, 2);
    EXPECT_EQ(7, certs_cell_cert_get_cert_type(third));
    EXPECT_EQ(300, certs_cell_cert_get_cert_len(third));
    EXPECT_EQ(pattern(300, 9), bytes(certs_cell_cert_getconstarray_body(third),
                                     certs_cell_cert_getconstarray_body(third) + 300));
    // Encoding the parsed cell has to reproduce every byte, which also shows that parsing filled
    // in the count and length fields.
    bytes again((size_t)len);
    ASSERT_EQ(len, certs_cell_encode(again.data(), again.size(), parsed));
    EXPECT_EQ(enc, again);
}

// A result of zero or more is the number of bytes consumed, and -2 means the input ends too early.
// The last row consumes 1 + 4 + 5 = 10 bytes.
TEST(CertsCell, ParseResults)
{
    struct {
        bytes in;
        ssize_t expected;
        // Rows that fail hold -1 here, which is not compared.
        int n_certs;
    } cases[] = {
        {{0}, 1, 0},
        {{0, 9, 9}, 1, 0}, /* trailing bytes are the caller's */
        {{1, 7, 0, 0}, 4, 1},
        {{1, 7, 0, 0, 0xff}, 4, 1},
        {{2, 7, 0, 0}, -2, -1}, /* announces two, holds one */
        {{1, 7, 0, 2, 0xaa}, -2, -1},
        {{1, 7, 0}, -2, -1},
        {{}, -2, -1},
        {{2, 3, 0, 1, 0xaa, 4, 0, 2, 0xbb, 0xcc}, 10, 2},
    };
    for (const auto &c : cases) {
        // Starting from a pointer that is not null shows that a failed parse itself clears the
        // output.
        certs_cell_t *out = (certs_cell_t *)1;
        ssize_t r = certs_cell_parse(&out, c.in.data(), c.in.size());
        EXPECT_EQ(c.expected, r) << ::testing::PrintToString(c.in);
        if (r < 0) {
            EXPECT_EQ(nullptr, out);
        } else {
            ASSERT_NE(nullptr, out);
            EXPECT_EQ(c.n_certs, certs_cell_get_n_certs(out));
            EXPECT_EQ((size_t)c.n_certs, certs_cell_getlen_certs(out));
        }
        // On failure null is freed instead of out, so the placeholder pointer can't reach the free
        // function if the parser left it there.
        certs_cell_free(r < 0 ? nullptr : out);
    }
}

TEST(CertsCell, EveryTruncationIsIncomplete)
{
    certs_ptr cell(sample_certs_cell());
    bytes enc((size_t)certs_cell_encoded_len(cell.get()));
    ASSERT_EQ((ssize_t)enc.size(), certs_cell_encode(enc.data(), enc.size(), cell.get()));
    // Every cut, from no bytes up to one byte short, must be reported as incomplete and leave no
    // partial object behind.
    for (size_t n = 0; n < enc.size(); ++n) {
        certs_cell_t *out = nullptr;
        EXPECT_EQ(-2, certs_cell_parse(&out, enc.data(), n)) << n;
        EXPECT_EQ(nullptr, out);
    }
    /* One entry on its own, every prefix too. */
    cert_ptr one(make_cert(4, pattern(5, 3)));
    // Three header bytes and five of body.
    bytes e1(8);
    ASSERT_EQ(8, certs_cell_cert_encode(e1.data(), e1.size(), one.get()));
    for (size_t n = 0; n < e1.size(); ++n) {
        certs_cell_cert_t *out = nullptr;
        EXPECT_EQ(-2, certs_cell_cert_parse(&out, e1.data(), n)) << n;
        EXPECT_EQ(nullptr, out);
    }
    certs_cell_cert_t *out = nullptr;
    // With a ninth byte present the parser still reports 8, so a caller can continue from there
    // with the next entry.
    e1.push_back(0x55);
    ASSERT_EQ(8, certs_cell_cert_parse(&out, e1.data(), e1.size()));
    certs_cell_cert_free(out);
}

// Each step damages the same cell in one more way or repairs it, so the expected message depends
// on the steps before it.
TEST(CertsCell, ChecksFindTheFirstProblem)
{
    certs_ptr cell(sample_certs_cell());
    // The cell holds three entries but now announces two. Checking, measuring and encoding all
    // have to refuse it.
    certs_cell_set_n_certs(cell.get(), 2);
    EXPECT_STREQ("Length mismatch for certs", certs_cell_check(cell.get()));
    EXPECT_EQ(-1, certs_cell_encoded_len(cell.get()));
    uint8_t buf[512];
    EXPECT_EQ(-1, certs_cell_encode(buf, sizeof(buf), cell.get()));

    /* An entry's own problem is reported before the count. */
    certs_cell_cert_set_cert_len(certs_cell_get_certs(cell.get(), 1), 5);
    EXPECT_STREQ("Length mismatch for body", certs_cell_check(cell.get()));
    EXPECT_STREQ("Length mismatch for body",
                 certs_cell_cert_check(certs_cell_get_certs(cell.get(), 1)));
    EXPECT_EQ(-1, certs_cell_cert_encoded_len(certs_cell_get_certs(cell.get(), 1)));

    /* An entry whose setter failed. */
    certs_cell_cert_set_cert_len(certs_cell_get_certs(cell.get(), 1), 0);
    EXPECT_EQ(-1, certs_cell_cert_setlen_body(certs_cell_get_certs(cell.get(), 1), 65536));
    EXPECT_STREQ("A set function failed on this object", certs_cell_check(cell.get()));
    // Clearing returns whether an error was recorded, so the second call has nothing left to
    // report.
    EXPECT_EQ(1, certs_cell_cert_clear_errors(certs_cell_get_certs(cell.get(), 1)));
    EXPECT_EQ(0, certs_cell_cert_clear_errors(certs_cell_get_certs(cell.get(), 1)));

    /* A missing entry. */
    certs_cell_set_certs(cell.get(), 0, nullptr);
    EXPECT_STREQ("Object was NULL", certs_cell_check(cell.get()));
    EXPECT_STREQ("Object was NULL", certs_cell_check(nullptr));
    EXPECT_EQ(-1, certs_cell_encoded_len(nullptr));
    certs_cell_set_certs(cell.get(), 0, make_cert(1, {}));
    // With entry 0 replaced and the count back at 3, nothing is wrong any more and the check
    // returns null.
    certs_cell_set_n_certs(cell.get(), 3);
    EXPECT_EQ(nullptr, certs_cell_check(cell.get()));
}

TEST(CertsCell, CountLimitsAndOwnership)
{
    certs_ptr cell(certs_cell_new());
    // The count field is a single byte, so 255 entries is the limit.
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(0, certs_cell_add_certs(cell.get(), make_cert((uint8_t)i, {})));
    certs_cell_cert_t *extra = make_cert(0, {});
    EXPECT_EQ(-1, certs_cell_add_certs(cell.get(), extra));
    certs_cell_cert_free(extra); /* a refused entry stays the caller's */
    EXPECT_EQ(255u, certs_cell_getlen_certs(cell.get()));
    // With the count right, the error recorded by the refused add is the only reason left for the
    // check to fail.
    certs_cell_set_n_certs(cell.get(), 255);
    EXPECT_STREQ("A set function failed on this object", certs_cell_check(cell.get()));
    EXPECT_EQ(-1, certs_cell_encoded_len(cell.get()));
    EXPECT_EQ(1, certs_cell_clear_errors(cell.get()));
    // Each empty entry takes three bytes, plus the count byte: 766. The refused entry left no
    // trace once the error was cleared.
    EXPECT_EQ(255 * 3 + 1, certs_cell_encoded_len(cell.get()));

    EXPECT_EQ(-1, certs_cell_setlen_certs(cell.get(), 256));
    (void)certs_cell_clear_errors(cell.get());
    /* Shrinking frees the dropped entries (the leak checker would see them otherwise). */
    ASSERT_EQ(0, certs_cell_setlen_certs(cell.get(), 2));
    // Growing adds an empty slot, not a new entry; the caller has to fill it before the cell can
    // pass its check.
    ASSERT_EQ(0, certs_cell_setlen_certs(cell.get(), 3));
    EXPECT_EQ(nullptr, certs_cell_get_certs(cell.get(), 2));

    /* set frees what it replaces, but not the same object; set0 leaves it to the caller. */
    certs_cell_cert_t *keep = certs_cell_get_certs(cell.get(), 0);
    certs_cell_set_certs(cell.get(), 0, keep);
    EXPECT_EQ(keep, certs_cell_get_certs(cell.get(), 0));
    // This frees the entry that keep points to, so keep must not be used from here on.
    certs_cell_set_certs(cell.get(), 0, make_cert(9, {}));
    // The old entry is fetched before set0 replaces it, because afterwards nothing else points to
    // it and the caller has to free it.
    certs_cell_cert_t *old = certs_cell_get_certs(cell.get(), 1);
    certs_cell_set0_certs(cell.get(), 1, make_cert(8, {}));
    certs_cell_cert_free(old);
    EXPECT_EQ(9, certs_cell_cert_get_cert_type(certs_cell_getarray_certs(cell.get())[0]));
    EXPECT_EQ(8, certs_cell_cert_get_cert_type(certs_cell_getarray_certs(cell.get())[1]));
}

TEST(CertsCell, BodyStopsAt65535Bytes)
{
    cert_ptr c(certs_cell_cert_new());
    // Starting one byte below the limit lets a single add reach 65535 and the next one overflow.
    ASSERT_EQ(0, certs_cell_cert_setlen_body(c.get(), 65534));
    ASSERT_EQ(0, certs_cell_cert_add_body(c.get(), 0x42));
    EXPECT_EQ(-1, certs_cell_cert_add_body(c.get(), 0x43));
    EXPECT_EQ(65535u, certs_cell_cert_getlen_body(c.get()));
    EXPECT_EQ(0x42, certs_cell_cert_get_body(c.get(), 65534));
    // The length field now agrees with the body, so the -1 below comes from the recorded error
    // alone.
    certs_cell_cert_set_cert_len(c.get(), 65535);
    EXPECT_EQ(-1, certs_cell_cert_encoded_len(c.get()));
    (void)certs_cell_cert_clear_errors(c.get());
    // The refused byte was not stored: 65535 bytes of body and three of header.
    EXPECT_EQ(65538, certs_cell_cert_encoded_len(c.get()));
    certs_cell_cert_set_body(c.get(), 0, 0x11);
    EXPECT_EQ(0x11, certs_cell_cert_get_body(c.get(), 0));
}

// Fills the 32 challenge bytes with a pattern and adds the methods in the given order. As with
// certificates, the count is a separate field that has to be set by hand.
auth_challenge_cell_t *sample_challenge(std::initializer_list<uint16_t> methods)
{
    auth_challenge_cell_t *c = auth_challenge_cell_new();
    bytes ch = pattern(32, 0x30);
    memcpy(auth_challenge_cell_getarray_challenge(c), ch.data(), 32);
    for (uint16_t m : methods)
        EXPECT_EQ(0, auth_challenge_cell_add_methods(c, m));
    auth_challenge_cell_set_n_methods(c, (uint16_t)methods.size());
    return c;
}

TEST(AuthChallengeCell, RoundTripAndLayout)
{
    challenge_ptr c(sample_challenge({1, 3, 0xbeef}));
    const ssize_t len = auth_challenge_cell_encoded_len(c.get());
    // 32 challenge bytes and a two-byte count make 34, and three methods of two bytes each make 6.
    ASSERT_EQ(34 + 6, len);
    bytes enc = encode_checked(
        len, [&](uint8_t *o, size_t a) { return auth_challenge_cell_encode(o, a, c.get()); });
    EXPECT_EQ(pattern(32, 0x30), bytes(enc.begin(), enc.begin() + 32));
    EXPECT_EQ((bytes{0, 3, 0, 1, 0, 3, 0xbe, 0xef}), bytes(enc.begin() + 32, enc.end()));

    auth_challenge_cell_t *parsed = nullptr;
    ASSERT_EQ(len, auth_challenge_cell_parse(&parsed, enc.data(), enc.size()));
    challenge_ptr p(parsed);
    EXPECT_EQ(3, auth_challenge_cell_get_n_methods(parsed));
    EXPECT_EQ(0xbeef, auth_challenge_cell_get_methods(parsed, 2));
    EXPECT_EQ(0x30, auth_challenge_cell_get_challenge(parsed, 0));
    EXPECT_EQ(32u, auth_challenge_cell_getlen_challenge(parsed));

    // A cut inside the challenge, the count or the method list gives the same result, and no
    // object.
    for (size_t n = 0; n < enc.size(); ++n) {
        auth_challenge_cell_t *out = nullptr;
        EXPECT_EQ(-2, auth_challenge_cell_parse(&out, enc.data(), n)) << n;
        EXPECT_EQ(nullptr, out);
    }
}

TEST(AuthChallengeCell, ParseResults)
{
    bytes base(34, 0);
    // Extra is how many bytes follow the 34 fixed ones. One method with three extra bytes consumes
    // 36 and leaves the odd byte unread, while 0xffff methods would need 131070 and find only 10.
    struct {
        uint16_t n_methods;
        size_t extra;
        ssize_t expected;
    } cases[] = {
        {0, 0, 34}, {1, 0, -2}, {1, 1, -2}, {1, 3, 36}, {2, 4, 38}, {0xffff, 10, -2},
    };
    for (const auto &c : cases) {
        bytes in = base;
        // The count is written big-endian right after the 32 challenge bytes.
        in[32] = (uint8_t)(c.n_methods >> 8);
        in[33] = (uint8_t)c.n_methods;
        in.resize(34 + c.extra, 0x01);
        auth_challenge_cell_t *out = nullptr;
        ssize_t r = auth_challenge_cell_parse(&out, in.data(), in.size());
        EXPECT_EQ(c.expected, r) << c.n_methods << " + " << c.extra;
        if (r > 0) {
            EXPECT_EQ(c.n_methods, auth_challenge_cell_getlen_methods(out));
        }
        auth_challenge_cell_free(out);
    }
}

TEST(AuthChallengeCell, ChecksAndLimits)
{
    challenge_ptr c(sample_challenge({1, 3}));
    // Two methods are present but one is announced.
    auth_challenge_cell_set_n_methods(c.get(), 1);
    EXPECT_STREQ("Length mismatch for methods", auth_challenge_cell_check(c.get()));
    EXPECT_EQ(-1, auth_challenge_cell_encoded_len(c.get()));
    auth_challenge_cell_set_n_methods(c.get(), 2);
    // 65535 is the most a 16-bit count can announce. Both ways of growing past it fail and record
    // an error.
    ASSERT_EQ(0, auth_challenge_cell_setlen_methods(c.get(), 65535));
    EXPECT_EQ(-1, auth_challenge_cell_add_methods(c.get(), 9));
    EXPECT_EQ(-1, auth_challenge_cell_setlen_methods(c.get(), 65536));
    EXPECT_STREQ("A set function failed on this object", auth_challenge_cell_check(c.get()));
    EXPECT_EQ(1, auth_challenge_cell_clear_errors(c.get()));
    auth_challenge_cell_set_n_methods(c.get(), 65535);
    EXPECT_EQ(34 + 2 * 65535, auth_challenge_cell_encoded_len(c.get()));
    // Growing kept the two methods already there and filled the new places with zero.
    EXPECT_EQ(3, auth_challenge_cell_getarray_methods(c.get())[1]);
    EXPECT_EQ(0, auth_challenge_cell_getarray_methods(c.get())[2]);
}

/* An auth1 record with distinct bytes in every field. */
auth1_t *sample_auth1(size_t siglen)
{
    auth1_t *a = auth1_new();
    memcpy(auth1_getarray_type(a), AUTH1_METHOD_LABEL, AUTH1_METHOD_LABEL_LEN);
    // Listed in wire order, which the layout test relies on: cid gets 0x10, sid 0x11, the two
    // ed25519 fields 0x12 and 0x13, slog 0x14, and so on up to tlssecrets with 0x17.
    uint8_t *fields[] = {auth1_getarray_cid(a),       auth1_getarray_sid(a),
                         auth1_getarray_u1_cid_ed(a), auth1_getarray_u1_sid_ed(a),
                         auth1_getarray_slog(a),      auth1_getarray_clog(a),
                         auth1_getarray_scert(a),     auth1_getarray_tlssecrets(a)};
    uint8_t seed = 0x10;
    for (uint8_t *f : fields)
        memset(f, seed++, 32);
    memset(auth1_getarray_rand(a), 0xa5, 24);
    // Each signature byte holds its own index, so a misplaced signature shows.
    for (size_t i = 0; i < siglen; ++i)
        EXPECT_EQ(0, auth1_add_sig(a, (uint8_t)i));
    return a;
}

TEST(Auth1, LayoutWithAndWithoutEdFields)
{
    auth1_ptr a(sample_auth1(64));
    ctx_ptr ctx(auth_ctx_new());
    // The same record is encoded under both settings. The ed25519 fields are always filled in
    // memory, and the context alone decides whether they are written.
    for (uint8_t is_ed : {0, 1}) {
        auth_ctx_set_is_ed(ctx.get(), is_ed);
        // The label takes 8 bytes, six fields 32 each and the random part 24, together 224. The
        // two ed25519 fields raise that to 288.
        const size_t fixed = is_ed ? AUTH1_FIXED_LEN_ED : AUTH1_FIXED_LEN;
        const ssize_t len = auth1_encoded_len(a.get(), ctx.get());
        ASSERT_EQ((ssize_t)(fixed + 64), len);
        bytes enc = encode_checked(
            len, [&](uint8_t *o, size_t av) { return auth1_encode(o, av, a.get(), ctx.get()); });
        EXPECT_EQ(0, memcmp(enc.data(), AUTH1_METHOD_LABEL, 8));
        EXPECT_EQ(0x10, enc[8]);
        EXPECT_EQ(0x11, enc[40]);
        /* Without ed fields slog follows sid at 72; with them the ed25519 identities sit there. */
        EXPECT_EQ(is_ed ? 0x12 : 0x14, enc[72]);
        EXPECT_EQ(0x17, enc[fixed - 24 - 1]); /* last byte of tlssecrets */
        EXPECT_EQ(0xa5, enc[fixed - 1]);
        EXPECT_EQ(63, enc[fixed + 63]);

        auth1_t *parsed = nullptr;
        ASSERT_EQ(len, auth1_parse(&parsed, enc.data(), enc.size(), ctx.get()));
        auth1_ptr p(parsed);
        // The positions point into the buffer that was parsed, so they are usable only while enc
        // is alive and unchanged. The fixed part ends before the 24 random bytes, the signed part
        // after them.
        EXPECT_EQ(enc.data() + fixed - 24, auth1_get_end_of_fixed_part(parsed));
        EXPECT_EQ(enc.data() + fixed, auth1_get_end_of_signed(parsed));
        EXPECT_EQ(64u, auth1_getlen_sig(parsed));
        EXPECT_EQ(0x16, auth1_get_scert(parsed, 31));
        bytes again((size_t)len);
        ASSERT_EQ(len, auth1_encode(again.data(), again.size(), parsed, ctx.get()));
        EXPECT_EQ(enc, again);
    }
    /* A record that was built, not parsed, has no positions. */
    EXPECT_EQ(nullptr, auth1_get_end_of_signed(a.get()));
}

TEST(Auth1, ParseNeedsTheWholeFixedPartAndTakesTheRestAsSignature)
{
    ctx_ptr ctx(auth_ctx_new());
    // The parser accepts this filler although it doesn't begin with the label, so a caller has to
    // compare the type field itself.
    bytes in(300, 0x5a);
    // The signature has no length field: with 300 bytes it is 76 long without ed25519 fields and
    // 12 with them, and it may be empty. A tag other than 0 or 1 is an error, -1, and not a matter
    // of more input.
    struct {
        uint8_t is_ed;
        size_t len;
        ssize_t expected;
    } cases[] = {
        {0, 224, 224}, {0, 223, -2},  {0, 300, 300}, {0, 0, -2},   {1, 224, -2},
        {1, 287, -2},  {1, 288, 288}, {1, 300, 300}, {2, 300, -1}, {255, 300, -1},
    };
    for (const auto &c : cases) {
        auth_ctx_set_is_ed(ctx.get(), c.is_ed);
        EXPECT_EQ(c.is_ed, auth_ctx_get_is_ed(ctx.get()));
        auth1_t *out = nullptr;
        ssize_t r = auth1_parse(&out, in.data(), c.len, ctx.get());
        EXPECT_EQ(c.expected, r) << (int)c.is_ed << " " << c.len;
        if (r > 0) {
            EXPECT_EQ(c.len - (c.is_ed ? 288 : 224), auth1_getlen_sig(out));
        } else {
            EXPECT_EQ(nullptr, out);
        }
        auth1_free(out);
    }
    auth1_t *out = (auth1_t *)1;
    // Without a context the layout is unknown, so this is -1 as well, and the output is still
    // cleared.
    EXPECT_EQ(-1, auth1_parse(&out, in.data(), in.size(), nullptr));
    EXPECT_EQ(nullptr, out);

    /* Every prefix shorter than the fixed part is incomplete. */
    auth_ctx_set_is_ed(ctx.get(), 1);
    for (size_t n = 0; n < AUTH1_FIXED_LEN_ED; ++n) {
        auth1_t *o = nullptr;
        EXPECT_EQ(-2, auth1_parse(&o, in.data(), n, ctx.get())) << n;
    }
}

TEST(Auth1, ChecksNeedAUsableContext)
{
    auth1_ptr a(sample_auth1(3));
    ctx_ptr ctx(auth_ctx_new());
    EXPECT_STREQ("Context was NULL", auth1_check(a.get(), nullptr));
    EXPECT_EQ(-1, auth1_encoded_len(a.get(), nullptr));
    // Only 0 and 1 select a layout. Any use of the record under this tag is refused, though the
    // record itself is fine.
    auth_ctx_set_is_ed(ctx.get(), 2);
    EXPECT_STREQ("Bad tag for union", auth1_check(a.get(), ctx.get()));
    EXPECT_EQ(-1, auth1_encoded_len(a.get(), ctx.get()));
    uint8_t buf[400];
    EXPECT_EQ(-1, auth1_encode(buf, sizeof(buf), a.get(), ctx.get()));
    // The context still has the bad tag here, so the null object is reported first.
    EXPECT_STREQ("Object was NULL", auth1_check(nullptr, ctx.get()));
    auth_ctx_set_is_ed(ctx.get(), 0);
    EXPECT_EQ(nullptr, auth1_check(a.get(), ctx.get()));
    // Growing the signature from 3 to 128 bytes keeps the first three, as the read of index 2
    // below shows.
    ASSERT_EQ(0, auth1_setlen_sig(a.get(), 128));
    EXPECT_EQ(224 + 128, auth1_encoded_len(a.get(), ctx.get()));
    auth1_set_sig(a.get(), 127, 0x77);
    EXPECT_EQ(0x77, auth1_getarray_sig(a.get())[127]);
    EXPECT_EQ(2, auth1_get_sig(a.get(), 2));
    EXPECT_EQ(8u, auth1_getlen_type(a.get()));
    EXPECT_EQ(24u, auth1_getlen_rand(a.get()));
    EXPECT_EQ(32u, auth1_getlen_u1_sid_ed(a.get()));
}

} // namespace
