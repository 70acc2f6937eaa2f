/*
 * Checks the list of entry guards: how it is read from and written to the state record, when a
 * guard that is down is tried again, and how connection results, EntryNodes and the node list
 * change it. GuardStateTest works on text lines under a fixed clock, passing them through parse()
 * and reading them back with guard_state. GuardTest needs relays to choose from, so its setup
 * installs a generated consensus and then fetches descriptors. The guard list and its dirty flag
 * are process-wide: each fixture empties the list in TearDown, and guard lines are written only
 * after a change has been flagged.
 */
#define ENTRYNODES_PRIVATE
#include "or/circuit/entrynodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "support/log_capture.h"
#include "support/test_network.h"
#include "support/test_options.h"

namespace
{

using lines_t = std::vector<std::pair<std::string, std::string>>;

std::string iso(time_t t)
{
    char buf[ISO_TIME_LEN + 1];
    format_iso_time(buf, t);
    return buf;
}

std::string hex_of(const char *digest, size_t len)
{
    return hex_str(digest, len);
}

// Only hex digits give a usable identity: hex_id('A') is forty As, or twenty bytes of 0xAA.
std::string hex_id(char c)
{
    return std::string(HEX_DIGEST_LEN, c);
}

/* A state record holding only guard lines; freed by the destructor. */
struct guard_state {
    or_state_t st{};
    // Lines are appended in the given order, which matters because a guard's detail lines apply to
    // the EntryGuard line before them. Without a version MoxVersion stays null, as in a file that
    // names none.
    explicit guard_state(const lines_t &lines, const char *version = nullptr)
    {
        for (const auto &[k, v] : lines)
            config_line_append(&st.EntryGuards, k.c_str(), v.c_str());
        st.MoxVersion = version ? mox_strdup(version) : nullptr;
    }
    ~guard_state()
    {
        config_free_lines(st.EntryGuards);
        mox_free(st.MoxVersion);
    }
    lines_t lines() const
    {
        lines_t out;
        for (const config_line_t *l = st.EntryGuards; l; l = l->next)
            out.emplace_back(l->key, l->value);
        return out;
    }
};

/* Parses lines with set; returns the message (empty for none) and checks the result code. */
std::string parse(const lines_t &lines, int set = 1, const char *version = nullptr)
{
    guard_state gs(lines, version);
    char *msg = nullptr;
    // With set 1 the parsed guards become the live list; with 0 the text is only checked. The
    // message is allocated for the caller, hence the copy and the free, and it has to come exactly
    // when the result is -1.
    const int r = entry_guards_parse_state(&gs.st, set, &msg);
    std::string m = msg ? msg : "";
    mox_free(msg);
    EXPECT_EQ(m.empty() ? 0 : -1, r) << m;
    return m;
}

// A fixed clock lets the tests write times as offsets and compare them to the second. The list is
// emptied after each test because the guards outlive the fixture.
class GuardStateTest : public ::testing::Test
{
  protected:
    time_t now = 1800000000;
    void SetUp() override
    {
        install_test_options_once();
        update_approx_time(now);
    }
    void TearDown() override { entry_guards_free_all(); }
};

// The lines stand in the order the writer uses, so output and input can be compared whole. The
// first guard is down and has bias counts; the second is unlisted and has none, which also shows
// that unset details produce no line.
TEST_F(GuardStateTest, LinesRoundTripInOrder)
{
    const std::string added = std::string(get_version()) + " " + iso(now - 86400);
    const lines_t in = {
        {"EntryGuard", "first " + hex_id('A') + " DirCache"},
        {"EntryGuardDownSince", iso(now - 7200) + " " + iso(now - 60)},
        {"EntryGuardAddedBy", hex_id('A') + " " + added},
        {"EntryGuardPathBias", "20.000000 18.000000 17.000000 1.000000 0.500000 2.000000"},
        {"EntryGuardPathUseBias", "10.000000 9.000000"},
        {"EntryGuard", "second " + hex_id('B') + " NoDirCache"},
        {"EntryGuardUnlistedSince", iso(now - 3600)},
        {"EntryGuardAddedBy", hex_id('B') + " " + added},
    };
    ASSERT_EQ("", parse(in));
    const smartlist_t *guards = get_entry_guards();
    ASSERT_EQ(2, smartlist_len(guards));
    const auto *g0 = smartlist_get_as<entry_guard_t>(guards, 0);
    EXPECT_STREQ("first", g0->nickname);
    EXPECT_EQ(now - 7200, g0->unreachable_since);
    EXPECT_EQ(now - 60, g0->last_attempted);
    // Third number of the path bias line: after attempts (20) and successes (18) come the circuits
    // closed successfully (17).
    EXPECT_EQ(17.0, g0->successful_circuits_closed);
    EXPECT_EQ(1u, g0->is_dir_cache);
    EXPECT_FALSE(entry_guards_are_dirty());

    /* Nothing is rewritten until the list changes. */
    guard_state out({});
    entry_guards_update_state(&out.st);
    EXPECT_TRUE(out.lines().empty());
    entry_guards_changed();
    entry_guards_update_state(&out.st);
    EXPECT_EQ(in, out.lines());
    EXPECT_EQ(0, out.st.next_write); /* an immediate save is asked for */
    EXPECT_FALSE(entry_guards_are_dirty());
}

TEST_F(GuardStateTest, ParseErrorsAndOddLines)
{
    const std::string g = "nick " + hex_id('C');
    struct row {
        lines_t lines;
        std::string msg;
    };
    const std::vector<row> rows = {
        {{{"EntryGuardDownSince", iso(now - 10)}},
         "Unable to parse entry nodes: EntryGuardDownSince/UnlistedSince without EntryGuard"},
        {{{"EntryGuardPathBias", "1 1"}},
         "Unable to parse entry nodes: EntryGuardPathBias without EntryGuard"},
        {{{"EntryGuardPathUseBias", "1 1"}},
         "Unable to parse entry nodes: EntryGuardPathUseBias without EntryGuard"},
        {{{"EntryGuard", "onlynick"}},
         "Unable to parse entry nodes: Too few arguments to EntryGuard"},
        {{{"EntryGuard", "bad-nick " + hex_id('C')}},
         "Unable to parse entry nodes: Bad nickname for EntryGuard"},
        {{{"EntryGuard", "nick XYZ"}},
         "Unable to parse entry nodes: Bad hex digest for EntryGuard"},
        {{{"EntryGuard", g}, {"EntryGuardDownSince", "yesterday"}},
         "Unable to parse entry nodes: Bad time in EntryGuardDownSince/UnlistedSince"},
        /* Lines that are only warned about. */
        {{{"EntryGuard", g + " Maybe"}}, ""},
        {{{"EntryGuard", g}, {"EntryGuardAddedBy", "short"}}, ""},
        {{{"EntryGuard", g}, {"SomethingElse", "x"}}, ""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(r.msg, parse(r.lines)) << r.lines[0].first << " " << r.lines[0].second;
        // Rows that parse leave a guard in the live list, so it is emptied before the next row.
        entry_guards_free_all();
    }

    /* A time in the future is ignored; the old two-number bias form reads successes first and
     * is cut to the attempts. */
    log_capture logs;
    // The file version is needed here: guards without an AddedBy line take it over, and with no
    // version at all they would be dropped as obsolete. In the old form, 3 5 means 3 successes in
    // 5 attempts; 5 3 claims more successes than attempts, so 5 is cut to 3 and one notice is
    // logged.
    ASSERT_EQ("", parse({{"EntryGuard", g},
                         {"EntryGuardDownSince", iso(now + 100)},
                         {"EntryGuardPathBias", "3 5"},
                         {"EntryGuard", "other " + hex_id('D')},
                         {"EntryGuardPathBias", "5 3"}},
                        1, "Mox 0.2.4.20"));
    const smartlist_t *guards = get_entry_guards();
    ASSERT_EQ(2, smartlist_len(guards));
    const entry_guard_t *a = smartlist_get_as<entry_guard_t>(guards, 0);
    const auto *b = smartlist_get_as<entry_guard_t>(guards, 1);
    EXPECT_EQ(0, a->unreachable_since);
    EXPECT_EQ(3.0, a->circ_successes);
    EXPECT_EQ(5.0, a->circ_attempts);
    EXPECT_EQ(3.0, b->circ_successes);
    EXPECT_EQ(3.0, b->circ_attempts);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_BUG, "unexpectedly high success counts"));
    /* Counts that no counter can hold are not taken. */
    entry_guards_free_all();
    ASSERT_EQ("", parse({{"EntryGuard", g},
                         {"EntryGuardPathBias", "nan 1 1 0 0 0"},
                         {"EntryGuardPathUseBias", "-4 1"}},
                        1, "Mox 0.2.4.20"));
    // Fetched again because the earlier guards were freed. A number that cannot be used leaves
    // these counts at zero, while the guard itself is kept.
    a = smartlist_get_as<entry_guard_t>(get_entry_guards(), 0);
    EXPECT_EQ(0.0, a->circ_attempts);
    EXPECT_EQ(0.0, a->use_attempts);
    entry_guards_free_all();
    // Puts two guards in the live list, so that the check-only calls below have something they
    // could disturb.
    ASSERT_EQ(
        "", parse({{"EntryGuard", g}, {"EntryGuard", "other " + hex_id('D')}}, 1, "Mox 0.2.4.20"));
    a = smartlist_get_as<entry_guard_t>(get_entry_guards(), 0);
    /* Without an AddedBy line a guard takes the file's version. */
    EXPECT_STREQ("Mox 0.2.4.20", a->chosen_by_version);

