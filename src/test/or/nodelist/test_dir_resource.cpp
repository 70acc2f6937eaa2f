/*
 * Feeds resource strings to the two splitting functions and checks the items, the compression flag
 * and the log lines that come back. Two helpers, one for single items and one for pairs, call the
 * splitter, turn raw digests into upper-case hex so that they compare as text, and free what was
 * allocated. The table tests run each row through a helper under a fresh log capture, so a dropped
 * item is checked both by its absence and by its one info line. The remaining tests go straight to
 * the functions for appending, refused arguments and the sort comparisons.
 */
#include "or/nodelist/dir_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "support/log_capture.h"

namespace
{

// Forty hex digits decode to a 20-byte digest and sixty-four to a 32-byte one, so the length of an
// item alone tells whether it fits the size asked for.
const std::string A40(40, 'A');
const std::string B40(40, 'B');
const std::string C40(40, 'C');
const std::string b40(40, 'b'); /* B40 in lower case */
const std::string A64(64, 'A');
/* 20 and 32 bytes of 0xfb 0xff: their base64 holds "+" and "/". */
const std::string FBFF20_64 = "+//7//v/+//7//v/+//7//v/+/8";
// Without padding, 20 bytes take 27 base64 characters (six groups of four, then three) and 32
// bytes take 43. The splitter wants these exact lengths, so one "=" more makes an item the wrong
// size.
const std::string FBFF32_64 = "+//7//v/+//7//v/+//7//v/+//7//v/+//7//v/+/8";
/* 20 and 32 bytes of 0x01 and 0x02. */
const std::string ONES20_64 = "AQEBAQEBAQEBAQEBAQEBAQEBAQE";
const std::string TWOS32_64 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI";

// The buffer has one byte more than the digits because base16_encode() also writes a terminating
// NUL; the resize drops it again so that the result compares equal to plain strings.
std::string hex_of(const char *p, size_t n)
{
    std::string out(n * 2 + 1, '\0');
    base16_encode(out.data(), out.size(), p, n);
    out.resize(n * 2);
    return out;
}

std::string repeat_hex(const char *byte_hex, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += byte_hex;
    return s;
}

// Ten repeats of a two-byte pattern give 20 bytes and sixteen give 32, matching the base64
// constants above.
const std::string FBFF20_HEX = repeat_hex("FBFF", 10);
const std::string FBFF32_HEX = repeat_hex("FBFF", 16);

/* The items a split gives, hex-encoded when decoded. */
std::vector<std::string> split(const std::string &resource, int flags, int *compressed)
{
    smartlist_t *out = smartlist_new();
    // A failure here is recorded but does not stop the helper, so the list is still emptied and
    // freed below.
    EXPECT_EQ(0, dir_split_resource_into_fingerprints(resource.c_str(), out, compressed, flags));
    const size_t len = (flags & SPLIT_DIGEST256) ? DIGEST256_LEN : DIGEST_LEN;
    // Decoded items are raw digests that may hold zero bytes and have no terminator, so they are
    // read by length. Undecoded ones are ordinary C strings.
    const bool decoded = flags & (SPLIT_DECODE_HEX | SPLIT_DECODE_BASE64);
    std::vector<std::string> items;
    for (char *cp : smartlist_items<char>(out)) {
        items.push_back(decoded ? hex_of(cp, len) : std::string(cp));
        // The splitter allocates each item and leaves it to the caller; smartlist_free() releases
        // the list only, so the items have to go first.
        mox_free(cp);
    }
    smartlist_free(out);
    return items;
}

TEST(DirResource, SplitFingerprints)
{
    const int HEX = SPLIT_DECODE_HEX, B64 = SPLIT_DECODE_BASE64, D256 = SPLIT_DIGEST256,
              UNIQ = SPLIT_SORT_UNIQ;
    // The rows cover text, hex and base64 in turn. Length is checked before content: 39 "A" and a
    // "G" make 40 characters, so that item gets as far as decoding and fails there, while 39
    // characters are refused for length. Base64 items are separated by "-", since "+" belongs to
    // the alphabet; two digests joined by "+" are one item of 55 characters and yield one log
    // line. Sorting and duplicate removal work on decoded bytes, so B40 and b40 become one item,
    // and 0x02 sorts before 0xfb.
    struct Case {
        const char *what;
        std::string resource;
        int flags;
        std::vector<std::string> want;
        int compressed;
        const char *log; /* an info line that must appear, or null for none at info level */
    } cases[] = {
        {"sorted strings", "BBBB+AAAA+BBBB.z", UNIQ, {"AAAA", "BBBB"}, 1, nullptr},
        {"order kept", "BBBB+AAAA+BBBB", 0, {"BBBB", "AAAA", "BBBB"}, 0, nullptr},
        {".z alone", ".z", 0, {".z"}, 0, nullptr},
        {"shortest cut", "a.z", 0, {"a"}, 1, nullptr},
        {"only the last item", "a.z+b", 0, {"a.z", "b"}, 0, nullptr},
        {"empty, as text", "", 0, {""}, 0, nullptr},
        {"empty items stay", "A++B", 0, {"A", "", "B"}, 0, nullptr},
        {"empty, decoded", "", HEX, {}, 0, "Skipping digest \"\" with non-standard length."},
        {"hex", B40 + "+" + A40, HEX, {B40, A40}, 0, nullptr},
        {"hex, bad character",
         A40 + "+" + std::string(39, 'A') + "G",
         HEX,
         {A40},
         0,
         "Skipping non-decodable digest"},
        {"hex, 39 characters",
         std::string(39, 'A') + "+" + B40,
         HEX,
         {B40},
         0,
         "with non-standard length."},
        {"hex, a requester's control bytes stay escaped",
         "A\x1b[2J+" + B40,
         HEX,
         {B40},
         0,
         "Skipping digest \"A\\033[2J\" with non-standard length."},
        {"hex, dropped keeps order",
         B40 + "+XX+" + C40 + "+" + A40,
         HEX,
         {B40, C40, A40},
         0,
         "with non-standard length."},
        {"hex sorted, case folded",
         B40 + "+" + A40 + "+" + b40 + ".z",
         HEX | UNIQ,
         {A40, B40},
         1,
         nullptr},
        {"hex 256", A64 + "+" + A40, HEX | D256, {A64}, 0, "with non-standard length."},
        {"base64 with + and /",
         FBFF20_64 + "-" + ONES20_64,
         B64,
         {FBFF20_HEX, repeat_hex("01", 20)},
         0,
         nullptr},
        {"base64 not split on +",
         FBFF20_64 + "+" + ONES20_64,
         B64,
         {},
         0,
         "with non-standard length."},
        {"base64 padded",
         ONES20_64 + "=-" + FBFF20_64,
         B64,
         {FBFF20_HEX},
         0,
         "with non-standard length."},
        {"base64 bad character",
         std::string(26, 'A') + "*",
         B64,
         {},
         0,
         "Skipping non-decodable digest"},
        {"base64 compressed", ONES20_64 + ".z", B64, {repeat_hex("01", 20)}, 1, nullptr},
        {"base64 256 sorted",
         TWOS32_64 + "-" + FBFF32_64 + "-" + TWOS32_64,
         B64 | D256 | UNIQ,
         {repeat_hex("02", 32), FBFF32_HEX},
         0,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_capture logs;
        // Starts at a value the splitter does not give, so a row expecting 0 fails if the output
        // was left unwritten.
        int compressed = -1;
        EXPECT_EQ(c.want, split(c.resource, c.flags, &compressed));
        EXPECT_EQ(c.compressed, compressed);
        // Rows with a log text expect it exactly once, so they hold one bad item each. Rows
        // without one must not log any skipped item.
        if (c.log)
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, c.log));
        else
            EXPECT_EQ(0, logs.count(LOG_INFO, LD_DIR, "Skipping"));
    }
}

