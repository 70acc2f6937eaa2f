/* Controller events: raising one that nobody asked for against an empty out-of-line call, and a
 * main-loop turn of cell work with one controller receiving a NOTICE event per cell batch
 * against the same turn with nobody listening. Each figure is printed beside its baseline as a
 * ratio (baseline time / our time: 0.5 means twice the baseline's cost). */
#define CONTROL_EVENTS_PRIVATE
#include "or/control/control_events.h"

#include <benchmark/benchmark.h>

#include <event2/event.h>
#include <unistd.h>

#include <cstring>

#include "bench_pair.h"
#include "bench_setup.h"
#include "common/compat_socket.h"
#include "common/compat_threads.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"

namespace
{

constexpr int kCallsPerSide = 1000;
/* Log events per main-loop turn; 100 turns deliver 100,000 events. */
constexpr int kEventsPerTurn = 1000;
/* Cells moved through a buffer for every event: the main loop's other work. */
constexpr int kCellsPerEvent = 16;
constexpr size_t kCellLen = 509;

__attribute__((noinline)) void empty_call(int i)
{
    asm volatile("" : : "r"(i) : "memory");
}

void raise_unwanted()
{
    for (int i = 0; i < kCallsPerSide; ++i)
        (void)control_event_client_status(LOG_NOTICE, "UNWANTED N=%d", i);
}

void call_empty()
{
    for (int i = 0; i < kCallsPerSide; ++i)
        empty_call(i);
}

void BM_UnwantedEventVsEmptyCall(benchmark::State &state)
{
    BM_Pair(state, raise_unwanted, call_empty);
}
BENCHMARK(BM_UnwantedEventVsEmptyCall);

connection_t *controller = nullptr;
int controller_peer = -1;
buf_t *cells = nullptr;

/* One turn: cell work with a log line after each batch, then the loop delivers and the
 * controller's end drains the socket. */
void main_loop_turn(event_mask_t mask)
{
    TO_CONTROL_CONN(controller)->event_mask = mask;
    control_update_global_event_mask();
    char cell[kCellLen];
    memset(cell, 7, sizeof(cell));
    for (int e = 0; e < kEventsPerTurn; ++e) {
        for (int c = 0; c < kCellsPerEvent; ++c) {
            (void)write_to_buf(cell, sizeof(cell), cells);
            (void)fetch_from_buf(cell, sizeof(cell), cells);
        }
        log_notice(LD_GENERAL, "Moved a batch of cells, %d so far.", e);
    }
    for (int i = 0; i < 10000 && (control_queued_event_count() || buf_datalen(controller->outbuf));
         ++i) {
        event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
        char sink[65536];
        while (read(controller_peer, sink, sizeof(sink)) > 0) {
        }
    }
}

void turn_with_controller()
{
    main_loop_turn((event_mask_t)1 << EVENT_NOTICE_MSG);
}

void turn_without_controller()
{
    main_loop_turn(0);
}

void BM_LoopWithNoticeControllerVsWithout(benchmark::State &state)
{
    BM_Pair(state, turn_with_controller, turn_without_controller);
    state.SetItemsProcessed(state.iterations() * kEventsPerTurn);
}
BENCHMARK(BM_LoopWithNoticeControllerVsWithout)->Iterations(100)->Unit(benchmark::kMillisecond);

void set_up()
{
    bench_install_options(true);
    set_main_thread();
    log_severity_list_t none;
    memset(&none, 0, sizeof(none));
    (void)add_callback_log(&none, control_event_logmsg);
    connection_lists_init();
    control_initialize_event_queue();
    int fds[2];
    if (mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0 || set_socket_nonblocking(fds[0]) < 0 ||
        set_socket_nonblocking(fds[1]) < 0)
        abort();
    controller = connection_new(CONN_TYPE_CONTROL, AF_UNIX);
    controller->s = fds[0];
    controller->state = CONTROL_CONN_STATE_OPEN;
    controller->address = mox_strdup("local");
    if (connection_add(controller) < 0)
        abort();
    controller_peer = fds[1];
    cells = buf_new();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    set_up();
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary("ours = with events, raw = baseline");
    printf("BM_UnwantedEventVsEmptyCall: an unwanted event costs %.2fx an empty call\n",
           reporter.results.empty() ? 0.0 : 1.0 / reporter.results[0].second.ratio);
    if (reporter.results.size() > 1)
        printf("BM_LoopWithNoticeControllerVsWithout: the turn takes %.2fx its time without the "
               "controller (100,000 events)\n",
               1.0 / reporter.results[1].second.ratio);
    buf_free(cells);
    return 0;
}