    /* Checking only leaves the live list alone. */
    EXPECT_EQ("Unable to parse entry nodes: Too few arguments to EntryGuard",
              parse({{"EntryGuard", "x"}}, 0));
    EXPECT_EQ("", parse({{"EntryGuard", "x " + hex_id('E')}}, 0));
    EXPECT_EQ(2, smartlist_len(get_entry_guards()));
}

TEST_F(GuardStateTest, PathBiasFromTheFileDisablesWithDropGuards)
{
    // The option takes effect while the lines are being read. Only 20 of 200 attempts closed
    // successfully, and at that rate of a tenth the guard is disabled and counted as bad from the
    // current time.
    get_options_mutable()->PathBiasDropGuards = 1;
    ASSERT_EQ("", parse({{"EntryGuard", "nick " + hex_id('C')},
                         {"EntryGuardPathBias", "200 100 20 0 0 0"}},
                        1, "Mox 0.2.4.20"));
    get_options_mutable()->PathBiasDropGuards = 0;
    const auto *e = smartlist_get_as<entry_guard_t>(get_entry_guards(), 0);
    EXPECT_EQ(1u, e->path_bias_disabled);
    EXPECT_EQ(now, e->bad_since);
}

TEST_F(GuardStateTest, VersionWithBlankGetsNoAddedByLine)
{
    ASSERT_EQ("", parse({{"EntryGuard", "nick " + hex_id('C')},
                         {"EntryGuardAddedBy", hex_id('C') + " 0.2.4.20 " + iso(now - 10)}}));
    auto *e = smartlist_get_as<entry_guard_t>(get_entry_guards(), 0);
    mox_free(e->chosen_by_version);
    // Blanks separate the fields of an AddedBy line, so a version containing one would shift the
    // fields after it. The writer leaves the whole line out instead.
    e->chosen_by_version = mox_strdup("0.2.4.20 extra");
    entry_guards_changed();
    guard_state out({});
    entry_guards_update_state(&out.st);
    EXPECT_EQ((lines_t{{"EntryGuard", "nick " + hex_id('C') + " NoDirCache"}}), out.lines());
}

