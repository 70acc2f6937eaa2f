/*
 * Checks how create cells are handed to worker threads and how their replies come back to the main
 * thread. The fixture swaps the handshake, the answer and the waiting queue for fakes that record
 * what they are given, and a gate can hold workers inside the handshake. A typical test calls
 * cpu_init, assigns a circuit and a cell, runs the event loop through drain, and then looks at the
 * recorded answers and the circuit. The gate and the fake clock are shared with worker threads, so
 * the first is locked and the second atomic. The recorded answers and the waiting list have no
 * lock and are meant for the main thread.
 */
#define CPUWORKER_PRIVATE
#include "or/mainloop/cpuworker.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "or/link/channel.h"
#include "or/config/config.h"
#include "or/or.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/circuit/circuit_st.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/circuit/create_cell_st.h"

namespace
{

// Brings the crypto library up once before the first test and down after the last, so single tests
// never have to do it.
class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
// The initializer runs before main, which registers the environment in time for the test run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

// Returns the process-wide event base. The static flag makes the setup run on the first call
// alone, and later tests share the same base because the fixture does not tear it down.
struct event_base *test_base()
{
    static bool made = false;
    if (!made) {
        mox_libevent_cfg cfg = {1, 2, 100};
        mox_libevent_initialize(&cfg);
        made = true;
    }
    return mox_libevent_get_base();
}

/* Holds workers inside the handshake until the test lets them go; every wait is bounded. */
struct gate_t {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    // Counts entries and does not go down when a worker leaves, so it is the number of handshakes
    // begun since SetUp reset it.
    int n_inside = 0;

    void close()
    {
        std::lock_guard<std::mutex> l(m);
        open = false;
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
    // Runs on the worker thread. The entry is counted before the wait, so the test can see a
    // worker that is still held. The result of the wait is ignored: after ten seconds the worker
    // goes on even if the gate is still closed, so a broken test ends instead of hanging.
    void pass()
    {
        std::unique_lock<std::mutex> l(m);
        ++n_inside;
        // One condition variable serves two different waits, for the gate to open and for workers
        // to arrive. notify_all is needed because waking a single thread could pick one whose
        // condition has not changed.
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(10), [this] { return open; });
    }
    // Blocks the test until n workers have entered since the last reset, and returns false if that
    // takes more than ten seconds.
    bool wait_inside(int n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return n_inside >= n; });
    }
};
gate_t gate;

/* A handshake that succeeds with a reply as long as the body, after passing the gate. */
int fake_handshake(int type, const uint8_t *onion_skin, size_t onionskin_len,
                   const server_onion_keys_t *keys, uint8_t *reply_out, uint8_t *keys_out,
                   size_t key_out_len, uint8_t *rend_nonce_out)
{
    (void)type;
    (void)keys;
    // Placed before any output is written, so a held job has produced neither reply nor keys yet.
    gate.pass();
    // The reply is an echo of the request, which lets a test predict its length: an 84-byte body
    // gives an 84-byte reply. There is no bounds check, so the body must already be known to fit.
    memcpy(reply_out, onion_skin, onionskin_len);
    // Keys and nonce get different fill bytes, so a test can tell if the two were swapped or lost
    // on the way back.
    memset(keys_out, 0x4B, key_out_len);
    memset(rend_nonce_out, 0x4E, ONIONSKIN_NONCE_LEN);
    return (int)onionskin_len;
}

// Holds copies of the values passed to the answer hook, so the checks do not depend on the cell or
// key buffers outliving the call. The first byte is enough to recognise the fill of the fake
// handshake.
struct answered_t {
    or_circuit_t *circ;
    uint8_t cell_type;
    uint16_t len;
    uint8_t first_key;
    uint8_t first_nonce;
};
std::vector<answered_t> answered;
// What fake_answer returns. A test sets it to -1 to play a handshake that worked but whose answer
// could not be sent.
int answer_result = 0;

