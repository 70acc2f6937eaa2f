/*
 * Keeps IPv4, IPv6 and local-socket addresses in one tagged type and converts them to and from
 * sockaddrs, plain text, reverse-DNS names and address patterns. Literal parsing rests on
 * mox_inet_pton; mox_addr_parse adds brackets, the look-up functions add the resolver, and the
 * port functions split off a port before passing the host part down. IPv4 values stay in network
 * order inside the address and are turned to host order for shifts and range tests. The resolver,
 * interface and route queries run through function pointers held as static state, which tests can
 * replace.
 */
#define ADDRESS_PRIVATE
#include "common/address.h"

#include "common/binascii.h"
#include "common/compat_socket.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netdb.h>

/* ---- Construction and conversion ---- */

void mox_addr_make_unspec(mox_addr_t *a)
{
    // Clears the whole object and not just the family, so that no bytes of an earlier value stay
    // behind in the address part.
    memset(a, 0, sizeof(*a));
    a->family = AF_UNSPEC;
}

void mox_addr_make_null(mox_addr_t *a, sa_family_t family)
{
    memset(a, 0, sizeof(*a));
    a->family = family;
}

// v4addr is in network byte order and is stored unchanged. A host-order value has to go through
// htonl first, or the octets come out reversed on a little-endian machine.
void mox_addr_from_ipv4n(mox_addr_t *dest, uint32_t v4addr)
{
    mox_assert(dest);
    memset(dest, 0, sizeof(*dest));
    dest->family = AF_INET;
    dest->addr.in_addr.s_addr = v4addr;
}

// Reads exactly 16 bytes. They must not lie inside dest, because dest is cleared before they are
// copied.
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
    // Copying an address onto itself is allowed and does nothing; the test comes before memcpy,
    // which is undefined for overlapping objects.
    if (src == dest)
        return;
    mox_assert(src);
    mox_assert(dest);
    memcpy(dest, src, sizeof(*dest));
}

// Copies only the family and the bytes that family uses, leaving the rest of dest zero, whereas
// mox_addr_copy takes over every byte of src. Source and destination must differ, since clearing
// dest would otherwise wipe the source before it is read.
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

// Returns a heap object that the caller owns. With a null addr the address part stays all zero and
// only the port is set, in host order.
mox_addr_port_t *mox_addr_port_new(const mox_addr_t *addr, uint16_t port)
{
    auto *ap = static_cast<mox_addr_port_t *>(mox_malloc_zero(sizeof(mox_addr_port_t)));
    if (addr)
        mox_addr_copy(&ap->addr, addr);
    ap->port = port;
    return ap;
}

// Returns the number of bytes used in sa_out, or 0 when the family is neither IPv4 nor IPv6 or
// when len is too small for it. The first len bytes of sa_out are cleared in any case, so len must
// not exceed the real buffer. The port is passed in host order.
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

// Returns 0 for IPv4, IPv6 and AF_UNIX, and -1 with an unspecified address for other families.
// Only the family is kept for AF_UNIX, and the port stays 0. The full sockaddr_in or sockaddr_in6
// is read once the family matches, so a caller with a shorter buffer must check its length
// beforehand, as mox_addr_lookup does.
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

// Returns a new string that the caller frees, or null for a family it cannot print. The address is
// printed decorated, so that the port's colon stands apart from those of an IPv6 address: port 80
// on ::1 gives "[::1]:80".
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
    // Stopping after three digits bounds v by 999, so it cannot overflow before the range test.
    // "256" is read in full and then refused, while "1234" leaves its "4" for the caller to trip
    // over.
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

// Accepts four decimal octets and nothing else: no short forms such as "127.1", no hexadecimal, no
// blanks. Leading zeros are read as decimal, so "010" is 10. Returns 1 on success and 0 on
// failure, and addr is written only on success.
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
    // Copying the octets in text order yields network byte order on a machine of either
    // endianness.
    memcpy(&addr->s_addr, b, 4);
    return 1;
}

// Goes through a byte array for the same reason as mox_inet_aton: the octets lie in memory in the
// order they are printed. The result is that of mox_snprintf, which callers test for a negative
// value.
int mox_inet_ntoa(const struct in_addr *in, char *buf, size_t buf_len)
{
    uint8_t b[4];
    memcpy(b, &in->s_addr, 4);
    return mox_snprintf(buf, buf_len, "%d.%d.%d.%d", (int)b[0], (int)b[1], (int)b[2], (int)b[3]);
}

/* Parses IPv6 text into 16 bytes; true on success. See mox_inet_pton for the grammar. */
static bool parse_ipv6(const char *src, uint8_t out[16])
{
    // Groups are gathered from left to right in words as if "::" were not there, and gap_at
    // remembers where it stood. The zeros are put in only at the end, once the number of groups is
    // known.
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
        // A leading "::" is consumed here as a pair, because the loop below takes a colon only as
        // the second half of a "::" that follows a group.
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
        // At most four hex digits make a group, so v fits in 16 bits. A fifth digit is left in
        // place and fails the test for ':' further down.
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
        // Tested before the store, as words has room for just eight groups.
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

    // The IPv4 tail fills two groups. Without "::" the count has to be exactly 8; with it at most
    // 7, so that the gap stands for at least one zero group. "1:2:3:4:5:6:7::" passes with 7.
    // Either limit also leaves room in words for the two groups of the tail stored next.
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
        // The groups before the gap keep their places and those after it are pushed to the right
        // end. For "2001:db8::1" gap_at is 2 and n_after is 1, so the last group lands in full[7]
        // and full[2] to full[6] stay zero.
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

// Returns 1 on success, 0 for text that is no address of the family, and -1 for a family it does
// not know. dst must point to an in_addr or in6_addr to match af, and is left alone unless the
// result is 1. Brackets are not accepted here; mox_addr_parse strips them.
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
        // The strict comparison lets the first of several equally long runs of zeros win, so an
        // address has a single printed form.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is printed as "0"; only a run of two or more becomes "::".
    if (best_len < 2)
        best_start = -1;

    size_t off = 0;
    for (int i = 0; i < 8;) {
        if (i == best_start) {
            off += (size_t)snprintf(buf + off, buflen - off, "::");
            i += best_len;
            continue;
        }
        // The group right after the gap takes no separator, because "::" already ends in a colon.
        // 2001:db8::1 is put together from "2001", ":db8", "::" and "1".
        bool sep = i > 0 && i != best_start + best_len;
        off += (size_t)snprintf(buf + off, buflen - off, "%s%x", sep ? ":" : "", w[i]);
        ++i;
    }
}

