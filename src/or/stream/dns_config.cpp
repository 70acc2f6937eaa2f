/*
 * Sets up the resolver library's nameservers from a configured file or the platform's, passes the
 * library's messages to the log and the control port, and gathers evidence that the nameservers
 * invent answers. configure_nameservers creates the base when needed, loads the servers, applies
 * library options and relaunches the checks. The checks first query random names, whose replies
 * build a list of bogus addresses, and later query the configured test addresses. Results are kept
 * in file-level counters and flags that small query functions expose; they last until
 * dns_reset_correctness_checks. Changes in nameserver failure, and a hijacking verdict, mark the
 * descriptor dirty.
 */
#define DNS_CONFIG_PRIVATE
#include "or/stream/dns_config.h"

#include <event2/dns.h>
#include <event2/event.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstring>

#include "common/address.h"
#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/mainloop/main_loop.h"
#include "or/stream/dns.h"

/* The platform's resolver configuration, read when no resolver file is configured. */
static const char PLATFORM_RESOLV_CONF[] = "/etc/resolv.conf";

// Owned here and null until make_base_if_missing runs. dns_config_recreate_base frees it, so a
// pointer from dns_config_get_base must not be kept across that call.
static struct evdns_base *the_evdns_base = nullptr;
// Set after a successful load. The next load reads it to decide whether old servers must be
// dropped first and the base resumed afterwards.
static int nameservers_configured = 0;
// Remembers the last outcome so that the descriptor is marked dirty on a change between working
// and failed, not on every repeated failure.
static int nameserver_config_failed = 0;
// Owned copy of the last loaded file's name; with the modification time below it lets an unforced
// reload skip an unchanged file. Null when the platform configuration is in use.
static char *resolv_conf_fname = nullptr;
static time_t resolv_conf_mtime = 0;
static int all_down = 0;

// Counts finished random-name lookups, including those that correctly found nothing.
static int n_wildcard_requests = 0;
// Maps an address in text form to a heap-allocated int: how often it was given as an answer for a
// random name.
static strmap_t *dns_wildcard_response_count = nullptr;
// Addresses in text form, as owned strings, that passed both thresholds in
// wildcard_increment_answer.
static smartlist_t *dns_wildcard_list = nullptr;
static int dns_wildcard_one_notice_given = 0;
static int dns_wildcard_notice_given = 0;
static smartlist_t *dns_wildcarded_test_address_list = nullptr;
static int dns_wildcarded_test_address_notice_given = 0;
static int dns_is_completely_invalid = 0;
static uint64_t n_ipv6_timeouts = 0;
static uint64_t n_ipv6_requests_made = 0;
static int dns_is_broken_for_ipv6 = 0;
static struct event *launch_event = nullptr;

struct evdns_base *dns_config_get_base(void)
{
    return the_evdns_base;
}

int dns_config_nameservers_configured(void)
{
    return nameservers_configured;
}

int has_dns_init_failed(void)
{
    return nameserver_config_failed;
}

int dns_seems_to_be_broken(void)
{
    return dns_is_completely_invalid;
}

int dns_seems_to_be_broken_for_ipv6(void)
{
    return dns_is_broken_for_ipv6;
}

void dns_randfn_(char *buf, size_t n)
{
    crypto_rand(buf, n);
}

// Despite its name this only frees the base; make_base_if_missing creates the next one. The
// remembered file name and time are kept, so a reload after this needs force, or an unchanged file
// would be skipped and the new base left without servers.
void dns_config_recreate_base(void)
{
    if (!the_evdns_base)
        return;
    /* Lookups in flight are failed with the shutdown code, which the answer callbacks ignore;
     * their entries wait for the purge. */
    evdns_base_free(the_evdns_base, 1);
    the_evdns_base = nullptr;
    nameservers_configured = 0;
}

static int make_base_if_missing(void)
{
    if (the_evdns_base)
        return 0;
    // With flags 0 the library reads no system configuration by itself, so the new base has no
    // nameservers until a load adds them.
    the_evdns_base = evdns_base_new(mox_libevent_get_base(), 0);
    if (!the_evdns_base) {
        log_err(LD_BUG, "Couldn't create an evdns_base");
        return -1;
    }
    return 0;
}

