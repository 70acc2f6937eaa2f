/*
 * Holds the relay descriptors known to this process in one list object, created on first use.
 * Current descriptors are full records in routers; superseded ones shrink to bare signed heads in
 * old_routers, kept only when this process caches directory information. Maps find them by
 * identity, by descriptor digest and by the extra-info digest they name, and point at heads
 * embedded in the full records, so a record must leave the maps before it is freed. Insert,
 * replace and remove therefore change lists, stored indexes, maps and the nodelist together, and
 * routerlist_assert_ok checks that the list's own parts agree.
 */
#include "or/nodelist/routerlist.h"

#include <cinttypes>
#include <cstring>
#include <strings.h>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "common/maps.h"
#include "or/mox_cert.h"
#include "or/config/config.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_update.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/history/rephist.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/signed_descriptor_st.h"

/* ---- Records ---- */

/* Frees what a signed-document head owns. */
static void signed_descriptor_free_contents(signed_descriptor_t *sd)
{
    mox_free(sd->signed_descriptor_body);
    mox_cert_free(sd->signing_key_cert);
}

// For a head that was allocated by itself, as in old_routers; the head inside a routerinfo_t or
// extrainfo_t goes with its record. The wipe comes after the contents are released because it
// overwrites the pointers to them.
void signed_descriptor_free_(signed_descriptor_t *sd)
{
    if (!sd)
        return;
    signed_descriptor_free_contents(sd);
    memwipe(sd, 99, sizeof(*sd));
    mox_free(sd);
}

// Frees the record only. The lists, the maps and the nodelist may still point at it or at its
// cache_info, so callers unlink it first.
void routerinfo_free_(routerinfo_t *router)
{
    if (!router)
        return;
    signed_descriptor_free_contents(&router->cache_info);
    mox_free(router->nickname);
    mox_free(router->platform);
    mox_free(router->contact_info);
    crypto_pk_free(router->onion_pkey);
    crypto_pk_free(router->identity_pkey);
    mox_free(router->onion_curve25519_pkey);
    if (router->declared_family) {
        SMARTLIST_FOREACH(router->declared_family, char *, s, mox_free(s));
        smartlist_free(router->declared_family);
    }
    // The rules are shared between records: this gives up one reference to each, and a rule
    // disappears only with its last holder.
    addr_policy_list_free(router->exit_policy);
    short_policy_free(router->ipv6_exit_policy);
    memwipe(router, 0xcc, sizeof(*router));
    mox_free(router);
}

void extrainfo_free_(extrainfo_t *extrainfo)
{
    if (!extrainfo)
        return;
    signed_descriptor_free_contents(&extrainfo->cache_info);
    mox_free(extrainfo->pending_sig);
    memwipe(extrainfo, 0xdd, sizeof(*extrainfo));
    mox_free(extrainfo);
}

// Gives extrainfo_free_ the void pointer signature that digestmap_free calls for each value.
static void extrainfo_free_void(void *e)
{
    extrainfo_free_(static_cast<extrainfo_t *>(e));
}

// Hands over the body and the signing certificate: src keeps its digests and other plain fields
// but can now be freed without taking them along. Whatever dest owned before is overwritten, not
// released. The index is reset because dest is not in a list yet, even if src was.
void signed_descriptor_move(signed_descriptor_t *dest, signed_descriptor_t *src)
{
    mox_assert(dest != src);
    memcpy(dest, src, sizeof(signed_descriptor_t));
    src->signed_descriptor_body = nullptr;
    src->signing_key_cert = nullptr;
    dest->routerlist_index = -1;
}

// Consumes ri: everything but the signed head, exit policy and keys included, is freed. Pointers
// to ri->cache_info are dead afterwards, so a map that holds one must be re-pointed at the
// returned record, which the caller owns.
signed_descriptor_t *signed_descriptor_from_routerinfo(routerinfo_t *ri)
{
    mox_assert(ri->purpose == ROUTER_PURPOSE_GENERAL);
    auto *sd = static_cast<signed_descriptor_t *>(mox_malloc_zero(sizeof(signed_descriptor_t)));
    signed_descriptor_move(sd, &ri->cache_info);
    routerinfo_free(ri);
    return sd;
}

