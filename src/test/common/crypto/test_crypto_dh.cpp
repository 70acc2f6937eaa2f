/*
 * Checks Diffie-Hellman over 1024-bit groups: the fixed parameters, refusal of weak groups and
 * peer values, derivation of secrets, and sharing of objects and groups. Expected secrets are
 * worked out separately: raw_shared takes the private exponent out of the object and does the
 * modular power, tap_expand stretches the result with SHA-1, and the outcome is compared with what
 * compute gets from the module. Messages are checked through the one capture in g_log, which has
 * to be cleared before the step whose output matters. The environment brings up logging, then the
 * capture, then crypto.
 */
#define CRYPTO_DH_PRIVATE
#include "common/crypto/crypto_dh.h"

#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using dh_ptr = std::unique_ptr<crypto_dh_t, c_deleter<crypto_dh_free_>>;
using bn_ptr = std::unique_ptr<BIGNUM, c_deleter<BN_clear_free>>;

log_capture *g_log = nullptr; /* created once logging is up, kept for the run */

// Searches everything captured since the last clear, so without a clear an older message could
// satisfy the check.
bool captured_has(const char *text)
{
    for (const auto &l : g_log->lines())
        if (l.msg.find(text) != std::string::npos)
            return true;
    return false;
}

class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        init_logging(1);
        g_log = new log_capture;
        ASSERT_EQ(crypto_early_init(), 0);
    }
    void TearDown() override
    {
        // The DH state is released while logging is still up.
        crypto_dh_free_all();
        logs_free_all();
    }
};
const auto *const env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

dh_ptr new_dh(int type)
{
    dh_ptr dh(crypto_dh_new(type));
    EXPECT_NE(dh, nullptr);
    return dh;
}

// An object without a key pair gets one here on demand, so this call also readies it for computing
// a secret.
std::vector<uint8_t> get_public(crypto_dh_t *dh)
{
    std::vector<uint8_t> pub(DH_BYTES);
    EXPECT_EQ(crypto_dh_get_public(dh, reinterpret_cast<char *>(pub.data()), pub.size()), 0);
    return pub;
}

bn_ptr get_bn(crypto_dh_t *dh, const char *name)
{
    // Starting from null makes OpenSSL allocate a new number, which the caller then owns. bn_ptr
    // wipes it on release, which matters when it holds a private exponent.
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(crypto_dh_get_dh_(dh), name, &bn), 1);
    return bn_ptr(bn);
}

// Pads with zeros on the left up to len: the value 2 at 128 bytes becomes 127 zeros and then 0x02.
// A value too large for len makes the expectation fail.
std::vector<uint8_t> bn_bytes(const BIGNUM *bn, int len)
{
    std::vector<uint8_t> out((size_t)len);
    EXPECT_EQ(BN_bn2binpad(bn, out.data(), len), len);
    return out;
}

/* SHA1(k | 0) | SHA1(k | 1) | ..., computed here without our digest module. */
std::vector<uint8_t> tap_expand(const std::vector<uint8_t> &k, size_t out_len)
{
    std::vector<uint8_t> out;
    for (unsigned c = 0; out.size() < out_len; ++c) {
        // Each round starts from a fresh copy of k, so a digest covers k and one counter byte, not
        // the earlier counters. For 72 bytes, four digests give 80 and the last 8 are cut off.
        std::vector<uint8_t> in = k;
        in.push_back((uint8_t)c);
        unsigned char md[20];
        unsigned int md_len = 0;
        EXPECT_EQ(EVP_Digest(in.data(), in.size(), md, &md_len, EVP_sha1(), nullptr), 1);
        out.insert(out.end(), md, md + md_len);
    }
    out.resize(out_len);
    return out;
}

/* The shared value peer_pub^x mod p from our own private exponent, with raw bignum arithmetic:
 * as the library returns it, without leading zero bytes. */
std::vector<uint8_t> raw_shared(crypto_dh_t *ours, const std::vector<uint8_t> &peer_pub, int type)
{
    // The object must already have a key pair, since the exponent is read and not generated.
    bn_ptr x = get_bn(ours, OSSL_PKEY_PARAM_PRIV_KEY);
    bn_ptr y(BN_bin2bn(peer_pub.data(), (int)peer_pub.size(), nullptr));
    bn_ptr s(BN_new());
    BN_CTX *ctx = BN_CTX_new();
    EXPECT_EQ(BN_mod_exp(s.get(), y.get(), x.get(), crypto_dh_get_prime_(type), ctx), 1);
    BN_CTX_free(ctx);
    return bn_bytes(s.get(), BN_num_bytes(s.get()));
}

