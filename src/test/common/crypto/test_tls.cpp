/*
 * Drives both ends of TLS links inside one process and checks certificates, handshakes, data
 * transfer, closing, renegotiation and the secrets both ends derive. A global environment makes
 * one identity key; the Tls fixture builds fresh contexts from it for each of its tests and frees
 * them afterwards, requiring an empty OpenSSL error queue both times. Most link tests use
 * tls_pair, whose non-blocking sockets let a single thread step client and server in turn. A test
 * therefore has to keep both sides moving, and must clear any library errors it provokes itself.
 * Some tests run an outside client program instead.
 */
#define TLS_PRIVATE
#define X509_PRIVATE
#include "common/crypto/tls.h"
#include "common/crypto/x509.h"

#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/nodelist/authority_cert_st.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using pk_ptr = std::unique_ptr<crypto_pk_t, c_deleter<crypto_pk_free_>>;
using cert_ptr = std::unique_ptr<mox_x509_cert_t, c_deleter<mox_x509_cert_free_>>;
using evp_ptr = std::unique_ptr<EVP_PKEY, c_deleter<EVP_PKEY_free>>;
using x509_ptr = std::unique_ptr<X509, c_deleter<X509_free>>;

// 172800 seconds, a whole number of days. ServerContextCertificates compares it with the exact
// distance between the two dates in the link and auth certificates.
constexpr unsigned KEY_LIFETIME = 2 * 24 * 60 * 60;
constexpr time_t DAY = 24 * 60 * 60;

// Made once by TlsEnv and shared by the tests, since generating RSA keys is slow. Tests borrow it
// and must not free it or change it.
crypto_pk_t *identity_key = nullptr;

// gtest calls SetUp once before the first test and TearDown once after the last. The TlsPlain
// tests have no fixture, so this is the only preparation they get.
class TlsEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        ASSERT_EQ(crypto_early_init(), 0);
        /* As at process start: a peer that went away must give an error, not a signal. */
        signal(SIGPIPE, SIG_IGN);
        mox_tls_init();
        identity_key = crypto_pk_new();
        ASSERT_EQ(crypto_pk_generate_key_with_bits(identity_key, 1024), 0);
    }
    void TearDown() override
    {
        // The contexts were built from the identity key, so they are released first and the key
        // last.
        mox_tls_free_all();
        crypto_pk_free(identity_key);
    }
};
// Runs during static initialization, before main can start the tests. gtest takes ownership of the
// object and deletes it, so there is no delete here; the variable exists only to have something to
// initialize.
const auto *const env = ::testing::AddGlobalTestEnvironment(new TlsEnv);

// ASN1_TIME_to_tm yields UTC fields, and timegm reads them as UTC. With mktime the local time zone
// would shift the result, and the checks for whole days would fail outside UTC.
time_t asn1_to_time(const ASN1_TIME *t)
{
    struct tm tm;
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return timegm(&tm);
}

