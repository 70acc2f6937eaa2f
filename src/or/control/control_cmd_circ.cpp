/*
 * Carries out controller commands that act on circuits, streams, address mappings, descriptors and
 * entry guards. The usual path is to split the command body into words, turn ids into live
 * objects, check the options, act, and write a numbered reply to the controller's connection.
 * Every handler returns 0, also after an error reply, so the return value says nothing about the
 * outcome. Circuits, streams and nodes are borrowed, while word lists belong to the handler, and a
 * pointer to a word must not outlive its list.
 */
#include "or/control/control_cmd_circ.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <strings.h>

#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/entrynodes.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/relay/router.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/connection_edge.h"
#include "or/stream/dnsserv.h"
#include "or/stream/entry_connection_st.h"

/* ---- Shared pieces ---- */

static void free_args(smartlist_t *args)
{
    if (!args)
        return;
    // The elements are freed too, so this suits only lists that own their strings. Lists of
    // borrowed pointers, such as the nodes of a path, take smartlist_free alone.
    SMARTLIST_FOREACH(args, char *, a, mox_free_(a));
    smartlist_free(args);
}

/* Holds getargs_helper's list across the early returns of a handler. */
struct args_deleter {
    // Runs when the handler returns, so words taken with arg_at stay valid for the whole handler.
    void operator()(smartlist_t *args) const { free_args(args); }
};
using args_ptr = std::unique_ptr<smartlist_t, args_deleter>;

// The index is not checked here: callers either compare smartlist_len first or rely on the minimum
// count they passed to getargs_helper.
static const char *arg_at(const smartlist_t *args, int idx)
{
    return static_cast<const char *>(smartlist_get(args, idx));
}

origin_circuit_t *get_circ(const char *id)
{
    int ok = 0;
    const unsigned long n = mox_parse_ulong(id, 10, 0, ULONG_MAX, &ok, nullptr);
    // Where unsigned long has 64 bits, the parser accepts more than an id can hold. Without this
    // check the cast would cut 4294967297 down to 1 and name a different circuit.
    if (!ok || n > UINT32_MAX)
        return nullptr;
    origin_circuit_t *circ = circuit_get_by_global_id((uint32_t)n);
    // A circuit marked for close counts as unknown, so no command acts on one that is being torn
    // down.
    if (!circ || circ->marked_for_close)
        return nullptr;
    return circ;
}

entry_connection_t *get_stream(const char *id)
{
    int ok = 0;
    const uint64_t n = mox_parse_uint64(id, 10, 0, UINT64_MAX, &ok, nullptr);
    if (!ok)
        return nullptr;
    connection_t *conn = connection_get_by_global_id(n);
    // The id lookup can return a connection of another type, so the type has to be checked before
    // TO_ENTRY_CONN treats it as a stream.
    if (!conn || conn->type != CONN_TYPE_AP || conn->marked_for_close)
        return nullptr;
    return TO_ENTRY_CONN(conn);
}

// The prefix is optional and case does not matter: "purpose=controller" and "Controller" give the
// same result. Callers have to test for -1 while the value is still an int, because narrowed to
// uint8_t it would become 255.
int circuit_purpose_from_string(const char *string)
{
    if (!strcasecmpstart(string, "purpose="))
        string += strlen("purpose=");
    if (!strcasecmp(string, "general"))
        return CIRCUIT_PURPOSE_C_GENERAL;
    if (!strcasecmp(string, "controller"))
        return CIRCUIT_PURPOSE_CONTROLLER;
    return -1;
}

/* The circuit or stream that id names, or null after the 552 reply. Borrowed, as get_circ and
 * get_stream. */
static origin_circuit_t *get_circ_or_refuse(control_connection_t *conn, const char *id)
{
    origin_circuit_t *circ = get_circ(id);
    // The refusal is written here, so a caller that gets null returns without adding a reply of
    // its own.
    if (!circ)
        connection_printf_to_buf(conn, "552 Unknown circuit \"%s\"\r\n", id);
    return circ;
}

static entry_connection_t *get_stream_or_refuse(control_connection_t *conn, const char *id)
{
    entry_connection_t *ap = get_stream(id);
    if (!ap)
        connection_printf_to_buf(conn, "552 Unknown stream \"%s\"\r\n", id);
    return ap;
}

/* The words of body (len bytes) between spaces, empty ones dropped. Caller frees with
 * free_args. */
static smartlist_t *split_words(control_connection_t *conn, const char *body, size_t len)
{
    // The minimum of 0 lets an empty body through, so a caller that needs at least one word has to
    // notice the empty list itself, as handle_control_mapaddress does.
    return getargs_helper("", conn, body, (uint32_t)len, 0, -1);
}

