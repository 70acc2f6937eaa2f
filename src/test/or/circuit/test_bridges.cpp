/*
 * Exercises the configured-bridge list through its life: loading and reloading from configuration
 * lines, conflicts, lookups, learning identities, scheduling descriptor fetches and taking in
 * descriptors. The list is global, and a load is bracketed by mark_bridge_list and
 * sweep_bridge_list with bridge_add_from_config calls between them, so the order of these calls
 * matters in each case. BridgesTest works on the list with made-up lines, while BridgeDescTest
 * adds a small test network whose descriptors are loaded as bridges and must turn into entry
 * guards. Results are read from the list itself, from captured log messages and from recorded
 * directory requests.
 */
#include "or/circuit/bridges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/entrynodes.h"
#include "or/config/bridge_line_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/directory/download_status_st.h"
#include "or/nodelist/download_status.h"
#include "or/mainloop/periodic.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/nodelist/routerset.h"
#include "support/log_capture.h"
#include "support/test_network.h"
#include "support/test_options.h"

namespace
{

// Builds a heap-allocated line. The address is in host order, so 0x01020304 is 1.2.3.4. The
// identity is id_byte repeated DIGEST_LEN times, and 0 stands for a line without a fingerprint.
// The tests pass the result to bridge_add_from_config and do not free it afterwards.
bridge_line_t *make_line(uint32_t ipv4h, uint16_t port, char id_byte, const char *transport,
                         const char *arg = nullptr)
{
    auto *bl = static_cast<bridge_line_t *>(mox_calloc(1, sizeof(bridge_line_t)));
    mox_addr_from_ipv4h(&bl->addr, ipv4h);
    bl->port = port;
    memset(bl->digest, id_byte, DIGEST_LEN);
    bl->transport_name = transport ? mox_strdup(transport) : nullptr;
    if (arg) {
        bl->socks_args = smartlist_new();
        smartlist_add(bl->socks_args, mox_strdup(arg));
    }
    return bl;
}

class BridgesTest : public ::testing::Test
{
  protected:
    // The list outlives a test, so it is emptied here for the next one to start from nothing.
    void TearDown() override { bridges_free_all(); }
    static mox_addr_t addr(uint32_t ipv4h)
    {
        mox_addr_t a;
        mox_addr_from_ipv4h(&a, ipv4h);
        return a;
    }
};

TEST_F(BridgesTest, MarkAddSweepReplacesTheList)
{
    // Mark flags what is in the list, adding a line brings in or renews a bridge, and sweep drops
    // those still flagged. The first round starts from an empty list, so both bridges stay.
    mark_bridge_list();
    bridge_add_from_config(make_line(0x01020304, 443, 0, nullptr));
    bridge_add_from_config(make_line(0x05060708, 80, 0x11, "obfs", "key=value"));
    sweep_bridge_list();
    EXPECT_EQ(2, smartlist_len(bridge_list_get()));

    mark_bridge_list();
    bridge_add_from_config(make_line(0x05060708, 80, 0x11, "obfs", "key=value"));
    sweep_bridge_list();
    ASSERT_EQ(1, smartlist_len(bridge_list_get()));
    auto *b = smartlist_get_as<const bridge_info_t>(bridge_list_get(), 0);
    EXPECT_EQ(80, b->port);
    EXPECT_STREQ("obfs", b->transport_name);
}

TEST_F(BridgesTest, SameAddressAndPortReplacesTheOld)
{
    // Each digest byte prints as two hex digits, so an identity filled with 0x11 appears as
    // HEX_DIGEST_LEN times '1'.
    const std::string ones(HEX_DIGEST_LEN, '1'), twos(HEX_DIGEST_LEN, '2');
    const std::string zeros(HEX_DIGEST_LEN, '0');
    /* The warning names the new bridge and the old one; the new one's identity is always
     * written, the old one's only when it has one. */
    auto warning = [](const std::string &new_d, const std::string &old_d) {
        return "Tried to add bridge '" + new_d +
               "', but we found a conflict with the already registered bridge '" + old_d +
               "'. We will discard the old bridge and keep '" + new_d +
               "'. If this is not what you wanted, please change your configuration file "
               "accordingly.";
    };
    mark_bridge_list();
    bridge_add_from_config(make_line(0x01020304, 443, 0x11, nullptr));
    // The rows form a chain: each new bridge meets the one the row before left behind, so their
    // order can't be changed alone. In the last row the old bridge has no fingerprint and its
    // field is empty ("443::obfs"), while the new one's is written as zeros.
    struct {
        char id_byte;
        const char *transport;
        std::string warned; /* empty: replaced silently */
    } cases[] = {
        /* Different fingerprint: the conflict warning, and only the new one stays. */
        {0x22, nullptr, warning("1.2.3.4:443:" + twos + ":", "1.2.3.4:443:" + ones + ":")},
        /* Identical fingerprint and transport. */
        {0x22, nullptr, ""},
        {0, "obfs", warning("1.2.3.4:443:" + zeros + ":obfs", "1.2.3.4:443:" + twos + ":")},
        {0, "scramble", warning("1.2.3.4:443:" + zeros + ":scramble", "1.2.3.4:443::obfs")},
    };
    for (const auto &c : cases) {
        // A capture made afresh in each round counts the messages of that row alone.
        log_capture logs;
        bridge_add_from_config(make_line(0x01020304, 443, c.id_byte, c.transport));
        if (c.warned.empty()) {
            EXPECT_EQ(0, logs.count_at(LOG_WARN));
        } else {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, c.warned)) << c.warned;
        }
    }
    sweep_bridge_list();
    // Five bridges were added at one address and port, and the last one is what remains.
    ASSERT_EQ(1, smartlist_len(bridge_list_get()));
    auto *b = smartlist_get_as<const bridge_info_t>(bridge_list_get(), 0);
    EXPECT_STREQ("scramble", b->transport_name);
}

