/*
 * Builds the descriptor and extra-info document of a loopback relay and checks their text, their
 * signatures, the events that call for a rebuild, the statistics blocks and the upload to a bridge
 * authority. The fixture starts the relay at a fixed time; a test then changes options or notes
 * traffic, rebuilds, and picks lines out of the resulting text. Options, keys, current descriptor,
 * traffic history and clock are global, so what a test sets before a rebuild decides what the
 * documents say, and the teardown clears what the base fixture does not know of.
 */
#define ROUTER_PRIVATE
#define ROUTER_DESC_PRIVATE
#define HIBERNATE_PRIVATE
#include "or/relay/router_desc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/hibernate.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/nodelist/routerparse.h"
#include "or/history/bwhist.h"
#include "or/history/geoip.h"
#include "or/history/rephist_stats.h"
#include "or/relay/router.h"
#include "support/log_capture.h"
#include "support/relay_datadir.h"
#include "support/test_options.h"

namespace
{

// 2023-11-14 22:13:20 UTC. The dates written out in the expected texts and statistics files are
// derived from it, so they have to change together with it.
constexpr time_t T0 = 1700000000;

/* A public relay "keytest" at 127.0.0.1:9001 whose keys are made, under a test network's
 * authorities so that a loopback address may be published. */
class RouterDesc : public relay_datadir
{
  protected:
    // The base class makes the data directory first. ContactInfo is set between configuring and
    // starting the relay, so that it is already in the options when the relay starts.
    void SetUp() override
    {
        relay_datadir::SetUp();
        ASSERT_NO_FATAL_FAILURE(configure_loopback_relay(T0));
        get_options_mutable()->ContactInfo = mox_strdup("Test Operator <op@example.invalid>");
        ASSERT_NO_FATAL_FAILURE(start_loopback_relay(T0));
    }
    // Undoes this fixture's own state before the base class removes what lies beneath it.
    void TearDown() override
    {
        bw_arrays_free_all();
        // The flag belongs to the process and not to a descriptor, so it is set back to 1 for the
        // next test.
        router_desc_set_stats_in_extrainfo_for_testing(1);
        relay_datadir::TearDown();
    }
    /* Makes the descriptor dirty and rebuilds it; its text. */
    static std::string rebuild()
    {
        mark_my_descriptor_dirty("test");
        EXPECT_EQ(0, router_rebuild_descriptor(0));
        const char *d = router_get_my_descriptor();
        // A missing descriptor becomes an empty string, so a failed build shows up as a failed
        // comparison and not as a null access.
        return d ? d : "";
    }
    static std::string extrainfo_text()
    {
        const extrainfo_t *ei = router_get_my_extrainfo();
        return ei ? ei->cache_info.signed_descriptor_body : "";
    }
    // Creates the parent directory first, since "stats" need not exist yet. The temporary stream
    // is closed at the end of its statement, so the file is complete when this returns.
    void write_data_file(const std::string &name, const std::string &text)
    {
        std::filesystem::create_directories(std::filesystem::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary) << text;
    }
};

/* The keywords of a document's lines, in order, without the objects' lines. */
std::vector<std::string> keywords(const std::string &text)
{
    std::vector<std::string> out;
    bool in_object = false;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        // Without a final line feed the length is npos, and substr() takes the rest of the text.
        const std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        // rfind() with position 0 looks at the start of the line only, so this is a prefix test.
        // The lines from BEGIN to END are dropped, but the keyword line that introduces the
        // object, such as "onion-key", was already kept.
        if (line.rfind("-----BEGIN ", 0) == 0) {
            in_object = true;
            continue;
        }
        if (line.rfind("-----END ", 0) == 0) {
            in_object = false;
            continue;
        }
        if (in_object || line.empty())
            continue;
        // A keyword without arguments has no space; find() then gives npos and the whole line is
        // taken.
        out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
}

/* The extra-info text parses and is signed by the own descriptor's identity key. */
void expect_extrainfo_fits_descriptor(const std::string &e)
{
    // The text must belong to the current descriptor, because it is compared with
    // router_get_my_routerinfo(). A return of 0 from the comparison means that the two fit. The
    // parsed copy is a separate object and is freed here, while the relay's own routerinfo is just
    // borrowed.
    extrainfo_t *pe = extrainfo_parse_entry_from_string(e.c_str(), nullptr, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, pe);
    routerinfo_t *me = const_cast<routerinfo_t *>(router_get_my_routerinfo());
    EXPECT_EQ(0, routerinfo_incompatible_with_extrainfo(get_server_identity_key(), pe,
                                                        &me->cache_info, nullptr));
    extrainfo_free(pe);
}

// Returns the first line that starts with kw, without its line feed, or an empty string if there
// is none. kw is matched as a prefix, so a caller adds a space, as in "router ", to keep longer
// keywords out.
std::string line_of(const std::string &text, const std::string &kw)
{
    // A match counts at the very start of the text or right after a line feed, so a word within a
    // line is not taken for a keyword.
    const size_t p = text.rfind(kw, 0) == 0 ? 0 : text.find("\n" + kw);
    if (p == std::string::npos)
        return "";
    // Past the start of the text, p is the position of the line feed before the line, hence the
    // step of one.
    const size_t start = p == 0 ? 0 : p + 1;
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(RouterDesc, DescriptorLinesInOrderAndItParsesBack)
{
    /* Not an exit: its policy is the one line "reject *:*". */
    get_options_mutable()->ExitRelay = 0;
    const std::string d = rebuild();
    ASSERT_FALSE(d.empty());
    const std::vector<std::string> want = {"router",
                                           "identity-ed25519",
                                           "master-key-ed25519",
                                           "platform",
                                           "protocols",
                                           "published",
                                           "fingerprint",
                                           "uptime",
                                           "bandwidth",
                                           "extra-info-digest",
                                           "onion-key",
                                           "signing-key",
                                           "onion-key-crosscert",
                                           "nmox-onion-key-crosscert",
                                           "hidden-service-dir",
                                           "contact",
                                           "nmox-onion-key",
                                           "reject",
                                           "tunnelled-dir-server",
                                           "router-sig-ed25519",
                                           "router-signature"};
    // Comparing the whole list catches a missing, extra or misplaced line at once.
    EXPECT_EQ(want, keywords(d));
    EXPECT_EQ("router keytest 127.0.0.1 9001 0 0", line_of(d, "router "));
    EXPECT_EQ("protocols Link 1 2 Circuit 1", line_of(d, "protocols"));
    EXPECT_EQ("published 2023-11-14 22:13:20", line_of(d, "published"));
    char fp[FINGERPRINT_LEN + 1];
    ASSERT_EQ(0, crypto_pk_get_fingerprint(get_server_identity_key(), fp, 1));
    EXPECT_EQ(std::string("fingerprint ") + fp, line_of(d, "fingerprint"));
    EXPECT_EQ("contact Test Operator <op@example.invalid>", line_of(d, "contact"));
    EXPECT_EQ("reject *:*", line_of(d, "reject"));
    // A result of 0 means that the line starts this way; the rest of the platform text depends on
    // the build and the machine.
    EXPECT_EQ(0u, line_of(d, "platform").find("platform Mox "));
    /* The extra-info digest names the extra-info document by SHA-1 and SHA-256. */
    const extrainfo_t *ei = router_get_my_extrainfo();
    ASSERT_NE(nullptr, ei);
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), ei->cache_info.signed_descriptor_digest, DIGEST_LEN);
    EXPECT_EQ(0u,
              line_of(d, "extra-info-digest").find(std::string("extra-info-digest ") + hex + " "));
    /* The signature block closes the descriptor, then one empty line. */
    const std::string tail = "-----END SIGNATURE-----\n\n";
    EXPECT_EQ(tail, d.substr(d.size() - tail.size()));
    // The stored length covers the closing empty line as well.
    EXPECT_EQ(d.size(), router_get_my_routerinfo()->cache_info.signed_descriptor_len);

