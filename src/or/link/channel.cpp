#define CHANNEL_PRIVATE
#include "or/link/channel.h"

#include <cinttypes>
#include <cstring>

#include "common/di_ops.h"
#include "common/ht.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/crypto/crypto_rsa.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitstats.h"
#include "or/circuit/entrynodes.h"
#include "or/link/channel_cells.h"
#include "or/link/channeltls.h"
#include "or/link/scheduler.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerlist.h"
#include "or/history/geoip.h"
#include "or/history/rephist.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/circuit/extend_info_st.h"
#include "or/link/cell_st.h"
#include "or/link/or_connection_st.h"
#include "or/nodelist/routerinfo_st.h"

/* A channel stops counting as new this many seconds after it was made. */
static constexpr time_t NEW_CHAN_GRACE_PERIOD = 15 * 60;
/* The least time between two warnings that a channel ran out of circuit ids. */
static constexpr int CIRC_IDS_EXHAUSTED_WARN_INTERVAL = 60 * 60;

/* The lists that own the registered records of one kind: every one of them, and each on exactly
 * one of the other two (finished, or not). Created on first use. */
struct registry_lists_t {
    smartlist_t *all;
    smartlist_t *active;
    smartlist_t *finished;
};
static registry_lists_t channel_lists = {nullptr, nullptr, nullptr};
static registry_lists_t listener_lists = {nullptr, nullptr, nullptr};

static void list_add(smartlist_t **list, void *item)
{
    if (!*list)
        *list = smartlist_new();
    smartlist_add(*list, item);
}

static void list_remove(smartlist_t *list, void *item)
{
    if (list)
        smartlist_remove(list, item);
}

static void registry_add(registry_lists_t *lists, void *item, bool finished)
{
    list_add(&lists->all, item);
    list_add(finished ? &lists->finished : &lists->active, item);
}

static void registry_remove(registry_lists_t *lists, void *item, bool finished)
{
    list_remove(finished ? lists->finished : lists->active, item);
    list_remove(lists->all, item);
}

/* Moves a registered record between the active and finished lists as its state demands. */
static void registry_move(registry_lists_t *lists, void *item, bool was_finished, bool is_finished)
{
    if (was_finished == is_finished)
        return;
    list_remove(was_finished ? lists->finished : lists->active, item);
    list_add(is_finished ? &lists->finished : &lists->active, item);
}

/* The identifier the next channel or listener takes. */
static uint64_t n_channels_allocated = 0;

/* ---- The identity map ---- */

/* The channels to one peer identity, most recently added first. */
struct channel_idmap_entry_t {
    HT_ENTRY(channel_idmap_entry_t) node;
    uint8_t digest[DIGEST_LEN];
    channel_t *channel_list;
};

static unsigned channel_idmap_hash(const channel_idmap_entry_t *ent)
{
    return (unsigned)siphash24g(ent->digest, DIGEST_LEN);
}

static int channel_idmap_eq(const channel_idmap_entry_t *a, const channel_idmap_entry_t *b)
{
    return mox_memeq(a->digest, b->digest, DIGEST_LEN);
}

/* Half full at most: a peer's identity is its own choice, and short chains keep look-ups fast
 * even when many peers share a bucket. */
using channel_idmap_t = ht_table<channel_idmap_entry_t, &channel_idmap_entry_t::node,
                                 channel_idmap_hash, channel_idmap_eq, 1, 2>;
static channel_idmap_t channel_identity_map = {nullptr, 0, 0, 0, -1};

static channel_idmap_entry_t *channel_idmap_find(const char *digest)
{
    channel_idmap_entry_t search;
    memcpy(search.digest, digest, DIGEST_LEN);
    return channel_identity_map.find(&search);
}

/* Unlinks chan from whatever identity list holds it. */
static void channel_idlist_unlink(channel_t *chan)
{
    if (!chan->next_with_same_id.le_prev)
        return;
    if (chan->next_with_same_id.le_next)
        chan->next_with_same_id.le_next->next_with_same_id.le_prev =
            chan->next_with_same_id.le_prev;
    *chan->next_with_same_id.le_prev = chan->next_with_same_id.le_next;
    chan->next_with_same_id.le_next = nullptr;
    chan->next_with_same_id.le_prev = nullptr;
}

static void channel_add_to_digest_map(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(!CHANNEL_CONDEMNED(chan));
    mox_assert(!mox_digest_is_zero(chan->identity_digest));

    channel_idmap_entry_t *ent = channel_idmap_find(chan->identity_digest);
    if (!ent) {
        ent = static_cast<channel_idmap_entry_t *>(mox_malloc_zero(sizeof(*ent)));
        memcpy(ent->digest, chan->identity_digest, DIGEST_LEN);
        channel_identity_map.insert(ent);
    }
    channel_idlist_unlink(chan);
    chan->next_with_same_id.le_next = ent->channel_list;
    if (ent->channel_list)
        ent->channel_list->next_with_same_id.le_prev = &chan->next_with_same_id.le_next;
    ent->channel_list = chan;
    chan->next_with_same_id.le_prev = &ent->channel_list;

    log_debug(LD_CHANNEL,
              "Added channel %p (global ID %" PRIu64 ") to identity map in state %s (%d) with "
              "digest %s",
              (void *)chan, chan->global_identifier, channel_state_to_string(chan->state),
              chan->state, hex_str(chan->identity_digest, DIGEST_LEN));
}

