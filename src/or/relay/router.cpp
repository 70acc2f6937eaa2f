/*
 * Keeps the relay's own descriptor current and decides when it is rebuilt and sent to the
 * directory authorities. The check functions hold the current descriptor against its age, the live
 * consensus, the measured bandwidth and the resolved address, and ask for a new one on a relevant
 * change. A zero desc_clean_since stands for "dirty"; a rebuild then swaps a new descriptor and
 * extra-info document into the router_self slot and sets the upload flag. Publishing rebuilds
 * first and uploads if the relay qualifies. The decision on advertising directory service is also
 * made here, and the descriptor writer asks for it while composing the text.
 */
#define ROUTER_PRIVATE
#define ROUTER_SELF_PRIVATE
#include "or/relay/router.h"
#include "or/control/control_events.h"

#include "or/config/config_files.h"

#include <cinttypes>
#include <cstring>
#include <strings.h>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/routerlist.h"
#include "or/config/config_services.h"
#include "or/directory/directory.h"
#include "or/directory/dir_purpose_st.h"
#include "or/history/bwhist.h"
#include "or/relay/router_desc.h"
#include "common/util_time.h"

/* ---- The own descriptor ---- */

/* The slot that identity/ holds, which this code fills. */
using router_self::desc_clean_since;
using router_self::desc_dirty_reason;
using router_self::desc_extrainfo;
using router_self::desc_gen_reason;
using router_self::desc_routerinfo;
using router_self::server_is_advertised;

namespace
{

/* Whether the current pair still waits for an upload. */
int desc_needs_upload = 0;
/* When the descriptor was last made dirty for a change of the measured bandwidth. */
time_t last_bw_change = 0;

/* A descriptor is made anew after 18 hours, or after 90 minutes when the consensus lacks it or
 * lists an old one. */
constexpr time_t FORCE_REGENERATE_DESCRIPTOR_INTERVAL = 18 * 3600;
// The shorter wait gives a newly uploaded descriptor time to appear in a consensus before its
// absence counts as a reason to make another.
constexpr time_t FAST_RETRY_DESCRIPTOR_INTERVAL = 90 * 60;
/* Bandwidth changes make a new descriptor at most every 20 minutes. */
constexpr time_t MAX_BANDWIDTH_CHANGE_FREQ = 20 * 60;

time_t router_now(void)
{
    // A cached time of zero means the clock has not been set yet. It must not get through, because
    // the result is stored in desc_clean_since, where zero means dirty.
    const time_t t = approx_time();
    return t ? t : time(nullptr);
}

/* Whether every key the descriptor is signed with exists. */
bool have_descriptor_keys(void)
{
    if (!server_identity_key_is_set())
        return false;
    crypto_pk_t *onion = nullptr, *last = nullptr;
    // Both pointers are released here, the previous key too, although the answer depends on the
    // current one alone. The test is made before the frees, while the pointer still tells
    // something.
    dup_onion_keys(&onion, &last);
    const bool have = onion != nullptr;
    crypto_pk_free(onion);
    crypto_pk_free(last);
    return have;
}

void free_own_pair(void)
{
    // Must run before new pointers go into the slot, as in router_rebuild_descriptor; overwriting
    // first would lose the old pair.
    routerinfo_free(desc_routerinfo);
    extrainfo_free(desc_extrainfo);
}

} // namespace

void mark_my_descriptor_dirty_if_too_old(time_t now)
{
    // Zero means the descriptor is dirty already, so there is nothing to mark.
    if (!desc_clean_since)
        return;
    // The comparison is strict: at exactly 18 hours the descriptor still counts as fresh, one
    // second later it is marked whatever the consensus says.
    if (desc_clean_since < now - FORCE_REGENERATE_DESCRIPTOR_INTERVAL) {
        mark_my_descriptor_dirty("time for new descriptor");
        return;
    }
    // The remaining reasons depend on what the network lists, so without a live consensus no
    // conclusion is drawn.
    networkstatus_t *ns = networkstatus_get_live_consensus(now);
    if (!ns)
        return;
    const routerstatus_t *rs = networkstatus_vote_find_entry(ns, router_get_my_id_digest());
    const char *reason = nullptr;
    if (!rs)
        reason = "not listed in consensus";
    else if (rs->published_on < now - FORCE_REGENERATE_DESCRIPTOR_INTERVAL)
        reason = "version listed in consensus is quite old";
    // A reason from the consensus counts once the descriptor is more than 90 minutes old. Built at
    // 12:00 and still unlisted at 13:00, it is left alone; at 13:31 it is marked dirty.
    if (reason && desc_clean_since < now - FAST_RETRY_DESCRIPTOR_INTERVAL)
        mark_my_descriptor_dirty(reason);
}

