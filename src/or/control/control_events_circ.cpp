/* Circuit, stream, OR-connection and bandwidth events for controllers. */
#define CONTROL_EVENTS_PRIVATE
#include "or/control/control_events_circ.h"

#include <cinttypes>
#include <cstring>

#include "common/binascii.h"
#include "common/files.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"
#include "or/directory/dir_purpose_st.h"
#include "or/link/cell.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/or_connection_st.h"
#include "or/link/orconn_reasons.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/nodelist.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"

namespace
{

// Turns changes in circuits, streams, OR connections and byte counters into the "650" lines that
// controllers read. The event functions first ask control_event_is_interesting and return early
// when nobody listens; only control_event_bandwidth_used does work before that check, because it
// also fills a ring of recent samples. Most of the text is built from small helpers that return
// one optional part, which send_control_event then formats and queues. Byte counters live in the
// connections and circuits themselves and are set to zero once reported, so a line covers the time
// since the previous one. The describe functions and the sample ring's text are kept apart from
// the events so that GETINFO can give the same wording.
constexpr const char *const circ_status_words[] = {"LAUNCHED", "BUILT", "EXTENDED", "FAILED",
                                                   "CLOSED"};
// The enum value is the index into the table, so a new status needs its word at the same position.
// The check catches a wrong count (CIRC_EVENT_CLOSED is 4, so five words) but not a wrong order.
static_assert(sizeof(circ_status_words) / sizeof(circ_status_words[0]) == CIRC_EVENT_CLOSED + 1);
// Indexed by stream_status_event_t. The words do not all mirror the enum names: index 7,
// STREAM_EVENT_FAILED_RETRIABLE, is sent as DETACHED.
constexpr const char *const stream_status_words[] = {
    "SENTCONNECT", "SENTRESOLVE", "SUCCEEDED", "FAILED", "CLOSED",
    "NEW",         "NEWRESOLVE",  "DETACHED",  "REMAP"};
static_assert(sizeof(stream_status_words) / sizeof(stream_status_words[0]) ==
              STREAM_EVENT_REMAP + 1);
constexpr const char *const orconn_status_words[] = {"LAUNCHED", "CONNECTED", "FAILED", "CLOSED",
                                                     "NEW"};
static_assert(sizeof(orconn_status_words) / sizeof(orconn_status_words[0]) ==
              OR_CONN_EVENT_NEW + 1);

/* The word at code in a table of n, or null after the warning every event gives. */
const char *status_word(const char *const *table, size_t n, int code)
{
    // The negative test must come first, since the cast would turn a negative code into a huge
    // size. With a table of 5, code 4 is the last one accepted and code 5 yields null.
    if (code < 0 || (size_t)code >= n) {
        log_warn(LD_BUG, "Unrecognized status code %d", code);
        return nullptr;
    }
    return table[code];
}

// Joins the parts with single spaces and consumes the list: the strings and the list itself are
// freed here. Parts must therefore be heap strings, never literals, and the caller must not touch
// the list afterwards. The caller frees the result.
char *join_parts(smartlist_t *parts)
{
    char *out = smartlist_join_strings(parts, " ", 0, nullptr);
    SMARTLIST_FOREACH(parts, char *, p, mox_free(p));
    smartlist_free(parts);
    return out;
}

/* The "BUILD_FLAGS=" part, or null when no flag is set. Caller frees. */
char *build_flags_part(const cpath_build_state_t *bs)
{
    if (!bs)
        return nullptr;
    // One slot for each of the four flags tested below; a further flag needs a larger array.
    const char *flags[4];
    int n = 0;
    if (bs->onehop_tunnel)
        flags[n++] = "ONEHOP_TUNNEL";
    if (bs->is_internal)
        flags[n++] = "IS_INTERNAL";
    if (bs->need_capacity)
        flags[n++] = "NEED_CAPACITY";
    if (bs->need_uptime)
        flags[n++] = "NEED_UPTIME";
    // Returning null rather than an empty "BUILD_FLAGS=" lets the caller leave the part out
    // altogether.
    if (!n)
        return nullptr;
    // The list borrows string literals here, so only the list is freed and join_parts, which frees
    // its elements, cannot be used. With onehop_tunnel and need_uptime set the result is
    // "BUILD_FLAGS=ONEHOP_TUNNEL,NEED_UPTIME".
    smartlist_t *words = smartlist_new();
    for (int i = 0; i < n; ++i)
        smartlist_add(words, const_cast<char *>(flags[i]));
    char *joined = smartlist_join_strings(words, ",", 0, nullptr);
    smartlist_free(words);
    char *out = nullptr;
    mox_asprintf(&out, "BUILD_FLAGS=%s", joined);
    mox_free(joined);
    return out;
}

/* A failed or closed circuit's reason part into buf. */
void circ_reason_part(int reason, char *buf, size_t len)
{
    // A reason without a word is still reported, by number, so the controller gets a REASON field
    // either way. The number is the whole value, including the remote flag if it is set.
    const char *word = circuit_end_reason_to_control_string(reason);
    char unknown[32];
    if (!word) {
        mox_snprintf(unknown, sizeof(unknown), "UNKNOWN_%d", reason);
        word = unknown;
    }
    // The sign is tested before the flag because a negative reason has its high bits set: -1 has
    // every bit set and would otherwise pass as a remote reason. A remote reason is given as
    // DESTROYED, with the peer's own word in REMOTE_REASON.
    if (reason > 0 && (reason & END_CIRC_REASON_FLAG_REMOTE))
        mox_snprintf(buf, len, " REASON=DESTROYED REMOTE_REASON=%s", word);
    else
        mox_snprintf(buf, len, " REASON=%s", word);
}

/* The reason part of a STREAM event into buf (empty when it has none). */
void stream_reason_part(stream_status_event_t tp, int reason_code, char *buf, size_t len)
{
    // Set first so that the early return, and event types that carry no reason, leave a valid
    // empty string for the caller to print.
    buf[0] = '\0';
    if (!reason_code)
        return;
    if (tp == STREAM_EVENT_FAILED || tp == STREAM_EVENT_FAILED_RETRIABLE ||
        tp == STREAM_EVENT_CLOSED) {
        const char *word = stream_end_reason_to_control_string(reason_code);
        char unknown[32];
        if (!word) {
            mox_snprintf(unknown, sizeof(unknown), "UNKNOWN_%d", reason_code);
            word = unknown;
        }
        // With the flag set, the far end closed the stream: the line says END and names the far
        // end's word separately.
        if (reason_code & END_STREAM_REASON_FLAG_REMOTE)
            mox_snprintf(buf, len, " REASON=END REMOTE_REASON=%s", word);
        else
            mox_snprintf(buf, len, " REASON=%s", word);
    } else if (tp == STREAM_EVENT_REMAP) {
        // For REMAP the code is a source, not an end reason, so it must not go through the
        // end-reason words. Code 1 gives CACHE, 2 gives EXIT, and another non-zero code such as 3
        // gives " REASON=UNKNOWN_3".
        if (reason_code == 1)
            strlcpy(buf, " SOURCE=CACHE", len);
        else if (reason_code == 2)
            strlcpy(buf, " SOURCE=EXIT", len);
        else
            mox_snprintf(buf, len, " REASON=UNKNOWN_%d", reason_code);
    }
}

/* The PURPOSE part of a new stream's event, or "". */
const char *stream_purpose_part(entry_connection_t *conn, stream_status_event_t tp)
{
    if (tp == STREAM_EVENT_NEW_RESOLVE)
        return " PURPOSE=DNS_REQUEST";
    // Only the two kinds of new stream have a purpose part; later events of the same stream leave
    // it out.
    if (tp != STREAM_EVENT_NEW)
        return "";
    if (!conn->use_begindir)
        return " PURPOSE=USER";
    // A begindir stream carries a directory request, and the linked directory connection tells
    // which way the data goes. Only the three upload purposes below count as uploads; without such
    // a link the stream is reported as a fetch.
    const connection_t *linked = ENTRY_TO_CONN(conn)->linked_conn;
    if (linked && linked->type == CONN_TYPE_DIR &&
        (linked->purpose == DIR_PURPOSE_UPLOAD_SERVERDESC ||
         linked->purpose == DIR_PURPOSE_UPLOAD_STATUS_VOTE ||
         linked->purpose == DIR_PURPOSE_UPLOAD_CONSENSUS_SIGS))
        return " PURPOSE=DIR_UPLOAD";
    return " PURPOSE=DIR_FETCH";
}

/* "650 STREAM_BW id read written" for an edge with non-zero counters; resets them. */
void stream_bw_line(edge_connection_t *edge)
{
    // The caller is expected to have checked that a counter is non-zero; this function sends the
    // line regardless.
    send_control_event(EVENT_STREAM_BANDWIDTH_USED, "650 STREAM_BW %" PRIu64 " %lu %lu\r\n",
                       edge->global_identifier, (unsigned long)edge->n_read,
                       (unsigned long)edge->n_written);
    // Must follow the send, which reads the counters. Without the reset the next line would count
    // the same bytes again.
    edge->n_read = edge->n_written = 0;
}

/* Adds b to a, saturating at the largest 32-bit count. */
uint32_t add_saturating(uint32_t a, uint32_t b)
{
    // The comparison is arranged so that it cannot wrap itself. With a at UINT32_MAX - 5 and b at
    // 10, a exceeds UINT32_MAX - 10 and the result is UINT32_MAX, where a plain sum would wrap
    // round to 4.
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// Null stands for a connection type that has no CONN_BW event; control_event_conn_bandwidth then
// sends nothing and leaves the counters alone.
const char *conn_bw_type_word(int type)
{
    switch (type) {
    case CONN_TYPE_OR:
        return "OR";
    case CONN_TYPE_EXIT:
        return "EXIT";
    case CONN_TYPE_DIR:
        return "DIR";
    default:
        return nullptr;
    }
}

/* ---- BW sample ring ---- */

struct cached_bw_event_t {
    uint32_t n_read;
    uint32_t n_written;
};
// A ring of the latest samples. Only the n_measurements slots just before next_measurement_idx,
// counted round the end, hold valid data.
cached_bw_event_t cached_bw_events[N_BW_EVENTS_TO_CACHE];
// The slot the next sample goes into; once the ring is full this is also the oldest sample.
int next_measurement_idx = 0;
// Grows to N_BW_EVENTS_TO_CACHE and stays there.
int n_measurements = 0;

/* ---- CELL_STATS ---- */

struct cell_stats_t {
    // The arrays are indexed directly by cell command, hence the extra element for
    // CELL_COMMAND_MAX_ itself. Appward counts are printed as Inbound, exitward counts as
    // Outbound.
    uint64_t added_cells_appward[CELL_COMMAND_MAX_ + 1];
    uint64_t added_cells_exitward[CELL_COMMAND_MAX_ + 1];
    uint64_t removed_cells_appward[CELL_COMMAND_MAX_ + 1];
    uint64_t removed_cells_exitward[CELL_COMMAND_MAX_ + 1];
    uint64_t total_time_appward[CELL_COMMAND_MAX_ + 1];
    uint64_t total_time_exitward[CELL_COMMAND_MAX_ + 1];
};

// Adds up the circuit's recorded cell entries by command and direction, then discards them, so
// calling it twice in a row gives zeros the second time.
void sum_cell_stats(cell_stats_t *stats, circuit_t *circ)
{
    // The caller reuses one struct for all circuits, so the previous circuit's totals have to be
    // wiped here.
    memset(stats, 0, sizeof(*stats));
    SMARTLIST_FOREACH_BEGIN(circ->testing_cell_stats, const testing_cell_stats_entry_t *, ent)
    {
        // The command is used as an array index below; a larger value would write past the end of
        // the arrays, so the entry is skipped with a warning.
        if (ent->command > CELL_COMMAND_MAX_) {
            log_warn(LD_BUG, "Cell statistics entry with command %d out of range.",
                     (int)ent->command);
            continue;
        }
        if (!ent->removed) {
            ++(ent->exitward ? stats->added_cells_exitward : stats->added_cells_appward)
                [ent->command];
        } else {
            // A removed cell counts both in the removed total and in the waiting time. The stored
            // time is scaled by ten, so a waiting_time of 3 adds 30, and it is widened to 64 bits
            // before the multiplication.
            ++(ent->exitward ? stats->removed_cells_exitward : stats->removed_cells_appward)
                [ent->command];
            (ent->exitward ? stats->total_time_exitward : stats->total_time_appward)
                [ent->command] += (uint64_t)ent->waiting_time * 10;
        }
    }
    SMARTLIST_FOREACH_END(ent);
    circuit_clear_testing_cell_stats(circ);
}

/* "key=CMD:n,..." for the commands whose include_if count is non-zero, or nothing. */
void add_cell_stats_part(smartlist_t *parts, const char *key, const uint64_t *include_if,
                         const uint64_t *numbers)
{
    // The filter and the printed numbers are separate arrays so that a time of zero still shows.
    // Two removed cells of a command with no waiting time appear as "CMD:0" under Time, while a
    // command with no removed cells is left out.
    smartlist_t *items = smartlist_new();
    for (int i = 0; i <= CELL_COMMAND_MAX_; ++i)
        if (include_if[i])
            smartlist_add_asprintf(items, "%s:%" PRIu64, cell_command_to_string((uint8_t)i),
                                   numbers[i]);
    if (smartlist_len(items)) {
        char *joined = smartlist_join_strings(items, ",", 0, nullptr);
        smartlist_add_asprintf(parts, "%s=%s", key, joined);
        mox_free(joined);
    }
    SMARTLIST_FOREACH(items, char *, s, mox_free(s));
    smartlist_free(items);
}

// Adds up to three parts for one direction: "Inbound" leads to InboundAdded, InboundRemoved and
// InboundTime. Time is filtered by the removed counts, so Removed and Time list the same commands
// in the same order.
void add_direction_parts(smartlist_t *parts, const char *dir, const uint64_t *added,
                         const uint64_t *removed, const uint64_t *time)
{
    char key[32];
    mox_snprintf(key, sizeof(key), "%sAdded", dir);
    add_cell_stats_part(parts, key, added, added);
    mox_snprintf(key, sizeof(key), "%sRemoved", dir);
    add_cell_stats_part(parts, key, removed, removed);
    mox_snprintf(key, sizeof(key), "%sTime", dir);
    add_cell_stats_part(parts, key, removed, time);
}

char *format_cell_stats(circuit_t *circ, const cell_stats_t *s)
{
    smartlist_t *parts = smartlist_new();
    // An origin circuit has no inbound side and is named by its ID instead. The test also guards
    // the cast: TO_OR_CIRCUIT may be used only on a circuit that is not an origin circuit.
    if (CIRCUIT_IS_ORIGIN(circ))
        smartlist_add_asprintf(parts, "ID=%lu",
                               (unsigned long)TO_ORIGIN_CIRCUIT(circ)->global_identifier);
    else if (TO_OR_CIRCUIT(circ)->p_chan) {
        const or_circuit_t *oc = TO_OR_CIRCUIT(circ);
        smartlist_add_asprintf(parts, "InboundQueue=%lu", (unsigned long)oc->p_circ_id);
        smartlist_add_asprintf(parts, "InboundConn=%" PRIu64, oc->p_chan->global_identifier);
        add_direction_parts(parts, "Inbound", s->added_cells_appward, s->removed_cells_appward,
                            s->total_time_appward);
    }
    // Applies to both kinds of circuit; without a next channel there is no queue or connection to
    // name, so the outbound parts are dropped.
    if (circ->n_chan) {
        smartlist_add_asprintf(parts, "OutboundQueue=%lu", (unsigned long)circ->n_circ_id);
        smartlist_add_asprintf(parts, "OutboundConn=%" PRIu64, circ->n_chan->global_identifier);
        add_direction_parts(parts, "Outbound", s->added_cells_exitward,
                            s->removed_cells_exitward, s->total_time_exitward);
    }
    return join_parts(parts);
}

} // namespace

/* ---- Texts shared with GETINFO ---- */

char *circuit_describe_status_for_controller(origin_circuit_t *circ)
{
    // Collects heap strings in the order they appear on the line, then lets join_parts free them.
    // PURPOSE and TIME_CREATED are added unconditionally, so the text is never empty; the caller
    // frees it.
    smartlist_t *parts = smartlist_new();
    char *path = circuit_list_path_for_controller(circ);
    // A non-empty path passes to the list, which frees it later. An empty one is freed at once,
    // since adding it would put a stray space at the front of the text.
    if (path && *path)
        smartlist_add(parts, path);
    else
        mox_free(path);
    if (char *flags = build_flags_part(circ->build_state))
        smartlist_add(parts, flags);
    smartlist_add_asprintf(parts, "PURPOSE=%s", circuit_purpose_to_controller_string(circ->purpose));
    if (const char *hs = circuit_purpose_to_controller_hs_state_string(circ->purpose))
        smartlist_add_asprintf(parts, "HS_STATE=%s", hs);
    if (circ->rend_data)
        smartlist_add_asprintf(parts, "REND_QUERY=%s", circ->rend_data->onion_address);
    char tbuf[ISO_TIME_USEC_LEN + 1];
    format_iso_time_nospace_usec(tbuf, &circ->timestamp_created);
    smartlist_add_asprintf(parts, "TIME_CREATED=%s", tbuf);
    /* The credentials go to controllers only: this text is never logged. */
    if (circ->socks_username && circ->socks_username_len) {
        // The stored length is passed along because the credentials are counted bytes; a missing
        // or zero-length value gives no field at all.
        char *u = esc_for_log_len(circ->socks_username, circ->socks_username_len);
        smartlist_add_asprintf(parts, "SOCKS_USERNAME=%s", u);
        mox_free(u);
    }
    if (circ->socks_password && circ->socks_password_len) {
        char *p = esc_for_log_len(circ->socks_password, circ->socks_password_len);
        smartlist_add_asprintf(parts, "SOCKS_PASSWORD=%s", p);
        mox_free(p);
    }
    return join_parts(parts);
}

void control_describe_stream_target(const entry_connection_t *conn, char *buf, size_t len)
{
    // Reads socks_request without a check, so the caller must make sure it is set.
    const socks_request_t *req = conn->socks_request;
    const char *exit = conn->chosen_exit_name;
    // A chosen exit wins over the onion suffix. Address "host" with exit "relay" and port 80 gives
    // "host.relay.exit:80"; with rend_data and no exit it gives "host.onion:80"; otherwise
    // "host:80".
    const bool onion = !exit && static_cast<const edge_connection_t *>(conn)->rend_data;
    mox_snprintf(buf, len, "%s%s%s%s:%d", req->address, exit ? "." : "", exit ? exit : "",
                 exit ? ".exit" : onion ? ".onion" : "", (int)req->port);
}

void control_describe_orconn_name(const or_connection_t *conn, char *buf, size_t len)
{
    // Tries the most informative name first: the verbose nickname of a known node, then address
    // and port while the peer's identity is still all zero, and otherwise "$" with the identity in
    // hex.
    const node_t *node = node_get_by_id(conn->identity_digest);
    if (node) {
        char name[MAX_VERBOSE_NICKNAME_LEN + 1];
        node_get_verbose_nickname(node, name);
        strlcpy(buf, name, len);
    } else if (mox_digest_is_zero(conn->identity_digest)) {
        mox_snprintf(buf, len, "%s:%d", conn->address ? conn->address : "", (int)conn->port);
    } else if (len > 1) {
        char hex[HEX_DIGEST_LEN + 1];
        base16_encode(hex, sizeof(hex), conn->identity_digest, DIGEST_LEN);
        mox_snprintf(buf, len, "$%s", hex);
    }
}

char *control_bw_event_cache_text(void)
{
    smartlist_t *items = smartlist_new();
    // Finds the oldest valid sample. Adding the ring size keeps the value from going negative
    // before the modulo: with next index 1 and a full ring, the result is 1, the slot to be
    // overwritten next.
    int idx = (next_measurement_idx + N_BW_EVENTS_TO_CACHE - n_measurements) %
              N_BW_EVENTS_TO_CACHE;
    // Gives "read,written" pairs from oldest to newest, separated by spaces, or an empty string
    // when there are no samples.
    for (int i = 0; i < n_measurements; ++i) {
        const cached_bw_event_t *bwe = &cached_bw_events[idx];
        smartlist_add_asprintf(items, "%u,%u", (unsigned)bwe->n_read, (unsigned)bwe->n_written);
        idx = (idx + 1) % N_BW_EVENTS_TO_CACHE;
    }
    return join_parts(items);
}

void control_bw_event_cache_clear_for_testing(void)
{
    // The old samples stay in the array, but a count of zero makes them unreachable.
    next_measurement_idx = n_measurements = 0;
}

/* ---- Circuit events ---- */

/* "650 name id word[ description]tail" to the listeners of event. */
static void send_circ_event(uint16_t event, const char *name, origin_circuit_t *circ,
                            const char *word, const char *tail)
{
    // Shared by CIRC and CIRC_MINOR. The tail brings its own leading space, so an empty one leaves
    // no gap; a built circuit 7 starts "650 CIRC 7 BUILT ".
    char *desc = circuit_describe_status_for_controller(circ);
    send_control_event(event, "650 %s %lu %s%s%s%s\r\n", name,
                       (unsigned long)circ->global_identifier, word, *desc ? " " : "", desc, tail);
    mox_free(desc);
}

int control_event_circuit_status(origin_circuit_t *circ, circuit_status_event_t tp, int reason)
{
    if (!control_event_is_interesting(EVENT_CIRCUIT_STATUS))
        return 0;
    mox_assert(circ);
    const char *word = status_word(circ_status_words, CIRC_EVENT_CLOSED + 1, (int)tp);
    if (!word)
        return 0;
    char reason_buf[64] = "";
    // Other statuses ignore the reason argument, and their lines end with the description.
    if (tp == CIRC_EVENT_FAILED || tp == CIRC_EVENT_CLOSED)
        circ_reason_part(reason, reason_buf, sizeof(reason_buf));
    send_circ_event(EVENT_CIRCUIT_STATUS, "CIRC", circ, word, reason_buf);
    return 0;
}

int control_event_circuit_status_minor(origin_circuit_t *circ, circuit_status_minor_event_t e,
                                       int old_purpose, const struct timeval *old_time)
{
    if (!control_event_is_interesting(EVENT_CIRCUIT_STATUS_MINOR))
        return 0;
    const char *word = e == CIRC_MINOR_EVENT_PURPOSE_CHANGED ? "PURPOSE_CHANGED"
                       : e == CIRC_MINOR_EVENT_CANNIBALIZED  ? "CANNIBALIZED"
                                                             : nullptr;
    if (!word) {
        log_warn(LD_BUG, "Unrecognized status code %d", (int)e);
        return 0;
    }
    // The old purpose is described with the same words as the current one, which the circuit
    // description already gives, so the controller can compare the two.
    const char *hs = circuit_purpose_to_controller_hs_state_string((uint8_t)old_purpose);
    char old_part[160];
    int n = mox_snprintf(old_part, sizeof(old_part), " OLD_PURPOSE=%s%s%s",
                         circuit_purpose_to_controller_string((uint8_t)old_purpose),
                         hs ? " OLD_HS_STATE=" : "", hs ? hs : "");
    // The first result is used as the offset for appending, so it must be neither an error nor a
    // truncated length. With n at 30, the time is written from byte 30 with 130 bytes left.
    if (e == CIRC_MINOR_EVENT_CANNIBALIZED && n >= 0 && (size_t)n < sizeof(old_part)) {
        char tbuf[ISO_TIME_USEC_LEN + 1];
        format_iso_time_nospace_usec(tbuf, old_time);
        mox_snprintf(old_part + n, sizeof(old_part) - (size_t)n, " OLD_TIME_CREATED=%s", tbuf);
    }
    send_circ_event(EVENT_CIRCUIT_STATUS_MINOR, "CIRC_MINOR", circ, word, old_part);
    return 0;
}

int control_event_circuit_purpose_changed(origin_circuit_t *circ, int old_purpose)
{
    // No time is passed because old_time is read only for CANNIBALIZED.
    return control_event_circuit_status_minor(circ, CIRC_MINOR_EVENT_PURPOSE_CHANGED, old_purpose,
                                              nullptr);
}

int control_event_circuit_cannibalized(origin_circuit_t *circ, int old_purpose,
                                       const struct timeval *old_time_created)
{
    return control_event_circuit_status_minor(circ, CIRC_MINOR_EVENT_CANNIBALIZED, old_purpose,
                                              old_time_created);
}

/* ---- Stream events ---- */

int control_event_stream_status(entry_connection_t *conn, stream_status_event_t tp,
                                int reason_code)
{
    if (!control_event_is_interesting(EVENT_STREAM_STATUS))
        return 0;
    // The flag marks a close that was already reported, so this keeps the controller from seeing
    // CLOSED twice for one stream.
    if (tp == STREAM_EVENT_CLOSED && (reason_code & END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED))
        return 0;
    const char *word = status_word(stream_status_words, STREAM_EVENT_REMAP + 1, (int)tp);
    if (!word || !conn->socks_request)
        return 0;
    char reason_buf[64];
    stream_reason_part(tp, reason_code, reason_buf, sizeof(reason_buf));
    char addrport_buf[64] = "";
    const connection_t *base = ENTRY_TO_CONN(conn);
    // The source address is given only when the stream first appears, and is left out for streams
    // marked as made by the program itself, which have no outside client.
    if ((tp == STREAM_EVENT_NEW || tp == STREAM_EVENT_NEW_RESOLVE) && base->address &&
        strcmp(base->address, "(Mox_internal)"))
        mox_snprintf(addrport_buf, sizeof(addrport_buf), " SOURCE_ADDR=%s:%d", base->address,
                     (int)base->port);
    // Circuit 0 means the stream is not attached to an origin circuit, as with a stream that has
    // just arrived.
    const circuit_t *on = ENTRY_TO_EDGE_CONN(conn)->on_circuit;
    const unsigned long circ_id =
        on && CIRCUIT_IS_ORIGIN(on) ? (unsigned long)CONST_TO_ORIGIN_CIRCUIT(on)->global_identifier
                                    : 0ul;
    char target[CONTROL_STREAM_TARGET_LEN];
    control_describe_stream_target(conn, target, sizeof(target));
    // The optional parts start with their own space and come last. A new internal-address stream
    // 12 that does not use begindir gives "650 STREAM 12 NEW 0 host:80 PURPOSE=USER".
    send_control_event(EVENT_STREAM_STATUS, "650 STREAM %" PRIu64 " %s %lu %s%s%s%s\r\n",
                       base->global_identifier, word, circ_id, target, reason_buf, addrport_buf,
                       stream_purpose_part(conn, tp));
    return 0;
}

int control_event_stream_bandwidth(edge_connection_t *edge)
{
    if (!control_event_is_interesting(EVENT_STREAM_BANDWIDTH_USED) ||
        (!edge->n_read && !edge->n_written))
        return 0;
    // The bytes must reach the circuit's counters before stream_bw_line clears the stream's. The
    // sums saturate, so a long unreported count sticks at the maximum instead of wrapping to a
    // small one.
    if (edge->on_circuit && CIRCUIT_IS_ORIGIN(edge->on_circuit)) {
        origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(edge->on_circuit);
        oc->n_read_circ_bw = add_saturating(oc->n_read_circ_bw, edge->n_read);
        oc->n_written_circ_bw = add_saturating(oc->n_written_circ_bw, edge->n_written);
    }
    stream_bw_line(edge);
    return 0;
}

int control_event_stream_bandwidth_used(void)
{
    if (!control_event_is_interesting(EVENT_STREAM_BANDWIDTH_USED))
        return 0;
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
    {
        // Only client streams are reported, and the type has to be known before the connection is
        // cast to an edge connection.
        if (conn->type != CONN_TYPE_AP)
            continue;
        edge_connection_t *edge = TO_EDGE_CONN(conn);
        if (edge->n_read || edge->n_written)
            stream_bw_line(edge);
    }
    SMARTLIST_FOREACH_END(conn);
    return 0;
}

/* ---- OR connection events ---- */

int control_event_or_conn_status(or_connection_t *conn, or_conn_status_event_t tp, int reason)
{
    if (!control_event_is_interesting(EVENT_OR_CONN_STATUS))
        return 0;
    const char *word = status_word(orconn_status_words, OR_CONN_EVENT_NEW + 1, (int)tp);
    if (!word)
        return 0;
    // Circuits still waiting for the channel count as well as those already on it, since both are
    // affected when the connection goes. The number is printed only for FAILED and CLOSED, and
    // only when it is not zero.
    int ncircs = 0;
    if (conn->chan) {
        channel_t *chan = channel_tls_to_base(conn->chan);
        ncircs = circuit_count_pending_on_channel(chan) + channel_num_circuits(chan);
    }
    char ncircs_buf[32] = "";
    if (ncircs && (tp == OR_CONN_EVENT_FAILED || tp == OR_CONN_EVENT_CLOSED))
        mox_snprintf(ncircs_buf, sizeof(ncircs_buf), " NCIRCS=%d", ncircs);
    char name[CONTROL_ORCONN_NAME_LEN];
    control_describe_orconn_name(conn, name, sizeof(name));
    // Reason 0 means none was given and drops the REASON field. The trailing ID tells apart
    // connections that share the same name.
    send_control_event(EVENT_OR_CONN_STATUS, "650 ORCONN %s %s%s%s%s ID=%" PRIu64 "\r\n", name,
                       word, reason ? " REASON=" : "",
                       reason ? orconn_end_reason_to_control_string(reason) : "", ncircs_buf,
                       conn->global_identifier);
    return 0;
}

/* ---- Bandwidth events ---- */

int control_event_bandwidth_used(uint32_t n_read, uint32_t n_written)
{
    // Stored before asking whether anyone listens, so that a controller connecting later can still
    // fetch the recent history.
    cached_bw_events[next_measurement_idx].n_read = n_read;
    cached_bw_events[next_measurement_idx].n_written = n_written;
    next_measurement_idx = (next_measurement_idx + 1) % N_BW_EVENTS_TO_CACHE;
    if (n_measurements < N_BW_EVENTS_TO_CACHE)
        ++n_measurements;
    if (control_event_is_interesting(EVENT_BANDWIDTH_USED))
        send_control_event(EVENT_BANDWIDTH_USED, "650 BW %lu %lu\r\n", (unsigned long)n_read,
                           (unsigned long)n_written);
    return 0;
}

// Reports origin circuits that moved bytes since their last report. When nobody listens it returns
// without clearing, so the counts keep growing until a report is sent.
int control_event_circ_bandwidth_used(void)
{
    if (!control_event_is_interesting(EVENT_CIRC_BANDWIDTH_USED))
        return 0;
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        if (!CIRCUIT_IS_ORIGIN(circ))
            continue;
        origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(circ);
        if (!oc->n_read_circ_bw && !oc->n_written_circ_bw)
            continue;
        send_control_event(EVENT_CIRC_BANDWIDTH_USED, "650 CIRC_BW ID=%d READ=%lu WRITTEN=%lu\r\n",
                           (int)oc->global_identifier, (unsigned long)oc->n_read_circ_bw,
                           (unsigned long)oc->n_written_circ_bw);
        oc->n_read_circ_bw = oc->n_written_circ_bw = 0;
    }
    SMARTLIST_FOREACH_END(circ);
    return 0;
}

