/*
 * Runs real child programs, and also this binary re-executed as its own helper, to check starting,
 * talking to and reaping processes, along with command-line quoting, line splitting, environments,
 * program lookup and the port-forwarding driver. The process tests go through a small set of
 * wrappers: one starts a child and owns its handle, another polls a pipe and gathers lines until
 * enough have come or the stream closes. Helper modes run before main, so a child started that way
 * does not run the tests itself. Tests that change PATH, the working directory or the SIGPIPE
 * action put it back, since they share one process. The driver keeps state between calls, so its
 * fixture resets that state before and after each test.
 */
#define PROCESS_PRIVATE
#include "common/process.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

/* The test binary doubles as a child program: started with "--process-test-helper" and a mode,
 * it does that one thing before the tests would run, and exits. */
static void write_all(int fd, const char *s)
{
    size_t len = strlen(s);
    while (len > 0) {
        // A pipe may take only part of the text, so the loop goes on from where the last write
        // stopped. An error ends the child with 99, which sets it apart from the exit codes the
        // tests ask for.
        ssize_t n = write(fd, s, len);
        if (n <= 0)
            _exit(99);
        s += n;
        len -= (size_t)n;
    }
}

// glibc hands argc, argv and the environment to constructor functions and runs them before main,
// so the helper acts before the test framework reads its arguments. It leaves through _exit, which
// skips exit handlers and static destructors that belong to a full test run.
__attribute__((constructor)) static void process_test_helper(int argc, char **argv, char **)
{
    // An ordinary test run ends here and goes on to main. The count is checked first because
    // argv[1] and argv[2] are both read below.
    if (argc < 3 || strcmp(argv[1], "--process-test-helper") != 0)
        return;
    const char *mode = argv[2];
    if (!strcmp(mode, "fds")) {
        /* Every descriptor above the standard three that the child was given. */
        DIR *d = opendir("/proc/self/fd");
        if (!d)
            _exit(98);
        for (struct dirent *e; (e = readdir(d));) {
            // This drops "." and "..", which atoi would otherwise turn into descriptor 0.
            if (e->d_name[0] == '.')
                continue;
            int fd = atoi(e->d_name);
            // Listing the directory opens a descriptor of its own, which the parent did not pass
            // on, so it is left out by comparing with dirfd.
            if (fd > 2 && fd != dirfd(d)) {
                char line[64];
                snprintf(line, sizeof(line), "fd %d\n", fd);
                write_all(1, line);
            }
        }
        closedir(d);
        // The closing word lets the parent tell a child with no extra descriptors from one that
        // failed before it could report.
        write_all(1, "done\n");
        _exit(0);
    }
    if (!strcmp(mode, "exit") && argc > 3)
        _exit(atoi(argv[3]));
    if (!strcmp(mode, "partial")) {
        write_all(1, "abc");
        char c;
        // The read is a gate: the child stays here until the parent has looked at the lone "abc"
        // and sends one byte. Without it, both writes could arrive together and the case of a
        // split line would not be tested.
        if (read(0, &c, 1) != 1)
            _exit(97);
        write_all(1, "def\nghi");
        _exit(0);
    }
    if (!strcmp(mode, "streams")) {
        write_all(2, "to-err\n");
        write_all(1, "to-out\n");
        _exit(0);
    }
    // An unknown mode, or "exit" without a code, ends here. Returning instead would let the child
    // go on into main and run the tests again.
    _exit(96);
}

namespace
{

std::string self_exe()
{
    char buf[4096];
    // readlink does not add a terminator, so one byte of the buffer is held back for it. A path
    // longer than 4095 bytes would be cut short, and a failure gives an empty string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0)
        return {};
    buf[n] = '\0';
    return buf;
}

// Passing 1 asks for termination as well, so a test that leaves early through a failed assertion
// does not leave a child such as cat running. A null handle never gets here, because unique_ptr
// skips its deleter then.
struct handle_deleter {
    void operator()(process_handle_t *h) const { mox_process_handle_destroy(h, 1); }
};
using handle_ptr = std::unique_ptr<process_handle_t, handle_deleter>;

handle_ptr spawn(std::vector<const char *> argv, process_environment_t *env = nullptr,
                 const char *filename = nullptr)
{
    // The vector is taken by value so that the null that ends an argv array can be added without
    // changing the caller's copy.
    argv.push_back(nullptr);
    process_handle_t *h = nullptr;
    int r = mox_spawn_background(filename, argv.data(), env, &h);
    // The handle decides which status is expected, so this checks that the two agree, not that the
    // start worked. A failed start gives an empty pointer, and callers have to assert on it before
    // use.
    EXPECT_EQ(h ? PROCESS_STATUS_RUNNING : PROCESS_STATUS_ERROR, r);
    return handle_ptr(h);
}

handle_ptr spawn_helper(std::vector<const char *> args)
{
    // The argument vector holds a bare pointer into this string, so it has to outlive the call.
    // Being static, it is also looked up just once.
    static std::string exe = self_exe();
    std::vector<const char *> argv = {exe.c_str(), "--process-test-helper"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv);
}

/* Moves the strings of a list of lines into v and frees the list. */
void take_lines(smartlist_t *lines, std::vector<std::string> &v)
{
    // A read that yields no lines gives a null list instead of an empty one.
    if (!lines)
        return;
    SMARTLIST_FOREACH_BEGIN(lines, char *, line)
    {
        v.emplace_back(line);
        mox_free(line);
    }
    SMARTLIST_FOREACH_END(line);
    smartlist_free(lines);
}

/* Lines from fd until there are at least want of them, or until the end of the stream. */
std::vector<std::string> read_lines(process_handle_t *h, int fd, size_t want = SIZE_MAX,
                                    enum stream_status *last = nullptr)
{
    std::vector<std::string> v;
    enum stream_status st = IO_STREAM_EAGAIN;
    // The target is checked between reads, so one batch can bring back more lines than asked for.
    // With 400 rounds of at most 50 ms of polling each, a silent child holds a test up for about
    // 20 seconds, not forever.
    for (int round = 0; round < 400 && v.size() < want; ++round) {
        take_lines(mox_get_lines_from_handle(h, fd, &st), v);
        if (st == IO_STREAM_CLOSED || st == IO_STREAM_TERM)
            break;
        // Polling is needed only when the pipe was empty; after a successful read the next one
        // follows at once. The result of poll is ignored because the next read finds out the state
        // anyway, and a timeout merely uses up a round.
        if (st == IO_STREAM_EAGAIN) {
            struct pollfd pfd = {fd, POLLIN, 0};
            (void)poll(&pfd, 1, 50);
        }
    }
    if (last)
        *last = st;
    return v;
}

/* Waits until the child has ended, leaving it to be reaped by the code under test. */
void wait_without_reaping(pid_t pid)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    // WNOWAIT leaves the ended child as a zombie, so its exit status is still there for the code
    // under test to collect. Only an interrupted wait is repeated; other errors, such as the child
    // having been reaped already, end the loop.
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

bool is_our_unreaped_child(pid_t pid)
{
    int st;
    return waitpid(pid, &st, WNOHANG) == 0;
}

class TempDir
{
  public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array. If it fails, path_ stays empty and the destructor removes nothing.
        char tmpl[] = "/tmp/mox_process_XXXXXX";
        if (mkdtemp(tmpl))
            path_ = tmpl;
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            (void)!system(cmd.c_str());
        }
    }
    const std::string &path() const { return path_; }
    std::string write(const std::string &name, const std::string &text, mode_t mode) const
    {
        std::string p = path_ + "/" + name;
        FILE *f = fopen(p.c_str(), "w");
        if (f) {
            fputs(text.c_str(), f);
            // The file has to be closed before it is run: Linux refuses to execute a file that is
            // still open for writing.
            fclose(f);
        }
        // fopen creates files without execute permission and subject to the umask, so the exact
        // mode is set afterwards. The lookup tests depend on 0755 and 0644 being what they say.
        chmod(p.c_str(), mode);
        return p;
    }

  private:
    std::string path_;
};

