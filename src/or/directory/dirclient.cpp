/*
 * Takes a directory server's finished HTTP answer off a client connection, unpacks the body,
 * stores the documents in it and records what failed to arrive. dirclient_handle_response drives
 * this: it reads and parses the buffered answer, lets the headers be checked, decodes the body and
 * passes a dir_response_t to the handler for the connection's purpose. Handlers compare what was
 * asked for, kept in requested_resource, with what came, and charge failures to download statuses
 * that the next download passes read. dirclient_request_failed does the bookkeeping for a request
 * that ended without success, and download_failure_counted keeps it from charging again a failure
 * that a handler has marked there.
 */
#define DIRCLIENT_PRIVATE
#include "or/directory/dirclient.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/binascii.h"
#include "common/compress.h"
#include "common/crypto/crypto_format.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/bridges.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dirvote_sigs.h"
#include "or/directory/dirvote_votes.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv_http.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/proto_http.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_update.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/rend/rend_data_st.h"

/* A server whose Date is further from ours than this is reported as skewed. */
constexpr long ALLOW_DIRECTORY_TIME_SKEW = 1800;
/* Bodies shorter than this without a compression label are not taken as documents. */
constexpr size_t MIN_PLAUSIBLE_BODY_LEN = 32;

/* What one response handler is given. */
struct dir_response_t {
    // The strings below are borrowed: dirclient_handle_response frees its buffers as soon as the
    // handler returns, so a handler that keeps any text must copy it.
    dir_connection_t *conn;
    int status;
    const char *reason; /* never null */
    const char *headers;
    const char *body; /* NUL-terminated */
    // Used for log lines and for the end pointer of the microdescriptor parser; the other handlers
    // pass body alone and rely on its terminating NUL.
    size_t body_len;
};

// Severity for faults caused by the remote side. The option is read on each call, so a changed
// setting takes effect at once.
static int protocol_warn_level(void)
{
    return get_options()->ProtocolWarnings ? LOG_WARN : LOG_INFO;
}

// Guesses whether a body is already readable text, from its opening bytes alone.
// dirclient_decode_body uses the answer twice: to accept an unlabeled body without inflating it,
// and to decide whether a body that would not inflate may be passed on raw.
int dirclient_body_is_plausible(const char *body, size_t len, int purpose)
{
    // An empty body counts as text, so a 404 with no body and no compression label still reaches
    // its handler and gets its failure counted there.
    if (len == 0)
        return 1;
    // Must stay ahead of the loop below, which reads 32 bytes without looking at len. A body of 31
    // bytes is refused, one of 32 is examined.
    if (len < MIN_PLAUSIBLE_BODY_LEN)
        return 0;
    // strcmpstart gives 0 on a match. For microdescriptors the opening keyword decides alone:
    // other printable text is not accepted, unlike for the remaining purposes.
    if (purpose == DIR_PURPOSE_FETCH_MICRODESC)
        return !strcmpstart(body, "onion-key");
    if (!strcmpstart(body, "router") || !strcmpstart(body, "network-status"))
        return 1;
    // Only the first 32 bytes are looked at, so binary data further on goes unnoticed here and is
    // left to the document parsers.
    for (size_t i = 0; i < MIN_PLAUSIBLE_BODY_LEN; ++i) {
        // The cast matters: isprint and isspace are undefined for negative values, which a plain
        // char may hold for bytes above 127.
        const unsigned char c = (unsigned char)body[i];
        if (!isprint(c) && !isspace(c))
            return 0;
    }
    return 1;
}

// The phrases complete "was labeled ..." in the mismatch message of dirclient_decode_body.
static const char *compression_label(int method)
{
    switch (method) {
    case HTTP_COMPRESS_ZLIB:
        return "as deflated";
    case HTTP_COMPRESS_GZIP:
        return "as gzipped";
    case HTTP_COMPRESS_NONE:
        return "as uncompressed";
    default:
        return "with an unknown Content-Encoding";
    }
}

// Any guess other than the two deflate formats says little by itself, so the plausibility test
// decides between plain text and junk.
static const char *compression_guess_name(int guess, int plausible)
{
    if (guess == HTTP_COMPRESS_ZLIB)
        return "deflated";
    if (guess == HTTP_COMPRESS_GZIP)
        return "gzipped";
    return plausible ? "uncompressed" : "confusing binary junk";
}

// Guards the calls to mox_gzip_uncompress, so that "none" and "unknown" are not passed to it as
// methods.
static int is_deflate_kind(int method)
{
    return method == HTTP_COMPRESS_ZLIB || method == HTTP_COMPRESS_GZIP;
}

