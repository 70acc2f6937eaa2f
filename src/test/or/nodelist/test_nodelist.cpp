/*
 * Checks how the node list joins consensus entries, router descriptors and microdescriptors into
 * one node per relay, and how lookups, families and running state are answered from the result.
 * The tests install a consensus, usually add descriptors after it, and read the nodes back by
 * identity. Replacement consensuses then drop or rename relays to show what a node keeps and when
 * it disappears. Several tests finish with nodelist_check_invariants, which returns null when the
 * list is consistent and otherwise the text of the broken condition.
 */
#include "or/nodelist/nodelist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/routerstatus_st.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

// Relay numbers in these tests are indexes into net->relays, and the tests take consensus entries
// and microdescriptors to come in the same order.
class NodeList : public DirTest
{
  protected:
    // Looks the node up anew on each call and gives null once it has left the list, so it also
    // serves to check for removal.
    const node_t *node_of(int i) { return node_get_by_id(net->relays[(size_t)i]->identity_digest); }
    /* A consensus over every relay but the one at skip. */
    std::string consensus_without(consensus_flavor_t flavor, size_t skip, time_t shift)
    {
        // The erased position is an index into the entries. The shift goes into the header's
        // times: a document that replaces an earlier one uses 60, and a third one 120.
        std::vector<doc_entry> es = net->entries(flavor);
        es.erase(es.begin() + (long)skip);
        return net->consensus_over(net->header(flavor, shift), es, {});
    }
};

// The consensus alone creates all the nodes; the descriptors that follow must attach to them, so
// the length of the list stays the same.
TEST_F(NodeList, JoinsDescriptorAndConsensusEntry)
{
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), smartlist_len(nodelist_get_list()));
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    EXPECT_EQ((int)net->relays.size(), smartlist_len(nodelist_get_list()));
    for (size_t i = 0; i < net->relays.size(); ++i) {
        const node_t *n = node_of((int)i);
        ASSERT_NE(nullptr, n);
        ASSERT_NE(nullptr, n->ri);
        ASSERT_NE(nullptr, n->rs);
        // The consensus names a descriptor by its digest, so equal digests show that the two
        // halves of the node belong together.
        EXPECT_EQ(0, memcmp(n->ri->cache_info.signed_descriptor_digest, n->rs->descriptor_digest,
                            DIGEST_LEN));
        EXPECT_TRUE(n->is_running && n->is_valid && n->is_fast && n->is_stable &&
                    n->is_possible_guard);
        EXPECT_EQ(i % 2 == 0, (bool)n->is_exit);
        // nodelist_idx must be the node's own position in the list; the invariant check depends on
        // it as well.
        EXPECT_EQ(n, smartlist_get(nodelist_get_list(), n->nodelist_idx));
        EXPECT_TRUE(node_has_descriptor(n));
        EXPECT_STREQ(("relay" + std::to_string(i)).c_str(), node_get_nickname(n));
        EXPECT_EQ(0x7f000001u, node_get_prim_addr_ipv4h(n));
    }
    EXPECT_EQ(nullptr, nodelist_check_invariants());
}

TEST_F(NodeList, JoinsAllThreeDocuments)
{
    /* A directory cache that builds from microdescriptors keeps both flavors; the full one
     * vouches for the descriptors it fetches. */
    get_options_mutable()->UseMicrodescriptors = 1;
    get_options_mutable()->BridgeRelay = 1;
    install_consensus(FLAV_NS);
    install_consensus(FLAV_MICRODESC);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    // The returned list is the caller's to free, but the microdescriptors in it stay with the
    // cache, where the nodes go on pointing at them.
    smartlist_t *added = microdescs_add_to_cache(nullptr, net->all_microdescs().c_str(), nullptr,
                                                 SAVED_NOWHERE, 0, -1, nullptr);
    smartlist_free(added);
    for (size_t i = 0; i < net->relays.size(); ++i) {
        const node_t *n = node_of((int)i);
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(router_get_by_id_digest(net->relays[i]->identity_digest), n->ri);
        EXPECT_EQ(router_get_consensus_status_by_id(net->relays[i]->identity_digest), n->rs);
        ASSERT_NE(nullptr, n->md);
        // The comparison spans DIGEST256_LEN bytes, so rs has to be the entry of the
        // microdescriptor flavor, although the full consensus is installed too.
        EXPECT_EQ(0, memcmp(n->md->digest, n->rs->descriptor_digest, DIGEST256_LEN));
        /* The descriptor's family wins over the microdescriptor's. */
        EXPECT_EQ(nullptr, n->ri->declared_family);
        // With no family declared in the descriptor, the microdescriptor's is returned, as the
        // same pointer and not as a copy.
        EXPECT_EQ(n->md->family, node_get_declared_family(n));
    }
    EXPECT_EQ(nullptr, nodelist_check_invariants());
}

