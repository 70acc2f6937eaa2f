/*
 * Exercises the connection layer with gtest: building records by type number, naming types and
 * states, checking invariants and downcasts, and linking, marking, closing, expiring, freeing and
 * queueing. The fixture gives each test fresh connection lists, a clock that reads fake_now and an
 * empty logged vector. Log lines reach that vector through a pending queue, so tests flush before
 * they count the lines they expect. A connection needs a descriptor or the linked flag before it
 * is registered, and once marked it leaves through close_closeable_connections, while an unmarked
 * one is freed by hand or by TearDown. Fatal checks run in child processes and are mostly matched
 * on the text of the failed assertion.
 */
#define DI_OPS_PRIVATE
#define CONNECTION_PRIVATE
#include "or/mainloop/connection.h"
#include "or/config/config_ports.h"
#include "or/mainloop/connection_rw.h"
#include "or/link/ext_orport.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/link/connection_or.h"
#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "support/test_options.h"
#include "or/control/control_connection_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/directory/dir_purpose_st.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

struct LoggedLine {
    int severity;
    // An owned copy, so the line stays readable after the logger has reused its own buffer.
    std::string msg;
};
// Shared by the whole process. SetUp empties it, and a test that wants to count only what one step
// logs clears it again just before that step.
std::vector<LoggedLine> logged;

// Ignores the domain mask, so tests tell lines apart by severity and text alone.
void capture(int severity, log_domain_mask_t, const char *msg)
{
    logged.push_back({severity, msg});
}

// Severity must match exactly, while text may stand anywhere in the line. A short text therefore
// counts a whole family of messages: in StateNames "unknown connection state" finds six lines, and
// adding "9 (type 4)" narrows it to one. Lines still pending are not seen.
int count_logged(int severity, const std::string &text)
{
    int n = 0;
    for (const auto &l : logged)
        if (l.severity == severity && l.msg.find(text) != std::string::npos)
            ++n;
    return n;
}

// Stands still unless a test moves it, which is why timestamps can be compared for equality
// instead of within a tolerance.
time_t fake_now = 1000000;
time_t fake_clock()
{
    return fake_now;
}

class ConnectionTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // SetUp runs again for each test, but log targets, options and the hash key belong to the
        // process. Registering capture a second time could record lines twice and upset the exact
        // counts.
        static bool once = false;
        if (!once) {
            init_logging(1);
            log_severity_list_t all;
            // Takes everything from debug up to error, because some tests expect lines at
            // LOG_INFO.
            set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
            add_callback_log(&all, capture);
            /* Assertion lines must reach standard error for the death tests. */
            log_severity_list_t errors;
            set_log_severity_config(LOG_ERR, LOG_ERR, &errors);
            add_stream_log(&errors, "<stderr>", STDERR_FILENO);
            /* The event library, and the options that closing an OR connection consults, as a
             * process always has them. */
            install_test_options_once();
            /* Extended-OR connections get identifiers in a hashed map. */
            if (!siphash_global_key_is_set()) {
                sipkey k = {0x0123456789abcdefull, 0xfedcba9876543210ull};
                siphash_set_global_key(&k);
            }
            once = true;
        }
        connection_lists_init();
        connection_set_clock_for_testing(fake_clock);
        fake_now = 1000000;
        // The flush has to come before the clear. A line still pending from setup or from an
        // earlier test would otherwise arrive later and be counted in this one.
        flush_pending_log_callbacks();
        logged.clear();
    }
    // Frees whatever a test leaves registered, such as the surviving partner in
    // FreeingAStillLinkedEndRestartsThePartner. The fake clock is taken away last, so this freeing
    // still runs under it.
    void TearDown() override
    {
        flush_pending_log_callbacks();
        connection_free_all();
        connection_set_clock_for_testing(nullptr);
    }
    /* Lines reach callback targets only when flushed. */
    void flush_logs() { flush_pending_log_callbacks(); }
};

/* Each type number, the record its constructor must make, and its display name. */
struct TypeCase {
    int type;
    // Tag kept in the record itself that tells which struct the base head belongs to. The
    // downcasts compare it before they hand out a pointer.
    uint32_t magic;
    // Also decides whether buffers exist: a listener record has neither an input nor an output
    // buffer.
    bool listener;
    // Null where the number has no name of its own; TypeNames skips those rows.
    const char *name;
};
const TypeCase type_cases[] = {
    {CONN_TYPE_OR_LISTENER, LISTENER_CONNECTION_MAGIC, true, "OR listener"},
    {CONN_TYPE_OR, OR_CONNECTION_MAGIC, false, "OR"},
    {CONN_TYPE_EXIT, EDGE_CONNECTION_MAGIC, false, "Exit"},
    {CONN_TYPE_AP_LISTENER, LISTENER_CONNECTION_MAGIC, true, "Socks listener"},
    {CONN_TYPE_AP, ENTRY_CONNECTION_MAGIC, false, "Socks"},
    {CONN_TYPE_DIR_LISTENER, LISTENER_CONNECTION_MAGIC, true, "Directory listener"},
    {CONN_TYPE_DIR, DIR_CONNECTION_MAGIC, false, "Directory"},
    {CONN_TYPE_CONTROL_LISTENER, LISTENER_CONNECTION_MAGIC, true, "Control listener"},
    {CONN_TYPE_CONTROL, CONTROL_CONNECTION_MAGIC, false, "Control"},
    {CONN_TYPE_AP_TRANS_LISTENER, LISTENER_CONNECTION_MAGIC, true,
     "Transparent pf/netfilter listener"},
    {CONN_TYPE_AP_NATD_LISTENER, LISTENER_CONNECTION_MAGIC, true, "Transparent natd listener"},
    {CONN_TYPE_AP_DNS_LISTENER, LISTENER_CONNECTION_MAGIC, true, "DNS listener"},
    {CONN_TYPE_EXT_OR, OR_CONNECTION_MAGIC, false, "Extended OR"},
    {CONN_TYPE_EXT_OR_LISTENER, LISTENER_CONNECTION_MAGIC, true, "Extended OR listener"},
    /* No record lives under these numbers: a bare head with buffers. */
    {10, BASE_CONNECTION_MAGIC, false, nullptr},
    {2, BASE_CONNECTION_MAGIC, false, nullptr},
    {18, BASE_CONNECTION_MAGIC, false, nullptr},
};

