/* The client side of onion services: descriptor fetches, introduction and authorization. */
#ifndef MOX_OR_REND_RENDCLIENT_H
#define MOX_OR_REND_RENDCLIENT_H

#include "common/util.h"
#include "or/or.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendauth.h"

/* Purges the descriptor cache, failure cache and directory request history (NEWNYM). */
void rend_client_purge_state(void);

/* Reports a failed introduction point of the service (failure_type: INTRO_POINT_FAILURE_*,
 * beside the record): removed, flagged as timed out, or counted as unreachable (removed after
 * the fifth time). */
void rend_client_report_intro_point_failure(extend_info_t *failed_intro, rend_data_t *rend_data,
                                            unsigned int failure_type);
#endif
