/*
 * Gives tests the process-wide state that daemon code expects after start-up: a current options
 * record, a hash key and the event library. Each record starts from options_new() and
 * options_init(); install_test_options() makes it current through set_options(), while
 * test_options_from_text() assigns text on top and hands it to the caller. configure_ports() uses
 * such a record only to parse the ports, then frees it.
 */
#define CONFIG_PRIVATE
#define DI_OPS_PRIVATE
#include "support/test_options.h"

#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/di_ops.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/config_act.h"
#include "or/config/config_ports.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/or.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

void install_test_options(const char *data_dir)
{
    or_options_t *o = options_new();
    /* Every option at its default, as a loaded configuration would have it: a later reload or
     * SETCONF then compares like with like. */
    options_init(o);
    // Set before set_options() runs, since the one-shot command is what keeps it from creating or
    // locking the data directory.
    o->command = CMD_VERIFY_CONFIG;
    o->DataDirectory = mox_strdup(data_dir);
    char *msg = nullptr;
    ASSERT_EQ(0, set_options(o, &msg)) << (msg ? msg : "");
}

void install_test_siphash_key(void)
{
    if (siphash_global_key_is_set())
        return;
    // A constant key makes hash values the same from run to run; a key set earlier is kept,
    // because values already computed depend on it.
    const sipkey k = {0x1122334455667788ull, 0x8877665544332211ull};
    siphash_set_global_key(&k);
}

void install_test_options_once(void)
{
    static bool done = false;
    if (done)
        return;
    // Marked before the work starts, so a failed first attempt is not tried again by later
    // callers.
    done = true;
    /* A running process has its hash key (from the early crypto set-up) before anything fills a
     * map. */
    if (!siphash_global_key_is_set()) {
        ASSERT_EQ(0, crypto_early_init());
    }
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    char dir[] = "/tmp/mox_test_options_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    install_test_options(dir);
    (void)rmdir(dir);
}

or_options_t *test_options_from_text(const char *text)
{
    or_options_t *o = options_new();
    options_init(o);
    config_line_t *cl = nullptr;
    EXPECT_EQ(0, config_get_lines(text, &cl, 1)) << text;
    char *err = nullptr;
    EXPECT_EQ(0, config_assign(&options_format, o, cl, 0, 0, &err))
        << text << ": " << (err ? err : "");
    mox_free(err);
    config_free_lines(cl);
    return o;
}

void configure_ports(const char *text)
{
    or_options_t *o = test_options_from_text(text);
    ASSERT_NE(nullptr, o);
    char *msg = nullptr;
    int n = 0;
    const int r = parse_ports(o, 0, &msg, &n, nullptr);
    EXPECT_EQ(0, r) << (msg ? msg : "");
    mox_free(msg);
    config_ports_commit();
    or_options_free(o);
}