/* ---- The list ---- */

static routerlist_t *routerlist = nullptr;

// Only this getter creates the list; the lookups below return null while there is none.
// extra_info_map owns its documents, while the other three maps borrow from routers and
// old_routers, as routerlist_free_ shows.
routerlist_t *router_get_routerlist(void)
{
    if (!routerlist) {
        routerlist = static_cast<routerlist_t *>(mox_malloc_zero(sizeof(routerlist_t)));
        routerlist->routers = smartlist_new();
        routerlist->old_routers = smartlist_new();
        routerlist->identity_map = digestmap_new();
        routerlist->desc_digest_map = digestmap_new();
        routerlist->desc_by_eid_map = digestmap_new();
        routerlist->extra_info_map = digestmap_new();
        desc_store_init(&routerlist->desc_store, ROUTER_STORE);
        desc_store_init(&routerlist->extrainfo_store, EXTRAINFO_STORE);
    }
    return routerlist;
}

routerlist_t *router_get_routerlist_if_exists(void)
{
    return routerlist;
}

const digestmap_t *routerlist_get_identity_map(void)
{
    return routerlist ? routerlist->identity_map : nullptr;
}

// Takes DIGEST_LEN raw bytes, not hex. Finds current descriptors only, since old records have no
// entry in identity_map.
routerinfo_t *router_get_mutable_by_digest(const char *digest)
{
    mox_assert(digest);
    if (!routerlist)
        return nullptr;
    return digestmap_get_as<routerinfo_t>(routerlist->identity_map, digest);
}

const routerinfo_t *router_get_by_id_digest(const char *digest)
{
    return router_get_mutable_by_digest(digest);
}

// The result may be the head inside a current routerinfo_t or a bare old record; either way it
// belongs to the list and dies when the descriptor is removed or replaced.
signed_descriptor_t *router_get_by_descriptor_digest(const char *digest)
{
    mox_assert(digest);
    if (!routerlist)
        return nullptr;
    return digestmap_get_as<signed_descriptor_t>(routerlist->desc_digest_map, digest);
}

// The key is the digest of an extra-info document, but the result is the relay descriptor that
// names it. The document itself comes from extrainfo_get_by_descriptor_digest, under the same
// digest.
signed_descriptor_t *router_get_by_extrainfo_digest(const char *digest)
{
    mox_assert(digest);
    if (!routerlist)
        return nullptr;
    return digestmap_get_as<signed_descriptor_t>(routerlist->desc_by_eid_map, digest);
}

signed_descriptor_t *extrainfo_get_by_descriptor_digest(const char *digest)
{
    mox_assert(digest);
    if (!routerlist)
        return nullptr;
    extrainfo_t *ei = digestmap_get_as<extrainfo_t>(routerlist->extra_info_map, digest);
    return ei ? &ei->cache_info : nullptr;
}

// Scans the whole list. What it finds is a separate copy from router_get_my_routerinfo(), which
// routerlist_insert and routerlist_replace refuse to store.
const routerinfo_t *routerlist_find_my_routerinfo(void)
{
    if (!routerlist)
        return nullptr;
    for (const routerinfo_t *ri : smartlist_items<const routerinfo_t>(routerlist->routers)) {
        if (router_is_me(ri))
            return ri;
    }
    return nullptr;
}

// The comparison is strict: at time 10000 with seconds 3600 the limit is 6400, so a descriptor
// published at 6399 is older and one published at 6400 is not.
int router_descriptor_is_older_than(const routerinfo_t *ri, int seconds)
{
    return ri->cache_info.published_on < approx_time() - seconds;
}

