/* Installing options: a validated record becomes the current one and the process follows it, in
 * a reversible stage (event base, descriptor limit, data directory and its lock, listeners,
 * logs) that rolls back on failure and an acting stage that configures everything else. */
#ifndef MOX_OR_CONFIG_CONFIG_ACT_H
#define MOX_OR_CONFIG_CONFIG_ACT_H

#include "common/util.h"
#include "or/config/config_hooks.h"
#include "or/or.h"

/* Makes new_val the current options and makes the process follow it; takes ownership on success
 * and frees the previous record. 0, or -1 with *msg set (caller frees) when the reversible stage
 * failed: new_val is still the caller's and the previous record, its listeners and ports are
 * current again. A failure of the acting stage ends the process with exit code 1. */
MOX_MUST_CHECK int set_options(or_options_t *new_val, char **msg);
/* The text of DirPortFrontPage, or null. Borrowed; valid until the next set_options. */
const char *get_dirportfrontpage(void);
/* Frees the front page; config_free_all calls it. */
void config_act_free_all(void);

/* config's own steps of the two stages (config_hooks.h); app/ lists them with the steps of the
 * subsystems above, in the order they run. Each step that concerns only a running process does
 * nothing for a one-shot command. */
MOX_MUST_CHECK int config_act_start_daemon(const or_options_t *old_options, or_options_t *options,
                                           char **msg);
MOX_MUST_CHECK int config_act_refuse_control_socket(const or_options_t *old_options,
                                                    or_options_t *options, char **msg);
MOX_MUST_CHECK int config_act_data_directory(const or_options_t *old_options,
                                             or_options_t *options, char **msg);
MOX_MUST_CHECK int config_act_conn_limit(const or_options_t *old_options, or_options_t *options,
                                         char **msg);
void config_act_conn_limit_rollback(const or_options_t *old_options, or_options_t *options);
MOX_MUST_CHECK int config_act_ports(const or_options_t *old_options, or_options_t *options,
                                    char **msg);
void config_act_ports_rollback(const or_options_t *old_options, or_options_t *options);
void config_act_ports_commit(const or_options_t *old_options, or_options_t *options);
MOX_MUST_CHECK int config_act_lock_memory(const or_options_t *old_options, or_options_t *options,
                                          char **msg);
MOX_MUST_CHECK int config_act_switch_user(const or_options_t *old_options, or_options_t *options,
                                          char **msg);
MOX_MUST_CHECK int config_act_logs(const or_options_t *old_options, or_options_t *options,
                                   char **msg);
void config_act_logs_rollback(const or_options_t *old_options, or_options_t *options);
void config_act_logs_commit(const or_options_t *old_options, or_options_t *options);

config_act_result_t config_act_debugger_attachment(const or_options_t *old_options, or_options_t *options);
config_act_result_t config_act_lock(const or_options_t *old_options, or_options_t *options);
config_act_result_t config_act_refuse_webgate(const or_options_t *old_options, or_options_t *options);
config_act_result_t config_act_note_ext_orport(const or_options_t *old_options, or_options_t *options);
config_act_result_t config_act_transports(const or_options_t *old_options, or_options_t *options);
config_act_result_t config_act_stop_unless_running(const or_options_t *old_options, or_options_t *options);
config_act_result_t config_act_pidfile(const or_options_t *old_options, or_options_t *options);
config_act_result_t config_act_outbound_addresses(const or_options_t *old_options, or_options_t *options);
config_act_result_t config_act_front_page(const or_options_t *old_options, or_options_t *options);

#endif