// The library call returns the length of the text, or a negative number when the name has no such
// entry, which becomes an empty string here. Up to 255 characters fit beside the terminator.
std::string common_name(const X509_NAME *name)
{
    char buf[256];
    const int n =
        X509_NAME_get_text_by_NID(const_cast<X509_NAME *>(name), NID_commonName, buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

// Copies the encoding, so that tests can append a byte or rewrite the header without touching the
// certificate itself.
std::vector<uint8_t> der_of(const mox_x509_cert_t *cert)
{
    const uint8_t *der;
    size_t len;
    mox_x509_cert_get_der(cert, &der, &len);
    return std::vector<uint8_t>(der, der + len);
}

/* A certificate for key with the given lifetime, signed by signer with SHA-256. */
mox_x509_cert_t *make_cert(EVP_PKEY *key, EVP_PKEY *signer, time_t not_before, time_t not_after)
{
    X509 *x = X509_new();
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_NAME *name = mox_x509_name_new("www.example.net");
    // Subject and issuer get the same name in every certificate made here, whoever signs it. Names
    // therefore cannot tell a right signer from a wrong one, and the tests that use these
    // certificates depend on the signature alone. Both setters copy the name, hence the free
    // below.
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    ASN1_TIME_set(X509_getm_notBefore(x), not_before);
    ASN1_TIME_set(X509_getm_notAfter(x), not_after);
    X509_set_pubkey(x, key);
    // X509_sign returns the size of the signature, and 0 on failure. It comes last because it
    // covers all the fields set above; a later change would make the signature wrong.
    EXPECT_GT(X509_sign(x, signer, EVP_sha256()), 0);
    return mox_x509_cert_new(x);
}

// Peeking leaves the error in the queue, so asking twice gives the same answer and a leftover
// error still shows up in the fixture's TearDown.
bool errors_left(void)
{
    return ERR_peek_error() != 0;
}

/* The v1 and v2 link handshakes need the v1 ciphers, which hardened libraries may lack. */
#define SKIP_WITHOUT_V1_CIPHERS()                                                                  \
    do {                                                                                           \
        if (!mox_tls_library_has_v1_link_ciphers())                                                \
            GTEST_SKIP() << "this TLS library has none of the v1 link ciphers ("                   \
                         << LEGACY_SERVER_CIPHER_LIST << ")";                                      \
    } while (0)

/* Both ends of one TLS link over a loopback TCP connection: index 0 is the client. */
struct tls_pair {
    // Invalid until open() succeeds, so the destructor closes just the sockets that exist. A test
    // that closes one itself must put the invalid value back, as ClosedOrResetPeer does.
    mox_socket_t fd[2] = {MOX_INVALID_SOCKET, MOX_INVALID_SOCKET};
    mox_tls_t *client = nullptr;
    mox_tls_t *server = nullptr;

    tls_pair() = default;
    // A copy would free the same connections and close the same descriptors a second time.
    tls_pair(const tls_pair &) = delete;
    tls_pair &operator=(const tls_pair &) = delete;
    // The TLS objects go first and the sockets they use afterwards. This also runs when an ASSERT
    // leaves the test early, so tests need no cleanup of their own.
    ~tls_pair()
    {
        mox_tls_free(client);
        mox_tls_free(server);
        for (mox_socket_t s : fd)
            if (SOCKET_OK(s))
                (void)mox_close_socket(s);
    }

    bool open()
    {
        /* A real TCP connection over 127.0.0.1, so that resets and closes behave as on links. */
        if (mox_ersatz_socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
            return false;
        // One thread drives both ends, so neither may block: a blocking read at one end would wait
        // for bytes that the other end never gets the chance to send.
        if (set_socket_nonblocking(fd[0]) < 0 || set_socket_nonblocking(fd[1]) < 0)
            return false;
        // The second argument is 1 for the server side and 0 for the client side. Both use the
        // contexts current at this moment, so the fixture's SetUp has to come first, and a later
        // rotation does not move them.
        client = mox_tls_new(fd[0], 0);
        server = mox_tls_new(fd[1], 1);
        if (client)
            mox_tls_set_logged_address(client, "127.0.0.1:9001");
        // PeerSpeakingHttpIsNoWarning looks for this address in the logged message.
        if (server)
            mox_tls_set_logged_address(server, "127.0.0.1:55555");
        return client && server;
    }

    // Returns as soon as either end has input, or after ms milliseconds. The result is not needed,
    // since the callers simply try again; the wait only keeps their loops from spinning.
    void wait_readable(int ms)
    {
        struct pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
        (void)poll(p, 2, ms);
    }

    /* Steps both handshakes until both are open: MOX_TLS_DONE, or the first failure. */
    int handshake()
    {
        // One side can finish a round before the other, and a finished side must not be stepped
        // again, hence a flag for each.
        bool done[2] = {false, false};
        // Bounded to 2000 rounds of at most 10 ms waiting, about 20 seconds, so a handshake that
        // gets stuck fails the test and does not hang it. Running out of rounds is reported as
        // MOX_TLS_ERR_MISC.
        for (int i = 0; i < 2000 && !(done[0] && done[1]); ++i) {
            mox_tls_t *side[2] = {client, server};
            for (int k = 0; k < 2; ++k) {
                if (done[k])
                    continue;
                const int r = mox_tls_handshake(side[k]);
                if (r == MOX_TLS_DONE)
                    done[k] = true;
                else if (r != MOX_TLS_WANT_READ && r != MOX_TLS_WANT_WRITE)
                    return r;
            }
            // Waits after both sides have had a turn, because the step just taken at one end is
            // often what gives the other something to read.
            if (!(done[0] && done[1]))
                wait_readable(10);
        }
        return done[0] && done[1] ? MOX_TLS_DONE : MOX_TLS_ERR_MISC;
    }

    bool open_and_handshake() { return open() && handshake() == MOX_TLS_DONE; }
};

/* Sends data from one end and collects it at the other; the bytes received. */
std::string transfer(tls_pair &p, mox_tls_t *from, mox_tls_t *to, const std::string &data)
{
    // Writing and reading alternate within a round. If all the data were written first, large
    // transfers would fill the socket buffers and stall, as nobody else empties them.
    size_t written = 0;
    std::string got;
    std::vector<char> buf(70000);
    for (int i = 0; i < 20000 && got.size() < data.size(); ++i) {
        if (written < data.size()) {
            // A blocked write leaves written unchanged, so the next round repeats it with the same
            // pointer and length, as OpenSSL expects of a retry.
            const int r = mox_tls_write(from, data.data() + written, data.size() - written);
            if (r > 0)
                written += (size_t)r;
            else if (r != MOX_TLS_WANT_WRITE && r != MOX_TLS_WANT_READ)
                break;
        }
        const int r = mox_tls_read(to, buf.data(), buf.size());
        if (r > 0)
            got.append(buf.data(), (size_t)r);
        else if (r != MOX_TLS_WANT_READ)
            break;
        else
            p.wait_readable(5);
    }
    // After a failure or too many rounds this is a shorter string, which the callers notice by
    // comparing it with what they sent. Empty data returns at once.
    return got;
}

// Random content makes lost, repeated or swapped pieces visible in the comparison, which a
// constant filler would hide.
std::string random_bytes(size_t n)
{
    std::string s(n, '\0');
    if (n)
        crypto_rand(s.data(), n);
    return s;
}

// Gives each test new contexts with a server identity and no client identity, the setup of a
// non-relay's client side. TearDown fails a test that leaves anything in the OpenSSL error queue,
// so tests that cause errors on purpose have to clear them.
class Tls : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(mox_tls_context_init(0, nullptr, identity_key, KEY_LIFETIME), 0);
        ASSERT_FALSE(errors_left());
    }
    void TearDown() override
    {
        mox_tls_free_all();
        EXPECT_FALSE(errors_left());
    }
};

TEST_F(Tls, ServerContextCertificates)
{
    const mox_x509_cert_t *link = nullptr, *id = nullptr;
    ASSERT_EQ(mox_tls_get_my_certs(1, &link, &id), 0);
    ASSERT_NE(link, nullptr);
    ASSERT_NE(id, nullptr);
    const mox_x509_cert_t *auth = server_tls_context->my_auth_cert;
    ASSERT_NE(auth, nullptr);

    /* Names: link and auth are "www.<8..20>.net" issued by the identity's "www.<8..20>.com". */
    const std::string link_subject = common_name(X509_get_subject_name(link->cert));
    const std::string id_subject = common_name(X509_get_subject_name(id->cert));
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(link_subject.rfind("www.", 0), 0u);
    EXPECT_EQ(link_subject.substr(link_subject.size() - 4), ".net");
    EXPECT_GE(link_subject.size(), 4u + 8 + 4);
    EXPECT_LE(link_subject.size(), 4u + 20 + 4);
    EXPECT_EQ(id_subject.rfind("www.", 0), 0u);
    EXPECT_EQ(id_subject.substr(id_subject.size() - 4), ".com");
    EXPECT_EQ(common_name(X509_get_issuer_name(link->cert)), id_subject);
    EXPECT_EQ(common_name(X509_get_issuer_name(id->cert)), id_subject);
    EXPECT_EQ(common_name(X509_get_subject_name(auth->cert)), link_subject);
    EXPECT_EQ(common_name(X509_get_issuer_name(auth->cert)), id_subject);

    /* Keys: fresh 1024-bit link and auth keys, the identity key in the identity certificate. */
    pk_ptr link_key(mox_tls_cert_get_key(link));
    pk_ptr id_key(mox_tls_cert_get_key(id));
    pk_ptr auth_key(mox_tls_cert_get_key(auth));
    ASSERT_TRUE(link_key && id_key && auth_key);
    EXPECT_EQ(crypto_pk_num_bits(link_key.get()), 1024);
    EXPECT_EQ(crypto_pk_num_bits(auth_key.get()), 1024);
    EXPECT_TRUE(crypto_pk_eq_keys(id_key.get(), identity_key));
    EXPECT_TRUE(crypto_pk_eq_keys(link_key.get(), server_tls_context->link_key));
    EXPECT_TRUE(crypto_pk_eq_keys(auth_key.get(), server_tls_context->auth_key));
    EXPECT_FALSE(crypto_pk_eq_keys(link_key.get(), auth_key.get()));
    // The key taken from a certificate holds the public half alone, although the matching private
    // key sits in the context.
    EXPECT_FALSE(crypto_pk_key_is_private(link_key.get()));

    /* Signatures: all three by the identity key, with SHA-1. */
    EXPECT_EQ(mox_tls_cert_is_valid(LOG_WARN, link, id, 1), 1);
    EXPECT_EQ(mox_tls_cert_is_valid(LOG_WARN, auth, id, 1), 1);
    EXPECT_EQ(mox_tls_cert_is_valid(LOG_WARN, id, id, 1), 1);
    // The roles are swapped here: the identity certificate was not signed by the link key, so the
    // check has to refuse it.
    EXPECT_EQ(mox_tls_cert_is_valid(LOG_WARN, id, link, 1), 0);
    EXPECT_EQ(X509_get_signature_nid(link->cert), NID_sha1WithRSAEncryption);
    EXPECT_EQ(X509_get_version(link->cert), 2);

    /* Lifetimes: whole days, starting at most two days from now. */
    const time_t now = time(nullptr);
    struct {
        const mox_x509_cert_t *cert;
        time_t lifetime;
    } const rows[] = {{link, KEY_LIFETIME}, {auth, KEY_LIFETIME}, {id, 365 * DAY}};
    for (const auto &row : rows) {
        const time_t nb = asn1_to_time(X509_get0_notBefore(row.cert->cert));
        const time_t na = asn1_to_time(X509_get0_notAfter(row.cert->cert));
        // Unix time counts days of 86400 seconds from midnight UTC, so a remainder of zero means
        // the certificate starts exactly at midnight.
        EXPECT_EQ(nb % DAY, 0);
        EXPECT_LE(nb, now + 2 * DAY);
        // With the bound above, a two-day certificate starts somewhere between three days ago and
        // two days ahead. The start varies, so the test can check a range but no exact date.
        EXPECT_GT(nb, now - row.lifetime - DAY);
        EXPECT_EQ(na - nb, row.lifetime);
    }

    /* Digests of the encoding and of the RSA key. */
    const std::vector<uint8_t> der = der_of(link);
    common_digests_t expect;
    ASSERT_EQ(
        crypto_common_digests(&expect, reinterpret_cast<const char *>(der.data()), der.size()), 0);
    // Compares the whole structure at once, so every digest in it has to agree and not just one of
    // them.
    EXPECT_EQ(memcmp(mox_x509_cert_get_cert_digests(link), &expect, sizeof(expect)), 0);
    ASSERT_EQ(crypto_pk_get_common_digests(identity_key, &expect), 0);
    ASSERT_NE(mox_x509_cert_get_id_digests(id), nullptr);
    EXPECT_EQ(memcmp(mox_x509_cert_get_id_digests(id), &expect, sizeof(expect)), 0);

    /* The client side of a non-relay has no certificates and no keys. */
    const mox_x509_cert_t *c1 = link, *c2 = id;
    EXPECT_EQ(mox_tls_get_my_certs(0, &c1, &c2), 0);
    EXPECT_EQ(c1, nullptr);
    EXPECT_EQ(c2, nullptr);
    EXPECT_EQ(mox_tls_get_my_client_auth_key(), nullptr);
    EXPECT_NE(server_tls_context, client_tls_context);
    EXPECT_STREQ(server_tls_context->ecdhe_group, "P-256");
    EXPECT_EQ(client_tls_context->ecdhe_group, nullptr);
}

TEST_F(Tls, ServerAsClientSharesOneContext)
{
    // Replaces the contexts from SetUp. One context then serves both directions, so the client
    // side gains certificates and a key as well.
    ASSERT_EQ(mox_tls_context_init(MOX_TLS_CTXF_SERVER_AS_CLIENT | MOX_TLS_CTXF_ECDHE_P224, nullptr,
                                   identity_key, KEY_LIFETIME),
              0);
    ASSERT_NE(server_tls_context, nullptr);
    EXPECT_EQ(server_tls_context, client_tls_context);
    // One reference for each of the two global pointers to the same context.
    EXPECT_EQ(server_tls_context->refcnt, 2);
    EXPECT_STREQ(server_tls_context->ecdhe_group, "P-224");

    const mox_x509_cert_t *auth = nullptr, *id = nullptr;
    // For the client direction the first output is the auth certificate, where the server
    // direction gave the link certificate.
    ASSERT_EQ(mox_tls_get_my_certs(0, &auth, &id), 0);
    EXPECT_EQ(auth, server_tls_context->my_auth_cert);
    EXPECT_EQ(id, server_tls_context->my_id_cert);
    ASSERT_NE(mox_tls_get_my_client_auth_key(), nullptr);
    pk_ptr auth_key(mox_tls_cert_get_key(auth));
    EXPECT_TRUE(crypto_pk_eq_keys(auth_key.get(), mox_tls_get_my_client_auth_key()));

    /* Without a server identity, only a client context remains. */
    ASSERT_EQ(mox_tls_context_init(0, nullptr, nullptr, KEY_LIFETIME), 0);
    EXPECT_EQ(server_tls_context, nullptr);
    ASSERT_NE(client_tls_context, nullptr);
    EXPECT_EQ(client_tls_context->refcnt, 1);
}

TEST_F(Tls, GetMyCertsWithoutContextLeavesOutputs)
{
    mox_tls_free_all();
    // An address that is certainly not null and not a certificate. It is compared but never
    // followed, and shows that a failing call leaves the outputs as they were.
    const mox_x509_cert_t *sentinel = reinterpret_cast<const mox_x509_cert_t *>(&identity_key);
    const mox_x509_cert_t *a = sentinel, *b = sentinel;
    EXPECT_EQ(mox_tls_get_my_certs(1, &a, &b), -1);
    EXPECT_EQ(mox_tls_get_my_certs(0, &a, &b), -1);
    EXPECT_EQ(a, sentinel);
    EXPECT_EQ(b, sentinel);
    EXPECT_EQ(mox_tls_get_my_client_auth_key(), nullptr);
}

TEST_F(Tls, DecodeAcceptsOnlyExactCanonicalDer)
{
    const mox_x509_cert_t *link = nullptr;
    ASSERT_EQ(mox_tls_get_my_certs(1, &link, nullptr), 0);
    const std::vector<uint8_t> der = der_of(link);

    // Decoding and encoding again has to give the same bytes, and the digests have to match too,
    // as they are taken over that encoding.
    cert_ptr again(mox_x509_cert_decode(der.data(), der.size()));
    ASSERT_TRUE(again);
    EXPECT_EQ(der_of(again.get()), der);
    EXPECT_EQ(X509_cmp(again->cert, link->cert), 0);
    EXPECT_EQ(memcmp(mox_x509_cert_get_cert_digests(again.get()),
                     mox_x509_cert_get_cert_digests(link), sizeof(common_digests_t)),
              0);

    log_capture logs;
    /* Every truncation fails. */
    for (size_t len = 0; len < der.size(); ++len) {
        // Covers length 0 as well, and every cut inside the header, the fields and the signature.
        cert_ptr c(mox_x509_cert_decode(der.data(), len));
        EXPECT_FALSE(c) << "prefix of " << len << " bytes";
    }
    /* A trailing byte fails. */
    std::vector<uint8_t> longer = der;
    longer.push_back(0);
    EXPECT_FALSE(cert_ptr(mox_x509_cert_decode(longer.data(), longer.size())));

    /* The outer length in a needlessly long form parses but re-encodes differently. */
    ASSERT_EQ(der[0], 0x30);
    // 0x82 says that two length bytes follow, which holds for contents of 256 to 65535 bytes. The
    // rewriting below relies on this form.
    ASSERT_EQ(der[1], 0x82);
    // Changes 30 82 hi lo into 30 83 00 hi lo: three length bytes with a leading zero. The length
    // value stays the same and the encoding grows by one byte, which DER forbids but a lenient
    // parser may accept.
    std::vector<uint8_t> loose = {0x30, 0x83, 0x00};
    loose.insert(loose.end(), der.begin() + 2, der.end());
    {
        // When the library's own parser takes this form, it has to consume all of it. The refusal
        // below is then due to the comparison with the re-encoded bytes and not to trailing data.
        const unsigned char *cp = loose.data();
        x509_ptr parsed(d2i_X509(nullptr, &cp, (long)loose.size()));
        // The direct parse may have failed and queued errors; without this they would be blamed on
        // the decoder by the check below.
        ERR_clear_error();
        if (parsed) {
            EXPECT_EQ((size_t)(cp - loose.data()), loose.size());
        }
    }
    EXPECT_FALSE(cert_ptr(mox_x509_cert_decode(loose.data(), loose.size())));
    EXPECT_FALSE(errors_left());
    // Malformed certificates come from peers, so refusing them must not fill the log with
    // warnings.
    EXPECT_EQ(logs.count_at(LOG_WARN), 0);
}

TEST_F(Tls, LifetimeTolerances)
{
    EVP_PKEY *id = crypto_pk_get0_evp_pkey_(identity_key);
    const time_t now = time(nullptr);
    // The rows straddle both limits: a start 29 days ahead passes and 31 days fails, an end 47
    // hours ago passes and 49 hours fails. The margins of an hour or a day keep the result
    // independent of how long the test takes.
    struct {
        time_t not_before, not_after;
        int valid;
        const char *problem;
    } const rows[] = {
        {now + 29 * DAY, now + 60 * DAY, 1, nullptr},
        {now + 31 * DAY, now + 60 * DAY, 0, "Certificate not yet valid."},
        {now - 10 * DAY, now - 47 * 60 * 60, 1, nullptr},
        {now - 10 * DAY, now - 49 * 60 * 60, 0, "Certificate already expired."},
    };
    // Its own lifetime is in order and its key signs all the rows, so a refusal can only come from
    // the dates of the certificate being checked.
    cert_ptr signer(make_cert(id, id, now - DAY, now + DAY));
    for (const auto &row : rows) {
        // Made anew for each row, so the counts below start from zero.
        log_capture logs;
        cert_ptr c(make_cert(id, id, row.not_before, row.not_after));
        ASSERT_TRUE(c);
        EXPECT_EQ(mox_tls_cert_is_valid(LOG_NOTICE, c.get(), signer.get(), 1), row.valid);
        EXPECT_EQ(check_cert_lifetime_internal(LOG_NOTICE, c->cert, MOX_TLS_CERT_PAST_TOLERANCE,
                                               MOX_TLS_CERT_FUTURE_TOLERANCE),
                  row.valid ? 0 : -1);
        if (row.problem) {
            // Two of each message, because the lifetime is checked once through
            // mox_tls_cert_is_valid and once directly.
            EXPECT_EQ(logs.count(LOG_NOTICE, LD_GENERAL, row.problem), 2);
            EXPECT_EQ(logs.count(LOG_NOTICE, LD_GENERAL, "Either their clock is set wrong"), 2);
            EXPECT_EQ(logs.count(LOG_NOTICE, LD_GENERAL, "(certificate lifetime runs from "), 2);
            EXPECT_EQ(logs.count(LOG_NOTICE, LD_GENERAL, " UTC.)"), 2);
        } else {
            EXPECT_EQ(logs.count(LOG_NOTICE, LD_GENERAL, "Certificate"), 0);
        }
    }
}

TEST_F(Tls, ValidityOfKeysAndSigners)
{
    EVP_PKEY *id = crypto_pk_get0_evp_pkey_(identity_key);
    evp_ptr rsa2048(EVP_RSA_gen(2048));
    evp_ptr ec(EVP_EC_gen("P-256"));
    evp_ptr other(EVP_RSA_gen(1024));
    ASSERT_TRUE(rsa2048 && ec && other);
    const time_t now = time(nullptr);
    cert_ptr signer(make_cert(id, id, now - DAY, now + DAY));
    cert_ptr c2048(make_cert(rsa2048.get(), id, now - DAY, now + DAY));
    cert_ptr cec(make_cert(ec.get(), id, now - DAY, now + DAY));
    // Carries the identity's public key but is signed by an unrelated one, so only the signature
    // check can tell it from a good certificate.
    cert_ptr forged(make_cert(id, other.get(), now - DAY, now + DAY));
    ASSERT_TRUE(signer && c2048 && cec && forged);

    // The 2048-bit and the elliptic-curve certificates pass without the 1024-bit RSA demand and
    // fail with it. A null certificate or signer gives 0, not a crash, and in the last row the
    // signer is a valid certificate whose key did not make the signature.
    struct {
        const mox_x509_cert_t *cert, *signer;
        int check_rsa_1024, valid;
    } const rows[] = {
        {c2048.get(), signer.get(), 1, 0},  {c2048.get(), signer.get(), 0, 1},
        {cec.get(), signer.get(), 0, 1},    {cec.get(), signer.get(), 1, 0},
        {forged.get(), signer.get(), 0, 0}, {nullptr, signer.get(), 0, 0},
        {signer.get(), nullptr, 0, 0},      {signer.get(), c2048.get(), 0, 0},
    };
    for (const auto &row : rows)
        EXPECT_EQ(mox_tls_cert_is_valid(LOG_WARN, row.cert, row.signer, row.check_rsa_1024),
                  row.valid);
    EXPECT_FALSE(errors_left());

    /* Only RSA keys come out as crypto_pk_t; only they have key digests. */
    EXPECT_FALSE(pk_ptr(mox_tls_cert_get_key(cec.get())));
    EXPECT_EQ(mox_x509_cert_get_id_digests(cec.get()), nullptr);
    pk_ptr k(mox_tls_cert_get_key(c2048.get()));
    ASSERT_TRUE(k);
    EXPECT_EQ(crypto_pk_num_bits(k.get()), 2048);
    EXPECT_NE(mox_x509_cert_get_id_digests(c2048.get()), nullptr);
}

TEST_F(Tls, CreatedCertificateStartsOnWholeDays)
{
    pk_ptr key(crypto_pk_new());
    ASSERT_EQ(crypto_pk_generate_key_with_bits(key.get(), 1024), 0);
    // No lifetime at all, less than a day and a whole month: the start is rounded to a day in each
    // case, while the distance to the end keeps the exact number of seconds.
    for (unsigned lifetime : {0u, 3600u, 30u * 86400u}) {
        // Taken before the call, and the upper bound uses the time after it, so the limits hold
        // even when a second or a midnight passes in between.
        const time_t before = time(nullptr);
        x509_ptr x(mox_tls_create_certificate(key.get(), identity_key, "www.a.net", "www.b.com",
                                              lifetime));
        ASSERT_TRUE(x);
        const time_t nb = asn1_to_time(X509_get0_notBefore(x.get()));
        EXPECT_EQ(nb % DAY, 0);
        EXPECT_LE(nb, time(nullptr) + 2 * DAY);
        EXPECT_GT(nb, before - (time_t)lifetime - DAY);
        EXPECT_EQ(asn1_to_time(X509_get0_notAfter(x.get())) - nb, (time_t)lifetime);
        const ASN1_INTEGER *serial = X509_get0_serialNumber(x.get());
        EXPECT_LE(ASN1_STRING_length(serial), 8);
        EXPECT_EQ(common_name(X509_get_subject_name(x.get())), "www.a.net");
        EXPECT_EQ(common_name(X509_get_issuer_name(x.get())), "www.b.com");
        EXPECT_EQ(X509_verify(x.get(), crypto_pk_get0_evp_pkey_(identity_key)), 1);
    }
}

TEST(TlsPlain, EcgroupNames)
{
    // Null, meaning no choice, is usable, but an empty string is not. The accepted names have no
    // hyphen, whereas the contexts store "P-256" and "P-224", so the two spellings are not
    // interchangeable.
    struct {
        const char *name;
        int usable;
    } const rows[] = {{nullptr, 1}, {"P256", 1}, {"p256", 1}, {"P224", 1},
                      {"p224", 1},  {"P384", 0}, {"", 0},     {"P-256", 0}};
    for (const auto &row : rows)
        EXPECT_EQ(evaluate_ecgroup_for_tls(row.name), row.usable) << (row.name ? row.name : "null");
    EXPECT_FALSE(errors_left());
}

TEST(TlsPlain, ResultTexts)
{
    // Any result from zero up counts as no error, shown by 0 and 5. Codes without a text of their
    // own, here MOX_TLS_ZERO_RETURN_SEEN and -12, fall back to the unknown text.
    struct {
        int code;
        const char *text;
    } const rows[] = {
        {5, "[Not an error.]"},
        {MOX_TLS_DONE, "[Not an error.]"},
        {MOX_TLS_WANT_WRITE, "want to write"},
        {MOX_TLS_WANT_READ, "want to read"},
        {MOX_TLS_CLOSED, "closed"},
        {MOX_TLS_ERR_TIMED_OUT, "connection timed out"},
        {MOX_TLS_ERR_HOST_UNREACHABLE, "host unreachable"},
        {MOX_TLS_ERR_CONN_RESET, "connection reset"},
        {MOX_TLS_ERR_CONN_REFUSED, "connection refused"},
        {MOX_TLS_ERR_UNEXPECTED_CLOSE, "unexpected close"},
        {MOX_TLS_ERR_MISC, "misc error"},
        {MOX_TLS_ZERO_RETURN_SEEN, "(unknown error code)"},
        {-12, "(unknown error code)"},
    };
    for (const auto &row : rows)
        EXPECT_STREQ(mox_tls_err_to_string(row.code), row.text) << row.code;

    char buf[64];
    mox_tls_get_state_description(nullptr, buf, sizeof(buf));
    EXPECT_STREQ(buf, "(No SSL object)");
    // Zeroed, so its ssl pointer is null. A record without a library connection gets the same text
    // as no record at all.
    mox_tls_t bare;
    memset(&bare, 0, sizeof(bare));
    mox_tls_get_state_description(&bare, buf, sizeof(buf));
    EXPECT_STREQ(buf, "(No SSL object)");
}

TEST(TlsPlain, OverheadRatioBeforeAnyWrite)
{
    // The counters are global and shared with the other tests, so the values are saved here and
    // put back at the end.
    const uint64_t over = total_bytes_written_over_tls, by = total_bytes_written_by_tls;
    total_bytes_written_over_tls = 0;
    total_bytes_written_by_tls = 1234;
    // The divisor is zero here while the other counter is not, so a plain division would give
    // infinity; 1.0 stands for no overhead.
    EXPECT_EQ(tls_get_write_overhead_ratio(), 1.0);
    total_bytes_written_over_tls = over;
    total_bytes_written_by_tls = by;
}

TEST(TlsPlain, StaleErrorsAreLoggedAndDrained)
{
    log_capture logs;
    // Queued by hand, as if an earlier call had failed and nobody had looked. check_no_tls_errors
    // has to report both and leave the queue empty.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ERR_raise(ERR_LIB_SSL, SSL_R_HTTP_REQUEST);
    check_no_tls_errors();
    EXPECT_FALSE(errors_left());
    EXPECT_EQ(logs.count(LOG_WARN, LD_CRYPTO, "Unhandled OpenSSL errors found at test_tls.cpp:"),
              1);
    /* A peer that speaks HTTP to us is its own business: logged at info whatever was asked. */
    EXPECT_EQ(logs.count(LOG_WARN, LD_NET, "TLS error: bad length (in SSL routines:"), 1);
    EXPECT_EQ(logs.count(LOG_INFO, LD_NET, "TLS error: http request (in SSL routines:"), 1);
    // The general level is warning, so this shows that the HTTP error was really moved to info and
    // not logged twice.
    EXPECT_EQ(logs.count(LOG_WARN, LD_NET, "http request"), 0);

    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    // Without a connection there is no peer address and no state to print, so the text goes
    // straight from "testing" to the reason, and the place of the state shows "---".
    tls_log_errors(nullptr, LOG_NOTICE, LD_OR, "testing");
    EXPECT_EQ(logs.count(LOG_NOTICE, LD_OR, "TLS error while testing: bad length (in SSL"), 1);
    EXPECT_EQ(logs.count(LOG_NOTICE, LD_OR, ":---)"), 1);
}

TEST_F(Tls, HandshakeOverLoopback)
{
    tls_pair p;
    ASSERT_TRUE(p.open());
    EXPECT_EQ(p.client->state, MOX_TLS_ST_HANDSHAKE);
    EXPECT_EQ(mox_tls_is_server(p.server), 1);
    EXPECT_EQ(mox_tls_is_server(p.client), 0);
    // One reference from the global pointer and one from this connection. The second keeps the
    // context alive when the global one is replaced.
    EXPECT_EQ(p.server->context->refcnt, 2);
    ASSERT_EQ(p.handshake(), MOX_TLS_DONE);
    EXPECT_EQ(p.client->state, MOX_TLS_ST_OPEN);
    EXPECT_EQ(p.server->state, MOX_TLS_ST_OPEN);
    EXPECT_EQ(p.client->wasV2Handshake, 1);

    EXPECT_EQ(SSL_version(p.client->ssl), TLS1_2_VERSION);
    /* Our own client list is a v3 one: the server answers from its unrestricted list. */
    EXPECT_STREQ(mox_tls_get_ciphersuite_name(p.client), "ECDHE-RSA-AES128-GCM-SHA256");
    EXPECT_STREQ(mox_tls_get_ciphersuite_name(p.server), "ECDHE-RSA-AES128-GCM-SHA256");

    /* The client saw our link certificate alone: identities follow in cells. */
    const mox_x509_cert_t *link = nullptr, *id = nullptr;
    ASSERT_EQ(mox_tls_get_my_certs(1, &link, &id), 0);
    // The get1 call hands over a reference of its own, which x509_ptr releases. The chain read
    // below is only borrowed from the connection and must not be freed.
    x509_ptr peer(SSL_get1_peer_certificate(p.client->ssl));
    ASSERT_TRUE(peer);
    EXPECT_EQ(X509_cmp(peer.get(), link->cert), 0);
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(p.client->ssl);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(sk_X509_num(chain), 1);
    EXPECT_NE(X509_cmp(sk_X509_value(chain, 0), id->cert), 0);
    /* The client has no certificate to show. */
    EXPECT_FALSE(x509_ptr(SSL_get1_peer_certificate(p.server->ssl)));

    /* A random server name that says nothing about us. */
    const char *sni = SSL_get_servername(p.server->ssl, TLSEXT_NAMETYPE_host_name);
    ASSERT_NE(sni, nullptr);
    const std::string s(sni);
    EXPECT_EQ(s.rfind("www.", 0), 0u);
    EXPECT_EQ(s.substr(s.size() - 4), ".com");
    EXPECT_GE(s.size(), 4u + 4 + 4);
    EXPECT_LE(s.size(), 4u + 25 + 4);

    char desc[128];
    mox_tls_get_state_description(p.server, desc, sizeof(desc));
    EXPECT_NE(std::string(desc).find(" in OPEN"), std::string::npos) << desc;
    EXPECT_EQ(mox_tls_get_pending_bytes(p.client), 0);
    EXPECT_FALSE(errors_left());
}

TEST_F(Tls, ReadsAndWritesAroundRecordSizes)
{
    tls_pair p;
    ASSERT_TRUE(p.open_and_handshake());
    size_t r0, w0;
    // Each call reports the raw bytes since the one before. This first one collects the
    // handshake's traffic, so the counts further down start after it.
    mox_tls_get_n_raw_bytes(p.client, &r0, &w0);
    EXPECT_GT(r0, 0u);
    EXPECT_GT(w0, 0u);

    const uint64_t over_before = total_bytes_written_over_tls;
    size_t plain = 0;
    // A TLS record carries at most 16384 bytes of data, so these sizes lie below, at and just
    // above one record, at two full records, and past four with 7 bytes over.
    for (size_t n : {1u, 509u, 16383u, 16384u, 16385u, 32768u, 65543u}) {
        const std::string data = random_bytes(n);
        EXPECT_EQ(transfer(p, p.client, p.server, data), data) << n;
        EXPECT_EQ(transfer(p, p.server, p.client, data), data) << n;
        plain += n;
    }
    // Each size travelled once in both directions and the counter is shared by both ends, hence
    // twice the sum. It counts the data handed in, without record headers.
    EXPECT_EQ(total_bytes_written_over_tls - over_before, 2 * plain);

    size_t rd, wr;
    mox_tls_get_n_raw_bytes(p.client, &rd, &wr);
    // Record headers and authentication tags make the raw count larger than the plain one.
    EXPECT_GT(wr, plain);
    EXPECT_GT(rd, plain);
    // Nothing was sent since the last call, so a second reading gives zero in both directions.
    mox_tls_get_n_raw_bytes(p.client, &rd, &wr);
    EXPECT_EQ(rd, 0u);
    EXPECT_EQ(wr, 0u);
    /* Both ends wrote; their raw bytes count once they are accounted. */
    mox_tls_get_n_raw_bytes(p.server, &rd, &wr);
    EXPECT_GT(wr, plain);
    EXPECT_GT(tls_get_write_overhead_ratio(), 1.0);

    /* An empty write sends nothing. */
    EXPECT_EQ(mox_tls_write(p.client, "", 0), MOX_TLS_DONE);
    mox_tls_get_n_raw_bytes(p.client, &rd, &wr);
    EXPECT_EQ(wr, 0u);

    /* A short read leaves the rest of the record pending inside the library. */
    ASSERT_EQ(mox_tls_write(p.client, "0123456789", 10), 10);
    // Smaller than the 10-byte record on purpose: the read returns 4 bytes, and the other 6 stay
    // decrypted in the library, where poll on the socket would not show them.
    char buf[4];
    int r = MOX_TLS_WANT_READ;
    for (int i = 0; i < 200 && r == MOX_TLS_WANT_READ; ++i) {
        r = mox_tls_read(p.server, buf, sizeof(buf));
        if (r == MOX_TLS_WANT_READ)
            p.wait_readable(5);
    }
    ASSERT_EQ(r, 4);
    EXPECT_EQ(mox_tls_get_pending_bytes(p.server), 6);
}

TEST_F(Tls, WriteRetryUsesTheBlockedLength)
{
    tls_pair p;
    ASSERT_TRUE(p.open_and_handshake());
    // Small buffers on both ends make the connection fill up after few writes. The kernel may
    // round the size, so the loop below does not count on a number.
    int small = 4096;
    ASSERT_EQ(setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(setsockopt(p.fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);

    const std::string data = random_bytes(1500);
    size_t accepted = 0;
    int r = 0;
    // The server does not read during this loop, so sooner or later a write is refused. The bound
    // is there in case that never happens.
    for (int i = 0; i < 100000; ++i) {
        r = mox_tls_write(p.client, data.data(), 1000);
        if (r != 1000)
            break;
        accepted += 1000;
    }
    ASSERT_EQ(r, MOX_TLS_WANT_WRITE);
    // The blocked length is remembered because OpenSSL has already built a record from these 1000
    // bytes and demands the same length when the write is repeated.
    EXPECT_EQ(mox_tls_get_forced_write_size(p.client), 1000u);

    std::string got;
    std::vector<char> buf(65536);
    r = MOX_TLS_WANT_WRITE;
    for (int i = 0; i < 10000 && (r == MOX_TLS_WANT_WRITE || r == MOX_TLS_WANT_READ); ++i) {
        int n;
        while ((n = mox_tls_read(p.server, buf.data(), buf.size())) > 0)
            got.append(buf.data(), (size_t)n);
        // The inner loop may end only because the server has run out of input; any other result is
        // a broken connection.
        ASSERT_EQ(n, MOX_TLS_WANT_READ);
        // Asks for 1500 bytes while 1000 are still owed. The layer has to repeat the write with
        // 1000, or OpenSSL would reject the changed length.
        r = mox_tls_write(p.client, data.data(), 1500);
    }
    // The result tells the caller that 1000 of its 1500 bytes went out, so the other 500 have to
    // be offered again. The remembered length is then cleared.
    ASSERT_EQ(r, 1000);
    accepted += 1000;
    EXPECT_EQ(mox_tls_get_forced_write_size(p.client), 0u);

    for (int i = 0; i < 10000 && got.size() < accepted; ++i) {
        const int n = mox_tls_read(p.server, buf.data(), buf.size());
        if (n > 0)
            got.append(buf.data(), (size_t)n);
        else
            p.wait_readable(5);
    }
    EXPECT_EQ(got.size(), accepted);
    // The retried write came last, so its 1000 bytes end the stream. Together with the total size
    // this shows that it arrived once and without the extra 500 bytes.
    EXPECT_EQ(got.substr(got.size() - 1000), data.substr(0, 1000));
}

TEST_F(Tls, CloseAlertEndsReadsAndShutdownCompletes)
{
    tls_pair p;
    ASSERT_TRUE(p.open_and_handshake());
    // Sends the close alert and reports success without waiting for the peer's answer.
    EXPECT_EQ(mox_tls_shutdown(p.client), MOX_TLS_DONE);
    EXPECT_EQ(p.client->state, MOX_TLS_ST_CLOSED);

    log_capture logs;
    char buf[64];
    int r = MOX_TLS_WANT_READ;
    for (int i = 0; i < 200 && r == MOX_TLS_WANT_READ; ++i) {
        r = mox_tls_read(p.server, buf, sizeof(buf));
        if (r == MOX_TLS_WANT_READ)
            p.wait_readable(5);
    }
    // A close alert makes an orderly end, distinct from the unexpected close and the reset tested
    // below, and moves the record to the closed state.
    EXPECT_EQ(r, MOX_TLS_CLOSED);
    EXPECT_EQ(p.server->state, MOX_TLS_ST_CLOSED);
    EXPECT_EQ(logs.count(LOG_DEBUG, LD_NET, "TLS is closed"), 1);
    /* The peer's alert is in: our own shutdown completes at once. */
    EXPECT_EQ(mox_tls_shutdown(p.server), MOX_TLS_DONE);
    EXPECT_EQ(logs.count_at(LOG_WARN), 0);
}

TEST_F(Tls, ClosedOrResetPeer)
{
    for (bool reset : {false, true}) {
        tls_pair p;
        ASSERT_TRUE(p.open_and_handshake());
        if (reset) {
            // Lingering switched on with zero seconds makes close send a reset, where it would
            // otherwise end the connection in the normal way.
            struct linger lg = {1, 0};
            ASSERT_EQ(setsockopt(p.fd[0], SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
        }
        /* Freeing a connection sends no close alert. */
        mox_tls_free(p.client);
        ASSERT_EQ(mox_close_socket(p.fd[0]), 0);
        // The kernel may give the same number to the next socket opened, and the destructor would
        // then close a descriptor that is not ours.
        p.fd[0] = MOX_INVALID_SOCKET;

        log_capture logs;
        char buf[64];
        int r = MOX_TLS_WANT_READ;
        for (int i = 0; i < 200 && r == MOX_TLS_WANT_READ; ++i) {
            // Polls the server's socket alone, because the client's is gone and wait_readable
            // would look at both.
            struct pollfd pf = {p.fd[1], POLLIN, 0};
            (void)poll(&pf, 1, 5);
            r = mox_tls_read(p.server, buf, sizeof(buf));
        }
        if (reset) {
            EXPECT_EQ(r, MOX_TLS_ERR_CONN_RESET);
            // 104 is ECONNRESET on Linux, so this text ties the test to that platform.
            EXPECT_EQ(logs.count(LOG_DEBUG, LD_NET, "<syscall error while reading> (errno=104"), 1);
        } else {
            EXPECT_EQ(r, MOX_TLS_ERR_UNEXPECTED_CLOSE);
            EXPECT_EQ(logs.count(LOG_DEBUG, LD_NET, "TLS error: unexpected close while reading"),
                      1);
        }
        // Without a close alert the connection was not shut down in the TLS sense, so the state
        // stays open even though the socket is finished.
        EXPECT_EQ(p.server->state, MOX_TLS_ST_OPEN);
        EXPECT_FALSE(errors_left());
    }
}

TEST_F(Tls, PeerSpeakingHttpIsNoWarning)
{
    tls_pair p;
    ASSERT_TRUE(p.open());
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    // Written straight to the socket, past the TLS layer; p.client never takes a step here. The
    // length leaves out the terminating zero byte.
    ASSERT_EQ(mox_socket_send(p.fd[0], req, sizeof(req) - 1, 0), (ssize_t)(sizeof(req) - 1));
    log_capture logs;
    int r = MOX_TLS_WANT_READ;
    for (int i = 0; i < 200 && r == MOX_TLS_WANT_READ; ++i) {
        p.wait_readable(5);
        r = mox_tls_handshake(p.server);
    }
    EXPECT_EQ(r, MOX_TLS_ERR_MISC);
    EXPECT_EQ(logs.count_at(LOG_WARN), 0);
    // The message carries the address set in open(), which shows that the peer is named even at
    // this low level.
    EXPECT_EQ(logs.count(LOG_INFO, LD_HANDSHAKE,
                         "TLS error while handshaking with "
                         "127.0.0.1:55555: http request"),
              1);
    EXPECT_FALSE(errors_left());
}

TEST_F(Tls, BuffersMoveDataThroughTls)
{
    tls_pair p;
    ASSERT_TRUE(p.open_and_handshake());
    std::unique_ptr<buf_t, c_deleter<buf_free>> out(buf_new()), in(buf_new());
    const std::string data = random_bytes(100000);
    ASSERT_GT(write_to_buf(data.data(), data.size(), out.get()), 0);

    // Bytes still to be flushed. flush_buf_tls lowers it as it writes, and it has to reach zero
    // together with the buffer.
    size_t flushlen = data.size();
    // 100000 bytes need several records and may not fit the socket buffers, so both buffers are
    // worked in the same round until the first is empty and the second complete.
    for (int i = 0; i < 10000 && (buf_datalen(out.get()) || buf_datalen(in.get()) < data.size());
         ++i) {
        if (buf_datalen(out.get())) {
            const int r = flush_buf_tls(p.client, out.get(), flushlen, &flushlen);
            // A blocked flush is normal here, since the rest goes out in a later round after the
            // server has read.
            ASSERT_TRUE(r >= 0 || r == MOX_TLS_WANT_WRITE) << r;
        }
        const int r = read_to_buf_tls(p.server, 1u << 20, in.get());
        ASSERT_TRUE(r >= 0 || r == MOX_TLS_WANT_READ) << r;
        if (r == MOX_TLS_WANT_READ)
            p.wait_readable(5);
    }
    EXPECT_EQ(flushlen, 0u);
    ASSERT_EQ(buf_datalen(in.get()), data.size());
    std::string got(data.size(), '\0');
    (void)fetch_from_buf(got.data(), got.size(), in.get());
    EXPECT_EQ(got, data);

    /* The peer's close comes back as the TLS result. */
    EXPECT_EQ(mox_tls_shutdown(p.client), MOX_TLS_DONE);
    int r = MOX_TLS_WANT_READ;
    for (int i = 0; i < 200 && r == MOX_TLS_WANT_READ; ++i) {
        p.wait_readable(5);
        r = read_to_buf_tls(p.server, 100, in.get());
    }
    EXPECT_EQ(r, MOX_TLS_CLOSED);
}

TEST_F(Tls, RotationKeepsOldConnections)
{
    tls_pair old_pair;
    ASSERT_TRUE(old_pair.open_and_handshake());
    // Stays valid across the rotation because old_pair's server connection holds a reference of
    // its own, so it can be compared and inspected afterwards.
    mox_tls_context_t *old_server_ctx = server_tls_context;
    // A copy of its own, so the comparison at the end does not depend on the life of the old
    // context.
    x509_ptr old_link(X509_dup(old_server_ctx->my_link_cert->cert));
    EXPECT_EQ(old_server_ctx->refcnt, 2);

    ASSERT_EQ(mox_tls_context_init(0, nullptr, identity_key, KEY_LIFETIME), 0);
    EXPECT_NE(server_tls_context, old_server_ctx);
    EXPECT_EQ(old_pair.server->context, old_server_ctx);
    // The global pointer has let go and the connection is the sole holder. The context is freed
    // when that connection is.
    EXPECT_EQ(old_server_ctx->refcnt, 1);

    const std::string data = random_bytes(20000);
    // Sends in both directions after the rotation, to show that a connection keeps working with
    // the keys and certificate it began with.
    EXPECT_EQ(transfer(old_pair, old_pair.client, old_pair.server, data), data);
    EXPECT_EQ(transfer(old_pair, old_pair.server, old_pair.client, data), data);

    tls_pair new_pair;
    ASSERT_TRUE(new_pair.open_and_handshake());
    x509_ptr peer(SSL_get1_peer_certificate(new_pair.client->ssl));
    ASSERT_TRUE(peer);
    EXPECT_EQ(X509_cmp(peer.get(), server_tls_context->my_link_cert->cert), 0);
    // The rotation made a new link key and certificate, so a connection opened now must not
    // present the old one.
    EXPECT_NE(X509_cmp(peer.get(), old_link.get()), 0);
    EXPECT_EQ(transfer(new_pair, new_pair.client, new_pair.server, data), data);
    EXPECT_EQ(transfer(old_pair, old_pair.client, old_pair.server, data), data);
}

TEST_F(Tls, ClientMayRenegotiate)
{
    tls_pair p;
    ASSERT_TRUE(p.open_and_handshake());
    // Merely schedules the renegotiation; the SSL_do_handshake calls below carry it out.
    ASSERT_EQ(SSL_renegotiate(p.client->ssl), 1);
    char buf[64];
    int done = 0;
    for (int i = 0; i < 2000 && !done; ++i) {
        const int r = SSL_do_handshake(p.client->ssl);
        // A return of 1 can also mean that there was nothing to do yet, so the pending flag has to
        // be clear as well before the second handshake counts as finished.
        if (r == 1 && !SSL_renegotiate_pending(p.client->ssl)) {
            done = 1;
            break;
        }
        if (r != 1) {
            const int e = SSL_get_error(p.client->ssl, r);
            ASSERT_TRUE(e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) << e;
        }
        // The server has no handshake call of its own here: its part of the renegotiation happens
        // inside the read, which reports that it wants more input because no data has come.
        const int n = mox_tls_read(p.server, buf, sizeof(buf));
        ASSERT_EQ(n, MOX_TLS_WANT_READ);
        p.wait_readable(5);
    }
    ASSERT_TRUE(done);
    const std::string data = random_bytes(3000);
    EXPECT_EQ(transfer(p, p.client, p.server, data), data);
    EXPECT_EQ(transfer(p, p.server, p.client, data), data);
    EXPECT_FALSE(errors_left());
}

/* The program's path when it is on PATH, else an empty string. */
std::string find_on_path(const char *prog)
{
    const char *path = getenv("PATH");
    if (!path)
        return std::string();
    std::string all(path);
    size_t start = 0;
    while (start <= all.size()) {
        // When no colon is left, find returns npos and the minimum turns it into the end of the
        // string. For "/a:/b" the entries are "/a" and "/b", and start then becomes 6, past the
        // length of 5, which ends the loop.
        const size_t end = std::min(all.find(':', start), all.size());
        std::string cand = all.substr(start, end - start) + "/" + prog;
        // An empty entry, as from two colons in a row, is passed over; it would otherwise try the
        // program in the root directory.
        if (end > start && access(cand.c_str(), X_OK) == 0)
            return cand;
        start = end + 1;
    }
    return std::string();
}

/* What an openssl s_client run against one of our server-side connections saw. */
/* What an outside TLS client run against one of our server-side connections saw. */
struct s_client_run {
    // Keeps this value when no client connects or no connection object can be made, so such a run
    // cannot look like a success.
    int hs = MOX_TLS_ERR_MISC;
    // The request is what our side received, the cipher is the suite our side reports, and the
    // output is the client's standard output and error mixed together.
    std::string request, cipher, output;
    /* With watch_renegotiation: the server's handshake count and the callbacks seen. */
    int server_handshakes = 0;
    int renegotiations = 0;
};

void count_renegotiation(mox_tls_t *tls, void *arg)
{
    // The argument is the counter that run_tls_client registered along with this callback.
    ++*static_cast<int *>(arg);
    /* As the link layer does: one renegotiation is all it waits for. */
    mox_tls_set_renegotiate_callback(tls, nullptr, nullptr);
}

/* Runs an outside client program against a server-side connection of ours: argv[0] is its path
 * and "{}" in an argument becomes host:port, or with split_target the two arguments "-p" PORT
 * and the host are appended. The client sends "ping"; our side answers "pong" and closes. With
 * watch_renegotiation our side waits for a renegotiation as the link layer does after a
 * handshake that was not a v1 one. */
void run_tls_client(std::vector<std::string> argv, bool split_target, bool watch_renegotiation,
                    s_client_run *out)
{
    s_client_run &run = *out;

    const int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lsock, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(lsock, 1), 0);
    socklen_t slen = sizeof(sin);
    // The port was left at zero, so the kernel chose a free one; this reads it back for the
    // client's command line. Listening before the fork lets the client connect even before we
    // accept.
    ASSERT_EQ(getsockname(lsock, reinterpret_cast<sockaddr *>(&sin), &slen), 0);
    const std::string port = std::to_string(ntohs(sin.sin_port));
    for (std::string &a : argv)
        if (a == "{}")
            a = "127.0.0.1:" + port;
    if (split_target)
        argv.insert(argv.end(), {"-p", port, "127.0.0.1"});
    // These pointers lead into the strings of argv, so the list has to be built after the last
    // change to argv and used before it goes away.
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    // With close-on-exec set, the client program keeps only the copies dup2 makes, which lack the
    // flag. If it also held the write end of its own input, it would never see that input end.
    ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        execv(args[0], args.data());
        // _exit leaves without running exit handlers or flushing output buffers inherited from the
        // test process, which would otherwise appear twice. 127 is the shell's usual status for a
        // program that could not be started.
        _exit(127);
    }
    close(in_pipe[0]);
    // As long as this process held a write end, the reading loop below would get no end of file
    // after the client exits.
    close(out_pipe[1]);
    // Five bytes fit into the pipe without a reader, so this cannot block. The client picks them
    // up once its handshake is done.
    ASSERT_EQ(write(in_pipe[1], "ping\n", 5), 5);
    // One limit of 20 seconds covers accepting, handshaking, reading and waiting together. The
    // steady clock is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto time_left_ms = [&]() {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Cut off at zero because poll takes a negative timeout to mean waiting without limit.
        return (int)std::max<long>(0, left.count());
    };

    int fd = -1;
    {
        struct pollfd pf = {lsock, POLLIN, 0};
        if (poll(&pf, 1, time_left_ms()) == 1)
            fd = accept4(lsock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    close(lsock);
    if (fd >= 0) {
        mox_tls_t *tls = mox_tls_new(fd, 1);
        EXPECT_NE(tls, nullptr);
        if (tls) {
            run.hs = MOX_TLS_WANT_READ;
            while (time_left_ms() > 0 &&
                   (run.hs == MOX_TLS_WANT_READ || run.hs == MOX_TLS_WANT_WRITE)) {
                struct pollfd pf = {fd, POLLIN, 0};
                (void)poll(&pf, 1, 20);
                run.hs = mox_tls_handshake(tls);
            }
            if (run.hs == MOX_TLS_DONE) {
                run.cipher = mox_tls_get_ciphersuite_name(tls);
                // Set after the first handshake, so that one is not counted; what it sees is a
                // renegotiation, which runs inside the reads below.
                if (watch_renegotiation && !mox_tls_used_v1_handshake(tls))
                    mox_tls_set_renegotiate_callback(tls, count_renegotiation, &run.renegotiations);
                char buf[256];
                int n = MOX_TLS_WANT_READ;
                // Reads until a whole line is in. A refused renegotiation ends the loop through an
                // error code, and the request then stays empty or incomplete.
                while (time_left_ms() > 0 && run.request.find('\n') == std::string::npos) {
                    struct pollfd pf = {fd, POLLIN, 0};
                    (void)poll(&pf, 1, 20);
                    n = mox_tls_read(tls, buf, sizeof(buf));
                    if (n > 0)
                        run.request.append(buf, (size_t)n);
                    else if (n != MOX_TLS_WANT_READ)
                        break;
                }
                run.server_handshakes = mox_tls_get_num_server_handshakes(tls);
                // A positive n means that the last read brought data, so the line is complete and
                // gets its answer. After an error or at the deadline nothing is sent.
                if (n > 0) {
                    EXPECT_EQ(mox_tls_write(tls, "pong\n", 5), 5);
                    EXPECT_EQ(mox_tls_shutdown(tls), MOX_TLS_DONE);
                }
            }
            mox_tls_free(tls);
        }
        close(fd);
    }
    /* A refused renegotiation leaves errors that are the peer's business. */
    ERR_clear_error();

    for (;;) {
        struct pollfd pf = {out_pipe[0], POLLIN, 0};
        if (poll(&pf, 1, time_left_ms()) != 1)
            break;
        char buf[4096];
        const ssize_t n = read(out_pipe[0], buf, sizeof(buf));
        // Zero is the end of file, reached when the client and any copy of its output are gone.
        if (n <= 0)
            break;
        run.output.append(buf, (size_t)n);
    }
    close(in_pipe[1]);
    close(out_pipe[0]);
    int status = 0;
    pid_t w = 0;
    // Checks every 10 ms without blocking, so that a client that does not exit cannot hold up the
    // tests beyond the deadline.
    while ((w = waitpid(pid, &status, WNOHANG)) == 0 && time_left_ms() > 0)
        usleep(10000);
    if (w == 0) {
        // waitpid still returning 0 means that the client is running. It is killed and then
        // collected, so no zombie process stays behind.
        kill(pid, SIGKILL);
        (void)waitpid(pid, &status, 0);
    }
}

// -showcerts prints the chain that the callers search for certificate names, and -ign_eof keeps
// the client connected until our side closes. The address takes the place of "{}", so no target is
// appended.
void run_openssl_client(const std::string &openssl, const char *ciphers, s_client_run *out)
{
    run_tls_client(
        {openssl, "s_client", "-connect", "{}", "-cipher", ciphers, "-showcerts", "-ign_eof"},
        false, false, out);
}

/* A client may renegotiate only securely: one without the renegotiation-binding extension
 * (here GnuTLS's client with safe renegotiation turned off) is refused, one with it gets its
 * second handshake. */
TEST_F(Tls, OnlySecureRenegotiationIsAllowed)
{
    const std::string gnutls = find_on_path("gnutls-cli");
    if (gnutls.empty())
        GTEST_SKIP() << "gnutls-cli is not installed";
    // TLS 1.3 is switched off in both rows because it has no renegotiation. The refused client
    // stays at one handshake and its "ping" does not arrive; the other reaches two and sends it
    // afterwards.
    struct {
        const char *what;
        const char *priority;
        int handshakes;
        bool data;
    } cases[] = {
        {"without the extension", "NORMAL:-VERS-TLS1.3:%DISABLE_SAFE_RENEGOTIATION", 1, false},
        {"with it", "NORMAL:-VERS-TLS1.3:%SAFE_RENEGOTIATION", 2, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        s_client_run run;
        // An ASSERT inside run_tls_client leaves only that function, so this wrapper is needed to
        // stop the test too.
        ASSERT_NO_FATAL_FAILURE(run_tls_client(
            {gnutls, "--insecure", "--rehandshake", "--priority", tc.priority}, true, true, &run));
        ASSERT_EQ(run.hs, MOX_TLS_DONE) << run.output;
        EXPECT_EQ(run.server_handshakes, tc.handshakes) << run.output;
        // The first handshake is not a renegotiation, so the callback runs one time fewer than the
        // handshakes counted.
        EXPECT_EQ(run.renegotiations, tc.handshakes - 1) << run.output;
        EXPECT_EQ(run.request == "ping\n", tc.data) << run.output;
    }
}

/* Our link keys and Diffie-Hellman group are 1024 bits, hence the security level. */
TEST_F(Tls, OpensslClientTalksToOurServer)
{
    const std::string openssl = find_on_path("openssl");
    if (openssl.empty())
        GTEST_SKIP() << "openssl is not installed";
    s_client_run run;
    ASSERT_NO_FATAL_FAILURE(run_openssl_client(openssl, "DEFAULT:@SECLEVEL=1", &run));
    EXPECT_EQ(run.hs, MOX_TLS_DONE);
    EXPECT_EQ(run.request, "ping\n");
    EXPECT_EQ(run.cipher.rfind("ECDHE-RSA-", 0), 0u) << run.cipher;
    EXPECT_NE(run.output.find("pong"), std::string::npos) << run.output;
    /* A client of the in-protocol handshake is shown the link certificate alone. */
    const mox_x509_cert_t *link = nullptr, *id = nullptr;
    ASSERT_EQ(mox_tls_get_my_certs(1, &link, &id), 0);
    const std::string link_cn = common_name(X509_get_subject_name(link->cert));
    // The line that s_client prints for the first certificate of the chain. The next check makes
    // sure that there is no line for a second one.
    EXPECT_NE(run.output.find(" 0 s:CN = " + link_cn), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(" 1 s:CN = "), std::string::npos) << run.output;
}

/* Offering only v1 ciphers makes it a v1 client, which is shown the identity certificate too. */
TEST_F(Tls, OpensslV1ClientTalksToOurServer)
{
    SKIP_WITHOUT_V1_CIPHERS();
    const std::string openssl = find_on_path("openssl");
    if (openssl.empty())
        GTEST_SKIP() << "openssl is not installed";
    s_client_run run;
    ASSERT_NO_FATAL_FAILURE(
        run_openssl_client(openssl, "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:@SECLEVEL=1", &run));
    const int hs = run.hs;
    const std::string &request = run.request, &cipher = run.cipher, &output = run.output;
    EXPECT_EQ(hs, MOX_TLS_DONE);
    EXPECT_EQ(request, "ping\n");
    // The client offers two suites and the stronger AES-256 one has to be picked.
    EXPECT_EQ(cipher, "DHE-RSA-AES256-SHA");
    EXPECT_NE(output.find("pong"), std::string::npos) << output;
    const mox_x509_cert_t *link = nullptr, *id = nullptr;
    ASSERT_EQ(mox_tls_get_my_certs(1, &link, &id), 0);
    const std::string link_cn = common_name(X509_get_subject_name(link->cert));
    const std::string id_cn = common_name(X509_get_subject_name(id->cert));
    EXPECT_NE(output.find(" 0 s:CN = " + link_cn), std::string::npos) << output;
    // The entry numbered 1 is the second in the chain, so the identity certificate has to follow
    // the link certificate.
    EXPECT_NE(output.find(" 1 s:CN = " + id_cn), std::string::npos) << output;
    EXPECT_NE(output.find("Cipher is DHE-RSA-AES256-SHA"), std::string::npos) << output;
}

/* ---- Handshake detection ---- */

/* A server-side library connection without a record, for classifying lists directly. */
struct bare_ssl {
    SSL *ssl;
    // Takes its context from the global server one, so it can be used only while that exists, as
    // within a Tls test.
    bare_ssl() : ssl(SSL_new(server_tls_context->ctx)) {}
    ~bare_ssl() { SSL_free(ssl); }
};

/* The suite numbers of the v2 list that this library has, in their order. */
std::vector<uint16_t> pruned_v2_list(SSL *ssl)
{
    // Called for its side effect: even without a list to classify, the first call cuts the global
    // v2 list down to the suites this library knows. The loop below relies on the zero that ends
    // the list.
    EXPECT_GE(mox_tls_classify_client_ciphers(ssl, nullptr, 0), -1);
    EXPECT_TRUE(v2_cipher_list_pruned);
    std::vector<uint16_t> out;
    for (const uint16_t *p = v2_cipher_list; *p; ++p)
        out.push_back(*p);
    return out;
}

/* The library's cipher string naming exactly these suites in this order. */
std::string cipher_string(SSL *ssl, const std::vector<uint16_t> &ids)
{
    std::string s;
    for (uint16_t id : ids) {
        // High byte first, as on the wire: 0x0039 becomes 00 39.
        const unsigned char b[2] = {(unsigned char)(id >> 8), (unsigned char)id};
        const SSL_CIPHER *c = SSL_CIPHER_find(ssl, b);
        EXPECT_NE(c, nullptr) << id;
        if (!c)
            continue;
        if (!s.empty())
            s += ':';
        s += SSL_CIPHER_get_name(c);
    }
    return s;
}

TEST_F(Tls, ClassifiesClientCipherLists)
{
    bare_ssl b;
    ASSERT_TRUE(b.ssl);
    const std::vector<uint16_t> v2 = pruned_v2_list(b.ssl);
    /* What this library has of the list: the 3DES, RC4 and made-up suites are gone. */
    ASSERT_GE(v2.size(), 10u);
    // The full list has 28 suites, so a smaller number proves that some were taken out.
    ASSERT_LT(v2.size(), 28u);
    std::vector<uint16_t> with_scsv = v2;
    // 0x00ff is the signalling value for secure renegotiation and no cipher. Placed in the middle,
    // it shows that the comparison skips it wherever it stands.
    with_scsv.insert(with_scsv.begin() + 3, 0x00ff);
    std::vector<uint16_t> missing(v2.begin() + 1, v2.end());
    // Holds the same suites as the v2 list, so a comparison that ignored the order would wrongly
    // accept it.
    std::vector<uint16_t> reordered = v2;
    std::swap(reordered[0], reordered[1]);
    std::vector<uint16_t> extended = v2;
    extended.push_back(0x009e); /* DHE-RSA-AES128-GCM-SHA256 */
    /* As a v2 client on another library sends it: every suite, known here or not. */
    const std::vector<uint16_t> full_v2 = {
        0xc00a, 0xc014, 0x0039, 0x0038, 0xc00f, 0xc005, 0x0035, 0xc007, 0xc009, 0xc011,
        0xc013, 0x0033, 0x0032, 0xc00c, 0xc00e, 0xc002, 0xc004, 0x0004, 0x0005, 0x002f,
        0xc008, 0xc012, 0x0016, 0x0013, 0xc00d, 0xc003, 0xfeff, 0x000a, 0x00ff};

    // The expected numbers are the handshake generations: 1 needs nothing beyond the v1 ciphers, 2
    // needs the v2 list in its exact order, and a list that fits neither is 3. One suite too many,
    // too few or out of place is enough for 3.
    struct {
        const char *what;
        std::vector<uint16_t> ids;
        int expected;
    } cases[] = {
        {"two v1 ciphers", {0x0039, 0x0016}, 1},
        {"all v1 ciphers and the signalling value", {0x0039, 0x0033, 0x0016, 0x00ff}, 1},
        {"v1 ciphers with a TLS 1.3 suite", {0x1301, 0x0039, 0x0033}, 1},
        {"an empty list", {}, 1},
        {"v1 ciphers and AES128-SHA", {0x0039, 0x0016, 0x002f}, 3},
        {"the pruned v2 list", v2, 2},
        {"the pruned v2 list with the signalling value", with_scsv, 2},
        {"the whole v2 list", full_v2, 2},
        {"the v2 list less its first entry", missing, 3},
        {"the v2 list reordered", reordered, 3},
        {"the v2 list extended", extended, 3},
        {"a modern list", {0xc02f, 0xc030, 0x009e, 0x00ff}, 3},
    };
    // An empty vector may give a null pointer, which the classifier answers with -1 for an unknown
    // list. A real address with length 0 makes it an empty list, which is 1.
    const uint16_t none = 0;
    for (const auto &tc : cases)
        EXPECT_EQ(mox_tls_classify_client_ciphers(b.ssl, tc.ids.empty() ? &none : tc.ids.data(),
                                                  tc.ids.size()),
                  tc.expected)
            << tc.what;
    EXPECT_EQ(mox_tls_classify_client_ciphers(b.ssl, nullptr, 0), -1);
}

TEST_F(Tls, ClassificationIsKeptPerConnection)
{
    tls_pair p;
    ASSERT_TRUE(p.open());
    const uint16_t v1[] = {0x0039, 0x0033};
    const uint16_t v3[] = {0xc02f, 0x009e};
    EXPECT_EQ(mox_tls_classify_client_ciphers(p.server->ssl, v1, 2), 1);
    // The second list would be type 3 by itself, yet the answer stays 1, because the first result
    // was stored in the connection's record. bare_ssl has no record, so the test above can
    // classify many lists with one object.
    EXPECT_EQ(mox_tls_classify_client_ciphers(p.server->ssl, v3, 2), 1);
    EXPECT_EQ(p.server->client_cipher_list_type, 1);
}

/* Opens p with the client offering exactly ciphers (a library cipher string). */
bool handshake_offering(tls_pair &p, const std::string &ciphers)
{
    if (!p.open())
        return false;
    // An empty string leaves the client's own list in place. The list has to be set before the
    // first handshake step, since that sends it.
    if (!ciphers.empty() && !SSL_set_cipher_list(p.client->ssl, ciphers.c_str()))
        return false;
    return p.handshake() == MOX_TLS_DONE;
}

// Expected results beside the offered list: type is the server's classification, chain_len the
// number of certificates the client is shown, and suite the cipher that is chosen.
struct generation_case {
    const char *what;
    std::string ciphers;
    int type;
    int chain_len;
    const char *suite;
};

/* Runs a handshake whose client offers tc.ciphers and checks what the server made of it. */
void check_generation(const generation_case &tc)
{
    const mox_x509_cert_t *link = nullptr, *id = nullptr;
    ASSERT_EQ(mox_tls_get_my_certs(1, &link, &id), 0);
    {
        SCOPED_TRACE(tc.what);
        tls_pair p;
        ASSERT_TRUE(handshake_offering(p, tc.ciphers));
        EXPECT_EQ(p.server->client_cipher_list_type, tc.type);
        // Only the server judges its peer by the cipher list, so the client's answer below is 0
        // whatever it offered.
        EXPECT_EQ(mox_tls_used_v1_handshake(p.server), tc.type == 1 ? 1 : 0);
        EXPECT_EQ(mox_tls_used_v1_handshake(p.client), 0);
        EXPECT_EQ(mox_tls_get_num_server_handshakes(p.server), 1);
        EXPECT_EQ(mox_tls_server_got_renegotiate(p.server), 0);
        EXPECT_STREQ(mox_tls_get_ciphersuite_name(p.server), tc.suite);
        STACK_OF(X509) *chain = SSL_get_peer_cert_chain(p.client->ssl);
        ASSERT_NE(chain, nullptr);
        ASSERT_EQ(sk_X509_num(chain), tc.chain_len);
        EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), link->cert), 0);
        if (tc.chain_len == 2) {
            EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), id->cert), 0);
        }
        /* The state callback is gone and the next handshake would ask for certificates. */
        EXPECT_EQ(SSL_get_info_callback(p.server->ssl), nullptr);
        // The handshake changes the settings of its own connection for the time it runs and then
        // restores them. A later renegotiation has to ask the client for a certificate and must
        // not inherit the mode that holds back the chain.
        EXPECT_TRUE(SSL_get_verify_mode(p.server->ssl) & SSL_VERIFY_PEER);
        EXPECT_FALSE(SSL_get_mode(p.server->ssl) & SSL_MODE_NO_AUTO_CHAIN);
    }
}

