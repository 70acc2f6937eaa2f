#define CIRCUITLIST_PRIVATE
#include "or/circuit/circuitlist.h"

#include <cinttypes>
#include <cstring>

#include "common/binascii.h"
#include "common/compat_libevent.h"
#include "common/compress.h"
#include "common/di_ops.h"
#include "common/ht.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_rsa.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitstats.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/onion.h"
#include "or/config/config.h"
#include "or/control/control_events.h"
#include "or/link/cell_queue.h"
#include "or/link/channel.h"
#include "or/link/channel_cells.h"
#include "or/link/circuitmap.h"
#include "or/link/circuitmux.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerset.h"
#include "or/history/rephist.h"
#include "or/stream/connection_edge.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/cell_queue_st.h"
#include "or/link/cell_st.h"
#include "or/mainloop/connection_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/circuit/create_cell_st.h"

/* Circuit windows. */
static constexpr int CIRCWINDOW_START = 1000;
static constexpr int CIRCWINDOW_START_MIN = 100;
static constexpr int CIRCWINDOW_START_MAX = 1000;
/* RELAY_EARLY cells a circuit may send or pass on. */
static constexpr int MAX_RELAY_EARLY_CELLS_PER_CIRCUIT = 8;

/* Every live circuit, each knowing its index; circuits in state CHAN_WAIT; circuits marked for
 * close and not yet freed. Created on first use. */
static smartlist_t *global_circuitlist = nullptr;
static smartlist_t *circuits_pending_chans = nullptr;
static smartlist_t *circuits_pending_close = nullptr;

/* The identifier of the next origin circuit. */
static uint32_t n_circuits_allocated = 1;

/* Relay circuits by rendezvous cookie and by introduction-key digest. */
static digestmap_t *rend_cookie_map = nullptr;
static digestmap_t *intro_digest_map = nullptr;

/* Unset until the top installs the onion-service client's. */
static circuit_intro_failure_fn_t intro_failure_hook = nullptr;

void circuit_set_intro_failure_hook(circuit_intro_failure_fn_t fn)
{
    intro_failure_hook = fn;
}

/* ---- Creation ---- */

smartlist_t *circuit_get_global_list(void)
{
    if (!global_circuitlist)
        global_circuitlist = smartlist_new();
    return global_circuitlist;
}

int circuit_initial_package_window(void)
{
    const int32_t num = networkstatus_get_param(nullptr, "circwindow", CIRCWINDOW_START,
                                                CIRCWINDOW_START_MIN, CIRCWINDOW_START_MAX);
    if (num < 0)
        return CIRCWINDOW_START;
    return num;
}

/* What every new circuit gets: its times, windows, empty queue and place in the list. */
static void init_circuit_base(circuit_t *circ)
{
    mox_gettimeofday(&circ->timestamp_created);
    circ->timestamp_began = circ->timestamp_created;
    circ->package_window = circuit_initial_package_window();
    circ->deliver_window = CIRCWINDOW_START;
    cell_queue_init(&circ->n_chan_cells);
    smartlist_t *list = circuit_get_global_list();
    smartlist_add(list, circ);
    circ->global_circuitlist_idx = smartlist_len(list) - 1;
}

origin_circuit_t *origin_circuit_new(void)
{
    auto *circ = static_cast<origin_circuit_t *>(mox_malloc_zero(sizeof(origin_circuit_t)));
    circ->magic = ORIGIN_CIRCUIT_MAGIC;
    circ->next_stream_id = (streamid_t)crypto_rand_int(1 << 16);
    circ->global_identifier = n_circuits_allocated++;
    circ->remaining_relay_early_cells =
        (unsigned)(MAX_RELAY_EARLY_CELLS_PER_CIRCUIT - crypto_rand_int(2));
    init_circuit_base(circ);
    circuit_build_times_update_last_circ(get_circuit_build_times_mutable());
    return circ;
}

or_circuit_t *or_circuit_new(circid_t p_circ_id, channel_t *p_chan)
{
    auto *circ = static_cast<or_circuit_t *>(mox_malloc_zero(sizeof(or_circuit_t)));
    circ->magic = OR_CIRCUIT_MAGIC;
    cell_queue_init(&circ->p_chan_cells);
    if (p_chan)
        circuit_set_p_circid_chan(circ, p_circ_id, p_chan);
    circ->remaining_relay_early_cells = MAX_RELAY_EARLY_CELLS_PER_CIRCUIT;
    init_circuit_base(circ);
    return circ;
}

/* ---- State ---- */

void circuit_set_state(circuit_t *circ, uint8_t state)
{
    mox_assert(circ);
    if (state == circ->state)
        return;
    if (!circuits_pending_chans)
        circuits_pending_chans = smartlist_new();
    if (circ->state == CIRCUIT_STATE_CHAN_WAIT)
        smartlist_remove(circuits_pending_chans, circ);
    if (state == CIRCUIT_STATE_CHAN_WAIT)
        smartlist_add(circuits_pending_chans, circ);
    if (state == CIRCUIT_STATE_OPEN)
        mox_assert(!circ->n_chan_create_cell);
    circ->state = state;
}

void circuit_get_all_pending_on_channel(smartlist_t *out, channel_t *chan)
{
    mox_assert(out);
    mox_assert(chan);
    if (!circuits_pending_chans)
        return;
    SMARTLIST_FOREACH_BEGIN(circuits_pending_chans, circuit_t *, circ)
    {
        if (circ->marked_for_close)
            continue;
        if (!circ->n_hop)
            continue;
        mox_assert(circ->state == CIRCUIT_STATE_CHAN_WAIT);
        if (mox_digest_is_zero(circ->n_hop->identity_digest)) {
            if (channel_matches_extend_info(chan, circ->n_hop))
                smartlist_add(out, circ);
        } else if (mox_memeq(chan->identity_digest, circ->n_hop->identity_digest, DIGEST_LEN)) {
            smartlist_add(out, circ);
        }
    }
    SMARTLIST_FOREACH_END(circ);
}

int circuit_count_pending_on_channel(channel_t *chan)
{
    mox_assert(chan);
    smartlist_t *sl = smartlist_new();
    circuit_get_all_pending_on_channel(sl, chan);
    const int cnt = smartlist_len(sl);
    smartlist_free(sl);
    log_debug(LD_CIRC, "or_conn to %s at %s, %d pending circs",
              chan->nickname ? chan->nickname : "NULL", channel_get_canonical_remote_descr(chan),
              cnt);
    return cnt;
}

