/* Directory-server, bridge and transport lines. */
#include "or/config/config_dirlines.h"
#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_hooks.h"
#include "or/config/confparse.h"
#include "or/config/transports.h"
#include "or/or.h"
#include "or/config/bridge_line_st.h"
#include "or/config/or_options_st.h"
#include "or/config/nickname.h"

#include <cstddef>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

/* ---- Directory-server, bridge and transport lines ---- */

namespace
{

/* The white-space separated items of a configuration line, freed with the holder. */
struct line_items {
    // The holder owns both the list and its strings. Pointers handed out by at() are borrowed:
    // they die with the holder, or earlier if drop_first() removes their item.
    smartlist_t *sl;
    explicit line_items(const char *line) : sl(smartlist_new())
    {
        // The null separator splits on white space and -1 sets no limit on the number of pieces.
        // Because empty pieces are skipped, each item has at least one character, so callers may
        // look at item[0] without a length test.
        smartlist_split_string(sl, line, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, -1);
    }
    ~line_items()
    {
        SMARTLIST_FOREACH(sl, char *, s, mox_free(s));
        smartlist_free(sl);
    }
    // Copying is disabled because two holders of the same list would both free it.
    line_items(const line_items &) = delete;
    line_items &operator=(const line_items &) = delete;
    int len() const { return smartlist_len(sl); }
    const char *at(int i) const { return static_cast<const char *>(smartlist_get(sl, i)); }
    /* Removes and frees the first item. */
    void drop_first()
    {
        // Needs a non-empty list. The order-keeping delete matters: the callers read a line from
        // left to right, and the item after the removed one has to become the new at(0).
        char *s = static_cast<char *>(smartlist_get(sl, 0));
        smartlist_del_keeporder(sl, 0);
        mox_free(s);
    }
};

/* Weights are plain doubles; anything up to 2^64 is accepted so that relative weights of any
 * sensible scale fit. */
constexpr double DIRSERVER_MAX_WEIGHT = 18446744073709551616.0;

/* A "[IPV6]:PORT" value of an ipv6= item. 0 with *out set, or -1. */
int parse_ipv6_addrport(const char *value, mox_addr_port_t *out)
{
    // Parsing goes into locals first, so *out is left untouched when -1 is returned.
    mox_addr_t addr;
    uint16_t port = 0;
    if (mox_addr_port_parse(LOG_WARN, value, &addr, &port, -1) < 0)
        return -1;
    // A well-formed IPv4 address and port gets this far and is refused here.
    if (mox_addr_family(&addr) != AF_INET6)
        return -1;
    mox_addr_copy(&out->addr, &addr);
    out->port = port;
    return 0;
}

void free_string_list(smartlist_t *sl)
{
    // Null is accepted so that error paths can call this whether or not the list was ever created.
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, s, mox_free(s));
    smartlist_free(sl);
}

/* The longest SOCKS user name plus password a SOCKS5 handshake can carry. */
constexpr size_t MAX_SOCKS_ARGS_LEN = 510;

} // namespace

