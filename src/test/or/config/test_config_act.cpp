/* Tests of installing options: the reversible stage and its rollback (listeners, configured
 * ports, logs), what a one-shot command leaves undone, and what a running process sets up. */
#define CONFIG_PRIVATE
#define DI_OPS_PRIVATE
#define TRANSPORTS_PRIVATE
#define PROCESS_PRIVATE
#include "or/config/config_files.h"
#include "or/config/config_act.h"

#include "common/di_ops.h"
#include "common/log.h"
#include "common/process.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/config_load.h"
#include "or/config/config_ports.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/port_cfg_st.h"
#include "or/config/statefile.h"
#include "or/config/transports.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/routerlist.h"
#include "or/or.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::vector<connection_t *> open_listeners(int type)
{
    std::vector<connection_t *> found;
    SMARTLIST_FOREACH(get_connection_array(), connection_t *, c, {
        if (c->type == type && !c->marked_for_close)
            found.push_back(c);
    });
    return found;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Act : public ::testing::Test
{
  protected:
    std::string root, datadir;

    void SetUp() override
    {
        if (!siphash_global_key_is_set()) {
            const sipkey k = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
            siphash_set_global_key(&k);
        }
        char tmpl[] = "/tmp/mox_test_act.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        datadir = root + "/data";
    }
    void TearDown() override
    {
        connection_free_all();
        pt_free_all();
        or_state_free_all();
        release_lockfile();
        config_free_all();
        clear_dir_servers();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    /* Loads text as the configuration of command; *why gets the message. */
    setopt_err_t load(const std::string &text, int command, std::string *why = nullptr)
    {
        char *msg = nullptr;
        const setopt_err_t r =
            options_init_from_string(nullptr, text.c_str(), command, nullptr, &msg);
        if (why)
            *why = msg ? msg : "<null>";
        mox_free(msg);
        /* A running installation replaced the log targets, the capture's too. */
        if (r == SETOPT_OK && command == CMD_RUN_MOX)
            log_capture::reattach_after_log_reset();
        return r;
    }

    std::string base() const { return "DataDirectory " + datadir + "\nLog err stderr\n"; }
};

} // namespace

/* A running process creates its data directory (and the missing folders above it), locks it,
 * loads the state, writes the pid file and the control cookie, and reads the front page. First
 * in the file: the control cookie is made once per process. */
TEST_F(Act, RunningProcessSetsUpItsFiles)
{
    const mode_t mask = umask(022);
    umask(mask);
    const std::string deep = root + "/a/b/data";
    const std::string page = root + "/front.html";
    {
        std::ofstream(page) << "<html>hello</html>";
    }
    const std::string text = "DataDirectory " + deep + "\nLog err stderr\nSocksPort 0\n" +
                             "PidFile " + root + "/mox.pid\nCookieAuthentication 1\n" +
                             "DirPortFrontPage " + page + "\n";
    std::string why;
    ASSERT_EQ(SETOPT_OK, load(text, CMD_RUN_MOX, &why)) << why;
    EXPECT_EQ(0700u, mode_of(deep));
    EXPECT_EQ(0777u & ~mask, mode_of(root + "/a"));
    EXPECT_EQ(0777u & ~mask, mode_of(root + "/a/b"));
    EXPECT_TRUE(have_lockfile());
    EXPECT_TRUE(or_state_loaded());
    EXPECT_TRUE(exists(deep + "/state"));
    EXPECT_TRUE(exists(root + "/mox.pid"));
    EXPECT_TRUE(exists(deep + "/control_auth_cookie"));
    ASSERT_NE(nullptr, get_dirportfrontpage());
    EXPECT_STREQ("<html>hello</html>", get_dirportfrontpage());

    /* A front page that has gone is warned about; the process goes on. */
    std::filesystem::remove(page);
    ASSERT_EQ(SETOPT_OK, load(text, CMD_RUN_MOX, &why)) << why;
    EXPECT_EQ(nullptr, get_dirportfrontpage());
}

/* A later step of the reversible stage that fails closes the listeners just opened, puts the
 * previous ports and record back and leaves the old listeners and log targets as they were. */
TEST_F(Act, FailureAfterTheListenersRollsBack)
{
    const std::string first = base() + "SocksPort 127.0.0.1:auto\n";
    ASSERT_EQ(SETOPT_OK, load(first, CMD_RUN_MOX));
    const auto socks = open_listeners(CONN_TYPE_AP_LISTENER);
    ASSERT_EQ(1u, socks.size());
    const or_options_t *installed = get_options();

    struct {
        std::string extra;
        std::string msg;
        std::string warning;
    } cases[] = {
        {"Log notice file " + root + "/no/such/dir/mox.log\n",
         "Failed to parse/validate config: Failed to init Log options. See logs for details.",
         "Couldn't open file for 'Log notice file " + root + "/no/such/dir/mox.log'"},
    };
    for (const auto &c : cases) {
        log_capture cap;
        std::string why;
        EXPECT_EQ(SETOPT_ERR_SETTING,
                  load(first + "ControlPort 127.0.0.1:auto\n" + c.extra, CMD_RUN_MOX, &why))
            << c.extra;
        EXPECT_EQ(c.msg, why);
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_ALL_DOMAINS, c.warning)) << c.extra;
        EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_NET,
                               "Closing partially-constructed Control listener on 127.0.0.1:"));
        EXPECT_EQ(installed, get_options());
        EXPECT_TRUE(open_listeners(CONN_TYPE_CONTROL_LISTENER).empty());
        EXPECT_EQ(socks, open_listeners(CONN_TYPE_AP_LISTENER));
        ASSERT_EQ(1, smartlist_len(get_configured_ports()));
        EXPECT_EQ(CONN_TYPE_AP_LISTENER,
                  smartlist_get_as<const port_cfg_t>(get_configured_ports(), 0)->type);
        EXPECT_FALSE(get_options()->ControlPort_set);
        /* The log targets are the old ones: this line reaches the capture. */
        log_warn(LD_GENERAL, "still captured");
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_GENERAL, "still captured"));
    }

    /* The same at start-up: the listeners opened go again and no record is installed. */
    connection_free_all();
    config_free_all();
    {
        log_capture cap;
        std::string why;
        EXPECT_EQ(SETOPT_ERR_SETTING, load(first + "User nobody\n", CMD_RUN_MOX, &why));
        EXPECT_EQ("Failed to parse/validate config: Problem with User value. See logs for "
                  "details.",
                  why);
        EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_NET,
                               "Closing partially-constructed Socks listener on 127.0.0.1:"));
        EXPECT_TRUE(open_listeners(CONN_TYPE_AP_LISTENER).empty());
        EXPECT_EQ(nullptr, options_get_current_or_null());
        EXPECT_EQ(0, smartlist_len(get_configured_ports()));
    }

    /* A reload that adds a port opens one listener and closes none; one that drops the SOCKS
     * port closes its listener. */
    ASSERT_EQ(SETOPT_OK, load(first, CMD_RUN_MOX));
    const auto socks2 = open_listeners(CONN_TYPE_AP_LISTENER);
    ASSERT_EQ(1u, socks2.size());
    ASSERT_EQ(SETOPT_OK, load(first + "ControlPort 127.0.0.1:auto\n", CMD_RUN_MOX));
    EXPECT_EQ(socks2, open_listeners(CONN_TYPE_AP_LISTENER));
    EXPECT_EQ(1u, open_listeners(CONN_TYPE_CONTROL_LISTENER).size());
    ASSERT_EQ(SETOPT_OK, load(base() + "SocksPort 0\nControlPort 127.0.0.1:auto\n", CMD_RUN_MOX));
    EXPECT_TRUE(open_listeners(CONN_TYPE_AP_LISTENER).empty());
    EXPECT_EQ(1u, open_listeners(CONN_TYPE_CONTROL_LISTENER).size());
}

