/*
 * Checks the relay's Ed25519 key chain: a master identity key certifies a signing key, which in
 * turn certifies the link and authentication keys. Most tests build the chain in a data directory
 * with init_keys or load_ed_keys, then change files, options or time and load again. Between loads
 * routerkeys_free_all drops the keys in memory, so that the files decide the result. Later tests
 * call ed_key_init_from_file directly on key files of their own, and the last one checks the
 * cross-certificates made with the onion keys.
 */
#define ROUTERKEYS_PRIVATE
#include "or/identity/routerkeys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/crypto/x509.h"
#include "common/files.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mox_cert.h"
#include "or/relay/router.h"
#include "support/log_capture.h"
#include "support/relay_datadir.h"

namespace
{

// Besides the data directory, this owns the pipe through which a test hands a passphrase to the
// key loader.
class EdKeys : public relay_datadir
{
  protected:
    // A value of -1 marks an end that is not open, so each descriptor is closed once.
    int pipe_fds[2] = {-1, -1};
    void TearDown() override
    {
        for (int fd : pipe_fds)
            if (fd >= 0)
                close(fd);
        relay_datadir::TearDown();
    }
    /* The next passphrase comes from a descriptor holding exactly text. */
    void passphrase_input(const std::string &text)
    {
        // A test may call this several times, so the ends left from the last call are closed
        // before pipe overwrites their numbers.
        for (int &fd : pipe_fds)
            if (fd >= 0)
                close(fd), fd = -1;
        // A failed ASSERT only returns from this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(0, pipe(pipe_fds));
        // The text is written before anything reads, which works because these short strings fit
        // in the pipe's buffer.
        ASSERT_EQ((ssize_t)text.size(), write(pipe_fds[1], text.data(), text.size()));
        // With the write end closed the reader meets end of file right after the text. If it
        // stayed open, a reader waiting for more would block.
        close(pipe_fds[1]);
        pipe_fds[1] = -1;
        or_options_t *o = get_options_mutable();
        o->use_keygen_passphrase_fd = 1;
        // The read end stays open for the loader. What has been read from a pipe is gone, so every
        // further load needs a new call.
        o->keygen_passphrase_fd = pipe_fds[0];
    }
    std::string keys(const char *name) const { return path(std::string("keys/") + name); }
    bool exists(const char *name) const { return std::filesystem::exists(keys(name)); }
};

TEST_F(EdKeys, FirstStartMakesTheWholeChain)
{
    // Taken before the keys are made, so it is a lower bound for the start of the certificate's
    // lifetime.
    const time_t now = approx_time();
    ASSERT_EQ(0, init_keys());
    // The tag in the header tells the key's role: type0 for the master key, type4 for the signing
    // key and its certificate. The loader compares this tag, as InitFromFileErrors shows.
    const struct {
        const char *file, *header;
    } files[] = {
        {"ed25519_master_id_secret_key", "== ed25519v1-secret: type0 =="},
        {"ed25519_master_id_public_key", "== ed25519v1-public: type0 =="},
        {"ed25519_signing_secret_key", "== ed25519v1-secret: type4 =="},
        {"ed25519_signing_cert", "== ed25519v1-cert: type4 =="},
        {"secret_onion_key_nmox", "== c25519v1: onion =="},
    };
    for (const auto &f : files) {
        EXPECT_EQ(f.header, header(keys(f.file))) << f.file;
        struct stat st;
        ASSERT_EQ(0, stat(keys(f.file).c_str(), &st));
        // The public key and the certificate get the same owner-only mode as the secret files.
        EXPECT_EQ(0600u, st.st_mode & 0777) << f.file;
    }
    ASSERT_NE(nullptr, get_master_identity_key());
    ASSERT_NE(nullptr, get_master_signing_keypair());
    const mox_cert_t *sc = get_master_signing_key_cert();
    ASSERT_NE(nullptr, sc);
    // The certificate carries the master public key itself.
    // MasterPublicKeyInferredFromTheSigningCertificate depends on this.
    EXPECT_TRUE(sc->signing_key_included);
    EXPECT_TRUE(ed25519_pubkey_eq(&sc->signing_key, get_master_identity_key()));
    EXPECT_GE(sc->valid_until, now + get_options()->SigningKeyLifetime);
    ASSERT_NE(nullptr, get_current_auth_key_cert());
    EXPECT_EQ(CERT_TYPE_SIGNING_AUTH, get_current_auth_key_cert()->cert_type);
    const uint8_t *cc = nullptr;
    size_t cc_len = 0;
    get_master_rsa_crosscert(&cc, &cc_len);
    EXPECT_TRUE(cc && cc_len > 0);
    /* Everything is fresh: nothing to renew. */
    EXPECT_EQ(0, should_make_new_ed_keys(get_options(), now));
    // The certificate must name the signing key now in memory, which closes the chain from master
    // key to signing key.
    EXPECT_TRUE(ed25519_pubkey_eq(&get_master_signing_keypair()->pubkey, &sc->signed_key));
}

TEST_F(EdKeys, TlsRotationAsksForANewLinkCertificate)
{
    const time_t now = approx_time();
    ASSERT_EQ(0, init_keys());
    const mox_cert_t *before = get_current_link_cert_cert();
    ASSERT_NE(nullptr, before);
    const mox_x509_cert_t *link = nullptr, *id = nullptr;
    ASSERT_EQ(0, mox_tls_get_my_certs(1, &link, &id));
    // The signed_key field of a link certificate holds no Ed25519 key but the 32-byte SHA-256
    // digest of the TLS link certificate.
    EXPECT_EQ(0, memcmp(mox_x509_cert_get_cert_digests(link)->d[DIGEST_SHA256],
                        before->signed_key.pubkey, 32));
    // A new TLS context brings a new link certificate, whose digest the old Ed25519 certificate no
    // longer matches. That alone makes the keys due, though no time has passed.
    ASSERT_EQ(0, router_initialize_tls_context());
    EXPECT_EQ(1, should_make_new_ed_keys(get_options(), now));
    // Making only the link certificate again is enough; the signing key does not have to change.
    ASSERT_EQ(0, generate_ed_link_cert(get_options(), now));
    EXPECT_EQ(0, should_make_new_ed_keys(get_options(), now));
    /* Near the end of a key's life the chain is due again. */
    EXPECT_EQ(1, should_make_new_ed_keys(get_options(), now + 2 * 86400));
}

TEST_F(EdKeys, LinkCertificateStaysWhenNoNewOneCanBeMade)
{
    const time_t now = approx_time();
    ASSERT_EQ(0, init_keys());
    const mox_cert_t *before = get_current_link_cert_cert();
    ASSERT_NE(nullptr, before);
    ASSERT_EQ(0, router_initialize_tls_context());
    /* A new TLS certificate wants a new link certificate, but nothing can sign one. */
    routerkeys_forget_signing_key_for_testing();
    // A return of 0 does not mean that a certificate was made. The old one stays in place, the
    // same object, and only should_make_new_ed_keys tells that work is left.
    EXPECT_EQ(0, generate_ed_link_cert(get_options(), now));
    EXPECT_EQ(before, get_current_link_cert_cert());
    /* The chain is still due, so the next periodic check tries again. */
    EXPECT_EQ(1, should_make_new_ed_keys(get_options(), now));
}

TEST_F(EdKeys, MissingMasterPublicKeyIsRegenerated)
{
    ASSERT_EQ(0, init_keys());
    const std::string pub = read(keys("ed25519_master_id_public_key"));
    // Both calls are needed for a simulated restart: one drops the router's keys, the other the
    // Ed25519 chain.
    router_free_all();
    routerkeys_free_all();
    ASSERT_EQ(0, unlink(keys("ed25519_master_id_public_key").c_str()));
    /* Force the master key to be read by making the signing certificate look expired. */
    log_capture logs;
    // The later time is passed as an argument and the clock itself does not move. With a
    // certificate that is still valid the loader could do without the master secret, and the
    // missing public file would not be repaired from it.
    ASSERT_EQ(0, load_ed_keys(get_options(), approx_time() + 400 * 86400));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_OR, "Found secret key but not"));
    // The public key is derived from the secret key, so the rewritten file must equal the old one
    // byte for byte.
    EXPECT_EQ(pub, read(keys("ed25519_master_id_public_key")));
}

