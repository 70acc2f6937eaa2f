/*
 * Runs external proxy programs that supply transports, and keeps the registry of client
 * transports. pt_kickstart_proxy creates a managed proxy; later calls of
 * pt_configure_remaining_proxies take it step by step from launch, through the lines it prints, to
 * registration of what it reported. For a new configuration, pt_prepare_proxy_list_for_config_read
 * must run first, then pt_kickstart_proxy for the wanted proxies, then sweep_proxy_list, so that
 * proxies named again survive and the rest are stopped. These steps share managed_proxy_list,
 * transport_list and unconfigured_proxies_n, and assert_unconfigured_count_ok checks the count
 * against the list.
 */
#define TRANSPORTS_PRIVATE
#include "or/config/transports.h"

#include <cstring>
#include <ctime>
#include <string>

#include "common/address.h"
#include "common/crypto/crypto.h"
#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_dirlines.h"
#include "or/config/config_hooks.h"
#include "or/config/config_ports.h"
#include "or/config/confparse.h"
#include "or/control/control_events.h"
#include "or/or.h"
#include "or/config/statefile.h"
#include "or/config/or_options_st.h"

/* ---- The registry of client transports ---- */

/* The outgoing-proxy types through which a client transport's SOCKS proxy is reached. */
constexpr int PT_PROXY_SOCKS4 = 2;
constexpr int PT_PROXY_SOCKS5 = 3;

// Owns its transports. Null until the first one is added, which is why the functions that walk it
// test for null.
static smartlist_t *transport_list = nullptr;

// Creates the list on demand, so transport_add can append without a separate set-up step. The list
// stays owned by the module.
smartlist_t *pt_get_transport_list_(void)
{
    if (!transport_list)
        transport_list = smartlist_new();
    return transport_list;
}

// Copies the address, the name and the arguments, so the caller may free its own strings at once.
// The zeroed allocation leaves marked_for_removal at 0.
transport_t *transport_new(const mox_addr_t *addr, uint16_t port, const char *name, int socks_ver,
                           const char *extra_info_args)
{
    transport_t *t = static_cast<transport_t *>(mox_calloc(1, sizeof(transport_t)));
    mox_addr_copy(&t->addr, addr);
    t->port = port;
    t->name = mox_strdup(name);
    t->socks_version = socks_ver;
    t->extra_info_args = extra_info_args ? mox_strdup(extra_info_args) : nullptr;
    return t;
}

void transport_free_(transport_t *transport)
{
    if (!transport)
        return;
    mox_free(transport->name);
    mox_free(transport->extra_info_args);
    mox_free_(transport);
}

// The registry and a managed proxy's own list free their transports independently, so each needs
// its own object. A removal mark on the source is not carried over.
static transport_t *transport_copy(const transport_t *t)
{
    return transport_new(&t->addr, t->port, t->name, t->socks_version, t->extra_info_args);
}

// First half of a mark and sweep: everything is marked, what is still wanted loses its mark
// through transport_add or pt_kickstart_proxy, and sweep_transport_list frees the rest.
void mark_transport_list(void)
{
    if (!transport_list)
        return;
    SMARTLIST_FOREACH(transport_list, transport_t *, t, t->marked_for_removal = 1);
}

void sweep_transport_list(void)
{
    if (!transport_list)
        return;
    SMARTLIST_FOREACH_BEGIN(transport_list, transport_t *, t)
    {
        if (t->marked_for_removal) {
            // Takes the entry out in a way the running loop knows about, before the transport it
            // points to is freed.
            SMARTLIST_DEL_CURRENT(transport_list, t);
            transport_free(t);
        }
    }
    SMARTLIST_FOREACH_END(t);
}

// The result is borrowed from the registry and valid until that transport is swept or replaced.
// Names are compared with case.
transport_t *transport_get_by_name(const char *name)
{
    mox_assert(name);
    if (!transport_list)
        return nullptr;
    SMARTLIST_FOREACH_BEGIN(transport_list, transport_t *, t)
    {
        if (!strcmp(t->name, name))
            return t;
    }
    SMARTLIST_FOREACH_END(t);
    return nullptr;
}

/* 0: no transport of that name; 1: the same one is there (its mark cleared); 2: a marked one
 * elsewhere was removed; -1: a live one elsewhere. */
static int transport_resolve_conflicts(const transport_t *t)
{
    transport_t *old = transport_get_by_name(t->name);
    if (!old)
        return 0;
    // Same name, address and port means the transport is wanted again, so the old object stays and
    // only loses its mark. The SOCKS version and the arguments are not compared.
    if (mox_addr_eq(&t->addr, &old->addr) && t->port == old->port) {
        old->marked_for_removal = 0;
        return 1;
    }
    /* fmt_addrport has one static buffer, so the old place is copied first. */
    char *old_place = mox_strdup(fmt_addrport(&old->addr, old->port));
    int r;
    // A marked transport was on its way out anyway and gives way to the new one. An unmarked one
    // is in use by another line and wins over the newcomer.
    if (old->marked_for_removal) {
        log_notice(LD_GENERAL,
                   "You tried to add transport '%s' at '%s' but there was already a transport "
                   "marked for deletion at '%s'. We deleted the old transport and registered the "
                   "new one.",
                   t->name, fmt_addrport(&t->addr, t->port), old_place);
        // Must leave the list before it is freed, or the list would keep a dangling pointer.
        smartlist_remove(transport_list, old);
        transport_free(old);
        r = 2;
    } else {
        log_notice(LD_GENERAL,
                   "You tried to add transport '%s' at '%s' but the same transport already "
                   "exists at '%s'. Skipping.",
                   t->name, fmt_addrport(&t->addr, t->port), old_place);
        r = -1;
    }
    mox_free(old_place);
    return r;
}

// Ownership follows the result: on 0 the registry has taken t, on 1 or -1 the caller still owns it
// and must free it. The inner result 2, a marked one replaced, also ends in 0.
int transport_add(transport_t *t)
{
    mox_assert(t);
    const int r = transport_resolve_conflicts(t);
    if (r == 1)
        return 1;
    if (r == -1)
        return -1;
    smartlist_add(pt_get_transport_list_(), t);
    return 0;
}

int transport_add_from_config(const mox_addr_t *addr, uint16_t port, const char *name,
                              int socks_ver)
{
    transport_t *t = transport_new(addr, port, name, socks_ver, nullptr);
    const int r = transport_add(t);
    // -1 and 1 both leave t with this function, hence the two frees. An identical transport that
    // was already registered counts as success.
    if (r == -1) {
        log_notice(LD_GENERAL, "Could not add transport %s at %s. Skipping.", name,
                   fmt_addrport(addr, port));
        transport_free(t);
        return -1;
    }
    log_info(LD_GENERAL, "Successfully registered transport %s at %s.", name,
             fmt_addrport(addr, port));
    if (r == 1)
        transport_free(t);
    return 0;
}

/* s with every character outside the unreserved set of URIs as "%XX", so that a ':', '@' or '/'
 * in a credential cannot change what the URI names. Caller frees. */
