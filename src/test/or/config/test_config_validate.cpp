/* Tests of option validation: one or a few small configurations per rule, each checked for its
 * result and exact message, and the corrections and derived members validation leaves in the
 * record. */
#define CONFIG_PRIVATE
#define CONFIG_VALIDATE_PRIVATE
#define CONFIG_SERVICES_PRIVATE
#define ADDRESS_PRIVATE
#define DI_OPS_PRIVATE
#include "or/config/config_validate.h"

#include "common/address.h"
#include "common/log.h"
#include "common/di_ops.h"
#include "common/procmon.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/config_services.h"
#include "or/config/confparse.h"
#include "or/nodelist/routerset.h"
#include "or/or.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <netdb.h>
#include <string>

namespace
{

/* No name is ever looked up for real. */
int failing_getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **)
{
    return EAI_NONAME;
}
// The host name itself is found, but the look-up and the interface query fail after it. Guessing
// an address therefore fails at the last step, and a configuration that needs one must give a
// literal Address.
int fixed_hostname(char *name, size_t len)
{
    strncpy(name, "testhost", len);
    return 0;
}
int failing_lookup(const char *, uint32_t *)
{
    return -1;
}
int failing_interface(int, uint32_t *)
{
    return -1;
}

// The system memory reported to validation, in bytes. Zero makes the query fail, which stands for
// a system whose memory size cannot be found out.
size_t fake_memory = 0;
int fake_memory_fn(size_t *out)
{
    *out = fake_memory;
    return fake_memory ? 0 : -1;
}

// Holds the message as a copy, so a test can compare it after the allocated original has been
// freed.
struct outcome {
    int r;
    std::string msg; /* "<null>" when none */
};

/* Validates the record of text at start-up against the built-in defaults; the record is left in
 * *out (caller frees) when out is given. */
outcome validate(const std::string &text, or_options_t **out = nullptr)
{
    // Parsing comes first and is separate from validation, so the texts used here must at least
    // parse. The record then belongs either to the caller or to this function, depending on out.
    or_options_t *o = test_options_from_text(text.c_str());
    // A second record filled with the built-in values, against which validation can tell whether
    // an option was changed. It is made anew for each call, so nothing carries over between
    // configurations.
    or_options_t *defaults = options_new();
    options_init(defaults);
    char *msg = nullptr;
    outcome res;
    // The null old record stands for start-up, when no options are in force yet. The 0 says that
    // the change does not come from SETCONF; the firewall test below passes 1 there.
    res.r = options_validate(nullptr, o, defaults, 0, &msg);
    // Some refusals log their reason and leave the message null. A std::string cannot be built
    // from a null pointer, so the marker text takes its place.
    res.msg = msg ? msg : "<null>";
    mox_free(msg);
    or_options_free(defaults);
    // The record is handed over even when validation refused it, so a test can inspect what the
    // rules had changed up to then.
    if (out)
        *out = o;
    else
        or_options_free(o);
    return res;
}

// Replaces the outside sources validation consults, namely name resolution, the machine's own
// address and its memory size, so the results do not depend on the machine running the tests. The
// replacements are process-wide and are taken out again after each test.
class Validate : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        install_test_options_once();
        /* Router sets hash their names. */
        if (!siphash_global_key_is_set()) {
            // Set just once per process: tables already filled under one key could not be searched
            // under another.
            const sipkey k = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
            siphash_set_global_key(&k);
        }
    }
    void SetUp() override
    {
        address_set_resolver_for_testing(failing_getaddrinfo, nullptr);
        const resolve_my_address_hooks_t hooks = {fixed_hostname, failing_lookup, failing_interface,
                                                  nullptr};
        resolve_my_address_set_hooks_for_testing(&hooks);
        options_validate_set_memory_fn_for_testing(fake_memory_fn);
        // Restored to 8 GiB for each test because MemoryForQueues changes it. The cast matters,
        // since 8 << 30 does not fit in an int.
        fake_memory = size_t(8) << 30;
    }
    void TearDown() override
    {
        address_set_resolver_for_testing(nullptr, nullptr);
        resolve_my_address_set_hooks_for_testing(nullptr);
        options_validate_set_memory_fn_for_testing(nullptr);
        // Validating an authority's configuration resolves its address, which is then remembered
        // for the process. Forgetting it here keeps a later test from seeing a change of address.
        reset_last_resolved_addr();
    }
};

// Forty hexadecimal digits in groups of four. The spaces are allowed because the fingerprint comes
// last on a DirAuthority line; the v3 identity below is a single word within the line and has to
// be written without them.
const char FP[] = "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567";
const char V3[] = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";
// A complete authority line that differs from the built-in set, which is what TestingMoxNetwork
// demands. It ends in a newline so that further options can be appended directly.
const std::string AUTHORITY =
    std::string("DirAuthority a orport=1 v3ident=") + V3 + " 192.0.2.1:80 " + FP + "\n";
// The Address line is needed because the fakes find no address. Without it these configurations
// would be refused by the address rule before reaching the rules for authorities.
const std::string AUTHDIR = "AuthoritativeDirectory 1\nAddress 192.0.2.1\n";

/* A message no rule of this module writes: another module's own reason. */
const char OTHER[] = "<other module>";

} // namespace