static void channel_remove_from_digest_map(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(!mox_digest_is_zero(chan->identity_digest));

    channel_idlist_unlink(chan);
    channel_idmap_entry_t *ent = channel_idmap_find(chan->identity_digest);
    if (ent) {
        if (!ent->channel_list) {
            channel_identity_map.remove(ent);
            mox_free_(ent);
        }
        log_debug(LD_CHANNEL,
                  "Removed channel %p (global ID %" PRIu64 ") from identity map in state %s "
                  "(%d) with digest %s",
                  (void *)chan, chan->global_identifier, channel_state_to_string(chan->state),
                  chan->state, hex_str(chan->identity_digest, DIGEST_LEN));
    } else {
        log_warn(LD_BUG,
                 "Trying to remove channel %p (global ID %" PRIu64 ") with digest %s from "
                 "identity map, but couldn't find any with that digest",
                 (void *)chan, chan->global_identifier, hex_str(chan->identity_digest, DIGEST_LEN));
    }
}

/* ---- States ---- */

int channel_state_is_valid(int state)
{
    return state >= CHANNEL_STATE_CLOSED && state < CHANNEL_STATE_LAST;
}

int channel_listener_state_is_valid(int state)
{
    return state >= CHANNEL_LISTENER_STATE_CLOSED && state < CHANNEL_LISTENER_STATE_LAST;
}

int channel_state_can_transition(int from, int to)
{
    switch (from) {
    case CHANNEL_STATE_CLOSED:
        return to == CHANNEL_STATE_OPENING;
    case CHANNEL_STATE_OPENING:
        return to == CHANNEL_STATE_OPEN || to == CHANNEL_STATE_CLOSING || to == CHANNEL_STATE_ERROR;
    case CHANNEL_STATE_OPEN:
        return to == CHANNEL_STATE_MAINT || to == CHANNEL_STATE_CLOSING ||
               to == CHANNEL_STATE_ERROR;
    case CHANNEL_STATE_MAINT:
        return to == CHANNEL_STATE_OPEN || to == CHANNEL_STATE_CLOSING || to == CHANNEL_STATE_ERROR;
    case CHANNEL_STATE_CLOSING:
        return to == CHANNEL_STATE_CLOSED || to == CHANNEL_STATE_ERROR;
    case CHANNEL_STATE_ERROR:
    default:
        return 0;
    }
}

int channel_listener_state_can_transition(int from, int to)
{
    switch (from) {
    case CHANNEL_LISTENER_STATE_CLOSED:
        return to == CHANNEL_LISTENER_STATE_LISTENING;
    case CHANNEL_LISTENER_STATE_LISTENING:
        return to == CHANNEL_LISTENER_STATE_CLOSING || to == CHANNEL_LISTENER_STATE_ERROR;
    case CHANNEL_LISTENER_STATE_CLOSING:
        return to == CHANNEL_LISTENER_STATE_CLOSED || to == CHANNEL_LISTENER_STATE_ERROR;
    case CHANNEL_LISTENER_STATE_ERROR:
    default:
        return 0;
    }
}

static constexpr const char *channel_state_names[] = {
    "closed",  "opening",       "open", "temporarily suspended for maintenance",
    "closing", "channel error",
};
static_assert(sizeof(channel_state_names) / sizeof(channel_state_names[0]) == CHANNEL_STATE_LAST);

static constexpr const char *channel_listener_state_names[] = {
    "closed",
    "listening",
    "closing",
    "channel listener error",
};
static_assert(sizeof(channel_listener_state_names) / sizeof(channel_listener_state_names[0]) ==
              CHANNEL_LISTENER_STATE_LAST);

const char *channel_state_to_string(int state)
{
    if (!channel_state_is_valid(state))
        return "unknown or invalid channel state";
    return channel_state_names[state];
}

const char *channel_listener_state_to_string(int state)
{
    if (!channel_listener_state_is_valid(state))
        return "unknown or invalid channel listener state";
    return channel_listener_state_names[state];
}

/* ---- Initialisation and registration ---- */

void channel_init(channel_t *chan)
{
    mox_assert(chan);
    chan->global_identifier = n_channels_allocated++;
    chan->timestamp_last_had_circuits = time(nullptr);
    chan->last_warned_circ_ids_exhausted.rate = CIRC_IDS_EXHAUSTED_WARN_INTERVAL;
    chan->incoming_queue.head = chan->incoming_queue.tail = nullptr;
    chan->outgoing_queue.head = chan->outgoing_queue.tail = nullptr;
    chan->next_with_same_id.le_next = nullptr;
    chan->next_with_same_id.le_prev = nullptr;
    channel_timestamp_created(chan);
    chan->has_been_open = 0;
    chan->scheduler_state = SCHED_CHAN_IDLE;
    chan->sched_heap_idx = -1;
}

void channel_init_listener(channel_listener_t *chan_l)
{
    mox_assert(chan_l);
    chan_l->global_identifier = n_channels_allocated++;
    channel_listener_timestamp_created(chan_l);
}

void channel_register(channel_t *chan)
{
    mox_assert(chan);
    if (chan->registered)
        return;

    log_debug(LD_CHANNEL, "Registering channel %p (ID %" PRIu64 ") in state %s (%d) with digest %s",
              (void *)chan, chan->global_identifier, channel_state_to_string(chan->state),
              chan->state, hex_str(chan->identity_digest, DIGEST_LEN));

    registry_add(&channel_lists, chan, CHANNEL_FINISHED(chan));
    if (!CHANNEL_FINISHED(chan)) {
        if (chan->state != CHANNEL_STATE_CLOSING) {
            if (!mox_digest_is_zero(chan->identity_digest)) {
                channel_add_to_digest_map(chan);
            } else {
                log_info(LD_CHANNEL,
                         "Channel %p (global ID %" PRIu64 ") in state %s (%d) registered with no "
                         "identity digest",
                         (void *)chan, chan->global_identifier,
                         channel_state_to_string(chan->state), chan->state);
            }
        }
    }
    chan->registered = 1;
}