static char *uri_escape_userinfo(const char *s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned char, because a negative char would give a negative index into hex.
    for (const unsigned char *cp = reinterpret_cast<const unsigned char *>(s); *cp; ++cp) {
        if (MOX_ISALNUM(*cp) || *cp == '-' || *cp == '.' || *cp == '_' || *cp == '~') {
            out += static_cast<char>(*cp);
        } else {
            out += '%';
            // High half first, then the low half: ':' is 0x3A, which gives '3' and 'A' and thus
            // "%3A".
            out += hex[*cp >> 4];
            out += hex[*cp & 15];
        }
    }
    return mox_strdup(out.c_str());
}

/* "user:password" with each part escaped; the first ':' separates them. Caller frees. */
static char *uri_escape_credentials(const char *user, const char *password)
{
    // "joe" and "p@ss" give "joe:p%40ss". Escaping happens before joining, so the ':' added here
    // is the only one in the result.
    char *u = uri_escape_userinfo(user);
    char *p = uri_escape_userinfo(password);
    char *out = nullptr;
    mox_asprintf(&out, "%s:%s", u, p);
    // The escaped password is wiped before its memory goes back to the allocator. The result still
    // contains it, so the caller has to wipe that one too.
    memwipe(p, 0, strlen(p));
    mox_free(u);
    mox_free(p);
    return out;
}

// Picks one outgoing proxy in a fixed order, SOCKS4, then SOCKS5, then HTTPS, and returns null
// when none is set. Managed proxies keep the text, so that a later change of the options can be
// noticed by comparing strings. The caller frees it.
char *get_pt_proxy_uri(void)
{
    const or_options_t *options = get_options();
    char *uri = nullptr;
    if (options->Socks4Proxy) {
        mox_asprintf(&uri, "socks4a://%s:%d", fmt_and_decorate_addr(&options->Socks4ProxyAddr),
                     options->Socks4ProxyPort);
    } else if (options->Socks5Proxy) {
        const mox_addr_t *addr = &options->Socks5ProxyAddr;
        const uint16_t port = options->Socks5ProxyPort;
        // One of the two is enough to send credentials; the other becomes an empty string. A user
        // name "joe" alone gives "joe:" before the '@'.
        if (options->Socks5ProxyUsername || options->Socks5ProxyPassword) {
            char *creds = uri_escape_credentials(
                options->Socks5ProxyUsername ? options->Socks5ProxyUsername : "",
                options->Socks5ProxyPassword ? options->Socks5ProxyPassword : "");
            mox_asprintf(&uri, "socks5://%s@%s:%d", creds, fmt_and_decorate_addr(addr), port);
            // creds holds the password in escaped form, so it is overwritten before being freed.
            memwipe(creds, 0, strlen(creds));
            mox_free(creds);
        } else {
            mox_asprintf(&uri, "socks5://%s:%d", fmt_and_decorate_addr(addr), port);
        }
    } else if (options->HTTPSProxy) {
        const mox_addr_t *addr = &options->HTTPSProxyAddr;
        const uint16_t port = options->HTTPSProxyPort;
        if (options->HTTPSProxyAuthenticator) {
            /* The authenticator is "user:password"; each part is escaped like SOCKS ones. */
            const char *auth = options->HTTPSProxyAuthenticator;
            // Splits at the first ':', so a password may contain more of them: "joe:a:b" becomes
            // "joe:a%3Ab". Without any ':' the whole text is escaped as a user name.
            const char *colon = strchr(auth, ':');
            std::string user = colon ? std::string(auth, colon - auth) : std::string(auth);
            char *creds =
                colon ? uri_escape_credentials(user.c_str(), colon + 1) : uri_escape_userinfo(auth);
            mox_asprintf(&uri, "http://%s@%s:%d", creds, fmt_and_decorate_addr(addr), port);
            memwipe(creds, 0, strlen(creds));
            mox_free(creds);
        } else {
            mox_asprintf(&uri, "http://%s:%d", fmt_and_decorate_addr(addr), port);
        }
    }
    return uri;
}

char *pt_stringify_socks_args(const smartlist_t *socks_args)
{
    mox_assert(socks_args);
    mox_assert(smartlist_len(socks_args) > 0);
    // Each argument has ';' and '\' escaped before ';' is used as separator, so the pieces can be
    // told apart again: "a=1" and "b;2" become "a=1;b\;2".
    smartlist_t *escaped = smartlist_new();
    SMARTLIST_FOREACH(socks_args, const char *, s,
                      smartlist_add(escaped, mox_escape_str_for_pt_args(s, ";\\")));
    char *out = smartlist_join_strings(escaped, ";", 0, nullptr);
    SMARTLIST_FOREACH(escaped, char *, s, mox_free(s));
    smartlist_free(escaped);
    return out;
}

char *pt_get_socks_args_for_proxy_addrport(const mox_addr_t *addr, uint16_t port)
{
    const smartlist_t *args = config_hook_bridge_socks_args(addr, port);
    // No bridge arguments and an empty list both give null, which also keeps the empty list away
    // from the assertion in pt_stringify_socks_args.
    if (!args || smartlist_len(args) == 0)
        return nullptr;
    return pt_stringify_socks_args(args);
}

/* ---- Managed proxies ---- */

static smartlist_t *managed_proxy_list = nullptr;
// The number of listed proxies whose state is not PT_PROTO_COMPLETED. managed_proxy_destroy does
// not adjust it, so code that destroys a proxy must.
static int unconfigured_proxies_n = 0;
// Set when a configuration read names a proxy that is already running. It keeps
// pt_proxies_configuration_pending true until pt_configure_remaining_proxies has compared the old
// and new settings.
static int check_if_restarts_needed = 0;

// The time limit and the clock are variables so that a test can reach the limit in configure_proxy
// without waiting.
static int config_timeout = MANAGED_PROXY_CONFIG_TIMEOUT;
static time_t system_clock(void)
{
    return time(nullptr);
}
static pt_clock_fn_t pt_clock = system_clock;

void pt_set_config_timeout_for_testing(int seconds)
{
    // Zero or a negative number restores the normal limit.
    config_timeout = seconds > 0 ? seconds : MANAGED_PROXY_CONFIG_TIMEOUT;
}

void pt_set_clock_for_testing(pt_clock_fn_t fn)
{
    pt_clock = fn ? fn : system_clock;
}

smartlist_t *pt_get_managed_proxy_list_(void)
{
    // Null until the first proxy has been created, and again after pt_free_all.
    return managed_proxy_list;
}

int pt_get_unconfigured_proxies_n_(void)
{
    return unconfigured_proxies_n;
}

int pt_proxies_configuration_pending(void)
{
    // The count alone is not enough: after a configuration read every kept proxy is completed, so
    // the count can be 0 while restarts have yet to be decided.
    return unconfigured_proxies_n != 0 || check_if_restarts_needed;
}

