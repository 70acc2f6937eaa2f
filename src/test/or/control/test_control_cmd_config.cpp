/* The configuration, event-selection and signal commands, called on a control connection of the
 * connection array; replies are compared byte for byte. */
#define CONTROL_CMD_CONFIG_PRIVATE
#define CONTROL_PRIVATE
#define CONTROL_EVENTS_PRIVATE
#include "or/control/control_cmd_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/compat_threads.h"
#include "common/files.h"
#include "or/config/config.h"
#include "or/config/config_load.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/control/control.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

// Holds the signals that record_signal was given, in the order they were raised; entry i here
// belongs to entry i of seen_at_signal. Both live outside the fixture because the hook is a plain
// function with no context argument. SetUp clears them for each test, and the signal test clears
// them again for each row.
std::vector<int> raised;
/* What the controller's end of the socket held when each signal was raised. */
std::vector<std::string> seen_at_signal;
// The controller's end of the socket pair, a borrowed copy of fds_[1]. SetUp sets it before it
// installs the hook that reads from it, and TearDown closes the descriptor through fds_.
int peer_fd = -1;

// Takes the place of the real signal delivery, so a test can ask for TERM and keep running. It
// drains the controller's end of the socket at that very moment, which shows whether the reply was
// flushed before or after the signal.
void record_signal(int sig)
{
    raised.push_back(sig);
    char buf[4096];
    // The socket is nonblocking, so with nothing sent yet read() fails at once instead of hanging;
    // that case is stored as an empty string.
    const ssize_t n = read(peer_fd, buf, sizeof(buf));
    seen_at_signal.emplace_back(n > 0 ? std::string(buf, (size_t)n) : std::string());
}

// Calls the command handlers directly on an open control connection. Replies collect in
// conn_->outbuf, where output() takes them; they reach fds_[1] only if a handler flushes the
// connection itself, and just the signal hook looks there. Options are process-wide state, so each
// test loads a fresh base configuration in a temporary directory, and within one test every
// command sees what earlier ones changed.
class ControlCmdConfig : public ::testing::Test
{
  protected:
    std::string dir_;
    // After connection_add the connection array holds this connection, so TearDown clears it
    // through connection_free_all and not by freeing this pointer.
    connection_t *conn_ = nullptr;
    int fds_[2] = {-1, -1};

    control_connection_t *cc() { return TO_CONTROL_CONN(conn_); }

