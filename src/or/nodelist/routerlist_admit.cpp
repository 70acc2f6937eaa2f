/*
 * Takes relay descriptors and extra-info documents from parsed text into the router list, and
 * later trims what has grown too old. The loaders parse a batch, drop what was not asked for, and
 * pass each remaining record to an add function, which takes ownership and either stores the
 * record or disposes of it. The loaders then announce added descriptors and mark digests that
 * should not be fetched again. The add functions weigh a record against the latest consensus, the
 * entry already held and this process's roles. The expiry sweep works on the same list: it needs a
 * consensus, and it sorts the old copies so that each relay's surplus can be trimmed as one run.
 */
#include "or/nodelist/routerlist_admit.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "common/binascii.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/directory/download_status_st.h"
#include "or/mox_cert.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/desc_store.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/networkstatus_update.h"
#include "or/nodelist/nodelist_hooks.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

/* ---- Admitting one descriptor ---- */

/* Appends ri to the journal when this process caches directory information and the text did
 * not come from the store files. */
static void journal_if_caching(routerlist_t *rl, routerinfo_t *ri, int from_cache)
{
    // A failed append is ignored, so the descriptor still goes into memory although its text may
    // be absent from the journal.
    if (!from_cache && directory_caches_dir_info(get_options()))
        (void)signed_desc_append_to_journal(&ri->cache_info, &rl->desc_store);
}

// Takes ownership of router on every path: it is freed, handed on as an old copy, or made the
// current entry. After a result other than success the caller must not touch the pointer, because
// the record may be gone. Every rejecting path leaves a reason in msg, which
// router_load_single_router asserts. The checks run from cheap and absolute (expired certificates,
// known digest) to those that depend on the consensus and the entry already held.
was_router_added_t router_add_to_routerlist(routerinfo_t *router, const char **msg, int from_cache,
                                            int from_fetch)
{
    mox_assert(msg);
    const or_options_t *options = get_options();
    const int authdir = authdir_mode_handles_descs(options, router->purpose);
    int authdir_believes_valid = 0;
    networkstatus_t *consensus = networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
    routerlist_t *rl = router_get_routerlist();
    const char *id_digest = router->cache_info.identity_digest;
    // Looked up before anything is stored, so it is the entry this descriptor would displace, or
    // null for a relay without a current one.
    routerinfo_t *old_router = router_get_mutable_by_digest(id_digest);

    if (router->cert_expiration_time < approx_time()) {
        routerinfo_free(router);
        *msg = "Some certs on this router are expired.";
        return ROUTER_CERTS_EXPIRED;
    }

    // A digest already held, current or old, normally ends admission. The exception is a
    // bridge-purpose descriptor of a configured bridge while the current entry, if there is one,
    // has another purpose; that one goes on to the checks below.
    if (router_get_by_descriptor_digest(router->cache_info.signed_descriptor_digest)) {
        const int was_bridge = old_router && old_router->purpose == ROUTER_PURPOSE_BRIDGE;
        if (!was_bridge && nodelist_router_is_a_configured_bridge(router) &&
            router->purpose == ROUTER_PURPOSE_BRIDGE) {
            log_info(LD_DIR, "Replacing non-bridge descriptor with bridge descriptor for router %s",
                     router_describe(router));
        } else {
            log_info(LD_DIR, "Dropping descriptor that we already have for router %s",
                     router_describe(router));
            *msg = "Router descriptor was not new.";
            routerinfo_free(router);
            return ROUTER_IS_ALREADY_KNOWN;
        }
    }

    if (authdir) {
        // On an authority this hook decides instead of the consensus test in the other branch.
        // When it rejects, it must have filled in msg, as the assertion demands.
        if (nodelist_dirauth_wants_to_reject_router(router, msg, !from_cache && !from_fetch,
                                                    &authdir_believes_valid)) {
            mox_assert(*msg);
            routerinfo_free(router);
            return ROUTER_AUTHDIR_REJECTS;
        }
    } else if (from_fetch) {
        // With no consensus at all nothing counts as referenced, so a fetched descriptor becomes
        // current only if it belongs to a configured bridge.
        const routerstatus_t *rs =
            consensus ? networkstatus_vote_find_entry(consensus, id_digest) : nullptr;
        const int referenced =
            rs && fast_memeq(rs->descriptor_digest, router->cache_info.signed_descriptor_digest,
                             DIGEST_LEN);
        if (!referenced && !nodelist_router_is_a_configured_bridge(router)) {
            log_info(LD_DIR, "Received a no-longer-recognized descriptor for router %s",
                     router_describe(router));
            *msg = "Router descriptor is not referenced by any network-status.";
            // The journal entry has to be written before routerlist_insert_old, which frees the
            // record on a process that does not keep old copies. The same order holds at the other
            // two places that demote a descriptor.
            journal_if_caching(rl, router, from_cache);
            routerlist_insert_old(rl, router);
            return ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS;
        }
    }

    // Computed for cached and uploaded descriptors too, not just fetched ones. Being named by the
    // consensus later overrides both the publication-time comparison with the held entry and the
    // age limit for cached descriptors.
    int in_consensus = 0;
    if (consensus) {
        routerstatus_t *rs = networkstatus_vote_find_mutable_entry(consensus, id_digest);
        if (rs && fast_memeq(rs->descriptor_digest, router->cache_info.signed_descriptor_digest,
                             DIGEST_LEN))
            in_consensus = 1;
    }

    // Without a consensus this test is skipped, so descriptors loaded from the store before one is
    // available can still become current. Authorities are exempt, as they may hold relays the
    // consensus does not list yet.
    if (router->purpose == ROUTER_PURPOSE_GENERAL && consensus && !in_consensus && !authdir) {
        journal_if_caching(rl, router, from_cache);
        routerlist_insert_old(rl, router);
        *msg = "Skipping router descriptor: not in consensus.";
        return ROUTER_NOT_IN_CONSENSUS;
    }

    // A bridge saved in the store is not revived once it has left the configuration, except on a
    // bridge authority.
    if (router->purpose == ROUTER_PURPOSE_BRIDGE && from_cache && !authdir_mode_bridge(options) &&
        !nodelist_router_is_a_configured_bridge(router)) {
        log_info(LD_DIR,
                 "Dropping bridge descriptor for %s because we have no bridge configured "
                 "at that address.",
                 safe_str_client(router_describe(router)));
        *msg = "Router descriptor was not a configured bridge.";
        routerinfo_free(router);
        return ROUTER_WAS_NOT_WANTED;
    }

    if (old_router) {
        // The consensus outranks the publication time. If the held entry was published at 2000 and
        // this one at 1500, this one is filed as old, but it takes over when the consensus names
        // its digest. Equal times count as not new.
        if (!in_consensus &&
            router->cache_info.published_on <= old_router->cache_info.published_on) {
            log_debug(LD_DIR, "Not-new descriptor for router %s", router_describe(router));
            journal_if_caching(rl, router, from_cache);
            routerlist_insert_old(rl, router);
            *msg = "Router descriptor was not new.";
            return ROUTER_IS_ALREADY_KNOWN;
        }
        log_debug(LD_DIR, "Replacing entry for router %s", router_describe(router));
        // From here on router belongs to the list as the current entry, so it can still be read
        // for the journal. old_router may have been freed and must not be used.
        routerlist_replace(rl, old_router, router);
        if (!from_cache)
            (void)signed_desc_append_to_journal(&router->cache_info, &rl->desc_store);
        *msg = authdir_believes_valid
                   ? "Valid server updated"
                   : "Invalid server updated. (This dirserver is marking your server as "
                     "unapproved.)";
        return ROUTER_ADDED_SUCCESSFULLY;
    }

    // Applies only to a relay with no current entry, and only to store contents: a cached
    // descriptor over five days old is dropped unless the consensus still names it.
    if (!in_consensus && from_cache &&
        router->cache_info.published_on < approx_time() - OLD_ROUTER_DESC_MAX_AGE) {
        *msg = "Router descriptor was really old.";
        routerinfo_free(router);
        return ROUTER_WAS_TOO_OLD;
    }

    routerlist_insert(rl, router);
    if (!from_cache)
        (void)signed_desc_append_to_journal(&router->cache_info, &rl->desc_store);
    return ROUTER_ADDED_SUCCESSFULLY;
}

