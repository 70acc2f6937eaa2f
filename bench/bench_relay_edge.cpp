/* A DATA message handled at the exit edge, against the copy it exists to make, in pairs
 * (bench_pair.h), on one thread: connection_edge_process_relay_cell on a recognized DATA cell of
 * 498 bytes for an open exit stream (header unpack, the command switch, the circuit's and the
 * stream's deliver windows and their SENDME checks, the append to the stream's output buffer)
 * against unpacking the header and appending the 498 bytes to a buffer directly. Both sides then
 * empty their buffer. The ratio is raw time / our time (1: no overhead; goal: at least 0.5). */
#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/link/relay_edge.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/stream/edge_connection_st.h"

#include "bench_pair.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

or_circuit_t *exit_circ = nullptr;
edge_connection_t *exit_conn = nullptr;
cell_t data_cell;
buf_t *raw_buf = nullptr;

void edge_ours()
{
    /* Full windows: no SENDME is due, as on a stream whose reader keeps up. */
    exit_circ->deliver_window = CIRCWINDOW_START;
    exit_conn->deliver_window = STREAMWINDOW_START;
    cell_t cell;
    memcpy(&cell, &data_cell, sizeof(cell));
    const int r = connection_edge_process_relay_cell(&cell, exit_circ, exit_conn, nullptr);
    if (r != 0 || buf_datalen(exit_conn->outbuf) != RELAY_PAYLOAD_SIZE)
        abort();
    buf_clear(exit_conn->outbuf);
    exit_conn->outbuf_flushlen = 0;
}

void edge_raw()
{
    cell_t cell;
    memcpy(&cell, &data_cell, sizeof(cell));
    relay_header_t rh;
    relay_header_unpack(&rh, cell.payload);
    if (write_to_buf(reinterpret_cast<const char *>(cell.payload) + RELAY_HEADER_SIZE, rh.length,
                     raw_buf) < 0)
        abort();
    benchmark::DoNotOptimize(buf_datalen(raw_buf));
    buf_clear(raw_buf);
}

BENCHMARK_CAPTURE(BM_Pair, exit_data_cell_vs_header_and_buffer_append, edge_ours, edge_raw);

bool set_up(void)
{
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    or_options_t *o = options_new();
    o->command = CMD_VERIFY_CONFIG;
    char dir[] = "/tmp/mox_bench_XXXXXX";
    if (!mkdtemp(dir))
        return false;
    o->DataDirectory = mox_strdup(dir);
    char *msg = nullptr;
    if (set_options(o, &msg) < 0) {
        fprintf(stderr, "options: %s\n", msg ? msg : "");
        return false;
    }
    (void)rmdir(dir);
    update_approx_time(time(nullptr));

    exit_circ = static_cast<or_circuit_t *>(mox_malloc_zero(sizeof(or_circuit_t)));
    exit_circ->magic = OR_CIRCUIT_MAGIC;
    exit_circ->purpose = CIRCUIT_PURPOSE_OR;
    exit_circ->state = CIRCUIT_STATE_OPEN;
    exit_conn = TO_EDGE_CONN(connection_new(CONN_TYPE_EXIT, AF_INET));
    exit_conn->state = EXIT_CONN_STATE_OPEN;
    exit_conn->purpose = EXIT_PURPOSE_CONNECT;
    exit_conn->stream_id = 1;
    exit_conn->on_circuit = exit_circ;
    exit_circ->n_streams = exit_conn;

    memset(&data_cell, 0, sizeof(data_cell));
    data_cell.command = CELL_RELAY;
    relay_header_t rh;
    memset(&rh, 0, sizeof(rh));
    rh.command = RELAY_COMMAND_DATA;
    rh.stream_id = 1;
    rh.length = RELAY_PAYLOAD_SIZE;
    relay_header_pack(data_cell.payload, &rh);
    crypto_rand(reinterpret_cast<char *>(data_cell.payload) + RELAY_HEADER_SIZE,
                RELAY_PAYLOAD_SIZE);
    raw_buf = buf_new();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (crypto_global_init(0, nullptr, nullptr) < 0 || !set_up())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    PairReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    rep.print_summary("ours / raw buffer append, per DATA cell");
    benchmark::Shutdown();
    return 0;
}