// Tries the cheapest reading first: plain text if labeled so, then the declared format, then the
// guessed one, then the raw bytes if they look like text. On 0 the caller owns *out; on -1 it is
// null and *out_len is 0. A text body wrongly labeled as gzip fails to inflate and comes back as a
// raw copy.
int dirclient_decode_body(const char *body, size_t body_len, int declared, int purpose,
                          int allow_partial, const char *address, uint16_t port, char **out,
                          size_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    const int plausible = dirclient_body_is_plausible(body, body_len, purpose);
    // Both conditions are needed. A body labeled as uncompressed that does not look like text goes
    // on, so that a compressed body sent without a label can still be inflated by the guess.
    if (declared == HTTP_COMPRESS_NONE && plausible) {
        *out = static_cast<char *>(mox_memdup_nulterm_(body, body_len));
        *out_len = body_len;
        return 0;
    }
    /* A body that is neither deflate nor gzip guesses as unknown, not as uncompressed: a label
     * of "uncompressed" on an implausible body is worth the info line too. */
    const int guess = (int)detect_compression_method(body, body_len);
    // A mismatch is only logged; it does not reject the body.
    if (declared == HTTP_COMPRESS_UNKNOWN || declared != guess) {
        log_info(LD_HTTP, "HTTP body from server '%s:%d' was labeled %s, but it seems to be %s.%s",
                 address, port, compression_label(declared),
                 compression_guess_name(guess, plausible),
                 (declared > 0 && guess > 0) ? "  Trying both." : "");
    }
    // Null means "not inflated yet" to all the tests below, which is why a failed attempt sets it
    // back to null.
    char *inflated = nullptr;
    size_t inflated_len = 0;
    if (is_deflate_kind(declared) &&
        mox_gzip_uncompress(&inflated, &inflated_len, body, body_len,
                            (compress_method_t)declared, !allow_partial,
                            protocol_warn_level()) < 0)
        inflated = nullptr;
    // The guess gets a turn only if it differs from the label, since the same method would fail
    // the same way. With a gzip label on zlib data, the first call fails and this one inflates it.
    if (!inflated && is_deflate_kind(guess) && guess != declared &&
        mox_gzip_uncompress(&inflated, &inflated_len, body, body_len, (compress_method_t)guess,
                            !allow_partial, protocol_warn_level()) < 0)
        inflated = nullptr;
    // The buffer passes to the caller, who frees it. Inflated text is not put through the
    // plausibility test again; judging it is up to the handler's parser.
    if (inflated) {
        *out = inflated;
        *out_len = inflated_len;
        return 0;
    }
    // Nothing could be inflated. Readable text is still passed on below in spite of its label;
    // only a body that is neither is given up.
    if (!plausible) {
        log_fn(protocol_warn_level(), LD_HTTP,
               "Unable to decompress HTTP body (server '%s:%d').", address, port);
        return -1;
    }
    *out = static_cast<char *>(mox_memdup_nulterm_(body, body_len));
    *out_len = body_len;
    return 0;
}

/* ---- Failure bookkeeping ---- */

/* The download status of the descriptor or extra-info document with digest, or null. */
static download_status_t *routerdesc_dl_status(const char *digest, int was_extrainfo)
{
    // An extra-info document is found through the descriptor record that refers to it, and its
    // failures are counted in that record's ei_dl_status, apart from those of the descriptor
    // itself. The result points into the record, so it is not to be freed.
    if (was_extrainfo) {
        signed_descriptor_t *sd = router_get_by_extrainfo_digest(digest);
        return sd ? &sd->ei_dl_status : nullptr;
    }
    return router_get_dl_status_by_descriptor_digest(digest);
}

/* Counts one failure for each descriptor (hex digests, or with was_descriptor_digests 0 hex
 * identities) in failed. */
static void dir_routerdesc_download_failed(smartlist_t *failed, int status_code,
                                           int router_purpose, int was_extrainfo,
                                           int was_descriptor_digests)
{
    const or_options_t *options = get_options();
    const time_t now = time(nullptr);
    const int server = directory_fetches_from_authorities(options);
    for (const char *cp : smartlist_items<const char>(failed)) {
        char digest[DIGEST_LEN];
        // A name that does not decode is skipped, and the rest of the list is still counted.
        if (base16_decode(digest, DIGEST_LEN, cp, strlen(cp)) < 0) {
            log_warn(LD_BUG, "Malformed fingerprint in list: %s", escaped(cp));
            continue;
        }
        // An identity names a relay rather than one descriptor, so there is no download status to
        // charge, and status_code goes unused on this path.
        if (!was_descriptor_digests) {
            /* Only a bridge is asked again directly; relays wait for the download pass. */
            if (router_purpose == ROUTER_PURPOSE_BRIDGE)
                retry_bridge_descriptor_fetch_directly(digest);
            continue;
        }
        download_status_t *dls = routerdesc_dl_status(digest, was_extrainfo);
        // A null status means that the digest belongs to nothing we still track. One already at
        // the limit is left alone: with a limit of 8, the eighth failure is counted and a ninth is
        // not.
        if (!dls || dls->n_download_failures >= options->TestingDescriptorMaxDownloadTries)
            continue;
        (void)download_status_increment_failure(dls, status_code, cp, server, now);
    }
}

/* Counts one failure for each microdescriptor (32-byte digests) in failed. */
static void dir_microdesc_download_failed(smartlist_t *failed, int status_code)
{
    // Microdescriptor failures are counted in the consensus entry that lists the digest, so
    // without a consensus there is nowhere to record them.
    networkstatus_t *consensus = networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
    if (!consensus)
        return;
    const or_options_t *options = get_options();
    const time_t now = time(nullptr);
    const int server = directory_fetches_from_authorities(options);
    for (const char *d : smartlist_items<const char>(failed)) {
        // The consensus may have been replaced since the request was sent, in which case a digest
        // can be gone from it; such digests are passed over.
        routerstatus_t *rs =
            router_get_mutable_consensus_status_by_descriptor_digest(consensus, d);
        if (!rs || rs->dl_status.n_download_failures >= options->TestingMicrodescMaxDownloadTries)
            continue;
        // The digest is raw bytes here, so it is turned into text for the failure call, which gets
        // the hex string in the descriptor case. The extra byte holds the NUL.
        char b64[BASE64_DIGEST256_LEN + 1];
        digest256_to_base64(b64, d);
        (void)download_status_increment_failure(&rs->dl_status, status_code, b64, server, now);
    }
}

// Frees the list and its elements. Null is accepted, which handle_response_fetch_desc relies on
// when its resource named no list. It also serves lists of fp_pair_t, whose elements are freed as
// plain blocks too.
static void free_string_list(smartlist_t *sl)
{
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, s, mox_free_(s));
    smartlist_free(sl);
}

