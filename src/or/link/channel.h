/* Channels: one link to another relay or a client, independent of the transport that carries it.
 * This module holds the channel and channel-listener records, their states and lifecycle (the
 * global lists own every registered channel and listener; the periodic clean-up frees finished
 * ones), the map of channels by peer identity, the channel flags, the choice of a channel for a
 * circuit extension and the switch of the multiplexing policy on every channel. Moving cells
 * through a channel is channel_cells.h. Main thread only. */
#ifndef MOX_OR_LINK_CHANNEL_H
#define MOX_OR_LINK_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/link/circuitmux.h"
#include "or/or.h"

enum channel_state_t {
    CHANNEL_STATE_CLOSED = 0,
    CHANNEL_STATE_OPENING = 1,
    CHANNEL_STATE_OPEN = 2,
    CHANNEL_STATE_MAINT = 3,
    CHANNEL_STATE_CLOSING = 4,
    CHANNEL_STATE_ERROR = 5,
    CHANNEL_STATE_LAST = 6,
};

enum channel_listener_state_t {
    CHANNEL_LISTENER_STATE_CLOSED = 0,
    CHANNEL_LISTENER_STATE_LISTENING = 1,
    CHANNEL_LISTENER_STATE_CLOSING = 2,
    CHANNEL_LISTENER_STATE_ERROR = 3,
    CHANNEL_LISTENER_STATE_LAST = 4,
};

enum channel_close_reason_t {
    CHANNEL_NOT_CLOSING = 0,
    CHANNEL_CLOSE_REQUESTED = 1,
    CHANNEL_CLOSE_FROM_BELOW = 2,
    CHANNEL_CLOSE_FOR_ERROR = 3,
};

enum channel_listener_close_reason_t {
    CHANNEL_LISTENER_NOT_CLOSING = 0,
    CHANNEL_LISTENER_CLOSE_REQUESTED = 1,
    CHANNEL_LISTENER_CLOSE_FROM_BELOW = 2,
    CHANNEL_LISTENER_CLOSE_FOR_ERROR = 3,
};

/* The scheduler's view of a channel (scheduler.h). */
enum channel_sched_state_t {
    SCHED_CHAN_IDLE = 0,
    SCHED_CHAN_WAITING_FOR_CELLS = 1,
    SCHED_CHAN_WAITING_TO_WRITE = 2,
    SCHED_CHAN_PENDING = 3,
};

/* Which half of the circuit-id space this side allocates from. */
enum circ_id_type_t {
    CIRC_ID_TYPE_LOWER = 0,
    CIRC_ID_TYPE_HIGHER = 1,
    CIRC_ID_TYPE_NEITHER = 2,
};

/* One entry of a channel's incoming or outgoing queue; it owns its cell until the cell was handed
 * to the transport or a handler. */
enum cell_queue_entry_type_t {
    CELL_QUEUE_FIXED = 0,
    CELL_QUEUE_VAR = 1,
    CELL_QUEUE_PACKED = 2,
};
struct cell_queue_entry_t {
    cell_queue_entry_t *next;
    int type; /* cell_queue_entry_type_t */
    union {
        struct {
            cell_t *cell;
        } fixed;
        struct {
            var_cell_t *var_cell;
        } var;
        struct {
            packed_cell_t *packed_cell;
        } packed;
    } u;
};
/* A singly linked queue of entries: appended at the tail, taken from the head. */
struct chan_cell_queue_t {
    cell_queue_entry_t *head;
    cell_queue_entry_t *tail; /* null when empty */
};

struct channel_t;
struct channel_listener_t;
struct extend_info_t;

typedef void (*channel_cell_handler_fn_ptr)(channel_t *, cell_t *);
typedef void (*channel_var_cell_handler_fn_ptr)(channel_t *, var_cell_t *);
typedef void (*channel_listener_fn_ptr)(channel_listener_t *, channel_t *);

/* A channel. The transport's record begins with it and the transport fills the operations; the
 * global lists own it from registration until the clean-up frees it. */
struct channel_t {
    uint32_t magic; /* the transport's; the generic layer never reads it */
    channel_state_t state;
    uint64_t global_identifier;
    unsigned int registered : 1;
    unsigned int has_been_open : 1;
    channel_close_reason_t reason_for_closing;
    channel_sched_state_t scheduler_state;
    int sched_heap_idx;
    time_t timestamp_created;
    time_t timestamp_active;

    /* The transport's operations (channel_cells.h says what the generic layer expects). */
    void (*free)(channel_t *);
    void (*close)(channel_t *);
    const char *(*describe_transport)(channel_t *);
    void (*dumpstats)(channel_t *, int);
    channel_cell_handler_fn_ptr cell_handler;
    channel_var_cell_handler_fn_ptr var_cell_handler;
    double (*get_overhead_estimate)(channel_t *);
    int (*get_remote_addr)(channel_t *, mox_addr_t *);
    int (*get_transport_name)(channel_t *, char **);
    const char *(*get_remote_descr)(channel_t *, int);
    int (*has_queued_writes)(channel_t *);
    int (*is_canonical)(channel_t *, int);
    int (*matches_extend_info)(channel_t *, extend_info_t *);
    int (*matches_target)(channel_t *, const mox_addr_t *);
    size_t (*num_bytes_queued)(channel_t *);
    int (*num_cells_writeable)(channel_t *);
    int (*write_cell)(channel_t *, cell_t *);
    int (*write_packed_cell)(channel_t *, packed_cell_t *);
    int (*write_var_cell)(channel_t *, var_cell_t *);