static void forget_nameservers(void)
{
    evdns_base_search_clear(the_evdns_base);
    (void)evdns_base_clear_nameservers_and_suspend(the_evdns_base);
}

// The old copy is freed before the new one is made, so fname must not point into resolv_conf_fname
// itself.
static void set_resolv_conf_fname(const char *fname)
{
    mox_free(resolv_conf_fname);
    resolv_conf_fname = fname ? mox_strdup(fname) : nullptr;
}

/* Steps of a configuration from a file: 1 unchanged (nothing done), 0 loaded, -1 failed. */
static int load_resolv_conf(const char *conf_fname, int force)
{
    struct stat st;
    log_debug(LD_FS, "stat()ing %s", conf_fname);
    if (stat(conf_fname, &st)) {
        log_warn(LD_EXIT, "Unable to stat resolver configuration in '%s': %s", conf_fname,
                 strerror(errno));
        return -1;
    }
    // All three must hold to skip: no force, the same path as the last load, and the same
    // modification time. A different path with an equal time is still parsed.
    if (!force && resolv_conf_fname && !strcmp(conf_fname, resolv_conf_fname) &&
        st.st_mtime == resolv_conf_mtime) {
        log_info(LD_EXIT, "No change to '%s'", conf_fname);
        return 1;
    }
    const int was_configured = nameservers_configured;
    if (was_configured)
        forget_nameservers();
    log_info(LD_EXIT, "Parsing resolver configuration in '%s'", conf_fname);
    const int r = evdns_base_resolv_conf_parse(the_evdns_base, DNS_OPTIONS_ALL, conf_fname);
    if (r) {
        log_warn(LD_EXIT, "Unable to parse '%s', or no nameservers in '%s' (%d)", conf_fname,
                 conf_fname, r);
        return -1;
    }
    // A successful parse does not prove that there is a server to ask, so the count is checked as
    // well.
    if (evdns_base_count_nameservers(the_evdns_base) == 0) {
        log_warn(LD_EXIT, "Unable to find any nameservers in '%s'.", conf_fname);
        return -1;
    }
    // Recorded only after success, so a new or changed file that fails to load is tried again on
    // the next call. The time comes from the stat made before parsing; an edit during the parse
    // therefore shows up as a change later.
    set_resolv_conf_fname(conf_fname);
    resolv_conf_mtime = st.st_mtime;
    if (was_configured)
        (void)evdns_base_resume(the_evdns_base);
    return 0;
}

/* The platform configuration, in place of a resolver file. 0, or -1. */
static int load_platform_nameservers(void)
{
    // There is no change test here: unlike a configured file, the platform configuration is read
    // again on each call, whatever force was given to configure_nameservers.
    const int was_configured = nameservers_configured;
    if (was_configured)
        forget_nameservers();
    if (evdns_base_resolv_conf_parse(the_evdns_base, DNS_OPTION_NAMESERVERS,
                                     PLATFORM_RESOLV_CONF)) {
        log_warn(LD_EXIT, "Could not config nameservers.");
        return -1;
    }
    if (evdns_base_count_nameservers(the_evdns_base) == 0) {
        log_warn(LD_EXIT, "Unable to find any platform nameservers in your Windows "
                 "configuration.");
        return -1;
    }
    if (was_configured)
        (void)evdns_base_resume(the_evdns_base);
    // Forgetting the file makes a later return to a configured resolver file load it, even if it
    // was not modified in between.
    set_resolv_conf_fname(nullptr);
    resolv_conf_mtime = 0;
    return 0;
}

