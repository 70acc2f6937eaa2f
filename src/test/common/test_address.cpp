/*
 * Checks the address module from the outside: it parses texts into records, prints them, converts
 * them to and from socket addresses and reverse-lookup names, and classifies, compares and hashes
 * them. Many tests walk a table of literal inputs with written-out results, and most build their
 * records through addr_of, so a fault in the parser also shows up in tests about other things.
 * Output buffers are often filled with a marker first, to prove what a call writes or leaves
 * alone. A global environment makes sure a siphash key is set before the first test runs. The
 * macro has to precede the includes to have any effect on them.
 */
#define DI_OPS_PRIVATE
#include "common/address.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

/* Parses IPv6 first, then IPv4, as configuration texts are read. */
mox_addr_t addr_of(const char *text)
{
    mox_addr_t a;
    struct in6_addr in6;
    struct in_addr in;
    if (mox_inet_pton(AF_INET6, text, &in6) == 1) {
        mox_addr_from_in6(&a, &in6);
    } else if (mox_inet_pton(AF_INET, text, &in) == 1) {
        // s_addr is already in network order, which is what the "ipv4n" constructor takes, so no
        // byte swap belongs here.
        mox_addr_from_ipv4n(&a, in.s_addr);
    } else {
        // ADD_FAILURE records the failure without returning, which a function with a return value
        // needs, since the ASSERT macros work only in void functions. The caller then gets a
        // well-defined unspec record instead of an uninitialised one.
        ADD_FAILURE() << "test address does not parse: " << text;
        mox_addr_make_unspec(&a);
    }
    return a;
}

// Goes through a std::string so that EXPECT_EQ compares contents rather than pointers. A refused
// address becomes "(null)", because building a std::string from a null pointer is undefined.
std::string text_of(const mox_addr_t &a, int decorate = 0)
{
    char buf[MOX_ADDR_BUF_LEN];
    const char *r = mox_addr_to_str(buf, &a, sizeof(buf), decorate);
    return r ? std::string(r) : std::string("(null)");
}

// Expects at least 16 readable bytes and writes the high nibble of each byte first, so 0xab
// becomes "ab" and the result has 32 digits.
std::string hex16(const uint8_t *b)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += hex[b[i] >> 4];
        s += hex[b[i] & 15];
    }
    return s;
}

/* Copies text into a heap block of exactly its size, so that a read past the terminator is
 * caught by the address sanitizer. */
struct exact_copy {
    // The extra byte is the terminator, so the block for an empty string is one byte long and
    // reading p[1] already lies outside it.
    explicit exact_copy(const std::string &s)
        : p(static_cast<char *>(mox_memdup(s.c_str(), s.size() + 1)))
    {
    }
    ~exact_copy() { mox_free(p); }
    // The object owns its block, and a copied pointer would be freed twice, so copying is ruled
    // out.
    exact_copy(const exact_copy &) = delete;
    exact_copy &operator=(const exact_copy &) = delete;
    char *p;
};

// googletest calls SetUp once before the first test. The fixed key makes hash values repeat from
// run to run, unless another part of the program has set a key already, in which case that one
// stays.
class SiphashKeyEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        if (!siphash_global_key_is_set()) {
            sipkey k = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
            siphash_set_global_key(&k);
        }
    }
};
// The variable exists so that the registration runs during static initialisation, ahead of
// RUN_ALL_TESTS. googletest takes ownership of the environment object, so it must not be deleted
// here.
const auto *siphash_env = ::testing::AddGlobalTestEnvironment(new SiphashKeyEnv);

} // namespace

/* ---- Text forms ---- */

