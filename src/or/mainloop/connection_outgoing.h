/* Outgoing connections: binding, connecting and the client's address-change check, the choice
 * of an outgoing proxy; and the look-ups and reports over the connection array. */
#ifndef MOX_OR_MAINLOOP_CONNECTION_OUTGOING_H
#define MOX_OR_MAINLOOP_CONNECTION_OUTGOING_H

#include <cstdint>
#include <sys/socket.h>

#include "common/compat_socket.h"
#include "common/log.h"
#include "common/util.h"
#include "or/or.h"

struct or_options_t;
struct smartlist_t;
struct transport_t;

/* The pluggable transport that the bridge line of addr:port names (circuit/, above this folder):
 * 0 with *transport set (borrowed; null for none), or -1 when the line names a transport that is
 * not configured. The top installs it; unset, no bridge names one. */
typedef int (*outgoing_bridge_transport_fn)(const mox_addr_t *addr, uint16_t port,
                                            const transport_t **transport);
void connection_outgoing_set_bridge_transport_fn(outgoing_bridge_transport_fn fn);

/* ---- Outgoing connections ---- */

/* The outgoing-proxy types; an OR connection stores 1..3, and only get_proxy_type answers 4. */
#define PROXY_TYPE_NONE 0
#define PROXY_CONNECT 1
#define PROXY_SOCKS4 2
#define PROXY_SOCKS5 3
#define PROXY_PLUGGABLE 4

/* Binds (unless the destination is loopback), opens a non-blocking TCP socket to addr:port and
 * registers conn as connecting; address is the name for logs (borrowed). 1 connected at once,
 * 0 in progress, -1 with *socket_error set. Never marks or frees conn. */
MOX_MUST_CHECK int connection_connect(connection_t *conn, const char *address,
                                      const mox_addr_t *addr, uint16_t port, int *socket_error);
/* Turns off the small-segment delay on a TCP socket of family (AF_INET or AF_INET6; other
 * families are left alone). Cells and stream data are written in whole pieces already, and a
 * piece held back until the peer's delayed acknowledgement stalls every stream on the link. */
void connection_socket_set_nodelay(mox_socket_t s, int family);
/* The proxy type the options ask for (PROXY_*, 4 with ClientTransportPlugin). */
int get_proxy_type(void);
/* The proxy for the OR connection conn (whose addr and port are the relay's): 0 with the
 * proxy's address, port and type (PROXY_TYPE_NONE and an unspecified address when none), or
 * -1 when the bridge's transport is not registered. */
MOX_MUST_CHECK int get_proxy_addrport(mox_addr_t *addr, uint16_t *port, int *proxy_type,
                                      const connection_t *conn);
/* Warns that the connection to the configured outgoing proxy failed. */
void log_failed_proxy_connection(connection_t *conn);
/* Notes the local address a just-connected outgoing socket uses; when it is new and the
 * machine's interface address has changed, announces the change. */
void client_check_address_changed(mox_socket_t sock);
/* Forgets the local and interface addresses the address-change check has seen;
 * connection_free_all calls it. */
void connection_free_outgoing_address_state(void);

/* ---- Look-ups and reports ---- */

/* The look-ups skip marked connections and answer the first match in array order, or null.
 * Results are borrowed; valid until the connection is freed by the close pass. */
connection_t *connection_get_by_global_id(uint64_t id);
connection_t *connection_get_by_type(int type);
connection_t *connection_get_by_type_state(int type, int state);
/* addr must equal the connection's exactly (family and every byte). */
connection_t *connection_get_by_type_addr_port_purpose(int type, const mox_addr_t *addr,
                                                       uint16_t port, int purpose);
/* type is DIR, AP or EXIT and rendquery (an onion address without its suffix) non-null, both
 * asserted; state 0 matches any state. Connections without onion-service data never match. */
connection_t *connection_get_by_type_state_rendquery(int type, int state, const char *rendquery);
/* Every unmarked DIR connection of the purpose whose requested resource equals resource (two
 * nulls are equal). Caller frees the list; its connections are borrowed as above. */
smartlist_t *connection_dir_list_by_purpose_and_resource(int purpose, const char *resource);
/* The same, restricted to one state. Caller frees the list. */
smartlist_t *connection_dir_list_by_purpose_resource_and_state(int purpose, const char *resource,
                                                               int state);
/* 1 when an unmarked OR connection other than this_conn exists (logged at debug), else 0. */
int any_other_active_or_conns(const or_connection_t *this_conn);
/* Logs at severity the buffer memory of all connections, then of each type that has any. */
void connection_dump_buffer_mem_stats(int severity);
/* Reports that a peer's or a file's time differs from ours by apparent_skew seconds (positive
 * when our clock is ahead): a warning and a controller event when trusted, else an info line.
 * conn may be null; received and source are borrowed texts for the message. */
void clock_skew_warning(const connection_t *conn, long apparent_skew, int trusted,
                        log_domain_mask_t domain, const char *received, const char *source);

#ifdef CONNECTION_OUTGOING_PRIVATE
/* The machine's interface address of a family, as get_interface_address6; null restores it. */
typedef int (*get_interface_address_fn_t)(sa_family_t family, mox_addr_t *out);
void connection_set_interface_address_fn_for_testing(get_interface_address_fn_t fn);
/* The local address an outgoing connection to dest binds to, or null for none. Borrowed from
 * options. */
const mox_addr_t *connection_choose_bind_address(const or_options_t *options,
                                                 const mox_addr_t *dest);
/* Runs the client's address-change check on a connected socket. */
void connection_check_address_changed_for_testing(mox_socket_t sock);
/* How many local addresses the address-change check has seen since the last change. */
int connection_outgoing_addrs_count_for_testing(void);
#endif

#endif
