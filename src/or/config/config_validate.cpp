/* Option validation, first half: paths, roles, the nickname, logs, addresses, ports, scheduler
 * marks, node sets, authority settings, connection limits, firewall and reachability, memory for
 * queues, logging safety, descriptor publication, onion-service timing, circuit timing and
 * path-bias rates. The rules run in a fixed order and stop at the first error; the second half is
 * options_validate_checks (config_checks). */
#define CONFIG_VALIDATE_PRIVATE
#include "or/config/config_validate.h"

#include "common/compat.h"
#include "common/crypto/tls.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_checks.h"
#include "or/config/config_hooks.h"
#include "or/config/config_load.h"
#include "or/config/config_ports.h"
#include "or/config/config_services.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/config/nickname.h"
#include "or/config/reachable_addr.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <strings.h>

/* Longest DataDirectory: the data directory's file names must stay within the system's path
 * limit. */
#define MAX_DATADIR_LEN 384

// Both units are 64-bit constants, so that the products below are computed in 64 bits: 2 *
// ONE_GIGABYTE is already one more than a 32-bit int can hold.
#define ONE_MEGABYTE (UINT64_C(1) << 20)
#define ONE_GIGABYTE (UINT64_C(1) << 30)

/* Bounds of the automatic and configured memory limit for queues. */
static constexpr uint64_t MIN_MAX_MEM_IN_QUEUES = 256 * ONE_MEGABYTE;
// Caps the automatic value only; a larger configured limit is kept.
static constexpr uint64_t MAX_DEFAULT_MAX_MEM_IN_QUEUES = 2 * ONE_GIGABYTE;
// Used when the amount of system memory cannot be found out.
static constexpr uint64_t UNKNOWN_MEMORY_MAX_MEM_IN_QUEUES = ONE_GIGABYTE;

/* Bounds of the options that are raised or clipped. */
static constexpr int MIN_REND_POST_PERIOD = 600;
// Testing networks may post far more often than the normal floor of 600 seconds allows.
static constexpr int MIN_REND_POST_PERIOD_TESTING = 5;
// In seconds: three and a half days.
static constexpr int MAX_REND_POST_PERIOD = 302400;
static constexpr int MAX_PREDICTED_PORTS_RELEVANCE_TIME = 3600;
static constexpr int MIN_MAX_CIRCUIT_DIRTINESS = 10;
// Thirty days in seconds, 2592000.
static constexpr int MAX_MAX_CIRCUIT_DIRTINESS = 30 * 24 * 60 * 60;
static constexpr int MIN_CIRCUIT_STREAM_TIMEOUT = 10;
static constexpr int MIN_HEARTBEAT_PERIOD = 30 * 60;
// A value below this draws a warning and is kept, unlike the bounds around it, which change the
// option.
static constexpr int RECOMMENDED_MIN_CIRCUIT_BUILD_TIMEOUT = 10;
// The highest accepted value; a larger one is refused, not clipped.
static constexpr int MAX_CLIENT_CIRCUITS_PENDING = 1024;

/* ---- Memory for queues ---- */

static total_memory_fn_t total_memory_fn = get_total_system_memory;
// Set once the automatic limit has been announced, so that later validations in the same process
// do not repeat the notice.
static int max_mem_notice_sent = 0;

void options_validate_set_memory_fn_for_testing(total_memory_fn_t fn)
{
    // Null puts the system's own function back.
    total_memory_fn = fn ? fn : get_total_system_memory;
}

int options_validate_total_memory(size_t *mem_out)
{
    // Asks through the same replaceable function as compute_real_max_mem_in_queues, so a test that
    // sets a memory size changes both alike.
    return total_memory_fn(mem_out);
}

void options_validate_reset_for_testing(void)
{
    // Allows the notice to be logged again. The memory function stays as it is;
    // options_validate_set_memory_fn_for_testing restores that one.
    max_mem_notice_sent = 0;
}

/* The arithmetic is 64-bit throughout: a quarter of the memory of a machine with more than
 * 4 GiB does not fit 32 bits. */
uint64_t compute_real_max_mem_in_queues(uint64_t val, int log_guess)
{
    // A configured value at or above the minimum is taken as it is, with no upper bound.
    if (val >= MIN_MAX_MEM_IN_QUEUES)
        return val;
    // Too small a value is raised, not refused: 100 MB becomes 256 MB. Zero is different and means
    // that the limit is chosen automatically below.
    if (val != 0) {
        log_warn(LD_CONFIG, "MaxMemInQueues must be at least 256 MB for now. Ideally, have it as "
                            "large as you can afford.");
        return MIN_MAX_MEM_IN_QUEUES;
    }
    size_t ram = 0;
    uint64_t result;
    const int known = total_memory_fn(&ram) == 0;
    if (!known) {
        result = UNKNOWN_MEMORY_MAX_MEM_IN_QUEUES;
    } else {
        // Takes three quarters of the memory, then holds it between the bounds: 2 GB gives 1.5 GB,
        // 8 GB gives 6 GB and is cut to 2 GB, and 256 MB gives 192 MB and is raised to 256 MB.
        // Dividing first keeps the product from overflowing, at the cost of at most a few bytes.
        result = static_cast<uint64_t>(ram) / 4 * 3;
        if (result < MIN_MAX_MEM_IN_QUEUES)
            result = MIN_MAX_MEM_IN_QUEUES;
        if (result > MAX_DEFAULT_MAX_MEM_IN_QUEUES)
            result = MAX_DEFAULT_MAX_MEM_IN_QUEUES;
    }
    // options_validate passes server_mode as log_guess, so clients choose a limit silently. The
    // flag is set only when the notice is really logged.
    if (log_guess && !max_mem_notice_sent) {
        log_notice(LD_CONFIG,
                   "%sMaxMemInQueues is set to %" PRIu64
                   " MB. You can override this by setting MaxMemInQueues by hand.",
                   known ? "Based on detected system memory, " : "", result / ONE_MEGABYTE);
        max_mem_notice_sent = 1;
    }
    return result;
}

