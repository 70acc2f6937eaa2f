/*
 * Checks how a directory authority plans its voting periods and carries out the steps of one. The
 * schedule tests feed chosen clock times and intervals to the timing code and compare the moments
 * it derives. The step tests replace the outside calls with fakes through the hook table, drive
 * dirvote_act second by second and compare the log of events the fakes leave in rec. Since the
 * fakes are free functions, they reach the running test only through the globals rec and
 * the_period, which the Steps fixture sets before installing them. The macro has to come before
 * the include for the header to see it.
 */
#define DIRVOTE_PRIVATE
#include "or/directory/dirvote.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/dirvote_votes.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "support/log_capture.h"
#include "support/vote_period.h"

namespace
{

/* 2023-11-14 00:00:00 UTC. */
constexpr time_t MIDNIGHT = 1699920000;
// Hour 24 is a valid argument and gives the following midnight: at(24, 0) is MIDNIGHT + 86400. The
// tables rely on this for intervals that end with the day.
constexpr time_t at(int h, int m, int s = 0)
{
    return MIDNIGHT + h * 3600 + m * 60 + s;
}

// The result lies strictly after now, so 13:00 sharp with an hourly interval gives 14:00.
// Intervals are counted from midnight plus the offset: with 600 seconds of offset the hourly
// starts are 12:10, 13:10 and so on. With 25200 seconds (7 hours) the starts are 0:00, 7:00, 14:00
// and 21:00; from 21:30 the next would be 28:00, which is cut to 24:00. From 19:00 the next is
// 21:00, but only 3 hours remain after it, less than 3.5, so that short interval is merged and
// midnight is returned.
TEST(VotingSchedule, StartOfNextInterval)
{
    struct {
        time_t now;
        int interval, offset;
        time_t expected;
    } cases[] = {
        {at(12, 34, 56), 3600, 0, at(13, 0)},
        {at(13, 0), 3600, 0, at(14, 0)},
        {at(23, 10), 3600, 0, at(24, 0)},
        /* Never across midnight. */
        {at(21, 30), 25200, 0, at(24, 0)},
        /* 21:00 leaves less than half an interval before midnight. */
        {at(19, 0), 25200, 0, at(24, 0)},
        {at(12, 5), 3600, 600, at(12, 10)},
        {at(12, 15), 3600, 600, at(13, 10)},
        {at(0, 0, 1), 1800, 0, at(0, 30)},
        {at(23, 59, 59), 20, 0, at(24, 0)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, dirvote_get_start_of_next_interval(c.now, c.interval, c.offset))
            << c.now - MIDNIGHT << " " << c.interval << " " << c.offset;
}

// Has static storage because fake_live hands out its address; the object must still exist whenever
// the code under test asks for the live consensus.
networkstatus_t live_consensus;
// Ignores the time argument, so the same consensus counts as live at whatever moment a test passes
// in.
networkstatus_t *fake_live(time_t)
{
    return &live_consensus;
}

class Schedule : public ::testing::Test
{
  protected:
    vote_period period{1};
    // Makes the schedule code see a live consensus with the given timing. The interval isn't
    // stored as such: it is the distance from valid_after to fresh_until, so 3600 gives 12:00 to
    // 13:00.
    void use_live(int interval, int vote_delay, int dist_delay)
    {
        // Clears what an earlier table row left behind, so that only the four fields set below
        // differ from zero.
        memset(&live_consensus, 0, sizeof(live_consensus));
        live_consensus.valid_after = at(12, 0);
        live_consensus.fresh_until = at(12, 0) + interval;
        live_consensus.vote_seconds = vote_delay;
        live_consensus.dist_seconds = dist_delay;
        // Starts from a copy of the hooks in force and changes one entry, which leaves the others
        // as they were.
        dirvote_step_hooks_t hooks = *dirvote_step_hooks();
        hooks.get_live_consensus = fake_live;
        dirvote_set_step_hooks(&hooks);
    }
};

// The times are worked backwards from the interval start. With 300 and 300, voting ends at 13:00 -
// 300 s = 12:55 and starts 300 s earlier at 12:50; each fetch falls halfway through its delay, at
// 12:52:30 and 12:57:30. In the second row the delays add up to more than half of the 3600 s
// interval, so each is replaced by 900 s, giving 12:45 and 12:30.
TEST_F(Schedule, FromALiveConsensus)
{
    struct {
        int vote_delay, dist_delay;
        time_t starts, fetch_votes, ends, fetch_sigs;
    } cases[] = {
        {300, 300, at(12, 50), at(12, 52, 30), at(12, 55), at(12, 57, 30)},
        /* 2000 > 1800: both become a quarter of the interval. */
        {1000, 1000, at(12, 30), at(12, 37, 30), at(12, 45), at(12, 52, 30)},
    };
    for (const auto &c : cases) {
        use_live(3600, c.vote_delay, c.dist_delay);
        // Created anew for each row, so the count of one notice below covers this row's
        // recalculation alone.
        log_capture logs;
        dirvote_recalculate_timing(get_options(), at(12, 34, 56));
        const voting_schedule_t *vs = dirvote_voting_schedule();
        EXPECT_EQ(at(13, 0), vs->interval_starts);
        EXPECT_EQ(c.starts, vs->voting_starts);
        EXPECT_EQ(c.fetch_votes, vs->fetch_missing_votes);
        EXPECT_EQ(c.ends, vs->voting_ends);
        EXPECT_EQ(c.fetch_sigs, vs->fetch_missing_signatures);
        // Adding the flags tests them together: the sum is zero when a fresh schedule has no step
        // marked as done.
        EXPECT_EQ(0, vs->have_voted + vs->have_fetched_missing_votes + vs->have_built_consensus +
                         vs->have_fetched_missing_signatures + vs->have_published_consensus);
        EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR,
                                "Choosing expected valid-after time as 2023-11-14 13:00:00: "
                                "consensus_set=1, interval=3600"));
    }
}

