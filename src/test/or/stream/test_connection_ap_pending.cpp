/*
 * Drives the list of client streams that wait for a circuit, with a fake attach step in place of
 * the real circuit layer. A test marks streams as pending, runs an attach pass, and then looks at
 * which streams were offered, what is still listed, which warnings were logged and what bytes the
 * client got. The fake step reads its verdict from one file-level variable and records its calls
 * in another, so both are reset before each test. Later tests cover closing a stream that has no
 * circuit, the hook for streams with service data, and internal streams linked to a directory
 * connection.
 */
#define CONNECTION_AP_PENDING_PRIVATE
#include "or/stream/connection_ap_pending.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <cstring>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/compat_socket.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/connection_edge.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"
#include "support/client_stream.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"

namespace
{

using bytes = std::string;

/* What the fake circuit layer does with each stream the attach pass offers it. */
enum class verdict { wait, requeue, refuse, attach };
// Kept at file level because the attach function receives nothing but the stream. Entries stay in
// call order, so a test can check the order of a pass as well as its size.
std::vector<entry_connection_t *> offered;
verdict next_verdict = verdict::wait;

// Stands in for the real attach attempt. The return value steers the pass: 0 leaves the stream
// waiting, 1 takes it off the list as attached, and -1 makes the pass close it.
int fake_attach(entry_connection_t *conn)
{
    offered.push_back(conn);
    switch (next_verdict) {
    case verdict::wait:
        return 0;
    case verdict::requeue:
        // Marks the stream while its own attempt is still running. The pass has to cope with this
        // without a double-add warning and without offering the stream again in the same pass.
        connection_ap_mark_as_pending_circuit(conn);
        return 0;
    case verdict::refuse:
        return -1;
    case verdict::attach:
        // The state has to leave circuit_wait before 1 is returned, since a stream reported as
        // attached is no longer waiting for a circuit.
        ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_CONNECT_WAIT;
        return 1;
    }
    // Each enumerator returns inside the switch, so control gets here only if the variable holds
    // some other value, which then counts as a refusal.
    return -1;
}

class ConnectionApPending : public ::testing::Test
{
  protected:
    // Passed by pointer to the helper that makes streams and again to the one that tears them
    // down, so it must outlive the streams of a test.
    std::vector<mox_socket_t> peers;

    void SetUp() override
    {
        fake_channel_test_setup();
        connection_lists_init();
        get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
        // The recorded calls and the verdict outlive a single test, so leftovers from the previous
        // one would spoil the counts.
        offered.clear();
        next_verdict = verdict::wait;
        connection_ap_set_attach_for_testing(fake_attach);
    }
    void TearDown() override
    {
        // The attach override and the hooks are global state. They are removed before the streams
        // are torn down, so nothing in the teardown can call back into this test code.
        connection_ap_set_attach_for_testing(nullptr);
        connection_ap_pending_set_hooks(nullptr);
        client_stream_teardown(&peers);
        connection_edge_free_all();
    }

    // The new stream is already in circuit_wait but is not on the pending list. A test must mark
    // it, or leave it out on purpose as the rescan test does.
    entry_connection_t *stream(uint8_t command = SOCKS_CMD_CONNECT)
    {
        return client_stream_new(&peers, AP_CONN_STATE_CIRCUIT_WAIT, command);
    }
    static bytes written(entry_connection_t *e)
    {
        return client_stream_written(e);
    }
    // The list does not exist until something has been added, so a null pointer counts as length
    // zero.
    static int pending_len()
    {
        const smartlist_t *sl = connection_ap_pending_list_for_testing();
        return sl ? smartlist_len(sl) : 0;
    }
};

TEST_F(ConnectionApPending, APassRunsOnlyForNewStreamsOrWhenRetrying)
{
    connection_ap_attach_pending(1); /* no list yet */
    EXPECT_TRUE(offered.empty());
    entry_connection_t *conn = stream();
    connection_ap_mark_as_pending_circuit(conn);
    connection_ap_attach_pending(0);
    EXPECT_EQ(1u, offered.size());
    /* Still waiting, but nothing is new: a pass without retry does nothing. */
    connection_ap_attach_pending(0);
    // The stream is still listed, yet the count stays at 1: the first pass used up the note that
    // something new had arrived. Passing 1 below overrides that and raises the count to 2.
    EXPECT_EQ(1u, offered.size());
    connection_ap_attach_pending(1);
    EXPECT_EQ(2u, offered.size());
    EXPECT_TRUE(connection_ap_is_pending_for_testing(conn));
}

TEST_F(ConnectionApPending, ADoubleAddWarnsTwiceAndKeepsOneEntry)
{
    entry_connection_t *conn = stream();
    // The underscore form takes the file and line as arguments, so the test can invent two call
    // sites and look for both in the log.
    connection_ap_mark_as_pending_circuit_(conn, "first.cpp", 10);
    // Capture starts after the first add, so the warnings counted below come from the second one
    // alone.
    log_capture logs;
    connection_ap_mark_as_pending_circuit_(conn, "second.cpp", 20);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "already contains"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "(Called from second.cpp:20.)"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "(Previously called from first.cpp:10.)"));
    EXPECT_EQ(1, pending_len());
    // The rejected second add must not overwrite the stored call site, or a later warning would
    // name the wrong caller.
    EXPECT_STREQ("first.cpp", conn->marked_pending_circ_file);
}

