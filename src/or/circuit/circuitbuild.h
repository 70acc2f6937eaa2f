/* Building circuits: answering create requests, clock jumps and the relay's self-test. */
#ifndef MOX_OR_CIRCUIT_CIRCUITBUILD_H
#define MOX_OR_CIRCUIT_CIRCUITBUILD_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"
#include "or/circuit/onion.h"
#include "or/or.h"

/* Installs the hop's keys and queues the created cell toward the previous hop. 0, or negative
 * on failure. */
MOX_MUST_CHECK int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell,
                                    const char *keys, size_t keys_len,
                                    const uint8_t *rend_circ_nonce);
/* Reacts to a jump of the clock by seconds. */
void circuit_note_clock_jumped(int seconds);
/* Reports to controllers and the log that the relay's self-test starts. */
void inform_testing_reachability(void);

#endif
