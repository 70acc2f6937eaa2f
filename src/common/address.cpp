#include "common/address.h"

#include "common/binascii.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"

#include <cstdio>
#include <cstring>

/* ---- Construction and conversion ---- */

void mox_addr_make_unspec(mox_addr_t *a)
{
    memset(a, 0, sizeof(*a));
    a->family = AF_UNSPEC;
}

void mox_addr_make_null(mox_addr_t *a, sa_family_t family)
{
    memset(a, 0, sizeof(*a));
    a->family = family;
}

void mox_addr_from_ipv4n(mox_addr_t *dest, uint32_t v4addr)
{
    mox_assert(dest);
    memset(dest, 0, sizeof(*dest));
    dest->family = AF_INET;
    dest->addr.in_addr.s_addr = v4addr;
}

void mox_addr_from_ipv6_bytes(mox_addr_t *dest, const uint8_t *ipv6_bytes)
{
    mox_assert(dest);
    mox_assert(ipv6_bytes);
    memset(dest, 0, sizeof(*dest));
    dest->family = AF_INET6;
    memcpy(dest->addr.in6_addr.s6_addr, ipv6_bytes, 16);
}

void mox_addr_from_in6(mox_addr_t *dest, const struct in6_addr *in6)
{
    mox_assert(in6);
    mox_addr_from_ipv6_bytes(dest, in6->s6_addr);
}

void mox_addr_copy(mox_addr_t *dest, const mox_addr_t *src)
{
    if (src == dest)
        return;
    mox_assert(src);
    mox_assert(dest);
    memcpy(dest, src, sizeof(*dest));
}

void mox_addr_copy_tight(mox_addr_t *dest, const mox_addr_t *src)
{
    mox_assert(src != dest);
    mox_assert(src);
    mox_assert(dest);
    memset(dest, 0, sizeof(*dest));
    dest->family = src->family;
    switch (src->family) {
    case AF_INET:
        dest->addr.in_addr.s_addr = src->addr.in_addr.s_addr;
        break;
    case AF_INET6:
        memcpy(dest->addr.in6_addr.s6_addr, src->addr.in6_addr.s6_addr, 16);
        break;
    default:
        break;
    }
}

mox_addr_port_t *mox_addr_port_new(const mox_addr_t *addr, uint16_t port)
{
    auto *ap = static_cast<mox_addr_port_t *>(mox_malloc_zero(sizeof(mox_addr_port_t)));
    if (addr)
        mox_addr_copy(&ap->addr, addr);
    ap->port = port;
    return ap;
}

socklen_t mox_addr_to_sockaddr(const mox_addr_t *a, uint16_t port, struct sockaddr *sa_out,
                               socklen_t len)
{
    memset(sa_out, 0, len);
    sa_family_t family = mox_addr_family(a);
    if (family == AF_INET) {
        struct sockaddr_in sin;
        if (len < sizeof(sin))
            return 0;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = a->addr.in_addr.s_addr;
        memcpy(sa_out, &sin, sizeof(sin));
        return sizeof(sin);
    } else if (family == AF_INET6) {
        struct sockaddr_in6 sin6;
        if (len < sizeof(sin6))
            return 0;
        memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        memcpy(&sin6.sin6_addr, &a->addr.in6_addr, sizeof(sin6.sin6_addr));
        memcpy(sa_out, &sin6, sizeof(sin6));
        return sizeof(sin6);
    }
    return 0;
}

int mox_addr_from_sockaddr(mox_addr_t *a, const struct sockaddr *sa, uint16_t *port_out)
{
    mox_assert(a);
    mox_assert(sa);
    memset(a, 0, sizeof(*a));
    if (port_out)
        *port_out = 0;

    /* The caller's buffer may be any sockaddr type: copy out instead of casting in place. */
    if (sa->sa_family == AF_INET) {
        struct sockaddr_in sin;
        memcpy(&sin, sa, sizeof(sin));
        mox_addr_from_ipv4n(a, sin.sin_addr.s_addr);
        if (port_out)
            *port_out = ntohs(sin.sin_port);
        return 0;
    } else if (sa->sa_family == AF_INET6) {
        struct sockaddr_in6 sin6;
        memcpy(&sin6, sa, sizeof(sin6));
        mox_addr_from_in6(a, &sin6.sin6_addr);
        if (port_out)
            *port_out = ntohs(sin6.sin6_port);
        return 0;
    } else if (sa->sa_family == AF_UNIX) {
        a->family = AF_UNIX;
        return 0;
    }
    mox_addr_make_unspec(a);
    return -1;
}