    // Parses the text as another party would. The result is a new object, independent of the
    // relay's own routerinfo, and has to be freed.
    routerinfo_t *ri = router_parse_entry_from_string(d.c_str(), nullptr, 0, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, ri);
    EXPECT_STREQ("keytest", ri->nickname);
    EXPECT_EQ(9001, ri->or_port);
    EXPECT_NE(nullptr, ri->cache_info.signing_key_cert);
    EXPECT_TRUE(ri->policy_is_reject_star);
    routerinfo_free(ri);

    /* The extra-info document ends with its signature block alone, and its signature is the
     * identity key's. */
    const std::string e = extrainfo_text();
    const std::string etail = "-----END SIGNATURE-----\n";
    EXPECT_EQ(etail, e.substr(e.size() - etail.size()));
    EXPECT_NE("\n\n", e.substr(e.size() - 2));
    expect_extrainfo_fits_descriptor(e);
}

TEST_F(RouterDesc, ExitPolicyAndIPv6SummaryLines)
{
    or_options_t *o = get_options_mutable();
    o->ExitRelay = 1;
    o->ExitPolicyRejectPrivate = 0;
    o->IPv6Exit = 1;
    // "*" covers both address families and accept6 just IPv6. So port 80 appears in the plain
    // lines and in the ipv6-policy summary, and 443 in the summary alone. The table below asks the
    // same question by address: 443 is refused for the IPv4 address and accepted for the IPv6 one.
    config_line_append(&o->ExitPolicy, "ExitPolicy", "accept *:80,accept6 [::]/0:443,reject *:*");
    const std::string d = rebuild();
    EXPECT_NE(std::string::npos, d.find("\naccept *:80\nreject *:*\n")) << d;
    EXPECT_EQ("ipv6-policy accept 80,443", line_of(d, "ipv6-policy"));
    EXPECT_EQ(0, router_my_exit_policy_is_reject_star());

    mox_addr_t a4, a6;
    // A successful parse does not return 0, so the result is folded into 0 or -1 for the
    // comparison.
    ASSERT_EQ(0, mox_addr_parse(&a4, "192.0.2.7") < 0 ? -1 : 0);
    ASSERT_EQ(0, mox_addr_parse(&a6, "[2001:db8::7]") < 0 ? -1 : 0);
    mox_addr_t unspec;
    mox_addr_make_unspec(&unspec);
    struct {
        const mox_addr_t *addr;
        uint16_t port;
        // 0 means accepted and 1 rejected. -1 means no answer, here because the address is null or
        // unspecified.
        int expected;
    } cases[] = {
        {&a4, 80, 0}, {&a4, 443, 1},     {&a6, 443, 0},
        {&a6, 22, 1}, {nullptr, 80, -1}, {&unspec, 80, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, router_compare_to_my_exit_policy(c.addr, c.port)) << c.port;

    /* No descriptor: neither question has an answer. */
    router_free_all();
    EXPECT_EQ(-1, router_compare_to_my_exit_policy(&a4, 80));
    EXPECT_EQ(-1, router_my_exit_policy_is_reject_star());
}

TEST_F(RouterDesc, ExitPolicyRejectStarByOptions)
{
    or_options_t *o = get_options_mutable();
    struct {
        // ExitRelay 0 overrides the policy, so even "accept *:*" ends up as reject-all.
        int exit_relay;
        const char *policy;
        // The last two rows differ in this column alone: an accept6 rule keeps the policy from
        // being reject-all only while IPv6Exit is on.
        int ipv6_exit;
        int reject_star;
    } cases[] = {
        {0, "accept *:*", 0, 1},
        /* "auto" without a policy: the default exit policy. */
        {-1, nullptr, 0, 0},
        {-1, "accept *:80", 0, 0},
        {1, "reject *:*", 0, 1},
        {1, "accept6 [2001:db8::]/32:*,reject *:*", 1, 0},
        {1, "accept6 [2001:db8::]/32:*,reject *:*", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.policy ? c.policy : "(none)");
        o->ExitRelay = c.exit_relay;
        o->IPv6Exit = c.ipv6_exit;
        config_free_lines(o->ExitPolicy);
        // config_line_append() adds to the list it is given, so the pointer must be null after the
        // free, or the next row would append to released memory.
        o->ExitPolicy = nullptr;
        if (c.policy)
            config_line_append(&o->ExitPolicy, "ExitPolicy", c.policy);
        // The answer is read from the descriptor, so a changed option has no effect until the
        // rebuild.
        rebuild();
        EXPECT_EQ(c.reject_star, router_my_exit_policy_is_reject_star());
    }
}

TEST_F(RouterDesc, FamilyLineSkipsSelfSortsAndWarnsOnce)
{
    char own[HEX_DIGEST_LEN + 1];
    base16_encode(own, sizeof(own), router_get_my_id_digest(), DIGEST_LEN);
    // Forty times 'A' has the form of a hex digest and names no relay known here.
    const std::string other(HEX_DIGEST_LEN, 'A');
    or_options_t *o = get_options_mutable();
    // The list mixes the relay itself (its nickname in two spellings and its digest), stray
    // spaces, an empty entry, an illegal name and a duplicate. What remains is sorted by byte
    // value, so the "$" entry comes before the names, and zfriend appears once.
    o->MyFamily = mox_strdup(("keytest, KEYTEST ,$" + std::string(own) +
                              ",zfriend,,afriend, bad!name,$" + other + ",zfriend")
                                 .c_str());
    // Captures across all the rebuilds of this test, so the counts below add up: 1 after the
    // first, still 1 after the second, and 2 once the memory of given warnings is cleared.
    log_capture logs;
    std::string d = rebuild();
    EXPECT_EQ("family $" + other + " afriend zfriend", line_of(d, "family"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG,
                            "I have no descriptor for the router named \"zfriend\" in my "
                            "declared family; I'll use the nickname as is, but this may confuse "
                            "clients."));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, "isn't a legal nickname. Skipping it."));
    d = rebuild();
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, "\"zfriend\" in my declared family"));
    router_reset_warnings();
    d = rebuild();
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_ALL_DOMAINS, "\"zfriend\" in my declared family"));
    /* A bridge declares no family. */
    o->BridgeRelay = 1;
    d = rebuild();
    EXPECT_EQ("", line_of(d, "family"));
}

