/*
 * Puts a recording transport under the real channel layer. The function pointers in channel_t lead
 * to small functions that answer from plain fields a test can change at will, while the write
 * functions store the wire bytes of each cell they accept. Queued cells travel from a circuit's
 * queue through the multiplexer and scheduler to one of those write functions, and the test then
 * reads the record. Setup has to run before a channel is made, because the code beneath relies on
 * the hash key, options and scheduler it prepares.
 */
#define DI_OPS_PRIVATE
#include "support/fake_channel.h"

#include "common/di_ops.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/channel_cells.h"
#include "or/link/circuitmap.h"
#include "or/link/circuitmux.h"
#include "or/link/circuitmux_ewma.h"
#include "or/link/scheduler.h"
#include "support/test_options.h"

#include <cstdio>
#include <cstring>

static fake_channel_t *FAKE(channel_t *chan)
{
    // The cast holds only for memory allocated by fake_channel_new, which stamps this magic; any
    // other channel type must stop here rather than be read past its end.
    mox_assert(chan->magic == FAKE_CHAN_MAGIC);
    return reinterpret_cast<fake_channel_t *>(chan);
}

// Releases just the record of cells. The structure itself is left to the channel layer, so
// close_calls and free_calls are still readable until that frees it.
static void fake_free(channel_t *chan)
{
    fake_channel_t *f = FAKE(chan);
    ++f->free_calls;
    delete f->written;
    f->written = nullptr;
}

static void fake_close(channel_t *chan)
{
    ++FAKE(chan)->close_calls;
}

static const char *fake_describe(channel_t *)
{
    return "fake channel";
}

static double fake_overhead(channel_t *chan)
{
    return FAKE(chan)->overhead;
}

static int fake_get_remote_addr(channel_t *chan, mox_addr_t *out)
{
    *out = FAKE(chan)->addr;
    return 1;
}

static int fake_get_transport_name(channel_t *, char **out)
{
    *out = nullptr;
    return -1;
}

static const char *fake_get_remote_descr(channel_t *chan, int)
{
    // One buffer serves all fake channels: the next call overwrites the text, so a caller
    // comparing two descriptions must copy the first.
    static char buf[64];
    snprintf(buf, sizeof(buf), "fake:%llu", (unsigned long long)chan->global_identifier);
    return buf;
}

static int fake_has_queued_writes(channel_t *chan)
{
    return FAKE(chan)->has_queued;
}

static int fake_is_canonical(channel_t *chan, int req)
{
    return req == 0 ? FAKE(chan)->canonical : FAKE(chan)->canonical_reliable;
}

static int fake_matches_extend_info(channel_t *chan, extend_info_t *ei)
{
    fake_channel_t *f = FAKE(chan);
    return mox_addr_eq(&f->addr, &ei->addr) && f->port == ei->port;
}

static int fake_matches_target(channel_t *chan, const mox_addr_t *target)
{
    return mox_addr_eq(&FAKE(chan)->addr, target);
}

static size_t fake_num_bytes_queued(channel_t *chan)
{
    return FAKE(chan)->bytes_queued;
}

static int fake_num_cells_writeable(channel_t *chan)
{
    return FAKE(chan)->writeable;
}

/* The bytes a taken cell adds to what the transport holds. */
static void fake_note_written(fake_channel_t *f, size_t n)
{
    if (f->grow_on_write)
        f->bytes_queued += n;
}

// The refusal check comes before any change, so a refused cell is neither recorded nor counted in
// bytes_queued. The same holds for the other two write functions.
static int fake_write_cell(channel_t *chan, cell_t *cell)
{
    fake_channel_t *f = FAKE(chan);
    if (f->refuse_writes)
        return 0;
    fake_note_written(f, get_cell_network_size(chan->wide_circ_ids));
    packed_cell_t p;
    cell_pack(&p, cell, chan->wide_circ_ids);
    f->written->push_back({CELL_QUEUE_FIXED, cell->command, cell->circ_id,
                           std::string(p.body, get_cell_network_size(chan->wide_circ_ids))});
    return 1;
}

static int fake_write_packed_cell(channel_t *chan, packed_cell_t *cell)
{
    fake_channel_t *f = FAKE(chan);
    if (f->refuse_writes)
        return 0;
    const int wide = chan->wide_circ_ids;
    fake_note_written(f, get_cell_network_size(wide));
    // In a packed cell the command byte follows the circuit id, hence offset 4 with wide ids and 2
    // with narrow ones.
    f->written->push_back({CELL_QUEUE_PACKED, (uint8_t)cell->body[wide ? 4 : 2],
                           packed_cell_get_circid(cell, wide),
                           std::string(cell->body, get_cell_network_size(wide))});
    // Taking a packed cell means taking ownership, so it is freed once its bytes are copied. After
    // a refusal it still belongs to the caller.
    packed_cell_free(cell);
    return 1;
}

