/* Tests of the file layer: the configuration-line syntax, whole-file reads and their limits,
 * atomic replacement (also when the writer dies half-way), private directories and modes. */
#define FILES_PRIVATE
#include "common/files.h"

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Null until the environment below has run, so it may be used inside tests but not in static
// initialisers.
log_capture *g_log = nullptr; /* created once logging is up, kept for the run */

class LogCapture : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // Logging has to be up before the capture is created.
        init_logging(1);
        g_log = new log_capture;
    }
};
// The initialiser registers the environment before main starts the tests; the variable exists just
// to make that call happen. googletest owns the object and deletes it.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new LogCapture);

// Looks through what was captured since the last clear. The severity has to match exactly, so a
// message logged at another level does not count.
bool logged(int severity, const std::string &needle)
{
    for (const auto &l : g_log->lines()) {
        if (l.severity == severity && l.msg.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

/* A fresh directory per test, removed afterwards. */
class FilesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Drops messages from earlier tests, which could otherwise satisfy a check in this one.
        g_log->clear();
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/mox_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // Some tests leave directories with reduced modes such as 0500, so the owner's rights are
        // restored before the removal. The semicolon lets rm run even if chmod fails, and the
        // status checked is that of rm.
        std::string cmd = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        // The hook is global and would otherwise still be called by the writes of the next test.
        files_step_hook_for_testing = nullptr;
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// Reads with plain stdio so that the results do not depend on the code under test. The marker for
// a file that cannot be opened keeps it apart from an empty one.
std::string slurp(const std::string &fname)
{
    FILE *f = fopen(fname.c_str(), "rb");
    if (!f)
        return "<missing>";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

// A failed ASSERT returns from this helper alone and the caller goes on, though the test is still
// marked as failed.
void put(const std::string &fname, const std::string &content)
{
    FILE *f = fopen(fname.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    // Buffered data may reach the file only at fclose, so a write error can first show here.
    ASSERT_EQ(fclose(f), 0);
}

unsigned mode_of(const std::string &fname)
{
    struct stat st;
    // The failure value has bits outside 07777, so it can never equal a real mode.
    if (stat(fname.c_str(), &st) < 0)
        return 0xffffffff;
    return st.st_mode & 07777;
}

bool exists(const std::string &fname)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing too.
    return lstat(fname.c_str(), &st) == 0;
}

/* ---- Configuration-line syntax ---- */

struct line_case {
    const char *input;
    const char *key;   /* null: the end of the text */
    const char *value; /* for errors: the error text */
    const char *rest;  /* where the next line starts; null: a syntax error */
};

// A doubled backslash in these literals is a single one in the text. A continuation removes just
// the backslash and the newline: with "Key a\\\n  b" the two blanks before b stay, which gives "a
// b".
const line_case kLineCases[] = {
    {"Key value", "Key", "value", ""},
    {"Key value\nNext x", "Key", "value", "Next x"},
    {"  \n\t Key\t  value with  blanks  \t\n", "Key", "value with  blanks", ""},
    {"Key value # comment\nNext 1", "Key", "value", "Next 1"},
    {"Key value#comment", "Key", "value", ""},
    {"# only\n   # comments\n\n", nullptr, nullptr, ""},
    {"", nullptr, nullptr, ""},
    {"Key", "Key", "", ""},
    {"Key\nNext 1", "Key", "", "Next 1"},
    {"Key#comment\nNext 1", "Key", "", "Next 1"},
    /* A key that ends in a continuation: the value begins on the next line. */
    {"Key\\\nvalue", "Key", "value", ""},
    /* The continuation and the comment line go; the value goes on. */
    {"Key a \\\n# comment\nb", "Key", "a b", ""},
    {"Key a\\\n  b\\\n  c\nNext 1", "Key", "a  b  c", "Next 1"},
    /* Once continued, a comment at the end of a line also runs into the next line. */
    {"Key a\\\nb # c\nd\nNext 1", "Key", "ab d", "Next 1"},
    /* A continuation at the very end leaves no backslash behind. */
    {"Key a \\\n", "Key", "a", ""},
    {"Key a\\\n\nNext 1", "Key", "a", "Next 1"},
    /* A backslash not followed by a newline is plain text. */
    {"Key C:\\dir\\", "Key", "C:\\dir\\", ""},
    {"Key \"quoted value\"", "Key", "quoted value", ""},
    {"Key \"a\\x41\\101\" # comment\nNext 1", "Key", "aAA", "Next 1"},
    {"Key \"\\n\\r\\t\\\\\\\"\\'\"", "Key", "\n\r\t\\\"'", ""},
    {"Key \"\\1x\\12y\\377\"", "Key", "\001x\ny\377", ""},
    {"Key \"\\XfF\"", "Key", "\377", ""},
    {"Key \"\" \t\nNext 1", "Key", "", "Next 1"},
    {"Key \"# not a comment\"", "Key", "# not a comment", ""},
    {"Key \"unterminated", "Key", "Invalid escape sequence in quoted string", nullptr},
    {"Key \"broken\nline\"", "Key", "Invalid escape sequence in quoted string", nullptr},
    {"Key \"a\" b", "Key", "Excess data after quoted string", nullptr},
    {"Key \"\\777\"", "Key", "Invalid escape sequence in quoted string", nullptr},
    {"Key \"\\400\"", "Key", "Invalid escape sequence in quoted string", nullptr},
    {"Key \"\\?\"", "Key", "Invalid escape sequence in quoted string", nullptr},
    {"Key \"\\x4\"", "Key", "Invalid escape sequence in quoted string", nullptr},
    {"Key \"\\xg0\"", "Key", "Invalid escape sequence in quoted string", nullptr},
    /* A decoded NUL would cut the value short. */
    {"Key \"a\\0b\"", "Key", "Invalid escape sequence in quoted string", nullptr},
    {"Key \"a\\x00\"", "Key", "Invalid escape sequence in quoted string", nullptr},
    /* Nothing can be written back for a key that is empty. */
    {"\\\nvalue", nullptr, "Line with an empty key", nullptr},
    /* Keys end at any white space, values skip only blanks and tabs. */
    {"Key\vvalue", "Key", "\vvalue", ""},
    {"Key\r\n", "Key", "", ""},
    {"\"Key value", "\"Key", "value", ""},
};

TEST(ConfigLine, Table)
{
    for (const auto &c : kLineCases) {
        SCOPED_TRACE(c.input);
        // Both start as null so that the end of the text, which must leave them unset, can be told
        // from a line with an empty value.
        char *k = nullptr, *v = nullptr;
        const char *err = nullptr;
        const char *rest = parse_config_line_from_str_verbose(c.input, &k, &v, &err);
        // For a syntax error the value column holds the expected message, and the key is compared
        // only where the table names one.
        if (!c.rest) {
            EXPECT_EQ(rest, nullptr);
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(err, c.value);
            if (c.key) {
                EXPECT_STREQ(k, c.key);
            }
        } else {
            ASSERT_NE(rest, nullptr);
            EXPECT_STREQ(rest, c.rest);
            if (c.key) {
                EXPECT_STREQ(k, c.key);
                EXPECT_STREQ(v, c.value);
            } else {
                EXPECT_EQ(k, nullptr);
                EXPECT_EQ(v, nullptr);
            }
        }
        // Runs for each row, including those where nothing was stored; the parsed strings belong
        // to the caller.
        mox_free(k);
        mox_free(v);
    }
}

TEST(ConfigLine, WalksAWholeText)
{
    const char *text = "# header\n"
                       "A 1\n"
                       "\n"
                       "B \"two words\"  # why\n"
                       "C three \\\n"
                       "  lines \\\n"
                       "  here\n"
                       "D\n";
    const char *const want[][2] = {
        {"A", "1"}, {"B", "two words"}, {"C", "three   lines   here"}, {"D", ""}};
    const char *p = text;
    // Each call starts where the last one stopped, so a wrong rest pointer would spoil all the
    // following lines. The value of C keeps the blank before each backslash and the two that begin
    // the next line, which makes three between words.
    for (const auto &w : want) {
        char *k = nullptr, *v = nullptr;
        p = parse_config_line_from_str_verbose(p, &k, &v, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(k, w[0]);
        EXPECT_STREQ(v, w[1]);
        mox_free(k);
        mox_free(v);
    }
    char *k = nullptr, *v = nullptr;
    // At the end of the text the parser returns a pointer to the terminator and no key. Null is
    // kept for errors, so a loop has to test for both.
    p = parse_config_line_from_str_verbose(p, &k, &v, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, '\0');
    EXPECT_EQ(k, nullptr);
}

/* Every prefix of a text parses or fails cleanly, never reads past its end, and a prefix cut
 * inside a quoted string is an error. */
TEST(ConfigLine, TruncationSweep)
{
    const std::string text = "Alpha 1\nBeta \"q \\x41\\101 \\\"x\\\"\" # c\nGamma a\\\n#c\nb\n"
                             "Delta\\\nvalue\n";
    for (size_t n = 0; n <= text.size(); ++n) {
        // The copy has exactly n + 1 bytes on the heap, so a memory checker can notice a read
        // behind the terminator.
        char *buf = static_cast<char *>(mox_malloc(n + 1));
        memcpy(buf, text.data(), n);
        buf[n] = '\0';
        const char *p = buf;
        int lines = 0;
        // The bound ends the loop even if a call returned without moving forward.
        while (p && *p && lines < 100) {
            char *k = nullptr, *v = nullptr;
            p = parse_config_line_from_str_verbose(p, &k, &v, nullptr);
            if (p) {
                EXPECT_GE(p, buf);
                EXPECT_LE(p, buf + n);
            }
            mox_free(k);
            mox_free(v);
            ++lines;
        }
        const size_t open_quote = text.find('"');
        const size_t close_quote = text.find("\" #");
        // A prefix of n bytes holds the opening quote once n is above its index, and lacks the
        // closing one while n is at most that index. In between the string is unterminated, so the
        // loop must have ended on null.
        if (n > open_quote && n <= close_quote) {
            EXPECT_EQ(p, nullptr) << n;
        }
        mox_free(buf);
    }
}

/* ---- What a path is ---- */

TEST_F(FilesTest, FileStatus)
{
    put(path("full"), "x");
    put(path("empty"), "");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // A path below a regular file fails with ENOTDIR, which is an error and not the same as a name
    // that does not exist. A fifo exists but is neither a file nor a directory here, so it counts
    // as an error too.
    const struct {
        std::string name;
        file_status_t want;
    } cases[] = {
        {path("full"), FN_FILE},
        {path("empty"), FN_EMPTY},
        {path("sub"), FN_DIR},
        {path("sub/"), FN_DIR},
        {path("missing"), FN_NOENT},
        {path("fifo"), FN_ERROR},
        {path("full/x"), FN_ERROR},
        {"/", FN_DIR},
        {"", FN_ERROR},
    };
    for (const auto &c : cases)
        EXPECT_EQ(file_status(c.name.c_str()), c.want) << c.name;
    EXPECT_EQ(file_status(nullptr), FN_ERROR);
}

TEST(Files, PathIsRelative)
{
    // Nothing but a leading slash makes a path absolute, so the empty string and null are
    // relative, and a tilde is not resolved.
    const struct {
        const char *name;
        int want;
    } cases[] = {
        {"/abs", 0},
        {"/", 0},
        {"rel", 1},
        {"./rel", 1},
        {"~/x", 1},
        {"", 1},
        /* Only '/' separates here: drive letters and backslashes name relative files. */
        {"c:\\windows", 1},
        {"\\share", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(path_is_relative(c.name), c.want) << c.name;
    EXPECT_EQ(path_is_relative(nullptr), 1);
}

/* ---- Private directories ---- */

TEST_F(FilesTest, CheckPrivateDirCreatesWithModes)
{
    // Under this umask a plain mkdir with 0750 would give 0700, so the second directory is right
    // only if its mode is set afterwards. The umask belongs to the whole process and is put back
    // below.
    const mode_t old = umask(077);
    EXPECT_EQ(check_private_dir(path("d").c_str(), CPD_CREATE), 0);
    EXPECT_EQ(mode_of(path("d")), 0700u);
    /* The umask must not take away what group-readable asks for. */
    EXPECT_EQ(check_private_dir(path("g").c_str(), CPD_CREATE | CPD_GROUP_READ), 0);
    EXPECT_EQ(mode_of(path("g")), 0750u);
    umask(old);
    EXPECT_TRUE(logged(LOG_INFO, "Creating directory"));
}

TEST_F(FilesTest, CheckPrivateDirMissingAndWrongType)
{
    // Success here does not mean that the directory exists: with CPD_CHECK a name that could still
    // be created passes, and nothing is made.
    EXPECT_EQ(check_private_dir(path("none").c_str(), CPD_CHECK), 0);
    EXPECT_FALSE(exists(path("none")));
    EXPECT_EQ(check_private_dir(path("none").c_str(), CPD_NONE), -1);
    EXPECT_TRUE(logged(LOG_WARN, "does not exist."));
    put(path("file"), "x");
    EXPECT_EQ(check_private_dir(path("file").c_str(), CPD_CREATE), -1);
    EXPECT_TRUE(logged(LOG_WARN, "is not a directory"));
    // Looking up a name below a regular file fails with ENOTDIR, so this is reported as unreadable
    // and no creation is tried.
    EXPECT_EQ(check_private_dir(path("file/sub").c_str(), CPD_CREATE), -1);
    EXPECT_TRUE(logged(LOG_WARN, "cannot be read"));
    // Only the last component is created; the parent a does not exist, so mkdir fails.
    EXPECT_EQ(check_private_dir(path("a/b").c_str(), CPD_CREATE), -1);
    EXPECT_TRUE(logged(LOG_WARN, "Error creating directory"));
}

TEST_F(FilesTest, CheckPrivateDirFixesModes)
{
    // Without CPD_GROUP_READ all group and other bits go. With it the group gets read and search
    // but never write, so 0700 and 0777 both become 0750. Bits that the owner lacks are not added,
    // as 0500 shows, and the setgid bit of 02770 survives.
    const struct {
        unsigned before;
        cpd_check_t flags;
        unsigned after;
    } cases[] = {
        {0700, CPD_NONE, 0700},       {0755, CPD_NONE, 0700},         {0777, CPD_CHECK, 0700},
        {0750, CPD_NONE, 0700},       {0700, CPD_GROUP_READ, 0750},   {0777, CPD_GROUP_READ, 0750},
        {0750, CPD_GROUP_READ, 0750}, {02770, CPD_GROUP_READ, 02750}, {0500, CPD_NONE, 0500},
        /* Only checked: the mode is reported and stays. */
        {0750, CPD_CHECK | CPD_KEEP_MODE, 0750}, {0777, CPD_KEEP_MODE | CPD_GROUP_READ, 0777},
    };
    int i = 0;
    for (const auto &c : cases) {
        const std::string d = path("d" + std::to_string(i++));
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        // A separate chmod is needed because the umask filters the mode given to mkdir.
        ASSERT_EQ(chmod(d.c_str(), c.before), 0);
        EXPECT_EQ(check_private_dir(d.c_str(), c.flags), 0) << std::oct << c.before;
        EXPECT_EQ(mode_of(d), c.after) << std::oct << c.before;
        /* With a trailing slash the same directory is meant. */
        EXPECT_EQ(check_private_dir((d + "/").c_str(), c.flags), 0);
    }
    // Comes from the row with 0750 and CPD_CHECK | CPD_KEEP_MODE, where the directory is left
    // alone and the change is only announced.
    EXPECT_TRUE(logged(LOG_NOTICE, "has mode 750; running would change it to 700."));
}

TEST_F(FilesTest, CheckPrivateDirRefusesAnotherOwner)
{
    // Only root may give a directory away, so without it the situation cannot be set up.
    if (geteuid() != 0)
        GTEST_SKIP() << "changing a directory's owner needs root";
    ASSERT_EQ(mkdir(path("theirs").c_str(), 0700), 0);
    ASSERT_EQ(chown(path("theirs").c_str(), 4242, 4242), 0);
    // Root could use the directory regardless, yet a foreign owner is refused, and CPD_CHECK does
    // not soften that.
    EXPECT_EQ(check_private_dir(path("theirs").c_str(), CPD_CHECK), -1);
    EXPECT_TRUE(logged(LOG_WARN, "is not owned by this user"));
}

/* ---- Writing ---- */

TEST_F(FilesTest, WriteReplacesAndIsPrivate)
{
    // With an empty umask nothing is masked off, so the 0600 checked below has to come from the
    // writer itself.
    const mode_t old = umask(0);
    const std::string f = path("f");
    put(f, "old content");
    ASSERT_EQ(chmod(f.c_str(), 0644), 0);
    /* A temporary file left behind with a wide mode must not carry it over. */
    put(f + ".tmp", "stale");
    ASSERT_EQ(chmod((f + ".tmp").c_str(), 0666), 0);
    EXPECT_EQ(write_str_to_file(f.c_str(), "new", 0), 0);
    EXPECT_EQ(slurp(f), "new");
    EXPECT_EQ(mode_of(f), 0600u);
    EXPECT_FALSE(exists(f + ".tmp"));

    // Now the umask would strip the group bit, so 0640 shows that the requested mode is applied in
    // full.
    umask(077);
    // The zero byte in the middle shows that the given length decides how much is written, not a
    // terminator.
    EXPECT_EQ(write_bytes_to_file_mode(f.c_str(), "g\0r", 3, 1, OPEN_MODE_GROUP_READ), 0);
    EXPECT_EQ(slurp(f), std::string("g\0r", 3));
    EXPECT_EQ(mode_of(f), 0640u);
    umask(old);
}

TEST_F(FilesTest, WriteFailuresLeaveTargetAlone)
{
    const std::string f = path("target");
    put(f, "keep me");
    /* The temporary sibling cannot be created. */
    ASSERT_EQ(mkdir((f + ".tmp").c_str(), 0700), 0);
    // A directory already has the temporary name, so opening it for writing fails before the
    // target is touched.
    EXPECT_EQ(write_str_to_file(f.c_str(), "lost", 1), -1);
    EXPECT_EQ(slurp(f), "keep me");
    EXPECT_TRUE(logged(LOG_WARN, "for writing"));
    ASSERT_EQ(rmdir((f + ".tmp").c_str()), 0);

    /* A directory in the target's place is never replaced. */
    ASSERT_EQ(mkdir(path("isdir").c_str(), 0700), 0);
    EXPECT_EQ(write_str_to_file(path("isdir").c_str(), "x", 1), -1);
    EXPECT_TRUE(logged(LOG_WARN, "Error replacing"));
    // Here the temporary file was written in full and only the rename failed, so the writer has to
    // remove it again.
    EXPECT_FALSE(exists(path("isdir.tmp")));
    EXPECT_EQ(file_status(path("isdir").c_str()), FN_DIR);

    /* A directory that does not exist. */
    EXPECT_EQ(write_str_to_file(path("no/such").c_str(), "x", 1), -1);
}

TEST_F(FilesTest, AbortLeavesNothing)
{
    const std::string f = path("f");
    put(f, "before");
    open_file_t *of = nullptr;
    const int fd =
        start_writing_to_file(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600, &of);
    ASSERT_GE(fd, 0);
    ASSERT_NE(of, nullptr);
    // The descriptor refers to the temporary file, so the target keeps its old content while data
    // goes in.
    ASSERT_EQ(write_all(fd, "after", 5, 0), 5);
    EXPECT_TRUE(exists(f + ".tmp"));
    EXPECT_EQ(abort_writing_to_file(of), 0);
    EXPECT_FALSE(exists(f + ".tmp"));
    EXPECT_EQ(slurp(f), "before");
}

TEST_F(FilesTest, StdioWriter)
{
    const std::string f = path("s");
    open_file_t *of = nullptr;
    FILE *fp = start_writing_to_stdio_file(f.c_str(), O_WRONLY | O_CREAT | O_TEXT, 0600, &of);
    ASSERT_NE(fp, nullptr);
    // Asking again for the stream returns the one already attached, so there is a single buffer
    // for the file.
    EXPECT_EQ(fdopen_file(of), fp);
    fprintf(fp, "line %d\n", 1);
    // The target does not appear before the finish, which also has to flush the line still held in
    // the stdio buffer.
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(finish_writing_to_file(of), 0);
    EXPECT_EQ(slurp(f), "line 1\n");
}

TEST_F(FilesTest, TextWithCarriageReturnWarnsAndWrites)
{
    const std::string f = path("t");
    EXPECT_EQ(write_str_to_file(f.c_str(), "a\r\nb", 0), 0);
    EXPECT_TRUE(logged(LOG_WARN, "already contains a CR"));
    EXPECT_EQ(slurp(f), "a\r\nb");
    // Without this the first warning would still be found, and the check for its absence in binary
    // mode would fail.
    g_log->clear();
    EXPECT_EQ(write_str_to_file(f.c_str(), "a\r\nb", 1), 0);
    EXPECT_FALSE(logged(LOG_WARN, "already contains a CR"));
}

TEST_F(FilesTest, ChunksAppendAndNewFile)
{
    const std::string f = path("c");
    smartlist_t *chunks = smartlist_new();
    // The empty chunk in the middle must not be taken for the end of the list. The chunks live on
    // the stack and the list holds only pointers to them, so they are not freed with it.
    sized_chunk_t a = {"abc", 3}, b = {"", 0}, c = {"defg", 4};
    smartlist_add(chunks, &a);
    smartlist_add(chunks, &b);
    smartlist_add(chunks, &c);
    EXPECT_EQ(write_chunks_to_file(f.c_str(), chunks, 1, 0), 0);
    EXPECT_EQ(slurp(f), "abcdefg");
    /* In place: the target is emptied and written, no temporary file. */
    int saw_tmp = 0;
    static std::string watched;
    watched = f + ".tmp";
    static int *saw = &saw_tmp;
    // Runs at the steps of the write and notes whether the temporary name ever exists; the
    // variables are static because a lambda without captures can reach nothing else.
    files_step_hook_for_testing = [](files_step_t) {
        if (exists(watched))
            *saw = 1;
    };
    // Without its first chunk the new content has 4 bytes against the old 7, so a target that was
    // not emptied would still end in old bytes.
    smartlist_del_keeporder(chunks, 0);
    EXPECT_EQ(write_chunks_to_file(f.c_str(), chunks, 1, 1), 0);
    files_step_hook_for_testing = nullptr;
    EXPECT_EQ(slurp(f), "defg");
    EXPECT_EQ(saw_tmp, 0);
    smartlist_free(chunks);

    // The first append also creates the file, and its mode must then give nothing to group or
    // others.
    EXPECT_EQ(append_bytes_to_file(path("log").c_str(), "one\n", 4, 0), 0);
    EXPECT_EQ(append_bytes_to_file(path("log").c_str(), "two\n", 4, 0), 0);
    EXPECT_EQ(slurp(path("log")), "one\ntwo\n");
    EXPECT_EQ(mode_of(path("log")) & 077, 0u);

    EXPECT_EQ(write_bytes_to_new_file(path("new").c_str(), "x", 1, 1), 0);
    // A new file is never written over an existing one, so the second call fails and the first
    // content stays.
    EXPECT_EQ(write_bytes_to_new_file(path("new").c_str(), "y", 1, 1), -1);
    EXPECT_EQ(slurp(path("new")), "x");
}

/* ---- Atomic replacement under failure ---- */

const std::string kOld = std::string(5000, 'o') + "END-OLD";
// The contents differ in length, letter and ending, 9007 bytes against 5007, so an empty,
// shortened or mixed file equals neither.
const std::string kNew = std::string(9000, 'n') + "END-NEW";

int write_new_in_chunks(const std::string &f)
{
    smartlist_t *chunks = smartlist_new();
    std::vector<sized_chunk_t> pieces;
    // Gives ten chunks, nine of 1000 bytes and a last one of 7; the crash test below counts on
    // exactly ten.
    for (size_t off = 0; off < kNew.size(); off += 1000)
        pieces.push_back({kNew.data() + off, std::min<size_t>(1000, kNew.size() - off)});
    // Pointers are taken only once the vector is complete, as push_back may move its elements.
    for (auto &p : pieces)
        smartlist_add(chunks, &p);
    const int r = write_chunks_to_file(f.c_str(), chunks, 1, 0);
    smartlist_free(chunks);
    return r;
}

/* While the replacement runs, the target is always whole: the old file up to the rename, the new
 * one after it. */
TEST_F(FilesTest, TargetIsWholeAtEveryStep)
{
    static std::string target;
    static std::vector<std::pair<files_step_t, std::string>> seen;
    target = path("state");
    seen.clear();
    put(target, kOld);
    // Reads the target inside the hook, so each entry shows what another process would see at that
    // step.
    files_step_hook_for_testing = [](files_step_t step) { seen.emplace_back(step, slurp(target)); };
    ASSERT_EQ(write_new_in_chunks(target), 0);
    files_step_hook_for_testing = nullptr;
    ASSERT_GE(seen.size(), 5u);
    bool renamed = false;
    for (const auto &s : seen) {
        // Switched before the comparison because the hook for this step runs after the rename,
        // when the new content must already be visible.
        if (s.first == FILES_STEP_RENAMED)
            renamed = true;
        EXPECT_EQ(s.second, renamed ? kNew : kOld) << "step " << s.first;
    }
    EXPECT_TRUE(renamed);
    // The directory is synced last, as the rename itself may not survive a power failure before
    // that.
    EXPECT_EQ(seen.back().first, FILES_STEP_DIR_SYNCED);
}

/* The writer is killed at each step in turn (a child process that _exits from the hook, without
 * any clean-up); afterwards the target holds the old or the new content whole. */
TEST_F(FilesTest, CrashAtAnyStepLeavesOldOrNew)
{
    static int kill_at;
    static int count;
    /* Steps in the order they happen for a write of 10 chunks: opened, 10 chunks, synced, renamed,
     * directory synced. */
    const int n_steps = 1 + 10 + 3;
    // Counted from 0, the steps are 0 opened, 1 to 10 chunks, 11 synced, 12 renamed and 13
    // directory synced. Kills at 0 to 11 must leave the old file, and those at 12 and 13 the new
    // one.
    for (kill_at = 0; kill_at < n_steps; ++kill_at) {
        const std::string f = path("victim" + std::to_string(kill_at));
        put(f, kOld);
        // Empties the stdio buffers so that the child does not start with copies of pending
        // output.
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            count = 0;
            files_step_hook_for_testing = [](files_step_t) {
                // With kill_at at 3 the child dies on the fourth call, after the third chunk.
                // _exit skips destructors and exit handlers, so the temporary file stays behind as
                // after a real crash.
                if (count++ == kill_at)
                    _exit(42);
            };
            (void)write_new_in_chunks(f);
            // Reached only if the hook ran no more than kill_at times; the status 0 then fails the
            // check for 42 in the parent.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 42) << "the hook ran fewer steps than expected";
        const std::string got = slurp(f);
        EXPECT_TRUE(got == kOld || got == kNew) << "step " << kill_at << ": " << got.size();
        /* Before the rename the old file must still be there; from it on, the new one. */
        EXPECT_EQ(got, kill_at < n_steps - 2 ? kOld : kNew) << kill_at;
        /* The next write still works over what the dead writer left. */
        ASSERT_EQ(write_new_in_chunks(f), 0);
        EXPECT_EQ(slurp(f), kNew);
        EXPECT_FALSE(exists(f + ".tmp"));
    }
}

/* ---- Reading ---- */

TEST_F(FilesTest, ReadFileToStr)
{
    put(path("empty"), "");
    struct stat st;
    char *s = read_file_to_str(path("empty").c_str(), 0, &st);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(st.st_size, 0);
    mox_free(s);

    put(path("crlf"), "a\r\nb\r\n");
    // Text mode turns each CR LF into LF, so 6 bytes become 4. The size in st has to follow the
    // converted text, since callers use it as the length of the string.
    s = read_file_to_str(path("crlf").c_str(), 0, &st);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a\nb\n");
    EXPECT_EQ(st.st_size, 4);
    mox_free(s);
    s = read_file_to_str(path("crlf").c_str(), RFTS_BIN, &st);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a\r\nb\r\n");
    EXPECT_EQ(st.st_size, 6);
    mox_free(s);

    const std::string big(100000, 'z');
    put(path("big"), big);
    // Null is accepted for the stat result when the caller does not need the size.
    s = read_file_to_str(path("big").c_str(), RFTS_BIN, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), big);
    mox_free(s);
}

TEST_F(FilesTest, ReadMissingFile)
{
    // Cleared first so that ENOENT has to come from this call, and it must still be there after
    // the warning was logged.
    errno = 0;
    EXPECT_EQ(read_file_to_str(path("nope").c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(logged(LOG_WARN, "Could not open"));
    g_log->clear();
    // The flag only lowers the message to LOG_INFO; the result and errno stay the same, so the
    // caller can still tell why nothing came back.
    EXPECT_EQ(read_file_to_str(path("nope").c_str(), RFTS_IGNORE_MISSING, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(logged(LOG_WARN, "Could not open"));
    EXPECT_TRUE(logged(LOG_INFO, "Could not open"));
}

/* The limits are SIZE_T_CEILING (the largest signed size less 16) of this 64-bit layout: read_all
 * refuses counts above it, and a whole-file read needs room for its terminator below it. */
TEST(Files, ReadLimits)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char b[4];
    errno = 0;
    // The pipe is empty and its write end is open, so a read would wait for ever: the count has to
    // be refused before any reading.
    EXPECT_EQ(read_all(fds[0], b, SIZE_T_CEILING + 1, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // Starts with a wrong value to show that a failed call sets the size to 0.
    size_t sz = 99;
    errno = 0;
    // The terminator needs one byte more, and SIZE_T_CEILING - 1 plus 1 already reaches the
    // ceiling. The call below with one byte less stays under it.
    EXPECT_EQ(read_file_to_str_until_eof(fds[0], SIZE_T_CEILING - 1, &sz), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sz, 0u);

    /* One below the limit is allowed: it reads what there is. */
    ASSERT_EQ(write_all(fds[1], "hi", 2, 0), 2);
    close(fds[1]);
    // The limit is enormous and only two bytes arrive, so the buffer has to grow with the data and
    // cannot be allocated at the limit.
    char *s = read_file_to_str_until_eof(fds[0], SIZE_T_CEILING - 2, &sz);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hi");
    EXPECT_EQ(sz, 2u);
    mox_free(s);
    close(fds[0]);
}

TEST(Files, ReadUntilEofStopsAtMaximum)
{
    // The sizes lie on both sides of 1024. Even the largest fits in a pipe's buffer, which matters
    // because all data is written before anything is read.
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, 5000};
    const size_t maxes[] = {0, 1, 1024, 3000, 10000};
    for (size_t n : sizes) {
        for (size_t max : maxes) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            const std::string data(n, 'q');
            ASSERT_EQ(write_all(fds[1], data.data(), data.size(), 0), (ssize_t)data.size());
            close(fds[1]);
            size_t sz = 0;
            char *s = read_file_to_str_until_eof(fds[0], max, &sz);
            ASSERT_NE(s, nullptr);
            // Reaching the maximum is a normal end and not an error: 5000 bytes with a limit of
            // 3000 give 3000, and a limit of 0 gives an empty string.
            EXPECT_EQ(sz, std::min(n, max)) << n << " " << max;
            // The data holds no zero byte, so equal lengths prove that the terminator comes right
            // after the last byte read.
            EXPECT_EQ(strlen(s), sz);
            mox_free(s);
            close(fds[0]);
        }
    }
    errno = 0;
    size_t sz = 0;
    EXPECT_EQ(read_file_to_str_until_eof(-1, 10, &sz), nullptr);
    EXPECT_EQ(errno, EBADF);
}

TEST(Files, ReadAllAndWriteAllOnSockets)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write_all(sv[0], "hello", 5, 1), 5);
    // read_all asks for 16 bytes and goes on until it has them or the stream ends. Without this
    // shutdown it would wait after the first 5.
    shutdown(sv[0], SHUT_WR);
    char buf[16];
    EXPECT_EQ(read_all(sv[1], buf, sizeof(buf), 1), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    close(sv[0]);
    close(sv[1]);
}

/* ---- Directories, pid file, helpers ---- */

TEST_F(FilesTest, ListDir)
{
    put(path("a"), "");
    put(path("b"), "");
    ASSERT_EQ(mkdir(path("c").c_str(), 0700), 0);
    smartlist_t *l = mox_listdir(dir_.c_str());
    ASSERT_NE(l, nullptr);
    // A directory lists its entries in no fixed order, so they are sorted before being compared by
    // position.
    smartlist_sort_strings(l);
    // Three entries mean that the names . and .. are left out, while the subdirectory is listed
    // like a file.
    ASSERT_EQ(smartlist_len(l), 3);
    EXPECT_STREQ(smartlist_get_as<char>(l, 0), "a");
    EXPECT_STREQ(smartlist_get_as<char>(l, 1), "b");
    EXPECT_STREQ(smartlist_get_as<char>(l, 2), "c");
    // The names are separate allocations owned by the caller, and they have to be released before
    // the list that points to them.
    for (int i = 0; i < smartlist_len(l); ++i)
        mox_free_(smartlist_get(l, i));
    smartlist_free(l);
    EXPECT_EQ(mox_listdir(path("missing").c_str()), nullptr);
}

TEST_F(FilesTest, PidFile)
{
    EXPECT_EQ(write_pidfile(path("pid").c_str()), 0);
    EXPECT_EQ(slurp(path("pid")), std::to_string(getpid()) + "\n");
    // The directory no does not exist, so the file cannot be opened; the failure is returned and
    // logged.
    EXPECT_EQ(write_pidfile(path("no/pid").c_str()), -1);
    EXPECT_TRUE(logged(LOG_WARN, "Unable to open"));
}

TEST(Files, SmartlistAddAsprintf)
{
    smartlist_t *sl = smartlist_new();
    smartlist_add_asprintf(sl, "%s-%d", "x", 7);
    // An empty result still adds an element, so the list grows by one with each call.
    smartlist_add_asprintf(sl, "%s", "");
    ASSERT_EQ(smartlist_len(sl), 2);
    EXPECT_STREQ(smartlist_get_as<char>(sl, 0), "x-7");
    EXPECT_STREQ(smartlist_get_as<char>(sl, 1), "");
    for (int i = 0; i < smartlist_len(sl); ++i)
        mox_free_(smartlist_get(sl, i));
    smartlist_free(sl);
}

TEST(Files, ExpandFilenameCopies)
{
    // The tilde stays as it is, and the result is a separate string that the caller frees.
    char *s = expand_filename("~/x");
    EXPECT_STREQ(s, "~/x");
    mox_free(s);
}

} // namespace
