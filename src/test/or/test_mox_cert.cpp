/*
 * Tests Ed25519 certificates on two levels. The codec records are filled field by field, encoded
 * and parsed back; the mox_cert_t object stands above them, adds stricter rules and keeps the
 * verdict of a signature check. Test bytes come from mox_cert_create, or from record_with, encode
 * and sign_in_place, and are then parsed and compared by return value, flag and exact offset. The
 * RSA cross-certificate gets the same treatment at the end. Objects live in unique_ptr aliases
 * with the matching free function, so ownership passes by reset, release or the set0 call.
 */
#include "or/mox_cert.h"
#include "wirepak/ed25519_cert.h"
#include "wirepak/rsa_ed_crosscert.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/crypto/crypto_rsa.h"
#include "ext/codec_rt.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{

using cert_ptr = std::unique_ptr<mox_cert_t, c_deleter<mox_cert_free_>>;
using rec_ptr = std::unique_ptr<ed25519_cert_t, c_deleter<ed25519_cert_free>>;
using ext_ptr = std::unique_ptr<ed25519_cert_extension_t, c_deleter<ed25519_cert_extension_free>>;
using cc_ptr = std::unique_ptr<rsa_ed_crosscert_t, c_deleter<rsa_ed_crosscert_free>>;
using pk_ptr = std::unique_ptr<crypto_pk_t, c_deleter<crypto_pk_free_>>;
using bytes = std::vector<uint8_t>;

// Expiry is encoded in whole hours since the epoch, so hour numbers are turned into seconds with
// this.
constexpr time_t HOUR = 3600;
// Fixed, so results do not depend on the clock. It lies 800 seconds past hour 472222, so a
// lifetime in whole hours still gets rounded up.
constexpr time_t NOW = 1700000000;

// Gives each test three fresh key pairs: signer signs, subject is the certified key, and other
// serves as a wrong key or a second signer.
class Cert : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The library must be set up before SetUp generates the first key, and once for the suite
        // is enough.
        ASSERT_EQ(crypto_early_init(), 0);
        ed25519_init();
    }
    void SetUp() override
    {
        ASSERT_EQ(ed25519_keypair_generate(&signer, 0), 0);
        ASSERT_EQ(ed25519_keypair_generate(&subject, 0), 0);
        ASSERT_EQ(ed25519_keypair_generate(&other, 0), 0);
    }
    ed25519_keypair_t signer, subject, other;
};

/* The encoding of a record built field by field. */
bytes encode(const ed25519_cert_t *rec)
{
    // Negative when the record does not pass its own check, for example when the extension count
    // and the list differ.
    const ssize_t n = ed25519_cert_encoded_len(rec);
    EXPECT_GT(n, 0);
    // EXPECT does not end the function, and a -1 turned into size_t would ask for a huge buffer.
    if (n <= 0)
        return bytes();
    bytes out((size_t)n);
    // The length computed beforehand and the number of bytes written must agree.
    EXPECT_EQ(ed25519_cert_encode(out.data(), out.size(), rec), n);
    return out;
}

// Builds an extension with an uninterpreted body. The length field is left unset, since the
// encoder writes the body's own size. The caller owns the result and hands it to a record or an
// ext_ptr.
ed25519_cert_extension_t *raw_ext(uint8_t type, uint8_t flags, const bytes &body)
{
    ed25519_cert_extension_t *ext = ed25519_cert_extension_new();
    (void)ed25519_cert_extension_set_ext_type(ext, type);
    (void)ed25519_cert_extension_set_ext_flags(ext, flags);
    EXPECT_EQ(ed25519_cert_extension_setlen_un_unparsed(ext, body.size()), 0);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.empty())
        memcpy(ed25519_cert_extension_getarray_un_unparsed(ext), body.data(), body.size());
    return ext;
}

// The flags stay unset, and the body goes into the fixed 32-byte key array in place of the raw
// one. The caller owns the result, as with raw_ext.
ed25519_cert_extension_t *key_ext(const ed25519_public_key_t &key)
{
    ed25519_cert_extension_t *ext = ed25519_cert_extension_new();
    (void)ed25519_cert_extension_set_ext_type(ext, ED25519_EXT_SIGNING_KEY);
    memcpy(ed25519_cert_extension_getarray_un_signing_key(ext), key.pubkey, 32);
    return ext;
}

/* A record with the given extensions (taken over), exp_field 500000, type 4. */
rec_ptr record_with(std::vector<ed25519_cert_extension_t *> exts)
{
    rec_ptr rec(ed25519_cert_new());
    (void)ed25519_cert_set_cert_type(rec.get(), 4);
    (void)ed25519_cert_set_exp_field(rec.get(), 500000);
    (void)ed25519_cert_set_cert_key_type(rec.get(), CERTIFIED_KEY_ED25519);
    // 0xab and the 0x5a below are filler. Parsing does not verify the signature, so a test that
    // needs a real one calls sign_in_place on the encoding.
    memset(ed25519_cert_getarray_certified_key(rec.get()), 0xab, 32);
    // The count field set after this loop is separate from the list and must equal its length, or
    // the record's check refuses it.
    for (auto *e : exts)
        EXPECT_EQ(ed25519_cert_add_ext(rec.get(), e), 0);
    (void)ed25519_cert_set_n_extensions(rec.get(), (uint8_t)exts.size());
    memset(ed25519_cert_getarray_signature(rec.get()), 0x5a, 64);
    return rec;
}