std::vector<uint8_t> compute(crypto_dh_t *dh, const std::vector<uint8_t> &peer, size_t len,
                             ssize_t *r_out = nullptr)
{
    // The extra byte is a marker just behind the requested length; it must still be 0xAA after the
    // call.
    std::vector<uint8_t> out(len + 1, 0xAA);
    static const uint8_t nothing = 0;
    // data() of an empty vector may be null, so a real address is passed to test zero length
    // without also testing a null pointer.
    const uint8_t *peer_bytes = peer.empty() ? &nothing : peer.data();
    const ssize_t r =
        crypto_dh_compute_secret(LOG_WARN, dh, reinterpret_cast<const char *>(peer_bytes),
                                 peer.size(), reinterpret_cast<char *>(out.data()), len);
    if (r_out)
        *r_out = r;
    EXPECT_EQ(out[len], 0xAA) << "wrote past the requested length";
    out.resize(len);
    return out;
}

} // namespace

TEST(CryptoDh, GroupsAreFixedAndValid)
{
    static const char oakley2[] = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
                                  "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
                                  "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
                                  "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
                                  "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
                                  "FFFFFFFFFFFFFFFF";
    BIGNUM *expect = nullptr;
    ASSERT_GT(BN_hex2bn(&expect, oakley2), 0);
    bn_ptr expect_p(expect);
    EXPECT_EQ(BN_cmp(crypto_dh_get_prime_(DH_TYPE_CIRCUIT), expect_p.get()), 0);
    // This compares pointers: both types must share one prime object, not merely equal values.
    EXPECT_EQ(crypto_dh_get_prime_(DH_TYPE_REND), crypto_dh_get_prime_(DH_TYPE_CIRCUIT));

    const BIGNUM *tls_p = crypto_dh_get_prime_(DH_TYPE_TLS);
    EXPECT_NE(BN_cmp(tls_p, expect_p.get()), 0);
    EXPECT_EQ(BN_num_bits(tls_p), 1024);
    /* A safe prime: (p-1)/2 is prime too. */
    bn_ptr q(BN_dup(tls_p));
    // The prime is odd, so shifting right by one gives (p-1)/2, as 23 becomes 11.
    ASSERT_EQ(BN_rshift1(q.get(), q.get()), 1);
    BN_CTX *ctx = BN_CTX_new();
    EXPECT_EQ(BN_check_prime(tls_p, ctx, nullptr), 1);
    EXPECT_EQ(BN_check_prime(q.get(), ctx, nullptr), 1);
    BN_CTX_free(ctx);

    bn_ptr two(BN_new());
    ASSERT_EQ(BN_set_word(two.get(), 2), 1);
    EXPECT_EQ(crypto_dh_validate_params_(crypto_dh_get_prime_(DH_TYPE_CIRCUIT), two.get()), 0);
    EXPECT_EQ(crypto_dh_validate_params_(tls_p, two.get()), 0);

    /* Each object carries its group's parameters and generator 2. */
    for (int type : {DH_TYPE_CIRCUIT, DH_TYPE_REND, DH_TYPE_TLS}) {
        dh_ptr dh = new_dh(type);
        EXPECT_EQ(crypto_dh_get_bytes(dh.get()), DH_BYTES);
        bn_ptr p = get_bn(dh.get(), OSSL_PKEY_PARAM_FFC_P);
        bn_ptr g = get_bn(dh.get(), OSSL_PKEY_PARAM_FFC_G);
        EXPECT_EQ(BN_cmp(p.get(), crypto_dh_get_prime_(type)), 0);
        EXPECT_TRUE(BN_is_word(g.get(), 2));
    }
}

TEST(CryptoDh, ValidationRefusesBadGroups)
{
    bn_ptr two(BN_new()), one(BN_new());
    ASSERT_EQ(BN_set_word(two.get(), 2), 1);
    ASSERT_EQ(BN_set_word(one.get(), 1), 1);
    const BIGNUM *p = crypto_dh_get_prime_(DH_TYPE_CIRCUIT);

    bn_ptr not_prime(BN_dup(p));
    ASSERT_EQ(BN_sub_word(not_prime.get(), 2), 1); /* p - 2 is odd and composite */
    EXPECT_EQ(crypto_dh_validate_params_(not_prime.get(), two.get()), -1);
    // A generator of 1 yields only 1, and p-1 yields only 1 and p-1 because its square is 1 mod p.
    // Either would leave almost no choice of shared value.
    EXPECT_EQ(crypto_dh_validate_params_(p, one.get()), -1);
    bn_ptr p_minus_1(BN_dup(p));
    ASSERT_EQ(BN_sub_word(p_minus_1.get(), 1), 1);
    EXPECT_EQ(crypto_dh_validate_params_(p, p_minus_1.get()), -1);
}

