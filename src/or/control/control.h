/* The control port: the line protocol that controllers speak, its authentication, the internal
 * signals it raises; the events it sends are raised through control_events.h. */
#ifndef MOX_OR_CONTROL_CONTROL_H
#define MOX_OR_CONTROL_CONTROL_H

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/control/control_events.h"
#include "or/or.h"

struct config_line_t;
struct connection_t;
struct control_connection_t;
struct or_connection_t;

/* Provided by the main loop's signal handling: raises internal signal `signal_num` (1 reload,
 * 2 shutdown, 10 dump, 12 debug, 15 terminate, 129 new identity, 130 clear DNS cache,
 * 131 heartbeat) on the event base; unknown numbers do nothing. Main thread only. */
void activate_signal(int signal_num);

/* The longest command the protocol assembles, line ends and terminating NUL included. */
#define MAX_COMMAND_LINE_LENGTH (1024 * 1024)
/* Bytes of the control cookie. */
#define AUTHENTICATION_COOKIE_LEN 32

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

/* ---- Options, files and the owning controller ---- */

/* Writes the control listeners' addresses to ControlPortWriteToFile when that is set. */
void control_ports_write_to_file(void);
/* Starts, replaces or (with null) stops watching the owning controller process. */
void monitor_owning_controller_process(const char *process_spec);
/* The owning controller vanished: logs it and raises the termination signal. */
void owning_controller_procmon_cb(void *unused);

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
#endif

#endif