static void assert_unconfigured_count_ok(void)
{
    // Recounts the list instead of relying on the counter. With three proxies listed and one
    // completed, unconfigured_proxies_n must be 2; without a list it must be 0.
    int n_completed = 0;
    const int n_total = managed_proxy_list ? smartlist_len(managed_proxy_list) : 0;
    if (managed_proxy_list) {
        SMARTLIST_FOREACH(managed_proxy_list, const managed_proxy_t *, mp,
                          if (mp->conf_state == PT_PROTO_COMPLETED)++ n_completed);
    }
    mox_assert(n_completed + unconfigured_proxies_n == n_total);
}

static void free_transport_records(managed_proxy_t *mp)
{
    // Empties the list but keeps it, since the restarted proxy reports its transports into the
    // same one.
    SMARTLIST_FOREACH(mp->transports, transport_t *, t, transport_free(t));
    smartlist_clear(mp->transports);
}

/* Stops the child, keeping nothing of it; the handle is destroyed so that a restart can make a
 * new one and the child is reaped. */
static void proxy_stop_process(managed_proxy_t *mp)
{
    mox_process_handle_destroy(mp->process_handle, 1);
    mp->process_handle = nullptr;
}

// Frees everything mp owns, including the strings of argv, and takes it off the list. Registered
// client transports are copies and are not touched. unconfigured_proxies_n is left to the caller.
void managed_proxy_destroy(managed_proxy_t *mp, int also_terminate_process)
{
    if (!mp)
        return;
    SMARTLIST_FOREACH(mp->transports, transport_t *, t, transport_free(t));
    smartlist_free(mp->transports);
    SMARTLIST_FOREACH(mp->transports_to_launch, char *, s, mox_free(s));
    smartlist_free(mp->transports_to_launch);
    // The two sweeping loops have already removed mp with SMARTLIST_DEL_CURRENT and find nothing
    // left to do here; for the other callers this is the actual removal.
    if (managed_proxy_list)
        smartlist_remove(managed_proxy_list, mp);
    for (char **p = mp->argv; p && *p; ++p)
        mox_free_(*p);
    mox_free(mp->argv);
    mox_free(mp->proxy_uri);
    mox_process_handle_destroy(mp->process_handle, also_terminate_process);
    mp->process_handle = nullptr;
    mox_free_(mp);
}

static int proxy_argv_equal(char *const *a, char *const *b)
{
    size_t i = 0;
    for (; a[i] && b[i]; ++i) {
        if (strcmp(a[i], b[i]))
            return 0;
    }
    // The loop stops at the first end of either array, and equality needs both to end there. {"p",
    // "x"} against {"p"} stops at index 1 with only one ended, so they differ.
    return !a[i] && !b[i];
}

static managed_proxy_t *get_managed_proxy_by_argv_and_type(char *const *argv, int is_server)
{
    if (!managed_proxy_list)
        return nullptr;
    SMARTLIST_FOREACH_BEGIN(managed_proxy_list, managed_proxy_t *, mp)
    {
        // The negations reduce both flags to 0 or 1 before comparing. The same command used for
        // clients and for servers makes two separate proxies.
        if (!mp->is_server == !is_server && proxy_argv_equal(mp->argv, argv))
            return mp;
    }
    SMARTLIST_FOREACH_END(mp);
    return nullptr;
}

static void add_transport_to_proxy(const char *name, managed_proxy_t *mp)
{
    // Names are kept unique, because proxy_needs_restart compares the length of this list with the
    // number of transports running.
    if (!smartlist_contains_string(mp->transports_to_launch, name))
        smartlist_add(mp->transports_to_launch, mox_strdup(name));
}

// Takes over proxy_argv with its strings in every case: an empty or repeated command is freed, a
// new one is kept in the proxy. transport_list_in is only read, and its names are copied.
void pt_kickstart_proxy(const smartlist_t *transport_list_in, char **proxy_argv, int is_server)
{
    if (!proxy_argv || !proxy_argv[0]) {
        mox_free(proxy_argv);
        return;
    }
    managed_proxy_t *mp = get_managed_proxy_by_argv_and_type(proxy_argv, is_server);
    if (mp) {
        // The proxy ran before this configuration read and is named again, so it is spared from
        // sweep_proxy_list. Whether it must restart is decided later, when its complete list of
        // names is known.
        if (mp->was_around_before_config_read) {
            mp->marked_for_removal = 0;
            check_if_restarts_needed = 1;
            SMARTLIST_FOREACH_BEGIN(transport_list_in, const char *, name)
            {
                // The client transports it registered earlier must lose their marks too, or
                // sweep_transport_list would drop them while the proxy keeps running.
                transport_t *t = transport_get_by_name(name);
                if (t)
                    t->marked_for_removal = 0;
            }
            SMARTLIST_FOREACH_END(name);
        }
        // Also done for a proxy created earlier in the same read, so two lines with the same
        // command, one naming "a" and one "b", share one process that launches both.
        SMARTLIST_FOREACH(transport_list_in, const char *, name, add_transport_to_proxy(name, mp));
        for (char **p = proxy_argv; *p; ++p)
            mox_free_(*p);
        mox_free(proxy_argv);
        return;
    }

    mp = static_cast<managed_proxy_t *>(mox_calloc(1, sizeof(managed_proxy_t)));
    mp->conf_state = PT_PROTO_INFANT;
    mp->is_server = is_server;
    mp->argv = proxy_argv;
    mp->transports = smartlist_new();
    // The outgoing proxy is recorded at creation; proxy_needs_restart compares it with the options
    // of a later read.
    mp->proxy_uri = get_pt_proxy_uri();
    mp->transports_to_launch = smartlist_new();
    SMARTLIST_FOREACH(transport_list_in, const char *, name, add_transport_to_proxy(name, mp));
    if (!managed_proxy_list)
        managed_proxy_list = smartlist_new();
    smartlist_add(managed_proxy_list, mp);
    // A new proxy starts as PT_PROTO_INFANT and counts as unconfigured from the moment it is
    // listed. Nothing is launched yet; configure_proxy does that.
    ++unconfigured_proxies_n;
    assert_unconfigured_count_ok();
}

void pt_prepare_proxy_list_for_config_read(void)
{
    if (!managed_proxy_list)
        return;
    assert_unconfigured_count_ok();
    SMARTLIST_FOREACH_BEGIN(managed_proxy_list, managed_proxy_t *, mp)
    {
        // A proxy still being configured has registered nothing, so it is stopped outright; if it
        // is still wanted, pt_kickstart_proxy creates it afresh.
        if (mp->conf_state != PT_PROTO_COMPLETED) {
            // Removal through the macro keeps the loop's position right, which the removal inside
            // managed_proxy_destroy could not do.
            SMARTLIST_DEL_CURRENT(managed_proxy_list, mp);
            managed_proxy_destroy(mp, 1);
            --unconfigured_proxies_n;
            continue;
        }
        mox_assert(mp->conf_state == PT_PROTO_COMPLETED);
        // Completed proxies keep running, marked until the new configuration names them. Their
        // wanted names are cleared, so that afterwards the list holds just what the new
        // configuration asks for.
        mp->marked_for_removal = 1;
        mp->was_around_before_config_read = 1;
        SMARTLIST_FOREACH(mp->transports_to_launch, char *, s, mox_free(s));
        smartlist_clear(mp->transports_to_launch);
    }
    SMARTLIST_FOREACH_END(mp);
    // Only completed proxies remain at this point.
    mox_assert(unconfigured_proxies_n == 0);
}

