/* The SOCKS server handshake. Each parse step looks at the contiguous front of the input buffer
 * and either asks for more bytes, consumes one negotiation message, or finishes the request. */
#define BUFFERS_PRIVATE
#define PROTO_SOCKS_PRIVATE
#include "or/mainloop/proto_socks.h"

#include "common/address.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/mainloop/buffers.h"
#include "or/config/config.h"
#include "or/control/control_events.h"
#include "or/or.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/mainloop/socks_request_st.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

static socks_address_is_mapped_fn address_is_mapped = nullptr;

void socks_set_address_is_mapped_fn(socks_address_is_mapped_fn fn)
{
    address_is_mapped = fn;
}

static int socks_address_is_mapped(const char *address)
{
    return address_is_mapped ? address_is_mapped(address) : 0;
}

#define SOCKS_DOCS_URL_TEXT "https://www.mox.example/docs/"
const char SOCKS_DNS_HELP_URL[] = SOCKS_DOCS_URL_TEXT "socks-and-dns.html";
const char SOCKS_DOCS_URL[] = SOCKS_DOCS_URL_TEXT;

/* Browsers pointed at the SOCKS port as if it were an HTTP proxy get this page. Its body must
 * stay above 512 bytes, or some browsers show their own error page instead. */
static const char SOCKS_HTTP_PAGE[] =
    "HTTP/1.0 501 Mox is not an HTTP Proxy\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n"
    "\r\n"
    "<html>\n"
    "<head>\n"
    "<title>Mox is not an HTTP Proxy</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Mox is not an HTTP Proxy</h1>\n"
    "<p>\n"
    "It appears you have configured your web browser to use Mox as an HTTP proxy.\n"
    "This is not correct: Mox is a SOCKS proxy, not an HTTP proxy.\n"
    "Please configure your client accordingly.\n"
    "</p>\n"
    "<p>\n"
    "See <a href=\"" SOCKS_DOCS_URL_TEXT "\">" SOCKS_DOCS_URL_TEXT "</a> for more information.\n"
    "<!-- Plus this comment, to make the body response more than 512 bytes, so      IE will be "
    "willing to display it. Comment comment comment comment      comment comment comment comment "
    "comment comment comment comment.-->\n"
    "</p>\n"
    "</body>\n"
    "</html>\n";
static_assert(sizeof(SOCKS_HTTP_PAGE) > 512 && sizeof(SOCKS_HTTP_PAGE) <= MAX_SOCKS_REPLY_LEN,
              "the page must be shown by browsers and fit the reply with its NUL");

/* Contiguous bytes the first parse step of a call asks for: every method list, credentials
 * message and SOCKS 5 request of ordinary length fits. */
static constexpr size_t SOCKS_FIRST_WANT = 128;
/* SOCKS 4 user ids and 4a host names must end within this many buffered bytes. */
static constexpr size_t SOCKS4_MAX_UNTERMINATED = 1024;
/* Version, command, port and IPv4 address of a SOCKS 4 request. */
static constexpr size_t SOCKS4_NETWORK_LEN = 8;
/* Version, command, reserved byte and address type of a SOCKS 5 request, plus its port. */
static constexpr size_t SOCKS5_FIXED_LEN = 6;
static constexpr size_t SOCKS5_IPV4_REQUEST_LEN = SOCKS5_FIXED_LEN + 4;
static constexpr size_t SOCKS5_IPV6_REQUEST_LEN = SOCKS5_FIXED_LEN + 16;
/* The next step after the credentials is a SOCKS 5 request: at least this much of it. */
static constexpr size_t SOCKS5_MIN_REQUEST_PEEK = 7;
/* Unknown protocols are shown to controllers by this many leading bytes. */
static constexpr size_t SOCKS_UNKNOWN_PROTOCOL_SHOWN = 8;
/* The longest escape of one byte: a backslash and three octal digits. */
static constexpr size_t SOCKS_ESCAPED_BYTE_MAX = 4;