// Returns 0 when the servers were loaded or the file is unchanged, -1 on failure. A non-zero force
// reloads an unchanged file. An unchanged file returns early, so the option settings and the
// relaunch of checks below happen only after a real load.
int configure_nameservers(int force)
{
    const or_options_t *options = get_options();
    if (make_base_if_missing() < 0)
        return -1;
    evdns_set_log_fn(evdns_log_cb);
    int r;
    if (options->ServerDNSResolvConfFile) {
        r = load_resolv_conf(options->ServerDNSResolvConfFile, force);
        if (r == 1)
            return 0;
    } else {
        r = load_platform_nameservers();
    }
    if (r < 0) {
        nameservers_configured = 0;
        if (!nameserver_config_failed) {
            nameserver_config_failed = 1;
            dns_mark_descriptor_dirty("dns resolvers failed");
        }
        return -1;
    }
    // A lone server has no alternative, so it gets more patience: 16 timeouts in a row of 10
    // seconds before it counts as down, against 3 of 5 seconds when queries can move to another.
    // Set after the load so that these values override any the file gave.
    const bool one = evdns_base_count_nameservers(the_evdns_base) == 1;
    (void)evdns_base_set_option(the_evdns_base, "max-timeouts:", one ? "16" : "3");
    (void)evdns_base_set_option(the_evdns_base, "timeout:", one ? "10" : "5");
    (void)evdns_base_set_option(the_evdns_base, "randomize-case:",
                                options->ServerDNSRandomizeCase ? "1" : "0");
    dns_servers_relaunch_checks();
    nameservers_configured = 1;
    if (nameserver_config_failed) {
        nameserver_config_failed = 0;
        dns_mark_descriptor_dirty("dns resolvers back");
    }
    return 0;
}

// A relay reloads its configuration if it changed. Otherwise the base is kept but emptied, and the
// file is forgotten so that a later change to relay mode loads it afresh.
int dns_reset(void)
{
    if (server_mode(get_options()))
        return configure_nameservers(0) < 0 ? -1 : 0;
    if (make_base_if_missing() < 0)
        return -1;
    (void)evdns_base_clear_nameservers_and_suspend(the_evdns_base);
    evdns_base_search_clear(the_evdns_base);
    nameservers_configured = 0;
    set_resolv_conf_fname(nullptr);
    resolv_conf_mtime = 0;
    return 0;
}

/* ---- The library's log messages ---- */

/* The text of msg between prefix and the first occurrence of sep, as an owned copy; null when
 * msg does not have that shape. */
static char *text_between(const char *msg, const char *prefix, const char *sep,
                          const char **after_out)
{
    if (strcmpstart(msg, prefix))
        return nullptr;
    const char *start = msg + strlen(prefix);
    const char *end = strstr(start, sep);
    if (!end)
        return nullptr;
    // Written only on a match, so the caller must not read it when null is returned. It points
    // into msg and lives no longer than msg does.
    if (after_out)
        *after_out = end + strlen(sep);
    return mox_strndup(start, (size_t)(end - start));
}

// Callback for the library's log. It recognises events by the exact wording of the messages, so a
// change of wording in the library would silently stop the control events and the tracking of
// all_down.
void evdns_log_cb(int warn, const char *msg)
{
    int severity = warn ? LOG_WARN : LOG_INFO;
    // This message carries the requested name, so with SafeLogging a fixed text is logged in its
    // place.
    if (!strcmpstart(msg, "Resolve requested for") && get_options()->SafeLogging) {
        log_info(LD_EXIT, "eventdns: Resolve requested.");
        return;
    }
    if (!strcmpstart(msg, "Search: "))
        return;
    const char *after = nullptr;
    if (char *ns = text_between(msg, "Nameserver ", " has failed: ", &after)) {
        /* The whole error text: it may hold colons of its own. */
        (void)control_event_server_status(LOG_NOTICE, "NAMESERVER_STATUS NS=%s STATUS=DOWN "
                                          "ERR=%s", ns, escaped(after));
        mox_free(ns);
        // One failed server is routine when others remain, so its message is lowered to info; the
        // control event still reports it.
        severity = LOG_INFO;
    } else if (char *up = text_between(msg, "Nameserver ", " is back up", nullptr)) {
        (void)control_event_server_status(LOG_NOTICE, "NAMESERVER_STATUS NS=%s STATUS=UP", up);
        mox_free(up);
        // Notice is kept for the first recovery after all servers were down, and only if the
        // library passed the message as a warning. all_down must be read before it is cleared on
        // the next line.
        severity = all_down && warn ? LOG_NOTICE : LOG_INFO;
        all_down = 0;
    } else if (!strcmp(msg, "All nameservers have failed")) {
        (void)control_event_server_status(LOG_WARN, "NAMESERVER_ALL_DOWN");
        all_down = 1;
    }
    log_fn(severity, LD_EXIT, "eventdns: %s", msg);
}

