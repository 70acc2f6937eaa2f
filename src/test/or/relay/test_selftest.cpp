/* Tests of the reachability self-tests, the bandwidth self-test and the published address. */
#define CONFIG_SERVICES_PRIVATE
#define SELFTEST_PRIVATE
#include "or/relay/selftest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/address.h"
#include "common/log.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/config_services.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/hibernate.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerset.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"
#include "support/test_options.h"

namespace
{

/* ---- Own-address look-ups under the test's control ---- */

uint32_t g_resolved = 0; /* what the host name resolves to; 0: it does not */

int fake_gethostname(char *name, size_t len)
{
    snprintf(name, len, "%s", "testhost");
    return 0;
}
// The name passed in is ignored: each look-up answers with g_resolved. Zero doubles as "no such
// name", so a test can't make the look-up succeed with 0.0.0.0.
int fake_lookup(const char *, uint32_t *addr)
{
    *addr = g_resolved;
    return g_resolved ? 0 : -1;
}
// Both interface fakes fail and clear their output, so the local sources left are the Address
// option and the host name. Without them the address of the machine running the tests could leak
// into the results.
int fake_no_interface(int, uint32_t *addr)
{
    *addr = 0;
    return -1;
}
int fake_no_interface6(int, sa_family_t, mox_addr_t *addr)
{
    mox_addr_make_unspec(addr);
    return -1;
}

uint32_t ip(const char *dotted)
{
    mox_addr_t a;
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so can't be used in
    // a function that returns one. A mistyped literal marks the test as failed, but the code runs
    // on.
    EXPECT_EQ(AF_INET, mox_addr_parse(&a, dotted));
    return mox_addr_to_ipv4h(&a);
}

int count_containing(const log_capture &capture, int severity, const std::string &text)
{
    // All log domains are accepted, so a test depends on severity and text but not on the domain
    // of a message. The text may be just a part of the message.
    return capture.count(severity, LD_ALL_DOMAINS, text);
}

// Fixture for a relay with an ORPort, no DirPort and no address of its own. The test itself
// decides what the relay can find out: through g_resolved, through the Address option or through
// suggest(). No descriptor is installed here; tests that need one pass me_ to
// selftest_set_routerinfo_for_testing().
class SelfTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        consider_hibernation(time(nullptr)); /* live: no accounting is configured */
        const resolve_my_address_hooks_t hooks = {fake_gethostname, fake_lookup,
                                                  fake_no_interface, fake_no_interface6};
        resolve_my_address_set_hooks_for_testing(&hooks);
        g_resolved = 0;
        reset_last_resolved_addr();
        selftest_reset_for_testing();
        or_options_t *options = get_options_mutable();
        // This is a plain copy of the struct, pointers included. TearDown writes it back over the
        // options, so a string or set that a test hangs on them must be released by that test.
        saved_ = *options;
        options->ORPort_set = 1; /* server_mode */
        options->AssumeReachable = 0;
        options->DisableNetwork = 0;
        options->DirPort_set = 0;
        options->Address = nullptr;
        // Publishing is off by default here. SuccessIsRecordedLoggedAndMarkedOnce turns it on,
        // since it expects the notices that announce publishing.
        options->PublishServerDescriptor_ = NO_DIRINFO;

        memset(&me_, 0, sizeof(me_));
        // The name matters to ExcludedSelfWithStrictNodesTestsNothing, which lists "selfie" in
        // ExcludeNodes to exclude this very relay.
        me_.nickname = nickname_;
        me_.addr = ip("198.51.100.20");
        me_.or_port = 9001;
        me_.dir_port = 9030;
        memset(me_.cache_info.identity_digest, 0x5a, DIGEST_LEN);

        memset(&dir_conn_, 0, sizeof(dir_conn_));
        // The binary address and the text in dir_address_ must name the same server. The tests
        // expect a suggestion equal to it to be ignored, and expect it as the source in the
        // notices.
        mox_addr_from_ipv4h(&dir_conn_.addr, ip("203.0.113.1"));
        dir_conn_.address = dir_address_;
    }
    void TearDown() override
    {
        *get_options_mutable() = saved_;
        selftest_reset_for_testing();
        resolve_my_address_set_hooks_for_testing(nullptr);
        // An address found by one test outlives the call that found it, so it is dropped here
        // before another test can pick it up.
        reset_last_resolved_addr();
    }

    /* What the directory server at dir_conn_ suggested. */
    void suggest(const char *address)
    {
        router_new_address_suggestion(address, &dir_conn_);
    }
    // Returns the remembered guess as text, or "" if there is none. IPv6 comes without brackets
    // here, while the log messages expected below write it with them: "2001:db8::9" against
    // "[2001:db8::9]".
    std::string guessed(void)
    {
        const mox_addr_t *a = selftest_get_last_guessed_ip_for_testing();
        return mox_addr_is_null(a) ? "" : fmt_addr(a);
    }

    or_options_t saved_{};
    routerinfo_t me_{};
    char nickname_[8] = "selfie";
    dir_connection_t dir_conn_{};
    char dir_address_[16] = "203.0.113.1";
};

