#define COMPAT_PRIVATE
#define MAIN_LOOP_PRIVATE
#define CONFIG_FILES_PRIVATE
#include "common/compat.h"
#include "common/log.h"
#include "common/util.h"
#include "or/config/config_files.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Holds its own copy of the text, so that a line can be searched after the callback has returned.
struct LoggedLine {
    int severity;
    std::string msg;
};
// Shared by all tests here, so counts mean something only after start_capturing or a clear. A
// forked child has its own copy, and what it logs never shows up in the parent.
std::vector<LoggedLine> logged;

void capture(int severity, log_domain_mask_t, const char *msg)
{
    logged.push_back({severity, msg});
}

/* Every line from err to debug reaches the capture. */
void start_capturing()
{
    // Keeps later tests from registering capture again.
    static bool added = false;
    init_logging(1);
    if (!added) {
        log_severity_list_t all;
        set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
        add_callback_log(&all, capture);
        added = true;
    }
    // Flush before clearing: lines still pending from earlier work then land in the vector and are
    // thrown away, instead of being counted for the new test.
    flush_pending_log_callbacks();
    logged.clear();
}

// Matches the exact severity and any part of the text, so a test need not repeat the whole line.
int count_logged(int severity, const char *needle)
{
    int n = 0;
    for (const auto &l : logged)
        if (l.severity == severity && l.msg.find(needle) != std::string::npos)
            ++n;
    return n;
}

// A lower number is a graver severity, so "at or above" is a <= comparison.
int count_at_or_above(int severity)
{
    int n = 0;
    for (const auto &l : logged)
        if (l.severity <= severity)
            ++n;
    return n;
}

/* A fresh directory under the temporary folder, removed with everything in it. */
class TempDir
{
  public:
    TempDir()
    {
        // An empty TMPDIR counts as unset. Otherwise the directory would be made in the root.
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mox_compat_XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with
        // its NUL.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char *d = mkdtemp(buf.data());
        if (d)
            path_ = d;
    }
    // When no directory was made the path is empty, and no command is run. The quotes keep a path
    // with blanks in one piece.
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            (void)!system(cmd.c_str());
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    // Empty when mkdtemp failed, which several tests assert against before they use the directory.
    std::string path_;
};

// A failed ASSERT leaves only this function, and the calling test goes on. The helper returns void
// because ASSERT needs that.
void write_file(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

// "<missing>" keeps an absent file apart from an empty one, which gives "". The rename tests rely
// on it to see that the source is gone.
std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return "<missing>";
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

} // namespace

/* ---- Paths ---- */

