/* Whether a relay caches directory information and fetches it early, asked of a relay whose
 * options are set as an operator would set them and whose descriptor is built from them. */
#define HIBERNATE_PRIVATE
#define ROUTER_PRIVATE
#include "or/nodelist/dir_cache_roles.h"

#include <gtest/gtest.h>

#include <string>

#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/hibernate.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/history/bwhist.h"
#include "or/relay/router.h"
#include "or/identity/router_keys.h"
#include "or/relay/router_desc.h"
#include "support/relay_datadir.h"
#include "support/test_options.h"

namespace
{

constexpr time_t T0 = 1700000000;

/* A public relay "keytest" at 127.0.0.1:9001 with its keys made, under a test network's
 * authority so that a loopback address may be published. */
class DirCacheRoles : public relay_datadir
{
  protected:
    void SetUp() override
    {
        relay_datadir::SetUp();
        ASSERT_NO_FATAL_FAILURE(configure_loopback_relay(T0));
        ASSERT_NO_FATAL_FAILURE(start_loopback_relay(T0));
        router_set_server_is_advertised_for_testing(1);
    }
    void TearDown() override
    {
        router_set_server_is_advertised_for_testing(0);
        bw_arrays_free_all();
        relay_datadir::TearDown();
    }
};

TEST_F(DirCacheRoles, CachesWithoutADirPortAndRefusersOfUnknownExits)
{
    or_options_t *o = get_options_mutable();
    struct {
        const char *what;
        int dir_cache;
        int exit_relay;
        const char *exit_policy;
        int refuse_unknown_exits; /* -1: "auto", the consensus parameter (default 1) */
        int advertised;
        int fetches_early;
        int caches;
    } cases[] = {
        /* A cache answering over BEGIN_DIR only: it serves clients, so it fetches early. */
        {"non-exit cache without DirPort", 1, 0, nullptr, -1, 1, 1, 1},
        {"non-exit, DirCache 0", 0, 0, nullptr, -1, 1, 0, 0},
        {"exit not refusing unknown relays", 0, 1, "accept *:80", 0, 1, 0, 0},
        {"exit refusing unknown relays", 0, 1, "accept *:80", 1, 1, 1, 1},
        {"exit refusing by the consensus default", 0, 1, "accept *:80", -1, 1, 1, 1},
        {"exit whose policy rejects everything", 0, 1, "reject *:*", 1, 1, 0, 0},
        /* Still a directory server: it caches, but only what it fetches as a client would. */
        {"cache that does not advertise itself", 1, 0, nullptr, -1, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        o->DirCache = c.dir_cache;
        o->ExitRelay = c.exit_relay;
        config_free_lines(o->ExitPolicy);
        o->ExitPolicy = nullptr;
        if (c.exit_policy)
            config_line_append(&o->ExitPolicy, "ExitPolicy", c.exit_policy);
        o->RefuseUnknownExits = c.refuse_unknown_exits;
        router_set_server_is_advertised_for_testing(c.advertised);
        mark_my_descriptor_dirty("test");
        ASSERT_EQ(0, router_rebuild_descriptor(0));
        ASSERT_NE(nullptr, router_get_my_routerinfo());
        EXPECT_EQ(0, router_get_my_routerinfo()->dir_port);
        EXPECT_EQ(c.fetches_early, directory_fetches_from_authorities(o));
        EXPECT_EQ(c.fetches_early, directory_fetches_dir_info_early(o));
        EXPECT_EQ(c.caches, directory_caches_dir_info(o));
    }
}

} // namespace
