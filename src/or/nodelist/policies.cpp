#include "or/nodelist/policies.h"

#include <cstring>

#include "common/address.h"
#include "common/log.h"
#include "common/util_string.h"

/* Room for a rule with its supplied keyword. */
#define POLICY_BUF_LEN 128

addr_policy_t *router_parse_addr_policy_item_from_string(const char *s, int assume_action,
                                                         int *malformed_list)
{
    mox_assert(malformed_list);
    *malformed_list = 0;
    s = eat_whitespace(s);
    char line[POLICY_BUF_LEN];
    if ((*s == '*' || *s == '[' || MOX_ISDIGIT(*s)) && assume_action >= 0) {
        int n = mox_snprintf(line, sizeof(line), "%s %s",
                             assume_action == ADDR_POLICY_ACCEPT ? "accept" : "reject", s);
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

    addr_policy_t tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.policy_type = (unsigned)type;
    tmp.refcnt = 1;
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
        unsigned flags = TAPMP_FAMILY_STARS | (is_v6_kw ? TAPMP_STAR_IPV6_ONLY : 0u);
        maskbits_t bits = 0;
        if (mox_addr_parse_mask_ports(arg, flags, &tmp.addr, &bits, &tmp.prt_min, &tmp.prt_max) <
            0) {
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

void addr_policy_free_(addr_policy_t *p)
{
    if (!p)
        return;
    if (--p->refcnt <= 0)
        mox_free_(p);
}

int addr_policy_rule_matches(const addr_policy_t *rule, const mox_addr_t *addr, uint16_t port)
{
    if (port != 0 && (port < rule->prt_min || port > rule->prt_max))
        return 0;
    if (rule->is_private)
        return mox_addr_is_internal(addr, 0) ? 1 : 0;
    sa_family_t rf = mox_addr_family(&rule->addr);
    if (rf == AF_UNSPEC)
        return 1;
    if (rf != mox_addr_family(addr))
        return 0;
    return mox_addr_compare_masked(addr, &rule->addr, rule->maskbits, CMP_EXACT) == 0;
}

/* Whether any policy option is given. */
static int any_policy_configured(const or_options_t *options)
{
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
    return options->ClientUseIPv6 == 1 || options->UseBridges == 1 || options->ClientUseIPv4 == 0;
}

void policies_free_all(void) {}
