/*
 * Launches directory requests and follows their connections through connect, send, read and close.
 * A fetch or upload first picks a server, then passes through functions that record it, filter the
 * addresses and choose between the DirPort and BEGIN_DIR over the ORPort, and ends in
 * directory_send_command, which queues the HTTP request. The connection callbacks then move the
 * state on, and at the end of the stream the response goes to dirclient_handle_response. The
 * requests share a few statics: the client hooks, the record list, the launch switch and two flags
 * for logging once.
 */
#define DIRECTORY_PRIVATE
#include "or/directory/directory.h"

#include <cstring>
#include <string>

#include "common/binascii.h"
#include "common/crypto/crypto_format.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/dirclient.h"
#include "or/directory/download_status_st.h"
#include "or/directory/dirserv_http.h"
#include "or/directory/dirserv_spool.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/nodelist.h"
#include "or/history/geoip.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/history/predict_ports.h"
#include "or/history/rephist.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/circuit/entrynodes.h"
#include "or/config/port_cfg_st.h"
#include "or/directory/cached_dir_st.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/proxy_client.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerset.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/entry_connection_st.h"

/* The session group of the streams that carry our own directory requests. */
constexpr int SESSION_GROUP_DIRCONN = -2;

/* While a response arrives, the input may hold at most this much. */
constexpr size_t MAX_DIRECTORY_OBJECT_SIZE = 10485760;
// 50 MiB for a fetched vote, five times the 10 MiB that connection_dir_process_inbuf allows for
// the other purposes.
constexpr size_t MAX_VOTE_DL_SIZE = 52428800;

// A server connection waiting for a command hands its input to the request parser at once. For a
// client the response just piles up in the input buffer, since it is handled as a whole when the
// server closes the stream.
int connection_dir_process_inbuf(dir_connection_t *conn)
{
    mox_assert(conn);
    mox_assert(conn->type == CONN_TYPE_DIR);
    if (conn->state == DIR_CONN_STATE_SERVER_COMMAND_WAIT)
        return directory_handle_request(conn);

    const size_t limit = conn->purpose == DIR_PURPOSE_FETCH_STATUS_VOTE
                             ? MAX_VOTE_DL_SIZE
                             : MAX_DIRECTORY_OBJECT_SIZE;
    // The whole response sits in memory until the end of the stream, so this check on each arrival
    // is what bounds it. A response of exactly the limit still passes.
    if (buf_datalen(conn->inbuf) > limit) {
        log_warn(LD_HTTP,
                 "Too much data received from directory connection (%s): denial of service "
                 "attempt, or you need to upgrade?",
                 safe_str(conn->address));
        connection_mark_for_close(TO_CONN(conn));
        return -1;
    }
    if (!conn->inbuf_reached_eof)
        log_debug(LD_HTTP, "Got data, not eof. Leaving on inbuf.");
    return 0;
}

int connection_dir_finished_flushing(dir_connection_t *conn)
{
    mox_assert(conn);
    mox_assert(conn->type == CONN_TYPE_DIR);
    // A nonzero dirreq_id names a request that came in through a tunnel; otherwise the
    // connection's own global identifier is the key. The matching DIRREQ_ kind has to go with
    // each, or another record would be looked up.
    if (conn->dirreq_id)
        geoip_change_dirreq_state(conn->dirreq_id, DIRREQ_TUNNELED,
                                  DIRREQ_FLUSHING_DIR_CONN_FINISHED);
    else
        geoip_change_dirreq_state(TO_CONN(conn)->global_identifier, DIRREQ_DIRECT,
                                  DIRREQ_FLUSHING_DIR_CONN_FINISHED);
    switch (conn->state) {
    // A direct request is queued before its connect has completed, so the flush may be noticed
    // while the state is still CONNECTING. Both states go to CLIENT_READING, the one state in
    // which connection_dir_reached_eof accepts a response.
    case DIR_CONN_STATE_CONNECTING:
    case DIR_CONN_STATE_CLIENT_SENDING:
        log_debug(LD_DIR, "client finished sending command.");
        conn->state = DIR_CONN_STATE_CLIENT_READING;
        return 0;
    case DIR_CONN_STATE_SERVER_WRITING:
        /* The spool refills the buffer from its own flushed callback; only an empty spool
         * ends the answer. */
        if (conn->dir_spool_src != DIR_SPOOL_NONE)
            return 0;
        log_debug(LD_DIRSERV, "Finished writing server response. Closing.");
        connection_mark_for_close(TO_CONN(conn));
        return 0;
    default:
        log_warn(LD_BUG, "called in unexpected state %d.", conn->state);
        return -1;
    }
}

int connection_dir_finished_connecting(dir_connection_t *conn)
{
    mox_assert(conn);
    mox_assert(conn->type == CONN_TYPE_DIR);
    mox_assert(conn->state == DIR_CONN_STATE_CONNECTING);
    log_debug(LD_HTTP, "Dir connection to router %s:%u established.", conn->address,
              conn->port);
    conn->state = DIR_CONN_STATE_CLIENT_SENDING;
    return 0;
}

int connection_dir_reached_eof(dir_connection_t *conn)
{
    // The stream ended before the request was fully sent, or this is not a client waiting for an
    // answer, so there is no response to parse. The caller gets -1.
    if (conn->state != DIR_CONN_STATE_CLIENT_READING) {
        log_info(LD_HTTP, "conn reached eof, not reading. [state=%d] Closing.", conn->state);
        connection_close_immediate(TO_CONN(conn));
        connection_mark_for_close(TO_CONN(conn));
        return -1;
    }
    const int result = dirclient_handle_response(conn);
    // Only a handled response reaches CLIENT_FINISHED. On -1 the state stays CLIENT_READING, and
    // the failure is left to connection_dir_about_to_close, which runs the bookkeeping of failed
    // requests.
    if (result == 0)
        conn->state = DIR_CONN_STATE_CLIENT_FINISHED;
    connection_mark_for_close(TO_CONN(conn));
    return result;
}

// Also called directly for connections that are freed without ever being registered, so it must
// work on one that has sent nothing.
void connection_dir_about_to_close(dir_connection_t *conn)
{
    dirclient_request_failed(conn);
    // The refetch hook is called only for a fetch whose onion address has the full base32 length,
    // and only if a hook is set. The hook gets the connection's own rend_data, which is borrowed.
    if (conn->purpose == DIR_PURPOSE_FETCH_HSDESC && conn->rend_data &&
        strlen(conn->rend_data->onion_address) == REND_SERVICE_ID_LEN_BASE32 &&
        directory_client_hooks()->rend_refetch_desc)
        directory_client_hooks()->rend_refetch_desc(conn->rend_data);
}