TEST_F(ConnectionTest, ConstructionGivesEachTypeItsRecord)
{
    // Zero means that no row has been seen yet. The first identifier depends on how many
    // connections earlier tests made, so only the step between neighbours is checked.
    uint64_t prev_id = 0;
    for (const auto &tc : type_cases) {
        SCOPED_TRACE(tc.type);
        // Moves the clock for each row, so a timestamp left at an earlier value cannot pass: the
        // first row expects 1000007 and the second 1000014.
        fake_now += 7;
        connection_t *conn = connection_new(tc.type, AF_INET);
        EXPECT_EQ(tc.magic, conn->magic);
        EXPECT_EQ(tc.type, (int)conn->type);
        EXPECT_EQ(tc.listener, (bool)connection_is_listener(conn));
        // Comparing the two booleans catches both mistakes, a listener that was given a buffer and
        // another type that was left without one.
        EXPECT_EQ(tc.listener, conn->inbuf == nullptr);
        EXPECT_EQ(tc.listener, conn->outbuf == nullptr);
        // Minus one stands for no socket and for no slot in the connection array. Zero would not
        // do, being a valid descriptor and a valid index.
        EXPECT_EQ(-1, conn->s);
        EXPECT_EQ(-1, conn->conn_array_index);
        EXPECT_EQ(0, conn->state);
        EXPECT_EQ(0, conn->purpose);
        EXPECT_EQ(0, conn->marked_for_close);
        EXPECT_EQ(fake_now, conn->timestamp_created);
        EXPECT_EQ(fake_now, conn->timestamp_lastread);
        EXPECT_EQ(fake_now, conn->timestamp_lastwritten);
        EXPECT_EQ(AF_INET, conn->socket_family);
        /* Identifiers follow creation order whatever the types. */
        if (prev_id) {
            EXPECT_EQ(prev_id + 1, conn->global_identifier);
        }
        prev_id = conn->global_identifier;
        connection_free(conn);
    }
}

/* Links and streams write a full TLS record's worth per chunk; the rest keep small chunks. */
TEST_F(ConnectionTest, BulkCarriersGetRecordSizedOutputChunks)
{
    // The chunk size goes by type, not by record: CONN_TYPE_EXT_OR shares or_connection_t with
    // CONN_TYPE_OR and still keeps 4096. The larger size, 16384 bytes, is the most plaintext one
    // TLS record carries.
    const struct {
        int type;
        size_t out_chunk;
    } cases[] = {{CONN_TYPE_OR, 16384},  {CONN_TYPE_EXIT, 16384},   {CONN_TYPE_AP, 16384},
                 {CONN_TYPE_DIR, 4096},  {CONN_TYPE_CONTROL, 4096}, {CONN_TYPE_EXT_OR, 4096}};
    for (const auto &c : cases) {
        connection_t *conn = connection_new(c.type, AF_INET);
        EXPECT_EQ(c.out_chunk, buf_get_default_chunk_size(conn->outbuf)) << c.type;
        // Input does not follow the output rule; it stays at 4096 for all six types.
        EXPECT_EQ(4096u, buf_get_default_chunk_size(conn->inbuf)) << c.type;
        connection_free(conn);
    }
}

TEST_F(ConnectionTest, RecordSizesFollowTheMagic)
{
    EXPECT_EQ(sizeof(or_connection_t), connection_record_size(CONN_TYPE_OR));
    EXPECT_EQ(sizeof(or_connection_t), connection_record_size(CONN_TYPE_EXT_OR));
    EXPECT_EQ(sizeof(edge_connection_t), connection_record_size(CONN_TYPE_EXIT));
    EXPECT_EQ(sizeof(entry_connection_t), connection_record_size(CONN_TYPE_AP));
    EXPECT_EQ(sizeof(dir_connection_t), connection_record_size(CONN_TYPE_DIR));
    EXPECT_EQ(sizeof(control_connection_t), connection_record_size(CONN_TYPE_CONTROL));
    EXPECT_EQ(sizeof(listener_connection_t), connection_record_size(CONN_TYPE_AP_DNS_LISTENER));
    // A number without a record of its own gets the size of the bare base, matching the base magic
    // such a connection carries.
    EXPECT_EQ(sizeof(connection_t), connection_record_size(10));
}

// The family passed to the constructor switches on exactly one of three flags. AF_UNIX names no IP
// version, so both traffic flags stay off and the connection is noted as coming from a local
// socket instead.
TEST_F(ConnectionTest, EntryConnectionTakesTrafficFromItsFamily)
{
    struct {
        int family;
        int ipv4, ipv6, socks_socket;
    } cases[] = {
        {AF_INET, 1, 0, 0},
        {AF_INET6, 0, 1, 0},
        {AF_UNIX, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.family);
        entry_connection_t *e = entry_connection_new(CONN_TYPE_AP, c.family);
        ASSERT_NE(nullptr, e->socks_request);
        EXPECT_EQ(c.ipv4, (int)e->entry_cfg.ipv4_traffic);
        EXPECT_EQ(c.ipv6, (int)e->entry_cfg.ipv6_traffic);
        EXPECT_EQ(c.socks_socket, (int)e->is_socks_socket);
        connection_free(TO_CONN(e));
    }
}

