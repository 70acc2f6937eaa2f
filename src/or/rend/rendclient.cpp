#define RENDCLIENT_PRIVATE
#include "or/rend/rendclient.h"

#include <cstring>
#include <ctime>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendcache.h"
#include "or/rend/rendcommon.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"


/* interim: the client keeps no descriptors yet, so there is no introduction point to drop. */
void rend_client_report_intro_point_failure(extend_info_t *failed_intro, rend_data_t *rend_data,
                                            unsigned int failure_type)
{
    (void)failed_intro;
    (void)rend_data;
    (void)failure_type;
}

/* ---- Descriptor fetches ---- */

namespace
{

rend_client_hooks_t client_hooks = {};

/* "<base32 hsdir identity><base32 descriptor id>" -> owned time_t: when that directory was last
 * asked for that id. Made on first use. */
strmap_t *last_hid_serv_requests_ = nullptr;

strmap_t *get_last_hid_serv_requests(void)
{
    if (!last_hid_serv_requests_)
        last_hid_serv_requests_ = strmap_new();
    return last_hid_serv_requests_;
}

constexpr size_t LAST_HID_SERV_REQUEST_KEY_LEN = REND_DESC_ID_V2_LEN_BASE32 * 2;

/* Drops the history entries older than the re-request period. */
void directory_clean_last_hid_serv_requests(time_t now)
{
    const time_t cutoff = now - REND_HID_SERV_DIR_REQUERY_PERIOD;
    strmap_t *map = get_last_hid_serv_requests();
    STRMAP_FOREACH_MODIFY(map, key, time_t *, when)
    {
        if (*when < cutoff) {
            mox_free(when);
            MAP_DEL_CURRENT(key);
        }
    }
    STRMAP_FOREACH_END;
}

/* Picks one responsible directory for desc_id that was not asked recently, or null (logged). */
const routerstatus_t *pick_hsdir(const char *desc_id, const char *desc_id_base32)
{
    const time_t now = time(nullptr);
    const or_options_t *options = get_options();
    smartlist_t *responsible = smartlist_new();
    (void)hid_serv_get_responsible_directories(responsible, desc_id);
    directory_clean_last_hid_serv_requests(now);

    smartlist_t *usable = smartlist_new();
    int n_excluded = 0;
    for (const routerstatus_t *dir : smartlist_items<const routerstatus_t>(responsible)) {
        const time_t last = lookup_last_hid_serv_request(dir, desc_id_base32, 0, 0);
        const node_t *node = node_get_by_id(dir->identity_digest);
        if (last + REND_HID_SERV_DIR_REQUERY_PERIOD >= now || !node || !node_has_descriptor(node))
            continue;
        if (routerset_contains_node(options->ExcludeNodes, node)) {
            ++n_excluded;
            continue;
        }
        smartlist_add(usable, const_cast<routerstatus_t *>(dir));
    }
    const routerstatus_t *picked = nullptr;
    if (smartlist_len(usable))
        picked = smartlist_get_as<const routerstatus_t>(usable,
                                                        crypto_rand_int(smartlist_len(usable)));
    else if (n_excluded && !options->StrictNodes) {
        /* Nothing else is left: an excluded directory is better than none. */
        smartlist_t *candidates = smartlist_new();
        for (const routerstatus_t *dir : smartlist_items<const routerstatus_t>(responsible)) {
            const time_t last = lookup_last_hid_serv_request(dir, desc_id_base32, 0, 0);
            const node_t *node = node_get_by_id(dir->identity_digest);
            if (last + REND_HID_SERV_DIR_REQUERY_PERIOD < now && node && node_has_descriptor(node))
                smartlist_add(candidates, const_cast<routerstatus_t *>(dir));
        }
        picked = smartlist_get_as<const routerstatus_t>(
            candidates, crypto_rand_int(smartlist_len(candidates)));
        smartlist_free(candidates);
    }
    smartlist_free(usable);
    smartlist_free(responsible);
    if (!picked) {
        log_info(LD_REND, "Could not pick one of the responsible hidden service directories, "
                          "because we requested them all recently without success.");
        if (options->StrictNodes && n_excluded)
            log_warn(LD_REND, "Could not pick a hidden service directory for the requested "
                              "hidden service: they are all either down or excluded, and "
                              "StrictNodes is set.");
        return nullptr;
    }
    (void)lookup_last_hid_serv_request(picked, desc_id_base32, now, 1);
    return picked;
}

const char *auth_type_name(rend_auth_type_t type)
{
    switch (type) {
    case REND_BASIC_AUTH:
        return "basic";
    case REND_STEALTH_AUTH:
        return "stealth";
    case REND_NO_AUTH:
        break;
    }
    return "no";
}

/* Forgets the history of the descriptor id unless it is all zero. */
void purge_desc_id_if_set(const char *desc_id)
{
    if (!mox_mem_is_zero(desc_id, DIGEST_LEN))
        purge_hid_serv_from_last_hid_serv_requests(desc_id);
}

} // namespace

