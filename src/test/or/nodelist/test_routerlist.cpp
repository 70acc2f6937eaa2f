/*
 * Exercises the in-memory lists of directory servers and router descriptors, together with the
 * parsing of hex digests that name a relay. The router-list tests build signed descriptors, parse
 * them, hand them to the global list and compare its arrays, digest maps, byte counts and nodes.
 * The list owns a record once it has been given one and may discard it on a later change, so
 * lengths and digests needed afterwards are copied beforehand. Whether superseded descriptors
 * survive depends on the cache option the fixture sets.
 */
#include "or/nodelist/routerlist.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/binascii.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "support/log_capture.h"
#include "support/test_network.h"

#include <string>

namespace
{

TEST(DirServers, FallbackAndAuthorityLists)
{
    char digest[DIGEST_LEN];
    memset(digest, 0xaa, sizeof(digest));
    char v3[DIGEST_LEN];
    memset(v3, 0xbb, sizeof(v3));
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, 0xc0000201); /* 192.0.2.1 */

    dir_server_t *fb = fallback_dir_server_new(&a, 80, 443, nullptr, digest, 2.5);
    ASSERT_NE(nullptr, fb);
    EXPECT_STREQ("directory server at 192.0.2.1:80", fb->description);
    EXPECT_EQ(ALL_DIRINFO, fb->type);
    EXPECT_FALSE(fb->is_authority);
    EXPECT_TRUE(fb->is_running);
    EXPECT_EQ(2.5, fb->weight);

    dir_server_t *auth = trusted_dir_server_new("auth1", "192.0.2.2", 9030, 9001, nullptr, digest,
                                                v3, V3_DIRINFO, 1.0);
    ASSERT_NE(nullptr, auth);
    EXPECT_STREQ("directory server \"auth1\" at 192.0.2.2:9030", auth->description);
    EXPECT_EQ(0xc0000202u, auth->addr);
    EXPECT_EQ(0, memcmp(auth->v3_identity_digest, v3, DIGEST_LEN));

    // From here the lists hold both records, so the test empties the lists instead of freeing the
    // records.
    dir_server_add(fb);
    dir_server_add(auth);
    // An authority is counted in both lists, a fallback in one: after the two additions the
    // trusted list holds 1 entry and the fallback list 2.
    EXPECT_EQ(1, smartlist_len(router_get_trusted_dir_servers()));
    EXPECT_EQ(2, smartlist_len(router_get_fallback_dir_servers()));
    clear_dir_servers();
    EXPECT_EQ(0, smartlist_len(router_get_trusted_dir_servers()));
    EXPECT_EQ(0, smartlist_len(router_get_fallback_dir_servers()));
    routerlist_free_all();
}

// Three refusals: a negative weight, an IPv6 address as the main address, and a host name that
// cannot be resolved. The .invalid top-level domain is reserved, so no real host answers to it.
// The record that does get built is not added to a list and is freed directly.
TEST(DirServers, RefusedRecords)
{
    char digest[DIGEST_LEN] = {1};
    mox_addr_t v4, v6;
    mox_addr_from_ipv4h(&v4, 0xc0000201);
    struct in6_addr in6;
    ASSERT_EQ(1, mox_inet_pton(AF_INET6, "2001:db8::1", &in6));
    mox_addr_from_in6(&v6, &in6);
    EXPECT_EQ(nullptr, fallback_dir_server_new(&v4, 80, 443, nullptr, digest, -1.0));
    EXPECT_EQ(nullptr, fallback_dir_server_new(&v6, 80, 443, nullptr, digest, 1.0));
    EXPECT_EQ(nullptr, trusted_dir_server_new("x", "no.such.host.invalid", 80, 443, nullptr, digest,
                                              nullptr, V3_DIRINFO, 1.0));
    /* An IPv6 OR address travels with the record. */
    mox_addr_port_t ap;
    mox_addr_copy(&ap.addr, &v6);
    ap.port = 9002;
    dir_server_t *ds = fallback_dir_server_new(&v4, 80, 443, &ap, digest, 1.0);
    ASSERT_NE(nullptr, ds);
    EXPECT_EQ(9002, ds->ipv6_orport);
    EXPECT_TRUE(mox_addr_eq(&v6, &ds->ipv6_addr));
    dir_server_free(ds);
}

