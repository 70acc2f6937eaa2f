/*
 * Turns the gap between what the consensus names and what the process holds into directory
 * requests. The update functions drop entries that are held, already being fetched or not yet due,
 * and collect the remaining digests as pointers into the records that name them. Server
 * descriptors then pass through launch_descriptor_downloads, which may put off a small batch and
 * chooses the batch size, while extra-info documents go straight to initiate_descriptor_downloads.
 * Pending fetches are found by decoding the resource strings of open connections, so the encoder
 * and the decoder here must agree. Two static timestamps pace the launches, and the resets clear
 * the failure records that hold entries back.
 */
#include "or/nodelist/desc_download.h"

#include <cstring>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_format.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/dir_roles.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/download_status_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/download_status.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/periodic.h"
#include "or/mox_cert.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/nodelist/dir_resource.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/nodelist_hooks.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/nodelist/vote_routerstatus_st.h"

/* When descriptor requests were last launched. */
static time_t last_descriptor_download_attempted = 0;
/* When a relay without a configured address last fetched a descriptor to learn it. */
static time_t last_dummy_download = 0;
/* A relay without a configured address fetches at least this often, to learn its address from
 * the answers. */
constexpr time_t DUMMY_DOWNLOAD_INTERVAL = 20 * 60;

// The value is the now handed to the last launch that got as far as sending. A round that had
// nothing to request or was put off leaves it alone, and so do extra-info requests, which bypass
// launch_descriptor_downloads.
time_t descriptor_download_last_attempted(void)
{
    return last_descriptor_download_attempted;
}

/* ---- Pending downloads ---- */

void list_pending_downloads(digestmap_t *result, digest256map_t *result256, int purpose,
                            const char *prefix)
{
    // One map is enough, and when both are given only result is filled.
    mox_assert(result || result256);
    const size_t p_len = strlen(prefix);
    // These flags must mirror the encoding in initiate_descriptor_downloads: base64 of 32 bytes
    // for microdescriptors, hex of 20 bytes for the others. A mismatch would make pending digests
    // look missing, and they would be requested again.
    const int flags = purpose == DIR_PURPOSE_FETCH_MICRODESC
                          ? SPLIT_DECODE_BASE64 | SPLIT_DIGEST256
                          : SPLIT_DECODE_HEX;
    smartlist_t *digests = smartlist_new();
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array())) {
        // A connection already marked for close does not count as pending, so its digests can be
        // asked for anew. The type test also has to come before the downcast to a directory
        // connection below.
        if (conn->type != CONN_TYPE_DIR || conn->purpose != purpose || conn->marked_for_close)
            continue;
        const char *resource = TO_DIR_CONN(conn)->requested_resource;
        // Requests of the same purpose for something else, such as "authority.z", lack the prefix
        // and are passed over. For "d/" decoding starts two characters in, at the first digest.
        if (resource && !strcmpstart(resource, prefix))
            (void)dir_split_resource_into_fingerprints(resource + p_len, digests, nullptr, flags);
    }
    for (char *d : smartlist_items<char>(digests)) {
        // The value 1 is only a mark for presence and owns nothing, which is why the callers here
        // free their maps with a null free function. A digest found in two requests simply sets
        // the same key twice.
        if (result)
            digestmap_set(result, d, (void *)1);
        else
            digest256map_set(result256, reinterpret_cast<const uint8_t *>(d), (void *)1);
        mox_free(d);
    }
    smartlist_free(digests);
}

void list_pending_microdesc_downloads(digest256map_t *result256)
{
    // The null result sends the 32-byte digests into the second map.
    list_pending_downloads(nullptr, result256, DIR_PURPOSE_FETCH_MICRODESC, "d/");
}

/* ---- Requests ---- */

