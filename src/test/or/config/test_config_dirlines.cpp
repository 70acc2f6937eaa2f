/* The small line languages of DirAuthority, FallbackDir, Bridge and the transport options. */
#define TRANSPORTS_PRIVATE
#include "common/address.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/circuit/bridges.h"
#include "or/config/confparse.h"
#include "or/config/config.h"
#include "or/config/config_dirlines.h"
#include "or/or.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/routerlist.h"
#include "or/config/transports.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/config/bridge_line_st.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/dir_server_st.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Path shared by install_options and uninstall_options. Empty means that there is no directory to
// remove.
std::string g_datadir;

/* Installs a minimal options record with a fresh data directory of its own. */
void install_options()
{
    // A writable array is needed because mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/mox-test-dirlines-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    g_datadir = tmpl;
    install_test_options(g_datadir.c_str());
    /* Installing options adds the built-in servers; these tests start from none. */
    clear_dir_servers();
}

// The options are released before their directory is deleted. Passing an error_code makes a failed
// removal return quietly instead of throwing out of the tear-down, and the cleared path keeps a
// second call from deleting anything.
void uninstall_options()
{
    config_free_all();
    std::error_code ec;
    if (!g_datadir.empty())
        std::filesystem::remove_all(g_datadir, ec);
    g_datadir.clear();
}

// The two FP forms spell the same 20-byte digest, once as a single word of 40 hex digits and once
// as ten words of four. V3_HEX starts with different bytes, so a parser that mixed up the two
// digests would be noticed.
const char FP_HEX[] = "0123456789ABCDEF0123456789ABCDEF01234567";
const char FP_GROUPED[] = "0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567";
const char V3_HEX[] = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

std::string authority(const std::string &flags)
{
    return "moria9 " + flags + (flags.empty() ? "" : " ") + "127.0.0.1:80 " + FP_GROUPED;
}

// Frees the strings as well as the list that holds them. Null is accepted because the option
// parsers return null when a line is rejected or does not match.
void free_strings(smartlist_t *sl)
{
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, s, mox_free(s));
    smartlist_free(sl);
}

// Copies the strings, so the result stays valid after the list is freed. A null list and an empty
// one both give an empty vector, so a test that must tell them apart checks the pointer itself.
std::vector<std::string> as_vector(const smartlist_t *sl)
{
    std::vector<std::string> v;
    if (sl)
        SMARTLIST_FOREACH(sl, const char *, s, v.emplace_back(s));
    return v;
}

// Gives each test its own installed options and empties the process-wide lists afterwards. The
// parsers add servers, bridges and transports to those lists, and the tests count entries on the
// assumption that they start from none.
class DirLines : public ::testing::Test
{
  protected:
    /* Managed proxies read the installed options when they are kickstarted. */
    void SetUp() override { install_options(); }
    void TearDown() override
    {
        uninstall_options();
        clear_dir_servers();
        bridges_free_all();
        pt_free_all();
    }
    // Returns the sole trusted server, or null after recording a failure when the count is not
    // one. ASSERT macros cannot be used in a function that returns a value, so callers assert on
    // the result. The pointer is borrowed from the list and dies with clear_dir_servers.
    const dir_server_t *only_authority()
    {
        smartlist_t *l = router_get_trusted_dir_servers();
        EXPECT_EQ(1, smartlist_len(l));
        return smartlist_len(l) == 1 ? static_cast<const dir_server_t *>(smartlist_get(l, 0))
                                     : nullptr;
    }
};

} // namespace

/* ---- DirAuthority ---- */