// No live consensus is installed here, so the interval and delays come from the
// TestingV3AuthInitial options. From 12:34:56 the next multiple of 600 s is 12:40; taking off the
// 40 s distribution delay gives 12:39:20 for the end of voting, and 20 s more gives 12:39:00 for
// its start.
TEST_F(Schedule, WithoutConsensusFromTheTestingOptionsAndOnlyOnAuthorities)
{
    or_options_t *options = get_options_mutable();
    options->TestingV3AuthInitialVotingInterval = 600;
    options->TestingV3AuthInitialVoteDelay = 20;
    options->TestingV3AuthInitialDistDelay = 40;
    options->TestingV3AuthVotingStartOffset = 0;
    log_capture logs;
    dirvote_recalculate_timing(options, at(12, 34, 56));
    const voting_schedule_t *vs = dirvote_voting_schedule();
    EXPECT_EQ(at(12, 40), vs->interval_starts);
    EXPECT_EQ(at(12, 39), vs->voting_starts);
    EXPECT_EQ(at(12, 39, 20), vs->voting_ends);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR, "consensus_set=0, interval=600"));

    /* Not a v3 authority: the schedule stays as it was. */
    options->V3AuthoritativeDir = 0;
    // With a 600 s interval a recalculation at 14:00 would move the start to 14:10, so the
    // unchanged 12:40, read through the same pointer, shows that the schedule was left alone.
    dirvote_recalculate_timing(options, at(14, 0));
    EXPECT_EQ(at(12, 40), vs->interval_starts);
    dirvote_act(options, at(14, 0));
    EXPECT_EQ(at(12, 40), vs->interval_starts);
}