/* ---- The published address ---- */

TEST_F(SelfTest, PickPublishedAddressTakesConfiguredThenResolvedThenSuggested)
{
    struct {
        const char *name;
        const char *address_option; /* null: unset */
        uint32_t resolves_to;       /* the host name's answer; 0: none */
        const char *suggestion;     /* reported by a directory server first; null: none */
        int expect_result;
        const char *expect_addr;
    } cases[] = {
        {"configured", "192.0.2.44", 0, nullptr, 0, "192.0.2.44"},
        {"configured beats a suggestion", "192.0.2.44", 0, "198.51.100.7", 0, "192.0.2.44"},
        {"host name", nullptr, ip("192.0.2.45"), nullptr, 0, "192.0.2.45"},
        {"suggested", nullptr, 0, "198.51.100.7", 0, "198.51.100.7"},
        {"nothing", nullptr, 0, nullptr, -1, "0.0.0.0"},
        {"internal suggestion is no hint", nullptr, 0, "10.1.2.3", -1, "0.0.0.0"},
        {"IPv6 suggestion gives no IPv4", nullptr, 0, "2001:db8::5", -1, "0.0.0.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        selftest_reset_for_testing();
        reset_last_resolved_addr();
        // The suggestion has to arrive while neither the option nor the host name gives an
        // address. Otherwise the relay would remember its own address instead of the hint, and the
        // row "configured beats a suggestion" would have no suggestion to beat.
        get_options_mutable()->Address = nullptr;
        g_resolved = 0;
        if (c.suggestion)
            suggest(c.suggestion);
        get_options_mutable()->Address = c.address_option ? mox_strdup(c.address_option) : nullptr;
        g_resolved = c.resolves_to;
        // Capturing starts after the suggestion, so the counts below cover just the call that
        // picks the address.
        log_capture capture;
        // A start value that is neither zero nor an expected address shows that the call writes
        // its output on failure too: it must then be 0.
        uint32_t addr = 12345;
        EXPECT_EQ(c.expect_result, router_pick_published_address(get_options(), &addr));
        EXPECT_EQ(c.expect_result == 0 ? ip(c.expect_addr) : 0u, addr);
        const std::string chose = std::string("Success: chose address '") + c.expect_addr + "'.";
        EXPECT_EQ(c.expect_result == 0 ? 1 : 0, count_containing(capture, LOG_INFO, chose));
        // Directory hints are tried when both local sources are missing. The row "suggested" thus
        // logs the fallback but not the "No hints" message, "nothing" logs both, and "host name"
        // logs neither.
        const int fell_back = !c.address_option && !c.resolves_to;
        EXPECT_EQ(fell_back, count_containing(capture, LOG_INFO,
                                              "Could not determine our address locally. Checking "
                                              "if directory headers provide any hints."));
        EXPECT_EQ(c.expect_result < 0 ? 1 : 0,
                  count_containing(capture, LOG_INFO,
                                   "No hints from directory headers either. Will try again "
                                   "later."));
        // The copy made for this row belongs to the test. It is freed and unset here, before the
        // next row or TearDown overwrites the pointer.
        mox_free(get_options_mutable()->Address);
        get_options_mutable()->Address = nullptr;
    }
}

TEST_F(SelfTest, PickPublishedAddressKeepsAnAddressFoundEarlier)
{
    g_resolved = ip("192.0.2.60");
    uint32_t addr = 0;
    ASSERT_EQ(0, router_pick_published_address(get_options(), &addr));
    g_resolved = 0; /* the name stops resolving: the address found stays */
    // Cleared so that the value from the first call can't satisfy the check below. No directory
    // server has suggested anything, so the second answer can't come from a hint either.
    addr = 0;
    EXPECT_EQ(0, router_pick_published_address(get_options(), &addr));
    EXPECT_EQ(ip("192.0.2.60"), addr);
}

TEST_F(SelfTest, SuggestionsFromDirectoryServers)
{
    struct step {
        const char *suggestion;
        const char *expect_guess; /* after the step; "" none */
        const char *expect_notice; /* null: no notice */
    } steps[] = {
        {"not-an-address", "", nullptr},
        {"10.0.0.7", "", nullptr},
        {"203.0.113.1", "", nullptr}, /* the server's own address */
        {"192.0.2.9", "192.0.2.9", "Guessed our IP address as 192.0.2.9 (source: 203.0.113.1)."},
        {"192.0.2.9", "192.0.2.9", nullptr},
        {"[2001:db8::9]", "2001:db8::9",
         "Our IP Address has changed from 192.0.2.9 to [2001:db8::9]; rebuilding descriptor "
         "(source: 203.0.113.1)."},
    };
    // The steps share one state and their order matters. The first three must leave the guess
    // empty, the fourth sets it, the fifth repeats it without a new notice, and the last replaces
    // it, so its notice names the address from the step before.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.suggestion);
        log_capture capture;
        suggest(s.suggestion);
        EXPECT_EQ(s.expect_guess, guessed());
        // Counts notices of any text, so a step that should be silent fails on an unexpected
        // message too. The check below then compares the wording.
        EXPECT_EQ(s.expect_notice ? 1 : 0, capture.count_at(LOG_NOTICE));
        if (s.expect_notice) {
            EXPECT_EQ(1, count_containing(capture, LOG_NOTICE, s.expect_notice));
        }
    }
}

