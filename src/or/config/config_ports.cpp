/* Port lines, the configured ports and the outbound bind addresses. */
#define CONFIG_PORTS_PRIVATE
#include "or/config/config_ports.h"
#include "common/address.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_hooks.h"
#include "or/config/confparse.h"
#include "or/config/transports.h"
#include "or/or.h"
#include "or/config/or_options_st.h"
#include "or/config/port_cfg_st.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

/* ---- Configured ports ---- */

#define SESSION_GROUP_UNSET (-1)

/* The ports of the options last applied; the list owns its records. */
static smartlist_t *configured_ports = nullptr;
/* The list parse_ports replaced, until the installation commits or rolls back. */
static smartlist_t *previous_configured_ports = nullptr;
/* -1 until the first parse of ports; this platform has no privileged ports to note. */
static int have_low_ports = -1;

// One zeroed block holds the record and, after it, namelen bytes of socket path plus a terminator,
// so a caller passes strlen of the path, or 0 for a network port. The entry defaults set here
// match those of port_line_settings and must stay in step with them, because records made from a
// default or from an address line are never given settings of their own.
port_cfg_t *port_cfg_new(size_t namelen)
{
    // Keeps the size sum below from wrapping around, which would allocate a block too small for
    // the path.
    mox_assert(namelen <= SIZE_MAX - sizeof(port_cfg_t) - 1);
    port_cfg_t *cfg = static_cast<port_cfg_t *>(mox_calloc(1, sizeof(port_cfg_t) + namelen + 1));
    cfg->entry_cfg.ipv4_traffic = 1;
    cfg->entry_cfg.cache_ipv4_answers = 1;
    cfg->entry_cfg.prefer_ipv6_virtaddr = 1;
    cfg->entry_cfg.session_group = SESSION_GROUP_UNSET;
    cfg->entry_cfg.isolation_flags = ISOLATE_DEFAULT;
    return cfg;
}

// The socket path lies inside the record's own block, so one free releases both.
void port_cfg_free(port_cfg_t *port)
{
    mox_free_(port);
}

// Null is accepted because parse_ports, rollback and commit all pass lists that may not exist yet.
static void port_list_free(smartlist_t *ports)
{
    if (!ports)
        return;
    SMARTLIST_FOREACH(ports, port_cfg_t *, p, port_cfg_free(p));
    smartlist_free(ports);
}

// Never returns null: before the first applied parse it creates an empty list, so callers can
// iterate without a check. The list stays owned here, and a later parse_ports or rollback can
// replace and free it, so the pointer should not be kept across a reload.
const smartlist_t *get_configured_ports(void)
{
    if (!configured_ports)
        configured_ports = smartlist_new();
    return configured_ports;
}

int config_have_low_ports(void)
{
    return have_low_ports;
}

int conn_listener_type_supports_af_unix(int type)
{
    return type == CONN_TYPE_AP_LISTENER || type == CONN_TYPE_CONTROL_LISTENER;
}

// The result tells the caller how to go on: -ENOENT means the text is not a "unix:" address and
// should be parsed as something else, while any other negative value refuses the line. *path_out
// is null on both returns.
int config_parse_unix_port(const char *addrport, char **path_out)
{
    mox_assert(addrport);
    mox_assert(path_out);
    *path_out = nullptr;
    if (!strcmpstart(addrport, "unix:")) {
        log_warn(LD_CONFIG,
                 "Port configuration %s is for an AF_UNIX socket, but we have nosupport "
                 "available on this platform",
                 escaped(addrport));
        return -ENOSYS;
    }
    return -ENOENT;
}

/* "ADDRESS:PORT" of a record for the logs, an "auto" port shown as such. Borrowed; valid until
 * the next call. */
static const char *port_cfg_describe(const port_cfg_t *port)
{
    // The buffer is shared by all calls, so one log statement can describe only one port with it.
    static char buf[MOX_ADDR_BUF_LEN + 16];
    if (port->port == CFG_AUTO_PORT)
        snprintf(buf, sizeof(buf), "%s:auto", fmt_and_decorate_addr(&port->addr));
    else
        snprintf(buf, sizeof(buf), "%s", fmt_addrport(&port->addr, (uint16_t)port->port));
    return buf;
}

/* Removes (with flag forbid) or warns once about control ports reachable from elsewhere. */
static void warn_nonlocal_controller_ports(smartlist_t *ports, int forbid)
{
    int warned = 0;
    // The index moves on only when a record is kept. After a removal the next record slides into
    // slot i, so stepping there as well would skip it: with unsafe records in slots 0 and 1, both
    // are removed at i = 0.
    for (int i = 0; i < smartlist_len(ports);) {
        port_cfg_t *port = smartlist_get_as<port_cfg_t>(ports, i);
        // The list also holds the ports of options parsed earlier, so the type has to be checked.
        // Local sockets and loopback addresses cannot be reached from another machine and are
        // kept.
        if (port->type != CONN_TYPE_CONTROL_LISTENER || port->is_unix_addr ||
            mox_addr_is_loopback(&port->addr)) {
            ++i;
            continue;
        }
        if (!forbid) {
            log_warn(LD_CONFIG,
                     "You have a ControlPort set to accept connections from a non-local "
                     "address.  This means that programs not running on your computer can "
                     "reconfigure your Mox.  That's pretty bad, since the controller protocol "
                     "isn't encrypted!  Maybe you should just listen on 127.0.0.1 and use a tool "
                     "like stunnel or ssh to encrypt remote connections to your control port.");
            // One message covers every such port, so the scan ends at the first.
            return;
        }
        if (!warned)
            log_warn(LD_CONFIG,
                     "You have a ControlPort set to accept unauthenticated connections from a "
                     "non-local address.  This means that programs not running on your computer "
                     "can reconfigure your Mox, without even having to guess a password.  That's "
                     "so bad that I'm closing your ControlPort for you.  If you need to control "
                     "your Mox remotely, try enabling authentication and using a tool like "
                     "stunnel or ssh to encrypt remote access.");
        warned = 1;
        // The list owns its records, so the record is freed here and its slot is then removed. The
        // ones left keep their configured order, which the lookups for the first matching port
        // depend on.
        port_cfg_free(port);
        smartlist_del_keeporder(ports, i);
    }
}

// Only warns; the records stay in the list. Records of other types are passed over, since the list
// is shared between options.
static void warn_nonlocal_ext_orports(const smartlist_t *ports, const char *portname)
{
    SMARTLIST_FOREACH_BEGIN(ports, const port_cfg_t *, port)
    {
        if (port->type != CONN_TYPE_EXT_OR_LISTENER || port->is_unix_addr)
            continue;
        if (!mox_addr_is_internal(&port->addr, 1))
            log_warn(LD_CONFIG,
                     "You specified a public address '%s' for %sPort. This is not advised; this "
                     "address is supposed to only be exposed on localhost so that your pluggable "
                     "transport proxies can connect to it.",
                     port_cfg_describe(port), portname);
    }
    SMARTLIST_FOREACH_END(port);
}