TEST(CryptoDh, AgreementInEveryGroup)
{
    for (int type : {DH_TYPE_CIRCUIT, DH_TYPE_REND, DH_TYPE_TLS}) {
        SCOPED_TRACE(type);
        dh_ptr a = new_dh(type), b = new_dh(type);
        ASSERT_EQ(crypto_dh_generate_public(a.get()), 0);
        const std::vector<uint8_t> pa = get_public(a.get());
        const std::vector<uint8_t> pb = get_public(b.get()); /* generates on demand */

        /* The private exponent is 320 bits long. */
        bn_ptr x = get_bn(a.get(), OSSL_PKEY_PARAM_PRIV_KEY);
        EXPECT_LE(BN_num_bits(x.get()), DH_PRIVATE_KEY_BITS);
        // The length varies because random leading bits may be zero. With 320 bits, the test asks
        // for more than 288, which a random exponent misses about once in 2^32.
        EXPECT_GT(BN_num_bits(x.get()), DH_PRIVATE_KEY_BITS - 32);

        // The lengths cover a single byte, exactly one SHA-1 digest, a partial last digest (72 = 3
        // * 20 + 12), and the maximum.
        for (size_t len : {(size_t)1, (size_t)20, (size_t)72, (size_t)DH_MAX_SECRET_BYTES}) {
            ssize_t ra = 0, rb = 0;
            const auto sa = compute(a.get(), pb, len, &ra);
            const auto sb = compute(b.get(), pa, len, &rb);
            EXPECT_EQ(ra, (ssize_t)len);
            EXPECT_EQ(rb, (ssize_t)len);
            EXPECT_EQ(sa, sb);
            // Equal results on both sides show only symmetry; the separate calculation pins down
            // the derivation itself.
            EXPECT_EQ(sa, tap_expand(raw_shared(a.get(), pb, type), len));
        }
    }
}

TEST(CryptoDh, LeadingZeroSharedValueIsExpandedUnpadded)
{
    dh_ptr a = new_dh(DH_TYPE_CIRCUIT);
    const std::vector<uint8_t> pa = get_public(a.get());
    /* About one shared value in 256 starts with a zero byte. */
    bool found = false;
    // One side stays fixed while the other gets a new key each round. At 1 in 256, missing 10000
    // times in a row has a chance of about 10^-17, so the loop in practice ends early.
    for (int i = 0; i < 10000 && !found; ++i) {
        dh_ptr b = new_dh(DH_TYPE_CIRCUIT);
        const std::vector<uint8_t> pb = get_public(b.get());
        const std::vector<uint8_t> shared = raw_shared(a.get(), pb, DH_TYPE_CIRCUIT);
        // A full-length value has no leading zero byte and cannot tell the two forms apart.
        if (shared.size() == DH_BYTES)
            continue;
        found = true;
        const auto sa = compute(a.get(), pb, 100);
        const auto sb = compute(b.get(), pa, 100);
        EXPECT_EQ(sa, sb);
        EXPECT_EQ(sa, tap_expand(shared, 100));
        // Rebuilds the fixed-width form to prove that it is not what gets hashed. A 127-byte value
        // is hashed as 127 bytes plus the counter, and putting the zero back would change every
        // digest.
        std::vector<uint8_t> padded(DH_BYTES - shared.size(), 0);
        padded.insert(padded.end(), shared.begin(), shared.end());
        EXPECT_NE(sa, tap_expand(padded, 100));
    }
    EXPECT_TRUE(found);
}