/* Counts a failed certificate fetch against what its resource named. */
static void connection_dir_download_cert_failed(dir_connection_t *conn, int status)
{
    const char *res = conn->requested_resource;
    if (!res)
        return;
    // This form names authorities by identity only, so the failure is charged with a null signing
    // key digest.
    if (!strcmpstart(res, "fp/")) {
        smartlist_t *ids = smartlist_new();
        (void)dir_split_resource_into_fingerprints(res + 3, ids, nullptr, SPLIT_DECODE_HEX);
        for (const char *id : smartlist_items<const char>(ids))
            authority_cert_dl_failed(id, nullptr, status);
        free_string_list(ids);
    } else if (!strcmpstart(res, "fp-sk/")) {
        // This form names identity and signing key together, so each failure is charged to that
        // one certificate. The offset 6 skips "fp-sk/".
        smartlist_t *pairs = smartlist_new();
        (void)dir_split_resource_into_fingerprint_pairs(res + 6, pairs);
        for (const fp_pair_t *p : smartlist_items<const fp_pair_t>(pairs))
            authority_cert_dl_failed(p->first, p->second, status);
        free_string_list(pairs);
    } else {
        log_warn(LD_DIR, "Don't know what to do with failure for cert fetch %s", escaped(res));
    }
    // Comes after the counting, so that the new pass over missing certificates sees the failures
    // just recorded. It runs for an unknown resource too.
    update_certificate_downloads(time(nullptr));
}

/* The bridge descriptors a "fp/" fetch asked for are asked again from each bridge. */
static void connection_dir_retry_bridges(dir_connection_t *conn)
{
    // strcmpstart is nonzero when the prefix differs, so anything but a bridge fetch by
    // fingerprint leaves here.
    if (conn->router_purpose != ROUTER_PURPOSE_BRIDGE || !conn->requested_resource ||
        strcmpstart(conn->requested_resource, "fp/"))
        return;
    // The fingerprints stay in hex, as flags 0 asks for no decoding, because
    // dir_routerdesc_download_failed decodes them itself.
    smartlist_t *fps = smartlist_new();
    (void)dir_split_resource_into_fingerprints(conn->requested_resource + 3, fps, nullptr, 0);
    // The last 0 says that these are identities, which takes the branch that asks each bridge
    // again and counts no failure.
    dir_routerdesc_download_failed(fps, 0, ROUTER_PURPOSE_BRIDGE, 0, 0);
    free_string_list(fps);
}

/* Whether conn is our own relay testing that its DirPort answers. */
static int directory_conn_is_self_reachability_test(const dir_connection_t *conn)
{
    // Only a fetch of the "authority" resource is used as such a test; any other request to our
    // own relay is treated as an ordinary one.
    if (!conn->requested_resource || strcmpstart(conn->requested_resource, "authority"))
        return 0;
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me || !router_digest_is_me(conn->identity_digest))
        return 0;
    // Identity alone is not enough: address and port must be the ones our descriptor publishes.
    // The IPv4 test comes before the conversion, which has a meaning only for IPv4 addresses.
    return mox_addr_is_v4(&conn->addr) && mox_addr_to_ipv4h(&conn->addr) == me->addr &&
           conn->port == me->dir_port;
}

// Marks the server as down, then charges or retries what the request was for, according to its
// purpose. A self-test is left out entirely, so a failed one neither marks our own relay as down
// nor counts against a download.
void dirclient_request_failed(dir_connection_t *conn)
{
    // Finished is state 4 and the server states are 5 and 6, so only a client that is connecting,
    // sending or reading (1 to 3) gets past this test.
    if (conn->state >= DIR_CONN_STATE_CLIENT_FINISHED ||
        directory_conn_is_self_reachability_test(conn))
        return;
    // If the user has restricted the entries, the server is not marked as down, since there may be
    // few or no others to turn to.
    if (!entry_list_is_constrained(get_options()))
        router_set_status(conn->identity_digest, 0);
    // Placed after the marking on purpose: a failure already counted by a handler still marks the
    // server as down, but is not charged a second time.
    if (conn->download_failure_counted)
        return;
    const char *address = conn->address ? conn->address : "";
    switch (conn->purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_EXTRAINFO:
        log_info(LD_DIR,
                 "Giving up on serverdesc/extrainfo fetch from directory server at '%s'; "
                 "retrying",
                 address);
        // Does something only for bridge descriptors asked for by fingerprint. Relay descriptors
        // are not charged here and wait for the next download pass.
        connection_dir_retry_bridges(conn);
        break;
    case DIR_PURPOSE_FETCH_CONSENSUS:
        // The status is 0 because no handler has charged this fetch with an HTTP status.
        if (conn->requested_resource)
            networkstatus_consensus_download_failed(0, conn->requested_resource);
        break;
    case DIR_PURPOSE_FETCH_CERTIFICATE:
        log_info(LD_DIR, "Giving up on certificate fetch from directory server at '%s'; retrying",
                 address);
        connection_dir_download_cert_failed(conn, 0);
        break;
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
        log_info(LD_DIR, "Giving up downloading detached signatures from '%s'", address);
        break;
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
        log_info(LD_DIR, "Giving up downloading votes from '%s'", address);
        break;
    case DIR_PURPOSE_FETCH_MICRODESC:
        log_info(LD_DIR,
                 "Giving up on downloading microdescriptors from directory server at '%s'; "
                 "will retry",
                 address);
        // No digest is charged with a failure here; microdescriptor failures are counted in
        // handle_response_fetch_microdesc alone.
        break;
    default:
        break;
    }
}

/* ---- Response handlers ---- */

/* Other consensus fetches of the flavor that just arrived are not needed any more. */
static void connection_dir_close_consensus_fetches(dir_connection_t *except, const char *flavor)
{
    smartlist_t *others =
        connection_dir_list_by_purpose_and_resource(DIR_PURPOSE_FETCH_CONSENSUS, flavor);
    for (connection_t *c : smartlist_items<connection_t>(others)) {
        // The connection that delivered the consensus has the same purpose and resource, so it
        // turns up in its own list and must be left out.
        if (c == TO_CONN(except))
            continue;
        log_info(LD_DIR, "Closing consensus fetch (to %s) since one has just arrived.",
                 c->address);
        connection_mark_for_close(c);
    }
    // Frees the list only; the connections in it belong to the main loop.
    smartlist_free(others);
}