/* Signs an encoded certificate in place with kp, as mox_cert_create does. */
void sign_in_place(bytes &enc, const ed25519_keypair_t &kp)
{
    // The signature is the last 64 bytes and covers all before them, so an edit to those bytes
    // must come before this call.
    ed25519_signature_t sig;
    ASSERT_EQ(ed25519_sign(&sig, enc.data(), enc.size() - 64, &kp), 0);
    memcpy(enc.data() + enc.size() - 64, sig.sig, 64);
}

TEST_F(Cert, CreateParseAndCheckWithAndWithoutSigningKey)
{
    // Runs once without and once with the signer's key embedded, because that decides whether a
    // receiver can check the certificate on its own.
    for (uint32_t flags : {0u, (uint32_t)MOX_CERT_INCLUDE_SIGNING_KEY}) {
        SCOPED_TRACE(flags);
        cert_ptr c(mox_cert_create(&signer, 5, &subject.pubkey, NOW, 10 * HOUR, flags));
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->sig_ok);
        EXPECT_TRUE(c->cert_valid);
        EXPECT_FALSE(c->sig_bad);
        // 104 is 40 bytes of fields plus a 64-byte signature; the signing key extension adds a
        // 4-byte header and 32 bytes of key.
        EXPECT_EQ(c->encoded_len, flags ? 140u : 104u);
        EXPECT_EQ(c->cert_type, 5);
        EXPECT_EQ(c->signing_key_included, flags ? 1u : 0u);
        EXPECT_TRUE(ed25519_pubkey_eq(&c->signed_key, &subject.pubkey));
        // The creator knows its key, so the field is set even when the encoding leaves it out.
        EXPECT_TRUE(ed25519_pubkey_eq(&c->signing_key, &signer.pubkey));

        /* The bytes as another node receives them. */
        cert_ptr p(mox_cert_parse(c->encoded, c->encoded_len));
        ASSERT_TRUE(p);
        EXPECT_EQ(mox_cert_eq(c.get(), p.get()), 1);
        EXPECT_EQ(p->valid_until, c->valid_until);
        // Parsing alone gives no verdict; that takes a call of mox_cert_checksig.
        EXPECT_FALSE(p->sig_ok || p->cert_valid);
        if (flags) {
            // With a null key the embedded one is used.
            EXPECT_EQ(mox_cert_checksig(p.get(), nullptr, NOW), 0);
        } else {
            /* Nothing to check against without a key: no verdict is recorded. */
            EXPECT_EQ(mox_cert_checksig(p.get(), nullptr, NOW), -1);
            EXPECT_FALSE(p->sig_ok || p->sig_bad || p->cert_expired || p->cert_valid);
            EXPECT_EQ(mox_cert_checksig(p.get(), &signer.pubkey, NOW), 0);
            // The key passed in for the successful check is kept in the object.
            EXPECT_TRUE(ed25519_pubkey_eq(&p->signing_key, &signer.pubkey));
        }
        EXPECT_TRUE(p->sig_ok && p->cert_valid);
    }
}

TEST_F(Cert, ExpiryIsRoundedUpToWholeHours)
{
    // The hour number of an exact boundary, so one second either way shows the rounding.
    const time_t k = 472000;
    struct {
        // The sum of both is what gets rounded: k hours plus 1 second gives k + 1, while starting
        // one second earlier lands on the boundary and stays at k.
        time_t now, lifetime;
        uint32_t exp_field;
    } cases[] = {
        {k * HOUR, 1, (uint32_t)k + 1},
        {k * HOUR - 1, 1, (uint32_t)k},
        {k * HOUR, 0, (uint32_t)k},
        {k * HOUR, 24 * HOUR, (uint32_t)k + 24},
    };
    for (const auto &tc : cases) {
        cert_ptr c(mox_cert_create(&signer, 4, &subject.pubkey, tc.now, tc.lifetime, 0));
        ASSERT_TRUE(c);
        rec_ptr rec;
        ed25519_cert_t *raw = nullptr;
        // Goes through the codec to see the hour number itself, since the object gives the expiry
        // in seconds.
        ASSERT_EQ(ed25519_cert_parse(&raw, c->encoded, c->encoded_len), (ssize_t)c->encoded_len);
        rec.reset(raw);
        EXPECT_EQ(ed25519_cert_get_exp_field(rec.get()), tc.exp_field);
        EXPECT_EQ(c->valid_until, (time_t)tc.exp_field * HOUR);
    }
}

