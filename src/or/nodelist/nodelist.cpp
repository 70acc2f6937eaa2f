/*
 * Keeps one node per relay identity, tying together the relay's descriptor (ri), consensus entry
 * (rs) and microdescriptor (md), which arrive and leave separately. A node lives in both a hash
 * map, for lookups, and an array, for walks, and creation and removal must keep the two in step. A
 * new consensus rewires the rs pointers, refreshes the flags, then purges nodes that have neither
 * ri nor rs. The remaining functions answer questions from whichever documents a node holds:
 * names, exit policy, family, and IPv4 or IPv6 addresses. Nodes borrow their documents, apart from
 * a counted hold on the microdescriptor.
 */
#include "or/nodelist/nodelist.h"

#include <cstdlib>
#include <cstring>
#include <vector>
#include <strings.h>

#include "common/binascii.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/config/reachable_addr.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/nodelist_hooks.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/mainloop/hibernate.h"

// Hash and equality both read nothing but identity, so a lookup can use a search node in which no
// other field is set. The identity must not change while the node is in the map, or the node could
// no longer be found under its hash.
static unsigned node_id_hash(const node_t *node)
{
    return (unsigned)siphash24g(node->identity, DIGEST_LEN);
}

static int node_id_eq(const node_t *a, const node_t *b)
{
    return fast_memeq(a->identity, b->identity, DIGEST_LEN);
}

using nodelist_map_t = ht_table<node_t, &node_t::ht_ent, node_id_hash, node_id_eq>;

/* Every node, by identity and in one array. */
struct nodelist_t {
    // This array and the map hold the same node pointers. The position stored in each node lets a
    // removal find its slot without a search.
    smartlist_t *nodes; /* node_t; node->nodelist_idx is each one's position */
    nodelist_map_t nodes_by_id;
};

// Null until something first needs the list, and null again after nodelist_free_all, so lookups
// test it before use.
static nodelist_t *the_nodelist = nullptr;

// Does nothing when the list exists, so callers may repeat it. The struct comes from zeroed memory
// without a constructor call, which is why the map needs its own init().
static void init_nodelist(void)
{
    if (!the_nodelist) {
        the_nodelist = static_cast<nodelist_t *>(mox_malloc_zero(sizeof(nodelist_t)));
        the_nodelist->nodes = smartlist_new();
        the_nodelist->nodes_by_id.init();
    }
}

/* ---- Lookups ---- */

node_t *node_get_mutable_by_id(const char *identity_digest)
{
    if (!the_nodelist)
        return nullptr;
    // Only the identity is filled in, since that is the one field the map's hash and comparison
    // read.
    node_t search;
    memcpy(search.identity, identity_digest, DIGEST_LEN);
    return the_nodelist->nodes_by_id.find(&search);
}

const node_t *node_get_by_id(const char *identity_digest)
{
    return node_get_mutable_by_id(identity_digest);
}

/* ---- Creation, joining and removal ---- */

/* Moves on whenever a node, its documents or its flags change. */
static uint64_t nodelist_change_count = 0;

void nodelist_note_changed(void)
{
    ++nodelist_change_count;
}

uint64_t nodelist_get_change_count(void)
{
    return nodelist_change_count;
}

// Finds the node or makes one that is zeroed except for its identity and an unknown country. A new
// node has neither ri nor rs, so the caller must attach one before the next purge, which would
// otherwise free it. The change count moves even when the node already exists, because callers ask
// for a node in order to alter it.
node_t *node_get_or_create(const char *identity_digest)
{
    nodelist_note_changed();
    node_t *node = node_get_mutable_by_id(identity_digest);
    if (node)
        return node;
    init_nodelist();
    node = static_cast<node_t *>(mox_malloc_zero(sizeof(node_t)));
    memcpy(node->identity, identity_digest, DIGEST_LEN);
    // Zeroed memory would read as country 0; -1 is the mark for a country still to be looked up,
    // which nodelist_set_routerinfo tests.
    node->country = -1;
    the_nodelist->nodes_by_id.insert(node);
    smartlist_add(the_nodelist->nodes, node);
    // The node was just appended, so its position is the new length less one: the first node gets
    // 0.
    node->nodelist_idx = smartlist_len(the_nodelist->nodes) - 1;
    return node;
}

// The consensus entry's address wins over the descriptor's. With neither document the country goes
// back to -1.
void node_set_country(node_t *node)
{
    mox_addr_t addr;
    if (node->rs)
        mox_addr_from_ipv4h(&addr, node->rs->addr);
    else if (node->ri)
        mox_addr_from_ipv4h(&addr, node->ri->addr);
    else {
        node->country = -1;
        return;
    }
    node->country = (country_t)geoip_get_country_by_addr(&addr);
}

void nodelist_refresh_countries(void)
{
    for (node_t *node : smartlist_items<node_t>(nodelist_get_list()))
        node_set_country(node);
}