TEST_F(Tls, HandshakeTellsTheGenerationsApart)
{
    SKIP_WITHOUT_V1_CIPHERS();
    bare_ssl b;
    // Built from the pruned list, so the library can name every suite and the server recognizes
    // the offer as a v2 one.
    const std::string v2 = cipher_string(b.ssl, pruned_v2_list(b.ssl));
    check_generation({"v1", "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA", 1, 2, "DHE-RSA-AES256-SHA"});
    // The v2 offer contains ECDHE suites too, yet the result has to be a DHE one, which shows that
    // such a client is answered from a restricted list. It sees one certificate, where the v1
    // client sees two.
    check_generation({"v2", v2, 2, 1, "DHE-RSA-AES256-SHA"});
}

/* Every library this runs on has the suites of the in-protocol handshake. */
TEST_F(Tls, InProtocolClientGetsTheUnrestrictedList)
{
    check_generation({"v3", "", 3, 1, "ECDHE-RSA-AES128-GCM-SHA256"});
}

TEST_F(Tls, ServerHandshakeCountStopsAt127)
{
    tls_pair p;
    ASSERT_TRUE(p.open());
    // Starts the counter at its limit, so that one more handshake shows whether it stays there or
    // runs over.
    p.server->server_handshake_count = 127;
    ASSERT_EQ(p.handshake(), MOX_TLS_DONE);
    EXPECT_EQ(mox_tls_get_num_server_handshakes(p.server), 127);
}

