#include "or/stream/dns.h"
#include "or/stream/edge_connection_st.h"

#include "common/log.h"

#include <arpa/inet.h>
#include <cstring>

#include "common/address.h"
#include "common/compat_socket.h"
#include "or/circuit/circuit_st.h"
#include "or/link/relay.h"
#include "or/mainloop/connection.h"
#include "or/stream/connection_ap_reply.h"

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

/* interim: there is no resolver yet. Address literals are answered at once, as the resolver
 * will answer them; every name fails for good, and there is no cache or pending lookup. */
int dns_resolve(edge_connection_t *exitconn)
{
    mox_assert(exitconn && exitconn->on_circuit);
    mox_assert(!SOCKET_OK(exitconn->s));
    or_circuit_t *oncirc = TO_OR_CIRCUIT(exitconn->on_circuit);
    const bool is_resolve = exitconn->purpose == EXIT_PURPOSE_RESOLVE;
    mox_addr_t addr;
    const bool literal = mox_addr_parse(&addr, exitconn->address) >= 0;
    /* One answer: type, length, value, TTL. */
    char answer[2 + 24 + 4];
    size_t len;
    if (literal) {
        mox_addr_copy(&exitconn->addr, &addr);
        exitconn->address_ttl = 1800;
        if (!is_resolve) {
            exitconn->next_stream = oncirc->n_streams;
            oncirc->n_streams = exitconn;
            return 1;
        }
        len = (size_t)append_address_to_payload(reinterpret_cast<uint8_t *>(answer), &addr);
    } else {
        if (!is_resolve) {
            exitconn->on_circuit = nullptr;
            if (!exitconn->marked_for_close)
                connection_free(exitconn);
            return -1;
        }
        static const char err[] = "Error resolving hostname";
        answer[0] = (char)RESOLVED_TYPE_ERROR;
        answer[1] = (char)(sizeof(err) - 1);
        memcpy(answer + 2, err, sizeof(err) - 1);
        len = 2 + sizeof(err) - 1;
    }
    const uint32_t ttl = htonl(dns_clip_ttl(exitconn->address_ttl));
    memcpy(answer + len, &ttl, 4);
    (void)connection_edge_send_command(exitconn, RELAY_COMMAND_RESOLVED, answer, len + 4);
    exitconn->on_circuit = nullptr;
    if (literal)
        return 1;
    if (!exitconn->marked_for_close)
        connection_free(exitconn);
    return -1;
}

/* interim: no lookup is ever pending. */
void connection_dns_remove(edge_connection_t *conn)
{
    (void)conn;
}
