/*
 * Keeps a list of ports with their last use and two timestamps for internal circuits, and compares
 * them with a configured horizon to tell which circuits are worth building ahead. Noting a use
 * refreshes or adds an entry, while expiry happens only when rep_hist_get_predicted_ports walks
 * the list. The functions share this static state, and the list is created on demand if
 * predicted_ports_init has not run.
 */
#include "or/history/predict_ports.h"

#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/history/rephist.h"
#include "or/history/history_hooks.h"

/* One predicted port and its last use. */
struct predicted_port_t {
    uint16_t port;
    time_t time;
};

/* Of predicted_port_t; order carries no meaning. */
static smartlist_t *predicted_ports_list = nullptr;
/* Last need of an internal circuit, and of one with uptime; 0 until the first one or the
 * first question. */
static time_t predicted_internal_time = 0;
static time_t predicted_internal_uptime_time = 0;

static void predicted_port_free(predicted_port_t *pp)
{
    if (!pp)
        return;
    // Balances the addition in add_predicted_port, so entries must be released through this
    // function or the total drifts.
    rephist_total_alloc -= sizeof(predicted_port_t);
    mox_free(pp);
}

void predicted_ports_free_all(void)
{
    if (predicted_ports_list) {
        SMARTLIST_FOREACH(predicted_ports_list, predicted_port_t *, pp, predicted_port_free(pp));
        smartlist_free(predicted_ports_list);
    }
    predicted_ports_list = nullptr;
    // Zero makes the next rep_hist_get_predicted_internal start a new period of prediction.
    predicted_internal_time = predicted_internal_uptime_time = 0;
}

void predicted_ports_init(time_t now)
{
    predicted_ports_free_all();
    predicted_ports_list = smartlist_new();
    add_predicted_port(now, 80);
}

/* The port list; made empty when a caller comes before start-up made it (the one-shot
 * commands and tests that run parts of the daemon). */
static smartlist_t *ports_list(void)
{
    if (!predicted_ports_list)
        predicted_ports_list = smartlist_new();
    return predicted_ports_list;
}

// Does not look for an existing entry of the same port; rep_hist_note_used_port searches first and
// comes here only when it finds none.
void add_predicted_port(time_t now, uint16_t port)
{
    auto *pp = static_cast<predicted_port_t *>(mox_malloc_zero(sizeof(predicted_port_t)));
    pp->port = port;
    pp->time = now;
    rephist_total_alloc += sizeof(predicted_port_t);
    smartlist_add(ports_list(), pp);
}

void rep_hist_note_used_port(time_t now, uint16_t port)
{
    if (!port)
        return;
    SMARTLIST_FOREACH_BEGIN(ports_list(), predicted_port_t *, pp)
    {
        if (pp->port == port) {
            pp->time = now;
            return;
        }
    }
    SMARTLIST_FOREACH_END(pp);
    add_predicted_port(now, port);
}

void rep_hist_note_used_resolve(time_t now)
{
    rep_hist_note_used_port(now, 80);
}

static time_t relevance_time(void)
{
    return get_options()->PredictedPortsRelevanceTime;
}

smartlist_t *rep_hist_get_predicted_ports(time_t now)
{
    // Called only for its side effect: the loop below reads the static pointer directly and needs
    // a list there.
    ports_list();
    smartlist_t *out = smartlist_new();
    const time_t horizon = relevance_time();
    SMARTLIST_FOREACH_BEGIN(predicted_ports_list, predicted_port_t *, pp)
    {
        // The last second still counts: with a horizon of 3600, a port used at 1000 is kept at
        // 4600 and dropped at 4601.
        if (pp->time + horizon < now) {
            log_debug(LD_CIRC, "Expiring predicted port %d", pp->port);
            predicted_port_free(pp);
            SMARTLIST_DEL_CURRENT(predicted_ports_list, pp);
            continue;
        }
        // Each number gets its own allocation, so the caller's items outlive the entries they were
        // copied from.
        auto *port = static_cast<uint16_t *>(mox_malloc(sizeof(uint16_t)));
        *port = pp->port;
        smartlist_add(out, port);
    }
    SMARTLIST_FOREACH_END(pp);
    return out;
}

void rep_hist_remove_predicted_ports(const smartlist_t *rmv_ports)
{
    ports_list();
    // One bit for each uint16_t value, 0 to 65535, hence the + 1; each list is then walked once
    // instead of searching one for every item of the other.
    bitarray_t *remove = bitarray_init_zero(UINT16_MAX + 1);
    SMARTLIST_FOREACH(rmv_ports, const uint16_t *, p, bitarray_set(remove, *p));
    SMARTLIST_FOREACH_BEGIN(predicted_ports_list, predicted_port_t *, pp)
    {
        if (bitarray_is_set(remove, pp->port)) {
            predicted_port_free(pp);
            SMARTLIST_DEL_CURRENT(predicted_ports_list, pp);
        }
    }
    SMARTLIST_FOREACH_END(pp);
    bitarray_free_(remove);
}

void rep_hist_note_used_internal(time_t now, int need_uptime, int need_capacity)
{
    (void)need_capacity; /* capacity is always predicted together with an internal circuit */
    predicted_internal_time = now;
    // A need without uptime leaves the older uptime wish to expire by itself.
    if (need_uptime)
        predicted_internal_uptime_time = now;
}

int rep_hist_get_predicted_internal(time_t now, int *need_uptime, int *need_capacity)
{
    if (!predicted_internal_time) {
        /* A fresh process builds internal circuits ahead for a while, as it does for port 80. */
        predicted_internal_time = now;
        predicted_internal_uptime_time = now;
    }
    const time_t horizon = relevance_time();
    if (predicted_internal_time + horizon < now)
        return 0;
    // With a horizon of 3600, internal use at 5000 and uptime last needed at 1000, a call at 5000
    // returns 1 but leaves *need_uptime untouched, so the caller must initialize it.
    if (predicted_internal_uptime_time + horizon >= now)
        *need_uptime = 1;
    *need_capacity = 1;
    return 1;
}

int any_predicted_circuits(time_t now)
{
    // Counts entries without checking their age, so an expired port still answers yes until
    // rep_hist_get_predicted_ports removes it.
    return (predicted_ports_list && smartlist_len(predicted_ports_list)) ||
           predicted_internal_time + relevance_time() >= now;
}

int rep_hist_circbuilding_dormant(time_t now)
{
    if (any_predicted_circuits(now))
        return 0;
    const or_options_t *options = get_options();
    // On a relay, one unfinished check is enough to keep circuit building awake.
    if (server_mode(options) &&
        (!history_orport_reachable(options) || !history_enough_testing_circs() ||
         !history_dirport_reachable(options)))
        return 0;
    return 1;
}
