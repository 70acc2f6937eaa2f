/* The relay's reachability self-tests, its bandwidth self-test and the guessing of the address
 * it publishes. */
#ifndef MOX_OR_RELAY_SELFTEST_H
#define MOX_OR_RELAY_SELFTEST_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

struct dir_connection_t;
struct routerinfo_t;

/* Whether the ORPort was confirmed reachable or needs no test. */
int check_whether_orport_reachable(const or_options_t *options);
/* Whether the DirPort was confirmed reachable or needs no test. */
int check_whether_dirport_reachable(const or_options_t *options);
/* Forgets which ports were confirmed reachable. */
void router_reset_reachability(void);
/* Launches the relay's reachability self-tests. */
void consider_testing_reachability(int test_or, int test_dir);
/* A test circuit came in through our ORPort. */
void router_orport_found_reachable(void);
/* A test fetch from our DirPort succeeded. */
void router_dirport_found_reachable(void);
/* Pushes a burst of drop cells through num_circs testing circuits. */
void router_perform_bandwidth_test(int num_circs, time_t now);
/* 0 with the relay's public IPv4 address (host order) in *addr_out, -1 when none is known. */
MOX_MUST_CHECK int router_pick_published_address(const or_options_t *options, uint32_t *addr_out);
/* A directory server told us the address it saw us at (its "X-Your-Address-Is" header). The
 * connection is borrowed for the call. */
void router_new_address_suggestion(const char *suggestion, const dir_connection_t *d_conn);
/* Logs at notice that our address became cur (prev null or a null address: the first guess),
 * naming source (not null) as where the news came from. */
void log_addr_has_changed(const mox_addr_t *prev, const mox_addr_t *cur, const char *source);

#ifdef SELFTEST_PRIVATE
/* Drop cells each of num_circs testing circuits carries in the bandwidth self-test at
 * bandwidth_rate bytes per second; 0 for no circuits. */
int selftest_bandwidth_test_cells_per_circ(uint64_t bandwidth_rate, int num_circs);
/* ri (borrowed; until the next call) answers for our own descriptor; null asks the descriptor
 * code again. */
void selftest_set_routerinfo_for_testing(const routerinfo_t *ri);
/* Forgets the test results, the guessed address and the stand-in descriptor. */
void selftest_reset_for_testing(void);
/* Borrowed; static. */
const mox_addr_t *selftest_get_last_guessed_ip_for_testing(void);
#endif

#endif