/* The most digests one request of the purpose carries. */
static int max_dl_per_request(const or_options_t *options, int purpose)
{
    // The tunnelled limit is tested first and replaces the limit of each kind, so microdescriptors
    // too may then go 500 to a request instead of 90.
    if (directory_must_use_begindir(options))
        return MAX_DL_PER_REQUEST_TUNNELLED;
    return purpose == DIR_PURPOSE_FETCH_MICRODESC ? MAX_MICRODESC_DL_PER_REQUEST
                                                  : MAX_DL_PER_REQUEST;
}

// Encodes one slice of raw digests as text, joins them into a single "d/....z" resource and starts
// one fetch for it. The digest list is only read; the encoded parts, the joined list and the
// resource string are temporary and freed here.
void initiate_descriptor_downloads(const routerstatus_t *source, int purpose, smartlist_t *digests,
                                   int lo, int hi, int pds_flags)
{
    const int microdesc = purpose == DIR_PURPOSE_FETCH_MICRODESC;
    // Callers step through a list by batch size without trimming the last range. With 10 digests
    // in batches of 4 the ranges are 0 to 4, 4 to 8 and 8 to 12, and the last is cut to 10 here.
    if (lo < 0)
        lo = 0;
    if (hi > smartlist_len(digests))
        hi = smartlist_len(digests);
    // An empty or reversed range sends nothing; otherwise a resource without any digest would be
    // requested.
    if (hi <= lo)
        return;
    smartlist_t *parts = smartlist_new();
    for (int i = lo; i < hi; ++i) {
        const char *d = smartlist_get_as<const char>(digests, i);
        char *enc;
        // The digests are raw bytes that may contain zeros, so they are encoded by their fixed
        // length and never treated as strings.
        if (microdesc) {
            enc = static_cast<char *>(mox_malloc(BASE64_DIGEST256_LEN + 1));
            digest256_to_base64(enc, d);
        } else {
            enc = static_cast<char *>(mox_malloc(HEX_DIGEST_LEN + 1));
            base16_encode(enc, HEX_DIGEST_LEN + 1, d, DIGEST_LEN);
        }
        smartlist_add(parts, enc);
    }
    // The plus sign belongs to the base64 alphabet, so it could not separate base64 digests
    // without ambiguity; hex has no such clash.
    char *list = smartlist_join_strings(parts, microdesc ? "-" : "+", 0, nullptr);
    char *resource = nullptr;
    // Two hex digests A and B give "d/A+B.z". The leading "d/" is the prefix that
    // list_pending_downloads is later asked to look for, which is how this request becomes visible
    // as pending.
    mox_asprintf(&resource, "d/%s.z", list);
    nodelist_fetch(source, (uint8_t)purpose, ROUTER_PURPOSE_GENERAL, resource, pds_flags,
                   DL_WANT_ANY_DIRSERVER);
    mox_free(resource);
    mox_free(list);
    SMARTLIST_FOREACH(parts, char *, p, mox_free(p));
    smartlist_free(parts);
}

