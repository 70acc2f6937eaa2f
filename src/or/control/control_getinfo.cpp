/*
 * Answers the GETINFO command of controllers. handle_control_getinfo splits the request into keys
 * and gives them one by one to handle_getinfo_helper, which runs the helper of the first matching
 * row in getinfo_items. A helper returns a negative value for an error, or 0 with a heap string in
 * *answer; 0 with a null *answer means that the key is not recognized. The answers are collected
 * first and written when no key has failed or gone unrecognized, so a reply holds either all
 * answers or the errors.
 */
#define CONTROL_GETINFO_PRIVATE
#include "or/control/control_getinfo.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "common/address.h"
#include "common/binascii.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/config_load.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/control/control.h"
#include "or/control/control_bootstrap.h"
#include "or/control/control_cmd_config.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/control/control_events_circ.h"
#include "or/directory/cached_dir_st.h"
#include "or/directory/dirserv_http.h"
#include "or/directory/dirserv_spool.h"
#include "or/directory/directory.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/desc_store.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/networkstatus_update.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/nodelist/versions.h"
#include "or/history/geoip.h"
#include "or/relay/router_desc.h"
#include "or/history/predict_ports.h"
#include "or/relay/router.h"
#include "or/identity/router_keys.h"
#include "or/relay/selftest.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendcache.h"
#include "or/control/control_cmd_onion.h"
#include "or/stream/addressmap.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

/* ---- Shared pieces ---- */

static void free_strings(smartlist_t *sl)
{
    // The list must own its strings. A list of borrowed pointers, such as unrecognized in
    // handle_control_getinfo, takes plain smartlist_free instead.
    SMARTLIST_FOREACH(sl, char *, s, mox_free_(s));
    smartlist_free(sl);
}

/* The strings of sl joined by sep; frees sl and its strings. Caller frees the result. */
static char *join_and_free(smartlist_t *sl, const char *sep)
{
    // The join makes a new string, so the pieces can be freed right after it.
    char *joined = smartlist_join_strings(sl, sep, 0, nullptr);
    free_strings(sl);
    return joined;
}

// Returns a new heap string, which the caller frees. The separate declaration carries the
// attribute that lets the compiler check the arguments against the format.
static char *dup_printf(const char *format, ...) MOX_CHECK_PRINTF(1, 2);
static char *dup_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *out = nullptr;
    // The pointer is reset on failure so that no leftover value is returned. A helper that stores
    // this null as its answer has the key reported as unrecognized.
    if (mox_vasprintf(&out, format, ap) < 0)
        out = nullptr;
    va_end(ap);
    return out;
}

/* ---- getinfo_helper_misc ---- */

/* "info/names": the documented rows, sorted. */
static char *list_getinfo_options(void)
{
    int n = 0;
    const getinfo_item_t *items = getinfo_items_table(&n);
    smartlist_t *lines = smartlist_new();
    for (int i = 0; i < n; ++i) {
        // Rows without a description still answer, but are left out of the list. Rows without a
        // helper are the reverse: they are listed here and skipped when a key is matched.
        if (!items[i].desc)
            continue;
        smartlist_add_asprintf(lines, "%s%s -- %s\n", items[i].varname,
                               items[i].is_prefix ? "*" : "", items[i].desc);
    }
    smartlist_sort_strings(lines);
    return join_and_free(lines, "");
}

static char *list_event_names(void)
{
    smartlist_t *names = smartlist_new();
    // The table ends at the row whose name is null. The names are copied because join_and_free
    // frees every string in the list.
    for (int i = 0; control_event_table[i].event_name; ++i)
        smartlist_add(names, mox_strdup(control_event_table[i].event_name));
    return join_and_free(names, " ");
}

/* The answers that need a relay or its guesses: fingerprint and address. */
static int getinfo_misc_relay(const char *question, char **answer, const char **errmsg)
{
    // The caller passes just the two keys "fingerprint" and "address", so whatever is not the
    // first is handled as the address.
    if (!strcmp(question, "fingerprint")) {
        // The identity key is asked for in server mode alone. A client therefore ends up with a
        // null key and the same error as a relay whose fingerprint cannot be computed.
        crypto_pk_t *key = server_mode(get_options()) ? get_server_identity_key() : nullptr;
        char fp[FINGERPRINT_LEN + 1];
        if (!key || crypto_pk_get_fingerprint(key, fp, 0) < 0) {
            *errmsg = "Not running in server mode";
            return -1;
        }
        *answer = mox_strdup(fp);
        return 0;
    }
    uint32_t addr = 0;
    // The address is picked anew for each request; when none can be determined, the controller
    // gets an error and not an empty answer.
    if (router_pick_published_address(get_options(), &addr) < 0) {
        *errmsg = "Address unknown";
        return -1;
    }
    *answer = mox_strdup(fmt_addr32(addr));
    return 0;
}

// Compares the question with one fixed key after another. A branch that finds nothing, or a
// question that no branch knows, leaves *answer null, and the caller then reports the key as
// unrecognized.
int getinfo_helper_misc(control_connection_t *conn, const char *question, char **answer,
                        const char **errmsg)
{
    (void)conn;
    const or_options_t *options = get_options();
    if (!strcmp(question, "version")) {
        *answer = mox_strdup(get_version());
    } else if (!strcmp(question, "bw-event-cache")) {
        *answer = control_bw_event_cache_text();
    } else if (!strcmp(question, "config-file") || !strcmp(question, "config-defaults-file")) {
        // The comparison doubles as the argument: 1 asks for the defaults file, 0 for the main
        // one.
        const char *fname = get_zovor_fname(!strcmp(question, "config-defaults-file"));
        // Without a file name *answer stays null, so the key is reported as unrecognized instead
        // of answered with an empty string.
        if (fname)
            *answer = mox_strdup(fname);
    } else if (!strcmp(question, "config-text")) {
        *answer = options_dump(options, OPTIONS_DUMP_MINIMAL);
    } else if (!strcmp(question, "info/names")) {
        *answer = list_getinfo_options();
    } else if (!strcmp(question, "events/names")) {
        *answer = list_event_names();
    } else if (!strcmp(question, "signal/names")) {
        *answer = control_signal_names();
    } else if (!strcmp(question, "features/names")) {
        *answer = mox_strdup("VERBOSE_NAMES EXTENDED_EVENTS");
    } else if (!strcmp(question, "dormant")) {
        *answer = mox_strdup(rep_hist_circbuilding_dormant(approx_time()) ? "1" : "0");
    } else if (!strcmp(question, "fingerprint") || !strcmp(question, "address")) {
        // Returned directly because these two keys can fail with a message of their own; the other
        // branches leave the chain and return 0.
        return getinfo_misc_relay(question, answer, errmsg);
    } else if (!strcmp(question, "traffic/read")) {
        *answer = dup_printf("%" PRIu64, get_bytes_read());
    } else if (!strcmp(question, "traffic/written")) {
        *answer = dup_printf("%" PRIu64, get_bytes_written());
    } else if (!strcmp(question, "process/pid")) {
        *answer = dup_printf("%d", (int)getpid());
    } else if (!strcmp(question, "process/uid")) {
        *answer = mox_strdup("-1");
    } else if (!strcmp(question, "process/user")) {
        *answer = mox_strdup("");
    } else if (!strcmp(question, "process/descriptor-limit")) {
        *answer = dup_printf("%d", get_max_sockets());
    } else if (!strcmp(question, "limits/max-mem-in-queues")) {
        *answer = dup_printf("%" PRIu64, options->MaxMemInQueues);
    } else if (!strcmp(question, "dir-usage")) {
        *answer = directory_dump_request_log();
    }
    return 0;
}