TEST_F(Schedule, PreferredIntervalsComeFromTheOptions)
{
    or_options_t *options = get_options_mutable();
    options->V3AuthVotingInterval = 1200;
    options->V3AuthNIntervalsValid = 4;
    options->V3AuthVoteDelay = 30;
    options->V3AuthDistDelay = 40;
    // Left uninitialised, so the checks below hold only if the call fills in each of the four
    // fields.
    vote_timing_t t;
    dirvote_get_preferred_voting_intervals(&t);
    EXPECT_EQ(1200, t.vote_interval);
    EXPECT_EQ(4, t.n_intervals_valid);
    EXPECT_EQ(30, t.vote_delay);
    EXPECT_EQ(40, t.dist_delay);
}

/* ---- The steps, with fakes for what other modules build ---- */

struct step_record {
    // One entry per call of a fake that logs itself, in call order, so comparing the vector checks
    // order, arguments and number of calls at once.
    std::vector<std::string> events;
    // What fake_check returns. With 0 the missing signatures are still requested, yet publishing
    // goes ahead, as RunInOrderOncePerPeriod shows.
    int check_result = 1;
    bool consensus_fails = false;
    bool sigs_fail = false;
    // Reported for each queued document, so two documents add up to 4 signatures.
    int add_sigs_result = 2;
    std::string posted_vote;
    std::vector<std::string> queued_seen;
} rec;
// Set in SetUp and cleared in TearDown. The fakes that build documents dereference it without a
// check, so they may run only between the two.
vote_period *the_period = nullptr;

// Ignores the key and certificate and parses the text of authority 0's vote instead. Authority 0
// thereby plays the local authority, and the code under test gets a properly parsed object.
networkstatus_t *fake_vote_obj(crypto_pk_t *, authority_cert_t *)
{
    rec.events.push_back("vote_obj");
    const std::string text = the_period->vote(*the_period->auths[0]);
    return networkstatus_parse_vote_from_string(text.c_str(), nullptr, NS_TYPE_VOTE);
}
// Logs the flavor number, the votes handed in and the number of authorities, then returns a heap
// copy of a consensus naming authority 0. The copy is needed because the string it is taken from
// is a temporary. A null return stands for a flavor that couldn't be computed.
char *fake_compute(smartlist_t *votes, int total, crypto_pk_t *, crypto_pk_t *, const char *,
                   crypto_pk_t *, consensus_flavor_t flavor)
{
    rec.events.push_back("compute " + std::to_string((int)flavor) + " votes=" +
                         std::to_string(smartlist_len(votes)) + " of " + std::to_string(total));
    if (rec.consensus_fails)
        return nullptr;
    doc_ns_header h = the_period->header();
    h.flavor = flavor;
    h.consensus_method = "22";
    return mox_strdup(doc_consensus({the_period->auths[0].get()}, h, {}).c_str());
}
// Reads entries 0 and 1 whatever n is, so the array must hold both flavors. The suffixes " ns" and
// " md" record which of them had a body when the signatures were asked for.
char *fake_detached(pending_consensus_t *pending, int n)
{
    rec.events.push_back("detached " + std::to_string(n) + (pending[0].body ? " ns" : "") +
                         (pending[1].body ? " md" : ""));
    return rec.sigs_fail ? nullptr : mox_strdup("detached-signatures");
}
// Sets the message even when it reports success, so a caller has to go by the return value and not
// by whether a message is present.
int fake_add_sigs(const char *body, const char *source, const char **msg_out)
{
    rec.queued_seen.push_back(std::string(body) + " from " + source);
    *msg_out = "nope";
    return rec.add_sigs_result;
}
// The payload is taken by its length. A vote is kept so that a test can compare it with the stored
// file; a payload for another purpose must be the text made by fake_detached.
void fake_post(uint8_t purpose, uint8_t, dirinfo_type_t type, const char *payload, size_t len,
               size_t)
{
    rec.events.push_back("post " + std::to_string(purpose) + " type=" + std::to_string(type));
    if (purpose == DIR_PURPOSE_UPLOAD_STATUS_VOTE)
        rec.posted_vote.assign(payload, len);
    else
        EXPECT_EQ("detached-signatures", std::string(payload, len));
}
// A null resource is logged as "-", since appending a null pointer to a string is undefined. The
// signature fetch comes without a resource, the vote fetch with the wanted identities.
void fake_fetch(uint8_t purpose, uint8_t, const char *resource)
{
    rec.events.push_back("fetch " + std::to_string(purpose) + " " + (resource ? resource : "-"));
}
// The warn value goes into the log because it tells the checks apart: -1 while signatures are
// being gathered, 1 just before a consensus is installed.
int fake_check(networkstatus_t *, int warn)
{
    rec.events.push_back("check " + std::to_string(warn));
    return rec.check_result;
}
int fake_install(const char *, const char *flavor, unsigned)
{
    rec.events.push_back(std::string("install ") + flavor);
    return 0;
}

