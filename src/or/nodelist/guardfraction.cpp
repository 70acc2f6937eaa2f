/*
 * Decides whether guard fractions count, with a set local option winning over the consensus, and
 * splits a relay's bandwidth accordingly.
 */
#include "or/nodelist/guardfraction.h"

#include "common/util.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"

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
    // 1001 at 25 percent gives 250.25, rounded to 250, and leaves 751; subtracting keeps the sum
    // exact.
    const int guard_bw = (int)mox_llround(bandwidth * (guardfraction_percentage / 100.0));
    out->guard_bw = guard_bw;
    out->non_guard_bw = bandwidth - guard_bw;
}