/* ---- Differences ---- */

/* Whether two texts differ ignoring case; a missing text differs from a present one. */
static bool texts_differ(const char *a, const char *b)
{
    // The negations reduce each pointer to present or missing, so two missing texts are equal and
    // one missing text is a difference.
    if (!a || !b)
        return !a != !b;
    return strcasecmp(a, b) != 0;
}

// Returns 1 when the two descriptors differ only in ways too small to matter. Addresses, ports,
// keys, policy, family and configured bandwidth must agree, while measured capacity, publication
// time and uptime get some tolerance. The arguments may come in either order.
int router_differences_are_cosmetic(const routerinfo_t *r1, const routerinfo_t *r2)
{
    // Makes r1 the earlier of the two. The publication gap and the uptime forecast below are both
    // computed from r1 towards r2 and would be wrong the other way round.
    if (r1->cache_info.published_on > r2->cache_info.published_on) {
        const routerinfo_t *t = r1;
        r1 = r2;
        r2 = t;
    }
    if (r1->addr != r2->addr || strcasecmp(r1->nickname, r2->nickname) ||
        r1->or_port != r2->or_port || !mox_addr_eq(&r1->ipv6_addr, &r2->ipv6_addr) ||
        r1->ipv6_orport != r2->ipv6_orport || r1->dir_port != r2->dir_port ||
        r1->purpose != r2->purpose || !crypto_pk_eq_keys(r1->onion_pkey, r2->onion_pkey) ||
        !crypto_pk_eq_keys(r1->identity_pkey, r2->identity_pkey) ||
        (r1->platform && r2->platform ? strcasecmp(r1->platform, r2->platform) != 0
                                      : !r1->platform != !r2->platform) ||
        texts_differ(r1->contact_info, r2->contact_info) ||
        r1->is_hibernating != r2->is_hibernating ||
        cmp_addr_policies(r1->exit_policy, r2->exit_policy) ||
        r1->supports_tunnelled_dir_requests != r2->supports_tunnelled_dir_requests)
        return 0;
    // Having a family and having none is a real difference. When both have one, names are compared
    // position by position, so the same members in another order also count as different.
    if (!r1->declared_family != !r2->declared_family)
        return 0;
    if (r1->declared_family) {
        if (smartlist_len(r1->declared_family) != smartlist_len(r2->declared_family))
            return 0;
        for (int i = 0; i < smartlist_len(r1->declared_family); ++i) {
            if (strcasecmp(smartlist_get_as<const char>(r1->declared_family, i),
                           smartlist_get_as<const char>(r2->declared_family, i)))
                return 0;
        }
    }
    // Capacity may change by up to a factor of two. With 100 in one descriptor, 200 in the other
    // is still cosmetic, since 100 is not below 200 / 2, but 202 is not.
    if (r1->bandwidthcapacity < r2->bandwidthcapacity / 2 ||
        r2->bandwidthcapacity < r1->bandwidthcapacity / 2)
        return 0;
    if (r1->bandwidthrate != r2->bandwidthrate || r1->bandwidthburst != r2->bandwidthburst)
        return 0;
    // Descriptors more than two hours apart are never cosmetic: a gap of 7200 seconds passes and
    // 7201 does not.
    if (r1->cache_info.published_on + 2 * 60 * 60 < r2->cache_info.published_on)
        return 0;
    /* How far r2's declared uptime is from what r1's predicts. */
    const long r1pub = (long)r1->cache_info.published_on;
    const long r2pub = (long)r2->cache_info.published_on;
    const long time_difference = labs((long)r2->uptime - ((long)r1->uptime + (r2pub - r1pub)));
    // The uptime mismatch must exceed six hours and also 5% of both uptimes. Take uptimes of
    // 600000 and 575000 published 3600 seconds apart: the forecast is 603600 and the mismatch
    // 28600, which is over 21600 but under 600000 / 20 = 30000, so it is cosmetic. With 500000 and
    // 475000 the mismatch is again 28600, now above both 25000 and 23750, so it is a real
    // difference.
    if (time_difference > 6 * 60 * 60 && time_difference > (long)r1->uptime / 20 &&
        time_difference > (long)r2->uptime / 20)
        return 0;
    return 1;
}

