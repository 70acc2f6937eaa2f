#include "or/nodelist/routerlist.h"

#include <cstring>
#include <strings.h>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/mox_cert.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"

static smartlist_t *trusted_dir_servers = nullptr;
static smartlist_t *fallback_dir_servers = nullptr;

static void ensure_dir_server_lists(void)
{
    if (!trusted_dir_servers)
        trusted_dir_servers = smartlist_new();
    if (!fallback_dir_servers)
        fallback_dir_servers = smartlist_new();
}

static dir_server_t *dir_server_new(int is_authority, const char *nickname, const mox_addr_t *addr,
                                    const char *hostname, uint16_t dir_port, uint16_t or_port,
                                    const mox_addr_port_t *addrport_ipv6, const char *digest,
                                    const char *v3_auth_digest, dirinfo_type_t type, double weight)
{
    mox_assert(digest);
    if (!addr || weight < 0 || mox_addr_family(addr) != AF_INET)
        return nullptr;
    uint32_t a = mox_addr_to_ipv4h(addr);
    auto *ent = static_cast<dir_server_t *>(mox_calloc(1, sizeof(dir_server_t)));
    ent->nickname = nickname ? mox_strdup(nickname) : nullptr;
    ent->address = hostname ? mox_strdup(hostname) : mox_dup_ip(a);
    ent->addr = a;
    ent->dir_port = dir_port;
    ent->or_port = or_port;
    ent->is_running = 1;
    ent->is_authority = is_authority ? 1 : 0;
    ent->type = type;
    ent->weight = weight;
    if (addrport_ipv6 && mox_addr_family(&addrport_ipv6->addr) == AF_INET6) {
        mox_addr_copy(&ent->ipv6_addr, &addrport_ipv6->addr);
        ent->ipv6_orport = addrport_ipv6->port;
    } else {
        mox_addr_make_unspec(&ent->ipv6_addr);
    }
    memcpy(ent->digest, digest, DIGEST_LEN);
    if (v3_auth_digest && (type & V3_DIRINFO))
        memcpy(ent->v3_identity_digest, v3_auth_digest, DIGEST_LEN);
    if (nickname)
        mox_asprintf(&ent->description, "directory server \"%s\" at %s:%d", nickname, ent->address,
                     (int)dir_port);
    else
        mox_asprintf(&ent->description, "directory server at %s:%d", ent->address, (int)dir_port);
    return ent;
}

/* interim: host names are not resolved yet; only IPv4 literals are accepted. */
dir_server_t *trusted_dir_server_new(const char *nickname, const char *address, uint16_t dir_port,
                                     uint16_t or_port, const mox_addr_port_t *ipv6_addrport,
                                     const char *digest, const char *v3_digest, dirinfo_type_t type,
                                     double weight)
{
    struct in_addr in;
    if (!address || mox_inet_pton(AF_INET, address, &in) != 1) {
        log_warn(LD_CONFIG, "Unable to lookup address for directory server at '%s'",
                 address ? address : "(null)");
        return nullptr;
    }
    mox_addr_t addr;
    mox_addr_from_ipv4n(&addr, in.s_addr);
    return dir_server_new(1, nickname, &addr, address, dir_port, or_port, ipv6_addrport, digest,
                          v3_digest, type, weight);
}

dir_server_t *fallback_dir_server_new(const mox_addr_t *addr, uint16_t dir_port, uint16_t or_port,
                                      const mox_addr_port_t *ipv6_addrport, const char *id_digest,
                                      double weight)
{
    return dir_server_new(0, nullptr, addr, nullptr, dir_port, or_port, ipv6_addrport, id_digest,
                          nullptr, ALL_DIRINFO, weight);
}

void dir_server_free_(dir_server_t *ds)
{
    if (!ds)
        return;
    mox_free(ds->nickname);
    mox_free(ds->description);
    mox_free(ds->address);
    mox_free_(ds);
}

void dir_server_add(dir_server_t *ent)
{
    ensure_dir_server_lists();
    if (ent->is_authority)
        smartlist_add(trusted_dir_servers, ent);
    smartlist_add(fallback_dir_servers, ent);
    router_dir_info_changed();
}

void clear_dir_servers(void)
{
    if (fallback_dir_servers) {
        SMARTLIST_FOREACH(fallback_dir_servers, dir_server_t *, ent, dir_server_free_(ent));
        smartlist_clear(fallback_dir_servers);
    }
    if (trusted_dir_servers)
        smartlist_clear(trusted_dir_servers);
    router_dir_info_changed();
}

smartlist_t *router_get_trusted_dir_servers(void)
{
    ensure_dir_server_lists();
    return trusted_dir_servers;
}