// Decides first whether a launch is worthwhile now, then how many digests go in a request, then
// sends the slices. Both early returns leave the timestamp unchanged, so waiting time keeps adding
// up across calls.
void launch_descriptor_downloads(int purpose, smartlist_t *downloadable,
                                 const routerstatus_t *source, time_t now)
{
    const or_options_t *options = get_options();
    const int fetch_microdesc = purpose == DIR_PURPOSE_FETCH_MICRODESC;
    // Extra-info fetches are not accepted here; their function calls initiate_descriptor_downloads
    // itself.
    mox_assert(fetch_microdesc || purpose == DIR_PURPOSE_FETCH_SERVERDESC);
    const char *descname = fetch_microdesc ? "microdesc" : "routerdesc";
    const int n = smartlist_len(downloadable);
    if (!n)
        return;
    // Processes that fetch directory information early skip the waiting rule and launch even for a
    // single digest.
    if (!directory_fetches_dir_info_early(options)) {
        // With 15 digests the launch can be put off, with 16 it goes ahead at once.
        if (n >= MAX_DL_TO_DELAY) {
            log_debug(LD_DIR, "There are enough downloadable %ss to launch requests.", descname);
        } else {
            /* A few descriptors are not worth a request each time one goes missing. */
            if (last_descriptor_download_attempted + options->TestingClientMaxIntervalWithoutRequest >
                now)
                return;
            // Zero means that nothing was launched yet or that a reset cleared the time.
            // Subtracting it would log a meaningless number of seconds, so that case has its own
            // message.
            if (last_descriptor_download_attempted)
                log_info(LD_DIR,
                         "There are not many downloadable %ss, but we've been waiting long "
                         "enough (%d seconds). Downloading.",
                         descname, (int)(now - last_descriptor_download_attempted));
            else
                log_info(LD_DIR,
                         "There are not many downloadable %ss, but we haven't tried downloading "
                         "descriptors recently. Downloading.",
                         descname);
        }
    }

    int pds_flags = PDS_RETRY_IF_NONE;
    if (!authdir_mode_any_nonhidserv(options))
        pds_flags |= fetch_microdesc ? PDS_NO_EXISTING_MICRODESC_FETCH
                                     : PDS_NO_EXISTING_SERVERDESC_FETCH;
    // Division rounded up, so that the digests fit in three requests: 10 digests give (10 + 2) / 3
    // = 4, sent as 4, 4 and 2.
    int n_per_request = (n + MIN_REQUESTS - 1) / MIN_REQUESTS;
    const int max_per_request = max_dl_per_request(options, purpose);
    // The upper limit can raise the number of requests above three: 600 server descriptors give
    // 200 each, cut to 96 when not tunnelled, and so seven requests.
    if (n_per_request > max_per_request)
        n_per_request = max_per_request;
    // The lower limit can reduce the number of requests: 5 digests give 2 each, raised to 4, and
    // so two requests of 4 and 1.
    if (n_per_request < MIN_DL_PER_REQUEST)
        n_per_request = MIN_DL_PER_REQUEST;
    const char *req_plural = n_per_request < n ? "s" : "";
    const char *rtr_plural = (n > 1 || n_per_request < n) ? "s" : "";
    log_info(LD_DIR, "Launching %d request%s for %d %s%s, %d at a time",
             (n + n_per_request - 1) / n_per_request, req_plural, n, descname, rtr_plural,
             n_per_request);
    // Sorting comes before slicing, so the same set of digests is cut into the same requests
    // whatever order it was collected in. This reorders the caller's list.
    smartlist_sort_digests(downloadable);
    for (int i = 0; i < n; i += n_per_request)
        initiate_descriptor_downloads(source, purpose, downloadable, i, i + n_per_request,
                                      pds_flags);
    // Recorded only once the requests have been handed over; the waiting rule above and the
    // address fetch in update_all_descriptor_downloads both measure from it.
    last_descriptor_download_attempted = now;
}

/* ---- Server descriptors ---- */

/* A descriptor of sd's stored text, which moves into it from sd; sd leaves the old
 * descriptors. Null after a warning when the text does not parse. */
static routerinfo_t *routerlist_reparse_old(routerlist_t *rl, signed_descriptor_t *sd)
{
    // The text is taken with its annotations, so the end given to the parser is the sum of both
    // lengths.
    const char *body = signed_descriptor_get_annotations(sd);
    if (!body)
        return nullptr;
    routerinfo_t *ri = router_parse_entry_from_string(
        body, body + sd->signed_descriptor_len + sd->annotations_len, 0, 1, nullptr, nullptr);
    // A failure up to this point has not touched sd, which keeps its text and its place among the
    // old descriptors.
    if (!ri)
        return nullptr;
    /* The stored head brings its own copy of the certificate, parsed from the same text, over
     * the one just parsed: that one is freed, or kept when the head has none. */
    mox_cert_t *parsed_cert = ri->cache_info.signing_key_cert;
    signed_descriptor_move(&ri->cache_info, sd);
    if (ri->cache_info.signing_key_cert)
        mox_cert_free(parsed_cert);
    else
        ri->cache_info.signing_key_cert = parsed_cert;
    // This comes last because the steps above still read sd and its text.
    routerlist_remove_old(rl, sd, -1);
    return ri;
}