TEST_F(RouterDesc, ContactWithLineFeedIsEscaped)
{
    or_options_t *o = get_options_mutable();
    mox_free(o->ContactInfo);
    // Written as is, the text after the line feed would start a descriptor line of its own, with
    // the keyword that introduces the signature. In quotes, with the line feed as "\n", it stays
    // part of the contact line.
    o->ContactInfo = mox_strdup("op\nrouter-signature");
    const std::string d = rebuild();
    EXPECT_EQ("contact \"op\\nrouter-signature\"", line_of(d, "contact"));
}

/* Traffic of bytes each way in the history period that starts at start, closed at its end. */
void note_period(time_t start, size_t bytes)
{
    rep_hist_note_bytes_read(bytes, start + 5);
    rep_hist_note_bytes_written(bytes, start + 5);
    // Zero bytes add no traffic, but noting them at the first second of the next period moves the
    // history on and closes the period before it.
    rep_hist_note_bytes_read(0, start + NUM_SECS_BW_SUM_INTERVAL);
    rep_hist_note_bytes_written(0, start + NUM_SECS_BW_SUM_INTERVAL);
}

TEST_F(RouterDesc, BandwidthFromHistory)
{
    /* A finished period: the history lines go into the extra-info document and the capacity
     * into the descriptor. */
    note_period(T0, 100000);
    // The build goes by the approximate clock, so it is moved to the end of the period before the
    // rebuild.
    update_approx_time(T0 + NUM_SECS_BW_SUM_INTERVAL);
    const std::string d = rebuild();
    const std::string e = extrainfo_text();
    EXPECT_EQ(0u, line_of(e, "write-history").find("write-history "));
    EXPECT_EQ(0u, line_of(e, "read-history").find("read-history "));
    // The 100000 bytes were noted within one second but count as 10000 bytes per second, so a
    // short peak is not taken at its full height. The same number must come last on the bandwidth
    // line.
    EXPECT_EQ(10000, rep_hist_bandwidth_assess());
    EXPECT_EQ("bandwidth " + std::to_string(get_effective_bwrate(get_options())) + " " +
                  std::to_string(get_effective_bwburst(get_options())) + " 10000",
              line_of(d, "bandwidth"));
}