/* ---- Rendezvous and introduction tokens ---- */

static digestmap_t **rend_token_map(int is_rend_circ)
{
    return is_rend_circ ? &rend_cookie_map : &intro_digest_map;
}

/* Forgets circ's registration; frees rendinfo. */
static void circuit_clear_rend_token(or_circuit_t *circ)
{
    if (!circ->rendinfo)
        return;
    digestmap_t *map = *rend_token_map(circ->rendinfo->is_rend_circ);
    if (!map) {
        log_warn(LD_BUG, "Tried to clear rend token on circuit, but found no map");
        return;
    }
    auto *found = static_cast<or_circuit_t *>(digestmap_get(map, circ->rendinfo->rend_token));
    if (found == circ) {
        digestmap_remove(map, circ->rendinfo->rend_token);
    } else if (found) {
        log_warn(LD_BUG, "Tried to clear rend token on circuit, but it was already replaced in "
                         "the map.");
    } else {
        log_warn(LD_BUG, "Tried to clear rend token on circuit, but it not in the map at all.");
    }
    mox_free(circ->rendinfo);
}

static void circuit_set_rend_token(or_circuit_t *circ, int is_rend_circ, const uint8_t *token)
{
    digestmap_t **map_p = rend_token_map(is_rend_circ);
    if (!*map_p)
        *map_p = digestmap_new();
    if (circ->rendinfo)
        circuit_clear_rend_token(circ);
    if (!token)
        return;

    const char *key = reinterpret_cast<const char *>(token);
    auto *found = static_cast<or_circuit_t *>(digestmap_get(*map_p, key));
    if (found) {
        mox_assert(found != circ);
        circuit_clear_rend_token(found);
        if (!found->marked_for_close) {
            circuit_mark_for_close(found, END_CIRC_REASON_FINISHED);
            if (is_rend_circ)
                log_fn(protocol_warn_severity(), LD_REND,
                       "Duplicate rendezvous cookie (%s...) used on two circuits",
                       hex_str(token, 4));
        }
    }
    circ->rendinfo = static_cast<or_circuit_rendinfo_t *>(mox_malloc_zero(sizeof(*circ->rendinfo)));
    memcpy(circ->rendinfo->rend_token, token, DIGEST_LEN);
    circ->rendinfo->is_rend_circ = is_rend_circ ? 1 : 0;
    digestmap_set(*map_p, key, circ);
}

void circuit_set_rendezvous_cookie(or_circuit_t *circ, const uint8_t *cookie)
{
    circuit_set_rend_token(circ, 1, cookie);
}

void circuit_set_intro_point_digest(or_circuit_t *circ, const uint8_t *digest)
{
    circuit_set_rend_token(circ, 0, digest);
}

static or_circuit_t *circuit_get_by_rend_token_and_purpose(uint8_t purpose, int is_rend_circ,
                                                           const char *token)
{
    digestmap_t *map = *rend_token_map(is_rend_circ);
    if (!map)
        return nullptr;
    auto *circ = static_cast<or_circuit_t *>(digestmap_get(map, token));
    if (!circ || circ->purpose != purpose || circ->marked_for_close)
        return nullptr;
    if (!circ->rendinfo) {
        char hex[HEX_DIGEST_LEN + 1];
        base16_encode(hex, sizeof(hex), token, DIGEST_LEN);
        log_warn(LD_BUG,
                 "Wanted a circuit with %s:%d, but lookup returned a circuit with no rendinfo "
                 "set.",
                 hex, is_rend_circ);
        return nullptr;
    }
    if (!is_rend_circ == !circ->rendinfo->is_rend_circ &&
        mox_memeq(token, circ->rendinfo->rend_token, DIGEST_LEN))
        return circ;

    char hex_wanted[HEX_DIGEST_LEN + 1], hex_found[HEX_DIGEST_LEN + 1];
    base16_encode(hex_wanted, sizeof(hex_wanted), token, DIGEST_LEN);
    base16_encode(hex_found, sizeof(hex_found), circ->rendinfo->rend_token, DIGEST_LEN);
    log_warn(LD_BUG, "Wanted a circuit with %s:%d, but lookup returned %s:%d", hex_wanted,
             is_rend_circ, hex_found, (int)circ->rendinfo->is_rend_circ);
    return nullptr;
}

or_circuit_t *circuit_get_rendezvous(const uint8_t *cookie)
{
    return circuit_get_by_rend_token_and_purpose(CIRCUIT_PURPOSE_REND_POINT_WAITING, 1,
                                                 reinterpret_cast<const char *>(cookie));
}

or_circuit_t *circuit_get_intro_point(const uint8_t *digest)
{
    return circuit_get_by_rend_token_and_purpose(CIRCUIT_PURPOSE_INTRO_POINT, 0,
                                                 reinterpret_cast<const char *>(digest));
}

/* ---- Look-ups ---- */

origin_circuit_t *circuit_get_by_global_id(uint32_t id)
{
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        if (CIRCUIT_IS_ORIGIN(circ) && TO_ORIGIN_CIRCUIT(circ)->global_identifier == id) {
            if (circ->marked_for_close)
                return nullptr;
            return TO_ORIGIN_CIRCUIT(circ);
        }
    }
    SMARTLIST_FOREACH_END(circ);
    return nullptr;
}

circuit_t *circuit_get_by_edge_conn(edge_connection_t *conn)
{
    circuit_t *circ = conn->on_circuit;
    if (circ)
        mox_assert(CIRCUIT_IS_ORIGIN(circ) ? circ->magic == ORIGIN_CIRCUIT_MAGIC
                                           : circ->magic == OR_CIRCUIT_MAGIC);
    return circ;
}

origin_circuit_t *circuit_get_ready_rend_circ_by_rend_data(const rend_data_t *rend_data)
{
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        if (circ->marked_for_close || circ->purpose != CIRCUIT_PURPOSE_C_REND_READY)
            continue;
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        if (!ocirc->rend_data)
            continue;
        if (!rend_cmp_service_ids(rend_data->onion_address, ocirc->rend_data->onion_address) &&
            mox_memeq(ocirc->rend_data->rend_cookie, rend_data->rend_cookie, DIGEST_LEN))
            return ocirc;
    }
    SMARTLIST_FOREACH_END(circ);
    return nullptr;
}

