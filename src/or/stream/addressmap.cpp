/*
 * Rewrites the addresses a client asks for: a string-keyed table maps one name or address to
 * another, and a lookup follows it step by step until nothing more applies. Cached exit answers,
 * explicit remaps and automatic virtual addresses all enter through addressmap_register. A second
 * table leads from a requested name back to the virtual addresses handed out for it, and that link
 * must be undone before a row of the first table is dropped or retargeted. The networks that
 * virtual addresses are drawn from are file-level state, which parse_virtual_addr_network must
 * install before an IPv4 or IPv6 one can be made.
 */
#include "or/stream/addressmap.h"
#include "or/control/control_events.h"

#include <climits>
#include <cstring>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuituse.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerset.h"
#include "or/stream/dns.h"
#include "or/stream/entry_connection_st.h"

/* The largest time_t: "never" for the earliest-expiry result. */
static constexpr time_t TIME_MAX_ = (time_t)LLONG_MAX;
/* Rewrites after which a chain of mappings counts as a loop. */
static constexpr int MAX_REWRITES = 16;

namespace
{

// One row of the address map. The source address is the key and is not stored here, which is why
// the functions that unlink a row take the address along with it.
struct addressmap_entry_t {
    char *new_address; /* owned; null for an entry that only counts resolve failures */
    // 0 and 1 are markers, not times: addressmap_clear_configured drops rows with 0, and rows with
    // 1 are outside the ranges of all three range-based clearing functions. From 2 up it is the
    // time from which addressmap_clean removes the row.
    time_t expires;
    // Three bits hold the values 0 to 7; a larger source value would be cut when stored.
    unsigned int source : 3;
    // The key is kept without its "*.", so a row for "*.a.test" sits under "a.test" and serves
    // that name as well as the names below it.
    unsigned int src_wildcard : 1;
    // Set only together with src_wildcard. The part of the address before the matched suffix is
    // then carried over to the target.
    unsigned int dst_wildcard : 1;
    short num_resolve_failures;
};

/* What was handed out for one requested name; each slot, when set, is a key of the address map
 * whose target is that name. */
struct virtaddress_entry_t {
    char *ipv4_address;
    char *ipv6_address;
    char *hostname_address;
};

// A network that virtual addresses are drawn from: the first bits of addr are fixed, the rest is
// random. The family of addr also tells whether a network is installed, so users compare it before
// they trust bits.
struct virtual_addr_conf_t {
    mox_addr_t addr;
    maskbits_t bits;
};

} // namespace

static strmap_t *addressmap = nullptr;
/* From a requested name to its virtaddress_entry_t. */
static strmap_t *virtaddress_reversemap = nullptr;
static virtual_addr_conf_t virtaddr_conf_ipv4;
static virtual_addr_conf_t virtaddr_conf_ipv6;

// Creates whichever table is missing and leaves an existing one alone, so a function can call it
// before each use without losing rows.
void addressmap_init(void)
{
    if (!addressmap)
        addressmap = strmap_new();
    if (!virtaddress_reversemap)
        virtaddress_reversemap = strmap_new();
}

static void addressmap_virtaddress_ent_free(void *p)
{
    auto *ent = static_cast<virtaddress_entry_t *>(p);
    if (!ent)
        return;
    mox_free(ent->ipv4_address);
    mox_free(ent->ipv6_address);
    mox_free(ent->hostname_address);
    mox_free_(ent);
}

static void addressmap_ent_free(void *p)
{
    auto *ent = static_cast<addressmap_entry_t *>(p);
    if (!ent)
        return;
    mox_free(ent->new_address);
    mox_free_(ent);
}

// Whole tables go at once here, so the rows are freed directly without undoing the links between
// them. Zeroing the networks means that they must be installed again before an IPv4 or IPv6
// virtual address can be drawn.
void addressmap_free_all(void)
{
    strmap_free(addressmap, addressmap_ent_free);
    strmap_free(virtaddress_reversemap, addressmap_virtaddress_ent_free);
    memset(&virtaddr_conf_ipv4, 0, sizeof(virtaddr_conf_ipv4));
    memset(&virtaddr_conf_ipv6, 0, sizeof(virtaddr_conf_ipv6));
}

/* The family of an address literal (IPv6 with or without brackets), or AF_UNSPEC. */
static int literal_family(const char *s, mox_addr_t *out)
{
    char buf[MOX_ADDR_BUF_LEN];
    size_t len = strlen(s);
    if (len >= 2 && s[0] == '[' && s[len - 1] == ']') {
        // The text between the brackets needs room for its terminator too, so a length equal to
        // the buffer size is already too long.
        if (len - 2 >= sizeof(buf))
            return AF_UNSPEC;
        memcpy(buf, s + 1, len - 2);
        buf[len - 2] = '\0';
        struct in6_addr in6;
        if (mox_inet_pton(AF_INET6, buf, &in6) != 1)
            return AF_UNSPEC;
        if (out)
            mox_addr_from_in6(out, &in6);
        return AF_INET6;
    }
    struct in_addr in4;
    if (mox_inet_pton(AF_INET, s, &in4) == 1) {
        if (out)
            mox_addr_from_ipv4n(out, in4.s_addr);
        return AF_INET;
    }
    struct in6_addr in6;
    if (mox_inet_pton(AF_INET6, s, &in6) == 1) {
        if (out)
            mox_addr_from_in6(out, &in6);
        return AF_INET6;
    }
    return AF_UNSPEC;
}