// Turns the opening of a linked directory stream into bootstrap progress for the controller. Null
// and links of other types are ignored, and the type check has to come before the cast to a
// directory connection.
void connection_dir_note_stream_connected(connection_t *linked)
{
    log_debug(LD_APP, "considering");
    if (!linked || linked->type != CONN_TYPE_DIR)
        return;
    const dir_connection_t *dirconn = TO_DIR_CONN(linked);
    log_debug(LD_APP, "it is! %d", linked->purpose);
    switch (linked->purpose) {
    case DIR_PURPOSE_FETCH_CERTIFICATE:
        // Loading keys is a step of bootstrapping only while a consensus is held back for lack of
        // certificates; other certificate fetches report nothing.
        if (consensus_is_waiting_for_certs())
            (void)control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_KEYS, 0);
        break;
    case DIR_PURPOSE_FETCH_CONSENSUS:
        (void)control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_STATUS, 0);
        break;
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_MICRODESC:
        // Descriptors fetched for another router purpose, such as bridges, do not move the
        // progress.
        if (dirconn->router_purpose == ROUTER_PURPOSE_GENERAL)
            (void)control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS,
                                          count_loading_descriptors_progress());
        break;
    default:
        break;
    }
}

// The strings are constants that the caller must not free. An unknown purpose warns but still
// gives text, so the result can go straight into a log format.
const char *dir_conn_purpose_to_string(int purpose)
{
    switch (purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
        return "server descriptor fetch";
    case DIR_PURPOSE_FETCH_EXTRAINFO:
        return "extra-info fetch";
    case DIR_PURPOSE_UPLOAD_SERVERDESC:
        return "server descriptor upload";
    case DIR_PURPOSE_UPLOAD_STATUS_VOTE:
        return "server vote upload";
    case DIR_PURPOSE_UPLOAD_CONSENSUS_SIGS:
        return "consensus signature upload";
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
        return "status vote fetch";
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
        return "consensus signature fetch";
    case DIR_PURPOSE_FETCH_CONSENSUS:
        return "consensus network-status fetch";
    case DIR_PURPOSE_FETCH_CERTIFICATE:
        return "authority cert fetch";
    case DIR_PURPOSE_UPLOAD_HSDESC:
        return "hidden-service v2 descriptor upload";
    case DIR_PURPOSE_FETCH_HSDESC:
        return "hidden-service v2 descriptor fetch";
    case DIR_PURPOSE_FETCH_MICRODESC:
        return "microdescriptor fetch";
    default:
        log_warn(LD_BUG, "Called with unknown purpose %d", purpose);
        return "(unknown)";
    }
}

/* ---- Directory requests ---- */

int purpose_needs_anonymity(uint8_t dir_purpose, uint8_t router_purpose)
{
    // These two conditions outrank the list below: with the option set, or for a bridge's
    // information, even a consensus fetch needs a circuit.
    if (get_options()->AllDirActionsPrivate || router_purpose == ROUTER_PURPOSE_BRIDGE)
        return 1;
    switch (dir_purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_EXTRAINFO:
    case DIR_PURPOSE_UPLOAD_SERVERDESC:
    case DIR_PURPOSE_UPLOAD_STATUS_VOTE:
    case DIR_PURPOSE_UPLOAD_CONSENSUS_SIGS:
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
    case DIR_PURPOSE_FETCH_CONSENSUS:
    case DIR_PURPOSE_FETCH_CERTIFICATE:
    case DIR_PURPOSE_FETCH_MICRODESC:
        return 0;
    // A purpose that is not listed, the onion service ones among them, gets anonymity. A new
    // purpose is therefore private until it is added to the list above.
    default:
        return 1;
    }
}

/* The kind of directory information a server must offer for a fetch, or NO_DIRINFO (after a
 * warning) for a purpose that fetches nothing. */
static dirinfo_type_t dir_fetch_type(uint8_t dir_purpose, uint8_t router_purpose,
                                     const char *resource)
{
    // Kept as unsigned so that it can be joined with other kinds by | and cast back to the enum
    // once.
    const unsigned relay_kind =
        router_purpose == ROUTER_PURPOSE_BRIDGE ? BRIDGE_DIRINFO : V3_DIRINFO;
    switch (dir_purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
        return (dirinfo_type_t)relay_kind;
    case DIR_PURPOSE_FETCH_EXTRAINFO:
        return (dirinfo_type_t)(EXTRAINFO_DIRINFO | relay_kind);
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
    case DIR_PURPOSE_FETCH_CERTIFICATE:
        return V3_DIRINFO;
    case DIR_PURPOSE_FETCH_CONSENSUS:
        // A server of the microdesc flavor must offer both kinds, so a cache that only keeps the
        // plain consensus is not picked. A null resource means the plain flavor.
        if (resource && !strcmp(resource, "microdesc"))
            return (dirinfo_type_t)(V3_DIRINFO | MICRODESC_DIRINFO);
        return V3_DIRINFO;
    case DIR_PURPOSE_FETCH_MICRODESC:
        return MICRODESC_DIRINFO;
    default:
        log_warn(LD_BUG, "Unexpected purpose %d", (int)dir_purpose);
        return NO_DIRINFO;
    }
}

/* Requests are recorded for the tests of the download logic; with launching off they are only
 * recorded. */
static smartlist_t *recorded_requests = nullptr;
// Bounds the memory of a long-running process, since requests are recorded whether or not a test
// reads them.
constexpr int MAX_RECORDED_REQUESTS = 4096;
// Looked at after the request is recorded but before any address or policy check, so a request can
// be on record and still never be sent.
static int launch_requests = 1;

static dir_client_hooks_t client_hooks = {};

// The table is copied, so the caller's struct may go away afterwards. Null clears every hook,
// which is why the callers here test a hook before they call it.
void directory_set_client_hooks(const dir_client_hooks_t *hooks)
{
    client_hooks = hooks ? *hooks : dir_client_hooks_t{};
}

const dir_client_hooks_t *directory_client_hooks(void)
{
    return &client_hooks;
}

// Zero stops both directory_initiate_command and directory_initiate_command_routerstatus_rend
// right after the recording. The choice of a server before them still runs.
void directory_set_launch_for_testing(int launch)
{
    launch_requests = launch;
}

static void dir_request_record_free(dir_request_record_t *rec)
{
    mox_free(rec->resource);
    mox_free(rec);
}

/* Keeps a record of a request at the end of the list, dropping the oldest when full. */
static void record_request(uint8_t dir_purpose, uint8_t router_purpose, const char *resource,
                           const char *digest, const char *nickname,
                           dir_indirection_t indirection, const mox_addr_t *or_addr,
                           uint16_t or_port)
{
    // The zeroed record gives an absent digest, nickname or address a defined value. Resource and
    // nickname are copied, so the record does not depend on the caller's strings.
    auto *rec = static_cast<dir_request_record_t *>(mox_calloc(1, sizeof(dir_request_record_t)));
    rec->dir_purpose = dir_purpose;
    rec->router_purpose = router_purpose;
    rec->resource = resource ? mox_strdup(resource) : nullptr;
    if (digest)
        memcpy(rec->server_digest, digest, DIGEST_LEN);
    if (nickname)
        strlcpy(rec->server_nickname, nickname, sizeof(rec->server_nickname));
    rec->indirection = indirection;
    if (or_addr)
        mox_addr_copy(&rec->or_addr, or_addr);
    rec->or_port = or_port;
    if (!recorded_requests)
        recorded_requests = smartlist_new();
    // The oldest record is freed before its pointer is removed from the front. The remaining ones
    // keep their order, so the newest is always last, which
    // directory_initiate_command_routerstatus_rend relies on.
    if (smartlist_len(recorded_requests) >= MAX_RECORDED_REQUESTS) {
        dir_request_record_free(smartlist_get_as<dir_request_record_t>(recorded_requests, 0));
        smartlist_del_keeporder(recorded_requests, 0);
    }
    smartlist_add(recorded_requests, rec);
}