// Returns dst, or null when the family is unknown or the text and its terminator do not fit in len
// bytes.
const char *mox_inet_ntop(int af, const void *src, char *dst, size_t len)
{
    if (af == AF_INET) {
        if (mox_inet_ntoa(static_cast<const struct in_addr *>(src), dst, len) < 0)
            return nullptr;
        return dst;
    } else if (af == AF_INET6) {
        /* "ffff:" eight times, or "::ffff:" and a full quad, fit easily. */
        char buf[64];
        // Formats into a local buffer first, so that dst is left untouched when the IPv6 text
        // turns out too long.
        format_ipv6(static_cast<const struct in6_addr *>(src)->s6_addr, buf, sizeof(buf));
        size_t n = strlen(buf);
        if (n + 1 > len)
            return nullptr;
        memcpy(dst, buf, n + 1);
        return dst;
    }
    return nullptr;
}

// Returns dest, or null when the text does not fit or the family has no text form. With decorate
// set, IPv6 gets square brackets; the other families are printed the same either way.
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
        // The shortest texts are "[::]" with 5 bytes and "::" with 3, terminators included. This
        // test also keeps the subtraction of 2 from len below from wrapping around.
        if (len < (decorate ? 5u : 3u))
            return nullptr;
        // Prints one byte into dest and withholds two bytes of room, which leaves space for both
        // brackets. A text of n characters fits only if n + 1 <= len - 2, so the terminator at
        // dest[n + 2] stays inside.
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

// Returns a new string that the caller frees, and never null: a family without a text form gives a
// fixed placeholder.
char *mox_dup_addr(const mox_addr_t *addr)
{
    char buf[MOX_ADDR_BUF_LEN];
    if (mox_addr_to_str(buf, addr, sizeof(buf), 0))
        return mox_strdup(buf);
    return mox_strdup("<unknown address type>");
}

// The result may point to a static buffer that the next call overwrites. Two calls in one log
// statement would therefore show the same address twice; use mox_dup_addr or a buffer of your own
// for the second.
const char *fmt_addr_impl(const mox_addr_t *addr, int decorate)
{
    static char buf[MOX_ADDR_BUF_LEN];
    if (!addr)
        return "<null>";
    if (mox_addr_to_str(buf, addr, sizeof(buf), decorate))
        return buf;
    return "???";
}

// Has its own static buffer, so it can be used next to fmt_addr_impl in one statement, but not
// twice. IPv6 comes out bracketed, as in "[2001:db8::1]:443".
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

// Takes host order like fmt_addr32, but returns a copy that the caller frees.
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
        // The IPv6 name has a fixed length, 32 nibbles with a dot each plus "ip6.arpa", or 64 + 8
        // = 72 characters. One test up front therefore covers every write through cp below.
        if (outlen < REVERSE_LOOKUP_NAME_BUF_LEN)
            return -1;
        const uint8_t *b = addr->addr.in6_addr.s6_addr;
        char *cp = out;
        // Goes from the last byte to the first, and within a byte from the low nibble to the high
        // one, so a final byte 0x1f starts the name with "f.1.".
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

// Reads a reverse-DNS name back into an address. Returns 1 on success, 0 when the text is no
// reverse name (nor, with accept_regular, a plain address), and -1 when it is malformed or of a
// family other than the one asked for. result may be null for a mere test, and is unspecified
// unless 1 is returned.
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
        // Bounds the copy into buf; a prefix that long could not be a dotted quad anyway.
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
            // Even positions hold the low nibble and odd ones the high nibble of the same byte: i
            // = 0 and 1 fill bytes[15], i = 30 and 31 fill bytes[0].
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
        // mox_addr_parse returns the family it found, which is what the comparison with family
        // relies on. It also takes bracketed text.
        int r = mox_addr_parse(&tmp, address);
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
    // Counts IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) as IPv4 too. After a true result, check
    // the family before reading the address: the mapped form keeps its IPv4 value in the last four
    // of 16 bytes.
    mox_assert(addr);
    if (addr->family == AF_INET)
        return 1;
    if (addr->family == AF_INET6) {
        static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return memcmp(addr->addr.in6_addr.s6_addr, mapped_prefix, 12) == 0;
    }
    return 0;
}

// An unspecified or local-socket address counts as null because it holds no IP at all. An unknown
// family is logged as a bug and reported as not null.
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
    /* The whole IPv4 multicast block, not only its first /8: 225.x to 239.x are just as
     * unfit to extend to or to publish. */
    if (a->family == AF_INET)
        return (mox_addr_to_ipv4h(a) >> 28) == 0xe; /* 224.0.0.0/4 */
    if (a->family == AF_INET6)
        return a->addr.in6_addr.s6_addr[0] == 0xff;
    return 0;
}

// Tells whether an address belongs to a private, loopback, link-local or null range. filename and
// lineno serve only the warning about a family that is not IP, for which the answer is 1, so such
// an address is treated as one not to be published.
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

