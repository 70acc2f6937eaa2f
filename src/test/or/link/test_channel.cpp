/*
 * Checks the channel layer through its own entry points: the state tables, the lists and identity
 * map that track channels, the listener queue, and the choice between channels to one relay. Most
 * tests create fake channels, whose embedded base_ is the channel_t under test, then drive them
 * with channel_* calls and read its fields directly. A channel normally goes from new to open,
 * then closing, then channel_closed, then cleanup, and several tests stop partway to look at the
 * lists. Those lists and the map are global and the expected counts are absolute, so setup and
 * teardown must surround each test that makes channels.
 */
#define CHANNEL_PRIVATE
#define CHANNEL_CELLS_PRIVATE
#include "or/link/channel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/smartlist.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/extend_info_st.h"
#include "or/link/channeltls.h"
#include "or/link/scheduler.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"

namespace
{

class ChannelTest : public ::testing::Test
{
  protected:
    void SetUp() override { fake_channel_test_setup(); }
    void TearDown() override { fake_channel_test_teardown(); }

    // Only the first character of digest_byte is read; it is repeated over the whole digest, so
    // "A" gives a digest of all 'A' bytes and two calls with the same letter give two channels to
    // one identity. With nullptr no digest is set. Callers don't free the result.
    static fake_channel_t *open_channel(const char *digest_byte = nullptr)
    {
        fake_channel_t *f = fake_channel_new();
        if (digest_byte) {
            char digest[DIGEST_LEN];
            memset(digest, *digest_byte, sizeof(digest));
            channel_set_identity_digest(&f->base_, digest);
        }
        fake_channel_open(f);
        return f;
    }
    // The list getters may return null instead of an empty list, and both count as zero here.
    static int list_len(smartlist_t *sl) { return sl ? smartlist_len(sl) : 0; }
};

TEST(ChannelStates, TransitionMatrix)
{
    /* Rows: from CLOSED, OPENING, OPEN, MAINT, CLOSING, ERROR; columns: to the same. */
    const int allowed[6][6] = {
        {0, 1, 0, 0, 0, 0}, /* CLOSED */
        {0, 0, 1, 0, 1, 1}, /* OPENING: not straight to MAINT */
        {0, 0, 0, 1, 1, 1}, /* OPEN */
        {0, 0, 1, 0, 1, 1}, /* MAINT */
        {1, 0, 0, 0, 0, 1}, /* CLOSING */
        {0, 0, 0, 0, 0, 0}, /* ERROR */
    };
    // The loops walk all 36 pairs, so a move that becomes allowed by mistake fails just as one
    // that is lost. The table is indexed by the raw state numbers, so renumbering the states means
    // reordering its rows and columns.
    for (int from = 0; from < 6; ++from)
        for (int to = 0; to < 6; ++to)
            EXPECT_EQ(allowed[from][to], channel_state_can_transition(from, to))
                << from << " -> " << to;
    // 6 is one past the last state, so this checks that an out-of-range source is refused, while 5
    // and 6 below mark the two sides of the validity limit.
    EXPECT_FALSE(channel_state_can_transition(6, 0));
    EXPECT_TRUE(channel_state_is_valid(5));
    EXPECT_FALSE(channel_state_is_valid(6));

    // State 0 can be entered only from state 2, so a listener in state 1 has to pass through 2 to
    // get there. State 3 has no way out.
    const int listener_allowed[4][4] = {
        {0, 1, 0, 0},
        {0, 0, 1, 1},
        {1, 0, 0, 1},
        {0, 0, 0, 0},
    };
    for (int from = 0; from < 4; ++from)
        for (int to = 0; to < 4; ++to)
            EXPECT_EQ(listener_allowed[from][to], channel_listener_state_can_transition(from, to))
                << from << " -> " << to;
    EXPECT_FALSE(channel_listener_state_is_valid(4));
}

TEST(ChannelStates, Names)
{
    struct {
        int state;
        const char *name;
    } cases[] = {
        {0, "closed"},
        {1, "opening"},
        {2, "open"},
        {3, "temporarily suspended for maintenance"},
        {4, "closing"},
        {5, "channel error"},
        {6, "unknown or invalid channel state"},
        {-1, "unknown or invalid channel state"},
    };
    // The last two cases lie just outside the range at each end: 6 and -1 must both give the
    // fallback text instead of reading past a table.
    for (const auto &c : cases)
        EXPECT_STREQ(c.name, channel_state_to_string(c.state));
    EXPECT_STREQ("listening", channel_listener_state_to_string(1));
    EXPECT_STREQ("channel listener error", channel_listener_state_to_string(3));
    EXPECT_STREQ("unknown or invalid channel listener state", channel_listener_state_to_string(4));
}

TEST_F(ChannelTest, LifecycleKeepsTheListsAndTheIdentityMap)
{
    // This channel stays unopened and without a digest for the whole test. It explains the counts
    // below: 2 channels while chan is live, 1 once chan has gone, and an empty identity map at the
    // end although one channel remains. Ids are handed out consecutively, hence first_id + 1.
    const uint64_t first_id = fake_channel_new()->base_.global_identifier;
    fake_channel_t *f = open_channel("A");
    channel_t *chan = &f->base_;
    EXPECT_EQ(first_id + 1, chan->global_identifier);
    EXPECT_EQ(2, list_len(channel_get_all_channels_for_testing()));
    EXPECT_EQ(2, list_len(channel_get_active_channels_for_testing()));
    EXPECT_TRUE(chan->has_been_open);
    char digest[DIGEST_LEN];
    memset(digest, 'A', sizeof(digest));
    EXPECT_EQ(chan, channel_find_by_remote_digest(digest));
    EXPECT_EQ(chan, channel_find_by_global_id(chan->global_identifier));

    /* Closing twice, by any path, changes nothing the second time; only the request from
     * above calls the transport. */
    channel_mark_for_close(chan);
    EXPECT_EQ(CHANNEL_STATE_CLOSING, chan->state);
    EXPECT_EQ(1, f->close_calls);
    channel_close_for_error(chan);
    channel_close_from_lower_layer(chan);
    channel_mark_for_close(chan);
    EXPECT_EQ(1, f->close_calls);
    // The first reason sticks: the later error and lower-layer closes do not overwrite it. That
    // matters because channel_closed picks the final state from this reason.
    EXPECT_EQ(CHANNEL_CLOSE_REQUESTED, chan->reason_for_closing);
    /* Condemned channels leave the identity map. */
    EXPECT_EQ(nullptr, channel_find_by_remote_digest(digest));

    // channel_closed completes the close: chan moves from the active list to the finished list but
    // remains registered, so its fields can still be read here.
    channel_closed(chan);
    EXPECT_EQ(CHANNEL_STATE_CLOSED, chan->state);
    EXPECT_EQ(1, list_len(channel_get_finished_channels_for_testing()));
    EXPECT_EQ(1, list_len(channel_get_active_channels_for_testing()));

    // Cleanup takes finished channels out of the lists, so chan must not be used after this call.
    channel_run_cleanup();
    EXPECT_EQ(0, list_len(channel_get_finished_channels_for_testing()));
    EXPECT_EQ(1, list_len(channel_get_all_channels_for_testing()));
    EXPECT_EQ(0u, channel_identity_map_size_for_testing());
}

TEST_F(ChannelTest, CloseReasonsDecideTheFinalState)
{
    // Each row pairs a way of closing with the reason it records and the state that reason leads
    // to. Only the error path ends in ERROR; the other two end in CLOSED.
    struct {
        void (*close)(channel_t *);
        channel_state_t final_state;
        channel_close_reason_t reason;
    } cases[] = {
        {channel_mark_for_close, CHANNEL_STATE_CLOSED, CHANNEL_CLOSE_REQUESTED},
        {channel_close_from_lower_layer, CHANNEL_STATE_CLOSED, CHANNEL_CLOSE_FROM_BELOW},
        {channel_close_for_error, CHANNEL_STATE_ERROR, CHANNEL_CLOSE_FOR_ERROR},
    };
    // The channels are closed straight from OPENING, which the transition table allows. All three
    // finished channels are left in place until the single cleanup after the loop, which has to
    // remove them together.
    for (const auto &c : cases) {
        fake_channel_t *f = fake_channel_new();
        c.close(&f->base_);
        EXPECT_EQ(CHANNEL_STATE_CLOSING, f->base_.state);
        EXPECT_EQ(c.reason, f->base_.reason_for_closing);
        channel_closed(&f->base_);
        EXPECT_EQ(c.final_state, f->base_.state);
        channel_closed(&f->base_); /* already finished: nothing */
        EXPECT_EQ(c.final_state, f->base_.state);
    }
    channel_run_cleanup();
    EXPECT_EQ(0, list_len(channel_get_all_channels_for_testing()));
}

/* A link that never opened has failed the circuits waiting for its relay; one that had been open
 * leaves them waiting for the next link to open. */
TEST_F(ChannelTest, OnlyAChannelThatNeverOpenedFailsTheCircuitsWaitingForIt)
{
    fake_channel_t *had_been_open = open_channel("W");
    // The circuit arrives over a separate channel, so closing either of the 'W' channels can
    // affect it only through the hop it is waiting for, not through its previous hop.
    fake_channel_t *prev = fake_channel_new_open();
    or_circuit_t *waiting = fake_relay_circuit(prev, 5);
    char digest[DIGEST_LEN];
    memset(digest, 'W', sizeof(digest));
    mox_addr_t addr;
    ASSERT_EQ(AF_INET, mox_addr_parse(&addr, "192.0.2.7"));
    // The next hop carries the same digest as had_been_open, and later never_open, which makes
    // this circuit one that waits for their relay.
    waiting->n_hop = extend_info_new("waited", digest, nullptr, nullptr, &addr, 9001);
    circuit_set_state(waiting, CIRCUIT_STATE_CHAN_WAIT);

    channel_mark_for_close(&had_been_open->base_);
    channel_closed(&had_been_open->base_);
    EXPECT_FALSE(waiting->marked_for_close);
    EXPECT_EQ(CIRCUIT_STATE_CHAN_WAIT, waiting->state);

    fake_channel_t *never_open = fake_channel_new();
    // The digest is set before the close so that the channel already stands for the awaited relay
    // when it fails. Without it, nothing would connect this channel with the waiting circuit.
    channel_set_identity_digest(&never_open->base_, digest);
    channel_close_from_lower_layer(&never_open->base_);
    channel_closed(&never_open->base_);
    EXPECT_TRUE(waiting->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_CHANNEL_CLOSED, waiting->marked_for_close_reason);
}

TEST_F(ChannelTest, RegisteredWhileClosingStaysOutOfTheIdentityMap)
{
    fake_channel_t *f = fake_channel_new();
    channel_t *chan = &f->base_;
    // A new fake channel is already registered, so it is taken out first. The state, reason and
    // digest are then written directly, which skips the transition check and the map update and
    // leaves channel_register to decide where a closing channel belongs.
    channel_unregister(chan);
    chan->state = CHANNEL_STATE_CLOSING;
    chan->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
    memset(chan->identity_digest, 'C', DIGEST_LEN);
    channel_register(chan);
    EXPECT_EQ(1, list_len(channel_get_active_channels_for_testing()));
    EXPECT_EQ(nullptr, channel_find_by_remote_digest(chan->identity_digest));
    EXPECT_EQ(0u, channel_identity_map_size_for_testing());
}

TEST_F(ChannelTest, IdentityMapListsNewestFirstAndFollowsChanges)
{
    fake_channel_t *a = open_channel("D");
    fake_channel_t *b = open_channel("D");
    char d[DIGEST_LEN], e[DIGEST_LEN];
    memset(d, 'D', sizeof(d));
    memset(e, 'E', sizeof(e));
    // b got its digest after a, so it heads the list for 'D' and the chain runs b, a, null. The
    // map size counts identities, not channels, which is why two channels give 1.
    EXPECT_EQ(&b->base_, channel_find_by_remote_digest(d));
    EXPECT_EQ(&a->base_, channel_next_with_digest(&b->base_));
    EXPECT_EQ(nullptr, channel_next_with_digest(&a->base_));
    EXPECT_EQ(1u, channel_identity_map_size_for_testing());

    /* A new digest moves an open channel to the other list. */
    channel_set_remote_end(&b->base_, e, "bob");
    EXPECT_STREQ("bob", b->base_.nickname);
    EXPECT_EQ(&a->base_, channel_find_by_remote_digest(d));
    EXPECT_EQ(nullptr, channel_next_with_digest(&a->base_));
    EXPECT_EQ(&b->base_, channel_find_by_remote_digest(e));
    EXPECT_EQ(2u, channel_identity_map_size_for_testing());

    /* The last channel of an identity takes its entry with it. */
    channel_clear_identity_digest(&a->base_);
    EXPECT_EQ(nullptr, channel_find_by_remote_digest(d));
    EXPECT_EQ(1u, channel_identity_map_size_for_testing());
    EXPECT_EQ(0, channel_identity_map_check_for_testing());

    /* On a closing channel only the stored digest changes. */
    channel_mark_for_close(&a->base_);
    // a is now closing, so the lookup for e must still find b alone, even though a stores the same
    // digest.
    channel_set_identity_digest(&a->base_, e);
    EXPECT_EQ(&b->base_, channel_find_by_remote_digest(e));
    EXPECT_EQ(nullptr, channel_next_with_digest(&b->base_));
    EXPECT_EQ(0, memcmp(a->base_.identity_digest, e, DIGEST_LEN));
    // Clearing the remote end drops both the nickname and the digest. b was the last channel
    // listed under any identity, so the map ends up empty.
    channel_clear_remote_end(&b->base_);
    EXPECT_EQ(nullptr, b->base_.nickname);
    EXPECT_EQ(0u, channel_identity_map_size_for_testing());
}

TEST_F(ChannelTest, ManyIdentitiesGrowTheMapAtHalfLoad)
{
    char digest[DIGEST_LEN];
    // The digests differ only in the bytes copied from i, giving 200 separate identities. The
    // channels are never opened, which also shows that an identity is mapped while its channel is
    // still OPENING.
    for (int i = 0; i < 200; ++i) {
        fake_channel_t *f = fake_channel_new();
        memset(digest, 0, sizeof(digest));
        memcpy(digest, &i, sizeof(i));
        digest[DIGEST_LEN - 1] = 1;
        channel_set_identity_digest(&f->base_, digest);
    }
    EXPECT_EQ(200u, channel_identity_map_size_for_testing());
    EXPECT_EQ(0, channel_identity_map_check_for_testing());
    // The digests are rebuilt from i and looked up again, so an entry lost or misplaced while the
    // map grew shows up here with its index.
    for (int i = 0; i < 200; ++i) {
        memset(digest, 0, sizeof(digest));
        memcpy(digest, &i, sizeof(i));
        digest[DIGEST_LEN - 1] = 1;
        ASSERT_NE(nullptr, channel_find_by_remote_digest(digest)) << i;
    }
}

TEST_F(ChannelTest, RemovingAnUnknownDigestIsABug)
{
    fake_channel_t *f = open_channel("F");
    /* Changing the stored digest behind the map's back: the removal finds no entry. */
    memset(f->base_.identity_digest, 'G', DIGEST_LEN);
    // The capture has to exist before the call whose warning it counts.
    log_capture logs;
    channel_clear_identity_digest(&f->base_);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "couldn't find any with that digest"));
    // Removal looks up the digest stored in the channel, while the map still files the channel
    // under 'F'. Putting 'F' back makes the two agree, so the second clear can find the entry.
    memset(f->base_.identity_digest, 'F', DIGEST_LEN);
    channel_clear_identity_digest(&f->base_); /* the real entry goes now */
    EXPECT_EQ(0u, channel_identity_map_size_for_testing());
}

