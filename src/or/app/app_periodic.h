/* The daemon's table of 25 recurring tasks: the periodic events' callbacks, which reach every
 * subsystem, registered into mainloop/periodic at start-up. */
#ifndef MOX_OR_APP_APP_PERIODIC_H
#define MOX_OR_APP_APP_PERIODIC_H

struct periodic_event_item_t;

/* The table: 25 items, then one with a null name. Borrowed; static. */
periodic_event_item_t *app_periodic_table(void);
/* Forgets the callbacks' first-run state, as a new process would start. */
void app_periodic_forget_first_runs(void);

#endif
