/*
 * Serves HTTP requests to a directory server. directory_handle_request takes one request from the
 * connection's inbuf, first refusing an oversized POST, and then hands it to the GET or POST
 * command. GET looks the path up in url_table, while POST walks a chain of path and role tests.
 * Small answers are written whole. Consensuses, descriptors and microdescriptors become a key list
 * left on the connection, which the spooler sends piece by piece. A handler makes every check that
 * can end in an error status before it writes the 200 header, and sets conn->zlib_state before
 * spooling starts.
 */
#include "or/directory/dirserv_http.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_oom.h"
#include "or/config/config.h"
#include "or/config/config_act.h"
#include "or/config/config_services.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dirserv.h"
#include "or/directory/dirserv_spool.h"
#include "or/directory/dirvote.h"
#include "or/directory/dirvote_sigs.h"
#include "or/directory/dirvote_votes.h"
#include "or/directory/cached_dir_st.h"
#include "or/link/cell_queue.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/proto_http.h"
#include "or/mainloop/token_bucket.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dir_resource.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/networkstatus_update.h"
#include "or/history/geoip.h"

// All null until dirserv_http_set_hooks runs, so each use tests its pointer first: without hooks
// there is no own certificate, no id check, no descriptor found, and a published descriptor is
// rejected.
static dirserv_http_hooks_t http_hooks;

// The struct is copied, so the caller's own need not outlive the call; null clears every hook.
void dirserv_http_set_hooks(const dirserv_http_hooks_t *hooks)
{
    http_hooks = hooks ? *hooks : dirserv_http_hooks_t{};
}

/* ---- Cache lifetimes of answers, in seconds ---- */
constexpr long FRONTPAGE_CACHE_LIFETIME = 1200;
constexpr long VOTE_CACHE_LIFETIME = 60;
// The URL names these documents by digest, so the bytes behind it cannot change. Descriptors asked
// for by digest get the same 48 hours, but one asked for by fingerprint gets only 30 minutes,
// since a newer one can take its place.
constexpr long MICRODESC_CACHE_LIFETIME = 48 * 60 * 60;
constexpr long ROUTERDESC_CACHE_LIFETIME = 30 * 60;
constexpr long ROUTERDESC_BY_DIGEST_CACHE_LIFETIME = 48 * 60 * 60;
constexpr long FULL_DIR_CACHE_LIFETIME = 60 * 60;
constexpr long KEY_CACHE_LIFETIME = 60 * 60;
constexpr long ROBOTS_CACHE_LIFETIME = 24 * 60 * 60;

/* Spool keys are 20 bytes: a flavor name must leave room for its NUL. */
constexpr size_t SPOOL_KEY_LEN = DIGEST_LEN;

/* ---- Parsing the request ---- */

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Stops at the NUL, which is not a blank, so it cannot run off the string.
static const char *skip_blanks(const char *s)
{
    while (is_blank(*s))
        ++s;
    return s;
}

// A token also ends at CR or LF, which keeps the parser from taking part of the next header line
// for a piece of the request line.
static const char *find_blank_or_end(const char *s)
{
    while (*s && !is_blank(*s) && *s != '\r' && *s != '\n')
        ++s;
    return s;
}

/* An absolute URL "http[s]://host/path" is served as its path. */
static const char *skip_scheme_and_host(const char *start, const char *end)
{
    if (end - start < 4 || strncmp(start, "http", 4) != 0)
        return start;
    const char *tmp = start + 4;
    // tmp may already equal end here. Reading it is still fine, because end points at the blank
    // that follows the URL in the same string.
    if (*tmp == 's')
        ++tmp;
    if (end - tmp < 3 || strncmp(tmp, "://", 3) != 0)
        return start;
    for (const char *p = tmp + 3; p < end; ++p) {
        if (*p == '/') {
            log_debug(LD_DIR, "Skipping over 'http[s]://hostname/' string");
            return p;
        }
    }
    return start;
}

// Splits a request line such as "GET /mox/server/all.z HTTP/1.0" into method, URL and version, and
// hands back only the path. The method is skipped unexamined, since the caller has already chosen
// by it. On 0 the caller frees *url; on -1 *url is null.
int parse_http_url(const char *headers, char **url)
{
    *url = nullptr;
    const char *s = skip_blanks(headers);
    s = find_blank_or_end(s); /* the method */
    if (!is_blank(*s))
        return -1;
    s = skip_blanks(s);
    const char *start = s;
    s = find_blank_or_end(s);
    // Refuses an empty URL and also a line that ends right after it, so "GET /" without a version
    // is an error.
    if (s == start || !is_blank(*s))
        return -1;
    const char *end = s;
    start = skip_scheme_and_host(start, end);

    unsigned minor = 0;
    char ch = 0;
    // Both conversions must succeed and the character after the minor number must be CR:
    // "HTTP/1.0" followed by CR LF passes, while "HTTP/1.0x" or a bare LF fails. Any minor version
    // is accepted.
    if (mox_sscanf(skip_blanks(end), "HTTP/1.%u%c", &minor, &ch) != 2 || ch != '\r')
        return -1;

    const size_t len = (size_t)(end - start);
    // Paths without the "/mox/" prefix get "/mox" put in front, so "/" becomes "/mox/" and
    // "/server/all" becomes "/mox/server/all". The table then needs one spelling only. The length
    // test keeps the comparison of five bytes inside the URL.
    if (len > 4 && !strncmp(start, "/mox/", 5)) {
        *url = mox_strndup(start, len);
    } else {
        char *path = mox_strndup(start, len);
        mox_asprintf(url, "/mox%s", path);
        mox_free(path);
    }
    return 0;
}

// The name must be passed with its colon and space, as in "If-Modified-Since: ", because the value
// is taken from right behind it. Names match at the start of a line and without regard to case,
// and the first match wins. The caller frees the result; null means no such header.
char *http_get_header(const char *headers, const char *which)
{
    const size_t which_len = strlen(which);
    for (const char *line = headers; line && *line;) {
        if (!strncasecmp(line, which, which_len)) {
            const char *value = line + which_len;
            const char *cr = strchr(value, '\r');
            // The value ends before the CR; with no CR left it runs to the end of the block.
            return cr ? mox_strndup(value, (size_t)(cr - value)) : mox_strdup(value);
        }
        line = strchr(line, '\n');
        if (line)
            ++line;
    }
    return nullptr;
}

/* ---- Writing the answer ---- */

void write_http_status_line(dir_connection_t *conn, int status, const char *reason_phrase)
{
    char buf[256];
    const char *reason = reason_phrase ? reason_phrase : "OK";
    const int n = snprintf(buf, sizeof(buf), "HTTP/1.0 %d %s\r\n\r\n", status, reason);
    // snprintf returns the length it wanted, so 256 or more means the text was cut. Nothing is
    // sent then, as a cut line would lack the blank line that ends the header.
    if (n < 0 || (size_t)n >= sizeof(buf)) {
        log_warn(LD_BUG, "status line too long.");
        return;
    }
    log_debug(LD_DIRSERV, "Wrote status 'HTTP/1.0 %d %s'", status, reason);
    connection_write_to_buf(buf, (size_t)n, TO_CONN(conn));
}

