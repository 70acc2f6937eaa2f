/* The heartbeat: a short report of the process's health in the HEARTBEAT log domain. */
#ifndef MOX_OR_MAINLOOP_STATUS_H
#define MOX_OR_MAINLOOP_STATUS_H

#include <cstdint>
#include <ctime>

#include "common/util.h"

/* Writes the heartbeat lines for the time now. 0, or -1 (nothing logged) when a public relay
 * has no descriptor of its own yet. */
int log_heartbeat(time_t now);

/* "H:MM hours", "1 day H:MM hours" or "N days H:MM hours"; caller frees. */
char *secs_to_uptime(long secs);
/* "N kB" below 2^20 bytes, "N.NN MB" below 2^30, else "N.NN GB"; caller frees. */
char *bytes_to_usage(uint64_t bytes);

#ifdef STATUS_PRIVATE
/* The cell-fullness and TLS-overhead line, at "notice" when either looks unhealthy. */
void log_heartbeat_fullness(double fullness_pct, double overhead_pct);
#endif

#endif