TEST_F(ConnectionTest, TypeNames)
{
    for (const auto &tc : type_cases) {
        if (!tc.name)
            continue;
        EXPECT_STREQ(tc.name, conn_type_to_string(tc.type));
    }
    EXPECT_EQ(0, count_logged(LOG_WARN, "unknown connection type"));
    // Numbers without a name, negative ones too, are written into the returned text, so the caller
    // always gets something printable.
    EXPECT_STREQ("unknown [10]", conn_type_to_string(10));
    EXPECT_STREQ("unknown [-1]", conn_type_to_string(-1));
    flush_logs();
    // The lookup of -1 just above does not add to this count, because the searched text includes
    // the 10.
    EXPECT_EQ(1, count_logged(LOG_WARN, "unknown connection type 10"));
}

TEST_F(ConnectionTest, StateNames)
{
    // States are literals here, so renumbering a constant makes the test fail. The same number
    // means different things by type: 5 is "flushing final OKAY" for CONN_TYPE_EXT_OR and "waiting
    // for socks info" for CONN_TYPE_AP. Client stream states start at 5, directly after the four
    // of CONN_TYPE_EXIT.
    struct {
        int type, state;
        const char *name;
    } cases[] = {
        {CONN_TYPE_OR, 1, "connect()ing"},
        {CONN_TYPE_OR, 2, "handshaking (proxy)"},
        {CONN_TYPE_OR, 3, "handshaking (TLS)"},
        {CONN_TYPE_OR, 4, "renegotiating (TLS, v2 handshake)"},
        {CONN_TYPE_OR, 5, "waiting for renegotiation or V3 handshake"},
        {CONN_TYPE_OR, 6, "handshaking (Mox, v2 handshake)"},
        {CONN_TYPE_OR, 7, "handshaking (Mox, v3 handshake)"},
        {CONN_TYPE_OR, 8, "open"},
        {CONN_TYPE_EXT_OR, 1, "waiting for authentication type"},
        {CONN_TYPE_EXT_OR, 2, "waiting for client nonce"},
        {CONN_TYPE_EXT_OR, 3, "waiting for client hash"},
        {CONN_TYPE_EXT_OR, 4, "open"},
        {CONN_TYPE_EXT_OR, 5, "flushing final OKAY"},
        {CONN_TYPE_EXIT, 1, "waiting for dest info"},
        {CONN_TYPE_EXIT, 2, "connecting"},
        {CONN_TYPE_EXIT, 3, "open"},
        {CONN_TYPE_EXIT, 4, "resolve failed"},
        {CONN_TYPE_AP, 5, "waiting for socks info"},
        {CONN_TYPE_AP, 6, "waiting for rendezvous desc"},
        {CONN_TYPE_AP, 7, "waiting for controller"},
        {CONN_TYPE_AP, 8, "waiting for circuit"},
        {CONN_TYPE_AP, 9, "waiting for connect response"},
        {CONN_TYPE_AP, 10, "waiting for resolve response"},
        {CONN_TYPE_AP, 11, "open"},
        {CONN_TYPE_AP, 12, "waiting for natd dest info"},
        {CONN_TYPE_DIR, 1, "connecting"},
        {CONN_TYPE_DIR, 2, "client sending"},
        {CONN_TYPE_DIR, 3, "client reading"},
        {CONN_TYPE_DIR, 4, "client finished"},
        {CONN_TYPE_DIR, 5, "waiting for command"},
        {CONN_TYPE_DIR, 6, "writing"},
        {CONN_TYPE_CONTROL, 1, "open (protocol v1)"},
        {CONN_TYPE_CONTROL, 2, "waiting for authentication (protocol v1)"},
        {CONN_TYPE_OR_LISTENER, 0, "ready"},
        {CONN_TYPE_AP_LISTENER, 0, "ready"},
        {CONN_TYPE_EXT_OR_LISTENER, 0, "ready"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.name, conn_state_to_string(c.type, c.state)) << c.type << "/" << c.state;
    flush_logs();
    // Shows that known states give no warning, so the six counted at the end all come from the
    // second table.
    EXPECT_EQ(0, count_logged(LOG_WARN, "unknown connection state"));

    // Mostly values just outside a range: CONN_TYPE_OR knows 1 to 8, so 0 and 9 fail; CONN_TYPE_AP
    // knows 5 to 12, so 4 and 13 fail; a listener knows only 0 and a control connection only 1 and
    // 2.
    struct {
        int type, state;
        const char *text;
    } unknown[] = {
        {CONN_TYPE_OR, 9, "unknown state [9] on unknown [OR] connection"},
        {CONN_TYPE_OR, 0, "unknown state [0] on unknown [OR] connection"},
        {CONN_TYPE_AP, 4, "unknown state [4] on unknown [Socks] connection"},
        {CONN_TYPE_AP, 13, "unknown state [13] on unknown [Socks] connection"},
        {CONN_TYPE_AP_LISTENER, 1, "unknown state [1] on unknown [Socks listener] connection"},
        {CONN_TYPE_CONTROL, 3, "unknown state [3] on unknown [Control] connection"},
    };
    for (const auto &c : unknown)
        EXPECT_STREQ(c.text, conn_state_to_string(c.type, c.state));
    flush_logs();
    // One row is checked for its full wording, in which the type appears as a number and not by
    // name. The next line counts one warning for each of the six rows.
    EXPECT_EQ(1, count_logged(LOG_WARN, "unknown connection state 9 (type 4)"));
    EXPECT_EQ(6, count_logged(LOG_WARN, "unknown connection state"));
}

TEST_F(ConnectionTest, OpenAndConnectingStates)
{
    // What counts as open differs by type. A CONN_TYPE_EXT_OR connection is open even while it
    // waits for an authentication type, a control connection that still needs authentication is
    // not, and a listener is neither open nor connecting.
    struct {
        int type, state, purpose;
        int open, connecting;
    } cases[] = {
        {CONN_TYPE_OR, OR_CONN_STATE_OPEN, 0, 1, 0},
        {CONN_TYPE_OR, OR_CONN_STATE_CONNECTING, 0, 0, 1},
        {CONN_TYPE_OR, OR_CONN_STATE_TLS_HANDSHAKING, 0, 0, 0},
        {CONN_TYPE_EXT_OR, EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE, 0, 1, 0},
        {CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT, 1, 0},
        {CONN_TYPE_EXIT, EXIT_CONN_STATE_CONNECTING, EXIT_PURPOSE_CONNECT, 0, 1},
        {CONN_TYPE_AP, AP_CONN_STATE_OPEN, 0, 1, 0},
        {CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, 0, 0, 0},
        {CONN_TYPE_DIR, DIR_CONN_STATE_CONNECTING, DIR_PURPOSE_SERVER, 0, 1},
        {CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN, 0, 1, 0},
        {CONN_TYPE_CONTROL, CONTROL_CONN_STATE_NEEDAUTH, 0, 0, 0},
        {CONN_TYPE_AP_LISTENER, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.state));
        connection_t *conn = connection_new(c.type, AF_INET);
        conn->state = (uint8_t)c.state;
        conn->purpose = (unsigned)c.purpose;
        EXPECT_EQ(c.open, connection_state_is_open(conn));
        EXPECT_EQ(c.connecting, connection_state_is_connecting(conn));
        /* A marked connection is neither, whatever its state. */
        conn->marked_for_close = 1;
        EXPECT_EQ(0, connection_state_is_open(conn));
        EXPECT_EQ(0, connection_state_is_connecting(conn));
        // The mark was set by hand and put the connection on no list, so it is simply taken back
        // before the connection is freed directly.
        conn->marked_for_close = 0;
        connection_free(conn);
    }
}

