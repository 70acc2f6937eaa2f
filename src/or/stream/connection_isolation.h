/* Stream isolation: which client streams may share a circuit, what a circuit remembers of the
 * streams it carries, and whether a stream may leave the network through a given exit. */
#ifndef MOX_OR_STREAM_CONNECTION_ISOLATION_H
#define MOX_OR_STREAM_CONNECTION_ISOLATION_H

#include <cstdint>

#include "or/or.h"
#include "or/config/port_cfg_st.h"

struct entry_connection_t;
struct node_t;
struct origin_circuit_t;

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
