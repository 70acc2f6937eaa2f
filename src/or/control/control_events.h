/* Raising controller events. Every folder may include this header (events are raised from
 * everywhere): the event kinds, the check whether any controller wants one, and the functions
 * that raise them. Main thread only. */
#ifndef MOX_OR_CONTROL_CONTROL_EVENTS_H
#define MOX_OR_CONTROL_CONTROL_EVENTS_H

#include <cstdint>

#include "common/address.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/or.h"

struct connection_t;
struct entry_connection_t;
struct networkstatus_t;
struct or_connection_t;
struct origin_circuit_t;
struct routerstatus_t;

/* Sets up the queue of control-port events; once. */
void control_initialize_event_queue(void);
/* Recomputes which events any controller wants. */
void control_update_global_event_mask(void);
/* Recomputes which severities the callback log must deliver. */
void control_adjust_event_log_severity(void);
/* While above 0, log lines are not turned into control-port events. */
void disable_control_logging(void);
void enable_control_logging(void);
/* The log callback that turns log lines into control-port log events. */
void control_event_logmsg(int severity, log_domain_mask_t domain, const char *msg);

enum bootstrap_status_t {
    /* The link handshake: reported as 10, or 85 once 80 was reached. */
    BOOTSTRAP_STATUS_HANDSHAKE = -2,
    BOOTSTRAP_STATUS_UNDEF = -1,
    BOOTSTRAP_STATUS_STARTING = 0,
    BOOTSTRAP_STATUS_CONN_DIR = 5,
    BOOTSTRAP_STATUS_ONEHOP_CREATE = 15,
    BOOTSTRAP_STATUS_REQUESTING_STATUS = 20,
    BOOTSTRAP_STATUS_LOADING_STATUS = 25,
    BOOTSTRAP_STATUS_LOADING_KEYS = 40,
    BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS = 45,
    BOOTSTRAP_STATUS_LOADING_DESCRIPTORS = 50,
    BOOTSTRAP_STATUS_CONN_OR = 80,
    BOOTSTRAP_STATUS_CIRCUIT_CREATE = 90,
    BOOTSTRAP_STATUS_DONE = 100,
};

enum or_conn_status_event_t {
    OR_CONN_EVENT_LAUNCHED = 0,
    OR_CONN_EVENT_CONNECTED = 1,
    OR_CONN_EVENT_FAILED = 2,
    OR_CONN_EVENT_CLOSED = 3,
    OR_CONN_EVENT_NEW = 4,
};

/* Kinds of BUILDTIMEOUT_SET event. */
enum buildtimeout_set_event_t {
    BUILDTIMEOUT_SET_EVENT_COMPUTED = 0,
    BUILDTIMEOUT_SET_EVENT_RESET = 1,
    BUILDTIMEOUT_SET_EVENT_SUSPENDED = 2,
    BUILDTIMEOUT_SET_EVENT_DISCARD = 3,
    BUILDTIMEOUT_SET_EVENT_RESUME = 4,
};

/* Every event function returns 0, or -1 on a bad argument. They send nothing to a controller
 * that did not ask for the event. */
int control_event_bootstrap(bootstrap_status_t status, int progress);
int control_event_bandwidth_used(uint32_t n_read, uint32_t n_written);
int control_event_stream_bandwidth_used(void);
int control_event_conn_bandwidth_used(void);
int control_event_circ_bandwidth_used(void);
int control_event_circuit_cell_stats(void);
int control_event_conn_bandwidth(connection_t *conn);
int control_event_tb_empty(const char *bucket, uint32_t read_empty_time, uint32_t write_empty_time,
                           int milliseconds_elapsed);
int control_event_or_conn_status(or_connection_t *conn, or_conn_status_event_t status, int reason);
/* An OR connection failed while bootstrapping, with a short text and an OR end reason; reported
 * once per connection (its have_noted_bootstrap_problem), logged at warn when it is worth acting
 * on and at info otherwise, with the summary of failed connection states. */
void control_event_bootstrap_problem(const char *warn, int reason, or_connection_t *or_conn);
enum circuit_status_event_t {
    CIRC_EVENT_LAUNCHED = 0,
    CIRC_EVENT_BUILT = 1,
    CIRC_EVENT_EXTENDED = 2,
    CIRC_EVENT_FAILED = 3,
    CIRC_EVENT_CLOSED = 4,
};
int control_event_circuit_status(origin_circuit_t *circ, circuit_status_event_t event, int reason);
enum stream_status_event_t {
    STREAM_EVENT_SENT_CONNECT = 0,
    STREAM_EVENT_SENT_RESOLVE = 1,
    STREAM_EVENT_SUCCEEDED = 2,
    STREAM_EVENT_FAILED = 3,
    STREAM_EVENT_CLOSED = 4,
    STREAM_EVENT_NEW = 5,
    STREAM_EVENT_NEW_RESOLVE = 6,
    STREAM_EVENT_FAILED_RETRIABLE = 7,
    STREAM_EVENT_REMAP = 8,
};
/* A client stream's status changed; for REMAP, reason_code is where the new address came from
 * (1 the client's own address map, 2 an exit's answer, 0 not said). */
int control_event_stream_status(entry_connection_t *conn, stream_status_event_t tp,
                                int reason_code);
/* Alternating keys and values (a null value means cleared); the strings are not taken. */
int control_event_conf_changed(const smartlist_t *elements);
/* A SIGNAL event naming a handled signal (1, 10, 12, 129, 130, 131). */
int control_event_signal(uintptr_t signal_num);
int control_event_general_status(int severity, const char *format, ...) MOX_CHECK_PRINTF(2, 3);
int control_event_general_error(const char *format, ...) MOX_CHECK_PRINTF(1, 2);
int control_event_client_status(int severity, const char *format, ...) MOX_CHECK_PRINTF(2, 3);
/* The NS event's code for control_event_is_interesting. */
#define EVENT_NS 0x000F
/* Whether some controller asked for the event. */
int control_event_is_interesting(int event);
/* NEWDESC for the descriptors (routerinfo_t) of the list. */
int control_event_descriptors_changed(smartlist_t *routers);
/* NS with the consensus entries (routerstatus_t) of the list, or with one entry. */
int control_event_networkstatus_changed(smartlist_t *statuses);
int control_event_networkstatus_changed_single(const routerstatus_t *rs);
/* NEWCONSENSUS with every entry of the consensus. */
int control_event_newconsensus(const networkstatus_t *consensus);
int control_event_server_status(int severity, const char *format, ...) MOX_CHECK_PRINTF(2, 3);
/* "650 BUILDTIMEOUT_SET " and the type's keyword, then args (not taken). */
int control_event_buildtimeout_set(buildtimeout_set_event_t type, const char *args);
/* "650 NETWORK_LIVENESS UP" (liveness 1) or "DOWN" (0), only when the liveness changed. */
int control_event_network_liveness_update(int liveness);
/* "650 GUARD ENTRY $HEX~nickname status" for a change of an entry guard (nickname may be
 * null or empty). */
int control_event_guard(const char *nickname, const char *digest, const char *status);
/* "650 TRANSPORT_LAUNCHED mode name address port". */
void control_event_transport_launched(const char *mode, const char *transport_name,
                                      const mox_addr_t *addr, uint16_t port);

/* Releases the event state: the event mask and the logging nesting. */
void control_events_free_all(void);

#if defined(CONTROL_EVENTS_PRIVATE) || defined(CONTROL_PRIVATE)
/* The nesting counter of disable_control_logging. */
int control_logging_disabled_depth(void);
#endif

#endif