/* ---- Extra-info documents ---- */

int routerinfo_incompatible_with_extrainfo(const crypto_pk_t *identity_pkey, extrainfo_t *ei,
                                           signed_descriptor_t *sd, const char **msg)
{
    int r = 0;
    const char *m = nullptr;
    const int digest_matches =
        fast_memeq(ei->cache_info.signed_descriptor_digest, sd->extra_info_digest, DIGEST_LEN);
    // An all-zero extra_info_digest256 passes here, so for such a descriptor only the shorter
    // digest ties the two documents together.
    const int digest256_ok = fast_memeq(ei->digest256, sd->extra_info_digest256, DIGEST256_LEN) ||
                             mox_digest256_is_zero(sd->extra_info_digest256);

    if (ei->bad_sig) {
        m = "Extrainfo signature was bad, or signed with wrong key.";
        r = 1;
        goto done;
    }
    if (fast_memneq(ei->cache_info.identity_digest, sd->identity_digest, DIGEST_LEN)) {
        m = "Extrainfo nickname or identity did not match routerinfo";
        r = 1;
        goto done;
    }
    if (!mox_cert_opt_eq(sd->signing_key_cert, ei->cache_info.signing_key_cert)) {
        m = "Extrainfo signing key cert didn't match routerinfo";
        r = 1;
        goto done;
    }
    // A signature is left pending until the identity key is at hand, which is here. Both outcomes
    // free it and null the pointer, so it is verified at most once; a failure is remembered in
    // bad_sig, which stops a later call at the first test.
    if (ei->pending_sig) {
        char signed_digest[128];
        const int n = crypto_pk_public_checksig(identity_pkey, signed_digest, sizeof(signed_digest),
                                                ei->pending_sig, ei->pending_sig_len);
        // The recovered content must be exactly one digest long before it is compared. This also
        // catches a failed check, whose return value is not DIGEST_LEN.
        if (n != DIGEST_LEN ||
            fast_memneq(signed_digest, ei->cache_info.signed_descriptor_digest, DIGEST_LEN)) {
            ei->bad_sig = 1;
            mox_free(ei->pending_sig);
            ei->pending_sig = nullptr;
            ei->pending_sig_len = 0;
            m = "Extrainfo signature bad, or signed with wrong key";
            r = 1;
            goto done;
        }
        ei->cache_info.send_unencrypted = sd->send_unencrypted;
        mox_free(ei->pending_sig);
        ei->pending_sig = nullptr;
        ei->pending_sig_len = 0;
    }
    // Both directions are errors, but the sign tells them apart: 1 when the extra-info is older
    // than its descriptor, -1 when it is newer. The caller below tests only for nonzero.
    if (ei->cache_info.published_on < sd->published_on) {
        m = "Extrainfo published time did not match routerdesc";
        r = 1;
        goto done;
    } else if (ei->cache_info.published_on > sd->published_on) {
        m = "Extrainfo published time did not match routerdesc";
        r = -1;
        goto done;
    }
    if (!digest256_ok && !digest_matches) {
        m = "Neither digest256 or digest matched digest from routerdesc";
        r = 1;
    } else if (!digest256_ok) {
        m = "Extrainfo digest did not match digest256 from routerdesc";
        r = 1;
    } else if (!digest_matches) {
        m = "Extrainfo digest did not match value from routerdesc";
        r = 1;
    }
done:
    // Set only when the digest matches, because then this is the very document sd names and
    // fetching that digest again would bring the same content. On a digest mismatch the fault may
    // lie with ei alone, so sd is left unmarked.
    if (r && digest_matches)
        sd->extrainfo_is_bogus = 1;
    if (msg)
        *msg = m;
    return r;
}