TEST_F(GuardStateTest, ObsoleteGuardsAreReplaced)
{
    // 60 plus 30 days, 7776000 seconds, is the age beyond which a guard is replaced. The old guard
    // is one second past it and the fresh one ten seconds short.
    const int lifetime = 86400 * 60 + 86400 * 30;
    const std::string v = get_version();
    const lines_t in = {
        {"EntryGuard", "old " + hex_id('A')},
        {"EntryGuardAddedBy", hex_id('A') + " " + v + " " + iso(now - lifetime - 1)},
        {"EntryGuard", "fresh " + hex_id('B')},
        {"EntryGuardAddedBy", hex_id('B') + " " + v + " " + iso(now - lifetime + 10)},
        {"EntryGuard", "weird " + hex_id('C')},
        {"EntryGuardAddedBy", hex_id('C') + " notaversion " + iso(now)},
        {"EntryGuard", "nover " + hex_id('D')},
    };
    log_capture logs;
    // Dropping a guard is not a parse error, so the message is empty. Of four guards one is left;
    // the others go for their age, for an unrecognized version and for having no version, each
    // with its own log line.
    ASSERT_EQ("", parse(in));
    ASSERT_EQ(1, smartlist_len(get_entry_guards()));
    EXPECT_STREQ("fresh", smartlist_get_as<entry_guard_t>(get_entry_guards(), 0)->nickname);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CIRC, "was selected several months ago"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CIRC, "does not seem to be from any recognized"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CIRC, "(Version=none.) Replacing it."));
    // The live list now differs from the lines it was read from, so it is flagged for writing.
    EXPECT_TRUE(entry_guards_are_dirty());
}