/* Client addresses are scrubbed from logs unless SafeLogging is off. */
static const char *safe_client(const char *s)
{
    // The result is either a constant or s itself, so it is borrowed and lives no longer than s.
    return get_options()->SafeLogging_ == SAFELOG_SCRUB_ALL ? "[scrubbed]" : s;
}

/* Forgets that the target of ent (the entry of address) was handed address as a virtual
 * address. An automatic entry maps the virtual address to the requested name, and the name's
 * reverse entry holds the virtual address; whenever that entry goes or gets another target, the
 * name must stop pointing at it, or the next request for the name would be handed an address
 * that no longer leads there. Looking under every target is harmless: only names that were
 * handed virtual addresses have reverse entries, and only slots equal to address are cleared. */
static void addressmap_virtaddress_remove(const char *address, const addressmap_entry_t *ent)
{
    if (!ent || !ent->new_address || !virtaddress_reversemap)
        return;
    auto *ve = static_cast<virtaddress_entry_t *>(strmap_get(virtaddress_reversemap,
                                                            ent->new_address));
    if (!ve)
        return;
    char **slots[] = {&ve->ipv4_address, &ve->ipv6_address, &ve->hostname_address};
    for (char **slot : slots) {
        if (*slot && !strcasecmp(*slot, address)) {
            mox_free(*slot);
            *slot = nullptr;
        }
    }
    // A record with no slot left is dropped as a whole, so the name starts afresh at its next
    // request. The removal needs the old target as its key, so this must run before the row's
    // new_address is freed or replaced.
    if (!ve->ipv4_address && !ve->ipv6_address && !ve->hostname_address) {
        strmap_remove(virtaddress_reversemap, ent->new_address);
        addressmap_virtaddress_ent_free(ve);
    }
}

/* Removes the entry of address from the table and frees it, reverse link first. */
static void addressmap_ent_remove(const char *address, addressmap_entry_t *ent)
{
    addressmap_virtaddress_remove(address, ent);
    strmap_remove(addressmap, address);
    addressmap_ent_free(ent);
}

// Takes ownership of new_address on every path: it is stored in the row or freed, so the caller
// must not use it afterwards. The address itself is not kept as owned memory of the row.
void addressmap_register(const char *address, char *new_address, time_t expires,
                         addressmap_entry_source_t source, int wildcard_addr, int wildcard_new_addr)
{
    // A wildcard target takes its leading labels from the part of the address that the source
    // wildcard matched; without a source wildcard there would be nothing to carry over.
    mox_assert(!wildcard_new_addr || wildcard_addr);
    addressmap_init();
    auto *ent = static_cast<addressmap_entry_t *>(strmap_get(addressmap, address));
    // A null target, or a mapping of an address to itself, is a request to delete. The wildcard
    // flags must agree for that: "*.a.test" to "a.test" has equal strings here, yet it folds all
    // subdomains into one name and is kept.
    if (!new_address || (!strcasecmp(address, new_address) && wildcard_addr == wildcard_new_addr)) {
        mox_free(new_address);
        if (ent)
            addressmap_ent_remove(address, ent);
        return;
    }
    if (ent && ent->new_address) {
        // A value above 1 never displaces a mapping that is in place, so a cached answer can't
        // override a configured one, nor an earlier answer that is still in the table. 0 and 1 do
        // replace it. A row that only counts failures has no target and can be filled by either
        // kind.
        if (expires > 1) {
            log_info(LD_APP,
                     "Temporary addressmap ('%s' to '%s') not performed, since it's already "
                     "mapped to '%s'",
                     safe_client(address), safe_client(new_address), safe_client(ent->new_address));
            mox_free(new_address);
            return;
        }
        // The link is found through the old target, so it has to be cleared before that string is
        // freed.
        addressmap_virtaddress_remove(address, ent);
        mox_free(ent->new_address);
    }
    if (!ent) {
        ent = static_cast<addressmap_entry_t *>(mox_calloc(1, sizeof(addressmap_entry_t)));
        strmap_set(addressmap, address, ent);
    }
    ent->new_address = new_address;
    // 2 asks for both behaviors at once: don't displace an existing mapping, but don't expire
    // either. Stored as 1, the row escapes addressmap_clear_transient and addressmap_clean, whose
    // ranges begin at 2.
    ent->expires = expires == 2 ? 1 : expires;
    ent->num_resolve_failures = 0;
    ent->source = source;
    ent->src_wildcard = wildcard_addr ? 1 : 0;
    ent->dst_wildcard = wildcard_new_addr ? 1 : 0;
    log_info(LD_CONFIG, "Addressmap: (re)mapped '%s' to '%s'", safe_client(address),
             safe_client(ent->new_address));
    /* Every mapping this table holds is one the client keeps using: controllers see it as
     * cached, unlike the one-off answer to a controller's own RESOLVE. */
    (void)control_event_address_mapped(address, ent->new_address, expires, nullptr, 1);
}