// Puts each listed entry through a chain of tests, where the first that applies counts it and ends
// its turn. Only entries that pass them all become downloadable, so the order of the tests decides
// under which number an entry appears in the log.
void update_consensus_router_descriptor_downloads(time_t now, int is_vote,
                                                  networkstatus_t *consensus)
{
    const or_options_t *options = get_options();
    // A null consensus is accepted and does nothing, so callers can pass on the result of a lookup
    // without testing it.
    if (!consensus || directory_too_idle_to_fetch_descriptors(options, now))
        return;
    const routerstatus_t *source = nullptr;
    // A vote's descriptors are requested from its own authority, found through the first voter
    // entry. If that lookup fails, source stays null and the directory client chooses a server
    // instead.
    if (is_vote) {
        const auto *voter = smartlist_len(consensus->voters)
                                ? smartlist_get_as<const networkstatus_voter_info_t>(
                                      consensus->voters, 0)
                                : nullptr;
        const dir_server_t *ds =
            voter ? trusteddirserver_get_by_v3_auth_digest(voter->identity_digest) : nullptr;
        if (ds)
            source = &ds->fake_status;
        else
            log_warn(LD_DIR, "couldn't lookup source from vote?");
    }
    const int authdir = authdir_mode(options);
    int n_delayed = 0, n_have = 0, n_would_reject = 0, n_wouldnt_use = 0, n_inprogress = 0,
        n_in_oldrouters = 0;
    // Collected once before the loop, so the connections are not scanned again for each entry.
    digestmap_t *pending = digestmap_new();
    list_pending_downloads(pending, nullptr, DIR_PURPOSE_FETCH_SERVERDESC, "d/");
    smartlist_t *downloadable = smartlist_new();
    smartlist_t *no_longer_old = smartlist_new();
    for (void *entry : smartlist_items<void>(consensus->routerstatus_list)) {
        // In a vote the list elements are larger records with the status inside them, so is_vote
        // must match the kind of document passed in.
        routerstatus_t *rs = is_vote ? &static_cast<vote_routerstatus_t *>(entry)->status
                                     : static_cast<routerstatus_t *>(entry);
        if (signed_descriptor_t *sd = router_get_by_descriptor_digest(rs->descriptor_digest)) {
            ++n_have;
            const routerinfo_t *ri = router_get_by_id_digest(rs->identity_digest);
            // The lookup by descriptor digest also finds old descriptors. It is the current one
            // only if the relay's identity leads to a descriptor with the same digest.
            if (!ri || !fast_memeq(ri->cache_info.signed_descriptor_digest,
                                   sd->signed_descriptor_digest, DIGEST_LEN)) {
                /* Held, but as an old descriptor: it becomes current again below. */
                smartlist_add(no_longer_old, sd);
                ++n_in_oldrouters;
            }
            continue;
        }
        if (digestmap_get(pending, rs->descriptor_digest)) {
            ++n_inprogress;
            continue;
        }
        // An entry whose earlier attempts failed is left alone until its own download status says
        // it is due again.
        if (!download_status_is_ready(&rs->dl_status, now,
                                      options->TestingDescriptorMaxDownloadTries)) {
            ++n_delayed;
            continue;
        }
        if (authdir && nodelist_dirauth_would_reject_router(rs)) {
            ++n_would_reject;
            continue;
        }
        // A process that caches directory information wants descriptors whether or not it would
        // use the relay itself; others ask only for relays they would use.
        if (!directory_caches_dir_info(options) && !client_would_use_router(rs, now, options)) {
            ++n_wouldnt_use;
            continue;
        }
        // Source is tested because its nickname is logged. The old time buffer is filled only for
        // a known relay, and the message reads it only in that case.
        if (is_vote && source) {
            char time_bufnew[ISO_TIME_LEN + 1], time_bufold[ISO_TIME_LEN + 1];
            const routerinfo_t *oldrouter = router_get_by_id_digest(rs->identity_digest);
            format_iso_time(time_bufnew, rs->published_on);
            if (oldrouter)
                format_iso_time(time_bufold, oldrouter->cache_info.published_on);
            log_info(LD_DIR, "Learned about %s (%s vs %s) from %s's vote (%s)",
                     routerstatus_describe(rs), time_bufnew, oldrouter ? time_bufold : "none",
                     source->nickname, oldrouter ? "known" : "unknown");
        }
        // The list borrows a pointer into the consensus entry, so the consensus has to stay in
        // place until the requests are built below.
        smartlist_add(downloadable, rs->descriptor_digest);
    }

    // Authorities that handle general descriptors leave these among the old ones and only count
    // them.
    if (!authdir_mode_handles_descs(options, ROUTER_PURPOSE_GENERAL) &&
        smartlist_len(no_longer_old)) {
        routerlist_t *rl = router_get_routerlist();
        log_info(LD_DIR,
                 "%d router descriptors listed in consensus are currently in old_routers; making "
                 "them current.",
                 smartlist_len(no_longer_old));
        for (signed_descriptor_t *sd : smartlist_items<signed_descriptor_t>(no_longer_old)) {
            routerinfo_t *ri = routerlist_reparse_old(rl, sd);
            // One stored text that does not parse costs only that relay; the loop goes on with the
            // others.
            if (!ri) {
                log_warn(LD_BUG, "Failed to re-parse a router.");
                continue;
            }
            const char *msg = nullptr;
            const was_router_added_t r = router_add_to_routerlist(ri, &msg, 1, 0);
            // Only a result classed as outdated is reported here; other outcomes pass without a
            // message.
            if (WRA_WAS_OUTDATED(r))
                log_warn(LD_DIR, "Couldn't add re-parsed router: %s", msg ? msg : "???");
        }
        routerlist_assert_ok(rl);
    }

    log_info(LD_DIR,
             "%d router descriptors downloadable. %d delayed; %d present (%d of those were in "
             "old_routers); %d would_reject; %d wouldnt_use; %d in progress.",
             smartlist_len(downloadable), n_delayed, n_have, n_in_oldrouters, n_would_reject,
             n_wouldnt_use, n_inprogress);
    launch_descriptor_downloads(DIR_PURPOSE_FETCH_SERVERDESC, downloadable, source, now);

    // The map values are marks and the lists hold borrowed pointers, so only the containers are
    // freed.
    digestmap_free(pending, nullptr);
    smartlist_free(downloadable);
    smartlist_free(no_longer_old);
}

