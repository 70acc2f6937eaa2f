#include "or/circuit/bridges.h"

#include <cstring>

#include "common/binascii.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/transports.h"

static smartlist_t *bridge_list = nullptr;

static void bridge_free(bridge_info_t *b)
{
    if (!b)
        return;
    if (b->socks_args) {
        SMARTLIST_FOREACH(b->socks_args, char *, s, mox_free_(s));
        smartlist_free(b->socks_args);
    }
    mox_free(b->transport_name);
    mox_free_(b);
}

void mark_bridge_list(void)
{
    if (!bridge_list)
        bridge_list = smartlist_new();
    SMARTLIST_FOREACH(bridge_list, bridge_info_t *, b, b->marked_for_removal = 1);
}

void sweep_bridge_list(void)
{
    if (!bridge_list)
        bridge_list = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(bridge_list, bridge_info_t *, b)
    {
        if (b->marked_for_removal) {
            SMARTLIST_DEL_CURRENT_KEEPORDER(bridge_list, b);
            bridge_free(b);
        }
    }
    SMARTLIST_FOREACH_END(b);
}

/* "address:port:identity:transport" for the conflict warning; caller frees. */
static char *describe_bridge(const mox_addr_t *addr, uint16_t port, const char *digest,
                             const char *transport)
{
    char hex[HEX_DIGEST_LEN + 1] = "";
    if (!mox_digest_is_zero(digest))
        base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
    char *out = nullptr;
    mox_asprintf(&out, "%s:%s:%s", fmt_addrport(addr, port), hex, transport ? transport : "");
    return out;
}

/* Marks for removal every bridge at the new bridge's address and port, warning when it differs
 * in identity or transport. */
static void bridge_resolve_conflicts(const mox_addr_t *addr, uint16_t port, const char *digest,
                                     const char *transport_name)
{
    SMARTLIST_FOREACH_BEGIN(bridge_list, bridge_info_t *, b)
    {
        if (b->marked_for_removal || b->port != port || !mox_addr_eq(&b->addr, addr))
            continue;
        b->marked_for_removal = 1;
        if (memcmp(b->identity, digest, DIGEST_LEN) ||
            strcmp_opt(b->transport_name, transport_name)) {
            char *new_d = describe_bridge(addr, port, digest, transport_name);
            char *old_d = describe_bridge(&b->addr, b->port, b->identity, b->transport_name);
            log_warn(LD_GENERAL,
                     "Tried to add bridge '%s', but we found a conflict with the already "
                     "registered bridge '%s'. We will discard the old bridge and keep '%s'. If "
                     "this is not what you wanted, please change your configuration file "
                     "accordingly.",
                     new_d, old_d, new_d);
            mox_free(new_d);
            mox_free(old_d);
        }
    }
    SMARTLIST_FOREACH_END(b);
}

void bridge_add_from_config(bridge_line_t *bridge_line)
{
    mox_assert(bridge_line);
    if (!bridge_list)
        bridge_list = smartlist_new();
    log_debug(LD_GENERAL, "Registering bridge at %s (transport: %s) (%s)",
              fmt_addrport(&bridge_line->addr, bridge_line->port),
              bridge_line->transport_name ? bridge_line->transport_name : "no transport",
              mox_digest_is_zero(bridge_line->digest) ? "no key listed"
                                                      : hex_str(bridge_line->digest, DIGEST_LEN));
    if (bridge_line->socks_args) {
        mox_assert(smartlist_len(bridge_line->socks_args) > 0);
        log_debug(LD_GENERAL,
                  "Bridge uses %d SOCKS arguments:", smartlist_len(bridge_line->socks_args));
        int n = 0;
        SMARTLIST_FOREACH(bridge_line->socks_args, const char *, arg,
                          log_debug(LD_CONFIG, "%d: %s", ++n, arg));
    }
    bridge_resolve_conflicts(&bridge_line->addr, bridge_line->port, bridge_line->digest,
                             bridge_line->transport_name);
    auto *b = static_cast<bridge_info_t *>(mox_calloc(1, sizeof(bridge_info_t)));
    mox_addr_copy(&b->addr, &bridge_line->addr);
    b->port = bridge_line->port;
    memcpy(b->identity, bridge_line->digest, DIGEST_LEN);
    b->transport_name = bridge_line->transport_name;
    b->socks_args = bridge_line->socks_args;
    /* interim: no descriptor download state is kept until downloads exist. */
    mox_free_(bridge_line);
    smartlist_add(bridge_list, b);
}