TEST_F(BridgesTest, LookupsByAddressPortAndDigest)
{
    mark_bridge_list();
    bridge_add_from_config(make_line(0x01020304, 443, 0, nullptr));
    bridge_add_from_config(make_line(0x05060708, 80, 0x11, "obfs", "key=value"));
    sweep_bridge_list();
    mox_addr_t a1 = addr(0x01020304), a2 = addr(0x05060708), a3 = addr(0x09090909);
    char id11[DIGEST_LEN], id22[DIGEST_LEN];
    memset(id11, 0x11, sizeof(id11));
    memset(id22, 0x22, sizeof(id22));

    /* Without a configured fingerprint the bridge matches any digest at its address. */
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a1, 443, id22));
    EXPECT_EQ(nullptr, get_configured_bridge_by_addr_port_digest(&a1, 444, nullptr));
    /* With one, it matches by identity, or by address when no digest is given. */
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a3, 1, id11));
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a2, 80, nullptr));
    // The address fits but the digest does not: for a bridge with a fingerprint, a given digest
    // decides and the address can't make up for it. The lookup with id11 above shows the reverse,
    // a match at an address that isn't the bridge's.
    EXPECT_EQ(nullptr, get_configured_bridge_by_addr_port_digest(&a2, 80, id22));

    const smartlist_t *args = get_socks_args_by_bridge_addrport(&a2, 80);
    ASSERT_NE(nullptr, args);
    EXPECT_STREQ("key=value", smartlist_get_as<char>(args, 0));
    // The bridge at a1 exists but has no arguments, and a2 with port 81 is no bridge; both give
    // null, so a caller can't tell the two apart.
    EXPECT_EQ(nullptr, get_socks_args_by_bridge_addrport(&a1, 443));
    EXPECT_EQ(nullptr, get_socks_args_by_bridge_addrport(&a2, 81));
    EXPECT_STREQ("obfs", find_transport_name_by_bridge_addrport(&a2, 80));
    EXPECT_EQ(nullptr, find_transport_name_by_bridge_addrport(&a1, 443));

    // Names are compared whole and with case: neither a longer name nor another spelling in
    // capitals counts as obfs.
    EXPECT_TRUE(transport_is_needed("obfs"));
    EXPECT_FALSE(transport_is_needed("obfsx"));
    EXPECT_FALSE(transport_is_needed("OBFS"));
}

