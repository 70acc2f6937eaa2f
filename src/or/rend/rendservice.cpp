#include "or/rend/rendservice.h"

#include "or/config/or_options_st.h"

#include "common/log.h"

/* interim: onion services are not supported yet, so configuring one is refused. */
int rend_config_services(const or_options_t *options, int validate_only)
{
    (void)validate_only;
    if (options->RendConfigLines) {
        log_warn(LD_CONFIG, "Onion services are not supported by this build yet.");
        return -1;
    }
    return 0;
}

/* interim: no port mapping is parsed yet. */
rend_service_port_config_t *rend_service_parse_port_config(const char *string, const char *sep,
                                                           char **err_msg_out)
{
    (void)string;
    (void)sep;
    if (err_msg_out)
        *err_msg_out = mox_strdup("Onion services are not supported by this build yet.");
    return nullptr;
}

void rend_service_port_config_free(rend_service_port_config_t *p)
{
    mox_free(p);
}

/* interim: no service is kept yet. */
int rend_add_service(rend_service_t *service)
{
    rend_service_free(service);
    return -1;
}

/* interim: no service is kept yet. */
rend_service_add_ephemeral_status_t rend_service_add_ephemeral(crypto_pk_t *pk, smartlist_t *ports,
                                                               int max_streams_per_circuit,
                                                               int max_streams_close_circuit,
                                                               char **service_id_out)
{
    (void)pk;
    (void)ports;
    (void)max_streams_per_circuit;
    (void)max_streams_close_circuit;
    *service_id_out = nullptr;
    return RSAE_INTERNAL;
}

/* interim: no service is kept yet. */
int rend_service_del_ephemeral(const char *service_id)
{
    (void)service_id;
    return -1;
}

/* interim: no service is kept yet. */
rend_service_t *rend_service_get_by_pk_digest(const char *digest)
{
    (void)digest;
    return nullptr;
}

/* interim: no service is kept yet. */
rend_service_t *rend_service_get_by_service_id(const char *id)
{
    (void)id;
    return nullptr;
}

/* interim: no service is kept yet. */
smartlist_t *rend_service_list_get(void)
{
    return nullptr;
}

/* interim: no service is kept yet. */
int num_rend_services(void)
{
    return 0;
}

/* interim: no service is ever made yet. */
void rend_service_free(rend_service_t *service)
{
    (void)service;
}

void rend_service_free_all(void) {}
