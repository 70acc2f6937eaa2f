/* The steps of installing options that reach subsystems above config/. Each has the signature
 * of config_hooks.h; app_hooks lists them, with config_act's own steps, in the order they run. */
#ifndef MOX_OR_APP_APP_OPTIONS_H
#define MOX_OR_APP_APP_OPTIONS_H

#include "or/config/config_hooks.h"

struct or_options_t;

/* Replaces the address mappings that came from the configuration by options' MapAddress lines;
 * bad lines are logged and skipped. */
void config_register_addressmaps(const or_options_t *options);

/* Loads the GeoIP table of family from fname; "<default>" names default_fname in the
 * configuration root folder. 0 or -1. */
MOX_MUST_CHECK int config_load_geoip_file_(int family, const char *fname,
                                           const char *default_fname);

/* The reversible stage: the event base once per process, then the listeners (rolled back by
 * closing the new ones, committed by closing the replaced ones), last the control cookie. */
MOX_MUST_CHECK int app_options_event_base(const or_options_t *old_options, or_options_t *options,
                                          char **msg);
MOX_MUST_CHECK int app_options_listeners(const or_options_t *old_options, or_options_t *options,
                                         char **msg);
void app_options_listeners_rollback(const or_options_t *old_options, or_options_t *options);
void app_options_listeners_commit(const or_options_t *old_options, or_options_t *options);
/* A control cookie in force follows a moved cookie file: written there before the options that
 * name it are installed, or the change refused. */
MOX_MUST_CHECK int app_options_control_cookie(const or_options_t *old_options,
                                              or_options_t *options, char **msg);

/* The acting stage. app_options_begin comes first: it takes the time and the worker transition
 * that the later steps share. */
config_act_result_t app_options_begin(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_control_ports_file(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_dir_servers(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_bridges(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_rend_services(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_load_state(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_ext_or_cookie(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_keys(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_addressmaps(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_policies(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_control_auth(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_rend_keys(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_scheduler(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_accounting(const or_options_t *old_options, or_options_t *options);
/* The multiplexer's EWMA scale follows the options and the consensus; channels switch policy when
 * EWMA turns on or off. */
void app_options_follow_ewma(const or_options_t *options);
config_act_result_t app_options_ewma(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_bridge_password(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_geoip(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_react_to_changes(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_statistics(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_entry_nodes(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_descriptor(const or_options_t *old_options, or_options_t *options);
config_act_result_t app_options_dir_timing(const or_options_t *old_options, or_options_t *options);

#endif
