/* The router list (descriptors and extra-info documents), the known directory servers
 * (authorities and fallbacks) and their downloads. */
#ifndef MOX_OR_NODELIST_ROUTERLIST_H
#define MOX_OR_NODELIST_ROUTERLIST_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

/* A new authority record at address (resolved here), or null after a warning when it cannot be
 * resolved. digest is required; v3_digest is used for servers of the v3 kind. Caller frees with
 * dir_server_free or hands it to dir_server_add. */
dir_server_t *trusted_dir_server_new(const char *nickname, const char *address, uint16_t dir_port,
                                     uint16_t or_port, const mox_addr_port_t *ipv6_addrport,
                                     const char *digest, const char *v3_digest, dirinfo_type_t type,
                                     double weight);
/* A new fallback record serving every kind of information but the v3 authority's, or null for
 * an address that is not IPv4 or a negative weight. Ownership as above. */
dir_server_t *fallback_dir_server_new(const mox_addr_t *addr, uint16_t dir_port, uint16_t or_port,
                                      const mox_addr_port_t *ipv6_addrport, const char *id_digest,
                                      double weight);
/* Null is a no-op. */
void dir_server_free_(dir_server_t *ds);
#define dir_server_free(ds)                                                                        \
    do {                                                                                           \
        dir_server_free_(ds);                                                                      \
        (ds) = nullptr;                                                                            \
    } while (0)
/* Appends ent (takes ownership) to the list of all directory servers and, for an authority, to
 * the authority list; directory information counts as changed. */
void dir_server_add(dir_server_t *ent);
/* Frees every known directory server and empties both lists. */
void clear_dir_servers(void);
/* The authorities. Borrowed; valid until clear_dir_servers. Created empty on first use. */
smartlist_t *router_get_trusted_dir_servers(void);
/* Every directory server, authorities included. Borrowed; as above. */
smartlist_t *router_get_fallback_dir_servers(void);

/* Loads the cached authority certificates at start-up. 0, or non-zero on failure. */
MOX_MUST_CHECK int trusted_dirs_reload_certs(void);
/* Loads the cached descriptors and extra-info documents at start-up. 0, or non-zero. */
MOX_MUST_CHECK int router_reload_router_list(void);
/* Forget download failures so that downloads are retried. */
void router_reset_status_download_failures(void);
void router_reset_descriptor_download_failures(void);
/* Launch the due downloads. */
void update_all_descriptor_downloads(time_t now);
void update_extrainfo_downloads(time_t now);
/* Drops descriptors that are too old. */
void routerlist_remove_old_routers(void);
/* Forgets which warnings about the router list were given. */
void routerlist_reset_warnings(void);
/* Logs the memory held by descriptors at severity. */
void dump_routerlist_mem_usage(int severity);
/* An escaped description of a router's contact and platform lines for logs, or null; null
 * releases the static buffer. Borrowed; valid until the next call. */
const char *esc_router_info(const routerinfo_t *router);
void routerlist_free_all(void);

/* The descriptor of the relay with that identity, or null. Borrowed; valid until the router list
 * changes. */
const routerinfo_t *router_get_by_id_digest(const char *digest);

struct digestmap_t;
/* The map from identity digest to current routerinfo_t of the router list, or null when there
 * is no list. Borrowed; valid until the list changes. */
const digestmap_t *routerlist_get_identity_map(void);

/* ---- Records ---- */

/* Free a record with everything it owns; null is a no-op. */
void routerinfo_free_(routerinfo_t *router);
#define routerinfo_free(r)                                                                         \
    do {                                                                                           \
        routerinfo_free_(r);                                                                       \
        (r) = nullptr;                                                                             \
    } while (0)
void extrainfo_free_(extrainfo_t *extrainfo);
#define extrainfo_free(e)                                                                          \
    do {                                                                                           \
        extrainfo_free_(e);                                                                        \
        (e) = nullptr;                                                                             \
    } while (0)
void signed_descriptor_free_(signed_descriptor_t *sd);
#define signed_descriptor_free(sd)                                                                 \
    do {                                                                                           \
        signed_descriptor_free_(sd);                                                               \
        (sd) = nullptr;                                                                            \
    } while (0)

/* ---- Authority certificates ---- */

void authority_cert_free_(authority_cert_t *cert);
#define authority_cert_free(c)                                                                     \
    do {                                                                                           \
        authority_cert_free_(c);                                                                   \
        (c) = nullptr;                                                                             \
    } while (0)
/* The stored certificate of that identity with that signing key, or null. Borrowed; valid until
 * the store changes. */
authority_cert_t *authority_cert_get_by_digests(const char *id_digest, const char *sk_digest);
/* True when the certificate's signing key is one of the known-bad signing keys. */
int authority_cert_is_blacklisted(const authority_cert_t *cert);

#endif