/* ---- Helpers ---- */

/* One digest item of a package line: "name=value", both parts non-empty, one "=" only. */
static int package_digest_item_ok(const char *item, size_t len)
{
    // The search is bounded by len because the item is not terminated at its end: a blank and
    // further items may follow in the same string.
    const char *eq = static_cast<const char *>(memchr(item, '=', len));
    // Refuses an item without "=", one with an empty name such as "=x", and one with an empty
    // value such as "x=".
    if (!eq || eq == item || eq == item + len - 1)
        return 0;
    // Looks for a second "=" in what remains after the first, so "a=b=c" is refused.
    return memchr(eq + 1, '=', (size_t)(item + len - (eq + 1))) == nullptr;
}

int validate_recommended_package_line(const char *line)
{
    /* A name, a version and a URL, each followed by exactly one blank, then one or more digest
     * items separated by single blanks, and no trailing blank. */
    const char *cp = line;
    // Parts 0 to 2 are the name, the version and the URL; from part 3 on come digest items. "p 1 u
    // d=x" ends in part 3 and passes, while "p 1 u" ends in part 2 and fails.
    for (int part = 0;; ++part) {
        const char *end = strchr(cp, ' ');
        const size_t len = end ? (size_t)(end - cp) : strlen(cp);
        // An empty part covers several faults at once: an empty line, a leading blank, a doubled
        // blank and a trailing blank.
        if (len == 0)
            return 0;
        // The first three parts may hold anything but a blank, and must be followed by one,
        // because at least one digest item has to come after them.
        if (part < 3) {
            if (!end)
                return 0;
        } else if (!package_digest_item_ok(cp, len)) {
            return 0;
        }
        // The end of the string is the end of the last item; getting here in part 3 or later means
        // that at least one digest item was accepted.
        if (!end)
            return part >= 3;
        cp = end + 1;
    }
}

// Stops at the first bad port and names it together with the option in *msg. A null list is an
// option that was not set, and passes.
int validate_ports_csv(const smartlist_t *sl, const char *name, char **msg)
{
    mox_assert(name);
    if (!sl)
        return 0;
    SMARTLIST_FOREACH_BEGIN(sl, const char *, cp)
    {
        // The number itself is thrown away; what counts is whether the text parses as decimal
        // within 1 to 65535, so port 0 is refused.
        int ok = 0;
        (void)mox_parse_long(cp, 10, 1, 65535, &ok, nullptr);
        if (!ok)
            REJECT_FMT("Port '%s' out of range in %s", cp, name);
    }
    SMARTLIST_FOREACH_END(cp);
    return 0;
}

/* "<default>" names the built-in GeoIP file, not a path. */
static int path_option_is_default_marker(const char *path)
{
    return !strcmp(path, "<default>");
}

static void warn_if_path_is_relative(const char *option, const char *path)
{
    // An unset option is passed over, and so is "<default>", which would otherwise be taken for a
    // relative path.
    if (!path || !path_is_relative(path) || path_option_is_default_marker(path))
        return;
    // The absolute form is made for the message and freed again; the option keeps its relative
    // path.
    char *abs_path = make_path_absolute(path);
    log_warn(LD_CONFIG,
             "Path for %s (%s) is relative and will resolve to %s. Is this what you wanted?",
             option, path, abs_path);
    mox_free(abs_path);
}

/* Rule 1. */
static void warn_about_relative_paths(const or_options_t *options)
{
    warn_if_path_is_relative("CookieAuthFile", options->CookieAuthFile);
    warn_if_path_is_relative("ExtORPortCookieAuthFile", options->ExtORPortCookieAuthFile);
    warn_if_path_is_relative("DirPortFrontPage", options->DirPortFrontPage);
    warn_if_path_is_relative("V3BandwidthsFile", options->V3BandwidthsFile);
    warn_if_path_is_relative("ControlPortWriteToFile", options->ControlPortWriteToFile);
    warn_if_path_is_relative("GeoIPFile", options->GeoIPFile);
    warn_if_path_is_relative("GeoIPv6File", options->GeoIPv6File);
    warn_if_path_is_relative("AccelDir", options->AccelDir);
    // Still null here if it was not configured: rule 4 fills in the default later, so the warning
    // concerns a configured directory only.
    warn_if_path_is_relative("DataDirectory", options->DataDirectory);
    warn_if_path_is_relative("PidFile", options->PidFile);
    for (const config_line_t *line = options->RendConfigLines; line; line = line->next) {
        // The list mixes several kinds of service lines, and just the HiddenServiceDir ones carry
        // a path to look at here.
        if (!strcasecmp(line->key, "HiddenServiceDir"))
            warn_if_path_is_relative("HiddenServiceDir", line->value);
    }
}

/* Whether a control connection must prove anything. */
static int control_authentication_configured(const or_options_t *options)
{
    return options->HashedControlPassword || options->HashedControlSessionPassword ||
           options->CookieAuthentication;
}

/* Rule 3. Parses the ports as applying them will: without any authentication method a control
 * port gets cookie authentication (rule 58 of config_checks turns it on), so they are parsed with
 * it on, lest a port be judged here by other rules than at installation. */
static int validate_ports(or_options_t *options, char **msg, int *n_ports,
                          int *world_writable_control_socket)
{
    // Remembered before the option is changed, so that the change can be undone exactly when it
    // was made here.
    const int had_auth = control_authentication_configured(options);
    if (!had_auth)
        options->CookieAuthentication = 1;
    const int r = parse_ports(options, 1, msg, n_ports, world_writable_control_socket);
    // Undone before r is looked at, so the record gets its own value back on the failing path as
    // well.
    if (!had_auth)
        options->CookieAuthentication = 0;
    if (r < 0)
        return -1;
    // Reached only with valid ports; its result becomes the result of the whole rule.
    return parse_outbound_addresses(options, 1, msg);
}