int control_event_conn_bandwidth(connection_t *conn)
{
    // Needs both the testing option and a listener. The counters are cleared only after a line is
    // sent, so bytes from skipped calls show up in the next report.
    if (!get_options()->TestingEnableConnBwEvent ||
        !control_event_is_interesting(EVENT_CONN_BW))
        return 0;
    const char *type = conn_bw_type_word(conn->type);
    if (!type || (!conn->n_read_conn_bw && !conn->n_written_conn_bw))
        return 0;
    send_control_event(EVENT_CONN_BW, "650 CONN_BW ID=%" PRIu64 " TYPE=%s READ=%lu WRITTEN=%lu\r\n",
                       conn->global_identifier, type, (unsigned long)conn->n_read_conn_bw,
                       (unsigned long)conn->n_written_conn_bw);
    conn->n_read_conn_bw = conn->n_written_conn_bw = 0;
    return 0;
}

int control_event_conn_bandwidth_used(void)
{
    // The same test runs again for each connection, since control_event_conn_bandwidth can also be
    // called on its own; doing it here saves walking the list for nothing.
    if (!get_options()->TestingEnableConnBwEvent ||
        !control_event_is_interesting(EVENT_CONN_BW))
        return 0;
    SMARTLIST_FOREACH(get_connection_array(), connection_t *, conn,
                      (void)control_event_conn_bandwidth(conn));
    return 0;
}