    char identity_digest[DIGEST_LEN]; /* all zero until the peer's identity is known */
    char *nickname;                   /* owned; may be null */
    /* Membership in the identity map's list for this digest. */
    struct {
        channel_t *le_next;
        channel_t **le_prev;
    } next_with_same_id;
    chan_cell_queue_t incoming_queue;
    chan_cell_queue_t outgoing_queue;
    circuitmux_t *cmux;            /* owned; made by the transport */
    unsigned int circ_id_type : 2; /* circ_id_type_t */
    unsigned int wide_circ_ids : 1;
    unsigned int num_n_circuits;
    unsigned int num_p_circuits;
    unsigned int is_bad_for_new_circs : 1;
    unsigned int is_client : 1;
    unsigned int is_incoming : 1;
    unsigned int is_local : 1;
    ratelim_t last_warned_circ_ids_exhausted;
    time_t timestamp_client;
    time_t timestamp_drained;
    time_t timestamp_recv;
    time_t timestamp_xmit;
    time_t timestamp_last_had_circuits;
    uint64_t dirreq_id;
    uint64_t n_cells_recved;
    uint64_t n_bytes_recved;
    uint64_t n_cells_xmitted;
    uint64_t n_bytes_xmitted;
    uint64_t bytes_queued_for_xmit;
    uint64_t bytes_in_queue;
};

/* A listener that hands out incoming channels. */
struct channel_listener_t {
    channel_listener_state_t state;
    uint64_t global_identifier;
    unsigned int registered : 1;
    channel_listener_close_reason_t reason_for_closing;
    time_t timestamp_created;
    time_t timestamp_active;
    void (*free)(channel_listener_t *);
    void (*close)(channel_listener_t *);
    const char *(*describe_transport)(channel_listener_t *);
    void (*dumpstats)(channel_listener_t *, int);
    channel_listener_fn_ptr listener;
    smartlist_t *incoming_list; /* accepted channels not yet handed on; borrowed; may be null */
    time_t timestamp_accepted;
    uint64_t n_accepted;
};

/* The groups of states. */
inline bool CHANNEL_FINISHED(const channel_t *chan)
{
    return chan->state == CHANNEL_STATE_CLOSED || chan->state == CHANNEL_STATE_ERROR;
}
inline bool CHANNEL_CONDEMNED(const channel_t *chan)
{
    return chan->state == CHANNEL_STATE_CLOSING || CHANNEL_FINISHED(chan);
}
inline bool CHANNEL_CAN_HANDLE_CELLS(const channel_t *chan)
{
    return chan->state == CHANNEL_STATE_OPENING || chan->state == CHANNEL_STATE_OPEN ||
           chan->state == CHANNEL_STATE_MAINT;
}
inline bool CHANNEL_IS_OPEN(const channel_t *chan)
{
    return chan->state == CHANNEL_STATE_OPEN;
}
inline bool CHANNEL_LISTENER_FINISHED(const channel_listener_t *chan_l)
{
    return chan_l->state == CHANNEL_LISTENER_STATE_CLOSED ||
           chan_l->state == CHANNEL_LISTENER_STATE_ERROR;
}

/* ---- Lifecycle ---- */

/* Initialises the generic part of a record the transport allocated zero-filled. */
void channel_init(channel_t *chan);
void channel_init_listener(channel_listener_t *chan_l);
/* Puts the record on the global lists, which own it from then on; nothing when registered. */
void channel_register(channel_t *chan);
void channel_unregister(channel_t *chan);
void channel_listener_register(channel_listener_t *chan_l);
void channel_listener_unregister(channel_listener_t *chan_l);
/* Moves to to_state; a move the table refuses is fatal. */
void channel_change_state(channel_t *chan, channel_state_t to_state);
void channel_listener_change_state(channel_listener_t *chan_l, channel_listener_state_t to_state);
int channel_state_is_valid(int state);
int channel_listener_state_is_valid(int state);
int channel_state_can_transition(int from, int to);
int channel_listener_state_can_transition(int from, int to);
/* Static text. */
const char *channel_state_to_string(int state);
const char *channel_listener_state_to_string(int state);

/* Closing: from above (calls the transport's close), from below, for an error; each does nothing
 * on a condemned channel. */
void channel_mark_for_close(channel_t *chan);
void channel_close_from_lower_layer(channel_t *chan);
void channel_close_for_error(channel_t *chan);
/* The lower layer finished closing: the circuits are unlinked and the channel becomes CLOSED, or
 * ERROR after an error. The channel must be condemned. */