char *mox_sockaddr_to_str(const struct sockaddr *sa)
{
    if (sa->sa_family == AF_UNSPEC)
        return mox_strdup("unspec");
    /* A local socket has neither a path we keep nor a port. */
    if (sa->sa_family == AF_UNIX)
        return mox_strdup("AF_UNIX");

    mox_addr_t addr;
    uint16_t port;
    char buf[MOX_ADDR_BUF_LEN];
    if (mox_addr_from_sockaddr(&addr, sa, &port) < 0)
        return nullptr;
    if (!mox_addr_to_str(buf, &addr, sizeof(buf), 1))
        return nullptr;
    char *result = nullptr;
    mox_asprintf(&result, "%s:%d", buf, (int)port);
    return result;
}

/* ---- Text ---- */

/* Reads one to three decimal digits with a value of at most 255; advances *sp past them. */
static bool parse_octet(const char **sp, uint8_t *out)
{
    const char *s = *sp;
    unsigned v = 0;
    int n = 0;
    while (n < 3 && s[n] >= '0' && s[n] <= '9') {
        v = v * 10 + (unsigned)(s[n] - '0');
        ++n;
    }
    if (n == 0 || v > 255)
        return false;
    *out = (uint8_t)v;
    *sp = s + n;
    return true;
}

int mox_inet_aton(const char *str, struct in_addr *addr)
{
    uint8_t b[4];
    const char *s = str;
    for (int i = 0; i < 4; ++i) {
        if (!parse_octet(&s, &b[i]))
            return 0;
        if (i < 3) {
            if (*s != '.')
                return 0;
            ++s;
        }
    }
    /* A fourth number of more than three digits lands here on its fourth digit. */
    if (*s != '\0')
        return 0;
    memcpy(&addr->s_addr, b, 4);
    return 1;
}

int mox_inet_ntoa(const struct in_addr *in, char *buf, size_t buf_len)
{
    uint8_t b[4];
    memcpy(b, &in->s_addr, 4);
    return mox_snprintf(buf, buf_len, "%d.%d.%d.%d", (int)b[0], (int)b[1], (int)b[2], (int)b[3]);
}

/* Parses IPv6 text into 16 bytes; true on success. See mox_inet_pton for the grammar. */
static bool parse_ipv6(const char *src, uint8_t out[16])
{
    uint16_t words[8] = {0};
    int n_words = 0;
    int gap_at = -1; /* index in words where "::" stood */
    const char *end;
    uint8_t v4[4];
    bool have_v4 = false;

    const char *dot = strchr(src, '.');
    if (dot) {
        if (dot == src)
            return false;
        const char *eow = dot;
        while (eow > src && eow[-1] >= '0' && eow[-1] <= '9')
            --eow;
        if (eow == src || eow[-1] != ':')
            return false;
        struct in_addr in;
        if (!mox_inet_aton(eow, &in))
            return false;
        memcpy(v4, &in.s_addr, 4);
        have_v4 = true;
        end = eow; /* the groups part keeps its final ':' */
    } else {
        end = src + strlen(src);
    }

    if (src == end)
        return false;

    const char *p = src;
    if (p[0] == ':') {
        if (end - p < 2 || p[1] != ':')
            return false; /* a single leading ':' */
        gap_at = 0;
        p += 2;
    }
    while (p < end) {
        if (*p == ':') {
            /* Only reachable right after a group's ':', so this is a "::". */
            if (gap_at >= 0)
                return false;
            gap_at = n_words;
            ++p;
            continue;
        }
        unsigned v = 0;
        int nd = 0;
        while (p < end && nd < 4) {
            int d = hex_decode_digit(*p);
            if (d < 0)
                break;
            v = (v << 4) | (unsigned)d;
            ++nd;
            ++p;
        }
        if (nd == 0)
            return false;
        if (n_words == 8)
            return false;
        words[n_words++] = (uint16_t)v;
        if (p == end)
            break;
        if (*p != ':')
            return false; /* a fifth digit, "0x", or any other character */
        ++p;
        /* A group's ':' at the very end of the text must lead into the embedded IPv4 part;
         * after "::" nothing needs to follow. */
        if (p == end && !have_v4)
            return false;
    }

    int total = n_words + (have_v4 ? 2 : 0);
    if (gap_at < 0) {
        if (total != 8)
            return false;
    } else if (total > 7) {
        return false;
    }
    if (have_v4) {
        words[n_words++] = (uint16_t)((v4[0] << 8) | v4[1]);
        words[n_words++] = (uint16_t)((v4[2] << 8) | v4[3]);
    }

    uint16_t full[8] = {0};
    if (gap_at < 0) {
        memcpy(full, words, sizeof(full));
    } else {
        int n_after = n_words - gap_at;
        for (int i = 0; i < gap_at; ++i)
            full[i] = words[i];
        for (int i = 0; i < n_after; ++i)
            full[8 - n_after + i] = words[gap_at + i];
    }
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = (uint8_t)(full[i] >> 8);
        out[2 * i + 1] = (uint8_t)(full[i] & 0xff);
    }
    return true;
}

