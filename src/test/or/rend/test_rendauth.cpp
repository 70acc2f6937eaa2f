/*
 * Checks how HidServAuth configuration lines become the table of client authorizations, which is
 * looked up by the 16-character service id. A test puts its lines into an options object and
 * passes that to the parser with a flag: 1 only validates, 0 also installs. Look-ups then show
 * what the table holds. The table outlives a single call and is replaced as a whole or not at all,
 * so the fixture frees it after each test.
 */
#include "or/rend/rendauth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/log.h"
#include "or/config/confparse.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/rend/rend_data_st.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

// Together the two ids use all 32 characters of the base32 alphabet, 16 each.
const char *const ID_A = "abcdefghijklmnop";
const char *const ID_B = "qrstuvwxyz234567";

/* The 22 characters of a cookie: the base64 of 16 bytes without padding, with low_bits in the
 * last character (0 basic, 1 stealth). */
std::string cookie_text(const std::string &cookie, int low_bits)
{
    char out[32];
    // 16 bytes become 24 characters, of which the last two are '=' padding; the first 22 are kept.
    EXPECT_EQ(24, base64_encode(out, sizeof(out), cookie.data(), cookie.size(), 0));
    std::string text(out, 22);
    static const char *const alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 22 characters hold 132 bits, four more than the cookie needs. Those four are the low bits of
    // the last character and are zero after encoding, so an OR can store a value from 0 to 15
    // there. For the bytes of COOKIE_1 the last character is 'g' (32), and stealth turns it into
    // 'h' (33).
    const size_t idx = std::string(alphabet).find(text[21]);
    text[21] = alphabet[idx | (size_t)low_bits];
    return text;
}

const std::string COOKIE_1(16, '\x5a'), COOKIE_2(16, '\xc3');

class RendAuth : public ::testing::Test
{
  protected:
    void SetUp() override { install_test_options_once(); }
    void TearDown() override
    {
        rend_service_authorization_free_all();
        or_options_free(options);
    }
    /* Options whose HidServAuth lines are lines. */
    const or_options_t *with_lines(const std::vector<std::string> &lines)
    {
        // Only one options object lives at a time, so a pointer from an earlier call is dead after
        // this one.
        or_options_free(options);
        options = options_new();
        for (const std::string &l : lines)
            config_line_append(&options->HidServAuth, "HidServAuth", l.c_str());
        return options;
    }
    or_options_t *options = nullptr;
};

TEST_F(RendAuth, GoodLinesAreInstalledAndLookedUp)
{
    // The second line also shows that several spaces may separate the fields and that text after
    // the cookie is ignored.
    const std::vector<std::string> lines = {
        std::string(ID_A) + ".onion " + cookie_text(COOKIE_1, 0),
        std::string(ID_B) + ".onion   " + cookie_text(COOKIE_2, 1) + " my service name",
    };
    EXPECT_EQ(nullptr, rend_client_lookup_service_authorization(ID_A)); /* never installed */
    ASSERT_EQ(0, rend_parse_service_authorization(with_lines(lines), 1));
    EXPECT_EQ(nullptr, rend_client_lookup_service_authorization(ID_A)); /* only validated */
    ASSERT_EQ(0, rend_parse_service_authorization(with_lines(lines), 0));

    const rend_service_authorization_t *a = rend_client_lookup_service_authorization(ID_A);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(REND_BASIC_AUTH, a->auth_type);
    // The cookie is raw bytes, so it is compared by its fixed length and not as a C string.
    EXPECT_EQ(COOKIE_1, std::string(a->descriptor_cookie, REND_DESC_COOKIE_LEN));
    EXPECT_STREQ(ID_A, a->onion_address);
    const rend_service_authorization_t *b = rend_client_lookup_service_authorization(ID_B);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(REND_STEALTH_AUTH, b->auth_type);
    EXPECT_EQ(COOKIE_2, std::string(b->descriptor_cookie, REND_DESC_COOKIE_LEN));
    EXPECT_EQ(nullptr, rend_client_lookup_service_authorization("aaaaaaaaaaaaaaaa"));
    /* The address with its suffix is not a key of the table. */
    EXPECT_EQ(nullptr, rend_client_lookup_service_authorization("abcdefghijklmnop.onion"));
}

