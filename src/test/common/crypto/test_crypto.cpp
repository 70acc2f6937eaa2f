/* The test swaps the library's generator method, which only the deprecated interface can do. */
#define OPENSSL_SUPPRESS_DEPRECATED
#define CRYPTO_PRIVATE
#define DI_OPS_PRIVATE
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

// One captured log message. The text is copied, so it outlives the callback's argument.
struct CbLine {
    int severity;
    log_domain_mask_t domain;
    std::string msg;
};
// Filled by the log callback and emptied before each test; tests that check several steps also
// clear it in between.
std::vector<CbLine> log_lines;

void capture_cb(int severity, log_domain_mask_t domain, const char *msg)
{
    log_lines.push_back({severity, domain, msg});
}

// Counts matching lines, not matches: a line holding the needle twice still adds one.
int count_lines_containing(const std::string &needle)
{
    int n = 0;
    for (const auto &l : log_lines)
        if (l.msg.find(needle) != std::string::npos)
            ++n;
    return n;
}

/* Predictable randomness: draws come from `queued` in order, then zero bytes. */
std::vector<uint8_t> queued;
// Index of the next unread byte in the queue. It has to be reset whenever the queue is cleared, or
// new values would be skipped.
size_t queued_pos = 0;
// Counts calls rather than bytes, which makes refused and repeated draws visible to the tests.
int rand_calls = 0;

void queued_rand(uint8_t *out, size_t len)
{
    ++rand_calls;
    for (size_t i = 0; i < len; ++i)
        out[i] = queued_pos < queued.size() ? queued[queued_pos++] : 0;
}

// Appends the value's bytes in native order, so a draw that fills an integer of the same width
// reads back exactly v. The width must match the draw, or later values shift.
template <typename T> void queue_value(T v)
{
    uint8_t b[sizeof(T)];
    memcpy(b, &v, sizeof(T));
    queued.insert(queued.end(), b, b + sizeof(T));
}

/* OS entropy stand-ins. */
int zero_calls = 0;
// Reports success with useless content, so that the caller's own check of the bytes is what gets
// exercised.
int os_all_zero(uint8_t *out, size_t len)
{
    ++zero_calls;
    memset(out, 0, len);
    return 0;
}
int os_fails(uint8_t *, size_t)
{
    errno = ENOSYS;
    return -1;
}
// The post-increment makes the first call after a reset give zeros and the later ones give bytes
// of 1. It therefore relies on the call counter starting at zero.
int os_zero_then_ones(uint8_t *out, size_t len)
{
    memset(out, zero_calls++ == 0 ? 0 : 1, len);
    return 0;
}
/* Bytes 0x80, 0x81, ... continuing from call to call. */
uint8_t os_counter = 0x80;
int os_counting(uint8_t *out, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        out[i] = os_counter++;
    return 0;
}
// Neither this counter nor the one for the OS bytes is reset by the fixture; the test using them
// sets both itself.
uint8_t rand_counter = 0;
void rand_counting(uint8_t *out, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        out[i] = rand_counter++;
}

// Runs once before the tests. Logging and the capturing callback come first, so that messages from
// the global set-up already have somewhere to go.
class CryptoEnv : public testing::Environment
{
  public:
    void SetUp() override
    {
        init_logging(1);
        log_severity_list_t s;
        // The whole range from debug to error is captured, since tests look for messages of
        // differing severity.
        set_log_severity_config(LOG_DEBUG, LOG_ERR, &s);
        add_callback_log(&s, capture_cb);
        ASSERT_EQ(crypto_global_init(0, nullptr, nullptr), 0);
    }
};
// Registration happens during static initialization, ahead of the test run. The framework takes
// ownership of the object, so it is not deleted here.
testing::Environment *const crypto_env = testing::AddGlobalTestEnvironment(new CryptoEnv);