TEST(CryptoDh, PublicValueIsRightAligned)
{
    /* A public value one byte short occurs about once in 256 keys. */
    bool found = false;
    for (int i = 0; i < 10000 && !found; ++i) {
        dh_ptr dh = new_dh(DH_TYPE_CIRCUIT);
        ASSERT_EQ(crypto_dh_generate_public(dh.get()), 0);
        bn_ptr pub = get_bn(dh.get(), OSSL_PKEY_PARAM_PUB_KEY);
        if (BN_num_bytes(pub.get()) == DH_BYTES)
            continue;
        found = true;
        // The key pair already exists, so this exports the same public value that was just read as
        // a number.
        const std::vector<uint8_t> out = get_public(dh.get());
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out, bn_bytes(pub.get(), DH_BYTES));
    }
    EXPECT_TRUE(found);

    dh_ptr dh = new_dh(DH_TYPE_CIRCUIT);
    ASSERT_EQ(crypto_dh_generate_public(dh.get()), 0);
    bn_ptr pub = get_bn(dh.get(), OSSL_PKEY_PARAM_PUB_KEY);
    const int n = BN_num_bytes(pub.get());
    // With five bytes to spare, the value must sit at the end and the front must be zeros; the 'x'
    // fill reveals any byte left unwritten.
    std::vector<char> big(DH_BYTES + 5, 'x');
    ASSERT_EQ(crypto_dh_get_public(dh.get(), big.data(), big.size()), 0);
    const auto expect = bn_bytes(pub.get(), (int)big.size());
    EXPECT_EQ(0, memcmp(big.data(), expect.data(), big.size()));

    g_log->clear();
    // The size is based on this key's actual length, because a key that happens to be short would
    // still fit into DH_BYTES - 1.
    std::vector<char> small((size_t)n - 1, 'x');
    EXPECT_EQ(crypto_dh_get_public(dh.get(), small.data(), small.size()), -1);
    EXPECT_TRUE(captured_has("was smaller than DH_BYTES"));
}

TEST(CryptoDh, PeerValuesOutsideTheSafeRangeAreRefused)
{
    for (int type : {DH_TYPE_CIRCUIT, DH_TYPE_TLS}) {
        SCOPED_TRACE(type);
        const BIGNUM *p = crypto_dh_get_prime_(type);
        // Builds a fixed-width test value, either the number itself or an offset from p: (2,
        // false) is 2 and (-2, true) is p-2.
        auto value = [&](long delta_from_p, bool from_p) {
            bn_ptr v(from_p ? BN_dup(p) : BN_new());
            if (!from_p)
                EXPECT_EQ(BN_set_word(v.get(), (BN_ULONG)delta_from_p), 1);
            else if (delta_from_p < 0)
                EXPECT_EQ(BN_sub_word(v.get(), (BN_ULONG)-delta_from_p), 1);
            else
                EXPECT_EQ(BN_add_word(v.get(), (BN_ULONG)delta_from_p), 1);
            return bn_bytes(v.get(), DH_BYTES);
        };
        // 2^1024 needs 1025 bits, one more than DH_BYTES can hold, so it is written out by hand as
        // a 1 followed by 128 zero bytes.
        std::vector<uint8_t> two_to_1024(DH_BYTES + 1, 0);
        two_to_1024[0] = 1;
        // The accepted range is 2 to p-2, tested on both sides of each end. The values 0, 1 and
        // p-1 would confine the shared value to 0, 1 or p-1 whatever the exponent. Empty input
        // reads as 0 and gets the same message.
        const struct {
            const char *name;
            std::vector<uint8_t> value;
            bool ok;
            const char *message;
        } cases[] = {
            {"0", value(0, false), false, "DH key must be at least 2."},
            {"1", value(1, false), false, "DH key must be at least 2."},
            {"empty", {}, false, "DH key must be at least 2."},
            {"2", value(2, false), true, nullptr},
            {"p-2", value(-2, true), true, nullptr},
            {"p-1", value(-1, true), false, "DH key must be at most p-2."},
            {"p", value(0, true), false, "DH key must be at most p-2."},
            {"p+1", value(1, true), false, "DH key must be at most p-2."},
            {"2^1024", two_to_1024, false, "DH key must be at most p-2."},
            {"129 bytes of ff", std::vector<uint8_t>(DH_BYTES + 1, 0xff), false,
             "DH key must be at most p-2."},
        };
        dh_ptr dh = new_dh(type);
        // The key pair is needed for the accepted cases; without one, even a good peer value would
        // fail.
        ASSERT_EQ(crypto_dh_generate_public(dh.get()), 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            g_log->clear();
            ssize_t r = 0;
            (void)compute(dh.get(), c.value, 40, &r);
            EXPECT_EQ(r, c.ok ? 40 : -1);
            if (!c.ok) {
                EXPECT_TRUE(captured_has(c.message));
                EXPECT_TRUE(captured_has("Rejecting insecure DH key ["));
                EXPECT_TRUE(captured_has("Rejected invalid g^x"));
            }
        }
    }

    bn_ptr one(BN_new());
    ASSERT_EQ(BN_set_word(one.get(), 1), 1);
    // Calls the range check directly, without a key object or byte decoding in between.
    EXPECT_EQ(mox_check_dh_key(LOG_INFO, one.get()), -1);
    bn_ptr p_minus_2(BN_dup(crypto_dh_get_prime_(DH_TYPE_CIRCUIT)));
    ASSERT_EQ(BN_sub_word(p_minus_2.get(), 2), 1);
    EXPECT_EQ(mox_check_dh_key(LOG_INFO, p_minus_2.get()), 0);
}