/* Sets PATH for one test and puts the old one back. */
class ScopedPath
{
  public:
    explicit ScopedPath(const std::string &value)
    {
        const char *old = getenv("PATH");
        had_ = old != nullptr;
        // The text is copied before setenv runs, because that call may invalidate the pointer
        // getenv returned.
        if (old)
            old_ = old;
        setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath()
    {
        // An unset PATH and an empty one are different states, so had_ records which of them to
        // bring back.
        if (had_)
            setenv("PATH", old_.c_str(), 1);
        else
            unsetenv("PATH");
    }

  private:
    bool had_ = false;
    std::string old_;
};

} // namespace

/* ---- Pure helpers ---- */

TEST(Process, WindowsCommandLineQuoting)
{
    struct {
        std::vector<const char *> argv;
        const char *expected;
    } cases[] = {
        {{"a", "b", "c"}, "a b c"},
        {{"a\\b\\", "c"}, "a\\b\\ c"},
        {{""}, "\"\""},
        {{"a", ""}, "a \"\""},
        {{"say\"hi"}, "say\\\"hi"},
        {{"x\\\\\"y"}, "x\\\\\\\\\\\"y"},
        {{"two words"}, "\"two words\""},
        {{"tab\there"}, "\"tab\there\""},
        {{"end with\\\\"}, "\"end with\\\\\\\\\""},
        {{"quote \"in\" blank"}, "\"quote \\\"in\\\" blank\""},
        {{}, ""},
    };
    for (auto &c : cases) {
        // The function reads up to a null pointer, so one is added here. That is why the
        // comparison below uses the size less one, and why the case with no arguments gives an
        // empty line.
        c.argv.push_back(nullptr);
        char *line = mox_join_win_cmdline(c.argv.data());
        EXPECT_STREQ(c.expected, line);
        /* Reading the line back gives the same arguments. */
        smartlist_t *back = mox_split_win_cmdline(line);
        ASSERT_EQ((size_t)smartlist_len(back), c.argv.size() - 1) << line;
        for (int i = 0; i < smartlist_len(back); ++i)
            EXPECT_STREQ(smartlist_get_as<char>(back, i), c.argv[(size_t)i]) << line;
        SMARTLIST_FOREACH(back, char *, a, mox_free_(a));
        smartlist_free(back);
        mox_free(line);
    }
}

TEST(Process, SplitWindowsCommandLine)
{
    /* Always-quoted arguments read back unchanged too. */
    for (const char *arg : {"plain", "", "a\\b\\", "say\"hi", "two words\\"}) {
        // Unlike the joining function, this one puts quotes even around "plain". The last input
        // ends in a backslash, which must not swallow the closing quote when the text is read
        // back.
        char *q = mox_quote_win_cmdline_argument(arg);
        EXPECT_EQ('"', q[0]) << arg;
        smartlist_t *back = mox_split_win_cmdline(q);
        ASSERT_EQ(1, smartlist_len(back)) << q;
        EXPECT_STREQ(arg, smartlist_get_as<char>(back, 0));
        SMARTLIST_FOREACH(back, char *, a, mox_free_(a));
        smartlist_free(back);
        mox_free(q);
    }

    // Two backslashes before an ordinary letter stay two, but before a quote they shrink to one
    // and the quote still closes the argument. Quotes in the middle of a word join blanks into it,
    // so ab"c d"e is the single argument abc de. A pair of quotes gives an empty argument, whereas
    // an empty line gives none.
    struct {
        const char *line;
        std::vector<std::string> expected;
    } cases[] = {
        {"  \"/usr/bin/mox\" --nt-service \"-f\" \"/a b/zovor\"  ",
         {"/usr/bin/mox", "--nt-service", "-f", "/a b/zovor"}},
        {"a\\\\b c", {"a\\\\b", "c"}},
        {"\"a\\\\\" b", {"a\\", "b"}},
        {"\"\" x", {"", "x"}},
        {"ab\"c d\"e", {"abc de"}},
        {"", {}},
    };
    for (const auto &c : cases) {
        smartlist_t *args = mox_split_win_cmdline(c.line);
        std::vector<std::string> got;
        SMARTLIST_FOREACH(args, char *, a, {
            got.emplace_back(a);
            mox_free_(a);
        });
        smartlist_free(args);
        EXPECT_EQ(got, c.expected) << c.line;
    }
}

