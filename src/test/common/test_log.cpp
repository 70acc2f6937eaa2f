/*
 * Exercises the logging module end to end: how a line is decorated, truncated and rate limited,
 * how severity text is parsed, which targets receive a line, and how start-up and callback queues
 * drain. A test typically calls init_logging, adds targets with a severity list, logs, then reads
 * back a temporary file or the lines captured by a callback. Time comes from a settable fake
 * clock, so expected lines can be written out in full. The logger's targets and settings are
 * global, so the fixture resets them around each of its tests, and helper objects own the files
 * and redirected descriptors.
 */
#define LOG_PRIVATE
#include "common/log.h"
#include "common/files.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

/* 2021-03-04 05:06:07.123456 UTC. */
constexpr time_t kBaseTime = 1614834367;
// Tests overwrite this to move the log's time. The 123456 microseconds appear in expected lines as
// ".123", because the fraction is cut, not rounded.
timeval fake_now = {kBaseTime, 123456};

// Reads fake_now on each call, so a test can change the time between two lines without installing
// the clock again.
void fake_clock(timeval *out)
{
    *out = fake_now;
}

// One delivery to a callback. The text is copied into a string, so it can be examined after the
// callback has returned.
struct CbLine {
    int severity;
    log_domain_mask_t domain;
    std::string msg;
};
// Filled by capture_cb and relogging_cb, and emptied in SetUp. Tests that count deliveries partway
// through clear it themselves.
std::vector<CbLine> cb_lines;
std::vector<CbLine> cb2_lines;

void capture_cb(int severity, log_domain_mask_t domain, const char *msg)
{
    cb_lines.push_back({severity, domain, msg});
}

// A second, distinct function is needed because change_callback_log_severity picks its target by
// function pointer, and because the tests must tell two callback targets apart.
void capture_cb2(int severity, log_domain_mask_t domain, const char *msg)
{
    cb2_lines.push_back({severity, domain, msg});
}

/* Logs once more, deferred, while it is being called for "first". */
void relogging_cb(int severity, log_domain_mask_t domain, const char *msg)
{
    // Recorded before logging again, so "first" stands ahead of "second" in the vector.
    cb_lines.push_back({severity, domain, msg});
    // Messages reach callbacks with their newline, so the comparison includes it. "second\n" does
    // not match, which is what ends the chain after one extra line.
    if (!strcmp(msg, "first\n"))
        mox_log(LOG_WARN, LD_GENERAL | LD_NOCB, "second");
}

// Reads through a descriptor of its own, so the offset of the descriptor being logged to does not
// move. A file that cannot be opened gives an empty string, the same result as an empty file.
std::string read_fd_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)r);
    close(fd);
    return out;
}

// Drops the newlines and adds no empty entry after a final one: "a\nb\n" gives "a" and "b", and so
// does "a\nb". Callers that need a line's size on disk must add one back.
std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        lines.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The search restarts one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