// Attaches a descriptor to the node for its identity, creating the node if needed. The previous
// descriptor is not freed here: it is handed back through ri_old_out when the caller passes one,
// with null meaning there was none.
node_t *nodelist_set_routerinfo(routerinfo_t *ri, routerinfo_t **ri_old_out)
{
    nodelist_note_changed();
    mox_assert(ri);
    init_nodelist();
    node_t *node = node_get_or_create(ri->cache_info.identity_digest);
    // Must be read before node->ri is replaced below; it later tells a first descriptor from a
    // replacement.
    const int had_router = node->ri != nullptr;
    if (node->ri) {
        if (!routers_have_same_or_addrs(node->ri, ri)) {
            // Reachability results and the country belong to the old addresses, so they are
            // forgotten when the addresses differ. The -1 makes the test further down look the
            // country up again.
            node->last_reachable = node->last_reachable6 = 0;
            node->country = -1;
        }
        if (ri_old_out)
            *ri_old_out = node->ri;
    } else if (ri_old_out) {
        *ri_old_out = nullptr;
    }
    node->ri = ri;
    if (node->country == -1)
        node_set_country(node);
    // A directory authority works out the node's flags itself when the first descriptor arrives. A
    // replacement descriptor leaves the present flags alone.
    if (authdir_mode(get_options()) && !had_router) {
        const char *discard = nullptr;
        const uint32_t status = nodelist_dirauth_router_get_status(ri, &discard, LOG_INFO);
        nodelist_dirauth_set_node_flags_from_status(node, status);
    }
    return node;
}

/* Takes the node out of the array (the last node fills its slot) and, when asked, out of the
 * map. */
static void nodelist_drop_node(node_t *node, int remove_from_map)
{
    nodelist_note_changed();
    if (remove_from_map) {
        node_t *tmp = the_nodelist->nodes_by_id.remove(node);
        mox_assert(tmp == node);
    }
    // Taking B from the array A, B, C, D moves D into position 1, so D's nodelist_idx is corrected
    // from 3 to 1. If D itself is dropped, idx equals the new length and there is nothing to
    // correct. Because of this move, a plain walk over the array must not drop nodes as it goes.
    const int idx = node->nodelist_idx;
    mox_assert(idx >= 0);
    mox_assert(node == smartlist_get(the_nodelist->nodes, idx));
    smartlist_del(the_nodelist->nodes, idx);
    if (idx < smartlist_len(the_nodelist->nodes))
        smartlist_get_as<node_t>(the_nodelist->nodes, idx)->nodelist_idx = idx;
    // Marks the node as unlinked, which node_free insists on before it releases the memory.
    node->nodelist_idx = -1;
}

/* Releases the node's reference on its microdescriptor. */
static void node_drop_md(node_t *node)
{
    if (node->md) {
        mox_assert(node->md->held_by_nodes > 0);
        --node->md->held_by_nodes;
        node->md = nullptr;
    }
}

// Gives up the microdescriptor hold but leaves ri and rs alone, since the node merely borrows
// them. The node must already be out of the array.
static void node_free(node_t *node)
{
    if (!node)
        return;
    node_drop_md(node);
    mox_assert(node->nodelist_idx == -1);
    mox_free(node);
}

// Detaches the descriptor without freeing it. The node goes too when no consensus entry is left to
// justify it, so node pointers held by the caller may be dead afterwards.
void nodelist_remove_routerinfo(routerinfo_t *ri)
{
    nodelist_note_changed();
    node_t *node = node_get_mutable_by_id(ri->cache_info.identity_digest);
    // The pointer comparison matters when a newer descriptor has already taken the old one's
    // place: removing the old one must not detach the new one.
    if (node && node->ri == ri) {
        node->ri = nullptr;
        if (!node->rs) {
            nodelist_drop_node(node, 1);
            node_free(node);
        }
    }
}

// Attaches md to the relay whose entry in the latest microdescriptor consensus carries its digest.
// Returns null, taking no hold, when there is no such consensus, no entry with that digest or no
// node for the identity.
node_t *nodelist_add_microdesc(microdesc_t *md)
{
    nodelist_note_changed();
    networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
    if (!ns)
        return nullptr;
    init_nodelist();
    const routerstatus_t *rs = router_get_consensus_status_by_descriptor_digest(ns, md->digest);
    if (!rs)
        return nullptr;
    node_t *node = node_get_mutable_by_id(rs->identity_digest);
    if (!node)
        return nullptr;
    // The old hold is released before the new one is counted, so adding the microdescriptor a node
    // already has leaves held_by_nodes unchanged, going for example from 1 to 0 and back to 1.
    node_drop_md(node);
    node->md = md;
    ++md->held_by_nodes;
    return node;
}

// Returns the node for the identity even when it held a different microdescriptor, in which case
// nothing is released. Null means there is no such node.
node_t *nodelist_remove_microdesc(const char *identity_digest, microdesc_t *md)
{
    nodelist_note_changed();
    node_t *node = node_get_mutable_by_id(identity_digest);
    if (node && node->md == md)
        node_drop_md(node);
    return node;
}

// Walks the whole array, as a microdescriptor keeps a count of its nodes and not a list of them.
// The result is a new list, possibly empty, whose nodes stay owned by the node list.
smartlist_t *nodelist_find_nodes_with_microdesc(const microdesc_t *md)
{
    smartlist_t *result = smartlist_new();
    if (!the_nodelist)
        return result;
    for (node_t *node : smartlist_items<node_t>(the_nodelist->nodes)) {
        if (node->md == md)
            smartlist_add(result, node);
    }
    return result;
}

/* Clears the eight consensus flags and the IPv6 preference. */
static void node_clear_consensus_flags(node_t *node)
{
    node->is_valid = node->is_running = node->is_fast = node->is_stable = 0;
    node->is_possible_guard = node->is_exit = node->is_bad_exit = node->is_hs_dir = 0;
    node->ipv6_preferred = 0;
}