TEST_F(DirLines, AuthorityWithEveryFlagIsAddedWithItsKindsAndPorts)
{
    std::string line = authority(std::string("orport=9001 weight=2.5 bridge no-v2 v3ident=") +
                                 V3_HEX + " ipv6=[::1]:9002");
    // NO_DIRINFO as the required type switches the filter off, and the final 0 asks for the server
    // to be added and not merely checked.
    ASSERT_EQ(0, parse_dir_authority_line(line.c_str(), NO_DIRINFO, 0));
    const dir_server_t *ds = only_authority();
    ASSERT_NE(nullptr, ds);
    EXPECT_STREQ("moria9", ds->nickname);
    EXPECT_EQ(80, ds->dir_port);
    EXPECT_EQ(9001, ds->or_port);
    EXPECT_EQ(9002, ds->ipv6_orport);
    EXPECT_DOUBLE_EQ(2.5, ds->weight);
    // The v3ident flag accounts for 0x64 and bridge adds its own bit. The exact comparison also
    // shows that no-v2 contributes no kind.
    EXPECT_EQ(0x64u | BRIDGE_DIRINFO, static_cast<unsigned>(ds->type));
    // Two hex digits make one byte, so the eight bytes compared here cover the first 16 digits of
    // the fingerprint.
    EXPECT_EQ(0, memcmp(ds->digest, "\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8));
    EXPECT_EQ(0, memcmp(ds->v3_identity_digest, "\xFE\xDC\xBA\x98\x76\x54\x32\x10", 8));
}

TEST_F(DirLines, RequiredTypeFiltersAndNarrowsTheKinds)
{
    std::string line = authority(std::string("orport=9001 v3ident=") + V3_HEX);
    // The line offers the kinds 0x64 and none of them is the required one. That is not an error:
    // the result is 0 and the line is simply passed over.
    EXPECT_EQ(0, parse_dir_authority_line(line.c_str(), BRIDGE_DIRINFO, 0));
    EXPECT_EQ(0, smartlist_len(router_get_trusted_dir_servers()));

    // The stored type is the overlap of what is offered and what is required: 0x64 & 0x74 is 0x64,
    // so the extra bit 0x10 in the request is not granted.
    ASSERT_EQ(0, parse_dir_authority_line(line.c_str(), static_cast<dirinfo_type_t>(0x74), 0));
    const dir_server_t *ds = only_authority();
    ASSERT_NE(nullptr, ds);
    EXPECT_EQ(0x64u, static_cast<unsigned>(ds->type));
    // Emptying the list leaves ds dangling until it is assigned again below. Without this step the
    // next call to only_authority would have to cope with the earlier entry.
    clear_dir_servers();

    ASSERT_EQ(0, parse_dir_authority_line(line.c_str(), V3_DIRINFO, 0));
    ds = only_authority();
    ASSERT_NE(nullptr, ds);
    EXPECT_EQ(static_cast<unsigned>(V3_DIRINFO), static_cast<unsigned>(ds->type));
}

TEST_F(DirLines, AuthorityValidateOnlyAddsNothing)
{
    std::string line = authority("bridge");
    EXPECT_EQ(0, parse_dir_authority_line(line.c_str(), NO_DIRINFO, 1));
    EXPECT_EQ(0, smartlist_len(router_get_trusted_dir_servers()));
}

// A flag that cannot be used costs one warning, and the server is still added with the default for
// that flag: port 0 or weight 1.0.
TEST_F(DirLines, AuthorityFlagWarningsThatKeepTheLine)
{
    struct row {
        std::string flags;
        const char *warning;
        uint16_t or_port;
        double weight;
        unsigned type;
    };
    // The spelling rules differ by flag. "Orport=7" and "BRIDGE" work in any case, but "WEIGHT=3"
    // is unrecognized. A weight of 0 is valid and is stored as 0.0, which sets it apart from the
    // default that a bad weight leaves.
    const row rows[] = {
        {"hs",
         "The DirAuthority options 'hs' and 'no-hs' are obsolete; you don't need them any "
         "more.",
         0, 1.0, 0},
        {"NO-HS", "are obsolete", 0, 1.0, 0},
        {"orport=0", "Invalid orport '0' on DirAuthority line.", 0, 1.0, 0},
        {"orport=65536", "Invalid orport '65536' on DirAuthority line.", 0, 1.0, 0},
        {"ORPORT=x", "Invalid orport 'x' on DirAuthority line.", 0, 1.0, 0},
        {"weight=-1", "Invalid weight '-1' on DirAuthority line.", 0, 1.0, 0},
        {"weight=abc", "Invalid weight 'abc' on DirAuthority line.", 0, 1.0, 0},
        {"WEIGHT=3", "Unrecognized flag 'WEIGHT=3' on DirAuthority line", 0, 1.0, 0},
        {"frobnicate", "Unrecognized flag 'frobnicate' on DirAuthority line", 0, 1.0, 0},
        {"ipv6=[::1]:1 ipv6=[::2]:2", "Redundant ipv6 addr/port on DirAuthority line", 0, 1.0, 0},
        {"Orport=7 weight=0 BRIDGE", nullptr, 7, 0.0, BRIDGE_DIRINFO},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        // Each row adds a server, so the list is emptied first or only_authority would find more
        // than one.
        clear_dir_servers();
        log_capture cap;
        std::string line = authority(r.flags);
        ASSERT_EQ(0, parse_dir_authority_line(line.c_str(), NO_DIRINFO, 0));
        if (r.warning) {
            // The expected text may be just a part of the message, as with "are obsolete".
            // Counting exactly one also catches a warning that is given twice.
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, r.warning));
        } else {
            // A row without a warning must log nothing at all at that level, whatever the text.
            EXPECT_EQ(0, cap.count_at(LOG_WARN));
        }
        const dir_server_t *ds = only_authority();
        ASSERT_NE(nullptr, ds);
        EXPECT_EQ(r.or_port, ds->or_port);
        EXPECT_DOUBLE_EQ(r.weight, ds->weight);
        EXPECT_EQ(r.type, static_cast<unsigned>(ds->type));
    }
}

