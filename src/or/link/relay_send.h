/* Sending relay messages and the end-to-end flow control of circuits: building a relay cell for
 * a command, stream id and body, spending an origin circuit's budget of RELAY_EARLY cells,
 * stamping the digest, adding the encryption layers and queuing the cell; cutting stream input
 * into DATA cells within the package windows, sending SENDMEs as delivered data is used, and
 * stopping and fairly resuming the streams of a circuit as its windows empty and fill. Main
 * thread only. */
#ifndef MOX_OR_LINK_RELAY_SEND_H
#define MOX_OR_LINK_RELAY_SEND_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"
#include "or/or.h"

/* Flow-control constants, in DATA cells. */
constexpr int CIRCWINDOW_START = 1000;
constexpr int CIRCWINDOW_INCREMENT = 100;
constexpr int STREAMWINDOW_START = 500;
constexpr int STREAMWINDOW_INCREMENT = 50;

/* Sends one relay message of payload_len (at most RELAY_PAYLOAD_SIZE, fatal otherwise) bytes.
 * With cpath_layer (origin circuits) it goes away from the origin to that hop; without, from a
 * relay back toward the origin. filename and lineno name the caller for warnings. 0 when the
 * cell was queued or the circuit is marked for close (nothing queued); -1 when nothing could be
 * sent: no hop was given for an origin circuit, or the circuit has no channel that way (logged
 * as a bug). */
MOX_MUST_CHECK int relay_send_command_from_edge_(streamid_t stream_id, circuit_t *circ,
                                                 uint8_t relay_command, const char *payload,
                                                 size_t payload_len, crypt_path_t *cpath_layer,
                                                 const char *filename, int lineno);
#define relay_send_command_from_edge(stream_id, circ, relay_command, payload, payload_len,         \
                                     cpath_layer)                                                  \
    relay_send_command_from_edge_((stream_id), (circ), (relay_command), (payload), (payload_len),  \
                                  (cpath_layer), __FILE__, __LINE__)

/* Closes a client stream that is not attached to a circuit, answering the application first;
 * line and file name the caller for the close's log lines. */
typedef void (*relay_send_close_unattached_fn_t)(entry_connection_t *conn, int endreason, int line,
                                                 const char *file);
/* Installs how a client stream without a circuit is closed (the stream layer's); null clears
 * it, and such a stream is then left as it is. */
void relay_send_set_close_unattached_hook(relay_send_close_unattached_fn_t fn);

/* Sends a message on the stream's circuit with its id and hop. 0 (also for a stream already
 * marked for close, which sends nothing and logs a bug), or -1 when the stream has no circuit
 * (it is then closed) or the send failed. */
MOX_MUST_CHECK int connection_edge_send_command(edge_connection_t *fromconn, uint8_t relay_command,
                                                const char *payload, size_t payload_len);
/* Turns waiting stream input into DATA cells while the windows allow: only whole 498-byte cells
 * unless package_partial; *max_cells (may be null) is a budget, decremented per cell. 0, or -1
 * when the stream has no circuit. */
MOX_MUST_CHECK int connection_edge_package_raw_inbuf(edge_connection_t *conn, int package_partial,
                                                     int *max_cells);
/* Sends circuit-level SENDMEs while the deliver window (the hop's with layer_hint, else the
 * circuit's) is CIRCWINDOW_START - CIRCWINDOW_INCREMENT or less. */
void circuit_consider_sending_sendme(circuit_t *circ, crypt_path_t *layer_hint);
/* The same for one stream, unless its output is too full. */
void connection_edge_consider_sending_sendme(edge_connection_t *conn);
/* 1 when the package window in question is exhausted (the streams were stopped), else 0. */
int circuit_consider_stop_edge_reading(circuit_t *circ, crypt_path_t *layer_hint);
/* A circuit SENDME raised a package window: resumes the streams it holds back, unless the
 * circuit's cell queue blocks them. */
void circuit_resume_edge_reading(circuit_t *circ, crypt_path_t *layer_hint);

/* Seeds, from the strong generator, the weak generator that picks which stream of a circuit is
 * packaged first. */
void stream_choice_seed_weak_rng(void);

#ifdef RELAY_SEND_PRIVATE
/* The weak generator above. Borrowed. */
mox_weak_rng_t *stream_choice_rng_for_testing(void);
#endif

#endif