// Loads the consensus and, if it is accepted, brings everything derived from it up to date. Both
// failure paths charge the download, set download_failure_counted and return -1.
static int handle_response_fetch_consensus(const dir_response_t *r)
{
    dir_connection_t *conn = r->conn;
    // A request that named no resource was for the "ns" flavor.
    const char *flavor = conn->requested_resource ? conn->requested_resource : "ns";
    // A 304 says that we already have the current document. It is logged quietly, but still goes
    // down the failure path with its status, because no new consensus came.
    if (r->status != 200) {
        log_fn(r->status == 304 ? LOG_INFO : LOG_WARN, LD_DIR,
               "Received http status code %d (%s) from server '%s:%d' while fetching consensus "
               "directory.",
               r->status, escaped(r->reason), conn->address, conn->port);
        networkstatus_consensus_download_failed(r->status, flavor);
        // Without this, dirclient_request_failed could charge the same fetch again with status 0.
        conn->download_failure_counted = 1;
        return -1;
    }
    log_info(LD_DIR, "Received consensus directory (size %d) from server '%s:%d'",
             (int)r->body_len, conn->address, conn->port);
    const int rv = networkstatus_set_current_consensus(r->body, flavor, 0);
    if (rv < 0) {
        log_fn(rv == -1 ? LOG_INFO : LOG_WARN, LD_DIR,
               "Unable to load %s consensus directory downloaded from server '%s:%d'. I'll try "
               "again soon.",
               flavor, conn->address, conn->port);
        // The HTTP exchange went well and the document was at fault, so 0 is charged rather than
        // the 200 that was received.
        networkstatus_consensus_download_failed(0, flavor);
        conn->download_failure_counted = 1;
        return -1;
    }
    // Done only after the load succeeded: had the document been rejected, one of the other fetches
    // could still have brought a good one.
    connection_dir_close_consensus_fetches(conn, conn->requested_resource);
    const time_t now = time(nullptr);
    // The order matters: relays and cached microdescriptors are matched to the new consensus
    // before downloads are started for those still missing, and the notice that directory
    // information changed comes last, when all of it is in place.
    routers_update_all_from_networkstatus(now, 3);
    update_microdescs_from_networkstatus(now);
    update_microdesc_downloads(now);
    directory_info_has_arrived(now, 0, 0);
    log_info(LD_DIR, "Successfully loaded consensus.");
    return 0;
}

// Only a status other than 200 gives -1. A 200 whose content is of no use is charged as a failed
// download too, but returns 0, as the exchange itself was completed.
static int handle_response_fetch_certificate(const dir_response_t *r)
{
    dir_connection_t *conn = r->conn;
    const char *res = conn->requested_resource ? conn->requested_resource : "";
    if (r->status != 200) {
        /* The resource is ours and already inside quotes; only the server's reason is
         * escaped. */
        log_warn(LD_DIR,
                 "Received http status code %d (%s) from server '%s:%d' while fetching "
                 "\"/mox/keys/%s\".",
                 r->status, escaped(r->reason), conn->address, conn->port, res);
        connection_dir_download_cert_failed(conn, r->status);
        conn->download_failure_counted = 1;
        return -1;
    }
    log_info(LD_DIR, "Received authority certificates (size %d) from server '%s:%d'",
             (int)r->body_len, conn->address, conn->port);
    // Tells the loader which form of request the certificates answer; 0 stays for a resource of
    // neither form. The two prefixes cannot be confused, since they differ at the third character.
    int source = 0;
    if (!strcmpstart(res, "fp/"))
        source = 2;
    else if (!strcmpstart(res, "fp-sk/"))
        source = 3;
    if (!source) {
        log_warn(LD_DIR,
                 "Couldn't figure out what to do with fetched certificates for unknown "
                 "resource %s",
                 escaped(res));
        connection_dir_download_cert_failed(conn, r->status);
    } else if (trusted_dirs_load_certs_from_string(r->body, source, 1) < 0) {
        log_warn(LD_DIR, "Unable to parse fetched certificates");
        // The status charged here is 200, as every other status has left above.
        connection_dir_download_cert_failed(conn, r->status);
    } else {
        directory_info_has_arrived(time(nullptr), 0, 0);
        log_info(LD_DIR, "Successfully loaded certificates from fetch.");
    }
    return 0;
}

/* Loads downloaded descriptors with annotations naming where they came from; returns how many
 * were added. */
static int load_downloaded_routers(const char *body, smartlist_t *which, int descriptor_digests,
                                   int router_purpose, const char *source)
{
    mox_assert(source);
    char when[ISO_TIME_LEN + 1];
    format_iso_time(when, time(nullptr));
    char annotations[256];
    const int general = router_purpose == ROUTER_PURPOSE_GENERAL;
    // A general relay gets two lines, "@downloaded-at" and "@source", and the last three arguments
    // are empty. A bridge gets a third line, "@purpose bridge". The source is escaped, as it ends
    // up inside annotation text that is parsed.
    const int n = mox_snprintf(annotations, sizeof(annotations),
                               "@downloaded-at %s\n@source %s\n%s%s%s", when, escaped(source),
                               general ? "" : "@purpose ",
                               general ? "" : router_purpose == ROUTER_PURPOSE_BRIDGE ? "bridge"
                                                                                      : "general",
                               general ? "" : "\n");
    // The length returned leaves out the NUL, so 255 characters fit and 256 are already cut.
    // Nothing is loaded then, rather than storing descriptors under a truncated annotation.
    if (n < 0 || (size_t)n >= sizeof(annotations))
        return 0;
    // Descriptors that arrive are taken off which, and the caller counts what is left as missing.
    const int added = router_load_routers_from_string(body, nullptr, SAVED_NOWHERE, which,
                                                      descriptor_digests, annotations);
    // Bridge descriptors do not move the bootstrap progress, which follows relay descriptors.
    if (added && general)
        (void)control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS,
                                      count_loading_descriptors_progress());
    if (added)
        directory_info_has_arrived(time(nullptr), 0, 0);
    return added;
}