/* Items are appended after what the list held; a null compression output is allowed. */
TEST(DirResource, AppendsToTheList)
{
    smartlist_t *out = smartlist_new();
    smartlist_add(out, mox_strdup("old"));
    // "old" sorts after both "a" and "b", so its staying in front shows that sorting touches the
    // new items only.
    EXPECT_EQ(0, dir_split_resource_into_fingerprints("b+a", out, nullptr, SPLIT_SORT_UNIQ));
    ASSERT_EQ(3, smartlist_len(out));
    EXPECT_STREQ("old", smartlist_get_as<char>(out, 0));
    EXPECT_STREQ("a", smartlist_get_as<char>(out, 1));
    EXPECT_STREQ("b", smartlist_get_as<char>(out, 2));
    SMARTLIST_FOREACH(out, char *, cp, mox_free(cp));
    smartlist_free(out);
}

TEST(DirResourceDeathTest, HexAndBase64TogetherAreRefused)
{
    smartlist_t *out = smartlist_new();
    // The death statement runs in a child process, so the list here is unchanged and is freed
    // normally at the end.
    EXPECT_DEATH((void)dir_split_resource_into_fingerprints("x", out, nullptr,
                                                            SPLIT_DECODE_HEX | SPLIT_DECODE_BASE64),
                 "Assertion !\\(decode_hex && decode_base64\\) failed");
    EXPECT_DEATH((void)dir_split_resource_into_fingerprints("x", nullptr, nullptr, 0),
                 "Assertion fp_out failed");
    smartlist_free(out);
}