void sweep_proxy_list(void)
{
    if (!managed_proxy_list)
        return;
    assert_unconfigured_count_ok();
    SMARTLIST_FOREACH_BEGIN(managed_proxy_list, managed_proxy_t *, mp)
    {
        if (mp->marked_for_removal) {
            SMARTLIST_DEL_CURRENT(managed_proxy_list, mp);
            // Checked before the destruction, because mp is freed there. A proxy newly made in
            // this read carries no mark and is not met here.
            if (mp->conf_state != PT_PROTO_COMPLETED)
                --unconfigured_proxies_n;
            managed_proxy_destroy(mp, 1);
        }
    }
    SMARTLIST_FOREACH_END(mp);
    assert_unconfigured_count_ok();
}

/* ---- Environment ---- */

static char *get_transport_options_for_server_proxy(const managed_proxy_t *mp)
{
    // Builds "name:option" pieces joined by ';' for one environment variable: option "k=a;b" of
    // "foo" becomes "foo:k=a\;b". The result is null when none of the transports has options, and
    // the variable is then left out.
    smartlist_t *parts = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(mp->transports_to_launch, const char *, name)
    {
        smartlist_t *opts = get_options_for_server_transport(name);
        if (!opts)
            continue;
        SMARTLIST_FOREACH_BEGIN(opts, char *, arg)
        {
            /* The proxy splits at ';' and ':', so those and the escape itself are escaped. */
            char *esc = mox_escape_str_for_pt_args(arg, ":;\\");
            smartlist_add_asprintf(parts, "%s:%s", name, esc);
            mox_free(esc);
            // The option strings are freed one by one here, and the list that held them after the
            // loop.
            mox_free(arg);
        }
        SMARTLIST_FOREACH_END(arg);
        smartlist_free(opts);
    }
    SMARTLIST_FOREACH_END(name);
    char *out = nullptr;
    if (smartlist_len(parts))
        out = smartlist_join_strings(parts, ";", 0, nullptr);
    SMARTLIST_FOREACH(parts, char *, s, mox_free(s));
    smartlist_free(parts);
    return out;
}

static char *get_bindaddr_for_server_proxy(const managed_proxy_t *mp)
{
    smartlist_t *parts = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(mp->transports_to_launch, const char *, name)
    {
        char *bindaddr = get_stored_bindaddr_for_server_transport(name);
        smartlist_add_asprintf(parts, "%s-%s", name, bindaddr);
        mox_free(bindaddr);
    }
    SMARTLIST_FOREACH_END(name);
    char *out = smartlist_join_strings(parts, ",", 0, nullptr);
    SMARTLIST_FOREACH(parts, char *, s, mox_free(s));
    smartlist_free(parts);
    return out;
}

// Returns newly made "NAME=value" strings, which the caller owns along with the list.
// launch_managed_proxy lays them over the environment of the current process.
smartlist_t *create_managed_proxy_environment(const managed_proxy_t *mp)
{
    const or_options_t *options = get_options();
    smartlist_t *env = smartlist_new();

    char *state_dir = options_get_datadir_fname(options, "pt_state/");
    smartlist_add_asprintf(env, "MOX_PT_STATE_LOCATION=%s", state_dir);
    mox_free(state_dir);
    smartlist_add(env, mox_strdup("MOX_PT_MANAGED_TRANSPORT_VER=1"));

    // Comes from the wanted names, not from mp->transports, which stays empty until the proxy has
    // reported its methods.
    char *names = smartlist_join_strings(mp->transports_to_launch, ",", 0, nullptr);
    smartlist_add_asprintf(env, "MOX_PT_%s_TRANSPORTS=%s", mp->is_server ? "SERVER" : "CLIENT",
                           names);
    mox_free(names);

    if (mp->is_server) {
        // Without an open listener there is no address to give, and the variable is left out.
        char *orport = get_first_listener_addrport_string(CONN_TYPE_OR_LISTENER);
        if (orport)
            smartlist_add_asprintf(env, "MOX_PT_ORPORT=%s", orport);
        mox_free(orport);

        char *bindaddr = get_bindaddr_for_server_proxy(mp);
        smartlist_add_asprintf(env, "MOX_PT_SERVER_BINDADDR=%s", bindaddr);
        mox_free(bindaddr);

        char *opts = get_transport_options_for_server_proxy(mp);
        if (opts)
            smartlist_add_asprintf(env, "MOX_PT_SERVER_TRANSPORT_OPTIONS=%s", opts);
        mox_free(opts);

        // The cookie file is named only together with an extended port. Without such a port the
        // variable is still set, but empty.
        if (options->ExtORPort_lines) {
            char *ext = get_first_listener_addrport_string(CONN_TYPE_EXT_OR_LISTENER);
            if (ext)
                smartlist_add_asprintf(env, "MOX_PT_EXTENDED_SERVER_PORT=%s", ext);
            mox_free(ext);
            char *cookie = get_ext_or_auth_cookie_file_name();
            smartlist_add_asprintf(env, "MOX_PT_AUTH_COOKIE_FILE=%s", cookie);
            mox_free(cookie);
        } else {
            smartlist_add(env, mox_strdup("MOX_PT_EXTENDED_SERVER_PORT="));
        }
        smartlist_add(env, mox_strdup("MOX_PT_EXIT_ON_STDIN_CLOSE=1"));
    } else if (mp->proxy_uri) {
        smartlist_add_asprintf(env, "MOX_PT_PROXY=%s", mp->proxy_uri);
    }
    return env;
}

/* ---- The line protocol ---- */

static void parse_env_error(const char *line)
{
    if (strlen(line) < strlen("ENV-ERROR ") + 1) {
        log_notice(LD_CONFIG, "Managed proxy sent us an %s without an error message.", "ENV-ERROR");
    }
    // The length test keeps the pointer inside the string: a bare "ENV-ERROR" has 9 characters,
    // and skipping 10 would go past its terminator.
    const char *msg = strlen(line) > strlen("ENV-ERROR ") ? line + strlen("ENV-ERROR ") : "";
    log_warn(LD_CONFIG,
             "Managed proxy couldn't understand the pluggable transport environment variables. "
             "(%s)",
             msg);
}

