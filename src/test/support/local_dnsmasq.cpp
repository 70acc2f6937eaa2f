#include "support/local_dnsmasq.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

static const char DNSMASQ[] = "/usr/sbin/dnsmasq";

bool local_dnsmasq_available(void)
{
    return access(DNSMASQ, X_OK) == 0;
}

/* A UDP port that was free on addr a moment ago. */
static int free_udp_port(const char *addr)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin.sin_addr);
    socklen_t len = sizeof(sin);
    int port = -1;
    if (bind(s, (sockaddr *)&sin, sizeof(sin)) == 0 && getsockname(s, (sockaddr *)&sin, &len) == 0)
        port = ntohs(sin.sin_port);
    close(s);
    return port;
}

/* Whether a query for a root-zone name gets any reply within 200 ms. */
static bool answers(const char *addr, int port)
{
    static const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                          5,    'p',  'r',  'o',  'b', 'e', 0, 0, 1, 0, 1};
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, addr, &sin.sin_addr);
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    unsigned char buf[512];
    bool ok = sendto(s, query, sizeof(query), 0, (sockaddr *)&sin, sizeof(sin)) > 0 &&
              recv(s, buf, sizeof(buf), 0) > 0;
    close(s);
    return ok;
}

bool local_dnsmasq_start(local_dnsmasq_t *d, int last_octet, const std::string &dir,
                         const std::vector<std::string> &extra_args)
{
    if (!local_dnsmasq_available())
        return false;
    d->address = "127.0.0." + std::to_string(last_octet);
    d->port = free_udp_port(d->address.c_str());
    if (d->port <= 0)
        return false;
    std::vector<std::string> args = {DNSMASQ,       "-k",         "--conf-file=/dev/null",
                                     "--no-resolv", "--no-hosts", "--bind-interfaces",
                                     "--pid-file=", "-u",         "root",
                                     "--listen-address=" + d->address,
                                     "--port=" + std::to_string(d->port)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    d->pid = fork();
    if (d->pid == 0) {
        FILE *null = fopen("/dev/null", "w");
        if (null) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        execv(DNSMASQ, argv.data());
        _exit(127);
    }
    if (d->pid < 0)
        return false;
    d->resolv_conf = dir + "/resolv-" + std::to_string(last_octet) + ".conf";
    std::ofstream(d->resolv_conf) << "nameserver " << d->address << ":" << d->port << "\n";
    for (int i = 0; i < 25; ++i) {
        if (answers(d->address.c_str(), d->port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    local_dnsmasq_stop(d);
    return false;
}

void local_dnsmasq_stop(local_dnsmasq_t *d)
{
    if (d->pid <= 0)
        return;
    kill(d->pid, SIGTERM);
    int status;
    waitpid(d->pid, &status, 0);
    d->pid = -1;
}
