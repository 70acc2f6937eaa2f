/*
 * Checks the certificate and authentication steps of the link handshake by running both ends in
 * one process and tampering with cells on the way. A test calls link_test_setup(), connects a
 * link_pair and pumps it until a condition holds, while a hook looks into one end's outbuf and
 * swaps or records a queued cell. The outcome is read from which end closed or whether the link
 * opened, and from the captured log. The helpers build certificates, cell bodies and signatures
 * for these swaps.
 */
#define TLS_PRIVATE
#include "or/link/link_auth.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/crypto/x509.h"
#include "common/util_string.h"
#include "common/wire_labels.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/relay/router.h"
#include "support/link_pair.h"
#include "support/log_capture.h"

namespace
{

// Holds only the cleanup. Each test calls link_test_setup() itself, because the argument differs
// between tests.
class LinkAuth : public ::testing::Test
{
  protected:
    void TearDown() override { link_test_teardown(); }
};

// High byte first, as the cell fields need it: 352 becomes 01 60.
std::string u16(uint16_t v)
{
    return std::string{(char)(v >> 8), (char)(v & 0xff)};
}

/* The DER of a certificate for key, signed by signer, valid from now + from_days to
 * now + to_days. */
std::string cert_der(crypto_pk_t *key, crypto_pk_t *signer, long from_days, long to_days)
{
    using evp_ptr = std::unique_ptr<EVP_PKEY, c_deleter<EVP_PKEY_free>>;
    // The subject needs just the public half (0), while the signer's key is fetched with its
    // private half (1).
    evp_ptr pub(crypto_pk_get_evp_pkey_(key, 0));
    evp_ptr sign(crypto_pk_get_evp_pkey_(signer, 1));
    X509 *x = X509_new();
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
    // Subject and issuer share one name whoever signs, so a stranger's certificate differs in its
    // signature and not in its names. Both setters copy the name, which is why it is freed here.
    X509_NAME *name = mox_x509_name_new("www.linkauth.net");
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    // Offsets are in days from the current time: -30 and -10 give a certificate that ran out ten
    // days ago, -1 and 2 one that is valid now.
    X509_time_adj_ex(X509_getm_notBefore(x), (int)from_days, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(x), (int)to_days, 0, nullptr);
    X509_set_pubkey(x, pub.get());
    EXPECT_GT(X509_sign(x, sign.get(), EVP_sha256()), 0);
    unsigned char *der = nullptr;
    // With a null pointer passed in, OpenSSL allocates the buffer, so it has to be released with
    // OPENSSL_free(). DER may contain zero bytes, so the string is built from the returned length.
    const int n = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char *>(der), (size_t)n);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// Returns a copy, so the result does not depend on how long cert lives.
std::string der_of(const mox_x509_cert_t *cert)
{
    const uint8_t *der;
    size_t len;
    mox_x509_cert_get_der(cert, &der, &len);
    return std::string(reinterpret_cast<const char *>(der), len);
}

/* A CERTS body of the given (type, DER) entries. */
std::string certs_body(const std::vector<std::pair<uint8_t, std::string>> &entries)
{
    // One count byte, then for each entry a type byte, a two-byte length and the DER. A single
    // entry {2, ""} gives 01 02 00 00. The count must fit in 255 and each DER in 65535 bytes.
    std::string b(1, (char)entries.size());
    for (const auto &[type, der] : entries)
        b += std::string(1, (char)type) + u16((uint16_t)der.size()) + der;
    return b;
}

/* Replaces the first queued cell of command on conn with payload; true when one was there. */
bool replace_queued(or_connection_t *conn, uint8_t command, const std::string &payload)
{
    // Hooks run throughout the pumping, so they may ask for an end that has no connection at that
    // moment.
    if (!conn)
        return false;
    // This is a copy of the queue. A change reaches the connection only through outbuf_replace(),
    // which puts back the whole list, so the other cells keep their places.
    std::vector<queued_cell> cells = outbuf_cells(conn);
    for (auto &c : cells) {
        if (c.command == command) {
            c = wide_var_cell(command, payload);
            outbuf_replace(conn, cells);
            return true;
        }
    }
    return false;
}

/* The payload of the first queued cell of command on conn, or "". */
std::string queued_payload(or_connection_t *conn, uint8_t command)
{
    // An empty string also stands for "nothing queued", and callers take it as a sign to look
    // again on the next pass.
    if (!conn)
        return std::string();
    for (const auto &c : outbuf_cells(conn))
        if (c.command == command)
            return c.payload;
    return std::string();
}

TEST_F(LinkAuth, ResponderCertsAreChecked)
{
    ASSERT_NO_FATAL_FAILURE(link_test_setup(1));
    crypto_pk_t *id = get_server_identity_key();
    // Certificates made for the key the TLS layer really uses pass the key comparison, which
    // leaves the dates or the signer as the thing being tested.
    crypto_pk_t *link_key = server_tls_context->link_key;
    crypto_pk_t *stranger = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key_with_bits(stranger, 1024));
    const mox_x509_cert_t *my_link = nullptr, *my_id = nullptr;
    ASSERT_EQ(0, mox_tls_get_my_certs(1, &my_link, &my_id));
    // The genuine pair, taken as DER so that each bad list can reuse the half that is not under
    // test.
    const std::string good_link = der_of(my_link), good_id = der_of(my_id);