/* How long a guard has been down, how long since the last try, and whether it is due. */
TEST_F(GuardStateTest, RetryScheduleTable)
{
    struct row {
        time_t down_for, since_try;
        int due;
    };
    // The wait grows with the time down, and the last try must be longer ago than the wait: 1 hour
    // (3600) while down for up to 6 hours (21600), 4 hours up to 3 days (259200), 18 hours up to a
    // week (604800), and 36 hours (129600) after that. The rows sit on both sides of these
    // borders.
    const row rows[] = {
        {21600, 3601, 1},   {21600, 3600, 0},    {21601, 3601, 0},         {21601, 14401, 1},
        {259200, 14401, 1}, {259201, 14401, 0},  {259201, 64801, 1},       {604800, 64801, 1},
        {604801, 64801, 0}, {604801, 129601, 1}, {10 * 604800, 129600, 0},
    };
    for (const row &r : rows) {
        entry_guard_t e{};
        e.unreachable_since = now - r.down_for;
        e.last_attempted = now - r.since_try;
        EXPECT_EQ(r.due, entry_is_time_to_retry(&e, now)) << r.down_for << " " << r.since_try;
    }
    /* A last attempt before it went down: always due. */
    entry_guard_t e{};
    e.unreachable_since = now - 10;
    e.last_attempted = now - 20;
    EXPECT_EQ(1, entry_is_time_to_retry(&e, now));
}

/* Guards over the relays of a generated consensus. */
class GuardTest : public DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        /* Every generated relay is at 127.0.0.1: one /16, which the guard choice would
         * otherwise treat as one family. */
        get_options_mutable()->EnforceDistinctSubnets = 0;
        // The consensus has to be in place first: it names the relays whose descriptors are
        // fetched next.
        install_consensus(FLAV_NS);
        ASSERT_EQ(n_relays, download_descriptors(net->all_descriptors()));
    }
    void TearDown() override
    {
        entry_guards_free_all();
        DirTest::TearDown();
    }
    // Returns raw bytes without a terminator, so callers pass DIGEST_LEN along when they print
    // them.
    static const char *relay_id(int i) { return net->relays[(size_t)i]->identity_digest; }
    static std::vector<std::string> guard_names()
    {
        std::vector<std::string> out;
        for (const entry_guard_t *e : smartlist_items<entry_guard_t>(get_entry_guards()))
            out.push_back(e->nickname);
        return out;
    }
};

// One choice from an empty list fills it with three guards. The nodes marked using_as_guard must
// agree with the list in number, since a marked node is not taken as a new guard again.
TEST_F(GuardTest, FirstChoiceFillsTheListAndMarksNodes)
{
    const node_t *first = choose_random_entry(nullptr);
    ASSERT_NE(nullptr, first);
    ASSERT_EQ(3, smartlist_len(get_entry_guards()));
    int using_as_guard = 0;
    for (const node_t *n : smartlist_items<node_t>(nodelist_get_list()))
        using_as_guard += n->using_as_guard;
    EXPECT_EQ(3, using_as_guard);
    for (const entry_guard_t *e : smartlist_items<entry_guard_t>(get_entry_guards())) {
        // Guards of the first fill count as contacted from the start, so a failed connection marks
        // them down instead of removing them.
        EXPECT_EQ(1u, e->made_contact);
        EXPECT_NE(nullptr, entry_guard_get_by_id_digest(e->identity));
    }
    EXPECT_NE(nullptr, entry_guard_get_by_id_digest(first->identity));
    EXPECT_EQ(3, num_live_entry_guards(0));
    /* Further choices come from the same guards. */
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(nullptr, entry_guard_get_by_id_digest(choose_random_entry(nullptr)->identity));
    EXPECT_EQ(3, smartlist_len(get_entry_guards()));
}