void update_router_descriptor_downloads(time_t now)
{
    const or_options_t *options = get_options();
    if (should_delay_dir_fetches(options, nullptr))
        return;
    if (!we_fetch_router_descriptors(options))
        return;
    update_consensus_router_descriptor_downloads(
        now, 0, networkstatus_get_reasonably_live_consensus(now, FLAV_NS));
}

void update_all_descriptor_downloads(time_t now)
{
    const or_options_t *options = get_options();
    // This gate also covers the address fetch below, which makes no check of its own.
    if (options->DisableNetwork)
        return;
    update_router_descriptor_downloads(now);
    update_microdesc_downloads(now);
    /* A relay that does not know its address learns it from the headers of directory answers,
     * so it must ask something now and then. */
    if (server_mode(options) && !options->Address &&
        last_descriptor_download_attempted + DUMMY_DOWNLOAD_INTERVAL < now &&
        last_dummy_download + DUMMY_DOWNLOAD_INTERVAL < now) {
        // The fetch below does not move last_descriptor_download_attempted, so without this time
        // it would be repeated on each call. Both times must be more than 1200 seconds old: with
        // the later one at 1000, the fetch is due from 2201.
        last_dummy_download = now;
        nodelist_fetch(nullptr, DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_GENERAL,
                       "authority.z", PDS_RETRY_IF_NONE, DL_WANT_ANY_DIRSERVER);
    }
}