// Serves server descriptors and extra-info documents alike, with was_ei choosing the loader and
// the status to charge. A list of digests or fingerprints is split up first, so that each item
// that did not come can be charged by itself.
static int handle_response_fetch_desc(const dir_response_t *r)
{
    dir_connection_t *conn = r->conn;
    const int was_ei = conn->purpose == DIR_PURPOSE_FETCH_EXTRAINFO;
    const char *res = conn->requested_resource ? conn->requested_resource : "";
    log_info(LD_DIR, "Received %s (size %d) from server '%s:%d'",
             was_ei ? "extra server info" : "server info", (int)r->body_len, conn->address,
             conn->port);
    smartlist_t *which = nullptr;
    int descriptor_digests = 0;
    if (!strcmpstart(res, "d/") || !strcmpstart(res, "fp/")) {
        // "d/" names descriptor digests and "fp/" identities; the offsets 2 and 3 below skip these
        // prefixes. The items stay in hex, as dir_routerdesc_download_failed expects. For other
        // resources which stays null.
        descriptor_digests = !strcmpstart(res, "d/");
        which = smartlist_new();
        (void)dir_split_resource_into_fingerprints(res + (descriptor_digests ? 2 : 3), which,
                                                   nullptr, 0);
    }
    int result = 0;
    if (r->status != 200) {
        // These answers only say that the server lacks what we asked for, so they are logged
        // quietly and return 0. The items are charged with a failure either way.
        const int harmless =
            r->status == 404 || (r->status == 400 && !strcmp(r->reason, "Servers unavailable."));
        log_fn(harmless ? LOG_INFO : LOG_WARN, LD_DIR,
               "Received http status code %d (%s) from server '%s:%d' while fetching "
               "\"/mox/server/%s\". I'll try again soon.",
               r->status, escaped(r->reason), conn->address, conn->port, res);
        if (which)
            dir_routerdesc_download_failed(which, r->status, conn->router_purpose, was_ei,
                                           descriptor_digests);
        conn->download_failure_counted = 1;
        free_string_list(which);
        return harmless ? 0 : -1;
    }
    // An "authority" answer is loaded only when bridges are in use. Otherwise the body is ignored,
    // and only the fact that an answer came counts, as for the reachability test below.
    if (which || !strcmpstart(res, "all") ||
        (!strcmpstart(res, "authority") && get_options()->UseBridges)) {
        // Has to be read before loading, because the loaders shorten which. With 5 asked for and 2
        // left over, the log says 3/5.
        const int n_asked = which ? smartlist_len(which) : 0;
        if (was_ei)
            router_load_extrainfo_from_string(r->body, nullptr, SAVED_NOWHERE, which,
                                              descriptor_digests);
        else
            (void)load_downloaded_routers(r->body, which, descriptor_digests,
                                          conn->router_purpose, conn->address);
        if (which) {
            log_info(LD_DIR, "Received %d/%d %s requested from %s:%d",
                     n_asked - smartlist_len(which), n_asked,
                     was_ei ? "extra-info documents" : "router descriptors", conn->address,
                     conn->port);
            // What is still listed was asked for but not delivered, and is charged with a failure
            // even though the status is 200.
            dir_routerdesc_download_failed(which, r->status, conn->router_purpose, was_ei,
                                           descriptor_digests);
        }
    }
    free_string_list(which);
    // Reached only with status 200: our own DirPort has answered at its published address, so the
    // relay code is told, if it has set the hook.
    if (directory_conn_is_self_reachability_test(conn) &&
        directory_client_hooks()->dirport_found_reachable)
        directory_client_hooks()->dirport_found_reachable();
    return result;
}

// Adds the microdescriptors to the cache and charges the digests that did not come. It returns 0
// even for an error status, since the failures are recorded per digest.
static int handle_response_fetch_microdesc(const dir_response_t *r)
{
    dir_connection_t *conn = r->conn;
    log_info(LD_DIR,
             "Received answer to microdescriptor request (status %d, size %d) from server "
             "'%s:%d'",
             r->status, (int)r->body_len, conn->address, conn->port);
    // Microdescriptors are requested by digest list alone, so another resource here means a bug in
    // our own code and is fatal.
    mox_assert(conn->requested_resource && !strcmpstart(conn->requested_resource, "d/"));
    // Unlike the hex strings kept for server descriptors, these are decoded from base64 to raw
    // 32-byte digests, the form that both the cache and dir_microdesc_download_failed take.
    smartlist_t *which = smartlist_new();
    (void)dir_split_resource_into_fingerprints(conn->requested_resource + 2, which, nullptr,
                                               SPLIT_DIGEST256 | SPLIT_DECODE_BASE64);
    if (r->status != 200) {
        log_info(LD_DIR,
                 "Received status code %d (%s) from server '%s:%d' while fetching "
                 "\"/mox/micro/%s\".  I'll try again soon.",
                 r->status, escaped(r->reason), conn->address, conn->port,
                 conn->requested_resource);
        dir_microdesc_download_failed(which, r->status);
        conn->download_failure_counted = 1;
        free_string_list(which);
        return 0;
    }
    const time_t now = time(nullptr);
    smartlist_t *added = microdescs_add_to_cache(get_microdesc_cache(), r->body,
                                                 r->body + r->body_len, SAVED_NOWHERE, 0, now,
                                                 which);
    // Must follow the cache call, which takes arrivals off which; run before it, this would charge
    // the delivered ones as well.
    dir_microdesc_download_failed(which, r->status);
    if (added && smartlist_len(added)) {
        (void)control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS,
                                      count_loading_descriptors_progress());
        directory_info_has_arrived(now, 0, 1);
    }
    // Only the list is ours; the microdescriptors in it belong to the cache.
    if (added)
        smartlist_free(added);
    free_string_list(which);
    return 0;
}

