/*
 * Tests how resolver files are loaded and how DNS servers that give false answers are recognised,
 * using files in a temporary directory and, where it is installed, local dnsmasq servers. SetUp
 * installs a hook table whose note_dirty collects reasons in a global list, so a test can check a
 * verdict and also how often a change was reported. Tests that need replies start the lookups and
 * then turn the event loop with run_until until a predicate holds. The DNS state and the options
 * are shared by the whole process, so TearDown has to clear them before the next test.
 */
#define DNS_CONFIG_PRIVATE
#include "or/stream/dns_config.h"

#include <gtest/gtest.h>

#include <event2/dns.h>
#include <event2/event.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/compat_libevent.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/connection.h"
#include "or/stream/dns.h"
#include "support/fake_channel.h"
#include "support/local_dnsmasq.h"
#include "support/log_capture.h"

namespace
{

// The hook is a plain function pointer with no context argument, so the list lives outside the
// fixture and SetUp has to empty it for each test.
std::vector<std::string> dirty_reasons;
void note_dirty(const char *reason)
{
    dirty_reasons.push_back(reason);
}
// Has static lifetime, so the address given to dns_set_hooks stays good for as long as a test
// leaves it installed.
const dns_hooks_t recording_hooks = {nullptr, nullptr, note_dirty};

class DnsConfig : public ::testing::Test
{
  protected:
    // Must be a writable array: mkdtemp replaces the six X characters in place, and the real path
    // is known only after SetUp.
    char dir[64] = "/tmp/mox-test-dnsconf-XXXXXX";
    // A test adds its entry before it tries to start the server, so TearDown finds it even when a
    // failed assertion ends the test early.
    std::vector<local_dnsmasq_t> servers;

    void SetUp() override
    {
        fake_channel_test_setup();
        ASSERT_NE(nullptr, mkdtemp(dir));
        or_options_t *o = get_options_mutable();
        o->SafeLogging_ = SAFELOG_SCRUB_NONE;
        o->DisableNetwork = 0;
        o->ServerDNSDetectHijacking = 1;
        dirty_reasons.clear();
        dns_set_hooks(&recording_hooks);
    }
    void TearDown() override
    {
        dns_free_all();
        // One pass that does not wait lets callbacks already queued in libevent run while the
        // options and hooks are still in place.
        event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
        for (local_dnsmasq_t &d : servers) {
            local_dnsmasq_stop(&d);
            unlink(d.resolv_conf.c_str());
        }
        // Also frees the copied path, so the next test does not inherit the name of a file in a
        // directory that is about to be removed.
        set_resolv_conf(nullptr);
        dns_set_hooks(nullptr);
        fake_channel_test_teardown();
        connection_free_all();
        std::string cmd = std::string("rm -rf ") + dir;
        (void)system(cmd.c_str());
    }
    // The option owns its string: the old one is freed and the new one copied, which is why
    // callers may pass the c_str() of a temporary.
    static void set_resolv_conf(const char *fname)
    {
        or_options_t *o = get_options_mutable();
        mox_free(o->ServerDNSResolvConfFile);
        o->ServerDNSResolvConfFile = fname ? mox_strdup(fname) : nullptr;
    }
    std::string write_file(const char *name, const std::string &text)
    {
        const std::string path = std::string(dir) + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is handed out.
        std::ofstream(path) << text;
        return path;
    }
    /* Runs the event loop until done() holds or 10 seconds pass. */
    static bool run_until(bool (*done)(void))
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Each pass is nonblocking and followed by a 2 ms sleep. A blocking pass could wait on an
        // idle loop and never get back to the deadline.
        while (!done() && std::chrono::steady_clock::now() < deadline)
            event_base_loop(mox_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK),
                usleep(2000);
        // Asked once more, so a condition met in the very last pass counts even if the time has
        // run out.
        return done();
    }
    static dns_hijack_state_t state()
    {
        dns_hijack_state_t s;
        dns_get_hijack_state_for_testing(&s);
        return s;
    }
};

/* ---- Configuration ---- */