/* The pairs a split gives, as "first-second" in hex. */
std::vector<std::string> split_pairs(const std::string &resource)
{
    smartlist_t *out = smartlist_new();
    EXPECT_EQ(0, dir_split_resource_into_fingerprint_pairs(resource.c_str(), out));
    std::vector<std::string> items;
    for (fp_pair_t *p : smartlist_items<fp_pair_t>(out)) {
        // Both halves of a pair are raw 20-byte digests inside one allocation, hence a single free
        // for each pair.
        items.push_back(hex_of(p->first, DIGEST_LEN) + "-" + hex_of(p->second, DIGEST_LEN));
        mox_free(p);
    }
    smartlist_free(out);
    return items;
}

TEST(DirResource, SplitPairs)
{
    const std::string AB = A40 + "-" + B40, AC = A40 + "-" + C40, BA = B40 + "-" + A40;
    // A pair is 40 digits, a dash and 40 digits, 81 characters in all. AB without its first
    // character has 80 and fails on length; with "_" in the middle the length is right and the
    // dash check reports it. Sorting and duplicate removal happen without any flag, and ".z" alone
    // is not cut, so it counts as an item of the wrong length.
    struct Case {
        const char *what;
        std::string resource;
        std::vector<std::string> want;
        const char *log;
    } cases[] = {
        {"duplicates removed", AB + "+" + AB, {AB}, nullptr},
        {"ordered by second", AC + "+" + AB, {AB, AC}, nullptr},
        {"ordered by first, .z cut", BA + "+" + A40 + "-" + b40 + ".z", {AB, BA}, nullptr},
        {"too short", AB.substr(1) + "+" + AC, {AC}, "with non-standard length."},
        {"no dash", A40 + "_" + B40, {}, "with missing dash."},
        {"not hex",
         A40 + "-" + std::string(39, 'B') + "Z",
         {},
         "Skipping non-decodable digest pair"},
        {"empty", "", {}, "with non-standard length."},
        {".z alone", ".z", {}, "with non-standard length."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_capture logs;
        EXPECT_EQ(c.want, split_pairs(c.resource));
        if (c.log)
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, c.log));
        else
            EXPECT_EQ(0, logs.count(LOG_INFO, LD_DIR, "Skipping"));
    }
}

TEST(DirResource, PairOrder)
{
    fp_pair_t a, b;
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    // Only the last byte of the second digest differs, so the comparison has to run over the full
    // length to see it.
    b.second[DIGEST_LEN - 1] = 1;
    // The comparators are given pointers to list slots, as a sort passes them, so each argument is
    // the address of a pointer.
    const void *pa = &a, *pb = &b;
    EXPECT_LT(compare_pairs_(&pa, &pb), 0);
    a.first[0] = 1; /* first decides before second */
    EXPECT_GT(compare_pairs_(&pa, &pb), 0);
    const void *s1 = "AAAA", *s2 = "AAAB";
    EXPECT_LT(compare_strs_(&s1, &s2), 0);
    EXPECT_EQ(0, compare_strs_(&s1, &s1));
}

} // namespace
