/* Option validation: the checks a freshly built options record must pass before it may be
 * installed, with the derived members they fill and the small corrections they make. This module
 * holds the entry and the checks of paths, roles, logs, networking and circuits; the checks of
 * bandwidth, control, directories and testing, and the allowed transitions, are config_checks'.
 * Validation never acts: nothing is opened, bound or started. */
#ifndef MOX_OR_CONFIG_CONFIG_VALIDATE_H
#define MOX_OR_CONFIG_CONFIG_VALIDATE_H

#include "common/util.h"
#include "or/or.h"

#include <cstddef>
#include <cstdint>

struct smartlist_t;

/* Checks options (and fills its derived members) against old_options (the running record, or
 * null at start-up) and default_options (the defaults-file record, or null for the built-in
 * defaults); from_setconf is 1 for the control port's assignments. 0, or -1 with *msg set
 * (caller frees) or, for the scheduler and NodeFamily rules, left null. options may be partly
 * modified on failure. */
MOX_MUST_CHECK int options_validate(const or_options_t *old_options, or_options_t *options,
                                    const or_options_t *default_options, int from_setconf,
                                    char **msg);
/* Every entry of sl (null is valid), read as a decimal number, must be 1..65535. 0, or -1 with
 * *msg "Port '%s' out of range in %s" (caller frees). */
MOX_MUST_CHECK int validate_ports_csv(const smartlist_t *sl, const char *name, char **msg);

/* Four non-empty parts (package name, version, URL, digests) separated by single blanks. */
int validate_recommended_package_line(const char *line);

/* The memory limit for queues from the configured value val (0: from the system's memory);
 * announces a computed limit once per process when log_guess is set. */
uint64_t compute_real_max_mem_in_queues(uint64_t val, int log_guess);

#ifdef CONFIG_VALIDATE_PRIVATE
/* In a rule: sets *msg (char **msg in scope) to the text and returns -1. */
#define REJECT(text)                                                                               \
    do {                                                                                           \
        *msg = mox_strdup(text);                                                                   \
        return -1;                                                                                 \
    } while (0)
#define REJECT_FMT(...)                                                                            \
    do {                                                                                           \
        mox_asprintf(msg, __VA_ARGS__);                                                            \
        return -1;                                                                                 \
    } while (0)

/* Replaces the system-memory query (null restores it). */
typedef int (*total_memory_fn_t)(size_t *mem_out);
void options_validate_set_memory_fn_for_testing(total_memory_fn_t fn);
/* The system's memory through the replaceable query: 0 with *mem_out, or -1. */
int options_validate_total_memory(size_t *mem_out);
/* Forgets that the memory limit was announced. */
void options_validate_reset_for_testing(void);
#endif

#endif
