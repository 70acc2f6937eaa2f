/* Stream isolation: which client streams may share a circuit, what a circuit remembers of the
 * streams it carries, and whether a stream may leave the network through a given exit. */
#ifndef MOX_OR_STREAM_CONNECTION_ISOLATION_H
#define MOX_OR_STREAM_CONNECTION_ISOLATION_H

#include <cstdint>

#include "or/or.h"

struct entry_connection_t;
struct node_t;
struct origin_circuit_t;

/* Bits of a port's isolation_flags: the properties in which two streams must agree to share a
 * circuit. */
constexpr uint8_t ISOLATE_DEST_PORT = 1u << 0;
constexpr uint8_t ISOLATE_DEST_ADDR = 1u << 1;
constexpr uint8_t ISOLATE_SOCKS_AUTH = 1u << 2;
constexpr uint8_t ISOLATE_CLIENT_PROTOCOL = 1u << 3;
constexpr uint8_t ISOLATE_CLIENT_ADDR = 1u << 4;
constexpr uint8_t ISOLATE_SESSION = 1u << 5;
constexpr uint8_t ISOLATE_NYM_EPOCH = 1u << 6;
/* Only the stream that set a circuit's values may use it. */
constexpr uint8_t ISOLATE_STREAM = 1u << 7;
/* What a port isolates on unless told otherwise. */
constexpr uint8_t ISOLATE_DEFAULT =
    ISOLATE_SOCKS_AUTH | ISOLATE_CLIENT_ADDR | ISOLATE_SESSION | ISOLATE_NYM_EPOCH;
static_assert(ISOLATE_DEFAULT == 116);

/* 1 when conn may share circ with the streams circ already carries, else 0. A stream without
 * original_dest_address gets one (a BUG). */
int connection_edge_compatible_with_circuit(const entry_connection_t *conn,
                                            const origin_circuit_t *circ);
/* With dry_run: the ISOLATE_* bits in which conn differs from circ's values, or -1 when circ
 * has none yet; nothing changes. Without: records conn on circ (its values when circ had none,
 * else the differences in isolation_flags_mixed) and gives 0. */
int connection_edge_update_circuit_isolation(const entry_connection_t *conn, origin_circuit_t *circ,
                                             int dry_run);
/* Forgets circ's values, wiping its SOCKS credentials. Refused (a BUG) for a circuit that
 * carried a stream or is not open. */
void circuit_clear_isolation(origin_circuit_t *circ);
/* 1 when conn may use exit as its last hop: its chosen exit, the exit's policy for the
 * destination, and ExcludeExitNodes; else 0. */
int connection_ap_can_use_exit(const entry_connection_t *conn, const node_t *exit);

#endif
