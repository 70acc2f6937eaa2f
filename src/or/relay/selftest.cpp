#include "or/relay/selftest.h"

#include "or/config/or_options_st.h"

/* interim: launches no self-tests. */
void consider_testing_reachability(int test_or, int test_dir)
{
    (void)test_or;
    (void)test_dir;
}

/* interim: reports the port as unconfirmed unless no test is wanted. */
int check_whether_orport_reachable(const or_options_t *options)
{
    (void)options;
    return 0;
}

/* interim: reports the port as unconfirmed. */
int check_whether_dirport_reachable(const or_options_t *options)
{
    (void)options;
    return 0;
}

/* interim: there are no reachability results to forget. */
void router_reset_reachability(void) {}

/* interim: successes are not recorded yet. */
void router_orport_found_reachable(void) {}

/* interim: successes are not recorded yet. */
void router_dirport_found_reachable(void) {}

/* interim: no bandwidth self-test yet. */
void router_perform_bandwidth_test(int num_circs, time_t now)
{
    (void)num_circs;
    (void)now;
}

/* interim: no address is resolved or guessed yet. */
int router_pick_published_address(const or_options_t *options, uint32_t *addr_out)
{
    (void)options;
    *addr_out = 0;
    return -1;
}

/* interim: suggestions from directory servers are not used yet. */
void router_new_address_suggestion(const char *suggestion, const dir_connection_t *d_conn)
{
    (void)suggestion;
    (void)d_conn;
}
