/* A small link initiator written against the TLS library alone, to open links to a running mox
 * relay the ways mox itself never does, and to check the relay's answers from outside:
 *
 *   v1 HOST PORT            the old handshake: only the three v1 ciphers, certificates in TLS
 *   v2 HOST PORT            the fixed v2 cipher list, a renegotiation, VERSIONS {1, 2}, NETINFO
 *   v3 HOST PORT            an anonymous client's v3 handshake, then padding both ways
 *   odd-versions HOST PORT  a VERSIONS cell with an odd payload length: the relay must close
 *   certs-expired HOST PORT, certs-badsig HOST PORT
 *                           an authenticating initiator whose authentication certificate has
 *                           expired, or is signed by a key that is not its identity
 *   auth-replay HOST PORT   an authenticated link (AUTHENTICATE built here), then the same
 *                           AUTHENTICATE replayed on a second link
 *
 * After v1, v2 and v3 links open, each waits for the relay's keepalive and then tries to
 * renegotiate, which the relay must refuse. It prints what it saw and exits 0 when every
 * expectation of the mode held, 1 otherwise. Every wait is bounded. */
#include "common/wire_labels.h"
#include "link_client.h"

#include <csignal>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace link_client;

/* ---- Keys and certificates ---- */

EVP_PKEY *rsa1024()
{
    EVP_PKEY *k = EVP_RSA_gen(1024);
    if (!k)
        die("RSA key generation");
    return k;
}

/* A certificate for key, issued by issuer (signed with signer), valid from now + from_days to
 * now + to_days. */
X509 *make_cert(EVP_PKEY *key, EVP_PKEY *signer, const char *subject, const char *issuer,
                long from_days, long to_days)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    uint8_t serial[8];
    RAND_bytes(serial, sizeof(serial));
    BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    for (int which = 0; which < 2; ++which) {
        X509_NAME *name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   (const unsigned char *)(which ? issuer : subject), -1, -1, 0);
        if (which)
            X509_set_issuer_name(x, name);
        else
            X509_set_subject_name(x, name);
        X509_NAME_free(name);
    }
    X509_time_adj_ex(X509_getm_notBefore(x), (int)from_days, 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(x), (int)to_days, 0, nullptr);
    X509_set_pubkey(x, key);
    if (!X509_sign(x, signer, EVP_sha256()))
        die("signing a certificate");
    return x;
}

bytes der_of(X509 *x)
{
    unsigned char *p = nullptr;
    const int n = i2d_X509(x, &p);
    if (n <= 0)
        die("encoding a certificate");
    bytes out((const char *)p, (size_t)n);
    OPENSSL_free(p);
    return out;
}

bytes sha256(const bytes &b)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256((const unsigned char *)b.data(), b.size(), d);
    return bytes((const char *)d, sizeof(d));
}

/* The digest a relay names a key by: of its PKCS#1 DER form. */
bytes key_digest256(EVP_PKEY *k)
{
    unsigned char *p = nullptr;
    const int n = i2d_PublicKey(k, &p);
    if (n <= 0)
        die("encoding a public key");
    bytes der((const char *)p, (size_t)n);
    OPENSSL_free(p);
    return sha256(der);
}

