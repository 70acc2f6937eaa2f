#include "or/app/app_hooks.h"

void app_install_hooks(void)
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
}