int fake_answer(or_circuit_t *circ, const created_cell_t *cc, const char *keys, size_t keys_len,
                const uint8_t *nonce)
{
    EXPECT_EQ((size_t)ONIONSKIN_KEYS_LEN, keys_len);
    answered.push_back({circ, cc->cell_type, cc->handshake_len, (uint8_t)keys[0], nonce[0]});
    return answer_result;
}

// A job put aside because the worker limit was reached. While it sits in the list the cell belongs
// to the list, and TearDown frees whatever is left.
struct waiting_t {
    or_circuit_t *circ;
    create_cell_t *cell;
};
std::vector<waiting_t> waiting;
// Nonzero makes fake_pending_add turn the job away without keeping the cell.
int pending_refuses = 0;

int fake_pending_add(or_circuit_t *circ, create_cell_t *cell)
{
    if (pending_refuses)
        return -1;
    waiting.push_back({circ, cell});
    return 0;
}

// Takes the oldest waiting job, first in and first out, and hands its cell to the caller. An empty
// list gives a null circuit and a null cell.
or_circuit_t *fake_next_task(create_cell_t **out)
{
    if (waiting.empty()) {
        *out = nullptr;
        return nullptr;
    }
    waiting_t w = waiting.front();
    waiting.erase(waiting.begin());
    *out = w.cell;
    return w.circ;
}

/* A clock that moves 100 microseconds each time anyone reads it. */
std::atomic<long> fake_usec{0};
// Microseconds added per reading. A test raises it to make a round trip look far too long.
std::atomic<long> fake_step{100};
void fake_clock(struct timeval *tv)
{
    // fetch_add returns the value before the addition, so with a step of 100 the first readings
    // after a reset are 1000 s and 0 usec, then 1000 s and 100 usec. Being atomic, it gives two
    // threads different readings.
    long t = fake_usec.fetch_add(fake_step) + 1000000000L;
    tv->tv_sec = t / 1000000;
    tv->tv_usec = t % 1000000;
}

// Stands in as the previous hop. The tests need its address, so that p_chan is not null, and set
// nothing in it.
channel_t test_chan;

// Resets the shared globals and installs the fakes before a test, and afterwards takes things down
// in an order that keeps circuits alive for as long as a job may point to them. It does not start
// the pool; a test that needs workers calls cpu_init itself, after choosing the number of
// processors.
class CpuworkerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        test_base();
        set_cpus(2);
        answered.clear();
        waiting.clear();
        answer_result = 0;
        pending_refuses = 0;
        gate.n_inside = 0;
        gate.open = true;
        fake_usec = 0;
        fake_step = 100;
        cpuworker_hooks_t h = {};
        h.server_handshake = fake_handshake;
        h.pending_add = fake_pending_add;
        h.next_task = fake_next_task;
        h.answer = fake_answer;
        cpuworker_set_hooks_for_testing(&h);
    }
    void TearDown() override
    {
        // Opened first so that no worker is still held at a closed gate while the pool is being
        // stopped.
        gate.release();
        // Must come before the circuits are freed below, because outstanding jobs still refer to
        // them and shutdown clears their workqueue_entry.
        cpuworker_free_all();
        cpuworker_set_hooks_for_testing(nullptr);
        // Jobs that never got a worker still own their cells here.
        for (waiting_t &w : waiting)
            mox_free_(w.cell);
        waiting.clear();
        // Dead circuits were removed by forget_circ, since their job frees them; leaving them in
        // the list would free them twice.
        for (or_circuit_t *c : circs)
            mox_free_(c);
        circs.clear();
        config_free_all();
    }
    // Installs fresh options and then sets the count. It has to run before cpu_init to affect the
    // size of the pool and the job limit. It returns void because the fatal assertion macros need
    // that.
    static void set_cpus(int n)
    {
        ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
        get_options_mutable()->NumCPUs = n;
    }
    // Makes the least a circuit needs to be accepted: zeroed memory, the live magic number and a
    // previous hop. The fixture owns it until TearDown unless forget_circ is called.
    or_circuit_t *new_circ()
    {
        or_circuit_t *c = static_cast<or_circuit_t *>(mox_calloc(1, sizeof(or_circuit_t)));
        c->magic = OR_CIRCUIT_MAGIC;
        c->purpose = 1;
        c->p_chan = &test_chan;
        circs.push_back(c);
        return c;
    }
    /* The circuit leaves our hands (the job frees it as a dead circuit). */
    void forget_circ(or_circuit_t *c)
    {
        // Matches by address and does nothing for a circuit that is not in the list. The memory
        // itself is not touched.
        for (size_t i = 0; i < circs.size(); ++i)
            if (circs[i] == c) {
                circs.erase(circs.begin() + (long)i);
                return;
            }
    }
    // The tests do not free a cell once they have passed it to assign_onionskin_to_cpuworker,
    // whether or not the call succeeded. The length must fit the onionskin buffer because that
    // many bytes are filled, so a test that wants an overlong body changes handshake_len
    // afterwards.
    static create_cell_t *new_cell(uint8_t cell_type = CELL_CREATE2, uint16_t hs_type = 2,
                                   uint16_t len = 84)
    {
        create_cell_t *cc = static_cast<create_cell_t *>(mox_calloc(1, sizeof(create_cell_t)));
        cc->cell_type = cell_type;
        cc->handshake_type = hs_type;
        cc->handshake_len = len;
        memset(cc->onionskin, 0x33, len);
        return cc;
    }
    /* Runs the event loop until no job is outstanding; bounded in rounds and time. */
    static bool drain()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int i = 0; i < 100000; ++i) {
            // Replies are handled on the event loop, so this count falls while the loop below
            // runs, not when a worker finishes.
            if (cpuworker_get_total_pending_tasks_for_testing() == 0)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            // A non-blocking pass returns even when no reply is ready, which keeps both limits in
            // force. The short sleep then gives the workers time to run.
            event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Circuits the fixture must free. Those handed over to their job are taken out first.
    std::vector<or_circuit_t *> circs;
};