// Consumes the line from the front: an optional nickname, flags in any order, HOST:PORT, then the
// fingerprint in one or more pieces. Each step drops what it has used, so at(0) is the next unread
// item. With validate_only set, all the checks run but nothing is registered.
int parse_dir_authority_line(const char *line, dirinfo_type_t required_type, int validate_only)
{
    line_items items(line);
    if (items.len() < 1) {
        log_warn(LD_CONFIG, "No arguments on DirAuthority line.");
        return -1;
    }

    char *nickname = nullptr;
    // The nickname test comes before the flag loop, so whatever passes it in first place is taken
    // as the name. Otherwise nickname stays null and the item is read as a flag or an address.
    if (is_legal_nickname(items.at(0))) {
        nickname = mox_strdup(items.at(0));
        items.drop_first();
    }

    // Collects role bits as flags are read. They are compared with required_type at the end.
    unsigned type = NO_DIRINFO;
    uint16_t or_port = 0;
    double weight = 1.0;
    char v3_digest[DIGEST_LEN];
    // The hook receives this buffer even when the line has no v3ident= flag, so it must not hold
    // stack garbage.
    memset(v3_digest, 0, sizeof(v3_digest));
    mox_addr_port_t ipv6_addrport;
    memset(&ipv6_addrport, 0, sizeof(ipv6_addrport));
    int have_ipv6 = 0;
    // Failure is the default; r becomes 0 once everything has passed, so each early jump to done
    // reports -1.
    int r = -1;
    // These are declared ahead of the first goto because C++ does not allow a jump past an
    // initialised variable into its scope.
    char *address = nullptr;
    char *fingerprint = nullptr;
    uint16_t dir_port = 0;
    char digest[DIGEST_LEN];

    // The first item that begins with a decimal digit ends the flags and is taken as the address.
    // Anything before it is treated as a flag, known or not.
    while (items.len() > 0 && !(items.at(0)[0] >= '0' && items.at(0)[0] <= '9')) {
        const char *flag = items.at(0);
        if (!strcasecmp(flag, "hs") || !strcasecmp(flag, "no-hs")) {
            log_warn(LD_CONFIG, "The DirAuthority options 'hs' and 'no-hs' are obsolete; you "
                                "don't need them any more.");
        } else if (!strcasecmp(flag, "bridge")) {
            type |= BRIDGE_DIRINFO;
        } else if (!strcasecmp(flag, "no-v2")) {
            /* Accepted for old configurations; there is no v2 directory any more. */
        } else if (!strcasecmpstart(flag, "orport=")) {
            const char *portstring = flag + strlen("orport=");
            int ok = 0;
            // The range 1 to 65535 makes the cast to uint16_t lossless. A bad value is not fatal:
            // "orport=70000" logs a warning and leaves or_port as it was, 0 if no earlier flag set
            // it.
            unsigned long p = mox_parse_ulong(portstring, 10, 1, 65535, &ok, nullptr);
            if (!ok)
                log_warn(LD_CONFIG, "Invalid orport '%s' on DirAuthority line.", portstring);
            else
                or_port = static_cast<uint16_t>(p);
        } else if (!strcmpstart(flag, "weight=")) {
            const char *wstring = flag + strlen("weight=");
            int ok = 0;
            // A bad weight puts the default of 1.0 back, even if an earlier weight= flag on the
            // same line had set another value.
            double w = mox_parse_double(wstring, 0, DIRSERVER_MAX_WEIGHT, &ok, nullptr);
            if (!ok) {
                log_warn(LD_CONFIG, "Invalid weight '%s' on DirAuthority line.", wstring);
                weight = 1.0;
            } else {
                weight = w;
            }
        } else if (!strcasecmpstart(flag, "v3ident=")) {
            const char *idstr = flag + strlen("v3ident=");
            // The length is tested first so that decoding reads exactly two hex characters for
            // each digest byte and fills the whole buffer.
            if (strlen(idstr) != HEX_DIGEST_LEN ||
                base16_decode(v3_digest, DIGEST_LEN, idstr, HEX_DIGEST_LEN) < 0) {
                /* Accepted without its v3 role, the line would quietly become another kind of
                 * authority than the one configured. */
                log_warn(LD_CONFIG, "Bad v3 identity digest '%s' on DirAuthority line", idstr);
                goto done;
            } else {
                // One v3ident= flag grants three roles at once: the consensus, extra-info and
                // microdescriptor bits.
                type |= V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO;
            }
        } else if (!strcasecmpstart(flag, "ipv6=")) {
            // The first ipv6= item wins. A second one is warned about and skipped without being
            // parsed, so it cannot make the line fail.
            if (have_ipv6) {
                log_warn(LD_CONFIG, "Redundant ipv6 addr/port on DirAuthority line");
            } else {
                const char *value = flag + strlen("ipv6=");
                if (parse_ipv6_addrport(value, &ipv6_addrport) < 0) {
                    log_warn(LD_CONFIG, "Bad ipv6 addr/port %s on DirAuthority line",
                             escaped(value));
                    goto done;
                }
                have_ipv6 = 1;
            }
        } else {
            log_warn(LD_CONFIG, "Unrecognized flag '%s' on DirAuthority line", flag);
        }
        // This frees the string that flag and the value pointers point into, so whatever is needed
        // later must already have been converted or copied.
        items.drop_first();
    }

    // The address and at least one piece of the fingerprint must remain.
    if (items.len() < 2) {
        log_warn(LD_CONFIG, "Too few arguments to DirAuthority line.");
        goto done;
    }

    if (addr_port_lookup(LOG_WARN, items.at(0), &address, nullptr, &dir_port) < 0) {
        log_warn(LD_CONFIG, "Error parsing DirAuthority address '%s'", items.at(0));
        goto done;
    }
    // dir_port started at 0, and 0 is what marks an address written without a port.
    if (!dir_port) {
        log_warn(LD_CONFIG, "Missing port in DirAuthority address '%s'", items.at(0));
        goto done;
    }
    items.drop_first();

    // Joining with an empty separator lets the fingerprint be written in groups: ten groups of
    // four characters give the same 40 as one unbroken string. It also means that a stray item at
    // the end of the line makes the length wrong.
    fingerprint = smartlist_join_strings(items.sl, "", 0, nullptr);
    if (strlen(fingerprint) != HEX_DIGEST_LEN) {
        log_warn(LD_CONFIG, "Key digest '%s' for DirAuthority is wrong length %d.", fingerprint,
                 static_cast<int>(strlen(fingerprint)));
        goto done;
    }
    if (base16_decode(digest, DIGEST_LEN, fingerprint, HEX_DIGEST_LEN) < 0) {
        log_warn(LD_CONFIG, "Unable to decode DirAuthority key digest.");
        goto done;
    }

    // A required_type of 0 accepts every line. A valid line whose roles don't overlap with
    // required_type is skipped, yet still returns 0, since that is not an error.
    if (!validate_only && (!required_type || (required_type & type))) {
        // Narrows the entry to the roles asked for. With required_type V3_DIRINFO, a line carrying
        // both bridge and v3ident= is added with V3_DIRINFO alone.
        if (required_type)
            type &= required_type;
        log_debug(LD_DIR, "Trusted %d dirserver at %s:%d (%s)", static_cast<int>(type), address,
                  static_cast<int>(dir_port), fingerprint);
        // The strings and digests passed here are freed or go out of scope when this function
        // returns, so the hook has to copy what it keeps.
        if (config_hook_add_trusted_dir_server(
                nickname, address, dir_port, or_port, have_ipv6 ? &ipv6_addrport : nullptr, digest,
                v3_digest, static_cast<dirinfo_type_t>(type), weight) < 0)
            goto done;
    }
    r = 0;

done:
    mox_free(nickname);
    mox_free(address);
    mox_free(fingerprint);
    return r;
}

