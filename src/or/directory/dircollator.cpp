/*
 * Groups the entries that several votes give for the same relay and picks the relays that a strict
 * majority of the authorities list. Asserts keep the order of use: votes are added first, collated
 * once, and read only after that. Each entry lands in an array indexed by its vote's number, one
 * array per RSA identity and, where the vote lists an ed25519 key, a second one per identity and
 * key. Collation shares these arrays instead of copying them, so their memory stays with the two
 * input maps.
 */
#include "or/directory/dircollator.h"

#include <cstring>

#include "common/di_ops.h"
#include "common/ht.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/directory/dirvote_votes.h"

namespace
{

constexpr size_t DDMAP_KEY_LEN = DIGEST_LEN + ED25519_PUBKEY_LEN;

/* The entries of one (RSA identity, ed25519 key) pair; vrs_lst is allocated with the record. */
struct ddmap_entry_t {
    HT_ENTRY(ddmap_entry_t) node;
    // The RSA digest comes first and the ed25519 key after it, so a pointer to d also works as a
    // plain digestmap key for the relay.
    uint8_t d[DDMAP_KEY_LEN];
    vote_routerstatus_t **vrs_lst; /* n_votes slots, right after the record */
};

unsigned ddmap_entry_hash(const ddmap_entry_t *ent)
{
    return (unsigned)siphash24g(ent->d, sizeof(ent->d));
}

int ddmap_entry_eq(const ddmap_entry_t *a, const ddmap_entry_t *b)
{
    return fast_memeq(a->d, b->d, sizeof(a->d));
}

using double_digest_map = ht_table<ddmap_entry_t, &ddmap_entry_t::node, ddmap_entry_hash,
                                   ddmap_entry_eq>;

} // namespace

struct dircollator_t {
    int is_collated;
    int n_votes;
    int n_authorities;
    int next_vote_num;
    digestmap_t *by_rsa_sha1;
    double_digest_map by_both_ids;
    // Either a map of its own or the same pointer as by_rsa_sha1, depending on the consensus
    // method. Null until collation.
    digestmap_t *by_collated_rsa_sha1;
    smartlist_t *all_rsa_sha1_lst; /* points into the maps' keys */
};

