/*
 * Turns the Log lines into log targets and finds the relay's own IPv4 address. options_init_logs
 * settles the time granularity, then hands the lines one by one to init_one_log, which either
 * checks a line or also installs its target. resolve_my_address asks the system through the
 * replaceable table in hooks, and on success keeps its result in last_resolved_addr. is_local_addr
 * compares against that stored value, so its subnet test depends on an earlier successful resolve.
 * A failed resolve leaves the stored address as it was, and 0 stands for none known.
 */
#define CONFIG_HOOKS_PRIVATE
/* Log lines, configured address maps, the relay's own address and the GeoIP tables. */
#define CONFIG_SERVICES_PRIVATE
#include "or/config/config_services.h"

#include "common/address.h"
#include "common/compat.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_hooks.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <unistd.h>

/* ---- Log lines ---- */

int log_time_granularity_for(int granularity_msec)
{
    // options_init_logs refuses values below 1 before it calls this; a zero would make the
    // remainders below divide by zero.
    mox_assert(granularity_msec > 0);
    // Divisors and whole seconds pass unchanged, such as 250 and 3000.
    if (1000 % granularity_msec == 0 || granularity_msec % 1000 == 0)
        return granularity_msec;
    // Walks up to the next divisor of 1000, so 30 becomes 40. The walk ends at 40 at the latest,
    // since 40 divides 1000.
    if (granularity_msec < 40) {
        int g = granularity_msec;
        while (1000 % g)
            ++g;
        return g;
    }
    // Works on the number of ticks in a second: 300 gives 3 ticks, which is lowered to 2 because 3
    // does not divide 1000, and the result is 500. Lowering the tick count can only lengthen the
    // step, so the result is not below the configured value.
    if (granularity_msec < 1000) {
        int largest_divisor = 1000 / granularity_msec;
        while (1000 % largest_divisor)
            --largest_divisor;
        return 1000 / largest_divisor;
    }
    // Above one second the value is rounded up to the next whole second: 1500 becomes 2000. Exact
    // multiples have already returned.
    return (granularity_msec / 1000 + 1) * 1000;
}

/* Whether the Log value was already a line of the old record: its file is appended to then. */
static int log_line_was_configured(const or_options_t *old_options, const char *value)
{
    if (!old_options)
        return 0;
    for (const config_line_t *cl = old_options->Logs; cl; cl = cl->next) {
        // Compares the whole value, so a line that keeps its file but changes its levels counts as
        // new.
        if (!strcmp(cl->value, value))
            return 1;
    }
    return 0;
}

/* One Log line. 0, or -1 when it is bad (logged). */
static int init_one_log(const or_options_t *old_options, const or_options_t *options,
                        const config_line_t *opt, int validate_only)
{
    log_severity_list_t severity;
    memset(&severity, 0, sizeof(severity));
    const char *cfg = opt->value;
    // Moves cfg past the levels, so that the split below sees what is left of the line: the
    // target.
    if (parse_log_severity_config(&cfg, &severity) < 0) {
        log_warn(LD_CONFIG, "Couldn't parse log levels in Log option 'Log %s'", opt->value);
        return -1;
    }
    smartlist_t *elts = smartlist_new();
    smartlist_split_string(elts, cfg, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 2);
    // A line with levels but no target logs to stdout. The word is duplicated because the elements
    // are freed one by one at the end, and it also guarantees that element 0 exists for the read
    // below.
    if (smartlist_len(elts) == 0)
        smartlist_add(elts, mox_strdup("stdout"));

    int r = 0;
    const char *first = smartlist_get_as<const char>(elts, 0);
    if (smartlist_len(elts) == 1 &&
        (!strcasecmp(first, "stdout") || !strcasecmp(first, "stderr"))) {
        // A checking pass judges the syntax but opens nothing, so a file that cannot be opened
        // comes to light when the targets are installed.
        if (!validate_only) {
            const int err = !strcasecmp(first, "stderr");
            add_stream_log(&severity, err ? "<stderr>" : "<stdout>",
                           err ? STDERR_FILENO : STDOUT_FILENO);
        }
    } else if (smartlist_len(elts) == 1 && !strcasecmp(first, "syslog")) {
        // This warns but leaves r at 0: the line is accepted and simply adds no target.
        log_warn(LD_CONFIG, "Syslog is not supported on this system. Sorry.");
    } else if (smartlist_len(elts) == 2 && !strcasecmp(first, "file")) {
        if (!validate_only) {
            char *fname = expand_filename(smartlist_get_as<const char>(elts, 1));
            // With TruncateLogFile a file is emptied when its line is new. A reload with an
            // unchanged line appends, so the log written so far survives.
            const int truncate_log =
                options->TruncateLogFile && !log_line_was_configured(old_options, opt->value);
            if (add_file_log(&severity, fname, truncate_log) < 0) {
                log_warn(LD_CONFIG, "Couldn't open file for 'Log %s': %s", opt->value,
                         strerror(errno));
                r = -1;
            }
            mox_free(fname);
        }
    } else {
        log_warn(LD_CONFIG, "Bad syntax on file Log option 'Log %s'", opt->value);
        r = -1;
    }
    SMARTLIST_FOREACH(elts, char *, cp, mox_free(cp));
    smartlist_free(elts);
    return r;
}