TEST_F(RouterDesc, DirtyWhenTooOld)
{
    rebuild();
    struct {
        // Seconds since the descriptor was published at T0. The limit shown here is 18 hours: one
        // second more gives a reason.
        time_t age;
        const char *reason;
    } cases[] = {
        {60, nullptr},
        {90 * 60 + 1, nullptr}, /* no consensus to ask */
        {18 * 3600 + 1, "time for new descriptor"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.age);
        // Clears the reason left by the row before and publishes at T0 again, so the ages do not
        // add up from row to row.
        rebuild();
        mark_my_descriptor_dirty_if_too_old(T0 + c.age);
        if (c.reason)
            EXPECT_STREQ(c.reason, router_get_descriptor_dirty_reason());
        else
            EXPECT_EQ(nullptr, router_get_descriptor_dirty_reason());
    }
    /* A dirty descriptor is not looked at again. */
    mark_my_descriptor_dirty("first");
    mark_my_descriptor_dirty_if_too_old(T0 + 30 * 3600);
    // The last row left the descriptor dirty and no rebuild followed, so its reason still stands.
    // Neither the mark "first" nor the second age check replaced it: the earliest reason is kept.
    EXPECT_STREQ("time for new descriptor", router_get_descriptor_dirty_reason());
}

TEST_F(RouterDesc, BandwidthChangeMakesDirtyAtMostEvery20Minutes)
{
    rebuild();
    // The comparison starts from an advertised capacity of 0, which the steps below depend on.
    ASSERT_EQ(0u, router_get_my_routerinfo()->bandwidthcapacity);
    /* No traffic measured yet: nothing changed. */
    check_descriptor_bandwidth_changed(T0);
    EXPECT_EQ(nullptr, router_get_descriptor_dirty_reason());
    /* From 0 to something: dirty at once. */
    const time_t t1 = T0 + NUM_SECS_BW_SUM_INTERVAL;
    note_period(T0, 100000);
    check_descriptor_bandwidth_changed(t1);
    EXPECT_STREQ("bandwidth has changed", router_get_descriptor_dirty_reason());
    // With the clock past the first period, the rebuild publishes the new capacity and clears the
    // dirty reason, which gives the next checks a base of 10000.
    update_approx_time(t1);
    rebuild();
    ASSERT_EQ(10000u, router_get_my_routerinfo()->bandwidthcapacity);
    /* The same again is no change. */
    check_descriptor_bandwidth_changed(t1 + 1);
    EXPECT_EQ(nullptr, router_get_descriptor_dirty_reason());
    /* Ten times as much is a change, but the last one must be 20 minutes old. */
    note_period(t1, 1000000);
    // The last change was noted at t1, and the check at t1 + 1 found none and so did not restart
    // the wait. At t1 + 1200 exactly 1200 seconds have passed, which is not enough; one second
    // later the change counts.
    check_descriptor_bandwidth_changed(t1 + 1200);
    EXPECT_EQ(nullptr, router_get_descriptor_dirty_reason());
    check_descriptor_bandwidth_changed(t1 + 1201);
    EXPECT_STREQ("bandwidth has changed", router_get_descriptor_dirty_reason());
}

