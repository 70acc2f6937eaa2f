/*
 * Checks the GeoIP code end to end: loading IPv4 and IPv6 range files, answering lookups, counting
 * clients, tracking directory requests and writing the statistics blocks. The fixtures build on
 * one another: the base one supplies a temporary folder and test options, the next adds loaded
 * tables and a fake clock, then come bridge statistics, and last a control connection on a socket
 * pair. The tables, client counts, requests and options are process-wide state, so each layer sets
 * up after its parent and tears down before it. Tests feed in addresses or requests at chosen
 * times and compare the resulting text exactly, including its rounding and order.
 */
#define GEOIP_PRIVATE
#define CONTROL_EVENTS_PRIVATE
#include "or/history/geoip.h"

#include <gtest/gtest.h>

#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/util.h"
#include "or/app/app_options.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/compat_threads.h"
#include "common/util_time.h"
#include <event2/event.h>
#include <sys/stat.h>
#include <vector>
#include "support/log_capture.h"
#include "support/test_options.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

// Must stay above the two paths built from it: namespace-scope objects in one source file are
// initialized in the order of their definitions.
const std::string kFixtures = std::string(MOX_SOURCE_DIR) + "/src/test/fixtures/geoip/";
const std::string kGeoip = kFixtures + "geoip";
const std::string kGeoip6 = kFixtures + "geoip6";

// Gives each test its own temporary folder and fresh options. No GeoIP file is loaded here, so a
// test or a derived fixture chooses which families have a table.
class GeoipTest : public ::testing::Test
{
  protected:
    std::string dir_;
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/mox_geoip_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        install_test_siphash_key();
        // A fatal assertion inside a helper returns from that helper alone; this wrapper makes
        // such a failure stop SetUp too. The data folder is only named here, not created:
        // GeoipStatsTest makes it with mkdir, which would fail if it already existed.
        ASSERT_NO_FATAL_FAILURE(install_test_options((dir_ + "/data").c_str()));
    }
    void TearDown() override
    {
        geoip_free_all();
        config_free_all();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // Creates the file in the test's folder and returns its full path. Reusing a name replaces the
    // old text, which ReloadOnChangedOption relies on to change a file behind the loader's back.
    std::string write(const char *name, const std::string &text)
    {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(nullptr, f);
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
    /* The code of an address text as the tables answer it, or "-1" when no table answers. */
    static std::string code_of(const char *address)
    {
        mox_addr_t addr;
        EXPECT_GT(mox_addr_parse(&addr, address), 0) << address;
        const int c = geoip_get_country_by_addr(&addr);
        return c < 0 ? "-1" : geoip_get_country_name((country_t)c);
    }
};

// A file that cannot be opened gives an empty string, not a failure. Tests use that to show that a
// statistics file has not been written yet, but it also means a missing file and an empty one look
// the same.
std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Computes the expected digest independently of the loader, from the raw bytes of the file.
std::string sha1_hex(const std::string &bytes)
{
    char d[DIGEST_LEN];
    crypto_digest_t *dg = crypto_digest_new();
    crypto_digest_add_bytes(dg, bytes.data(), bytes.size());
    crypto_digest_get_digest(dg, d, DIGEST_LEN);
    crypto_digest_free(dg);
    // The extra byte holds the terminating NUL, which the conversion to std::string on return
    // needs to find the end.
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), d, DIGEST_LEN);
    return hex;
}

TEST_F(GeoipTest, NothingLoaded)
{
    EXPECT_FALSE(geoip_is_loaded(AF_INET));
    EXPECT_FALSE(geoip_is_loaded(AF_INET6));
    EXPECT_EQ("-1", code_of("192.0.2.1"));
    EXPECT_EQ("-1", code_of("2001:db8::1"));
    EXPECT_EQ(-1, geoip_get_country("us"));
    EXPECT_STREQ("??", geoip_get_country_name(0));
    /* Asking for the count creates the list with only the unknown country. */
    EXPECT_EQ(1, geoip_get_n_countries());
    // Number 0 belongs to the unknown country. Creating the list does not count as loading a
    // table, hence the check that follows.
    EXPECT_EQ(0, geoip_get_country("??"));
    EXPECT_FALSE(geoip_is_loaded(AF_INET));
}

TEST_F(GeoipTest, LookupsAtRangeEdges)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
    ASSERT_EQ(0, geoip_load_file(AF_INET6, kGeoip6.c_str()));
    EXPECT_TRUE(geoip_is_loaded(AF_INET));
    EXPECT_TRUE(geoip_is_loaded(AF_INET6));
    const struct {
        const char *addr;
        const char *code;
    } cases[] = {
        {"192.0.2.0", "us"},       {"192.0.2.1", "us"},
        {"192.0.2.127", "us"},     {"192.0.2.128", "de"}, /* quoted form, upper case */
        {"192.0.2.255", "de"},     {"198.51.100.0", "de"},
        {"198.51.100.255", "de"},  {"198.51.101.0", "??"},
        {"192.0.1.255", "??"},     {"203.0.113.99", "fr"}, /* leading white space */
        {"203.0.113.100", "??"},   /* quoted form without the final comma */
        {"203.0.113.115", "??"},   /* high below low */
        {"0.0.0.0", "??"},         {"255.255.255.255", "??"},
        {"2001:db8::", "nl"},      {"2001:db8:0:ffff:ffff:ffff:ffff:ffff", "nl"},
        {"2001:db8:1::", "??"},    /* a three-letter code */
        {"2001:db8:2::", "se"},    {"2001:db8:2:ffff:ffff:ffff:ffff:ffff", "se"},
        {"2001:db8:3::", "??"},    {"2001:db8:9::10", "??"},
        {"::", "??"},              {"ffff::1", "??"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.code, code_of(c.addr)) << c.addr;
}