TEST_F(BridgesTest, TransportLookup)
{
    mark_bridge_list();
    bridge_add_from_config(make_line(0x01020304, 443, 0, nullptr));
    bridge_add_from_config(make_line(0x05060708, 80, 0x11, "obfs"));
    sweep_bridge_list();
    mox_addr_t a1 = addr(0x01020304), a2 = addr(0x05060708);
    // t starts out pointing at something that is not a transport and is not dereferenced. A null
    // afterwards therefore shows that the lookup itself wrote the result; it is set again before
    // the second lookup for the same reason.
    const transport_t *t = reinterpret_cast<const transport_t *>(&a1);
    /* A bridge without transport, and an address with no bridge: 0 and no transport. */
    EXPECT_EQ(0, get_transport_by_bridge_addrport(&a1, 443, &t));
    EXPECT_EQ(nullptr, t);
    t = reinterpret_cast<const transport_t *>(&a1);
    EXPECT_EQ(0, get_transport_by_bridge_addrport(&a1, 9999, &t));
    EXPECT_EQ(nullptr, t);
    /* A transport that is not registered: -1 and no transport. */
    EXPECT_EQ(-1, get_transport_by_bridge_addrport(&a2, 80, &t));
    EXPECT_EQ(nullptr, t);
}

TEST_F(BridgesTest, LinkHandshakeTeachesAnUnknownIdentity)
{
    install_test_options_once();
    // Without this setting the address could be scrubbed from the log, and the exact message
    // expected below would not match.
    get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
    mark_bridge_list();
    bridge_add_from_config(make_line(0x7f000001, 9001, 0, "obfs9"));
    bridge_add_from_config(make_line(0x7f000002, 9001, 0x22, nullptr));
    sweep_bridge_list();
    char id[DIGEST_LEN];
    memset(id, 0x5a, sizeof(id));
    log_capture logs;
    const mox_addr_t a1 = addr(0x7f000001), a2 = addr(0x7f000002);
    learned_router_identity(&a1, 9001, id);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR,
                            "Learned fingerprint 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A for "
                            "bridge 127.0.0.1:9001 (with transport 'obfs9')."));
    // The lookup must find the bridge by its new identity; a null result would crash here rather
    // than fail the comparison.
    EXPECT_EQ(0, memcmp(id, get_configured_bridge_by_addr_port_digest(&a1, 9001, id)->identity,
                        DIGEST_LEN));
    /* A bridge that has an identity keeps it; a second lesson says nothing. */
    learned_router_identity(&a2, 9001, id);
    learned_router_identity(&a1, 9001, id);
    // One message in total for three calls: the capture has been running since before the first
    // lesson, so the two later calls added none.
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR, "Learned fingerprint"));
}

TEST_F(BridgesTest, LearnedIdentityHoldsUntilTheLineChanges)
{
    install_test_options_once();
    char id[DIGEST_LEN], other[DIGEST_LEN];
    memset(id, 0x5a, sizeof(id));
    memset(other, 0x6b, sizeof(other));
    const mox_addr_t a = addr(0x7f000001);
    // Plays a configuration reload. The line has no fingerprint, so an identity the bridge has
    // after a reload must have been carried over from the old entry.
    auto reload = [](const char *transport) {
        mark_bridge_list();
        bridge_add_from_config(make_line(0x7f000001, 9001, 0, transport));
        sweep_bridge_list();
    };
    reload("obfs9");
    /* Without a fingerprint, any identity at the address matches. */
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a, 9001, other));
    learned_router_identity(&a, 9001, id);
    /* From then on only the learned one does. */
    EXPECT_EQ(nullptr, get_configured_bridge_by_addr_port_digest(&a, 9001, other));
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a, 9001, id));
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a, 9001, nullptr));
    // A second, different lesson must not replace the first; the lookups after the reload below
    // would show it if it did.
    learned_router_identity(&a, 9001, other);

    /* Reloading the same line keeps it, silently. */
    log_capture logs;
    // The old entry now has the learned identity and the new line has none. That difference must
    // not count as a conflict, or each reload would warn and forget what was learned.
    reload("obfs9");
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_GENERAL, "Tried to add bridge"));
    EXPECT_EQ(nullptr, get_configured_bridge_by_addr_port_digest(&a, 9001, other));
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a, 9001, id));

    /* A changed line starts afresh. */
    reload("obfs10");
    // With obfs10 the line no longer equals the old one, so the learned identity is dropped and an
    // unrelated digest matches again.
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a, 9001, other));
}

