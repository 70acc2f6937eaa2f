/*
 * Checks the helpers behind version 2 onion services: service and descriptor ids, time periods,
 * the query and service records, the freeing of descriptors, and the choice of responsible
 * directories. The id tests compare against fixed answers or against ids from desc_id_hex, so a
 * wrong byte order, cookie rule or period shows up as a different hex string. The record tests
 * build a structure, look at its fields and release it again, which also exercises ownership. The
 * HsDirRing tests install a consensus first and then ask for directories, because the lookup reads
 * the current consensus rather than taking one as an argument.
 */
#include "or/rend/rendcommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/or.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/replaycache.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/test_network.h"
#include "support/test_options.h"

namespace
{

/* Log lines name service ids through the options' safe-logging setting. */
class OptionsEnv : public ::testing::Environment
{
  public:
    void SetUp() override { install_test_options_once(); }
};
// Registration happens while static objects are initialised, before the tests run, and the pointer
// itself is not needed afterwards. GoogleTest takes ownership of the environment object, so it
// must not be deleted here.
[[maybe_unused]] ::testing::Environment *const options_env =
    ::testing::AddGlobalTestEnvironment(new OptionsEnv);

using rend_data_ptr = std::unique_ptr<rend_data_t, c_deleter<rend_data_free_>>;

/* A fixed 1024-bit key; its digest is feeeadf848d71041cad149ad937617139968e81f. */
constexpr char FIXED_KEY[] = "-----BEGIN RSA PUBLIC KEY-----\n"
                             "MIGJAoGBAMDd4gdz/vVgKNhKNvNIjdjz/26d6WI3jca+znYEUKuorr0NxuZXgQx5\n"
                             "p44/CAaHbyA40lTsqpuVuSRjSXsc9njC5VU+eFTka0XafWwcgo2Gm4ogttqe7H+m\n"
                             "/QNqghYD5PIaJV0qrU37p+i3bu1/Qhw7F8Q5+AhluLIGUG83CMiFAgMBAAE=\n"
                             "-----END RSA PUBLIC KEY-----\n";
// The id is the base32 form of the first 10 bytes of the key's digest: 80 bits at 5 bits a
// character give 16 characters. The leading byte 0xfe is 11111110, whose top five bits are 31, the
// digit '7'.
constexpr char FIXED_KEY_SERVICE_ID[] = "73xk36ci24iedswr";

/* The cookie of the known answers below: bytes 0 to 15. */
std::string test_cookie()
{
    // The first byte of this cookie is NUL, so code that handled it as a C string would see
    // nothing. It has to travel as a pointer to REND_DESC_COOKIE_LEN bytes.
    std::string c(REND_DESC_COOKIE_LEN, '\0');
    for (size_t i = 0; i < c.size(); ++i)
        c[i] = static_cast<char>(i);
    return c;
}

// Gives lower-case hex, so that results compare equal to the lower-case constants in the tests.
// The buffer has one byte more than the digits need, for the terminator of base16_encode, and the
// resize cuts that byte off again.
std::string hex(const char *bytes, size_t len)
{
    std::string out(2 * len + 1, '\0');
    base16_encode(out.data(), out.size(), bytes, len);
    out.resize(2 * len);
    for (char &ch : out)
        ch = static_cast<char>(tolower(ch));
    return out;
}

// Turns a descriptor id into text for comparison. A null cookie means the id is computed without
// one. On an error the word "failed" comes back, which cannot match any 40-digit answer, so a
// refused input shows up in the test output.
std::string desc_id_hex(const char *service_id, const char *cookie, time_t now, uint8_t replica)
{
    char id[DIGEST_LEN];
    if (rend_compute_v2_desc_id(id, service_id, cookie, now, replica) < 0)
        return "failed";
    return hex(id, DIGEST_LEN);
}

TEST(RendIds, ServiceIdOfFixedKey)
{
    crypto_pk_t *pk = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_read_public_key_from_string(pk, FIXED_KEY, strlen(FIXED_KEY)));
    char id[REND_SERVICE_ID_LEN_BASE32 + 1];
    // With no NUL anywhere in the buffer beforehand, the string comparison below succeeds only if
    // the call writes all 16 characters and the terminator.
    memset(id, 'X', sizeof(id));
    ASSERT_EQ(0, rend_get_service_id(pk, id));
    EXPECT_STREQ(FIXED_KEY_SERVICE_ID, id);
    EXPECT_TRUE(rend_valid_service_id(id));
    crypto_pk_free(pk);
}