TEST_F(DirLines, AuthorityRejects)
{
    struct row {
        std::string line;
        const char *warning;
    };
    // Fingerprint words are joined before their length is checked: nine groups of four are
    // reported as one string of 36 digits. The row ending in 456G has the full 40 characters,
    // passes the length check and fails at decoding. The ipv6 rows cover a missing port, an IPv4
    // address and text that is no address.
    const row rows[] = {
        {"", "No arguments on DirAuthority line."},
        {"   ", "No arguments on DirAuthority line."},
        {"moria9 bridge 127.0.0.1:80", "Too few arguments to DirAuthority line."},
        {"moria9", "Too few arguments to DirAuthority line."},
        {std::string("moria9 127.0.0.1:99999 ") + FP_HEX,
         "Error parsing DirAuthority address '127.0.0.1:99999'"},
        {std::string("moria9 127.0.0.1 ") + FP_HEX,
         "Missing port in DirAuthority address '127.0.0.1'"},
        {"moria9 127.0.0.1:80 0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123",
         "Key digest '0123456789ABCDEF0123456789ABCDEF0123' for DirAuthority is wrong length 36."},
        {"moria9 127.0.0.1:80 0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 456G",
         "Unable to decode DirAuthority key digest."},
        {authority("ipv6=[::1]"), "Bad ipv6 addr/port \"[::1]\" on DirAuthority line"},
        {authority("ipv6=127.0.0.1:80"),
         "Bad ipv6 addr/port \"127.0.0.1:80\" on DirAuthority line"},
        {authority("ipv6=[nonsense]:80"),
         "Bad ipv6 addr/port \"[nonsense]:80\" on DirAuthority line"},
        /* Without its v3 identity the line would name another kind of authority. */
        {authority("v3ident=ABCD"), "Bad v3 identity digest 'ABCD' on DirAuthority line"},
        {authority("v3ident=ZZDCBA9876543210FEDCBA9876543210FEDCBA98"), "Bad v3 identity digest"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        log_capture cap;
        // The call is made in acting mode, so the empty list checked below shows that a rejected
        // line leaves no half-made server behind.
        EXPECT_EQ(-1, parse_dir_authority_line(r.line.c_str(), NO_DIRINFO, 0));
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, r.warning));
        EXPECT_EQ(0, smartlist_len(router_get_trusted_dir_servers()));
    }
}

TEST_F(DirLines, AuthorityWithoutNicknameAndLowercaseFingerprint)
{
    // The nickname may be left out, in which case the line starts with the address and the record
    // holds a null name. With no flags the server is still added, with a type of 0.
    std::string line = std::string("127.0.0.1:80 ") + "0123456789abcdef0123456789abcdef01234567";
    ASSERT_EQ(0, parse_dir_authority_line(line.c_str(), NO_DIRINFO, 0));
    const dir_server_t *ds = only_authority();
    ASSERT_NE(nullptr, ds);
    EXPECT_EQ(nullptr, ds->nickname);
    EXPECT_EQ(0u, static_cast<unsigned>(ds->type));
}

/* ---- FallbackDir ---- */

TEST_F(DirLines, FallbackIsAddedWithItsOptions)
{
    // A fallback line has no nickname and gives its identity as id=. The unknown option future=1
    // is skipped without a warning, whereas an unknown DirAuthority flag is reported. IPV6 is
    // accepted in capitals.
    std::string line = std::string("127.0.0.1:80 orport=9001 id=") + FP_HEX +
                       " IPV6=[::1]:9002 weight=0.5 future=1";
    log_capture cap;
    ASSERT_EQ(0, parse_dir_fallback_line(line.c_str(), 0));
    EXPECT_EQ(0, cap.count_at(LOG_WARN));
    smartlist_t *all = router_get_fallback_dir_servers();
    ASSERT_EQ(1, smartlist_len(all));
    auto *ds = static_cast<const dir_server_t *>(smartlist_get(all, 0));
    EXPECT_EQ(80, ds->dir_port);
    EXPECT_EQ(9001, ds->or_port);
    EXPECT_EQ(9002, ds->ipv6_orport);
    EXPECT_DOUBLE_EQ(0.5, ds->weight);
    EXPECT_EQ(0, memcmp(ds->digest, "\x01\x23\x45\x67", 4));
    // Fallbacks and trusted authorities are reported by separate queries, and adding one here must
    // not make it a trusted authority.
    EXPECT_EQ(0, smartlist_len(router_get_trusted_dir_servers()));
}

TEST_F(DirLines, FallbackValidateOnlyAddsNothing)
{
    std::string line = std::string("127.0.0.1:80 orport=9001 id=") + FP_HEX;
    EXPECT_EQ(0, parse_dir_fallback_line(line.c_str(), 1));
    EXPECT_EQ(0, smartlist_len(router_get_fallback_dir_servers()));
}

TEST_F(DirLines, FallbackWarningsThatKeepTheLine)
{
    // The base is a complete valid line, so the single warning expected in each row can come from
    // the appended option alone.
    const std::string base = std::string("127.0.0.1:80 orport=9001 id=") + FP_HEX;
    struct row {
        std::string extra;
        const char *warning;
    };
    const row rows[] = {
        {"weight=x", "Invalid weight 'x' on FallbackDir line."},
        {"ipv6=[::1]:1 ipv6=[::2]:2", "Redundant ipv6 addr/port on FallbackDir line"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.extra);
        log_capture cap;
        std::string line = base + " " + r.extra;
        EXPECT_EQ(0, parse_dir_fallback_line(line.c_str(), 1));
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, r.warning));
    }
}