/* The first of args[from..] that begins with "PURPOSE=" (any case), or null. */
static const char *find_purpose_arg(const smartlist_t *args, int from)
{
    // Starting at from keeps positional words, such as the circuit id, out of the search. If
    // several words match, the first wins and the rest are ignored.
    for (int i = from; i < smartlist_len(args); ++i) {
        if (!strcasecmpstart(arg_at(args, i), "purpose="))
            return arg_at(args, i);
    }
    return nullptr;
}

/* ---- EXTENDCIRCUIT ---- */

/* The nodes of a comma-separated path, each known and with a descriptor; answers 552 or 512
 * and returns null otherwise. Caller frees the list (the nodes are borrowed). */
static smartlist_t *extendcircuit_path_nodes(control_connection_t *conn, const char *path)
{
    smartlist_t *names = smartlist_new();
    smartlist_split_string(names, path, ",", 0, 0);
    smartlist_t *nodes = smartlist_new();
    // refusal is the format of the reply and refused_name its argument. The first bad name ends
    // the loop, so the controller gets a single refusal however many names are bad.
    const char *refusal = nullptr;
    const char *refused_name = nullptr;
    SMARTLIST_FOREACH_BEGIN (names, const char *, name) {
        const node_t *node = node_get_by_nickname(name, 1);
        if (!node) {
            refusal = "552 No such router \"%s\"\r\n";
        } else if (!node_has_descriptor(node)) {
            refusal = "552 No descriptor for \"%s\"\r\n";
        } else {
            smartlist_add(nodes, const_cast<node_t *>(node));
            continue;
        }
        refused_name = name;
        break;
    } SMARTLIST_FOREACH_END(name);
    if (refusal)
        connection_printf_to_buf(conn, refusal, refused_name);
    else if (!smartlist_len(nodes))
        connection_write_str_to_buf("512 No router names provided\r\n", conn);
    // refused_name points into this list, so the reply had to be written before the names are
    // freed.
    free_args(names);
    // A path is taken whole or not at all: nodes collected before a bad name are dropped with the
    // list.
    if (refusal || !smartlist_len(nodes)) {
        smartlist_free(nodes);
        return nullptr;
    }
    return nodes;
}

/* Appends the nodes as hops; the first hop of a new circuit must be reachable under the
 * firewall settings. Every hop's extend information is made before any is appended, so that a
 * refused request leaves an existing circuit as it was. 0, or -1 after a refusal (a new circuit
 * is then marked for close). */
static int extendcircuit_append_hops(control_connection_t *conn, origin_circuit_t *circ,
                                     const smartlist_t *nodes, int is_new)
{
    smartlist_t *infos = smartlist_new();
    int refused = 0;
    SMARTLIST_FOREACH_BEGIN (nodes, const node_t *, node) {
        // Only the first hop of a new circuit is connected to directly. Later hops, and all hops
        // added to an existing circuit, are reached through the circuit, so the local firewall
        // settings do not apply to them.
        const int direct = node_sl_idx == 0 && is_new;
        extend_info_t *info = extend_info_from_node(node, direct);
        if (!info) {
            if (direct)
                log_warn(LD_CONTROL,
                         "controller tried to connect to a node that doesn't have any addresses "
                         "that are allowed by the firewall configuration; circuit marked for "
                         "closing.");
            else
                /* The circuit could never be extended to this hop. */
                log_warn(LD_CONTROL, "controller asked for a hop without a usable address.");
            refused = 1;
            break;
        }
        smartlist_add(infos, info);
    } SMARTLIST_FOREACH_END(node);
    if (refused) {
        // An existing circuit stays open, since nothing has been appended to it yet. A new one was
        // made for this request alone and is closed with it.
        if (is_new)
            circuit_mark_for_close(circ, END_CIRC_REASON_CONNECTFAILED);
        connection_write_str_to_buf("551 Couldn't start circuit\r\n", conn);
    } else {
        SMARTLIST_FOREACH(infos, const extend_info_t *, info,
                          (void)circuit_append_new_exit(circ, info));
    }
    // Runs after success and refusal alike: the list and its entries stay owned by this function,
    // including those passed to circuit_append_new_exit.
    SMARTLIST_FOREACH(infos, extend_info_t *, info, extend_info_free(info));
    smartlist_free(infos);
    return refused ? -1 : 0;
}

