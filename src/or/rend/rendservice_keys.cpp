#include "or/rend/rendservice.h"

/* interim: no service is ever configured yet. */
int rend_service_load_all_keys(void)
{
    return 0;
}

/* interim: no service is ever configured yet. */
int rend_service_load_keys(rend_service_t *s)
{
    (void)s;
    return -1;
}

/* interim: no service is ever configured yet. */
int rend_service_derive_key_digests(rend_service_t *s)
{
    (void)s;
    return -1;
}

/* interim: no service is ever configured yet. */
void rend_services_add_filenames_to_lists(smartlist_t *open_lst, smartlist_t *stat_lst)
{
    (void)open_lst;
    (void)stat_lst;
}