/* Appends to buf (of cap bytes, used holding *used); whether it fit. */
static bool header_append(char *buf, size_t cap, size_t *used, const char *fmt, ...)
    MOX_CHECK_PRINTF(4, 5);
static bool header_append(char *buf, size_t cap, size_t *used, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf + *used, cap - *used, fmt, ap);
    va_end(ap);
    // The terminating NUL needs a byte too, so a length equal to the space left is already too
    // long: with 1000 of 1024 bytes used, 23 characters fit and 24 do not. On failure *used stays
    // as it was.
    if (n < 0 || (size_t)n >= cap - *used)
        return false;
    *used += (size_t)n;
    return true;
}

void write_http_response_header_impl(dir_connection_t *conn, ssize_t length, const char *type,
                                     const char *encoding, const char *extra_headers,
                                     long cache_lifetime)
{
    const time_t now = time(nullptr);
    char date[RFC1123_TIME_LEN + 1];
    char buf[1024];
    size_t used = 0;
    bool ok = true;
    format_rfc1123_time(date, now);
    ok = ok && header_append(buf, sizeof(buf), &used, "HTTP/1.0 200 OK\r\nDate: %s\r\n", date);
    if (type)
        ok = ok && header_append(buf, sizeof(buf), &used, "Content-Type: %s\r\n", type);
    // Tells a remote client which address it was seen under; the test is on the peer address,
    // while the text sent is conn->address, which note_forwarded_address may have replaced.
    if (!is_local_addr(&conn->addr))
        ok = ok && header_append(buf, sizeof(buf), &used, "X-Your-Address-Is: %s\r\n",
                                 conn->address ? conn->address : "");
    if (encoding)
        ok = ok && header_append(buf, sizeof(buf), &used, "Content-Encoding: %s\r\n", encoding);
    if (length >= 0)
        ok = ok && header_append(buf, sizeof(buf), &used, "Content-Length: %ld\r\n", (long)length);
    if (cache_lifetime > 0) {
        char expbuf[RFC1123_TIME_LEN + 1];
        format_rfc1123_time(expbuf, now + cache_lifetime);
        ok = ok && header_append(buf, sizeof(buf), &used, "Expires: %s\r\n", expbuf);
    } else if (cache_lifetime == 0) {
        ok = ok && header_append(buf, sizeof(buf), &used, "Pragma: no-cache\r\n");
    }
    if (extra_headers)
        ok = ok && header_append(buf, sizeof(buf), &used, "%s", extra_headers);
    ok = ok && header_append(buf, sizeof(buf), &used, "\r\n");
    /* Every piece is ours or bounded (an address text), so this cannot fail on peer input. */
    mox_assert(ok);
    connection_write_to_buf(buf, used, TO_CONN(conn));
}

/* The header of an answer in plain text or in deflate form. */
static void write_http_response_header(dir_connection_t *conn, ssize_t length, int compressed,
                                       long cache_lifetime)
{
    // Compressed bodies are labelled as opaque bytes with a deflate encoding, whatever document
    // they hold.
    write_http_response_header_impl(conn, length,
                                    compressed ? "application/octet-stream" : "text/plain",
                                    compressed ? "deflate" : "identity", nullptr, cache_lifetime);
}

/* A whole answer held in memory: header with its length, then the body. */
static void write_short_answer(dir_connection_t *conn, const char *body, size_t len,
                               const char *type, long cache_lifetime)
{
    write_http_response_header_impl(conn, (ssize_t)len, type, "identity", nullptr,
                                    cache_lifetime);
    connection_write_to_buf(body, len, TO_CONN(conn));
}

// Full compression is used until memory has once run short. After that the size decides: 1000
// bytes get the low level, 1500 the medium one, 5000 the high one. The negative test must come
// before the size tests, or an unknown size would count as a tiny answer.
zlib_compression_level_t choose_compression_level(ssize_t n_bytes)
{
    if (!have_been_under_memory_pressure())
        return HIGH_COMPRESSION;
    if (n_bytes < 0)
        return HIGH_COMPRESSION;
    if (n_bytes < 1024)
        return LOW_COMPRESSION;
    if (n_bytes < 2048)
        return MEDIUM_COMPRESSION;
    return HIGH_COMPRESSION;
}

char *directory_dump_request_log(void)
{
    // A heap copy, because handle_get_bytes frees what it gets.
    return mox_strdup("Not supported.");
}

void note_request(const char *key, size_t bytes)
{
    (void)key;
    (void)bytes;
}

/* ---- GET ---- */

struct get_args_t {
    // Borrowed from directory_handle_command_get, which frees it once the handler returns, so a
    // handler must not keep a pointer into it.
    const char *url;       /* the path, ".z" removed */
    const char *headers;
    // 0 when the request gave no usable time; no certificate's publication time is then too old
    // for handle_get_keys.
    time_t if_modified_since;
    // Set by the ".z" suffix of the path alone; no request header has a say in it.
    int compressed;
};

// Frees the elements as well as the list, so it is only for lists that own them, such as keys,
// digests or digest pairs. Lists of votes or certificates hold borrowed pointers and must go to
// smartlist_free instead. Null is accepted.
static void free_key_list(smartlist_t *sl)
{
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, cp, mox_free(cp));
    smartlist_free(sl);
}

/* Hands the key list to the spooler and writes the first piece. */
static void start_spooling(dir_connection_t *conn, smartlist_t *keys, int src)
{
    // The connection now owns the list, so the caller must not touch or free keys after this call.
    conn->fingerprint_stack = keys;
    conn->dir_spool_src = (unsigned)src;
    // The 200 header is already written by now, so a failure can only be shown by closing the
    // connection.
    if (connection_dirserv_flushed_some(conn) < 0)
        connection_mark_for_close(TO_CONN(conn));
}

static int handle_get_frontpage(dir_connection_t *conn, const get_args_t *args)
{
    (void)args;
    // The ".z" form of the path gets this same uncompressed page, since args is not consulted.
    const char *frontpage = get_dirportfrontpage();
    if (!frontpage) {
        write_http_status_line(conn, 404, "Not found");
        return 0;
    }
    write_short_answer(conn, frontpage, strlen(frontpage), "text/html", FRONTPAGE_CACHE_LIFETIME);
    return 0;
}

/* Whether at least half plus one of the wanted authority-id prefixes (want_url, "+"-joined)
 * each match a voter of v that signed it. */
