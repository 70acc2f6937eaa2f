/* Onion services run by this process: their configuration, the list of services, ephemeral
 * services added by controllers, and their keys and files. */
#ifndef MOX_OR_REND_RENDSERVICE_H
#define MOX_OR_REND_RENDSERVICE_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice_st.h"

/* ---- Configuration and the list of services ---- */

/* Parses the onion-service lines; installs the services unless validate_only. 0 or -1. */
MOX_MUST_CHECK int rend_config_services(const or_options_t *options, int validate_only);
/* A new port record from "VIRTPORT [TARGET]" split at sep, or null with an error text in
 * *err_msg_out (caller frees). */
rend_service_port_config_t *rend_service_parse_port_config(const char *string, const char *sep,
                                                           char **err_msg_out);
void rend_service_port_config_free(rend_service_port_config_t *p);
/* Validates service and appends it to the list; on refusal frees it and returns -1. */
MOX_MUST_CHECK int rend_add_service(rend_service_t *service);

enum rend_service_add_ephemeral_status_t {
    RSAE_BADVIRTPORT = -4,
    RSAE_ADDREXISTS = -3,
    RSAE_BADPRIVKEY = -2,
    RSAE_INTERNAL = -1,
    RSAE_OKAY = 0,
};
/* Adds a service without directory. pk and ports (of rend_service_port_config_t) pass to the
 * service in every case. On RSAE_OKAY *service_id_out is a new copy of its id. */
rend_service_add_ephemeral_status_t rend_service_add_ephemeral(crypto_pk_t *pk, smartlist_t *ports,
                                                               int max_streams_per_circuit,
                                                               int max_streams_close_circuit,
                                                               char **service_id_out);
/* Removes an ephemeral service and closes its introduction circuits. 0 or -1. */
MOX_MUST_CHECK int rend_service_del_ephemeral(const char *service_id);
/* The service with that 20-byte key digest, or null. */
rend_service_t *rend_service_get_by_pk_digest(const char *digest);
/* The service with that 16-character id (compared byte for byte), or null. */
rend_service_t *rend_service_get_by_service_id(const char *id);
/* The services in configuration order (borrowed); null before the first installation. */
smartlist_t *rend_service_list_get(void);
/* The number of services (0 before the list exists). */
int num_rend_services(void);
void rend_service_free(rend_service_t *service);
void rend_service_free_all(void);

/* ---- Keys and files ---- */

/* Loads or makes each service's key and writes its host-name file. 0 or -1. */
MOX_MUST_CHECK int rend_service_load_all_keys(void);
/* Loads or creates s's key, writes hostname and handles client_keys. 0 or -1. */
MOX_MUST_CHECK int rend_service_load_keys(rend_service_t *s);
/* Fills service_id and pk_digest from private_key. 0 or -1. */
MOX_MUST_CHECK int rend_service_derive_key_digests(rend_service_t *s);
/* Adds every onion-service file name (owned copies) to the two sandbox lists. */
void rend_services_add_filenames_to_lists(smartlist_t *open_lst, smartlist_t *stat_lst);

#endif