TEST_F(DirLines, FallbackRejects)
{
    const std::string id = std::string("id=") + FP_HEX;
    struct row {
        std::string line;
        const char *warning;
    };
    // A bad orport or id refuses a fallback, where a bad orport on a DirAuthority line merely
    // warns. ORPORT in capitals is not recognized, so that line is reported as lacking its port.
    // Exactly one address is required: both none and two are refused.
    const row rows[] = {
        {"127.0.0.1:80 " + id, "Missing orport on FallbackDir line"},
        {"127.0.0.1:80 orport=9001", "Missing identity on FallbackDir line"},
        {"127.0.0.1:80 orport=0 " + id, "Bad FallbackDir option \"orport=0\""},
        {"127.0.0.1:80 orport=70000 " + id, "Bad FallbackDir option \"orport=70000\""},
        {"127.0.0.1:80 ORPORT=9001 " + id, "Missing orport on FallbackDir line"},
        {"127.0.0.1:80 orport=9001 id=0123", "Bad FallbackDir option \"id=0123\""},
        {"127.0.0.1:80 orport=9001 id=ZZ23456789ABCDEF0123456789ABCDEF01234567",
         "Bad FallbackDir option"},
        {"orport=9001 " + id, "Couldn't parse FallbackDir line \"orport=9001 "},
        {"127.0.0.1:80 127.0.0.2:80 orport=9001 " + id, "Couldn't parse FallbackDir line"},
        {"nowhere.example:80 orport=9001 " + id,
         "Couldn't parse address:port nowhere.example:80 on FallbackDir line"},
        {"127.0.0.1:80 orport=9001 " + id + " ipv6=[::1]",
         "Bad ipv6 addr/port \"[::1]\" on FallbackDir line"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        log_capture cap;
        EXPECT_EQ(-1, parse_dir_fallback_line(r.line.c_str(), 0));
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, r.warning));
        EXPECT_EQ(0, smartlist_len(router_get_fallback_dir_servers()));
    }
}

TEST_F(DirLines, FallbackThatCannotBeMadeIsRefused)
{
    /* Fallbacks are IPv4 only: the record maker refuses an IPv6 address. */
    std::string line = std::string("[::1]:80 orport=9001 id=") + FP_HEX;
    // One capture spans both calls. The check accepts the line because its syntax is good, and the
    // failure appears when the acting call tries to make the record, so the total of one warning
    // belongs to the second call.
    log_capture cap;
    EXPECT_EQ(0, parse_dir_fallback_line(line.c_str(), 1));
    EXPECT_EQ(-1, parse_dir_fallback_line(line.c_str(), 0));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, "Couldn't create FallbackDir \"[::1]:80"));
}

/* ---- Bridge ---- */

