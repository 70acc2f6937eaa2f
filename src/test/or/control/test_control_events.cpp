/* The event queue: selection by the open controllers' masks, delivery by the main thread in the
 * order raised, log lines and status lines as events. */
#define CONTROL_EVENTS_PRIVATE
#include "or/control/control_events.h"

#include <gtest/gtest.h>

#include <event2/event.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/compat_threads.h"
#include "or/config/config.h"
#include "or/control/control.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

// The shift is done in event_mask_t, not in int, so an event code at or above the width of int
// still selects its own bit.
constexpr event_mask_t bit(int e)
{
    return (event_mask_t)1 << e;
}

// Gives the tests the type argument that control_event_general_status() and its siblings fix for
// their callers, so a type that is not a status type can be passed. The result is held in r
// because va_end must run before the return.
int status_of(int type, int severity, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int r = control_event_status(type, severity, format, ap);
    va_end(ap);
    return r;
}

// conns_ and peers_ run in parallel: controller() appends to both, and received() and seen() take
// the shared index. The connections belong to the connection array and conns_ only borrows them,
// while the descriptors in peers_ belong to the fixture.
class ControlEventsTest : public ::testing::Test
{
  protected:
    std::vector<connection_t *> conns_;
    std::vector<int> peers_;

    void SetUp() override
    {
        // The function static outlives the fixture object, so the process-wide setup (hash key,
        // libevent base, main thread, log callback) runs for the first test only and the later
        // ones reuse it.
        static bool once = false;
        if (!once) {
            install_test_siphash_key();
            mox_libevent_cfg cfg = {1, 1, 100};
            mox_libevent_initialize(&cfg);
            set_main_thread();
            // The callback is registered with no severity selected. Log lines can become events
            // only after a wider range is set, and the tests rely on the mask update in
            // controller() for that.
            log_severity_list_t none;
            memset(&none, 0, sizeof(none));
            (void)add_callback_log(&none, control_event_logmsg);
            once = true;
        }
        // A fatal assertion inside the helper returns from the helper alone; this wrapper ends
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(install_test_options("/tmp/mox_control_events_nonexistent"));
        connection_lists_init();
        control_initialize_event_queue();
    }
    // The ends held in peers_ are closed here because no connection knows them; the other end of
    // each pair was handed to its connection as c->s.
    void TearDown() override
    {
        connection_free_all();
        for (int fd : peers_)
            (void)mox_close_socket(fd);
        control_free_all();
        config_free_all();
    }
    /* A controller in the connection array with the events of mask. */
    connection_t *controller(event_mask_t mask, int state = CONTROL_CONN_STATE_OPEN)
    {
        int fds[2];
        EXPECT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        // Both ends must not block: received() reads until nothing is left and would hang on an
        // empty socket, and a flush into a full one would hang too.
        EXPECT_EQ(0, set_socket_nonblocking(fds[0]));
        EXPECT_EQ(0, set_socket_nonblocking(fds[1]));
        connection_t *c = connection_new(CONN_TYPE_CONTROL, AF_UNIX);
        c->s = fds[0];
        c->state = state;
        c->address = mox_strdup("local");
        EXPECT_EQ(0, connection_add(c));
        // The order matters: the connection is already in the array and its mask is stored before
        // the global mask is recomputed, otherwise the recomputation would miss it.
        TO_CONTROL_CONN(c)->event_mask = mask;
        control_update_global_event_mask();
        conns_.push_back(c);
        peers_.push_back(fds[1]);
        return c;
    }
    // Peeks without consuming, so a test can check that nothing was written and still find the
    // bytes later through seen().
    static std::string output(connection_t *c)
    {
        std::string out(buf_datalen(c->outbuf), '\0');
        peek_from_buf(out.data(), out.size(), c->outbuf);
        return out;
    }
    /* What reached the controller's end of the socket. */
    std::string received(size_t idx)
    {
        char buf[8192];
        const ssize_t n = read(peers_[idx], buf, sizeof(buf));
        // An empty socket, a closed one and a read error all give the empty string, which seen()
        // takes as the end of the data.
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    /* Everything delivered to controller idx so far: what reached its socket, then what waits
     * in its output buffer (taken). */
    std::string seen(size_t idx)
    {
        // Socket bytes come before the buffered ones because they left the output buffer earlier,
        // so the joined text keeps the order of delivery. The loop is bounded: 1000 reads of 8192
        // bytes at most.
        std::string all;
        for (int i = 0; i < 1000; ++i) {
            const std::string got = received(idx);
            if (got.empty())
                break;
            all += got;
        }
        connection_t *c = conns_[idx];
        all += output(c);
        // The flush length counts bytes of the buffer, so it is reset along with it; otherwise it
        // would promise bytes that are gone.
        buf_clear(c->outbuf);
        c->outbuf_flushlen = 0;
        return all;
    }
    // Runs the callbacks that are ready and returns without waiting, so a test in which no
    // delivery was scheduled does not hang.
    static void run_loop_once() { event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK); }
};