// Gives each test empty logs, an empty queue and zeroed counters, and afterwards removes whatever
// random sources the test installed.
class Crypto : public testing::Test
{
  protected:
    void SetUp() override
    {
        log_lines.clear();
        queued.clear();
        queued_pos = 0;
        rand_calls = 0;
        zero_calls = 0;
    }
    void TearDown() override
    {
        // Null selects the built-in source again. Without these two calls a predictable source
        // would leak into the next test.
        crypto_set_rand_fn_for_testing(nullptr);
        crypto_set_os_entropy_fn_for_testing(nullptr);
        ERR_clear_error();
    }
};
using CryptoDeathTest = Crypto;

} // namespace

// The test environment has already performed the set-up, so the key is present on entry and both
// calls here are repeats.
TEST_F(Crypto, EarlySetUpInstallsTheHashKeyOnce)
{
    EXPECT_TRUE(siphash_global_key_is_set());
    EXPECT_EQ(crypto_early_init(), 0);
    /* A second early set-up would have tripped the key's set-once assertion. */
    EXPECT_EQ(crypto_early_init(), 0);
}

// The environment has initialized the library already, so it is torn down first; otherwise neither
// call would do the reporting that is counted here. The second call must succeed without logging
// again, hence the counts of exactly one.
TEST_F(Crypto, GlobalSetUpReportsEnginesOnce)
{
    (void)crypto_global_cleanup();
    log_lines.clear();
    ASSERT_EQ(crypto_global_init(1, nullptr, nullptr), 0);
    ASSERT_EQ(crypto_global_init(1, nullptr, nullptr), 0);
    EXPECT_EQ(count_lines_containing("Initializing OpenSSL engine support."), 1);
    EXPECT_EQ(count_lines_containing(" for RSA"), 1);
    EXPECT_EQ(count_lines_containing(" for AES-256-GCM"), 1);
    EXPECT_EQ(count_lines_containing(" for RAND (which we will not use)"), 1);
    EXPECT_EQ(count_lines_containing("known-good EVP counter-mode implementation"), 1);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// An engine that cannot be loaded must not make the set-up fail. One case names the engine alone
// and the other adds a directory, which selects a different loading path and first message.
TEST_F(Crypto, EngineLoadingFailuresAreLoggedAndIgnored)
{
    struct Case {
        const char *name;
        const char *dir;
        const char *first_line;
    };
    const Case cases[] = {
        {"no-such-engine", nullptr,
         "Initializing dynamic OpenSSL engine \"no-such-engine\" acceleration support."},
        {"no-such-engine", "/nonexistent/engines",
         "Trying to load dynamic OpenSSL engine \"no-such-engine\" via path "
         "\"/nonexistent/engines\"."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_line);
        (void)crypto_global_cleanup();
        log_lines.clear();
        ASSERT_EQ(crypto_global_init(1, c.name, c.dir), 0);
        EXPECT_EQ(count_lines_containing(c.first_line), 1);
        EXPECT_EQ(
            count_lines_containing("Unable to load dynamic OpenSSL engine \"no-such-engine\"."), 1);
        EXPECT_EQ(count_lines_containing("Loaded dynamic"), 0);
        /* Nothing is left behind for the next TLS operation to trip over. */
        EXPECT_EQ(ERR_peek_error(), 0u);
        /* The library still works with its own implementations. */
        char d[DIGEST_LEN];
        EXPECT_EQ(crypto_digest(d, "abc", 3), 0);
    }
    (void)crypto_global_cleanup();
    // The last set-up runs without engines, which checks the opposite message and leaves that
    // state for the following tests.
    log_lines.clear();
    ASSERT_EQ(crypto_global_init(0, nullptr, nullptr), 0);
    EXPECT_EQ(count_lines_containing("NOT using OpenSSL engine support."), 1);
}

namespace
{
/* A generator method such as an engine may install: every byte it gives is 0x42. */
int constant_rand_bytes(unsigned char *buf, int num)
{
    memset(buf, 0x42, (size_t)num);
    // OpenSSL's convention is 1 for success, so callers accept the constant bytes as a proper
    // draw.
    return 1;
}
int constant_rand_status(void)
{
    return 1;
}
// The slots are, in order, seed, bytes, cleanup, add, pseudorand and status. The unused ones may
// be null; both byte-giving slots share one function.
const RAND_METHOD constant_rand_method = {nullptr, constant_rand_bytes, nullptr,
                                          nullptr, constant_rand_bytes, constant_rand_status};
} // namespace

TEST_F(Crypto, ReplacedGeneratorMethodIsPutBack)
{
    /* The replacement comes before the early set-up, or between it and the global one (as an
     * engine loaded there would do it); either way the library's own generator serves after. */
    for (const bool before_early : {true, false}) {
        SCOPED_TRACE(before_early ? "before the early set-up" : "before the global set-up");
        (void)crypto_global_cleanup();
        // In the other pass the early set-up is left to crypto_global_init, so the replacement is
        // already in place when that runs.
        if (!before_early) {
            ASSERT_EQ(crypto_early_init(), 0);
        }
        // The method is process-wide state of the library, so the set-up has to replace it again
        // for every later draw.
        ASSERT_EQ(RAND_set_rand_method(&constant_rand_method), 1);
        log_lines.clear();
        ASSERT_EQ(crypto_global_init(0, nullptr, nullptr), 0);
        EXPECT_EQ(RAND_get_rand_method(), RAND_OpenSSL());
        int reset_lines = 0;
        for (const auto &l : log_lines) {
            if (l.msg.find("It appears that one of our engines has provided a replacement the "
                           "OpenSSL RNG. Resetting it to the default implementation.") ==
                std::string::npos)
                continue;
            ++reset_lines;
            EXPECT_EQ(l.severity, LOG_NOTICE);
            EXPECT_TRUE(l.domain & LD_CRYPTO);
        }
        // One notice is expected in either order: detecting the replacement in one stage must not
        // lead to a second report from another.
        EXPECT_EQ(reset_lines, 1);
        uint8_t buf[32];
        crypto_rand(buf, sizeof(buf));
        // A working generator may produce some 0x42 bytes by chance, so the check refuses only a
        // buffer made up entirely of them.
        int constant = 0;
        for (uint8_t b : buf)
            constant += b == 0x42;
        EXPECT_LT(constant, (int)sizeof(buf));
    }
    /* Nothing to put back: no notice. */
    (void)crypto_global_cleanup();
    log_lines.clear();
    ASSERT_EQ(crypto_global_init(0, nullptr, nullptr), 0);
    EXPECT_EQ(count_lines_containing("replacement the OpenSSL RNG"), 0);
}

// The parser removes a leading "OpenSSL ", matched with case, and cuts at the next space: "OpenSSL
// 3.0.2 15 Mar 2022" becomes "3.0.2". Text without that prefix comes back whole, spaces included.
// The caller frees the result.
TEST_F(Crypto, VersionTexts)
{
    struct Case {
        const char *raw;
        const char *expected;
    };
    const Case cases[] = {
        {"OpenSSL 3.0.2 15 Mar 2022", "3.0.2"},
        {"OpenSSL 1.1.1w", "1.1.1w"},
        {"OpenSSL ", ""},
        {"LibreSSL 3.8.2", "LibreSSL 3.8.2"},
        {"openssl 3.0.2 x", "openssl 3.0.2 x"},
    };
    for (const Case &c : cases) {
        char *v = crypto_parse_openssl_version_str(c.raw);
        EXPECT_STREQ(v, c.expected) << c.raw;
        mox_free(v);
    }
    EXPECT_STREQ(crypto_openssl_get_header_version_str(), OPENSSL_FULL_VERSION_STR);
    const char *run = crypto_openssl_get_version_str();
    // Compares pointers, not text: a second call must hand back the same string.
    EXPECT_EQ(run, crypto_openssl_get_version_str()) << "computed once and cached";
    EXPECT_EQ(strchr(run, ' '), nullptr);
}

/* Queues an error as the library itself would, from a function named func. */
static void raise_evp_error(const char *func)
{
    // Opens a new entry in the thread's error queue; the next two calls fill in that entry, so
    // this has to come first.
    ERR_new();
    ERR_set_debug("test.c", 1, func);
    ERR_set_error(ERR_LIB_EVP, EVP_R_BAD_DECRYPT, nullptr);
}

TEST_F(Crypto, LogErrorsDrainsTheQueue)
{
    raise_evp_error("evp_decrypt");
    raise_evp_error("evp_decrypt");
    // Two queued errors must give two lines, and the queue must be empty afterwards so that old
    // errors are not blamed on a later operation.
    crypto_log_errors(LOG_WARN, "testing");
    EXPECT_EQ(ERR_peek_error(), 0u);
    ASSERT_EQ(log_lines.size(), 2u);
    EXPECT_EQ(log_lines[0].severity, LOG_WARN);
    EXPECT_TRUE(log_lines[0].domain & LD_CRYPTO);
    /* The library's function text is where the error was raised; no prefix of ours. */
    EXPECT_EQ(
        log_lines[0].msg,
        "crypto error while testing: bad decrypt (in digital envelope routines:evp_decrypt)\n");

    log_lines.clear();
    raise_evp_error("");
    // A null description drops the " while ..." part of the message.
    crypto_log_errors(LOG_INFO, nullptr);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0].msg,
              "crypto error: bad decrypt (in digital envelope routines:(null))\n");

    log_lines.clear();
    // With no error queued nothing is logged, even though a description is given.
    crypto_log_errors(LOG_WARN, "nothing queued");
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(Crypto, RandFillsAndDiffers)
{
    char a[32] = {0}, b[32] = {0};
    crypto_rand(a, sizeof(a));
    crypto_rand(b, sizeof(b));
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_FALSE(safe_mem_is_zero(a, sizeof(a)));
    /* Zero bytes touch nothing. */
    char c = 'x';
    crypto_rand(&c, 0);
    EXPECT_EQ(c, 'x');
}

