/*
 * Registers small sets of connections and checks what the lookups, directory lists, buffer report
 * and clock warning make of them. The fixture sets up the connection lists before each test and
 * sweeps them afterwards, so a test creates connections through its helper and does not free them
 * itself. Near misses, such as a marked connection or one with another purpose, sit beside the
 * wanted one to show that each filter counts. Tests that read log text create a log_capture first,
 * make the call, and flush pending log callbacks before they look at the captured lines.
 */
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "common/address.h"
#include "common/compat_libevent.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/link/connection_or.h"
#include "or/directory/directory.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "support/log_capture.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/directory/dir_purpose_st.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

class LookupsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Logging and libevent are set up once for the whole process, while the connection lists
        // are rebuilt for each test.
        static bool once = false;
        if (!once) {
            init_logging(1);
            mox_libevent_cfg cfg = {1, 1, 100};
            mox_libevent_initialize(&cfg);
            once = true;
        }
        connection_lists_init();
    }
    void TearDown() override
    {
        flush_pending_log_callbacks();
        connection_free_all();
    }
    /* A registered connection needing no socket. Owned by the array. */
    static connection_t *add(int type, int state, int purpose, const char *addr = "127.0.0.1",
                             uint16_t port = 9001)
    {
        connection_t *conn = connection_new(type, AF_INET);
        conn->state = (uint8_t)state;
        conn->purpose = (unsigned)purpose;
        conn->port = port;
        // mox_addr_parse gives a negative value on failure and some non-negative value on success,
        // so the result is folded to -1 or 0 before comparing.
        EXPECT_EQ(0, mox_addr_parse(&conn->addr, addr) < 0 ? -1 : 0);
        conn->address = mox_strdup(addr);
        // Must be set before connection_add: a linked connection is accepted without a socket.
        conn->linked = 1;
        connection_add(conn);
        return conn;
    }
    // Builds a zeroed record in which only the onion address is filled in, cut to the field's size
    // if too long. The tests hand it to a connection and do not free it.
    static rend_data_t *rend(const char *onion)
    {
        auto *rd = static_cast<rend_data_t *>(mox_calloc(1, sizeof(rend_data_t)));
        snprintf(rd->onion_address, sizeof(rd->onion_address), "%s", onion);
        return rd;
    }
};

// Two directory connections in different states and one exit connection let each lookup be tried
// with a hit and a miss. d1 is registered before d2, so it is the one found by type until it is
// marked.
TEST_F(LookupsTest, ByIdTypeAndStateSkipMarked)
{
    connection_t *d1 = add(CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING, DIR_PURPOSE_MIN_);
    connection_t *d2 = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, DIR_PURPOSE_MIN_);
    connection_t *ex = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT);

    EXPECT_EQ(d1, connection_get_by_global_id(d1->global_identifier));
    EXPECT_EQ(ex, connection_get_by_global_id(ex->global_identifier));
    EXPECT_EQ(nullptr, connection_get_by_global_id(ex->global_identifier + 1000));
    EXPECT_EQ(d1, connection_get_by_type(CONN_TYPE_DIR));
    EXPECT_EQ(nullptr, connection_get_by_type(CONN_TYPE_OR));
    EXPECT_EQ(d2, connection_get_by_type_state(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING));
    EXPECT_EQ(nullptr, connection_get_by_type_state(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN + 1));

    /* Still in the array, but no longer found. */
    connection_mark_for_close(d1);
    EXPECT_TRUE(connection_in_array(d1));
    EXPECT_EQ(nullptr, connection_get_by_global_id(d1->global_identifier));
    // With d1 marked, the same query that returned d1 above passes over it and reaches d2, so a
    // marked connection does not end the search.
    EXPECT_EQ(d2, connection_get_by_type(CONN_TYPE_DIR));
    EXPECT_EQ(nullptr, connection_get_by_type_state(CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING));
}