TEST_F(ConnectionTest, ListenerTypesAndLocalSockets)
{
    // Walks through unassigned numbers as well, since connection_new accepts them and both
    // predicates must answer no for them. The two types that may use a local socket, 6 and 11, are
    // themselves listeners.
    for (int type = 0; type <= 20; ++type) {
        const bool listener = type == 3 || type == 6 || type == 8 || type == 11 || type == 13 ||
                              type == 14 || type == 15 || type == 17;
        connection_t *conn = connection_new(type, AF_INET);
        EXPECT_EQ(listener, (bool)connection_is_listener(conn)) << type;
        EXPECT_EQ(type == 6 || type == 11, (bool)conn_listener_type_supports_af_unix(type));
        connection_free(conn);
    }
}

TEST_F(ConnectionTest, ValidConnectionsPassTheInvariants)
{
    dir_connection_t *dir = dir_connection_new(AF_INET);
    dir->state = DIR_CONN_STATE_CLIENT_SENDING;
    dir->purpose = DIR_PURPOSE_MIN_;
    assert_connection_ok(TO_CONN(dir), 0);

    or_connection_t *orc = or_connection_new(CONN_TYPE_OR, AF_INET);
    orc->state = OR_CONN_STATE_CONNECTING;
    // Heap copy, because the connection owns its address and frees it. An OR connection without
    // one fails the invariants even while it is still connecting, as the death test below shows.
    orc->address = mox_strdup("192.0.2.1");
    assert_connection_ok(TO_CONN(orc), 0);

    connection_t *listener = connection_new(CONN_TYPE_CONTROL_LISTENER, AF_INET);
    assert_connection_ok(listener, 0);

    /* Held open is fine once marked. */
    connection_mark_and_flush(TO_CONN(dir));
    EXPECT_TRUE(dir->hold_open_until_flushed);
    assert_connection_ok(TO_CONN(dir), 0);

    connection_free(TO_CONN(orc));
    connection_free(listener);
    // The directory connection was marked, so the close pass disposes of it. Freeing it by hand as
    // well would release it twice; the other two were never marked and are freed directly.
    close_closeable_connections();
}

using ConnectionDeathTest = ConnectionTest;

TEST_F(ConnectionDeathTest, InvariantViolationsAreFatal)
{
    // In this style the child starts the test binary afresh and runs this test again up to the
    // death statement, so the code ahead of each one must be repeatable. The parent never executes
    // the dying call, and its connections stay usable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    connection_t *bare = connection_new(10, AF_INET);
    // Rules out missing buffers as the cause of the death that follows. The empty pattern accepts
    // whatever message comes, so only the fact of dying is checked.
    EXPECT_NE(nullptr, bare->inbuf);
    EXPECT_NE(nullptr, bare->outbuf);
    EXPECT_DEATH(assert_connection_ok(bare, 0), "");
    connection_free(bare);

    connection_t *ctl = connection_new(CONN_TYPE_CONTROL, AF_INET);
    ctl->state = CONTROL_CONN_STATE_OPEN;
    // Proves that the starting point is valid. After that each step breaks one field and the
    // earlier one is restored first, so the text in the pattern names the rule that was really
    // hit.
    assert_connection_ok(ctl, 0);
    ctl->hold_open_until_flushed = 1;
    EXPECT_DEATH(assert_connection_ok(ctl, 0), "marked_for_close");
    ctl->hold_open_until_flushed = 0;
    ctl->purpose = 1;
    EXPECT_DEATH(assert_connection_ok(ctl, 0), "purpose");
    ctl->purpose = 0;
    // One past the highest control state, which is 2, so the upper bound is the check that fires.
    ctl->state = 3;
    EXPECT_DEATH(assert_connection_ok(ctl, 0), "CONTROL_CONN_STATE_MAX_");
    connection_free(ctl);

    // The order matters: the address check fails first, and only once an address is supplied can
    // the missing TLS object be reached.
    connection_t *orc = connection_new(CONN_TYPE_OR, AF_INET);
    orc->state = OR_CONN_STATE_CONNECTING;
    EXPECT_DEATH(assert_connection_ok(orc, 0), "address");
    orc->address = mox_strdup("192.0.2.1");
    orc->state = OR_CONN_STATE_TLS_HANDSHAKING; /* no TLS object */
    EXPECT_DEATH(assert_connection_ok(orc, 0), "tls");
    connection_free(orc);

    connection_t *exitc = connection_new(CONN_TYPE_EXIT, AF_INET);
    // The constructor leaves purpose at zero, which is not a valid purpose for an exit stream.
    exitc->state = EXIT_CONN_STATE_OPEN;
    EXPECT_DEATH(assert_connection_ok(exitc, 0), "purpose");
    connection_free(exitc);
}

