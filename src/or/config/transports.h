/* Pluggable transports: the registry of client transports and the managed transport proxies that
 * the process starts, configures through their environment and line protocol, and supervises
 * across configuration reloads. Main thread only. */
#ifndef MOX_OR_CONFIG_TRANSPORTS_H
#define MOX_OR_CONFIG_TRANSPORTS_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"

struct smartlist_t;
struct process_handle_t;

/* One pluggable transport: a client transport reached through its SOCKS proxy, or a server
 * transport reported by a server proxy. */
struct transport_t {
    int socks_version; /* 2: SOCKS 4, 3: SOCKS 5 (the outgoing-proxy types); 0: server transport */
    char *name;        /* owned */
    mox_addr_t addr;
    uint16_t port;
    unsigned int marked_for_removal : 1;
    char *extra_info_args; /* owned; the published arguments of a server transport, or null */
};

/* Frees transport and what it owns; null is accepted. */
void transport_free_(transport_t *transport);
#define transport_free(t)                                                                          \
    do {                                                                                           \
        transport_free_(t);                                                                        \
        (t) = nullptr;                                                                             \
    } while (0)

/* 0: added (the registry takes ownership); 1: the same name is already registered at the same
 * address and port (its removal mark is cleared; the caller frees t); -1: conflict (the caller
 * frees t). */
MOX_MUST_CHECK int transport_add(transport_t *t);
/* Registers a transport given directly in the configuration. 0, or -1 on a conflict. */
MOX_MUST_CHECK int transport_add_from_config(const mox_addr_t *addr, uint16_t port,
                                             const char *name, int socks_ver);
/* The registered transport called name (exact comparison), or null. Borrowed; valid until the
 * next sweep or pt_free_all. */
transport_t *transport_get_by_name(const char *name);

/* Marks every registered transport for removal. */
void mark_transport_list(void);
/* Removes and frees every registered transport still marked. */
void sweep_transport_list(void);

/* The configured outgoing proxy as a URI for client proxies, or null when none is set. Caller
 * frees. */
char *get_pt_proxy_uri(void);
/* The arguments (non-empty list of "key=value" texts) with ';' and '\' escaped, joined with ";".
 * Caller frees. */
char *pt_stringify_socks_args(const smartlist_t *socks_args);
/* The stringified SOCKS arguments of the bridge at addr and port, or null when it has none.
 * Caller frees. */
char *pt_get_socks_args_for_proxy_addrport(const mox_addr_t *addr, uint16_t port);
/* One "port:port" text per transport of every completed server proxy, or null when there is no
 * such proxy. Caller frees the list and its strings. */
smartlist_t *get_transport_proxy_ports(void);
/* The "transport" lines of the extra-info document (each ending in a newline), or null when
 * there are none. Caller frees. */
char *pt_get_extra_info_descriptor_string(void);

/* Asks a managed proxy run as proxy_argv (ending in null; takes ownership of the array and its
 * strings) for the transports in transport_list (borrowed): joins the proxy with the same
 * command and role, or makes a new one. */
void pt_kickstart_proxy(const smartlist_t *transport_list, char **proxy_argv, int is_server);
/* Before a reload's transport lines are read: keeps completed proxies as candidates and stops
 * every proxy that has not completed. */
void pt_prepare_proxy_list_for_config_read(void);
/* After the transport lines are read: stops and frees every proxy that was not named again. */
void sweep_proxy_list(void);
/* One non-blocking configuration step for every managed proxy. */
void pt_configure_remaining_proxies(void);
/* True while some managed proxy is not configured or a restart check is due. */
int pt_proxies_configuration_pending(void);
/* Frees the transport registry, then stops and frees every managed proxy. */
void pt_free_all(void);

/* A managed proxy that has not finished its configuration this many seconds after its launch is
 * stopped as broken, so that it holds back directory fetches no longer. */
inline constexpr int MANAGED_PROXY_CONFIG_TIMEOUT = 60;

#ifdef TRANSPORTS_PRIVATE

enum pt_proto_state {
    PT_PROTO_INFANT = 0,
    PT_PROTO_LAUNCHED = 1,
    PT_PROTO_ACCEPTING_METHODS = 2,
    PT_PROTO_CONFIGURED = 3,
    PT_PROTO_COMPLETED = 4,
    PT_PROTO_BROKEN = 5,
    PT_PROTO_FAILED_LAUNCH = 6,
};

struct managed_proxy_t {
    enum pt_proto_state conf_state;
    char **argv; /* owned, ending in null; argv[0] names the proxy */
    int conf_protocol;
    char *proxy_uri; /* owned; null when no outgoing proxy was configured */
    unsigned int proxy_supported : 1;
    int is_server;
    process_handle_t *process_handle; /* owned; null before launch */
    time_t launched_at;               /* when the process was started */
    unsigned int marked_for_removal : 1;
    unsigned int was_around_before_config_read : 1;
    smartlist_t *transports_to_launch; /* owned strings */
    smartlist_t *transports;           /* owned transport_t records */
};

/* A new transport (takes a copy of name; extra_info_args null). Caller frees. */
transport_t *transport_new(const mox_addr_t *addr, uint16_t port, const char *name, int socks_ver,
                           const char *extra_info_args);
/* The registry (created when missing). Borrowed; valid until pt_free_all. */
smartlist_t *pt_get_transport_list_(void);
/* Every managed proxy, or null before the first. Borrowed. */
smartlist_t *pt_get_managed_proxy_list_(void);
int pt_get_unconfigured_proxies_n_(void);

/* Handles one output line of mp. */
void handle_proxy_line(const char *line, managed_proxy_t *mp);
/* 0 with a transport added to mp, or -1 (logged). */
MOX_MUST_CHECK int parse_cmethod_line(const char *line, managed_proxy_t *mp);
MOX_MUST_CHECK int parse_smethod_line(const char *line, managed_proxy_t *mp);
/* The "MOX_PT_*=value" variables for mp's launch. Caller frees the list and its strings. */
smartlist_t *create_managed_proxy_environment(const managed_proxy_t *mp);
/* Stops (when also_terminate_process), removes from the list and frees mp. */
void managed_proxy_destroy(managed_proxy_t *mp, int also_terminate_process);
/* Replaces the configuration time limit (0 restores MANAGED_PROXY_CONFIG_TIMEOUT) and the clock
 * it is measured with (null restores the system clock). */
typedef time_t (*pt_clock_fn_t)(void);
void pt_set_config_timeout_for_testing(int seconds);
void pt_set_clock_for_testing(pt_clock_fn_t fn);

#endif

/* ExtORPortCookieAuthFile when set and not empty, else "extended_orport_auth_cookie" in the data
 * directory. Caller frees. */
char *get_ext_or_auth_cookie_file_name(void);

#endif