TEST_F(LookupsTest, ByAddrPortPurposeIsExact)
{
    connection_t *a =
        add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT, "127.0.0.2", 80);
    connection_t *b =
        add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_RESOLVE, "127.0.0.2", 80);
    connection_t *c = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT, "::1", 80);

    struct Case {
        const char *addr;
        uint16_t port;
        int purpose;
        connection_t *expected;
    };
    const Case cases[] = {
        {"127.0.0.2", 80, EXIT_PURPOSE_CONNECT, a},
        {"127.0.0.2", 80, EXIT_PURPOSE_RESOLVE, b},
        {"::1", 80, EXIT_PURPOSE_CONNECT, c},
        {"127.0.0.2", 81, EXIT_PURPOSE_CONNECT, nullptr},
        {"127.0.0.3", 80, EXIT_PURPOSE_CONNECT, nullptr},
        /* The same bytes in another family are another address. */
        {"::ffff:127.0.0.2", 80, EXIT_PURPOSE_CONNECT, nullptr},
    };
    for (const auto &t : cases) {
        mox_addr_t addr;
        ASSERT_GE(mox_addr_parse(&addr, t.addr), 0) << t.addr;
        EXPECT_EQ(t.expected, connection_get_by_type_addr_port_purpose(CONN_TYPE_EXIT, &addr,
                                                                       t.port, t.purpose))
            << t.addr << ":" << t.port << " " << t.purpose;
    }
    mox_addr_t addr;
    ASSERT_GE(mox_addr_parse(&addr, "127.0.0.2"), 0);
    // Address, port and purpose all match a, so the type alone makes this query fail.
    EXPECT_EQ(nullptr, connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, &addr, 80,
                                                                EXIT_PURPOSE_CONNECT));
}

TEST_F(LookupsTest, ByRendQuery)
{
    // Has no rend_data and is registered before dir. The lookup has to step over it without
    // reading a service id, and would return it wrongly if type and state were enough.
    connection_t *plain = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, DIR_PURPOSE_MIN_);
    connection_t *dir = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, DIR_PURPOSE_MIN_);
    TO_DIR_CONN(dir)->rend_data = rend("abcdefghijklmnop");
    connection_t *ap = add(CONN_TYPE_AP, AP_CONN_STATE_OPEN, 0);
    TO_EDGE_CONN(ap)->rend_data = rend("qrstuvwxyz234567");
    (void)plain;

    /* Any state, and the service ids compare without regard to case. */
    EXPECT_EQ(dir, connection_get_by_type_state_rendquery(CONN_TYPE_DIR, 0, "abcdefghijklmnop"));
    EXPECT_EQ(dir, connection_get_by_type_state_rendquery(CONN_TYPE_DIR, 0, "ABCDEFGHIJKLMNOP"));
    EXPECT_EQ(dir, connection_get_by_type_state_rendquery(
                       CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, "abcdefghijklmnop"));
    EXPECT_EQ(nullptr, connection_get_by_type_state_rendquery(
                           CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING, "abcdefghijklmnop"));
    // This id belongs to the AP connection, so asking for it under the directory type finds
    // nothing.
    EXPECT_EQ(nullptr,
              connection_get_by_type_state_rendquery(CONN_TYPE_DIR, 0, "qrstuvwxyz234567"));
    // For an AP connection the id comes from the edge connection's rend_data, while for a
    // directory connection it comes from the directory part.
    EXPECT_EQ(ap, connection_get_by_type_state_rendquery(CONN_TYPE_AP, AP_CONN_STATE_OPEN,
                                                         "qrstuvwxyz234567"));
    // The exit type passes the type precondition, so the answer is null and not an assertion
    // failure.
    EXPECT_EQ(nullptr,
              connection_get_by_type_state_rendquery(CONN_TYPE_EXIT, 0, "qrstuvwxyz234567"));
}

TEST_F(LookupsTest, RendQueryPreconditionsAreAsserted)
{
    log_capture logs; /* sends assertion lines to standard error */
    // Each EXPECT_DEATH runs its call in a child process and matches the pattern against that
    // child's standard error, so this process survives. The first call breaks only the type rule
    // and the second only the non-null rule.
    EXPECT_DEATH((void)connection_get_by_type_state_rendquery(CONN_TYPE_OR, 0, "x"),
                 "type == CONN_TYPE_DIR");
    EXPECT_DEATH((void)connection_get_by_type_state_rendquery(CONN_TYPE_DIR, 0, nullptr),
                 "rendquery");
}

