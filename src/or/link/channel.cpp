#include "or/link/channel.h"

#include "common/log.h"

int channel_is_closing_or_closed(const channel_t *chan)
{
    return chan->state == CHANNEL_STATE_CLOSING || chan->state == CHANNEL_STATE_CLOSED ||
           chan->state == CHANNEL_STATE_ERROR;
}

/* interim: moves the state directly; no controller event or registry update happens yet. */
void channel_mark_for_close(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(chan->close);
    if (channel_is_closing_or_closed(chan))
        return;
    chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
    chan->state = CHANNEL_STATE_CLOSING;
    chan->close(chan);
}

/* interim: moves the state directly; no controller event or registry update happens yet. */
void channel_close_for_error(channel_t *chan)
{
    mox_assert(chan);
    if (channel_is_closing_or_closed(chan))
        return;
    chan->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
    chan->state = CHANNEL_STATE_CLOSING;
}

/* interim: moves the state directly; no controller event or registry update happens yet. */
void channel_close_from_lower_layer(channel_t *chan)
{
    mox_assert(chan);
    if (channel_is_closing_or_closed(chan))
        return;
    chan->reason_for_closing = CHANNEL_CLOSE_FROM_BELOW;
    chan->state = CHANNEL_STATE_CLOSING;
}

int channel_is_bad_for_new_circs(const channel_t *chan)
{
    return chan->is_bad_for_new_circs;
}

int channel_num_circuits(const channel_t *chan)
{
    return (int)(chan->num_n_circuits + chan->num_p_circuits);
}

/* interim: there are no queued cells that a flush could let out. */
void channel_notify_flushed(channel_t *chan)
{
    (void)chan;
}

/* interim: no channel is registered yet. */
void channel_dumpstats(int severity)
{
    mox_log(severity, LD_GENERAL, "Dumping statistics about 0 channels:");
}

/* interim: no channel listener is registered yet. */
void channel_listener_dumpstats(int severity)
{
    mox_log(severity, LD_GENERAL, "Dumping statistics about 0 channel listeners:");
}

/* interim: no channel is registered yet. */
void channel_run_cleanup(void) {}

/* interim: no channel listener is registered yet. */
void channel_listener_run_cleanup(void) {}

/* interim: no channel is registered yet. */
void channel_set_cmux_policy_everywhere(const circuitmux_policy_t *pol)
{
    (void)pol;
}

void channel_free_all(void) {}
