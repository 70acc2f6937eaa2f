/* Running under a service manager: the service commands ("--service install|remove|start|stop"),
 * the service itself ("--nt-service") and the service's state. */
#ifndef MOX_OR_MAINLOOP_NTMAIN_H
#define MOX_OR_MAINLOOP_NTMAIN_H

/* Service states, as reported to the manager. */
#define SERVICE_STOPPED 1
#define SERVICE_START_PENDING 2
#define SERVICE_STOP_PENDING 3
#define SERVICE_RUNNING 4

/* Handles the service switches of the command line. When *should_exit is set on return, the run
 * was handled here and the result is the process's (0 or -1 for a command that printed its
 * outcome, 1 for an unknown one). */
int nt_service_parse_options(int argc, char **argv, int *should_exit);
/* True when the daemon should leave its loop: the service was asked to stop (reported as
 * stopped now) or is stopped. Always false outside the service. */
int nt_service_is_stopping(void);
/* Stores the current state without reporting it. */
void nt_service_set_state(int state);

#endif
