/*
 * Tests how the state file is loaded, rejected, saved and scheduled, mostly by writing real files
 * and reading back what is left on disk. A global environment installs one options object, and the
 * fixture points its DataDirectory at a new scratch directory for each test. The loaded record is
 * global too, so a test that loads again calls or_state_free_all first. Tests pass their own time
 * to or_state_save, which lets them step through the schedule without waiting. The last group
 * skips the disk and works on text through or_state_parse and or_state_format.
 */
#define STATEFILE_PRIVATE
#include "or/config/statefile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/address.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/or.h"
#include "support/log_capture.h"

namespace
{

/* The loader and the saver find the data directory through the installed options. */
class StateEnvironment : public ::testing::Environment
{
  public:
    // Runs once before the first test. The directory named here is only a placeholder, which the
    // StateFile fixture replaces before it loads anything.
    void SetUp() override
    {
        or_options_t *o = options_new();
        o->command = CMD_VERIFY_CONFIG;
        o->DataDirectory = mox_strdup("/nonexistent/mox-test-statefile");
        char *msg = nullptr;
        ASSERT_EQ(set_options(o, &msg), 0) << (msg ? msg : "");
    }
    void TearDown() override { config_free_all(); }
};
// The variable exists so that the registration runs during static initialisation, ahead of the
// tests. GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment *const state_env =
    ::testing::AddGlobalTestEnvironment(new StateEnvironment);

const char *const HEADER_LINE_2 = "# Other times below are in UTC\n";
const char *const HEADER_LINE_3 = "# You *do not* need to edit this file.\n";

// A file that cannot be opened reads as an empty string, so tests that must tell a missing file
// from an empty one call exists. Binary mode keeps NUL bytes and line ends as they are.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the old content. The stream is flushed and closed by its destructor, so the whole text
// is on disk when the loader looks for it.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A final newline adds no empty item, but an empty line in the middle does: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

/* The lines of the file after its header, that is, the rows themselves. */
std::vector<std::string> body_lines(const std::string &text)
{
    // The header is three comment lines and one empty line. The size check keeps begin() + 4 from
    // running past the end of a shorter file.
    std::vector<std::string> lines = split_lines(text);
    if (lines.size() < 4)
        return {};
    return {lines.begin() + 4, lines.end()};
}

std::string iso(time_t t)
{
    char buf[ISO_TIME_LEN + 1];
    format_iso_time(buf, t);
    return buf;
}

// Takes the place of rename and sets errno as the real call would on failure.
int failing_rename(const char *, const char *)
{
    errno = EACCES;
    return -1;
}

class StateFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // This has to be a writable array, because mkdtemp puts the chosen name in place of the X
        // characters.
        char tmpl[] = "/tmp/mox-test-state-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/state";
        or_options_t *o = get_options_mutable();
        // The options own this string, so the previous one is freed before the new one is stored.
        mox_free(o->DataDirectory);
        o->DataDirectory = mox_strdup(dir.c_str());
    }
    void TearDown() override
    {
        // The options and the rename hook outlive the test, so whatever a test may have changed is
        // put back here, or it would leak into the next one.
        or_state_free_all();
        or_state_set_rename_fn_for_testing(nullptr);
        or_options_t *o = get_options_mutable();
        o->ORPort_set = 0;
        o->AvoidDiskWrites = 0;
        config_free_lines(o->ServerTransportListenAddr);
        // Clearing the pointer lets the next test append to an empty list and keeps the freed
        // lines from being freed again.
        o->ServerTransportListenAddr = nullptr;
        // With an error code argument remove_all reports a failure there instead of throwing out
        // of the teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    /* Loads, expecting success. */
    void load()
    {
        ASSERT_EQ(0, or_state_load());
        ASSERT_TRUE(or_state_loaded());
    }
    /* Forces a save at now. */
    void save_now(time_t now)
    {
        // A due time of 0 lies before any time the tests pass, so the save that follows really
        // writes.
        or_state_mark_dirty(get_or_state(), 0);
        ASSERT_EQ(0, or_state_save(now));
    }
    /* The values of the unknown lines of the current record. */
    std::vector<std::pair<std::string, std::string>> extra_lines()
    {
        // Keys and values are copied, so the result stays valid after or_state_free_all and can be
        // compared across loads.
        std::vector<std::pair<std::string, std::string>> out;
        for (const config_line_t *l = get_or_state()->ExtraLines; l; l = l->next)
            out.emplace_back(l->key, l->value);
        return out;
    }

    std::string dir;
    std::string path;
};