TEST_F(RouterDesc, AddressChangeMakesDirty)
{
    rebuild();
    log_capture logs;
    // The address is the one in the descriptor, so this check must leave it alone.
    check_descriptor_ipaddress_changed(T0);
    EXPECT_EQ(nullptr, router_get_descriptor_dirty_reason());
    or_options_t *o = get_options_mutable();
    mox_free(o->Address);
    // Another loopback address, which the fixture's test network allows to be published.
    o->Address = mox_strdup("127.0.0.2");
    check_descriptor_ipaddress_changed(T0);
    EXPECT_STREQ("IP address changed", router_get_descriptor_dirty_reason());
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL,
                            "Our IP Address has changed from 127.0.0.1 to 127.0.0.2; rebuilding "
                            "descriptor (source: METHOD=CONFIGURED)."));
    EXPECT_EQ(0, router_rebuild_descriptor(0));
    EXPECT_EQ(0u, std::string(router_get_my_descriptor()).find("router keytest 127.0.0.2 "));
}

TEST_F(RouterDesc, ExtrainfoDigestIsMe)
{
    rebuild();
    const extrainfo_t *ei = router_get_my_extrainfo();
    ASSERT_NE(nullptr, ei);
    char digest[DIGEST_LEN];
    // Copied, because the test flips a bit in it below and must not touch the relay's own
    // document.
    memcpy(digest, ei->cache_info.signed_descriptor_digest, DIGEST_LEN);
    EXPECT_TRUE(router_extrainfo_digest_is_me(digest));
    // One changed bit is enough for the digest to belong to someone else.
    digest[0] ^= 1;
    EXPECT_FALSE(router_extrainfo_digest_is_me(digest));
    /* The digest covers the text through "router-signature\n". */
    const std::string e = extrainfo_text();
    // The end lies just behind the keyword line, so the signature itself is not part of what is
    // hashed.
    const size_t end = e.find("\nrouter-signature\n") + strlen("\nrouter-signature\n");
    char expect[DIGEST_LEN];
    ASSERT_EQ(0, crypto_digest(expect, e.data(), end));
    EXPECT_TRUE(router_extrainfo_digest_is_me(expect));
    // Without an extra-info document even the correct digest is not the relay's own.
    router_free_all();
    EXPECT_FALSE(router_extrainfo_digest_is_me(expect));
}

