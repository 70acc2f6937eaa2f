/* The event loop of the daemon: the array of registered connections and their read and write
 * events, the linked connections whose events are made active by hand, and the close pass that
 * frees connections marked for close. Main thread only. */
#ifndef MOX_OR_MAINLOOP_MAIN_LOOP_H
#define MOX_OR_MAINLOOP_MAIN_LOOP_H

#include <cstdint>
#include <ctime>

#include "common/util.h"

struct connection_t;
struct or_options_t;
struct periodic_timer_t;
struct smartlist_t;

/* Interest in a connection's events. */
enum watchable_events_t {
    READ_EVENT = 0x02,
    WRITE_EVENT = 0x04,
};

/* Finishes start-up and runs the loop. 0 when the service was stopped, -1 on failure. */
MOX_MUST_CHECK int do_main_loop(void);
/* Makes the current run of the event base return after its pass (at most one request a turn). */
void tell_event_loop_to_finish(void);

/* ---- The process ---- */

/* When mox_init ran. */
extern time_t time_of_process_start;

/* Start-up and the orderly clean-up reach every subsystem, so only the top (app/) can provide
 * them; the service layer, the signals, hibernation and the periodic events call them here. */
struct process_hooks_t {
    /* Start-up up to installed options: 0, or -1 (nothing is cleaned up). */
    int (*init)(int argc, char *argv[]);
    /* The orderly clean-up before a normal exit; the options must be installed. */
    void (*cleanup)(void);
};
/* Installs the hooks (copied); null forgets them. */
void main_loop_set_process_hooks(const process_hooks_t *hooks);
/* The installed start-up; -1 when none is installed. */
MOX_MUST_CHECK int main_loop_process_init(int argc, char *argv[]);
/* The installed clean-up; nothing when none is installed. */
void main_loop_process_cleanup(void);

/* ---- The connection array ---- */

/* Registers conn (the array takes ownership) and creates, without adding, its read and write
 * events. conn must have a socket, be linked or be a DNS-port stream, and not be registered
 * yet. Returns 0. */
int connection_add_impl(connection_t *conn, int is_connecting);
#define connection_add(conn) connection_add_impl((conn), 0)
#define connection_add_connecting(conn) connection_add_impl((conn), 1)
/* Unregisters conn (the caller owns it again) and releases its events. Returns 0. */
int connection_remove(connection_t *conn);
/* Deletes conn's events from the base and releases them. */
void connection_unregister_events(connection_t *conn);
/* Every registered connection, created on first use. Borrowed; valid until main_loop_free_all. */
smartlist_t *get_connection_array(void);
/* Whether conn is registered. */
int connection_in_array(const connection_t *conn);
/* Queues a marked connection for the close pass; once. */
void add_connection_to_closeable_list(connection_t *conn);
/* Whether conn waits for the close pass. */
int connection_is_on_closeable_list(const connection_t *conn);
/* Frees every marked connection that need not, or cannot, flush more. */
void close_closeable_connections(void);

/* ---- Interest in events ---- */

/* Whether conn reads (writes): a linked connection's flag, else whether its event is pending. */
int connection_is_reading(const connection_t *conn);
int connection_is_writing(const connection_t *conn);
void connection_start_reading(connection_t *conn);
void connection_stop_reading(connection_t *conn);
void connection_start_writing(connection_t *conn);
void connection_stop_writing(connection_t *conn);
/* Starts or stops reading and writing as the watchable_events_t bits in events say. */
void connection_watch_events(connection_t *conn, int events);
/* A linked connection whose partner wrote goes on (comes off) the list of connections whose read
 * event the next turn makes active. */
void connection_start_reading_from_linked_conn(connection_t *conn);
void connection_stop_reading_from_linked_conn(connection_t *conn);

/* ---- Set-up and teardown of the lists ---- */

/* Creates the connection array, the closeable list and the active-linked list where missing. */
void connection_lists_init(void);
/* Empties the three lists without freeing what they hold, after the shutdown sweep released
 * every connection. */
void connection_lists_clear(void);
/* Frees the three connection lists (not the connections) and the loop's timers. */
void main_loop_free_all(void);

/* ---- Byte totals ---- */

/* Bytes read and written under the global token buckets since start, as the refill timer
 * counts them. */
uint64_t get_bytes_read(void);
uint64_t get_bytes_written(void);

/* ---- Uptime and circuit completion ---- */

/* Seconds the process has worked, as the per-second work counts them (clock jumps skipped). */
long get_uptime(void);
/* Starts the uptime over at 0 (hibernation woke up, the address changed, ...). */
void reset_uptime(void);
/* 1 once a circuit was completed, 0 after note_that_we_maybe_cant_complete_circuits. */
int have_completed_a_circuit(void);
void note_that_we_completed_a_circuit(void);
void note_that_we_maybe_cant_complete_circuits(void);
/* Counts seconds the process worked (the per-second work, when the clock did not jump). */
void add_uptime(long seconds);

/* ---- The per-second work ---- */

/* What every step of the per-second work is told. */
struct second_elapsed_ctx_t {
    time_t now;
    /* Since the previous run; 0 at the first. */
    long seconds_elapsed;
    /* Borrowed; the installed options. */
    const or_options_t *options;
};
/* One step: run when applies is null or says yes, after the duty (when named) was noted. */
struct second_elapsed_step_t {
    const char *duty;
    int (*applies)(const second_elapsed_ctx_t *ctx);
    void (*run)(const second_elapsed_ctx_t *ctx);
};
/* The steps run in their order each second, after the bandwidth events; the table (borrowed,
 * static) ends with a step whose run is null. The per-second duties reach every subsystem, so
 * the top (app/app_second) registers them; null registers none. */
