/*
 * Checks what a relay derives from its options, keys and open listeners: its identity files, the
 * ports it advertises, whether it offers directory service, and the addresses listed for a
 * descriptor. Table-driven tests set global options for a row, call the function and compare the
 * answer, often together with the captured log. Options, keys, the connection array and the last
 * advertising answer are shared by the whole process, so the tests install and release them around
 * their checks. The macros stand before the includes because a header can only react to what is
 * defined when it is read.
 */
#define ROUTER_PRIVATE
#define HIBERNATE_PRIVATE
#include "or/config/config_files.h"
#include "or/mainloop/hibernate.h"
#include "or/relay/router.h"

#include <gtest/gtest.h>

#include <cstring>

#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/or.h"
#include "support/test_addr.h"
#include "support/log_capture.h"
#include "support/relay_datadir.h"
#include "support/test_options.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/files.h"
#include "or/config/or_options_st.h"
#include "or/config/config_ports.h"
#include "or/config/nickname.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/nodelist/nodelist.h"
#include "or/mainloop/main_loop.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/socket.h>

#include <vector>

namespace
{

TEST(RouterRoles, NetIsDisabledFollowsDisableNetwork)
{
    // A fatal failure inside a helper ends just the helper. The wrapper carries it over to the
    // test, which would otherwise go on without options.
    ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
    /* Until the first hibernation decision the process counts as hibernating. */
    EXPECT_EQ(1, net_is_disabled());
    // Ends the initial state in which the process counts as hibernating. The check above holds
    // just before this call, and the DisableNetwork check below needs it done, or it would see 1
    // for the wrong reason.
    consider_hibernation(time(nullptr));
    EXPECT_EQ(0, net_is_disabled());
    get_options_mutable()->DisableNetwork = 1;
    EXPECT_EQ(1, net_is_disabled());
    config_free_all();
}

TEST(RouterNicknames, Table)
{
    // Holds the digits in upper and lower case, so the rows that accept it cover both.
    const std::string hex40 = "0123456789ABCDEFabcdef0123456789ABCDEF01";
    struct {
        std::string s;
        // "either" is a rule of its own and not the OR of the other two columns: the bare 40
        // digits give hexdigest 1 but either 0, because the combined check takes a digest only
        // behind "$". For nicknames the length limit lies at 19: 19 letters pass and 20 fail.
        // After a digest, "=" or "~" must be followed by a legal nickname.
        int nickname, hexdigest, either;
    } cases[] = {
        {"a", 1, 0, 1},
        {"Mox1", 1, 0, 1},
        {std::string(19, 'x'), 1, 0, 1},
        {std::string(20, 'x'), 0, 0, 0},
        {"", 0, 0, 0},
        {"under_score", 0, 0, 0},
        {"hy-phen", 0, 0, 0},
        {"sp ace", 0, 0, 0},
        /* 40 hex digits without "$" are no nickname, but a hex digest. */
        {hex40, 0, 1, 0},
        {"$" + hex40, 0, 1, 1},
        {"$" + hex40 + "=nick", 0, 1, 1},
        {"$" + hex40 + "~nick", 0, 1, 1},
        {"$" + hex40 + "=", 0, 0, 0},
        {"$" + hex40 + "=bad_nick", 0, 0, 0},
        {"$" + hex40 + "x", 0, 0, 0},
        {"$" + hex40.substr(0, 39), 0, 0, 0},
        {"$" + hex40.substr(0, 39) + "g", 0, 0, 0},
        /* Bytes past ASCII and just outside each range of the table. */
        {"caf\xc3\xa9", 0, 0, 0},
        {"a@", 0, 0, 0},
        {"Z[", 0, 0, 0},
        {"z{", 0, 0, 0},
        {"9:", 0, 0, 0},
        {"$" + hex40.substr(0, 39) + "G", 0, 0, 0},
        {"$" + hex40.substr(0, 39) + "\xff", 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.nickname, is_legal_nickname(c.s.c_str())) << c.s;
        EXPECT_EQ(c.hexdigest, is_legal_hexdigest(c.s.c_str())) << c.s;
        EXPECT_EQ(c.either, is_legal_nickname_or_hexdigest(c.s.c_str())) << c.s;
    }
}

/* The relay keys in a fresh data directory, made and kept as the daemon does. */
class RouterKeys : public relay_datadir
{
};

TEST_F(RouterKeys, PublicRelayMakesAndKeepsItsIdentity)
{
    // With the fixture's defaults the process is a public relay, so this one call creates the key
    // directory, the identity key, the fingerprint file and the TLS contexts checked below.
    ASSERT_EQ(0, init_keys());
    ASSERT_TRUE(server_identity_key_is_set());
    struct stat st;
    ASSERT_EQ(0, stat(path("keys/secret_id_key").c_str(), &st));
    // st_mode also carries the file type, so it is masked down to the permission bits. The key
    // must be readable by its owner alone.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(path("keys").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    char fp[FINGERPRINT_LEN + 1];
    ASSERT_EQ(0, crypto_pk_get_fingerprint(get_server_identity_key(), fp, 0));
    // The file holds one line: the nickname, a space, the fingerprint and a line feed.
    EXPECT_EQ(std::string("keytest ") + fp + "\n", read(path("fingerprint")));
    EXPECT_TRUE(router_digest_is_me(router_get_my_id_digest()));
    // The first byte is 1 and the rest are zero, which stands for some other relay's digest.
    char other[DIGEST_LEN] = {1};
    EXPECT_FALSE(router_digest_is_me(other));
    /* A public relay shows its identity on the links it opens; the contexts are made. */
    EXPECT_TRUE(crypto_pk_eq_keys(get_server_identity_key(), get_tlsclient_identity_key()));
    const mox_x509_cert_t *link = nullptr, *id = nullptr;
    EXPECT_EQ(0, mox_tls_get_my_certs(1, &link, &id));
    EXPECT_TRUE(link && id);
    EXPECT_NE(nullptr, mox_tls_get_my_client_auth_key());

    /* Again: the same key from the file, and the fingerprint file is left alone. */
    const std::string before(fp);
    // Sets the file back to 1000000 seconds after the epoch. st_mtime counts whole seconds, so
    // without this a rewrite in the same second would go unnoticed; with it, a rewrite by the
    // second init_keys() would move the time to the present and fail the check.
    struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path("fingerprint").c_str(), times, 0));
    ASSERT_EQ(0, init_keys());
    // Overwrites fp, which is why the first fingerprint was copied beforehand.
    ASSERT_EQ(0, crypto_pk_get_fingerprint(get_server_identity_key(), fp, 0));
    EXPECT_EQ(before, std::string(fp));
    ASSERT_EQ(0, stat(path("fingerprint").c_str(), &st));
    EXPECT_EQ(1000000, st.st_mtime);
    // The hashed fingerprint is written for a bridge, as the next test shows, and not for a public
    // relay.
    EXPECT_FALSE(std::filesystem::exists(path("hashed-fingerprint")));
}