// Goes on after a bad line, so that one pass reports the problems of all of them. When installing,
// the targets of the good lines are therefore in place even if the result is -1.
int options_init_logs(const or_options_t *old_options, const or_options_t *options,
                      int validate_only)
{
    mox_assert(options);
    int granularity = options->LogTimeGranularity;
    if (granularity <= 0) {
        log_warn(LD_CONFIG, "Log time granularity '%d' has to be positive.", granularity);
        return -1;
    }
    // The adjusted value is not written back to options, which is const here, so the warning comes
    // again with the next pass over the same record.
    const int adjusted = log_time_granularity_for(granularity);
    if (adjusted != granularity) {
        log_warn(LD_CONFIG,
                 "Log time granularity '%d' has to be either a divisor or a multiple of 1 "
                 "second. Changing to '%d'.",
                 granularity, adjusted);
        granularity = adjusted;
    }
    if (!validate_only)
        set_log_time_granularity(granularity);

    int ok = 1;
    for (const config_line_t *opt = options->Logs; opt; opt = opt->next) {
        if (init_one_log(old_options, options, opt, validate_only) < 0)
            ok = 0;
    }
    // The domain setting is touched only after the whole list went through without an error.
    if (ok && !validate_only)
        logs_set_domain_logging(options->LogMessageDomains);
    return ok ? 0 : -1;
}

/* ---- The relay's own address ---- */

static uint32_t last_resolved_addr = 0;

// This and the next three functions forward to the system-facing calls, and are the entries that
// the table holds in normal running.
static int default_gethostname(char *name, size_t namelen)
{
    return mox_gethostname(name, namelen);
}
static int default_lookup_hostname(const char *name, uint32_t *addr)
{
    return mox_lookup_hostname(name, addr);
}
static int default_interface_address(int severity, uint32_t *addr)
{
    return get_interface_address(severity, addr);
}
static int default_interface_address6(int severity, sa_family_t family, mox_addr_t *addr)
{
    return get_interface_address6(severity, family, addr);
}

static const resolve_my_address_hooks_t default_hooks = {
    default_gethostname, default_lookup_hostname, default_interface_address,
    default_interface_address6};
// The table in use; resolve_my_address reads it, and default_hooks stays untouched as the source
// for restoring it.
static resolve_my_address_hooks_t hooks = default_hooks;

void resolve_my_address_set_hooks_for_testing(const resolve_my_address_hooks_t *h)
{
    // Starting from the defaults means that replacements from an earlier call do not linger: a
    // null field, or a null h, gets the default back.
    hooks = default_hooks;
    if (!h)
        return;
    if (h->gethostname_fn)
        hooks.gethostname_fn = h->gethostname_fn;
    if (h->lookup_hostname_fn)
        hooks.lookup_hostname_fn = h->lookup_hostname_fn;
    if (h->interface_address_fn)
        hooks.interface_address_fn = h->interface_address_fn;
    if (h->interface_address6_fn)
        hooks.interface_address6_fn = h->interface_address6_fn;
}

