/*
 * Exercises the libevent compatibility layer: version decoding and comparison, the bridge that
 * carries libevent's messages into the program's log, repeating timers, a cached clock and random
 * number seeding. The log tests share one vector of captured lines, so each empties it first, and
 * the bridge tests must flush pending callbacks before they look. The timer and death tests share
 * one event base for the whole process, since initializing twice ends the process. The define has
 * to come before the includes for the header to see it.
 */
#define COMPAT_LIBEVENT_PRIVATE
#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

struct LoggedLine {
    int severity;
    log_domain_mask_t domain;
    std::string msg;
};
// Lives as long as the process, so lines captured in one test stay until something clears them.
std::vector<LoggedLine> logged;

void capture(int severity, log_domain_mask_t domain, const char *msg)
{
    logged.push_back({severity, domain, msg});
}

void start_capturing()
{
    // Keeps the registration of capture() to one per process, however many tests call this.
    static bool added = false;
    init_logging(1);
    if (!added) {
        log_severity_list_t all;
        // Spans debug to error so that the debug and info cases of the bridge reach capture() too.
        set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
        add_callback_log(&all, capture);
        added = true;
    }
    // Flushing first delivers lines left pending by an earlier test, and the clear then discards
    // them. In the other order they would turn up in the new test's counts.
    flush_pending_log_callbacks();
    logged.clear();
}

// Counts lines of exactly this severity that contain the text. An empty text is found in every
// string, so it counts all lines of that severity.
int count_logged(int severity, const std::string &text)
{
    int n = 0;
    for (const auto &l : logged)
        if (l.severity == severity && l.msg.find(text) != std::string::npos)
            ++n;
    return n;
}

// Packs the three parts into the upper bytes and leaves the lowest byte zero: ver(2, 0, 22) is
// 0x02001600. Each part must stay below 256 or it spills into its neighbour.
constexpr le_version_t ver(unsigned a, unsigned b, unsigned c)
{
    return (a << 24) | (b << 16) | (c << 8);
}

/* The process's base, made once for the timer tests. */
struct event_base *test_base()
{
    // A second initialization would end the process, as BaseIsMadeOnce expects. Later callers get
    // the same base with whatever events are still on it, so a test has to free its own.
    static bool made = false;
    if (!made) {
        mox_libevent_cfg cfg = {1, 2, 100};
        mox_libevent_initialize(&cfg);
        made = true;
    }
    return mox_libevent_get_base();
}

} // namespace