/* A temporary file that a test writes through and reads back. */
struct TempFile {
    std::string path;
    int fd = -1;
    TempFile()
    {
        // mkstemp replaces the X characters in place, so the template must be a writable array,
        // and the path can be copied only after the call.
        char tmpl[] = "/tmp/mox_test_log_XXXXXX";
        fd = mkstemp(tmpl);
        path = tmpl;
    }
    // The log does not close the descriptor of a stream target, so closing it is this object's
    // job. A target may still hold the number afterwards; the targets must be reset before
    // anything else is logged.
    ~TempFile()
    {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
    std::string contents() const { return read_fd_file(path); }
};

/* A path in a fresh directory that does not exist yet. */
struct TempDir {
    std::string dir;
    TempDir()
    {
        char tmpl[] = "/tmp/mox_test_logdir_XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~TempDir()
    {
        // Removes the directory with whatever log files the test made in it, so tests need not
        // unlink them one by one.
        std::string cmd = "rm -rf '" + dir + "'";
        // The result is looked at but ignored: a failed cleanup does not fail the test.
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string path(const char *name) const { return dir + "/" + name; }
};

/* Points a standard descriptor at a temporary file until stop(). Nothing that prints (such as a
 * failing assertion) belongs between the two. */
struct Redirect {
    // The descriptor number being replaced, such as STDOUT_FILENO.
    int target;
    // A duplicate of the original descriptor, or -1 once it has been put back. stop() uses this to
    // know whether there is still something to restore.
    int saved;
    TempFile file;
    explicit Redirect(int fd) : target(fd)
    {
        // Text still buffered by stdio has to leave before the switch, or it would end up in the
        // temporary file.
        fflush(nullptr);
        saved = dup(fd);
        // After this the target and file.fd share one open file and one offset, so resetting
        // file.fd also rewinds what is written through the target.
        dup2(file.fd, fd);
    }
    // Restores the descriptor and returns what was captured. Calling it again is harmless: saved
    // is -1 by then, so the second call only rereads the file.
    std::string stop()
    {
        if (saved >= 0) {
            // Flushes while the target still points at the file, so buffered output is part of the
            // captured text.
            fflush(nullptr);
            dup2(saved, target);
            close(saved);
            saved = -1;
        }
        return file.contents();
    }
    // The body of a destructor runs before members are destroyed, so the file still exists when
    // stop() reads it. This covers tests that never call stop() themselves.
    ~Redirect() { stop(); }
};

/* Empties a file whose descriptor may lack O_APPEND, so the next write lands at its start. */
void reset_file(int fd)
{
    // Truncating does not move the offset. Without the seek, the next write would land at the old
    // position and leave a run of zero bytes before it.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
}

// Builds a list that accepts all domains from LOG_ERR down to the given level. For example,
// LOG_WARN fills the err and warn masks and leaves notice, info and debug at zero.
log_severity_list_t all_from(int least_severe)
{
    log_severity_list_t s;
    set_log_severity_config(least_severe, LOG_ERR, &s);
    return s;
}

class LogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Expected lines carry UTC times, so the zone is fixed and tzset makes the C library take
        // it up.
        setenv("TZ", "UTC", 1);
        tzset();
        logs_reset_for_testing();
        // Installed after the reset, an order that is kept wherever a test resets the log again
        // partway through.
        log_clock_fn = fake_clock;
        fake_now = {kBaseTime, 123456};
        cb_lines.clear();
        cb2_lines.clear();
    }
    // By now the test body's local files are closed, so targets that still name their descriptors
    // have to go before the next test logs.
    void TearDown() override { logs_reset_for_testing(); }
};

/* ---- The line ---- */

TEST_F(LogTest, LineFormatDecorations)
{
    // One call to log_fn_ with the text expected on a stream and in a callback. The callback text
    // has no time, severity or domain list, but keeps the function name.
    struct Case {
        int severity;
        log_domain_mask_t domain;
        bool with_func;
        bool domains_on;
        const char *line; /* after the "Mar 04 05:06:07.123 " time */
        const char *cb_msg;
    };
    const std::string bug = " (on Mox " MOX_VERSION " )";
    // The function name shows for info and debug and for a mask containing BUG, unless
    // LD_NOFUNCNAME is set or no name is given. In the last case the unknown bit 1 << 25 is
    // hexadecimal 2000000, and LD_NET adds the final 4 of "2000004".
    const Case cases[] = {
        {LOG_WARN, LD_NET, true, false, "[warn] hello 42\n", "hello 42\n"},
        {LOG_NOTICE, LD_GENERAL, true, false, "[notice] hello 42\n", "hello 42\n"},
        {LOG_ERR, LD_NET, true, false, "[err] hello 42\n", "hello 42\n"},
        {LOG_INFO, LD_NET, true, false, "[info] fn_name(): hello 42\n", "fn_name(): hello 42\n"},
        {LOG_DEBUG, LD_NET, true, false, "[debug] fn_name(): hello 42\n", "fn_name(): hello 42\n"},
        {LOG_DEBUG, LD_NET | LD_NOFUNCNAME, true, false, "[debug] hello 42\n", "hello 42\n"},
        {LOG_INFO, LD_NET, false, false, "[info] hello 42\n", "hello 42\n"},
        {LOG_WARN, LD_BUG | LD_NET, true, false, "[warn] fn_name(): hello 42\n",
         "fn_name(): hello 42\n"},
        /* Only a mask of exactly BUG gets the prefix and the version. */
        {LOG_WARN, LD_BUG | LD_NOFUNCNAME, true, false, "[warn] hello 42\n", "hello 42\n"},
        {LOG_WARN, LD_NET, true, true, "[warn] {NET} hello 42\n", "hello 42\n"},
        {LOG_WARN, LD_NET | LD_BUG, true, true, "[warn] {BUG,NET} fn_name(): hello 42\n",
         "fn_name(): hello 42\n"},
        {LOG_INFO, LD_SCHED | LD_GENERAL | LD_NOFUNCNAME, true, true,
         "[info] {SCHED,GENERAL} hello 42\n", "hello 42\n"},
        {LOG_WARN, LD_NET | (1u << 25), true, true,
         "[warn] {<BUG:Unknown domain 2000004>} hello 42\n", "hello 42\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Each round starts with no targets, since the previous round's file was closed when its
        // scope ended.
        logs_reset_for_testing();
        log_clock_fn = fake_clock;
        // The argument 1 is used where the start-up queue plays no part; tests that depend on that
        // queue pass 0.
        init_logging(1);
        TempFile out;
        log_severity_list_t s = all_from(LOG_DEBUG);
        add_stream_log(&s, "<test>", out.fd);
        add_callback_log(&s, capture_cb);
        cb_lines.clear();
        logs_set_domain_logging(c.domains_on);
        log_fn_(c.severity, c.domain, c.with_func ? "fn_name" : nullptr, "hello %d", 42);
        EXPECT_EQ(out.contents(), std::string("Mar 04 05:06:07.123 ") + c.line);
        ASSERT_EQ(cb_lines.size(), 1u);
        EXPECT_EQ(cb_lines[0].msg, c.cb_msg);
        EXPECT_EQ(cb_lines[0].severity, c.severity);
        // The callback receives the mask as it was passed in, flag bits such as LD_NOFUNCNAME
        // included.
        EXPECT_EQ(cb_lines[0].domain, c.domain);
    }

    /* The BUG domain alone: function name, "Bug: " and the version, from both entry points. */
    cb_lines.clear();
    logs_reset_for_testing();
    log_clock_fn = fake_clock;
    init_logging(1);
    TempFile out;
    log_severity_list_t s = all_from(LOG_DEBUG);
    add_stream_log(&s, "<test>", out.fd);
    add_callback_log(&s, capture_cb);
    // log_fn_ carries a function name and mox_log does not, so the second line begins directly
    // with "Bug: ". In both, the version comes after the message and before the newline.
    log_fn_(LOG_WARN, LD_BUG, "fn_name", "broken");
    mox_log(LOG_ERR, LD_BUG, "also broken");
    EXPECT_EQ(out.contents(), "Mar 04 05:06:07.123 [warn] fn_name(): Bug: broken" + bug +
                                  "\nMar 04 05:06:07.123 [err] Bug: also broken" + bug + "\n");
    ASSERT_EQ(cb_lines.size(), 2u);
    EXPECT_EQ(cb_lines[0].msg, "fn_name(): Bug: broken" + bug + "\n");
}

// Checks that the macros hand over the name of the function they are used in, and that the
// backtrace line has no function name even though a macro produced it.
TEST_F(LogTest, MacrosPassTheCallingFunction)
{
    init_logging(1);
    TempFile out;
    log_severity_list_t s = all_from(LOG_DEBUG);
    add_stream_log(&s, "<test>", out.fd);
    log_info(LD_GENERAL, "x");
    log_backtrace(LOG_WARN, LD_GENERAL, "assertion text");
    // Taken inside the same function as the calls above. Under GoogleTest this is the generated
    // method's name, not the name given to TEST_F.
    const std::string fn = __func__;
    EXPECT_EQ(out.contents(), "Mar 04 05:06:07.123 [info] " + fn +
                                  "(): x\nMar 04 05:06:07.123 [warn] assertion text. (Stack "
                                  "trace not available)\n");
}

TEST_F(LogTest, TruncationAtTheLineLimit)
{
    init_logging(1);
    TempFile out;
    log_severity_list_t s = all_from(LOG_DEBUG);
    add_stream_log(&s, "<test>", out.fd);
    const std::string prefix = "Mar 04 05:06:07.123 [warn] ";
    ratelim_t lim = RATELIM_INIT(60);
    // The rate limiter follows this cached clock, not the fake one: the time printed in lines
    // stays put while the limiter's window moves.
    update_approx_time(1000);

    struct Case {
        size_t msg_len;
        log_domain_mask_t domain;
        bool truncated;
    };
    /* The formatter needs room for its terminator, so the longest untruncated message leaves one
     * character of the limit unused. */
    const size_t fits = LOG_MAX_LINE_TEXT - prefix.size() - 1;
    // The prefix is 27 characters, so fits is the limit minus 28. A message of that length makes a
    // line of exactly the limit once its newline is counted; one character more makes it
    // truncated, and then limit plus one bytes are written.
    const Case cases[] = {
        {20000, LD_NET, true}, {20000, LD_BUG, true},     {fits + 1, LD_NET, true},
        {fits, LD_NET, false}, {fits - 1, LD_NET, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg_len);
        reset_file(out.fd);
        std::string msg(c.msg_len, 'x');
        log_fn_(LOG_WARN, c.domain, nullptr, "%s", msg.c_str());
        std::string got = out.contents();
        if (c.truncated) {
            ASSERT_EQ(got.size(), (size_t)LOG_MAX_LINE_TEXT + 1);
            // "[...truncated]" is 14 characters, and the newline makes 15.
            EXPECT_EQ(got.substr(got.size() - 15), "[...truncated]\n");
            // Matters for the LD_BUG case: once the text is cut, the version suffix is left out
            // instead of being squeezed in.
            EXPECT_EQ(got.find("on Mox"), std::string::npos);
        } else {
            EXPECT_EQ(got, prefix + msg + "\n");
        }
    }

    /* A truncated line also drops the rate limiter's suffix. */
    log_fn_ratelim_(&lim, LOG_WARN, LD_NET, nullptr, "first");
    update_approx_time(1001);
    log_fn_ratelim_(&lim, LOG_WARN, LD_NET, nullptr, "suppressed");
    // 60 seconds after the first line the window has passed, so the next call is logged and would
    // normally report the one line held back at 1001.
    update_approx_time(1060);
    reset_file(out.fd);
    std::string big(20000, 'y');
    log_fn_ratelim_(&lim, LOG_WARN, LD_NET, nullptr, "%s", big.c_str());
    std::string got = out.contents();
    ASSERT_EQ(got.size(), (size_t)LOG_MAX_LINE_TEXT + 1);
    // Covers two things at once, as the word occurs both in the limiter's suffix and in the
    // message that was held back.
    EXPECT_EQ(got.find("suppressed"), std::string::npos);
}

// The first call is logged, and calls inside the window are only counted. The next one logged
// after the window reports the count.
TEST_F(LogTest, RateLimiterSuffix)
{
    init_logging(1);
    TempFile out;
    log_severity_list_t s = all_from(LOG_DEBUG);
    add_stream_log(&s, "<test>", out.fd);
    ratelim_t lim = RATELIM_INIT(60);
    // With a 60 second window, 1000 is logged, 1010 and 1020 are held back, and 1060 is logged
    // with "2 similar". 1119 is only 59 seconds after 1060, so it is counted but does not appear.
    const time_t calls[] = {1000, 1010, 1020, 1060, 1119};
    for (time_t t : calls) {
        update_approx_time(t);
        log_fn_ratelim_(&lim, LOG_WARN, LD_NET, "fn", "at %ld", (long)t);
    }
    EXPECT_EQ(out.contents(), "Mar 04 05:06:07.123 [warn] at 1000\n"
                              "Mar 04 05:06:07.123 [warn] at 1060 [2 similar message(s) "
                              "suppressed in last 60 seconds]\n");

    /* Both suffixes on a BUG line, the limiter's first. */
    reset_file(out.fd);
    // A limiter of its own, since the first one still carries the line held back at 1119 and would
    // spoil the count.
    ratelim_t lim2 = RATELIM_INIT(60);
    update_approx_time(2000);
    log_fn_ratelim_(&lim2, LOG_WARN, LD_BUG, "fn", "bug");
    update_approx_time(2001);
    log_fn_ratelim_(&lim2, LOG_WARN, LD_BUG, "fn", "bug");
    update_approx_time(2060);
    log_fn_ratelim_(&lim2, LOG_WARN, LD_BUG, "fn", "bug");
    EXPECT_EQ(out.contents(),
              "Mar 04 05:06:07.123 [warn] fn(): Bug: bug (on Mox " MOX_VERSION " )\n"
              "Mar 04 05:06:07.123 [warn] fn(): Bug: bug [1 similar message(s) suppressed in "
              "last 60 seconds] (on Mox " MOX_VERSION " )\n");
}

// Granularity is in milliseconds and times are rounded down to a multiple of it. Steps below a
// second change the fraction; steps of whole seconds also change the seconds field.
TEST_F(LogTest, TimeGranularityRounding)
{
    struct Case {
        int granularity;
        time_t sec;
        suseconds_t usec;
        const char *time_text;
    };
    // With 250, 700 ms becomes 500 and 999 ms becomes 750. With 5000, second 13 becomes 10 and
    // 19.999999 becomes 15. With 60000, 3599 seconds becomes 3540, printed as 00:59:00. A time
    // just under a minute stays at second 59 and does not carry over.
    const Case cases[] = {
        {1, 12, 700999, "Jan 01 00:00:12.700"},    {1, 12, 999, "Jan 01 00:00:12.000"},
        {250, 12, 700000, "Jan 01 00:00:12.500"},  {250, 12, 999999, "Jan 01 00:00:12.750"},
        {250, 12, 249999, "Jan 01 00:00:12.000"},  {1000, 12, 700000, "Jan 01 00:00:12.000"},
        {1000, 59, 999999, "Jan 01 00:00:59.000"}, {5000, 13, 700000, "Jan 01 00:00:10.000"},
        {5000, 15, 0, "Jan 01 00:00:15.000"},      {5000, 19, 999999, "Jan 01 00:00:15.000"},
        {60000, 3599, 5, "Jan 01 00:59:00.000"},   {1, kBaseTime, 5000, "Mar 04 05:06:07.005"},
    };
    init_logging(1);
    TempFile out;
    log_severity_list_t s = all_from(LOG_DEBUG);
    add_stream_log(&s, "<test>", out.fd);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time_text);
        reset_file(out.fd);
        fake_now = {c.sec, c.usec};
        set_log_time_granularity(c.granularity);
        mox_log(LOG_NOTICE, LD_GENERAL, "t");
        EXPECT_EQ(out.contents(), std::string(c.time_text) + " [notice] t\n");
    }
}