// Country numbers are positions in one list shared by both families, so the order of the two loads
// matters: "de", "us" and "fr" come from the IPv4 file, and the IPv6 file then appends "se" and
// "nl".
TEST_F(GeoipTest, CountriesNumberedAsFirstMet)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
    ASSERT_EQ(0, geoip_load_file(AF_INET6, kGeoip6.c_str()));
    /* The refused and ignored lines add no country. */
    const char *order[] = {"??", "de", "us", "fr", "se", "nl"};
    ASSERT_EQ(6, geoip_get_n_countries());
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(order[i], geoip_get_country_name((country_t)i));
        EXPECT_EQ(i, geoip_get_country(order[i]));
    }
    EXPECT_EQ(1, geoip_get_country("DE"));
    EXPECT_EQ(2, geoip_get_country("Us"));
    for (const char *unseen : {"it", "xx", "no", "zz"})
        EXPECT_EQ(-1, geoip_get_country(unseen)) << unseen;
    EXPECT_STREQ("??", geoip_get_country_name(-1));
    EXPECT_STREQ("??", geoip_get_country_name(6));
}

TEST_F(GeoipTest, LineFormats)
{
    const struct {
        int family;
        const char *line;
        bool parses;
    } cases[] = {
        {AF_INET, "3221225984,3221226239,JP\n", true},
        {AF_INET, "\"3221225984\",\"3221226239\",\"JP\",\n", true},
        {AF_INET, "\"3221225984\",\"3221226239\",\"JP\"\n", false},
        {AF_INET, "3221225984,3221226239,J\n", false},
        {AF_INET, "3221225984,3221226239\n", false},
        {AF_INET, "192.0.2.0,192.0.2.255,JP\n", false},
        {AF_INET6, "2001:db8::,2001:db8::ff,JP\n", true},
        {AF_INET6, "2001:db8::,2001:db8::ff,JP", true},
        {AF_INET6, "2001:db8::,2001:db8::ff,JP\r\n", false},
        {AF_INET6, "2001:db8::,2001:db8::ff,JPN\n", false},
        {AF_INET6, "2001:db8::,192.0.2.1,JP\n", false},
        {AF_INET6, "2001:db8::;2001:db8::ff;JP\n", false},
    };
    for (const auto &c : cases) {
        // Declared inside the loop so that the warning count below covers this one load.
        log_capture logs;
        const std::string path = write("lines", c.line);
        // A line that cannot be parsed does not fail the load: the call still returns 0, the table
        // counts as loaded, and the line costs one warning.
        ASSERT_EQ(0, geoip_load_file(c.family, path.c_str()));
        EXPECT_TRUE(geoip_is_loaded(c.family));
        // Compared with 0 because a code never met gives -1 and number 0 is the unknown country,
        // so a real country has a positive number.
        EXPECT_EQ(c.parses, geoip_get_country("jp") > 0) << c.line;
        EXPECT_EQ(c.parses ? 0 : 1, logs.count(LOG_WARN, LD_GENERAL, "Unable to parse line"))
            << c.line;
        EXPECT_EQ(c.parses ? "jp" : "??",
                  code_of(c.family == AF_INET ? "192.0.2.10" : "2001:db8::10"))
            << c.line;
        // Country numbers survive a reload, so without this the "jp" of an accepted line would
        // still be found in a later case whose line is refused.
        geoip_free_all();
    }
}

TEST_F(GeoipTest, PlainAndQuotedFormsAgree)
{
    const std::string plain = write("plain", "3221225984,3221226111,us\n");
    const std::string quoted = write("quoted", "\"3221225984\",\"3221226111\",\"US\",\n");
    ASSERT_EQ(0, geoip_load_file(AF_INET, plain.c_str()));
    const int us = geoip_get_country("us");
    for (const std::string &path : {plain, quoted}) {
        ASSERT_EQ(0, geoip_load_file(AF_INET, path.c_str()));
        EXPECT_EQ(us, geoip_get_country_by_ipv4(3221225984u)) << path;
        EXPECT_EQ(us, geoip_get_country_by_ipv4(3221226111u)) << path;
        EXPECT_EQ(0, geoip_get_country_by_ipv4(3221226112u)) << path;
    }
    // The unknown country and "us": three loads of the same code add it once.
    EXPECT_EQ(2, geoip_get_n_countries());
}

TEST_F(GeoipTest, ReloadReplacesRangesAndKeepsNumbers)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
    ASSERT_EQ(0, geoip_load_file(AF_INET6, kGeoip6.c_str()));
    // The higher range comes first in this file, so lookups must not depend on the order of lines.
    // "fr" keeps number 3 from the first load although "PT" precedes it here, and "pt" gets the
    // next free number, 6.
    const std::string other = write("other", "3405803776,3405804031,PT\n3221225984,3221226239,fr\n");
    ASSERT_EQ(0, geoip_load_file(AF_INET, other.c_str()));
    EXPECT_EQ(3, geoip_get_country("fr"));
    EXPECT_EQ(6, geoip_get_country("pt"));
    EXPECT_EQ("fr", code_of("192.0.2.1"));
    EXPECT_EQ("??", code_of("198.51.100.1"));
    EXPECT_EQ("pt", code_of("203.0.113.200"));
    /* The other family's table is untouched. */
    EXPECT_EQ("nl", code_of("2001:db8::1"));

    /* A file with no good line leaves a loaded, empty table. */
    const std::string empty = write("empty", "# nothing\nbad\n");
    ASSERT_EQ(0, geoip_load_file(AF_INET, empty.c_str()));
    EXPECT_TRUE(geoip_is_loaded(AF_INET));
    EXPECT_EQ("??", code_of("192.0.2.1"));
}