TEST(CompatLibevent, DecodeVersion)
{
    // A letter straight after the second number gives the third, so "1.3e" ends in 5, and a
    // missing third number counts as zero. After three numbers a letter is dropped if a suffix
    // follows, as in "1.4.14b-stable", but "1.4.14b" alone is refused. A bare "-" is enough of a
    // suffix.
    struct {
        const char *text;
        le_version_t expected;
    } cases[] = {
        {"2.0.22-stable", ver(2, 0, 22)},
        {"1.4.14b-stable", ver(1, 4, 14)},
        {"1.3e", ver(1, 3, 5)},
        {"1.3a", ver(1, 3, 1)},
        {"2.0", ver(2, 0, 0)},
        {"2.1.12-stable", ver(2, 1, 12)},
        {"2.0.21", ver(2, 0, 21)},
        {"1.4.13_x", ver(1, 4, 13)},
        {"2.0.5-", ver(2, 0, 5)},
        {"stable", LE_OTHER},
        {"", LE_OTHER},
        {"1.4.14b", LE_OTHER},
        {"1.3e-stable", LE_OTHER},
        {"2.", LE_OTHER},
        {"2.0.3x", LE_OTHER},
        {" 2.0.1", LE_OTHER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mox_decode_libevent_version(c.text), c.expected) << c.text;
}

TEST(CompatLibevent, CompatibilityClasses)
{
    // Several pairs sit on either side of a class boundary: 1.0.2 and 1.0.3, 1.4.98 and 1.4.99,
    // 2.0.0 and 2.0.1. A changed comparison in the classifier shows up there first.
    struct {
        le_version_t v;
        int cls;
    } cases[] = {
        {LE_OTHER, 0},     {ver(1, 0, 2), 1},  {ver(1, 0, 3), 2},  {ver(1, 3, 5), 2},
        {ver(1, 4, 0), 3}, {ver(1, 4, 98), 3}, {ver(1, 4, 99), 4}, {ver(2, 0, 0), 4},
        {ver(2, 0, 1), 5}, {ver(2, 1, 12), 5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(le_versions_compatibility(c.v), c.cls) << std::hex << c.v;
}

TEST(CompatLibevent, HeaderCheck)
{
    start_capturing();
    check_libevent_versions_("2.0.22-stable", "2.0.22-stable");
    EXPECT_TRUE(logged.empty());

    // Both versions fall in class 5, so the mismatch gives a notice and a reassuring info line but
    // no warning. These lines are expected in the vector without a flush, unlike those of the
    // bridge.
    check_libevent_versions_("2.0.22-stable", "2.0.21-stable");
    EXPECT_EQ(count_logged(LOG_NOTICE, "We were compiled with headers from version 2.0.22-stable "
                                       "of Libevent, but we're using a Libevent library that "
                                       "says it's version 2.0.21-stable."),
              1);
    EXPECT_EQ(count_logged(LOG_INFO, "I think these versions are binary-compatible."), 1);
    EXPECT_EQ(count_logged(LOG_WARN, ""), 0);

    logged.clear();
    // Here class 5 meets class 3, which raises the same mismatch text to a warning and adds the
    // crash line.
    check_libevent_versions_("2.0.22-stable", "1.4.13-stable");
    EXPECT_EQ(count_logged(LOG_WARN, "We were compiled with headers"), 1);
    EXPECT_EQ(count_logged(LOG_WARN, "This will almost certainly make Mox crash."), 1);

    /* The built-against version comes from libevent's own headers. */
    EXPECT_STREQ(mox_libevent_get_header_version_str(), LIBEVENT_VERSION);
    EXPECT_STREQ(mox_libevent_get_version_str(), event_get_version());
}

TEST(CompatLibevent, LogBridgeMapsSeverities)
{
    start_capturing();
    // A severity libevent does not define, such as 9, is logged as a warning with its number in
    // the text.
    struct {
        int le_severity;
        int severity;
        log_domain_mask_t domain;
        const char *expected;
    } cases[] = {
        {EVENT_LOG_DEBUG, LOG_DEBUG, LD_NET, "Message from libevent: m\n"},
        {EVENT_LOG_MSG, LOG_INFO, LD_NET, "Message from libevent: m\n"},
        {EVENT_LOG_WARN, LOG_WARN, LD_GENERAL, "Warning from libevent: m\n"},
        {EVENT_LOG_ERR, LOG_ERR, LD_GENERAL, "Error from libevent: m\n"},
        {9, LOG_WARN, LD_GENERAL, "Message [9] from libevent: m\n"},
    };
    for (const auto &c : cases) {
        logged.clear();
        libevent_logging_callback(c.le_severity, "m\n");
        /* The bridge's lines wait for the next flush before callbacks see them. */
        EXPECT_TRUE(logged.empty());
        flush_pending_log_callbacks();
        // Has to be an assertion that stops the test, because the lines below index the first
        // element.
        ASSERT_EQ(logged.size(), 1u) << c.expected;
        EXPECT_EQ(logged[0].severity, c.severity);
        // The bridge may add LD_NOCB to the domain, so that bit is masked off before comparing.
        EXPECT_EQ(logged[0].domain & ~LD_NOCB, c.domain);
        /* Debug and info lines carry the function name; the message itself must match. */
        EXPECT_NE(logged[0].msg.find(c.expected), std::string::npos) << logged[0].msg;
    }
}

TEST(CompatLibevent, LogBridgeTruncatesAndSuppresses)
{
    start_capturing();
    // Of the 3000 characters 1023 survive. The input has no newline, yet the logged line still
    // ends with one.
    std::string long_msg(3000, 'z');
    libevent_logging_callback(EVENT_LOG_WARN, long_msg.c_str());
    flush_pending_log_callbacks();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].msg, "Warning from libevent: " + std::string(1023, 'z') + "\n");

    logged.clear();
    // Static storage keeps the text valid for as long as the suppressor may hold the pointer.
    static const char suppressed[] = "Function not implemented";
    suppress_libevent_log_msg(suppressed);
    libevent_logging_callback(EVENT_LOG_WARN, "epoll: Function not implemented here");
    libevent_logging_callback(EVENT_LOG_WARN, "another message");
    // Null lifts the suppression, so the next message passes although it equals the suppressed
    // text. The first message stays dropped even though the flush comes later, so the filter acts
    // when a message arrives, not when it is delivered. Three messages thus leave two lines.
    suppress_libevent_log_msg(nullptr);
    libevent_logging_callback(EVENT_LOG_WARN, "Function not implemented");
    flush_pending_log_callbacks();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].msg, "Warning from libevent: another message\n");
    EXPECT_EQ(logged[1].msg, "Warning from libevent: Function not implemented\n");
}