TEST_F(RouterKeys, BridgeHidesItsIdentityOnItsLinks)
{
    // Must be set before init_keys(), since that call decides which key the links show and which
    // fingerprint files are written.
    get_options_mutable()->BridgeRelay = 1;
    ASSERT_EQ(0, init_keys());
    // A bridge's outgoing links get a key of their own, so a peer cannot tell from them which
    // identity the bridge has.
    EXPECT_FALSE(crypto_pk_eq_keys(get_server_identity_key(), get_tlsclient_identity_key()));
    char hashed[FINGERPRINT_LEN + 1];
    ASSERT_EQ(0, crypto_pk_get_hashed_fingerprint(get_server_identity_key(), hashed));
    EXPECT_EQ(std::string("keytest ") + hashed + "\n", read(path("hashed-fingerprint")));
    /* Links it opens carry no authentication key. */
    EXPECT_EQ(nullptr, mox_tls_get_my_client_auth_key());
}

TEST_F(RouterKeys, ClientMakesOnlyALinkKey)
{
    // Without an ORPort the process is no relay. init_keys() still succeeds, but it makes a client
    // identity in memory and leaves the disk untouched, down to the missing "keys" directory.
    get_options_mutable()->ORPort_set = 0;
    ASSERT_EQ(0, init_keys());
    EXPECT_FALSE(server_identity_key_is_set());
    EXPECT_TRUE(client_identity_key_is_set());
    EXPECT_FALSE(std::filesystem::exists(path("keys")));
    const mox_x509_cert_t *id = nullptr;
    // The same query returns 0 for a public relay.
    EXPECT_EQ(-1, mox_tls_get_my_certs(1, nullptr, &id));
}