void check_descriptor_bandwidth_changed(time_t now)
{
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me)
        return;
    const uint32_t prev = me->bandwidthcapacity;
    // A hibernating relay counts as having no capacity, in line with the 0 that the descriptor
    // builder writes while hibernating.
    const uint32_t cur = we_are_hibernating() ? 0 : (uint32_t)rep_hist_bandwidth_assess();
    // A change is a move to or from zero, more than a doubling, or a fall below half. With prev
    // 100, a cur of 201 or 49 counts, while 200 and 50 do not. The doubling is done in 64 bits
    // because twice a prev of 3,000,000,000 does not fit in 32.
    const bool changed =
        (prev != cur && (!prev || !cur)) || (uint64_t)cur > 2 * (uint64_t)prev || cur < prev / 2;
    // The 20-minute limit is waived when the descriptor says 0, so a relay that just got its first
    // measurement or woke from hibernation need not wait to advertise it.
    if (!changed || (last_bw_change >= now - MAX_BANDWIDTH_CHANGE_FREQ && prev))
        return;
    log_info(LD_GENERAL, "Measured bandwidth has changed; rebuilding descriptor.");
    mark_my_descriptor_dirty("bandwidth has changed");
    last_bw_change = now;
}

void check_descriptor_ipaddress_changed(time_t now)
{
    (void)now;
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me)
        return;
    const uint32_t prev = me->addr;
    uint32_t cur = 0;
    const char *method = nullptr;
    char *hostname = nullptr;
    // A failed lookup leaves the published address as it is; it is not taken as a change.
    if (resolve_my_address(LOG_INFO, get_options(), &cur, &method, &hostname) < 0) {
        log_info(LD_CONFIG, "options->Address didn't resolve into an IP.");
        return;
    }
    if (prev != cur) {
        char source[256];
        mox_snprintf(source, sizeof(source), "METHOD=%s%s%s", method ? method : "",
                     hostname ? " HOSTNAME=" : "", hostname ? hostname : "");
        char prev_s[INET_NTOA_BUF_LEN];
        // The old address is copied out because fmt_addr32 is called again for the new one in the
        // same log statement, and the message must not depend on the first result surviving that.
        strlcpy(prev_s, fmt_addr32(prev), sizeof(prev_s));
        log_notice(LD_GENERAL,
                   "Our IP Address has changed from %s to %s; rebuilding descriptor (source: %s).",
                   prev_s, fmt_addr32(cur), source);
        // The descriptor is not marked from here; the change is passed on through
        // ip_address_changed.
        ip_address_changed(0);
    }
    mox_free(hostname);
}

int router_rebuild_descriptor(int force)
{
    // A clean descriptor reports success without any work, so 0 does not prove that a rebuild took
    // place; desc_needs_upload tells whether there is something new to send.
    if (desc_clean_since && !force)
        return 0;
    const or_options_t *options = get_options();
    const time_t now = router_now();
    uint32_t addr = 0;
    if (!have_descriptor_keys() || router_pick_published_address(options, &addr) < 0 ||
        !router_get_advertised_or_port(options)) {
        /* Nothing will change that until something makes the descriptor dirty again. */
        desc_clean_since = now;
        return -1;
    }
    log_info(LD_OR, "Rebuilding relay descriptor%s", force ? " (forced)" : "");
    routerinfo_t *ri = nullptr;
    extrainfo_t *ei = nullptr;
    // On this failure desc_clean_since is left alone, so a dirty descriptor stays dirty and the
    // next call tries again. The old pair is released only after the new one exists.
    if (router_build_fresh_descriptor(&ri, &ei) < 0)
        return -1;
    free_own_pair();
    desc_routerinfo = ri;
    desc_extrainfo = ei;
    desc_clean_since = now;
    desc_needs_upload = 1;
    // The reason for dirtiness becomes the reason this descriptor was generated, and the dirty
    // slot is emptied for the next cause.
    desc_gen_reason = desc_dirty_reason;
    desc_dirty_reason = nullptr;
    (void)control_event_my_descriptor_changed();
    return 0;
}