/* Starts a new circuit, or sends the next handshake of an open one; answers. */
static void extendcircuit_start(control_connection_t *conn, origin_circuit_t *circ, int is_new)
{
    if (is_new) {
        // A negative result is the close reason with its sign turned, so -err is what
        // circuit_mark_for_close needs. The onion skin result further down is used the same way.
        const int err = circuit_handle_first_hop(circ);
        if (err < 0) {
            circuit_mark_for_close(circ, -err);
            connection_write_str_to_buf("551 Couldn't start circuit\r\n", conn);
            return;
        }
        connection_printf_to_buf(conn, "250 EXTENDED %lu\r\n",
                                 (unsigned long)circ->global_identifier);
        (void)control_event_circuit_status(circ, CIRC_EVENT_LAUNCHED, 0);
        return;
    }
    // An open circuit has no handshake under way, so it goes back to building and the handshake
    // for the first appended hop is sent now. A circuit still being built gets only the reply, as
    // the new hops are already on its path.
    if (circ->state == CIRCUIT_STATE_OPEN) {
        circ->state = CIRCUIT_STATE_BUILDING;
        const int err = circuit_send_next_onion_skin(circ);
        if (err < 0) {
            log_info(LD_CONTROL, "send_next_onion_skin failed; circuit marked for closing.");
            circuit_mark_for_close(circ, -err);
            connection_write_str_to_buf("551 Couldn't send onion skin\r\n", conn);
            return;
        }
    }
    connection_printf_to_buf(conn, "250 EXTENDED %lu\r\n", (unsigned long)circ->global_identifier);
}

/* A new circuit of purpose on a path of the daemon's choosing. A controller circuit is
 * launched as a fresh general one and then handed over: the launcher would otherwise try to
 * cannibalize a clean circuit, which needs a target to extend to that this request lacks. */
static origin_circuit_t *extendcircuit_launch_unrouted(uint8_t purpose)
{
    if (purpose == CIRCUIT_PURPOSE_C_GENERAL)
        return circuit_launch(purpose, CIRCLAUNCH_NEED_CAPACITY);
    origin_circuit_t *circ = circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, CIRCLAUNCH_NEED_CAPACITY);
    // A failed launch leaves circ null, which is passed on for the caller to answer with 551.
    if (circ)
        circuit_change_purpose(circ, purpose);
    return circ;
}

// Id 0 asks for a new circuit, any other id extends that circuit. "0" and "0 purpose=controller"
// leave the path to the daemon, "0 a,b,c purpose=controller" builds the path given, and "17 d"
// adds the hop d to circuit 17.
int handle_control_extendcircuit(control_connection_t *conn, uint32_t len, const char *body)
{
    args_ptr args(getargs_helper("EXTENDCIRCUIT", conn, body, len, 1, -1));
    if (!args)
        return 0;
    const char *id = arg_at(args.get(), 0);
    const int is_new = !strcmp(id, "0");
    origin_circuit_t *circ = nullptr;
    int purpose = CIRCUIT_PURPOSE_C_GENERAL;
    if (!is_new) {
        circ = get_circ_or_refuse(conn, id);
        if (!circ)
            return 0;
    } else if (const char *p = find_purpose_arg(args.get(), 1)) {
        // Purpose words are read for new circuits only. The search starts right after the id, so
        // it finds the word both behind a path and in the place of one.
        purpose = circuit_purpose_from_string(p);
        if (purpose < 0) {
            connection_printf_to_buf(conn, "552 Unknown purpose \"%s\"\r\n", p);
            return 0;
        }
    }
    const char *path = smartlist_len(args.get()) > 1 ? arg_at(args.get(), 1) : nullptr;
    // A second word containing '=' is an option and not a path, unless it begins with '$', because
    // a relay written as $fingerprint=nickname contains '=' itself. So "0 purpose=general" gets a
    // path chosen by the daemon, while "0 $...=name" goes on to the node lookup.
    if (is_new && (!path || (strchr(path, '=') && path[0] != '$'))) {
        circ = extendcircuit_launch_unrouted((uint8_t)purpose);
        if (!circ)
            connection_write_str_to_buf("551 Couldn't start circuit\r\n", conn);
        else
            connection_printf_to_buf(conn, "250 EXTENDED %lu\r\n",
                                     (unsigned long)circ->global_identifier);
        return 0;
    }
    // Only an existing circuit gets this far without a path, since a new one was answered above.
    if (!path) {
        connection_write_str_to_buf("512 syntax error: not enough arguments.\r\n", conn);
        return 0;
    }
    smartlist_t *nodes = extendcircuit_path_nodes(conn, path);
    if (!nodes)
        return 0;
    // The circuit is created only after every name has been resolved, so an unknown relay in the
    // path leaves no half-made circuit behind.
    if (is_new)
        circ = origin_circuit_init((uint8_t)purpose, 0);
    // Both helpers answer the controller themselves, on failure as well as on success, so no reply
    // is added here.
    if (extendcircuit_append_hops(conn, circ, nodes, is_new) == 0)
        extendcircuit_start(conn, circ, is_new);
    // The nodes are borrowed from the node list, so only the list holding them is freed.
    smartlist_free(nodes);
    return 0;
}

