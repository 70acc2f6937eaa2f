/* The per-second work: the steps that mainloop/main_loop runs each second, in their fixed order,
 * and the housekeeping of each connection that one of them does. */
#ifndef MOX_OR_APP_APP_SECOND_H
#define MOX_OR_APP_APP_SECOND_H

#include <ctime>

struct second_elapsed_step_t;

/* The steps, ended by one whose run is null. Borrowed; static. */
const second_elapsed_step_t *app_second_steps(void);
/* The housekeeping of the connection at index i of the connection array: keepalives, and
 * closing idle, stuck, too old or wedged connections. i must be a valid index. */
void run_connection_housekeeping(int i, time_t now);

#endif