/* ---- getinfo_helper_dir ---- */

/* The node a "desc/" or "md/" key names after prefix: by hex identity for "id/", by
 * nickname (warning about unnamed ones) for "name/". Borrowed; null when none. */
static const node_t *dir_key_node(const char *rest)
{
    // The callers have already cut off "desc/" or "md/". From "desc/id/ABCD" this function gets
    // "id/ABCD" and looks up "ABCD".
    if (!strcmpstart(rest, "id/"))
        return node_get_by_hex_id(rest + 3);
    if (!strcmpstart(rest, "name/"))
        return node_get_by_nickname(rest + 5, 1);
    // Another ending names no node, which leads to an unrecognized key.
    return nullptr;
}

/* The line of text that begins with keyword (up to and including its LF), appended to out;
 * nothing when there is none. */
static void append_keyword_line(smartlist_t *out, const char *text, const char *keyword)
{
    const size_t klen = strlen(keyword);
    // cp stands at the start of a line on every pass, so a keyword in the middle of a line is not
    // found.
    for (const char *cp = text; cp && *cp;) {
        // The character after the keyword must be a space or LF, so "read-history" does not match
        // a line that starts with "read-history-more". The strncmp comes first and proves that
        // cp[klen] still lies within the string or is its NUL.
        if (!strncmp(cp, keyword, klen) && (cp[klen] == ' ' || cp[klen] == '\n')) {
            const char *eol = strchr(cp, '\n');
            // The + 1 takes in the LF: for "ab\ncd" eol - cp is 2 and three characters are copied.
            // A last line without LF is copied up to the end of the text.
            smartlist_add(out, mox_strndup(cp, eol ? (size_t)(eol - cp + 1) : strlen(cp)));
            // Stops at the first match, so a repeated keyword adds one line, not several.
            return;
        }
        // Moves to the character after the next LF; when there is none, cp is null and ends the
        // loop.
        cp = strchr(cp, '\n');
        if (cp)
            ++cp;
    }
}

// Puts the read-history and write-history lines of extrainfo directly in front of the descriptor's
// signature. With desc "router a\nrouter-signature\nX" and the line "read-history 1\n" the result
// is "router a\nread-history 1\nrouter-signature\nX". Both arguments must be NUL-terminated;
// extrainfo may be null. The caller frees the result.
char *getinfo_insert_history_lines(const char *desc, const char *extrainfo)
{
    const char *sig = nullptr;
    // A signature on the very first line has no LF before it, so the search for
    // "\nrouter-signature\n" would miss it and it needs its own test.
    if (!strcmpstart(desc, "router-signature\n"))
        sig = desc;
    else if (const char *found = strstr(desc, "\nrouter-signature\n"))
        sig = found + 1;
    // With no signature line there is no place to insert, and without extrainfo nothing to insert;
    // the caller still gets a copy of its own to free.
    if (!sig || !extrainfo)
        return mox_strdup(desc);
    smartlist_t *parts = smartlist_new();
    // The first part ends with the LF before the signature, since sig points behind it. The
    // history lines thus start on a fresh line.
    smartlist_add(parts, mox_strndup(desc, (size_t)(sig - desc)));
    append_keyword_line(parts, extrainfo, "read-history");
    append_keyword_line(parts, extrainfo, "write-history");
    smartlist_add(parts, mox_strdup(sig));
    return join_and_free(parts, "");
}

/* "desc/all-recent" and its extra-info variant. */
static char *dir_all_recent(int with_history)
{
    // With with_history set, each descriptor is merged with the history lines of its extra-info
    // document before it is joined to the others.
    const routerlist_t *rl = router_get_routerlist();
    smartlist_t *parts = smartlist_new();
    SMARTLIST_FOREACH_BEGIN (rl->routers, const routerinfo_t *, ri) {
        const char *body = signed_descriptor_get_body(&ri->cache_info);
        // A router whose text cannot be obtained is skipped, and the others are still listed.
        if (!body)
            continue;
        // The length comes from the descriptor, not from a NUL in the body. The copy is
        // terminated, as the string searches in getinfo_insert_history_lines need.
        char *text = mox_strndup(body, ri->cache_info.signed_descriptor_len);
        if (with_history) {
            const signed_descriptor_t *ei =
                extrainfo_get_by_descriptor_digest(ri->cache_info.extra_info_digest);
            const char *ei_body = ei ? signed_descriptor_get_body(ei) : nullptr;
            // ei_text is null when the router has no stored extra-info document; the merge then
            // returns a plain copy, so the descriptor is listed without history.
            char *ei_text = ei_body ? mox_strndup(ei_body, ei->signed_descriptor_len) : nullptr;
            char *merged = getinfo_insert_history_lines(text, ei_text);
            mox_free(ei_text);
            mox_free(text);
            // The unmerged copy was freed above; the list below takes over whichever string text
            // now points to.
            text = merged;
        }
        smartlist_add(parts, text);
    } SMARTLIST_FOREACH_END(ri);
    return join_and_free(parts, "");
}