TEST_F(EdKeys, MasterPublicKeyInferredFromTheSigningCertificate)
{
    ASSERT_EQ(0, init_keys());
    const std::string pub = read(keys("ed25519_master_id_public_key"));
    router_free_all();
    routerkeys_free_all();
    ASSERT_EQ(0, unlink(keys("ed25519_master_id_public_key").c_str()));
    // With the secret gone as well, the signing certificate is the only remaining source of the
    // master public key. Start-up still succeeds because that certificate is valid and no new
    // signature is needed.
    ASSERT_EQ(0, unlink(keys("ed25519_master_id_secret_key").c_str()));
    log_capture logs;
    ASSERT_EQ(0, init_keys());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_OR, "Master public key was absent; inferring"));
    EXPECT_EQ(pub, read(keys("ed25519_master_id_public_key")));
}

TEST_F(EdKeys, OfflineMasterKeyWithExpiredCertificateFails)
{
    ASSERT_EQ(0, init_keys());
    router_free_all();
    routerkeys_free_all();
    // The master secret file is still on disk; the option alone forbids its use. The expired
    // certificate then cannot be renewed and start-up has to fail.
    get_options_mutable()->OfflineMasterKey = 1;
    // Here the clock itself moves, because init_keys takes no time argument.
    update_approx_time(approx_time() + 400 * 86400);
    log_capture logs;
    EXPECT_EQ(-1, init_keys());
    EXPECT_EQ(
        1, logs.count(LOG_WARN, LD_OR, "Can't load master identity key; OfflineMasterKey is set."));
}

