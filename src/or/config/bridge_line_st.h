/* One parsed Bridge line. */
#ifndef MOX_OR_CONFIG_BRIDGE_LINE_ST_H
#define MOX_OR_CONFIG_BRIDGE_LINE_ST_H

#include <cstdint>

#include "common/address.h"
#include "common/smartlist.h"
#include "or/or.h"

/* One parsed Bridge line. */
struct bridge_line_t {
    mox_addr_t addr;
    uint16_t port;
    char *transport_name;    /* owned; null when the line names no transport */
    char digest[DIGEST_LEN]; /* all zero when the line gives no identity */
    smartlist_t *socks_args; /* owned strings; null when there are none */
};

#endif
