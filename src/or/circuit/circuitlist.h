/* The list of all circuits, marking circuits for close and the downcasts between circuit
 * records. */
#ifndef MOX_OR_CIRCUIT_CIRCUITLIST_H
#define MOX_OR_CIRCUIT_CIRCUITLIST_H

#include "common/util.h"
#include "or/or.h"

struct connection_t;
struct edge_connection_t;
struct crypt_path_t;

#define CIRCUIT_IS_ORIGIN(c) ((c)->purpose > CIRCUIT_PURPOSE_OR_MAX_)

/* Checked downcasts: a record whose magic does not fit is fatal. */
origin_circuit_t *TO_ORIGIN_CIRCUIT(circuit_t *c);
const origin_circuit_t *CONST_TO_ORIGIN_CIRCUIT(const circuit_t *c);
or_circuit_t *TO_OR_CIRCUIT(circuit_t *c);
const or_circuit_t *CONST_TO_OR_CIRCUIT(const circuit_t *c);

/* Every circuit. Borrowed; valid until circuit_free_all. */
smartlist_t *circuit_get_global_list(void);
/* Marks circ (not null) for close with a circuit reason; a circuit already marked stays as it
 * was. */
void circuit_mark_for_close_(circuit_t *circ, int reason, int line, const char *file);
#define circuit_mark_for_close(c, reason) circuit_mark_for_close_((c), (reason), __LINE__, __FILE__)
/* Frees every circuit marked for close. */
void circuit_close_all_marked(void);
/* Marks every general-purpose origin circuit that carried no stream for close. */
void circuit_mark_all_unused_circs(void);
/* Makes every origin circuit that carried a stream unusable for new streams. */
void circuit_mark_all_dirty_circs_as_unusable(void);
/* The circuit a stream belongs to, or null. Borrowed. */
circuit_t *circuit_get_by_edge_conn(edge_connection_t *conn);
/* Logs the circuits that use conn at severity. */
void circuit_dump_by_conn(connection_t *conn, int severity);
/* Logs the one-hop circuits older than age seconds. */
void circuit_log_ancient_one_hop_circuits(int age);
/* Aborts unless the hop record is consistent. */
void assert_cpath_layer_ok(const crypt_path_t *cp);
void circuit_free_all(void);

#endif