    void SetUp() override
    {
        // The hash key, libevent and the main-thread mark belong to the whole process, so they are
        // set up by the first test that runs and kept for the later ones.
        static bool base_ready = false;
        if (!base_ready) {
            install_test_siphash_key();
            mox_libevent_cfg cfg = {1, 1, 100};
            mox_libevent_initialize(&cfg);
            set_main_thread();
            base_ready = true;
        }
        char tmpl[] = "/tmp/mox_control_cmd_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        // Set before the first load, so that a path derived from the user's data directory falls
        // inside this test's own directory and not in the home of whoever runs it.
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        ASSERT_EQ(0, mkdir((dir_ + "/mox").c_str(), 0700));
        ASSERT_EQ(SETOPT_OK, load(base_text()));
        connection_lists_init();
        control_initialize_event_queue();
        ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
        ASSERT_EQ(0, set_socket_nonblocking(fds_[0]));
        // The controller's end must not block either: record_signal reads it even when no reply
        // has been sent.
        ASSERT_EQ(0, set_socket_nonblocking(fds_[1]));
        peer_fd = fds_[1];
        conn_ = connection_new(CONN_TYPE_CONTROL, AF_UNIX);
        conn_->s = fds_[0];
        conn_->state = CONTROL_CONN_STATE_OPEN;
        conn_->address = mox_strdup("local");
        ASSERT_EQ(0, connection_add(conn_));
        raised.clear();
        seen_at_signal.clear();
        control_set_signal_fn_for_testing(record_signal);
    }
    void TearDown() override
    {
        // The hook goes first, so nothing in the rest of the teardown can call into the recorder.
        // Only fds_[1] is closed by hand, since fds_[0] was handed to the connection as conn_->s.
        control_set_signal_fn_for_testing(nullptr);
        connection_free_all();
        (void)mox_close_socket(fds_[1]);
        control_free_all();
        config_free_all();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // The LOADCONF tests put this in front of their own lines, because a loaded text replaces the
    // whole configuration; without it DataDirectory and SocksPort would fall back to their
    // defaults.
    std::string base_text() { return "DataDirectory " + dir_ + "/data\nSocksPort 9050\n"; }
    setopt_err_t load(const std::string &text)
    {
        char *msg = nullptr;
        setopt_err_t r =
            options_init_from_string(nullptr, text.c_str(), CMD_VERIFY_CONFIG, nullptr, &msg);
        // The error text is dropped unread, so a failed load shows only its code.
        mox_free(msg);
        return r;
    }
    /* Takes what the handlers wrote to the connection's output. */
    std::string output()
    {
        // The string is sized from the buffer first, then filled by a peek that leaves the bytes
        // in place, so the buffer has to be cleared separately. The flush length is reset along
        // with it, or it would still count bytes that are gone.
        std::string out(buf_datalen(conn_->outbuf), '\0');
        peek_from_buf(out.data(), out.size(), conn_->outbuf);
        buf_clear(conn_->outbuf);
        conn_->outbuf_flushlen = 0;
        return out;
    }
    typedef int (*handler_fn)(control_connection_t *, uint32_t, const char *);
    /* Runs a handler on the body and returns the reply. */
    std::string run(handler_fn fn, const std::string &body)
    {
        // Handlers return 0 even when they refuse a command; the refusal is found only in the
        // reply text. The length passed leaves out the terminating NUL.
        EXPECT_EQ(0, fn(cc(), (uint32_t)body.size(), body.c_str())) << body;
        return output();
    }
    std::string getconf(const std::string &keys) { return run(handle_control_getconf, keys); }
};

// Needs no fixture, as the conversion touches neither options nor a connection. A key without "="
// becomes the bare key, while "Key=" keeps a trailing space, so "no value" and "empty value"
// remain distinct in the text. A blank body still gives one newline.
TEST(ControlSetconfText, EntriesBecomeConfigurationLines)
{
    // The three refused rows are a quote that never closes, a body that ends right after a
    // backslash, and a last quote that is escaped and therefore closes nothing. On refusal the
    // output pointer must stay null.
    struct {
        const char *body;
        int result;
        const char *text;
    } cases[] = {
        {"SocksPort=9050 ORPort=0", 0, "SocksPort 9050\nORPort 0\n"},
        {"SocksPort", 0, "SocksPort\n"},
        {"  ", 0, "\n"},
        {"A=1\r\n", 0, "A 1\n"},
        /* The quotes and the escapes stay for the configuration parser. */
        {"ContactInfo=\"a \\\"b\\\" c\" Nickname=x", 0, "ContactInfo \"a \\\"b\\\" c\"\nNickname x\n"},
        {"ContactInfo=\"abc", -1, nullptr},
        {"ContactInfo=\"abc\\", -1, nullptr},
        {"ContactInfo=\"ab\\\"", -1, nullptr},
        {"Key=", 0, "Key \n"},
    };
    for (const auto &c : cases) {
        char *text = nullptr;
        EXPECT_EQ(c.result, control_setconf_body_to_text(c.body, strlen(c.body), &text)) << c.body;
        if (c.text)
            EXPECT_STREQ(c.text, text) << c.body;
        else
            EXPECT_EQ(nullptr, text) << c.body;
        mox_free(text);
    }
    /* The closing quote must lie within the body's length. */
    char *text = nullptr;
    const char body[] = "ContactInfo=\"ab\" x";
    // In this body the opening quote is at index 12 and the closing one at index 15. A length of
    // 15 covers indexes 0 to 14, so the value counts as unclosed although the quote follows in
    // memory.
    EXPECT_EQ(-1, control_setconf_body_to_text(body, 15, &text));
}

// The steps build on each other, so their order matters: each GETCONF checks what the command
// before it left in the options.
TEST_F(ControlCmdConfig, SetconfResetconfAndGetconfRoundTrip)
{
    EXPECT_EQ("250 SocksPort=9050\r\n", getconf("SocksPort"));
    EXPECT_EQ("250 OK\r\n", run(handle_control_setconf, "SocksPort=9150 ConnLimit=50\r\n"));
    // Lines before the last carry "250-" and the last one "250 ", in the order the keys were asked
    // for.
    EXPECT_EQ("250-SocksPort=9150\r\n250 ConnLimit=50\r\n", getconf("SocksPort ConnLimit\r\n"));
    // RESETCONF without a value brings back the default, 1000, and not the 50 set above.
    EXPECT_EQ("250 OK\r\n", run(handle_control_resetconf, "ConnLimit"));
    EXPECT_EQ("250 ConnLimit=1000\r\n", getconf("ConnLimit"));
    /* Without a value SETCONF empties the option. */
    EXPECT_EQ("250 OK\r\n", run(handle_control_setconf, "SocksPort"));
    // Keys match without regard to case, and the answer uses the option's own spelling. An emptied
    // option is answered without "=".
    EXPECT_EQ("250 SocksPort\r\n", getconf("socksport"));
    EXPECT_EQ("250 OK\r\n", run(handle_control_setconf, "ContactInfo=\"a \\\"b\\\" c\""));
    // The conversion to text left quotes and backslashes alone; the configuration parser has
    // removed them by the time the value is stored.
    EXPECT_STREQ("a \"b\" c", get_options()->ContactInfo);
    /* A list option answers one line per value, the last with a space. */
    EXPECT_EQ("250 OK\r\n", run(handle_control_loadconf, base_text() +
                                                            "MapAddress a.com b.com\r\n"
                                                            "MapAddress c.com d.com\r\n"
                                                            "MapAddress e.com f.com\r\n"));
    EXPECT_EQ("250-MapAddress=a.com b.com\r\n250-MapAddress=c.com d.com\r\n"
              "250 MapAddress=e.com f.com\r\n",
              getconf("MapAddress"));
}

// Setting options is all or nothing. The last row shows it: SocksPort=9999 is valid by itself, yet
// the bad ConnLimit beside it keeps the port at 9050.
TEST_F(ControlCmdConfig, RefusedSetconfChangesNothing)
{
    log_capture logs;
    struct {
        const char *body;
        const char *reply_prefix;
    } cases[] = {
        {"ContactInfo=\"open", "551 Couldn't parse string\r\n"},
        {"Bogus=1", "552 Unrecognized option: "},
        {"ConnLimit=lots", "513 Unacceptable option value: "},
        {"SafeLogging=7", "513 Unacceptable option value: "},
        {"SocksPort=9999 ConnLimit=lots", "513 Unacceptable option value: "},
    };
    for (const auto &c : cases) {
        const std::string reply = run(handle_control_setconf, c.body);
        EXPECT_EQ(0u, reply.find(c.reply_prefix)) << c.body << ": " << reply;
        // The first line end found must be the one that closes the reply, so an error message
        // cannot split it into a second line.
        EXPECT_EQ(reply.size() - 2, reply.find("\r\n")) << "one line: " << reply;
        EXPECT_EQ("250 SocksPort=9050\r\n", getconf("SocksPort")) << c.body;
    }
    // Five rows give four warnings: the unclosed quote fails while the text is built, before there
    // are any lines to validate.
    EXPECT_EQ(4, logs.count(LOG_WARN, LD_CONTROL,
                            "Controller gave us config lines that didn't validate: "));
}

// Log counts add up over the whole test because one capture stays open, so a count that remains at
// 1 means that the later command logged nothing new.
TEST_F(ControlCmdConfig, ChangedPathAndCommandOptionsAreNoticed)
{
    log_capture logs;
    const std::string bw = dir_ + "/bw";
    EXPECT_EQ("250 OK\r\n",
              run(handle_control_setconf, "V3BandwidthsFile=" + bw + " ConnLimit=60"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL,
                            "Controller changed V3BandwidthsFile to \"" + bw + "\"."));
    EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_CONTROL, "Controller changed ConnLimit"));
    /* Setting the same value again changes nothing. */
    EXPECT_EQ("250 OK\r\n", run(handle_control_setconf, "V3BandwidthsFile=" + bw));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL, "Controller changed V3BandwidthsFile"));
    EXPECT_EQ("250 OK\r\n",
              run(handle_control_loadconf, base_text() +
                                               "ClientTransportPlugin obfs exec /bin/true\n"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL,
                            "Controller changed ClientTransportPlugin to \"obfs exec /bin/true\"."));
    // The loaded text does not mention V3BandwidthsFile, so loading it clears the path, and that
    // counts as a change too.
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL, "Controller changed V3BandwidthsFile to no value."));
}