// Opening comes before anything is discarded: after a failed open, both the old ranges and the old
// digest must still be there. The failure is logged at info level unless the options make country
// data necessary.
TEST_F(GeoipTest, UnopenableFileKeepsTable)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
    const std::string digest = geoip_db_digest(AF_INET);
    {
        log_capture logs;
        EXPECT_EQ(-1, geoip_load_file(AF_INET, (dir_ + "/nope").c_str()));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL, "Failed to open GEOIP file"));
    }
    EXPECT_EQ("us", code_of("192.0.2.1"));
    EXPECT_EQ(digest, geoip_db_digest(AF_INET));

    /* Options that need country data make the failure a warning that says why. */
    or_options_t *options = get_options_mutable();
    // Both options are set before the next load because the log level is chosen while the load is
    // failing.
    options->BridgeRelay = 1;
    options->BridgeRecordUsageByCountry = 1;
    log_capture logs;
    EXPECT_EQ(-1, geoip_load_file(AF_INET6, (dir_ + "/nope").c_str()));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL, "as a bridge"));
    EXPECT_FALSE(geoip_is_loaded(AF_INET6));
}

TEST_F(GeoipTest, DigestOfLoadedFile)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
    /* Comments and refused lines count too: the digest is of the whole file. */
    EXPECT_EQ(sha1_hex(file_text(kGeoip)), geoip_db_digest(AF_INET));
    ASSERT_EQ(0, geoip_load_file(AF_INET6, kGeoip6.c_str()));
    EXPECT_EQ(sha1_hex(file_text(kGeoip6)), geoip_db_digest(AF_INET6));

    // The two files hold the same range and differ only in the comment line, so differing digests
    // show that comments are hashed.
    const std::string a = write("a", "# one\n3221225984,3221226239,US\n");
    const std::string b = write("b", "# two\n3221225984,3221226239,US\n");
    ASSERT_EQ(0, geoip_load_file(AF_INET, a.c_str()));
    const std::string da = geoip_db_digest(AF_INET);
    ASSERT_EQ(0, geoip_load_file(AF_INET, b.c_str()));
    EXPECT_NE(da, geoip_db_digest(AF_INET));
    EXPECT_EQ(sha1_hex(file_text(b)), geoip_db_digest(AF_INET));
    /* Freeing the tables keeps the digests, which the extra-info document publishes. */
    geoip_free_all();
    EXPECT_EQ(sha1_hex(file_text(b)), geoip_db_digest(AF_INET));
}

TEST_F(GeoipTest, ReloadOnChangedOption)
{
    const std::string a = write("a", "3221225984,3221226239,US\n");
    const std::string b = write("b", "3221225984,3221226239,FR\n");
    // Each call returns a new options object that the test owns. An object serves as the new
    // options in one call and as the old options in the next, so all three are freed only at the
    // end.
    auto opts = [&](const std::string &v4) {
        return test_options_from_text(("GeoIPFile " + v4 + "\nGeoIPv6File " + kGeoip6 + "\n").c_str());
    };
    // Null old options stand for a first start: there are no earlier file names to compare with,
    // so both files are loaded.
    or_options_t *first = opts(a);
    (void)app_options_geoip(nullptr, first);
    EXPECT_EQ("us", code_of("192.0.2.1"));
    EXPECT_EQ("nl", code_of("2001:db8::1"));

    /* The same file names: nothing is read again, even though the file changed. */
    (void)write("a", "3221225984,3221226239,SE\n");
    or_options_t *same = opts(a);
    {
        log_capture logs;
        (void)app_options_geoip(first, same);
        EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_GENERAL, "Parsing GEOIP"));
    }
    EXPECT_EQ("us", code_of("192.0.2.1"));

    /* A new IPv4 file name reloads that family only. */
    or_options_t *changed = opts(b);
    {
        log_capture logs;
        (void)app_options_geoip(same, changed);
        EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, "Parsing GEOIP IPv4 file"));
        EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_GENERAL, "Parsing GEOIP IPv6 file"));
    }
    EXPECT_EQ("fr", code_of("192.0.2.1"));
    EXPECT_EQ("nl", code_of("2001:db8::1"));
    or_options_free(first);
    or_options_free(same);
    or_options_free(changed);
}

TEST_F(GeoipTest, ControlPortQuestion)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
    // A return of 0 with no answer and no message means that the question is not one this handler
    // knows; -1 with a message means that it knows the question but cannot answer it.
    const struct {
        const char *question;
        int ret;
        const char *answer; /* null: no answer */
        const char *errmsg; /* null: none */
    } cases[] = {
        {"ip-to-country/192.0.2.1", 0, "us", nullptr},
        {"ip-to-country/198.51.100.7", 0, "de", nullptr},
        {"ip-to-country/203.0.113.200", 0, "??", nullptr},
        {"ip-to-country/2001:db8::1", -1, nullptr, "GeoIP data not loaded"},
        {"ip-to-country/nowhere", -1, nullptr, "Invalid address family"},
        {"ip-to-country/", -1, nullptr, "Invalid address family"},
        {"ip-to-countries/192.0.2.1", 0, nullptr, nullptr},
        {"version", 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        char *answer = nullptr;
        const char *errmsg = nullptr;
        EXPECT_EQ(c.ret, getinfo_helper_geoip(nullptr, c.question, &answer, &errmsg)) << c.question;
        // EXPECT_STREQ treats two null pointers as equal and null as different from any string, so
        // the null entries in the table are checked as they stand.
        EXPECT_STREQ(c.answer, answer) << c.question;
        EXPECT_STREQ(c.errmsg, errmsg) << c.question;
        mox_free_(answer);
    }
    ASSERT_EQ(0, geoip_load_file(AF_INET6, kGeoip6.c_str()));
    char *answer = nullptr;
    const char *errmsg = nullptr;
    // With the IPv6 table loaded the same kind of question succeeds, and the address may also be
    // written in brackets.
    EXPECT_EQ(0, getinfo_helper_geoip(nullptr, "ip-to-country/[2001:db8:2::5]", &answer, &errmsg));
    EXPECT_STREQ("se", answer);
    mox_free_(answer);
}

/* ---- Client counting, request tracking and the statistics blocks ---- */

constexpr time_t kStart = 1700000000; /* 2023-11-14 22:13:20 */
constexpr time_t kDay = 86400;

