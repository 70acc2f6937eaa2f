/*
 * Takes a client application's stream from its request to a refusal, an immediate answer or a wait
 * for a circuit. The SOCKS and NATD readers fill in socks_request and meet in
 * connection_ap_rewrite_and_attach_if_allowed, which either parks the stream for the controller or
 * starts the rewrite at once. The rewrite phase passes the address through the address map and
 * notes its outcome in a rewrite_result_t; the decision phase then cuts off a ".exit" or ".onion"
 * suffix, applies the checks and attaches the stream or lists it as pending. Onion-service and
 * usage-history calls go through one shared hook table whose members may be null. A step that
 * returns -1 for a stream has already marked it for closing, while decide_exit_hostname and
 * decide_address_family return a reason that their caller closes with.
 */
#define CONNECTION_AP_PRIVATE
#include "or/stream/connection_ap.h"

#include <cstring>
#include <limits>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuituse.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/proto_socks.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerset.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/connection_ap_reply.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

// Two separate limiters, so that repeated refusals on transparent listeners do not use up the
// warning meant for SOCKS listeners, or the other way round.
ratelim_t connection_ap_transparent_private_ratelim = RATELIM_INIT(300);
ratelim_t connection_ap_socks_private_ratelim = RATELIM_INIT(300);

// Zero-initialised, so every hook in it is null. As ap_hooks points here by default, callers test
// only the member they need and never the table pointer.
static const connection_ap_hooks_t no_hooks = {};
static const connection_ap_hooks_t *ap_hooks = &no_hooks;

void connection_ap_set_hooks(const connection_ap_hooks_t *hooks)
{
    // Only the pointer is kept, so the table must stay valid until another one, or null, is set.
    ap_hooks = hooks ? hooks : &no_hooks;
}

static void note_used_port(time_t now, uint16_t port)
{
    if (ap_hooks->rep_hist_note_used_port)
        ap_hooks->rep_hist_note_used_port(now, port);
}

static void note_used_resolve(time_t now)
{
    if (ap_hooks->rep_hist_note_used_resolve)
        ap_hooks->rep_hist_note_used_resolve(now);
}

// Tests only the shape: exact length and lower-case base32 letters. An upper-case id fails, which
// is why the address has to be lower-cased before it gets here.
int connection_ap_service_id_looks_valid(const char *query)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    if (strlen(query) != REND_SERVICE_ID_LEN_BASE32)
        return 0;
    // strspn counts the leading characters found in the alphabet; when that equals the full
    // length, no other character occurs.
    return strspn(query, alphabet) == REND_SERVICE_ID_LEN_BASE32;
}

// An installed hook has the last word; the shape test is only the fallback without one.
static int service_id_is_valid(const char *query)
{
    if (ap_hooks->rend_valid_service_id)
        return ap_hooks->rend_valid_service_id(query);
    return connection_ap_service_id_looks_valid(query);
}

static bool is_resolve_command(uint8_t command)
{
    return command == SOCKS_CMD_RESOLVE || command == SOCKS_CMD_RESOLVE_PTR;
}

/* The family of an IP literal, or -1 for anything else. */
static int address_literal_family(const char *address, mox_addr_t *addr_out)
{
    // Parsed into a local first, so addr_out is left untouched when address is no literal.
    mox_addr_t addr;
    const int family = mox_addr_parse(&addr, address);
    if (family < 0)
        return -1;
    if (addr_out)
        *addr_out = addr;
    return family;
}

static void report_bad_hostname(const char *address)
{
    control_event_client_status(LOG_WARN, "SOCKS_BAD_HOSTNAME HOSTNAME=%s", escaped(address));
}

/* ---- Reading the requests ---- */