/* Writes the n bytes at data, escaped as log text escapes them but without the surrounding
 * quotes, into out (room for n * SOCKS_ESCAPED_BYTE_MAX + 1). The bytes are a peer's: a NUL is
 * escaped too rather than ending the text, since a TLS hello carries one within its first
 * bytes and the controller is to see them all. */
static void escape_shown_bytes(const uint8_t *data, size_t n, char *out)
{
    char *o = out;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == 0) {
            memcpy(o, "\\000", SOCKS_ESCAPED_BYTE_MAX);
            o += SOCKS_ESCAPED_BYTE_MAX;
            continue;
        }
        const char c = (char)data[i];
        char *one = esc_for_log_len(&c, 1);
        const size_t inner = strlen(one) - 2; /* without its quotes */
        mox_assert(inner <= SOCKS_ESCAPED_BYTE_MAX);
        memcpy(o, one + 1, inner);
        o += inner;
        mox_free(one);
    }
    *o = '\0';
}

enum socks5_auth_method_t : uint8_t {
    SOCKS_NO_AUTH = 0x00,
    SOCKS_USER_PASS = 0x02,
    SOCKS_NO_ACCEPTABLE_METHOD = 0xFF,
};
/* The version byte of an RFC 1929 username/password message. */
static constexpr uint8_t SOCKS5_AUTH_VERSION = 0x01;

enum socks5_addr_type_t : uint8_t {
    SOCKS5_ATYPE_IPV4 = 0x01,
    SOCKS5_ATYPE_HOSTNAME = 0x03,
    SOCKS5_ATYPE_IPV6 = 0x04,
};

static inline uint16_t get_be16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return ntohs(v);
}
static inline uint32_t get_be32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return ntohl(v);
}

socks_request_t *socks_request_new(void)
{
    return static_cast<socks_request_t *>(mox_malloc_zero(sizeof(socks_request_t)));
}

/* The credentials may be a user's real login: nothing of them stays in freed memory. */
static void socks_wipe_and_free(char **p, size_t len)
{
    if (*p)
        memwipe(*p, 0x11, len);
    mox_free(*p);
}

void socks_request_free(socks_request_t *req)
{
    if (!req)
        return;
    socks_wipe_and_free(&req->username, req->usernamelen);
    socks_wipe_and_free(&req->password, req->passwordlen);
    memwipe(req, 0xCC, sizeof(socks_request_t));
    mox_free_(req);
}

/* Queues n bytes of reply behind what the caller has not sent yet: when a client sends several
 * handshake messages at once, each step's answer must reach it, in order. */
static void socks_reply_append(socks_request_t *req, const void *bytes, size_t n)
{
    if (MOX_BUG(req->replylen > MAX_SOCKS_REPLY_LEN))
        req->replylen = MAX_SOCKS_REPLY_LEN;
    const size_t room = MAX_SOCKS_REPLY_LEN - req->replylen;
    n = std::min(n, room);
    memcpy(req->reply + req->replylen, bytes, n);
    req->replylen += n;
}

/* A SOCKS 5 reply with the given status and an all-zero IPv4 address and port. */
static void socks_request_set_socks5_error(socks_request_t *req, socks5_reply_status_t reason)
{
    const uint8_t reply[10] = {5, (uint8_t)reason, 0, SOCKS5_ATYPE_IPV4, 0, 0, 0, 0, 0, 0};
    socks_reply_append(req, reply, sizeof(reply));
}

/* The page, its NUL included, cut short only if it would not fit behind a pending reply. */
static void socks_set_http_reply(socks_request_t *req)
{
    if (MOX_BUG(req->replylen >= MAX_SOCKS_REPLY_LEN))
        return;
    const size_t room = MAX_SOCKS_REPLY_LEN - req->replylen;
    const size_t n = std::min(sizeof(SOCKS_HTTP_PAGE) - 1, room - 1);
    memcpy(req->reply + req->replylen, SOCKS_HTTP_PAGE, n);
    req->reply[req->replylen + n] = '\0';
    req->replylen += n + 1;
}

