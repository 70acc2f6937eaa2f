#include "or/rend/rendservice_upload.h"

/* interim: no service publishes yet. */
void rend_consider_services_upload(time_t now)
{
    (void)now;
}

/* interim: no service publishes yet. */
void rend_consider_descriptor_republication(void) {}

/* interim: no service publishes yet. */
time_t upload_service_descriptor(rend_service_t *service)
{
    (void)service;
    return 0;
}

/* interim: no service publishes yet. */
void directory_post_to_hs_dir(rend_service_descriptor_t *renddesc, smartlist_t *descs,
                              smartlist_t *hs_dirs, const char *service_id, int seconds_valid)
{
    (void)renddesc;
    (void)descs;
    (void)hs_dirs;
    (void)service_id;
    (void)seconds_valid;
}