TEST_F(BridgesTest, DescriptorFetchesAreScheduled)
{
    install_test_options_once();
    or_options_t *options = get_options_mutable();
    /* Only what is asked for matters here: no connection is opened. */
    directory_set_launch_for_testing(0);
    // The record is shared by the process, so requests left by earlier tests are cleared before
    // counting.
    directory_clear_recorded_requests();
    mark_bridge_list();
    bridge_add_from_config(make_line(0x7f000001, 9001, 0, nullptr));
    bridge_add_from_config(make_line(0x7f000002, 9002, 0x33, nullptr));
    sweep_bridge_list();
    // A fixed clock makes the retry times depend on the schedule alone and not on when the test
    // runs.
    const time_t now = 1800000000;

    fetch_bridge_descriptors(options, now);
    const smartlist_t *reqs = directory_get_recorded_requests();
    ASSERT_EQ(2, smartlist_len(reqs));
    const auto *r0 = smartlist_get_as<dir_request_record_t>(reqs, 0);
    EXPECT_EQ(DIR_PURPOSE_FETCH_SERVERDESC, r0->dir_purpose);
    EXPECT_EQ(ROUTER_PURPOSE_BRIDGE, r0->router_purpose);
    EXPECT_EQ(DIRIND_ONEHOP, r0->indirection);
    EXPECT_STREQ("authority.z", r0->resource);
    EXPECT_STREQ("127.0.0.1:9001", fmt_addrport(&r0->or_addr, r0->or_port));
    EXPECT_EQ(0x33, smartlist_get_as<dir_request_record_t>(reqs, 1)->server_digest[0]);

    /* Each attempt counted a failure in advance: nothing more until the schedule says. */
    fetch_bridge_descriptors(options, now + 1);
    EXPECT_EQ(2, smartlist_len(directory_get_recorded_requests()));
    const auto *b = smartlist_get_as<const bridge_info_t>(bridge_list_get(), 0);
    EXPECT_EQ(1, download_status_get_n_failures(&b->fetch_status));
    // Asking at exactly the time the first bridge is due is enough. Both bridges are due by then,
    // which takes the record from 2 requests to 4.
    fetch_bridge_descriptors(options, download_status_get_next_attempt_at(&b->fetch_status));
    EXPECT_EQ(4, smartlist_len(directory_get_recorded_requests()));

    /* An excluded bridge is never asked; its download becomes impossible. */
    directory_clear_recorded_requests();
    options->ExcludeNodes = routerset_new();
    ASSERT_EQ(0, routerset_parse(options->ExcludeNodes, "127.0.0.2", "ExcludeNodes"));
    log_capture logs;
    fetch_bridge_descriptors(options, now + 86400);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_APP, "Not using bridge at"));
    EXPECT_EQ(1, smartlist_len(directory_get_recorded_requests()));
    const auto *excluded = smartlist_get_as<const bridge_info_t>(bridge_list_get(), 1);
    EXPECT_EQ(IMPOSSIBLE_TO_DOWNLOAD, excluded->fetch_status.n_download_failures);
    // The options are shared with other tests, so the set is freed and the pointer cleared rather
    // than left dangling.
    routerset_free(options->ExcludeNodes);
    options->ExcludeNodes = nullptr;

    /* With a bridge authority and a known identity the authority is asked by fingerprint. */
    char auth_id[DIGEST_LEN];
    memset(auth_id, 0x44, sizeof(auth_id));
    dir_server_add(trusted_dir_server_new("bauth", "127.0.0.1", 7500, 7501, nullptr, auth_id,
                                          nullptr, BRIDGE_DIRINFO, 1.0));
    options->UpdateBridgesFromAuthority = 1;
    // Of the two bridges just the second has an identity, so one request goes by fingerprint: the
    // byte 0x33 repeated becomes a row of '3' characters in the path. Ten days on, the retry
    // schedule no longer stands in the way.
    fetch_bridge_descriptors(options, now + 10 * 86400);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR,
                            "Fetching bridge info 'fp/" + std::string(HEX_DIGEST_LEN, '3') +
                                ".z' from bridge authority."));
    // Undoes the global changes in turn: the option, the added authority, the recorded requests
    // and the launch switch turned off at the start.
    options->UpdateBridgesFromAuthority = 0;
    clear_dir_servers();
    directory_clear_recorded_requests();
    directory_set_launch_for_testing(1);
}

