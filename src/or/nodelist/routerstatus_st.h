/* One entry of a consensus. */
#ifndef MOX_OR_NODELIST_ROUTERSTATUS_ST_H
#define MOX_OR_NODELIST_ROUTERSTATUS_ST_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "or/directory/download_status_st.h"
#include "or/or.h"

/* One entry of a consensus. */
struct routerstatus_t {
    time_t published_on;
    char nickname[MAX_NICKNAME_LEN + 1];
    char identity_digest[DIGEST_LEN];
    /* Full flavor: SHA-1 of the descriptor in the first 20 bytes; microdescriptor flavor: SHA-256
     * of the microdescriptor. */
    char descriptor_digest[DIGEST256_LEN];
    uint32_t addr; /* IPv4, host order */
    uint16_t or_port;
    uint16_t dir_port;
    mox_addr_t ipv6_addr;
    uint16_t ipv6_orport;
    unsigned int is_authority : 1;
    unsigned int is_exit : 1;
    unsigned int is_stable : 1;
    unsigned int is_fast : 1;
    unsigned int is_flagged_running : 1;
    unsigned int is_named : 1;
    unsigned int is_unnamed : 1;
    unsigned int is_valid : 1;
    unsigned int is_possible_guard : 1;
    unsigned int is_bad_exit : 1;
    unsigned int is_hs_dir : 1;
    unsigned int is_v2_dir : 1;
    unsigned int version_known : 1;
    unsigned int version_supports_extend2_cells : 1;
    unsigned int has_bandwidth : 1;
    unsigned int has_exitsummary : 1;
    unsigned int bw_is_unmeasured : 1;
    uint32_t bandwidth_kb;
    unsigned int has_guardfraction : 1;
    uint32_t guardfraction_percentage;
    char *exitsummary; /* owned; may be null */
    time_t last_dir_503_at;
    download_status_t dl_status;
};

#endif