/* Every refusing rule, in rule order: the configuration, and the message (or none) it gives. */
TEST_F(Validate, EachRuleRefusesWithItsMessage)
{
    // The lengths are chosen at the limits: 512 characters is the first length refused for a proxy
    // authenticator, and 256 is one more than a SOCKS5 user name may have. The directory path
    // comes to 401 characters.
    const std::string long_dir = "/" + std::string(400, 'd');
    const std::string long_auth(512, 'a');
    const std::string long_user(256, 'u');
    const char *pspec_msg = nullptr;
    // The expected reason is taken from the function that produces it, so the test does not repeat
    // wording owned by another module. Stopping on failure matters here, because pspec_msg would
    // still be null when the string is built from it.
    ASSERT_EQ(-1, mox_validate_process_specifier("abc", &pspec_msg));
    const std::string owning_msg = std::string("Bad OwningControllerProcess: ") + pspec_msg;
    // Validation stops at the first rule that refuses, so each text must satisfy the rules before
    // the one it is meant for. The authority rows show this: adding ContactInfo, then
    // V3AuthoritativeDirectory, then DirPort moves the refusal one rule further each time. When a
    // new rule is added or the order changes, a row may start to report another message.
    struct {
        // Values often sit just past a limit or break one condition alone.
        // TokenBucketRefillInterval 1001 is one above its maximum. ConstrainedSockSize 3000 is
        // within its range but is no multiple of 1024. A voting interval of 200 seconds comes with
        // delays of 2 and 2, so that the sum rule (4 is below 100) passes and the interval itself
        // is refused. An initial interval of 7 seconds leaves 1 second over in the 1800 of half an
        // hour.
        std::string text;
        // The exact text, the marker for a refusal without a message, or OTHER. Amounts in
        // messages are in bytes with 1 KB as 1024: 10 KB appears as 10240, and the relay minimum
        // of 76800 is 75 KB. The minimum for MaxAdvertisedBandwidth, 38400, is half of that.
        std::string msg;
    } cases[] = {
        /* 3 */
        {"SocksPort 9050\nSocksPort 0", "Invalid SocksPort/SocksListenAddress configuration"},
        {"OutboundBindAddress 192.0.2.1\nOutboundBindAddress 192.0.2.2",
         "Multiple IPv4 outbound bind addresses configured: 192.0.2.2"},
        /* 4, 5 */
        {"DataDirectory " + long_dir, "Invalid DataDirectory"},
        {"Nickname bad-name",
         "Nickname 'bad-name' is wrong length or contains illegal characters."},
        /* 8 */
        {"Log bogus stdout", "Failed to validate Log options. See logs for details."},
        {"Log notice stdout extra", "Failed to validate Log options. See logs for details."},
        {"LogTimeGranularity 0", "Failed to validate Log options. See logs for details."},
        /* 9: no address of an authority can be found here. */
        {"AuthoritativeDirectory 1",
         "Failed to resolve/guess local address. See logs for details."},
        /* 11, 12 */
        {"TransPort 9040", "TransPort and TransListenAddress are disabled in this build."},
        {"TokenBucketRefillInterval 1001 msec",
         "TokenBucketRefillInterval must be between 1 and 1000 inclusive."},
        /* 14: logged only */
        {"SchedulerLowWaterMark__ 0", "<null>"},
        {"SchedulerLowWaterMark__ 2 MB\nSchedulerHighWaterMark__ 2 MB", "<null>"},
        /* 19 */
        {AUTHDIR, "Authoritative directory servers must set ContactInfo"},
        {AUTHDIR + "ContactInfo x\n",
         "AuthoritativeDir is set, but none of (Bridge/V3)AuthoritativeDir is set."},
        {AUTHDIR + "ContactInfo x\nV3AuthoritativeDirectory 1\nVersioningAuthoritativeDirectory 1",
         "Versioning authoritative dir servers must set Recommended*Versions."},
        {AUTHDIR + "ContactInfo x\nV3AuthoritativeDirectory 1",
         "Running as authoritative directory, but no DirPort set."},
        {AUTHDIR + "ContactInfo x\nV3AuthoritativeDirectory 1\nDirPort 9030",
         "Running as authoritative directory, but no ORPort set."},
        /* 20, 21, 23 */
        {"FetchDirInfoExtraEarly 1",
         "FetchDirInfoExtraEarly requires that you also set FetchDirInfoEarly"},
        {"ConnLimit 0", "ConnLimit must be greater than 0, but was set to 0"},
        {"MaxClientCircuitsPending 1025",
         "MaxClientCircuitsPending must be between 1 and 1024, but was set to 1025"},
        /* 24 */
        {"FirewallPorts 80,70000", "Port '70000' out of range in FirewallPorts"},
        {"LongLivedPorts 0", "Port '0' out of range in LongLivedPorts"},
        {"WarnPlaintextPorts x", "Port 'x' out of range in WarnPlaintextPorts"},
        /* 27, 29 */
        {"ORPort 9001\nReachableAddresses *:80",
         "Servers must be able to freely connect to the rest of the Internet, so they must not "
         "set Reachable*Addresses or FascistFirewall or FirewallPorts or ClientUseIPv4 0."},
        {"ORPort 9001\nClientUseIPv4 0",
         "Servers must be able to freely connect to the rest of the Internet, so they must not "
         "set Reachable*Addresses or FascistFirewall or FirewallPorts or ClientUseIPv4 0."},
        {"ORPort 9001\nUseBridges 1", "Servers must be able to freely connect to the rest of the "
                                      "Internet, so they must not set UseBridges."},
        {"UseBridges 1\nEntryNodes abc", "You cannot set both UseBridges and EntryNodes."},
        {"EntryNodes abc\nUseEntryGuards 0",
         "If EntryNodes is set, UseEntryGuards must be enabled."},
        /* 31 to 33 */
        {"AllowInvalidNodes middle,everywhere",
         "Unrecognized value 'everywhere' in AllowInvalidNodes"},
        {"SafeLogging 2", "Unrecognized value '\"2\"' in SafeLogging"},
        {"PublishServerDescriptor v9", "Unrecognized value in PublishServerDescriptor"},
        {"ORPort 9001\nBridgeRelay 1\nPublishServerDescriptor v3",
         "Bridges are not supposed to publish router descriptors to the directory authorities. "
         "Please correct your PublishServerDescriptor line."},
        {"PublishServerDescriptor v3,bridge",
         "Bridges are not supposed to publish router descriptors to the directory authorities. "
         "Please correct your PublishServerDescriptor line."},
        /* 37, 39 */
        {"WebgateRendezvousPoints abc",
         "WebgateRendezvousPoints cannot be set without WebgateMode."},
        {"EntryNodes abc\nHiddenServiceDir /tmp/hs\nHiddenServicePort 80",
         "You have one single EntryNodes and at least one hidden service configured. This is bad "
         "because it's very easy to locate your entry guard which can then lead to the "
         "deanonymization of your hidden service -- see the documentation of EntryNodes. For "
         "this reason, the use of one EntryNodes with an hidden service is prohibited until a "
         "better solution is found."},
        /* 41, 45, 46 */
        {"PathBiasNoticeRate 1.5", "PathBiasNoticeRate is too high. It must be between 0 and 1.0"},
        {"PathBiasExtremeUseRate 2", "PathBiasExtremeUseRate is too high. It must be between 0 and "
                                     "1.0"},
        {"KeepalivePeriod 0", "KeepalivePeriod option must be positive."},
        {"PortForwarding 1\nSandbox 1",
         "PortForwarding is not compatible with Sandbox; at most one can be set"},
        /* 47 to 50 */
        {"BandwidthRate 3 GB", "BandwidthRate (3221225471) must be at most 2147483647"},
        {"PerConnBWBurst 4 GB", "PerConnBWBurst (4294967295) must be at most 2147483647"},
        {"ORPort 9001\nBandwidthRate 10 KB\nBandwidthBurst 10 KB",
         "BandwidthRate is set to 10240 bytes/second. For servers, it must be at least 76800."},
        {"ORPort 9001\nBridgeRelay 1\nBandwidthRate 10 KB\nBandwidthBurst 10 KB",
         "BandwidthRate is set to 10240 bytes/second. For bridge servers, it must be at least "
         "51200."},
        {"ORPort 9001\nMaxAdvertisedBandwidth 30 KB",
         "MaxAdvertisedBandwidth is set to 30720 bytes/second. For servers, it must be at least "
         "38400."},
        {"ORPort 9001\nRelayBandwidthRate 50 KB",
         "RelayBandwidthRate is set to 51200 bytes/second. For servers, it must be at least "
         "76800."},
        {"RelayBandwidthRate 100 KB\nRelayBandwidthBurst 50 KB",
         "RelayBandwidthBurst must be at least equal to RelayBandwidthRate."},
        {"BandwidthRate 2 MB\nBandwidthBurst 1 MB",
         "BandwidthBurst must be at least equal to BandwidthRate."},
        /* 51 to 53 */
        {"AccountingMax 1 GB\nAccountingStart fortnight 3",
         "Failed to parse accounting options. See logs for details."},
        {"AccountingRule SUM", "AccountingRule must be 'sum', 'max', 'in', or 'out'"},
        {"ORPort 9001\nDirPort 9030\nDirCache 0",
         "DirPort configured but DirCache disabled. DirPort requires DirCache."},
        {"ORPort 9001\nBridgeRelay 1\nDirCache 0",
         "We're a bridge but DirCache is disabled. BridgeRelay requires DirCache."},
        /* 55 */
        {"HTTPProxy 127.0.0.1:99999", "HTTPProxy failed to parse or resolve. Please fix."},
        {"HTTPSProxy no.such.name", "HTTPSProxy failed to parse or resolve. Please fix."},
        {"HTTPProxyAuthenticator " + long_auth,
         "HTTPProxyAuthenticator is too long (>= 512 chars)."},
        {"Socks4Proxy 127.0.0.1\nSocks5Proxy 127.0.0.1",
         "You have configured more than one proxy type. (Socks4Proxy|Socks5Proxy|HTTPSProxy)"},
        {"Socks5ProxyUsername u", "Socks5ProxyPassword must be included with Socks5ProxyUsername."},
        {"Socks5ProxyPassword p", "Socks5ProxyPassword must be included with Socks5ProxyUsername."},
        {"Socks5ProxyUsername " + long_user + "\nSocks5ProxyPassword p",
         "Socks5ProxyUsername must be between 1 and 255 characters."},
        /* 56, 57 */
        {"HashedControlPassword 16:00", "Bad HashedControlPassword: wrong length or bad encoding"},
        {"__HashedControlSessionPassword xyz",
         "Bad HashedControlSessionPassword: wrong length or bad encoding"},
        {"__OwningControllerProcess abc", owning_msg},
        /* 60 to 62 */
        {"MyFamily good,bad!name", "Invalid nickname 'bad!name' in MyFamily line"},
        {"NodeFamily thisnameiswaytoolongforanickname", "<null>"},
        {"ExitPolicy bogus policy", OTHER},
        /* 64: a bad v3 identity is refused, not taken for another kind of authority. */
        {AUTHORITY + "AlternateDirAuthority x",
         "Directory authority/fallback line did not parse. See logs for details."},
        {std::string("DirAuthority a orport=1 v3ident=XYZ 192.0.2.1:80 ") + FP,
         "Directory authority/fallback line did not parse. See logs for details."},
        {"FallbackDir 192.0.2.1:80 orport=1",
         "Directory authority/fallback line did not parse. See logs for details."},
        /* 65 to 67 */
        {"UseBridges 1", "If you set UseBridges, you must specify at least one bridge."},
        {"Bridge 999.1.1.1", "Bridge line did not parse. See logs for details."},
        {"ClientTransportPlugin a,b socks5 127.0.0.1:1",
         "Invalid client transport line. See logs for details."},
        {"ServerTransportPlugin x", "Invalid server transport line. See logs for details."},
        {"ServerTransportListenAddr obfs4",
         "ServerTransportListenAddr did not parse. See logs for details."},
        {"ServerTransportOptions obfs4",
         "ServerTransportOptions did not parse. See logs for details."},
        /* 68, 69 */
        {"ConstrainedSockets 1\nConstrainedSockSize 3000",
         "ConstrainedSockSize is invalid.  Must be a value between 2048 and 262144 in 1024 byte "
         "increments."},
        {"V3AuthVoteDelay 15 minutes\nV3AuthDistDelay 15 minutes",
         "V3AuthVoteDelay plus V3AuthDistDelay must be less than half V3AuthVotingInterval"},
        {"V3AuthVoteDelay 1", "V3AuthVoteDelay is way too low."},
        {"V3AuthDistDelay 1", "V3AuthDistDelay is way too low."},
        {"V3AuthNIntervalsValid 1", "V3AuthNIntervalsValid must be at least 2."},
        {"V3AuthVotingInterval 200\nV3AuthVoteDelay 2\nV3AuthDistDelay 2",
         "V3AuthVotingInterval is insanely low."},
        {"V3AuthVotingInterval 2 days", "V3AuthVotingInterval is insanely high."},
        /* 71 */
        {"VirtualAddrNetworkIPv4 bogus", OTHER},
        /* 72 to 76 */
        {"TestingMoxNetwork 1",
         "TestingMoxNetwork may only be configured in combination with a non-default set of "
         "DirAuthority or both of AlternateDirAuthority and AlternateBridgeAuthority configured."},
        {"TestingV3AuthInitialVoteDelay 10 seconds",
         "TestingV3AuthInitialVoteDelay may only be changed in testing Mox networks!"},
        {"TestingLinkKeySlop 2 hours", "TestingLinkKeySlop may only be changed in testing Mox "
                                       "networks!"},
        {"SigningKeyLifetime 1 day", "SigningKeyLifetime is too short."},
        {"TestingMoxNetwork 1\n" + AUTHORITY + "TestingV3AuthInitialVotingInterval 4",
         "TestingV3AuthInitialVotingInterval is insanely low."},
        {"TestingMoxNetwork 1\n" + AUTHORITY + "TestingV3AuthInitialVotingInterval 7",
         "TestingV3AuthInitialVotingInterval does not divide evenly into 30 minutes."},
        {"TestingMoxNetwork 1\n" + AUTHORITY + "TestingV3AuthVotingStartOffset 2 hours",
         "TestingV3AuthVotingStartOffset is higher than the voting interval."},
        {"TestingMoxNetwork 1\n" + AUTHORITY + "TestingDirConnectionMaxStall 1",
         "TestingDirConnectionMaxStall is way too low."},
        {"TestingMoxNetwork 1\n" + AUTHORITY + "TestingCertMaxDownloadTries 1",
         "TestingCertMaxDownloadTries must be greater than 1."},
        {"TestingEnableCellStatsEvent 1",
         "TestingEnableCellStatsEvent may only be changed in testing Mox networks!"},
        {"AccelDir /opt/engines", "Can't use hardware crypto accelerator dir without engine name."},
        /* 78 */
        {"BridgeRelay 1", "BridgeRelay is 1, ORPort is not set. This is an invalid combination."},
    };
    for (const auto &c : cases) {
        const outcome got = validate(c.text);
        EXPECT_EQ(-1, got.r) << c.text;
        // For a reason worded by another module the test just requires that some message exists,
        // so a change of wording there does not break it.
        if (c.msg == OTHER)
            EXPECT_NE("<null>", got.msg) << c.text;
        else
            EXPECT_EQ(c.msg, got.msg) << c.text;
    }
}