/* The cached clock of the main loop is whole seconds; a line's time must never come from it. */
TEST_F(LogTest, LineTimeIgnoresTheCachedClock)
{
    init_logging(1);
    TempFile out;
    log_severity_list_t s = all_from(LOG_DEBUG);
    add_stream_log(&s, "<test>", out.fd);
    // The cached clock is set level with the real time, an hour behind and at zero. If a line used
    // it, the fraction would be lost, and the second case would print 04:06:07.
    const struct {
        time_t cached;
        suseconds_t usec;
        const char *time_text;
    } cases[] = {
        {kBaseTime, 987000, "Mar 04 05:06:07.987"},
        {kBaseTime - 3600, 1000, "Mar 04 05:06:07.001"},
        {0, 500000, "Mar 04 05:06:07.500"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time_text);
        reset_file(out.fd);
        update_approx_time(c.cached);
        fake_now = {kBaseTime, c.usec};
        mox_log(LOG_NOTICE, LD_GENERAL, "t");
        EXPECT_EQ(out.contents(), std::string(c.time_text) + " [notice] t\n");
    }
    // The cached clock is global state, so it is left at zero whichever case ran last.
    update_approx_time(0);
}

/* ---- Severity configuration ---- */

TEST_F(LogTest, ParseLogLevel)
{
    const struct {
        const char *text;
        int level;
    } cases[] = {
        {"err", LOG_ERR},     {"WARN", LOG_WARN}, {"Notice", LOG_NOTICE}, {"info", LOG_INFO},
        {"debuG", LOG_DEBUG}, {"", -1},           {"warning", -1},        {"deb", -1},
        {"error", -1},        {" err", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_log_level(c.text), c.level) << c.text;
    // Each name printed for a level must parse back to the same level, which keeps the two
    // functions' tables in step.
    for (int i = LOG_ERR; i <= LOG_DEBUG; ++i)
        EXPECT_EQ(parse_log_level(log_level_to_string(i)), i);
}

TEST_F(LogTest, SetLogSeverityConfig)
{
    log_severity_list_t s;
    // Filled with a nonzero pattern first, so that a zero mask afterwards proves the call wrote
    // it.
    memset(&s, 0x55, sizeof(s));
    set_log_severity_config(LOG_INFO, LOG_WARN, &s);
    // Index 0 is LOG_ERR and index 4 is LOG_DEBUG. A range from info to warn therefore fills
    // indexes 1 to 3 and clears both ends.
    const log_domain_mask_t want[] = {0, ~0u, ~0u, ~0u, 0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(s.masks[i], want[i]) << i;
    // The first argument is the least severe level, which is the larger number. Passing err before
    // debug puts the range the wrong way round and aborts; 8 lies beyond LOG_DEBUG and aborts too.
    // Each death test runs in a child process, so this one carries on.
    EXPECT_DEATH(set_log_severity_config(LOG_ERR, LOG_DEBUG, &s), "loglevelMin >= loglevelMax");
    EXPECT_DEATH(set_log_severity_config(8, LOG_ERR, &s), "loglevelMin <= LOG_DEBUG");
}

TEST_F(LogTest, ParseSeverityConfigTable)
{
    init_logging(1);
    // The parser reports unknown domains through the log itself, so a callback for warnings and
    // errors is enough to catch them.
    log_severity_list_t warn_sev = all_from(LOG_WARN);
    add_callback_log(&warn_sev, capture_cb);

    constexpr log_domain_mask_t A = ~0u;
    struct Case {
        const char *text;
        int result;
        log_domain_mask_t masks[5]; /* err, warn, notice, info, debug */
        const char *rest;           /* where the pointer is left on success */
        const char *warning;        /* a warning that must have been logged, or null */
    };
    // A single level means that level up to err, and a-b limits both ends; "err-info" is accepted
    // but selects nothing. A domain list made only of negations starts from all domains, while one
    // that names domains starts empty. Items add up, so "[net]info [circ]debug-debug" gives
    // circuits only the debug level. A second item without a domain list is refused, as in "notice
    // info".
    const Case cases[] = {
        {"info-notice", 0, {0, 0, A, A, 0}, "", nullptr},
        {"notice", 0, {A, A, A, 0, 0}, "", nullptr},
        {"debug", 0, {A, A, A, A, A}, "", nullptr},
        {"err-info", 0, {0, 0, 0, 0, 0}, "", nullptr},
        {"DEBUG-Notice", 0, {0, 0, A, A, A}, "", nullptr},
        {"[net,~net]debug", 0, {0, 0, 0, 0, 0}, "", nullptr},
        {"[~net]debug", 0, {~LD_NET, ~LD_NET, ~LD_NET, ~LD_NET, ~LD_NET}, "", nullptr},
        {"[~net, ~Circ]warn", 0, {~(LD_NET | LD_CIRC), ~(LD_NET | LD_CIRC), 0, 0, 0}, "", nullptr},
        {"[*]notice stderr", 0, {A, A, A, 0, 0}, "stderr", nullptr},
        {"[*,~bug]err", 0, {~LD_BUG, 0, 0, 0, 0}, "", nullptr},
        {"[ net , circ ]info-err file /tmp/x",
         0,
         {LD_NET | LD_CIRC, LD_NET | LD_CIRC, LD_NET | LD_CIRC, LD_NET | LD_CIRC, 0},
         "file /tmp/x",
         nullptr},
        {"[net]info [circ]debug-debug  Stdout",
         0,
         {LD_NET, LD_NET, LD_NET, LD_NET, LD_CIRC},
         "Stdout",
         nullptr},
        {"warn [sched]debug-debug", 0, {A, A, 0, 0, LD_SCHED}, "", nullptr},
        {"  # a comment\n  notice syslog", 0, {A, A, A, 0, 0}, "syslog", nullptr},
        {"[net]   info", 0, {LD_NET, LD_NET, LD_NET, LD_NET, 0}, "", nullptr},
        {"notice FILE x", 0, {A, A, A, 0, 0}, "FILE x", nullptr},
        {"notice info", -1, {}, nullptr, nullptr},
        {"[bogus]info", -1, {}, nullptr, "No such logging domain as bogus"},
        {"[net,~bogus]info", -1, {}, nullptr, "No such logging domain as bogus"},
        {"[]info", -1, {}, nullptr, "No such logging domain as "},
        {"[~*]info", -1, {}, nullptr, "No such logging domain as *"},
        {"", -1, {}, nullptr, nullptr},
        {"   ", -1, {}, nullptr, nullptr},
        {"stdout", -1, {}, nullptr, nullptr},
        {"[net", -1, {}, nullptr, nullptr},
        {"[net]", -1, {}, nullptr, nullptr},
        {"[net]bogus", -1, {}, nullptr, nullptr},
        {"info-", -1, {}, nullptr, nullptr},
        {"-info", -1, {}, nullptr, nullptr},
        {"info-bogus", -1, {}, nullptr, nullptr},
        {"notice\tstdout", -1, {}, nullptr, nullptr}, /* a tab does not end the range word */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        cb_lines.clear();
        // The parser moves this pointer past what it consumed, leaving the target part for the
        // caller. On failure it must stay where it was, which the test checks by address and not
        // by text.
        const char *p = c.text;
        log_severity_list_t s;
        memset(&s, 0x55, sizeof(s));
        ASSERT_EQ(parse_log_severity_config(&p, &s), c.result);
        if (c.result == 0) {
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(s.masks[i], c.masks[i]) << "severity index " << i;
            EXPECT_STREQ(p, c.rest);
        } else {
            EXPECT_EQ(p, c.text);
        }
        if (c.warning) {
            // Exactly one warning is expected, naming the domain without its "~". Failures for
            // other reasons must be silent.
            ASSERT_EQ(cb_lines.size(), 1u);
            EXPECT_EQ(cb_lines[0].msg, std::string(c.warning) + "\n");
            EXPECT_EQ(cb_lines[0].domain, LD_CONFIG);
            EXPECT_EQ(cb_lines[0].severity, LOG_WARN);
        } else {
            EXPECT_TRUE(cb_lines.empty());
        }
    }
}

// Feeds the parser each prefix of a valid configuration, from empty to complete, to check that
// input ending at any point gives a clean result and that the pointer stays inside the string.
TEST_F(LogTest, ParseSeverityConfigTruncationSweep)
{
    init_logging(1);
    const std::string full = "[net, ~circ]info-notice [Bug,dir]debug-debug  stderr";
    for (size_t len = 0; len <= full.size(); ++len) {
        // Has to outlive the checks below, as p points into its buffer.
        std::string text = full.substr(0, len);
        SCOPED_TRACE(text);
        const char *p = text.c_str();
        log_severity_list_t s;
        int r = parse_log_severity_config(&p, &s);
        ASSERT_TRUE(r == 0 || r == -1);
        // For example, the prefix ending in "info" parses, the one ending in "info-" does not, and
        // the one ending in "info-notice" parses again.
        if (r == 0) {
            EXPECT_GE(p, text.c_str());
            EXPECT_LE(p, text.c_str() + text.size());
            /* Only prefixes that end after a whole level name of the first item parse. */
            EXPECT_EQ(s.masks[LOG_NOTICE - LOG_ERR] & LD_NET, LD_NET);
            // Only single bits are tested, because the second item may also have an effect once
            // enough of it is present.
            EXPECT_EQ(s.masks[LOG_NOTICE - LOG_ERR] & LD_CIRC, 0u);
        } else {
            EXPECT_EQ(p, text.c_str());
        }
    }
    /* The first complete item, and everything from the second one on, parse. */
    const char *p = full.c_str();
    log_severity_list_t s;
    ASSERT_EQ(parse_log_severity_config(&p, &s), 0);
    EXPECT_STREQ(p, "stderr");
    // The first item stops at info, so the debug mask holds nothing but the second item's two
    // domains. Domain names ignore case, hence "Bug".
    EXPECT_EQ(s.masks[LOG_INFO - LOG_ERR], LD_NET);
    EXPECT_EQ(s.masks[LOG_DEBUG - LOG_ERR], LD_BUG | LD_DIR);
}

/* ---- Targets and delivery ---- */

TEST_F(LogTest, SeverityRangesAndDomainMasks)
{
    init_logging(1);
    TempFile out;
    // Gives network lines the range from info to warn, and circuit lines err alone. Two separate
    // ranges in one list show that each severity has its own domain mask.
    const char *cfg = "[net]info-warn [circ]err";
    log_severity_list_t s;
    ASSERT_EQ(parse_log_severity_config(&cfg, &s), 0);
    add_stream_log(&s, "<test>", out.fd);
    // The quick filter follows the least severe level that has any domain at all, here info from
    // the first item.
    EXPECT_EQ(log_global_min_severity_, LOG_INFO);

    struct Case {
        int severity;
        log_domain_mask_t domain;
        bool delivered;
    };
    // An err line for NET is refused because its range stops at warn. A line for NET and APP is
    // delivered because one shared domain is enough.
    const Case cases[] = {
        {LOG_INFO, LD_NET, true},          {LOG_WARN, LD_NET, true},    {LOG_ERR, LD_NET, false},
        {LOG_DEBUG, LD_NET, false},        {LOG_INFO, LD_CIRC, false},  {LOG_ERR, LD_CIRC, true},
        {LOG_INFO, LD_NET | LD_APP, true}, {LOG_NOTICE, LD_APP, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.severity << "/" << c.domain);
        reset_file(out.fd);
        // LD_NOFUNCNAME rides in the same mask as the domains, yet must not make a line match or
        // fail to match a target.
        log_fn_(c.severity, c.domain | LD_NOFUNCNAME, "f", "m");
        EXPECT_EQ(!out.contents().empty(), c.delivered);
    }
}

// The global minimum must be worked out again whenever targets are added, changed or removed,
// since the logging macros drop lines by it before calling the logger. A stale value would lose
// lines or let unwanted ones through.
TEST_F(LogTest, MinLogLevelFollowsTargets)
{
    init_logging(1);
    EXPECT_EQ(get_min_log_level(), LOG_ERR);
    log_severity_list_t none;
    // A target whose masks are all zero wants nothing, so it leaves the minimum at err, the same
    // value as with no target.
    memset(&none, 0, sizeof(none));
    add_callback_log(&none, capture_cb);
    EXPECT_EQ(get_min_log_level(), LOG_ERR);

    log_severity_list_t warn_only;
    memset(&warn_only, 0, sizeof(warn_only));
    // One domain at one severity is enough to lower the minimum for the whole process.
    warn_only.masks[LOG_WARN - LOG_ERR] = LD_NET;
    add_callback_log(&warn_only, capture_cb2);
    EXPECT_EQ(get_min_log_level(), LOG_WARN);
    EXPECT_EQ(log_global_min_severity_, LOG_WARN);

    // Now capture_cb wants info and notice while capture_cb2 still wants only warn, so the minimum
    // becomes the less severe of the two.
    change_callback_log_severity(LOG_INFO, LOG_NOTICE, capture_cb);
    EXPECT_EQ(get_min_log_level(), LOG_INFO);
    EXPECT_EQ(log_global_min_severity_, LOG_INFO);
    /* Below the quick filter the line is never formatted or delivered. */
    log_debug(LD_NET, "dropped");
    log_info(LD_NET, "kept");
    ASSERT_EQ(cb_lines.size(), 1u);
    // Searched for and not compared whole, since an info message starts with the calling
    // function's name.
    EXPECT_NE(cb_lines[0].msg.find("kept"), std::string::npos);

    add_temp_log(LOG_DEBUG);
    EXPECT_EQ(log_global_min_severity_, LOG_DEBUG);
    // Closing the temporary target takes its debug level away, and the minimum falls back to what
    // the callbacks ask for.
    close_temp_logs();
    EXPECT_EQ(log_global_min_severity_, LOG_INFO);
    // Opens up the existing targets completely: capture_cb2, until now limited to NET warnings,
    // gets a debug line for CIRC below.
    switch_logs_debug();
    EXPECT_EQ(log_global_min_severity_, LOG_DEBUG);
    cb2_lines.clear();
    log_debug(LD_CIRC, "now everything");
    EXPECT_EQ(cb2_lines.size(), 1u);
}

// A message flagged LD_NOCB goes to streams immediately but is queued for callbacks. This follows
// such messages through an explicit flush, through an ordinary line that forces one, and through
// callbacks that no longer want them.
TEST_F(LogTest, CallbackQueueWithNoCbBit)
{
    init_logging(1);
    TempFile out;
    log_severity_list_t s = all_from(LOG_DEBUG);
    add_stream_log(&s, "<test>", out.fd);
    add_callback_log(&s, capture_cb);
    add_callback_log(&s, capture_cb2);

    mox_log(LOG_WARN, LD_GENERAL | LD_NOCB, "deferred");
    /* Streams get it at once; callbacks only at the next flush, once each. */
    EXPECT_EQ(count_of(out.contents(), "deferred"), 1u);
    EXPECT_TRUE(cb_lines.empty());
    EXPECT_TRUE(cb2_lines.empty());
    flush_pending_log_callbacks();
    ASSERT_EQ(cb_lines.size(), 1u);
    ASSERT_EQ(cb2_lines.size(), 1u);
    EXPECT_EQ(cb_lines[0].msg, "deferred\n");
    // The flag is still in the mask when the queued message is finally delivered.
    EXPECT_EQ(cb_lines[0].domain, LD_GENERAL | LD_NOCB);
    // A second flush finds the queue empty, so nothing is delivered twice.
    flush_pending_log_callbacks();
    EXPECT_EQ(cb_lines.size(), 1u);

    /* An ordinary line delivers what is queued first. */
    mox_log(LOG_WARN, LD_GENERAL | LD_NOCB, "queued");
    mox_log(LOG_WARN, LD_GENERAL, "direct");
    ASSERT_EQ(cb_lines.size(), 3u);
    EXPECT_EQ(cb_lines[1].msg, "queued\n");
    EXPECT_EQ(cb_lines[2].msg, "direct\n");
    /* Callbacks that do not want the severity get nothing, now or at the flush. */
    change_callback_log_severity(LOG_ERR, LOG_ERR, capture_cb);
    change_callback_log_severity(LOG_ERR, LOG_ERR, capture_cb2);
    mox_log(LOG_WARN, LD_GENERAL | LD_NOCB, "unwanted");
    flush_pending_log_callbacks();
    EXPECT_EQ(cb_lines.size(), 3u);
}

// The callback queues "second" while the flush is still delivering "first". One call to flush must
// deliver both, so it has to look at the queue again after each round.
TEST_F(LogTest, CallbackLoggingDuringFlushMakesAnotherRound)
{
    init_logging(1);
    log_severity_list_t s = all_from(LOG_DEBUG);
    add_callback_log(&s, relogging_cb);
    mox_log(LOG_WARN, LD_GENERAL | LD_NOCB, "first");
    EXPECT_TRUE(cb_lines.empty());
    flush_pending_log_callbacks();
    ASSERT_EQ(cb_lines.size(), 2u);
    EXPECT_EQ(cb_lines[0].msg, "first\n");
    EXPECT_EQ(cb_lines[1].msg, "second\n");
    // Shows that the extra round emptied the queue and did not leave "second" behind.
    flush_pending_log_callbacks();
    EXPECT_EQ(cb_lines.size(), 2u);
}

// Follows a normal start: a temporary target prints early lines, the configured targets are added,
// the temporary one is closed, and the held-back lines are replayed. The early lines must reach
// the file and the callback once, without being repeated on standard output or appearing on
// standard error.
TEST_F(LogTest, StartupQueueReachesLaterLogsOnce)
{
    init_logging(0);
    TempDir dir;
    log_severity_list_t s = all_from(LOG_NOTICE);
    // Results are stored and asserted only after the descriptors are restored, since a failure
    // message printed earlier would go into the capture files.
    int file_log_result;
    std::vector<CbLine> cb_at_flush;

    Redirect out(STDOUT_FILENO);
    Redirect err(STDERR_FILENO);
    add_temp_log(LOG_NOTICE);
    log_notice(LD_GENERAL, "early one");
    log_warn(LD_NET, "early two");
    mox_log(LOG_WARN, LD_GENERAL | LD_NOCB, "early deferred");
    log_info(LD_NET, "early info");
    // Marks the targets present so far, so that close_temp_logs removes those and keeps the ones
    // added after this line.
    mark_logs_temp();
    add_stream_log(&s, "<stdout>", STDOUT_FILENO);
    add_stream_log(&s, "<stderr>", STDERR_FILENO);
    file_log_result = add_file_log(&s, dir.path("log").c_str(), 0);
    add_callback_log(&s, capture_cb);
    // Closed before the replay, so the temporary target cannot print the early lines a second
    // time.
    close_temp_logs();
    flush_log_messages_from_startup();
    // A snapshot taken between the flush and the next line, to tell what the replay delivered from
    // what "late" brought along.
    cb_at_flush = cb_lines;
    log_notice(LD_GENERAL, "late");
    const std::string o = out.stop(), e = err.stop();
    /* Nothing writes to the real standard streams from here on. */
    close_temp_logs();
    mark_logs_temp();
    close_temp_logs();

    ASSERT_EQ(file_log_result, 0);
    const std::string f = read_fd_file(dir.path("log"));
    for (const char *early : {"early one", "early two", "early deferred"}) {
        SCOPED_TRACE(early);
        // The single copy on standard output came from the temporary target. The replay passes
        // over both standard streams, which is why standard error has none.
        EXPECT_EQ(count_of(o, early), 1u);
        EXPECT_EQ(count_of(e, early), 0u);
        EXPECT_EQ(count_of(f, early), 1u);
    }
    /* The info line was held back too, but nobody asked for info. */
    EXPECT_EQ(count_of(o + e + f, "early info"), 0u);
    EXPECT_EQ(count_of(o, "late"), 1u);
    EXPECT_EQ(count_of(e, "late"), 1u);
    EXPECT_EQ(count_of(f, "late"), 1u);
    // The banner is written when the file is opened, so it stands before lines that were logged
    // earlier but replayed later.
    EXPECT_EQ(split_lines(f)[0],
              "Mar 04 05:06:07.123 [notice] Mox " MOX_VERSION " opening new log file.");

    /* The callback gets the ordinary lines at the flush; the deferred one waits until an
     * ordinary line delivers it before itself. */
    ASSERT_EQ(cb_at_flush.size(), 2u);
    EXPECT_EQ(cb_at_flush[0].msg, "early one\n");
    EXPECT_EQ(cb_at_flush[1].msg, "early two\n");
    ASSERT_EQ(cb_lines.size(), 4u);
    // "late" is an ordinary line, so it first empties the callback queue, which puts the deferred
    // line ahead of it.
    EXPECT_EQ(cb_lines[2].msg, "early deferred\n");
    EXPECT_EQ(cb_lines[3].msg, "late\n");
    flush_pending_log_callbacks();
    EXPECT_EQ(cb_lines.size(), 4u);
}

// Logs far more than the start-up queue holds and checks which lines survive: the oldest are kept,
// and once the limit is passed the rest are not queued.
TEST_F(LogTest, StartupQueueStopsAfterLimit)
{
    init_logging(0);
    set_log_time_granularity(1000);
    /* Every line has the same length: the time prefix, a fixed-width number and padding. */
    const std::string pad(70, 'p');
    const int n_lines = 2000;
    // Each line is 111 bytes with its newline: 29 for time and severity, 11 for the number text,
    // 70 of padding and the newline itself.
    for (int i = 0; i < n_lines; ++i)
        log_notice(LD_GENERAL, "line %05d %s", i, pad.c_str());

    TempDir dir;
    log_severity_list_t s = all_from(LOG_NOTICE);
    ASSERT_EQ(add_file_log(&s, dir.path("log").c_str(), 0), 0);
    flush_log_messages_from_startup();
    /* Queuing has ended: this line goes only to the file, once. */
    log_notice(LD_GENERAL, "after");

    std::vector<std::string> lines = split_lines(read_fd_file(dir.path("log")));
    ASSERT_GE(lines.size(), 3u);
    // Index 1 is the first queued line, as the banner is at 0. The newline removed by split_lines
    // is added back because it counts toward the queue's size.
    const size_t line_len = lines[1].size() + 1;
    /* The total is tested before a line is added, so one line may pass the limit. */
    const size_t expect_queued = LOG_MAX_STARTUP_BYTES / line_len + 1;
    // The banner, the queued lines and "after". With a limit of 1000 and 111-byte lines, the total
    // after nine is 999, so a tenth is still taken: 1000 / 111 + 1 = 10.
    ASSERT_EQ(lines.size(), 1 + expect_queued + 1);
    EXPECT_NE(lines[0].find("opening new log file."), std::string::npos);
    EXPECT_NE(lines[1].find("line 00000"), std::string::npos);
    char last[32];
    // Numbering starts at zero, so the last queued line is expect_queued - 1; the banner shifts it
    // to index expect_queued.
    snprintf(last, sizeof(last), "line %05zu", expect_queued - 1);
    EXPECT_NE(lines[expect_queued].find(last), std::string::npos);
    EXPECT_NE(lines.back().find("after"), std::string::npos);
    // Together these two checks confirm that the total went over the limit with the last line and
    // not before it.
    EXPECT_GT(expect_queued * line_len, (size_t)LOG_MAX_STARTUP_BYTES);
    EXPECT_LE((expect_queued - 1) * line_len, (size_t)LOG_MAX_STARTUP_BYTES);
}

// The banner depends on whether the opened file holds anything: a missing, empty or truncated file
// is called new, while one with content is appended to and its old text stays.
TEST_F(LogTest, FileLogBanner)
{
    init_logging(1);
    TempDir dir;
    log_severity_list_t s = all_from(LOG_NOTICE);
    const std::string banner_prefix = "Mar 04 05:06:07.123 [notice] ";
    const std::string path = dir.path("log");

    struct Step {
        const char *app_name;
        const char *existing; /* content before opening, or null for no file */
        int truncate;
        const char *expect; /* the file after opening */
    };
    // The ">" in an expected text is not output. It marks where the time and severity belong, for
    // the step where the banner does not start the file.
    const Step steps[] = {
        {nullptr, nullptr, 0, "Mox " MOX_VERSION " opening new log file.\n"},
        {"Test app", "", 0, "Test app opening new log file.\n"},
        {"Test app", "old text\n", 0, "old text\n>Test app opening log file.\n"},
        {"Test app", "old text\n", 1, "Test app opening new log file.\n"},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.expect);
        unlink(path.c_str());
        if (st.existing) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write_all(fd, st.existing, strlen(st.existing), 0),
                      (ssize_t)strlen(st.existing));
            close(fd);
        }
        // Set before opening, since the banner is written during add_file_log. A null name falls
        // back to "Mox" with the version.
        log_set_application_name(st.app_name);
        ASSERT_EQ(add_file_log(&s, path.c_str(), st.truncate), 0);
        std::string want = st.expect;
        size_t gt = want.find('>');
        if (gt == std::string::npos)
            want = banner_prefix + want;
        else
            want = want.substr(0, gt) + banner_prefix + want.substr(gt + 1);
        EXPECT_EQ(read_fd_file(path), want);
        // Closes this step's file, so the next one can delete and recreate it without an earlier
        // target still writing.
        logs_free_all();
    }

    /* A new file is made 0644 (before the umask). */
    mode_t old_mask = umask(022);
    // A mode is applied only when a file is created, so the file from the last step has to go
    // first.
    unlink(path.c_str());
    ASSERT_EQ(add_file_log(&s, path.c_str(), 0), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The umask belongs to the whole process and would otherwise affect later tests.
    umask(old_mask);
}

