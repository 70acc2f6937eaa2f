/* The hooks of mainloop/main_loop: the subsystems' start-up before the loop, what each turn ends
 * with, the reactions to directory information and address changes, and the work of HUP, USR1,
 * NEWNYM and CLEARDNSCACHE; and the figures that the heartbeat reports. */
#ifndef MOX_OR_APP_APP_MAIN_LOOP_H
#define MOX_OR_APP_APP_MAIN_LOOP_H

struct heartbeat_hooks_t;
struct main_loop_hooks_t;

/* The hooks to install. Borrowed; static. */
const main_loop_hooks_t *app_main_loop_hooks(void);
/* The heartbeat's figures of the subsystems. Borrowed; static. */
const heartbeat_hooks_t *app_heartbeat_hooks(void);

#endif
