#include "or/stream/addressmap.h"

#include <climits>
#include <cstring>

#include "common/address.h"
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

struct addressmap_entry_t {
    char *new_address; /* owned; null for an entry that only counts resolve failures */
    time_t expires;
    unsigned int source : 3;
    unsigned int src_wildcard : 1;
    unsigned int dst_wildcard : 1;
    short num_resolve_failures;
};

struct virtual_addr_conf_t {
    mox_addr_t addr;
    maskbits_t bits;
};

} // namespace

static strmap_t *addressmap = nullptr;
static virtual_addr_conf_t virtaddr_conf_ipv4;
static virtual_addr_conf_t virtaddr_conf_ipv6;

void addressmap_init(void)
{
    if (!addressmap)
        addressmap = strmap_new();
}

static void addressmap_ent_free(void *p)
{
    auto *ent = static_cast<addressmap_entry_t *>(p);
    if (!ent)
        return;
    mox_free(ent->new_address);
    mox_free_(ent);
}

void addressmap_free_all(void)
{
    strmap_free(addressmap, addressmap_ent_free);
    memset(&virtaddr_conf_ipv4, 0, sizeof(virtaddr_conf_ipv4));
    memset(&virtaddr_conf_ipv6, 0, sizeof(virtaddr_conf_ipv6));
}

/* The family of an address literal (IPv6 with or without brackets), or AF_UNSPEC. */
static int literal_family(const char *s, mox_addr_t *out)
{
    char buf[MOX_ADDR_BUF_LEN];
    size_t len = strlen(s);
    if (len >= 2 && s[0] == '[' && s[len - 1] == ']') {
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
    return get_options()->SafeLogging_ == SAFELOG_SCRUB_ALL ? "[scrubbed]" : s;
}

void addressmap_register(const char *address, char *new_address, time_t expires,
                         addressmap_entry_source_t source, int wildcard_addr, int wildcard_new_addr)
{
    mox_assert(!wildcard_new_addr || wildcard_addr);
    addressmap_init();
    auto *ent = static_cast<addressmap_entry_t *>(strmap_get(addressmap, address));
    if (!new_address || (!strcasecmp(address, new_address) && wildcard_addr == wildcard_new_addr)) {
        mox_free(new_address);
        if (ent) {
            strmap_remove(addressmap, address);
            addressmap_ent_free(ent);
        }
        return;
    }
    if (ent && ent->new_address) {
        if (expires > 1) {
            log_info(LD_APP,
                     "Temporary addressmap ('%s' to '%s') not performed, since it's already "
                     "mapped to '%s'",
                     safe_client(address), safe_client(new_address), safe_client(ent->new_address));
            mox_free(new_address);
            return;
        }
        mox_free(ent->new_address);
    }
    if (!ent) {
        ent = static_cast<addressmap_entry_t *>(mox_calloc(1, sizeof(addressmap_entry_t)));
        strmap_set(addressmap, address, ent);
    }
    ent->new_address = new_address;
    ent->expires = expires == 2 ? 1 : expires;
    ent->num_resolve_failures = 0;
    ent->source = source;
    ent->src_wildcard = wildcard_addr ? 1 : 0;
    ent->dst_wildcard = wildcard_new_addr ? 1 : 0;
    log_info(LD_CONFIG, "Addressmap: (re)mapped '%s' to '%s'", safe_client(address),
             safe_client(ent->new_address));
    /* interim: controllers are not told of new mappings until address events exist. */
}

/* How long an entry that only counts resolve failures lives, and its most failures. */
static constexpr time_t RESOLVE_FAILURE_ENTRY_LIFETIME = 1800;
static constexpr short MAX_RESOLVE_FAILURES = 32767;
/* The lifetime of a cached answer that came without a time-to-live. */
static constexpr int DEFAULT_DNS_TTL = 1800;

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

void client_dns_clear_failures(const char *address)
{
    addressmap_init();
    auto *ent = static_cast<addressmap_entry_t *>(strmap_get(addressmap, address));
    if (ent)
        ent->num_resolve_failures = 0;
}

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
    const time_t lifetime = ttl < 0 ? DEFAULT_DNS_TTL : dns_clip_ttl((uint32_t)ttl);
    char valbuf[MOX_ADDR_BUF_LEN];
    (void)mox_addr_to_str(valbuf, val, sizeof(valbuf), 1);
    char *key = nullptr;
    char *target = nullptr;
    if (exitname) {
        /* Only requests through the same exit may use the answer. */
        (void)mox_asprintf(&key, "%s.%s.exit", address, exitname);
        (void)mox_asprintf(&target, "%s.%s.exit", valbuf, exitname);
    } else {
        key = mox_strdup(address);
        target = mox_strdup(valbuf);
    }
    addressmap_register(key, target, approx_time() + lifetime, ADDRMAPSRC_DNS, 0, 0);
    mox_free(key);
}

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
        if (!strcmpend(address, ".exit") && strcmpend(addr_orig, ".exit") &&
            exit_source == ADDRMAPSRC_NONE)
            exit_source = (addressmap_entry_source_t)ent->source;
        char *esc_before = esc_for_log(safe_client(before));
        log_info(LD_APP, "Addressmap: rewriting %s to %s", esc_before,
                 escaped(safe_client(address)));
        mox_free(esc_before);
        mox_free(before);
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
            iter = strmap_iter_next_rmv(addressmap, iter);
            addressmap_ent_free(ent);
            continue;
        }
        if (ent->new_address) {
            const char *src_wc = ent->src_wildcard ? "*." : "";
            const char *dst_wc = ent->dst_wildcard ? "*." : "";
            char *line = nullptr;
            if (!want_expiry) {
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
    addressmap_get_mappings(nullptr, 2, now, 0);
}

/* Removes the entries for which drop() is true. */
template <typename Pred> static void addressmap_remove_if(Pred drop)
{
    if (!addressmap)
        return;
    for (strmap_iter_t *iter = strmap_iter_init(addressmap); !strmap_iter_done(iter);) {
        const char *key;
        void *val;
        strmap_iter_get(iter, &key, &val);
        auto *ent = static_cast<addressmap_entry_t *>(val);
        if (drop(key, ent)) {
            iter = strmap_iter_next_rmv(addressmap, iter);
            addressmap_ent_free(ent);
        } else {
            iter = strmap_iter_next(addressmap, iter);
        }
    }
}

void addressmap_clear_excluded_trackexithosts(const or_options_t *options)
{
    const routerset_t *allow_nodes = options->ExitNodes;
    const routerset_t *exclude_nodes = options->ExcludeExitNodesUnion_;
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
        if (!node)
            return true;
        if (allow_nodes && !routerset_contains_node(allow_nodes, node))
            return true;
        if (exclude_nodes && routerset_contains_node(exclude_nodes, node))
            return true;
        return !hostname_in_track_host_exits(options, key);
    });
}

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