bytes hex(const bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    bytes out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

/* The identity this initiator proves: a self-signed identity certificate, and an authentication
 * key certified by it (or, for the refusal modes, a certificate the relay must refuse). */
struct identity {
    EVP_PKEY *id_key = rsa1024();
    EVP_PKEY *auth_key = rsa1024();
    X509 *id_cert =
        make_cert(id_key, id_key, "www.initiator-id.net", "www.initiator-id.net", -1, 365);
    X509 *auth_cert =
        make_cert(auth_key, id_key, "www.initiator-auth.net", "www.initiator-id.net", -1, 2);
    identity() = default;
    identity(const identity &) = delete;
    identity &operator=(const identity &) = delete;
    ~identity()
    {
        X509_free(id_cert);
        X509_free(auth_cert);
        EVP_PKEY_free(id_key);
        EVP_PKEY_free(auth_key);
    }
};

/* Waits for the relay's keepalive on an open link: true when a PADDING cell arrived (and, with
 * want_vpadding, a VPADDING cell too). */
bool await_keepalive(tls_link &l, int link_proto, bool want_vpadding)
{
    bool padding = false, vpadding = false;
    cell c;
    for (int i = 0; i < 40 && !(padding && (vpadding || !want_vpadding)); ++i) {
        /* Keepalives come every few seconds; the wait leaves room for a loaded machine. */
        if (!next_cell(l, link_proto, c, 10))
            return false;
        if (c.command == 0)
            padding = true;
        else if (c.command == 128)
            vpadding = true;
    }
    printf("keepalive: PADDING %s, VPADDING %s\n", padding ? "seen" : "missing",
           vpadding ? "seen" : (want_vpadding ? "missing" : "not expected"));
    return padding && (vpadding || !want_vpadding);
}

/* Tries to renegotiate an open link: true when the relay refused. */
bool renegotiation_refused(tls_link &l)
{
    if (SSL_renegotiate(l.ssl) != 1)
        die("SSL_renegotiate");
    const int r = SSL_do_handshake(l.ssl);
    const bool refused = r != 1 || SSL_renegotiate_pending(l.ssl);
    unsigned long e = ERR_peek_error();
    printf("renegotiation: %s%s%s\n", refused ? "refused" : "accepted", e ? " - " : "",
           e ? ERR_reason_error_string(e) : "");
    ERR_clear_error();
    return refused;
}

/* True when the relay closes the link (or sends nothing more) within seconds. */
bool relay_closes(tls_link &l, int seconds)
{
    const auto deadline = clk::now() + std::chrono::seconds(seconds);
    char buf[4096];
    while (clk::now() < deadline) {
        const int r = SSL_read(l.ssl, buf, sizeof(buf));
        if (r <= 0) {
            const int e = SSL_get_error(l.ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                continue;
            ERR_clear_error();
            return true;
        }
    }
    return false;
}

/* ---- Modes ---- */

int mode_v1(const char *host, int port)
{
    identity me;
    X509 *link_cert =
        make_cert(me.auth_key, me.id_key, "www.initiator-link.net", "www.initiator-id.net", -1, 2);
    tls_link l;
    tls_open(l, host, port, "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA", link_cert, me.auth_key,
             me.id_cert);
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(l.ssl);
    printf("v1: TLS open with %s, relay sent %d certificates\n", SSL_get_cipher(l.ssl),
           chain ? sk_X509_num(chain) : 0);
    const bool ok = chain && sk_X509_num(chain) == 2 && await_keepalive(l, 1, false);
    X509_free(link_cert);
    return ok && renegotiation_refused(l) ? 0 : 1;
}

int mode_v2(const char *host, int port)
{
    /* The fixed list of the v2 handshake, less what this library lacks (as the relay prunes
     * it). */
    static const uint16_t v2_list[] = {0xc00a, 0xc014, 0x0039, 0x0038, 0xc00f, 0xc005, 0x0035,
                                       0xc007, 0xc009, 0xc011, 0xc013, 0x0033, 0x0032, 0xc00c,
                                       0xc00e, 0xc002, 0xc004, 0x0004, 0x0005, 0x002f, 0xc008,
                                       0xc012, 0x0016, 0x0013, 0xc00d, 0xc003, 0xfeff, 0x000a};
    SSL_CTX *probe_ctx = SSL_CTX_new(TLS_client_method());
    SSL *probe = SSL_new(probe_ctx);
    std::string ciphers;
    for (uint16_t id : v2_list) {
        const unsigned char b[2] = {(unsigned char)(id >> 8), (unsigned char)id};
        const SSL_CIPHER *c = SSL_CIPHER_find(probe, b);
        if (!c)
            continue;
        ciphers += ciphers.empty() ? "" : ":";
        ciphers += SSL_CIPHER_get_name(c);
    }
    SSL_free(probe);
    SSL_CTX_free(probe_ctx);

    identity me;
    X509 *link_cert =
        make_cert(me.auth_key, me.id_key, "www.initiator-link.net", "www.initiator-id.net", -1, 2);
    tls_link l;
    tls_open(l, host, port, ciphers.c_str(), link_cert, me.auth_key, me.id_cert);
    STACK_OF(X509) *first = SSL_get_peer_cert_chain(l.ssl);
    const int first_n = first ? sk_X509_num(first) : 0;
    if (SSL_renegotiate(l.ssl) != 1 || SSL_do_handshake(l.ssl) != 1)
        die("the v2 renegotiation");
    STACK_OF(X509) *second = SSL_get_peer_cert_chain(l.ssl);
    printf("v2: TLS open with %s; %d certificate(s) before the renegotiation, %d after\n",
           SSL_get_cipher(l.ssl), first_n, second ? sk_X509_num(second) : 0);

    bytes versions;
    put16(versions, 1);
    put16(versions, 2);
    send_bytes(l, var_cell(0, 7, versions));
    cell c;
    if (!next_cell(l, 0, c) || c.command != 7)
        die("no VERSIONS from the relay");
    printf("v2: relay VERSIONS lists %zu versions: ", c.payload.size() / 2);
    for (size_t i = 0; i + 1 < c.payload.size(); i += 2)
        printf("%d ", get16(c.payload, i));
    printf("\n");
    if (!next_cell(l, 2, c) || c.command != 8)
        die("no NETINFO from the relay");
    send_bytes(l, fixed_cell(0, 8, netinfo_body()));
    printf("v2: NETINFO exchanged\n");
    const bool ok =
        first_n == 1 && second && sk_X509_num(second) == 2 && await_keepalive(l, 2, false);
    X509_free(link_cert);
    return ok && renegotiation_refused(l) ? 0 : 1;
}

int mode_v3(const char *host, int port)
{
    tls_link l;
    open_anonymous_v3(l, host, port);
    printf("v3: anonymous link open with %s\n", SSL_get_cipher(l.ssl));
    /* Padding toward the relay, which counts it. */
    send_bytes(l, fixed_cell(1, 0, bytes()));
    send_bytes(l, var_cell(1, 128, bytes("padding")));
    const bool ok = await_keepalive(l, 4, true);
    return ok && renegotiation_refused(l) ? 0 : 1;
}

int mode_odd_versions(const char *host, int port)
{
    tls_link l;
    tls_open(l, host, port, nullptr);
    send_bytes(l, var_cell(0, 7, bytes("\x00\x04\x00", 3)));
    const bool closed = relay_closes(l, 10);
    printf("odd VERSIONS: relay %s the link\n", closed ? "closed" : "kept");
    return closed ? 0 : 1;
}

/* The CERTS body of an initiator: its authentication and identity certificates. */
bytes certs_body(X509 *auth_cert, X509 *id_cert)
{
    bytes b(1, '\x02');
    const bytes a = der_of(auth_cert), i = der_of(id_cert);
    b += '\x03';
    put16(b, (uint16_t)a.size());
    b += a;
    b += '\x02';
    put16(b, (uint16_t)i.size());
    b += i;
    return b;
}

/* The key of the identity certificate in the relay's CERTS body. */
EVP_PKEY *relay_identity_key(const bytes &certs)
{
    size_t off = 1;
    for (int n = (uint8_t)certs[0]; n > 0 && off + 3 <= certs.size(); --n) {
        const uint8_t type = (uint8_t)certs[off];
        const size_t len = get16(certs, off + 1);
        if (type == 2) {
            const unsigned char *p = (const unsigned char *)certs.data() + off + 3;
            X509 *x = d2i_X509(nullptr, &p, (long)len);
            EVP_PKEY *k = x ? X509_get_pubkey(x) : nullptr;
            X509_free(x);
            return k;
        }
        off += 3 + len;
    }
    return nullptr;
}

/* HMAC-SHA256 of the session's master secret over both randoms and the label. */
bytes tls_secrets(SSL *ssl)
{
    unsigned char master[256];
    const size_t mlen = SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof(master));
    unsigned char msg[64 + sizeof(MOX_TLS_SECRETS_LABEL)];
    SSL_get_client_random(ssl, msg, 32);
    SSL_get_server_random(ssl, msg + 32, 32);
    memcpy(msg + 64, MOX_TLS_SECRETS_LABEL, sizeof(MOX_TLS_SECRETS_LABEL));
    unsigned char out[32];
    unsigned int outlen = 0;
    HMAC(EVP_sha256(), master, (int)mlen, msg, sizeof(msg), out, &outlen);
    return bytes((const char *)out, outlen);
}

/* The AUTHENTICATE cell of this link, signed with the authentication key. */
bytes authenticate_cell(tls_link &l, identity &me, const bytes &relay_certs)
{
    EVP_PKEY *relay_id = relay_identity_key(relay_certs);
    if (!relay_id)
        die("no identity certificate from the relay");
    X509 *relay_tls_cert = SSL_get1_peer_certificate(l.ssl);
    bytes body(AUTH1_METHOD_LABEL, AUTH1_METHOD_LABEL_LEN);
    body += key_digest256(me.id_key);
    body += key_digest256(relay_id);
    body += sha256(l.received_log);
    body += sha256(l.sent_log);
    body += sha256(der_of(relay_tls_cert));
    body += tls_secrets(l.ssl);
    bytes rnd(24, '\0');
    RAND_bytes((unsigned char *)rnd.data(), 24);
    body += rnd;
    EVP_PKEY_free(relay_id);
    X509_free(relay_tls_cert);

    const bytes digest = sha256(body);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(me.auth_key, nullptr);
    size_t siglen = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx, nullptr, &siglen, (const unsigned char *)digest.data(), digest.size()) !=
            1)
        die("preparing the signature");
    bytes sig(siglen, '\0');
    if (EVP_PKEY_sign(ctx, (unsigned char *)sig.data(), &siglen,
                      (const unsigned char *)digest.data(), digest.size()) != 1)
        die("signing");
    EVP_PKEY_CTX_free(ctx);
    sig.resize(siglen);
    body += sig;

    bytes payload;
    put16(payload, 1);
    put16(payload, (uint16_t)body.size());
    payload += body;
    return var_cell(1, 131, payload);
}