/* Rule 7: a process that would otherwise log nowhere logs to standard output. */
static void add_default_log_line(or_options_t *options, int from_setconf)
{
    // Configured Log lines win, and neither a SETCONF nor a daemon gets a default line.
    if (options->Logs || from_setconf || options->RunAsDaemon)
        return;
    // Other quiet levels add nothing. The line goes into options->Logs itself, so the log check
    // that follows sees it like a configured one, and it remains part of the record.
    if (quiet_level == 0)
        config_line_append(&options->Logs, "Log", "notice stdout");
    else if (quiet_level == 1)
        config_line_append(&options->Logs, "Log", "warn stdout");
}

/* Rule 13. */
static void build_exclude_union(or_options_t *options)
{
    // The union is derived from the two lists below, so it is rebuilt from nothing each time.
    // Freeing the old one first keeps a second validation of the same record from leaking it or
    // keeping entries that were since removed.
    config_routerset_free(options->ExcludeExitNodesUnion_);
    options->ExcludeExitNodesUnion_ = nullptr;
    // One of the two lists is enough to make a union. With neither set the pointer stays null, so
    // readers must expect that.
    if (options->ExcludeExitNodes || options->ExcludeNodes) {
        options->ExcludeExitNodesUnion_ = config_routerset_new();
        config_routerset_union(options->ExcludeExitNodesUnion_, options->ExcludeExitNodes);
        config_routerset_union(options->ExcludeExitNodesUnion_, options->ExcludeNodes);
    }
}

/* Rule 15: the NodeFamily lines that parse; the others are refused by rule 61. */
static void build_node_family_sets(or_options_t *options)
{
    // Sets from an earlier validation go first, the elements and then the list, and this happens
    // even when no NodeFamily lines remain.
    if (options->NodeFamilySets) {
        SMARTLIST_FOREACH(options->NodeFamilySets, routerset_t *, rs, config_routerset_free(rs));
        smartlist_free(options->NodeFamilySets);
        options->NodeFamilySets = nullptr;
    }
    if (!options->NodeFamilies)
        return;
    options->NodeFamilySets = smartlist_new();
    // Each line becomes a set of its own, so families given on separate lines are not merged.
    for (const config_line_t *cl = options->NodeFamilies; cl; cl = cl->next) {
        routerset_t *rs = config_routerset_new();
        // The list takes over the sets that parse; one that fails has no other owner and is freed
        // at once.
        if (config_routerset_parse(rs, cl->value, cl->key) == 0)
            smartlist_add(options->NodeFamilySets, rs);
        else
            config_routerset_free(rs);
    }
}

/* Rule 16. */
static int validate_tls_ecgroup(or_options_t *options, char **msg)
{
    // Case does not matter in the two known names. Any other name is dropped with a warning and
    // does not fail the validation.
    if (options->TLSECGroup && strcasecmp(options->TLSECGroup, "P256") &&
        strcasecmp(options->TLSECGroup, "P224")) {
        log_warn(LD_CONFIG, "Unrecognized TLSECGroup: Falling back to the default.");
        mox_free(options->TLSECGroup);
    }
    // This test can still refuse the record, and an unset group goes through it too.
    if (!evaluate_ecgroup_for_tls(options->TLSECGroup))
        REJECT("Unsupported TLSECGroup.");
    return 0;
}

/* Rule 19. */
static int validate_authoritative_dir(const or_options_t *old_options, or_options_t *options,
                                      char **msg)
{
    // The rest applies to directory authorities alone. It does more than check: it fills in
    // version lists and switches two options, which later rules then see.
    if (!options->AuthoritativeDir)
        return 0;
    if (!options->ContactInfo && !options->TestingMoxNetwork)
        REJECT("Authoritative directory servers must set ContactInfo");
    // The general list stands in for whichever specific list is missing. This must come before the
    // versioning test below, so that RecommendedVersions alone satisfies it.
    if (!options->RecommendedClientVersions)
        options->RecommendedClientVersions = config_lines_dup(options->RecommendedVersions);
    if (!options->RecommendedServerVersions)
        options->RecommendedServerVersions = config_lines_dup(options->RecommendedVersions);
    if (options->VersioningAuthoritativeDir &&
        (!options->RecommendedClientVersions || !options->RecommendedServerVersions))
        REJECT("Versioning authoritative dir servers must set Recommended*Versions.");
    if (options->UseEntryGuards) {
        log_info(LD_CONFIG, "Authoritative directory servers can't set UseEntryGuards. "
                            "Disabling.");
        // Later rules see the cleared value: an authority that sets EntryNodes without UseBridges
        // is refused by rule 29 for lacking UseEntryGuards, even if it had turned that on.
        options->UseEntryGuards = 0;
    }
    if (!options->DownloadExtraInfo && authdir_mode_any_main(options)) {
        log_info(LD_CONFIG, "Authoritative directories always try to download extra-info "
                            "documents. Setting DownloadExtraInfo.");
        options->DownloadExtraInfo = 1;
    }
    // AuthoritativeDir by itself says nothing about which kind of authority this is; at least one
    // of the two must be given as well.
    if (!(options->BridgeAuthoritativeDir || options->V3AuthoritativeDir))
        REJECT("AuthoritativeDir is set, but none of (Bridge/V3)AuthoritativeDir is set.");
    /* Only at start-up: a running authority reads these files when it votes. */
    if (!old_options) {
        // The result is dropped on purpose of the cast: a file that fails to read does not stop
        // the validation.
        if (options->V3BandwidthsFile)
            (void)config_hook_read_measured_bandwidths(options->V3BandwidthsFile, nullptr);
        if (options->GuardfractionFile)
            (void)config_hook_read_guardfraction_file(options->GuardfractionFile, nullptr);
    }
    if (!options->DirPort_set)
        REJECT("Running as authoritative directory, but no DirPort set.");
    if (!options->ORPort_set)
        REJECT("Running as authoritative directory, but no ORPort set.");
    if (options->ClientOnly)
        REJECT("Running as authoritative directory, but ClientOnly also set.");
    return 0;
}

