/*
 * Checks the list of directory authorities and fallbacks, and how a server is drawn from it or
 * from the consensus. Servers are created, added and looked up by identity; the drawing tests then
 * change one condition at a time, such as a busy note, an open fetch, an exclusion or a weight,
 * and count who comes up in many draws. A fixed random seed keeps the counts repeatable. The
 * server lists, the options and the fake connections are global, so the fixture and the tests put
 * them back before the next test.
 */
#include "or/nodelist/dirlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/crypto/crypto_rsa.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/directory/download_status_st.h"
#include "or/identity/router_keys.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "support/dir_fixtures.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

class DirList : public DirTest
{
  protected:
    void TearDown() override
    {
        // The test's own connections, recorded requests and options are cleared while the base
        // fixture still stands; it is torn down last.
        fake_dir_conns_free_all();
        directory_clear_recorded_requests();
        routerset_free(get_options_mutable()->ExcludeNodes);
        get_options_mutable()->StrictNodes = 0;
        DirTest::TearDown();
    }
    static dir_server_t *auth(int i)
    {
        return smartlist_get_as<dir_server_t>(router_get_trusted_dir_servers(), i);
    }
    /* How often each server (by nickname) is drawn in n draws from the authority list. */
    static std::map<std::string, int> draws(int n, int flags = 0)
    {
        std::map<std::string, int> seen;
        for (int i = 0; i < n; ++i) {
            const routerstatus_t *rs = router_pick_trusteddirserver(V3_DIRINFO, flags);
            // A draw that finds no server is counted under "(none)". Looking up a name that never
            // came up gives 0, so tests can compare absent names directly.
            seen[rs ? rs->nickname : "(none)"]++;
        }
        return seen;
    }
};

/* An authority counts itself as one, also before any server is listed. */
TEST_F(DirList, AnAuthorityIsTrustedAsItselfWithoutAnyListedServer)
{
    crypto_pk_t *key = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key_with_bits(key, 1024));
    char me[DIGEST_LEN];
    ASSERT_EQ(0, crypto_pk_get_digest(key, me));
    set_server_identity_key(key);
    // With the lists emptied, the only way for this digest to be trusted is that it is the
    // server's own identity and the server runs as an authority.
    dirlist_free_all();
    get_options_mutable()->AuthoritativeDir = 1;
    EXPECT_TRUE(router_digest_is_trusted_dir_type(me, NO_DIRINFO));
    EXPECT_TRUE(router_digest_is_trusted_dir_type(me, V3_DIRINFO));
    get_options_mutable()->AuthoritativeDir = 0;
    // The key is still set, so this shows that the identity alone is not enough without the
    // option.
    EXPECT_FALSE(router_digest_is_trusted_dir_type(me, NO_DIRINFO));
    // The global key is removed again so that later tests do not run with an identity.
    set_server_identity_key(nullptr);
}

/* A relay listed twice, as a bridge authority and as a v3 one, is trusted for what either of
 * its lines serves, whichever comes first. */