TEST_F(ConnectionApPending, APassDropsClosedMovedAndForeignEntries)
{
    entry_connection_t *closed = stream();
    entry_connection_t *moved = stream();
    entry_connection_t *good = stream();
    for (entry_connection_t *e : {closed, moved, good})
        connection_ap_mark_as_pending_circuit(e);
    // Closed while listed. It has to vanish without the wrong-state warning, which is expected
    // once below and belongs to the moved stream.
    connection_mark_unattached_ap(closed, END_STREAM_REASON_MISC);
    ENTRY_TO_CONN(moved)->state = AP_CONN_STATE_CONNECT_WAIT;
    /* A record of another kind on the list: it is never read as a stream. */
    connection_t *foreign = connection_new(CONN_TYPE_DIR, AF_INET);
    // Goes round the marking function, which takes streams only. The three marks above are what
    // make the pass run with a retry argument of 0.
    smartlist_add(const_cast<smartlist_t *>(connection_ap_pending_list_for_testing()), foreign);

    log_capture logs;
    connection_ap_attach_pending(0);
    EXPECT_EQ(std::vector<entry_connection_t *>{good}, offered);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "is no longer in circuit_wait. Its current state is"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "has impossible magic value"));
    EXPECT_EQ(1, pending_len());
    EXPECT_TRUE(connection_ap_is_pending_for_testing(good));
    // Dropping an entry also clears the call site stored on the stream, so the stream no longer
    // looks listed.
    EXPECT_EQ(nullptr, closed->marked_pending_circ_file);
    EXPECT_EQ(nullptr, moved->marked_pending_circ_file);
    // This connection was never registered, so the test frees it itself, and only after the pass
    // has dropped the pointer from the list.
    connection_free(foreign);
}

// Runs two streams through one pass per verdict. With two entries, a pass that skips or repeats a
// neighbour while the list changes under it would show up in the recorded order.
TEST_F(ConnectionApPending, EachStreamIsOfferedOncePerPassWhateverTheAttemptDoes)
{
    struct {
        verdict v;
        bool still_pending;
        bool closed;
    } cases[] = {
        {verdict::wait, true, false},
        {verdict::requeue, true, false}, /* queued again by the attempt itself: once on the list */
        {verdict::refuse, false, true},
        {verdict::attach, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.v));
        offered.clear();
        next_verdict = c.v;
        entry_connection_t *a = stream();
        entry_connection_t *b = stream();
        connection_ap_mark_as_pending_circuit(a);
        connection_ap_mark_as_pending_circuit(b);
        log_capture logs;
        connection_ap_attach_pending(0);
        // Compares order and number at once. In the requeue case a pass that walked the live list
        // could meet a again after b, giving more than two entries.
        EXPECT_EQ((std::vector<entry_connection_t *>{a, b}), offered);
        EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "already contains"));
        EXPECT_EQ(c.still_pending ? 2 : 0, pending_len());
        for (entry_connection_t *e : {a, b}) {
            EXPECT_EQ(c.closed, (bool)ENTRY_TO_CONN(e)->marked_for_close);
            if (c.closed) {
                EXPECT_EQ(END_STREAM_REASON_CANT_ATTACH, ENTRY_TO_EDGE_CONN(e)->end_reason);
            }
            // Streams that wait or were requeued are still listed here. Taking them off keeps them
            // out of the next case's pass and its expected length of 2 or 0.
            connection_ap_mark_as_non_pending_circuit(e);
            // A refused stream was already closed by the pass, and closing it again would report a
            // double mark.
            if (!ENTRY_TO_CONN(e)->marked_for_close)
                connection_mark_unattached_ap(e, END_STREAM_REASON_MISC);
        }
        /* Nothing was added since: the next pass without retry does nothing. */
        offered.clear();
        connection_ap_attach_pending(0);
        EXPECT_TRUE(offered.empty());
    }
}

