/* Option validation, second half, and the allowed transitions. The rules continue those of
 * options_validate (config_validate) in a fixed order and stop at the first error. */
#define CONFIG_PRIVATE
#define CONFIG_VALIDATE_PRIVATE
#include "or/config/config_checks.h"

#include "common/address.h"
#include "common/log.h"
#include "common/procmon.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/bridge_line_st.h"
#include "or/config/config.h"
#include "or/config/config_dirlines.h"
#include "or/config/config_hooks.h"
#include "or/config/config_validate.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/config/nickname.h"
#include "or/config/hashed_password.h"
#include "or/control/control_events.h"

#include <cinttypes>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

// 2147483647, the largest value an int can hold. Once a bandwidth option has passed
// ensure_bandwidth_cap, the casts to int in the messages of validate_bandwidth lose nothing.
static constexpr uint64_t ROUTER_MAX_DECLARED_BANDWIDTH = INT32_MAX;
// Bytes per second for a public relay. validate_bandwidth applies it in full to BandwidthRate and
// to a non-zero RelayBandwidthRate, and half of it, 38400, to MaxAdvertisedBandwidth.
static constexpr uint32_t ROUTER_REQUIRED_MIN_BANDWIDTH = 76800;
// The lower floor for a relay that server_mode accepts but public_server_mode does not. Its half,
// for MaxAdvertisedBandwidth, is 25600.
static constexpr uint32_t ROUTER_REQUIRED_MIN_BANDWIDTH_BRIDGE = 51200;
// 300 shifted left by 20 bits is 314572800 bytes. Falling short of it only logs a warning in
// validate_dir_cache.
static constexpr uint64_t DIRCACHE_MIN_MEM_BYTES = UINT64_C(300) << 20;
// An exclusive limit, since the checks use >=: 511 characters pass and 512 are refused.
static constexpr size_t MAX_PROXY_AUTHENTICATOR_LEN = 512;
// An inclusive limit: SOCKS5 username and password authentication sends each length in a single
// byte, so 255 is the longest field it can carry.
static constexpr size_t MAX_SOCKS5_AUTH_FIELD_SIZE = 255;
// Both buffer limits are inclusive, and the size must also be a multiple of 1024.
static constexpr uint64_t MIN_CONSTRAINED_TCP_BUFFER = 2048;
static constexpr uint64_t MAX_CONSTRAINED_TCP_BUFFER = 262144;
// In seconds. An interval from 10 to 299 is accepted with a warning when TestingMoxNetwork is set
// and refused otherwise.
static constexpr int MIN_VOTE_INTERVAL = 300;
static constexpr int MIN_VOTE_INTERVAL_TESTING = 10;

// Checks one bandwidth value and may change it in place. 2147483648 is lowered to 2147483647 and
// accepted; 2147483649 is lowered to 2147483648, still exceeds the cap and is refused. Values
// within the cap are left alone. desc is used only to name the option in the message.
int ensure_bandwidth_cap(uint64_t *value, const char *desc, char **msg)
{
    mox_assert(value);
    if (*value > ROUTER_MAX_DECLARED_BANDWIDTH) {
        /* So that "2 GB" is accepted: it is one more than fits. */
        --*value;
    }
    if (*value > ROUTER_MAX_DECLARED_BANDWIDTH)
        REJECT_FMT("%s (%" PRIu64 ") must be at most %d", desc, *value,
                   static_cast<int>(ROUTER_MAX_DECLARED_BANDWIDTH));
    return 0;
}

/* Rules 47 to 50. */
static int validate_bandwidth(or_options_t *options, char **msg)
{
    // Pointers to members let one loop both read and adjust the options. A new bandwidth option
    // needs a row here to get the cap; the name is what the user sees in the error.
    static const struct {
        uint64_t or_options_t::*member;
        const char *name;
    } caps[] = {
        {&or_options_t::BandwidthRate, "BandwidthRate"},
        {&or_options_t::BandwidthBurst, "BandwidthBurst"},
        {&or_options_t::MaxAdvertisedBandwidth, "MaxAdvertisedBandwidth"},
        {&or_options_t::RelayBandwidthRate, "RelayBandwidthRate"},
        {&or_options_t::RelayBandwidthBurst, "RelayBandwidthBurst"},
        {&or_options_t::PerConnBWRate, "PerConnBWRate"},
        {&or_options_t::PerConnBWBurst, "PerConnBWBurst"},
        {&or_options_t::AuthDirFastGuarantee, "AuthDirFastGuarantee"},
        {&or_options_t::AuthDirGuardBWGuarantee, "AuthDirGuardBWGuarantee"},
    };
    // The caps come first, so that all later comparisons and int casts in this function work on
    // values that fit in an int.
    for (const auto &cap : caps) {
        if (ensure_bandwidth_cap(&(options->*cap.member), cap.name, msg) < 0)
            return -1;
    }

    // If only one of the two relay limits is given, the other takes the same value. After both
    // steps they are either both zero or both non-zero, so a rate given alone can't fail the burst
    // comparison further down: a rate of 100000 with no burst becomes 100000 and 100000.
    if (options->RelayBandwidthRate && !options->RelayBandwidthBurst)
        options->RelayBandwidthBurst = options->RelayBandwidthRate;
    if (options->RelayBandwidthBurst && !options->RelayBandwidthRate)
        options->RelayBandwidthRate = options->RelayBandwidthBurst;

    // The minimums concern relays only; a pure client may set any rate below the cap.
    // BandwidthRate is tested here as configured, before RelayBandwidthRate can raise it at the
    // end of the function.
    if (server_mode(options)) {
        const int is_public = public_server_mode(options);
        const uint32_t min_bw =
            is_public ? ROUTER_REQUIRED_MIN_BANDWIDTH : ROUTER_REQUIRED_MIN_BANDWIDTH_BRIDGE;
        const char *tag = is_public ? "" : "bridge ";
        if (options->BandwidthRate < min_bw)
            REJECT_FMT("BandwidthRate is set to %d bytes/second. For %sservers, it must be at "
                       "least %u.",
                       static_cast<int>(options->BandwidthRate), tag, min_bw);
        // The advertised figure may be as low as half the required rate: a public relay passes
        // with 38400 and fails with 38399.
        if (options->MaxAdvertisedBandwidth < min_bw / 2)
            REJECT_FMT("MaxAdvertisedBandwidth is set to %d bytes/second. For %sservers, it must "
                       "be at least %u.",
                       static_cast<int>(options->MaxAdvertisedBandwidth), tag, min_bw / 2);
        // Zero means that no separate relay limit was set, so it is exempt from the minimum.
        if (options->RelayBandwidthRate && options->RelayBandwidthRate < min_bw)
            REJECT_FMT("RelayBandwidthRate is set to %d bytes/second. For %sservers, it must be "
                       "at least %u.",
                       static_cast<int>(options->RelayBandwidthRate), tag, min_bw);
    }

    // Both rate and burst pairs must be consistent before the raising below. Equal values are
    // accepted.
    if (options->RelayBandwidthRate > options->RelayBandwidthBurst)
        REJECT("RelayBandwidthBurst must be at least equal to RelayBandwidthRate.");
    if (options->BandwidthRate > options->BandwidthBurst)
        REJECT("BandwidthBurst must be at least equal to BandwidthRate.");
    // The overall limits are raised to cover the relay limits. With a rate and burst of 1 MB and 2
    // MB and relay limits of 3 MB and 4 MB, the result is 3 MB and 4 MB. Since each rate was
    // already no larger than its own burst, the raised rate can't exceed the raised burst, and no
    // second check is needed.
    if (options->RelayBandwidthRate > options->BandwidthRate)
        options->BandwidthRate = options->RelayBandwidthRate;
    if (options->RelayBandwidthBurst > options->BandwidthBurst)
        options->BandwidthBurst = options->RelayBandwidthBurst;
    return 0;
}

