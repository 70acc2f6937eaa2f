/*
 * Checks the encoder for version 2 service descriptors by feeding its output back through the
 * parser, the decryption and the service's own cache. Each test builds a descriptor from pooled
 * keys, encodes it into the shared list descs, and compares every replica with what went in. The
 * encoder appends to that list, so it has to be emptied between calls for the counts to hold. The
 * cache must be initialised before encoding, because an encoded descriptor is also looked up there
 * afterwards.
 */
#include "or/rend/rendencode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/extend_info_st.h"
#include "or/rend/rendcache.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendparse.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/rend_writer.h"
#include "support/test_options.h"

namespace
{

std::string service_id_of(crypto_pk_t *key)
{
    char out[REND_SERVICE_ID_LEN_BASE32 + 1];
    EXPECT_EQ(0, rend_get_service_id(key, out));
    return out;
}

/* A descriptor of pooled key 3 with n introduction points; caller frees. */
rend_service_descriptor_t *make_desc(int n, time_t when)
{
    auto *d = static_cast<rend_service_descriptor_t *>(mox_malloc_zero(sizeof(rend_service_descriptor_t)));
    d->pk = crypto_pk_dup_key(doc_pooled_key(3));
    d->version = 2;
    d->timestamp = when;
    // Bit n stands for protocol version n, so this value, 4 + 8 = 12, is written as "2,3" in the
    // descriptor.
    d->protocols = (1 << 2) | (1 << 3);
    d->intro_nodes = smartlist_new();
    for (int i = 0; i < n; ++i) {
        auto *ip = static_cast<rend_intro_point_t *>(mox_malloc_zero(sizeof(rend_intro_point_t)));
        // Point i takes its relay key from 20 + i and its service key from 30 + i. For up to ten
        // points the two ranges do not meet, so no relay key doubles as a service key.
        const std::string id = rend_test_key_digest(doc_pooled_key(20 + i));
        mox_addr_t addr;
        mox_addr_from_ipv4h(&addr, 0xc0000214u + (uint32_t)i);
        ip->extend_info = extend_info_new(nullptr, id.data(), doc_pooled_key(20 + i), nullptr,
                                          &addr, (uint16_t)(9001 + i));
        // The pool keeps its own key; the duplicate belongs to the descriptor and goes away with
        // rend_service_descriptor_free.
        ip->intro_key = crypto_pk_dup_key(doc_pooled_key(30 + i));
        smartlist_add(d->intro_nodes, ip);
    }
    return d;
}

struct parsed_t {
    std::string desc_id;
    std::string intro_block;
    time_t published = 0;
    int protocols = 0;
    std::string permanent_key_digest;
};

parsed_t parse(const char *text)
{
    parsed_t out;
    rend_service_descriptor_t *p = nullptr;
    char id[DIGEST_LEN];
    char *ipos = nullptr;
    size_t ipos_size = 0, encoded = 0;
    const char *next = nullptr;
    EXPECT_EQ(0, rend_parse_v2_service_descriptor(&p, id, &ipos, &ipos_size, &encoded, &next,
                                                  text, 1));
    // After a failed parse the fields keep their defaults, and the caller's own comparisons fail
    // as well instead of reading through a null pointer.
    if (!p)
        return out;
    out.desc_id.assign(id, DIGEST_LEN);
    // The block may be encrypted, so it is copied by length. It stays null when the descriptor
    // lists no introduction points, which leaves intro_block empty.
    if (ipos)
        out.intro_block.assign(ipos, ipos_size);
    out.published = p->timestamp;
    out.protocols = p->protocols;
    out.permanent_key_digest = rend_test_key_digest(p->pk);
    mox_free(ipos);
    rend_service_descriptor_free(p);
    return out;
}

/* The number of introduction points in a plaintext block, -1 when it does not parse. */
int count_points(const std::string &plain)
{
    // The parser adds the points to a descriptor, so an empty one is made to hold them, and
    // freeing it releases the parsed points too.
    auto *d = static_cast<rend_service_descriptor_t *>(mox_malloc_zero(sizeof(rend_service_descriptor_t)));
    const int n = rend_parse_introduction_points(d, plain.data(), plain.size());
    rend_service_descriptor_free(d);
    return n;
}

// An empty string stands for a failed decryption. On success the plaintext is a heap buffer that
// passes to the caller, so it is copied out and freed here.
std::string decrypt(const std::string &block, const std::string &cookie)
{
    char *out = nullptr;
    size_t len = 0;
    if (rend_decrypt_introduction_points(&out, &len, cookie.data(), block.data(), block.size()) < 0)
        return "";
    std::string s(out, len);
    mox_free(out);
    return s;
}

// The hook receives no context pointer of the test's own, so the count lives in a global and must
// be reset before each encoding.
int created_events = 0;
void count_created(const char *, const char *, int) { ++created_events; }

class RendEncode : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        ASSERT_EQ(0, parse_iso_time("2015-06-01 12:00:00", &when));
        rend_cache_init();
        descs = smartlist_new();
        cookies = smartlist_new();
    }
    void TearDown() override
    {
        // Tests normally empty the list themselves. This loop catches entries left behind when an
        // ASSERT ends a test early.
        SMARTLIST_FOREACH(descs, rend_encoded_v2_service_descriptor_t *, d,
                          rend_encoded_v2_service_descriptor_free(d));
        smartlist_free(descs);
        // Just the list is freed: its entries point into strings that belong to the test.
        smartlist_free(cookies);
        rend_cache_free_all();
        // The hooks are global state. Without this reset, count_created would stay installed for
        // the tests that follow.
        rend_encode_set_hooks(nullptr);
    }
    time_t when = 0;
    smartlist_t *descs = nullptr;
    smartlist_t *cookies = nullptr;
};

