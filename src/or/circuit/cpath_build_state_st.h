/* The path plan of an origin circuit. */
#ifndef MOX_OR_CIRCUIT_CPATH_BUILD_STATE_ST_H
#define MOX_OR_CIRCUIT_CPATH_BUILD_STATE_ST_H

#include <ctime>

#include "or/or.h"

/* The path plan of an origin circuit. */
struct cpath_build_state_t {
    int desired_path_len;
    extend_info_t *chosen_exit; /* owned */
    unsigned int need_uptime : 1;
    unsigned int need_capacity : 1;
    unsigned int is_internal : 1;
    unsigned int onehop_tunnel : 1;
    crypt_path_t *pending_final_cpath;                       /* owned */
    crypt_path_reference_t *service_pending_final_cpath_ref; /* one reference held */
    int failure_count;
    time_t expiry_time;
};

#endif