// Rewires the nodes to ns in a fixed order: forget the old entries, attach the new ones, purge,
// then clear flags on what remains without an entry. The purge checks the list against the latest
// consensus, so if one is set, its entries must be the very objects attached here; ns therefore
// has to be installed as the latest before this call.
void nodelist_set_consensus(networkstatus_t *ns)
{
    nodelist_note_changed();
    const or_options_t *options = get_options();
    const int authdir = authdir_mode_v3(options);
    init_nodelist();
    microdesc_cache_t *md_cache = nullptr;
    if (ns->flavor == FLAV_MICRODESC)
        md_cache = get_microdesc_cache();

    // Clearing rs everywhere first is what later singles out relays absent from ns: their rs stays
    // null. It also leaves no node pointing into the previous consensus.
    for (node_t *node : smartlist_items<node_t>(the_nodelist->nodes))
        node->rs = nullptr;

    const int prefer_ipv6_orport = fascist_firewall_prefer_ipv6_orport(options);
    for (routerstatus_t *rs : smartlist_items<routerstatus_t>(ns->routerstatus_list)) {
        node_t *node = node_get_or_create(rs->identity_digest);
        node->rs = rs;
        if (ns->flavor == FLAV_MICRODESC) {
            // A changed digest means the held microdescriptor no longer describes this relay. It
            // is released, and the cache is asked for the new one; until that one is found, md
            // stays null and nodelist_add_microdesc can fill it in later.
            if (node->md && fast_memneq(node->md->digest, rs->descriptor_digest, DIGEST256_LEN))
                node_drop_md(node);
            if (!node->md) {
                node->md = microdesc_cache_lookup_by_digest256(md_cache, rs->descriptor_digest);
                if (node->md)
                    ++node->md->held_by_nodes;
            }
        }
        node_set_country(node);
        // A v3 authority keeps the flags it has on its nodes instead of copying those of the
        // consensus.
        if (!authdir) {
            node->is_valid = rs->is_valid;
            node->is_running = rs->is_flagged_running;
            node->is_fast = rs->is_fast;
            node->is_stable = rs->is_stable;
            node->is_possible_guard = rs->is_possible_guard;
            node->is_exit = rs->is_exit;
            node->is_bad_exit = rs->is_bad_exit;
            node->is_hs_dir = rs->is_hs_dir;
            node->ipv6_preferred = 0;
            // This comes after the microdescriptor has been settled, because the relay's IPv6
            // address may be found there and not in the entry.
            if (prefer_ipv6_orport && (!mox_addr_is_null(&rs->ipv6_addr) ||
                                       (node->md && !mox_addr_is_null(&node->md->ipv6_addr))))
                node->ipv6_preferred = 1;
        }
    }

    nodelist_purge();

    if (!authdir) {
        for (node_t *node : smartlist_items<node_t>(the_nodelist->nodes)) {
            if (!node->rs) {
                // Holds because the purge has just removed the nodes with neither document.
                mox_assert(node->ri);
                // Flags from an earlier consensus must not linger on a relay that has left it.
                // Nodes whose descriptor has another purpose, such as bridges, do not get their
                // flags from the consensus, so theirs are kept.
                if (node->ri->purpose == ROUTER_PURPOSE_GENERAL)
                    node_clear_consensus_flags(node);
            }
        }
    }
}

/* For the purge: drops what a node without an entry may not keep, and says whether the node
 * itself goes (unlinked from the map by the walk). */
static int nodelist_purge_one(node_t *node, void *arg)
{
    (void)arg;
    // A microdescriptor may be kept only alongside a consensus entry. A node with a descriptor but
    // no entry thus loses its md and stays; a node with neither document goes entirely.
    if (node->md && !node->rs)
        node_drop_md(node);
    if (!node->rs && !node->ri) {
        // The 0 leaves the map alone: returning 1 has the walk unlink the node, and removing it
        // here as well would alter the map in the middle of its own walk.
        nodelist_drop_node(node, 0);
        node_free(node);
        return 1;
    }
    return 0;
}

void nodelist_purge(void)
{
    nodelist_note_changed();
    if (!the_nodelist)
        return;
    the_nodelist->nodes_by_id.foreach_fn(nodelist_purge_one, nullptr);
    /* The full sweep stops a debug build at the first broken rule; a relay running a release
     * build logs it and goes on. */
#ifdef NDEBUG
    const char *broken = nodelist_check_invariants();
    if (broken)
        log_warn(LD_BUG, "The node list is inconsistent: %s", broken);
#else
    nodelist_assert_ok();
#endif
}

// Empties the map before the nodes it links are freed. Freeing a node lowers its microdescriptor's
// held_by_nodes, so the microdescriptors must still exist when this runs.
void nodelist_free_all(void)
{
    nodelist_note_changed();
    dirinfo_free_all();
    if (!the_nodelist)
        return;
    the_nodelist->nodes_by_id.clear();
    for (node_t *node : smartlist_items<node_t>(the_nodelist->nodes)) {
        // Satisfies the check in node_free. The array is discarded as a whole, so there is no need
        // to close the gaps one node at a time.
        node->nodelist_idx = -1;
        node_free(node);
    }
    smartlist_free(the_nodelist->nodes);
    mox_free(the_nodelist);
    the_nodelist = nullptr;
}

// Returns the live array, not a copy, creating an empty list if needed. Callers must not free it
// or change its membership.
smartlist_t *nodelist_get_list(void)
{
    init_nodelist();
    return the_nodelist->nodes;
}