int mox_inet_pton(int af, const char *src, void *dst)
{
    if (af == AF_INET) {
        return mox_inet_aton(src, static_cast<struct in_addr *>(dst));
    } else if (af == AF_INET6) {
        uint8_t bytes[16];
        if (!parse_ipv6(src, bytes))
            return 0;
        memcpy(static_cast<struct in6_addr *>(dst)->s6_addr, bytes, 16);
        return 1;
    }
    return -1;
}

/* Prints IPv6 bytes into buf, which holds the longest form. */
static void format_ipv6(const uint8_t *b, char *buf, size_t buflen)
{
    uint16_t w[8];
    for (int i = 0; i < 8; ++i)
        w[i] = (uint16_t)((b[2 * i] << 8) | b[2 * i + 1]);

    if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 &&
        ((w[5] == 0 && w[6] && w[7]) || w[5] == 0xffff)) {
        if (w[5] == 0)
            snprintf(buf, buflen, "::%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
        else
            snprintf(buf, buflen, "::%x:%d.%d.%d.%d", w[5], b[12], b[13], b[14], b[15]);
        return;
    }

    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (w[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && w[j] == 0)
            ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2)
        best_start = -1;

    size_t off = 0;
    for (int i = 0; i < 8;) {
        if (i == best_start) {
            off += (size_t)snprintf(buf + off, buflen - off, "::");
            i += best_len;
            continue;
        }
        bool sep = i > 0 && i != best_start + best_len;
        off += (size_t)snprintf(buf + off, buflen - off, "%s%x", sep ? ":" : "", w[i]);
        ++i;
    }
}

const char *mox_inet_ntop(int af, const void *src, char *dst, size_t len)
{
    if (af == AF_INET) {
        if (mox_inet_ntoa(static_cast<const struct in_addr *>(src), dst, len) < 0)
            return nullptr;
        return dst;
    } else if (af == AF_INET6) {
        /* "ffff:" eight times, or "::ffff:" and a full quad, fit easily. */
        char buf[64];
        format_ipv6(static_cast<const struct in6_addr *>(src)->s6_addr, buf, sizeof(buf));
        size_t n = strlen(buf);
        if (n + 1 > len)
            return nullptr;
        memcpy(dst, buf, n + 1);
        return dst;
    }
    return nullptr;
}

const char *mox_addr_to_str(char *dest, const mox_addr_t *addr, size_t len, int decorate)
{
    mox_assert(addr && dest);
    const char *ptr = nullptr;
    switch (mox_addr_family(addr)) {
    case AF_INET:
        if (len < 8)
            return nullptr;
        ptr = mox_inet_ntop(AF_INET, &addr->addr.in_addr, dest, len);
        break;
    case AF_INET6:
        if (len < (decorate ? 5u : 3u))
            return nullptr;
        if (decorate)
            ptr = mox_inet_ntop(AF_INET6, &addr->addr.in6_addr, dest + 1, len - 2);
        else
            ptr = mox_inet_ntop(AF_INET6, &addr->addr.in6_addr, dest, len);
        if (ptr && decorate) {
            size_t n = strlen(dest + 1);
            dest[0] = '[';
            dest[n + 1] = ']';
            dest[n + 2] = '\0';
            ptr = dest;
        }
        break;
    case AF_UNIX:
        if (len < sizeof("AF_UNIX"))
            return nullptr;
        memcpy(dest, "AF_UNIX", sizeof("AF_UNIX"));
        ptr = dest;
        break;
    default:
        return nullptr;
    }
    return ptr;
}

