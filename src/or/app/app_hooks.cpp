#include "or/app/app_hooks.h"

#include "or/app/app_connections.h"
#include "or/app/app_main_loop.h"
#include "or/app/app_periodic.h"
#include "or/app/app_second.h"
#include "or/app/mox_main.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/periodic.h"
#include "or/mainloop/status.h"

/* ---- mainloop/: the process, the per-second work, the periodic events, the connection types ---- */

static void install_mainloop_hooks(void)
{
    static const process_hooks_t process = {mox_init, mox_cleanup};
    main_loop_set_process_hooks(&process);
    main_loop_set_hooks(app_main_loop_hooks());
    heartbeat_set_hooks(app_heartbeat_hooks());
    second_elapsed_register_steps(app_second_steps());
    periodic_events_register_table(app_periodic_table(), app_periodic_forget_first_runs);
    app_connections_install();
}

/* ---- Everything, once ---- */

void app_install_hooks(void)
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    install_mainloop_hooks();
}