// Reads a flag stored with the descriptor and does not look at exit_policy, so a changed policy
// shows here only once the flag is set again.
int router_exit_policy_rejects_all(const routerinfo_t *ri)
{
    return ri->policy_is_reject_star;
}

// True only if the digest that networkstatus gives for this nickname is this relay's identity; a
// nickname without a digest counts as not named.
int router_is_named(const routerinfo_t *ri)
{
    const char *digest = networkstatus_get_router_digest_by_nickname(ri->nickname);
    return digest && fast_memeq(digest, ri->cache_info.identity_digest, DIGEST_LEN);
}

// Compares the IPv4 and IPv6 addresses with their OR ports. A different directory port does not
// matter.
int routers_have_same_or_addrs(const routerinfo_t *r1, const routerinfo_t *r2)
{
    return r1->addr == r2->addr && r1->or_port == r2->or_port &&
           mox_addr_eq(&r1->ipv6_addr, &r2->ipv6_addr) && r1->ipv6_orport == r2->ipv6_orport;
}

static int compare_routerinfo_by_id_digest(const void **a, const void **b)
{
    const auto *r1 = static_cast<const routerinfo_t *>(*a);
    const auto *r2 = static_cast<const routerinfo_t *>(*b);
    return fast_memcmp(r1->cache_info.identity_digest, r2->cache_info.identity_digest, DIGEST_LEN);
}

void routers_sort_by_identity(smartlist_t *routers)
{
    smartlist_sort(routers, compare_routerinfo_by_id_digest);
}

// The text sits in one static buffer that each call frees, even a call with null. Use or copy the
// result before the next call, and do not free it.
const char *esc_router_info(const routerinfo_t *router)
{
    static char *info = nullptr;
    mox_free(info);
    if (!router)
        return nullptr;
    char *esc_contact = esc_for_log(router->contact_info);
    char *esc_platform = esc_for_log(router->platform);
    mox_asprintf(&info, "Contact %s, Platform %s", esc_contact, esc_platform);
    mox_free(esc_contact);
    mox_free(esc_platform);
    return info;
}

// Reads the hex digits after an optional "$" and ignores what follows them, so a trailing "~name"
// is accepted here. digest receives DIGEST_LEN raw bytes without a terminator.
int hexdigest_to_digest(const char *hexdigest, char *digest)
{
    if (hexdigest[0] == '$')
        ++hexdigest;
    if (strlen(hexdigest) < HEX_DIGEST_LEN ||
        base16_decode(digest, DIGEST_LEN, hexdigest, HEX_DIGEST_LEN) < 0)
        return -1;
    return 0;
}

// Splits "$", the hex digest, "=" and "Relay1" into the raw digest, the qualifier '=' and the name
// "Relay1". Without a suffix the qualifier is '\0' and the name empty. nickname_out needs
// MAX_NICKNAME_LEN + 1 bytes. The suffix is stored before the digits are decoded, so the outputs
// mean something only when 0 is returned.
int hex_digest_nickname_decode(const char *hexdigest, char *digest_out,
                               char *nickname_qualifier_out, char *nickname_out)
{
    *nickname_qualifier_out = '\0';
    nickname_out[0] = '\0';
    if (hexdigest[0] == '$')
        ++hexdigest;
    const size_t len = strlen(hexdigest);
    if (len < HEX_DIGEST_LEN)
        return -1;
    // The length bound lets the copy below take the whole name without cutting it. A qualifier
    // with nothing after it passes and gives an empty name.
    if (len > HEX_DIGEST_LEN) {
        if ((hexdigest[HEX_DIGEST_LEN] != '=' && hexdigest[HEX_DIGEST_LEN] != '~') ||
            len > HEX_DIGEST_LEN + 1 + MAX_NICKNAME_LEN)
            return -1;
        *nickname_qualifier_out = hexdigest[HEX_DIGEST_LEN];
        strlcpy(nickname_out, hexdigest + HEX_DIGEST_LEN + 1, MAX_NICKNAME_LEN + 1);
    }
    if (base16_decode(digest_out, DIGEST_LEN, hexdigest, HEX_DIGEST_LEN) < 0)
        return -1;
    return 0;
}