TEST_F(EdKeys, KeygenSealsTheMasterKeyAndRefusesAWrongPassphraseOnce)
{
    or_options_t *o = get_options_mutable();
    // The keygen command is what makes load_ed_keys ask for a passphrase and seal the master key
    // with it.
    o->command = CMD_KEYGEN;
    ASSERT_NO_FATAL_FAILURE(passphrase_input("correct horse"));
    ASSERT_EQ(0, load_ed_keys(get_options(), approx_time()));
    EXPECT_TRUE(exists("ed25519_master_id_secret_key_encrypted"));
    EXPECT_FALSE(exists("ed25519_master_id_secret_key"));
    EXPECT_EQ("== Boxed Ed25519 key: master ==",
              header(keys("ed25519_master_id_secret_key_encrypted")));
    const std::string box = read(keys("ed25519_master_id_secret_key_encrypted"));
    // The passphrase must not appear in the sealed file.
    EXPECT_EQ(std::string::npos, box.find("correct horse"));
    const std::string cert1 = read(keys("ed25519_signing_cert"));

    /* --keygen again: a new signing key, certified after the sealed master key opened. */
    routerkeys_free_all();
    // The first load used up the old pipe, so the same passphrase has to be supplied again.
    ASSERT_NO_FATAL_FAILURE(passphrase_input("correct horse"));
    ASSERT_EQ(0, load_ed_keys(get_options(), approx_time()));
    EXPECT_NE(cert1, read(keys("ed25519_signing_cert")));

    /* A wrong passphrase from the descriptor ends the attempt; nothing is replaced. */
    routerkeys_free_all();
    const std::string cert2 = read(keys("ed25519_signing_cert"));
    ASSERT_NO_FATAL_FAILURE(passphrase_input("wrong"));
    log_capture logs;
    EXPECT_EQ(-1, load_ed_keys(get_options(), approx_time()));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_OR, "Wrong passphrase for"));
    // The sealed key and the certificate are compared with copies taken before the attempt, so a
    // partial write would show.
    EXPECT_EQ(box, read(keys("ed25519_master_id_secret_key_encrypted")));
    EXPECT_EQ(cert2, read(keys("ed25519_signing_cert")));
    EXPECT_FALSE(exists("ed25519_master_id_secret_key"));
}