TEST_F(Cert, ExpiryChecks)
{
    cert_ptr c(mox_cert_create(&signer, 4, &subject.pubkey, NOW, 2 * HOUR, 0));
    ASSERT_TRUE(c);
    // NOW plus two hours is 1700007200, rounded up to hour 472225, which is 1700010000.
    const time_t until = c->valid_until;
    // The expiry second itself is still valid; the certificate counts as expired one second later.
    struct {
        time_t now;
        int result;
        bool expired;
    } cases[] = {{0, 0, false}, {until, 0, false}, {until + 1, -1, true}, {NOW, 0, false}};
    for (const auto &tc : cases) {
        // A new object for each time, since a check leaves its flags in the object.
        cert_ptr p(mox_cert_parse(c->encoded, c->encoded_len));
        ASSERT_TRUE(p);
        EXPECT_EQ(mox_cert_checksig(p.get(), &signer.pubkey, tc.now), tc.result) << tc.now;
        EXPECT_EQ(p->cert_expired, tc.expired ? 1u : 0u);
        /* An expired certificate's signature is not looked at. */
        EXPECT_EQ(p->sig_ok, tc.expired ? 0u : 1u);
    }
}

TEST_F(Cert, BadSignaturesAreRefused)
{
    cert_ptr c(
        mox_cert_create(&signer, 4, &subject.pubkey, NOW, HOUR, MOX_CERT_INCLUDE_SIGNING_KEY));
    ASSERT_TRUE(c);
    {
        cert_ptr p(mox_cert_parse(c->encoded, c->encoded_len));
        ASSERT_TRUE(p);
        // The embedded key would fit, but the key passed in is the one that counts.
        EXPECT_EQ(mox_cert_checksig(p.get(), &other.pubkey, NOW), -1);
        // A failed check is recorded, unlike a check without any key, which leaves the flags
        // alone.
        EXPECT_TRUE(p->sig_bad);
        EXPECT_FALSE(p->sig_ok || p->cert_valid);
    }
    /* A flipped bit in the signature, and one in the signed bytes. */
    for (size_t pos : {c->encoded_len - 1, (size_t)10}) {
        bytes enc(c->encoded, c->encoded + c->encoded_len);
        // Offset 10 is the fourth byte of the certified key, which starts at 7. The edit breaks no
        // format rule, so the parse succeeds and the signature check has to catch it.
        enc[pos] ^= 1;
        cert_ptr p(mox_cert_parse(enc.data(), enc.size()));
        ASSERT_TRUE(p);
        EXPECT_EQ(mox_cert_checksig(p.get(), nullptr, NOW), -1);
        EXPECT_TRUE(p->sig_bad);
    }
}

TEST_F(Cert, CheckableSignatureFeedsABatch)
{
    // The first certificate lacks its signer's key and the second carries it, which covers both
    // ways of supplying the key.
    cert_ptr a(mox_cert_create(&signer, 4, &subject.pubkey, NOW, HOUR, 0));
    cert_ptr b(
        mox_cert_create(&other, 4, &subject.pubkey, NOW, HOUR, MOX_CERT_INCLUDE_SIGNING_KEY));
    ASSERT_TRUE(a && b);
    ed25519_checkable_t ch[2];
    // The object knows its signer from its creation, but the key is not in the encoding and none
    // is passed in, so the call fails.
    EXPECT_EQ(mox_cert_get_checkable_sig(&ch[0], a.get(), nullptr), -1);
    ASSERT_EQ(mox_cert_get_checkable_sig(&ch[0], a.get(), &signer.pubkey), 0);
    ASSERT_EQ(mox_cert_get_checkable_sig(&ch[1], b.get(), nullptr), 0);
    // The signed part leaves out the signature: 104 - 64 = 40 bytes.
    EXPECT_EQ(ch[0].len, a->encoded_len - 64);
    // The message points into the certificate's buffer and is no copy, so the certificate must
    // outlive the batch.
    EXPECT_EQ(ch[1].msg, b->encoded);
    int ok[2] = {0, 0};
    // 0 means that the whole batch verified; the ok array has the result of each entry.
    EXPECT_EQ(ed25519_checksig_batch(ok, ch, 2), 0);
    EXPECT_EQ(ok[0] + ok[1], 2);
}