int hex_digest_nickname_matches(const char *hexdigest, const char *identity_digest,
                                const char *nickname, int is_named)
{
    char digest[DIGEST_LEN];
    char nn_char = '\0';
    char nn_buf[MAX_NICKNAME_LEN + 1];
    if (hex_digest_nickname_decode(hexdigest, digest, &nn_char, nn_buf) < 0)
        return 0;
    // Both qualifiers demand the nickname, ignoring case; '=' also demands that the relay be
    // named. Without a qualifier the digest alone decides.
    if (nn_char == '=' || nn_char == '~') {
        if (!nickname || strcasecmp(nn_buf, nickname))
            return 0;
        if (nn_char == '=' && !is_named)
            return 0;
    }
    return mox_memeq(digest, identity_digest, DIGEST_LEN);
}

/* Removes the element at idx of sl by moving the last one into its place; the moved record's
 * index (found through index_of) follows it. */
template <typename T, int *(*IndexOf)(T *)> static void remove_at(smartlist_t *sl, int idx)
{
    smartlist_del(sl, idx);
    // Removing index 1 of 5 brings the element from 4 to 1, and 1 < 4 updates its index. Removing
    // index 4 moves nothing, and reading that slot would run past the end.
    if (idx < smartlist_len(sl))
        *IndexOf(smartlist_get_as<T>(sl, idx)) = idx;
}
// The index lives in the signed head, so one field means a position in routers for a current
// descriptor and in old_routers for a bare record.
static int *router_index_of(routerinfo_t *ri)
{
    return &ri->cache_info.routerlist_index;
}
static int *sd_index_of(signed_descriptor_t *sd)
{
    return &sd->routerlist_index;
}

/* Whether sd is the head of the current descriptor of its identity. */
static bool sd_is_current(const routerlist_t *rl, const signed_descriptor_t *sd)
{
    // Compares addresses, not digests: an old record of a relay finds the relay's current
    // descriptor under the same identity but is not its head.
    const auto *r = digestmap_get_as<const routerinfo_t>(rl->identity_map, sd->identity_digest);
    return r && &r->cache_info == sd;
}

/* Appends a bare record to old_routers and maps its digests to it. Its extra-info digest is
 * mapped to it unless the current descriptor of a relay names that document. */
static void routerlist_add_old_record(routerlist_t *rl, signed_descriptor_t *sd)
{
    smartlist_add(rl->old_routers, sd);
    sd->routerlist_index = smartlist_len(rl->old_routers) - 1;
    digestmap_set(rl->desc_digest_map, sd->signed_descriptor_digest, sd);
    if (!mox_digest_is_zero(sd->extra_info_digest)) {
        // An entry that names another old record gives way to sd; only a current descriptor keeps
        // its place.
        const auto *cur =
            digestmap_get_as<const signed_descriptor_t>(rl->desc_by_eid_map, sd->extra_info_digest);
        if (!cur || !sd_is_current(rl, cur))
            digestmap_set(rl->desc_by_eid_map, sd->extra_info_digest, sd);
    }
}

/* Turns ri (no longer current) into a bare old record. The map from extra-info digests may
 * still name ri's head, which is freed here: it is re-pointed at the old record instead of
 * being left dangling. */
static void routerlist_add_old_routerinfo(routerlist_t *rl, routerinfo_t *ri)
{
    char eid[DIGEST_LEN];
    memcpy(eid, ri->cache_info.extra_info_digest, DIGEST_LEN);
    const bool eid_was_ri =
        !mox_digest_is_zero(eid) && digestmap_get(rl->desc_by_eid_map, eid) == &ri->cache_info;
    // Must come before the conversion: routerlist_add_old_record reads through whatever this map
    // holds, and ri is already freed by then. An entry that names another descriptor stays.
    if (eid_was_ri)
        digestmap_remove(rl->desc_by_eid_map, eid);
    routerlist_add_old_record(rl, signed_descriptor_from_routerinfo(ri));
}