TEST_F(ConnectionDeathTest, DowncastsCheckTheMagic)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    connection_t *dir = connection_new(CONN_TYPE_DIR, AF_INET);
    connection_t *ap = connection_new(CONN_TYPE_AP, AF_INET);
    connection_t *exitc = connection_new(CONN_TYPE_EXIT, AF_INET);
    // Comparing plain addresses shows that the cast checks the record but does not move the
    // pointer.
    EXPECT_EQ(static_cast<void *>(dir), static_cast<void *>(TO_DIR_CONN(dir)));
    /* A client stream is a stream, not the other way round. */
    EXPECT_EQ(static_cast<void *>(ap), static_cast<void *>(TO_EDGE_CONN(ap)));
    EXPECT_EQ(static_cast<void *>(exitc), static_cast<void *>(TO_EDGE_CONN(exitc)));
    // Each pattern is the magic that the cast demands, not the one the record carries, so the
    // message shows which cast went wrong.
    EXPECT_DEATH(TO_ENTRY_CONN(exitc), "ENTRY_CONNECTION_MAGIC");
    EXPECT_DEATH(TO_OR_CONN(dir), "OR_CONNECTION_MAGIC");
    EXPECT_DEATH(TO_CONTROL_CONN(dir), "CONTROL_CONNECTION_MAGIC");
    EXPECT_DEATH(TO_LISTENER_CONN(ap), "LISTENER_CONNECTION_MAGIC");
    EXPECT_DEATH(TO_DIR_CONN(exitc), "DIR_CONNECTION_MAGIC");
    // The typed constructors are as strict as the casts: each refuses a type number that belongs
    // to another record.
    EXPECT_DEATH(or_connection_new(CONN_TYPE_DIR, AF_INET), "CONN_TYPE_OR");
    EXPECT_DEATH(entry_connection_new(CONN_TYPE_EXIT, AF_INET), "CONN_TYPE_AP");
    EXPECT_DEATH(edge_connection_new(CONN_TYPE_AP, AF_INET), "CONN_TYPE_EXIT");
    connection_free(dir);
    connection_free(ap);
    connection_free(exitc);
}

TEST_F(ConnectionDeathTest, OnlySocketlessConnectionsAreLinked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
    connection_t *b = connection_new(CONN_TYPE_EXIT, AF_INET);
    /* Any descriptor number will do: the assertion fires before anything uses it. */
    a->s = 1000;
    // The pattern is a regular expression, hence the escaped parentheses. It names the end at
    // fault, so each end is tried in turn while the other has no socket.
    EXPECT_DEATH(connection_link_connections(a, b), "Assertion ! SOCKET_OK\\(conn_a->s\\) failed");
    a->s = MOX_INVALID_SOCKET;
    b->s = 1000;
    EXPECT_DEATH(connection_link_connections(a, b), "Assertion ! SOCKET_OK\\(conn_b->s\\) failed");
    b->s = MOX_INVALID_SOCKET;
    // The failed attempts happened in child processes, so neither connection here was changed.
    // Both descriptors have been reset by now, which leaves freeing nothing to close.
    EXPECT_FALSE(a->linked);
    EXPECT_FALSE(b->linked);
    connection_free(a);
    connection_free(b);
}

TEST_F(ConnectionTest, MarkingRecordsTheFirstPosition)
{
    connection_t *conn = connection_new(CONN_TYPE_CONTROL, AF_INET);
    conn->state = CONTROL_CONN_STATE_OPEN;
    // An old value that only a fresh stamp can replace, so the check after marking proves that
    // marking writes the current time.
    conn->timestamp_lastwritten = 5;
    fake_now += 42;
    connection_mark_for_close_(conn, 123, "first.cpp");
    // The field keeps the caller's line number and doubles as the flag: any value other than zero
    // means marked.
    EXPECT_EQ(123, conn->marked_for_close);
    EXPECT_STREQ("first.cpp", conn->marked_for_close_file);
    EXPECT_EQ(fake_now, conn->timestamp_lastwritten);
    EXPECT_TRUE(connection_is_on_closeable_list(conn));

    // Time moves on so that a second stamp would show. The first mark was at 1000042 and the clock
    // now reads 1000045; the timestamp must still be 1000042, just as line and file keep the first
    // caller.
    fake_now += 3;
    connection_mark_for_close_(conn, 456, "second.cpp");
    flush_logs();
    EXPECT_EQ(1, count_logged(LOG_WARN, "Duplicate call to connection_mark_for_close at "
                                        "second.cpp:456 (first at first.cpp:123)"));
    EXPECT_EQ(123, conn->marked_for_close);
    EXPECT_STREQ("first.cpp", conn->marked_for_close_file);
    EXPECT_EQ(fake_now - 3, conn->timestamp_lastwritten);
    EXPECT_FALSE(connection_in_array(conn)); /* never registered */

    /* The close pass takes an unregistered marked connection at once. */
    close_closeable_connections();
    EXPECT_FALSE(connection_is_on_closeable_list(conn));
}

