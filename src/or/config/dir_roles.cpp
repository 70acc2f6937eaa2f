/*
 * Derives three directory roles from option fields, two of them through the role tests, so
 * changing server_mode or dir_server_mode changes these answers too.
 */
#include "or/config/dir_roles.h"

#include "or/config/or_options_st.h"
#include "or/or.h"
#include "or/config/roles.h"

int directory_fetches_dir_info_later(const or_options_t *options)
{
    return options->UseBridges != 0;
}

int directory_caches_unknown_auth_certs(const or_options_t *options)
{
    return dir_server_mode(options) || options->BridgeRelay;
}

int directory_must_use_begindir(const or_options_t *options)
{
    return !public_server_mode(options);
}