/* Rule 25. */
static void convert_fascist_firewall(or_options_t *options)
{
    // Explicit ReachableAddresses take precedence, and the old options are then not converted at
    // all.
    if (!options->FascistFirewall || options->ReachableAddresses)
        return;
    // With a port list the result is one ReachableAddresses line for all connections; without one,
    // directory and OR connections get separate defaults.
    if (options->FirewallPorts && smartlist_len(options->FirewallPorts)) {
        smartlist_t *instead = smartlist_new();
        SMARTLIST_FOREACH_BEGIN(options->FirewallPorts, const char *, portno)
        {
            // rule 24 has already put these entries through validate_ports_csv, which is why plain
            // atoi is enough here.
            const int p = atoi(portno);
            if (p < 0)
                continue;
            smartlist_add_asprintf(instead, "*:%d", p);
        }
        SMARTLIST_FOREACH_END(portno);
        // Ports 80 and 443 give the single line "*:80,*:443".
        char *new_line = smartlist_join_strings(instead, ",", 0, nullptr);
        config_line_append(&options->ReachableAddresses, "ReachableAddresses", new_line);
        log_notice(LD_CONFIG,
                   "Converting FascistFirewall and FirewallPorts config options to new format: "
                   "\"ReachableAddresses %s\"",
                   new_line);
        mox_free(new_line);
        SMARTLIST_FOREACH(instead, char *, cp, mox_free(cp));
        smartlist_free(instead);
    } else {
        // The two lists are filled in independently, so setting one of them by hand does not keep
        // the other from getting its default.
        if (!options->ReachableDirAddresses) {
            log_notice(LD_CONFIG, "Converting FascistFirewall config option to new format: "
                                  "\"ReachableDirAddresses *:80\"");
            config_line_append(&options->ReachableDirAddresses, "ReachableDirAddresses", "*:80");
        }
        if (!options->ReachableORAddresses) {
            log_notice(LD_CONFIG, "Converting FascistFirewall config option to new format: "
                                  "\"ReachableORAddresses *:443\"");
            config_line_append(&options->ReachableORAddresses, "ReachableORAddresses", "*:443");
        }
    }
}

/* Rule 26. A list that already ends in the closing line (a record validated before, copied for
 * SETCONF) does not get a second one. */
static void close_reachable_list(config_line_t **lines, const char *key)
{
    // An unset list must stay empty. Closing it would create a list that rejects everything, and
    // rule 27 would then refuse every relay for having one.
    if (!*lines)
        return;
    const config_line_t *last = *lines;
    while (last->next)
        last = last->next;
    // The text must match exactly; a closing rule written in another form gets the standard line
    // after it. A list holding just "*:80" ends up as "*:80" followed by "reject *:*".
    if (!strcmp(last->value, "reject *:*"))
        return;
    config_line_append(lines, key, "reject *:*");
}

/* Rule 31. */
static int parse_allow_invalid(or_options_t *options, char **msg)
{
    // Cleared first because the loop only adds bits; otherwise positions removed since an earlier
    // validation would stay allowed.
    options->AllowInvalid_ = 0;
    if (!options->AllowInvalidNodes)
        return 0;
    SMARTLIST_FOREACH_BEGIN(options->AllowInvalidNodes, const char *, cp)
    {
        // The entries combine, so "middle" and "rendezvous" together set both bits. One unknown
        // entry refuses the record.
        if (!strcasecmp(cp, "entry"))
            options->AllowInvalid_ |= ALLOW_INVALID_ENTRY;
        else if (!strcasecmp(cp, "exit"))
            options->AllowInvalid_ |= ALLOW_INVALID_EXIT;
        else if (!strcasecmp(cp, "middle"))
            options->AllowInvalid_ |= ALLOW_INVALID_MIDDLE;
        else if (!strcasecmp(cp, "introduction"))
            options->AllowInvalid_ |= ALLOW_INVALID_INTRODUCTION;
        else if (!strcasecmp(cp, "rendezvous"))
            options->AllowInvalid_ |= ALLOW_INVALID_RENDEZVOUS;
        else
            REJECT_FMT("Unrecognized value '%s' in AllowInvalidNodes", cp);
    }
    SMARTLIST_FOREACH_END(cp);
    return 0;
}

/* Rule 32. */
static int parse_safe_logging(or_options_t *options, char **msg)
{
    // An unset option counts the same as "0": nothing is scrubbed.
    if (!options->SafeLogging || !strcasecmp(options->SafeLogging, "0"))
        options->SafeLogging_ = SAFELOG_SCRUB_NONE;
    else if (!strcasecmp(options->SafeLogging, "relay"))
        options->SafeLogging_ = SAFELOG_SCRUB_RELAY;
    else if (!strcasecmp(options->SafeLogging, "1"))
        options->SafeLogging_ = SAFELOG_SCRUB_ALL;
    else
        REJECT_FMT("Unrecognized value '%s' in SafeLogging", escaped(options->SafeLogging));
    return 0;
}