/* Requests that name only an IP address may come from applications that resolved the name
 * themselves, in the clear. */
static void log_unsafe_socks_warning(int socks_protocol, const char *address, uint16_t port,
                                     int safe_socks)
{
    static ratelim_t socks_ratelim = RATELIM_INIT(5);
    if (!get_options()->WarnUnsafeSocks)
        return;
    if (safe_socks) {
        log_fn_ratelim(&socks_ratelim, LOG_WARN, LD_APP,
                       "Your application (using socks%d to port %d) is giving Mox only an IP "
                       "address. Applications that do DNS resolves themselves may leak "
                       "information. Consider using Socks4A (e.g. via privoxy or socat) "
                       "instead. For more information, please see %s. Rejecting.",
                       socks_protocol, (int)port, SOCKS_DNS_HELP_URL);
    }
    control_event_client_status(LOG_WARN, "DANGEROUS_SOCKS PROTOCOL=SOCKS%d ADDRESS=%s:%d",
                                socks_protocol, address, (int)port);
}

/* Asks the driver for at least n contiguous bytes before the next step. */
static int socks_need(size_t n, size_t *want_length_out)
{
    *want_length_out = n;
    return SOCKS_RESULT_MORE;
}

/* Wipes and replaces *field with a copy of the n bytes at src (null when n is 0). */
static void socks_store_credential(char **field, size_t oldlen, const uint8_t *src, size_t n)
{
    socks_wipe_and_free(field, oldlen);
    if (n > 0)
        *field = static_cast<char *>(mox_memdup_nulterm(src, n));
}

/* RFC 1929 username/password message, accepted whatever it holds. */
static int parse_socks5_userpass(const uint8_t *data, size_t datalen, socks_request_t *req,
                                 size_t *drain_out, size_t *want_length_out)
{
    const size_t usernamelen = data[1];
    if (datalen < 3 + usernamelen)
        return socks_need(3 + usernamelen, want_length_out);
    const size_t passwordlen = data[2 + usernamelen];
    if (datalen < 3 + usernamelen + passwordlen)
        return socks_need(3 + usernamelen + passwordlen, want_length_out);

    const uint8_t reply[2] = {SOCKS5_AUTH_VERSION, 0x00};
    socks_reply_append(req, reply, sizeof(reply));
    log_debug(LD_APP, "socks5: Accepted username/password without checking.");
    socks_store_credential(&req->username, req->usernamelen, data + 2, usernamelen);
    req->usernamelen = usernamelen;
    socks_store_credential(&req->password, req->passwordlen, data + 3 + usernamelen, passwordlen);
    req->passwordlen = (uint8_t)passwordlen;
    req->got_auth = 1;
    *drain_out = 3 + usernamelen + passwordlen;
    *want_length_out = SOCKS5_MIN_REQUEST_PEEK;
    return SOCKS_RESULT_MORE;
}

/* True when s holds a byte outside the printable range, or a double quote. */
static bool socks_address_is_malformed(const char *s)
{
    for (; *s; ++s) {
        if (!MOX_ISPRINT((unsigned char)*s) || *s == '"')
            return true;
    }
    return false;
}