/* Forgets that sd names its extra-info document; the document itself goes (its bytes counted
 * as dropped) unless another held descriptor names it. */
static void routerlist_drop_eid(routerlist_t *rl, const signed_descriptor_t *sd)
{
    if (mox_digest_is_zero(sd->extra_info_digest))
        return;
    // Compared by address: when the entry belongs to another descriptor, both the entry and the
    // document stay.
    if (digestmap_get(rl->desc_by_eid_map, sd->extra_info_digest) != sd)
        return;
    digestmap_remove(rl->desc_by_eid_map, sd->extra_info_digest);
    extrainfo_t *ei = digestmap_remove_as<extrainfo_t>(rl->extra_info_map, sd->extra_info_digest);
    if (ei) {
        rl->extrainfo_store.bytes_dropped += ei->cache_info.signed_descriptor_len;
        extrainfo_free(ei);
    }
}

// Takes ownership of ri, which must be in no list and whose identity must have no current
// descriptor; otherwise routerlist_replace is the call to use.
void routerlist_insert(routerlist_t *rl, routerinfo_t *ri)
{
    mox_assert(ri != router_get_my_routerinfo());
    mox_assert(ri->cache_info.routerlist_index == -1);
    routerinfo_t *ri_old =
        digestmap_set_as<routerinfo_t>(rl->identity_map, ri->cache_info.identity_digest, ri);
    mox_assert(!ri_old);
    auto *sd_old = digestmap_set_as<signed_descriptor_t>(
        rl->desc_digest_map, ri->cache_info.signed_descriptor_digest, &ri->cache_info);
    // The same descriptor was held as an old record, which ri now supersedes.
    // routerlist_remove_old would not do here: the digest entry already points at ri, and that
    // function would remove it and fail its assertion.
    if (sd_old) {
        const int idx = sd_old->routerlist_index;
        mox_assert(idx >= 0 && idx < smartlist_len(rl->old_routers) &&
                   smartlist_get(rl->old_routers, idx) == sd_old);
        sd_old->routerlist_index = -1;
        remove_at<signed_descriptor_t, sd_index_of>(rl->old_routers, idx);
        rl->desc_store.bytes_dropped += sd_old->signed_descriptor_len;
        // The entry would dangle once sd_old is freed. The extra-info document is not dropped,
        // since ri carries the same descriptor and takes over the entry just below.
        if (!mox_digest_is_zero(sd_old->extra_info_digest) &&
            digestmap_get(rl->desc_by_eid_map, sd_old->extra_info_digest) == sd_old)
            digestmap_remove(rl->desc_by_eid_map, sd_old->extra_info_digest);
        signed_descriptor_free(sd_old);
    }
    if (!mox_digest_is_zero(ri->cache_info.extra_info_digest))
        digestmap_set(rl->desc_by_eid_map, ri->cache_info.extra_info_digest, &ri->cache_info);
    smartlist_add(rl->routers, ri);
    ri->cache_info.routerlist_index = smartlist_len(rl->routers) - 1;
    (void)nodelist_set_routerinfo(ri, nullptr);
    router_dir_info_changed();
}

// Consumes ri on both paths. A descriptor whose digest is already held, current or old, is freed,
// because adding it would take over the digest entry of the held one. The identity map and the
// nodelist are not touched.
void routerlist_insert_old(routerlist_t *rl, routerinfo_t *ri)
{
    mox_assert(ri != router_get_my_routerinfo());
    mox_assert(ri->cache_info.routerlist_index == -1);
    if (directory_caches_dir_info(get_options()) && ri->purpose == ROUTER_PURPOSE_GENERAL &&
        !digestmap_get(rl->desc_digest_map, ri->cache_info.signed_descriptor_digest)) {
        routerlist_add_old_record(rl, signed_descriptor_from_routerinfo(ri));
    } else {
        routerinfo_free(ri);
    }
}