// The five connections each vary one thing: none has no resource, r1 and r2 share a resource but
// differ in state, other has the next purpose, and marked equals r1 except for its mark and so
// must not appear in a result.
TEST_F(LookupsTest, DirListsByPurposeResourceAndState)
{
    connection_t *none = add(CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING, DIR_PURPOSE_MIN_);
    connection_t *r1 = add(CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING, DIR_PURPOSE_MIN_);
    TO_DIR_CONN(r1)->requested_resource = mox_strdup("fp/AAAA");
    connection_t *r2 = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, DIR_PURPOSE_MIN_);
    TO_DIR_CONN(r2)->requested_resource = mox_strdup("fp/AAAA");
    connection_t *other = add(CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING, DIR_PURPOSE_MIN_ + 1);
    TO_DIR_CONN(other)->requested_resource = mox_strdup("fp/AAAA");
    connection_t *marked = add(CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING, DIR_PURPOSE_MIN_);
    TO_DIR_CONN(marked)->requested_resource = mox_strdup("fp/AAAA");
    connection_mark_for_close(marked);

    // Compares contents and order, which is the order of registration, then frees the list. The
    // connections in it stay with the array.
    auto check = [](smartlist_t *sl, std::initializer_list<connection_t *> want) {
        ASSERT_EQ((int)want.size(), smartlist_len(sl));
        int i = 0;
        for (connection_t *c : want)
            EXPECT_EQ(c, smartlist_get(sl, i++));
        smartlist_free(sl);
    };
    // A null resource does not mean any resource: it matches only the connection that has none, so
    // r1 and r2 are left out.
    check(connection_dir_list_by_purpose_and_resource(DIR_PURPOSE_MIN_, nullptr), {none});
    check(connection_dir_list_by_purpose_and_resource(DIR_PURPOSE_MIN_, "fp/AAAA"), {r1, r2});
    // No match gives an empty list and not null, since the helper takes its length and frees it.
    check(connection_dir_list_by_purpose_and_resource(DIR_PURPOSE_MIN_, "fp/BBBB"), {});
    check(connection_dir_list_by_purpose_resource_and_state(DIR_PURPOSE_MIN_, "fp/AAAA",
                                                            DIR_CONN_STATE_CLIENT_READING),
          {r2});
    check(connection_dir_list_by_purpose_resource_and_state(DIR_PURPOSE_MIN_ + 1, "fp/AAAA",
                                                            DIR_CONN_STATE_CONNECTING),
          {other});
}

TEST_F(LookupsTest, AnyOtherOrConn)
{
    log_capture logs;
    connection_t *exit_conn = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT);
    (void)exit_conn;
    connection_t *or1 = add(CONN_TYPE_OR, OR_CONN_STATE_OPEN, 0, "127.0.0.5");
    // The exit connection is of another type and or1 is excluded as the argument, so nothing is
    // left to count.
    EXPECT_EQ(0, any_other_active_or_conns(TO_OR_CONN(or1)));
    // With null nothing is excluded, so or1 itself is found.
    EXPECT_EQ(1, any_other_active_or_conns(nullptr));
    connection_t *or2 = add(CONN_TYPE_OR, OR_CONN_STATE_OPEN, 0, "127.0.0.6");
    EXPECT_EQ(1, any_other_active_or_conns(TO_OR_CONN(or1)));
    flush_pending_log_callbacks();
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_DIR,
                            "any_other_active_or_conns: Found an OR connection: 127.0.0.6"));
    /* A marked one no longer counts. */
    or2->marked_for_close = 1;
    EXPECT_EQ(0, any_other_active_or_conns(TO_OR_CONN(or1)));
    // The mark was set directly on the field, without connection_mark_for_close, so it is taken
    // back before TearDown sweeps the array.
    or2->marked_for_close = 0;
}

TEST_F(LookupsTest, BufferReportWithNoConnections)
{
    log_capture logs;
    connection_dump_buffer_mem_stats(LOG_NOTICE);
    flush_pending_log_callbacks();
    // With no connections there is only the totals line, and no row for a type with a count of
    // zero.
    EXPECT_EQ(1u, logs.size());
    EXPECT_EQ(
        1, logs.count(LOG_NOTICE, LD_GENERAL, "In buffers for 0 connections: 0 used/0 allocated"));
}