void channel_closed(channel_t *chan);
void channel_listener_mark_for_close(channel_listener_t *chan_l);
void channel_listener_close_from_lower_layer(channel_listener_t *chan_l);
void channel_listener_close_for_error(channel_listener_t *chan_l);
void channel_listener_closed(channel_listener_t *chan_l);

/* Frees a finished, unregistered record; null is a no-op. */
void channel_free_(channel_t *chan);
#define channel_free(c)                                                                            \
    do {                                                                                           \
        channel_free_(c);                                                                          \
        (c) = nullptr;                                                                             \
    } while (0)
void channel_listener_free_(channel_listener_t *chan_l);
#define channel_listener_free(c)                                                                   \
    do {                                                                                           \
        channel_listener_free_(c);                                                                 \
        (c) = nullptr;                                                                             \
    } while (0)
/* Frees every finished channel or listener (the one-second pass). */
void channel_run_cleanup(void);
void channel_listener_run_cleanup(void);
/* Shutdown: frees every channel and listener and the identity map. */
void channel_free_all(void);

/* Incoming channels: the transport hands an accepted channel to the listener, which passes it to
 * its callback at once or queues it until one is installed. */
void channel_listener_queue_incoming(channel_listener_t *listener, channel_t *incoming);
void channel_listener_process_incoming(channel_listener_t *listener);
void channel_listener_set_listener_fn(channel_listener_t *chan_l, channel_listener_fn_ptr listener);
/* The callback while LISTENING, else null. */
channel_listener_fn_ptr channel_listener_get_listener_fn(channel_listener_t *chan_l);

/* A new outgoing channel in OPENING to addr:port and the identity, or null. Borrowed; the
 * global lists own it. */
channel_t *channel_connect(const mox_addr_t *addr, uint16_t port, const char *id_digest);

/* ---- Registry and identity ---- */

/* Borrowed; the first channel of the identity's list, or null. */
channel_t *channel_find_by_remote_digest(const char *identity_digest);
/* Borrowed; the next channel with the same identity, or null. */
channel_t *channel_next_with_digest(channel_t *chan);
/* Borrowed; a linear search of every channel. */
channel_t *channel_find_by_global_id(uint64_t global_identifier);
/* Sets the peer identity (null clears it), keeping the identity map right. */
void channel_set_identity_digest(channel_t *chan, const char *identity_digest);
void channel_clear_identity_digest(channel_t *chan);
/* The same with a nickname (copied; null leaves none). */
void channel_set_remote_end(channel_t *chan, const char *identity_digest, const char *nickname);
void channel_clear_remote_end(channel_t *chan);

/* Flags. */
void channel_mark_bad_for_new_circs(channel_t *chan);
int channel_is_bad_for_new_circs(const channel_t *chan);
void channel_mark_client(channel_t *chan);
int channel_is_client(const channel_t *chan);
void channel_mark_incoming(channel_t *chan);
void channel_mark_outgoing(channel_t *chan);
int channel_is_incoming(const channel_t *chan);
int channel_is_outgoing(const channel_t *chan);
void channel_mark_local(channel_t *chan);
void channel_mark_remote(channel_t *chan);
int channel_is_local(const channel_t *chan);
/* What the transport says about canonicity, and whether that answer is reliable. */
int channel_is_canonical(channel_t *chan);
int channel_is_canonical_is_reliable(channel_t *chan);
/* Circuits that use the channel on either side. */
int channel_num_circuits(const channel_t *chan);
/* The transport's answers; the channel, the member and the argument must be present. */
int channel_matches_extend_info(channel_t *chan, extend_info_t *extend_info);
int channel_matches_target_addr_for_extend(channel_t *chan, const mox_addr_t *target);

/* 1 when a is preferred to b as a channel to the same peer, else 0. */
int channel_is_better(time_t now, channel_t *a, channel_t *b, int forgive_new_connections);
/* The channel to use for an extension to the identity, or null; *msg_out gets a static text
 * and *launch_out whether a new channel must be launched. Borrowed. */
channel_t *channel_get_for_extend(const char *digest, const mox_addr_t *target_addr,
                                  const char **msg_out, int *launch_out);
/* Run when a channel becomes OPEN. */
void channel_do_open_actions(channel_t *chan);
/* Decides which half of the circuit-id space the channel allocates from. identity_rcvd may be
 * null (borrowed). */
void channel_set_circid_type(channel_t *chan, crypto_pk_t *identity_rcvd, int consider_identity);
/* Sets the multiplexing policy of every active channel that has a multiplexer; null is none. */
void channel_set_cmux_policy_everywhere(const circuitmux_policy_t *pol);

#ifdef CHANNEL_PRIVATE
/* The global lists (null before first use). Borrowed. */
smartlist_t *channel_get_all_channels_for_testing(void);
smartlist_t *channel_get_active_channels_for_testing(void);
smartlist_t *channel_get_finished_channels_for_testing(void);
smartlist_t *channel_get_all_listeners_for_testing(void);
/* Entries in the identity map, and its consistency (0 when consistent). */
unsigned channel_identity_map_size_for_testing(void);
int channel_identity_map_check_for_testing(void);
#endif

/* Moving cells through channels, which every user of channels needs too. */
#include "or/link/channel_cells.h"

#endif