TEST_F(RouterKeys, UnreadableKeyFails)
{
    ASSERT_EQ(0, init_keys());
    // Drops the router's state in memory, so that the next init_keys() meets the damaged file as a
    // restarted daemon would.
    router_free_all();
    ASSERT_EQ(0, write_str_to_file(path("keys/secret_id_key").c_str(), "not a key", 0));
    log_capture logs;
    // A damaged key file has to be an error and not a reason to generate a new key, because
    // replacing the key would silently change the relay's identity.
    EXPECT_EQ(-1, init_keys());
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_GENERAL, "Error loading private key."));
}

/* ---- Advertised ports ---- */

struct fake_listener {
    int type, family;
    uint16_t port;
    // Nonzero for a listener that is about to close; its port must no longer be advertised.
    int marked;
};

/* Listeners in the connection array while the object lives. */
class listeners
{
  public:
    // Adds bare connection objects to the global array, with just the type, family, port and close
    // mark filled in. No socket is opened, so the port numbers need not be free on the machine.
    // Array order follows the vector, which matters where the first match wins.
    explicit listeners(const std::vector<fake_listener> &ls)
    {
        for (const auto &l : ls) {
            connection_t *c = connection_new(l.type, l.family);
            c->port = l.port;
            c->marked_for_close = (uint16_t)l.marked;
            smartlist_add(get_connection_array(), c);
            conns_.push_back(c);
        }
    }
    ~listeners()
    {
        for (connection_t *c : conns_) {
            // Taken out of the array before it is freed, so the array never keeps a dangling
            // pointer.
            smartlist_remove(get_connection_array(), c);
            // The mark was set by hand and no close was ever started, so it is taken back before
            // the object is freed.
            c->marked_for_close = 0;
            connection_free(c);
        }
    }
    // A copy would hold the same pointers, and the second destructor would free them again.
    listeners(const listeners &) = delete;
    listeners &operator=(const listeners &) = delete;

  private:
    // The connections this object created and has to remove; others in the array are left alone.
    std::vector<connection_t *> conns_;
};

TEST(RouterPorts, AdvertisedPortsTable)
{
    ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
    // The listener ports (5555, 6666, 7777) differ from the configured numbers in the table, so a
    // result shows where it came from. For example, "ORPort 9001" with or4 open must give 9001,
    // while "ORPort auto" with or4 open gives 5555.
    const fake_listener or4 = {CONN_TYPE_OR_LISTENER, AF_INET, 5555, 0};
    const fake_listener or6 = {CONN_TYPE_OR_LISTENER, AF_INET6, 6666, 0};
    const fake_listener or4_marked = {CONN_TYPE_OR_LISTENER, AF_INET, 5555, 1};
    const fake_listener dir4 = {CONN_TYPE_DIR_LISTENER, AF_INET, 7777, 0};
    const fake_listener socks4 = {CONN_TYPE_AP_LISTENER, AF_INET, 5555, 0};
    struct {
        const char *ports;
        std::vector<fake_listener> open;
        // The last column is the answer when the caller passes 1234 as its own DirPort: 1234 means
        // it was handed through, 0 that none is advertised, and another number that the
        // configuration or a listener replaced it.
        uint16_t or_v4, or_v6, dir_given_1234;
    } cases[] = {
        /* No relay port: the caller's DirPort stands. */
        {"", {}, 0, 0, 1234},
        {"ORPort 9001\nDirPort 9030\n", {or4, dir4}, 9001, 0, 9030},
        {"ORPort 9001\nORPort [2001:db8::1]:9002\n", {}, 9001, 9002, 1234},
        /* An "auto" port is the one its open listener got, of its own family and type. */
        {"ORPort auto\n", {or4}, 5555, 0, 1234},
        {"ORPort auto\n", {}, 0, 0, 1234},
        {"ORPort auto\n", {or4_marked}, 0, 0, 1234},
        {"ORPort auto\n", {or6, socks4, dir4}, 0, 0, 1234},
        {"ORPort 9001\nORPort [::]:auto\n", {or4, or6}, 9001, 6666, 1234},
        {"ORPort 9001\nDirPort auto\n", {dir4}, 9001, 0, 7777},
        /* A configured "auto" DirPort without its listener advertises none, whatever the
         * caller had. */
        {"ORPort 9001\nDirPort auto\n", {}, 9001, 0, 0},
        /* NoAdvertise ports are skipped for the first advertised one. */
        {"ORPort 9001 NoAdvertise\nORPort 9101 NoListen\n", {}, 9101, 0, 1234},
        {"ORPort 9001\nDirPort 9030 NoAdvertise\nDirPort 9130 NoListen\n", {}, 9001, 0, 9130},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ports);
        ASSERT_NO_FATAL_FAILURE(configure_ports(c.ports));
        // Lives for one row. Its destructor empties the array again, so a listener of one row
        // cannot answer for the "auto" port of the next.
        listeners open(c.open);
        const or_options_t *options = get_options();
        // The call without a family must agree with the AF_INET one: it reports the IPv4 port.
        EXPECT_EQ(c.or_v4, router_get_advertised_or_port(options));
        EXPECT_EQ(c.or_v4, router_get_advertised_or_port_by_af(options, AF_INET));
        EXPECT_EQ(c.or_v6, router_get_advertised_or_port_by_af(options, AF_INET6));
        EXPECT_EQ(c.dir_given_1234, router_get_advertised_dir_port(options, 1234));
    }
    config_free_all();
}