void channel_unregister(channel_t *chan)
{
    mox_assert(chan);
    if (!chan->registered)
        return;

    registry_remove(&channel_lists, chan, CHANNEL_FINISHED(chan));
    chan->registered = 0;

    if (!mox_digest_is_zero(chan->identity_digest) && !CHANNEL_CONDEMNED(chan))
        channel_remove_from_digest_map(chan);
}

void channel_listener_register(channel_listener_t *chan_l)
{
    mox_assert(chan_l);
    if (chan_l->registered)
        return;

    log_debug(LD_CHANNEL, "Registering channel listener %p (ID %" PRIu64 ") in state %s (%d)",
              (void *)chan_l, chan_l->global_identifier,
              channel_listener_state_to_string(chan_l->state), chan_l->state);

    registry_add(&listener_lists, chan_l, CHANNEL_LISTENER_FINISHED(chan_l));
    chan_l->registered = 1;
}

void channel_listener_unregister(channel_listener_t *chan_l)
{
    mox_assert(chan_l);
    if (!chan_l->registered)
        return;
    registry_remove(&listener_lists, chan_l, CHANNEL_LISTENER_FINISHED(chan_l));
    chan_l->registered = 0;
}

/* ---- State changes ---- */

void channel_change_state(channel_t *chan, channel_state_t to_state)
{
    mox_assert(chan);
    const channel_state_t from_state = chan->state;
    mox_assert(channel_state_is_valid(from_state));
    mox_assert(channel_state_is_valid(to_state));
    mox_assert(channel_state_can_transition(chan->state, to_state));

    if (from_state == to_state) {
        log_debug(LD_CHANNEL,
                  "Got no-op transition from \"%s\" to itself on channel %p(global ID %" PRIu64 ")",
                  channel_state_to_string(to_state), (void *)chan, chan->global_identifier);
        return;
    }

    if (to_state == CHANNEL_STATE_CLOSING || to_state == CHANNEL_STATE_CLOSED ||
        to_state == CHANNEL_STATE_ERROR) {
        mox_assert(chan->reason_for_closing != CHANNEL_NOT_CLOSING);
    }

    log_debug(LD_CHANNEL,
              "Changing state of channel %p (global ID %" PRIu64 ") from \"%s\" to \"%s\"",
              (void *)chan, chan->global_identifier, channel_state_to_string(chan->state),
              channel_state_to_string(to_state));

    const bool was_finished = CHANNEL_FINISHED(chan);
    const bool was_condemned = CHANNEL_CONDEMNED(chan);
    chan->state = to_state;
    const bool is_finished = CHANNEL_FINISHED(chan);
    const bool is_condemned = CHANNEL_CONDEMNED(chan);

    if (chan->registered) {
        registry_move(&channel_lists, chan, was_finished, is_finished);
        if (!mox_digest_is_zero(chan->identity_digest)) {
            if (!was_condemned && is_condemned)
                channel_remove_from_digest_map(chan);
            else if (was_condemned && !is_condemned)
                channel_add_to_digest_map(chan);
        }
    }

    const bool was_counted = from_state == CHANNEL_STATE_OPEN || from_state == CHANNEL_STATE_MAINT;
    if (is_condemned) {
        scheduler_release_channel(chan);
        if (was_counted)
            channel_global_queue_estimate_sub_(chan->bytes_in_queue);
    } else if (to_state == CHANNEL_STATE_MAINT) {
        scheduler_channel_doesnt_want_writes(chan);
        if (!was_counted)
            channel_global_queue_estimate_add_(chan->bytes_in_queue);
    } else if (to_state == CHANNEL_STATE_OPEN) {
        if (!was_counted)
            channel_global_queue_estimate_add_(chan->bytes_in_queue);
        channel_do_open_actions(chan);
        chan->has_been_open = 1;
        if (chan->incoming_queue.head)
            channel_process_cells(chan);
        if (chan->outgoing_queue.head)
            (void)channel_flush_cells(chan);
    }

    if (is_finished) {
        /* Cells that never left (refused by the transport, or queued while the channel was
         * not open) go with it: a finished channel holds no queued cells. */
        channel_drop_queued_cells_(chan);
        mox_assert(!chan->incoming_queue.head);
        mox_assert(!chan->outgoing_queue.head);
    }
}

void channel_listener_change_state(channel_listener_t *chan_l, channel_listener_state_t to_state)
{
    mox_assert(chan_l);
    const channel_listener_state_t from_state = chan_l->state;
    mox_assert(channel_listener_state_is_valid(from_state));
    mox_assert(channel_listener_state_is_valid(to_state));
    mox_assert(channel_listener_state_can_transition(chan_l->state, to_state));

    if (from_state == to_state) {
        log_debug(LD_CHANNEL,
                  "Got no-op transition from \"%s\" to itself on channel listener %p (global ID "
                  "%" PRIu64 ")",
                  channel_listener_state_to_string(to_state), (void *)chan_l,
                  chan_l->global_identifier);
        return;
    }
    if (to_state == CHANNEL_LISTENER_STATE_CLOSING || to_state == CHANNEL_LISTENER_STATE_CLOSED ||
        to_state == CHANNEL_LISTENER_STATE_ERROR) {
        mox_assert(chan_l->reason_for_closing != CHANNEL_LISTENER_NOT_CLOSING);
    }

    log_debug(LD_CHANNEL,
              "Changing state of channel listener %p (global ID %" PRIu64 "from \"%s\" to \"%s\"",
              (void *)chan_l, chan_l->global_identifier,
              channel_listener_state_to_string(chan_l->state),
              channel_listener_state_to_string(to_state));

    const bool was_finished = CHANNEL_LISTENER_FINISHED(chan_l);
    chan_l->state = to_state;
    const bool is_finished = CHANNEL_LISTENER_FINISHED(chan_l);

    if (chan_l->registered)
        registry_move(&listener_lists, chan_l, was_finished, is_finished);

    if (is_finished)
        mox_assert(!chan_l->incoming_list || smartlist_len(chan_l->incoming_list) == 0);
}

