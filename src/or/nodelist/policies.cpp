/*
 * Reads address rules from option text into ordered lists and answers from those lists whether an
 * address and port may be used. The parsers expand private and family-less rules into concrete
 * ones, and the rules built here are reference-counted copies shared through one hash map,
 * policy_root. Matching walks a list from the front and the first deciding rule wins, so order
 * carries meaning. The exit-policy builder, the port summaries and the reachable-address checks
 * rest on that matcher. policies_parse_from_options must run before the permit functions reflect
 * the configuration, and policies_free_all releases the lists and empties the map.
 */
#define POLICIES_PRIVATE
#include "or/nodelist/policies.h"

#include <cstring>

#include "common/address.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/ht.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/port_cfg_st.h"
#include "or/config/roles.h"
#include "or/config/reachable_addr.h"
#include "or/control/control_connection_st.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policy_parse.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/history/geoip.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

/* ---- The installed lists ---- */

static smartlist_t *socks_policy = nullptr;
// A list stays null while its option is unset, and the matcher accepts any address against a null
// list. For the three authdir lists a reject rule is what marks an address, so an unset option
// marks nothing.
static smartlist_t *dir_policy = nullptr;
static smartlist_t *authdir_reject_policy = nullptr;
static smartlist_t *authdir_invalid_policy = nullptr;
static smartlist_t *authdir_badexit_policy = nullptr;
/* Built and freed here, read by the reachable-address rules below. */
static smartlist_t *reachable_or_addr_policy = nullptr;
// Null has a meaning of its own here: firewall_is_fascist_dir takes a non-null list as a sign that
// connections are restricted, so an unset option has to leave null and not an empty list.
static smartlist_t *reachable_dir_addr_policy = nullptr;

/* ---- Private networks ---- */

/* The networks "private" stands for, in the order their rules are made. */
static const char *const private_nets[] = {
    "0.0.0.0/8", "169.254.0.0/16", "127.0.0.0/8", "192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12",
    "[::]/8",    "[fc00::]/7",     "[fe80::]/10", "[fec0::]/10",    "[ff00::]/8", "[::]/127",
};
// Derived from the table so the loops follow its length. The assertion makes a change of length
// deliberate: the rows also decide what a private rule expands to, what the control port reports
// and which rejects a summary skips.
constexpr int N_PRIVATE_NETS = (int)(sizeof(private_nets) / sizeof(private_nets[0]));
static_assert(N_PRIVATE_NETS == 12);

// A row in binary form. policy_expand_private copies both fields into new rules, and
// is_private_net_rule needs both to be equal before it calls a rule private.
struct private_net_t {
    mox_addr_t addr;
    maskbits_t maskbits;
};

/* The rows of private_nets parsed, once. A row that does not parse is a fatal internal error. */
static const private_net_t *get_private_nets(void)
{
    static private_net_t nets[N_PRIVATE_NETS];
    static bool parsed = false;
    // The first call does the parsing and later calls reuse the table. It is static storage, so
    // callers may keep the pointer and must not free it.
    if (!parsed) {
        for (int i = 0; i < N_PRIVATE_NETS; ++i) {
            // The parser also yields a port range, which is dropped: the rows carry no ports, and
            // an expanded rule keeps the ports of the rule it came from.
            uint16_t lo = 0, hi = 0;
            mox_assert(mox_addr_parse_mask_ports(private_nets[i], 0, &nets[i].addr,
                                                 &nets[i].maskbits, &lo, &hi) >= 0);
        }
        parsed = true;
    }
    return nets;
}

/* ---- The shared copies of rules ---- */

struct policy_map_ent_t {
    // The links live inside the entry, so its memory may be freed only after the map has let go of
    // it.
    HT_ENTRY(policy_map_ent_t) node;
    // The shared copy. addr_policy_get_canonical_entry allocates it together with the entry, and
    // addr_policy_free_ releases both when the last reference goes.
    addr_policy_t *policy;
};

/* Keyed SipHash over the fields cmp_single_addr_policy compares. */
static unsigned policy_hash(const policy_map_ent_t *ent)
{
    const addr_policy_t *a = ent->policy;
    uint8_t rec[32];
    // Bytes that are not written below, such as the address of a private rule or the tail after an
    // IPv4 address, must be equal for equal rules. Without the zeroing, leftover stack bytes would
    // give equal rules different hashes and the map would collect duplicates.
    memset(rec, 0, sizeof(rec));
    rec[0] = (uint8_t)(a->policy_type | (a->is_private << 2));
    rec[1] = a->maskbits;
    // A private rule is hashed without its address, although the comparison still looks at it.
    // That is allowed: equal rules must hash alike, while unequal rules may share a hash and are
    // then told apart by policy_eq.
    if (!a->is_private) {
        const sa_family_t f = mox_addr_family(&a->addr);
        if (f == AF_INET) {
            rec[2] = 4;
            const uint32_t v4 = mox_addr_to_ipv4n(&a->addr);
            memcpy(rec + 3, &v4, 4);
        } else if (f == AF_INET6) {
            rec[2] = 6;
            memcpy(rec + 3, mox_addr_to_in6_addr8(&a->addr), 16);
        }
    }
    // An IPv4 address fills bytes 3 to 6 and an IPv6 address bytes 3 to 18, so the ports start at
    // byte 19 for both. The high byte comes first: port 443 is stored as 1, 187.
    rec[19] = (uint8_t)(a->prt_min >> 8);
    rec[20] = (uint8_t)a->prt_min;
    rec[21] = (uint8_t)(a->prt_max >> 8);
    rec[22] = (uint8_t)a->prt_max;
    return (unsigned)siphash24g(rec, sizeof(rec));
}

// Keep this in step with policy_hash. A field compared but not hashed merely causes more
// collisions; a field hashed but not compared would let equal rules miss each other.
static int policy_eq(const policy_map_ent_t *a, const policy_map_ent_t *b)
{
    return cmp_single_addr_policy(a->policy, b->policy) == 0;
}

using policy_map = ht_table<policy_map_ent_t, &policy_map_ent_t::node, policy_hash, policy_eq>;
// One rule found here may sit in many lists at once, so its matching fields must not be edited in
// place. load_policy_from_option shows the pattern: copy the rule, change the copy, ask for that
// copy's shared entry, then release the old one.
static policy_map policy_root = {nullptr, 0, 0, 0, -1};

// Returns a sign instead of a difference, because subtracting unsigned values wraps: 80 against
// 443 gives -1 here, not a huge positive number.
static int cmp_ports(unsigned a, unsigned b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Zero means the two rules match the same traffic in the same way. The reference count and the
// is_canonical flag are left out on purpose: the map has to find a shared copy from a caller's
// temporary that differs in both.
int cmp_single_addr_policy(const addr_policy_t *a, const addr_policy_t *b)
{
    int r;
    if ((r = cmp_ports(a->policy_type, b->policy_type)))
        return r;
    if ((r = cmp_ports(a->is_private, b->is_private)))
        return r;
    if ((r = mox_addr_compare(&a->addr, &b->addr, CMP_EXACT)))
        return r;
    if ((r = cmp_ports(a->maskbits, b->maskbits)))
        return r;
    if ((r = cmp_ports(a->prt_min, b->prt_min)))
        return r;
    return cmp_ports(a->prt_max, b->prt_max);
}

// Compares rule by rule and then by length, with null counting as empty. If one list has three
// rules and the other just the first two of them, the longer gives 1. Order matters, so two lists
// that answer alike may still compare as different.
int cmp_addr_policies(const smartlist_t *a, const smartlist_t *b)
{
    const int len_a = a ? smartlist_len(a) : 0;
    const int len_b = b ? smartlist_len(b) : 0;
    int i;
    for (i = 0; i < len_a && i < len_b; ++i) {
        const int r = cmp_single_addr_policy(smartlist_get_as<addr_policy_t>(a, i),
                                             smartlist_get_as<addr_policy_t>(b, i));
        if (r)
            return r;
    }
    if (i == len_a && i == len_b)
        return 0;
    return i < len_a ? 1 : -1;
}

int addr_policy_covers(const addr_policy_t *a, const addr_policy_t *b)
{
    if (mox_addr_family(&a->addr) != mox_addr_family(&b->addr))
        return 0;
    if (a->maskbits > b->maskbits)
        return 0;
    if (mox_addr_compare_masked(&a->addr, &b->addr, a->maskbits, CMP_EXACT))
        return 0;
    return a->prt_min <= b->prt_min && a->prt_max >= b->prt_max;
}

/* Whether the networks of a and b share an address and their port ranges meet. */
static int addr_policy_intersects(const addr_policy_t *a, const addr_policy_t *b)
{
    const maskbits_t minbits = a->maskbits < b->maskbits ? a->maskbits : b->maskbits;
    if (mox_addr_compare_masked(&a->addr, &b->addr, minbits, CMP_EXACT))
        return 0;
    return !(a->prt_max < b->prt_min || b->prt_max < a->prt_min);
}

// Looks the rule up by content and returns the shared copy, creating it on first use. The caller
// keeps ownership of e when e is a temporary, and owes one addr_policy_free for the reference it
// receives.
addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *e)
{
    // A shared copy comes back unchanged and without a further reference. Code that copies a rule
    // to derive a new one must therefore clear is_canonical first, or it gets back the address of
    // its own temporary.
    if (e->is_canonical)
        return e;
    policy_map_ent_t search;
    search.policy = e;
    policy_map_ent_t *found = policy_root.find(&search);
    if (!found) {
        found = static_cast<policy_map_ent_t *>(mox_calloc(1, sizeof(*found)));
        found->policy = static_cast<addr_policy_t *>(mox_memdup(e, sizeof(*e)));
        found->policy->is_canonical = 1;
        // The copied count belongs to the caller's temporary and means nothing here. Starting from
        // zero, the increment below leaves a new entry at 1 and takes an existing one from 2 to 3.
        found->policy->refcnt = 0;
        policy_root.insert(found);
    }
    ++found->policy->refcnt;
    return found->policy;
}

void addr_policy_free_(addr_policy_t *p)
{
    if (!p)
        return;
    // Other holders remain, so the rule has to stay alive and stay in the map.
    if (--p->refcnt > 0)
        return;
    // The entry is found by content, so the fields must still be what they were at insertion;
    // otherwise the lookup misses and the assertion stops the process. It leaves the map before
    // the rule is freed, because the map compares through the rule pointer.
    if (p->is_canonical) {
        policy_map_ent_t search;
        search.policy = p;
        policy_map_ent_t *found = policy_root.remove(&search);
        mox_assert(found);
        mox_assert(p == found->policy);
        mox_free_(found);
    }
    mox_free_(p);
}

// Gives back one reference per element, so a rule that stands in the list twice loses two. The
// shared copy itself survives while another list holds it.
void addr_policy_list_free_(smartlist_t *lst)
{
    if (!lst)
        return;
    SMARTLIST_FOREACH(lst, addr_policy_t *, p, addr_policy_free_(p));
    smartlist_free(lst);
}

// Counts distinct shared rules, not references: one rule held by five lists counts once.
unsigned policies_n_canonical(void)
{
    return policy_root.size();
}

/* ---- Reading option text ---- */