static int client_likes_consensus(const networkstatus_t *v, const char *want_url)
{
    smartlist_t *want = smartlist_new();
    (void)dir_split_resource_into_fingerprints(want_url, want, nullptr, 0);
    // A strict majority of the list: 1 wanted needs 1, 3 need 2, and 4 need 3. An empty list still
    // needs 1 and finds none, so it is refused.
    const int need = smartlist_len(want) / 2 + 1;
    int have = 0;
    for (int i = 0; i < smartlist_len(want) && have < need; ++i) {
        const char *d = static_cast<const char *>(smartlist_get(want, i));
        char want_digest[DIGEST_LEN];
        // Two hex digits make one byte, so 6 digits compare 3 bytes and an odd last digit is
        // dropped. Anything beyond 20 bytes is cut to a full identity digest.
        size_t want_len = strlen(d) / 2;
        if (want_len > DIGEST_LEN)
            want_len = DIGEST_LEN;
        if (base16_decode(want_digest, DIGEST_LEN, d, want_len * 2) < 0) {
            log_fn(protocol_warn_severity(), LD_DIR,
                   "Failed to decode requested authority digest %s.", escaped(d));
            // The bad entry still counts in need, so it makes the majority harder to reach rather
            // than being forgotten.
            continue;
        }
        for (int j = 0; j < smartlist_len(v->voters); ++j) {
            const auto *vi = static_cast<const networkstatus_voter_info_t *>(
                smartlist_get(v->voters, j));
            // A voter listed without any signature does not count. Leaving the loop at the first
            // match lets a short prefix that fits several voters add only one to have.
            if (smartlist_len(vi->sigs) && fast_memeq(vi->identity_digest, want_digest, want_len)) {
                ++have;
                break;
            }
        }
    }
    free_key_list(want);
    return have >= need;
}

/* Counts the client of a consensus answer, when its printed address is an address, and starts
 * tracking the answer of estimate bytes until it is flushed. */
static void note_consensus_client(const dir_connection_t *conn, size_t estimate)
{
    mox_addr_t addr;
    // Without a parsable address nothing is recorded, not even the success count.
    if (!conn->address || mox_addr_parse(&addr, conn->address) < 0)
        return;
    geoip_note_client_seen(GEOIP_CLIENT_NETWORKSTATUS, &addr, nullptr, approx_time());
    geoip_note_ns_response(GEOIP_SUCCESS);
    // A request with a dirreq_id is tracked as tunneled under that id; otherwise the connection's
    // own identifier is used and it counts as direct.
    if (conn->dirreq_id)
        geoip_start_dirreq(conn->dirreq_id, estimate, DIRREQ_TUNNELED);
    else
        geoip_start_dirreq(conn->global_identifier, estimate, DIRREQ_DIRECT);
}

/* The flavor named by a consensus path and where its list of wanted authorities starts (null
 * for none). Caller frees the flavor; null when the path names none. */
static char *consensus_flavor_from_url(const char *url, const char **want_fps)
{
    static const char prefix[] = "/mox/status-vote/current/consensus";
    // The table has already matched this prefix, so the offset is inside the string.
    // "consensus-microdesc/AB+CD" gives the flavor "microdesc" and the list "AB+CD",
    // "consensus/AB" gives "ns" and "AB", and "consensusx" gives null, which the caller answers
    // with 404.
    const char *rest = url + strlen(prefix);
    *want_fps = nullptr;
    if (*rest == '-') {
        ++rest;
        const char *slash = strchr(rest, '/');
        if (slash)
            *want_fps = slash + 1;
        return slash ? mox_strndup(rest, (size_t)(slash - rest)) : mox_strdup(rest);
    }
    if (*rest == '/')
        *want_fps = rest + 1;
    else if (*rest)
        return nullptr;
    return mox_strdup("ns");
}

// Works through the refusals in order: no flavor, too few wanted signers, nothing held, nothing
// newer, no bandwidth. Each refusal from the signer check on also notes its own reason in the
// statistics, so a new exit here should do the same.
static int handle_get_current_consensus(dir_connection_t *conn, const get_args_t *args)
{
    const char *want_fps = nullptr;
    char *flavor = consensus_flavor_from_url(args->url, &want_fps);
    if (!flavor) {
        write_http_status_line(conn, 404, "Not found");
        return 0;
    }
    int flav = networkstatus_parse_flavor_name(flavor);
    // The fallback only picks the consensus used for the signer check and the lifetime. The spool
    // key below still carries the name that was asked for.
    if (flav < 0)
        flav = FLAV_NS;
    const networkstatus_t *v = networkstatus_get_latest_consensus_by_flavor((consensus_flavor_t)flav);
    // With no consensus at hand there are no voters to compare, so the check is skipped and the
    // lookup by key decides.
    if (v && want_fps && !client_likes_consensus(v, want_fps)) {
        write_http_status_line(conn, 404,
                               "Consensus not signed by sufficient number of requested "
                               "authorities");
        geoip_note_ns_response(GEOIP_REJECT_NOT_ENOUGH_SIGS);
        mox_free(flavor);
        return 0;
    }

    smartlist_t *keys = smartlist_new();
    // Keys have a fixed size, and a longer flavor name is cut to 19 characters plus its NUL. The
    // list owns the key, so flavor can be freed right after.
    char *key = static_cast<char *>(mox_malloc_zero(SPOOL_KEY_LEN));
    if (strcmp(flavor, "ns") != 0)
        strlcpy(key, flavor, SPOOL_KEY_LEN);
    smartlist_add(keys, key);
    mox_free(flavor);

    const time_t now = approx_time();
    // A client may keep the answer until the consensus stops being fresh: with fresh_until 1000
    // seconds ahead the Expires time is 1000 seconds from now. A stale or absent consensus gives
    // 0, which is sent as no-cache.
    const long lifetime = (v && v->fresh_until > now) ? (long)(v->fresh_until - now) : 0;
    // This call also shortens keys, so two outcomes must be told apart: a zero result is "not
    // found", while success with an emptied list means the client's copy is current. Swapping the
    // two tests would mix up 404 and 304.
    if (!dirserv_remove_old_statuses(keys, args->if_modified_since)) {
        write_http_status_line(conn, 404, "Not found");
        geoip_note_ns_response(GEOIP_REJECT_NOT_FOUND);
        free_key_list(keys);
        return 0;
    }
    if (!smartlist_len(keys)) {
        write_http_status_line(conn, 304, "Not modified");
        geoip_note_ns_response(GEOIP_REJECT_NOT_MODIFIED);
        free_key_list(keys);
        return 0;
    }
    const size_t estimate = dirserv_estimate_data_size(keys, 0, args->compressed);
    // Has to come before the header, since a 503 cannot follow a 200 status line.
    if (global_write_bucket_low(TO_CONN(conn), estimate, 2)) {
        log_debug(LD_DIRSERV, "Client asked for network status lists, but we've been writing too "
                              "many bytes lately. Sending 503 Dir busy.");
        write_http_status_line(conn, 503, "Directory busy, try again later");
        geoip_note_ns_response(GEOIP_REJECT_BUSY);
        free_key_list(keys);
        return 0;
    }
    // Counted only here, once no refusal is left, so a client that got 404, 304 or 503 is not
    // taken for one that was served.
    note_consensus_client(conn, estimate);
    // The size is only an estimate, so -1 is passed and no Content-Length is promised.
    write_http_response_header(conn, -1, args->compressed, lifetime);
    /* The blob is kept compressed: a plain answer is inflated on its way out. */
    if (!args->compressed)
        conn->zlib_state = mox_zlib_new(0, ZLIB_METHOD, HIGH_COMPRESSION);
    start_spooling(conn, keys, DIR_SPOOL_NETWORKSTATUS);
    return 0;
}

