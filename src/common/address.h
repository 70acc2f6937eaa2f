/* The network address record: conversions to and from socket addresses and text, the
 * classification tests, comparison under a prefix mask, and hashing. */
#ifndef MOX_COMMON_ADDRESS_H
#define MOX_COMMON_ADDRESS_H

#include "common/util.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

/* An IPv4 or IPv6 address. `family` holds the platform's address-family values (AF_UNSPEC,
 * AF_UNIX, AF_INET, AF_INET6); unused bytes are always zero, so whole records compare and hash
 * by their bytes. An AF_UNIX record carries no path. */
struct mox_addr_t {
    sa_family_t family;
    union {
        uint32_t dummy_;
        struct in_addr in_addr;   /* network byte order */
        struct in6_addr in6_addr; /* network byte order */
    } addr;
};

/* An address with a port in host byte order. */
struct mox_addr_port_t {
    mox_addr_t addr;
    uint16_t port;
};

/* A prefix length in bits. */
typedef uint8_t maskbits_t;

enum mox_addr_comparison_t {
    CMP_EXACT = 0,    /* different families never match; families order the result */
    CMP_SEMANTIC = 1, /* an IPv4 address matches its IPv4-mapped IPv6 form */
};

/* Room for any address text, IPv6 in brackets included, with its terminator. */
constexpr size_t MOX_ADDR_BUF_LEN = 48;
/* Room for a dotted IPv4 quad with its terminator. */
constexpr size_t INET_NTOA_BUF_LEN = 16;
/* Room for the longest reverse-lookup name (IPv6) with its terminator. */
constexpr size_t REVERSE_LOOKUP_NAME_BUF_LEN = 73;
/* The hash of every AF_UNSPEC record. */
constexpr uint64_t MOX_ADDR_UNSPEC_HASH = 0x4E4D5342u;

/* ---- Construction and conversion ---- */

/* Zeroes the record (AF_UNSPEC). */
void mox_addr_make_unspec(mox_addr_t *a);
/* Zeroes the record and sets `family`: the "any" address of that family. */
void mox_addr_make_null(mox_addr_t *a, sa_family_t family);
/* AF_INET from a network-order value. */
void mox_addr_from_ipv4n(mox_addr_t *dest, uint32_t v4addr);
/* AF_INET from a host-order value. */
static inline void mox_addr_from_ipv4h(mox_addr_t *dest, uint32_t v4addr)
{
    mox_addr_from_ipv4n(dest, htonl(v4addr));
}
/* AF_INET6 from 16 bytes in network order. */
void mox_addr_from_ipv6_bytes(mox_addr_t *dest, const uint8_t *ipv6_bytes);
void mox_addr_from_in6(mox_addr_t *dest, const struct in6_addr *in6);
/* Copies the whole record; dest may be src. */
void mox_addr_copy(mox_addr_t *dest, const mox_addr_t *src);
/* Copies only the family and the 4 or 16 address bytes into a zeroed dest (dest != src). */
void mox_addr_copy_tight(mox_addr_t *dest, const mox_addr_t *src);
/* A new zeroed record holding a copy of addr (when given) and port; caller frees with
 * mox_free. */
mox_addr_port_t *mox_addr_port_new(const mox_addr_t *addr, uint16_t port);

/* Zeroes `len` bytes of sa_out and fills it from a and port (host order). Returns the size
 * written (sizeof(sockaddr_in) or sizeof(sockaddr_in6)), or 0 for another family or a buffer
 * too small. */
MOX_MUST_CHECK socklen_t mox_addr_to_sockaddr(const mox_addr_t *a, uint16_t port,
                                              struct sockaddr *sa_out, socklen_t len);
/* Zeroes a and fills it from sa; *port_out (when given) gets the port in host order, 0 when
 * there is none. 0 for IPv4, IPv6 and local sockets (AF_UNIX, no port); -1 and AF_UNSPEC for
 * any other family. */
MOX_MUST_CHECK int mox_addr_from_sockaddr(mox_addr_t *a, const struct sockaddr *sa,
                                          uint16_t *port_out);
/* "unspec" for family 0, "AF_UNIX" for a local socket, otherwise "address:port" with IPv6 in
 * brackets; null when sa cannot be read. Caller frees. */
char *mox_sockaddr_to_str(const struct sockaddr *sa);

/* ---- Text ---- */

/* Dotted IPv4 only: four decimal numbers of one to three digits, each at most 255, nothing
 * else. 1 with *addr set (network order), else 0 and *addr untouched. */