/* 0 with the version agreed, or -1 (logged). */
static int parse_version(const char *line, managed_proxy_t *mp)
{
    // The shortest valid line has 9 characters, so the 8 skipped below are sure to exist. A bare
    // "VERSION" stops here.
    if (strlen(line) < strlen("VERSION 1")) {
        log_warn(LD_CONFIG, "Managed proxy sent us malformed %s line.", "VERSION");
        return -1;
    }
    const char *version = line + strlen("VERSION ");
    // Compares the whole remainder, so "VERSION 10" is refused although it begins like version 1.
    if (strcmp(version, "1")) {
        log_warn(LD_CONFIG,
                 "Managed proxy tried to negotiate on version '%s'. We only support version '1'",
                 version);
        return -1;
    }
    mp->conf_protocol = 1;
    return 0;
}

static void parse_method_error(const char *line, int is_server)
{
    const char *prefix = is_server ? "SMETHOD-ERROR" : "CMETHOD-ERROR";
    // "SMETHOD-ERROR " and "CMETHOD-ERROR " are equally long, so one offset serves both.
    const size_t skip = strlen("CMETHOD-ERROR ");
    if (strlen(line) < skip + 1)
        log_warn(LD_CONFIG, "Managed proxy sent us an %s without an error message.", prefix);
    log_warn(LD_CONFIG, "%s managed proxy encountered a method error. (%s)",
             is_server ? "Server" : "Client", strlen(line) > skip ? line + skip : "");
}

static void parse_proxy_error(const char *line)
{
    const size_t skip = strlen("PROXY-ERROR ");
    if (strlen(line) < skip + 1) {
        log_notice(LD_CONFIG, "Managed proxy sent us an %s without an error message.",
                   "PROXY-ERROR");
    }
    log_warn(LD_CONFIG,
             "Managed proxy failed to configure the pluggable transport's outgoing proxy. (%s)",
             strlen(line) > skip ? line + skip : "");
}

/* Parses "address:port" into *addr and *port. 0 or -1 (logged). */
static int parse_transport_addrport(const char *addrport, mox_addr_t *addr, uint16_t *port)
{
    char *address = nullptr;
    *port = 0;
    // Splits first and parses the address afterwards, so the log can tell a missing port from a
    // bad address. *port is set to 0 beforehand for the test below.
    if (mox_addr_port_split(LOG_INFO, addrport, &address, port) < 0) {
        log_warn(LD_CONFIG, "Error parsing transport address '%s'", addrport);
        return -1;
    }
    int r = -1;
    if (!*port) {
        log_warn(LD_CONFIG, "Transport address '%s' has no port.", addrport);
    } else if (mox_addr_parse(addr, address) < 0) {
        log_warn(LD_CONFIG, "Error parsing transport address '%s'", address);
    } else {
        r = 0;
    }
    mox_free(address);
    return r;
}

int parse_cmethod_line(const char *line, managed_proxy_t *mp)
{
    int r = -1;
    smartlist_t *items = smartlist_new();
    smartlist_split_string(items, line, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, -1);
    // A loop that runs once: `break` jumps to the common clean-up with r still -1.
    do {
        if (smartlist_len(items) < 4) {
            log_warn(LD_CONFIG,
                     "Client managed proxy sent us a CMETHOD line with too few arguments.");
            break;
        }
        const char *name = static_cast<const char *>(smartlist_get(items, 1));
        if (!string_is_C_identifier(name)) {
            log_warn(LD_CONFIG, "Transport name is not a C identifier (%s).", name);
            break;
        }
        const char *proto = static_cast<const char *>(smartlist_get(items, 2));
        int socks_ver;
        // What is stored is the proxy type, 2 or 3, not the protocol version, so the log line
        // further down translates it back to 4 or 5.
        if (!strcmp(proto, "socks4")) {
            socks_ver = PT_PROXY_SOCKS4;
        } else if (!strcmp(proto, "socks5")) {
            socks_ver = PT_PROXY_SOCKS5;
        } else {
            log_warn(LD_CONFIG,
                     "Client managed proxy sent us a proxy protocol we don't recognize. (%s)",
                     proto);
            break;
        }
        mox_addr_t addr;
        uint16_t port;
        if (parse_transport_addrport(static_cast<const char *>(smartlist_get(items, 3)), &addr,
                                     &port) < 0)
            break;
        smartlist_add(mp->transports, transport_new(&addr, port, name, socks_ver, nullptr));
        log_info(LD_CONFIG, "Transport %s at %s:%d with SOCKS %d. Attached to managed proxy.", name,
                 fmt_addr(&addr), static_cast<int>(port), socks_ver == PT_PROXY_SOCKS4 ? 4 : 5);
        r = 0;
    } while (0);
    SMARTLIST_FOREACH(items, char *, s, mox_free(s));
    smartlist_free(items);
    return r;
}

int parse_smethod_line(const char *line, managed_proxy_t *mp)
{
    int r = -1;
    smartlist_t *items = smartlist_new();
    smartlist_split_string(items, line, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, -1);
    do {
        if (smartlist_len(items) < 3) {
            log_warn(LD_CONFIG,
                     "Server managed proxy sent us a SMETHOD line with too few arguments.");
            break;
        }
        const char *name = static_cast<const char *>(smartlist_get(items, 1));
        if (!string_is_C_identifier(name)) {
            log_warn(LD_CONFIG, "Transport name is not a C identifier (%s).", name);
            break;
        }
        mox_addr_t addr;
        uint16_t port;
        if (parse_transport_addrport(static_cast<const char *>(smartlist_get(items, 2)), &addr,
                                     &port) < 0)
            break;
        const char *args = nullptr;
        if (smartlist_len(items) > 3) {
            const char *options_string = static_cast<const char *>(smartlist_get(items, 3));
            log_debug(LD_CONFIG, "Got options_string: %s", options_string);
            // "ARGS:k=v" leaves "k=v"; a fourth word with another beginning is ignored. args
            // points into items, which is fine because transport_new copies it before the items
            // are freed.
            if (!strcmpstart(options_string, "ARGS:")) {
                args = options_string + strlen("ARGS:");
                log_debug(LD_CONFIG, "Got ARGS: %s", args);
            }
        }
        // A server transport has no SOCKS side, hence the 0.
        smartlist_add(mp->transports, transport_new(&addr, port, name, 0, args));
        log_info(LD_CONFIG, "Server transport %s at %s:%d.", name, fmt_addr(&addr),
                 static_cast<int>(port));
        r = 0;
    } while (0);
    SMARTLIST_FOREACH(items, char *, s, mox_free(s));
    smartlist_free(items);
    return r;
}

static void handle_methods_done(const managed_proxy_t *mp)
{
    // A proxy without listeners is reported but not failed; it still becomes configured and then
    // completed.
    if (smartlist_len(mp->transports) == 0) {
        log_notice(LD_GENERAL,
                   "Managed proxy '%s' was spawned successfully, but it didn't launch any "
                   "pluggable transport listeners!",
                   mp->argv[0]);
    }
    log_info(LD_CONFIG, "%s managed proxy '%s' configuration completed!",
             mp->is_server ? "Server" : "Client", mp->argv[0]);
}

