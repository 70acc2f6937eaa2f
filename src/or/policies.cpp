#include "or/policies.h"

#include <cstring>

#include "common/log.h"
#include "common/util_string.h"

/* Longest address pattern the reader accepts. */
#define MAX_ADDRESS_PATTERN_LEN 80
/* Room for a rule with its supplied keyword. */
#define POLICY_BUF_LEN 128

/* A port range "*", "N" or "LOW-HIGH" into *lo and *hi. 0 or -1. A low end of 0 becomes 1. */
static int parse_port_range(const char *port, uint16_t *lo, uint16_t *hi)
{
    if (!port || !*port || !strcmp(port, "*")) {
        *lo = 1;
        *hi = 65535;
        return 0;
    }
    int ok = 0;
    char *next = nullptr;
    // Asking for the end pointer lets the code below tell "80" from "80-443": next stops at the
    // terminator in the first and at the dash in the second.
    long low = mox_parse_long(port, 10, 0, 65535, &ok, &next);
    if (!ok) {
        log_warn(LD_GENERAL, "Malformed port %s on address range; rejecting.", escaped(port));
        return -1;
    }
    long high = low;
    if (*next == '-') {
        high = mox_parse_long(next + 1, 10, 1, 65535, &ok, nullptr);
        if (!ok) {
            log_warn(LD_GENERAL, "Malformed port %s on address range; rejecting.",
                     escaped(next + 1));
            return -1;
        }
    } else if (*next != '\0') {
        log_warn(LD_GENERAL, "Malformed port %s on address range; rejecting.", escaped(port));
        return -1;
    }
    if (low > high) {
        log_warn(LD_GENERAL, "Insane port range on address policy; rejecting.");
        return -1;
    }
    if (low == 0)
        low = 1;
    *lo = (uint16_t)low;
    *hi = (uint16_t)high;
    return 0;
}

/* The prefix length of a dotted IPv4 netmask, or -1 when it is no prefix or no netmask. */
static int ipv4_mask_to_bits(const char *mask, int *malformed)
{
    struct in_addr in;
    *malformed = 0;
    if (mox_inet_pton(AF_INET, mask, &in) != 1) {
        *malformed = 1;
        return -1;
    }
    uint32_t m = ntohl(in.s_addr);
    int bits = 0;
    while (bits < 32 && (m & (0x80000000u >> bits)))
        ++bits;
    // Zero bits needs its own case because shifting a 32-bit value by 32 is undefined.
    uint32_t expect = bits == 0 ? 0 : (0xffffffffu << (32 - bits));
    return m == expect ? bits : -1;
}

/* Reads ADDRESS ["/" MASK] [":" PORTS]. The address family of the result (AF_UNSPEC for a "*"
 * that covers both families), or -1 after a warning. interim: stands for the shared
 * address-pattern parser until the address module offers it. */