TEST(CompatPaths, ParentDirectory)
{
    struct {
        const char *in;
        int result;
        // The function works in place, so the text after a failure matters too: "abc/" gives -1
        // but has lost its slash. Trailing slashes go first, then the last name with the one slash
        // before it, which is why "a//b" leaves "a/".
        const char *out;
    } cases[] = {
        {"a/b/c", 0, "a/b"},     {"a/b/", 0, "a"},    {"/a", 0, "/"},
        {"a//b", 0, "a/"},       {"abc", -1, "abc"},  {"", -1, ""},
        {"abc/", -1, "abc"},     {"/a/b//", 0, "/a"}, {"/", 0, "/"},
        {"a/b/c/d", 0, "a/b/c"},
    };
    for (const auto &c : cases) {
        // The function writes into its argument, so the literal is copied first.
        char buf[64];
        strcpy(buf, c.in);
        EXPECT_EQ(get_parent_directory(buf), c.result) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(CompatPaths, CleanNameForStat)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"a/", "a"}, {"/", "/"}, {"a", "a"}, {"/x/y/", "/x/y"}, {"", ""}, {"a//", "a/"}};
    for (const auto &c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        // The result is the length before the cut: "a/" returns 2 and leaves "a". One slash is
        // removed at most, and the root stays.
        EXPECT_EQ(clean_name_for_stat(buf), strlen(c.in)) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(CompatPaths, MakePathAbsolute)
{
    char *abs = make_path_absolute("/etc/x");
    EXPECT_STREQ(abs, "/etc/x");
    // Even a path that was absolute already comes back as a string the caller has to free.
    mox_free(abs);

    // Here getcwd allocates the buffer with malloc, so it goes back through free and not mox_free.
    char *cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    // In the root directory the separator is there already, so "/" gives "/rel/f" and not
    // "//rel/f".
    std::string expected = std::string(cwd) + (strcmp(cwd, "/") ? "/" : "") + "rel/f";
    free(cwd);
    abs = make_path_absolute("rel/f");
    EXPECT_EQ(std::string(abs), expected);
    mox_free(abs);
}

/* ---- Files ---- */

TEST(CompatFiles, ReplaceFile)
{
    TempDir d;
    ASSERT_FALSE(d.path().empty());
    std::string from = d.file("from"), to = d.file("to"), dir = d.file("dir");

    /* Onto a missing target. */
    write_file(from, "one");
    ASSERT_EQ(replace_file(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(read_file(to), "one");
    EXPECT_EQ(read_file(from), "<missing>");

    /* Over an existing file: the new content wins. */
    write_file(from, "two");
    ASSERT_EQ(replace_file(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(read_file(to), "two");

    /* Onto a directory (empty, so that a bare rename would have succeeded): refused. */
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    write_file(from, "three");
    // errno is cleared so that the value checked below must come from this call.
    errno = 0;
    EXPECT_EQ(replace_file(from.c_str(), dir.c_str()), -1);
    EXPECT_EQ(errno, EISDIR);
    // A refusal has to leave the source in place, or its content would be lost.
    EXPECT_EQ(read_file(from), "three");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(CompatFiles, ReplaceFileLeavesASpecialFileAlone)
{
    /* A target that is neither a file nor a directory (a FIFO here; a device such as /dev/null
     * for a process with the rights to replace it) is no file to replace. */
    TempDir d;
    ASSERT_FALSE(d.path().empty());
    std::string from = d.file("from"), fifo = d.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_file(from, "new");
    errno = 0;
    EXPECT_EQ(replace_file(from.c_str(), fifo.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_file(from), "new");
    struct stat st;
    // lstat looks at the entry itself, which must still be the FIFO.
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    /* A symbolic link is judged by what it names: to a file, it is replaced as a file is. */
    std::string target = d.file("target"), link = d.file("link");
    write_file(target, "old");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(replace_file(from.c_str(), link.c_str()), 0);
    EXPECT_EQ(read_file(link), "new");
    // The entry called link is now the new file. What it pointed to was not written through and
    // keeps its content.
    EXPECT_EQ(read_file(target), "old");
}

TEST(CompatFiles, RenameNeverReplacesATarget)
{
    TempDir d;
    ASSERT_FALSE(d.path().empty());
    std::string from = d.file("from"), to = d.file("to");

    /* Onto a free name: moved. */
    write_file(from, "one");
    ASSERT_EQ(mox_rename(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(read_file(to), "one");
    EXPECT_EQ(read_file(from), "<missing>");

    /* Onto an existing file: refused, and both files keep their content. */
    write_file(from, "two");
    errno = 0;
    // Plain POSIX rename would silently replace the target here. The test pins down that this
    // wrapper does not.
    EXPECT_EQ(mox_rename(from.c_str(), to.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(from), "two");
    EXPECT_EQ(read_file(to), "one");

    /* replace_file is the way to replace it. */
    ASSERT_EQ(replace_file(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(read_file(to), "two");
}

TEST(CompatFiles, PositionsAndTruncation)
{
    TempDir d;
    std::string f = d.file("pos");
    int fd = mox_open_cloexec(f.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Without this flag, a program started by exec would inherit the open file.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(fd, "hello", 5), 5);
    EXPECT_EQ(mox_fd_getpos(fd), 5);
    EXPECT_EQ(mox_fd_setpos(fd, 2), 0);
    EXPECT_EQ(mox_fd_getpos(fd), 2);
    EXPECT_EQ(mox_fd_seekend(fd), 0);
    EXPECT_EQ(mox_fd_getpos(fd), 5);
    // Empties the file and also moves the position back to 0. Plain ftruncate leaves the position
    // alone, and a later write would then start behind a hole.
    EXPECT_EQ(mox_ftruncate(fd), 0);
    EXPECT_EQ(mox_fd_getpos(fd), 0);
    close(fd);
    EXPECT_EQ(read_file(f), "");
    // The descriptor is closed by now, so asking for its position has to fail.
    EXPECT_EQ(mox_fd_getpos(fd), -1);
    EXPECT_EQ(touch_file(f.c_str()), 0);
    // touch_file does not create a missing file.
    EXPECT_EQ(touch_file(d.file("nothere").c_str()), -1);
}

TEST(CompatFiles, MmapWholeFile)
{
    TempDir d;
    // 10000 is no multiple of the usual 4096-byte page, so a size rounded up to pages would be
    // noticed. The 'y' marks the last byte.
    std::string content(10000, 'x');
    content[9999] = 'y';
    write_file(d.file("full"), content);
    mox_mmap_t *m = mox_mmap_file(d.file("full").c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->size, content.size());
    EXPECT_EQ(std::string(m->data, m->size), content);
    EXPECT_EQ(mox_munmap_file(m), 0);
    // Unmapping null is allowed and counts as success.
    EXPECT_EQ(mox_munmap_file(nullptr), 0);
}

TEST(CompatFiles, MmapEmptyAndMissing)
{
    TempDir d;
    start_capturing();
    write_file(d.file("empty"), "");
    errno = 0;
    // Both cases return null, and only errno tells them apart: ERANGE for an empty file, ENOENT
    // for a missing one.
    EXPECT_EQ(mox_mmap_file(d.file("empty").c_str()), nullptr);
    EXPECT_EQ(errno, ERANGE);

    // Drops what the empty file may have logged, so the counts below belong to the missing one.
    logged.clear();
    errno = 0;
    EXPECT_EQ(mox_mmap_file(d.file("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    flush_pending_log_callbacks();
    EXPECT_EQ(count_logged(LOG_INFO, "Couldn't mmap file"), 1);
    // A missing file is an ordinary event for callers and must not reach the warning level.
    EXPECT_EQ(count_at_or_above(LOG_WARN), 0);

    /* A directory cannot be mapped; that is worth a warning. */
    struct stat st;
    ASSERT_EQ(stat(d.path().c_str(), &st), 0);
    // A directory of size 0 could be taken for the empty file above, so the check needs one with a
    // size.
    if (st.st_size == 0)
        GTEST_SKIP() << "this file system gives directories no size";
    logged.clear();
    errno = 0;
    EXPECT_EQ(mox_mmap_file(d.path().c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(count_logged(LOG_WARN, "Couldn't mmap file"), 1);
}

/* ---- The lock file ---- */

/* In a child: tries the lock without waiting and reports 0 (got it), 1 (locked out) or 2. */
static int child_try_lock(const std::string &path)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The child starts with a copy of the parent's lines. Without this, an old warning would
        // spoil the count below.
        logged.clear();
        // Starts at a value that neither branch accepts, so a call that fails to set it ends in
        // code 2.
        int locked_out = -1;
        mox_lockfile_t *lf = mox_lockfile_lock(path.c_str(), 0, &locked_out);
        int code = 2;
        if (lf && locked_out == 0)
            code = 0;
        else if (!lf && locked_out == 1 && count_at_or_above(LOG_WARN) == 0)
            code = 1;
        if (lf)
            mox_lockfile_unlock(lf);
        // Ends the child at once. If it returned instead, it would run the rest of the test and
        // its copy of the TempDir would delete the parent's directory.
        _exit(code);
    }
    int status = 0;
    // -1 covers a failed fork and a child that did not exit normally, so it cannot be mistaken for
    // one of the child's own codes.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(CompatLock, SecondProcessIsLockedOutUntilUnlock)
{
    TempDir d;
    start_capturing();
    std::string path = d.file("lock");
    int locked_out = -1;
    mox_lockfile_t *lf = mox_lockfile_lock(path.c_str(), 0, &locked_out);
    ASSERT_NE(lf, nullptr);
    EXPECT_EQ(locked_out, 0);
    EXPECT_STREQ(lf->filename, path.c_str());
    // A program started from here must not keep the lock file open after the holder is gone.
    EXPECT_NE(fcntl(lf->fd, F_GETFD) & FD_CLOEXEC, 0);

    EXPECT_EQ(child_try_lock(path), 1);

    /* Another descriptor of the same file closing must not drop the lock. */
    int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    // A classic fcntl record lock would be lost at this point, since closing any descriptor of the
    // file drops the process's locks on it.
    close(other);
    EXPECT_EQ(child_try_lock(path), 1);

    mox_lockfile_unlock(lf);
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << "the lock file stays on disk";
    EXPECT_EQ(child_try_lock(path), 0);
}

TEST(CompatLock, UnopenableFileIsAWarning)
{
    TempDir d;
    start_capturing();
    int locked_out = -1;
    std::string path = d.file("no/such/dir/lock");
    EXPECT_EQ(mox_lockfile_lock(path.c_str(), 0, &locked_out), nullptr);
    // Null alone does not mean that another process has the lock. Callers must look at locked_out,
    // which stays 0 when the file could not be opened.
    EXPECT_EQ(locked_out, 0);
    EXPECT_EQ(count_logged(LOG_WARN, "for locking"), 1);
}

/* The start-up lock of the data directory: a second process waits once, then gives up with
 * exit code 1 while the first keeps the lock. */
namespace
{
// The write end of the child's report pipe, set in the child before it calls try_locking.
int lock_report_fd = -1;
// Stays negative when nobody will let go of the lock, and recording_sleep then returns at once.
int lock_release_fd = -1;

/* In the second process: reports the wait and, when asked to, waits for the first to let go. */
void recording_sleep(int msec)
{
    char line[32];
    int n = snprintf(line, sizeof(line), "slept %d\n", msec);
    (void)!write(lock_report_fd, line, (size_t)n);
    if (lock_release_fd >= 0) {
        // Blocks until the parent has unlocked and sent its byte. This fixes the order of the two
        // processes without any real waiting time, and the read also ends if the parent closes its
        // end.
        char c;
        (void)!read(lock_release_fd, &c, 1);
    }
}

// The options get their own copy of the path. The caller frees them with or_options_free.
or_options_t *options_with_datadir(const std::string &dir)
{
    or_options_t *o = options_new();
    o->DataDirectory = mox_strdup(dir.c_str());
    return o;
}

// Returns only at end of input, that is, once every write end of the pipe is closed.
std::string read_all_from(int fd)
{
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, (size_t)n);
    return out;
}

// Counts matches that do not overlap. The needle must not be empty, because the search would then
// never move on.
int count_of(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t pos = hay.find(needle); pos != std::string::npos;
         pos = hay.find(needle, pos + needle.size()))
        ++n;
    return n;
}

/* Runs try_locking(options, 1) in a child whose log lines and waits go to the returned text;
 * *code gets the child's exit code. With release_first given, the parent unlocks it (and sets it
 * to null) while the child waits. */
std::string second_process_try_locking(const or_options_t *options, mox_lockfile_t **release_first,
                                       int *code)
{
    int report[2], release[2];
    if (pipe(report) < 0 || pipe(release) < 0)
        return "<pipe failed>";
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        // While the child held this end open itself, its read in recording_sleep could never see
        // the end of input.
        close(release[1]);
        lock_report_fd = report[1];
        lock_release_fd = release_first ? release[0] : -1;
        log_severity_list_t sev;
        set_log_severity_config(LOG_INFO, LOG_ERR, &sev);
        add_stream_log(&sev, "<test>", report[1]);
        try_locking_set_sleep_for_testing(recording_sleep);
        // With 1 as second argument, a lock that is still held after the wait makes try_locking
        // end the process itself with code 1. The next line is then not reached.
        int r = try_locking(options, 1);
        // 3 is used for failure because 1 already stands for the exit inside try_locking.
        _exit(r == 0 && have_lockfile() ? 0 : 3);
    }
    // The parent has to give up its copy of the write end, or reading the report would never come
    // to an end.
    close(report[1]);
    close(release[0]);
    if (release_first) {
        /* Wait until the child has started its wait, then let go. */
        std::string got;
        char c;
        // Reads single bytes until the wait is announced. If the child ends without waiting, read
        // returns 0 and the loop stops as well.
        while (got.find("slept") == std::string::npos && read(report[0], &c, 1) == 1)
            got += c;
        // Unlock first and send the byte afterwards: the other way round, the child could wake up
        // and try again while the lock is still held.
        mox_lockfile_unlock(*release_first);
        *release_first = nullptr;
        (void)!write(release[1], "x", 1);
        // The pipe is emptied before waitpid, since a child stuck writing to a full pipe would
        // never exit.
        std::string rest = read_all_from(report[0]);
        close(report[0]);
        close(release[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return got + rest;
    }
    // As in the branch above, read to the end first and collect the child only then.
    std::string out = read_all_from(report[0]);
    close(report[0]);
    close(release[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}
} // namespace

TEST(CompatLock, TryLockingKeepsAHeldLock)
{
    TempDir d;
    start_capturing();
    or_options_t *options = options_with_datadir(d.path());
    ASSERT_EQ(try_locking(options, 1), 0);
    ASSERT_TRUE(have_lockfile());
    // The process holds the lock already, so a second call succeeds without waiting for itself.
    EXPECT_EQ(try_locking(options, 1), 0);
    EXPECT_EQ(child_try_lock(d.file("lock")), 1);
    release_lockfile();
    EXPECT_FALSE(have_lockfile());
    // Releasing with no lock held is allowed.
    release_lockfile();
    EXPECT_EQ(child_try_lock(d.file("lock")), 0);
    or_options_free(options);
}

TEST(CompatLock, SecondDaemonWaitsOnceThenExitsWithOne)
{
    TempDir d;
    start_capturing();
    or_options_t *options = options_with_datadir(d.path());
    /* The first process holds the data directory's lock. */
    int locked_out = 0;
    // The lock is taken directly and not by try_locking. A forked child inherits that module's
    // state, would find the lock already held, and would return 0 without waiting.
    mox_lockfile_t *first = mox_lockfile_lock(d.file("lock").c_str(), 0, &locked_out);
    ASSERT_NE(first, nullptr);

    int code = -1;
    std::string out = second_process_try_locking(options, nullptr, &code);
    EXPECT_EQ(code, 1) << out;
    EXPECT_EQ(count_of(out, "It looks like another Mox process is running with the same data "
                            "directory.  Waiting 5 seconds to see if it goes away."),
              1)
        << out;
    // The wait is passed in milliseconds, so the 5 seconds of the message appear as 5000.
    EXPECT_EQ(count_of(out, "slept 5000\n"), 1) << out;
    EXPECT_EQ(count_of(out, "No, it's still there.  Exiting."), 1) << out;

    /* The first process still holds the lock. */
    EXPECT_EQ(child_try_lock(d.file("lock")), 1);
    mox_lockfile_unlock(first);
    or_options_free(options);
}

TEST(CompatLock, SecondDaemonStartsWhenTheFirstGoesAwayDuringTheWait)
{
    TempDir d;
    start_capturing();
    or_options_t *options = options_with_datadir(d.path());
    int locked_out = 0;
    mox_lockfile_t *first = mox_lockfile_lock(d.file("lock").c_str(), 0, &locked_out);
    ASSERT_NE(first, nullptr);
    int code = -1;
    std::string out = second_process_try_locking(options, &first, &code);
    EXPECT_EQ(first, nullptr);
    // 0 means the child's second attempt succeeded and it then held the lock itself.
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(count_of(out, "slept 5000\n"), 1) << out;
    EXPECT_EQ(count_of(out, "No, it's still there."), 0) << out;
    or_options_free(options);
}

TEST(CompatLock, NoWaitWithoutErrIfLocked)
{
    TempDir d;
    start_capturing();
    std::string path = d.file("lock");
    int locked_out = 0;
    mox_lockfile_t *lf = mox_lockfile_lock(path.c_str(), 0, &locked_out);
    ASSERT_NE(lf, nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        /* The holder is our parent: without err_if_locked we fail at once. */
        or_options_t *options = options_with_datadir(d.path());
        // Any attempt to wait ends the child with code 4, which the parent would see as a failure.
        try_locking_set_sleep_for_testing([](int) { _exit(4); });
        int r = try_locking(options, 0);
        _exit(r == -1 && !have_lockfile() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    mox_lockfile_unlock(lf);
}

/* ---- System facts ---- */

TEST(CompatSystem, UnameIsComputedOnce)
{
    const char *u = get_uname();
    ASSERT_NE(u, nullptr);
    EXPECT_GT(strlen(u), 0u);
    EXPECT_LT(strlen(u), 256u);
    // Compares the pointers and not the text: repeated calls must hand out the same string.
    EXPECT_EQ(get_uname(), u);
}

TEST(CompatSystem, NumCpusFromDetected)
{
    start_capturing();
    // Counts above 16 are cut to 16, and zero or less gives -1. The largest 32-bit int is refused
    // as well, while the value one below it is still cut to 16.
    struct {
        long detected;
        int expected;
    } cases[] = {{1, 1},  {2, 2},   {16, 16},          {17, 16},         {24, 16},
                 {0, -1}, {-1, -1}, {2147483646L, 16}, {2147483647L, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(compute_num_cpus_from_detected_(c.detected), c.expected) << c.detected;

    logged.clear();
    EXPECT_EQ(compute_num_cpus_from_detected_(24), 16);
    // The cut from 24 to 16 has to be announced once to the user.
    EXPECT_EQ(count_logged(LOG_NOTICE, "I detected that you have 24 CPUs"), 1);

    int n = compute_num_cpus();
    // The real machine is unknown to the test, so only the allowed range can be checked: -1, or 1
    // to 16.
    EXPECT_TRUE(n == -1 || (n >= 1 && n <= 16)) << n;
    EXPECT_EQ(compute_num_cpus(), n);
}

// Together with memory_query_value this scripts the next answer of fake_memory_query. The fake
// fills in the value even when it reports failure.
static int memory_query_result;
static uint64_t memory_query_value;
static int fake_memory_query(uint64_t *out)
{
    *out = memory_query_value;
    return memory_query_result;
}

TEST(CompatSystem, TotalMemoryKeepsLastKnownValue)
{
    // Starts at 1 so that the 0 checked below must have been written by the call.
    size_t mem = 1;
    /* Never known: -1 and 0. */
    set_total_system_memory_query_for_testing_(fake_memory_query);
    memory_query_result = -1;
    EXPECT_EQ(get_total_system_memory(&mem), -1);
    EXPECT_EQ(mem, 0u);
    // A successful query that reports 0 bytes counts as not known either.
    memory_query_result = 0;
    memory_query_value = 0;
    EXPECT_EQ(get_total_system_memory(&mem), -1);

    // The order of the steps matters: from this first real value on, the function has something to
    // fall back on, so the "never known" cases must come before it. 1 << 33 is 8 GiB and does not
    // fit into 32 bits.
    memory_query_value = 1ull << 33;
    EXPECT_EQ(get_total_system_memory(&mem), 0);
    EXPECT_EQ(mem, (size_t)(1ull << 33));
    /* A later failure or a report of 0 gives the cached value. */
    memory_query_result = -1;
    // Cleared so that the old value cannot be left over from the previous call.
    mem = 0;
    EXPECT_EQ(get_total_system_memory(&mem), 0);
    EXPECT_EQ(mem, (size_t)(1ull << 33));
    memory_query_result = 0;
    memory_query_value = 0;
    EXPECT_EQ(get_total_system_memory(&mem), 0);
    EXPECT_EQ(mem, (size_t)(1ull << 33));

    // Takes the fake out again so that later callers do not get its answers.
    set_total_system_memory_query_for_testing_(nullptr);
    EXPECT_EQ(get_total_system_memory(&mem), 0);
    EXPECT_GT(mem, 0u);
}

TEST(CompatSystem, HostnameDiskSpaceEnvironment)
{
    char name[256];
    ASSERT_EQ(mox_gethostname(name, sizeof(name)), 0);
    EXPECT_GT(strlen(name), 0u);

    TempDir d;
    EXPECT_GE(mox_get_avail_disk_space(d.path().c_str()), 0);
    EXPECT_EQ(mox_get_avail_disk_space(d.file("missing/x").c_str()), -1);

    setenv("MOX_COMPAT_TEST_VAR", "v1", 1);
    bool found = false;
    // The environment is an array of "NAME=value" strings that ends with a null pointer.
    for (char **e = get_environment(); e && *e; ++e)
        if (!strcmp(*e, "MOX_COMPAT_TEST_VAR=v1"))
            found = true;
    EXPECT_TRUE(found);
    // Removed again, since the environment is shared by the whole test process.
    unsetenv("MOX_COMPAT_TEST_VAR");
}

/* ---- Passphrases ---- */

TEST(CompatGetpass, LineEditing)
{
    // The buffer size sets two limits: at most buflen - 1 characters are kept, and their bytes
    // plus the NUL must fit. Each accented letter here takes 2 bytes, so one with "ab" needs 5: it
    // fails with 4 and returns 4 with 5. The result counts bytes, and an empty line is -1. Some
    // literals are split because a hex escape would swallow a following letter such as 'c'.
    struct {
        std::string input;
        size_t buflen;
        ssize_t result;
        const char *text;
    } cases[] = {
        {"ab\bc\n", 32, 2, "ac"},
        {"ab\x7f"
         "c\r",
         32, 2, "ac"},
        {"\n", 32, -1, ""},
        {"", 32, -1, ""},
        {"\b\bx\n", 32, 1, "x"},
        {"secret", 32, 6, "secret"}, /* end of input ends the line */
        {"ab\x03"
         "cd\n",
         32, -1, ""},                /* Ctrl-C */
        {"abcdef\n", 4, 3, "abc"},   /* capacity ends the line */
        {"a\x1b[Ab\n", 32, 2, "ab"}, /* an arrow key is dropped */
        {"a\x1b[1;5Cb\n", 32, 2, "ab"},
        {"\xc3\xa9t\xc3\xa9\n", 32, 5, "\xc3\xa9t\xc3\xa9"},
        {"a\xc3\xa9\x7f\n", 32, 1, "a"}, /* backspace removes the whole character */
        {"\xff\n", 32, -1, ""},
        {"\xc0\xaf\n", 32, -1, ""}, /* overlong form */
        /* The capacity counts characters; kept characters whose text does not fit the output
         * fail rather than come back cut short. */
        {"\xc3\xa9"
         "abc\n",
         4, -1, ""},
        {"\xc3\xa9\xc3\xa9x\n", 3, -1, ""},
        {"\xc3\xa9"
         "ab\n",
         5, 4, "\xc3\xa9"
                "ab"},
        {"ab\xe2\x82\xac\x7f"
         "c\n",
         5, 3, "abc"}, /* a removed character frees its room again */
    };
    for (const auto &c : cases) {
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(write(in[1], c.input.data(), c.input.size()), (ssize_t)c.input.size());
        // Closing the write end lets the row without a line feed reach the end of input instead of
        // waiting forever.
        close(in[1]);
        std::vector<char> buf(c.buflen, '#');
        ssize_t r = mox_getpass_fd_(in[0], out[1], "Pass: ", buf.data(), c.buflen);
        close(in[0]);
        // Closed before the prompt is read back, so a prompt that was never written gives 0 bytes
        // and not a hang.
        close(out[1]);
        char prompt[16] = {0};
        EXPECT_EQ(read(out[0], prompt, sizeof(prompt) - 1), 6);
        EXPECT_STREQ(prompt, "Pass: ");
        close(out[0]);
        EXPECT_EQ(r, c.result) << c.input;
        // After a failure, the content of the buffer is not checked.
        if (c.result >= 0) {
            EXPECT_STREQ(buf.data(), c.text) << c.input;
        }
    }
}

/* ---- Missing features ---- */

TEST(CompatStubs, ResultsCallersRelyOn)
{
    start_capturing();
    EXPECT_EQ(switch_id("nobody"), -1);
    EXPECT_EQ(count_logged(LOG_WARN, "Switching users is unsupported on your OS."), 1);
    EXPECT_EQ(have_capability_support(), 0);
    EXPECT_EQ(mox_disable_debugger_attach(), -1);

    logged.clear();
    // Only the first call in the process tries and warns. Later ones return 1, so this pair of
    // checks needs an untouched state.
    EXPECT_EQ(mox_mlockall(), -1);
    EXPECT_EQ(mox_mlockall(), 1);
    EXPECT_EQ(count_logged(LOG_WARN, "Unable to lock memory pages."), 1);

    sandbox_cfg_t *cfg = sandbox_cfg_new();
    // The configuration is null, and the calls below have to accept that.
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(sandbox_cfg_allow_open_filename(&cfg, "/x"), 0);
    EXPECT_EQ(sandbox_cfg_allow_rename(&cfg, "/x", "/y"), 0);
    // Reports success although no sandbox runs, so callers must ask sandbox_is_active to learn
    // whether they are confined.
    EXPECT_EQ(sandbox_init(cfg), 0);
    EXPECT_EQ(sandbox_is_active(), 0);

    EXPECT_EQ(configure_backtrace_handler("1.2.3"), 0);
    EXPECT_EQ(configure_backtrace_handler(nullptr), 0);
    clean_up_backtrace_handler();
}