/* How long an entry that only counts resolve failures lives, and its most failures. */
static constexpr time_t RESOLVE_FAILURE_ENTRY_LIFETIME = 1800;
// The largest value that a 16-bit signed counter holds; counting stops there, so the counter can't
// wrap to a negative number.
static constexpr short MAX_RESOLVE_FAILURES = 32767;
/* The lifetime of a cached answer that came without a time-to-live. */
static constexpr int DEFAULT_DNS_TTL = 1800;

// Counts a failure even for an address with no mapping, by making a row without a target. Lookups
// treat such a row as no mapping, and addressmap_clean removes it after its half hour. On an
// existing row only the counter changes, and later failures don't extend the expiry. A new mapping
// through addressmap_register sets the count back to 0.
int client_dns_incr_failures(const char *address)
{
    addressmap_init();
    auto *ent = static_cast<addressmap_entry_t *>(strmap_get(addressmap, address));
    if (!ent) {
        ent = static_cast<addressmap_entry_t *>(mox_calloc(1, sizeof(addressmap_entry_t)));
        ent->expires = approx_time() + RESOLVE_FAILURE_ENTRY_LIFETIME;
        strmap_set(addressmap, address, ent);
    }
    if (ent->num_resolve_failures < MAX_RESOLVE_FAILURES)
        ++ent->num_resolve_failures;
    log_info(LD_APP, "Address %s now has %d resolve failures.", safe_client(address),
             (int)ent->num_resolve_failures);
    return ent->num_resolve_failures;
}

// Keeps the row itself, with its target and expiry; an address without a row needs no reset and
// none is created.
void client_dns_clear_failures(const char *address)
{
    addressmap_init();
    auto *ent = static_cast<addressmap_entry_t *>(strmap_get(addressmap, address));
    if (ent)
        ent->num_resolve_failures = 0;
}

/* Caches key -> target as an exit's answer for ttl seconds. With an exit name both become
 * "NAME.EXIT.exit", so the answer serves only requests through that exit. */
static void client_dns_set_addressmap_impl(const char *key, const char *target,
                                           const char *exitname, int ttl)
{
    // A negative ttl means that none was given. Either way the expiry is the current time plus a
    // lifetime, far above 1, so addressmap_register treats the answer as temporary and drops it if
    // the key already has a target.
    const time_t lifetime = ttl < 0 ? DEFAULT_DNS_TTL : dns_clip_ttl((uint32_t)ttl);
    char *ekey = nullptr;
    char *etarget = nullptr;
    if (exitname) {
        (void)mox_asprintf(&ekey, "%s.%s.exit", key, exitname);
        (void)mox_asprintf(&etarget, "%s.%s.exit", target, exitname);
    } else {
        ekey = mox_strdup(key);
        etarget = mox_strdup(target);
    }
    addressmap_register(ekey, etarget, approx_time() + lifetime, ADDRMAPSRC_DNS, 0, 0);
    mox_free(ekey);
}

// Caches a forward answer, val, for address. A literal address needs no resolving, so it is
// skipped, and the connection's own settings decide for each family whether an answer may be kept.
// for_conn is read without a check and must not be null.
void client_dns_set_addressmap(entry_connection_t *for_conn, const char *address,
                               const mox_addr_t *val, const char *exitname, int ttl)
{
    mox_assert(address);
    mox_assert(val);
    if (literal_family(address, nullptr) != AF_UNSPEC)
        return;
    const sa_family_t family = mox_addr_family(val);
    if (family == AF_INET) {
        if (!for_conn->entry_cfg.cache_ipv4_answers)
            return;
    } else if (family == AF_INET6) {
        if (!for_conn->entry_cfg.cache_ipv6_answers)
            return;
    } else {
        return;
    }
    char valbuf[MOX_ADDR_BUF_LEN];
    (void)mox_addr_to_str(valbuf, val, sizeof(valbuf), 1);
    client_dns_set_addressmap_impl(address, valbuf, exitname, ttl);
}

void client_dns_set_reverse_addressmap(entry_connection_t *for_conn, const char *address,
                                       const char *v, const char *exitname, int ttl)
{
    mox_assert(address);
    mox_assert(v);
    const int family = literal_family(address, nullptr);
    if (family == AF_INET && !for_conn->entry_cfg.cache_ipv4_answers)
        return;
    if (family == AF_INET6 && !for_conn->entry_cfg.cache_ipv6_answers)
        return;
    char *key = nullptr;
    (void)mox_asprintf(&key, "REVERSE[%s]", address);
    client_dns_set_addressmap_impl(key, v, exitname, ttl);
    mox_free(key);
}

