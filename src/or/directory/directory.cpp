#include "or/directory/directory.h"

#include <cstring>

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
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/relay/rephist.h"
#include "or/relay/router.h"

/* While a response arrives, the input may hold at most this much. */
constexpr size_t MAX_DIRECTORY_OBJECT_SIZE = 10485760;
constexpr size_t MAX_VOTE_DL_SIZE = 52428800;

int connection_dir_process_inbuf(dir_connection_t *conn)
{
    mox_assert(conn);
    mox_assert(conn->type == CONN_TYPE_DIR);
    if (conn->state == DIR_CONN_STATE_SERVER_COMMAND_WAIT)
        return directory_handle_request(conn);

    const size_t limit = conn->purpose == DIR_PURPOSE_FETCH_STATUS_VOTE
                             ? MAX_VOTE_DL_SIZE
                             : MAX_DIRECTORY_OBJECT_SIZE;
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

/* interim: no response is handled yet; the connection is closed. */
int connection_dir_reached_eof(dir_connection_t *conn)
{
    (void)conn;
    return -1;
}

int connection_dir_finished_flushing(dir_connection_t *conn)
{
    if (conn->state != DIR_CONN_STATE_SERVER_WRITING) {
        /* interim: requests are never written, so no client state waits for this. */
        return 0;
    }
    if (conn->dir_spool_src != DIR_SPOOL_NONE)
        return 0;
    log_debug(LD_DIRSERV, "Finished writing server response. Closing.");
    connection_mark_for_close(TO_CONN(conn));
    return 0;
}

/* interim: directory requests are never launched, so a completed connect is closed. */
int connection_dir_finished_connecting(dir_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: no download state is kept yet. */
void connection_dir_about_to_close(dir_connection_t *conn)
{
    (void)conn;
}

void connection_dir_note_stream_connected(connection_t *linked)
{
    log_debug(LD_APP, "considering");
    if (!linked || linked->type != CONN_TYPE_DIR)
        return;
    const dir_connection_t *dirconn = TO_DIR_CONN(linked);
    log_debug(LD_APP, "it is! %d", linked->purpose);
    switch (linked->purpose) {
    case DIR_PURPOSE_FETCH_CERTIFICATE:
        if (consensus_is_waiting_for_certs())
            (void)control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_KEYS, 0);
        break;
    case DIR_PURPOSE_FETCH_CONSENSUS:
        (void)control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_STATUS, 0);
        break;
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_MICRODESC:
        if (dirconn->router_purpose == ROUTER_PURPOSE_GENERAL)
            (void)control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS,
                                          count_loading_descriptors_progress());
        break;
    default:
        break;
    }
}

const char *dir_conn_purpose_to_string(int purpose)
{
    switch (purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
        return "server descriptor fetch";
    case DIR_PURPOSE_FETCH_EXTRAINFO:
        return "extra-info fetch";
    case 8:
        return "server descriptor upload";
    case 10:
        return "server vote upload";
    case 11:
        return "consensus signature upload";
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
        return "status vote fetch";
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
        return "consensus signature fetch";
    case DIR_PURPOSE_FETCH_CONSENSUS:
        return "consensus network-status fetch";
    case DIR_PURPOSE_FETCH_CERTIFICATE:
        return "authority cert fetch";
    case 17:
        return "hidden-service v2 descriptor upload";
    case 18:
        return "hidden-service v2 descriptor fetch";
    case DIR_PURPOSE_FETCH_MICRODESC:
        return "microdescriptor fetch";
    default:
        log_warn(LD_BUG, "Called with unknown purpose %d", purpose);
        return "(unknown)";
    }
}

/* ---- Directory requests ---- */

/* Whether a request of the purpose must go through a three-hop circuit. */
static int purpose_needs_anonymity(uint8_t dir_purpose, uint8_t router_purpose)
{
    if (get_options()->AllDirActionsPrivate || router_purpose == ROUTER_PURPOSE_BRIDGE)
        return 1;
    switch (dir_purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_EXTRAINFO:
    case 8:
    case 10:
    case 11:
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
    case DIR_PURPOSE_FETCH_CONSENSUS:
    case DIR_PURPOSE_FETCH_CERTIFICATE:
    case DIR_PURPOSE_FETCH_MICRODESC:
        return 0;
    default:
        return 1;
    }
}

/* The kind of directory information a server must offer for a fetch, or NO_DIRINFO (after a
 * warning) for a purpose that fetches nothing. */
static dirinfo_type_t dir_fetch_type(uint8_t dir_purpose, uint8_t router_purpose,
                                     const char *resource)
{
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

/* interim: directory guards and bridges as directory servers come with the entry guards;
 * without them the server comes from the consensus caches, the authorities and the fallbacks.
 * No If-Modified-Since time is worked out, since nothing is sent yet. */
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
    if (!options->FetchServerDescriptors)
        return;

    const routerstatus_t *rs = nullptr;
    if (!get_via_circuit) {
        if (options->UseBridges && !(type & BRIDGE_DIRINFO)) {
            log_notice(LD_DIR, "Ignoring directory request, since no bridge nodes are available "
                               "yet.");
            return;
        }
        if (prefer_authority || (type & BRIDGE_DIRINFO)) {
            rs = router_pick_trusteddirserver(type, pds_flags);
            const int busy_flags = PDS_NO_EXISTING_SERVERDESC_FETCH | PDS_NO_EXISTING_MICRODESC_FETCH;
            if (!rs && (pds_flags & busy_flags)) {
                if (router_pick_trusteddirserver(type, pds_flags & ~busy_flags)) {
                    log_debug(LD_DIR, "Deferring serverdesc fetch: all authorities are in use.");
                    return;
                }
            }
        }
        if (!rs && !(type & BRIDGE_DIRINFO)) {
            if (options->UseBridges)
                log_warn(LD_BUG, "Called when we have UseBridges set.");
            rs = router_pick_directory_server(type, pds_flags);
            if (!rs) {
                log_info(LD_DIR, "No router found for %s; falling back to dirserver list.",
                         dir_conn_purpose_to_string(dir_purpose));
                rs = router_pick_fallback_dirserver(type, pds_flags);
                if (!rs)
                    get_via_circuit = 1;
            }
        }
    }
    dir_indirection_t indirection = DIRIND_ONEHOP;
    if (get_via_circuit && !rs) {
        rs = router_pick_directory_server(type, pds_flags | PDS_IGNORE_FIREWALL);
        indirection = DIRIND_ANONYMOUS;
    }
    if (!rs) {
        log_notice(LD_DIR,
                   "While fetching directory info, no running dirservers known. Will try "
                   "again later. (purpose %d)",
                   (int)dir_purpose);
        if (!purpose_needs_anonymity(dir_purpose, router_purpose))
            directory_all_unreachable(approx_time());
        return;
    }
    directory_initiate_command_routerstatus(rs, dir_purpose, router_purpose, indirection,
                                            resource, nullptr, 0, 0);
}

