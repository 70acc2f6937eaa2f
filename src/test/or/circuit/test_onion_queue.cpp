#define ONION_QUEUE_PRIVATE
#include "or/circuit/onion_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/util.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/onion.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"

namespace
{

class OnionQueueTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_channel_test_setup();
        chan = fake_channel_new_open();
        onion_queue_set_params_for_testing(10, 1);
        saved_delay = get_options()->MaxOnionQueueDelay;
        update_approx_time(1000000);
    }
    void TearDown() override
    {
        clear_pending_onions();
        onion_queue_set_params_for_testing(-1, -1);
        get_options_mutable()->MaxOnionQueueDelay = saved_delay;
        fake_channel_test_teardown();
    }

    or_circuit_t *new_circ(void)
    {
        or_circuit_t *circ = fake_relay_circuit(chan, next_id++);
        circuit_set_state(circ, CIRCUIT_STATE_ONIONSKIN_PENDING);
        return circ;
    }

    static create_cell_t *request(uint16_t type)
    {
        auto *cell = static_cast<create_cell_t *>(mox_malloc_zero(sizeof(create_cell_t)));
        cell->cell_type = CELL_CREATE2;
        cell->handshake_type = type;
        cell->handshake_len =
            type == ONION_HANDSHAKE_TYPE_NMOX ? NMOX_ONIONSKIN_LEN : TAP_ONIONSKIN_CHALLENGE_LEN;
        return cell;
    }

    /* Queues one request of type on a new circuit; true when admitted. */
    bool add(uint16_t type, or_circuit_t **circ_out = nullptr)
    {
        or_circuit_t *circ = new_circ();
        create_cell_t *cell = request(type);
        if (circ_out)
            *circ_out = circ;
        if (onion_pending_add(circ, cell) == 0)
            return true;
        mox_free_(cell);
        return false;
    }

    /* How many requests of type are admitted in a row before the first refusal (at most
     * limit). */
    int admitted_until_refused(uint16_t type, int limit)
    {
        int n = 0;
        while (n < limit && add(type))
            ++n;
        return n;
    }

    /* The types of the next n tasks. */
    std::string take(int n)
    {
        std::string out;
        for (int i = 0; i < n; ++i) {
            create_cell_t *cell = nullptr;
            or_circuit_t *circ = onion_next_task(&cell);
            if (!circ) {
                EXPECT_EQ(nullptr, cell);
                out += '-';
                continue;
            }
            EXPECT_EQ(nullptr, circ->onionqueue_entry);
            out += cell->handshake_type == ONION_HANDSHAKE_TYPE_NMOX ? 'n' : 't';
            mox_free_(cell);
        }
        return out;
    }

    fake_channel_t *chan = nullptr;
    circid_t next_id = 1;
    int saved_delay = 0;
};

TEST_F(OnionQueueTest, FewerThanFiftyWaitingAreAlwaysAdmitted)
{
    get_options_mutable()->MaxOnionQueueDelay = 0;
    EXPECT_EQ(ONION_QUEUE_MIN_ADMITTED, admitted_until_refused(ONION_HANDSHAKE_TYPE_NMOX, 500));
    EXPECT_EQ(ONION_QUEUE_MIN_ADMITTED, admitted_until_refused(ONION_HANDSHAKE_TYPE_TAP, 500));
    EXPECT_EQ(ONION_QUEUE_MIN_ADMITTED, onion_num_pending(ONION_HANDSHAKE_TYPE_NMOX));
    EXPECT_EQ(ONION_QUEUE_MIN_ADMITTED, onion_num_pending(ONION_HANDSHAKE_TYPE_TAP));
}

TEST_F(OnionQueueTest, TapIsRefusedEarlierThanNmox)
{
    /* Without measurements every request is estimated at 1 ms: nmox may fill the whole delay,
     * TAP two thirds of it. */
    get_options_mutable()->MaxOnionQueueDelay = 90;
    update_approx_time(2000000); /* past the warning's rate limit from any earlier test */
    log_capture capture;
    EXPECT_EQ(91, admitted_until_refused(ONION_HANDSHAKE_TYPE_NMOX, 500));
    EXPECT_EQ(1, capture.count(LOG_WARN, LD_GENERAL, "Your computer is too slow"));
    clear_pending_onions();
    EXPECT_EQ(61, admitted_until_refused(ONION_HANDSHAKE_TYPE_TAP, 500));
    /* Only nmox refusals are worth the warning, at most once a minute. */
    EXPECT_EQ(1, capture.count(LOG_WARN, LD_GENERAL, "Your computer is too slow"));
}

