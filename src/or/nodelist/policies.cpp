#include "or/nodelist/policies.h"

#include <cstring>

#include "common/address.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"

/* interim: rules are not shared yet; every call gives a private copy with one reference, which
 * addr_policy_free releases. Lists still behave as if they held shared copies. */
addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *e)
{
    if (e->is_canonical)
        return e;
    auto *r = static_cast<addr_policy_t *>(mox_memdup(e, sizeof(*e)));
    r->is_canonical = 1;
    r->refcnt = 1;
    return r;
}

void addr_policy_list_free_(smartlist_t *lst)
{
    if (!lst)
        return;
    SMARTLIST_FOREACH(lst, addr_policy_t *, p, addr_policy_free_(p));
    smartlist_free(lst);
}

/* The private networks, in the order their rules are made. */
static const char *const private_nets[] = {
    "0.0.0.0/8", "169.254.0.0/16", "127.0.0.0/8", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12",
    "[::]/8",    "[fc00::]/7",     "[fe80::]/10", "[fec0::]/10",    "[ff00::]/8", "[::]/127",
};

void policy_expand_private(smartlist_t **policy)
{
    if (!policy || !*policy)
        return;
    bool any = false;
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(*policy))
        any = any || p->is_private;
    if (!any)
        return;
    smartlist_t *out = smartlist_new();
    for (addr_policy_t *p : smartlist_items<addr_policy_t>(*policy)) {
        if (!p->is_private) {
            smartlist_add(out, p);
            continue;
        }
        for (const char *net : private_nets) {
            addr_policy_t newe = *p;
            newe.is_private = 0;
            newe.is_canonical = 0;
            newe.refcnt = 0;
            maskbits_t bits = 0;
            uint16_t lo = 0, hi = 0;
            mox_assert(mox_addr_parse_mask_ports(net, 0, &newe.addr, &bits, &lo, &hi) >= 0);
            newe.maskbits = bits;
            smartlist_add(out, addr_policy_get_canonical_entry(&newe));
        }
        addr_policy_free(p);
    }
    smartlist_free(*policy);
    *policy = out;
}

int policy_is_reject_star(const smartlist_t *policy, sa_family_t family)
{
    if (!policy)
        return 1;
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(policy)) {
        const sa_family_t f = mox_addr_family(&p->addr);
        const bool family_matches = f == family || f == AF_UNSPEC;
        if (p->policy_type == ADDR_POLICY_ACCEPT && family_matches)
            return 0;
        if (p->policy_type == ADDR_POLICY_REJECT && p->maskbits == 0 && p->prt_min <= 1 &&
            p->prt_max == 65535 && family_matches)
            return 1;
    }
    return 1;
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

/* ---- Short policies ---- */

/* Longest piece of a summary that can be a port range. */
#define MAX_SUMMARY_PIECE_LEN 31

/* Logs a refused summary at warning when protocol warnings are on, else at info. */
static void short_policy_complain(const char *fmt, const char *summary)
{
    const int severity = get_options()->ProtocolWarnings ? LOG_WARN : LOG_INFO;
    log_fn(severity, LD_DIR, fmt, escaped(summary));
}

/* interim: the summaries are parsed, tested for rejecting everything and freed; matching an
 * address against them and writing them are not built yet. */
short_policy_t *parse_short_policy(const char *summary)
{
    int is_accept;
    const char *cp;
    if (!strcmpstart(summary, "accept ")) {
        is_accept = 1;
        cp = summary + strlen("accept ");
    } else if (!strcmpstart(summary, "reject ")) {
        is_accept = 0;
        cp = summary + strlen("reject ");
    } else {
        short_policy_complain("Unrecognized policy summary keyword", summary);
        return nullptr;
    }
    short_policy_entry_t entries[MAX_EXITPOLICY_SUMMARY_ENTRIES];
    int n = 0;
    while (*cp) {
        const char *next = strchr(cp, ',');
        const char *piece_end = next ? next : cp + strlen(cp);
        if (n == MAX_EXITPOLICY_SUMMARY_ENTRIES) {
            short_policy_complain("Impossibly long policy summary %s", summary);
            return nullptr;
        }
        const size_t len = (size_t)(piece_end - cp);
        if (MOX_ISDIGIT(*cp) && len > 0 && len <= MAX_SUMMARY_PIECE_LEN) {
            char piece[MAX_SUMMARY_PIECE_LEN + 1];
            memcpy(piece, cp, len);
            piece[len] = '\0';
            int ok = 0;
            char *after = nullptr;
            const unsigned long lo = mox_parse_ulong(piece, 10, 1, 65535, &ok, &after);
            unsigned long hi = lo;
            if (ok && *after == '-') {
                hi = mox_parse_ulong(after + 1, 10, lo, 65535, &ok, nullptr);
            } else if (ok && *after) {
                ok = 0;
            }
            if (!ok) {
                short_policy_complain("Found bad entry in policy summary %s", summary);
                return nullptr;
            }
            entries[n].min_port = (uint16_t)lo;
            entries[n].max_port = (uint16_t)hi;
            ++n;
        }
        if (!next)
            break;
        cp = next + 1;
    }
    if (n == 0) {
        short_policy_complain("Found no port-range entries in summary %s", summary);
        return nullptr;
    }
    const size_t size = offsetof(short_policy_t, entries) + sizeof(short_policy_entry_t) * (size_t)n;
    auto *result = static_cast<short_policy_t *>(mox_malloc_zero(size));
    result->is_accept = (unsigned)is_accept;
    result->n_entries = (unsigned)n;
    memcpy(result->entries, entries, sizeof(short_policy_entry_t) * (size_t)n);
    return result;
}

void short_policy_free_(short_policy_t *policy)
{
    mox_free_(policy);
}

int short_policy_is_reject_star(const short_policy_t *policy)
{
    mox_assert(policy);
    return !policy->is_accept && policy->n_entries == 1 && policy->entries[0].min_port == 1 &&
           policy->entries[0].max_port == 65535;
}