/* What some refusals log besides their message. */
TEST_F(Validate, RefusalsLogTheirReasons)
{
    // The same kinds of configuration as in the table above, looked at through the log. For the
    // two scheduler rows the log is the sole explanation, since their message is null; the second
    // of them shows that a high mark equal to the low one is refused.
    struct {
        std::string text;
        log_domain_mask_t domain;
        std::string warning;
    } cases[] = {
        {"Log bogus stdout", LD_CONFIG,
         "Couldn't parse log levels in Log option 'Log bogus stdout'"},
        {"Log notice stdout extra", LD_CONFIG,
         "Bad syntax on file Log option 'Log notice stdout extra'"},
        {"LogTimeGranularity 0", LD_CONFIG, "Log time granularity '0' has to be positive."},
        {"SchedulerLowWaterMark__ 0", LD_GENERAL, "Bad SchedulerLowWaterMark__ option"},
        {"SchedulerLowWaterMark__ 2 MB\nSchedulerHighWaterMark__ 2 MB", LD_GENERAL,
         "Bad SchedulerHighWaterMark option"},
        {AUTHORITY + "AlternateDirAuthority x", LD_CONFIG,
         "You cannot set both DirAuthority and Alternate*Authority."},
        {std::string("DirAuthority a orport=1 v3ident=XYZ 192.0.2.1:80 ") + FP, LD_CONFIG,
         "Bad v3 identity digest 'XYZ' on DirAuthority line"},
        {"AuthoritativeDirectory 1", LD_CONFIG,
         "Could not get local interface IP address. Failing."},
    };
    for (const auto &c : cases) {
        log_capture cap;
        EXPECT_EQ(-1, validate(c.text).r) << c.text;
        // Exactly one match is required, so a reason that is logged twice fails as well. The
        // domain is part of the check: the scheduler rows log under LD_GENERAL, the others under
        // LD_CONFIG.
        EXPECT_EQ(1, cap.count(LOG_WARN, c.domain, c.warning)) << c.text;
    }
}