static void handle_spawn_error_line(const char *line, managed_proxy_t *mp)
{
    unsigned int child_state = 0, saved_errno = 0;
    const int n = mox_sscanf(line, "ERR: Failed to spawn background process - code %x/%x",
                             &child_state, &saved_errno);
    // Both numbers are needed to name the system error; with fewer, the message does without it.
    if (n == 2) {
        log_warn(LD_GENERAL, "Could not launch managed proxy executable at '%s' ('%s').",
                 mp->argv[0], strerror(static_cast<int>(saved_errno)));
    } else {
        log_warn(LD_GENERAL, "Could not launch managed proxy executable at '%s'.", mp->argv[0]);
    }
    // Differs from PT_PROTO_BROKEN in that handle_finished_proxy destroys such a proxy without
    // asking for a process to be terminated.
    mp->conf_state = PT_PROTO_FAILED_LAUNCH;
}

// Drives the state machine: LAUNCHED accepts a version, ACCEPTING_METHODS then takes methods until
// "METHODS DONE". The tests compare beginnings only, so longer keywords must come first: "CMETHODS
// DONE" and "CMETHOD-ERROR" would otherwise be taken for "CMETHOD", and "VERSION-ERROR" for
// "VERSION". A known line in the wrong state breaks the proxy, while an unknown line is logged and
// changes nothing.
void handle_proxy_line(const char *line, managed_proxy_t *mp)
{
    log_info(LD_GENERAL, "Got a line from managed proxy '%s': (%s)", mp->argv[0], line);
    const pt_proto_state st = mp->conf_state;

    if (!strcmpstart(line, "ENV-ERROR")) {
        if (st != PT_PROTO_LAUNCHED)
            goto err;
        parse_env_error(line);
        goto err;
    } else if (!strcmpstart(line, "VERSION-ERROR no-version")) {
        if (st != PT_PROTO_LAUNCHED)
            goto err;
        log_warn(LD_CONFIG, "Managed proxy could not pick a configuration protocol version.");
        goto err;
    } else if (!strcmpstart(line, "VERSION")) {
        if (st != PT_PROTO_LAUNCHED)
            goto err;
        if (parse_version(line, mp) < 0)
            goto err;
        mp->conf_state = PT_PROTO_ACCEPTING_METHODS;
        return;
    } else if (!strcmpstart(line, "CMETHODS DONE") || !strcmpstart(line, "SMETHODS DONE")) {
        // Once this line is accepted, configure_proxy stops reading and hands the proxy to
        // handle_finished_proxy.
        if (st != PT_PROTO_ACCEPTING_METHODS)
            goto err;
        handle_methods_done(mp);
        mp->conf_state = PT_PROTO_CONFIGURED;
        return;
    } else if (!strcmpstart(line, "CMETHOD-ERROR") || !strcmpstart(line, "SMETHOD-ERROR")) {
        if (st != PT_PROTO_ACCEPTING_METHODS)
            goto err;
        // The first letter tells a server's line from a client's. One failed method breaks the
        // whole proxy, even if others were reported before.
        parse_method_error(line, line[0] == 'S');
        goto err;
    } else if (!strcmpstart(line, "CMETHOD")) {
        if (st != PT_PROTO_ACCEPTING_METHODS)
            goto err;
        if (parse_cmethod_line(line, mp) < 0)
            goto err;
        return;
    } else if (!strcmpstart(line, "SMETHOD")) {
        if (st != PT_PROTO_ACCEPTING_METHODS)
            goto err;
        if (parse_smethod_line(line, mp) < 0)
            goto err;
        return;
    } else if (!strcmpstart(line, "PROXY DONE")) {
        if (st != PT_PROTO_ACCEPTING_METHODS)
            goto err;
        // Without this confirmation handle_finished_proxy terminates a client proxy that was given
        // an outgoing proxy.
        if (mp->proxy_uri) {
            mp->proxy_supported = 1;
            return;
        }
        /* A proxy that confirms an outgoing proxy we never asked for is only odd. */
    } else if (!strcmpstart(line, "PROXY-ERROR")) {
        if (st != PT_PROTO_ACCEPTING_METHODS)
            goto err;
        parse_proxy_error(line);
        goto err;
    } else if (!strcmpstart(line, "ERR: Failed to spawn background process - code ")) {
        // Accepted in any state, since it speaks about the launch itself and not about the
        // protocol.
        handle_spawn_error_line(line, mp);
        return;
    }
    log_notice(LD_GENERAL, "Unknown line received by managed proxy (%s).", line);
    return;

err:
    // Only marks the proxy. It must not be destroyed here, because configure_proxy is still
    // walking the lines and reads mp afterwards.
    mp->conf_state = PT_PROTO_BROKEN;
    log_warn(LD_CONFIG,
             "Managed proxy at '%s' failed the configuration protocol and will be destroyed.",
             mp->argv[0]);
}

/* ---- Launching, configuring, finishing ---- */

static int launch_managed_proxy(managed_proxy_t *mp)
{
    smartlist_t *pt_vars = create_managed_proxy_environment(mp);
    smartlist_t *env_vars = get_current_process_environment_variables();
    // The proxy's own variables replace inherited ones of the same name, so a value left in the
    // parent's environment cannot override them.
    SMARTLIST_FOREACH(pt_vars, char *, v,
                      set_environment_variable_in_smartlist(env_vars, v, mox_free_, 1));
    smartlist_free(pt_vars); /* env_vars took the strings */
    process_environment_t *env = process_environment_make(env_vars);

    process_handle_t *handle = nullptr;
    const int status =
        mox_spawn_background(nullptr, const_cast<const char *const *>(mp->argv), env, &handle);
    process_environment_free(env);
    SMARTLIST_FOREACH(env_vars, char *, v, mox_free(v));
    smartlist_free(env_vars);

    // The caller turns this -1 into PT_PROTO_FAILED_LAUNCH, and mp keeps its state and its empty
    // handle until then.
    if (status == PROCESS_STATUS_ERROR) {
        log_warn(LD_GENERAL, "Managed proxy at '%s' failed at launch.", mp->argv[0]);
        return -1;
    }
    mp->process_handle = handle;
    // Start of the time limit that configure_proxy checks, taken from the same replaceable clock.
    mp->launched_at = pt_clock();
    log_info(LD_CONFIG, "Managed proxy at '%s' has spawned with PID '%d'.", mp->argv[0],
             mox_process_get_pid(handle));
    mp->conf_state = PT_PROTO_LAUNCHED;
    return 0;
}

static void register_server_proxy(const managed_proxy_t *mp)
{
    SMARTLIST_FOREACH_BEGIN(mp->transports, const transport_t *, t)
    {
        // Remembers where the transport listens, so that the next launch asks for the same
        // address. Server transports do not enter transport_list.
        save_transport_to_state(t->name, &t->addr, t->port);
        log_notice(LD_GENERAL, "Registered server transport '%s' at '%s'", t->name,
                   fmt_addrport(&t->addr, t->port));
        control_event_transport_launched("server", t->name, &t->addr, t->port);
    }
    SMARTLIST_FOREACH_END(t);
}