TEST_F(RouterDesc, RefusesMismatchedKeysAndUnparsableText)
{
    rebuild();
    routerinfo_t *ri = const_cast<routerinfo_t *>(router_get_my_routerinfo());
    log_capture logs;
    crypto_pk_t *other = crypto_pk_new();
    // A valid key that is not the one in ri. Signing with it must be refused, since the descriptor
    // would name one identity and be signed by another.
    ASSERT_EQ(0, crypto_pk_generate_key_with_bits(other, 1024));
    EXPECT_EQ(nullptr, router_dump_router_to_string(ri, other, nullptr, nullptr, nullptr));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, "didn't match router's public key!"));
    crypto_pk_free(other);
    /* A platform text that breaks the grammar: the text does not parse back. */
    char *saved = ri->platform;
    // The line feed ends the platform line early, and the object opened after it is never closed.
    ri->platform = mox_strdup("x\n-----BEGIN BROKEN-----");
    EXPECT_EQ(nullptr, router_dump_router_to_string(ri, get_server_identity_key(), nullptr, nullptr,
                                                    nullptr));
    EXPECT_EQ(1,
              logs.count(LOG_ERR, LD_BUG, "We just generated a router descriptor we can't parse."));
    mox_free(ri->platform);
    ri->platform = saved;
}

