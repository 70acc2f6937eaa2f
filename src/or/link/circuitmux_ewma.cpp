#define CIRCUITMUX_EWMA_PRIVATE
#include "or/link/circuitmux_ewma.h"

#include <cmath>
#include <cstdint>

#include "common/log.h"
#include "or/nodelist/networkstatus.h"

/* Half-lives at or below this switch EWMA off. */
#define EWMA_EPSILON 0.00001
/* Seconds per EWMA tick. */
#define EWMA_TICK_LEN 10
/* The natural logarithm of one half. */
#define LOG_ONEHALF -0.69314718055994529

const circuitmux_policy_t ewma_policy = {0x2fd8b16au, "EWMA"};

static int ewma_enabled = 0;
static double ewma_scale_factor = 0.1;

int cell_ewma_enabled(void)
{
    return ewma_enabled;
}

double cell_ewma_get_scale_factor(void)
{
    return ewma_scale_factor;
}

void cell_ewma_set_scale_factor(const or_options_t *options, const networkstatus_t *consensus)
{
    double halflife;
    const char *source;
    if (options && options->CircuitPriorityHalflife >= EWMA_EPSILON) {
        halflife = options->CircuitPriorityHalflife;
        source = "CircuitPriorityHalflife in configuration";
    } else {
        int32_t halflife_ms =
            networkstatus_get_param(consensus, "CircuitPriorityHalflifeMsec", -1, -1, INT32_MAX);
        if (halflife_ms >= 0) {
            halflife = halflife_ms / 1000.0;
            source = "CircuitPriorityHalflifeMsec in consensus";
        } else {
            halflife = 0.0;
            source = "Default value";
        }
    }
    if (halflife <= EWMA_EPSILON) {
        ewma_enabled = 0;
        log_info(LD_OR, "Disabled cell_ewma algorithm because of value in %s", source);
        return;
    }
    ewma_scale_factor = exp(LOG_ONEHALF / (halflife / EWMA_TICK_LEN));
    ewma_enabled = 1;
    log_info(LD_OR,
             "Enabled cell_ewma algorithm because of value in %s; scale factor is %f per "
             "%d seconds",
             source, ewma_scale_factor, EWMA_TICK_LEN);
}
