/*
 * Checks the tables of function pointers through which configuration code calls into other
 * subsystems, first with no table installed and then with small local functions in some of the
 * slots. The fixture saves the global tables, clears them before a test body runs and writes the
 * saved copy back afterwards, so a result does not depend on what was installed earlier. The tests
 * call the config_hook_ and config_routerset_ wrappers directly. In the last test the installed
 * functions either give a fixed answer or record their arguments in file-scope variables, which
 * the test then reads.
 */
#define CONFIG_HOOKS_PRIVATE
#include "or/config/config_hooks.h"
#include "or/config/or_options_st.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/address.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "or/mainloop/connection_st.h"
#include "or/or.h"

namespace
{

/* Clears the hooks that app/ installed for one test, and puts them back afterwards. */
class ConfigHooks : public ::testing::Test
{
  protected:
    // A copy by value of the whole set of tables, held from SetUp until TearDown.
    config_hooks_t saved = {};
    void SetUp() override
    {
        // The copy has to come before the setters below, or TearDown would put back the cleared
        // tables.
        saved = config_hooks;
        config_set_validate_hooks(nullptr);
        config_set_transport_hooks(nullptr);
        config_set_dirserver_hooks(nullptr);
        config_set_port_hooks(nullptr);
        config_set_routerset_hooks(nullptr);
        // This hook is a single function with its own setter, so it is cleared apart from the
        // tables.
        or_state_set_clock_skew_hook(nullptr);
    }
    // Assigning the whole structure undoes all changes made to config_hooks at once, however many
    // tables the test replaced. It also runs after a failed assertion.
    void TearDown() override { config_hooks = saved; }
};

/* Unset, validation accepts what only a higher subsystem could judge, and the transports see no
 * bridge arguments and no published address. */
TEST_F(ConfigHooks, UnsetHooksGiveNeutralAnswers)
{
    // Starts as null so that the check after the loop shows that no wrapper wrote an error
    // message.
    char *msg = nullptr;
    // The wrappers run while this array is initialized, in the order listed; the loop only
    // compares the results. An answer of 0 for "not a network" shows that the text is not judged
    // here.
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
    // The 7 is a marker: a return of -1 must leave the output untouched, so the caller's value
    // survives.
    uint32_t published = 7;
    EXPECT_EQ(-1, config_hook_published_address(nullptr, &published));
    EXPECT_EQ(7u, published);
    // This call and the clock-skew call below return nothing to check; they only have to come back
    // with no hook installed.
    config_hook_descriptor_changed("test");
    EXPECT_EQ(0, config_hook_we_are_hibernating());
    EXPECT_EQ(0, config_hook_transport_is_needed("obfs4"));
    config_hook_clock_skew_warning(-3600, 1, LD_GENERAL, "local state file", "/nonexistent");
}

/* Unset, the directory-server lines go nowhere and succeed, no listener is open and no port is
 * advertised. */
TEST_F(ConfigHooks, UnsetDirServerAndPortHooksAcceptAndAdvertiseNothing)
{
    const char digest[DIGEST_LEN] = {};
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, 0xc0000201);
    EXPECT_EQ(0, config_hook_add_trusted_dir_server("moria", "192.0.2.1", 80, 443, nullptr, digest,
                                                    nullptr, V3_DIRINFO, 1.0));
    EXPECT_EQ(0, config_hook_add_fallback_dir_server(&addr, 80, 443, nullptr, digest, 1.0));
    // The DirPort wrapper is given 9030 and must still answer 0: without a hook the port passed in
    // is not echoed.
    const struct {
        const char *what;
        uint16_t got;
    } ports[] = {
        {"listener", config_hook_active_listener_port(CONN_TYPE_OR_LISTENER, AF_INET)},
        {"ORPort", config_hook_advertised_or_port(nullptr)},
        {"DirPort", config_hook_advertised_dir_port(nullptr, 9030)},
    };
    for (const auto &p : ports)
        EXPECT_EQ(0u, p.got) << p.what;
}

