/* Option-driven services other modules call: the Log lines turned into log targets, the
 * MapAddress lines registered as address mappings, the relay's own public IPv4 address found
 * from Address, the host name or the interfaces, and the loading of the GeoIP tables. */
#ifndef MOX_OR_CONFIG_CONFIG_SERVICES_H
#define MOX_OR_CONFIG_CONFIG_SERVICES_H

#include "common/util.h"
#include "or/or.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct mox_addr_t;

/* Checks (validate_only) or installs the log targets of options' Log lines and the log time
 * granularity; old_options (or null) decides which log files are truncated. 0, or -1 when any
 * line is bad (logged). */
MOX_MUST_CHECK int options_init_logs(const or_options_t *old_options, const or_options_t *options,
                                     int validate_only);


/* Finds the relay's public IPv4 address (host order) into *addr_out (required): Address, else
 * the host name, else an interface. *method_out (when given) gets "CONFIGURED", "RESOLVED",
 * "INTERFACE" or "GETHOSTNAME" (static text); *hostname_out (when given) a copy of the host name
 * or null (caller frees). Failures log at warn_severity. 0 or -1. */
MOX_MUST_CHECK int resolve_my_address(int warn_severity, const or_options_t *options,
                                      uint32_t *addr_out, const char **method_out,
                                      char **hostname_out);
/* The address the last successful resolve_my_address found (host order), or 0. */
uint32_t get_last_resolved_addr(void);
/* Forgets it. */
void reset_last_resolved_addr(void);
/* Whether addr is internal, or (with EnforceDistinctSubnets) an IPv4 address in the /24 of the
 * last resolved address. */
int is_local_addr(const mox_addr_t *addr);


#ifdef CONFIG_SERVICES_PRIVATE
/* The log time granularity the log layer gets for a configured value of at least 1. */
int log_time_granularity_for(int granularity_msec);
/* What resolve_my_address asks of the system; tests replace them (null restores each). */
struct resolve_my_address_hooks_t {
    int (*gethostname_fn)(char *name, size_t namelen);
    int (*lookup_hostname_fn)(const char *name, uint32_t *addr);
    int (*interface_address_fn)(int severity, uint32_t *addr);
    int (*interface_address6_fn)(int severity, sa_family_t family, mox_addr_t *addr);
};
void resolve_my_address_set_hooks_for_testing(const resolve_my_address_hooks_t *hooks);
#endif

#endif
