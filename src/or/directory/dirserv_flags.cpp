#include "or/directory/dirserv_flags.h"

#include <cstring>

#include "common/address.h"
#include "common/files.h"
#include "common/crypto/crypto_format.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/vote_routerstatus_st.h"

/* interim: the thresholds are not computed yet. */
uint32_t dirserv_get_credible_bandwidth_kb(const routerinfo_t *ri)
{
    return router_get_advertised_bandwidth_capped(ri) / 1000;
}

/* interim: the thresholds are not computed yet. */
int router_is_active(const routerinfo_t *ri, const node_t *node, time_t now)
{
    (void)ri;
    (void)now;
    return node->is_running;
}

/* interim: the thresholds are not computed yet. */
void dirserv_compute_performance_thresholds(digestmap_t *omit_as_sybil)
{
    (void)omit_as_sybil;
}

/* interim: the flag thresholds are not computed yet: the entry carries the descriptor's
 * addresses and the node's flags as they are. */
int set_routerstatus_from_routerinfo(routerstatus_t *rs, node_t *node, routerinfo_t *ri, time_t now,
                                     int listbadexits)
{
    (void)now;
    memset(rs, 0, sizeof(*rs));
    rs->is_exit = node->is_exit;
    rs->is_stable = node->is_stable;
    rs->is_fast = node->is_fast;
    rs->is_flagged_running = node->is_running;
    rs->is_valid = node->is_valid;
    rs->is_possible_guard = node->is_possible_guard;
    rs->is_bad_exit = listbadexits && node->is_bad_exit;
    rs->is_hs_dir = node->is_hs_dir;
    rs->published_on = ri->cache_info.published_on;
    memcpy(rs->identity_digest, node->identity, DIGEST_LEN);
    memcpy(rs->descriptor_digest, ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
    rs->addr = ri->addr;
    strlcpy(rs->nickname, ri->nickname, sizeof(rs->nickname));
    rs->or_port = ri->or_port;
    rs->dir_port = ri->dir_port;
    rs->is_v2_dir = ri->supports_tunnelled_dir_requests;
    mox_addr_make_null(&rs->ipv6_addr, AF_INET6);
    return 0;
}

/* interim: the thresholds are not computed yet. */
void dirserv_compute_bridge_flag_thresholds(void) {}

/* interim: the thresholds are not computed yet; every value is 0. */
char *dirserv_get_flag_thresholds_line(void)
{
    return mox_strdup("stable-uptime=0 stable-mtbf=0 fast-speed=0 guard-wfu=0.000% guard-tk=0 "
                      "guard-bw-inc-exits=0 guard-bw-exc-exits=0 enough-mtbf=0 "
                      "ignoring-advertised-bws=0");
}

/* interim: the vote form ("w" with Measured, "p", "id") is written by the voting code; here the
 * consensus, microdescriptor-consensus, v2 and control-port forms. */
char *routerstatus_format_entry(const routerstatus_t *rs, const char *version,
                                routerstatus_format_type_t format, const vote_routerstatus_t *vrs)
{
    (void)vrs;
    smartlist_t *chunks = smartlist_new();
    char published[ISO_TIME_LEN + 1];
    char identity64[BASE64_DIGEST_LEN + 1];
    char digest64[BASE64_DIGEST_LEN + 1];
    format_iso_time(published, rs->published_on);
    digest_to_base64(identity64, rs->identity_digest);
    digest_to_base64(digest64, rs->descriptor_digest);
    char *ipaddr = mox_dup_ip(rs->addr);
    smartlist_add_asprintf(chunks, "r %s %s %s%s%s %s %d %d\n", rs->nickname, identity64,
                           format == NS_V3_CONSENSUS_MICRODESC ? "" : digest64,
                           format == NS_V3_CONSENSUS_MICRODESC ? "" : " ", published, ipaddr,
                           (int)rs->or_port, (int)rs->dir_port);
    mox_free(ipaddr);
    char *result = nullptr;
    if (format == NS_V3_CONSENSUS_MICRODESC)
        goto done;
    if (!mox_addr_is_null(&rs->ipv6_addr))
        smartlist_add_asprintf(chunks, "a %s\n", fmt_addrport(&rs->ipv6_addr, rs->ipv6_orport));
    if (format == NS_V3_CONSENSUS)
        goto done;
    smartlist_add_asprintf(chunks, "s%s%s%s%s%s%s%s%s%s%s\n", rs->is_authority ? " Authority" : "",
                           rs->is_bad_exit ? " BadExit" : "", rs->is_exit ? " Exit" : "",
                           rs->is_fast ? " Fast" : "", rs->is_possible_guard ? " Guard" : "",
                           rs->is_hs_dir ? " HSDir" : "", rs->is_flagged_running ? " Running" : "",
                           rs->is_stable ? " Stable" : "", rs->is_v2_dir ? " V2Dir" : "",
                           rs->is_valid ? " Valid" : "");
    if (version && strlen(version) <= 120)
        smartlist_add_asprintf(chunks, "v %s\n", version);
    if (format == NS_V2)
        goto done;
    {
        const routerinfo_t *desc = router_get_by_id_digest(rs->identity_digest);
        if (format != NS_CONTROL_PORT) {
            /* interim: only the voting code writes the vote form. */
            goto done;
        }
        if (rs->has_bandwidth)
            smartlist_add_asprintf(chunks, "w Bandwidth=%d\n", (int)rs->bandwidth_kb);
        else
            smartlist_add_asprintf(chunks, "w Bandwidth=%d\n",
                                   desc ? (int)(router_get_advertised_bandwidth_capped(desc) / 1000) : 0);
        if (desc) {
            char *summary = policy_summarize(desc->exit_policy, AF_INET);
            smartlist_add_asprintf(chunks, "p %s\n", summary);
            mox_free(summary);
        }
    }
done:
    result = smartlist_join_strings(chunks, "", 0, nullptr);
    SMARTLIST_FOREACH(chunks, char *, c, mox_free(c));
    smartlist_free(chunks);
    return result;
}