// Sets up a period with three authorities: 0 is the local one, 1 votes through add_other_vote, and
// 2 stays silent. Two votes are then a majority with one still missing.
class Steps : public ::testing::Test
{
  protected:
    vote_period period{3};
    log_capture logs;
    void SetUp() override
    {
        // rec is a global that outlives each test, so events and failure switches from the
        // previous one have to be dropped here.
        rec = step_record();
        the_period = &period;
        dirvote_step_hooks_t hooks = *dirvote_step_hooks();
        hooks.generate_vote_obj = fake_vote_obj;
        hooks.compute_consensus = fake_compute;
        hooks.get_detached_signatures = fake_detached;
        hooks.add_signatures_to_all_pending = fake_add_sigs;
        hooks.post_to_dirservers = fake_post;
        hooks.get_from_all_authorities = fake_fetch;
        hooks.check_consensus_signature = fake_check;
        hooks.set_current_consensus = fake_install;
        dirvote_set_step_hooks(&hooks);
    }
    void TearDown() override { the_period = nullptr; }
    /* Stores another authority's vote for the period, as an upload would. */
    bool add_other_vote()
    {
        // The vote text is a temporary that lives until the end of the full return expression,
        // which is long enough for the call. A null result means that the vote was refused.
        const char *msg = nullptr;
        int status = 0;
        return dirvote_add_vote(period.vote(*period.auths[1]).c_str(), &msg, &status) != nullptr;
    }
    /* Runs the once-a-second call from..to (inclusive) and notes when each step's notice came. */
    std::vector<std::pair<time_t, std::string>> run(time_t from, time_t to)
    {
        // These are matched as substrings, so text around them in a notice doesn't matter.
        static const char *const notices[] = {
            "Time to vote.", "Time to fetch any votes that we're missing.",
            "Time to compute a consensus.", "Time to fetch any signatures that we're missing.",
            "Time to publish the consensus and discard old votes"};
        std::vector<std::pair<time_t, std::string>> seen;
        for (time_t t = from; t <= to; ++t) {
            // Remembers where the log stood before this second's call. Only lines added after that
            // point are looked at, so each notice is credited to one second and counted once.
            const size_t before = logs.lines().size();
            dirvote_act(get_options(), t);
            const auto &lines = logs.lines();
            for (size_t i = before; i < lines.size(); ++i) {
                for (const char *n : notices) {
                    if (lines[i].severity == LOG_NOTICE && lines[i].msg.find(n) != std::string::npos)
                        seen.emplace_back(t, n);
                }
            }
        }
        return seen;
    }
};

