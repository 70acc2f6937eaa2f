/* One configured listening port and the settings it hands to what it accepts. */
#ifndef MOX_OR_CONFIG_PORT_CFG_ST_H
#define MOX_OR_CONFIG_PORT_CFG_ST_H

#include <cstdint>

#include "common/address.h"
#include "or/or.h"

/* Bits of a port's isolation_flags: the properties in which two streams must agree to share a
 * circuit. */
constexpr uint8_t ISOLATE_DEST_PORT = 1u << 0;
constexpr uint8_t ISOLATE_DEST_ADDR = 1u << 1;
constexpr uint8_t ISOLATE_SOCKS_AUTH = 1u << 2;
constexpr uint8_t ISOLATE_CLIENT_PROTOCOL = 1u << 3;
constexpr uint8_t ISOLATE_CLIENT_ADDR = 1u << 4;
constexpr uint8_t ISOLATE_SESSION = 1u << 5;
constexpr uint8_t ISOLATE_NYM_EPOCH = 1u << 6;
/* Only the stream that set a circuit's values may use it. */
constexpr uint8_t ISOLATE_STREAM = 1u << 7;
/* What a port isolates on unless told otherwise. */
constexpr uint8_t ISOLATE_DEFAULT =
    ISOLATE_SOCKS_AUTH | ISOLATE_CLIENT_ADDR | ISOLATE_SESSION | ISOLATE_NYM_EPOCH;
static_assert(ISOLATE_DEFAULT == 116);

/* The client-stream settings of a listening port, copied into every stream it accepts. The
 * port configuration holds one per configured port. */
struct entry_port_cfg_t {
    uint8_t isolation_flags;
    int session_group; /* -1 when none */
    unsigned int socks_prefer_no_auth : 1;
    unsigned int socks_iso_keep_alive : 1;
    unsigned int ipv4_traffic : 1;
    unsigned int ipv6_traffic : 1;
    unsigned int prefer_ipv6 : 1;
    unsigned int cache_ipv4_answers : 1;
    unsigned int cache_ipv6_answers : 1;
    unsigned int use_cached_ipv4_answers : 1;
    unsigned int use_cached_ipv6_answers : 1;
    unsigned int prefer_ipv6_virtaddr : 1;
};

/* The relay-port settings of a configured port. */
struct server_port_cfg_t {
    unsigned int no_advertise : 1;
    unsigned int no_listen : 1;
    unsigned int all_addrs : 1; /* always 0 here */
    unsigned int bind_ipv4_only : 1;
    unsigned int bind_ipv6_only : 1;
};

/* One configured listening port. Allocated zeroed with room for the local-socket path after
 * it; the port list owns its records. */
struct port_cfg_t {
    mox_addr_t addr; /* unspecified for a local-socket port */
    int port;        /* 0..65535, or CFG_AUTO_PORT: the system chooses */
    int type;        /* the listener's connection type */
    unsigned int is_unix_addr : 1;
    unsigned int is_group_writable : 1;
    unsigned int is_world_writable : 1;
    unsigned int relax_dirmode_check : 1;
    entry_port_cfg_t entry_cfg;
    server_port_cfg_t server_cfg;
    char unix_addr[]; /* NOLINT: flexible array member; the NUL-terminated path */
};

#endif
