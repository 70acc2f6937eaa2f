/* A dnsmasq child on a loopback address, as the name server of resolver tests and benchmarks. */
#ifndef MOX_TEST_SUPPORT_LOCAL_DNSMASQ_H
#define MOX_TEST_SUPPORT_LOCAL_DNSMASQ_H

#include <string>
#include <vector>
#include <sys/types.h>

struct local_dnsmasq_t {
    pid_t pid = -1;
    std::string address; /* "127.0.0.x" */
    int port = 0;
    std::string resolv_conf; /* a resolver file naming this server */
};

/* Whether /usr/sbin/dnsmasq exists. */
bool local_dnsmasq_available(void);
/* Starts dnsmasq on 127.0.0.<last_octet> and a free port with extra arguments (for example
 * "--address=/#/192.0.2.1"), writes a resolver file for it under dir and waits (at most 30 s)
 * until it answers; a child that ends at once is started again on another port, a few times.
 * false when it could not be started. */
bool local_dnsmasq_start(local_dnsmasq_t *d, int last_octet, const std::string &dir,
                         const std::vector<std::string> &extra_args);
/* Stops and reaps the child; a no-op when none runs. */
void local_dnsmasq_stop(local_dnsmasq_t *d);

#endif