// Each step is due once the clock has passed its scheduled moment, so its notice appears one
// second later: voting is set for 12:50:00 and runs at 12:50:01. As seen has to match in full, a
// step that ran twice would fail the test as well.
TEST_F(Steps, RunInOrderOncePerPeriod)
{
    /* The period of the fixture starts at 13:00, with 5-minute delays. */
    const voting_schedule_t *vs = dirvote_voting_schedule();
    ASSERT_EQ(at(13, 0), vs->interval_starts);
    // Together with the own vote this makes two of three, enough for a consensus, and leaves
    // authority 2 as the one whose vote is fetched.
    ASSERT_TRUE(add_other_vote());
    /* Enough signatures to publish, but not every authority's yet. */
    rec.check_result = 0;
    const auto seen = run(at(12, 49), at(13, 0, 5));
    const std::vector<std::pair<time_t, std::string>> expected = {
        {at(12, 50, 1), "Time to vote."},
        {at(12, 52, 31), "Time to fetch any votes that we're missing."},
        {at(12, 55, 1), "Time to compute a consensus."},
        {at(12, 57, 31), "Time to fetch any signatures that we're missing."},
        {at(13, 0, 1), "Time to publish the consensus and discard old votes"},
    };
    EXPECT_EQ(expected, seen);
    const std::string v3 = std::to_string((int)V3_DIRINFO);
    const std::string missing = period.auths[2]->hex_id();
    // Both flavors are computed and checked before their signatures are extracted once and posted.
    // The two further checks with -1 belong to the signature step: as they return 0, signatures
    // are requested from the other authorities. At publishing time each flavor is checked with 1
    // and then installed.
    const std::vector<std::string> events = {
        "vote_obj",
        "post 10 type=" + v3,
        "fetch 12 " + missing,
        "compute 0 votes=2 of 3",
        "check -1",
        "compute 1 votes=2 of 3",
        "check -1",
        "detached 2 ns md",
        "post 11 type=" + v3,
        "check -1",
        "check -1",
        "fetch 13 -",
        "check 1",
        "install ns",
        "check 1",
        "install microdesc",
    };
    EXPECT_EQ(events, rec.events);
    /* The own vote went out exactly as stored, and is now a previous vote only. */
    EXPECT_NE(std::string::npos, rec.posted_vote.find("dir-source auth0 "));
    // Publishing moves the votes from the pending to the previous list. The lookup flags choose
    // the list, so the same query finds nothing here and succeeds on the next line.
    EXPECT_EQ(nullptr, dirvote_get_vote(nullptr, DGV_BY_ID | DGV_INCLUDE_PENDING));
    const cached_dir_t *prev = dirvote_get_vote(nullptr, DGV_BY_ID | DGV_INCLUDE_PREVIOUS);
    ASSERT_NE(nullptr, prev);
    EXPECT_EQ(nullptr, dirvote_get_pending_consensus(FLAV_NS));
    EXPECT_EQ(nullptr, dirvote_get_pending_detached_signatures());
    /* The next period is scheduled, from the testing interval of 30 minutes. */
    EXPECT_EQ(at(13, 30), vs->interval_starts);
    // The cleared flag lets the new period vote again; vs points at the live schedule and shows
    // its new contents.
    EXPECT_EQ(0, vs->have_voted);
    /* The votes were written for debugging, exactly. */
    char *fname = options_get_datadir_fname(get_options(), "v3-status-votes");
    char *written = read_file_to_str(fname, 0, nullptr);
    mox_free(fname);
    // Has to stop the test on null, because the strings built from it below need a real pointer.
    // The check after it shows that the own vote is the tail of the file: its position must equal
    // the file size minus its own length.
    ASSERT_NE(nullptr, written);
    /* The other authority's vote came first. */
    EXPECT_EQ(std::string(written).size() - rec.posted_vote.size(),
              std::string(written).find(rec.posted_vote));
    mox_free(written);
}

