/* The control port's one-line relay status list: a word per relay, "!" for one whose node is
 * not running, then its verbose nickname. */
#include "or/directory/dirserv_spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/binascii.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "support/test_network.h"

namespace
{

class StatusV1 : public DirTest
{
};

std::string status_of(smartlist_t *routers)
{
    char *out = nullptr;
    EXPECT_EQ(0, list_server_status_v1(routers, &out, 1));
    std::string s = out ? out : "<null>";
    mox_free(out);
    return s;
}

} // namespace

TEST_F(StatusV1, AWordPerRelayMarkedWhenNotRunning)
{
    install_consensus(FLAV_NS);
    std::string all;
    for (const auto &d : net->descriptors)
        all += d;
    ASSERT_EQ((int)net->descriptors.size(), download_descriptors(all));
    routerlist_t *rl = router_get_routerlist();
    ASSERT_EQ((int)net->relays.size(), smartlist_len(rl->routers));
    routerinfo_t *first = smartlist_get_as<routerinfo_t>(rl->routers, 0);
    node_t *node = node_get_mutable_by_id(first->cache_info.identity_digest);
    ASSERT_NE(nullptr, node);
    node->is_running = 0;
    const std::string s = status_of(rl->routers);
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), first->cache_info.identity_digest, DIGEST_LEN);
    /* The first word is the stopped relay's; every relay has one word. */
    EXPECT_EQ(0, s.find(std::string("!$") + hex));
    size_t words = 1;
    for (char c : s)
        words += c == ' ';
    EXPECT_EQ(net->relays.size(), words);
    EXPECT_EQ(1u, (size_t)std::count(s.begin(), s.end(), '!'));
    smartlist_t *none = smartlist_new();
    EXPECT_EQ("", status_of(none));
    smartlist_free(none);
}