TEST_F(EdKeys, KeygenWithoutPassphraseWritesThePlainKey)
{
    or_options_t *o = get_options_mutable();
    o->command = CMD_KEYGEN;
    // With the passphrase turned off no descriptor is set up, and the secret goes to the plain
    // file name.
    o->keygen_force_passphrase = FORCE_PASSPHRASE_OFF;
    ASSERT_EQ(0, load_ed_keys(get_options(), approx_time()));
    EXPECT_TRUE(exists("ed25519_master_id_secret_key"));
    EXPECT_FALSE(exists("ed25519_master_id_secret_key_encrypted"));
    /* An empty passphrase is refused when one is demanded. */
    routerkeys_free_all();
    // Without the old files the next run has to create a master key, and so reaches the demand for
    // a passphrase.
    std::filesystem::remove_all(path("keys"));
    o->keygen_force_passphrase = FORCE_PASSPHRASE_ON;
    // The pipe is at end of file from the start, which the loader reads as an empty passphrase.
    ASSERT_NO_FATAL_FAILURE(passphrase_input(""));
    log_capture logs;
    EXPECT_EQ(-1, load_ed_keys(get_options(), approx_time()));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_OR, "NO/failed passphrase"));
    // Neither half of the new master key may be left behind when its passphrase is refused.
    EXPECT_FALSE(exists("ed25519_master_id_secret_key"));
    EXPECT_FALSE(exists("ed25519_master_id_public_key"));
}

TEST_F(EdKeys, InitFromFileErrors)
{
    std::filesystem::create_directories(path("keys"));
    // A base name, not a file: the loader adds endings such as "_public_key" and "_cert" to it.
    const std::string base = keys("k");
    mox_cert_t *cert = nullptr;
    // One capture serves the whole test. The counts stay apart because each failure has its own
    // message.
    log_capture logs;
    /* A combination the loader cannot honour. */
    EXPECT_EQ(nullptr,
              ed_key_init_from_file(base.c_str(), INIT_ED_KEY_NO_REPAIR | INIT_ED_KEY_NEEDCERT,
                                    LOG_WARN, nullptr, 0, 0, 4, &cert));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Programming error"));
    /* Nothing there and no permission to create. */
    EXPECT_EQ(nullptr, ed_key_init_from_file(base.c_str(), INIT_ED_KEY_SPLIT, LOG_WARN, nullptr, 0,
                                             0, 0, &cert));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_OR, "No key found in"));
    // The same call as before plus the create flag now succeeds. It leaves the files that the next
    // two cases spoil or misread.
    ed25519_keypair_t *kp = ed_key_init_from_file(
        base.c_str(), INIT_ED_KEY_CREATE | INIT_ED_KEY_SPLIT, LOG_WARN, nullptr, 0, 0, 0, &cert);
    ASSERT_NE(nullptr, kp);
    /* A public key of another pair beside the secret. */
    ed25519_keypair_t other;
    ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
    ASSERT_EQ(0,
              ed25519_pubkey_write_to_file(&other.pubkey, (base + "_public_key").c_str(), "type0"));
    EXPECT_EQ(nullptr, ed_key_init_from_file(base.c_str(), INIT_ED_KEY_SPLIT, LOG_WARN, nullptr, 0,
                                             0, 0, &cert));
    // A public key that does not belong to the secret is an error; the loader does not quietly
    // overwrite it.
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_OR, "does not match"));
    /* A key file of another type. */
    EXPECT_EQ(nullptr, ed_key_init_from_file(base.c_str(), 0, LOG_WARN, nullptr, 0, 0, 4, &cert));
    // The key was made with certificate type 0 and is now asked for as type 4, so its tag does not
    // fit.
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_OR, "has wrong tag"));
    ed25519_keypair_free(kp);
}