/* "extra-info/digest/" + 40 hexadecimal digits. */
static char *dir_extrainfo(const char *hex)
{
    char digest[DIGEST_LEN];
    // The length is checked before decoding, so the 40 digits fill all of digest and no part of it
    // is left unset for the comparison below. A null result is reported as an unrecognized key.
    if (strlen(hex) != HEX_DIGEST_LEN ||
        base16_decode(digest, sizeof(digest), hex, HEX_DIGEST_LEN) < 0)
        return nullptr;
    // This relay's own document is compared first, and the stored ones are searched when its
    // digest differs or it has none.
    const extrainfo_t *mine = router_get_my_extrainfo();
    const signed_descriptor_t *sd = nullptr;
    if (mine && !memcmp(mine->cache_info.signed_descriptor_digest, digest, DIGEST_LEN))
        sd = &mine->cache_info;
    else
        sd = extrainfo_get_by_descriptor_digest(digest);
    const char *body = sd ? signed_descriptor_get_body(sd) : nullptr;
    // sd is not null whenever body is set, so reading its length here is valid.
    return body ? mox_strndup(body, sd->signed_descriptor_len) : nullptr;
}

/* "dir/status-vote/current/consensus". */
static int dir_consensus(char **answer, const char **errmsg)
{
    // A directory cache answers from its copy in memory. When it has none yet, or when this is not
    // a cache, the file in the data directory is read instead.
    if (directory_caches_dir_info(get_options())) {
        const cached_dir_t *cached = dirserv_get_consensus("ns");
        if (cached) {
            *answer = mox_strndup(cached->dir, cached->dir_len);
            return 0;
        }
    }
    char *fname = options_get_datadir_fname(get_options(), "cached-consensus");
    *answer = read_file_to_str(fname, RFTS_IGNORE_MISSING, nullptr);
    mox_free(fname);
    // A file that cannot be read is an error with advice for the user; a null answer returned with
    // 0 would be reported as an unrecognized key.
    if (!*answer) {
        *errmsg = "Could not open cached consensus. Make sure FetchUselessDescriptors is set "
                  "to 1.";
        return -1;
    }
    return 0;
}

/* The onion-service descriptor keys: the text the client cache (any version) or the service's
 * own cache holds for a service id. */
static int dir_hs_desc(const char *service_id, int service_side, char **answer,
                       const char **errmsg)
{
    // The length check rejects an ID with ".onion" still attached, before a cache is asked.
    if (strlen(service_id) != REND_SERVICE_ID_LEN_BASE32) {
        *errmsg = "Invalid address";
        return -1;
    }
    // e points to an entry of the cache; the text is copied below and the entry is not freed here.
    rend_cache_entry_t *e = nullptr;
    const int r = service_side ? rend_cache_lookup_v2_desc_as_service(service_id, &e)
                               : rend_cache_lookup_entry(service_id, -1, &e);
    // A failed lookup, no entry and an entry without text all give the same message.
    if (r < 0 || !e || !e->desc) {
        *errmsg = "Not found in cache";
        return -1;
    }
    *answer = mox_strdup(e->desc);
    return 0;
}

/* "dir/server/" keys: the descriptors named by the URL made of "/mox/" and the rest of the key
 * from "server/" on. 0, or -1 with *errmsg when the path names nothing. */
static int dir_server(const char *question, char **answer, const char **errmsg)
{
    // Skips "dir/" and keeps the rest: "dir/server/all" becomes the path "/mox/server/all". The
    // caller has made sure that the question begins with "dir/server/".
    const std::string path = std::string("/mox/") + (question + strlen("dir/"));
    smartlist_t *descs = smartlist_new();
    const char *msg = nullptr;
    // msg is passed on as the error text without a copy, and the controller's reply uses it after
    // this function has returned.
    if (dirserv_get_routerdescs(descs, path.c_str(), &msg) < 0) {
        *errmsg = msg;
        log_warn(LD_CONTROL, "getinfo '%s': %s", question, *errmsg);
        smartlist_free(descs);
        return -1;
    }
    smartlist_t *parts = smartlist_new();
    SMARTLIST_FOREACH_BEGIN (descs, const signed_descriptor_t *, sd) {
        const char *body = signed_descriptor_get_body(sd);
        // Descriptors without a text are skipped, so the answer can hold fewer than were found,
        // and may be empty.
        if (body)
            smartlist_add(parts, mox_strndup(body, sd->signed_descriptor_len));
    } SMARTLIST_FOREACH_END(sd);
    // Frees the list alone; its descriptors are borrowed.
    smartlist_free(descs);
    *answer = join_and_free(parts, "");
    return 0;
}

/* The keys that name one relay: "desc/", "md/" and "desc-annotations/". */
static void dir_one_relay(const char *question, char **answer)
{
    // Sets *answer when the relay and the asked text are both known, and otherwise leaves it null,
    // which makes the key unrecognized. A bad nickname and an unknown relay therefore look the
    // same to a controller.
    if (!strcmpstart(question, "desc/")) {
        // Skips the five characters of "desc/", so that dir_key_node sees "id/" or "name/" first.
        const node_t *node = dir_key_node(question + 5);
        // A node may lack a router descriptor, so ri is checked before its text is asked for. When
        // body is set, node and ri are known to be valid in the copy below.
        const char *body = node && node->ri ? signed_descriptor_get_body(&node->ri->cache_info)
                                            : nullptr;
        if (body)
            *answer = mox_strndup(body, node->ri->cache_info.signed_descriptor_len);
    } else if (!strcmpstart(question, "md/")) {
        const node_t *node = dir_key_node(question + 3);
        // A node can be known without a microdescriptor, and a microdescriptor can be without its
        // body; both leave the key unanswered.
        if (node && node->md && node->md->body)
            *answer = mox_strndup(node->md->body, node->md->bodylen);
    } else if (!strcmpstart(question, "desc-annotations/id/")) {
        // This key exists by identity alone, so the hexadecimal lookup is called directly and not
        // through dir_key_node.
        const node_t *node = node_get_by_hex_id(question + strlen("desc-annotations/id/"));
        const char *text = node && node->ri
                               ? signed_descriptor_get_annotations(&node->ri->cache_info)
                               : nullptr;
        if (text)
            *answer = mox_strndup(text, node->ri->cache_info.annotations_len);
    }
}