MOX_MUST_CHECK int mox_inet_aton(const char *str, struct in_addr *addr);
/* "%d.%d.%d.%d" into buf; the length written, or -1 when it did not fit. */
int mox_inet_ntoa(const struct in_addr *in, char *buf, size_t buf_len);
/* Parses IPv4 (src is an in_addr) or IPv6 (an in6_addr) text into dst. 1 parsed, 0 malformed
 * (dst untouched), -1 for another family. */
MOX_MUST_CHECK int mox_inet_pton(int af, const char *src, void *dst);
/* Prints an in_addr (AF_INET) or in6_addr (AF_INET6) into dst. dst, or null when the text does
 * not fit into len bytes or the family is neither. */
const char *mox_inet_ntop(int af, const void *src, char *dst, size_t len);
/* The text of addr into dest (IPv6 in brackets when decorate is set; "AF_UNIX" for a local
 * socket). dest, or null when it does not fit or the family has no text. */
const char *mox_addr_to_str(char *dest, const mox_addr_t *addr, size_t len, int decorate);
/* The undecorated text, or "<unknown address type>". Caller frees. */
char *mox_dup_addr(const mox_addr_t *addr);
/* The text of addr, "<null>" for a null addr, "???" when it has none. Borrowed; valid until
 * the next call; event-loop thread only. */
const char *fmt_addr_impl(const mox_addr_t *addr, int decorate);
#define fmt_addr(a) fmt_addr_impl((a), 0)
#define fmt_and_decorate_addr(a) fmt_addr_impl((a), 1)
/* "address:port" with IPv6 in brackets. Borrowed; valid until the next call; event-loop
 * thread only. */
const char *fmt_addrport(const mox_addr_t *addr, uint16_t port);
/* A host-order IPv4 value as a dotted quad. Borrowed; valid until the next call; event-loop
 * thread only. */
const char *fmt_addr32(uint32_t addr);
/* A host-order IPv4 value as a dotted quad. Caller frees. */
char *mox_dup_ip(uint32_t addr);

/* The reverse-lookup name of addr ("4.3.2.1.in-addr.arpa" or the 72-character nibble form under
 * "ip6.arpa"). The length written, or -1 when it does not fit or addr is not IP. */
int mox_addr_to_PTR_name(char *out, size_t outlen, const mox_addr_t *addr);
/* Parses a reverse-lookup name of `family` (AF_UNSPEC for either) into *result (when given).
 * 1 parsed; -1 malformed or of the other family; 0 not a reverse-lookup name. With
 * accept_regular, a plain address text is accepted too (1; -1 for the wrong family; 0 when it
 * does not parse). */
MOX_MUST_CHECK int mox_addr_parse_PTR_name(mox_addr_t *result, const char *address, int family,
                                           int accept_regular);

/* ---- Accessors ---- */

static inline sa_family_t mox_addr_family(const mox_addr_t *a)
{
    return a->family;
}
/* The IPv4 address in network order; 0 when a is not AF_INET. */
static inline uint32_t mox_addr_to_ipv4n(const mox_addr_t *a)
{
    return a->family == AF_INET ? a->addr.in_addr.s_addr : 0;
}
/* The IPv4 address in host order; 0 when a is not AF_INET. */
static inline uint32_t mox_addr_to_ipv4h(const mox_addr_t *a)
{
    return ntohl(mox_addr_to_ipv4n(a));
}
/* The 16 address bytes; null when a is not AF_INET6. Borrowed; valid as long as a. */
static inline const uint8_t *mox_addr_to_in6_addr8(const mox_addr_t *a)
{
    return a->family == AF_INET6 ? a->addr.in6_addr.s6_addr : nullptr;
}
/* The last 32 bits of an IPv4-mapped IPv6 address, in host order. */
static inline uint32_t mox_addr_to_mapped_ipv4h(const mox_addr_t *a)
{
    if (a->family != AF_INET6)
        return 0;
    uint32_t v;
    memcpy(&v, a->addr.in6_addr.s6_addr + 12, 4);
    return ntohl(v);
}

/* ---- Tests ---- */

/* AF_INET, or an IPv4-mapped AF_INET6 address (::ffff:0:0/96). */
int mox_addr_is_v4(const mox_addr_t *addr);
/* AF_UNSPEC, AF_UNIX, and the all-zero IPv4 and IPv6 addresses. */
int mox_addr_is_null(const mox_addr_t *addr);
/* 127.0.0.0/8 and ::1. */
int mox_addr_is_loopback(const mox_addr_t *addr);
/* 224.0.0.0/4 and ff00::/8. */
int mox_addr_is_multicast(const mox_addr_t *a);
/* Private, loopback, link-local and "any" ranges; with for_listening the "any" address is not
 * internal. A non-IP family logs a BUG warning naming the caller and counts as internal. */