/* Delay after a consensus's valid-after before a newer one is worth asking for. */
constexpr time_t DEFAULT_IF_MODIFIED_SINCE_DELAY = 180;

/* The If-Modified-Since time of a consensus fetch of the flavor named resource (null: "ns"), or
 * 0 for none. */
static time_t consensus_if_modified_since(const char *resource)
{
    // A known flavor takes the time from the consensus in use; a name that is not a known flavor
    // can only be found among the cached documents.
    const char *flavname = resource ? resource : "ns";
    const int flav = networkstatus_parse_flavor_name(flavname);
    if (flav >= 0) {
        const networkstatus_t *v = networkstatus_get_latest_consensus_by_flavor(
            (consensus_flavor_t)flav);
        if (!v)
            return 0;
        time_t delay = DEFAULT_IF_MODIFIED_SINCE_DELAY;
        const time_t interval = v->fresh_until - v->valid_after;
        // With a short interval a fixed 180 seconds could pass the time when the next consensus is
        // due. An interval of 300 seconds gives 150, one of 3600 keeps 180, and at 360 both rules
        // give 180. A zero or negative interval also keeps the default.
        if (interval > 0 && interval < 2 * DEFAULT_IF_MODIFIED_SINCE_DELAY)
            delay = interval / 2;
        return v->valid_after + delay;
    }
    const cached_dir_t *cd = dirserv_get_consensus(flavname);
    return cd ? cd->published + DEFAULT_IF_MODIFIED_SINCE_DELAY : 0;
}

/* Whether the fetch asks a directory guard rather than any cache. */
static int dir_fetch_uses_guards(const or_options_t *options)
{
    // Any one of these conditions is enough to give up guards: being a public relay, either guard
    // option being off, or an option that asks for extra, early or otherwise unused documents.
    return !(public_server_mode(options) || !options->UseEntryGuards ||
             !options->UseEntryGuardsAsDirGuards || options->DownloadExtraInfo ||
             options->FetchDirInfoEarly || options->FetchDirInfoExtraEarly ||
             options->FetchUselessDescriptors);
}

/* With UseBridges, a fetch of public information goes to a bridge chosen as directory guard. */
static void fetch_from_bridge_dirguard(uint8_t dir_purpose, uint8_t router_purpose,
                                       const char *resource, dirinfo_type_t type,
                                       time_t if_modified_since)
{
    // Only the ORPort address is passed on, with no DirPort, so the request can go to the bridge
    // only as BEGIN_DIR. The choice needs a full descriptor (ri) and an ORPort address that the
    // firewall options allow. Without one the request is dropped; there is no other server to fall
    // back to.
    const node_t *node = choose_random_dirguard(type);
    mox_addr_port_t ap;
    memset(&ap, 0, sizeof(ap));
    if (node && node->ri &&
        fascist_firewall_choose_address_node(node, FIREWALL_OR_CONNECTION, 0, &ap)) {
        directory_initiate_command(&ap.addr, ap.port, nullptr, 0, node->identity, dir_purpose,
                                   router_purpose, DIRIND_ONEHOP, resource, nullptr, 0,
                                   if_modified_since);
        return;
    }
    log_notice(LD_DIR, "Ignoring directory request, since no bridge nodes are available yet.");
}

/* The server of a fetch without a circuit, or null. Sets *done when the fetch was handled (or
 * deliberately dropped) and nothing more should be tried. */
static const routerstatus_t *pick_direct_server(const or_options_t *options, dirinfo_type_t type,
                                                int pds_flags, int prefer_authority,
                                                uint8_t dir_purpose, int *done)
{
    const routerstatus_t *rs = nullptr;
    if (prefer_authority || (type & BRIDGE_DIRINFO)) {
        rs = router_pick_trusteddirserver(type, pds_flags);
        // These flags skip servers that are already serving us a descriptor fetch. If dropping
        // them turns up an authority, one exists but is busy, so the fetch is put off instead of
        // being sent to another kind of server.
        const int busy_flags = PDS_NO_EXISTING_SERVERDESC_FETCH | PDS_NO_EXISTING_MICRODESC_FETCH;
        if (!rs && (pds_flags & busy_flags) &&
            router_pick_trusteddirserver(type, pds_flags & ~busy_flags)) {
            log_debug(LD_DIR, "Deferring serverdesc fetch: all authorities are in use.");
            *done = 1;
            return nullptr;
        }
        // A fetch of public information goes on to the ordinary choices when no authority was
        // found, while bridge information must not be asked of them.
        if (rs || (type & BRIDGE_DIRINFO))
            return rs;
    }
    if (options->UseBridges)
        log_warn(LD_BUG, "Called when we have UseBridges set.");
    if (dir_fetch_uses_guards(options)) {
        const node_t *node = choose_random_dirguard(type);
        // A chosen guard without a consensus entry gives null here, the same as no guard at all,
        // and both go on to the fallback list.
        rs = node ? node->rs : nullptr;
    } else {
        rs = router_pick_directory_server(type, pds_flags);
    }
    if (!rs) {
        log_info(LD_DIR, "No router found for %s; falling back to dirserver list.",
                 dir_conn_purpose_to_string(dir_purpose));
        rs = router_pick_fallback_dirserver(type, pds_flags);
    }
    return rs;
}