/* Every relay of the router list as a word of the old status list; -1 without a router list. */
static int network_status_v1(char **answer)
{
    routerlist_t *rl = router_get_routerlist_if_exists();
    // Returns -1 without setting *errmsg, so handle_control_getinfo replies with its default text
    // "Internal error".
    if (!rl)
        return -1;
    return list_server_status_v1(rl->routers, answer, 1) < 0 ? -1 : 0;
}

// The keys with fixed names and the longer prefixes are tested first, and what remains goes to
// dir_one_relay. Functions whose result is returned directly can fail with a message; the others
// show a missing document by a null *answer.
int getinfo_helper_dir(control_connection_t *conn, const char *question, char **answer,
                       const char **errmsg)
{
    (void)conn;
    if (!strcmp(question, "desc/all-recent"))
        *answer = dir_all_recent(0);
    else if (!strcmp(question, "desc/all-recent-extrainfo-hack"))
        *answer = dir_all_recent(1);
    else if (!strcmpstart(question, "extra-info/digest/"))
        *answer = dir_extrainfo(question + strlen("extra-info/digest/"));
    else if (!strcmpstart(question, "hs/client/desc/id/"))
        return dir_hs_desc(question + strlen("hs/client/desc/id/"), 0, answer, errmsg);
    else if (!strcmpstart(question, "hs/service/desc/id/"))
        return dir_hs_desc(question + strlen("hs/service/desc/id/"), 1, answer, errmsg);
    else if (!strcmpstart(question, "dir/server/"))
        return dir_server(question, answer, errmsg);
    else if (!strcmpstart(question, "dir/status/"))
        *answer = mox_strdup("");
    else if (!strcmp(question, "dir/status-vote/current/consensus"))
        return dir_consensus(answer, errmsg);
    else if (!strcmp(question, "network-status"))
        return network_status_v1(answer);
    else
        dir_one_relay(question, answer);
    return 0;
}

/* ---- getinfo_helper_events ---- */

static char *circuit_status_list(void)
{
    smartlist_t *lines = smartlist_new();
    SMARTLIST_FOREACH_BEGIN (circuit_get_global_list(), circuit_t *, c) {
        // Circuits that are about to close and those that began at another relay are left out. The
        // origin check must also come before the cast to origin_circuit_t below.
        if (c->marked_for_close || !CIRCUIT_IS_ORIGIN(c))
            continue;
        origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(c);
        // BUILT means the whole circuit is open. EXTENDED means its first hop is open but the
        // circuit is not, and LAUNCHED that not even the first hop is; cpath can still be null at
        // that point, so it is tested first.
        const char *state = c->state == CIRCUIT_STATE_OPEN                          ? "BUILT"
                            : circ->cpath && circ->cpath->state == CPATH_STATE_OPEN ? "EXTENDED"
                                                                                    : "LAUNCHED";
        char *desc = circuit_describe_status_for_controller(circ);
        // The space before the description is added only when there is one, so the line does not
        // end in a blank.
        smartlist_add_asprintf(lines, "%lu %s%s%s", (unsigned long)circ->global_identifier, state,
                               *desc ? " " : "", desc);
        mox_free(desc);
    } SMARTLIST_FOREACH_END(c);
    return join_and_free(lines, "\r\n");
}

/* The status word of a stream in stream-status, or null for a state it never lists. */
static const char *stream_status_word(const entry_connection_t *ap, int state)
{
    switch (state) {
    case AP_CONN_STATE_RENDDESC_WAIT:
    case AP_CONN_STATE_CONNECT_WAIT:
        return "SENTCONNECT";
    case AP_CONN_STATE_CONTROLLER_WAIT:
    case AP_CONN_STATE_CIRCUIT_WAIT:
        // For a stream that still waits, the SOCKS command decides between a lookup and a
        // connection. A stream without a SOCKS request counts as NEW here, though
        // stream_status_list skips it later.
        if (ap->socks_request && (ap->socks_request->command == SOCKS_CMD_RESOLVE ||
                                  ap->socks_request->command == SOCKS_CMD_RESOLVE_PTR))
            return "NEWRESOLVE";
        return "NEW";
    case AP_CONN_STATE_RESOLVE_WAIT:
        return "SENTRESOLVE";
    case AP_CONN_STATE_OPEN:
        return "SUCCEEDED";
    default:
        // Streams in SOCKS_WAIT or NATD_WAIT also have no word here. stream_status_list filters
        // them out before the call, which keeps this warning for states that are really
        // unexpected.
        log_warn(LD_BUG, "Asked for stream in unknown state %d", state);
        return nullptr;
    }
}

static char *stream_status_list(void)
{
    smartlist_t *lines = smartlist_new();
    SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, base) {
        // A stream that still waits for its SOCKS or NATD request has no target to show. The type
        // check has to come before the cast below.
        if (base->type != CONN_TYPE_AP || base->marked_for_close ||
            base->state == AP_CONN_STATE_SOCKS_WAIT || base->state == AP_CONN_STATE_NATD_WAIT)
            continue;
        const entry_connection_t *ap = TO_ENTRY_CONN(base);
        const char *word = stream_status_word(ap, base->state);
        // control_describe_stream_target needs a SOCKS request, so a stream without one is left
        // out even when its state has a word.
        if (!word || !ap->socks_request)
            continue;
        const circuit_t *on = ap->on_circuit;
        // Circuit 0 stands for a stream that is not attached to an origin circuit. A waiting
        // stream for example.com would be listed as "12 NEW 0 example.com:443".
        const unsigned long circ_id =
            on && CIRCUIT_IS_ORIGIN(on)
                ? (unsigned long)CONST_TO_ORIGIN_CIRCUIT(on)->global_identifier
                : 0ul;
        char target[CONTROL_STREAM_TARGET_LEN];
        control_describe_stream_target(ap, target, sizeof(target));
        smartlist_add_asprintf(lines, "%" PRIu64 " %s %lu %s", base->global_identifier, word,
                               circ_id, target);
    } SMARTLIST_FOREACH_END(base);
    return join_and_free(lines, "\r\n");
}

