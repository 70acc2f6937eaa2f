/*
 * Answers directory requests piece by piece, so that a large reply never has to sit whole in a
 * connection's output buffer. A request's resource string is first turned into a stack of keys,
 * and the connection records which kind of document they name. Each time the buffer has drained,
 * connection_dirserv_flushed_some pops more keys, looks the documents up and queues them until the
 * buffer reaches DIRSERV_BUFFER_MIN again. Consensuses are kept as reference-counted blobs shared
 * between the flavor map and the connections sending them. A compression stream on the connection,
 * when present, must be closed exactly once, with the last bytes.
 */
#include "or/directory/dirserv_spool.h"

#include <cstring>

#include "common/compress.h"
#include "common/files.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/directory/cached_dir_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection_rw.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/roles.h"
#include "or/directory/dirserv.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/dir_resource.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/desc_store.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/config/or_options_st.h"
#include "or/history/rephist_stats.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

/* ---- Blobs and the consensus cache ---- */

/* Flavor name -> cached_dir_t: the consensus of each flavor we serve. */
static strmap_t *cached_consensuses = nullptr;

// Takes ownership of s, which the last cached_dir_decref frees, and returns a blob holding one
// reference for the caller. The digests stay zeroed until someone fills them in.
cached_dir_t *new_cached_dir(char *s, time_t published)
{
    auto *d = static_cast<cached_dir_t *>(mox_malloc_zero(sizeof(cached_dir_t)));
    d->refcnt = 1;
    d->dir = s;
    d->dir_len = strlen(s);
    d->published = published;
    // A failed compression does not fail the call: the blob keeps its plain text, and a null dir_z
    // with length 0 marks the missing compressed form.
    if (mox_gzip_compress(&d->dir_z, &d->dir_z_len, d->dir, d->dir_len, ZLIB_METHOD) < 0) {
        log_warn(LD_BUG, "Error compressing directory");
        d->dir_z = nullptr;
        d->dir_z_len = 0;
    }
    return d;
}

// Drops one reference; the buffers go only with the last one. Null is accepted, which lets callers
// pass on a map lookup or replacement that found nothing.
void cached_dir_decref(cached_dir_t *d)
{
    if (!d || --d->refcnt > 0)
        return;
    memwipe(&d->digests, 0, sizeof(d->digests));
    mox_free(d->dir);
    mox_free(d->dir_z);
    mox_free(d);
}

// Adapter for strmap_free's untyped callback. It gives up the map's reference only, so a blob that
// a connection is still sending outlives the map.
static void free_cached_dir_(void *d)
{
    cached_dir_decref(static_cast<cached_dir_t *>(d));
}

// Publishes a new consensus for a flavor. The text is copied, so the caller keeps its own, and the
// new blob's first reference passes to the map. The entry it replaces, null for a flavor's first
// consensus, loses the map's reference.
void dirserv_set_cached_consensus_networkstatus(const char *networkstatus, const char *flavor_name,
                                               const common_digests_t *digests, time_t published)
{
    if (!cached_consensuses)
        cached_consensuses = strmap_new();
    cached_dir_t *d = new_cached_dir(mox_strdup(networkstatus), published);
    memcpy(&d->digests, digests, sizeof(d->digests));
    /* Connections still sending the old blob hold their own references. */
    cached_dir_decref(static_cast<cached_dir_t *>(strmap_set(cached_consensuses, flavor_name, d)));
}

// The result is borrowed from the map. Whoever keeps it beyond the current call must raise refcnt,
// as spool_networkstatus does, because the next consensus of that flavor drops the map's
// reference.
cached_dir_t *dirserv_get_consensus(const char *flavor_name)
{
    if (!cached_consensuses)
        return nullptr;
    return static_cast<cached_dir_t *>(strmap_get(cached_consensuses, flavor_name));
}

cached_dir_t *lookup_cached_dir_by_fp(const char *key)
{
    if (mox_digest_is_zero(key))
        return dirserv_get_consensus("ns");
    // The key buffer holds either a flavor name or raw digest bytes. A NUL within the first
    // DIGEST_LEN bytes shows that it can be read as a C string; without one it is no flavor name,
    // and string lookup could run past its end.
    if (memchr(key, '\0', DIGEST_LEN))
        return dirserv_get_consensus(key);
    return nullptr;
}