/* Steps that fail before anything is changed. Validation refuses ControlSocket lines itself, so
 * the record goes to set_options unvalidated. */
TEST_F(Act, UnsupportedSocketsAndUsersAreRefused)
{
    or_options_t *o = options_new();
    options_init(o);
    o->command = CMD_VERIFY_CONFIG;
    o->DataDirectory = mox_strdup(datadir.c_str());
    config_line_append(&o->ControlSocket, "ControlSocket", "/tmp/mox.sock");
    char *msg = nullptr;
    EXPECT_EQ(-1, set_options(o, &msg));
    EXPECT_STREQ("Unix domain sockets (ControlSocket) not supported on this OS/with this build.",
                 msg);
    mox_free(msg);
    or_options_free(o);
    EXPECT_EQ(nullptr, options_get_current_or_null());

    /* No user can be switched to on this platform, whatever the command. */
    std::string why;
    EXPECT_EQ(SETOPT_ERR_SETTING, load(base() + "User nobody\n", CMD_VERIFY_CONFIG, &why));
    EXPECT_EQ("Failed to parse/validate config: Problem with User value. See logs for details.",
              why);
    EXPECT_EQ(nullptr, options_get_current_or_null());
}

/* A one-shot command applies options up to the transports: no data directory, lock, state,
 * pid file or cookie, and no transport program is started. */