// A plain remainder would favour small results when the bound does not divide the range of draws.
// Draws at or above the largest usable multiple of the bound are thus thrown away and repeated,
// which the call count shows.
TEST_F(Crypto, RandIntRejectsTheUnevenTail)
{
    crypto_set_rand_fn_for_testing(queued_rand);
    struct Case {
        unsigned max;
        std::vector<uint32_t> draws;
        int expected;
        int calls;
    };
    // For a bound of 10 the cutoff is 4294967290, or 0xFFFFFFFA: that draw is refused, while
    // 0xFFFFFFF9 is accepted and gives 9.
    const Case cases[] = {
        /* 2^32 - 1 is a multiple of 3, so only the largest value itself is refused. */
        {3, {0xFFFFFFFFu, 7}, 1, 2},
        {3, {0xFFFFFFFEu}, 0xFFFFFFFEu % 3, 1},
        /* With 2^31, the upper half is refused and the result reaches 2^31 - 1. */
        {1u << 31, {0x80000000u, 0xFFFFFFFEu, 0x7FFFFFFFu}, 0x7FFFFFFF, 3},
        {10, {0xFFFFFFFAu, 0xFFFFFFF9u}, 0xFFFFFFF9u % 10, 2},
        {1, {12345}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max);
        // Queue, position and call count restart for each case, so bytes left by one case cannot
        // feed the next.
        queued.clear();
        queued_pos = 0;
        rand_calls = 0;
        for (uint32_t d : c.draws)
            queue_value(d);
        EXPECT_EQ(crypto_rand_int(c.max), c.expected);
        EXPECT_EQ(rand_calls, c.calls);
    }
}