TEST_F(DnsConfig, AResolverFileIsLoadedOnceUntilItChangesOrIsForced)
{
    // The test waits for no DNS reply, so nothing has to listen at this address.
    set_resolv_conf(write_file("resolv.conf", "nameserver 127.0.0.1:9\n").c_str());
    ASSERT_EQ(0, configure_nameservers(1));
    EXPECT_TRUE(dns_config_nameservers_configured());
    // Capturing starts after the first load, so the single "Parsing" line counted at the end can
    // only come from the forced reload.
    log_capture logs;
    ASSERT_EQ(0, configure_nameservers(0));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_EXIT, "No change to '"));
    EXPECT_EQ(0, logs.count(LOG_INFO, LD_EXIT, "Parsing resolver configuration"));
    ASSERT_EQ(0, configure_nameservers(1));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_EXIT, "Parsing resolver configuration"));
    // Loading successfully, first or again, is not reported. The next test shows that a reason is
    // recorded when loading begins to fail and when it recovers.
    EXPECT_TRUE(dirty_reasons.empty());
}

struct bad_conf_case {
    const char *name;
    const char *text; /* null: no such file */
    const char *warning;
};

TEST_F(DnsConfig, AnUnusableResolverFileFailsAndMarksTheDescriptorOnce)
{
    const bad_conf_case cases[] = {
        {"missing", nullptr, "Unable to stat resolver configuration in"},
        {"no nameserver", "search example\n", "Unable to parse '"},
    };
    // The two failures follow each other with no success between them. Two failures but one
    // recorded reason show that the change of state is reported, not each failure.
    for (const bad_conf_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.text ? write_file("bad.conf", c.text)
                                        : std::string(dir) + "/absent.conf";
        set_resolv_conf(path.c_str());
        log_capture logs;
        EXPECT_EQ(-1, configure_nameservers(1));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_EXIT, c.warning));
        EXPECT_TRUE(has_dns_init_failed());
        EXPECT_FALSE(dns_config_nameservers_configured());
    }
    ASSERT_EQ(std::vector<std::string>{"dns resolvers failed"}, dirty_reasons);
    set_resolv_conf(write_file("good.conf", "nameserver 127.0.0.1:9\n").c_str());
    ASSERT_EQ(0, configure_nameservers(1));
    EXPECT_FALSE(has_dns_init_failed());
    EXPECT_EQ((std::vector<std::string>{"dns resolvers failed", "dns resolvers back"}),
              dirty_reasons);
}

/* ---- The library's log messages ---- */

struct log_case {
    // Passed on as the callback's first argument, which libevent sets to nonzero for a warning.
    int warn;
    const char *msg;
    int severity; /* of the "eventdns: " line, or 0 for none */
};

TEST_F(DnsConfig, LibraryMessagesAreFilteredAndRelevelled)
{
    // The old pointer is kept, not freed, so that it can be put back at the end after the test's
    // own copy has been released.
    char *saved = get_options_mutable()->SafeLogging;
    get_options_mutable()->SafeLogging = mox_strdup("1");
    // The rows depend on their order. "Is back up" is a notice when it follows "All nameservers
    // have failed", and the same text straight afterwards is only informational.
    const log_case cases[] = {
        {1, "Search: now trying example.com", 0},
        {1, "Nameserver 127.0.0.1:53 has failed: request timed out.", LOG_INFO},
        {1, "All nameservers have failed", LOG_WARN},
        {1, "Nameserver 127.0.0.1:53 is back up", LOG_NOTICE},
        {1, "Nameserver 127.0.0.1:53 is back up", LOG_INFO},
        {0, "Something else", LOG_INFO},
        {1, "Something loud", LOG_WARN},
    };
    for (const log_case &c : cases) {
        SCOPED_TRACE(c.msg);
        log_capture logs;
        evdns_log_cb(c.warn, c.msg);
        const std::string line = std::string("eventdns: ") + c.msg;
        // A severity of 0 demands silence: the capture must be empty, not merely lack the
        // "eventdns: " line.
        if (c.severity)
            EXPECT_EQ(1, logs.count(c.severity, LD_EXIT, line));
        else
            EXPECT_EQ(0u, logs.size());
    }
    log_capture logs;
    // The name asked for must not reach the log. The expected line has a full stop where " for
    // secret.example" stood.
    evdns_log_cb(0, "Resolve requested for secret.example");
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_EXIT, "eventdns: Resolve requested."));
    EXPECT_EQ(0, logs.count(LOG_INFO, LD_EXIT, "secret.example"));
    mox_free(get_options_mutable()->SafeLogging);
    get_options_mutable()->SafeLogging = saved;
}