static char *orconn_status_list(void)
{
    smartlist_t *lines = smartlist_new();
    SMARTLIST_FOREACH_BEGIN (get_connection_array(), connection_t *, base) {
        if (base->type != CONN_TYPE_OR || base->marked_for_close)
            continue;
        const or_connection_t *orconn = CONST_TO_OR_CONN(base);
        // Any connection that is not yet open is LAUNCHED when it has a nickname, and NEW when it
        // has none.
        const char *state = base->state == OR_CONN_STATE_OPEN ? "CONNECTED"
                            : orconn->nickname                ? "LAUNCHED"
                                                              : "NEW";
        // The name goes into a buffer on the stack that is reused for each connection; the
        // formatted line holds its own copy.
        char name[CONTROL_ORCONN_NAME_LEN];
        control_describe_orconn_name(orconn, name, sizeof(name));
        smartlist_add_asprintf(lines, "%s %s", name, state);
    } SMARTLIST_FOREACH_END(base);
    return join_and_free(lines, "\r\n");
}

/* "address-mappings/" + all, cache, config or control; null for any other ending. */
static char *address_mappings(const char *which)
{
    // lo and hi are the lowest and highest expiry to list. The low values serve as marks: 0
    // selects the mappings from the configuration and 1 those from a controller.
    time_t lo = 0, hi = 0;
    if (!strcmp(which, "all")) {
        lo = 0;
        hi = TIME_MAX;
    } else if (!strcmp(which, "cache")) {
        // Starts above the marks 0 and 1, so that the cache listing does not take in the
        // configuration's and the controller's mappings.
        lo = 2;
        hi = TIME_MAX;
    } else if (!strcmp(which, "config")) {
        lo = hi = 0;
    } else if (!strcmp(which, "control")) {
        lo = hi = 1;
    } else {
        // Returning before the list is created leaves nothing to free; the key is then reported as
        // unrecognized.
        return nullptr;
    }
    smartlist_t *lines = smartlist_new();
    addressmap_get_mappings(lines, lo, hi, 1);
    return join_and_free(lines, "\r\n");
}

static const char *version_status_word(version_status_t status)
{
    // The default shares its word with VS_UNKNOWN, so the result is a valid string for any value.
    switch (status) {
    case VS_RECOMMENDED:
        return "recommended";
    case VS_OLD:
        return "obsolete";
    case VS_NEW:
        return "new";
    case VS_NEW_IN_SERIES:
        return "new in series";
    case VS_UNRECOMMENDED:
        return "unrecommended";
    case VS_EMPTY:
        return "none recommended";
    case VS_UNKNOWN:
    default:
        return "unknown";
    }
}

/* "status/version/" keys. */
static int status_version(const char *question, char **answer)
{
    const networkstatus_t *c = networkstatus_get_latest_consensus();
    const char *list = nullptr;
    // A relay is judged by the versions recommended for servers, a client by those for clients.
    // list stays null without a consensus and may also be null with one.
    if (c)
        list = server_mode(get_options()) ? c->server_versions : c->client_versions;
    // "?" says that there is no consensus to ask; an empty answer says that there is one but it
    // names no versions.
    if (!strcmp(question, "status/version/recommended")) {
        *answer = mox_strdup(c ? (list ? list : "") : "?");
    } else if (!strcmp(question, "status/version/current")) {
        // The version is compared only when a consensus is there. A missing list is passed as an
        // empty string, so the comparison gets no null pointer.
        const version_status_t vs =
            c ? mox_version_is_obsolete(get_short_version(), list ? list : "") : VS_UNKNOWN;
        *answer = mox_strdup(version_status_word(vs));
    } else if (!strcmp(question, "status/version/num-versioning") ||
               !strcmp(question, "status/version/num-concurring")) {
        *answer = dup_printf("%d", get_n_authorities(V3_DIRINFO));
        // Both keys answer with the same count of V3 authorities, and the warning is logged at
        // each use of either.
        log_warn(LD_GENERAL, "%s is deprecated; it no longer gives useful information",
                 question);
    }
    return 0;
}

// Joins the two documents with exactly one LF between them and drops one LF at the end: "D\n\n"
// and "E\n" give "D\nE". The texts are taken by length and need no NUL. ei may be null, and then
// its length is not used; the caller frees the result.
char *getinfo_join_fresh_descs(const char *desc, size_t desc_len, const char *ei, size_t ei_len)
{
    std::string text(desc, desc_len);
    if (ei) {
        /* The extra-info document starts on the line after the descriptor's signature: the
         * blank line a fresh descriptor ends with would belong to neither document. */
        while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0)
            text.pop_back();
        // The loop above removes surplus line ends; this adds the one that is missing. A
        // descriptor "D" and one ending in three LFs both end up as "D\n".
        if (!text.empty() && text.back() != '\n')
            text += "\n";
        text.append(ei, ei_len);
    }
    // One LF is removed, not all of them. Without an extra-info document the loop above has not
    // run, so "D\n\n" becomes "D\n".
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // The text is copied to the heap because the string object ends with this function and the
    // caller releases the answer with mox_free.
    return mox_strdup(text.c_str());
}

/* "status/fresh-relay-descs": a new descriptor and extra-info document of this relay, built
 * now and stored nowhere. */
static int fresh_relay_descs(const or_options_t *options, char **answer, const char **errmsg)
{
    if (!server_mode(options)) {
        *errmsg = "Only relays have descriptors";
        return -1;
    }
    routerinfo_t *r = nullptr;
    extrainfo_t *e = nullptr;
    // On success r is set, while e may still be null, which the call below allows for.
    if (router_build_fresh_descriptor(&r, &e) < 0) {
        *errmsg = "Error generating descriptor";
        return -1;
    }
    *answer = getinfo_join_fresh_descs(
        r->cache_info.signed_descriptor_body, r->cache_info.signed_descriptor_len,
        e ? e->cache_info.signed_descriptor_body : nullptr,
        e ? e->cache_info.signed_descriptor_len : 0);
    // Both documents belong to this function and can go now, because the joined text is a copy.
    routerinfo_free(r);
    extrainfo_free(e);
    return 0;
}