// Fills the pool to its limit, sends two more jobs to the waiting list, has one refused, and then
// checks that draining also works off the waiting list.
TEST_F(CpuworkerTest, JobLimitIs64PerProcessorAnd128BeforeSizing)
{
    // No pool exists yet, so this is the starting value. Three processors are used next because 3
    // * 64 = 192 differs from 128, while two would give 128 again.
    EXPECT_EQ(128, cpuworker_get_max_pending_tasks_for_testing());
    set_cpus(3);
    cpu_init();
    ASSERT_TRUE(cpuworker_has_pool_for_testing());
    EXPECT_EQ(192, cpuworker_get_max_pending_tasks_for_testing());

    /* Replies are answered only on the main loop, so the count cannot drop meanwhile. */
    for (int i = 0; i < 192; ++i)
        ASSERT_EQ(0, assign_onionskin_to_cpuworker(new_circ(), new_cell()));
    EXPECT_EQ(192, cpuworker_get_total_pending_tasks_for_testing());
    EXPECT_TRUE(waiting.empty());

    // Past the limit the call still returns 0, but the job goes to the waiting list: it gets no
    // queue entry and is not counted as pending.
    or_circuit_t *extra1 = new_circ();
    or_circuit_t *extra2 = new_circ();
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(extra1, new_cell()));
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(extra2, new_cell()));
    ASSERT_EQ(2u, waiting.size());
    EXPECT_EQ(nullptr, extra1->workqueue_entry);
    EXPECT_EQ(192, cpuworker_get_total_pending_tasks_for_testing());

    // With the pool full and the waiting list refusing, the caller gets -1 and the circuit is
    // never answered.
    pending_refuses = 1;
    EXPECT_EQ(-1, assign_onionskin_to_cpuworker(new_circ(), new_cell()));
    pending_refuses = 0;

    // Handling a reply makes room, and the waiting jobs are then fetched through fake_next_task.
    // The total is 192 + 2 = 194, without the refused one.
    ASSERT_TRUE(drain());
    EXPECT_TRUE(waiting.empty());
    ASSERT_EQ(194u, answered.size());
    bool saw1 = false, saw2 = false;
    // Several workers may finish in a different order from the one they started in, so the two
    // extra circuits are searched for, not expected at the end.
    for (const answered_t &a : answered) {
        saw1 |= a.circ == extra1;
        saw2 |= a.circ == extra2;
        EXPECT_EQ(nullptr, a.circ->workqueue_entry);
    }
    EXPECT_TRUE(saw1 && saw2);
}