// Tries a missing parent directory, a directory in place of a file, and a device that refuses
// writes. Each must return -1 and leave no target behind.
TEST_F(LogTest, FileLogFailures)
{
    init_logging(1);
    TempDir dir;
    log_severity_list_t s = all_from(LOG_NOTICE);
    EXPECT_EQ(add_file_log(&s, dir.path("missing/dir/log").c_str(), 0), -1);
    EXPECT_EQ(add_file_log(&s, dir.dir.c_str(), 0), -1);
    /* Opens and seeks fine, but the banner cannot be written. */
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(add_file_log(&s, "/dev/full", 0), -1);
    }
    smartlist_t *names = smartlist_new();
    mox_log_get_logfile_names(names);
    EXPECT_EQ(smartlist_len(names), 0);
    smartlist_free(names);
    // With no target registered by the failed calls, the minimum is still the value used for an
    // empty list.
    EXPECT_EQ(get_min_log_level(), LOG_ERR);
}

TEST_F(LogTest, DeadTargetIsSkipped)
{
    init_logging(1);
    // Opened for reading only, so the descriptor is valid but each write to it fails.
    int ro = open("/dev/null", O_RDONLY);
    ASSERT_GE(ro, 0);
    TempFile good;
    log_severity_list_t s = all_from(LOG_NOTICE);
    add_stream_log(&s, "<ro>", ro);
    add_stream_log(&s, "<good>", good.fd);
    mox_log_update_sigsafe_err_fds();
    const int *fds;
    // Standard error, which is listed even without a target of its own, plus the two streams.
    // Nothing has been written yet, so the read-only one still counts.
    EXPECT_EQ(mox_log_get_sigsafe_err_fds(&fds), 3);
    // The write to the read-only target fails here and marks it dead. The good target must still
    // get this line and the next.
    log_notice(LD_GENERAL, "one");
    log_notice(LD_GENERAL, "two");
    EXPECT_EQ(count_of(good.contents(), "\n"), 2u);
    /* The failed target no longer counts for the emergency list. */
    mox_log_update_sigsafe_err_fds();
    ASSERT_EQ(mox_log_get_sigsafe_err_fds(&fds), 2);
    EXPECT_EQ(fds[0], STDERR_FILENO);
    EXPECT_EQ(fds[1], good.fd);
    close(ro);
}

