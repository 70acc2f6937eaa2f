/*
 * Checks how votes from several authorities are grouped into one row per relay, by RSA identity
 * and, from method 22, by an agreed ed25519 key. A votes_fixture builds minimal votes from small
 * specs, collate() feeds them to a collator and renders the outcome as short strings, and the
 * tests compare those strings. All votes are added before the single collate call, and the rows
 * are read before the collator is freed.
 */
#include "or/directory/dircollator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/smartlist.h"
#include "common/util.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "support/test_options.h"

namespace
{

/* A vote entry for relay id (its first byte) with ed25519 key ed (0: none named). */
struct entry_spec {
    int id;
    int ed;
};

/* Hand-made votes: only what the collator reads. */
struct votes_fixture {
    std::vector<networkstatus_t> votes;
    explicit votes_fixture(const std::vector<std::vector<entry_spec>> &specs)
        : votes(specs.size())
    {
        for (size_t k = 0; k < specs.size(); ++k) {
            networkstatus_t &v = votes[k];
            // Zeroed so that fields the specs don't set have a defined value.
            memset(&v, 0, sizeof(v));
            v.type = NS_TYPE_VOTE;
            v.routerstatus_list = smartlist_new();
            for (const entry_spec &e : specs[k]) {
                auto *vrs =
                    static_cast<vote_routerstatus_t *>(mox_calloc(1, sizeof(vote_routerstatus_t)));
                // The other identity bytes stay zero from mox_calloc, so this byte alone tells
                // relays apart and decides their order.
                vrs->status.identity_digest[0] = (char)e.id;
                vrs->ed25519_reflects_consensus = 1; /* adding a vote clears it */
                if (e.ed) {
                    vrs->has_ed25519_listing = 1;
                    vrs->ed25519_id[0] = (uint8_t)e.ed;
                }
                smartlist_add(v.routerstatus_list, vrs);
            }
        }
    }
    ~votes_fixture()
    {
        for (networkstatus_t &v : votes) {
            // The fixture allocated the entries itself, so it frees them before the list that
            // holds them.
            SMARTLIST_FOREACH(v.routerstatus_list, vote_routerstatus_t *, vrs, mox_free(vrs));
            smartlist_free(v.routerstatus_list);
        }
    }
};

/* Per relay of the result: its id byte, then per vote "-" (none), "e" (reflects the agreed
 * key) or "x" (counted without it). */
std::vector<std::string> collate(votes_fixture &f, int n_authorities, int method)
{
    // The number of authorities is separate from the number of votes, as the majority is taken
    // over authorities, including those that sent no vote.
    dircollator_t *dc = dircollator_new((int)f.votes.size(), n_authorities);
    for (networkstatus_t &v : f.votes)
        dircollator_add_vote(dc, &v);
    dircollator_collate(dc, method);
    std::vector<std::string> out;
    for (int i = 0; i < dircollator_n_routers(dc); ++i) {
        // One slot per vote, in the order added; null where that vote has no entry counted for
        // this relay.
        vote_routerstatus_t **lst = dircollator_get_votes_for_router(dc, i);
        std::string row;
        // The id comes from the first non-null slot, since the first vote may not list the relay.
        for (size_t k = 0; k < f.votes.size(); ++k) {
            if (lst[k] && row.empty())
                row = std::to_string((int)lst[k]->status.identity_digest[0]) + ":";
        }
        for (size_t k = 0; k < f.votes.size(); ++k)
            row += !lst[k] ? '-' : lst[k]->ed25519_reflects_consensus ? 'e' : 'x';
        out.push_back(row);
    }
    dircollator_free(dc);
    return out;
}

TEST(Dircollator, GroupsByIdentityAndAgreedKey)
{
    install_test_options_once();
    // With 5 authorities a majority is 3, so relay 1 with two votes is dropped and relay 2 with
    // three gives "2:xxx". Key 7 with two votes of 5 is not agreed, and all four entries are
    // grouped by RSA identity as "1:xxxx"; a third vote for it gives "1:eeex". With 3 authorities
    // two votes suffice, and the vote for key 8 leaves a gap: "1:ee-".
    const struct {
        const char *name;
        std::vector<std::vector<entry_spec>> votes;
        int n_authorities, method;
        std::vector<std::string> expect;
    } cases[] = {
        {"two of five votes are not enough, three are",
         {{{1, 0}, {2, 0}}, {{1, 0}, {2, 0}}, {{2, 0}}},
         5,
         20,
         {"2:xxx"}},
        {"result sorted by identity",
         {{{3, 0}, {5, 0}}, {{3, 0}, {5, 0}}},
         3,
         20,
         {"3:xx", "5:xx"}},
        {"below method 22 keys are ignored",
         {{{1, 7}}, {{1, 8}}, {{1, 0}}},
         3,
         20,
         {"1:xxx"}},
        {"no majority on a key falls back to the RSA identity",
         {{{1, 7}}, {{1, 7}}, {{1, 8}}, {{1, 0}}},
         5,
         22,
         {"1:xxxx"}},
        {"an agreed key carries the keyless entries along",
         {{{1, 7}}, {{1, 7}}, {{1, 7}}, {{1, 0}}},
         5,
         22,
         {"1:eeex"}},
        {"a dissenting key is left out of the agreed entries",
         {{{1, 7}}, {{1, 7}}, {{1, 8}}},
         3,
         22,
         {"1:ee-"}},
        {"several relays, some keyed",
         {{{1, 7}, {2, 0}, {4, 9}}, {{1, 7}, {2, 0}}, {{2, 0}, {4, 9}}},
         3,
         22,
         {"1:ee-", "2:xxx", "4:e-e"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case because collating changes ed25519_reflects_consensus in the
        // entries.
        votes_fixture f(c.votes);
        EXPECT_EQ(c.expect, collate(f, c.n_authorities, c.method));
    }
}

TEST(Dircollator, ManyRelaysGrowTheTable)
{
    install_test_options_once();
    std::vector<entry_spec> one;
    // Ids 1 to 119 fit a signed char and are never 0, so each relay is distinct and has a key.
    for (int i = 1; i < 120; ++i)
        one.push_back({i, i});
    // Both of the 2 authorities list the same relays and keys, so every entry must survive as
    // "ee".
    votes_fixture f({one, one});
    const auto rows = collate(f, 2, 22);
    ASSERT_EQ(119u, rows.size());
    for (const auto &r : rows)
        EXPECT_EQ("ee", r.substr(r.find(':') + 1));
}

TEST(Dircollator, FreeNullIsNoOp)
{
    dircollator_t *dc = nullptr;
    dircollator_free(dc);
    dc = dircollator_new(1, 1);
    dircollator_free(dc);
    // Freeing also sets the caller's variable to null, which is why dc is passed without taking
    // its address.
    EXPECT_EQ(nullptr, dc);
}

} // namespace