// Gives a warning for an address outside the internal ranges and a milder notice for an internal
// one that is not loopback. Loopback addresses pass silently, and no record is changed or removed.
static void warn_nonlocal_client_ports(const smartlist_t *ports, const char *portname,
                                       int listener_type)
{
    SMARTLIST_FOREACH_BEGIN(ports, const port_cfg_t *, port)
    {
        if (port->type != listener_type || port->is_unix_addr)
            continue;
        if (!mox_addr_is_internal(&port->addr, 1)) {
            log_warn(LD_CONFIG,
                     "You specified a public address '%s' for %sPort. Other people on the "
                     "Internet might find your computer and use it as an open proxy. Please "
                     "don't allow this unless you have a good reason.",
                     port_cfg_describe(port), portname);
        } else if (!mox_addr_is_loopback(&port->addr)) {
            log_notice(LD_CONFIG,
                       "You configured a non-loopback address '%s' for %sPort. This allows "
                       "everybody on your local network to use your machine as a proxy. Make "
                       "sure this is what you wanted.",
                       port_cfg_describe(port), portname);
        }
    }
    SMARTLIST_FOREACH_END(port);
}

// Chooses the check by listener type. Only the control check can shorten the list, which is why
// out is not const here, and it does so only under PORTCFG_FORBID_NONLOCAL.
static void warn_nonlocal_ports(smartlist_t *out, const char *portname, int listener_type,
                                unsigned flags)
{
    if (listener_type == CONN_TYPE_CONTROL_LISTENER)
        warn_nonlocal_controller_ports(out, (flags & PORTCFG_FORBID_NONLOCAL) != 0);
    else if (listener_type == CONN_TYPE_EXT_OR_LISTENER)
        warn_nonlocal_ext_orports(out, portname);
    else
        warn_nonlocal_client_ports(out, portname, listener_type);
}

/* Parses a port type's default address, which is ours and must be valid. */
static void parse_default_addr(mox_addr_t *addr, const char *defaultaddr)
{
    // A row without a default address must carry PORTCFG_IS_UNIX_SOCKET, since that path returns
    // before a default is needed. Any other such row would stop the process here when a line gives
    // only a port.
    mox_assert(defaultaddr);
    const int family = mox_addr_parse(addr, defaultaddr);
    mox_assert(family == AF_INET || family == AF_INET6);
}

/* The old style: one port line at most, and address lines beside it. */
static int parse_listenaddr_config(smartlist_t *out, const config_line_t *ports,
                                   const config_line_t *listenaddrs, const char *portname,
                                   int listener_type, int defaultport, unsigned flags)
{
    // The port for address lines that name none. Without a port line it is the option's default,
    // so SocksListenAddress alone uses 9050, while an option whose default is 0 counts as having
    // no port.
    int mainport = defaultport;
    // With several port lines there would be no single port to lend to an address line that has
    // none.
    if (ports && ports->next) {
        log_warn(LD_CONFIG, "%sListenAddress can't be used when there are multiple %sPort lines",
                 portname, portname);
        return -1;
    }
    if (ports) {
        if (!strcmp(ports->value, "auto")) {
            mainport = CFG_AUTO_PORT;
        } else {
            int ok = 0;
            // The whole value has to be a number, so a line with options such as "9050
            // IsolateDestPort" is refused in this style.
            mainport = (int)mox_parse_long(ports->value, 10, 0, 65535, &ok, nullptr);
            if (!ok) {
                log_warn(LD_CONFIG,
                         "%sListenAddress can only be used with a single %sPort with value "
                         "\"auto\" or 1-65535 and no options set.",
                         portname, portname);
                return -1;
            }
        }
    }
    if (mainport == 0) {
        // "SocksPort 0" beside SocksListenAddress means the port is switched off: nothing is added
        // and 1 is returned. parse_ports_to_list treats only negative results as failure, so this
        // counts as success.
        if (flags & PORTCFG_ALLOW_PORTLESS_LISTENADDR)
            return 1;
        log_warn(LD_CONFIG, "%sPort must be defined if %sListenAddress is used", portname,
                 portname);
        return -1;
    }

    if ((flags & PORTCFG_SERVER_OPTIONS) && out) {
        /* Advertised, but the address lines below are what gets opened. */
        port_cfg_t *cfg = port_cfg_new(0);
        cfg->type = listener_type;
        cfg->port = mainport;
        mox_addr_make_unspec(&cfg->addr);
        cfg->server_cfg.no_listen = 1;
        // The record has no address family, so this flag is what makes port_binds_ipv4 accept it
        // and port_binds_ipv6 reject it.
        cfg->server_cfg.bind_ipv4_only = 1;
        smartlist_add(out, cfg);
    }

    for (; listenaddrs; listenaddrs = listenaddrs->next) {
        mox_addr_t addr;
        uint16_t port = 0;
        // A port of 0 after a successful lookup means the line named none.
        if (mox_addr_port_lookup(listenaddrs->value, &addr, &port) < 0) {
            log_warn(LD_CONFIG, "Unable to parse %sListenAddress '%s'", portname,
                     listenaddrs->value);
            // Records added for earlier lines stay in out; the caller discards the whole list on
            // failure.
            return -1;
        }
        if (out) {
            port_cfg_t *cfg = port_cfg_new(0);
            cfg->type = listener_type;
            cfg->port = port ? port : mainport;
            mox_addr_copy(&cfg->addr, &addr);
            // For relay options the separate record above does the advertising; marking these as
            // well would advertise the port twice.
            cfg->server_cfg.no_advertise = 1;
            smartlist_add(out, cfg);
        }
    }

    if ((flags & PORTCFG_WARN_NONLOCAL) && out)
        warn_nonlocal_ports(out, portname, listener_type, flags);
    return 0;
}

/* The settings one port line asks for. */
struct port_line_settings {
    // Has no initial value. The address parser fills it for network ports, and
    // port_cfg_from_settings does not read it when unix_path is set.
    mox_addr_t addr;
    // 0 means the line switches the option off, so no record is made from it.
    int port = 0;
    // Freed by parse_port_config after each line, whether or not the line was accepted.
    char *unix_path = nullptr; /* owned */
    int group_writable = 0;
    int world_writable = 0;
    int relax_dirmode_check = 0;
    // Set by the mere presence of such an option, even in its "No" form, so that it can be refused
    // on a network port.
    int used_unix_only_option = 0;
    uint8_t isolation = ISOLATE_DEFAULT;
    // The negative start value lets group 0 count as a real choice when a second SessionGroup is
    // looked for.
    int session_group = SESSION_GROUP_UNSET;
    int prefer_no_auth = 0;
    int iso_keep_alive = 0;
    int ipv4_traffic = 1;
    int ipv6_traffic = 0;
    int prefer_ipv6 = 0;
    int cache_ipv4 = 1;
    int cache_ipv6 = 0;
    int use_cached_ipv4 = 0;
    int use_cached_ipv6 = 0;
    int prefer_ipv6_automap = 1;
    int no_advertise = 0;
    int no_listen = 0;
    int ipv4_only = 0;
    int ipv6_only = 0;
};