// The clock the request code sees once GeoipStatsTest has installed fake_gettimeofday. It stands
// still until set_fake_ms moves it.
struct timeval fake_tv = {0, 0};
void fake_gettimeofday(struct timeval *tv)
{
    *tv = fake_tv;
}
// Splits milliseconds into whole seconds and microseconds: 1500 gives 1 second and 500000
// microseconds.
void set_fake_ms(int64_t ms)
{
    fake_tv.tv_sec = (time_t)(ms / 1000);
    fake_tv.tv_usec = (suseconds_t)((ms % 1000) * 1000);
}

mox_addr_t addr_of(const char *text)
{
    mox_addr_t a;
    EXPECT_GT(mox_addr_parse(&a, text), 0) << text;
    return a;
}

// Adds what the statistics need: an existing data folder, both tables, the two recording options
// and a clock fixed at kStart. The times handed to the statistics functions are separate arguments
// and do not move that clock.
class GeoipStatsTest : public GeoipTest
{
  protected:
    void SetUp() override
    {
        GeoipTest::SetUp();
        ASSERT_EQ(0, mkdir((dir_ + "/data").c_str(), 0700));
        ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
        ASSERT_EQ(0, geoip_load_file(AF_INET6, kGeoip6.c_str()));
        or_options_t *o = get_options_mutable();
        o->DirReqStatistics = 1;
        o->EntryStatistics = 1;
        set_fake_ms((int64_t)kStart * 1000);
        geoip_set_timeval_source_for_testing(fake_gettimeofday);
    }
    void TearDown() override
    {
        // Hands the clock back before the base class frees the shared state, so later tests do not
        // run on the fake time.
        geoip_set_timeval_source_for_testing(nullptr);
        GeoipTest::TearDown();
    }
    static void seen(geoip_client_action_t action, const char *address,
                     const char *transport = nullptr, time_t when = kStart + 100)
    {
        const mox_addr_t a = addr_of(address);
        geoip_note_client_seen(action, &a, transport, when);
    }
    // Takes ownership of the text, frees it and returns a copy. Null becomes "(null)", so a
    // missing block shows up as a plain text mismatch.
    static std::string take(char *s)
    {
        std::string out = s ? s : "(null)";
        mox_free_(s);
        return out;
    }
    std::string stats_file(const char *name) { return file_text(dir_ + "/data/stats/" + name); }
};

TEST_F(GeoipStatsTest, ClientListsRoundUpAndSortByCountThenCode)
{
    // Nine clients, because counts are rounded up to a multiple of 8: 9 becomes 16 and 1 becomes
    // 8. The IP-version totals are rounded after adding up: 9 + 1 + 1 = 11 IPv4 clients give 16,
    // not the 32 that the rounded country counts would add up to.
    for (int i = 1; i <= 9; ++i)
        seen(GEOIP_CLIENT_CONNECT, ("192.0.2." + std::to_string(i)).c_str());
    seen(GEOIP_CLIENT_CONNECT, "198.51.100.7");      /* de */
    seen(GEOIP_CLIENT_CONNECT, "2001:db8::1");       /* nl */
    seen(GEOIP_CLIENT_CONNECT, "203.0.113.200");     /* no range: ?? */
    seen(GEOIP_CLIENT_CONNECT, "192.0.2.1");         /* the same client again */
    seen(GEOIP_CLIENT_NETWORKSTATUS, "203.0.113.5"); /* another action */
    char *countries = nullptr, *ipver = nullptr;
    ASSERT_EQ(0, geoip_get_client_history(GEOIP_CLIENT_CONNECT, &countries, &ipver));
    EXPECT_EQ("us=16,?"
              "?=8,de=8,nl=8",
              take(countries));
    EXPECT_EQ("v4=16,v6=8", take(ipver));
    ASSERT_EQ(0, geoip_get_client_history(GEOIP_CLIENT_NETWORKSTATUS, &countries, &ipver));
    EXPECT_EQ("fr=8", take(countries));
    EXPECT_EQ("v4=8,v6=0", take(ipver));
    geoip_reset_dirreq_stats(kStart);
    ASSERT_EQ(0, geoip_get_client_history(GEOIP_CLIENT_NETWORKSTATUS, &countries, &ipver));
    // The variable still held the pointer freed by take(), so a null here shows that the function
    // cleared it itself.
    EXPECT_EQ(nullptr, countries) << "no client counted: no list";
    EXPECT_EQ("v4=0,v6=0", take(ipver)) << "the IP-version list is written even so";
}

// Connecting clients are recorded for entry statistics or for a bridge that records usage by
// country; network-status clients follow the directory-request option, except on a bridge
// authority.
TEST_F(GeoipStatsTest, RecordingFollowsTheOptions)
{
    or_options_t *o = get_options_mutable();
    const struct {
        int entry, dirreq, bridge_relay, bridge_auth;
        int connect_counted, ns_counted;
    } cases[] = {
        {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0}, {0, 1, 0, 0, 0, 1},
        {0, 0, 1, 0, 1, 0}, {0, 1, 0, 1, 0, 0}, /* a bridge authority counts no requests */
    };
    for (const auto &c : cases) {
        // Clears the clients of the previous case. This drops the tables too, so the file has to
        // be loaded again.
        geoip_free_all();
        ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
        o->EntryStatistics = c.entry;
        o->DirReqStatistics = c.dirreq;
        o->BridgeRelay = c.bridge_relay;
        o->BridgeRecordUsageByCountry = 1;
        o->BridgeAuthoritativeDir = c.bridge_auth;
        seen(GEOIP_CLIENT_CONNECT, "192.0.2.1");
        seen(GEOIP_CLIENT_NETWORKSTATUS, "192.0.2.2");
        EXPECT_EQ(c.connect_counted + c.ns_counted, geoip_n_clients_for_testing())
            << c.entry << c.dirreq << c.bridge_relay << c.bridge_auth;
    }
}