namespace
{

// One zeroed block holds the record and its slots, so every slot starts as null and a single
// mox_free releases both.
ddmap_entry_t *ddmap_entry_new(int n_votes)
{
    auto *ent = static_cast<ddmap_entry_t *>(
        mox_calloc(1, sizeof(ddmap_entry_t) + (size_t)n_votes * sizeof(vote_routerstatus_t *)));
    ent->vrs_lst = reinterpret_cast<vote_routerstatus_t **>(ent + 1);
    return ent;
}

void ddmap_entry_set_digests(ddmap_entry_t *ent, const char *rsa_sha1, const uint8_t *ed25519)
{
    memcpy(ent->d, rsa_sha1, DIGEST_LEN);
    memcpy(ent->d + DIGEST_LEN, ed25519, ED25519_PUBKEY_LEN);
}

int vrs_lst_count(vote_routerstatus_t *const *lst, int n)
{
    int listed = 0;
    for (int i = 0; i < n; ++i)
        listed += lst[i] != nullptr;
    return listed;
}

bool listed_by_enough(const dircollator_t *dc, vote_routerstatus_t *const *lst)
{
    // The majority is of the authorities, not of the votes received, so a missing vote counts
    // against a relay. With 9 authorities 9 / 2 is 4 and a relay needs 5 entries; with 8 it also
    // needs 5.
    return vrs_lst_count(lst, dc->n_votes) > dc->n_authorities / 2;
}

vote_routerstatus_t **new_vrs_lst(int n_votes)
{
    return static_cast<vote_routerstatus_t **>(mox_calloc((size_t)n_votes, sizeof(void *)));
}

void add_by_rsa(dircollator_t *dc, int vote_num, vote_routerstatus_t *vrs)
{
    auto **vrs_lst = digestmap_get_as<vote_routerstatus_t *>(dc->by_rsa_sha1,
                                                             vrs->status.identity_digest);
    if (!vrs_lst) {
        vrs_lst = new_vrs_lst(dc->n_votes);
        digestmap_set(dc->by_rsa_sha1, vrs->status.identity_digest, vrs_lst);
    }
    // A vote that lists the same identity twice would fill its slot again and stops here.
    mox_assert(vrs_lst[vote_num] == nullptr);
    vrs_lst[vote_num] = vrs;
}

void add_by_both_ids(dircollator_t *dc, int vote_num, vote_routerstatus_t *vrs)
{
    ddmap_entry_t search;
    ddmap_entry_set_digests(&search, vrs->status.identity_digest, vrs->ed25519_id);
    // Growing moves entries to other buckets, so it has to come before the lookup; link_at below
    // then uses a slot pointer that is still valid.
    dc->by_both_ids.grow_for_insert();
    const unsigned hash = ddmap_entry_hash(&search);
    ddmap_entry_t **slot = dc->by_both_ids.find_p_hashed(&search, hash);
    ddmap_entry_t *ent = *slot;
    if (!ent) {
        ent = ddmap_entry_new(dc->n_votes);
        memcpy(ent->d, search.d, sizeof(ent->d));
        dc->by_both_ids.link_at(slot, ent, hash);
    }
    mox_assert(ent->vrs_lst[vote_num] == nullptr);
    ent->vrs_lst[vote_num] = vrs;
}

/* Relays whose ed25519 key a majority agree on enter with that key's entries, and the entries
 * of votes that name no key for them; the others fall back to their RSA identity alone. */
void collate_by_ed25519(dircollator_t *dc)
{
    digestmap_t *result = digestmap_new();
    for (unsigned b = 0; b < dc->by_both_ids.hth_table_length; ++b) {
        for (ddmap_entry_t *ent = dc->by_both_ids.hth_table[b]; ent; ent = ent->node.hte_next) {
            // At most one key per relay passes. A vote fills one slot per RSA identity and there
            // are no more votes than authorities, so with 9 authorities two keys would need 5
            // votes each. The result therefore gets no identity twice from this loop.
            if (!listed_by_enough(dc, ent->vrs_lst))
                continue;
            const char *rsa = reinterpret_cast<const char *>(ent->d);
            auto **vrs_lst2 = digestmap_get_as<vote_routerstatus_t *>(dc->by_rsa_sha1, rsa);
            // dircollator_add_vote enters each entry by RSA identity before it enters it by both,
            // so the list must exist.
            mox_assert(vrs_lst2);
            for (int k = 0; k < dc->n_votes; ++k) {
                if (ent->vrs_lst[k])
                    ent->vrs_lst[k]->ed25519_reflects_consensus = 1;
                else if (vrs_lst2[k] && !vrs_lst2[k]->has_ed25519_listing)
                    ent->vrs_lst[k] = vrs_lst2[k];
            }
            digestmap_set(result, rsa, ent->vrs_lst);
            smartlist_add(dc->all_rsa_sha1_lst, const_cast<char *>(rsa));
        }
    }
    for (digestmap_iter_t *it = digestmap_iter_init(dc->by_rsa_sha1); !digestmap_iter_done(it);
         it = digestmap_iter_next(dc->by_rsa_sha1, it)) {
        const char *rsa;
        void *val;
        digestmap_iter_get(it, &rsa, &val);
        // Relays already entered with a key are passed over. The rest need a majority for the RSA
        // identity alone: 3 votes for one key and 3 for another out of 9 give 6 entries, enough to
        // enter, but none is marked as reflecting the consensus.
        if (digestmap_get(result, rsa))
            continue;
        auto **vrs_lst = static_cast<vote_routerstatus_t **>(val);
        if (!listed_by_enough(dc, vrs_lst))
            continue;
        digestmap_set(result, rsa, vrs_lst);
        smartlist_add(dc->all_rsa_sha1_lst, const_cast<char *>(rsa));
    }
    dc->by_collated_rsa_sha1 = result;
}

void collate_by_rsa(dircollator_t *dc)
{
    for (digestmap_iter_t *it = digestmap_iter_init(dc->by_rsa_sha1); !digestmap_iter_done(it);
         it = digestmap_iter_next(dc->by_rsa_sha1, it)) {
        const char *rsa;
        void *val;
        digestmap_iter_get(it, &rsa, &val);
        if (listed_by_enough(dc, static_cast<vote_routerstatus_t **>(val)))
            smartlist_add(dc->all_rsa_sha1_lst, const_cast<char *>(rsa));
    }
    // Relays short of a majority stay in this shared map; only all_rsa_sha1_lst decides who
    // enters.
    dc->by_collated_rsa_sha1 = dc->by_rsa_sha1;
}

} // namespace

