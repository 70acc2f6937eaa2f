/* A circuit path in one process for relay-cell tests: an origin circuit with up to three open
 * hops and, for each hop, the relay circuit at that relay holding the mirror image of the hop's
 * keys, each on fake channels. Cells do not move by themselves: the helpers take the cell a
 * side queued toward a channel and hand it to the next side. */
#ifndef MOX_TEST_SUPPORT_RELAY_PATH_H
#define MOX_TEST_SUPPORT_RELAY_PATH_H

#include "or/or.h"
#include "support/fake_channel.h"

#include <cstdint>
#include <string>

struct relay_header_t;

struct relay_path_t {
    int n_hops;
    origin_circuit_t *origin;
    crypt_path_t *hops[3];
    /* relays[i] is the circuit at hop i + 1; its previous side is in_chans[i] (the link from
     * the client or the previous relay) and its next side, except at the last hop,
     * out_chans[i]. */
    or_circuit_t *relays[3];
    fake_channel_t *client_chan; /* the origin circuit's n_chan */
    fake_channel_t *in_chans[3];
    fake_channel_t *out_chans[3];
    uint8_t keys[3][72];
};

/* Builds a path of n_hops (1 to 3) with random keys. The circuit list and channel layer own the
 * records; fake_channel_test_teardown frees them. */
void relay_path_build(relay_path_t *path, int n_hops);
/* The oldest cell chan's transport took that no call took yet (flushing one more from the
 * multiplexer when there is none), unpacked and removed from the transport's record; false when
 * nothing is queued. */
bool relay_path_take_cell(fake_channel_t *chan, cell_t *out);
/* The next relay message that the first relay sent back toward the origin, decrypted as the
 * origin reads it (a cell no hop recognizes is a test failure); false when nothing is queued. */
bool relay_path_origin_reads(relay_path_t *path, relay_header_t *rh, std::string *body);
/* Puts the crypt-path keys of key material (72 bytes) into an or_circuit_t as onionskin_answer
 * would. */
void relay_path_set_relay_keys(or_circuit_t *circ, const uint8_t *keys);
/* Empties every circuit's stream lists, so that the connection and circuit records can be freed
 * in either order at the end of a test. */
void relay_path_detach_streams(void);

#endif