/* ---- Counting without a server ---- */

TEST_F(DnsConfig, IPv6IsBrokenOnlyWhenMoreThanHalfOfManyLookupsTimeOut)
{
    // Ten timeouts out of ten are far over half, but ten lookups are too few for a verdict.
    for (int i = 0; i < 10; ++i) {
        dns_note_ipv6_request();
        dns_note_ipv6_reply(DNS_ERR_TIMEOUT);
    }
    EXPECT_FALSE(dns_seems_to_be_broken_for_ipv6());
    // Without the reset the counts would add up to 30 requests and 21 timeouts, and the second
    // half would not test its own numbers.
    dns_reset_correctness_checks();
    for (int i = 0; i < 20; ++i)
        dns_note_ipv6_request();
    // Eleven of 20 is 55 per cent, the smallest count above half.
    for (int i = 0; i < 11; ++i)
        dns_note_ipv6_reply(DNS_ERR_TIMEOUT);
    EXPECT_TRUE(dns_seems_to_be_broken_for_ipv6());
}

TEST_F(DnsConfig, MoreThanHalfOfTheTestNamesRedirectedMeansBrokenDns)
{
    smartlist_t *tests = get_options()->ServerDNSTestAddresses;
    ASSERT_EQ(4, smartlist_len(tests));
    add_wildcarded_test_address(smartlist_get_as<char>(tests, 0));
    add_wildcarded_test_address(smartlist_get_as<char>(tests, 1));
    /* The same name again, in another case, is not counted twice. */
    std::string upper = smartlist_get_as<char>(tests, 1);
    // Works on a copy, because the conversion is done in place and the original string belongs to
    // the options.
    mox_strupper(upper.data());
    add_wildcarded_test_address(upper.c_str());
    // Two distinct names of four are exactly half, which is not enough. Had the upper-case
    // spelling counted, there would be three and the verdict would already have turned.
    EXPECT_FALSE(dns_seems_to_be_broken());
    add_wildcarded_test_address(smartlist_get_as<char>(tests, 2));
    EXPECT_TRUE(dns_seems_to_be_broken());
    EXPECT_EQ(std::vector<std::string>{"dns hijacking confirmed"}, dirty_reasons);
}


/* ---- A hijacking server ---- */

bool all_wildcard_answers_in(void)
{
    dns_hijack_state_t s;
    dns_get_hijack_state_for_testing(&s);
    // Compares with >= because several replies can be handled between two polls, and the count may
    // step past 24.
    return s.n_wildcard_requests >= 24;
}

bool dns_is_broken(void)
{
    return dns_seems_to_be_broken();
}

TEST_F(DnsConfig, AServerThatAnswersEverythingIsCaught)
{
    if (!local_dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    servers.emplace_back();
    // In dnsmasq /#/ matches any domain, so names that do not exist get this address too.
    ASSERT_TRUE(local_dnsmasq_start(&servers.back(), 61, dir, {"--address=/#/192.0.2.1"}));
    set_resolv_conf(servers.back().resolv_conf.c_str());
    ASSERT_EQ(0, configure_nameservers(1));

    log_capture logs;
    dns_launch_correctness_checks();
    ASSERT_TRUE(run_until(all_wildcard_answers_in));
    EXPECT_TRUE(answer_is_wildcarded("192.0.2.1"));
    EXPECT_EQ(1, state().n_wildcards);
    /* Which reply makes the sixth count depends on arrival order; the notice comes once. */
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_EXIT,
                            "Your DNS provider has given \"192.0.2.1\" as an answer for"));
    // A known junk answer alone does not condemn the server; the verdict waits for the test names.
    EXPECT_FALSE(dns_seems_to_be_broken());

    /* The test names come back with the same junk answer: exit service must stop. */
    launch_test_addresses(-1, 0, nullptr);
    // The wait ends as soon as the verdict turns, so replies for the remaining test names may
    // still be on their way.
    ASSERT_TRUE(run_until(dns_is_broken));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_EXIT, "Your DNS provider tried to redirect"));
    EXPECT_EQ(std::vector<std::string>{"dns hijacking confirmed"}, dirty_reasons);

    /* A reset of the checks (as a new configuration on a relay makes) forgets it all. */
    dns_reset_correctness_checks();
    EXPECT_FALSE(dns_seems_to_be_broken());
    EXPECT_FALSE(answer_is_wildcarded("192.0.2.1"));
}