/* Configurations that pass, with the correction or derived member each rule leaves. */
TEST_F(Validate, CorrectionsAndDerivedMembers)
{
    // Holds the record of the latest configuration. Each call of ok frees it and puts a new one in
    // its place, so pointers taken from it must not be kept across calls.
    or_options_t *o = nullptr;
    auto ok = [&](const std::string &text) {
        or_options_free(o);
        o = nullptr;
        const outcome got = validate(text, &o);
        // Does not stop the test on a refusal. The checks that follow can still read the record,
        // because validate hands it out either way.
        EXPECT_EQ(0, got.r) << text << ": " << got.msg;
    };

    // An empty configuration shows what validation fills in by itself, such as a log line to
    // standard output and a data directory. PathsNeededToBuildCircuits stays at -1.0, outside the
    // range it is otherwise held to, so this value has to pass through uncorrected.
    ok("");
    EXPECT_EQ(nullptr, o->Nickname);
    ASSERT_NE(nullptr, o->Logs);
    EXPECT_STREQ("notice stdout", o->Logs->value);
    EXPECT_STREQ(get_conf_root(), o->DataDirectory);
    EXPECT_EQ(SAFELOG_SCRUB_ALL, o->SafeLogging_);
    EXPECT_EQ(ALLOW_INVALID_MIDDLE | ALLOW_INVALID_RENDEZVOUS, o->AllowInvalid_);
    EXPECT_EQ(-1.0, o->PathsNeededToBuildCircuits);
    EXPECT_EQ(ACCT_MAX, o->AccountingRule);
    EXPECT_EQ(V3_DIRINFO, o->PublishServerDescriptor_);

    // The name "Unnamed" is given to relays; the client above keeps a null nickname.
    ok("ORPort 9001");
    EXPECT_STREQ("Unnamed", o->Nickname);
    // PathsNeededToBuildCircuits is held between 0.25 and 0.95, so 0.1 is raised here and 0.99 is
    // lowered below. The corrected value is compared exactly.
    ok("SafeLogging Relay\nPathsNeededToBuildCircuits 0.1\nAccountingRule sum");
    EXPECT_EQ(SAFELOG_SCRUB_RELAY, o->SafeLogging_);
    EXPECT_EQ(0.25, o->PathsNeededToBuildCircuits);
    EXPECT_EQ(ACCT_SUM, o->AccountingRule);
    ok("PathsNeededToBuildCircuits 0.99");
    EXPECT_EQ(0.95, o->PathsNeededToBuildCircuits);
    // A bridge that leaves PublishServerDescriptor alone has the default v3 target switched to the
    // bridge one. Asking for v3 explicitly is refused, as the table of refusals shows.
    ok("ORPort 9001\nBridgeRelay 1");
    EXPECT_EQ(BRIDGE_DIRINFO, o->PublishServerDescriptor_);
    // A directory port on a bridge is dropped instead of refused: both the lines and the flag
    // derived from them must go, or later code would see a port that is half configured.
    ok("ORPort 9001\nBridgeRelay 1\nDirPort 9030");
    EXPECT_EQ(nullptr, o->DirPort_lines);
    EXPECT_FALSE(o->DirPort_set);
    // 2 GB is 2147483648 bytes, one more than the largest permitted value, and is lowered by one
    // so that this round figure can be used. 3 GB is refused.
    ok("BandwidthRate 2 GB\nBandwidthBurst 2 GB");
    EXPECT_EQ(2147483647u, o->BandwidthRate);
    // The relay burst was not given and takes the relay rate, 100 * 1024 = 102400. The overall
    // rate and burst of 51200 are then raised to the same figure, since the relay's share cannot
    // exceed the whole.
    ok("RelayBandwidthRate 100 KB\nBandwidthRate 50 KB\nBandwidthBurst 50 KB");
    EXPECT_EQ(102400u, o->RelayBandwidthBurst);
    EXPECT_EQ(102400u, o->BandwidthRate);
    EXPECT_EQ(102400u, o->BandwidthBurst);
    // A bare fingerprint gets a "$" in front, which marks it as a fingerprint and not a nickname.
    // The nickname beside it and the spacing stay as written.
    ok(std::string("MyFamily ") + V3 + ", friend");
    EXPECT_EQ(std::string("$") + V3 + ", friend", o->MyFamily);
    // Values below a minimum are raised, not refused: 5 seconds becomes 10, a heartbeat of 60
    // becomes 1800, and a post period of 1 becomes 600.
    ok("MaxCircuitDirtiness 5\nCircuitStreamTimeout 5\nHeartbeatPeriod 60\nRendPostPeriod 1");
    EXPECT_EQ(10, o->MaxCircuitDirtiness);
    EXPECT_EQ(10, o->CircuitStreamTimeout);
    EXPECT_EQ(1800, o->HeartbeatPeriod);
    EXPECT_EQ(600, o->RendPostPeriod);
    // The same at the upper end: 60 days (5184000 seconds) is cut to 30 days, a post period of 30
    // days to 302400 seconds, which is three and a half days, and 2 hours to 1 hour.
    ok("MaxCircuitDirtiness 60 days\nRendPostPeriod 30 days\nPredictedPortsRelevanceTime 2 hours");
    EXPECT_EQ(2592000, o->MaxCircuitDirtiness);
    EXPECT_EQ(302400, o->RendPostPeriod);
    EXPECT_EQ(3600, o->PredictedPortsRelevanceTime);
    // An unknown group is cleared and the configuration is still accepted.
    ok("TLSECGroup P999");
    EXPECT_EQ(nullptr, o->TLSECGroup);
    // Naming an engine implies that acceleration is wanted, so the switch is turned on. The
    // opposite combination, a directory without an engine name, is refused.
    ok("AccelName engine");
    EXPECT_EQ(1, o->HardwareAccel);
    // The derived set joins both lists, one entry from each. Exit selection can then consult one
    // set for nodes excluded everywhere and nodes excluded as exits.
    ok("ExcludeNodes abc\nExcludeExitNodes def");
    ASSERT_NE(nullptr, o->ExcludeExitNodesUnion_);
    EXPECT_EQ(2, routerset_len(o->ExcludeExitNodesUnion_));
    // A proxy given without a port gets the usual one for its type: 443 here, then 1080 for SOCKS4
    // and 80 for HTTP. SOCKS5 credentials are accepted even when the proxy configured is of
    // another type.
    ok("HTTPSProxy 127.0.0.1\nSocks5ProxyUsername u\nSocks5ProxyPassword p");
    EXPECT_EQ(443, o->HTTPSProxyPort);
    EXPECT_EQ(0x7f000001u, mox_addr_to_ipv4h(&o->HTTPSProxyAddr));
    ok("Socks4Proxy 127.0.0.1\nHTTPProxy 127.0.0.1");
    EXPECT_EQ(1080, o->Socks4ProxyPort);
    EXPECT_EQ(80, o->HTTPProxyPort);
    /* A test network may set what only a test network may. */
    ok("TestingMoxNetwork 1\n" + AUTHORITY +
       "TestingV3AuthInitialVotingInterval 150\nTestingV3AuthInitialVoteDelay 20\n"
       "TestingV3AuthInitialDistDelay 20");
    // Meets the whole chain of demands on an authority from the table of refusals. Validation then
    // turns entry guards off and extra-info downloads on for it.
    ok(AUTHDIR + "ContactInfo x\nV3AuthoritativeDirectory 1\nDirPort 9030\nORPort 9001");
    EXPECT_EQ(0, o->UseEntryGuards);
    EXPECT_EQ(1, o->DownloadExtraInfo);
    // The lambda frees a record just when the next one is made, so the last one is released here.
    or_options_free(o);
}