// Lives on the test's stack and is reached through the callback's argument, so it has to outlast
// the registration.
struct reneg_seen {
    int calls = 0;
    mox_tls_t *tls = nullptr;
};

void note_renegotiation(mox_tls_t *tls, void *arg)
{
    auto *seen = static_cast<reneg_seen *>(arg);
    ++seen->calls;
    // Kept so that the test can check that the callback was given the server's connection and not
    // the client's.
    seen->tls = tls;
    /* As the link layer does: one renegotiation is all it waits for. */
    mox_tls_set_renegotiate_callback(tls, nullptr, nullptr);
}

TEST_F(Tls, RenegotiationIsReportedToTheCallback)
{
    tls_pair p;
    ASSERT_TRUE(p.open_and_handshake());
    ASSERT_EQ(mox_tls_used_v1_handshake(p.server), 0);
    reneg_seen seen;
    mox_tls_set_renegotiate_callback(p.server, note_renegotiation, &seen);
    // Blocking and then unblocking has to end in the same state as never having blocked, which the
    // renegotiation below puts to the test.
    mox_tls_block_renegotiation(p.server);
    mox_tls_unblock_renegotiation(p.server);
    mox_tls_assert_renegotiation_unblocked(p.server);

    ASSERT_EQ(SSL_renegotiate(p.client->ssl), 1);
    const std::string data = "after renegotiation";
    size_t sent = 0;
    std::string got;
    char buf[64];
    for (int i = 0; i < 2000 && got.size() < data.size(); ++i) {
        // The write may first be held up by the handshake in progress; sent stays as it is then,
        // and the rest is offered again in the next round.
        if (sent < data.size()) {
            const int w = mox_tls_write(p.client, data.data() + sent, data.size() - sent);
            if (w > 0)
                sent += (size_t)w;
        }
        (void)SSL_do_handshake(p.client->ssl);
        const int n = mox_tls_read(p.server, buf, sizeof(buf));
        if (n > 0)
            got.append(buf, (size_t)n);
        else
            ASSERT_EQ(n, MOX_TLS_WANT_READ);
        p.wait_readable(5);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.tls, p.server);
    EXPECT_EQ(mox_tls_get_num_server_handshakes(p.server), 2);
    // The callback removed itself while it was running, so a further renegotiation would not be
    // reported.
    EXPECT_EQ(p.server->negotiated_callback, nullptr);
    EXPECT_FALSE(errors_left());
}

