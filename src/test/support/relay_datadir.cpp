/*
 * Gives relay key tests their own process state and takes it down again. SetUp starts crypto and
 * TLS, makes a temporary directory and installs options that point into it; TearDown frees the
 * modules and then deletes the directory. Of the two static helpers, configure_loopback_relay
 * comes first, because start_loopback_relay makes keys for the options it filled in.
 */
#define HIBERNATE_PRIVATE
#include "support/relay_datadir.h"

#include <filesystem>
#include <fstream>

#include "common/crypto/crypto.h"
#include "common/crypto/tls.h"
#include "common/files.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/history/bwhist.h"
#include "or/mainloop/hibernate.h"
#include "or/nodelist/dirlist.h"
#include "or/relay/init_keys.h"
#include "or/relay/router.h"
#include "or/identity/routerkeys.h"
#include "support/test_options.h"

void relay_datadir::SetUp()
{
    ASSERT_EQ(0, crypto_early_init());
    mox_tls_init();
    // mkdtemp replaces the X's in place, so the template must be a writable array; afterwards it
    // holds the real path.
    char tmpl[] = "/tmp/mox_relay_keys_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    // A fatal assertion inside a helper returns from that helper alone; the wrapper makes SetUp
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(install_test_options((dir + "/data").c_str()));
    or_options_t *o = get_options_mutable();
    o->ORPort_set = 1;
    o->Nickname = mox_strdup("keytest");
    update_approx_time(time(nullptr));
}

void relay_datadir::TearDown()
{
    release_lockfile();
    router_free_all();
    routerkeys_free_all();
    or_state_free_all();
    mox_tls_free_all();
    config_free_all();
    std::filesystem::remove_all(dir);
}

std::string relay_datadir::read(const std::string &fname)
{
    std::ifstream in(fname, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string relay_datadir::header(const std::string &fname)
{
    // With no zero byte among the 32, find gives npos and the second substr keeps them all.
    const std::string s = read(fname).substr(0, 32);
    return s.substr(0, s.find('\0'));
}

void relay_datadir::configure_loopback_relay(time_t now)
{
    update_approx_time(now);
    ASSERT_NO_FATAL_FAILURE(configure_ports("ORPort 9001\n"));
    or_options_t *o = get_options_mutable();
    o->Address = mox_strdup("127.0.0.1");
    config_line_append(&o->DirAuthorities, "DirAuthority",
                       "auth orport=9101 127.0.0.1:9100 "
                       "0000000000000000000000000000000000000001");
}

void relay_datadir::start_loopback_relay(time_t now)
{
    ASSERT_EQ(0, init_keys());
    update_approx_time(now);
    bw_arrays_init();
    hibernate_reset_for_testing();
    consider_hibernation(now);
    clear_dir_servers();
}