TEST(Process, SplitLines)
{
    // Carriage returns and newlines both separate, and runs of them give no empty lines. Other
    // unprintable bytes turn into dots, an embedded NUL included, and each byte of a multi-byte
    // character counts by itself, so the two-byte letters become two dots each. The literal with
    // \x7f is split because the following "a" would otherwise be read as part of the hex escape,
    // and its length is given because the NUL would end it early.
    struct {
        std::string input;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {}},
        {"\r\n\n", {}},
        {"one", {"one"}},
        {"one\ntwo\r\nthree\r", {"one", "two", "three"}},
        {"\n\nlead\n\n\ntrail", {"lead", "trail"}},
        {std::string("bin\x01\x7f"
                     "ary\0x\n",
                     10),
         {"bin..ary.x"}},
        {"\xc3\xa9t\xc3\xa9", {"..t.."}},
    };
    for (const auto &c : cases) {
        std::vector<char> buf(c.input.begin(), c.input.end());
        // A last line such as "one" has no separator whose place the terminator could take, so the
        // buffer needs this extra byte beyond the length passed in.
        buf.push_back('#'); /* overwritten with the terminator */
        smartlist_t *sl = smartlist_new();
        // An entry already in the list shows that lines are appended after it. The returned count
        // takes it in too, hence the + 1 below and the loop that starts at 1.
        smartlist_add(sl, (void *)"earlier");
        int n = mox_split_lines(sl, buf.data(), (int)c.input.size());
        EXPECT_EQ((int)c.expected.size() + 1, n) << c.input;
        std::vector<std::string> got;
        for (int i = 1; i < smartlist_len(sl); ++i)
            got.emplace_back(smartlist_get_as<const char>(sl, i));
        EXPECT_EQ(c.expected, got) << c.input;
        smartlist_free(sl);
    }
}

TEST(Process, StreamStatusNames)
{
    EXPECT_STREQ("okay", stream_status_to_string(IO_STREAM_OKAY));
    EXPECT_STREQ("temporarily unavailable", stream_status_to_string(IO_STREAM_EAGAIN));
    EXPECT_STREQ("terminated", stream_status_to_string(IO_STREAM_TERM));
    EXPECT_STREQ("closed", stream_status_to_string(IO_STREAM_CLOSED));
    EXPECT_STREQ("unknown", stream_status_to_string(static_cast<enum stream_status>(7)));
}

/* ---- Environments ---- */

TEST(Process, EnvironmentBlockIsSorted)
{
    smartlist_t *sl = smartlist_new();
    smartlist_add(sl, (void *)"B=2");
    smartlist_add(sl, (void *)"A=1");
    process_environment_t *env = process_environment_make(sl);
    // The Windows form is one run of strings with an extra NUL at the end: 4 + 4 + 1 = 9 bytes.
    // memcmp is used because a string comparison would stop after "A=1".
    EXPECT_EQ(0, memcmp("A=1\0B=2\0\0", env->windows_environment_block, 9));
    EXPECT_STREQ("A=1", env->unixoid_environment_block[0]);
    EXPECT_STREQ("B=2", env->unixoid_environment_block[1]);
    EXPECT_EQ(nullptr, env->unixoid_environment_block[2]);
    /* The caller's list keeps its order. */
    EXPECT_STREQ("B=2", smartlist_get_as<const char>(sl, 0));
    process_environment_free(env);
    smartlist_free(sl);

    sl = smartlist_new();
    env = process_environment_make(sl);
    EXPECT_EQ('\0', env->windows_environment_block[0]);
    EXPECT_EQ(nullptr, env->unixoid_environment_block[0]);
    process_environment_free(env);
    smartlist_free(sl);
    process_environment_free(nullptr);
}

TEST(Process, EnvironmentBlockWarnsButKeepsOddEntries)
{
    // The capture has to exist before the environment is built, since the warnings are logged
    // during that call.
    log_capture logs;
    smartlist_t *sl = smartlist_new();
    for (const char *s : {"NOVALUE", "X=1", "X=2"})
        smartlist_add(sl, (void *)s);
    process_environment_t *env = process_environment_make(sl);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL,
                            "Preparing an environment containing a variable without a value: "
                            "NOVALUE"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL,
                            "Preparing an environment containing two variables with the same "
                            "name: X=1 and X=2"));
    // Warnings do not drop anything: the entry without a value and both X entries are still there,
    // 8 + 4 + 4 + 1 = 17 bytes with the final NUL.
    EXPECT_EQ(0, memcmp("NOVALUE\0X=1\0X=2\0\0", env->windows_environment_block, 17));
    process_environment_free(env);
    smartlist_free(sl);
}