// Finds one server and sends it the fetch. Without a need for anonymity it tries a bridge guard or
// a direct server first and turns to a circuit when none is found. The function returns nothing,
// so callers cannot tell a request that was sent from one that was dropped.
void directory_get_from_dirserver(uint8_t dir_purpose, uint8_t router_purpose,
                                  const char *resource, int pds_flags,
                                  download_want_authority_t want_authority)
{
    const or_options_t *options = get_options();
    const int prefer_authority =
        directory_fetches_from_authorities(options) || want_authority == DL_WANT_AUTHORITY;
    int get_via_circuit = purpose_needs_anonymity(dir_purpose, router_purpose);
    const dirinfo_type_t type = dir_fetch_type(dir_purpose, router_purpose, resource);
    if (type == NO_DIRINFO)
        return;
    const time_t if_modified_since =
        dir_purpose == DIR_PURPOSE_FETCH_CONSENSUS ? consensus_if_modified_since(resource) : 0;
    // Stops fetches of each purpose made through here, the consensus included. Requests that start
    // at directory_initiate_command or directory_get_from_all_authorities do not look at this
    // option.
    if (!options->FetchServerDescriptors)
        return;

    const routerstatus_t *rs = nullptr;
    if (!get_via_circuit) {
        if (options->UseBridges && !(type & BRIDGE_DIRINFO)) {
            fetch_from_bridge_dirguard(dir_purpose, router_purpose, resource, type,
                                       if_modified_since);
            return;
        }
        int done = 0;
        rs = pick_direct_server(options, type, pds_flags, prefer_authority, dir_purpose, &done);
        // The fetch was put off on purpose. Going on would ask another server over a circuit while
        // the authorities are merely busy.
        if (done)
            return;
        if (!rs && !(type & BRIDGE_DIRINFO))
            get_via_circuit = 1;
    }
    dir_indirection_t indirection = DIRIND_ONEHOP;
    if (get_via_circuit && !rs) {
        // The last hop of the circuit makes the connection to the server, so our own firewall
        // limits do not matter for the choice. DIRIND_ANONYMOUS has to be set together with it, or
        // the server would be contacted in one hop.
        rs = router_pick_directory_server(type, pds_flags | PDS_IGNORE_FIREWALL);
        indirection = DIRIND_ANONYMOUS;
    }
    if (!rs) {
        log_notice(LD_DIR,
                   "While fetching directory info, no running dirservers known. Will try "
                   "again later. (purpose %d)",
                   (int)dir_purpose);
        // Only a request that could have gone out directly says something about the reachability
        // of the directories. One that needs a circuit may fail for other reasons.
        if (!purpose_needs_anonymity(dir_purpose, router_purpose))
            directory_all_unreachable(approx_time());
        return;
    }
    directory_initiate_command_routerstatus(rs, dir_purpose, router_purpose, indirection,
                                            resource, nullptr, 0, if_modified_since);
}

// Votes and signatures differ from one authority to the next, so each V3 authority is asked
// instead of one picked server. Our own entry is skipped, since we would be connecting to
// ourselves.
void directory_get_from_all_authorities(uint8_t dir_purpose, uint8_t router_purpose,
                                        const char *resource)
{
    mox_assert(dir_purpose == DIR_PURPOSE_FETCH_STATUS_VOTE ||
               dir_purpose == DIR_PURPOSE_FETCH_DETACHED_SIGNATURES);
    for (dir_server_t *ds : smartlist_items<dir_server_t>(router_get_trusted_dir_servers())) {
        if (router_digest_is_me(ds->digest))
            continue;
        if (!(ds->type & V3_DIRINFO))
            continue;
        directory_initiate_command_routerstatus(&ds->fake_status, dir_purpose, router_purpose,
                                                DIRIND_ONEHOP, resource, nullptr, 0, 0);
    }
}

/* "V3", "Bridge", both joined by ", ", or "[Not an authority]". */
static std::string authority_type_names(dirinfo_type_t type)
{
    // A type with both bits gives "V3, Bridge"; the separator is added only when the first name is
    // there.
    std::string out;
    if (type & V3_DIRINFO)
        out = "V3";
    if (type & BRIDGE_DIRINFO)
        out += out.empty() ? "Bridge" : ", Bridge";
    return out.empty() ? "[Not an authority]" : out;
}

/* How an upload reaches the authority ds. */
static dir_indirection_t upload_indirection(const dir_server_t *ds, uint8_t dir_purpose,
                                            uint8_t router_purpose)
{
    // Anonymity comes before reachability. Otherwise the DirPort is preferred, then one hop over
    // the ORPort, and when the firewall options rule out both, a circuit reaches the authority in
    // our place.
    if (purpose_needs_anonymity(dir_purpose, router_purpose))
        return DIRIND_ANONYMOUS;
    if (fascist_firewall_allows_dir_server(ds, FIREWALL_DIR_CONNECTION, 0))
        return DIRIND_DIRECT_CONN;
    if (fascist_firewall_allows_dir_server(ds, FIREWALL_OR_CONNECTION, 0))
        return DIRIND_ONEHOP;
    return DIRIND_ANONYMOUS;
}

// Sends the payload to every trusted authority that shares a bit with type. When extrainfo_len is
// not zero, the extra-info must follow the descriptor directly in the same buffer, because
// payload_len counts only the first part.
void directory_post_to_dirservers(uint8_t dir_purpose, uint8_t router_purpose,
                                  dirinfo_type_t type, const char *payload, size_t payload_len,
                                  size_t extrainfo_len)
{
    const or_options_t *options = get_options();
    int found = 0;
    const int exclude_self = dir_purpose == DIR_PURPOSE_UPLOAD_STATUS_VOTE ||
                             dir_purpose == DIR_PURPOSE_UPLOAD_CONSENSUS_SIGS;
    for (dir_server_t *ds : smartlist_items<dir_server_t>(router_get_trusted_dir_servers())) {
        if (!(ds->type & type))
            continue;
        if (exclude_self && router_digest_is_me(ds->digest)) {
            // Counts as found, so an authority that is the only one of its type does not warn that
            // none is listed.
            found = 1;
            continue;
        }
        if (options->StrictNodes &&
            routerset_contains_routerstatus(options->ExcludeNodes, &ds->fake_status, -1)) {
            log_warn(LD_DIR,
                     "Wanted to contact authority '%s' for %s, but it's in our ExcludedNodes "
                     "list and StrictNodes is set. Skipping.",
                     ds->nickname ? ds->nickname : "", dir_conn_purpose_to_string(dir_purpose));
            // Leaves found alone: if every matching authority is excluded, the warning after the
            // loop is logged as well.
            continue;
        }
        found = 1;
        // Cleared for each new upload, so directories_have_accepted_server_descriptor does not
        // answer for a descriptor sent earlier.
        if (dir_purpose == DIR_PURPOSE_UPLOAD_SERVERDESC)
            ds->has_accepted_serverdesc = 0;
        size_t upload_len = payload_len;
        // Decided per authority: with 2000 bytes of descriptor and 900 of extra-info, one that
        // takes extra-info gets 2900 bytes and the others get the first 2000 of the same buffer.
        if (extrainfo_len && router_supports_extrainfo(ds->digest, 1)) {
            upload_len += extrainfo_len;
            log_info(LD_DIR, "Uploading an extrainfo too (length %d)", (int)extrainfo_len);
        }
        directory_initiate_command_routerstatus_rend(
            &ds->fake_status, dir_purpose, router_purpose,
            upload_indirection(ds, dir_purpose, router_purpose), nullptr, payload, upload_len, 0,
            nullptr);
    }
    if (!found) {
        log_warn(LD_DIR,
                 "Publishing server descriptor to directory authorities of type '%s', but no "
                 "authorities of that type listed!",
                 authority_type_names(type).c_str());
    }
}

int directories_have_accepted_server_descriptor(void)
{
    const or_options_t *options = get_options();
    for (const dir_server_t *ds :
         smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
        // Only authorities of a type we publish to count, so an old acceptance from a type that
        // has since been turned off is ignored.
        if ((ds->type & options->PublishServerDescriptor_) && ds->has_accepted_serverdesc)
            return 1;
    }
    return 0;
}