/* Reads "ADDRESS[/BITS]" (IPv6 possibly in brackets; "*" is the IPv4 any-address). The family,
 * or -1. interim: stands for the shared address-pattern parser until the address module offers
 * it; dotted netmasks are not read. */
static int parse_network(const char *val, mox_addr_t *addr, maskbits_t *bits)
{
    char *copy = mox_strdup(val);
    char *slash = strchr(copy, '/');
    if (slash)
        *slash++ = '\0';
    int family;
    int wildcard = 0;
    int result = -1;
    if (!strcmp(copy, "*")) {
        mox_addr_make_null(addr, AF_INET);
        family = AF_INET;
        wildcard = 1;
    } else {
        family = literal_family(copy, addr);
    }
    if (family == AF_UNSPEC)
        goto done;
    if (!slash) {
        *bits = wildcard ? 0 : (family == AF_INET ? 32 : 128);
        result = family;
        goto done;
    }
    if (!wildcard) {
        int ok = 0;
        long b = mox_parse_long(slash, 10, 0, family == AF_INET ? 32 : 128, &ok, nullptr);
        if (ok) {
            *bits = (maskbits_t)b;
            result = family;
        }
    }
done:
    mox_free(copy);
    return result;
}

int parse_virtual_addr_network(const char *val, sa_family_t family, int validate_only, char **msg)
{
    const int ipv6 = family == AF_INET6;
    const char *suffix = ipv6 ? "IPv6" : "";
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
    int r = parse_network(val, &addr, &bits);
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
    if (!conf || mox_addr_family(&conf->addr) != fam)
        return 0;
    return mox_addr_compare_masked(&addr, &conf->addr, conf->bits, CMP_EXACT) == 0;
}

int address_is_invalid_destination(const char *address, int client)
{
    const or_options_t *options = get_options();
    if (client ? options->AllowNonRFC953Hostnames : options->ServerDNSAllowNonRFC953Hostnames)
        return 0;
    if (literal_family(address, nullptr) != AF_UNSPEC)
        return 0;
    for (const char *cp = address; *cp; ++cp) {
        if (!MOX_ISALNUM(*cp) && *cp != '-' && *cp != '.' && *cp != '_')
            return 1;
    }
    return 0;
}
