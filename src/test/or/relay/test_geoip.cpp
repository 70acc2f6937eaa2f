#include "or/relay/geoip.h"

#include <gtest/gtest.h>

#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/util.h"
#include "or/app/app_options.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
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

// Must stay above the two paths below, which are built from it during static initialization in
// order of definition.
const std::string kFixtures = std::string(MOX_SOURCE_DIR) + "/src/test/fixtures/geoip/";
const std::string kGeoip = kFixtures + "geoip";
const std::string kGeoip6 = kFixtures + "geoip6";

class GeoipTest : public ::testing::Test
{
  protected:
    std::string dir_;
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
        char tmpl[] = "/tmp/mox_geoip_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        install_test_siphash_key();
        ASSERT_NO_FATAL_FAILURE(install_test_options((dir_ + "/data").c_str()));
    }
    void TearDown() override
    {
        // Drops ranges and countries so that the next test starts with nothing loaded. The file
        // digests survive this call, so a test must not count on an empty digest at its start.
        geoip_free_all();
        config_free_all();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // Writing to a name used before replaces the old contents. Some tests rely on this to change a
    // file under an unchanged path.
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
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_GT(mox_addr_parse(&addr, address), 0) << address;
        const int c = geoip_get_country_by_addr(&addr);
        return c < 0 ? "-1" : geoip_get_country_name((country_t)c);
    }
};

std::string file_text(const std::string &path)
{
    // Binary mode keeps each byte as it is on disk, which the digest comparison needs.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Computes the expected digest apart from the loader, in the hex form that geoip_db_digest
// returns.
std::string sha1_hex(const std::string &bytes)
{
    char d[DIGEST_LEN];
    crypto_digest_t *dg = crypto_digest_new();
    crypto_digest_add_bytes(dg, bytes.data(), bytes.size());
    crypto_digest_get_digest(dg, d, DIGEST_LEN);
    crypto_digest_free(dg);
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
    EXPECT_EQ(0, geoip_get_country("??"));
    // Creating the country list does not make a family count as loaded; only loading a file does.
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

TEST_F(GeoipTest, CountriesNumberedAsFirstMet)
{
    // The load order fixes the numbers. Both families share one list, so IPv4 gives de, us and fr
    // the numbers 1 to 3, and IPv6 goes on with se and nl at 4 and 5.
    ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
    ASSERT_EQ(0, geoip_load_file(AF_INET6, kGeoip6.c_str()));
    /* The refused and ignored lines add no country. */
    const char *order[] = {"??", "de", "us", "fr", "se", "nl"};
    ASSERT_EQ(6, geoip_get_n_countries());
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(order[i], geoip_get_country_name((country_t)i));
        EXPECT_EQ(i, geoip_get_country(order[i]));
    }
    // Codes are matched without regard to case.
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
        log_capture logs;
        const std::string path = write("lines", c.line);
        // Loading succeeds even when the only line is refused; a bad line costs a warning, not the
        // file.
        ASSERT_EQ(0, geoip_load_file(c.family, path.c_str()));
        EXPECT_TRUE(geoip_is_loaded(c.family));
        // Greater than 0, since 0 is the unknown country and -1 a code never seen. A refused line
        // must not add its country.
        EXPECT_EQ(c.parses, geoip_get_country("jp") > 0) << c.line;
        EXPECT_EQ(c.parses ? 0 : 1, logs.count(LOG_WARN, LD_GENERAL, "Unable to parse line"))
            << c.line;
        EXPECT_EQ(c.parses ? "jp" : "??",
                  code_of(c.family == AF_INET ? "192.0.2.10" : "2001:db8::10"))
            << c.line;
        // Countries outlast a reload, so without this "jp" from an earlier row would still be
        // known when a later row expects it to be absent.
        geoip_free_all();
    }
}

TEST_F(GeoipTest, PlainAndQuotedFormsAgree)
{
    const std::string plain = write("plain", "3221225984,3221226111,us\n");
    const std::string quoted = write("quoted", "\"3221225984\",\"3221226111\",\"US\",\n");
    ASSERT_EQ(0, geoip_load_file(AF_INET, plain.c_str()));
    // Taken from the plain file and then expected of both, which also shows that loading again
    // keeps the number.
    const int us = geoip_get_country("us");
    for (const std::string &path : {plain, quoted}) {
        ASSERT_EQ(0, geoip_load_file(AF_INET, path.c_str()));
        EXPECT_EQ(us, geoip_get_country_by_ipv4(3221225984u)) << path;
        EXPECT_EQ(us, geoip_get_country_by_ipv4(3221226111u)) << path;
        // One past the upper bound 3221226111, so the table answers with the unknown country, 0.
        EXPECT_EQ(0, geoip_get_country_by_ipv4(3221226112u)) << path;
    }
    // The unknown country and "us": the quoted file's "US" is folded into the same entry.
    EXPECT_EQ(2, geoip_get_n_countries());
}