/* ---- SETCIRCUITPURPOSE, SETROUTERPURPOSE ---- */

int handle_control_setcircuitpurpose(control_connection_t *conn, uint32_t len, const char *body)
{
    args_ptr args(getargs_helper("SETCIRCUITPURPOSE", conn, body, len, 2, -1));
    if (!args)
        return 0;
    origin_circuit_t *circ = get_circ_or_refuse(conn, arg_at(args.get(), 0));
    if (!circ)
        return 0;
    // The prefix is required here: "5 controller" ends in the 552 below, although
    // circuit_purpose_from_string would accept the bare name.
    const char *p = find_purpose_arg(args.get(), 1);
    if (!p) {
        connection_write_str_to_buf("552 No purpose given\r\n", conn);
        return 0;
    }
    const int purpose = circuit_purpose_from_string(p);
    if (purpose < 0) {
        connection_printf_to_buf(conn, "552 Unknown purpose \"%s\"\r\n", p);
        return 0;
    }
    // The cast loses nothing, because the negative value for an unknown purpose has been turned
    // away above.
    circuit_change_purpose(circ, (uint8_t)purpose);
    connection_write_str_to_buf("250 OK\r\n", conn);
    return 0;
}

int handle_control_setrouterpurpose(control_connection_t *conn, uint32_t len, const char *body)
{
    (void)len;
    (void)body;
    connection_write_str_to_buf("511 SETROUTERPURPOSE is obsolete.\r\n", conn);
    return 0;
}

/* ---- ATTACHSTREAM ---- */

/* Whether a stream may leave the network at the first hop of circ, which is then its exit
 * (the stream's chosen exit name becomes that relay's identity). */
static int attach_onehop_allowed(entry_connection_t *ap, origin_circuit_t *circ)
{
    // Without a build state or a chosen exit there is no relay whose consent could be looked up,
    // and the answer is no.
    const extend_info_t *exit = circ->build_state ? circ->build_state->chosen_exit : nullptr;
    if (!exit || mox_digest_is_zero(exit->identity_digest))
        return 0;
    const node_t *node = node_get_by_id(exit->identity_digest);
    // Both sides have to agree: the relay must allow single-hop exits, and AllowSingleHopCircuits
    // must be set in the local options.
    if (!node || !node_allows_single_hop_exits(node) || !get_options()->AllowSingleHopCircuits)
        return 0;
    // The stream is changed only once all the checks have passed. It owns its exit name, so the
    // old string is freed and the new one is a separate copy.
    mox_free(ap->chosen_exit_name);
    ap->chosen_exit_name = mox_strdup(hex_str(exit->identity_digest, DIGEST_LEN));
    return 1;
}

/* Takes back a stream that already asked an exit: the exit hears it is abandoned and the
 * stream waits for the controller again. */
static void attach_take_back(entry_connection_t *ap)
{
    edge_connection_t *edge = ENTRY_TO_EDGE_CONN(ap);
    (void)connection_edge_end(edge, END_STREAM_REASON_TIMEOUT);
    // The stream lives on, so the traces of the end just sent are wiped. Left set,
    // edge_has_sent_end would make the stream look already ended on its next circuit.
    edge->edge_has_sent_end = 0;
    edge->end_reason = 0;
    // Detaching comes after the end message, which has to travel over the circuit the stream is
    // leaving.
    if (edge->on_circuit)
        circuit_detach_stream(edge->on_circuit, edge);
    ENTRY_TO_CONN(ap)->state = AP_CONN_STATE_CONTROLLER_WAIT;
}

/* The hop a stream is to leave circ at, checked against circ; answers 551 and returns -1 when
 * it cannot. *cpath_out gets the hop, or null for the default one. */
