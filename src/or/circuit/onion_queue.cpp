/*
 * Holds create requests in one list per type until a worker can take them, keeping lists, counters
 * and the circuits' back pointers in step. onion_pending_add checks type and room, appends an
 * entry, then drops stale ones from the front. onion_next_task picks a type, hands out the request
 * with its circuit and frees the entry. These functions share ol_entries and recently_chosen_nmoxs
 * without a lock, so they must run on one thread.
 */
#define ONION_QUEUE_PRIVATE
#include "or/circuit/onion_queue.h"

#include <sys/queue.h>

#include <algorithm>

#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/onion.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/cpuworker.h"
#include "or/nodelist/networkstatus.h"

/* One waiting request. */
struct onion_queue_t {
    TAILQ_ENTRY(onion_queue_t) next;
    or_circuit_t *circ; /* borrowed; its onionqueue_entry points back here */
    uint16_t handshake_type;
    create_cell_t *onionskin; /* owned; null once taken */
    time_t when_added;
};

namespace
{

TAILQ_HEAD(onion_queue_head_t, onion_queue_t);

/* One queue per handshake type; the FAST one stays empty. */
onion_queue_head_t ol_list[MAX_ONION_HANDSHAKE_TYPE + 1] = {
    TAILQ_HEAD_INITIALIZER(ol_list[0]),
    TAILQ_HEAD_INITIALIZER(ol_list[1]),
    TAILQ_HEAD_INITIALIZER(ol_list[2]),
};
/* Entries of each queue that still hold their request. */
int ol_entries[MAX_ONION_HANDSHAKE_TYPE + 1];
/* nmox requests taken in a row while TAP requests waited. */
int recently_chosen_nmoxs = 0;

int32_t testing_num_nmox_per_tap = -1;
int testing_num_cpus = -1;

constexpr int32_t NUM_NMOX_PER_TAP_DEFAULT = 10;
// The floor of 1 matters because have_room_for_onionskin divides by this ratio.
constexpr int32_t NUM_NMOX_PER_TAP_MIN = 1;
constexpr int32_t NUM_NMOX_PER_TAP_MAX = 100000;

int32_t num_nmox_per_tap(void)
{
    if (testing_num_nmox_per_tap > 0)
        return testing_num_nmox_per_tap;
    return networkstatus_get_param(nullptr, "NumNMoxPerTAP", NUM_NMOX_PER_TAP_DEFAULT,
                                   NUM_NMOX_PER_TAP_MIN, NUM_NMOX_PER_TAP_MAX);
}

uint64_t num_cpus(void)
{
    const int n = testing_num_cpus > 0 ? testing_num_cpus : get_num_cpus(get_options());
    return n > 0 ? (uint64_t)n : 1;
}

const char *queue_name(uint16_t type)
{
    return type == ONION_HANDSHAKE_TYPE_NMOX ? "nmox" : "tap";
}

/* Whether a request of type fits within MaxOnionQueueDelay behind those already waiting. */
bool have_room_for_onionskin(uint16_t type)
{
    if (ol_entries[type] < ONION_QUEUE_MIN_ADMITTED)
        return true;

    const uint64_t cpus = num_cpus();
    const uint64_t per_tap = (uint64_t)num_nmox_per_tap();
    const uint64_t n_tap = (uint64_t)ol_entries[ONION_HANDSHAKE_TYPE_TAP];
    const uint64_t n_nmox = (uint64_t)ol_entries[ONION_HANDSHAKE_TYPE_NMOX];
    // A negative setting counts as zero before the cast; as unsigned it would become a huge limit.
    const uint64_t max_delay_ms = (uint64_t)std::max(0, get_options()->MaxOnionQueueDelay);

    const uint64_t tap_usec =
        estimated_usec_for_onionskins((uint32_t)n_tap, ONION_HANDSHAKE_TYPE_TAP) / cpus;
    const uint64_t nmox_usec =
        estimated_usec_for_onionskins((uint32_t)n_nmox, ONION_HANDSHAKE_TYPE_NMOX) / cpus;
    // While the waiting nmox requests are worked off, one TAP request is served per per_tap of
    // them. With a ratio of 10, 1000 nmox and 200 TAP waiting, that adds min(200, 1000 / 10) = 100
    // TAP requests.
    const uint64_t tap_during_nmox_usec =
        estimated_usec_for_onionskins((uint32_t)std::min(n_tap, n_nmox / per_tap),
                                      ONION_HANDSHAKE_TYPE_TAP) /
        cpus;
    // The reverse case: up to per_tap nmox requests go before each TAP request. The same numbers
    // give min(1000, 200 * 10) = 1000.
    const uint64_t nmox_during_tap_usec =
        estimated_usec_for_onionskins((uint32_t)std::min(n_nmox, n_tap * per_tap),
                                      ONION_HANDSHAKE_TYPE_NMOX) /
        cpus;

    if (type == ONION_HANDSHAKE_TYPE_NMOX &&
        (nmox_usec + tap_during_nmox_usec) / 1000 > max_delay_ms)
        return false;
    // TAP must pass two limits: its wait with the interleaved nmox work against the full delay,
    // and its own work alone against two thirds of it. For a delay of 1500 ms the second limit is
    // 1000 ms.
    if (type == ONION_HANDSHAKE_TYPE_TAP &&
        ((tap_usec + nmox_during_tap_usec) / 1000 > max_delay_ms ||
         tap_usec / 1000 > max_delay_ms * 2 / 3))
        return false;
    return true;
}

/* Unlinks and frees victim with the request it still holds. */
void onion_queue_entry_remove(onion_queue_t *victim)
{
    if (victim->handshake_type > MAX_ONION_HANDSHAKE_TYPE) {
        log_warn(LD_BUG, "Handshake %d out of range! Dropping.", (int)victim->handshake_type);
        return;
    }
    TAILQ_REMOVE(&ol_list[victim->handshake_type], victim, next);
    if (victim->circ)
        victim->circ->onionqueue_entry = nullptr;
    // An entry whose request was handed out was already subtracted in onion_next_task, so the
    // counter goes down only while the request is still here.
    if (victim->onionskin) {
        --ol_entries[victim->handshake_type];
        memwipe(victim->onionskin, 0, sizeof(*victim->onionskin));
        mox_free(victim->onionskin);
    }
    mox_free_(victim);
}

} // namespace