    // Type 1 is the link certificate and type 2 the identity certificate. The accepted lists show
    // that unknown types and entries that do not decode are passed over, and that such an entry
    // does not count as a duplicate of the good one after it.
    struct {
        const char *what;
        std::vector<std::pair<uint8_t, std::string>> entries;
        const char *refusal; /* null: accepted, and the link opens */
    } cases[] = {
        {"expired link certificate",
         {{1, cert_der(link_key, id, -30, -10)}, {2, good_id}},
         "The link certificate was not valid"},
        {"link certificate signed by a stranger",
         {{1, cert_der(link_key, stranger, -1, 2)}, {2, good_id}},
         "The link certificate was not valid"},
        {"link certificate of another key",
         {{1, cert_der(stranger, id, -1, 2)}, {2, good_id}},
         "The link certificate didn't match the TLS public key"},
        {"expired identity certificate",
         {{1, good_link}, {2, cert_der(id, id, -400, -10)}},
         "The ID certificate was not valid"},
        {"no link certificate", {{2, good_id}}, "The certs we wanted were missing"},
        {"two identity certificates",
         {{1, good_link}, {2, good_id}, {2, good_id}},
         "Duplicate x509 certificate"},
        {"an unknown type besides", {{7, "whatever"}, {1, good_link}, {2, good_id}}, nullptr},
        {"an empty identity besides a good one", {{1, good_link}, {2, ""}, {2, good_id}}, nullptr},
        {"an undecodable identity besides a good one",
         {{1, good_link}, {2, "not DER"}, {2, good_id}},
         nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        log_capture logs;
        link_pair p;
        ASSERT_NO_FATAL_FAILURE(p.connect());
        // The CERTS cell may not be queued when the hook first runs, so the hook retries until the
        // swap succeeds and then leaves the queue alone.
        bool replaced = false;
        const std::string body = certs_body(tc.entries);
        auto hook = [&] {
            if (!replaced)
                replaced = replace_queued(p.responder(), CELL_CERTS, body);
        };
        if (tc.refusal) {
            // Requiring the swap as well as the close keeps a link that failed for another reason
            // from passing.
            ASSERT_TRUE(p.pump_until([&] { return replaced && p.initiator_closed(); }, hook));
            EXPECT_EQ(
                1, logs.count(LOG_INFO, LD_PROTOCOL, "Received a bad CERTS cell from 127.0.0.1:"));
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, std::string(": ") + tc.refusal));
        } else {
            ASSERT_TRUE(p.pump_until([&] { return p.open(); }, hook));
            EXPECT_TRUE(replaced);
            EXPECT_EQ(0, logs.count(LOG_INFO, LD_PROTOCOL, "Received a bad CERTS cell"));
        }
    }
    crypto_pk_free(stranger);
}

