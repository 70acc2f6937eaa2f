/* One rule of an address policy. */
#ifndef MOX_OR_NODELIST_ADDR_POLICY_ST_H
#define MOX_OR_NODELIST_ADDR_POLICY_ST_H

#include <cstdint>

#include "common/address.h"
#include "or/or.h"

enum addr_policy_action_t { ADDR_POLICY_ACCEPT = 1, ADDR_POLICY_REJECT = 2 };

/* One accept or reject rule of an address policy. */
struct addr_policy_t {
    int refcnt;
    unsigned int policy_type : 2; /* addr_policy_action_t */
    unsigned int is_private : 1;  /* stands for every private address */
    unsigned int is_canonical : 1;
    uint8_t maskbits;
    mox_addr_t addr; /* AF_UNSPEC for a rule that covers both families */
    uint16_t prt_min;
    uint16_t prt_max;
};

#endif
