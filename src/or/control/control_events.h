/* Raising controller events. Every folder may include this header (events are raised from
 * everywhere): the event kinds, the check whether any controller wants one, and the functions
 * that raise them. Events may be raised on any thread; only the main thread delivers them. */
#ifndef MOX_OR_CONTROL_CONTROL_EVENTS_H
#define MOX_OR_CONTROL_CONTROL_EVENTS_H

#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/or.h"

struct connection_t;
struct edge_connection_t;
struct entry_connection_t;
struct networkstatus_t;
struct or_connection_t;
struct origin_circuit_t;
struct routerstatus_t;

/* A set of events: bit n stands for the event whose code is n. */
typedef uint64_t event_mask_t;

/* Event codes; 30 and 31 name no event. */
#define EVENT_MIN_ 0x0001
#define EVENT_CIRCUIT_STATUS 0x0001
#define EVENT_STREAM_STATUS 0x0002
#define EVENT_OR_CONN_STATUS 0x0003
#define EVENT_BANDWIDTH_USED 0x0004
#define EVENT_CIRCUIT_STATUS_MINOR 0x0005
#define EVENT_NEW_DESC 0x0006
#define EVENT_DEBUG_MSG 0x0007
#define EVENT_INFO_MSG 0x0008
#define EVENT_NOTICE_MSG 0x0009
#define EVENT_WARN_MSG 0x000A
#define EVENT_ERR_MSG 0x000B
#define EVENT_ADDRMAP 0x000C
#define EVENT_AUTHDIR_NEWDESCS 0x000D
#define EVENT_DESCCHANGED 0x000E
/* The NS event's code for control_event_is_interesting. */
#define EVENT_NS 0x000F
#define EVENT_STATUS_CLIENT 0x0010
#define EVENT_STATUS_SERVER 0x0011
#define EVENT_STATUS_GENERAL 0x0012
#define EVENT_GUARD 0x0013
#define EVENT_STREAM_BANDWIDTH_USED 0x0014
#define EVENT_CLIENTS_SEEN 0x0015
#define EVENT_NEWCONSENSUS 0x0016
#define EVENT_BUILDTIMEOUT_SET 0x0017
#define EVENT_GOT_SIGNAL 0x0018
#define EVENT_CONF_CHANGED 0x0019
#define EVENT_CONN_BW 0x001A
#define EVENT_CELL_STATS 0x001B
#define EVENT_TB_EMPTY 0x001C
#define EVENT_CIRC_BANDWIDTH_USED 0x001D
#define EVENT_TRANSPORT_LAUNCHED 0x0020
#define EVENT_HS_DESC 0x0021
#define EVENT_HS_DESC_CONTENT 0x0022
#define EVENT_NETWORK_LIVENESS 0x0023
#define EVENT_MAX_ 0x0023
static_assert(EVENT_MAX_ < 64, "every event code has a bit in event_mask_t");

/* The most event output one controller may leave unread: past it, the controller is cut off. */
constexpr size_t CONTROL_MAX_QUEUED_EVENT_BYTES = 16u << 20;

/* One row of the event table: a code and the name SETEVENTS knows it by. */
struct control_event_t {
    uint16_t event_code;
    const char *event_name;
};
/* Every event, in the order of the protocol's list; ends in a row with a null name. */
extern const control_event_t control_event_table[];

/* Sets up the queue of control-port events, its lock and, once the event base exists, the
 * event that delivers it; what exists already is kept. */
void control_initialize_event_queue(void);
/* Recomputes which events the open controllers want, together. Main thread only. */
void control_update_global_event_mask(void);
/* Formats an event ("650 ..." lines with their CR LF) and queues it for every controller that
 * asked for it; a formatting failure is logged and the event dropped. */
void send_control_event(uint16_t event, const char *format, ...) MOX_CHECK_PRINTF(2, 3);
/* Queues a copy of msg (complete 650 lines). */
void send_control_event_string(uint16_t event, const char *msg);
/* Queues msg; takes ownership. Dropped when nobody wants the event or when this thread is
 * already queueing or delivering one. */
void queue_control_event_string(uint16_t event, char *msg);
/* Delivers the queued events, in the order raised, to the open controllers that want them; with
 * force, also writes their output to the sockets at once. Main thread only. */
void queued_events_flush_all(int force);
/* A STATUS_CLIENT (16), STATUS_SERVER (17) or STATUS_GENERAL (18) event with severity notice,
 * warn or err and the formatted body. 0, or -1 for a bad type or severity. */
int control_event_status(int type, int severity, const char *format, va_list args)
    MOX_CHECK_PRINTF(3, 0);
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
    BOOTSTRAP_STATUS_HANDSHAKE_DIR = 10,
    BOOTSTRAP_STATUS_ONEHOP_CREATE = 15,
    BOOTSTRAP_STATUS_REQUESTING_STATUS = 20,
    BOOTSTRAP_STATUS_LOADING_STATUS = 25,
    BOOTSTRAP_STATUS_LOADING_KEYS = 40,
    BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS = 45,
    BOOTSTRAP_STATUS_LOADING_DESCRIPTORS = 50,
    BOOTSTRAP_STATUS_CONN_OR = 80,
    BOOTSTRAP_STATUS_HANDSHAKE_OR = 85,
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
/* Reports reaching a bootstrap phase, or with a non-zero progress (a percentage) finer progress
 * within it; only forward. 1 when the report was logged at notice, else 0. */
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
enum circuit_status_minor_event_t {
    CIRC_MINOR_EVENT_PURPOSE_CHANGED = 0,
    CIRC_MINOR_EVENT_CANNIBALIZED = 1,
};
/* CIRC_MINOR for either kind of change, from old_purpose; old_time_created is read for
 * CANNIBALIZED only. An unknown kind is a bug and sends nothing. 0. */
