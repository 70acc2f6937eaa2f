/* Building circuits: answering create requests, clock jumps and the relay's self-test. */
#ifndef MOX_OR_CIRCUIT_CIRCUITBUILD_H
#define MOX_OR_CIRCUIT_CIRCUITBUILD_H

#include <cstddef>
#include <cstdint>

#include "common/log.h"
#include "common/util.h"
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
/* Reports to controllers and the log that the relay's self-test starts. */
void inform_testing_reachability(void);

/* A channel this relay or client waited for opened (status 1) or failed (0): circuits waiting
 * for it go on or are closed; with close_origin_circuits the origin circuits close too. */
void circuit_n_chan_done(channel_t *chan, int status, int close_origin_circuits);
/* Records in the relay history how far an origin circuit got before it ended. */
void circuit_rep_hist_note_result(origin_circuit_t *circ);
/* Logs the hops of circ at severity in domain. */
void circuit_log_path(int severity, log_domain_mask_t domain, origin_circuit_t *circ);
struct node_t;
/* A relay for the first hop of a circuit of purpose; with a build state and entry guards in use
 * it comes from the guards. Null when none is suitable. Borrowed from the node list. */
const node_t *choose_good_entry_server(uint8_t purpose, cpath_build_state_t *state);
/* Releases the onion-key reference and frees the record; null is a no-op. */
void extend_info_free_(extend_info_t *info);
#define extend_info_free(i)                                                                        \
    do {                                                                                           \
        extend_info_free_(i);                                                                      \
        (i) = nullptr;                                                                             \
    } while (0)

#endif
