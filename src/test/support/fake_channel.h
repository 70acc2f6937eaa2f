/* An in-memory channel transport for tests: a channel_t whose operation table records every cell
 * written, can refuse writes and reports a chosen number of writeable cells. Also the set-up
 * the channel, circuit and scheduler code needs (hash key, options, event base, scheduler). */
#ifndef MOX_TEST_SUPPORT_FAKE_CHANNEL_H
#define MOX_TEST_SUPPORT_FAKE_CHANNEL_H

#include "or/link/channel.h"
#include "or/or.h"

#include <cstdint>
#include <string>
#include <vector>

/* One cell the transport took. */
struct fake_written_cell {
    int kind; /* CELL_QUEUE_FIXED, CELL_QUEUE_VAR or CELL_QUEUE_PACKED */
    uint8_t command;
    circid_t circ_id;
    std::string bytes; /* the wire form */
};

struct fake_channel_t {
    channel_t base_; /* first: a fake_channel_t is a channel_t */
    std::vector<fake_written_cell> *written;
    int refuse_writes;      /* write operations return 0 */
    int writeable;          /* what num_cells_writeable answers */
    size_t bytes_queued;    /* what num_bytes_queued answers */
    int grow_on_write;      /* each cell taken adds its size to bytes_queued */
    int has_queued;         /* what has_queued_writes answers */
    double overhead;        /* what get_overhead_estimate answers; 0 leaves it unset */
    int canonical;          /* is_canonical(0) */
    int canonical_reliable; /* is_canonical(1) */
    mox_addr_t addr;        /* the peer; matches_target and matches_extend_info compare it */
    uint16_t port;
    int close_calls;
    int free_calls;
};

#define FAKE_CHAN_MAGIC 0xfa4ec4a1u

/* A fake channel, initialised, with a multiplexer (EWMA when it is enabled), in state (OPENING
 * or CLOSED only: other states are reached through channel_change_state) and registered. The
 * channel layer owns and frees it. */
fake_channel_t *fake_channel_new(void);
/* Moves a new fake channel to OPEN. */
void fake_channel_open(fake_channel_t *chan);
/* A new fake channel, already OPEN. */
fake_channel_t *fake_channel_new_open(void);
/* The cells the fake transport took, in order. */
std::vector<fake_written_cell> &fake_channel_written(fake_channel_t *chan);

/* A relay circuit (purpose OR) whose previous side is (prev, p_id), and whose next side is
 * (next, n_id) when next is given. The global circuit list owns it. */
or_circuit_t *fake_relay_circuit(fake_channel_t *prev, circid_t p_id,
                                 fake_channel_t *next = nullptr, circid_t n_id = 0);
/* Queues n relay cells on circ toward chan in direction, as stream fromstream (0: none). */
void fake_queue_cells(circuit_t *circ, channel_t *chan, cell_direction_t direction, int n,
                      streamid_t fromstream = 0);

/* Once per process: hash key, options record, event base; then for each test: a fresh
 * scheduler. */
void fake_channel_test_setup(void);
/* Frees circuits, channels and the scheduler, as shutdown does. */
void fake_channel_test_teardown(void);

#endif