// A null pointer is accepted and counts as invalid. Unspecified and local-socket addresses are
// invalid as well, since mox_addr_is_null holds for them.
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
    // Zero bits match every pair of addresses. The early return also keeps the shift below under
    // 32.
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
    // Called only for families that differ, so there is no result for equality; the numeric order
    // just makes sorting consistent.
    return f1 < f2 ? -1 : 1;
}

// Compares the first mbits bits and returns a negative, zero or positive value. mbits is counted
// on the scale of addr1's family, so the order of the arguments matters when the families differ.
// CMP_EXACT keeps the families apart, while the other mode treats an IPv4 address and its mapped
// IPv6 form as the same host.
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
            // Capping at 128 keeps the comparison inside the 16 address bytes.
            unsigned bits = mbits > 128 ? 128 : mbits;
            const uint8_t *a1 = addr1->addr.in6_addr.s6_addr;
            const uint8_t *a2 = addr2->addr.in6_addr.s6_addr;
            unsigned bytes = bits / 8;
            int r = mox_memcmp(a1, a2, bytes);
            if (r)
                return r;
            // The bits beyond the last whole byte are compared by shifting the others out. For
            // /35, four bytes are compared whole and then the top 3 bits of a1[4] and a2[4],
            // shifted right by 5. At 128 bits rest is 0, so index 16 is never read.
            unsigned rest = bits % 8;
            if (rest) {
                uint8_t b1 = (uint8_t)(a1[bytes] >> (8 - rest));
                uint8_t b2 = (uint8_t)(a2[bytes] >> (8 - rest));
                return cmp_u32(b1, b2);
            }
            return 0;
        }
        // Families without an IP value have nothing further to compare, so two unspecified or two
        // local-socket addresses are equal.
        default:
            return 0;
        }
    }

    if (how == CMP_EXACT)
        return cmp_family(f1, f2);

    if (mbits == 0)
        return 0;
    // The prefix length belongs to the IPv4 address here and is applied as it is. The 128 that
    // mox_addr_compare passes is cut to 32 by compare_v4_masked.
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

// A length of 128 covers a whole address of either family, since the IPv4 comparison caps it at
// 32.
int mox_addr_compare(const mox_addr_t *addr1, const mox_addr_t *addr2, mox_addr_comparison_t how)
{
    return mox_addr_compare_masked(addr1, addr2, 128, how);
}

// An IPv4 address is hashed over 4 bytes and its mapped IPv6 form over 16, so the two are
// different keys. A table using this hash has to compare its keys with CMP_EXACT.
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

/* ---- Address texts with brackets, host-and-port texts, look-ups ---- */

/* Longer than any address text, brackets included. */
static constexpr size_t ADDR_TEXT_MAX = 64;

// Reads a literal with or without square brackets and returns its family, or -1 with addr left
// unspecified. It does not resolve names, so it never blocks.
int mox_addr_parse(mox_addr_t *addr, const char *src)
{
    mox_assert(addr && src);
    mox_addr_make_unspec(addr);
    char buf[ADDR_TEXT_MAX];
    size_t len = strlen(src);
    if (len >= 2 && src[0] == '[') {
        /* Dropping the last character unchecked would read "[2001:db8::12" as 2001:db8::1. */
        if (src[len - 1] != ']' || len - 2 >= sizeof(buf))
            return -1;
        memcpy(buf, src + 1, len - 2);
        buf[len - 2] = '\0';
        src = buf;
    }
    struct in6_addr in6;
    struct in_addr in;
    // IPv6 is tried first, but the order does not affect the result: an IPv6 text needs a colon,
    // which no dotted quad has.
    if (mox_inet_pton(AF_INET6, src, &in6) == 1) {
        mox_addr_from_in6(addr, &in6);
        return AF_INET6;
    }
    if (mox_inet_pton(AF_INET, src, &in) == 1) {
        mox_addr_from_ipv4n(addr, in.s_addr);
        return AF_INET;
    }
    return -1;
}

static address_getaddrinfo_fn resolver_fn = getaddrinfo;
static address_freeaddrinfo_fn resolver_free_fn = freeaddrinfo;

// A null argument restores the system function. Replace both together, because a list has to be
// released by the function that goes with its allocator.
void address_set_resolver_for_testing(address_getaddrinfo_fn resolve,
                                      address_freeaddrinfo_fn release)
{
    resolver_fn = resolve ? resolve : getaddrinfo;
    resolver_free_fn = release ? release : freeaddrinfo;
}

// Returns 0 on success, 1 for a failure that may pass on a later try, and -1 for a lasting one.
// Literals are answered without the resolver; any other name may block. addr is unspecified unless
// 0 is returned.
int mox_addr_lookup(const char *name, sa_family_t family, mox_addr_t *addr)
{
    mox_assert(name);
    mox_assert(addr);
    mox_assert(family == AF_INET || family == AF_INET6 || family == AF_UNSPEC);
    mox_addr_make_unspec(addr);
    if (!*name)
        return -1;

    struct in_addr in;
    struct in6_addr in6;
    if (mox_inet_pton(AF_INET, name, &in) == 1) {
        // A literal of the wrong family fails at once instead of going to the resolver.
        if (family == AF_INET6)
            return -1;
        mox_addr_from_ipv4n(addr, in.s_addr);
        return 0;
    }
    if (mox_inet_pton(AF_INET6, name, &in6) == 1) {
        if (family == AF_INET)
            return -1;
        mox_addr_from_in6(addr, &in6);
        return 0;
    }

    /* The requested family does not narrow the question: callers asking for IPv4 take an IPv4
     * answer when the name has one, and check the family of what they get. */
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int err = resolver_fn(name, nullptr, &hints, &res);
    if (err != 0)
        return err == EAI_AGAIN ? 1 : -1;

    const struct addrinfo *v4 = nullptr, *v6 = nullptr;
    for (const struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (!ai->ai_addr)
            continue;
        // Keeps the first usable entry of each family. The length test is needed because
        // mox_addr_from_sockaddr reads the whole sockaddr_in or sockaddr_in6.
        if (ai->ai_family == AF_INET && !v4 && ai->ai_addrlen >= sizeof(struct sockaddr_in))
            v4 = ai;
        else if (ai->ai_family == AF_INET6 && !v6 && ai->ai_addrlen >= sizeof(struct sockaddr_in6))
            v6 = ai;
    }
    // IPv4 wins over IPv6 even if the resolver listed IPv6 first.
    const struct addrinfo *best = v4 ? v4 : v6;
    int result = -1;
    if (best && mox_addr_from_sockaddr(addr, best->ai_addr, nullptr) == 0)
        result = 0;
    else
        mox_addr_make_unspec(addr);
    // best points into the list, so this can only come after its address has been copied to addr.
    resolver_free_fn(res);
    return result;
}

