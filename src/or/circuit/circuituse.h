/* Using circuits: which open circuit suits a stream, attaching streams to circuits; launching
 * circuits (reusing open ones where a hop can be added), building ahead of need, abandoning
 * circuits that build too long, expiring idle ones, telling a purpose's owner when a circuit
 * opened or failed, and the failure count that can stop new launches. */
#ifndef MOX_OR_CIRCUIT_CIRCUITUSE_H
#define MOX_OR_CIRCUIT_CIRCUITUSE_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct rend_data_t;
struct smartlist_t;

/* Circuits that must be able to carry a stream before it stops asking for an exit. */
constexpr int MIN_CIRCUITS_HANDLING_STREAM = 2;
/* Clean circuits beyond which no circuit is built ahead of need. */
constexpr int MAX_UNUSED_OPEN_CIRCUITS = 14;
/* Failed launches in one NewCircuitPeriod beyond which launching pauses. */
constexpr int MAX_CIRCUIT_FAILURES = 5;
/* Open testing circuits that let the relay run its bandwidth self-test. */
constexpr int NUM_PARALLEL_TESTING_CIRCS = 4;

/* ---- Launching ---- */

/* circuit_launch_by_extend_info without a target. */
origin_circuit_t *circuit_launch(uint8_t purpose, int flags);
/* A new circuit, or an open clean one extended toward extend_info (may be null; copied), or
 * null. Borrowed; owned by the global circuit list. */
origin_circuit_t *circuit_launch_by_extend_info(uint8_t purpose, const extend_info_t *extend_info,
                                                int flags);

/* ---- Per-second and periodic upkeep ---- */

/* Attaches pending streams and builds the circuits that are needed. */
void circuit_build_needed_circs(time_t now);
/* Abandons circuits that have been building too long, feeding the build-time learner. */
void circuit_expire_building(void);
/* Resets the failure count and closes old unused client circuits when due. */
void circuit_expire_old_circs_as_needed(time_t now);
/* Closes idle one-hop circuits that clients opened to this relay. */
void circuit_expire_old_circuits_serverside(time_t now);
/* When old unused client circuits were last looked at for closing (0: never). */
time_t circuit_expire_old_circuits_clientside_last_run(void);
/* Drops (and frees) from needed_ports (allocated uint16_t) the ports that open circuits serve. */
void circuit_remove_handled_ports(smartlist_t *needed_ports);

/* ---- Onion-service steps ---- */

/* What the onion-service client and service sides do at the circuit steps they own. A null
 * entry means that side does not run: the step goes on as if it had nothing to add. */
struct circuit_rend_hooks_t {
    /* A circuit of that purpose was built (purposes 6, 9, 14 and 16). */
    void (*client_introcirc_has_opened)(origin_circuit_t *circ);
    void (*client_rendcirc_has_opened)(origin_circuit_t *circ);
    void (*service_intro_has_opened)(origin_circuit_t *circ);
    void (*service_rendezvous_has_opened)(origin_circuit_t *circ);
    /* A service rendezvous circuit (purpose 16) failed to build or timed out. */
    void (*service_relaunch_rendezvous)(origin_circuit_t *oldcirc);
    /* A copy of a usable introduction point of the query's cached descriptor, or null. */
    extend_info_t *(*client_get_random_intro)(const rend_data_t *rend_query);
    /* Sends INTRODUCE1 on introcirc for rendcirc: 0 sent, -1 try later, -2 both closed. */
    int (*client_send_introduction)(origin_circuit_t *introcirc, origin_circuit_t *rendcirc);
    /* The per-second pass over the services' introduction points. */
    void (*consider_services_intro_points)(void);
    /* How many onion services this process runs. */
    int (*num_rend_services)(void);
    /* Fetches the query's descriptor again (no introduction point was left to launch to). */
    void (*client_refetch_renddesc)(rend_data_t *rend_query);
    /* A client stream for the service reached its rendezvous circuit. */
    void (*client_note_connection_attempt_ended)(const rend_data_t *rend_data);
};
/* Installs the hooks (copied); null forgets them. */
void circuit_set_rend_hooks(const circuit_rend_hooks_t *hooks);
/* The installed hooks (all null before installation). */
const circuit_rend_hooks_t *circuit_get_rend_hooks(void);

/* ---- The relay's self-tests ---- */

/* The relay's reachability and bandwidth self-tests, which the circuit steps start and feed.
 * Unset, the ORPort counts as reachable and nothing is tested, as in a process that is no relay. */