origin_circuit_t *circuit_get_next_by_pk_and_purpose(origin_circuit_t *start, const char *digest,
                                                     uint8_t purpose)
{
    mox_assert(CIRCUIT_PURPOSE_IS_ORIGIN(purpose));
    smartlist_t *list = circuit_get_global_list();
    const int start_idx = start ? start->global_circuitlist_idx + 1 : 0;
    for (int idx = start_idx; idx < smartlist_len(list); ++idx) {
        auto *circ = static_cast<circuit_t *>(smartlist_get(list, idx));
        if (circ->marked_for_close || circ->purpose != purpose)
            continue;
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        if (!digest)
            return ocirc;
        if (ocirc->rend_data && mox_memeq(ocirc->rend_data->rend_pk_digest, digest, DIGEST_LEN))
            return ocirc;
    }
    return nullptr;
}

/* Whether some hop of circ's ring makes it unfit to be extended toward info. */
static bool circuit_hops_conflict(origin_circuit_t *circ, const extend_info_t *info)
{
    crypt_path_t *hop = circ->cpath;
    if (!hop)
        return false;
    if (info) {
        const node_t *ri1 = node_get_by_id(info->identity_digest);
        do {
            if (mox_memeq(hop->extend_info->identity_digest, info->identity_digest, DIGEST_LEN))
                return true;
            const node_t *ri2 = node_get_by_id(hop->extend_info->identity_digest);
            if (ri1 && ri2 && nodes_in_same_family(ri1, ri2))
                return true;
            hop = hop->next;
        } while (hop && hop != circ->cpath);
    }
    const or_options_t *options = get_options();
    if (options->ExcludeNodes) {
        hop = circ->cpath;
        do {
            if (routerset_contains_extendinfo(options->ExcludeNodes, hop->extend_info))
                return true;
            hop = hop->next;
        } while (hop && hop != circ->cpath);
    }
    return false;
}

origin_circuit_t *circuit_find_to_cannibalize(uint8_t purpose, extend_info_t *info, int flags)
{
    const int need_uptime = (flags & CIRCLAUNCH_NEED_UPTIME) != 0;
    const int need_capacity = (flags & CIRCLAUNCH_NEED_CAPACITY) != 0;
    const int internal = (flags & CIRCLAUNCH_IS_INTERNAL) != 0;
    mox_assert(!(flags & CIRCLAUNCH_ONEHOP_TUNNEL));

    log_debug(LD_CIRC,
              "Hunting for a circ to cannibalize: purpose %d, uptime %d, capacity %d, internal %d",
              purpose, need_uptime, need_capacity, internal);

    origin_circuit_t *best = nullptr;
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ_)
    {
        if (!CIRCUIT_IS_ORIGIN(circ_) || circ_->state != CIRCUIT_STATE_OPEN ||
            circ_->marked_for_close || circ_->purpose != CIRCUIT_PURPOSE_C_GENERAL ||
            circ_->timestamp_dirty)
            continue;
        origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(circ_);
        cpath_build_state_t *bs = circ->build_state;
        if (!bs)
            continue;
        if ((!need_uptime || bs->need_uptime) && (!need_capacity || bs->need_capacity) &&
            internal == (int)bs->is_internal && !circ->unusable_for_new_conns &&
            circ->remaining_relay_early_cells && bs->desired_path_len == 3 && !bs->onehop_tunnel &&
            !circ->isolation_values_set) {
            if (circuit_hops_conflict(circ, info))
                continue;
            if (!best || (best->build_state->need_uptime && !need_uptime))
                best = circ;
        }
    }
    SMARTLIST_FOREACH_END(circ_);
    return best;
}

int circuit_get_cpath_len(const origin_circuit_t *circ)
{
    if (!circ || !circ->cpath)
        return 0;
    int n = 0;
    const crypt_path_t *cpath = circ->cpath;
    do {
        ++n;
        cpath = cpath->next;
    } while (cpath && cpath != circ->cpath);
    return n;
}

crypt_path_t *circuit_get_cpath_hop(origin_circuit_t *circ, int hopnum)
{
    if (!circ || !circ->cpath || hopnum < 1)
        return nullptr;
    crypt_path_t *cpath = circ->cpath;
    while (hopnum-- > 1) {
        cpath = cpath->next;
        if (!cpath || cpath == circ->cpath)
            return nullptr;
    }
    return cpath;
}

/* ---- Names ---- */

const char *circuit_state_to_string(int state)
{
    static char buf[64];
    switch (state) {
    case CIRCUIT_STATE_BUILDING:
        return "doing handshakes";
    case CIRCUIT_STATE_ONIONSKIN_PENDING:
        return "processing the onion";
    case CIRCUIT_STATE_CHAN_WAIT:
        return "connecting to server";
    case CIRCUIT_STATE_OPEN:
        return "open";
    default:
        log_warn(LD_BUG, "Unknown circuit state %d", state);
        mox_snprintf(buf, sizeof(buf), "unknown state [%d]", state);
        return buf;
    }
}

/* One row per purpose, from CIRCUIT_PURPOSE_MIN_: description, controller keyword, onion-service
 * state (null for none). */
