/* Directory, address, configuration and other events: their lines and blocks. */
#define CONTROL_EVENTS_PRIVATE
#define DNS_CONFIG_PRIVATE
#include "or/control/control_events_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/address.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/control/control.h"
#include "or/control/control_events.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/dirclient.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/nodelist/networkstatus_update.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/stream/dns_config.h"
#include "support/event_listener.h"
#include "support/log_capture.h"

namespace
{

class DirEventsTest : public ControlEventTest
{
  protected:
    void SetUp() override
    {
        // The base fixture is set up first, and a fatal failure in it ends this SetUp too instead
        // of running on with half a setup.
        ASSERT_NO_FATAL_FAILURE(ControlEventTest::SetUp());
        // The last reported liveness outlives a test. LivenessReportsOnlyChanges needs a known
        // start, whatever ran before.
        control_network_liveness_reset_for_testing();
    }
    static routerstatus_t entry(const char *nick, uint8_t fill)
    {
        routerstatus_t rs;
        // Clears every field that is not set below, so the formatted entry does not depend on
        // stack contents.
        memset(&rs, 0, sizeof(rs));
        strlcpy(rs.nickname, nick, sizeof(rs.nickname));
        memset(rs.identity_digest, fill, DIGEST_LEN);
        rs.addr = 0x7f000001;
        rs.or_port = 9001;
        rs.published_on = 1700000000;
        return rs;
    }
    static std::string ns_lines(const routerstatus_t *rs)
    {
        // The expected entry comes from the program's own formatter, so the tests check the
        // framing of the block and not the wording of an entry. A null result becomes the empty
        // string, which the caller asserts against.
        char *s = networkstatus_getinfo_helper_single(rs);
        std::string out;
        /* A data block ends every line in CR LF. */
        for (const char *p = s ? s : ""; *p; ++p)
            out += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
        mox_free(s);
        return out;
    }
};

TEST_F(DirEventsTest, AddressMappings)
{
    listen(event_bit(EVENT_ADDRMAP));
    const time_t t = 1700000000 + 3600;
    char local[ISO_TIME_LEN + 1], utc[ISO_TIME_LEN + 1];
    // Both texts are made with the program's helpers from the same moment, so the test passes in
    // any time zone: the first time in the line is local, EXPIRES is UTC.
    format_local_iso_time(local, t);
    format_iso_time(utc, t);
    // 0, 2, a negative time and 2147483647, the largest signed 32-bit value, all print NEVER and
    // have no EXPIRES. The error word is copied as given, ahead of EXPIRES and CACHED.
    struct {
        time_t expires;
        const char *error;
        int cached;
        std::string line;
    } cases[] = {
        {0, nullptr, 0, "650 ADDRMAP a b NEVER CACHED=\"NO\"\r\n"},
        {2, "error=yes", 1, "650 ADDRMAP a b NEVER error=yes CACHED=\"YES\"\r\n"},
        {-5, nullptr, 0, "650 ADDRMAP a b NEVER CACHED=\"NO\"\r\n"},
        {(time_t)2147483647, nullptr, 0, "650 ADDRMAP a b NEVER CACHED=\"NO\"\r\n"},
        {t, nullptr, 1,
         "650 ADDRMAP a b \"" + std::string(local) + "\" EXPIRES=\"" + utc + "\" CACHED=\"YES\"\r\n"},
        {t, "internal", 0,
         "650 ADDRMAP a b \"" + std::string(local) + "\" internal EXPIRES=\"" + utc +
             "\" CACHED=\"NO\"\r\n"},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(0, control_event_address_mapped("a", "b", k.expires, k.error, k.cached));
        EXPECT_EQ(k.line, events()) << k.expires;
    }
}

TEST_F(DirEventsTest, ConsensusEntriesAsDataBlocks)
{
    listen(event_bit(EVENT_NS) | event_bit(EVENT_NEWCONSENSUS));
    routerstatus_t a = entry("alpha", 0x11), b = entry("beta", 0x22);
    // The list only borrows its elements: both entries live on the stack, so the list is freed at
    // the end and they are not.
    smartlist_t *list = smartlist_new();
    EXPECT_EQ(0, control_event_networkstatus_changed(list));
    EXPECT_EQ("", events()) << "an empty list sends nothing";
    smartlist_add(list, &a);
    smartlist_add(list, &b);
    const std::string la = ns_lines(&a), lb = ns_lines(&b);
    // Without this a formatter that failed would leave empty entries, and the comparisons below
    // would prove little.
    ASSERT_FALSE(la.empty());
    EXPECT_EQ(0, control_event_networkstatus_changed(list));
    // One block holds both entries in list order. A line with a single dot ends it, and 650 OK
    // follows.
    EXPECT_EQ("650+NS\r\n" + la + lb + ".\r\n650 OK\r\n", events());
    EXPECT_EQ(0, control_event_networkstatus_changed_single(&b));
    EXPECT_EQ("650+NS\r\n" + lb + ".\r\n650 OK\r\n", events());
    smartlist_free(list);
}

TEST_F(DirEventsTest, AuthorityDescriptorDecision)
{
    listen(event_bit(EVENT_AUTHDIR_NEWDESCS));
    // The second line starts with a dot, which is doubled in the block so that a reader cannot
    // take it for the end mark. Each LF goes out as CR LF.
    const std::string desc = "router x\n.dot line\nend\n";
    // Without a message its line stays in the block but is empty, so the descriptor still starts
    // at the same place.
    EXPECT_EQ(0, control_event_or_authdir_new_descriptor("ACCEPTED", desc.data(), desc.size(),
                                                         nullptr));
    EXPECT_EQ("650+AUTHDIR_NEWDESC=\r\nACCEPTED\r\n\r\nrouter x\r\n..dot line\r\nend\r\n.\r\n"
              "650 OK\r\n",
              events());
    EXPECT_EQ(0, control_event_or_authdir_new_descriptor("REJECTED", "r\n", 2, "bad key"));
    EXPECT_EQ("650+AUTHDIR_NEWDESC=\r\nREJECTED\r\nbad key\r\nr\r\n.\r\n650 OK\r\n", events());
}

TEST_F(DirEventsTest, OneLineEvents)
{
    listen(event_bit(EVENT_DESCCHANGED) | event_bit(EVENT_BUILDTIMEOUT_SET) |
           event_bit(EVENT_GOT_SIGNAL) | event_bit(EVENT_GUARD) | event_bit(EVENT_CLIENTS_SEEN) |
           event_bit(EVENT_TRANSPORT_LAUNCHED));
    char digest[DIGEST_LEN];
    memset(digest, 0xCD, DIGEST_LEN);
    std::string hex;
    for (int i = 0; i < DIGEST_LEN; ++i)
        hex += "CD";
    mox_addr_t v6;
    ASSERT_GE(mox_addr_parse(&v6, "::1"), 0);
    EXPECT_EQ(0, control_event_my_descriptor_changed());
    EXPECT_EQ(0, control_event_buildtimeout_set(BUILDTIMEOUT_SET_EVENT_COMPUTED, "TOTAL_TIMES=5"));
    // An unknown kind is still sent, with the word UNKNOWN, unlike an unknown status severity,
    // which is refused.
    EXPECT_EQ(0, control_event_buildtimeout_set((buildtimeout_set_event_t)9, "X=1"));
    // 129 is a code of the program's own and is sent by name, as NEWNYM.
    EXPECT_EQ(0, control_event_signal(129));
    EXPECT_EQ(0, control_event_guard("g1", digest, "UP"));
    EXPECT_EQ(0, control_event_clients_seen("TimeStarted=\"x\" CountrySummary=us=8"));
    control_event_transport_launched("client", "obfs", &v6, 4444);
    EXPECT_EQ("650 DESCCHANGED\r\n"
              "650 BUILDTIMEOUT_SET COMPUTED TOTAL_TIMES=5\r\n"
              "650 BUILDTIMEOUT_SET UNKNOWN X=1\r\n"
              "650 SIGNAL NEWNYM\r\n"
              "650 GUARD ENTRY $" + hex + "~g1 UP\r\n"
              "650 CLIENTS_SEEN TimeStarted=\"x\" CountrySummary=us=8\r\n"
              "650 TRANSPORT_LAUNCHED client obfs ::1 4444\r\n",
              events());
    log_capture logs;
    // Neither number has a name in this event, so each is refused with -1 and one warning. The
    // number is part of the text searched for, so the count is kept per signal.
    for (uintptr_t sig : {2u, 15u}) {
        EXPECT_EQ(-1, control_event_signal(sig));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG,
                                "Unrecognized signal " + std::to_string(sig) +
                                    " in control_event_signal"));
    }
    // The warnings do not come back as events because general status is not among the bits
    // listened for.
    EXPECT_EQ("", events());
}

