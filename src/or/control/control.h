/* The control port's connection: commands assembled from the input buffer, the authentication
 * gate, the command table, and the reply writers that every handler and event uses. The
 * authentication commands live in control_auth.h; events are raised through control_events.h. */
#ifndef MOX_OR_CONTROL_CONTROL_H
#define MOX_OR_CONTROL_CONTROL_H

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/crypto/crypto_s2k.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/control/control_events.h"
#include "or/or.h"

struct config_line_t;
struct connection_t;
struct control_connection_t;
struct smartlist_t;

/* Provided by the main loop's signal handling: raises internal signal `signal_num` (1 reload,
 * 2 shutdown, 10 dump, 12 debug, 15 terminate, 129 new identity, 130 clear DNS cache,
 * 131 heartbeat) on the event base; unknown numbers do nothing. Main thread only. */
void activate_signal(int signal_num);

/* The most bytes one command may need while it is assembled: its lines with their line ends and
 * the terminating NUL. */
#define MAX_COMMAND_LINE_LENGTH (1024 * 1024)
/* The longest password a hashed control password tells apart: a hash made with our count byte
 * covers that many bytes of salt and password, and a longer password's tail is never compared. */
constexpr size_t CONTROL_MAX_PASSWORD_LEN =
    s2k_rfc2440_bytes_hashed(S2K_RFC2440_DEFAULT_COUNT) - S2K_RFC2440_SALT_LEN;
/* What MAX_COMMAND_LINE_LENGTH is before authentication: the longest command a controller can
 * need then, AUTHENTICATE with that password quoted and every byte escaped, its CR LF and the
 * NUL. PROTOCOLINFO's version and AUTHCHALLENGE's nonce need far less. */
constexpr size_t MAX_UNAUTHENTICATED_COMMAND_LEN =
    sizeof("AUTHENTICATE \"\"\r\n") + 2 * CONTROL_MAX_PASSWORD_LEN;
static_assert(MAX_UNAUTHENTICATED_COMMAND_LEN < MAX_COMMAND_LINE_LENGTH);
/* All that connections waiting for authentication may hold of unfinished commands together,
 * input buffers and command buffers: room for sixteen of them sending the longest AUTHENTICATE
 * at once. Past it a connection whose line is still unfinished is refused, so that a peer who
 * has proven nothing cannot make the count of connections multiply the bound above. */
constexpr size_t MAX_UNAUTHENTICATED_INPUT_TOTAL = 32 * MAX_UNAUTHENTICATED_COMMAND_LEN;
/* The first size of a connection's command buffer, doubled as commands need. */
#define CONTROL_INCOMING_CMD_INITIAL_LEN 1024

/* A command handler: body holds len bytes of arguments (for data commands, the rest of the first
 * line and the data lines), NUL-terminated. 0, or -1 when the connection must be closed; a
 * handler that returns -1 has already marked it. */
typedef int (*control_cmd_handler_fn)(control_connection_t *conn, uint32_t len, const char *body);

/* ---- Replies ---- */

/* Appends s to the connection's output. */
void connection_write_str_to_buf(const char *s, control_connection_t *conn);
/* Formats and appends to the connection's output. A text that cannot be formatted is logged as a
 * bug and nothing is appended. */
void connection_printf_to_buf(control_connection_t *conn, const char *format, ...)
    MOX_CHECK_PRINTF(2, 3);
/* The data block of data[0..len): CR LF line ends, leading dots doubled, the terminating "."
 * line. *out gets it, NUL-terminated (caller frees); returns its length without the NUL. */
size_t write_escaped_data(const char *data, size_t len, char **out);
/* Undoes write_escaped_data for a received data block (without its "." line): one leading dot
 * dropped per line, CR LF made LF. *out gets it, NUL-terminated (caller frees); returns its
 * length without the NUL. */
size_t read_escaped_data(const char *data, size_t len, char **out);
/* Reads one double-quoted string at start within in_len_max bytes; a backslash takes the next
 * byte literally. The position after its closing quote, or null; *out (caller frees) and
 * *out_len get the unescaped bytes, NUL-terminated. */
const char *decode_escaped_string(const char *start, size_t in_len_max, char **out,
                                  size_t *out_len);
/* Splits body (len bytes) at spaces, pieces trimmed and empty ones dropped. With fewer than
 * min_args pieces, or more than max_args (when max_args >= 0), answers 512 with command's name
 * and returns null; otherwise a new list of new strings (caller frees both). */
smartlist_t *getargs_helper(const char *command, control_connection_t *conn, const char *body,
                            uint32_t len, int min_args, int max_args);

/* ---- Connection callbacks ---- */

/* Handles every complete command in the input buffer. 0, or -1 when a handler failed (the
 * connection is marked already). */
MOX_MUST_CHECK int connection_control_process_inbuf(control_connection_t *conn);
/* Reaction to an empty output buffer. 0. */
MOX_MUST_CHECK int connection_control_finished_flushing(control_connection_t *conn);
/* Reaction to end of input: the connection is closed. 0. */
MOX_MUST_CHECK int connection_control_reached_eof(control_connection_t *conn);
/* The connection is about to be freed: its events stop, and an owning controller's close ends
 * the process. */
void connection_control_closed(control_connection_t *conn);

/* ---- Options, files and the owning controller ---- */

/* Writes the control listeners' addresses to ControlPortWriteToFile when that is set. */
void control_ports_write_to_file(void);
/* Starts, replaces or (with null) stops watching the owning controller process. */
void monitor_owning_controller_process(const char *process_spec);
/* The owning controller vanished: logs it and raises the termination signal. */
void owning_controller_procmon_cb(void *unused);

/* The network liveness last reported to controllers (1 up, 0 down: also before the first
 * report); kept by the events module. */
int control_get_reported_network_liveness(void);

/* Releases the module's global state, the authentication cookie included. */
void control_free_all(void);

/* Raises an internal signal for the main loop (or hands it to the test's raiser). */
void control_raise_signal(int sig);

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
/* Replaces the signal raiser (null restores activate_signal). */
typedef void (*control_signal_fn_t)(int signal_num);
void control_set_signal_fn_for_testing(control_signal_fn_t fn);
/* Whether keyword names a command of the table (compared without regard to case), and the
 * handler it runs. Borrowed; null when unknown. */
control_cmd_handler_fn control_cmd_lookup_handler(const char *keyword);
/* The bytes that connections waiting for authentication hold for their commands, counted
 * against MAX_UNAUTHENTICATED_INPUT_TOTAL. */
size_t control_unauthenticated_input_total(void);
#endif

#endif