TEST_F(DirList, AnAuthorityListedTwiceIsTrustedForEitherKind)
{
    clear_dir_servers();
    char id[DIGEST_LEN], v3[DIGEST_LEN], other[DIGEST_LEN];
    // The three fill bytes only have to differ: "id" is listed twice, "v3" is the signing identity
    // of the second entry, and "other" is listed nowhere.
    memset(id, 0x5a, sizeof(id));
    memset(v3, 0x5b, sizeof(v3));
    memset(other, 0x5c, sizeof(other));
    dir_server_add(trusted_dir_server_new("twice", "127.0.0.1", 7400, 7401, nullptr, id, nullptr,
                                          BRIDGE_DIRINFO, 1.0));
    dir_server_add(trusted_dir_server_new("twice", "127.0.0.1", 7410, 7411, nullptr, id, v3,
                                          (dirinfo_type_t)(V3_DIRINFO | EXTRAINFO_DIRINFO), 1.0));
    // NO_DIRINFO asks for an authority of whatever kind. The bridge row is met by the first entry
    // and the v3 and extra-info rows by the second, so a lookup that stopped at the first match of
    // the identity would fail the latter two. Neither entry serves microdescriptors.
    struct {
        dirinfo_type_t type;
        bool trusted;
    } cases[] = {
        {NO_DIRINFO, true},
        {BRIDGE_DIRINFO, true},
        {V3_DIRINFO, true},
        {EXTRAINFO_DIRINFO, true},
        {MICRODESC_DIRINFO, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        // The double negation turns the integer answer into a plain yes or no before it is
        // compared with a bool.
        EXPECT_EQ(c.trusted, !!router_digest_is_trusted_dir_type(id, c.type));
        EXPECT_FALSE(router_digest_is_trusted_dir_type(other, c.type));
    }
    // Entries are counted, not distinct identities, so one relay listed twice makes two.
    EXPECT_EQ(2, get_n_authorities(ALL_DIRINFO));
}

/* What the constructor makes of its arguments, and what it refuses. */
TEST_F(DirList, ServerRecords)
{
    char id[DIGEST_LEN], v3[DIGEST_LEN];
    memset(id, 0xab, sizeof(id));
    memset(v3, 0xcd, sizeof(v3));
    mox_addr_t a4, a6;
    mox_addr_from_ipv4h(&a4, 0xc0000205);
    ASSERT_EQ(AF_INET6, mox_addr_parse(&a6, "2001:db8::5"));
    // The second pair puts an IPv4 address where an IPv6 one is expected, for the refusal further
    // down.
    mox_addr_port_t v6 = {a6, 9006}, not_v6 = {a4, 9006};

    dir_server_t *ds =
        dir_server_new(1, "moria", &a4, "moria.example", 80, 9001, &v6, id, v3, V3_DIRINFO, 1.5);
    ASSERT_NE(nullptr, ds);
    EXPECT_STREQ("directory server \"moria\" at moria.example:80", ds->description);
    EXPECT_EQ(0xc0000205u, ds->addr);
    EXPECT_TRUE(ds->is_running && ds->is_authority);
    EXPECT_EQ(0, memcmp(v3, ds->v3_identity_digest, DIGEST_LEN));
    EXPECT_EQ(9006, ds->ipv6_orport);
    // The record carries a router status of its own, filled from the same arguments. The pickers
    // return router statuses, so nickname, ports, addresses and identity have to agree with the
    // record.
    EXPECT_STREQ("moria", ds->fake_status.nickname);
    EXPECT_EQ(0xc0000205u, ds->fake_status.addr);
    EXPECT_EQ(80, ds->fake_status.dir_port);
    EXPECT_EQ(9001, ds->fake_status.or_port);
    EXPECT_EQ(9006, ds->fake_status.ipv6_orport);
    EXPECT_EQ(0, mox_addr_compare(&a6, &ds->fake_status.ipv6_addr, CMP_EXACT));
    EXPECT_EQ(0, memcmp(id, ds->fake_status.identity_digest, DIGEST_LEN));
    dir_server_free(ds);

    /* No nickname or host name; the v3 identity only for the v3 kind; a non-IPv6 "IPv6"
     * address is dropped with a warning. */
    log_capture logs;
    // The bad IPv6 address does not make the call fail: the record is still made, with that
    // address left unspecified.
    ds = dir_server_new(0, nullptr, &a4, nullptr, 80, 9001, &not_v6, id, v3, BRIDGE_DIRINFO, 1.0);
    ASSERT_NE(nullptr, ds);
    EXPECT_STREQ("directory server at 192.0.2.5:80", ds->description);
    EXPECT_STREQ("192.0.2.5", ds->address);
    EXPECT_TRUE(mox_mem_is_zero(ds->v3_identity_digest, DIGEST_LEN));
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&ds->ipv6_addr));
    EXPECT_EQ(1,
              logs.count(LOG_WARN, LD_ALL_DOMAINS, "Hey, I got a non-ipv6 addr as addrport_ipv6."));
    EXPECT_STREQ("", ds->fake_status.nickname);
    dir_server_free(ds);

    // Two refusals that give null: a negative weight, and a main address that is not IPv4.
    EXPECT_EQ(nullptr, dir_server_new(0, nullptr, &a4, nullptr, 80, 9001, nullptr, id, nullptr,
                                      ALL_DIRINFO, -1.0));
    EXPECT_EQ(nullptr, dir_server_new(0, nullptr, &a6, nullptr, 80, 9001, nullptr, id, nullptr,
                                      ALL_DIRINFO, 1.0));
    ds = fallback_dir_server_new(&a4, 80, 9001, nullptr, id, 2.0);
    ASSERT_NE(nullptr, ds);
    // A fallback is taken to serve every kind of information, but it is no authority and has no
    // nickname.
    EXPECT_EQ(ALL_DIRINFO, ds->type);
    EXPECT_FALSE(ds->is_authority);
    EXPECT_EQ(nullptr, ds->nickname);
    dir_server_free(ds);
}