// Reports to the log and to controllers how an authority took our descriptor. It returns 0 for
// each status, as there is no document to store.
static int handle_response_upload_desc(const dir_response_t *r)
{
    dir_connection_t *conn = r->conn;
    switch (r->status) {
    case 200: {
        dir_server_t *ds = router_get_trusteddirserver_by_digest(conn->identity_digest);
        // The value is a copy that we free. "Yes" means that the authority kept the descriptor it
        // had; the answer still counts as an acceptance below.
        char *not_new = http_get_header(r->headers, "X-Descriptor-Not-New: ");
        if (not_new && !strcmp(not_new, "Yes") && ds)
            log_info(LD_GENERAL, "Authority '%s' declined our descriptor (not new)",
                     ds->nickname ? ds->nickname : "");
        mox_free(not_new);
        log_info(LD_GENERAL, "eof (status 200) after uploading server descriptor: finished.");
        (void)control_event_server_status(LOG_NOTICE, "ACCEPTED_SERVER_DESCRIPTOR DIRAUTH=%s:%d",
                                          conn->address, conn->port);
        if (ds) {
            // Set before the question below is asked, so that this authority's acceptance is part
            // of the answer.
            ds->has_accepted_serverdesc = 1;
            if (directories_have_accepted_server_descriptor())
                (void)control_event_server_status(LOG_NOTICE, "GOOD_SERVER_DESCRIPTOR");
        }
        break;
    }
    case 400:
        log_warn(LD_GENERAL, "http status 400 (%s) response from dirserver '%s:%d'. Please correct.",
                 escaped(r->reason), conn->address, conn->port);
        (void)control_event_server_status(LOG_WARN,
                                          "BAD_SERVER_DESCRIPTOR DIRAUTH=%s:%d REASON=%s",
                                          conn->address, conn->port, escaped(r->reason));
        break;
    // Controllers get no event for other statuses, which do not say that the descriptor itself is
    // bad.
    default:
        log_warn(LD_GENERAL,
                 "http status %d (%s) reason unexpected while uploading descriptor to server "
                 "'%s:%d').",
                 r->status, escaped(r->reason), conn->address, conn->port);
        break;
    }
    return 0;
}

/* The answer to a vote (what "vote") or signature ("signatures") upload. */
static int handle_response_upload_authority_doc(const dir_response_t *r, const char *what,
                                                const char *notice)
{
    const dir_connection_t *conn = r->conn;
    if (r->status == 200)
        log_notice(LD_DIR, "%s %s:%d", notice, conn->address, conn->port);
    else if (r->status == 400)
        log_warn(LD_DIR,
                 "http status 400 (%s) response after uploading %s to dirserver '%s:%d'. Please "
                 "correct.",
                 escaped(r->reason), what, conn->address, conn->port);
    else
        log_warn(LD_DIR,
                 "http status %d (%s) reason unexpected while uploading %s to server '%s:%d').",
                 r->status, escaped(r->reason), what, conn->address, conn->port);
    return 0;
}

/* Votes or detached signatures fetched by an authority for its voting period. */
static int handle_response_fetch_vote_doc(const dir_response_t *r)
{
    const dir_connection_t *conn = r->conn;
    const int is_vote = conn->purpose == DIR_PURPOSE_FETCH_STATUS_VOTE;
    if (is_vote)
        log_info(LD_DIR, "Got votes (size %d) from server %s:%d", (int)r->body_len,
                 conn->address, conn->port);
    else
        log_info(LD_DIR, "Got detached signatures (size %d) from server %s:%d",
                 (int)r->body_len, conn->address, conn->port);
    if (r->status != 200) {
        // Built for the log line only. A std::string is used because the vote's resource may be
        // null and its length is not fixed.
        std::string what =
            is_vote ? std::string("\"/mox/status-vote/next/") +
                          (conn->requested_resource ? conn->requested_resource : "") + ".z\""
                    : std::string("\"/mox/status-vote/next/consensus-signatures.z\"");
        log_warn(LD_DIR,
                 "Received http status code %d (%s) from server '%s:%d' while fetching %s.",
                 r->status, escaped(r->reason), conn->address, conn->port, what.c_str());
        return -1;
    }
    const char *msg = nullptr;
    if (is_vote) {
        int status = 0;
        (void)dirvote_add_vote(r->body, &msg, &status);
        // dirvote_add_vote reports in the manner of HTTP statuses: 200 to 299 is success, while
        // 400, for instance, is logged as an error.
        if (status > 299)
            log_warn(LD_DIR, "Error adding retrieved vote: %s", msg ? msg : "???");
        else
            log_info(LD_DIR, "Added vote(s) successfully [msg: %s]", msg ? msg : "");
    } else if (dirvote_add_signatures(r->body, conn->address, &msg) < 0) {
        log_warn(LD_DIR, "Problem adding detached signatures from %s:%d: %s", conn->address,
                 conn->port, msg ? msg : "???");
    }
    // A vote or signature that could not be added still returns 0; only an HTTP failure gives -1.
    return 0;
}