/* Whether the purpose's request reveals what we are about to do with an onion service. */
static int is_sensitive_dir_purpose(uint8_t dir_purpose)
{
    // directory_initiate_command_rend asserts that none of these goes out without anonymity.
    return dir_purpose == DIR_PURPOSE_HSDESC_FETCHED || dir_purpose == DIR_PURPOSE_UPLOAD_HSDESC ||
           dir_purpose == DIR_PURPOSE_FETCH_HSDESC;
}

/* Logs where the address came from the first time *logged is still 0; each kind of refusal
 * keeps its own flag, so that the first of one kind does not silence the other. */
static void log_address_backtrace_once(int *logged, const char *heading)
{
    if (*logged)
        return;
    *logged = 1;
    log_backtrace(LOG_INFO, LD_BUG, heading);
}
static int logged_no_port_backtrace = 0;
static int logged_rejected_addresses_backtrace = 0;

/* An address-port pair that names nothing: a null IPv4 address and port 0. */
static void addr_port_make_null(mox_addr_port_t *ap)
{
    memset(ap, 0, sizeof(*ap));
    mox_addr_make_null(&ap->addr, AF_INET);
}

// Compared by address, not by text, in directory_initiate_command_rend. dir_use_begindir must hand
// out this very array; a literal with the same words need not match.
static const char DIR_BEGINDIR_NOT_IN_RELAY_MODE[] = "in relay mode";

/* Whether the request goes as BEGIN_DIR over the OR port; *why says why not. */
static int dir_use_begindir(const mox_addr_port_t *or_ap, dir_indirection_t indirection,
                            const char **why)
{
    *why = "(using begindir)";
    // Checked first, because no way of reaching the server can make up for a missing ORPort.
    if (!or_ap->port) {
        *why = "directory with unknown ORPort";
        return 0;
    }
    switch (indirection) {
    case DIRIND_DIRECT_CONN:
    case DIRIND_ANON_DIRPORT:
        *why = "DirPort connection";
        return 0;
    case DIRIND_ANONYMOUS:
        // The circuit's last hop makes the connection, so neither our firewall options nor relay
        // mode count here.
        return 1;
    case DIRIND_ONEHOP:
        // The firewall check has to precede the relay check. The caller overrides only the relay
        // reason, so an ORPort that the options forbid must be reported as not reachable even on a
        // relay.
        if (!fascist_firewall_allows_address_addr(&or_ap->addr, or_ap->port,
                                                  FIREWALL_OR_CONNECTION, 0, 0)) {
            *why = "ORPort not reachable";
            return 0;
        }
        if (public_server_mode(get_options())) {
            *why = DIR_BEGINDIR_NOT_IN_RELAY_MODE;
            return 0;
        }
        return 1;
    }
    return 0;
}

/* Connects a new direct connection; the request is written once the connect is under way. */
static void dir_connect_direct(dir_connection_t *conn, const char *resource, const char *payload,
                               size_t payload_len, time_t if_modified_since)
{
    const or_options_t *options = get_options();
    mox_addr_t addr;
    uint16_t port = conn->port;
    mox_addr_copy(&addr, &conn->addr);
    // Only the address of the socket changes. conn keeps the directory's own address and port,
    // because directory_send_command builds the Host header and the URL for the proxy from them.
    if (options->HTTPProxy) {
        mox_addr_copy(&addr, &options->HTTPProxyAddr);
        port = options->HTTPProxyPort;
    }
    int socket_error = 0;
    switch (connection_connect(TO_CONN(conn), conn->address, &addr, port, &socket_error)) {
    case -1:
        /* Never registered: the close pass will not see it, so the failure is counted and the
         * record freed here. */
        connection_dir_about_to_close(conn);
        connection_free(TO_CONN(conn));
        return;
    case 1:
        // The connect completed at once, so connection_dir_finished_connecting's step is done
        // here. When it is still under way the state stays CONNECTING; in both cases the request
        // waits in the output buffer.
        conn->state = DIR_CONN_STATE_CLIENT_SENDING;
        [[fallthrough]];
    default:
        directory_send_command(conn, conn->purpose, 1, resource, payload, payload_len,
                               if_modified_since);
        connection_watch_events(TO_CONN(conn), READ_EVENT | WRITE_EVENT);
        return;
    }
}

/* Opens the in-process stream that carries conn's request through a circuit. */
static void dir_connect_tunnel(dir_connection_t *conn, int anonymized, int use_begindir,
                               const char *resource, const char *payload, size_t payload_len,
                               time_t if_modified_since)
{
    // Tells the history what kind of circuit this request used, so that a fitting one can be
    // predicted later: an internal one for BEGIN_DIR, or one whose exit allows the DirPort. A
    // one-hop request is not noted.
    if (anonymized && use_begindir)
        rep_hist_note_used_internal(time(nullptr), 0, 1);
    else if (anonymized)
        rep_hist_note_used_port(time(nullptr), conn->port);
    // An anonymized request gets the stricter isolation of a single stream, while one-hop requests
    // may share by session. The last argument asks for the one-hop circuit.
    entry_connection_t *linked = connection_ap_make_link(
        TO_CONN(conn), conn->address, conn->port, conn->identity_digest, SESSION_GROUP_DIRCONN,
        anonymized ? ISOLATE_STREAM : ISOLATE_SESSION, use_begindir, !anonymized);
    if (!linked) {
        log_warn(LD_NET, "Making tunnel to dirserver failed.");
        // No linked stream exists and conn was not registered, so the failure is counted and the
        // record freed by hand. conn must not be used after this.
        connection_dir_about_to_close(conn);
        connection_free(TO_CONN(conn));
        return;
    }
    if (connection_add(TO_CONN(conn)) < 0) {
        log_warn(LD_NET, "Unable to add connection for link to dirserver.");
        connection_mark_for_close(TO_CONN(conn));
        return;
    }
    conn->state = DIR_CONN_STATE_CLIENT_SENDING;
    // The 0 marks the request as not direct, which keeps the HTTP proxy's prefix and credentials
    // out of a request that travels through a circuit.
    directory_send_command(conn, conn->purpose, 0, resource, payload, payload_len,
                           if_modified_since);
    connection_watch_events(TO_CONN(conn), READ_EVENT | WRITE_EVENT);
    connection_start_reading(ENTRY_TO_CONN(linked));
}