TEST(BridgeLine, Accepted)
{
    // A null transport stands for a direct bridge, and empty socks_args means that the parsed
    // record must hold a null list.
    struct row {
        std::string line;
        const char *transport;
        const char *addr;
        uint16_t port;
        bool has_digest;
        std::vector<std::string> socks_args;
    };
    // A missing port becomes 443, with or without a transport. After a transport's address, a word
    // such as "cert=abc" is an argument and not a fingerprint, so the fingerprint may be left out.
    // The grouped fingerprint form appears here on a direct bridge line.
    const row rows[] = {
        {"127.0.0.1", nullptr, "127.0.0.1", 443, false, {}},
        {"127.0.0.1:9001", nullptr, "127.0.0.1", 9001, false, {}},
        {"[::1]:9001", nullptr, "::1", 9001, false, {}},
        {std::string("127.0.0.1:9001 ") + FP_HEX, nullptr, "127.0.0.1", 9001, true, {}},
        {std::string("127.0.0.1:9001 ") + FP_GROUPED, nullptr, "127.0.0.1", 9001, true, {}},
        {"obfs4 127.0.0.1:9001 cert=abc", "obfs4", "127.0.0.1", 9001, false, {"cert=abc"}},
        {"obfs4 127.0.0.1", "obfs4", "127.0.0.1", 443, false, {}},
        {std::string("obfs4 127.0.0.1:9001 ") + FP_HEX + " cert=abc iat-mode=0",
         "obfs4",
         "127.0.0.1",
         9001,
         true,
         {"cert=abc", "iat-mode=0"}},
        {std::string("obfs4 127.0.0.1:9001 ") + FP_HEX, "obfs4", "127.0.0.1", 9001, true, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        log_capture cap;
        bridge_line_t *bl = parse_bridge_line(r.line.c_str());
        ASSERT_NE(nullptr, bl);
        EXPECT_EQ(0, cap.count_at(LOG_WARN));
        if (r.transport) {
            EXPECT_STREQ(r.transport, bl->transport_name);
        } else {
            EXPECT_EQ(nullptr, bl->transport_name);
        }
        EXPECT_STREQ(r.addr, fmt_addr(&bl->addr));
        EXPECT_EQ(r.port, bl->port);
        // The record has no separate flag for a missing fingerprint. It shows as a digest of zero
        // bytes.
        EXPECT_EQ(r.has_digest, !mox_digest_is_zero(bl->digest));
        if (r.has_digest) {
            EXPECT_EQ(0, memcmp(bl->digest, "\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8));
        }
        if (r.socks_args.empty()) {
            EXPECT_EQ(nullptr, bl->socks_args);
        } else {
            EXPECT_EQ(r.socks_args, as_vector(bl->socks_args));
        }
        // The freeing macro also sets its argument to null, which the next check relies on. The
        // underscored function called after the loop does the freeing itself and must accept null.
        bridge_line_free(bl);
        EXPECT_EQ(nullptr, bl);
    }
    bridge_line_free_(nullptr);
}

TEST(BridgeLine, Rejects)
{
    struct row {
        std::string line;
        const char *warning;
    };
    // An empty line and a lone transport name fail at different steps and have different messages.
    // After a transport's address, "0123" has no "=", so it is taken for a fingerprint and fails
    // on its length. Words after that must be k=v with a non-empty key.
    const row rows[] = {
        {"", "Too few arguments to Bridge line."},
        {"obfs4", "Too few items to Bridge line."},
        {"127.0.0.1:99999", "Error parsing Bridge address '127.0.0.1:99999'"},
        {"obfs4 bridge.example", "Error parsing Bridge address 'bridge.example'"},
        {"127.0.0.1:9001 0123", "Key digest for Bridge is wrong length."},
        {"127.0.0.1:9001 ZZ23456789ABCDEF0123456789ABCDEF01234567",
         "Unable to decode Bridge key digest."},
        {"obfs4 127.0.0.1:9001 0123", "Key digest for Bridge is wrong length."},
        {"obfs4 127.0.0.1:9001 cert=abc notkv", "'notkv' is not a k=v item."},
        {std::string("obfs4 127.0.0.1:9001 ") + FP_HEX + " =novalue",
         "'=novalue' is not a k=v item."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        log_capture cap;
        EXPECT_EQ(nullptr, parse_bridge_line(r.line.c_str()));
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, r.warning));
    }
}

TEST(BridgeLine, SocksArgumentsAreBoundedByWhatSocks5CanCarry)
{
    /* "k=" plus the value joined with ";" must fit a SOCKS5 user name and password. */
    std::string fits = "obfs4 127.0.0.1:9001 k=" + std::string(508, 'a');
    // SOCKS5 allows 255 bytes each for user name and password, 510 together. "k=" takes two of
    // them, so 508 letters fill the space exactly.
    bridge_line_t *bl = parse_bridge_line(fits.c_str());
    ASSERT_NE(nullptr, bl);
    bridge_line_free(bl);

    // One letter more makes 2 + 509 = 511 bytes, the number quoted in the warning.
    std::string too_long = "obfs4 127.0.0.1:9001 k=" + std::string(509, 'a');
    log_capture cap;
    EXPECT_EQ(nullptr, parse_bridge_line(too_long.c_str()));
    EXPECT_EQ(
        1, cap.count(LOG_WARN, LD_CONFIG, "SOCKS arguments can't be more than 510 bytes (511)."));
}

/* ---- Transport plugins ---- */

TEST_F(DirLines, TransportPluginRejects)
{
    or_options_t *opts = options_new();
    struct row {
        std::string line;
        int server;
        const char *warning;
    };
    // Names are split at commas and checked one by one, so "a,9b" is refused for 9b alone. The
    // type words are case-sensitive and depend on the side: clients use socks4 or socks5, servers
    // use proxy. An external proxy serves a single transport and must state its port.
    const row rows[] = {
        {"obfs4 exec", 0, "Too few arguments on ClientTransportPlugin line."},
        {"obfs4 proxy", 1, "Too few arguments on ServerTransportPlugin line."},
        {"obfs-4 exec /bin/true", 0, "Transport name is not a C identifier (obfs-4)."},
        {"a,9b exec /bin/true", 1, "Transport name is not a C identifier (9b)."},
        {"obfs4 socks6 127.0.0.1:5000", 0, "Strange ClientTransportPlugin type 'socks6'"},
        {"obfs4 proxy 127.0.0.1:5000", 0, "Strange ClientTransportPlugin type 'proxy'"},
        {"obfs4 socks5 127.0.0.1:5000", 1, "Strange ServerTransportPlugin type 'socks5'"},
        {"obfs4 EXEC /bin/true", 0, "Strange ClientTransportPlugin type 'EXEC'"},
        {"a,b socks5 127.0.0.1:5000", 0,
         "You can't have an external proxy with more than one transport."},
        {"a,b proxy 127.0.0.1:5000", 1,
         "You can't have an external proxy with more than one transport."},
        {"obfs4 socks5 127.0.0.1:99999", 0, "Error parsing transport address '127.0.0.1:99999'"},
        {"obfs4 socks4 127.0.0.1", 0, "Transport address '127.0.0.1' has no port."},
        {"obfs4 proxy 127.0.0.1", 1, "Transport address '127.0.0.1' has no port."},
    };
    for (const row &r : rows) {
        // Both modes must refuse with the same single warning. A configuration that passes the
        // check is then not turned down later for a syntax reason when it is acted on.
        for (int validate_only = 0; validate_only <= 1; ++validate_only) {
            SCOPED_TRACE(r.line + (validate_only ? " (check)" : " (act)"));
            log_capture cap;
            EXPECT_EQ(-1, parse_transport_line(opts, r.line.c_str(), validate_only, r.server));
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, r.warning));
        }
    }
    // Half of the calls above were in acting mode, so an empty list shows that none of them
    // registered a transport before failing.
    EXPECT_EQ(0, smartlist_len(pt_get_transport_list_()));
    or_options_free(opts);
}

TEST_F(DirLines, ClientExternalProxyRefusedBesideAnotherProxy)
{
    const char *const proxy_types[] = {"Socks4Proxy", "Socks5Proxy", "HTTPSProxy"};
    for (const char *which : proxy_types) {
        SCOPED_TRACE(which);
        or_options_t *opts = options_new();
        // The string is handed to one of the three members below, and or_options_free releases it
        // with the record.
        char *value = mox_strdup("127.0.0.1:1080");
        if (!strcmp(which, "Socks4Proxy"))
            opts->Socks4Proxy = value;
        else if (!strcmp(which, "Socks5Proxy"))
            opts->Socks5Proxy = value;
        else
            opts->HTTPSProxy = value;
        log_capture cap;
        // The conflict is found in check mode already. It depends on the opts passed in, not on
        // the installed options.
        EXPECT_EQ(-1, parse_transport_line(opts, "obfs4 socks5 127.0.0.1:5000", 1, 0));
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG,
                               "You have configured an external proxy with another proxy type. "
                               "(Socks4Proxy|Socks5Proxy|HTTPSProxy)"));
        /* A server line does not go through the outgoing proxy. */
        EXPECT_EQ(0, parse_transport_line(opts, "obfs4 proxy 127.0.0.1:5000", 1, 1));
        or_options_free(opts);
    }
}