/* Whether the relay should publish: not client-only, publishing to some authority, and, unless
 * it is an authority, with an ORPort the network can reach. */
static int decide_if_publishable_server(const or_options_t *options)
{
    if (options->ClientOnly || options->PublishServerDescriptor_ == NO_DIRINFO ||
        !server_mode(options))
        return 0;
    // An authority is accepted before the port and reachability tests below.
    if (options->AuthoritativeDir)
        return 1;
    if (!router_get_advertised_or_port(options))
        return 0;
    if (!check_whether_orport_reachable(options))
        return 0;
    // When the consensus offers internal paths only, the relay is accepted without asking about
    // its DirPort.
    if (router_have_consensus_path() == CONSENSUS_PATH_INTERNAL)
        return 1;
    return check_whether_dirport_reachable(options);
}

void consider_publishable_server(int force)
{
    const or_options_t *options = get_options();
    if (!server_mode(options))
        return;
    // The rebuild comes before the decision and runs even if the relay turns out not to be
    // publishable. Its result matters only for the upload: after a failure the relay may still be
    // flagged as advertised, but nothing is sent.
    const int rebuilt = router_rebuild_descriptor(0);
    if (decide_if_publishable_server(options)) {
        server_is_advertised = 1;
        if (rebuilt == 0)
            router_upload_dir_desc_to_dirservers(force);
    } else {
        server_is_advertised = 0;
    }
}

void router_upload_dir_desc_to_dirservers(int force)
{
    const routerinfo_t *ri = router_get_my_routerinfo();
    if (!ri) {
        log_info(LD_GENERAL, "No descriptor; skipping upload");
        return;
    }
    const or_options_t *options = get_options();
    const dirinfo_type_t auth = options->PublishServerDescriptor_;
    if (auth == NO_DIRINFO || (!force && !desc_needs_upload))
        return;
    log_info(LD_OR, "Uploading relay descriptor to directory authorities%s",
             force ? " (forced)" : "");
    // Cleared before the post, whose outcome is not looked at here. The same pair goes out again
    // only with force; otherwise the next rebuild has to set the flag.
    desc_needs_upload = 0;
    const extrainfo_t *ei = desc_extrainfo;
    const size_t desc_len = ri->cache_info.signed_descriptor_len;
    const size_t ei_len = ei ? ei->cache_info.signed_descriptor_len : 0;
    // The two documents are laid end to end and the lengths passed on separately, so the receiver
    // can find the border. With 2000 and 3000 bytes the buffer has 5001, the last being a
    // terminator that neither length counts.
    char *payload = static_cast<char *>(mox_malloc(desc_len + ei_len + 1));
    memcpy(payload, ri->cache_info.signed_descriptor_body, desc_len);
    if (ei)
        memcpy(payload + desc_len, ei->cache_info.signed_descriptor_body, ei_len);
    payload[desc_len + ei_len] = '\0';
    const uint8_t purpose =
        (auth & BRIDGE_DIRINFO) ? ROUTER_PURPOSE_BRIDGE : ROUTER_PURPOSE_GENERAL;
    directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_SERVERDESC, purpose, auth, payload, desc_len,
                                 ei_len);
    mox_free(payload);
}

void router_reset_warnings(void)
{
    router_desc_reset_family_warnings();
}

int router_compare_to_my_exit_policy(const mox_addr_t *addr, uint16_t port)
{
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me || !addr)
        return -1;
    const sa_family_t family = mox_addr_family(addr);
    if (family != AF_INET && family != AF_INET6)
        return -1;
    // Any verdict other than a definite acceptance is reported as 1.
    return compare_mox_addr_to_addr_policy(addr, port, me->exit_policy) == ADDR_POLICY_ACCEPTED ? 0
                                                                                                : 1;
}

/* ---- Advertised ports ---- */

uint16_t router_get_active_listener_port_by_type_af(int listener_type, int family)
{
    smartlist_t *conns = get_connection_array();
    if (!conns)
        return 0;
    SMARTLIST_FOREACH_BEGIN(conns, const connection_t *, conn)
    {
        if (conn->type == listener_type && !conn->marked_for_close && conn->socket_family == family)
            return conn->port;
    }
    SMARTLIST_FOREACH_END(conn);
    return 0;
}