TEST(CompatLibevent, LibeventOwnWarningReachesOurLog)
{
    start_capturing();
    configure_libevent_logging();
    /* A configuration that rules out every back end makes libevent itself warn. */
    struct event_config *cfg = event_config_new();
    ASSERT_NE(cfg, nullptr);
    // Names of back ends that this platform lacks simply match nothing, so one list serves them
    // all.
    for (const char *m : {"epoll", "poll", "select", "devpoll", "kqueue", "evport", "win32"})
        event_config_avoid_method(cfg, m);
    struct event_base *b = event_base_new_with_config(cfg);
    event_config_free(cfg);
    EXPECT_EQ(b, nullptr);
    if (b)
        event_base_free(b);
    flush_pending_log_callbacks();
    EXPECT_EQ(count_logged(LOG_WARN, "Warning from libevent: "), 1);
    EXPECT_EQ(count_logged(LOG_WARN, "no event mechanism available"), 1);
    // Null gives libevent its default logging back, so later tests do not send its messages
    // through the bridge.
    event_set_log_callback(nullptr);
}

namespace
{
// Shared by both timer callbacks through their argument. It lives on the test's stack, so the
// timers must be freed before the test returns.
struct TimerCounts {
    int fast = 0;
    int slow = 0;
    int fast_target = 5;
    int slow_target = 2;
    struct event_base *base = nullptr;
};

// Each callback checks both targets, because either timer may be the last to reach its own.
void fast_cb(periodic_timer_t *, void *arg)
{
    auto *c = static_cast<TimerCounts *>(arg);
    ++c->fast;
    if (c->fast >= c->fast_target && c->slow >= c->slow_target)
        event_base_loopbreak(c->base);
}

// With periods of 1 ms and 3 ms the fast timer needs about 5 ms for its target and this one about
// 6 ms, so the loop usually ends here.
void slow_cb(periodic_timer_t *, void *arg)
{
    auto *c = static_cast<TimerCounts *>(arg);
    ++c->slow;
    if (c->fast >= c->fast_target && c->slow >= c->slow_target)
        event_base_loopbreak(c->base);
}

// Takes the base itself as its argument, not the counts. Ending the loop this way leaves a count
// short, and the checks after the loop then fail.
void give_up_cb(evutil_socket_t, short, void *arg)
{
    event_base_loopbreak(static_cast<struct event_base *>(arg));
}
} // namespace