TEST_F(LinkAuth, UnexpectedIdentityIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(link_test_setup(0));
    log_capture logs;
    link_pair p;
    // The bytes not listed are zero, so the wanted identity prints as 010203 followed by 34 zeros
    // in the message below.
    const char other[DIGEST_LEN] = {1, 2, 3};
    ASSERT_NO_FATAL_FAILURE(p.connect(other));
    // No hook is needed: the cells are genuine and only the identity the initiator was told to
    // expect is wrong.
    ASSERT_TRUE(p.pump_until([&] { return p.initiator_closed(); }));
    /* A relay's mismatch is a protocol warning: info without ProtocolWarnings. */
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_HANDSHAKE,
                            "but identity key was not as expected: wanted "
                            "0102030000000000000000000000000000000000 but got " +
                                std::string(hex_str(link_test_identity(), DIGEST_LEN)) + "."));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, ": Problem setting or checking peer id"));
}

TEST_F(LinkAuth, ReplayedAuthenticateIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(link_test_setup(0));
    // Lives across both links, so the counts below are totals for the two of them.
    log_capture logs;
    std::string authenticate;
    {
        // The inner block ends the first link before the second starts, leaving only the recorded
        // payload.
        link_pair first;
        ASSERT_NO_FATAL_FAILURE(first.connect());
        ASSERT_TRUE(first.pump_until([&] { return first.open(); },
                                     [&] {
                                         // The cell can be seen only while it waits in the outbuf,
                                         // so it is copied on the first pass that finds it.
                                         if (authenticate.empty())
                                             authenticate = queued_payload(first.initiator(),
                                                                           CELL_AUTHENTICATE);
                                     }));
    }
    // Four bytes of method and length, then 224 bytes of authenticator and a 128-byte signature.
    ASSERT_EQ(4u + 352u, authenticate.size());
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, ": Looks good."));

    link_pair second;
    ASSERT_NO_FATAL_FAILURE(second.connect());
    bool replaced = false;
    // The replayed cell is intact and correctly signed, but its fields belong to the first
    // connection, so the responder's own values differ.
    ASSERT_TRUE(second.pump_until([&] { return replaced && second.responder_closed(); },
                                  [&] {
                                      if (!replaced)
                                          replaced = replace_queued(
                                              second.initiator(), CELL_AUTHENTICATE, authenticate);
                                  }));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL,
                            ": Some field in the AUTHENTICATE cell body was not as expected"));
    // Still one, from the first link: the replay added no second success.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, ": Looks good."));
}

/* The AUTHENTICATE payload p re-signed over its first 224 authenticator bytes, the signed value
 * being the digest followed by extra. */
std::string resigned(const std::string &p, const std::string &extra)
{
    crypto_pk_t *key = mox_tls_get_my_client_auth_key();
    char d[DIGEST256_LEN];
    // Skips the four bytes of method and length, which the signature does not cover.
    EXPECT_EQ(0, crypto_digest256(d, p.data() + 4, V3_AUTH_BODY_LEN, DIGEST_SHA256));
    const std::string to_sign = std::string(d, sizeof(d)) + extra;
    // An RSA signature is as long as the key, so the new one has the size of the old and the
    // length field copied from p stays right.
    std::string sig(crypto_pk_keysize(key), '\0');
    const int n =
        crypto_pk_private_sign(key, sig.data(), sig.size(), to_sign.data(), to_sign.size());
    EXPECT_EQ((int)sig.size(), n);
    return p.substr(0, 4 + V3_AUTH_BODY_LEN) + sig;
}