/* ---- Extra-info documents ---- */

void update_extrainfo_downloads(time_t now)
{
    const or_options_t *options = get_options();
    if (!options->DownloadExtraInfo)
        return;
    if (should_delay_dir_fetches(options, nullptr))
        return;
    // Extra-info documents wait until the process has its minimum of directory information.
    if (!router_have_minimum_dir_info())
        return;
    routerlist_t *rl = router_get_routerlist();
    digestmap_t *pending = digestmap_new();
    list_pending_downloads(pending, nullptr, DIR_PURPOSE_FETCH_EXTRAINFO, "d/");
    smartlist_t *wanted = smartlist_new();
    int n_no_ei = 0, n_have = 0, n_delay = 0, n_pending = 0, n_bogus[2] = {0, 0};
    // Pass 0 covers the current descriptors and pass 1 the old ones; the same number picks the
    // counter in n_bogus.
    for (int old_routers = 0; old_routers < 2; ++old_routers) {
        const smartlist_t *lst = old_routers ? rl->old_routers : rl->routers;
        for (int i = 0; i < smartlist_len(lst); ++i) {
            // Old descriptors are listed directly, while a current one is the head inside its
            // routerinfo_t.
            signed_descriptor_t *sd =
                old_routers ? smartlist_get_as<signed_descriptor_t>(lst, i)
                            : &smartlist_get_as<routerinfo_t>(lst, i)->cache_info;
            if (sd->is_extrainfo)
                continue;
            /* Without the relay's current descriptor its signature could not be checked. */
            if (old_routers && !router_get_by_id_digest(sd->identity_digest))
                continue;
            if (sd->extrainfo_is_bogus)
                continue;
            const char *d = sd->extra_info_digest;
            // A zero digest is counted as a descriptor without an extra-info document, and nothing
            // is requested for it.
            if (mox_digest_is_zero(d)) {
                ++n_no_ei;
                continue;
            }
            if (extrainfo_get_by_descriptor_digest(d)) {
                ++n_have;
                continue;
            }
            // This schedule belongs to the extra-info document and is separate from the one kept
            // in the consensus entry for the descriptor itself.
            if (!download_status_is_ready(&sd->ei_dl_status, now,
                                          options->TestingDescriptorMaxDownloadTries)) {
                ++n_delay;
                continue;
            }
            if (digestmap_get(pending, d)) {
                ++n_pending;
                continue;
            }
            // The map from extra-info digest to descriptor must lead back to this very record. If
            // several descriptors name the same digest, only the one in the map can request it, so
            // the digest enters the list once.
            const signed_descriptor_t *sd2 = router_get_by_extrainfo_digest(d);
            if (sd2 != sd) {
                const char *list_name = old_routers ? "old_routers" : "routers";
                char d1[HEX_DIGEST_LEN + 1], d3[HEX_DIGEST_LEN + 1];
                base16_encode(d1, sizeof(d1), sd->identity_digest, DIGEST_LEN);
                base16_encode(d3, sizeof(d3), sd->extra_info_digest, DIGEST_LEN);
                if (sd2) {
                    // Four separate buffers are needed because the one message below prints all
                    // four values.
                    char d2[HEX_DIGEST_LEN + 1], d4[HEX_DIGEST_LEN + 1];
                    base16_encode(d2, sizeof(d2), sd2->identity_digest, DIGEST_LEN);
                    base16_encode(d4, sizeof(d4), sd2->extra_info_digest, DIGEST_LEN);
                    log_info(LD_DIR,
                             "Found an entry in %s with mismatched router_get_by_extrainfo_digest() "
                             "value. This has ID %s but the entry in the map has ID %s. This has "
                             "EI digest %s and the entry in the map has EI digest %s.",
                             list_name, d1, d2, d3, d4);
                } else {
                    log_info(LD_DIR,
                             "Found an entry in %s with NULL router_get_by_extrainfo_digest() "
                             "value. This has ID %s and EI digest %s.",
                             list_name, d1, d3);
                }
                ++n_bogus[old_routers];
                continue;
            }
            // The cast only suits the list's element type; the digest is read, not changed, when
            // the request is built.
            smartlist_add(wanted, const_cast<char *>(d));
        }
    }
    log_info(LD_DIR,
             "Extrainfo download status: %d router with no ei, %d with present ei, %d delaying, "
             "%d pending, %d downloadable, %d bogus in routers, %d bogus in old_routers",
             n_no_ei, n_have, n_delay, n_pending, smartlist_len(wanted), n_bogus[0], n_bogus[1]);
    // Unlike server descriptors, these are asked for in random order.
    smartlist_shuffle(wanted);
    const int max_per_request = max_dl_per_request(options, DIR_PURPOSE_FETCH_EXTRAINFO);
    // No waiting rule and no minimum apply here. With a limit of 96, 200 digests go out as 96, 96
    // and 8.
    for (int i = 0; i < smartlist_len(wanted); i += max_per_request)
        initiate_descriptor_downloads(nullptr, DIR_PURPOSE_FETCH_EXTRAINFO, wanted, i,
                                      i + max_per_request,
                                      PDS_RETRY_IF_NONE | PDS_NO_EXISTING_SERVERDESC_FETCH);
    smartlist_free(wanted);
    digestmap_free(pending, nullptr);
}