// A state counts only if it directly follows the present one. A direct request is complete at
// state 1; a tunneled one needs 1, 2, 3 and 4 in turn, so after {1, 3, 4} it still waits for 2.
// Going back, as in the last case, changes nothing. One request is shown as 4 because these counts
// are rounded up to a multiple of 4.
TEST_F(GeoipStatsTest, RequestStatesAdvanceOneAtATime)
{
    const struct {
        dirreq_type_t type;
        std::vector<int> states;
        const char *summary;
    } cases[] = {
        {DIRREQ_DIRECT, {1}, "complete=4,timeout=0,running=0"},
        {DIRREQ_DIRECT, {}, "complete=0,timeout=0,running=4"},
        {DIRREQ_DIRECT, {0, 2}, "complete=0,timeout=0,running=4"},
        {DIRREQ_TUNNELED, {1, 2, 3}, "complete=0,timeout=0,running=4"},
        {DIRREQ_TUNNELED, {1, 3, 4}, "complete=0,timeout=0,running=4"},
        {DIRREQ_TUNNELED, {1, 2, 3, 4}, "complete=4,timeout=0,running=0"},
        {DIRREQ_TUNNELED, {1, 2, 3, 4, 1}, "complete=4,timeout=0,running=0"},
    };
    for (const auto &c : cases) {
        // The same identifier can be used in each case because the summary removes the request,
        // even one that is still running.
        geoip_start_dirreq(7, 1000, c.type);
        for (int st : c.states)
            geoip_change_dirreq_state(7, c.type, (dirreq_state_t)st);
        /* A request of the other type under the same id is another request. */
        const dirreq_type_t other = c.type == DIRREQ_DIRECT ? DIRREQ_TUNNELED : DIRREQ_DIRECT;
        EXPECT_EQ("complete=0,timeout=0,running=0", take(geoip_get_dirreq_history(other)));
        EXPECT_EQ(c.summary, take(geoip_get_dirreq_history(c.type))) << c.type << c.states.size();
        EXPECT_EQ(0, geoip_n_tracked_dirreqs_for_testing()) << "the summary takes them all";
    }
}

// The age must exceed ten minutes by a full second: at 600.999 seconds the request is still
// running, and at 601 it has timed out.
TEST_F(GeoipStatsTest, RequestsTimeOutAfterTenMinutes)
{
    const struct {
        int64_t after_ms;
        const char *summary;
    } cases[] = {
        {600999, "complete=0,timeout=0,running=4"},
        {601000, "complete=0,timeout=4,running=0"},
    };
    for (const auto &c : cases) {
        set_fake_ms((int64_t)kStart * 1000);
        geoip_start_dirreq(1, 10, DIRREQ_DIRECT);
        set_fake_ms((int64_t)kStart * 1000 + c.after_ms);
        EXPECT_EQ(c.summary, take(geoip_get_dirreq_history(DIRREQ_DIRECT))) << c.after_ms;
    }
}

TEST_F(GeoipStatsTest, SpeedFiguresFromSixteenRoundedRequests)
{
    /* Three completed requests round to 4: too few for figures. */
    for (uint64_t id = 1; id <= 3; ++id) {
        geoip_start_dirreq(id, 100, DIRREQ_TUNNELED);
        for (int st = 1; st <= 4; ++st)
            geoip_change_dirreq_state(id, DIRREQ_TUNNELED, (dirreq_state_t)st);
    }
    EXPECT_EQ("complete=4,timeout=0,running=0", take(geoip_get_dirreq_history(DIRREQ_TUNNELED)));

    /* Thirteen round to 16; each takes one second, so its speed is its size. */
    for (uint64_t id = 1; id <= 13; ++id) {
        set_fake_ms((int64_t)kStart * 1000);
        geoip_start_dirreq(id, (size_t)(100 * id), DIRREQ_DIRECT);
    }
    // Moves the clock before the finishing states are set, since the speed comes from the time
    // between start and finish. A request of 300 bytes finished after 1000 ms gives 300 * 1000 /
    // 1000 = 300 bytes per second.
    set_fake_ms((int64_t)kStart * 1000 + 1000);
    // Finishing the largest first shows that the speeds are sorted before the figures are picked.
    // The unsigned counter stops the loop when it reaches 0.
    for (uint64_t id = 13; id >= 1; --id)
        geoip_change_dirreq_state(id, DIRREQ_DIRECT, DIRREQ_FLUSHING_DIR_CONN_FINISHED);
    // The figures use the true 13 requests, not the rounded 16. Each is the value at rank 13 * k /
    // 10, rounded down: for d4, 52 / 10 gives rank 5 and so 500; for q3, 13 * 3 / 4 gives rank 9
    // and so 900.
    EXPECT_EQ("complete=16,timeout=0,running=0,min=100,d1=100,d2=200,q1=300,d3=300,d4=500,"
              "md=600,d6=700,d7=900,q3=900,d8=1000,d9=1100,max=1300",
              take(geoip_get_dirreq_history(DIRREQ_DIRECT)));
}

TEST_F(GeoipStatsTest, SpeedsOfAnswersOverFourMegabytesAreExact)
{
    /* Thirteen answers of 5 MB to 65 MB, each sent in one second: size times 1000 no longer fits
     * 32 bits, yet every speed is still its size. */
    for (uint64_t id = 1; id <= 13; ++id) {
        set_fake_ms((int64_t)kStart * 1000);
        // Even the smallest size overflows when scaled: 5000000 * 1000 is 5000000000, above the
        // 32-bit maximum of 4294967295.
        geoip_start_dirreq(id, (size_t)(5000000 * id), DIRREQ_DIRECT);
    }
    set_fake_ms((int64_t)kStart * 1000 + 1000);
    for (uint64_t id = 1; id <= 13; ++id)
        geoip_change_dirreq_state(id, DIRREQ_DIRECT, DIRREQ_FLUSHING_DIR_CONN_FINISHED);
    EXPECT_EQ("complete=16,timeout=0,running=0,min=5000000,d1=5000000,d2=10000000,q1=15000000,"
              "d3=15000000,d4=25000000,md=30000000,d6=35000000,d7=45000000,q3=45000000,"
              "d8=50000000,d9=55000000,max=65000000",
              take(geoip_get_dirreq_history(DIRREQ_DIRECT)));
}

