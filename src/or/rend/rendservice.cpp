/*
 * Keeps the process-wide list of onion services and fills it from configuration lines or from
 * controller requests. A configuration pass gathers lines into one block at a time, each begun by
 * HiddenServiceDir, and either checks and frees the block or appends it to a fresh list that takes
 * the old one's place. After such a swap, services without a directory and the introduction points
 * of directories that stay move over, and introduction circuits of the other keys are closed. Both
 * ways in end in rend_add_service, which owns its argument whatever it returns. The list owns its
 * services, so a pointer from a look-up is good only until that service is removed or replaced by
 * a reload.
 */
#include "or/rend/rendservice.h"

#include <cstring>
#include <ctime>
#include <utility>

#include "common/address.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/describe.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/replaycache.h"

namespace
{

/* The services in configuration order; null before the first installation. */
smartlist_t *rend_service_list = nullptr;

/* Client names are at most this long and made of these characters. */
constexpr int REND_SERVICE_CLIENTNAME_MAX_LEN = 16;
constexpr const char REND_LEGAL_CLIENTNAME_CHARACTERS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-_";
/* Most clients one service may authorize: the basic descriptor has room for 512 cookies, a
 * stealth service publishes one descriptor per client. */
constexpr int REND_BASIC_AUTH_MAX_CLIENTS = 512;
constexpr int REND_STEALTH_AUTH_MAX_CLIENTS = 16;
constexpr unsigned REND_DEFAULT_INTRO_POINTS = 3;
// Both ends are allowed: 3 and 10 pass, 2 and 11 are refused. The default above equals the lower
// end.
constexpr long REND_MIN_INTRO_POINTS = 3;
constexpr long REND_MAX_INTRO_POINTS = 10;
constexpr long REND_MAX_STREAMS_LIMIT = 65535;

// Takes exactly one string argument, so fixed messages are passed through "%s". A text already in
// the slot would be overwritten and lost, which is why rend_service_parse_port_config clears the
// slot first and sets it at most once on each path.
void set_err(char **err_msg_out, const char *fmt, const char *arg)
{
    if (err_msg_out)
        mox_asprintf(err_msg_out, fmt, arg);
}

/* How a service is named in warnings: its directory, escaped, or a mark for ephemeral ones. */
const char *service_name_for_log(const rend_service_t *s)
{
    // A null directory is what marks a service as ephemeral throughout this code.
    return s->directory ? escaped(s->directory) : "[EPHEMERAL]";
}

/* A service with the defaults of a new block, owning ports (a new empty list when null). */
rend_service_t *rend_service_new_blank(smartlist_t *ports)
{
    // The zeroed record matters: directory, key, clients and node lists start null, so
    // rend_service_free can take a service at any stage of being filled in.
    auto *s = static_cast<rend_service_t *>(mox_malloc_zero(sizeof(rend_service_t)));
    s->ports = ports ? ports : smartlist_new();
    s->n_intro_points_wanted = REND_DEFAULT_INTRO_POINTS;
    s->intro_period_started = time(nullptr);
    return s;
}

/* Closes every introduction circuit (purposes 14 and 15) whose service key digest satisfies
 * doomed(digest, arg). */
void close_intro_circuits_where(int (*doomed)(const char *digest, const void *arg), const void *arg,
                                int severity)
{
    smartlist_t *all = circuit_get_global_list();
    SMARTLIST_FOREACH_BEGIN(all, circuit_t *, circ)
    {
        // The origin test must come before the cast below, which is valid for origin circuits
        // only. Circuits already marked are passed over so that none is marked twice.
        if (circ->marked_for_close || !CIRCUIT_IS_ORIGIN(circ) ||
            (circ->purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO &&
             circ->purpose != CIRCUIT_PURPOSE_S_INTRO))
            continue;
        origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(circ);
        // Without rend_data there is no digest to judge, so such a circuit stays open.
        if (!oc->rend_data || !doomed(oc->rend_data->rend_pk_digest, arg))
            continue;
        const char *where = oc->build_state && oc->build_state->chosen_exit
                                ? extend_info_describe(oc->build_state->chosen_exit)
                                : "(unknown)";
        log_fn(severity, LD_REND, "Closing intro point %s for service %s.", safe_str_client(where),
               oc->rend_data->onion_address);
        circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
    }
    SMARTLIST_FOREACH_END(circ);
}

// The test used after a reload: the list names the keys to keep. With an empty list it holds for
// every digest, so every introduction circuit that has rend_data is closed.
int digest_not_in_list(const char *digest, const void *list)
{
    return !smartlist_contains_digest(static_cast<const smartlist_t *>(list), digest);
}

// The test used when one service is removed. Both sides are DIGEST_LEN raw bytes that may contain
// zeros, so a string comparison would not do.
int digest_is(const char *digest, const void *wanted)
{
    return !memcmp(digest, wanted, DIGEST_LEN);
}

/* ---- Option lines ---- */

/* Adds the client names of one HiddenServiceAuthorizeClient value. 0, or -1 after a warning. */
int parse_client_names(rend_service_t *service, const char *names, const char *type_name)
{
    smartlist_t *list = smartlist_new();
    smartlist_split_string(list, names, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    const int before = smartlist_len(list);
    // Sorting puts equal names side by side for the step that drops repeats. "bob,alice,bob"
    // counts 3 before and 2 after, so one duplicate is logged and the clients are added as alice,
    // then bob.
    smartlist_sort_strings(list);
    smartlist_uniq_strings(list);
    if (before > smartlist_len(list))
        log_info(LD_CONFIG,
                 "HiddenServiceAuthorizeClient contains %d duplicate client name(s); "
                 "removing.",
                 before - smartlist_len(list));
    int r = 0;
    SMARTLIST_FOREACH_BEGIN(list, char *, name)
    {
        const size_t len = strlen(name);
        // One bad name ends the work. Names accepted before it stay in service->clients, and
        // read_service_lines frees them with the whole service once the -1 reaches it.
        if (r < 0)
            break;
        if (len < 1 || len > (size_t)REND_SERVICE_CLIENTNAME_MAX_LEN) {
            log_warn(LD_CONFIG,
                     "HiddenServiceAuthorizeClient contains an illegal client name: "
                     "'%s'. Length must be between 1 and %d characters.",
                     name, REND_SERVICE_CLIENTNAME_MAX_LEN);
            r = -1;
        } else if (strspn(name, REND_LEGAL_CLIENTNAME_CHARACTERS) != len) {
            // strspn gives the length of the leading run of legal characters: "bob.1" yields 3
            // against a length of 5 and is refused here.
            log_warn(LD_CONFIG,
                     "HiddenServiceAuthorizeClient contains an illegal client name: "
                     "'%s'. Valid characters are [A-Za-z0-9+_-].",
                     name);
            r = -1;
        } else {
            auto *client = static_cast<rend_authorized_client_t *>(
                mox_malloc_zero(sizeof(rend_authorized_client_t)));
            // A copy is needed because the pieces of the split list are freed below.
            client->client_name = mox_strdup(name);
            smartlist_add(service->clients, client);
            log_debug(LD_REND, "Adding client name '%s'", name);
        }
    }
    SMARTLIST_FOREACH_END(name);
    SMARTLIST_FOREACH(list, char *, cp, mox_free(cp));
    smartlist_free(list);
    if (r < 0)
        return -1;
    // Counted after repeats are gone. 17 different names are fine for basic authorization but one
    // too many for stealth.
    const int max = service->auth_type == REND_BASIC_AUTH ? REND_BASIC_AUTH_MAX_CLIENTS
                                                          : REND_STEALTH_AUTH_MAX_CLIENTS;
    if (smartlist_len(service->clients) > max) {
        log_warn(LD_CONFIG,
                 "HiddenServiceAuthorizeClient contains %d client authorization "
                 "entries, but only a maximum of %d entries is allowed for "
                 "authorization type '%s'.",
                 smartlist_len(service->clients), max, type_name);
        return -1;
    }
    return 0;
}

int parse_authorize_client(rend_service_t *service, const char *value)
{
    // auth_type doubles as the mark that such a line was seen, so a second line in the same block
    // is refused even if it names the same type.
    if (service->auth_type != REND_NO_AUTH) {
        log_warn(LD_CONFIG, "Got multiple HiddenServiceAuthorizeClient lines for a single "
                            "service.");
        return -1;
    }
    smartlist_t *type_names = smartlist_new();
    // At most two pieces, so blanks after commas stay in the second one: "basic alice, bob"
    // becomes "basic" and "alice, bob", and parse_client_names trims the blanks.
    smartlist_split_string(type_names, value, " ", SPLIT_SKIP_EMPTY, 2);
    int r = -1;
    const char *type = smartlist_len(type_names) ? (const char *)smartlist_get(type_names, 0) : "";
    if (smartlist_len(type_names) < 1) {
        log_warn(LD_BUG, "HiddenServiceAuthorizeClient has no value. This should have been "
                         "prevented when parsing the configuration.");
    } else if (strcasecmp(type, "basic") && strcasecmp(type, "stealth")) {
        log_warn(LD_CONFIG,
                 "HiddenServiceAuthorizeClient contains unrecognized auth-type '%s'. "
                 "Only 'basic' or 'stealth' are recognized.",
                 type);
    } else {
        service->auth_type = !strcasecmp(type, "basic") ? REND_BASIC_AUTH : REND_STEALTH_AUTH;
        service->clients = smartlist_new();
        if (smartlist_len(type_names) < 2) {
            log_warn(LD_CONFIG,
                     "HiddenServiceAuthorizeClient contains auth-type '%s', but no "
                     "client names.",
                     type);
            // The line itself is accepted with the warning. The client list stays empty, and
            // rend_service_refused turns away a service with authorization but no clients when it
            // is added.
            r = 0;
        } else {
            r = parse_client_names(service, (const char *)smartlist_get(type_names, 1), type);
        }
    }
    // type points into this list, so the list may go only after parse_client_names has used it for
    // its own warning.
    SMARTLIST_FOREACH(type_names, char *, cp, mox_free(cp));
    smartlist_free(type_names);
    return r;
}

/* A whole number in [min, max] for the option name, into *out. 0, or -1 after a warning. */
int parse_bounded_option(const char *name, const char *value, long min, long max,
                         const rend_service_t *service, int *out)
{
    // The flag is needed because 0 is a legal value for several options, so the number alone
    // cannot show a failure. On failure *out keeps what it had.
    int ok = 0;
    const long v = mox_parse_long(value, 10, min, max, &ok, nullptr);
    if (!ok) {
        if (min == 0 && max == 1)
            log_warn(LD_CONFIG, "%s should be 0 or 1, not %s", name, value);
        else
            log_warn(LD_CONFIG, "%s should be between %ld and %ld, not %s", name, min, max, value);
        return -1;
    }
    *out = (int)v;
    // The directory is set by now, since read_service_lines refuses option lines that come before
    // a HiddenServiceDir.
    log_info(LD_CONFIG, "%s=%d for %s", name, *out, service->directory);
    return 0;
}

/* The options that take a whole number, and where it goes. */
struct bounded_service_option_t {
    const char *name;
    long min, max;
    // A pointer to member lets one table row name the field of whichever service is being filled.
    // It fits int fields only; the number of introduction points is stored as unsigned and so has
    // its own branch in apply_service_line.
    int rend_service_t::*field;
};
constexpr bounded_service_option_t bounded_service_options[] = {
    {"HiddenServiceAllowUnknownPorts", 0, 1, &rend_service_t::allow_unknown_ports},
    {"HiddenServiceDirGroupReadable", 0, 1, &rend_service_t::dir_group_readable},
    {"HiddenServiceMaxStreams", 0, REND_MAX_STREAMS_LIMIT,
     &rend_service_t::max_streams_per_circuit},
    {"HiddenServiceMaxStreamsCloseCircuit", 0, 1, &rend_service_t::max_streams_close_circuit},
};

/* Applies one option line (other than HiddenServiceDir) to service. 0, or -1 after a warning. */
int apply_service_line(rend_service_t *service, const config_line_t *line)
{
    const char *key = line->key;
    if (!strcasecmp(key, "HiddenServicePort")) {
        char *err = nullptr;
        rend_service_port_config_t *p = rend_service_parse_port_config(line->value, " ", &err);
        if (!p) {
            // The parser can fail without a text, when the target was taken for a local socket, so
            // err may still be null here.
            if (err)
                log_warn(LD_CONFIG, "%s", err);
            mox_free(err);
            return -1;
        }
        // The option may be repeated, each line adding one port. The service owns the record from
        // here on.
        smartlist_add(service->ports, p);
        return 0;
    }
    if (!strcasecmp(key, "HiddenServiceVersion")) {
        if (strcmp(line->value, "2")) {
            log_warn(LD_CONFIG, "The only supported HiddenServiceVersion is 2.");
            return -1;
        }
        // Nothing is stored, as 2 is the only version accepted; the line is merely checked.
        return 0;
    }
    if (!strcasecmp(key, "HiddenServiceAuthorizeClient"))
        return parse_authorize_client(service, line->value);
    for (const auto &opt : bounded_service_options) {
        if (!strcasecmp(key, opt.name))
            return parse_bounded_option(opt.name, line->value, opt.min, opt.max, service,
                                        &(service->*opt.field));
    }
    if (!strcasecmp(key, "HiddenServiceNumIntroductionPoints")) {
        // Parsed into a local int because the field is unsigned. The range of 3 to 10 makes the
        // conversion below exact.
        int n = 0;
        if (parse_bounded_option("HiddenServiceNumIntroductionPoints", line->value,
                                 REND_MIN_INTRO_POINTS, REND_MAX_INTRO_POINTS, service, &n) < 0)
            return -1;
        service->n_intro_points_wanted = (unsigned)n;
        return 0;
    }
    log_warn(LD_CONFIG, "Unrecognized onion-service option %s", escaped(key));
    return -1;
}

/* A finished block: checked, then freed when validating or added when applying. 0 or -1. */
int finish_service_block(rend_service_t *service, int validate_only)
{
    /* Validating checks the directory; only applying may tighten its mode, so that a one-shot
     * command or a refused change leaves it as it found it. */
    cpd_check_t cpd = validate_only ? CPD_CHECK | CPD_KEEP_MODE : CPD_CHECK;
    // Read only now, at the end of the block, because HiddenServiceDirGroupReadable may stand on
    // any line after HiddenServiceDir.
    if (service->dir_group_readable)
        cpd |= CPD_GROUP_READ;
    // The service is used up on every path: freed after a failed check or after validation, or
    // handed to rend_add_service. Callers must not touch it afterwards.
    if (check_private_dir(service->directory, cpd) < 0) {
        rend_service_free(service);
        return -1;
    }
    if (validate_only)
        rend_service_free(service);
    else
        (void)rend_add_service(service); /* a refusal drops only this service, logged */
    return 0;
}

/* Reads every option line into services (validated, or added to rend_service_list). */
int read_service_lines(const or_options_t *options, int validate_only)
{
    rend_service_t *service = nullptr;
    for (const config_line_t *line = options->RendConfigLines; line; line = line->next) {
        if (!strcasecmp(line->key, "HiddenServiceDir")) {
            // A new directory line ends the block before it. With the lines Dir A, Port, Dir B,
            // Port, service A is finished when Dir B is read and service B after the loop.
            if (service && finish_service_block(service, validate_only) < 0)
                return -1;
            service = rend_service_new_blank(nullptr);
            service->directory = mox_strdup(line->value);
            continue;
        }
        if (!service) {
            log_warn(LD_CONFIG, "%s with no preceding HiddenServiceDir directive", line->key);
            return -1;
        }
        if (apply_service_line(service, line) < 0) {
            // Frees only the open block. Blocks finished earlier are in rend_service_list when
            // applying, and rend_config_services discards that list on failure.
            rend_service_free(service);
            return -1;
        }
    }
    // No further directory line follows the last block, so it is finished here. With no option
    // lines at all, service is null and an empty configuration counts as success.
    if (service)
        return finish_service_block(service, validate_only);
    return 0;
}

void free_service_list(smartlist_t *list)
{
    // Null reaches this from rend_service_free_all when no list was ever made.
    if (!list)
        return;
    SMARTLIST_FOREACH(list, rend_service_t *, s, rend_service_free(s));
    smartlist_free(list);
}

// Swapping instead of assigning keeps one owner for each list: the new service gets the live
// points, and the old one gets the new empty lists, which are freed with it.
void move_intro_points(rend_service_t *to, rend_service_t *from)
{
    std::swap(to->intro_nodes, from->intro_nodes);
    std::swap(to->expiring_nodes, from->expiring_nodes);
}

/* After a reload: ephemeral services and the introduction points of kept directories pass from
 * old to the new list; introduction circuits of services that went are closed. */
void carry_over_services(smartlist_t *old_list)
{
    // Holds pointers into the old services and no copies, so the closing pass at the end must run
    // before rend_config_services frees old_list.
    smartlist_t *keep_digests = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(old_list, rend_service_t *, old)
    {
        if (!old->directory) {
            smartlist_add(rend_service_list, old);
            // Taken out of the old list so that freeing that list does not free a service that
            // still runs. Ephemeral services end up behind the configured ones, in their former
            // order.
            SMARTLIST_DEL_CURRENT_KEEPORDER(old_list, old);
            smartlist_add(keep_digests, old->pk_digest);
        }
    }
    SMARTLIST_FOREACH_END(old);
    SMARTLIST_FOREACH_BEGIN(rend_service_list, rend_service_t *, s)
    {
        // The ephemeral services just appended have no directory to compare. In old_list only
        // services with a directory remain, so the strcmp below never meets a null.
        if (!s->directory)
            continue;
        SMARTLIST_FOREACH_BEGIN(old_list, rend_service_t *, old)
        {
            if (!strcmp(old->directory, s->directory)) {
                move_intro_points(s, old);
                // The old service's digest is kept because nothing in this pass fills in the new
                // one's, while the running circuits carry the old digest. Stopping at the first
                // match is enough, as rend_add_service refuses a second service for one directory.
                smartlist_add(keep_digests, old->pk_digest);
                break;
            }
        }
        SMARTLIST_FOREACH_END(old);
    }
    SMARTLIST_FOREACH_END(s);
    close_intro_circuits_where(digest_not_in_list, keep_digests, LOG_INFO);
    smartlist_free(keep_digests);
}

} // namespace

/* ---- Configuration ---- */

int rend_config_services(const or_options_t *options, int validate_only)
{
    smartlist_t *old_list = nullptr;
    if (!validate_only) {
        // rend_add_service appends to the global list, so the running one is set aside first. This
        // also keeps its duplicate test from comparing new blocks with the services they replace.
        // When validating, the list is left alone.
        old_list = rend_service_list;
        rend_service_list = smartlist_new();
    }
    if (read_service_lines(options, validate_only) < 0) {
        if (!validate_only) {
            /* A half-read configuration must not cost the services that run now. */
            free_service_list(rend_service_list);
            rend_service_list = old_list;
        }
        return -1;
    }
    // Null when validating and on the first installation, when there is nothing to carry over.
    if (old_list) {
        carry_over_services(old_list);
        free_service_list(old_list);
    }
    return 0;
}

// "80" maps port 80 to port 80 on the loopback address, "80 8080" maps it to loopback port 8080,
// and a target holding an address replaces the loopback address too. Each failure but the
// local-socket one leaves an error text.
rend_service_port_config_t *rend_service_parse_port_config(const char *string, const char *sep,
                                                           char **err_msg_out)
{
    if (err_msg_out)
        *err_msg_out = nullptr;
    smartlist_t *sl = smartlist_new();
    smartlist_split_string(sl, string, sep, SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    rend_service_port_config_t *result = nullptr;
    // Declared ahead of the first goto, because C++ does not let a jump to done skip an
    // initialisation.
    int virtport = 0, realport = 0, ok = 0;
    mox_addr_t addr;
    // The IPv4 loopback address in host order, kept as the target unless the second word gives
    // another.
    mox_addr_from_ipv4h(&addr, 0x7F000001u);
    if (smartlist_len(sl) < 1 || smartlist_len(sl) > 2) {
        set_err(err_msg_out, "%s", "Bad syntax in hidden service port configuration.");
        goto done;
    }
    virtport = (int)mox_parse_long((const char *)smartlist_get(sl, 0), 10, 1, 65535, &ok, nullptr);
    if (!ok) {
        set_err(err_msg_out, "Missing or invalid port %s in hidden service port configuration",
                escaped((const char *)smartlist_get(sl, 0)));
        goto done;
    }
    realport = virtport;
    if (smartlist_len(sl) == 2) {
        const char *target = (const char *)smartlist_get(sl, 1);
        char *unix_path = nullptr;
        // -ENOENT says that the target is no local socket path and parsing goes on; with any other
        // result the whole line is given up.
        if (config_parse_unix_port(target, &unix_path) != -ENOENT) {
            mox_free(unix_path);
            goto done; /* warned: no local sockets on this platform */
        }
        // A colon or a dot marks an address or host name; anything else must be a bare port
        // number. So "localhost:90" is looked up, while "localhost" alone is refused as a bad
        // port.
        if (strchr(target, ':') || strchr(target, '.')) {
            uint16_t p = 0;
            if (mox_addr_port_lookup(target, &addr, &p) < 0) {
                set_err(err_msg_out, "%s",
                        "Unparseable address in hidden service port configuration.");
                goto done;
            }
            // An address whose port comes back as 0 takes the virtual port: for "80" with a bare
            // address the real port is 80.
            realport = p ? p : virtport;
        } else {
            realport = (int)mox_parse_long(target, 10, 1, 65535, &ok, nullptr);
            if (!ok) {
                set_err(err_msg_out,
                        "Unparseable or out-of-range port %s in hidden service port "
                        "configuration.",
                        escaped(target));
                goto done;
            }
        }
    }
    result = static_cast<rend_service_port_config_t *>(
        mox_malloc_zero(sizeof(rend_service_port_config_t)));
    // Neither cast loses anything: both numbers lie between 1 and 65535 by now.
    result->virtual_port = (uint16_t)virtport;
    result->real_port = (uint16_t)realport;
    mox_addr_copy(&result->real_addr, &addr);
done:
    // Success and failure both come through here. result is still null unless every check above
    // passed.
    SMARTLIST_FOREACH(sl, char *, cp, mox_free(cp));
    smartlist_free(sl);
    return result;
}

void rend_service_port_config_free(rend_service_port_config_t *p)
{
    mox_free(p);
}

/* The first reason to refuse service, after a warning; null when it may run. */
static int rend_service_refused(const rend_service_t *service)
{
    const char *name = service_name_for_log(service);
    // Values from configuration lines have passed parse_bounded_option already. The two range
    // tests matter for rend_service_add_ephemeral, which hands on its caller's numbers unchecked.
    if (service->max_streams_per_circuit < 0) {
        log_warn(LD_CONFIG,
                 "Hidden service (%s) configured with negative max streams per "
                 "circuit; ignoring.",
                 name);
    } else if (service->max_streams_close_circuit < 0 || service->max_streams_close_circuit > 1) {
        log_warn(LD_CONFIG,
                 "Hidden service (%s) configured with invalid max streams handling; "
                 "ignoring.",
                 name);
    } else if (service->auth_type != REND_NO_AUTH &&
               (!service->clients || smartlist_len(service->clients) == 0)) {
        log_warn(LD_CONFIG,
                 "Hidden service (%s) with client authorization but no clients; "
                 "ignoring.",
                 name);
    } else if (!service->ports || smartlist_len(service->ports) == 0) {
        log_warn(LD_CONFIG, "Hidden service (%s) with no ports configured; ignoring.", name);
    } else {
        // 0 lets the service in, while each refusal above goes on to return 1.
        return 0;
    }
    return 1;
}

int rend_add_service(rend_service_t *service)
{
    // Both lists are made here so that every service in the list has them and move_intro_points
    // can swap them without a test.
    if (!service->intro_nodes)
        service->intro_nodes = smartlist_new();
    if (!service->expiring_nodes)
        service->expiring_nodes = smartlist_new();
    if (rend_service_refused(service)) {
        rend_service_free(service);
        return -1;
    }
    // An ephemeral service may arrive before any configuration was installed.
    if (!rend_service_list)
        rend_service_list = smartlist_new();
    if (service->directory) {
        SMARTLIST_FOREACH_BEGIN(rend_service_list, const rend_service_t *, other)
        {
            // The directory is what carry_over_services matches old and new services by, so no two
            // entries may share one.
            if (other->directory && !strcmp(other->directory, service->directory)) {
                log_warn(LD_REND,
                         "Another hidden service is already configured for directory "
                         "%s, ignoring.",
                         escaped(service->directory));
                rend_service_free(service);
                return -1;
            }
        }
        SMARTLIST_FOREACH_END(other);
    }
    smartlist_add(rend_service_list, service);
    log_debug(LD_REND, "Configuring service with directory %s",
              service->directory ? escaped(service->directory) : "[EPHEMERAL]");
    SMARTLIST_FOREACH_BEGIN(service->ports, const rend_service_port_config_t *, p)
    {
        if (p->is_unix_addr)
            log_debug(LD_REND,
                      "Service maps port %d to an AF_UNIX socket, but we have no AF_UNIX "
                      "support on this platform.  This is probably a bug.",
                      p->virtual_port);
        else
            log_debug(LD_REND, "Service maps port %d to %s", p->virtual_port,
                      fmt_addrport(&p->real_addr, p->real_port));
    }
    SMARTLIST_FOREACH_END(p);
    return 0;
}

/* ---- Ephemeral services ---- */

rend_service_add_ephemeral_status_t rend_service_add_ephemeral(crypto_pk_t *pk, smartlist_t *ports,
                                                               int max_streams_per_circuit,
                                                               int max_streams_close_circuit,
                                                               char **service_id_out)
{
    *service_id_out = nullptr;
    // Noted now but reported only after the key check: a call with neither a key nor ports returns
    // RSAE_BADPRIVKEY.
    const bool no_ports = !ports || smartlist_len(ports) == 0;
    rend_service_t *s = rend_service_new_blank(ports);
    // From here the service owns both key and ports, so freeing it is all that an error path has
    // to do.
    s->private_key = pk;
    s->max_streams_per_circuit = max_streams_per_circuit;
    s->max_streams_close_circuit = max_streams_close_circuit;
    // The digests must be derived before the collision look-ups below, which compare them.
    if (!pk || rend_service_derive_key_digests(s) < 0) {
        rend_service_free(s);
        return RSAE_BADPRIVKEY;
    }
    if (no_ports) {
        log_warn(LD_CONFIG, "At least one VIRTPORT/TARGET must be specified.");
        rend_service_free(s);
        return RSAE_BADVIRTPORT;
    }
    const char *collision = nullptr;
    // Two look-ups, because the 16 base32 characters of the id carry 80 bits against the digest's
    // 160: different digests could still share an id.
    if (rend_service_get_by_pk_digest(s->pk_digest))
        collision = "Onion Service private key collides with an existing service.";
    else if (rend_service_get_by_service_id(s->service_id))
        collision = "Onion Service id collides with an existing service.";
    if (collision) {
        log_warn(LD_CONFIG, "%s", collision);
        rend_service_free(s);
        return RSAE_ADDREXISTS;
    }
    char *id = mox_strdup(s->service_id);
    if (rend_add_service(s) < 0) {
        // rend_add_service has freed s already, so only the copied id is left to release. A
        // max_streams_close_circuit of 2, for instance, ends here as RSAE_INTERNAL.
        mox_free(id);
        return RSAE_INTERNAL;
    }
    log_debug(LD_CONFIG, "Added ephemeral Onion Service: %s", id);
    *service_id_out = id;
    return RSAE_OKAY;
}

int rend_service_del_ephemeral(const char *service_id)
{
    if (!rend_valid_service_id(service_id)) {
        log_warn(LD_CONFIG, "Requested malformed Onion Service id for removal.");
        return -1;
    }
    rend_service_t *s = rend_service_get_by_service_id(service_id);
    if (!s) {
        log_warn(LD_CONFIG, "Requested non-existent Onion Service id for removal.");
        return -1;
    }
    if (s->directory) {
        log_warn(LD_CONFIG, "Requested non-ephemeral Onion Service for removal.");
        return -1;
    }
    // Must come before the service is freed, because the digest is passed as a pointer into it.
    close_intro_circuits_where(digest_is, s->pk_digest, LOG_DEBUG);
    smartlist_del_keeporder(rend_service_list, smartlist_pos(rend_service_list, s));
    rend_service_free(s);
    // service_id is read after s is gone, so callers must pass a string of their own and not
    // s->service_id.
    log_debug(LD_CONFIG, "Removed ephemeral Onion Service: %s", service_id);
    return 0;
}

/* ---- Look-ups ---- */

rend_service_t *rend_service_get_by_pk_digest(const char *digest)
{
    if (!rend_service_list || !digest)
        return nullptr;
    SMARTLIST_FOREACH(rend_service_list, rend_service_t *, s,
                      if (!memcmp(s->pk_digest, digest, DIGEST_LEN)) return s;);
    return nullptr;
}

rend_service_t *rend_service_get_by_service_id(const char *id)
{
    // The length test also makes sure that memcmp has all 16 characters of id to read.
    if (!rend_service_list || !id || strlen(id) != REND_SERVICE_ID_LEN_BASE32)
        return nullptr;
    SMARTLIST_FOREACH(rend_service_list, rend_service_t *, s,
                      if (!memcmp(s->service_id, id, REND_SERVICE_ID_LEN_BASE32)) return s;);
    return nullptr;
}

// An applied configuration replaces the list object itself, so the pointer must not be kept across
// rend_config_services.
smartlist_t *rend_service_list_get(void)
{
    return rend_service_list;
}

int num_rend_services(void)
{
    return rend_service_list ? smartlist_len(rend_service_list) : 0;
}

/* ---- Freeing ---- */

static void free_intro_list(smartlist_t *list)
{
    // A service freed before rend_add_service saw it, such as a validated block, has no node lists
    // yet.
    if (!list)
        return;
    SMARTLIST_FOREACH(list, rend_intro_point_t *, ip, rend_intro_point_free(ip));
    smartlist_free(list);
}

void rend_service_free(rend_service_t *service)
{
    if (!service)
        return;
    mox_free(service->directory);
    if (service->ports) {
        SMARTLIST_FOREACH(service->ports, rend_service_port_config_t *, p,
                          rend_service_port_config_free(p));
        smartlist_free(service->ports);
    }
    if (service->clients) {
        SMARTLIST_FOREACH(service->clients, rend_authorized_client_t *, c,
                          rend_authorized_client_free(c));
        smartlist_free(service->clients);
    }
    crypto_pk_free(service->private_key);
    free_intro_list(service->intro_nodes);
    free_intro_list(service->expiring_nodes);
    rend_service_descriptor_free(service->desc);
    replaycache_free(service->accepted_intro_dh_parts);
    // Wiped last: the wipe clears the member pointers too, and doing it earlier would leak what
    // they point to.
    memwipe(service, 0, sizeof(*service));
    mox_free(service);
}

void rend_service_free_all(void)
{
    free_service_list(rend_service_list);
    // With the pointer cleared, later look-ups find nothing and a second call does nothing.
    rend_service_list = nullptr;
}