static void directory_initiate_command_rend(const mox_addr_port_t *or_addr_port,
                                            const mox_addr_port_t *dir_addr_port,
                                            const char *digest, uint8_t dir_purpose,
                                            uint8_t router_purpose,
                                            dir_indirection_t indirection, const char *resource,
                                            const char *payload, size_t payload_len,
                                            time_t if_modified_since,
                                            const rend_data_t *rend_query)
{
    mox_assert(or_addr_port && dir_addr_port);
    // Both address arguments must be non-null, but either may be the null address with port 0. At
    // least one port has to be set.
    mox_assert(or_addr_port->port || dir_addr_port->port);
    mox_assert(digest);
    const or_options_t *options = get_options();
    const int anonymized =
        indirection == DIRIND_ANONYMOUS || indirection == DIRIND_ANON_DIRPORT;
    const char *why = nullptr;
    int use_begindir = dir_use_begindir(or_addr_port, indirection, &why);
    /* A relay asks over a DirPort where there is one (the answer says which address it is seen
     * at); a directory that takes only tunnelled requests is asked through one, or the fetch
     * could never be made and would be tried again every second. Only that reason gives way:
     * an ORPort that the client's address options rule out stays ruled out. */
    if (!use_begindir && why == DIR_BEGINDIR_NOT_IN_RELAY_MODE && !dir_addr_port->port)
        use_begindir = 1;
    // From here on a single address counts. The other is dropped, even if the chosen one turns out
    // to be unusable.
    const mox_addr_port_t *ap = use_begindir ? or_addr_port : dir_addr_port;
    log_debug(LD_DIR, "anonymized %d, use_begindir %d.", anonymized, use_begindir);
    log_debug(LD_DIR, "Initiating %s", dir_conn_purpose_to_string(dir_purpose));
    // Stops the process rather than let a one-hop or direct request show a directory which onion
    // service we are dealing with.
    mox_assert(!(is_sensitive_dir_purpose(dir_purpose) && !anonymized));
    if (!use_begindir && directory_must_use_begindir(options)) {
        log_warn(LD_BUG, "Client could not use begindir connection: %s", why);
        return;
    }
    // A direct connection can go through an HTTP proxy but not through a SOCKS one, so it is
    // refused here. Otherwise it would bypass the proxy the user configured.
    if (!use_begindir && !anonymized && !options->HTTPProxy &&
        (options->Socks4Proxy || options->Socks5Proxy)) {
        log_warn(LD_DIR, "Cannot connect to a directory server through a SOCKS proxy!");
        return;
    }
    // Possible when the other address was the usable one, for example a DirPort connection to a
    // server of which only the ORPort is known.
    if (!ap->port || mox_addr_is_null(&ap->addr)) {
        log_warn(LD_DIR, "Cannot make an outgoing %sconnection without %sPort.",
                 use_begindir ? "begindir " : "", use_begindir ? "an OR" : "a Dir");
        log_address_backtrace_once(&logged_no_port_backtrace, "Address came from");
        return;
    }
    dir_connection_t *conn = dir_connection_new(mox_addr_family(&ap->addr));
    mox_addr_copy(&conn->addr, &ap->addr);
    conn->port = ap->port;
    conn->address = mox_strdup(fmt_addr(&ap->addr));
    memcpy(conn->identity_digest, digest, DIGEST_LEN);
    conn->purpose = dir_purpose;
    // The state and the identity fields have to be complete before the connect functions run,
    // since those may call connection_dir_about_to_close at once on failure.
    conn->state = DIR_CONN_STATE_CONNECTING;
    conn->router_purpose = router_purpose;
    conn->dirconn_direct = !anonymized;
    conn->rend_data = rend_data_dup(rend_query);
    // An anonymized DirPort request also takes the tunnel: its stream leaves the circuit towards
    // the DirPort. conn may already be freed when either function returns, so nothing touches it
    // afterwards.
    if (!use_begindir && !anonymized)
        dir_connect_direct(conn, resource, payload, payload_len, if_modified_since);
    else
        dir_connect_tunnel(conn, anonymized, use_begindir, resource, payload, payload_len,
                           if_modified_since);
}

// Turns a server's consensus-style entry into the address pair that the connection needs. The
// request is recorded first; the checks after that may still drop it with no more than a log
// message.
void directory_initiate_command_routerstatus_rend(const routerstatus_t *status,
                                                  uint8_t dir_purpose, uint8_t router_purpose,
                                                  dir_indirection_t indirection,
                                                  const char *resource, const char *payload,
                                                  size_t payload_len, time_t if_modified_since,
                                                  const rend_data_t *rend_query)
{
    mox_assert(status);
    record_request(dir_purpose, router_purpose, resource, status->identity_digest,
                   status->nickname, indirection, nullptr, status->or_port);
    // record_request was given no address, because the entry holds its IPv4 address as a
    // host-order integer. It is filled into the newest record, the last in the list.
    mox_addr_from_ipv4h(&smartlist_get_as<dir_request_record_t>(
                            recorded_requests, smartlist_len(recorded_requests) - 1)
                           ->or_addr,
                        status->addr);
    if (!launch_requests)
        return;
    const or_options_t *options = get_options();
    const int anonymized =
        indirection == DIRIND_ANONYMOUS || indirection == DIRIND_ANON_DIRPORT;
    // A circuit can be extended only to a relay we know, so an anonymized request needs a node for
    // the identity. One-hop and direct requests get by with the entry alone.
    if (!node_get_by_id(status->identity_digest) && anonymized) {
        log_info(LD_DIR,
                 "Not sending anonymized request to directory '%s'; we don't have its router "
                 "descriptor.",
                 routerstatus_describe(status));
        return;
    }
    // Without StrictNodes an excluded directory may still be used, since ExcludeNodes alone does
    // not refuse it here.
    if (options->ExcludeNodes && options->StrictNodes &&
        routerset_contains_routerstatus(options->ExcludeNodes, status, -1)) {
        log_warn(LD_DIR,
                 "Wanted to contact directory mirror %s for %s, but it's in our ExcludedNodes "
                 "list and StrictNodes is set. Skipping. This choice might make your Mox not "
                 "work.",
                 routerstatus_describe(status), dir_conn_purpose_to_string(dir_purpose));
        return;
    }
    mox_addr_port_t or_ap, dir_ap;
    addr_port_make_null(&or_ap);
    addr_port_make_null(&dir_ap);
    int have_or = 0, have_dir = 0;
    if (indirection == DIRIND_ANONYMOUS) {
        /* The circuit's last hop extends to the IPv4 address. */
        if (status->addr) {
            mox_addr_from_ipv4h(&or_ap.addr, status->addr);
            or_ap.port = status->or_port;
            have_or = 1;
        }
    } else if (indirection == DIRIND_ONEHOP) {
        have_or = fascist_firewall_choose_address_rs(status, FIREWALL_OR_CONNECTION, 0, &or_ap);
    }
    if (indirection == DIRIND_DIRECT_CONN || indirection == DIRIND_ANON_DIRPORT ||
        (indirection == DIRIND_ONEHOP && public_server_mode(options)))
        have_dir = fascist_firewall_choose_address_rs(status, FIREWALL_DIR_CONNECTION, 0, &dir_ap);
    // One address is enough, and only when both are missing is the request given up. The backtrace
    // that tells where the entry came from is logged once per process.
    if (!have_or && !have_dir) {
        char v4[MOX_ADDR_BUF_LEN];
        mox_addr_t a4;
        mox_addr_from_ipv4h(&a4, status->addr);
        mox_addr_to_str(v4, &a4, sizeof(v4), 0);
        log_info(LD_BUG,
                 "Rejected all OR and Dir addresses from %s when launching an outgoing "
                 "directory connection to: IPv4 %s OR %d Dir %d IPv6 %s OR %d Dir %d",
                 routerstatus_describe(status), v4, status->or_port, status->dir_port,
                 fmt_addr(&status->ipv6_addr), status->ipv6_orport, status->dir_port);
        log_address_backtrace_once(&logged_rejected_addresses_backtrace, "Addresses came from");
        return;
    }
    directory_initiate_command_rend(&or_ap, &dir_ap, status->identity_digest, dir_purpose,
                                    router_purpose, indirection, resource, payload, payload_len,
                                    if_modified_since, rend_query);
}