// The handshake type is 2 in all three rows, which shows that the kind of created cell follows
// from the kind of create cell alone.
TEST_F(CpuworkerTest, RepliesAnswerWithTheMatchingCreatedCell)
{
    struct {
        uint8_t create;
        uint8_t created;
        uint16_t len;
    } const table[] = {
        {CELL_CREATE, CELL_CREATED, 186},
        {CELL_CREATE_FAST, CELL_CREATED_FAST, 20},
        {CELL_CREATE2, CELL_CREATED2, 84},
    };
    cpu_init();
    for (const auto &row : table) {
        answered.clear();
        or_circuit_t *c = new_circ();
        ASSERT_EQ(0, assign_onionskin_to_cpuworker(c, new_cell(row.create, 2, row.len)));
        // Safe to check without the gate: the entry is cleared when the reply is handled, and the
        // loop has not run since the job was queued.
        EXPECT_NE(nullptr, c->workqueue_entry);
        ASSERT_TRUE(drain());
        ASSERT_EQ(1u, answered.size());
        EXPECT_EQ(c, answered[0].circ);
        EXPECT_EQ(row.created, answered[0].cell_type);
        EXPECT_EQ(row.len, answered[0].len);
        EXPECT_EQ(0x4B, answered[0].first_key);
        EXPECT_EQ(0x4E, answered[0].first_nonce);
        EXPECT_EQ(0, c->marked_for_close);
    }
}

// Goes through four ways a job can end without an answer being sent and checks which close reason,
// if any, the circuit is given.
TEST_F(CpuworkerTest, FailuresCloseTheCircuitWithTheirReason)
{
    cpu_init();
    /* The real handshake of the tree cannot answer yet: it must fail cleanly. */
    cpuworker_hooks_t h = {};
    // server_handshake stays null here, so the fake is out of play and its gate is not passed.
    h.answer = fake_answer;
    cpuworker_set_hooks_for_testing(&h);
    {
        // The inner block ends this capture before the next one starts further down.
        log_capture cap;
        or_circuit_t *c = new_circ();
        ASSERT_EQ(0, assign_onionskin_to_cpuworker(c, new_cell()));
        ASSERT_TRUE(drain());
        EXPECT_TRUE(answered.empty());
        EXPECT_NE(0, c->marked_for_close);
        EXPECT_EQ(END_CIRC_REASON_MOXPROTOCOL, c->marked_for_close_reason);
        EXPECT_EQ(nullptr, c->workqueue_entry);
        EXPECT_EQ(1, cap.count(LOG_DEBUG, LD_OR,
                               "decoding onionskin failed. (Old key or bad "
                               "software.) Closing."));
    }

    /* A body longer than the cell can hold never reaches the handshake. */
    h.server_handshake = fake_handshake;
    cpuworker_set_hooks_for_testing(&h);
    or_circuit_t *c2 = new_circ();
    create_cell_t *bad = new_cell();
    // Set after new_cell has filled 84 bytes, so just the claimed length is too long, by one byte.
    // The entry count staying at 0 proves that the job was rejected before the handshake.
    bad->handshake_len = sizeof(bad->onionskin) + 1;
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(c2, bad));
    ASSERT_TRUE(drain());
    EXPECT_EQ(0, gate.n_inside);
    EXPECT_EQ(END_CIRC_REASON_MOXPROTOCOL, c2->marked_for_close_reason);

    log_capture cap;
    // The handshake succeeds this time and the answer fails, so the reason is an internal one
    // instead of a protocol error.
    answer_result = -1;
    or_circuit_t *c3 = new_circ();
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(c3, new_cell()));
    ASSERT_TRUE(drain());
    EXPECT_EQ(END_CIRC_REASON_INTERNAL, c3->marked_for_close_reason);
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_OR, "onionskin_answer failed. Closing."));

    /* Already marked when the reply comes: left as it is, no answer. */
    answered.clear();
    answer_result = 0;
    // Holds the worker so that the circuit is certainly marked before any reply exists. The reason
    // 9 written by hand must survive the reply.
    gate.close();
    or_circuit_t *c4 = new_circ();
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(c4, new_cell()));
    circuit_t *base = c4;
    base->marked_for_close = 7;
    base->marked_for_close_reason = 9;
    gate.release();
    ASSERT_TRUE(drain());
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(9, c4->marked_for_close_reason);
    EXPECT_EQ(nullptr, c4->workqueue_entry);
}

