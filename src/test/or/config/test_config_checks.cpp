/* Tests of the changes a running process refuses, and of the bandwidth cap. (The validation rules
 * of config_checks are covered with the others in test_config_validate.) */
#define CONFIG_PRIVATE
#include "or/config/config_checks.h"

#include "common/crypto/crypto.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_load.h"
#include "or/config/or_options_st.h"
#include "or/or.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

/* Validation builds the address policies, whose shared rules are hashed with the key that the
 * cryptographic set-up installs. */
class CryptoEnv : public ::testing::Environment
{
  public:
    // A non-zero result is a fatal failure during global set-up, and googletest then skips the
    // tests instead of running them without the hashing key.
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
// Registration happens during static initialisation, before main starts the tests. googletest
// takes ownership of the object, so nothing here deletes it.
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

using change_fn = void (*)(or_options_t *);

// Replaces an option string that the record owns. A null value leaves the member unset. The old
// string goes before the new one is copied, so value must not point into *member.
void set_string(char **member, const char *value)
{
    mox_free(*member);
    *member = value ? mox_strdup(value) : nullptr;
}

} // namespace

// Each row applies its change to a fresh record, which is then compared with one shared old
// record. The expected text is the complete message, so a change of wording or punctuation fails
// too.
TEST(Transitions, EachRefusedChangeHasItsMessage)
{
    struct {
        change_fn change;
        const char *msg;
    } cases[] = {
        {[](or_options_t *o) { set_string(&o->PidFile, "/run/mox.pid"); },
         "PidFile is not allowed to change."},
        {[](or_options_t *o) { o->RunAsDaemon = 1; },
         "While Mox is running, changing RunAsDaemon is not allowed."},
        {[](or_options_t *o) { o->Sandbox = 1; },
         "While Mox is running, changing Sandbox is not allowed."},
        {[](or_options_t *o) { set_string(&o->DataDirectory, "/var/lib/other"); },
         "While Mox is running, changing DataDirectory (\"/var/lib/mox\"->\"/var/lib/other\") is "
         "not allowed."},
        {[](or_options_t *o) { set_string(&o->User, "nobody"); },
         "While Mox is running, changing User is not allowed."},
        {[](or_options_t *o) { o->KeepBindCapabilities = 0; },
         "While Mox is running, changing KeepBindCapabilities is not allowed."},
        {[](or_options_t *o) { set_string(&o->SyslogIdentityTag, "tag"); },
         "While Mox is running, changing SyslogIdentityTag is not allowed."},
        {[](or_options_t *o) { o->HardwareAccel = 1; },
         "While Mox is running, changing OpenSSL hardware acceleration engine is not allowed."},
        {[](or_options_t *o) { set_string(&o->AccelName, "engine"); },
         "While Mox is running, changing OpenSSL hardware acceleration engine is not allowed."},
        {[](or_options_t *o) { set_string(&o->AccelDir, "/opt"); },
         "While Mox is running, changing OpenSSL hardware acceleration engine is not allowed."},
        {[](or_options_t *o) { o->TestingMoxNetwork = 1; },
         "While Mox is running, changing TestingMoxNetwork is not allowed."},
        {[](or_options_t *o) { o->DisableAllSwap = 1; },
         "While Mox is running, changing DisableAllSwap is not allowed."},
        {[](or_options_t *o) { o->TokenBucketRefillInterval = 10; },
         "While Mox is running, changing TokenBucketRefillInterval is not allowed"},
        {[](or_options_t *o) { o->DisableIOCP = 0; },
         "While Mox is running, changing DisableIOCP is not allowed."},
        {[](or_options_t *o) { o->DisableDebuggerAttachment = 0; },
         "While Mox is running, disabling DisableDebuggerAttachment is not allowed."},
        /* The first refused change in table order is the one reported. */
        {[](or_options_t *o) {
             // The assignments run in the opposite order to the expected report: DisableIOCP is
             // set first, yet Sandbox must be the option named.
             o->DisableIOCP = 0;
             o->Sandbox = 1;
         },
         "While Mox is running, changing Sandbox is not allowed."},
    };
    or_options_t *old = options_new();
    options_init(old);
    // Both records get the same directory, so it counts as a difference just in the row that
    // alters it, and that row's message can quote a known old path.
    set_string(&old->DataDirectory, "/var/lib/mox");
    for (const auto &c : cases) {
        // A new record for each row keeps an earlier row's change from being reported in place of
        // the one under test.
        or_options_t *next = options_new();
        options_init(next);
        set_string(&next->DataDirectory, "/var/lib/mox");
        c.change(next);
        char *msg = nullptr;
        EXPECT_EQ(-1, options_transition_allowed(old, next, &msg)) << c.msg;
        EXPECT_STREQ(c.msg, msg);
        // The message belongs to the caller. It is released before msg is used again, because the
        // accepted call below must leave it null.
        mox_free(msg);
        /* At start-up there is nothing to change from. */
        EXPECT_EQ(0, options_transition_allowed(nullptr, next, &msg));
        EXPECT_EQ(nullptr, msg);
        or_options_free(next);
    }

    /* Turning debugger protection on, and changes outside the table, are allowed. */
    or_options_t *next = options_new();
    options_init(next);
    set_string(&next->DataDirectory, "/var/lib/mox");
    // The option may go from 0 to 1 but not back: the table above has the opposite direction
    // refused, so both records are set explicitly here.
    old->DisableDebuggerAttachment = 0;
    next->DisableDebuggerAttachment = 1;
    next->ConnLimit = 5;
    set_string(&next->ContactInfo, "me");
    char *msg = nullptr;
    EXPECT_EQ(0, options_transition_allowed(old, next, &msg));
    EXPECT_EQ(nullptr, msg);
    or_options_free(next);
    or_options_free(old);
}