/* The relay's own status keys; errors for those that need what a client lacks. */
static int status_relay(const char *question, char **answer, const char **errmsg)
{
    // Reached for every "status/" key that getinfo_status does not handle itself; a name that is
    // not known here either leaves *answer null.
    const or_options_t *options = get_options();
    if (!strcmp(question, "status/good-server-descriptor") ||
        !strcmp(question, "status/accepted-server-descriptor")) {
        *answer = mox_strdup(directories_have_accepted_server_descriptor() ? "1" : "0");
    } else if (!strcmp(question, "status/reachability-succeeded/or")) {
        *answer = mox_strdup(check_whether_orport_reachable(options) ? "1" : "0");
    } else if (!strcmp(question, "status/reachability-succeeded/dir")) {
        *answer = mox_strdup(check_whether_dirport_reachable(options) ? "1" : "0");
    } else if (!strcmp(question, "status/reachability-succeeded")) {
        *answer = dup_printf("OR=%d DIR=%d", check_whether_orport_reachable(options) ? 1 : 0,
                             check_whether_dirport_reachable(options) ? 1 : 0);
    } else if (!strcmp(question, "status/clients-seen")) {
        *answer = geoip_get_bridge_stats_controller(time(nullptr));
        // A missing summary is reported as an error with a reason, so a controller can tell it
        // from a key that does not exist.
        if (!*answer) {
            *errmsg = "No bridge-client stats available";
            return -1;
        }
    } else if (!strcmp(question, "status/fresh-relay-descs")) {
        return fresh_relay_descs(options, answer, errmsg);
    }
    return 0;
}

// Tests its own keys first, then passes "status/version/" on by prefix and everything else to
// status_relay. A new status key must be added to one of these three functions, since the item
// table sends the whole prefix here.
static int getinfo_status(const char *question, char **answer, const char **errmsg)
{
    if (!strcmp(question, "status/circuit-established")) {
        *answer = mox_strdup(have_completed_a_circuit() ? "1" : "0");
    } else if (!strcmp(question, "status/enough-dir-info")) {
        *answer = mox_strdup(router_have_minimum_dir_info() ? "1" : "0");
    } else if (!strcmp(question, "status/bootstrap-phase")) {
        *answer = mox_strdup(control_bootstrap_last_message());
    } else if (!strcmpstart(question, "status/version/")) {
        return status_version(question, answer);
    } else {
        return status_relay(question, answer, errmsg);
    }
    return 0;
}

// The lists are built anew for each request from the current circuits and connections, so two keys
// in one request are two separate looks at the state.
int getinfo_helper_events(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg)
{
    (void)conn;
    if (!strcmp(question, "circuit-status"))
        *answer = circuit_status_list();
    else if (!strcmp(question, "stream-status"))
        *answer = stream_status_list();
    else if (!strcmp(question, "orconn-status"))
        *answer = orconn_status_list();
    else if (!strcmpstart(question, "address-mappings/"))
        *answer = address_mappings(question + strlen("address-mappings/"));
    else if (!strcmpstart(question, "status/"))
        return getinfo_status(question, answer, errmsg);
    return 0;
}

/* ---- getinfo_helper_listeners, getinfo_helper_liveness ---- */

/* The address a listener's socket is bound to as the system reports it, quoted, or its
 * configured address and port when the system cannot say. Caller frees. */
static char *describe_listener(const connection_t *conn)
{
    // sockaddr_storage has room for any address family; sslen tells the system how much it may
    // write. Clearing it first leaves a NUL after a Unix path shorter than the field.
    struct sockaddr_storage ss;
    socklen_t sslen = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    // The bound address is asked of the system because it can differ from the configured one, for
    // instance when port 0 let the system choose.
    if (getsockname(conn->s, reinterpret_cast<struct sockaddr *>(&ss), &sslen) == 0) {
        char *text = nullptr;
        if (ss.ss_family == AF_UNIX) {
            const auto *sun = reinterpret_cast<const struct sockaddr_un *>(&ss);
            text = dup_printf("unix:%s", sun->sun_path);
        } else {
            mox_addr_t addr;
            uint16_t port = 0;
            if (mox_addr_from_sockaddr(&addr, reinterpret_cast<const struct sockaddr *>(&ss),
                                       &port) == 0)
                text = mox_strdup(fmt_addrport(&addr, port));
        }
        // text is still null when the address could not be converted; control then goes on to the
        // configured address, as it does when getsockname fails.
        if (text) {
            char *quoted = esc_for_log(text);
            mox_free(text);
            return quoted;
        }
    }
    // This form is not quoted, unlike the one above, and a missing address leaves just ":port".
    return dup_printf("%s:%d", conn->address ? conn->address : "", (int)conn->port);
}

int getinfo_helper_listeners(control_connection_t *conn, const char *question, char **answer,
                             const char **errmsg)
{
    (void)conn;
    (void)errmsg;
    // Maps the end of the key to a connection type. A new kind of listener needs a row here to be
    // asked for by name.
    static const struct {
        const char *name;
        int type;
    } kinds[] = {
        {"or", CONN_TYPE_OR_LISTENER},      {"dir", CONN_TYPE_DIR_LISTENER},
        {"socks", CONN_TYPE_AP_LISTENER},   {"trans", CONN_TYPE_AP_TRANS_LISTENER},
        {"natd", CONN_TYPE_AP_NATD_LISTENER}, {"dns", CONN_TYPE_AP_DNS_LISTENER},
        {"control", CONN_TYPE_CONTROL_LISTENER},
    };
    if (strcmpstart(question, "net/listeners/"))
        return 0;
    const char *which = question + strlen("net/listeners/");
    // -1 marks a name that is not in the table; the function then returns with *answer still null
    // and the key is unrecognized.
    int type = -1;
    for (const auto &k : kinds)
        if (!strcmp(which, k.name))
            type = k.type;
    if (type < 0)
        return 0;
    smartlist_t *parts = smartlist_new();
    SMARTLIST_FOREACH_BEGIN (get_connection_array(), const connection_t *, c) {
        // Listeners that are closing or have no valid socket are left out; describe_listener needs
        // the socket for its query to the system.
        if (c->type == type && !c->marked_for_close && SOCKET_OK(c->s))
            smartlist_add(parts, describe_listener(c));
    } SMARTLIST_FOREACH_END(c);
    *answer = join_and_free(parts, " ");
    return 0;
}

int getinfo_helper_liveness(control_connection_t *conn, const char *question, char **answer,
                            const char **errmsg)
{
    (void)conn;
    (void)errmsg;
    // Asks for the state last reported to controllers, so this answer agrees with the latest
    // NETWORK_LIVENESS event.
    if (!strcmp(question, "network-liveness"))
        *answer = mox_strdup(control_get_reported_network_liveness() > 0 ? "up" : "down");
    return 0;
}

