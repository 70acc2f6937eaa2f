/* Guard fractions: the share of a relay's bandwidth that the consensus says is used by clients
 * as a guard, and whether that share is applied when weighing relays. */
#ifndef MOX_OR_NODELIST_GUARDFRACTION_H
#define MOX_OR_NODELIST_GUARDFRACTION_H

#include <cstdint>

struct networkstatus_t;

/* Whether guard fractions from ns (or the current consensus) are used: the UseGuardFraction
 * option, or when it is "auto" the consensus parameter of that name. */
int should_apply_guardfraction(const networkstatus_t *ns);

/* A relay's bandwidth split by its guard fraction. */
struct guardfraction_bandwidth_t {
    int guard_bw;     /* the part used as a guard */
    int non_guard_bw; /* the rest */
};
/* Splits bandwidth by guardfraction_percentage (at most 100): the guard part rounded to the
 * nearest integer, the rest. */
void guard_get_guardfraction_bandwidth(guardfraction_bandwidth_t *out, int bandwidth,
                                       uint32_t guardfraction_percentage);

#endif