TEST_F(DirLines, ManagedProxiesAreRefusedInSandboxMode)
{
    or_options_t *opts = options_new();
    // The sandbox setting is read from the record given to the parser, so the installed options
    // need no change.
    opts->Sandbox = 1;
    log_capture cap;
    EXPECT_EQ(-1, parse_transport_line(opts, "obfs4 exec /bin/true", 1, 1));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG,
                           "Managed proxies are not compatible with Sandbox mode."
                           "(ServerTransportPlugin line was \"obfs4 exec /bin/true\")"));
    or_options_free(opts);
}

TEST_F(DirLines, ClientExternalProxiesAreRegistered)
{
    or_options_t *opts = options_new();
    // Check mode comes first and the lookup after it must find nothing. Done the other way round,
    // the registered transport would hide a check that acts.
    ASSERT_EQ(0, parse_transport_line(opts, "obfs4 socks5 127.0.0.1:5000", 1, 0));
    EXPECT_EQ(nullptr, transport_get_by_name("obfs4"));

    log_capture cap;
    // The leading blank is deliberate: spaces before the transport name must not become part of
    // it.
    ASSERT_EQ(0, parse_transport_line(opts, " obfs4 socks5 127.0.0.1:5000", 0, 0));
    ASSERT_EQ(0, parse_transport_line(opts, "meek socks4 127.0.0.1:5001", 0, 0));
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_DIR, "Transport 'obfs4' at 127.0.0.1:5000."));
    const transport_t *t = transport_get_by_name("obfs4");
    ASSERT_NE(nullptr, t);
    // The number is not the SOCKS protocol version: a socks5 line is stored as 3 and a socks4 line
    // as 2.
    EXPECT_EQ(3, t->socks_version);
    EXPECT_EQ(5000, t->port);
    t = transport_get_by_name("meek");
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(2, t->socks_version);

    /* A server line with an external proxy is only announced. */
    ASSERT_EQ(0, parse_transport_line(opts, "srv proxy 127.0.0.1:5002", 0, 1));
    // The capture has been open since before the client lines, so the text must name the server
    // transport to be counted here.
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_DIR, "Server transport 'srv' at 127.0.0.1:5002."));
    EXPECT_EQ(nullptr, transport_get_by_name("srv"));
    or_options_free(opts);
}

TEST_F(DirLines, ClientExecLineIsLaunchedOnlyWhenABridgeNeedsIt)
{
    or_options_t *opts = options_new();
    const char *line = "obfs4,meek exec /usr/bin/obfs4proxy --log x";
    log_capture cap;
    // No bridge is configured yet, so neither transport is needed. The line still counts as good:
    // the result is 0 and the reason is logged at info level.
    ASSERT_EQ(0, parse_transport_line(opts, line, 0, 0));
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_GENERAL,
                           "Pluggable transport proxy (obfs4,meek exec /usr/bin/obfs4proxy --log "
                           "x) does not provide any needed transports and will not be launched."));
    smartlist_t *mps = pt_get_managed_proxy_list_();
    // Before a first proxy is added the list may be absent or empty, and both are accepted.
    EXPECT_TRUE(!mps || smartlist_len(mps) == 0);

    bridge_line_t *bl = parse_bridge_line("meek 127.0.0.1:9001");
    ASSERT_NE(nullptr, bl);
    // The record is handed to the bridge list and not used again in this test.
    bridge_add_from_config(bl);
    // The same line now has an effect. The bridge needs meek alone, but one needed transport is
    // enough to launch the proxy, and it is asked for both names in the order of the line.
    ASSERT_EQ(0, parse_transport_line(opts, line, 0, 0));
    mps = pt_get_managed_proxy_list_();
    ASSERT_NE(nullptr, mps);
    ASSERT_EQ(1, smartlist_len(mps));
    auto *mp = static_cast<const managed_proxy_t *>(smartlist_get(mps, 0));
    EXPECT_EQ(0, mp->is_server);
    // argv holds the program path followed by its arguments and ends with a null entry. The
    // transport names and the word exec are not part of it.
    ASSERT_NE(nullptr, mp->argv[0]);
    EXPECT_STREQ("/usr/bin/obfs4proxy", mp->argv[0]);
    EXPECT_STREQ("--log", mp->argv[1]);
    EXPECT_STREQ("x", mp->argv[2]);
    EXPECT_EQ(nullptr, mp->argv[3]);
    EXPECT_EQ((std::vector<std::string>{"obfs4", "meek"}), as_vector(mp->transports_to_launch));
    or_options_free(opts);
}