/* ---- The item table ---- */

#define ITEM(name, fn, desc) {name, getinfo_helper_##fn, desc, 0}
// The last field is the prefix flag: with 1 a question matches when it begins with name, with 0 it
// must be equal to it.
#define PREFIX(name, fn, desc) {name, getinfo_helper_##fn, desc, 1}
// Such a row has no helper and is there for "info/names" alone. The key itself is answered through
// a prefix row: "status/clients-seen" goes to the helper of "status/".
#define DOC(name, desc) {name, nullptr, desc, 0}

// The first match wins, so a prefix row hides any later row with a helper whose name begins with
// it; a more exact key must stand before such a prefix. A null description keeps a working row out
// of "info/names". fn is pasted onto getinfo_helper_, so each name must have a declared function
// of that form.
static const getinfo_item_t getinfo_items[] = {
    ITEM("version", misc, "The current version of Mox."),
    ITEM("bw-event-cache", misc, "Cached BW events for a short interval."),
    ITEM("config-file", misc, "Current location of the \"zovor\" file."),
    ITEM("config-defaults-file", misc, "Current location of the defaults file."),
    ITEM("config-text", misc, "Return the string that would be written by a saveconf command."),
    ITEM("accounting/bytes", accounting,
         "Number of bytes read/written so far in the accounting interval."),
    ITEM("accounting/bytes-left", accounting,
         "Number of bytes left to write/read so far in the accounting interval."),
    ITEM("accounting/enabled", accounting, "Is accounting currently enabled?"),
    ITEM("accounting/hibernating", accounting, "Are we hibernating or awake?"),
    ITEM("accounting/interval-start", accounting, "Time when the accounting period starts."),
    ITEM("accounting/interval-end", accounting, "Time when the accounting period ends."),
    ITEM("accounting/interval-wake", accounting, "Time to wake up in this accounting period."),
    ITEM("helper-nodes", entry_guards, nullptr),
    ITEM("entry-guards", entry_guards, "Which nodes are we using as entry guards?"),
    ITEM("fingerprint", misc, nullptr),
    PREFIX("config/", config, "Current configuration values."),
    DOC("config/names", "List of configuration options, types, and documentation."),
    DOC("config/defaults",
        "List of default values for configuration options. See also config/names"),
    ITEM("info/names", misc, "List of GETINFO options, types, and documentation."),
    ITEM("events/names", misc, "Events that the controller can ask for with SETEVENTS."),
    ITEM("signal/names", misc, "Signal names recognized by the SIGNAL command"),
    ITEM("features/names", misc, "What arguments can USEFEATURE take?"),
    PREFIX("desc/id/", dir, "Router descriptors by ID."),
    PREFIX("desc/name/", dir, "Router descriptors by nickname."),
    ITEM("desc/all-recent", dir, "All non-expired, non-superseded router descriptors."),
    ITEM("desc/all-recent-extrainfo-hack", dir, nullptr),
    PREFIX("md/id/", dir, "Microdescriptors by ID"),
    PREFIX("md/name/", dir, "Microdescriptors by name"),
    PREFIX("extra-info/digest/", dir, "Extra-info documents by digest."),
    PREFIX("hs/client/desc/id", dir, "Hidden Service descriptor in client's cache by onion."),
    PREFIX("hs/service/desc/id/", dir,
           "Hidden Service descriptor in services's cache by onion."),
    PREFIX("net/listeners/", listeners, "Bound addresses by type"),
    ITEM("ns/all", networkstatus, "Brief summary of router status (v2 directory format)"),
    PREFIX("ns/id/", networkstatus,
           "Brief summary of router status by ID (v2 directory format)."),
    PREFIX("ns/name/", networkstatus,
           "Brief summary of router status by nickname (v2 directory format)."),
    PREFIX("ns/purpose/", networkstatus,
           "Brief summary of router status by purpose (v2 directory format)."),
    PREFIX("consensus/", networkstatus, "Information about and from the ns consensus."),
    ITEM("network-status", dir, "Brief summary of router status (v1 directory format)"),
    ITEM("network-liveness", liveness, "Current opinion on whether the network is live"),
    ITEM("circuit-status", events, "List of current circuits originating here."),
    ITEM("stream-status", events, "List of current streams."),
    ITEM("orconn-status", events, "A list of current OR connections."),
    ITEM("dormant", misc, "Is Mox dormant (not building circuits because it's idle)?"),
    PREFIX("address-mappings/", events, nullptr),
    DOC("address-mappings/all", "Current address mappings."),
    DOC("address-mappings/cache", "Current cached DNS replies."),
    DOC("address-mappings/config", "Current address mappings from configuration."),
    DOC("address-mappings/control", "Current address mappings from controller."),
    PREFIX("status/", events, nullptr),
    DOC("status/circuit-established", "Whether we think client functionality is working."),
    DOC("status/enough-dir-info",
        "Whether we have enough up-to-date directory information to build circuits."),
    DOC("status/bootstrap-phase", "The last bootstrap phase status event that Mox sent."),
    DOC("status/clients-seen", "Breakdown of client countries seen by a bridge."),
    DOC("status/fresh-relay-descs",
        "A fresh relay/ei descriptor pair for Mox's current state. Not stored."),
    DOC("status/version/recommended", "List of currently recommended versions."),
    DOC("status/version/current", "Status of the current version."),
    DOC("status/version/num-versioning", "Number of versioning authorities."),
    DOC("status/version/num-concurring",
        "Number of versioning authorities agreeing on the status of the current version"),
    ITEM("address", misc, "IP address of this Mox host, if we can guess it."),
    ITEM("traffic/read", misc, "Bytes read since the process was started."),
    ITEM("traffic/written", misc, "Bytes written since the process was started."),
    ITEM("process/pid", misc, "Process id belonging to the main mox process."),
    ITEM("process/uid", misc, "User id running the mox process."),
    ITEM("process/user", misc, "Username under which the mox process is running."),
    ITEM("process/descriptor-limit", misc, "File descriptor limit."),
    ITEM("limits/max-mem-in-queues", misc, "Actual limit on memory in queues"),
    ITEM("dir-usage", misc, "Breakdown of bytes transferred over DirPort."),
    PREFIX("desc-annotations/id/", dir, "Router annotations by hexdigest."),
    PREFIX("dir/server/", dir, "Router descriptors as retrieved from a DirPort."),
    PREFIX("dir/status/", dir, "v2 networkstatus docs as retrieved from a DirPort."),
    ITEM("dir/status-vote/current/consensus", dir,
         "v3 Networkstatus consensus as retrieved from a DirPort."),
    ITEM("exit-policy/default", policies,
         "The default value appended to the configured exit policy."),
    ITEM("exit-policy/reject-private/default", policies,
         "The default rules appended to the configured exit policy by ExitPolicyRejectPrivate."),
    ITEM("exit-policy/reject-private/relay", policies,
         "The relay-specific rules appended to the configured exit policy by "
         "ExitPolicyRejectPrivate."),
    ITEM("exit-policy/full", policies, "The entire exit policy of this relay"),
    ITEM("exit-policy/ipv4", policies, "IPv4 parts of exit policy"),
    ITEM("exit-policy/ipv6", policies, "IPv6 parts of exit policy"),
    PREFIX("ip-to-country/", geoip, "Perform a GEOIP lookup"),
    ITEM("onions/current", onions, "Onion services owned by the current control connection."),
    ITEM("onions/detached", onions, "Onion services detached from the control connection."),
};
// A row that is added or removed must be counted here too, or the build stops.
static_assert(sizeof(getinfo_items) / sizeof(getinfo_items[0]) == 80,
              "every GETINFO key of the protocol has a row");