int parse_addr_policy(const config_line_t *cfg, smartlist_t **dest, int assume_action)
{
    // An absent option succeeds and leaves *dest as it was, so a null destination remains null and
    // keeps meaning that no list was configured.
    if (!cfg)
        return 0;
    int r = 0;
    smartlist_t *result = smartlist_new();
    smartlist_t *entries = smartlist_new();
    for (; cfg; cfg = cfg->next) {
        smartlist_split_string(entries, cfg->value, ",", SPLIT_TRIM_SPACE | SPLIT_SKIP_EMPTY, 0);
        for (const char *ent : smartlist_items<const char>(entries)) {
            log_debug(LD_CONFIG, "Adding new entry '%s'", ent);
            int malformed_list = 0;
            addr_policy_t *item =
                router_parse_addr_policy_item_from_string(ent, assume_action, &malformed_list);
            if (item) {
                smartlist_add(result, item);
            } else if (malformed_list) {
                log_warn(LD_CONFIG, "Malformed policy '%s'. Discarding entire policy list.", ent);
                // The loop carries on after a malformed entry so that further bad entries get
                // their own warning too. The whole result is thrown away afterwards.
                r = -1;
            } else {
                log_debug(LD_CONFIG,
                          "Ignored policy '%s' due to non-fatal error. The remainder of the "
                          "policy list will be used.",
                          ent);
            }
        }
        // The strings belong to this list and the same list is refilled for the next option line.
        // Without the clear that follows, the next round would walk over strings that are already
        // freed.
        SMARTLIST_FOREACH(entries, char *, ent, mox_free_(ent));
        smartlist_clear(entries);
    }
    smartlist_free(entries);
    if (r < 0) {
        // *dest has not been touched yet, so a failed parse leaves the caller's earlier rules as
        // they were.
        addr_policy_list_free(result);
        return -1;
    }
    // The matcher compares a rule with addresses of the rule's own family, so private and
    // family-less rules have to become concrete IPv4 and IPv6 networks before the list is used.
    policy_expand_private(&result);
    policy_expand_unspec(&result);
    // New rules go behind the ones already there, which lets the exit-policy builder put its own
    // rejects in front. The rule pointers move over with their references, so just the container
    // is freed.
    if (*dest) {
        smartlist_add_all(*dest, result);
        smartlist_free(result);
    } else {
        *dest = result;
    }
    return 0;
}

// Replaces each private rule, at its own position, by one rule per private network. The list
// object may be exchanged for a new one, so a caller must not keep the old pointer.
void policy_expand_private(smartlist_t **policy)
{
    if (!policy || !*policy)
        return;
    bool any = false;
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(*policy))
        any = any || p->is_private;
    // Nothing to expand, so the list is left alone and no second one is built.
    if (!any)
        return;
    const private_net_t *nets = get_private_nets();
    smartlist_t *out = smartlist_new();
    for (addr_policy_t *p : smartlist_items<addr_policy_t>(*policy)) {
        // Ordinary rules move to the new list together with their reference.
        if (!p->is_private) {
            smartlist_add(out, p);
            continue;
        }
        for (int i = 0; i < N_PRIVATE_NETS; ++i) {
            // The copy keeps the action and the ports: a reject of private on port 80 turns into
            // twelve rejects on port 80. Clearing is_canonical matters, because
            // addr_policy_get_canonical_entry would otherwise hand back this stack variable and
            // the list would keep a dangling pointer.
            addr_policy_t newe = *p;
            newe.is_private = 0;
            newe.is_canonical = 0;
            mox_addr_copy(&newe.addr, &nets[i].addr);
            newe.maskbits = nets[i].maskbits;
            smartlist_add(out, addr_policy_get_canonical_entry(&newe));
        }
        // Released after the loop, since each round copies from the old rule.
        addr_policy_free(p);
    }
    smartlist_free(*policy);
    *policy = out;
}

// Splits each family-less rule into an IPv4 and an IPv6 one in the same place, so an accept for
// any address on port 80 becomes accept *4:80 followed by accept *6:80. Private rules pass through
// untouched, as policy_expand_private deals with those.
void policy_expand_unspec(smartlist_t **policy)
{
    if (!policy || !*policy)
        return;
    smartlist_t *out = smartlist_new();
    for (addr_policy_t *p : smartlist_items<addr_policy_t>(*policy)) {
        const sa_family_t family = mox_addr_family(&p->addr);
        if (family == AF_INET || family == AF_INET6 || p->is_private) {
            smartlist_add(out, p);
        } else if (family == AF_UNSPEC) {
            addr_policy_t v4 = *p, v6 = *p;
            v4.is_canonical = v6.is_canonical = 0;
            // A prefix length cannot be read without knowing the family, so the rule is reported
            // and then treated as one that names any address.
            if (p->maskbits != 0) {
                log_warn(LD_BUG, "AF_UNSPEC policy with maskbits==%d", p->maskbits);
                v4.maskbits = v6.maskbits = 0;
            }
            mox_addr_make_null(&v4.addr, AF_INET);
            mox_addr_make_null(&v6.addr, AF_INET6);
            smartlist_add(out, addr_policy_get_canonical_entry(&v4));
            smartlist_add(out, addr_policy_get_canonical_entry(&v6));
            addr_policy_free(p);
        } else {
            log_warn(LD_BUG, "Funny-looking address policy with family %d", family);
            smartlist_add(out, p);
        }
    }
    smartlist_free(*policy);
    *policy = out;
}

/* Loads an option whose rules only name addresses: rules limited to some ports are widened to
 * every port, with one warning. The old list is freed first; 0, or -1 with *policy null. */
static int load_policy_from_option(const config_line_t *config, const char *option_name,
                                   smartlist_t **policy, int assume_action)
{
    // parse_addr_policy appends to a list that is not null, so the old rules have to be gone first
    // or each reload would stack another set on top.
    addr_policy_list_free(*policy);
    if (parse_addr_policy(config, policy, assume_action) < 0)
        return -1;
    bool killed_any_ports = false;
    if (*policy) {
        SMARTLIST_FOREACH_BEGIN(*policy, addr_policy_t *, n)
        {
            // Ranges from 0 and from 1 both count as full. Widening is needed because SocksPolicy
            // and DirPolicy are queried with port 1: a rule left at port 80 could not match there
            // at all.
            if (n->prt_min > 1 || n->prt_max != 65535) {
                addr_policy_t newp = *n;
                newp.prt_min = 1;
                newp.prt_max = 65535;
                newp.is_canonical = 0;
                // The old rule may be shared with other lists, so it is replaced and not edited.
                // The list slot receives the new reference and the old one is then given back.
                addr_policy_t *c = addr_policy_get_canonical_entry(&newp);
                SMARTLIST_REPLACE_CURRENT(*policy, n, c);
                addr_policy_free(n);
                killed_any_ports = true;
            }
        }
        SMARTLIST_FOREACH_END(n);
    }
    if (killed_any_ports)
        log_warn(LD_CONFIG, "Ignoring ports in %s option.", option_name);
    return 0;
}

static int parse_reachable_addresses(void);

// Loads the lists in turn and goes on after a failure, so that errors in several options are
// reported in one pass. The last argument is the action for entries that name none: an
// AuthDirReject entry holding a bare network reads as a reject, while -1 supplies no default.
int policies_parse_from_options(const or_options_t *options)
{
    int ret = 0;
    if (load_policy_from_option(options->SocksPolicy, "SocksPolicy", &socks_policy, -1) < 0)
        ret = -1;
    if (load_policy_from_option(options->DirPolicy, "DirPolicy", &dir_policy, -1) < 0)
        ret = -1;
    if (load_policy_from_option(options->AuthDirReject, "AuthDirReject", &authdir_reject_policy,
                                ADDR_POLICY_REJECT) < 0)
        ret = -1;
    if (load_policy_from_option(options->AuthDirInvalid, "AuthDirInvalid", &authdir_invalid_policy,
                                ADDR_POLICY_REJECT) < 0)
        ret = -1;
    if (load_policy_from_option(options->AuthDirBadExit, "AuthDirBadExit", &authdir_badexit_policy,
                                ADDR_POLICY_REJECT) < 0)
        ret = -1;
    if (parse_reachable_addresses() < 0)
        ret = -1;
    return ret;
}

/* ---- Matching ---- */

/* Logged for every rule of unspecified family met while matching: such rules only exist when a
 * list skipped the expansion. */
static void warn_if_unspec(const addr_policy_t *p)
{
    // Such a rule is not skipped by the caller; it goes on through the family test, which fails
    // against an IPv4 or IPv6 address.
    if (mox_addr_family(&p->addr) == AF_UNSPEC)
        log_warn(LD_BUG, "Policy contains an AF_UNSPEC address, which only matches other "
                         "AF_UNSPEC addresses.");
}

/* Whether a rule's network holds the address: the masked exact comparison, done in place for
 * IPv4, which every exit stream asks about. */
static inline bool rule_holds_addr(const addr_policy_t *p, const mox_addr_t *addr,
                                   sa_family_t family, uint32_t ipv4h)
{
    // Families are compared before any bits, so an IPv6 catch-all does not hold an IPv4 address.
    if (mox_addr_family(&p->addr) != family)
        return false;
    if (family != AF_INET)
        return !mox_addr_compare_masked(addr, &p->addr, p->maskbits, CMP_EXACT);
    // A /0 is answered here because the formula below would need a shift by 32, which is undefined
    // for a 32-bit value.
    if (p->maskbits == 0)
        return true;
    const unsigned shift = p->maskbits >= 32 ? 0 : 32u - p->maskbits;
    return ((ipv4h ^ mox_addr_to_ipv4h(&p->addr)) >> shift) == 0;
}

/* A known address and port: the first rule that matches both decides. */
static addr_policy_result_t compare_known_addr_and_port(const mox_addr_t *addr, uint16_t port,
                                                        const smartlist_t *policy)
{
    // The family and the host-order value are worked out once, outside the loop, because they are
    // the same for each rule. The integer is used just for IPv4.
    const sa_family_t family = mox_addr_family(addr);
    const uint32_t ipv4h = family == AF_INET ? mox_addr_to_ipv4h(addr) : 0;
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(policy)) {
        warn_if_unspec(p);
        if (port >= p->prt_min && port <= p->prt_max && rule_holds_addr(p, addr, family, ipv4h))
            return p->policy_type == ADDR_POLICY_ACCEPT ? ADDR_POLICY_ACCEPTED
                                                        : ADDR_POLICY_REJECTED;
    }
    // Falling off the end accepts. A list that is meant to refuse the rest must finish with
    // catch-all rejects, which is why the exit-policy builder appends them.
    return ADDR_POLICY_ACCEPTED;
}

/* The walk when the address or the port is unknown. Among the rules that match what is known
 * (`known`), the first that matches whatever the unknown part is (`total`) decides, made a
 * "probably" answer by an earlier rule of the other action that might have matched; the rules
 * that match only in part just note that they might. */
static addr_policy_result_t compare_partial(const smartlist_t *policy,
                                            bool (*known)(const addr_policy_t *, const void *),
                                            bool (*total)(const addr_policy_t *), const void *arg)
{
    bool maybe_accept = false, maybe_reject = false;
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(policy)) {
        warn_if_unspec(p);
        if (!known(p, arg))
            continue;
        const bool accept = p->policy_type == ADDR_POLICY_ACCEPT;
        if (total(p)) {
            if (accept)
                return maybe_reject ? ADDR_POLICY_PROBABLY_ACCEPTED : ADDR_POLICY_ACCEPTED;
            return maybe_accept ? ADDR_POLICY_PROBABLY_REJECTED : ADDR_POLICY_REJECTED;
        }
        (accept ? maybe_accept : maybe_reject) = true;
    }
    // The end of the list acts like an accept for the rest. An earlier partial reject makes that
    // uncertain; an earlier partial accept does not, as both outcomes are then accepts.
    return maybe_reject ? ADDR_POLICY_PROBABLY_ACCEPTED : ADDR_POLICY_ACCEPTED;
}