TEST(RendIds, ValidityAndComparison)
{
    // A service id is exactly 16 characters and a descriptor id exactly 32, both from a-z and 2-7
    // in lower case. The cases miss each length by one on either side, and use '1', '.', '8' and
    // capitals as characters outside the alphabet.
    struct {
        const char *text;
        int service_id, descriptor_id;
    } cases[] = {
        {"abcdefghijklmnop", 1, 0},
        {"qrstuvwxyz234567", 1, 0},
        {"ABCDEFGHIJKLMNOP", 0, 0},
        {"abcdefghijklmno", 0, 0},
        {"abcdefghijklmnopq", 0, 0},
        {"abcdefghijklmn1p", 0, 0},
        {"abcdefghijklmn.p", 0, 0},
        {"", 0, 0},
        {"abcdefghijklmnopqrstuvwxyz234567", 0, 1},
        {"abcdefghijklmnopqrstuvwxyz23456", 0, 0},
        {"abcdefghijklmnopqrstuvwxyz2345678", 0, 0},
        {"abcdefghijklmnopqrstuvwxyz23456A", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.service_id, rend_valid_service_id(c.text)) << c.text;
        EXPECT_EQ(c.descriptor_id, rend_valid_descriptor_id(c.text)) << c.text;
    }
    // Comparison ignores case although the validity check above refuses capitals, so two ids can
    // compare equal while just one of them is valid.
    EXPECT_EQ(0, rend_cmp_service_ids("abcdefghijklmnop", "ABCDEFGHIJKLMNOP"));
    EXPECT_NE(0, rend_cmp_service_ids("abcdefghijklmnop", "abcdefghijklmnoq"));
}

/* Known answers, computed apart from this code: SHA-1(permanent id || SHA-1(period || cookie ||
 * replica)). */
TEST(RendIds, DescriptorIdsOfBothReplicas)
{
    // The times lie in different periods: the second is one day after the first, the third about
    // four days later still. The ids cover different shifts too. "73xk..." begins with byte 254,
    // "abcd..." with 0 and "qaaa..." with 128, so for the last one 1700000000 is already past its
    // noon change and falls in period 19676 instead of 19675.
    struct {
        const char *service_id;
        bool with_cookie;
        time_t now;
        const char *replica0, *replica1;
    } cases[] = {
        {"73xk36ci24iedswr", false, 1700000000, "ea7c4d40d4f23b1d75bd2b846c2d94dea5923041",
         "7767629ca14a4d7af8edc48edf02d07d4babec90"},
        {"73xk36ci24iedswr", true, 1700000000, "46b0bf92ebee2a88cdcad112c60c74e2fa26aec0",
         "28107db65515f578a048dacc7b76001579f2736f"},
        {"73xk36ci24iedswr", false, 1700086400, "c72a6ce5a57c2170882ff1bd6d13ec4d88e9ebb7",
         "721fb3669b4c364e12321928ca01631610391184"},
        {"73xk36ci24iedswr", true, 1700086400, "f6a9c3b1e7a2f587983f12864c686d222fbbf145",
         "de89b41d502996e115f40f481d8fae8d920e642f"},
        {"73xk36ci24iedswr", false, 1700435600, "332009364373f4085f122f9df17ae982f055a369",
         "551c99a2cecaca6fdee97ae7c98b3c226893a90a"},
        {"73xk36ci24iedswr", true, 1700435600, "08f4a4b603a323c2a30e9a6515678234cd69de65",
         "f747d88b8c84b645fc1c2f458c1a1ced2b26b0c2"},
        {"abcdefghijklmnop", false, 1700000000, "63b52a45eed981734128476202d1f0edd7d35166",
         "7b27ff0d6d42728ab24fa725719fbc7a212f7b1b"},
        {"abcdefghijklmnop", true, 1700086400, "52109616dafa29d6868e6ebf7ee9c022dc4fa9f1",
         "81c8c61c94f14cd5577bb572e1bd30a00e0dd254"},
        {"qaaaaaaaaaaaaaaa", false, 1700435600, "4b6f31e00c1aad304239891f08e44c6e3dc45ef8",
         "9cfdd0e6639123bb51979719e0a3440c36012b1c"},
        {"qaaaaaaaaaaaaaaa", true, 1700000000, "1b33744f01e44147870541786c67a7dc5fb060fd",
         "fb81120b0f71e4d5fd445e89f54f74e1bd2940fc"},
    };
    const std::string cookie = test_cookie();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.service_id) + " " + std::to_string(c.now));
        // A null pointer leaves the cookie out of the hash altogether. That differs from hashing
        // 16 zero bytes, so the two must not be swapped.
        const char *ck = c.with_cookie ? cookie.data() : nullptr;
        EXPECT_EQ(c.replica0, desc_id_hex(c.service_id, ck, c.now, 0));
        EXPECT_EQ(c.replica1, desc_id_hex(c.service_id, ck, c.now, 1));
    }
}