TEST_F(RendEncode, RoundTripsForEveryAuthorizationType)
{
    // Seventeen cookies of 16 equal bytes each, from 0x10 to 0x20. The list below holds pointers
    // into these strings, so the vector must not change once they have been handed out.
    std::vector<std::string> cookie_bytes;
    for (int i = 0; i < 17; ++i)
        cookie_bytes.push_back(std::string(16, (char)(0x10 + i)));
    crypto_pk_t *client_key = doc_pooled_key(5);
    struct type_case {
        rend_auth_type_t type;
        int n_cookies;
        size_t entries; /* of a basic block */
    };
    // A basic block pads its client entries up to a multiple of 16, hiding the exact number of
    // clients: 3 cookies give 16 entries, and 17 cookies, one more than fits, give 32.
    const std::vector<type_case> cases = {
        {REND_NO_AUTH, 0, 0}, {REND_BASIC_AUTH, 3, 16}, {REND_BASIC_AUTH, 17, 32},
        {REND_STEALTH_AUTH, 1, 0}};
    rend_encode_hooks_t hooks{};
    hooks.desc_created = count_created;
    rend_encode_set_hooks(&hooks);
    for (const type_case &c : cases) {
        SCOPED_TRACE((int)c.type * 100 + c.n_cookies);
        smartlist_clear(cookies);
        for (int i = 0; i < c.n_cookies; ++i)
            smartlist_add(cookies, cookie_bytes[(size_t)i].data());
        rend_service_descriptor_t *d = make_desc(2, when);
        created_events = 0;
        // Encoding one hour after the descriptor's timestamp keeps the two times apart: ids follow
        // now, while the published time must still be when.
        const time_t now = when + 3600;
        ASSERT_GT(rend_encode_v2_descriptors(descs, d, now, 0, c.type, client_key, cookies), 0);
        ASSERT_EQ(2, smartlist_len(descs));
        EXPECT_EQ(2, created_events);
        // With stealth authorization the client key takes the place of the service key, so the
        // service id, the permanent key in the text and the descriptor id all derive from it, and
        // the cookie enters the id as well.
        crypto_pk_t *key = c.type == REND_STEALTH_AUTH ? client_key : d->pk;
        const char *cookie = c.type == REND_STEALTH_AUTH ? cookie_bytes[0].data() : nullptr;
        for (int replica = 0; replica < 2; ++replica) {
            auto *enc = static_cast<rend_encoded_v2_service_descriptor_t *>(
                smartlist_get(descs, replica));
            char want_id[DIGEST_LEN];
            ASSERT_EQ(0, rend_compute_v2_desc_id(want_id, service_id_of(key).c_str(), cookie, now,
                                                 (uint8_t)replica));
            EXPECT_EQ(std::string(want_id, DIGEST_LEN), std::string(enc->desc_id, DIGEST_LEN));
            const parsed_t p = parse(enc->desc_str);
            // The parser works out the id from the descriptor's own contents, so this agrees only
            // if the text and the id stored beside it belong together.
            EXPECT_EQ(p.desc_id, std::string(enc->desc_id, DIGEST_LEN));
            EXPECT_EQ(rend_test_key_digest(key), p.permanent_key_digest);
            EXPECT_EQ(when, p.published);
            EXPECT_NE(nullptr, strstr(enc->desc_str, "\nprotocol-versions 2,3\n"));
            EXPECT_EQ(nullptr, strchr(enc->desc_str, '\r'));
            ASSERT_FALSE(p.intro_block.empty());
            if (c.type != REND_NO_AUTH) {
                EXPECT_EQ((char)c.type, p.intro_block[0]);
            }
            if (c.type == REND_NO_AUTH) {
                EXPECT_EQ(2, count_points(p.intro_block));
                EXPECT_EQ('\n', p.intro_block.back());
            } else if (c.type == REND_BASIC_AUTH) {
                // The second byte counts groups of 16 entries, not clients: 1 for three cookies
                // and 2 for seventeen.
                EXPECT_EQ(c.entries / 16, (size_t)(uint8_t)p.intro_block[1]);
                for (int i = 0; i < c.n_cookies; ++i)
                    EXPECT_EQ(2, count_points(decrypt(p.intro_block, cookie_bytes[(size_t)i])));
                log_capture quiet;
                // 0x7f lies outside the cookies 0x10 to 0x20, so no client entry matches and
                // decryption must fail.
                EXPECT_EQ("", decrypt(p.intro_block, std::string(16, '\x7f')));
            } else {
                // A stealth block is 17 bytes longer than its plaintext, and the first of those is
                // the type byte checked above.
                EXPECT_EQ(p.intro_block.size() - 17, decrypt(p.intro_block, cookie_bytes[0]).size());
                EXPECT_EQ(2, count_points(decrypt(p.intro_block, cookie_bytes[0])));
            }
            // The cache keeps ownership of the entry it returns, so it is not freed here; TearDown
            // clears the cache.
            rend_cache_entry_t *cached = nullptr;
            EXPECT_EQ(0, rend_cache_lookup_v2_desc_as_service(service_id_of(key).c_str(), &cached));
        }
        SMARTLIST_FOREACH(descs, rend_encoded_v2_service_descriptor_t *, e,
                          rend_encoded_v2_service_descriptor_free(e));
        smartlist_clear(descs);
        rend_service_descriptor_free(d);
    }
}