uint32_t get_last_resolved_addr(void)
{
    return last_resolved_addr;
}

void reset_last_resolved_addr(void)
{
    // With 0 stored, the next successful resolve does not count as a change of address, but it
    // still sends the status event.
    last_resolved_addr = 0;
}

static int ipv4h_is_internal(uint32_t addr)
{
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, addr);
    return mox_addr_is_internal(&a, 0);
}

/* The dotted form of a host-order address as a string. */
static std::string dotted(uint32_t addr)
{
    // Returning a std::string gives the caller a copy of its own, which addr_string keeps over the
    // later log calls.
    return fmt_addr32(addr);
}

// Three flags record where the address came from; they decide which failures may fall back to an
// interface, whether a private address is accepted, and which method is reported. The output
// pointers are written after the last failing path, so on -1 they are untouched.
int resolve_my_address(int warn_severity, const or_options_t *options, uint32_t *addr_out,
                       const char **method_out, char **hostname_out)
{
    mox_assert(addr_out);
    // Less urgent levels have higher numbers. A caller passing LOG_WARN gets the fallback messages
    // at LOG_NOTICE, while one passing LOG_INFO keeps them at LOG_INFO.
    const int notice_severity = warn_severity <= LOG_NOTICE ? LOG_NOTICE : warn_severity;
    int explicit_ip = 1, explicit_hostname = 1, from_interface = 0;
    std::string hostname;
    uint32_t addr = 0;

    if (options->Address && *options->Address) {
        hostname = options->Address;
    } else {
        explicit_ip = explicit_hostname = 0;
        char buf[256];
        if (hooks.gethostname_fn(buf, sizeof(buf)) < 0) {
            log_fn_(warn_severity, LD_NET, __func__, "Error obtaining local hostname");
            return -1;
        }
        // gethostname need not terminate a name that it had to cut short.
        buf[sizeof(buf) - 1] = '\0';
        hostname = buf;
        log_debug(LD_CONFIG, "Guessed local host name as '%s'", hostname.c_str());
    }

    struct in_addr in;
    // A literal address needs no lookup. If the guessed host name is itself a literal, the
    // interface fallbacks below are skipped and the method reported is GETHOSTNAME.
    if (mox_inet_aton(hostname.c_str(), &in) != 0) {
        addr = ntohl(in.s_addr);
    } else {
        explicit_ip = 0;
        if (hooks.lookup_hostname_fn(hostname.c_str(), &addr) != 0) {
            // A configured name that does not resolve ends the search; a guessed one may still
            // fall back to an interface.
            if (explicit_hostname) {
                log_fn_(warn_severity, LD_CONFIG, __func__,
                        "Could not resolve local Address '%s'. Failing.", hostname.c_str());
                return -1;
            }
            log_fn_(notice_severity, LD_CONFIG, __func__,
                    "Could not resolve guessed local hostname '%s'. Trying something else.",
                    hostname.c_str());
            uint32_t interface_ip = 0;
            if (hooks.interface_address_fn(warn_severity, &interface_ip) < 0) {
                log_fn_(warn_severity, LD_CONFIG, __func__,
                        "Could not get local interface IP address. Failing.");
                return -1;
            }
            from_interface = 1;
            addr = interface_ip;
            log_fn_(notice_severity, LD_CONFIG, __func__,
                    "Learned IP address '%s' for local interface. Using that.",
                    dotted(addr).c_str());
            // This text appears in the messages below but does not reach the caller, since the
            // INTERFACE method reports a null host name.
            hostname = "<guessed from interfaces>";
        } else if (!explicit_hostname && ipv4h_is_internal(addr)) {
            log_fn_(notice_severity, LD_CONFIG, __func__,
                    "Guessed local hostname '%s' resolves to a private IP address (%s). Trying "
                    "something else.",
                    hostname.c_str(), dotted(addr).c_str());
            mox_addr_t interface_ip;
            if (hooks.interface_address6_fn(warn_severity, AF_INET, &interface_ip) < 0) {
                // Unlike the interface failure above this is not final: addr keeps the private
                // address of the host name, and the private-address rules below judge it.
                log_fn_(warn_severity, LD_CONFIG, __func__,
                        "Could not get local interface IP address. Too bad.");
            } else if (mox_addr_is_internal(&interface_ip, 0)) {
                log_fn_(notice_severity, LD_CONFIG, __func__,
                        "Interface IP address '%s' is a private address too. Ignoring.",
                        fmt_addr(&interface_ip));
            } else {
                from_interface = 1;
                addr = mox_addr_to_ipv4h(&interface_ip);
                log_fn_(notice_severity, LD_CONFIG, __func__,
                        "Learned IP address '%s' for local interface. Using that.",
                        dotted(addr).c_str());
                hostname = "<guessed from interfaces>";
            }
        }
    }

    const std::string addr_string = dotted(addr);
    // With the default authorities a private address is refused even if it was configured. With
    // authorities of one's own it passes, but only when Address held the literal address; one
    // reached through a name or an interface is refused.
    if (ipv4h_is_internal(addr)) {
        if (!options->DirAuthorities && !options->AlternateDirAuthority) {
            log_fn_(warn_severity, LD_CONFIG, __func__,
                    "Address '%s' resolves to private IP address '%s'. Mox servers that use the "
                    "default DirAuthorities must have public IP addresses.",
                    hostname.c_str(), addr_string.c_str());
            return -1;
        }
        if (!explicit_ip) {
            log_fn_(warn_severity, LD_CONFIG, __func__,
                    "Address '%s' resolves to private IP address '%s'. Please set the Address "
                    "config option to be the IP address you want to use.",
                    hostname.c_str(), addr_string.c_str());
            return -1;
        }
    }
    log_debug(LD_CONFIG, "Resolved Address to '%s'.", addr_string.c_str());

    const char *method;
    const char *hostname_used;
    // The order of the tests matters: a literal Address has explicit_hostname set too, so
    // explicit_ip must be tested first.
    if (explicit_ip) {
        method = "CONFIGURED";
        hostname_used = nullptr;
    } else if (explicit_hostname) {
        method = "RESOLVED";
        hostname_used = hostname.c_str();
    } else if (from_interface) {
        method = "INTERFACE";
        hostname_used = nullptr;
    } else {
        method = "GETHOSTNAME";
        hostname_used = hostname.c_str();
    }
    *addr_out = addr;
    if (method_out)
        *method_out = method;
    if (hostname_out)
        *hostname_out = hostname_used ? mox_strdup(hostname_used) : nullptr;

    // A first result is not a change, so nothing is announced while the stored address is 0.
    if (last_resolved_addr && last_resolved_addr != addr) {
        log_notice(LD_NET, "Your IP address seems to have changed to %s (METHOD=%s%s%s). Updating.",
                   addr_string.c_str(), method, hostname_used ? " HOSTNAME=" : "",
                   hostname_used ? hostname_used : "");
        // The hook runs before the new address is stored, so get_last_resolved_addr still returns
        // the old one inside it.
        if (config_hooks.address_changed)
            config_hooks.address_changed(0);
    }
    // Unlike the notice above, the status event is also sent for the first address found.
    if (last_resolved_addr != addr) {
        control_event_server_status(LOG_NOTICE, "EXTERNAL_ADDRESS ADDRESS=%s METHOD=%s%s%s",
                                    addr_string.c_str(), method, hostname_used ? " HOSTNAME=" : "",
                                    hostname_used ? hostname_used : "");
    }
    last_resolved_addr = addr;
    return 0;
}

int is_local_addr(const mox_addr_t *addr)
{
    if (mox_addr_is_internal(addr, 0))
        return 1;
    // Without EnforceDistinctSubnets only internal addresses count as local.
    if (!get_options()->EnforceDistinctSubnets)
        return 0;
    if (mox_addr_family(addr) == AF_INET) {
        const uint32_t ip = mox_addr_to_ipv4h(addr);
        // The mask drops the last octet, so two addresses that differ just there match. While
        // nothing has been resolved the stored 0 matches only addresses whose first three octets
        // are 0.
        if ((last_resolved_addr & 0xffffff00u) == (ip & 0xffffff00u))
            return 1;
    }
    return 0;
}

