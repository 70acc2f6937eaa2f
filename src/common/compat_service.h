/* A small service manager of our own, standing in for the Windows service control manager on
 * POSIX. Its records live in "services/" under the application-data folder
 * (${XDG_DATA_HOME:-$HOME/.local/share}): per service a record of what to run ("NAME.service"), a
 * status record that the manager and the running service update ("NAME.status") and the
 * service's standard output and error ("NAME.log").
 *
 * Starting runs the recorded command line detached, as running under the manager; the stop
 * control reaches the service's process as SIGTERM, which the control dispatcher of that process
 * hands to the service's control handler. Errors are Windows' numbers where the service manager
 * has its own (below), otherwise errno values; mox_service_last_error() gives the last one of the
 * calling thread. */
#ifndef MOX_COMMON_COMPAT_SERVICE_H
#define MOX_COMMON_COMPAT_SERVICE_H

#include "common/util.h"

/* Service states. */
#define MOX_SERVICE_STOPPED 1
#define MOX_SERVICE_START_PENDING 2
#define MOX_SERVICE_STOP_PENDING 3
#define MOX_SERVICE_RUNNING 4

/* Controls. */
#define MOX_SERVICE_CONTROL_STOP 1
#define MOX_SERVICE_CONTROL_INTERROGATE 4
#define MOX_SERVICE_CONTROL_SHUTDOWN 5
/* Accepted-controls bits. */
#define MOX_SERVICE_ACCEPT_STOP 0x01
#define MOX_SERVICE_ACCEPT_SHUTDOWN 0x04
/* Service type: a process of its own. */
#define MOX_SERVICE_WIN32_OWN_PROCESS 0x10

/* The manager's own error numbers. */
#define MOX_ERROR_ACCESS_DENIED 5
#define MOX_ERROR_INVALID_PARAMETER 87
#define MOX_ERROR_SERVICE_ALREADY_RUNNING 1056
#define MOX_ERROR_SERVICE_DOES_NOT_EXIST 1060
#define MOX_ERROR_SERVICE_NOT_ACTIVE 1062
#define MOX_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063
#define MOX_ERROR_EXCEPTION_IN_SERVICE 1064
#define MOX_ERROR_SERVICE_EXISTS 1073

struct mox_service_status_t {
    int service_type;
    int current_state;
    int controls_accepted;
    int win32_exit_code;
    int service_specific_exit_code;
    int check_point;
    int wait_hint;
};

struct mox_service_manager_t;
struct mox_service_t;

/* The calling thread's last error of these functions. */
int mox_service_last_error(void);
/* The text of an error of these functions (or any errno value). Caller frees. */
char *mox_service_strerror(int err);

/* ---- The manager's side ---- */

/* Opens the manager, creating its folder (with missing parents) when asked; without, a missing
 * folder is a manager without services. Null on failure. Caller closes with
 * mox_service_close_manager. */
mox_service_manager_t *mox_service_open_manager(int create);
void mox_service_close_manager(mox_service_manager_t *mgr);
/* Records a new service; account null or empty means the calling user. Null on failure
 * (MOX_ERROR_SERVICE_EXISTS when the name is taken). Caller closes with mox_service_close. */
mox_service_t *mox_service_create(mox_service_manager_t *mgr, const char *name,
                                  const char *display_name, const char *command_line,
                                  const char *account);
/* Sets the recorded description. 0 or -1. */
MOX_MUST_CHECK int mox_service_set_description(mox_service_t *svc, const char *description);
/* An installed service, or null (MOX_ERROR_SERVICE_DOES_NOT_EXIST). Caller closes. */
mox_service_t *mox_service_open(mox_service_manager_t *mgr, const char *name);
void mox_service_close(mox_service_t *svc);
/* Forgets the service's records. 0 or -1. */
MOX_MUST_CHECK int mox_service_delete(mox_service_t *svc);
/* Launches the recorded command line detached, as running under the manager. 0 once the process
 * runs the command, or -1 (MOX_ERROR_SERVICE_ALREADY_RUNNING, or why it could not start). */
MOX_MUST_CHECK int mox_service_start(mox_service_t *svc);
/* Sends a control (only STOP: SIGTERM to the service's process); *status gets the status. 0 or
 * -1 (MOX_ERROR_SERVICE_NOT_ACTIVE when it does not run). */
MOX_MUST_CHECK int mox_service_control(mox_service_t *svc, int control,
                                       mox_service_status_t *status);
/* The service's status: a process that ended without saying so is stopped; one that said it
 * stopped but still runs is stopping. 0 or -1. */
MOX_MUST_CHECK int mox_service_query_status(mox_service_t *svc, mox_service_status_t *status);

/* ---- The service's side ---- */

typedef void (*mox_service_main_fn_t)(int argc, char **argv);
typedef void (*mox_service_handler_fn_t)(int control);

/* Runs the service named name: main_fn on a thread of its own while this thread hands the
 * controls that arrive (SIGTERM) to the registered handler; returns 0 once main_fn returned. -1
 * with MOX_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the manager did not start this process. */
MOX_MUST_CHECK int mox_service_start_dispatcher(const char *name, mox_service_main_fn_t main_fn);
/* Registers the control handler of the running service; a handle for mox_service_set_status, or
 * 0 on failure. */
int mox_service_register_handler(const char *name, mox_service_handler_fn_t handler);
/* Reports the service's status to the manager. 0 or -1. */
MOX_MUST_CHECK int mox_service_set_status(int handle, const mox_service_status_t *status);

#ifdef COMPAT_SERVICE_PRIVATE
/* The manager's folder. Caller frees. */
char *mox_service_folder(void);
#endif

#endif