/* The votes a status-vote request names (borrowed cached_dir_t), found under flags. */
static void find_requested_votes(const char *rest, int current, smartlist_t *votes)
{
    if (!strcmp(rest, "authority")) {
        // A null id asks for this authority's own vote. Under "current/" the previous period's
        // votes are searched, under "next/" the pending ones.
        const cached_dir_t *d =
            dirvote_get_vote(nullptr, current ? DGV_BY_ID | DGV_INCLUDE_PREVIOUS
                                              : DGV_BY_ID | DGV_INCLUDE_PENDING);
        if (d)
            smartlist_add(votes, (void *)d);
        return;
    }
    int flags = current ? DGV_BY_ID | DGV_INCLUDE_PREVIOUS : DGV_BY_ID | DGV_INCLUDE_PENDING;
    if (!strcmpstart(rest, "d/")) {
        rest += 2;
        // A digest names one exact vote whatever its period, so the lookup by id is switched off
        // and both periods are searched for "current/" and "next/" alike.
        flags = DGV_INCLUDE_PENDING | DGV_INCLUDE_PREVIOUS;
    }
    smartlist_t *fps = smartlist_new();
    (void)dir_split_resource_into_fingerprints(rest, fps, nullptr,
                                               SPLIT_DECODE_HEX | SPLIT_SORT_UNIQ);
    SMARTLIST_FOREACH_BEGIN (fps, char *, fp) {
        const cached_dir_t *d = dirvote_get_vote(fp, flags);
        // Unknown fingerprints are passed over; only if none is found does the caller answer 404.
        if (d)
            smartlist_add(votes, (void *)d);
        mox_free(fp);
    }
    SMARTLIST_FOREACH_END(fp);
    // The digests were freed one by one in the loop, so only the list remains. The votes
    // themselves still belong to the vote store.
    smartlist_free(fps);
}

/* Votes, the pending consensus and the pending detached signatures of an authority. */
static int handle_get_status_vote(dir_connection_t *conn, const get_args_t *args)
{
    // Two table entries lead here, so a path that is not under "current/" must be under "next/".
    const int current = !strcmpstart(args->url, "/mox/status-vote/current/");
    const char *rest =
        args->url + strlen(current ? "/mox/status-vote/current/" : "/mox/status-vote/next/");
    const char *text = nullptr;
    smartlist_t *votes = smartlist_new();
    // "consensus" is tested under "next/" only: the table sends "current/consensus" to
    // handle_get_current_consensus first. Either text is set or votes is filled, never both.
    if (!current && !strcmp(rest, "consensus"))
        text = dirvote_get_pending_consensus(FLAV_NS);
    else if (!current && !strcmp(rest, "consensus-signatures"))
        text = dirvote_get_pending_detached_signatures();
    else
        find_requested_votes(rest, current, votes);
    if (!text && smartlist_len(votes) == 0) {
        write_http_status_line(conn, 404, "Not found");
        smartlist_free(votes);
        return 0;
    }
    size_t body_len = 0, estimate = 0;
    // Votes are held in plain and compressed form, so their exact length is known either way.
    SMARTLIST_FOREACH(votes, const cached_dir_t *, d,
                      body_len += args->compressed ? d->dir_z_len : d->dir_len);
    estimate = body_len;
    const size_t text_len = text ? strlen(text) : 0;
    if (text) {
        // The text is held only in plain form, so its compressed size is guessed as half.
        // Compressed, 10000 bytes add 5000 to the estimate and nothing to body_len; plain, they
        // add 10000 to both.
        estimate += args->compressed ? text_len / 2 : text_len;
        if (!args->compressed)
            body_len += text_len;
    }
    if (global_write_bucket_low(TO_CONN(conn), estimate, 2)) {
        write_http_status_line(conn, 503, "Directory busy, try again later");
        smartlist_free(votes);
        return 0;
    }
    // body_len is 0 only for a text compressed on the fly; its final size is not known yet, so
    // Content-Length is left out.
    write_http_response_header(conn, body_len ? (ssize_t)body_len : -1, args->compressed, 60);
    if (text && args->compressed) {
        conn->zlib_state =
            mox_zlib_new(1, ZLIB_METHOD, choose_compression_level((ssize_t)estimate));
        connection_write_to_buf_zlib(text, text_len, conn, 1);
    } else if (text) {
        connection_write_to_buf(text, text_len, TO_CONN(conn));
    }
    SMARTLIST_FOREACH_BEGIN (votes, const cached_dir_t *, d) {
        // dir_z is deflated already and goes out as it is; passing it through zlib_state would
        // compress it twice.
        if (args->compressed)
            connection_write_to_buf(d->dir_z, d->dir_z_len, TO_CONN(conn));
        else
            connection_write_to_buf(d->dir, d->dir_len, TO_CONN(conn));
    }
    SMARTLIST_FOREACH_END(d);
    smartlist_free(votes);
    return 0;
}

/* The answer to a request for documents that are served by spooling a key list. */
static int spool_key_answer(dir_connection_t *conn, const get_args_t *args, smartlist_t *keys,
                            size_t estimate, int src, long lifetime)
{
    // Takes over keys in either case: freed here on a refusal, otherwise given to the connection.
    // Callers must work out the lifetime and the estimate before the call and not use keys
    // afterwards.
    if (global_write_bucket_low(TO_CONN(conn), estimate, 2)) {
        log_info(LD_DIRSERV, "Client asked for server descriptors, but we've been writing too "
                             "many bytes lately. Sending 503 Dir busy.");
        write_http_status_line(conn, 503, "Directory busy, try again later");
        free_key_list(keys);
        return 0;
    }
    write_http_response_header(conn, -1, args->compressed, lifetime);
    // The reverse of the consensus case: here the stream compresses (first argument 1) when ".z"
    // was asked for, and a plain answer needs no stream.
    if (args->compressed)
        conn->zlib_state =
            mox_zlib_new(1, ZLIB_METHOD, choose_compression_level((ssize_t)estimate));
    start_spooling(conn, keys, src);
    return 0;
}

