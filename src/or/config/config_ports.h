/* The port lines: every *Port option and its old-style address lines become port_cfg_t records;
 * the relay's ports are checked, the configured ports kept and the listeners brought in line with
 * them when options are applied; the outbound bind addresses. */
#ifndef MOX_OR_CONFIG_CONFIG_PORTS_H
#define MOX_OR_CONFIG_CONFIG_PORTS_H

#include "common/util.h"
#include "or/or.h"

#include <cstddef>

struct config_line_t;
struct smartlist_t;

/* The ports parsed when options were last applied (an empty list before that). Borrowed;
 * valid until the next parse_ports that is not validate_only, or config_free_all. */
const smartlist_t *get_configured_ports(void);
/* Parses every port option of options in a fixed order, checks the relay ports and sets the
 * *Port_set bits of options; unless validate_only, the result replaces the configured ports
 * (the previous list is kept for config_ports_rollback or config_ports_commit).
 * *n_ports_out gets the number of records; *world_writable_control_socket (when given) is set
 * to 1 for a world-writable control local socket. 0, or -1 with *msg set (caller frees). */
MOX_MUST_CHECK int parse_ports(or_options_t *options, int validate_only, char **msg,
                               int *n_ports_out, int *world_writable_control_socket);
/* "ADDRESS:PORT" of the first listened-on configured port of listener_type, an unspecified
 * address shown as loopback and an "auto" port as the one its listener got; null when there is
 * no such port or the listener has no port yet. Caller frees. */
char *get_first_listener_addrport_string(int listener_type);
/* The port of the first advertised configured port of listener_type that binds
 * address_family; 0 when none. May be CFG_AUTO_PORT. */
int get_first_advertised_port_by_type_af(int listener_type, int address_family);
/* "PORT:PORT" texts of the ports the port-forwarding helper should forward, or null when none.
 * Caller frees the list and its strings. */
smartlist_t *get_list_of_ports_to_forward(void);
/* Checks the OutboundBindAddress lines and, unless validate_only, stores them in the options'
 * OutboundBindAddressIPv4_/IPv6_. 0, or -1 with *msg set when msg is given (caller frees). */
MOX_MUST_CHECK int parse_outbound_addresses(or_options_t *options, int validate_only, char **msg);
/* 1 for the SOCKS and control listeners, the only ones that may listen on a local socket. */
int conn_listener_type_supports_af_unix(int type);
/* Local sockets are unavailable here: -ENOSYS after a warning for a "unix:" address, else
 * -ENOENT (not a local-socket address). *path_out is set to null. */
int config_parse_unix_port(const char *addrport, char **path_out);

/* After a parse_ports that replaced the configured ports: the previous list becomes current
 * again (rollback) or is freed (commit). Either is a no-op when nothing was replaced. */
void config_ports_rollback(void);
void config_ports_commit(void);
/* Frees the configured ports; config_free_all calls it. */
void config_ports_free_all(void);

#ifdef CONFIG_PORTS_PRIVATE
/* Flags of parse_port_config. */
#define PORTCFG_NO_STREAM_OPTIONS 1u
#define PORTCFG_WARN_NONLOCAL 2u
#define PORTCFG_ALLOW_PORTLESS_LISTENADDR 4u
#define PORTCFG_SERVER_OPTIONS 8u
#define PORTCFG_FORBID_NONLOCAL 16u
#define PORTCFG_ADDRESS_FAMILY_OPTIONS 32u
#define PORTCFG_IS_UNIX_SOCKET 64u
#define PORTCFG_GROUP_WRITABLE_DEFAULT 128u

/* A zeroed record with room for a path of namelen bytes and its NUL, with the client defaults.
 * Caller frees with port_cfg_free. */
port_cfg_t *port_cfg_new(size_t namelen);
/* Frees port; null is accepted. */
void port_cfg_free(port_cfg_t *port);
/* Parses the lines of one port option (and its old-style address lines) and appends the records
 * to out (null: only check; out keeps ownership). 0; 1 when the address lines were ignored
 * under PORTCFG_ALLOW_PORTLESS_LISTENADDR; -1 after a warning. */
MOX_MUST_CHECK int parse_port_config(smartlist_t *out, const config_line_t *ports,
                                     const config_line_t *listenaddrs, const char *portname,
                                     int listener_type, const char *defaultaddr, int defaultport,
                                     unsigned flags);
/* -1 before the first parse of ports, then 0. */
int config_have_low_ports(void);
#endif

#endif