/* The limit for queued memory: the configured value, or three quarters of the system's memory
 * between 256 MB and 2 GB, worked out in 64 bits. */
TEST_F(Validate, MemoryForQueues)
{
    const uint64_t MB = 1 << 20, GB = uint64_t(1) << 30;
    // Three quarters of 1 GiB is 768 MB. For 256 MiB the result would be 192 MB and is raised to
    // 256 MB, while 5 GiB and 64 GiB would give 3.75 and 48 GB and are cut to 2 GB. When the
    // memory size is unknown the limit is 1 GB. A configured 300 MB stands whatever the memory,
    // but 100 MB is below the minimum and is raised.
    struct {
        const char *text;
        size_t memory;
        uint64_t limit;
    } cases[] = {
        {"MaxMemInQueues 100 MB", size_t(8) << 30, 256 * MB},
        {"MaxMemInQueues 300 MB", size_t(8) << 30, 300 * MB},
        {"", 0, GB},
        {"", size_t(1) << 30, 768 * MB},
        {"", size_t(256) << 20, 256 * MB},
        /* A quarter of 5 GiB does not fit 32 bits; the limit is still the cap. */
        {"", size_t(5) << 30, 2 * GB},
        {"", size_t(64) << 30, 2 * GB},
    };
    for (const auto &c : cases) {
        fake_memory = c.memory;
        or_options_t *o = nullptr;
        log_capture cap;
        ASSERT_EQ(0, validate(c.text, &o).r) << c.text;
        EXPECT_EQ(c.limit, o->MaxMemInQueues) << c.text << " / " << c.memory;
        // The low threshold is three quarters of the final limit, after any correction: 192 MB for
        // a limit of 256 MB. Dividing before multiplying is part of the expected value.
        EXPECT_EQ(c.limit / 4 * 3, o->MaxMemInQueues_low_threshold);
        if (!strcmp(c.text, "MaxMemInQueues 100 MB")) {
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, "MaxMemInQueues must be at least 256 MB"));
        }
        or_options_free(o);
    }

    /* A relay announces the computed limit, once per process. */
    options_validate_reset_for_testing();
    fake_memory = size_t(1) << 30;
    log_capture cap;
    // The rows above configured no ORPort. Two validations of a relay with the same memory must
    // give one notice between them, which shows that the guard lasts from one call to the next.
    EXPECT_EQ(0, validate("ORPort 9001").r);
    EXPECT_EQ(0, validate("ORPort 9001").r);
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_CONFIG,
                           "Based on detected system memory, MaxMemInQueues is set to 768 MB."));
}

