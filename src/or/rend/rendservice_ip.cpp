#include "or/rend/rendservice_ip.h"

/* interim: no service keeps introduction points yet. */
void rend_consider_services_intro_points(void) {}

/* interim: no service keeps introduction points yet. */
int rend_service_launch_establish_intro(rend_service_t *service, rend_intro_point_t *intro)
{
    (void)service;
    (void)intro;
    return -1;
}

/* interim: no service keeps introduction points yet. */
void rend_service_intro_has_opened(origin_circuit_t *circuit)
{
    (void)circuit;
}

/* interim: no service keeps introduction points yet. */
int rend_service_intro_established(origin_circuit_t *circuit, const uint8_t *request,
                                   size_t request_len)
{
    (void)circuit;
    (void)request;
    (void)request_len;
    return -1;
}

/* interim: no service keeps introduction points yet. */
void rend_service_desc_has_uploaded(const rend_data_t *rend_data)
{
    (void)rend_data;
}

/* interim: no service keeps introduction points yet. */
origin_circuit_t *find_intro_circuit(rend_intro_point_t *intro, const char *pk_digest)
{
    (void)intro;
    (void)pk_digest;
    return nullptr;
}

/* interim: no service keeps introduction points yet. */
rend_intro_point_t *find_intro_point(origin_circuit_t *circ)
{
    (void)circ;
    return nullptr;
}

/* interim: no service keeps introduction points yet. */
void rend_service_dump_stats(int severity)
{
    (void)severity;
}