/* ---- Hijack checks ---- */

void wildcard_increment_answer(const char *id)
{
    if (!dns_wildcard_response_count)
        dns_wildcard_response_count = strmap_new();
    int *ip = strmap_get_as<int>(dns_wildcard_response_count, id);
    if (!ip) {
        ip = static_cast<int *>(mox_malloc_zero(sizeof(int)));
        (void)strmap_set(dns_wildcard_response_count, id, ip);
    }
    ++*ip;
    // Both limits must be passed: at least 6 answers with this address and at least 11 finished
    // lookups. An address returned once by every lookup has its sixth answer at lookup 6 but is
    // listed at lookup 11.
    if (*ip > 5 && n_wildcard_requests > 10) {
        if (!dns_wildcard_list)
            dns_wildcard_list = smartlist_new();
        if (!smartlist_contains_string(dns_wildcard_list, id)) {
            log_fn(dns_wildcard_notice_given ? LOG_INFO : LOG_NOTICE, LD_EXIT,
                   "Your DNS provider has given \"%s\" as an answer for %d different invalid "
                   "addresses. Apparently they are hijacking DNS failures. I'll try to correct "
                   "for this by treating future occurrences of \"%s\" as 'not found'.",
                   id, *ip, id);
            smartlist_add(dns_wildcard_list, mox_strdup(id));
        }
        if (!dns_wildcard_notice_given)
            (void)control_event_server_status(LOG_NOTICE, "DNS_HIJACKED");
        dns_wildcard_notice_given = 1;
    }
}

// Owns arg, the name allocated by launch_wildcard_check, and frees it on every path. An error or
// an empty answer is the honest result for such a name and only adds to the lookup count.
void evdns_wildcard_check_callback(int result, char type, int count, int ttl, void *addresses,
                                   void *arg)
{
    (void)ttl;
    ++n_wildcard_requests;
    char *name = static_cast<char *>(arg);
    if (result == DNS_ERR_NONE && count) {
        for (int i = 0; i < count; ++i) {
            mox_addr_t a;
            if (type == DNS_IPv4_A)
                mox_addr_from_ipv4n(&a, static_cast<uint32_t *>(addresses)[i]);
            else if (type == DNS_IPv6_AAAA)
                mox_addr_from_in6(&a, static_cast<struct in6_addr *>(addresses) + i);
            else
                continue;
            wildcard_increment_answer(fmt_addr(&a));
        }
        // Counts distinct addresses seen so far, not lookups. The map can still be null if no
        // answer was of a known address type.
        const int n = dns_wildcard_response_count ? strmap_size(dns_wildcard_response_count) : 0;
        log_fn(dns_wildcard_one_notice_given ? LOG_INFO : LOG_NOTICE, LD_EXIT,
               "Your DNS provider gave an answer for \"%s\", which is not supposed to exist. "
               "Apparently they are hijacking DNS failures. Trying to correct for this. We've "
               "noticed %d possibly bad address%s so far.",
               name, n, n == 1 ? "" : "es");
        dns_wildcard_one_notice_given = 1;
    }
    mox_free(name);
}

static void launch_wildcard_check(int min_len, int max_len, int is_ipv6, const char *suffix)
{
    char *addr = crypto_random_hostname(min_len, max_len, "", suffix);
    log_info(LD_EXIT, "Testing whether our DNS server is hijacking nonexistent domains with "
             "request for bogus hostname \"%s\"", addr);
    // Searching is turned off because the library could otherwise append a local search domain and
    // so ask for a different name, which might exist. Once a request is accepted, addr belongs to
    // the callback; it is freed here only when the launch fails.
    struct evdns_request *req =
        is_ipv6 ? evdns_base_resolve_ipv6(the_evdns_base, addr, DNS_QUERY_NO_SEARCH,
                                          evdns_wildcard_check_callback, addr)
                : evdns_base_resolve_ipv4(the_evdns_base, addr, DNS_QUERY_NO_SEARCH,
                                          evdns_wildcard_check_callback, addr);
    if (!req)
        mox_free(addr);
}