/* ---- Closing ---- */

void channel_mark_for_close(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(chan->close);
    if (CHANNEL_CONDEMNED(chan))
        return;
    log_debug(LD_CHANNEL, "Closing channel %p (global ID %" PRIu64 ") by request", (void *)chan,
              chan->global_identifier);
    chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
    channel_change_state(chan, CHANNEL_STATE_CLOSING);
    chan->close(chan);
}

void channel_close_from_lower_layer(channel_t *chan)
{
    mox_assert(chan);
    if (CHANNEL_CONDEMNED(chan))
        return;
    log_debug(LD_CHANNEL, "Closing channel %p (global ID %" PRIu64 ") due to lower-layer event",
              (void *)chan, chan->global_identifier);
    chan->reason_for_closing = CHANNEL_CLOSE_FROM_BELOW;
    channel_change_state(chan, CHANNEL_STATE_CLOSING);
}

void channel_close_for_error(channel_t *chan)
{
    mox_assert(chan);
    if (CHANNEL_CONDEMNED(chan))
        return;
    log_debug(LD_CHANNEL, "Closing channel %p due to lower-layer error", (void *)chan);
    chan->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
    channel_change_state(chan, CHANNEL_STATE_CLOSING);
}

void channel_closed(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(CHANNEL_CONDEMNED(chan));
    if (CHANNEL_FINISHED(chan))
        return;

    if (!chan->has_been_open)
        circuit_n_chan_done(chan, 0, 0);
    circuit_unlink_all_from_channel(chan, END_CIRC_REASON_CHANNEL_CLOSED);

    if (chan->reason_for_closing != CHANNEL_CLOSE_FOR_ERROR)
        channel_change_state(chan, CHANNEL_STATE_CLOSED);
    else
        channel_change_state(chan, CHANNEL_STATE_ERROR);
}

void channel_listener_mark_for_close(channel_listener_t *chan_l)
{
    mox_assert(chan_l);
    mox_assert(chan_l->close);
    if (chan_l->state == CHANNEL_LISTENER_STATE_CLOSING || CHANNEL_LISTENER_FINISHED(chan_l))
        return;
    log_debug(LD_CHANNEL, "Closing channel listener %p (global ID %" PRIu64 ") by request",
              (void *)chan_l, chan_l->global_identifier);
    chan_l->reason_for_closing = CHANNEL_LISTENER_CLOSE_REQUESTED;
    channel_listener_change_state(chan_l, CHANNEL_LISTENER_STATE_CLOSING);
    chan_l->close(chan_l);
}

void channel_listener_close_from_lower_layer(channel_listener_t *chan_l)
{
    mox_assert(chan_l);
    if (chan_l->state == CHANNEL_LISTENER_STATE_CLOSING || CHANNEL_LISTENER_FINISHED(chan_l))
        return;
    log_debug(LD_CHANNEL,
              "Closing channel listener %p (global ID %" PRIu64 ") due to lower-layer event",
              (void *)chan_l, chan_l->global_identifier);
    chan_l->reason_for_closing = CHANNEL_LISTENER_CLOSE_FROM_BELOW;
    channel_listener_change_state(chan_l, CHANNEL_LISTENER_STATE_CLOSING);
}

void channel_listener_close_for_error(channel_listener_t *chan_l)
{
    mox_assert(chan_l);
    if (chan_l->state == CHANNEL_LISTENER_STATE_CLOSING || CHANNEL_LISTENER_FINISHED(chan_l))
        return;
    log_debug(LD_CHANNEL,
              "Closing channel listener %p (global ID %" PRIu64 ") due to lower-layer error",
              (void *)chan_l, chan_l->global_identifier);
    chan_l->reason_for_closing = CHANNEL_LISTENER_CLOSE_FOR_ERROR;
    channel_listener_change_state(chan_l, CHANNEL_LISTENER_STATE_CLOSING);
}

void channel_listener_closed(channel_listener_t *chan_l)
{
    mox_assert(chan_l);
    mox_assert(chan_l->state == CHANNEL_LISTENER_STATE_CLOSING ||
               CHANNEL_LISTENER_FINISHED(chan_l));
    if (CHANNEL_LISTENER_FINISHED(chan_l))
        return;
    if (chan_l->reason_for_closing != CHANNEL_LISTENER_CLOSE_FOR_ERROR)
        channel_listener_change_state(chan_l, CHANNEL_LISTENER_STATE_CLOSED);
    else
        channel_listener_change_state(chan_l, CHANNEL_LISTENER_STATE_ERROR);
}

/* ---- Freeing ---- */

/* What freeing and force-freeing share once the record is off the lists: the scheduler, the
 * multiplexer's policy, the transport's state and the peer. */
static void channel_release_parts(channel_t *chan)
{
    scheduler_release_channel(chan);
    if (chan->cmux)
        circuitmux_set_policy(chan->cmux, nullptr);
    if (chan->free)
        chan->free(chan);
    channel_clear_remote_end(chan);
}

