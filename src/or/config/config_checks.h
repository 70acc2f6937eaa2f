/* The second half of option validation (bandwidth and accounting, the directory cache's memory,
 * proxies, control-port authentication, families, address policies, directory servers and
 * bridges, transport lines, constrained sockets, voting times, onion services, virtual address
 * ranges, test networks, key lifetimes, hardware acceleration, descriptor publication, bridge
 * relays), and the changes a running process refuses. */
#ifndef MOX_OR_CONFIG_CONFIG_CHECKS_H
#define MOX_OR_CONFIG_CONFIG_CHECKS_H

#include "common/util.h"
#include "or/or.h"

#include <cstdint>

/* The rules that follow options_validate's first half, with its arguments; world-writable
 * control socket as its port parse found. 0, or -1 with *msg set (caller frees) or, for the
 * NodeFamily rule, left null. */
MOX_MUST_CHECK int options_validate_checks(const or_options_t *old_options, or_options_t *options,
                                           const or_options_t *default_options,
                                           int world_writable_control_socket, char **msg);
/* A byte count above 2147483647 is lowered by one (so 2 GB becomes 2147483647); if it is still
 * above, -1 with *msg "%s (%llu) must be at most %d" (caller frees). The decrement is kept. */
MOX_MUST_CHECK int ensure_bandwidth_cap(uint64_t *value, const char *desc, char **msg);
/* 0 when the running process may change from old (null: start-up) to new_val, else -1 with *msg
 * set (caller frees). */
MOX_MUST_CHECK int options_transition_allowed(const or_options_t *old, const or_options_t *new_val,
                                              char **msg);

#endif