/* Tells controllers how a descriptor fetch ended: with the text (reason null) or without. */
static void report_hsdesc_fetch_end(const dir_connection_t *conn, const char *service_id,
                                    const char *body, const char *reason)
{
    // The content events get an empty string in place of a null resource, while the other two
    // events are given the pointer as it is.
    const char *desc_id = conn->requested_resource ? conn->requested_resource : "";
    if (reason) {
        // A failure sends two events, the reason and then a content event with null text, so that
        // a controller waiting for the content also learns that none will come. The address is
        // taken from the request, as no descriptor supplied one.
        control_event_hs_descriptor_failed(conn->rend_data, conn->identity_digest, reason,
                                           conn->requested_resource);
        control_event_hs_descriptor_content(conn->rend_data->onion_address, desc_id,
                                            conn->identity_digest, nullptr);
        return;
    }
    control_event_hs_descriptor_received(service_id, conn->rend_data, conn->identity_digest,
                                         conn->requested_resource);
    control_event_hs_descriptor_content(service_id, desc_id, conn->identity_digest, body);
}

// Hands the descriptor to the onion-service client code through hooks and reports the end of the
// fetch to controllers. It returns 0 in all cases; whether another directory is tried depends on
// the purpose the connection has when it closes.
static int handle_response_fetch_hsdesc(const dir_response_t *r)
{
    dir_connection_t *conn = r->conn;
    mox_assert(conn->rend_data);
    log_info(LD_REND, "Received rendezvous descriptor (size %d, status %d (%s))",
             (int)r->body_len, r->status, escaped(r->reason));
    const dir_client_hooks_t *hooks = directory_client_hooks();
    // Stays in place for a status other than 200, 400 and 404; the branches for those set their
    // own reason.
    const char *reason = "UNEXPECTED";
    if (r->status == 200) {
        // Filled by the store hook and then used both in the event and to wake up waiting streams.
        char service_id[REND_SERVICE_ID_LEN_BASE32 + 1] = {0};
        if (hooks->rend_store_desc_as_client &&
            hooks->rend_store_desc_as_client(r->body, conn->requested_resource, conn->rend_data,
                                             service_id) >= 0) {
            log_info(LD_REND, "Successfully fetched v2 rendezvous descriptor.");
            report_hsdesc_fetch_end(conn, service_id, r->body, nullptr);
            // This is what stops the retry: a connection closed with its fetch purpose unchanged
            // makes the client ask another directory. The failure branches leave the purpose alone
            // for that reason.
            conn->purpose = DIR_PURPOSE_HSDESC_FETCHED;
            if (hooks->rend_desc_trynow)
                hooks->rend_desc_trynow(service_id);
            // The address shows which onion service the user is visiting, so it is not left behind
            // on the stack.
            memwipe(service_id, 0, sizeof(service_id));
            return 0;
        }
        log_warn(LD_REND, "Fetching v2 rendezvous descriptor failed. Retrying at another "
                          "directory.");
        reason = "BAD_DESC";
    } else if (r->status == 404) {
        log_info(LD_REND, "Fetching v2 rendezvous descriptor failed: Retrying at another "
                          "directory.");
        reason = "NOT_FOUND";
    } else if (r->status == 400) {
        log_warn(LD_REND,
                 "Fetching v2 rendezvous descriptor failed: http status 400 (%s). Dirserver "
                 "didn't like our v2 rendezvous query? Retrying at another directory.",
                 escaped(r->reason));
        reason = "QUERY_REJECTED";
    } else {
        log_warn(LD_REND,
                 "Fetching v2 rendezvous descriptor failed: http status %d (%s) response "
                 "unexpected while fetching v2 hidden service descriptor (server '%s:%d'). "
                 "Retrying at another directory.",
                 r->status, escaped(r->reason), conn->address, conn->port);
    }
    report_hsdesc_fetch_end(conn, nullptr, nullptr, reason);
    return 0;
}

static int handle_response_upload_hsdesc(const dir_response_t *r)
{
    dir_connection_t *conn = r->conn;
    // The events and the hook below read rend_data without a test of their own.
    mox_assert(conn->rend_data);
    log_info(LD_REND, "Uploaded rendezvous descriptor (status %d (%s))", r->status,
             escaped(r->reason));
    if (r->status == 200) {
        log_info(LD_REND, "Uploading rendezvous descriptor: finished with status 200 (%s)",
                 escaped(r->reason));
        control_event_hs_descriptor_uploaded(conn->identity_digest,
                                             conn->rend_data->onion_address);
        // Called on success only; rejected and unexpected answers are reported through the log and
        // control events alone.
        if (directory_client_hooks()->rend_desc_has_uploaded)
            directory_client_hooks()->rend_desc_has_uploaded(conn->rend_data);
    } else if (r->status == 400) {
        log_warn(LD_REND,
                 "http status 400 (%s) response from dirserver '%s:%d'. Malformed rendezvous "
                 "descriptor?",
                 escaped(r->reason), conn->address, conn->port);
        control_event_hs_descriptor_upload_failed(conn->identity_digest,
                                                  conn->rend_data->onion_address,
                                                  "UPLOAD_REJECTED");
    } else {
        log_warn(LD_REND, "http status %d (%s) response unexpected (server '%s:%d').",
                 r->status, escaped(r->reason), conn->address, conn->port);
        control_event_hs_descriptor_upload_failed(conn->identity_digest,
                                                  conn->rend_data->onion_address, "UNEXPECTED");
    }
    return 0;
}

