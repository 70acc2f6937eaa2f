/* The authority's votes and consensus, and its voting schedule. */
#ifndef MOX_OR_DIRECTORY_DIRVOTE_H
#define MOX_OR_DIRECTORY_DIRVOTE_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

/* The authority's timed voting steps. */
void dirvote_act(const or_options_t *options, time_t now);
/* Recomputes the voting schedule. */
void dirvote_recalculate_timing(const or_options_t *options, time_t now);
void dirvote_free_all(void);

#endif
