#include "or/hibernate.h"

/* interim: AccountingMax is not an option yet, so accounting is always off. */
int accounting_is_enabled(const or_options_t *options)
{
    (void)options;
    return 0;
}

/* interim: accounting never runs yet, so there is no usage to record. */
int accounting_record_bandwidth_usage(time_t now, or_state_t *state)
{
    (void)now;
    (void)state;
    return 0;
}