// The untyped argument lets one walk serve both cases, and compare_mox_addr_to_addr_policy pairs
// them up: this function is given the address, rule_matches_port a pointer to a uint16_t port.
// Crossing the pairs would read memory as the wrong type.
static bool rule_matches_addr(const addr_policy_t *p, const void *addr)
{
    return !mox_addr_compare_masked(static_cast<const mox_addr_t *>(addr), &p->addr, p->maskbits,
                                    CMP_EXACT);
}

static bool rule_matches_port(const addr_policy_t *p, const void *port)
{
    const uint16_t v = *static_cast<const uint16_t *>(port);
    return v >= p->prt_min && v <= p->prt_max;
}

/* Every port: 1-65535, or from 0. */
static bool covers_all_ports(const addr_policy_t *p)
{
    return p->prt_min <= 1 && p->prt_max == 65535;
}

static bool rule_covers_all_addrs(const addr_policy_t *p)
{
    return p->maskbits == 0;
}

// Picks the walk by what is known: a null or absent address means the address is unknown, and port
// 0 means the port is unknown. The order of the tests counts: a null policy accepts even when
// neither is known, while a real list with neither known rejects.
addr_policy_result_t compare_mox_addr_to_addr_policy(const mox_addr_t *addr, uint16_t port,
                                                     const smartlist_t *policy)
{
    if (!policy)
        return ADDR_POLICY_ACCEPTED;
    const bool no_addr = !addr || mox_addr_is_null(addr);
    if (no_addr && port == 0) {
        log_info(LD_BUG, "Rejecting null address with 0 port (family %d)",
                 addr ? (int)mox_addr_family(addr) : -1);
        return ADDR_POLICY_REJECTED;
    }
    if (no_addr)
        return compare_partial(policy, rule_matches_port, rule_covers_all_addrs, &port);
    if (port == 0)
        return compare_partial(policy, rule_matches_addr, covers_all_ports, addr);
    return compare_known_addr_and_port(addr, port, policy);
}

// Folds the four answers into yes or no, with a "probably" counted as its plain form. An
// unexpected value comes out as no.
int addr_policy_permits_mox_addr(const mox_addr_t *addr, uint16_t port, const smartlist_t *policy)
{
    const addr_policy_result_t p = compare_mox_addr_to_addr_policy(addr, port, policy);
    switch (p) {
    case ADDR_POLICY_PROBABLY_ACCEPTED:
    case ADDR_POLICY_ACCEPTED:
        return 1;
    case ADDR_POLICY_PROBABLY_REJECTED:
    case ADDR_POLICY_REJECTED:
        return 0;
    default:
        log_warn(LD_BUG, "Unexpected result: %d", (int)p);
        return 0;
    }
}

int addr_policy_permits_address(uint32_t ipv4h_addr, uint16_t port, const smartlist_t *policy)
{
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, ipv4h_addr);
    return addr_policy_permits_mox_addr(&a, port, policy);
}

/* Port 1 stands for "any port": these policies only name addresses. */
int socks_policy_permits_address(const mox_addr_t *addr)
{
    return addr_policy_permits_mox_addr(addr, 1, socks_policy);
}

int dir_policy_permits_address(const mox_addr_t *addr)
{
    return addr_policy_permits_mox_addr(addr, 1, dir_policy);
}

/* Whether the country of an IPv4 address (host order) is one of cc_list (two-letter codes, any
 * case); an absent list holds nothing. */
static int addr_is_in_cc_list(uint32_t ipv4h_addr, const smartlist_t *cc_list)
{
    if (!cc_list)
        return 0;
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, ipv4h_addr);
    const country_t country = (country_t)geoip_get_country_by_addr(&a);
    return smartlist_contains_string_case(cc_list, geoip_get_country_name(country));
}

// Two independent tests, and either can refuse: a reject rule for the address and port, or the
// address's country standing in AuthDirRejectCCs. The country list is read from the current
// options on each call, whereas the rules come from the last load.
int authdir_policy_permits_address(uint32_t ipv4h_addr, uint16_t port)
{
    if (!addr_policy_permits_address(ipv4h_addr, port, authdir_reject_policy))
        return 0;
    return !addr_is_in_cc_list(ipv4h_addr, get_options()->AuthDirRejectCCs);
}

int authdir_policy_valid_address(uint32_t ipv4h_addr, uint16_t port)
{
    if (!addr_policy_permits_address(ipv4h_addr, port, authdir_invalid_policy))
        return 0;
    return !addr_is_in_cc_list(ipv4h_addr, get_options()->AuthDirInvalidCCs);
}

int authdir_policy_badexit_address(uint32_t ipv4h_addr, uint16_t port)
{
    // The sense is turned round compared with the two functions above: 1 means that the address is
    // marked. A reject rule in AuthDirBadExit is what marks it, hence 1 when the list does not
    // permit the address.
    if (!addr_policy_permits_address(ipv4h_addr, port, authdir_badexit_policy))
        return 1;
    return addr_is_in_cc_list(ipv4h_addr, get_options()->AuthDirBadExitCCs);
}

/* ---- Classification and text ---- */

int policy_is_reject_star(const smartlist_t *policy, sa_family_t family)
{
    // No list counts as rejecting everything here, unlike in the matcher, so callers for whom null
    // means "no restriction" test for null first.
    if (!policy)
        return 1;
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(policy)) {
        const sa_family_t f = mox_addr_family(&p->addr);
        // A family-less rule speaks for both families and is looked at in either case.
        if (f != family && f != AF_UNSPEC)
            continue;
        // An accept for the family, however narrow, settles it as long as no catch-all reject came
        // before: "accept *4:80, reject *4:*" gives 0. Narrower rejects are passed over, since
        // they prove nothing about the rest.
        if (p->policy_type == ADDR_POLICY_ACCEPT)
            return 0;
        if (p->policy_type == ADDR_POLICY_REJECT && p->maskbits == 0 && covers_all_ports(p))
            return 1;
    }
    // No accept and no catch-all was met for this family, which counts as a reject of everything
    // too.
    return 1;
}

// Writes one rule as text and returns its length without the terminator, or -1 when it does not
// fit. After -1 the buffer may hold part of a rule, so callers must not print it. format_for_desc
// moves the family from the address to the action: "reject6 *:*" instead of "reject *6:*".
int policy_write_item(char *buf, size_t buflen, const addr_policy_t *rule, int format_for_desc)
{
    const sa_family_t family = mox_addr_family(&rule->addr);
    const bool is_ip6 = family == AF_INET6;
    char addrbuf[MOX_ADDR_BUF_LEN];
    const char *addrpart;
    if (rule->is_private) {
        addrpart = "private";
    } else if (rule->maskbits == 0) {
        if (format_for_desc)
            addrpart = "*";
        else if (family == AF_INET6)
            addrpart = "*6";
        else if (family == AF_INET)
            addrpart = "*4";
        else
            addrpart = "*";
    } else {
        if (!mox_addr_to_str(addrbuf, &rule->addr, sizeof(addrbuf), 1))
            return -1;
        addrpart = addrbuf;
    }
    if (buflen == 0)
        return -1;
    int n = mox_snprintf(buf, buflen, "%s%s %s",
                         rule->policy_type == ADDR_POLICY_ACCEPT ? "accept" : "reject",
                         (is_ip6 && format_for_desc) ? "6" : "", addrpart);
    if (n < 0)
        return -1;
    size_t written = (size_t)n;
    const unsigned full = is_ip6 ? 128 : 32;
    if (rule->maskbits > 0 && rule->maskbits < full) {
        n = mox_snprintf(buf + written, buflen - written, "/%d", rule->maskbits);
        if (n < 0)
            return -1;
        written += (size_t)n;
    }
    if (covers_all_ports(rule)) {
        // memcpy does not check for room itself, so the space for colon, star and terminator is
        // checked beforehand.
        if (written + 4 > buflen)
            return -1;
        memcpy(buf + written, ":*", 3);
        written += 2;
    } else if (rule->prt_min == rule->prt_max) {
        n = mox_snprintf(buf + written, buflen - written, ":%d", rule->prt_min);
        if (n < 0)
            return -1;
        written += (size_t)n;
    } else {
        n = mox_snprintf(buf + written, buflen - written, ":%d-%d", rule->prt_min, rule->prt_max);
        if (n < 0)
            return -1;
        written += (size_t)n;
    }
    if (written >= buflen)
        return -1;
    buf[written] = '\0';
    return (int)written;
}

/* Room for one rule written by policy_dump_to_string. */
#define POLICY_DUMP_ITEM_LEN 72

char *policy_dump_to_string(const smartlist_t *policy_list, int include_ipv4, int include_ipv6)
{
    smartlist_t *lines = smartlist_new();
    char *result = nullptr;
    if (policy_list) {
        for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(policy_list)) {
            const sa_family_t f = mox_addr_family(&p->addr);
            // Filtering is by exact family. A rule that is neither IPv4 nor IPv6 is kept whatever
            // the two flags say.
            if ((f == AF_INET6 && !include_ipv6) || (f == AF_INET && !include_ipv4))
                continue;
            char *line = static_cast<char *>(mox_malloc(POLICY_DUMP_ITEM_LEN));
            if (policy_write_item(line, POLICY_DUMP_ITEM_LEN, p, 1) < 0) {
                log_warn(LD_BUG, "policy_dump_to_string ran out of room!");
                // One rule that cannot be written drops the whole dump: the lines collected so far
                // are freed below and the caller gets null.
                mox_free(line);
                goto done;
            }
            smartlist_add(lines, line);
        }
    }
    result = smartlist_join_strings(lines, "\n", 0, nullptr);
done:
    SMARTLIST_FOREACH(lines, char *, s, mox_free_(s));
    smartlist_free(lines);
    return result;
}

/* ---- Short policies ---- */

/* Longest piece of a summary that can be a port range. */
#define MAX_SUMMARY_PIECE_LEN 31

/* Logs a refused summary at warning when protocol warnings are on, else at info. */
static void short_policy_complain(const char *fmt, const char *summary)
{
    // The severity is asked for on each call, so a change of the option takes effect without a
    // reload. The summary comes from outside, so it is escaped before it goes into the log.
    const int severity = protocol_warn_severity();
    log_fn(severity, LD_DIR, fmt, escaped(summary));
}

