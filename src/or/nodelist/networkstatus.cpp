#include "or/nodelist/networkstatus.h"

#include <climits>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/nodelist/routerlist.h"

/* interim: consensus documents are not downloaded or parsed yet. */
networkstatus_t *networkstatus_get_latest_consensus(void)
{
    return nullptr;
}

/* The value of name in a list of "key=value" texts, clipped to [min_val, max_val] with a
 * warning; default_val when absent. */
static int32_t get_param_from_list(const smartlist_t *params, const char *name, int32_t default_val,
                                   int32_t min_val, int32_t max_val, const char *too_small,
                                   const char *too_large)
{
    int32_t res = default_val;
    if (params) {
        const size_t name_len = strlen(name);
        for (const char *p : smartlist_items<const char>(params)) {
            if (strncmp(p, name, name_len) != 0 || p[name_len] != '=')
                continue;
            int ok = 0;
            const long v = mox_parse_long(p + name_len + 1, 10, INT32_MIN, INT32_MAX, &ok, nullptr);
            if (!ok)
                continue;
            res = (int32_t)v;
            if (res < min_val) {
                log_warn(LD_DIR, too_small, name, res, min_val);
                res = min_val;
            } else if (res > max_val) {
                log_warn(LD_DIR, too_large, name, res, max_val);
                res = max_val;
            }
            return res;
        }
    }
    if (res < min_val)
        return min_val;
    if (res > max_val)
        return max_val;
    return res;
}

/* interim: without a current consensus, a null ns means the defaults. */
int32_t networkstatus_get_param(const networkstatus_t *ns, const char *param_name,
                                int32_t default_val, int32_t min_val, int32_t max_val)
{
    if (!ns)
        ns = networkstatus_get_latest_consensus();
    return get_param_from_list(ns ? ns->net_params : nullptr, param_name, default_val, min_val,
                               max_val,
                               "Consensus parameter %s is too small. Got %d, raising to %d.",
                               "Consensus parameter %s is too large. Got %d, capping to %d.");
}

int32_t networkstatus_get_weight_scale_param(const networkstatus_t *ns)
{
    return networkstatus_get_param(ns, "bwweightscale", BW_WEIGHT_SCALE, 1, INT32_MAX);
}

int32_t networkstatus_get_bw_weight(const networkstatus_t *ns, const char *weight_name,
                                    int32_t default_val)
{
    if (!ns)
        ns = networkstatus_get_latest_consensus();
    if (!ns || !ns->weight_params)
        return default_val;
    const int32_t scale = networkstatus_get_weight_scale_param(ns);
    int32_t v = get_param_from_list(ns->weight_params, weight_name, default_val, -1, INT32_MAX,
                                    "Consensus weight %s is too small. Got %d, raising to %d.",
                                    "Consensus weight %s is too large. Got %d, capping to %d.");
    if (v > scale) {
        log_warn(LD_DIR, "Value of consensus weight %s was too large, capping to %d", weight_name,
                 scale);
        v = scale;
    }
    return v;
}

const char *networkstatus_get_flavor_name(consensus_flavor_t flav)
{
    switch (flav) {
    case FLAV_NS:
        return "ns";
    case FLAV_MICRODESC:
        return "microdesc";
    }
    return "??";
}

int networkstatus_parse_flavor_name(const char *flavname)
{
    if (!strcmp(flavname, "ns"))
        return FLAV_NS;
    if (!strcmp(flavname, "microdesc"))
        return FLAV_MICRODESC;
    return -1;
}

networkstatus_voter_info_t *networkstatus_get_voter_by_id(networkstatus_t *ns, const char *identity)
{
    if (!ns || !ns->voters)
        return nullptr;
    for (networkstatus_voter_info_t *v : smartlist_items<networkstatus_voter_info_t>(ns->voters)) {
        if (fast_memeq(v->identity_digest, identity, DIGEST_LEN))
            return v;
    }
    return nullptr;
}

void document_signature_free_(document_signature_t *sig)
{
    if (!sig)
        return;
    mox_free(sig->signature);
    mox_free(sig);
}