int connection_ap_handshake_process_socks(entry_connection_t *entry_conn)
{
    connection_t *conn = ENTRY_TO_CONN(entry_conn);
    socks_request_t *req = entry_conn->socks_request;
    const or_options_t *options = get_options();

    log_debug(LD_APP, "entered.");
    const int sockshere =
        fetch_from_buf_socks(conn->inbuf, req, options->TestSocks, options->SafeSocks);
    // The parser can leave bytes to send in the middle of a handshake as well as with a refusal,
    // so they go out before the result is looked at. Clearing replylen keeps the next call from
    // sending them again.
    if (req->replylen) {
        connection_write_to_buf(req->reply, req->replylen, conn);
        req->replylen = 0;
        if (sockshere == SOCKS_RESULT_REFUSED) {
            /* The parser's own refusal was the answer. */
            req->has_finished = 1;
            // The flag records that the application already has its answer, so that closing does
            // not produce a second one.
            connection_mark_unattached_ap(entry_conn,
                                          END_STREAM_REASON_SOCKSPROTOCOL |
                                              END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
            return -1;
        }
    }
    // Returning 0 leaves the stream open, and the handshake goes on when more bytes have come in.
    if (sockshere == SOCKS_RESULT_MORE) {
        log_debug(LD_APP, "socks handshake not all here yet.");
        return 0;
    }
    // Reached only when the parser refused without leaving a reply of its own, so a general
    // failure answer is sent here before closing.
    if (sockshere == SOCKS_RESULT_REFUSED) {
        log_warn(LD_APP, "Fetching socks handshake failed. Closing.");
        connection_ap_handshake_socks_reply(entry_conn, nullptr, 0,
                                            END_STREAM_REASON_SOCKSPROTOCOL);
        connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_SOCKSPROTOCOL |
                                                      END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
        return -1;
    }

    // Sent before the rewrite, so the event still carries the address as the application gave it.
    control_event_stream_status(entry_conn,
                                is_resolve_command(req->command) ? STREAM_EVENT_NEW_RESOLVE
                                                                 : STREAM_EVENT_NEW,
                                0);
    return connection_ap_rewrite_and_attach_if_allowed(entry_conn, nullptr, nullptr) < 0 ? -1 : 0;
}

/* Takes "[DEST address port" from a NATD line into the request; false when ill-formed, after
 * the warning. */
static bool natd_parse_dest(const char *line, socks_request_t *req)
{
    static const char prefix[] = "[DEST ";
    if (strcmpstart(line, prefix)) {
        log_warn(LD_APP, "NATD handshake was ill-formed; closing. The client said: %s",
                 escaped(line));
        return false;
    }
    const char *addr = line + strlen(prefix);
    const char *blank = strchr(addr, ' ');
    if (!blank) {
        log_warn(LD_APP, "NATD handshake was ill-formed; closing. The client said: %s",
                 escaped(line));
        return false;
    }
    const size_t addrlen = (size_t)(blank - addr);
    const char *port_text = blank + 1;
    int ok = 0;
    char *after = nullptr;
    // The range 1 to 65535 refuses port 0 and makes the later cast to uint16_t lossless.
    const long port = mox_parse_long(port_text, 10, 1, 65535, &ok, &after);
    if (!ok) {
        log_warn(LD_APP, "NATD handshake failed; port %s is ill-formed or out of range.",
                 escaped(port_text));
        return false;
    }
    const size_t room = sizeof(req->address);
    strlcpy(req->address, addr, addrlen + 1 < room ? addrlen + 1 : room);
    req->port = (uint16_t)port;
    return true;
}

// Reads the one request line of a NATD client and fills in the fields that a SOCKS handshake would
// have set, so that both kinds of stream share all later steps. Returns 0 both when the line is
// still incomplete and when the stream was taken on.
int connection_ap_process_natd(entry_connection_t *entry_conn)
{
    connection_t *conn = ENTRY_TO_CONN(entry_conn);
    socks_request_t *req = entry_conn->socks_request;
    /* A request line may hold 29 bytes with its line feed; the line reader wants one byte of
     * room beyond the line, its line feed and the NUL. */
    char line[31];
    size_t len = sizeof(line);

    log_debug(LD_APP, "entered.");
    const int r = connection_fetch_from_buf_line(conn, line, &len);
    if (r == 0)
        return 0;
    // A negative result means that the line does not fit in the buffer; waiting for more bytes
    // could not help, so the stream is closed.
    if (r < 0) {
        log_warn(LD_APP, "NATD handshake failed (DEST too long). Closing");
        connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_INVALID_NATD_REQ);
        return -1;
    }
    if (!natd_parse_dest(line, req)) {
        connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_INVALID_NATD_REQ);
        return -1;
    }

    /* A NATD application expects no answer. */
    req->has_finished = 1;
    // The line carries no command. It has to be set here because the rewrite and decision phases
    // branch on it.
    req->command = SOCKS_CMD_CONNECT;
    control_event_stream_status(entry_conn, STREAM_EVENT_NEW, 0);
    conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
    return connection_ap_rewrite_and_attach_if_allowed(entry_conn, nullptr, nullptr) < 0 ? -1 : 0;
}

int connection_ap_process_transparent(entry_connection_t *conn)
{
    socks_request_t *req = conn->socks_request;
    req->command = SOCKS_CMD_CONNECT;
    // The application on a transparent port speaks no SOCKS, so no reply is owed to it.
    req->has_finished = 1;
    /* This build knows no way to ask the system for the original destination. */
    log_warn(LD_BUG, "Called connection_ap_get_original_destination, but no transparent proxy "
                     "method was configured.");
    log_warn(LD_APP, "Fetching original destination failed. Closing.");
    connection_mark_unattached_ap(conn, END_STREAM_REASON_CANT_FETCH_ORIG_DEST);
    return -1;
}