// What a failure does depends on made_contact: relay0 and relay1 count as contacted and can go
// down but stay listed, while relay2 does not and is removed.
TEST_F(GuardTest, ConnectionResults)
{
    const node_t *n0 = node_get_by_id(relay_id(0));
    const node_t *n1 = node_get_by_id(relay_id(1));
    const node_t *n2 = node_get_by_id(relay_id(2));
    ASSERT_NE(nullptr, add_an_entry_guard(n0, 0, 0, 0, 0));
    ASSERT_NE(nullptr, add_an_entry_guard(n1, 0, 0, 0, 0));
    ASSERT_NE(nullptr, add_an_entry_guard(n2, 0, 0, 1, 0)); /* never contacted */
    const time_t t = approx_time();
    log_capture logs;

    /* A contacted guard that fails is marked down, then only retried by schedule. */
    EXPECT_EQ(0, entry_guard_register_connect_status(relay_id(0), 0, 0, t));
    entry_guard_t *e0 = entry_guard_get_by_id_digest(relay_id(0));
    EXPECT_EQ(t, e0->unreachable_since);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CIRC, "Marking as unreachable."));
    const char *msg = nullptr;
    EXPECT_EQ(nullptr, entry_is_live(e0, 0, &msg));
    EXPECT_STREQ("unreachable", msg);
    // One second past the hour that a guard down for less than six hours has to wait. The clock
    // then goes back so that later steps count from t.
    update_approx_time(t + 3601);
    EXPECT_NE(nullptr, entry_is_live(e0, 0, &msg));
    update_approx_time(t);

    /* A never-contacted guard that fails is removed, keeping the order of the rest. */
    EXPECT_EQ(0, entry_guard_register_connect_status(relay_id(2), 0, 0, t));
    EXPECT_EQ(nullptr, entry_guard_get_by_id_digest(relay_id(2)));
    EXPECT_EQ((std::vector<std::string>{"relay0", "relay1"}), guard_names());
    // Two guards are left and one of them is usable, as relay0 is still down from the step above.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CIRC,
                            "Connection to never-contacted entry guard 'relay2' (" +
                                hex_of(relay_id(2), DIGEST_LEN) +
                                ") failed. Removing from the list. 1/2 entry guards usable/new."));

    /* The first success of a new guard while an earlier one is down makes the earlier one
     * retryable and asks for the new connection to be closed. */
    /* (The removed relay stays marked as used until the node list is refreshed, so it is not
     * taken again at once.) */
    EXPECT_EQ(nullptr, add_an_entry_guard(n2, 0, 0, 1, 0));
    ASSERT_NE(nullptr, add_an_entry_guard(node_get_by_id(relay_id(3)), 0, 0, 1, 0));
    // -1 comes back even though the connection succeeded: relay0 stands earlier in the list and
    // gets its chance first, through can_retry.
    EXPECT_EQ(-1, entry_guard_register_connect_status(relay_id(3), 1, 0, t));
    EXPECT_EQ(1u, e0->can_retry);
    EXPECT_EQ(1u, entry_guard_get_by_id_digest(relay_id(3))->made_contact);
    /* The earlier one comes back. */
    EXPECT_EQ(0, entry_guard_register_connect_status(relay_id(0), 1, 0, t + 5));
    EXPECT_EQ(0, e0->unreachable_since);
    EXPECT_EQ(0u, e0->can_retry);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CIRC, "is now reachable again. Good."));
    /* An identity that is no guard changes nothing. */
    char other[DIGEST_LEN];
    memset(other, 0x77, sizeof(other));
    EXPECT_EQ(0, entry_guard_register_connect_status(other, 0, 1, t));
}