/* A descriptor of relay r published at t, naming the extra-info digest ei (hex; empty: none). */
routerinfo_t *descriptor_at(doc_relay &r, time_t t, const std::string &ei = "")
{
    // The relay object is shared, so its publication time is changed just while the text is built
    // and then put back.
    const time_t saved = r.published;
    r.published = t;
    // The extra line goes in at position 1, behind the opening line, and before signing, so that
    // the signature covers it.
    std::vector<std::string> lines = doc_router_lines(r, false);
    if (!ei.empty())
        lines.insert(lines.begin() + 1, "extra-info-digest " + ei + "\n");
    const std::string text = doc_sign_router(r, lines, false);
    r.published = saved;
    routerinfo_t *ri =
        router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, nullptr, nullptr);
    // A fatal assertion needs a void function, so a failed parse is recorded and null still goes
    // back to the caller.
    EXPECT_NE(nullptr, ri);
    return ri;
}

class RouterList : public DirTest
{
  protected:
    // Points at the global list without owning it. It goes stale when the network state is wiped
    // and must then be fetched again.
    routerlist_t *rl = nullptr;
    void SetUp() override
    {
        DirTest::SetUp();
        rl = router_get_routerlist();
    }
    /* Makes this process a directory cache, which keeps old descriptors. */
    void be_a_cache(int yes) { get_options_mutable()->BridgeRelay = yes; }
};

TEST_F(RouterList, InsertOverAnOldCopyOfTheSameDigestDropsTheCopy)
{
    be_a_cache(1);
    doc_relay &r = *net->relays[0];
    // Two records from the same relay and time share one descriptor digest while being separate
    // objects.
    routerinfo_t *a = descriptor_at(r, net->t0 - 100);
    routerinfo_t *a_again = descriptor_at(r, net->t0 - 100);
    routerlist_insert_old(rl, a);
    ASSERT_EQ(1, smartlist_len(rl->old_routers));
    // This is the length of a as well, which must not be used once the insertion has dropped it.
    const size_t len = a_again->cache_info.signed_descriptor_len;
    routerlist_insert(rl, a_again);
    EXPECT_EQ(0, smartlist_len(rl->old_routers));
    EXPECT_EQ(1, smartlist_len(rl->routers));
    EXPECT_EQ(len, rl->desc_store.bytes_dropped);
    EXPECT_EQ(&a_again->cache_info,
              router_get_by_descriptor_digest(a_again->cache_info.signed_descriptor_digest));
    routerlist_assert_ok(rl);
    EXPECT_EQ(a_again, node_get_by_id(r.identity_digest)->ri);
}