/* Server-status texts that controllers parse by their KEY=VALUE words: each value is one word or
 * one quoted string, whatever it holds. */
TEST_F(DirEventsTest, ServerStatusValuesAreQuotedOnce)
{
    listen(event_bit(EVENT_STATUS_SERVER));
    // The DNS library's log callback is called directly. The error text has a colon of its own,
    // and everything after "has failed: " must stay one quoted value.
    evdns_log_cb(1, "Nameserver 127.0.0.1:53 has failed: Error reading: connection refused");
    EXPECT_EQ("650 STATUS_SERVER NOTICE NAMESERVER_STATUS NS=127.0.0.1:53 STATUS=DOWN "
              "ERR=\"Error reading: connection refused\"\r\n",
              events());

    // Built by hand, with no socket: the answer goes straight into the input buffer, and the
    // handler reads it as if it had arrived.
    dir_connection_t *conn = dir_connection_new(AF_INET);
    conn->address = mox_strdup("127.0.0.1");
    conn->port = 9030;
    conn->purpose = DIR_PURPOSE_UPLOAD_SERVERDESC;
    conn->state = DIR_CONN_STATE_CLIENT_READING;
    // The words after the status code become the REASON. They contain a space, so they have to be
    // quoted to remain one value.
    const std::string answer = "HTTP/1.0 400 Bad thing\r\n\r\n";
    ASSERT_GE(write_to_buf(answer.data(), answer.size(), conn->inbuf), 0);
    (void)dirclient_handle_response(conn);
    // This connection was not added to the connection array, so the test frees it itself.
    connection_free_(TO_CONN(conn));
    EXPECT_EQ("650 STATUS_SERVER WARN BAD_SERVER_DESCRIPTOR DIRAUTH=127.0.0.1:9030 "
              "REASON=\"Bad thing\"\r\n",
              events());
}