TEST_F(DirList, BusyServerIsSecondChoiceForAnHour)
{
    seeded_rand rng(17);
    const time_t now = approx_time();
    // The note lasts for less than 3600 seconds: at 3599 the server is still avoided, at 3600 it
    // is drawn again. With 300 draws, a server that may be chosen is practically certain to come
    // up.
    struct {
        time_t age;
        bool avoided;
    } cases[] = {{0, true}, {1800, true}, {3599, true}, {3600, false}, {7200, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.age);
        // Each pass replaces the time noted before, even with an older one; otherwise the note
        // from age 0 would still hold in the later rows.
        directory_note_server_busy(auth(0)->digest, now - c.age);
        auto seen = draws(300);
        EXPECT_EQ(c.avoided, seen[auth(0)->nickname] == 0);
        EXPECT_EQ(0, seen["(none)"]);
    }
    /* Everybody busy: the busy ones are still better than nothing. */
    for (int i = 0; i < 3; ++i)
        directory_note_server_busy(auth(i)->digest, now);
    auto seen = draws(300);
    EXPECT_EQ(0, seen["(none)"]);
    EXPECT_GT(seen[auth(0)->nickname], 0);
}

TEST_F(DirList, BusyServerIsAvoidedByTheDirectoryClient)
{
    seeded_rand rng(3);
    directory_note_server_busy(auth(1)->digest, approx_time() - 10);
    for (int i = 0; i < 200; ++i)
        directory_get_from_dirserver(DIR_PURPOSE_FETCH_CERTIFICATE, ROUTER_PURPOSE_GENERAL,
                                     "fp/00", PDS_RETRY_IF_NONE, DL_WANT_ANY_DIRSERVER);
    const auto reqs = recorded_requests();
    // The requests are recorded instead of being sent, one for each call, so 200 records mean that
    // no call gave up for want of a server.
    ASSERT_EQ(200u, reqs.size());
    for (const auto &r : reqs) {
        EXPECT_NE(auth(1)->nickname, r.server_nickname);
        EXPECT_EQ(DIR_PURPOSE_FETCH_CERTIFICATE, r.purpose);
        EXPECT_EQ("fp/00", r.resource);
    }
}