static int parse_mask_ports(const char *s, unsigned flags, mox_addr_t *addr_out,
                            maskbits_t *maskbits_out, uint16_t *port_min_out,
                            uint16_t *port_max_out)
{
    mox_assert(!((flags & TAPMP_STAR_IPV4_ONLY) && (flags & TAPMP_STAR_IPV6_ONLY)));
    if (strlen(s) > MAX_ADDRESS_PATTERN_LEN) {
        log_warn(LD_GENERAL, "Impossibly long IP %s; rejecting", escaped(s));
        return -1;
    }
    // The pattern is cut up in place by writing terminators, so this works on a copy and leaves s
    // whole for the log messages. Every exit from here on must pass through done, which frees the
    // copy.
    char *base = mox_strdup(s);
    char *address = base;
    char *mask = nullptr, *port = nullptr;
    int result = -1;
    int any_flag = 0;
    if (*address == '[') {
        char *close = strchr(address, ']');
        if (!close) {
            log_warn(LD_GENERAL, "No closing IPv6 bracket in address pattern; rejecting.");
            goto done;
        }
        *close = '\0';
        ++address;
        // The search starts after the bracket, so the colons inside an IPv6 address are not taken
        // for the port separator.
        mask = strchr(close + 1, '/');
        port = strchr(mask ? mask : close + 1, ':');
    } else {
        mask = strchr(address, '/');
        // Without brackets the port starts at the first colon after the mask, or at the first
        // colon of all when there is no mask. A bare "::1" is therefore cut at its first colon and
        // rejected, and has to be written "[::1]".
        port = strchr(mask ? mask : address, ':');
    }
    if (port)
        *port++ = '\0';
    if (mask)
        *mask++ = '\0';

    mox_addr_make_unspec(addr_out);
    if (!strcmp(address, "*")) {
        // What "*" means depends on the flags: both families leaves the address unspecified,
        // adding the IPv6-only flag gives the IPv6 null address, and without the both-families
        // flag it is IPv4 alone.
        if ((flags & TAPMP_STAR_BOTH_FAMILIES) && !(flags & TAPMP_STAR_IPV4_ONLY)) {
            if (flags & TAPMP_STAR_IPV6_ONLY) {
                mox_addr_make_null(addr_out, AF_INET6);
            } else {
                log_info(LD_GENERAL,
                         "'%s' expands into rules which apply to all IPv4 and IPv6 addresses. "
                         "(Use accept/reject *4:* for IPv4 or accept[6]/reject[6] *6:* for "
                         "IPv6.)",
                         s);
            }
        } else {
            mox_addr_make_null(addr_out, AF_INET);
        }
        any_flag = 1;
    } else if (!strcmp(address, "*4") && (flags & TAPMP_STAR_BOTH_FAMILIES)) {
        mox_addr_make_null(addr_out, AF_INET);
        any_flag = 1;
    } else if (!strcmp(address, "*6") && (flags & TAPMP_STAR_BOTH_FAMILIES)) {
        mox_addr_make_null(addr_out, AF_INET6);
        any_flag = 1;
    } else {
        struct in6_addr in6;
        struct in_addr in4;
        if (mox_inet_pton(AF_INET6, address, &in6) == 1) {
            mox_addr_from_in6(addr_out, &in6);
        } else if (mox_inet_pton(AF_INET, address, &in4) == 1) {
            mox_addr_from_ipv4n(addr_out, in4.s_addr);
        } else {
            log_warn(LD_GENERAL, "Malformed IP %s in address pattern; rejecting.",
                     escaped(address));
            goto done;
        }
    }

    if (maskbits_out) {
        int bits = 0;
        int family = mox_addr_family(addr_out);
        if (mask) {
            if (any_flag && *mask) {
                log_warn(LD_GENERAL, "Found bit prefix with wildcard address; rejecting");
                goto done;
            }
            int ok = 0;
            char *end = nullptr;
            long v = mox_parse_long(mask, 10, 0, 10000, &ok, &end);
            if (!*mask) {
                bits = 0;
            } else if (ok && end && *end == '\0') {
                if (v > 128 || (family == AF_INET && v > 32)) {
                    log_warn(LD_GENERAL,
                             "Bad number of mask bits (%ld) on address range; rejecting.", v);
                    goto done;
                }
                bits = (int)v;
            } else {
                int malformed = 0;
                bits = ipv4_mask_to_bits(mask, &malformed);
                if (malformed) {
                    log_warn(LD_GENERAL, "Malformed mask on address range %s; rejecting.",
                             escaped(s));
                    goto done;
                }
                if (bits < 0) {
                    log_warn(LD_GENERAL, "IPv4-style mask %s is not a prefix address; rejecting.",
                             escaped(mask));
                    goto done;
                }
            }
            if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&addr_out->addr.in6_addr) && mask) {
                if (bits > 32 && bits < 96) {
                    log_warn(LD_GENERAL, "Bad mask bits %d for V4-mapped V6 address; rejecting.",
                             bits);
                    goto done;
                }
                bits = 96 + bits % 32;
            }
        } else if (any_flag) {
            bits = 0;
        } else {
            // An address without a mask stands for that single host, so all its bits count.
            bits = family == AF_INET ? 32 : 128;
        }
        *maskbits_out = (maskbits_t)bits;
    } else if (mask) {
        log_warn(LD_GENERAL, "Unexpected mask in address %s; rejecting", escaped(s));
        goto done;
    }

    // A null output pointer means the caller does not allow that part of the pattern, so its
    // presence is an error, just as for the mask above.
    if (!port_min_out) {
        if (port) {
            log_warn(LD_GENERAL, "Unexpected ports in address %s; rejecting", escaped(s));
            goto done;
        }
    } else if (port_max_out) {
        if (parse_port_range(port, port_min_out, port_max_out) < 0)
            goto done;
    } else {
        // With no port_max_out the caller wants exactly one port. A missing port also fails here,
        // since it reads as 1-65535 and the two ends differ.
        uint16_t lo = 0, hi = 0;
        if (parse_port_range(port, &lo, &hi) < 0)
            goto done;
        if (lo != hi) {
            log_warn(LD_GENERAL, "Wanted one port from address range, but there are two.");
            goto done;
        }
        *port_min_out = lo;
    }
    // This is the one place that sets a success value, so each jump to done returns -1. AF_UNSPEC
    // is 0, which is why callers must test for a negative result and not for zero.
    result = mox_addr_family(addr_out);