TEST(CryptoDh, SecretWithoutKeyPairFails)
{
    dh_ptr a = new_dh(DH_TYPE_CIRCUIT), b = new_dh(DH_TYPE_CIRCUIT);
    // Only b gets a key pair. Computing a secret does not create one on demand, unlike fetching
    // the public value, so a must fail although the peer value is good.
    const std::vector<uint8_t> pb = get_public(b.get());
    g_log->clear();
    ssize_t r = 0;
    (void)compute(a.get(), pb, 20, &r);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(captured_has("DH_compute_key() failed."));
}

TEST(CryptoDh, DupSharesTheLibraryObject)
{
    dh_ptr a = new_dh(DH_TYPE_TLS);
    ASSERT_EQ(crypto_dh_generate_public(a.get()), 0);
    dh_ptr b(crypto_dh_dup(a.get()));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(crypto_dh_get_dh_(a.get()), crypto_dh_get_dh_(b.get()));
    // The key pair belongs to the shared object, so the copy shows the key generated through the
    // first wrapper.
    EXPECT_EQ(get_public(a.get()), get_public(b.get()));
    a.reset(); /* the other wrapper keeps the object alive */
    EXPECT_EQ(crypto_dh_get_bytes(b.get()), DH_BYTES);
    (void)get_public(b.get());

    crypto_dh_t *none = nullptr;
    crypto_dh_free(none);
}

TEST(CryptoDhDeathTest, Misuse)
{
    // Each death statement runs in a child process, so the abort does not end this run. The text
    // is matched against what the child prints to stderr.
    EXPECT_DEATH({ (void)crypto_dh_new(0); }, "dh_type_is_valid");
    EXPECT_DEATH({ (void)crypto_dh_new(4); }, "dh_type_is_valid");
    // Both sides have key pairs, so only the length is at fault. The block number is a single byte
    // in the derivation; with 20-byte digests the quoted condition first fails at 5120, since 5120
    // / 20 is 256.
    EXPECT_DEATH(
        {
            dh_ptr a = new_dh(DH_TYPE_CIRCUIT);
            dh_ptr b = new_dh(DH_TYPE_CIRCUIT);
            const std::vector<uint8_t> pb = get_public(b.get());
            (void)get_public(a.get());
            (void)compute(a.get(), pb, DH_MAX_SECRET_BYTES + 1);
        },
        "secret_bytes_out / DIGEST_LEN <= 255");
}

TEST(CryptoDh, WorkerThreadsUseTheSharedGroupsAtOnce)
{
    /* The groups are built on the main thread before any worker runs, as at start-up. */
    (void)crypto_dh_get_prime_(DH_TYPE_CIRCUIT);
    std::atomic<int> agreed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&agreed] {
            for (int i = 0; i < 25; ++i) {
                // Each worker owns its objects, so the groups behind them are what the threads
                // share.
                crypto_dh_t *a = crypto_dh_new(DH_TYPE_CIRCUIT);
                crypto_dh_t *b = crypto_dh_new(DH_TYPE_CIRCUIT);
                char pa[DH_BYTES], pb[DH_BYTES], sa[40], sb[40];
                // The order of the chain matters: fetching the public values creates the key pairs
                // that both computations need. Any failure just leaves the count short, and the
                // main thread reports it.
                if (crypto_dh_get_public(a, pa, sizeof(pa)) == 0 &&
                    crypto_dh_get_public(b, pb, sizeof(pb)) == 0 &&
                    crypto_dh_compute_secret(LOG_WARN, a, pb, sizeof(pb), sa, sizeof(sa)) == 40 &&
                    crypto_dh_compute_secret(LOG_WARN, b, pa, sizeof(pa), sb, sizeof(sb)) == 40 &&
                    memcmp(sa, sb, sizeof(sa)) == 0)
                    ++agreed;
                crypto_dh_free(a);
                crypto_dh_free(b);
            }
        });
    // Joining first makes the total final and keeps agreed alive for as long as a worker can touch
    // it. Four workers with 25 rounds each give 100.
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(agreed.load(), 100);
}