TEST_F(SelfTest, SuggestionLogTextsForIgnoredAnswers)
{
    log_capture capture;
    // Text that can't be parsed is reported as malformed. The server's own address, suggested
    // next, does parse, so it is logged first as received and then as ignored.
    suggest("not-an-address");
    EXPECT_EQ(1, count_containing(capture, LOG_DEBUG,
                                  "Malformed X-Your-Address-Is header \"not-an-address\". "
                                  "Ignoring."));
    suggest("203.0.113.1");
    EXPECT_EQ(1, count_containing(capture, LOG_DEBUG, "Got X-Your-Address-Is: 203.0.113.1."));
    EXPECT_EQ(1, count_containing(capture, LOG_DEBUG,
                                  "A directory server told us our IP address is 203.0.113.1, "
                                  "but they are just reporting their own IP address. Ignoring."));
}

TEST_F(SelfTest, SuggestionWhenWeKnowOurAddressOrAreAClient)
{
    /* A relay that finds its address itself remembers that one, not the suggestion. */
    g_resolved = ip("192.0.2.70");
    log_capture capture;
    suggest("198.51.100.71");
    EXPECT_EQ("192.0.2.70", guessed());
    EXPECT_EQ(0, capture.count_at(LOG_NOTICE));

    /* A client just remembers what it was told, whatever it is. */
    selftest_reset_for_testing();
    get_options_mutable()->ORPort_set = 0;
    suggest("10.9.8.7");
    EXPECT_EQ("10.9.8.7", guessed());
    EXPECT_EQ(0, capture.count_at(LOG_NOTICE));
}

TEST_F(SelfTest, AddressChangeLogWritesUnprintableAddressesAsQuestionMarks)
{
    mox_addr_t prev, cur, none;
    mox_addr_from_ipv4h(&prev, ip("192.0.2.1"));
    ASSERT_EQ(AF_INET6, mox_addr_parse(&cur, "2001:db8::1"));
    mox_addr_make_unspec(&none);
    log_capture capture;
    log_addr_has_changed(nullptr, &cur, "METHOD=CONFIGURED");
    log_addr_has_changed(&none, &prev, "here");
    log_addr_has_changed(&prev, &none, "there");
    EXPECT_EQ(1, count_containing(capture, LOG_NOTICE,
                                  "Guessed our IP address as [2001:db8::1] (source: "
                                  "METHOD=CONFIGURED)."));
    EXPECT_EQ(1, count_containing(capture, LOG_NOTICE,
                                  "Guessed our IP address as 192.0.2.1 (source: here)."));
    EXPECT_EQ(1, count_containing(capture, LOG_NOTICE,
                                  "Our IP Address has changed from 192.0.2.1 to ???; rebuilding "
                                  "descriptor (source: there)."));
}

/* ---- What is known about reachability ---- */