// Timer callback, armed by dns_launch_correctness_checks. The lookups go through
// launch_one_resolve and thus the ordinary answer callback, not the one for random names.
void launch_test_addresses(int fd, short event, void *args)
{
    (void)fd;
    (void)event;
    (void)args;
    const or_options_t *options = get_options();
    if (options->DisableNetwork)
        return;
    log_info(LD_EXIT, "Launching checks to see whether our nameservers like to hijack "
             "*everything*.");
    if (!options->ServerDNSTestAddresses)
        return;
    SMARTLIST_FOREACH(options->ServerDNSTestAddresses, const char *, address, {
        if (launch_one_resolve(address, DNS_QTYPE_A, nullptr) < 0)
            log_info(LD_EXIT, "eventdns rejected test address %s", escaped_safe_str(address));
        if (launch_one_resolve(address, DNS_QTYPE_AAAA, nullptr) < 0)
            log_info(LD_EXIT, "eventdns rejected test address %s", escaped_safe_str(address));
    });
}

/* Names that cannot exist, twice per suffix and family: a resolver that answers them is
 * making answers up. */
static void dns_launch_wildcard_checks(void)
{
    log_info(LD_EXIT, "Launching checks to see whether our nameservers like to hijack DNS "
             "failures.");
    // Two families, two rounds and six names make 24 lookups, so a single run can pass the limit
    // of more than 10 in wildcard_increment_answer.
    for (int ipv6 = 0; ipv6 <= 1; ++ipv6) {
        for (int i = 0; i < 2; ++i) {
            launch_wildcard_check(2, 16, ipv6, ".invalid");
            launch_wildcard_check(2, 16, ipv6, ".test");
            launch_wildcard_check(8, 16, ipv6, "");
            launch_wildcard_check(8, 16, ipv6, ".com");
            launch_wildcard_check(8, 16, ipv6, ".org");
            launch_wildcard_check(8, 16, ipv6, ".net");
        }
    }
}

void dns_launch_correctness_checks(void)
{
    if (!get_options()->ServerDNSDetectHijacking || !the_evdns_base)
        return;
    dns_launch_wildcard_checks();
    if (!launch_event)
        launch_event = evtimer_new(mox_libevent_get_base(), launch_test_addresses, nullptr);
    // The test addresses are looked up 30 seconds after the random names. Calling this again while
    // the timer is pending starts the 30 seconds anew instead of adding a second run.
    const struct timeval timeout = {30, 0};
    if (!launch_event || evtimer_add(launch_event, &timeout) < 0)
        log_warn(LD_BUG, "Couldn't add timer for checking for dns hijacking");
}

// Compares text exactly, so ip must be formatted as fmt_addr writes it, the form in which the list
// was filled.
int answer_is_wildcarded(const char *ip)
{
    return dns_wildcard_list && smartlist_contains_string(dns_wildcard_list, ip);
}

int is_test_address(const char *address)
{
    const smartlist_t *list = get_options()->ServerDNSTestAddresses;
    return list && smartlist_contains_string_case(list, address);
}

