#include "or/circuit/circuitbuild.h"

#include <cstring>
#include <utility>

#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/entrynodes.h"
#include "or/circuit/onion.h"
#include "or/config/config.h"
#include "or/link/cell_queue.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/nodelist.h"
#include "or/relay/router.h"

int circuit_init_cpath_crypto(crypt_path_t *cpath, const char *key_data, int reverse)
{
    mox_assert(cpath);
    mox_assert(key_data);
    mox_assert(!(cpath->f_crypto || cpath->b_crypto || cpath->f_digest || cpath->b_digest));

    crypto_digest_t *f_digest = crypto_digest_new();
    crypto_digest_add_bytes(f_digest, key_data, DIGEST_LEN);
    crypto_digest_t *b_digest = crypto_digest_new();
    crypto_digest_add_bytes(b_digest, key_data + DIGEST_LEN, DIGEST_LEN);
    crypto_cipher_t *f_crypto = crypto_cipher_new(key_data + 2 * DIGEST_LEN);
    crypto_cipher_t *b_crypto = crypto_cipher_new(key_data + 2 * DIGEST_LEN + CIPHER_KEY_LEN);
    if (!f_crypto || !b_crypto) {
        log_warn(LD_BUG, !f_crypto ? "Forward cipher initialization failed."
                                   : "Backward cipher initialization failed.");
        crypto_cipher_free(f_crypto);
        crypto_cipher_free(b_crypto);
        crypto_digest_free(f_digest);
        crypto_digest_free(b_digest);
        return -1;
    }
    if (reverse) {
        std::swap(f_digest, b_digest);
        std::swap(f_crypto, b_crypto);
    }
    cpath->f_digest = f_digest;
    cpath->b_digest = b_digest;
    cpath->f_crypto = f_crypto;
    cpath->b_crypto = b_crypto;
    return 0;
}

int onionskin_answer(or_circuit_t *circ, const created_cell_t *created_cell, const char *keys,
                     size_t keys_len, const uint8_t *rend_circ_nonce)
{
    mox_assert(circ);
    mox_assert(created_cell);
    mox_assert(keys);
    mox_assert(keys_len == CPATH_KEY_MATERIAL_LEN);
    mox_assert(rend_circ_nonce);

    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    if (created_cell_format(&cell, created_cell) < 0) {
        log_warn(LD_BUG, "couldn't format created cell (type=%d, len=%d)",
                 (int)created_cell->cell_type, (int)created_cell->handshake_len);
        return -1;
    }
    cell.circ_id = circ->p_circ_id;
    if (!circ->p_chan) {
        /* The previous hop left while the answer was computed; nobody waits for it. */
        log_info(LD_OR, "No previous channel left to answer on.");
        return -1;
    }

    crypt_path_t tmp_cpath;
    memset(&tmp_cpath, 0, sizeof(tmp_cpath));
    tmp_cpath.magic = CRYPT_PATH_MAGIC;
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
    /* The digest seeds are key material: they are not logged. */
    if (circuit_init_cpath_crypto(&tmp_cpath, keys, 0) < 0) {
        log_warn(LD_BUG, "Circuit initialization failed");
        return -1;
    }
    circ->n_digest = tmp_cpath.f_digest;
    circ->n_crypto = tmp_cpath.f_crypto;
    circ->p_digest = tmp_cpath.b_digest;
    circ->p_crypto = tmp_cpath.b_crypto;
    memwipe(&tmp_cpath, 0, sizeof(tmp_cpath));

    memcpy(circ->rend_circ_nonce, rend_circ_nonce, DIGEST_LEN);
    circ->is_first_hop = created_cell->cell_type == CELL_CREATED_FAST;

    append_cell_to_circuit_queue(circ, circ->p_chan, &cell, CELL_DIRECTION_IN, 0);
    log_debug(LD_CIRC, "Finished sending '%s' cell.",
              circ->is_first_hop ? "created_fast" : "created");
    /* interim: the relay's reachability is not tracked yet, so a CREATE from outside is not
     * noted as proof that the ORPort is reachable. */
    memwipe(&cell, 0, sizeof(cell));
    return 0;
}