/* The address part of a port line. 0 or -1 after a warning. */
static int parse_port_line_address(port_line_settings *s, const char *addrport,
                                   const char *portname, int listener_type, const char *defaultaddr,
                                   unsigned flags)
{
    // -ENOENT is the ordinary case of an address without the "unix:" prefix and lets parsing go
    // on; other errors end the line.
    const int r = config_parse_unix_port(addrport, &s->unix_path);
    if (r < 0 && r != -ENOENT) {
        if (r == -EINVAL)
            log_warn(LD_CONFIG, "Empty Unix socket path.");
        return -1;
    }
    if (s->unix_path) {
        if (!conn_listener_type_supports_af_unix(listener_type)) {
            log_warn(LD_CONFIG, "%sPort does not support unix sockets", portname);
            return -1;
        }
        s->port = 1;
        return 0;
    }
    // For socket options the first word is itself the path and needs no prefix. The path "0"
    // disables the option through port 0; for a real path the 1 only marks the record as in use
    // and is no port number.
    if (flags & PORTCFG_IS_UNIX_SOCKET) {
        s->unix_path = mox_strdup(addrport);
        s->port = strcmp(addrport, "0") ? 1 : 0;
        return 0;
    }
    if (!strcmp(addrport, "auto")) {
        s->port = CFG_AUTO_PORT;
        parse_default_addr(&s->addr, defaultaddr);
        return 0;
    }
    if (!strcasecmpend(addrport, ":auto")) {
        char *addrtmp = mox_strndup(addrport, strlen(addrport) - 5);
        uint16_t ptmp = 0;
        const int bad = mox_addr_port_lookup(addrtmp, &s->addr, &ptmp) < 0 || ptmp != 0;
        mox_free(addrtmp);
        if (bad) {
            log_warn(LD_CONFIG, "Invalid address '%s' for %sPort", escaped(addrport), portname);
            return -1;
        }
        s->port = CFG_AUTO_PORT;
        return 0;
    }
    int ok = 0;
    s->port = (int)mox_parse_long(addrport, 10, 0, 65535, &ok, nullptr);
    if (ok) {
        parse_default_addr(&s->addr, defaultaddr);
        return 0;
    }
    uint16_t ptmp = 0;
    if (mox_addr_port_lookup(addrport, &s->addr, &ptmp) < 0) {
        log_warn(LD_CONFIG, "Couldn't parse address %s for %sPort", escaped(addrport), portname);
        return -1;
    }
    // An address alone is not enough here, because unlike the old style there is no other line to
    // supply the port.
    if (ptmp == 0) {
        log_warn(LD_CONFIG, "%sPort line has address but no port", portname);
        return -1;
    }
    s->port = ptmp;
    return 0;
}

/* The options of a relay port line. 0 or -1 after a warning. */
static int parse_port_line_server_options(port_line_settings *s, const smartlist_t *elts,
                                          const char *portname, const char *line)
{
    // Element 0 is the address, already handled, so options start at 1. An unknown word is only
    // warned about and the line still counts, whereas the contradictions below refuse it.
    for (int i = 1; i < smartlist_len(elts); ++i) {
        const char *elt = smartlist_get_as<const char>(elts, i);
        if (!strcasecmp(elt, "NoAdvertise"))
            s->no_advertise = 1;
        else if (!strcasecmp(elt, "NoListen"))
            s->no_listen = 1;
        else if (!strcasecmp(elt, "IPv4Only"))
            s->ipv4_only = 1;
        else if (!strcasecmp(elt, "IPv6Only"))
            s->ipv6_only = 1;
        else
            log_warn(LD_CONFIG, "Unrecognized %sPort option '%s'", portname, escaped(elt));
    }
    // Together these would leave a port that is neither opened nor announced.
    if (s->no_listen && s->no_advertise) {
        log_warn(LD_CONFIG, "Tried to set both NoListen and NoAdvertise on %sPort line '%s'",
                 portname, escaped(line));
        return -1;
    }
    if (s->ipv4_only && s->ipv6_only) {
        log_warn(LD_CONFIG, "Tried to set both IPv4Only and IPv6Only on %sPort line '%s'", portname,
                 escaped(line));
        return -1;
    }
    // The restriction has to agree with the family of the address already parsed, so these checks
    // need parse_port_line_address to have run first.
    if (s->ipv4_only && mox_addr_family(&s->addr) == AF_INET6) {
        log_warn(LD_CONFIG, "Could not interpret %sPort address as IPv6", portname);
        return -1;
    }
    if (s->ipv6_only && mox_addr_family(&s->addr) == AF_INET) {
        log_warn(LD_CONFIG, "Could not interpret %sPort address as IPv4", portname);
        return -1;
    }
    return 0;
}

/* A client option that sets or clears one flag. */
struct port_flag_option {
    const char *name;
    // Pointers to members let one table row name the field it changes, so a new on/off option
    // needs only a row and no parsing code.
    int port_line_settings::*first;
    int port_line_settings::*second; /* null when the option sets one flag */
};

// Kept apart from the other flags because only options with PORTCFG_ADDRESS_FAMILY_OPTIONS, here
// SocksPort and DNSPort, accept them. On other ports these names match no table and end in the
// unrecognized warning.
constexpr port_flag_option family_options[] = {
    {"IPv4Traffic", &port_line_settings::ipv4_traffic, nullptr},
    {"IPv6Traffic", &port_line_settings::ipv6_traffic, nullptr},
    {"PreferIPv6", &port_line_settings::prefer_ipv6, nullptr},
};

// Names are written without a "No" prefix, which the parser has removed by then. Rows with two
// members change both together: "NoCacheDNS" clears cache_ipv4 and cache_ipv6.
constexpr port_flag_option cache_options[] = {
    {"CacheIPv4DNS", &port_line_settings::cache_ipv4, nullptr},
    {"CacheIPv6DNS", &port_line_settings::cache_ipv6, nullptr},
    {"CacheDNS", &port_line_settings::cache_ipv4, &port_line_settings::cache_ipv6},
    {"UseIPv4Cache", &port_line_settings::use_cached_ipv4, nullptr},
    {"UseIPv6Cache", &port_line_settings::use_cached_ipv6, nullptr},
    {"UseDNSCache", &port_line_settings::use_cached_ipv4, &port_line_settings::use_cached_ipv6},
    {"PreferIPv6Automap", &port_line_settings::prefer_ipv6_automap, nullptr},
    {"PreferSOCKSNoAuth", &port_line_settings::prefer_no_auth, nullptr},
    {"KeepAliveIsolateSOCKSAuth", &port_line_settings::iso_keep_alive, nullptr},
};