void channel_free_(channel_t *chan)
{
    if (!chan)
        return;
    mox_assert(CHANNEL_FINISHED(chan));
    mox_assert(!chan->registered);

    log_debug(LD_CHANNEL, "Freeing channel %" PRIu64 " at %p", chan->global_identifier,
              (void *)chan);
    channel_release_parts(chan);
    if (chan->cmux) {
        circuitmux_detach_all_circuits(chan->cmux, nullptr);
        circuitmux_mark_destroyed_circids_usable(chan->cmux, chan);
        circuitmux_free(chan->cmux);
        chan->cmux = nullptr;
    }
    mox_free_(chan);
}

void channel_listener_free_(channel_listener_t *chan_l)
{
    if (!chan_l)
        return;
    mox_assert(CHANNEL_LISTENER_FINISHED(chan_l));
    mox_assert(!chan_l->registered);
    log_debug(LD_CHANNEL, "Freeing channel_listener_t %" PRIu64 " at %p", chan_l->global_identifier,
              (void *)chan_l);
    if (chan_l->free)
        chan_l->free(chan_l);
    smartlist_free(chan_l->incoming_list);
    mox_free_(chan_l);
}

/* Frees a channel whatever its state, at shutdown. */
static void channel_force_free(channel_t *chan)
{
    log_debug(LD_CHANNEL, "Force-freeing channel %" PRIu64 " at %p", chan->global_identifier,
              (void *)chan);
    channel_release_parts(chan);
    if (chan->cmux) {
        circuitmux_free(chan->cmux);
        chan->cmux = nullptr;
    }
    channel_drop_queued_cells_(chan);
    mox_free_(chan);
}

static void channel_listener_force_free(channel_listener_t *chan_l)
{
    log_debug(LD_CHANNEL, "Force-freeing channel_listener_t %" PRIu64 " at %p",
              chan_l->global_identifier, (void *)chan_l);
    if (chan_l->free)
        chan_l->free(chan_l);
    if (chan_l->incoming_list) {
        SMARTLIST_FOREACH(chan_l->incoming_list, channel_t *, qchan,
                          { channel_mark_for_close(qchan); });
        smartlist_free(chan_l->incoming_list);
        chan_l->incoming_list = nullptr;
    }
    mox_free_(chan_l);
}

void channel_run_cleanup(void)
{
    if (!channel_lists.finished || smartlist_len(channel_lists.finished) == 0)
        return;
    SMARTLIST_FOREACH_BEGIN(channel_lists.finished, channel_t *, curr)
    {
        SMARTLIST_DEL_CURRENT(channel_lists.finished, curr);
        channel_unregister(curr);
        channel_free(curr);
    }
    SMARTLIST_FOREACH_END(curr);
}

void channel_listener_run_cleanup(void)
{
    if (!listener_lists.finished || smartlist_len(listener_lists.finished) == 0)
        return;
    SMARTLIST_FOREACH_BEGIN(listener_lists.finished, channel_listener_t *, curr)
    {
        SMARTLIST_DEL_CURRENT(listener_lists.finished, curr);
        channel_listener_unregister(curr);
        channel_listener_free(curr);
    }
    SMARTLIST_FOREACH_END(curr);
}

static void log_cleaning_up(const channel_t *chan)
{
    log_debug(LD_CHANNEL, "Cleaning up channel %p (global ID %" PRIu64 ") in state %s (%d)",
              (const void *)chan, chan->global_identifier, channel_state_to_string(chan->state),
              chan->state);
}

static void log_cleaning_up_listener(const channel_listener_t *chan_l)
{
    log_debug(LD_CHANNEL,
              "Cleaning up channel listener %p (global ID %" PRIu64 ") in state %s (%d)",
              (const void *)chan_l, chan_l->global_identifier,
              channel_listener_state_to_string(chan_l->state), chan_l->state);
}

/* Force-frees every channel of list (which is freed) after taking each off the lists. */
static void channel_force_free_list(smartlist_t **listp, int mark_for_close)
{
    smartlist_t *list = *listp;
    if (!list)
        return;
    *listp = nullptr;
    SMARTLIST_FOREACH_BEGIN(list, channel_t *, curr)
    {
        log_cleaning_up(curr);
        if (curr->cmux)
            circuitmux_detach_all_circuits(curr->cmux, nullptr);
        SMARTLIST_DEL_CURRENT(list, curr);
        channel_unregister(curr);
        if (mark_for_close && !CHANNEL_CONDEMNED(curr))
            channel_mark_for_close(curr);
        channel_force_free(curr);
    }
    SMARTLIST_FOREACH_END(curr);
    smartlist_free(list);
}

static void channel_listener_force_free_list(smartlist_t **listp, int mark_for_close)
{
    smartlist_t *list = *listp;
    if (!list)
        return;
    *listp = nullptr;
    SMARTLIST_FOREACH_BEGIN(list, channel_listener_t *, curr)
    {
        log_cleaning_up_listener(curr);
        SMARTLIST_DEL_CURRENT(list, curr);
        channel_listener_unregister(curr);
        if (mark_for_close && curr->state != CHANNEL_LISTENER_STATE_CLOSING &&
            !CHANNEL_LISTENER_FINISHED(curr))
            channel_listener_mark_for_close(curr);
        channel_listener_force_free(curr);
    }
    SMARTLIST_FOREACH_END(curr);
    smartlist_free(list);
}