TEST_F(GuardTest, StatusFollowsTheNodeList)
{
    ASSERT_NE(nullptr, choose_random_entry(nullptr));
    const time_t t = approx_time();
    /* A guard whose relay leaves the node list is bad, and gone after 30 days. */
    char missing[DIGEST_LEN];
    memset(missing, 0x42, sizeof(missing));
    // Built by hand because add_an_entry_guard starts from a node, and this guard must have none.
    // The version and the current date keep it from being dropped as obsolete. Once added it
    // belongs to the guard list, which frees it on removal.
    auto *ghost = static_cast<entry_guard_t *>(mox_calloc(1, sizeof(entry_guard_t)));
    strlcpy(ghost->nickname, "ghost", sizeof(ghost->nickname));
    memcpy(ghost->identity, missing, DIGEST_LEN);
    ghost->made_contact = 1;
    ghost->chosen_by_version = mox_strdup(get_version());
    ghost->chosen_on_date = t;
    smartlist_add(const_cast<smartlist_t *>(get_entry_guards()), ghost);

    log_capture logs;
    entry_guards_compute_status(get_options(), t);
    EXPECT_EQ(t, ghost->bad_since);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CIRC, "is unlisted: marking as unusable."));

    /* GETINFO names a guard without a node by its fingerprint. */
    char *answer = nullptr;
    const char *err = nullptr;
    ASSERT_EQ(0, getinfo_helper_entry_guards(nullptr, "entry-guards", &answer, &err));
    const std::string a = answer;
    mox_free(answer);
    EXPECT_NE(std::string::npos,
              a.find("$" + hex_of(missing, DIGEST_LEN) + " unusable " + iso(t) + "\n"));
    EXPECT_NE(std::string::npos, a.find(" up\n"));
    // helper-nodes is a second name for the same question and has to give the same text. An
    // unknown name also returns 0, so there only the untouched null answer tells the difference.
    ASSERT_EQ(0, getinfo_helper_entry_guards(nullptr, "helper-nodes", &answer, &err));
    EXPECT_EQ(a, answer);
    mox_free(answer);
    answer = nullptr;
    ASSERT_EQ(0, getinfo_helper_entry_guards(nullptr, "entry-guardsx", &answer, &err));
    EXPECT_EQ(nullptr, answer);

    // At exactly ENTRY_GUARD_REMOVE_AFTER seconds the guard stays; one second more removes it. It
    // is looked up by identity because ghost is no longer valid after the removal.
    entry_guards_compute_status(get_options(), t + ENTRY_GUARD_REMOVE_AFTER);
    EXPECT_NE(nullptr, entry_guard_get_by_id_digest(missing));
    entry_guards_compute_status(get_options(), t + ENTRY_GUARD_REMOVE_AFTER + 1);
    EXPECT_EQ(nullptr, entry_guard_get_by_id_digest(missing));
    EXPECT_EQ(3, smartlist_len(get_entry_guards()));

    remove_all_entry_guards();
    EXPECT_EQ(0, smartlist_len(get_entry_guards()));
}

/* A guard whose relay turned into (or stopped being) a directory cache is written again with
 * its new DirCache word at the next re-evaluation, with nothing else about it changed. */
TEST_F(GuardTest, ADirectoryCacheChangeIsSaved)
{
    ASSERT_NE(nullptr, add_an_entry_guard(node_get_by_id(relay_id(0)), 0, 0, 0, 0));
    entry_guard_t *e = entry_guard_get_by_id_digest(relay_id(0));
    ASSERT_NE(nullptr, e);
    const std::string line = std::string("relay0 ") + hex_of(relay_id(0), DIGEST_LEN) + " ";
    for (const bool was_cache : {false, true}) {
        SCOPED_TRACE(was_cache ? "stops being a cache" : "becomes a cache");
        node_t *node = const_cast<node_t *>(node_get_by_id(relay_id(0)));
        ASSERT_NE(nullptr, node);
        ASSERT_NE(nullptr, node->rs);
        // The node gets the new state and the guard the old one, so the two disagree when the
        // status is computed.
        node->rs->is_v2_dir = was_cache ? 0 : 1;
        e->is_dir_cache = was_cache ? 1 : 0;
        /* As read from the state file: saved, nothing pending. */
        guard_state gs({});
        // Writing once clears the dirty flag, so if it is set after the status run, the directory
        // cache change was the cause.
        entry_guards_changed();
        entry_guards_update_state(&gs.st);
        ASSERT_FALSE(entry_guards_are_dirty());
        ASSERT_FALSE(gs.lines().empty());
        ASSERT_EQ(line + (was_cache ? "DirCache" : "NoDirCache"), gs.lines()[0].second);

        entry_guards_compute_status(get_options(), approx_time());
        EXPECT_EQ(was_cache ? 0u : 1u, e->is_dir_cache);
        EXPECT_TRUE(entry_guards_are_dirty());
        // The same record is written a second time; its first line changing shows that old guard
        // lines are replaced, not added to.
        entry_guards_update_state(&gs.st);
        ASSERT_FALSE(gs.lines().empty());
        EXPECT_EQ(line + (was_cache ? "NoDirCache" : "DirCache"), gs.lines()[0].second);
    }
}