TEST_F(Tls, BlockedRenegotiationIsRefused)
{
    tls_pair p;
    ASSERT_TRUE(p.open_and_handshake());
    mox_tls_block_renegotiation(p.server);
    ASSERT_EQ(SSL_renegotiate(p.client->ssl), 1);
    char buf[64];
    int client_failed = 0, server_result = MOX_TLS_WANT_READ;
    for (int i = 0; i < 2000 && server_result == MOX_TLS_WANT_READ; ++i) {
        if (!client_failed) {
            const int r = SSL_do_handshake(p.client->ssl);
            // A return of 1 would mean a completed handshake, the very thing that the block has to
            // prevent.
            ASSERT_NE(r, 1) << "the renegotiation went through";
            const int e = SSL_get_error(p.client->ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                /* The client gives up on the refusal and ends the session with an alert. */
                client_failed = 1;
                // SSL_get_error looks at the whole error queue, so errors left by the client could
                // distort the results of the server's next read in the same thread.
                ERR_clear_error();
            }
        }
        server_result = mox_tls_read(p.server, buf, sizeof(buf));
        p.wait_readable(5);
    }
    EXPECT_TRUE(client_failed);
    EXPECT_NE(server_result, MOX_TLS_WANT_READ);
    // Negative results are errors or a close; a positive one would mean that data got through.
    EXPECT_LT(server_result, 0) << "no data can arrive over the refused session";
    EXPECT_EQ(mox_tls_get_num_server_handshakes(p.server), 1);
    // The refusal leaves errors on the server's side too, and the fixture's TearDown would fail on
    // them.
    ERR_clear_error();
}

