/*
 * Drives the key-pinning store, which ties a relay's RSA digest to its ed25519 key, both in memory
 * and through its journal file. Pins built by make_pin go in through keypin_check_and_add, or
 * arrive as text that line_of formats and load_text writes to disk and loads. The tests then
 * compare return codes, entry counts, captured log messages and the exact bytes of the journal.
 * The map, the open journal descriptor and the approximate clock are process-wide, so the fixture
 * sets the clock before each test and closes the journal and empties the map afterwards.
 */
#define KEYPIN_PRIVATE
#include "or/directory/keypin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/binascii.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util_time.h"
#include "support/log_capture.h"
#include "support/test_network.h"
#include "support/test_options.h"

namespace
{

struct pin {
    uint8_t rsa[DIGEST_LEN];
    uint8_t ed[KEYPIN_ED25519_LEN];
};

/* Distinct keys made from small numbers. */
pin make_pin(int rsa, int ed)
{
    // The high bit keeps the two halves apart even for equal numbers: make_pin(1, 1) gives an RSA
    // digest of 0x01 bytes and an ed25519 key of 0x81 bytes.
    pin p;
    memset(p.rsa, rsa, sizeof(p.rsa));
    memset(p.ed, 0x80 | ed, sizeof(p.ed));
    return p;
}

std::string b64(const uint8_t *b, size_t n)
{
    // The longest input here is the ed25519 key, 43 characters unpadded, so 64 bytes leave room
    // for the terminating NUL.
    char buf[64];
    EXPECT_LT(0, base64_encode_nopad(buf, sizeof(buf), b, n));
    return buf;
}

/* A journal line without its newline. */
std::string line_of(const pin &p)
{
    // The layout is 27 characters of digest, one blank and 43 characters of key, 71 in all; the
    // corrupt-line cases below depend on these positions.
    return b64(p.rsa, sizeof(p.rsa)) + " " + b64(p.ed, sizeof(p.ed));
}

std::string read_file(const std::string &path)
{
    // A file that cannot be read yields the same empty string as an empty file.
    char *s = read_file_to_str(path.c_str(), 0, nullptr);
    std::string r = s ? s : "";
    mox_free(s);
    return r;
}

class Keypin : public ::testing::Test
{
  protected:
    test_data_dir dir;
    void SetUp() override
    {
        install_test_siphash_key();
        // This second is 2023-11-14 22:13:20 UTC, the time expected in the @opened-at lines.
        update_approx_time(1700000000);
    }
    void TearDown() override
    {
        (void)keypin_close_journal();
        (void)keypin_clear();
    }
    // Loading adds to whatever the map already holds, so a caller that counts entries has to clear
    // the map first.
    int load_text(const std::string &text)
    {
        const std::string path = dir.file("journal");
        EXPECT_EQ(0, write_str_to_file(path.c_str(), text.c_str(), 0));
        return keypin_load_journal(path.c_str());
    }
};

TEST_F(Keypin, CheckResultsForEveryPairing)
{
    const pin a = make_pin(1, 1);
    ASSERT_EQ(KEYPIN_ADDED, keypin_check_and_add(a.rsa, a.ed, 0));
    const pin same_rsa = make_pin(1, 2), same_ed = make_pin(2, 1), fresh = make_pin(3, 3);
    struct {
        const pin *p;
        int check;
    } cases[] = {
        {&a, KEYPIN_FOUND},
        {&same_rsa, KEYPIN_MISMATCH},
        {&same_ed, KEYPIN_MISMATCH},
        {&fresh, KEYPIN_NOT_FOUND},
    };
    // The plain check has to run before the add, because adding the fresh pair would turn its
    // KEYPIN_NOT_FOUND into KEYPIN_FOUND.
    for (const auto &c : cases) {
        EXPECT_EQ(c.check, keypin_check(c.p->rsa, c.p->ed));
        /* Without replace, check-and-add agrees except that it pins a fresh pair. */
        const int expect_add = c.check == KEYPIN_NOT_FOUND ? KEYPIN_ADDED : c.check;
        EXPECT_EQ(expect_add, keypin_check_and_add(c.p->rsa, c.p->ed, 0));
    }
    // Only a and fresh are stored; the two mismatches left the map as it was.
    EXPECT_EQ(2, keypin_n_entries());
    // A digest that is already pinned counts as a mismatch when it comes without its ed25519 key.
    EXPECT_EQ(KEYPIN_MISMATCH, keypin_check_lone_rsa(a.rsa));
    EXPECT_EQ(KEYPIN_NOT_FOUND, keypin_check_lone_rsa(make_pin(9, 9).rsa));
}

TEST_F(Keypin, ReplaceDropsBothOldPartners)
{
    const pin a = make_pin(1, 1), b = make_pin(2, 2);
    ASSERT_EQ(KEYPIN_ADDED, keypin_check_and_add(a.rsa, a.ed, 0));
    ASSERT_EQ(KEYPIN_ADDED, keypin_check_and_add(b.rsa, b.ed, 0));
    /* a's RSA digest with b's ed25519 key. */
    pin cross;
    memcpy(cross.rsa, a.rsa, sizeof(cross.rsa));
    memcpy(cross.ed, b.ed, sizeof(cross.ed));
    EXPECT_EQ(KEYPIN_MISMATCH, keypin_check_and_add(cross.rsa, cross.ed, 0));
    // The new pair collides with a through its digest and with b through its key, so replacing
    // removes two entries and adds one: 2 - 2 + 1 = 1.
    EXPECT_EQ(KEYPIN_ADDED, keypin_check_and_add(cross.rsa, cross.ed, 1));
    EXPECT_EQ(1, keypin_n_entries());
    EXPECT_EQ(KEYPIN_FOUND, keypin_check(cross.rsa, cross.ed));
    EXPECT_EQ(KEYPIN_NOT_FOUND, keypin_check_lone_rsa(b.rsa));
    // The digest made from 7 was not pinned, so a match or mismatch could only come from a's old
    // key.
    EXPECT_EQ(KEYPIN_NOT_FOUND, keypin_check(make_pin(7, 1).rsa, a.ed));
}

TEST_F(Keypin, MapPrimitiveResults)
{
    const pin a = make_pin(1, 1);
    keypin_ent_t *e1 = static_cast<keypin_ent_t *>(mox_malloc_zero(sizeof(keypin_ent_t)));
    memcpy(e1->rsa_id, a.rsa, DIGEST_LEN);
    memcpy(e1->ed25519_key, a.ed, KEYPIN_ED25519_LEN);
    EXPECT_EQ(1, keypin_add_or_replace_entry_in_map(e1));
    keypin_ent_t *dup = static_cast<keypin_ent_t *>(mox_memdup(e1, sizeof(*e1)));
    EXPECT_EQ(0, keypin_add_or_replace_entry_in_map(dup));
    // Copied from e1, the entry the map accepted, rather than from dup, which the test leaves
    // alone once it has been passed in. Flipping one key bit under the same digest makes it a
    // conflict.
    keypin_ent_t *conflict = static_cast<keypin_ent_t *>(mox_memdup(e1, sizeof(*e1)));
    conflict->ed25519_key[0] ^= 1;
    EXPECT_EQ(-1, keypin_add_or_replace_entry_in_map(conflict));
    EXPECT_EQ(1, keypin_n_entries());
}

TEST_F(Keypin, LoadCountsEachKindOfLine)
{
    const pin a = make_pin(1, 1), a2 = make_pin(1, 2), b = make_pin(2, 2), c = make_pin(3, 3);
    struct {
        const char *name;
        std::string text;
        // Can be lower than the number in the summary: two lines with the same digest but
        // different keys count as 2 loaded, yet leave 1 entry.
        int entries_in_map;
        const char *summary;
        int severity;
    } cases[] = {
        {"clean with comments and marks",
         "# comment\n\n@opened-at 2023-11-14 22:13:20\n" + line_of(a) + "\n" + line_of(b) +
             "\n   \n",
         2, "Loaded 2 entries from keypin journal. Found 0 corrupt lines, 0 duplicates, and 0 "
            "conflicts.",
         LOG_INFO},
        {"torn last line without newline still loads",
         line_of(a) + "\n" + line_of(b), 2, "Loaded 2 entries", LOG_INFO},
        {"torn last line cut short is corrupt", line_of(a) + "\n" + line_of(b).substr(0, 40), 1,
         "Found 1 corrupt lines", LOG_WARN},
        {"72 characters is corrupt", line_of(a) + "A\n" + line_of(c) + "\n", 1,
         "Found 1 corrupt lines", LOG_WARN},
        {"no blank at 27", line_of(a).replace(27, 1, "A") + "\n", 0, "Found 1 corrupt lines",
         LOG_WARN},
        {"bad base64", line_of(a).replace(3, 1, "*") + "\n", 0, "Found 1 corrupt lines",
         LOG_WARN},
        {"later conflicting line wins", line_of(a) + "\n" + line_of(a2) + "\n", 1,
         "Loaded 2 entries from keypin journal. Found 0 corrupt lines, 0 duplicates, and 1 "
         "conflicts.",
         LOG_INFO},
        {"duplicate warns", line_of(a) + "\n" + line_of(a) + "\n", 1, "1 duplicates", LOG_WARN},
    };
    for (const auto &c_ : cases) {
        SCOPED_TRACE(c_.name);
        (void)keypin_clear();
        // Created anew for each case, so that the count of exactly one message covers this load
        // alone.
        log_capture logs;
        ASSERT_EQ(0, load_text(c_.text));
        EXPECT_EQ(c_.entries_in_map, keypin_n_entries());
        EXPECT_EQ(1, logs.count(c_.severity, LD_DIRSERV, c_.summary));
    }
    /* The conflict case left the later key. */
    (void)keypin_clear();
    // Loaded again on its own, because the table's last case has since replaced the map's
    // contents.
    ASSERT_EQ(0, load_text(line_of(a) + "\n" + line_of(a2) + "\n"));
    EXPECT_EQ(KEYPIN_FOUND, keypin_check(a2.rsa, a2.ed));
}

TEST_F(Keypin, MissingOrEmptyJournalIsEmptyAndUnreadableFails)
{
    EXPECT_EQ(0, keypin_load_journal(dir.file("absent").c_str()));
    EXPECT_EQ(0, load_text(""));
    EXPECT_EQ(0, keypin_n_entries());
    /* A directory cannot be mapped. */
    EXPECT_EQ(-1, keypin_load_journal(dir.path.c_str()));
}

TEST_F(Keypin, OpenAppendAndRebuild)
{
    const std::string path = dir.file("key-pinning-journal");
    // With no newline at the end, this fragment would swallow the next line written; the expected
    // text shows that opening ends it first.
    ASSERT_EQ(0, write_str_to_file(path.c_str(), "torn", 0));
    ASSERT_EQ(0, keypin_open_journal(path.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const pin a = make_pin(1, 1), b = make_pin(2, 2);
    ASSERT_EQ(KEYPIN_ADDED, keypin_check_and_add(a.rsa, a.ed, 0));
    // A pair that is already pinned writes nothing, so a's line appears once in the file.
    ASSERT_EQ(KEYPIN_FOUND, keypin_check_and_add(a.rsa, a.ed, 0));
    ASSERT_EQ(KEYPIN_ADDED, keypin_check_and_add(b.rsa, b.ed, 0));
    EXPECT_EQ("torn\n@opened-at 2023-11-14 22:13:20\n" + line_of(a) + "\n" + line_of(b) + "\n",
              read_file(path));

    (void)keypin_close_journal();
    (void)keypin_clear();
    log_capture logs;
    ASSERT_EQ(0, keypin_load_journal(path.c_str()));
    EXPECT_EQ(2, keypin_n_entries());
    EXPECT_EQ(KEYPIN_FOUND, keypin_check(b.rsa, b.ed));
    /* The torn line from before the opening counts as corrupt, nothing else does. */
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIRSERV, "Found 1 corrupt lines, 0 duplicates"));
}

TEST_F(Keypin, FailedAppendReopensAndSavesMissedPins)
{
    const std::string sub = dir.file("sub");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    const std::string path = sub + "/key-pinning-journal";
    ASSERT_EQ(0, keypin_open_journal(path.c_str()));
    /* The disk fills up, and the journal's directory goes away. */
    close(keypin_journal_fd);
    // Opening /dev/full succeeds but each write to it fails with ENOSPC, so the error appears at
    // the first append. Removing the directory as well makes reopening by path fail.
    keypin_journal_fd = open("/dev/full", O_WRONLY);
    ASSERT_LE(0, keypin_journal_fd);
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, rmdir(sub.c_str()));

