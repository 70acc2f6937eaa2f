/* Tests of the Log lines, the MapAddress lines and the relay's own address. */
#define CONFIG_PRIVATE
#define CONFIG_SERVICES_PRIVATE
#define DI_OPS_PRIVATE
#include "or/config/config_services.h"

#include "common/address.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"
#include "or/app/app_options.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/or.h"
#include "or/stream/addressmap.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

// Parses configuration text, one option per line, into a fresh options record. The caller owns the
// record and releases it with or_options_free, as each test below does once per row.
or_options_t *record(const std::string &text)
{
    return test_options_from_text(text.c_str());
}

// Opens in binary mode so the bytes come back unchanged. A file that cannot be opened gives an
// empty string, not an error, so a caller has to look for text it expects.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* ---- Own-address look-ups under the test's control ---- */

const char *g_hostname = "testhost";
uint32_t g_resolved = 0;      /* 0: the name does not resolve */
uint32_t g_interface = 0;     /* 0: no interface address */
uint32_t g_interface6_v4 = 0; /* 0: no IPv4 interface address */

int fake_gethostname(char *name, size_t len)
{
    snprintf(name, len, "%s", g_hostname);
    return 0;
}
// Ignores the name, so a configured name such as "myhost" and the machine's own host name get the
// same answer. The output is written even on failure, when it becomes 0.
int fake_lookup(const char *, uint32_t *addr)
{
    *addr = g_resolved;
    return g_resolved ? 0 : -1;
}
int fake_interface(int, uint32_t *addr)
{
    *addr = g_interface;
    return g_interface ? 0 : -1;
}
int fake_interface6(int, sa_family_t, mox_addr_t *addr)
{
    mox_addr_from_ipv4h(addr, g_interface6_v4);
    return g_interface6_v4 ? 0 : -1;
}

uint32_t ip(const char *dotted)
{
    mox_addr_t a;
    EXPECT_EQ(AF_INET, mox_addr_parse(&a, dotted));
    return mox_addr_to_ipv4h(&a);
}

// The look-up hooks, the fake results and the last resolved address are process-wide, so they are
// put into a known state before each test and cleared after it. A test that needs an address sets
// the fake results itself; until then each source of an address fails.
class Services : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        install_test_options_once();
        // The hash key is shared by the whole process. A key another suite has already set is
        // kept, because entries hashed under it would no longer be found if it changed.
        if (!siphash_global_key_is_set()) {
            const sipkey k = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
            siphash_set_global_key(&k);
        }
    }
    void SetUp() override
    {
        const resolve_my_address_hooks_t hooks = {fake_gethostname, fake_lookup, fake_interface,
                                                  fake_interface6};
        resolve_my_address_set_hooks_for_testing(&hooks);
        g_hostname = "testhost";
        g_resolved = g_interface = g_interface6_v4 = 0;
        reset_last_resolved_addr();
    }
    void TearDown() override
    {
        resolve_my_address_set_hooks_for_testing(nullptr);
        reset_last_resolved_addr();
    }
};

} // namespace

// The granularity in milliseconds must divide 1000 or be a multiple of it, and any other value is
// rounded up to the next one that does. So 30 becomes 40 (1000 / 40 = 25), 41 becomes 50, 999
// becomes 1000 and 2001 becomes 3000.
TEST(LogGranularity, DivisorsAndMultiplesOfOneSecond)
{
    const struct {
        int in, out;
    } cases[] = {{1, 1},     {30, 40},    {7, 8},       {40, 40},     {41, 50},     {250, 250},
                 {300, 500}, {999, 1000}, {1000, 1000}, {1500, 2000}, {2000, 2000}, {2001, 3000}};
    for (const auto &c : cases)
        EXPECT_EQ(c.out, log_time_granularity_for(c.in)) << c.in;
}