// Reads a summary such as "accept 80,443,8000-9000" into a compact form with one entry per range.
// Returns null on a malformed summary; otherwise the caller frees the result with
// short_policy_free_.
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
    // The number of ranges is known only at the end, so they are gathered in a fixed array and
    // copied into an allocation of the exact size.
    short_policy_entry_t entries[MAX_EXITPOLICY_SUMMARY_ENTRIES];
    int n = 0;
    while (*cp) {
        const char *next = strchr(cp, ',');
        const char *piece_end = next ? next : cp + strlen(cp);
        // Tested before anything is stored, so a summary with more pieces after a full array is
        // refused and the array is not overrun.
        if (n == MAX_EXITPOLICY_SUMMARY_ENTRIES) {
            short_policy_complain("Impossibly long policy summary %s", summary);
            return nullptr;
        }
        const size_t len = (size_t)(piece_end - cp);
        // Pieces that do not begin with a digit, or are longer than the buffer below, are skipped
        // and not refused: "accept 80,foo,443" gives two entries. A piece that does start like a
        // number must then parse fully.
        if (MOX_ISDIGIT(*cp) && len > 0 && len <= MAX_SUMMARY_PIECE_LEN) {
            char piece[MAX_SUMMARY_PIECE_LEN + 1];
            // The copy ends at the comma, so the number parser cannot run on into the next piece.
            memcpy(piece, cp, len);
            piece[len] = '\0';
            int ok = 0;
            char *after = nullptr;
            // Ports run from 1 to 65535. For "80-90" this reads 80 and leaves after at "-90"; the
            // high end is then read with 80 as its lower bound, so a reversed range such as
            // "90-80" fails.
            const unsigned long lo = mox_parse_ulong(piece, 10, 1, 65535, &ok, &after);
            unsigned long hi = lo;
            if (ok && *after == '-') {
                /* Both ends are plain decimal ports: the number parser alone would take a
                 * sign or a blank before the high end. */
                if (!MOX_ISDIGIT(after[1]))
                    ok = 0;
                else
                    hi = mox_parse_ulong(after + 1, 10, lo, 65535, &ok, nullptr);
            } else if (ok && *after) {
                // Something other than a dash follows the number, as in "80x", so the piece is
                // bad.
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
    // With every piece skipped there is nothing to enforce, and an empty result would turn "reject
    // foo" into a policy that refuses no port.
    if (n == 0) {
        short_policy_complain("Found no port-range entries in summary %s", summary);
        return nullptr;
    }
    // The entries trail the fixed part of the struct, so the size is the offset of the array plus
    // n elements.
    const size_t size =
        offsetof(short_policy_t, entries) + sizeof(short_policy_entry_t) * (size_t)n;
    auto *result = static_cast<short_policy_t *>(mox_malloc_zero(size));
    result->is_accept = (unsigned)is_accept;
    result->n_entries = (unsigned)n;
    memcpy(result->entries, entries, sizeof(short_policy_entry_t) * (size_t)n);
    return result;
}

// The inverse of parse_short_policy, except that pieces the parser skipped are gone. A range of
// one port is written as a single number. The caller frees the string.
char *write_short_policy(const short_policy_t *policy)
{
    smartlist_t *sl = smartlist_new();
    smartlist_add(sl, mox_strdup(policy->is_accept ? "accept " : "reject "));
    for (unsigned i = 0; i < policy->n_entries; ++i) {
        const short_policy_entry_t *e = &policy->entries[i];
        if (i > 0)
            smartlist_add(sl, mox_strdup(","));
        if (e->min_port == e->max_port)
            smartlist_add_asprintf(sl, "%d", e->min_port);
        else
            smartlist_add_asprintf(sl, "%d-%d", e->min_port, e->max_port);
    }
    char *answer = smartlist_join_strings(sl, "", 0, nullptr);
    SMARTLIST_FOREACH(sl, char *, s, mox_free_(s));
    smartlist_free(sl);
    return answer;
}

void short_policy_free_(short_policy_t *policy)
{
    mox_free_(policy);
}

// Recognises just the one-range form. "reject 1-100,101-65535" refuses the same ports but gives 0
// here.
int short_policy_is_reject_star(const short_policy_t *policy)
{
    mox_assert(policy);
    return !policy->is_accept && policy->n_entries == 1 && policy->entries[0].min_port == 1 &&
           policy->entries[0].max_port == 65535;
}

// The port must be known. Ranges are searched for the port, and the address matters solely for the
// check on internal addresses.
addr_policy_result_t compare_mox_addr_to_short_policy(const mox_addr_t *addr, uint16_t port,
                                                      const short_policy_t *policy)
{
    mox_assert(port != 0);
    // Applies before the ranges are looked at, so a range that accepts the port does not override
    // it. An unknown address passes on to the port test.
    if (addr && !mox_addr_is_null(addr) && get_options()->ClientRejectInternalAddresses &&
        (mox_addr_is_internal(addr, 0) || mox_addr_is_loopback(addr)))
        return ADDR_POLICY_REJECTED;
    bool found = false;
    for (unsigned i = 0; i < policy->n_entries; ++i) {
        const short_policy_entry_t *e = &policy->entries[i];
        if (e->min_port <= port && port <= e->max_port) {
            found = true;
            break;
        }
    }
    // The listed ports carry the policy's action and the rest get the opposite. With "reject 25",
    // port 25 is found and refused, while port 80 is not found and so accepted.
    const bool accept = found ? policy->is_accept : !policy->is_accept;
    // An accept is only probable because a summary holds ports and leaves out rejects that concern
    // particular addresses.
    return accept ? ADDR_POLICY_PROBABLY_ACCEPTED : ADDR_POLICY_REJECTED;
}

addr_policy_result_t compare_mox_addr_to_node_policy(const mox_addr_t *addr, uint16_t port,
                                                     const node_t *node)
{
    // This flag overrides whatever policy the node carries and is set by
    // policies_set_node_exitpolicy_to_reject_all.
    if (node->rejects_all)
        return ADDR_POLICY_REJECTED;
    // IPv6 is judged by the short policy even when a full descriptor is present, and a missing
    // IPv6 policy means the node takes no IPv6 traffic.
    if (addr && mox_addr_family(addr) == AF_INET6) {
        const short_policy_t *p = nullptr;
        if (node->ri)
            p = node->ri->ipv6_exit_policy;
        else if (node->md)
            p = node->md->ipv6_exit_policy;
        return p ? compare_mox_addr_to_short_policy(addr, port, p) : ADDR_POLICY_REJECTED;
    }
    // For IPv4 or an unknown address the full rule list is preferred over the microdescriptor's
    // summary, since it can judge by address and not just by port.
    if (node->ri)
        return compare_mox_addr_to_addr_policy(addr, port, node->ri->exit_policy);
    if (node->md) {
        if (!node->md->exit_policy)
            return ADDR_POLICY_REJECTED;
        return compare_mox_addr_to_short_policy(addr, port, node->md->exit_policy);
    }
    // Nothing is known about this node's policy, so the answer is a no that is marked as
    // uncertain.
    return ADDR_POLICY_PROBABLY_REJECTED;
}

/* ---- Exit policies ---- */

/* Set once the exit-relay warning was given. */
static int warned_about_exitrelay = 0;

/* Parses a text written here, with no default action. */
static void append_exit_policy_string(smartlist_t **dest, const char *text)
{
    // A temporary option line on the stack lets built-in text take the same path as user text. The
    // const_cast is acceptable because parse_addr_policy just splits the value into new strings,
    // and the null next ends its loop after this line.
    config_line_t tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.key = nullptr;
    tmp.value = const_cast<char *>(text);
    tmp.next = nullptr;
    if (parse_addr_policy(&tmp, dest, -1) < 0)
        log_warn(LD_BUG, "Unable to parse internally generated policy %s", text);
}

// One catch-all per family, because a rule matches addresses of its own family alone. They belong
// at the end of a list: what follows them cannot be reached.
void policies_exit_policy_append_reject_star(smartlist_t **dest)
{
    append_exit_policy_string(dest, "reject *4:*");
    append_exit_policy_string(dest, "reject *6:*");
}

void addr_policy_append_reject_addr(smartlist_t **dest, const mox_addr_t *addr)
{
    mox_assert(dest);
    mox_assert(addr);
    addr_policy_t p;
    memset(&p, 0, sizeof(p));
    p.policy_type = ADDR_POLICY_REJECT;
    // The full prefix length makes the rule name exactly this address.
    p.maskbits = mox_addr_family(addr) == AF_INET6 ? 128 : 32;
    mox_addr_copy(&p.addr, addr);
    p.prt_min = 1;
    p.prt_max = 65535;
    // The local rule is a temporary; the list stores the shared copy and takes over its reference.
    // The zeroing above left is_canonical clear, which this call depends on.
    addr_policy_t *add = addr_policy_get_canonical_entry(&p);
    if (!*dest)
        *dest = smartlist_new();
    smartlist_add(*dest, add);
    log_debug(LD_CONFIG, "Adding a reject ExitPolicy 'reject %s:*'", fmt_addr(addr));
}

void addr_policy_append_reject_addr_filter(smartlist_t **dest, const mox_addr_t *addr,
                                           int ipv4_rules, int ipv6_rules)
{
    mox_assert(dest);
    mox_assert(addr);
    // Null, internal and multicast addresses get no rule of their own. Internal ones are the
    // business of the private networks, which the builder rejects separately.
    if (mox_addr_is_null(addr) || mox_addr_is_internal(addr, 0) || mox_addr_is_multicast(addr))
        return;
    const bool is_v4 = mox_addr_is_v4(addr);
    if ((is_v4 && !ipv4_rules) || (!is_v4 && !ipv6_rules))
        return;
    addr_policy_append_reject_addr(dest, addr);
}

void addr_policy_append_reject_addr_list(smartlist_t **dest, const smartlist_t *addrs)
{
    mox_assert(dest);
    mox_assert(addrs);
    for (const mox_addr_t *a : smartlist_items<const mox_addr_t>(addrs))
        addr_policy_append_reject_addr(dest, a);
}

void addr_policy_append_reject_addr_list_filter(smartlist_t **dest, const smartlist_t *addrs,
                                                int ipv4_rules, int ipv6_rules)
{
    mox_assert(dest);
    mox_assert(addrs);
    for (const mox_addr_t *a : smartlist_items<const mox_addr_t>(addrs))
        addr_policy_append_reject_addr_filter(dest, a, ipv4_rules, ipv6_rules);
}

// Collects rejects for the relay's own addresses from up to three sources: the given list, the
// configured ports and the network interfaces. IPv6 addresses are added only with ipv6_exit,
// because without it policies_parse_exit_policy already puts a reject for the whole IPv6 family in
// front.
void policies_parse_exit_policy_reject_private(smartlist_t **dest, int ipv6_exit,
                                               const smartlist_t *configured_addresses,
                                               int reject_interface_addresses,
                                               int reject_configured_port_addresses)
{
    mox_assert(dest);
    if (configured_addresses)
        addr_policy_append_reject_addr_list_filter(dest, configured_addresses, 1, ipv6_exit);
    if (reject_configured_port_addresses) {
        for (const port_cfg_t *port : smartlist_items<const port_cfg_t>(get_configured_ports())) {
            // A port on a Unix socket has no IP address to reject.
            if (!port->is_unix_addr)
                addr_policy_append_reject_addr_filter(dest, &port->addr, 1, ipv6_exit);
        }
    }
    if (reject_interface_addresses) {
        smartlist_t *public_addresses = get_interface_address6_list(LOG_INFO, AF_INET, 0);
        addr_policy_append_reject_addr_list_filter(dest, public_addresses, 1, 0);
        free_interface_address6_list(public_addresses);
        if (ipv6_exit) {
            public_addresses = get_interface_address6_list(LOG_INFO, AF_INET6, 0);
            addr_policy_append_reject_addr_list_filter(dest, public_addresses, 0, 1);
            free_interface_address6_list(public_addresses);
        }
    }
    // The same address often arrives from more than one source, for example as both a configured
    // and an interface address, and is reduced to one rule. *dest is still null when no source
    // gave a usable address.
    if (*dest)
        exit_policy_remove_redundancies(*dest);
}

/* Room for the rule named by the redundancy warning. */
#define REDUNDANT_RULE_BUF_LEN 80

/* Warns once when configured rules follow catch-all rules of both families: they can never
 * decide anything and are dropped when redundancies are removed. Catch-alls of either family
 * count wherever they stand, so that an automatic "reject *6:*" and a configured "reject *4:*"
 * together make what follows redundant; a catch-all right after the pair (such as the second
 * half of a configured "accept *:*") is not worth a warning and is passed over. */
static void policies_log_first_redundant_entry(const smartlist_t *policy)
{
    if (!policy)
        return;
    bool seen_v4 = false, seen_v6 = false;
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(policy)) {
        const bool catch_all = p->maskbits == 0 && covers_all_ports(p);
        if (seen_v4 && seen_v6) {
            if (catch_all)
                continue;
            char line[REDUNDANT_RULE_BUF_LEN];
            if (policy_write_item(line, sizeof(line), p, 0) < 0)
                return;
            log_warn(LD_CONFIG,
                     "Exit policy '%s' and all following policies are redundant, as it follows "
                     "accept/reject *:* rules for both IPv4 and IPv6. They will be removed from "
                     "the exit policy. (Use accept/reject *:* as the last entry in any exit "
                     "policy.)",
                     line);
            return;
        }
        if (!catch_all)
            continue;
        const sa_family_t f = mox_addr_family(&p->addr);
        if (f == AF_INET || f == AF_UNSPEC)
            seen_v4 = true;
        if (f == AF_INET6 || f == AF_UNSPEC)
            seen_v6 = true;
    }
}

// Builds the list in order of precedence: automatic rejects, the configured rules, then the
// ending. Because the first match wins, a configured accept cannot undo the automatic rejects. On
// -1 the automatic rules may already be in *dest, so the caller must free it in that case too.
int policies_parse_exit_policy(const config_line_t *cfg, smartlist_t **dest, int flags,
                               const smartlist_t *configured_addresses)
{
    const int ipv6_enabled = (flags & EXIT_PARSE_IPV6_ENABLED) ? 1 : 0;
    if (!ipv6_enabled)
        append_exit_policy_string(dest, "reject *6:*");
    if (flags & EXIT_PARSE_REJECT_PRIVATE) {
        append_exit_policy_string(dest, "reject private:*");
        policies_parse_exit_policy_reject_private(dest, ipv6_enabled, configured_addresses, 1, 1);
    }
    if (parse_addr_policy(cfg, dest, -1) < 0)
        return -1;
    // Has to run before the ending is appended. After a configured accept *:* the appended rules
    // would themselves be redundant, and the user would be warned about rules they did not write.
    policies_log_first_redundant_entry(*dest);
    // Without the default policy, the list is closed with rejects, since running off its end would
    // accept whatever was not named.
    if (flags & EXIT_PARSE_ADD_DEFAULT)
        append_exit_policy_string(dest, DEFAULT_EXIT_POLICY);
    else
        policies_exit_policy_append_reject_star(dest);
    exit_policy_remove_redundancies(*dest);
    return 0;
}

/* Adds a copy of addr to list when it is given and not the null address. */
static void add_configured_address(smartlist_t *list, const mox_addr_t *addr)
{
    // The list owns its own copies, which lets callers pass stack variables and option fields
    // alike; configured_addresses_free releases them.
    if (addr && !mox_addr_is_null(addr))
        smartlist_add(list, mox_memdup(addr, sizeof(*addr)));
}

/* The relay's own and outbound addresses, as new copies. */
static smartlist_t *configured_addresses_new(const or_options_t *options, uint32_t local_address,
                                             const mox_addr_t *ipv6_local_address)
{
    smartlist_t *list = smartlist_new();
    // Zero stands for no IPv4 address, and validate_addr_policies passes it when it just wants the
    // syntax checked.
    if (local_address) {
        mox_addr_t a;
        mox_addr_from_ipv4h(&a, local_address);
        add_configured_address(list, &a);
    }
    add_configured_address(list, ipv6_local_address);
    add_configured_address(list, &options->OutboundBindAddressIPv4_);
    add_configured_address(list, &options->OutboundBindAddressIPv6_);
    return list;
}

static void configured_addresses_free(smartlist_t *list)
{
    SMARTLIST_FOREACH(list, mox_addr_t *, a, mox_free_(a));
    smartlist_free(list);
}

int policies_parse_exit_policy_from_options(const or_options_t *or_options, uint32_t local_address,
                                            const mox_addr_t *ipv6_local_address,
                                            smartlist_t **result)
{
    mox_assert(result);
    // Only an explicit 0 ends here. The value -1, which validate_addr_policies tests for its
    // warning, goes on to build a real policy.
    if (or_options->ExitRelay == 0) {
        policies_exit_policy_append_reject_star(result);
        return 0;
    }
    smartlist_t *addresses =
        configured_addresses_new(or_options, local_address, ipv6_local_address);
    int flags = 0;
    // A bridge gets no default policy, so ports its configuration does not mention end up
    // rejected.
    if (!or_options->BridgeRelay)
        flags |= EXIT_PARSE_ADD_DEFAULT;
    if (or_options->IPv6Exit)
        flags |= EXIT_PARSE_IPV6_ENABLED;
    if (or_options->ExitPolicyRejectPrivate)
        flags |= EXIT_PARSE_REJECT_PRIVATE;
    const int r = policies_parse_exit_policy(or_options->ExitPolicy, result, flags, addresses);
    // The rules hold copies of the addresses, so the list can go whether or not parsing succeeded.
    configured_addresses_free(addresses);
    return r;
}

// Drops rules that cannot affect an answer, in three passes over the list, which must not be null.
// The order of the remaining rules is kept, as the matcher depends on it, and the removed rules
// lose the reference the list held.
void exit_policy_remove_redundancies(smartlist_t *dest)
{
    /* Everything of a family after its catch-all is unreachable. */
    bool kill_v4 = false, kill_v6 = false;
    for (int i = 0; i < smartlist_len(dest); ++i) {
        addr_policy_t *ap = smartlist_get_as<addr_policy_t>(dest, i);
        const sa_family_t family = mox_addr_family(&ap->addr);
        if ((family == AF_INET && kill_v4) || (family == AF_INET6 && kill_v6)) {
            // Deleting shifts the next rule into slot i, so the index steps back and the loop's
            // increment lands on that rule; otherwise it would be skipped.
            smartlist_del_keeporder(dest, i--);
            addr_policy_free(ap);
            continue;
        }
        // The flag is raised after the test above, so the catch-all itself stays and just later
        // rules of its family go.
        if (ap->maskbits == 0 && covers_all_ports(ap)) {
            if (family == AF_INET)
                kill_v4 = true;
            else if (family == AF_INET6)
                kill_v6 = true;
        }
    }

    /* A later rule inside an earlier one can never match. */
    for (int i = 0; i < smartlist_len(dest) - 1; ++i) {
        const addr_policy_t *ap = smartlist_get_as<addr_policy_t>(dest, i);
        for (int j = i + 1; j < smartlist_len(dest); ++j) {
            addr_policy_t *tmp = smartlist_get_as<addr_policy_t>(dest, j);
            if (!addr_policy_covers(ap, tmp))
                continue;
            char p1[POLICY_BUF_LEN], p2[POLICY_BUF_LEN];
            if (policy_write_item(p1, sizeof(p1), tmp, 0) < 0)
                p1[0] = '\0';
            if (policy_write_item(p2, sizeof(p2), ap, 0) < 0)
                p2[0] = '\0';
            log_debug(LD_CONFIG, "Removing exit policy %s (%d).  It is made redundant by %s (%d).",
                      p1, j, p2, i);
            // The texts for the log are written before this point, since the rule may be freed
            // right afterwards.
            smartlist_del_keeporder(dest, j--);
            addr_policy_free(tmp);
        }
    }

    /* A rule covered by a later one of the same action, with no rule of the other action between
     * them that could match its traffic, changes nothing. */
    for (int i = 0; i < smartlist_len(dest) - 1; ++i) {
        addr_policy_t *ap = smartlist_get_as<addr_policy_t>(dest, i);
        for (int j = i + 1; j < smartlist_len(dest); ++j) {
            const addr_policy_t *tmp = smartlist_get_as<addr_policy_t>(dest, j);
            if (ap->policy_type != tmp->policy_type) {
                if (addr_policy_intersects(ap, tmp))
                    break;
            } else if (addr_policy_covers(tmp, ap)) {
                char p1[POLICY_BUF_LEN], p2[POLICY_BUF_LEN];
                if (policy_write_item(p1, sizeof(p1), ap, 0) < 0)
                    p1[0] = '\0';
                if (policy_write_item(p2, sizeof(p2), tmp, 0) < 0)
                    p2[0] = '\0';
                log_debug(LD_CONFIG, "Removing exit policy %s.  It is already covered by %s.", p1,
                          p2);
                smartlist_del_keeporder(dest, i--);
                addr_policy_free(ap);
                // The outer rule has just been released, so comparing it with further rules would
                // read freed memory.
                break;
            }
        }
    }
}

void policies_set_node_exitpolicy_to_reject_all(node_t *node)
{
    // The stored policies are left as they are; compare_mox_addr_to_node_policy tests this flag
    // before them.
    node->rejects_all = 1;
}

/* Whether the policy accepts port for some whole public /8 network before rejecting any part
 * of it. */
static int exit_policy_is_general_exit_helper(const smartlist_t *policy, int port)
{
    // One mark per leading octet, set once part of that /8 has been rejected for the port. A
    // marked network can no longer count as wholly accepted.
    uint8_t subnet_status[256];
    memset(subnet_status, 0, sizeof(subnet_status));
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(policy)) {
        if (mox_addr_family(&p->addr) != AF_INET)
            continue;
        if (p->prt_min > port || p->prt_max < port)
            continue;
        mox_assert(p->maskbits <= 32);
        // A shift by 32 is undefined, so a /0 gets its mask of zero separately.
        const uint32_t mask = p->maskbits ? UINT32_MAX << (32 - p->maskbits) : 0;
        const uint32_t net = mox_addr_to_ipv4h(&p->addr) & mask;
        const uint32_t first = net >> 24, last = (net | ~mask) >> 24;
        for (uint32_t i = first; i <= last; ++i) {
            if (subnet_status[i])
                continue;
            mox_addr_t a;
            mox_addr_from_ipv4h(&a, i << 24);
            // The base address of the /8 stands for the network, so 10 and 127 are left out, while
            // 172 stays in although part of it is private.
            if (mox_addr_is_internal(&a, 0))
                continue;
            if (p->policy_type == ADDR_POLICY_ACCEPT) {
                // An accept narrower than a /8 does not open the whole network and sets no mark,
                // so a later wider accept may still do it.
                if (p->maskbits > 8)
                    continue;
                return 1;
            }
            // Even a reject of a single address spoils the whole /8 for this port, because its
            // later accept no longer covers all of it.
            subnet_status[i] = 1;
        }
    }
    return 0;
}