TEST(RouterPorts, ActiveListenerPort)
{
    // For an OR listener on AF_INET, 1111 is skipped because it is marked, 2222 is the answer, and
    // 3333 shows that a later match does not replace it. Type and family must both match,
    // otherwise the result is 0.
    listeners open({{CONN_TYPE_OR_LISTENER, AF_INET, 1111, 1},
                    {CONN_TYPE_OR_LISTENER, AF_INET, 2222, 0},
                    {CONN_TYPE_OR_LISTENER, AF_INET, 3333, 0},
                    {CONN_TYPE_DIR_LISTENER, AF_INET6, 4444, 0}});
    struct {
        int type, family;
        uint16_t expected;
    } cases[] = {
        /* The first that is not marked for close. */
        {CONN_TYPE_OR_LISTENER, AF_INET, 2222},   {CONN_TYPE_OR_LISTENER, AF_INET6, 0},
        {CONN_TYPE_DIR_LISTENER, AF_INET6, 4444}, {CONN_TYPE_DIR_LISTENER, AF_INET, 0},
        {CONN_TYPE_AP_LISTENER, AF_INET, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, router_get_active_listener_port_by_type_af(c.type, c.family))
            << c.type << " " << c.family;
}

TEST(RouterRoles, ShouldRefuseUnknownExits)
{
    ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
    struct {
        int option, expected;
    } cases[] = {
        {0, 0},
        {1, 1},
        /* "auto" without a consensus: the parameter's default. */
        {-1, 1},
    };
    for (const auto &c : cases) {
        // The option has three states: 0 and 1 are taken as they stand, and -1 leaves the choice
        // to the consensus parameter.
        get_options_mutable()->RefuseUnknownExits = c.option;
        EXPECT_EQ(c.expected, should_refuse_unknown_exits(get_options())) << c.option;
    }
    config_free_all();
}

/* ---- Whether to advertise directory service ---- */

class RouterDirAdvertising : public ::testing::Test
{
  protected:
    // Brings the process to a state in which a relay may advertise. Hibernation is reset first,
    // because an earlier test may have left its own decision behind, and then decided anew,
    // because an undecided process counts as having its network disabled. Without that, the rows
    // that expect a yes would get a no; the assertion catches it here.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
        hibernate_reset_for_testing();
        consider_hibernation(time(nullptr));
        ASSERT_EQ(0, net_is_disabled());
        ASSERT_NO_FATAL_FAILURE(configure_ports("ORPort 9001\nDirPort 9030\n"));
        router_free_all();
    }
    void TearDown() override
    {
        // Releases the router state and hibernation decision as well as the options, so that later
        // tests in this process do not inherit them.
        router_free_all();
        hibernate_reset_for_testing();
        config_free_all();
    }
};