static int handle_get_microdesc(dir_connection_t *conn, const get_args_t *args)
{
    // Microdescriptors are named by 256-bit digests in base64, unlike the hex used for the other
    // documents; sorting drops repeats, so a digest given twice is spooled once.
    smartlist_t *keys = smartlist_new();
    (void)dir_split_resource_into_fingerprints(args->url + strlen("/mox/micro/d/"), keys, nullptr,
                                               SPLIT_DIGEST256 | SPLIT_DECODE_BASE64 |
                                                   SPLIT_SORT_UNIQ);
    if (!dirserv_have_any_microdesc(keys)) {
        write_http_status_line(conn, 404, "Not found");
        free_key_list(keys);
        return 0;
    }
    const size_t estimate = dirserv_estimate_microdesc_size(keys, args->compressed);
    return spool_key_answer(conn, args, keys, estimate, DIR_SPOOL_MICRODESC,
                            MICRODESC_CACHE_LIFETIME);
}

// The number of parsed keys matters as well as the path: one key under "fp/" gives 30 minutes and
// one under "d/" 48 hours, but two keys under either give 0 and so a no-cache answer. "all" and
// "authority" have fixed times however many keys they expand to.
static long descriptor_lifetime(const char *key, const smartlist_t *keys)
{
    if (!strcmpstart(key, "fp/"))
        return smartlist_len(keys) == 1 ? ROUTERDESC_CACHE_LIFETIME : 0;
    if (!strcmp(key, "authority"))
        return ROUTERDESC_CACHE_LIFETIME;
    if (!strcmp(key, "all"))
        return FULL_DIR_CACHE_LIFETIME;
    if (!strcmpstart(key, "d/"))
        return smartlist_len(keys) == 1 ? ROUTERDESC_BY_DIGEST_CACHE_LIFETIME : 0;
    return 0;
}

static int handle_get_descriptor(dir_connection_t *conn, const get_args_t *args)
{
    const or_options_t *options = get_options();
    const int is_extra = !strcmpstart(args->url, "/mox/extra/");
    // A bridge or a bridge authority answers as though it had no such document, before the path is
    // even looked at.
    if (is_extra && (options->BridgeAuthoritativeDir || options->BridgeRelay)) {
        write_http_status_line(conn, 404, "Not found");
        return 0;
    }
    const char *key = args->url + strlen(is_extra ? "/mox/extra/" : "/mox/server/");
    smartlist_t *keys = smartlist_new();
    const char *msg = nullptr;
    // The lookup is told whether the connection is unencrypted, and may set msg to explain a
    // failure.
    const int r = dirserv_get_routerdesc_fingerprints(
        keys, key, &msg, !connection_dir_is_encrypted(conn), is_extra);
    // Only "d/" lists hold descriptor digests; the keys of every other form are spooled as
    // fingerprints. The source must match the kind of key, as both are plain digests and nothing
    // else tells them apart.
    const int by_digest = !strcmpstart(key, "d/");
    const int src = is_extra ? (by_digest ? DIR_SPOOL_EXTRA_BY_DIGEST : DIR_SPOOL_EXTRA_BY_FP)
                             : (by_digest ? DIR_SPOOL_SERVER_BY_DIGEST : DIR_SPOOL_SERVER_BY_FP);
    /* Nothing to send is "Not found" whatever the list's own complaint was. */
    const int have_any = dirserv_have_any_serverdesc(keys, src);
    if (!have_any || r < 0) {
        write_http_status_line(conn, 404, have_any && msg ? msg : "Not found");
        free_key_list(keys);
        return 0;
    }
    const long lifetime = descriptor_lifetime(key, keys);
    const size_t estimate = dirserv_estimate_data_size(keys, 1, args->compressed);
    return spool_key_answer(conn, args, keys, estimate, src, lifetime);
}

/* The certificates a "/mox/keys/" path names, into certs. -1 for a path not understood. */
static int collect_certs(const char *key, smartlist_t *certs)
{
    if (!strcmp(key, "all")) {
        authority_cert_get_all(certs);
        return 0;
    }
    if (!strcmp(key, "authority")) {
        // An authority without a certificate, or a process without the hook, leaves the list empty
        // and still returns 0, so the client sees 404 and not 400.
        const authority_cert_t *mine =
            http_hooks.get_my_v3_authority_cert ? http_hooks.get_my_v3_authority_cert() : nullptr;
        if (mine)
            smartlist_add(certs, const_cast<authority_cert_t *>(mine));
        return 0;
    }
    // "fp-sk/" is not caught here, because its third character is a dash. Both prefixes tested
    // here are three characters long, which is why key + 3 fits either.
    const int by_id = !strcmpstart(key, "fp/");
    if (by_id || !strcmpstart(key, "sk/")) {
        smartlist_t *fps = smartlist_new();
        (void)dir_split_resource_into_fingerprints(key + 3, fps, nullptr,
                                                   SPLIT_DECODE_HEX | SPLIT_SORT_UNIQ);
        SMARTLIST_FOREACH(fps, const char *, d, {
            authority_cert_t *c =
                by_id ? authority_cert_get_newest_by_id(d) : authority_cert_get_by_sk_digest(d);
            if (c)
                smartlist_add(certs, c);
        });
        // Frees the decoded digests only; the certificates collected in certs stay with their
        // owner.
        free_key_list(fps);
        return 0;
    }
    if (!strcmpstart(key, "fp-sk/")) {
        smartlist_t *pairs = smartlist_new();
        (void)dir_split_resource_into_fingerprint_pairs(key + strlen("fp-sk/"), pairs);
        SMARTLIST_FOREACH(pairs, const fp_pair_t *, p, {
            authority_cert_t *c = authority_cert_get_by_digests(p->first, p->second);
            if (c)
                smartlist_add(certs, c);
        });
        // Each pair is one heap block, so the key list's cleanup suits it too.
        free_key_list(pairs);
        return 0;
    }
    return -1;
}

