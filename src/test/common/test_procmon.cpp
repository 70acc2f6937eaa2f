/*
 * Tests the process monitor, which polls a process id and calls back once that process is gone,
 * and the control port hook that turns such news into a signal. The tests mostly spawn a real
 * /bin/cat, watch its id, end it by closing its input, and then look at the callback count and the
 * captured log lines. Some call the poll callback directly, so no timing is involved; others run
 * an event loop with a short poll interval. The pidfd_open and interval overrides outlive a single
 * test, so they have to be reset at its end.
 */
#define PROCMON_PRIVATE
#define COMPAT_LIBEVENT_PRIVATE
#define CONTROL_PRIVATE
#include "common/procmon.h"
#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/process.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/control/control.h"
#include "or/or.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/config/or_options_st.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
// Registered during static initialization, before the tests are run. GoogleTest takes ownership of
// the environment and deletes it, so nothing here may free it.
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

struct base_deleter {
    void operator()(event_base *b) const { event_base_free(b); }
};
using base_ptr = std::unique_ptr<event_base, base_deleter>;

struct handle_deleter {
    void operator()(process_handle_t *h) const { mox_process_handle_destroy(h, 1); }
};
using handle_ptr = std::unique_ptr<process_handle_t, handle_deleter>;

/* A child that runs until its input is closed. */
handle_ptr start_cat()
{
    const char *argv[] = {"/bin/cat", nullptr};
    process_handle_t *h = nullptr;
    EXPECT_EQ(PROCESS_STATUS_RUNNING, mox_spawn_background(nullptr, argv, nullptr, &h));
    return handle_ptr(h);
}

/* Ends the child and reaps it; its id then names no process of ours. */
void end_child(process_handle_t *h)
{
    // cat exits only at end of input, so closing stdin has to come before asking for the exit
    // code; otherwise the child would have no reason to finish.
    mox_process_close_stdin(h);
    int code = -1;
    EXPECT_EQ(PROCESS_EXIT_EXITED, mox_get_exit_code(h, 1, &code));
}

// The monitor keeps a plain pointer to this record, so it must outlive the monitor. The tests
// declare the record before the monitor, which makes the monitor go first on scope exit.
struct cb_record {
    int calls = 0;
    event_base *break_base = nullptr;
};
void record_cb(void *arg)
{
    auto *r = static_cast<cb_record *>(arg);
    ++r->calls;
    // With a base set, the first callback stops the loop, so a dead process isn't reported again
    // on later timer ticks.
    if (r->break_base)
        event_base_loopbreak(r->break_base);
}

struct monitor_deleter {
    void operator()(mox_process_monitor_t *m) const { mox_process_monitor_free_(m); }
};
using monitor_ptr = std::unique_ptr<mox_process_monitor_t, monitor_deleter>;

// The message starts out as a non-null text, so finding it null afterwards proves that a
// successful creation clears it.
monitor_ptr watch(event_base *base, const std::string &specifier, cb_record *rec)
{
    const char *msg = "untouched";
    mox_process_monitor_t *m =
        mox_process_monitor_new(base, specifier.c_str(), LD_CONTROL, record_cb, rec, &msg);
    EXPECT_EQ(nullptr, msg);
    return monitor_ptr(m);
}

// The format must hold exactly one %d. Results over 255 characters would be cut off and then fail
// to match the log.
std::string line_for(const char *fmt, int pid)
{
    char buf[256];
    snprintf(buf, sizeof(buf), fmt, pid);
    return buf;
}

int fake_errno = 0;
// Fails as the system call would, with -1 and errno set. Tests choose the error through fake_errno
// before the first poll or open.
int failing_pidfd_open(pid_t)
{
    errno = fake_errno;
    return -1;
}

// The event base is a fixture member, so it outlives the monitors that are locals of the test
// body. TearDown also runs after a failed assertion, which keeps the overrides from leaking into
// the next test.
class Procmon : public ::testing::Test
{
  protected:
    base_ptr base_{event_base_new()};
    void SetUp() override { ASSERT_TRUE(base_); }
    void TearDown() override
    {
        mox_process_monitor_set_pidfd_open_for_testing(nullptr);
        mox_process_monitor_set_poll_interval_for_testing(nullptr);
    }
};

} // namespace