TEST(Process, EnvironmentVariableNames)
{
    // A name runs to the first "=" or to the end of the string, so "A" equals "A=2" but "AB" does
    // not equal "A". Case matters, and two empty names are equal.
    struct {
        const char *a, *b;
        int equal;
    } cases[] = {
        {"A=1", "A=2", 1}, {"A", "A=2", 1},   {"A", "A", 1},   {"AB=1", "A=1", 0},
        {"A=1", "AB", 0},  {"a=1", "A=1", 0}, {"=x", "=y", 1}, {"", "=", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.equal, environment_variable_names_equal(c.a, c.b)) << c.a << " " << c.b;
}

TEST(Process, SetEnvironmentVariableReplacesEveryEntryOfTheName)
{
    smartlist_t *sl = smartlist_new();
    for (const char *s : {"PATH=/bin", "MOX_PT=1", "HOME=/h", "MOX_PT=2"})
        smartlist_add(sl, mox_strdup(s));
    // The list holds heap strings, and the new one is handed over to it without a copy, as the
    // pointer comparison below shows. Both old MOX_PT entries are freed and the new one goes to
    // the end, so the length is 4 - 2 + 1 = 3 and the others keep their order.
    char *fresh = mox_strdup("MOX_PT=3");
    set_environment_variable_in_smartlist(sl, fresh, mox_free_, 1);
    ASSERT_EQ(3, smartlist_len(sl));
    EXPECT_STREQ("PATH=/bin", smartlist_get_as<const char>(sl, 0));
    EXPECT_STREQ("HOME=/h", smartlist_get_as<const char>(sl, 1));
    EXPECT_EQ(fresh, smartlist_get(sl, 2));

    /* A bare name only removes. */
    set_environment_variable_in_smartlist(sl, "HOME", mox_free_, 1);
    // The literal "HOME" must not end up in the list, because the loop at the end of the test
    // frees what the list holds.
    ASSERT_EQ(2, smartlist_len(sl));
    EXPECT_STREQ("MOX_PT=3", smartlist_get_as<const char>(sl, 1));

    /* Putting an entry that is already there back keeps it alive. */
    set_environment_variable_in_smartlist(sl, fresh, mox_free_, 1);
    // The same pointer is both the entry to remove and the one to add. The length stays at 2, and
    // the text can still be read afterwards.
    ASSERT_EQ(2, smartlist_len(sl));
    EXPECT_STREQ("MOX_PT=3", smartlist_get_as<const char>(sl, 1));

    SMARTLIST_FOREACH(sl, char *, s, mox_free(s));
    smartlist_free(sl);
}

TEST(Process, CurrentEnvironmentIsCopied)
{
    ASSERT_EQ(0, setenv("MOX_PROCESS_TEST_VAR", "seen here", 1));
    smartlist_t *sl = get_current_process_environment_variables();
    int found = 0;
    SMARTLIST_FOREACH(sl, char *, s, found += !strcmp(s, "MOX_PROCESS_TEST_VAR=seen here"));
    EXPECT_EQ(1, found);
    SMARTLIST_FOREACH(sl, char *, s, mox_free(s));
    smartlist_free(sl);
    unsetenv("MOX_PROCESS_TEST_VAR");
}

/* ---- Finding programs ---- */

TEST(Process, ProgramsAreAbsoluteOrFoundOnAbsolutePathEntries)
{
    TempDir d;
    ASSERT_FALSE(d.path().empty());
    std::string prog = d.write("mox-prog", "#!/bin/sh\n", 0755);
    d.write("mox-noexec", "#!/bin/sh\n", 0644);
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    // Moving into the directory makes "./mox-prog" and the relative PATH entries name a real file,
    // so a refusal comes from the rule and not from a missing program.
    ASSERT_EQ(0, chdir(d.path().c_str()));

    struct {
        std::string path;
        const char *name;
        const char *found; /* null: not found */
        int err;
    } cases[] = {
        {d.path(), "mox-prog", prog.c_str(), 0},
        {"/nonexistent:" + d.path(), "mox-prog", prog.c_str(), 0},
        /* Empty and relative entries would mean the working directory, which holds it too. */
        {":.:" + std::string("sub"), "mox-prog", nullptr, ENOENT},
        {d.path(), "mox-missing", nullptr, ENOENT},
        {d.path(), "mox-noexec", nullptr, EACCES},
        {d.path(), "./mox-prog", nullptr, EINVAL},
        {d.path(), "sub/mox-prog", nullptr, EINVAL},
        {"", "/bin/cat", "/bin/cat", 0},
        {d.path(), "", nullptr, ENOENT},
    };
    for (const auto &c : cases) {
        ScopedPath p(c.path);
        // The start value is neither 0 nor one of the expected errors, so a lookup that forgot to
        // set it would show up even on success.
        int err = -1;
        char *found = process_find_program_(c.name, &err);
        if (c.found)
            EXPECT_STREQ(c.found, found) << c.path << " " << c.name;
        else
            EXPECT_EQ(nullptr, found) << c.path << " " << c.name;
        EXPECT_EQ(c.err, err) << c.path << " " << c.name;
        mox_free(found);
    }
    // The old working directory has to come back before the temporary one is deleted at the end of
    // this test.
    ASSERT_EQ(0, chdir(cwd));
}

TEST(Process, MissingOrRefusedProgramsDoNotStart)
{
    log_capture logs;
    TempDir d;
    d.write("mox-noexec", "#!/bin/sh\n", 0644);
    ScopedPath p(d.path());
    for (const char *name :
         {"/nonexistent/prog", "mox-not-anywhere", "./relative", "mox-noexec", "/dev/null"}) {
        std::vector<const char *> argv = {name, nullptr};
        // A made-up non-null pointer shows that a failed start overwrites the handle with null. It
        // is compared but never followed.
        process_handle_t *h = reinterpret_cast<process_handle_t *>(1);
        EXPECT_EQ(PROCESS_STATUS_ERROR, mox_spawn_background(nullptr, argv.data(), nullptr, &h))
            << name;
        EXPECT_EQ(nullptr, h);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL,
                                std::string("Failed to create child process ") + name + ": "))
            << name;
    }
    // Of the five names only "./relative" contains a slash without being absolute, so this
    // explanation appears once.
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL, "must be absolute or found on PATH"));
}

/* ---- Running children ---- */

TEST(Process, EchoOutputAndExitCode)
{
    auto h = spawn({"/bin/echo", "hello", "two words"});
    ASSERT_TRUE(h);
    EXPECT_EQ(PROCESS_STATUS_RUNNING, h->status);
    EXPECT_GT(mox_process_get_pid(h.get()), 0);
    enum stream_status st;
    auto lines = read_lines(h.get(), mox_process_get_stdout_pipe(h.get()), SIZE_MAX, &st);
    EXPECT_EQ(IO_STREAM_CLOSED, st);
    EXPECT_EQ((std::vector<std::string>{"hello two words"}), lines);
    // The value starts at something echo would not return, so the 0 below must have been written
    // by the call.
    int code = 42;
    EXPECT_EQ(PROCESS_EXIT_EXITED, mox_get_exit_code(h.get(), 1, &code));
    EXPECT_EQ(0, code);
    /* Asking again gives the same answer without waiting on a pid that is gone. */
    EXPECT_EQ(PROCESS_EXIT_EXITED, mox_get_exit_code(h.get(), 0, &code));
    EXPECT_EQ(0, code);
    /* The stream stays closed. */
    EXPECT_EQ(nullptr, mox_get_lines_from_handle(h.get(), h->stdout_pipe, &st));
    EXPECT_EQ(IO_STREAM_CLOSED, st);
}