/* ---- Peer checks and link-authentication secrets ---- */

evp_ptr rsa_evp(crypto_pk_t **keep)
{
    *keep = crypto_pk_new();
    EXPECT_EQ(crypto_pk_generate_key_with_bits(*keep, 1024), 0);
    // The argument 1 asks for the private half, which is needed to sign certificates with it. The
    // caller has two things to release: the key stored through keep and the object returned here.
    return evp_ptr(crypto_pk_get_evp_pkey_(*keep, 1));
}

/* Makes p's server present link (with its private key) and, when given, chain after it; the
 * client offers v1 ciphers so that the chain is sent. */
bool handshake_presenting(tls_pair &p, mox_x509_cert_t *link, EVP_PKEY *key, X509 *chain)
{
    if (!p.open())
        return false;
    // Set on this one connection, so the context's own certificate stays as it is. The key must
    // belong to the certificate, or the library refuses the pair; for that reason the tests build
    // all their link certificates on one key.
    if (SSL_use_certificate(p.server->ssl, link->cert) != 1 ||
        SSL_use_PrivateKey(p.server->ssl, key) != 1)
        return false;
    // The add1 call takes its own reference, so the certificate still belongs to the caller.
    if (chain && SSL_add1_chain_cert(p.server->ssl, chain) != 1)
        return false;
    if (!chain)
        SSL_set_mode(p.server->ssl, SSL_MODE_NO_AUTO_CHAIN);
    /* The chain set here goes out whatever the generation; the v1 list, where the library has
     * it, also shows that nothing else is added. */
    if (!SSL_set_cipher_list(p.client->ssl, mox_tls_legacy_cipher_list()))
        return false;
    return p.handshake() == MOX_TLS_DONE;
}