void channel_free_all(void)
{
    log_debug(LD_CHANNEL, "Shutting down channels...");

    if (channel_lists.finished) {
        smartlist_t *list = channel_lists.finished;
        channel_lists.finished = nullptr;
        SMARTLIST_FOREACH_BEGIN(list, channel_t *, curr)
        {
            log_cleaning_up(curr);
            if (curr->cmux)
                circuitmux_detach_all_circuits(curr->cmux, nullptr);
            SMARTLIST_DEL_CURRENT(list, curr);
            channel_unregister(curr);
            channel_free(curr);
        }
        SMARTLIST_FOREACH_END(curr);
        smartlist_free(list);
    }

    if (listener_lists.finished) {
        smartlist_t *list = listener_lists.finished;
        listener_lists.finished = nullptr;
        SMARTLIST_FOREACH_BEGIN(list, channel_listener_t *, curr)
        {
            log_cleaning_up_listener(curr);
            SMARTLIST_DEL_CURRENT(list, curr);
            channel_listener_unregister(curr);
            channel_listener_free(curr);
        }
        SMARTLIST_FOREACH_END(curr);
        smartlist_free(list);
    }

    channel_force_free_list(&channel_lists.active, 1);
    channel_listener_force_free_list(&listener_lists.active, 1);
    channel_force_free_list(&channel_lists.all, 1);
    channel_listener_force_free_list(&listener_lists.all, 1);

    log_debug(LD_CHANNEL, "Freeing channel_identity_map");
    for (channel_idmap_entry_t **ent = channel_identity_map.start(); ent;) {
        channel_idmap_entry_t *e = *ent;
        ent = channel_identity_map.next_rmv(ent);
        mox_free_(e);
    }
    channel_identity_map.clear();
    log_debug(LD_CHANNEL, "Done cleaning up after channels");
}

/* ---- Incoming channels ---- */

void channel_listener_queue_incoming(channel_listener_t *listener, channel_t *incoming)
{
    mox_assert(listener);
    mox_assert(listener->state == CHANNEL_LISTENER_STATE_LISTENING);
    mox_assert(incoming);

    log_debug(LD_CHANNEL,
              "Queueing incoming channel %p (global ID %" PRIu64 ") on channel listener %p "
              "(global ID %" PRIu64 ")",
              (void *)incoming, incoming->global_identifier, (void *)listener,
              listener->global_identifier);

    channel_listener_timestamp_accepted(listener);
    ++listener->n_accepted;

    const bool queue_was_empty =
        !listener->incoming_list || smartlist_len(listener->incoming_list) == 0;
    if (queue_was_empty && listener->listener) {
        listener->listener(listener, incoming);
        return;
    }
    if (!listener->incoming_list)
        listener->incoming_list = smartlist_new();
    smartlist_add(listener->incoming_list, incoming);
    if (listener->listener)
        channel_listener_process_incoming(listener);
}

void channel_listener_process_incoming(channel_listener_t *listener)
{
    mox_assert(listener);
    mox_assert(listener->state == CHANNEL_LISTENER_STATE_LISTENING ||
               listener->state == CHANNEL_LISTENER_STATE_CLOSING);
    mox_assert(listener->listener);

    log_debug(LD_CHANNEL,
              "Processing queue of incoming connections for channel listener %p (global ID "
              "%" PRIu64 ")",
              (void *)listener, listener->global_identifier);
    if (!listener->incoming_list)
        return;

    /* Taken off first: a channel queued while the callbacks run finds the queue empty and goes
     * to the callback at once, and none is handed twice. */
    smartlist_t *list = listener->incoming_list;
    listener->incoming_list = nullptr;
    SMARTLIST_FOREACH_BEGIN(list, channel_t *, chan)
    {
        log_debug(
            LD_CHANNEL, "Handling incoming channel %p (%" PRIu64 ") for listener %p (%" PRIu64 ")",
            (void *)chan, chan->global_identifier, (void *)listener, listener->global_identifier);
        channel_mark_incoming(chan);
        listener->listener(listener, chan);
    }
    SMARTLIST_FOREACH_END(chan);
    smartlist_free(list);
}

void channel_listener_set_listener_fn(channel_listener_t *chan_l, channel_listener_fn_ptr listener)
{
    mox_assert(chan_l);
    mox_assert(chan_l->state == CHANNEL_LISTENER_STATE_LISTENING);
    log_debug(LD_CHANNEL,
              "Setting listener callback for channel listener %p (global ID %" PRIu64 ") to %p",
              (void *)chan_l, chan_l->global_identifier, reinterpret_cast<void *>(listener));
    chan_l->listener = listener;
    if (chan_l->listener)
        channel_listener_process_incoming(chan_l);
}

channel_listener_fn_ptr channel_listener_get_listener_fn(channel_listener_t *chan_l)
{
    mox_assert(chan_l);
    if (chan_l->state == CHANNEL_LISTENER_STATE_LISTENING)
        return chan_l->listener;
    return nullptr;
}

channel_t *channel_connect(const mox_addr_t *addr, uint16_t port, const char *id_digest)
{
    return channel_tls_connect(addr, port, id_digest);
}

/* ---- Registry and identity ---- */

channel_t *channel_find_by_remote_digest(const char *identity_digest)
{
    mox_assert(identity_digest);
    channel_idmap_entry_t *ent = channel_idmap_find(identity_digest);
    return ent ? ent->channel_list : nullptr;
}

channel_t *channel_next_with_digest(channel_t *chan)
{
    mox_assert(chan);
    return chan->next_with_same_id.le_next;
}

channel_t *channel_find_by_global_id(uint64_t global_identifier)
{
    if (!channel_lists.all)
        return nullptr;
    SMARTLIST_FOREACH_BEGIN(channel_lists.all, channel_t *, curr)
    {
        if (curr->global_identifier == global_identifier)
            return curr;
    }
    SMARTLIST_FOREACH_END(curr);
    return nullptr;
}

