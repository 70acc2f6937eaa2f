/*
 * Client half of a v2 hidden service connection, from finding the descriptor to a joined
 * rendezvous circuit. A fetch computes descriptor ids, picks a responsible directory not asked
 * lately and launches the request; rend_client_desc_trynow then moves waiting streams on to
 * circuit building or closes them. One circuit establishes a rendezvous point, another carries
 * INTRODUCE1 to an introduction point, and RENDEZVOUS2 supplies the keys of the last hop. Circuit
 * purposes order these steps: a handler checks the purpose it expects and sets the one the next
 * handler needs. The parts share the descriptor cache, the per-directory request history and the
 * stream states, and a failed introduction point leads to another point or a new fetch.
 */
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
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/history/rephist.h"
#include "or/rend/rend_msg.h"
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


/* ---- Descriptor fetches ---- */

namespace
{

// Callbacks held by value. The zero state has no callback set, so a call site has to test the
// pointer before calling it.
rend_client_hooks_t client_hooks = {};

/* "<base32 hsdir identity><base32 descriptor id>" -> owned time_t: when that directory was last
 * asked for that id. Made on first use. */
strmap_t *last_hid_serv_requests_ = nullptr;

// Code that reads or writes entries goes through here and so gets a map. The entry count and the
// full purge look at the pointer itself, so that neither creates an empty table.
strmap_t *get_last_hid_serv_requests(void)
{
    if (!last_hid_serv_requests_)
        last_hid_serv_requests_ = strmap_new();
    return last_hid_serv_requests_;
}

// Both halves have the same length because both encode a digest of DIGEST_LEN bytes. With 20-byte
// digests each half takes 160 / 5 = 32 characters and the key 64, without the terminator.
constexpr size_t LAST_HID_SERV_REQUEST_KEY_LEN = REND_DESC_ID_V2_LEN_BASE32 * 2;

/* Drops the history entries older than the re-request period. */
void directory_clean_last_hid_serv_requests(time_t now)
{
    // An entry exactly at the cutoff stays, which agrees with the test in pick_hsdir. With a
    // period of 900 and now at 10000 the cutoff is 9100: a stamp of 9099 is dropped, and one of
    // 9100 stays and still blocks its directory.
    const time_t cutoff = now - REND_HID_SERV_DIR_REQUERY_PERIOD;
    strmap_t *map = get_last_hid_serv_requests();
    STRMAP_FOREACH_MODIFY(map, key, time_t *, when)
    {
        if (*when < cutoff) {
            // The map does not own the stamps, so the value is freed before its entry is deleted.
            // The modifying form of the loop is what permits deletion during the walk.
            mox_free(when);
            MAP_DEL_CURRENT(key);
        }
    }
    STRMAP_FOREACH_END;
}

/* Picks one responsible directory for desc_id that was not asked recently, or null (logged). */
const routerstatus_t *pick_hsdir(const char *desc_id, const char *desc_id_base32)
{
    // One clock reading serves the cleaning, both selection loops and the stamp. The fallback
    // below relies on both loops judging a directory by the same time.
    const time_t now = time(nullptr);
    const or_options_t *options = get_options();
    smartlist_t *responsible = smartlist_new();
    (void)hid_serv_get_responsible_directories(responsible, desc_id);
    directory_clean_last_hid_serv_requests(now);

    // Holds borrowed pointers, so freeing the list leaves the router statuses alone.
    smartlist_t *usable = smartlist_new();
    int n_excluded = 0;
    for (const routerstatus_t *dir : smartlist_items<const routerstatus_t>(responsible)) {
        // With set at 0 this is a plain read and the time argument is ignored. A directory never
        // asked gives 0, which lies far enough in the past to pass the test below.
        const time_t last = lookup_last_hid_serv_request(dir, desc_id_base32, 0, 0);
        const node_t *node = node_get_by_id(dir->identity_digest);
        // A directory must be past the re-request period, known to the node list and have a
        // descriptor there. These tests come before the exclusion test, so n_excluded counts
        // directories that would otherwise have been usable.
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
        // The tests are those of the first loop without the exclusion check. As n_excluded is
        // above zero here, at least one directory passes them again, so the random choice below
        // has a non-empty list to draw from.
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
    // Null has several causes: no responsible directory at all, ones asked too recently, ones the
    // node list lacks or has no descriptor for, and exclusion under StrictNodes.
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
    // The stamp is written at the moment of choice, before the request goes out. Another fetch of
    // this id within the period therefore turns to a different directory, even while the first
    // request is still running.
    return picked;
}

// Used for log text. A value outside the enumeration also ends up as "no".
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

/* base as a client stream in state for the service id, or null (also when marked). */
entry_connection_t *service_stream_in_state(connection_t *base, uint8_t state,
                                            const char *service_id)
{
    // The type test has to come first, since the conversion to an entry connection is valid for
    // client streams alone.
    if (base->type != CONN_TYPE_AP || base->state != state || base->marked_for_close)
        return nullptr;
    entry_connection_t *conn = TO_ENTRY_CONN(base);
    // Streams that have nothing to do with a hidden service carry no rend_data and are skipped
    // here.
    const rend_data_t *rd = ENTRY_TO_EDGE_CONN(conn)->rend_data;
    if (!rd || rend_cmp_service_ids(service_id, rd->onion_address))
        return nullptr;
    return conn;
}

/* Forgets the history of the descriptor id unless it is all zero. */
void purge_desc_id_if_set(const char *desc_id)
{
    if (!mox_mem_is_zero(desc_id, DIGEST_LEN))
        purge_hid_serv_from_last_hid_serv_requests(desc_id);
}

} // namespace

// Copies the struct, so the caller's one need not outlive the call. Null removes the callbacks set
// before.
void rend_client_set_hooks(const rend_client_hooks_t *hooks)
{
    client_hooks = hooks ? *hooks : rend_client_hooks_t{};
}

// Reads or writes one history stamp. With set nonzero it records now and returns it; otherwise it
// returns the stored time, or 0 when this directory was not asked for this id.
time_t lookup_last_hid_serv_request(const routerstatus_t *hs_dir, const char *desc_id_base32,
                                    time_t now, int set)
{
    char key[LAST_HID_SERV_REQUEST_KEY_LEN + 1];
    base32_encode(key, REND_DESC_ID_V2_LEN_BASE32 + 1, hs_dir->identity_digest, DIGEST_LEN);
    // Starts at the terminator the first encoding wrote and overwrites it, which joins the two
    // halves into one string.
    strlcpy(key + REND_DESC_ID_V2_LEN_BASE32, desc_id_base32, REND_DESC_ID_V2_LEN_BASE32 + 1);
    strmap_t *map = get_last_hid_serv_requests();
    if (set) {
        auto *when = static_cast<time_t *>(mox_malloc(sizeof(time_t)));
        *when = now;
        // strmap_set hands back the value it replaced, which would leak if it were not freed. The
        // first stamp for a key gives null here, and freeing that does nothing.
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

// Takes the binary id and drops its stamps for whichever directories were asked. The next fetch of
// this id may then go to any of them at once.
void purge_hid_serv_from_last_hid_serv_requests(const char *desc_id)
{
    char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
    base32_encode(desc_id_base32, sizeof(desc_id_base32), desc_id, DIGEST_LEN);
    strmap_t *map = get_last_hid_serv_requests();
    STRMAP_FOREACH_MODIFY(map, key, time_t *, when)
    {
        // The id is the second half of the key: with 32-character halves it starts at offset 32.
        // The length test comes first so that the offset stays inside the string.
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
    // The stamps are heap allocations of their own, so the map is given their free function.
    strmap_free(last_hid_serv_requests_, mox_free_);
}

// Launches one descriptor request. Returns 1 once it is launched, or 0 when no directory was given
// and none could be picked.
int directory_get_from_hs_dir(const char *desc_id, rend_data_t *rend_query,
                              const routerstatus_t *rs_hsdir)
{
    mox_assert(desc_id);
    mox_assert(rend_query);
    char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
    base32_encode(desc_id_base32, sizeof(desc_id_base32), desc_id, DIGEST_LEN);
    // A directory named by the caller bypasses the history: it is asked however recent the last
    // request was, and no stamp is written for it.
    const routerstatus_t *hs_dir = rs_hsdir ? rs_hsdir : pick_hsdir(desc_id, desc_id_base32);
    if (!hs_dir)
        return 0;
    if (!rend_query->hsdirs_fp)
        rend_query->hsdirs_fp = smartlist_new();
    // The query keeps its own copy of the identity digest, so it does not depend on the router
    // status staying alive. It is added before the launch, so the query handed over already lists
    // this directory.
    smartlist_add(rend_query->hsdirs_fp, mox_memdup(hs_dir->identity_digest, DIGEST_LEN));
    // The base32 id is the resource being requested, and there is no payload. DIRIND_ANONYMOUS has
    // the request travel over a circuit instead of a direct connection.
    directory_initiate_command_routerstatus_rend(hs_dir, DIR_PURPOSE_FETCH_HSDESC,
                                                 ROUTER_PURPOSE_GENERAL, DIRIND_ANONYMOUS,
                                                 desc_id_base32, nullptr, 0, 0, rend_query);
    log_info(LD_REND,
             "Sending fetch request for v2 descriptor for service '%s' with descriptor ID '%s', "
             "auth type %s, to hidden service directory %s",
             rend_query->onion_address, desc_id_base32, auth_type_name(rend_query->auth_type),
             routerstatus_describe(hs_dir));
    // Runs after the launch. It receives the directory's identity in binary but the descriptor id
    // in base32.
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
    // With a directory list the result is 0 even though requests went out. The loop in
    // fetch_v2_desc_launched therefore goes on to the next replica, and each listed directory is
    // asked for each replica's id: 3 directories and 2 replicas give 6 requests.
    return 0;
}

/* Whether a request for the address's descriptor went out to a directory not yet asked. */
static bool fetch_v2_desc_launched(rend_data_t *query, smartlist_t *hsdirs)
{
    mox_assert(query);
    // A query without an address can still name one descriptor by its id. There are no replicas to
    // work out then, so a single attempt is made.
    if (!query->onion_address[0]) {
        if (!mox_mem_is_zero(query->desc_id_fetch, DIGEST_LEN))
            return fetch_v2_desc_by_descid(query->desc_id_fetch, query, hsdirs) > 0;
        return false;
    }
    /* The cookie only changes the ids of stealth-authorized services; the others publish
     * under the ids of the address alone. */
    const char *cookie = query->auth_type == REND_STEALTH_AUTH ? query->descriptor_cookie
                                                                : nullptr;
    // The random start spreads clients over the replicas, and the modulo below visits each one
    // once. With 2 replicas and first at 1 the order is (1 + 0) % 2 = 1, then (1 + 1) % 2 = 0.
    const int first = crypto_rand_int(REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS);
    char descriptor_id[DIGEST_LEN];
    int sent = 0;
    for (int tries = 0; tries < REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS && !sent; ++tries) {
        const int replica = (first + tries) % REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS;
        // The id depends on the current time as well as the address, so it is computed again for
        // each fetch. A failure ends the loop and counts as nothing sent.
        if (rend_compute_v2_desc_id(descriptor_id, query->onion_address, cookie, time(nullptr),
                                    static_cast<uint8_t>(replica)) < 0)
            break;
        // When the id has changed since the last fetch, the stamps under the old one are of no
        // more use and are dropped. The new id is kept in the query so that
        // rend_client_note_connection_attempt_ended can clear its stamps later.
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
    return sent;
}

// Starts the fetch and drops the result. Unlike rend_client_refetch_v2_renddesc it neither checks
// the cache first nor closes waiting streams when nothing was sent.
void rend_client_fetch_v2_desc(rend_data_t *query, smartlist_t *hsdirs)
{
    (void)fetch_v2_desc_launched(query, hsdirs);
}

// Fetches the descriptor unless fetching is turned off or the cache already has one with a usable
// introduction point. In both of those cases the waiting streams are left as they are.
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
    // A query by descriptor id has no address to match streams with, so the step that closes
    // waiting streams is limited to queries that have one.
    log_debug(LD_REND, "Fetching v2 rendezvous descriptor for service %s",
              safe_str_client(rend_query->onion_address));
    /* With every responsible directory asked (or none known), no answer is coming: the
     * streams that wait for the descriptor are closed now instead of at their timeout. */
    if (!fetch_v2_desc_launched(rend_query, nullptr) && rend_query->onion_address[0])
        rend_client_desc_trynow(rend_query->onion_address);
}

void rend_client_cancel_descriptor_fetches(void)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array())) {
        // Connections already marked are passed over so that they are not marked twice.
        if (conn->type != CONN_TYPE_DIR || conn->purpose != DIR_PURPOSE_FETCH_HSDESC ||
            conn->marked_for_close)
            continue;
        const rend_data_t *rd = TO_DIR_CONN(conn)->rend_data;
        // A fetch without rendezvous data is reported as a bug but is still closed below.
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

// Returns 1 at the first point that is not timed out, has relay information and is not ruled out
// by StrictNodes. A null entry, as a failed lookup leaves it, counts as unusable. This is a quick
// test: choose_intro may still find nothing if a point lacks an onion key and its relay cannot be
// looked up.
int rend_client_any_intro_points_usable(const rend_cache_entry_t *entry)
{
    if (!entry || !entry->parsed || !entry->parsed->intro_nodes)
        return 0;
    const or_options_t *options = get_options();
    for (const rend_intro_point_t *ip :
         smartlist_items<const rend_intro_point_t>(entry->parsed->intro_nodes)) {
        if (ip->timed_out || !ip->extend_info)
            continue;
        // Without StrictNodes an excluded relay counts as usable, in step with
        // rend_client_get_random_intro, which falls back to such relays in its second pass.
        if (options->StrictNodes &&
            routerset_contains_extendinfo(options->ExcludeNodes, ip->extend_info))
            continue;
        return 1;
    }
    return 0;
}

// Settles the streams that wait for this service's descriptor. If the cache now has a usable one
// they go on to wait for a circuit; if not they are closed. It is therefore meant for when a fetch
// has ended or could not start, not while an answer is still expected.
void rend_client_desc_trynow(const char *query)
{
    const time_t now = time(nullptr);
    for (connection_t *base : smartlist_items<connection_t>(get_connection_array())) {
        entry_connection_t *conn = service_stream_in_state(base, AP_CONN_STATE_RENDDESC_WAIT, query);
        if (!conn)
            continue;
        const rend_data_t *rd = ENTRY_TO_EDGE_CONN(conn)->rend_data;
        rend_cache_entry_t *entry = nullptr;
        if (rend_cache_lookup_entry(rd->onion_address, -1, &entry) == 0 &&
            rend_client_any_intro_points_usable(entry)) {
            log_info(LD_REND, "Rend desc is usable. Launching circuits.");
            base->state = AP_CONN_STATE_CIRCUIT_WAIT;
            // The clocks restart here, so time spent waiting for the descriptor does not count
            // against the wait for a circuit.
            base->timestamp_created = base->timestamp_lastread = base->timestamp_lastwritten =
                now;
            connection_ap_mark_as_pending_circuit(conn);
        } else {
            log_notice(LD_REND, "Closing stream for '%s.onion': hidden service is unavailable "
                                "(try again later).",
                       safe_str_client(query));
            /* The close ends the attempt through the pending list's hook. */
            connection_mark_unattached_ap(conn, END_STREAM_REASON_RESOLVEFAILED);
        }
    }
}

// Clears what one attempt left behind so that the next can start afresh: timed-out points become
// eligible again and the directories may be asked again at once. The unreachable_count of a point
// is not reset, so those failures add up across attempts.
void rend_client_note_connection_attempt_ended(const rend_data_t *rend_data)
{
    mox_assert(rend_data);
    // A query by id used one descriptor id and has no address to look up in the cache.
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

// Stores a fetched descriptor and writes the service id to service_id_out, which the caller must
// provide with enough room. The id is derived from the descriptor's own key, so it is also
// available for a query that was made by descriptor id and has no address. Returns -1 if the cache
// refuses the descriptor or the id cannot be derived.
int rend_client_store_fetched_desc(const char *desc, const char *desc_id_base32,
                                   const rend_data_t *rend_query, char *service_id_out)
{
    rend_cache_entry_t *entry = nullptr;
    if (rend_cache_store_v2_desc_as_client(desc, desc_id_base32, rend_query, &entry) < 0 ||
        !entry || !entry->parsed || !entry->parsed->pk)
        return -1;
    return rend_get_service_id(entry->parsed->pk, service_id_out) < 0 ? -1 : 0;
}

// Drops descriptors, remembered introduction failures, running fetches and request times together.
// If one were kept, a later connection could still be steered by what happened before the purge.
void rend_client_purge_state(void)
{
    rend_cache_purge();
    rend_cache_failure_purge();
    rend_client_cancel_descriptor_fetches();
    rend_client_purge_last_hid_serv_requests();
}

/* ---- Introduction and rendezvous ---- */

namespace
{

/* The client streams of the service that wait for a circuit go back to waiting for a
 * descriptor, off the pending-circuit list. */
void streams_back_to_desc_wait(const char *onion_address)
{
    for (connection_t *base : smartlist_items<connection_t>(get_connection_array())) {
        entry_connection_t *conn =
            service_stream_in_state(base, AP_CONN_STATE_CIRCUIT_WAIT, onion_address);
        if (!conn)
            continue;
        // The reverse of the step in rend_client_desc_trynow, which picks the stream up again from
        // this state.
        base->state = AP_CONN_STATE_RENDDESC_WAIT;
        connection_ap_mark_as_non_pending_circuit(conn);
    }
}

// Accepts null and circuits already marked. Error paths need this, because a callee such as
// rend_client_reextend_intro_circuit may have closed the circuit before its caller cleans up.
void mark_unless_marked(origin_circuit_t *circ, int reason)
{
    if (circ && !circ->marked_for_close)
        circuit_mark_for_close(circ, reason);
}

/* The cached descriptor of the query with a usable introduction point, or null. */
rend_cache_entry_t *usable_entry(const rend_data_t *rend_query)
{
    // The entry returned still belongs to the cache, so callers use it at once and do not free it.
    rend_cache_entry_t *entry = nullptr;
    if (rend_cache_lookup_entry(rend_query->onion_address, -1, &entry) < 0 ||
        !rend_client_any_intro_points_usable(entry))
        return nullptr;
    return entry;
}

/* Gives an introduction point without an onion key fresh relay information from the node
 * list. false when the relay is unknown or has no descriptor (logged). */
bool refresh_intro_extend_info(rend_intro_point_t *intro)
{
    extend_info_t *old = intro->extend_info;
    // Without an identity digest, the nickname field is read as a hex identity instead.
    const node_t *node = mox_digest_is_zero(old->identity_digest)
                             ? node_get_by_hex_id(old->nickname)
                             : node_get_by_id(old->identity_digest);
    if (!node) {
        log_info(LD_REND, "Unknown router with nickname '%s'; trying another.",
                 safe_str_client(old->nickname));
        return false;
    }
    extend_info_t *fresh = extend_info_from_node(node, 0);
    if (!fresh) {
        log_info(LD_REND,
                 "We don't have a descriptor for the intro-point relay '%s'%s; trying another.",
                 node_describe(node), "");
        return false;
    }
    // The old information is released once the replacement exists, so a failure above leaves the
    // point as it was. The change is made in the cached descriptor, and later choices benefit from
    // it too. After this line old must not be used.
    extend_info_free(intro->extend_info);
    intro->extend_info = fresh;
    return true;
}

/* One uniform choice among the points that did not time out; with strict, relays in
 * ExcludeNodes are skipped. */
extend_info_t *choose_intro(rend_cache_entry_t *entry, bool strict, bool warnings)
{
    const or_options_t *options = get_options();
    // A separate list of borrowed pointers, so that taking candidates out of it does not change
    // the descriptor.
    smartlist_t *usable = smartlist_new();
    for (rend_intro_point_t *ip : smartlist_items<rend_intro_point_t>(entry->parsed->intro_nodes))
        if (!ip->timed_out && ip->extend_info)
            smartlist_add(usable, ip);
    int n_excluded = 0;
    extend_info_t *result = nullptr;
    // Draws without putting back. Each round removes one candidate, so the loop ends after at most
    // as many rounds as there were points: with 3 points, a rejected draw leaves 2 to choose from.
    while (!result && smartlist_len(usable)) {
        const int i = crypto_rand_int(smartlist_len(usable));
        auto *intro = smartlist_get_as<rend_intro_point_t>(usable, i);
        smartlist_del(usable, i);
        // Refreshing comes before the exclusion test, which should see the relay information that
        // would really be used. A point whose relay cannot be found is given up for this call but
        // stays in the descriptor.
        if (!intro->extend_info->onion_key && !refresh_intro_extend_info(intro))
            continue;
        if (strict && routerset_contains_extendinfo(options->ExcludeNodes, intro->extend_info)) {
            ++n_excluded;
            continue;
        }
        // The caller gets a copy it must free, because the cached point can be removed or replaced
        // while a circuit is still using the information.
        result = extend_info_dup(intro->extend_info);
    }
    smartlist_free(usable);
    if (!result && warnings && n_excluded && options->StrictNodes)
        log_warn(LD_REND, "All introduction points for hidden service are at excluded relays, "
                          "and StrictNodes is set. Skipping.");
    return result;
}

/* The introduction point of the descriptor whose relay is identity, or null. */
rend_intro_point_t *find_intro(rend_service_descriptor_t *desc, const char *identity, int *idx)
{
    // idx is written on a match alone, so a caller can set it beforehand. The index holds until
    // the list is next changed.
    if (!desc || !desc->intro_nodes)
        return nullptr;
    for (int i = 0; i < smartlist_len(desc->intro_nodes); ++i) {
        auto *ip = smartlist_get_as<rend_intro_point_t>(desc->intro_nodes, i);
        if (ip->extend_info && mox_memeq(ip->extend_info->identity_digest, identity, DIGEST_LEN)) {
            if (idx)
                *idx = i;
            return ip;
        }
    }
    return nullptr;
}

/* The introduction version a descriptor's protocols call for. */
uint8_t introduce_version(uint16_t protocols)
{
    // Bit n stands for version n, and the highest one wins. With protocols at 12 (bits 2 and 3)
    // the answer is 3, with 4 it is 2, and with 1 it is 0.
    if (protocols & (1 << 3))
        return 3;
    if (protocols & (1 << 2))
        return 2;
    return 0;
}

/* A failure inside INTRODUCE1 building: both circuits go. */
int introduction_internal_error(origin_circuit_t *introcirc, origin_circuit_t *rendcirc)
{
    // The -2 is passed straight on by rend_client_send_introduction, where it means that both
    // circuits are lost.
    mark_unless_marked(introcirc, END_CIRC_REASON_INTERNAL);
    mark_unless_marked(rendcirc, END_CIRC_REASON_INTERNAL);
    return -2;
}

/* The pending final hop of rendcirc, made with a fresh key pair when there is none yet, so
 * that a second INTRODUCE1 for one rendezvous carries the same g^x. Null (logged). */
crypt_path_t *pending_final_hop(origin_circuit_t *rendcirc)
{
    cpath_build_state_t *bs = rendcirc->build_state;
    if (bs->pending_final_cpath)
        return bs->pending_final_cpath;
    auto *hop = static_cast<crypt_path_t *>(mox_calloc(1, sizeof(crypt_path_t)));
    hop->magic = CRYPT_PATH_MAGIC;
    hop->rend_dh_handshake_state = crypto_dh_new(DH_TYPE_REND);
    if (!hop->rend_dh_handshake_state) {
        log_warn(LD_BUG, "Internal error: couldn't allocate DH.");
        circuit_free_cpath_node(hop);
        return nullptr;
    }
    if (crypto_dh_generate_public(hop->rend_dh_handshake_state) < 0) {
        log_warn(LD_BUG, "Internal error: couldn't generate g^x.");
        circuit_free_cpath_node(hop);
        return nullptr;
    }
    // The build state takes over the hop after its key pair is complete. A failure above therefore
    // leaves no half-made hop behind, and a later call starts again from nothing.
    bs->pending_final_cpath = hop;
    return hop;
}

} // namespace

// Chooses in two passes. The first keeps to relays outside ExcludeNodes; if that finds none and
// StrictNodes is off, the second accepts excluded ones. The caller owns the result and must free
// it.
extend_info_t *rend_client_get_random_intro(const rend_data_t *rend_query)
{
    rend_cache_entry_t *entry = usable_entry(rend_query);
    if (!entry) {
        log_warn(LD_REND, "Query '%s' didn't have valid rend desc in cache. Failing.",
                 safe_str_client(rend_query->onion_address));
        return nullptr;
    }
    if (extend_info_t *ei = choose_intro(entry, true, true))
        return ei;
    if (!get_options()->StrictNodes)
        return choose_intro(entry, false, false);
    return nullptr;
}

// Sends no cell itself. It has the pending streams looked at again, now that this circuit is open.
void rend_client_introcirc_has_opened(origin_circuit_t *circ)
{
    mox_assert(circ->purpose == CIRCUIT_PURPOSE_C_INTRODUCING);
    log_info(LD_REND, "introcirc is open");
    connection_ap_attach_pending(1);
}

void rend_client_rendcirc_has_opened(origin_circuit_t *circ)
{
    mox_assert(circ->purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND);
    log_info(LD_REND, "rendcirc is open");
    // Both are dereferenced below: the cookie lives in rend_data, and the cell is addressed
    // through cpath.
    if (!circ->rend_data || !circ->cpath) {
        log_warn(LD_BUG, "Rendezvous circuit %u has no query to serve. Closing.",
                 (unsigned)circ->global_identifier);
        circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
        return;
    }
    // The cookie names this rendezvous. It has to be chosen before the cell is sent, and
    // rend_client_build_introduce1 later passes the same bytes to the service, so that both sides
    // meet at the relay.
    crypto_rand(circ->rend_data->rend_cookie, REND_MSG_COOKIE_LEN);
    circ->timestamp_dirty = time(nullptr);
    // Counts the attempt before the cell is sent; rend_client_rendezvous_acked records the
    // matching success.
    pathbias_count_use_attempt(circ);
    log_info(LD_REND, "Sending an ESTABLISH_RENDEZVOUS cell");
    // Stream id 0 makes this a cell for the circuit as a whole. cpath is a ring that starts at the
    // first hop, so its prev is the last hop, here the rendezvous point.
    if (relay_send_command_from_edge(0, circ, RELAY_COMMAND_ESTABLISH_RENDEZVOUS,
                                     circ->rend_data->rend_cookie, REND_MSG_COOKIE_LEN,
                                     circ->cpath->prev) < 0)
        log_warn(LD_GENERAL, "Couldn't send ESTABLISH_RENDEZVOUS cell");
}

// Fills in the introduction for the version the service supports, encodes it and encrypts it to
// the introduction key, so the relay that passes it on cannot read it. Returns the length written
// to out, or a negative value on failure. intro must have a key, which
// rend_client_send_introduction checks first.
ssize_t rend_client_build_introduce1(uint8_t *out, size_t outlen, const rend_intro_point_t *intro,
                                     uint16_t protocols, const origin_circuit_t *rendcirc,
                                     crypto_dh_t *rend_dh)
{
    // The last hop this circuit was built to is the rendezvous point the service has to reach.
    const extend_info_t *rp = rendcirc->build_state->chosen_exit;
    rend_msg_introduce_t in = {};
    in.version = introduce_version(protocols);
    char onion_der[1024];
    const rend_data_t *rd = rendcirc->rend_data;
    if (in.version == 3) {
        in.auth_type = (uint8_t)rd->auth_type;
        if (rd->auth_type != REND_NO_AUTH) {
            // A pointer into the query, not a copy, so the query has to stay unchanged until the
            // encoding is done.
            in.auth_data = reinterpret_cast<const uint8_t *>(rd->descriptor_cookie);
            in.auth_len = REND_DESC_COOKIE_LEN;
        }
        // The zero tells the service nothing about the client's clock.
        in.timestamp = 0;
    }
    if (in.version >= 2) {
        // The field holds an IPv4 address in host byte order. A rendezvous point with another kind
        // of address is sent as 0.
        in.rp_ipv4 = mox_addr_family(&rp->addr) == AF_INET ? mox_addr_to_ipv4h(&rp->addr) : 0;
        in.rp_port = rp->port;
        memcpy(in.rp_identity, rp->identity_digest, DIGEST_LEN);
        // A missing onion key is turned into the same -1 as a failed encoding, so one check below
        // covers both.
        const int n = rp->onion_key ? crypto_pk_asn1_encode(rp->onion_key, onion_der,
                                                            sizeof(onion_der))
                                    : -1;
        if (n < 0) {
            log_warn(LD_BUG, "Internal error: can't encode public key.");
            return -1;
        }
        // Points into the local buffer, which is why onion_der is declared outside this block: it
        // must still exist when the message is encoded.
        in.rp_onion_key = reinterpret_cast<const uint8_t *>(onion_der);
        in.rp_onion_key_len = (size_t)n;
    } else {
        // Version 0 names the rendezvous point by nickname alone, without address or keys.
        strlcpy(in.rp_nickname, rp->nickname, sizeof(in.rp_nickname));
    }
    memcpy(in.rend_cookie, rd->rend_cookie, REND_MSG_COOKIE_LEN);
    if (crypto_dh_get_public(rend_dh, reinterpret_cast<char *>(in.dh_public), REND_MSG_DH_LEN) <
        0) {
        log_warn(LD_BUG, "Internal error: couldn't extract g^x.");
        return -1;
    }
    uint8_t plaintext[RELAY_PAYLOAD_SIZE];
    ssize_t r = rend_msg_encode_introduce_plaintext(plaintext, sizeof(plaintext), &in);
    if (r < 0) {
        log_warn(LD_BUG, "Internal error: couldn't build the introduction.");
    } else {
        note_crypto_pk_op(REND_CLIENT);
        r = rend_msg_encode_introduce1(out, outlen, intro->intro_key,
                                       std::span<const uint8_t>(plaintext, (size_t)r));
        if (r < 0)
            log_warn(LD_BUG, "Internal error: hybrid pk encrypt failed.");
    }
    memwipe(plaintext, 0, sizeof(plaintext));
    memwipe(&in, 0, sizeof(in));
    return r;
}

// Asks the service, through introcirc, to meet at the end of rendcirc. Returns 0 once INTRODUCE1
// is sent, -1 when the introduction must be tried again later, and -2 when it failed and both
// circuits are marked for close.
int rend_client_send_introduction(origin_circuit_t *introcirc, origin_circuit_t *rendcirc)
{
    // The caller must pair an open introduction circuit with a rendezvous circuit that is already
    // acknowledged, both for the same service and neither a one-hop tunnel.
    mox_assert(introcirc->purpose == CIRCUIT_PURPOSE_C_INTRODUCING);
    mox_assert(rendcirc->purpose == CIRCUIT_PURPOSE_C_REND_READY);
    mox_assert(introcirc->rend_data && rendcirc->rend_data);
    mox_assert(!rend_cmp_service_ids(introcirc->rend_data->onion_address,
                                     rendcirc->rend_data->onion_address));
    mox_assert(!introcirc->build_state->onehop_tunnel && !rendcirc->build_state->onehop_tunnel);
    rend_data_t *query = introcirc->rend_data;
    rend_cache_entry_t *entry = usable_entry(query);
    if (!entry) {
        log_info(LD_REND, "query %s didn't have valid rend desc in cache. Refetching descriptor.",
                 safe_str_client(query->onion_address));
        rend_client_refetch_v2_renddesc(query);
        // Without a usable descriptor no circuit can serve these streams, so they wait for the
        // fetch instead. Both circuits are left open.
        streams_back_to_desc_wait(query->onion_address);
        return -1;
    }
    // The cached descriptor may have changed since this circuit was built, so its point is looked
    // up again by the relay's identity and may be gone.
    const rend_intro_point_t *intro =
        find_intro(entry->parsed, introcirc->build_state->chosen_exit->identity_digest, nullptr);
    if (!intro || !intro->intro_key) {
        log_info(LD_REND,
                 "Could not find intro key for %s at %s; we have a v2 rend desc with %d intro "
                 "points. Trying a different intro point...",
                 safe_str_client(query->onion_address),
                 safe_str_client(extend_info_describe(introcirc->build_state->chosen_exit)),
                 smartlist_len(entry->parsed->intro_nodes));
        // On success the rendezvous circuit is kept for the next try. Success does not promise
        // that introcirc is still open: it is closed, with the same result, when it has no
        // RELAY_EARLY cells left.
        if (rend_client_reextend_intro_circuit(introcirc) < 0) {
            mark_unless_marked(introcirc, END_CIRC_REASON_INTERNAL);
            mark_unless_marked(rendcirc, END_CIRC_REASON_INTERNAL);
            return -2;
        }
        return -1;
    }
    char pk_id[DIGEST_LEN];
    if (crypto_pk_get_digest(intro->intro_key, pk_id) < 0) {
        log_warn(LD_BUG, "Internal error: couldn't hash public key.");
        return introduction_internal_error(introcirc, rendcirc);
    }
    // The private half of g^x stays in this hop until RENDEZVOUS2 arrives, when it completes the
    // handshake.
    crypt_path_t *hop = pending_final_hop(rendcirc);
    if (!hop)
        return introduction_internal_error(introcirc, rendcirc);
    uint8_t body[RELAY_PAYLOAD_SIZE];
    const ssize_t len = rend_client_build_introduce1(body, sizeof(body), intro,
                                                     entry->parsed->protocols, rendcirc,
                                                     hop->rend_dh_handshake_state);
    if (len < 0) {
        memwipe(body, 0, sizeof(body));
        return introduction_internal_error(introcirc, rendcirc);
    }
    // The introduction circuit's query gets the cookie because rend_client_introduction_acked
    // looks up the matching rendezvous circuit with that query.
    memcpy(query->rend_cookie, rendcirc->rend_data->rend_cookie, REND_MSG_COOKIE_LEN);
    log_info(LD_REND, "Sending an INTRODUCE1 cell");
    const int sent = relay_send_command_from_edge(0, introcirc, RELAY_COMMAND_INTRODUCE1,
                                                  reinterpret_cast<const char *>(body),
                                                  (size_t)len, introcirc->cpath->prev);
    memwipe(body, 0, sizeof(body));
    // Sending can close the circuit along the way, so the mark is checked as well as the result.
    if (sent < 0 || introcirc->marked_for_close) {
        log_warn(LD_BUG, "Couldn't send INTRODUCE1 cell");
        mark_unless_marked(introcirc, END_CIRC_REASON_INTERNAL);
        mark_unless_marked(rendcirc, END_CIRC_REASON_INTERNAL);
        return -2;
    }
    // rend_client_introduction_acked accepts an answer in this purpose alone, so it is set as soon
    // as the cell is out.
    circuit_change_purpose(introcirc, CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT);
    introcirc->timestamp_dirty = time(nullptr);
    pathbias_count_use_attempt(introcirc);
    return 0;
}

// The relay has accepted the cookie. The new purpose is the one rend_client_send_introduction
// insists on, so no introduction can go out before this point.
int rend_client_rendezvous_acked(origin_circuit_t *circ, const uint8_t *, size_t)
{
    if (circ->purpose != CIRCUIT_PURPOSE_C_ESTABLISH_REND) {
        log_warn(LD_PROTOCOL, "Got a rendezvous ack when we weren't expecting one. Closing circ.");
        circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
        return -1;
    }
    log_info(LD_REND, "Got rendezvous ack. This circuit is now ready for rendezvous.");
    circuit_change_purpose(circ, CIRCUIT_PURPOSE_C_REND_READY);
    circ->timestamp_dirty = time(nullptr);
    pathbias_mark_use_success(circ);
    // Streams that were waiting for the rendezvous circuit can now make progress.
    connection_ap_attach_pending(1);
    return 0;
}

/* After an acknowledgement, the introduction circuits built in parallel for the service are no
 * longer needed. */
static void close_parallel_intro_circuits(const origin_circuit_t *acked)
{
    for (circuit_t *c : smartlist_items<circuit_t>(circuit_get_global_list())) {
        // The origin test comes before the conversion below, which is valid for circuits this
        // client built. The acknowledged circuit is left to its own handler.
        if (c == acked || c->marked_for_close || !CIRCUIT_IS_ORIGIN(c) ||
            (c->purpose != CIRCUIT_PURPOSE_C_INTRODUCING &&
             c->purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT))
            continue;
        origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(c);
        if (!oc->rend_data ||
            rend_cmp_service_ids(oc->rend_data->onion_address, acked->rend_data->onion_address))
            continue;
        log_info(LD_REND, "Closing introduction circuit %d that we built in parallel (Purpose %d).",
                 (int)oc->global_identifier, c->purpose);
        circuit_mark_for_close(c, END_CIRC_REASON_IP_NOW_REDUNDANT);
    }
}

// Handles the answer to INTRODUCE1. An empty body is an acknowledgement and any other length is a
// refusal; the content is not read.
int rend_client_introduction_acked(origin_circuit_t *circ, const uint8_t *, size_t request_len)
{
    if (circ->purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT || !circ->rend_data ||
        !circ->build_state || !circ->build_state->chosen_exit) {
        log_warn(LD_PROTOCOL, "Received REND_INTRODUCE_ACK on unexpected circuit %u.",
                 (unsigned)circ->n_circ_id);
        circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
        return -1;
    }
    // A refusal counts as a success too: the path carried the cell there and the answer back.
    pathbias_mark_use_success(circ);
    if (request_len) {
        // Back to the purpose that rend_client_send_introduction requires, since this circuit may
        // be extended to another point and used again.
        circuit_change_purpose(circ, CIRCUIT_PURPOSE_C_INTRODUCING);
        log_info(LD_REND, "Got nack for %s from %s...",
                 safe_str_client(circ->rend_data->onion_address),
                 safe_str_client(extend_info_describe(circ->build_state->chosen_exit)));
        // A result above 0 means other points are usable, and this circuit is extended to one of
        // them. With 0 a new descriptor is being sought, and a negative result is an error; in
        // both cases the circuit has no further use.
        if (rend_client_report_intro_point_failure(circ->build_state->chosen_exit,
                                                   circ->rend_data,
                                                   INTRO_POINT_FAILURE_GENERIC) > 0)
            return rend_client_reextend_intro_circuit(circ) < 0 ? -1 : 0;
        circuit_change_purpose(circ, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED);
        circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
        return 0;
    }
    log_info(LD_REND, "Received ack. Telling rend circ...");
    // The rendezvous circuit may have gone in the meantime. The acknowledgement then has no one to
    // inform, but the introduction circuits are still cleaned up.
    if (origin_circuit_t *rendcirc = circuit_get_ready_rend_circ_by_rend_data(circ->rend_data)) {
        circuit_change_purpose(rendcirc, CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED);
        rendcirc->timestamp_dirty = time(nullptr);
    } else {
        log_info(LD_REND, "...Found no rend circ. Dropping on the floor.");
    }
    circuit_change_purpose(circ, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED);
    circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
    close_parallel_intro_circuits(circ);
    return 0;
}

/* The joined hop's keys from RENDEZVOUS2: 0, or -1 (logged). */
static int join_keys_from_rendezvous2(crypt_path_t *hop, const uint8_t *request,
                                      size_t request_len)
{
    // After parsing, these point into the request, so they are valid as long as the cell body is.
    const uint8_t *dh_public = nullptr, *key_hash = nullptr;
    if (rend_msg_parse_rendezvous2(std::span<const uint8_t>(request, request_len), &dh_public,
                                   &key_hash) < 0) {
        log_warn(LD_PROTOCOL, "Incorrect length (%d) on RENDEZVOUS2 cell.", (int)request_len);
        return -1;
    }
    log_info(LD_REND, "Got RENDEZVOUS2 cell from hidden service.");
    uint8_t kh[DIGEST_LEN];
    // The derived material is split in two: kh is compared with the hash the service sent, and the
    // rest keys the new hop.
    uint8_t keys[REND_MSG_JOINED_KEY_LEN - DIGEST_LEN];
    // Stays at -1 unless the handshake, the cipher setup and the digest comparison succeed in
    // turn. The digest is checked last, after the hop has been keyed, so the caller must not use
    // the hop on failure.
    int r = -1;
    if (rend_msg_derive_joined_keys(protocol_warn_severity(), hop->rend_dh_handshake_state, dh_public,
                                    kh, keys) < 0)
        log_warn(LD_GENERAL, "Couldn't complete DH handshake.");
    else if (circuit_init_cpath_crypto(hop, reinterpret_cast<const char *>(keys), 0) < 0)
        log_warn(LD_GENERAL, "Couldn't initialize cryptography for the joined hop.");
    else if (mox_memneq(kh, key_hash, DIGEST_LEN))
        log_warn(LD_PROTOCOL, "Incorrect digest of key material.");
    else
        r = 0;
    memwipe(kh, 0, sizeof(kh));
    memwipe(keys, 0, sizeof(keys));
    return r;
}

int rend_client_receive_rendezvous(origin_circuit_t *circ, const uint8_t *request,
                                   size_t request_len)
{
    // Either purpose is fine because RENDEZVOUS2 and the introduction's acknowledgement come over
    // different circuits, and the rendezvous can arrive first. A pending hop must exist, since it
    // holds our half of the handshake.
    if ((circ->purpose != CIRCUIT_PURPOSE_C_REND_READY &&
         circ->purpose != CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED) ||
        !circ->build_state || !circ->build_state->pending_final_cpath) {
        log_warn(LD_PROTOCOL, "Got rendezvous2 cell from hidden service, but not expecting it. "
                              "Closing.");
        circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
        return -1;
    }
    crypt_path_t *hop = circ->build_state->pending_final_cpath;
    // On failure the hop stays pending and never becomes part of the path.
    if (join_keys_from_rendezvous2(hop, request, request_len) < 0) {
        circuit_mark_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
        return -1;
    }
    // The hop now has its session keys, so the handshake secret has done its work.
    crypto_dh_free(hop->rend_dh_handshake_state);
    circuit_change_purpose(circ, CIRCUIT_PURPOSE_C_REND_JOINED);
    hop->state = CPATH_STATE_OPEN;
    hop->package_window = circuit_initial_package_window();
    hop->deliver_window = CIRCWINDOW_START;
    circ->hs_circ_has_timed_out = 0;
    // From here the service is the circuit's last hop, and the path owns it. The pending pointer
    // is cleared next so that the hop does not have two owners.
    onion_append_to_cpath(&circ->cpath, hop);
    circ->build_state->pending_final_cpath = nullptr;
    // Comes last, because a stream attached before the hop was in the path would be sent to the
    // rendezvous point instead of the service.
    circuit_try_attaching_streams(circ);
    return 0;
}

/* Takes the point off the cached descriptor. */
static void remove_intro(rend_service_descriptor_t *desc, int idx)
{
    // The pointer is fetched before the deletion, after which idx refers to the next point or to
    // none.
    auto *ip = smartlist_get_as<rend_intro_point_t>(desc->intro_nodes, idx);
    smartlist_del_keeporder(desc->intro_nodes, idx);
    rend_intro_point_free(ip);
}

/* Applies one failure report to the point at idx of desc. */
static void note_intro_failure(rend_service_descriptor_t *desc, int idx, const char *service_id,
                               unsigned int failure_type)
{
    auto *intro = smartlist_get_as<rend_intro_point_t>(desc->intro_nodes, idx);
    switch (failure_type) {
    // A timeout is held against the point for the current attempt alone: it stays in the
    // descriptor, and rend_client_note_connection_attempt_ended clears the flag.
    case INTRO_POINT_FAILURE_TIMEOUT:
        intro->timed_out = 1;
        return;
    case INTRO_POINT_FAILURE_UNREACHABLE: {
        const unsigned count = intro->unreachable_count + 1u;
        intro->unreachable_count = count;
        // Removal happens on the report that reaches the limit. If the limit were 5, the counts 1
        // to 4 would leave the point in place and the fifth would remove it.
        const bool remove = count >= REND_CLIENT_MAX_INTRO_UNREACHABLE;
        log_info(LD_REND, "Failed to reach this intro point %u times.%s", count,
                 remove ? " Removing from descriptor." : "");
        if (!remove)
            return;
        /* Remembered like a refused point, or the next fetch within the failure cache's
         * lifetime would offer the same dead point again. */
        break;
    }
    // A refusal is final, so the point goes at the first report.
    case INTRO_POINT_FAILURE_GENERIC:
        break;
    default:
        log_warn(LD_BUG, "Unknown failure type %u. Removing intro point.", failure_type);
        break;
    }
    // Has to come before the removal, which frees the point whose identity is read here.
    // extend_info is not null because find_intro matches points that have one.
    rend_cache_intro_failure_note((int)failure_type,
                                  reinterpret_cast<const uint8_t *>(
                                      intro->extend_info->identity_digest),
                                  service_id);
    remove_intro(desc, idx);
}

// Applies a failure to the cached descriptor and tells the caller how to go on: 1 when another
// point is usable, 0 when there is none and a new descriptor is sought, -1 on an error.
int rend_client_report_intro_point_failure(extend_info_t *failed_intro, rend_data_t *rend_data,
                                           unsigned int failure_type)
{
    mox_assert(failed_intro && rend_data);
    rend_cache_entry_t *entry = nullptr;
    const int lookup = rend_cache_lookup_entry(rend_data->onion_address, -1, &entry);
    if (lookup == -22) {
        log_warn(LD_BUG, "Malformed service ID %s.", safe_str_client(rend_data->onion_address));
        return -1;
    }
    // Having no descriptor is normal, as it may have left the cache while the circuit was in use,
    // so it leads to a fetch and not to an error.
    if (lookup == -2 || (lookup == 0 && (!entry || !entry->parsed))) {
        log_info(LD_REND, "Unknown service %s. Re-fetching descriptor.",
                 safe_str_client(rend_data->onion_address));
        rend_client_refetch_v2_renddesc(rend_data);
        return 0;
    }
    if (lookup < 0) {
        log_warn(LD_BUG, "Unknown cache lookup returned code: %d", lookup);
        return -1;
    }
    int idx = -1;
    // A point that is no longer listed, perhaps removed by an earlier report, is not an error.
    // What matters then is whether others remain.
    if (find_intro(entry->parsed, failed_intro->identity_digest, &idx))
        note_intro_failure(entry->parsed, idx, rend_data->onion_address, failure_type);
    if (rend_client_any_intro_points_usable(entry)) {
        log_info(LD_REND, "%d options left for %s.", smartlist_len(entry->parsed->intro_nodes),
                 safe_str_client(rend_data->onion_address));
        return 1;
    }
    log_info(LD_REND, "No more intro points remain for %s. Re-fetching descriptor.",
             safe_str_client(rend_data->onion_address));
    rend_client_refetch_v2_renddesc(rend_data);
    // Takes the streams off the pending-circuit list until a descriptor arrives, as there is no
    // point left to build a circuit to.
    streams_back_to_desc_wait(rend_data->onion_address);
    return 0;
}

// Points an introduction circuit at another randomly chosen introduction point. Returns -1 with
// the circuit marked when no point is left.
int rend_client_reextend_intro_circuit(origin_circuit_t *circ)
{
    mox_assert(circ->rend_data);
    extend_info_t *extend_info = rend_client_get_random_intro(circ->rend_data);
    if (!extend_info) {
        log_warn(LD_REND, "No usable introduction points left for %s. Closing.",
                 safe_str_client(circ->rend_data->onion_address));
        circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
        return -1;
    }
    int result;
    // Extending a circuit uses up RELAY_EARLY cells, and a circuit has a fixed supply. With none
    // left it cannot grow, so it is closed; the 0 returned means that other points remain and a
    // new circuit can take over.
    if (circ->remaining_relay_early_cells) {
        log_info(LD_REND, "Re-extending circ %u, this time to %s.",
                 (unsigned)circ->global_identifier,
                 safe_str_client(extend_info_describe(extend_info)));
        result = circuit_extend_to_new_exit(circ, extend_info);
    } else {
        log_info(LD_REND, "Closing intro circ %u (out of RELAY_EARLY cells).",
                 (unsigned)circ->global_identifier);
        circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
        result = 0;
    }
    // Freed on both branches, so the circuit cannot hold on to this pointer and needs a copy of
    // its own.
    extend_info_free(extend_info);
    return result;
}