void rend_client_set_hooks(const rend_client_hooks_t *hooks)
{
    client_hooks = hooks ? *hooks : rend_client_hooks_t{};
}

time_t lookup_last_hid_serv_request(const routerstatus_t *hs_dir, const char *desc_id_base32,
                                    time_t now, int set)
{
    char key[LAST_HID_SERV_REQUEST_KEY_LEN + 1];
    base32_encode(key, REND_DESC_ID_V2_LEN_BASE32 + 1, hs_dir->identity_digest, DIGEST_LEN);
    strlcpy(key + REND_DESC_ID_V2_LEN_BASE32, desc_id_base32, REND_DESC_ID_V2_LEN_BASE32 + 1);
    strmap_t *map = get_last_hid_serv_requests();
    if (set) {
        auto *when = static_cast<time_t *>(mox_malloc(sizeof(time_t)));
        *when = now;
        mox_free_(strmap_set(map, key, when));
        return now;
    }
    const auto *when = static_cast<const time_t *>(strmap_get(map, key));
    return when ? *when : 0;
}

int rend_client_n_last_hid_serv_requests(void)
{
    return last_hid_serv_requests_ ? strmap_size(last_hid_serv_requests_) : 0;
}

void purge_hid_serv_from_last_hid_serv_requests(const char *desc_id)
{
    char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
    base32_encode(desc_id_base32, sizeof(desc_id_base32), desc_id, DIGEST_LEN);
    strmap_t *map = get_last_hid_serv_requests();
    STRMAP_FOREACH_MODIFY(map, key, time_t *, when)
    {
        if (strlen(key) == LAST_HID_SERV_REQUEST_KEY_LEN &&
            !strcmp(key + REND_DESC_ID_V2_LEN_BASE32, desc_id_base32)) {
            mox_free(when);
            MAP_DEL_CURRENT(key);
        }
    }
    STRMAP_FOREACH_END;
}

void rend_client_purge_last_hid_serv_requests(void)
{
    if (!last_hid_serv_requests_)
        return;
    log_info(LD_REND, "Purging client last-HS-desc-request-time table");
    strmap_free(last_hid_serv_requests_, mox_free_);
}

int directory_get_from_hs_dir(const char *desc_id, rend_data_t *rend_query,
                              const routerstatus_t *rs_hsdir)
{
    mox_assert(desc_id);
    mox_assert(rend_query);
    char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
    base32_encode(desc_id_base32, sizeof(desc_id_base32), desc_id, DIGEST_LEN);
    const routerstatus_t *hs_dir = rs_hsdir ? rs_hsdir : pick_hsdir(desc_id, desc_id_base32);
    if (!hs_dir)
        return 0;
    if (!rend_query->hsdirs_fp)
        rend_query->hsdirs_fp = smartlist_new();
    smartlist_add(rend_query->hsdirs_fp, mox_memdup(hs_dir->identity_digest, DIGEST_LEN));
    directory_initiate_command_routerstatus_rend(hs_dir, DIR_PURPOSE_FETCH_HSDESC,
                                                 ROUTER_PURPOSE_GENERAL, DIRIND_ANONYMOUS,
                                                 desc_id_base32, nullptr, 0, 0, rend_query);
    log_info(LD_REND,
             "Sending fetch request for v2 descriptor for service '%s' with descriptor ID '%s', "
             "auth type %s, to hidden service directory %s",
             rend_query->onion_address, desc_id_base32, auth_type_name(rend_query->auth_type),
             routerstatus_describe(hs_dir));
    if (client_hooks.hs_desc_requested)
        client_hooks.hs_desc_requested(rend_query, hs_dir->identity_digest, desc_id_base32);
    return 1;
}