TEST_F(RendEncode, NoPointsNoProtocolsValidityAndRefusals)
{
    rend_service_descriptor_t *d = make_desc(0, when);
    d->protocols = 1 << 2;
    // The cast matters because char may be signed: a byte of 128 or more would become negative and
    // move the start of the period the wrong way.
    const uint8_t first = (uint8_t)rend_test_key_digest(d->pk)[0];
    // This is the first second of period 16000 for this service. A first byte of 128, for example,
    // moves the start 43200 seconds before midnight, and adding the shift back gives exactly 16000
    // days.
    const time_t day_start = (time_t)16000 * 86400 - (time_t)first * 86400 / 256;
    // The return value is the number of seconds the descriptor stays valid. At the very start of a
    // period a full day remains, and encoding for the following period adds another 86400.
    const struct {
        uint8_t period;
        int want;
    } periods[] = {{0, 86400}, {1, 172800}};
    for (const auto &c : periods) {
        ASSERT_EQ(c.want,
                  rend_encode_v2_descriptors(descs, d, day_start, c.period, REND_NO_AUTH, nullptr,
                                             nullptr));
        ASSERT_EQ(2, smartlist_len(descs));
        SMARTLIST_FOREACH_BEGIN (descs, rend_encoded_v2_service_descriptor_t *, e) {
            EXPECT_EQ(nullptr, strstr(e->desc_str, "introduction-points"));
            // The signature line directly after the versions shows that nothing was written
            // between them, not even an empty introduction section.
            EXPECT_NE(nullptr, strstr(e->desc_str, "\nprotocol-versions 2\nsignature\n"));
            EXPECT_TRUE(parse(e->desc_str).intro_block.empty());
            rend_encoded_v2_service_descriptor_free(e);
        }
        SMARTLIST_FOREACH_END(e);
        smartlist_clear(descs);
    }
    log_capture logs;
    EXPECT_EQ(-1, rend_encode_v2_descriptors(descs, nullptr, when, 0, REND_NO_AUTH, nullptr,
                                             nullptr));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "No desc given."));
    // Stealth is tried with neither a client key nor any cookies, and basic with an empty cookie
    // list. Both must be refused, since no client could read the result.
    EXPECT_EQ(-1, rend_encode_v2_descriptors(descs, d, when, 0, REND_STEALTH_AUTH, nullptr,
                                             cookies));
    EXPECT_EQ(-1, rend_encode_v2_descriptors(descs, d, when, 0, REND_BASIC_AUTH, nullptr,
                                             cookies));
    /* No protocols at all is an empty list after the keyword's blank, which reads back as
     * none. */
    d->protocols = 0;
    EXPECT_EQ(86400,
              rend_encode_v2_descriptors(descs, d, day_start, 0, REND_NO_AUTH, nullptr, nullptr));
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "Could not parse my own descriptor"));
    // Exactly two entries also shows that the three refused calls above added nothing to the list.
    ASSERT_EQ(2, smartlist_len(descs));
    SMARTLIST_FOREACH_BEGIN (descs, rend_encoded_v2_service_descriptor_t *, e) {
        EXPECT_NE(nullptr, strstr(e->desc_str, "\nprotocol-versions \nsignature\n"));
        EXPECT_EQ(0, parse(e->desc_str).protocols);
        rend_encoded_v2_service_descriptor_free(e);
    }
    SMARTLIST_FOREACH_END(e);
    smartlist_clear(descs);
    rend_service_descriptor_free(d);
}

} // namespace