static int handle_get_keys(dir_connection_t *conn, const get_args_t *args)
{
    smartlist_t *certs = smartlist_new();
    // A negative result means the path form is unknown and gives 400, while a known form that
    // matches nothing gives 404 below.
    if (collect_certs(args->url + strlen("/mox/keys/"), certs) < 0) {
        write_http_status_line(conn, 400, "Bad request");
        smartlist_free(certs);
        return 0;
    }
    // Must be tested before the age filter: an empty list here means no certificate was found, and
    // an empty one after the filter means the client has them all.
    if (!smartlist_len(certs)) {
        write_http_status_line(conn, 404, "Not found");
        smartlist_free(certs);
        return 0;
    }
    size_t len = 0;
    SMARTLIST_FOREACH_BEGIN(certs, authority_cert_t *, c)
    {
        // Only certificates strictly older than the given time are dropped: with If-Modified-Since
        // at 1000, one published at 999 goes and one at 1000 stays. len adds up the kept ones
        // alone, so it matches the bodies written below.
        if (c->cache_info.published_on < args->if_modified_since)
            SMARTLIST_DEL_CURRENT_KEEPORDER(certs, c);
        else
            len += c->cache_info.signed_descriptor_len;
    }
    SMARTLIST_FOREACH_END(c);
    if (!smartlist_len(certs)) {
        write_http_status_line(conn, 304, "Not modified");
        smartlist_free(certs);
        return 0;
    }
    // Compressed output is reckoned at half the plain length.
    if (global_write_bucket_low(TO_CONN(conn), args->compressed ? len / 2 : len, 2)) {
        write_http_status_line(conn, 503, "Directory busy, try again later");
        smartlist_free(certs);
        return 0;
    }
    // The plain length is exact and is announced; the compressed one is unknown until the stream
    // ends.
    write_http_response_header(conn, args->compressed ? -1 : (ssize_t)len, args->compressed,
                               KEY_CACHE_LIFETIME);
    if (args->compressed)
        conn->zlib_state = mox_zlib_new(1, ZLIB_METHOD, choose_compression_level((ssize_t)len));
    // The last argument 0 keeps one deflate stream open across all certificates, so the client
    // inflates a single body.
    SMARTLIST_FOREACH(certs, authority_cert_t *, c, {
        const char *body = c->cache_info.signed_descriptor_body;
        if (!args->compressed)
            connection_write_to_buf(body, c->cache_info.signed_descriptor_len, TO_CONN(conn));
        else
            connection_write_to_buf_zlib(body, c->cache_info.signed_descriptor_len, conn, 0);
    });
    if (args->compressed) {
        // An empty write with the last argument 1 ends the stream and pushes out what it still
        // holds; without it the client would get a cut-off body. The state is then freed and
        // cleared, as this answer is not spooled and nothing will use it again.
        connection_write_to_buf_zlib("", 0, conn, 1);
        mox_zlib_free(conn->zlib_state);
        conn->zlib_state = nullptr;
    }
    smartlist_free(certs);
    return 0;
}

static int handle_get_rendezvous2(dir_connection_t *conn, const get_args_t *args)
{
    // Descriptors are given out over encrypted connections only; others get the same answer as for
    // an unknown id.
    if (!connection_dir_is_encrypted(conn)) {
        write_http_status_line(conn, 404, "Not found");
        return 0;
    }
    const char *query = args->url + strlen("/mox/rendezvous2/");
    if (http_hooks.rend_valid_descriptor_id && !http_hooks.rend_valid_descriptor_id(query)) {
        write_http_status_line(conn, 400, "Bad request");
        return 0;
    }
    log_info(LD_REND, "Got a v2 rendezvous descriptor request for ID '%s'", safe_str(query));
    const char *desc = nullptr;
    // 1 means found and 0 unknown, and anything else is treated as a bad request. Without the hook
    // the result is 0, hence 404.
    const int r = http_hooks.rend_cache_lookup_v2_desc_as_dir
                      ? http_hooks.rend_cache_lookup_v2_desc_as_dir(query, &desc)
                      : 0;
    if (r == 1 && desc)
        write_short_answer(conn, desc, strlen(desc), "text/plain", 0);
    else if (r == 0 || (r == 1 && !desc))
        write_http_status_line(conn, 404, "Not found");
    else
        write_http_status_line(conn, 400, "Bad request");
    return 0;
}

/* Whether the request carries the bridge password the options name. */
static int bridge_password_matches(const char *headers)
{
    // Must not be null; the only caller tests the option earlier in the same condition.
    const char *want = get_options()->BridgePassword_AuthDigest_;
    // "Basic " is part of the name searched for, so header holds just the encoded credentials.
    // They are hashed without being decoded, so the stored digest has to be one of the encoded
    // text.
    char *header = http_get_header(headers, "Authorization: Basic ");
    if (!header)
        return 0;
    char digest[DIGEST256_LEN];
    const int ok = crypto_digest256(digest, header, strlen(header), DIGEST_SHA256) == 0 &&
                   mox_memeq(digest, want, DIGEST256_LEN);
    mox_free(header);
    return ok;
}

static int handle_get_networkstatus_bridges(dir_connection_t *conn, const get_args_t *args)
{
    const or_options_t *options = get_options();
    // The order matters: the digest option is tested for null before the password check reads it.
    // All four failures share one 404, so the reply does not show which condition failed.
    if (!options->BridgeAuthoritativeDir || !options->BridgePassword_AuthDigest_ ||
        !connection_dir_is_encrypted(conn) || !bridge_password_matches(args->headers)) {
        write_http_status_line(conn, 404, "Not found");
        return 0;
    }
    char *status = networkstatus_getinfo_by_purpose("bridge", approx_time());
    // No status text is answered as a 200 with an empty body, not as an error.
    const char *body = status ? status : "";
    write_short_answer(conn, body, strlen(body), "text/plain", 0);
    mox_free(status);
    return 0;
}

static int handle_get_bytes(dir_connection_t *conn, const get_args_t *args)
{
    (void)args;
    char *text = directory_dump_request_log();
    write_short_answer(conn, text, strlen(text), "text/plain", 0);
    mox_free(text);
    return 0;
}

static int handle_get_robots(dir_connection_t *conn, const get_args_t *args)
{
    (void)args;
    static const char robots[] = "User-agent: *\r\nDisallow: /\r\n";
    // sizeof counts the NUL, which must not be sent.
    write_short_answer(conn, robots, sizeof(robots) - 1, "text/plain", ROBOTS_CACHE_LIFETIME);
    return 0;
}

struct url_table_ent_t {
    const char *string;
    // 0 asks for the whole path to be equal, otherwise only its start. "/mox/" has to be exact, or
    // it would swallow every path behind it in the table, and the longer "current/consensus"
    // prefix has to stand before "current/".
    int is_prefix;
    // Gets the full path and strips its own prefix; the return value is passed on as the result of
    // the request.
    int (*handler)(dir_connection_t *conn, const get_args_t *args);
};

/* The first entry that matches wins. */
static constexpr url_table_ent_t url_table[] = {
    {"/mox/", 0, handle_get_frontpage},
    {"/mox/status-vote/current/consensus", 1, handle_get_current_consensus},
    {"/mox/status-vote/current/", 1, handle_get_status_vote},
    {"/mox/status-vote/next/", 1, handle_get_status_vote},
    {"/mox/micro/d/", 1, handle_get_microdesc},
    {"/mox/server/", 1, handle_get_descriptor},
    {"/mox/extra/", 1, handle_get_descriptor},
    {"/mox/keys/", 1, handle_get_keys},
    {"/mox/rendezvous2/", 1, handle_get_rendezvous2},
    {"/mox/networkstatus-bridges", 0, handle_get_networkstatus_bridges},
    {"/mox/bytes.txt", 1, handle_get_bytes},
    {"/mox/robots.txt", 0, handle_get_robots},
};