int connection_ap_rewrite_and_attach_if_allowed(entry_connection_t *conn, origin_circuit_t *circ,
                                                crypt_path_t *cpath)
{
    if (!get_options()->LeaveStreamsUnattached)
        return connection_ap_handshake_rewrite_and_attach(conn, circ, cpath);

    connection_t *base = ENTRY_TO_CONN(conn);
    if (base->state == AP_CONN_STATE_CIRCUIT_WAIT) {
        log_warn(LD_BUG, "At %s:%d: %p was unexpectedly in circuit_wait.", __FILE__, __LINE__,
                 (void *)conn);
        connection_ap_mark_as_non_pending_circuit(conn);
    }
    // Neither the rewrite nor the checks have run for a stream parked here, and circ and cpath are
    // not used on this path. The address is still the one in the request.
    base->state = AP_CONN_STATE_CONTROLLER_WAIT;
    return 0;
}

/* ---- The suffixes of a name ---- */

hostname_type_t parse_extended_hostname(char *address)
{
    // Only the last label decides the type: "example.com.relay.exit" becomes "example.com.relay"
    // with EXIT_HOSTNAME, and decide_exit_hostname splits off the relay later. The comparisons are
    // case-sensitive and rely on the address being lower-case.
    char *s = strrchr(address, '.');
    if (!s)
        return NORMAL_HOSTNAME;
    if (!strcmp(s + 1, "exit")) {
        *s = '\0';
        return EXIT_HOSTNAME;
    }
    if (strcmp(s + 1, "onion"))
        return NORMAL_HOSTNAME;

    *s = '\0';
    char *q = strrchr(address, '.');
    bool ok = q != address; /* a remainder that begins with its last dot names no service */
    const char *id = q ? q + 1 : address;
    // The length is checked before the validity test, so a hook is never handed an id longer than
    // a service id can be.
    if (ok && strlen(id) <= REND_SERVICE_ID_LEN_BASE32 && service_id_is_valid(id)) {
        if (q)
            memmove(address, id, strlen(id) + 1);
        return ONION_HOSTNAME;
    }
    *s = '.';
    // The dot was put back first, so this message and the caller's report show the name with its
    // suffix.
    log_warn(LD_APP, "Invalid onion hostname %s; rejecting", safe_str_client(address));
    return BAD_HOSTNAME;
}

int consider_plaintext_ports(entry_connection_t *conn, uint16_t port)
{
    const or_options_t *options = get_options();
    const int reject = smartlist_contains_int_as_string(options->RejectPlaintextPorts, port);

    // The two lists are independent. A port in both gets the warning with " Closing." and
    // RESULT=REJECT; a port only in RejectPlaintextPorts is closed with just the info line below;
    // a port only in WarnPlaintextPorts goes on.
    if (smartlist_contains_int_as_string(options->WarnPlaintextPorts, port)) {
        log_warn(LD_APP,
                 "Application request to port %d: this port is commonly used for unencrypted "
                 "protocols. Please make sure you don't send anything you would mind the rest "
                 "of the Internet reading!%s",
                 port, reject ? " Closing." : "");
        control_event_client_status(LOG_WARN, "DANGEROUS_PORT PORT=%d RESULT=%s", port,
                                    reject ? "REJECT" : "WARN");
    }
    if (reject) {
        log_info(LD_APP, "Port %d listed in RejectPlaintextPorts. Closing.", port);
        connection_mark_unattached_ap(conn, END_STREAM_REASON_ENTRYPOLICY);
        return -1;
    }
    return 0;
}

/* ---- The rewrite phase ---- */

struct rewrite_result_t {
    // The lower-cased name before any mapping. Answers sent from here use it to name what the
    // application asked about.
    char orig_address[MAX_SOCKS_ADDR_LEN];
    // Set as soon as a RESOLVE qualifies for a virtual address, even when none could be handed
    // out. It ends the rewrite early, before the second pass.
    int automap;
    // The source that first added ".exit", or ADDRMAPSRC_NONE when no mapping did.
    // decide_exit_hostname uses it to tell which rule applies.
    addressmap_entry_source_t exit_source;
    time_t map_expires;
    // Holds flag bits besides the reason itself, and means something only when should_close is
    // set.
    int end_reason;
    int should_close;
};

// Only notes the refusal; the stream is closed once, in
// connection_ap_handshake_rewrite_and_attach. A helper that calls this must not rewrite the
// address any further.
static void rewrite_refuse(rewrite_result_t *out, int end_reason)
{
    out->should_close = 1;
    out->end_reason = end_reason;
}

/* The kind of virtual address an automapped RESOLVE gets. */
static int automap_address_type(const entry_connection_t *conn)
{
    const entry_port_cfg_t *cfg = &conn->entry_cfg;
    // Comes before the port's preferences because a SOCKS 4 reply has no room for an IPv6 address.
    if (conn->socks_request->socks_version == 4)
        return VIRTADDR_TYPE_IPV4;
    // prefer_ipv6 counts only when the port carries IPv6 traffic: with IPv4 on, IPv6 off and
    // prefer_ipv6 set, the result is still IPv4. prefer_ipv6_virtaddr gives IPv6 by itself.
    if (!cfg->ipv4_traffic || (cfg->ipv6_traffic && cfg->prefer_ipv6) ||
        cfg->prefer_ipv6_virtaddr)
        return VIRTADDR_TYPE_IPV6;
    return VIRTADDR_TYPE_IPV4;
}