TEST_F(DirLines, ServerExecLineIsKickstartedAndCheckOnlyDoesNothing)
{
    or_options_t *opts = options_new();
    // Check mode must not create a proxy, so the list is examined before the acting call adds one.
    ASSERT_EQ(0, parse_transport_line(opts, "obfs4 exec /usr/bin/obfs4proxy", 1, 1));
    smartlist_t *mps = pt_get_managed_proxy_list_();
    EXPECT_TRUE(!mps || smartlist_len(mps) == 0);
    // Unlike a client line, this one starts its proxy although no bridge is configured.
    ASSERT_EQ(0, parse_transport_line(opts, "obfs4 exec /usr/bin/obfs4proxy", 0, 1));
    mps = pt_get_managed_proxy_list_();
    ASSERT_NE(nullptr, mps);
    ASSERT_EQ(1, smartlist_len(mps));
    EXPECT_EQ(1, static_cast<const managed_proxy_t *>(smartlist_get(mps, 0))->is_server);
    or_options_free(opts);
}

/* ---- ServerTransportListenAddr and ServerTransportOptions ---- */

TEST(ServerTransportLines, ListenAddr)
{
    struct row {
        const char *line;
        const char *transport;
        const char *expected;
        const char *warning;
    };
    // A null transport accepts a line for any name. Otherwise the whole name must match: "obfs"
    // does not select an "obfs4" line. A line for another transport gives null without a warning,
    // while a malformed one gives null with a warning.
    const row rows[] = {
        {"obfs4 127.0.0.1:5000", "obfs4", "127.0.0.1:5000", nullptr},
        {"obfs4 [::1]:5000", nullptr, "[::1]:5000", nullptr},
        {"obfs4 127.0.0.1:5000", "meek", nullptr, nullptr},
        {"obfs4 127.0.0.1:5000", "obfs", nullptr, nullptr},
        {"obfs4", "obfs4", nullptr, "Too few arguments on ServerTransportListenAddr line."},
        {"", nullptr, nullptr, "Too few arguments on ServerTransportListenAddr line."},
        {"obfs4 127.0.0.1", "obfs4", nullptr,
         "Error parsing ServerTransportListenAddr address '127.0.0.1'"},
        {"obfs4 127.0.0.1:70000", "obfs4", nullptr,
         "Error parsing ServerTransportListenAddr address '127.0.0.1:70000'"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        log_capture cap;
        char *got = get_bindaddr_from_transport_listen_line(r.line, r.transport);
        if (r.expected) {
            EXPECT_STREQ(r.expected, got);
        } else {
            EXPECT_EQ(nullptr, got);
        }
        if (r.warning) {
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, r.warning));
        } else {
            EXPECT_EQ(0, cap.count_at(LOG_WARN));
        }
        // The address is returned as a string that the caller owns.
        mox_free(got);
    }
}

TEST(ServerTransportLines, Options)
{
    struct row {
        const char *line;
        const char *transport;
        std::vector<std::string> expected; /* empty: null */
        const char *warning;
    };
    // A value may be empty, as in "k=", but a key may not, as in "=x". One broken item discards
    // the entire line, so the good cert=abc before it is not returned either.
    const row rows[] = {
        {"obfs4 cert=abc iat-mode=1", "obfs4", {"cert=abc", "iat-mode=1"}, nullptr},
        {"obfs4 k=", nullptr, {"k="}, nullptr},
        {"obfs4 cert=abc", "meek", {}, nullptr},
        {"obfs4", nullptr, {}, "Too few arguments on ServerTransportOptions line."},
        {"obfs4 cert=abc broken", "obfs4", {}, "\"broken\" is not a k=v value."},
        {"obfs4 =x", nullptr, {}, "\"=x\" is not a k=v value."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        log_capture cap;
        smartlist_t *got = get_options_from_transport_options_line(r.line, r.transport);
        if (r.expected.empty()) {
            EXPECT_EQ(nullptr, got);
        } else {
            EXPECT_EQ(r.expected, as_vector(got));
        }
        if (r.warning) {
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, r.warning));
        } else {
            EXPECT_EQ(0, cap.count_at(LOG_WARN));
        }
        free_strings(got);
    }
}

TEST(ServerTransportLines, LookUpsInTheCurrentOptions)
{
    // These tests have no fixture, so the options are installed by hand and must be removed at the
    // end of the body.
    install_options();
    or_options_t *cur = get_options_mutable();
    config_line_append(&cur->ServerTransportListenAddr, "ServerTransportListenAddr",
                       "meek 127.0.0.1:1");
    // A matching line whose address cannot be read must not end the search. The two good lines
    // after it show which one is then chosen.
    config_line_append(&cur->ServerTransportListenAddr, "ServerTransportListenAddr", "obfs4 bad");
    config_line_append(&cur->ServerTransportListenAddr, "ServerTransportListenAddr",
                       "obfs4 127.0.0.1:2");
    config_line_append(&cur->ServerTransportListenAddr, "ServerTransportListenAddr",
                       "obfs4 127.0.0.1:3");
    config_line_append(&cur->ServerTransportOptions, "ServerTransportOptions", "meek a=1");
    config_line_append(&cur->ServerTransportOptions, "ServerTransportOptions", "obfs4 b=2 c=3");
    config_line_append(&cur->ServerTransportOptions, "ServerTransportOptions", "obfs4 d=4");

    // The meek line is passed over, "obfs4 bad" yields no address, and the first usable line gives
    // port 2. The later line with port 3 has no say.
    char *addr = get_transport_bindaddr_from_config("obfs4");
    EXPECT_STREQ("127.0.0.1:2", addr);
    mox_free(addr);
    EXPECT_EQ(nullptr, get_transport_bindaddr_from_config("scramble"));

    // Options are not merged across lines: the first obfs4 line supplies b=2 and c=3, and d=4 from
    // the second one is left out.
    smartlist_t *opts = get_options_for_server_transport("obfs4");
    EXPECT_EQ((std::vector<std::string>{"b=2", "c=3"}), as_vector(opts));
    free_strings(opts);
    EXPECT_EQ(nullptr, get_options_for_server_transport("scramble"));
    uninstall_options();
}