/* A reload that moves the data directory is refused and the running options stay. */
TEST(Transitions, ReloadThatMovesTheDataDirectoryIsRefused)
{
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/mox_test_checks.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string a = std::string(tmpl) + "/a", b = std::string(tmpl) + "/b";
    char *msg = nullptr;
    // This first load puts the running options in place. The second one is then judged against
    // them.
    ASSERT_EQ(SETOPT_OK, options_init_from_string(nullptr, ("DataDirectory " + a).c_str(),
                                                  CMD_VERIFY_CONFIG, nullptr, &msg));
    // The address is kept, not a copy, so the last check shows that the very same record is still
    // installed after the refusal.
    const or_options_t *before = get_options();
    EXPECT_EQ(SETOPT_ERR_TRANSITION,
              options_init_from_string(nullptr, ("DataDirectory " + b).c_str(), CMD_VERIFY_CONFIG,
                                       nullptr, &msg));
    // The loader puts its own prefix before the transition message. A null msg is replaced by a
    // marker because a std::string cannot be built from a null pointer.
    EXPECT_EQ("Failed to parse/validate config: While Mox is running, changing DataDirectory (\"" +
                  a + "\"->\"" + b + "\") is not allowed.",
              std::string(msg ? msg : "<null>"));
    mox_free(msg);
    EXPECT_EQ(before, get_options());
    config_free_all();
    std::filesystem::remove_all(tmpl);
}

// A value over 2147483647 is lowered by one before it is judged. Exactly 2 GB, 2147483648, thus
// becomes 2147483647 and passes, while 2 GB + 1 becomes 2147483648, is still too large and is
// refused with that lowered number in the message.
TEST(BandwidthCap, ValuesAboveTwoGigabytesAreRefused)
{
    // The 64-bit type matters: 2 * GB is 2147483648, which a 32-bit signed int cannot hold.
    const uint64_t GB = uint64_t(1) << 30;
    struct {
        uint64_t in, out;
        const char *msg;
    } cases[] = {
        {0, 0, nullptr},
        {2147483647, 2147483647, nullptr},
        {2 * GB, 2147483647, nullptr},
        {2 * GB + 1, 2147483648u, "Rate (2147483648) must be at most 2147483647"},
        {3 * GB, 3221225471u, "Rate (3221225471) must be at most 2147483647"},
    };
    for (const auto &c : cases) {
        // The function changes the value in place, so it works on a copy and the row's input stays
        // available for the failure text.
        uint64_t v = c.in;
        char *msg = nullptr;
        EXPECT_EQ(c.msg ? -1 : 0, ensure_bandwidth_cap(&v, "Rate", &msg)) << c.in;
        EXPECT_EQ(c.out, v);
        if (c.msg)
            EXPECT_STREQ(c.msg, msg);
        else
            EXPECT_EQ(nullptr, msg);
        mox_free(msg);
    }
}