// Relay 0 leaves in the second consensus and relay 1 in the third. Both nodes survive through
// their descriptors, but only the one with the bridge purpose keeps its flags.
TEST_F(NodeList, ConsensusThatDropsARelay)
{
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    /* Relay 1 becomes a bridge-purpose descriptor: it keeps its flags when it leaves. */
    routerinfo_t *r1 = router_get_mutable_by_digest(net->relays[1]->identity_digest);
    r1->purpose = ROUTER_PURPOSE_BRIDGE;
    ASSERT_EQ(
        0, networkstatus_set_current_consensus(consensus_without(FLAV_NS, 0, 60).c_str(), "ns", 0));
    std::vector<doc_entry> es = net->entries(FLAV_NS);
    // The later element goes first: erasing the front one first would shift the rest, and begin()
    // + 1 would then be relay 2.
    es.erase(es.begin() + 1);
    es.erase(es.begin());
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     net->consensus_over(net->header(FLAV_NS, 120), es, {}).c_str(), "ns", 0));
    const node_t *n0 = node_of(0), *n1 = node_of(1);
    ASSERT_NE(nullptr, n0);
    // The node has lost its consensus entry but still has a descriptor, so it stays in the list
    // with every flag from the consensus cleared.
    EXPECT_EQ(nullptr, n0->rs);
    EXPECT_NE(nullptr, n0->ri);
    EXPECT_FALSE(n0->is_running || n0->is_valid || n0->is_fast || n0->is_stable ||
                 n0->is_possible_guard || n0->is_exit || n0->is_bad_exit || n0->is_hs_dir ||
                 n0->ipv6_preferred);
    ASSERT_NE(nullptr, n1);
    EXPECT_EQ(nullptr, n1->rs);
    EXPECT_TRUE(n1->is_running && n1->is_valid);
    // The purpose is put back before the list is changed further, since r1 is the router list's
    // own descriptor and not a copy.
    r1->purpose = ROUTER_PURPOSE_GENERAL;
    /* Without its descriptor the node goes. */
    routerlist_remove(router_get_routerlist(),
                      router_get_mutable_by_digest(net->relays[0]->identity_digest), 0,
                      approx_time());
    // With neither an entry nor a descriptor left, the node is gone, so the check goes through a
    // new lookup and not through n0.
    EXPECT_EQ(nullptr, node_of(0));
    EXPECT_EQ(nullptr, nodelist_check_invariants());
}