TEST_F(GuardTest, EntryNodesComeFirstAndAreCapped)
{
    or_options_t *options = get_options_mutable();
    // A value of 1 does not hold back configured guards: the list below still takes in the
    // n_relays - 1 relays of EntryNodes.
    options->NumEntryGuards = 1;
    /* Every relay but relay0, which is a guard already and stays only if configured. */
    ASSERT_NE(nullptr, add_an_entry_guard(node_get_by_id(relay_id(0)), 0, 0, 0, 0));
    std::string spec;
    for (int i = 1; i < n_relays; ++i)
        spec += (spec.empty() ? "$" : ",$") + hex_of(relay_id(i), DIGEST_LEN);
    options->EntryNodes = routerset_new();
    ASSERT_EQ(0, routerset_parse(options->EntryNodes, spec.c_str(), "EntryNodes"));
    entry_guards_compute_status(options, approx_time());
    const node_t *n = choose_random_entry(nullptr);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(nullptr, entry_guard_get_by_id_digest(relay_id(0)));
    EXPECT_EQ(n_relays - 1, smartlist_len(get_entry_guards()));
    EXPECT_TRUE(routerset_contains_node(options->EntryNodes, n));
    routerset_free(options->EntryNodes);
    // The options outlive this test, so a pointer to the freed set must not stay in them.
    options->EntryNodes = nullptr;
}

TEST_F(GuardTest, ConstrainedGuardsAllDownAreRetried)
{
    or_options_t *options = get_options_mutable();
    options->EntryNodes = routerset_new();
    ASSERT_EQ(0, routerset_parse(options->EntryNodes,
                                 ("$" + hex_of(relay_id(0), DIGEST_LEN) + ",$" +
                                  hex_of(relay_id(1), DIGEST_LEN))
                                     .c_str(),
                                 "EntryNodes"));
    entry_nodes_should_be_added();
    ASSERT_NE(nullptr, choose_random_entry(nullptr));
    ASSERT_EQ(2, smartlist_len(get_entry_guards()));
    EXPECT_EQ(0, entries_known_but_down(options));

    router_set_status(relay_id(0), 0);
    EXPECT_EQ(0, entries_known_but_down(options)); /* one still runs */
    router_set_status(relay_id(1), 0);
    EXPECT_EQ(1, entries_known_but_down(options));
    // Retrying marks the relays as running again and lets the guards be tried at once, so they no
    // longer count as down. Without it a client bound to these two relays would have to wait for
    // the retry schedule.
    EXPECT_EQ(1, entries_retry_all(options));
    EXPECT_TRUE(node_get_by_id(relay_id(0))->is_running);
    EXPECT_EQ(1u, entry_guard_get_by_id_digest(relay_id(1))->can_retry);
    EXPECT_EQ(0, entries_known_but_down(options));
    routerset_free(options->EntryNodes);
    options->EntryNodes = nullptr;
}

TEST_F(GuardTest, StateFileRoundTrip)
{
    ASSERT_EQ(0, or_state_load());
    ASSERT_NE(nullptr, choose_random_entry(nullptr));
    // The choice has counted this guard as contacted, so the failure leaves it listed as down.
    // That gives the state file a down time to carry through.
    ASSERT_EQ(0, entry_guard_register_connect_status(
                     smartlist_get_as<entry_guard_t>(get_entry_guards(), 1)->identity, 0, 0,
                     approx_time()));
    const std::vector<std::string> before = guard_names();
    ASSERT_EQ(0, or_state_save(approx_time() + 60));
    entry_guards_free_all();
    // An empty list before loading makes sure that the guards found afterwards came from the file.
    ASSERT_EQ(0, smartlist_len(get_entry_guards()));

    ASSERT_EQ(0, or_state_load());
    EXPECT_EQ(before, guard_names());
    const auto *down = smartlist_get_as<entry_guard_t>(get_entry_guards(), 1);
    EXPECT_EQ(approx_time(), down->unreachable_since);
    EXPECT_STREQ(get_version(), down->chosen_by_version);
    or_state_free_all();
}

} // namespace
