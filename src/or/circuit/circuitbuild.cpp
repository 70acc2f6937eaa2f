#include "or/circuit/circuitbuild.h"

#include "common/log.h"
#include "common/crypto/crypto_rsa.h"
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

/* interim: no circuit waits for a channel yet (circuits are not built), so there is none to
 * move on or fail. */
void circuit_n_chan_done(channel_t *chan, int status, int close_origin_circuits)
{
    (void)chan;
    (void)status;
    (void)close_origin_circuits;
}

/* interim: the relay history does not record circuit extends yet. */
void circuit_rep_hist_note_result(origin_circuit_t *circ)
{
    (void)circ;
}

/* interim: logs the number of hops only; the names of the hops come with path selection. */
void circuit_log_path(int severity, log_domain_mask_t domain, origin_circuit_t *circ)
{
    int n = 0;
    if (circ->cpath) {
        const crypt_path_t *hop = circ->cpath;
        do {
            ++n;
            hop = hop->next;
        } while (hop && hop != circ->cpath);
    }
    log_fn(severity, domain, "circ (length %d): the hops are not named yet", n);
}

void extend_info_free_(extend_info_t *info)
{
    if (!info)
        return;
    crypto_pk_free(info->onion_key);
    mox_free_(info);
}