TEST_F(RendAuth, BadLinesAreRefusedWithTheirWarning)
{
    const std::string good_cookie = cookie_text(COOKIE_1, 0);
    const std::string a = std::string(ID_A) + ".onion";
    struct bad_case {
        const char *name;
        std::vector<std::string> lines;
        const char *warning;
    };
    // Each row departs from a good line in one point. The padded cookie is 20 characters and "==",
    // which has the right length of 22, so it gets past the length check and fails in decoding. In
    // the duplicate row both lines are valid alone; a different cookie and type do not make the
    // second one acceptable.
    const std::vector<bad_case> cases = {
        {"one field", {a}, "does not consist of"},
        {"no suffix", {std::string(ID_A) + ".onio " + good_cookie}, "Onion address has wrong format"},
        {"wrong suffix", {std::string(ID_A) + ".exit " + good_cookie}, "wrong format"},
        {"short id", {"abcdefghijklmno.onion " + good_cookie}, "wrong format"},
        {"upper case", {"ABCDEFGHIJKLMNOP.onion " + good_cookie}, "wrong format"},
        {"bad base32", {"abcdefghijklmn01.onion " + good_cookie}, "wrong format"},
        {"short cookie", {a + " " + good_cookie.substr(0, 21)}, "Authorization cookie has wrong length"},
        {"long cookie", {a + " " + good_cookie + "A"}, "wrong length"},
        {"padded cookie", {a + " " + good_cookie.substr(0, 20) + "=="}, "Decoding authorization cookie failed"},
        {"bad character", {a + " " + good_cookie.substr(0, 21) + "!"}, "Decoding authorization cookie failed"},
        {"type 2", {a + " " + cookie_text(COOKIE_1, 2)}, "unknown authorization type"},
        {"type 15", {a + " " + cookie_text(COOKIE_1, 15)}, "unknown authorization type"},
        {"duplicate", {a + " " + good_cookie, a + " " + cookie_text(COOKIE_2, 1)},
         "Duplicate authorization for the same hidden service."},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        EXPECT_EQ(-1, rend_parse_service_authorization(with_lines(c.lines), 0));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, c.warning));
        // No case installs anything, so the table stays empty through the whole loop.
        EXPECT_EQ(nullptr, rend_client_lookup_service_authorization(ID_A));
    }
}

TEST_F(RendAuth, FailedLinesKeepTheInstalledTableAndNoLinesEmptyIt)
{
    const std::string line_a = std::string(ID_A) + ".onion " + cookie_text(COOKIE_1, 0);
    ASSERT_EQ(0, rend_parse_service_authorization(with_lines({line_a}), 0));
    const std::string line_b = std::string(ID_B) + ".onion " + cookie_text(COOKIE_2, 1);
    {
        log_capture logs;
        // The first line is good and the second fails as its duplicate, so the parser has already
        // accepted an entry when it gives up. That entry must not reach the table.
        EXPECT_EQ(-1, rend_parse_service_authorization(with_lines({line_b, line_b}), 0));
    }
    EXPECT_NE(nullptr, rend_client_lookup_service_authorization(ID_A));
    EXPECT_EQ(nullptr, rend_client_lookup_service_authorization(ID_B));

    ASSERT_EQ(0, rend_parse_service_authorization(with_lines({line_b}), 0));
    EXPECT_EQ(nullptr, rend_client_lookup_service_authorization(ID_A)); /* replaced */
    EXPECT_NE(nullptr, rend_client_lookup_service_authorization(ID_B));

    // No lines is a valid configuration, not an error, and removes what was installed before.
    ASSERT_EQ(0, rend_parse_service_authorization(with_lines({}), 0));
    EXPECT_EQ(nullptr, rend_client_lookup_service_authorization(ID_B));
}

TEST_F(RendAuth, OptionCheckAcceptsAndInstallsHidServAuth)
{
    const std::string line_a = std::string(ID_A) + ".onion " + cookie_text(COOKIE_1, 0);
    EXPECT_EQ(0, rend_config_service_authorization(with_lines({line_a}), 1));
    EXPECT_EQ(nullptr, rend_client_lookup_service_authorization(ID_A)); /* only validated */
    EXPECT_EQ(0, rend_config_service_authorization(with_lines({line_a}), 0));
    const rend_service_authorization_t *auth = rend_client_lookup_service_authorization(ID_A);
    ASSERT_NE(nullptr, auth);
    EXPECT_EQ(COOKIE_1, std::string(auth->descriptor_cookie, REND_DESC_COOKIE_LEN));
    // Fails in validation alone, which is how a bad configuration is refused before anything is
    // changed.
    EXPECT_EQ(-1, rend_config_service_authorization(with_lines({"nonsense.onion x"}), 1));
    EXPECT_EQ(0, rend_config_service_authorization(with_lines({}), 0));
    EXPECT_EQ(nullptr, rend_client_lookup_service_authorization(ID_A));
}

} // namespace