TEST_F(RouterDirAdvertising, RulesTable)
{
    const uint64_t MB = 1024 * 1024;
    struct {
        const char *name;
        const char *ports;
        // An authority skips the bandwidth rule: its row has a rate of 1000, far under the limit,
        // and still expects a yes. It does not skip the need for something to advertise, as the
        // first row shows. A disabled network gives a silent no.
        int authdir, disable_network;
        // The bandwidth rule compares the lower of the configured rates with 51200 bytes per
        // second (50 * 1024). 51200 passes and 51199 fails, and a BandwidthRate of 1 MB does not
        // help when RelayBandwidthRate is 51199. A relay_bwrate of 0 sets no cap, and an acct_max
        // of 0 means no accounting.
        uint64_t bwrate, relay_bwrate, acct_max;
        // The rule decides how much of AccountingMax counts as the allowance. With ACCT_SUM both
        // directions share it, so 100 MB leaves 50 MB, and a rate of 50 MB is refused because it
        // must be lower. With ACCT_MAX the full 100 MB counts, and the same rate passes. In the
        // row with a relay cap, the 200 MB rate is first cut to 60 MB, which is still above 50 MB.
        int acct_rule;
        // dir_port and tunnelled go straight to the function and need not agree with the
        // configured ports: the first row configures DirPort 9030 but passes 0 and 0.
        uint16_t dir_port;
        int tunnelled;
        int expected;
        const char *reason; /* null: no refusal is logged */
    } cases[] = {
        {"nothing to advertise", "ORPort 9001\nDirPort 9030\n", 1, 0, 1 * MB, 0, 0, ACCT_MAX, 0, 0,
         0, nullptr},
        {"authority", "ORPort 9001\nDirPort 9030\n", 1, 0, 1000, 0, 0, ACCT_MAX, 9030, 0, 1,
         nullptr},
        {"network off", "ORPort 9001\nDirPort 9030\n", 0, 1, 1 * MB, 0, 0, ACCT_MAX, 9030, 0, 0,
         nullptr},
        {"auto DirPort not open", "ORPort 9001\nDirPort auto\n", 0, 0, 1 * MB, 0, 0, ACCT_MAX, 9030,
         0, 0, nullptr},
        {"tunnelled without ORPort", "", 0, 0, 1 * MB, 0, 0, ACCT_MAX, 0, 1, 0, nullptr},
        {"fast relay", "ORPort 9001\nDirPort 9030\n", 0, 0, 51200, 0, 0, ACCT_MAX, 9030, 0, 1,
         nullptr},
        {"fast relay, tunnelled", "ORPort 9001\n", 0, 0, 51200, 51200, 0, ACCT_MAX, 0, 1, 1,
         nullptr},
        {"slow relay", "ORPort 9001\nDirPort 9030\n", 0, 0, 51199, 0, 0, ACCT_MAX, 9030, 0, 0,
         "Not advertising DirPort (Reason: BandwidthRate under 50KB)"},
        {"slow relay rate", "ORPort 9001\n", 0, 0, 1 * MB, 51199, 0, ACCT_MAX, 0, 1, 0,
         "Not advertising Directory Service support (Reason: BandwidthRate under 50KB)"},
        /* Accounting decides alone: a slow BandwidthRate is not consulted. The interval is
         * unknown here (0 s), so it counts as 1 s. */
        {"allowance above rate", "ORPort 9001\nDirPort 9030\n", 0, 0, 1000, 0, 100 * MB, ACCT_SUM,
         9030, 0, 1, nullptr},
        {"rate at the allowance", "ORPort 9001\nDirPort 9030\n", 0, 0, 50 * MB, 0, 100 * MB,
         ACCT_SUM, 9030, 0, 0, "Not advertising DirPort (Reason: AccountingMax enabled)"},
        {"rate below the max allowance", "ORPort 9001\nDirPort 9030\n", 0, 0, 50 * MB, 0, 100 * MB,
         ACCT_MAX, 9030, 0, 1, nullptr},
        {"rate above the relay rate cap", "ORPort 9001\nDirPort 9030\n", 0, 0, 200 * MB, 60 * MB,
         100 * MB, ACCT_SUM, 9030, 0, 0, "Not advertising DirPort (Reason: AccountingMax enabled)"},
        /* Counting only incoming bytes leaves the bandwidth rule in force. */
        {"accounting in", "ORPort 9001\nDirPort 9030\n", 0, 0, 1000, 0, 100 * MB, ACCT_IN, 9030, 0,
         0, "Not advertising DirPort (Reason: BandwidthRate under 50KB)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(configure_ports(c.ports));
        // Forgets the previous row's answer. A refusal is logged when the answer changes, so
        // without this the second of two refused rows in a row would log nothing.
        router_free_all();
        or_options_t *o = get_options_mutable();
        o->AuthoritativeDir = c.authdir;
        o->DisableNetwork = c.disable_network;
        o->BandwidthRate = c.bwrate;
        // Set above the rates in the table, so that it never becomes the lowest limit.
        o->MaxAdvertisedBandwidth = 1024 * MB;
        o->RelayBandwidthRate = c.relay_bwrate;
        o->AccountingMax = c.acct_max;
        o->AccountingRule = c.acct_rule;
        log_capture logs;
        EXPECT_EQ(c.expected, decide_to_advertise_dir_impl(o, c.dir_port, c.tunnelled));
        if (c.reason) {
            EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIRSERV, c.reason));
        } else {
            // Rows that expect 0 with a null reason are refusals that must stay silent.
            EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_DIRSERV, "Not advertising"));
        }
        /* The memory starts at "advertised": a first yes is not announced. */
        EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_DIRSERV, "Advertising"));
        // The warning about a zero interval shows that the accounting rule was consulted. It must
        // appear once when a maximum is set and the rule is not ACCT_IN, and not at all otherwise.
        EXPECT_EQ(c.acct_max && c.acct_rule != ACCT_IN ? 1 : 0,
                  logs.count(LOG_WARN, LD_BUG, "not allowed to be zero seconds long"));
    }
}