TEST(Process, ProgramFileOverridesTheFirstArgument)
{
    // echo does not print its own name, so output that starts at "via" shows that the file came
    // from the separate parameter and "shown-name" was merely the first argument.
    auto h = spawn({"shown-name", "via", "file"}, nullptr, "/bin/echo");
    ASSERT_TRUE(h);
    EXPECT_EQ((std::vector<std::string>{"via file"}), read_lines(h.get(), h->stdout_pipe));
}

TEST(Process, BareNameIsSearchedOnPath)
{
    ScopedPath p("/nonexistent:/bin:/usr/bin");
    auto h = spawn({"echo", "found"});
    ASSERT_TRUE(h);
    EXPECT_EQ((std::vector<std::string>{"found"}), read_lines(h.get(), h->stdout_pipe));
}

TEST(Process, ExitCodes)
{
    // These are both ends of the eight-bit range an exit status can carry, and a value between
    // them.
    for (int want : {0, 3, 255}) {
        std::string arg = std::to_string(want);
        auto h = spawn_helper({"exit", arg.c_str()});
        ASSERT_TRUE(h);
        int code = -5;
        EXPECT_EQ(PROCESS_EXIT_EXITED, mox_get_exit_code(h.get(), 1, &code));
        EXPECT_EQ(want, code);
    }

    /* A running child, then one that was terminated. */
    auto h = spawn({"/bin/cat"});
    ASSERT_TRUE(h);
    // cat waits for input while the handle holds its stdin open, so it is sure to be running at
    // the first query, which then sets the code to -1.
    int code = 7;
    EXPECT_EQ(PROCESS_EXIT_RUNNING, mox_get_exit_code(h.get(), 0, &code));
    EXPECT_EQ(-1, code);
    EXPECT_EQ(0, mox_terminate_process(h.get()));
    EXPECT_EQ(PROCESS_EXIT_EXITED, mox_get_exit_code(h.get(), 1, &code));
    // A death by signal is reported the way shells do it, as 128 plus the signal number: 143 for
    // SIGTERM on Linux.
    EXPECT_EQ(128 + SIGTERM, code);
    /* Terminating a reaped child signals nobody. */
    EXPECT_EQ(0, mox_terminate_process(h.get()));
}

TEST(Process, StandardErrorIsItsOwnPipe)
{
    auto h = spawn_helper({"streams"});
    ASSERT_TRUE(h);
    // The child writes to stderr first, yet stdout is read to its end before that. The short text
    // simply waits in its own pipe.
    EXPECT_EQ((std::vector<std::string>{"to-out"}), read_lines(h.get(), h->stdout_pipe));
    EXPECT_EQ((std::vector<std::string>{"to-err"}), read_lines(h.get(), h->stderr_pipe));
}

TEST(Process, WritingToCatAndPartialLines)
{
    auto h = spawn({"/bin/cat"});
    ASSERT_TRUE(h);
    ASSERT_EQ(6, mox_write_to_process_stdin(h.get(), "one\ntw", 6));
    // Asking for one line makes the read stop there. Waiting for the end of the stream would not
    // work, as cat keeps its output open while its input is.
    EXPECT_EQ((std::vector<std::string>{"one"}), read_lines(h.get(), h->stdout_pipe, 1));
    /* The unfinished "tw" is held back, not handed out as a line. */
    enum stream_status st;
    EXPECT_EQ(nullptr, mox_get_lines_from_handle(h.get(), h->stdout_pipe, &st));
    EXPECT_EQ(IO_STREAM_EAGAIN, st);
    ASSERT_EQ(8, mox_write_to_process_stdin(h.get(), "o\nthree\n", 8));
    EXPECT_EQ((std::vector<std::string>{"two", "three"}), read_lines(h.get(), h->stdout_pipe, 2));
    /* Text without a line end comes out when the child closes its output. */
    ASSERT_EQ(4, mox_write_to_process_stdin(h.get(), "tail", 4));
    // End of input makes cat exit, which closes its output and so releases the held "tail". The
    // stored descriptor becomes -1, and the later write therefore fails with EPIPE.
    mox_process_close_stdin(h.get());
    EXPECT_EQ(-1, mox_process_get_stdin_pipe(h.get()));
    auto rest = read_lines(h.get(), h->stdout_pipe, SIZE_MAX, &st);
    EXPECT_EQ((std::vector<std::string>{"tail"}), rest);
    EXPECT_EQ(IO_STREAM_CLOSED, st);
    int code = -1;
    EXPECT_EQ(PROCESS_EXIT_EXITED, mox_get_exit_code(h.get(), 1, &code));
    EXPECT_EQ(0, code);
    errno = 0;
    EXPECT_EQ(-1, mox_write_to_process_stdin(h.get(), "x", 1));
    EXPECT_EQ(EPIPE, errno);
}

TEST(Process, LineWrittenInTwoPiecesByTheChild)
{
    auto h = spawn_helper({"partial"});
    ASSERT_TRUE(h);
    /* Wait until "abc" has arrived; no line may come of it yet. */
    struct pollfd pfd = {h->stdout_pipe, POLLIN, 0};
    // Once "abc" is here the child is blocked on its own read, so nothing more can arrive before
    // the byte is sent below. That makes the checks in between independent of timing.
    ASSERT_EQ(1, poll(&pfd, 1, 10000));
    enum stream_status st;
    EXPECT_EQ(nullptr, mox_get_lines_from_handle(h.get(), h->stdout_pipe, &st));
    EXPECT_EQ(IO_STREAM_EAGAIN, st);
    // The three bytes stay buffered in the handle and are put in front of "def" when the rest
    // arrives.
    EXPECT_EQ(3u, h->stdout_lines.partial_len);
    ASSERT_EQ(1, mox_write_to_process_stdin(h.get(), "g", 1));
    EXPECT_EQ((std::vector<std::string>{"abcdef", "ghi"}), read_lines(h.get(), h->stdout_pipe));
}