/* Replaces the digest, moving the channel between identity lists when it is in the map. */
static void channel_replace_identity_digest(channel_t *chan, const char *identity_digest)
{
    const bool in_map_rules = chan->registered && !CHANNEL_CONDEMNED(chan);
    const bool was_in_map = in_map_rules && !mox_digest_is_zero(chan->identity_digest);
    const bool should_be_in_map =
        in_map_rules && identity_digest && !mox_digest_is_zero(identity_digest);

    if (was_in_map)
        channel_remove_from_digest_map(chan);
    if (identity_digest)
        memcpy(chan->identity_digest, identity_digest, DIGEST_LEN);
    else
        memset(chan->identity_digest, 0, DIGEST_LEN);
    if (should_be_in_map)
        channel_add_to_digest_map(chan);
}

void channel_set_identity_digest(channel_t *chan, const char *identity_digest)
{
    mox_assert(chan);
    log_debug(LD_CHANNEL,
              "Setting remote endpoint digest on channel %p with global ID %" PRIu64
              " to digest %s",
              (void *)chan, chan->global_identifier,
              identity_digest ? hex_str(identity_digest, DIGEST_LEN) : "(null)");
    channel_replace_identity_digest(chan, identity_digest);
}

void channel_set_remote_end(channel_t *chan, const char *identity_digest, const char *nickname)
{
    mox_assert(chan);
    log_debug(LD_CHANNEL,
              "Setting remote endpoint identity on channel %p with global ID %" PRIu64
              " to nickname %s, digest %s",
              (void *)chan, chan->global_identifier, nickname ? nickname : "(null)",
              identity_digest ? hex_str(identity_digest, DIGEST_LEN) : "(null)");
    channel_replace_identity_digest(chan, identity_digest);
    mox_free(chan->nickname);
    if (nickname)
        chan->nickname = mox_strdup(nickname);
}

void channel_clear_identity_digest(channel_t *chan)
{
    mox_assert(chan);
    log_debug(LD_CHANNEL, "Clearing remote endpoint digest on channel %p with global ID %" PRIu64,
              (void *)chan, chan->global_identifier);
    if (chan->registered && !CHANNEL_CONDEMNED(chan) && !mox_digest_is_zero(chan->identity_digest))
        channel_remove_from_digest_map(chan);
    memset(chan->identity_digest, 0, DIGEST_LEN);
}

void channel_clear_remote_end(channel_t *chan)
{
    mox_assert(chan);
    log_debug(LD_CHANNEL, "Clearing remote endpoint identity on channel %p with global ID %" PRIu64,
              (void *)chan, chan->global_identifier);
    if (chan->registered && !CHANNEL_CONDEMNED(chan) && !mox_digest_is_zero(chan->identity_digest))
        channel_remove_from_digest_map(chan);
    memset(chan->identity_digest, 0, DIGEST_LEN);
    mox_free(chan->nickname);
}

/* ---- Flags ---- */

void channel_mark_bad_for_new_circs(channel_t *chan)
{
    mox_assert(chan);
    chan->is_bad_for_new_circs = 1;
}

int channel_is_bad_for_new_circs(const channel_t *chan)
{
    mox_assert(chan);
    return chan->is_bad_for_new_circs;
}

void channel_mark_client(channel_t *chan)
{
    mox_assert(chan);
    chan->is_client = 1;
}

int channel_is_client(const channel_t *chan)
{
    mox_assert(chan);
    return chan->is_client;
}

void channel_mark_incoming(channel_t *chan)
{
    mox_assert(chan);
    chan->is_incoming = 1;
}

void channel_mark_outgoing(channel_t *chan)
{
    mox_assert(chan);
    chan->is_incoming = 0;
}

int channel_is_incoming(const channel_t *chan)
{
    mox_assert(chan);
    return chan->is_incoming;
}

int channel_is_outgoing(const channel_t *chan)
{
    mox_assert(chan);
    return !chan->is_incoming;
}

void channel_mark_local(channel_t *chan)
{
    mox_assert(chan);
    chan->is_local = 1;
}

void channel_mark_remote(channel_t *chan)
{
    mox_assert(chan);
    chan->is_local = 0;
}

int channel_is_local(const channel_t *chan)
{
    mox_assert(chan);
    return chan->is_local;
}

int channel_is_canonical(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(chan->is_canonical);
    return chan->is_canonical(chan, 0);
}

int channel_is_canonical_is_reliable(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(chan->is_canonical);
    return chan->is_canonical(chan, 1);
}

int channel_num_circuits(const channel_t *chan)
{
    mox_assert(chan);
    return (int)(chan->num_n_circuits + chan->num_p_circuits);
}

int channel_matches_extend_info(channel_t *chan, extend_info_t *extend_info)
{
    mox_assert(chan);
    mox_assert(chan->matches_extend_info);
    mox_assert(extend_info);
    return chan->matches_extend_info(chan, extend_info);
}

int channel_matches_target_addr_for_extend(channel_t *chan, const mox_addr_t *target)
{
    mox_assert(chan);
    mox_assert(chan->matches_target);
    mox_assert(target);
    return chan->matches_target(chan, target);
}

/* ---- Choosing a channel ---- */