/* Configured and controller mappings, then the automatic virtual address of a RESOLVE. */
static void rewrite_mapaddress_and_automap(entry_connection_t *conn, rewrite_result_t *out)
{
    socks_request_t *req = conn->socks_request;
    const or_options_t *options = get_options();

    // This pass follows only configured and controller mappings, so the automap test below sees
    // the name they lead to and not the one the application typed.
    if (addressmap_rewrite(req->address, sizeof(req->address), AMR_FLAG_USE_MAPADDRESS,
                           &out->map_expires, &out->exit_source))
        control_event_stream_status(conn, STREAM_EVENT_REMAP, 1);

    // A CONNECT never creates a virtual address, and a name already mapped to a literal needs
    // none.
    if (req->command != SOCKS_CMD_RESOLVE || address_literal_family(req->address, nullptr) >= 0 ||
        !options->AutomapHostsOnResolve ||
        !addressmap_address_should_automap(req->address, options))
        return;
    out->automap = 1;
    // The table maps the virtual address back to the name. When the application later connects to
    // that address, rewrite_automap_and_cached turns it into the name again. The duplicated string
    // belongs to the table from here on.
    const char *virt = addressmap_register_virtual_address(automap_address_type(conn),
                                                           mox_strdup(req->address));
    if (!virt) {
        log_warn(LD_APP, "Unable to automap address %s", escaped_safe_str_client(req->address));
        rewrite_refuse(out, END_STREAM_REASON_INTERNAL);
        return;
    }
    log_info(LD_APP, "Automapping %s to %s", escaped_safe_str_client(req->address),
             safe_str_client(virt));
    // virt is borrowed from the table, hence the copy. The request now holds a literal, which
    // decide_by_command answers without a circuit.
    strlcpy(req->address, virt, sizeof(req->address));
}

// Each address family is allowed separately by the listener's settings, so two ports can treat the
// same cached answer differently.
static unsigned cached_answer_flags(const entry_connection_t *conn)
{
    unsigned flags = 0;
    if (conn->entry_cfg.use_cached_ipv4_answers)
        flags |= AMR_FLAG_USE_IPV4_DNS;
    if (conn->entry_cfg.use_cached_ipv6_answers)
        flags |= AMR_FLAG_USE_IPV6_DNS;
    return flags;
}

/* A reverse lookup: a cached answer, or the refusal of an internal address. */
static void rewrite_reverse(entry_connection_t *conn, rewrite_result_t *out)
{
    socks_request_t *req = conn->socks_request;
    if (addressmap_rewrite_reverse(req->address, sizeof(req->address), cached_answer_flags(conn),
                                   &out->map_expires)) {
        char name[MAX_SOCKS_ADDR_LEN];
        // req->address holds the answer at this point and is overwritten on the next line, so the
        // host name is saved first.
        strlcpy(name, req->address, sizeof(name));
        mox_snprintf(req->address, sizeof(req->address), "REVERSE[%s]", out->orig_address);
        connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_HOSTNAME, strlen(name),
                                               reinterpret_cast<const uint8_t *>(name), -1);
        // This is a success: the reason DONE ends the stream, and the caller turns it into a
        // return value of 0.
        rewrite_refuse(out, END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
        return;
    }
    mox_addr_t addr;
    // Comes after the cache lookup, so a cached answer for an internal address is still given;
    // only a lookup that would have to go to an exit is refused.
    if (get_options()->ClientDNSRejectInternalAddresses &&
        mox_addr_parse_PTR_name(&addr, req->address, AF_UNSPEC, 1) == 1 &&
        mox_addr_is_internal(&addr, 0)) {
        connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0, nullptr, -1);
        rewrite_refuse(out, END_STREAM_REASON_SOCKSPROTOCOL |
                                END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
    }
}

/* The second rewrite: automatic and tracked-exit mappings and cached DNS answers. */
static void rewrite_automap_and_cached(entry_connection_t *conn, rewrite_result_t *out)
{
    socks_request_t *req = conn->socks_request;
    addressmap_entry_source_t exit_source = ADDRMAPSRC_NONE;
    // AMR_FLAG_USE_MAPADDRESS is left out, so a name or address found in this pass is not sent
    // through the configured and controller mappings again.
    const unsigned flags = AMR_FLAG_USE_AUTOMAP | AMR_FLAG_USE_TRACKEXIT | cached_answer_flags(conn);
    if (addressmap_rewrite(req->address, sizeof(req->address), flags, &out->map_expires,
                           &exit_source))
        control_event_stream_status(conn, STREAM_EVENT_REMAP, 1);
    // If the first pass already added ".exit", its source stands, since that mapping chose the
    // exit.
    if (out->exit_source == ADDRMAPSRC_NONE)
        out->exit_source = exit_source;
}