/* Opens a v3 link as an authenticating initiator up to (and with) our CERTS cell. */
void open_authenticating(tls_link &l, const char *host, int port, X509 *auth_cert, X509 *id_cert,
                         bytes *relay_certs)
{
    tls_open(l, host, port, nullptr);
    send_versions_v3(l);
    if (!read_responder_cells(l, relay_certs))
        die("the relay's VERSIONS, CERTS, AUTH_CHALLENGE and NETINFO");
    const bytes certs = var_cell(1, 129, certs_body(auth_cert, id_cert));
    l.sent_log += certs;
    send_bytes(l, certs);
}

int mode_bad_certs(const char *host, int port, bool expired)
{
    identity me;
    EVP_PKEY *stranger = rsa1024();
    X509 *bad = expired ? make_cert(me.auth_key, me.id_key, "www.initiator-auth.net",
                                    "www.initiator-id.net", -30, -10)
                        : make_cert(me.auth_key, stranger, "www.initiator-auth.net",
                                    "www.initiator-id.net", -1, 2);
    tls_link l;
    open_authenticating(l, host, port, bad, me.id_cert, nullptr);
    const bool closed = relay_closes(l, 10);
    printf("%s authentication certificate: relay %s the link\n",
           expired ? "expired" : "wrongly signed", closed ? "closed" : "kept");
    X509_free(bad);
    EVP_PKEY_free(stranger);
    return closed ? 0 : 1;
}