TEST_F(RouterDirAdvertising, OneDayIntervalSharesTheAllowance)
{
    or_options_t *o = get_options_mutable();
    o->AccountingMax = 100 * 1000 * 1000;
    o->AccountingRule = ACCT_SUM;
    o->AccountingStart = mox_strdup("day 00:00");
    // MaxAdvertisedBandwidth stays at this value, above the rates tried below, so the row's own
    // rate is the effective one in the log.
    o->BandwidthRate = o->MaxAdvertisedBandwidth = 1000 * 1000 * 1000;
    ASSERT_EQ(0, accounting_parse_options(o, 0));
    configure_accounting(time(nullptr));
    // The table test above runs without an accounting interval and gets a length of 0. Here the
    // length must be a full day, since the allowance per second is derived from it.
    ASSERT_EQ(86400, accounting_get_interval_length());
    /* 50 MB a day: 578 bytes per second. */
    struct {
        // ACCT_SUM leaves half of the 100000000 bytes: 50000000 / 86400 is 578.7, cut down to 578.
        // The rate must be strictly lower, so 577 passes and 578 does not.
        uint64_t rate;
        int expected;
    } cases[] = {{577, 1}, {578, 0}, {579, 0}, {100, 1}};
    for (const auto &c : cases) {
        o->BandwidthRate = c.rate;
        log_capture logs;
        EXPECT_EQ(c.expected, decide_to_advertise_dir_impl(o, 9030, 0)) << c.rate;
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL,
                                "Calculating whether to advertise dirport: effective bwrate: " +
                                    std::to_string(c.rate) +
                                    ", AccountingMax: 100000000, accounting interval length "
                                    "86400"));
    }
}

