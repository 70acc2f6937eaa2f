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

/* The figures of the subsystems above this folder that the heartbeat reports; the top installs
 * them. An unset entry reports nothing (no circuits, no packaged cells). */
struct heartbeat_hooks_t {
    /* A public relay's own descriptor: 0 (after a warning when the consensus lacks it), or -1
     * when it has none yet. */
    int (*check_own_descriptor)(void);
    int (*n_circuits_open)(void);
    /* The relay data cells packaged so far and the payload bytes they carried. */
    void (*packaged_cells)(uint64_t *cells, uint64_t *bytes);
    /* A public relay's handshake and link-protocol figures. */
    void (*log_relay_figures)(time_t now);
    void (*log_ancient_one_hop_circuits)(int age);
    /* A bridge's client summary line; caller frees; null for none. */
    char *(*format_client_stats)(time_t now);
};
/* Installs the hooks (copied); null forgets them. */
void heartbeat_set_hooks(const heartbeat_hooks_t *hooks);

#ifdef STATUS_PRIVATE
/* The cell-fullness and TLS-overhead line, at "notice" when either looks unhealthy. */
void log_heartbeat_fullness(double fullness_pct, double overhead_pct);
#endif

#endif