// Builds one space-separated word per router, with "!" in front of those not running: a running A
// and a stopped B give "A !B", each in its verbose nickname form. The joined string is new and
// belongs to the caller.
int list_server_status_v1(smartlist_t *routers, char **router_status_out, int for_controller)
{
    (void)for_controller;
    mox_assert(router_status_out);
    const time_t now = time(nullptr);
    const int authdir = authdir_mode_publishes_statuses(get_options());
    smartlist_t *words = smartlist_new();
    for (routerinfo_t *ri : smartlist_items<routerinfo_t>(routers)) {
        const node_t *node = node_get_by_id(ri->cache_info.identity_digest);
        // A router without a node entry has no running flag to report, so it is left out of the
        // list.
        if (MOX_BUG(!node))
            continue;
        // An authority says what its own reachability tests found just now.
        if (authdir)
            dirserv_set_router_is_running(ri, now);
        char name[MAX_VERBOSE_NICKNAME_LEN + 1];
        router_get_verbose_nickname(name, ri);
        smartlist_add_asprintf(words, "%s%s", node->is_running ? "" : "!", name);
    }
    *router_status_out = smartlist_join_strings(words, " ", 0, nullptr);
    SMARTLIST_FOREACH(words, char *, w, mox_free(w));
    smartlist_free(words);
    return 0;
}

void dirserv_spool_free_all(void)
{
    strmap_free(cached_consensuses, free_cached_dir_);
    cached_consensuses = nullptr;
}

/* ---- Writing ---- */

/* How one document or piece goes through the connection's compression stream. */
enum spool_mode_t { SPOOL_PLAIN, SPOOL_PARTIAL, SPOOL_FINAL };

// SPOOL_FINAL also frees the stream and clears the pointer. That null is what makes later calls to
// spool_mode_for choose plain writes and keeps connection_dirserv_finish_spooling from ending the
// stream twice.
static void spool_write(dir_connection_t *conn, const char *body, size_t len, spool_mode_t mode)
{
    if (mode == SPOOL_PLAIN) {
        connection_write_to_buf(body, len, TO_CONN(conn));
        return;
    }
    connection_write_to_buf_zlib(body, len, conn, mode == SPOOL_FINAL);
    if (mode == SPOOL_FINAL) {
        mox_zlib_free(conn->zlib_state);
        conn->zlib_state = nullptr;
    }
}

/* The mode of a document when remaining keys are still to follow it. */
static spool_mode_t spool_mode_for(const dir_connection_t *conn, int more_follow)
{
    if (!conn->zlib_state)
        return SPOOL_PLAIN;
    return more_follow ? SPOOL_PARTIAL : SPOOL_FINAL;
}

static size_t outbuf_len(const dir_connection_t *conn)
{
    return conn->outbuf ? buf_datalen(conn->outbuf) : 0;
}

// DIRSERV_BUFFER_MIN is a refill mark, not a hard cap: the loops test it before each document, so
// the last one queued may carry the buffer well past it.
static int outbuf_is_full(const dir_connection_t *conn)
{
    return outbuf_len(conn) >= DIRSERV_BUFFER_MIN;
}

// A linked connection is fed from inside this process through a tunnelled stream rather than its
// own socket, and that counts as encrypted here.
int connection_dir_is_encrypted(const dir_connection_t *conn)
{
    return conn->linked ? 1 : 0;
}

int connection_dirserv_finish_spooling(dir_connection_t *conn)
{
    // The stream is still open here when the last keys named nothing that could be sent, since no
    // document was then written as the final one. The empty write supplies the missing end of
    // stream.
    if (conn->zlib_state)
        spool_write(conn, "", 0, SPOOL_FINAL);
    // With the source set to none, later flush calls queue nothing more. The key stack and any
    // cached_dir reference are left to the caller to release.
    conn->dir_spool_src = DIR_SPOOL_NONE;
    return 0;
}

static void free_fingerprint_stack(dir_connection_t *conn)
{
    if (!conn->fingerprint_stack)
        return;
    SMARTLIST_FOREACH(conn->fingerprint_stack, char *, cp, mox_free(cp));
    smartlist_free(conn->fingerprint_stack);
    conn->fingerprint_stack = nullptr;
}

static int stack_is_empty(const dir_connection_t *conn)
{
    return !conn->fingerprint_stack || smartlist_len(conn->fingerprint_stack) == 0;
}