int exit_policy_is_general_exit(const smartlist_t *policy)
{
    if (!policy)
        return 0;
    // Two of these three ports are enough, each with its own accepted /8; the networks need not be
    // the same.
    static const int ports[] = {80, 443, 6667};
    int n_allowed = 0;
    for (int port : ports)
        n_allowed += exit_policy_is_general_exit_helper(policy, port);
    return n_allowed >= 2;
}

/* ---- Policy summaries ---- */

/* One port range of a summary being built. */
struct policy_summary_item_t {
    // The items of a summary are sorted and cover ports 1 to 65535 without gaps or overlaps. The
    // split functions keep that true, and their searches rely on it to stop.
    uint16_t prt_min;
    uint16_t prt_max;
    uint64_t reject_count; /* addresses of the family rejected for these ports */
    // Once set it is not cleared, in keeping with first match wins: a reject that follows still
    // raises reject_count but no longer changes the verdict.
    unsigned int accepted : 1;
};

/* Accept rules count only while less than a 128th of the IPv4 space is rejected. */
constexpr uint64_t REJECT_CUTOFF = (uint64_t)1 << 25;

static policy_summary_item_t *summary_at(const smartlist_t *summary, int i)
{
    return smartlist_get_as<policy_summary_item_t>(summary, i);
}