TEST_F(RouterList, ReplaceKeepsOrDropsTheOldDescriptor)
{
    for (int cache : {1, 0}) {
        SCOPED_TRACE(cache);
        be_a_cache(cache);
        doc_relay &r = *net->relays[1];
        const std::string ei(HEX_DIGEST_LEN, 'A');
        routerinfo_t *old_ri = descriptor_at(r, net->t0 - 200, ei);
        routerinfo_t *new_ri = descriptor_at(r, net->t0 - 100, ei);
        routerlist_insert(rl, old_ri);
        char old_digest[DIGEST_LEN];
        // Taken now because old_ri may be gone after the replacement: on a client it is not kept.
        memcpy(old_digest, old_ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
        /* A stored extra-info document both name. */
        auto *doc = static_cast<extrainfo_t *>(mox_malloc_zero(sizeof(extrainfo_t)));
        ASSERT_EQ(0, base16_decode(doc->cache_info.signed_descriptor_digest, DIGEST_LEN, ei.c_str(),
                                   HEX_DIGEST_LEN));
        doc->cache_info.signed_descriptor_len = 40;
        // Placed straight into the map, past the admission checks, since this hand-made document
        // has no body or signature. The list owns it from here.
        digestmap_set(rl->extra_info_map, doc->cache_info.signed_descriptor_digest, doc);

        routerlist_replace(rl, old_ri, new_ri);
        EXPECT_EQ(new_ri, router_get_by_id_digest(r.identity_digest));
        EXPECT_EQ(0, new_ri->cache_info.routerlist_index);
        EXPECT_EQ(cache, smartlist_len(rl->old_routers));
        // On a cache the old digest must still find a record, and it must be the one in the old
        // list; on a client both sides are null.
        EXPECT_EQ(cache ? router_get_by_descriptor_digest(old_digest) : nullptr,
                  cache ? smartlist_get(rl->old_routers, 0) : nullptr);
        /* The document stays, and lookups by its digest give the current descriptor. */
        EXPECT_EQ(&doc->cache_info,
                  extrainfo_get_by_descriptor_digest(doc->cache_info.signed_descriptor_digest));
        EXPECT_EQ(&new_ri->cache_info,
                  router_get_by_extrainfo_digest(doc->cache_info.signed_descriptor_digest));
        routerlist_assert_ok(rl);

        /* Removing the current one without keeping it drops the document with it. */
        routerlist_remove(rl, new_ri, 0, approx_time());
        EXPECT_EQ(nullptr, extrainfo_get_by_descriptor_digest(ei.c_str()));
        EXPECT_EQ(nullptr, node_get_by_id(r.identity_digest));
        routerlist_assert_ok(rl);
        test_network_forget_everything();
        rl = router_get_routerlist();
    }
}

TEST_F(RouterList, ReplaceWithTheSameDigestLeavesTheDigestMapOnTheNewRecord)
{
    be_a_cache(1);
    doc_relay &r = *net->relays[2];
    routerinfo_t *general = descriptor_at(r, net->t0 - 100);
    routerinfo_t *bridge = descriptor_at(r, net->t0 - 100);
    // Purpose is a field of the record and is set after parsing, so both records keep the same
    // digest.
    bridge->purpose = ROUTER_PURPOSE_BRIDGE;
    routerlist_insert(rl, general);
    const size_t len = general->cache_info.signed_descriptor_len;
    routerlist_replace(rl, general, bridge);
    // Even on a cache nothing is kept, because the old copy would have the same digest as the
    // current record. Its bytes are counted as dropped instead.
    EXPECT_EQ(0, smartlist_len(rl->old_routers));
    EXPECT_EQ(&bridge->cache_info,
              router_get_by_descriptor_digest(bridge->cache_info.signed_descriptor_digest));
    EXPECT_EQ(len, rl->desc_store.bytes_dropped);
    routerlist_assert_ok(rl);
}

TEST_F(RouterList, RemovalMovesTheLastRecordIntoTheHole)
{
    be_a_cache(0);
    std::vector<routerinfo_t *> ris;
    for (int i = 0; i < 3; ++i) {
        ris.push_back(descriptor_at(*net->relays[(size_t)i], net->t0 - 100));
        routerlist_insert(rl, ris.back());
    }
    // The records sit in slots 0, 1 and 2. Removing the last one moves nothing. Removing slot 0
    // afterwards brings ris[1] down from slot 1 to slot 0, and its stored index has to follow, or
    // a later removal would act on the wrong slot. The argument 1 asks for an old copy, which a
    // client does not keep.
    routerlist_remove(rl, ris[2], 1, approx_time());
    EXPECT_EQ(0, ris[0]->cache_info.routerlist_index);
    EXPECT_EQ(1, ris[1]->cache_info.routerlist_index);
    routerlist_remove(rl, ris[0], 1, approx_time());
    EXPECT_EQ(0, ris[1]->cache_info.routerlist_index);
    EXPECT_EQ(ris[1], smartlist_get(rl->routers, 0));
    /* A client keeps no old copies. */
    EXPECT_EQ(0, smartlist_len(rl->old_routers));
    routerinfo_t *old = descriptor_at(*net->relays[3], net->t0 - 100);
    // On a client the record is discarded here, so old must not be used afterwards.
    routerlist_insert_old(rl, old);
    EXPECT_EQ(0, smartlist_len(rl->old_routers));
    routerlist_assert_ok(rl);
}

TEST(HexDigests, DecodeAndMatch)
{
    const std::string hex(HEX_DIGEST_LEN, 'A');
    // q starts as 'x' so that a decoder which forgets to clear it for a plain digest is noticed.
    char digest[DIGEST_LEN], q = 'x', nick[MAX_NICKNAME_LEN + 1];
    // The name may have 19 letters but not 20, the separator must be = or ~, and the digest needs
    // its full length in hex digits.
    struct {
        std::string text;
        int ok;
        char qualifier;
        const char *nickname;
    } cases[] = {
        {"$" + hex, 0, '\0', ""},
        {hex, 0, '\0', ""},
        {"$" + hex + "=" + std::string(19, 'n'), 0, '=', "nnnnnnnnnnnnnnnnnnn"},
        {"$" + hex + "~x", 0, '~', "x"},
        {"$" + hex + "=" + std::string(20, 'n'), -1, '\0', ""},
        {"$" + hex + "!x", -1, '\0', ""},
        {"$" + hex.substr(1), -1, '\0', ""},
        {"$" + std::string(HEX_DIGEST_LEN, 'G'), -1, '\0', ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.ok, hex_digest_nickname_decode(c.text.c_str(), digest, &q, nick)) << c.text;
        if (c.ok == 0) {
            EXPECT_EQ(c.qualifier, q) << c.text;
            EXPECT_STREQ(c.nickname, nick) << c.text;
        }
    }
    // This decoder ignores what follows the digest, unlike the one above, but still refuses a
    // digest that is too short.
    EXPECT_EQ(0, hexdigest_to_digest(("$" + hex + "trailing").c_str(), digest));
    EXPECT_EQ(-1, hexdigest_to_digest("$ABC", digest));

    char id[DIGEST_LEN];
    memset(id, 0xAA, sizeof(id));
    // A digest alone matches whatever the nickname is. With a name attached, the name must match
    // too, ignoring case, and = also needs the last argument to be 1: =Bob fails with 0 and passes
    // with 1, while ~Bob passes with 0. A null nickname cannot match a name.
    EXPECT_TRUE(hex_digest_nickname_matches(("$" + hex).c_str(), id, "x", 0));
    EXPECT_TRUE(hex_digest_nickname_matches(("$" + hex + "~Bob").c_str(), id, "bob", 0));
    EXPECT_FALSE(hex_digest_nickname_matches(("$" + hex + "=Bob").c_str(), id, "bob", 0));
    EXPECT_TRUE(hex_digest_nickname_matches(("$" + hex + "=Bob").c_str(), id, "bob", 1));
    EXPECT_FALSE(hex_digest_nickname_matches(("$" + hex + "~Eve").c_str(), id, "bob", 1));
    EXPECT_FALSE(hex_digest_nickname_matches(("$" + hex + "~Bob").c_str(), id, nullptr, 1));
    id[0] = 0;
    EXPECT_FALSE(hex_digest_nickname_matches(("$" + hex).c_str(), id, "x", 0));
}

TEST_F(RouterList, EscapedInfoAndMemoryLine)
{
    routerinfo_t *ri = descriptor_at(*net->relays[0], net->t0 - 100);
    EXPECT_STREQ("Contact \"Test Operator <test@example.invalid>\", Platform \"Mox "
                 "1.0.0-alpha-dev on Linux\"",
                 esc_router_info(ri));
    routerlist_insert(rl, ri);
    log_capture logs;
    dump_routerlist_mem_usage(LOG_NOTICE);
    // The byte count depends on the signed text, so it is taken from the record rather than
    // written out.
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR,
                            "In 1 live descriptors: " +
                                std::to_string(ri->cache_info.signed_descriptor_len) +
                                " bytes.  In 0 old descriptors: 0 bytes."));
}

} // namespace