/* Rule 33: the kinds of directory this relay publishes to. 0, or -1 for an unknown element. */
static int compute_publishserverdescriptor(or_options_t *options)
{
    // Without a list, or with none but the empty and "0" entries, the relay publishes nowhere.
    unsigned auth = NO_DIRINFO;
    int r = 0;
    if (options->PublishServerDescriptor) {
        SMARTLIST_FOREACH_BEGIN(options->PublishServerDescriptor, const char *, string)
        {
            if (!strcasecmp(string, "v1")) {
                // Accepted for its syntax but adds no bit, as with "v2" and "hidserv" below, so a
                // list holding only these publishes nowhere.
                log_warn(LD_CONFIG, "PublishServerDescriptor v1 has no effect, because there are "
                                    "no v1 directory authorities anymore.");
            } else if (!strcmp(string, "1")) {
                // "1" stands for the relay's own kind: a bridge publishes to the bridge authority,
                // another relay to the v3 authorities.
                auth |= options->BridgeRelay ? BRIDGE_DIRINFO : V3_DIRINFO;
            } else if (!strcasecmp(string, "v2")) {
                log_warn(LD_CONFIG, "PublishServerDescriptor v2 has no effect, because there are "
                                    "no v2 directory authorities anymore.");
            } else if (!strcasecmp(string, "v3")) {
                auth |= V3_DIRINFO;
            } else if (!strcasecmp(string, "bridge")) {
                auth |= BRIDGE_DIRINFO;
            } else if (!strcasecmp(string, "hidserv")) {
                log_warn(LD_CONFIG, "PublishServerDescriptor hidserv is invalid. See "
                                    "PublishHidServDescriptors.");
            } else if (!strcmp(string, "") || !strcmp(string, "0")) {
                /* Publish nowhere. */
            } else {
                // The break leaves the loop at the first unknown element, so the ones after it are
                // not looked at.
                r = -1;
                break;
            }
        }
        SMARTLIST_FOREACH_END(string);
    }
    // Stored even when r is -1. That does no harm to the caller's decision, since
    // validate_publishing refuses the record then.
    options->PublishServerDescriptor_ = static_cast<dirinfo_type_t>(auth);
    return r;
}

static int validate_publishing(or_options_t *options, char **msg)
{
    if (compute_publishserverdescriptor(options) < 0)
        REJECT("Unrecognized value in PublishServerDescriptor");
    const unsigned pub = options->PublishServerDescriptor_;
    // Catches a bridge relay that lists "v3", and also an ordinary relay that lists both "v3" and
    // "bridge". A bridge relay with "1" passes, since that gives it the bridge bit alone.
    if ((options->BridgeRelay || (pub & BRIDGE_DIRINFO)) && (pub & V3_DIRINFO))
        REJECT("Bridges are not supposed to publish router descriptors to the directory "
               "authorities. Please correct your PublishServerDescriptor line.");
    if (options->BridgeRelay && options->DirPort_set) {
        log_warn(LD_CONFIG, "Can't set a DirPort on a bridge relay; disabling DirPort");
        // The lines and the flag are cleared together; leaving either would let later code believe
        // that a DirPort is still configured.
        config_free_lines(options->DirPort_lines);
        options->DirPort_lines = nullptr;
        options->DirPort_set = 0;
    }
    return 0;
}

/* Rules 34 to 36: onion-service timing and predicted ports. */
static void clip_service_timing(or_options_t *options)
{
    if (options->MinUptimeHidServDirectoryV2 < 0) {
        log_warn(LD_CONFIG, "MinUptimeHidServDirectoryV2 option must be at least 0 seconds. "
                            "Changing to 0.");
        options->MinUptimeHidServDirectoryV2 = 0;
    }
    // The floor is 600 seconds normally and 5 on a testing network, so a period of 300 is raised
    // on the first and kept on the second.
    const int min_post =
        options->TestingMoxNetwork ? MIN_REND_POST_PERIOD_TESTING : MIN_REND_POST_PERIOD;
    if (options->RendPostPeriod < min_post) {
        log_warn(LD_CONFIG, "RendPostPeriod option is too short; raising to %d seconds.", min_post);
        options->RendPostPeriod = min_post;
    }
    // Too long a period is clipped in the same way: 400000 becomes 302400.
    if (options->RendPostPeriod > MAX_REND_POST_PERIOD) {
        log_warn(LD_CONFIG, "RendPostPeriod is too large; clipping to %ds.", MAX_REND_POST_PERIOD);
        options->RendPostPeriod = MAX_REND_POST_PERIOD;
    }
    // This option has only an upper bound here, one hour.
    if (options->PredictedPortsRelevanceTime > MAX_PREDICTED_PORTS_RELEVANCE_TIME) {
        log_warn(LD_CONFIG, "PredictedPortsRelevanceTime is too large; clipping to %ds.",
                 MAX_PREDICTED_PORTS_RELEVANCE_TIME);
        options->PredictedPortsRelevanceTime = MAX_PREDICTED_PORTS_RELEVANCE_TIME;
    }
}

/* Rules 38 and 39. */
static int validate_guards_for_services(const or_options_t *options, char **msg)
{
    // Only a warning. For an authority the option may have been turned off by rule 19 and not by
    // the configuration.
    if (!options->UseEntryGuards && options->RendConfigLines) {
        log_warn(LD_CONFIG, "UseEntryGuards is disabled, but you have configured one or more "
                            "hidden services on this Mox instance.  Your hidden services will be "
                            "very easy to locate using a well-known attack -- see the "
                            "documentation of UseEntryGuards for details.");
    }
    // Refuses exactly one entry node together with a service. Two or more entries pass, and so
    // does a set that config_routerset_is_list does not accept as a list.
    if (options->EntryNodes && config_routerset_is_list(options->EntryNodes) &&
        config_routerset_len(options->EntryNodes) == 1 && options->RendConfigLines) {
        REJECT("You have one single EntryNodes and at least one hidden service configured. "
               "This is bad because it's very easy to locate your entry guard which can then "
               "lead to the deanonymization of your hidden service -- see the documentation of "
               "EntryNodes. For this reason, the use of one EntryNodes with an hidden service is "
               "prohibited until a better solution is found.");
    }
    return 0;
}