TEST_F(LookupsTest, BufferReportTotals)
{
    connection_t *d1 = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_SENDING, DIR_PURPOSE_MIN_);
    connection_t *d2 = add(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_SENDING, DIR_PURPOSE_MIN_);
    connection_t *ex = add(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT);
    std::string data(3000, 'x');
    // The sizes make the sums easy to tell apart: directory uses 1000 + 3000 + 10 = 4010 bytes,
    // exit uses 7, and the total is 4017. Input and output buffers both count.
    ASSERT_EQ(0, write_to_buf(data.data(), 1000, d1->inbuf) < 0 ? -1 : 0);
    ASSERT_EQ(0, write_to_buf(data.data(), 3000, d1->outbuf) < 0 ? -1 : 0);
    ASSERT_EQ(0, write_to_buf(data.data(), 10, d2->outbuf) < 0 ? -1 : 0);
    ASSERT_EQ(0, write_to_buf(data.data(), 7, ex->inbuf) < 0 ? -1 : 0);

    // Allocated sizes depend on how the buffers grow, so they are read from the buffers and not
    // written as fixed numbers.
    auto alloc = [](const connection_t *c) {
        return (uint64_t)buf_allocation(c->inbuf) + buf_allocation(c->outbuf);
    };
    const uint64_t dir_alloc = alloc(d1) + alloc(d2);
    const uint64_t exit_alloc = alloc(ex);
    EXPECT_GT(dir_alloc, 4010u);

    // Created after the setup, so log lines from adding connections and filling buffers do not
    // count towards the three expected below.
    log_capture logs;
    connection_dump_buffer_mem_stats(LOG_INFO);
    flush_pending_log_callbacks();
    // Has to be an ASSERT, because the checks below index the first three lines.
    ASSERT_EQ(3u, logs.size());
    const std::string total = "In buffers for 3 connections: 4017 used/" +
                              std::to_string(dir_alloc + exit_alloc) + " allocated";
    const std::string dir_line =
        "  For 2 Directory connections: 4010 used/" + std::to_string(dir_alloc) + " allocated";
    const std::string exit_line =
        "  For 1 Exit connections: 7 used/" + std::to_string(exit_alloc) + " allocated";
    /* Rows follow the type numbers: Exit (5) before Directory (9). */
    EXPECT_NE(std::string::npos, logs.lines()[0].msg.find(total)) << logs.lines()[0].msg;
    EXPECT_NE(std::string::npos, logs.lines()[1].msg.find(exit_line)) << logs.lines()[1].msg;
    EXPECT_NE(std::string::npos, logs.lines()[2].msg.find(dir_line)) << logs.lines()[2].msg;
    // The report lines must not carry the function's name, unlike the debug line of
    // any_other_active_or_conns checked earlier.
    for (const auto &l : logs.lines())
        EXPECT_EQ(std::string::npos, l.msg.find("connection_dump_buffer_mem_stats")) << l.msg;
}

TEST_F(LookupsTest, ClockSkewWarningTexts)
{
    const std::string tail =
        ". Mox requires an accurate clock to work: please check your time, timezone, and date "
        "settings.";
    {
        log_capture logs;
        // A negative skew means our clock is behind: -7200 seconds is 2 hours, 0 minutes. Without
        // a connection the parentheses hold just the source text, here the file path.
        clock_skew_warning(nullptr, -7200, 1, LD_GENERAL, "local state file", "/tmp/state");
        flush_pending_log_callbacks();
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL,
                                "Received local state file with skewed time (/tmp/state): It "
                                "seems that our clock is behind by 2 hours, 0 minutes, or that "
                                "theirs is ahead" +
                                    tail));
    }
    connection_t *or1 = add(CONN_TYPE_OR, OR_CONN_STATE_OPEN, 0, "127.0.0.7", 9001);
    {
        /* An untrusted peer may just be lying about the time. */
        log_capture logs;
        // A positive skew means our clock is ahead, and below an hour the text switches to minutes
        // and seconds: 90 becomes 1 minutes, 30 seconds. With a connection, its address and port
        // follow the source text. The 0 lowers the message to info level and adds the clause about
        // the wrong time.
        clock_skew_warning(or1, 90, 0, LD_HTTP, "a NETINFO cell", "OR");
        flush_pending_log_callbacks();
        EXPECT_EQ(0, logs.count_at(LOG_WARN));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_HTTP,
                                "Received a NETINFO cell with skewed time (OR:127.0.0.7:9001): "
                                "It seems that our clock is ahead by 1 minutes, 30 seconds, or "
                                "that theirs is behind, or they are sending us the wrong time" +
                                    tail));
    }
    {
        log_capture logs;
        // The same skew and peer with the flag at 1: the message is now a warning and the
        // wrong-time clause is gone. The fresh log_capture in this block keeps the info line above
        // out of the counts.
        clock_skew_warning(or1, 90, 1, LD_HTTP, "a NETINFO cell", "OR");
        flush_pending_log_callbacks();
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_HTTP, "(OR:127.0.0.7:9001)"));
        EXPECT_EQ(0, logs.count(LOG_WARN, LD_HTTP, "wrong time"));
    }
}

} // namespace