static int parse_socks4(const uint8_t *data, size_t datalen, socks_request_t *req,
                        int log_sockstype, int safe_socks, size_t *drain_out,
                        size_t *want_length_out)
{
    req->socks_version = 4;
    if (datalen < SOCKS4_NETWORK_LEN)
        return socks_need(SOCKS4_NETWORK_LEN, want_length_out);

    req->command = data[1];
    if (req->command != SOCKS_CMD_CONNECT && req->command != SOCKS_CMD_RESOLVE) {
        log_warn(LD_APP, "socks4: command %d not recognized. Rejecting.", req->command);
        return SOCKS_RESULT_REFUSED;
    }
    req->port = get_be16(data + 2);
    const uint32_t destip = get_be32(data + 4);
    if ((!req->port && req->command != SOCKS_CMD_RESOLVE) || !destip) {
        log_warn(LD_APP, "socks4: Port or DestIP is zero. Rejecting.");
        return SOCKS_RESULT_REFUSED;
    }

    /* 0.0.0.x says that a host name follows the user id (4a). */
    const bool is_socks4a = destip < 256;
    char ipbuf[MAX_SOCKS_ADDR_LEN];
    if (!is_socks4a) {
        log_debug(LD_APP, "socks4: destip not in form 0.0.0.x.");
        struct in_addr in;
        in.s_addr = htonl(destip);
        if (mox_inet_ntoa(&in, ipbuf, sizeof(ipbuf)) < 0) {
            log_debug(LD_APP, "socks4 addr (%d bytes) too long. Rejecting.", (int)sizeof(ipbuf));
            return SOCKS_RESULT_REFUSED;
        }
        log_debug(LD_APP, "socks4: successfully read destip (%s)", safe_str_client(ipbuf));
    }

    const uint8_t *end = data + datalen;
    const uint8_t *username = data + SOCKS4_NETWORK_LEN;
    const auto *username_end =
        static_cast<const uint8_t *>(memchr(username, 0, (size_t)(end - username)));
    if (!username_end) {
        if (datalen >= SOCKS4_MAX_UNTERMINATED) {
            log_debug(LD_APP, "Socks4 user name too long; rejecting.");
            return SOCKS_RESULT_REFUSED;
        }
        log_debug(LD_APP, "socks4: Username not here yet.");
        return socks_need(datalen + SOCKS4_MAX_UNTERMINATED, want_length_out);
    }

    const uint8_t *last_nul = username_end;
    const uint8_t *hostname = nullptr;
    size_t hostnamelen = 0;
    if (is_socks4a) {
        hostname = username_end + 1;
        if (hostname == end) {
            log_debug(LD_APP, "socks4: No part of destaddr here yet.");
            return socks_need(datalen + SOCKS4_MAX_UNTERMINATED, want_length_out);
        }
        const auto *hostname_end =
            static_cast<const uint8_t *>(memchr(hostname, 0, (size_t)(end - hostname)));
        if (!hostname_end) {
            if (datalen >= SOCKS4_MAX_UNTERMINATED) {
                log_debug(LD_APP, "socks4: Destaddr too long.");
                return SOCKS_RESULT_REFUSED;
            }
            log_debug(LD_APP, "socks4: Destaddr not all here yet.");
            return socks_need(datalen + SOCKS4_MAX_UNTERMINATED, want_length_out);
        }
        hostnamelen = (size_t)(hostname_end - hostname);
        if (hostnamelen >= MAX_SOCKS_ADDR_LEN) {
            log_warn(LD_APP, "socks4: Destaddr too long. Rejecting.");
            return SOCKS_RESULT_REFUSED;
        }
        if (log_sockstype)
            log_notice(LD_APP,
                       "Your application (using socks4a to port %d) instructed Mox to take care "
                       "of the DNS resolution itself if necessary. This is good.",
                       (int)req->port);
        log_debug(LD_APP, "socks4: Everything is here. Success.");
        last_nul = hostname_end;
    } else {
        if (!socks_address_is_mapped(ipbuf)) {
            log_unsafe_socks_warning(4, ipbuf, req->port, safe_socks);
            if (safe_socks)
                return SOCKS_RESULT_REFUSED;
        }
        log_debug(LD_APP, "socks4: Everything is here. Success.");
    }

    if (is_socks4a) {
        memcpy(req->address, hostname, hostnamelen);
        req->address[hostnamelen] = '\0';
    } else {
        strlcpy(req->address, ipbuf, sizeof(req->address));
    }
    if (socks_address_is_malformed(req->address)) {
        log_warn(LD_PROTOCOL,
                 "Your application (using socks4 to port %d) gave Mox a malformed hostname: %s. "
                 "Rejecting the connection.",
                 (int)req->port, escaped_safe_str_client(req->address));
        return SOCKS_RESULT_REFUSED;
    }

    const size_t usernamelen = (size_t)(username_end - username);
    if (usernamelen > 0) {
        socks_store_credential(&req->username, req->usernamelen, username, usernamelen);
        req->usernamelen = usernamelen;
        req->got_auth = 1;
    }
    *drain_out = (size_t)(last_nul - data) + 1;
    return SOCKS_RESULT_DONE;
}