/* FascistFirewall becomes Reachable*Addresses lines, each list closed by "reject *:*". */
TEST_F(Validate, FirewallOptionsBecomeReachableAddresses)
{
    or_options_t *o = nullptr;
    log_capture cap;
    (void)validate("FascistFirewall 1\nFirewallPorts 80,443", &o);
    ASSERT_NE(nullptr, o->ReachableAddresses);
    // All the ports go into one comma-separated line, and the closing reject follows as a separate
    // line. Policies are matched in order, so the reject has to come last or it would hide the
    // permitted ports.
    EXPECT_STREQ("*:80,*:443", o->ReachableAddresses->value);
    ASSERT_NE(nullptr, o->ReachableAddresses->next);
    EXPECT_STREQ("reject *:*", o->ReachableAddresses->next->value);
    EXPECT_EQ(nullptr, o->ReachableAddresses->next->next);
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_CONFIG, "\"ReachableAddresses *:80,*:443\""));
    /* Validating the same record again (a SETCONF copy) adds no second closing line. */
    char *msg = nullptr;
    (void)options_validate(nullptr, o, nullptr, 1, &msg);
    mox_free(msg);
    // The record already ends in the closing line from the first validation, and it must still be
    // the end of the list.
    EXPECT_EQ(nullptr, o->ReachableAddresses->next->next);
    or_options_free(o);

    // With FirewallPorts given but empty there are no ports to convert, so the two kinds of
    // connection get lists of their own: port 80 for directory connections and port 443 for OR
    // connections.
    o = nullptr;
    (void)validate("FascistFirewall 1\nFirewallPorts", &o);
    ASSERT_NE(nullptr, o->ReachableDirAddresses);
    EXPECT_STREQ("*:80", o->ReachableDirAddresses->value);
    ASSERT_NE(nullptr, o->ReachableORAddresses);
    EXPECT_STREQ("*:443", o->ReachableORAddresses->value);
    or_options_free(o);
}