// Returns null when the list is consistent, otherwise the source text of the first condition that
// failed. That text is a string literal, so the caller does not free it.
const char *nodelist_check_invariants(void)
{
    if (!the_nodelist)
        return nullptr;
    const smartlist_t *nodes = the_nodelist->nodes;
    const int n_nodes = smartlist_len(nodes);
    /* Which nodes a descriptor or an entry led to, by position; 2 marks a descriptor's. */
    std::vector<uint8_t> met((size_t)n_nodes, 0);
    const char *broken = nullptr;
#define NODELIST_CHECK(cond)                                                                       \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return #cond;                                                                          \
    } while (0)
    // Checked first because the later passes use nodelist_idx to index met.
    for (int i = 0; i < n_nodes; ++i)
        NODELIST_CHECK(smartlist_get_as<const node_t>(nodes, i)->nodelist_idx == i);
    if (const routerlist_t *rl = router_get_routerlist_if_exists()) {
        for (routerinfo_t *ri : smartlist_items<routerinfo_t>(rl->routers)) {
            const node_t *n = node_get_by_id(ri->cache_info.identity_digest);
            NODELIST_CHECK(n && n->ri == ri);
            NODELIST_CHECK(fast_memeq(n->identity, ri->cache_info.identity_digest, DIGEST_LEN));
            // Two descriptors leading to one node would mean the same identity is listed twice.
            // Two consensus entries for one identity are caught by the pointer test below, as
            // n->rs can equal just one of them.
            NODELIST_CHECK(met[(size_t)n->nodelist_idx] != 2);
            met[(size_t)n->nodelist_idx] = 2;
        }
    }
    if (networkstatus_t *ns = networkstatus_get_latest_consensus()) {
        microdesc_cache_t *md_cache =
            ns->flavor == FLAV_MICRODESC ? get_microdesc_cache_noload() : nullptr;
        for (routerstatus_t *rs : smartlist_items<routerstatus_t>(ns->routerstatus_list)) {
            const node_t *n = node_get_by_id(rs->identity_digest);
            NODELIST_CHECK(n && n->rs == rs);
            NODELIST_CHECK(fast_memeq(n->identity, rs->identity_digest, DIGEST_LEN));
            if (!met[(size_t)n->nodelist_idx])
                met[(size_t)n->nodelist_idx] = 1;
            if (md_cache) {
                const microdesc_t *md =
                    microdesc_cache_lookup_by_digest256(md_cache, rs->descriptor_digest);
                // Works in both directions: a cached microdescriptor must be attached to its node,
                // and a node must not hold one that the cache does not return for its entry's
                // digest.
                NODELIST_CHECK(md == n->md);
                if (md)
                    NODELIST_CHECK(md->held_by_nodes >= 1);
            }
        }
    }
    // A 0 left in met means that neither a listed descriptor nor an entry of the latest consensus
    // accounts for the node, so the purge should have taken it.
    for (int i = 0; i < n_nodes; ++i)
        NODELIST_CHECK(met[(size_t)i]);
    // Lookups above went through the map; equal sizes add that it holds no extra nodes unknown to
    // the array.
    NODELIST_CHECK((unsigned)n_nodes == the_nodelist->nodes_by_id.size());
#undef NODELIST_CHECK
    return broken;
}

void nodelist_assert_ok(void)
{
    const char *broken = nodelist_check_invariants();
    if (broken) {
        mox_assertion_failed_(mox_fix_source_file(__FILE__), __LINE__, __func__, broken);
        abort();
    }
}

/* ---- Lookups by name ---- */

const char *node_get_nickname(const node_t *node)
{
    mox_assert(node);
    if (node->rs)
        return node->rs->nickname;
    if (node->ri)
        return node->ri->nickname;
    return nullptr;
}

// True only if the consensus binds this nickname to this very identity. Another relay using the
// same nickname gets 0, since the digests differ.
int node_is_named(const node_t *node)
{
    const char *nickname = node_get_nickname(node);
    if (!nickname)
        return 0;
    const char *named_id = networkstatus_get_router_digest_by_nickname(nickname);
    return named_id && fast_memeq(named_id, node->identity, DIGEST_LEN);
}

// A bare nickname is compared without regard to case. Whatever does not match that way, including
// names starting with '$', is tried as a hex identity with an optional nickname part.
int node_nickname_matches(const node_t *node, const char *nickname)
{
    const char *n = node_get_nickname(node);
    if (n && nickname[0] != '$' && !strcasecmp(n, nickname))
        return 1;
    return hex_digest_nickname_matches(nickname, node->identity, n, node_is_named(node));
}

// Accepts an identity in hex, optionally followed by a nickname. With '~' the node must currently
// carry that nickname; with '=' the consensus must also list the nickname as Named for this
// identity. A mismatch gives null although the identity itself is known.
const node_t *node_get_by_hex_id(const char *hex_id)
{
    char digest_buf[DIGEST_LEN];
    char nn_buf[MAX_NICKNAME_LEN + 1];
    char nn_char = '\0';
    if (hex_digest_nickname_decode(hex_id, digest_buf, &nn_char, nn_buf) < 0)
        return nullptr;
    const node_t *node = node_get_by_id(digest_buf);
    if (!node)
        return nullptr;
    if (nn_char == '=' || nn_char == '~') {
        const char *nn = node_get_nickname(node);
        if (!nn || strcasecmp(nn_buf, nn))
            return nullptr;
        if (nn_char == '=') {
            const char *named_id = networkstatus_get_router_digest_by_nickname(nn_buf);
            if (!named_id || fast_memneq(named_id, node->identity, DIGEST_LEN))
                return nullptr;
        }
    }
    return node;
}