TEST_F(ChannelTest, MaintKeepsTheQueueEstimate)
{
    fake_channel_t *f = fake_channel_new();
    channel_t *chan = &f->base_;
    chan->bytes_in_queue = 1000;
    // The estimate is a global total, so the test compares against its value before opening
    // instead of against zero. The 1000 bytes are already set on the channel but are not counted
    // until it opens.
    const uint64_t before = channel_get_global_queue_estimate();
    fake_channel_open(f);
    EXPECT_EQ(before + 1000, channel_get_global_queue_estimate());
    channel_change_state(chan, CHANNEL_STATE_MAINT);
    channel_change_state(chan, CHANNEL_STATE_OPEN);
    // Coming back from MAINT must not add the bytes again; if every entry into OPEN counted them,
    // this would read before + 2000.
    EXPECT_EQ(before + 1000, channel_get_global_queue_estimate());
    // The reason must be in place before the move, because entering CLOSING without one is a fatal
    // assertion.
    chan->reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
    channel_change_state(chan, CHANNEL_STATE_CLOSING);
    EXPECT_EQ(before, channel_get_global_queue_estimate());
    chan->bytes_in_queue = 0;
}

TEST_F(ChannelTest, IncomingChannelsReachTheListenerInOrder)
{
    // The callback below is a plain function pointer, so its lambda cannot capture a local; the
    // vector is static to be reachable from it. It is cleared because static contents would
    // outlive one run of the test.
    static std::vector<channel_t *> handed;
    handed.clear();
    auto *listener = static_cast<channel_listener_t *>(mox_malloc_zero(sizeof(channel_listener_t)));
    channel_init_listener(listener);
    listener->state = CHANNEL_LISTENER_STATE_LISTENING;
    // Stands in for a transport whose close finishes at once, so the listener is already CLOSED
    // when channel_listener_mark_for_close returns.
    listener->close = [](channel_listener_t *l) {
        channel_listener_change_state(l, CHANNEL_LISTENER_STATE_CLOSED);
    };
    channel_listener_register(listener);

    fake_channel_t *c1 = fake_channel_new(), *c2 = fake_channel_new(), *c3 = fake_channel_new();
    channel_listener_queue_incoming(listener, &c1->base_);
    channel_listener_queue_incoming(listener, &c2->base_);
    // With no callback set, both channels wait in the listener's queue, yet they already count as
    // accepted.
    EXPECT_EQ(2u, listener->n_accepted);
    EXPECT_EQ(nullptr, channel_listener_get_listener_fn(listener));
    // Setting the callback delivers the waiting channels during this very call, oldest first, so
    // handed is filled before the next line runs.
    channel_listener_set_listener_fn(
        listener, [](channel_listener_t *, channel_t *chan) { handed.push_back(chan); });
    /* Queued channels are marked incoming on their way to the callback. */
    ASSERT_EQ(2u, handed.size());
    EXPECT_EQ(&c1->base_, handed[0]);
    EXPECT_EQ(&c2->base_, handed[1]);
    EXPECT_TRUE(c1->base_.is_incoming);
    EXPECT_TRUE(c2->base_.is_incoming);
    /* With a callback and nothing queued, a new channel goes straight through. */
    channel_listener_queue_incoming(listener, &c3->base_);
    ASSERT_EQ(3u, handed.size());
    EXPECT_EQ(&c3->base_, handed[2]);

    channel_listener_mark_for_close(listener);
    EXPECT_EQ(CHANNEL_LISTENER_STATE_CLOSED, listener->state);
    EXPECT_EQ(CHANNEL_LISTENER_CLOSE_REQUESTED, listener->reason_for_closing);
    // Closing also drops the callback, so a closed listener has nobody to hand channels to.
    EXPECT_EQ(nullptr, channel_listener_get_listener_fn(listener));
    channel_listener_run_cleanup();
    EXPECT_EQ(0, list_len(channel_get_all_listeners_for_testing()));
    // Both free functions accept null and do nothing.
    channel_listener_free_(nullptr);
    channel_free_(nullptr);
}