TEST_F(Crypto, RandUint64RejectsTheUnevenTail)
{
    crypto_set_rand_fn_for_testing(queued_rand);
    // 2^64 - 1 is divisible by 3, so just this one value is refused; the next draw, 10, leaves 1.
    queue_value<uint64_t>(UINT64_MAX);
    queue_value<uint64_t>(10);
    EXPECT_EQ(crypto_rand_uint64(3), 1u);
    EXPECT_EQ(rand_calls, 2);

    /* For 2^64 - 2 the cutoff is the bound itself. */
    queued.clear();
    queued_pos = 0;
    rand_calls = 0;
    // The first draw equals the cutoff and is refused. The second lies one below it and is
    // returned unchanged, being smaller than the bound.
    queue_value<uint64_t>(UINT64_MAX - 1);
    queue_value<uint64_t>(UINT64_MAX - 2);
    EXPECT_EQ(crypto_rand_uint64(UINT64_MAX - 1), UINT64_MAX - 2);
    EXPECT_EQ(rand_calls, 2);
}

// The upper bound is exclusive: a range is its lower bound plus a draw below the width. For 100 to
// 120 the width is 20, so a draw of 19 gives 119.
TEST_F(Crypto, RangesWithPredictableDraws)
{
    crypto_set_rand_fn_for_testing(queued_rand);
    queue_value<uint32_t>(0);
    EXPECT_EQ(crypto_rand_int_range(5, 6), 5);
    queue_value<uint32_t>(19);
    EXPECT_EQ(crypto_rand_int_range(100, 120), 119);
    // Time and 64-bit ranges consume eight bytes a draw, against four for the int ranges and
    // doubles, so the queued type has to change with the call.
    queue_value<uint64_t>(0);
    EXPECT_EQ(crypto_rand_time_range(-10, 10), -10);
    queue_value<uint64_t>(19);
    EXPECT_EQ(crypto_rand_time_range(-10, 10), 9);
    queue_value<uint64_t>(41);
    EXPECT_EQ(crypto_rand_uint64_range(1000, 1042), 1041u);

    queue_value<uint32_t>(0);
    EXPECT_EQ(crypto_rand_double(), 0.0);
    // The draw is scaled by 2^32, so even the largest one stays below 1.0, and 0x80000000 below
    // gives exactly one half.
    queue_value<uint32_t>(0xFFFFFFFFu);
    const double top = crypto_rand_double();
    EXPECT_LT(top, 1.0);
    EXPECT_GT(top, 0.999999);
    queue_value<uint32_t>(0x80000000u);
    EXPECT_EQ(crypto_rand_double(), 0.5);
}

