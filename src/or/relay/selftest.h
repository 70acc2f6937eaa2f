/* The relay's reachability self-tests, its bandwidth self-test and the guessing of the address
 * it publishes. */
#ifndef MOX_OR_RELAY_SELFTEST_H
#define MOX_OR_RELAY_SELFTEST_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct dir_connection_t;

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
/* A directory server told us the address it saw us at (its "X-Your-Address-Is" header). */
void router_new_address_suggestion(const char *suggestion, const dir_connection_t *d_conn);

#endif