done:
    mox_free(base);
    return result;
}

// Parses one rule into a new object whose single reference belongs to the caller, or returns null.
// On null, *malformed_list tells the two failures apart: 1 means the rule's syntax is bad, 0 means
// only this rule is dropped, because it was too long or paired a v6 keyword with something other
// than an IPv6 address. A negative assume_action turns off the supplying of a missing keyword.
addr_policy_t *router_parse_addr_policy_item_from_string(const char *s, int assume_action,
                                                         int *malformed_list)
{
    mox_assert(malformed_list);
    *malformed_list = 0;
    s = eat_whitespace(s);
    char line[POLICY_BUF_LEN];
    // Only a rule that starts like an address gets the assumed keyword. Anything else must bring
    // its own, so "private:*" alone fails the keyword test below.
    if ((*s == '*' || *s == '[' || MOX_ISDIGIT(*s)) && assume_action >= 0) {
        int n = mox_snprintf(line, sizeof(line), "%s %s",
                             assume_action == ADDR_POLICY_ACCEPT ? "accept" : "reject", s);
        // A cut-off rule must not be used, since it could still parse with another meaning, for
        // example port 80 out of 8000.
        if (n < 0 || (size_t)n >= sizeof(line)) {
            log_warn(LD_DIR, "Policy %s is too long.", escaped(s));
            return nullptr;
        }
        mox_strlower(line);
    } else {
        if (strlcpy(line, s, sizeof(line)) >= sizeof(line)) {
            log_warn(LD_DIR, "Policy %s is too long.", escaped(s));
            return nullptr;
        }
    }
    mox_strstrip(line, "\r\n");

    /* KEYWORD, blanks, exactly one argument. */
    char *kw = line;
    char *kw_end = const_cast<char *>(find_whitespace(kw));
    // The argument has to be found before the keyword is terminated, because the skip over blanks
    // would otherwise stop at the new terminator.
    char *arg = const_cast<char *>(eat_whitespace(kw_end));
    *kw_end = '\0';
    int is_v6_kw;
    int type;
    if (!strcmp(kw, "accept")) {
        type = ADDR_POLICY_ACCEPT;
        is_v6_kw = 0;
    } else if (!strcmp(kw, "reject")) {
        type = ADDR_POLICY_REJECT;
        is_v6_kw = 0;
    } else if (!strcmp(kw, "accept6")) {
        type = ADDR_POLICY_ACCEPT;
        is_v6_kw = 1;
    } else if (!strcmp(kw, "reject6")) {
        type = ADDR_POLICY_REJECT;
        is_v6_kw = 1;
    } else {
        log_warn(LD_DIR, "Expected 'accept' or 'reject'.");
        *malformed_list = 1;
        return nullptr;
    }
    char *arg_end = const_cast<char *>(find_whitespace(arg));
    if (!*arg || *eat_whitespace(arg_end)) {
        log_warn(LD_DIR, "Error reading address policy: %s", "wrong number of arguments");
        *malformed_list = 1;
        return nullptr;
    }
    *arg_end = '\0';

    // The rule is built on the stack and copied to the heap only once every check has passed, so
    // the error returns have nothing to free. Zeroing it keeps is_private at 0 for plain address
    // rules.
    addr_policy_t tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.policy_type = (unsigned)type;
    tmp.refcnt = 1;
    // This is only a prefix test; the colon check that follows rejects "privatex:80" and also
    // "private" without ports.
    if (!strcmpstart(arg, "private")) {
        const char *p = eat_whitespace(arg + strlen("private"));
        if (*p != ':' || parse_port_range(p + 1, &tmp.prt_min, &tmp.prt_max) < 0) {
            *malformed_list = 1;
            return nullptr;
        }
        tmp.is_private = 1;
        if (is_v6_kw) {
            log_warn(LD_GENERAL,
                     "'%s' expands into rules which apply to all private IPv4 and IPv6 "
                     "addresses. (Use accept/reject private:* for IPv4 and IPv6.)",
                     arg);
        }
    } else {
        unsigned flags = TAPMP_STAR_BOTH_FAMILIES | (is_v6_kw ? TAPMP_STAR_IPV6_ONLY : 0u);
        maskbits_t bits = 0;
        if (parse_mask_ports(arg, flags, &tmp.addr, &bits, &tmp.prt_min, &tmp.prt_max) < 0) {
            log_warn(LD_DIR, "Couldn't parse line %s. Dropping", escaped(arg));
            *malformed_list = 1;
            return nullptr;
        }
        tmp.maskbits = bits;
    }
    if (is_v6_kw && (tmp.is_private || mox_addr_family(&tmp.addr) != AF_INET6)) {
        log_warn(LD_DIR,
                 "IPv4 address '%s' with accept6/reject6 field type in exit policy. Ignoring, "
                 "but continuing to parse rules. (Use accept/reject with IPv4 addresses.)",
                 arg);
        return nullptr;
    }
    auto *result = static_cast<addr_policy_t *>(mox_memdup(&tmp, sizeof(tmp)));
    return result;
}