int onion_pending_add(or_circuit_t *circ, create_cell_t *onionskin)
{
    mox_assert(circ);
    mox_assert(onionskin);
    const uint16_t type = onionskin->handshake_type;
    if (type > MAX_ONION_HANDSHAKE_TYPE) {
        log_warn(LD_BUG, "Handshake %d out of range! Dropping.", (int)type);
        return -1;
    }

    if (!have_room_for_onionskin(type)) {
        if (type == ONION_HANDSHAKE_TYPE_NMOX) {
            static ratelim_t last_warned = RATELIM_INIT(60);
            char *m = rate_limit_log(&last_warned, approx_time());
            if (m) {
                log_warn(LD_GENERAL,
                         "Your computer is too slow to handle this many circuit creation "
                         "requests! Please consider using the MaxAdvertisedBandwidth config "
                         "option or choosing a more restricted exit policy.%s",
                         m);
                mox_free(m);
            }
        }
        return -1;
    }

    auto *tmp = static_cast<onion_queue_t *>(mox_malloc_zero(sizeof(onion_queue_t)));
    tmp->circ = circ;
    tmp->handshake_type = type;
    tmp->onionskin = onionskin;
    tmp->when_added = approx_time();

    ++ol_entries[type];
    log_info(LD_OR, "New create (%s). Queues now nmox=%d and tap=%d.", queue_name(type),
             ol_entries[ONION_HANDSHAKE_TYPE_NMOX], ol_entries[ONION_HANDSHAKE_TYPE_TAP]);
    circ->onionqueue_entry = tmp;
    TAILQ_INSERT_TAIL(&ol_list[type], tmp, next);

    /* Requests that waited this long are dropped rather than answered after the client gave
     * up on them. */
    const time_t now = approx_time();
    // New entries go in at the tail, so the oldest is in front and the first one young enough ends
    // the loop. One added 4 seconds ago stays, one added 5 seconds ago goes.
    while (onion_queue_t *head = TAILQ_FIRST(&ol_list[type])) {
        if (now - head->when_added < ONION_QUEUE_WAIT_CUTOFF)
            break;
        or_circuit_t *stale = head->circ;
        // The links are cut and the entry freed before the circuit is marked for close, so closing
        // finds no queue entry on it.
        head->circ = nullptr;
        stale->onionqueue_entry = nullptr;
        onion_queue_entry_remove(head);
        log_info(LD_CIRC, "Circuit create request is too old; canceling due to overload.");
        circuit_mark_for_close(stale, END_CIRC_REASON_RESOURCELIMIT);
    }
    return 0;
}