TEST_F(RouterDirAdvertising, ChangesAreLoggedOnce)
{
    or_options_t *o = get_options_mutable();
    o->MaxAdvertisedBandwidth = 1u << 30;
    // The steps share one remembered answer, so their order matters and nothing is reset between
    // them. The refusal in step 2 is logged, step 3 repeats it silently, and step 4 stays silent
    // although it asks about tunnelled service: what is remembered is the yes or no, not the kind
    // of service. The return to yes in step 5 is announced with the port, and the last step uses
    // the wording for tunnelled service.
    struct {
        uint64_t bwrate;
        uint16_t dir_port;
        int tunnelled;
        int expected;
        const char *notice; /* null: nothing logged */
    } steps[] = {
        {1u << 20, 9030, 0, 1, nullptr},
        {1000, 9030, 0, 0, "Not advertising DirPort (Reason: BandwidthRate under 50KB)"},
        {1000, 9030, 0, 0, nullptr},
        {1000, 0, 1, 0, nullptr},
        {1u << 20, 9030, 0, 1, "Advertising DirPort as 9030"},
        {1u << 20, 9030, 0, 1, nullptr},
        {1000, 0, 1, 0,
         "Not advertising Directory Service support (Reason: BandwidthRate under "
         "50KB)"},
        {1u << 20, 0, 1, 1, "Advertising directory service support"},
    };
    int i = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(i++);
        o->BandwidthRate = s.bwrate;
        log_capture logs;
        EXPECT_EQ(s.expected, decide_to_advertise_dir_impl(o, s.dir_port, s.tunnelled));
        // Counts notices of all domains, so a stray message with another text fails the step as
        // well.
        EXPECT_EQ(s.notice ? 1 : 0, logs.count_at(LOG_NOTICE));
        if (s.notice) {
            EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIRSERV, s.notice));
        }
    }
}

/* ---- A descriptor's addresses ---- */

TEST(RouterAddresses, AllOrports)
{
    routerinfo_t ri{};
    ri.addr = 0x01020304;
    ri.or_port = 9001;
    ri.ipv6_addr = test_addr("[2001:db8::1]");
    ri.ipv6_orport = 9002;
    struct {
        // IPv4 addresses are in host byte order: 0x01020304 is 1.2.3.4. An address is listed when
        // both it and its port are set, with IPv4 first; the rows take away one part at a time.
        uint32_t v4;
        uint16_t port4;
        const char *v6;
        uint16_t port6;
        std::vector<std::string> expected;
    } cases[] = {
        {0x01020304, 9001, "[2001:db8::1]", 9002, {"1.2.3.4:9001", "[2001:db8::1]:9002"}},
        {0x01020304, 9001, "[::]", 9002, {"1.2.3.4:9001"}},
        {0x01020304, 9001, "[2001:db8::1]", 0, {"1.2.3.4:9001"}},
        {0, 9001, "[2001:db8::1]", 9002, {"[2001:db8::1]:9002"}},
        {0x01020304, 0, "[::]", 0, {}},
    };
    for (const auto &c : cases) {
        ri.addr = c.v4;
        ri.or_port = c.port4;
        ri.ipv6_addr = test_addr(c.v6);
        ri.ipv6_orport = c.port6;
        // The caller owns the list and its entries, so the loop frees the entries and the list is
        // freed after it.
        smartlist_t *sl = router_get_all_orports(&ri);
        std::vector<std::string> got;
        SMARTLIST_FOREACH_BEGIN(sl, mox_addr_port_t *, ap)
        {
            got.push_back(std::string(fmt_addrport(&ap->addr, ap->port)));
            mox_free(ap);
        }
        SMARTLIST_FOREACH_END(ap);
        smartlist_free(sl);
        EXPECT_EQ(c.expected, got) << c.v4 << " " << c.v6;
    }
}

} // namespace

/* A process that is no relay has no descriptor, so its exit policy has no answer; the answers
 * of a relay's own descriptor are tested with the descriptor. */
TEST(RouterExitPolicy, NoDescriptorNoAnswer)
{
    install_test_siphash_key();
    ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
    or_options_t *o = get_options_mutable();
    // The options alone would allow exiting everywhere. The answers below are still -1, which
    // shows that they come from the relay's descriptor and not from its configuration.
    o->ExitRelay = 1;
    config_line_append(&o->ExitPolicy, "ExitPolicy", "accept *:*");
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, 0xc0000207);
    EXPECT_EQ(-1, router_my_exit_policy_is_reject_star());
    EXPECT_EQ(-1, router_compare_to_my_exit_policy(&a, 80));
    config_free_lines(o->ExitPolicy);
    // The options object outlives this block, so the pointer is cleared after the free; otherwise
    // a later reader would follow it to released memory.
    o->ExitPolicy = nullptr;
    // Puts the option back to "auto".
    o->ExitRelay = -1;
}