/* Rules 51 and 52. */
static int validate_accounting(or_options_t *options, char **msg)
{
    // The details of a failure go to the log, so the message in *msg only points there.
    if (config_hook_accounting_parse_options(options, 1) < 0)
        REJECT("Failed to parse accounting options. See logs for details.");
    // Both cases below are warnings; the configuration is still accepted. The relay case takes
    // precedence, so a relay with several hidden services gets the first warning only.
    if (options->AccountingMax && options->RendConfigLines) {
        if (server_mode(options)) {
            log_warn(LD_CONFIG, "Using accounting with a hidden service and an ORPort is risky: "
                                "your hidden service(s) and your public address will all turn "
                                "off at the same time, which may alert observers that they are "
                                "being run by the same party.");
        } else if (config_count_key(options->RendConfigLines, "HiddenServiceDir") > 1) {
            // A single hidden service without a relay gets no warning, as nothing else would go
            // offline together with it.
            log_warn(LD_CONFIG, "Using accounting with multiple hidden services is risky: they "
                                "will all turn off at the same time, which may alert observers "
                                "that they are being run by the same party.");
        }
    }
    // Translates the text option into the enumerated AccountingRule. A missing option means
    // ACCT_MAX, the same as "max". The comparison is exact, so "Max" is refused.
    const char *rule = options->AccountingRule_option;
    if (!rule)
        options->AccountingRule = ACCT_MAX;
    else if (!strcmp(rule, "sum"))
        options->AccountingRule = ACCT_SUM;
    else if (!strcmp(rule, "max"))
        options->AccountingRule = ACCT_MAX;
    else if (!strcmp(rule, "in"))
        options->AccountingRule = ACCT_IN;
    else if (!strcmp(rule, "out"))
        options->AccountingRule = ACCT_OUT;
    else
        REJECT("AccountingRule must be 'sum', 'max', 'in', or 'out'");
    return 0;
}

/* Rules 53 and 54. */
static int validate_dir_cache(const or_options_t *options, char **msg)
{
    // These two contradictions are errors whether or not the process is a relay, so they are
    // tested before the return for non-relays.
    if (options->DirPort_set && !options->DirCache)
        REJECT("DirPort configured but DirCache disabled. DirPort requires DirCache.");
    if (options->BridgeRelay && !options->DirCache)
        REJECT("We're a bridge but DirCache is disabled. BridgeRelay requires DirCache.");
    // What follows is only advice about memory, and it concerns relays alone.
    if (!server_mode(options))
        return 0;
    size_t ram = 0;
    uint64_t total_mem;
    // If the amount of memory can't be determined, MaxMemInQueues stands in for it, limited to
    // UINT32_MAX. The limit can't alter the outcome, because the 300 MB threshold lies far below
    // it.
    if (options_validate_total_memory(&ram) < 0)
        total_mem = options->MaxMemInQueues < UINT32_MAX ? options->MaxMemInQueues : UINT32_MAX;
    else
        total_mem = ram;
    // A relay with 256 MB (268435456 bytes) and DirCache on is warned here. With DirCache off, the
    // same relay gets neither this warning nor the one below, which needs at least 300 MB.
    if (options->DirCache && total_mem < DIRCACHE_MIN_MEM_BYTES) {
        if (options->BridgeRelay)
            log_warn(LD_CONFIG, "Running a Bridge with less than 300 MB of memory is not "
                                "recommended.");
        else
            log_warn(LD_CONFIG, "Being a directory cache (default) with less than 300 MB of "
                                "memory is not recommended and may consume most of the available "
                                "resources, consider disabling this functionality by setting the "
                                "DirCache option to 0.");
    } else if (!options->DirCache && total_mem >= DIRCACHE_MIN_MEM_BYTES) {
        log_warn(LD_CONFIG, "DirCache is disabled and we are configured as a relay. This may "
                            "disqualify us from becoming a guard in the future.");
    }
    return 0;
}

/* Parses an outgoing proxy option into its derived address and port; default_port replaces a
 * missing port. 0 or -1. */
static int parse_proxy_option(const char *value, mox_addr_t *addr, uint16_t *port,
                              uint16_t default_port)
{
    // The address and port are written straight into the options, so validation also fills the
    // derived proxy fields that belong to the text option.
    if (mox_addr_port_lookup(value, addr, port) < 0)
        return -1;
    // A port of zero counts as missing, so an explicit port 0 also ends up as the default: 80 for
    // HTTPProxy, 443 for HTTPSProxy and 1080 for both SOCKS proxies.
    if (*port == 0)
        *port = default_port;
    return 0;
}