// Writes the IPv4 address in host order, or 0 on failure. The return values are those of
// mox_addr_lookup, so 1 again means that a later try may succeed.
int mox_lookup_hostname(const char *name, uint32_t *addr)
{
    mox_assert(addr);
    *addr = 0;
    mox_addr_t a;
    int r = mox_addr_lookup(name, AF_INET, &a);
    if (r != 0)
        return r;
    // mox_addr_lookup may return an IPv6 address for a name that has no IPv4 one, in spite of the
    // family asked for.
    if (mox_addr_family(&a) != AF_INET)
        return -1;
    *addr = mox_addr_to_ipv4h(&a);
    return 0;
}

/* A port text of 1 .. 65535 with nothing after it. */
static bool parse_port_exact(const char *text, uint16_t *out)
{
    int ok = 0;
    long v = mox_parse_long(text, 10, 1, 65535, &ok, nullptr);
    if (!ok)
        return false;
    *out = (uint16_t)v;
    return true;
}

// Takes "host", "host:port" and the bracketed IPv6 forms, and resolves the host, so it may block.
// Without a port text *port_out is 0. Returns 0 or -1, and the temporary failure of
// mox_addr_lookup becomes -1 too.
int mox_addr_port_lookup(const char *s, mox_addr_t *addr_out, uint16_t *port_out)
{
    mox_assert(s);
    mox_assert(addr_out);
    mox_addr_make_unspec(addr_out);
    if (port_out)
        *port_out = 0;

    s = eat_whitespace(s);
    char *host;
    const char *port_text = nullptr;
    if (*s == '[') {
        const char *close = strchr(s, ']');
        if (!close)
            return -1;
        host = mox_strndup(s + 1, (size_t)(close - (s + 1)));
        if (close[1] == ':')
            port_text = close + 2;
    } else {
        // The first colon ends the host, so an IPv6 address needs its brackets: "2001:db8::1"
        // would be cut into host "2001" and port "db8::1", which is refused.
        const char *colon = strchr(s, ':');
        if (colon) {
            host = mox_strndup(s, (size_t)(colon - s));
            port_text = colon + 1;
        } else {
            host = mox_strdup(s);
        }
    }

    int result = -1;
    uint16_t port = 0;
    mox_addr_t addr;
    /* The port is checked first so that a bad text costs no blocking look-up. */
    if (port_text && !parse_port_exact(port_text, &port))
        goto done;
    if (mox_addr_lookup(host, AF_UNSPEC, &addr) != 0)
        goto done;
    mox_addr_copy(addr_out, &addr);
    if (port_out)
        *port_out = port;
    result = 0;
done:
    mox_free(host);
    return result;
}

// Splits "host[:port]" and, if addr is given, also resolves the host to an IPv4 address in host
// order. A null port_out means that a port is not allowed. On success *address is a new string
// that the caller frees; on failure it stays null. *port_out is 0 when no port was given.
int addr_port_lookup(int severity, const char *addrport, char **address, uint32_t *addr,
                     uint16_t *port_out)
{
    mox_assert(addrport);
    if (address)
        *address = nullptr;
    if (addr)
        *addr = 0;
    if (port_out)
        *port_out = 0;

    char *host;
    uint16_t port = 0;
    // The last colon is used here, so "[2001:db8::1]:80" splits in the right place. The host keeps
    // its brackets.
    const char *colon = strrchr(addrport, ':');
    if (colon) {
        host = mox_strndup(addrport, (size_t)(colon - addrport));
        if (!parse_port_exact(colon + 1, &port)) {
            log_fn(severity, LD_GENERAL, "Port %s out of range", escaped(colon + 1));
            mox_free(host);
            return -1;
        }
        if (!port_out) {
            /* escaped() has one slot; the second text needs its own copy. */
            char *whole = esc_for_log(addrport);
            log_fn(severity, LD_GENERAL, "Port %s given on %s when not required",
                   escaped(colon + 1), whole);
            mox_free(whole);
            mox_free(host);
            return -1;
        }
    } else {
        host = mox_strdup(addrport);
    }

    // Both the temporary and the lasting failure of the look-up end here as -1.
    if (addr && mox_lookup_hostname(host, addr) != 0) {
        log_fn(severity, LD_NET, "Couldn't look up %s", escaped(host));
        *addr = 0;
        mox_free(host);
        return -1;
    }
    // Ownership of host passes to the caller only when one asked for it; otherwise it is freed
    // here.
    if (address)
        *address = host;
    else
        mox_free(host);
    if (port_out)
        *port_out = port;
    return 0;
}