TEST_F(DirEventsTest, ConfigurationChanges)
{
    listen(event_bit(EVENT_CONF_CHANGED));
    // A flat list of alternating keys and values. A null value, as for ExitNodes, prints the key
    // without an equals sign.
    smartlist_t *el = smartlist_new();
    EXPECT_EQ(0, control_event_conf_changed(el));
    EXPECT_EQ("", events());
    // The list takes pointers that are not const. The literals are neither written to nor freed,
    // since the list does not own them.
    smartlist_add(el, const_cast<char *>("SocksPort"));
    smartlist_add(el, const_cast<char *>("9050"));
    smartlist_add(el, const_cast<char *>("ExitNodes"));
    smartlist_add(el, nullptr);
    EXPECT_EQ(0, control_event_conf_changed(el));
    EXPECT_EQ("650-CONF_CHANGED\r\n650-SocksPort=9050\r\n650-ExitNodes\r\n650 OK\r\n", events());
    smartlist_free(el);
}

TEST_F(DirEventsTest, LivenessReportsOnlyChanges)
{
    listen(event_bit(EVENT_NETWORK_LIVENESS));
    // The state starts as down, so the first 0 is no change and stays silent, as does the repeated
    // 1. The -1 after DOWN reports nothing either.
    struct {
        int liveness;
        const char *line;
    } steps[] = {
        {0, ""}, {1, "650 NETWORK_LIVENESS UP\r\n"}, {1, ""},
        {0, "650 NETWORK_LIVENESS DOWN\r\n"}, {-1, ""},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(0, control_event_network_liveness_update(s.liveness));
        EXPECT_EQ(s.line, events()) << s.liveness;
    }
    listen(0);
    // The new state is stored even though no event goes out, so the next change is judged against
    // the present state and not a stale one.
    EXPECT_EQ(0, control_event_network_liveness_update(1));
    EXPECT_EQ(1, control_get_reported_network_liveness()) << "kept while nobody listens";
}

} // namespace