/* Rules 40 to 44: circuit timing. */
static int validate_circuit_timing(or_options_t *options, char **msg)
{
    // While the timeout is being learned, the configured one is not examined at all.
    if (!options->LearnCircuitBuildTimeout) {
        // Values from 1 to 9 draw the warning but are kept as they are; 0 means that no timeout
        // was chosen and gets the notice below.
        if (options->CircuitBuildTimeout > 0 &&
            options->CircuitBuildTimeout < RECOMMENDED_MIN_CIRCUIT_BUILD_TIMEOUT) {
            log_warn(LD_CONFIG,
                     "CircuitBuildTimeout is shorter (%d seconds) than the recommended minimum "
                     "(%d seconds), and LearnCircuitBuildTimeout is disabled.  If mox isn't "
                     "working, raise this value or enable LearnCircuitBuildTimeout.",
                     options->CircuitBuildTimeout, RECOMMENDED_MIN_CIRCUIT_BUILD_TIMEOUT);
        } else if (options->CircuitBuildTimeout == 0) {
            log_notice(LD_CONFIG, "You disabled LearnCircuitBuildTimeout, but didn't a "
                                  "CircuitBuildTimeout. I'll pick a plausible default.");
        }
    }

    // Pairs a pointer to a member with its message, so that one loop can test the five rates. A
    // new rate needs just another row here.
    static const struct {
        double or_options_t::*member;
        const char *message;
    } rates[] = {
        {&or_options_t::PathBiasNoticeRate,
         "PathBiasNoticeRate is too high. It must be between 0 and 1.0"},
        {&or_options_t::PathBiasWarnRate,
         "PathBiasWarnRate is too high. It must be between 0 and 1.0"},
        {&or_options_t::PathBiasExtremeRate,
         "PathBiasExtremeRate is too high. It must be between 0 and 1.0"},
        {&or_options_t::PathBiasNoticeUseRate,
         "PathBiasNoticeUseRate is too high. It must be between 0 and 1.0"},
        {&or_options_t::PathBiasExtremeUseRate,
         "PathBiasExtremeUseRate is too high. It must be between 0 and 1.0"},
    };
    for (const auto &rate : rates) {
        // A rate of exactly 1.0 passes. The first rate above it refuses the record with the
        // message from its row.
        if (options->*rate.member > 1.0)
            REJECT(rate.message);
    }

    // Held between 10 seconds and 30 days; values outside are moved to the nearer bound, so 3
    // becomes 10.
    if (options->MaxCircuitDirtiness < MIN_MAX_CIRCUIT_DIRTINESS) {
        log_warn(LD_CONFIG, "MaxCircuitDirtiness option is too short; raising to %d seconds.",
                 MIN_MAX_CIRCUIT_DIRTINESS);
        options->MaxCircuitDirtiness = MIN_MAX_CIRCUIT_DIRTINESS;
    }
    if (options->MaxCircuitDirtiness > MAX_MAX_CIRCUIT_DIRTINESS) {
        // Converts the bound from seconds, so the message says 30 days.
        log_warn(LD_CONFIG, "MaxCircuitDirtiness option is too high; setting to %d days.",
                 MAX_MAX_CIRCUIT_DIRTINESS / 86400);
        options->MaxCircuitDirtiness = MAX_MAX_CIRCUIT_DIRTINESS;
    }
    // Zero is left alone and not raised to the minimum, while 5 becomes 10.
    if (options->CircuitStreamTimeout > 0 &&
        options->CircuitStreamTimeout < MIN_CIRCUIT_STREAM_TIMEOUT) {
        log_warn(LD_CONFIG, "CircuitStreamTimeout option is too short; raising to %d seconds.",
                 MIN_CIRCUIT_STREAM_TIMEOUT);
        options->CircuitStreamTimeout = MIN_CIRCUIT_STREAM_TIMEOUT;
    }
    // Zero is left alone here as well; a period of 600 is raised to 1800.
    if (options->HeartbeatPeriod > 0 && options->HeartbeatPeriod < MIN_HEARTBEAT_PERIOD) {
        log_warn(LD_CONFIG, "HeartbeatPeriod option is too short; raising to %d seconds.",
                 MIN_HEARTBEAT_PERIOD);
        options->HeartbeatPeriod = MIN_HEARTBEAT_PERIOD;
    }
    return 0;
}

/* ---- The rules ---- */

/* Where the data lives, what the relay is called, and where it logs. */
static int validate_datadir_nickname_logs(const or_options_t *old_options, or_options_t *options,
                                          int from_setconf, char **msg)
{
    /* 4 */
    if (!options->DataDirectory)
        options->DataDirectory = mox_strdup(get_conf_root());
    // Comes after the default was filled in, so that a directory taken from get_conf_root is
    // measured too. A length of exactly 384 passes.
    if (strlen(options->DataDirectory) > MAX_DATADIR_LEN) {
        log_warn(LD_CONFIG, "DataDirectory is too long.");
        REJECT("Invalid DataDirectory");
    }

    /* 5, 6 */
    if (!options->Nickname) {
        // Only a relay gets the placeholder; on a client Nickname stays null, and code that reads
        // it must allow for that.
        if (server_mode(options))
            options->Nickname = mox_strdup("Unnamed");
    } else if (!is_legal_nickname(options->Nickname)) {
        REJECT_FMT("Nickname '%s' is wrong length or contains illegal characters.",
                   options->Nickname);
    }
    if (server_mode(options) && !options->ContactInfo) {
        log_notice(LD_CONFIG,
                   "Your ContactInfo config option is not set. Please consider setting it, so "
                   "we can contact you if your server is misconfigured or something else goes "
                   "wrong.");
    }

    /* 7, 8 */
    add_default_log_line(options, from_setconf);
    // The 1 asks for a check alone, so no log target is opened or changed here. The default line
    // has to be in the list by now if it is to be checked with the rest.
    if (options_init_logs(old_options, options, 1) < 0)
        REJECT("Failed to validate Log options. See logs for details.");
    return 0;
}