TEST_F(ConnectionDeathTest, MarkingChecksItsArguments)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    connection_t *conn = connection_new(CONN_TYPE_CONTROL, AF_INET);
    conn->state = CONTROL_CONN_STATE_OPEN;
    // Zero is refused because it would read as not marked.
    EXPECT_DEATH(connection_mark_for_close_(conn, 0, "x.cpp"), "line");
    // The line must fit in 16 bits: 65536 is 1 << 16 and dies, while 65535 is accepted below and
    // must come back from the field uncut.
    EXPECT_DEATH(connection_mark_for_close_(conn, 65536, "x.cpp"), "line < 1 << 16");
    EXPECT_DEATH(connection_mark_for_close_internal_(conn, 1, nullptr), "file");
    connection_mark_for_close_(conn, 65535, "x.cpp");
    EXPECT_EQ(65535, conn->marked_for_close);
    close_closeable_connections();
}

TEST_F(ConnectionTest, OrConnectionsAreClosedThroughTheirChannel)
{
    connection_t *conn = connection_new(CONN_TYPE_OR, AF_INET);
    conn->state = OR_CONN_STATE_CONNECTING;
    conn->address = mox_strdup("192.0.2.7");
    // Only the warning is required of this call. Whether it also leaves a mark is left open, so
    // the flag is tested before marking directly, because marking twice would count as a
    // duplicate.
    connection_mark_for_close(conn);
    flush_logs();
    EXPECT_EQ(1, count_logged(LOG_WARN, "Something tried to close an or_connection_t without "
                                        "going through channels at "));
    /* The direct path marks it, as the channel code does once it has closed the channel. */
    if (!conn->marked_for_close)
        connection_mark_for_close_internal(conn);
    EXPECT_TRUE(conn->marked_for_close);
    close_closeable_connections();
}

TEST_F(ConnectionTest, CloseImmediate)
{
    /* Without a socket there is nothing to close. */
    connection_t *dir = connection_new(CONN_TYPE_DIR, AF_INET);
    dir->state = DIR_CONN_STATE_CLIENT_SENDING;
    dir->purpose = DIR_PURPOSE_MIN_;
    // With no descriptor and no link the connection counts as closed already. The call logs an
    // error but leaves the record intact, so it can still be freed normally.
    connection_close_immediate(dir);
    flush_logs();
    EXPECT_EQ(1, count_logged(LOG_ERR, "Attempt to close already-closed connection."));
    connection_free(dir);

    /* A registered socket connection loses its socket, its events and its unflushed output. */
    mox_socket_t fds[2];
    ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    connection_t *ctl = connection_new(CONN_TYPE_CONTROL, AF_UNIX);
    ctl->state = CONTROL_CONN_STATE_OPEN;
    // From here on the connection owns this end and closes it; the test closes only the other one.
    ctl->s = fds[0];
    connection_add(ctl);
    // The event loop never runs in this test, so the five bytes stay queued and can be seen to
    // vanish when the connection is closed.
    connection_write_to_buf("hello", 5, ctl);
    EXPECT_EQ(5u, ctl->outbuf_flushlen);
    EXPECT_TRUE(connection_is_writing(ctl));
    // Read just before the close, so sockets opened earlier do not disturb the comparison.
    const int before = get_n_open_sockets();
    connection_close_immediate(ctl);
    EXPECT_EQ(before - 1, get_n_open_sockets());
    EXPECT_EQ(-1, ctl->s);
    EXPECT_EQ(nullptr, ctl->read_event);
    EXPECT_EQ(nullptr, ctl->write_event);
    EXPECT_EQ(0u, ctl->outbuf_flushlen);
    EXPECT_EQ(0u, buf_datalen(ctl->outbuf));
    EXPECT_EQ(0, ctl->marked_for_close);
    // An immediate close neither marks the connection nor takes it out of the array. Marking it
    // now lets the close pass remove it, which leaves the array empty.
    connection_mark_for_close(ctl);
    close_closeable_connections();
    EXPECT_EQ(0, smartlist_len(get_connection_array()));
    (void)mox_close_socket(fds[1]);

    /* A linked connection is closed once. */
    connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
    connection_t *b = connection_new(CONN_TYPE_EXIT, AF_INET);
    a->state = DIR_CONN_STATE_CLIENT_SENDING;
    a->purpose = DIR_PURPOSE_MIN_;
    b->state = EXIT_CONN_STATE_OPEN;
    b->purpose = EXIT_PURPOSE_CONNECT;
    connection_link_connections(a, b);
    connection_add(a);
    connection_add(b);
    // Neither end has a socket, so linked_conn_is_closed is what records the close, and it makes a
    // second attempt an error.
    connection_close_immediate(a);
    EXPECT_TRUE(a->linked_conn_is_closed);
    flush_logs();
    // Drops the identical error logged for the socketless directory connection above, so the
    // single line counted below belongs to the second close.
    logged.clear();
    connection_close_immediate(a);
    flush_logs();
    EXPECT_EQ(1, count_logged(LOG_ERR, "Attempt to close already-closed connection."));
}