// Queues the next slice of the blob's compressed form and advances cached_dir_offset. Requires
// cached_dir to be set. After the last slice it releases the connection's reference and resets the
// spool source to none, which spool_networkstatus relies on to notice the end of a blob.
int connection_dirserv_add_dir_bytes_to_outbuf(dir_connection_t *conn)
{
    cached_dir_t *d = conn->cached_dir;
    mox_assert(d);
    size_t bytes = DIRSERV_BUFFER_MIN;
    if (conn->outbuf) {
        const size_t queued = buf_datalen(conn->outbuf);
        bytes = queued < DIRSERV_BUFFER_MIN ? DIRSERV_BUFFER_MIN - queued : 0;
        // Avoids tiny slices when the buffer is nearly full. If the buffer minimum were 1000 and
        // the piece minimum 100, 950 queued bytes would leave room for 50, and the slice would be
        // raised to 100. The cap by what remains comes afterwards, so the final slice may still be
        // shorter.
        if (bytes < DIRSERV_PIECE_MIN)
            bytes = DIRSERV_PIECE_MIN;
    }
    const size_t remaining = d->dir_z_len - conn->cached_dir_offset;
    if (bytes > remaining)
        bytes = remaining;
    const int reaches_end = bytes == remaining;
    spool_write(conn, d->dir_z + conn->cached_dir_offset, bytes,
                spool_mode_for(conn, !reaches_end));
    conn->cached_dir_offset += bytes;
    if (reaches_end) {
        (void)connection_dirserv_finish_spooling(conn);
        cached_dir_decref(conn->cached_dir);
        conn->cached_dir = nullptr;
    }
    return 0;
}

/* ---- Lookups ---- */

const signed_descriptor_t *get_signed_descriptor_by_fp(const char *fp, int extrainfo,
                                                       time_t publish_cutoff)
{
    // Our own documents come from the router's own state and skip the age test below, so the
    // cutoff does not apply to them.
    if (router_digest_is_me(fp)) {
        if (extrainfo) {
            const extrainfo_t *ei = router_get_my_extrainfo();
            return ei ? &ei->cache_info : nullptr;
        }
        const routerinfo_t *ri = router_get_my_routerinfo();
        return ri ? &ri->cache_info : nullptr;
    }
    const routerinfo_t *ri = router_get_by_id_digest(fp);
    // The cutoff itself is already too old: with a cutoff of 1000, a descriptor published at 1000
    // is refused and one from 1001 passes. For an extra-info request it is the router descriptor's
    // age that counts.
    if (!ri || ri->cache_info.published_on <= publish_cutoff)
        return nullptr;
    // An extra-info document is reached through the digest its router descriptor names, so without
    // a router descriptor it cannot be found by identity.
    if (extrainfo)
        return extrainfo_get_by_descriptor_digest(ri->cache_info.extra_info_digest);
    return &ri->cache_info;
}

static int spool_src_is_by_fp(int src)
{
    return src == DIR_SPOOL_SERVER_BY_FP || src == DIR_SPOOL_EXTRA_BY_FP;
}

static int spool_src_is_extra(int src)
{
    return src == DIR_SPOOL_EXTRA_BY_DIGEST || src == DIR_SPOOL_EXTRA_BY_FP;
}

/* The document a descriptor spool key names, looked up as the source says. */
static const signed_descriptor_t *spool_lookup_desc(const char *key, int src, time_t now)
{
    const int extra = spool_src_is_extra(src);
    // Only identity lookups have an age limit. A digest names one exact document, which is
    // returned however old it is.
    if (spool_src_is_by_fp(src))
        return get_signed_descriptor_by_fp(key, extra, now - ROUTER_MAX_AGE_TO_PUBLISH);
    return extra ? extrainfo_get_by_descriptor_digest(key) : router_get_by_descriptor_digest(key);
}

/* ---- Spooling loops ---- */

/* A bridge authority counts how often each bridge's descriptor is handed out. */
static void note_bridge_desc_served(const char *key, int src, const signed_descriptor_t *sd)
{
    // The key serves below as an identity digest, which holds only for the by-fingerprint sources;
    // requests by descriptor digest are not counted.
    if (!get_options()->BridgeAuthoritativeDir || !spool_src_is_by_fp(src))
        return;
    const routerinfo_t *ri = router_get_by_id_digest(key);
    if (ri && ri->purpose == ROUTER_PURPOSE_BRIDGE)
        rep_hist_note_desc_served(sd->identity_digest);
}