// Unlike a DirAuthority line, the items may come in any order: one bare HOST:PORT plus key=value
// items, of which id= and orport= are mandatory. A bad value for either rejects the line.
int parse_dir_fallback_line(const char *line, int validate_only)
{
    line_items items(line);
    smartlist_t *positional = smartlist_new();
    // -1 means no orport= has been seen. An int is used because uint16_t has no room for such a
    // marker.
    int or_port = -1;
    char id[DIGEST_LEN];
    int have_id = 0;
    mox_addr_port_t ipv6_addrport;
    memset(&ipv6_addrport, 0, sizeof(ipv6_addrport));
    int have_ipv6 = 0;
    double weight = 1.0;
    char *address = nullptr;
    uint16_t dir_port = 0;
    mox_addr_t addr;
    int r = -1;

    for (int i = 0; i < items.len(); ++i) {
        const char *cp = items.at(i);
        // An item without '=' counts as positional. The list borrows the pointer from items, which
        // is why the end of the function frees the list but not its strings.
        if (!strchr(cp, '=')) {
            smartlist_add(positional, const_cast<char *>(cp));
        } else if (!strcmpstart(cp, "orport=")) {
            int ok = 0;
            unsigned long p = mox_parse_ulong(cp + strlen("orport="), 10, 1, 65535, &ok, nullptr);
            if (!ok) {
                log_warn(LD_CONFIG, "Bad FallbackDir option %s", escaped(cp));
                goto done;
            }
            or_port = static_cast<int>(p);
        } else if (!strcmpstart(cp, "id=")) {
            const char *hex = cp + strlen("id=");
            if (strlen(hex) != HEX_DIGEST_LEN ||
                base16_decode(id, DIGEST_LEN, hex, HEX_DIGEST_LEN) < 0) {
                log_warn(LD_CONFIG, "Bad FallbackDir option %s", escaped(cp));
                goto done;
            }
            have_id = 1;
        } else if (!strcasecmpstart(cp, "ipv6=")) {
            if (have_ipv6) {
                log_warn(LD_CONFIG, "Redundant ipv6 addr/port on FallbackDir line");
            } else {
                const char *value = cp + strlen("ipv6=");
                if (parse_ipv6_addrport(value, &ipv6_addrport) < 0) {
                    log_warn(LD_CONFIG, "Bad ipv6 addr/port %s on FallbackDir line",
                             escaped(value));
                    goto done;
                }
                have_ipv6 = 1;
            }
        } else if (!strcmpstart(cp, "weight=")) {
            const char *wstring = cp + strlen("weight=");
            int ok = 0;
            double w = mox_parse_double(wstring, 0, DIRSERVER_MAX_WEIGHT, &ok, nullptr);
            // As on DirAuthority lines, a bad weight is not fatal and falls back to 1.0.
            if (!ok) {
                log_warn(LD_CONFIG, "Invalid weight '%s' on FallbackDir line.", wstring);
                weight = 1.0;
            } else {
                weight = w;
            }
        }
        /* Other key=value items are left for later versions. */
    }

    // Exactly one bare item is allowed. None means the address is missing, and two leave it
    // unclear which one is the address.
    if (smartlist_len(positional) != 1) {
        log_warn(LD_CONFIG, "Couldn't parse FallbackDir line %s", escaped(line));
        goto done;
    }
    if (!have_id) {
        log_warn(LD_CONFIG, "Missing identity on FallbackDir line");
        goto done;
    }
    // Catches the -1 marker; a parsed port is already known to lie between 1 and 65535, which also
    // makes the later cast lossless.
    if (or_port <= 0) {
        log_warn(LD_CONFIG, "Missing orport on FallbackDir line");
        goto done;
    }
    if (mox_addr_port_split(LOG_INFO, static_cast<const char *>(smartlist_get(positional, 0)),
                            &address, &dir_port) < 0 ||
        mox_addr_parse(&addr, address) < 0) {
        log_warn(LD_CONFIG, "Couldn't parse address:port %s on FallbackDir line",
                 static_cast<const char *>(smartlist_get(positional, 0)));
        goto done;
    }

    if (!validate_only) {
        if (config_hook_add_fallback_dir_server(&addr, dir_port, static_cast<uint16_t>(or_port),
                                                have_ipv6 ? &ipv6_addrport : nullptr, id,
                                                weight) < 0) {
            log_warn(LD_CONFIG, "Couldn't create FallbackDir %s", escaped(line));
            goto done;
        }
    }
    r = 0;

done:
    // Frees the list alone. Its strings belong to items, whose destructor runs after this on
    // return.
    smartlist_free(positional);
    mox_free(address);
    return r;
}