// One unknown key suppresses the values of all the known ones, and the reply then lists just the
// unknown keys. MaxConn is another name for ConnLimit, and the answer comes under the latter.
TEST_F(ControlCmdConfig, GetconfAnswers)
{
    struct {
        const char *keys;
        const char *reply;
    } cases[] = {
        {"", "250 OK\r\n"},
        {"   \r\n", "250 OK\r\n"},
        {"Nickname", "250 Nickname\r\n"},
        {"SocksPort Bogus ConnLimit", "552 Unrecognized configuration key \"Bogus\"\r\n"},
        {"Bogus SocksPort nope",
         "552-Unrecognized configuration key \"Bogus\"\r\n"
         "552 Unrecognized configuration key \"nope\"\r\n"},
        {"MaxConn", "250 ConnLimit=1000\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.reply, getconf(c.keys)) << c.keys;
}

TEST_F(ControlCmdConfig, LoadconfReplies)
{
    log_capture logs;
    EXPECT_EQ("250 OK\r\n", run(handle_control_loadconf, base_text() + "Nickname loaded\r\n"));
    EXPECT_STREQ("loaded", get_options()->Nickname);
    EXPECT_EQ("250 Nickname=loaded\r\n", getconf("Nickname"));
    // The text is refused once for a bad value and once for an unknown key; both get the same
    // reply prefix, and each logs one of the two warnings counted at the end.
    const std::string bad_value = run(handle_control_loadconf, base_text() + "ConnLimit lots\n");
    EXPECT_EQ(0u, bad_value.find("552 Invalid config file: ")) << bad_value;
    const std::string bad_key = run(handle_control_loadconf, base_text() + "Bogus 1\n");
    EXPECT_EQ(0u, bad_key.find("552 Invalid config file: ")) << bad_key;
    EXPECT_STREQ("loaded", get_options()->Nickname) << "a refused file installs nothing";
    /* Options left out of the text return to their defaults. */
    EXPECT_EQ("250 OK\r\n", run(handle_control_loadconf, base_text()));
    EXPECT_EQ("250 Nickname\r\n", getconf("Nickname"));
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_CONTROL,
                            "Controller gave us config file that didn't validate: "));
}