struct circuit_purpose_names_t {
    const char *description;
    const char *controller;
    const char *hs_state;
};
static constexpr circuit_purpose_names_t circuit_purpose_names[] = {
    {"Circuit at relay", "SERVER", nullptr},
    {"Acting as intro point", "SERVER", "OR_HSSI_ESTABLISHED"},
    {"Acting as rendevous (pending)", "SERVER", "OR_HSCR_ESTABLISHED"},
    {"Acting as rendevous (established)", "SERVER", "OR_HS_R_JOINED"},
    {"General-purpose client", "GENERAL", nullptr},
    {"Hidden service client: Connecting to intro point", "HS_CLIENT_INTRO", "HSCI_CONNECTING"},
    {"Hidden service client: Waiting for ack from intro point", "HS_CLIENT_INTRO",
     "HSCI_INTRO_SENT"},
    {"Hidden service client: Received ack from intro point", "HS_CLIENT_INTRO", "HSCI_DONE"},
    {"Hidden service client: Establishing rendezvous point", "HS_CLIENT_REND", "HSCR_CONNECTING"},
    {"Hidden service client: Pending rendezvous point", "HS_CLIENT_REND", "HSCR_ESTABLISHED_IDLE"},
    {"Hidden service client: Pending rendezvous point (ack received)", "HS_CLIENT_REND",
     "HSCR_ESTABLISHED_WAITING"},
    {"Hidden service client: Active rendezvous point", "HS_CLIENT_REND", "HSCR_JOINED"},
    {"Measuring circuit timeout", "MEASURE_TIMEOUT", nullptr},
    {"Hidden service: Establishing introduction point", "HS_SERVICE_INTRO", "HSSI_CONNECTING"},
    {"Hidden service: Introduction point", "HS_SERVICE_INTRO", "HSSI_ESTABLISHED"},
    {"Hidden service: Connecting to rendezvous point", "HS_SERVICE_REND", "HSSR_CONNECTING"},
    {"Hidden service: Active rendezvous point", "HS_SERVICE_REND", "HSSR_JOINED"},
    {"Testing circuit", "TESTING", nullptr},
    {"Circuit made by controller", "CONTROLLER", nullptr},
    {"Path-bias testing circuit", "PATH_BIAS_TESTING", nullptr},
};
static_assert(sizeof(circuit_purpose_names) / sizeof(circuit_purpose_names[0]) ==
              CIRCUIT_PURPOSE_MAX_ - CIRCUIT_PURPOSE_MIN_ + 1);

static const circuit_purpose_names_t *circuit_purpose_row(uint8_t purpose)
{
    if (purpose < CIRCUIT_PURPOSE_MIN_ || purpose > CIRCUIT_PURPOSE_MAX_)
        return nullptr;
    return &circuit_purpose_names[purpose - CIRCUIT_PURPOSE_MIN_];
}

const char *circuit_purpose_to_string(uint8_t purpose)
{
    static char buf[32];
    const circuit_purpose_names_t *row = circuit_purpose_row(purpose);
    if (row)
        return row->description;
    mox_snprintf(buf, sizeof(buf), "UNKNOWN_%d", (int)purpose);
    return buf;
}

const char *circuit_purpose_to_controller_string(uint8_t purpose)
{
    static char buf[32];
    const circuit_purpose_names_t *row = circuit_purpose_row(purpose);
    if (row)
        return row->controller;
    mox_snprintf(buf, sizeof(buf), "UNKNOWN_%d", (int)purpose);
    return buf;
}

const char *circuit_purpose_to_controller_hs_state_string(uint8_t purpose)
{
    const circuit_purpose_names_t *row = circuit_purpose_row(purpose);
    if (!row) {
        log_warn(LD_BUG, "Unrecognized circuit purpose: %d", (int)purpose);
        return nullptr;
    }
    return row->hs_state;
}

/* ---- Diagnostics ---- */

static void circuit_dump_conn_details(int severity, circuit_t *circ, int conn_array_index,
                                      const char *type, circid_t this_circid, circid_t other_circid)
{
    log_fn(severity, LD_CIRC,
           "Conn %d has %s circuit: circID %u (other side %u), state %d (%s), born %ld:",
           conn_array_index, type, (unsigned)this_circid, (unsigned)other_circid, circ->state,
           circuit_state_to_string(circ->state), (long)circ->timestamp_began.tv_sec);
    if (CIRCUIT_IS_ORIGIN(circ))
        circuit_log_path(severity, LD_CIRC, TO_ORIGIN_CIRCUIT(circ));
}

void circuit_dump_by_conn(connection_t *conn, int severity)
{
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        if (circ->marked_for_close)
            continue;
        if (CIRCUIT_IS_ORIGIN(circ)) {
            for (edge_connection_t *tmpconn = TO_ORIGIN_CIRCUIT(circ)->p_streams; tmpconn;
                 tmpconn = tmpconn->next_stream) {
                if (static_cast<connection_t *>(tmpconn) == conn)
                    circuit_dump_conn_details(severity, circ, conn->conn_array_index, "App-ward", 0,
                                              circ->n_circ_id);
            }
        } else {
            or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
            for (edge_connection_t *tmpconn = or_circ->n_streams; tmpconn;
                 tmpconn = tmpconn->next_stream) {
                if (static_cast<connection_t *>(tmpconn) == conn)
                    circuit_dump_conn_details(severity, circ, conn->conn_array_index, "Exit-ward",
                                              circ->n_circ_id, or_circ->p_circ_id);
            }
        }
    }
    SMARTLIST_FOREACH_END(circ);
}

/* The heartbeat lists at most this many ancient one-hop circuits, and this many streams of
 * each: enough to see why they stay, without flooding the log. */
constexpr int MAX_ANCIENT_ONEHOP_CIRCS_LOGGED = 10;
constexpr int MAX_ANCIENT_ONEHOP_STREAMS_LOGGED = 4;

static const char *marked_file_or_dash(const connection_t *conn)
{
    return conn->marked_for_close_file ? conn->marked_for_close_file : "--";
}

/* One stream of an ancient one-hop circuit, and its linked partner when it has one. */
static void log_ancient_onehop_stream(int idx, const edge_connection_t *stream)
{
    const connection_t *conn = stream;
    char created[ISO_TIME_LEN + 1];
    format_local_iso_time(created, conn->timestamp_created);
    log_notice(LD_HEARTBEAT,
               "     Stream#%d created at %s. %s conn in state %s. It is %slinked and %sreading "
               "from a linked connection %p. Package window %d. %s for close (%s:%d). Hold-open "
               "is %sset. Has %ssent RELAY_END. %s on circuit.",
               idx, created, conn_type_to_string(conn->type),
               conn_state_to_string(conn->type, conn->state), conn->linked ? "" : "not ",
               conn->reading_from_linked_conn ? "" : "not ", (void *)conn->linked_conn,
               stream->package_window, conn->marked_for_close ? "Marked" : "Not marked",
               marked_file_or_dash(conn), conn->marked_for_close,
               conn->hold_open_until_flushed ? "" : "not ",
               stream->edge_has_sent_end ? "" : "not ",
               stream->edge_blocked_on_circ ? "Blocked" : "Not blocked");
    if (const connection_t *partner = conn->linked_conn) {
        log_notice(LD_HEARTBEAT,
                   "        Linked to %s connection in state %s (Purpose %d). %s for close "
                   "(%s:%d). Hold-open is %sset. ",
                   conn_type_to_string(partner->type),
                   conn_state_to_string(partner->type, partner->state), (int)partner->purpose,
                   partner->marked_for_close ? "Marked" : "Not marked",
                   marked_file_or_dash(partner), partner->marked_for_close,
                   partner->hold_open_until_flushed ? "" : "not ");
    }
}