// A circuit without a previous hop is refused in the call itself: -1 is returned, nothing is
// counted as pending and no worker is involved.
TEST_F(CpuworkerTest, PreviousHopGoneFailsAtOnce)
{
    cpu_init();
    log_capture cap;
    or_circuit_t *c = new_circ();
    c->p_chan = nullptr;
    EXPECT_EQ(-1, assign_onionskin_to_cpuworker(c, new_cell()));
    EXPECT_EQ(0, cpuworker_get_total_pending_tasks_for_testing());
    EXPECT_EQ(nullptr, c->workqueue_entry);
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_OR, "circ->p_chan gone. Failing circ."));
}

// Relies on one processor giving one worker. The first job occupies it at the gate, so the second
// cannot leave the queue.
TEST_F(CpuworkerTest, CancelWhileQueuedDropsTheJob)
{
    set_cpus(1);
    cpu_init();
    gate.close();
    or_circuit_t *busy = new_circ();
    or_circuit_t *queued = new_circ();
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(busy, new_cell()));
    // Without this wait the first job might still be queued, and cancelling it below would then
    // succeed.
    ASSERT_TRUE(gate.wait_inside(1));
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(queued, new_cell()));
    EXPECT_EQ(2, cpuworker_get_total_pending_tasks_for_testing());

    // Cancelling a queued job takes effect at once: the count goes from 2 to 1 and the entry is
    // cleared. A second call finds no entry and changes nothing.
    cpuworker_cancel_circ_handshake(queued);
    EXPECT_EQ(nullptr, queued->workqueue_entry);
    EXPECT_EQ(1, cpuworker_get_total_pending_tasks_for_testing());
    cpuworker_cancel_circ_handshake(queued); /* nothing left to cancel */

    /* The running one cannot be taken back; its reply still comes. */
    cpuworker_cancel_circ_handshake(busy);
    EXPECT_NE(nullptr, busy->workqueue_entry);
    EXPECT_EQ(1, cpuworker_get_total_pending_tasks_for_testing());

    gate.release();
    ASSERT_TRUE(drain());
    ASSERT_EQ(1u, answered.size());
    EXPECT_EQ(busy, answered[0].circ);
    // One entry in total shows that the cancelled job never reached a worker.
    EXPECT_EQ(1, gate.n_inside);
}

// Covers the handover of ownership when a circuit dies while a worker has its job. The entry
// remains set, so the memory must outlive the circuit's normal end until the reply arrives.
TEST_F(CpuworkerTest, CircuitFreedWhileItsJobRunsIsReleasedByTheReply)
{
    set_cpus(1);
    cpu_init();
    gate.close();
    or_circuit_t *c = new_circ();
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(c, new_cell()));
    ASSERT_TRUE(gate.wait_inside(1));
    /* What freeing the circuit does while a worker holds its job. */
    cpuworker_cancel_circ_handshake(c);
    ASSERT_NE(nullptr, c->workqueue_entry);
    // The dead magic tells the reply handler to free the memory instead of answering. The fixture
    // must forget the circuit at the same time or TearDown would free it again.
    c->magic = DEAD_CIRCUIT_MAGIC;
    forget_circ(c);

    log_capture cap;
    gate.release();
    ASSERT_TRUE(drain());
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(1, cap.count(LOG_DEBUG, LD_OR, "Circuit died while reply was pending."));
}