TEST_F(ControlEventsTest, OnlyWantedEventsOfOpenControllersAreQueued)
{
    connection_t *open_c = controller(bit(EVENT_STATUS_CLIENT));
    connection_t *waiting = controller(bit(EVENT_STATUS_SERVER), CONTROL_CONN_STATE_NEEDAUTH);
    EXPECT_EQ(bit(EVENT_STATUS_CLIENT), control_get_global_event_mask())
        << "a controller that has not authenticated adds nothing";
    // An event that nobody wants is a success, not an error: the result is 0 and the queue stays
    // empty.
    EXPECT_EQ(0, control_event_server_status(LOG_NOTICE, "NOBODY=%d", 1));
    EXPECT_EQ(0, control_event_general_status(LOG_NOTICE, "NOBODY"));
    EXPECT_EQ(0, control_queued_event_count());
    EXPECT_EQ(0, control_event_client_status(LOG_WARN, "FIRST X=%d", 1));
    EXPECT_EQ(0, control_event_client_status(LOG_NOTICE, "SECOND"));
    // Raising only queues: the count is 2 while the output buffer is still empty, and it is the
    // loop turn below that delivers.
    EXPECT_EQ(2, control_queued_event_count());
    EXPECT_EQ("", output(open_c)) << "nothing before the callback returns";
    run_loop_once();
    EXPECT_EQ("650 STATUS_CLIENT WARN FIRST X=1\r\n650 STATUS_CLIENT NOTICE SECOND\r\n", seen(0));
    EXPECT_EQ("", seen(1));
    EXPECT_EQ("", output(waiting));
    EXPECT_EQ(0, control_queued_event_count());
}