static void log_ancient_onehop_circ(int idx, const origin_circuit_t *ocirc, time_t now)
{
    const circuit_t *circ = ocirc;
    char created[ISO_TIME_LEN + 1];
    format_local_iso_time(created, circ->timestamp_created.tv_sec);
    char dirty[128];
    if (circ->timestamp_dirty) {
        char since[ISO_TIME_LEN + 1];
        format_local_iso_time(since, circ->timestamp_dirty);
        mox_snprintf(dirty, sizeof(dirty), "Dirty since %s (%ld seconds vs %ld-second cutoff)",
                     since, (long)(now - circ->timestamp_dirty),
                     (long)get_options()->MaxCircuitDirtiness);
    } else {
        strlcpy(dirty, "Not marked dirty", sizeof(dirty));
    }
    log_notice(LD_HEARTBEAT,
               "  #%d created at %s. %s, %s. %s for close. Package window: %d. %s for new "
               "conns. %s.",
               idx, created, circuit_state_to_string(circ->state),
               circuit_purpose_to_string(circ->purpose),
               circ->marked_for_close ? "Marked" : "Not marked", circ->package_window,
               ocirc->unusable_for_new_conns ? "Not usable" : "usable", dirty);
    int n = 0;
    for (const edge_connection_t *s = ocirc->p_streams;
         s && n < MAX_ANCIENT_ONEHOP_STREAMS_LOGGED; s = s->next_stream)
        log_ancient_onehop_stream(n++, s);
}

/* One-hop tunnels carry directory fetches that should end quickly; one that lives for half an
 * hour points at a stream that never finishes. */
void circuit_log_ancient_one_hop_circuits(int age)
{
    const time_t now = time(nullptr);
    const time_t cutoff = now - age;
    int n_found = 0;
    const origin_circuit_t *kept[MAX_ANCIENT_ONEHOP_CIRCS_LOGGED];
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), const circuit_t *, circ)
    {
        if (!CIRCUIT_IS_ORIGIN(circ) || circ->timestamp_created.tv_sec >= cutoff)
            continue;
        const origin_circuit_t *ocirc = CONST_TO_ORIGIN_CIRCUIT(circ);
        if (!ocirc->build_state || !ocirc->build_state->onehop_tunnel)
            continue;
        if (n_found < MAX_ANCIENT_ONEHOP_CIRCS_LOGGED)
            kept[n_found] = ocirc;
        ++n_found;
    }
    SMARTLIST_FOREACH_END(circ);
    if (!n_found)
        return;

    const int n_kept =
        n_found < MAX_ANCIENT_ONEHOP_CIRCS_LOGGED ? n_found : MAX_ANCIENT_ONEHOP_CIRCS_LOGGED;
    log_notice(LD_HEARTBEAT,
               "Diagnostic: Found %d one-hop circuits more than %d seconds old! Logging %d...",
               n_found, age, n_kept);
    for (int i = 0; i < n_kept; ++i)
        log_ancient_onehop_circ(i, kept[i], now);
    log_notice(LD_HEARTBEAT,
               "It has been %ld seconds since I last called "
               "circuit_expire_old_circuits_clientside().",
               (long)(now - circuit_expire_old_circuits_clientside_last_run()));
}

void assert_cpath_layer_ok(const crypt_path_t *cp)
{
    mox_assert(cp);
    mox_assert(cp->magic == CRYPT_PATH_MAGIC);
    switch (cp->state) {
    case CPATH_STATE_OPEN:
        mox_assert(cp->f_crypto);
        mox_assert(cp->b_crypto);
        mox_assert(!cp->rend_dh_handshake_state);
        break;
    case CPATH_STATE_CLOSED:
        mox_assert(!cp->rend_dh_handshake_state);
        break;
    case CPATH_STATE_AWAITING_KEYS:
        break;
    default:
        log_fn(LOG_ERR, LD_BUG, "Unexpected state %d", cp->state);
        mox_assert(0);
    }
    mox_assert(cp->package_window >= 0);
    mox_assert(cp->deliver_window >= 0);
}

static void assert_cpath_ok(const crypt_path_t *cp)
{
    const crypt_path_t *start = cp;
    do {
        assert_cpath_layer_ok(cp);
        if (cp != start) {
            if (cp->state == CPATH_STATE_AWAITING_KEYS || cp->state == CPATH_STATE_OPEN)
                mox_assert(cp->prev->state == CPATH_STATE_OPEN);
        }
        cp = cp->next;
        mox_assert(cp);
    } while (cp != start);
}