TEST_F(Steps, QueuedSignaturesAreOfferedAfterTheConsensus)
{
    ASSERT_TRUE(add_other_vote());
    // Queues heap copies before any consensus exists. They have to wait, since there is nothing
    // yet to attach signatures to.
    smartlist_add(dirvote_pending_consensus_signature_list(), mox_strdup("early one"));
    smartlist_add(dirvote_pending_consensus_signature_list(), mox_strdup("early two"));
    // Stops in the very second the consensus is built. Running on past 13:00 would publish it and
    // clear the pending documents checked below.
    run(at(12, 49), at(12, 55, 1));
    EXPECT_EQ((std::vector<std::string>{"early one from pending", "early two from pending"}),
              rec.queued_seen);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR,
                            "Added 4 pending signatures while building consensus."));
    EXPECT_EQ(0, smartlist_len(dirvote_pending_consensus_signature_list()));
    EXPECT_NE(nullptr, dirvote_get_pending_consensus(FLAV_NS));
    EXPECT_NE(nullptr, dirvote_get_pending_consensus(FLAV_MICRODESC));
    EXPECT_STREQ("detached-signatures", dirvote_get_pending_detached_signatures());
}

// Walks through the reasons for not building a consensus. Three authorities need two votes, hence
// "1 of 2" with only the own one. The own vote stays pending after that failure, so adding one
// more reaches the majority for the later cases.
TEST_F(Steps, ComputeRefusals)
{
    /* Only our own vote of three authorities. */
    run(at(12, 49), at(12, 55, 1));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR,
                            "We don't have enough votes to generate a consensus: 1 of 2"));
    EXPECT_EQ(nullptr, dirvote_get_pending_consensus(FLAV_NS));

    /* Enough votes, but consensus and signature writing fail in turn. */
    struct {
        bool consensus_fails, sigs_fail;
        const char *warning;
    } cases[] = {
        {true, false, "Couldn't generate any consensus flavors at all."},
        {false, true, "Couldn't extract signatures."},
    };
    ASSERT_TRUE(add_other_vote());
    for (const auto &c : cases) {
        rec.consensus_fails = c.consensus_fails;
        rec.sigs_fail = c.sigs_fail;
        logs.clear();
        // Called directly, because the run above has already gone past the scheduled moment. Even
        // when both bodies were computed, failing to extract signatures must leave no pending
        // consensus.
        EXPECT_EQ(-1, dirvote_compute_consensuses());
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, c.warning));
        EXPECT_EQ(nullptr, dirvote_get_pending_consensus(FLAV_NS));
    }
    /* A consensus that was not made is not published. */
    logs.clear();
    // Warns once for each flavor instead of stopping at the first one missing.
    dirvote_publish_consensus();
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Not enough info to publish pending ns consensus"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR,
                            "Not enough info to publish pending microdesc consensus"));
}

// There are enough votes here, so the refusal comes from the flags alone. The empty event list
// shows that it happens before any flavor is computed.
TEST_F(Steps, NobodyVotedOnRunning)
{
    /* Votes whose known flags lack Running. */
    doc_ns_header h = period.header();
    h.known_flags = "Fast Guard Stable Valid";
    const char *msg = nullptr;
    int status = 0;
    ASSERT_NE(nullptr, dirvote_add_vote(doc_vote(*period.auths[0], h, {}).c_str(), &msg, &status));
    ASSERT_NE(nullptr, dirvote_add_vote(doc_vote(*period.auths[1], h, {}).c_str(), &msg, &status));
    EXPECT_EQ(-1, dirvote_compute_consensuses());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Nobody has voted on the Running flag."));
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(Steps, NoKeysNoVote)
{
    dirvote_step_hooks_t hooks = *dirvote_step_hooks();
    // The cast gives the lambda the return type authority_cert_t *. A bare nullptr would make it
    // std::nullptr_t, and the lambda would no longer convert to the hook's function pointer type.
    hooks.get_cert = [] { return static_cast<authority_cert_t *>(nullptr); };
    dirvote_set_step_hooks(&hooks);
    dirvote_perform_vote();
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, "Didn't find key/certificate to generate v3 vote"));
    // Without a certificate the attempt ends before a vote object is built or posted, and nothing
    // is stored as pending.
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(0, smartlist_len(dirvote_pending_vote_list()));
}

} // namespace