// Checks a textual mapping and splits off its wildcards before registering it: "*.a.test" to
// "*.b.test" becomes key "a.test" and target "b.test" with both flags set. from and to stay with
// the caller, since the target is duplicated. On -1, msg points to a constant text that must not
// be freed; on 0 its content means nothing. Giving the same string twice deletes the mapping,
// through the identity test in addressmap_register.
int addressmap_register_auto(const char *from, const char *to, time_t expires,
                             addressmap_entry_source_t source, const char **msg)
{
    mox_assert(msg);
    *msg = "whoops, forgot the error message";
    if (!strcmp(to, "*") || !strcmp(from, "*")) {
        *msg = "can't remap from or to *";
        return -1;
    }
    int from_wildcard = 0, to_wildcard = 0;
    if (!strncmp(from, "*.", 2)) {
        from += 2;
        from_wildcard = 1;
    }
    if (!strncmp(to, "*.", 2)) {
        to += 2;
        to_wildcard = 1;
    }
    if (to_wildcard && !from_wildcard) {
        *msg = "can only use wildcard (i.e. '*.') if 'from' address uses wildcard also";
        return -1;
    }
    // Runs after the "*." is cut off, because the asterisk is not among the characters that the
    // check allows.
    if (address_is_invalid_destination(to, 1)) {
        *msg = "destination is invalid";
        return -1;
    }
    addressmap_register(from, mox_strdup(to), expires, source, from_wildcard, to_wildcard);
    return 0;
}

/* The entry of the longest-to-shortest suffix after a dot that has a source wildcard, or null.
 * With a destination wildcard the address is cut at that dot. */
static addressmap_entry_t *match_superdomains(char *address)
{
    // Goes from the first dot to the last, so the most specific wildcard wins: for "x.y.a.test"
    // the keys tried are "y.a.test", "a.test" and "test". The suffix is lowercased in a copy,
    // which leaves the case of the caller's address alone.
    for (char *cp = strchr(address, '.'); cp; cp = strchr(cp + 1, '.')) {
        char *lc = mox_strdup(cp + 1);
        mox_strlower(lc);
        auto *ent = static_cast<addressmap_entry_t *>(strmap_get(addressmap, lc));
        mox_free(lc);
        if (ent && ent->src_wildcard) {
            if (ent->dst_wildcard)
                *cp = '\0';
            return ent;
        }
    }
    return nullptr;
}

/* Whether flags allow a mapping of this entry's source. */
static int rewrite_allowed(const addressmap_entry_t *ent, unsigned flags)
{
    switch (ent->source) {
    case ADDRMAPSRC_DNS: {
        // An answer that is a literal is judged by its own family, so a caller can accept cached
        // IPv4 and refuse cached IPv6. An answer that is a name passes whatever the flags say.
        int fam = literal_family(ent->new_address, nullptr);
        if (fam == AF_INET)
            return (flags & AMR_FLAG_USE_IPV4_DNS) != 0;
        if (fam == AF_INET6)
            return (flags & AMR_FLAG_USE_IPV6_DNS) != 0;
        return 1;
    }
    case ADDRMAPSRC_CONTROLLER:
    case ADDRMAPSRC_ZOVOR:
        return (flags & AMR_FLAG_USE_MAPADDRESS) != 0;
    case ADDRMAPSRC_AUTOMAP:
        return (flags & AMR_FLAG_USE_AUTOMAP) != 0;
    case ADDRMAPSRC_TRACKEXIT:
        return (flags & AMR_FLAG_USE_TRACKEXIT) != 0;
    default:
        log_warn(LD_BUG, "Unknown addrmap source value %d. Ignoring it.", (int)ent->source);
        return 0;
    }
}

// Rewrites address in place, inside a buffer of maxlen bytes, and returns whether at least one
// mapping was applied. Each round looks for an exact row first and then for a wildcard above it,
// and the result is looked up again, so mappings chain. The expiry handed out is the earliest in
// the chain, or TIME_MAX_ when no step has a real time.
int addressmap_rewrite(char *address, size_t maxlen, unsigned flags, time_t *expires_out,
                       addressmap_entry_source_t *exit_source_out)
{
    addressmap_entry_source_t exit_source = ADDRMAPSRC_NONE;
    time_t expires = TIME_MAX_;
    int rewrites = 0;
    char *addr_orig = mox_strdup(address);
    addressmap_init();
    for (;;) {
        int exact_match = 0;
        auto *ent = static_cast<addressmap_entry_t *>(strmap_get(addressmap, address));
        if (!ent || !ent->new_address) {
            ent = match_superdomains(address);
        } else {
            // "*.a.test" to "a.test" ends on its own key: the row found for "a.test" would rewrite
            // it to itself round after round until the loop limit, so the chain stops here.
            if (ent->src_wildcard && !ent->dst_wildcard && !strcasecmp(address, ent->new_address))
                break;
            exact_match = 1;
        }
        if (!ent || !ent->new_address)
            break;
        if (!rewrite_allowed(ent, flags))
            break;
        char *before = mox_strdup(address);
        if (ent->dst_wildcard && !exact_match) {
            strlcat(address, ".", maxlen);
            strlcat(address, ent->new_address, maxlen);
        } else {
            strlcpy(address, ent->new_address, maxlen);
        }
        // Records which kind of mapping first brought in an ".exit" ending that the caller's
        // address lacked. The comparison is with the original address, so a request that already
        // named an exit reports ADDRMAPSRC_NONE.
        if (!strcmpend(address, ".exit") && strcmpend(addr_orig, ".exit") &&
            exit_source == ADDRMAPSRC_NONE)
            exit_source = (addressmap_entry_source_t)ent->source;
        char *esc_before = esc_for_log(safe_client(before));
        log_info(LD_APP, "Addressmap: rewriting %s to %s", esc_before,
                 escaped(safe_client(address)));
        mox_free(esc_before);
        mox_free(before);
        // 0 and 1 mean no expiry, so they must not count as the earliest time.
        if (ent->expires > 1 && ent->expires < expires)
            expires = ent->expires;
        if (++rewrites >= MAX_REWRITES) {
            log_warn(LD_CONFIG, "Loop detected: we've rewritten %s 16 times! Using it as-is.",
                     escaped(safe_client(address)));
            break;
        }
    }
    mox_free(addr_orig);
    if (expires_out)
        *expires_out = expires;
    if (exit_source_out)
        *exit_source_out = exit_source;
    return rewrites > 0;
}