int control_event_circuit_status_minor(origin_circuit_t *circ, circuit_status_minor_event_t e,
                                       int old_purpose, const struct timeval *old_time_created);
/* CIRC_MINOR: the circuit's purpose changed from old_purpose. */
int control_event_circuit_purpose_changed(origin_circuit_t *circ, int old_purpose);
/* CIRC_MINOR: a circuit built for old_purpose at old_time_created was taken for a new use. */
int control_event_circuit_cannibalized(origin_circuit_t *circ, int old_purpose,
                                       const struct timeval *old_time_created);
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
/* STREAM_BW for one client stream that ends: its counts since the last report, which also
 * reach its origin circuit's CIRC_BW counts; the stream's counters are reset. */
int control_event_stream_bandwidth(edge_connection_t *edge);
/* ADDRMAP: from now maps to to, until expires (0 to 2 and the largest time: never); error is a
 * word such as "error=yes" or "internal", or null; cached: the answer came from a cache. */
int control_event_address_mapped(const char *from, const char *to, time_t expires,
                                 const char *error, int cached);
/* AUTHDIR_NEWDESCS: an authority judged an uploaded descriptor (desclen bytes) with action
 * ("ACCEPTED", "REJECTED" or "DROPPED") and the answer msg (may be null). */
int control_event_or_authdir_new_descriptor(const char *action, const char *desc, size_t desclen,
                                            const char *msg);
/* DESCCHANGED: the relay's own descriptor changed. */
int control_event_my_descriptor_changed(void);
/* CLIENTS_SEEN with the bridge statistics' summary text. */
int control_event_clients_seen(const char *controller_str);
/* Alternating keys and values (a null value means cleared); the strings are not taken. */
int control_event_conf_changed(const smartlist_t *elements);
/* A SIGNAL event naming a handled signal (1, 10, 12, 129, 130, 131). */
int control_event_signal(uintptr_t signal_num);
int control_event_general_status(int severity, const char *format, ...) MOX_CHECK_PRINTF(2, 3);
int control_event_general_error(const char *format, ...) MOX_CHECK_PRINTF(1, 2);
int control_event_client_status(int severity, const char *format, ...) MOX_CHECK_PRINTF(2, 3);
int control_event_client_error(const char *format, ...) MOX_CHECK_PRINTF(1, 2);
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
/* The *_error functions send an err-severity status event and write it out at once. */
int control_event_server_error(const char *format, ...) MOX_CHECK_PRINTF(1, 2);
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

/* ---- HS_DESC and HS_DESC_CONTENT: the life of onion-service descriptors ---- */
struct rend_data_t;
/* Identities (id_digest, hsdir_id_digest) are 20 bytes; descriptor ids in base32 are 32
 * characters; a null pointer argument is logged as a bug and sends nothing. */
/* A client asked the directory id_digest for desc_id_base32 (REQUESTED). */
void control_event_hs_descriptor_requested(const rend_data_t *rend_query, const char *id_digest,
                                           const char *desc_id_base32);
/* A service made the descriptor of the replica (CREATED). */
void control_event_hs_descriptor_created(const char *service_id, const char *desc_id_base32,
                                         int replica);
/* An upload to the directory id_digest starts (UPLOAD). */
void control_event_hs_descriptor_upload(const char *service_id, const char *id_digest,
                                        const char *desc_id_base32);
/* No directory could be found to upload to (UPLOAD with UNKNOWN directory and id). */
void control_event_hs_descriptor_upload_unknown(const char *service_id);
/* A fetch from id_digest ended with a descriptor of onion_address (RECEIVED) or failed with the
 * reason word (FAILED, reason may be null). desc_id_base32 is the id the directory was asked
 * for, when known (may be null): it is named in place of the query's first replica. */
void control_event_hs_descriptor_received(const char *onion_address, const rend_data_t *rend_data,
                                          const char *id_digest, const char *desc_id_base32);
void control_event_hs_descriptor_failed(const rend_data_t *rend_data, const char *id_digest,
                                        const char *reason, const char *desc_id_base32);
/* An upload to id_digest was accepted (UPLOADED) or refused with the reason word
 * (UPLOAD_FAILED); onion_address may be null. */
void control_event_hs_descriptor_uploaded(const char *id_digest, const char *onion_address);
void control_event_hs_descriptor_upload_failed(const char *id_digest, const char *onion_address,
                                               const char *reason);
/* HS_DESC_CONTENT: the text a fetch from hsdir_id_digest returned, or null for none. */
void control_event_hs_descriptor_content(const char *onion_address, const char *desc_id,
                                         const char *hsdir_id_digest, const char *content);

/* Releases the event state: the queue with its records and delivery event, the event mask and
 * the logging nesting. */
void control_events_free_all(void);

#if defined(CONTROL_EVENTS_PRIVATE) || defined(CONTROL_PRIVATE)
/* The nesting counter of disable_control_logging. */
int control_logging_disabled_depth(void);
/* The union of the open controllers' masks. */
event_mask_t control_get_global_event_mask(void);
/* The severity range (least severe, most severe) the log callback was last given. */
void control_get_event_log_severity(int *min_out, int *max_out);
/* Events queued and not yet delivered. */
int control_queued_event_count(void);
#endif

#endif