/* ---- Loading ---- */

TEST_F(StateFile, MissingOrEmptyFileStartsFreshAndWritesAtOnce)
{
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty file" : "missing file");
        or_state_free_all();
        std::filesystem::remove(path);
        if (empty)
            write_file(path, "");
        // The loader reads the clock itself, so the time it writes can only be bounded by a
        // reading before and one after.
        const time_t before = time(nullptr);
        log_capture cap;
        load();
        const time_t after = time(nullptr);
        EXPECT_EQ(1, cap.count(LOG_INFO, LD_GENERAL, "Initialized state"));

        const std::string text = read_file(path);
        const std::vector<std::string> lines = split_lines(text);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(0u, lines[0].find("# Mox state file last generated on "));
        // Comparing the length checks that a time of the right width and the suffix are present
        // without knowing the time itself.
        EXPECT_EQ(lines[0].size(), strlen("# Mox state file last generated on ") + ISO_TIME_LEN +
                                       strlen(" local time"));
        EXPECT_EQ(HEADER_LINE_2, lines[1] + "\n");
        EXPECT_EQ(HEADER_LINE_3, lines[2] + "\n");
        EXPECT_EQ("", lines[3]);

        /* Only what differs from a fresh record: the version and the time of writing. */
        const std::vector<std::string> body = body_lines(text);
        ASSERT_EQ(2u, body.size()) << text;
        EXPECT_EQ(std::string("MoxVersion Mox ") + get_version(), body[0]);
        ASSERT_EQ(0u, body[1].find("LastWritten "));
        time_t written = 0;
        ASSERT_EQ(0, parse_iso_time(body[1].c_str() + strlen("LastWritten "), &written));
        EXPECT_LE(before, written);
        EXPECT_GE(after, written);
        EXPECT_EQ(written, get_or_state()->LastWritten);

        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        // The mask drops the file type bits and leaves the permissions, which must give access to
        // the owner only.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        // A leftover .tmp file would mean that the temporary file was not renamed onto the real
        // one.
        EXPECT_FALSE(exists(path + ".tmp"));
        EXPECT_FALSE(did_last_state_file_write_fail());
        /* A client saved: nothing more is due until someone marks the record. */
        EXPECT_EQ(OR_STATE_WRITE_NEVER, get_or_state()->next_write);
    }
}

TEST_F(StateFile, LoadsValidFileAndDoesNotRewriteIt)
{
    // The blank in "1,2, 3" is deliberate: the third item must come back as "3" without it.
    const std::string text = "# a comment\n"
                             "AccountingBytesReadInInterval 123456789012\n"
                             "AccountingIntervalStart 2015-06-01 00:00:00\n"
                             "AccountingSecondsActive 3600\n"
                             "BWHistoryReadInterval 600\n"
                             "BWHistoryReadValues 1,2, 3\n"
                             "TransportProxy obfs4 127.0.0.1:9999\n"
                             "TotalBuildTimes 77\n"
                             "CircuitBuildAbandonedCount 3\n"
                             "MoxVersion Mox 1.2.3\n"
                             "LastWritten 2015-06-02 12:00:00\n";
    write_file(path, text);
    log_capture cap;
    load();
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_GENERAL, "Loaded state from"));
    EXPECT_EQ(0, cap.count_at(LOG_WARN));

    const or_state_t *s = get_or_state();
    // The value is larger than 4294967295, so it would be cut short if it passed through 32 bits
    // on the way.
    EXPECT_EQ(123456789012u, s->AccountingBytesReadInInterval);
    EXPECT_EQ("2015-06-01 00:00:00", iso(s->AccountingIntervalStart));
    EXPECT_EQ(3600, s->AccountingSecondsActive);
    EXPECT_EQ(600, s->BWHistoryReadInterval);
    // The file has no line for this interval, so 900 is the default, while the read interval above
    // comes from the file.
    EXPECT_EQ(900, s->BWHistoryWriteInterval);
    ASSERT_EQ(3, smartlist_len(s->BWHistoryReadValues));
    EXPECT_STREQ("3", smartlist_get_as<const char>(s->BWHistoryReadValues, 2));
    ASSERT_NE(nullptr, s->TransportProxies);
    EXPECT_STREQ("TransportProxy", s->TransportProxies->key);
    EXPECT_STREQ("obfs4 127.0.0.1:9999", s->TransportProxies->value);
    EXPECT_EQ(77u, s->TotalBuildTimes);
    EXPECT_EQ(3u, s->CircuitBuildAbandonedCount);
    EXPECT_STREQ("Mox 1.2.3", s->MoxVersion);
    EXPECT_EQ(nullptr, s->ExtraLines);
    /* The file that was read stays as it was until the schedule says otherwise. */
    EXPECT_EQ(text, read_file(path));
}