// Splits without resolving, as it passes a null addr on. The caller frees *address_out, which
// keeps any brackets the text had.
int mox_addr_port_split(int severity, const char *addrport, char **address_out, uint16_t *port_out)
{
    mox_assert(addrport);
    mox_assert(address_out);
    mox_assert(port_out);
    mox_addr_t tmp;
    /* A bare IPv6 address is full of colons, none of which starts a port. */
    if (mox_addr_parse(&tmp, addrport) == AF_INET6) {
        *port_out = 0;
        *address_out = mox_strdup(addrport);
        return 0;
    }
    return addr_port_lookup(severity, addrport, address_out, nullptr, port_out);
}

// Accepts only literal addresses, so there is no look-up. A negative default_port makes the port
// mandatory; otherwise it stands in for a missing one. On failure the address is unspecified and
// *port_out is 0.
int mox_addr_port_parse(int severity, const char *addrport, mox_addr_t *address_out,
                        uint16_t *port_out, int default_port)
{
    mox_assert(addrport);
    mox_assert(address_out);
    mox_assert(port_out);
    mox_addr_make_unspec(address_out);
    *port_out = 0;
    if (MOX_BUG(default_port > 65535))
        return -1;

    char *host = nullptr;
    uint16_t port = 0;
    if (mox_addr_port_split(severity, addrport, &host, &port) < 0)
        return -1;
    int result = -1;
    mox_addr_t addr;
    /* The splitter refuses a port text of 0, so 0 means that none was given. */
    if (port == 0) {
        if (default_port < 0)
            goto done;
        port = (uint16_t)default_port;
    }
    // mox_addr_parse strips the brackets that the splitter leaves on the host. A host name fails
    // here.
    if (mox_addr_parse(&addr, host) < 0)
        goto done;
    mox_addr_copy(address_out, &addr);
    *port_out = port;
    result = 0;
done:
    mox_free(host);
    return result;
}

// Reads "80", "80-443" or "*" into an inclusive range. A null or empty text means the same as "*",
// which is 1 to 65535. Both outputs are 0 after a failure.
int parse_port_range(const char *port, uint16_t *port_min_out, uint16_t *port_max_out)
{
    mox_assert(port_min_out);
    mox_assert(port_max_out);
    *port_min_out = 0;
    *port_max_out = 0;
    if (!port || !*port || !strcmp(port, "*")) {
        *port_min_out = 1;
        *port_max_out = 65535;
        return 0;
    }

    int ok = 0;
    char *next = nullptr;
    long low = mox_parse_long(port, 10, 0, 65535, &ok, &next);
    /* Anything after the number but a range's dash makes it no port: "80x" is not 80. */
    if (!ok || (*next && *next != '-')) {
        log_warn(LD_GENERAL, "Malformed port %s on address range; rejecting.", escaped(port));
        return -1;
    }
    // A single number is a range with equal ends: "80" gives 80 to 80, whereas "80-443" replaces
    // high with 443.
    long high = low;
    if (*next == '-') {
        const char *second = next + 1;
        high = mox_parse_long(second, 10, 1, 65535, &ok, &next);
        if (!ok || *next) {
            log_warn(LD_GENERAL, "Malformed port %s on address range; rejecting.", escaped(second));
            return -1;
        }
        if (high < low) {
            log_warn(LD_GENERAL, "Insane port range on address policy; rejecting.");
            return -1;
        }
    }
    if (low == 0)
        low = 1;
    *port_min_out = (uint16_t)low;
    *port_max_out = (uint16_t)high;
    return 0;
}

// Takes a host-order mask and returns its prefix length, or -1 if the one bits are not contiguous
// from the top. 0xffffff00 gives 24 and 0xff00ff00 gives -1.
int addr_mask_get_bits(uint32_t mask)
{
    if (mask == 0)
        return 0;
    if (mask == 0xffffffffu)
        return 32;
    // The lengths 0 and 32 are dealt with above, because a shift of 32 bits is undefined; here the
    // shift stays between 1 and 31.
    for (int bits = 1; bits < 32; ++bits) {
        if (mask == (0xffffffffu << (32 - bits)))
            return bits;
    }
    return -1;
}

/* Reads the mask text of a pattern whose address is addr. The prefix length, or -1 after a
 * warning. */
static int parse_pattern_mask(const char *s, const char *mask, const mox_addr_t *addr)
{
    const sa_family_t family = mox_addr_family(addr);
    int bits;
    size_t len = strlen(mask);
    if (strspn(mask, "0123456789") == len) {
        /* An empty mask text reads as 0. Anything over four digits is out of range anyway;
         * keep it from overflowing on the way to the message. */
        long v = 0;
        if (len > 4) {
            v = INT_MAX;
        } else if (len > 0) {
            int ok = 0;
            v = mox_parse_long(mask, 10, 0, 9999, &ok, nullptr);
            mox_assert(ok);
        }
        if (v > 128 || (family == AF_INET && v > 32)) {
            log_warn(LD_GENERAL, "Bad number of mask bits (%d) on address range; rejecting.",
                     (int)v);
            return -1;
        }
        bits = (int)v;
    } else {
        struct in_addr in;
        if (mox_inet_aton(mask, &in) != 1) {
            log_warn(LD_GENERAL, "Malformed mask on address range %s; rejecting.", escaped(s));
            return -1;
        }
        bits = addr_mask_get_bits(ntohl(in.s_addr));
        if (bits < 0) {
            log_warn(LD_GENERAL, "IPv4-style mask %s is not a prefix address; rejecting.",
                     escaped(mask));
            return -1;
        }
    }

    if (family == AF_INET6 && mox_addr_is_v4(addr)) {
        /* An IPv4-mapped address may carry an IPv4 prefix length (0 .. 32), moved under the
         * 96-bit mapped prefix, or a full IPv6 one (96 .. 128). Reducing every length modulo 32
         * would turn /32 and /128, a single host, into all of ::ffff:0:0/96. */
        if (bits > 32 && bits < 96) {
            log_warn(LD_GENERAL, "Bad mask bits %d for V4-mapped V6 address; rejecting.", bits);
            return -1;
        }
        if (bits <= 32)
            bits += 96;
    }
    return bits;
}