TEST_F(ChannelTest, BetterChannelRules)
{
    fake_channel_t *a = open_channel("H");
    fake_channel_t *b = open_channel("H");
    // A fixed clock makes the ages exact: a is 10 seconds old and b is 20, so a is the newer one
    // until the last rule evens them out.
    const time_t now = 100000;
    a->base_.timestamp_created = now - 10;
    b->base_.timestamp_created = now - 20;

    /* Canonical wins first. */
    b->canonical = 0;
    EXPECT_EQ(1, channel_is_better(now, &a->base_, &b->base_, 0));
    EXPECT_EQ(0, channel_is_better(now, &b->base_, &a->base_, 0));
    b->canonical = 1;

    /* Circuits win next; a young channel without them is forgiven for 900 seconds. */
    b->base_.num_n_circuits = 1;
    // b wins on its one circuit although a is newer. The last argument is 0, so a's youth earns it
    // no forgiveness.
    EXPECT_EQ(0, channel_is_better(now, &a->base_, &b->base_, 0));
    // With forgiveness on, a at 600 seconds is still under the limit, so its lack of circuits is
    // ignored and being newer decides for a. At exactly 900 seconds the grace is over, and b's
    // circuit wins again.
    a->base_.timestamp_created = now - 600;
    b->base_.timestamp_created = now - 700;
    EXPECT_EQ(1, channel_is_better(now, &a->base_, &b->base_, 1));
    a->base_.timestamp_created = now - 900;
    b->base_.timestamp_created = now - 1000;
    EXPECT_EQ(0, channel_is_better(now, &a->base_, &b->base_, 1));
    b->base_.num_n_circuits = 0;

    /* Then the newer one; equal ages do not make a better. */
    EXPECT_EQ(1, channel_is_better(now, &a->base_, &b->base_, 0));
    b->base_.timestamp_created = a->base_.timestamp_created;
    // Neither direction reports a better channel on a tie, so the comparison is strict and the
    // order of the arguments cannot decide it.
    EXPECT_EQ(0, channel_is_better(now, &a->base_, &b->base_, 0));
    EXPECT_EQ(0, channel_is_better(now, &b->base_, &a->base_, 0));
}