/* ---- Resets ---- */

void router_reset_descriptor_download_failures(void)
{
    networkstatus_reset_download_failures();
    // With zero here, even a few missing descriptors are requested at the next chance instead of
    // waiting out the interval.
    last_descriptor_download_attempted = 0;
    // If there is no router list yet, none is created just to be reset.
    routerlist_t *rl = router_get_routerlist_if_exists();
    if (!rl)
        return;
    // The extra-info schedules live in the descriptors, current and old, so both lists are walked
    // in addition to the reset above.
    for (routerinfo_t *ri : smartlist_items<routerinfo_t>(rl->routers))
        download_status_reset(&ri->cache_info.ei_dl_status);
    for (signed_descriptor_t *sd : smartlist_items<signed_descriptor_t>(rl->old_routers))
        download_status_reset(&sd->ei_dl_status);
}

void routerlist_retry_directory_downloads(time_t now)
{
    (void)now;
    // The failures are cleared before rescheduling, so that the next round no longer finds entries
    // held back by them.
    router_reset_status_download_failures();
    router_reset_descriptor_download_failures();
    reschedule_directory_downloads();
}

// Countries are resolved ahead of use in both the router sets and the nodes, so both have to be
// refreshed for matches to agree with the new tables.
void refresh_all_country_info(void)
{
    const or_options_t *options = get_options();
    // A set that is not configured is null and is skipped.
    if (options->EntryNodes)
        routerset_refresh_countries(options->EntryNodes);
    if (options->ExitNodes)
        routerset_refresh_countries(options->ExitNodes);
    if (options->ExcludeNodes)
        routerset_refresh_countries(options->ExcludeNodes);
    if (options->ExcludeExitNodes)
        routerset_refresh_countries(options->ExcludeExitNodes);
    // The union is a set of its own, so refreshing the two sets above does not update it.
    if (options->ExcludeExitNodesUnion_)
        routerset_refresh_countries(options->ExcludeExitNodesUnion_);
    nodelist_refresh_countries();
}