TEST_F(ConnectionApPending, RescanRequeuesWaitingStreamsMissingFromTheList)
{
    entry_connection_t *listed = stream();
    entry_connection_t *missing = stream();
    entry_connection_t *other = stream();
    // Not waiting for a circuit, so the rescan must leave it alone even though it is off the list
    // just like the missing one.
    ENTRY_TO_CONN(other)->state = AP_CONN_STATE_CONNECT_WAIT;
    connection_ap_mark_as_pending_circuit(listed);
    // Uses up the new-stream note for the listed stream. If the rescan offers it again, that is
    // because the rescan retries waiting streams.
    connection_ap_attach_pending(0);
    offered.clear();
    log_capture logs;
    connection_ap_rescan_and_attach_pending();
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "that was supposed to be in pending_entry_connections"));
    // The listed stream keeps its place, and the one that was found missing is added behind it and
    // offered in the same call.
    EXPECT_EQ((std::vector<entry_connection_t *>{listed, missing}), offered);
    EXPECT_TRUE(connection_ap_is_pending_for_testing(missing));
    EXPECT_FALSE(connection_ap_is_pending_for_testing(other));
}

TEST_F(ConnectionApPending, AnUnattachedCloseAnswersExactlyOnce)
{
    // Version 5, code 6, a reserved zero, address type 1, then four address and two port bytes: 10
    // in all. The length is given because the zeros would otherwise end the string early.
    const bytes socks5_ttl_expired("\x05\x06\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    // Failed lookups use code 4 and address type 0, whatever the end reason was. All rows close
    // with a timeout, so the command alone makes the difference.
    const bytes socks5_resolve_failed("\x05\x04\x00\x00\x00\x00\x00\x00\x00\x00", 10);
    struct {
        uint8_t command;
        bool answered_before;
        bytes want;
    } cases[] = {
        {SOCKS_CMD_CONNECT, false, socks5_ttl_expired},
        {SOCKS_CMD_RESOLVE, false, socks5_resolve_failed},
        {SOCKS_CMD_RESOLVE_PTR, false, socks5_resolve_failed},
        {SOCKS_CMD_CONNECT, true, bytes()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        entry_connection_t *conn = stream(c.command);
        // In the last row the stream counts as answered before the close, so no bytes may be
        // written.
        conn->socks_request->has_finished = c.answered_before;
        connection_ap_mark_as_pending_circuit(conn);
        connection_mark_unattached_ap(conn, END_STREAM_REASON_TIMEOUT);
        /* A second close reports the double mark and answers nothing more. */
        log_capture logs;
        connection_mark_unattached_ap(conn, END_STREAM_REASON_MISC);
        EXPECT_EQ(c.want, written(conn));
        EXPECT_TRUE(conn->socks_request->has_finished);
        EXPECT_TRUE(ENTRY_TO_EDGE_CONN(conn)->edge_has_sent_end);
        // The second close passes another reason, but the first one recorded must stand.
        EXPECT_EQ(END_STREAM_REASON_TIMEOUT, ENTRY_TO_EDGE_CONN(conn)->end_reason);
        EXPECT_TRUE(ENTRY_TO_CONN(conn)->marked_for_close);
        // Without this the socket could be closed while the reply is still in the output buffer.
        EXPECT_TRUE(ENTRY_TO_CONN(conn)->hold_open_until_flushed);
        // The close checks for an earlier answer itself and does not lean on the reply function to
        // refuse a second one.
        EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "duplicate calls"));
    }
}

TEST_F(ConnectionApPending, AReasonClaimingAnAnswerThatWasNotSentIsABugButAnswersAnyway)
{
    entry_connection_t *conn = stream();
    log_capture logs;
    connection_mark_unattached_ap(conn, END_STREAM_REASON_MISC |
                                            END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "sending two socks replies?"));
    // The flag is contradicted by the stream, which was never answered, so the client still gets a
    // full 10-byte reply.
    EXPECT_EQ(10u, written(conn).size());
}

const rend_data_t *noted_rend = nullptr;
void note_attempt_ended(const rend_data_t *rend_data)
{
    noted_rend = rend_data;
}