int mox_addr_is_internal_(const mox_addr_t *addr, int for_listening, const char *filename,
                          int lineno);
#define mox_addr_is_internal(addr, for_listening)                                                  \
    mox_addr_is_internal_((addr), (for_listening), mox_fix_source_file(__FILE__), __LINE__)
/* Not null (addr may be a null pointer); the IPv4 any-address is valid for listening. */
int mox_addr_is_valid(const mox_addr_t *addr, int for_listening);
int mox_addr_is_valid_ipv4n(uint32_t v4n_addr, int for_listening);
int mox_port_is_valid(uint16_t port, int for_listening);

/* ---- Comparison and hashing ---- */

/* Negative, 0 or positive, comparing the first mbits bits. */
int mox_addr_compare_masked(const mox_addr_t *addr1, const mox_addr_t *addr2, maskbits_t mbits,
                            mox_addr_comparison_t how);
/* The masked comparison over all 128 bits. */
int mox_addr_compare(const mox_addr_t *addr1, const mox_addr_t *addr2, mox_addr_comparison_t how);
/* True when the two records are the same address of the same family. */
static inline int mox_addr_eq(const mox_addr_t *a, const mox_addr_t *b)
{
    return mox_addr_compare(a, b, CMP_EXACT) == 0;
}
/* Keyed hash for hash tables; needs the process-wide SipHash key. Equal records hash equally;
 * an IPv4 address and its IPv4-mapped form do not. */
uint64_t mox_addr_hash(const mox_addr_t *addr);

/* ---- Address texts with brackets, host-and-port texts, look-ups ----
 * The look-ups block the calling thread in the platform resolver: use them only for names from
 * the configuration and the command line. Event-loop thread only. */

/* An IPv6 or IPv4 literal, IPv6 optionally in brackets ("[" must then be matched by a final
 * "]"). AF_INET6 or AF_INET with *addr set, or -1 with *addr unspec. */
MOX_MUST_CHECK int mox_addr_parse(mox_addr_t *addr, const char *src);
/* Resolves name: literals as they are (-1 when of the other family than a requested AF_INET or
 * AF_INET6), else through the platform resolver, an IPv4 answer preferred. 0 with *addr set,
 * 1 on a temporary resolver failure, -1 otherwise (*addr unspec on both). */
MOX_MUST_CHECK int mox_addr_lookup(const char *name, sa_family_t family, mox_addr_t *addr);
/* mox_addr_lookup for IPv4: 0 with *addr the host-order address, -1 when the answer is not
 * IPv4, else the look-up's result; *addr is 0 on failure. */
MOX_MUST_CHECK int mox_lookup_hostname(const char *name, uint32_t *addr);
/* "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT" after leading white space and comments (text
 * after "]" other than ":PORT" is ignored); HOST is resolved. 0 with *addr_out and *port_out
 * (when given; 0 without a port) set, or -1 with *addr_out unspec and *port_out 0. */
MOX_MUST_CHECK int mox_addr_port_lookup(const char *s, mox_addr_t *addr_out, uint16_t *port_out);
/* Splits "HOST[:PORT]" without resolving; a bare IPv6 address (brackets optional) is all host.
 * 0 with *address_out (caller frees) and *port_out (0 when none) set, or -1 after a log line at
 * severity with *address_out null. */
MOX_MUST_CHECK int mox_addr_port_split(int severity, const char *addrport, char **address_out,
                                       uint16_t *port_out);
/* Splits like mox_addr_port_split and parses the host as a literal (no host names). Without a
 * port, default_port (0 .. 65535) is used, or the text refused when default_port is negative.
 * 0 with *address_out and *port_out set, or -1. */
MOX_MUST_CHECK int mox_addr_port_parse(int severity, const char *addrport, mox_addr_t *address_out,
                                       uint16_t *port_out, int default_port);
/* Splits "HOST[:PORT]" at the last ':'; a port is refused unless port_out is given. When addr is
 * given, HOST is resolved (IPv4, host order). On success *address (when given) gets HOST
 * (caller frees); on failure *address is null, *addr and *port_out 0. 0 or -1 (logged at
 * severity). */
MOX_MUST_CHECK int addr_port_lookup(int severity, const char *addrport, char **address,
                                    uint32_t *addr, uint16_t *port_out);
/* "*", "", null, "PORT" or "LOW-HIGH" into an inclusive range; a low end of 0 becomes 1, so "0"
 * is the empty range 1 to 0. 0, or -1 after a warning (both outputs 0), trailing text included. */
