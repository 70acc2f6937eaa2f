#define CONFIG_HOOKS_PRIVATE
#include "or/config/config_hooks.h"
#include "or/config/or_options_st.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/address.h"

namespace
{

/* Clears the hooks that app/ installed for one test, and puts them back afterwards. */
class ConfigHooks : public ::testing::Test
{
  protected:
    config_hooks_t saved = {};
    void SetUp() override
    {
        saved = config_hooks;
        config_set_validate_hooks(nullptr);
        config_set_transport_hooks(nullptr);
    }
    void TearDown() override { config_hooks = saved; }
};

/* Unset, validation accepts what only a higher subsystem could judge, and the transports see no
 * bridge arguments and no published address. */
TEST_F(ConfigHooks, UnsetHooksGiveNeutralAnswers)
{
    char *msg = nullptr;
    const struct {
        const char *what;
        int got, want;
    } cases[] = {
        {"accounting", config_hook_accounting_parse_options(nullptr, 1), 0},
        {"services", config_hook_rend_config_services(nullptr, 1), 0},
        {"client authorization", config_hook_rend_parse_service_authorization(nullptr, 1), 0},
        {"virtual network",
         config_hook_parse_virtual_addr_network("not a network", AF_INET, 1, &msg), 0},
        {"policies", config_hook_validate_addr_policies(nullptr, &msg), 0},
        {"bandwidths file", config_hook_read_measured_bandwidths("/nonexistent", nullptr), 0},
        {"guard fractions", config_hook_read_guardfraction_file("/nonexistent", nullptr), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, c.got) << c.what;
    EXPECT_EQ(nullptr, msg);

    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, 0x7f000001);
    EXPECT_EQ(nullptr, config_hook_bridge_socks_args(&addr, 9001));
    uint32_t published = 7;
    EXPECT_EQ(-1, config_hook_published_address(nullptr, &published));
    EXPECT_EQ(7u, published);
    config_hook_descriptor_changed("test");
}

/* Installed hooks are called with the caller's arguments, and their answers come back. */
const char *seen_reason = nullptr;
void note_reason(const char *reason)
{
    seen_reason = reason;
}
int publish_loopback(const or_options_t *, uint32_t *addr_out)
{
    *addr_out = 0x7f000001;
    return 0;
}
int refuse_accounting(const or_options_t *, int validate_only)
{
    return validate_only ? -1 : 0;
}

TEST_F(ConfigHooks, InstalledHooksAnswer)
{
    config_transport_hooks_t t = {};
    t.descriptor_changed = note_reason;
    t.published_address = publish_loopback;
    config_set_transport_hooks(&t);
    config_validate_hooks_t v = {};
    v.accounting = refuse_accounting;
    config_set_validate_hooks(&v);

    config_hook_descriptor_changed("configured managed proxies");
    EXPECT_STREQ("configured managed proxies", seen_reason);
    uint32_t published = 0;
    EXPECT_EQ(0, config_hook_published_address(nullptr, &published));
    EXPECT_EQ(0x7f000001u, published);
    EXPECT_EQ(-1, config_hook_accounting_parse_options(nullptr, 1));
    EXPECT_EQ(0, config_hook_accounting_parse_options(nullptr, 0));
    /* The other hooks of the table stay neutral. */
    EXPECT_EQ(0, config_hook_rend_config_services(nullptr, 1));
}

} // namespace