TEST_F(ControlCmdConfig, SaveconfWritesTheConfigurationFile)
{
    // The nickname is set on the running options only, so finding it in the file proves that
    // SAVECONF writes the current state.
    EXPECT_EQ("250 OK\r\n", run(handle_control_setconf, "Nickname=saved"));
    EXPECT_EQ("250 OK\r\n", run(handle_control_saveconf, "ignored"));
    char *text = read_file_to_str(get_zovor_fname(0), 0, nullptr);
    ASSERT_NE(nullptr, text);
    EXPECT_NE(nullptr, strstr(text, "Nickname saved\n")) << text;
    mox_free(text);
}

// The rows run in order on one connection. After the first row the mask is circ | notice; "CIRC
// BOGUS" must leave it so, where applying the known word alone would have dropped notice. EXTENDED
// is accepted but adds no bit, and an empty body clears the mask.
TEST_F(ControlCmdConfig, SeteventsReplacesTheMask)
{
    const event_mask_t circ = (event_mask_t)1 << EVENT_CIRCUIT_STATUS;
    const event_mask_t notice = (event_mask_t)1 << EVENT_NOTICE_MSG;
    struct {
        const char *body;
        const char *reply;
        event_mask_t mask;
    } cases[] = {
        {"CIRC NOTICE\r\n", "250 OK\r\n", circ | notice},
        {"CIRC BOGUS", "552 Unrecognized event \"BOGUS\"\r\n", circ | notice},
        {"EXTENDED circ", "250 OK\r\n", circ},
        {"", "250 OK\r\n", 0},
        {"network_liveness HS_DESC_CONTENT", "250 OK\r\n",
         ((event_mask_t)1 << EVENT_NETWORK_LIVENESS) | ((event_mask_t)1 << EVENT_HS_DESC_CONTENT)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.reply, run(handle_control_setevents, c.body)) << c.body;
        EXPECT_EQ(c.mask, cc()->event_mask) << c.body;
        // This is the only control connection, so the global mask has to equal its own.
        EXPECT_EQ(c.mask, control_get_global_event_mask()) << c.body;
    }
}