/* Rule 55. */
static int validate_proxies(or_options_t *options, char **msg)
{
    // Each proxy is looked up only if its option is set; the derived address and port of an unset
    // proxy are not touched here. All four are parsed before the check for conflicting types, so
    // an unusable address is reported ahead of a conflict.
    if (options->HTTPProxy && parse_proxy_option(options->HTTPProxy, &options->HTTPProxyAddr,
                                                 &options->HTTPProxyPort, 80) < 0)
        REJECT("HTTPProxy failed to parse or resolve. Please fix.");
    if (options->HTTPProxyAuthenticator &&
        strlen(options->HTTPProxyAuthenticator) >= MAX_PROXY_AUTHENTICATOR_LEN)
        REJECT("HTTPProxyAuthenticator is too long (>= 512 chars).");
    if (options->HTTPSProxy && parse_proxy_option(options->HTTPSProxy, &options->HTTPSProxyAddr,
                                                  &options->HTTPSProxyPort, 443) < 0)
        REJECT("HTTPSProxy failed to parse or resolve. Please fix.");
    if (options->HTTPSProxyAuthenticator &&
        strlen(options->HTTPSProxyAuthenticator) >= MAX_PROXY_AUTHENTICATOR_LEN)
        REJECT("HTTPSProxyAuthenticator is too long (>= 512 chars).");
    if (options->Socks4Proxy && parse_proxy_option(options->Socks4Proxy, &options->Socks4ProxyAddr,
                                                   &options->Socks4ProxyPort, 1080) < 0)
        REJECT("Socks4Proxy failed to parse or resolve. Please fix.");
    if (options->Socks5Proxy && parse_proxy_option(options->Socks5Proxy, &options->Socks5ProxyAddr,
                                                   &options->Socks5ProxyPort, 1080) < 0)
        REJECT("Socks5Proxy failed to parse or resolve. Please fix.");

    // The double negation turns each pointer into 0 or 1, so the sum is the number of configured
    // types. HTTPProxy is left out because it carries only unencrypted directory connections and
    // may be combined with one of the others.
    const int n_proxy_types =
        !!options->Socks4Proxy + !!options->Socks5Proxy + !!options->HTTPSProxy;
    if (n_proxy_types > 1)
        REJECT("You have configured more than one proxy type. "
               "(Socks4Proxy|Socks5Proxy|HTTPSProxy)");
    // HTTPProxy alone leaves the other connections unproxied. That is allowed, but it gets a
    // warning.
    if (options->HTTPProxy && n_proxy_types == 0)
        log_warn(LD_CONFIG, "HTTPProxy configured, but no SOCKS proxy or HTTPS proxy configured. "
                            "Watch out: this configuration will proxy unencrypted directory "
                            "connections only.");

    // Username and password are accepted only as a pair, and each must have 1 to 255 characters.
    // The username's length is tested first, so an empty username is reported as such even if the
    // password is missing too.
    if (options->Socks5ProxyUsername) {
        size_t len = strlen(options->Socks5ProxyUsername);
        if (len < 1 || len > MAX_SOCKS5_AUTH_FIELD_SIZE)
            REJECT("Socks5ProxyUsername must be between 1 and 255 characters.");
        if (!options->Socks5ProxyPassword)
            REJECT("Socks5ProxyPassword must be included with Socks5ProxyUsername.");
        len = strlen(options->Socks5ProxyPassword);
        if (len < 1 || len > MAX_SOCKS5_AUTH_FIELD_SIZE)
            REJECT("Socks5ProxyPassword must be between 1 and 255 characters.");
    } else if (options->Socks5ProxyPassword) {
        // Reached when a password was given without a username.
        REJECT("Socks5ProxyPassword must be included with Socks5ProxyUsername.");
    }
    return 0;
}

/* Whether the hashed-password lines decode. */
static int hashed_passwords_decode(const config_line_t *lines)
{
    // Only success or failure is wanted here, so the decoded list is thrown away. The caller owns
    // both the strings and the list, and must free the strings before the list that leads to them.
    // A null result means that at least one line was bad.
    smartlist_t *sl = decode_hashed_passwords(lines);
    if (!sl)
        return 0;
    SMARTLIST_FOREACH(sl, char *, cp, mox_free(cp));
    smartlist_free(sl);
    return 1;
}

/* Rules 56 to 59. */
static int validate_control(or_options_t *options, int world_writable_control_socket, char **msg)
{
    // The stored and the per-session passwords are checked separately, so that the message names
    // the option at fault. An unset option is skipped.
    if (options->HashedControlPassword && !hashed_passwords_decode(options->HashedControlPassword))
        REJECT("Bad HashedControlPassword: wrong length or bad encoding");
    if (options->HashedControlSessionPassword &&
        !hashed_passwords_decode(options->HashedControlSessionPassword))
        REJECT("Bad HashedControlSessionPassword: wrong length or bad encoding");
    // pspec_msg starts as null and is replaced by an empty string if the validator gives no
    // reason, because a null must not reach %s.
    if (options->OwningControllerProcess) {
        const char *pspec_msg = nullptr;
        if (mox_validate_process_specifier(options->OwningControllerProcess, &pspec_msg) < 0)
            REJECT_FMT("Bad OwningControllerProcess: %s", pspec_msg ? pspec_msg : "");
    }

    // Any one of the three methods is enough to skip this block. A control socket counts only when
    // the caller reports it as world writable; an open ControlPort always counts.
    if ((options->ControlPort_set || world_writable_control_socket) &&
        !options->HashedControlPassword && !options->HashedControlSessionPassword &&
        !options->CookieAuthentication) {
        // If both the port and a world-writable socket are configured, the wording names the port.
        log_warn(LD_CONFIG,
                 "Control%s is %s, but no authentication method has been configured.  This "
                 "means that any program on your computer can reconfigure your Mox.  That's "
                 "bad!  You should upgrade your Mox controller as soon as possible.",
                 options->ControlPort_set ? "Port" : "Socket",
                 options->ControlPort_set ? "open" : "world writable");
        /* Through SETCONF any local program could set a log file or a transport command line:
         * only programs that can read the cookie file may control this process. */
        log_warn(LD_CONFIG, "Turning on CookieAuthentication, so that only programs that can read "
                            "the authentication cookie file can reconfigure your Mox.");
        // This changes the record being validated, so the options that get installed have cookie
        // authentication on although the user never asked for it. It is the reason options isn't
        // const here.
        options->CookieAuthentication = 1;
    }

    // Only a warning. It runs after the step above, but that step doesn't set CookieAuthFile, so
    // the result doesn't depend on it.
    if (options->CookieAuthFileGroupReadable && !options->CookieAuthFile)
        log_warn(LD_CONFIG, "CookieAuthFileGroupReadable is set, but will have no effect: you "
                            "must specify an explicit CookieAuthFile to have it group-readable.");
    return 0;
}