// Takes ownership of ri_new and consumes ri_old, which ends as an old record or freed. ri_new
// takes over the same slot in routers, so no other descriptor's index changes.
void routerlist_replace(routerlist_t *rl, routerinfo_t *ri_old, routerinfo_t *ri_new)
{
    mox_assert(ri_new != router_get_my_routerinfo());
    mox_assert(ri_old != ri_new);
    mox_assert(ri_new->cache_info.routerlist_index == -1);
    const int idx = ri_old->cache_info.routerlist_index;
    mox_assert(idx >= 0 && idx < smartlist_len(rl->routers));
    mox_assert(smartlist_get(rl->routers, idx) == ri_old);

    routerinfo_t *ri_tmp = nullptr;
    (void)nodelist_set_routerinfo(ri_new, &ri_tmp);
    mox_assert(ri_tmp == ri_old);
    router_dir_info_changed();

    smartlist_set(rl->routers, idx, ri_new);
    ri_old->cache_info.routerlist_index = -1;
    ri_new->cache_info.routerlist_index = idx;
#ifndef NDEBUG
    mox_assert(!smartlist_contains(rl->routers, ri_old));
#endif

    if (fast_memneq(ri_old->cache_info.identity_digest, ri_new->cache_info.identity_digest,
                    DIGEST_LEN))
        digestmap_remove(rl->identity_map, ri_old->cache_info.identity_digest);
    ri_tmp = digestmap_set_as<routerinfo_t>(rl->identity_map, ri_new->cache_info.identity_digest,
                                            ri_new);
    // The displaced entry may only be ri_old; a third descriptor under this identity would stay in
    // routers with no identity entry leading to it.
    mox_assert(!ri_tmp || ri_tmp == ri_old);
    digestmap_set(rl->desc_digest_map, ri_new->cache_info.signed_descriptor_digest,
                  &ri_new->cache_info);
    if (!mox_digest_is_zero(ri_new->cache_info.extra_info_digest))
        digestmap_set(rl->desc_by_eid_map, ri_new->cache_info.extra_info_digest,
                      &ri_new->cache_info);

    // With equal digests the descriptor entry already points at ri_new. Removing it, or turning
    // ri_old into an old record, would take that entry away from the current descriptor.
    const bool same_descriptors =
        fast_memeq(ri_old->cache_info.signed_descriptor_digest,
                   ri_new->cache_info.signed_descriptor_digest, DIGEST_LEN);
    if (directory_caches_dir_info(get_options()) && ri_old->purpose == ROUTER_PURPOSE_GENERAL &&
        !same_descriptors) {
        // By now the maps name ri_new as current, so ri_old cannot take an extra-info entry that
        // both descriptors share.
        routerlist_add_old_routerinfo(rl, ri_old);
        return;
    }
    if (!same_descriptors) {
        digestmap_remove(rl->desc_digest_map, ri_old->cache_info.signed_descriptor_digest);
        // If both name the same extra-info document, its entry has already moved to ri_new and the
        // document is still wanted.
        if (fast_memneq(ri_old->cache_info.extra_info_digest, ri_new->cache_info.extra_info_digest,
                        DIGEST_LEN))
            routerlist_drop_eid(rl, &ri_old->cache_info);
    }
    rl->desc_store.bytes_dropped += ri_old->cache_info.signed_descriptor_len;
    routerinfo_free(ri_old);
}