static void connection_ap_handshake_rewrite(entry_connection_t *conn, rewrite_result_t *out)
{
    socks_request_t *req = conn->socks_request;
    const or_options_t *options = get_options();

    // Has to come first: the suffix comparisons and the service id test further on accept only
    // lower case.
    mox_strlower(req->address);
    strlcpy(out->orig_address, req->address, sizeof(out->orig_address));
    log_debug(LD_APP, "Client asked for %s:%d", safe_str_client(req->address), req->port);

    // Tested before any mapping, so it catches only a ".exit" that is in the request itself. One
    // added by a mapping is judged by its source in decide_exit_hostname.
    if (!strcmpend(req->address, ".exit") && !options->AllowDotExit) {
        log_warn(LD_APP, "The  \".exit\" notation is disabled in Mox due to security risks. "
                         "Set AllowDotExit in your moxrc to enable it (at your own risk).");
        report_bad_hostname(req->address);
        rewrite_refuse(out, END_STREAM_REASON_MOXPROTOCOL);
        return;
    }
    // Set only once, so another pass over an address that was already rewritten does not replace
    // the first name.
    if (!conn->original_dest_address)
        conn->original_dest_address = mox_strdup(req->address);

    if (req->command == SOCKS_CMD_RESOLVE_PTR) {
        rewrite_reverse(conn, out);
    } else {
        rewrite_mapaddress_and_automap(conn, out);
        // Has to skip the virtual range check below, which would refuse the address just handed
        // out. When no address was left, should_close is already set and the caller closes the
        // stream.
        if (out->automap)
            return;
        if (!out->should_close)
            rewrite_automap_and_cached(conn, out);
    }
    if (out->should_close)
        return;

    /* Also for reverse lookups: an address of our own virtual range that maps to nothing must
     * not be asked of an exit. */
    if (address_is_in_virtual_range(req->address)) {
        log_warn(LD_APP, "Missing mapping for virtual address '%s'. Refusing.",
                 safe_str_client(req->address));
        rewrite_refuse(out, END_STREAM_REASON_INTERNAL);
    }
}

/* ---- The decision phase ---- */

/* The exit named by a ".exit" name (the suffix is already cut off). 0 to go on, or the end
 * reason of a refusal. */
static int decide_exit_hostname(entry_connection_t *conn, const rewrite_result_t *rr)
{
    socks_request_t *req = conn->socks_request;
    const or_options_t *options = get_options();
    const routerset_t *excluded =
        options->StrictNodes ? options->ExcludeExitNodesUnion_ : options->ExcludeExitNodes;

    // An automatic mapping made while AllowDotExit was on can still be in the table after the
    // option is turned off.
    if (rr->exit_source == ADDRMAPSRC_AUTOMAP && !options->AllowDotExit) {
        log_warn(LD_APP, "Stale automapped address for '%s.exit', with AllowDotExit disabled. "
                         "Refusing.",
                 safe_str_client(req->address));
        report_bad_hostname(req->address);
        return END_STREAM_REASON_MOXPROTOCOL;
    }
    // A DNS answer must never choose the exit, and a ".exit" from the request was already refused
    // in the rewrite when AllowDotExit is off. The sources CONTROLLER, ZOVOR and TRACKEXIT pass
    // here whatever that option says.
    if (rr->exit_source == ADDRMAPSRC_DNS ||
        (rr->exit_source == ADDRMAPSRC_NONE && !options->AllowDotExit)) {
        log_warn(LD_BUG, "Address '%s.exit', with impossible source for the .exit part. Refusing.",
                 safe_str_client(req->address));
        report_bad_hostname(req->address);
        return END_STREAM_REASON_MOXPROTOCOL;
    }

    const node_t *node = nullptr;
    mox_free(conn->chosen_exit_name);
    // The last dot divides host and exit: "example.com.relay" gives the exit "relay" and leaves
    // "example.com" as the address to connect to.
    char *dot = strrchr(req->address, '.');
    if (dot) {
        // A name such as "example.com..exit" arrives here as "example.com.", with an empty exit
        // name.
        if (dot[1] == '\0') {
            log_warn(LD_APP, "Malformed exit address '%s.exit'. Refusing.",
                     safe_str_client(req->address));
            report_bad_hostname(req->address);
            return END_STREAM_REASON_MOXPROTOCOL;
        }
        conn->chosen_exit_name = mox_strdup(dot + 1);
        node = node_get_by_nickname(conn->chosen_exit_name, 1);
        // Only a pin from TrackHostExits sets the retry count; for other sources the field keeps
        // its value.
        if (rr->exit_source == ADDRMAPSRC_TRACKEXIT)
            conn->chosen_exit_retries = 5;
        *dot = '\0';
    } else {
        conn->chosen_exit_name = mox_strdup(req->address);
        node = node_get_by_nickname(conn->chosen_exit_name, 1);
        /* Only the exit is named: the stream goes to the relay itself. */
        if (node)
            node_get_address_string(node, req->address, sizeof(req->address));
    }

    if (!node) {
        log_warn(LD_APP, "Unrecognized relay in exit address '%s.exit'. Refusing.",
                 safe_str_client(req->address));
        return END_STREAM_REASON_MOXPROTOCOL;
    }
    // Checked even though the exit was named explicitly: naming a relay does not override the
    // exclusion list picked by StrictNodes.
    if (routerset_contains_node(excluded, node)) {
        log_warn(LD_APP, "Excluded relay in exit address '%s.exit'. Refusing.",
                 safe_str_client(req->address));
        return END_STREAM_REASON_MOXPROTOCOL;
    }
    return 0;
}