TEST_F(ChannelTest, ChoiceForExtend)
{
    char digest[DIGEST_LEN];
    memset(digest, 'J', sizeof(digest));
    mox_addr_t right, wrong;
    mox_addr_from_ipv4h(&right, 0xc0000201u);
    mox_addr_from_ipv4h(&wrong, 0xc0000202u);
    const char *msg = nullptr;
    // Starts at a value the function does not report in these cases, so the check for 1 proves
    // that launch was written.
    int launch = -1;

    EXPECT_EQ(nullptr, channel_get_for_extend(digest, &right, &msg, &launch));
    EXPECT_STREQ("Not connected. Connecting.", msg);
    EXPECT_EQ(1, launch);

    /* Only a client channel: as if none. */
    fake_channel_t *client = open_channel("J");
    channel_mark_client(&client->base_);
    EXPECT_EQ(nullptr, channel_get_for_extend(digest, &right, &msg, &launch));
    EXPECT_STREQ("Not connected. Connecting.", msg);

    /* One in maintenance to the right address: wait. */
    fake_channel_t *maint = open_channel("J");
    channel_change_state(&maint->base_, CHANNEL_STATE_MAINT);
    EXPECT_EQ(nullptr, channel_get_for_extend(digest, &right, &msg, &launch));
    EXPECT_STREQ("Connection in progress; waiting.", msg);
    EXPECT_EQ(0, launch);
    // Closing the maintenance channel takes it out of the identity map, so the next case is not
    // answered by a connection still in progress. The reason is set first because the CLOSING
    // state requires it.
    maint->base_.reason_for_closing = CHANNEL_CLOSE_REQUESTED;
    channel_change_state(&maint->base_, CHANNEL_STATE_CLOSING);

    /* Only a channel too old for new circuits: launch another. */
    fake_channel_t *old = open_channel("J");
    channel_mark_bad_for_new_circs(&old->base_);
    EXPECT_EQ(nullptr, channel_get_for_extend(digest, &right, &msg, &launch));
    EXPECT_STREQ("Connections all too old, or too non-canonical.  Launching a new one.", msg);
    EXPECT_EQ(1, launch);

    /* A reliably non-canonical open channel: used only when it reaches the address. */
    fake_channel_t *nc = open_channel("J");
    // The old channel from the previous case is still listed under this digest, so returning nc
    // for the right address also shows that the unusable one is skipped.
    nc->canonical = 0;
    EXPECT_EQ(nullptr, channel_get_for_extend(digest, &wrong, &msg, &launch));
    EXPECT_STREQ("Connections all too old, or too non-canonical.  Launching a new one.", msg);
    EXPECT_EQ(&nc->base_, channel_get_for_extend(digest, &right, &msg, &launch));
    EXPECT_STREQ("Connection is fine; using it.", msg);
    EXPECT_EQ(0, launch);
}