TEST_F(Cert, CodecRoundTripWithExtensions)
{
    // Three shapes at once: a typed key body, a raw body and an empty one.
    rec_ptr rec =
        record_with({key_ext(signer.pubkey), raw_ext(9, 0, {1, 2, 3}), raw_ext(10, 0, {})});
    /* The stored length is ignored: what is written is the body's length. */
    ed25519_cert_extension_set_ext_length(ed25519_cert_get_ext(rec.get(), 1), 77);
    const bytes enc = encode(rec.get());
    // Each extension costs 4 bytes of header plus its body of 32, 3 or 0 bytes, which makes 151 in
    // all.
    ASSERT_EQ(enc.size(), 104u + 36 + 7 + 4);
    EXPECT_EQ(enc[0], 1);
    EXPECT_EQ(enc[1], 4);
    // The expiry is stored with the high byte first: 500000 is 00 07 a1 20.
    EXPECT_EQ(enc[2] << 24 | enc[3] << 16 | enc[4] << 8 | enc[5], 500000);
    EXPECT_EQ(enc[6], CERTIFIED_KEY_ED25519);
    // The extension count sits right behind the 32-byte key that starts at offset 7.
    EXPECT_EQ(enc[39], 3);
    // The second extension starts at 40 + 36 = 76. Its header is a two-byte length, the type and
    // the flags; the length reads 3, not the stored 77.
    const bytes ext1_hdr = {0x00, 0x03, 9, 0};
    EXPECT_EQ(bytes(enc.begin() + 76, enc.begin() + 80), ext1_hdr);

    ed25519_cert_t *raw = nullptr;
    ASSERT_EQ(ed25519_cert_parse(&raw, enc.data(), enc.size()), (ssize_t)enc.size());
    rec_ptr back(raw);
    ASSERT_EQ(ed25519_cert_getlen_ext(back.get()), 3u);
    const ed25519_cert_extension_t *e0 = ed25519_cert_getconst_ext(back.get(), 0);
    EXPECT_EQ(ed25519_cert_extension_get_ext_type(e0), ED25519_EXT_SIGNING_KEY);
    // The parser does fill in the length field, which key_ext had left unset.
    EXPECT_EQ(ed25519_cert_extension_get_ext_length(e0), 32);
    EXPECT_EQ(
        memcmp(ed25519_cert_extension_getconstarray_un_signing_key(e0), signer.pubkey.pubkey, 32),
        0);
    const ed25519_cert_extension_t *e1 = ed25519_cert_getconst_ext(back.get(), 1);
    ASSERT_EQ(ed25519_cert_extension_getlen_un_unparsed(e1), 3u);
    EXPECT_EQ(ed25519_cert_extension_getconstarray_un_unparsed(e1)[2], 3);
    // A parsed record must encode to the very same bytes, or a signature over them would no longer
    // match.
    EXPECT_EQ(encode(back.get()), enc);

    /* Unknown extensions without the validation flag are carried and ignored. */
    bytes signed_enc = enc;
    // Replaces the 0x5a filler so that the signature check at the end can succeed.
    sign_in_place(signed_enc, signer);
    cert_ptr c(mox_cert_parse(signed_enc.data(), signed_enc.size()));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->signing_key_included);
    EXPECT_EQ(c->valid_until, (time_t)500000 * HOUR);
    EXPECT_EQ(mox_cert_checksig(c.get(), nullptr, 0), 0);
}

TEST_F(Cert, EveryTruncationIsAnError)
{
    // The encoding is 104 + 36 + 9 = 149 bytes long, and each shorter prefix is tried, the empty
    // one included.
    rec_ptr rec = record_with({key_ext(signer.pubkey), raw_ext(9, 0, {1, 2, 3, 4, 5})});
    bytes enc = encode(rec.get());
    sign_in_place(enc, signer);
    ASSERT_TRUE(cert_ptr(mox_cert_parse(enc.data(), enc.size())));
    for (size_t n = 0; n < enc.size(); ++n) {
        // A non-null start value, which is not followed, shows that the parser resets the pointer
        // when it fails.
        ed25519_cert_t *raw = reinterpret_cast<ed25519_cert_t *>(1);
        EXPECT_EQ(ed25519_cert_parse(&raw, enc.data(), n), WIREPAK_ERR_TRUNCATED) << n;
        EXPECT_EQ(raw, nullptr);
        // The temporary cert_ptr frees an object that was parsed against expectation.
        EXPECT_FALSE(cert_ptr(mox_cert_parse(enc.data(), n))) << n;
    }
    /* Trailing bytes: the codec leaves them, the object refuses them. */
    bytes longer = enc;
    longer.push_back(0);
    ed25519_cert_t *raw = nullptr;
    // The return value is the number of bytes used, 149 of 150, so a caller that wants no
    // leftovers has to compare it with the input length.
    EXPECT_EQ(ed25519_cert_parse(&raw, longer.data(), longer.size()), (ssize_t)enc.size());
    ed25519_cert_free(raw);
    EXPECT_FALSE(cert_ptr(mox_cert_parse(longer.data(), longer.size())));

    /* The same sweep over a single extension. */
    ext_ptr ext(raw_ext(3, 1, {7, 7}));
    // Two bytes of length, one of type, one of flags and a body of two.
    bytes eb(6);
    ASSERT_EQ(ed25519_cert_extension_encode(eb.data(), eb.size(), ext.get()), 6);
    for (size_t n = 0; n < eb.size(); ++n) {
        ed25519_cert_extension_t *e = nullptr;
        EXPECT_EQ(ed25519_cert_extension_parse(&e, eb.data(), n), WIREPAK_ERR_TRUNCATED) << n;
        EXPECT_EQ(e, nullptr);
    }
    /* An output buffer that is too small is reported, not overrun. */
    for (size_t n = 0; n < enc.size(); ++n) {
        // The buffer has exactly n bytes, so a write past the limit would leave the allocation and
        // show up under a memory checker.
        bytes out(n);
        EXPECT_EQ(ed25519_cert_encode(out.data(), n, rec.get()), WIREPAK_ERR_TRUNCATED) << n;
    }
}