/* The offset is first byte x 337.5 seconds: byte 0 moves at midnight UTC, 128 at noon. */
TEST(RendIds, TimePeriodShiftsByFirstByte)
{
    // Day 19675 since the epoch starts here, so the expected periods below can be read as day
    // numbers.
    constexpr time_t midnight = 19675 * 86400;
    // The shift is rounded down to whole seconds. Byte 255 gives 86062.5, used as 86062, so the
    // period starts exactly 86062 seconds before midnight. Byte 1 gives 337.5, used as 337: at
    // midnight - 337 the sum reaches day 19675, and at midnight - 338 it is one second short and
    // stays at 19674.
    struct {
        uint8_t first_byte;
        time_t now;
        uint32_t period;
    } cases[] = {
        {0, midnight - 1, 19674},          {0, midnight, 19675},
        {128, midnight + 43199, 19675},    {128, midnight + 43200, 19676},
        {255, midnight - 86062 - 1, 19674}, {255, midnight - 86062, 19675},
        {1, midnight - 337, 19675},        {1, midnight - 338, 19674},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.period, rend_get_time_period(c.now, c.first_byte))
            << (int)c.first_byte << " " << c.now;
    /* Within a period the ids stay; across its end they change. */
    EXPECT_EQ(desc_id_hex("abcdefghijklmnop", nullptr, midnight, 0),
              desc_id_hex("abcdefghijklmnop", nullptr, midnight + 86399, 0));
    EXPECT_NE(desc_id_hex("abcdefghijklmnop", nullptr, midnight - 1, 0),
              desc_id_hex("abcdefghijklmnop", nullptr, midnight, 0));
}

TEST(RendIds, BadServiceIdOrReplicaIsRefusedWithWarning)
{
    // Replicas are 0 and 1, so 2 is the first one refused. A null or 15-character id fails as
    // illegal, while the 16-character id containing '1' has the right length and is refused for
    // its characters, with a warning of its own.
    struct {
        const char *service_id;
        uint8_t replica;
        const char *warning;
    } cases[] = {
        {"abcdefghijklmnop", 2, "Could not compute v2 descriptor ID: Replica number out of range: 2"},
        {"abcdefghijklmnop", 255, "Replica number out of range: 255"},
        {"abcdefghijklmno", 0, "Could not compute v2 descriptor ID: Illegal service ID: "},
        {nullptr, 0, "Could not compute v2 descriptor ID: Illegal service ID: "},
        {"abcdefghijklmn1p", 1,
         "Could not compute v2 descriptor ID: Illegal characters in service ID: "},
    };
    for (const auto &c : cases) {
        // A new capture for each case keeps the count at one: warnings from earlier rows would
        // otherwise be counted with this one.
        log_capture logs;
        char id[DIGEST_LEN];
        memset(id, 0x5a, sizeof(id));
        EXPECT_EQ(-1, rend_compute_v2_desc_id(id, c.service_id, nullptr, 1700000000, c.replica));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND, c.warning)) << c.warning;
    }
}