// Names are singular, and none ends in "s", because the parser drops one trailing "s" before it
// compares.
constexpr struct {
    const char *name;
    uint8_t bit;
} isolation_options[] = {
    {"IsolateDestPort", ISOLATE_DEST_PORT},     {"IsolateDestAddr", ISOLATE_DEST_ADDR},
    {"IsolateSOCKSAuth", ISOLATE_SOCKS_AUTH},   {"IsolateClientProtocol", ISOLATE_CLIENT_PROTOCOL},
    {"IsolateClientAddr", ISOLATE_CLIENT_ADDR},
};

// The table length is deduced from the argument, so tables of different sizes share this code.
// Returns 1 when the name was found and stored, and 0 when the caller should try elsewhere; the
// value is already inverted for a "No" form.
template <size_t N>
static int apply_flag_option(port_line_settings *s, const port_flag_option (&table)[N],
                             const char *name, int value)
{
    for (const auto &opt : table) {
        if (strcasecmp(name, opt.name))
            continue;
        s->*opt.first = value;
        if (opt.second)
            s->*opt.second = value;
        return 1;
    }
    return 0;
}

/* The options of a client or control port line. 0 or -1 after a warning. */
static int parse_port_line_client_options(port_line_settings *s, const smartlist_t *elts,
                                          const char *portname, unsigned flags)
{
    // Set for control ports, which accept only the socket permission options below.
    const int no_stream_options = (flags & PORTCFG_NO_STREAM_OPTIONS) != 0;
    for (int i = 1; i < smartlist_len(elts); ++i) {
        const char *elt = smartlist_get_as<const char>(elts, i);
        // Tested before the "No" prefix is stripped because it takes a value and has no negative
        // form.
        if (!strcasecmpstart(elt, "SessionGroup=")) {
            int ok = 0;
            const int group =
                (int)mox_parse_long(elt + strlen("SessionGroup="), 10, 0, INT_MAX, &ok, nullptr);
            // A SessionGroup on a control port refuses the line, unlike other stream options
            // there, which are only warned about and skipped.
            if (!ok || no_stream_options) {
                log_warn(LD_CONFIG, "Invalid %sPort option '%s'", portname, escaped(elt));
                return -1;
            }
            if (s->session_group >= 0) {
                log_warn(LD_CONFIG, "Multiple SessionGroup options on %sPort", portname);
                return -1;
            }
            s->session_group = group;
            continue;
        }

        const char *elt_orig = elt;
        int no = 0;
        // No client option name itself begins with these two letters, so the prefix can be removed
        // without ambiguity. elt_orig keeps the full word for the messages.
        if (!strcasecmpstart(elt, "No")) {
            no = 1;
            elt += 2;
        }
        // The three permission options come before the no_stream_options test because control
        // sockets accept them too.
        if (!strcasecmp(elt, "GroupWritable")) {
            s->group_writable = !no;
            s->used_unix_only_option = 1;
            continue;
        }
        if (!strcasecmp(elt, "WorldWritable")) {
            s->world_writable = !no;
            s->used_unix_only_option = 1;
            continue;
        }
        if (!strcasecmp(elt, "RelaxDirModeCheck")) {
            s->relax_dirmode_check = !no;
            s->used_unix_only_option = 1;
            continue;
        }
        if (no_stream_options) {
            log_warn(LD_CONFIG, "Unrecognized %sPort option '%s'", portname, escaped(elt_orig));
            continue;
        }
        // Without the flag the name is not looked up here and goes on to the tables below, where
        // it finds no match.
        if ((flags & PORTCFG_ADDRESS_FAMILY_OPTIONS) &&
            apply_flag_option(s, family_options, elt, !no))
            continue;
        if (apply_flag_option(s, cache_options, elt, !no))
            continue;

        /* A plural name means the same; the name is left as written for the warning. */
        size_t len = strlen(elt);
        // "IsolateDestPorts" has 16 characters; with the last one dropped, 15 are compared and
        // match "IsolateDestPort".
        if (len && (elt[len - 1] == 's' || elt[len - 1] == 'S'))
            --len;
        uint8_t bit = 0;
        // Both the length and the letters must match. Comparing letters alone would let a
        // shortened name such as "IsolateDest" match several rows.
        for (const auto &opt : isolation_options)
            if (strlen(opt.name) == len && !strncasecmp(elt, opt.name, len))
                bit = opt.bit;
        if (!bit) {
            log_warn(LD_CONFIG, "Unrecognized %sPort option '%s'", portname, escaped(elt_orig));
            continue;
        }
        // Bits are changed in the order written, starting from ISOLATE_DEFAULT, so the last
        // mention wins: "IsolateDestPort NoIsolateDestPort" leaves the bit clear.
        if (no)
            s->isolation &= (uint8_t)~bit;
        else
            s->isolation |= bit;
    }

    // The combinations are checked after the loop because the words may come in any order. IPv6
    // traffic starts off, so "NoIPv4Traffic" without "IPv6Traffic" ends here.
    if (!s->ipv4_traffic && !s->ipv6_traffic) {
        log_warn(LD_CONFIG,
                 "You have a %sPort entry with both IPv4 and IPv6 disabled; that won't work.",
                 portname);
        return -1;
    }
    // unix_path was set by the address step, so that step has to come first.
    if (s->used_unix_only_option && !s->unix_path) {
        log_warn(LD_CONFIG,
                 "You have a %sPort entry with GroupWritable, WorldWritable, or "
                 "RelaxDirModeCheck, but it is not a unix socket.",
                 portname);
        return -1;
    }
    // Keep-alive has nothing to act on unless streams are isolated by SOCKS authentication, so
    // "NoIsolateSOCKSAuth KeepAliveIsolateSOCKSAuth" is refused.
    if (s->iso_keep_alive && !(s->isolation & ISOLATE_SOCKS_AUTH)) {
        log_warn(LD_CONFIG,
                 "You have a %sPort entry with both NoIsolateSOCKSAuth and "
                 "KeepAliveIsolateSOCKSAuth set.",
                 portname);
        return -1;
    }
    return 0;
}