// Takes ownership of ei: success hands it to extra_info_map, and each failure goes through done,
// which frees it. A document is accepted only if the relay has a current descriptor and some held
// descriptor, current or old, names its digest.
was_router_added_t router_add_extrainfo_to_routerlist(extrainfo_t *ei, const char **msg,
                                                      int from_cache, int from_fetch)
{
    (void)from_fetch;
    if (msg)
        *msg = nullptr;
    routerlist_t *rl = router_get_routerlist();
    const int severity = from_cache ? LOG_INFO : LOG_WARN;
    static ratelim_t no_sd_ratelim = RATELIM_INIT(1800);
    static ratelim_t digest_mismatch_ratelim = RATELIM_INIT(1800);

    routerinfo_t *ri = router_get_mutable_by_digest(ei->cache_info.identity_digest);
    signed_descriptor_t *sd = digestmap_get_as<signed_descriptor_t>(
        rl->desc_by_eid_map, ei->cache_info.signed_descriptor_digest);
    // The process's own extra-info must not be passed in, since this function would free it or
    // give it to the list while the other owner still holds it.
    mox_assert(ei != router_get_my_extrainfo());
    was_router_added_t r = ROUTER_ADDED_SUCCESSFULLY;
    if (!ri) {
        r = ROUTER_NOT_IN_CONSENSUS;
        goto done;
    }
    if (!sd) {
        log_fn_ratelim(&no_sd_ratelim, severity, LD_BUG, "No entry found in extrainfo map.");
        r = ROUTER_BAD_EI;
        goto done;
    }
    // The map is keyed by extra-info digest, so the entry found should name that same digest. A
    // mismatch means the map and the record have drifted apart, and it is logged as a bug, not as
    // bad input.
    if (fast_memneq(ei->cache_info.signed_descriptor_digest, sd->extra_info_digest, DIGEST_LEN)) {
        log_fn_ratelim(&digest_mismatch_ratelim, severity, LD_BUG,
                       "Mismatch in digest in extrainfo map.");
        r = ROUTER_BAD_EI;
        goto done;
    }
    {
        // The key comes from the current descriptor ri, while the digests, certificate and time
        // come from sd, which may be an older descriptor of the relay.
        const char *compatibility_error_msg = nullptr;
        if (routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei, sd,
                                                   &compatibility_error_msg)) {
            char d1[HEX_DIGEST_LEN + 1], d2[HEX_DIGEST_LEN + 1];
            base16_encode(d1, sizeof(d1), ri->cache_info.identity_digest, DIGEST_LEN);
            base16_encode(d2, sizeof(d2), ei->cache_info.identity_digest, DIGEST_LEN);
            log_fn(severity, LD_DIR,
                   "router info incompatible with extra info (ri id: %s, ei id %s, reason: %s)", d1,
                   d2, compatibility_error_msg ? compatibility_error_msg : "");
            r = ri->cache_info.extrainfo_is_bogus ? ROUTER_BAD_EI : ROUTER_NOT_IN_CONSENSUS;
            goto done;
        }
    }
    {
        extrainfo_t *ei_tmp = digestmap_set_as<extrainfo_t>(
            rl->extra_info_map, ei->cache_info.signed_descriptor_digest, ei);
        // The map hands back the document it displaced under the same digest. Its length is added
        // to bytes_dropped before the free, since that text in the store is now dead weight.
        if (ei_tmp) {
            rl->extrainfo_store.bytes_dropped += ei_tmp->cache_info.signed_descriptor_len;
            extrainfo_free(ei_tmp);
        }
        if (!from_cache)
            (void)signed_desc_append_to_journal(&ei->cache_info, &rl->extrainfo_store);
        return ROUTER_ADDED_SUCCESSFULLY;
    }
done:
    extrainfo_free(ei);
    return r;
}

/* ---- Loading ---- */

void routerlist_descriptors_added(smartlist_t *sl, int from_cache)
{
    control_event_descriptors_changed(sl);
    for (routerinfo_t *ri : smartlist_items<routerinfo_t>(sl)) {
        if (ri->purpose == ROUTER_PURPOSE_BRIDGE)
            nodelist_learned_bridge_descriptor(ri, from_cache);
        // The flag is cleared before the test starts, so one admission triggers at most one
        // retest.
        if (ri->needs_retest_if_added) {
            ri->needs_retest_if_added = 0;
            nodelist_dirauth_single_reachability_test(approx_time(), ri);
        }
    }
}