/* What would have been sent, oldest first; at most this many are kept. */
static smartlist_t *recorded_requests = nullptr;
constexpr int MAX_RECORDED_REQUESTS = 4096;

static void dir_request_record_free(dir_request_record_t *rec)
{
    mox_free(rec->resource);
    mox_free(rec);
}

/* Keeps rec (taken) at the end of the recorded requests, dropping the oldest when full. */
static void record_request(dir_request_record_t *rec)
{
    if (!recorded_requests)
        recorded_requests = smartlist_new();
    if (smartlist_len(recorded_requests) >= MAX_RECORDED_REQUESTS) {
        dir_request_record_free(smartlist_get_as<dir_request_record_t>(recorded_requests, 0));
        smartlist_del_keeporder(recorded_requests, 0);
    }
    smartlist_add(recorded_requests, rec);
}

/* interim: the HTTP request is not written and no connection is opened; the request is only
 * recorded, so that what the download logic asks for can be seen. */
void directory_initiate_command_routerstatus(const routerstatus_t *status, uint8_t dir_purpose,
                                             uint8_t router_purpose,
                                             dir_indirection_t indirection, const char *resource,
                                             const char *payload, size_t payload_len,
                                             time_t if_modified_since)
{
    (void)payload;
    (void)payload_len;
    (void)if_modified_since;
    mox_assert(status);
    log_debug(LD_DIR, "Initiating %s", dir_conn_purpose_to_string(dir_purpose));
    auto *rec = static_cast<dir_request_record_t *>(mox_calloc(1, sizeof(dir_request_record_t)));
    rec->dir_purpose = dir_purpose;
    rec->router_purpose = router_purpose;
    rec->resource = resource ? mox_strdup(resource) : nullptr;
    memcpy(rec->server_digest, status->identity_digest, DIGEST_LEN);
    strlcpy(rec->server_nickname, status->nickname, sizeof(rec->server_nickname));
    rec->indirection = indirection;
    mox_addr_from_ipv4h(&rec->or_addr, status->addr);
    rec->or_port = status->or_port;
    record_request(rec);
}

/* interim: as directory_initiate_command_routerstatus, the request is only recorded. */
void directory_initiate_command(const mox_addr_t *or_addr, uint16_t or_port,
                                const mox_addr_t *dir_addr, uint16_t dir_port, const char *digest,
                                uint8_t dir_purpose, uint8_t router_purpose,
                                dir_indirection_t indirection, const char *resource,
                                const char *payload, size_t payload_len,
                                time_t if_modified_since)
{
    (void)dir_addr;
    (void)dir_port;
    (void)payload;
    (void)payload_len;
    (void)if_modified_since;
    log_debug(LD_DIR, "Initiating %s", dir_conn_purpose_to_string(dir_purpose));
    auto *rec = static_cast<dir_request_record_t *>(mox_calloc(1, sizeof(dir_request_record_t)));
    rec->dir_purpose = dir_purpose;
    rec->router_purpose = router_purpose;
    rec->resource = resource ? mox_strdup(resource) : nullptr;
    memcpy(rec->server_digest, digest, DIGEST_LEN);
    rec->indirection = indirection;
    mox_addr_copy(&rec->or_addr, or_addr);
    rec->or_port = or_port;
    record_request(rec);
}

const smartlist_t *directory_get_recorded_requests(void)
{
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
    recorded_requests = nullptr;
}

int directory_bridge_fetch_pending(const mox_addr_t *addr, uint16_t port)
{
    return connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, addr, port,
                                                    DIR_PURPOSE_FETCH_SERVERDESC) != nullptr;
}

void directory_fetch_bridge_descriptor(const mox_addr_t *addr, uint16_t port,
                                       const char *identity)
{
    directory_initiate_command(addr, port, nullptr, 0, identity, DIR_PURPOSE_FETCH_SERVERDESC,
                               ROUTER_PURPOSE_BRIDGE, DIRIND_ONEHOP, "authority.z", nullptr, 0, 0);
}

void directory_fetch_bridge_descriptor_from_authority(const char *resource)
{
    directory_get_from_dirserver(DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_BRIDGE, resource, 0,
                                 DL_WANT_AUTHORITY);
}

void directory_note_server_busy(const char *identity_digest, time_t now)
{
    if (routerstatus_t *rs = router_get_mutable_consensus_status_by_id(identity_digest))
        rs->last_dir_503_at = now;
    if (dir_server_t *ds = router_get_fallback_dirserver_by_digest(identity_digest))
        ds->fake_status.last_dir_503_at = now;
}