int mode_auth_replay(const char *host, int port)
{
    identity me;
    unsigned char *p = nullptr;
    const int n = i2d_PublicKey(me.id_key, &p);
    unsigned char fp[SHA_DIGEST_LENGTH];
    SHA1(p, (size_t)n, fp);
    OPENSSL_free(p);
    printf("identity %s\n", hex(bytes((const char *)fp, sizeof(fp))).c_str());

    bytes relay_certs;
    tls_link first;
    open_authenticating(first, host, port, me.auth_cert, me.id_cert, &relay_certs);
    const bytes auth = authenticate_cell(first, me, relay_certs);
    send_bytes(first, auth);
    send_bytes(first, fixed_cell(1, 8, netinfo_body()));
    /* Padding proves that the relay took our NETINFO and opened the link. */
    const bool first_open = await_keepalive(first, 4, false);
    printf("first link: %s\n", first_open ? "open, authenticated" : "not open");

    tls_link second;
    open_authenticating(second, host, port, me.auth_cert, me.id_cert, nullptr);
    send_bytes(second, auth);
    const bool closed = relay_closes(second, 10);
    printf("replayed AUTHENTICATE: relay %s the second link\n", closed ? "closed" : "kept");
    return first_open && closed ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODE HOST PORT\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const char *host = argv[2];
    const int port = atoi(argv[3]);
    setvbuf(stdout, nullptr, _IONBF, 0);
    /* A relay that closes the link makes a write fail with a message, not end us silently. */
    signal(SIGPIPE, SIG_IGN);
    if (mode == "v1")
        return mode_v1(host, port);
    if (mode == "v2")
        return mode_v2(host, port);
    if (mode == "v3")
        return mode_v3(host, port);
    if (mode == "odd-versions")
        return mode_odd_versions(host, port);
    if (mode == "certs-expired")
        return mode_bad_certs(host, port, true);
    if (mode == "certs-badsig")
        return mode_bad_certs(host, port, false);
    if (mode == "auth-replay")
        return mode_auth_replay(host, port);
    fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