TEST_F(ConnectionApPending, OnionStreamsTellTheServiceClientTheirAttemptEnded)
{
    // Static because the installed pointer stays in use until TearDown removes it, after the
    // locals of the test body are gone.
    static const connection_ap_pending_hooks_t hooks = {note_attempt_ended};
    entry_connection_t *plain = stream();
    entry_connection_t *onion = stream();
    // Having this record is what sets the two streams apart. A zeroed one will do, since the check
    // below compares the pointer and not the contents.
    ENTRY_TO_EDGE_CONN(onion)->rend_data =
        static_cast<rend_data_t *>(mox_malloc_zero(sizeof(rend_data_t)));
    noted_rend = nullptr;
    connection_mark_unattached_ap(plain, END_STREAM_REASON_MISC); /* no hook installed yet */
    connection_ap_pending_set_hooks(&hooks);
    connection_mark_unattached_ap(plain, END_STREAM_REASON_MISC);
    EXPECT_EQ(nullptr, noted_rend);
    connection_mark_unattached_ap(onion, END_STREAM_REASON_MISC);
    EXPECT_EQ(ENTRY_TO_EDGE_CONN(onion)->rend_data, noted_rend);
}

TEST_F(ConnectionApPending, ALinkedStreamIsAnInternalConnectWaitingForACircuit)
{
    struct {
        int use_begindir, want_onehop;
        const char *exit_name;
        const char *log;
    } cases[] = {
        {1, 1, "$5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A", "Making internal direct tunnel"},
        {0, 0, nullptr, "Making internal anonymized tunnel"},
    };
    // The letter Z is byte 0x5A, so the 20-byte digest turns into a dollar sign and 40 hex digits.
    // The second row passes the same digest but expects no chosen exit.
    const char digest[DIGEST_LEN + 1] = "ZZZZZZZZZZZZZZZZZZZZ";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        connection_t *partner = TO_CONN(dir_connection_new(AF_INET));
        char address[] = "192.0.2.5";
        log_capture logs;
        entry_connection_t *conn = connection_ap_make_link(partner, address, 9030, digest, 7, 0x12,
                                                           c.use_begindir, c.want_onehop);
        ASSERT_NE(nullptr, conn);
        connection_t *base = ENTRY_TO_CONN(conn);
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, c.log));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, "application connection created and linked."));
        // The stream skips the SOCKS exchange: on return it is already registered, waiting and on
        // the pending list.
        EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, base->state);
        EXPECT_TRUE(connection_in_array(base));
        EXPECT_TRUE(connection_ap_is_pending_for_testing(conn));
        EXPECT_TRUE(base->linked);
        EXPECT_EQ(partner, base->linked_conn);
        EXPECT_EQ(base, partner->linked_conn);
        EXPECT_STREQ("(Mox_internal)", base->address);
        // No client socket stands behind the stream, so its own address is null and its port 0.
        // The real target sits in the request checked below.
        EXPECT_TRUE(mox_addr_is_null(&base->addr));
        EXPECT_EQ(0, base->port);
        const socks_request_t *req = conn->socks_request;
        // Version 0 means there is no SOCKS client to answer; a connect reply for such a stream
        // writes no bytes.
        EXPECT_EQ(0, req->socks_version);
        EXPECT_EQ(SOCKS_CMD_CONNECT, req->command);
        EXPECT_EQ(CONN_TYPE_DIR_LISTENER, req->listener_type);
        EXPECT_STREQ("192.0.2.5", req->address);
        EXPECT_EQ(9030, req->port);
        EXPECT_FALSE(req->has_finished);
        EXPECT_STREQ("192.0.2.5", conn->original_dest_address);
        EXPECT_EQ(7, conn->entry_cfg.session_group);
        EXPECT_EQ(0x12, conn->entry_cfg.isolation_flags);
        EXPECT_EQ(c.use_begindir, (int)conn->use_begindir);
        EXPECT_EQ(c.want_onehop, (int)conn->want_onehop);
        if (c.exit_name) {
            EXPECT_STREQ(c.exit_name, conn->chosen_exit_name);
        } else {
            EXPECT_EQ(nullptr, conn->chosen_exit_name);
        }
        /* Unlinked before the sweep, which frees registered connections only. */
        connection_ap_mark_as_non_pending_circuit(conn);
        partner->linked_conn = nullptr;
        base->linked_conn = nullptr;
        // The partner is not registered, so it is freed by hand. The stream itself is in the
        // connection array and is left to TearDown.
        connection_free(partner);
    }
}

} // namespace