int fetch_v2_desc_by_descid(const char *desc_id, rend_data_t *rend_query, smartlist_t *hsdirs)
{
    if (!hsdirs)
        return directory_get_from_hs_dir(desc_id, rend_query, nullptr);
    for (const routerstatus_t *dir : smartlist_items<const routerstatus_t>(hsdirs))
        (void)directory_get_from_hs_dir(desc_id, rend_query, dir);
    return 0;
}

void rend_client_fetch_v2_desc(rend_data_t *query, smartlist_t *hsdirs)
{
    mox_assert(query);
    if (!query->onion_address[0]) {
        if (!mox_mem_is_zero(query->desc_id_fetch, DIGEST_LEN))
            (void)fetch_v2_desc_by_descid(query->desc_id_fetch, query, hsdirs);
        return;
    }
    /* The cookie only changes the ids of stealth-authorized services; the others publish
     * under the ids of the address alone. */
    const char *cookie = query->auth_type == REND_STEALTH_AUTH ? query->descriptor_cookie
                                                                : nullptr;
    const int first = crypto_rand_int(REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS);
    char descriptor_id[DIGEST_LEN];
    int sent = 0;
    for (int tries = 0; tries < REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS && !sent; ++tries) {
        const int replica = (first + tries) % REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS;
        if (rend_compute_v2_desc_id(descriptor_id, query->onion_address, cookie, time(nullptr),
                                    static_cast<uint8_t>(replica)) < 0)
            break;
        if (memcmp(descriptor_id, query->descriptor_id[replica], DIGEST_LEN)) {
            purge_desc_id_if_set(query->descriptor_id[replica]);
            memcpy(query->descriptor_id[replica], descriptor_id, DIGEST_LEN);
        }
        sent = fetch_v2_desc_by_descid(descriptor_id, query, hsdirs) > 0;
    }
    if (!sent)
        log_info(LD_REND, "Could not pick one of the responsible hidden service directories to "
                          "fetch descriptors, because we already tried them all unsuccessfully.");
    memwipe(descriptor_id, 0, sizeof(descriptor_id));
}

void rend_client_refetch_v2_renddesc(rend_data_t *rend_query)
{
    mox_assert(rend_query);
    if (!get_options()->FetchHidServDescriptors) {
        log_warn(LD_REND, "We received an onion address for a v2 rendezvous service descriptor, "
                          "but are not fetching service descriptors.");
        return;
    }
    rend_cache_entry_t *e = nullptr;
    if (rend_cache_lookup_entry(rend_query->onion_address, -1, &e) == 0 &&
        rend_client_any_intro_points_usable(e)) {
        log_info(LD_REND, "We would fetch a v2 rendezvous descriptor, but we already have a "
                          "usable descriptor here. Not fetching.");
        return;
    }
    log_debug(LD_REND, "Fetching v2 rendezvous descriptor for service %s",
              safe_str_client(rend_query->onion_address));
    rend_client_fetch_v2_desc(rend_query, nullptr);
}

void rend_client_cancel_descriptor_fetches(void)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array())) {
        if (conn->type != CONN_TYPE_DIR || conn->purpose != DIR_PURPOSE_FETCH_HSDESC ||
            conn->marked_for_close)
            continue;
        const rend_data_t *rd = TO_DIR_CONN(conn)->rend_data;
        if (!rd)
            log_warn(LD_BUG | LD_REND, "Marking for close dir conn fetching rendezvous "
                                       "descriptor for unknown service!");
        else
            log_debug(LD_REND, "Marking for close dir conn fetching rendezvous descriptor for "
                               "service %s",
                      safe_str_client(rd->onion_address));
        connection_mark_for_close(conn);
    }
}