/* Cuts old into [old start, new_starts - 1] and a new item [new_starts, old end] with the same
 * counts. */
static policy_summary_item_t *policy_summary_item_split(policy_summary_item_t *old,
                                                        uint16_t new_starts)
{
    auto *item = static_cast<policy_summary_item_t *>(mox_malloc(sizeof(policy_summary_item_t)));
    // Saved before the old item is shortened. The cut must fall inside the item, not at its first
    // port: cutting 1-65535 at 80 leaves 1-79 and returns 80-65535. The assertions catch a cut
    // outside that range.
    const uint16_t new_ends = old->prt_max;
    old->prt_max = (uint16_t)(new_starts - 1);
    mox_assert(old->prt_min <= old->prt_max);
    item->prt_min = new_starts;
    item->prt_max = new_ends;
    item->reject_count = old->reject_count;
    item->accepted = old->accepted;
    mox_assert(item->prt_min <= item->prt_max);
    return item;
}

/* Makes lo and hi item boundaries (1 <= lo <= hi); the index of the item starting at lo. */
static int policy_summary_split(smartlist_t *summary, uint16_t lo, uint16_t hi)
{
    int i = 0;
    // Needs no test for the end of the list, as the last item reaches 65535.
    while (summary_at(summary, i)->prt_max < lo)
        ++i;
    if (summary_at(summary, i)->prt_min != lo) {
        // The new item goes right behind the one it was cut from, and the index moves on to it,
        // since that is the one starting at lo.
        smartlist_insert(summary, i + 1, policy_summary_item_split(summary_at(summary, i), lo));
        ++i;
    }
    const int start_at_index = i;
    while (summary_at(summary, i)->prt_max < hi)
        ++i;
    // A range ending at 65535 meets the end of the last item, so hi + 1 is not computed there and
    // cannot wrap to 0. For 80-90 on a fresh summary the result is 1-79, 80-90 and 91-65535, and
    // the index returned is 1.
    if (summary_at(summary, i)->prt_max != hi)
        smartlist_insert(summary, i + 1,
                         policy_summary_item_split(summary_at(summary, i), (uint16_t)(hi + 1)));
    return start_at_index;
}

/* The ports of a rule as summary bounds. Port 0 is in no summary: a range from 0 starts at 1,
 * and false for the range of port 0 alone. */
static bool summary_port_range(const addr_policy_t *p, uint16_t *lo, uint16_t *hi)
{
    *lo = p->prt_min ? p->prt_min : 1;
    *hi = p->prt_max;
    return *lo <= *hi;
}

static void policy_summary_accept(smartlist_t *summary, uint16_t lo, uint16_t hi)
{
    int i = policy_summary_split(summary, lo, hi);
    while (i < smartlist_len(summary) && summary_at(summary, i)->prt_max <= hi) {
        policy_summary_item_t *item = summary_at(summary, i);
        // The running count is compared at the moment of the accept, so rejects that come later do
        // not matter. Two earlier /8 rejects add up to exactly the cutoff of 2^25 and still pass;
        // a third keeps the range rejected.
        if (!item->accepted && item->reject_count <= REJECT_CUTOFF)
            item->accepted = 1;
        ++i;
    }
    // The walk can run off the list only if the range reaches the last port; otherwise the split
    // must have left an item behind it.
    mox_assert(i < smartlist_len(summary) || hi == 65535);
}

static void policy_summary_reject(smartlist_t *summary, uint64_t count, uint16_t lo, uint16_t hi)
{
    int i = policy_summary_split(summary, lo, hi);
    while (i < smartlist_len(summary) && summary_at(summary, i)->prt_max <= hi) {
        // Plain addition, so overlapping rejects are counted more than once and the sum errs
        // towards rejecting. It needs 64 bits, as a single catch-all already adds 2^32.
        summary_at(summary, i)->reject_count += count;
        ++i;
    }
    mox_assert(i < smartlist_len(summary) || hi == 65535);
}

/* How many addresses a reject rule covers, on the IPv4 scale: 2^(32 - mask bits). An IPv6 rule
 * narrower than a /32 counts as one address: it cannot take a meaningful part of the space. */
static uint64_t reject_rule_count(const addr_policy_t *p)
{
    if (p->maskbits > 32)
        return 1;
    // A /8 counts 2^24 addresses and a /32 counts 1. The guard above keeps the shift from going
    // negative for longer IPv6 prefixes.
    return (uint64_t)1 << (32 - p->maskbits);
}

/* Whether a reject rule is exactly one of the private networks. */
static bool is_private_net_rule(const addr_policy_t *p)
{
    const private_net_t *nets = get_private_nets();
    for (int i = 0; i < N_PRIVATE_NETS; ++i) {
        if (!mox_addr_compare(&p->addr, &nets[i].addr, CMP_EXACT) &&
            p->maskbits == nets[i].maskbits)
            return true;
    }
    return false;
}

static void policy_summary_add_item(smartlist_t *summary, const addr_policy_t *p)
{
    uint16_t lo, hi;
    if (p->policy_type == ADDR_POLICY_ACCEPT) {
        // A summary cannot express addresses, so an accept limited to some network is left out:
        // listing its ports would promise more than the policy gives.
        if (p->maskbits == 0 && summary_port_range(p, &lo, &hi))
            policy_summary_accept(summary, lo, hi);
    } else if (p->policy_type == ADDR_POLICY_REJECT) {
        // Rejecting a private network takes nothing from the public address space, so it must not
        // push a port over the cutoff.
        if (!is_private_net_rule(p) && summary_port_range(p, &lo, &hi))
            policy_summary_reject(summary, reject_rule_count(p), lo, hi);
    } else {
        mox_assert(0);
    }
}

/* The longest summary list after its keyword and blank. */
constexpr size_t MAX_SUMMARY_LIST_LEN = MAX_EXITPOLICY_SUMMARY_LEN - (sizeof("accept") - 1) - 1;
static_assert(MAX_SUMMARY_LIST_LEN == 993);

// Condenses the rules of one family into a line such as "accept 80,443" for use where addresses do
// not matter. The rules are replayed in order over a table of port ranges, which is then written
// as both an accept and a reject list, and one of the two is chosen. The caller frees the result.
char *policy_summarize(const smartlist_t *policy, sa_family_t family)
{
    mox_assert(policy);
    smartlist_t *summary = smartlist_new();
    {
        // Starts as one range covering the ports, not accepted, so ports that no accept rule
        // reaches come out as rejected.
        auto *all = static_cast<policy_summary_item_t *>(mox_malloc(sizeof(policy_summary_item_t)));
        all->prt_min = 1;
        all->prt_max = 65535;
        all->reject_count = 0;
        all->accepted = 0;
        smartlist_add(summary, all);
    }
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(policy)) {
        const sa_family_t f = mox_addr_family(&p->addr);
        if (f != AF_INET && f != AF_INET6)
            log_warn(LD_BUG, "Weird family when summarizing address policy");
        if (f != family)
            continue;
        policy_summary_add_item(summary, p);
    }

    smartlist_t *accepts = smartlist_new();
    smartlist_t *rejects = smartlist_new();
    for (int i = 0; i < smartlist_len(summary);) {
        const policy_summary_item_t *item = summary_at(summary, i);
        int last = i;
        // Neighbours with the same verdict are joined even if their reject counts differ, because
        // the text shows verdicts alone. With just 80-90 accepted, the lists become "80-90" and
        // "1-79,91-65535".
        while (last < smartlist_len(summary) - 1 &&
               summary_at(summary, last + 1)->accepted == item->accepted)
            ++last;
        const uint16_t start = item->prt_min, end = summary_at(summary, last)->prt_max;
        smartlist_t *to = item->accepted ? accepts : rejects;
        if (start == end)
            smartlist_add_asprintf(to, "%d", start);
        else
            smartlist_add_asprintf(to, "%d-%d", start, end);
        i = last + 1;
    }

    char *result;
    // With nothing accepted the reject list covers the whole range, so the fixed text says it; the
    // next branch is the mirror case.
    if (smartlist_len(accepts) == 0) {
        result = mox_strdup("reject 1-65535");
    } else if (smartlist_len(rejects) == 0) {
        result = mox_strdup("accept 1-65535");
    } else {
        size_t accepts_len = 0, rejects_len = 0;
        char *accepts_str = smartlist_join_strings(accepts, ",", 0, &accepts_len);
        char *rejects_str = smartlist_join_strings(rejects, ",", 0, &rejects_len);
        // The reject form is used when it fits and is strictly shorter; a tie goes to the accept
        // form.
        if (rejects_len <= MAX_SUMMARY_LIST_LEN && rejects_len < accepts_len) {
            mox_asprintf(&result, "reject %s", rejects_str);
        } else {
            // Reached when both forms are too long. Cutting the accept list merely hides some open
            // ports, whereas cutting a reject list would announce refused ports as open, so the
            // accept form is the one shortened.
            if (accepts_len > MAX_SUMMARY_LIST_LEN) {
                char *c = accepts_str + MAX_SUMMARY_LIST_LEN;
                // Walks back to a comma so that no range is cut in half. A comma exactly at the
                // limit leaves a list of the maximum length. A range takes at most 11 characters,
                // so one is soon found.
                while (c >= accepts_str && *c != ',')
                    --c;
                mox_assert(c >= accepts_str);
                *c = '\0';
            }
            mox_asprintf(&result, "accept %s", accepts_str);
        }
        mox_free(accepts_str);
        mox_free(rejects_str);
    }
    // The ranges and both text lists were allocated here; result is a separate string and
    // survives.
    SMARTLIST_FOREACH(summary, policy_summary_item_t *, item, mox_free_(item));
    smartlist_free(summary);
    SMARTLIST_FOREACH(accepts, char *, s, mox_free_(s));
    smartlist_free(accepts);
    SMARTLIST_FOREACH(rejects, char *, s, mox_free_(s));
    smartlist_free(rejects);
    return result;
}

/* ---- Validation ---- */