TEST_F(RouterDesc, StatsFileWindowAndLastBlock)
{
    // One hour before T0, well within the accepted window.
    const std::string recent =
        "dirreq-stats-end " + std::string("2023-11-14 21:13:20") + " (86400 s)\n";
    struct {
        const char *name;
        std::string text;
        // 1 means that a block was found and returned. 0 means that there is nothing to add, as
        // with a missing or empty file, which is no error. -1 means that there is content but no
        // usable block: no keyword, a cut-off line, an impossible month, or an end time 26 hours
        // back. An end time 30 minutes ahead is still accepted.
        int expected;
        // In the last row the file holds two blocks. The result starts at the last keyword line
        // and runs to the end of the file, so the older block and its "old 1" line are left out.
        std::string block;
    } cases[] = {
        {"missing", "", 0, ""},
        {"empty", "", 0, ""},
        {"no-keyword", "other-line 1\n", -1, ""},
        {"truncated", "dirreq-stats-end 2023-11-14", -1, ""},
        {"bad-time", "dirreq-stats-end 2023-13-14 21:13:20 (86400 s)\n", -1, ""},
        {"26h-old", "dirreq-stats-end 2023-11-13 20:13:20 (86400 s)\n", -1, ""},
        {"30min-ahead", "dirreq-stats-end 2023-11-14 22:43:20 (86400 s)\n", 1,
         "dirreq-stats-end 2023-11-14 22:43:20 (86400 s)\n"},
        {"last-block",
         "dirreq-stats-end 2023-11-13 21:13:20 (86400 s)\nold 1\n" + recent + "new 2\n", 1,
         recent + "new 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("stats/") + c.name;
        if (strcmp(c.name, "missing"))
            write_data_file(name, c.text);
        char *out = nullptr;
        EXPECT_EQ(c.expected, load_stats_file(name.c_str(), "dirreq-stats-end", T0, &out));
        EXPECT_EQ(c.block, out ? out : "");
        mox_free(out);
    }
    // A directory exists but cannot be read as a file, so it gives -1 and not the 0 of a missing
    // file.
    std::filesystem::create_directories(path("stats/adir"));
    char *out = nullptr;
    EXPECT_EQ(-1, load_stats_file("stats/adir", "dirreq-stats-end", T0, &out));
}

TEST_F(RouterDesc, OversizedStatisticsAreDroppedLastFirst)
{
    or_options_t *o = get_options_mutable();
    o->DirReqStatistics = 1;
    o->EntryStatistics = 1;
    write_data_file("stats/dirreq-stats", "dirreq-stats-end 2023-11-14 21:13:20 (86400 s)\n");
    std::string big = "entry-stats-end 2023-11-14 21:13:20 (86400 s)\nentry-ips ";
    // The entries add up to about 70 KB, so this block alone passes the limit of 50 KB. The entry
    // statistics are added after the directory request statistics and are therefore the first to
    // go; the document then fits, and the earlier block survives.
    for (int i = 0; i < 9000; ++i)
        big += "us=" + std::to_string(i) + ",";
    big += "zz=8\n";
    write_data_file("stats/entry-stats", big);
    log_capture logs;
    rebuild();
    const std::string e = extrainfo_text();
    EXPECT_NE("", line_of(e, "dirreq-stats-end"));
    EXPECT_EQ("", line_of(e, "entry-stats-end"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS,
                            "exceeds the 50 KB upload limit. Removing last "
                            "added statistics."));
    expect_extrainfo_fits_descriptor(e);
    // Dropping a block for its size does not switch statistics off for later documents.
    EXPECT_TRUE(router_desc_stats_in_extrainfo());
}

TEST_F(RouterDesc, UploadCarriesBridgePurposeForBridgeAuthorities)
{
    rebuild();
    // Requests are recorded from here on and not launched, so the upload needs no server at the
    // address below.
    directory_set_launch_for_testing(0);
    or_options_t *o = get_options_mutable();
    dir_server_t *ds = trusted_dir_server_new("bauth", "127.0.0.1", 9100, 9101, nullptr,
                                              "BBBBBBBBBBBBBBBBBBBB", nullptr, BRIDGE_DIRINFO, 1.0);
    ASSERT_NE(nullptr, ds);
    // The list holds the server from here on; clear_dir_servers() at the end removes it.
    dir_server_add(ds);
    struct {
        dirinfo_type_t publish;
        // The order of the rows matters. The forced upload comes first, so the second row finds
        // the descriptor already uploaded and sends nothing. In the last row force does not help,
        // because there is no kind of authority to publish to.
        int force;
        size_t requests;
        int purpose;
    } cases[] = {
        {BRIDGE_DIRINFO, 1, 1, ROUTER_PURPOSE_BRIDGE},
        {BRIDGE_DIRINFO, 0, 0, -1}, /* already uploaded */
        {NO_DIRINFO, 1, 0, -1},
    };
    for (const auto &c : cases) {
        // Starts the count afresh, so a request of an earlier row is not counted again.
        directory_clear_recorded_requests();
        o->PublishServerDescriptor_ = c.publish;
        router_upload_dir_desc_to_dirservers(c.force);
        const smartlist_t *reqs = directory_get_recorded_requests();
        // Fatal on a mismatch, since the first element is read next.
        ASSERT_EQ(c.requests, (size_t)smartlist_len(reqs));
        if (c.requests) {
            const auto *r = smartlist_get_as<const dir_request_record_t>(reqs, 0);
            EXPECT_EQ(DIR_PURPOSE_UPLOAD_SERVERDESC, r->dir_purpose);
            EXPECT_EQ(c.purpose, r->router_purpose);
        }
    }
    directory_clear_recorded_requests();
    // Launching is a setting of the process and has to be on again for other tests.
    directory_set_launch_for_testing(1);
    clear_dir_servers();
}


/* A day of statistics, written by their own writers at T0, ready for the extra-info document. */
class RouterDescStats : public RouterDesc
{
  protected:
    // Exactly one day before the writers run at T0, which gives the "(86400 s)" in the expected
    // lines.
    static constexpr time_t kStart = T0 - 86400;
    void SetUp() override
    {
        RouterDesc::SetUp();
        const std::string geoip = std::string(MOX_SOURCE_DIR) + "/src/test/fixtures/geoip/geoip";
        ASSERT_EQ(0, geoip_load_file(AF_INET, geoip.c_str()));
        // An address that the fixture's country file places in "us", as the expected counts show.
        ASSERT_GT(mox_addr_parse(&client_, "192.0.2.7"), 0);
    }
    void TearDown() override
    {
        geoip_free_all();
        rep_hist_exit_stats_term();
        RouterDesc::TearDown();
    }
    // A file that cannot be opened gives an empty string, so a writer that produced nothing fails
    // the comparison with the expected text.
    std::string stats_file(const char *name)
    {
        std::ifstream in(path(std::string("stats/") + name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    mox_addr_t client_;
};

TEST_F(RouterDescStats, ExtraInfoCarriesTheWrittenBlocksInOrder)
{
    or_options_t *o = get_options_mutable();
    o->DirReqStatistics = 1;
    o->EntryStatistics = 1;
    o->ExitPortStatistics = 1;
    // Collection has to start before anything is noted, and at kStart, so that the interval is a
    // full day when the files are written.
    geoip_dirreq_stats_init(kStart);
    geoip_entry_stats_init(kStart);
    rep_hist_exit_stats_init(kStart);
    geoip_note_client_seen(GEOIP_CLIENT_NETWORKSTATUS, &client_, nullptr, kStart + 60);
    geoip_note_ns_response(GEOIP_SUCCESS);
    geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &client_, nullptr, kStart + 60);
    // The written files hold rounded numbers. 5000 bytes are 4.9 KiB and become 5, 70000 bytes are
    // 68.4 KiB and become 69, and the one stream becomes 4. The single client likewise appears as
    // us=8.
    rep_hist_note_exit_bytes(443, 5000, 70000);
    rep_hist_note_exit_stream_opened(443);
    // A writer returns the time at which the next file is due, one day after this one.
    EXPECT_EQ(T0 + 86400, geoip_dirreq_stats_write(T0));
    EXPECT_EQ(T0 + 86400, geoip_entry_stats_write(T0));
    EXPECT_EQ(T0 + 86400, rep_hist_exit_stats_write(T0));
    const std::string dirreq = stats_file("dirreq-stats"), entry = stats_file("entry-stats"),
                      exits = stats_file("exit-stats");
    EXPECT_EQ("entry-stats-end 2023-11-14 22:13:20 (86400 s)\nentry-ips us=8\n", entry);
    EXPECT_EQ("exit-stats-end 2023-11-14 22:13:20 (86400 s)\nexit-kibibytes-written 443=5,other=0\n"
              "exit-kibibytes-read 443=69,other=0\nexit-streams-opened 443=4,other=0\n",
              exits);
    EXPECT_NE(std::string::npos, dirreq.find("\ndirreq-v3-ips us=8\n")) << dirreq;

    // The comma operator makes sure that the rebuild is finished before the text is read.
    const std::string e = (rebuild(), extrainfo_text());
    const size_t at_dirreq = e.find(dirreq), at_entry = e.find(entry), at_exit = e.find(exits);
    ASSERT_NE(std::string::npos, at_dirreq) << e;
    ASSERT_NE(std::string::npos, at_entry) << e;
    ASSERT_NE(std::string::npos, at_exit) << e;
    // Finding the blocks is not enough: directory requests, entries and exits must follow each
    // other in this order.
    EXPECT_LT(at_dirreq, at_entry);
    EXPECT_LT(at_entry, at_exit);
    expect_extrainfo_fits_descriptor(e);
    EXPECT_TRUE(router_desc_stats_in_extrainfo()) << "the document with statistics parsed back";

    /* A statistics kind switched off leaves its block out, though its file stays. */
    o->EntryStatistics = 0;
    const std::string without = (rebuild(), extrainfo_text());
    EXPECT_EQ(std::string::npos, without.find("entry-stats-end"));
    EXPECT_NE(std::string::npos, without.find(exits));
}

TEST_F(RouterDescStats, BridgeExtraInfoCarriesTheBridgeBlock)
{
    or_options_t *o = get_options_mutable();
    // Set before the statistics start, because the block under test belongs to a bridge.
    o->BridgeRelay = 1;
    o->BridgeRecordUsageByCountry = 1;
    geoip_bridge_stats_init(kStart);
    geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &client_, "obfs4", kStart + 60);
    EXPECT_EQ(T0 + 86400, geoip_bridge_stats_write(T0));
    // One IPv4 client using a transport is counted three ways, by country, address family and
    // transport, and shown as 8 in each. A count of zero stays 0, as v6 shows.
    const std::string block = "bridge-stats-end 2023-11-14 22:13:20 (86400 s)\n"
                              "bridge-ips us=8\nbridge-ip-versions v4=8,v6=0\n"
                              "bridge-ip-transports obfs4=8\n";
    EXPECT_EQ(block, stats_file("bridge-stats"));
    const std::string e = (rebuild(), extrainfo_text());
    EXPECT_NE(std::string::npos, e.find(block)) << e;
    expect_extrainfo_fits_descriptor(e);
    EXPECT_TRUE(router_desc_stats_in_extrainfo());
}

} // namespace