// Keys are popped from the end of the stack, one document each, until the buffer is full or no
// keys remain. Leftover keys wait for the next flush. Once the stack is empty, spooling is
// finished and the stack freed, in this same call.
static int spool_descriptors(dir_connection_t *conn)
{
    const int src = conn->dir_spool_src;
    const time_t now = approx_time();
    const int encrypted = connection_dir_is_encrypted(conn);
    while (!stack_is_empty(conn) && !outbuf_is_full(conn)) {
        char *key = smartlist_pop_last_as<char>(conn->fingerprint_stack);
        const signed_descriptor_t *sd = spool_lookup_desc(key, src, now);
        // The document is looked up afresh at sending time, so one that has vanished or may not
        // travel unencrypted is skipped silently, even if it was there when the request was
        // accepted.
        if (!sd || (!encrypted && !sd->send_unencrypted)) {
            mox_free(key);
            continue;
        }
        note_bridge_desc_served(key, src, sd);
        mox_free(key);
        const char *body = signed_descriptor_get_body(sd);
        if (!body)
            continue;
        // The key is already popped, so an empty stack means this is the last document. With two
        // keys and a stream, the first goes out as partial and the second as final. If the second
        // is skipped instead, connection_dirserv_finish_spooling closes the stream.
        spool_write(conn, body, sd->signed_descriptor_len,
                    spool_mode_for(conn, !stack_is_empty(conn)));
    }
    if (stack_is_empty(conn)) {
        (void)connection_dirserv_finish_spooling(conn);
        free_fingerprint_stack(conn);
    }
    return 0;
}

// Same loop as spool_descriptors, but the keys are 256-bit digests and there is no encryption
// test.
static int spool_microdescs(dir_connection_t *conn)
{
    microdesc_cache_t *cache = get_microdesc_cache();
    while (!stack_is_empty(conn) && !outbuf_is_full(conn)) {
        char *key = smartlist_pop_last_as<char>(conn->fingerprint_stack);
        const microdesc_t *md = microdesc_cache_lookup_by_digest256(cache, key);
        mox_free(key);
        if (!md || !md->body)
            continue;
        spool_write(conn, md->body, md->bodylen, spool_mode_for(conn, !stack_is_empty(conn)));
    }
    if (stack_is_empty(conn)) {
        (void)connection_dirserv_finish_spooling(conn);
        free_fingerprint_stack(conn);
    }
    return 0;
}

// Sends several consensuses in turn. Each pass either queues a slice of the current blob or, when
// there is none, pops a key and makes its blob current. The state lives in the connection, so a
// full buffer can interrupt it between any two slices.
static int spool_networkstatus(dir_connection_t *conn)
{
    while (!outbuf_is_full(conn)) {
        if (conn->cached_dir) {
            // Must be read before the call, because the blob's last slice frees the stream and
            // would hide that one was in use.
            const int had_stream = conn->zlib_state != nullptr;
            const int r = connection_dirserv_add_dir_bytes_to_outbuf(conn);
            if (conn->dir_spool_src == DIR_SPOOL_NONE) {
                /* That piece ended the blob: the next one needs a stream of its own. */
                conn->dir_spool_src = DIR_SPOOL_NETWORKSTATUS;
                // A fresh stream is made only if the old one was closed with its blob and further
                // keys wait. A connection that began without a stream stays without one.
                if (had_stream && !conn->zlib_state && !stack_is_empty(conn))
                    conn->zlib_state = mox_zlib_new(0, ZLIB_METHOD, HIGH_COMPRESSION);
            }
            if (r != 0)
                return r;
            continue;
        }
        if (stack_is_empty(conn)) {
            (void)connection_dirserv_finish_spooling(conn);
            free_fingerprint_stack(conn);
            return 0;
        }
        char *key = smartlist_pop_last_as<char>(conn->fingerprint_stack);
        cached_dir_t *d = lookup_cached_dir_by_fp(key);
        mox_free(key);
        if (d) {
            // The connection's own reference keeps the blob alive if a newer consensus replaces it
            // between flushes. connection_dirserv_add_dir_bytes_to_outbuf gives it back after the
            // last slice.
            ++d->refcnt;
            conn->cached_dir = d;
            conn->cached_dir_offset = 0;
        }
    }
    return 0;
}