or_circuit_t *onion_next_task(create_cell_t **onionskin_out)
{
    mox_assert(onionskin_out);
    *onionskin_out = nullptr;

    const int32_t per_tap = num_nmox_per_tap();
    uint16_t type;
    // With both queues empty this picks TAP, whose list then has no head, and the function returns
    // null.
    if (!ol_entries[ONION_HANDSHAKE_TYPE_NMOX]) {
        type = ONION_HANDSHAKE_TYPE_TAP;
    } else if (!ol_entries[ONION_HANDSHAKE_TYPE_TAP]) {
        type = ONION_HANDSHAKE_TYPE_NMOX;
        // Turns taken with no TAP waiting count too, up to per_tap + 1, so a TAP request that
        // arrives after a long nmox run is served next and the counter stays bounded.
        if (recently_chosen_nmoxs <= per_tap)
            ++recently_chosen_nmoxs;
    } else if (++recently_chosen_nmoxs <= per_tap) {
        // With both kinds waiting and a ratio of 10, the counter runs from 1 to 10 for ten nmox
        // requests; the eleventh turn finds 11, resets it and goes to TAP.
        type = ONION_HANDSHAKE_TYPE_NMOX;
    } else {
        recently_chosen_nmoxs = 0;
        type = ONION_HANDSHAKE_TYPE_TAP;
    }

    onion_queue_t *head = TAILQ_FIRST(&ol_list[type]);
    if (!head)
        return nullptr;
    mox_assert(head->circ);
    mox_assert(head->handshake_type <= MAX_ONION_HANDSHAKE_TYPE);
    if (head->onionskin)
        --ol_entries[head->handshake_type];
    log_info(LD_OR, "Processing create (%s). Queues now nmox=%d and tap=%d.",
             queue_name(head->handshake_type), ol_entries[ONION_HANDSHAKE_TYPE_NMOX],
             ol_entries[ONION_HANDSHAKE_TYPE_TAP]);

    or_circuit_t *circ = head->circ;
    *onionskin_out = head->onionskin;
    // Emptying the entry first makes the removal free the entry alone: the request now belongs to
    // the caller and the counter was lowered above.
    head->onionskin = nullptr;
    circ->onionqueue_entry = nullptr;
    head->circ = nullptr;
    onion_queue_entry_remove(head);
    return circ;
}

void onion_pending_remove(or_circuit_t *circ)
{
    mox_assert(circ);
    // Null when the request was not queued or onion_next_task has already handed it out; the
    // cancel below is for the latter case.
    if (onion_queue_t *victim = circ->onionqueue_entry)
        onion_queue_entry_remove(victim);
    cpuworker_cancel_circ_handshake(circ);
}

int onion_num_pending(uint16_t handshake_type)
{
    return handshake_type <= MAX_ONION_HANDSHAKE_TYPE ? ol_entries[handshake_type] : 0;
}

void clear_pending_onions(void)
{
    for (auto &queue : ol_list) {
        while (onion_queue_t *head = TAILQ_FIRST(&queue))
            onion_queue_entry_remove(head);
        mox_assert(TAILQ_EMPTY(&queue));
    }
    for (int &n : ol_entries)
        n = 0;
    recently_chosen_nmoxs = 0;
}

void onion_queue_set_params_for_testing(int32_t per_tap, int cpus)
{
    testing_num_nmox_per_tap = per_tap;
    testing_num_cpus = cpus;
}
