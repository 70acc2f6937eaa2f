/*
 * Tests a service manager that keeps each service as a record file in a folder under the user's
 * data home, and starts and stops the processes those records name. Each test gets a temporary
 * data home from the fixture, opens the manager, creates or opens services through it, and closes
 * the handles again. Failures show as null or -1, and the reason is read with
 * mox_service_last_error() right after the failing call, before another call can replace it.
 */
#define COMPAT_SERVICE_PRIVATE
#include "common/compat_service.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Gives an empty string if the file cannot be opened, so a missing record shows up as failed
// searches in the test.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* A manager folder of its own under a fresh XDG_DATA_HOME whose parents do not exist yet. */
class ServiceManager : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp() writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/mox_service_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const char *old = getenv("XDG_DATA_HOME");
        had_xdg_ = old != nullptr;
        // Copied because the setenv() below may invalidate the pointer that getenv() returned.
        if (old)
            old_xdg_ = old;
        setenv("XDG_DATA_HOME", (root_ + "/deep/data-home").c_str(), 1);
        dir_ = root_ + "/deep/data-home/services";
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a value left behind would reach later
        // tests.
        if (had_xdg_)
            setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string root_, dir_, old_xdg_;
    // Tells a variable that was unset from one that was set but empty, which old_xdg_ alone cannot
    // do.
    bool had_xdg_ = false;
};

TEST_F(ServiceManager, RecordsAreCreatedOpenedAndDeleted)
{
    /* Before anything is installed the manager is there and knows no service; opening it does
     * not make its folder. */
    mox_service_manager_t *mgr = mox_service_open_manager(0);
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(mox_service_open(mgr, "mox"), nullptr);
    EXPECT_EQ(mox_service_last_error(), MOX_ERROR_SERVICE_DOES_NOT_EXIST);
    mox_service_close_manager(mgr);
    struct stat st;
    EXPECT_NE(stat(dir_.c_str(), &st), 0) << "opening made the folder";

    // With 1 the manager makes its folder and the missing parents, open to the owner alone.
    mgr = mox_service_open_manager(1);
    ASSERT_NE(mgr, nullptr);
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(mox_service_open(mgr, "mox"), nullptr);
    EXPECT_EQ(mox_service_last_error(), MOX_ERROR_SERVICE_DOES_NOT_EXIST);

    mox_service_t *svc = mox_service_create(mgr, "mox", "Shown", "\"/bin/true\" --x", nullptr);
    ASSERT_NE(svc, nullptr);
    ASSERT_EQ(mox_service_set_description(svc, "What it does"), 0);
    // Read while the service handle is still open, so creating and describing must write the
    // record at once and not on close.
    const std::string record = slurp(dir_ + "/mox.service");
    EXPECT_NE(record.find("Name mox\n"), std::string::npos) << record;
    EXPECT_NE(record.find("DisplayName Shown\n"), std::string::npos) << record;
    EXPECT_NE(record.find("Description What it does\n"), std::string::npos) << record;
    EXPECT_NE(record.find("CommandLine \"/bin/true\" --x\n"), std::string::npos) << record;
    EXPECT_NE(record.find("Account "), std::string::npos) << record;

    EXPECT_EQ(mox_service_create(mgr, "mox", "Again", "/bin/true", nullptr), nullptr);
    EXPECT_EQ(mox_service_last_error(), MOX_ERROR_SERVICE_EXISTS);
    // A name becomes both a file name and a line in the record. A slash could lead out of the
    // folder, and a newline would start another line in the record.
    for (const char *bad : {"", "../x", ".hidden", "a/b", "new\nline"}) {
        EXPECT_EQ(mox_service_create(mgr, bad, "x", "/bin/true", nullptr), nullptr) << bad;
        EXPECT_EQ(mox_service_last_error(), MOX_ERROR_INVALID_PARAMETER) << bad;
    }
    // The command line is a single record line too, so a newline in it is refused.
    EXPECT_EQ(mox_service_create(mgr, "other", "x", "/bin/true\nrm -rf /", nullptr), nullptr);

    mox_service_status_t status;
    ASSERT_EQ(mox_service_query_status(svc, &status), 0);
    EXPECT_EQ(status.current_state, MOX_SERVICE_STOPPED);
    // A service that was created but not started counts as stopped, and stopping it is an error,
    // not a silent success.
    EXPECT_EQ(mox_service_control(svc, MOX_SERVICE_CONTROL_STOP, &status), -1);
    EXPECT_EQ(mox_service_last_error(), MOX_ERROR_SERVICE_NOT_ACTIVE);

    // Deleting removes the record but not the handle, which still has to be closed.
    ASSERT_EQ(mox_service_delete(svc), 0);
    mox_service_close(svc);
    EXPECT_EQ(mox_service_open(mgr, "mox"), nullptr);
    mox_service_close_manager(mgr);
}