/* Unset, a router set is empty: any text parses to no set, which formats as "" and names
 * nothing. */
TEST_F(ConfigHooks, UnsetRoutersetHooksGiveEmptySets)
{
    // The set is null from the start, so the calls below also show that the wrappers accept a null
    // set.
    routerset_t *rs = config_routerset_new();
    EXPECT_EQ(nullptr, rs);
    EXPECT_EQ(0, config_routerset_parse(rs, "{cc},$not-a-digest,10.0.0.0/8", "ExcludeNodes"));
    config_routerset_union(rs, nullptr);
    // Even the empty text is a heap string that the caller has to free.
    char *text = config_routerset_to_string(rs);
    EXPECT_STREQ("", text);
    mox_free(text);
    EXPECT_EQ(0, config_routerset_len(rs));
    EXPECT_EQ(0, config_routerset_is_list(rs));
    EXPECT_EQ(0, config_routerset_needs_geoip(rs));
    config_routerset_free(rs);
    EXPECT_EQ(nullptr, rs);
}

/* Installed hooks are called with the caller's arguments, and their answers come back. */
const char *seen_reason = nullptr;
// Keeps the pointer and not a copy, which is enough because the test passes a string literal.
void note_reason(const char *reason)
{
    seen_reason = reason;
}
int publish_loopback(const or_options_t *, uint32_t *addr_out)
{
    *addr_out = 0x7f000001;
    return 0;
}
// The answer depends on validate_only, so the test can tell that the argument is passed on: 1
// gives -1 and 0 gives 0.
int refuse_accounting(const or_options_t *, int validate_only)
{
    return validate_only ? -1 : 0;
}

// Hooks are plain functions without a context argument, so what they saw has to be kept at file
// scope.
long seen_skew = 0;
const char *seen_source = nullptr;
// The wrapper takes no connection from its caller, so the hook must receive null for it.
void note_skew(const connection_t *conn, long apparent_skew, int, log_domain_mask_t, const char *,
               const char *source)
{
    EXPECT_EQ(nullptr, conn);
    seen_skew = apparent_skew;
    seen_source = source;
}
// Returns -1 because the neutral answer is 0; a -1 therefore proves that the hook ran.
int fail_fallback(const mox_addr_t *, uint16_t, uint16_t, const mox_addr_port_t *, const char *,
                  double)
{
    return -1;
}
// Gives 9050 only when both arguments arrive intact; asking with AF_INET6 yields 0.
uint16_t listener_on_9050(int listener_type, int family)
{
    return listener_type == CONN_TYPE_AP_LISTENER && family == AF_INET ? 9050 : 0;
}

TEST_F(ConfigHooks, InstalledHooksAnswer)
{
    or_state_set_clock_skew_hook(note_skew);
    config_hook_clock_skew_warning(-60, 1, LD_GENERAL, "local state file", "/var/state");
    EXPECT_EQ(-60, seen_skew);
    EXPECT_STREQ("/var/state", seen_source);
    // Value-initialization leaves the other slots null. With only the fallback slot filled, adding
    // a trusted server still gives the neutral 0.
    config_dirserver_hooks_t d = {};
    d.add_fallback_dir_server = fail_fallback;
    config_set_dirserver_hooks(&d);
    EXPECT_EQ(-1, config_hook_add_fallback_dir_server(nullptr, 0, 0, nullptr, nullptr, 1.0));
    EXPECT_EQ(0, config_hook_add_trusted_dir_server(nullptr, nullptr, 0, 0, nullptr, nullptr,
                                                    nullptr, NO_DIRINFO, 1.0));
    config_port_hooks_t p = {};
    p.active_listener_port = listener_on_9050;
    config_set_port_hooks(&p);
    EXPECT_EQ(9050u, config_hook_active_listener_port(CONN_TYPE_AP_LISTENER, AF_INET));
    EXPECT_EQ(0u, config_hook_active_listener_port(CONN_TYPE_AP_LISTENER, AF_INET6));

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