TEST_F(StateFile, SavedRowsReadBackTheSame)
{
    write_file(path, "AccountingBytesWrittenInInterval 5 KB\n"
                     "AccountingSecondsToReachSoftLimit 2 hours\n"
                     "AccountingSoftLimitHitAt 2016-01-01 01:02:03\n"
                     "EntryGuard relay1 0123456789ABCDEF0123456789ABCDEF01234567 DirCache\n"
                     "EntryGuardAddedBy 0123456789ABCDEF0123456789ABCDEF01234567 1.2 "
                     "2016-01-01 00:00:00\n"
                     "BWHistoryDirWriteEnds 2016-01-02 00:00:00\n"
                     "BWHistoryDirWriteMaxima 10,20\n"
                     "TotalBuildTimes 6\n"
                     "CircuitBuildTimeBin 125 4\n"
                     "CircuitBuildTimeBin 175 2\n"
                     "LastRotatedOnionKey 2016-01-03 00:00:00\n");
    /* The build-time rows are read and written by the learner, which must be on. */
    get_options_mutable()->LearnCircuitBuildTimeout = 1;
    load();
    // A fixed save time makes the expected LastWritten row predictable.
    const time_t now = 1500000000;
    save_now(now);
    const std::string first = read_file(path);
    const std::vector<std::string> body = body_lines(first);
    // Units are resolved on loading, so 5 KB is saved as 5 * 1024 = 5120 and 2 hours as 7200. Rows
    // follow the saver's order and not the input's: LastRotatedOnionKey was read last but comes
    // before the build times. The total of 6 matches the two bins, 4 + 2.
    const std::vector<std::string> want = {
        "AccountingBytesWrittenInInterval 5120",
        "AccountingSecondsToReachSoftLimit 7200",
        "AccountingSoftLimitHitAt 2016-01-01 01:02:03",
        "EntryGuard relay1 0123456789ABCDEF0123456789ABCDEF01234567 DirCache",
        "EntryGuardAddedBy 0123456789ABCDEF0123456789ABCDEF01234567 1.2 2016-01-01 00:00:00",
        /* The bandwidth-history rows are gone: a client saves its groups empty. */
        std::string("MoxVersion Mox ") + get_version(),
        "LastRotatedOnionKey 2016-01-03 00:00:00",
        "LastWritten " + iso(now),
        "TotalBuildTimes 6",
        "CircuitBuildTimeBin 125 4",
        "CircuitBuildTimeBin 175 2",
    };
    EXPECT_EQ(want, body);

    // Loading the saved file and saving it at the same time must give the same rows, so repeated
    // restarts do not alter the state.
    or_state_free_all();
    load();
    save_now(now);
    EXPECT_EQ(body, body_lines(read_file(path)));
    // The fixture's teardown does not reset this option, so the test does it.
    get_options_mutable()->LearnCircuitBuildTimeout = 0;
}

TEST_F(StateFile, AbbreviationsReadAsFullNames)
{
    write_file(path, "HelperNode a 0123456789ABCDEF0123456789ABCDEF01234567\n"
                     "EntryNodeDownSince 2016-01-01 00:00:00 2016-01-02 00:00:00\n"
                     "EntryNode b 1123456789ABCDEF0123456789ABCDEF01234567\n"
                     "HelperNodeUnlistedSince 2016-01-01 00:00:00\n"
                     "AccountingBytesReadInterval 42\n");
    load();
    const or_state_t *s = get_or_state();
    // The differently named guard lines share one list. Their order must survive, because a
    // DownSince or UnlistedSince line carries no identity of its own and follows the guard it
    // describes.
    std::vector<std::string> keys;
    for (const config_line_t *l = s->EntryGuards; l; l = l->next)
        keys.push_back(l->key);
    const std::vector<std::string> want = {"EntryGuard", "EntryGuardDownSince", "EntryGuard",
                                           "EntryGuardUnlistedSince"};
    EXPECT_EQ(want, keys);
    EXPECT_EQ(42u, s->AccountingBytesReadInInterval);
    EXPECT_EQ(nullptr, s->ExtraLines);
}