void assert_circuit_ok(const circuit_t *c)
{
    mox_assert(c);
    mox_assert(c->magic == ORIGIN_CIRCUIT_MAGIC || c->magic == OR_CIRCUIT_MAGIC);
    mox_assert(c->purpose >= CIRCUIT_PURPOSE_MIN_ && c->purpose <= CIRCUIT_PURPOSE_MAX_);
    const origin_circuit_t *origin_circ = nullptr;
    const or_circuit_t *or_circ = nullptr;
    if (CIRCUIT_IS_ORIGIN(c))
        origin_circ = CONST_TO_ORIGIN_CIRCUIT(c);
    else
        or_circ = CONST_TO_OR_CIRCUIT(c);

    auto *mc = const_cast<circuit_t *>(c);
    if (c->n_chan) {
        mox_assert(!c->n_hop);
        if (c->n_circ_id)
            mox_assert(circuit_get_by_circid_channel_even_if_marked(c->n_circ_id, c->n_chan) == c);
    }
    if (or_circ && or_circ->p_chan && or_circ->p_circ_id)
        mox_assert(circuit_get_by_circid_channel_even_if_marked(or_circ->p_circ_id,
                                                                or_circ->p_chan) == mc);
    if (or_circ) {
        for (const edge_connection_t *conn = or_circ->n_streams; conn; conn = conn->next_stream)
            mox_assert(conn->type == CONN_TYPE_EXIT);
    }
    mox_assert(c->deliver_window >= 0);
    mox_assert(c->package_window >= 0);
    if (c->state == CIRCUIT_STATE_OPEN) {
        mox_assert(!c->n_chan_create_cell);
        if (or_circ) {
            mox_assert(or_circ->n_crypto);
            mox_assert(or_circ->p_crypto);
            mox_assert(or_circ->n_digest);
            mox_assert(or_circ->p_digest);
        }
    }
    if (c->state == CIRCUIT_STATE_CHAN_WAIT && !c->marked_for_close) {
        mox_assert(circuits_pending_chans && smartlist_contains(circuits_pending_chans, c));
    } else if (c->state != CIRCUIT_STATE_CHAN_WAIT) {
        mox_assert(!circuits_pending_chans || !smartlist_contains(circuits_pending_chans, c));
    }
    if (origin_circ && origin_circ->cpath)
        assert_cpath_ok(origin_circ->cpath);
    if (c->purpose == CIRCUIT_PURPOSE_REND_ESTABLISHED) {
        mox_assert(or_circ);
        if (!c->marked_for_close) {
            mox_assert(or_circ->rend_splice);
            mox_assert(or_circ->rend_splice->rend_splice == or_circ);
        }
        mox_assert(or_circ->rend_splice != or_circ);
    } else {
        mox_assert(!or_circ || !or_circ->rend_splice);
    }
}

/* ---- Marking ---- */

void circuit_mark_for_close_(circuit_t *circ, int reason, int line, const char *file)
{
    assert_circuit_ok(circ);
    mox_assert(line);
    mox_assert(file);

    if (circ->marked_for_close) {
        log_warn(LD_BUG, "Duplicate call to circuit_mark_for_close at %s:%d (first at %s:%d)", file,
                 line, circ->marked_for_close_file, circ->marked_for_close);
        return;
    }
    const int orig_reason = reason;
    if (reason == END_CIRC_AT_ORIGIN) {
        if (!CIRCUIT_IS_ORIGIN(circ))
            log_warn(LD_BUG,
                     "Specified 'at-origin' non-reason for ending circuit, but circuit was not at "
                     "origin. (called %s:%d, purpose=%d)",
                     file, line, circ->purpose);
        reason = END_CIRC_REASON_NONE;
    }

    if (CIRCUIT_IS_ORIGIN(circ)) {
        if (pathbias_check_close(TO_ORIGIN_CIRCUIT(circ), reason) == -1)
            return; /* Path bias tests the circuit first and closes it later. */
        /* Origin circuits send no reason. */
        reason = END_CIRC_REASON_NONE;
    }

    if (reason & END_CIRC_REASON_FLAG_REMOTE)
        reason &= ~END_CIRC_REASON_FLAG_REMOTE;
    if ((unsigned)reason > END_CIRC_REASON_MAX_) {
        if (!(orig_reason & END_CIRC_REASON_FLAG_REMOTE))
            log_warn(LD_BUG, "Reason %d out of range at %s:%d", reason, file, line);
        reason = END_CIRC_REASON_NONE;
    }

    circ->marked_for_close = (uint16_t)line;
    circ->marked_for_close_file = file;
    circ->marked_for_close_reason = (uint16_t)reason;
    circ->marked_for_close_orig_reason = (uint16_t)orig_reason;

    if (!CIRCUIT_IS_ORIGIN(circ)) {
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        if (or_circ->rend_splice) {
            /* This circuit's mark is recorded first, so the other one stops here. */
            if (!or_circ->rend_splice->marked_for_close)
                circuit_mark_for_close(or_circ->rend_splice, reason);
            or_circ->rend_splice = nullptr;
        }
    }

    if (!circuits_pending_close)
        circuits_pending_close = smartlist_new();
    smartlist_add(circuits_pending_close, circ);
}

void circuit_mark_all_unused_circs(void)
{
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        if (CIRCUIT_IS_ORIGIN(circ) && !circ->marked_for_close && !circ->timestamp_dirty)
            circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
    }
    SMARTLIST_FOREACH_END(circ);
}

void circuit_mark_all_dirty_circs_as_unusable(void)
{
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        if (CIRCUIT_IS_ORIGIN(circ) && !circ->marked_for_close && circ->timestamp_dirty)
            mark_circuit_unusable_for_new_conns(TO_ORIGIN_CIRCUIT(circ));
    }
    SMARTLIST_FOREACH_END(circ);
}

/* ---- Freeing ---- */

void circuit_clear_testing_cell_stats(circuit_t *circ)
{
    if (!circ || !circ->testing_cell_stats)
        return;
    SMARTLIST_FOREACH(circ->testing_cell_stats, testing_cell_stats_entry_t *, ent, mox_free_(ent));
    smartlist_free(circ->testing_cell_stats);
    circ->testing_cell_stats = nullptr;
}

void circuit_free_cpath_node(crypt_path_t *hop)
{
    if (!hop)
        return;
    crypto_cipher_free(hop->f_crypto);
    crypto_cipher_free(hop->b_crypto);
    crypto_digest_free(hop->f_digest);
    crypto_digest_free(hop->b_digest);
    onion_handshake_state_release(&hop->handshake_state);
    crypto_dh_free(hop->rend_dh_handshake_state);
    extend_info_free(hop->extend_info);
    memwipe(hop, 0xBB, sizeof(crypt_path_t));
    mox_free_(hop);
}

void circuit_clear_cpath(origin_circuit_t *circ)
{
    crypt_path_t *cpath = circ->cpath;
    if (!cpath)
        return;
    /* Follow the ring until it comes back to the first hop (or ends). */
    crypt_path_t *victim = cpath->next;
    while (victim && victim != cpath) {
        crypt_path_t *next = victim->next;
        circuit_free_cpath_node(victim);
        victim = next;
    }
    circuit_free_cpath_node(cpath);
    circ->cpath = nullptr;
}