char *mox_dup_addr(const mox_addr_t *addr)
{
    char buf[MOX_ADDR_BUF_LEN];
    if (mox_addr_to_str(buf, addr, sizeof(buf), 0))
        return mox_strdup(buf);
    return mox_strdup("<unknown address type>");
}

const char *fmt_addr_impl(const mox_addr_t *addr, int decorate)
{
    static char buf[MOX_ADDR_BUF_LEN];
    if (!addr)
        return "<null>";
    if (mox_addr_to_str(buf, addr, sizeof(buf), decorate))
        return buf;
    return "???";
}

const char *fmt_addrport(const mox_addr_t *addr, uint16_t port)
{
    /* The address, ':' and five digits. */
    static char buf[MOX_ADDR_BUF_LEN + 6];
    char addrbuf[MOX_ADDR_BUF_LEN];
    const char *a;
    if (!addr)
        a = "<null>";
    else if (mox_addr_to_str(addrbuf, addr, sizeof(addrbuf), 1))
        a = addrbuf;
    else
        a = "???";
    (void)mox_snprintf(buf, sizeof(buf), "%s:%u", a, (unsigned)port);
    return buf;
}

const char *fmt_addr32(uint32_t addr)
{
    static char buf[INET_NTOA_BUF_LEN];
    struct in_addr in;
    in.s_addr = htonl(addr);
    (void)mox_inet_ntoa(&in, buf, sizeof(buf));
    return buf;
}

char *mox_dup_ip(uint32_t addr)
{
    char buf[INET_NTOA_BUF_LEN];
    struct in_addr in;
    in.s_addr = htonl(addr);
    (void)mox_inet_ntoa(&in, buf, sizeof(buf));
    return mox_strdup(buf);
}

int mox_addr_to_PTR_name(char *out, size_t outlen, const mox_addr_t *addr)
{
    mox_assert(out);
    mox_assert(addr);
    if (addr->family == AF_INET) {
        uint8_t b[4];
        memcpy(b, &addr->addr.in_addr.s_addr, 4);
        return mox_snprintf(out, outlen, "%d.%d.%d.%d.in-addr.arpa", (int)b[3], (int)b[2],
                            (int)b[1], (int)b[0]);
    } else if (addr->family == AF_INET6) {
        static const char hex[] = "0123456789abcdef";
        if (outlen < REVERSE_LOOKUP_NAME_BUF_LEN)
            return -1;
        const uint8_t *b = addr->addr.in6_addr.s6_addr;
        char *cp = out;
        for (int i = 15; i >= 0; --i) {
            *cp++ = hex[b[i] & 0x0f];
            *cp++ = '.';
            *cp++ = hex[b[i] >> 4];
            *cp++ = '.';
        }
        memcpy(cp, "ip6.arpa", sizeof("ip6.arpa"));
        return (int)(REVERSE_LOOKUP_NAME_BUF_LEN - 1);
    }
    return -1;
}

/* An address with optional brackets, IPv6 tried first. The family, or -1. */
static int parse_plain_address(mox_addr_t *addr, const char *src)
{
    char *copy = nullptr;
    size_t len = strlen(src);
    if (len >= 2 && src[0] == '[') {
        copy = mox_strndup(src + 1, len - 2);
        src = copy;
    }
    struct in6_addr in6;
    struct in_addr in;
    int result = -1;
    if (mox_inet_pton(AF_INET6, src, &in6) > 0) {
        mox_addr_from_in6(addr, &in6);
        result = AF_INET6;
    } else if (mox_inet_pton(AF_INET, src, &in) > 0) {
        mox_addr_from_ipv4n(addr, in.s_addr);
        result = AF_INET;
    }
    mox_free(copy);
    return result;
}