/* The roles that need an address, and the ports and buckets that cannot work. */
static int validate_roles_and_listeners(or_options_t *options, int n_ports, char **msg)
{
    /* 9 */
    if (authdir_mode(options)) {
        uint32_t addr = 0;
        // The address is not kept here, but the call is more than a check: a success updates the
        // stored address behind get_last_resolved_addr, and a changed address runs the
        // address_changed hook even if a later rule refuses this record.
        if (resolve_my_address(LOG_WARN, options, &addr, nullptr, nullptr) < 0)
            REJECT("Failed to resolve/guess local address. See logs for details.");
    }

    /* 10 */
    if (server_mode(options) && options->RendConfigLines) {
        log_warn(LD_CONFIG,
                 "Mox is currently configured as a relay and a hidden service. That's not very "
                 "secure: you should probably run your hidden service in a separate Mox "
                 "process, at least -- see the documentation on running hidden services.");
    }
    // n_ports was counted by validate_ports under rule 3. This is a warning, since a process
    // without listeners is allowed.
    if (n_ports == 0 && !options->RendConfigLines) {
        log_warn(LD_CONFIG, "SocksPort, TransPort, NATDPort, DNSPort, and ORPort are all "
                            "undefined, and there aren't any hidden services configured.  Mox "
                            "will still run, but probably won't do anything.");
    }

    /* 11, 12 */
    options->TransProxyType_parsed = TPT_DEFAULT;
    if (options->TransPort_set)
        REJECT("TransPort and TransListenAddress are disabled in this build.");
    // Both ends are accepted: 1 and 1000 pass, 0 and 1001 do not.
    if (options->TokenBucketRefillInterval <= 0 || options->TokenBucketRefillInterval > 1000)
        REJECT("TokenBucketRefillInterval must be between 1 and 1000 inclusive.");
    return 0;
}

/* The node sets, the scheduler marks and the TLS group that path choice and links use. */
static int validate_node_choice(or_options_t *options, char **msg)
{
    /* 13, 14 */
    build_exclude_union(options);
    // The mark must be positive and fit in 32 bits.
    if (options->SchedulerLowWaterMark__ == 0 || options->SchedulerLowWaterMark__ > UINT32_MAX) {
        log_warn(LD_GENERAL, "Bad SchedulerLowWaterMark__ option");
        // The reason goes to the log only; *msg is not set here, so a caller must be ready for a
        // failure without a message. The high mark below does the same.
        return -1;
    }
    // The low mark is known to be good by now, so it can serve as the lower bound. Equal marks are
    // refused: with a low mark of 100 the high mark must be at least 101.
    if (options->SchedulerHighWaterMark__ > UINT32_MAX ||
        options->SchedulerHighWaterMark__ <= options->SchedulerLowWaterMark__) {
        log_warn(LD_GENERAL, "Bad SchedulerHighWaterMark option");
        return -1;
    }

    /* 15 to 18 */
    build_node_family_sets(options);
    if (validate_tls_ecgroup(options, msg) < 0)
        return -1;
    // Merely a warning; both options stay in force.
    if (options->ExcludeNodes && options->StrictNodes) {
        log_warn(LD_CONFIG, "You have asked to exclude certain relays from all positions in your "
                            "circuits. Expect hidden services and other Mox features to be "
                            "broken in unpredictable ways.");
    }
    // A malformed line does not fail the validation and is not taken out of the list here.
    for (const config_line_t *cl = options->RecommendedPackages; cl; cl = cl->next) {
        if (!validate_recommended_package_line(cl->value))
            log_warn(LD_CONFIG, "Invalid RecommendedPackage line %s will be ignored",
                     escaped(cl->value));
    }
    return 0;
}

/* How much a client fetches and builds before it waits. */
static int validate_client_limits(or_options_t *options, char **msg)
{
    /* 20 to 23 */
    if (options->FetchDirInfoExtraEarly && !options->FetchDirInfoEarly)
        REJECT("FetchDirInfoExtraEarly requires that you also set FetchDirInfoEarly");
    // Zero and negative limits are refused, not replaced by a default.
    if (options->ConnLimit <= 0)
        REJECT_FMT("ConnLimit must be greater than 0, but was set to %d", options->ConnLimit);
    // A negative value skips the clipping and stays as it is. From zero upward the value is held
    // within 0.25 to 0.95, so 0.1 becomes 0.25 and 0.99 becomes 0.95.
    if (options->PathsNeededToBuildCircuits >= 0.0) {
        if (options->PathsNeededToBuildCircuits < 0.25) {
            log_warn(LD_CONFIG, "PathsNeededToBuildCircuits is too low. Increasing to 0.25");
            options->PathsNeededToBuildCircuits = 0.25;
        } else if (options->PathsNeededToBuildCircuits > 0.95) {
            log_warn(LD_CONFIG, "PathsNeededToBuildCircuits is too high. Decreasing to 0.95");
            options->PathsNeededToBuildCircuits = 0.95;
        }
    }
    // Unlike the fraction above, a value outside 1 to 1024 is refused and not moved to the bound.
    if (options->MaxClientCircuitsPending <= 0 ||
        options->MaxClientCircuitsPending > MAX_CLIENT_CIRCUITS_PENDING)
        REJECT_FMT("MaxClientCircuitsPending must be between 1 and %d, but was set to %d",
                   MAX_CLIENT_CIRCUITS_PENDING, options->MaxClientCircuitsPending);
    return 0;
}