TEST_F(Cert, ExtensionRules)
{
    // These rules belong to the object and not to the codec, so each row parses as a record and
    // only the object's answer differs.
    struct {
        const char *what;
        // Raw pointers, because record_with takes them over; each list can be used only once.
        std::vector<ed25519_cert_extension_t *> exts;
        // Flag bits other than the validation one do not matter: 0xfe on an unknown type still
        // parses.
        bool parses;
    } cases[] = {
        {"two signing keys", {key_ext(signer.pubkey), key_ext(signer.pubkey)}, false},
        {"unknown, affects validation",
         {raw_ext(9, ED25519_EXT_FLAG_AFFECTS_VALIDATION, {1})},
         false},
        {"unknown, other flag bits", {raw_ext(9, 0xfe, {1})}, true},
        {"unknown, no flags", {raw_ext(9, 0, {1}), key_ext(signer.pubkey)}, true},
        {"signing key with validation flag", {key_ext(signer.pubkey)}, true},
    };
    // Index 4 is the row for the flagged signing key, so this line must follow when rows are
    // moved. The flag does not matter there because the type is known.
    ed25519_cert_extension_set_ext_flags(cases[4].exts[0], ED25519_EXT_FLAG_AFFECTS_VALIDATION);
    for (auto &tc : cases) {
        rec_ptr rec = record_with(tc.exts);
        bytes enc = encode(rec.get());
        sign_in_place(enc, signer);
        ed25519_cert_t *raw = nullptr;
        EXPECT_EQ(ed25519_cert_parse(&raw, enc.data(), enc.size()), (ssize_t)enc.size()) << tc.what;
        ed25519_cert_free(raw);
        // The double negation turns the unique_ptr into the bool that the row holds.
        EXPECT_EQ(!!cert_ptr(mox_cert_parse(enc.data(), enc.size())), tc.parses) << tc.what;
    }
}

TEST_F(Cert, InvalidEncodings)
{
    rec_ptr rec = record_with({key_ext(signer.pubkey)});
    // Left unsigned, since these encodings fail in the parser before a signature matters.
    const bytes good = encode(rec.get());
    struct {
        const char *what;
        // Offset 41 is the low byte of the first extension's length, which lies at 40 and 41.
        size_t pos;
        uint8_t value;
    } cases[] = {
        {"version 0", 0, 0},
        {"version 2", 0, 2},
        {"signing key of 31 bytes", 41, 31},
        {"signing key of 33 bytes", 41, 33},
    };
    for (const auto &tc : cases) {
        bytes enc = good;
        enc[tc.pos] = tc.value;
        // A 33-byte body makes the whole 141 bytes instead of 140. With the added byte the error
        // must come from the wrong key length and not from missing input.
        if (tc.pos == 41 && tc.value == 33)
            enc.push_back(0); /* room for the longer body */
        ed25519_cert_t *raw = reinterpret_cast<ed25519_cert_t *>(1);
        EXPECT_EQ(ed25519_cert_parse(&raw, enc.data(), enc.size()), WIREPAK_ERR_INVALID) << tc.what;
        EXPECT_EQ(raw, nullptr);
        EXPECT_FALSE(cert_ptr(mox_cert_parse(enc.data(), enc.size()))) << tc.what;
    }
    /* More extensions announced than present: the announced ones are missing bytes. */
    bytes enc = good;
    // The parser now reads the signature as a second extension. Its filler gives the length
    // 0x5a5a, or 23130, far more than is left.
    enc[39] = 2;
    ed25519_cert_t *raw = nullptr;
    EXPECT_EQ(ed25519_cert_parse(&raw, enc.data(), enc.size()), WIREPAK_ERR_TRUNCATED);
}

TEST_F(Cert, RecordChecksAndLimits)
{
    rec_ptr rec = record_with({raw_ext(9, 0, {1})});
    // The check returns null for a record that can be encoded and otherwise a text naming the
    // problem.
    EXPECT_EQ(ed25519_cert_check(rec.get()), nullptr);
    (void)ed25519_cert_set_n_extensions(rec.get(), 2);
    EXPECT_STREQ(ed25519_cert_check(rec.get()), "Length mismatch for ext");
    // The length function and the encoder both refuse the mismatch, each with its own error value.
    EXPECT_EQ(ed25519_cert_encoded_len(rec.get()), -1);
    bytes out(200);
    EXPECT_EQ(ed25519_cert_encode(out.data(), out.size(), rec.get()), WIREPAK_ERR_INVALID);
    (void)ed25519_cert_set_n_extensions(rec.get(), 1);
    EXPECT_STREQ(ed25519_cert_check(nullptr), "Object was NULL");

    /* Only version 1 can be set; a refused set blocks encoding until cleared. */
    EXPECT_EQ(ed25519_cert_set_version(rec.get(), 2), -1);
    // The refused value is not stored.
    EXPECT_EQ(ed25519_cert_get_version(rec.get()), 1);
    EXPECT_STREQ(ed25519_cert_check(rec.get()), "A set function failed on this object");
    // Returns 1 because an error was pending.
    EXPECT_EQ(ed25519_cert_clear_errors(rec.get()), 1);
    EXPECT_EQ(ed25519_cert_check(rec.get()), nullptr);

    /* The count is one byte: a 256th extension is refused. */
    rec_ptr many(ed25519_cert_new());
    // 255 is the most that the count byte can express, and empty bodies keep the record small.
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(ed25519_cert_add_ext(many.get(), raw_ext(9, 0, {})), 0);
    EXPECT_EQ(ed25519_cert_add_ext(many.get(), raw_ext(9, 0, {})), -1);
    // The refusal leaves the list as it was, but the error it marks has to be cleared before the
    // record can be measured.
    EXPECT_EQ(ed25519_cert_getlen_ext(many.get()), 255u);
    (void)ed25519_cert_clear_errors(many.get());
    (void)ed25519_cert_set_n_extensions(many.get(), 255);
    // 255 headers of 4 bytes and no bodies: 104 + 1020 = 1124.
    EXPECT_EQ(ed25519_cert_encoded_len(many.get()), 104 + 255 * 4);

    /* A body must fit the two-byte length. */
    ext_ptr big(ed25519_cert_extension_new());
    EXPECT_EQ(ed25519_cert_extension_setlen_un_unparsed(big.get(), 65535), 0);
    // 65535 bytes of body behind the 4-byte header.
    EXPECT_EQ(ed25519_cert_extension_encoded_len(big.get()), 65539);
    EXPECT_EQ(ed25519_cert_extension_setlen_un_unparsed(big.get(), 65536), -1);
    // The refused call leaves the old length in place.
    EXPECT_EQ(ed25519_cert_extension_getlen_un_unparsed(big.get()), 65535u);
}