TEST_F(SelfTest, CheckWhetherReachableTruthTable)
{
    // Without a descriptor the successes fed in below would not be recorded, as
    // WithoutOwnDescriptorNothingIsRecordedOrLaunched shows.
    selftest_set_routerinfo_for_testing(&me_);
    struct {
        // The first three columns are options, the last two are successes reported by the
        // self-tests. In the row 1,0,1,0,0 nothing was found, but AssumeReachable makes both ports
        // count as reachable; DisableNetwork does the same in the row after it.
        int assume, disable_network, dirport_set, or_found, dir_found;
        int expect_or, expect_dir;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 1}, /* no DirPort: nothing to test there */
        {0, 0, 1, 0, 0, 0, 0},
        {1, 0, 1, 0, 0, 1, 1},
        {0, 1, 1, 0, 0, 1, 1},
        {0, 0, 1, 1, 0, 1, 0},
        {0, 0, 1, 0, 1, 0, 1},
        {0, 0, 1, 1, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.assume << c.disable_network << c.dirport_set
                                        << c.or_found << c.dir_found);
        router_reset_reachability();
        or_options_t *options = get_options_mutable();
        // Successes are reported with both overrides off, and the row's own options are set
        // afterwards. DirPort_set still holds the value of the previous row at that point, which
        // is 1 for both rows that report a DirPort success.
        options->AssumeReachable = 0;
        options->DisableNetwork = 0;
        if (c.or_found)
            router_orport_found_reachable();
        if (c.dir_found)
            router_dirport_found_reachable();
        options->AssumeReachable = c.assume;
        options->DisableNetwork = c.disable_network;
        options->DirPort_set = c.dirport_set;
        // The double negation turns any nonzero answer into 1, so that it compares equal to the
        // table's 1.
        EXPECT_EQ(c.expect_or, !!check_whether_orport_reachable(options));
        EXPECT_EQ(c.expect_dir, !!check_whether_dirport_reachable(options));
    }
    // The last row recorded both successes, so this checks that a reset clears them. DirPort_set
    // must be 1 for that: with no DirPort the check reports reachable whatever was recorded, as in
    // the first row.
    router_reset_reachability();
    get_options_mutable()->DirPort_set = 1;
    get_options_mutable()->DisableNetwork = 0;
    EXPECT_FALSE(check_whether_orport_reachable(get_options()));
    EXPECT_FALSE(check_whether_dirport_reachable(get_options()));
}

TEST_F(SelfTest, SuccessIsRecordedLoggedAndMarkedOnce)
{
    get_options_mutable()->PublishServerDescriptor_ = V3_DIRINFO;
    selftest_set_routerinfo_for_testing(&me_);
    log_capture capture;
    router_orport_found_reachable();
    // The repeated report must add nothing: the notice and the publishing decision are each
    // expected once.
    router_orport_found_reachable();
    EXPECT_TRUE(check_whether_orport_reachable(get_options()));
    /* No DirPort is configured, so the ORPort was all publishing waited for. */
    EXPECT_EQ(1, count_containing(capture, LOG_NOTICE,
                                  "Self-testing indicates your ORPort is reachable from the "
                                  "outside. Excellent. Publishing server descriptor."));
    EXPECT_EQ(1, count_containing(capture, LOG_INFO,
                                  "Decided to publish new relay descriptor: ORPort found "
                                  "reachable"));

    // With a DirPort configured, the ORPort success alone no longer completes the test. The reset
    // lets the ORPort be found anew, and clearing the capture keeps the first notice out of the
    // counts.
    get_options_mutable()->DirPort_set = 1;
    router_reset_reachability();
    capture.clear();
    router_orport_found_reachable();
    EXPECT_EQ(1, count_containing(capture, LOG_NOTICE,
                                  "Self-testing indicates your ORPort is reachable from the "
                                  "outside. Excellent."));
    // The check above would also match a notice that goes on with "Publishing server descriptor.",
    // so this one proves that the ending is absent while the DirPort is still unproven.
    EXPECT_EQ(0, count_containing(capture, LOG_NOTICE, "Publishing server descriptor."));
    router_dirport_found_reachable();
    router_dirport_found_reachable();
    EXPECT_EQ(1, count_containing(capture, LOG_NOTICE,
                                  "Self-testing indicates your DirPort is reachable from the "
                                  "outside. Excellent. Publishing server descriptor."));
    EXPECT_TRUE(check_whether_dirport_reachable(get_options()));
}