TEST_F(LinkAuth, AuthenticateChecks)
{
    ASSERT_NO_FATAL_FAILURE(link_test_setup(0));
    // The re-signed digest alone is the control: it is accepted, so in the case before it the
    // extra byte is what gets refused. The 400-byte claim sits in a payload of 4 + 296 = 300 bytes
    // and carries method 9, yet is reported as truncated, so the length is checked before the
    // method.
    struct {
        const char *what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        std::string (*tamper)(const std::string &);
        const char *refusal;
    } cases[] = {
        {"a signed value with a byte more than the digest",
         [](const std::string &p) { return resigned(p, std::string(1, '\0')); },
         "Signature did not match data to be signed."},
        {"a signed value of the digest alone", [](const std::string &p) { return resigned(p, ""); },
         nullptr},
        {"a flipped bit of the fixed part",
         [](const std::string &p) {
             std::string q = p;
             // Byte 100 of the authenticator, past the four header bytes. The signature is not
             // redone, so the expected message also shows that the fields are compared before the
             // signature is checked.
             q[4 + 100] ^= 1;
             return q;
         },
         "Some field in the AUTHENTICATE cell body was not as expected"},
        {"a flipped bit of the signature",
         [](const std::string &p) {
             std::string q = p;
             // The signature comes last in the payload, so this leaves the signed fields as they
             // were.
             q[q.size() - 1] ^= 1;
             return q;
         },
         "Signature wasn't valid"},
        {"an authenticator of 224 bytes",
         [](const std::string &p) { return u16(1) + u16(224) + p.substr(4, 224); },
         "Authenticator was too short"},
        {"a length of 400 in 300 bytes",
         [](const std::string &p) { return u16(9) + u16(400) + p.substr(4, 296); },
         "Authenticator was truncated"},
        {"method 3", [](const std::string &p) { return u16(3) + p.substr(2); },
         "Authenticator type was not recognized"},
        {"two bytes", [](const std::string &) { return std::string("\x00\x01", 2); },
         "Cell was way too short"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        log_capture logs;
        link_pair p;
        ASSERT_NO_FATAL_FAILURE(p.connect());
        bool replaced = false;
        auto hook = [&] {
            const std::string payload = queued_payload(p.initiator(), CELL_AUTHENTICATE);
            // Tampers with the genuine payload exactly once. Without the flag, a later pass could
            // find the swapped cell still queued and flip the same bit back.
            if (!replaced && !payload.empty())
                replaced = replace_queued(p.initiator(), CELL_AUTHENTICATE, tc.tamper(payload));
        };
        if (tc.refusal) {
            ASSERT_TRUE(p.pump_until([&] { return replaced && p.responder_closed(); }, hook));
            EXPECT_EQ(1,
                      logs.count(LOG_INFO, LD_PROTOCOL,
                                 std::string("Received a bad AUTHENTICATE cell from 127.0.0.1:")));
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, std::string(": ") + tc.refusal));
        } else {
            ASSERT_TRUE(p.pump_until([&] { return p.open(); }, hook));
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, ": Looks good."));
        }
    }
}

TEST_F(LinkAuth, ChallengeMethods)
{
    ASSERT_NO_FATAL_FAILURE(link_test_setup(0));
    struct {
        std::vector<uint16_t> methods;
        bool authenticates;
    } cases[] = {{{3, 1, 3}, true}, {{2}, false}};
    // In {3, 1, 3} the usable method 1 stands between unknown ones, so the initiator has to search
    // the whole list. {2} offers nothing it knows.
    for (const auto &tc : cases) {
        log_capture logs;
        link_pair p;
        ASSERT_NO_FATAL_FAILURE(p.connect());
        // A 32-byte challenge, a two-byte count and two bytes for each method: {3, 1, 3} gives 32
        // + 2 + 6 = 40 bytes.
        std::string body(32, 'c');
        body += u16((uint16_t)tc.methods.size());
        for (uint16_t m : tc.methods)
            body += u16(m);
        bool replaced = false;
        auto hook = [&] {
            if (!replaced)
                replaced = replace_queued(p.responder(), CELL_AUTH_CHALLENGE, body);
        };
        if (tc.authenticates) {
            /* The responder's own digest still has the cell it sent: the authenticator built
             * over the changed one is refused, after it was sent. */
            ASSERT_TRUE(p.pump_until([&] { return replaced && p.responder_closed(); }, hook));
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, ": Sending authentication"));
        } else {
            /* No method in common: NETINFO alone, and the responder treats the initiator as a
             * client. */
            ASSERT_TRUE(p.pump_until([&] { return p.open(); }, hook));
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR,
                                    "don't know any of its authentication types. "
                                    "Not authenticating."));
            // Without an AUTHENTICATE cell the responder has learned no identity for its peer.
            EXPECT_TRUE(mox_digest_is_zero(p.responder()->identity_digest));
        }
    }
}