TEST(Process, OverlongLinesComeInBoundedPieces)
{
    auto h = spawn({"/bin/cat"});
    ASSERT_TRUE(h);
    std::string big(5000, 'a');
    big += '\n';
    size_t off = 0;
    // One write may take fewer bytes than offered, even none, so the loop moves on by what was
    // accepted, with a bound on the number of tries.
    for (int i = 0; i < 100 && off < big.size(); ++i) {
        ssize_t n = mox_write_to_process_stdin(h.get(), big.data() + off, big.size() - off);
        ASSERT_GE(n, 0);
        off += (size_t)n;
    }
    ASSERT_EQ(big.size(), off);
    auto lines = read_lines(h.get(), h->stdout_pipe, 2);
    ASSERT_EQ(2u, lines.size());
    // The line is cut at the limit and the remainder follows as a second line. These two checks
    // fit a limit from 2500 to 4999; with a smaller one the remainder would be cut again.
    EXPECT_EQ(std::string(PROCESS_MAX_LINE_LEN, 'a'), lines[0]);
    EXPECT_EQ(std::string(5000 - PROCESS_MAX_LINE_LEN, 'a'), lines[1]);
}

TEST(Process, WritingToAChildThatClosedItsInputRaisesNoSignal)
{
    // The default action for SIGPIPE kills the process, so an escaping signal would end the test
    // run. An ignored signal inherited from whatever started the tests would hide that.
    struct sigaction dfl = {}, old = {};
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(0, sigaction(SIGPIPE, &dfl, &old));
    auto h = spawn({"/bin/true"});
    ASSERT_TRUE(h);
    int code = -1;
    // Waiting for the exit first makes sure that the reading end of the pipe is closed when the
    // write is tried.
    EXPECT_EQ(PROCESS_EXIT_EXITED, mox_get_exit_code(h.get(), 1, &code));
    errno = 0;
    EXPECT_EQ(-1, mox_write_to_process_stdin(h.get(), "lost", 4));
    EXPECT_EQ(EPIPE, errno);
    // A signal raised while it was blocked would stay pending instead of being delivered, so this
    // looks for one left over from the failed write.
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(0, sigpending(&pending));
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ASSERT_EQ(0, sigaction(SIGPIPE, &old, nullptr));
}

TEST(Process, ChildSeesExactlyTheGivenEnvironment)
{
    smartlist_t *sl = smartlist_new();
    // The entries go in out of order and come out sorted. Comparing the complete output also shows
    // that no variable of ours got in, and the shell syntax in the value is printed as it stands
    // because no shell is involved.
    smartlist_add(sl, (void *)"MOX_B=2");
    smartlist_add(sl, (void *)"MOX_A=one; $(echo not run) `x`");
    process_environment_t *env = process_environment_make(sl);
    auto h = spawn({"/usr/bin/env"}, env);
    ASSERT_TRUE(h);
    EXPECT_EQ((std::vector<std::string>{"MOX_A=one; $(echo not run) `x`", "MOX_B=2"}),
              read_lines(h.get(), h->stdout_pipe));
    process_environment_free(env);
    smartlist_free(sl);

    /* Without one, the child inherits ours. */
    ASSERT_EQ(0, setenv("MOX_PROCESS_INHERITED", "yes", 1));
    h = spawn({"/usr/bin/env"});
    ASSERT_TRUE(h);
    auto lines = read_lines(h.get(), h->stdout_pipe);
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "MOX_PROCESS_INHERITED=yes"));
    unsetenv("MOX_PROCESS_INHERITED");
}

TEST(Process, ArgumentsReachTheChildUnchanged)
{
    auto h = spawn({"/bin/echo", "$HOME", "a;b", "`id`", "*"});
    ASSERT_TRUE(h);
    EXPECT_EQ((std::vector<std::string>{"$HOME a;b `id` *"}), read_lines(h.get(), h->stdout_pipe));
}

TEST(Process, NoDescriptorLeaksIntoTheChild)
{
    /* Descriptors opened without close-on-exec, as a careless module might. */
    int fds[2];
    // Neither pipe nor the open below sets close-on-exec, so these three descriptors would survive
    // into the child unless the spawning code closes them. A single "fd" line ahead of "done"
    // would break the comparison.
    ASSERT_EQ(0, pipe(fds));
    int devnull = open("/dev/null", O_RDONLY);
    ASSERT_GE(devnull, 0);
    auto h = spawn_helper({"fds"});
    ASSERT_TRUE(h);
    EXPECT_EQ((std::vector<std::string>{"done"}), read_lines(h.get(), h->stdout_pipe));
    close(fds[0]);
    close(fds[1]);
    close(devnull);
}

TEST(Process, ChildrenAreReaped)
{
    log_capture logs;
    /* Destroyed after it ended, without asking for its exit code. */
    auto h = spawn({"/bin/true"});
    ASSERT_TRUE(h);
    // The pid is saved first because the handle cannot be read once it has been destroyed. Using
    // release when destroying it by hand keeps the smart pointer from doing so a second time.
    const pid_t ended = h->pid;
    wait_without_reaping(ended);
    mox_process_handle_destroy(h.release(), 0);
    EXPECT_FALSE(is_our_unreaped_child(ended));

    /* Destroyed while running, with termination. */
    h = spawn({"/bin/cat"});
    ASSERT_TRUE(h);
    const pid_t running = h->pid;
    mox_process_handle_destroy(h.release(), 1);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL,
                            "Terminated process with PID '" + std::to_string(running) + "'."));
    // A terminated child may take a moment to die, so destroying its handle need not reap it.
    // Waiting for its end first lets the pass over pending children find it for certain.
    wait_without_reaping(running);
    process_reap_pending_children_();
    EXPECT_EQ(0, process_n_unreaped_children_());
    EXPECT_FALSE(is_our_unreaped_child(running));

    /* Destroyed while running, left alone: reaped by a later start once it has ended. */
    h = spawn({"/bin/cat"});
    ASSERT_TRUE(h);
    const pid_t left = h->pid;
    mox_process_handle_destroy(h.release(), 0); /* closing its input ends it */
    wait_without_reaping(left);
    // Starting another child is what triggers the clean-up here, so it must come after the earlier
    // one has ended.
    auto next = spawn({"/bin/true"});
    ASSERT_TRUE(next);
    EXPECT_FALSE(is_our_unreaped_child(left));
    // The new child may well still be running, yet the count is 0: it covers abandoned children,
    // not those that still have a handle.
    EXPECT_EQ(0, process_n_unreaped_children_());
    mox_process_handle_destroy(nullptr, 1);
}