TEST(RendData, ClientQueryOfAddressUsesCookieOnlyForStealth)
{
    // Basic authorization stores the cookie in the record but leaves it out of the descriptor ids.
    // Stealth uses it for both, so a client without the cookie cannot work out those ids.
    const std::string cookie = test_cookie();
    struct {
        rend_auth_type_t auth;
        const char *cookie;
        bool ids_with_cookie;
    } cases[] = {
        {REND_NO_AUTH, nullptr, false},
        {REND_BASIC_AUTH, cookie.data(), false},
        {REND_STEALTH_AUTH, cookie.data(), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.auth);
        // rend_data_client_create takes no time argument, so the test brackets the call with two
        // clock readings. If a period ends in between, the ids match either the earlier or the
        // later reading, and both are accepted below.
        const time_t before = time(nullptr);
        rend_data_ptr d(
            rend_data_client_create("abcdefghijklmnop", nullptr, c.cookie, c.auth));
        const time_t after = time(nullptr);
        ASSERT_NE(nullptr, d);
        EXPECT_STREQ("abcdefghijklmnop", d->onion_address);
        EXPECT_EQ(c.auth, d->auth_type);
        // The stored cookie is a fixed-size field without a terminator, so it is read by length.
        // With no cookie given, the whole field must be zero.
        const std::string stored_cookie(d->descriptor_cookie, REND_DESC_COOKIE_LEN);
        EXPECT_EQ(c.cookie ? cookie : std::string(REND_DESC_COOKIE_LEN, '\0'), stored_cookie);
        const char *id_cookie = c.ids_with_cookie ? cookie.data() : nullptr;
        for (uint8_t replica = 0; replica < 2; ++replica) {
            const std::string got = hex(d->descriptor_id[replica], DIGEST_LEN);
            const std::string a = desc_id_hex("abcdefghijklmnop", id_cookie, before, replica);
            const std::string b = desc_id_hex("abcdefghijklmnop", id_cookie, after, replica);
            EXPECT_TRUE(got == a || got == b) << (int)replica;
        }
        // An address query fills the ids of both replicas and leaves the id for direct fetching at
        // zero. The next test checks the opposite case.
        EXPECT_EQ(std::string(DIGEST_LEN, '\0'), std::string(d->desc_id_fetch, DIGEST_LEN));
        // The list exists from the start even though it is empty, so later code can add
        // directories without creating it.
        ASSERT_NE(nullptr, d->hsdirs_fp);
        EXPECT_EQ(0, smartlist_len(d->hsdirs_fp));
    }
}

TEST(RendData, ClientQueryOfDescriptorIdOnly)
{
    // The array has room for 20 characters and the terminator the literal brings along. The
    // comparisons below use just the 20 bytes of the id.
    const char desc_id[DIGEST_LEN + 1] = "0123456789abcdefghij";
    rend_data_ptr d(rend_data_client_create(nullptr, desc_id, nullptr, REND_NO_AUTH));
    ASSERT_NE(nullptr, d);
    // The whole field is compared, not just its first byte, so leftovers from uninitialised memory
    // behind an empty string would be noticed.
    EXPECT_EQ(std::string(sizeof(d->onion_address), '\0'),
              std::string(d->onion_address, sizeof(d->onion_address)));
    EXPECT_EQ(std::string(desc_id, DIGEST_LEN), std::string(d->desc_id_fetch, DIGEST_LEN));
    // The rows for the two replicas lie next to each other, so one comparison of 2 * DIGEST_LEN
    // bytes covers both.
    EXPECT_EQ(std::string(2 * DIGEST_LEN, '\0'),
              std::string(d->descriptor_id[0], 2 * DIGEST_LEN));
}

