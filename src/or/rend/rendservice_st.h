/* The records of an onion service this process runs, shared by the modules that configure it,
 * keep its introduction points, publish its descriptors and answer its clients. */
#ifndef MOX_OR_REND_RENDSERVICE_ST_H
#define MOX_OR_REND_RENDSERVICE_ST_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/smartlist.h"
#include "or/or.h"
#include "or/rend/rend_data_st.h"

struct crypto_pk_t;
struct rend_service_descriptor_t;
struct replaycache_t;

/* One HiddenServicePort mapping: a virtual port of the service and where its streams go. */
struct rend_service_port_config_t {
    uint16_t virtual_port;
    unsigned int is_unix_addr : 1; /* never set on this platform */
    uint16_t real_port;
    mox_addr_t real_addr;
    char unix_addr[1]; /* NUL-terminated text stored at the end of the record; empty here */
};

/* One onion service: configured (with a directory) or ephemeral (added by a controller). */
struct rend_service_t {
    char *directory;                  /* owned; null for an ephemeral service */
    int dir_group_readable;           /* 0 or 1 */
    smartlist_t *ports;               /* owned rend_service_port_config_t */
    rend_auth_type_t auth_type;
    smartlist_t *clients;             /* owned rend_authorized_client_t; null without authorization */
    crypto_pk_t *private_key;         /* owned RSA-1024 key */
    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
    char pk_digest[DIGEST_LEN];
    smartlist_t *intro_nodes;         /* owned rend_intro_point_t in use */
    smartlist_t *expiring_nodes;      /* owned: retired, kept until the next successful upload */
    time_t intro_period_started;      /* start of the 300-second launch window */
    int n_intro_circuits_launched;    /* within that window */
    unsigned int n_intro_points_wanted;
    rend_service_descriptor_t *desc;  /* owned; null until first built */
    time_t desc_is_dirty;             /* when it went out of date; 0 when current */
    time_t next_upload_time;          /* 0 until first scheduled */
    replaycache_t *accepted_intro_dh_parts; /* created on first use */
    int allow_unknown_ports;
    int max_streams_per_circuit;      /* 0: unlimited */
    int max_streams_close_circuit;
};

#endif