TEST_F(ChannelTest, CircuitIdHalfWithoutIdentity)
{
    fake_channel_t *f = fake_channel_new();
    channel_mark_outgoing(&f->base_);
    // Without an identity to compare, the direction alone picks the half of the id space: outgoing
    // takes the higher half, incoming the lower. The type is set again after the direction changes
    // because the test expects it to follow the new one.
    channel_set_circid_type(&f->base_, nullptr, 0);
    EXPECT_EQ(CIRC_ID_TYPE_HIGHER, f->base_.circ_id_type);
    channel_mark_incoming(&f->base_);
    EXPECT_TRUE(channel_is_incoming(&f->base_));
    EXPECT_FALSE(channel_is_outgoing(&f->base_));
    channel_set_circid_type(&f->base_, nullptr, 0);
    EXPECT_EQ(CIRC_ID_TYPE_LOWER, f->base_.circ_id_type);
    channel_mark_local(&f->base_);
    EXPECT_TRUE(channel_is_local(&f->base_));
    channel_mark_remote(&f->base_);
    EXPECT_FALSE(channel_is_local(&f->base_));
}

TEST_F(ChannelTest, DumpsNameEveryChannel)
{
    open_channel("K");
    // Capturing starts after the channel is opened, so the exact counts cover only what the dumps
    // write.
    log_capture logs;
    channel_dumpstats(LOG_NOTICE);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, "Dumping statistics about 1 channels:"));
    EXPECT_EQ(1,
              logs.count(LOG_NOTICE, LD_GENERAL, "with transport fake channel is in state open"));
    // A leading ! means the mark is not set. The channel was never marked incoming, so it is
    // reported as outgoing.
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL,
                            "has these marks: !bad_for_new_circs canonical "
                            "is_canonical_is_reliable !client !local outgoing"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, "Done spamming about channels now"));
    channel_listener_dumpstats(LOG_NOTICE);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, "No channel listeners to dump"));
}