TEST(RendData, ClientQueryOfBadAddressIsNull)
{
    // One capture serves all three calls, and each count is still one because the warnings differ
    // in wording: "Illegal characters in service ID" does not contain "Illegal service ID: ".
    log_capture logs;
    EXPECT_EQ(nullptr, rend_data_client_create("abcdefghijklmn1p", nullptr, nullptr,
                                               REND_NO_AUTH));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND, "Illegal characters in service ID"));
    EXPECT_EQ(nullptr, rend_data_client_create("short", nullptr, nullptr, REND_NO_AUTH));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND, "Illegal service ID: "));
    // Giving neither an address nor a descriptor id is a mistake of the caller, not bad user
    // input, so it is logged under LD_BUG instead of LD_REND.
    EXPECT_EQ(nullptr, rend_data_client_create(nullptr, nullptr, nullptr, REND_NO_AUTH));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "onion_address"));
}

TEST(RendData, ServiceRecordAndDeepCopy)
{
    const char pk_digest[DIGEST_LEN + 1] = "service-key-digest!!";
    const char cookie[DIGEST_LEN + 1] = "rendezvous-cookie-20";
    // The address passed in has 19 characters. The record keeps the first 16 and a terminator, so
    // "XYZ" must be gone.
    rend_data_ptr d(rend_data_service_create("abcdefghijklmnopXYZ", pk_digest, cookie,
                                             REND_BASIC_AUTH));
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("abcdefghijklmnop", d->onion_address);
    EXPECT_EQ(std::string(pk_digest, DIGEST_LEN), std::string(d->rend_pk_digest, DIGEST_LEN));
    EXPECT_EQ(std::string(cookie, DIGEST_LEN), std::string(d->rend_cookie, DIGEST_LEN));
    EXPECT_EQ(REND_BASIC_AUTH, d->auth_type);
    EXPECT_EQ(0, smartlist_len(d->hsdirs_fp));

    // Null digest and null cookie are allowed for a service record and leave both fields zero.
    rend_data_ptr bare(rend_data_service_create("abcdefghijklmnop", nullptr, nullptr,
                                                REND_NO_AUTH));
    EXPECT_EQ(std::string(DIGEST_LEN, '\0'), std::string(bare->rend_pk_digest, DIGEST_LEN));
    EXPECT_EQ(std::string(DIGEST_LEN, '\0'), std::string(bare->rend_cookie, DIGEST_LEN));

    /* Binary digests, with NUL bytes inside, are copied whole and on their own. */
    char fp1[DIGEST_LEN], fp2[DIGEST_LEN];
    memset(fp1, 0, sizeof(fp1));
    // The first 19 bytes are zero and the last is 1. A copy that stopped at a NUL would miss that
    // last byte, and the memcmp below would fail.
    fp1[19] = 1;
    memset(fp2, 0xab, sizeof(fp2));
    // The fingerprints go in as heap copies because the record owns the entries of this list and
    // releases them with itself. A pointer to the local arrays would end in freeing stack memory.
    smartlist_add(d->hsdirs_fp, mox_memdup(fp1, DIGEST_LEN));
    smartlist_add(d->hsdirs_fp, mox_memdup(fp2, DIGEST_LEN));
    d->nr_streams = 3;
    rend_data_ptr copy(rend_data_dup(d.get()));
    ASSERT_NE(nullptr, copy);
    ASSERT_EQ(2, smartlist_len(copy->hsdirs_fp));
    EXPECT_NE(copy->hsdirs_fp, d->hsdirs_fp);
    for (int i = 0; i < 2; ++i) {
        // Different pointers with equal bytes show that the entries were duplicated, not just the
        // list holding them. Shared entries would be freed twice, once by each record.
        EXPECT_NE(smartlist_get(copy->hsdirs_fp, i), smartlist_get(d->hsdirs_fp, i));
        EXPECT_EQ(0, memcmp(smartlist_get(copy->hsdirs_fp, i), i ? fp2 : fp1, DIGEST_LEN));
    }
    EXPECT_STREQ(d->onion_address, copy->onion_address);
    EXPECT_EQ(0, memcmp(copy->rend_cookie, cookie, DIGEST_LEN));
    EXPECT_EQ(3, copy->nr_streams);
    /* The original goes; the copy keeps its own. */
    d.reset();
    // If the copy still pointed into the original, this would read freed memory, which the address
    // sanitizer reports.
    EXPECT_EQ(0, memcmp(smartlist_get(copy->hsdirs_fp, 1), fp2, DIGEST_LEN));

    EXPECT_EQ(nullptr, rend_data_dup(nullptr));
    rend_data_free_(nullptr);
}

