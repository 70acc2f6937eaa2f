#include "or/nodelist/microdesc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/smartlist.h"
#include "or/config/config.h"
#include "or/nodelist/microdesc_parse.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

class Microdesc : public DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        get_options_mutable()->UseMicrodescriptors = 1;
    }
};

TEST_F(Microdesc, OnlyRequestedOnesAreAdded)
{
    EXPECT_EQ(512u, microdesc_average_size(nullptr));
    install_consensus(FLAV_MICRODESC);
    smartlist_t *requested = smartlist_new();
    const std::string d0 = doc_microdesc_digest(net->microdescs[0]);
    smartlist_add(requested, mox_memdup(d0.data(), DIGEST256_LEN));
    smartlist_add(requested, mox_memdup(std::string(DIGEST256_LEN, 'x').data(), DIGEST256_LEN));
    log_capture logs;
    smartlist_t *added = microdescs_add_to_cache(nullptr, net->all_microdescs().c_str(), nullptr,
                                                 SAVED_NOWHERE, 0, -1, requested);
    EXPECT_EQ(1, smartlist_len(added));
    EXPECT_EQ((int)net->relays.size() - 1, logs.count(LOG_INFO, LD_DIR, "non-requested microdesc"));
    EXPECT_EQ(1, smartlist_len(requested));
    EXPECT_EQ(net->microdescs[0].size(), microdesc_average_size(nullptr));
    smartlist_free(added);
    SMARTLIST_FOREACH(requested, char *, d, mox_free(d));
    smartlist_free(requested);

    /* The same one again: kept once, with the later listing time. */
    added = microdescs_add_to_cache(nullptr, net->microdescs[0].c_str(), nullptr, SAVED_NOWHERE, 0,
                                    1700000123, nullptr);
    EXPECT_EQ(0, smartlist_len(added));
    smartlist_free(added);
    EXPECT_EQ(1700000123, microdesc_cache_lookup_by_digest256(nullptr, d0.data())->last_listed);
}

TEST_F(Microdesc, FreeingAHeldRecordRepairsTheReferences)
{
    install_consensus(FLAV_MICRODESC);
    smartlist_t *added = microdescs_add_to_cache(nullptr, net->microdescs[0].c_str(), nullptr,
                                                 SAVED_NOWHERE, 0, -1, nullptr);
    ASSERT_EQ(1, smartlist_len(added));
    microdesc_t *md = smartlist_get_as<microdesc_t>(added, 0);
    smartlist_free(added);
    const node_t *node = node_get_by_id(net->relays[0]->identity_digest);
    ASSERT_EQ(md, node->md);
    log_capture logs;
    microdesc_free(md);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "but md was still in microdesc_map"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "but md was still referenced 1 node(s)"));
    EXPECT_EQ(nullptr, node->md);
    const std::string d0 = doc_microdesc_digest(net->microdescs[0]);
    EXPECT_EQ(nullptr, microdesc_cache_lookup_by_digest256(nullptr, d0.data()));
}

TEST_F(Microdesc, WhichDocumentsAreUsed)
{
    or_options_t *o = get_options_mutable();
    o->UseMicrodescriptors = -1;
    EXPECT_TRUE(we_use_microdescriptors_for_circuits(o));
    EXPECT_EQ(FLAV_MICRODESC, usable_consensus_flavor());
    EXPECT_TRUE(we_fetch_microdescriptors(o));
    EXPECT_FALSE(we_fetch_router_descriptors(o));
    o->FetchUselessDescriptors = 1;
    EXPECT_FALSE(we_use_microdescriptors_for_circuits(o));
    EXPECT_TRUE(we_fetch_microdescriptors(o));
    EXPECT_TRUE(we_fetch_router_descriptors(o));
    o->FetchUselessDescriptors = 0;
    o->UseMicrodescriptors = 0;
    EXPECT_EQ(FLAV_NS, usable_consensus_flavor());
}

} // namespace
