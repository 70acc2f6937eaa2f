/* One command of the Extended ORPort protocol. */
#ifndef MOX_OR_LINK_EXT_OR_CMD_ST_H
#define MOX_OR_LINK_EXT_OR_CMD_ST_H

#include <cstdint>

#include "or/or.h"

/* One Extended ORPort command; len bytes of body follow in the same allocation. */
struct ext_or_cmd_t {
    uint16_t cmd;
    uint16_t len;
    char body[]; /* NOLINT: flexible array member */
};

#endif