TEST_F(Tls, VerifyAcceptsTheRightChain)
{
    /* Only a v1 client is sent the identity certificate after the link certificate. */
    SKIP_WITHOUT_V1_CIPHERS();
    tls_pair p;
    ASSERT_TRUE(handshake_offering(p, LEGACY_SERVER_CIPHER_LIST));
    ASSERT_EQ(mox_tls_peer_has_cert(p.client), 1);
    ASSERT_EQ(mox_tls_peer_has_cert(p.server), 0);
    // A value that is not null and not a key. It is there to show that the call overwrites the
    // output, on success with a key and on failure with null.
    crypto_pk_t *id = reinterpret_cast<crypto_pk_t *>(1);
    ASSERT_EQ(mox_tls_verify(LOG_WARN, p.client, &id), 0);
    // The key returned through id belongs to the caller, so it gets an owner before the checks
    // that follow.
    pk_ptr id_owner(id);
    EXPECT_TRUE(crypto_pk_eq_keys(id, identity_key));
    EXPECT_FALSE(crypto_pk_key_is_private(id));

    const mox_x509_cert_t *link = nullptr, *id_cert = nullptr;
    ASSERT_EQ(mox_tls_get_my_certs(1, &link, &id_cert), 0);
    cert_ptr peer(mox_tls_get_peer_cert(p.client));
    ASSERT_TRUE(peer);
    EXPECT_EQ(der_of(peer.get()), der_of(link));
    // Compares public keys: the peer showed the link certificate, so that one matches and the
    // identity certificate does not. A connection without a peer certificate matches nothing.
    EXPECT_EQ(mox_tls_cert_matches_key(p.client, link), 1);
    EXPECT_EQ(mox_tls_cert_matches_key(p.client, id_cert), 0);
    EXPECT_EQ(mox_tls_cert_matches_key(p.server, link), 0);
    /* Link certificates may start up to two days ahead. */
    EXPECT_EQ(mox_tls_check_lifetime(LOG_WARN, p.client, MOX_TLS_CERT_PAST_TOLERANCE,
                                     MOX_TLS_CERT_FUTURE_TOLERANCE),
              0);

    /* The server side sees no certificate at all. */
    EXPECT_FALSE(cert_ptr(mox_tls_get_peer_cert(p.server)));
    id = reinterpret_cast<crypto_pk_t *>(1);
    EXPECT_EQ(mox_tls_verify(LOG_WARN, p.server, &id), -1);
    EXPECT_EQ(id, nullptr);
    // Having no certificate counts as a failure here, not as a lifetime without problems.
    EXPECT_EQ(mox_tls_check_lifetime(LOG_WARN, p.server, 0, 0), -1);
    EXPECT_FALSE(errors_left());
}