smartlist_t *router_get_fallback_dir_servers(void)
{
    ensure_dir_server_lists();
    return fallback_dir_servers;
}

/* interim: authority certificates are not stored yet; there is nothing to load. */
int trusted_dirs_reload_certs(void)
{
    return 0;
}

/* interim: descriptors are not stored yet; there is nothing to load. */
int router_reload_router_list(void)
{
    return 0;
}

/* interim: downloads are not made yet, so no failure is recorded. */
void router_reset_status_download_failures(void)
{
    if (fallback_dir_servers)
        SMARTLIST_FOREACH(fallback_dir_servers, dir_server_t *, ds, ds->is_running = 1);
}

/* interim: downloads are not made yet, so no failure is recorded. */
void router_reset_descriptor_download_failures(void) {}

/* interim: directory requests cannot be made yet. */
void update_all_descriptor_downloads(time_t now)
{
    (void)now;
}

/* interim: directory requests cannot be made yet. */
void update_extrainfo_downloads(time_t now)
{
    (void)now;
}

/* interim: no descriptor is ever stored yet. */
void routerlist_remove_old_routers(void) {}

/* interim: no router-list warnings are remembered yet. */
void routerlist_reset_warnings(void) {}

/* interim: no descriptor is ever stored yet. */
void dump_routerlist_mem_usage(int severity)
{
    mox_log(severity, LD_DIR, "In 0 live descriptors: 0 bytes.");
}

/* interim: descriptors carry no contact or platform lines yet; the nickname stands for them. */
const char *esc_router_info(const routerinfo_t *router)
{
    static char *info = nullptr;
    mox_free(info);
    if (!router)
        return nullptr;
    info = esc_for_log(router->nickname ? router->nickname : "");
    return info;
}

void routerlist_free_all(void)
{
    clear_dir_servers();
    smartlist_free(trusted_dir_servers);
    smartlist_free(fallback_dir_servers);
}

/* interim: descriptors are not stored yet. */
const routerinfo_t *router_get_by_id_digest(const char *digest)
{
    (void)digest;
    return nullptr;
}

/* interim: descriptors are not held yet, so there is no identity map. */
const digestmap_t *routerlist_get_identity_map(void)
{
    return nullptr;
}

/* Frees what a signed-document head owns. */
static void signed_descriptor_free_contents(signed_descriptor_t *sd)
{
    mox_free(sd->signed_descriptor_body);
    mox_cert_free(sd->signing_key_cert);
}

void signed_descriptor_free_(signed_descriptor_t *sd)
{
    if (!sd)
        return;
    signed_descriptor_free_contents(sd);
    memwipe(sd, 99, sizeof(*sd));
    mox_free(sd);
}

void routerinfo_free_(routerinfo_t *router)
{
    if (!router)
        return;
    signed_descriptor_free_contents(&router->cache_info);
    mox_free(router->nickname);
    mox_free(router->platform);
    mox_free(router->contact_info);
    crypto_pk_free(router->onion_pkey);
    crypto_pk_free(router->identity_pkey);
    mox_free(router->onion_curve25519_pkey);
    if (router->declared_family) {
        SMARTLIST_FOREACH(router->declared_family, char *, s, mox_free(s));
        smartlist_free(router->declared_family);
    }
    addr_policy_list_free(router->exit_policy);
    short_policy_free(router->ipv6_exit_policy);
    memwipe(router, 0xcc, sizeof(*router));
    mox_free(router);
}

void extrainfo_free_(extrainfo_t *extrainfo)
{
    if (!extrainfo)
        return;
    signed_descriptor_free_contents(&extrainfo->cache_info);
    mox_free(extrainfo->pending_sig);
    memwipe(extrainfo, 0xdd, sizeof(*extrainfo));
    mox_free(extrainfo);
}

void authority_cert_free_(authority_cert_t *cert)
{
    if (!cert)
        return;
    signed_descriptor_free_contents(&cert->cache_info);
    crypto_pk_free(cert->signing_key);
    crypto_pk_free(cert->identity_key);
    mox_free(cert);
}

/* interim: certificates are not stored yet, so none is ever found. */
authority_cert_t *authority_cert_get_by_digests(const char *id_digest, const char *sk_digest)
{
    mox_assert(id_digest);
    mox_assert(sk_digest);
    return nullptr;
}

/* Signing keys that must never be trusted again, as hex digests. Ours have never leaked. */
static const char *const BAD_SIGNING_KEYS[] = {
    nullptr,
};

int authority_cert_is_blacklisted(const authority_cert_t *cert)
{
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), cert->signing_key_digest, DIGEST_LEN);
    for (const char *const *k = BAD_SIGNING_KEYS; *k; ++k) {
        if (!strcasecmp(hex, *k))
            return 1;
    }
    return 0;
}