// Consumes ri. With make_old it survives as a bare record if this process caches directory
// information and the purpose is general; otherwise the descriptor, its digest entry and possibly
// its extra-info document go.
void routerlist_remove(routerlist_t *rl, routerinfo_t *ri, int make_old, time_t now)
{
    const int idx = ri->cache_info.routerlist_index;
    mox_assert(idx >= 0 && idx < smartlist_len(rl->routers));
    mox_assert(smartlist_get(rl->routers, idx) == ri);

    nodelist_remove_routerinfo(ri);
    rep_hist_note_router_unreachable(ri->cache_info.identity_digest, now);

    ri->cache_info.routerlist_index = -1;
    // Moves the last descriptor into the gap, so a caller walking routers by index must look at
    // idx again before advancing.
    remove_at<routerinfo_t, router_index_of>(rl->routers, idx);
    routerinfo_t *ri_tmp =
        digestmap_remove_as<routerinfo_t>(rl->identity_map, ri->cache_info.identity_digest);
    mox_assert(ri_tmp == ri);
    router_dir_info_changed();

    if (make_old && directory_caches_dir_info(get_options()) &&
        ri->purpose == ROUTER_PURPOSE_GENERAL) {
        // No bytes count as dropped, because the old record keeps the body. Its digest entry is
        // not removed but overwritten with the new record's address.
        routerlist_add_old_routerinfo(rl, ri);
        return;
    }
    auto *sd_tmp = digestmap_remove_as<signed_descriptor_t>(
        rl->desc_digest_map, ri->cache_info.signed_descriptor_digest);
    mox_assert(sd_tmp == &ri->cache_info);
    rl->desc_store.bytes_dropped += ri->cache_info.signed_descriptor_len;
    // Has to precede the free: it compares the map entry with this head's address and reads the
    // digest from it.
    routerlist_drop_eid(rl, &ri->cache_info);
    routerinfo_free(ri);
}

// idx may be -1 to use the record's own index; any other value must equal that index. sd is freed,
// and the last old record moves into its place.
void routerlist_remove_old(routerlist_t *rl, signed_descriptor_t *sd, int idx)
{
    if (idx == -1)
        idx = sd->routerlist_index;
    mox_assert(idx >= 0 && idx < smartlist_len(rl->old_routers));
    mox_assert(smartlist_get(rl->old_routers, idx) == sd);
    mox_assert(idx == sd->routerlist_index);

    sd->routerlist_index = -1;
    remove_at<signed_descriptor_t, sd_index_of>(rl->old_routers, idx);
    auto *sd_tmp =
        digestmap_remove_as<signed_descriptor_t>(rl->desc_digest_map, sd->signed_descriptor_digest);
    mox_assert(sd_tmp == sd);
    // The dropped bytes are charged to the store of the record's own kind.
    desc_store_t *store = sd->is_extrainfo ? &rl->extrainfo_store : &rl->desc_store;
    store->bytes_dropped += sd->signed_descriptor_len;
    routerlist_drop_eid(rl, sd);
    signed_descriptor_free(sd);
}

