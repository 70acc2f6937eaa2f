/* The connection code reaches a type's owner only through the handler table: each life-cycle
 * entry point calls its slot, and a type without handlers behaves as an idle owner would. */
#include "or/mainloop/connection_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "common/compat_socket.h"
#include "common/util.h"

#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "support/test_options.h"

namespace
{

// Names of the handler slots that ran, in call order. The recorders below do nothing except append
// here, and the tests empty it between steps so that each comparison covers one step.
std::vector<std::string> calls;

void rec_constructed(connection_t *)
{
    calls.push_back("constructed");
}
void rec_check(const connection_t *)
{
    calls.push_back("check");
}
void rec_close_for_error(connection_t *)
{
    calls.push_back("close_for_error");
}
void rec_close_for_network_off(connection_t *)
{
    calls.push_back("close_for_network_off");
}
void rec_before_free(connection_t *)
{
    calls.push_back("before_free");
}
void rec_free_fields(connection_t *)
{
    calls.push_back("free_fields");
}
void rec_free_all(void)
{
    calls.push_back("free_all");
}

/* Replaces a type's handlers for one test and puts the installed ones back. */
class HandlersOf
{
  public:
    // The current table is copied by value before connection_handlers_set runs, so the restore
    // does not depend on what the pointer from connection_handlers_get refers to afterwards.
    HandlersOf(int type, const connection_handlers_t *h)
        : type_(type), saved_(*connection_handlers_get(type))
    {
        connection_handlers_set(type, h);
    }
    // Runs when the test body's scope ends, also after a failed ASSERT. That is before TearDown,
    // so the final connection_free_all there works with the restored handlers and not the
    // recorders.
    ~HandlersOf() { connection_handlers_set(type_, &saved_); }

  private:
    int type_;
    connection_handlers_t saved_;
};

class ConnectionHandlersTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        connection_lists_init();
        calls.clear();
    }
    void TearDown() override
    {
        // Connections are swept first, then the far socket ends are closed. The near end belongs
        // to the connection through conn->s and is not in peers.
        connection_free_all();
        for (mox_socket_t s : peers)
            (void)mox_close_socket(s);
    }

    /* Registers conn on one end of a socket pair (the connection array wants a socket). */
    void add_with_socket(connection_t *conn)
    {
        mox_socket_t fds[2];
        ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        conn->s = fds[0];
        // Stored before connection_add, so TearDown still closes the far end if registering fails.
        // A failed ASSERT here leaves only this helper, and the calling test carries on.
        peers.push_back(fds[1]);
        ASSERT_EQ(0, connection_add(conn));
    }

    std::vector<mox_socket_t> peers;
};

connection_handlers_t recording_handlers()
{
    // The empty initializer leaves any slot not assigned below null.
    connection_handlers_t h = {};
    h.constructed = rec_constructed;
    h.check = rec_check;
    h.close_for_error = rec_close_for_error;
    h.close_for_network_off = rec_close_for_network_off;
    h.before_free = rec_before_free;
    h.free_fields = rec_free_fields;
    h.free_all = rec_free_all;
    return h;
}

/* A directory connection in a valid state, so that the invariant checks pass. */
dir_connection_t *new_dir_conn(void)
{
    dir_connection_t *dir_conn = dir_connection_new(AF_INET);
    dir_conn->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
    dir_conn->purpose = DIR_PURPOSE_SERVER;
    return dir_conn;
}

TEST_F(ConnectionHandlersTest, EachLifeCycleStepReachesItsSlot)
{
    const connection_handlers_t h = recording_handlers();
    HandlersOf installed(CONN_TYPE_DIR, &h);

    struct Row {
        const char *what;
        void (*step)(connection_t *conn);
        std::vector<std::string> expected;
        // False even for the mark row: the recording handler logs the call and does not set the
        // mark, which shows that marking is left to the owner once a handler is installed.
        bool marked_after;
    };
    const Row rows[] = {
        {"invariants", [](connection_t *c) { assert_connection_ok(c, 0); }, {"check"}, false},
        {"mark for close goes through the owner",
         [](connection_t *c) { connection_mark_for_close(c); },
         {"check", "close_for_error"},
         false},
        {"free", [](connection_t *c) { connection_free(c); }, {"before_free", "free_fields"},
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        dir_connection_t *dir_conn = new_dir_conn();
        // The constructed slot runs inside dir_connection_new, before new_dir_conn sets the state
        // and purpose. It must be the only entry, so leftovers from the previous row would fail
        // here.
        ASSERT_EQ(std::vector<std::string>{"constructed"}, calls);
        calls.clear();
        // The free row is recognised by its last expected entry, "free_fields". After that step
        // dir_conn dangles, so the mark check and the second free below must be skipped.
        const bool frees = row.expected.back() == "free_fields";
        row.step(dir_conn);
        EXPECT_EQ(row.expected, calls);
        if (!frees) {
            EXPECT_EQ(row.marked_after, dir_conn->marked_for_close != 0);
            calls.clear();
            connection_free(dir_conn);
        }
        // Drops the entries logged by the clean-up free above, so the next row starts from an
        // empty log.
        calls.clear();
    }
}

TEST_F(ConnectionHandlersTest, NetworkOffAndFreeAllReachTheOwner)
{
    const connection_handlers_t h = recording_handlers();
    HandlersOf installed(CONN_TYPE_DIR, &h);
    dir_connection_t *dir_conn = new_dir_conn();
    add_with_socket(dir_conn);
    calls.clear();

    connection_mark_all_noncontrol_connections();
    // One entry and no mark: the network-off sweep hands the connection to its owner and leaves
    // marked_for_close alone, as the recorder does not set it.
    EXPECT_EQ(std::vector<std::string>{"close_for_network_off"}, calls);
    EXPECT_EQ(0, dir_conn->marked_for_close);

    calls.clear();
    connection_free_all();
    // Guards front() below, which is undefined on an empty vector. From the sweep on, dir_conn is
    // freed and must not be read.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("free_all", calls.front());
    EXPECT_EQ(1, (int)std::count(calls.begin(), calls.end(), "free_all"));
    /* The sweep releases records without connection_free's unregistering step. */
    EXPECT_EQ(0, (int)std::count(calls.begin(), calls.end(), "before_free"));
    EXPECT_EQ(1, (int)std::count(calls.begin(), calls.end(), "free_fields"));
}

/* A link type with no owner installed: closing marks it here, as for any other type. */
TEST_F(ConnectionHandlersTest, WithoutHandlersALinkIsMarkedHere)
{
    // A null table removes the owner, so both rows below must end with marked_for_close set, where
    // the recording handlers left it at 0.
    HandlersOf none(CONN_TYPE_OR, nullptr);
    struct Row {
        const char *what;
        void (*close)(connection_t *conn);
    };
    const Row rows[] = {
        {"mark for close", [](connection_t *c) { connection_mark_for_close(c); }},
        {"network off", [](connection_t *) { connection_mark_all_noncontrol_connections(); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        or_connection_t *or_conn = or_connection_new(CONN_TYPE_OR, AF_INET);
        or_conn->state = OR_CONN_STATE_CONNECTING;
        or_conn->address = mox_strdup("192.0.2.1");
        add_with_socket(or_conn);
        // The network-off row ignores its argument and sweeps the registered connections, so
        // or_conn has to be in the array before this call.
        row.close(or_conn);
        EXPECT_NE(0, or_conn->marked_for_close);
        connection_free_all();
        // The sweep above released or_conn, and the next row registers a new connection, so the
        // lists are set up again first.
        connection_lists_init();
    }
}

} // namespace