int control_event_circuit_cell_stats(void)
{
    if (!get_options()->TestingEnableCellStatsEvent ||
        !control_event_is_interesting(EVENT_CELL_STATS))
        return 0;
    // One struct of six arrays serves the whole walk, as sum_cell_stats clears it for each
    // circuit; it is freed after the loop.
    cell_stats_t *stats = static_cast<cell_stats_t *>(mox_malloc(sizeof(cell_stats_t)));
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        // A circuit without a statistics list has recorded nothing and gets no line.
        if (!circ->testing_cell_stats)
            continue;
        // This also empties the circuit's entries, so a cell is counted in one report only.
        sum_cell_stats(stats, circ);
        char *text = format_cell_stats(circ, stats);
        send_control_event(EVENT_CELL_STATS, "650 CELL_STATS %s\r\n", text);
        mox_free(text);
    }
    SMARTLIST_FOREACH_END(circ);
    mox_free(stats);
    return 0;
}

int control_event_tb_empty(const char *bucket, uint32_t read_empty_time, uint32_t write_empty_time,
                           int milliseconds_elapsed)
{
    // Sends nothing unless at least one direction ran empty. With a read time of 0, a write time
    // of 40 and 100 elapsed, the line ends "READ=0 WRITTEN=40 LAST=100".
    if (!get_options()->TestingEnableTbEmptyEvent ||
        !control_event_is_interesting(EVENT_TB_EMPTY) || (!read_empty_time && !write_empty_time))
        return 0;
    send_control_event(EVENT_TB_EMPTY, "650 TB_EMPTY %s READ=%d WRITTEN=%d LAST=%d\r\n", bucket,
                       (int)read_empty_time, (int)write_empty_time, milliseconds_elapsed);
    return 0;
}