TEST_F(ControlEventsTest, StatusEventArguments)
{
    // The general bit serves the severity table and also lets the refusals' own BUG reports
    // through; the server bit is for the error at the end.
    controller(bit(EVENT_STATUS_GENERAL) | bit(EVENT_STATUS_SERVER));
    log_capture logs;
    // A null line means the text is not compared for that row. Its output is still taken by
    // seen(), so it cannot leak into the next check.
    struct {
        int severity;
        int result;
        const char *line;
    } cases[] = {
        {LOG_NOTICE, 0, "650 STATUS_GENERAL NOTICE A\r\n"},
        {LOG_WARN, 0, "650 STATUS_GENERAL WARN A\r\n"},
        {LOG_ERR, 0, "650 STATUS_GENERAL ERR A\r\n"},
        /* The refusal is itself a BUG report. */
        {LOG_INFO, -1,
         "650 STATUS_GENERAL WARN BUG REASON=\"control_event_status(): Bug: Unrecognized status "
         "severity 6 (on Mox " MOX_VERSION " )\"\r\n"},
        {LOG_DEBUG, -1, nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, control_event_general_status(c.severity, "A")) << c.severity;
        queued_events_flush_all(0);
        const std::string got = seen(0);
        if (c.line) {
            EXPECT_EQ(c.line, got) << c.severity;
        }
    }
    // One warning for each refused row, LOG_INFO and LOG_DEBUG.
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_BUG, "Unrecognized status severity"));
    // A valid event code, but not one of the status types, so it is refused with -1 like a bad
    // severity.
    EXPECT_EQ(-1, status_of(EVENT_CIRCUIT_STATUS, LOG_NOTICE, "A"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Unrecognized status type 1"));
    // The refusal just above raised a BUG event of its own. It has to be drained first, or it
    // would precede the error text in the socket.
    queued_events_flush_all(0);
    (void)seen(0);
    /* An error goes out to the socket at once. */
    EXPECT_EQ(0, control_event_server_error("BAD"));
    // Reads the socket alone, not the output buffer, so a match shows that the error was written
    // out with no loop turn and no explicit flush.
    EXPECT_EQ("650 STATUS_SERVER ERR BAD\r\n", received(0));
}

TEST_F(ControlEventsTest, LogLinesBecomeEvents)
{
    connection_t *c = controller(bit(EVENT_NOTICE_MSG) | bit(EVENT_ERR_MSG));
    log_notice(LD_GENERAL, "first line");
    log_info(LD_GENERAL, "not wanted");
    // Each CR and each LF turns into one space, so the LF gives one space and the CR LF gives two:
    // "two lines  here".
    log_notice(LD_GENERAL, "two\nlines\r\nhere");
    // A line logged between the two calls is dropped, not held back: it is missing from the output
    // expected below.
    disable_control_logging();
    log_notice(LD_GENERAL, "while writing");
    enable_control_logging();
    EXPECT_EQ("", output(c)) << "delivered after the callback returns";
    run_loop_once();
    EXPECT_EQ("650 NOTICE first line\r\n650 NOTICE two lines  here\r\n", seen(0));
    /* An error reaches the socket at once, the notice before it. */
    log_notice(LD_GENERAL, "before");
    log_err(LD_GENERAL, "fatal-ish");
    EXPECT_EQ("650 NOTICE before\r\n650 ERR fatal-ish\r\n", received(0));
    /* Lines logged on another thread are not events. */
    std::thread t([] { log_notice(LD_GENERAL, "from a worker"); });
    // Joined before the count is read, so the worker has certainly logged by then.
    t.join();
    EXPECT_EQ(0, control_queued_event_count());
}

TEST_F(ControlEventsTest, BugReportsBecomeGeneralStatus)
{
    controller(bit(EVENT_STATUS_GENERAL));
    int lo = 0, hi = 0;
    // With only general status wanted the range still runs from notice to error, since BUG reports
    // arrive through the log callback. The lower bound is the less severe end, which has the
    // larger number.
    control_get_event_log_severity(&lo, &hi);
    EXPECT_EQ(LOG_NOTICE, lo);
    EXPECT_EQ(LOG_ERR, hi);
    log_warn(LD_BUG, "broken \"thing\"");
    // Its severity lies within the range, but its domain is not LD_BUG, so it yields no event.
    log_notice(LD_GENERAL, "not a bug");
    run_loop_once();
    EXPECT_EQ("650 STATUS_GENERAL WARN BUG REASON=\"TestBody(): Bug: broken \\\"thing\\\" (on Mox " MOX_VERSION " )\"\r\n",
              seen(0));
}

TEST_F(ControlEventsTest, LogSeverityRangeFollowsTheMask)
{
    connection_t *c = controller(0);
    // The result is one continuous range: info plus warn also covers notice, which the mask did
    // not ask for. An empty mask gives error to error, not an empty range. General status adds
    // notice to error, so together with debug the range is debug to error.
    struct {
        event_mask_t mask;
        int lo, hi;
    } cases[] = {
        {0, LOG_ERR, LOG_ERR},
        {bit(EVENT_DEBUG_MSG), LOG_DEBUG, LOG_DEBUG},
        {bit(EVENT_INFO_MSG) | bit(EVENT_WARN_MSG), LOG_INFO, LOG_WARN},
        {bit(EVENT_ERR_MSG), LOG_ERR, LOG_ERR},
        {bit(EVENT_STATUS_GENERAL), LOG_NOTICE, LOG_ERR},
        {bit(EVENT_STATUS_GENERAL) | bit(EVENT_WARN_MSG), LOG_NOTICE, LOG_ERR},
        {bit(EVENT_STATUS_GENERAL) | bit(EVENT_DEBUG_MSG), LOG_DEBUG, LOG_ERR},
    };
    for (const auto &row : cases) {
        TO_CONTROL_CONN(c)->event_mask = row.mask;
        control_update_global_event_mask();
        int lo = 0, hi = 0;
        control_get_event_log_severity(&lo, &hi);
        EXPECT_EQ(row.lo, lo) << row.mask;
        EXPECT_EQ(row.hi, hi) << row.mask;
    }
}

TEST_F(ControlEventsTest, ClosedControllerLeavesTheGlobalMask)
{
    connection_t *a = controller(bit(EVENT_CIRCUIT_STATUS) | bit(EVENT_NOTICE_MSG));
    controller(bit(EVENT_STREAM_STATUS));
    EXPECT_EQ(bit(EVENT_CIRCUIT_STATUS) | bit(EVENT_NOTICE_MSG) | bit(EVENT_STREAM_STATUS),
              control_get_global_event_mask());
    // Taken out of the array before it is freed, so that connection_free_all() in TearDown does
    // not meet it again.
    ASSERT_EQ(0, connection_remove(a));
    connection_free(a);
    // Drops the dangling pointer. peers_ keeps both descriptors for TearDown, so the indices no
    // longer match and seen() must not be used from here on.
    conns_.erase(conns_.begin());
    // The test makes no update call itself: taking the controller away is enough to drop its two
    // bits.
    EXPECT_EQ(bit(EVENT_STREAM_STATUS), control_get_global_event_mask());
    log_notice(LD_GENERAL, "nobody listens");
    EXPECT_EQ(0, control_queued_event_count());
}

TEST_F(ControlEventsTest, WorkerThreadEventsAreDeliveredInOrderByTheMainThread)
{
    controller(bit(EVENT_STATUS_CLIENT) | bit(EVENT_STATUS_SERVER));
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes, and then ends, while the
        // threads still run.
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                (void)control_event_client_status(LOG_NOTICE, "T=%d N=%d", t, i);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(kThreads * kEach, control_queued_event_count());
    run_loop_once();
    EXPECT_EQ("", seen(0)) << "a worker cannot schedule the delivery";
    /* The next event of the main thread delivers everything, in the order raised. */
    EXPECT_EQ(0, control_event_server_status(LOG_NOTICE, "MAIN"));
    run_loop_once();
    const std::string out = seen(0);
    // The next N expected from each thread. How the threads interleave is left open; only the
    // order within one thread is checked.
    std::vector<int> next(kThreads, 0);
    size_t pos = 0;
    int lines = 0;
    while (pos < out.size()) {
        const size_t end = out.find("\r\n", pos);
        // Must stop the test: with npos, end + 2 would wrap round to 1 and the loop would read the
        // same text again.
        ASSERT_NE(std::string::npos, end);
        const std::string line = out.substr(pos, end - pos);
        pos = end + 2;
        ++lines;
        if (line == "650 STATUS_SERVER NOTICE MAIN") {
            EXPECT_EQ(pos, out.size()) << "raised last, delivered last";
            continue;
        }
        int t = -1, n = -1;
        ASSERT_EQ(2, sscanf(line.c_str(), "650 STATUS_CLIENT NOTICE T=%d N=%d", &t, &n)) << line;
        // Checked before t is used as an index into next.
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(next[t], n) << "thread " << t;
        next[t] = n + 1;
    }
    // 4 threads with 50 events each, plus the one from the main thread, make 201 lines.
    EXPECT_EQ(kThreads * kEach + 1, lines);
}

TEST_F(ControlEventsTest, EventCodesOutOfRangeAndUnbalancedEnableAreBugs)
{
    controller(bit(EVENT_STATUS_CLIENT));
    log_capture logs;
    // The codes just below and just above the valid range. The warnings they cause do not reach
    // the queue either, because this controller does not ask for general status.
    send_control_event_string(0, "650 X\r\n");
    send_control_event_string(EVENT_MAX_ + 1, "650 X\r\n");
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_BUG, "out of range"));
    EXPECT_EQ(0, control_queued_event_count());
    enable_control_logging();
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "enable_control_logging"));
    // The surplus call is reported and the depth stays at 0 instead of going below it, so a later
    // disable still takes effect.
    EXPECT_EQ(0, control_logging_disabled_depth());
}

} // namespace