TEST_F(SelfTest, WithoutOwnDescriptorNothingIsRecordedOrLaunched)
{
    /* The descriptor code has built none: a success cannot be published, so it waits. */
    log_capture capture;
    router_orport_found_reachable();
    router_dirport_found_reachable();
    // Needed for the second check to mean anything: without a DirPort it would report reachable
    // although nothing was recorded.
    get_options_mutable()->DirPort_set = 1;
    EXPECT_FALSE(check_whether_orport_reachable(get_options()));
    EXPECT_FALSE(check_whether_dirport_reachable(get_options()));
    consider_testing_reachability(1, 1);
    EXPECT_EQ(0, capture.count_at(LOG_NOTICE));
    // "of my ORPort" is common to the reachability and the bandwidth message, so a single count
    // rules out both kinds of test.
    EXPECT_EQ(0, count_containing(capture, LOG_INFO, "of my ORPort"));
}

TEST_F(SelfTest, ConsiderTestingChoosesTheKindOfTest)
{
    selftest_set_routerinfo_for_testing(&me_);
    {
        // Each block has its own capture, which ends with the block, so the counts of one step
        // don't include the messages of another. The address and port in the expected text come
        // from me_.
        log_capture capture;
        consider_testing_reachability(1, 0);
        EXPECT_EQ(1, count_containing(capture, LOG_INFO,
                                      "Testing reachability of my ORPort: 198.51.100.20:9001."));
    }
    {
        /* Reachable, but without testing circuits open: a bandwidth test. */
        get_options_mutable()->AssumeReachable = 1;
        log_capture capture;
        consider_testing_reachability(1, 0);
        EXPECT_EQ(1, count_containing(capture, LOG_INFO,
                                      "Testing bandwidth of my ORPort: 198.51.100.20:9001."));
    }
    {
        log_capture capture;
        // AssumeReachable is still on from the block above, where asking for the ORPort test led
        // to a bandwidth test. Not asking for it must launch neither kind.
        consider_testing_reachability(0, 0);
        EXPECT_EQ(0, count_containing(capture, LOG_INFO, "of my ORPort"));
    }
}

TEST_F(SelfTest, ExcludedSelfWithStrictNodesTestsNothing)
{
    selftest_set_routerinfo_for_testing(&me_);
    update_approx_time(time(nullptr)); /* the warning's rate limit counts from now */
    or_options_t *options = get_options_mutable();
    routerset_t *set = routerset_new();
    // The set has to match me_ for the test to make sense, so a parse failure ends it here.
    ASSERT_EQ(0, routerset_parse(set, "selfie", "ExcludeNodes"));
    options->ExcludeNodes = set;
    options->StrictNodes = 1;
    log_capture capture;
    consider_testing_reachability(1, 1);
    EXPECT_EQ(1, count_containing(capture, LOG_WARN,
                                  "Can't peform self-tests for this relay: we have listed ourself "
                                  "in ExcludeNodes, and StrictNodes is set."));
    EXPECT_EQ(0, count_containing(capture, LOG_INFO, "of my ORPort"));
    /* Without StrictNodes, the relay still tests itself. */
    options->StrictNodes = 0;
    // The relay is still listed in ExcludeNodes, so this shows that the listing alone doesn't stop
    // the test. The capture is the same as before, but its count for this text was just shown to
    // be 0.
    consider_testing_reachability(1, 0);
    EXPECT_EQ(1, count_containing(capture, LOG_INFO, "Testing reachability of my ORPort"));
    // The set belongs to the test. It is taken out of the options before it is freed, so they
    // don't point to freed memory.
    options->ExcludeNodes = nullptr;
    routerset_free(set);
}

/* ---- The bandwidth self-test ---- */

TEST(SelfTestBandwidth, CellCounts)
{
    // The expected totals fit rate * 10 / 514, rounded down, capped at 1000 and then divided by
    // the number of circuits. For 5139 that is 51390 / 514 = 99, for 51 it is 510 / 514 = 0. Zero
    // circuits must give 0 and not a division by zero.
    struct {
        uint64_t rate;
        int circs;
        int expect_per_circ;
    } cases[] = {
        {1073741824, 4, 250}, /* the default rate: capped at 1000 in all */
        {1073741824, 1, 1000},
        {5140, 1, 100},
        {5140, 4, 25},
        {5139, 1, 99}, /* rounded down */
        {513, 1, 9},
        {51, 1, 0},
        {5140, 0, 0},
        {UINT64_MAX / 10, 3, 333}, /* no overflow in the product */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " / " << c.circs);
        EXPECT_EQ(c.expect_per_circ, selftest_bandwidth_test_cells_per_circ(c.rate, c.circs));
    }
}

