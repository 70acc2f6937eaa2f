/* The exit resolver's set-up: its library handle and nameservers, the library's log messages,
 * and the checks that tell whether the nameservers hijack failed or well-known names. */
#ifndef MOX_OR_STREAM_DNS_CONFIG_H
#define MOX_OR_STREAM_DNS_CONFIG_H

#include <cstdint>

#include "common/util.h"

struct evdns_base;

/* The resolver handle, or null before the first configuration. Borrowed; valid until the next
 * dns_config_recreate_base or dns_config_free_all. */
struct evdns_base *dns_config_get_base(void);
/* Whether nameservers are configured now. */
int dns_config_nameservers_configured(void);
/* Frees the resolver handle (failing its lookups) so that the next configuration makes a fresh
 * one; the hijack state and the failure marker stay. */
void dns_config_recreate_base(void);
/* (Re)configures the nameservers from ServerDNSResolvConfFile or the platform; force reloads an
 * unchanged file. 0, or -1 with the failure marker set. */
MOX_MUST_CHECK int configure_nameservers(int force);
/* Reconfigures the resolver after an option change. 0, or -1 when it cannot be made. */
MOX_MUST_CHECK int dns_reset(void);
/* Whether the last nameserver configuration failed. */
int has_dns_init_failed(void);
/* Fills n bytes with strong random bytes: the library's only source. */
void dns_randfn_(char *buf, size_t n);
/* Forgets the hijack-test results so that they run again. */
void dns_reset_correctness_checks(void);
/* Launches one series of hijack tests (when ServerDNSDetectHijacking is on). */
void dns_launch_correctness_checks(void);
/* Whether the nameservers redirect well-known names (the relay should not exit). */
int dns_seems_to_be_broken(void);
/* Whether most AAAA lookups time out. */
int dns_seems_to_be_broken_for_ipv6(void);
/* Whether ip (dotted IPv4 or IPv6 text) is an answer the nameservers give for names that do
 * not exist. */
int answer_is_wildcarded(const char *ip);
/* Whether address is one of ServerDNSTestAddresses, regardless of case. */
int is_test_address(const char *address);
/* A test name resolved to a hijacked answer. */
void add_wildcarded_test_address(const char *address);
/* Counts one AAAA lookup launched. */
void dns_note_ipv6_request(void);
/* The accounting of one AAAA reply with the library's result code. */
void dns_note_ipv6_reply(int result);
/* Frees the handle, the remembered resolver file and the hijack state. */
void dns_config_free_all(void);

#ifdef DNS_CONFIG_PRIVATE
/* The library's log hook. */
void evdns_log_cb(int warn, const char *msg);
/* Answers to the random names. */
void evdns_wildcard_check_callback(int result, char type, int count, int ttl, void *addresses,
                                   void *arg);
void wildcard_increment_answer(const char *id);
/* The test addresses' lookups, normally 30 seconds after a series starts. */
void launch_test_addresses(int fd, short event, void *args);
/* Figures of the hijack state, for tests. */
struct dns_hijack_state_t {
    int n_wildcard_requests;
    int n_wildcards;
    int n_wildcarded_test_addresses;
    int is_completely_invalid;
    int is_broken_for_ipv6;
    uint64_t n_ipv6_timeouts;
    uint64_t n_ipv6_requests_made;
};
void dns_get_hijack_state_for_testing(dns_hijack_state_t *out);
#endif

#endif