TEST_F(Services, LogLinesAreCheckedAndInstalled)
{
    // The result and the warning are separate: a syslog target or an odd granularity is accepted
    // with a warning, while a malformed line is refused with one. A null warning means that no
    // warning at all may be logged. The final argument of 1 in the call below asks for a check
    // without installing anything.
    struct {
        const char *text;
        int result;
        const char *warning;
    } cases[] = {
        {"Log notice", 0, nullptr},
        {"Log info-err stderr", 0, nullptr},
        {"Log notice syslog", 0, "Syslog is not supported on this system. Sorry."},
        {"Log bogus stdout", -1, "Couldn't parse log levels in Log option 'Log bogus stdout'"},
        {"Log notice stdout extra", -1, "Bad syntax on file Log option 'Log notice stdout extra'"},
        {"Log notice file", -1, "Bad syntax on file Log option 'Log notice file'"},
        {"LogTimeGranularity 300 msec", 0,
         "Log time granularity '300' has to be either a divisor or a multiple of 1 second. "
         "Changing to '500'."},
        {"LogTimeGranularity 0", -1, "Log time granularity '0' has to be positive."},
    };
    for (const auto &c : cases) {
        or_options_t *o = record(c.text);
        // Created after the record is parsed and anew for each row, so the counts cover just what
        // options_init_logs logs for this row.
        log_capture cap;
        EXPECT_EQ(c.result, options_init_logs(nullptr, o, 1)) << c.text;
        if (c.warning)
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, c.warning)) << c.text;
        else
            EXPECT_EQ(0, cap.count_at(LOG_WARN)) << c.text;
        /* The option keeps its value; only the log layer gets the changed one. */
        if (!strcmp(c.text, "LogTimeGranularity 300 msec")) {
            EXPECT_EQ(300, o->LogTimeGranularity);
        }
        or_options_free(o);
    }
}

/* A file target is opened when the options are installed; it is emptied first only when asked
 * and when the line is new. */
TEST_F(Services, LogFilesAreTruncatedOnlyWhenNew)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal. Afterwards it holds the directory's path.
    char tmpl[] = "/tmp/mox_test_services.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string fname = std::string(tmpl) + "/mox.log";
    const std::string line = "Log notice file " + fname + "\nTruncateLogFile 1\n";
    or_options_t *o = record(line);
    // The same record serves as the new options in both rounds. With no old record the Log line is
    // new, so the file is emptied; with o as the old record too, the identical line was already
    // there and the earlier text must survive.
    struct {
        const or_options_t *old;
        bool kept;
    } cases[] = {{nullptr, false}, {o, true}};
    for (const auto &c : cases) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the log opens the file. Opening it this way also empties the file, which gives both
        // rounds the same starting content.
        std::ofstream(fname) << "earlier\n";
        // The mark and the later rollback_log_changes enclose the installation, so the file log
        // added in between does not stay on for the next round.
        mark_logs_temp();
        ASSERT_EQ(0, options_init_logs(c.old, o, 0));
        log_notice(LD_GENERAL, "into the file");
        rollback_log_changes();
        const std::string text = read_file(fname);
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a test for a prefix.
        EXPECT_EQ(c.kept, text.rfind("earlier\n", 0) == 0) << text;
        EXPECT_NE(std::string::npos, text.find("into the file"));
    }
    or_options_free(o);

    /* A file that cannot be opened is refused when installing, not when checking. */
    o = record("Log notice file /nonexistent/dir/mox.log");
    EXPECT_EQ(0, options_init_logs(nullptr, o, 1));
    mark_logs_temp();
    {
        log_capture cap;
        EXPECT_EQ(-1, options_init_logs(nullptr, o, 0));
        EXPECT_EQ(1,
                  cap.count(LOG_WARN, LD_CONFIG,
                            "Couldn't open file for 'Log notice file /nonexistent/dir/mox.log'"));
    }
    rollback_log_changes();
    or_options_free(o);
    std::filesystem::remove_all(tmpl);
}