dircollator_t *dircollator_new(int n_votes, int n_authorities)
{
    mox_assert(n_votes <= n_authorities);
    auto *dc = static_cast<dircollator_t *>(mox_calloc(1, sizeof(dircollator_t)));
    dc->n_votes = n_votes;
    dc->n_authorities = n_authorities;
    dc->by_rsa_sha1 = digestmap_new();
    dc->by_both_ids.init();
    dc->all_rsa_sha1_lst = smartlist_new();
    return dc;
}

void dircollator_free_(dircollator_t *dc)
{
    if (!dc)
        return;
    // After collation by RSA both names point to one map, which must be freed once. A separate
    // result map only borrows its arrays, so it is freed without a function for the values.
    if (dc->by_collated_rsa_sha1 != dc->by_rsa_sha1)
        digestmap_free(dc->by_collated_rsa_sha1, nullptr);
    digestmap_free(dc->by_rsa_sha1, mox_free_);
    for (unsigned b = 0; b < dc->by_both_ids.hth_table_length; ++b) {
        ddmap_entry_t *ent = dc->by_both_ids.hth_table[b];
        while (ent) {
            ddmap_entry_t *next = ent->node.hte_next;
            mox_free(ent);
            ent = next;
        }
    }
    dc->by_both_ids.clear();
    smartlist_free(dc->all_rsa_sha1_lst);
    mox_free(dc);
}

void dircollator_add_vote(dircollator_t *dc, networkstatus_t *v)
{
    mox_assert(v->type == NS_TYPE_VOTE);
    mox_assert(dc->next_vote_num < dc->n_votes);
    mox_assert(!dc->is_collated);
    const int vote_num = dc->next_vote_num++;
    for (vote_routerstatus_t *vrs : smartlist_items<vote_routerstatus_t>(v->routerstatus_list)) {
        // The mark lives in the vote, not in the collator, so one left by an earlier collation is
        // cleared before this one sets it again.
        vrs->ed25519_reflects_consensus = 0;
        add_by_rsa(dc, vote_num, vrs);
        if (vrs->has_ed25519_listing)
            add_by_both_ids(dc, vote_num, vrs);
    }
}

void dircollator_collate(dircollator_t *dc, int consensus_method)
{
    mox_assert(!dc->is_collated);
    if (consensus_method < MIN_METHOD_FOR_ED25519_ID_VOTING)
        collate_by_rsa(dc);
    else
        collate_by_ed25519(dc);
    // Both hash tables are walked in bucket order, so the sort is what makes the index of a relay
    // independent of it.
    smartlist_sort_digests(dc->all_rsa_sha1_lst);
    dc->is_collated = 1;
}

int dircollator_n_routers(dircollator_t *dc)
{
    mox_assert(dc->is_collated);
    return smartlist_len(dc->all_rsa_sha1_lst);
}

vote_routerstatus_t **dircollator_get_votes_for_router(dircollator_t *dc, int idx)
{
    mox_assert(dc->is_collated);
    mox_assert(idx < smartlist_len(dc->all_rsa_sha1_lst));
    const char *digest = static_cast<const char *>(smartlist_get(dc->all_rsa_sha1_lst, idx));
    return digestmap_get_as<vote_routerstatus_t *>(dc->by_collated_rsa_sha1, digest);
}
