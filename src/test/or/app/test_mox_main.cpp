/*
 * Checks how the program starts and stops: exit-code mapping, quiet level, the one-shot commands,
 * refused starts, SIGPIPE handling, and the daemon's start-up and clean-up. The command cases go
 * through run_mox, which forks, runs mox_main in the child with both output streams sent into
 * pipes, and hands the parent the exit code and the text to compare. Forking gives each run its
 * own copy of the process-wide state and lets the child really exit. The mapping and quiet-level
 * cases call their functions directly, and the daemon case forks by itself because it has to look
 * at state between mox_init and mox_cleanup.
 */
#define MOX_MAIN_PRIVATE
#include "or/config/config_files.h"
#include "or/app/mox_main.h"
#include "or/mainloop/main_loop.h"
#include "common/compat.h"
#include "common/log.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/config_load.h"
#include "or/config/confparse.h"
#include "or/or.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

class TempDir
{
  public:
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer with a
    // closing null. If it fails, path_ stays empty.
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mox_main_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~TempDir()
    {
        // An empty path means that no directory was made, so there is nothing to remove.
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            (void)!system(cmd.c_str());
        }
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

struct RunResult {
    // -1 lies outside the 0 to 255 that an exit status can hold, so it can't be mistaken for a
    // code the child returned. It is the result when the pipes can't be made and when a signal
    // ended the child.
    int code = -1;
    std::string out;
    std::string err;
};

/* What a child checks after the run, folded into its exit code so that the parent sees it. */
enum AfterRun { NOTHING, SIGPIPE_IGNORED };

/* Runs mox_main in a child process with its standard output and error captured, and exits the
 * child the way the program does, so that the sanitizer's leak check at exit decides the code
 * as well. */
RunResult run_mox(std::initializer_list<std::string> args, AfterRun after = NOTHING)
{
    RunResult res;
    int out[2], err[2];
    if (pipe(out) < 0 || pipe(err) < 0)
        return res;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // Once dup2 has copied the write ends, the originals can go. The pipes then reach end of
        // file as soon as the child's standard output and error close.
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        std::vector<std::string> argv_s = {"mox"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // The pointers refer to the strings inside argv_s, so argv_s must not change after this
        // loop.
        for (auto &a : argv_s)
            argv.push_back(a.data());
        // The closing null is there as in main's argv; the count passed below comes from argv_s
        // and leaves it out.
        argv.push_back(nullptr);
        int code = mox_exit_code(mox_main((int)argv_s.size(), argv.data()));
        // Flush now: a child killed by SIGPIPE in the check below would not reach exit, and its
        // buffered output would be lost.
        fflush(stdout);
        if (after == SIGPIPE_IGNORED) {
            /* A write to a pipe whose reader is gone must fail with EPIPE, not kill us. */
            int p[2];
            if (pipe(p) < 0)
                exit(97);
            // With the read end closed, the write has no reader. Under the default action SIGPIPE
            // would end the child here and the parent would see -1; 97 and 98 tell a failed pipe
            // from a write with some other result.
            close(p[0]);
            errno = 0;
            ssize_t w = write(p[1], "x", 1);
            if (w != -1 || errno != EPIPE)
                exit(98);
            close(p[1]);
        }
        exit(code);
    }
    // The parent has to drop its own write ends, or the pipes would stay open after the child
    // exits and the loop below would not see end of file.
    close(out[1]);
    close(err[1]);
    // Both pipes are polled together. A child that fills one pipe blocks until it is read, so
    // reading the streams one after the other could stall both processes.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    /* Bounded: a child that hangs for a minute fails the test rather than blocking it. */
    for (int rounds = 0; open_fds > 0 && rounds < 6000; ++rounds) {
        // 6000 rounds of at most 10 ms add up to about 60 seconds of waiting. A round that finds
        // data returns sooner but still counts.
        if (poll(fds, 2, 10) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can come without POLLIN when the writer closes an empty pipe, and it must
            // lead to a read as well so that end of file is noticed. A finished stream has fd -1,
            // which poll skips.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                (i == 0 ? res.out : res.err).append(buf, (size_t)n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    if (open_fds > 0) {
        // waitpid below would block on a child that is still running, so it is killed first; a
        // killed child gives -1.
        kill(pid, SIGKILL);
        for (auto &f : fds)
            if (f.fd >= 0)
                close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    res.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

std::string hex_of(const unsigned char *b, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

} // namespace

TEST(MoxMain, ExitCodeMapping)
{
    // Results from 0 to 255 pass through and the rest become 1. Cutting 256, -256 or INT_MIN to
    // its low eight bits would give 0, which the caller would read as success.
    struct {
        int result;
        int code;
    } cases[] = {{0, 0},  {1, 1},    {2, 2},       {255, 255},  {256, 1},
                 {-1, 1}, {-256, 1}, {INT_MAX, 1}, {INT_MIN, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(mox_exit_code(c.result), c.code) << c.result;
}

TEST(MoxMain, QuietLevelFromSwitches)
{
    // The later of --hush (1) and --quiet (2) wins. Commands such as --version raise the level to
    // at least 1 without lowering a 2, --dump-config raises it to 2, and --verify-config leaves it
    // at 0.
    struct {
        std::vector<std::string> args;
        int level;
    } cases[] = {
        {{}, 0},
        {{"--hush", "--quiet"}, 2},
        {{"--quiet", "--hush"}, 1},
        {{"--version"}, 1},
        {{"--hush", "--help"}, 1},
        {{"--quiet", "--version"}, 2},
        {{"--dump-config", "short"}, 2},
        {{"--hash-password", "x"}, 1},
        {{"-h"}, 1},
        {{"--library-versions"}, 1},
        {{"--list-moxrc-options"}, 1},
        {{"--verify-config"}, 0},
        {{"DataDirectory", "--quiet"}, 0}, /* a value, not a switch */
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv_s = {"mox"};
        argv_s.insert(argv_s.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (auto &a : argv_s)
            argv.push_back(a.data());
        config_line_t *lines = nullptr, *only = nullptr;
        ASSERT_EQ(config_parse_commandline((int)argv.size(), argv.data(), 1, &lines, &only), 0);
        EXPECT_EQ(quiet_level_from_cmdline(only), c.level) << testing::PrintToString(c.args);
        // Both lists belong to the caller after a successful parse.
        config_free_lines(lines);
        config_free_lines(only);
    }
}

TEST(MoxMain, VerifyConfigObeysQuietLevel)
{
    TempDir d;
    RunResult r = run_mox({"--verify-config", "DataDirectory", d.path()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Configuration was valid\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "[notice] Mox v")) << "the banner goes to the start-up log";

    r = run_mox({"--verify-config", "--quiet", "DataDirectory", d.path()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");

    r = run_mox({"--hush", "--verify-config", "DataDirectory", d.path()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(contains(r.out, "Configuration was valid"));
    EXPECT_FALSE(contains(r.out, "[notice]"));

    /* A one-shot command neither creates nor locks the data directory. */
    std::string missing = d.path() + "/not-made";
    r = run_mox({"--verify-config", "DataDirectory", missing});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    struct stat st;
    // stat has to fail here, which shows that the run left no directory behind.
    EXPECT_NE(stat(missing.c_str(), &st), 0);
}

TEST(MoxMain, DumpConfig)
{
    TempDir d;
    RunResult r = run_mox({"--dump-config", "short", "DataDirectory", d.path()});
    EXPECT_EQ(r.code, 0) << r.err;
    // Comparing the whole output also shows that no log line is mixed into the dump.
    EXPECT_EQ(r.out, "DataDirectory " + d.path() + "\n");
    r = run_mox({"--dump-config", "full", "DataDirectory", d.path()});
    EXPECT_EQ(r.code, 0) << r.err;
    // The leading newline in the searched text means that at least one other line comes before
    // this one, unlike in the short form.
    EXPECT_NE(r.out.find("\nDataDirectory " + d.path() + "\n"), std::string::npos) << r.out;

    r = run_mox({"--dump-config", "bogus", "DataDirectory", d.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "No valid argument to --dump-config found!\n"
                     "Please select 'short', 'non-builtin', or 'full'.\n");
    EXPECT_EQ(r.out, "");

    r = run_mox({"DataDirectory", d.path(), "--dump-config"});
    EXPECT_EQ(r.code, 1) << "no argument at all is a bad argument too";
}

TEST(MoxMain, HashPassword)
{
    RunResult r = run_mox({"--hash-password", "my secret"});
    ASSERT_EQ(r.code, 0) << r.err;
    // "16:" is followed by 58 hex digits, that is 29 bytes: 8 of salt, 1 count byte and 20 of
    // SHA-1 digest. The last character is the newline.
    ASSERT_EQ(r.out.size(), 3u + 58u + 1u) << r.out;
    ASSERT_EQ(r.out.substr(0, 3), "16:");
    ASSERT_EQ(r.out.back(), '\n');
    std::string hex = r.out.substr(3, 58);
    // The salt fills digits 0 to 15, so the count byte sits at 16 and 17. In OpenPGP's salted and
    // iterated scheme 0x60 stands for (16 + 0) << (6 + 6) = 65536 bytes.
    EXPECT_EQ(hex.substr(16, 2), "60") << "count byte";
    for (char c : hex)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << hex;

    /* The key is SHA-1 over salt||secret repeated until 65536 bytes went in. */
    unsigned char salt[8];
    for (int i = 0; i < 8; ++i)
        salt[i] = (unsigned char)strtoul(hex.substr((size_t)i * 2, 2).c_str(), nullptr, 16);
    std::string block(reinterpret_cast<char *>(salt), 8);
    block += "my secret";
    std::string stream;
    // A block is 8 + 9 = 17 bytes. 3855 blocks make 65535 bytes, so one more is added and the
    // resize keeps just its first byte.
    while (stream.size() < 65536)
        stream += block;
    stream.resize(65536);
    unsigned char md[20];
    unsigned int mdlen = 0;
    ASSERT_EQ(EVP_Digest(stream.data(), stream.size(), md, &mdlen, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(hex.substr(18), hex_of(md, 20));

    RunResult r2 = run_mox({"--hash-password", "my secret"});
    EXPECT_NE(r2.out, r.out) << "each hash has its own salt";
}

TEST(MoxMain, RefusedStartsExitWithOne)
{
    TempDir d;
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"DataDirectory"}, "Command-line option 'DataDirectory' with no value. Failing."},
        {{"NoSuchOption", "1"}, "Unknown option 'NoSuchOption'.  Failing."},
        {{"--newpass", "--verify-config"}, "--newpass specified without --keygen!"},
        {{"--no-passphrase", "--verify-config"}, "--no-passphrase specified without --keygen!"},
        {{"--keygen", "--no-passphrase", "--passphrase-fd", "3"},
         "--no-passphrase specified with --passphrase-fd!"},
        {{"--verify-config", "--passphrase-fd", "3"},
         "--passphrase-fd specified without --keygen!"},
        {{"--keygen", "--passphrase-fd", "x3"}, "Invalid --passphrase-fd value \"x3\""},
        {{"--keygen", "--passphrase-fd", "2147483648"}, "Invalid --passphrase-fd value"},
        {{"--verify-config", "--master-key", "k"}, "--master-key without --keygen!"},
        {{"--list-fingerprint", "--hush"}, "Clients don't have long-term identity keys. Exiting."},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        RunResult r;
        // run_mox takes an initializer_list, which can't be built from a vector at run time, so
        // each length is spelled out. A row with more than four arguments would need its own case.
        switch (args.size()) {
        case 1:
            // The lone option must stay last: a DataDirectory argument after it would be taken as
            // its missing value.
            r = run_mox({args[0]});
            break;
        case 2:
            r = run_mox({args[0], args[1], "DataDirectory", d.path()});
            break;
        case 3:
            r = run_mox({args[0], args[1], args[2], "DataDirectory", d.path()});
            break;
        default:
            r = run_mox({args[0], args[1], args[2], args[3], "DataDirectory", d.path()});
            break;
        }
        EXPECT_EQ(r.code, 1) << testing::PrintToString(c.args) << r.out << r.err;
        // These refusals are looked for on standard output, whereas the --dump-config complaint
        // above goes to standard error.
        EXPECT_TRUE(contains(r.out, c.message)) << testing::PrintToString(c.args) << r.out;
    }
}

TEST(MoxMain, SigpipeIsIgnoredFromStartUp)
{
    TempDir d;
    RunResult r =
        run_mox({"--verify-config", "--quiet", "DataDirectory", d.path()}, SIGPIPE_IGNORED);
    EXPECT_EQ(r.code, 0) << "98: EPIPE was not returned, -1: killed by a signal";
}

/* The daemon's start-up takes the lock and creates the data directory; its clean-up (without the
 * loop) gives the lock back and frees every module's state, logs last, with nothing leaked. */
TEST(MoxMain, DaemonStartUpAndCleanup)
{
    TempDir d;
    std::string datadir = d.path() + "/data";
    pid_t pid = fork();
    if (pid == 0) {
        /* The system picks the SOCKS port: a fixed one may be taken on this machine. */
        std::vector<std::string> argv_s = {
            "mox", "--quiet", "SocksPort", "127.0.0.1:auto", "DataDirectory", datadir};
        std::vector<char *> argv;
        for (auto &a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        init_logging(0);
        // The exit codes 10 to 14 name the step that failed, since the parent sees nothing else of
        // the child.
        if (mox_init((int)argv_s.size(), argv.data()) < 0)
            exit(10);
        if (!have_lockfile())
            exit(11);
        struct stat st;
        // The mask 0077 covers the group and other permission bits: the directory must be open to
        // its owner alone.
        if (stat(datadir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0077))
            exit(12);
        mox_cleanup();
        if (have_lockfile())
            exit(13);
        // Taking the lock again by hand shows that the clean-up left the lock file free to use.
        int locked_out = 0;
        std::string lock = datadir + "/lock";
        mox_lockfile_t *lf = mox_lockfile_lock(lock.c_str(), 0, &locked_out);
        if (!lf)
            exit(14);
        mox_lockfile_unlock(lf);
        // exit does not unwind the stack, so the child's copy of d is not destroyed and the parent
        // alone removes the directory.
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
