#include "or/stream/dns.h"
#include "or/stream/edge_connection_st.h"

#include "common/log.h"

/* interim: there is no exit resolver yet; exits are not offered. */
int dns_init(void)
{
    return 0;
}

/* interim: there is no resolver to reconfigure yet. */
int dns_reset(void)
{
    return 0;
}

int has_dns_init_failed(void)
{
    return 0;
}

/* interim: there are no hijack tests yet. */
void dns_reset_correctness_checks(void) {}

/* interim: there are no hijack tests yet. */
void dns_launch_correctness_checks(void) {}

/* interim: the cache does not exist yet, so it holds nothing. */
void dump_dns_mem_usage(int severity)
{
    mox_log(severity, LD_MM, "Our DNS cache has 0 entries.");
}

/* interim: no resolution is ever pending. */
void assert_connection_edge_not_dns_pending(edge_connection_t *conn)
{
    (void)conn;
}

void dns_free_all(void) {}

uint32_t dns_clip_ttl(uint32_t ttl)
{
    if (ttl < MIN_DNS_TTL)
        return MIN_DNS_TTL;
    return ttl > MAX_DNS_TTL ? MAX_DNS_TTL : ttl;
}

/* interim: there is no resolver yet: names fail for good; the exit side does not call this
 * yet. */
int dns_resolve(edge_connection_t *exitconn)
{
    (void)exitconn;
    return -1;
}

/* interim: no lookup is ever pending. */
void connection_dns_remove(edge_connection_t *conn)
{
    (void)conn;
}