// Starting a request under an identifier and type already in use logs a warning and replaces the
// old entry. The old one had finished, so "running" and not "complete" in the summary shows that
// the new one took its place.
TEST_F(GeoipStatsTest, ReplacedRequestIsReported)
{
    log_capture logs;
    geoip_start_dirreq(5, 10, DIRREQ_DIRECT);
    geoip_change_dirreq_state(5, DIRREQ_DIRECT, DIRREQ_FLUSHING_DIR_CONN_FINISHED);
    geoip_start_dirreq(5, 10, DIRREQ_DIRECT);
    EXPECT_EQ(1,
              logs.count(LOG_WARN, LD_BUG, "There was already an entry for the same identifier."));
    EXPECT_EQ(1, geoip_n_tracked_dirreqs_for_testing());
    EXPECT_EQ("complete=0,timeout=0,running=4", take(geoip_get_dirreq_history(DIRREQ_DIRECT)));
    // The summary above has already emptied the list, so a count of 0 below can only mean that the
    // new request was not taken.
    get_options_mutable()->DirReqStatistics = 0;
    geoip_start_dirreq(6, 10, DIRREQ_DIRECT);
    EXPECT_EQ(0, geoip_n_tracked_dirreqs_for_testing()) << "nothing is tracked while off";
}

/* A day of network-status clients, answers and downloads. */
void count_a_day()
{
    for (int i = 1; i <= 9; ++i) {
        const mox_addr_t a = addr_of(("192.0.2." + std::to_string(i)).c_str());
        geoip_note_client_seen(GEOIP_CLIENT_NETWORKSTATUS, &a, nullptr, kStart + 60);
    }
    for (const char *other : {"192.0.2.1", "198.51.100.7", "2001:db8::1", "203.0.113.200"}) {
        const mox_addr_t a = addr_of(other);
        geoip_note_client_seen(GEOIP_CLIENT_NETWORKSTATUS, &a, nullptr, kStart + 3600);
    }
    for (int i = 0; i < 5; ++i)
        geoip_note_ns_response(GEOIP_SUCCESS);
    for (int i = 0; i < 9; ++i)
        geoip_note_ns_response(GEOIP_REJECT_NOT_MODIFIED);
    geoip_note_ns_response(GEOIP_REJECT_BUSY);
    geoip_start_dirreq(1, 5000, DIRREQ_DIRECT);
    // Never finished, so it is reported as running. It does not time out although the block is
    // formatted for a day later, because request ages follow the fake clock, which still stands at
    // kStart.
    geoip_start_dirreq(2, 5000, DIRREQ_DIRECT);
    geoip_change_dirreq_state(1, DIRREQ_DIRECT, DIRREQ_FLUSHING_DIR_CONN_FINISHED);
}

// Ends at kStart plus 86400 seconds, in UTC. The country lines are split inside the double
// question mark for the same trigraph reason as in the client list test.
const char kDayBlock[] =
    "dirreq-stats-end 2023-11-15 22:13:20 (86400 s)\n"
    "dirreq-v3-ips us=16,?"
    "?=8,de=8,nl=8\n"
    "dirreq-v3-reqs us=16,?"
    "?=8,de=8,nl=8\n"
    "dirreq-v3-resp ok=8,not-enough-sigs=0,unavailable=0,not-found=0,not-modified=16,busy=8\n"
    "dirreq-v3-direct-dl complete=4,timeout=0,running=4\n"
    "dirreq-v3-tunneled-dl complete=0,timeout=0,running=0\n";

TEST_F(GeoipStatsTest, ADayOfDirectoryRequestsFormatted)
{
    EXPECT_EQ(nullptr, geoip_format_dirreq_stats(kStart)) << "off until started";
    geoip_dirreq_stats_init(kStart);
    count_a_day();
    EXPECT_EQ(kDayBlock, take(geoip_format_dirreq_stats(kStart + kDay)));
}

// The write function returns the time at which it is next due, or 0 while the statistics are off.
// One second early it writes nothing and returns the unchanged due time; on time it writes the
// block, clears the counts and returns a time one day later.
TEST_F(GeoipStatsTest, DirreqFileWrittenWhenTheIntervalEnds)
{
    EXPECT_EQ(0, geoip_dirreq_stats_write(kStart)) << "off";
    geoip_dirreq_stats_init(kStart);
    count_a_day();
    EXPECT_EQ(kStart + kDay, geoip_dirreq_stats_write(kStart + kDay - 1));
    EXPECT_EQ("", stats_file("dirreq-stats")) << "not before the day is over";
    EXPECT_EQ(kStart + 2 * kDay, geoip_dirreq_stats_write(kStart + kDay));
    EXPECT_EQ(kDayBlock, stats_file("dirreq-stats"));
    struct stat st;
    ASSERT_EQ(0, stat((dir_ + "/data/stats").c_str(), &st));
    // The mask keeps just the permission bits; st_mode also carries the file type. The folder did
    // not exist before, so the write created it with these permissions.
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    /* The new interval starts empty. */
    EXPECT_EQ("dirreq-stats-end 2023-11-15 22:13:30 (10 s)\n"
              "dirreq-v3-ips \n"
              "dirreq-v3-reqs \n"
              "dirreq-v3-resp ok=0,not-enough-sigs=0,unavailable=0,not-found=0,not-modified=0,"
              "busy=0\n"
              "dirreq-v3-direct-dl complete=0,timeout=0,running=0\n"
              "dirreq-v3-tunneled-dl complete=0,timeout=0,running=0\n",
              take(geoip_format_dirreq_stats(kStart + kDay + 10)));
}

TEST_F(GeoipStatsTest, UnwritableFolderKeepsTheInterval)
{
    /* A file where the folder should be. */
    std::ofstream(dir_ + "/data/stats") << "x";
    geoip_entry_stats_init(kStart);
    seen(GEOIP_CLIENT_CONNECT, "192.0.2.1");
    // The due time does not move on when the folder cannot be made. Start and client are both
    // kept, so the block formatted one second later covers 86401 seconds and still lists "us".
    EXPECT_EQ(kStart + kDay, geoip_entry_stats_write(kStart + kDay));
    EXPECT_EQ("entry-stats-end 2023-11-15 22:13:21 (86401 s)\nentry-ips us=8\n",
              take(geoip_format_entry_stats(kStart + kDay + 1)));
}