void second_elapsed_register_steps(const second_elapsed_step_t *steps);
/* Tells the test hook that a duty runs, for a step that names its duty only when it knows. */
void second_elapsed_note_duty(const char *duty);
/* Starts the global token buckets and counts the bytes from their levels. */
void main_loop_init_buckets(void);

/* ---- Hooks ---- */

/* The work that the loop, the signals and the reactions below start in the subsystems above
 * this folder; the top (app/) installs it. An unset hook does nothing (returns 0). */
struct main_loop_hooks_t {
    /* Start-up of the subsystems before the loop's timers run: 0, or -1 to give up. */
    int (*start_subsystems)(void);
    /* After every turn of the event base. */
    void (*after_turn)(void);
    void (*directory_info_has_arrived)(time_t now, int from_cache, int suppress_logs);
    /* No directory can be reached: in a callback of its own, after uptime started over. */
    void (*directory_all_unreachable)(void);
    void (*ip_address_changed)(int at_interface);
    void (*dns_servers_relaunch_checks)(void);
    /* HUP: 0, or -1 when the new configuration cannot be used (the old one stays). */
    int (*reload)(void);
    /* USR1: logs the statistics at severity. */
    void (*dumpstats)(int severity);
    /* A NEWNYM that the rate limit lets through, before its epoch is counted. */
    void (*newnym)(void);
    /* CLEARDNSCACHE. */
    void (*clear_dns_cache)(void);
};
/* Installs the hooks (copied); null forgets them. */
void main_loop_set_hooks(const main_loop_hooks_t *hooks);

/* ---- Reactions that other modules trigger ---- */

/* New directory documents were handled (from the cache at start-up, or downloaded). */
void directory_info_has_arrived(time_t now, int from_cache, int suppress_logs);
/* No directory can be reached: uptime starts over and the streams waiting for a circuit fail
 * on the next loop pass. */
void directory_all_unreachable(time_t now);
/* The address changed (at_interface: seen at a network interface rather than reported):
 * relays re-test and re-publish, clients make new keys. */
void ip_address_changed(int at_interface);
/* Restarts the exit resolver's correctness checks on a relay. */
void dns_servers_relaunch_checks(void);
/* ---- Internal signals ---- */

/* The signal numbers that only activate_signal raises; the others are the usual POSIX ones. */
enum {
    SIGNEWNYM = 129,
    SIGCLEARDNSCACHE = 130,
    SIGHEARTBEAT = 131,
};

/* Creates the events of the internal signals when is_parent is set. */
void handle_signals(int is_parent);
/* Makes the event of signal signal_num active; it is handled on the next loop dispatch. An
 * unknown number, or one raised before handle_signals, does nothing. Main thread only. */
void activate_signal(int signal_num);
/* How many new-identity requests were carried out. */
uint32_t get_signewnym_epoch(void);
/* The clock the signal handlers read: time(), or the one a test set. */
time_t signal_now(void);
/* Carries out a NEWNYM request that the rate limit delayed, once it may run at now. */
void signewnym_run_pending(time_t now);

#ifdef MAIN_LOOP_PRIVATE
/* Handles one internal signal at once, as its event's callback does. */
void process_signal(int sig);
/* Carries out a NEWNYM at now. */
void signewnym_impl(time_t now);
/* Whether a NEWNYM waits for the rate limit. */
int signewnym_is_pending_for_testing(void);
/* Where a signal's "clean up and exit with code" goes; null restores the clean-up and process
 * exit. Tests use it so that a signal never ends the test process. */
typedef void (*signal_exit_fn_t)(int exit_code);
void signal_set_exit_fn_for_testing(signal_exit_fn_t fn);
/* The clock the signal handlers read; null restores time(). */
typedef time_t (*signal_clock_fn_t)(void);
void signal_set_clock_for_testing(signal_clock_fn_t fn);
/* Frees the signal events and forgets the NEWNYM state. */
void signals_free_all(void);
/* The events' callbacks; arg is the connection. */
void conn_read_callback(int fd, short event, void *arg);
void conn_write_callback(int fd, short event, void *arg);
/* One turn of the loop. 0 to go on, 1 when the service stops, -1 on a loop failure. */
int run_main_loop_once(void);
/* Whether a linked conn has something to read from its partner (or its partner went). */
int connection_should_read_from_linked_conn(const connection_t *conn);
/* The active-linked list. Borrowed; valid until main_loop_free_all. */
smartlist_t *get_active_linked_connection_list(void);
/* Whether the current turn runs a single pass. */
int main_loop_called_once(void);
/* The refill timer's callback: counts the bytes the global buckets lost since the previous run
 * and refills the buckets for the milliseconds of wall time since then (none at the first run). */
void refill_callback(periodic_timer_t *timer, void *arg);
/* The one-second timer's callback: the byte count and bandwidth events, then the registered
 * steps. */
void second_elapsed_callback(periodic_timer_t *timer, void *arg);
/* Called with a duty's name before each per-second duty runs; null for none. */
typedef void (*second_elapsed_hook_fn_t)(const char *duty);
void second_elapsed_set_hook_for_testing(second_elapsed_hook_fn_t fn);
/* The clock the per-second work reads; null restores time(). */
void second_elapsed_set_clock_for_testing(signal_clock_fn_t fn);
/* Forgets the previous run, the uptime and the circuit flag. */
void second_elapsed_reset_for_testing(void);
#endif

#endif