// Picks the handler by the purpose of the connection and passes its result on unchanged. Handlers
// see error statuses as well as 200 and deal with them themselves.
static int dispatch_response(const dir_response_t *r)
{
    switch (r->conn->purpose) {
    case DIR_PURPOSE_FETCH_CONSENSUS:
        return handle_response_fetch_consensus(r);
    case DIR_PURPOSE_FETCH_CERTIFICATE:
        return handle_response_fetch_certificate(r);
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
        return handle_response_fetch_vote_doc(r);
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_EXTRAINFO:
        return handle_response_fetch_desc(r);
    case DIR_PURPOSE_FETCH_MICRODESC:
        return handle_response_fetch_microdesc(r);
    case DIR_PURPOSE_UPLOAD_SERVERDESC:
        return handle_response_upload_desc(r);
    case DIR_PURPOSE_UPLOAD_STATUS_VOTE:
        return handle_response_upload_authority_doc(r, "vote", "Uploaded a vote to dirserver");
    case DIR_PURPOSE_UPLOAD_CONSENSUS_SIGS:
        return handle_response_upload_authority_doc(r, "signatures",
                                                    "Uploaded signature(s) to dirserver");
    case DIR_PURPOSE_FETCH_HSDESC:
        return handle_response_fetch_hsdesc(r);
    case DIR_PURPOSE_UPLOAD_HSDESC:
        return handle_response_upload_hsdesc(r);
    default:
        log_warn(LD_BUG, "Response for unexpected purpose %d", (int)r->conn->purpose);
        return 0;
    }
}

/* The checks on what the headers say about the server: our address, its clock, its load.
 * -1 when the server was too busy to answer. */
static int note_response_headers(dir_connection_t *conn, const char *headers, int status,
                                 const char *reason, time_t date)
{
    // Only over a direct connection does the server see our own address; through a circuit it
    // would report that of another relay.
    if (conn->dirconn_direct) {
        char *suggestion = http_get_header(headers, "X-Your-Address-Is: ");
        if (suggestion && directory_client_hooks()->new_address_suggestion)
            directory_client_hooks()->new_address_suggestion(suggestion, conn);
        mox_free(suggestion);
    }
    if (date) {
        // Measured from our last write rather than from now, so that a slow download is not taken
        // for a wrong clock. A positive value means that our clock is ahead: if we wrote at 5000
        // and the server says 2600, the skew is 2400 and gives a warning, while exactly 1800 is
        // still tolerated.
        const long skew = (long)(conn->timestamp_lastwritten - date);
        if (labs(skew) > ALLOW_DIRECTORY_TIME_SKEW) {
            // Lets the warning weigh whose clock disagrees with ours, since an authority's time is
            // worth more than that of some relay.
            const int trusted = router_digest_is_trusted_dir_type(conn->identity_digest,
                                                                  NO_DIRINFO);
            clock_skew_warning(TO_CONN(conn), skew, trusted, LD_HTTP, "directory", "DIRSERV");
        } else {
            log_debug(LD_HTTP,
                      "Time on received directory is within tolerance; we are %ld seconds "
                      "skewed.  (That's okay.)",
                      skew);
        }
    }
    // Caught before the dispatch, so no handler sees a 503 and download_failure_counted stays
    // unset; the fetch is still open to being charged by dirclient_request_failed.
    if (status == 503) {
        log_info(LD_DIR,
                 "Received http status code %d (%s) from server '%s:%d'. I'll try again soon.",
                 status, escaped(reason), conn->address, conn->port);
        directory_note_server_busy(conn->identity_digest, time(nullptr));
        return -1;
    }
    return 0;
}

// Expects the whole answer to be in the input buffer, with the server done sending. It returns the
// handler's result, or -1 if the answer never got to a handler because it was too large, cut
// short, unparseable, undecodable or a 503.
int dirclient_handle_response(dir_connection_t *conn)
{
    const int purpose = conn->purpose;
    // These answers are lists of separate documents, so those ahead of a cut are still of use. For
    // the other purposes an incomplete body is refused.
    const int allow_partial = purpose == DIR_PURPOSE_FETCH_SERVERDESC ||
                              purpose == DIR_PURPOSE_FETCH_EXTRAINFO ||
                              purpose == DIR_PURPOSE_FETCH_MICRODESC;
    char *headers = nullptr, *body = nullptr;
    size_t body_len = 0;
    switch (fetch_from_buf_http(conn->inbuf, &headers, MAX_HEADERS_SIZE, &body, &body_len,
                                MAX_DIR_UL_SIZE, allow_partial)) {
    case -1:
        log_warn(LD_PROTOCOL, "'fetch' response too large (server '%s:%d'). Closing.",
                 conn->address, conn->port);
        return -1;
    // No more data will come at this point, so waiting for the rest would be pointless.
    case 0:
        log_info(LD_HTTP, "'fetch' response not all here, but we're at eof. Closing.");
        return -1;
    default:
        break;
    }
    int status = 0, compression = HTTP_COMPRESS_NONE;
    time_t date = 0;
    char *reason = nullptr;
    // Stays -1 unless a handler runs, which covers all the failures below.
    int result = -1;
    if (parse_http_response(headers, &status, &date, &compression, &reason) < 0) {
        log_warn(LD_HTTP, "Unparseable headers (server '%s:%d'). Closing.", conn->address,
                 conn->port);
    } else {
        // Gives the handlers a reason that is not null; handle_response_fetch_desc compares it
        // with strcmp.
        const char *why = reason ? reason : "[no reason given]";
        log_debug(LD_DIR,
                  "Received response from directory server '%s:%d': %d %s (purpose: %d)",
                  conn->address, conn->port, status, escaped(why), purpose);
        char *decoded = nullptr;
        size_t decoded_len = 0;
        // The headers are judged first, so the address and clock hints are used even if the body
        // turns out to be unreadable, and a 503 skips the decoding.
        if (note_response_headers(conn, headers, status, why, date) == 0 &&
            dirclient_decode_body(body, body_len, compression, purpose, allow_partial,
                                  conn->address, conn->port, &decoded, &decoded_len) == 0) {
            const dir_response_t r = {conn, status, why, headers, decoded, decoded_len};
            result = dispatch_response(&r);
        }
        // Freed only after the handler is done, as r.body points into it. It is still null if the
        // decoding was skipped or failed.
        mox_free(decoded);
    }
    mox_free(reason);
    mox_free(headers);
    mox_free(body);
    return result;
}