document_signature_t *document_signature_dup(const document_signature_t *sig)
{
    auto *r = static_cast<document_signature_t *>(mox_memdup(sig, sizeof(*sig)));
    if (r->signature)
        r->signature = static_cast<char *>(mox_memdup(sig->signature, sig->signature_len));
    return r;
}

void routerstatus_free_(routerstatus_t *rs)
{
    if (!rs)
        return;
    mox_free(rs->exitsummary);
    mox_free(rs);
}

void vote_routerstatus_free_(vote_routerstatus_t *rs)
{
    if (!rs)
        return;
    mox_free(rs->version);
    mox_free(rs->status.exitsummary);
    for (vote_microdesc_hash_t *h = rs->microdesc; h;) {
        vote_microdesc_hash_t *next = h->next;
        mox_free(h->microdesc_hash_line);
        mox_free(h);
        h = next;
    }
    mox_free(rs);
}

/* Frees a list of strings and the strings. */
static void free_string_list(smartlist_t *sl)
{
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, c, mox_free(c));
    smartlist_free(sl);
}

void networkstatus_vote_free_(networkstatus_t *ns)
{
    if (!ns)
        return;
    mox_free(ns->client_versions);
    mox_free(ns->server_versions);
    free_string_list(ns->known_flags);
    free_string_list(ns->weight_params);
    free_string_list(ns->net_params);
    free_string_list(ns->supported_methods);
    free_string_list(ns->package_lines);
    if (ns->voters) {
        for (networkstatus_voter_info_t *v :
             smartlist_items<networkstatus_voter_info_t>(ns->voters)) {
            mox_free(v->nickname);
            mox_free(v->address);
            mox_free(v->contact);
            if (v->sigs) {
                SMARTLIST_FOREACH(v->sigs, document_signature_t *, sig,
                                  document_signature_free(sig));
                smartlist_free(v->sigs);
            }
            mox_free(v);
        }
        smartlist_free(ns->voters);
    }
    authority_cert_free(ns->cert);
    if (ns->routerstatus_list) {
        if (ns->type == NS_TYPE_CONSENSUS) {
            SMARTLIST_FOREACH(ns->routerstatus_list, routerstatus_t *, rs, routerstatus_free(rs));
        } else {
            SMARTLIST_FOREACH(ns->routerstatus_list, vote_routerstatus_t *, rs,
                              vote_routerstatus_free(rs));
        }
        smartlist_free(ns->routerstatus_list);
    }
    if (ns->desc_digest_map)
        digestmap_free_(ns->desc_digest_map, nullptr);
    memwipe(ns, 11, sizeof(*ns));
    mox_free(ns);
}

/* interim: without downloads the process never leaves bootstrapping. */
int networkstatus_consensus_is_bootstrapping(time_t now)
{
    (void)now;
    return 1;
}

/* interim: the bridge authority's statuses are not built yet. */
void networkstatus_dump_bridge_status_to_file(time_t now)
{
    (void)now;
}

/* interim: no download is scheduled yet. */
void update_consensus_networkstatus_fetch_time(time_t now)
{
    (void)now;
}

/* interim: directory requests cannot be made yet. */
void update_networkstatus_downloads(time_t now)
{
    (void)now;
}

/* interim: no cached consensus is read yet; start-up goes on without one. */
int router_reload_consensus_networkstatus(void)
{
    return 0;
}

/* interim: bridge descriptors and transport proxies are not tracked yet, so a bridge user
 * always waits. */
int should_delay_dir_fetches(const or_options_t *options, const char **msg_out)
{
    if (msg_out)
        *msg_out = nullptr;
    if (options->DisableNetwork) {
        if (msg_out)
            *msg_out = "DisableNetwork is set.";
        log_info(LD_DIR, "Delaying dir fetches (DisableNetwork is set)");
        return 1;
    }
    if (options->UseBridges) {
        if (msg_out)
            *msg_out = "No running bridges";
        log_info(LD_DIR, "Delaying dir fetches (no running bridges known)");
        return 1;
    }
    return 0;
}

void networkstatus_free_all(void) {}