/* A control port without any authentication method gets cookie authentication, with the
 * warning the configuration deserves and one saying what was done. */
TEST_F(Validate, ControlPortWithoutAuthenticationGetsCookies)
{
    or_options_t *o = nullptr;
    {
        // The inner block limits the capture to one configuration. The second part expects its own
        // counts, so the warnings of this part must not be included.
        log_capture cap;
        ASSERT_EQ(0, validate("ControlPort 9051", &o).r);
        EXPECT_EQ(1, o->CookieAuthentication);
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG,
                               "ControlPort is open, but no authentication method has been "
                               "configured."));
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, "Turning on CookieAuthentication"));
        or_options_free(o);
    }
    /* A non-local control port is judged as it will be opened: with authentication. */
    {
        log_capture cap;
        ASSERT_EQ(0, validate("ControlPort 0.0.0.0:9051", &o).r);
        // The port must remain set. Cookie authentication has to be turned on before the non-local
        // address is judged; in the opposite order the port would count as unauthenticated, and
        // the warning about closing it would apply. The address still earns its own warning.
        EXPECT_TRUE(o->ControlPort_set);
        EXPECT_EQ(1, o->CookieAuthentication);
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG,
                               "You have a ControlPort set to accept connections from a "
                               "non-local address."));
        EXPECT_EQ(0, cap.count(LOG_WARN, LD_CONFIG, "I'm closing your ControlPort for you"));
        or_options_free(o);
    }
    /* Without a control port, or with a password, nothing changes. */
    ASSERT_EQ(0, validate("ControlPort 0", &o).r);
    EXPECT_EQ(0, o->CookieAuthentication);
    or_options_free(o);
    // A well-formed hash: "16:" followed by 58 hexadecimal digits, so it gets past the length and
    // encoding rule that refuses "16:00". Having a password, the control port needs no cookie.
    ASSERT_EQ(0, validate("ControlPort 9051\nHashedControlPassword "
                          "16:00112233445566776000112233445566778899AABBCCDDEEFF00112233",
                          &o)
                     .r);
    EXPECT_EQ(0, o->CookieAuthentication);
    or_options_free(o);
}