/* Splits copy, a pattern, in place into its address, mask and ports; *mask_out and *ports_out
 * are null for parts it lacks. An IPv6 address without brackets still parses when it has a
 * mask, since ports are looked for only after the mask. 0, or -1 after a warning. */
static int split_address_pattern(char *copy, char **address_out, char **mask_out, char **ports_out)
{
    char *address = copy;
    char *mask, *ports;
    if (copy[0] == '[') {
        char *close = strchr(copy, ']');
        if (!close) {
            log_warn(LD_GENERAL, "No closing IPv6 bracket in address pattern; rejecting.");
            return -1;
        }
        mask = strchr(close, '/');
        // Both searches start at the bracket and have to run before it is overwritten by a
        // terminator, which would end them at once. Starting there skips the colons of the address
        // itself.
        ports = strchr(mask ? mask : close, ':');
        *close = '\0';
        address = copy + 1;
    } else {
        mask = strchr(copy, '/');
        ports = strchr(mask ? mask : copy, ':');
    }
    if (ports)
        *ports++ = '\0';
    if (mask)
        *mask++ = '\0';
    *address_out = address;
    *mask_out = mask;
    *ports_out = ports;
    return 0;
}

/* Reads the address of a pattern into *addr: a literal, or a star that flags let stand for one
 * family or, as *covers_both says, for both (addr then stays unspecified). Sets *wildcard for a
 * star. 0, or -1 after a warning. */
static int parse_pattern_address(const char *address, unsigned flags, mox_addr_t *addr,
                                 bool *wildcard, bool *covers_both)
{
    if (!strcmp(address, "*")) {
        *wildcard = true;
        // Without TAPMP_FAMILY_STARS a plain star means IPv4 only, and TAPMP_STAR_IPV6_ONLY has no
        // effect.
        if ((flags & TAPMP_FAMILY_STARS) && !(flags & TAPMP_STAR_IPV4_ONLY)) {
            if (flags & TAPMP_STAR_IPV6_ONLY)
                mox_addr_make_null(addr, AF_INET6);
            else
                *covers_both = true;
        } else {
            mox_addr_make_null(addr, AF_INET);
        }
    } else if ((flags & TAPMP_FAMILY_STARS) && !strcmp(address, "*4")) {
        *wildcard = true;
        mox_addr_make_null(addr, AF_INET);
    } else if ((flags & TAPMP_FAMILY_STARS) && !strcmp(address, "*6")) {
        *wildcard = true;
        mox_addr_make_null(addr, AF_INET6);
    } else {
        struct in6_addr in6;
        struct in_addr in;
        if (mox_inet_pton(AF_INET6, address, &in6) == 1) {
            mox_addr_from_in6(addr, &in6);
        } else if (mox_inet_pton(AF_INET, address, &in) == 1) {
            mox_addr_from_ipv4n(addr, in.s_addr);
        } else {
            log_warn(LD_GENERAL, "Malformed IP %s in address pattern; rejecting.",
                     escaped(address));
            return -1;
        }
    }
    return 0;
}

/* The prefix length of pattern s, whose mask text is mask (null without one) and whose address
 * is addr: a mask only where the caller takes one and never on a star; a literal without one
 * covers its single host, a star without one gives 0. The length, or -1 after a warning. */
static int pattern_prefix_bits(const char *s, const char *mask, bool mask_wanted, bool wildcard,
                               const mox_addr_t *addr)
{
    if (mask && !mask_wanted) {
        log_warn(LD_GENERAL, "Unexpected mask in address %s; rejecting", escaped(s));
        return -1;
    }
    if (mask) {
        if (wildcard) {
            log_warn(LD_GENERAL, "Found bit prefix with wildcard address; rejecting");
            return -1;
        }
        return parse_pattern_mask(s, mask, addr);
    }
    // The length follows the family, so a single host is /32 for IPv4 and /128 for IPv6, mapped
    // addresses included.
    if (!wildcard)
        return mox_addr_family(addr) == AF_INET ? 32 : 128;
    return 0;
}

/* The port range of pattern s, whose port text is ports (null without one), into *lo and *hi:
 * refused where the caller takes no ports, and a range where it takes a single port. 0, or -1
 * after a warning. */
static int pattern_port_range(const char *s, const char *ports, bool ports_wanted,
                              bool range_wanted, uint16_t *lo, uint16_t *hi)
{
    if (!ports_wanted) {
        if (ports) {
            log_warn(LD_GENERAL, "Unexpected ports in address %s; rejecting", escaped(s));
            return -1;
        }
        return 0;
    }
    if (parse_port_range(ports, lo, hi) < 0)
        return -1;
    // A pattern without ports also ends here, because a missing port text reads as 1 to 65535. A
    // caller that takes a single port thus requires one.
    if (!range_wanted && *lo != *hi) {
        log_warn(LD_GENERAL, "Wanted one port from address range, but there are two.");
        return -1;
    }
    return 0;
}