// The first client was seen two minutes before the interval began and is left out of the block;
// only "de" remains. Ending the statistics makes the formatter return null and the writer return
// 0.
TEST_F(GeoipStatsTest, EntryFileDropsClientsSeenBeforeTheInterval)
{
    geoip_entry_stats_init(kStart);
    seen(GEOIP_CLIENT_CONNECT, "192.0.2.1", nullptr, kStart - 120);
    seen(GEOIP_CLIENT_CONNECT, "198.51.100.7", nullptr, kStart + 60);
    EXPECT_EQ(kStart + 2 * kDay, geoip_entry_stats_write(kStart + kDay));
    EXPECT_EQ("entry-stats-end 2023-11-15 22:13:20 (86400 s)\nentry-ips de=8\n",
              stats_file("entry-stats"));
    EXPECT_EQ(0, geoip_n_clients_for_testing()) << "the connect clients go with the interval";
    geoip_entry_stats_term();
    EXPECT_EQ(nullptr, geoip_format_entry_stats(kStart + kDay));
    EXPECT_EQ(0, geoip_entry_stats_write(kStart + 3 * kDay));
}

// With no table the history call fails and sets both outputs to null. The directory block is still
// produced, with an empty list after the keyword, so its lines stay in place.
TEST_F(GeoipStatsTest, NoTablesGiveEmptyLists)
{
    geoip_free_all();
    geoip_dirreq_stats_init(kStart);
    char *countries = nullptr, *ipver = nullptr;
    EXPECT_EQ(-1, geoip_get_client_history(GEOIP_CLIENT_CONNECT, &countries, &ipver));
    EXPECT_EQ(nullptr, countries);
    EXPECT_EQ(nullptr, ipver);
    const std::string block = take(geoip_format_dirreq_stats(kStart + 5));
    EXPECT_NE(std::string::npos, block.find("\ndirreq-v3-ips \n")) << block;
}

// Entry statistics are off here, so the three connecting clients are recorded on account of the
// bridge options alone. Two of them share an address and differ in transport; the third has no
// transport.
class GeoipBridgeTest : public GeoipStatsTest
{
  protected:
    void SetUp() override
    {
        GeoipStatsTest::SetUp();
        or_options_t *o = get_options_mutable();
        o->EntryStatistics = 0;
        o->BridgeRelay = 1;
        o->BridgeRecordUsageByCountry = 1;
        geoip_bridge_stats_init(kStart);
        seen(GEOIP_CLIENT_CONNECT, "192.0.2.1", "obfs4");
        seen(GEOIP_CLIENT_CONNECT, "192.0.2.1", "meek");
        seen(GEOIP_CLIENT_CONNECT, "2001:db8::5");
    }
};

// A client without a transport is listed as <OR>, which sorts before the named ones at equal
// counts. The two "us" clients and the single "nl" client all round up to 8, so the countries too
// are in order of code.
const char kBridgeBlock[] = "bridge-stats-end 2023-11-15 22:13:20 (86400 s)\n"
                            "bridge-ips nl=8,us=8\n"
                            "bridge-ip-versions v4=8,v6=8\n"
                            "bridge-ip-transports <OR>=8,meek=8,obfs4=8\n";

TEST_F(GeoipBridgeTest, TwoTransportsAreTwoClients)
{
    EXPECT_EQ(3, geoip_n_clients_for_testing());
    EXPECT_EQ(kBridgeBlock, take(geoip_format_bridge_stats(kStart + kDay)));
    // An end time before the start of the interval gives no block.
    EXPECT_EQ("(null)", take(geoip_format_bridge_stats(kStart - 1)));
    EXPECT_EQ("Heartbeat: In the last 6 hours, I have seen 3 unique clients.",
              take(format_client_stats_heartbeat(kStart + 600)));
    // The clients were seen at kStart + 100. Seven hours after kStart the six-hour window begins
    // at kStart + 3600, so none of them falls inside it.
    EXPECT_EQ("Heartbeat: In the last 6 hours, I have seen 0 unique clients.",
              take(format_client_stats_heartbeat(kStart + 7 * 3600)));
    geoip_bridge_stats_term();
    EXPECT_EQ("(null)", take(format_client_stats_heartbeat(kStart + 600)));
    EXPECT_EQ(0, geoip_n_clients_for_testing());
}

TEST_F(GeoipBridgeTest, WriteKeepsTheTextForExtraInfo)
{
    // Nothing has been written yet and no file exists, so there is no text to return.
    EXPECT_EQ(nullptr, geoip_get_bridge_stats_extrainfo(kStart + 10));
    EXPECT_EQ(kStart + 2 * kDay, geoip_bridge_stats_write(kStart + kDay));
    EXPECT_EQ(kBridgeBlock, stats_file("bridge-stats"));
    EXPECT_STREQ(kBridgeBlock, geoip_get_bridge_stats_extrainfo(kStart + kDay));
    EXPECT_EQ("TimeStarted=\"2023-11-15 22:13:20\" CountrySummary=nl=8,us=8 IPVersions=v4=8,v6=8",
              take(geoip_get_bridge_stats_controller(kStart + kDay)))
        << "the clients stay; the new interval started at the write";
}