TEST_F(Cert, EveryFieldHasItsAccessors)
{
    /* Fixed arrays: their length, and bytes that reach the encoding. */
    rec_ptr rec = record_with({raw_ext(9, 0, {1})});
    EXPECT_EQ(ed25519_cert_getlen_certified_key(rec.get()), 32u);
    EXPECT_EQ(ed25519_cert_getlen_signature(rec.get()), 64u);
    // Index 31 is the last of the 32 key bytes, as 63 is the last of the signature's 64.
    EXPECT_EQ(ed25519_cert_set_certified_key(rec.get(), 31, 0xab), 0);
    EXPECT_EQ(ed25519_cert_set_signature(rec.get(), 63, 0xcd), 0);
    EXPECT_EQ(ed25519_cert_get_certified_key(rec.get(), 31), 0xab);
    EXPECT_EQ(ed25519_cert_get_signature(rec.get(), 63), 0xcd);
    bytes enc = encode(rec.get());
    ASSERT_EQ(enc.size(), 104u + 5);
    // The key starts at offset 7, so its last byte is at 38.
    EXPECT_EQ(enc[7 + 31], 0xab);
    EXPECT_EQ(enc.back(), 0xcd);

    ext_ptr key(ed25519_cert_extension_new());
    EXPECT_EQ(ed25519_cert_extension_getlen_un_signing_key(key.get()), 32u);
    EXPECT_EQ(ed25519_cert_extension_set_un_signing_key(key.get(), 0, 7), 0);
    EXPECT_EQ(ed25519_cert_extension_get_un_signing_key(key.get(), 0), 7);

    /* A raw body grows byte by byte up to what its two-byte length can say. */
    ext_ptr body(ed25519_cert_extension_new());
    ASSERT_EQ(ed25519_cert_extension_add_un_unparsed(body.get(), 5), 0);
    EXPECT_EQ(ed25519_cert_extension_set_un_unparsed(body.get(), 0, 6), 0);
    EXPECT_EQ(ed25519_cert_extension_get_un_unparsed(body.get(), 0), 6);
    // Jumps to the limit directly; the next add would need a length of 65536.
    ASSERT_EQ(ed25519_cert_extension_setlen_un_unparsed(body.get(), 65535), 0);
    EXPECT_EQ(ed25519_cert_extension_add_un_unparsed(body.get(), 1), -1);
    EXPECT_EQ(ed25519_cert_extension_clear_errors(body.get()), 1);

    /* The extension list: set frees what it replaces, set0 hands it back. */
    ed25519_cert_extension_t *second = raw_ext(10, 0, {2});
    // The record owns the new extension from here on, and the one it was built with is freed.
    EXPECT_EQ(ed25519_cert_set_ext(rec.get(), 0, second), 0);
    // Freeing the old entry here would leave the record with a dangling pointer, so the call must
    // notice that both are the same.
    EXPECT_EQ(ed25519_cert_set_ext(rec.get(), 0, second), 0); /* the same one stays */
    EXPECT_EQ(ed25519_cert_getarray_ext(rec.get())[0], second);
    ext_ptr third(raw_ext(11, 0, {3}));
    // The record and the ext_ptr both hold the extension for a moment, until release leaves the
    // record as the sole owner; without it the extension would be freed twice.
    EXPECT_EQ(ed25519_cert_set0_ext(rec.get(), 0, third.get()), 0);
    ext_ptr back(second); /* ours again */
    EXPECT_EQ(ed25519_cert_get_ext(rec.get(), 0), third.get());
    (void)third.release();
    // Offset 40 is where the first extension starts, so this shows that the new entry is the one
    // encoded.
    EXPECT_EQ(encode(rec.get())[40 + 2], 11); /* the type byte behind the length */

    /* New slots are empty: the record cannot be encoded until they are filled, and clearing its
     * errors must cope with them. Dropped extensions are freed. */
    ASSERT_EQ(ed25519_cert_setlen_ext(rec.get(), 3), 0);
    EXPECT_EQ(ed25519_cert_get_ext(rec.get(), 2), nullptr);
    (void)ed25519_cert_set_n_extensions(rec.get(), 3);
    // The count was raised to 3 as well, so the complaint is about an empty slot and not about a
    // length mismatch.
    EXPECT_STREQ(ed25519_cert_check(rec.get()), "Object was NULL");
    // 0 because growing the list was allowed and no setter has failed since the last clearing.
    EXPECT_EQ(ed25519_cert_clear_errors(rec.get()), 0);
    EXPECT_EQ(ed25519_cert_setlen_ext(rec.get(), 256), -1);
    EXPECT_EQ(ed25519_cert_clear_errors(rec.get()), 1);
    // Dropping the two empty slots lets the record pass its check again, once the count follows.
    ASSERT_EQ(ed25519_cert_setlen_ext(rec.get(), 1), 0);
    (void)ed25519_cert_set_n_extensions(rec.get(), 1);
    EXPECT_EQ(ed25519_cert_check(rec.get()), nullptr);

    /* The cross-certificate's key and signature bytes. */
    cc_ptr cc(rsa_ed_crosscert_new());
    EXPECT_EQ(rsa_ed_crosscert_getlen_ed_key(cc.get()), 32u);
    EXPECT_EQ(rsa_ed_crosscert_set_ed_key(cc.get(), 1, 0x42), 0);
    EXPECT_EQ(rsa_ed_crosscert_get_ed_key(cc.get(), 1), 0x42);
    // The signature has a variable length and starts empty, so a byte must be added before one can
    // be set.
    ASSERT_EQ(rsa_ed_crosscert_add_sig(cc.get(), 1), 0);
    EXPECT_EQ(rsa_ed_crosscert_set_sig(cc.get(), 0, 0x99), 0);
    EXPECT_EQ(rsa_ed_crosscert_get_sig(cc.get(), 0), 0x99);
    (void)rsa_ed_crosscert_set_sig_len(cc.get(), 1);
    // Key 32, expiry 4, length 1 and one signature byte, which puts the signature at offset 37.
    bytes out(38);
    ASSERT_EQ(rsa_ed_crosscert_encode(out.data(), out.size(), cc.get()), 38);
    EXPECT_EQ(out[1], 0x42);
    EXPECT_EQ(out[37], 0x99);
}