// Follows held_by_nodes, the number of nodes that point at a microdescriptor, while nodes gain,
// keep and lose theirs. No router descriptors are loaded, so a node here exists only through its
// consensus entry.
TEST_F(NodeList, MicrodescriptorsAreJoinedAndCounted)
{
    get_options_mutable()->UseMicrodescriptors = 1;
    install_consensus(FLAV_MICRODESC);
    smartlist_t *added = microdescs_add_to_cache(nullptr, net->all_microdescs().c_str(), nullptr,
                                                 SAVED_NOWHERE, 0, -1, nullptr);
    EXPECT_EQ((int)net->relays.size(), smartlist_len(added));
    smartlist_free(added);
    // The pointer is kept so that the check after the next consensus can tell the same object from
    // an equal one loaded again.
    microdesc_t *md0 = node_of(0)->md;
    ASSERT_NE(nullptr, md0);
    for (size_t i = 0; i < net->relays.size(); ++i) {
        const node_t *n = node_of((int)i);
        ASSERT_NE(nullptr, n->md);
        EXPECT_EQ(1u, n->md->held_by_nodes);
        EXPECT_TRUE(node_has_descriptor(n));
    }
    /* The same digest in the next consensus keeps it; leaving the consensus drops the node. */
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     consensus_without(FLAV_MICRODESC, 1, 60).c_str(), "microdesc", 0));
    // The count is still 1: replacing the consensus must neither add a second hold nor lose the
    // first.
    EXPECT_EQ(md0, node_of(0)->md);
    EXPECT_EQ(1u, md0->held_by_nodes);
    EXPECT_EQ(nullptr, node_of(1));
    const std::string d1 = doc_microdesc_digest(net->microdescs[1]);
    // The node of relay 1 is gone, but its microdescriptor is still in the cache. It is found
    // there by the digest of its text and must have no holder left.
    microdesc_t *md1 = microdesc_cache_lookup_by_digest256(nullptr, d1.data());
    ASSERT_NE(nullptr, md1);
    EXPECT_EQ(0u, md1->held_by_nodes);
    microdesc_check_counts();
    EXPECT_EQ(nullptr, nodelist_check_invariants());

    /* A microdescriptor that arrives after the consensus is joined at once. */
    test_network_forget_everything();
    // Authorities and certificates are set up again before the consensus goes in, because the
    // reset dropped them too. Pointers taken earlier, such as md0 and md1, are not to be used from
    // here on.
    net->register_authorities();
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(net->certs().c_str(), CERT_SOURCE_STORE, 0));
    install_consensus(FLAV_MICRODESC);
    // The consensus names a microdescriptor that the emptied cache does not have, so the node
    // starts without one.
    EXPECT_EQ(nullptr, node_of(2)->md);
    smartlist_t *one = microdescs_add_to_cache(nullptr, net->microdescs[2].c_str(), nullptr,
                                               SAVED_NOWHERE, 0, -1, nullptr);
    smartlist_free(one);
    ASSERT_NE(nullptr, node_of(2)->md);
    /* Only the microdescriptor's IPv6 address: the OR getter finds it, the directory one not. */
    mox_addr_port_t ap;
    node_get_pref_ipv6_orport(node_of(2), &ap);
    EXPECT_STREQ("2001:db8::10", fmt_addr(&ap.addr));
    EXPECT_EQ(net->relays[2]->or_port, ap.port);
    node_get_pref_ipv6_dirport(node_of(2), &ap);
    EXPECT_TRUE(mox_addr_is_null(&ap.addr));
    // A missing address is reported as a null address with port 0, not as an error.
    EXPECT_EQ(0, ap.port);
    EXPECT_TRUE(node_has_ipv6_addr(node_of(2)));
}

TEST_F(NodeList, OtherOrAddressesResetReachability)
{
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    node_t *n = node_get_mutable_by_id(net->relays[3]->identity_digest);
    // Any values other than 0 will do: they make the reset visible.
    n->last_reachable = n->last_reachable6 = 1234;
    doc_relay &r = *net->relays[3];
    const uint16_t port = r.or_port;
    // The relay object belongs to the shared network, so the changed port lasts just long enough
    // to generate the text and is restored on the next line but one.
    r.or_port = 30003;
    const std::string text = doc_router_descriptor(r, false);
    r.or_port = port;
    routerinfo_t *ri =
        router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, nullptr, nullptr);
    routerinfo_t *old = nullptr;
    // Swaps the node's descriptor directly, without the router list, which still holds the old
    // one. The replaced pointer comes back through old.
    ASSERT_EQ(n, nodelist_set_routerinfo(ri, &old));
    EXPECT_EQ(router_get_by_id_digest(r.identity_digest), old);
    EXPECT_EQ(0, n->last_reachable);
    EXPECT_EQ(0, n->last_reachable6);
    EXPECT_EQ(ri, n->ri);
    /* Give the node back the list's descriptor before the list frees the new one. */
    ASSERT_EQ(n, nodelist_set_routerinfo(old, nullptr));
    // The parsed descriptor never entered the router list, so the test frees it, and only after
    // the node has stopped pointing at it.
    routerinfo_free(ri);
}

/* The node's address is its primary IPv4 one, also where IPv6 is the preferred way to reach
 * it. */