// A number may be decimal, hex or octal: "010" gives 8, while "08" is refused because 8 is no
// octal digit. It may be followed by the end, a colon or a space, but not by a tab or a letter.
// 2147483647 is the largest 32-bit int, and one more is refused. The pid column isn't compared for
// refused rows.
TEST(ProcmonSpecifier, ValidAndInvalidTexts)
{
    struct {
        const char *specifier;
        int result;
        pid_t pid;
    } cases[] = {
        {"1234", 0, 1234},
        {"1234:rest of it", 0, 1234},
        {"1234 and more", 0, 1234},
        {"0x10", 0, 16},
        {"0X1f", 0, 31},
        {"010", 0, 8},
        {"1", 0, 1},
        {"2147483647", 0, 2147483647},
        {"0", -1, 0},
        {"00", -1, 0},
        {"-5", -1, 0},
        {"+5", -1, 0},
        {" 12", -1, 0},
        {"12x", -1, 0},
        {"12\t", -1, 0},
        {"0x", -1, 0},
        {"08", -1, 0},
        {"2147483648", -1, 0},
        {"99999999999999999999", -1, 0},
        {"", -1, 0},
        {":", -1, 0},
    };
    base_ptr base(event_base_new());
    ASSERT_TRUE(base);
    for (const auto &c : cases) {
        const char *msg = "untouched";
        EXPECT_EQ(c.result, mox_validate_process_specifier(c.specifier, &msg)) << c.specifier;
        if (c.result == 0)
            EXPECT_EQ(nullptr, msg) << c.specifier;
        else
            EXPECT_STREQ("invalid PID", msg) << c.specifier;

        // Reset, so that the second check can't pass on the text left by the validation above.
        msg = "untouched";
        cb_record rec;
        mox_process_monitor_t *m =
            mox_process_monitor_new(base.get(), c.specifier, LD_GENERAL, record_cb, &rec, &msg);
        if (c.result == 0) {
            ASSERT_NE(nullptr, m) << c.specifier;
            EXPECT_EQ(c.pid, m->pid) << c.specifier;
            EXPECT_EQ(nullptr, msg);
        } else {
            EXPECT_EQ(nullptr, m) << c.specifier;
            EXPECT_STREQ("invalid PID", msg) << c.specifier;
        }
        // This form also sets the variable to null, as the next check shows, and it is reached
        // with a null monitor for refused rows.
        mox_process_monitor_free(m);
        EXPECT_EQ(nullptr, m);
    }
    mox_process_monitor_free_(nullptr);
}

TEST_F(Procmon, ChildThatExitsIsNoticedOnTheNextPoll)
{
    log_capture logs;
    auto child = start_cat();
    ASSERT_TRUE(child);
    const int pid = child->pid;
    cb_record rec;
    auto m = watch(base_.get(), std::to_string(pid), &rec);
    ASSERT_TRUE(m);
    EXPECT_EQ(1, m->poll_hproc);
    EXPECT_EQ(
        1, logs.count(LOG_INFO, LD_CONTROL,
                      line_for("Successfully opened handle to process %d; monitoring it.", pid)));

    mox_process_monitor_poll_cb(nullptr, m.get());
    EXPECT_EQ(0, rec.calls);
    EXPECT_EQ(
        1, logs.count(LOG_INFO, LD_CONTROL, line_for("Monitored process %d is still alive.", pid)));

    // The handle was opened while the child lived, so it still refers to that child after the exit
    // and the next poll can tell.
    end_child(child.get());
    mox_process_monitor_poll_cb(nullptr, m.get());
    EXPECT_EQ(1, rec.calls);
    EXPECT_EQ(1,
              logs.count(LOG_NOTICE, LD_CONTROL, line_for("Monitored process %d is dead.", pid)));
    /* The watch goes on; acting on the news is the caller's business. */
    mox_process_monitor_poll_cb(nullptr, m.get());
    EXPECT_EQ(2, rec.calls);
}

// Creating a monitor for a dead process still succeeds; the death is reported by the first poll,
// not by the creation. The text after the colon doesn't affect the id.
TEST_F(Procmon, ProcessThatIsAlreadyGone)
{
    log_capture logs;
    auto child = start_cat();
    ASSERT_TRUE(child);
    const int pid = child->pid;
    end_child(child.get());
    cb_record rec;
    auto m = watch(base_.get(), std::to_string(pid) + ":controller", &rec);
    ASSERT_TRUE(m);
    EXPECT_EQ(0, m->poll_hproc);
    EXPECT_EQ(
        1, logs.count(LOG_INFO, LD_CONTROL,
                      line_for("Failed to open handle to process %d; will try again later.", pid)));
    mox_process_monitor_poll_cb(nullptr, m.get());
    EXPECT_EQ(1, rec.calls);
    EXPECT_EQ(1,
              logs.count(LOG_NOTICE, LD_CONTROL, line_for("Monitored process %d is dead.", pid)));
}

TEST_F(Procmon, WithoutProcessDescriptorsTheIdIsProbed)
{
    // ENOSYS means the kernel lacks the call, so retrying for a handle is pointless and poll_hproc
    // stays 0. Reaping matters here: an unreaped zombie still holds its id, and a probe by id
    // would find it.
    fake_errno = ENOSYS;
    mox_process_monitor_set_pidfd_open_for_testing(failing_pidfd_open);
    auto child = start_cat();
    ASSERT_TRUE(child);
    cb_record rec;
    auto m = watch(base_.get(), std::to_string(child->pid), &rec);
    ASSERT_TRUE(m);
    EXPECT_EQ(0, m->poll_hproc);
    mox_process_monitor_poll_cb(nullptr, m.get());
    EXPECT_EQ(0, rec.calls);
    end_child(child.get());
    mox_process_monitor_poll_cb(nullptr, m.get());
    EXPECT_EQ(1, rec.calls);
}