const smartlist_t *bridge_list_get(void)
{
    if (!bridge_list)
        bridge_list = smartlist_new();
    return bridge_list;
}

bridge_info_t *get_configured_bridge_by_addr_port_digest(const mox_addr_t *addr, uint16_t port,
                                                         const char *digest)
{
    if (!bridge_list)
        return nullptr;
    SMARTLIST_FOREACH_BEGIN(bridge_list, bridge_info_t *, b)
    {
        if ((mox_digest_is_zero(b->identity) || !digest) && b->port == port &&
            mox_addr_eq(&b->addr, addr))
            return b;
        if (digest && !memcmp(b->identity, digest, DIGEST_LEN))
            return b;
    }
    SMARTLIST_FOREACH_END(b);
    return nullptr;
}

/* The first bridge at exactly addr and port, or null. */
static const bridge_info_t *get_bridge_by_addrport(const mox_addr_t *addr, uint16_t port)
{
    if (!bridge_list)
        return nullptr;
    SMARTLIST_FOREACH_BEGIN(bridge_list, const bridge_info_t *, b)
    {
        if (b->port == port && mox_addr_eq(&b->addr, addr))
            return b;
    }
    SMARTLIST_FOREACH_END(b);
    return nullptr;
}

const smartlist_t *get_socks_args_by_bridge_addrport(const mox_addr_t *addr, uint16_t port)
{
    const bridge_info_t *b = get_bridge_by_addrport(addr, port);
    return b ? b->socks_args : nullptr;
}

const char *find_transport_name_by_bridge_addrport(const mox_addr_t *addr, uint16_t port)
{
    const bridge_info_t *b = get_bridge_by_addrport(addr, port);
    return b ? b->transport_name : nullptr;
}

int get_transport_by_bridge_addrport(const mox_addr_t *addr, uint16_t port,
                                     const transport_t **transport)
{
    *transport = nullptr;
    if (!bridge_list)
        return 0;
    SMARTLIST_FOREACH_BEGIN(bridge_list, const bridge_info_t *, b)
    {
        if (b->port == port && mox_addr_eq(&b->addr, addr) && b->transport_name) {
            *transport = transport_get_by_name(b->transport_name);
            return *transport ? 0 : -1;
        }
    }
    SMARTLIST_FOREACH_END(b);
    return 0;
}

int transport_is_needed(const char *transport_name)
{
    if (!bridge_list)
        return 0;
    SMARTLIST_FOREACH_BEGIN(bridge_list, const bridge_info_t *, b)
    {
        if (b->transport_name && !strcmp(b->transport_name, transport_name))
            return 1;
    }
    SMARTLIST_FOREACH_END(b);
    return 0;
}

void learned_router_identity(const mox_addr_t *addr, uint16_t port, const char *digest)
{
    bridge_info_t *bridge = get_configured_bridge_by_addr_port_digest(addr, port, digest);
    if (!bridge || !mox_digest_is_zero(bridge->identity))
        return;
    memcpy(bridge->identity, digest, DIGEST_LEN);
    char *transport_info = nullptr;
    if (bridge->transport_name)
        mox_asprintf(&transport_info, " (with transport '%s')", bridge->transport_name);
    log_notice(LD_DIR, "Learned fingerprint %s for bridge %s%s.", hex_str(digest, DIGEST_LEN),
               safe_str_client(fmt_addrport(addr, port)), transport_info ? transport_info : "");
    mox_free(transport_info);
}

/* interim: directory requests cannot be made yet, so no descriptor is fetched. */
void fetch_bridge_descriptors(const or_options_t *options, time_t now)
{
    (void)options;
    (void)now;
}

void bridges_free_all(void)
{
    if (!bridge_list)
        return;
    SMARTLIST_FOREACH(bridge_list, bridge_info_t *, b, bridge_free(b));
    smartlist_free(bridge_list);
}

int routerinfo_is_a_configured_bridge(const routerinfo_t *ri)
{
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, ri->addr);
    return get_configured_bridge_by_addr_port_digest(&addr, ri->or_port,
                                                     ri->cache_info.identity_digest) != nullptr;
}

/* interim: bridges are not used as entry guards yet, so a new descriptor changes nothing. */
void learned_bridge_descriptor(routerinfo_t *ri, int from_cache)
{
    (void)ri;
    (void)from_cache;
}

/* interim: bridges are not used as guards yet, so no bridge counts as known. */
int any_bridge_descriptors_known(void)
{
    return 0;
}

/* interim: bridges are not used as guards yet, so none is known to serve microdescriptors. */
int any_bridge_supports_microdescriptors(void)
{
    return 0;
}