/* An onion-service request: wait for the descriptor, or for a circuit when it is here. */
static int decide_onion_hostname(entry_connection_t *conn, origin_circuit_t *circ, time_t now)
{
    socks_request_t *req = conn->socks_request;
    edge_connection_t *edge = ENTRY_TO_EDGE_CONN(conn);

    // An onion service has no IP address to report, so the error answer is sent here and the
    // closing reason carries the already-replied flag.
    if (is_resolve_command(req->command)) {
        log_warn(LD_APP, "Resolve requests to hidden services not allowed. Failing.");
        connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0, nullptr, -1);
        connection_mark_unattached_ap(conn, END_STREAM_REASON_SOCKSPROTOCOL |
                                                END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
        return -1;
    }
    if (circ) {
        log_warn(LD_CONTROL, "Attachstream to a circuit is not supported for .onion addresses "
                             "currently. Failing.");
        connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
        return -1;
    }

    const char *cookie = nullptr;
    int auth_type = 0;
    if (ap_hooks->rend_client_lookup_service_authorization &&
        ap_hooks->rend_client_lookup_service_authorization(req->address, &cookie, &auth_type)) {
        log_info(LD_REND, "Using previously configured client authorization for hidden service "
                          "request.");
    } else {
        // Reset, so that nothing a failed lookup may have left in the two outputs goes into the
        // rendezvous data.
        cookie = nullptr;
        auth_type = 0;
    }
    if (ap_hooks->rend_data_client_create) {
        // A stream can get here with data from an earlier pass, which is freed before the new data
        // takes its place.
        rend_data_free(edge->rend_data);
        edge->rend_data =
            ap_hooks->rend_data_client_create(req->address, nullptr, cookie, auth_type);
    }
    if (!edge->rend_data) {
        /* The caller takes -1 for a closed stream, so close it here and answer once. */
        connection_mark_unattached_ap(conn, END_STREAM_REASON_INTERNAL);
        return -1;
    }

    log_info(LD_REND, "Got a hidden service request for ID '%s'", safe_str_client(req->address));
    rend_cache_entry_t *entry = nullptr;
    // Without a lookup hook the result is -2, the one negative value handled as "not cached"; it
    // leads on to the fetch below and not to a refusal.
    const int r = ap_hooks->rend_cache_lookup_entry
                      ? ap_hooks->rend_cache_lookup_entry(req->address, -1, &entry)
                      : -2;
    if (r == -22) {
        log_warn(LD_BUG, "Invalid service name '%s'", safe_str_client(req->address));
        connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
        return -1;
    }
    if (r < 0 && r != -2) {
        log_warn(LD_BUG, "Unknown cache lookup error %d", r);
        connection_mark_unattached_ap(conn, END_STREAM_REASON_INTERNAL);
        return -1;
    }
    if (r < 0)
        entry = nullptr;

    if (ap_hooks->rep_hist_note_used_internal)
        ap_hooks->rep_hist_note_used_internal(now, 0, 1);
    // A cached descriptor without a usable introduction point is treated like a missing one, so
    // the stream waits for a fresh fetch.
    if (entry && ap_hooks->rend_client_any_intro_points_usable &&
        ap_hooks->rend_client_any_intro_points_usable(entry)) {
        ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_CIRCUIT_WAIT;
        log_info(LD_REND, "Descriptor is here. Great.");
        connection_ap_mark_as_pending_circuit(conn);
        return 0;
    }
    // While the descriptor is missing the stream must stay off the pending list, or it could be
    // considered for a circuit that it cannot use yet.
    connection_ap_mark_as_non_pending_circuit(conn);
    ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_RENDDESC_WAIT;
    log_info(LD_REND, "Unknown descriptor %s. Fetching.", safe_str_client(req->address));
    if (ap_hooks->rend_client_refetch_v2_renddesc)
        ap_hooks->rend_client_refetch_v2_renddesc(edge->rend_data);
    return 0;
}

