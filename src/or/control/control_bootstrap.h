/* The client's bootstrap progress: the phases it passes on its way to a first circuit, told to
 * the user and to controllers, and the connection failures that hold it up. The reporting
 * functions themselves are declared in control_events.h, since they are called from
 * everywhere. */
#ifndef MOX_OR_CONTROL_CONTROL_BOOTSTRAP_H
#define MOX_OR_CONTROL_CONTROL_BOOTSTRAP_H

#include "or/control/control_events.h"

/* The tag and summary of a phase: 0, or -1 (both "unknown") for a value without a name. */
int bootstrap_status_to_string(bootstrap_status_t status, const char **tag, const char **summary);
/* The last status line ("NOTICE ..." or "WARN ..."), empty before the first report. Borrowed. */
const char *control_bootstrap_last_message(void);

#ifdef CONTROL_BOOTSTRAP_PRIVATE
/* Back to the state of a process that reported nothing. */
void control_bootstrap_reset_for_testing(void);
#endif

#endif