/* Marks the download status of a descriptor digest impossible, so that it is never asked for
 * again. */
static void mark_never_downloadable(download_status_t *dls)
{
    // A digest without a download status is passed over, which lets callers hand in a lookup
    // result unchecked.
    if (dls) {
        dls->n_download_failures = IMPOSSIBLE_TO_DOWNLOAD;
        dls->n_download_attempts = IMPOSSIBLE_TO_DOWNLOAD;
    }
}

/* Removes hex from requested (case-insensitively); whether it was there. */
static bool take_requested(smartlist_t *requested, const char *hex)
{
    // Removes one entry and stops, so a request is used up by its first match. A second copy of
    // the same document in one reply then counts as never requested.
    for (int i = 0; i < smartlist_len(requested); ++i) {
        char *s = smartlist_get_as<char>(requested, i);
        if (!strcasecmp(s, hex)) {
            mox_free(s);
            smartlist_del_keeporder(requested, i);
            return true;
        }
    }
    return false;
}

/* With a request list: whether the document was asked for (by descriptor digest or identity),
 * taking it off the list; its hex digest goes to fp. */
static bool take_if_requested(smartlist_t *requested, const signed_descriptor_t *sd,
                              int descriptor_digests, char *fp)
{
    // fp is filled in whether or not a match follows, since callers print it when they drop the
    // document. It needs HEX_DIGEST_LEN + 1 bytes.
    base16_encode(fp, HEX_DIGEST_LEN + 1,
                  descriptor_digests ? sd->signed_descriptor_digest : sd->identity_digest,
                  DIGEST_LEN);
    return take_requested(requested, fp);
}

