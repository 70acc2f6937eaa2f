/*
 * Runs a client and three relays in one process by pairing fake channels and carrying cells
 * between them by hand. Setup must come first, since it fills the extend infos that launch strings
 * into a path; launch sends the first handshake, and the pump then alternates cell delivery with
 * turns of the event loop until a caller's test holds. Both ends of each link live in the same
 * circuit_net_t, so what one end sends is dispatched on its partner.
 */
#define HIBERNATE_PRIVATE
#include "support/circuit_net.h"

#include <event2/event.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/command.h"
#include "or/mainloop/cpuworker.h"
#include "or/mainloop/hibernate.h"
#include "or/identity/onion_keys.h"
#include "support/relay_path.h"

namespace
{

fake_channel_t *link_side(const char *peer_id, uint16_t port, int type, bool open)
{
    fake_channel_t *chan = open ? fake_channel_new_open() : fake_channel_new();
    chan->base_.wide_circ_ids = 1;
    chan->base_.circ_id_type = (unsigned)type;
    mox_addr_from_ipv4h(&chan->addr, 0x7f000001u);
    chan->port = port;
    if (peer_id)
        channel_set_identity_digest(&chan->base_, peer_id);
    command_setup_channel(&chan->base_);
    return chan;
}

} // namespace

int circuit_net_setup(circuit_net_t *net, int open_links)
{
    memset(net, 0, sizeof(*net));
    or_options_t *options = get_options_mutable();
    options->ORPort_set = 1;
    options->BridgeRelay = 1;
    options->UseNMoxHandshake = 0;
    options->FastFirstHopPK = -1;
    options->ExtendAllowPrivateAddresses = 1; /* every relay is at 127.0.0.1 */
    hibernate_reset_for_testing();
    consider_hibernation(time(nullptr));
    if (init_onion_keys() < 0)
        return -1;
    cpu_init();
    crypto_pk_t *onion_key = nullptr, *last = nullptr;
    // Both the current and the previous onion key come back; the relays need just the current one,
    // so the other is freed at once.
    dup_onion_keys(&onion_key, &last);
    crypto_pk_free(last);
    for (int i = 0; i < CIRCUIT_NET_RELAYS; ++i) {
        crypto_rand(net->ids[i], DIGEST_LEN);
        mox_addr_t addr;
        mox_addr_from_ipv4h(&addr, 0x7f000001u);
        net->infos[i] =
            extend_info_new(nullptr, net->ids[i], onion_key, nullptr, &addr, (uint16_t)(9001 + i));
        // Link 0 is open in either mode, so the first handshake can leave at once; open_links
        // decides only for links 1 and 2.
        const bool open = i == 0 || open_links;
        // The two ends of a relay link take circuit ids from opposite halves of the range, so
        // circuits started from either end cannot collide. Link 2, for example, uses port 9003
        // with HIGHER on out[2] and LOWER on in[2].
        net->out[i] = link_side(net->ids[i], (uint16_t)(9001 + i), CIRC_ID_TYPE_HIGHER, open);
        channel_mark_outgoing(&net->out[i]->base_);
        /* The receiving sides name no peer: all of them share one process's identity map, where
         * they must not pass for channels to the relays they come from. */
        net->in[i] = link_side(nullptr, 0, i ? CIRC_ID_TYPE_LOWER : CIRC_ID_TYPE_NEITHER, open);
        channel_mark_incoming(&net->in[i]->base_);
    }
    crypto_pk_free(onion_key);
    return 0;
}

void circuit_net_free(circuit_net_t *net)
{
    for (auto &info : net->infos)
        extend_info_free(info);
    cpuworker_free_all();
    get_options_mutable()->ORPort_set = 0;
    get_options_mutable()->BridgeRelay = 0;
    get_options_mutable()->ExtendAllowPrivateAddresses = 0;
    hibernate_reset_for_testing();
}

origin_circuit_t *circuit_net_launch(circuit_net_t *net)
{
    origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
    circ->build_state->desired_path_len = CIRCUIT_NET_RELAYS;
    // The circuit gets its own duplicate, because circuit_net_free later frees the one in infos.
    circ->build_state->chosen_exit = extend_info_dup(net->infos[CIRCUIT_NET_RELAYS - 1]);
    for (auto *info : net->infos)
        (void)onion_append_hop(&circ->cpath, info);
    if (circuit_handle_first_hop(circ) < 0)
        return nullptr;
    return circ;
}

// The test runs before the deadline check, so a condition that already holds succeeds even with
// seconds at 0. The clock is read once a round, so a long round can overrun the limit.
bool circuit_net_pump(circuit_net_t *net, bool (*done)(void *), void *arg, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done(arg)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        bool moved = false;
        cell_t cell;
        // Links are visited in rising order: a cell relay 0 passes on to out[1] can still move in
        // this round, while a reply queued on in[1] when i is 2 waits for the next.
        for (int i = 0; i < CIRCUIT_NET_RELAYS; ++i) {
            while (relay_path_take_cell(net->out[i], &cell)) {
                command_process_cell(&net->in[i]->base_, &cell);
                moved = true;
            }
            while (relay_path_take_cell(net->in[i], &cell)) {
                command_process_cell(&net->out[i]->base_, &cell);
                moved = true;
            }
        }
        /* Poll rather than block: a blocking turn of the loop wakes late for a worker's reply,
         * and that latency would be the harness's, not the circuit code's. */
        event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
        // Only an idle round gives up the processor, which lets the worker threads run.
        if (!moved)
            std::this_thread::yield();
    }
    return true;
}

// True for success and failure alike, so the caller must look at the circuit afterwards to tell
// which it was.
bool circuit_net_circ_settled(void *origin_circ)
{
    const auto *circ = static_cast<const origin_circuit_t *>(origin_circ);
    return circ->state == CIRCUIT_STATE_OPEN || circ->marked_for_close;
}