void directory_initiate_command_routerstatus(const routerstatus_t *status, uint8_t dir_purpose,
                                             uint8_t router_purpose,
                                             dir_indirection_t indirection, const char *resource,
                                             const char *payload, size_t payload_len,
                                             time_t if_modified_since)
{
    // Null rend data marks a request that concerns no onion service, so its closing triggers no
    // descriptor refetch.
    directory_initiate_command_routerstatus_rend(status, dir_purpose, router_purpose,
                                                 indirection, resource, payload, payload_len,
                                                 if_modified_since, nullptr);
}

// For servers known only by address, such as configured bridges. Either address may be null.
// Unlike the entry-based way in, it does not consult the lists of excluded nodes.
void directory_initiate_command(const mox_addr_t *or_addr, uint16_t or_port,
                                const mox_addr_t *dir_addr, uint16_t dir_port, const char *digest,
                                uint8_t dir_purpose, uint8_t router_purpose,
                                dir_indirection_t indirection, const char *resource,
                                const char *payload, size_t payload_len,
                                time_t if_modified_since)
{
    record_request(dir_purpose, router_purpose, resource, digest, nullptr, indirection, or_addr,
                   or_port);
    if (!launch_requests)
        return;
    mox_addr_port_t or_ap, dir_ap;
    addr_port_make_null(&or_ap);
    addr_port_make_null(&dir_ap);
    // An address counts only together with its port; a pair with one half missing stays null and
    // is not tried.
    if (or_addr && !mox_addr_is_null(or_addr) && or_port) {
        mox_addr_copy(&or_ap.addr, or_addr);
        or_ap.port = or_port;
    }
    if (dir_addr && !mox_addr_is_null(dir_addr) && dir_port) {
        mox_addr_copy(&dir_ap.addr, dir_addr);
        dir_ap.port = dir_port;
    }
    // directory_initiate_command_rend asserts that one port is set, so a request without any
    // usable pair has to end here.
    if (!or_ap.port && !dir_ap.port) {
        log_info(LD_DIR, "No usable address for %s; nothing sent.",
                 dir_conn_purpose_to_string(dir_purpose));
        return;
    }
    char zero_digest[DIGEST_LEN] = {0};
    // The digest is copied as DIGEST_LEN bytes and asserted to be non-null further down, so a
    // caller that knows no identity still needs a buffer passed on.
    directory_initiate_command_rend(&or_ap, &dir_ap, digest ? digest : zero_digest, dir_purpose,
                                    router_purpose, indirection, resource, payload, payload_len,
                                    if_modified_since, nullptr);
}

void directory_format_host(char *out, size_t outlen, const char *address, uint16_t port)
{
    // An address with a colon is IPv6 and needs brackets, or its last group would run into the
    // port. One that is already bracketed is left alone. Port 80 is left out as the default of
    // HTTP.
    const int bracket = strchr(address, ':') && address[0] != '[';
    if (port == 80)
        mox_snprintf(out, outlen, bracket ? "[%s]" : "%s", address);
    else
        mox_snprintf(out, outlen, bracket ? "[%s]:%d" : "%s:%d", address, (int)port);
}

// Names the V3 authorities whose signatures we accept, so that a server can tell whether its
// consensus would satisfy us. The caller frees the string.
char *directory_get_consensus_url_authorities(void)
{
    smartlist_t *ids = smartlist_new();
    for (const dir_server_t *ds :
         smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
        if (!(ds->type & V3_DIRINFO))
            continue;
        char hex[7];
        // The first 3 bytes of the identity give 6 hex digits, and the seventh char of the buffer
        // holds the NUL.
        base16_encode(hex, sizeof(hex), ds->v3_identity_digest, 3);
        smartlist_add(ids, mox_strdup(hex));
    }
    // Sorted, so that clients with the same authorities ask for the same URL whatever order their
    // configuration lists them in, which lets caches share the answer.
    smartlist_sort_strings(ids);
    char *joined = smartlist_join_strings(ids, "+", 0, nullptr);
    SMARTLIST_FOREACH(ids, char *, id, mox_free_(id));
    smartlist_free(ids);
    return joined;
}

/* The longest URL that HTTP proxies are known to take. */
constexpr size_t MAX_PROXY_URL_LEN = 4095;

/* The method, URL and purpose-specific headers of a request; false for a purpose without one. */
static bool dir_request_url(int purpose, const char *resource, const char *payload,
                            const char *hoststring, std::string &method, std::string &url,
                            std::string &headers)
{
    const bool needs_resource =
        purpose == DIR_PURPOSE_FETCH_SERVERDESC || purpose == DIR_PURPOSE_FETCH_EXTRAINFO ||
        purpose == DIR_PURPOSE_FETCH_STATUS_VOTE || purpose == DIR_PURPOSE_FETCH_CERTIFICATE ||
        purpose == DIR_PURPOSE_FETCH_HSDESC || purpose == DIR_PURPOSE_FETCH_MICRODESC;
    const bool is_post = purpose == DIR_PURPOSE_UPLOAD_SERVERDESC ||
                         purpose == DIR_PURPOSE_UPLOAD_STATUS_VOTE ||
                         purpose == DIR_PURPOSE_UPLOAD_CONSENSUS_SIGS ||
                         purpose == DIR_PURPOSE_UPLOAD_HSDESC;
    // The asserts pin down which arguments belong to which purpose before a null pointer can reach
    // the string building below.
    if (needs_resource)
        mox_assert(resource);
    if (is_post) {
        mox_assert(!resource);
        mox_assert(payload);
    } else if (purpose != DIR_PURPOSE_FETCH_SERVERDESC && purpose != DIR_PURPOSE_FETCH_EXTRAINFO &&
               purpose != DIR_PURPOSE_FETCH_MICRODESC) {
        mox_assert(!payload);
    }
    method = is_post ? "POST" : "GET";
    switch (purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
        url = std::string("/mox/server/") + resource;
        return true;
    case DIR_PURPOSE_FETCH_EXTRAINFO:
        url = std::string("/mox/extra/") + resource;
        return true;
    case DIR_PURPOSE_UPLOAD_SERVERDESC: {
        url = "/mox/";
        // The reason is optional: without a hook, or when the hook gives null, the upload simply
        // goes out without the header.
        const char *why =
            client_hooks.descriptor_gen_reason ? client_hooks.descriptor_gen_reason() : nullptr;
        if (why)
            headers += std::string("X-Desc-Gen-Reason: ") + why + "\r\n";
        return true;
    }
    case DIR_PURPOSE_UPLOAD_STATUS_VOTE:
        url = "/mox/post/vote";
        return true;
    case DIR_PURPOSE_UPLOAD_CONSENSUS_SIGS:
        url = "/mox/post/consensus-signature";
        return true;
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
        url = std::string("/mox/status-vote/next/") + resource + ".z";
        return true;
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
        mox_assert(!resource);
        url = "/mox/status-vote/next/consensus-signatures.z";
        return true;
    case DIR_PURPOSE_FETCH_CONSENSUS: {
        // The conditional also keeps a null resource out of the concatenation. "microdesc" gives a
        // path with "/consensus-microdesc/" followed by the authorities and ".z"; null and "ns"
        // both give "/consensus/".
        const bool plain = !resource || !strcmp(resource, "ns");
        char *auths = directory_get_consensus_url_authorities();
        url = std::string("/mox/status-vote/current/consensus") +
              (plain ? "" : std::string("-") + resource) + "/" + auths + ".z";
        mox_free(auths);
        log_info(LD_DIR, "Downloading consensus from %s using %s", hoststring, url.c_str());
        return true;
    }
    case DIR_PURPOSE_FETCH_CERTIFICATE:
        url = std::string("/mox/keys/") + resource;
        return true;
    case DIR_PURPOSE_UPLOAD_HSDESC:
        url = "/mox/rendezvous2/publish";
        return true;
    case DIR_PURPOSE_FETCH_HSDESC:
        mox_assert(strlen(resource) <= 32);
        url = std::string("/mox/rendezvous2/") + resource;
        return true;
    case DIR_PURPOSE_FETCH_MICRODESC:
        url = std::string("/mox/micro/") + resource;
        return true;
    // The caller treats this as a programming error and asserts, so a new purpose needs a case
    // here before it can be sent.
    default:
        return false;
    }
}