/* The If-Modified-Since time of a request, or 0. */
static time_t if_modified_since_of(const char *headers)
{
    char *header = http_get_header(headers, "If-Modified-Since: ");
    if (!header)
        return 0;
    time_t when = 0;
    struct tm tm;
    // tm is filled only when parsing succeeds, so it must be the first test. A date that cannot be
    // read counts as no date, and the client then gets the full answer.
    if (parse_http_time(header, &tm) == 0 && mox_timegm(&tm, &when) == 0) {
        log_debug(LD_DIRSERV, "If-Modified-Since is '%s'.", escaped(header));
    } else {
        when = 0;
    }
    mox_free(header);
    return when;
}

// Returns 0 for every error answered here, since a status line is a complete reply; only a handler
// could return something else.
static int directory_handle_command_get(dir_connection_t *conn, const char *headers)
{
    log_debug(LD_DIRSERV, "Received GET command.");
    conn->state = DIR_CONN_STATE_SERVER_WRITING;
    char *url = nullptr;
    if (parse_http_url(headers, &url) < 0) {
        write_http_status_line(conn, 400, "Bad request");
        return 0;
    }
    get_args_t args{};
    args.headers = headers;
    args.if_modified_since = if_modified_since_of(headers);
    log_debug(LD_DIRSERV, "rewritten url as '%s'.", escaped(url));
    const size_t url_len = strlen(url);
    // "/mox/server/all.z" becomes "/mox/server/all" with compressed set. The suffix is cut off in
    // place before the table lookup, so table entries and handlers never deal with it.
    if (url_len > 2 && !strcmp(url + url_len - 2, ".z")) {
        args.compressed = 1;
        url[url_len - 2] = '\0';
    }
    args.url = url;
    for (const auto &ent : url_table) {
        const int match = ent.is_prefix ? !strcmpstart(url, ent.string) : !strcmp(url, ent.string);
        if (match) {
            const int r = ent.handler(conn, &args);
            mox_free(url);
            return r;
        }
    }
    write_http_status_line(conn, 404, "Not found");
    mox_free(url);
    return 0;
}

/* ---- POST ---- */

/* An uploaded descriptor or extra-info document on an authority. */
static void handle_post_descriptors(dir_connection_t *conn, const char *body)
{
    // The role of this authority, not the upload, decides whether the documents are taken as
    // bridge or general ones.
    const uint8_t purpose =
        authdir_mode_bridge(get_options()) ? ROUTER_PURPOSE_BRIDGE : ROUTER_PURPOSE_GENERAL;
    // Gives the logs and the status line something to print if the call leaves no message.
    const char *msg = "[None]";
    const was_router_added_t r = dirserv_add_multiple_descriptors(body, purpose, conn->address,
                                                                  &msg);
    switch (r) {
    case ROUTER_ADDED_SUCCESSFULLY:
        write_http_status_line(conn, 200, msg);
        break;
    case ROUTER_IS_ALREADY_KNOWN:
    case ROUTER_NOT_IN_CONSENSUS:
    case ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS:
    case ROUTER_WAS_TOO_OLD:
    case ROUTER_CERTS_EXPIRED:
        // A descriptor that is merely not new is no error: the relay gets 200 with an extra header
        // that says so. Length and lifetime are both -1, which leaves out Content-Length and any
        // caching line.
        write_http_response_header_impl(conn, -1, nullptr, nullptr,
                                        "X-Descriptor-Not-New: Yes\r\n", -1);
        break;
    case ROUTER_ADDED_NOTIFY_GENERATOR:
        log_info(LD_DIRSERV, "Problematic router descriptor or extra-info from %s (\"%s\").",
                 conn->address, msg);
        write_http_status_line(conn, 400, msg);
        break;
    default:
        log_info(LD_DIRSERV, "Rejected router descriptor or extra-info from %s (\"%s\").",
                 conn->address, msg);
        write_http_status_line(conn, 400, msg);
        break;
    }
}


// The storing functions get body without a length, so they read it as a NUL-terminated string;
// body_len serves the log alone. dir_post_max_body_len repeats the path and role tests below, so a
// path added or moved here needs the same change there.
static int directory_handle_command_post(dir_connection_t *conn, const char *headers,
                                         const char *body, size_t body_len)
{
    log_debug(LD_DIRSERV, "Received POST command.");
    conn->state = DIR_CONN_STATE_SERVER_WRITING;
    const or_options_t *options = get_options();
    if (!public_server_mode(options)) {
        log_info(LD_DIR, "Rejected dir post request from %s since we're not a public relay.",
                 safe_str(conn->address));
        write_http_status_line(conn, 503, "Not acting as a public relay");
        return 0;
    }
    char *url = nullptr;
    if (parse_http_url(headers, &url) < 0) {
        write_http_status_line(conn, 400, "Bad request");
        return 0;
    }
    log_debug(LD_DIRSERV, "rewritten url as '%s'.", escaped(url));
    // Stands before the authority test because any public relay may store these. Over an
    // unencrypted connection the path falls through, ending in 400 on a relay that is no authority
    // and in 404 on an authority.
    if (connection_dir_is_encrypted(conn) && !strcmpstart(url, "/mox/rendezvous2/publish")) {
        // Without the hook nothing can be stored, so the upload is answered as invalid.
        const int r = http_hooks.rend_cache_store_v2_desc_as_dir
                          ? http_hooks.rend_cache_store_v2_desc_as_dir(body)
                          : -1;
        if (r < 0) {
            log_warn(LD_REND, "Rejected v2 rend descriptor (length %d) from %s.", (int)body_len,
                     safe_str(conn->address));
            write_http_status_line(conn, 400, "Invalid v2 service descriptor rejected");
        } else {
            write_http_status_line(conn, 200, "Service descriptor (v2) stored");
            log_info(LD_REND, "Handled v2 rendezvous descriptor post: accepted");
        }
    } else if (!authdir_mode(options)) {
        write_http_status_line(conn, 400,
                               "Nonauthoritative directory does not accept posted server "
                               "descriptors");
    } else if (authdir_mode_handles_descs(options, -1) && !strcmp(url, "/mox/")) {
        handle_post_descriptors(conn, body);
    } else if (authdir_mode_v3(options) && !strcmp(url, "/mox/post/vote")) {
        const char *msg = "OK";
        int status = 0;
        // The HTTP status comes from the call whether the vote is kept or not, so dirvote_add_vote
        // has to set it in both cases.
        if (dirvote_add_vote(body, &msg, &status)) {
            write_http_status_line(conn, status, "Vote stored");
        } else {
            log_warn(LD_DIRSERV, "Rejected vote from %s (\"%s\").", conn->address, msg);
            write_http_status_line(conn, status, msg);
        }
    } else if (authdir_mode_v3(options) && !strcmp(url, "/mox/post/consensus-signature")) {
        const char *msg = nullptr;
        // Zero or more is success. msg may still be null in either case, so each use supplies its
        // own text.
        if (dirvote_add_signatures(body, conn->address, &msg) >= 0) {
            write_http_status_line(conn, 200, msg ? msg : "Signatures stored");
        } else {
            log_warn(LD_DIR, "Unable to store signatures posted by %s: %s", conn->address,
                     msg ? msg : "???");
            write_http_status_line(conn, 400, msg ? msg : "Unable to store signatures");
        }
    } else {
        write_http_status_line(conn, 404, "Not found");
    }
    mox_free(url);
    return 0;
}