TEST_F(StateFile, UnknownLinesAreKeptAndWrittenLast)
{
    write_file(path, "FutureThing one\n"
                     "AccountingSecondsActive 10\n"
                     "Zzz \"quoted # value\"\n"
                     "FutureThing two\n"
                     "LastWritten 2016-01-01 00:00:00\n");
    load();
    // Repeated keys stay separate and in file order. The quotes around the Zzz value belong to the
    // file's syntax and are gone in memory.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"FutureThing", "one"}, {"Zzz", "quoted # value"}, {"FutureThing", "two"}};
    EXPECT_EQ(want, extra_lines());

    save_now(1500000000);
    const std::vector<std::string> body = body_lines(read_file(path));
    // One known row, the version, the time of writing and the three unknown lines make six, so the
    // unknown ones start at index 3.
    ASSERT_EQ(6u, body.size());
    EXPECT_EQ("AccountingSecondsActive 10", body[0]);
    EXPECT_EQ("FutureThing one", body[3]);
    // The quotes must return on saving, or the part from the # on would be read as a comment next
    // time.
    EXPECT_EQ("Zzz \"quoted # value\"", body[4]);
    EXPECT_EQ("FutureThing two", body[5]);

    or_state_free_all();
    load();
    EXPECT_EQ(want, extra_lines());
}

TEST_F(StateFile, AwkwardValuesReadBackUnchanged)
{
    // Each value holds something the line syntax could trim, cut or reinterpret, such as outer
    // blanks, a #, a quote, a backslash or a newline.
    const char *const values[] = {
        "two  inner  blanks",
        "  leading blanks",
        "trailing blank ",
        "final backslash\\",
        "\\",
        "tab\tinside",
        "\"starts with a quote",
        "hash # inside",
        "bell\a and newline\n inside",
        "non-ASCII \xc3\xa9",
        "ends in backslash and blank\\ ",
    };
    std::string text;
    for (const char *v : values) {
        // The escaped text is a heap string that the caller frees.
        char *esc = config_value_escape_if_needed(v);
        text += std::string("Odd ") + esc + "\n";
        mox_free(esc);
    }
    write_file(path, text);
    load();
    // Round 0 reads lines escaped by the helper above, and round 1 reads what the saver wrote from
    // the record, so both ways of producing the text are checked.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto got = extra_lines();
        // A wrong count has to stop the test here, because the loop below indexes values by the
        // position in got.
        ASSERT_EQ(sizeof(values) / sizeof(values[0]), got.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(values[i], got[i].second) << i;
        save_now(1500000000 + round);
        or_state_free_all();
        load();
    }
}

TEST_F(StateFile, BrokenFileIsSetAsideAndDefaultsUsed)
{
    // Each text fails for its own reason: a word for a number, a bad time, an unknown unit, a
    // negative count, a key that is not accepted, and a NUL byte. The last one is built with an
    // explicit length, since the string would otherwise end at the NUL.
    const std::string broken[] = {
        "AccountingSecondsActive xyz\n",
        "LastWritten yesterday\n",
        "AccountingBytesAtSoftLimit 12 parsecs\n",
        "TotalBuildTimes -4\n",
        "EntryGuards some value\n",
        std::string("MoxVersion a\0b\nAccountingSecondsActive 5\n", 40),
    };
    int n = 0;
    for (const std::string &text : broken) {
        SCOPED_TRACE(n);
        or_state_free_all();
        write_file(path, text);
        log_capture cap;
        load();
        // Files set aside earlier stay in the directory, so each round takes the next number: the
        // first goes to .0, the second to .1, and so on.
        const std::string aside = path + "." + std::to_string(n);
        EXPECT_EQ(text, read_file(aside));
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_BUG, "Moving it aside to \"" + aside + "\""));
        // A rejected file leads to defaults by another path than a missing one, so the message for
        // a first start must not appear.
        EXPECT_EQ(0, cap.count(LOG_INFO, LD_GENERAL, "Initialized state"));
        /* Defaults, written at once. */
        const or_state_t *s = get_or_state();
        EXPECT_EQ(0, s->AccountingSecondsActive);
        EXPECT_EQ(0u, s->TotalBuildTimes);
        // Two rows, the version and the time of writing, mean that nothing from the rejected file
        // was carried over.
        EXPECT_EQ(2u, body_lines(read_file(path)).size());
        ++n;
    }
}