TEST_F(Services, MapAddressLines)
{
    // A line that cannot be used is skipped with a warning instead of failing the call, which is
    // why the rows carry no result. A wildcard target needs a wildcard source, and a bare * is not
    // accepted as a wildcard.
    struct {
        const char *line;
        const char *warning;
    } cases[] = {
        {"MapAddress *.a.example *.b.example", nullptr},
        {"MapAddress c.example d.example extra words", "Ignoring extra arguments to MapAddress."},
        {"MapAddress x.example *.y.example",
         "MapAddress 'x.example *.y.example' failed: can only use wildcard (i.e. '*.') if 'from' "
         "address uses wildcard also. Ignoring."},
        {"MapAddress * z.example", "MapAddress '* z.example' failed: can't remap from or to *. "
                                   "Ignoring."},
        {"MapAddress e.example bad!name", "MapAddress 'e.example bad!name' failed: destination is "
                                          "invalid. Ignoring."},
        {"MapAddress lonely", "MapAddress 'lonely' has too few arguments. Ignoring."},
        {"MapAddress .dot.example f.example",
         "MapAddress '.dot.example f.example' is ambiguous - address starts with a'.'. Ignoring."},
    };
    for (const auto &c : cases) {
        or_options_t *o = record(c.line);
        log_capture cap;
        config_register_addressmaps(o);
        if (c.warning)
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, c.warning)) << c.line;
        else
            EXPECT_EQ(0, cap.count_at(LOG_WARN)) << c.line;
        or_options_free(o);
    }

    /* The lines are registered again each time: the earlier configured ones go. */
    or_options_t *o = record("MapAddress *.a.example *.b.example\nMapAddress c.example d.example");
    config_register_addressmaps(o);
    // The wildcard entry is found under the name without its "*." prefix.
    EXPECT_TRUE(addressmap_have_mapping("a.example", 0));
    EXPECT_TRUE(addressmap_have_mapping("c.example", 0));
    char buf[256] = "www.a.example";
    EXPECT_EQ(1, addressmap_rewrite(buf, sizeof(buf), AMR_FLAG_USE_MAPADDRESS, nullptr, nullptr));
    EXPECT_STREQ("www.b.example", buf);
    or_options_free(o);
    o = record("MapAddress c.example e.example");
    config_register_addressmaps(o);
    EXPECT_FALSE(addressmap_have_mapping("a.example", 0));
    strcpy(buf, "c.example");
    EXPECT_EQ(1, addressmap_rewrite(buf, sizeof(buf), AMR_FLAG_USE_MAPADDRESS, nullptr, nullptr));
    EXPECT_STREQ("e.example", buf);
    or_options_free(o);
    // The address map outlives the record it was filled from, so the entries are removed here to
    // keep them from later tests.
    addressmap_clear_configured();
}