// Tries the most certain reading first: hex identity, then the consensus's Named binding, and last
// a search for relays that merely use the nickname. A Named binding is final: if its identity has
// no node, the result is null and no namesake is offered instead.
const node_t *node_get_by_nickname(const char *nickname, int warn_if_unnamed)
{
    if (!the_nodelist)
        return nullptr;
    if (const node_t *node = node_get_by_hex_id(nickname))
        return node;
    // This is the placeholder nickname of relays that chose none, so it identifies nobody.
    if (!strcasecmp(nickname, "Unnamed"))
        return nullptr;
    if (const char *named_id = networkstatus_get_router_digest_by_nickname(nickname))
        return node_get_by_id(named_id);
    if (networkstatus_nickname_is_unnamed(nickname)) {
        log_info(LD_GENERAL,
                 "The name %s is listed as Unnamed: there is some router that holds it, but not "
                 "one listed in the current consensus.",
                 escaped(nickname));
        return nullptr;
    }
    smartlist_t *matches = smartlist_new();
    for (node_t *node : smartlist_items<node_t>(the_nodelist->nodes)) {
        const char *nn = node_get_nickname(node);
        if (nn && !strcasecmp(nn, nickname))
            smartlist_add(matches, node);
    }
    // With several matches the first in array order wins, and that order shifts as nodes are
    // removed.
    node_t *choice = smartlist_len(matches) ? smartlist_get_as<node_t>(matches, 0) : nullptr;
    if (warn_if_unnamed && smartlist_len(matches) > 1) {
        int any_unwarned = 0;
        // Marks the whole group, so the warning repeats only when a match turns up that has not
        // been warned about before.
        for (node_t *node : smartlist_items<node_t>(matches)) {
            if (!node->name_lookup_warned) {
                node->name_lookup_warned = 1;
                any_unwarned = 1;
            }
        }
        if (any_unwarned)
            log_warn(LD_CONFIG,
                     "There are multiple matches for the name %s, but none is listed "
                     "as Named in the directory consensus. Choosing one arbitrarily.",
                     nickname);
    } else if (warn_if_unnamed && choice && !choice->name_lookup_warned) {
        char fp[HEX_DIGEST_LEN + 1];
        base16_encode(fp, sizeof(fp), choice->identity, DIGEST_LEN);
        log_warn(LD_CONFIG,
                 "You specified a server \"%s\" by name, but the directory authorities do not have "
                 "any key registered for this nickname -- so it could be used by any server, not "
                 "just the one you meant. To make sure you get the same server in the future, "
                 "refer to it by key, as \"$%s\".",
                 nickname, fp);
        choice->name_lookup_warned = 1;
    }
    smartlist_free(matches);
    return choice;
}

// Looks for a running relay at the very address being visited whose policy accepts the port. The
// address must be a numeric IPv4 one; a hostname fails to parse and gives null.
const node_t *router_find_exact_exit_enclave(const char *address, uint16_t port)
{
    struct in_addr in;
    if (!mox_inet_aton(address, &in))
        return nullptr;
    // Converted to host order, the form in which node addresses are stored and compared.
    const uint32_t addr = ntohl(in.s_addr);
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, addr);
    const or_options_t *options = get_options();
    for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list())) {
        // A policy that only probably accepts is not enough here, and relays the user excluded as
        // exits are passed over.
        if (node_get_prim_addr_ipv4h(node) == addr && node->is_running &&
            compare_mox_addr_to_node_policy(&a, port, node) == ADDR_POLICY_ACCEPTED &&
            !routerset_contains_node(options->ExcludeExitNodesUnion_, node))
            return node;
    }
    return nullptr;
}

int router_exit_policy_all_nodes_reject(const mox_addr_t *addr, uint16_t port, int need_uptime)
{
    for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list())) {
        if (node->is_running && (!need_uptime || node->is_stable)) {
            const addr_policy_result_t r = compare_mox_addr_to_node_policy(addr, port, node);
            // An unknown result counts as not rejecting, so one relay with an undecided policy
            // makes the answer 0. With no running relay to ask, the loop finds no objection and
            // the answer is 1.
            if (r != ADDR_POLICY_REJECTED && r != ADDR_POLICY_PROBABLY_REJECTED)
                return 0;
        }
    }
    return 1;
}

/* ---- Accessors ---- */

void node_get_verbose_nickname(const node_t *node, char *verbose_name_out)
{
    // Builds '$', the hex identity, then '=' for a Named relay or '~' for another, then the
    // nickname. The buffer needs 1 + HEX_DIGEST_LEN + 1 + MAX_NICKNAME_LEN + 1 bytes.
    const char *nickname = node_get_nickname(node);
    verbose_name_out[0] = '$';
    base16_encode(verbose_name_out + 1, HEX_DIGEST_LEN + 1, node->identity, DIGEST_LEN);
    if (!nickname)
        return;
    // Overwrites the terminator that base16_encode put after the hex digits; without a nickname
    // that terminator ends the string.
    verbose_name_out[1 + HEX_DIGEST_LEN] = node_is_named(node) ? '=' : '~';
    strlcpy(verbose_name_out + 1 + HEX_DIGEST_LEN + 1, nickname, MAX_NICKNAME_LEN + 1);
}

void node_get_verbose_nickname_by_id(const char *id_digest, char *verbose_name_out)
{
    const node_t *node = node_get_by_id(id_digest);
    if (node) {
        node_get_verbose_nickname(node, verbose_name_out);
    } else {
        verbose_name_out[0] = '$';
        base16_encode(verbose_name_out + 1, HEX_DIGEST_LEN + 1, id_digest, DIGEST_LEN);
    }
}

int node_get_purpose(const node_t *node)
{
    return node->ri ? node->ri->purpose : ROUTER_PURPOSE_GENERAL;
}

// The consensus entry decides when there is one, even if the descriptor says otherwise.
int node_is_dir(const node_t *node)
{
    if (node->rs)
        return node->rs->is_v2_dir;
    if (node->ri)
        return node->ri->supports_tunnelled_dir_requests;
    return 0;
}

