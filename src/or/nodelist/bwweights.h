/* The check of a consensus's bandwidth weights against the balance conditions that its
 * builder must meet: the sums of the weights, and for the case that the bandwidths of guards,
 * exits and the others put the network in, the balance of the totals. */
#ifndef MOX_OR_NODELIST_BWWEIGHTS_H
#define MOX_OR_NODELIST_BWWEIGHTS_H

#include "common/util.h"
#include "or/or.h"

/* Relative tolerance of the balance conditions, and of the sums that involve the scale. */
constexpr double BW_WEIGHT_BALANCE_TOLERANCE = 0.01;
constexpr double BW_WEIGHT_SUM_TOLERANCE = 0.001;

/* 1 when the weights of the consensus ns pass every condition, else 0 (each failed condition
 * logged). consensus_method is not used. */
int networkstatus_verify_bw_weights(const networkstatus_t *ns, int consensus_method);

#endif