TEST_F(Crypto, RangesStayInBounds)
{
    /* Bounded loops over the real generator: every value in range, every small value seen. */
    bool seen[10] = {false};
    // With 2000 draws the chance that one of the ten values is missed is about 10^-90, so the
    // check does not fail by accident.
    for (int i = 0; i < 2000; ++i) {
        const int v = crypto_rand_int(10);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 10);
        seen[v] = true;
        const int r = crypto_rand_int_range(1000, 1003);
        ASSERT_GE(r, 1000);
        ASSERT_LT(r, 1003);
        const time_t t = crypto_rand_time_range(-5, 5);
        ASSERT_GE(t, -5);
        ASSERT_LT(t, 5);
        // Three values near the top of the type, where adding the draw to the lower bound must not
        // wrap.
        const uint64_t u = crypto_rand_uint64_range(UINT64_MAX - 4, UINT64_MAX - 1);
        ASSERT_GE(u, UINT64_MAX - 4);
        ASSERT_LT(u, UINT64_MAX - 1);
        const double d = crypto_rand_double();
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
    }
    for (bool s : seen)
        EXPECT_TRUE(s);
}

// A bound of zero has no valid result, and int results must fit an int, so 2^31 is the largest
// bound. Empty and reversed ranges are fatal too.
TEST_F(CryptoDeathTest, RandBoundsAreFatal)
{
    EXPECT_DEATH(crypto_rand_int(0), "");
    EXPECT_DEATH(crypto_rand_int((1u << 31) + 1), "");
    EXPECT_DEATH(crypto_rand_int_range(5, 5), "");
    EXPECT_DEATH(crypto_rand_int_range(0, (unsigned)INT_MAX + 1), "");
    EXPECT_DEATH(crypto_rand_uint64(0), "");
    // UINT64_MAX itself is refused; the largest accepted bound is one less, as tested above.
    EXPECT_DEATH(crypto_rand_uint64(UINT64_MAX), "");
    EXPECT_DEATH(crypto_rand_uint64_range(7, 7), "");
    EXPECT_DEATH(crypto_rand_time_range(7, 3), "");
    char c;
    // A request of INT_MAX bytes already counts as too long.
    EXPECT_DEATH(crypto_rand(&c, (size_t)INT_MAX), "");
}