/* Rule 60. */
static int validate_my_family(or_options_t *options, char **msg)
{
    // No family is valid and leaves the option null.
    if (!options->MyFamily)
        return 0;
    if (options->BridgeRelay)
        log_warn(LD_CONFIG, "Listing a family for a bridge relay is not supported: it can reveal "
                            "bridge fingerprints to censors. You should also make sure you "
                            "aren't listing this bridge's fingerprint in any other MyFamily.");
    smartlist_t *items = smartlist_new();
    // Empty entries are dropped and spaces trimmed, so "a, ,b" yields the two items "a" and "b".
    // The items are copies that this function frees before it returns.
    smartlist_split_string(items, options->MyFamily, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    // changed records whether the text must be rebuilt, and r carries the result to the shared
    // cleanup at the end.
    int changed = 0, r = 0;
    SMARTLIST_FOREACH_BEGIN(items, char *, item)
    {
        // An entry that is already legal is kept exactly as written.
        if (is_legal_nickname_or_hexdigest(item))
            continue;
        // An entry that becomes legal with a leading dollar sign is accepted and rewritten in that
        // form. The prefixed copy is built before the test, so each way out of this block must
        // either hand it to the list or free it.
        char *with_dollar = nullptr;
        mox_asprintf(&with_dollar, "$%s", item);
        if (item[0] != '$' && is_legal_nickname_or_hexdigest(with_dollar)) {
            // The list takes over with_dollar, while item still points to the old string. That
            // string is no longer reachable through the list, so it has to be freed here.
            SMARTLIST_REPLACE_CURRENT(items, item, with_dollar);
            mox_free(item);
            changed = 1;
            continue;
        }
        mox_free(with_dollar);
        // The message is built while item is still alive. The loop is then left by break instead
        // of REJECT, which would return at once and leak the list and its strings.
        mox_asprintf(msg, "Invalid nickname '%s' in %s line", item, "MyFamily");
        r = -1;
        break;
    }
    SMARTLIST_FOREACH_END(item);
    // The option is rewritten only when all entries were legal and at least one gained its dollar
    // sign. "a,X", where X needed the sign, becomes "a, $X". After an error, or with nothing to
    // correct, MyFamily keeps the user's exact text.
    if (r == 0 && changed) {
        mox_free(options->MyFamily);
        options->MyFamily = smartlist_join_strings(items, ", ", 0, nullptr);
    }
    // Reached on success and on failure alike. smartlist_join_strings built a new string, so
    // freeing the items doesn't affect MyFamily.
    SMARTLIST_FOREACH(items, char *, cp, mox_free(cp));
    smartlist_free(items);
    return r;
}

/* Rule 64. */
static int validate_dir_servers(const or_options_t *old_options, const or_options_t *options,
                                char **msg)
{
    static const char *const bad_line_msg =
        "Directory authority/fallback line did not parse. See logs for details.";
    // DirAuthorities replaces the whole set while the Alternate options replace a part of it, so
    // they exclude each other. The two Alternate options may be used together.
    if (options->DirAuthorities &&
        (options->AlternateDirAuthority || options->AlternateBridgeAuthority)) {
        log_warn(LD_CONFIG, "You cannot set both DirAuthority and Alternate*Authority.");
        REJECT(bad_line_msg);
    }
    // The warning is given on the first load and when the lines differ from those of the running
    // configuration. Reloading an unchanged configuration therefore doesn't repeat it.
    int warn_custom = 0;
    if (options->DirAuthorities) {
        // Since the check above has excluded the combination, AlternateDirAuthority is null here.
        // Comparing it with the old value still notices a move from AlternateDirAuthority to
        // DirAuthorities.
        warn_custom =
            !old_options ||
            !config_lines_eq(options->DirAuthorities, old_options->DirAuthorities) ||
            !config_lines_eq(options->AlternateDirAuthority, old_options->AlternateDirAuthority);
    } else if (options->AlternateDirAuthority) {
        // AlternateBridgeAuthority on its own never leads to the warning.
        warn_custom = !old_options || !config_lines_eq(options->AlternateDirAuthority,
                                                       old_options->AlternateDirAuthority);
    }
    if (warn_custom)
        log_warn(LD_CONFIG,
                 "You have used DirAuthority or AlternateDirAuthority to specify alternate "
                 "directory authorities in your configuration. This is potentially dangerous: it "
                 "can make you look different from all other Mox users, and hurt your anonymity. "
                 "Even if you've specified the same authorities as Mox uses by default, the "
                 "defaults could change in the future. Be sure you know what you're doing.");

    // Null entries are fine: an unset option is an empty list and its inner loop doesn't run.
    const config_line_t *const authority_lists[] = {
        options->DirAuthorities, options->AlternateBridgeAuthority, options->AlternateDirAuthority};
    for (const config_line_t *lines : authority_lists) {
        for (const config_line_t *cl = lines; cl; cl = cl->next) {
            // The parser is used only for its verdict here. The first line that fails ends
            // validation with the shared message.
            if (parse_dir_authority_line(cl->value, NO_DIRINFO, 1) < 0)
                REJECT(bad_line_msg);
        }
    }
    // Fallback lines have a parser of their own, and they are checked after all authority lines.
    for (const config_line_t *cl = options->FallbackDir; cl; cl = cl->next) {
        if (parse_dir_fallback_line(cl->value, 1) < 0)
            REJECT(bad_line_msg);
    }
    return 0;
}

/* Rules 65 to 67. */
static int validate_bridges_and_transports(const or_options_t *options, char **msg)
{
    // The reverse is allowed: bridges may be listed while UseBridges is off.
    if (options->UseBridges && !options->Bridges)
        REJECT("If you set UseBridges, you must specify at least one bridge.");
    // Bridge lines are checked even when UseBridges is off, so an unused line that is malformed
    // still refuses the configuration.
    for (const config_line_t *cl = options->Bridges; cl; cl = cl->next) {
        // The parsed bridge belongs to this loop and is freed at once; only whether it could be
        // parsed matters.
        bridge_line_t *bl = parse_bridge_line(cl->value);
        if (!bl)
            REJECT("Bridge line did not parse. See logs for details.");
        bridge_line_free(bl);
    }

    // The same parser handles both kinds of transport line. Its last argument is 0 for client
    // lines and 1 for server lines.
    for (const config_line_t *cl = options->ClientTransportPlugin; cl; cl = cl->next) {
        if (parse_transport_line(options, cl->value, 1, 0) < 0)
            REJECT("Invalid client transport line. See logs for details.");
    }
    for (const config_line_t *cl = options->ServerTransportPlugin; cl; cl = cl->next) {
        if (parse_transport_line(options, cl->value, 1, 1) < 0)
            REJECT("Invalid server transport line. See logs for details.");
    }
    // A process that isn't a relay only gets a notice, but its ServerTransportPlugin lines must
    // have parsed all the same. The notice quotes the first line only.
    if (options->ServerTransportPlugin && !server_mode(options))
        log_notice(LD_GENERAL,
                   "Mox is not configured as a relay but you specified a ServerTransportPlugin "
                   "line (%s). The ServerTransportPlugin line will be ignored.",
                   escaped(options->ServerTransportPlugin->value));

    for (const config_line_t *cl = options->ServerTransportListenAddr; cl; cl = cl->next) {
        // The returned address is an allocated string that is needed only as proof that the line
        // parsed.
        char *bindaddr = get_bindaddr_from_transport_listen_line(cl->value, nullptr);
        if (!bindaddr)
            REJECT("ServerTransportListenAddr did not parse. See logs for details.");
        mox_free(bindaddr);
    }
    // Just like the plugin lines above, listen addresses without a plugin are checked for syntax
    // first and then merely reported as ignored.
    if (options->ServerTransportListenAddr && !options->ServerTransportPlugin)
        log_notice(LD_GENERAL, "You need at least a single managed-proxy to specify a transport "
                               "listen address. The ServerTransportListenAddr line will be "
                               "ignored.");
    for (const config_line_t *cl = options->ServerTransportOptions; cl; cl = cl->next) {
        // An accepted line yields an allocated list of allocated strings, so both levels are freed
        // on each pass.
        smartlist_t *opts = get_options_from_transport_options_line(cl->value, nullptr);
        if (!opts)
            REJECT("ServerTransportOptions did not parse. See logs for details.");
        SMARTLIST_FOREACH(opts, char *, cp, mox_free(cp));
        smartlist_free(opts);
    }
    return 0;
}

/* Rules 68 and 69. */
static int validate_sockets_and_voting(const or_options_t *options, char **msg)
{
    // ConstrainedSockSize is examined only when the feature is on; a bad size is harmless while
    // ConstrainedSockets is off.
    if (options->ConstrainedSockets) {
        // The size must meet all three conditions: 3072 is accepted, 3000 isn't a multiple of
        // 1024, and 1024 is below the minimum of 2048.
        if (options->ConstrainedSockSize < MIN_CONSTRAINED_TCP_BUFFER ||
            options->ConstrainedSockSize > MAX_CONSTRAINED_TCP_BUFFER ||
            options->ConstrainedSockSize % 1024)
            REJECT_FMT("ConstrainedSockSize is invalid.  Must be a value between %d and %d in "
                       "1024 byte increments.",
                       static_cast<int>(MIN_CONSTRAINED_TCP_BUFFER),
                       static_cast<int>(MAX_CONSTRAINED_TCP_BUFFER));
        if (options->DirPort_set)
            log_warn(LD_CONFIG, "You have requested constrained socket buffers while also "
                                "serving directory entries via DirPort.  It is strongly "
                                "suggested that you disable serving directory requests when "
                                "system TCP buffer resources are scarce.");
    }

    // The sum must be strictly smaller than half the interval. With an interval of 3600, delays of
    // 300 and 300 pass because 600 is below 1800, while 900 and 900 are refused because they reach
    // it.
    if (options->V3AuthVoteDelay + options->V3AuthDistDelay >= options->V3AuthVotingInterval / 2)
        REJECT("V3AuthVoteDelay plus V3AuthDistDelay must be less than half "
               "V3AuthVotingInterval");
    if (options->V3AuthVoteDelay < 2)
        REJECT("V3AuthVoteDelay is way too low.");
    if (options->V3AuthDistDelay < 2)
        REJECT("V3AuthDistDelay is way too low.");
    if (options->V3AuthNIntervalsValid < 2)
        REJECT("V3AuthNIntervalsValid must be at least 2.");
    // The three branches divide the range: below 300 only a testing network may continue, above
    // 86400 is an error, and what lies between is checked for even division.
    if (options->V3AuthVotingInterval < MIN_VOTE_INTERVAL) {
        if (options->TestingMoxNetwork &&
            options->V3AuthVotingInterval >= MIN_VOTE_INTERVAL_TESTING)
            log_warn(LD_CONFIG, "V3AuthVotingInterval is very low. This may lead to failure to "
                                "synchronise for a consensus.");
        else
            REJECT("V3AuthVotingInterval is insanely low.");
    } else if (options->V3AuthVotingInterval > 24 * 60 * 60) {
        REJECT("V3AuthVotingInterval is insanely high.");
    } else if ((24 * 60 * 60) % options->V3AuthVotingInterval) {
        log_warn(LD_CONFIG, "V3AuthVotingInterval does not divide evenly into 24 hours.");
    }
    return 0;
}

/* Rules 70 and 71. */
static int validate_services_and_virtual_networks(const or_options_t *options, char **msg)
{
    if (config_hook_rend_config_services(options, 1) < 0)
        REJECT("Failed to configure rendezvous options. See logs for details.");
    if (config_hook_rend_parse_service_authorization(options, 1) < 0)
        REJECT("Failed to configure client authorization for hidden services. See logs for "
               "details.");
    // The two virtual network hooks receive msg and report their own error, so this code returns
    // without adding a text. An unset network is skipped.
    if (options->VirtualAddrNetworkIPv4 &&
        config_hook_parse_virtual_addr_network(options->VirtualAddrNetworkIPv4, AF_INET, 1, msg) <
            0)
        return -1;
    if (options->VirtualAddrNetworkIPv6 &&
        config_hook_parse_virtual_addr_network(options->VirtualAddrNetworkIPv6, AF_INET6, 1, msg) <
            0)
        return -1;
    return 0;
}

/* The options a public network must leave at their defaults, in the order they are checked. */
static const char *const testing_only_options[] = {
    "TestingV3AuthInitialVotingInterval",
    "TestingV3AuthInitialVoteDelay",
    "TestingV3AuthInitialDistDelay",
    "TestingV3AuthVotingStartOffset",
    "TestingAuthDirTimeToLearnReachability",
    "TestingEstimatedDescriptorPropagationTime",
    "TestingServerDownloadSchedule",
    "TestingClientDownloadSchedule",
    "TestingServerConsensusDownloadSchedule",
    "TestingClientConsensusDownloadSchedule",
    "TestingBridgeDownloadSchedule",
    "TestingClientMaxIntervalWithoutRequest",
    "TestingDirConnectionMaxStall",
    "TestingConsensusMaxDownloadTries",
    "TestingDescriptorMaxDownloadTries",
    "TestingMicrodescMaxDownloadTries",
    "TestingCertMaxDownloadTries",
    "TestingAuthKeyLifetime",
    "TestingLinkCertLifetime",
    "TestingSigningKeySlop",
    "TestingAuthKeySlop",
    "TestingLinkKeySlop",
};

// One text for both places in validate_test_network that need it. The option is accepted in either
// case.
static void warn_single_hop_exits(void)
{
    log_warn(LD_CONFIG, "You have set AllowSingleHopExits; now your relay will allow others to "
                        "make one-hop exits. However, since by default most clients avoid relays "
                        "that set this option, most clients will ignore you.");
}

/* Rule 72. */
static int validate_test_network(const or_options_t *options, const or_options_t *default_options,
                                 char **msg)
{
    // A testing network must name its own authorities: either DirAuthorities, or both Alternate
    // options together. Once that holds, the function returns before the comparison with the
    // defaults, so the testing-only options may be changed freely.
    if (options->TestingMoxNetwork) {
        if (!options->DirAuthorities &&
            !(options->AlternateDirAuthority && options->AlternateBridgeAuthority))
            REJECT("TestingMoxNetwork may only be configured in combination with a non-default "
                   "set of DirAuthority or both of AlternateDirAuthority and "
                   "AlternateBridgeAuthority configured.");
        if (options->AllowSingleHopExits)
            warn_single_hop_exits();
        return 0;
    }
    // Outside a testing network, the single-hop warning is omitted when custom DirAuthorities are
    // configured.
    if (options->AllowSingleHopExits && !options->DirAuthorities)
        warn_single_hop_exits();
    // With this flag set, the testing-only options may differ from the public defaults even though
    // TestingMoxNetwork is off.
    if (options->UsingTestNetworkDefaults_)
        return 0;

    /* Without a defaults file the built-in defaults are the reference. */
    or_options_t *builtin = nullptr;
    // The reference record is created only when the caller supplied none. builtin keeps the
    // ownership apart from default_options: it stays null for a record that belongs to the caller,
    // which must not be freed here.
    if (!default_options) {
        builtin = options_new();
        options_init(builtin);
        default_options = builtin;
    }
    int r = 0;
    for (const char *name : testing_only_options) {
        // Options are compared by name through options_format, so each string in the list must be
        // the name of an option that this format knows.
        if (!config_is_same(&options_format, options, default_options, name)) {
            mox_asprintf(msg, "%s may only be changed in testing Mox networks!", name);
            r = -1;
            // Leaves the loop instead of returning, so that the built-in record is freed on the
            // error path too. Only the first changed option is reported.
            break;
        }
    }
    or_options_free(builtin);
    return r;
}

/* Rules 73 and 74. */
static int validate_testing_timings(const or_options_t *options, char **msg)
{
    // The lifetime must be at least twice the slop, and exactly twice is accepted: a slop of one
    // day needs a lifetime of two days or more.
    if (options->SigningKeyLifetime < options->TestingSigningKeySlop * 2)
        REJECT("SigningKeyLifetime is too short.");
    if (options->TestingLinkCertLifetime < options->TestingAuthKeySlop * 2)
        REJECT("LinkCertLifetime is too short.");
    if (options->TestingAuthKeyLifetime < options->TestingLinkKeySlop * 2)
        REJECT("TestingAuthKeyLifetime is too short.");

    const int initial_interval = options->TestingV3AuthInitialVotingInterval;
    // This must stay ahead of the next check, which divides by initial_interval: it keeps out zero
    // and negative values.
    if (initial_interval < 5)
        REJECT("TestingV3AuthInitialVotingInterval is insanely low.");
    // 300 divides 1800 evenly and passes, while 7 leaves 1 and is refused. An interval above 1800
    // leaves the full 1800 as remainder, so this check also sets the upper limit, and accepted
    // values lie between 5 and 1800.
    if (1800 % initial_interval)
        REJECT("TestingV3AuthInitialVotingInterval does not divide evenly into 30 minutes.");
    if (options->TestingV3AuthInitialVoteDelay < 2)
        REJECT("TestingV3AuthInitialVoteDelay is way too low.");
    if (options->TestingV3AuthInitialDistDelay < 2)
        REJECT("TestingV3AuthInitialDistDelay is way too low.");
    // Here the sum is compared with the whole interval, not with half of it as for the regular
    // voting options. The smallest interval, 5, still has room for the smallest delays, 2 and 2.
    if (options->TestingV3AuthInitialVoteDelay + options->TestingV3AuthInitialDistDelay >=
        initial_interval)
        REJECT("TestingV3AuthInitialVoteDelay plus TestingV3AuthInitialDistDelay must be less "
               "than TestingV3AuthInitialVotingInterval");
    // The start offset has to fit both the regular and the initial interval, so it is measured
    // against the shorter one. With intervals of 3600 and 300 the offset may be 0 to 300, both
    // ends included.
    const int smaller_interval = options->V3AuthVotingInterval < initial_interval
                                     ? options->V3AuthVotingInterval
                                     : initial_interval;
    if (options->TestingV3AuthVotingStartOffset > smaller_interval)
        REJECT("TestingV3AuthVotingStartOffset is higher than the voting interval.");
    if (options->TestingV3AuthVotingStartOffset < 0)
        REJECT("TestingV3AuthVotingStartOffset must be non-negative.");

    /* An error below min, a warning above max_warn (0: none). */
    static const struct {
        // Each row names an int option through a member pointer, so one loop can apply the same
        // two tests to all of them. below is the end of the error sentence, to which the loop adds
        // the name.
        int or_options_t::*member;
        const char *name;
        int min;
        const char *below;
        int max_warn;
    } bounds[] = {
        {&or_options_t::TestingAuthDirTimeToLearnReachability,
         "TestingAuthDirTimeToLearnReachability", 0, "must be non-negative.", 2 * 60 * 60},
        {&or_options_t::TestingEstimatedDescriptorPropagationTime,
         "TestingEstimatedDescriptorPropagationTime", 0, "must be non-negative.", 60 * 60},
        {&or_options_t::TestingClientMaxIntervalWithoutRequest,
         "TestingClientMaxIntervalWithoutRequest", 1, "is way too low.", 3600},
        {&or_options_t::TestingDirConnectionMaxStall, "TestingDirConnectionMaxStall", 5,
         "is way too low.", 3600},
        {&or_options_t::TestingConsensusMaxDownloadTries, "TestingConsensusMaxDownloadTries", 2,
         "must be greater than 2.", 800},
        {&or_options_t::ClientBootstrapConsensusMaxDownloadTries,
         "ClientBootstrapConsensusMaxDownloadTries", 2, "must be greater than 2.", 800},
        {&or_options_t::ClientBootstrapConsensusAuthorityOnlyMaxDownloadTries,
         "ClientBootstrapConsensusAuthorityOnlyMaxDownloadTries", 2, "must be greater than 2.",
         800},
        {&or_options_t::ClientBootstrapConsensusMaxInProgressTries,
         "ClientBootstrapConsensusMaxInProgressTries", 1, "must be greater than 0.", 100},
        {&or_options_t::TestingDescriptorMaxDownloadTries, "TestingDescriptorMaxDownloadTries", 2,
         "must be greater than 1.", 800},
        {&or_options_t::TestingMicrodescMaxDownloadTries, "TestingMicrodescMaxDownloadTries", 2,
         "must be greater than 1.", 800},
        {&or_options_t::TestingCertMaxDownloadTries, "TestingCertMaxDownloadTries", 2,
         "must be greater than 1.", 800},
    };
    // Rows are tested in table order. A value below its minimum stops validation, while a value
    // above its upper bound is only logged and the loop goes on. For TestingDirConnectionMaxStall,
    // 4 is refused, 5 to 3600 pass silently and 3601 passes with a warning.
    for (const auto &b : bounds) {
        const int value = options->*b.member;
        if (value < b.min)
            REJECT_FMT("%s %s", b.name, b.below);
        if (value > b.max_warn)
            log_warn(LD_CONFIG, "%s is insanely high.", b.name);
    }
    return 0;
}

/* Rules 75 and 76. */
static int validate_test_events_and_accel(or_options_t *options, char **msg)
{
    // These events may be enabled only if one of the two testing flags is set. They are tested for
    // being on, not compared with a defaults record as the options in testing_only_options are.
    if (!options->TestingMoxNetwork && !options->UsingTestNetworkDefaults_) {
        if (options->TestingEnableConnBwEvent)
            REJECT("TestingEnableConnBwEvent may only be changed in testing Mox networks!");
        if (options->TestingEnableCellStatsEvent)
            REJECT("TestingEnableCellStatsEvent may only be changed in testing Mox networks!");
        if (options->TestingEnableTbEmptyEvent)
            REJECT("TestingEnableTbEmptyEvent may only be changed in testing Mox networks!");
    }
    if (options->TestingMoxNetwork)
        log_warn(LD_CONFIG, "TestingMoxNetwork is set. This will make your node almost unusable "
                            "in the public Mox network, and is therefore only advised if you are "
                            "building a testing Mox network!");

    // Naming an engine implies hardware acceleration, so the flag is switched on in the record.
    // options_transition_allowed compares this flag, so it should be given records that have
    // already been through validation.
    if (options->AccelName && !options->HardwareAccel)
        options->HardwareAccel = 1;
    // A directory is of use only together with an engine name. A name without a directory is fine.
    if (options->AccelDir && !options->AccelName)
        REJECT("Can't use hardware crypto accelerator dir without engine name.");
    return 0;
}

/* Rule 77. */
static void warn_about_publish_list(const or_options_t *options)
{
    // Kept for the life of the process, so the warning appears at most once however often the
    // configuration is reloaded. It is set only when the warning is really given, so a harmless
    // list doesn't use it up.
    static int warned = 0;
    const smartlist_t *list = options->PublishServerDescriptor;
    // A single 0 or 1 is the normal way to use the option; only a list with more than one entry
    // can be a mixture.
    if (warned || !list || smartlist_len(list) <= 1)
        return;
    SMARTLIST_FOREACH_BEGIN(list, const char *, s)
    {
        // One match is enough, and the function returns straight away so that "0,1" doesn't warn
        // twice.
        if (!strcmp(s, "0") || !strcmp(s, "1")) {
            log_warn(LD_CONFIG, "You have passed a list of multiple arguments to the "
                                "PublishServerDescriptor option that includes 0 or 1. 0 or 1 "
                                "should only be used as the sole argument. This configuration "
                                "will be rejected in a future release.");
            warned = 1;
            return;
        }
    }
    SMARTLIST_FOREACH_END(s);
}

// Runs the rule groups in order and returns -1 at the first failure. The groups also adjust
// options in place, for example bandwidth limits, proxy addresses, CookieAuthentication, MyFamily
// and HardwareAccel. Adjustments made before a later rule fails are not undone, so a refused
// record may differ from what the user wrote. old_options may be null on the first load, and
// default_options may be null when there is no defaults file.
int options_validate_checks(const or_options_t *old_options, or_options_t *options,
                            const or_options_t *default_options, int world_writable_control_socket,
                            char **msg)
{
    /* 47 to 54 */
    if (validate_bandwidth(options, msg) < 0 || validate_accounting(options, msg) < 0 ||
        validate_dir_cache(options, msg) < 0)
        return -1;

    /* 55 to 60 */
    if (validate_proxies(options, msg) < 0 ||
        validate_control(options, world_writable_control_socket, msg) < 0 ||
        validate_my_family(options, msg) < 0)
        return -1;

    /* 61, 62 */
    for (const config_line_t *cl = options->NodeFamilies; cl; cl = cl->next) {
        // A temporary set for each line, used only to find out whether it parses. It is freed
        // before the result is looked at, so both outcomes release it.
        routerset_t *rs = config_routerset_new();
        const int r = config_routerset_parse(rs, cl->value, cl->key);
        config_routerset_free(rs);
        if (r < 0)
            return -1;
    }
    if (config_hook_validate_addr_policies(options, msg) < 0)
        return -1;

    /* 63 to 67 */
    if (options->UseDefaultFallbackDirs && options->FallbackDir)
        log_info(LD_CONFIG, "You have set UseDefaultFallbackDirs 1 and FallbackDir(s). Ignoring "
                            "UseDefaultFallbackDirs, and using the FallbackDir(s) you have set.");
    if (validate_dir_servers(old_options, options, msg) < 0 ||
        validate_bridges_and_transports(options, msg) < 0)
        return -1;

    /* 68 to 71 */
    if (validate_sockets_and_voting(options, msg) < 0 ||
        validate_services_and_virtual_networks(options, msg) < 0)
        return -1;

    /* 72 to 76 */
    if (validate_test_network(options, default_options, msg) < 0 ||
        validate_testing_timings(options, msg) < 0 ||
        validate_test_events_and_accel(options, msg) < 0)
        return -1;

    /* 77, 78 */
    warn_about_publish_list(options);
    // The last rule, so a bridge without an ORPort hears of it only after everything else in its
    // configuration has been accepted.
    if (options->BridgeRelay == 1 && !options->ORPort_set)
        REJECT("BridgeRelay is 1, ORPort is not set. This is an invalid combination.");
    return 0;
}

/* ---- Allowed transitions ---- */

int options_transition_allowed(const or_options_t *old, const or_options_t *new_val, char **msg)
{
    // msg is required and is cleared first, so after a return of 0 the caller finds null there and
    // has nothing to free.
    mox_assert(msg);
    *msg = nullptr;
    // With no previous record the process is starting up, and any value is acceptable. new_val is
    // checked only after this point.
    if (!old)
        return 0;
    mox_assert(new_val);

    // From here on each rule compares one setting of the running process with the new record. The
    // first difference is reported, so a user who changed several of these settings learns of them
    // one at a time.
    if (strcmp_opt(old->PidFile, new_val->PidFile))
        REJECT("PidFile is not allowed to change.");
    if (old->RunAsDaemon != new_val->RunAsDaemon)
        REJECT("While Mox is running, changing RunAsDaemon is not allowed.");
    if (old->Sandbox != new_val->Sandbox)
        REJECT("While Mox is running, changing Sandbox is not allowed.");
    // This message shows both directories, so that the user can see which value the running
    // process holds on to.
    if (strcmp_opt(old->DataDirectory, new_val->DataDirectory) != 0)
        REJECT_FMT("While Mox is running, changing DataDirectory (\"%s\"->\"%s\") is not allowed.",
                   old->DataDirectory, new_val->DataDirectory);
    if (strcmp_opt(old->User, new_val->User))
        REJECT("While Mox is running, changing User is not allowed.");
    if (old->KeepBindCapabilities != new_val->KeepBindCapabilities)
        REJECT("While Mox is running, changing KeepBindCapabilities is not allowed.");
    if (strcmp_opt(old->SyslogIdentityTag, new_val->SyslogIdentityTag))
        REJECT("While Mox is running, changing SyslogIdentityTag is not allowed.");
    // The three engine settings are treated as one: a change in any of them gives the same
    // message.
    if (old->HardwareAccel != new_val->HardwareAccel ||
        strcmp_opt(old->AccelName, new_val->AccelName) ||
        strcmp_opt(old->AccelDir, new_val->AccelDir))
        REJECT("While Mox is running, changing OpenSSL hardware acceleration engine is not "
               "allowed.");
    if (old->TestingMoxNetwork != new_val->TestingMoxNetwork)
        REJECT("While Mox is running, changing TestingMoxNetwork is not allowed.");
    if (old->DisableAllSwap != new_val->DisableAllSwap)
        REJECT("While Mox is running, changing DisableAllSwap is not allowed.");
    if (old->TokenBucketRefillInterval != new_val->TokenBucketRefillInterval)
        REJECT("While Mox is running, changing TokenBucketRefillInterval is not allowed");
    if (old->DisableIOCP != new_val->DisableIOCP)
        REJECT("While Mox is running, changing DisableIOCP is not allowed.");
    // The only rule here that works in one direction: switching the option on while running is
    // allowed, switching it off again is not.
    if (old->DisableDebuggerAttachment && !new_val->DisableDebuggerAttachment)
        REJECT("While Mox is running, disabling DisableDebuggerAttachment is not allowed.");
    /* The sandbox, which would forbid more changes, never runs on this platform. */
    return 0;
}