MOX_MUST_CHECK int parse_port_range(const char *port, uint16_t *port_min_out,
                                    uint16_t *port_max_out);
/* The prefix length of a host-order IPv4 netmask, or -1 when it is not a prefix. */
int addr_mask_get_bits(uint32_t mask);

/* Flags of mox_addr_parse_mask_ports. FAMILY_STARS enables "*4" and "*6" and lets "*" cover
 * both families; the two others (never together) narrow "*" to one family. */
#define TAPMP_FAMILY_STARS 1
#define TAPMP_STAR_IPV4_ONLY 2
#define TAPMP_STAR_IPV6_ONLY 4
/* The longest address pattern accepted. */
constexpr size_t MAX_ADDRESS_PATTERN_LEN = 80;

/* Reads an address pattern ADDRESS[/MASK][:PORTS] (IPv6 in brackets when it has ports).
 * ADDRESS is a literal or a wildcard; MASK a prefix length (empty reads as 0) or a dotted IPv4
 * prefix mask, refused with a wildcard or when maskbits_out is null; an IPv4-mapped address
 * takes 0 .. 32 (moved under the mapped 96 bits) or 96 .. 128. Without MASK the length is 0
 * for a wildcard, else the full address. PORTS as parse_port_range, or one port when only
 * port_min_out is given (both null refuse ports). The family of *addr_out (AF_UNSPEC for a "*"
 * covering both families), or -1 after one warning with *addr_out unspec. */
MOX_MUST_CHECK int mox_addr_parse_mask_ports(const char *s, unsigned flags, mox_addr_t *addr_out,
                                             maskbits_t *maskbits_out, uint16_t *port_min_out,
                                             uint16_t *port_max_out);
/* "localhost", "local" and names ending in ".local", in any case. */
int mox_addr_hostname_is_local(const char *name);

/* ---- The machine's own addresses ---- */

struct smartlist_t;
/* The unicast addresses of family (AF_UNSPEC for both) on this machine's interfaces, without
 * loopback, multicast and, unless include_internal, internal ones; when none is left, the
 * addresses the routing table would send public traffic from. Never null, possibly empty;
 * caller frees with free_interface_address6_list. */
smartlist_t *get_interface_address6_list(int severity, sa_family_t family, int include_internal);
/* Frees every record and the list; null is a no-op. */
void free_interface_address6_list(smartlist_t *addrs);
/* The first public address of get_interface_address6_list (internal ones included), or the
 * last internal one when none is public. 0 with *addr set, or -1 with *addr zeroed. */
MOX_MUST_CHECK int get_interface_address6(int severity, sa_family_t family, mox_addr_t *addr);
/* get_interface_address6 for IPv4; *addr is the host-order address, 0 on failure. 0 or -1. */
MOX_MUST_CHECK int get_interface_address(int severity, uint32_t *addr);

#ifdef ADDRESS_PRIVATE
struct addrinfo;
/* Every IPv4 and IPv6 address of family (AF_UNSPEC for both) on the interfaces, unfiltered;
 * null (logged at severity) when the platform cannot tell. Caller frees with
 * free_interface_address6_list. */
smartlist_t *get_interface_addresses_raw(int severity, sa_family_t family);
/* The local address of a UDP socket connected, sending nothing, to a documentation address
 * of family (192.0.2.1 or 2001:db8::1) port 9. 0, or -1 (logged at severity) with *addr
 * zeroed. */
MOX_MUST_CHECK int get_interface_address6_via_udp_socket_hack(int severity, sa_family_t family,
                                                              mox_addr_t *addr);
/* The same toward target port 9. */
MOX_MUST_CHECK int udp_socket_local_address_toward(int severity, const mox_addr_t *target,
                                                   mox_addr_t *addr);

typedef int (*address_getaddrinfo_fn)(const char *node, const char *service,
                                      const struct addrinfo *hints, struct addrinfo **res);
typedef void (*address_freeaddrinfo_fn)(struct addrinfo *res);
typedef smartlist_t *(*address_interface_query_fn)(int severity, sa_family_t family);
typedef int (*address_route_query_fn)(int severity, sa_family_t family, mox_addr_t *addr);
/* Replace the resolver, the interface query and the routing method; null restores each. */
void address_set_resolver_for_testing(address_getaddrinfo_fn resolve,
                                      address_freeaddrinfo_fn release);
void address_set_interface_query_for_testing(address_interface_query_fn fn);
void address_set_route_query_for_testing(address_route_query_fn fn);
#endif

#endif