// A microdescriptor counts only together with a consensus entry, whereas a full descriptor is
// enough alone.
int node_has_descriptor(const node_t *node)
{
    return node->ri || (node->rs && node->md);
}

const char *node_get_platform(const node_t *node)
{
    return node->ri ? node->ri->platform : nullptr;
}

time_t node_get_published_on(const node_t *node)
{
    return node->ri ? node->ri->cache_info.published_on : 0;
}

long node_get_declared_uptime(const node_t *node)
{
    return node->ri ? node->ri->uptime : -1;
}

// The descriptor's family comes first; a descriptor without one falls through to the
// microdescriptor's. Null means no family is declared. The list stays owned by the document it
// came from.
const smartlist_t *node_get_declared_family(const node_t *node)
{
    if (node->ri && node->ri->declared_family)
        return node->ri->declared_family;
    if (node->md && node->md->family)
        return node->md->family;
    return nullptr;
}

int node_allows_single_hop_exits(const node_t *node)
{
    return node && node->ri ? node->ri->allow_single_hop_exits : 0;
}

int node_is_me(const node_t *node)
{
    return router_digest_is_me(node->identity);
}

// The node's own rejects_all mark overrides its documents. With neither a descriptor nor a
// microdescriptor policy the answer is 1, so a relay whose policy is unknown is not taken for an
// exit.
int node_exit_policy_rejects_all(const node_t *node)
{
    if (node->rejects_all)
        return 1;
    if (node->ri)
        return node->ri->policy_is_reject_star;
    if (node->md && node->md->exit_policy)
        return short_policy_is_reject_star(node->md->exit_policy);
    return 1;
}

// For IPv4 the full policy is known only from a descriptor, as a microdescriptor carries just a
// port summary. For IPv6 the answer is 0 whatever documents are held.
int node_exit_policy_is_exact(const node_t *node, sa_family_t family)
{
    if (family == AF_UNSPEC)
        return 1;
    if (family == AF_INET)
        return node->ri != nullptr;
    if (family == AF_INET6)
        return 0;
    return 1;
}

int node_has_curve25519_onion_key(const node_t *node)
{
    if (node->ri)
        return node->ri->onion_curve25519_pkey != nullptr;
    if (node->md)
        return node->md->onion_curve25519_pkey != nullptr;
    return 0;
}

// Needs that are not asked for are ignored; with all three 0 the node passes whatever its flags.
int node_is_unreliable(const node_t *node, int need_uptime, int need_capacity, int need_guard)
{
    return (need_uptime && !node->is_stable) || (need_capacity && !node->is_fast) ||
           (need_guard && !node->is_possible_guard);
}

int node_has_ipv6_addr(const node_t *node)
{
    return (node->ri && mox_addr_is_valid(&node->ri->ipv6_addr, 0)) ||
           (node->rs && mox_addr_is_valid(&node->rs->ipv6_addr, 0)) ||
           (node->md && mox_addr_is_valid(&node->md->ipv6_addr, 0));
}

/* ---- Families ---- */

/* Whether the two nodes' primary IPv4 OR addresses share their first 16 bits. A node without
 * one is in no /16. */
static bool nodes_share_slash16(const node_t *a, const node_t *b)
{
    mox_addr_port_t ap1, ap2;
    // The ri and rs tests must come first, because node_get_prim_orport asserts that one of them
    // is present.
    if ((!a->ri && !a->rs) || (!b->ri && !b->rs) || node_get_prim_orport(a, &ap1) < 0 ||
        node_get_prim_orport(b, &ap2) < 0)
        return false;
    return mox_addr_compare_masked(&ap1.addr, &ap2.addr, 16, CMP_SEMANTIC) == 0;
}

/* Whether some entry of family names node. */
static bool family_names(const smartlist_t *family, const node_t *node)
{
    for (const char *name : smartlist_items<const char>(family)) {
        if (node_nickname_matches(node, name))
            return true;
    }
    return false;
}

// Any one of three grounds suffices: a shared /16 when distinct subnets are enforced, a family
// declared by both sides, or a configured family set that contains both.
int nodes_in_same_family(const node_t *node1, const node_t *node2)
{
    const or_options_t *options = get_options();
    if (options->EnforceDistinctSubnets && nodes_share_slash16(node1, node2))
        return 1;
    const smartlist_t *f1 = node_get_declared_family(node1);
    const smartlist_t *f2 = node_get_declared_family(node2);
    // Both relays must name each other. If one relay names another that does not name it back,
    // they are not family, so a relay cannot pull strangers into its family on its own word.
    if (f1 && f2 && family_names(f1, node2) && family_names(f2, node1))
        return 1;
    if (options->NodeFamilySets) {
        for (const routerset_t *rs : smartlist_items<const routerset_t>(options->NodeFamilySets)) {
            if (routerset_contains_node(rs, node1) && routerset_contains_node(rs, node2))
                return 1;
        }
    }
    return 0;
}

