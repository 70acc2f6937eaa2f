#include "or/rend/rendservice_rend.h"

/* interim: no service builds rendezvous circuits yet. */
void rend_service_rendezvous_has_opened(origin_circuit_t *circuit)
{
    (void)circuit;
}

/* interim: no service builds rendezvous circuits yet. */
void rend_service_relaunch_rendezvous(origin_circuit_t *oldcirc)
{
    (void)oldcirc;
}

/* interim: no service builds rendezvous circuits yet. */
int rend_service_set_connection_addr_port(edge_connection_t *conn, origin_circuit_t *circ)
{
    (void)conn;
    (void)circ;
    return -2;
}