// Covers both ends of a reconfiguration. mark_logs_temp marks the old targets, new ones are added,
// and then either rollback_log_changes drops the new ones or close_temp_logs drops the old ones.
TEST_F(LogTest, MarkCloseRollback)
{
    init_logging(1);
    TempDir dir;
    TempFile stream;
    log_severity_list_t s = all_from(LOG_NOTICE);
    // Returns the names of the targets that are not marked temporary, newest first. The logger
    // hands over ownership of each string, so each is freed after it is copied, and then the list
    // itself.
    auto names = [] {
        smartlist_t *sl = smartlist_new();
        mox_log_get_logfile_names(sl);
        std::vector<std::string> v;
        SMARTLIST_FOREACH(sl, char *, n, {
            v.push_back(n);
            mox_free(n);
        });
        smartlist_free(sl);
        return v;
    };
    const std::string a = dir.path("a"), b = dir.path("b"), c = dir.path("c");

    ASSERT_EQ(add_file_log(&s, a.c_str(), 0), 0);
    add_stream_log(&s, "<stream>", stream.fd);
    add_callback_log(&s, capture_cb);
    add_temp_log(LOG_NOTICE);
    // The callback has no name to list, and the start-up target is temporary, so only the stream
    // and the file appear.
    EXPECT_EQ(names(), (std::vector<std::string>{"<stream>", a}));

    /* A failed reconfiguration: the new log goes, the old ones stay. */
    mark_logs_temp();
    ASSERT_EQ(add_file_log(&s, b.c_str(), 0), 0);
    // The older targets are marked temporary at this point, which hides them from the list
    // although they are still open.
    EXPECT_EQ(names(), (std::vector<std::string>{b}));
    rollback_log_changes();
    /* Rolling back flips every mark, so the start-up target is now a permanent one. */
    EXPECT_EQ(names(), (std::vector<std::string>{"<temp>", "<stream>", a}));
    // The start-up target writes to standard output, so its copy of the line can be seen only
    // through a redirect.
    Redirect out(STDOUT_FILENO);
    log_notice(LD_GENERAL, "after rollback");
    std::string o = out.stop();
    EXPECT_EQ(count_of(read_fd_file(a), "after rollback"), 1u);
    EXPECT_EQ(count_of(read_fd_file(b), "after rollback"), 0u);
    EXPECT_EQ(count_of(stream.contents(), "after rollback"), 1u);
    /* The start-up stdout target survived the rollback too. */
    EXPECT_EQ(count_of(o, "after rollback"), 1u);

    /* A successful one: the old logs go; a stream's descriptor is not ours to close. */
    mark_logs_temp();
    ASSERT_EQ(add_file_log(&s, c.c_str(), 0), 0);
    // Removes the file "a", the stream, the callback and the start-up target in one go, leaving
    // only "c".
    close_temp_logs();
    EXPECT_EQ(names(), (std::vector<std::string>{c}));
    // fcntl returns -1 for a closed descriptor, so this shows that removing the target left the
    // test's descriptor open.
    EXPECT_NE(fcntl(stream.fd, F_GETFD), -1);
    cb_lines.clear();
    Redirect out2(STDOUT_FILENO);
    log_notice(LD_GENERAL, "after close");
    o = out2.stop();
    EXPECT_EQ(count_of(read_fd_file(a), "after close"), 0u);
    EXPECT_EQ(count_of(read_fd_file(c), "after close"), 1u);
    EXPECT_EQ(count_of(stream.contents(), "after close"), 0u);
    EXPECT_EQ(count_of(o, "after close"), 0u);
    EXPECT_TRUE(cb_lines.empty());
}

