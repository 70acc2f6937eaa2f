/* Channels: one link to another relay or a client, independent of its transport. */
#ifndef MOX_OR_LINK_CHANNEL_H
#define MOX_OR_LINK_CHANNEL_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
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

enum channel_close_reason_t {
    CHANNEL_NOT_CLOSING = 0,
    CHANNEL_CLOSE_REQUESTED = 1,
    CHANNEL_CLOSE_FROM_BELOW = 2,
    CHANNEL_CLOSE_FOR_ERROR = 3,
};

/* A channel. The transport embeds it at the start of its own record and fills the operations. */
struct channel_t {
    uint32_t magic;
    channel_state_t state;
    uint64_t global_identifier;
    unsigned int registered : 1;
    unsigned int has_been_open : 1;
    channel_close_reason_t reason_for_closing;
    time_t timestamp_created;
    /* Frees the transport's own state; may be null. */
    void (*free_fn)(channel_t *);
    /* Starts closing the lower layer once the state is CLOSING. */
    void (*close)(channel_t *);
    char identity_digest[DIGEST_LEN];
    char *nickname; /* owned; may be null */
    circuitmux_t *cmux;
    unsigned int wide_circ_ids : 1;
    unsigned int num_n_circuits;
    unsigned int num_p_circuits;
    unsigned int is_bad_for_new_circs : 1;
    unsigned int is_client : 1;
    unsigned int is_incoming : 1;
    unsigned int is_local : 1;
    time_t timestamp_client;
    time_t timestamp_last_had_circuits;
};

/* A listener that hands out incoming channels. */
struct channel_listener_t;

/* Asks chan (not null) to close: nothing when it is already closing, in error or closed;
 * otherwise "requested", CLOSING and the transport's close operation. */
void channel_mark_for_close(channel_t *chan);
/* The lower layer failed: records the error and moves to CLOSING. */
void channel_close_for_error(channel_t *chan);
/* The lower layer closed normally: records it and moves to CLOSING. */
void channel_close_from_lower_layer(channel_t *chan);
/* Whether the state is CLOSING, CLOSED or ERROR. */
int channel_is_closing_or_closed(const channel_t *chan);
/* Whether the channel was marked too old or superseded for new circuits. */
int channel_is_bad_for_new_circs(const channel_t *chan);
/* Circuits on the channel. */
int channel_num_circuits(const channel_t *chan);
/* The OR connection's output buffer was flushed empty. */
void channel_notify_flushed(channel_t *chan);
/* Logs statistics for every channel and listener at severity. */
void channel_dumpstats(int severity);
void channel_listener_dumpstats(int severity);
/* Frees channels and listeners that reached a finished state. */
void channel_run_cleanup(void);
void channel_listener_run_cleanup(void);
/* Sets the multiplexer policy of every channel that has a multiplexer; null is the default. */
void channel_set_cmux_policy_everywhere(const circuitmux_policy_t *pol);
void channel_free_all(void);

#endif