TEST_F(StateFile, FileWithAllAsideNamesTakenIsDiscarded)
{
    // Takes the suffixes .0 to .99, which leaves no free name for the bad file.
    for (int i = 0; i < 100; ++i)
        write_file(path + "." + std::to_string(i), "old " + std::to_string(i) + "\n");
    write_file(path, "AccountingSecondsActive xyz\n");
    log_capture cap;
    load();
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_BUG, "too many saved bad state files"));
    // The search must neither go on to .100 nor reuse .99. The bad file itself is replaced by a
    // fresh state.
    EXPECT_FALSE(exists(path + ".100"));
    EXPECT_EQ("old 99\n", read_file(path + ".99"));
    EXPECT_EQ(2u, body_lines(read_file(path)).size());
}

TEST_F(StateFile, FileThatCannotBeSetAsideIsNeitherUsedNorOverwritten)
{
    const std::string text = "AccountingSecondsActive xyz\n";
    write_file(path, text);
    // With renaming blocked the bad file cannot be preserved elsewhere, so the load has to fail.
    // Going on with defaults would overwrite the only copy at the next save.
    or_state_set_rename_fn_for_testing(failing_rename);
    log_capture cap;
    EXPECT_EQ(-1, or_state_load());
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_BUG, "couldn't even move the state aside"));
    EXPECT_FALSE(or_state_loaded());
    EXPECT_EQ(text, read_file(path));
}

/* A file with a syntax error (a write cut short, say) must not keep the process from starting:
 * it goes aside to the next free name and a fresh state is used. */
TEST_F(StateFile, UnparseableFileIsMovedAsideForAFreshState)
{
    write_file(path + ".0", "taken\n");
    // The first line is valid, but the bad escape in the second rejects the file as a whole, so
    // the 20 must not reach the record. Since .0 is taken, the file goes to .1.
    const std::string bad = "AccountingSecondsActive 20\nMoxVersion \"bad \\q escape\"\n";
    write_file(path, bad);
    log_capture cap;
    ASSERT_EQ(0, or_state_load());
    ASSERT_TRUE(or_state_loaded());
    EXPECT_EQ(0, get_or_state()->AccountingSecondsActive);
    EXPECT_EQ(bad, read_file(path + ".1"));
    EXPECT_EQ("taken\n", read_file(path + ".0"));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_BUG, "Moving it aside to \"" + path + ".1\""));
    /* The fresh state is written at once. */
    EXPECT_NE(std::string::npos, read_file(path).find("MoxVersion "));
}

TEST_F(StateFile, StateThatIsNoFileFailsTheLoad)
{
    // A directory under the state file's name is neither a missing file nor a broken one, so it is
    // not moved aside and the load fails.
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    log_capture cap;
    EXPECT_EQ(-1, or_state_load());
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_GENERAL, "is not a file? Failing."));
    EXPECT_FALSE(or_state_loaded());
}

TEST_F(StateFile, StateFromTheFutureWarnsOfClockSkew)
{
    const time_t now = time(nullptr);
    // The first time is three days ahead and must warn. The second is a minute old, the normal
    // case, and must stay silent.
    for (const time_t written : {now + 86400 * 3, now - 60}) {
        or_state_free_all();
        write_file(path, "LastWritten " + iso(written) + "\n");
        log_capture cap;
        load();
        EXPECT_EQ(written > now ? 1 : 0,
                  cap.count(LOG_WARN, LD_GENERAL,
                            "Received local state file with skewed time (" + path +
                                "): It seems that our clock is behind by "));
        // The number of minutes depends on the clock, so the message is matched in two pieces, one
        // on each side of it.
        EXPECT_EQ(
            written > now ? 1 : 0,
            cap.count(LOG_WARN, LD_GENERAL, " minutes, or that theirs is ahead. Mox requires"));
    }
}

TEST_F(StateFile, BadTransportLinesOnlyWarn)
{
    // The first three lines lack an address, hold an unreadable one and lack a port, in that
    // order, and the fourth is valid. Each fault has its own warning, and the closing one appears
    // once for the whole file.
    write_file(path, "TransportProxy obfs4\n"
                     "TransportProxy obfs4 not-an-address:5\n"
                     "TransportProxy obfs4 127.0.0.1\n"
                     "TransportProxy obfs3 127.0.0.1:5555\n");
    log_capture cap;
    load();
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, "state: Not enough arguments in TransportProxy"));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, "state: Could not parse addrport."));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, "state: Transport line did not contain port."));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, "state: State file seems to be broken."));
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_GENERAL, "Loaded state from"));
    // Bad transport lines do not reject the file, so nothing is set aside.
    EXPECT_FALSE(exists(path + ".0"));
}