// Does a single lookup instead of following a chain, because the target is the name that answers
// the query. A return of 1 means that address now holds that name.
int addressmap_rewrite_reverse(char *address, size_t maxlen, unsigned flags, time_t *expires_out)
{
    const int family = literal_family(address, nullptr);
    if (family == AF_INET && !(flags & AMR_FLAG_USE_IPV4_DNS))
        return 0;
    if (family == AF_INET6 && !(flags & AMR_FLAG_USE_IPV6_DNS))
        return 0;
    addressmap_init();
    char *key = nullptr;
    (void)mox_asprintf(&key, "REVERSE[%s]", address);
    auto *ent = static_cast<addressmap_entry_t *>(strmap_get(addressmap, key));
    mox_free(key);
    if (!ent || !ent->new_address) {
        if (expires_out)
            *expires_out = TIME_MAX_;
        return 0;
    }
    char *esc_from = esc_for_log(safe_client(address));
    log_info(LD_APP, "Rewrote reverse lookup %s -> %s", esc_from,
             escaped(safe_client(ent->new_address)));
    mox_free(esc_from);
    strlcpy(address, ent->new_address, maxlen);
    // The markers 0 and 1 become TIME_MAX_, so the caller sees one form of "never" here as in
    // addressmap_rewrite.
    if (expires_out)
        *expires_out = ent->expires < 2 ? TIME_MAX_ : ent->expires;
    return 1;
}

// Looks up the lowercased address. A positive update_expiry also restarts the lifetime of a
// tracked-exit mapping, counted from now, so a pin that stays in use doesn't run out; rows from
// other sources keep their expiry.
int addressmap_have_mapping(const char *address, int update_expiry)
{
    if (!addressmap)
        return 0;
    char *lc = mox_strdup(address);
    mox_strlower(lc);
    auto *ent = static_cast<addressmap_entry_t *>(strmap_get(addressmap, lc));
    mox_free(lc);
    if (ent && update_expiry > 0 && ent->source == ADDRMAPSRC_TRACKEXIT)
        ent->expires = approx_time() + update_expiry;
    return ent != nullptr;
}

// Works on the rows whose expiry lies from min_expires to max_expires, both ends included. With a
// list it appends one new string for each row that has a target; without a list it deletes the
// rows instead, those that only count failures included. The clearing functions below are calls of
// the second form with different ranges.
void addressmap_get_mappings(smartlist_t *sl, time_t min_expires, time_t max_expires,
                             int want_expiry)
{
    if (!addressmap)
        addressmap_init();
    for (strmap_iter_t *iter = strmap_iter_init(addressmap); !strmap_iter_done(iter);) {
        const char *key;
        void *val;
        strmap_iter_get(iter, &key, &val);
        auto *ent = static_cast<addressmap_entry_t *>(val);
        if (ent->expires < min_expires || ent->expires > max_expires) {
            iter = strmap_iter_next(addressmap, iter);
            continue;
        }
        if (!sl) {
            // The reverse link goes first, while key and target both still exist; the row is freed
            // only after the iterator has stepped past it.
            addressmap_virtaddress_remove(key, ent);
            iter = strmap_iter_next_rmv(addressmap, iter);
            addressmap_ent_free(ent);
            continue;
        }
        if (ent->new_address) {
            const char *src_wc = ent->src_wildcard ? "*." : "";
            const char *dst_wc = ent->dst_wildcard ? "*." : "";
            char *line = nullptr;
            if (!want_expiry) {
                // Wildcards are put back in front, so a row with key "a.test", target "b.test" and
                // both flags reads "*.a.test *.b.test".
                mox_asprintf(&line, "%s%s %s%s", src_wc, key, dst_wc, ent->new_address);
            } else if (ent->expires < 3 || ent->expires == TIME_MAX_) {
                mox_asprintf(&line, "%s%s %s%s NEVER", src_wc, key, dst_wc, ent->new_address);
            } else {
                char isotime[ISO_TIME_LEN + 1];
                format_iso_time(isotime, ent->expires);
                mox_asprintf(&line, "%s%s %s%s \"%s\"", src_wc, key, dst_wc, ent->new_address,
                             isotime);
            }
            smartlist_add(sl, line);
        }
        iter = strmap_iter_next(addressmap, iter);
    }
}