// Returns how many descriptors became current. With a request list, entries are removed as they
// are answered, so what remains afterwards is what the text did not deliver. Annotations are
// accepted only in text from the store, and text from elsewhere is admitted under the rules for
// fetched descriptors.
int router_load_routers_from_string(const char *s, const char *eos, saved_location_t saved_location,
                                    smartlist_t *requested_fingerprints, int descriptor_digests,
                                    const char *prepend_annotations)
{
    smartlist_t *routers = smartlist_new(), *changed = smartlist_new();
    smartlist_t *invalid_digests = smartlist_new();
    char fp[HEX_DIGEST_LEN + 1];
    const char *msg = nullptr;
    int any_changed = 0;
    const int from_cache = saved_location != SAVED_NOWHERE;
    const int allow_annotations = from_cache;
    routerlist_t *rl = router_get_routerlist();

    (void)router_parse_list_from_string(&s, eos, routers, saved_location, 0, allow_annotations,
                                        prepend_annotations, invalid_digests);
    routers_update_status_from_consensus_networkstatus(routers, !from_cache);
    log_info(LD_DIR, "%d elements to add", smartlist_len(routers));

    for (routerinfo_t *ri : smartlist_items<routerinfo_t>(routers)) {
        char d[DIGEST_LEN];
        // The digest is copied because router_add_to_routerlist may free ri, and it is still
        // needed afterwards to find the download status.
        memcpy(d, ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
        if (requested_fingerprints &&
            !take_if_requested(requested_fingerprints, &ri->cache_info, descriptor_digests, fp)) {
            char *requested = smartlist_join_strings(requested_fingerprints, " ", 0, nullptr);
            log_warn(LD_DIR,
                     "We received a router descriptor with a fingerprint (%s) that we "
                     "never requested. (We asked for: %s.) Dropping.",
                     fp, requested);
            mox_free(requested);
            routerinfo_free(ri);
            continue;
        }
        const was_router_added_t r = router_add_to_routerlist(ri, &msg, from_cache, !from_cache);
        if (WRA_WAS_ADDED(r)) {
            ++any_changed;
            // Each addition is announced at once, as a list of one. A later descriptor of the same
            // relay in this batch could replace ri and free it, so a list gathered for the end
            // might hold dead pointers.
            smartlist_add(changed, ri);
            routerlist_descriptors_added(changed, from_cache);
            smartlist_clear(changed);
        } else if (WRA_NEVER_DOWNLOADABLE(r)) {
            base16_encode(fp, sizeof(fp), d, DIGEST_LEN);
            log_info(LD_GENERAL, "Marking router %s as never downloadable", fp);
            mark_never_downloadable(router_get_dl_status_by_descriptor_digest(d));
        }
    }

    for (const char *bad_digest : smartlist_items<const char>(invalid_digests)) {
        base16_encode(fp, sizeof(fp), bad_digest, DIGEST_LEN);
        // A malformed descriptor is known only by its descriptor digest, so it can be matched
        // against the requests only when those are descriptor digests too. In that case a digest
        // nobody asked for is ignored, so a reply cannot block the download of unrelated
        // descriptors.
        if (requested_fingerprints && descriptor_digests &&
            !take_requested(requested_fingerprints, fp))
            continue;
        log_info(LD_GENERAL,
                 "Marking router with descriptor %s as unparseable, and therefore undownloadable",
                 fp);
        mark_never_downloadable(router_get_dl_status_by_descriptor_digest(bad_digest));
    }
    SMARTLIST_FOREACH(invalid_digests, char *, dg, mox_free(dg));
    smartlist_free(invalid_digests);

    routerlist_assert_ok(rl);
    if (any_changed)
        (void)router_rebuild_store(0, &rl->desc_store);
    // Frees only the list itself. Its records were freed or passed to the router list inside the
    // loop.
    smartlist_free(routers);
    smartlist_free(changed);
    return any_changed;
}

// Follows the same course as the descriptor loader, but allows no annotations, announces nothing
// and reports no count. The descriptors that name these documents should be loaded first, since
// the add function turns away a document that no held descriptor names.
void router_load_extrainfo_from_string(const char *s, const char *eos,
                                       saved_location_t saved_location,
                                       smartlist_t *requested_fingerprints, int descriptor_digests)
{
    smartlist_t *extrainfo_list = smartlist_new();
    smartlist_t *invalid_digests = smartlist_new();
    const int from_cache = saved_location != SAVED_NOWHERE;
    char fp[HEX_DIGEST_LEN + 1];
    routerlist_t *rl = router_get_routerlist();

    (void)router_parse_list_from_string(&s, eos, extrainfo_list, saved_location, 1, 0, nullptr,
                                        invalid_digests);
    log_info(LD_DIR, "%d elements to add", smartlist_len(extrainfo_list));

    for (extrainfo_t *ei : smartlist_items<extrainfo_t>(extrainfo_list)) {
        char d[DIGEST_LEN];
        // Saved for the lookup after the add, which frees ei when it refuses it.
        memcpy(d, ei->cache_info.signed_descriptor_digest, DIGEST_LEN);
        /* What was not asked for is dropped, as descriptors are. */
        if (requested_fingerprints &&
            !take_if_requested(requested_fingerprints, &ei->cache_info, descriptor_digests, fp)) {
            log_info(LD_DIR, "Dropping an extra-info document (%s) that we never requested.", fp);
            extrainfo_free(ei);
            continue;
        }
        const was_router_added_t added =
            router_add_extrainfo_to_routerlist(ei, nullptr, from_cache, !from_cache);
        if (WRA_NEVER_DOWNLOADABLE(added)) {
            // The download state of an extra-info document lives in the descriptor that names it,
            // so without such a descriptor there is nothing to mark.
            signed_descriptor_t *sd = router_get_by_extrainfo_digest(d);
            if (sd) {
                base16_encode(fp, sizeof(fp), d, DIGEST_LEN);
                log_info(LD_GENERAL,
                         "Marking extrainfo with descriptor %s as unparseable, and "
                         "therefore undownloadable",
                         fp);
                mark_never_downloadable(&sd->ei_dl_status);
            }
        }
    }

    for (const char *bad_digest : smartlist_items<const char>(invalid_digests)) {
        base16_encode(fp, sizeof(fp), bad_digest, DIGEST_LEN);
        if (requested_fingerprints && !take_requested(requested_fingerprints, fp))
            continue;
        signed_descriptor_t *sd = router_get_by_extrainfo_digest(bad_digest);
        if (sd) {
            log_info(LD_GENERAL,
                     "Marking extrainfo with descriptor %s as unparseable, and "
                     "therefore undownloadable",
                     fp);
            mark_never_downloadable(&sd->ei_dl_status);
        }
    }
    SMARTLIST_FOREACH(invalid_digests, char *, dg, mox_free(dg));
    smartlist_free(invalid_digests);

    routerlist_assert_ok(rl);
    (void)router_rebuild_store(0, &rl->extrainfo_store);
    smartlist_free(extrainfo_list);
}

// Returns 1 if the descriptor became current, 0 if it was valid but not added, and -1 if it could
// not be parsed; in the last two cases msg holds the reason.
int router_load_single_router(const char *s, uint8_t purpose, int cache, const char **msg)
{
    mox_assert(msg);
    *msg = nullptr;
    char annotation_buf[256];
    mox_snprintf(annotation_buf, sizeof(annotation_buf), "@source controller\n@purpose %s\n",
                 router_purpose_to_string(purpose));
    routerinfo_t *ri = router_parse_entry_from_string(s, nullptr, 1, 0, annotation_buf, nullptr);
    if (!ri) {
        log_warn(LD_DIR, "Error parsing router descriptor; dropping.");
        *msg = "Couldn't parse router descriptor.";
        return -1;
    }
    // The purpose was handed to the parser in the annotation text above, so the parsed record has
    // to carry it.
    mox_assert(ri->purpose == purpose);
    if (router_is_me(ri)) {
        log_warn(LD_DIR, "Router's identity key matches mine; dropping.");
        *msg = "Router's identity key matches mine.";
        routerinfo_free(ri);
        return 0;
    }
    // Must be set before the add below, which is where the descriptor may be written to the
    // journal.
    if (!cache)
        ri->cache_info.do_not_cache = 1;

    smartlist_t *lst = smartlist_new();
    smartlist_add(lst, ri);
    routers_update_status_from_consensus_networkstatus(lst, 0);
    // Passed as neither cached nor fetched, which skips the fetched-only reference test. A
    // general-purpose descriptor missing from an existing consensus is still turned away unless
    // this process is an authority for it.
    const was_router_added_t r = router_add_to_routerlist(ri, msg, 0, 0);
    int result = 0;
    if (!WRA_WAS_ADDED(r)) {
        mox_assert(*msg);
        if (r == ROUTER_AUTHDIR_REJECTS)
            log_warn(LD_DIR, "Couldn't add router to list: %s Dropping.", *msg);
    } else {
        // lst still points at ri, which is valid only because the add succeeded; on failure the
        // list is just freed without touching its element.
        routerlist_descriptors_added(lst, 0);
        log_debug(LD_DIR, "Added router to list");
        result = 1;
    }
    smartlist_free(lst);
    return result;
}

/* ---- Expiry ---- */

/* Seconds from one old descriptor to the next of the same relay, for ordering candidates. */
struct duration_idx_t {
    // Seconds until the relay's next old descriptor was published, or INT_MAX for the newest one.
    int duration;
    // The position in old_routers, kept because sorting separates an entry from its place in the
    // array.
    int idx;
    // Set when the age pass has already chosen this descriptor for removal.
    int old;
};

static int compare_duration_idx(const void *a, const void *b)
{
    const auto *d1 = static_cast<const duration_idx_t *>(a);
    const auto *d2 = static_cast<const duration_idx_t *>(b);
    return d1->duration < d2->duration ? -1 : d1->duration > d2->duration ? 1 : 0;
}

/* Trims the old descriptors at positions lo..hi of the sorted old_routers, all of one relay. */
static void routerlist_remove_old_cached_routers_with_id(time_t now, time_t cutoff, int lo, int hi,
                                                         digestset_t *retain)
{
    routerlist_t *rl = router_get_routerlist();
    // Both ends are included. A cache keeps two old copies per relay and other processes one, so
    // five copies on a cache give n_extra = 3. Protected copies can leave the run longer than that
    // limit.
    const int n = hi - lo + 1;
    const int max_descriptors = directory_caches_dir_info(get_options()) ? 2 : 1;
    if (n <= max_descriptors)
        return;
    const int n_extra = n - max_descriptors;
    int n_rmv = 0;
    auto *lifespans = static_cast<duration_idx_t *>(mox_calloc((size_t)n, sizeof(duration_idx_t)));
    auto *rmv = static_cast<uint8_t *>(mox_calloc((size_t)n, 1));
    auto *must_keep = static_cast<uint8_t *>(mox_calloc((size_t)n, 1));
    for (int i = lo; i <= hi; ++i) {
        const auto *r = smartlist_get_as<const signed_descriptor_t>(rl->old_routers, i);
        const auto *r_next =
            i < hi ? smartlist_get_as<const signed_descriptor_t>(rl->old_routers, i + 1) : nullptr;
        lifespans[i - lo].idx = i;
        // Descriptors still within their listed validity, or named in the retain set, are never
        // chosen by either pass.
        if (r->last_listed_as_valid_until >= now ||
            (retain && digestset_contains(retain, r->signed_descriptor_digest)))
            must_keep[i - lo] = 1;
        if (r_next) {
            lifespans[i - lo].duration = (int)(r_next->published_on - r->published_on);
        } else {
            lifespans[i - lo].duration = INT_MAX;
        }
        // The first pass goes from oldest to newest and takes those past the age limit, stopping
        // once the surplus is covered.
        if (!must_keep[i - lo] && r->published_on < cutoff && n_rmv < n_extra) {
            ++n_rmv;
            lifespans[i - lo].old = 1;
            rmv[i - lo] = 1;
        }
    }
    // If age alone was not enough, the descriptors that were superseded soonest go next. For
    // copies published at 0, 100 and 5000 the durations are 100, 4900 and INT_MAX, so a cache with
    // one to drop loses the first. The newest sorts to the end and is considered last.
    if (n_rmv < n_extra) {
        qsort(lifespans, (size_t)n, sizeof(duration_idx_t), compare_duration_idx);
        for (int i = 0; i < n && n_rmv < n_extra; ++i) {
            // After the sort, i no longer matches a position in the run. rmv and must_keep are
            // still indexed by offset from lo, so the offset is recovered from idx.
            const int k = lifespans[i].idx - lo;
            if (!must_keep[k] && !lifespans[i].old && !rmv[k]) {
                rmv[k] = 1;
                ++n_rmv;
            }
        }
    }
    // Removal runs from the top down so that the lower positions, still to be visited, keep their
    // records.
    for (int i = hi; i >= lo; --i) {
        if (rmv[i - lo])
            routerlist_remove_old(rl, smartlist_get_as<signed_descriptor_t>(rl->old_routers, i), i);
    }
    mox_free(must_keep);
    mox_free(rmv);
    mox_free(lifespans);
}

// Groups each relay's copies together and puts the oldest first within a group. The trimming above
// depends on both: it takes a run of positions as one relay and subtracts neighbouring times.
static int compare_old_routers_by_identity(const void **a, const void **b)
{
    const auto *r1 = static_cast<const signed_descriptor_t *>(*a);
    const auto *r2 = static_cast<const signed_descriptor_t *>(*b);
    const int i = fast_memcmp(r1->identity_digest, r2->identity_digest, DIGEST_LEN);
    if (i)
        return i;
    if (r1->published_on < r2->published_on)
        return -1;
    if (r1->published_on > r2->published_on)
        return 1;
    return 0;
}

// Certificates are expired even when the sweep then stops for want of a list or a consensus.
// Without a consensus there is no way to tell which descriptors are still listed, so none are
// dropped.
void routerlist_remove_old_routers(void)
{
    const time_t now = approx_time();
    authority_cert_expire_old(now);
    routerlist_t *rl = router_get_routerlist_if_exists();
    const networkstatus_t *consensus = networkstatus_get_latest_consensus();
    if (!rl || !consensus)
        return;

    const time_t cutoff = now - OLD_ROUTER_DESC_MAX_AGE;
    digestset_t *retain = digestset_new(smartlist_len(consensus->routerstatus_list));
    for (const routerstatus_t *rs :
         smartlist_items<const routerstatus_t>(consensus->routerstatus_list)) {
        // Only entries published within the last five days protect their descriptor through this
        // set; an older one can still be covered by last_listed_as_valid_until.
        if (rs->published_on >= cutoff)
            digestset_add(retain, rs->descriptor_digest);
    }

    const time_t router_cutoff = now - ROUTER_MAX_AGE;
    // Runs before the pass over old_routers, because a cache turns a descriptor removed here into
    // an old copy, which the next loop then judges by its own cutoff.
    for (int i = 0; i < smartlist_len(rl->routers); ++i) {
        routerinfo_t *router = smartlist_get_as<routerinfo_t>(rl->routers, i);
        if (router->cache_info.published_on <= router_cutoff &&
            router->cache_info.last_listed_as_valid_until < now &&
            !digestset_contains(retain, router->cache_info.signed_descriptor_digest)) {
            log_info(LD_DIR, "Forgetting obsolete (too old) routerinfo for router %s",
                     router_describe(router));
            routerlist_remove(rl, router, 1, now);
            // The removal changes what stands at this position, so the index steps back and the
            // same slot is looked at again.
            --i;
        }
    }
    for (int i = 0; i < smartlist_len(rl->old_routers); ++i) {
        signed_descriptor_t *sd = smartlist_get_as<signed_descriptor_t>(rl->old_routers, i);
        if (sd->published_on <= cutoff && sd->last_listed_as_valid_until < now &&
            !digestset_contains(retain, sd->signed_descriptor_digest)) {
            routerlist_remove_old(rl, sd, i--);
        }
    }
    log_info(LD_DIR, "We have %d live routers and %d old router descriptors.",
             smartlist_len(rl->routers), smartlist_len(rl->old_routers));

    // The per-relay trimming sorts the whole list, so it is done only once old copies are at least
    // as many as current descriptors.
    if (smartlist_len(rl->old_routers) >= smartlist_len(rl->routers)) {
        smartlist_sort(rl->old_routers, compare_old_routers_by_identity);
        // Each record stores its own position in old_routers, which the sort has made stale. The
        // indexes have to be right again before a removal relies on them.
        for (int i = 0; i < smartlist_len(rl->old_routers); ++i)
            smartlist_get_as<signed_descriptor_t>(rl->old_routers, i)->routerlist_index = i;
        int hi = smartlist_len(rl->old_routers) - 1;
        const char *cur_id = nullptr;
        // Walks down and trims a run when the identity changes. For relays A A B B B, the A at
        // position 1 closes the run 2 to 4, and the run 0 to 1 is left for the call after the
        // loop. Working downwards means a removal disturbs only positions already passed.
        for (int i = smartlist_len(rl->old_routers) - 1; i >= 0; --i) {
            const auto *r = smartlist_get_as<const signed_descriptor_t>(rl->old_routers, i);
            if (!cur_id) {
                cur_id = r->identity_digest;
                hi = i;
            }
            if (fast_memneq(cur_id, r->identity_digest, DIGEST_LEN)) {
                routerlist_remove_old_cached_routers_with_id(now, cutoff, i + 1, hi, retain);
                // cur_id pointed into a record of the run just trimmed, which may have been freed,
                // so it is moved to the surviving record r before it is read again.
                cur_id = r->identity_digest;
                hi = i;
            }
        }
        // The lowest run has no identity change below it to close it, so it is trimmed here. With
        // no old descriptors left, hi is -1 and the call is skipped.
        if (hi >= 0)
            routerlist_remove_old_cached_routers_with_id(now, cutoff, 0, hi, retain);
    }
    digestset_free(retain);
    (void)router_rebuild_store(REBUILD_STORE_KEEP_OLD, &rl->desc_store);
    (void)router_rebuild_store(REBUILD_STORE_KEEP_OLD, &rl->extrainfo_store);
}