/* The two features are always on; any other word is refused, and nothing changes. */
TEST_F(ControlCmdConfig, UsefeatureKnowsTheTwoFeatures)
{
    struct {
        const char *body;
        const char *reply;
    } cases[] = {
        {"", "250 OK\r\n"},
        {"VERBOSE_NAMES\r\n", "250 OK\r\n"},
        {"extended_events verbose_names", "250 OK\r\n"},
        {"VERBOSE_NAMES BOGUS EXTENDED_EVENTS", "552 Unrecognized feature \"BOGUS\"\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.reply, run(handle_control_usefeature, c.body)) << c.body;
}

TEST_F(ControlCmdConfig, EveryEventNameIsAccepted)
{
    event_mask_t all = 0;
    std::string body;
    // The table ends at the entry whose name is null. Building the body from it makes a newly
    // added event part of this test.
    for (const control_event_t *e = control_event_table; e->event_name; ++e) {
        body += std::string(e->event_name) + " ";
        all |= (event_mask_t)1 << e->event_code;
    }
    EXPECT_EQ("250 OK\r\n", run(handle_control_setevents, body));
    EXPECT_EQ(all, cc()->event_mask);
    /* 1..35 without 30 and 31. */
    EXPECT_EQ((((event_mask_t)1 << 36) - 2) & ~((event_mask_t)3 << 30), all);
}

// Several words share a number, and INT gives 15 while 2 belongs to SHUTDOWN. For 2 and 15 the
// reply must be flushed before the signal is raised; for the others it may wait in the output
// buffer.
TEST_F(ControlCmdConfig, SignalRepliesThenRaises)
{
    struct {
        const char *body;
        int sig;
    } cases[] = {
        {"RELOAD", 1},   {"hup", 1},      {"SHUTDOWN", 2},        {"DUMP", 10},       {"USR1", 10},
        {"DEBUG", 12},   {"USR2", 12},    {"HALT", 15},           {"TERM", 15},       {"INT", 15},
        {"NEWNYM", 129}, {"newnym\r\n", 129}, {"CLEARDNSCACHE", 130}, {"HEARTBEAT", 131},
    };
    for (const auto &c : cases) {
        raised.clear();
        seen_at_signal.clear();
        const std::string reply = run(handle_control_signal, c.body);
        // Fatal on a mismatch, because the checks below index seen_at_signal[0].
        ASSERT_EQ(std::vector<int>{c.sig}, raised) << c.body;
        if (c.sig == 15 || c.sig == 2) {
            /* The reply reached the socket before the signal could end the process. */
            EXPECT_EQ("250 OK\r\n", seen_at_signal[0]) << c.body;
            // Flushing moved the reply out of the buffer, so it is not sent twice.
            EXPECT_EQ("", reply) << c.body;
        } else {
            EXPECT_EQ("", seen_at_signal[0]) << c.body;
            EXPECT_EQ("250 OK\r\n", reply) << c.body;
        }
    }
    raised.clear();
    // The whole first word is compared, so NEWNYMX does not pass as NEWNYM, and the word after it
    // is not part of the error.
    EXPECT_EQ("552 Unrecognized signal code \"NEWNYMX\"\r\n",
              run(handle_control_signal, "NEWNYMX extra"));
    EXPECT_EQ("552 Unrecognized signal code \"\"\r\n", run(handle_control_signal, ""));
    EXPECT_TRUE(raised.empty());
    EXPECT_FALSE(conn_->marked_for_close);
}

} // namespace