TEST(Process, ReadAllHandle)
{
    char buf[64];
    EXPECT_EQ(-1, mox_read_all_handle(0, buf, (size_t)2147483632, nullptr));
    // A request for zero bytes succeeds even with an invalid descriptor, so nothing is read from
    // it.
    EXPECT_EQ(0, mox_read_all_handle(-1, buf, 0, nullptr));

    /* With the child given, the read waits for the output. */
    auto h = spawn({"/bin/echo", "waited for"});
    ASSERT_TRUE(h);
    ssize_t n = mox_read_all_from_process_stdout(h.get(), buf, sizeof(buf));
    // Ten characters and the newline make 11. The data is raw and has no terminator, which is why
    // the string is built with an explicit length.
    ASSERT_EQ(11, n);
    EXPECT_EQ("waited for\n", std::string(buf, 11));

    /* Without it, an empty pipe gives nothing at once. */
    auto c = spawn({"/bin/cat"});
    ASSERT_TRUE(c);
    EXPECT_EQ(0, mox_read_all_handle(c->stdout_pipe, buf, sizeof(buf), nullptr));
    /* A child that ends silently ends the wait too. */
    auto s = spawn_helper({"exit", "0"});
    ASSERT_TRUE(s);
    EXPECT_EQ(0, mox_read_all_from_process_stderr(s.get(), buf, sizeof(buf)));
}

TEST(Process, StringFromPipe)
{
    log_capture logs;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Without non-blocking mode the first read from the empty pipe would hang instead of reporting
    // that nothing is there yet.
    ASSERT_EQ(0, fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK));
    // The stream takes over the reading end, so fclose closes it at the end of the test; the
    // writing end is closed separately.
    FILE *in = fdopen(fds[0], "r");
    ASSERT_NE(nullptr, in);
    char buf[8];
    EXPECT_EQ(IO_STREAM_EAGAIN, get_string_from_pipe(in, buf, sizeof(buf)));
    // The three parts are 6, 14 and 3 bytes long, 23 in all. An 8-byte buffer holds seven
    // characters and the terminator, so the middle line comes as "much to" and then "o long",
    // while the last part has no newline.
    ASSERT_EQ(23, write(fds[1], "short\nmuch too long\nend", 23));
    EXPECT_EQ(IO_STREAM_OKAY, get_string_from_pipe(in, buf, sizeof(buf)));
    EXPECT_STREQ("short", buf);
    EXPECT_EQ(IO_STREAM_OKAY, get_string_from_pipe(in, buf, sizeof(buf)));
    EXPECT_STREQ("much to", buf);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL, "Line from stream was truncated: much to"));
    EXPECT_EQ(IO_STREAM_OKAY, get_string_from_pipe(in, buf, sizeof(buf)));
    EXPECT_STREQ("o long", buf);
    // The final "end" has no newline, so closing the writing end is what marks it as complete.
    close(fds[1]);
    EXPECT_EQ(IO_STREAM_OKAY, get_string_from_pipe(in, buf, sizeof(buf)));
    EXPECT_STREQ("end", buf);
    EXPECT_EQ(IO_STREAM_CLOSED, get_string_from_pipe(in, buf, sizeof(buf)));
    // The count is still one: neither the rest of the long line nor the last line without a
    // newline is reported as cut.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL, "truncated"));
    fclose(in);
}

/* ---- The port-forwarding helper ---- */

TEST(PortForwarding, HelperLines)
{
    // Ports have to be whole numbers from 1 to 65535, so 0, 65536 and 9001x are refused. Words
    // after the result are quoted as the reason, with a tab or blanks between them reduced to one
    // space. The spawn failure code holds two hexadecimal numbers, the state and the errno: 1f/d
    // is state 31 and error 13, permission denied.
    struct {
        const char *line;
        int severity;
        const char *expected;
    } cases[] = {
        {"mox-fw-helper tcp-forward 9001 9001 SUCCESS", LOG_INFO,
         "Mox successfully forwarded TCP port '9001' to '9001'."},
        {"mox-fw-helper tcp-forward 9001 443 SUCCESS because of x", LOG_INFO,
         "Mox successfully forwarded TCP port '9001' to '443' ('because of x')."},
        {"  mox-fw-helper\ttcp-forward  9030 9031 FAIL  no\tNAT-PMP ", LOG_WARN,
         "Mox was unable to forward TCP port '9030' to '9031' ('no NAT-PMP'). Please make sure "
         "that your router supports port forwarding protocols (like NAT-PMP). Note that if '9031' "
         "is your ORPort, your relay will be unable to receive inbound traffic."},
        {"mox-fw-helper tcp-forward 0 9001 SUCCESS", LOG_WARN,
         "mox-fw-helper sent us a string we could not parse "
         "(mox-fw-helper tcp-forward 0 9001 SUCCESS)."},
        {"mox-fw-helper tcp-forward 9001 65536 SUCCESS", LOG_WARN, "could not parse"},
        {"mox-fw-helper tcp-forward 9001 9001", LOG_WARN, "could not parse"},
        {"mox-fw-helper tcp-forward 9001 9001 MAYBE", LOG_WARN, "could not parse"},
        {"mox-fw-helper tcp-forward 9001x 9001 SUCCESS", LOG_WARN, "could not parse"},
        {"other-helper tcp-forward 9001 9001 SUCCESS", LOG_WARN, "could not parse"},
        {"mox-fw-helper udp-forward 9001 9001 SUCCESS", LOG_WARN, "could not parse"},
        {"ERR: Failed to spawn background process - code 7/2", LOG_WARN,
         "Failed to start child process \"fwhelper\" in state 7: No such file or directory"},
        {"ERR: Failed to spawn background process - code 1f/d", LOG_WARN,
         "Failed to start child process \"fwhelper\" in state 31: Permission denied"},
        {"ERR: Failed to spawn background process - code zz", LOG_WARN,
         "Unexpected message from port forwarding helper \"fwhelper\": ERR: Failed to spawn "
         "background process - code zz"},
    };
    for (const auto &c : cases) {
        // A new capture for each case lets the size check below prove that one line of helper
        // output gives exactly one log message.
        log_capture logs;
        handle_fw_helper_line("fwhelper", c.line);
        EXPECT_EQ(1u, logs.size()) << c.line;
        EXPECT_EQ(1, logs.count(c.severity, LD_GENERAL, c.expected)) << c.line;
    }
}