// Turns one accepted line into a record the caller owns. The path is copied, so the settings can
// be freed straight afterwards, and every entry default from port_cfg_new is overwritten by the
// line's own values.
static port_cfg_t *port_cfg_from_settings(const port_line_settings *s, int listener_type)
{
    // The length given here reserves exactly the room that the copy of the path and its terminator
    // below needs.
    port_cfg_t *cfg = port_cfg_new(s->unix_path ? strlen(s->unix_path) : 0);
    if (s->unix_path) {
        memcpy(cfg->unix_addr, s->unix_path, strlen(s->unix_path) + 1);
        // With no address family, a local socket is passed over by the searches that need a
        // network address.
        mox_addr_make_unspec(&cfg->addr);
        cfg->is_unix_addr = 1;
    } else {
        mox_addr_copy(&cfg->addr, &s->addr);
    }
    cfg->port = s->port;
    cfg->type = listener_type;
    // The comparisons with 0 here and below reduce the int settings to 0 or 1 before they are
    // stored.
    cfg->is_group_writable = s->group_writable != 0;
    cfg->is_world_writable = s->world_writable != 0;
    cfg->relax_dirmode_check = s->relax_dirmode_check != 0;
    entry_port_cfg_t *e = &cfg->entry_cfg;
    e->isolation_flags = s->isolation;
    e->session_group = s->session_group;
    /* Without isolation by SOCKS authentication a client's credentials mean nothing to us. */
    e->socks_prefer_no_auth = (s->isolation & ISOLATE_SOCKS_AUTH) ? s->prefer_no_auth != 0 : 1;
    e->socks_iso_keep_alive = s->iso_keep_alive != 0;
    e->ipv4_traffic = s->ipv4_traffic != 0;
    e->ipv6_traffic = s->ipv6_traffic != 0;
    e->prefer_ipv6 = s->prefer_ipv6 != 0;
    e->cache_ipv4_answers = s->cache_ipv4 != 0;
    e->cache_ipv6_answers = s->cache_ipv6 != 0;
    e->use_cached_ipv4_answers = s->use_cached_ipv4 != 0;
    e->use_cached_ipv6_answers = s->use_cached_ipv6 != 0;
    e->prefer_ipv6_virtaddr = s->prefer_ipv6_automap != 0;
    cfg->server_cfg.no_advertise = s->no_advertise != 0;
    cfg->server_cfg.no_listen = s->no_listen != 0;
    cfg->server_cfg.bind_ipv4_only = s->ipv4_only != 0;
    cfg->server_cfg.bind_ipv6_only = s->ipv6_only != 0;
    return cfg;
}