TEST_F(NodeList, AddressIsThePrimaryIpv4OneWhateverIsPreferred)
{
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    node_t *n = node_get_mutable_by_id(net->relays[2]->identity_digest);
    ASSERT_NE(nullptr, n);
    ASSERT_NE(nullptr, n->ri);
    // The descriptor is edited in place, so its IPv6 address and port are saved here and written
    // back at the end.
    const mox_addr_t old_ipv6 = n->ri->ipv6_addr;
    const uint16_t old_ipv6_port = n->ri->ipv6_orport;
    ASSERT_EQ(AF_INET6, mox_addr_parse(&n->ri->ipv6_addr, "2001:db8::2"));
    n->ri->ipv6_orport = 9002;
    n->ipv6_preferred = 1;
    get_options_mutable()->ClientUseIPv6 = 1;
    // Confirms that IPv6 really is preferred now; otherwise the IPv4 answer below would prove
    // nothing.
    ASSERT_TRUE(node_ipv6_or_preferred(n));
    mox_addr_t addr;
    node_get_addr(n, &addr);
    EXPECT_EQ(AF_INET, mox_addr_family(&addr));
    EXPECT_EQ(0x7f000001u, mox_addr_to_ipv4h(&addr));
    get_options_mutable()->ClientUseIPv6 = 0;
    n->ipv6_preferred = 0;
    n->ri->ipv6_orport = old_ipv6_port;
    n->ri->ipv6_addr = old_ipv6;
}

// Covers lookups by name and by hex identity. Descriptors are not loaded, so the names come from
// the consensus entries. The capture lives through the whole test and its counts are totals, so a
// count that stays at 1 shows that no second warning was logged.
TEST_F(NodeList, NicknameLookups)
{
    install_consensus(FLAV_NS);
    log_capture logs;
    EXPECT_EQ(node_of(0), node_get_by_nickname("RELAY0", 1));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "You specified a server \"RELAY0\" by name"));
    EXPECT_EQ(node_of(0), node_get_by_nickname("relay0", 1));
    // Still one warning after a second lookup that differs only in case.
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "by name"));
    EXPECT_EQ(nullptr, node_get_by_nickname("nobody", 1));
    // A hex lookup may add a nickname after ~, which then has to match. The form with = is refused
    // for relay4 even though the name is right, because the relay has no Named binding.
    const std::string hex = "$" + net->relays[4]->hex_id();
    EXPECT_EQ(node_of(4), node_get_by_nickname(hex.c_str(), 0));
    EXPECT_EQ(node_of(4), node_get_by_hex_id((hex + "~relay4").c_str()));
    EXPECT_EQ(nullptr, node_get_by_hex_id((hex + "~relay5").c_str()));
    EXPECT_EQ(nullptr, node_get_by_hex_id((hex + "=relay4").c_str()));

    char verbose[MAX_VERBOSE_NICKNAME_LEN + 1];
    node_get_verbose_nickname(node_of(4), verbose);
    EXPECT_EQ(hex + "~relay4", verbose);
    EXPECT_TRUE(node_nickname_matches(node_of(4), "Relay4"));
    EXPECT_TRUE(node_nickname_matches(node_of(4), hex.c_str()));
    // After a $ only a hex identity counts, so the right nickname does not match in this form.
    EXPECT_FALSE(node_nickname_matches(node_of(4), "$relay4"));

    /* Two relays with one nickname and no Named binding: the first, with one warning. */
    std::vector<doc_entry> es = net->entries(FLAV_NS);
    es[2].nickname = "twin";
    es[3].nickname = "twin";
    es[5].nickname = "Unnamed";
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     net->consensus_over(net->header(FLAV_NS, 60), es, {}).c_str(), "ns", 0));
    const node_t *twin = node_get_by_nickname("twin", 1);
    // Either twin will do, because the test does not fix the order of the node list.
    EXPECT_TRUE(twin == node_of(2) || twin == node_of(3));
    (void)node_get_by_nickname("TWIN", 1);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "There are multiple matches for the name twin"));
    // Unnamed stands for the lack of a name, so the lookup finds nothing in any case, although
    // relay 5 now carries it.
    EXPECT_EQ(nullptr, node_get_by_nickname("unnamed", 0));
    EXPECT_EQ(nullptr, node_get_by_nickname("UNNAMED", 0));
}