/* Removes circ from the global list: the last circuit takes its slot. */
static void circuit_remove_from_global_list(circuit_t *circ)
{
    smartlist_t *list = circuit_get_global_list();
    const int idx = circ->global_circuitlist_idx;
    mox_assert(idx >= 0 && idx < smartlist_len(list));
    mox_assert(smartlist_get(list, idx) == circ);
    smartlist_del(list, idx);
    if (idx < smartlist_len(list)) {
        auto *replacement = static_cast<circuit_t *>(smartlist_get(list, idx));
        replacement->global_circuitlist_idx = idx;
    }
    circ->global_circuitlist_idx = -1;
}

void circuit_free_(circuit_t *circ)
{
    if (!circ)
        return;
    size_t memlen;
    bool should_free = true;

    circuit_clear_testing_cell_stats(circ);

    if (CIRCUIT_IS_ORIGIN(circ)) {
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        memlen = sizeof(origin_circuit_t);
        if (ocirc->build_state) {
            cpath_build_state_t *bs = ocirc->build_state;
            extend_info_free(bs->chosen_exit);
            circuit_free_cpath_node(bs->pending_final_cpath);
            crypt_path_reference_t *ref = bs->service_pending_final_cpath_ref;
            if (ref && --ref->refcount == 0) {
                circuit_free_cpath_node(ref->cpath);
                mox_free_(ref);
            }
            mox_free_(bs);
            ocirc->build_state = nullptr;
        }
        circuit_clear_cpath(ocirc);
        crypto_pk_free(ocirc->intro_key);
        rend_data_free(ocirc->rend_data);
        mox_free(ocirc->dest_address);
        if (ocirc->socks_username) {
            memwipe(ocirc->socks_username, 0x12, ocirc->socks_username_len);
            mox_free(ocirc->socks_username);
        }
        if (ocirc->socks_password) {
            memwipe(ocirc->socks_password, 0x06, ocirc->socks_password_len);
            mox_free(ocirc->socks_password);
        }
        addr_policy_list_free(ocirc->prepend_policy);
        ocirc->prepend_policy = nullptr;
    } else {
        or_circuit_t *ocirc = TO_OR_CIRCUIT(circ);
        memlen = sizeof(or_circuit_t);
        if (get_options()->CellStatistics)
            rep_hist_buffer_stats_add_circ(circ, time(nullptr));
        /* A worker still holds the handshake job: leave the record for its reply. */
        should_free = ocirc->workqueue_entry == nullptr;
        crypto_cipher_free(ocirc->p_crypto);
        crypto_digest_free(ocirc->p_digest);
        crypto_cipher_free(ocirc->n_crypto);
        crypto_digest_free(ocirc->n_digest);
        circuit_clear_rend_token(ocirc);
        if (ocirc->rend_splice) {
            or_circuit_t *other = ocirc->rend_splice;
            mox_assert(other->magic == OR_CIRCUIT_MAGIC);
            other->rend_splice = nullptr;
        }
        circuit_set_p_circid_chan(ocirc, 0, nullptr);
        cell_queue_clear(&ocirc->p_chan_cells);
    }

    extend_info_free(circ->n_hop);
    mox_free(circ->n_chan_create_cell);

    if (circ->global_circuitlist_idx != -1)
        circuit_remove_from_global_list(circ);

    circuit_set_n_circid_chan(circ, 0, nullptr);
    cell_queue_clear(&circ->n_chan_cells);

    memwipe(circ, 0xAA, memlen);
    if (should_free)
        mox_free_(circ);
    else
        circ->magic = DEAD_CIRCUIT_MAGIC;
}

/* Drops circ's queued cells toward chan, sends DESTROY unless the channel is closing, detaches
 * the circuit and clears that side. */
static void circuit_about_to_free_side(circuit_t *circ, channel_t *chan, circid_t id,
                                       cell_direction_t direction, int reason)
{
    circuit_clear_cell_queue(circ, chan);
    if (!CHANNEL_CONDEMNED(chan))
        (void)channel_send_destroy(id, chan, reason);
    mox_assert(chan->cmux);
    circuitmux_detach_circuit(chan->cmux, circ);
    if (direction == CELL_DIRECTION_OUT)
        circuit_set_n_circid_chan(circ, 0, nullptr);
    else
        circuit_set_p_circid_chan(TO_OR_CIRCUIT(circ), 0, nullptr);
}

/* Reports the end of a marked circuit, sends its DESTROY cells and closes its streams. */
static void circuit_about_to_free(circuit_t *circ)
{
    const int reason = circ->marked_for_close_reason;
    const int orig_reason = circ->marked_for_close_orig_reason;

    if (circ->state == CIRCUIT_STATE_ONIONSKIN_PENDING)
        onion_pending_remove(TO_OR_CIRCUIT(circ));
    if (CIRCUIT_IS_ORIGIN(circ) && circ->state != CIRCUIT_STATE_OPEN) {
        circuit_build_failed(TO_ORIGIN_CIRCUIT(circ));
        circuit_rep_hist_note_result(TO_ORIGIN_CIRCUIT(circ));
    }
    if (circ->state == CIRCUIT_STATE_CHAN_WAIT && circuits_pending_chans)
        smartlist_remove(circuits_pending_chans, circ);
    if (CIRCUIT_IS_ORIGIN(circ))
        control_event_circuit_status(
            TO_ORIGIN_CIRCUIT(circ),
            circ->state == CIRCUIT_STATE_OPEN ? CIRC_EVENT_CLOSED : CIRC_EVENT_FAILED, orig_reason);

    /* Origin circuits record NONE as the reason to send, so a time-out shows in the reason as
     * given. */
    const bool timed_out = (orig_reason & ~END_CIRC_REASON_FLAG_REMOTE) == END_CIRC_REASON_TIMEOUT;
    if (circ->purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        mox_assert(circ->state == CIRCUIT_STATE_OPEN);
        mox_assert(ocirc->build_state && ocirc->build_state->chosen_exit);
        mox_assert(ocirc->rend_data);
        log_info(LD_REND, "Failed intro circ %s to %s (awaiting ack). %s",
                 safe_str_client(ocirc->rend_data->onion_address),
                 safe_str_client(ocirc->build_state->chosen_exit->nickname),
                 timed_out ? "Recording timeout." : "Removing from descriptor.");
        if (intro_failure_hook)
            intro_failure_hook(ocirc->build_state->chosen_exit, ocirc->rend_data,
                               timed_out ? INTRO_POINT_FAILURE_TIMEOUT : INTRO_POINT_FAILURE_GENERIC);
    } else if (circ->purpose == CIRCUIT_PURPOSE_C_INTRODUCING && !timed_out) {
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        if (ocirc->build_state && ocirc->build_state->chosen_exit && ocirc->rend_data) {
            log_info(LD_REND,
                     "Failed intro circ %s to %s (building circuit to intro point). Marking "
                     "intro point as possibly unreachable.",
                     safe_str_client(ocirc->rend_data->onion_address),
                     safe_str_client(ocirc->build_state->chosen_exit->nickname));
            if (intro_failure_hook)
                intro_failure_hook(ocirc->build_state->chosen_exit, ocirc->rend_data,
                                   INTRO_POINT_FAILURE_UNREACHABLE);
        }
    }

    if (circ->n_chan)
        circuit_about_to_free_side(circ, circ->n_chan, circ->n_circ_id, CELL_DIRECTION_OUT, reason);

    if (!CIRCUIT_IS_ORIGIN(circ)) {
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        for (edge_connection_t *conn = or_circ->n_streams; conn;) {
            edge_connection_t *next = conn->next_stream;
            connection_edge_destroy(or_circ->p_circ_id, conn);
            conn = next;
        }
        or_circ->n_streams = nullptr;
        while (or_circ->resolving_streams) {
            edge_connection_t *conn = or_circ->resolving_streams;
            or_circ->resolving_streams = conn->next_stream;
            if (!conn->marked_for_close) {
                /* The closing counts as reported: nobody is left to hear about it. */
                conn->edge_has_sent_end = 1;
                conn->end_reason =
                    END_STREAM_REASON_DESTROY | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
                connection_mark_for_close(conn);
            }
            conn->on_circuit = nullptr;
        }
        if (or_circ->p_chan)
            circuit_about_to_free_side(circ, or_circ->p_chan, or_circ->p_circ_id, CELL_DIRECTION_IN,
                                       reason);
    } else {
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        for (edge_connection_t *conn = ocirc->p_streams; conn;) {
            edge_connection_t *next = conn->next_stream;
            connection_edge_destroy(circ->n_circ_id, conn);
            conn = next;
        }
        ocirc->p_streams = nullptr;
    }
}

