#include "or/app/app_hooks.h"

#include "or/app/mox_main.h"
#include "or/mainloop/main_loop.h"

/* ---- mainloop/: the process, the per-second work, the periodic events, the connection types ---- */

static void install_mainloop_hooks(void)
{
    static const process_hooks_t process = {mox_init, mox_cleanup};
    main_loop_set_process_hooks(&process);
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