TEST_F(Tls, VerifyRefusesWrongChains)
{
    crypto_pk_t *raw_link, *raw_id, *raw_other;
    evp_ptr link_key = rsa_evp(&raw_link), id_key = rsa_evp(&raw_id),
            other_key = rsa_evp(&raw_other);
    // Owners for the three raw keys, declared at once so that a failing ASSERT below still
    // releases them.
    pk_ptr k1(raw_link), k2(raw_id), k3(raw_other);
    evp_ptr ec_key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(link_key && id_key && other_key && ec_key);
    const time_t now = time(nullptr);
    cert_ptr id_cert(make_cert(id_key.get(), id_key.get(), now - DAY, now + DAY));
    cert_ptr ec_id_cert(make_cert(ec_key.get(), ec_key.get(), now - DAY, now + DAY));
    // The link certificates below share one public key and differ in the signer or the dates, so
    // the connection can present each of them with the same private key.
    cert_ptr by_id(make_cert(link_key.get(), id_key.get(), now - DAY, now + DAY));
    cert_ptr by_other(make_cert(link_key.get(), other_key.get(), now - DAY, now + DAY));
    cert_ptr by_ec(make_cert(link_key.get(), ec_key.get(), now - DAY, now + DAY));
    cert_ptr self(make_cert(link_key.get(), link_key.get(), now - DAY, now + DAY));
    // Ended a day ago but is correctly signed. It separates the two checks: verification accepts
    // it and the lifetime check refuses it.
    cert_ptr expired(make_cert(link_key.get(), id_key.get(), now - 3 * DAY, now - DAY));

    struct {
        const char *what;
        mox_x509_cert_t *link;
        mox_x509_cert_t *chain;
        int result;
        const char *message;
    } cases[] = {
        {"signed by the identity", by_id.get(), id_cert.get(), 0, nullptr},
        {"signed by another key", by_other.get(), id_cert.get(), -1,
         "X509_verify on cert and pkey returned <= 0"},
        {"only a self-signed certificate", self.get(), nullptr, -1,
         "No distinct identity certificate found"},
        {"identity key not RSA", by_ec.get(), ec_id_cert.get(), -1, nullptr},
        {"expired but signed by the identity", expired.get(), id_cert.get(), 0, nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        tls_pair p;
        // The handshake has to succeed even for the wrong chains, because the client does not
        // judge certificates while it runs; that is left to mox_tls_verify afterwards.
        ASSERT_TRUE(
            handshake_presenting(p, tc.link, link_key.get(), tc.chain ? tc.chain->cert : nullptr));
        log_capture logs;
        crypto_pk_t *id = reinterpret_cast<crypto_pk_t *>(1);
        EXPECT_EQ(mox_tls_verify(LOG_INFO, p.client, &id), tc.result);
        pk_ptr id_owner(id);
        if (tc.result == 0) {
            EXPECT_TRUE(crypto_pk_eq_keys(id, raw_id));
        } else {
            EXPECT_EQ(id, nullptr);
        }
        for (const char *m : {"X509_verify on cert and pkey returned <= 0",
                              "No distinct identity certificate found"})
            EXPECT_EQ(logs.count(LOG_INFO, LD_PROTOCOL, m), tc.message && !strcmp(m, tc.message))
                << m;
        // With both tolerances at zero the dates apply exactly, and the expired certificate is the
        // one row that fails.
        EXPECT_EQ(mox_tls_check_lifetime(LOG_INFO, p.client, 0, 0),
                  tc.link == expired.get() ? -1 : 0);
        // The self-signed certificate holds the same link key as all the certificates presented,
        // so it matches in every row although it is usually a different certificate.
        EXPECT_EQ(mox_tls_cert_matches_key(p.client, self.get()), 1);
        EXPECT_FALSE(errors_left());
    }
}

TEST_F(Tls, BothEndsDeriveTheSameSecrets)
{
    tls_pair a, b;
    ASSERT_TRUE(a.open_and_handshake());
    ASSERT_TRUE(b.open_and_handshake());
    uint8_t ac[MOX_TLS_SECRETS_LEN], as[MOX_TLS_SECRETS_LEN], bc[MOX_TLS_SECRETS_LEN];
    ASSERT_EQ(mox_tls_get_tlssecrets(a.client, ac), 0);
    ASSERT_EQ(mox_tls_get_tlssecrets(a.server, as), 0);
    ASSERT_EQ(mox_tls_get_tlssecrets(b.client, bc), 0);
    EXPECT_EQ(memcmp(ac, as, sizeof(ac)), 0);
    // A second connection between the same contexts has to give other secrets; otherwise a proof
    // made for one link could be replayed on another.
    EXPECT_NE(memcmp(ac, bc, sizeof(ac)), 0);

    /* The derivation itself: HMAC-SHA256 under the master secret of both randoms and the
     * label with its terminator. */
    uint8_t msg[105], mk[48], want[32];
    ASSERT_EQ(SSL_get_client_random(a.client->ssl, msg, 32), 32u);
    ASSERT_EQ(SSL_get_server_random(a.client->ssl, msg + 32, 32), 32u);
    memcpy(msg + 64, MOX_TLS_SECRETS_LABEL, 41);
    // A TLS 1.2 master secret is 48 bytes long. It is read from the client's session here, which
    // is enough because both ends were shown to agree above.
    ASSERT_EQ(SSL_SESSION_get_master_key(SSL_get_session(a.client->ssl), mk, sizeof(mk)), 48u);
    crypto_hmac_sha256(reinterpret_cast<char *>(want), reinterpret_cast<const char *>(mk), 48,
                       reinterpret_cast<const char *>(msg), sizeof(msg));
    EXPECT_EQ(memcmp(ac, want, 32), 0);
}

} // namespace