TEST_F(Crypto, RandomHostname)
{
    for (int i = 0; i < 50; ++i) {
        char *h = crypto_random_hostname(8, 20, "www.", ".com");
        const std::string s(h);
        mox_free(h);
        ASSERT_EQ(s.rfind("www.", 0), 0u);
        ASSERT_EQ(s.substr(s.size() - 4), ".com");
        // Prefix and suffix are four characters each, so eight come off the total to leave the
        // random label.
        const std::string mid = s.substr(4, s.size() - 8);
        ASSERT_GE(mid.size(), 8u);
        ASSERT_LE(mid.size(), 20u);
        ASSERT_EQ(mid.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos)
            << s;
    }

    crypto_set_rand_fn_for_testing(queued_rand);
    struct Case {
        int min, max;
        uint32_t length_draw;
        std::vector<uint8_t> bytes;
        const char *expected;
    };
    // The length draw is added to the minimum: 0 gives 8 and 12 gives 20, both ends included. Five
    // bytes hold 40 bits, or eight base32 digits, so five 0xFF bytes give eight times "7". With no
    // bytes queued the source gives zeros, which read as "a".
    const Case cases[] = {
        /* The lowest and the highest length of the range. */
        {8, 20, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "x.77777777.y"},
        {8, 20, 12, {}, "x.aaaaaaaaaaaaaaaaaaaa.y"},
        /* Lengths over the label limit come down to exactly 63. */
        {70, 80, 0, {}, nullptr},
        {0, 0, 0, {}, "x..y"},
    };
    for (const Case &c : cases) {
        queued.clear();
        queued_pos = 0;
        // The length is drawn before the label's bytes, so it has to be queued first.
        queue_value(c.length_draw);
        queued.insert(queued.end(), c.bytes.begin(), c.bytes.end());
        char *h = crypto_random_hostname(c.min, c.max, "x.", ".y");
        // A null expectation means that the length alone is checked: 63 for the label plus two
        // characters each for prefix and suffix.
        if (c.expected)
            EXPECT_STREQ(h, c.expected);
        else
            EXPECT_EQ(strlen(h), 63u + 4);
        mox_free(h);
    }
}

TEST_F(Crypto, ChooseAndShuffle)
{
    smartlist_t *sl = smartlist_new();
    // An empty list has nothing to choose, which is answered with null rather than treated as
    // fatal.
    EXPECT_EQ(smartlist_choose(sl), nullptr);

    char a[] = "a", b[] = "b", c[] = "c";
    smartlist_add(sl, a);
    crypto_set_rand_fn_for_testing(queued_rand);
    smartlist_shuffle(sl);
    EXPECT_EQ(rand_calls, 0) << "one element needs no draw";
    EXPECT_EQ(smartlist_get(sl, 0), a);
    EXPECT_EQ(smartlist_choose(sl), a);

    smartlist_add(sl, b);
    smartlist_add(sl, c);
    queued.clear();
    queued_pos = 0;
    // The draw is the index itself here, as 2 is below the list's size of 3.
    queue_value<uint32_t>(2);
    EXPECT_EQ(smartlist_choose(sl), c);

    /* i = 2 swaps with j = 0, then i = 1 with j = 0: a b c -> c b a -> b c a. */
    queue_value<uint32_t>(0);
    queue_value<uint32_t>(0);
    smartlist_shuffle(sl);
    EXPECT_EQ(smartlist_get(sl, 0), b);
    EXPECT_EQ(smartlist_get(sl, 1), c);
    EXPECT_EQ(smartlist_get(sl, 2), a);

    /* Draws equal to i leave every element where it is. */
    queue_value<uint32_t>(2);
    queue_value<uint32_t>(1);
    smartlist_shuffle(sl);
    EXPECT_EQ(smartlist_get(sl, 0), b);
    EXPECT_EQ(smartlist_get(sl, 2), a);
    // The elements are arrays on the stack, so just the list may be released.
    smartlist_free(sl);
}

