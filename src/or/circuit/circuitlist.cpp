#include "or/circuit/circuitlist.h"

#include "common/log.h"
#include "common/smartlist.h"

static smartlist_t *global_circuitlist = nullptr;

origin_circuit_t *TO_ORIGIN_CIRCUIT(circuit_t *c)
{
    mox_assert(c->magic == ORIGIN_CIRCUIT_MAGIC);
    return static_cast<origin_circuit_t *>(c);
}

const origin_circuit_t *CONST_TO_ORIGIN_CIRCUIT(const circuit_t *c)
{
    mox_assert(c->magic == ORIGIN_CIRCUIT_MAGIC);
    return static_cast<const origin_circuit_t *>(c);
}

or_circuit_t *TO_OR_CIRCUIT(circuit_t *c)
{
    mox_assert(c->magic == OR_CIRCUIT_MAGIC);
    return static_cast<or_circuit_t *>(c);
}

const or_circuit_t *CONST_TO_OR_CIRCUIT(const circuit_t *c)
{
    mox_assert(c->magic == OR_CIRCUIT_MAGIC);
    return static_cast<const or_circuit_t *>(c);
}

smartlist_t *circuit_get_global_list(void)
{
    if (!global_circuitlist)
        global_circuitlist = smartlist_new();
    return global_circuitlist;
}

/* interim: only records the mark; no DESTROY is sent and no stream is told yet. */
void circuit_mark_for_close_(circuit_t *circ, int reason, int line, const char *file)
{
    mox_assert(circ);
    mox_assert(circ->magic == ORIGIN_CIRCUIT_MAGIC || circ->magic == OR_CIRCUIT_MAGIC);
    if (circ->marked_for_close) {
        log_warn(LD_BUG, "Duplicate call to circuit_mark_for_close at %s:%d (first at %s:%d)", file,
                 line, circ->marked_for_close_file, circ->marked_for_close);
        return;
    }
    circ->marked_for_close = (uint16_t)(line > 0 ? line : 1);
    circ->marked_for_close_file = file;
    circ->marked_for_close_reason = reason;
}

/* interim: no circuit is ever created yet, so none can be marked. */
void circuit_close_all_marked(void) {}

/* interim: no circuit is ever created yet. */
void circuit_mark_all_unused_circs(void) {}

/* interim: no circuit is ever created yet. */
void circuit_mark_all_dirty_circs_as_unusable(void) {}

/* interim: streams are not attached to circuits yet. */
circuit_t *circuit_get_by_edge_conn(edge_connection_t *conn)
{
    (void)conn;
    return nullptr;
}

/* interim: no circuit uses any connection yet. */
void circuit_dump_by_conn(connection_t *conn, int severity)
{
    (void)conn;
    (void)severity;
}

/* interim: no circuit is ever created yet. */
void circuit_log_ancient_one_hop_circuits(int age)
{
    (void)age;
}

/* interim: hop records do not exist yet; a caller with one is a bug. */
void assert_cpath_layer_ok(const crypt_path_t *cp)
{
    mox_assert(cp);
}

void circuit_free_all(void)
{
    smartlist_free(global_circuitlist);
}