// Drops one reference and frees the rule when none is left. Null is ignored. The count is a plain
// decrement, so holders on different threads would need their own locking.
void addr_policy_free_(addr_policy_t *p)
{
    if (!p)
        return;
    if (--p->refcnt <= 0)
        mox_free_(p);
}

// Returns 1 when the rule covers the address and port, whatever its action; the caller reads
// policy_type itself. Port 0 stands for an unknown port and skips the range test, so a rule for
// 80-443 can match port 0 but not port 22.
int addr_policy_rule_matches(const addr_policy_t *rule, const mox_addr_t *addr, uint16_t port)
{
    if (port != 0 && (port < rule->prt_min || port > rule->prt_max))
        return 0;
    if (rule->is_private)
        return mox_addr_is_internal(addr, 0) ? 1 : 0;
    sa_family_t rf = mox_addr_family(&rule->addr);
    // This must come before the family comparison, which would otherwise turn away every address
    // for a rule that covers both families.
    if (rf == AF_UNSPEC)
        return 1;
    if (rf != mox_addr_family(addr))
        return 0;
    return mox_addr_compare_masked(addr, &rule->addr, rule->maskbits, CMP_EXACT) == 0;
}

/* Whether any policy option is given. */
static int any_policy_configured(const or_options_t *options)
{
    // The installer and the validator share this list, so they refuse the same configurations. A
    // new policy option has to be added here, or it would be ignored without a word.
    return options->SocksPolicy || options->DirPolicy || options->AuthDirReject ||
           options->AuthDirInvalid || options->AuthDirBadExit || options->ReachableAddresses ||
           options->ReachableORAddresses || options->ReachableDirAddresses || options->ExitPolicy;
}

/* interim: the policy engine is not built yet, so configured policies are refused rather than
 * silently ignored; without them every address is accepted. */
int policies_parse_from_options(const or_options_t *options)
{
    if (any_policy_configured(options)) {
        log_warn(LD_CONFIG, "Address policies cannot be applied by this build yet.");
        return -1;
    }
    return 0;
}

/* interim: refuses every configured policy, for the same reason as the installer. */
int validate_addr_policies(const or_options_t *options, char **msg)
{
    *msg = nullptr;
    // The message is a heap copy that passes to the caller; on success *msg stays null.
    if (any_policy_configured(options)) {
        *msg = mox_strdup("Address policies are not supported by this build yet.");
        return -1;
    }
    return 0;
}

/* interim: no SocksPolicy can be installed yet, and an empty policy accepts. */
int socks_policy_permits_address(const mox_addr_t *addr)
{
    (void)addr;
    return 1;
}

/* interim: no DirPolicy can be installed yet, and an empty policy accepts. */
int dir_policy_permits_address(const mox_addr_t *addr)
{
    (void)addr;
    return 1;
}

/* interim: the consensus preference rule is not consulted yet. */
int fascist_firewall_prefer_ipv6_orport(const or_options_t *options)
{
    return options->ClientPreferIPv6ORPort == 1;
}

/* interim: the consensus preference rule is not consulted yet. */
int fascist_firewall_prefer_ipv6_dirport(const or_options_t *options)
{
    return options->ClientPreferIPv6DirPort == 1;
}

int fascist_firewall_use_ipv6(const or_options_t *options)
{
    // Turning IPv4 off switches IPv6 on even when ClientUseIPv6 is 0, since no address family
    // would be left otherwise.
    return options->ClientUseIPv6 == 1 || options->UseBridges == 1 || options->ClientUseIPv4 == 0;
}

// There is nothing to release, as no policy list is stored here; parsed rules belong to whoever
// holds their references.
void policies_free_all(void) {}