TEST_F(Crypto, WeakRngSeededFromFourStrongBytes)
{
    crypto_set_rand_fn_for_testing(queued_rand);
    queue_value<uint32_t>(0x12345678u);
    mox_weak_rng_t seeded, expected;
    crypto_seed_weak_rng(&seeded);
    // The position shows that exactly four bytes were taken from the strong generator.
    EXPECT_EQ(queued_pos, 4u);
    mox_init_weak_random(&expected, 0x12345678u);
    EXPECT_EQ(seeded.state, expected.state);
    EXPECT_EQ(mox_weak_random(&seeded), mox_weak_random(&expected));
}

// An all-zero answer of 16 bytes or more is taken for a broken source and asked for again, three
// times at most. After the third the call returns -1 and logs once.
TEST_F(Crypto, OsEntropyRetriesAllZeroAnswers)
{
    uint8_t buf[32];

    crypto_set_os_entropy_fn_for_testing(os_all_zero);
    EXPECT_EQ(crypto_strongest_rand_raw(buf, 16), -1);
    EXPECT_EQ(zero_calls, 3);
    EXPECT_EQ(count_lines_containing("Strong OS entropy returned all zero buffer."), 1);

    /* Short answers may be all zero by chance. */
    zero_calls = 0;
    // 15 bytes fall just under the limit, so the first answer is accepted although it is all zero.
    EXPECT_EQ(crypto_strongest_rand_raw(buf, 15), 0);
    EXPECT_EQ(zero_calls, 1);

    zero_calls = 0;
    crypto_set_os_entropy_fn_for_testing(os_zero_then_ones);
    // The first answer is zeros and the second ones, so the retry succeeds on call two.
    EXPECT_EQ(crypto_strongest_rand_raw(buf, sizeof(buf)), 0);
    EXPECT_EQ(zero_calls, 2);
    EXPECT_EQ(buf[0], 1);

    log_lines.clear();
    crypto_set_os_entropy_fn_for_testing(os_fails);
    // Filling the buffer with a non-zero pattern first proves that the failing call itself clears
    // it, leaving no stale bytes to be mistaken for entropy.
    memset(buf, 0xAA, sizeof(buf));
    EXPECT_EQ(crypto_strongest_rand_raw(buf, sizeof(buf)), -1);
    EXPECT_EQ(count_lines_containing("Cannot get strong entropy: no entropy source found."), 1);
    EXPECT_TRUE(safe_mem_is_zero(buf, sizeof(buf)));

    crypto_set_os_entropy_fn_for_testing(nullptr);
    EXPECT_EQ(crypto_strongest_rand_raw(buf, sizeof(buf)), 0);
    EXPECT_FALSE(safe_mem_is_zero(buf, sizeof(buf)));
}

TEST_F(Crypto, SeedingSurvivesAMissingOsSource)
{
    EXPECT_EQ(crypto_seed_rng(), 0);
    /* The library's own polling is enough. */
    crypto_set_os_entropy_fn_for_testing(os_fails);
    EXPECT_EQ(crypto_seed_rng(), 0);
    // The single line belongs to the second call: a missing OS source is logged but does not make
    // seeding fail.
    EXPECT_EQ(count_lines_containing("Cannot get strong entropy"), 1);
}