// Records a test address that was given a junk answer. Repeats are ignored without regard to case,
// so one name looked up many times, or in both families, counts once.
void add_wildcarded_test_address(const char *address)
{
    if (!dns_wildcarded_test_address_list)
        dns_wildcarded_test_address_list = smartlist_new();
    if (smartlist_contains_string_case(dns_wildcarded_test_address_list, address))
        return;
    smartlist_add(dns_wildcarded_test_address_list, mox_strdup(address));
    const smartlist_t *tests = get_options()->ServerDNSTestAddresses;
    // Half the configured list, rounded down, must be exceeded. With 5 test addresses the limit is
    // 2 and the third one triggers the verdict; with a single one the limit is 0 and the first is
    // enough.
    const int n_test_addrs = (tests ? smartlist_len(tests) : 0) / 2;
    const int n = smartlist_len(dns_wildcarded_test_address_list);
    if (n <= n_test_addrs)
        return;
    log_fn(dns_wildcarded_test_address_notice_given ? LOG_INFO : LOG_NOTICE, LD_EXIT,
           "Your DNS provider tried to redirect \"%s\" to a junk address.  It has done this "
           "with %d test addresses so far.  I'm going to stop being an exit node for now, since "
           "our DNS seems so broken.", address, n);
    if (!dns_is_completely_invalid) {
        dns_is_completely_invalid = 1;
        dns_mark_descriptor_dirty("dns hijacking confirmed");
    }
    if (!dns_wildcarded_test_address_notice_given)
        (void)control_event_server_status(LOG_WARN, "DNS_USELESS");
    dns_wildcarded_test_address_notice_given = 1;
}

void dns_note_ipv6_request(void)
{
    ++n_ipv6_requests_made;
}

void dns_note_ipv6_reply(int result)
{
    if (result == DNS_ERR_TIMEOUT)
        ++n_ipv6_timeouts;
    // Needs at least 11 timeouts that are also more than half the requests, with the half rounded
    // down: 11 of 21 is enough (11 > 10), 11 of 22 is not (11 > 11 fails). Requests still
    // unanswered count in the total. The flag stays set until the checks are reset, even if
    // replies resume.
    if (n_ipv6_timeouts > 10 && n_ipv6_timeouts > n_ipv6_requests_made / 2 &&
        !dns_is_broken_for_ipv6) {
        log_notice(LD_EXIT, "More than half of our IPv6 requests seem to have timed out. I'm "
                   "going to assume I can't get AAAA responses.");
        dns_is_broken_for_ipv6 = 1;
    }
}

// Frees the strings but keeps the emptied list, so it can be filled again without a new
// allocation.
static void free_string_list(smartlist_t *sl)
{
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, s, mox_free(s));
    smartlist_clear(sl);
}

// Forgets all evidence and verdicts, and lets the notices and control events be given again. The
// timer for the test addresses is left as it is.
void dns_reset_correctness_checks(void)
{
    strmap_free(dns_wildcard_response_count, mox_free_);
    dns_wildcard_response_count = nullptr;
    n_wildcard_requests = 0;
    n_ipv6_timeouts = 0;
    n_ipv6_requests_made = 0;
    free_string_list(dns_wildcard_list);
    free_string_list(dns_wildcarded_test_address_list);
    dns_is_broken_for_ipv6 = 0;
    dns_is_completely_invalid = 0;
    dns_wildcarded_test_address_notice_given = 0;
    dns_wildcard_notice_given = 0;
    dns_wildcard_one_notice_given = 0;
}

void dns_get_hijack_state_for_testing(dns_hijack_state_t *out)
{
    out->n_wildcard_requests = n_wildcard_requests;
    out->n_wildcards = dns_wildcard_list ? smartlist_len(dns_wildcard_list) : 0;
    out->n_wildcarded_test_addresses =
        dns_wildcarded_test_address_list ? smartlist_len(dns_wildcarded_test_address_list) : 0;
    out->is_completely_invalid = dns_is_completely_invalid;
    out->is_broken_for_ipv6 = dns_is_broken_for_ipv6;
    out->n_ipv6_timeouts = n_ipv6_timeouts;
    out->n_ipv6_requests_made = n_ipv6_requests_made;
}

void dns_config_free_all(void)
{
    // Must come before the lists are freed, since it releases the strings they own; smartlist_free
    // then releases only the lists themselves.
    dns_reset_correctness_checks();
    smartlist_free(dns_wildcard_list);
    dns_wildcard_list = nullptr;
    smartlist_free(dns_wildcarded_test_address_list);
    dns_wildcarded_test_address_list = nullptr;
    mox_event_free(launch_event);
    launch_event = nullptr;
    dns_config_recreate_base();
    set_resolv_conf_fname(nullptr);
    resolv_conf_mtime = 0;
    nameserver_config_failed = 0;
    all_down = 0;
}