TEST_F(ConnectionTest, HeldOpenConnectionsExpireAfterFifteenSeconds)
{
    struct {
        int type, purpose, state;
        // The level of the message goes by type and, for directory connections, by purpose as
        // well: the server side is reported at LOG_INFO and the client side at LOG_NOTICE.
        int severity;
    } cases[] = {
        {CONN_TYPE_CONTROL, 0, CONTROL_CONN_STATE_OPEN, LOG_NOTICE},
        {CONN_TYPE_EXIT, EXIT_PURPOSE_CONNECT, EXIT_CONN_STATE_OPEN, LOG_INFO},
        {CONN_TYPE_DIR, DIR_PURPOSE_SERVER, DIR_CONN_STATE_SERVER_WRITING, LOG_INFO},
        {CONN_TYPE_DIR, DIR_PURPOSE_MIN_, DIR_CONN_STATE_CLIENT_SENDING, LOG_NOTICE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        connection_t *conn = connection_new(c.type, AF_INET);
        conn->state = (uint8_t)c.state;
        conn->purpose = (unsigned)c.purpose;
        conn->linked = 1; /* registrable without a socket */
        connection_add(conn);
        connection_mark_and_flush(conn);
        ASSERT_TRUE(conn->hold_open_until_flushed);

        // The limit is inclusive. The clock has not moved since the mark, so 14 seconds still hold
        // and the one second added below makes 15, which gives up.
        fake_now += 14;
        connection_expire_held_open();
        EXPECT_TRUE(conn->hold_open_until_flushed);

        fake_now += 1;
        flush_logs();
        // Empties the record of earlier rows, which logged the same text and would raise the count
        // above one.
        logged.clear();
        connection_expire_held_open();
        EXPECT_FALSE(conn->hold_open_until_flushed);
        flush_logs();
        EXPECT_EQ(1, count_logged(c.severity, "Giving up on marked_for_close conn that's been "
                                              "flushing for 15s"));
        // Once the hold is gone, the close pass may take the connection, and the next row starts
        // with an empty array.
        close_closeable_connections();
        EXPECT_EQ(0, smartlist_len(get_connection_array()));
    }
}

TEST_F(ConnectionTest, FreeingAStillLinkedEndRestartsThePartner)
{
    connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
    connection_t *b = connection_new(CONN_TYPE_EXIT, AF_INET);
    a->state = DIR_CONN_STATE_CLIENT_SENDING;
    a->purpose = DIR_PURPOSE_MIN_;
    b->state = EXIT_CONN_STATE_OPEN;
    b->purpose = EXIT_PURPOSE_CONNECT;
    connection_link_connections(a, b);
    connection_add(a);
    connection_add(b);
    connection_start_reading(b);
    EXPECT_FALSE(b->active_on_link); /* nothing to read yet */

    // Unregistered first, so the array does not keep a pointer to freed memory. The partner stays
    // registered and TearDown frees it.
    connection_remove(a);
    connection_free(a);
    flush_logs();
    EXPECT_EQ(1, count_logged(LOG_ERR, "Called with conn->linked_conn still set."));
    // Freeing one end while it is linked is logged as an error, but it must still clear the
    // partner's back pointer, which would otherwise dangle.
    EXPECT_EQ(nullptr, b->linked_conn);
    /* It must now read, to learn that its partner is gone. */
    EXPECT_TRUE(b->active_on_link);
}

// Fills the optional fields of several records with heap copies, since freeing releases them and a
// string literal would be an invalid pointer to free. Where a field is a list, its elements are
// allocated too, so the list and its contents must both go.
TEST_F(ConnectionTest, FreeingReleasesEveryOwnedField)
{
    control_connection_t *ctl = control_connection_new(AF_INET);
    ctl->ephemeral_onion_services = smartlist_new();
    smartlist_add(ctl->ephemeral_onion_services, mox_strdup("abcdefghijklmnop"));
    ctl->incoming_cmd = mox_strdup("GETINFO");
    ctl->safecookie_client_hash = mox_strdup("hash");
    TO_CONN(ctl)->address = mox_strdup("127.0.0.1");
    connection_free(TO_CONN(ctl));

    dir_connection_t *dir = dir_connection_new(AF_INET);
    dir->requested_resource = mox_strdup("fp/AAAA");
    dir->fingerprint_stack = smartlist_new();
    smartlist_add(dir->fingerprint_stack, mox_strdup("AAAA"));
    // Zeroed, so the fields not set here are null when the record is released.
    dir->rend_data = static_cast<rend_data_t *>(mox_malloc_zero(sizeof(rend_data_t)));
    dir->rend_data->hsdirs_fp = smartlist_new();
    smartlist_add(dir->rend_data->hsdirs_fp, mox_strdup("BBBB"));
    connection_free(TO_CONN(dir));

    entry_connection_t *ap = entry_connection_new(CONN_TYPE_AP, AF_INET);
    ap->chosen_exit_name = mox_strdup("exit");
    ap->original_dest_address = mox_strdup("example.com");
    ap->pending_optimistic_data = buf_new();
    ap->sending_optimistic_data = buf_new();
    connection_free(TO_CONN(ap));

    or_connection_t *orc = or_connection_new(CONN_TYPE_EXT_OR, AF_INET);
    orc->nickname = mox_strdup("relay");
    /* The constructor gave it an identifier in the map, which freeing removes. */
    EXPECT_NE(nullptr, orc->ext_or_conn_id);
    orc->ext_or_transport = mox_strdup("obfs");
    /* The expected client hash has its fixed length: freeing wipes it. */
    orc->ext_or_auth_correct_client_hash = static_cast<char *>(mox_malloc(EXT_OR_AUTH_HASH_LEN));
    connection_free(TO_CONN(orc));
    /* Leaks, if any, are the sanitizer's to report. */
}

TEST_F(ConnectionTest, LocalSocketListenerRemovesItsFile)
{
    char path[] = "/tmp/mox_test_listener_XXXXXX";
    // A plain file does for this test, as the listener only knows the path kept in address and
    // removes whatever is there when it is freed.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    connection_t *listener = connection_new(CONN_TYPE_CONTROL_LISTENER, AF_UNIX);
    listener->address = mox_strdup(path);
    connection_free(listener);
    struct stat st;
    // A failing stat means the name is gone. The second listener below relies on that to meet a
    // missing file.
    EXPECT_NE(0, stat(path, &st));

    /* An already vanished file is no news. */
    listener = connection_new(CONN_TYPE_AP_LISTENER, AF_UNIX);
    listener->address = mox_strdup(path);
    connection_free(listener);
    flush_logs();
    EXPECT_EQ(0, count_logged(LOG_WARN, "Could not unlink"));
}

TEST_F(ConnectionDeathTest, LocalSocketOnlyForListenersThatAllowIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    connection_t *listener = connection_new(CONN_TYPE_OR_LISTENER, AF_UNIX);
    listener->address = mox_strdup("/nonexistent/mox/socket");
    // Freeing a listener of the local family checks that its type may have one; an OR listener may
    // not, so the child dies.
    EXPECT_DEATH(connection_free(listener), "conn_listener_type_supports_af_unix");
    // With an ordinary family the address is no longer taken for a socket path, and the parent can
    // free the listener.
    listener->socket_family = AF_INET;
    connection_free(listener);
}

TEST_F(ConnectionTest, BulkMarkingSparesTheControlPort)
{
    struct {
        int type, state, purpose;
        // The second column is cumulative: it holds after both calls, so the listeners marked by
        // the first one are still marked.
        bool after_listeners, after_all;
    } cases[] = {
        {CONN_TYPE_CONTROL_LISTENER, 0, 0, false, false},
        {CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN, 0, false, false},
        {CONN_TYPE_AP_LISTENER, 0, 0, true, true},
        {CONN_TYPE_DIR_LISTENER, 0, 0, true, true},
        {CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_SENDING, DIR_PURPOSE_MIN_, false, true},
        {CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT, false, true},
    };
    std::vector<connection_t *> conns;
    for (const auto &c : cases) {
        connection_t *conn = connection_new(c.type, AF_INET);
        conn->state = (uint8_t)c.state;
        conn->purpose = (unsigned)c.purpose;
        if (c.type == CONN_TYPE_DIR || c.type == CONN_TYPE_EXIT)
            conn->linked = 1;
        else
            conn->s = 1000 + (int)conns.size(); /* never added to the base, never closed */
        connection_add(conn);
        conns.push_back(conn);
    }
    connection_mark_all_noncontrol_listeners();
    // The mark holds a line number, so it is reduced to yes or no before it is compared with the
    // table.
    for (size_t i = 0; i < conns.size(); ++i)
        EXPECT_EQ(cases[i].after_listeners, conns[i]->marked_for_close != 0) << i;
    connection_mark_all_noncontrol_connections();
    for (size_t i = 0; i < conns.size(); ++i)
        EXPECT_EQ(cases[i].after_all, conns[i]->marked_for_close != 0) << i;
    /* The fake descriptors must not be closed by the sweep. */
    for (connection_t *conn : conns)
        if (SOCKET_OK(conn->s)) {
            // Events are dropped while the descriptor is still set; after that the field is
            // cleared so the sweep finds nothing to close.
            connection_unregister_events(conn);
            conn->s = -1;
        }
    close_closeable_connections();
    // Of the six connections four were marked and swept. The control listener and the control
    // connection remain until TearDown.
    EXPECT_EQ(2, smartlist_len(get_connection_array()));
}

TEST_F(ConnectionTest, QueueingOutput)
{
    connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
    conn->state = DIR_CONN_STATE_CLIENT_SENDING;
    conn->purpose = DIR_PURPOSE_MIN_;
    conn->linked = 1;
    connection_add(conn);

    // An empty write is a no-op: it queues nothing and does not start writing either.
    connection_write_to_buf("", 0, conn);
    EXPECT_EQ(0u, conn->outbuf_flushlen);
    EXPECT_FALSE(connection_is_writing(conn));

    // Exactly the allowed amount. Ten payloads are still not too full, and the single byte added
    // afterwards crosses the limit.
    std::string cells(10 * CELL_PAYLOAD_SIZE, 'x');
    connection_write_to_buf(cells.data(), cells.size(), conn);
    EXPECT_EQ(cells.size(), conn->outbuf_flushlen);
    EXPECT_TRUE(connection_is_writing(conn));
    EXPECT_TRUE(connection_wants_to_flush(conn));
    EXPECT_FALSE(connection_outbuf_too_full(conn));
    connection_write_to_buf("y", 1, conn);
    EXPECT_TRUE(connection_outbuf_too_full(conn));

    /* A marked connection takes nothing more, unless it is held open to flush. */
    connection_mark_for_close(conn);
    // Dropped without queueing, so the buffer stays at the ten payloads plus the one "y".
    connection_write_to_buf("z", 1, conn);
    EXPECT_EQ(cells.size() + 1, buf_datalen(conn->outbuf));
    conn->hold_open_until_flushed = 1;
    connection_write_to_buf("z", 1, conn);
    // The connection is still marked, but being held open lets this byte in. The total is two
    // above the ten payloads, not three, because the first "z" was lost.
    EXPECT_EQ(cells.size() + 2, buf_datalen(conn->outbuf));
    EXPECT_EQ(cells.size() + 2, conn->outbuf_flushlen);
}

TEST_F(ConnectionTest, DispatchRefusesUnknownTypes)
{
    connection_t *bare = connection_new(10, AF_INET);
    EXPECT_EQ(-1, connection_process_inbuf(bare, 1));
    EXPECT_EQ(-1, connection_reached_eof(bare));
    bare->linked = 1;
    connection_add(bare);
    EXPECT_EQ(-1, connection_finished_flushing(bare));
    // Unlike the other three calls this one does not refuse the unknown type: it returns zero and
    // logs no error, which is why four calls give only three lines below.
    EXPECT_EQ(0, connection_flushed_some(bare));
    flush_logs();
    EXPECT_EQ(3, count_logged(LOG_ERR, "got unexpected conn type 10."));
    connection_remove(bare);
    connection_free(bare);
}

} // namespace