struct circuit_selftest_hooks_t {
    /* Whether the ORPort was confirmed reachable or needs no test. */
    int (*orport_reachable)(const or_options_t *options);
    /* Launches the reachability self-tests of the ORPort and (test_dir) the DirPort. */
    void (*consider_testing_reachability)(int test_or, int test_dir);
    /* A test circuit came in through our ORPort. */
    void (*orport_found_reachable)(void);
    /* Pushes a burst of drop cells through num_circs testing circuits. */
    void (*perform_bandwidth_test)(int num_circs, time_t now);
};
/* Installs the hooks (copied); null forgets them. */
void circuit_set_selftest_hooks(const circuit_selftest_hooks_t *hooks);
/* Calls to the hooks; unset, the first answers 1 and the others do nothing. */
int circuit_selftest_orport_reachable(const or_options_t *options);
void circuit_selftest_consider_testing(int test_or, int test_dir);
void circuit_selftest_orport_found_reachable(void);
void circuit_selftest_bandwidth_test(int num_circs, time_t now);

/* ---- Circuit events ---- */

/* The last hop of circ opened: tells the purpose's owner. */
void circuit_has_opened(origin_circuit_t *circ);
/* An origin circuit that never opened has ended: blames the hop that failed. */
void circuit_build_failed(origin_circuit_t *circ);
/* Changes circ's purpose (origin to origin, relay to relay). */
void circuit_change_purpose(circuit_t *circ, uint8_t new_purpose);
/* No new stream may use circ. */
void mark_circuit_unusable_for_new_conns(origin_circuit_t *circ);
/* One more failed launch. */
void circuit_increment_failure_count(void);
/* Clears the failure count; with timeout (the periodic reset), remembers whether the period
 * that ends had too many failures. */
void circuit_reset_failure_count(int timeout);

/* ---- Relay self-test ---- */

/* Whether the bandwidth self-test ran or enough testing circuits are open for it. */
int circuit_enough_testing_circs(void);
/* Restarts the relay's bandwidth self-test. */
void reset_bandwidth_test(void);

/* ---- Streams ---- */

/* The best acceptable origin circuit of purpose (C_GENERAL, C_INTRODUCE_ACK_WAIT or
 * C_REND_JOINED) for conn, or null. Borrowed. */
origin_circuit_t *circuit_get_best(const entry_connection_t *conn, int must_be_open,
                                   uint8_t purpose, int need_uptime, int need_internal);
/* 1 with *circp an open circuit for conn; 0 when conn must wait (*circp a circuit on its way,
 * or null); -1 when conn must be closed. */
int circuit_get_open_circ_or_launch(entry_connection_t *conn, uint8_t desired_circuit_purpose,
                                    origin_circuit_t **circp);
/* 1 when conn was attached and its request sent, 0 when it must wait, -1 when it must be closed
 * (the caller closes it). */
int connection_ap_handshake_attach_circuit(entry_connection_t *conn);
/* Attaches conn to the open circuit circ at hop cpath (null: the last). 1, or -1 when sending
 * the request failed. */
int connection_ap_handshake_attach_chosen_circuit(entry_connection_t *conn, origin_circuit_t *circ,
                                                  crypt_path_t *cpath);
/* Links apconn into circ's streams with cpath (null: the last hop) as its exit hop. */
void link_apconn_to_circ(entry_connection_t *apconn, origin_circuit_t *circ, crypt_path_t *cpath);

/* 1 when at least min clean general circuits could carry conn (or, when conn is null, a
 * connection to port). */
int circuit_stream_is_being_handled(entry_connection_t *conn, uint16_t port, int min);
/* Unlinks conn from circ's stream lists. */
void circuit_detach_stream(circuit_t *circ, edge_connection_t *conn);
/* A general circuit opened: offers it to the streams that wait. */
void circuit_try_attaching_streams(origin_circuit_t *circ);
/* Whether TrackHostExits covers address: an entry equal to it (either case), or an entry
 * ".suffix" that it ends in or equals without the dot, or the entry ".". */
int hostname_in_track_host_exits(const or_options_t *options, const char *address);

/* Test networks only: the environment variable names, comma-separated, what the circuits that
 * this process launches for the test do once open, one circuit per word, in order: "open" (keep
 * it), "cannibalize" (add a hop to a relay not on it), "truncate" (ask the second hop to cut the
 * rest) and "destroy" (close it). */
#define MOX_TESTING_CIRCUITS_ENV "MOX_TESTING_CIRCUITS"
/* Runs the next step of MOX_TESTING_CIRCUITS; called once a second. */
void circuit_testing_drive(time_t now);

#ifdef CIRCUITUSE_PRIVATE
int circuit_get_failure_count_for_testing(void);
int circuit_did_fail_last_period_for_testing(void);
#endif

#endif
