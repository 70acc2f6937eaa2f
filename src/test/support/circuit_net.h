/* Three relays and a client in one process, for tests and benchmarks of circuit construction:
 * each link is a pair of fake channels (the sending side's and the receiving side's view), and a
 * pump hands every cell one side's transport took to the cell dispatcher of the other side,
 * running the event loop so that worker replies arrive. The relays share the process's onion
 * keys but have identities of their own, so first hops go by CREATE_FAST and extensions by
 * TAP. */
#ifndef MOX_TEST_SUPPORT_CIRCUIT_NET_H
#define MOX_TEST_SUPPORT_CIRCUIT_NET_H

#include "or/or.h"
#include "support/fake_channel.h"

constexpr int CIRCUIT_NET_RELAYS = 3;

struct circuit_net_t {
    char ids[CIRCUIT_NET_RELAYS][DIGEST_LEN];
    extend_info_t *infos[CIRCUIT_NET_RELAYS]; /* owned */
    /* out[0] is the client's channel to relay 0, out[i] relay i-1's channel to relay i; in[i] is
     * relay i's view of the same link. */
    fake_channel_t *out[CIRCUIT_NET_RELAYS];
    fake_channel_t *in[CIRCUIT_NET_RELAYS];
};

/* Sets the process up as a relay (a bridge, so that its own circuits may use CREATE_FAST),
 * starts the workers and makes the links; with open_links 0 the links between relays stay
 * OPENING, so that extensions wait for them. 0, or -1. */
int circuit_net_setup(circuit_net_t *net, int open_links);
/* Frees the extend infos; the channels go with fake_channel_test_teardown. */
void circuit_net_free(circuit_net_t *net);
/* A new origin circuit through the three relays, its first handshake sent (0 from
 * circuit_handle_first_hop expected). Owned by the circuit list. */
origin_circuit_t *circuit_net_launch(circuit_net_t *net);
/* Moves cells and runs the event loop until done(arg) is true or seconds pass. Whether done. */
bool circuit_net_pump(circuit_net_t *net, bool (*done)(void *), void *arg, double seconds);
/* done() for circuit_net_pump: the origin circuit (arg) is open, or it is marked. */
bool circuit_net_circ_settled(void *origin_circ);

#endif