int rend_client_any_intro_points_usable(const rend_cache_entry_t *entry)
{
    if (!entry || !entry->parsed || !entry->parsed->intro_nodes)
        return 0;
    const or_options_t *options = get_options();
    for (const rend_intro_point_t *ip :
         smartlist_items<const rend_intro_point_t>(entry->parsed->intro_nodes)) {
        if (ip->timed_out || !ip->extend_info)
            continue;
        if (options->StrictNodes &&
            routerset_contains_extendinfo(options->ExcludeNodes, ip->extend_info))
            continue;
        return 1;
    }
    return 0;
}

void rend_client_desc_trynow(const char *query)
{
    const time_t now = time(nullptr);
    for (connection_t *base : smartlist_items<connection_t>(get_connection_array())) {
        if (base->type != CONN_TYPE_AP || base->state != AP_CONN_STATE_RENDDESC_WAIT ||
            base->marked_for_close)
            continue;
        entry_connection_t *conn = TO_ENTRY_CONN(base);
        const rend_data_t *rd = ENTRY_TO_EDGE_CONN(conn)->rend_data;
        if (!rd || rend_cmp_service_ids(query, rd->onion_address))
            continue;
        rend_cache_entry_t *entry = nullptr;
        if (rend_cache_lookup_entry(rd->onion_address, -1, &entry) == 0 &&
            rend_client_any_intro_points_usable(entry)) {
            log_info(LD_REND, "Rend desc is usable. Launching circuits.");
            base->state = AP_CONN_STATE_CIRCUIT_WAIT;
            base->timestamp_created = base->timestamp_lastread = base->timestamp_lastwritten =
                now;
            connection_ap_mark_as_pending_circuit(conn);
        } else {
            log_notice(LD_REND, "Closing stream for '%s.onion': hidden service is unavailable "
                                "(try again later).",
                       safe_str_client(query));
            connection_mark_unattached_ap(conn, END_STREAM_REASON_RESOLVEFAILED);
            rend_client_note_connection_attempt_ended(rd);
        }
    }
}

void rend_client_note_connection_attempt_ended(const rend_data_t *rend_data)
{
    mox_assert(rend_data);
    if (!rend_data->onion_address[0]) {
        purge_desc_id_if_set(rend_data->desc_id_fetch);
        return;
    }
    rend_cache_entry_t *entry = nullptr;
    if (rend_cache_lookup_entry(rend_data->onion_address, -1, &entry) == 0 && entry &&
        entry->parsed && entry->parsed->intro_nodes) {
        for (rend_intro_point_t *ip : smartlist_items<rend_intro_point_t>(entry->parsed->intro_nodes))
            ip->timed_out = 0;
    }
    for (int replica = 0; replica < REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS; ++replica)
        purge_desc_id_if_set(rend_data->descriptor_id[replica]);
    log_info(LD_REND, "Connection attempt for %s has ended; cleaning up temporary state.",
             safe_str_client(rend_data->onion_address));
}

int rend_client_store_fetched_desc(const char *desc, const char *desc_id_base32,
                                   const rend_data_t *rend_query, char *service_id_out)
{
    rend_cache_entry_t *entry = nullptr;
    if (rend_cache_store_v2_desc_as_client(desc, desc_id_base32, rend_query, &entry) < 0 ||
        !entry || !entry->parsed || !entry->parsed->pk)
        return -1;
    return rend_get_service_id(entry->parsed->pk, service_id_out) < 0 ? -1 : 0;
}

void rend_client_purge_state(void)
{
    rend_cache_purge();
    rend_cache_failure_purge();
    rend_client_cancel_descriptor_fetches();
    rend_client_purge_last_hid_serv_requests();
}