int mox_addr_parse_PTR_name(mox_addr_t *result, const char *address, int family, int accept_regular)
{
    mox_assert(address);
    if (result)
        mox_addr_make_unspec(result);

    static const char v4_suffix[] = ".in-addr.arpa";
    static const char v6_suffix[] = ".ip6.arpa";
    size_t len = strlen(address);

    if (!strcasecmpend(address, v4_suffix)) {
        if (family == AF_INET6)
            return -1;
        char buf[INET_NTOA_BUF_LEN];
        if (len < sizeof(v4_suffix) - 1)
            return -1;
        size_t prefix_len = len - (sizeof(v4_suffix) - 1);
        if (prefix_len >= sizeof(buf))
            return -1;
        memcpy(buf, address, prefix_len);
        buf[prefix_len] = '\0';
        struct in_addr in;
        if (!mox_inet_aton(buf, &in))
            return -1;
        uint8_t b[4], r[4];
        memcpy(b, &in.s_addr, 4);
        for (int i = 0; i < 4; ++i)
            r[i] = b[3 - i];
        uint32_t n;
        memcpy(&n, r, 4);
        if (result)
            mox_addr_from_ipv4n(result, n);
        return 1;
    }

    if (!strcasecmpend(address, v6_suffix)) {
        if (family == AF_INET)
            return -1;
        /* 32 nibbles, each followed by '.', then "ip6.arpa". */
        if (len != REVERSE_LOOKUP_NAME_BUF_LEN - 1)
            return -1;
        uint8_t bytes[16] = {0};
        for (int i = 0; i < 32; ++i) {
            int d = hex_decode_digit(address[2 * i]);
            if (d < 0 || address[2 * i + 1] != '.')
                return -1;
            /* Least significant nibble first. */
            int byte = 15 - i / 2;
            if (i % 2 == 0)
                bytes[byte] |= (uint8_t)d;
            else
                bytes[byte] |= (uint8_t)(d << 4);
        }
        if (result)
            mox_addr_from_ipv6_bytes(result, bytes);
        return 1;
    }

    if (accept_regular) {
        mox_addr_t tmp;
        int r = parse_plain_address(&tmp, address);
        if (r < 0)
            return 0;
        if (r != family && family != AF_UNSPEC)
            return -1;
        if (result)
            mox_addr_copy(result, &tmp);
        return 1;
    }
    return 0;
}

/* ---- Tests ---- */

int mox_addr_is_v4(const mox_addr_t *addr)
{
    mox_assert(addr);
    if (addr->family == AF_INET)
        return 1;
    if (addr->family == AF_INET6) {
        static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return memcmp(addr->addr.in6_addr.s6_addr, mapped_prefix, 12) == 0;
    }
    return 0;
}

int mox_addr_is_null(const mox_addr_t *addr)
{
    mox_assert(addr);
    switch (addr->family) {
    case AF_UNSPEC:
    case AF_UNIX:
        return 1;
    case AF_INET:
        return addr->addr.in_addr.s_addr == 0;
    case AF_INET6: {
        static const uint8_t zero[16] = {0};
        return memcmp(addr->addr.in6_addr.s6_addr, zero, 16) == 0;
    }
    default:
        log_warn(LD_BUG, "Called with unknown address family %d", (int)addr->family);
        return 0;
    }
}

int mox_addr_is_loopback(const mox_addr_t *addr)
{
    mox_assert(addr);
    switch (addr->family) {
    case AF_INET:
        return (mox_addr_to_ipv4h(addr) >> 24) == 127;
    case AF_INET6: {
        static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return memcmp(addr->addr.in6_addr.s6_addr, one, 16) == 0;
    }
    default:
        return 0;
    }
}

int mox_addr_is_multicast(const mox_addr_t *a)
{
    mox_assert(a);
    if (a->family == AF_INET)
        return (mox_addr_to_ipv4h(a) >> 28) == 0xe; /* 224.0.0.0/4 */
    if (a->family == AF_INET6)
        return a->addr.in6_addr.s6_addr[0] == 0xff;
    return 0;
}

int mox_addr_is_internal_(const mox_addr_t *addr, int for_listening, const char *filename,
                          int lineno)
{
    mox_assert(addr);
    if (mox_addr_is_v4(addr)) {
        uint32_t a =
            addr->family == AF_INET ? mox_addr_to_ipv4h(addr) : mox_addr_to_mapped_ipv4h(addr);
        if (for_listening && a == 0)
            return 0;
        return (a >> 24) == 0 ||      /* 0.0.0.0/8 */
               (a >> 24) == 10 ||     /* 10.0.0.0/8 */
               (a >> 24) == 127 ||    /* 127.0.0.0/8 */
               (a >> 16) == 0xa9fe || /* 169.254.0.0/16 */
               (a >> 20) == 0xac1 ||  /* 172.16.0.0/12 */
               (a >> 16) == 0xc0a8;   /* 192.168.0.0/16 */
    }
    if (addr->family == AF_INET6) {
        const uint8_t *b = addr->addr.in6_addr.s6_addr;
        if (for_listening && mox_addr_is_null(addr))
            return 0;
        if ((b[0] & 0xfe) == 0xfc) /* fc00::/7 */
            return 1;
        if (b[0] == 0xfe && (b[1] & 0x80)) /* fe80::/9: link- and site-local */
            return 1;
        static const uint8_t zero15[15] = {0};
        if (memcmp(b, zero15, 15) == 0 && (b[15] == 0 || b[15] == 1)) /* :: and ::1 */
            return 1;
        return 0;
    }
    log_warn(LD_BUG, "mox_addr_is_internal() called from %s:%d with a non-IP address of type %d",
             filename, lineno, (int)addr->family);
    return 1;
}