TEST_F(GeoipTest, ReloadReplacesRangesAndKeepsNumbers)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
    ASSERT_EQ(0, geoip_load_file(AF_INET6, kGeoip6.c_str()));
    const std::string other = write("other", "3405803776,3405804031,PT\n3221225984,3221226239,fr\n");
    ASSERT_EQ(0, geoip_load_file(AF_INET, other.c_str()));
    EXPECT_EQ(3, geoip_get_country("fr"));
    // The fixtures use 0 to 5, so the first new code gets 6, while fr keeps 3 although its range
    // has moved.
    EXPECT_EQ(6, geoip_get_country("pt"));
    EXPECT_EQ("fr", code_of("192.0.2.1"));
    // This was "de" before the reload; old ranges are dropped, not merged with the new ones.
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

TEST_F(GeoipTest, UnopenableFileKeepsTable)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
    // A copy, so the comparison below is with the value from before the failed load.
    const std::string digest = geoip_db_digest(AF_INET);
    {
        log_capture logs;
        EXPECT_EQ(-1, geoip_load_file(AF_INET, (dir_ + "/nope").c_str()));
        // With no option that needs country data, a file that cannot be opened is worth only an
        // info message.
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL, "Failed to open GEOIP file"));
    }
    EXPECT_EQ("us", code_of("192.0.2.1"));
    EXPECT_EQ(digest, geoip_db_digest(AF_INET));

    /* Options that need country data make the failure a warning that says why. */
    or_options_t *options = get_options_mutable();
    options->BridgeRelay = 1;
    options->BridgeRecordUsageByCountry = 1;
    log_capture logs;
    EXPECT_EQ(-1, geoip_load_file(AF_INET6, (dir_ + "/nope").c_str()));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL, "as a bridge"));
    // IPv6 was not loaded before, and the failed attempt must not mark it as loaded.
    EXPECT_FALSE(geoip_is_loaded(AF_INET6));
}

TEST_F(GeoipTest, DigestOfLoadedFile)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, kGeoip.c_str()));
    /* Comments and refused lines count too: the digest is of the whole file. */
    EXPECT_EQ(sha1_hex(file_text(kGeoip)), geoip_db_digest(AF_INET));
    ASSERT_EQ(0, geoip_load_file(AF_INET6, kGeoip6.c_str()));
    EXPECT_EQ(sha1_hex(file_text(kGeoip6)), geoip_db_digest(AF_INET6));

    // The two files hold the same range and differ only in the comment, so only a digest over the
    // whole file can tell them apart.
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
    // The IPv6 path is the same in each set of options, so a later reload of IPv6 could not be due
    // to a changed name.
    auto opts = [&](const std::string &v4) {
        return test_options_from_text(("GeoIPFile " + v4 + "\nGeoIPv6File " + kGeoip6 + "\n").c_str());
    };
    // Null old options stand for the first start, when both files are loaded. Each set then serves
    // as the old options of the next call, so none is freed before the end.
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
    // Still "us" though the file now says SE: file names are compared, not contents.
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
        // Reset for each row, so a null afterwards shows that the helper set nothing.
        char *answer = nullptr;
        const char *errmsg = nullptr;
        EXPECT_EQ(c.ret, getinfo_helper_geoip(nullptr, c.question, &answer, &errmsg)) << c.question;
        // EXPECT_STREQ accepts null pointers and treats two nulls as equal, so rows without an
        // answer need no branch.
        EXPECT_STREQ(c.answer, answer) << c.question;
        EXPECT_STREQ(c.errmsg, errmsg) << c.question;
        // The answer belongs to the caller, while the error text is not freed.
        mox_free_(answer);
    }
    ASSERT_EQ(0, geoip_load_file(AF_INET6, kGeoip6.c_str()));
    char *answer = nullptr;
    const char *errmsg = nullptr;
    // With IPv6 now loaded the same kind of question succeeds, and the address may stand in
    // brackets.
    EXPECT_EQ(0, getinfo_helper_geoip(nullptr, "ip-to-country/[2001:db8:2::5]", &answer, &errmsg));
    EXPECT_STREQ("se", answer);
    mox_free_(answer);
}

} // namespace
