/*
 * Carries the latest consensus into the router list and answers control-port questions about it.
 * Descriptors the consensus still lists get a later last_listed_as_valid_until, first in the
 * current list and then in the old one, and the running version is compared with the recommended
 * ones. Two static flags keep the version messages from repeating until
 * networkstatus_reset_warnings clears them. The control-port half turns consensus entries, or
 * entries built on the spot from descriptors, into text the caller frees, and the bridge status
 * file reuses that text.
 */
#include "or/nodelist/networkstatus_update.h"

#include <cstring>

#include "common/binascii.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/nodelist_hooks.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/nodelist/versions.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

// Once this is set, the whole version check is skipped, while the flag below mutes only the
// newer-than-recommended notice.
static int have_warned_about_old_version = 0;
static int have_warned_about_new_version = 0;

/* ---- Descriptors from the consensus ---- */

void routers_update_status_from_consensus_networkstatus(smartlist_t *routers, int reset_failures)
{
    networkstatus_t *ns = networkstatus_get_latest_consensus();
    if (!ns || !smartlist_len(ns->routerstatus_list))
        return;
    const int authdir = authdir_mode_v3(get_options());
    // The merge below needs both lists in ascending identity order, and the consensus list is kept
    // that way. This reorders the caller's list in place, so positions stored elsewhere go stale.
    routers_sort_by_identity(routers);
    const smartlist_t *rsl = ns->routerstatus_list;
    int i = 0, j = 0;
    // A merge of two sorted lists, in one pass. With consensus identities A, C and routers A, A,
    // B, both A routers match entry 0, B moves i on to C, and C then moves j past the end.
    // Advancing i on a match would make the second A miss its entry.
    while (i < smartlist_len(rsl) && j < smartlist_len(routers)) {
        routerstatus_t *rs = smartlist_get_as<routerstatus_t>(rsl, i);
        routerinfo_t *router = smartlist_get_as<routerinfo_t>(routers, j);
        const int cmp =
            fast_memcmp(rs->identity_digest, router->cache_info.identity_digest, DIGEST_LEN);
        if (cmp < 0) {
            ++i;
            continue;
        }
        if (cmp > 0) {
            ++j;
            continue;
        }
        // A matching identity is not enough: the consensus must list this very descriptor, not
        // another one of the same relay. The time only moves forward, so an older consensus cannot
        // shorten it.
        if (fast_memeq(rs->descriptor_digest, router->cache_info.signed_descriptor_digest,
                       DIGEST_LEN) &&
            ns->valid_until > router->cache_info.last_listed_as_valid_until)
            router->cache_info.last_listed_as_valid_until = ns->valid_until;
        if (authdir) {
            // Only a router that is not the object already held under its identity gets a new
            // verdict. For one that is already held, the flag keeps its value.
            const routerinfo_t *old_router =
                router_get_mutable_by_digest(router->cache_info.identity_digest);
            if (old_router != router)
                router->needs_retest_if_added =
                    nodelist_dirauth_should_launch_reachability_test(router, old_router);
        }
        // This acts on the consensus entry, not the router, and happens on an identity match even
        // if the descriptor digests differ.
        if (reset_failures)
            download_status_reset(&rs->dl_status);
        /* Several descriptors of one relay may be in the list: each meets the same entry. */
        ++j;
    }
    router_dir_info_changed();
}

void signed_descs_update_status_from_consensus_networkstatus(smartlist_t *descs)
{
    // Each record is looked up by descriptor digest instead of merged, so descs may be in any
    // order and keeps it.
    networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
    if (!ns)
        return;
    for (signed_descriptor_t *d : smartlist_items<signed_descriptor_t>(descs)) {
        if (router_get_consensus_status_by_descriptor_digest(ns, d->signed_descriptor_digest) &&
            ns->valid_until > d->last_listed_as_valid_until)
            d->last_listed_as_valid_until = ns->valid_until;
    }
}