TEST_F(Act, OneShotCommandStopsBeforeTheDaemonsWork)
{
    /* The control-port file of a process already running stays as it is. */
    const std::string ports_file = root + "/ports";
    std::ofstream(ports_file) << "PORT=127.0.0.1:9\n";
    const std::string text = base() + "PidFile " + root + "/mox.pid\nControlPort 9051\n" +
                             "ControlPortWriteToFile " + ports_file + "\n" +
                             "UseBridges 1\nBridge trebuchet 192.0.2.5:443\n" +
                             "ClientTransportPlugin trebuchet exec /bin/sleep 100\n";
    std::string why;
    ASSERT_EQ(SETOPT_OK, load(text, CMD_VERIFY_CONFIG, &why)) << why;
    EXPECT_FALSE(exists(datadir));
    EXPECT_FALSE(have_lockfile());
    EXPECT_FALSE(or_state_loaded());
    EXPECT_FALSE(exists(root + "/mox.pid"));
    EXPECT_TRUE(open_listeners(CONN_TYPE_CONTROL_LISTENER).empty());
    std::ifstream ports_in(ports_file);
    std::string ports_line;
    std::getline(ports_in, ports_line);
    EXPECT_EQ("PORT=127.0.0.1:9", ports_line);
    const smartlist_t *proxies = pt_get_managed_proxy_list_();
    ASSERT_NE(nullptr, proxies);
    ASSERT_EQ(1, smartlist_len(proxies));
    const auto *mp = smartlist_get_as<const managed_proxy_t>(proxies, 0);
    EXPECT_EQ(PT_PROTO_INFANT, mp->conf_state);
    EXPECT_EQ(nullptr, mp->process_handle);
    /* The built-in servers are known. */
    EXPECT_GT(smartlist_len(router_get_trusted_dir_servers()), 0);
}

namespace
{

/* Runs the configuration step as the main loop would, until nothing is pending (at most ~5 s). */
void configure_proxies()
{
    for (int i = 0; i < 250 && pt_proxies_configuration_pending(); ++i) {
        pt_configure_remaining_proxies();
        if (pt_proxies_configuration_pending())
            usleep(20000);
    }
}

pid_t proxy_pid()
{
    smartlist_t *l = pt_get_managed_proxy_list_();
    if (!l || smartlist_len(l) != 1)
        return -1;
    const auto *mp = smartlist_get_as<const managed_proxy_t>(l, 0);
    return mp->process_handle ? mox_process_get_pid(mp->process_handle) : -1;
}

bool reaped(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        process_reap_pending_children_();
        if (kill(pid, 0) < 0 && errno == ESRCH)
            return true;
        usleep(10000);
    }
    return false;
}

} // namespace

/* A managed proxy named by the configuration is started and its transport registered where it
 * listens; a reload with the same lines keeps the process, one that asks it for more restarts
 * it, and one without the line stops it. */
TEST_F(Act, ManagedProxyFollowsTheConfiguration)
{
    const std::string fixture = std::string(MOX_SOURCE_DIR) + "/src/test/fixtures/managed_proxy.sh";
    const std::string record = root + "/asked";
    setenv("MOX_TEST_PT_RECORD", record.c_str(), 1);
    const std::string client = base() + "SocksPort 0\nUseBridges 1\n" +
                               "Bridge trebuchet 192.0.2.5:443\n" +
                               "ClientTransportPlugin trebuchet exec " + fixture + " speak\n";
    std::string why;
    ASSERT_EQ(SETOPT_OK, load(client, CMD_RUN_MOX, &why)) << why;
    configure_proxies();
    const transport_t *t = transport_get_by_name("trebuchet");
    ASSERT_NE(nullptr, t);
    EXPECT_EQ("127.0.0.1:5000", std::string(fmt_addrport(&t->addr, t->port)));
    const pid_t first = proxy_pid();
    ASSERT_GT(first, 0);

    ASSERT_EQ(SETOPT_OK, load(client, CMD_RUN_MOX, &why)) << why;
    configure_proxies();
    EXPECT_EQ(first, proxy_pid());
    EXPECT_NE(nullptr, transport_get_by_name("trebuchet"));

    const std::string more = client + "Bridge catapult 192.0.2.6:443\n" +
                             "ClientTransportPlugin catapult exec " + fixture + " speak\n";
    ASSERT_EQ(SETOPT_OK, load(more, CMD_RUN_MOX, &why)) << why;
    configure_proxies();
    const pid_t second = proxy_pid();
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    EXPECT_TRUE(reaped(first));
    ASSERT_NE(nullptr, transport_get_by_name("catapult"));
    EXPECT_EQ(5001, transport_get_by_name("catapult")->port);

    ASSERT_EQ(SETOPT_OK, load(base() + "SocksPort 0\n", CMD_RUN_MOX, &why)) << why;
    EXPECT_EQ(nullptr, transport_get_by_name("trebuchet"));
    EXPECT_EQ(0, pt_get_managed_proxy_list_() ? smartlist_len(pt_get_managed_proxy_list_()) : 0);
    EXPECT_TRUE(reaped(second));
    unsetenv("MOX_TEST_PT_RECORD");

    std::ifstream in(record);
    std::string line1, line2;
    std::getline(in, line1);
    std::getline(in, line2);
    EXPECT_EQ(std::to_string(first) + " trebuchet orport=", line1);
    EXPECT_EQ(std::to_string(second) + " trebuchet,catapult orport=", line2);
}
