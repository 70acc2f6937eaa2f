#include "or/circuit/circuitbuild.h"

#include "common/log.h"
#include "or/relay/router.h"

/* interim: hop keys and cell queues do not exist yet; every answer fails. */
int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell, const char *keys,
                     size_t keys_len, const uint8_t *rend_circ_nonce)
{
    (void)circ;
    (void)created_cell;
    (void)keys;
    (void)keys_len;
    (void)rend_circ_nonce;
    return -1;
}

/* interim: only logs; there are no circuits whose timing could be reset. */
void circuit_note_clock_jumped(int seconds)
{
    log_notice(LD_GENERAL,
               "Your system clock just jumped %d seconds %s; assuming established "
               "circuits no longer work.",
               seconds >= 0 ? seconds : -seconds, seconds >= 0 ? "forward" : "backward");
}

/* interim: without a descriptor there is nothing to test. */
void inform_testing_reachability(void)
{
    if (!router_get_my_routerinfo())
        return;
}