void circuit_close_all_marked(void)
{
    if (!circuits_pending_close)
        return;
    /* A circuit marked while others are freed is freed in the same pass. */
    while (smartlist_len(circuits_pending_close) > 0) {
        smartlist_t *batch = circuits_pending_close;
        circuits_pending_close = smartlist_new();
        SMARTLIST_FOREACH_BEGIN(batch, circuit_t *, circ)
        {
            mox_assert(circ->marked_for_close);
            if (circ->global_circuitlist_idx != -1)
                circuit_remove_from_global_list(circ);
            circuit_about_to_free(circ);
            circuit_free_(circ);
        }
        SMARTLIST_FOREACH_END(circ);
        smartlist_free(batch);
    }
}

void circuit_unlink_all_from_channel(channel_t *chan, int reason)
{
    smartlist_t *detached = smartlist_new();
    channel_unlink_all_circuits(chan, detached);

    SMARTLIST_FOREACH_BEGIN(detached, circuit_t *, circ)
    {
        int mark = 0;
        int circ_reason = reason;
        if (circ->n_chan == chan) {
            circuit_set_n_circid_chan(circ, 0, nullptr);
            mark = 1;
            /* A close we did not ask for came from the other side. */
            if (chan->reason_for_closing != CHANNEL_CLOSE_REQUESTED)
                circ_reason |= END_CIRC_REASON_FLAG_REMOTE;
        }
        if (!CIRCUIT_IS_ORIGIN(circ)) {
            or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
            if (or_circ->p_chan == chan) {
                circuit_set_p_circid_chan(or_circ, 0, nullptr);
                mark = 1;
            }
        }
        if (!mark) {
            log_warn(LD_BUG, "Circuit on detached list which I had no reason to mark");
            continue;
        }
        if (!circ->marked_for_close)
            circuit_mark_for_close(circ, circ_reason);
    }
    SMARTLIST_FOREACH_END(circ);
    smartlist_free(detached);
}

void circuit_free_all(void)
{
    smartlist_t *lst = circuit_get_global_list();
    SMARTLIST_FOREACH_BEGIN(lst, circuit_t *, tmp)
    {
        if (!CIRCUIT_IS_ORIGIN(tmp)) {
            or_circuit_t *or_circ = TO_OR_CIRCUIT(tmp);
            while (or_circ->resolving_streams) {
                edge_connection_t *next_conn = or_circ->resolving_streams->next_stream;
                connection_free(or_circ->resolving_streams);
                or_circ->resolving_streams = next_conn;
            }
        }
        tmp->global_circuitlist_idx = -1;
        if (tmp->n_chan) {
            circuit_clear_cell_queue(tmp, tmp->n_chan);
            if (tmp->n_chan->cmux)
                circuitmux_detach_circuit(tmp->n_chan->cmux, tmp);
            circuit_set_n_circid_chan(tmp, 0, nullptr);
        }
        if (!CIRCUIT_IS_ORIGIN(tmp)) {
            or_circuit_t *or_circ = TO_OR_CIRCUIT(tmp);
            if (or_circ->p_chan) {
                circuit_clear_cell_queue(tmp, or_circ->p_chan);
                if (or_circ->p_chan->cmux)
                    circuitmux_detach_circuit(or_circ->p_chan->cmux, tmp);
                circuit_set_p_circid_chan(or_circ, 0, nullptr);
            }
        }
        circuit_free_(tmp);
        SMARTLIST_DEL_CURRENT(lst, tmp);
    }
    SMARTLIST_FOREACH_END(tmp);

    smartlist_free(global_circuitlist);
    global_circuitlist = nullptr;
    smartlist_free(circuits_pending_chans);
    circuits_pending_chans = nullptr;
    smartlist_free(circuits_pending_close);
    circuits_pending_close = nullptr;

    circuit_id_map_free_all();

    digestmap_free(rend_cookie_map, nullptr);
    digestmap_free(intro_digest_map, nullptr);
}

smartlist_t *circuit_get_pending_close_list_for_testing(void)
{
    return circuits_pending_close;
}

smartlist_t *circuit_get_pending_chans_list_for_testing(void)
{
    return circuits_pending_chans;
}