/* ---- Reading the request ---- */

/* Takes the client's address from a forwarding header. Only a loopback peer (a front end on
 * this host) may name it: anyone else could choose what our logs and statistics record. */
static void note_forwarded_address(dir_connection_t *conn, const char *headers)
{
    if (!mox_addr_is_loopback(&conn->addr))
        return;
    // "X-Forwarded-For" is looked at only when the first header is absent, not when its value
    // turns out unusable.
    char *fwd = http_get_header(headers, "Forwarded-For: ");
    if (!fwd)
        fwd = http_get_header(headers, "X-Forwarded-For: ");
    if (!fwd)
        return;
    mox_addr_t addr;
    if (mox_addr_parse(&addr, fwd) >= 0 && !mox_addr_is_internal(&addr, 0)) {
        // Only the printed address changes. conn->addr keeps the real peer, so tests on it still
        // see the front end, while logs and client statistics follow the new text.
        mox_free(conn->address);
        conn->address = mox_strdup(fmt_addr(&addr));
    } else {
        log_debug(LD_DIR, "Ignoring local/internal IP %s", escaped(fwd));
    }
    mox_free(fwd);
}

/* The largest body that a POST to url can carry to a document it takes here. Only the paths
 * whose documents have a known bound are narrowed; the others keep the request limit (a vote's
 * is the request limit; the answer of the rest does not depend on the body). */
static size_t dir_post_max_body_len(const dir_connection_t *conn, const char *headers)
{
    const or_options_t *options = get_options();
    // Narrower limits exist for authority uploads only. Every other server keeps the general one,
    // and the POST command then gives its usual refusal.
    if (!public_server_mode(options) || !authdir_mode(options))
        return MAX_DIR_UL_SIZE - 1;
    char *url = nullptr;
    // A malformed request line is not judged here; directory_handle_command_post parses it again
    // and answers 400.
    if (parse_http_url(headers, &url) < 0)
        return MAX_DIR_UL_SIZE - 1;
    size_t limit = MAX_DIR_UL_SIZE - 1;
    if (connection_dir_is_encrypted(conn) && !strcmpstart(url, "/mox/rendezvous2/publish")) {
        /* Served by the onion-service cache, whatever the authority's roles. */
    } else if (authdir_mode_handles_descs(options, -1) && !strcmp(url, "/mox/")) {
        /* A relay sends its descriptor and its extra-info document together. */
        limit = MAX_DESCRIPTOR_UPLOAD_SIZE + MAX_EXTRAINFO_UPLOAD_SIZE;
    } else if (authdir_mode_v3(options) && !strcmp(url, "/mox/post/consensus-signature")) {
        limit = dirvote_max_detached_signatures_len();
    }
    mox_free(url);
    return limit;
}

/* Once the header block is here: a POST that announces more than its path takes is answered 400
 * and closed before its body is read, since holding the body costs memory for a peer that has
 * proven nothing. 1 when refused so, 0 otherwise (also when the header block is incomplete). */
static int refuse_oversized_post(dir_connection_t *conn)
{
    // The header block is judged once; later calls, made while the body is still arriving, skip
    // the parse. The flag is set only after a complete block was seen, so an incomplete one is
    // tried again when more data comes.
    if (conn->request_head_checked)
        return 0;
    char *headers = nullptr;
    int has_length = 0;
    size_t content_length = 0;
    // Peeking leaves inbuf as it was, so fetch_from_buf_http can still take the whole request from
    // it.
    if (peek_buf_http_headers(conn->inbuf, MAX_HEADERS_SIZE, MAX_DIR_UL_SIZE, &headers, &has_length,
                              &content_length) != 1)
        return 0; /* fetch_from_buf_http gives the same answer */
    conn->request_head_checked = 1;
    int refused = 0;
    // Only an announced length can be judged before the body arrives; a POST without
    // Content-Length goes on to the normal fetch.
    if (has_length && !strncasecmp(headers, "POST", 4)) {
        const size_t limit = dir_post_max_body_len(conn, headers);
        // A body of exactly the limit is still accepted.
        if (content_length > limit) {
            log_fn(protocol_warn_severity(), LD_DIRSERV,
                   "Refusing a POST of %zu bytes from %s: its path takes at most %zu.",
                   content_length, safe_str(conn->address), limit);
            // Drops the part of the body that has already come in, along with the header.
            buf_clear(conn->inbuf);
            conn->state = DIR_CONN_STATE_SERVER_WRITING;
            /* Marked, it reads no more of the body; the answer still goes out. */
            connection_mark_and_flush(TO_CONN(conn));
            write_http_status_line(conn, 400, "Upload too large");
            refused = 1;
        }
    }
    mox_free(headers);
    return refused;
}

// Called again as more input arrives, until the request is whole. 0 means answered or still
// waiting, -1 that the connection is being closed.
int directory_handle_request(dir_connection_t *conn)
{
    // Has to run before the fetch, which hands nothing over until the whole body has been
    // buffered.
    if (refuse_oversized_post(conn))
        return -1;
    char *headers = nullptr, *body = nullptr;
    size_t body_len = 0;
    switch (fetch_from_buf_http(conn->inbuf, &headers, MAX_HEADERS_SIZE, &body, &body_len,
                                MAX_DIR_UL_SIZE, 0)) {
    case -1:
        log_warn(LD_DIRSERV, "Request too large from address '%s' to DirPort. Closing.",
                 safe_str(conn->address));
        connection_mark_for_close(TO_CONN(conn));
        return -1;
    case 0:
        log_debug(LD_DIRSERV, "command not all here yet.");
        /* An unfinished request's bytes count toward MaxMemInQueues as queued cells do; the
         * check may close this connection among others. */
        (void)cell_queues_check_size();
        // Read only after the memory check, which may just have marked this very connection.
        return conn->marked_for_close ? -1 : 0;
    default:
        break;
    }
    // Must come before the command runs, so that its logs, uploads and client counts all use the
    // forwarded address.
    note_forwarded_address(conn, headers);
    int r;
    if (!strncasecmp(headers, "GET", 3)) {
        r = directory_handle_command_get(conn, headers);
    } else if (!strncasecmp(headers, "POST", 4)) {
        r = directory_handle_command_post(conn, headers, body, body_len);
    } else {
        // The header text is the peer's own, so it is escaped before it reaches the log.
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Got headers %s with unknown command. Closing.", escaped(headers));
        connection_mark_for_close(TO_CONN(conn));
        r = -1;
    }
    // Allocated by the fetch and only lent to the commands, so both are freed here whichever
    // branch ran.
    mox_free(headers);
    mox_free(body);
    return r;
}