static int fake_write_var_cell(channel_t *chan, var_cell_t *cell)
{
    fake_channel_t *f = FAKE(chan);
    if (f->refuse_writes)
        return 0;
    char hdr[VAR_CELL_MAX_HEADER_SIZE];
    const int n = var_cell_pack_header(cell, hdr, chan->wide_circ_ids);
    // Only the n header bytes in use are kept. With a wide id these are 4 + 1 + 2 = 7, so a
    // 10-byte payload is recorded and counted as 17 bytes.
    std::string bytes(hdr, (size_t)n);
    bytes.append(reinterpret_cast<const char *>(cell->payload), cell->payload_len);
    fake_note_written(f, bytes.size());
    f->written->push_back({CELL_QUEUE_VAR, cell->command, cell->circ_id, bytes});
    return 1;
}

fake_channel_t *fake_channel_new(void)
{
    auto *f = static_cast<fake_channel_t *>(mox_malloc_zero(sizeof(fake_channel_t)));
    channel_t *chan = &f->base_;
    channel_init(chan);
    // The operations all reach the fake's fields through FAKE, so the magic must be in place
    // before the channel layer can call one.
    chan->magic = FAKE_CHAN_MAGIC;
    chan->state = CHANNEL_STATE_OPENING;
    chan->free = fake_free;
    chan->close = fake_close;
    chan->describe_transport = fake_describe;
    chan->get_overhead_estimate = fake_overhead;
    chan->get_remote_addr = fake_get_remote_addr;
    chan->get_transport_name = fake_get_transport_name;
    chan->get_remote_descr = fake_get_remote_descr;
    chan->has_queued_writes = fake_has_queued_writes;
    chan->is_canonical = fake_is_canonical;
    chan->matches_extend_info = fake_matches_extend_info;
    chan->matches_target = fake_matches_target;
    chan->num_bytes_queued = fake_num_bytes_queued;
    chan->num_cells_writeable = fake_num_cells_writeable;
    chan->write_cell = fake_write_cell;
    chan->write_packed_cell = fake_write_packed_cell;
    chan->write_var_cell = fake_write_var_cell;
    chan->cmux = circuitmux_alloc();
    if (cell_ewma_enabled())
        circuitmux_set_policy(chan->cmux, &ewma_policy);
    // The structure comes from zeroed C memory, where no constructor runs, so the vector must be a
    // separate object made with new and deleted in fake_free.
    f->written = new std::vector<fake_written_cell>();
    f->writeable = 64;
    f->overhead = 1.0;
    f->canonical = 1;
    f->canonical_reliable = 1;
    mox_addr_from_ipv4h(&f->addr, 0xc0000201u); /* 192.0.2.1 */
    f->port = 9001;
    // Registration makes the channel visible to the rest of the program, so it waits until the
    // operation table and the default answers are complete.
    channel_register(chan);
    return f;
}

void fake_channel_open(fake_channel_t *chan)
{
    channel_change_state(&chan->base_, CHANNEL_STATE_OPEN);
}

fake_channel_t *fake_channel_new_open(void)
{
    fake_channel_t *f = fake_channel_new();
    fake_channel_open(f);
    return f;
}

std::vector<fake_written_cell> &fake_channel_written(fake_channel_t *chan)
{
    return *chan->written;
}

or_circuit_t *fake_relay_circuit(fake_channel_t *prev, circid_t p_id, fake_channel_t *next,
                                 circid_t n_id)
{
    or_circuit_t *circ = or_circuit_new(p_id, &prev->base_);
    // Without next the circuit ends at this relay and has no outgoing side.
    circ->purpose = CIRCUIT_PURPOSE_OR;
    if (next)
        circuit_set_n_circid_chan(circ, n_id, &next->base_);
    return circ;
}

void fake_queue_cells(circuit_t *circ, channel_t *chan, cell_direction_t direction, int n,
                      streamid_t fromstream)
{
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.command = CELL_RELAY;
    // An inward cell carries the id of the previous side, which exists only in relay circuits;
    // circ must therefore be an or_circuit_t for that direction.
    cell.circ_id =
        direction == CELL_DIRECTION_OUT ? circ->n_circ_id : TO_OR_CIRCUIT(circ)->p_circ_id;
    for (int i = 0; i < n; ++i)
        append_cell_to_circuit_queue(circ, chan, &cell, direction, fromstream);
}

void fake_channel_test_setup(void)
{
    // The key is set once and then kept, since changing it would make entries already stored in
    // hash tables impossible to find.
    if (!siphash_global_key_is_set()) {
        sipkey k = {0x0123456789abcdefull, 0xfedcba9876543210ull};
        siphash_set_global_key(&k);
    }
    install_test_options_once();
    /* Room enough that no test meets memory pressure unless it asks for it. */
    or_options_t *options = get_options_mutable();
    options->MaxMemInQueues = UINT64_C(8) << 30;
    // Dividing before multiplying keeps the intermediate value small: 8 GiB / 4 * 3 gives a low
    // threshold of 6 GiB.
    options->MaxMemInQueues_low_threshold = options->MaxMemInQueues / 4 * 3;
    // A clock that already has a value is left alone, so a time chosen by a test survives this
    // call.
    if (approx_time() == 0)
        update_approx_time(time(nullptr));
    scheduler_init();
}

void fake_channel_test_teardown(void)
{
    // Circuits go first because they point at channels and are attached to their multiplexers. The
    // freelist is cleared last, after the queues that held packed cells are gone.
    circuit_free_all();
    channel_free_all();
    scheduler_free_all();
    packed_cell_freelist_clear();
}