// An open fetch to a server counts as busy only for the flag that asks about that kind of fetch.
// The retry, which marks servers as running again, is meant for the case where all are down, so
// finding a busy one has to suppress it.
TEST_F(DirList, OpenFetchesMakeAServerBusyAndStopTheRetry)
{
    seeded_rand rng(5);
    const int flags = PDS_RETRY_IF_NONE | PDS_NO_EXISTING_MICRODESC_FETCH;
    for (int i = 0; i < 3; ++i) {
        const std::string addr = fmt_addr32(auth(i)->addr);
        // The connection goes to the authority's own address and directory port, which is how it
        // is matched to the server.
        fake_dir_conn_add(DIR_PURPOSE_FETCH_MICRODESC, "d/x", addr.c_str(), auth(i)->dir_port);
    }
    // One server is down and the other two are running but busy, so there is nothing to draw and
    // yet no reason to mark anything up.
    auth(2)->is_running = 0;
    EXPECT_EQ(20, draws(20, flags)["(none)"]);
    /* Nothing was marked up, since every skipped server was busy. */
    EXPECT_FALSE(auth(2)->is_running);
    /* Server-descriptor fetches do not care about microdescriptor fetches. */
    EXPECT_EQ(0, draws(20, PDS_RETRY_IF_NONE | PDS_NO_EXISTING_SERVERDESC_FETCH)["(none)"]);

    /* With nothing running and nothing busy, the retry marks them all up. */
    fake_dir_conns_free_all();
    for (int i = 0; i < 3; ++i)
        auth(i)->is_running = 0;
    // Without the retry flag the draw finds nothing and leaves the running marks alone. The next
    // call has the flag and does the marking that the last check sees, so the order of the two
    // matters.
    EXPECT_EQ(nullptr, router_pick_trusteddirserver(V3_DIRINFO, 0));
    EXPECT_NE(nullptr, router_pick_trusteddirserver(V3_DIRINFO, PDS_RETRY_IF_NONE));
    EXPECT_TRUE(auth(0)->is_running && auth(1)->is_running && auth(2)->is_running);
}

TEST_F(DirList, ExcludedServersOnlyWithoutStrictNodes)
{
    seeded_rand rng(9);
    or_options_t *o = get_options_mutable();
    o->ExcludeNodes = routerset_new();
    ASSERT_EQ(0, routerset_parse(o->ExcludeNodes,
                                 (std::string(auth(0)->nickname) + "," + auth(1)->nickname + "," +
                                  auth(2)->nickname)
                                     .c_str(),
                                 "ExcludeNodes"));
    // All three are excluded, but without StrictNodes an exclusion is only a preference, and it is
    // dropped when nobody else is left.
    EXPECT_EQ(0, draws(10)["(none)"]);
    o->StrictNodes = 1;
    EXPECT_EQ(10, draws(10)["(none)"]);
    routerset_free(o->ExcludeNodes);
    // A new set replaces the freed one and stays in the options until TearDown frees it.
    // StrictNodes is still on, so with one server excluded the draws must come from the other two.
    o->ExcludeNodes = routerset_new();
    ASSERT_EQ(0, routerset_parse(o->ExcludeNodes, auth(0)->nickname, "ExcludeNodes"));
    EXPECT_EQ(0, draws(100)[auth(0)->nickname]);
}

TEST_F(DirList, FallbackDrawWeighsAuthoritiesByTheRate)
{
    seeded_rand rng(11);
    clear_dir_servers();
    char id_a[DIGEST_LEN], id_f[DIGEST_LEN], v3[DIGEST_LEN];
    memset(id_a, 0xa1, DIGEST_LEN);
    memset(id_f, 0xf1, DIGEST_LEN);
    memset(v3, 0x33, DIGEST_LEN);
    dir_server_add(trusted_dir_server_new("authx", "127.0.0.1", 7100, 7101, nullptr, id_a, v3,
                                          V3_DIRINFO, 1.0));
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, 0x7f000002);
    dir_server_add(fallback_dir_server_new(&a, 7200, 7201, nullptr, id_f, 1.0));
    // The rate scales an authority's weight only when it competes with fallbacks: 1.0 * 0.1
    // against 1.0 gives it 0.1 / 1.1, or one draw in eleven, which is 1000 of 11000. The tolerance
    // of 150 is about five standard deviations.
    get_options_mutable()->DirAuthorityFallbackRate = 0.1;
    int n_authority = 0;
    constexpr int N = 11000;
    for (int i = 0; i < N; ++i) {
        const routerstatus_t *rs = router_pick_fallback_dirserver(V3_DIRINFO, 0);
        ASSERT_NE(nullptr, rs);
        n_authority += !memcmp(rs->identity_digest, id_a, DIGEST_LEN);
    }
    /* Expected 1000, standard deviation about 30. */
    EXPECT_NEAR(1000, n_authority, 150);
    /* The authority list itself does not scale its members. */
    EXPECT_EQ(0, memcmp(router_pick_trusteddirserver(V3_DIRINFO, 0)->identity_digest, id_a,
                        DIGEST_LEN));
    // Put back by hand, since the fixture's TearDown does not reset this option.
    get_options_mutable()->DirAuthorityFallbackRate = 1.0;

    /* Only an authority of the v3 kind is found by its v3 identity. */
    EXPECT_NE(nullptr, trusteddirserver_get_by_v3_auth_digest(v3));
    clear_dir_servers();
    // The same v3 identity is passed, but for a bridge authority the record does not keep it, so
    // the lookup finds nothing and the entry counts as a bridge authority only.
    dir_server_add(trusted_dir_server_new("authy", "127.0.0.1", 7300, 7301, nullptr, id_f, v3,
                                          BRIDGE_DIRINFO, 1.0));
    EXPECT_EQ(nullptr, trusteddirserver_get_by_v3_auth_digest(v3));
    EXPECT_EQ(1, get_n_authorities(BRIDGE_DIRINFO));
    EXPECT_EQ(0, get_n_authorities(V3_DIRINFO));
}