/* ---- Saving on the schedule ---- */

TEST_F(StateFile, ClientSavesOnlyWhenMarkedDirty)
{
    load();
    or_state_t *s = get_or_state();
    const time_t now = 1600000000;
    update_approx_time(now);
    save_now(now);
    EXPECT_EQ(OR_STATE_WRITE_NEVER, s->next_write);
    const std::string saved = read_file(path);

    // Without a mark the due time is OR_STATE_WRITE_NEVER, so even a much later call returns 0 and
    // leaves the file alone.
    EXPECT_EQ(0, or_state_save(now + 100000));
    EXPECT_EQ(saved, read_file(path));

    or_state_mark_dirty(s, now + 50);
    EXPECT_EQ(now + 50, s->next_write);
    /* Marking never moves the write later. */
    or_state_mark_dirty(s, now + 500);
    EXPECT_EQ(now + 50, s->next_write);

    // The due time is inclusive: one second before it nothing is written, and at exactly now + 50
    // the save happens.
    EXPECT_EQ(0, or_state_save(now + 49));
    EXPECT_EQ(saved, read_file(path));
    EXPECT_EQ(0, or_state_save(now + 50));
    EXPECT_EQ(now + 50, s->LastWritten);
    EXPECT_NE(std::string::npos, read_file(path).find("LastWritten " + iso(now + 50) + "\n"));
    EXPECT_EQ(OR_STATE_WRITE_NEVER, s->next_write);
}

TEST_F(StateFile, RelayRewritesEveryTwelveHours)
{
    load();
    // Set after the load, so the first write was still a client's. From here on each save
    // schedules the next one.
    get_options_mutable()->ORPort_set = 1;
    or_state_t *s = get_or_state();
    const time_t now = 1600000000;
    save_now(now);
    // Twelve hours are 43200 seconds. The next due time counts from the save itself, so saving at
    // now + 43200 gives now + 86400.
    EXPECT_EQ(now + 43200, s->next_write);
    EXPECT_EQ(0, or_state_save(now + 43199));
    EXPECT_EQ(now, s->LastWritten);
    EXPECT_EQ(0, or_state_save(now + 43200));
    EXPECT_EQ(now + 43200, s->LastWritten);
    EXPECT_EQ(now + 86400, s->next_write);
}

TEST_F(StateFile, FailedSaveKeepsTheFileAndRetriesInAnHour)
{
    load();
    const std::string before = read_file(path);
    // A directory in the place of the temporary file makes the write fail even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(0, mkdir((path + ".tmp").c_str(), 0700));
    const time_t now = 1600000000;
    or_state_t *s = get_or_state();
    or_state_mark_dirty(s, 0);
    {
        log_capture cap;
        EXPECT_EQ(-1, or_state_save(now));
        EXPECT_EQ(
            1, cap.count(LOG_WARN, LD_FS,
                         "Unable to write state to file \"" + path + "\"; will try again later"));
    }
    EXPECT_TRUE(did_last_state_file_write_fail());
    // The failed save moves the due time to one hour later, so a lasting disk problem is not
    // retried on each call.
    EXPECT_EQ(now + 3600, s->next_write);
    EXPECT_EQ(before, read_file(path));

    ASSERT_EQ(0, rmdir((path + ".tmp").c_str()));
    // This returns 0 because nothing is due yet, not because a write succeeded, so the failure
    // flag must still be set.
    EXPECT_EQ(0, or_state_save(now + 3599));
    EXPECT_TRUE(did_last_state_file_write_fail());
    EXPECT_EQ(0, or_state_save(now + 3600));
    EXPECT_FALSE(did_last_state_file_write_fail());
    EXPECT_EQ(now + 3600, s->LastWritten);
}