/* Whether a CONNECT goes to this host or a private network; warns (rate-limited) when so. */
static bool refuse_private_destination(entry_connection_t *conn, time_t now)
{
    const char *address = conn->socks_request->address;
    mox_addr_t addr;
    // addr is read only after the literal parsed, which the order of the && guarantees. A host
    // name that is not local passes, as its address is not known here.
    const bool private_dest =
        mox_addr_hostname_is_local(address) ||
        (address_literal_family(address, &addr) >= 0 && mox_addr_is_internal(&addr, 0));
    if (!private_dest)
        return false;

    ratelim_t *lim = conn->is_transparent_ap ? &connection_ap_transparent_private_ratelim
                                             : &connection_ap_socks_private_ratelim;
    // Null means that the message is held back this time; the request is refused all the same. A
    // non-null note is owned here and freed after use.
    char *note = rate_limit_log(lim, now);
    if (note) {
        if (conn->is_transparent_ap)
            log_warn(LD_NET, "Rejecting request for anonymous connection to private address %s "
                             "on a TransPort or NATDPort.  Possible loop in your NAT rules?%s",
                     safe_str_client(address), note);
        else
            log_warn(LD_NET, "Rejecting SOCKS request for anonymous connection to private "
                             "address %s.%s",
                     safe_str_client(address), note);
        mox_free(note);
    }
    return true;
}

/* An IP literal fixes the stream's family. 0 to go on, or the end reason of a refusal. */
static int decide_address_family(entry_connection_t *conn)
{
    // These settings are the stream's own, so clearing a family below narrows this stream and not
    // the listener.
    entry_port_cfg_t *cfg = &conn->entry_cfg;
    const bool socks4 = conn->socks_request->socks_version == 4;
    const int family = address_literal_family(conn->socks_request->address, nullptr);
    bool refused = false;
    // An IPv4 literal on a port with IPv4 traffic clears ipv6_traffic, and an IPv6 literal does
    // the reverse. A host name leaves both as they are, except under SOCKS 4.
    if (family == AF_INET) {
        refused = !cfg->ipv4_traffic;
        if (!refused)
            cfg->ipv6_traffic = 0;
    } else if (family == AF_INET6) {
        refused = !cfg->ipv6_traffic || socks4;
        if (!refused)
            cfg->ipv4_traffic = 0;
    }
    if (refused) {
        // The SOCKS 4 message appears only when the port itself would have carried IPv6; otherwise
        // the listener's setting is given as the cause.
        if (family == AF_INET6 && socks4 && cfg->ipv6_traffic)
            log_warn(LD_NET, "Rejecting SOCKS4 request for an IPv6 address.");
        else
            log_warn(LD_NET, "Rejecting SOCKS request for an IP address family that this "
                             "listener does not support.");
        return END_STREAM_REASON_ENTRYPOLICY;
    }
    // For a host name this rules out an IPv6 destination, which a SOCKS 4 client has no means to
    // handle.
    if (socks4)
        cfg->ipv6_traffic = 0;
    return 0;
}

/* A CONNECT's own rules. 0 to go on, -1 after closing the stream. */
static int decide_connect(entry_connection_t *conn, origin_circuit_t *circ, time_t now)
{
    socks_request_t *req = conn->socks_request;

    if (req->port == 0) {
        log_notice(LD_APP, "Application asked to connect to port 0. Refusing.");
        connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
        return -1;
    }
    // The test is skipped for directory streams, for a named exit and for a circuit given by the
    // caller. refuse_private_destination stands last because it logs, so exempt streams cause no
    // warning.
    if (get_options()->ClientRejectInternalAddresses && !conn->use_begindir &&
        !conn->chosen_exit_name && !circ && refuse_private_destination(conn, now)) {
        connection_mark_unattached_ap(conn, END_STREAM_REASON_PRIVATE_ADDR);
        return -1;
    }
    const int family_refusal = decide_address_family(conn);
    if (family_refusal) {
        connection_mark_unattached_ap(conn, family_refusal);
        return -1;
    }
    // A directory stream needs no exit, so it skips the enclave search and is not counted as port
    // use.
    if (conn->use_begindir)
        return 0;
    // An exit that is already fixed must not be replaced by an enclave, so the search below is
    // skipped.
    if (conn->chosen_exit_name || circ) {
        note_used_port(now, req->port);
        return 0;
    }
    // An enclave is a relay running at the destination itself. Only when none is found does the
    // plaintext port rule decide about the stream.
    const node_t *enclave = router_find_exact_exit_enclave(req->address, req->port);
    if (enclave) {
        log_info(LD_APP, "Redirecting address %s to exit at enclave router %s",
                 safe_str_client(req->address), node_describe(enclave));
        char hex[HEX_DIGEST_LEN + 1];
        // Two hex digits for each byte of the identity digest, plus the NUL. The digest names
        // exactly this relay, where a nickname could be ambiguous. The exit is marked optional
        // because the application did not ask for it.
        base16_encode(hex, sizeof(hex), enclave->identity, DIGEST_LEN);
        conn->chosen_exit_name = mox_strdup(hex);
        conn->chosen_exit_optional = 1;
    } else if (consider_plaintext_ports(conn, req->port) < 0) {
        return -1;
    }
    // Counted only after the checks above, so a refused port does not enter the usage history.
    note_used_port(now, req->port);
    return 0;
}