// Needs no pool: the decision depends on the handshake type, the number of samples so far and the
// weak generator.
TEST_F(CpuworkerTest, TimingSampleUsesTheSeededWeakGenerator)
{
    cpuworker_stats_t *st = cpuworker_get_stats_for_testing();
    /* Few samples: always timed; unknown types: never. */
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(1, should_time_request(0));
        EXPECT_EQ(0, should_time_request(3));
        EXPECT_EQ(0, should_time_request(0xFFFF));
    }
    // 4095 is the last count at which a request is timed without a draw; from 4096 on, sampling
    // takes over.
    st->onionskins_n_processed[2] = 4095;
    EXPECT_EQ(1, should_time_request(2));

    st->onionskins_n_processed[2] = 4096;
    // Both generators start from the same seed. They stay in step only if should_time_request
    // takes exactly one draw a call, and a draw of zero out of 128 means that the request is
    // timed.
    mox_init_weak_random(cpuworker_get_sample_rng_for_testing(), 12345);
    mox_weak_rng_t ref;
    mox_init_weak_random(&ref, 12345);
    int n_timed = 0;
    // 12800 draws at one in 128 give about 100 timed requests, well inside the bounds of 50 and
    // 200 checked below.
    const int n = 128 * 100;
    for (int i = 0; i < n; ++i) {
        const int expect = mox_weak_random_range(&ref, 128) == 0;
        const int got = should_time_request(2);
        ASSERT_EQ(expect, got) << i;
        n_timed += got;
    }
    /* Roughly one in 128. */
    EXPECT_GT(n_timed, 50);
    EXPECT_LT(n_timed, 200);
}

TEST_F(CpuworkerTest, TimedRepliesFeedTheStatistics)
{
    cpuworker_hooks_t h = {};
    h.server_handshake = fake_handshake;
    h.answer = fake_answer;
    h.gettimeofday = fake_clock;
    cpuworker_set_hooks_for_testing(&h);
    cpu_init();
    cpuworker_stats_t *st = cpuworker_get_stats_for_testing();

    // With no samples yet, 1000 usec is assumed for each onionskin: 10 * 1000 = 10000.
    EXPECT_EQ(10000u, estimated_usec_for_onionskins(10, 2));
    /* One job at a time, so each reads the clock four times in order: queued, start, end,
     * answered. */
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, assign_onionskin_to_cpuworker(new_circ(), new_cell()));
        ASSERT_TRUE(drain());
    }
    // With readings at t, t + 100, t + 200 and t + 300, one job adds 100 usec of work and 300 usec
    // of round trip. Five jobs give 500 and 1500.
    EXPECT_EQ(5u, st->onionskins_n_processed[2]);
    EXPECT_EQ(500u, st->onionskins_usec_internal[2]);
    EXPECT_EQ(1500u, st->onionskins_usec_roundtrip[2]);
    EXPECT_EQ(0u, st->onionskins_n_processed[0]);

    /* A failed handshake and an implausible round trip are left out. */
    cpuworker_hooks_t failing = h;
    failing.server_handshake = nullptr;
    cpuworker_set_hooks_for_testing(&failing);
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(new_circ(), new_cell()));
    ASSERT_TRUE(drain());
    cpuworker_set_hooks_for_testing(&h);
    // Three steps of 700000 usec make a round trip of 2.1 seconds, which is dropped. The sample
    // count therefore stays at 5.
    fake_step = 700000;
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(new_circ(), new_cell()));
    ASSERT_TRUE(drain());
    EXPECT_EQ(5u, st->onionskins_n_processed[2]);
    fake_step = 100;

    /* Passing 499999 halves all three sums of the type. */
    st->onionskins_n_processed[0] = 499999;
    // The new sample brings the count to 500000, which is halved to 250000. The sums are halved
    // after adding the sample: (1000001 + 100) / 2 = 500050 and (3000001 + 300) / 2 = 1500150,
    // both rounded down.
    st->onionskins_usec_internal[0] = 1000001;
    st->onionskins_usec_roundtrip[0] = 3000001;
    mox_weak_rng_t *rng = cpuworker_get_sample_rng_for_testing();
    /* Find a seed whose first draw times the job. */
    unsigned seed = 1;
    // With so many samples already counted, a job is timed on one draw in 128, so a seed is
    // searched for that makes the first draw a hit. The assertion bounds the search.
    for (;; ++seed) {
        mox_weak_rng_t probe;
        mox_init_weak_random(&probe, seed);
        if (mox_weak_random_range(&probe, 128) == 0)
            break;
        ASSERT_LT(seed, 100000u);
    }
    // Seeded right before the job, so that the draw for this job is the first one taken.
    mox_init_weak_random(rng, seed);
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(new_circ(), new_cell(CELL_CREATE, 0, 186)));
    ASSERT_TRUE(drain());
    EXPECT_EQ(250000u, st->onionskins_n_processed[0]);
    EXPECT_EQ((1000001u + 100u) / 2, st->onionskins_usec_internal[0]);
    EXPECT_EQ((3000001u + 300u) / 2, st->onionskins_usec_roundtrip[0]);
}