// Frees the structure with its argument list and transport name. Null is accepted.
void bridge_line_free_(bridge_line_t *bridge_line)
{
    if (!bridge_line)
        return;
    free_string_list(bridge_line->socks_args);
    mox_free(bridge_line->transport_name);
    mox_free_(bridge_line);
}

// Reads an optional transport name, the address, an optional fingerprint and, with a transport,
// key=value arguments. The index i marks the next unread item. The caller owns the result; null
// means the line was refused.
bridge_line_t *parse_bridge_line(const char *line)
{
    line_items items(line);
    if (items.len() < 1) {
        log_warn(LD_CONFIG, "Too few arguments to Bridge line.");
        return nullptr;
    }

    // Zeroed memory leaves transport_name and socks_args null, so the err path can free a
    // half-filled structure at any stage.
    auto *bl = static_cast<bridge_line_t *>(mox_calloc(1, sizeof(bridge_line_t)));
    smartlist_t *socks_args = nullptr;
    char *fingerprint = nullptr;
    int i = 0;

    // An address contains dots, colons or brackets, which a C identifier cannot, so this test
    // tells "NAME HOST:PORT" from a line that starts with the address.
    if (string_is_C_identifier(items.at(0))) {
        bl->transport_name = mox_strdup(items.at(0));
        ++i;
        // Without this check, a line holding just a transport name would make the address lookup
        // below read past the end of the list.
        if (items.len() < 2) {
            log_warn(LD_CONFIG, "Too few items to Bridge line.");
            goto err;
        }
    }

    if (mox_addr_port_parse(LOG_INFO, items.at(i), &bl->addr, &bl->port, 443) < 0) {
        log_warn(LD_CONFIG, "Error parsing Bridge address '%s'", items.at(i));
        goto err;
    }
    ++i;

    if (i < items.len()) {
        if (bl->transport_name) {
            // With a transport, the fingerprint must be a single item, because arguments may
            // follow it. An item in key=value form means the fingerprint was left out, which is
            // normal, hence the debug level.
            if (!string_is_key_value(LOG_DEBUG, items.at(i))) {
                fingerprint = mox_strdup(items.at(i));
                ++i;
            }
        } else {
            // Without a transport there are no arguments, so everything left is joined as the
            // fingerprint, which may therefore be written in spaced groups. The temporary list
            // borrows its strings.
            smartlist_t *rest = smartlist_new();
            for (; i < items.len(); ++i)
                smartlist_add(rest, const_cast<char *>(items.at(i)));
            fingerprint = smartlist_join_strings(rest, "", 0, nullptr);
            smartlist_free(rest);
        }
        // The fingerprint is optional; when none was given it is null and these checks are
        // skipped.
        if (fingerprint) {
            if (strlen(fingerprint) != HEX_DIGEST_LEN) {
                log_warn(LD_CONFIG, "Key digest for Bridge is wrong length.");
                goto err;
            }
            if (base16_decode(bl->digest, DIGEST_LEN, fingerprint, HEX_DIGEST_LEN) < 0) {
                log_warn(LD_CONFIG, "Unable to decode Bridge key digest.");
                goto err;
            }
        }
    }

    // The arguments are copied because they outlive items. Without a transport, i has already
    // reached the end, as the whole tail went into the fingerprint.
    if (bl->transport_name && i < items.len()) {
        socks_args = smartlist_new();
        for (; i < items.len(); ++i)
            smartlist_add(socks_args, mox_strdup(items.at(i)));
    }

    if (socks_args) {
        SMARTLIST_FOREACH_BEGIN(socks_args, const char *, arg)
        {
            if (!string_is_key_value(LOG_WARN, arg)) {
                log_warn(LD_CONFIG, "'%s' is not a k=v item.", arg);
                goto err;
            }
        }
        SMARTLIST_FOREACH_END(arg);
        // The limit applies to the stringified form of the arguments, so that string is built just
        // to be measured and is then freed.
        char *socks_string = pt_stringify_socks_args(socks_args);
        if (!socks_string)
            goto err;
        const size_t len = strlen(socks_string);
        mox_free(socks_string);
        // SOCKS5 user name and password each have a one-byte length, so 255 + 255 = 510 bytes is
        // the most they can carry together.
        if (len > MAX_SOCKS_ARGS_LEN) {
            log_warn(LD_CONFIG, "SOCKS arguments can't be more than %u bytes (%lu).",
                     static_cast<unsigned>(MAX_SOCKS_ARGS_LEN), static_cast<unsigned long>(len));
            goto err;
        }
        // Ownership passes to bl. Clearing the local keeps the err path from freeing the list
        // twice, should a later step ever jump there.
        bl->socks_args = socks_args;
        socks_args = nullptr;
    }

    mox_free(fingerprint);
    return bl;

err:
    free_string_list(socks_args);
    mox_free(fingerprint);
    bridge_line_free(bl);
    return nullptr;
}