TEST(CompatLibevent, RepeatingTimersShareTheBase)
{
    struct event_base *base = test_base();
    ASSERT_NE(base, nullptr);
    EXPECT_GT(strlen(mox_libevent_get_method()), 0u);

    TimerCounts counts;
    counts.base = base;
    struct timeval fast_tv = {0, 1000}, slow_tv = {0, 3000}, give_up_tv = {30, 0};
    periodic_timer_t *fast = periodic_timer_new(base, &fast_tv, fast_cb, &counts);
    periodic_timer_t *slow = periodic_timer_new(base, &slow_tv, slow_cb, &counts);
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(slow, nullptr);
    /* Bounds the test if the timers never fire. */
    struct event *give_up = evtimer_new(base, give_up_cb, base);
    ASSERT_NE(give_up, nullptr);
    evtimer_add(give_up, &give_up_tv);

    // Blocks until a callback breaks the loop; the repeating timers would otherwise keep it
    // running.
    event_base_dispatch(base);

    // A count may pass its target while the other timer catches up, so equality would be too
    // strict.
    EXPECT_GE(counts.fast, counts.fast_target);
    EXPECT_GE(counts.slow, counts.slow_target);
    periodic_timer_free(fast);
    periodic_timer_free(slow);
    mox_event_free(give_up);
    periodic_timer_free(nullptr);
    mox_event_free(nullptr);

    /* With every timer gone the base has nothing left to wait for. */
    EXPECT_EQ(event_base_loop(base, EVLOOP_NONBLOCK), 1);
}

TEST(CompatLibeventDeathTest, BaseIsMadeOnce)
{
    // Needed when this test runs first or alone: the initialization inside the death check must be
    // the second one. That check runs in a child process, so the parent survives.
    test_base();
    mox_libevent_cfg cfg = {1, 0, 100};
    EXPECT_DEATH(mox_libevent_initialize(&cfg), "");
}

namespace
{
struct timeval fake_time;
// Counts real reads of the clock, which tells a cached answer from a fresh one.
int fake_reads;
void fake_clock(struct timeval *tv)
{
    ++fake_reads;
    *tv = fake_time;
}
} // namespace

TEST(CompatLibevent, CachedTimeAdvancesOnlyAfterClear)
{
    mox_gettimeofday_cached_set_clock_for_testing(fake_clock);
    fake_reads = 0;
    fake_time = {1000, 5};
    struct timeval tv;
    mox_gettimeofday_cached(&tv);
    EXPECT_EQ(tv.tv_sec, 1000);
    EXPECT_EQ(tv.tv_usec, 5);

    fake_time = {1001, 7};
    mox_gettimeofday_cached(&tv);
    EXPECT_EQ(tv.tv_sec, 1000) << "the cache holds until cleared";
    EXPECT_EQ(fake_reads, 1);

    mox_gettimeofday_cache_clear();
    mox_gettimeofday_cached(&tv);
    EXPECT_EQ(tv.tv_sec, 1001);
    EXPECT_EQ(tv.tv_usec, 7);
    EXPECT_EQ(fake_reads, 2);

    // Without this clear the monotonic read would see the cached 1001 instead of the new time. The
    // negative time comes back as zero, not 1001, so the plain reads above did not set the
    // monotonic floor.
    mox_gettimeofday_cache_clear();
    fake_time = {-5, 10};
    mox_gettimeofday_cached_monotonic(&tv);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);

    // Null brings the real clock back. The next read must already be a real time without a clear,
    // so changing the clock has to drop the cached value as well.
    mox_gettimeofday_cached_set_clock_for_testing(nullptr);
    struct timeval a, b;
    mox_gettimeofday_cached(&a);
    mox_gettimeofday_cache_clear();
    mox_gettimeofday_cached(&b);
    EXPECT_GT(a.tv_sec, 1000000000);
    EXPECT_TRUE(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_usec >= a.tv_usec));
}

TEST(CompatLibevent, SeedsLibeventGenerator)
{
    EXPECT_EQ(mox_init_libevent_rng(), 0);
    unsigned char a[16], b[16];
    evutil_secure_rng_get_bytes(a, sizeof(a));
    evutil_secure_rng_get_bytes(b, sizeof(b));
    // Two independent draws of 16 bytes match with a chance of 1 in 2^128, so equal buffers mean a
    // broken generator.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}