// EXPECT_DEATH runs each call in a child process and matches the text it prints, so the records
// here stay usable. Fixed arrays are checked against their size. Lists and bodies are checked
// against their current length, so index 0 is already too high in a new object.
TEST_F(Cert, AccessorIndexesPastTheEndAreFatal)
{
    rec_ptr rec(ed25519_cert_new());
    ext_ptr ext(ed25519_cert_extension_new());
    cc_ptr cc(rsa_ed_crosscert_new());
    EXPECT_DEATH((void)ed25519_cert_get_certified_key(rec.get(), 32), "idx < sizeof");
    EXPECT_DEATH((void)ed25519_cert_set_signature(rec.get(), 64, 0), "idx < sizeof");
    EXPECT_DEATH((void)ed25519_cert_extension_get_un_signing_key(ext.get(), 32), "idx < sizeof");
    EXPECT_DEATH((void)ed25519_cert_extension_get_un_unparsed(ext.get(), 0), "idx < obj");
    EXPECT_DEATH((void)ed25519_cert_set_ext(rec.get(), 0, nullptr), "idx < obj");
    EXPECT_DEATH((void)ed25519_cert_set0_ext(rec.get(), 0, nullptr), "idx < obj");
    EXPECT_DEATH((void)rsa_ed_crosscert_get_ed_key(cc.get(), 32), "idx < sizeof");
    EXPECT_DEATH((void)rsa_ed_crosscert_set_sig(cc.get(), 0, 1), "idx < obj");
}

TEST_F(Cert, CopyAndComparison)
{
    cert_ptr a(mox_cert_create(&signer, 4, &subject.pubkey, NOW, HOUR, 0));
    // Expires in hour 472225 where the first one has 472224, which is enough to make them unequal.
    cert_ptr b(mox_cert_create(&signer, 4, &subject.pubkey, NOW, 2 * HOUR, 0));
    cert_ptr c(
        mox_cert_create(&signer, 4, &subject.pubkey, NOW, HOUR, MOX_CERT_INCLUDE_SIGNING_KEY));
    ASSERT_TRUE(a && b && c);
    cert_ptr d(mox_cert_dup(a.get()));
    ASSERT_TRUE(d);
    // The copy has a buffer of its own, so either object can be freed first.
    EXPECT_NE(d->encoded, a->encoded);
    EXPECT_EQ(mox_cert_eq(a.get(), d.get()), 1);
    EXPECT_EQ(mox_cert_eq(a.get(), b.get()), 0);
    EXPECT_EQ(mox_cert_eq(a.get(), c.get()), 0);
    // The verdict on the signature goes along with the copy.
    EXPECT_EQ(d->sig_ok, a->sig_ok);
    // Two absent certificates count as equal, an absent and a present one do not.
    EXPECT_EQ(mox_cert_opt_eq(nullptr, nullptr), 1);
    EXPECT_EQ(mox_cert_opt_eq(a.get(), nullptr), 0);
    EXPECT_EQ(mox_cert_opt_eq(nullptr, a.get()), 0);
    EXPECT_EQ(mox_cert_opt_eq(a.get(), d.get()), 1);
    EXPECT_EQ(mox_cert_dup(nullptr), nullptr);
    // Null must be accepted here; the test passes if the call returns.
    mox_cert_free_(nullptr);
}