TEST_F(LinkAuth, AuthenticatorLengths)
{
    ASSERT_NO_FATAL_FAILURE(link_test_setup(0));
    link_pair p;
    ASSERT_NO_FATAL_FAILURE(p.connect());
    std::string authenticate;
    std::vector<queued_cell> held; /* the initiator's NETINFO, until AUTHENTICATE was checked */
    // Both values start at -1, which the checks at the end refuse, so the test fails if the hook's
    // second step did not run.
    ssize_t responder_len = -1;
    int received_data_after_auth = -1;
    ASSERT_TRUE(p.pump_until([&] { return p.open(); },
                             [&] {
                                 or_connection_t *i = p.initiator(), *r = p.responder();
                                 // First step: record AUTHENTICATE and hold back the NETINFO
                                 // behind it. It runs until AUTHENTICATE is found and not again,
                                 // so NETINFO must be in the queue on that same pass.
                                 if (authenticate.empty() && i) {
                                     std::vector<queued_cell> cells = outbuf_cells(i), kept;
                                     for (const auto &c : cells) {
                                         if (c.command == CELL_AUTHENTICATE)
                                             authenticate = c.payload;
                                         if (c.command == CELL_NETINFO && !authenticate.empty())
                                             held.push_back(c);
                                         else
                                             kept.push_back(c);
                                     }
                                     if (!held.empty())
                                         outbuf_replace(i, kept);
                                 }
                                 // Second step: the responder has checked AUTHENTICATE, but the
                                 // handshake cannot finish while NETINFO is held, so its handshake
                                 // state is still there to inspect.
                                 if (!held.empty() && r && r->handshake_state &&
                                     r->handshake_state->received_authenticate) {
                                     uint8_t buf[V3_AUTH_EXPECTED_MAX_LEN];
                                     // Computed from the responder's side and without a signing
                                     // key, which yields just the fixed part that it compares with
                                     // the received cell.
                                     responder_len = connection_or_compute_authenticate_cell_body(
                                         r, buf, sizeof(buf), nullptr, 1);
                                     received_data_after_auth =
                                         r->handshake_state->digest_received_data;
                                     // The held cells go behind whatever is queued by now, which
                                     // keeps them after AUTHENTICATE.
                                     std::vector<queued_cell> cells = outbuf_cells(i);
                                     cells.insert(cells.end(), held.begin(), held.end());
                                     outbuf_replace(i, cells);
                                     // The cells were put into the outbuf by hand, so the
                                     // connection has to be told that there is something to write.
                                     connection_start_writing(TO_CONN(i));
                                     // Emptying the list ends the second step, so NETINFO is not
                                     // sent twice.
                                     held.clear();
                                 }
                             }));
    /* Method, length and an authenticator of 224 bytes and a 128-byte signature. */
    ASSERT_EQ(4u + 352u, authenticate.size());
    // Method 1, then the length 0x0160, which is 352.
    EXPECT_EQ(std::string("\x00\x01\x01\x60", 4), authenticate.substr(0, 4));
    EXPECT_EQ(std::string(AUTH1_METHOD_LABEL, AUTH1_METHOD_LABEL_LEN), authenticate.substr(4, 8));
    EXPECT_EQ(V3_AUTH_FIXED_PART_LEN, responder_len);
    /* Nothing the initiator sends after AUTHENTICATE enters the responder's digest. */
    EXPECT_EQ(0, received_data_after_auth);
}

} // namespace
