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

/* interim: no service is ever configured yet. */
int rend_service_load_all_keys(void)
{
    return 0;
}

/* interim: no service is ever configured yet. */
void rend_consider_services_upload(time_t now)
{
    (void)now;
}

/* interim: no service is ever configured yet. */
void rend_consider_descriptor_republication(void) {}

/* interim: no service is ever configured yet. */
void rend_service_dump_stats(int severity)
{
    (void)severity;
}

/* interim: no service is ever configured yet. */
void rend_services_add_filenames_to_lists(smartlist_t *open_lst, smartlist_t *stat_lst)
{
    (void)open_lst;
    (void)stat_lst;
}

void rend_service_free_all(void) {}