/* Freeing a record frees everything it owns (the sanitizer's leak check watches). */
TEST(RendRecords, FreeReleasesEverythingOwnedAndAcceptsNull)
{
    crypto_pk_t *pk = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_read_public_key_from_string(pk, FIXED_KEY, strlen(FIXED_KEY)));
    auto *desc =
        static_cast<rend_service_descriptor_t *>(mox_malloc_zero(sizeof(rend_service_descriptor_t)));
    // Each holder gets its own crypto_pk_dup_key result and gives it up when freed. The local pk
    // therefore stays valid through the frees and is released once at the end.
    desc->pk = crypto_pk_dup_key(pk);
    desc->intro_nodes = smartlist_new();
    auto *intro = static_cast<rend_intro_point_t *>(mox_malloc_zero(sizeof(rend_intro_point_t)));
    intro->intro_key = crypto_pk_dup_key(pk);
    // The replay cache hangs two levels down, below an introduction point in the descriptor's
    // list, so releasing it depends on the descriptor's free walking into each point.
    intro->accepted_intro_rsa_parts = replaycache_new(3600, 300);
    smartlist_add(desc->intro_nodes, intro);
    desc->successful_uploads = smartlist_new();
    smartlist_add(desc->successful_uploads, mox_malloc_zero(DIGEST_LEN));
    // The form without the trailing underscore also sets the caller's variable to null, as the
    // next check shows. The forms with the underscore, used further down, take a plain pointer.
    rend_service_descriptor_free(desc);
    EXPECT_EQ(nullptr, desc);

    auto *enc = static_cast<rend_encoded_v2_service_descriptor_t *>(
        mox_malloc_zero(sizeof(rend_encoded_v2_service_descriptor_t)));
    enc->desc_str = mox_strdup("rendezvous-service-descriptor x\n");
    rend_encoded_v2_service_descriptor_free(enc);
    EXPECT_EQ(nullptr, enc);

    rend_intro_point_free_(nullptr);
    rend_service_descriptor_free_(nullptr);
    rend_encoded_v2_service_descriptor_free_(nullptr);
    crypto_pk_free(pk);
}

/* A network of eight relays whose HSDir flags each case sets. */
class HsDirRing : public DirTest
{
  protected:
    static void SetUpTestSuite()
    {
        // The relay count has to be set before the base class builds its network, since that step
        // reads it. The tests below depend on exactly eight entries.
        n_relays = 8;
        DirTest::SetUpTestSuite();
    }

