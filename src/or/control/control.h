/* The control port: the line protocol that controllers speak, its authentication, the internal
 * signals it raises, and the asynchronous events it sends. */
#ifndef MOX_OR_CONTROL_CONTROL_H
#define MOX_OR_CONTROL_CONTROL_H

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/or.h"

struct config_line_t;
struct connection_t;
struct control_connection_t;
struct or_connection_t;

/* Provided by the main loop's signal handling: raises internal signal `signal_num` (1 reload,
 * 2 shutdown, 10 dump, 12 debug, 15 terminate, 129 new identity, 130 clear DNS cache,
 * 131 heartbeat) on the event base; unknown numbers do nothing. Main thread only. */
void activate_signal(int signal_num);

#define CONTROL_CONN_STATE_OPEN 1
#define CONTROL_CONN_STATE_NEEDAUTH 2

/* The longest command the protocol assembles, line ends and terminating NUL included. */
#define MAX_COMMAND_LINE_LENGTH (1024 * 1024)
/* Bytes of the control cookie. */
#define AUTHENTICATION_COOKIE_LEN 32
/* A decoded hashed password: a 9-byte string-to-key specifier and the 20-byte key. */
#define S2K_RFC2440_SPECIFIER_LEN 9
#define HASHED_PASSWORD_LEN (S2K_RFC2440_SPECIFIER_LEN + DIGEST_LEN)

/* The protocol state of one control connection, apart from its transport: the command being
 * assembled, the authentication state and the replies not yet written out. */
struct control_session_t {
    int state; /* CONTROL_CONN_STATE_* */
    int sock;  /* for log lines only */
    unsigned int have_sent_protocolinfo : 1;
    unsigned int marked_for_close : 1;
    /* Close only once the replies are written. */
    unsigned int hold_open_until_flushed : 1;
    /* No more input is taken from the transport. */
    unsigned int reading_stopped : 1;
    /* The replies should be written to the socket at once (before a terminating signal). */
    unsigned int flush_now : 1;
    uint64_t event_mask;
    char *incoming_cmd; /* owned */
    uint32_t incoming_cmd_len;
    uint32_t incoming_cmd_cur_len;
    char *outbuf; /* owned; outbuf_len bytes of replies */
    size_t outbuf_len;
    size_t outbuf_cap;
};

/* A new session waiting for authentication. Caller frees with control_session_free. */
control_session_t *control_session_new(int sock);
/* Null is a no-op. */
void control_session_free_(control_session_t *s);
#define control_session_free(s)                                                                    \
    do {                                                                                           \
        control_session_free_(s);                                                                  \
        (s) = nullptr;                                                                             \
    } while (0)
/* Handles every complete command in data[0..len): *consumed gets the bytes used (a trailing
 * partial line is left for the next call). Replies are appended to the session's output. 0, or
 * -1 when a handler failed and the session must be closed. */
MOX_MUST_CHECK int control_session_process_input(control_session_t *s, const char *data, size_t len,
                                                 size_t *consumed);
/* Moves the pending replies to the caller (caller frees; *len_out gets their length; null when
 * there are none). */
char *control_session_take_output(control_session_t *s, size_t *len_out);

/* ---- Connection callbacks ---- */

/* Processes control commands from the input buffer. 0 or -1. */
MOX_MUST_CHECK int connection_control_process_inbuf(control_connection_t *conn);
/* Reaction to an empty output buffer. 0. */
MOX_MUST_CHECK int connection_control_finished_flushing(control_connection_t *conn);
/* Reaction to end of input: the connection is closed. 0. */
MOX_MUST_CHECK int connection_control_reached_eof(control_connection_t *conn);
/* The connection is about to be freed: its events stop and its ephemeral services go. */
void connection_control_closed(control_connection_t *conn);

/* ---- Authentication ---- */

/* Makes the control cookie when enabled (once per process while it stays enabled) and writes it
 * to the cookie file; forgets it when not. 0 or -1. */
MOX_MUST_CHECK int init_control_cookie_authentication(int enabled);
/* CookieAuthFile when set and not empty, else "control_auth_cookie" in the data directory.
 * Caller frees. */
char *get_controller_cookie_file_name(void);
/* The 29-byte hashed passwords of the lines ("16:" and 58 hex digits, or base64 of 29 bytes), in
 * order; null when any line is malformed. Caller frees the list and each element. */
smartlist_t *decode_hashed_passwords(const config_line_t *passwords);

/* ---- Options, files and the owning controller ---- */

/* Writes the control listeners' addresses to ControlPortWriteToFile when that is set. */
void control_ports_write_to_file(void);
/* Starts, replaces or (with null) stops watching the owning controller process. */
void monitor_owning_controller_process(const char *process_spec);
/* The owning controller vanished: logs it and raises the termination signal. */
void owning_controller_procmon_cb(void *unused);

/* ---- Events ---- */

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
int control_event_circuit_status(origin_circuit_t *circ, circuit_status_event_t event,
                                 int reason);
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
struct entry_connection_t;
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

/* Releases the module's global state. */
void control_free_all(void);

#ifdef CONTROL_PRIVATE
/* One open control listener as the ports file names it. */
struct control_port_entry_t {
    int is_unix;
    const char *address; /* the socket path for a Unix listener */
    int port;
};
/* The ports file's text for the listeners (control_port_entry_t), in order. Caller frees. */
char *control_ports_format(const smartlist_t *entries);
/* Replaces fname with text (group-readable when asked). 0, or -1 after a warning. */
int control_ports_write_text_to_file(const char *fname, const char *text, int group_readable);
/* The RFC 2440 iterated and salted SHA-1 string-to-key output (20 bytes) of secret with the
 * 9-byte specifier. */
void control_secret_to_key_rfc2440(char *key_out, const char *secret, size_t secret_len,
                                   const char *s2k_specifier);
/* Reads one double-quoted string from start (at most in_len_max bytes). The position after its
 * closing quote, or null; *out (caller frees) and *out_len get the unescaped bytes. */
const char *decode_escaped_string(const char *start, size_t in_len_max, char **out,
                                  size_t *out_len);
/* Replaces the signal raiser (null restores activate_signal). */
typedef void (*control_signal_fn_t)(int signal_num);
void control_set_signal_fn_for_testing(control_signal_fn_t fn);
/* The current cookie (AUTHENTICATION_COOKIE_LEN bytes) or null when not set. Borrowed. */
const uint8_t *control_get_cookie_for_testing(void);
/* The nesting counter of disable_control_logging. */
int control_logging_disabled_depth(void);
#endif

#endif