void directory_send_command(dir_connection_t *conn, int purpose, int direct, const char *resource,
                            const char *payload, size_t payload_len, time_t if_modified_since)
{
    mox_assert(conn);
    mox_assert(conn->type == CONN_TYPE_DIR);
    const or_options_t *options = get_options();
    // The old string is freed before the new one is copied, so resource must not point to conn's
    // own requested_resource. The copy tells the response handling later what was asked for.
    mox_free(conn->requested_resource);
    conn->requested_resource = resource ? mox_strdup(resource) : nullptr;

    char hoststring[128];
    directory_format_host(hoststring, sizeof(hoststring), conn->address, conn->port);
    std::string headers;
    // Zero means the caller has no earlier document to compare with, and the server is asked
    // without a condition.
    if (if_modified_since) {
        char when[RFC1123_TIME_LEN + 1];
        format_rfc1123_time(when, if_modified_since);
        headers += std::string("If-Modified-Since: ") + when + "\r\n";
    }
    std::string proxy_prefix;
    if (direct && options->HTTPProxy) {
        // An HTTP proxy needs the whole URL in the request line to know where to forward it, while
        // a directory that is asked directly gets only the path.
        proxy_prefix = std::string("http://") + hoststring;
        if (options->HTTPProxyAuthenticator) {
            char *base64 = alloc_http_authenticator(options->HTTPProxyAuthenticator);
            // Only the credentials are lost: the request still goes to the proxy, without the
            // Proxy-Authorization header.
            if (!base64) {
                log_warn(LD_BUG, "Encoding http authenticator failed");
            } else {
                headers += std::string("Proxy-Authorization: Basic ") + base64 + "\r\n";
                mox_free(base64);
            }
        }
    }
    std::string method, url;
    const bool known = dir_request_url(purpose, resource, payload, hoststring, method, url,
                                       headers);
    mox_assert(known);
    // The length is only warned about and the request is sent all the same. Tunneled requests meet
    // no HTTP proxy and are not checked.
    if (direct && proxy_prefix.size() + url.size() > MAX_PROXY_URL_LEN) {
        log_warn(LD_BUG,
                 "HTTP proxies may refuse URLs longer than %d bytes, and this one is %d bytes "
                 "long: %s%s",
                 (int)MAX_PROXY_URL_LEN, (int)(proxy_prefix.size() + url.size()),
                 proxy_prefix.c_str(), url.c_str());
    }
    if (payload)
        headers += "Content-Length: " + std::to_string((unsigned long)payload_len) + "\r\n";
    // The headers each end with their own line break, so the final one makes the empty line that
    // closes the header block, even when there are no extra headers.
    const std::string request = method + " " + proxy_prefix + url + " HTTP/1.0\r\nHost: " +
                                hoststring + "\r\n" + headers + "\r\n";
    connection_write_to_buf(request.data(), request.size(), TO_CONN(conn));
    // Written separately with its length, so the payload may hold any bytes and needs no
    // terminating NUL.
    if (payload)
        connection_write_to_buf(payload, payload_len, TO_CONN(conn));
}

const smartlist_t *directory_get_recorded_requests(void)
{
    // The list is made on demand, so the result is never null. It stays owned here, and later
    // requests change it in place.
    if (!recorded_requests)
        recorded_requests = smartlist_new();
    return recorded_requests;
}

void directory_clear_recorded_requests(void)
{
    if (!recorded_requests)
        return;
    for (dir_request_record_t *rec : smartlist_items<dir_request_record_t>(recorded_requests))
        dir_request_record_free(rec);
    smartlist_free(recorded_requests);
    // Null makes the next record start a new list. Pointers taken earlier from
    // directory_get_recorded_requests are no longer valid after this.
    recorded_requests = nullptr;
}

int directory_bridge_fetch_pending(const mox_addr_t *addr, uint16_t port)
{
    // Matches on the address and port that the connection was made for. Bridge fetches go to the
    // ORPort as BEGIN_DIR, so the port to pass is the bridge's ORPort.
    return connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, addr, port,
                                                    DIR_PURPOSE_FETCH_SERVERDESC) != nullptr;
}

void directory_fetch_bridge_descriptor(const mox_addr_t *addr, uint16_t port,
                                       const char *identity)
{
    // Goes straight to the bridge in one hop. Through directory_get_from_dirserver the bridge
    // purpose would demand a circuit, and a server would be picked instead of this address. The
    // resource asks the server for its own descriptor.
    directory_initiate_command(addr, port, nullptr, 0, identity, DIR_PURPOSE_FETCH_SERVERDESC,
                               ROUTER_PURPOSE_BRIDGE, DIRIND_ONEHOP, "authority.z", nullptr, 0, 0);
}

void directory_fetch_bridge_descriptor_from_authority(const char *resource)
{
    // The bridge purpose makes purpose_needs_anonymity answer 1, so this request is made over a
    // circuit, unlike the one sent to the bridge itself.
    directory_get_from_dirserver(DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_BRIDGE, resource, 0,
                                 DL_WANT_AUTHORITY);
}

void directory_note_server_busy(const char *identity_digest, time_t now)
{
    // A server may be in the consensus, in the fallback list or in both, and each keeps its own
    // status entry. Both are stamped, so that either way of picking a server can see that this one
    // was busy.
    if (routerstatus_t *rs = router_get_mutable_consensus_status_by_id(identity_digest))
        rs->last_dir_503_at = now;
    if (dir_server_t *ds = router_get_fallback_dirserver_by_digest(identity_digest))
        ds->fake_status.last_dir_503_at = now;
}