/* Which addresses and ports a client may reach, and the bridges and entries it goes through. */
static int validate_reachability(or_options_t *options, char **msg)
{
    /* 24 to 27 */
    if (validate_ports_csv(options->FirewallPorts, "FirewallPorts", msg) < 0 ||
        validate_ports_csv(options->LongLivedPorts, "LongLivedPorts", msg) < 0 ||
        validate_ports_csv(options->RejectPlaintextPorts, "RejectPlaintextPorts", msg) < 0 ||
        validate_ports_csv(options->WarnPlaintextPorts, "WarnPlaintextPorts", msg) < 0)
        return -1;
    // The order counts. The port lists must be checked before this reads them, the lists it
    // creates must exist before they are closed, and both must come before the relay test, which
    // recognises FascistFirewall only by the lists it was turned into.
    convert_fascist_firewall(options);
    close_reachable_list(&options->ReachableAddresses, "ReachableAddresses");
    close_reachable_list(&options->ReachableORAddresses, "ReachableORAddresses");
    close_reachable_list(&options->ReachableDirAddresses, "ReachableDirAddresses");
    // Any non-empty list is enough to refuse a relay, whatever it allows.
    if (server_mode(options) && (options->ReachableAddresses || options->ReachableORAddresses ||
                                 options->ReachableDirAddresses || options->ClientUseIPv4 == 0))
        REJECT("Servers must be able to freely connect to the rest of the Internet, so they must "
               "not set Reachable*Addresses or FascistFirewall or FirewallPorts or "
               "ClientUseIPv4 0.");

    /* 28, 29 */
    if (!fascist_firewall_use_ipv6(options)) {
        // Only an explicit 1 draws the warning, and the option is left as it is.
        if (options->ClientPreferIPv6ORPort == 1)
            log_warn(LD_CONFIG,
                     "ClientPreferIPv6%sPort 1 is ignored unless mox is using IPv6. Please set "
                     "ClientUseIPv6 1, ClientUseIPv4 0, or configure bridges.",
                     "OR");
        if (options->ClientPreferIPv6DirPort == 1)
            log_warn(LD_CONFIG,
                     "ClientPreferIPv6%sPort 1 is ignored unless mox is using IPv6. Please set "
                     "ClientUseIPv6 1, ClientUseIPv4 0, or configure bridges.",
                     "Dir");
    }
    if (options->UseBridges && server_mode(options))
        REJECT("Servers must be able to freely connect to the rest of the Internet, so they must "
               "not set UseBridges.");
    // Bridges and entry nodes both decide the first hop, so just one of the two may be configured.
    if (options->UseBridges && options->EntryNodes)
        REJECT("You cannot set both UseBridges and EntryNodes.");
    // Reads UseEntryGuards as rule 19 left it, which is off for an authority.
    if (!options->UseBridges && options->EntryNodes && !options->UseEntryGuards)
        REJECT("If EntryNodes is set, UseEntryGuards must be enabled.");
    return 0;
}

// The record is changed in place while it is checked: defaults are filled in, values clipped and
// derived fields rebuilt. A rule that fails does not undo the changes of the rules before it, so
// on -1 the record should not be taken as the one that was passed in.
int options_validate(const or_options_t *old_options, or_options_t *options,
                     const or_options_t *default_options, int from_setconf, char **msg)
{
    mox_assert(msg);
    *msg = nullptr;
    mox_assert(options);

    /* 1, 2 */
    warn_about_relative_paths(options);
    // strcmpstart gives 0 when the text begins with the prefix, hence the negations. The rule only
    // warns.
    if (server_mode(options) &&
        (!strcmpstart(get_uname(), "Windows 95") || !strcmpstart(get_uname(), "Windows 98") ||
         !strcmpstart(get_uname(), "Windows Me"))) {
        log_warn(LD_CONFIG,
                 "Mox is running as a server, but you are running %s; this probably won't "
                 "work. See the documentation on running a relay for details.",
                 get_uname());
    }

    /* 3 */
    int n_ports = 0;
    // Both are filled in by validate_ports. The count is used for rule 10, while the socket flag
    // is carried through unused to the second half at the end.
    int world_writable_control_socket = 0;
    if (validate_ports(options, msg, &n_ports, &world_writable_control_socket) < 0)
        return -1;

    /* 4 to 8 */
    if (validate_datadir_nickname_logs(old_options, options, from_setconf, msg) < 0)
        return -1;
    /* 9 to 12 */
    if (validate_roles_and_listeners(options, n_ports, msg) < 0)
        return -1;
    /* 13 to 18 */
    if (validate_node_choice(options, msg) < 0)
        return -1;
    /* 19 */
    if (validate_authoritative_dir(old_options, options, msg) < 0)
        return -1;

    /* 20 to 23 */
    if (validate_client_limits(options, msg) < 0)
        return -1;
    /* 24 to 29 */
    if (validate_reachability(options, msg) < 0)
        return -1;

    /* 30 */
    options->MaxMemInQueues =
        compute_real_max_mem_in_queues(options->MaxMemInQueues_raw, server_mode(options));
    // Three quarters of the limit: 1 GB gives 768 MB. It is taken from the computed limit and not
    // from MaxMemInQueues_raw, which keeps the configured value, so that a further validation
    // starts again from what was configured.
    options->MaxMemInQueues_low_threshold = options->MaxMemInQueues / 4 * 3;

    /* 31 to 33 */
    if (parse_allow_invalid(options, msg) < 0 || parse_safe_logging(options, msg) < 0 ||
        validate_publishing(options, msg) < 0)
        return -1;

    /* 34 to 39 */
    clip_service_timing(options);
    // Set rendezvous points have no meaning for this rule by themselves; they are refused unless
    // WebgateMode is on.
    if (options->WebgateRendezvousPoints && !options->WebgateMode)
        REJECT("WebgateRendezvousPoints cannot be set without WebgateMode.");
    if (validate_guards_for_services(options, msg) < 0)
        return -1;

    /* 40 to 44 */
    if (validate_circuit_timing(options, msg) < 0)
        return -1;

    /* 45, 46 */
    if (options->KeepalivePeriod < 1)
        REJECT("KeepalivePeriod option must be positive.");
    if (options->PortForwarding && options->Sandbox)
        REJECT("PortForwarding is not compatible with Sandbox; at most one can be set");

    // Reached only when the whole first half has passed, so the second half may rely on the
    // filled-in and clipped values. default_options is used nowhere before this call, and the
    // result is returned as it comes.
    return options_validate_checks(old_options, options, default_options,
                                   world_writable_control_socket, msg);
}
