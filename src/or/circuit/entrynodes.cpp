#include "or/circuit/entrynodes.h"

#include "common/log.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/nodelist/networkstatus.h"

static int should_add_entry_nodes = 0;

/* interim: there are no guards yet. */
void entry_guards_compute_status(const or_options_t *options, time_t now)
{
    (void)options;
    (void)now;
}

/* interim: the state record's layout is not known here yet; no guard is read. */
int entry_guards_parse_state(or_state_t *state, int set, char **msg)
{
    (void)state;
    (void)set;
    *msg = nullptr;
    return 0;
}

/* interim: the guard list never changes yet, so nothing is written. */
void entry_guards_update_state(or_state_t *state)
{
    (void)state;
}

void entry_nodes_should_be_added(void)
{
    log_info(LD_CIRC, "EntryNodes config option set. Putting configured relays at the front of "
                      "the entry guard list.");
    should_add_entry_nodes = 1;
}

void entry_guards_free_all(void)
{
    should_add_entry_nodes = 0;
}

/* interim: there are no guards yet, so no status is kept. */
int entry_guard_register_connect_status(const char *digest, int succeeded, int mark_relay_status,
                                        time_t now)
{
    (void)digest;
    (void)succeeded;
    (void)mark_relay_status;
    (void)now;
    return 0;
}

int should_apply_guardfraction(const networkstatus_t *ns)
{
    const or_options_t *options = get_options();
    if (options->UseGuardFraction != -1)
        return options->UseGuardFraction;
    return networkstatus_get_param(ns, "UseGuardFraction", 0, 0, 1);
}

void guard_get_guardfraction_bandwidth(guardfraction_bandwidth_t *out, int bandwidth,
                                       uint32_t guardfraction_percentage)
{
    mox_assert(guardfraction_percentage <= 100);
    const int guard_bw = (int)mox_llround(bandwidth * (guardfraction_percentage / 100.0));
    out->guard_bw = guard_bw;
    out->non_guard_bw = bandwidth - guard_bw;
}