TEST_F(CpuworkerTest, EstimateUsesTheMeasuredAverage)
{
    cpuworker_stats_t *st = cpuworker_get_stats_for_testing();
    // From 100 samples on, the estimate is n * internal / processed with the product taken first:
    // 7 * 1000 / 300 = 23, where dividing first would give 21. In the last row the product is
    // 1.6e19, which still fits in 64 unsigned bits.
    struct {
        uint64_t processed;
        uint64_t internal;
        uint32_t n;
        uint16_t type;
        uint64_t expect;
    } const table[] = {
        {99, 99000000, 10, 0, 10000}, /* too few samples */
        {100, 25000, 10, 0, 2500},    /* 250 each */
        {300, 1000, 7, 0, 23},        /* rounded down */
        {1000, 1000000, 0, 0, 0},     /* none asked */
        {1000, 1000000, 3, 3, 3000},  /* unknown type */
        {1000, 4000000000ull, 4000000000u, 1, 16000000000000000ull},
    };
    for (const auto &row : table) {
        // The counters have rows for types 0 to 2. An unknown type fills row 0 instead, while the
        // call below still gets the unknown type.
        const uint16_t t = row.type > 2 ? 0 : row.type;
        st->onionskins_n_processed[t] = row.processed;
        st->onionskins_usec_internal[t] = row.internal;
        EXPECT_EQ(row.expect, estimated_usec_for_onionskins(row.n, row.type));
    }
}

TEST_F(CpuworkerTest, OverheadLogLine)
{
    cpuworker_stats_t *st = cpuworker_get_stats_for_testing();
    // The overhead is round trip minus work. In the first row that is 200 usec over 10 requests,
    // so 20 each, and 200 of 1000 usec of work is 20%. The second row leaves 5 usec over 10
    // requests, which rounds down to 0.
    struct {
        uint64_t n, internal, roundtrip;
        int type;
        const char *expect; /* null: nothing logged */
    } const table[] = {
        {10, 1000, 1200, 0,
         "TAP onionskins have averaged 20 usec overhead (20.00%) in cpuworker "
         "code "},
        {10, 1000, 1005, 0, nullptr}, /* under a microsecond each */
        {0, 1000, 1200, 0, nullptr},
        {10, 0, 1200, 0, nullptr},
        {10, 1000, 0, 0, nullptr},
        {10, 1200, 1000, 0, nullptr}, /* round trip below the work: a clock step */
        {10, 1000, 1200, 3, nullptr},
    };
    for (const auto &row : table) {
        const int t = row.type > 2 ? 0 : row.type;
        st->onionskins_n_processed[t] = row.n;
        st->onionskins_usec_internal[t] = row.internal;
        st->onionskins_usec_roundtrip[t] = row.roundtrip;
        log_capture cap;
        cpuworker_log_onionskin_overhead(LOG_NOTICE, row.type, "TAP");
        if (row.expect) {
            ASSERT_EQ(1u, cap.size());
            EXPECT_EQ(LOG_NOTICE, cap.lines()[0].severity);
            EXPECT_NE(std::string::npos, cap.lines()[0].msg.find(row.expect));
        } else {
            EXPECT_EQ(0, cap.count_at(LOG_NOTICE));
        }
    }
}