// The kept text is dropped before each case, so the function has to read the file. The end time
// may be neither too old nor too far ahead of now, the interval must be at least 23 hours (82800
// seconds passes, 82799 does not), and the transports line must be present. Lines before the block
// are allowed, as are keywords without a trailing space.
TEST_F(GeoipBridgeTest, BridgeFileAcceptedOnlyWhenRecentAndComplete)
{
    const time_t now = kStart + kDay;
    const struct {
        const char *name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"as written", kBridgeBlock, true},
        {"after other lines", std::string("x\n") + kBridgeBlock, true},
        {"25 h old",
         "bridge-stats-end 2023-11-14 21:13:19 (86400 s)\nbridge-ips \n"
         "bridge-ip-transports \n",
         false},
        {"2 h ahead",
         "bridge-stats-end 2023-11-16 00:13:20 (86400 s)\nbridge-ips \n"
         "bridge-ip-transports \n",
         false},
        {"short interval",
         "bridge-stats-end 2023-11-15 22:13:20 (82799 s)\nbridge-ips \n"
         "bridge-ip-transports \n",
         false},
        {"23 h interval",
         "bridge-stats-end 2023-11-15 22:13:20 (82800 s)\nbridge-ips\n"
         "bridge-ip-transports\n",
         true},
        {"no transports", "bridge-stats-end 2023-11-15 22:13:20 (86400 s)\nbridge-ips \n", false},
        {"bad time",
         "bridge-stats-end 2023-11-15 2x:13:20 (86400 s)\nbridge-ips \n"
         "bridge-ip-transports \n",
         false},
        {"truncated", "bridge-stats-end 2023-11-15 22:13:20", false},
    };
    ASSERT_EQ(0, mkdir((dir_ + "/data/stats").c_str(), 0700));
    for (const auto &c : cases) {
        geoip_free_all(); /* drops the kept text */
        std::ofstream(dir_ + "/data/stats/bridge-stats", std::ios::trunc) << c.text;
        const char *got = geoip_get_bridge_stats_extrainfo(now);
        EXPECT_EQ(c.accepted, got != nullptr) << c.name;
        if (got) {
            EXPECT_EQ(c.text, got) << c.name;
        }
    }
}

/* A controller on a socket pair that asked for CLIENTS_SEEN. */
class GeoipClientsSeenTest : public GeoipBridgeTest
{
  protected:
    int peer_ = -1;
    void SetUp() override
    {
        // The fixture object is new for each test but libevent is set up once per process, so the
        // flag has to be static.
        static bool once = false;
        if (!once) {
            mox_libevent_cfg cfg = {1, 1, 100};
            mox_libevent_initialize(&cfg);
            set_main_thread();
            once = true;
        }
        GeoipBridgeTest::SetUp();
        connection_lists_init();
        control_initialize_event_queue();
        int fds[2];
        ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(0, set_socket_nonblocking(fds[0]));
        ASSERT_EQ(0, set_socket_nonblocking(fds[1]));
        connection_t *c = connection_new(CONN_TYPE_CONTROL, AF_UNIX);
        c->s = fds[0];
        c->state = CONTROL_CONN_STATE_OPEN;
        c->address = mox_strdup("local");
        ASSERT_EQ(0, connection_add(c));
        // The cast comes before the shift so that the shift is done in the mask's own type. Since
        // the mask is set directly on the connection, the global mask must be recomputed before
        // the event code can see that someone listens.
        TO_CONTROL_CONN(c)->event_mask = (event_mask_t)1 << EVENT_CLIENTS_SEEN;
        control_update_global_event_mask();
        peer_ = fds[1];
        conn_ = c;
    }
    void TearDown() override
    {
        // Frees the connection made in SetUp, together with the end of the pair it holds. The
        // other end belongs to the test and is closed separately.
        connection_free_all();
        (void)mox_close_socket(peer_);
        control_free_all();
        GeoipBridgeTest::TearDown();
    }
    // Belongs to the connection list, so the fixture does not free it and must not use it after
    // connection_free_all.
    connection_t *conn_ = nullptr;
    // Runs the event loop once without waiting, then joins what reached the socket with what is
    // still in the output buffer, so the result does not depend on how much was flushed. Bytes in
    // the buffer are only peeked at and would appear again in a second call.
    std::string delivered()
    {
        event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
        std::string all;
        char buf[4096];
        for (int i = 0; i < 100; ++i) {
            const ssize_t n = read(peer_, buf, sizeof(buf));
            // The socket is non-blocking, so an empty one gives -1 here instead of hanging the
            // test.
            if (n <= 0)
                break;
            all.append(buf, (size_t)n);
        }
        std::string queued(buf_datalen(conn_->outbuf), '\0');
        peek_from_buf(queued.data(), queued.size(), conn_->outbuf);
        return all + queued;
    }
};

TEST_F(GeoipClientsSeenTest, BridgeWriteSendsClientsSeen)
{
    EXPECT_EQ(kStart + kDay, geoip_bridge_stats_write(kStart + kDay - 1));
    EXPECT_EQ("", delivered()) << "nothing before the interval ends";
    EXPECT_EQ(kStart + 2 * kDay, geoip_bridge_stats_write(kStart + kDay));
    // TimeStarted is the start of the new interval, kStart + 86400, not of the one just written:
    // the event is built after the interval has moved on, while the clients are still counted.
    EXPECT_EQ("650 CLIENTS_SEEN TimeStarted=\"2023-11-15 22:13:20\" CountrySummary=nl=8,us=8 "
              "IPVersions=v4=8,v6=8\r\n",
              delivered());
}

TEST_F(GeoipClientsSeenTest, ClientsSeenSentEvenWhenTheFileCannotBeWritten)
{
    /* The folder is there, but a folder in the file's place makes the write fail. */
    ASSERT_EQ(0, mkdir((dir_ + "/data/stats").c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir_ + "/data/stats/bridge-stats").c_str(), 0700));
    // Unlike the entry statistics with an unusable folder, a failed write of the file itself does
    // not hold the interval back: the next due time is a day later.
    EXPECT_EQ(kStart + 2 * kDay, geoip_bridge_stats_write(kStart + kDay));
    EXPECT_EQ("650 CLIENTS_SEEN TimeStarted=\"2023-11-15 22:13:20\" CountrySummary=nl=8,us=8 "
              "IPVersions=v4=8,v6=8\r\n",
              delivered());
    EXPECT_STREQ(kBridgeBlock, geoip_get_bridge_stats_extrainfo(kStart + kDay))
        << "the text is kept for the extra-info document all the same";
}

} // namespace