// Walks every list and map and aborts on the first disagreement, so its cost grows with the whole
// list. Null passes.
void routerlist_assert_ok(const routerlist_t *rl)
{
    if (!rl)
        return;
    for (int i = 0; i < smartlist_len(rl->routers); ++i) {
        const auto *r = smartlist_get_as<const routerinfo_t>(rl->routers, i);
        mox_assert(digestmap_get(rl->identity_map, r->cache_info.identity_digest) == r);
        mox_assert(digestmap_get(rl->desc_digest_map, r->cache_info.signed_descriptor_digest) ==
                   &r->cache_info);
        mox_assert(r->cache_info.routerlist_index == i);
    }
    for (int i = 0; i < smartlist_len(rl->old_routers); ++i) {
        const auto *sd = smartlist_get_as<const signed_descriptor_t>(rl->old_routers, i);
        mox_assert(digestmap_get(rl->desc_digest_map, sd->signed_descriptor_digest) == sd);
        mox_assert(sd->routerlist_index == i);
        // A relay may have a current descriptor and old ones together, but the same head must not
        // be in both roles.
        const auto *r = digestmap_get_as<const routerinfo_t>(rl->identity_map, sd->identity_digest);
        mox_assert(!r || &r->cache_info != sd);
    }
    DIGESTMAP_FOREACH(rl->identity_map, d, routerinfo_t *, r)
    {
        mox_assert(fast_memeq(r->cache_info.identity_digest, d, DIGEST_LEN));
    }
    DIGESTMAP_FOREACH_END;
    DIGESTMAP_FOREACH(rl->desc_digest_map, d, signed_descriptor_t *, sd)
    {
        mox_assert(fast_memeq(sd->signed_descriptor_digest, d, DIGEST_LEN));
    }
    DIGESTMAP_FOREACH_END;
    DIGESTMAP_FOREACH(rl->desc_by_eid_map, d, signed_descriptor_t *, sd)
    {
        mox_assert(!mox_digest_is_zero(d));
        mox_assert(sd);
        mox_assert(fast_memeq(sd->extra_info_digest, d, DIGEST_LEN));
    }
    DIGESTMAP_FOREACH_END;
    DIGESTMAP_FOREACH(rl->extra_info_map, d, extrainfo_t *, ei)
    {
        mox_assert(fast_memeq(ei->cache_info.signed_descriptor_digest, d, DIGEST_LEN));
        // A held extra-info document may have no descriptor naming it; only an entry that exists
        // must agree with the key.
        const auto *sd = digestmap_get_as<const signed_descriptor_t>(rl->desc_by_eid_map, d);
        mox_assert(!sd || fast_memeq(sd->extra_info_digest, d, DIGEST_LEN));
    }
    DIGESTMAP_FOREACH_END;
}

// Adds up signed text lengths only, leaving out the records themselves and the extra-info
// documents. Without a list it logs zeros.
void dump_routerlist_mem_usage(int severity)
{
    uint64_t livedescs = 0, olddescs = 0;
    int n_live = 0, n_old = 0;
    if (routerlist) {
        for (const routerinfo_t *r : smartlist_items<const routerinfo_t>(routerlist->routers))
            livedescs += r->cache_info.signed_descriptor_len;
        for (const signed_descriptor_t *sd :
             smartlist_items<const signed_descriptor_t>(routerlist->old_routers))
            olddescs += sd->signed_descriptor_len;
        n_live = smartlist_len(routerlist->routers);
        n_old = smartlist_len(routerlist->old_routers);
    }
    mox_log(severity, LD_DIR,
            "In %d live descriptors: %" PRIu64 " bytes.  In %d old descriptors: %" PRIu64 " bytes.",
            n_live, livedescs, n_old, olddescs);
}

void routerlist_reset_warnings(void)
{
    networkstatus_reset_warnings();
}

void routerlist_free_(routerlist_t *rl)
{
    if (!rl)
        return;
    digestmap_free(rl->identity_map, nullptr);
    digestmap_free(rl->desc_digest_map, nullptr);
    digestmap_free(rl->desc_by_eid_map, nullptr);
    // The one map whose values are freed with it; what the other three point at is freed through
    // the two lists below.
    digestmap_free(rl->extra_info_map, extrainfo_free_void);
    SMARTLIST_FOREACH(rl->routers, routerinfo_t *, r, routerinfo_free(r));
    SMARTLIST_FOREACH(rl->old_routers, signed_descriptor_t *, sd, signed_descriptor_free(sd));
    smartlist_free(rl->routers);
    smartlist_free(rl->old_routers);
    desc_store_release(&rl->desc_store);
    desc_store_release(&rl->extrainfo_store);
    mox_free(rl);
    router_dir_info_changed();
}

void routerlist_free_all(void)
{
    routerlist_t *rl = routerlist;
    // Cleared before the free, so anything that asks for the list during the teardown finds none
    // instead of one half released.
    routerlist = nullptr;
    routerlist_free(rl);
    dirlist_free_all();
    authority_certs_free_all();
}