int validate_addr_policies(const or_options_t *options, char **msg)
{
    // Checks the options without installing anything: the rules go into a scratch list that is
    // freed at the end. Returns 0 with *msg null, or -1 with a message the caller frees.
    mox_assert(msg);
    *msg = nullptr;
    smartlist_t *addr_policy = nullptr;

    // Own addresses do not affect whether the text parses, so none are given.
    if (policies_parse_exit_policy_from_options(options, 0, nullptr, &addr_policy) < 0) {
        *msg = mox_strdup("Error in ExitPolicy entry.");
    } else {
        // Warns a relay that left ExitRelay at -1 and whose policy lets some traffic of either
        // family out. The static flag keeps repeated validation from repeating the message.
        if (server_mode(options) && options->ExitRelay == -1 && !warned_about_exitrelay &&
            (!policy_is_reject_star(addr_policy, AF_INET) ||
             !policy_is_reject_star(addr_policy, AF_INET6))) {
            warned_about_exitrelay = 1;
            log_warn(LD_CONFIG,
                     "Mox is running as an exit relay%s. If you did not want this behavior, "
                     "please set the ExitRelay option to 0. If you do want to run an exit Relay, "
                     "please set the ExitRelay option to 1 to disable this warning, and for "
                     "forward compatibility.",
                     options->ExitPolicy ? "" : " with the default exit policy");
            if (!options->ExitPolicy)
                log_warn(LD_CONFIG, "In a future version of Mox, ExitRelay 0 may become the "
                                    "default when no ExitPolicy is given.");
        }
        // Pairs each option with the default action its loader uses, so validation and loading
        // accept the same text. A change to an action in one place has to be made in the other.
        static const struct {
            config_line_t *or_options_t::*lines;
            int assume_action;
            const char *error;
        } checks[] = {
            {&or_options_t::DirPolicy, -1, "Error in DirPolicy entry."},
            {&or_options_t::SocksPolicy, -1, "Error in SocksPolicy entry."},
            {&or_options_t::AuthDirReject, ADDR_POLICY_REJECT, "Error in AuthDirReject entry."},
            {&or_options_t::AuthDirInvalid, ADDR_POLICY_REJECT, "Error in AuthDirInvalid entry."},
            {&or_options_t::AuthDirBadExit, ADDR_POLICY_REJECT, "Error in AuthDirBadExit entry."},
            {&or_options_t::ReachableAddresses, ADDR_POLICY_ACCEPT,
             "Error in ReachableAddresses entry."},
            {&or_options_t::ReachableORAddresses, ADDR_POLICY_ACCEPT,
             "Error in ReachableORAddresses entry."},
            {&or_options_t::ReachableDirAddresses, ADDR_POLICY_ACCEPT,
             "Error in ReachableDirAddresses entry."},
        };
        for (const auto &c : checks) {
            if (parse_addr_policy(options->*c.lines, &addr_policy, c.assume_action) < 0) {
                *msg = mox_strdup(c.error);
                // Stops at the first bad option, since there is room for one message and a second
                // would leak the first.
                break;
            }
        }
    }
    addr_policy_list_free(addr_policy);
    return *msg ? -1 : 0;
}

/* ---- Control port ---- */

int getinfo_helper_policies(control_connection_t *conn, const char *question, char **answer,
                            const char **errmsg)
{
    (void)conn;
    // Answers control-port questions about exit policies. The exact names are tested before the
    // "exit-policy/" prefix, which they also match. An unknown question returns 0 with *answer
    // null, while -1 with *errmsg means the answer could not be made; otherwise the caller frees
    // *answer.
    mox_assert(answer);
    *answer = nullptr;
    if (!strcmp(question, "exit-policy/default")) {
        *answer = mox_strdup(DEFAULT_EXIT_POLICY);
    } else if (!strcmp(question, "exit-policy/reject-private/default")) {
        smartlist_t *rules = smartlist_new();
        for (const char *net : private_nets)
            smartlist_add_asprintf(rules, "reject %s:*", net);
        *answer = smartlist_join_strings(rules, ",", 0, nullptr);
        SMARTLIST_FOREACH(rules, char *, s, mox_free_(s));
        smartlist_free(rules);
    } else if (!strcmp(question, "exit-policy/reject-private/relay")) {
        const or_options_t *options = get_options();
        if (!options->ExitPolicyRejectPrivate) {
            *answer = mox_strdup("");
            return 0;
        }
        const routerinfo_t *me = router_get_my_routerinfo();
        if (!me) {
            *errmsg = "router_get_my_routerinfo returned NULL";
            return -1;
        }
        // Uses the addresses from the relay's own descriptor, so the rules listed are built the
        // same way as those in its exit policy.
        smartlist_t *addresses = configured_addresses_new(options, me->addr, &me->ipv6_addr);
        smartlist_t *private_policy = nullptr;
        policies_parse_exit_policy_reject_private(&private_policy, options->IPv6Exit, addresses, 1,
                                                  1);
        *answer = policy_dump_to_string(private_policy, 1, 1);
        addr_policy_list_free(private_policy);
        configured_addresses_free(addresses);
    } else if (!strcmpstart(question, "exit-policy/")) {
        int include_ipv4 = 0, include_ipv6 = 0;
        if (!strcmp(question, "exit-policy/ipv4"))
            include_ipv4 = 1;
        else if (!strcmp(question, "exit-policy/ipv6"))
            include_ipv6 = 1;
        else if (!strcmp(question, "exit-policy/full"))
            include_ipv4 = include_ipv6 = 1;
        else
            return 0;
        const routerinfo_t *me = router_get_my_routerinfo();
        if (!me) {
            *errmsg = "router_get_my_routerinfo returned NULL";
            return -1;
        }
        *answer = router_dump_exit_policy_to_string(me, include_ipv4, include_ipv6);
    }
    return 0;
}

/* ---- Reachable addresses ---- */

const smartlist_t *policies_get_reachable_or_addr_policy(void)
{
    // The list stays owned here. The pointer goes stale when the options are parsed again or
    // policies_free_all runs, so callers should not store it.
    return reachable_or_addr_policy;
}

const smartlist_t *policies_get_reachable_dir_addr_policy(void)
{
    return reachable_dir_addr_policy;
}

int firewall_is_fascist_or(void)
{
    // Either a configured list or IPv4 switched off counts as a restriction. A list that accepts
    // everything still gives 1, as its contents are not examined.
    return reachable_or_addr_policy != nullptr || get_options()->ClientUseIPv4 == 0;
}

int firewall_is_fascist_dir(void)
{
    return reachable_dir_addr_policy != nullptr || get_options()->ClientUseIPv4 == 0;
}

// A connection passes when its family may be used and the rules permit the address. With
// pref_only, a client's address must also be of the preferred family: with pref_ipv6 set, an IPv4
// address is refused here although the rules would allow it.
int fascist_firewall_allows_address(const mox_addr_t *addr, uint16_t port,
                                    const smartlist_t *firewall_policy, int pref_only,
                                    int pref_ipv6)
{
    const or_options_t *options = get_options();
    // Port 0 and the null address mean "unknown" to the matcher and could come out as accepted, so
    // they are refused first.
    if (!addr || mox_addr_is_null(addr) || port == 0)
        return 0;
    const sa_family_t f = mox_addr_family(addr);
    // A relay skips the IPv4 restrictions, including the preference. The IPv6 test below has no
    // such exemption.
    if (f == AF_INET && !server_mode(options) &&
        (options->ClientUseIPv4 == 0 || (pref_only && pref_ipv6)))
        return 0;
    if (f == AF_INET6 && (!fascist_firewall_use_ipv6(options) || (pref_only && !pref_ipv6)))
        return 0;
    return addr_policy_permits_mox_addr(addr, port, firewall_policy);
}

int fascist_firewall_allows_address_addr(const mox_addr_t *addr, uint16_t port,
                                         firewall_connection_t fw_connection, int pref_only,
                                         int pref_ipv6)
{
    switch (fw_connection) {
    case FIREWALL_OR_CONNECTION:
        return fascist_firewall_allows_address(addr, port, reachable_or_addr_policy, pref_only,
                                               pref_ipv6);
    case FIREWALL_DIR_CONNECTION:
        return fascist_firewall_allows_address(addr, port, reachable_dir_addr_policy, pref_only,
                                               pref_ipv6);
    default:
        log_warn(LD_BUG, "Bad firewall_connection_t value %d.", (int)fw_connection);
        return 0;
    }
}

/* Whether the IPv4 address (host order) with the port of the connection kind is allowed, else
 * whether the IPv6 address with its port of that kind is. */
static int fascist_firewall_allows_base(uint32_t ipv4h_addr, uint16_t ipv4_orport,
                                        uint16_t ipv4_dirport, const mox_addr_t *ipv6_addr,
                                        uint16_t ipv6_orport, uint16_t ipv6_dirport,
                                        firewall_connection_t fw_connection, int pref_only,
                                        int pref_ipv6)
{
    const bool is_or = fw_connection == FIREWALL_OR_CONNECTION;
    mox_addr_t ipv4;
    mox_addr_from_ipv4h(&ipv4, ipv4h_addr);
    // Tries IPv4 and then IPv6, and either is enough. The answer does not say which one passed;
    // the choose functions are for that.
    if (fascist_firewall_allows_address_addr(&ipv4, is_or ? ipv4_orport : ipv4_dirport,
                                             fw_connection, pref_only, pref_ipv6))
        return 1;
    return fascist_firewall_allows_address_addr(ipv6_addr, is_or ? ipv6_orport : ipv6_dirport,
                                                fw_connection, pref_only, pref_ipv6);
}

static int fascist_firewall_allows_rs_impl(const routerstatus_t *rs,
                                           firewall_connection_t fw_connection, int pref_only,
                                           int pref_ipv6)
{
    // The status carries one directory port, so it is passed for both families.
    return fascist_firewall_allows_base(rs->addr, rs->or_port, rs->dir_port, &rs->ipv6_addr,
                                        rs->ipv6_orport, rs->dir_port, fw_connection, pref_only,
                                        pref_ipv6);
}

/* The general preference resolved with the option of the connection kind. */
static int general_pref_ipv6(firewall_connection_t fw_connection)
{
    const or_options_t *options = get_options();
    return fw_connection == FIREWALL_OR_CONNECTION ? fascist_firewall_prefer_ipv6_orport(options)
                                                   : fascist_firewall_prefer_ipv6_dirport(options);
}

int fascist_firewall_allows_rs(const routerstatus_t *rs, firewall_connection_t fw_connection,
                               int pref_only)
{
    if (!rs)
        return 0;
    return fascist_firewall_allows_rs_impl(rs, fw_connection, pref_only,
                                           general_pref_ipv6(fw_connection));
}

int fascist_firewall_allows_dir_server(const dir_server_t *ds, firewall_connection_t fw_connection,
                                       int pref_only)
{
    if (!ds)
        return 0;
    // The server keeps its contact data in an embedded status entry, which lets the status check
    // do the work.
    return fascist_firewall_allows_rs(&ds->fake_status, fw_connection, pref_only);
}

int fascist_firewall_allows_node(const node_t *node, firewall_connection_t fw_connection,
                                 int pref_only)
{
    if (!node)
        return 0;
    mox_assert(node->ri || node->rs);
    // Uses the preference for this particular node, where a bare status entry falls back on the
    // general one.
    const int pref_ipv6 = fw_connection == FIREWALL_OR_CONNECTION ? node_ipv6_or_preferred(node)
                                                                  : node_ipv6_dir_preferred(node);
    // The sources are tried in turn and one allowed address is enough. An address refused in the
    // descriptor can thus still be allowed through the consensus entry or the microdescriptor.
    if (node->ri &&
        fascist_firewall_allows_base(node->ri->addr, node->ri->or_port, node->ri->dir_port,
                                     &node->ri->ipv6_addr, node->ri->ipv6_orport,
                                     node->ri->dir_port, fw_connection, pref_only, pref_ipv6))
        return 1;
    if (node->rs && fascist_firewall_allows_rs_impl(node->rs, fw_connection, pref_only, pref_ipv6))
        return 1;
    /* A microdescriptor has no directory port and no IPv4 address. */
    if (node->md && fw_connection == FIREWALL_OR_CONNECTION)
        return fascist_firewall_allows_address_addr(&node->md->ipv6_addr, node->md->ipv6_orport,
                                                    fw_connection, pref_only, pref_ipv6);
    return 0;
}