// Appends borrowed pointers by the same three grounds as nodes_in_same_family. Duplicates are
// possible: with distinct subnets enforced, a node with a usable IPv4 address also shares a /16
// with itself and is added twice.
void nodelist_add_node_and_family(smartlist_t *sl, const node_t *node)
{
    mox_assert(node);
    init_nodelist();
    const or_options_t *options = get_options();
    // Looked up by identity so that the list's own node is added, even if the caller passed a
    // different object with that identity.
    if (const node_t *me = node_get_by_id(node->identity))
        smartlist_add(sl, const_cast<node_t *>(me));
    if (options->EnforceDistinctSubnets) {
        for (node_t *n : smartlist_items<node_t>(the_nodelist->nodes)) {
            if (nodes_share_slash16(n, node))
                smartlist_add(sl, n);
        }
    }
    if (const smartlist_t *family = node_get_declared_family(node)) {
        for (const char *name : smartlist_items<const char>(family)) {
            // The 0 keeps this lookup from logging warnings about ambiguous names, which come from
            // the relay's declaration and not from the user.
            const node_t *n2 = node_get_by_nickname(name, 0);
            if (!n2)
                continue;
            const smartlist_t *f2 = node_get_declared_family(n2);
            if (f2 && family_names(f2, node))
                smartlist_add(sl, const_cast<node_t *>(n2));
        }
    }
    if (options->NodeFamilySets) {
        for (const routerset_t *rs : smartlist_items<const routerset_t>(options->NodeFamilySets)) {
            if (routerset_contains_node(rs, node))
                routerset_get_all_nodes(sl, rs, nullptr, 0);
        }
    }
}

void router_set_status(const char *digest, int up)
{
    nodelist_note_changed();
    mox_assert(digest);
    // Directory servers carry their own running mark and may have no node, so both lists are
    // updated before the node lookup can return early.
    for (dir_server_t *d : smartlist_items<dir_server_t>(router_get_fallback_dir_servers())) {
        if (fast_memeq(d->digest, digest, DIGEST_LEN))
            d->is_running = up;
    }
    for (dir_server_t *d : smartlist_items<dir_server_t>(router_get_trusted_dir_servers())) {
        if (fast_memeq(d->digest, digest, DIGEST_LEN))
            d->is_running = up;
    }
    node_t *node = node_get_mutable_by_id(digest);
    if (!node)
        return;
    if (!up && node_is_me(node) && !net_is_disabled())
        log_warn(LD_NET, "We just marked ourself as down. Are your external addresses reachable?");
    // The double negation compares truth values, so directory information is reported as changed
    // only when the node goes from up to down or back.
    if ((!up) != (!node->is_running))
        router_dir_info_changed();
    node->is_running = up;
}

/* ---- Addresses ---- */

/* Whether an IPv4 address (host order) and a port can be connected to. */
static bool ipv4_usable(uint32_t ipv4h, uint16_t port)
{
    return mox_addr_is_valid_ipv4n(htonl(ipv4h), 0) && mox_port_is_valid(port, 0);
}

/* Whether an IPv6 address and a port can be connected to. */
static bool ipv6_usable(const mox_addr_t *addr, uint16_t port)
{
    return mox_addr_is_valid(addr, 0) && mox_port_is_valid(port, 0);
}

/* The first of the descriptor's and the consensus entry's IPv4 addresses that is usable with
 * the port picked by `dir`. */
static int node_get_prim_port(const node_t *node, bool dir, mox_addr_port_t *ap_out)
{
    // Address and port are taken from the same document and not mixed. If the descriptor's port is
    // 0, for instance, its address is passed over too and the entry's pair is tried. On -1 ap_out
    // is left untouched, so callers that ignore the result must set it beforehand.
    mox_assert(node->ri || node->rs);
    mox_assert(ap_out);
    if (node->ri && ipv4_usable(node->ri->addr, dir ? node->ri->dir_port : node->ri->or_port)) {
        mox_addr_from_ipv4h(&ap_out->addr, node->ri->addr);
        ap_out->port = dir ? node->ri->dir_port : node->ri->or_port;
        return 0;
    }
    if (node->rs && ipv4_usable(node->rs->addr, dir ? node->rs->dir_port : node->rs->or_port)) {
        mox_addr_from_ipv4h(&ap_out->addr, node->rs->addr);
        ap_out->port = dir ? node->rs->dir_port : node->rs->or_port;
        return 0;
    }
    return -1;
}

int node_get_prim_orport(const node_t *node, mox_addr_port_t *ap_out)
{
    return node_get_prim_port(node, false, ap_out);
}

int node_get_prim_dirport(const node_t *node, mox_addr_port_t *ap_out)
{
    return node_get_prim_port(node, true, ap_out);
}

// Tries the descriptor, then the consensus entry, then the microdescriptor, and takes the first
// whose IPv6 address and port are both usable. Without one it writes a null IPv6 address and port
// 0, so ap_out is set either way.
void node_get_pref_ipv6_orport(const node_t *node, mox_addr_port_t *ap_out)
{
    mox_assert(node->ri || node->rs);
    mox_assert(ap_out);
    const mox_addr_t *addr = nullptr;
    uint16_t port = 0;
    if (node->ri && ipv6_usable(&node->ri->ipv6_addr, node->ri->ipv6_orport)) {
        addr = &node->ri->ipv6_addr;
        port = node->ri->ipv6_orport;
    } else if (node->rs && ipv6_usable(&node->rs->ipv6_addr, node->rs->ipv6_orport)) {
        addr = &node->rs->ipv6_addr;
        port = node->rs->ipv6_orport;
    } else if (node->md && ipv6_usable(&node->md->ipv6_addr, node->md->ipv6_orport)) {
        addr = &node->md->ipv6_addr;
        port = node->md->ipv6_orport;
    }
    if (addr) {
        mox_addr_copy(&ap_out->addr, addr);
        ap_out->port = port;
    } else {
        mox_addr_make_null(&ap_out->addr, AF_INET6);
        ap_out->port = 0;
    }
}

