/* The initiator's end of a link, written against the TLS library alone, for the test programs
 * that speak to a running mox relay from outside: TCP and TLS set-up, cells cut from the stream
 * as a link of a given protocol cuts them, and an anonymous client's v3 handshake. Every wait is
 * bounded; a failure that leaves nothing to test ends the program. */
#ifndef MOX_TEST_INTEGRATION_LINK_CLIENT_H
#define MOX_TEST_INTEGRATION_LINK_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace link_client
{

using bytes = std::string;
using clk = std::chrono::steady_clock;

[[noreturn]] inline void die(const char *what)
{
    fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    ERR_print_errors_fp(stderr);
    exit(1);
}

inline void put16(bytes &b, uint16_t v)
{
    b += (char)(v >> 8);
    b += (char)(v & 0xff);
}
inline void put32(bytes &b, uint32_t v)
{
    put16(b, (uint16_t)(v >> 16));
    put16(b, (uint16_t)v);
}
inline uint16_t get16(const bytes &b, size_t off)
{
    return (uint16_t)((uint8_t)b[off] << 8 | (uint8_t)b[off + 1]);
}
inline uint32_t get32(const bytes &b, size_t off)
{
    return (uint32_t)get16(b, off) << 16 | get16(b, off + 2);
}

struct tls_link {
    tls_link() = default;
    tls_link(const tls_link &) = delete;
    tls_link &operator=(const tls_link &) = delete;
    int fd = -1;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    bytes in;           /* received and not yet taken */
    bytes sent_log;     /* handshake cells sent, as digested */
    bytes received_log; /* handshake cells received, as digested */
    int wide = 0;
    ~tls_link()
    {
        if (ssl)
            SSL_free(ssl);
        if (ctx)
            SSL_CTX_free(ctx);
        if (fd >= 0)
            close(fd);
    }
};

inline int tcp_connect(const char *host, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        die("socket");
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host, &sin.sin_addr) != 1)
        die("the host must be an IPv4 address");
    if (connect(fd, (sockaddr *)&sin, sizeof(sin)) < 0)
        die("connect");
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

/* Opens TLS offering ciphers (null: the library's defaults), presenting chain when given. */
inline void tls_open(tls_link &l, const char *host, int port, const char *ciphers,
                     X509 *cert = nullptr, EVP_PKEY *key = nullptr, X509 *extra = nullptr)
{
    l.fd = tcp_connect(host, port);
    l.ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(l.ctx, 0);
    SSL_CTX_set_max_proto_version(l.ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(l.ctx, SSL_VERIFY_NONE, nullptr);
    if (ciphers && !SSL_CTX_set_cipher_list(l.ctx, ciphers))
        die("cipher list");
    if (cert && (!SSL_CTX_use_certificate(l.ctx, cert) || !SSL_CTX_use_PrivateKey(l.ctx, key)))
        die("client certificate");
    if (extra && !SSL_CTX_add1_chain_cert(l.ctx, extra))
        die("client chain");
    l.ssl = SSL_new(l.ctx);
    SSL_set_fd(l.ssl, l.fd);
    if (SSL_connect(l.ssl) != 1)
        die("TLS handshake");
}

inline void send_bytes(tls_link &l, const bytes &b)
{
    if (SSL_write(l.ssl, b.data(), (int)b.size()) != (int)b.size())
        die("TLS write");
}

/* Reads until at least n bytes are buffered; false when the relay closed or the time ran out. */
inline bool fill(tls_link &l, size_t n, int seconds = 10)
{
    const auto deadline = clk::now() + std::chrono::seconds(seconds);
    char buf[16384];
    while (l.in.size() < n) {
        if (clk::now() > deadline)
            return false;
        const int r = SSL_read(l.ssl, buf, sizeof(buf));
        if (r <= 0) {
            const int e = SSL_get_error(l.ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                continue;
            ERR_clear_error();
            return false;
        }
        l.in.append(buf, (size_t)r);
    }
    return true;
}

struct cell {
    uint32_t circ_id = 0;
    uint8_t command = 0;
    bytes payload;
    bytes wire;
};

inline bool is_var(uint8_t command, int link_proto)
{
    return command == 7 || (link_proto >= 3 && command >= 128);
}

/* The next cell, cut as a link of that protocol cuts it; false when none arrived in time. */
inline bool next_cell(tls_link &l, int link_proto, cell &out, int seconds = 10)
{
    const size_t idlen = link_proto >= 4 ? 4 : 2;
    if (!fill(l, idlen + 1, seconds))
        return false;
    out.circ_id = idlen == 4 ? get32(l.in, 0) : get16(l.in, 0);
    out.command = (uint8_t)l.in[idlen];
    size_t total;
    if (is_var(out.command, link_proto)) {
        if (!fill(l, idlen + 3, seconds))
            return false;
        total = idlen + 3 + get16(l.in, idlen + 1);
        if (!fill(l, total, seconds))
            return false;
        out.payload = l.in.substr(idlen + 3, total - idlen - 3);
    } else {
        total = idlen + 1 + 509;
        if (!fill(l, total, seconds))
            return false;
        out.payload = l.in.substr(idlen + 1, 509);
    }
    out.wire = l.in.substr(0, total);
    l.in.erase(0, total);
    return true;
}

inline bytes var_cell(int wide, uint8_t command, const bytes &payload)
{
    bytes b;
    wide ? put32(b, 0) : put16(b, 0);
    b += (char)command;
    put16(b, (uint16_t)payload.size());
    return b + payload;
}

inline bytes fixed_cell(int wide, uint8_t command, const bytes &payload, uint32_t circ_id = 0)
{
    bytes b;
    wide ? put32(b, circ_id) : put16(b, (uint16_t)circ_id);
    b += (char)command;
    bytes p = payload;
    p.resize(509, '\0');
    return b + p;
}

/* A NETINFO body naming 127.0.0.1 as the relay's address, with no clock and no own address. */
inline bytes netinfo_body()
{
    bytes b;
    put32(b, 0);
    b += "\x04\x04\x7f\x00\x00\x01";
    b += '\0';
    return b;
}

/* The relay's cells after our VERSIONS, read into l; false when one is missing. A relay under
 * the sanitizers on a loaded machine can take many seconds to sign its side. */
inline bool read_responder_cells(tls_link &l, bytes *certs_payload)
{
    constexpr int seconds = 30;
    cell c;
    if (!next_cell(l, 0, c, seconds) || c.command != 7)
        return false;
    l.received_log += c.wire;
    l.wide = 1;
    const uint8_t expected[] = {129, 130, 8};
    for (uint8_t want : expected) {
        if (!next_cell(l, 4, c, seconds) || c.command != want)
            return false;
        if (want != 8)
            l.received_log += c.wire;
        if (want == 129 && certs_payload)
            *certs_payload = c.payload;
    }
    return true;
}

inline void send_versions_v3(tls_link &l)
{
    bytes versions;
    put16(versions, 3);
    put16(versions, 4);
    const bytes cell_bytes = var_cell(0, 7, versions);
    l.sent_log += cell_bytes;
    send_bytes(l, cell_bytes);
}

/* An anonymous client's v3 link, open once our NETINFO is sent (link protocol 4). */
inline void open_anonymous_v3(tls_link &l, const char *host, int port)
{
    tls_open(l, host, port, nullptr);
    send_versions_v3(l);
    if (!read_responder_cells(l, nullptr))
        die("the relay's VERSIONS, CERTS, AUTH_CHALLENGE and NETINFO");
    send_bytes(l, fixed_cell(1, 8, netinfo_body()));
}

} // namespace link_client

#endif
