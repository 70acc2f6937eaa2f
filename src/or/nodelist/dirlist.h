/* The directory servers known in advance, besides the relays of the consensus: the authorities
 * (configured or built in) and the fallback directories (the authorities among them), and the
 * choice of a server for a directory request: a directory cache of the consensus weighted by
 * bandwidth, or an authority or fallback weighted by its configured weight, honouring
 * reachability, excluded nodes, servers that answered "busy" and fetches already open. */
#ifndef MOX_OR_NODELIST_DIRLIST_H
#define MOX_OR_NODELIST_DIRLIST_H

#include <cstdint>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

struct smartlist_t;

/* Directory-choice flags. */
#define PDS_MAY_PICK_SELF 1 /* this relay itself may be chosen */
/* When nothing fits and no candidate was skipped as busy, mark every server running and try
 * once more. */
#define PDS_RETRY_IF_NONE 2
#define PDS_IGNORE_FIREWALL 4              /* every candidate counts as reachable (tunnelled) */
#define PDS_NO_EXISTING_SERVERDESC_FETCH 8 /* skip a server with such a fetch open */
#define PDS_NO_EXISTING_MICRODESC_FETCH 16 /* skip a server with such a fetch open */
#define PDS_GUARD_CANDIDATES 32            /* caches only: possible guards not used as guards */

/* A server is second choice for this long after it answered "busy". */
constexpr time_t DIR_503_TIMEOUT = 60 * 60;

/* A new record, or null for a negative weight or an address that is not IPv4. digest is
 * required; v3_auth_digest (may be null) is kept only when type has V3_DIRINFO; hostname (may
 * be null) is the configured name. Caller frees with dir_server_free or hands it to
 * dir_server_add. */
dir_server_t *dir_server_new(int is_authority, const char *nickname, const mox_addr_t *addr,
                             const char *hostname, uint16_t dir_port, uint16_t or_port,
                             const mox_addr_port_t *addrport_ipv6, const char *digest,
                             const char *v3_auth_digest, dirinfo_type_t type, double weight);
/* An authority at address (resolved here, IPv4 only; null: this relay's own address), or null
 * after a warning when it cannot be resolved. Ownership as above. */
dir_server_t *trusted_dir_server_new(const char *nickname, const char *address, uint16_t dir_port,
                                     uint16_t or_port, const mox_addr_port_t *ipv6_addrport,
                                     const char *digest, const char *v3_digest, dirinfo_type_t type,
                                     double weight);
/* A fallback serving every kind of information, or null as dir_server_new. Ownership as
 * above. */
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
/* Frees every directory server and both lists (shutdown). */
void dirlist_free_all(void);
/* The authorities. Borrowed; valid until clear_dir_servers. Created empty on first use. */
smartlist_t *router_get_trusted_dir_servers(void);
/* Every directory server, authorities included. Borrowed; as above. */
smartlist_t *router_get_fallback_dir_servers(void);

/* The first authority (directory server) with that identity, or null (also for a null digest).
 * Borrowed; valid until clear_dir_servers. */
dir_server_t *router_get_trusteddirserver_by_digest(const char *digest);
dir_server_t *router_get_fallback_dirserver_by_digest(const char *digest);
int router_digest_is_fallback_dir(const char *digest);
/* The authority of the v3 kind whose v3 identity is digest, or null. Borrowed; as above. */
dir_server_t *trusteddirserver_get_by_v3_auth_digest(const char *digest);
/* True for this relay's own digest when it is an authority; else whether an authority with that
 * identity exists and type is NO_DIRINFO or shares a kind with its type. */
int router_digest_is_trusted_dir_type(const char *digest, dirinfo_type_t type);
/* Whether an authority has that IPv4 address (host order). */
int router_addr_is_trusted_dir(uint32_t addr);
/* The number of authorities that serve any of the kinds in type. */
int get_n_authorities(dirinfo_type_t type);

/* Marks every server of list (may be null) running, with its node, and clears the busy time of
 * its consensus entry; directory information counts as changed. */
void mark_all_dirservers_up(smartlist_t *list);
/* mark_all_dirservers_up on every directory server. */
void router_reset_status_download_failures(void);
/* Whether a server-descriptor or extra-info fetch (serverdesc) or a microdescriptor fetch
 * (microdesc) is open to exactly that address and port. */
int router_is_already_dir_fetching(const mox_addr_port_t *ap, int serverdesc, int microdesc);

/* A directory cache of the consensus serving type, chosen with flags (PDS_*), or null.
 * Borrowed; valid until the next consensus. */
const routerstatus_t *router_pick_directory_server(dirinfo_type_t type, int flags);
/* An authority (a directory server of the fallback list) serving type, chosen with flags: its
 * fake_status, or null. Borrowed; valid until clear_dir_servers. */
const routerstatus_t *router_pick_trusteddirserver(dirinfo_type_t type, int flags);
const routerstatus_t *router_pick_fallback_dirserver(dirinfo_type_t type, int flags);

/* Whether the directory of that identity can serve extra-info documents: its descriptor says it
 * caches them; without a node, is_authority. */
int router_supports_extrainfo(const char *identity_digest, int is_authority);

#endif