// The expected content is the later line alone: the banner goes with the rest and is not written
// again, and no zero bytes come first, so writing restarts at the beginning of the file.
TEST_F(LogTest, TruncateLogsRestartsTheFile)
{
    init_logging(1);
    TempDir dir;
    log_severity_list_t s = all_from(LOG_NOTICE);
    const std::string path = dir.path("log");
    ASSERT_EQ(add_file_log(&s, path.c_str(), 0), 0);
    log_notice(LD_GENERAL, "before");
    truncate_logs();
    log_notice(LD_GENERAL, "after");
    EXPECT_EQ(read_fd_file(path), "Mar 04 05:06:07.123 [notice] after\n");
}

// Checks which descriptors the emergency list takes and in what order. The list is built by
// mox_log_update_sigsafe_err_fds, so it has to be called again after targets change.
TEST_F(LogTest, SigsafeDescriptorList)
{
    init_logging(1);
    TempFile f1, f2;
    log_severity_list_t all = all_from(LOG_DEBUG);
    log_severity_list_t net_only;
    memset(&net_only, 0, sizeof(net_only));
    // Only the err mask is set, and for NET alone, so this target does not take the BUG or GENERAL
    // errors an emergency message belongs to.
    net_only.masks[0] = LD_NET;
    const int *fds;

    /* Standard output alone takes the place of standard error. */
    add_stream_log(&all, "<stdout>", STDOUT_FILENO);
    mox_log_update_sigsafe_err_fds();
    ASSERT_EQ(mox_log_get_sigsafe_err_fds(&fds), 1);
    EXPECT_EQ(fds[0], STDOUT_FILENO);

    /* With a real stderr target both stay; temporary, callback and non-BUG/GENERAL targets and
     * duplicates do not count. */
    add_stream_log(&all, "<stderr>", STDERR_FILENO);
    add_stream_log(&all, "f1", f1.fd);
    add_stream_log(&all, "f1 again", f1.fd);
    add_stream_log(&net_only, "f2", f2.fd);
    add_callback_log(&all, capture_cb);
    add_temp_log(LOG_DEBUG);
    mox_log_update_sigsafe_err_fds();
    std::vector<int> got;
    int n = mox_log_get_sigsafe_err_fds(&fds);
    got.assign(fds, fds + n);
    // Standard error comes first and f1 appears once although two targets use it.
    EXPECT_EQ(got, (std::vector<int>{STDERR_FILENO, f1.fd, STDOUT_FILENO}));

    /* At most eight entries. */
    for (int i = 0; i < 10; ++i)
        add_stream_log(&all, "extra", 100 + i);
    mox_log_update_sigsafe_err_fds();
    EXPECT_EQ(mox_log_get_sigsafe_err_fds(&fds), LOG_MAX_SIGSAFE_FDS);
    // Standard error keeps the first place even when newer targets fill the list.
    EXPECT_EQ(fds[0], STDERR_FILENO);
}