// Parses "address[/mask][:ports]" and returns the address family, or -1 after a warning. Which
// parts are allowed follows from the outputs: a null maskbits_out forbids a mask, a null
// port_min_out forbids ports, and a null port_max_out allows just one port. AF_UNSPEC as the
// result means a star for both families. The outputs are filled in only after every part has been
// accepted.
int mox_addr_parse_mask_ports(const char *s, unsigned flags, mox_addr_t *addr_out,
                              maskbits_t *maskbits_out, uint16_t *port_min_out,
                              uint16_t *port_max_out)
{
    mox_assert(s);
    mox_assert(addr_out);
    mox_assert(!((flags & TAPMP_STAR_IPV4_ONLY) && (flags & TAPMP_STAR_IPV6_ONLY)));
    mox_addr_make_unspec(addr_out);
    if (maskbits_out)
        *maskbits_out = 0;
    if (port_min_out)
        *port_min_out = 0;
    if (port_max_out)
        *port_max_out = 0;

    const size_t len = strlen(s);
    if (len > MAX_ADDRESS_PATTERN_LEN) {
        log_warn(LD_GENERAL, "Impossibly long IP %s; rejecting", escaped(s));
        return -1;
    }
    char copy[MAX_ADDRESS_PATTERN_LEN + 1];
    // Splitting writes terminators into the text, so it works on a copy; s stays whole for the log
    // messages.
    memcpy(copy, s, len + 1);
    char *address, *mask, *ports;
    if (split_address_pattern(copy, &address, &mask, &ports) < 0)
        return -1;

    mox_addr_t addr;
    mox_addr_make_unspec(&addr);
    bool wildcard = false;
    bool covers_both = false;
    if (parse_pattern_address(address, flags, &addr, &wildcard, &covers_both) < 0)
        return -1;
    const int bits = pattern_prefix_bits(s, mask, maskbits_out != nullptr, wildcard, &addr);
    if (bits < 0)
        return -1;
    uint16_t lo = 0, hi = 0;
    if (pattern_port_range(s, ports, port_min_out != nullptr, port_max_out != nullptr, &lo, &hi) <
        0)
        return -1;

    /* Said only once the pattern is known to be good, so a bad one logs one line. The text
     * stands bare in its quotes; only one with a byte that is not printable is escaped. */
    if (covers_both)
        log_info(LD_GENERAL,
                 "'%s' expands into rules which apply to all IPv4 and IPv6 addresses. (Use "
                 "accept/reject *4:* for IPv4 or accept[6]/reject[6] *6:* for IPv6.)",
                 mox_strisprint(s) ? s : escaped(s));

    mox_addr_copy(addr_out, &addr);
    if (maskbits_out)
        *maskbits_out = (maskbits_t)bits;
    if (port_min_out)
        *port_min_out = lo;
    if (port_max_out && port_min_out)
        *port_max_out = hi;
    return mox_addr_family(addr_out);
}

// Equal length plus a matching end amounts to a comparison without regard to case, so "LocalHost"
// passes but "mylocalhost" does not. Names below .local match by their ending alone.
int mox_addr_hostname_is_local(const char *name)
{
    mox_assert(name);
    size_t len = strlen(name);
    return (len == strlen("localhost") && !strcasecmpend(name, "localhost")) ||
           (len == strlen("local") && !strcasecmpend(name, "local")) ||
           !strcasecmpend(name, ".local");
}

/* ---- The machine's own addresses ---- */

static address_interface_query_fn interface_query_fn = get_interface_addresses_raw;
static address_route_query_fn route_query_fn = get_interface_address6_via_udp_socket_hack;

// A null fn restores the system query. A replacement must return null or a list of heap-allocated
// addresses, because get_interface_address6_list frees the entries it drops and hands on the rest.
void address_set_interface_query_for_testing(address_interface_query_fn fn)
{
    interface_query_fn = fn ? fn : get_interface_addresses_raw;
}

void address_set_route_query_for_testing(address_route_query_fn fn)
{
    route_query_fn = fn ? fn : get_interface_address6_via_udp_socket_hack;
}

// Returns a list that the caller frees along with its entries, or null if the system query fails.
// An empty list is a valid answer. Loopback and internal addresses are still included;
// get_interface_address6_list filters them.
smartlist_t *get_interface_addresses_raw(int severity, sa_family_t family)
{
    struct ifaddrs *ifas = nullptr;
    if (getifaddrs(&ifas) < 0) {
        log_fn(severity, LD_NET, "Unable to call getifaddrs(): %s", mox_socket_strerror(errno));
        return nullptr;
    }
    smartlist_t *result = smartlist_new();
    for (const struct ifaddrs *i = ifas; i; i = i->ifa_next) {
        // getifaddrs also lists interfaces that have no address, with a null pointer here.
        if (!i->ifa_addr)
            continue;
        const sa_family_t f = i->ifa_addr->sa_family;
        if (f != AF_INET && f != AF_INET6)
            continue;
        if (family != AF_UNSPEC && f != family)
            continue;
        auto *a = static_cast<mox_addr_t *>(mox_malloc_zero(sizeof(mox_addr_t)));
        if (mox_addr_from_sockaddr(a, i->ifa_addr, nullptr) < 0) {
            mox_free_(a);
            continue;
        }
        smartlist_add(result, a);
    }
    freeifaddrs(ifas);
    return result;
}