// The line reads NAMES TYPE REST, with NAMES separated by commas. Type "exec" launches a managed
// proxy from REST; the other types describe an external proxy listening at the address in REST.
// The server flag selects which types are legal.
int parse_transport_line(const or_options_t *options, const char *line, int validate_only,
                         int server)
{
    const char *kind = server ? "Server" : "Client";
    line_items items(line);
    if (items.len() < 3) {
        log_warn(LD_CONFIG, "Too few arguments on %sTransportPlugin line.", kind);
        return -1;
    }

    smartlist_t *transports = smartlist_new();
    smartlist_split_string(transports, items.at(0), ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, -1);
    int r = -1;
    // Cleared as soon as one listed transport is needed. With validate_only it stays 1, which does
    // no harm because the exec branch returns before reading it.
    int is_useless_proxy = 1;
    const char *type = items.at(1);

    SMARTLIST_FOREACH_BEGIN(transports, const char *, name)
    {
        if (!string_is_C_identifier(name)) {
            log_warn(LD_CONFIG, "Transport name is not a C identifier (%s).", name);
            goto done;
        }
        if (!validate_only && config_hook_transport_is_needed(name))
            is_useless_proxy = 0;
    }
    SMARTLIST_FOREACH_END(name);

    if (!strcmp(type, "exec")) {
        // Tested before the validate_only exit, so that validation also refuses the combination.
        if (options->Sandbox) {
            log_warn(LD_CONFIG,
                     "Managed proxies are not compatible with Sandbox mode."
                     "(%sTransportPlugin line was %s)",
                     kind, escaped(line));
            goto done;
        }
        if (validate_only) {
            r = 0;
            goto done;
        }
        // Skipping an unneeded client proxy still returns 0, because the line itself is valid.
        // Servers launch theirs regardless.
        if (!server && is_useless_proxy) {
            log_info(LD_GENERAL,
                     "Pluggable transport proxy (%s) does not provide any needed transports and "
                     "will not be launched.",
                     line);
            r = 0;
            goto done;
        }
        // The name list and the type are left out. For "foo exec /bin/p -x" there are 4 items, so
        // argc is 2 and the array has 3 slots, the last for the terminating null.
        const int argc = items.len() - 2;
        auto **argv =
            static_cast<char **>(mox_calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
        for (int j = 0; j < argc; ++j)
            argv[j] = mox_strdup(items.at(j + 2));
        argv[argc] = nullptr;
        // argv is not freed in this function once passed on. The transports list is freed at done,
        // so the callee must copy any names it keeps.
        pt_kickstart_proxy(transports, argv, server);
        r = 0;
        goto done;
    }

    {
        // The braces limit the scope of the variables below, so the earlier jumps to done do not
        // cross their initialisation, which C++ would reject.
        int socks_ver = 0;
        // 2 and 3 are the codes handed to transport_add_from_config, not SOCKS version numbers.
        // Servers leave the value at 0 and do not use it.
        if (!server && !strcmp(type, "socks4")) {
            socks_ver = 2;
        } else if (!server && !strcmp(type, "socks5")) {
            // Reached by "proxy" on a server line, which passes, and by every remaining
            // combination, which is refused. A client line with "proxy" is therefore an error.
            socks_ver = 3;
        } else if (!(server && !strcmp(type, "proxy"))) {
            log_warn(LD_CONFIG, "Strange %sTransportPlugin type '%s'", kind, type);
            goto done;
        }
        // Applies to external client proxies alone: the exec branch has already left, and server
        // lines are exempt.
        if (!server && (options->Socks4Proxy || options->Socks5Proxy || options->HTTPSProxy)) {
            log_warn(LD_CONFIG, "You have configured an external proxy with another proxy type. "
                                "(Socks4Proxy|Socks5Proxy|HTTPSProxy)");
            goto done;
        }
        // One address serves one transport. This also guarantees that element 0 exists below,
        // since a name field of just "," splits into no names at all.
        if (smartlist_len(transports) != 1) {
            log_warn(LD_CONFIG, "You can't have an external proxy with more than one transport.");
            goto done;
        }
        const char *addrport = items.at(2);
        mox_addr_t addr;
        uint16_t port = 0;
        if (mox_addr_port_lookup(addrport, &addr, &port) < 0) {
            log_warn(LD_CONFIG, "Error parsing transport address '%s'", addrport);
            goto done;
        }
        if (!port) {
            log_warn(LD_CONFIG, "Transport address '%s' has no port.", addrport);
            goto done;
        }
        // Validation stops after the checks. Otherwise a client transport is registered, while a
        // server line is just logged.
        if (!validate_only) {
            const char *name = static_cast<const char *>(smartlist_get(transports, 0));
            log_info(LD_DIR, "%s '%s' at %s.", server ? "Server transport" : "Transport", name,
                     fmt_addrport(&addr, port));
            if (!server && transport_add_from_config(&addr, port, name, socks_ver) < 0)
                goto done;
        }
        r = 0;
    }

done:
    free_string_list(transports);
    return r;
}

// Null is returned both for a line about another transport and for a malformed one. A null
// transport matches any line. The caller frees the result.
char *get_bindaddr_from_transport_listen_line(const char *line, const char *transport)
{
    line_items items(line);
    if (items.len() < 2) {
        log_warn(LD_CONFIG, "Too few arguments on ServerTransportListenAddr line.");
        return nullptr;
    }
    if (transport && strcmp(transport, items.at(0)))
        return nullptr;
    const char *addrport = items.at(1);
    mox_addr_t addr;
    uint16_t port = 0;
    // The parsed address is used as a check and then dropped; the caller gets a copy of the text
    // as it was written.
    if (mox_addr_port_parse(LOG_WARN, addrport, &addr, &port, -1) < 0) {
        log_warn(LD_CONFIG, "Error parsing ServerTransportListenAddr address '%s'", addrport);
        return nullptr;
    }
    return mox_strdup(addrport);
}

// The caller owns the returned list and its strings. As in the listen-address parser, null covers
// both a mismatch and an error, and a null transport matches any line.
smartlist_t *get_options_from_transport_options_line(const char *line, const char *transport)
{
    line_items items(line);
    if (items.len() < 2) {
        log_warn(LD_CONFIG, "Too few arguments on ServerTransportOptions line.");
        return nullptr;
    }
    if (transport && strcmp(transport, items.at(0)))
        return nullptr;
    smartlist_t *out = smartlist_new();
    // Starts at 1 to leave out the transport name. Since at least two items are present, a
    // returned list is never empty.
    for (int i = 1; i < items.len(); ++i) {
        const char *option = items.at(i);
        if (!string_is_key_value(LOG_WARN, option)) {
            log_warn(LD_CONFIG, "%s is not a k=v value.", escaped(option));
            // One bad option discards the whole line, including the options already collected.
            free_string_list(out);
            return nullptr;
        }
        smartlist_add(out, mox_strdup(option));
        log_debug(LD_CONFIG, "Added %s to the list of options", escaped(option));
    }
    return out;
}

char *get_transport_bindaddr_from_config(const char *transport)
{
    // The first line that yields an address wins. A malformed line gives null just like a
    // mismatch, so the search moves on to the next one.
    for (const config_line_t *cl = get_options()->ServerTransportListenAddr; cl; cl = cl->next) {
        char *bindaddr = get_bindaddr_from_transport_listen_line(cl->value, transport);
        if (bindaddr)
            return bindaddr;
    }
    return nullptr;
}

smartlist_t *get_options_for_server_transport(const char *transport)
{
    // Options are not merged across lines: the first usable line for the transport supplies the
    // whole list, which the caller then owns.
    for (const config_line_t *cl = get_options()->ServerTransportOptions; cl; cl = cl->next) {
        smartlist_t *opts = get_options_from_transport_options_line(cl->value, transport);
        if (opts)
            return opts;
    }
    return nullptr;
}
