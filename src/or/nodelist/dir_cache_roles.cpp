/*
 * Answers yes-or-no questions about the relay's directory duties from its options, its own
 * descriptor and its exit policy, keeping no state here. The checks run in order and the first one
 * that settles the matter returns. Refusing unknown exits feeds both the fetching and the caching
 * answer, through one shared helper.
 */
#include "or/nodelist/dir_cache_roles.h"

#include <cstdint>

#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/history/predict_ports.h"
#include "or/history/rephist.h"
#include "or/config/roles.h"
#include "or/config/config_hooks.h"
#include "or/nodelist/networkstatus.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

/* An exit that refuses streams from unknown relays: the clients it serves as an exit and the
 * relays it must recognise make it a cache, whatever its DirPort. */
static int refuses_unknown_exits(const or_options_t *options)
{
    return !router_my_exit_policy_is_reject_star() && should_refuse_unknown_exits(options);
}

int directory_fetches_from_authorities(const or_options_t *options)
{
    if (options->FetchDirInfoEarly)
        return 1;
    if (options->BridgeRelay == 1)
        return 0;
    uint32_t addr = 0;
    // A relay that cannot work out its own address goes to the authorities directly, even when it
    // has no directory role.
    if (server_mode(options) && config_hook_published_address(options, &addr) < 0)
        return 1;
    int refuseunknown = refuses_unknown_exits(options);
    if (!dir_server_mode(options) && !refuseunknown)
        return 0;
    if (!server_mode(options) || !advertised_server_mode())
        return 0;
    const routerinfo_t *me = router_get_my_routerinfo();
    // Without a descriptor of its own the relay has nothing that advertises a cache, so it does
    // not fetch like one.
    if (!me)
        return 0;
    /* A cache that answers only over BEGIN_DIR serves clients as early as one with a DirPort. */
    return refuseunknown || me->supports_tunnelled_dir_requests;
}

int directory_fetches_dir_info_early(const or_options_t *options)
{
    return directory_fetches_from_authorities(options);
}

int directory_caches_dir_info(const or_options_t *options)
{
    if (options->BridgeRelay != 0 || dir_server_mode(options))
        return 1;
    if (!server_mode(options) || !advertised_server_mode())
        return 0;
    return refuses_unknown_exits(options);
}

int directory_permits_begindir_requests(const or_options_t *options)
{
    return options->BridgeRelay != 0 || dir_server_mode(options);
}

int directory_too_idle_to_fetch_descriptors(const or_options_t *options, time_t now)
{
    // All three must hold, so a cache keeps fetching even while circuit building is dormant.
    return !directory_caches_dir_info(options) && !options->FetchUselessDescriptors &&
           rep_hist_circbuilding_dormant(now);
}

int should_refuse_unknown_exits(const or_options_t *options)
{
    // Any other value counts as "auto" and falls through to the consensus, bounded to 0 to 1.
    if (options->RefuseUnknownExits == 0 || options->RefuseUnknownExits == 1)
        return options->RefuseUnknownExits;
    return networkstatus_get_param(nullptr, "refuseunknownexits", 1, 0, 1);
}