static int attach_choose_hop(control_connection_t *conn, entry_connection_t *ap,
                             origin_circuit_t *circ, int hop, crypt_path_t **cpath_out)
{
    *cpath_out = nullptr;
    if (circ->state != CIRCUIT_STATE_OPEN) {
        connection_write_str_to_buf("551 Can't attach stream to non-open origin circuit\r\n",
                                    conn);
        return -1;
    }
    // The default hop of a circuit shorter than two hops is a one-hop exit just as hop 1 is. The
    // permission check runs only in these two cases, which matters because it replaces the
    // stream's exit name when it succeeds.
    if ((circuit_get_cpath_len(circ) < 2 || hop == 1) && !attach_onehop_allowed(ap, circ)) {
        connection_write_str_to_buf("551 Can't attach stream to this one-hop circuit.\r\n", conn);
        return -1;
    }
    // Hops count from 1, so hop=4 on a three-hop circuit finds nothing and is refused. With 0 the
    // out parameter stays null.
    if (hop >= 1) {
        *cpath_out = circuit_get_cpath_hop(circ, hop);
        if (!*cpath_out) {
            connection_printf_to_buf(conn, "551 Circuit doesn't have %d hops.\r\n", hop);
            return -1;
        }
    }
    return 0;
}

int handle_control_attachstream(control_connection_t *conn, uint32_t len, const char *body)
{
    args_ptr args(getargs_helper("ATTACHSTREAM", conn, body, len, 2, -1));
    if (!args)
        return 0;
    const char *stream_id = arg_at(args.get(), 0);
    const char *circ_id = arg_at(args.get(), 1);
    entry_connection_t *ap = get_stream_or_refuse(conn, stream_id);
    if (!ap)
        return 0;
    origin_circuit_t *circ = nullptr;
    // The id "0" leaves circ null. The hop checks are then skipped and the attach call gets
    // neither a circuit nor a hop, whatever hop= said.
    if (strcmp(circ_id, "0") && !(circ = get_circ_or_refuse(conn, circ_id)))
        return 0;
    int hop = 0;
    // Only the third word can set the hop. Without it hop stays 0, which attach_choose_hop treats
    // as the default.
    if (smartlist_len(args.get()) > 2 && !strcasecmpstart(arg_at(args.get(), 2), "hop=")) {
        const char *hop_text = arg_at(args.get(), 2) + strlen("hop=");
        int ok = 0;
        hop = (int)mox_parse_long(hop_text, 10, 0, INT32_MAX, &ok, nullptr);
        if (!ok) {
            connection_printf_to_buf(conn, "552 Bad value hop=%s\r\n", hop_text);
            return 0;
        }
    }
    // Only three states can be attached: waiting for the controller, or waiting for an exit to
    // answer a connect or a resolve. A stream in another state, such as one already carrying data,
    // is refused before it is touched.
    const int state = ENTRY_TO_CONN(ap)->state;
    if (state != AP_CONN_STATE_CONTROLLER_WAIT && state != AP_CONN_STATE_CONNECT_WAIT &&
        state != AP_CONN_STATE_RESOLVE_WAIT) {
        connection_write_str_to_buf("555 Connection is not managed by controller.\r\n", conn);
        return 0;
    }
    // Comes before the hop check, so a stream that is then refused with 551 has already left its
    // former circuit and is waiting for the controller.
    if (state != AP_CONN_STATE_CONTROLLER_WAIT)
        attach_take_back(ap);
    crypt_path_t *cpath = nullptr;
    if (circ && attach_choose_hop(conn, ap, circ, hop, &cpath) < 0)
        return 0;
    if (connection_ap_handshake_rewrite_and_attach(ap, circ, cpath) < 0)
        connection_write_str_to_buf("551 Unable to attach stream\r\n", conn);
    else
        connection_write_str_to_buf("250 OK\r\n", conn);
    return 0;
}

/* ---- REDIRECTSTREAM, CLOSESTREAM, CLOSECIRCUIT ---- */

int handle_control_redirectstream(control_connection_t *conn, uint32_t len, const char *body)
{
    args_ptr args(getargs_helper("REDIRECTSTREAM", conn, body, len, 2, -1));
    if (!args)
        return 0;
    const char *stream_id = arg_at(args.get(), 0);
    const char *address = arg_at(args.get(), 1);
    // get_stream is called directly because a stream without a SOCKS request is answered with the
    // same 552. The request is where the new target is stored, so it has to exist.
    entry_connection_t *ap = get_stream(stream_id);
    if (!ap || !ap->socks_request) {
        connection_printf_to_buf(conn, "552 Unknown stream \"%s\"\r\n", stream_id);
        return 0;
    }
    // 0 stands for "no port given". The parser accepts only 1 to 65535, so the two cannot be
    // confused, and without a third word the stream keeps its port.
    int port = 0;
    if (smartlist_len(args.get()) > 2) {
        int ok = 0;
        port = (int)mox_parse_long(arg_at(args.get(), 2), 10, 1, 65535, &ok, nullptr);
        if (!ok) {
            connection_printf_to_buf(conn, "512 Cannot parse port \"%s\"\r\n",
                                     arg_at(args.get(), 2));
            return 0;
        }
    }
    /* A target the stream code would refuse, or one cut short to fit, would only fail later
     * and far from the controller that asked for it. */
    if (strlen(address) >= MAX_SOCKS_ADDR_LEN || address_is_invalid_destination(address, 1)) {
        connection_printf_to_buf(conn, "512 Invalid address \"%s\"\r\n", address);
        return 0;
    }
    // The stream is changed only after address and port have both been checked, so a refused
    // command leaves the old target whole.
    strlcpy(ap->socks_request->address, address, sizeof(ap->socks_request->address));
    if (port)
        ap->socks_request->port = (uint16_t)port;
    connection_write_str_to_buf("250 OK\r\n", conn);
    return 0;
}