// Fixture for tests that send cells over circuits built on fake channels. BandwidthRate is the one
// option these tests change, so it alone is saved and restored.
class SelfTestBandwidthCircuits : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_channel_test_setup();
        saved_rate_ = get_options()->BandwidthRate;
    }
    void TearDown() override
    {
        get_options_mutable()->BandwidthRate = saved_rate_;
        fake_channel_test_teardown();
    }
    // Empties the channel's queue and returns the number of relay cells. The payloads are still
    // encrypted here, so a cell is judged by its outer command alone;
    // TheLastHopReadsEmptyDropMessages looks inside. Other cells are added to *others, which is
    // not reset, so the caller must set it to 0 and can sum over several channels.
    static int drain_drops(fake_channel_t *chan, int *others)
    {
        int drops = 0;
        cell_t cell;
        while (relay_path_take_cell(chan, &cell)) {
            if (cell.command == CELL_RELAY || cell.command == CELL_RELAY_EARLY)
                ++drops;
            else
                ++*others;
        }
        return drops;
    }
    uint64_t saved_rate_ = 0;
};

TEST_F(SelfTestBandwidthCircuits, OpenTestingCircuitsCarryTheirShareOfDropCells)
{
    relay_path_t testing, general;
    relay_path_build(&testing, 1);
    relay_path_build(&general, 1);
    // The purpose is what sets the two circuits apart: both have one hop and are built the same
    // way, so the test shows that the general one is passed over.
    testing.origin->purpose = CIRCUIT_PURPOSE_TESTING;
    get_options_mutable()->BandwidthRate = 5140 * 2; /* 200 cells */
    const time_t now = 1700000000;
    log_capture capture;
    // The share follows from the number passed in, not from the testing circuits found: 200 cells
    // / 2 circuits = 100, although just one testing circuit is open. The other 100 cells are not
    // sent.
    router_perform_bandwidth_test(2, now);
    EXPECT_EQ(1, count_containing(capture, LOG_NOTICE, "Performing bandwidth self-test...done."));
    // A fixed time is passed in so that the circuit's timestamp can be compared exactly. The
    // general circuit must keep its 0.
    EXPECT_EQ(now, testing.origin->timestamp_dirty);
    EXPECT_EQ(0, general.origin->timestamp_dirty);
    int others = 0;
    EXPECT_EQ(100, drain_drops(testing.client_chan, &others));
    EXPECT_EQ(0, drain_drops(general.client_chan, &others));
    EXPECT_EQ(0, others);
}

TEST_F(SelfTestBandwidthCircuits, TheLastHopReadsEmptyDropMessages)
{
    relay_path_t path;
    relay_path_build(&path, 2);
    path.origin->purpose = CIRCUIT_PURPOSE_TESTING;
    // 1550 / 514 = 3, rounded down, all for the single circuit.
    get_options_mutable()->BandwidthRate = 155; /* 3 cells */
    router_perform_bandwidth_test(1, 1700000000);
    int n = 0;
    cell_t cell;
    while (relay_path_take_cell(path.client_chan, &cell)) {
        ASSERT_TRUE(cell.command == CELL_RELAY || cell.command == CELL_RELAY_EARLY);
        char recognized = 0;
        crypt_path_t *layer = nullptr;
        // Plays the relays in path order. Each call removes one layer of encryption from the cell
        // in place, so the second relay must get the cell as the first one left it. The cells must
        // also be taken in the order they were sent, because the cipher and digest states advance
        // with each one.
        ASSERT_EQ(0, relay_crypt(path.relays[0], &cell, CELL_DIRECTION_OUT, &layer, &recognized));
        EXPECT_EQ(0, recognized) << "the first hop is not the one addressed";
        ASSERT_EQ(0, relay_crypt(path.relays[1], &cell, CELL_DIRECTION_OUT, &layer, &recognized));
        ASSERT_EQ(1, recognized);
        relay_header_t rh;
        // The header can be read now that both layers are gone; before that the payload is
        // ciphertext.
        relay_header_unpack(&rh, cell.payload);
        EXPECT_EQ(RELAY_COMMAND_DROP, rh.command);
        EXPECT_EQ(0, rh.length);
        EXPECT_EQ(0, rh.stream_id);
        ++n;
    }
    // Without this the test would pass if no cell had been sent, since the loop and its checks
    // would not run at all.
    EXPECT_EQ(3, n);
}

} // namespace