static void register_client_proxy(const managed_proxy_t *mp)
{
    SMARTLIST_FOREACH_BEGIN(mp->transports, const transport_t *, t)
    {
        // A copy is registered, because mp keeps its own list for proxy_needs_restart and for
        // finding its registrations at a restart. On -1 and 1 the copy is still ours and is freed
        // below.
        transport_t *copy = transport_copy(t);
        switch (transport_add(copy)) {
        case -1:
            log_notice(LD_GENERAL, "Could not add transport %s. Skipping.", t->name);
            transport_free(copy);
            break;
        case 0:
            log_info(LD_GENERAL, "Successfully registered transport %s", t->name);
            control_event_transport_launched("client", t->name, &t->addr, t->port);
            break;
        case 1:
            log_info(LD_GENERAL, "Successfully registered transport %s", t->name);
            control_event_transport_launched("client", t->name, &t->addr, t->port);
            transport_free(copy);
            break;
        default:
            break;
        }
    }
    SMARTLIST_FOREACH_END(t);
}

/* Handles a proxy whose configuration ended in this step, one way or the other. The proxy may
 * be destroyed. */
static void handle_finished_proxy(managed_proxy_t *mp)
{
    const int was_completed = mp->conf_state == PT_PROTO_COMPLETED;
    switch (mp->conf_state) {
    case PT_PROTO_BROKEN:
        managed_proxy_destroy(mp, 1);
        break;
    // No child came up, so there is none to terminate; the second argument is 0.
    case PT_PROTO_FAILED_LAUNCH:
        managed_proxy_destroy(mp, 0);
        break;
    case PT_PROTO_CONFIGURED:
        // Such a proxy might connect without going through the outgoing proxy the user set, so it
        // is stopped before any of its transports is registered.
        if (!mp->is_server && mp->proxy_uri && !mp->proxy_supported) {
            log_warn(LD_CONFIG,
                     "Managed proxy '%s' did not configure the specified outgoing proxy and "
                     "will be terminated.",
                     mp->argv[0]);
            managed_proxy_destroy(mp, 1);
            break;
        }
        if (mp->is_server)
            register_server_proxy(mp);
        else
            register_client_proxy(mp);
        // Set after registration. From here on the proxy is subject to the mark and sweep of
        // configuration reads.
        mp->conf_state = PT_PROTO_COMPLETED;
        break;
    case PT_PROTO_INFANT:
    case PT_PROTO_LAUNCHED:
    case PT_PROTO_ACCEPTING_METHODS:
    case PT_PROTO_COMPLETED:
    default:
        log_warn(LD_CONFIG, "Unexpected state '%d' of managed proxy '%s'.",
                 static_cast<int>(mp->conf_state), mp->argv[0]);
        // configure_proxy calls only with the three finished states, so any other one is a
        // programming error.
        mox_assert(0);
    }
    if (!was_completed)
        --unconfigured_proxies_n;
}

static int proxy_configuration_finished(const managed_proxy_t *mp)
{
    return mp->conf_state == PT_PROTO_CONFIGURED || mp->conf_state == PT_PROTO_BROKEN ||
           mp->conf_state == PT_PROTO_FAILED_LAUNCH;
}

/* One step of mp's configuration. True when mp was finished (and maybe destroyed). */
static int configure_proxy(managed_proxy_t *mp)
{
    // A launch takes up the whole step; output is read from the next call on, when the child has
    // had time to write something.
    if (mp->conf_state == PT_PROTO_INFANT) {
        if (launch_managed_proxy(mp) < 0) {
            mp->conf_state = PT_PROTO_FAILED_LAUNCH;
            handle_finished_proxy(mp);
            return 1;
        }
        return 0;
    }
    mox_assert(mp->conf_state != PT_PROTO_INFANT);
    mox_assert(mp->process_handle);

    enum stream_status status = IO_STREAM_OKAY;
    // A null result has two meanings, told apart by status: nothing to read for now, or a stream
    // that has ended or failed.
    smartlist_t *lines = mox_get_lines_from_handle(
        mp->process_handle, mox_process_get_stdout_pipe(mp->process_handle), &status);
    if (!lines && status == IO_STREAM_EAGAIN) {
        /* Nothing new: only the time limit can end the configuration in this step. */
    } else if (!lines) {
        mp->conf_state = PT_PROTO_BROKEN;
        log_warn(LD_GENERAL,
                 "The communication stream of managed proxy '%s' is '%s'. Most probably the "
                 "managed proxy stopped running. This might be a bug of the managed proxy, a "
                 "bug of Mox, or a misconfiguration. Please enable logging on your managed "
                 "proxy and check the logs for errors.",
                 mp->argv[0], stream_status_to_string(status));
    } else {
        SMARTLIST_FOREACH_BEGIN(lines, const char *, line)
        {
            // Lines after the one that ends the configuration are dropped, since the state machine
            // has nothing more to expect. All strings are freed afterwards, including those not
            // handled.
            handle_proxy_line(line, mp);
            if (proxy_configuration_finished(mp))
                break;
        }
        SMARTLIST_FOREACH_END(line);
        SMARTLIST_FOREACH(lines, char *, s, mox_free(s));
        smartlist_free(lines);
    }
    // Checked after reading, so a proxy that finishes in this very step is not timed out. With a
    // limit of 5 and a launch at 100, the configuration is given up at 105, not at 106.
    if (!proxy_configuration_finished(mp) && mp->conf_state != PT_PROTO_COMPLETED &&
        pt_clock() - mp->launched_at >= config_timeout) {
        log_warn(LD_CONFIG,
                 "Managed proxy '%s' did not finish its configuration within %d seconds; it is "
                 "considered broken and will be stopped.",
                 mp->argv[0], config_timeout);
        mp->conf_state = PT_PROTO_BROKEN;
    }
    if (proxy_configuration_finished(mp)) {
        handle_finished_proxy(mp);
        return 1;
    }
    return 0;
}

static int proxy_needs_restart(const managed_proxy_t *mp)
{
    // Either text may be null when no outgoing proxy is set, hence strcmp_opt.
    char *current_uri = get_pt_proxy_uri();
    int needs = strcmp_opt(current_uri, mp->proxy_uri) != 0;
    mox_free(current_uri);
    if (needs)
        return 1;
    // Catches added and removed names; the loop below catches exchanged ones. Running "a" and "b"
    // with "a" and "c" wanted has equal lengths, but "b" is no longer wanted.
    if (smartlist_len(mp->transports_to_launch) != smartlist_len(mp->transports))
        return 1;
    SMARTLIST_FOREACH_BEGIN(mp->transports, const transport_t *, t)
    {
        if (!smartlist_contains_string(mp->transports_to_launch, t->name))
            return 1;
    }
    SMARTLIST_FOREACH_END(t);
    return 0;
}