TEST_F(EdKeys, CertificateIsRemadeWhenItNoLongerFits)
{
    std::filesystem::create_directories(path("keys"));
    ed25519_keypair_t signer, other;
    ASSERT_EQ(0, ed25519_keypair_generate(&signer, 0));
    ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
    const std::string base = keys("s");
    const time_t now = approx_time();
    const uint32_t flags =
        INIT_ED_KEY_CREATE | INIT_ED_KEY_NEEDCERT | INIT_ED_KEY_INCLUDE_SIGNING_KEY_IN_CERT;
    mox_cert_t *cert = nullptr;
    // This first call creates the key and a certificate by signer that lasts 86400 seconds, one
    // day, from now.
    ed25519_keypair_t *kp =
        ed_key_init_from_file(base.c_str(), flags, LOG_WARN, &signer, now, 86400, 4, &cert);
    ASSERT_TRUE(kp && cert);
    const std::string first = read(base + "_cert");
    ed25519_keypair_free(kp);
    mox_cert_free(cert);
    // The first case fits and must leave the file alone. Three days later the one-day certificate
    // has expired, and a certificate made by signer cannot be checked with the key of other.
    struct {
        const ed25519_keypair_t *signer;
        time_t when;
        bool remade;
        const char *why;
    } cases[] = {
        {&signer, now, false, nullptr},
        {&signer, now + 3 * 86400, true, "Certificate is expired"},
        {&other, now, true, "Can't check certificate"},
    };
    for (const auto &c : cases) {
        // Puts the first certificate back, since an earlier case may have replaced it. Each case
        // then changes only the signer or the time.
        ASSERT_EQ(0, write_bytes_to_file((base + "_cert").c_str(), first.data(), first.size(), 1));
        log_capture logs;
        kp =
            ed_key_init_from_file(base.c_str(), flags, LOG_WARN, c.signer, c.when, 86400, 4, &cert);
        ASSERT_TRUE(kp && cert);
        EXPECT_EQ(c.remade, read(base + "_cert") != first);
        if (c.why) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_OR, c.why)) << c.why;
        }
        // This holds in every case: whether kept or remade, the returned certificate comes from
        // the signer that was passed in.
        EXPECT_TRUE(ed25519_pubkey_eq(&cert->signing_key, &c.signer->pubkey));
        ed25519_keypair_free(kp);
        mox_cert_free(cert);
    }
}

