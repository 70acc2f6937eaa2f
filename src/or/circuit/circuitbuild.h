/* Building circuits hop by hop at the origin, answering and extending them at a relay, circuit
 * ids on channels, clock jumps and the relay's self-test notice. */
#ifndef MOX_OR_CIRCUIT_CIRCUITBUILD_H
#define MOX_OR_CIRCUIT_CIRCUITBUILD_H

#include <cstddef>
#include <cstdint>

#include "common/log.h"
#include "common/util.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/onion.h"
#include "or/or.h"

struct channel_t;

/* Bytes of key material one hop takes: forward and backward digest seeds (20 each), then
 * forward and backward cipher keys (16 each). */
#define CPATH_KEY_MATERIAL_LEN (20 * 2 + 16 * 2)

/* Installs a relay circuit's keys (keys_len must be CPATH_KEY_MATERIAL_LEN), opens it and
 * queues the created cell toward the previous hop; rend_circ_nonce is 20 bytes. 0, or -1
 * (logged) on failure. */
MOX_MUST_CHECK int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell,
                                    const char *keys, size_t keys_len,
                                    const uint8_t *rend_circ_nonce);
/* Gives a hop without keys its digests and ciphers from CPATH_KEY_MATERIAL_LEN bytes of
 * key_data; with reverse (the relay's view) the two directions swap. 0, or -1 (logged). */
MOX_MUST_CHECK int circuit_init_cpath_crypto(crypt_path_t *cpath, const char *key_data,
                                             int reverse);
/* Completes the handshake of the hop waiting for keys from a parsed CREATED or EXTENDED reply
 * and opens the hop. 0, or a negated close reason. */
MOX_MUST_CHECK int circuit_finish_handshake(origin_circuit_t *circ, const created_cell_t *reply);
/* Sends the next hop's handshake, or completes the circuit when every hop is open. 0, or a
 * negated close reason. */
MOX_MUST_CHECK int circuit_send_next_onion_skin(origin_circuit_t *circ);
/* Reacts to a jump of the clock by seconds. */
void circuit_note_clock_jumped(int seconds);
/* Reports to controllers and the log that the relay's self-test starts: 1, or 0 without a
 * descriptor of our own. */
int inform_testing_reachability(void);

/* A new origin circuit in CHAN_WAIT with a build state holding the launch flags. Owned by the
 * global circuit list. */
origin_circuit_t *origin_circuit_init(uint8_t purpose, int flags);
/* Chooses a path (exit: the requested last hop, copied; may be null) and starts the circuit.
 * The circuit, or null when it failed to start (it is then marked for close). Borrowed. */
origin_circuit_t *circuit_establish_circuit(uint8_t purpose, const extend_info_t *exit, int flags);
/* Finds or opens the channel to the first hop and sends the first handshake when it is open.
 * 0, or a negated close reason. */
MOX_MUST_CHECK int circuit_handle_first_hop(origin_circuit_t *circ);
/* Chooses circ's id on its n_chan and queues the create cell. 0, or -1 (n_chan cleared). */
MOX_MUST_CHECK int circuit_deliver_create_cell(circuit_t *circ, const create_cell_t *create_cell,
                                               int relayed);
/* A TRUNCATED arrived from layer: the whole circuit is closed with the reason marked remote. 0. */
int circuit_truncated(origin_circuit_t *circ, crypt_path_t *layer, int reason);
/* Relay side of EXTEND and EXTEND2: finds or opens the next channel and forwards the create
 * cell. 0, or -1 or a negated close reason when the circuit must close; the caller closes it. */
MOX_MUST_CHECK int circuit_extend(cell_t *cell, circuit_t *circ);
/* Adds a hop for a copy of exit at the end of an open circuit's plan and ring. 0. */
int circuit_append_new_exit(origin_circuit_t *circ, const extend_info_t *exit);
/* Extends an open circuit by one hop to exit. 0, or -1 (the circuit is marked for close). */
MOX_MUST_CHECK int circuit_extend_to_new_exit(origin_circuit_t *circ, const extend_info_t *exit);
/* Whether the circuit's build time feeds the build-time learner. */
int circuit_timeout_want_to_count_circ(const origin_circuit_t *circ);

#ifdef CIRCUITBUILD_PRIVATE
/* Whether the first hop of circ gets CREATE_FAST. */
int should_use_create_fast_for_circuit(origin_circuit_t *circ);
/* A free circuit id on chan, or 0 when none was found in 64 draws. */
circid_t get_unique_circ_id_by_chan(channel_t *chan);
#endif

/* A channel this relay or client waited for opened (status 1) or failed (0): circuits waiting
 * for it go on or are closed; with close_origin_circuits the origin circuits close too. */
void circuit_n_chan_done(channel_t *chan, int status, int close_origin_circuits);
/* Records in the relay history how far an origin circuit got before it ended. */
void circuit_rep_hist_note_result(origin_circuit_t *circ);
#endif