/* Of the IPv4 and IPv6 candidates, the one allowed (IPv4 when both are, unless pref_ipv6), or
 * null. */
static const mox_addr_port_t *choose_allowed(const mox_addr_port_t *ipv4,
                                             const mox_addr_port_t *ipv6,
                                             firewall_connection_t fw_connection, int pref_only,
                                             int pref_ipv6)
{
    // For a client with pref_only set, the family test passes at most one of the two. Both can
    // pass on the second, looser try, or on a relay, and then pref_ipv6 decides.
    const bool use_v4 = fascist_firewall_allows_address_addr(&ipv4->addr, ipv4->port, fw_connection,
                                                             pref_only, pref_ipv6);
    const bool use_v6 = fascist_firewall_allows_address_addr(&ipv6->addr, ipv6->port, fw_connection,
                                                             pref_only, pref_ipv6);
    if (use_v4 && use_v6)
        return pref_ipv6 ? ipv6 : ipv4;
    if (use_v4)
        return ipv4;
    return use_v6 ? ipv6 : nullptr;
}

/* Chooses between the candidates: the preferred family first, then (unless pref_only) either.
 * 1 with *ap_out set, or 0. */
static int choose_between(const mox_addr_port_t *ipv4, const mox_addr_port_t *ipv6,
                          firewall_connection_t fw_connection, int pref_only, int pref_ipv6,
                          mox_addr_port_t *ap_out)
{
    mox_assert(ipv6);
    mox_assert(ap_out);
    // The first try is strict whatever the caller asked. With IPv6 preferred and a node that has
    // just IPv4, it finds nothing on a client; the second try then returns the IPv4 address unless
    // pref_only forbids it.
    const mox_addr_port_t *r = choose_allowed(ipv4, ipv6, fw_connection, 1, pref_ipv6);
    if (!r && !pref_only)
        r = choose_allowed(ipv4, ipv6, fw_connection, 0, pref_ipv6);
    // *ap_out is left untouched, so callers must check the return value before using it.
    if (!r)
        return 0;
    mox_addr_copy(&ap_out->addr, &r->addr);
    ap_out->port = r->port;
    return 1;
}

int fascist_firewall_choose_address_node(const node_t *node, firewall_connection_t fw_connection,
                                         int pref_only, mox_addr_port_t *ap_out)
{
    if (!node)
        return 0;
    mox_assert(node->ri || node->rs);
    const bool is_or = fw_connection == FIREWALL_OR_CONNECTION;
    const int pref_ipv6 = is_or ? node_ipv6_or_preferred(node) : node_ipv6_dir_preferred(node);
    /* A node without a usable IPv4 address offers the null address, which is never allowed. */
    mox_addr_port_t ipv4, ipv6;
    mox_addr_make_null(&ipv4.addr, AF_INET);
    ipv4.port = 0;
    if (is_or) {
        (void)node_get_prim_orport(node, &ipv4);
        node_get_pref_ipv6_orport(node, &ipv6);
    } else {
        (void)node_get_prim_dirport(node, &ipv4);
        node_get_pref_ipv6_dirport(node, &ipv6);
    }
    return choose_between(&ipv4, &ipv6, fw_connection, pref_only, pref_ipv6, ap_out);
}

int fascist_firewall_choose_address_rs(const routerstatus_t *rs,
                                       firewall_connection_t fw_connection, int pref_only,
                                       mox_addr_port_t *ap_out)
{
    if (!rs)
        return 0;
    mox_assert(ap_out);
    // If the node is known, its records and its own preference take over, so asking by status or
    // by node gives the same address. The status fields are used only when the lookup finds
    // nothing.
    const node_t *node = node_get_by_id(rs->identity_digest);
    if (node)
        return fascist_firewall_choose_address_node(node, fw_connection, pref_only, ap_out);
    const bool is_or = fw_connection == FIREWALL_OR_CONNECTION;
    mox_addr_port_t ipv4, ipv6;
    mox_addr_from_ipv4h(&ipv4.addr, rs->addr);
    ipv4.port = is_or ? rs->or_port : rs->dir_port;
    mox_addr_copy(&ipv6.addr, &rs->ipv6_addr);
    ipv6.port = is_or ? rs->ipv6_orport : rs->dir_port;
    return choose_between(&ipv4, &ipv6, fw_connection, pref_only, general_pref_ipv6(fw_connection),
                          ap_out);
}

int fascist_firewall_choose_address_dir_server(const dir_server_t *ds,
                                               firewall_connection_t fw_connection, int pref_only,
                                               mox_addr_port_t *ap_out)
{
    if (!ds)
        return 0;
    return fascist_firewall_choose_address_rs(&ds->fake_status, fw_connection, pref_only, ap_out);
}

/* Builds the reachable-address lists from the options, with the warnings a client needs when
 * they shut it off from a family. 0, or -1 when a list did not parse (it stays empty). */
static int parse_reachable_addresses(void)
{
    const or_options_t *options = get_options();
    int ret = 0;
    if (options->ReachableDirAddresses && options->ReachableORAddresses &&
        options->ReachableAddresses)
        log_warn(LD_CONFIG, "Both ReachableDirAddresses and ReachableORAddresses are set. "
                            "ReachableAddresses setting will be ignored.");

    // Freed before parsing, because parse_addr_policy would otherwise add the new rules behind the
    // old ones.
    addr_policy_list_free(reachable_or_addr_policy);
    if (!options->ReachableORAddresses && options->ReachableAddresses)
        log_info(LD_CONFIG, "Using ReachableAddresses as ReachableORAddresses.");
    // The specific option replaces the general one and is not merged with it. An entry that names
    // no action is read as an accept.
    if (parse_addr_policy(options->ReachableORAddresses ? options->ReachableORAddresses
                                                        : options->ReachableAddresses,
                          &reachable_or_addr_policy, ADDR_POLICY_ACCEPT) < 0) {
        log_warn(LD_CONFIG, "Error parsing Reachable%sAddresses entry; ignoring.",
                 options->ReachableORAddresses ? "OR" : "");
        ret = -1;
    }

    addr_policy_list_free(reachable_dir_addr_policy);
    if (!options->ReachableDirAddresses && options->ReachableAddresses)
        log_info(LD_CONFIG, "Using ReachableAddresses as ReachableDirAddresses");
    if (parse_addr_policy(options->ReachableDirAddresses ? options->ReachableDirAddresses
                                                         : options->ReachableAddresses,
                          &reachable_dir_addr_policy, ADDR_POLICY_ACCEPT) < 0) {
        if (options->ReachableDirAddresses)
            log_warn(LD_CONFIG, "Error parsing ReachableDirAddresses entry; ignoring.");
        ret = -1;
        if (server_mode(options))
            return ret;
    }

    // The warnings below concern a client cutting itself off, so a relay stops here.
    if (server_mode(options))
        return ret;
    const smartlist_t *lists[] = {reachable_or_addr_policy, reachable_dir_addr_policy};
    auto some_list_rejects = [&lists](sa_family_t family) {
        // The null test is essential: an unset list restricts nothing, yet policy_is_reject_star
        // answers 1 for null.
        for (const smartlist_t *l : lists)
            if (l && policy_is_reject_star(l, family))
                return true;
        return false;
    };
    auto some_list_rejects_both = [&lists]() {
        // Both families have to be rejected by the same list. One list refusing IPv4 and the other
        // refusing IPv6 falls to the narrower warnings.
        for (const smartlist_t *l : lists)
            if (l && policy_is_reject_star(l, AF_INET) && policy_is_reject_star(l, AF_INET6))
                return true;
        return false;
    };
    // Runs from the most serious case to the least and gives one warning at most: a list that
    // rejects both families would also satisfy the later tests.
    if (some_list_rejects_both()) {
        log_warn(LD_CONFIG, "Mox cannot connect to the Internet if ReachableAddresses, "
                            "ReachableORAddresses, or ReachableDirAddresses reject all addresses. "
                            "Please accept some addresses in these options.");
    } else if (options->ClientUseIPv4 == 1 && some_list_rejects(AF_INET)) {
        log_warn(LD_CONFIG, "You have set ClientUseIPv4 1, but ReachableAddresses, "
                            "ReachableORAddresses, or ReachableDirAddresses reject all IPv4 "
                            "addresses. Mox will not connect using IPv4.");
    } else if (fascist_firewall_use_ipv6(options) && some_list_rejects(AF_INET6)) {
        log_warn(LD_CONFIG, "You have configured mox to use IPv6 (ClientUseIPv6 1 or UseBridges "
                            "1), but ReachableAddresses, ReachableORAddresses, or "
                            "ReachableDirAddresses reject all IPv6 addresses. Mox will not "
                            "connect using IPv6.");
    }
    return ret;
}

/* ---- Shutdown ---- */

void policies_reset_warnings_for_testing(void)
{
    warned_about_exitrelay = 0;
}

/* Room for one rule in the shutdown report. */
#define POLICY_REPORT_BUF_LEN 128

void policies_free_all(void)
{
    // The lists go first, so that what remains in the map afterwards is rules that some other
    // holder has not released.
    addr_policy_list_free(reachable_or_addr_policy);
    addr_policy_list_free(reachable_dir_addr_policy);
    addr_policy_list_free(socks_policy);
    addr_policy_list_free(dir_policy);
    addr_policy_list_free(authdir_reject_policy);
    addr_policy_list_free(authdir_invalid_policy);
    addr_policy_list_free(authdir_badexit_policy);

    if (!policy_root.empty()) {
        log_warn(LD_MM, "Still had %d address policies cached at shutdown.",
                 (int)policy_root.size());
        int n = 0;
        // Writes out at most ten leftovers with their reference counts, enough to find the holder
        // without flooding the log. A rule that cannot be written does not use up one of the ten.
        for (policy_map_ent_t **ent = policy_root.start(); ent && n < 10;
             ent = policy_root.next(ent)) {
            char buf[POLICY_REPORT_BUF_LEN];
            if (policy_write_item(buf, sizeof(buf), (*ent)->policy, 0) < 0)
                continue;
            ++n;
            log_warn(LD_MM, "  %d [%d]: %s", n, (*ent)->policy->refcnt, buf);
        }
    }
    /* Rules some list still holds stop being shared copies, so that releasing them later frees
     * them without the map. */
    for (policy_map_ent_t **ent = policy_root.start(); ent;) {
        // The entry is remembered before next_rmv unlinks it and moves on, as the iterator must
        // not read links from freed memory.
        policy_map_ent_t *e = *ent;
        ent = policy_root.next_rmv(ent);
        // Without this, a later addr_policy_free_ would look for the rule in the emptied map and
        // stop on its assertion. The rule itself stays with its holders.
        e->policy->is_canonical = 0;
        mox_free_(e);
    }
    policy_root.clear();
}

char *router_dump_exit_policy_to_string(const routerinfo_t *router, int include_ipv4,
                                        int include_ipv6)
{
    // Gives the short text without walking the rules, and does so whatever families were asked
    // for. Either way the caller gets a string of its own to free, or null if the dump fails.
    if (!router->exit_policy || router->policy_is_reject_star)
        return mox_strdup("reject *:*");
    return policy_dump_to_string(router->exit_policy, include_ipv4, include_ipv6);
}