TEST_F(OnionQueueTest, NmoxAndTapAlternateByTheRatio)
{
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_NMOX));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_TAP));
    EXPECT_EQ("nnnnnnnnnnt"
              "nnnnnnnnnnt"
              "nnnnnt"
              "-",
              take(28 + 1));
}

TEST_F(OnionQueueTest, TapArrivingBehindARunOfNmox)
{
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_NMOX));
    /* Eleven nmox in a row while no TAP waited: the first TAP goes at once. */
    EXPECT_EQ("nnnnnnnnnnn", take(11));
    ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_TAP));
    EXPECT_EQ("t", take(1));
    /* Fewer than that: it waits for the rest of the run. */
    EXPECT_EQ("nnn", take(3));
    ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_TAP));
    EXPECT_EQ("nnnnnnnt", take(8));
}

TEST_F(OnionQueueTest, RequestsThatWaitedFiveSecondsAreDropped)
{
    std::vector<or_circuit_t *> old;
    for (int i = 0; i < 3; ++i) {
        or_circuit_t *circ = nullptr;
        ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_NMOX, &circ));
        old.push_back(circ);
    }
    or_circuit_t *tap = nullptr;
    ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_TAP, &tap));

    update_approx_time(approx_time() + ONION_QUEUE_WAIT_CUTOFF - 1);
    ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_NMOX));
    EXPECT_EQ(4, onion_num_pending(ONION_HANDSHAKE_TYPE_NMOX));

    update_approx_time(approx_time() + 1);
    or_circuit_t *fresh = nullptr;
    ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_NMOX, &fresh));
    /* The three oldest nmox requests go; the one a second younger, the new one and the TAP
     * request (another queue) stay. */
    EXPECT_EQ(2, onion_num_pending(ONION_HANDSHAKE_TYPE_NMOX));
    EXPECT_EQ(1, onion_num_pending(ONION_HANDSHAKE_TYPE_TAP));
    for (or_circuit_t *circ : old) {
        EXPECT_TRUE(circ->marked_for_close);
        EXPECT_EQ(END_CIRC_REASON_RESOURCELIMIT, circ->marked_for_close_reason);
        EXPECT_EQ(nullptr, circ->onionqueue_entry);
    }
    EXPECT_FALSE(tap->marked_for_close);
    EXPECT_FALSE(fresh->marked_for_close);
}

TEST_F(OnionQueueTest, RemovingAndClearing)
{
    or_circuit_t *a = nullptr;
    or_circuit_t *b = nullptr;
    ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_NMOX, &a));
    ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_NMOX, &b));
    ASSERT_NE(nullptr, a->onionqueue_entry);
    onion_pending_remove(a);
    EXPECT_EQ(nullptr, a->onionqueue_entry);
    EXPECT_EQ(1, onion_num_pending(ONION_HANDSHAKE_TYPE_NMOX));
    onion_pending_remove(a); /* no longer queued: nothing happens */

    /* A circuit closed while it waits leaves the queue when it is freed. */
    circuit_mark_for_close(b, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
    EXPECT_EQ(0, onion_num_pending(ONION_HANDSHAKE_TYPE_NMOX));

    ASSERT_TRUE(add(ONION_HANDSHAKE_TYPE_TAP));
    clear_pending_onions();
    EXPECT_EQ(0, onion_num_pending(ONION_HANDSHAKE_TYPE_TAP));
    EXPECT_EQ("-", take(1));

    /* Out-of-range types are refused. */
    or_circuit_t *circ = new_circ();
    create_cell_t *cell = request(3);
    log_capture capture;
    EXPECT_EQ(-1, onion_pending_add(circ, cell));
    EXPECT_EQ(1, capture.count(LOG_WARN, LD_BUG, "Handshake 3 out of range! Dropping."));
    mox_free_(cell);
}

} // namespace