/* ---- Whether to advertise directory service ---- */

/* Whether directory service was advertised at the last decision; it only keeps the notice
 * from repeating at every rebuild, so it starts as "advertised" and the first refusal shows. */
static int dir_advertised_last = 1;

/* Logs a change of the decision (a null reason: advertise) and returns the decision. */
static int note_dir_advertising(uint16_t dir_port, const char *reason)
{
    if (!reason) {
        // Nothing is logged while the answer stays the same. Both questions, DirPort and tunnelled
        // requests, share this one remembered answer.
        if (dir_advertised_last)
            return 1;
        if (dir_port)
            log_notice(LD_DIRSERV, "Advertising DirPort as %d", dir_port);
        else
            log_notice(LD_DIRSERV, "Advertising directory service support");
        dir_advertised_last = 1;
        return 1;
    }
    if (!dir_advertised_last)
        return 0;
    log_notice(LD_DIRSERV, "Not advertising Dir%s (Reason: %s)",
               dir_port ? "Port" : "ectory Service support", reason);
    dir_advertised_last = 0;
    return 0;
}

/* Why the relay's bandwidth or its accounting allowance is too small to serve directory
 * requests, or null when it is enough. */
static const char *dir_advertising_refusal(const or_options_t *options, uint16_t dir_port)
{
    // Inbound-only accounting skips this branch. Where the branch applies it gives the whole
    // answer, and the BandwidthRate test below is not reached.
    if (accounting_is_enabled(options) && options->AccountingRule != ACCT_IN) {
        int interval_length = accounting_get_interval_length();
        if (interval_length <= 0) {
            log_warn(LD_BUG, "An accounting interval is not allowed to be zero seconds long. "
                             "Raising to 1.");
            // Keeps the division below from dividing by zero.
            interval_length = 1;
        }
        const uint32_t effective_bw = get_effective_bwrate(options);
        log_info(LD_GENERAL,
                 "Calculating whether to advertise %s: effective bwrate: %u, AccountingMax: "
                 "%" PRIu64 ", accounting interval length %d",
                 dir_port ? "dirport" : "begindir", effective_bw, options->AccountingMax,
                 interval_length);
        // The allowance is spread evenly over the interval and compared with the relay's rate.
        // 172,800,000,000 bytes over 86,400 seconds is 2,000,000 bytes a second, or 1,000,000
        // under ACCT_SUM, where both directions share the allowance. A relay able to send that
        // fast could use it up early, so it refuses.
        uint64_t acc_bytes = options->AccountingMax;
        if (options->AccountingRule == ACCT_SUM)
            acc_bytes /= 2;
        if (effective_bw >= acc_bytes / (uint64_t)interval_length)
            return "AccountingMax enabled";
        return nullptr;
    }
    if (options->BandwidthRate < MIN_BW_TO_ADVERTISE_DIRSERVER ||
        (options->RelayBandwidthRate != 0 &&
         options->RelayBandwidthRate < MIN_BW_TO_ADVERTISE_DIRSERVER))
        return "BandwidthRate under 50KB";
    return nullptr;
}

int decide_to_advertise_dir_impl(const or_options_t *options, uint16_t dir_port,
                                 int supports_tunnelled_dir_requests)
{
    if (!dir_port && !supports_tunnelled_dir_requests)
        return 0;
    // An authority advertises even while the network is disabled or its bandwidth is low, so this
    // test has to precede the others.
    if (authdir_mode(options))
        return 1;
    if (net_is_disabled())
        return 0;
    if (dir_port && !router_get_advertised_dir_port(options, dir_port))
        return 0;
    if (supports_tunnelled_dir_requests && !router_get_advertised_or_port(options))
        return 0;
    // Only refusals over bandwidth or accounting are logged; the returns above leave the
    // remembered answer untouched.
    return note_dir_advertising(dir_port, dir_advertising_refusal(options, dir_port));
}

// Puts the state back to its starting values besides releasing it, so a later start begins with a
// dirty descriptor, no bandwidth delay and the first refusal logged again.
void router_free_all(void)
{
    router_keys_free_all();
    free_own_pair();
    router_desc_free_all();
    desc_clean_since = 0;
    desc_gen_reason = nullptr;
    desc_needs_upload = 0;
    last_bw_change = 0;
    desc_dirty_reason = nullptr;
    server_is_advertised = 0;
    dir_advertised_last = 1;
}