int handle_control_closestream(control_connection_t *conn, uint32_t len, const char *body)
{
    args_ptr args(getargs_helper("CLOSESTREAM", conn, body, len, 2, -1));
    if (!args)
        return 0;
    entry_connection_t *ap = get_stream_or_refuse(conn, arg_at(args.get(), 0));
    if (!ap)
        return 0;
    int ok = 0;
    // The number is limited to the range of one byte but not compared with the known reasons, so
    // an unassigned value such as 200 is passed on as it is.
    const long reason = mox_parse_long(arg_at(args.get(), 1), 10, 0, 255, &ok, nullptr);
    if (!ok) {
        connection_printf_to_buf(conn, "552 Unrecognized reason \"%s\"\r\n",
                                 arg_at(args.get(), 1));
        return 0;
    }
    connection_mark_unattached_ap(ap, (int)reason);
    connection_write_str_to_buf("250 OK\r\n", conn);
    return 0;
}

int handle_control_closecircuit(control_connection_t *conn, uint32_t len, const char *body)
{
    args_ptr args(getargs_helper("CLOSECIRCUIT", conn, body, len, 1, -1));
    if (!args)
        return 0;
    origin_circuit_t *circ = get_circ_or_refuse(conn, arg_at(args.get(), 0));
    if (!circ)
        return 0;
    int if_unused = 0;
    // Unknown options are logged and skipped rather than refused, so they do not keep the circuit
    // from being closed.
    for (int i = 1; i < smartlist_len(args.get()); ++i) {
        if (!strcasecmp(arg_at(args.get(), i), "IfUnused"))
            if_unused = 1;
        else
            log_info(LD_CONTROL, "Skipping unknown option %s", arg_at(args.get(), i));
    }
    // With IfUnused, a circuit that still has streams in p_streams stays open. The controller gets
    // 250 OK all the same, so the reply does not tell whether the circuit was closed.
    if (!if_unused || !circ->p_streams)
        circuit_mark_for_close(circ, END_CIRC_REASON_REQUESTED);
    connection_write_str_to_buf("250 OK\r\n", conn);
    return 0;
}

/* ---- MAPADDRESS ---- */

/* One MAPADDRESS piece (already lower-cased): adds its reply line ("NNN-...") to reply. */
static void mapaddress_one(char *piece, smartlist_t *reply)
{
    smartlist_t *parts = smartlist_new();
    smartlist_split_string(parts, piece, "=", 0, 2);
    if (smartlist_len(parts) != 2) {
        smartlist_add_asprintf(reply,
                               "512-syntax error: mapping '%s' is not of expected form 'foo=bar'.",
                               piece);
        log_info(LD_CONTROL, "Skipping MapAddress '%s': wrong number of items.",
                 safe_str_client(piece));
        free_args(parts);
        return;
    }
    const char *from = arg_at(parts, 0);
    const char *to = arg_at(parts, 1);
    // The wildcard prefix is skipped for the validity check only: "*.example.com" is checked as
    // "example.com" but registered in full.
    const char *to_host = !strcmpstart(to, "*.") ? to + 2 : to;
    if (address_is_invalid_destination(to_host, 1)) {
        smartlist_add_asprintf(reply, "512-syntax error: invalid address '%s'", to);
        log_warn(LD_CONTROL, "Skipping invalid argument '%s' in MapAddress msg", to);
    } else if (!strcmp(from, ".") || !strcmp(from, "0.0.0.0") || !strcmp(from, "::")) {
        const int type = !strcmp(from, ".")         ? VIRTADDR_TYPE_HOSTNAME
                         : !strcmp(from, "0.0.0.0") ? VIRTADDR_TYPE_IPV4
                                                    : VIRTADDR_TYPE_IPV6;
        // The target is passed as a separate copy, because to belongs to parts and is freed at the
        // end of this function. The returned address is not freed here.
        const char *address = addressmap_register_virtual_address(type, mox_strdup(to));
        if (!address) {
            smartlist_add_asprintf(reply, "451-resource exhausted: skipping '%s'", piece);
            log_warn(LD_CONTROL, "Unable to allocate address for '%s' in MapAddress msg",
                     safe_str_client(piece));
        } else {
            smartlist_add_asprintf(reply, "250-%s=%s", address, to);
        }
    } else {
        const char *msg = nullptr;
        // msg may still be null after a failure, hence the empty text used in its place below.
        if (addressmap_register_auto(from, to, 1, ADDRMAPSRC_CONTROLLER, &msg) < 0) {
            smartlist_add_asprintf(reply, "512-syntax error: invalid address mapping  '%s': %s",
                                   piece, msg ? msg : "");
            log_warn(LD_CONTROL, "Skipping invalid argument '%s' in MapAddress msg: %s", piece,
                     msg ? msg : "");
        } else {
            smartlist_add_asprintf(reply, "250-%s", piece);
        }
    }
    free_args(parts);
}