// Finds the local address from which traffic to target would leave. Returns 0, or -1 with addr
// zeroed. target and addr must be different objects, since addr is cleared before target is read.
int udp_socket_local_address_toward(int severity, const mox_addr_t *target, mox_addr_t *addr)
{
    mox_assert(target);
    mox_assert(addr);
    memset(addr, 0, sizeof(*addr));

    struct sockaddr_storage remote;
    socklen_t remote_len = mox_addr_to_sockaddr(
        target, 9, reinterpret_cast<struct sockaddr *>(&remote), sizeof(remote));
    // sockaddr_storage has room for either family, so a length of 0 means that target is not an IP
    // address.
    if (MOX_BUG(remote_len == 0))
        return -1;

    /* Connecting a UDP socket sends nothing: it only asks the routing table which local
     * address traffic toward target would leave from. */
    mox_socket_t sock = mox_open_socket(remote.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (!SOCKET_OK(sock)) {
        log_fn(severity, LD_NET, "unable to create socket: %s", mox_socket_strerror(errno));
        return -1;
    }

    int result = -1;
    struct sockaddr_storage local;
    socklen_t local_len = sizeof(local);
    mox_addr_t found;
    if (mox_connect_socket(sock, reinterpret_cast<struct sockaddr *>(&remote), remote_len) < 0) {
        log_fn(severity, LD_NET, "connect() failed: %s", mox_socket_strerror(errno));
        goto done;
    }
    memset(&local, 0, sizeof(local));
    if (mox_getsockname(sock, reinterpret_cast<struct sockaddr *>(&local), &local_len) < 0) {
        log_fn(severity, LD_NET, "getsockname() to determine interface failed: %s",
               mox_socket_strerror(errno));
        goto done;
    }
    // A private address passes this test; whether one is acceptable is decided later by
    // interface_address_wanted.
    if (mox_addr_from_sockaddr(&found, reinterpret_cast<struct sockaddr *>(&local), nullptr) < 0 ||
        mox_addr_is_loopback(&found) || mox_addr_is_multicast(&found)) {
        log_fn(severity, LD_NET,
               "Address that we determined via UDP socket magic is unsuitable for public "
               "comms.");
        goto done;
    }
    mox_addr_copy(addr, &found);
    result = 0;
done:
    (void)mox_close_socket(sock);
    if (result < 0)
        memset(addr, 0, sizeof(*addr));
    return result;
}

// Picks a target of the wanted family and leaves the rest to udp_socket_local_address_toward.
// AF_UNSPEC is refused, so a caller that wants both families has to ask for each in turn.
int get_interface_address6_via_udp_socket_hack(int severity, sa_family_t family, mox_addr_t *addr)
{
    mox_assert(addr);
    memset(addr, 0, sizeof(*addr));
    /* Documentation addresses: routed through the default route like any public address. */
    mox_addr_t target;
    if (family == AF_INET) {
        mox_addr_from_ipv4h(&target, 0xc0000201u); /* 192.0.2.1 */
    } else if (family == AF_INET6) {
        static const uint8_t doc6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0, 0, 0, 1};
        mox_addr_from_ipv6_bytes(&target, doc6);
    } else {
        return -1;
    }
    return udp_socket_local_address_toward(severity, &target, addr);
}

/* Whether an interface address may stand in the list handed to callers. */
static bool interface_address_wanted(const mox_addr_t *a, int include_internal)
{
    if (mox_addr_is_loopback(a) || mox_addr_is_multicast(a))
        return false;
    return include_internal || !mox_addr_is_internal(a, 0);
}

// Never returns null: the list may be empty, and the caller releases it with
// free_interface_address6_list. include_internal decides whether private addresses stay, while
// loopback and multicast ones are dropped regardless.
smartlist_t *get_interface_address6_list(int severity, sa_family_t family, int include_internal)
{
    smartlist_t *addrs = interface_query_fn(severity, family);
    if (addrs) {
        SMARTLIST_FOREACH_BEGIN(addrs, mox_addr_t *, a)
        {
            if (!interface_address_wanted(a, include_internal)) {
                // The list holds only pointers, so an entry is freed before its slot is removed.
                // Keeping the order matters to get_interface_address6, which takes the first
                // public address.
                mox_free_(a);
                SMARTLIST_DEL_CURRENT_KEEPORDER(addrs, a);
            }
        }
        SMARTLIST_FOREACH_END(a);
        if (smartlist_len(addrs) > 0)
            return addrs;
    } else {
        addrs = smartlist_new();
    }

    /* Nothing usable on the interfaces: ask the routing table instead. */
    const sa_family_t families[] = {AF_INET, AF_INET6};
    for (sa_family_t f : families) {
        if (family != AF_UNSPEC && family != f)
            continue;
        mox_addr_t a;
        // The routing answer passes the same filter, so a host with only a private address gets an
        // empty list unless include_internal is set. The address is copied to the heap to match
        // the other entries.
        if (route_query_fn(severity, f, &a) == 0 && interface_address_wanted(&a, include_internal))
            smartlist_add(addrs, mox_memdup(&a, sizeof(a)));
    }
    return addrs;
}

// Frees the entries and then the list itself; null is allowed.
void free_interface_address6_list(smartlist_t *addrs)
{
    if (!addrs)
        return;
    SMARTLIST_FOREACH(addrs, mox_addr_t *, a, mox_free_(a));
    smartlist_free(addrs);
}

int get_interface_address6(int severity, sa_family_t family, mox_addr_t *addr)
{
    mox_assert(addr);
    memset(addr, 0, sizeof(*addr));
    smartlist_t *addrs = get_interface_address6_list(severity, family, 1);
    int result = -1;
    SMARTLIST_FOREACH_BEGIN(addrs, const mox_addr_t *, a)
    {
        /* The last one stays when every address is internal. */
        mox_addr_copy(addr, a);
        result = 0;
        if (!mox_addr_is_internal(a, 0))
            break;
    }
    SMARTLIST_FOREACH_END(a);
    free_interface_address6_list(addrs);
    return result;
}

// The IPv4 form of get_interface_address6, with the result in host order. *addr is 0 when -1 is
// returned.
int get_interface_address(int severity, uint32_t *addr)
{
    mox_assert(addr);
    *addr = 0;
    mox_addr_t a;
    int r = get_interface_address6(severity, AF_INET, &a);
    if (r == 0)
        *addr = mox_addr_to_ipv4h(&a);
    return r;
}