int circuit_finish_handshake(origin_circuit_t *circ, const created_cell_t *reply)
{
    mox_assert(circ);
    mox_assert(reply);
    /* interim: path-bias accounting does not count build attempts yet. */
    crypt_path_t *hop = circ->cpath;
    mox_assert(hop);
    if (hop->state != CPATH_STATE_AWAITING_KEYS) {
        do {
            hop = hop->next;
        } while (hop != circ->cpath && hop->state == CPATH_STATE_OPEN);
        if (hop == circ->cpath) {
            log_fn(get_options()->ProtocolWarnings ? LOG_WARN : LOG_INFO, LD_PROTOCOL,
                   "got extended when circ already built? Closing.");
            return -END_CIRC_REASON_MOXPROTOCOL;
        }
    }
    mox_assert(hop->state == CPATH_STATE_AWAITING_KEYS);

    uint8_t keys[CPATH_KEY_MATERIAL_LEN];
    const char *msg = nullptr;
    if (onion_skin_client_handshake(hop->handshake_state.tag, &hop->handshake_state, reply->reply,
                                    reply->handshake_len, keys, sizeof(keys),
                                    reinterpret_cast<uint8_t *>(hop->rend_circ_nonce), &msg) < 0) {
        if (msg)
            log_warn(LD_CIRC, "onion_skin_client_handshake failed: %s", msg);
        memwipe(keys, 0, sizeof(keys));
        return -END_CIRC_REASON_MOXPROTOCOL;
    }
    onion_handshake_state_release(&hop->handshake_state);
    const int r = circuit_init_cpath_crypto(hop, reinterpret_cast<const char *>(keys), 0);
    memwipe(keys, 0, sizeof(keys));
    if (r < 0)
        return -END_CIRC_REASON_MOXPROTOCOL;
    hop->state = CPATH_STATE_OPEN;
    log_info(LD_CIRC, "Finished building circuit hop:");
    circuit_log_path(LOG_INFO, LD_CIRC, circ);
    /* interim: controllers are not told of the new hop yet. */
    return 0;
}

/* interim: circuits are not extended yet; a circuit whose hops are all open is completed. */
int circuit_send_next_onion_skin(origin_circuit_t *circ)
{
    mox_assert(circ);
    crypt_path_t *hop = circ->cpath;
    if (hop) {
        do {
            if (hop->state != CPATH_STATE_OPEN) {
                log_info(LD_CIRC, "Extending a circuit is not supported yet.");
                return -END_CIRC_REASON_INTERNAL;
            }
            hop = hop->next;
        } while (hop && hop != circ->cpath);
    }
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
    log_info(LD_CIRC, "circuit built!");
    return 0;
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

/* interim: path selection is not built yet; this gives a bandwidth-weighted running Guard relay
 * with a descriptor that is not already a guard and not in ExcludeNodes, without the rules for
 * the chosen exit, its family and the build state's needs. */
const node_t *choose_good_entry_server(uint8_t purpose, cpath_build_state_t *state)
{
    const or_options_t *options = get_options();
    if (state && options->UseEntryGuards &&
        (purpose != CIRCUIT_PURPOSE_TESTING || options->BridgeRelay))
        return choose_random_entry(state);
    smartlist_t *excluded = smartlist_new();
    if (options->UseEntryGuards) {
        for (node_t *node : smartlist_items<node_t>(nodelist_get_list())) {
            if (node->using_as_guard)
                smartlist_add(excluded, node);
        }
    }
    const node_t *choice =
        router_choose_random_node(excluded, options->ExcludeNodes, CRN_NEED_GUARD | CRN_NEED_DESC);
    smartlist_free(excluded);
    return choice;
}