static int parse_socks5_methods(const uint8_t *data, size_t datalen, socks_request_t *req,
                                size_t *drain_out, size_t *want_length_out)
{
    const size_t nummethods = data[1];
    if (datalen < 2 + nummethods)
        return socks_need(2 + nummethods, want_length_out);
    if (!nummethods)
        return SOCKS_RESULT_REFUSED;

    const uint8_t *methods = data + 2;
    const bool have_no_auth = memchr(methods, SOCKS_NO_AUTH, nummethods) != nullptr;
    const bool have_user_pass = memchr(methods, SOCKS_USER_PASS, nummethods) != nullptr;
    uint8_t reply[2] = {5, SOCKS_NO_ACCEPTABLE_METHOD};
    if (have_user_pass && !(have_no_auth && req->socks_prefer_no_auth)) {
        req->auth_type = SOCKS_USER_PASS;
        reply[1] = SOCKS_USER_PASS;
        log_debug(LD_APP, "socks5: accepted method 2 (username/password)");
    } else if (have_no_auth) {
        reply[1] = SOCKS_NO_AUTH;
        log_debug(LD_APP, "socks5: accepted method 0 (no authentication)");
    }
    socks_reply_append(req, reply, sizeof(reply));
    *drain_out = 2 + nummethods;
    if (reply[1] == SOCKS_NO_ACCEPTABLE_METHOD) {
        log_warn(LD_APP, "socks5: offered methods don't include 'no auth' or "
                         "username/password. Rejecting.");
        return SOCKS_RESULT_REFUSED;
    }
    req->socks_version = 5;
    /* Whatever follows is the next message: parse it at once. */
    *want_length_out = 0;
    return SOCKS_RESULT_MORE;
}