// Refills the output buffer according to the spool source. The connection must already be in the
// server-writing state. A buffer still at or above the minimum is left alone, and the work resumes
// on a later call.
int connection_dirserv_flushed_some(dir_connection_t *conn)
{
    mox_assert(conn->state == DIR_CONN_STATE_SERVER_WRITING);
    if (outbuf_is_full(conn))
        return 0;
    switch (conn->dir_spool_src) {
    case DIR_SPOOL_NONE:
        return 0;
    case DIR_SPOOL_CACHED_DIR:
        return connection_dirserv_add_dir_bytes_to_outbuf(conn);
    case DIR_SPOOL_SERVER_BY_DIGEST:
    case DIR_SPOOL_SERVER_BY_FP:
    case DIR_SPOOL_EXTRA_BY_DIGEST:
    case DIR_SPOOL_EXTRA_BY_FP:
        return spool_descriptors(conn);
    case DIR_SPOOL_MICRODESC:
        return spool_microdescs(conn);
    case DIR_SPOOL_NETWORKSTATUS:
        return spool_networkstatus(conn);
    default:
        log_warn(LD_BUG, "Unknown spool source %d", (int)conn->dir_spool_src);
        return 0;
    }
}

/* ---- Keys from a URL ---- */

/* Whether the document a key names exists but may not go over an unencrypted connection. */
static int desc_key_is_secret(const char *key, int by_fp, int is_extrainfo)
{
    const signed_descriptor_t *sd;
    // A cutoff of 0 keeps the age limit out of this question, so an old descriptor is still
    // recognised as secret. A key that names nothing held here is not secret and stays in the
    // list.
    if (by_fp)
        sd = get_signed_descriptor_by_fp(key, is_extrainfo, 0);
    else
        sd = is_extrainfo ? extrainfo_get_by_descriptor_digest(key)
                          : router_get_by_descriptor_digest(key);
    return sd && !sd->send_unencrypted;
}

// Fills fps_out with newly allocated digests that the caller must free. Keys from the URL are not
// checked for existence, so 0 means only that some are left to try; dirserv_have_any_serverdesc
// tells whether one of them names a document.
int dirserv_get_routerdesc_fingerprints(smartlist_t *fps_out, const char *key, const char **msg,
                                        int for_unencrypted_conn, int is_extrainfo)
{
    *msg = nullptr;
    int by_fp = 1;
    if (!strcmp(key, "all")) {
        routerlist_t *rl = router_get_routerlist();
        SMARTLIST_FOREACH(rl->routers, routerinfo_t *, r,
                          smartlist_add(fps_out,
                                        mox_memdup(r->cache_info.identity_digest, DIGEST_LEN)));
        /* Everyone may ask for "all": it never names what only encrypted links may carry. */
        for_unencrypted_conn = 1;
    } else if (!strcmp(key, "authority")) {
        if (router_get_my_routerinfo())
            smartlist_add(fps_out, mox_memdup(router_get_my_id_digest(), DIGEST_LEN));
    } else if (!strcmpstart(key, "d/")) {
        // Records that these keys are descriptor digests; the secrecy check below would otherwise
        // look them up as identities.
        by_fp = 0;
        (void)dir_split_resource_into_fingerprints(key + 2, fps_out, nullptr,
                                                   SPLIT_DECODE_HEX | SPLIT_SORT_UNIQ);
    } else if (!strcmpstart(key, "fp/")) {
        (void)dir_split_resource_into_fingerprints(key + 3, fps_out, nullptr,
                                                   SPLIT_DECODE_HEX | SPLIT_SORT_UNIQ);
    } else {
        *msg = "Key not recognized";
        return -1;
    }
    if (for_unencrypted_conn) {
        SMARTLIST_FOREACH_BEGIN(fps_out, char *, cp)
        {
            if (desc_key_is_secret(cp, by_fp, is_extrainfo)) {
                SMARTLIST_DEL_CURRENT_KEEPORDER(fps_out, cp);
                mox_free(cp);
            }
        }
        SMARTLIST_FOREACH_END(cp);
    }
    // Also reached when each requested key was removed as secret, so the answer is the same as for
    // an empty list.
    if (!smartlist_len(fps_out)) {
        *msg = "Servers unavailable";
        return -1;
    }
    return 0;
}

