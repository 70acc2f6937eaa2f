/* The relay's queue of create requests that wait for a worker thread: one first-in first-out
 * queue per handshake type, a room check that keeps the expected wait under MaxOnionQueueDelay
 * (TAP under two thirds of it), the dropping of requests that waited 5 seconds, and the choice of
 * the next request that alternates nmox and TAP by the consensus ratio "NumNMoxPerTAP". Main
 * thread only. */
#ifndef MOX_OR_CIRCUIT_ONION_QUEUE_H
#define MOX_OR_CIRCUIT_ONION_QUEUE_H

#include <cstdint>

#include "common/util.h"
#include "or/or.h"

struct create_cell_t;

/* Requests of a type always admitted while fewer than this many of it wait. */
constexpr int ONION_QUEUE_MIN_ADMITTED = 50;
/* Seconds after which a waiting request is dropped instead of answered late. */
constexpr time_t ONION_QUEUE_WAIT_CUTOFF = 5;

/* Queues circ's request. 0 when queued (the queue then owns onionskin); -1 when refused (the
 * caller keeps onionskin and closes circ). Waiting requests of the same type that are too old
 * are dropped and their circuits marked for close. */
MOX_MUST_CHECK int onion_pending_add(or_circuit_t *circ, create_cell_t *onionskin);
/* The circuit of the next request to answer, with its request in *onionskin_out (caller frees),
 * or null (and *onionskin_out null) when none waits. Borrowed circuit. */
or_circuit_t *onion_next_task(create_cell_t **onionskin_out);
/* Takes circ's request out of the queue (if there) and cancels a worker job not yet started
 * for it. */
void onion_pending_remove(or_circuit_t *circ);
/* How many requests of handshake_type wait. */
int onion_num_pending(uint16_t handshake_type);
/* Empties every queue, freeing the requests. */
void clear_pending_onions(void);

#ifdef ONION_QUEUE_PRIVATE
/* Replaces the consensus parameter and processor count used by the room check and the choice
 * (negative: the real value). */
void onion_queue_set_params_for_testing(int32_t num_nmox_per_tap, int num_cpus);
#endif

#endif