/* Warnings that do not refuse. */
TEST_F(Validate, WarningsThatAccept)
{
    // Each text must avoid every refusal as well as cause its warning. The 7-minute voting
    // interval is 420 seconds and leaves 300 over in a day of 86400, while its delays add up to
    // 120, below half the interval. The expected line may be just the beginning of the message, as
    // with the relative path, where the rest depends on the working directory.
    struct {
        std::string text;
        int severity;
        std::string line;
    } cases[] = {
        {"DataDirectory relative/dir", LOG_WARN,
         "Path for DataDirectory (relative/dir) is relative and will resolve to "},
        {"ORPort 9001", LOG_NOTICE, "Your ContactInfo config option is not set."},
        {"SocksPort 0", LOG_WARN,
         "SocksPort, TransPort, NATDPort, DNSPort, and ORPort are all "
         "undefined"},
        {"ExcludeNodes abc\nStrictNodes 1", LOG_WARN,
         "You have asked to exclude certain relays from all positions"},
        {"RecommendedPackages bad", LOG_WARN,
         "Invalid RecommendedPackage line \"bad\" will be "
         "ignored"},
        {"Log notice syslog", LOG_WARN, "Syslog is not supported on this system. Sorry."},
        {"LearnCircuitBuildTimeout 0\nCircuitBuildTimeout 5", LOG_WARN,
         "CircuitBuildTimeout is shorter (5 seconds) than the recommended minimum (10 seconds)"},
        {"LearnCircuitBuildTimeout 0", LOG_NOTICE,
         "You disabled LearnCircuitBuildTimeout, but didn't a CircuitBuildTimeout."},
        {"HTTPProxy 127.0.0.1", LOG_WARN,
         "HTTPProxy configured, but no SOCKS proxy or HTTPS "
         "proxy configured."},
        {"CookieAuthFileGroupReadable 1", LOG_WARN,
         "CookieAuthFileGroupReadable is set, but will "
         "have no effect"},
        {"ORPort 9001\nBridgeRelay 1\nMyFamily abc", LOG_WARN,
         "Listing a family for a bridge relay is not supported"},
        {AUTHORITY, LOG_WARN,
         "You have used DirAuthority or AlternateDirAuthority to specify "
         "alternate directory authorities"},
        {"ServerTransportPlugin obfs4 exec /bin/true", LOG_NOTICE,
         "Mox is not configured as a relay but you specified a ServerTransportPlugin line "
         "(\"obfs4 exec /bin/true\")."},
        {"ServerTransportListenAddr obfs4 127.0.0.1:5000", LOG_NOTICE,
         "You need at least a single managed-proxy to specify a transport listen address."},
        {"ORPort 9001\nDirPort 9030\nConstrainedSockets 1", LOG_WARN,
         "You have requested constrained socket buffers while also serving directory entries"},
        {"V3AuthVotingInterval 7 minutes\nV3AuthVoteDelay 60\nV3AuthDistDelay 60", LOG_WARN,
         "V3AuthVotingInterval does not divide evenly into 24 hours."},
        {"PublishServerDescriptor 1,v3", LOG_WARN,
         "You have passed a list of multiple arguments to the PublishServerDescriptor option"},
        {"TestingMoxNetwork 1\n" + AUTHORITY, LOG_WARN, "TestingMoxNetwork is set."},
    };
    for (const auto &c : cases) {
        log_capture cap;
        const outcome got = validate(c.text);
        EXPECT_EQ(0, got.r) << c.text << ": " << got.msg;
        // The mask takes in both domains, because the table does not record which of them a rule
        // logs under. The severity has to fit, so a notice that turns into a warning fails the
        // test.
        EXPECT_EQ(1, cap.count(c.severity, LD_CONFIG | LD_GENERAL, c.line)) << c.text;
    }
}

TEST(ValidatePorts, CsvLists)
{
    smartlist_t *sl = smartlist_new();
    char *msg = nullptr;
    // A null list, meaning that the option was not given, is valid and needs no message.
    EXPECT_EQ(0, validate_ports_csv(nullptr, "X", &msg));
    // The list holds allocated copies of the pieces. Both values are the outermost valid ports, so
    // this covers the two ends of the range.
    smartlist_split_string(sl, "1,65535", ",", 0, 0);
    EXPECT_EQ(0, validate_ports_csv(sl, "X", &msg));
    // Allocated like the split pieces, because the loop at the end frees each entry in the same
    // way. It follows two valid ports, so the check has to go through the whole list to find it.
    smartlist_add(sl, mox_strdup("65536"));
    EXPECT_EQ(-1, validate_ports_csv(sl, "X", &msg));
    EXPECT_STREQ("Port '65536' out of range in X", msg);
    mox_free(msg);
    // The entries go first, since freeing the list alone would leave them allocated.
    SMARTLIST_FOREACH(sl, char *, cp, mox_free(cp));
    smartlist_free(sl);
}

/* Two listeners on one address and port would only fail when the second binds: validation
 * refuses them, naming both options. */
TEST_F(Validate, ListenersSharingAnAddressAndPortAreRefused)
{
    const struct {
        const char *text;
        const char *msg; /* null: accepted */
    } cases[] = {
        {"SocksPort 127.0.0.1:9050\nORPort 127.0.0.1:9050",
         "SocksPort and ORPort both use 127.0.0.1:9050."},
        {"SocksPort 9050\nSocksPort 127.0.0.1:9050",
         "SocksPort and SocksPort both use 127.0.0.1:9050."},
        {"SocksPort [::1]:9050\nControlPort [::1]:9050",
         "SocksPort and ControlPort both use [::1]:9050."},
        /* The wildcard address of a family covers every address of that family. */
        {"SocksPort 127.0.0.1:9100\nORPort 9100",
         "SocksPort and ORPort both use 127.0.0.1:9100 (ORPort listens on 0.0.0.0:9100)."},
        {"SocksPort [::]:9050\nControlPort [::1]:9050",
         "SocksPort and ControlPort both use [::1]:9050 (SocksPort listens on [::]:9050)."},
        {"ControlPort 127.0.0.1:9051\nSocksPort 9051",
         "SocksPort and ControlPort both use 127.0.0.1:9051."},
        /* Ports the system chooses, other addresses and families, UDP beside TCP, and ports
         * that are not listened on never collide. */
        {"SocksPort auto\nSocksPort auto\nControlPort auto", nullptr},
        {"SocksPort 127.0.0.1:9050\nSocksPort 127.0.0.2:9050", nullptr},
        {"SocksPort [::1]:9050\nORPort 9050", nullptr},
        {"SocksPort 127.0.0.1:9053\nDNSPort 127.0.0.1:9053", nullptr},
        {"ORPort 9001 NoListen\nORPort 127.0.0.1:9001 NoAdvertise", nullptr},
    };
    for (const auto &c : cases) {
        const outcome got = validate(c.text);
        if (c.msg) {
            EXPECT_EQ(-1, got.r) << c.text;
            EXPECT_EQ(c.msg, got.msg) << c.text;
        } else {
            // An accepted row guards against refusing too much, and the message is printed to show
            // which rule objected.
            EXPECT_EQ(0, got.r) << c.text << ": " << got.msg;
        }
    }
}