    log_capture logs;
    const pin p[] = {make_pin(1, 1), make_pin(2, 2), make_pin(3, 3)};
    for (const pin &x : p)
        EXPECT_EQ(KEYPIN_ADDED, keypin_check_and_add(x.rsa, x.ed, 0));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIRSERV,
                            "Error while adding a line to the key-pinning journal: No space"));
    // Unsaved pins are in force all the same: the three waiting for the disk are also the three in
    // the map.
    EXPECT_EQ(3, keypin_n_unsaved());
    EXPECT_EQ(3, keypin_n_entries());
    /* Three failed reopenings within the interval: one warning. */
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIRSERV, "Cannot reopen the key-pinning journal"));
    keypin_retry_journal(approx_time() + 10);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIRSERV, "Cannot reopen the key-pinning journal"));
    keypin_retry_journal(approx_time() + 3600);
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_DIRSERV, "pins are not saved yet"));

    /* The directory is back: the next retry writes every missed pin, in order. */
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    // The time passed in governs the retry, while the approximate clock stays put, which is why
    // the marker below still reads 22:13:20.
    keypin_retry_journal(approx_time() + 3700);
    EXPECT_EQ(0, keypin_n_unsaved());
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIRSERV, "saved 3 pins"));
    const pin later = make_pin(4, 4);
    EXPECT_EQ(KEYPIN_ADDED, keypin_check_and_add(later.rsa, later.ed, 0));
    // The leading newline is written even though the recreated file starts out empty.
    EXPECT_EQ("\n@opened-at 2023-11-14 22:13:20\n" + line_of(p[0]) + "\n" + line_of(p[1]) + "\n" +
                  line_of(p[2]) + "\n" + line_of(later) + "\n",
              read_file(path));
}

TEST_F(Keypin, PinsWithoutAJournalStayInMemory)
{
    log_capture logs;
    const pin a = make_pin(1, 1);
    EXPECT_EQ(KEYPIN_ADDED, keypin_check_and_add(a.rsa, a.ed, 0));
    // With no journal opened there is nothing to catch up on, so the pin is not counted as
    // unsaved, unlike one whose append failed.
    EXPECT_EQ(0, keypin_n_unsaved());
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
}

} // namespace
