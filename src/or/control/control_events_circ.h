/* The texts of the circuit, stream, OR-connection and bandwidth events, which GETINFO shares:
 * the circuit description, a stream's target and an OR connection's name, and the samples kept
 * for BW events. The raisers themselves are declared in control_events.h. */
#ifndef MOX_OR_CONTROL_CONTROL_EVENTS_CIRC_H
#define MOX_OR_CONTROL_CONTROL_EVENTS_CIRC_H

#include <cstddef>
#include <cstdint>

struct entry_connection_t;
struct or_connection_t;
struct origin_circuit_t;

/* The longest stream target: address, ".name.exit" or ".onion", and the port. */
constexpr size_t CONTROL_STREAM_TARGET_LEN = 256;
/* Room for an OR connection's name: a long relay name, "$" and a digest, or address:port. */
constexpr size_t CONTROL_ORCONN_NAME_LEN = 256;
/* BW samples kept for GETINFO bw-event-cache. */
constexpr int N_BW_EVENTS_TO_CACHE = 300;

/* The path, build flags, purpose, onion-service state and query, creation time and isolation
 * credentials of circ, separated by spaces. Caller frees. */
char *circuit_describe_status_for_controller(origin_circuit_t *circ);
/* The stream's target ("address[.exit.exit|.onion]:port") into buf (at most len bytes). The
 * stream must have a SOCKS request. */
void control_describe_stream_target(const entry_connection_t *conn, char *buf, size_t len);
/* The OR connection's name: the relay's long name when the node list knows it, "address:port"
 * while its identity is unknown, else "$" and the identity in hexadecimal. */
void control_describe_orconn_name(const or_connection_t *conn, char *buf, size_t len);
/* The kept BW samples, oldest first, as "read,written" separated by spaces. Caller frees. */
char *control_bw_event_cache_text(void);

#ifdef CONTROL_EVENTS_PRIVATE
/* Forgets the kept BW samples. */
void control_bw_event_cache_clear_for_testing(void);
#endif

#endif