// Collects the descriptors themselves instead of keys. The list receives borrowed pointers into
// the router list's records, so the caller frees only the list and must use it before those
// records change.
int dirserv_get_routerdescs(smartlist_t *descs_out, const char *key, const char **msg)
{
    *msg = nullptr;
    if (!strcmp(key, "/mox/server/all")) {
        routerlist_t *rl = router_get_routerlist();
        SMARTLIST_FOREACH(rl->routers, routerinfo_t *, r,
                          smartlist_add(descs_out, &r->cache_info));
    } else if (!strcmp(key, "/mox/server/authority")) {
        const routerinfo_t *ri = router_get_my_routerinfo();
        if (ri)
            smartlist_add(descs_out, (void *)&ri->cache_info);
    } else if (!strcmpstart(key, "/mox/server/d/") || !strcmpstart(key, "/mox/server/fp/")) {
        const int by_digest = !strcmpstart(key, "/mox/server/d/");
        smartlist_t *digests = smartlist_new();
        (void)dir_split_resource_into_fingerprints(key + strlen(by_digest ? "/mox/server/d/"
                                                                          : "/mox/server/fp/"),
                                                   digests, nullptr,
                                                   SPLIT_DECODE_HEX | SPLIT_SORT_UNIQ);
        /* By identity, a descriptor older than a day is left out: everyone would take it for
         * expired. */
        const time_t cutoff = approx_time() - ROUTER_MAX_AGE_TO_PUBLISH;
        SMARTLIST_FOREACH_BEGIN (digests, char *, d) {
            const signed_descriptor_t *sd = by_digest ? router_get_by_descriptor_digest(d)
                                                      : get_signed_descriptor_by_fp(d, 0, cutoff);
            // Unknown or too old entries are left out without an error; only an entirely empty
            // result makes the call fail.
            if (sd)
                smartlist_add(descs_out, (void *)sd);
            mox_free(d);
        } SMARTLIST_FOREACH_END(d);
        smartlist_free(digests);
    } else {
        *msg = "Key not recognized";
        return -1;
    }
    if (!smartlist_len(descs_out)) {
        *msg = "Servers unavailable";
        return -1;
    }
    return 0;
}

// Applies the same lookup and age limit as the spooling loop, but leaves the send_unencrypted test
// to that loop.
int dirserv_have_any_serverdesc(smartlist_t *fps, int spool_src)
{
    const time_t now = approx_time();
    SMARTLIST_FOREACH(fps, const char *, key, {
        if (spool_lookup_desc(key, spool_src, now))
            return 1;
    });
    return 0;
}

int dirserv_have_any_microdesc(const smartlist_t *fps)
{
    microdesc_cache_t *cache = get_microdesc_cache();
    SMARTLIST_FOREACH(fps, const char *, key, {
        if (microdesc_cache_lookup_by_digest256(cache, key))
            return 1;
    });
    return 0;
}

// Drops the consensuses that the client, judging by cutoff, already has, and frees their keys. The
// return value tells whether any key was known, even if all were dropped, so a caller can tell
// "nothing newer" from "not found". Unknown keys stay in the list.
int dirserv_remove_old_statuses(smartlist_t *fps, time_t cutoff)
{
    int found_any = 0;
    SMARTLIST_FOREACH_BEGIN(fps, char *, key)
    {
        const cached_dir_t *d = lookup_cached_dir_by_fp(key);
        if (!d)
            continue;
        found_any = 1;
        // Equal times count as old: with a cutoff of 1000, a consensus published at 1000 is
        // removed and one from 1001 stays.
        if (d->published <= cutoff) {
            mox_free(key);
            SMARTLIST_DEL_CURRENT_KEEPORDER(fps, key);
        }
    }
    SMARTLIST_FOREACH_END(key);
    return found_any;
}

size_t dirserv_estimate_data_size(smartlist_t *fps, int is_serverdescs, int compressed)
{
    size_t result = 0;
    if (is_serverdescs) {
        const routerinfo_t *me = router_get_my_routerinfo();
        // Our own descriptor's length stands for the typical size, with 2048 bytes as the
        // fallback. Ten keys without an own descriptor give 20480, or 10240 when compressed.
        const size_t each = me ? me->cache_info.signed_descriptor_len : 2048;
        result = (size_t)smartlist_len(fps) * each;
    } else {
        SMARTLIST_FOREACH(fps, const char *, key, {
            const cached_dir_t *d = lookup_cached_dir_by_fp(key);
            if (d)
                result += compressed ? d->dir_z_len : d->dir_len;
        });
        // These are the blobs' real lengths, and dir_z_len is already the compressed one, so
        // returning here keeps it from being halved below.
        return result;
    }
    return compressed ? result / 2 : result;
}

// Number of keys times the cache's average size, halved for compression. Keys are not looked up,
// so unknown ones count as well and the result is only an estimate.
size_t dirserv_estimate_microdesc_size(const smartlist_t *fps, int compressed)
{
    const size_t result = (size_t)smartlist_len(fps) * microdesc_average_size(get_microdesc_cache());
    return compressed ? result / 2 : result;
}