void addressmap_clear_configured(void)
{
    addressmap_get_mappings(nullptr, 0, 0, 0);
}

void addressmap_clear_transient(void)
{
    addressmap_get_mappings(nullptr, 2, TIME_MAX_, 0);
}

void addressmap_clean(time_t now)
{
    // Starting at 2 keeps the markers 0 and 1 from looking like times long past.
    addressmap_get_mappings(nullptr, 2, now, 0);
}

/* Removes the entries for which drop() is true. */
template <typename Pred> static void addressmap_remove_if(Pred drop)
{
    if (!addressmap)
        return;
    // drop() sees the row while it is still in the table and fully linked, and must not change the
    // table itself, since the iteration depends on it.
    for (strmap_iter_t *iter = strmap_iter_init(addressmap); !strmap_iter_done(iter);) {
        const char *key;
        void *val;
        strmap_iter_get(iter, &key, &val);
        auto *ent = static_cast<addressmap_entry_t *>(val);
        if (drop(key, ent)) {
            addressmap_virtaddress_remove(key, ent);
            iter = strmap_iter_next_rmv(addressmap, iter);
            addressmap_ent_free(ent);
        } else {
            iter = strmap_iter_next(addressmap, iter);
        }
    }
}

void clear_trackexithost_mappings(const char *exitname)
{
    if (!addressmap || !exitname)
        return;
    char *suffix = nullptr;
    (void)mox_asprintf(&suffix, ".%s.exit", exitname);
    mox_strlower(suffix);
    /* Pins name the exit by its identity in upper-case hex, so the suffix is compared without
     * regard to case. */
    addressmap_remove_if([&](const char *, const addressmap_entry_t *ent) {
        return ent->source == ADDRMAPSRC_TRACKEXIT && ent->new_address &&
               !strcasecmpend(ent->new_address, suffix);
    });
    mox_free(suffix);
}

void addressmap_clear_excluded_trackexithosts(const or_options_t *options)
{
    const routerset_t *allow_nodes = options->ExitNodes;
    const routerset_t *exclude_nodes = options->ExcludeExitNodesUnion_;
    // An empty set means no restriction. Kept as a set, an empty ExitNodes would contain no node
    // and every pin would be dropped below.
    if (routerset_is_empty(allow_nodes))
        allow_nodes = nullptr;
    if (routerset_is_empty(exclude_nodes))
        exclude_nodes = nullptr;
    if (!allow_nodes && !exclude_nodes)
        return;
    addressmap_remove_if([&](const char *key, const addressmap_entry_t *ent) {
        if (ent->source != ADDRMAPSRC_TRACKEXIT || !ent->new_address)
            return false;
        size_t len = strlen(ent->new_address);
        // ".exit" takes five characters, so at least one more is needed for a name in front of it.
        if (len < 6 || strcmpend(ent->new_address, ".exit"))
            return false;
        /* The exit's name is the label before ".exit". */
        const char *end = ent->new_address + len - 5;
        const char *start = end;
        while (start > ent->new_address && start[-1] != '.')
            --start;
        char *nodename = mox_strndup(start, (size_t)(end - start));
        const node_t *node = node_get_by_nickname(nodename, 0);
        mox_free(nodename);
        // A pin to an exit that can't be found can't be checked against the sets, so it goes.
        if (!node)
            return true;
        if (allow_nodes && !routerset_contains_node(allow_nodes, node))
            return true;
        if (exclude_nodes && routerset_contains_node(exclude_nodes, node))
            return true;
        return !hostname_in_track_host_exits(options, key);
    });
}

// Tests the ranges that are installed at the time of the call, so new virtual networks have to be
// put in place by parse_virtual_addr_network first. Without automapping or without a suffix list,
// all automatic rows are dropped.
void addressmap_clear_invalid_automaps(const or_options_t *options)
{
    int keep_any = options->AutomapHostsOnResolve && options->AutomapHostsSuffixes;
    /* The key is the virtual address and the target the requested name; an entry stays only
     * when the new options would still make it. */
    addressmap_remove_if([&](const char *key, const addressmap_entry_t *ent) {
        if (ent->source != ADDRMAPSRC_AUTOMAP)
            return false;
        if (!keep_any || !ent->new_address)
            return true;
        return !addressmap_address_should_automap(ent->new_address, options) ||
               !address_is_in_virtual_range(key);
    });
}

int addressmap_address_should_automap(const char *address, const or_options_t *options)
{
    const smartlist_t *suffixes = options->AutomapHostsSuffixes;
    if (!suffixes)
        return 0;
    SMARTLIST_FOREACH_BEGIN(suffixes, const char *, suffix)
    {
        if (!strcmp(suffix, "."))
            return 1;
        if (!strcasecmpend(address, suffix))
            return 1;
    }
    SMARTLIST_FOREACH_END(suffix);
    return 0;
}

