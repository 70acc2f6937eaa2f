/* Bandwidth accounting and hibernation. */
#ifndef MOX_OR_HIBERNATE_H
#define MOX_OR_HIBERNATE_H

#include <ctime>

struct or_options_t;
struct or_state_t;

/* Whether options turn accounting on. */
int accounting_is_enabled(const or_options_t *options);
/* Records the interval's usage in state. 0 or -1. */
int accounting_record_bandwidth_usage(time_t now, or_state_t *state);

#endif