TEST_F(DnsConfig, AnHonestServerIsNotSuspected)
{
    if (!local_dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    servers.emplace_back();
    /* Names under the reserved suffixes do not exist; everything else is refused. */
    ASSERT_TRUE(local_dnsmasq_start(&servers.back(), 62, dir,
                                    {"--address=/invalid/", "--address=/test/",
                                     "--address=/example/"}));
    set_resolv_conf(servers.back().resolv_conf.c_str());
    ASSERT_EQ(0, configure_nameservers(1));
    dns_launch_correctness_checks();
    // Waiting for the count gives the zero below its meaning; otherwise the check could pass
    // before a single reply had arrived.
    ASSERT_TRUE(run_until(all_wildcard_answers_in));
    EXPECT_EQ(0, state().n_wildcards);
    EXPECT_FALSE(dns_seems_to_be_broken());
}

/* Many providers answer names that do not exist with an address of their own, and answer real
 * names truly. Such a resolver is corrected for (its junk answer counts as "not found"); it must
 * not cost the relay its exit service, which is what the default test names tell apart: they are
 * well-known names that exist, unlike every name under a reserved suffix. */
log_capture *g_test_name_logs = nullptr;
// Uses the debug log as proof of arrival: a name counts as answered once a line says what it
// resolves to. The global must point at a live capture whenever this runs.
bool every_test_name_answered(void)
{
    const smartlist_t *tests = get_options()->ServerDNSTestAddresses;
    for (int i = 0; i < smartlist_len(tests); ++i) {
        const std::string said =
            std::string("eventdns said that \"") + smartlist_get_as<char>(tests, i) + "\" resolves to";
        if (!g_test_name_logs->count(LOG_DEBUG, LD_EXIT, said))
            return false;
    }
    return true;
}

TEST_F(DnsConfig, AServerThatHijacksOnlyFailuresKeepsExitService)
{
    if (!local_dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    const smartlist_t *tests = get_options()->ServerDNSTestAddresses;
    ASSERT_EQ(4, smartlist_len(tests));
    /* Every name that does not exist gets the junk answer; the real ones their true one. */
    std::vector<std::string> args = {"--address=/#/192.0.2.1"};
    for (int i = 0; i < smartlist_len(tests); ++i) {
        const char *name = smartlist_get_as<char>(tests, i);
        // strcasecmpend returns 0 when the name ends in the suffix, hence the negations. A
        // reserved name gets no address of its own and falls through to the junk answer.
        const bool reserved = !strcasecmpend(name, ".example") || !strcasecmpend(name, ".invalid") ||
                              !strcasecmpend(name, ".test") || !strcasecmpend(name, ".localhost");
        if (!reserved)
            args.push_back(std::string("--address=/") + name + "/198.51.100." +
                           std::to_string(10 + i));
    }
    servers.emplace_back();
    ASSERT_TRUE(local_dnsmasq_start(&servers.back(), 63, dir, args));
    set_resolv_conf(servers.back().resolv_conf.c_str());
    ASSERT_EQ(0, configure_nameservers(1));

    log_capture logs;
    g_test_name_logs = &logs;
    dns_launch_correctness_checks();
    ASSERT_TRUE(run_until(all_wildcard_answers_in));
    EXPECT_TRUE(answer_is_wildcarded("192.0.2.1"));

    launch_test_addresses(-1, 0, nullptr);
    const bool answered = run_until(every_test_name_answered);
    // Cleared before the assertion, which may return from the test and would leave the global
    // pointing at a destroyed local.
    g_test_name_logs = nullptr;
    ASSERT_TRUE(answered);
    // Every test name has been answered by now, so these checks judge the finished result and not
    // a stage on the way to it.
    EXPECT_FALSE(dns_seems_to_be_broken());
    EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_EXIT, "Your DNS provider tried to redirect"));
    EXPECT_TRUE(dirty_reasons.empty());
}

} // namespace