int handle_control_mapaddress(control_connection_t *conn, uint32_t len, const char *body)
{
    smartlist_t *pieces = split_words(conn, body, len);
    smartlist_t *reply = smartlist_new();
    // Each piece adds exactly one line to the reply, good or bad, and the loop goes on after a bad
    // one. A single command can therefore have some mappings accepted and others refused.
    SMARTLIST_FOREACH_BEGIN (pieces, char *, piece) {
        mox_strlower(piece);
        mapaddress_one(piece, reply);
    } SMARTLIST_FOREACH_END(piece);
    free_args(pieces);
    // Only a body without any words gets here with an empty reply, as every piece leaves a line.
    if (!smartlist_len(reply)) {
        connection_write_str_to_buf("512 syntax error: not enough arguments to mapaddress.\r\n",
                                    conn);
        free_args(reply);
        return 0;
    }
    /* The last line ends the reply: its separator becomes a space. */
    char *last = static_cast<char *>(smartlist_get(reply, smartlist_len(reply) - 1));
    // Each line starts with three digits and a hyphen, so index 3 is the separator: "250-a=b"
    // becomes "250 a=b", which tells the controller that no more lines follow.
    last[3] = ' ';
    char *text = smartlist_join_strings(reply, "\r\n", 1, nullptr);
    connection_write_str_to_buf(text, conn);
    mox_free(text);
    free_args(reply);
    return 0;
}

/* ---- RESOLVE ---- */

int handle_control_resolve(control_connection_t *conn, uint32_t len, const char *body)
{
    // This is only a warning, and the request still goes ahead. The cast makes the shift happen in
    // the mask's own type, so event numbers beyond the width of an int work too.
    if (!(conn->event_mask & ((event_mask_t)1 << EVENT_ADDRMAP)))
        log_warn(LD_CONTROL, "Controller asked us to resolve an address, but isn't listening for "
                             "ADDRMAP events.  It probably won't see the answer.");
    smartlist_t *args = split_words(conn, body, len);
    int is_reverse = 0;
    // The first mode= word decides, and a value other than "reverse" means a forward lookup. This
    // needs its own pass because the mode may come after the names it applies to.
    SMARTLIST_FOREACH_BEGIN (args, const char *, arg) {
        if (!strcasecmpstart(arg, "mode=")) {
            is_reverse = !strcasecmp(arg, "mode=reverse");
            break;
        }
    } SMARTLIST_FOREACH_END(arg);
    smartlist_t *failed = smartlist_new();
    SMARTLIST_FOREACH_BEGIN (args, const char *, arg) {
        // Words with '=' are options and not names to resolve, with the same exception for a
        // leading '$' as in EXTENDCIRCUIT.
        if (strchr(arg, '=') && arg[0] != '$')
            continue;
        if (dnsserv_launch_request(arg, is_reverse, conn) < 0)
            smartlist_add(failed, const_cast<char *>(arg));
    } SMARTLIST_FOREACH_END(arg);
    // OK is sent even if no lookup could be launched. Names that failed are reported afterwards
    // through address events that map the name to itself.
    connection_write_str_to_buf("250 OK\r\n", conn);
    const time_t now = time(nullptr);
    SMARTLIST_FOREACH(failed, const char *, name,
                      (void)control_event_address_mapped(name, name, now, "internal", 0));
    // The failed names are borrowed from args, so this list is freed without its elements, and
    // args must stay alive until the events above have been sent.
    smartlist_free(failed);
    free_args(args);
    return 0;
}

/* ---- +POSTDESCRIPTOR ---- */