static int parse_socks5_request(const uint8_t *data, size_t datalen, socks_request_t *req,
                                int log_sockstype, int safe_socks, size_t *drain_out,
                                size_t *want_length_out)
{
    if (req->auth_type != SOCKS_NO_AUTH && !req->got_auth) {
        log_warn(LD_APP, "socks5: negotiated authentication, but none provided");
        return SOCKS_RESULT_REFUSED;
    }
    log_debug(LD_APP, "socks5: checking request");
    if (datalen < SOCKS5_MIN_REQUEST_PEEK)
        return socks_need(SOCKS5_MIN_REQUEST_PEEK, want_length_out);

    req->command = data[1];
    if (req->command != SOCKS_CMD_CONNECT && req->command != SOCKS_CMD_RESOLVE &&
        req->command != SOCKS_CMD_RESOLVE_PTR) {
        socks_request_set_socks5_error(req, SOCKS5_COMMAND_NOT_SUPPORTED);
        log_warn(LD_APP, "socks5: command %d not recognized. Rejecting.", req->command);
        return SOCKS_RESULT_REFUSED;
    }

    const uint8_t atype = data[3];
    switch (atype) {
    case SOCKS5_ATYPE_HOSTNAME: {
        log_debug(LD_APP, "socks5: fqdn address type");
        if (req->command == SOCKS_CMD_RESOLVE_PTR) {
            socks_request_set_socks5_error(req, SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED);
            log_warn(LD_APP, "socks5 received RESOLVE_PTR command with hostname type. "
                             "Rejecting.");
            return SOCKS_RESULT_REFUSED;
        }
        const size_t len = data[4];
        if (datalen < SOCKS5_FIXED_LEN + 1 + len)
            return socks_need(SOCKS5_FIXED_LEN + 1 + len, want_length_out);
        static_assert(MAX_SOCKS_ADDR_LEN > 255, "a length byte's worth of name must fit");
        memcpy(req->address, data + 5, len);
        req->address[len] = '\0';
        req->port = get_be16(data + 5 + len);
        *drain_out = SOCKS5_FIXED_LEN + 1 + len;

        if (string_is_valid_ipv4_address(req->address) ||
            string_is_valid_ipv6_address(req->address)) {
            log_unsafe_socks_warning(5, req->address, req->port, safe_socks);
            if (safe_socks) {
                socks_request_set_socks5_error(req, SOCKS5_NOT_ALLOWED);
                return SOCKS_RESULT_REFUSED;
            }
        } else if (!string_is_valid_hostname(req->address)) {
            socks_request_set_socks5_error(req, SOCKS5_GENERAL_ERROR);
            log_warn(LD_PROTOCOL,
                     "Your application (using socks5 to port %d) gave Mox a malformed hostname: "
                     "%s. Rejecting the connection.",
                     (int)req->port, escaped_safe_str_client(req->address));
            return SOCKS_RESULT_REFUSED;
        }
        if (log_sockstype)
            log_notice(LD_APP,
                       "Your application (using socks5 to port %d) instructed Mox to take care "
                       "of the DNS resolution itself if necessary. This is good.",
                       (int)req->port);
        return SOCKS_RESULT_DONE;
    }
    case SOCKS5_ATYPE_IPV4:
    case SOCKS5_ATYPE_IPV6: {
        log_debug(LD_APP, "socks5: ipv4 address type");
        const bool v4 = atype == SOCKS5_ATYPE_IPV4;
        const size_t reqlen = v4 ? SOCKS5_IPV4_REQUEST_LEN : SOCKS5_IPV6_REQUEST_LEN;
        if (datalen < reqlen)
            return socks_need(reqlen, want_length_out);
        mox_addr_t destaddr;
        if (v4)
            mox_addr_from_ipv4h(&destaddr, get_be32(data + 4));
        else
            mox_addr_from_ipv6_bytes(&destaddr, data + 4);
        char tmpbuf[MAX_SOCKS_ADDR_LEN];
        if (!mox_addr_to_str(tmpbuf, &destaddr, sizeof(tmpbuf), 1)) {
            socks_request_set_socks5_error(req, SOCKS5_GENERAL_ERROR);
            log_warn(LD_APP, "socks5 IP takes %d bytes, which doesn't fit in %d. Rejecting.",
                     (int)sizeof(tmpbuf) + 1, MAX_SOCKS_ADDR_LEN);
            return SOCKS_RESULT_REFUSED;
        }
        strlcpy(req->address, tmpbuf, sizeof(req->address));
        req->port = get_be16(data + reqlen - 2);
        *drain_out = reqlen;
        if (req->command == SOCKS_CMD_RESOLVE_PTR)
            return SOCKS_RESULT_DONE;
        if (!socks_address_is_mapped(req->address)) {
            log_unsafe_socks_warning(5, req->address, req->port, safe_socks);
            if (safe_socks) {
                socks_request_set_socks5_error(req, SOCKS5_NOT_ALLOWED);
                return SOCKS_RESULT_REFUSED;
            }
        }
        return SOCKS_RESULT_DONE;
    }
    default:
        socks_request_set_socks5_error(req, SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED);
        log_warn(LD_APP, "socks5: unsupported address type %d. Rejecting.", atype);
        return SOCKS_RESULT_REFUSED;
    }
}

/* One parse step over datalen contiguous bytes: a SOCKS_RESULT_* value, the count to remove from
 * the front in *drain_out, and in *want_length_out how many contiguous bytes the next step would
 * like to see. Asking for more always means asking for more than datalen, which the driver relies
 * on to end its loop. */
