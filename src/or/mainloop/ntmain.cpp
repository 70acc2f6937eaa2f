#include "or/mainloop/ntmain.h"

static int service_state = SERVICE_STOPPED;

/* interim: knows no service commands yet, so every run goes on as an ordinary process. */
int nt_service_parse_options(int argc, char **argv, int *should_exit)
{
    (void)argc;
    (void)argv;
    *should_exit = 0;
    return 0;
}

/* interim: no service manager can ask for a stop yet. */
int nt_service_is_stopping(void)
{
    return 0;
}

void nt_service_set_state(int state)
{
    service_state = state;
    (void)service_state;
}
