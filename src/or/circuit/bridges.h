/* The configured bridges: the list the Bridge lines build, and the transport and SOCKS arguments
 * a bridge address needs. */
#ifndef MOX_OR_CIRCUIT_BRIDGES_H
#define MOX_OR_CIRCUIT_BRIDGES_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/directory/download_status_st.h"
#include "or/or.h"

struct transport_t;

struct node_t;
struct routerset_t;

/* One configured bridge. */
struct bridge_info_t {
    mox_addr_t addr;
    uint16_t port;
    unsigned int marked_for_removal : 1;
    /* The identity was not configured but learned from a link or a descriptor. */
    unsigned int identity_learned : 1;
    char identity[DIGEST_LEN];      /* all zero until configured or learned */
    char *transport_name;           /* owned; may be null */
    download_status_t fetch_status; /* descriptor downloads, on the bridge schedule */
    smartlist_t *socks_args;        /* owned strings; may be null */
};

/* The bridge a descriptor (node) belongs to: one without an identity at one of its OR
 * addresses, or one with its identity; or null. Borrowed; valid until the next sweep. */
bridge_info_t *get_configured_bridge_by_routerinfo(const routerinfo_t *ri);
/* Whether the descriptor (node, extend info, address) is of a configured bridge. */
int routerinfo_is_a_configured_bridge(const routerinfo_t *ri);
int node_is_a_configured_bridge(const node_t *node);
int extend_info_is_a_configured_bridge(const extend_info_t *ei);
int addr_is_a_configured_bridge(const mox_addr_t *addr, uint16_t port, const char *digest);
/* Whether routerset (may be null) names the bridge (by identity, address and port). */
int routerset_contains_bridge(const routerset_t *routerset, const bridge_info_t *bridge);
/* A fetch of the descriptor of the bridge with that identity from the authority failed: asks
 * the bridge itself. */
void retry_bridge_descriptor_fetch_directly(const char *digest);
/* Reacts to a new bridge descriptor. */
void learned_bridge_descriptor(routerinfo_t *ri, int from_cache);
/* Marks every bridge for removal. */
void mark_bridge_list(void);
/* Adds the bridge of a Bridge line, replacing bridges at the same address and port. Takes
 * ownership of bridge_line and everything in it. */
void bridge_add_from_config(bridge_line_t *bridge_line);
/* Removes and frees every bridge still marked. */
void sweep_bridge_list(void);
/* Every configured bridge. Borrowed; valid until the next sweep. */
const smartlist_t *bridge_list_get(void);
/* The first bridge at addr and port that has this identity (or no identity, or digest null).
 * Borrowed; as bridge_list_get. */
bridge_info_t *get_configured_bridge_by_addr_port_digest(const mox_addr_t *addr, uint16_t port,
                                                         const char *digest);
/* The SOCKS argument texts of the bridge at exactly addr and port, or null. Borrowed; as
 * bridge_list_get. */
const smartlist_t *get_socks_args_by_bridge_addrport(const mox_addr_t *addr, uint16_t port);
/* The transport name of the first bridge at addr and port, or null. Borrowed. */
const char *find_transport_name_by_bridge_addrport(const mox_addr_t *addr, uint16_t port);
/* For the bridge at addr and port that names a transport: *transport gets the registered
 * transport of that name and the result is 0, or -1 when none is registered. Any other address
 * gives 0 with *transport null. */
MOX_MUST_CHECK int get_transport_by_bridge_addrport(const mox_addr_t *addr, uint16_t port,
                                                    const transport_t **transport);
/* Whether some bridge uses the transport name. */
int transport_is_needed(const char *transport_name);
/* With UseBridges: whether some bridge is usable as a guard (its descriptor is known). */
int any_bridge_descriptors_known(void);
/* With UseBridges: whether some usable bridge serves microdescriptors. */
int any_bridge_supports_microdescriptors(void);
/* A link handshake proved that the relay at addr:port has this identity: a configured bridge
 * there that had none learns it. */
void learned_router_identity(const mox_addr_t *addr, uint16_t port, const char *digest);
/* Fetches the descriptors of the bridges whose download is due at now. */
void fetch_bridge_descriptors(const or_options_t *options, time_t now);

/* The directory requests that fetch bridge descriptors, which the directory client above
 * makes. An unset entry answers 0 or fetches nothing. */
struct bridge_fetch_hooks_t {
    /* Whether a descriptor fetch from the server at addr:port is under way. */
    int (*direct_fetch_pending)(const mox_addr_t *addr, uint16_t port);
    /* Asks the bridge at addr:port (identity: its 20-byte digest, all zero when unknown) for its
     * own descriptor over a one-hop tunnel. */
    void (*fetch_direct)(const mox_addr_t *addr, uint16_t port, const char *identity);
    /* Asks a bridge authority for the descriptor that resource ("fp/" HEX ".z") names. */
    void (*fetch_from_authority)(const char *resource);
};
/* Installs the requests (copied); null clears them. */
void bridges_set_fetch_hooks(const bridge_fetch_hooks_t *hooks);
void bridges_free_all(void);

#endif
