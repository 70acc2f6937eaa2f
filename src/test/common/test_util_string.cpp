/* Tests of the string and number helpers, escaping and the restricted scanner. */
#include "common/util_string.h"

#include "common/log.h"
#include "common/util.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cmath>
#include <string>
#include <vector>

namespace
{

/* ---- Log capture ---- */

log_capture *g_log = nullptr; /* created once logging is up, kept for the run */

// GoogleTest calls SetUp once before the first test. Logging is initialised before the capture
// object is built, and every test that looks at g_log relies on both having happened.
class LogCapture : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        init_logging(1);
        g_log = new log_capture;
    }
};
// Registration happens during static initialisation, before the tests are run, so no custom main
// is needed. GoogleTest takes ownership of the object; the variable exists only to make the call
// happen.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new LogCapture);

// Searches every line captured since the last clear. A caller that wants to check one call must
// clear g_log first, or an older message could satisfy the search.
bool logged_containing(const std::string &needle)
{
    for (const auto &l : g_log->lines()) {
        if (l.msg.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

/* A heap copy of exactly the given bytes and a terminator, so that AddressSanitizer sees any
 * read past the end. */
struct exact_str {
    // Copies by size and not by terminator, so a zero byte inside the string is kept.
    explicit exact_str(const std::string &s) : p((char *)mox_malloc(s.size() + 1))
    {
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    ~exact_str() { mox_free(p); }
    // The destructor frees p, so a copied object would free the same block twice.
    exact_str(const exact_str &) = delete;
    exact_str &operator=(const exact_str &) = delete;
    char *p;
};

// Takes over a string from the mox allocator, copies it and frees it, so a test can compare the
// result in one expression without leaking. A null pointer becomes the text "<null>", which makes
// the comparison fail visibly instead of crashing.
std::string take(char *s)
{
    std::string r = s ? s : "<null>";
    mox_free(s);
    return r;
}

// Reduces a comparison result to -1, 0 or 1, for functions where only the sign matters and the
// size may vary.
int sign(int v)
{
    return (v > 0) - (v < 0);
}

} // namespace

/* ---- Character classes ---- */

TEST(UtilString, CharacterTablesAreAsciiOnly)
{
    // Runs through all 256 byte values. Those from 128 up must belong to no class, whatever the
    // locale says about them.
    for (int c = 0; c < 256; ++c) {
        const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
        const bool digit = c >= '0' && c <= '9';
        SCOPED_TRACE(c);
        // Comparing with a bool demands exactly 0 or 1. The ctype functions may return any nonzero
        // value, which would fail here.
        EXPECT_EQ(MOX_ISLOWER(c), lower);
        EXPECT_EQ(MOX_ISUPPER(c), upper);
        EXPECT_EQ(MOX_ISALPHA(c), lower || upper);
        EXPECT_EQ(MOX_ISDIGIT(c), digit);
        EXPECT_EQ(MOX_ISALNUM(c), lower || upper || digit);
        EXPECT_EQ(MOX_ISXDIGIT(c), digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        // 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
        EXPECT_EQ(MOX_ISSPACE(c), (c >= 9 && c <= 13) || c == 32);
        EXPECT_EQ(MOX_ISPRINT(c), c >= 32 && c <= 126);
        // Upper and lower case letters lie 32 apart in ASCII: 'A' is 65 and 'a' is 97. Everything
        // else must come back unchanged.
        EXPECT_EQ(MOX_TOLOWER(c), upper ? c + 32 : c);
        EXPECT_EQ(MOX_TOUPPER(c), lower ? c - 32 : c);
        /* A signed char holding a high byte indexes the same entry. */
        EXPECT_EQ(MOX_ISPRINT((char)c), MOX_ISPRINT(c));
    }
}

TEST(UtilString, CaseAndContent)
{
    // The last two bytes are an upper and lower case pair in Latin-1. Neither conversion may touch
    // them, since only ASCII letters are folded.
    char s[] = "MiXeD 123 \xc4\xe4";
    mox_strlower(s);
    EXPECT_STREQ(s, "mixed 123 \xc4\xe4");
    mox_strupper(s);
    EXPECT_STREQ(s, "MIXED 123 \xc4\xe4");

    // The empty string has no unprintable character, so it passes.
    EXPECT_EQ(mox_strisprint(""), 1);
    EXPECT_EQ(mox_strisprint("a b~"), 1);
    EXPECT_EQ(mox_strisprint("a\tb"), 0);
    // 0x7f is the first value above the printable range, which ends at 126.
    EXPECT_EQ(mox_strisprint("\x7f"), 0);
    EXPECT_EQ(mox_strisprint("\xe4"), 0);
    EXPECT_EQ(mox_strisnonupper("abc 1 \xc4"), 1);
    EXPECT_EQ(mox_strisnonupper("abC"), 0);

    char t[] = "-a-b_c--_";
    // Removes the listed characters wherever they occur, not just at the ends, and closes the gaps
    // in place. The argument must therefore be a writable array and not a literal.
    mox_strstrip(t, "-_");
    EXPECT_STREQ(t, "abc");
    char u[] = "abc";
    mox_strstrip(u, "");
    EXPECT_STREQ(u, "abc");

    // Digits are accepted after the first character only, and an empty string is no identifier.
    struct {
        const char *s;
        int expect;
    } ids[] = {{"", 0},   {"_", 1},   {"a1", 1},  {"_9x", 1},
               {"1a", 0}, {"a-b", 0}, {"a b", 0}, {"\xe4", 0}};
    for (const auto &c : ids)
        EXPECT_EQ(string_is_C_identifier(c.s), c.expect) << c.s;
}

TEST(UtilString, ZeroTests)
{
    // The lengths sit on both sides of 32, so a check that compares in blocks would meet a tail
    // alone, a full block and a block with a tail. Zero bytes count as all zero.
    for (size_t len : {0, 1, 19, 31, 32, 33, 64, 100}) {
        std::vector<uint8_t> buf(len, 0);
        EXPECT_EQ(mox_mem_is_zero(buf.data(), len), 1) << len;
        for (size_t i = 0; i < len; ++i) {
            // One nonzero byte visits each position in turn and is cleared again afterwards, so a
            // position that the check skips shows up by its index. 0x80 sets only the top bit.
            buf[i] = 0x80;
            EXPECT_EQ(mox_mem_is_zero(buf.data(), len), 0) << len << " " << i;
            buf[i] = 0;
        }
    }
    // One 32-byte buffer serves both checks: the shorter digest looks at the first 20 bytes, the
    // longer at all 32.
    uint8_t d[32] = {0};
    EXPECT_EQ(mox_digest_is_zero(d), 1);
    EXPECT_EQ(mox_digest256_is_zero(d), 1);
    d[20] = 1; /* outside the 20-byte digest */
    EXPECT_EQ(mox_digest_is_zero(d), 1);
    EXPECT_EQ(mox_digest256_is_zero(d), 0);
    // Index 19 is the last byte of the 20-byte digest, so the shorter check must notice it.
    d[19] = 1;
    EXPECT_EQ(mox_digest_is_zero(d), 0);
}

/* ---- Comparison ---- */

TEST(UtilString, Comparisons)
{
    // Null sorts before any string, and two nulls are equal.
    EXPECT_EQ(strcmp_opt(nullptr, nullptr), 0);
    EXPECT_EQ(strcmp_opt(nullptr, "a"), -1);
    EXPECT_EQ(strcmp_opt("a", nullptr), 1);
    EXPECT_EQ(sign(strcmp_opt("a", "b")), -1);

    // The start variants look at only as many characters of s1 as s2 has; the end variants compare
    // the tail of s1. For "cab" and "xb" that means "ab" against "xb", hence -1. If s1 is shorter
    // than the suffix, all of it is compared: "b" sorts after "ab", hence 1.
    struct {
        int (*fn)(const char *, const char *);
        const char *name, *s1, *s2;
        int expect_sign;
    } cases[] = {
        {strcmpstart, "strcmpstart", "abcdef", "abc", 0},
        {strcmpstart, "strcmpstart", "ab", "abc", -1},
        {strcmpstart, "strcmpstart", "abd", "abc", 1},
        {strcmpstart, "strcmpstart", "x", "", 0},
        {strcasecmpstart, "strcasecmpstart", "ABCdef", "abc", 0},
        {strcasecmpstart, "strcasecmpstart", "ab", "ABC", -1},
        {strcmpend, "strcmpend", "cab", "ab", 0},
        {strcmpend, "strcmpend", "b", "ab", 1},
        {strcmpend, "strcmpend", "cab", "xb", -1},
        {strcmpend, "strcmpend", "ab", "ab", 0},
        {strcasecmpend, "strcasecmpend", "file.TXT", ".txt", 0},
        {strcasecmpend, "strcasecmpend", "t", ".txt", 1},
        /* case-folding is ASCII only */
        {strcasecmpend, "strcasecmpend", "x\xc4", "x\xe4", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sign(c.fn(c.s1, c.s2)), c.expect_sign)
            << c.name << "(" << c.s1 << ", " << c.s2 << ")";

    // The number is the length of the first string and is compared with the length of the second
    // before the content counts. With 2 the first string is shorter than "abc" and gives -1; with
    // 4 it is longer and gives 1.
    EXPECT_EQ(strcmp_len("abcdef", "abc", 3), 0);
    EXPECT_EQ(strcmp_len("abcdef", "abc", 2), -1);
    EXPECT_EQ(strcmp_len("abcdef", "abc", 4), 1);
    EXPECT_GT(strcmp_len("abd", "abc", 3), 0);

    // The number is the size of the memory block. A block shorter than the prefix gives -1 even
    // though its two bytes match; bytes beyond the prefix are ignored.
    EXPECT_EQ(fast_memcmpstart("abc", 3, "abc"), 0);
    EXPECT_EQ(fast_memcmpstart("abc", 2, "abc"), -1);
    EXPECT_EQ(fast_memcmpstart("abx", 3, "ab"), 0);
    // Only inequality is checked here, so the sign of a mismatch is left open.
    EXPECT_NE(fast_memcmpstart("axc", 3, "ab"), 0);
}

TEST(UtilString, FindStrAtStartOfLine)
{
    const char *text = "x\nab";
    EXPECT_EQ(find_str_at_start_of_line(text, "ab"), text + 2);
    EXPECT_EQ(find_str_at_start_of_line(text, "x"), text);
    // "b" does occur, but in the middle of the second line.
    EXPECT_EQ(find_str_at_start_of_line(text, "b"), nullptr);
    // After the final newline the search stands on the terminator and must stop there instead of
    // looking for another line.
    EXPECT_EQ(find_str_at_start_of_line("x\n", "y"), nullptr);
    EXPECT_EQ(find_str_at_start_of_line("x\n\n", "y"), nullptr);
    // The second line, "ab", matches only part of the needle, so the search has to move on. The
    // third line starts at 4 + 3 = 7.
    const char *three = "a b\nab\nabc";
    EXPECT_EQ(find_str_at_start_of_line(three, "abc"), three + 7);
}

TEST(UtilString, MemMem)
{
    // The expected value is an offset, with -1 for no match. In "aaab" the attempt at 0 fails on
    // its third byte, and the search must resume at 1 rather than behind the bytes already
    // matched. The last row has zero bytes in both arguments, which must not end the search.
    struct {
        std::string hay, needle;
        long expect;
    } cases[] = {
        {"abcabd", "abd", 3}, {"aaab", "aab", 1},
        {"abc", "abcd", -1},  {"abc", "c", 2},
        {"abc", "abc", 0},    {"", "a", -1},
        {"ab", "ba", -1},     {std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
    };
    for (const auto &c : cases) {
        /* exact-size copies so that a read past either end is caught */
        std::vector<char> hay(c.hay.begin(), c.hay.end());
        std::vector<char> needle(c.needle.begin(), c.needle.end());
        const void *r = mox_memmem(hay.data(), hay.size(), needle.data(), needle.size());
        const long off = r ? (const char *)r - hay.data() : -1;
        EXPECT_EQ(off, c.expect) << c.hay << " / " << c.needle;
    }
}

/* ---- Copying and formatting ---- */

TEST(UtilString, Strlcpy)
{
    char buf[4];
    // The return value is the full length of the source, not the number of bytes copied. A result
    // of at least the buffer size therefore signals truncation: 5 against 4 here.
    EXPECT_EQ(strlcpy(buf, "hello", sizeof(buf)), 5u);
    EXPECT_STREQ(buf, "hel");
    EXPECT_EQ(strlcpy(buf, "hi", sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "hi");
    buf[0] = 'z';
    // With size 0 there is no room even for a terminator, so nothing is written.
    EXPECT_EQ(strlcpy(buf, "abc", 0), 3u);
    EXPECT_EQ(buf[0], 'z');

    char cat[8] = "ab";
    // Returns the length the joined string would need: 2 + 4 = 6 fits into 8 bytes. The next call
    // wants 6 + 4 = 10, and only 7 characters and the terminator are kept.
    EXPECT_EQ(strlcat(cat, "cdef", sizeof(cat)), 6u);
    EXPECT_STREQ(cat, "abcdef");
    EXPECT_EQ(strlcat(cat, "ghij", sizeof(cat)), 10u);
    EXPECT_STREQ(cat, "abcdefg");
    /* dst not terminated within siz: counted as siz, nothing written */
    char full[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(strlcat(full, "ab", sizeof(full)), 6u);
    EXPECT_EQ(memcmp(full, "wxyz", 4), 0);
}

TEST(UtilString, Snprintf)
{
    char buf[8];
    memset(buf, 'X', sizeof(buf));
    // Truncation is reported as -1, where the C library's snprintf would return 5. The buffer
    // still ends in a terminator, which the 'X' filling would otherwise expose.
    EXPECT_EQ(mox_snprintf(buf, 4, "%s", "hello"), -1);
    EXPECT_STREQ(buf, "hel");
    // Five characters and the terminator need exactly 6 bytes; with 5 the call below reports
    // truncation.
    EXPECT_EQ(mox_snprintf(buf, 6, "%s", "hello"), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(mox_snprintf(buf, 5, "%s", "hello"), -1);
    EXPECT_STREQ(buf, "hell");

    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(mox_snprintf(buf, 0, "%s", "a"), -1);
    EXPECT_EQ(buf[0], 'X');
    // A size above the ceiling is refused before anything is written, since it could only come
    // from a miscalculated length.
    EXPECT_EQ(mox_snprintf(buf, SIZE_T_CEILING + 1, "%s", "a"), -1);
    EXPECT_EQ(buf[0], 'X');

    char *s = nullptr;
    // The call allocates the result and returns its length without the terminator; take frees it.
    EXPECT_EQ(mox_asprintf(&s, "%d-%s", 5, "xy"), 4);
    EXPECT_EQ(take(s), "5-xy");
    EXPECT_EQ(mox_asprintf(&s, "%s", ""), 0);
    EXPECT_EQ(take(s), "");
}

TEST(UtilString, Strtok)
{
    // Separators are a set of characters, and a run of them counts as one. Leading and trailing
    // ones yield no empty tokens, so a text made only of separators gives an empty list.
    struct {
        const char *text, *sep;
        std::vector<std::string> tokens;
    } cases[] = {
        {"  a,,b , c ", ", ", {"a", "b", "c"}},
        {",,a,b,,", ",", {"a", "b"}},
        {"abc", ",", {"abc"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {":::", ",:", {}},
        {"x y", ",", {"x y"}},
    };
    for (const auto &c : cases) {
        // The tokenizer writes terminators into its input, so it works on a copy and not on the
        // literal from the table.
        std::string copy = c.text;
        std::vector<std::string> got;
        char *lasts = nullptr;
        // Only the first call passes the text. Later ones pass null and continue from lasts, which
        // must be the same variable throughout.
        for (char *t = mox_strtok_r(copy.data(), c.sep, &lasts); t;
             t = mox_strtok_r(nullptr, c.sep, &lasts))
            got.emplace_back(t);
        EXPECT_EQ(got, c.tokens) << c.text;
        /* once exhausted it stays exhausted */
        EXPECT_EQ(mox_strtok_r(nullptr, c.sep, &lasts), nullptr);
    }
}

TEST(UtilString, HexStr)
{
    const uint8_t b[] = {0x00, 0xab, 0xff, 0x10};
    EXPECT_STREQ(hex_str(b, sizeof(b)), "00ABFF10");
    EXPECT_STREQ(hex_str(b, 0), "");
    uint8_t many[40];
    for (size_t i = 0; i < sizeof(many); ++i)
        many[i] = (uint8_t)i;
    const std::string h = hex_str(many, sizeof(many));
    // At most 32 bytes are shown, 64 digits, although 40 went in. The last pair shown is index 31,
    // 0x1F.
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.substr(60), "1E1F");
}

TEST(UtilString, UnalignedAccess)
{
    // The fields lie at odd offsets: two bytes at 1 and four at 3. That leaves bytes 0 and 7 as
    // guards against a write that is too wide. The later 8-byte write at 3 ends exactly at the
    // last of the 11 bytes.
    uint8_t buf[11];
    memset(buf, 0xEE, sizeof(buf));
    set_uint16(buf + 1, 0x1234);
    set_uint32(buf + 3, 0xdeadbeef);
    EXPECT_EQ(get_uint16(buf + 1), 0x1234);
    EXPECT_EQ(get_uint32(buf + 3), 0xdeadbeefu);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(buf[7], 0xEE);
    set_uint64(buf + 3, 0x0102030405060708ull);
    EXPECT_EQ(get_uint64(buf + 3), 0x0102030405060708ull);
    EXPECT_EQ(buf[2], 0x12); /* host order: little-endian here */
    EXPECT_EQ(buf[3], 0x08);
}

/* ---- White space ---- */

TEST(UtilString, WhiteSpace)
{
    // The expected value is how far the returned pointer moved. A comment from '#' to the end of
    // its line is skipped like blanks: "# comment" with its newline is 10 characters, and two
    // spaces make 12. Form feed and vertical tab are not skipped, although MOX_ISSPACE accepts
    // them. The no_nl variant stops at a newline and at '#', and a search that finds nothing
    // returns the end of the text.
    struct {
        const char *(*fn)(const char *);
        const char *name, *text;
        size_t expect;
    } cases[] = {
        {eat_whitespace, "eat", "  \t\r\nabc", 5},
        {eat_whitespace, "eat", "# comment\n  x", 12},
        {eat_whitespace, "eat", "#c", 2},
        {eat_whitespace, "eat", "# a\n# b\nz", 8},
        {eat_whitespace, "eat", "\fx", 0},
        {eat_whitespace, "eat", "\vx", 0},
        {eat_whitespace, "eat", "", 0},
        {eat_whitespace_no_nl, "no_nl", " \t\r\nx", 3},
        {eat_whitespace_no_nl, "no_nl", "#x", 0},
        {find_whitespace, "find", "abc def", 3},
        {find_whitespace, "find", "abc#d", 3},
        {find_whitespace, "find", "ab\fc", 4},
        {find_whitespace, "find", "ab\nc", 2},
        {find_whitespace, "find", "", 0},
    };
    for (const auto &c : cases) {
        exact_str s(c.text);
        EXPECT_EQ((size_t)(c.fn(s.p) - s.p), c.expect) << c.name << " " << c.text;
    }

    // The same functions with an explicit end, given here as an offset. A comment cut off by the
    // end is skipped up to it: "# abc" with eos 3 gives 3, while with 7 the scan passes the
    // newline and stops at 'x', 6.
    struct {
        const char *(*fn)(const char *, const char *);
        const char *name, *text;
        size_t eos, expect;
    } eos_cases[] = {
        {eat_whitespace_eos, "eat_eos", "   x", 2, 2},
        {eat_whitespace_eos, "eat_eos", "   x", 4, 3},
        {eat_whitespace_eos, "eat_eos", "# abc\nx", 3, 3},
        {eat_whitespace_eos, "eat_eos", "# abc\nx", 7, 6},
        {eat_whitespace_eos, "eat_eos", "x", 0, 0},
        {eat_whitespace_eos_no_nl, "no_nl_eos", " \r\t", 2, 2},
        {eat_whitespace_eos_no_nl, "no_nl_eos", " \n", 2, 1},
        {find_whitespace_eos, "find_eos", "abcdef", 3, 3},
        {find_whitespace_eos, "find_eos", "ab cdef", 6, 2},
    };
    for (const auto &c : eos_cases) {
        /* Only the bytes before eos exist: no terminator for the function to lean on. */
        std::unique_ptr<char[]> bytes(new char[c.eos ? c.eos : 1]);
        memcpy(bytes.get(), c.text, c.eos);
        const char *base = bytes.get();
        EXPECT_EQ((size_t)(c.fn(base, base + c.eos) - base), c.expect) << c.name << " " << c.text;
    }
}

/* ---- Validity tests ---- */

TEST(UtilString, Hostnames)
{
    // One trailing dot is accepted, empty labels are not. A hyphen or underscore may appear inside
    // a label but not begin one. A dotted number also passes, so a caller that must tell names
    // from addresses has to test for an address separately.
    struct {
        const char *s;
        int expect;
    } cases[] = {
        {"example.com.", 1},
        {"a_b.com", 1},
        {"example.com", 1},
        {"a", 1},
        {"a.", 1},
        {"A-b.c_d9", 1},
        {"1.2.3.4", 1},
        {".com", 0},
        {"a..b", 0},
        {"-a.com", 0},
        {"_a.com", 0},
        {"a.-b", 0},
        {"", 0},
        {".", 0},
        {"a..", 0},
        {"a b.com", 0},
        {"a\xe4.com", 0},
        {"a:b", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(string_is_valid_hostname(c.s), c.expect) << c.s;
    // Null is a permitted argument and simply invalid.
    EXPECT_EQ(string_is_valid_hostname(nullptr), 0);
}

TEST(UtilString, AddressTexts)
{
    // Four parts of at most 255 each are required; no short form is accepted.
    EXPECT_EQ(string_is_valid_ipv4_address("1.2.3.4"), 1);
    EXPECT_EQ(string_is_valid_ipv4_address("1.2.3"), 0);
    EXPECT_EQ(string_is_valid_ipv4_address("1.2.3.256"), 0);
    EXPECT_EQ(string_is_valid_ipv4_address("::1"), 0);
    EXPECT_EQ(string_is_valid_ipv6_address("::1"), 1);
    // An IPv6 text may end in dotted IPv4 notation, but IPv4 notation alone is not IPv6, and "::"
    // may appear only once.
    EXPECT_EQ(string_is_valid_ipv6_address("::ffff:1.2.3.4"), 1);
    EXPECT_EQ(string_is_valid_ipv6_address("1::2::3"), 0);
    EXPECT_EQ(string_is_valid_ipv6_address("1.2.3.4"), 0);
}

/* ---- Number parsing ---- */

TEST(UtilString, ParseLong)
{
    // Trailing text is an error unless the caller passes next: "12abc" fails without it, but gives
    // 12 with next at offset 2 when it is passed. Any failure returns 0, so only ok can tell a
    // parsed 0 from an error. next may move even then: "101" exceeds the maximum, yet next ends at
    // 3. Base 0 derives the base from the prefix, so "017" is 15 there and 17 in base 10.
    struct {
        const char *s;
        int base;
        long min, max;
        bool want_next;
        int ok;
        long value;
        long next_off; /* -1: next must stay untouched */
    } cases[] = {
        {"12abc", 10, 0, 100, false, 0, 0, 0},
        {"12abc", 10, 0, 100, true, 1, 12, 2},
        {"100", 10, 0, 100, false, 1, 100, 0},
        {"101", 10, 0, 100, true, 0, 0, 3},
        {"-1", 10, 0, 100, false, 0, 0, 0},
        {"-1", 10, -5, 5, false, 1, -1, 0},
        {" 42", 10, 0, 100, false, 1, 42, 0},
        {"+7", 10, 0, 100, false, 1, 7, 0},
        {"0x1f", 16, 0, 100, false, 1, 31, 0},
        {"0x1f", 0, 0, 100, false, 1, 31, 0},
        {"017", 0, 0, 100, false, 1, 15, 0},
        {"017", 10, 0, 100, false, 1, 17, 0},
        {"z", 36, 0, 100, false, 1, 35, 0},
        {"", 10, 0, 100, true, 0, 0, 0},
        {"abc", 10, 0, 100, true, 0, 0, 0},
        {"-", 10, -100, 100, true, 0, 0, 0},
        {"12 ", 10, 0, 100, false, 0, 0, 0},
        {"12 ", 10, 0, 100, true, 1, 12, 2},
        /* Up to 18 digits are read without the C library; more, with it. */
        {"999999999999999999", 10, LONG_MIN, LONG_MAX, false, 1, 999999999999999999L, 0},
        {"000000000000000000012", 10, 0, 100, false, 1, 12, 0},
        {"007x", 10, 0, 100, true, 1, 7, 3},
        {"9223372036854775807", 10, LONG_MIN, LONG_MAX, false, 1, LONG_MAX, 0},
        {"9223372036854775808", 10, LONG_MIN, LONG_MAX, false, 0, 0, 0},
        {"-9223372036854775808", 10, LONG_MIN, LONG_MAX, false, 1, LONG_MIN, 0},
        {"-9223372036854775809", 10, LONG_MIN, LONG_MAX, false, 0, 0, 0},
        {"5", -1, 0, 100, true, 0, 0, -1},
        {"5", 1, 0, 100, true, 0, 0, 0},
        {"5", 37, 0, 100, true, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.s) + " base " + std::to_string(c.base));
        exact_str s(c.s);
        // -7 is neither success nor failure, so the check on ok also proves that the call wrote
        // it.
        int ok = -7;
        char sentinel = 0;
        // Pointing next at a local variable outside the text makes an untouched next recognisable.
        // The row with base -1 depends on this.
        char *next = &sentinel;
        const long v =
            mox_parse_long(s.p, c.base, c.min, c.max, &ok, c.want_next ? &next : nullptr);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(v, c.value);
        if (c.want_next) {
            if (c.next_off < 0) {
                EXPECT_EQ(next, &sentinel);
            } else {
                EXPECT_EQ(next - s.p, c.next_off);
            }
        }
    }
    /* ok may be omitted */
    EXPECT_EQ(mox_parse_long("77", 10, 0, 100, nullptr, nullptr), 77);
}

TEST(UtilString, ParseUnsigned)
{
    // Every row goes through both the uint64 and the ulong parser, which must agree. Both bounds
    // are inclusive: 10 passes with a maximum of 10, and 0 passes when both bounds are 0.
    struct {
        const char *s;
        int base;
        uint64_t min, max;
        int ok;
        uint64_t value;
    } cases[] = {
        {"999999999999999999", 10, 0, UINT64_MAX, 1, 999999999999999999u},
        {"0", 10, 0, 0, 1, 0},
        {"18446744073709551615", 10, 0, UINT64_MAX, 1, UINT64_MAX},
        {"18446744073709551616", 10, 0, UINT64_MAX, 0, 0},
        {"ffffffffffffffff", 16, 0, UINT64_MAX, 1, UINT64_MAX},
        {"5", 10, 6, 10, 0, 0},
        {"10", 10, 6, 10, 1, 10},
        /* The C library would wrap these to huge values; a negative number is out of range. */
        {"-1", 10, 0, UINT64_MAX, 0, 0},
        {" -5", 10, 0, UINT64_MAX, 0, 0},
        {"-0", 10, 0, 10, 1, 0},
        {"12x", 10, 0, 100, 0, 0},
        {"", 10, 0, 100, 0, 0},
        {"7", -2, 0, 100, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        int ok = -7;
        EXPECT_EQ(mox_parse_uint64(c.s, c.base, c.min, c.max, &ok, nullptr), c.value);
        EXPECT_EQ(ok, c.ok);
        // The rows use bounds up to UINT64_MAX, which an unsigned long must be able to hold for
        // the second call to mean the same.
        static_assert(sizeof(unsigned long) == sizeof(uint64_t));
        // Reset so that the second parser cannot pass on the first one's result.
        ok = -7;
        EXPECT_EQ(mox_parse_ulong(c.s, c.base, c.min, c.max, &ok, nullptr), c.value);
        EXPECT_EQ(ok, c.ok);
    }
    char *next = nullptr;
    int ok = 0;
    const char *text = "42 rest";
    EXPECT_EQ(mox_parse_ulong(text, 10, 0, 100, &ok, &next), 42u);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(next, text + 2);
}

TEST(UtilString, ParseDouble)
{
    // The rules on trailing text and on 0 for failure match those of the integer parsers. "1e400"
    // is too large for a double and must be refused even when the bounds span every finite value.
    struct {
        const char *s;
        double min, max;
        bool want_next;
        int ok;
        double value;
        long next_off;
    } cases[] = {
        {"1.5", 0, 2, false, 1, 1.5, 0},
        {"2.5", 0, 2, false, 0, 0, 0},
        {"-0.5", -1, 0, false, 1, -0.5, 0},
        {"1.5x", 0, 2, false, 0, 0, 0},
        {"1.5x", 0, 2, true, 1, 1.5, 3},
        {"", 0, 2, true, 0, 0, 0},
        {"x", 0, 2, true, 0, 0, 0},
        {"1e400", -DBL_MAX, DBL_MAX, false, 0, 0, 0},
        {"inf", 0, 100, false, 0, 0, 0},
        /* NaN compares false with every bound; it must still be refused. */
        {"nan", -DBL_MAX, DBL_MAX, false, 0, 0, 0},
        {"-nan", 0, 1, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        exact_str s(c.s);
        int ok = -7;
        char *next = nullptr;
        const double v = mox_parse_double(s.p, c.min, c.max, &ok, c.want_next ? &next : nullptr);
        EXPECT_EQ(ok, c.ok);
        // Exact comparison works because 1.5 and -0.5 have exact binary forms.
        EXPECT_EQ(v, c.value);
        if (c.want_next) {
            EXPECT_EQ(next - s.p, c.next_off);
        }
    }
}

TEST(UtilString, ParseTruncationSweep)
{
    /* Every prefix of a number with a tail parses without reading past its end, and the value
     * only ever grows with the prefix. */
    const std::string text = "  -123456789 tail";
    long prev = 0;
    for (size_t n = 0; n <= text.size(); ++n) {
        // Each prefix gets its own allocation of n + 1 bytes, so the rest of the text is not there
        // to be read by accident.
        exact_str s(text.substr(0, n));
        int ok = -1;
        char *next = nullptr;
        const long v = mox_parse_long(s.p, 10, LONG_MIN, LONG_MAX, &ok, &next);
        EXPECT_LE(next - s.p, (long)n);
        if (ok) {
            // The number is negative, so more digits make it smaller: -1, then -12, then -123.
            EXPECT_LE(v, prev) << n;
        }
        // Prefixes without a digit, such as the blanks and the lone minus sign, fail and leave the
        // previous value in place.
        prev = ok ? v : prev;
        (void)mox_parse_double(s.p, -1e300, 1e300, &ok, &next);
        EXPECT_LE(next - s.p, (long)n);
        (void)mox_parse_uint64(s.p, 0, 0, UINT64_MAX, &ok, &next);
        EXPECT_LE(next - s.p, (long)n);
    }
    EXPECT_EQ(prev, -123456789);
}

TEST(UtilString, SigsafeNumbers)
{
    char buf[70];
    // A length of 0 means refusal, here for radix 1 and 17. Even the number 0 yields one digit, so
    // the two cannot be confused. ULONG_MAX in base 2 takes 64 digits, which the 70-byte buffer
    // has to hold along with the terminator. A null expect skips the text comparison.
    struct {
        unsigned long x;
        unsigned radix;
        int len;
        const char *expect;
    } cases[] = {
        {0, 10, 1, "0"},
        {1234567890, 10, 10, "1234567890"},
        {0xdeadbeef, 16, 8, "DEADBEEF"},
        {5, 2, 3, "101"},
        {ULONG_MAX, 2, 64, nullptr},
        {ULONG_MAX, 16, 16, "FFFFFFFFFFFFFFFF"},
        {7, 1, 0, nullptr},
        {7, 17, 0, nullptr},
    };
    for (const auto &c : cases) {
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(format_number_sigsafe(c.x, buf, sizeof(buf), c.radix), c.len) << c.x;
        if (c.expect) {
            EXPECT_STREQ(buf, c.expect);
        }
        if (c.len == 0) {
            // A refused call must leave the buffer as it was, without even a terminator.
            EXPECT_EQ(buf[0], 'X');
        }
    }
    /* The digits and the terminator must fit: 4 digits need 5 bytes. */
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(format_dec_number_sigsafe(1234, buf, 4), 0);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(format_dec_number_sigsafe(1234, buf, 5), 4);
    EXPECT_STREQ(buf, "1234");
    EXPECT_EQ(format_hex_number_sigsafe(255, buf, 3), 2);
    EXPECT_STREQ(buf, "FF");
    // A missing buffer and a size of zero or less are refused in the same way as a buffer that is
    // too small.
    EXPECT_EQ(format_hex_number_sigsafe(255, nullptr, 3), 0);
    EXPECT_EQ(format_hex_number_sigsafe(255, buf, 0), 0);
    EXPECT_EQ(format_hex_number_sigsafe(255, buf, -1), 0);
}

/* ---- Escaping ---- */

TEST(UtilString, EscForLog)
{
    // The result includes its surrounding quotes. Bytes outside printable ASCII without a short
    // escape become three octal digits, so 0x7f is \177. The fixed width keeps a digit that
    // follows from being read as part of the escape.
    struct {
        std::string in, out;
    } cases[] = {
        {"a\"b\x01", "\"a\\\"b\\001\""},
        {"", "\"\""},
        {"\r\n\t", "\"\\r\\n\\t\""},
        {"'\\", "\"\\'\\\\\""},
        {"\x7f\xff\x80", "\"\\177\\377\\200\""},
        {"\x1f ~", "\"\\037 ~\""},
        {"hello world", "\"hello world\""},
    };
    for (const auto &c : cases) {
        exact_str s(c.in);
        EXPECT_EQ(take(esc_for_log(s.p)), c.out) << c.in;
    }
    // Two quotes, 'a', two characters for the inner quote, 'b' and four for the octal escape: 2 +
    // 1 + 2 + 1 + 4 = 10.
    EXPECT_EQ(take(esc_for_log("a\"b\x01")).size(), 10u);
    // Null has no quotes around it, which tells it apart from a string that contains the text
    // (null).
    EXPECT_EQ(take(esc_for_log(nullptr)), "(null)");

    EXPECT_EQ(take(esc_for_log_len("abcdef", 3)), "\"abc\"");
    // A zero byte ends the text even when the given length goes beyond it.
    EXPECT_EQ(take(esc_for_log_len("ab\0cd", 5)), "\"ab\"");
    EXPECT_EQ(take(esc_for_log_len("ab", 0)), "\"\"");
    EXPECT_EQ(take(esc_for_log_len(nullptr, 3)), "(null)");
    /* n beyond the text stops at the terminator without reading further */
    exact_str s("x\n");
    EXPECT_EQ(take(esc_for_log_len(s.p, 1000)), "\"x\\n\"");
}

TEST(UtilString, Escaped)
{
    // Unlike esc_for_log, the result is not the caller's to free, and null gives null and not a
    // text.
    EXPECT_STREQ(escaped("a\nb"), "\"a\\nb\"");
    EXPECT_EQ(escaped(nullptr), nullptr);
    /* The argument may be the previous result itself. */
    const char *first = escaped("q");
    // The new text has to be finished before the old result is released, or the input would vanish
    // while being read.
    EXPECT_STREQ(escaped(first), "\"\\\"q\\\"\"");
    EXPECT_STREQ(escaped(escaped("")), "\"\\\"\\\"\"");
}

TEST(UtilString, KeyValue)
{
    // The key must have at least one character, while the value may be empty or contain further
    // equals signs. "a=" is thus the shortest valid text. The messages show the value escaped, so
    // a newline in it cannot break the log line.
    struct {
        const char *s;
        int expect;
        const char *message;
    } cases[] = {
        {"a=b", 1, nullptr},
        {"a=", 1, nullptr},
        {"ab==", 1, nullptr},
        {"ab", 0, "'\"ab\"' is not a k=v value."},
        {"a", 0, "'\"a\"' is too short to be a k=v value."},
        {"", 0, "'\"\"' is too short to be a k=v value."},
        {"=b", 0, "'\"=b\"' is not a valid k=v value."},
        {"=a=b", 0, "'\"=a=b\"' is not a valid k=v value."},
        {"a\nb", 0, "'\"a\\nb\"' is not a k=v value."},
    };
    for (const auto &c : cases) {
        // Without this, the message from the previous row would still be there to match or to be
        // counted.
        g_log->clear();
        EXPECT_EQ(string_is_key_value(LOG_WARN, c.s), c.expect) << c.s;
        if (c.message) {
            EXPECT_TRUE(logged_containing(c.message)) << c.message;
        } else {
            // Valid input must log nothing at all.
            EXPECT_TRUE((g_log->size() == 0));
        }
    }
}

TEST(UtilString, EscapeForTransportArgs)
{
    // A backslash goes in front of each character from the given set. In the first row the
    // backslash is itself in the set and is doubled, so that it cannot be taken for an escape.
    struct {
        const char *in, *chars, *out;
    } cases[] = {
        {"a;b=c\\d", ";=\\", "a\\;b\\=c\\\\d"},
        {"", ";", ""},
        {"abc", "", "abc"},
        {";;", ";", "\\;\\;"},
        {"plain", ";=", "plain"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(mox_escape_str_for_pt_args(c.in, c.chars)), c.out) << c.in;
}

/* ---- The restricted scanner ---- */

TEST(UtilString, SscanfUnsigned)
{
    // The result counts stored values, and the scan ends at the first mismatch. It is stricter
    // than the C library: numbers skip no leading blanks, a space in the pattern matches exactly
    // one space, and a value that does not fit ends the scan instead of wrapping. Width splits
    // digits, so "00012" with %3u%u gives 0 and 12. %x takes no prefix: "0x10" yields 0 and stops
    // at 'x'.
    struct {
        const char *input, *pattern;
        int result;
        std::vector<unsigned> values;
    } cases[] = {
        {"12:34", "%2u:%2u", 2, {12, 34}},
        {"123", "%2u", 1, {12}},
        {"123", "%2u%u", 2, {12, 3}},
        {"4294967295", "%u", 1, {4294967295u}},
        {"4294967296", "%u", 0, {}},
        {"99999999999999999999", "%u", 0, {}},
        {" 5", "%u", 0, {}},
        {"", "%u", 0, {}},
        {"abc", "%u", 0, {}},
        {"-1", "%u", 0, {}},
        {"ff", "%x", 1, {255}},
        {"FFFFFFFF", "%x", 1, {0xffffffffu}},
        {"100000000", "%x", 0, {}},
        {"0x10", "%x", 1, {0}},
        {"fg", "%x", 1, {15}},
        {"12 34", "%u %u", 2, {12, 34}},
        {"12  34", "%u %u", 1, {12}},
        {"12\t34", "%u %u", 1, {12}},
        {"00012", "%3u%u", 2, {0, 12}},
        {"123456", "%05u", 1, {12345}},
        {"1", "%9999u", 1, {1}},
        {"7", "%lu", 1, {7}},
        {"12:", "%2u:%2u", 1, {12}},
        {"x12", "x%u", 1, {12}},
        {"y12", "x%u", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on \"" + c.input + "\"");
        exact_str in(c.input);
        unsigned v[2] = {0xAAAAAAAAu, 0xAAAAAAAAu};
        int r;
        // %lu stores through a pointer to unsigned long, so it cannot share the unsigned array
        // with the other rows.
        if (!strcmp(c.pattern, "%lu")) {
            // Starts with all bits set; a write of only the lower 32 bits would leave the upper
            // half standing and fail the comparison with 7.
            unsigned long lv = ULONG_MAX;
            r = mox_sscanf(in.p, c.pattern, &lv);
            /* with 'l' the whole unsigned long is written */
            EXPECT_EQ(lv, 7ul);
            v[0] = (unsigned)lv;
        } else {
            r = mox_sscanf(in.p, c.pattern, &v[0], &v[1]);
        }
        EXPECT_EQ(r, c.result);
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(v[i], c.values[i]) << i;
    }
}

TEST(UtilString, SscanfSigned)
{
    // The minus sign counts towards the width: "-12" with %2d gives -1, and %1d sees only the sign
    // and fails. A plus sign is not accepted. Both ends of the int range must parse, and one step
    // beyond either must not.
    struct {
        const char *input, *pattern;
        int result;
        int value;
    } cases[] = {
        {"-2147483648", "%d", 1, INT_MIN},
        {"2147483647", "%d", 1, INT_MAX},
        {"2147483648", "%d", 0, 0},
        {"-2147483649", "%d", 0, 0},
        {"-", "%d", 0, 0},
        {"-x", "%d", 0, 0},
        {"--1", "%d", 0, 0},
        {"+1", "%d", 0, 0},
        {" 1", "%d", 0, 0},
        {"-12", "%2d", 1, -1},
        {"-1", "%1d", 0, 0},
        {"123", "%2d", 1, 12},
        {"0", "%d", 1, 0},
        {"-0", "%d", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on \"" + c.input + "\"");
        exact_str in(c.input);
        int v = 12345;
        EXPECT_EQ(mox_sscanf(in.p, c.pattern, &v), c.result);
        if (c.result == 1) {
            EXPECT_EQ(v, c.value);
        }
    }
    // The upper half of LONG_MAX differs from that of -42, so a store of int width would be
    // noticed.
    long lv = LONG_MAX;
    EXPECT_EQ(mox_sscanf("-42", "%ld", &lv), 1);
    EXPECT_EQ(lv, -42);
}

TEST(UtilString, SscanfStringsAndChars)
{
    // %3s reads up to three characters that are not white space and needs four bytes to store
    // them. Finding none still stores an empty string and counts as 1. In "ab:cd" the colon
    // belongs to the string, so the literal colon then meets 'c' and the scan ends.
    struct {
        const char *input, *pattern;
        int result;
        const char *a, *b;
    } cases[] = {
        {"abcdef", "%3s", 1, "abc", ""},
        {"ab cd", "%3s", 1, "ab", ""},
        {" ab", "%3s", 1, "", ""},
        {"", "%3s", 1, "", ""},
        {"ab:cd", "%3s:%3s", 1, "ab:", ""},
        {"ab cd", "%3s %3s", 2, "ab", "cd"},
        {"ab\tcd", "%3s\t%3s", 2, "ab", "cd"},
        {"a\vb", "%3s", 1, "a", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on \"" + c.input + "\"");
        exact_str in(c.input);
        // a starts with text so that a stored empty string is visible; b starts empty because an
        // unused b is expected to stay that way.
        char a[4] = "zzz", b[4] = "";
        EXPECT_EQ(mox_sscanf(in.p, c.pattern, a, b), c.result);
        EXPECT_STREQ(a, c.a);
        EXPECT_STREQ(b, c.b);
    }
    // A null destination ends the scan with nothing counted instead of being written to.
    EXPECT_EQ(mox_sscanf("abc", "%3s", (char *)nullptr), 0);

    char x = 0, y = 0;
    // %c takes any character, including the blank that would end a %3s.
    EXPECT_EQ(mox_sscanf(" a", "%c%c", &x, &y), 2);
    EXPECT_EQ(x, ' ');
    EXPECT_EQ(y, 'a');
    EXPECT_EQ(mox_sscanf("", "%c", &x), 0);
    EXPECT_EQ(mox_sscanf("q", "%c%c", &x, &y), 1);
    EXPECT_EQ(x, 'q');
}

TEST(UtilString, SscanfDouble)
{
    // Exponents are not read, so "1e5" gives 1. At least one digit is needed on either side of the
    // point. Here the width counts the point but not the minus sign: "1.2345" with %3lf gives 1.2,
    // and "-12.5" with %2lf gives -12, whereas %2d on "-12" gives only -1.
    struct {
        const char *input, *pattern;
        int result;
        double value;
        const char *rest_pattern_probe;
    } cases[] = {
        {"1.5", "%lf", 1, 1.5, nullptr},      {"1e5", "%lf", 1, 1.0, nullptr},
        {".5", "%lf", 1, 0.5, nullptr},       {"5.", "%lf", 1, 5.0, nullptr},
        {"-.5", "%lf", 1, -0.5, nullptr},     {"-1.25", "%lf", 1, -1.25, nullptr},
        {"-", "%lf", 0, 0, nullptr},          {".", "%lf", 0, 0, nullptr},
        {"-.", "%lf", 0, 0, nullptr},         {"abc", "%lf", 0, 0, nullptr},
        {" 1", "%lf", 0, 0, nullptr},         {"+1", "%lf", 0, 0, nullptr},
        {"1.5.5", "%lf", 1, 1.5, nullptr},    {"1.2345", "%3lf", 1, 1.2, nullptr},
        {"-12.5", "%2lf", 1, -12.0, nullptr}, {"0.1", "%lf", 1, 0.1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on \"" + c.input + "\"");
        exact_str in(c.input);
        double d = -999;
        EXPECT_EQ(mox_sscanf(in.p, c.pattern, &d), c.result);
        if (c.result == 1) {
            // Compared exactly, so 0.1 has to come out as the very double the compiler makes of
            // the literal.
            EXPECT_EQ(d, c.value);
        }
    }
    /* the scan stops before the exponent: the rest is still there to match */
    double d = 0;
    unsigned e = 0;
    EXPECT_EQ(mox_sscanf("1e5", "%lfe%u", &d, &e), 2);
    EXPECT_EQ(d, 1.0);
    EXPECT_EQ(e, 5u);
    /* a value beyond a double ends the scan rather than storing infinity */
    const std::string huge(400, '9');
    EXPECT_EQ(mox_sscanf(huge.c_str(), "%lf", &d), 0);
}

TEST(UtilString, SscanfPercentAndInvalidPatterns)
{
    unsigned u = 0;
    // %% consumes a percent sign without adding to the count.
    EXPECT_EQ(mox_sscanf("50%", "%u%%", &u), 1);
    EXPECT_EQ(u, 50u);
    EXPECT_EQ(mox_sscanf("%7", "%%%u", &u), 1);
    EXPECT_EQ(u, 7u);
    // A literal that does not match gives 0; -1 is kept for faults in the pattern itself.
    EXPECT_EQ(mox_sscanf("x", "%%", &u), 0);

    // Rejected are a width of zero or above 9999, %s without a width, a width on %c, 'l' on
    // characters or strings, %f without 'l', unknown letters and patterns that break off. In
    // "%lu%" the number is read before the lone percent sign is reached, and the result is still
    // -1.
    struct {
        const char *pattern;
    } invalid[] = {{"%0u"}, {"%00u"}, {"%10000u"}, {"%99999999999u"}, {"%5c"}, {"%lc"},
                   {"%s"},  {"%3ls"}, {"%f"},      {"%l%"},           {"%q"},  {"%"},
                   {"%l"},  {"%5"},   {"%ll"},     {"%lu%"}};
    for (const auto &c : invalid) {
        char buf[16] = "";
        unsigned long big = 0;
        EXPECT_EQ(mox_sscanf("5", c.pattern, buf, &big), -1) << c.pattern;
    }
    /* values stored before the invalid conversion stay stored */
    u = 0;
    // -1 therefore does not mean that the destinations are untouched.
    EXPECT_EQ(mox_sscanf("5x", "%u%q", &u), -1);
    EXPECT_EQ(u, 5u);
}

TEST(UtilString, SscanfTruncationSweep)
{
    /* Every prefix scans without reading past its end; the count of stored values never
     * drops as the prefix grows and reaches the full count at the end. */
    struct {
        // full is the count expected for the whole text. It also selects the argument list below,
        // so a new row needs a count of its own and a matching call.
        const char *text, *pattern;
        int full;
    } cases[] = {
        {"2016-01-02 03:04:05", "%u-%2u-%2u %2u:%2u:%2u", 6},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "%3s, %2u %3s %u %2u:%2u:%2u GMT", 7},
        {"-12.5:ab:c", "%lf:%2s:%c", 3},
    };
    for (const auto &c : cases) {
        int prev = 0;
        const std::string text = c.text;
        for (size_t n = 0; n <= text.size(); ++n) {
            exact_str in(text.substr(0, n));
            unsigned u[6];
            // Four bytes hold the three characters of %3s and the terminator; a wider conversion
            // in a pattern would need larger arrays.
            char s1[4], s2[4];
            int r;
            if (c.full == 6) {
                // The arguments are variadic and not checked against a pattern held in a variable,
                // so their types and order must be kept in step with it by hand.
                r = mox_sscanf(in.p, c.pattern, &u[0], &u[1], &u[2], &u[3], &u[4], &u[5]);
            } else if (c.full == 7) {
                r = mox_sscanf(in.p, c.pattern, s1, &u[0], s2, &u[1], &u[2], &u[3], &u[4]);
            } else {
                double d;
                char ch;
                r = mox_sscanf(in.p, c.pattern, &d, s1, &ch);
            }
            // The count can be above zero from the start: %3s stores an empty string from an empty
            // prefix. For "-12.5:ab:c" it is 1 from "-1" on, 2 from "-12.5:" on and 3 only with
            // the final 'c'.
            EXPECT_GE(r, prev) << c.text << " prefix " << n;
            prev = r;
        }
        EXPECT_EQ(prev, c.full) << c.text;
    }
}