TEST(Address, Ipv6ParseAccepts)
{
    struct {
        const char *text;
        const char *hex;
    } cases[] = {
        {"::", "00000000000000000000000000000000"},
        {"::1", "00000000000000000000000000000001"},
        {"1::", "00010000000000000000000000000000"},
        {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
        {"::ffff:1.2.3.4", "00000000000000000000ffff01020304"},
        {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
        {"::1.2.3.4", "00000000000000000000000001020304"},
        {"1::1.2.3.4", "00010000000000000000000001020304"},
        {"ABCD:ef01::", "abcdef01000000000000000000000000"},
        {"fFfF::", "ffff0000000000000000000000000000"},
        {"1::2:3", "00010000000000000000000000020003"},
        {"1:0:0:2::", "00010000000000020000000000000000"},
        {"0:0:0:0:0:0:0:0", "00000000000000000000000000000000"},
        {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
        {"::2:3:4:5:6:7:8", "00000002000300040005000600070008"},
        {"1:2:3:4::5:6:7", "00010002000300040000000500060007"},
        {"0001:02:003::", "00010002000300000000000000000000"},
        {"::1:2.3.4.5", "00000000000000000000000102030405"},
        {"::ffff:001.002.003.004", "00000000000000000000ffff01020304"},
    };
    for (const auto &c : cases) {
        struct in6_addr in6;
        // The expected results are full of zero bytes, so a zeroed buffer would hide bytes that
        // the parser forgot to write. 0xAA makes them visible.
        memset(&in6, 0xAA, sizeof(in6));
        // An ASSERT, because after a failed parse in6 holds no result worth comparing.
        ASSERT_EQ(mox_inet_pton(AF_INET6, c.text, &in6), 1) << c.text;
        EXPECT_EQ(hex16(in6.s6_addr), c.hex) << c.text;
    }
}

TEST(Address, Ipv6ParseRejects)
{
    // The capture opens before the first parse so that the size check at the end covers the whole
    // table.
    log_capture cap;
    const char *cases[] = {
        "1:2:3:4:5:6:7:8:9",
        "1::2::3",
        ":1::2",
        "12345::",
        "0x1::",
        "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7:",
        "1:",
        "::ffff:1.2.3.256",
        "",
        ":",
        ":::",
        "1:::2",
        "::1::",
        "[::1]",
        "::1%eth0",
        " ::1",
        "::1 ",
        "1:2:3:4:5:6:7",
        "g::",
        "1.2.3.4",
        ".1.2.3.4",
        "::.1.2.3",
        "::1.2.3",
        "::a1.2.3.4",
        "::1.2.3.4.5",
        "::1.2.3.4:5",
        "1:2:3:4:5:6:7:1.2.3.4",
        "1::2:3:4:5:6:1.2.3.4",
        ":1.2.3.4",
        "::ffff:1234.1.2.3",
        "1:2:3:4:5:6:7:8:",
        "::-1",
        "::+1",
    };
    for (const char *text : cases) {
        struct in6_addr in6;
        // The marker is refilled for every text, so a write by one refused parse can't be blamed
        // on another.
        memset(&in6, 0xAA, sizeof(in6));
        EXPECT_EQ(mox_inet_pton(AF_INET6, text, &in6), 0) << text;
        /* A refused text leaves the output alone. */
        for (uint8_t b : in6.s6_addr)
            ASSERT_EQ(b, 0xAA) << text;
    }
    struct in6_addr in6;
    // The return value has three meanings: 1 for a parsed text, 0 for a refused one and -1 for a
    // family that the parser does not handle, even when the text itself is a valid address.
    EXPECT_EQ(mox_inet_pton(AF_UNIX, "::1", &in6), -1);
    /* Refusing a text is an ordinary result, not worth a log line. */
    EXPECT_EQ(cap.size(), 0u);
}

TEST(Address, Ipv4ParseTable)
{
    // The host column is the address in host byte order and is compared only on rows with ok set
    // to 1; the zeros on refused rows are filler.
    struct {
        const char *text;
        int ok;
        uint32_t host;
    } cases[] = {
        {"1.2.3.4", 1, 0x01020304},
        {"001.2.3.4", 1, 0x01020304},
        {"010.0.0.9", 1, 0x0a000009}, /* leading zeros are decimal, not octal */
        {"255.255.255.255", 1, 0xffffffff},
        {"0.0.0.0", 1, 0},
        {"1.2.3", 0, 0},
        {"1.2.3.4x", 0, 0},
        {" 1.2.3.4", 0, 0},
        {"1.2.3.4 ", 0, 0},
        {"1.2.3.256", 0, 0},
        {"1.2.3.4.5", 0, 0},
        {"1..2.3", 0, 0},
        {"1.2.3.", 0, 0},
        {"1.2.3.0004", 0, 0},
        {"1.2.3.1000", 0, 0},
        {"-1.2.3.4", 0, 0},
        {"+1.2.3.4", 0, 0},
        {"0x1.2.3.4", 0, 0},
        {"", 0, 0},
        {"1", 0, 0},
        {"1.2.3.4\n", 0, 0},
    };
    for (const auto &c : cases) {
        struct in_addr in;
        // The marker is stored and read back without a byte swap, so the check for refused texts
        // holds on either byte order.
        in.s_addr = 0xdeadbeef;
        EXPECT_EQ(mox_inet_aton(c.text, &in), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ntohl(in.s_addr), c.host) << c.text;
        } else {
            EXPECT_EQ(in.s_addr, 0xdeadbeefu) << c.text;
        }
        struct in_addr in2;
        // The same text goes through the second entry point into its own variable. Both functions
        // must accept and refuse the same rows.
        EXPECT_EQ(mox_inet_pton(AF_INET, c.text, &in2), c.ok) << c.text;
    }
}

TEST(Address, Ipv6PrintTable)
{
    struct {
        uint16_t w[8];
        const char *text;
    } cases[] = {
        {{1, 0, 0, 2, 0, 0, 0, 0}, "1:0:0:2::"},
        {{0, 0, 1, 0, 0, 1, 0, 0}, "::1:0:0:1:0:0"}, /* the first of two longest runs */
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:1.2.3.4"},
        {{0, 0, 0, 0, 0, 0xffff, 0, 0}, "::ffff:0.0.0.0"},
        {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::1.2.3.4"},
        {{0, 0, 0, 0, 0, 0, 1, 2}, "::0.1.0.2"},
        {{0, 0, 0, 0, 0, 0, 1, 0}, "::1:0"},
        {{0, 0, 0, 0, 0, 0, 0, 0xffff}, "::ffff"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
        {{1, 0, 2, 0, 3, 0, 4, 0}, "1:0:2:0:3:0:4:0"}, /* single zero groups stay */
        {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},
        {{0, 0, 1, 0, 0, 0, 0, 0}, "0:0:1::"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0xABCD, 0xEF01, 0, 0, 0, 0, 0, 0}, "abcd:ef01::"},
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, "0:1:2:3:4:5:6:7"},
        {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
    };
    for (const auto &c : cases) {
        struct in6_addr in6;
        for (int i = 0; i < 8; ++i) {
            // The address bytes are in network order, so the high half of a group goes first:
            // 0x2001 is stored as 0x20, 0x01, whatever the byte order of the machine.
            in6.s6_addr[2 * i] = (uint8_t)(c.w[i] >> 8);
            in6.s6_addr[2 * i + 1] = (uint8_t)c.w[i];
        }
        char buf[MOX_ADDR_BUF_LEN];
        // On success the function returns the caller's own buffer, which is why the pointers
        // themselves are compared.
        ASSERT_EQ(mox_inet_ntop(AF_INET6, &in6, buf, sizeof(buf)), buf) << c.text;
        EXPECT_STREQ(buf, c.text);

        /* Exactly the text and its terminator fit; one byte less does not. */
        size_t n = strlen(c.text);
        // The vector holds exactly the text and its terminator, so a printer that writes further
        // runs off the heap block, where the address sanitizer can see it. For "::" the block has
        // 3 bytes; a length of 3 works and 2 is refused.
        std::vector<char> tight(n + 1);
        EXPECT_NE(mox_inet_ntop(AF_INET6, &in6, tight.data(), n + 1), nullptr) << c.text;
        EXPECT_EQ(mox_inet_ntop(AF_INET6, &in6, tight.data(), n), nullptr) << c.text;

        /* Every printed form reads back as the same address. */
        struct in6_addr back;
        ASSERT_EQ(mox_inet_pton(AF_INET6, buf, &back), 1) << buf;
        EXPECT_EQ(memcmp(&back, &in6, 16), 0) << buf;
    }
    char buf[MOX_ADDR_BUF_LEN];
    struct in6_addr in6 = {};
    // A family that can't be printed gives null even though the buffer is large enough.
    EXPECT_EQ(mox_inet_ntop(AF_UNIX, &in6, buf, sizeof(buf)), nullptr);
}

TEST(Address, Ipv4Print)
{
    struct in_addr in;
    // Four three-digit parts make the longest possible IPv4 text: 12 digits and 3 dots are 15
    // characters, or 16 bytes with the terminator. A length of 15 is therefore the largest that
    // must fail.
    in.s_addr = htonl(0xfffefdfc);
    char buf[INET_NTOA_BUF_LEN];
    // The return value is the text length without the terminator. Running out of room gives -1
    // here, while mox_inet_ntop reports the same condition as null.
    EXPECT_EQ(mox_inet_ntoa(&in, buf, sizeof(buf)), 15);
    EXPECT_STREQ(buf, "255.254.253.252");
    EXPECT_EQ(mox_inet_ntoa(&in, buf, 15), -1);
    EXPECT_EQ(mox_inet_ntop(AF_INET, &in, buf, 15), nullptr);
    EXPECT_STREQ(mox_inet_ntop(AF_INET, &in, buf, 16), "255.254.253.252");
}

/* Every prefix of valid texts either parses or is refused, without reading past its end, and
 * agrees with the C library wherever the two grammars coincide (no leading zeros). */
TEST(Address, TruncationSweepAgreesWithLibrary)
{
    const char *texts[] = {
        "1:2:3:4:5:6:7:8",
        "2001:db8:85a3::8a2e:370:7334",
        "::ffff:192.168.100.200",
        "1:2:3:4:5:6:10.20.30.40",
        "fe80::1",
        "255.255.255.255",
        "10.200.3.4",
        "::",
    };
    for (const char *text : texts) {
        std::string full(text);
        // The range includes both ends, so the empty string and the complete text are tried along
        // with each cut between them.
        for (size_t n = 0; n <= full.size(); ++n) {
            exact_copy cp(full.substr(0, n));
            uint8_t ours[16], theirs[16];
            int r6 = mox_inet_pton(AF_INET6, cp.p, ours);
            int l6 = inet_pton(AF_INET6, cp.p, theirs);
            EXPECT_EQ(r6, l6) << cp.p;
            // The arrays are uninitialised until a parse succeeds, so their contents may be
            // compared only when both parsers accepted the text.
            if (r6 == 1 && l6 == 1) {
                EXPECT_EQ(memcmp(ours, theirs, 16), 0) << cp.p;
            }
            int r4 = mox_inet_pton(AF_INET, cp.p, ours);
            int l4 = inet_pton(AF_INET, cp.p, theirs);
            EXPECT_EQ(r4, l4) << cp.p;
            // An IPv4 parse fills just the first 4 of the 16 bytes; the rest may be left over from
            // the IPv6 attempt.
            if (r4 == 1 && l4 == 1) {
                EXPECT_EQ(memcmp(ours, theirs, 4), 0) << cp.p;
            }
        }
    }
}

TEST(Address, AddrToStrBuffersAndFamilies)
{
    mox_addr_t v4 = addr_of("1.2.3.4");
    mox_addr_t v6 = addr_of("::");
    mox_addr_t v6long = addr_of("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    char buf[MOX_ADDR_BUF_LEN];
    struct {
        const mox_addr_t *a;
        size_t len;
        int decorate;
        const char *expect; /* null: refused */
    } cases[] = {
        {&v4, 8, 0, "1.2.3.4"},
        {&v4, 7, 0, nullptr},
        {&v4, 8, 1, "1.2.3.4"}, /* IPv4 is never bracketed */
        {&v6, 3, 0, "::"},
        {&v6, 2, 0, nullptr},
        {&v6, 5, 1, "[::]"},
        {&v6, 4, 1, nullptr},
        {&v6long, sizeof(buf), 1, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]"},
        {&v6long, 42, 1, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]"},
        {&v6long, 41, 1, nullptr},
        {&v6long, 40, 0, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {&v6long, 39, 0, nullptr},
    };
    for (const auto &c : cases) {
        const char *r = mox_addr_to_str(buf, c.a, c.len, c.decorate);
        if (c.expect) {
            ASSERT_EQ(r, buf) << c.expect;
            EXPECT_STREQ(r, c.expect);
        } else {
            EXPECT_EQ(r, nullptr) << c.len;
        }
    }
    /* A four-byte buffer cannot hold a bracketed IPv6 text. */
    EXPECT_EQ(mox_addr_to_str(buf, &v6long, 4, 1), nullptr);

    // None of these three records holds an IP address. AF_UNIX has a fixed text, while unspec and
    // the unknown family 99 are refused even with a full-sized buffer.
    mox_addr_t local, unspec, odd;
    mox_addr_make_null(&local, AF_UNIX);
    mox_addr_make_unspec(&unspec);
    mox_addr_make_null(&odd, 99);
    EXPECT_STREQ(mox_addr_to_str(buf, &local, sizeof(buf), 0), "AF_UNIX");
    // "AF_UNIX" has 7 characters, so 7 bytes leave no room for the terminator; the fixed text
    // obeys the same length rule as an address.
    EXPECT_EQ(mox_addr_to_str(buf, &local, 7, 0), nullptr);
    EXPECT_EQ(mox_addr_to_str(buf, &unspec, sizeof(buf), 0), nullptr);
    EXPECT_EQ(mox_addr_to_str(buf, &odd, sizeof(buf), 0), nullptr);
}

TEST(Address, FormattingHelpers)
{
    mox_addr_t v4 = addr_of("10.0.0.1");
    mox_addr_t v6 = addr_of("2001:db8::1");
    mox_addr_t unspec;
    mox_addr_make_unspec(&unspec);

    // Every result is compared before the next formatting call, so the checks hold even if calls
    // overwrite a shared static buffer. Code that needs two results at once should not count on
    // both staying intact.
    EXPECT_STREQ(fmt_addr(&v4), "10.0.0.1");
    EXPECT_STREQ(fmt_addr(&v6), "2001:db8::1");
    EXPECT_STREQ(fmt_and_decorate_addr(&v6), "[2001:db8::1]");
    // The formatting helpers return a printable placeholder for a null or unspec address, so their
    // result can go straight into a log message. mox_addr_to_str returns null for unspec instead.
    EXPECT_STREQ(fmt_addr(nullptr), "<null>");
    EXPECT_STREQ(fmt_addr(&unspec), "???");

    EXPECT_STREQ(fmt_addrport(&v4, 80), "10.0.0.1:80");
    // With a port the IPv6 address is bracketed without being asked for; otherwise the port could
    // not be told from a last group.
    EXPECT_STREQ(fmt_addrport(&v6, 65535), "[2001:db8::1]:65535");
    EXPECT_STREQ(fmt_addrport(nullptr, 1), "<null>:1");
    EXPECT_STREQ(fmt_addrport(&unspec, 0), "???:0");
    /* The longest text and port fit the static buffer. */
    mox_addr_t longest = addr_of("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // This is 39 characters for the address, 2 for the brackets, 1 for the colon and 5 for the
    // port: 47, or 48 bytes with the terminator.
    EXPECT_STREQ(fmt_addrport(&longest, 65535), "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535");

    // The argument is in host order: the top byte 0x7f is printed first, as 127.
    EXPECT_STREQ(fmt_addr32(0x7f000001), "127.0.0.1");
    EXPECT_STREQ(fmt_addr32(0xffffffff), "255.255.255.255");

    // The dup functions hand back a string that the caller owns and releases with mox_free. An
    // unspec address still gives a string, not null, so that result has to be freed as well.
    char *s = mox_dup_ip(0xc0a80001);
    EXPECT_STREQ(s, "192.168.0.1");
    mox_free(s);
    s = mox_dup_addr(&v6);
    EXPECT_STREQ(s, "2001:db8::1");
    mox_free(s);
    s = mox_dup_addr(&unspec);
    EXPECT_STREQ(s, "<unknown address type>");
    mox_free(s);
}

/* ---- Records and socket addresses ---- */

TEST(Address, ConstructorsZeroTheRecord)
{
    mox_addr_t a;
    // Starting from 0xff exposes any byte that the constructor leaves untouched.
    memset(&a, 0xff, sizeof(a));
    mox_addr_from_ipv4n(&a, htonl(0x01020304));
    EXPECT_EQ(a.family, AF_INET);
    // The IPv4 value takes up the first 4 bytes of the address union. Bytes 4 to 15 must be zero
    // because other tests here compare whole records with memcmp.
    for (size_t i = 4; i < 16; ++i)
        EXPECT_EQ(a.addr.in6_addr.s6_addr[i], 0) << i;
    EXPECT_EQ(mox_addr_to_ipv4h(&a), 0x01020304u);
    // Asking an IPv4 record for its IPv6 bytes gives null rather than a pointer into the union.
    EXPECT_EQ(mox_addr_to_in6_addr8(&a), nullptr);

    memset(&a, 0xff, sizeof(a));
    mox_addr_make_null(&a, AF_INET6);
    EXPECT_EQ(a.family, AF_INET6);
    EXPECT_TRUE(mox_addr_is_null(&a));

    /* copy_tight drops bytes that the family does not use. */
    mox_addr_t src, dst;
    // Filling the whole record puts 0x5a into the bytes that an IPv4 address does not use, so the
    // copy has something to drop. The family is set afterwards because the fill overwrites it.
    memset(&src, 0x5a, sizeof(src));
    src.family = AF_INET;
    memset(&dst, 0xff, sizeof(dst));
    mox_addr_copy_tight(&dst, &src);
    EXPECT_EQ(dst.family, AF_INET);
    // All four bytes are equal, so the expected value is the same in either byte order.
    EXPECT_EQ(dst.addr.in_addr.s_addr, 0x5a5a5a5au);
    for (size_t i = 4; i < 16; ++i)
        EXPECT_EQ(dst.addr.in6_addr.s6_addr[i], 0) << i;
    // An AF_UNIX record uses none of the address bytes, so all 16 come out zero although the
    // source still holds 0x5a.
    src.family = AF_UNIX;
    mox_addr_copy_tight(&dst, &src);
    EXPECT_EQ(dst.family, AF_UNIX);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(dst.addr.in6_addr.s6_addr[i], 0) << i;

    mox_addr_t v6 = addr_of("::1");
    // mox_addr_copy accepts the same record as source and destination. mox_addr_copy_tight asserts
    // that they differ, so one can't simply stand in for the other.
    mox_addr_copy(&v6, &v6);
    EXPECT_EQ(text_of(v6), "::1");
    mox_addr_copy(&dst, &v6);
    EXPECT_EQ(memcmp(&dst, &v6, sizeof(dst)), 0);

    mox_addr_port_t *ap = mox_addr_port_new(&v6, 9050);
    EXPECT_EQ(ap->port, 9050);
    EXPECT_EQ(text_of(ap->addr), "::1");
    mox_free(ap);
    // A null address is allowed and gives an entry of family AF_UNSPEC; the port is kept.
    ap = mox_addr_port_new(nullptr, 1);
    EXPECT_EQ(ap->addr.family, AF_UNSPEC);
    EXPECT_EQ(ap->port, 1);
    mox_free(ap);
}

TEST(Address, SockaddrRoundTrip)
{
    struct {
        const char *addr;
        uint16_t port;
        socklen_t size;
        const char *text;
    } cases[] = {
        {"1.2.3.4", 80, sizeof(struct sockaddr_in), "1.2.3.4:80"},
        {"::1", 9050, sizeof(struct sockaddr_in6), "[::1]:9050"},
        {"::ffff:1.2.3.4", 65535, sizeof(struct sockaddr_in6), "[::ffff:1.2.3.4]:65535"},
    };
    for (const auto &c : cases) {
        mox_addr_t a = addr_of(c.addr);
        struct sockaddr_storage ss;
        // The marker lets the loop below prove that the call clears the buffer beyond the n bytes
        // that it reports as used.
        memset(&ss, 0xff, sizeof(ss));
        socklen_t n = mox_addr_to_sockaddr(&a, c.port, (struct sockaddr *)&ss, sizeof(ss));
        ASSERT_EQ(n, c.size) << c.addr;
        /* The unused tail of the buffer is zeroed as well. */
        for (size_t i = n; i < sizeof(ss); ++i)
            ASSERT_EQ(((uint8_t *)&ss)[i], 0) << c.addr;
        /* A buffer one byte short is refused and left zeroed. */
        EXPECT_EQ(mox_addr_to_sockaddr(&a, c.port, (struct sockaddr *)&ss, n - 1), 0u);
        // The buffer still held a complete socket address from the first call, so zeros here show
        // that the refused call cleared it. The loop stops at n - 1 because that is all the call
        // was told it may touch.
        for (size_t i = 0; i < n - 1; ++i)
            ASSERT_EQ(((uint8_t *)&ss)[i], 0) << c.addr;
        // Exactly n bytes are enough. This call also refills the buffer, which the refused call
        // had zeroed, for the reading tests that follow.
        ASSERT_EQ(mox_addr_to_sockaddr(&a, c.port, (struct sockaddr *)&ss, n), n);

        mox_addr_t back;
        uint16_t port = 0;
        ASSERT_EQ(mox_addr_from_sockaddr(&back, (struct sockaddr *)&ss, &port), 0);
        EXPECT_EQ(port, c.port);
        // Comparing whole records works because both were built by functions that leave unused
        // bytes zero.
        EXPECT_EQ(memcmp(&back, &a, sizeof(a)), 0);
        // The port pointer is optional.
        ASSERT_EQ(mox_addr_from_sockaddr(&back, (struct sockaddr *)&ss, nullptr), 0);

        char *s = mox_sockaddr_to_str((struct sockaddr *)&ss);
        EXPECT_STREQ(s, c.text);
        mox_free(s);
    }

    /* IPv6 flow and scope fields are zero. */
    mox_addr_t v6 = addr_of("fe80::1");
    struct sockaddr_in6 sin6;
    // sin6 is deliberately given no initial value, so the zero fields checked next must come from
    // the call.
    ASSERT_EQ(mox_addr_to_sockaddr(&v6, 1, (struct sockaddr *)&sin6, sizeof(sin6)), sizeof(sin6));
    EXPECT_EQ(sin6.sin6_flowinfo, 0u);
    EXPECT_EQ(sin6.sin6_scope_id, 0u);
    EXPECT_EQ(ntohs(sin6.sin6_port), 1);

    mox_addr_t unspec;
    mox_addr_make_unspec(&unspec);
    struct sockaddr_storage ss;
    EXPECT_EQ(mox_addr_to_sockaddr(&unspec, 1, (struct sockaddr *)&ss, sizeof(ss)), 0u);

    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    strcpy(sun.sun_path, "/tmp/x");
    mox_addr_t a;
    // A nonzero start value shows that the port is really set to 0 for a family that has none.
    uint16_t port = 77;
    EXPECT_EQ(mox_addr_from_sockaddr(&a, (struct sockaddr *)&sun, &port), 0);
    EXPECT_EQ(a.family, AF_UNIX);
    EXPECT_EQ(port, 0);
    char *s = mox_sockaddr_to_str((struct sockaddr *)&sun);
    EXPECT_STREQ(s, "AF_UNIX");
    mox_free(s);

    // A zeroed buffer has family AF_UNSPEC, which has a text of its own here, unlike in
    // mox_addr_to_str.
    memset(&ss, 0, sizeof(ss));
    s = mox_sockaddr_to_str((struct sockaddr *)&ss);
    EXPECT_STREQ(s, "unspec");
    mox_free(s);

    // A family that the converter does not handle makes it return -1. The output is still
    // overwritten with a null unspec record, so the caller never sees the 0xff bytes, and the
    // string form is null.
    ss.ss_family = AF_APPLETALK;
    memset(&a, 0xff, sizeof(a));
    EXPECT_EQ(mox_addr_from_sockaddr(&a, (struct sockaddr *)&ss, &port), -1);
    EXPECT_EQ(a.family, AF_UNSPEC);
    EXPECT_TRUE(mox_addr_is_null(&a));
    EXPECT_EQ(mox_sockaddr_to_str((struct sockaddr *)&ss), nullptr);
}

/* ---- Classification ---- */

TEST(Address, ClassificationTable)
{
    struct {
        const char *text;
        int v4, null, loopback, multicast, internal, internal_listening;
    } cases[] = {
        {"0.0.0.0", 1, 1, 0, 0, 1, 0},
        {"0.1.2.3", 1, 0, 0, 0, 1, 1},
        {"127.0.0.1", 1, 0, 1, 0, 1, 1},
        {"127.255.255.255", 1, 0, 1, 0, 1, 1},
        {"128.0.0.1", 1, 0, 0, 0, 0, 0},
        {"126.255.255.255", 1, 0, 0, 0, 0, 0},
        {"10.1.2.3", 1, 0, 0, 0, 1, 1},
        {"11.0.0.0", 1, 0, 0, 0, 0, 0},
        {"9.255.255.255", 1, 0, 0, 0, 0, 0},
        {"169.254.1.1", 1, 0, 0, 0, 1, 1},
        {"169.255.0.0", 1, 0, 0, 0, 0, 0},
        {"169.253.255.255", 1, 0, 0, 0, 0, 0},
        {"172.16.0.0", 1, 0, 0, 0, 1, 1},
        {"172.31.255.255", 1, 0, 0, 0, 1, 1},
        {"172.32.0.0", 1, 0, 0, 0, 0, 0},
        {"172.15.255.255", 1, 0, 0, 0, 0, 0},
        {"192.168.0.1", 1, 0, 0, 0, 1, 1},
        {"192.169.0.0", 1, 0, 0, 0, 0, 0},
        {"192.167.255.255", 1, 0, 0, 0, 0, 0},
        {"224.0.0.1", 1, 0, 0, 1, 0, 0},
        {"239.255.255.255", 1, 0, 0, 1, 0, 0},
        {"230.1.2.3", 1, 0, 0, 1, 0, 0},
        {"240.0.0.0", 1, 0, 0, 0, 0, 0},
        {"223.255.255.255", 1, 0, 0, 0, 0, 0},
        {"8.8.8.8", 1, 0, 0, 0, 0, 0},
        {"::", 0, 1, 0, 0, 1, 0},
        {"::1", 0, 0, 1, 0, 1, 1},
        {"::2", 0, 0, 0, 0, 0, 0},
        {"fe80::1", 0, 0, 0, 0, 1, 1},
        {"fec0::1", 0, 0, 0, 0, 1, 1},
        {"feff::1", 0, 0, 0, 0, 1, 1},
        {"fe7f::1", 0, 0, 0, 0, 0, 0},
        {"fc00::1", 0, 0, 0, 0, 1, 1},
        {"fdff::", 0, 0, 0, 0, 1, 1},
        {"fe00::", 0, 0, 0, 0, 0, 0},
        {"fb00::", 0, 0, 0, 0, 0, 0},
        {"2001:db8::1", 0, 0, 0, 0, 0, 0},
        {"ff02::1", 0, 0, 0, 1, 0, 0},
        {"feff::", 0, 0, 0, 0, 1, 1},
        {"::ffff:10.0.0.1", 1, 0, 0, 0, 1, 1},
        {"::ffff:8.8.8.8", 1, 0, 0, 0, 0, 0},
        {"::ffff:0.0.0.0", 1, 0, 0, 0, 1, 0},
        {"::ffff:127.0.0.1", 1, 0, 0, 0, 1, 1}, /* loopback means ::1 for IPv6 */
        {"::ffff:224.0.0.1", 1, 0, 0, 0, 0, 0},
        {"::fffe:1.2.3.4", 0, 0, 0, 0, 0, 0},
        {"0:0:0:0:1:ffff:1.2.3.4", 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        mox_addr_t a = addr_of(c.text);
        // The predicates promise only zero or nonzero, so !! turns the result into 0 or 1 before
        // it meets the table.
        EXPECT_EQ(!!mox_addr_is_v4(&a), c.v4) << c.text;
        EXPECT_EQ(!!mox_addr_is_null(&a), c.null) << c.text;
        EXPECT_EQ(!!mox_addr_is_loopback(&a), c.loopback) << c.text;
        EXPECT_EQ(!!mox_addr_is_multicast(&a), c.multicast) << c.text;
        EXPECT_EQ(!!mox_addr_is_internal(&a, 0), c.internal) << c.text;
        EXPECT_EQ(!!mox_addr_is_internal(&a, 1), c.internal_listening) << c.text;
    }
}

TEST(Address, ClassificationOfOtherFamilies)
{
    mox_addr_t unspec, local, odd;
    mox_addr_make_unspec(&unspec);
    mox_addr_make_null(&local, AF_UNIX);
    mox_addr_make_null(&odd, 99);
    // Both families count as null and internal, and they are not valid even with the second
    // argument set to 1.
    for (const mox_addr_t *a : {&unspec, &local}) {
        EXPECT_TRUE(mox_addr_is_null(a));
        EXPECT_FALSE(mox_addr_is_v4(a));
        EXPECT_FALSE(mox_addr_is_loopback(a));
        EXPECT_FALSE(mox_addr_is_multicast(a));
        EXPECT_TRUE(mox_addr_is_internal(a, 0));
        EXPECT_FALSE(mox_addr_is_valid(a, 1));
    }
    /* An unknown family is not null and counts as internal, each with a BUG warning; the
     * internal test names its caller. */
    log_capture cap;
    EXPECT_FALSE(mox_addr_is_null(&odd));
    EXPECT_EQ(cap.count(LOG_WARN, LD_BUG, "Called with unknown address family 99"), 1);
    // The warning contains the line of the call, so the call has to stay on the line directly
    // after this one. A line inserted between them breaks the expected text.
    int line = __LINE__ + 1;
    EXPECT_TRUE(mox_addr_is_internal(&odd, 1));
    std::string where =
        "mox_addr_is_internal() called from test_address.cpp:" + std::to_string(line) +
        " with a non-IP address of type 99";
    EXPECT_EQ(cap.count(LOG_WARN, LD_BUG, where), 1);
    // The loop at the top of the test also asked this of unspec, but before the capture existed,
    // so exactly one message is counted. Type 0 in the text is AF_UNSPEC.
    EXPECT_TRUE(mox_addr_is_internal(&unspec, 0));
    EXPECT_EQ(cap.count(LOG_WARN, LD_BUG, "with a non-IP address of type 0"), 1);
}

TEST(Address, Validity)
{
    mox_addr_t any4 = addr_of("0.0.0.0");
    mox_addr_t any6 = addr_of("::");
    mox_addr_t one = addr_of("1.2.3.4");
    mox_addr_t one6 = addr_of("::1");
    EXPECT_FALSE(mox_addr_is_valid(nullptr, 0));
    EXPECT_FALSE(mox_addr_is_valid(nullptr, 1));
    EXPECT_TRUE(mox_addr_is_valid(&any4, 1));
    EXPECT_FALSE(mox_addr_is_valid(&any4, 0));
    EXPECT_FALSE(mox_addr_is_valid(&any6, 1));
    EXPECT_FALSE(mox_addr_is_valid(&any6, 0));
    EXPECT_TRUE(mox_addr_is_valid(&one, 0));
    EXPECT_TRUE(mox_addr_is_valid(&one6, 0));

    // Zero follows the same rule as above: an address or port of 0 passes only with the listening
    // flag set.
    EXPECT_TRUE(mox_addr_is_valid_ipv4n(0, 1));
    EXPECT_FALSE(mox_addr_is_valid_ipv4n(0, 0));
    EXPECT_TRUE(mox_addr_is_valid_ipv4n(htonl(1), 0));
    EXPECT_TRUE(mox_port_is_valid(0, 1));
    EXPECT_FALSE(mox_port_is_valid(0, 0));
    EXPECT_TRUE(mox_port_is_valid(1, 0));
}

/* ---- Comparison and hashing ---- */

TEST(Address, CompareTable)
{
    struct {
        const char *a, *b;
        int mbits;
        mox_addr_comparison_t how;
        int sign;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4", 128, CMP_EXACT, 0},
        {"1.2.3.4", "1.2.3.5", 32, CMP_EXACT, -1},
        {"1.2.3.5", "1.2.3.4", 32, CMP_EXACT, 1},
        {"1.2.3.4", "1.2.3.5", 31, CMP_EXACT, 0},
        {"1.2.3.4", "1.2.4.4", 24, CMP_EXACT, -1},
        {"1.2.3.4", "1.2.4.4", 22, CMP_EXACT, -1},
        {"1.2.3.4", "1.2.4.4", 21, CMP_EXACT, 0},
        {"128.0.0.0", "1.0.0.0", 1, CMP_EXACT, 1}, /* unsigned, not signed */
        {"255.0.0.0", "0.0.0.0", 0, CMP_EXACT, 0},
        {"1.2.3.4", "1.2.3.5", 200, CMP_SEMANTIC, -1},
        {"::1", "::2", 128, CMP_EXACT, -1},
        {"::2", "::1", 128, CMP_SEMANTIC, 1},
        {"2001:db8::", "2001:db9::", 31, CMP_EXACT, 0},
        {"2001:db8::", "2001:db9::", 32, CMP_EXACT, -1},
        {"ff00::", "fe00::", 7, CMP_EXACT, 0},
        {"ff00::", "fe00::", 8, CMP_EXACT, 1},
        {"ff80::", "ff00::", 9, CMP_EXACT, 1},
        {"ff80::", "ff00::", 8, CMP_EXACT, 0},
        {"8000::", "::", 1, CMP_EXACT, 1},
        {"::", "8000::", 1, CMP_EXACT, -1},
        {"::1", "::1", 255, CMP_EXACT, 0},
        {"::1", "::", 255, CMP_EXACT, 1},
        {"ffff::", "::", 0, CMP_EXACT, 0},
        /* Different families. */
        {"1.2.3.4", "::ffff:1.2.3.4", 128, CMP_EXACT, -1},
        {"::ffff:1.2.3.4", "1.2.3.4", 128, CMP_EXACT, 1},
        {"1.2.3.4", "::ffff:1.2.3.4", 0, CMP_EXACT, -1},
        {"1.2.3.4", "::ffff:1.2.3.4", 128, CMP_SEMANTIC, 0},
        {"::ffff:1.2.3.4", "1.2.3.4", 128, CMP_SEMANTIC, 0},
        {"1.2.3.4", "::ffff:1.2.3.5", 128, CMP_SEMANTIC, -1},
        {"::ffff:1.2.3.5", "1.2.3.4", 128, CMP_SEMANTIC, 1},
        /* IPv6 first: its 96-bit mapped prefix counts as matching. */
        {"::ffff:1.2.3.5", "1.2.3.4", 96, CMP_SEMANTIC, 0},
        {"::ffff:1.2.3.5", "1.2.3.4", 120, CMP_SEMANTIC, 0},
        {"::ffff:1.2.3.5", "1.2.3.4", 127, CMP_SEMANTIC, 0},
        {"::ffff:1.2.4.5", "1.2.3.4", 120, CMP_SEMANTIC, 1},
        /* IPv4 first: the bit count applies to the IPv4 value as given. */
        {"1.2.3.4", "::ffff:1.2.3.5", 31, CMP_SEMANTIC, 0},
        {"1.2.3.4", "::ffff:1.2.3.5", 32, CMP_SEMANTIC, -1},
        {"1.2.3.4", "::ffff:1.2.3.5", 96, CMP_SEMANTIC, -1},
        {"1.2.3.4", "::1", 0, CMP_SEMANTIC, 0},
        {"1.2.3.4", "::1", 128, CMP_SEMANTIC, -1},
        {"::1", "1.2.3.4", 128, CMP_SEMANTIC, 1},
        {"::fffe:1.2.3.4", "1.2.3.4", 128, CMP_SEMANTIC, 1},
    };
    // Reduces a result to -1, 0 or 1, so that any negative or positive value matches the table.
    auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    for (const auto &c : cases) {
        mox_addr_t a = addr_of(c.a), b = addr_of(c.b);
        EXPECT_EQ(sign(mox_addr_compare_masked(&a, &b, (maskbits_t)c.mbits, c.how)), c.sign)
            << c.a << " vs " << c.b << " /" << c.mbits << " how " << c.how;
        // At 128 bits nothing is masked off, so these rows must give the same sign through the
        // unmasked function as well.
        if (c.mbits == 128) {
            EXPECT_EQ(sign(mox_addr_compare(&a, &b, c.how)), c.sign) << c.a << " vs " << c.b;
        }
    }

    mox_addr_t unspec, local, v4 = addr_of("1.2.3.4");
    mox_addr_make_unspec(&unspec);
    mox_addr_make_null(&local, AF_UNIX);
    // Records without an IP address still equal themselves and have a fixed place in the order:
    // unspec comes before IPv4, and AF_UNIX does too. Sorting mixed records depends on this.
    EXPECT_EQ(mox_addr_compare(&unspec, &unspec, CMP_EXACT), 0);
    EXPECT_EQ(mox_addr_compare(&local, &local, CMP_EXACT), 0);
    EXPECT_LT(mox_addr_compare(&unspec, &v4, CMP_EXACT), 0);
    EXPECT_LT(mox_addr_compare(&unspec, &v4, CMP_SEMANTIC), 0);
    EXPECT_GT(mox_addr_compare(&v4, &local, CMP_SEMANTIC), 0);
    EXPECT_TRUE(mox_addr_eq(&v4, &v4));
    EXPECT_FALSE(mox_addr_eq(&v4, &unspec));
}

TEST(Address, HashFollowsEquality)
{
    const char *texts[] = {"1.2.3.4", "1.2.3.5", "::1", "::ffff:1.2.3.4", "2001:db8::1"};
    // hashes[i] belongs to texts[i]; the failure message in the pairwise loop relies on the two
    // staying in step.
    std::vector<uint64_t> hashes;
    for (const char *t : texts) {
        mox_addr_t a = addr_of(t);
        /* The same address reached another way: through a socket address, and copied from a
         * record whose unused bytes are dirty. */
        struct sockaddr_storage ss;
        ASSERT_GT(mox_addr_to_sockaddr(&a, 1, (struct sockaddr *)&ss, sizeof(ss)), 0u);
        mox_addr_t b;
        ASSERT_EQ(mox_addr_from_sockaddr(&b, (struct sockaddr *)&ss, nullptr), 0);
        EXPECT_EQ(mox_addr_hash(&a), mox_addr_hash(&b)) << t;
        // For IPv4 the 12 bytes after the address are dirtied, so a hash over the whole union
        // would change. An IPv6 address has no unused bytes there, and its copy stays identical.
        mox_addr_t dirty = a;
        if (a.family == AF_INET)
            memset(dirty.addr.in6_addr.s6_addr + 4, 0x77, 12);
        EXPECT_EQ(mox_addr_hash(&a), mox_addr_hash(&dirty)) << t;
        hashes.push_back(mox_addr_hash(&a));
    }
    /* Different addresses, and an IPv4 address and its mapped form, hash apart. */
    for (size_t i = 0; i < hashes.size(); ++i)
        for (size_t j = i + 1; j < hashes.size(); ++j)
            EXPECT_NE(hashes[i], hashes[j]) << texts[i] << " " << texts[j];

    mox_addr_t unspec, local;
    mox_addr_make_unspec(&unspec);
    mox_addr_make_null(&local, AF_UNIX);
    // These two families have constant hashes that don't vary with the siphash key, so they can be
    // written out as literals.
    EXPECT_EQ(mox_addr_hash(&unspec), 0x4E4D5342u);
    EXPECT_EQ(mox_addr_hash(&local), 0u);
}

/* ---- Reverse-lookup names ---- */

TEST(Address, PtrNameOutput)
{
    char buf[128];
    mox_addr_t v4 = addr_of("1.2.3.4");
    EXPECT_EQ(mox_addr_to_PTR_name(buf, sizeof(buf), &v4), 20);
    EXPECT_STREQ(buf, "4.3.2.1.in-addr.arpa");
    EXPECT_EQ(mox_addr_to_PTR_name(buf, 20, &v4), -1);
    EXPECT_EQ(mox_addr_to_PTR_name(buf, 21, &v4), 20);

    mox_addr_t v6 = addr_of("::1");
    // An IPv6 name has a fixed length: 32 nibbles, each followed by a dot, are 64 characters, and
    // "ip6.arpa" adds 8, giving 72. With the terminator it needs 73 bytes.
    EXPECT_EQ(mox_addr_to_PTR_name(buf, 72, &v6), -1);
    ASSERT_EQ(mox_addr_to_PTR_name(buf, 73, &v6), 72);
    EXPECT_EQ(strlen(buf), 72u);
    EXPECT_EQ(strncmp(buf, "1.0.0.0", 7), 0);
    EXPECT_EQ(std::string(buf).substr(72 - 11), ".0.ip6.arpa");

    mox_addr_t v6b = addr_of("2001:db8::abcd:ef12");
    ASSERT_EQ(mox_addr_to_PTR_name(buf, sizeof(buf), &v6b), 72);
    // Nibbles run from the last to the first, so the low half of a byte precedes the high half:
    // the final byte 0x12 prints as "2.1".
    EXPECT_STREQ(buf, "2.1.f.e.d.c.b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");

    mox_addr_t unspec;
    mox_addr_make_unspec(&unspec);
    EXPECT_EQ(mox_addr_to_PTR_name(buf, sizeof(buf), &unspec), -1);

    /* What we print, we read back. */
    for (const char *t : {"1.2.3.4", "255.0.255.0", "::1", "2001:db8::abcd:ef12", "ffff::"}) {
        // back is filled by the parser with AF_UNSPEC as the requested family, meaning that either
        // kind of name is accepted and the name itself decides.
        mox_addr_t a = addr_of(t), back;
        ASSERT_GT(mox_addr_to_PTR_name(buf, sizeof(buf), &a), 0) << t;
        ASSERT_EQ(mox_addr_parse_PTR_name(&back, buf, AF_UNSPEC, 0), 1) << buf;
        EXPECT_TRUE(mox_addr_eq(&a, &back)) << t;
    }
}

TEST(Address, PtrNameParseTable)
{
    const std::string v6one =
        "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa";
    // The lowest nibble comes first, so "F.E" is the byte 0xef and the address reads ::ef. Digits
    // and suffix are both in upper case to show that case does not matter.
    const std::string v6upper =
        "F.E.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.IP6.ARPA";
    const std::string v6short = v6one.substr(2); /* 31 nibbles */
    std::string v6wide = v6one;
    // Two characters replace two, so the total length stays right and only the missing dot can get
    // the name refused.
    v6wide.replace(0, 2, "10"); /* a two-digit group: no '.' after the first nibble */
    std::string v6bad = v6one;
    v6bad[0] = 'g';
    std::string v6pad = "0." + v6one; /* 33 nibbles */
    struct {
        std::string name;
        int family;
        int accept_regular;
        int result;
        const char *text; /* on success */
    } cases[] = {
        {"4.3.2.1.in-addr.arpa", AF_UNSPEC, 0, 1, "1.2.3.4"},
        {"4.3.2.1.IN-ADDR.ARPA", AF_INET, 0, 1, "1.2.3.4"},
        {"4.3.2.1.in-addr.arpa", AF_INET6, 0, -1, nullptr},
        {"4.3.2.in-addr.arpa", AF_UNSPEC, 0, -1, nullptr},
        {"255.255.255.255.in-addr.arpa", AF_UNSPEC, 0, 1, "255.255.255.255"},
        {"0255.255.255.255.in-addr.arpa", AF_UNSPEC, 0, -1, nullptr},
        {"4.3.2.1x.in-addr.arpa", AF_UNSPEC, 0, -1, nullptr},
        {".in-addr.arpa", AF_UNSPEC, 0, -1, nullptr},
        {"in-addr.arpa", AF_UNSPEC, 0, 0, nullptr},
        {v6one, AF_UNSPEC, 0, 1, "::1"},
        {v6one, AF_INET6, 0, 1, "::1"},
        {v6one, AF_INET, 0, -1, nullptr},
        {v6upper, AF_UNSPEC, 0, 1, "::ef"},
        {v6short, AF_UNSPEC, 0, -1, nullptr},
        {v6wide, AF_UNSPEC, 0, -1, nullptr},
        {v6bad, AF_UNSPEC, 0, -1, nullptr},
        {v6pad, AF_UNSPEC, 0, -1, nullptr},
        {".ip6.arpa", AF_UNSPEC, 0, -1, nullptr},
        {"www.example.com", AF_UNSPEC, 0, 0, nullptr},
        {"www.example.com", AF_UNSPEC, 1, 0, nullptr},
        {"1.2.3.4", AF_UNSPEC, 0, 0, nullptr},
        {"1.2.3.4", AF_UNSPEC, 1, 1, "1.2.3.4"},
        {"1.2.3.4", AF_INET, 1, 1, "1.2.3.4"},
        {"1.2.3.4", AF_INET6, 1, -1, nullptr},
        {"[::1]", AF_INET6, 1, 1, "::1"},
        {"::1", AF_INET, 1, -1, nullptr},
        {"[1.2.3.4]", AF_UNSPEC, 1, 1, "1.2.3.4"},
        {"", AF_UNSPEC, 1, 0, nullptr},
    };
    for (const auto &c : cases) {
        mox_addr_t a;
        exact_copy cp(c.name);
        EXPECT_EQ(mox_addr_parse_PTR_name(&a, cp.p, c.family, c.accept_regular), c.result)
            << c.name;
        // text is null on rows that do not succeed, and the record is compared only when there is
        // an address to expect.
        if (c.text && c.result == 1) {
            EXPECT_EQ(text_of(a), c.text) << c.name;
        }
        // The output pointer may be null for callers that only want to know whether a name is
        // valid; the answer must not change.
        EXPECT_EQ(mox_addr_parse_PTR_name(nullptr, cp.p, c.family, c.accept_regular), c.result)
            << c.name;
    }
}

/* No proper prefix of a reverse-lookup name is one; none is read past its end. */
TEST(Address, PtrNameTruncationSweep)
{
    for (const char *t :
         {"4.3.2.1.in-addr.arpa",
          "2.1.f.e.d.c.b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"}) {
        std::string full(t);
        // The bound is strict because the complete name does parse and is checked after the loop.
        // A cut name no longer ends in the suffix, so the result is 0, not the -1 of a malformed
        // name.
        for (size_t n = 0; n < full.size(); ++n) {
            exact_copy cp(full.substr(0, n));
            mox_addr_t a;
            EXPECT_EQ(mox_addr_parse_PTR_name(&a, cp.p, AF_UNSPEC, 0), 0) << cp.p;
        }
        mox_addr_t a;
        exact_copy cp(full);
        EXPECT_EQ(mox_addr_parse_PTR_name(&a, cp.p, AF_UNSPEC, 0), 1);
    }
}

/* ---- Misuse ---- */

TEST(AddressDeathTest, AssertionsNameTheirExpressions)
{
    mox_addr_t a;
    mox_addr_make_unspec(&a);
    // EXPECT_DEATH runs its statement in a separate process and matches the text against what that
    // process writes to stderr, so the failed assertion does not end the test run. The patterns
    // are the asserted expressions, and renaming a parameter in the address code would break them.
    EXPECT_DEATH(mox_addr_from_ipv4n(nullptr, 0), "dest");
    // Passing the same record twice trips the check that source and destination differ.
    EXPECT_DEATH(mox_addr_copy_tight(&a, &a), "src != dest");
    EXPECT_DEATH((void)mox_addr_compare(&a, nullptr, CMP_EXACT), "addr1 && addr2");
    EXPECT_DEATH((void)mox_addr_is_v4(nullptr), "addr");
}