// Handles one option in one of three ways: by the old address lines when there are any, by its
// default when there are no port lines, and otherwise line by line. Returns 0, 1 for an old-style
// option switched off by port 0, or -1 after a warning. out may be null to check only; on failure
// it can already hold records from earlier lines, so the caller has to discard it.
int parse_port_config(smartlist_t *out, const config_line_t *ports,
                      const config_line_t *listenaddrs, const char *portname, int listener_type,
                      const char *defaultaddr, int defaultport, unsigned flags)
{
    if (listenaddrs)
        return parse_listenaddr_config(out, ports, listenaddrs, portname, listener_type,
                                       defaultport, flags);

    if (!ports) {
        if (out && defaultaddr && defaultport) {
            port_cfg_t *cfg;
            if (flags & PORTCFG_IS_UNIX_SOCKET) {
                cfg = port_cfg_new(strlen(defaultaddr));
                memcpy(cfg->unix_addr, defaultaddr, strlen(defaultaddr) + 1);
                cfg->is_unix_addr = 1;
                cfg->is_group_writable = (flags & PORTCFG_GROUP_WRITABLE_DEFAULT) != 0;
            } else {
                cfg = port_cfg_new(0);
                parse_default_addr(&cfg->addr, defaultaddr);
            }
            cfg->port = defaultport;
            cfg->type = listener_type;
            smartlist_add(out, cfg);
        }
        // Returns before the checks for outside access, so a default record is not examined by
        // this call.
        return 0;
    }

    int got_zero_port = 0, got_nonzero_port = 0;
    for (; ports; ports = ports->next) {
        smartlist_t *elts = smartlist_new();
        smartlist_split_string(elts, ports->value, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
        // Built afresh for each line, so options never carry over from one line to the next.
        port_line_settings s;
        // Sets the default without marking used_unix_only_option; otherwise every network port
        // under this flag would be refused as if it had asked for GroupWritable.
        s.group_writable = (flags & PORTCFG_GROUP_WRITABLE_DEFAULT) != 0;
        int ok = 0;
        if (smartlist_len(elts) == 0) {
            log_warn(LD_CONFIG, "Invalid %sPort line with no value", portname);
        } else if (parse_port_line_address(&s, smartlist_get_as<const char>(elts, 0), portname,
                                           listener_type, defaultaddr, flags) == 0) {
            // The flag decides which option words are valid: relay ports know NoListen and
            // IPv4Only, for example, while the others know the isolation and cache options.
            if (flags & PORTCFG_SERVER_OPTIONS)
                ok = parse_port_line_server_options(&s, elts, portname, ports->value) == 0;
            else
                ok = parse_port_line_client_options(&s, elts, portname, flags) == 0;
        }
        if (ok) {
            // A zero port is a valid line but leaves no record; it is only noted for the conflict
            // test after the loop.
            if (s.port == 0) {
                got_zero_port = 1;
            } else {
                got_nonzero_port = 1;
                if (out)
                    smartlist_add(out, port_cfg_from_settings(&s, listener_type));
            }
        }
        // The clean-up runs for good and bad lines alike, before the early return. The record
        // holds its own copy of the path, so freeing this one does not affect it.
        mox_free(s.unix_path);
        SMARTLIST_FOREACH(elts, char *, cp, mox_free_(cp));
        smartlist_free(elts);
        if (!ok)
            return -1;
    }

    // Runs once, after all lines are in the list. For control ports without authentication it can
    // remove records that were just added.
    if ((flags & PORTCFG_WARN_NONLOCAL) && out)
        warn_nonlocal_ports(out, portname, listener_type, flags);

    // Checked after the loop because the two lines may come in either order. It covers a single
    // option only, so "ControlPort 0" beside a ControlSocket is accepted.
    if (got_zero_port && got_nonzero_port) {
        log_warn(LD_CONFIG,
                 "You specified a nonzero %sPort along with '%sPort 0' in the same "
                 "configuration. Did you mean to disable %sPort or not?",
                 portname, portname, portname);
        return -1;
    }
    return 0;
}

// A record without an address family counts for both families unless a flag narrows it: with
// bind_ipv6_only set this returns 0, and with neither flag set both this and port_binds_ipv6
// return 1.
static int port_binds_ipv4(const port_cfg_t *port)
{
    const sa_family_t f = mox_addr_family(&port->addr);
    return f == AF_INET || (f == AF_UNSPEC && !port->server_cfg.bind_ipv6_only);
}

static int port_binds_ipv6(const port_cfg_t *port)
{
    const sa_family_t f = mox_addr_family(&port->addr);
    return f == AF_INET6 || (f == AF_UNSPEC && !port->server_cfg.bind_ipv4_only);
}

/* Records of type that are listened on and are not local sockets. */
static int count_real_listeners(const smartlist_t *ports, int type)
{
    int n = 0;
    SMARTLIST_FOREACH(ports, const port_cfg_t *, p, {
        if (p->type == type && !p->server_cfg.no_listen && !p->is_unix_addr)
            ++n;
    });
    return n;
}

/* Whether the relay ports make sense together. 0, or -1 after warnings. */
static int check_server_ports(const smartlist_t *ports, const or_options_t *options)
{
    // Advertised and opened ports are counted separately because one port may be described by two
    // records, as old-style lines and NoListen/NoAdvertise pairs do. Each test below then looks at
    // the set as a whole, not at single records.
    int n_orport_advertised = 0, n_orport_advertised_ipv4 = 0, n_orport_listeners = 0;
    int n_dirport_advertised = 0, n_dirport_listeners = 0;
    SMARTLIST_FOREACH_BEGIN(ports, const port_cfg_t *, port)
    {
        if (port->type == CONN_TYPE_DIR_LISTENER) {
            if (!port->server_cfg.no_advertise)
                ++n_dirport_advertised;
            if (!port->server_cfg.no_listen)
                ++n_dirport_listeners;
        } else if (port->type == CONN_TYPE_OR_LISTENER) {
            if (!port->server_cfg.no_advertise) {
                ++n_orport_advertised;
                if (port_binds_ipv4(port))
                    ++n_orport_advertised_ipv4;
            }
            if (!port->server_cfg.no_listen)
                ++n_orport_listeners;
        }
    }
    SMARTLIST_FOREACH_END(port);

    // Collects the result instead of returning at once, so that every problem is logged in one
    // run.
    int r = 0;
    // For example, a single line "ORPort 9001 NoListen" gives one advertised port and no listener,
    // and is refused until another line opens a port.
    if (n_orport_advertised && !n_orport_listeners) {
        log_warn(LD_CONFIG, "We are advertising an ORPort, but not actually listening on one.");
        r = -1;
    } else if (n_orport_listeners && !n_orport_advertised) {
        log_warn(LD_CONFIG,
                 "We are listening on an ORPort, but not advertising any ORPorts. This will keep "
                 "us from building a %s descriptor, and make us impossible to use.",
                 options->BridgeRelay ? "bridge" : "router");
        r = -1;
    }
    if (n_dirport_advertised && !n_dirport_listeners) {
        log_warn(LD_CONFIG, "We are advertising a DirPort, but not actually listening on one.");
        r = -1;
    }
    if (n_dirport_advertised > 1) {
        log_warn(LD_CONFIG, "Can't advertise more than one DirPort.");
        r = -1;
    }
    // Bridges are exempt; any other relay that advertises an ORPort needs at least one that counts
    // as IPv4.
    if (n_orport_advertised && !n_orport_advertised_ipv4 && !options->BridgeRelay) {
        log_warn(LD_CONFIG, "Configured non-bridge only to listen on an IPv6 address.");
        r = -1;
    }
    return r;
}

/* The port options in the order they are parsed. */
struct port_option_row {
    // Pointers to members, so that the same constant table can be applied to any options record.
    config_line_t *or_options_t::*lines;
    config_line_t *or_options_t::*listenaddrs; /* null when there is no old-style option */
    // Put before "Port" and "ListenAddress" in messages, and also returned by port_option_name.
    const char *portname;
    int type;
    // Null is allowed only together with PORTCFG_IS_UNIX_SOCKET, since the other paths assert that
    // it can be parsed.
    const char *defaultaddr;
    int defaultport;
    unsigned flags;
    const char *failure;
    // Rows with this set are skipped when ClientOnly is on, so their lines are not even checked
    // for errors.
    bool relay_only;
};

/* Flags that depend on the options are added by parse_ports. */
static const port_option_row port_option_rows[] = {
    {&or_options_t::SocksPort_lines, &or_options_t::SocksListenAddress, "Socks",
     CONN_TYPE_AP_LISTENER, "127.0.0.1", 9050,
     PORTCFG_WARN_NONLOCAL | PORTCFG_ALLOW_PORTLESS_LISTENADDR | PORTCFG_ADDRESS_FAMILY_OPTIONS,
     "Invalid SocksPort/SocksListenAddress configuration", false},
    {&or_options_t::DNSPort_lines, &or_options_t::DNSListenAddress, "DNS",
     CONN_TYPE_AP_DNS_LISTENER, "127.0.0.1", 0,
     PORTCFG_WARN_NONLOCAL | PORTCFG_ADDRESS_FAMILY_OPTIONS,
     "Invalid DNSPort/DNSListenAddress configuration", false},
    {&or_options_t::TransPort_lines, &or_options_t::TransListenAddress, "Trans",
     CONN_TYPE_AP_TRANS_LISTENER, "127.0.0.1", 0, PORTCFG_WARN_NONLOCAL,
     "Invalid TransPort/TransListenAddress configuration", false},
    {&or_options_t::NATDPort_lines, &or_options_t::NATDListenAddress, "NATD",
     CONN_TYPE_AP_NATD_LISTENER, "127.0.0.1", 0, PORTCFG_WARN_NONLOCAL,
     "Invalid NatdPort/NatdListenAddress configuration", false},
    {&or_options_t::ControlPort_lines, &or_options_t::ControlListenAddress, "Control",
     CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", 0, PORTCFG_NO_STREAM_OPTIONS | PORTCFG_WARN_NONLOCAL,
     "Invalid ControlPort/ControlListenAddress configuration", false},
    {&or_options_t::ControlSocket, nullptr, "ControlSocket", CONN_TYPE_CONTROL_LISTENER, nullptr, 0,
     PORTCFG_NO_STREAM_OPTIONS | PORTCFG_WARN_NONLOCAL | PORTCFG_IS_UNIX_SOCKET,
     "Invalid ControlSocket configuration", false},
    {&or_options_t::ORPort_lines, &or_options_t::ORListenAddress, "OR", CONN_TYPE_OR_LISTENER,
     "0.0.0.0", 0, PORTCFG_SERVER_OPTIONS, "Invalid ORPort/ORListenAddress configuration", true},
    {&or_options_t::ExtORPort_lines, nullptr, "ExtOR", CONN_TYPE_EXT_OR_LISTENER, "127.0.0.1", 0,
     PORTCFG_WARN_NONLOCAL | PORTCFG_SERVER_OPTIONS, "Invalid ExtORPort configuration", true},
    {&or_options_t::DirPort_lines, &or_options_t::DirListenAddress, "Dir", CONN_TYPE_DIR_LISTENER,
     "0.0.0.0", 0, PORTCFG_SERVER_OPTIONS, "Invalid DirPort/DirListenAddress configuration", true},
};

/* The option name of a listener type ("Socks" for SocksPort), for messages. */
static const char *port_option_name(int type)
{
    // The first row of a type wins. Two rows share the control type, and the ControlPort row has
    // to stay first: collisions involve only network ports, so "Control" is the right name for
    // them.
    for (const auto &row : port_option_rows) {
        if (row.type == type)
            return row.portname;
    }
    return "";
}

static bool port_never_collides(const port_cfg_t *p)
{
    return p->is_unix_addr || p->server_cfg.no_listen || p->port == CFG_AUTO_PORT;
}

/* Whether a and b would ask the system for the same socket: the same protocol and port, and the
 * same address or the wildcard address of the same family on either side. Ports the system
 * chooses, local sockets and ports that are not listened on never collide. */
static bool ports_collide(const port_cfg_t *a, const port_cfg_t *b)
{
    if (port_never_collides(a) || port_never_collides(b))
        return false;
    // Only the DNS listener uses UDP, so DNSPort 9050 and SocksPort 9050 on one address can live
    // side by side.
    const bool a_udp = a->type == CONN_TYPE_AP_DNS_LISTENER;
    const bool b_udp = b->type == CONN_TYPE_AP_DNS_LISTENER;
    if (a->port != b->port || a_udp != b_udp)
        return false;
    const sa_family_t family = mox_addr_family(&a->addr);
    if (family != mox_addr_family(&b->addr) || (family != AF_INET && family != AF_INET6))
        return false;
    return mox_addr_eq(&a->addr, &b->addr) || mox_addr_is_null(&a->addr) ||
           mox_addr_is_null(&b->addr);
}

/* Two listeners of this process on one address and port would pass validation and fail only
 * when the second one binds. 0, or -1 with *msg naming both options and the address. */
static int check_port_collisions(const smartlist_t *ports, char **msg)
{
    // Compares each pair once, and stops at the first collision because *msg can describe only
    // one.
    for (int i = 0; i < smartlist_len(ports); ++i) {
        const auto *a = smartlist_get_as<const port_cfg_t>(ports, i);
        for (int j = i + 1; j < smartlist_len(ports); ++j) {
            const auto *b = smartlist_get_as<const port_cfg_t>(ports, j);
            if (!ports_collide(a, b))
                continue;
            const bool a_wild = mox_addr_is_null(&a->addr);
            const bool b_wild = mox_addr_is_null(&b->addr);
            const port_cfg_t *shown = a_wild && !b_wild ? b : a;
            char used[MOX_ADDR_BUF_LEN + 8];
            // Copied out so that the second fmt_addrport call below cannot change this text before
            // it is printed.
            strlcpy(used, fmt_addrport(&shown->addr, (uint16_t)shown->port), sizeof(used));
            if (a_wild == b_wild) {
                mox_asprintf(msg, "%sPort and %sPort both use %s.", port_option_name(a->type),
                             port_option_name(b->type), used);
            } else {
                const port_cfg_t *wild = a_wild ? a : b;
                mox_asprintf(msg, "%sPort and %sPort both use %s (%sPort listens on %s).",
                             port_option_name(a->type), port_option_name(b->type), used,
                             port_option_name(wild->type),
                             fmt_addrport(&wild->addr, (uint16_t)wild->port));
            }
            return -1;
        }
    }
    return 0;
}

/* Parses every port option of options into a new list (caller frees with port_list_free). */
static smartlist_t *parse_ports_to_list(or_options_t *options, char **msg,
                                        int *world_writable_control_socket)
{
    smartlist_t *ports = smartlist_new();
    // Any one of the three methods counts as authentication. Without one, control ports reachable
    // from elsewhere are removed from the list instead of merely being warned about.
    const int control_authenticated = options->HashedControlPassword ||
                                      options->HashedControlSessionPassword ||
                                      options->CookieAuthentication;
    for (const auto &row : port_option_rows) {
        if (row.relay_only && options->ClientOnly)
            continue;
        // A copy for this run, since the table is constant and shared by every later parse.
        unsigned flags = row.flags;
        if (row.type == CONN_TYPE_AP_LISTENER && options->SocksSocketsGroupWritable)
            flags |= PORTCFG_GROUP_WRITABLE_DEFAULT;
        if (row.type == CONN_TYPE_CONTROL_LISTENER) {
            if (!control_authenticated)
                flags |= PORTCFG_FORBID_NONLOCAL;
            if (options->ControlSocketsGroupWritable)
                flags |= PORTCFG_GROUP_WRITABLE_DEFAULT;
        }
        // With no old-style option the null sends parse_port_config straight to the port lines.
        const config_line_t *listenaddrs = row.listenaddrs ? options->*row.listenaddrs : nullptr;
        if (parse_port_config(ports, options->*row.lines, listenaddrs, row.portname, row.type,
                              row.defaultaddr, row.defaultport, flags) < 0) {
            *msg = mox_strdup(row.failure);
            // Frees the records of all the options parsed so far, including any that the failing
            // call had added.
            port_list_free(ports);
            return nullptr;
        }
    }

    // The checks across options need the complete list, so they come after the loop.
    if (check_server_ports(ports, options) < 0) {
        *msg = mox_strdup("Misconfigured server ports");
        port_list_free(ports);
        return nullptr;
    }
    // This check writes its own message naming both options, so none is set here.
    if (check_port_collisions(ports, msg) < 0) {
        port_list_free(ports);
        return nullptr;
    }

    // Only ever sets the flag, never clears it, so the caller has to start it at 0. A null pointer
    // means the caller does not want to know.
    if (world_writable_control_socket) {
        SMARTLIST_FOREACH(ports, const port_cfg_t *, p, {
            if (p->type == CONN_TYPE_CONTROL_LISTENER && p->is_unix_addr && p->is_world_writable)
                *world_writable_control_socket = 1;
        });
    }
    return ports;
}

/* Sets the *Port_set bits of options from ports. */
static void set_port_kind_bits(or_options_t *options, const smartlist_t *ports)
{
    // Ports marked NoListen and local sockets do not count, so ControlPort_set stays 0 when only a
    // ControlSocket is configured. Control ports removed for lack of authentication are already
    // gone from the list and do not count either.
    options->ORPort_set = count_real_listeners(ports, CONN_TYPE_OR_LISTENER) != 0;
    options->SocksPort_set = count_real_listeners(ports, CONN_TYPE_AP_LISTENER) != 0;
    options->TransPort_set = count_real_listeners(ports, CONN_TYPE_AP_TRANS_LISTENER) != 0;
    options->NATDPort_set = count_real_listeners(ports, CONN_TYPE_AP_NATD_LISTENER) != 0;
    options->ControlPort_set = count_real_listeners(ports, CONN_TYPE_CONTROL_LISTENER) != 0;
    options->DirPort_set = count_real_listeners(ports, CONN_TYPE_DIR_LISTENER) != 0;
    options->DNSPort_set = count_real_listeners(ports, CONN_TYPE_AP_DNS_LISTENER) != 0;
    options->ExtORPort_set = count_real_listeners(ports, CONN_TYPE_EXT_OR_LISTENER) != 0;
}

// Parses into a separate list first and touches shared state only on success, so a failure returns
// -1 with *msg set while the configured ports and the option bits stay as they were. With
// validate_only the bits and the count are still written, but the list is thrown away.
int parse_ports(or_options_t *options, int validate_only, char **msg, int *n_ports_out,
                int *world_writable_control_socket)
{
    mox_assert(msg);
    mox_assert(n_ports_out);
    *msg = nullptr;
    *n_ports_out = 0;
    smartlist_t *ports = parse_ports_to_list(options, msg, world_writable_control_socket);
    if (!ports)
        return -1;
    if (have_low_ports < 0)
        have_low_ports = 0;
    *n_ports_out = smartlist_len(ports);
    set_port_kind_bits(options, ports);
    if (validate_only) {
        // The count has already been taken, so the list is no longer needed.
        port_list_free(ports);
    } else {
        /* Kept until the installation of the options that made ports either holds or fails. */
        port_list_free(previous_configured_ports);
        // The list in use moves to the spare slot, whose earlier content has just been freed. On
        // the first parse it may be null, and a rollback would then restore that null.
        previous_configured_ports = configured_ports;
        configured_ports = ports;
    }
    return 0;
}

// Undoes the last applied parse_ports by dropping its list and bringing back the one before. It
// belongs between that parse and config_ports_commit: with no replaced list waiting, the
// configured ports would become null.
void config_ports_rollback(void)
{
    port_list_free(configured_ports);
    configured_ports = previous_configured_ports;
    previous_configured_ports = nullptr;
}

// Makes the last parse final by freeing the list it replaced, after which there is nothing left to
// roll back to.
void config_ports_commit(void)
{
    port_list_free(previous_configured_ports);
    previous_configured_ports = nullptr;
}

char *get_first_listener_addrport_string(int listener_type)
{
    SMARTLIST_FOREACH_BEGIN(get_configured_ports(), const port_cfg_t *, cfg)
    {
        if (cfg->server_cfg.no_listen || cfg->type != listener_type)
            continue;
        const sa_family_t family = mox_addr_family(&cfg->addr);
        // Skips local sockets and records without an address, which cannot be written as address
        // and port.
        if (family != AF_INET && family != AF_INET6)
            continue;
        char *address;
        // A wildcard can be listened on but is no destination to connect to, so the loopback
        // address of the same family stands in for it. The IPv6 form has brackets to keep the port
        // separate.
        if (mox_addr_is_null(&cfg->addr))
            address = mox_strdup(family == AF_INET ? "127.0.0.1" : "[::1]");
        else
            address = mox_strdup(fmt_and_decorate_addr(&cfg->addr));
        int port = cfg->port;
        if (port == CFG_AUTO_PORT) {
            // An "auto" port is a marker, not a number to connect to, so the port of the running
            // listener is asked for. If that gives 0, the search ends with null and does not try
            // later records.
            port = config_hook_active_listener_port(listener_type, family);
            if (!port) {
                mox_free(address);
                return nullptr;
            }
        }
        char *string = nullptr;
        mox_asprintf(&string, "%s:%u", address, (unsigned)port);
        mox_free(address);
        return string;
    }
    SMARTLIST_FOREACH_END(cfg);
    return nullptr;
}

// Gives the port of the first advertised record that covers the family, or 0 when there is none.
// The value is the configured one, so a port set to "auto" comes back as CFG_AUTO_PORT and the
// caller has to handle it.
int get_first_advertised_port_by_type_af(int listener_type, int address_family)
{
    SMARTLIST_FOREACH_BEGIN(get_configured_ports(), const port_cfg_t *, cfg)
    {
        if (cfg->type != listener_type || cfg->server_cfg.no_advertise)
            continue;
        // A record without an address family can satisfy either request: an old-style ORPort 9001
        // has bind_ipv4_only set, so it answers 9001 for AF_INET and is passed over for AF_INET6.
        if ((address_family == AF_INET && port_binds_ipv4(cfg)) ||
            (address_family == AF_INET6 && port_binds_ipv6(cfg)))
            return cfg->port;
    }
    SMARTLIST_FOREACH_END(cfg);
    return 0;
}

// Builds "port:port" strings, such as "9001:9001", for the relay and directory ports that are in
// use, followed by those of the transports. The caller frees both the strings and the list.
smartlist_t *get_list_of_ports_to_forward(void)
{
    smartlist_t *ports_to_forward = smartlist_new();
    const int or_port = config_hook_advertised_or_port(get_options());
    if (or_port)
        smartlist_add_asprintf(ports_to_forward, "%d:%d", or_port, or_port);
    const int dir_port = config_hook_advertised_dir_port(get_options(), 0);
    if (dir_port)
        smartlist_add_asprintf(ports_to_forward, "%d:%d", dir_port, dir_port);
    smartlist_t *transport_ports = get_transport_proxy_ports();
    if (transport_ports) {
        // The strings move to the combined list, so only the emptied container is freed; freeing
        // its elements too would leave dangling pointers in the result.
        smartlist_add_all(ports_to_forward, transport_ports);
        smartlist_free(transport_ports);
    }
    // No ports is reported as null, never as an empty list, so callers need only one test.
    if (!smartlist_len(ports_to_forward)) {
        smartlist_free(ports_to_forward);
        return nullptr;
    }
    return ports_to_forward;
}

// Accepts at most one address per family. With validate_only the lines are checked but the stored
// addresses are left alone. msg may be null when the caller does not want the reason; otherwise it
// receives text that the caller frees.
int parse_outbound_addresses(or_options_t *options, int validate_only, char **msg)
{
    int found_v4 = 0, found_v6 = 0;
    if (!validate_only) {
        // Cleared first, so that a family with no line ends up unset instead of keeping an earlier
        // address.
        mox_addr_make_unspec(&options->OutboundBindAddressIPv4_);
        mox_addr_make_unspec(&options->OutboundBindAddressIPv6_);
    }
    for (const config_line_t *line = options->OutboundBindAddress; line; line = line->next) {
        mox_addr_t addr;
        mox_addr_t *dst = nullptr;
        // The parser's result is the address family, and any other value means the text was not an
        // address.
        switch (mox_addr_parse(&addr, line->value)) {
        case AF_INET:
            if (found_v4) {
                if (msg)
                    mox_asprintf(msg, "Multiple IPv4 outbound bind addresses configured: %s",
                                 line->value);
                // When not only validating, addresses stored from earlier lines remain in options
                // after a failure, so the record should not be used then.
                return -1;
            }
            found_v4 = 1;
            dst = &options->OutboundBindAddressIPv4_;
            break;
        case AF_INET6:
            if (found_v6) {
                if (msg)
                    mox_asprintf(msg, "Multiple IPv6 outbound bind addresses configured: %s",
                                 line->value);
                return -1;
            }
            found_v6 = 1;
            dst = &options->OutboundBindAddressIPv6_;
            break;
        default:
            if (msg)
                mox_asprintf(msg, "Outbound bind address '%s' didn't parse.", line->value);
            return -1;
        }
        // dst is set here in every case, because the default branch has already returned.
        if (!validate_only)
            mox_addr_copy(dst, &addr);
    }
    return 0;
}

// Frees both the current list and one still waiting for commit or rollback. The pointers are
// cleared, so a second call does nothing and a later get_configured_ports starts with an empty
// list.
void config_ports_free_all(void)
{
    port_list_free(configured_ports);
    configured_ports = nullptr;
    port_list_free(previous_configured_ports);
    previous_configured_ports = nullptr;
}