TEST_F(Procmon, OtherOpenErrorsCountAsAliveUntilAHandleOpens)
{
    log_capture logs;
    // EMFILE says that this process is out of descriptors and nothing about the watched one, so
    // the poll must not report a death.
    fake_errno = EMFILE;
    mox_process_monitor_set_pidfd_open_for_testing(failing_pidfd_open);
    auto child = start_cat();
    ASSERT_TRUE(child);
    const int pid = child->pid;
    cb_record rec;
    auto m = watch(base_.get(), std::to_string(pid), &rec);
    ASSERT_TRUE(m);
    mox_process_monitor_poll_cb(nullptr, m.get());
    EXPECT_EQ(0, rec.calls);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CONTROL,
                            line_for("Failed to open handle to monitored process %d, and error "
                                     "code 24 (Too many open files) is not 'invalid parameter' -- "
                                     "assuming the process is still alive.",
                                     pid)));

    /* Once descriptors can be had again, the next poll opens one and keeps it. */
    mox_process_monitor_set_pidfd_open_for_testing(nullptr);
    mox_process_monitor_poll_cb(nullptr, m.get());
    EXPECT_EQ(0, rec.calls);
    EXPECT_EQ(1, m->poll_hproc);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CONTROL,
                            line_for("Successfully opened handle to monitored process %d.", pid)));
    end_child(child.get());
    mox_process_monitor_poll_cb(nullptr, m.get());
    EXPECT_EQ(1, rec.calls);
}

TEST_F(Procmon, TimerOnTheEventBasePolls)
{
    // 10 * 1000 microseconds, so a tick every 10 ms. It is set before the monitor is created, so
    // that its timer can start with it.
    const struct timeval fast = {0, 10 * 1000};
    mox_process_monitor_set_poll_interval_for_testing(&fast);
    auto child = start_cat();
    ASSERT_TRUE(child);
    cb_record rec;
    rec.break_base = base_.get();
    auto m = watch(base_.get(), std::to_string(child->pid), &rec);
    ASSERT_TRUE(m);
    end_child(child.get());
    /* Bounded: the loop gives up after ten seconds whatever happens. */
    const struct timeval guard = {10, 0};
    ASSERT_EQ(0, event_base_loopexit(base_.get(), &guard));
    // Dispatch returns 0 whether the callback or the guard ended the loop. The call count tells
    // them apart: 1 for the callback, 0 for the guard.
    ASSERT_EQ(0, event_base_dispatch(base_.get()));
    EXPECT_EQ(1, rec.calls);
}

/* ---- The owning controller, through the control port's hook ---- */

namespace
{
// Globals, because the signal hook receives just the signal number and has no argument through
// which to pass a record.
std::vector<int> raised_signals;
event_base *control_test_base = nullptr;
void record_signal(int sig)
{
    raised_signals.push_back(sig);
    if (control_test_base)
        event_base_loopbreak(control_test_base);
}
} // namespace

TEST(ProcmonOwningController, VanishedOwnerRaisesTerm)
{
    char tmpl[] = "/tmp/mox_procmon_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    // A fatal failure inside a helper only leaves the helper; this wrapper makes it end the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(install_test_options(tmpl));
    /* The hook watches only in a running process, which has the event base. */
    get_options_mutable()->command = CMD_RUN_MOX;
    mox_libevent_cfg cfg = {0, 1, 100};
    mox_libevent_initialize(&cfg);
    control_test_base = mox_libevent_get_base();
    const struct timeval fast = {0, 10 * 1000};
    mox_process_monitor_set_poll_interval_for_testing(&fast);
    // Installed before any owner is watched, so the signal is recorded instead of acting on the
    // test process.
    control_set_signal_fn_for_testing(record_signal);
    raised_signals.clear();

    log_capture logs;
    auto child = start_cat();
    ASSERT_TRUE(child);
    const std::string specifier = std::to_string(child->pid);
    monitor_owning_controller_process(specifier.c_str());
    monitor_owning_controller_process(specifier.c_str()); /* the same owner: the watch stays */
    end_child(child.get());
    const struct timeval guard = {10, 0};
    ASSERT_EQ(0, event_base_loopexit(control_test_base, &guard));
    ASSERT_EQ(0, event_base_dispatch(control_test_base));
    // 15 is SIGTERM. Comparing the whole vector also checks that naming the same owner twice led
    // to a single signal.
    EXPECT_EQ((std::vector<int>{15}), raised_signals);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL,
                            "Owning controller process has vanished -- exiting now."));

    /* A specifier the monitor refuses ends the process the same way. */
    raised_signals.clear();
    // No loop runs here, so the signal has to be raised within the call itself.
    monitor_owning_controller_process("not-a-pid");
    EXPECT_EQ((std::vector<int>{15}), raised_signals);
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_BUG, "invalid PID"));

    monitor_owning_controller_process(nullptr);
    control_set_signal_fn_for_testing(nullptr);
    mox_process_monitor_set_poll_interval_for_testing(nullptr);
    control_free_all();
    config_free_all();
    // Cleared before the base is freed, so that record_signal can't break a loop on a dead
    // pointer. The base goes after the control and config cleanup, since timers may still be
    // attached to it until then.
    control_test_base = nullptr;
    event_base_free(mox_libevent_forget_base_for_testing());
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}