// Checks the whole value before it touches the installed network, so a failed call, or one with
// validate_only, leaves the old network in force. On failure msg, if given, receives a newly
// allocated text.
int parse_virtual_addr_network(const char *val, sa_family_t family, int validate_only, char **msg)
{
    const int ipv6 = family == AF_INET6;
    const char *suffix = ipv6 ? "IPv6" : "";
    // At most 16 fixed bits for IPv4 leave at least 16 random ones, and the last byte is always
    // free to vary, which the draw relies on when it rejects 0 and 255 there. A /24 is refused
    // because 24 is above 16.
    const int max_prefix_bits = ipv6 ? 40 : 16;
    if (msg)
        *msg = nullptr;
    if (!val || val[0] == '\0') {
        if (msg)
            mox_asprintf(msg, "Value not present (%s) after VirtualAddressNetwork%s",
                         val ? "Empty" : "NULL", suffix);
        return -1;
    }
    mox_addr_t addr;
    maskbits_t bits = 0;
    int r = mox_addr_parse_mask_ports(val, 0, &addr, &bits, nullptr, nullptr);
    if (r < 0) {
        if (msg)
            mox_asprintf(msg, "Error parsing VirtualAddressNetwork%s %s", suffix, val);
        return -1;
    }
    if (r != family) {
        if (msg)
            mox_asprintf(msg, "Incorrect address type for VirtualAddressNetwork%s", suffix);
        return -1;
    }
    if (bits > max_prefix_bits) {
        if (msg)
            mox_asprintf(msg, "VirtualAddressNetwork%s expects a /%d network or larger", suffix,
                         max_prefix_bits);
        return -1;
    }
    if (validate_only)
        return 0;
    virtual_addr_conf_t *conf = ipv6 ? &virtaddr_conf_ipv6 : &virtaddr_conf_ipv4;
    mox_addr_copy(&conf->addr, &addr);
    conf->bits = bits;
    return 0;
}

int address_is_in_virtual_range(const char *address)
{
    mox_assert(address);
    if (!strcasecmpend(address, ".virtual"))
        return 1;
    mox_addr_t addr;
    int fam = literal_family(address, &addr);
    const virtual_addr_conf_t *conf = nullptr;
    if (fam == AF_INET)
        conf = &virtaddr_conf_ipv4;
    else if (fam == AF_INET6)
        conf = &virtaddr_conf_ipv6;
    // Until a network of the literal's family is installed, no address of that family is in range.
    if (!conf || mox_addr_family(&conf->addr) != fam)
        return 0;
    return mox_addr_compare_masked(&addr, &conf->addr, conf->bits, CMP_EXACT) == 0;
}

// Returns 1 for a name with a character other than letters, digits, '-', '.' and '_'. client
// selects which of the two options can switch the check off.
int address_is_invalid_destination(const char *address, int client)
{
    const or_options_t *options = get_options();
    if (client ? options->AllowNonRFC953Hostnames : options->ServerDNSAllowNonRFC953Hostnames)
        return 0;
    // Literals must be let through before the character loop, which would refuse the colons and
    // brackets of IPv6.
    if (literal_family(address, nullptr) != AF_UNSPEC)
        return 0;
    for (const char *cp = address; *cp; ++cp) {
        if (!MOX_ISALNUM(*cp) && *cp != '-' && *cp != '.' && *cp != '_')
            return 1;
    }
    return 0;
}

/* Draws tries for a free address in the network of conf, whole bytes of the prefix copied and
 * the top bits of a partial byte taken from it. Into buf (text, IPv6 in brackets): 0, or -1
 * after the warning when every draw was taken. */
static constexpr int MAX_VIRTUAL_ADDR_ATTEMPTS = 1000;
static int addressmap_pick_virtual_addr(const virtual_addr_conf_t *conf, char *buf,
                                        size_t buflen)
{
    const sa_family_t family = mox_addr_family(&conf->addr);
    const size_t nbytes = family == AF_INET ? 4 : 16;
    uint8_t net[16];
    if (family == AF_INET) {
        uint32_t n = htonl(mox_addr_to_ipv4h(&conf->addr));
        memcpy(net, &n, 4);
    } else {
        memcpy(net, mox_addr_to_in6_addr8(&conf->addr), 16);
    }
    const size_t whole = conf->bits / 8;
    const unsigned partial = conf->bits % 8;
    for (int attempt = 0; attempt < MAX_VIRTUAL_ADDR_ATTEMPTS; ++attempt) {
        uint8_t bytes[16];
        crypto_rand(bytes, nbytes);
        memcpy(bytes, net, whole);
        if (partial) {
            const uint8_t mask = (uint8_t)(0xff << (8 - partial));
            bytes[whole] = (uint8_t)((net[whole] & mask) | (bytes[whole] & ~mask));
        }
        mox_addr_t addr;
        if (family == AF_INET) {
            /* Network and broadcast addresses confuse some applications. */
            if (bytes[3] == 0 || bytes[3] == 255)
                continue;
            uint32_t n;
            memcpy(&n, bytes, 4);
            mox_addr_from_ipv4n(&addr, n);
        } else {
            mox_addr_from_ipv6_bytes(&addr, bytes);
        }
        (void)mox_addr_to_str(buf, &addr, buflen, 1);
        if (strmap_get(addressmap, buf))
            continue;
        // Keys may hold an IPv6 address with or without brackets, so the bare form must be free as
        // well.
        if (family == AF_INET6) {
            char bare[MOX_ADDR_BUF_LEN];
            (void)mox_addr_to_str(bare, &addr, sizeof(bare), 0);
            if (strmap_get(addressmap, bare)) {
                log_warn(LD_BUG, "%s wasn't in the addressmap, but %s was.", buf, bare);
                continue;
            }
        }
        return 0;
    }
    log_warn(LD_CONFIG, "Ran out of virtual addresses!");
    return -1;
}