static int is_postdescriptor_argument(const char *word)
{
    return !strcasecmpstart(word, "purpose=") || !strcasecmpstart(word, "cache=");
}

/* Whether the line holds a "purpose=" or "cache=" word: a descriptor's own first line never
 * does, so such a line is the argument line, whatever else it holds. */
static int postdescriptor_is_argument_line(const smartlist_t *words)
{
    SMARTLIST_FOREACH_BEGIN (words, const char *, w) {
        if (is_postdescriptor_argument(w))
            return 1;
    } SMARTLIST_FOREACH_END(w);
    return 0;
}

/* Reads the argument words into *purpose and *cache; answers 552 for a value that names
 * nothing and 512 for a word that is no argument, and returns -1 then. */
static int postdescriptor_parse_args(control_connection_t *conn, const smartlist_t *words,
                                     uint8_t *purpose, int *cache)
{
    SMARTLIST_FOREACH_BEGIN (words, const char *, w) {
        // The caller has already found at least one argument word on this line, so a stray word
        // here is an error and not the start of a descriptor.
        if (!is_postdescriptor_argument(w)) {
            connection_printf_to_buf(conn, "512 Unexpected argument \"%s\" to postdescriptor\r\n",
                                     w);
            return -1;
        }
        if (!strcasecmpstart(w, "purpose=")) {
            const char *name = w + strlen("purpose=");
            *purpose = router_purpose_from_string(name);
            // The out value has been overwritten by now, so the caller must not use it after -1.
            if (*purpose == ROUTER_PURPOSE_UNKNOWN) {
                connection_printf_to_buf(conn, "552 Unknown purpose \"%s\"\r\n", name);
                return -1;
            }
            continue;
        }
        const char *value = w + strlen("cache=");
        if (!strcasecmp(value, "yes")) {
            *cache = 1;
        } else if (!strcasecmp(value, "no")) {
            *cache = 0;
        } else {
            connection_printf_to_buf(conn, "552 Unknown cache request \"%s\"\r\n", value);
            return -1;
        }
    } SMARTLIST_FOREACH_END(w);
    return 0;
}

int handle_control_postdescriptor(control_connection_t *conn, uint32_t len, const char *body)
{
    uint8_t purpose = ROUTER_PURPOSE_GENERAL;
    int cache = 0;
    /* A first line with purpose= or cache= words holds the arguments; any other first line
     * (the dispatcher skips the line break after the keyword) already belongs to the
     * descriptor, which then goes in with the defaults. */
    const char *eol = static_cast<const char *>(memchr(body, '\n', len));
    // The length leaves out the line break. Without one, the whole body counts as the first line.
    const size_t line_len = eol ? (size_t)(eol - body) : len;
    smartlist_t *words = split_words(conn, body, line_len);
    size_t desc_off = 0;
    if (postdescriptor_is_argument_line(words)) {
        if (postdescriptor_parse_args(conn, words, &purpose, &cache) < 0) {
            free_args(words);
            return 0;
        }
        // Steps over the line and its '\n': "purpose=general cache=no" has 24 characters, so the
        // descriptor starts at offset 25. Without a line break the offset is len, which leaves an
        // empty descriptor and keeps len - desc_off from wrapping around.
        desc_off = eol ? line_len + 1 : len;
    }
    free_args(words);
    char *desc = nullptr;
    (void)read_escaped_data(body + desc_off, len - desc_off, &desc);
    const char *msg = nullptr;
    // The reply follows the three possible results: 1 gives 250, 0 means the descriptor was not
    // added and gives 251, and any other value gives 554. The loader may leave msg null, so each
    // failure reply has a text of its own to fall back on.
    const int r = router_load_single_router(desc, purpose, cache, &msg);
    if (r == 1)
        connection_write_str_to_buf("250 OK\r\n", conn);
    else if (r == 0)
        connection_printf_to_buf(conn, "251 %s\r\n", msg ? msg : "Descriptor not added");
    else
        connection_printf_to_buf(conn, "554 %s\r\n", msg ? msg : "Could not parse descriptor");
    // The unescaped descriptor belongs to this function and is freed after the reply, while msg is
    // only borrowed.
    mox_free(desc);
    return 0;
}

/* ---- DROPGUARDS ---- */

int handle_control_dropguards(control_connection_t *conn, uint32_t len, const char *body)
{
    // Minimum and maximum are both 0, so the command takes no words, and a null list ends the
    // handler before the guards are touched.
    args_ptr args(getargs_helper("DROPGUARDS", conn, body, len, 0, 0));
    if (!args)
        return 0;
    remove_all_entry_guards();
    connection_write_str_to_buf("250 OK\r\n", conn);
    return 0;
}