// Checks that the emergency writer sends the same bytes to standard error and to the logged file,
// with the time as plain seconds instead of a formatted date.
TEST_F(LogTest, SigsafeOutput)
{
    init_logging(1);
    TempFile f;
    log_severity_list_t all = all_from(LOG_DEBUG);
    add_stream_log(&all, "f", f.fd);
    mox_log_update_sigsafe_err_fds();
    const std::string bar = "\n============================================================ T=";
    struct Case {
        int granularity;
        time_t now;
        const char *time_text;
    };
    // Granularity counts here only in whole seconds: 1999 ms amounts to 1 second and changes
    // nothing, while 5000 ms turns 1234567 into 1234565. Zero must still print a digit.
    const Case cases[] = {
        {1, 1234567, " 1234567"},
        {1999, 1234567, " 1234567"},
        {5000, 1234567, " 1234565"},
        {1, 0, " 0"},
    };
    Redirect err(STDERR_FILENO);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.time_text);
        reset_file(f.fd);
        // This descriptor shares its offset with the redirected standard error, so resetting it
        // makes the next emergency message start at the beginning there too.
        reset_file(err.file.fd);
        set_log_time_granularity(c.granularity);
        fake_now = {c.now, 0};
        // The argument list ends at the null pointer, and the pieces before it are written one
        // after another with nothing between them.
        mox_log_err_sigsafe("crash: ", "signal ", "11", "\n", nullptr);
        const std::string want = bar + c.time_text + "\ncrash: signal 11\n";
        EXPECT_EQ(f.contents(), want);
        EXPECT_EQ(err.file.contents(), want);
    }
}