void routers_update_all_from_networkstatus(time_t now, int dir_version)
{
    networkstatus_t *consensus = networkstatus_get_reasonably_live_consensus(now, FLAV_NS);
    if (!consensus || dir_version < 3)
        return;
    routerlist_t *rl = router_get_routerlist();
    // Passing 0 leaves the download failure counts of the entries as they are.
    routers_update_status_from_consensus_networkstatus(rl->routers, 0);
    // The call above may have sorted the list, so each stored index is rewritten to the router's
    // present position. This has to follow the sort.
    for (int i = 0; i < smartlist_len(rl->routers); ++i)
        smartlist_get_as<routerinfo_t>(rl->routers, i)->cache_info.routerlist_index = i;
    signed_descs_update_status_from_consensus_networkstatus(rl->old_routers);

    if (have_warned_about_old_version)
        return;
    const int is_server = server_mode(get_options());
    const char *recommended = is_server ? consensus->server_versions : consensus->client_versions;
    // The version lists may be null, and this pointer goes into the comparison and into %s formats
    // below.
    if (!recommended)
        recommended = "";
    const version_status_t status = mox_version_is_obsolete(get_short_version(), recommended);
    const char *reason = nullptr;
    if (status == VS_RECOMMENDED) {
        log_info(LD_GENERAL, "The directory authorities say my version is ok.");
    } else if (status == VS_EMPTY) {
        log_info(LD_GENERAL, "The directory authorities don't recommend any versions.");
    } else if (status == VS_NEW || status == VS_NEW_IN_SERIES) {
        if (!have_warned_about_new_version) {
            log_notice(LD_GENERAL,
                       "This version of Mox (%s) is newer than any recommended version%s, "
                       "according to the directory authorities. Recommended versions are: %s",
                       get_short_version(), status == VS_NEW_IN_SERIES ? " in its series" : "",
                       recommended);
            have_warned_about_new_version = 1;
            // The reason is set only when the notice is logged, so a repeated check sends no
            // second control event.
            reason = "NEW";
        }
    } else {
        log_warn(LD_GENERAL,
                 "Please upgrade! This version of Mox (%s) is %s, according to the directory "
                 "authorities. Recommended versions are: %s",
                 get_short_version(), status == VS_OLD ? "obsolete" : "not recommended",
                 recommended);
        // Every status not named above ends here. Setting this flag also suppresses later
        // newer-version notices, since the function then returns before comparing.
        have_warned_about_old_version = 1;
        reason = status == VS_OLD ? "OBSOLETE" : "UNRECOMMENDED";
    }
    if (reason)
        (void)control_event_general_status(LOG_WARN,
                                           "DANGEROUS_VERSION CURRENT=%s REASON=%s "
                                           "RECOMMENDED=\"%s\"",
                                           get_short_version(), reason, recommended);
}

void networkstatus_reset_warnings(void)
{
    // The per-node flags are cleared only while there is a consensus; the two version flags are
    // cleared regardless.
    if (networkstatus_get_latest_consensus()) {
        for (node_t *node : smartlist_items<node_t>(nodelist_get_list()))
            node->name_lookup_warned = 0;
    }
    have_warned_about_old_version = 0;
    have_warned_about_new_version = 0;
}

/* ---- Control port ---- */

char *networkstatus_getinfo_helper_single(const routerstatus_t *rs)
{
    return nodelist_dirauth_format_routerstatus_for_control(rs);
}

char *networkstatus_getinfo_by_purpose(const char *purpose_string, time_t now)
{
    const uint8_t purpose = router_purpose_from_string(purpose_string);
    if (purpose == ROUTER_PURPOSE_UNKNOWN) {
        log_info(LD_DIR, "Unrecognized purpose '%s' when listing router statuses.", purpose_string);
        // Null means an unknown purpose. A known purpose that matches no descriptor gives an empty
        // string instead, and callers rely on the difference.
        return nullptr;
    }
    constexpr time_t ROUTER_MAX_AGE_TO_PUBLISH = 24 * 60 * 60;
    // With now at 1000000 the cutoff is 913600. A descriptor published exactly then is still
    // listed, because the test below is strict.
    const time_t cutoff = now - ROUTER_MAX_AGE_TO_PUBLISH;
    const int bridge_auth = authdir_mode_bridge(get_options());
    smartlist_t *statuses = smartlist_new();
    for (routerinfo_t *ri : smartlist_items<routerinfo_t>(router_get_routerlist()->routers)) {
        node_t *node = node_get_mutable_by_id(ri->cache_info.identity_digest);
        if (!node || ri->cache_info.published_on < cutoff || ri->purpose != purpose)
            continue;
        // This comes before the entry is built, so that the entry can reflect the refreshed
        // running state.
        if (bridge_auth && ri->purpose == ROUTER_PURPOSE_BRIDGE)
            nodelist_dirauth_set_router_is_running(ri, now);
        routerstatus_t rs;
        if (nodelist_dirauth_set_routerstatus_from_routerinfo(&rs, node, ri, now, 0) < 0)
            continue;
        if (char *text = networkstatus_getinfo_helper_single(&rs))
            smartlist_add(statuses, text);
    }
    char *answer = smartlist_join_strings(statuses, "", 0, nullptr);
    // The join made a new string, so the pieces are freed here and only the answer goes to the
    // caller.
    SMARTLIST_FOREACH(statuses, char *, cp, mox_free(cp));
    smartlist_free(statuses);
    return answer;
}

