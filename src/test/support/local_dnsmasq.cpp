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
#include <random>
#include <thread>

static const char DNSMASQ[] = "/usr/sbin/dnsmasq";

bool local_dnsmasq_available(void)
{
    return access(DNSMASQ, X_OK) == 0;
}

/* The lowest port of the kernel's range for outgoing traffic. */
static int outgoing_port_floor(void)
{
    int lo = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo;
    return lo > 10001 ? lo : 10001;
}

/* A UDP port that was free on addr a moment ago, drawn at random below the range for outgoing
 * traffic: a port there may be taken by any resolver's query socket before dnsmasq binds it. */
static int free_udp_port(const char *addr)
{
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(10000, outgoing_port_floor() - 1);
    for (int i = 0; i < 200; ++i) {
        int port = pick(rng);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, addr, &sin.sin_addr);
        bool ok = bind(s, (sockaddr *)&sin, sizeof(sin)) == 0;
        close(s);
        if (ok)
            return port;
    }
    return -1;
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

/* Forks dnsmasq on d's address and port; false when the fork fails. */
static bool spawn_dnsmasq(local_dnsmasq_t *d, const std::vector<std::string> &extra_args)
{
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
    return d->pid > 0;
}

enum class dnsmasq_start_t { answered, ended, silent };

/* Waits until the child answers, ends (its port was taken in the meantime, say) or has been
 * silent for 30 s, a bound that leaves room for a loaded machine; a silent child is stopped. */
static dnsmasq_start_t await_dnsmasq(local_dnsmasq_t *d)
{
    for (int i = 0; i < 75; ++i) {
        int status;
        if (waitpid(d->pid, &status, WNOHANG) == d->pid) {
            d->pid = -1;
            return dnsmasq_start_t::ended;
        }
        if (answers(d->address.c_str(), d->port))
            return dnsmasq_start_t::answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    local_dnsmasq_stop(d);
    return dnsmasq_start_t::silent;
}

bool local_dnsmasq_start(local_dnsmasq_t *d, int last_octet, const std::string &dir,
                         const std::vector<std::string> &extra_args)
{
    if (!local_dnsmasq_available())
        return false;
    d->address = "127.0.0." + std::to_string(last_octet);
    /* A port drawn free may be taken before dnsmasq binds it: a few fresh draws, then give up. */
    for (int attempt = 0; attempt < 5; ++attempt) {
        d->port = free_udp_port(d->address.c_str());
        if (d->port <= 0)
            return false;
        if (!spawn_dnsmasq(d, extra_args))
            return false;
        dnsmasq_start_t how = await_dnsmasq(d);
        if (how == dnsmasq_start_t::answered) {
            d->resolv_conf = dir + "/resolv-" + std::to_string(last_octet) + ".conf";
            std::ofstream(d->resolv_conf) << "nameserver " << d->address << ":" << d->port
                                          << "\n";
            return true;
        }
        if (how == dnsmasq_start_t::silent)
            return false; /* another port would not help */
    }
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