/* A start reports why a command cannot run; one that runs but ends without a word is seen as
 * stopped; a stop reaches a running service as SIGTERM. */
TEST_F(ServiceManager, StartStatusAndStop)
{
    mox_service_manager_t *mgr = mox_service_open_manager(1);
    ASSERT_NE(mgr, nullptr);
    mox_service_t *missing =
        mox_service_create(mgr, "missing", "x", "\"/nonexistent/program\"", nullptr);
    ASSERT_NE(missing, nullptr);
    // The start itself returns the system's error for the program, so the caller need not poll the
    // status to learn that it failed.
    EXPECT_EQ(mox_service_start(missing), -1);
    EXPECT_EQ(mox_service_last_error(), ENOENT);
    mox_service_close(missing);

    mox_service_t *relative = mox_service_create(mgr, "relative", "x", "sleep 5", nullptr);
    ASSERT_NE(relative, nullptr);
    EXPECT_EQ(mox_service_start(relative), -1) << "the program needs its full path";
    EXPECT_EQ(mox_service_last_error(), MOX_ERROR_INVALID_PARAMETER);
    mox_service_close(relative);

    /* A stand-in that never reports: it sleeps until SIGTERM ends it. */
    mox_service_t *svc = mox_service_create(mgr, "sleeper", "x", "\"/bin/sleep\" 30", nullptr);
    ASSERT_NE(svc, nullptr);
    ASSERT_EQ(mox_service_start(svc), 0);
    mox_service_status_t status;
    ASSERT_EQ(mox_service_query_status(svc, &status), 0);
    // The process runs but has not reported, so its state stays at start pending. That already
    // counts as running for a second start.
    EXPECT_EQ(status.current_state, MOX_SERVICE_START_PENDING);
    EXPECT_EQ(mox_service_start(svc), -1);
    EXPECT_EQ(mox_service_last_error(), MOX_ERROR_SERVICE_ALREADY_RUNNING);

    ASSERT_EQ(mox_service_control(svc, MOX_SERVICE_CONTROL_STOP, &status), 0);
    int state = 0;
    // The stop call does not wait for the process to end, so the state is polled, 100 times at 50
    // ms or about 5 seconds. That is well short of the 30 seconds the program sleeps, so a stopped
    // state here comes from the signal and not from the sleep running out.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(mox_service_query_status(svc, &status), 0);
        state = status.current_state;
        if (state == MOX_SERVICE_STOPPED)
            break;
        usleep(50 * 1000);
    }
    EXPECT_EQ(state, MOX_SERVICE_STOPPED) << "the process ended without reporting";
    mox_service_close(svc);
    mox_service_close_manager(mgr);
}

TEST_F(ServiceManager, DispatcherRefusesAProcessTheManagerDidNotStart)
{
    // Clears any inherited value, so that the dispatcher sees a process the manager did not start.
    unsetenv("MOX_SERVICE_NAME");
    EXPECT_EQ(mox_service_start_dispatcher("mox", [](int, char **) {}), -1);
    EXPECT_EQ(mox_service_last_error(), MOX_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    char *text = mox_service_strerror(MOX_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_STREQ(text, "The service process could not connect to the service controller.");
    // The text belongs to the caller, who must release it with mox_free().
    mox_free(text);
    // Registering a handler succeeds even though the dispatcher has just refused this process.
    EXPECT_EQ(mox_service_register_handler("mox", [](int) {}), 0);
}

} // namespace
