#include "or/app/app_hooks.h"

// ---- link/, circuit/, stream/, directory/ ----

#include "or/circuit/circuit_oom.h"
#include "or/rend/rendcache.h"

// The tables that the channel, circuit, stream and directory code reach higher folders through.
static void install_link_hooks(void)
{
    // Memory pressure trims the onion-service descriptor cache before it closes circuits.
    static const circuit_oom_hooks_t oom = {
        rend_cache_get_total_allocation,
        rend_cache_clean_v2_descs_as_dir,
    };
    circuit_oom_set_hooks(&oom);
}

// ---- the installation ----

void app_install_hooks(void)
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    install_link_hooks();
}