// There is no separate IPv6 directory port: the document's dir_port is paired with its IPv6
// address. The microdescriptor is not consulted here.
void node_get_pref_ipv6_dirport(const node_t *node, mox_addr_port_t *ap_out)
{
    mox_assert(node->ri || node->rs);
    mox_assert(ap_out);
    if (node->ri && ipv6_usable(&node->ri->ipv6_addr, node->ri->dir_port)) {
        mox_addr_copy(&ap_out->addr, &node->ri->ipv6_addr);
        ap_out->port = node->ri->dir_port;
    } else if (node->rs && ipv6_usable(&node->rs->ipv6_addr, node->rs->dir_port)) {
        mox_addr_copy(&ap_out->addr, &node->rs->ipv6_addr);
        ap_out->port = node->rs->dir_port;
    } else {
        mox_addr_make_null(&ap_out->addr, AF_INET6);
        ap_out->port = 0;
    }
}

int node_has_ipv6_orport(const node_t *node)
{
    // The getter reports a missing address as null with port 0, which ipv6_usable then turns down.
    mox_addr_port_t ap;
    node_get_pref_ipv6_orport(node, &ap);
    return ipv6_usable(&ap.addr, ap.port);
}

int node_has_ipv6_dirport(const node_t *node)
{
    mox_addr_port_t ap;
    node_get_pref_ipv6_dirport(node, &ap);
    return ipv6_usable(&ap.addr, ap.port);
}

// IPv6 is chosen either because the node is marked for it or because it has no usable IPv4 OR
// port, and in both cases only if a usable IPv6 one exists. When the configuration rules out IPv6
// the answer is 0.
int node_ipv6_or_preferred(const node_t *node)
{
    mox_assert(node->ri || node->rs);
    if (!fascist_firewall_use_ipv6(get_options()))
        return 0;
    mox_addr_port_t ap;
    if (node->ipv6_preferred || node_get_prim_orport(node, &ap) < 0)
        return node_has_ipv6_orport(node);
    return 0;
}

int node_ipv6_dir_preferred(const node_t *node)
{
    mox_assert(node->ri || node->rs);
    const or_options_t *options = get_options();
    if (!fascist_firewall_use_ipv6(options))
        return 0;
    mox_addr_port_t ap;
    if (node_get_prim_dirport(node, &ap) < 0)
        return node_has_ipv6_dirport(node);
    // The preference is read from the configuration at the time of the call, unlike the OR port's,
    // which is stored on the node when a consensus is set.
    if (fascist_firewall_prefer_ipv6_dirport(options))
        return node_has_ipv6_dirport(node);
    return 0;
}

// If neither family has a usable OR port, the IPv4 branch fails and ap_out keeps what the caller
// put there.
void node_get_pref_orport(const node_t *node, mox_addr_port_t *ap_out)
{
    mox_assert(ap_out);
    if (node_ipv6_or_preferred(node))
        node_get_pref_ipv6_orport(node, ap_out);
    else
        (void)node_get_prim_orport(node, ap_out);
}

void node_get_pref_dirport(const node_t *node, mox_addr_port_t *ap_out)
{
    mox_assert(ap_out);
    if (node_ipv6_dir_preferred(node))
        node_get_pref_ipv6_dirport(node, ap_out);
    else
        (void)node_get_prim_dirport(node, ap_out);
}

// Checks the address without its port, so it can return a descriptor address that
// node_get_prim_orport skips for a bad port. The result is in host order, with 0 standing for no
// address.
uint32_t node_get_prim_addr_ipv4h(const node_t *node)
{
    if (node->ri && mox_addr_is_valid_ipv4n(htonl(node->ri->addr), 0))
        return node->ri->addr;
    if (node->rs && mox_addr_is_valid_ipv4n(htonl(node->rs->addr), 0))
        return node->rs->addr;
    return 0;
}

void node_get_address_string(const node_t *node, char *buf, size_t len)
{
    const uint32_t addr = node_get_prim_addr_ipv4h(node);
    if (!addr) {
        // A zero-length buffer has no room even for the terminator, so nothing is written to it.
        if (len)
            buf[0] = '\0';
        return;
    }
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, addr);
    mox_addr_to_str(buf, &a, len, 0);
}

void node_get_addr(const node_t *node, mox_addr_t *addr_out)
{
    mox_addr_port_t ap;
    // Filled in beforehand because a failed node_get_prim_orport leaves ap as it was.
    mox_addr_make_null(&ap.addr, AF_INET);
    ap.port = 0;
    /* The primary IPv4 address, whichever way the node is best reached: a node without one
     * gives the null IPv4 address. */
    (void)node_get_prim_orport(node, &ap);
    mox_addr_copy(addr_out, &ap.addr);
}

// Returns a new list with at most two entries, IPv4 before IPv6, each freshly allocated for the
// caller. A node without ri and rs gives an empty list; the tests keep it away from the getters,
// which assert on such a node.
smartlist_t *node_get_all_orports(const node_t *node)
{
    smartlist_t *sl = smartlist_new();
    mox_addr_port_t ap;
    if ((node->ri || node->rs) && node_get_prim_orport(node, &ap) == 0)
        smartlist_add(sl, mox_addr_port_new(&ap.addr, ap.port));
    if (node->ri || node->rs) {
        node_get_pref_ipv6_orport(node, &ap);
        if (ipv6_usable(&ap.addr, ap.port))
            smartlist_add(sl, mox_addr_port_new(&ap.addr, ap.port));
    }
    return sl;
}

smartlist_t *router_get_all_orports(const routerinfo_t *ri)
{
    /* The node list owns the rules for which of a relay's addresses are usable; a node that
     * holds only this descriptor lets them apply to our own. */
    node_t fake_node{};
    // The cast only fits the field's type, as the address getters read the descriptor without
    // changing it. With rs and md null, no other document can supply an address.
    fake_node.ri = const_cast<routerinfo_t *>(ri);
    return node_get_all_orports(&fake_node);
}
