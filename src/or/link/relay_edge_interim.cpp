/* interim: weak stand-ins; see relay_edge_interim.h. */
#include "or/link/relay_edge_interim.h"

#include "common/log.h"
#include "or/circuit/circuitlist.h"

/* interim: this relay does not extend circuits yet; the circuit is closed. */
[[gnu::weak]] int circuit_extend(cell_t *cell, circuit_t *circ)
{
    (void)cell;
    (void)circ;
    log_info(LD_CIRC, "Extending circuits is not supported by this build yet.");
    return -1;
}

/* interim: no hop survives a truncation, so this is already what the circuit code will do. */
[[gnu::weak]] int circuit_truncated(origin_circuit_t *circ, crypt_path_t *layer, int reason)
{
    mox_assert(circ);
    mox_assert(layer);
    circuit_mark_for_close(circ, reason | END_CIRC_REASON_FLAG_REMOTE);
    return 0;
}

namespace
{

/* Unlinks conn from the list at *head; true when it was there. */
bool unlink_stream(edge_connection_t **head, edge_connection_t *conn)
{
    for (edge_connection_t **p = head; *p; p = &(*p)->next_stream) {
        if (*p == conn) {
            *p = conn->next_stream;
            conn->next_stream = nullptr;
            return true;
        }
    }
    return false;
}

} // namespace

/* interim: the list walk of the circuit code, without its stream-count bookkeeping. */
[[gnu::weak]] void circuit_detach_stream(circuit_t *circ, edge_connection_t *conn)
{
    conn->cpath_layer = nullptr;
    conn->on_circuit = nullptr;
    bool found;
    if (CIRCUIT_IS_ORIGIN(circ)) {
        found = unlink_stream(&TO_ORIGIN_CIRCUIT(circ)->p_streams, conn);
    } else {
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        found = unlink_stream(&or_circ->n_streams, conn) ||
                unlink_stream(&or_circ->resolving_streams, conn);
    }
    if (!found)
        log_warn(LD_BUG, "Edge connection not in circuit's list.");
}
