/* A directory server known in advance: an authority or a fallback. */
#ifndef MOX_OR_NODELIST_DIR_SERVER_ST_H
#define MOX_OR_NODELIST_DIR_SERVER_ST_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/or.h"

/* A directory server known in advance: an authority or a fallback directory. */
struct dir_server_t {
    char *description; /* owned */
    char *nickname;    /* owned; may be null */
    char *address;     /* owned: the host name as configured, or the dotted IPv4 address */
    mox_addr_t ipv6_addr;
    uint32_t addr; /* IPv4, host order */
    uint16_t dir_port;
    uint16_t or_port;
    uint16_t ipv6_orport;
    double weight;
    char digest[DIGEST_LEN];
    char v3_identity_digest[DIGEST_LEN]; /* only for servers of the v3 kind */
    unsigned int is_running : 1;
    unsigned int is_authority : 1;
    unsigned int has_accepted_serverdesc : 1;
    dirinfo_type_t type;
    time_t addr_current_at; /* publication time of the certificate that last set its address */
    /* A consensus-like entry for it, so that a chosen server can go where entries are expected;
     * its last_dir_503_at is the time of the server's last "busy" answer. */
    routerstatus_t fake_status;
};

#endif