TEST_F(Crypto, StrongestRandHashesBothSourcesPerBlock)
{
    rand_counter = 0;
    os_counter = 0x80;
    crypto_set_rand_fn_for_testing(rand_counting);
    crypto_set_os_entropy_fn_for_testing(os_counting);
    // 100 bytes need two 64-byte hash outputs, the second used in part.
    uint8_t out[100];
    crypto_strongest_rand(out, sizeof(out));

    /* Block i hashes 64 generator bytes then 64 OS bytes; the second block is cut to 36. */
    uint8_t expect[128];
    for (int blk = 0; blk < 2; ++blk) {
        uint8_t in[128];
        for (int i = 0; i < 64; ++i) {
            // In the second block the generator bytes run from 64 to 127 and the OS bytes from
            // 0xC0 to 0xFF, since both sources continue where the first block stopped.
            in[i] = (uint8_t)(blk * 64 + i);
            in[64 + i] = (uint8_t)(0x80 + blk * 64 + i);
        }
        unsigned int len = 0;
        ASSERT_EQ(EVP_Digest(in, sizeof(in), expect + 64 * blk, &len, EVP_sha512(), nullptr), 1);
    }
    EXPECT_EQ(memcmp(out, expect, sizeof(out)), 0);
    // Both sources give 64 bytes for the second block as well, though just 36 bytes of its hash
    // are used. The OS counter wraps from 0x80 around to 0.
    EXPECT_EQ(rand_counter, 128);
    EXPECT_EQ(os_counter, (uint8_t)(0x80 + 128));
}

TEST_F(CryptoDeathTest, StrongestRandStopsWithoutOsEntropy)
{
    uint8_t out[32];
    // The death check matches what the child writes to stderr, while the usual callback stores
    // messages in memory. The child therefore adds a stderr log before it provokes the failure.
    EXPECT_DEATH(
        {
            log_severity_list_t s;
            set_log_severity_config(LOG_ERR, LOG_ERR, &s);
            add_stream_log(&s, "<stderr>", 2);
            crypto_set_os_entropy_fn_for_testing(os_fails);
            crypto_strongest_rand(out, sizeof(out));
        },
        "Failed to load strong entropy when generating an important key. Exiting.");
    // One byte above the limit must end the process instead of returning -1 as a failing source
    // does.
    uint8_t big[MAX_STRONGEST_RAND_SIZE + 1];
    EXPECT_DEATH((void)crypto_strongest_rand_raw(big, sizeof(big)), "");
}

TEST_F(Crypto, Memwipe)
{
    uint8_t buf[40];
    memset(buf, 0x5A, sizeof(buf));
    // Covers offsets 4 to 35, so bytes 3 and 36 act as markers on either side.
    memwipe(buf + 4, 0xCC, 32);
    EXPECT_EQ(buf[3], 0x5A);
    for (int i = 4; i < 36; ++i)
        ASSERT_EQ(buf[i], 0xCC);
    EXPECT_EQ(buf[36], 0x5A);
    // Null is accepted as long as the length is zero; with any length it is fatal, as the next
    // test shows.
    memwipe(nullptr, 0, 0);
}

TEST_F(CryptoDeathTest, MemwipeMisuse)
{
    EXPECT_DEATH(memwipe(nullptr, 0, 1), "");
    uint8_t b;
    EXPECT_DEATH(memwipe(&b, 0, SIZE_T_CEILING), "");
}

TEST_F(Crypto, WorkerThreadsDrawAndCleanUp)
{
    std::vector<std::thread> threads;
    // Starting at -1 makes a thread that never stored its result fail the range check. The vector
    // keeps its size, so each thread can write its own element without a lock.
    std::vector<int> results(4, -1);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it; the results are captured by
        // reference and outlive the threads, which are joined below.
        threads.emplace_back([t, &results] {
            uint8_t buf[64];
            crypto_rand(buf, sizeof(buf));
            results[t] = crypto_rand_int(100);
            // Releases the thread's own library state, so it comes after the last draw.
            crypto_thread_cleanup();
        });
    }
    // Joining first makes the results visible here before they are read, and a thread object still
    // running at destruction would end the process.
    for (auto &th : threads)
        th.join();
    for (int r : results) {
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 100);
    }
}