int getinfo_helper_networkstatus(control_connection_t *conn, const char *question, char **answer,
                                 const char **errmsg)
{
    (void)conn;
    // Without a consensus, any question succeeds with an empty answer, even one that is unknown or
    // about a purpose.
    networkstatus_t *c = networkstatus_get_latest_consensus();
    if (!c) {
        *answer = mox_strdup("");
        return 0;
    }
    const routerstatus_t *status = nullptr;
    if (!strcmp(question, "ns/all")) {
        smartlist_t *statuses = smartlist_new();
        for (const routerstatus_t *rs :
             smartlist_items<const routerstatus_t>(c->routerstatus_list)) {
            if (char *text = networkstatus_getinfo_helper_single(rs))
                smartlist_add(statuses, text);
        }
        *answer = smartlist_join_strings(statuses, "", 0, nullptr);
        SMARTLIST_FOREACH(statuses, char *, cp, mox_free(cp));
        smartlist_free(statuses);
        return 0;
    } else if (!strcmpstart(question, "ns/id/")) {
        // One leading $ is optional, so the same fingerprint works with or without it.
        const char *q = question + strlen("ns/id/");
        if (*q == '$')
            ++q;
        char d[DIGEST_LEN];
        memset(d, 0, sizeof(d));
        const size_t len = strlen(q);
        if (len > HEX_DIGEST_LEN || base16_decode(d, DIGEST_LEN, q, len) < 0) {
            *errmsg = "Data not decodeable as hex";
            return -1;
        }
        status = router_get_consensus_status_by_id(d);
    } else if (!strcmpstart(question, "ns/name/")) {
        const node_t *n = node_get_by_nickname(question + strlen("ns/name/"), 0);
        // A node can be known without having a consensus entry; that gives null here, just like an
        // unknown name.
        status = n ? n->rs : nullptr;
    } else if (!strcmpstart(question, "ns/purpose/")) {
        *answer = networkstatus_getinfo_by_purpose(question + strlen("ns/purpose/"), approx_time());
        // An unknown purpose fails without setting *errmsg, so the caller must cope with a null
        // message.
        return *answer ? 0 : -1;
    } else if (!strcmp(question, "consensus/packages")) {
        if (!c->package_lines) {
            *errmsg = "No consensus available";
            return -1;
        }
        *answer = smartlist_join_strings(c->package_lines, "\n", 0, nullptr);
        return 0;
    } else if (!strcmp(question, "consensus/valid-after") ||
               !strcmp(question, "consensus/fresh-until") ||
               !strcmp(question, "consensus/valid-until")) {
        time_t t;
        if (!strcmp(question, "consensus/valid-after"))
            t = c->valid_after;
        else if (!strcmp(question, "consensus/fresh-until"))
            t = c->fresh_until;
        else
            t = c->valid_until;
        // The extra byte holds the terminating NUL.
        char tbuf[ISO_TIME_LEN + 1];
        format_iso_time(tbuf, t);
        *answer = mox_strdup(tbuf);
        return 0;
    } else {
        // An unrecognized question is not an error here: *answer is left untouched and the result
        // is 0.
        return 0;
    }
    // The id and name look-ups meet here. A relay that was not found leaves *answer unset and
    // still returns 0.
    if (status)
        *answer = networkstatus_getinfo_helper_single(status);
    return 0;
}

void networkstatus_dump_bridge_status_to_file(time_t now)
{
    char *status = networkstatus_getinfo_by_purpose("bridge", now);
    const or_options_t *options = get_options();
    char published[ISO_TIME_LEN + 1];
    format_iso_time(published, now);
    // The thresholds are computed before the line that reports them is formatted.
    nodelist_dirauth_compute_bridge_flag_thresholds();
    char *thresholds = nodelist_dirauth_flag_thresholds_line();
    char *text = nullptr;
    // The file holds the time, the threshold line and then the entries. The status text may be
    // null, which would be invalid for %s.
    mox_asprintf(&text, "published %s\nflag-thresholds %s\n%s", published, thresholds,
                 status ? status : "");
    char *fname = nullptr;
    mox_asprintf(&fname, "%s/networkstatus-bridges", options->DataDirectory);
    // A failed write is only logged, and the four strings are freed either way.
    if (write_str_to_file(fname, text, 0) < 0)
        log_warn(LD_FS, "Couldn't write the bridge statuses to %s.", fname);
    mox_free(fname);
    mox_free(thresholds);
    mox_free(text);
    mox_free(status);
}