/* A fresh virtual address of type into a new string (caller frees), or null. */
static char *addressmap_new_virtual_addr(int type)
{
    if (type == VIRTADDR_TYPE_HOSTNAME) {
        char *out = nullptr;
        do {
            // 80 random bits make 16 base32 characters at 5 bits each, which fit in b32 with the
            // terminator. A name that is already a key is freed and drawn again.
            char rand_bytes[10];
            char b32[32];
            crypto_rand(rand_bytes, sizeof(rand_bytes));
            base32_encode(b32, sizeof(b32), rand_bytes, sizeof(rand_bytes));
            mox_free(out);
            (void)mox_asprintf(&out, "%s.virtual", b32);
        } while (strmap_get(addressmap, out));
        return out;
    }
    if (type == VIRTADDR_TYPE_IPV4 || type == VIRTADDR_TYPE_IPV6) {
        const virtual_addr_conf_t *conf =
            type == VIRTADDR_TYPE_IPV4 ? &virtaddr_conf_ipv4 : &virtaddr_conf_ipv6;
        /* Without an installed network any address could be drawn, a public one included. */
        if (mox_addr_family(&conf->addr) != (type == VIRTADDR_TYPE_IPV4 ? AF_INET : AF_INET6)) {
            log_warn(LD_BUG, "No virtual network is installed for address type %d.", type);
            return nullptr;
        }
        char buf[MOX_ADDR_BUF_LEN];
        if (addressmap_pick_virtual_addr(conf, buf, sizeof(buf)) < 0)
            return nullptr;
        return mox_strdup(buf);
    }
    log_warn(LD_BUG, "Called with unsupported address type (%d)", type);
    return nullptr;
}

// Hands out a virtual address for the name new_address, reusing the one from an earlier request
// while both tables still agree on it. Ownership of new_address passes in on every path. The
// returned string belongs to the name's reverse record, so it is borrowed, must not be freed, and
// dies when that mapping is removed. Null means that no address could be made.
const char *addressmap_register_virtual_address(int type, char *new_address)
{
    mox_assert(new_address);
    addressmap_init();
    auto *vent =
        static_cast<virtaddress_entry_t *>(strmap_get(virtaddress_reversemap, new_address));
    const bool vent_is_new = vent == nullptr;
    if (vent_is_new)
        vent = static_cast<virtaddress_entry_t *>(mox_calloc(1, sizeof(virtaddress_entry_t)));
    char **slot = type == VIRTADDR_TYPE_IPV4   ? &vent->ipv4_address
                  : type == VIRTADDR_TYPE_IPV6 ? &vent->ipv6_address
                                               : &vent->hostname_address;
    // The slot counts only if the address map still leads from it to this name; otherwise it is
    // cleared and a new address is drawn.
    if (*slot) {
        auto *ent = static_cast<addressmap_entry_t *>(strmap_get(addressmap, *slot));
        if (ent && ent->new_address && !strcasecmp(new_address, ent->new_address)) {
            mox_free(new_address);
            return *slot;
        }
        log_warn(LD_BUG,
                 "Internal confusion: I thought that '%s' was mapped to by '%s', but '%s' "
                 "really maps to '%s'. This is a harmless bug.",
                 new_address, *slot, *slot,
                 ent && ent->new_address ? ent->new_address : "(nothing)");
        mox_free(*slot);
        *slot = nullptr;
    }
    char *virt = addressmap_new_virtual_addr(type);
    if (!virt) {
        mox_free(new_address);
        // A new record isn't in the table yet and would leak; one found there still belongs to the
        // table.
        if (vent_is_new)
            addressmap_virtaddress_ent_free(vent);
        return nullptr;
    }
    log_info(LD_APP, "Registering map from %s to %s", virt, safe_client(new_address));
    *slot = virt;
    // new_address is needed as the key here, so this comes before addressmap_register, which takes
    // the string over.
    if (vent_is_new)
        strmap_set(virtaddress_reversemap, new_address, vent);
    // The expiry 2 is stored as 1, so the mapping doesn't time out: an application may hold on to
    // the virtual address for as long as it likes.
    addressmap_register(virt, new_address, 2, ADDRMAPSRC_AUTOMAP, 0, 0);
    return virt;
}