TEST_F(ChannelTest, FreeAllReleasesLiveChannels)
{
    fake_channel_t *f = open_channel("L");
    (void)f;
    fake_channel_new();
    // Unlike channel_free_, which insists on a finished channel, this releases one open and one
    // still opening channel without closing them first. Neither pointer is valid afterwards, and
    // the fixture's teardown then runs with the lists already empty.
    channel_free_all();
    EXPECT_EQ(0, list_len(channel_get_all_channels_for_testing()));
    EXPECT_EQ(0u, channel_identity_map_size_for_testing());
}

TEST(ChannelDeathTest, RefusedMovesAreFatal)
{
    // The threadsafe style runs each death check in a fresh process that repeats the test up to
    // that statement, so setup is repeated there too. The fatal calls never touch the parent's
    // channels, which is why f is still OPENING for every check that uses it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake_channel_test_setup();
    fake_channel_t *f = fake_channel_new();
    /* OPENING cannot go straight to MAINT. */
    EXPECT_DEATH(channel_change_state(&f->base_, CHANNEL_STATE_MAINT), "can_transition");
    /* A closing state needs a reason. */
    EXPECT_DEATH(channel_change_state(&f->base_, CHANNEL_STATE_CLOSING), "reason_for_closing");
    /* Only a finished, unregistered channel may be freed. */
    EXPECT_DEATH(channel_free_(&f->base_), "CHANNEL_FINISHED");
    /* An incoming channel that opens is asked for its transport's name: a transport without
     * that operation is a programming error, caught by name rather than by a jump to null. */
    fake_channel_t *in = fake_channel_new();
    channel_mark_incoming(&in->base_);
    in->base_.get_transport_name = nullptr;
    EXPECT_DEATH(fake_channel_open(in), "Assertion chan->get_transport_name failed");
    // This suite does not use the fixture, so setup and teardown are called by hand.
    fake_channel_test_teardown();
}

TEST(ChannelTls, BaseIsTheSameObject)
{
    channel_tls_t tls;
    memset(&tls, 0, sizeof(tls));
    // The object is zeroed and lives on the stack; the magic marks it as a TLS channel before it
    // is converted.
    tls.base_.magic = TLS_CHAN_MAGIC;
    channel_t *base = channel_tls_to_base(&tls);
    // Equal addresses show that base_ sits at the very start of channel_tls_t. The casts to void
    // pointer are needed to compare two different pointer types.
    EXPECT_EQ(static_cast<void *>(&tls), static_cast<void *>(base));
    EXPECT_EQ(&tls, channel_tls_from_base(base));
    EXPECT_EQ(nullptr, channel_tls_to_base(nullptr));
    EXPECT_EQ(nullptr, channel_tls_from_base(nullptr));
}

} // namespace