// Applies an update by hand first, then sends one through the pool.
TEST_F(CpuworkerTest, KeyUpdateReplacesTheSnapshot)
{
    worker_state_t *ws = static_cast<worker_state_t *>(worker_state_new(nullptr));
    ASSERT_NE(nullptr, ws->onion_keys);
    EXPECT_EQ(0, ws->generation);
    worker_state_t *update = static_cast<worker_state_t *>(worker_state_new(nullptr));
    // Remembered before the call because the update gives its keys away and is used up by it; the
    // test frees ws but not update.
    server_onion_keys_t *fresh = update->onion_keys;
    EXPECT_EQ(WQ_RPL_REPLY, update_state_threadfn(ws, update));
    EXPECT_EQ(fresh, ws->onion_keys);
    EXPECT_EQ(1, ws->generation);
    worker_state_free(ws);
    worker_state_free(nullptr);

    /* Through the pool: busy workers take it before their next job (no leak either way). */
    cpu_init();
    // The update is queued ahead of the job, and the job must still be answered normally.
    cpuworkers_rotate_keyinfo();
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(new_circ(), new_cell()));
    ASSERT_TRUE(drain());
    EXPECT_EQ(1u, answered.size());
}

// Stops the pool with one job running and four queued, one of them for a dead circuit, so shutdown
// has to clean up all these cases.
TEST_F(CpuworkerTest, ShutdownWithJobsOutstandingLeaksNothing)
{
    set_cpus(1);
    cpu_init();
    gate.close();
    std::vector<or_circuit_t *> live;
    for (int i = 0; i < 4; ++i) {
        live.push_back(new_circ());
        ASSERT_EQ(0, assign_onionskin_to_cpuworker(live.back(), new_cell()));
    }
    ASSERT_TRUE(gate.wait_inside(1));
    or_circuit_t *dead = new_circ();
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(dead, new_cell()));
    // This job has not started, so no reply will release the circuit. Freeing it is left to the
    // shutdown, and the fixture must not do it as well.
    dead->magic = DEAD_CIRCUIT_MAGIC;
    forget_circ(dead);
    EXPECT_EQ(5, cpuworker_get_total_pending_tasks_for_testing());

    /* The worker holds a job while the pool stops; let it go once shutdown is under way. */
    std::thread opener([] {
        // The delay lets cpuworker_free_all begin while the worker is still held. The gate must be
        // opened from another thread because the main thread is busy in that call.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.release();
    });
    cpuworker_free_all();
    opener.join();
    EXPECT_FALSE(cpuworker_has_pool_for_testing());
    EXPECT_EQ(0, cpuworker_get_total_pending_tasks_for_testing());
    EXPECT_EQ(128, cpuworker_get_max_pending_tasks_for_testing());
    // The circuits outlive the pool, so they must not keep pointers to jobs that are gone.
    for (or_circuit_t *c : live)
        EXPECT_EQ(nullptr, c->workqueue_entry);
    // The event loop never ran, so the replies were dropped and not answered.
    EXPECT_TRUE(answered.empty());

    /* The module starts again afterwards. */
    cpu_init();
    // The limit fell back to 128 above, so a second start has to size everything again and still
    // serve jobs.
    ASSERT_TRUE(cpuworker_has_pool_for_testing());
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(new_circ(), new_cell()));
    ASSERT_TRUE(drain());
    EXPECT_EQ(1u, answered.size());
}

} // namespace