static void proxy_prepare_for_restart(managed_proxy_t *mp)
{
    mox_assert(mp->conf_state == PT_PROTO_COMPLETED);
    // The old process goes first, so that its ports are released before the new one tries to bind
    // them.
    proxy_stop_process(mp);
    /* Only what this proxy registered goes: a server proxy registers no client transport, and
     * a registered transport of the same name at another place belongs to some other line. */
    if (!mp->is_server) {
        SMARTLIST_FOREACH_BEGIN(mp->transports, const transport_t *, t)
        {
            // Marks entries that agree in name, port and address, then lets the sweep free them.
            // This has to happen before free_transport_records, which destroys the list being
            // walked.
            transport_t *registered = transport_get_by_name(t->name);
            if (registered && registered->port == t->port &&
                mox_addr_eq(&registered->addr, &t->addr))
                registered->marked_for_removal = 1;
        }
        SMARTLIST_FOREACH_END(t);
        sweep_transport_list();
    }
    // transports_to_launch is kept, as it already holds the names from the new configuration.
    free_transport_records(mp);
    mox_free(mp->proxy_uri);
    mp->proxy_uri = get_pt_proxy_uri();
    mp->proxy_supported = 0;
    // The proxy leaves PT_PROTO_COMPLETED, so the counter must rise with it to satisfy
    // assert_unconfigured_count_ok. The next call of pt_configure_remaining_proxies launches it.
    mp->conf_state = PT_PROTO_INFANT;
    ++unconfigured_proxies_n;
}

void pt_configure_remaining_proxies(void)
{
    int at_least_a_proxy_config_finished = 0;
    // Meant to be called repeatedly while pt_proxies_configuration_pending is true, as each call
    // advances a proxy by one step at most.
    log_debug(LD_CONFIG, "Configuring remaining managed proxies (%d)!", unconfigured_proxies_n);
    if (!managed_proxy_list) {
        check_if_restarts_needed = 0;
        return;
    }
    /* Finishing a proxy may remove it from the list, so the walk goes over a copy. */
    smartlist_t *tmp = smartlist_new();
    smartlist_add_all(tmp, managed_proxy_list);
    assert_unconfigured_count_ok();
    SMARTLIST_FOREACH_BEGIN(tmp, managed_proxy_t *, mp)
    {
        // The first call after a configuration read only decides about kept proxies. The flag is
        // cleared so that the next call treats them like the others.
        if (mp->was_around_before_config_read) {
            mp->was_around_before_config_read = 0;
            if (proxy_needs_restart(mp)) {
                log_info(LD_GENERAL, "Preparing managed proxy '%s' for restart.", mp->argv[0]);
                proxy_prepare_for_restart(mp);
            } else {
                log_info(LD_GENERAL,
                         "Nothing changed for managed proxy '%s' after HUP: not restarting.",
                         mp->argv[0]);
            }
            continue;
        }
        if (configure_proxy(mp))
            at_least_a_proxy_config_finished = 1;
    }
    SMARTLIST_FOREACH_END(mp);
    smartlist_free(tmp);
    // Every kept proxy has been compared by now, so only the counter can still report pending
    // work.
    check_if_restarts_needed = 0;
    assert_unconfigured_count_ok();
    // Finishing may add or drop transports, which the published descriptor describes. One notice
    // covers all proxies finished in this call.
    if (at_least_a_proxy_config_finished)
        config_hook_descriptor_changed("configured managed proxies");
}

/* ---- Texts for other modules ---- */

char *get_ext_or_auth_cookie_file_name(void)
{
    const or_options_t *options = get_options();
    // An empty setting counts as none, and the default name in the data directory is used. The
    // caller frees the result in both cases.
    if (options->ExtORPortCookieAuthFile && options->ExtORPortCookieAuthFile[0])
        return mox_strdup(options->ExtORPortCookieAuthFile);
    return options_get_datadir_fname(options, "extended_orport_auth_cookie");
}

// Lists "port:port" texts, such as "4000:4000", for the server proxies that have completed. Null
// means there is no such proxy; the list and its strings are new and belong to the caller.
smartlist_t *get_transport_proxy_ports(void)
{
    if (!managed_proxy_list)
        return nullptr;
    smartlist_t *sl = nullptr;
    SMARTLIST_FOREACH_BEGIN(managed_proxy_list, const managed_proxy_t *, mp)
    {
        if (!mp->is_server || mp->conf_state != PT_PROTO_COMPLETED)
            continue;
        if (!sl)
            sl = smartlist_new();
        SMARTLIST_FOREACH(mp->transports, const transport_t *, t,
                          smartlist_add_asprintf(sl, "%u:%u", static_cast<unsigned>(t->port),
                                                 static_cast<unsigned>(t->port)));
    }
    SMARTLIST_FOREACH_END(mp);
    return sl;
}

char *pt_get_extra_info_descriptor_string(void)
{
    if (!managed_proxy_list)
        return nullptr;
    smartlist_t *lines = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(managed_proxy_list, const managed_proxy_t *, mp)
    {
        // A proxy still being configured or restarted is left out, because its addresses are not
        // final.
        if (!mp->is_server || mp->conf_state != PT_PROTO_COMPLETED)
            continue;
        SMARTLIST_FOREACH_BEGIN(mp->transports, const transport_t *, t)
        {
            mox_addr_t addr;
            mox_addr_copy(&addr, &t->addr);
            uint32_t published = 0;
            if (mox_addr_is_null(&addr) &&
                config_hook_published_address(get_options(), &published) == 0)
                mox_addr_from_ipv4h(&addr, published);
            smartlist_add_asprintf(lines, "transport %s %s%s%s", t->name,
                                   fmt_addrport(&addr, t->port), t->extra_info_args ? " " : "",
                                   t->extra_info_args ? t->extra_info_args : "");
        }
        SMARTLIST_FOREACH_END(t);
    }
    SMARTLIST_FOREACH_END(mp);
    char *out = nullptr;
    // Yields one "transport name address:port" line for each transport, with the arguments last if
    // there are any. Without transports the result is null, not an empty text.
    if (smartlist_len(lines))
        out = smartlist_join_strings(lines, "\n", 1, nullptr);
    SMARTLIST_FOREACH(lines, char *, s, mox_free(s));
    smartlist_free(lines);
    return out;
}

void pt_free_all(void)
{
    if (transport_list) {
        SMARTLIST_FOREACH(transport_list, transport_t *, t, transport_free(t));
        smartlist_free(transport_list);
        transport_list = nullptr;
    }
    if (managed_proxy_list) {
        /* Destroying removes each proxy from the list, so walk a copy. */
        smartlist_t *tmp = smartlist_new();
        smartlist_add_all(tmp, managed_proxy_list);
        SMARTLIST_FOREACH(tmp, managed_proxy_t *, mp, managed_proxy_destroy(mp, 1));
        smartlist_free(tmp);
        smartlist_free(managed_proxy_list);
        managed_proxy_list = nullptr;
    }
    // managed_proxy_destroy does not count down, so the counter is reset here, and the module can
    // start again with empty lists.
    unconfigured_proxies_n = 0;
    check_if_restarts_needed = 0;
}