/* How the relay's address is found, and when a private one is accepted. */
TEST_F(Services, OwnAddress)
{
    const std::string auth = "DirAuthority a orport=1 192.0.2.1:80 "
                             "0123456789ABCDEF0123456789ABCDEF01234567\n";
    struct {
        std::string text;
        const char *hostname;
        uint32_t resolved, interface, interface6;
        int result;
        const char *addr, *method, *reported_hostname, *warning;
    } cases[] = {
        {"Address 10.0.0.5\n" + auth, "h", 0, 0, 0, 0, "10.0.0.5", "CONFIGURED", nullptr, nullptr},
        {"Address 10.0.0.5", "h", 0, 0, 0, -1, nullptr, nullptr, nullptr,
         "Address '10.0.0.5' resolves to private IP address '10.0.0.5'. Mox servers that use the "
         "default DirAuthorities must have public IP addresses."},
        {"Address myhost\n" + auth, "h", ip("10.0.0.5"), 0, 0, -1, nullptr, nullptr, nullptr,
         "Address 'myhost' resolves to private IP address '10.0.0.5'. Please set the Address "
         "config option to be the IP address you want to use."},
        {"Address myhost", "h", ip("192.0.2.7"), 0, 0, 0, "192.0.2.7", "RESOLVED", "myhost",
         nullptr},
        {"Address myhost", "h", 0, 0, 0, -1, nullptr, nullptr, nullptr,
         "Could not resolve local Address 'myhost'. Failing."},
        {"", "box", ip("198.51.100.1"), 0, 0, 0, "198.51.100.1", "GETHOSTNAME", "box", nullptr},
        {"", "box", 0, ip("203.0.113.9"), 0, 0, "203.0.113.9", "INTERFACE", nullptr, nullptr},
        {"", "box", 0, 0, 0, -1, nullptr, nullptr, nullptr,
         "Could not get local interface IP address. Failing."},
        {"", "box", ip("192.168.1.2"), 0, ip("203.0.113.10"), 0, "203.0.113.10", "INTERFACE",
         nullptr, nullptr},
        {"", "box", ip("192.168.1.2"), 0, 0, -1, nullptr, nullptr, nullptr,
         "Could not get local interface IP address. Too bad."},
    };
    for (const auto &c : cases) {
        // Forgets the address found by the previous row; otherwise a failing row would still see
        // it in the check for 0 below.
        reset_last_resolved_addr();
        g_hostname = c.hostname;
        g_resolved = c.resolved;
        g_interface = c.interface;
        g_interface6_v4 = c.interface6;
        or_options_t *o = record(c.text);
        uint32_t addr = 0;
        const char *method = nullptr;
        // Receives an allocated string that this test frees. It is null when the address came from
        // a literal or an interface, and EXPECT_STREQ treats two null pointers as equal.
        char *hostname = nullptr;
        log_capture cap;
        EXPECT_EQ(c.result, resolve_my_address(LOG_WARN, o, &addr, &method, &hostname))
            << c.text << " / " << c.hostname;
        if (c.result == 0) {
            EXPECT_EQ(ip(c.addr), addr) << c.text;
            EXPECT_STREQ(c.method, method) << c.text;
            EXPECT_STREQ(c.reported_hostname, hostname) << c.text;
            EXPECT_EQ(addr, get_last_resolved_addr());
        } else {
            EXPECT_EQ(0u, get_last_resolved_addr());
        }
        // Unlike in the tables above, a null warning here skips the check and does not demand
        // silence.
        if (c.warning) {
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, c.warning)) << c.text;
        }
        mox_free(hostname);
        or_options_free(o);
    }
}

/* A changed address is announced; the same one again is not. */
TEST_F(Services, AddressChangesAreNoticed)
{
    or_options_t *o = record("Address 192.0.2.7");
    uint32_t addr = 0;
    log_capture cap;
    // SetUp cleared the last address, so this first result has nothing to differ from, and the
    // second call finds the same address again. Neither may be announced. The method and host name
    // outputs may be null.
    ASSERT_EQ(0, resolve_my_address(LOG_WARN, o, &addr, nullptr, nullptr));
    ASSERT_EQ(0, resolve_my_address(LOG_WARN, o, &addr, nullptr, nullptr));
    EXPECT_EQ(0, cap.count(LOG_NOTICE, LD_NET, "Your IP address seems to have changed"));
    or_options_free(o);
    o = record("Address 192.0.2.8");
    ASSERT_EQ(0, resolve_my_address(LOG_WARN, o, &addr, nullptr, nullptr));
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_NET,
                           "Your IP address seems to have changed to 192.0.2.8 "
                           "(METHOD=CONFIGURED). Updating."));
    or_options_free(o);

    /* With distinct subnets enforced, the relay's own /24 counts as local. */
    mox_addr_t a;
    get_options_mutable()->EnforceDistinctSubnets = 1;
    mox_addr_from_ipv4h(&a, ip("192.0.2.200"));
    EXPECT_TRUE(is_local_addr(&a));
    mox_addr_from_ipv4h(&a, ip("192.0.3.1"));
    EXPECT_FALSE(is_local_addr(&a));
    mox_addr_from_ipv4h(&a, ip("10.1.2.3"));
    EXPECT_TRUE(is_local_addr(&a));
    get_options_mutable()->EnforceDistinctSubnets = 0;
    mox_addr_from_ipv4h(&a, ip("192.0.2.200"));
    EXPECT_FALSE(is_local_addr(&a));
}