TEST_F(DirList, CachesOfTheConsensusByBandwidthAndNotWhileBusy)
{
    seeded_rand rng(13);
    /* Relays 0 and 1 are directory caches; relay 1 has three times the bandwidth. */
    std::vector<doc_entry> es = net->entries(FLAV_NS);
    for (auto &e : es) {
        const bool r0 = !memcmp(e.identity, net->relays[0]->identity_digest, DIGEST_LEN);
        const bool r1 = !memcmp(e.identity, net->relays[1]->identity_digest, DIGEST_LEN);
        // Only these two relays get the directory flag, so the others must not be drawn even
        // though they are in the same consensus. The leading space separates it from the flags
        // already there.
        if (r0 || r1)
            e.flags += " V2Dir";
        e.w = r1 ? "Bandwidth=300" : "Bandwidth=100";
    }
    const std::string text = net->consensus_over(net->header(FLAV_NS), es, {});
    ASSERT_EQ(0, networkstatus_set_current_consensus(text.c_str(), "ns", 0));
    // The picker gives null until the router list exists; router_get_routerlist() is called next
    // for its effect of creating it, which is why its result is dropped.
    EXPECT_EQ(nullptr, router_pick_directory_server(V3_DIRINFO, 0)); /* no router list yet */
    (void)router_get_routerlist();
    const char *id0 = net->relays[0]->identity_digest, *id1 = net->relays[1]->identity_digest;
    int n1 = 0;
    for (int i = 0; i < 4000; ++i) {
        const routerstatus_t *rs = router_pick_directory_server(V3_DIRINFO, 0);
        ASSERT_NE(nullptr, rs);
        ASSERT_TRUE(!memcmp(rs->identity_digest, id0, DIGEST_LEN) ||
                    !memcmp(rs->identity_digest, id1, DIGEST_LEN));
        n1 += !memcmp(rs->identity_digest, id1, DIGEST_LEN);
    }
    // With weights 300 and 100 the bigger relay should get three quarters of 4000 draws. One
    // standard deviation is about 27, so 150 leaves ample room.
    EXPECT_NEAR(3000, n1, 150);
    /* The bigger one answered "busy": the other one only, for an hour. */
    directory_note_server_busy(id1, approx_time() - 3599);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(0, memcmp(router_pick_directory_server(V3_DIRINFO, 0)->identity_digest, id0,
                            DIGEST_LEN));
    // One second older than the note before, and the hour is over: relay 1 is drawn again, with
    // about 150 of the 200 draws expected to go to it.
    directory_note_server_busy(id1, approx_time() - 3600);
    n1 = 0;
    for (int i = 0; i < 200; ++i)
        n1 += !memcmp(router_pick_directory_server(V3_DIRINFO, 0)->identity_digest, id1,
                      DIGEST_LEN);
    EXPECT_GT(n1, 0);
}

} // namespace