// Four threads write to one file at once. Because all their lines have the same length and the
// same tail, a line split by another thread would show up as a wrong count, length or ending.
TEST_F(LogTest, ThreadsNeverInterleaveLines)
{
    init_logging(1);
    TempDir dir;
    log_severity_list_t s = all_from(LOG_NOTICE);
    const std::string path = dir.path("log");
    ASSERT_EQ(add_file_log(&s, path.c_str(), 1), 0);
    const std::string pad(300, 'z');
    std::vector<std::thread> threads;
    // The thread number is copied into the lambda because the loop changes it. The padding can be
    // shared by reference, as the threads are joined before it goes away.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &pad] {
            for (int i = 0; i < 200; ++i)
                log_notice(LD_GENERAL, "thread %d line %03d %s", t, i, pad.c_str());
        });
    for (auto &th : threads)
        th.join();
    std::vector<std::string> lines = split_lines(read_fd_file(path));
    // 800 lines from the threads plus the banner, which is why the checks below begin at index 1.
    ASSERT_EQ(lines.size(), 1u + 4 * 200);
    for (size_t i = 1; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), lines[1].size()) << lines[i];
        ASSERT_EQ(lines[i].substr(lines[i].size() - pad.size()), pad);
    }
}

TEST_F(LogTest, LogfileNamesAndFreeAll)
{
    // The start-up queue is on and is not flushed in this test, so later lines also stay in memory
    // until logs_free_all.
    init_logging(0);
    log_set_application_name("app");
    TempDir dir;
    TempFile stream;
    log_severity_list_t s = all_from(LOG_NOTICE);
    ASSERT_EQ(add_file_log(&s, dir.path("x").c_str(), 0), 0);
    // The name is only a label: this target writes to the temporary file, not to standard output.
    add_stream_log(&s, "<stdout>", stream.fd);
    add_callback_log(&s, capture_cb);
    // Stays in the callback queue because no flush and no ordinary line follows.
    mox_log(LOG_WARN, LD_GENERAL | LD_NOCB, "queued for callbacks");
    smartlist_t *sl = smartlist_new();
    mox_log_get_logfile_names(sl);
    ASSERT_EQ(smartlist_len(sl), 2);
    EXPECT_STREQ(smartlist_get_as<char>(sl, 0), "<stdout>");
    EXPECT_EQ(smartlist_get_as<char>(sl, 1), dir.path("x"));
    // The caller owns the names as well as the list, so they are freed first.
    SMARTLIST_FOREACH(sl, char *, n, mox_free(n));
    smartlist_free(sl);
    /* Both queues hold lines here; freeing everything must leave nothing behind. */
    logs_free_all();
    EXPECT_EQ(get_min_log_level(), LOG_ERR);
    EXPECT_NE(fcntl(stream.fd, F_GETFD), -1);
}

/* Before init_logging and with no target, a line still reaches standard error. */
TEST(LogBeforeInit, GoesToStandardError)
{
    // The statement runs in a child process, so resetting the log there leaves this process alone.
    // The pattern is anchored at the end, so an info line printed after the warning would make it
    // fail.
    EXPECT_EXIT(
        {
            logs_reset_for_testing();
            log_warn(LD_NET, "before init %d", 7);
            log_info(LD_NET, "filtered out");
            _exit(0);
        },
        testing::ExitedWithCode(0), "\\[warn\\] before init 7\n$");
}

// Arguments outside the contract must stop the process. The value 2 is one step more severe than
// LOG_ERR, the most severe level the log accepts.
TEST(LogDeathTest, BadCallsAbort)
{
    EXPECT_DEATH(log_level_to_string(2), "level >= LOG_ERR");
    // volatile keeps the compiler from seeing a constant null format, so the check is left to run
    // inside log_fn_.
    const char *volatile no_format = nullptr;
    EXPECT_DEATH(log_fn_(LOG_ERR, LD_GENERAL, nullptr, no_format, 0), "format");
    EXPECT_DEATH(log_fn_(2, LD_GENERAL, nullptr, "x"), "severity >= LOG_ERR");
}

} // namespace