static int parse_socks(const char *data_, size_t datalen, socks_request_t *req, int log_sockstype,
                       int safe_socks, size_t *drain_out, size_t *want_length_out)
{
    const auto *data = reinterpret_cast<const uint8_t *>(data_);
    *drain_out = 0;
    *want_length_out = 0;
    mox_assert(datalen >= 2);

    if (req->socks_version == 5 && !req->got_auth) {
        if (data[0] == SOCKS5_AUTH_VERSION)
            return parse_socks5_userpass(data, datalen, req, drain_out, want_length_out);
        if (req->auth_type == SOCKS_USER_PASS) {
            log_warn(LD_APP, "Socks5 username/password version %d not recognized; rejecting.",
                     data[0]);
            return SOCKS_RESULT_REFUSED;
        }
    }

    const int version = (int)(int8_t)data[0];
    switch (version) {
    case 4:
        return parse_socks4(data, datalen, req, log_sockstype, safe_socks, drain_out,
                            want_length_out);
    case 5:
        if (req->socks_version == 0)
            return parse_socks5_methods(data, datalen, req, drain_out, want_length_out);
        return parse_socks5_request(data, datalen, req, log_sockstype, safe_socks, drain_out,
                                    want_length_out);
    case 'C': /* CONNECT */
    case 'G': /* GET */
    case 'H': /* HEAD */
    case 'P': /* POST, PUT */
        socks_set_http_reply(req);
        [[fallthrough]];
    default: {
        log_warn(LD_APP, "Socks version %d not recognized. (Mox is not an http proxy.)", version);
        char shown[SOCKS_UNKNOWN_PROTOCOL_SHOWN * SOCKS_ESCAPED_BYTE_MAX + 1];
        escape_shown_bytes(data, std::min(datalen, SOCKS_UNKNOWN_PROTOCOL_SHOWN), shown);
        control_event_client_status(LOG_WARN, "SOCKS_UNKNOWN_PROTOCOL DATA=\"%s\"", shown);
        return SOCKS_RESULT_REFUSED;
    }
    }
}

int fetch_from_buf_socks(buf_t *buf, socks_request_t *req, int log_sockstype, int safe_socks)
{
    if (buf_datalen(buf) < 2)
        return SOCKS_RESULT_MORE;

    size_t want_length = SOCKS_FIRST_WANT;
    int res;
    for (;;) {
        buf_pullup(buf, std::max<size_t>(want_length, 2));
        mox_assert(buf->head && buf->head->datalen >= 2);
        const size_t seen = buf->head->datalen;
        size_t drain = 0;
        res = parse_socks(buf->head->data, seen, req, log_sockstype, safe_socks, &drain,
                          &want_length);
        mox_assert(drain <= seen);
        if (drain)
            buf_remove_from_front(buf, drain);
        if (res != SOCKS_RESULT_MORE)
            break;
        const size_t left = buf_datalen(buf);
        if (left < 2)
            break;
        /* With nothing consumed, go on only while the step saw fewer bytes than it wants and
         * more are buffered: a request that spans chunks and has fully arrived must be parsed
         * now, since no further bytes may ever come to trigger another call. Each such round
         * shows the step strictly more bytes. */
        if (!drain && (seen >= want_length || seen >= left))
            break;
    }
    return res;
}

/* ---- Reply texts ---- */

const char *socks4_response_code_to_string(uint8_t code)
{
    switch (code) {
    case 0x5a:
        return "connection accepted";
    case 0x5b:
        return "server rejected connection";
    case 0x5c:
        return "server cannot connect to identd on this client";
    case 0x5d:
        return "user id does not match identd";
    default:
        return "invalid SOCKS 4 response code";
    }
}

const char *socks5_response_code_to_string(uint8_t code)
{
    static const char *const texts[] = {
        "connection accepted",
        "general SOCKS server failure",
        "connection not allowed by ruleset",
        "Network unreachable",
        "Host unreachable",
        "Connection refused",
        "TTL expired",
        "Command not supported",
        "Address type not supported",
    };
    static_assert(sizeof(texts) / sizeof(texts[0]) == 9, "one text per SOCKS 5 code 0..8");
    if (code < sizeof(texts) / sizeof(texts[0]))
        return texts[code];
    return "unknown reason";
}