TEST_F(StateFile, SavedFileIsPrivateWhateverItWasBefore)
{
    // The content is valid, so loading leaves the file and its wide mode alone. The save then has
    // to produce mode 0600 and not take over 0644.
    write_file(path, "AccountingSecondsActive 10\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    load();
    save_now(1600000000);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_FALSE(exists(path + ".tmp"));
}

/* ---- Transports ---- */

TEST_F(StateFile, TransportAddressesAreRecordedInPlace)
{
    load();
    or_state_t *s = get_or_state();
    const time_t now = 1600000000;
    save_now(now);
    // The schedule must be idle at this point, so that a later change of next_write can only come
    // from recording a transport.
    ASSERT_EQ(OR_STATE_WRITE_NEVER, s->next_write);

    mox_addr_t a4, a6;
    ASSERT_EQ(AF_INET, mox_addr_parse(&a4, "127.0.0.1"));
    ASSERT_EQ(AF_INET6, mox_addr_parse(&a6, "::1"));

    {
        log_capture cap;
        save_transport_to_state("obfs4", &a4, 4444);
        EXPECT_EQ(1, cap.count(LOG_INFO, LD_CONFIG, "It's the first time we see this transport"));
    }
    // A new transport makes the record due at once. The save below sets the schedule back to idle
    // for the next check.
    EXPECT_EQ(0, s->next_write);
    save_transport_to_state("meek", &a6, 443);
    save_now(now + 1);

    /* Back on the same address: nothing to write. */
    {
        log_capture cap;
        save_transport_to_state("obfs4", &a4, 4444);
        EXPECT_EQ(1, cap.count(LOG_INFO, LD_CONFIG, "spawned on its usual address:port"));
    }
    EXPECT_EQ(OR_STATE_WRITE_NEVER, s->next_write);

    /* On a new one: the line is replaced where it stands. */
    save_transport_to_state("obfs4", &a4, 5555);
    EXPECT_EQ(0, s->next_write);
    std::vector<std::string> values;
    for (const config_line_t *l = s->TransportProxies; l; l = l->next)
        values.push_back(std::string(l->key) + " " + l->value);
    // obfs4 keeps its first place with the new port, and the IPv6 address is written in brackets
    // to set it apart from the port.
    const std::vector<std::string> want = {"TransportProxy obfs4 127.0.0.1:5555",
                                           "TransportProxy meek [::1]:443"};
    EXPECT_EQ(want, values);

    // The caller owns the returned string and frees it.
    char *b = get_stored_bindaddr_for_server_transport("meek");
    EXPECT_STREQ("[::1]:443", b);
    mox_free(b);
    b = get_stored_bindaddr_for_server_transport("obfs4");
    EXPECT_STREQ("127.0.0.1:5555", b);
    mox_free(b);
    /* Transport names are matched exactly. */
    b = get_stored_bindaddr_for_server_transport("OBFS4");
    // A transport without a stored line gets the wildcard address with port 0, which leaves the
    // choice of port to the system.
    EXPECT_STREQ("0.0.0.0:0", b);
    mox_free(b);

    // Saving, dropping the record and loading again shows that the address also survives on disk.
    save_now(now + 2);
    or_state_free_all();
    load();
    b = get_stored_bindaddr_for_server_transport("meek");
    EXPECT_STREQ("[::1]:443", b);
    mox_free(b);
}

TEST_F(StateFile, AvoidDiskWritesLeavesTheScheduleAlone)
{
    load();
    or_state_t *s = get_or_state();
    save_now(1600000000);
    // Set after the save, so the schedule is known to be idle. The transport must then be recorded
    // in memory without making a write due.
    get_options_mutable()->AvoidDiskWrites = 1;
    mox_addr_t a;
    ASSERT_EQ(AF_INET, mox_addr_parse(&a, "127.0.0.1"));
    save_transport_to_state("obfs4", &a, 4444);
    EXPECT_EQ(OR_STATE_WRITE_NEVER, s->next_write);
    ASSERT_NE(nullptr, s->TransportProxies);
}

TEST_F(StateFile, BindAddressPrefersTheConfiguration)
{
    write_file(path, "TransportProxy obfs4 127.0.0.1:4444\nTransportProxy meek 127.0.0.1:80\n");
    load();
    config_line_t **cfg = &get_options_mutable()->ServerTransportListenAddr;
    // Both transports also have a line in the state file, with other addresses. obfs4 is
    // configured twice and the first match, port 7000, must win. scramble appears in neither place
    // and gets the default.
    config_line_append(cfg, "ServerTransportListenAddr", "meek 127.0.0.2:8080");
    config_line_append(cfg, "ServerTransportListenAddr", "obfs4 127.0.0.3:7000");
    config_line_append(cfg, "ServerTransportListenAddr", "obfs4 127.0.0.4:7001");

    struct {
        const char *transport, *expected;
    } cases[] = {
        {"obfs4", "127.0.0.3:7000"},
        {"meek", "127.0.0.2:8080"},
        {"scramble", "0.0.0.0:0"},
    };
    for (const auto &c : cases) {
        char *b = get_stored_bindaddr_for_server_transport(c.transport);
        EXPECT_STREQ(c.expected, b) << c.transport;
        mox_free(b);
    }
}

TEST_F(StateFile, MalformedTransportLineEndsTheSearch)
{
    /* The search gives up at a line it cannot read, as the saver would have to. */
    write_file(path, "TransportProxy broken\nTransportProxy obfs4 127.0.0.1:4444\n");
    // The load succeeds because a bad transport line only warns. The lookup then stops at the
    // first line, so the valid obfs4 line after it is not reached.
    load();
    char *b = get_stored_bindaddr_for_server_transport("obfs4");
    EXPECT_STREQ("0.0.0.0:0", b);
    mox_free(b);
}

/* ---- The text form ---- */

TEST(StateText, TruncationSweep)
{
    // Mixes plain values, lists, a quoted value with escapes and a line continued with a
    // backslash, so the cuts below fall inside each of these forms.
    const std::string text = "AccountingBytesReadInInterval 1234\n"
                             "AccountingIntervalStart 2015-06-01 00:00:00\n"
                             "EntryGuard relay1 0123456789ABCDEF0123456789ABCDEF01234567\n"
                             "TransportProxy obfs4 [::1]:9999\n"
                             "BWHistoryReadValues 1,2,3\n"
                             "MoxVersion \"Mox with \\\"quotes\\\" \"\n"
                             "Unknown continued \\\n value\n"
                             "LastWritten 2015-06-02 12:00:00\n";
    int ok = 0;
    // Runs from the empty text up to the full one. A cut may give any parse result, but it must
    // not crash or hand back a record along with an error.
    for (size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string prefix = text.substr(0, n);
        or_state_t *s = nullptr;
        const or_state_parse_t r = or_state_parse(prefix.c_str(), &s);
        if (r != OR_STATE_PARSE_OK) {
            EXPECT_EQ(nullptr, s);
            continue;
        }
        ++ok;
        // What was accepted must format to text that parses again and formats identically. Both
        // calls use the same time, so LastWritten cannot differ.
        char *out = or_state_format(s, 1500000000);
        or_state_t *again = nullptr;
        ASSERT_EQ(OR_STATE_PARSE_OK, or_state_parse(out, &again)) << out;
        char *out2 = or_state_format(again, 1500000000);
        EXPECT_STREQ(out, out2);
        mox_free(out);
        mox_free(out2);
        or_state_free(s);
        or_state_free(again);
    }
    // The sweep accepts a failure at any length, so the full text is parsed once more here and has
    // to succeed.
    EXPECT_EQ(OR_STATE_PARSE_OK, [&] {
        or_state_t *s = nullptr;
        const or_state_parse_t r = or_state_parse(text.c_str(), &s);
        or_state_free(s);
        return r;
    }());
    // Keeps the sweep from passing without a single round trip having been made.
    EXPECT_GT(ok, 0);
}

TEST(StateText, ParseResults)
{
    // BAD is for lines that can be split but hold a refused key or value, such as 4294967296,
    // which is 2 to the 32nd and too large for the interval. SYNTAX is for lines whose quoting is
    // broken, so that no value can be taken from them.
    struct {
        const char *text;
        or_state_parse_t expected;
    } cases[] = {
        {"", OR_STATE_PARSE_OK},
        {"# only a comment\n", OR_STATE_PARSE_OK},
        {"AccountingSecondsActive 1 hour\n", OR_STATE_PARSE_OK},
        {"AccountingSecondsActive xyz\n", OR_STATE_PARSE_BAD},
        {"BWHistoryReadInterval 4294967296\n", OR_STATE_PARSE_BAD},
        {"TransportProxies x\n", OR_STATE_PARSE_BAD},
        {"MoxVersion \"unterminated\n", OR_STATE_PARSE_SYNTAX},
        {"MoxVersion \"a\" trailing\n", OR_STATE_PARSE_SYNTAX},
    };
    for (const auto &c : cases) {
        or_state_t *s = nullptr;
        EXPECT_EQ(c.expected, or_state_parse(c.text, &s)) << c.text;
        // A record is handed out only on success. After an error s must still be null.
        EXPECT_EQ(c.expected == OR_STATE_PARSE_OK, s != nullptr);
        or_state_free(s);
    }
}

} // namespace