int channel_is_better(time_t now, channel_t *a, channel_t *b, int forgive_new_connections)
{
    mox_assert(a);
    mox_assert(b);

    const int a_canonical = channel_is_canonical(a) ? 1 : 0;
    const int b_canonical = channel_is_canonical(b) ? 1 : 0;
    if (a_canonical && !b_canonical)
        return 1;
    if (!a_canonical && b_canonical)
        return 0;

    const int a_has_circs = channel_num_circuits(a) > 0;
    const int b_has_circs = channel_num_circuits(b) > 0;
    /* A new channel without circuits yet may be about to get them. */
    const int a_is_new = a->timestamp_created + NEW_CHAN_GRACE_PERIOD > now;
    const int b_is_new = b->timestamp_created + NEW_CHAN_GRACE_PERIOD > now;
    if (a_has_circs && !b_has_circs) {
        if (!forgive_new_connections || !b_is_new)
            return 1;
    } else if (!a_has_circs && b_has_circs) {
        if (!forgive_new_connections || !a_is_new)
            return 0;
    }

    return a->timestamp_created > b->timestamp_created ? 1 : 0;
}

channel_t *channel_get_for_extend(const char *digest, const mox_addr_t *target_addr,
                                  const char **msg_out, int *launch_out)
{
    mox_assert(msg_out);
    mox_assert(launch_out);
    const time_t now = approx_time();
    channel_t *best = nullptr;
    int n_inprogress_goodaddr = 0, n_old = 0, n_noncanonical = 0;

    for (channel_t *chan = channel_find_by_remote_digest(digest); chan;
         chan = channel_next_with_digest(chan)) {
        mox_assert(mox_memeq(chan->identity_digest, digest, DIGEST_LEN));
        if (CHANNEL_CONDEMNED(chan))
            continue;
        if (channel_is_client(chan))
            continue;
        if (!CHANNEL_IS_OPEN(chan)) {
            if (channel_matches_target_addr_for_extend(chan, target_addr))
                ++n_inprogress_goodaddr;
            continue;
        }
        if (channel_is_bad_for_new_circs(chan)) {
            ++n_old;
            continue;
        }
        if (!channel_is_canonical(chan) && channel_is_canonical_is_reliable(chan) &&
            !channel_matches_target_addr_for_extend(chan, target_addr)) {
            ++n_noncanonical;
            continue;
        }
        if (!best || channel_is_better(now, chan, best, 0))
            best = chan;
    }

    if (best) {
        *msg_out = "Connection is fine; using it.";
        *launch_out = 0;
        return best;
    }
    if (n_inprogress_goodaddr) {
        *msg_out = "Connection in progress; waiting.";
        *launch_out = 0;
        return nullptr;
    }
    if (n_old || n_noncanonical) {
        *msg_out = "Connections all too old, or too non-canonical.  Launching a new one.";
        *launch_out = 1;
        return nullptr;
    }
    *msg_out = "Not connected. Connecting.";
    *launch_out = 1;
    return nullptr;
}

void channel_do_open_actions(channel_t *chan)
{
    mox_assert(chan);
    const time_t now = time(nullptr);
    int close_origin_circuits = 0;

    if (channel_is_outgoing(chan)) {
        circuit_build_times_network_is_live(get_circuit_build_times_mutable());
        rep_hist_note_connect_succeeded(chan->identity_digest, now);
        if (entry_guard_register_connect_status(chan->identity_digest, 1, 0, now) < 0) {
            log_debug(LD_OR, "New entry guard was reachable, but closing this connection so we "
                             "can retry the earlier entry guards.");
            close_origin_circuits = 1;
        }
        router_set_status(chan->identity_digest, 1);
    } else {
        mox_addr_t remote_addr;
        if (!router_get_by_id_digest(chan->identity_digest) &&
            channel_get_addr_if_possible(chan, &remote_addr)) {
            char *transport_name = nullptr;
            mox_assert(chan->get_transport_name);
            if (chan->get_transport_name(chan, &transport_name) < 0)
                transport_name = nullptr;
            geoip_note_client_seen(GEOIP_CLIENT_CONNECT, &remote_addr, transport_name, now);
            mox_free(transport_name);
        }
    }

    circuit_n_chan_done(chan, 1, close_origin_circuits);
}

void channel_set_circid_type(channel_t *chan, crypto_pk_t *identity_rcvd, int consider_identity)
{
    mox_assert(chan);
    const int started_here = channel_is_outgoing(chan);
    if (!consider_identity) {
        chan->circ_id_type = started_here ? CIRC_ID_TYPE_HIGHER : CIRC_ID_TYPE_LOWER;
        return;
    }
    crypto_pk_t *our_identity =
        started_here ? get_tlsclient_identity_key() : get_server_identity_key();
    if (identity_rcvd) {
        chan->circ_id_type = crypto_pk_cmp_keys(our_identity, identity_rcvd) < 0
                                 ? CIRC_ID_TYPE_LOWER
                                 : CIRC_ID_TYPE_HIGHER;
    } else {
        chan->circ_id_type = CIRC_ID_TYPE_NEITHER;
    }
}

void channel_set_cmux_policy_everywhere(const circuitmux_policy_t *pol)
{
    if (!channel_lists.active)
        return;
    SMARTLIST_FOREACH_BEGIN(channel_lists.active, channel_t *, curr)
    {
        if (curr->cmux)
            circuitmux_set_policy(curr->cmux, pol);
    }
    SMARTLIST_FOREACH_END(curr);
}

/* ---- Test access ---- */

smartlist_t *channel_get_all_channels_for_testing(void)
{
    return channel_lists.all;
}

smartlist_t *channel_get_active_channels_for_testing(void)
{
    return channel_lists.active;
}

smartlist_t *channel_get_finished_channels_for_testing(void)
{
    return channel_lists.finished;
}

smartlist_t *channel_get_all_listeners_for_testing(void)
{
    return listener_lists.all;
}

unsigned channel_identity_map_size_for_testing(void)
{
    return channel_identity_map.size();
}

int channel_identity_map_check_for_testing(void)
{
    return channel_identity_map.rep_is_bad();
}