/* ---- Truncation sweep ---- */

TEST_F(DirLines, EveryPrefixOfAGoodLineIsHandledCleanly)
{
    // The sweep cuts each sample line at every length from nothing to the full text. A shorter
    // prefix may be a good line too, for example the fallback line without its weight, so success
    // is required just for the full length.
    or_options_t *opts = options_new();
    // The obsolete hs flag is included on purpose: it logs a warning, yet the full line must still
    // return 0.
    const std::string authority_line = authority(
        std::string("orport=9001 weight=2 bridge no-v2 hs v3ident=") + V3_HEX + " ipv6=[::1]:9002");
    const std::string fallback_line =
        std::string("127.0.0.1:80 orport=9001 id=") + FP_HEX + " ipv6=[::1]:9002 weight=3";
    const std::string bridge_line =
        std::string("obfs4 127.0.0.1:9001 ") + FP_HEX + " cert=abc iat-mode=0";
    const std::string plain_bridge_line = std::string("127.0.0.1:9001 ") + FP_GROUPED;
    const std::string client_line = "obfs4 socks5 127.0.0.1:5000";
    const std::string server_line = "obfs4,meek exec /usr/bin/obfs4proxy --enableLogging";
    const std::string listen_line = "obfs4 127.0.0.1:5000";
    const std::string options_line = "obfs4 cert=abc iat-mode=1";

    log_capture cap; /* keeps the expected warnings off the terminal */
    // The bound is inclusive so that the last round parses the uncut line. Check mode keeps the
    // accepted prefixes from adding servers.
    for (size_t n = 0; n <= authority_line.size(); ++n) {
        std::string p = authority_line.substr(0, n);
        int r = parse_dir_authority_line(p.c_str(), NO_DIRINFO, 1);
        EXPECT_TRUE(r == 0 || r == -1) << p;
        if (n == authority_line.size()) {
            EXPECT_EQ(0, r);
        }
    }
    for (size_t n = 0; n <= fallback_line.size(); ++n) {
        std::string p = fallback_line.substr(0, n);
        int r = parse_dir_fallback_line(p.c_str(), 1);
        EXPECT_TRUE(r == 0 || r == -1) << p;
        if (n == fallback_line.size()) {
            EXPECT_EQ(0, r);
        }
    }
    for (const std::string *line : {&bridge_line, &plain_bridge_line}) {
        for (size_t n = 0; n <= line->size(); ++n) {
            std::string p = line->substr(0, n);
            bridge_line_t *bl = parse_bridge_line(p.c_str());
            if (n == line->size()) {
                EXPECT_NE(nullptr, bl);
            }
            if (bl) {
                EXPECT_NE(0, bl->port) << p;
                if (bl->socks_args) {
                    EXPECT_GT(smartlist_len(bl->socks_args), 0);
                }
            }
            // bl is null for a rejected prefix, which the freeing macro has to accept.
            bridge_line_free(bl);
        }
    }
    for (size_t n = 0; n <= client_line.size(); ++n) {
        std::string p = client_line.substr(0, n);
        int r = parse_transport_line(opts, p.c_str(), 1, 0);
        EXPECT_TRUE(r == 0 || r == -1) << p;
        if (n == client_line.size()) {
            EXPECT_EQ(0, r);
        }
    }
    for (size_t n = 0; n <= server_line.size(); ++n) {
        std::string p = server_line.substr(0, n);
        // An exec line in acting mode would start a proxy. Check mode parses the same text without
        // doing so.
        int r = parse_transport_line(opts, p.c_str(), 1, 1);
        EXPECT_TRUE(r == 0 || r == -1) << p;
        if (n == server_line.size()) {
            EXPECT_EQ(0, r);
        }
    }
    for (size_t n = 0; n <= listen_line.size(); ++n) {
        std::string p = listen_line.substr(0, n);
        // With a null transport name, prefixes that cut the name short, such as "obf", are not
        // filtered out before the rest of the line is parsed.
        char *got = get_bindaddr_from_transport_listen_line(p.c_str(), nullptr);
        if (n == listen_line.size()) {
            EXPECT_STREQ("127.0.0.1:5000", got);
        }
        mox_free(got);
    }
    for (size_t n = 0; n <= options_line.size(); ++n) {
        std::string p = options_line.substr(0, n);
        smartlist_t *got = get_options_from_transport_options_line(p.c_str(), nullptr);
        // A rejected prefix must be reported as null and not as an empty list, so a list that is
        // returned has at least one item.
        if (got) {
            EXPECT_GT(smartlist_len(got), 0) << p;
        }
        if (n == options_line.size()) {
            EXPECT_EQ(2, got ? smartlist_len(got) : 0);
        }
        free_strings(got);
    }
    // Each parser with a check mode was called in it, so many accepted prefixes later the server
    // and transport lists must still be empty.
    EXPECT_EQ(0, smartlist_len(router_get_trusted_dir_servers()));
    EXPECT_EQ(0, smartlist_len(pt_get_transport_list_()));
    or_options_free(opts);
}