#undef ITEM
#undef PREFIX
#undef DOC

// Gives out the table itself, not a copy: it is static and constant, and the caller must not free
// it. n_out must not be null.
const getinfo_item_t *getinfo_items_table(int *n_out)
{
    *n_out = (int)(sizeof(getinfo_items) / sizeof(getinfo_items[0]));
    return getinfo_items;
}

// Returns -1 for an error, with *errmsg if the helper gave one, and 0 otherwise. Both outputs are
// cleared first, because the helpers set them in some cases only and the caller reads the null
// values as "not recognized" and "no message".
int handle_getinfo_helper(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg)
{
    *answer = nullptr;
    *errmsg = nullptr;
    for (const auto &item : getinfo_items) {
        // Documentation rows are passed over so that they cannot match a question and have their
        // null helper called.
        if (!item.fn)
            continue;
        const int match = item.is_prefix ? !strcmpstart(question, item.varname)
                                         : !strcmp(question, item.varname);
        // The search ends at the first match even when that helper leaves *answer null; later rows
        // are not tried.
        if (match)
            return item.fn(conn, question, answer, errmsg) < 0 ? -1 : 0;
    }
    return 0;
}

/* Writes the gathered answers (key, answer pairs) and the final "250 OK". */
static void getinfo_write_answers(control_connection_t *conn, const smartlist_t *answers)
{
    // Keys stand at even places and their answers right behind them, so the loop moves on by two.
    for (int i = 0; i + 1 < smartlist_len(answers); i += 2) {
        const char *key = static_cast<const char *>(smartlist_get(answers, i));
        const char *val = static_cast<const char *>(smartlist_get(answers, i + 1));
        // An answer on one line goes out as "250-key=value". One with a CR or LF would break that
        // line format, so it is sent as "250+key=" followed by a data block.
        if (!strpbrk(val, "\r\n")) {
            connection_printf_to_buf(conn, "250-%s=%s\r\n", key, val);
            continue;
        }
        char *block = nullptr;
        const size_t n = write_escaped_data(val, strlen(val), &block);
        connection_printf_to_buf(conn, "250+%s=\r\n", key);
        // The block is written by its length and not through a format, so its size and any percent
        // signs in it do not matter.
        connection_write_to_buf(block, n, TO_CONN(conn));
        mox_free(block);
    }
    // The space after 250 marks the last line of the reply; it is also sent when no key was asked
    // for.
    connection_write_str_to_buf("250 OK\r\n", conn);
}

// Always returns 0: errors with a key are told to the controller in the reply and not to the
// caller.
int handle_control_getinfo(control_connection_t *conn, uint32_t len, const char *body)
{
    smartlist_t *keys = getargs_helper("GETINFO", conn, body, len, 0, -1);
    smartlist_t *answers = smartlist_new();
    smartlist_t *unrecognized = smartlist_new();
    // Set when a 551 line has gone out; it stops the two kinds of reply below, so a request does
    // not get a second one.
    int failed = 0;
    SMARTLIST_FOREACH_BEGIN (keys, char *, key) {
        char *answer = nullptr;
        const char *errmsg = nullptr;
        // The first failing key ends the whole request. Answers gathered so far are freed unsent,
        // and the keys after it are not looked at.
        if (handle_getinfo_helper(conn, key, &answer, &errmsg) < 0) {
            connection_printf_to_buf(conn, "551 %s\r\n", errmsg ? errmsg : "Internal error");
            mox_free(answer);
            failed = 1;
            break;
        }
        if (!answer) {
            // The key is borrowed here and still belongs to keys, so keys must be freed after the
            // messages below are written.
            smartlist_add(unrecognized, key);
        } else {
            // The key is copied because free_strings frees everything in answers, and the original
            // is freed with keys. The answer itself is handed over without a copy.
            smartlist_add(answers, mox_strdup(key));
            smartlist_add(answers, answer);
        }
    } SMARTLIST_FOREACH_END(key);
    // One unrecognized key is enough to hold back all answers, but every such key is named. For
    // three keys the lines begin with "552-", "552-" and "552 ", where the space marks the last.
    if (!failed && smartlist_len(unrecognized)) {
        const int n = smartlist_len(unrecognized);
        for (int i = 0; i < n; ++i)
            connection_printf_to_buf(conn, "552%cUnrecognized key \"%s\"\r\n",
                                     i + 1 < n ? '-' : ' ',
                                     static_cast<const char *>(smartlist_get(unrecognized, i)));
    } else if (!failed) {
        getinfo_write_answers(conn, answers);
    }
    // Frees the list alone, since its strings are freed with keys; free_strings here would free
    // them twice.
    smartlist_free(unrecognized);
    free_strings(answers);
    free_strings(keys);
    return 0;
}