namespace
{
class PortForwardingDriver : public ::testing::Test
{
  protected:
    TempDir dir_;
    smartlist_t *ports_ = nullptr;
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        // The driver remembers its helper and the next time to run between calls, so leftovers
        // from another test could stop a helper from being started.
        port_forwarding_reset_for_testing_();
        ports_ = smartlist_new();
        smartlist_add(ports_, (void *)"9001:9001");
        smartlist_add(ports_, (void *)"443:9030");
    }
    void TearDown() override
    {
        port_forwarding_reset_for_testing_();
        smartlist_free(ports_);
    }
    /* One check, then, if a helper runs, waits for it to end and checks again. */
    void run_until_helper_ends(const char *helper, time_t now)
    {
        // The first check starts the helper and the second collects its output and its end. Both
        // use the same time, which is before the next start is due, so the second does not launch
        // another. Nobody reads the pipes during the wait, so the helper's output has to be small
        // enough to fit in them.
        mox_check_port_forwarding(helper, ports_, now);
        process_handle_t *h = port_forwarding_helper_handle_();
        if (!h || h->status != PROCESS_STATUS_RUNNING)
            return;
        wait_without_reaping(h->pid);
        mox_check_port_forwarding(helper, ports_, now);
    }
};
} // namespace

TEST_F(PortForwardingDriver, HelperReportsAndIsRerunFiveMinutesAfterItsStart)
{
    // The script covers several kinds of output in one run: text on stderr, a success, a failure,
    // a line with an unprintable byte and a last line without a newline. The last two reach the
    // parser as "odd.line" and "no line end", and it refuses both.
    dir_.write("mox-fw-helper",
               "#!/bin/sh\n"
               "echo \"args: $*\" >&2\n"
               "echo 'mox-fw-helper tcp-forward 9001 9001 SUCCESS'\n"
               "echo 'mox-fw-helper tcp-forward 9030 443 FAIL no router'\n"
               "printf 'odd\\001line\\n'\n"
               "printf 'no line end'\n",
               0755);
    ScopedPath p(dir_.path() + ":/usr/bin:/bin");
    log_capture logs;
    run_until_helper_ends("mox-fw-helper", 1000);
    EXPECT_EQ(1,
              logs.count(LOG_INFO, LD_GENERAL, "Started port forwarding helper (mox-fw-helper)"));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL,
                            "Port forwarding helper says: args: -p 9001:9001 -p 443:9030"));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL,
                            "Mox successfully forwarded TCP port '9001' to '9001'."));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL,
                            "Mox was unable to forward TCP port '9030' to '443' ('no router')."));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL,
                            "mox-fw-helper sent us a string we could not parse (odd.line)."));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL,
                            "mox-fw-helper sent us a string we could not parse (no line end)."));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL, "Port forwarding helper terminated"));
    // After a normal end the handle is kept and marked as not running, whereas a helper that could
    // not be started leaves no handle at all.
    EXPECT_EQ(PROCESS_STATUS_NOTRUNNING, port_forwarding_helper_handle_()->status);
    // The next run is due 300 seconds after the start: 1000 + 300 = 1300. A check at 1299 does
    // nothing and one at 1300 starts the helper again.
    EXPECT_EQ(1300, port_forwarding_time_to_run_());

    /* Not again before five minutes have passed since the start. */
    mox_check_port_forwarding("mox-fw-helper", ports_, 1299);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL, "Started port forwarding helper"));
    run_until_helper_ends("mox-fw-helper", 1300);
    // The capture spans the entire test, so the counts add up over both runs.
    EXPECT_EQ(2, logs.count(LOG_INFO, LD_GENERAL, "Started port forwarding helper"));
    EXPECT_EQ(2, logs.count(LOG_INFO, LD_GENERAL, "Port forwarding helper terminated"));
    EXPECT_EQ(1600, port_forwarding_time_to_run_());
}

TEST_F(PortForwardingDriver, SilentHelperIsNotedAsTerminated)
{
    std::string helper = dir_.write("quiet-helper", "#!/bin/sh\nexit 0\n", 0755);
    log_capture logs;
    run_until_helper_ends(helper.c_str(), 50);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL, "Port forwarding helper terminated"));
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
    // The interval applies to a helper that says nothing too: 50 + 300 = 350. The check at 400
    // below is therefore late enough to start the slow one.
    EXPECT_EQ(350, port_forwarding_time_to_run_());
    /* A helper that is still running is left alone, whatever the time. */
    std::string slow = dir_.write("slow-helper", "#!/bin/sh\nexec /bin/cat\n", 0755);
    mox_check_port_forwarding(slow.c_str(), ports_, 400);
    ASSERT_EQ(PROCESS_STATUS_RUNNING, port_forwarding_helper_handle_()->status);
    const pid_t pid = port_forwarding_helper_handle_()->pid;
    // By 2000 the next start has long been due, but the helper still runs. The unchanged pid and
    // the total of two starts, one for each script, show that no second copy was launched.
    mox_check_port_forwarding(slow.c_str(), ports_, 2000);
    EXPECT_EQ(pid, port_forwarding_helper_handle_()->pid);
    EXPECT_EQ(2, logs.count(LOG_INFO, LD_GENERAL, "Started port forwarding helper"));
}

TEST_F(PortForwardingDriver, MissingHelperIsRetriedAfterAMinute)
{
    // PATH names just the empty temporary directory, so the lookup is certain to fail.
    ScopedPath p(dir_.path());
    log_capture logs;
    mox_check_port_forwarding("mox-fw-helper", ports_, 1000);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL,
                            "Failed to start port forwarding helper mox-fw-helper"));
    // A failed start is tried again after 60 seconds instead of 300: 1000 + 60 = 1060. The check
    // at 1059 adds no warning, and the one at 1060 adds the second.
    EXPECT_EQ(1060, port_forwarding_time_to_run_());
    EXPECT_EQ(nullptr, port_forwarding_helper_handle_());
    mox_check_port_forwarding("mox-fw-helper", ports_, 1059);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL, "Failed to start port forwarding helper"));
    mox_check_port_forwarding("mox-fw-helper", ports_, 1060);
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_GENERAL, "Failed to start port forwarding helper"));
}