TEST_F(EdKeys, OnionKeyCrossCertificates)
{
    crypto_pk_t *onion = crypto_pk_new(), *id = crypto_pk_new();
    // A 1024-bit RSA key gives signatures of 128 bytes, the length expected below.
    ASSERT_EQ(0, crypto_pk_generate_key_with_bits(onion, 1024));
    ASSERT_EQ(0, crypto_pk_generate_key_with_bits(id, 1024));
    ed25519_keypair_t master;
    ASSERT_EQ(0, ed25519_keypair_generate(&master, 0));
    uint8_t id_digest[DIGEST_LEN];
    ASSERT_EQ(0, crypto_pk_get_digest(id, reinterpret_cast<char *>(id_digest)));
    int len = 0;
    uint8_t *cc = make_tap_onion_key_crosscert(onion, &master.pubkey, id, &len);
    ASSERT_NE(nullptr, cc);
    EXPECT_EQ(128, len);
    EXPECT_EQ(0, check_tap_onion_key_crosscert(cc, len, onion, &master.pubkey, id_digest));
    log_capture logs;
    // The signature is still good but the identity digest no longer equals the signed one, so the
    // check fails with a warning.
    id_digest[0] ^= 1;
    EXPECT_EQ(-1, check_tap_onion_key_crosscert(cc, len, onion, &master.pubkey, id_digest));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Incorrect cross-certification with TAP key"));
    // Now the signature itself is damaged. The digest is still wrong too, yet no warning comes, so
    // the signature is checked before its contents.
    cc[5] ^= 1;
    logs.clear();
    EXPECT_EQ(-1, check_tap_onion_key_crosscert(cc, len, onion, &master.pubkey, id_digest));
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
    mox_free(cc);

    /* What the onion key signed decides, by its length: the two identities must lead it, and
     * whatever follows them binds nothing. */
    ASSERT_EQ(0, crypto_pk_get_digest(id, reinterpret_cast<char *>(id_digest)));
    // With a 20-byte digest and a 32-byte key the signed data must have at least 52 bytes. So 52,
    // 53 and 72 pass, and 51 is refused as short.
    const struct {
        size_t signed_len;
        int result;
        const char *warning;
    } lengths[] = {
        {DIGEST_LEN + ED25519_PUBKEY_LEN, 0, nullptr},
        {DIGEST_LEN + ED25519_PUBKEY_LEN + 1, 0, nullptr},
        {DIGEST_LEN + ED25519_PUBKEY_LEN + 20, 0, nullptr},
        {DIGEST_LEN + ED25519_PUBKEY_LEN - 1, -1,
         "Short signature on cross-certification with TAP key"},
    };
    for (const auto &c : lengths) {
        uint8_t data[DIGEST_LEN + ED25519_PUBKEY_LEN + 20];
        // The filler stands for whatever follows the identities. The buffer has room for the
        // longest case, and signed_len selects how much of it is signed.
        memset(data, 0xAB, sizeof(data));
        memcpy(data, id_digest, DIGEST_LEN);
        memcpy(data + DIGEST_LEN, master.pubkey.pubkey, ED25519_PUBKEY_LEN);
        uint8_t sig[128];
        // Signing the bytes directly allows lengths that make_tap_onion_key_crosscert would not
        // produce.
        const int sig_len = crypto_pk_private_sign(onion, reinterpret_cast<char *>(sig),
                                                   sizeof(sig), reinterpret_cast<char *>(data),
                                                   c.signed_len);
        ASSERT_EQ(128, sig_len);
        logs.clear();
        EXPECT_EQ(c.result, check_tap_onion_key_crosscert(sig, sig_len, onion, &master.pubkey,
                                                          id_digest))
            << c.signed_len;
        EXPECT_EQ(c.warning ? 1 : 0, logs.count_at(LOG_WARN)) << c.signed_len;
        if (c.warning) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, c.warning));
        }
    }

    curve25519_keypair_t ntor;
    ASSERT_EQ(0, curve25519_keypair_generate(&ntor, 0));
    // A Curve25519 public key lacks the sign bit of the matching Ed25519 key, so the maker returns
    // it separately. It starts at -1 to show that it was set.
    int sign = -1;
    mox_cert_t *cert =
        make_nmox_onion_key_crosscert(&ntor, &master.pubkey, approx_time(), 86400, &sign);
    ASSERT_NE(nullptr, cert);
    EXPECT_TRUE(sign == 0 || sign == 1);
    EXPECT_EQ(CERT_TYPE_ONION_ID, cert->cert_type);
    // The roles are the reverse of the signing certificate's: the onion key signs and the master
    // key is what is signed.
    EXPECT_TRUE(ed25519_pubkey_eq(&cert->signed_key, &master.pubkey));
    ed25519_public_key_t signer;
    // Rebuilds the signer's Ed25519 key from the onion key and the sign bit, as a checker holding
    // only public data would have to.
    ASSERT_EQ(0, ed25519_public_key_from_curve25519_public_key(&signer, &ntor.pubkey, sign));
    EXPECT_EQ(0, mox_cert_checksig(cert, &signer, approx_time()));
    mox_cert_free(cert);
    crypto_pk_free(onion);
    crypto_pk_free(id);
}

} // namespace