TEST_F(Cert, CrossCertificateMadeAndChecked)
{
    pk_ptr rsa(crypto_pk_new());
    // 1024 bits give a 128-byte signature, on which the sizes below rest.
    ASSERT_EQ(crypto_pk_generate_key_with_bits(rsa.get(), 1024), 0);
    // One second past hour 472000, so the encoded expiry must be rounded up to 472001.
    const time_t expires = 472000 * HOUR + 1;
    uint8_t *raw = nullptr;
    const ssize_t n = mox_make_rsa_ed25519_crosscert(&signer.pubkey, rsa.get(), expires, &raw);
    // The function allocates the buffer and leaves it to the caller to free.
    std::unique_ptr<uint8_t, c_deleter<mox_free_>> buf(raw);
    // 32 bytes of key, 4 of expiry, 1 of signature length and 128 of signature.
    ASSERT_EQ(n, 165);
    EXPECT_EQ(memcmp(raw, signer.pubkey.pubkey, 32), 0);
    EXPECT_EQ(raw[36], 128);

    rsa_ed_crosscert_t *cc_raw = nullptr;
    ASSERT_EQ(rsa_ed_crosscert_parse(&cc_raw, raw, (size_t)n), n);
    cc_ptr cc(cc_raw);
    EXPECT_EQ(rsa_ed_crosscert_get_expiration(cc.get()), 472001u);
    // Points into the parsed input and not into the record, so the input must stay alive while the
    // pointer is used.
    EXPECT_EQ(rsa_ed_crosscert_get_end_of_signed(cc.get()), raw + 36);
    ASSERT_EQ(rsa_ed_crosscert_getlen_sig(cc.get()), 128u);

    /* The RSA key signed exactly the key and the expiry. */
    char recovered[128];
    // Recovers the signed data from the signature and returns its length, 32 + 4 = 36. The
    // signature holds the bytes themselves and no digest of them.
    const int got = crypto_pk_public_checksig(
        rsa.get(), recovered, sizeof(recovered),
        reinterpret_cast<const char *>(rsa_ed_crosscert_getconstarray_sig(cc.get())), 128);
    ASSERT_EQ(got, 36);
    EXPECT_EQ(memcmp(recovered, raw, 36), 0);

    bytes again(165);
    EXPECT_EQ(rsa_ed_crosscert_encode(again.data(), again.size(), cc.get()), 165);
    EXPECT_EQ(memcmp(again.data(), raw, 165), 0);

    // The sweep ends at 164 bytes, one short of the full length.
    for (size_t len = 0; len < (size_t)n; ++len) {
        rsa_ed_crosscert_t *t = reinterpret_cast<rsa_ed_crosscert_t *>(1);
        EXPECT_EQ(rsa_ed_crosscert_parse(&t, raw, len), WIREPAK_ERR_TRUNCATED) << len;
        EXPECT_EQ(t, nullptr);
    }
}

TEST_F(Cert, CrossCertificateRecordRules)
{
    cc_ptr cc(rsa_ed_crosscert_new());
    // The mark is set by parsing, so a record made by hand has none.
    EXPECT_EQ(rsa_ed_crosscert_get_end_of_signed(cc.get()), nullptr);
    // The fixed part alone: 32 + 4 + 1, with an empty signature.
    EXPECT_EQ(rsa_ed_crosscert_encoded_len(cc.get()), 37);
    ASSERT_EQ(rsa_ed_crosscert_add_sig(cc.get(), 9), 0);
    // The length byte is separate from the signature array and does not follow when a byte is
    // added.
    EXPECT_STREQ(rsa_ed_crosscert_check(cc.get()), "Length mismatch for sig");
    (void)rsa_ed_crosscert_set_sig_len(cc.get(), 1);
    EXPECT_EQ(rsa_ed_crosscert_check(cc.get()), nullptr);
    // 255 is the limit of the one-byte length, so both the extra byte and the direct 256 are
    // refused.
    ASSERT_EQ(rsa_ed_crosscert_setlen_sig(cc.get(), 255), 0);
    EXPECT_EQ(rsa_ed_crosscert_add_sig(cc.get(), 1), -1);
    EXPECT_EQ(rsa_ed_crosscert_clear_errors(cc.get()), 1);
    EXPECT_EQ(rsa_ed_crosscert_setlen_sig(cc.get(), 256), -1);
    EXPECT_EQ(rsa_ed_crosscert_getlen_sig(cc.get()), 255u);
    (void)rsa_ed_crosscert_clear_errors(cc.get());
    (void)rsa_ed_crosscert_set_sig_len(cc.get(), 255);
    // 37 fixed bytes and 255 of signature.
    bytes out(292);
    EXPECT_EQ(rsa_ed_crosscert_encode(out.data(), out.size(), cc.get()), 292);
    // One byte short must give an error, as with the certificate.
    EXPECT_EQ(rsa_ed_crosscert_encode(out.data(), 291, cc.get()), WIREPAK_ERR_TRUNCATED);
}

} // namespace