    /* Installs a consensus in which the entries at the given sorted positions are HSDirs;
     * returns the sorted identities. */
    std::vector<std::string> install_with_hsdirs(const std::vector<int> &hsdirs)
    {
        /* Each case's consensus has the same times, so the last one must go first. */
        test_network_forget_everything();
        std::vector<doc_entry> es = net->entries(FLAV_NS);
        // Sorting by identity makes an entry's index its position on the ring. The numbers in the
        // test cases mean these positions, so flags must be handed out after the sort.
        doc_sort_entries(es);
        std::vector<std::string> ids;
        for (size_t i = 0; i < es.size(); ++i) {
            // Identities are 20 raw bytes that may contain NUL, hence the explicit length.
            ids.emplace_back(es[i].identity, DIGEST_LEN);
            for (int h : hsdirs)
                if (h == static_cast<int>(i))
                    es[i].flags += " HSDir";
        }
        // EXPECT is used because the ASSERT macros return without a value, which does not compile
        // in a function that returns a vector.
        EXPECT_EQ(0, networkstatus_set_current_consensus(
                         net->consensus_over(net->header(FLAV_NS), es, {}).c_str(), "ns", 0));
        return ids;
    }
};

TEST_F(HsDirRing, ResponsibleDirectoriesFollowTheIdOnTheRing)
{
    // Negative values cannot clash with a real position from 0 to 7.
    constexpr int EXACT_FF = -1, EXACT_00 = -2;
    // The search starts at the first HSDir whose identity is equal to or above the id, takes up to
    // three in ring order and wraps at the end. With HSDirs 1, 3, 5 and 7, an id at 6 gives 7,
    // then 1 and 3; an id at 1 includes 1 itself. With fewer than three HSDirs each one appears
    // once, as {4} shows.
    struct {
        std::vector<int> hsdirs;
        int id_at; /* the id is that entry's identity, or all 0xff / all 0x00 */
        std::vector<int> expected;
    } cases[] = {
        {{1, 3, 5, 7}, 2, {3, 5, 7}},
        {{1, 3, 5, 7}, 1, {1, 3, 5}},
        {{1, 3, 5, 7}, 6, {7, 1, 3}},
        {{1, 3, 5, 7}, EXACT_FF, {1, 3, 5}},
        {{1, 3, 5, 7}, EXACT_00, {1, 3, 5}},
        {{0, 1, 2, 3, 4, 5, 6, 7}, 7, {7, 0, 1}},
        {{4}, 5, {4}},
        {{2, 6}, 0, {2, 6}},
        {{2, 6}, 7, {2, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id_at);
        const std::vector<std::string> ids = install_with_hsdirs(c.hsdirs);
        ASSERT_EQ(8u, ids.size());
        std::string id = c.id_at == EXACT_FF   ? std::string(DIGEST_LEN, '\xff')
                         : c.id_at == EXACT_00 ? std::string(DIGEST_LEN, '\0')
                                               : ids[c.id_at];
        smartlist_t *out = smartlist_new();
        EXPECT_EQ(0, hid_serv_get_responsible_directories(out, id.data()));
        std::vector<int> got;
        // Results are turned back into ring positions by identity. The vector keeps their order,
        // so the comparison below also fails if the right directories come back in the wrong
        // sequence.
        for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(out)) {
            for (size_t i = 0; i < ids.size(); ++i)
                if (!memcmp(rs->identity_digest, ids[i].data(), DIGEST_LEN))
                    got.push_back(static_cast<int>(i));
        }
        EXPECT_EQ(c.expected, got);
        // This frees the list alone. The entries are const pointers to router statuses that the
        // test does not own.
        smartlist_free(out);
    }
}

TEST_F(HsDirRing, NoHsDirOrNoConsensusFails)
{
    // The same list serves both failing calls, so the length check at the end shows that neither
    // of them added anything.
    smartlist_t *out = smartlist_new();
    {
        log_capture logs;
        EXPECT_EQ(-1, hid_serv_get_responsible_directories(out, "01234567890123456789"));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND,
                                "We don't have a consensus, so we can't perform v2 rendezvous "
                                "operations."));
    }
    // Now there is a consensus, but this call gives the HSDir flag to no entry. The lookup must
    // then report failure instead of success with an empty list.
    install_with_hsdirs({});
    EXPECT_EQ(-1, hid_serv_get_responsible_directories(out, "01234567890123456789"));
    EXPECT_EQ(0, smartlist_len(out));
    smartlist_free(out);
}

} // namespace