// Covers exit policy questions first, then families by declaration and by subnet. The subnet rule
// is switched off for the declared part: the relays share one address, so it would make everyone
// family and hide the effect of the declarations.
TEST_F(NodeList, FamiliesAndExitQuestions)
{
    EXPECT_TRUE(router_exit_policy_all_nodes_reject(nullptr, 80, 0));
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    mox_addr_t a;
    ASSERT_EQ(AF_INET, mox_addr_parse(&a, "198.51.100.7"));
    EXPECT_FALSE(router_exit_policy_all_nodes_reject(&a, 80, 0));
    EXPECT_TRUE(router_exit_policy_all_nodes_reject(&a, 25, 0));
    // Only a literal address can name an enclave; a host name is not resolved.
    EXPECT_EQ(nullptr, router_find_exact_exit_enclave("localhost", 80));
    const node_t *enclave = router_find_exact_exit_enclave("127.0.0.1", 80);
    ASSERT_NE(nullptr, enclave);
    EXPECT_EQ(0x7f000001u, node_get_prim_addr_ipv4h(enclave));
    // The address alone is not enough: the policies reject port 25, so the same address gives no
    // enclave for it.
    EXPECT_EQ(nullptr, router_find_exact_exit_enclave("127.0.0.1", 25));

    get_options_mutable()->EnforceDistinctSubnets = 0;

    /* Families count only when both sides name each other. */
    node_t *n0 = node_get_mutable_by_id(net->relays[0]->identity_digest);
    node_t *n1 = node_get_mutable_by_id(net->relays[1]->identity_digest);
    smartlist_t *f0 = smartlist_new(), *f1 = smartlist_new();
    // One side names the other by hex identity and the other by nickname, so both forms are
    // exercised. The strings and lists are handed to the descriptors and not freed here.
    smartlist_add(f0, mox_strdup(("$" + net->relays[1]->hex_id()).c_str()));
    n0->ri->declared_family = f0;
    EXPECT_FALSE(nodes_in_same_family(n0, n1));
    smartlist_add(f1, mox_strdup("relay0"));
    n1->ri->declared_family = f1;
    EXPECT_TRUE(nodes_in_same_family(n0, n1));
    smartlist_t *sl = smartlist_new();
    nodelist_add_node_and_family(sl, n0);
    // The node itself and relay 1.
    EXPECT_EQ(2, smartlist_len(sl));
    smartlist_clear(sl);
    /* Every relay is on 127.0.0.1: with distinct subnets enforced, every node is family, and
     * the node itself comes twice. */
    get_options_mutable()->EnforceDistinctSubnets = 1;
    EXPECT_TRUE(nodes_in_same_family(node_of(2), node_of(3)));
    nodelist_add_node_and_family(sl, node_of(2));
    // The node is added once for itself and again as a member of its own subnet, hence one more
    // than the number of relays.
    EXPECT_EQ(1 + (int)net->relays.size(), smartlist_len(sl));
    smartlist_free(sl);
    get_options_mutable()->EnforceDistinctSubnets = 0;
}

// Status changes go by identity digest and reach directory servers as well as nodes.
TEST_F(NodeList, MarkingUpAndDown)
{
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    get_options_mutable()->PathsNeededToBuildCircuits = 0;
    EXPECT_TRUE(router_have_minimum_dir_info());
    router_set_status(net->relays[0]->identity_digest, 0);
    EXPECT_FALSE(node_of(0)->is_running);
    router_set_status(net->relays[0]->identity_digest, 1);
    EXPECT_TRUE(node_of(0)->is_running);
    dir_server_t *ds = smartlist_get_as<dir_server_t>(router_get_trusted_dir_servers(), 0);
    char digest[DIGEST_LEN];
    // The digest is copied so that the argument does not point into the entry that the call
    // changes.
    memcpy(digest, ds->digest, DIGEST_LEN);
    router_set_status(digest, 0);
    EXPECT_FALSE(ds->is_running);
}

#ifndef NDEBUG
// Built only without NDEBUG, since the test expects the failed check inside nodelist_purge to stop
// the process.
TEST_F(NodeList, BrokenInvariantStopsADebugBuild)
{
    install_consensus(FLAV_NS);
    node_t *n = node_get_mutable_by_id(net->relays[0]->identity_digest);
    // Moves the index to the next position and wraps at the end, so it is wrong but still within
    // the list.
    n->nodelist_idx = (n->nodelist_idx + 1) % smartlist_len(nodelist_get_list());
    const char *broken = nodelist_check_invariants();
    ASSERT_NE(nullptr, broken);
    EXPECT_NE(nullptr, strstr(broken, "nodelist_idx == i"));
    // The death test runs the purge in a child process, so the list in this process stays as it
    // was.
    EXPECT_DEATH(nodelist_purge(), "nodelist_idx == i");
    // Puts the true position back, so that later work on the list finds it consistent.
    n->nodelist_idx = smartlist_pos(nodelist_get_list(), n);
}
#endif

} // namespace