/* Bridge descriptors arriving for configured bridges. */
class BridgeDescTest : public DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        get_options_mutable()->UseBridges = 1;
        get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
        /* The first usable bridge reschedules the directory downloads. */
        initialize_periodic_events();
    }
    void TearDown() override
    {
        // What this fixture added is freed before the base class takes down what lies beneath it.
        periodic_events_free_all();
        entry_guards_free_all();
        DirTest::TearDown();
    }
    // Loads the descriptor of relay i with annotations in front that give it the bridge purpose
    // and a source address. The return value is the number of descriptors accepted, so 1 means
    // success.
    static int load_as_bridge(int i)
    {
        return router_load_routers_from_string(net->descriptors[(size_t)i].c_str(), nullptr,
                                               SAVED_NOWHERE, nullptr, 0,
                                               "@purpose bridge\n@source \"127.0.0.1\"\n");
    }
};

TEST_F(BridgeDescTest, DescriptorTeachesIdentityAndBecomesAGuard)
{
    const char *id0 = net->relays[0]->identity_digest;
    const char *id1 = net->relays[1]->identity_digest;
    mark_bridge_list();
    /* relay0 is configured where it is, without a fingerprint; relay1 by fingerprint at an
     * address its descriptor does not give. */
    bridge_add_from_config(make_line(0x7f000001, 20000, 0, nullptr));
    // make_line can only repeat one byte, so the real identity is copied in afterwards. This has
    // to happen before the line is handed over to the list.
    auto *line = make_line(0x7f000005, 443, 0, nullptr);
    memcpy(line->digest, id1, DIGEST_LEN);
    bridge_add_from_config(line);
    sweep_bridge_list();

    log_capture logs;
    ASSERT_EQ(1, load_as_bridge(0));
    // The bridge was configured by address alone, so its identity can only have come from the
    // descriptor. b0 stays usable to the end of the test because the list is not reloaded.
    const auto *b0 = smartlist_get_as<const bridge_info_t>(bridge_list_get(), 0);
    EXPECT_EQ(0, memcmp(id0, b0->identity, DIGEST_LEN));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR,
                            std::string("Learned identity ") + hex_str(id0, DIGEST_LEN) +
                                " for bridge at 127.0.0.1:20000"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR, "new bridge descriptor 'relay0' (fresh)"));
    entry_guard_t *g0 = entry_guard_get_by_id_digest(id0);
    ASSERT_NE(nullptr, g0);
    EXPECT_EQ(1u, g0->made_contact);
    EXPECT_EQ(1u, g0->is_dir_cache);

    ASSERT_EQ(1, load_as_bridge(1));
    const routerinfo_t *ri1 = router_get_by_id_digest(id1);
    ASSERT_NE(nullptr, ri1);
    EXPECT_EQ(0x7f000005u, ri1->addr);
    EXPECT_EQ(443, ri1->or_port);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, "to match configured address 127.0.0.5:443."));
    /* The newest bridge goes to the front of the guard list. */
    ASSERT_EQ(2, smartlist_len(get_entry_guards()));
    EXPECT_EQ(0, memcmp(id1, smartlist_get_as<entry_guard_t>(get_entry_guards(), 0)->identity,
                        DIGEST_LEN));
    EXPECT_TRUE(node_is_a_configured_bridge(node_get_by_id(id1)));
    EXPECT_TRUE(any_bridge_descriptors_known());
    EXPECT_TRUE(any_bridge_supports_microdescriptors());
    // Loading the descriptors alone must be enough to make an entry available; nothing in this
    // test opens a connection.
    EXPECT_NE(nullptr, choose_random_entry(nullptr));

    /* A descriptor at a configured address but with another identity than the one learned is
     * no longer that bridge's. */
    char other[DIGEST_LEN];
    memset(other, 0x6b, sizeof(other));
    EXPECT_EQ(nullptr, get_configured_bridge_by_addr_port_digest(&b0->addr, 20000, other));
}

} // namespace