/* The circuit given by the controller, or the pending list. */
static int connection_ap_handshake_attach(entry_connection_t *conn, origin_circuit_t *circ,
                                          crypt_path_t *cpath)
{
    ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_CIRCUIT_WAIT;
    if (!circ) {
        connection_ap_mark_as_pending_circuit(conn);
        return 0;
    }
    if (connection_ap_handshake_attach_chosen_circuit(conn, circ, cpath) >= 0)
        return 0;
    // The attach call may have closed the stream itself; the test keeps it from being marked
    // twice.
    if (!ENTRY_TO_CONN(conn)->marked_for_close)
        connection_mark_unattached_ap(conn, END_STREAM_REASON_CANT_ATTACH);
    return -1;
}

/* After the name checks: a RESOLVE of a literal is answered here; the rest moves on. */
static int decide_by_command(entry_connection_t *conn, const rewrite_result_t *rr,
                             origin_circuit_t *circ, crypt_path_t *cpath, time_t now)
{
    socks_request_t *req = conn->socks_request;
    if (req->command == SOCKS_CMD_RESOLVE) {
        mox_addr_t answer;
        // True for a literal in the request as well as for one that came from a mapping, a cached
        // answer or a new virtual address.
        if (address_literal_family(req->address, &answer) >= 0) {
            // Puts the name that was asked back in place before the reply; the result itself is
            // kept in answer.
            strlcpy(req->address, rr->orig_address, sizeof(req->address));
            connection_ap_handshake_socks_resolved_addr(conn, &answer, -1);
            connection_mark_unattached_ap(conn, END_STREAM_REASON_DONE |
                                                    END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
            // The stream is closed, but the request was met, so this counts as success.
            return 0;
        }
        note_used_resolve(now);
    } else if (req->command == SOCKS_CMD_CONNECT) {
        if (decide_connect(conn, circ, now) < 0)
            return -1;
    } else if (req->command == SOCKS_CMD_RESOLVE_PTR) {
        note_used_resolve(now);
    }
    return connection_ap_handshake_attach(conn, circ, cpath);
}

// Runs the rewrite and then the decisions on one stream. 0 means that the stream goes on waiting,
// was attached or has been answered; -1 means that it was refused and is already marked for
// closing.
int connection_ap_handshake_rewrite_and_attach(entry_connection_t *conn, origin_circuit_t *circ,
                                               crypt_path_t *cpath)
{
    socks_request_t *req = conn->socks_request;
    const time_t now = time(nullptr);

    rewrite_result_t rr;
    memset(&rr, 0, sizeof(rr));
    // Must be set after the memset, because zero is ADDRMAPSRC_CONTROLLER and would make a ".exit"
    // from the request look like a controller's mapping.
    rr.exit_source = ADDRMAPSRC_NONE;
    rr.map_expires = std::numeric_limits<time_t>::max();
    connection_ap_handshake_rewrite(conn, &rr);
    if (rr.should_close) {
        connection_mark_unattached_ap(conn, rr.end_reason);
        // The mask removes flags such as the already-replied one, so a reverse lookup answered
        // from the cache returns 0 and a real refusal returns -1.
        return (rr.end_reason & END_STREAM_REASON_MASK) == END_STREAM_REASON_DONE ? 0 : -1;
    }

    // Runs on the rewritten address, so a suffix that a mapping brought in counts just like one in
    // the request.
    const hostname_type_t type = parse_extended_hostname(req->address);
    if (type == BAD_HOSTNAME) {
        report_bad_hostname(req->address);
        connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
        return -1;
    }
    // The address is now the bare service id, already checked, so the host name test below is not
    // needed for it.
    if (type == ONION_HOSTNAME)
        return decide_onion_hostname(conn, circ, now);
    if (type == EXIT_HOSTNAME) {
        const int refusal = decide_exit_hostname(conn, &rr);
        if (refusal) {
            connection_mark_unattached_ap(conn, refusal);
            return -1;
        }
    }
    // Comes after the exit part is cut off, so the test sees only the host that the exit will be
    // asked for.
    if (address_is_invalid_destination(req->address, 1)) {
        report_bad_hostname(req->address);
        log_warn(LD_APP, "Destination '%s' seems to be an invalid hostname. Failing.",
                 safe_str_client(req->address));
        connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
        return -1;
    }
    return decide_by_command(conn, &rr, circ, cpath, now);
}