int mox_addr_is_valid(const mox_addr_t *addr, int for_listening)
{
    if (!addr)
        return 0;
    if (for_listening && addr->family == AF_INET && addr->addr.in_addr.s_addr == 0)
        return 1;
    return !mox_addr_is_null(addr);
}

int mox_addr_is_valid_ipv4n(uint32_t v4n_addr, int for_listening)
{
    return for_listening || v4n_addr != 0;
}

int mox_port_is_valid(uint16_t port, int for_listening)
{
    return for_listening || port != 0;
}

/* ---- Comparison and hashing ---- */

static int cmp_u32(uint32_t a, uint32_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

/* The top mbits bits (at most 32) of two host-order IPv4 values. */
static int compare_v4_masked(uint32_t a1, uint32_t a2, unsigned mbits)
{
    if (mbits == 0)
        return 0;
    if (mbits > 32)
        mbits = 32;
    unsigned shift = 32 - mbits;
    /* A shift by 32 would be undefined; mbits is at least 1 here. */
    return cmp_u32(a1 >> shift, a2 >> shift);
}

static int cmp_family(sa_family_t f1, sa_family_t f2)
{
    return f1 < f2 ? -1 : 1;
}

int mox_addr_compare_masked(const mox_addr_t *addr1, const mox_addr_t *addr2, maskbits_t mbits,
                            mox_addr_comparison_t how)
{
    mox_assert(addr1 && addr2);
    sa_family_t f1 = addr1->family, f2 = addr2->family;

    if (f1 == f2) {
        switch (f1) {
        case AF_INET:
            return compare_v4_masked(mox_addr_to_ipv4h(addr1), mox_addr_to_ipv4h(addr2), mbits);
        case AF_INET6: {
            unsigned bits = mbits > 128 ? 128 : mbits;
            const uint8_t *a1 = addr1->addr.in6_addr.s6_addr;
            const uint8_t *a2 = addr2->addr.in6_addr.s6_addr;
            unsigned bytes = bits / 8;
            int r = mox_memcmp(a1, a2, bytes);
            if (r)
                return r;
            unsigned rest = bits % 8;
            if (rest) {
                uint8_t b1 = (uint8_t)(a1[bytes] >> (8 - rest));
                uint8_t b2 = (uint8_t)(a2[bytes] >> (8 - rest));
                return cmp_u32(b1, b2);
            }
            return 0;
        }
        default:
            return 0;
        }
    }

    if (how == CMP_EXACT)
        return cmp_family(f1, f2);

    if (mbits == 0)
        return 0;
    if (f1 == AF_INET && f2 == AF_INET6 && mox_addr_is_v4(addr2))
        return compare_v4_masked(mox_addr_to_ipv4h(addr1), mox_addr_to_mapped_ipv4h(addr2), mbits);
    if (f1 == AF_INET6 && f2 == AF_INET && mox_addr_is_v4(addr1)) {
        /* The mapped prefix of the first address counts as matching. */
        if (mbits <= 96)
            return 0;
        return compare_v4_masked(mox_addr_to_mapped_ipv4h(addr1), mox_addr_to_ipv4h(addr2),
                                 mbits - 96u);
    }
    return cmp_family(f1, f2);
}

int mox_addr_compare(const mox_addr_t *addr1, const mox_addr_t *addr2, mox_addr_comparison_t how)
{
    return mox_addr_compare_masked(addr1, addr2, 128, how);
}

uint64_t mox_addr_hash(const mox_addr_t *addr)
{
    switch (addr->family) {
    case AF_INET:
        return siphash24g(&addr->addr.in_addr.s_addr, 4);
    case AF_INET6:
        return siphash24g(addr->addr.in6_addr.s6_addr, 16);
    case AF_UNSPEC:
        return MOX_ADDR_UNSPEC_HASH;
    default:
        return 0;
    }
}
