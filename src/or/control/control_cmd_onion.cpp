/*
 * Creates and removes onion services for a controller, fetches and posts their descriptors, and
 * records who owns each service. The id of a new service goes to the list on the connection that
 * made it or, with Detach, to a list shared by all connections. DEL_ONION searches both lists,
 * GETINFO reads either, and closing a connection removes only the services on its own list.
 * Handlers check their arguments before they act, and argument copies are wiped when freed because
 * they may hold a private key.
 */
#include "or/control/control_cmd_onion.h"

#include <cstring>
#include <memory>

#include "common/binascii.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/control/control.h"
#include "or/control/control_connection_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendclient.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendparse.h"
#include "or/rend/rendservice.h"
#include "or/rend/rendservice_upload.h"

namespace
{

/* Ids of the services made with Detach: no connection owns them. Null until the first. */
smartlist_t *detached_onion_services = nullptr;

/* The only key type ADD_ONION stores or makes. */
constexpr const char ADD_ONION_KEY_TYPE[] = "RSA1024";
constexpr int ADD_ONION_KEY_BITS = 1024;

/* Arguments may hold a private key: every copy is wiped before it is freed. */
void free_wiped_strings(smartlist_t *list)
{
    if (!list)
        return;
    // The wipe must come before the free and covers the string up to its terminator. memwipe is
    // used because a plain memset right before a free may be optimized away.
    SMARTLIST_FOREACH(list, char *, s, {
        memwipe(s, 0, strlen(s));
        mox_free(s);
    });
    smartlist_free(list);
}

// Lets each early return in a handler wipe and free its arguments without cleanup code of its own.
struct wiped_args_deleter {
    void operator()(smartlist_t *args) const { free_wiped_strings(args); }
};
using args_ptr = std::unique_ptr<smartlist_t, wiped_args_deleter>;

// The result is borrowed from args and is valid only while args lives; idx must lie within the
// list.
const char *arg_at(const smartlist_t *args, int idx)
{
    return static_cast<const char *>(smartlist_get(args, idx));
}

// Serves the paths that fail before rend_service_add_ephemeral is called; from that call on the
// ports belong to the service.
void free_port_list(smartlist_t *ports)
{
    if (!ports)
        return;
    SMARTLIST_FOREACH(ports, rend_service_port_config_t *, p, rend_service_port_config_free(p));
    smartlist_free(ports);
}

/* What ADD_ONION gathered from its arguments after the key. */
struct add_onion_request_t {
    smartlist_t *ports; /* owned rend_service_port_config_t */
    // From 0 to 65535, and 0 when MaxStreams= is absent, because the request starts zeroed.
    int max_streams;
    int max_streams_close_circuit;
    int discard_pk;
    int detach;
};

/* Reads one Flags= list into req. Null, or the error reply (caller frees). */
char *add_onion_parse_flags(const char *list, add_onion_request_t *req)
{
    smartlist_t *flags = smartlist_new();
    smartlist_split_string(flags, list, ",", SPLIT_SKIP_EMPTY, 0);
    char *err = nullptr;
    // Empty pieces are skipped, so "Flags=" and "Flags=," both leave no flag and are refused.
    if (smartlist_len(flags) < 1)
        err = mox_strdup("512 Invalid 'Flags' argument\r\n");
    SMARTLIST_FOREACH_BEGIN(flags, const char *, flag)
    {
        // Stops after the first unknown flag, so that err is not overwritten and leaked. Flags
        // read before it stay set in req, which the caller gives up on error.
        if (err)
            break;
        if (!strcasecmp(flag, "DiscardPK"))
            req->discard_pk = 1;
        else if (!strcasecmp(flag, "Detach"))
            req->detach = 1;
        else if (!strcasecmp(flag, "MaxStreamsCloseCircuit"))
            req->max_streams_close_circuit = 1;
        else
            mox_asprintf(&err, "512 Invalid 'Flags' argument: %s\r\n", escaped(flag));
    }
    SMARTLIST_FOREACH_END(flag);
    // flag points into this list, so the error text had to be formatted before the strings go.
    free_wiped_strings(flags);
    return err;
}

/* Reads the arguments after the key into req. Null, or the error reply (caller frees). */
char *add_onion_parse_args(const smartlist_t *args, add_onion_request_t *req)
{
    // Index 0 is the key, which add_onion_parse_key reads later. Each Port= adds one more port, a
    // repeated MaxStreams= overwrites the earlier value, and several Flags= lists add up. Ports
    // gathered before an error stay in req for the caller to free.
    for (int i = 1; i < smartlist_len(args); ++i) {
        const char *arg = arg_at(args, i);
        if (!strcasecmpstart(arg, "Port=")) {
            char *port_err = nullptr;
            rend_service_port_config_t *p =
                rend_service_parse_port_config(arg + strlen("Port="), ",", &port_err);
            // The parser's own message is dropped; the controller gets the fixed 512 text instead.
            mox_free(port_err);
            if (!p)
                return mox_strdup("512 Invalid VIRTPORT/TARGET\r\n");
            smartlist_add(req->ports, p);
        } else if (!strcasecmpstart(arg, "MaxStreams=")) {
            int ok = 0;
            // The range is part of the parse: 65535 is accepted, while 65536 clears ok and is
            // refused.
            req->max_streams =
                (int)mox_parse_long(arg + strlen("MaxStreams="), 10, 0, 65535, &ok, nullptr);
            if (!ok)
                return mox_strdup("512 Invalid MaxStreams\r\n");
        } else if (!strcasecmpstart(arg, "Flags=")) {
            char *err = add_onion_parse_flags(arg + strlen("Flags="), req);
            if (err)
                return err;
        } else {
            return mox_strdup("513 Invalid argument\r\n");
        }
    }
    // A key followed only by Flags= satisfies the two-argument minimum of ADD_ONION, so the need
    // for a port has to be checked here.
    if (smartlist_len(req->ports) == 0)
        return mox_strdup("512 Missing 'Port' argument\r\n");
    return nullptr;
}

/* A new RSA1024 key; unless discard_pk, its blob in *blob_out (caller wipes and frees). Null
 * with *err_out set on failure. */
crypto_pk_t *add_onion_new_key(int discard_pk, char **blob_out, const char **err_out)
{
    crypto_pk_t *pk = crypto_pk_new();
    if (!pk || crypto_pk_generate_key_with_bits(pk, ADD_ONION_KEY_BITS) < 0) {
        crypto_pk_free(pk);
        *err_out = "551 Failed to generate RSA1024 key\r\n";
        return nullptr;
    }
    // With discard_pk the key is never encoded: *blob_out stays null, and the success reply then
    // has no PrivateKey line.
    if (!discard_pk && crypto_pk_base64_encode(pk, blob_out) < 0) {
        crypto_pk_free(pk);
        *err_out = "551 Failed to encode RSA1024 key\r\n";
        return nullptr;
    }
    return pk;
}

/* The key that the key argument names or asks for. Null with *err_out (a static reply) on
 * failure; *blob_out as add_onion_new_key when a key was made. */
crypto_pk_t *add_onion_parse_key(const char *arg, int discard_pk, char **blob_out,
                                 const char **err_out)
{
    *blob_out = nullptr;
    *err_out = nullptr;
    smartlist_t *pieces = smartlist_new();
    smartlist_split_string(pieces, arg, ":", SPLIT_SKIP_EMPTY, 0);
    crypto_pk_t *pk = nullptr;
    // Empty pieces were skipped before this count: "NEW:BEST" and "NEW::BEST" both give two
    // pieces, while "NEW:" gives one and is refused.
    if (smartlist_len(pieces) != 2) {
        *err_out = "512 Invalid key type/blob\r\n";
        free_wiped_strings(pieces);
        return nullptr;
    }
    const char *type = arg_at(pieces, 0);
    const char *blob = arg_at(pieces, 1);
    // A key supplied by the controller leaves *blob_out null, so the reply does not send it back.
    if (!strcasecmp(type, ADD_ONION_KEY_TYPE)) {
        pk = crypto_pk_base64_decode(blob, strlen(blob));
        if (!pk) {
            *err_out = "512 Failed to decode RSA key\r\n";
        } else if (crypto_pk_num_bits(pk) != ADD_ONION_KEY_BITS) {
            crypto_pk_free(pk);
            *err_out = "512 Invalid RSA key size\r\n";
        }
    } else if (!strcasecmp(type, "NEW") &&
               (!strcasecmp(blob, ADD_ONION_KEY_TYPE) || !strcasecmp(blob, "BEST"))) {
        // "NEW:BEST" and "NEW:RSA1024" both arrive here and make the same kind of key.
        pk = add_onion_new_key(discard_pk, blob_out, err_out);
    } else {
        *err_out = "513 Invalid key type\r\n";
    }
    // type and blob point into pieces and must not be used after this.
    free_wiped_strings(pieces);
    return pk;
}

const char *add_onion_status_reply(rend_service_add_ephemeral_status_t status)
{
    // The caller handles success itself, so RSAE_OKAY is not expected here and shares the general
    // failure text.
    switch (status) {
    case RSAE_BADVIRTPORT:
        return "512 Invalid VIRTPORT/TARGET\r\n";
    case RSAE_ADDREXISTS:
        return "550 Onion address collision\r\n";
    case RSAE_BADPRIVKEY:
        return "551 Failed to generate onion address\r\n";
    case RSAE_OKAY:
    case RSAE_INTERNAL:
    default:
        return "551 Failed to add Onion Service\r\n";
    }
}

/* Writes the reply of a successful ADD_ONION and records who owns the service. */
void add_onion_succeeded(control_connection_t *conn, const add_onion_request_t *req,
                         char *service_id, const char *key_blob)
{
    char *reply = nullptr;
    if (key_blob)
        mox_asprintf(&reply, "250-ServiceID=%s\r\n250-PrivateKey=%s:%s\r\n250 OK\r\n", service_id,
                     ADD_ONION_KEY_TYPE, key_blob);
    else
        mox_asprintf(&reply, "250-ServiceID=%s\r\n250 OK\r\n", service_id);
    connection_write_str_to_buf(reply, conn);
    // The reply may contain the private key, so this copy is wiped before it is freed, as the
    // caller does with key_blob.
    memwipe(reply, 0, strlen(reply));
    mox_free(reply);
    // service_id is not copied: the chosen list owns it from here on. The string is freed by
    // DEL_ONION, by the close of the connection or, when detached, by control_onion_free_all.
    // Either list is created at its first use.
    smartlist_t **owner = req->detach ? &detached_onion_services : &conn->ephemeral_onion_services;
    if (!*owner)
        *owner = smartlist_new();
    smartlist_add(*owner, service_id);
}

/* The consensus entry of the relay a "SERVER=" value names, or null. */
const routerstatus_t *server_arg_status(const char *hex)
{
    // Null covers both an unknown relay and a known node without a consensus entry, so callers
    // report both as not found.
    const node_t *node = node_get_by_hex_id(hex);
    return node ? node->rs : nullptr;
}

/* Removes id (wiped) from list when it is there. 1 when it was, else 0. */
int take_id_from_list(smartlist_t *list, const char *id)
{
    if (!list)
        return 0;
    SMARTLIST_FOREACH_BEGIN(list, char *, cp)
    {
        if (!strcmp(cp, id)) {
            // cp keeps the string reachable after its slot is gone, so that it can be wiped and
            // freed. Returning at once means the loop never continues over the shortened list, and
            // only the first match is removed.
            SMARTLIST_DEL_CURRENT_KEEPORDER(list, cp);
            memwipe(cp, 0, strlen(cp));
            mox_free(cp);
            return 1;
        }
    }
    SMARTLIST_FOREACH_END(cp);
    return 0;
}

} // namespace

/* ---- ADD_ONION and DEL_ONION ---- */

int handle_control_add_onion(control_connection_t *conn, uint32_t len, const char *body)
{
    // At least two arguments are asked for, the key and one more. A null result ends the command
    // with no reply written here.
    args_ptr args(getargs_helper("ADD_ONION", conn, body, len, 2, -1));
    if (!args)
        return 0;
    add_onion_request_t req{};
    req.ports = smartlist_new();
    // Comes before the key for two reasons: a malformed request then costs no key generation, and
    // discard_pk must be known when a new key is made.
    char *err = add_onion_parse_args(args.get(), &req);
    if (err) {
        connection_write_str_to_buf(err, conn);
        mox_free(err);
        free_port_list(req.ports);
        return 0;
    }
    char *key_blob = nullptr;
    const char *key_err = nullptr;
    crypto_pk_t *pk =
        add_onion_parse_key(arg_at(args.get(), 0), req.discard_pk, &key_blob, &key_err);
    if (!pk) {
        connection_write_str_to_buf(key_err, conn);
        free_port_list(req.ports);
        return 0;
    }
    char *service_id = nullptr;
    const rend_service_add_ephemeral_status_t status = rend_service_add_ephemeral(
        pk, req.ports, req.max_streams, req.max_streams_close_circuit, &service_id);
    req.ports = nullptr; /* the service took them, whatever the result */
    if (status == RSAE_OKAY)
        add_onion_succeeded(conn, &req, service_id, key_blob);
    else
        connection_write_str_to_buf(add_onion_status_reply(status), conn);
    // Null when the controller supplied the key or asked for DiscardPK.
    if (key_blob) {
        memwipe(key_blob, 0, strlen(key_blob));
        mox_free(key_blob);
    }
    return 0;
}

int handle_control_del_onion(control_connection_t *conn, uint32_t len, const char *body)
{
    args_ptr args(getargs_helper("DEL_ONION", conn, body, len, 1, 1));
    if (!args)
        return 0;
    const char *id = arg_at(args.get(), 0);
    if (!rend_valid_service_id(id)) {
        connection_write_str_to_buf("512 Malformed Onion Service id\r\n", conn);
        return 0;
    }
    // A service made by another connection without Detach is on neither list, so its id gets the
    // same 552 as one that does not exist.
    smartlist_t *owner = nullptr;
    if (conn->ephemeral_onion_services &&
        smartlist_contains_string(conn->ephemeral_onion_services, id))
        owner = conn->ephemeral_onion_services;
    else if (detached_onion_services && smartlist_contains_string(detached_onion_services, id))
        owner = detached_onion_services;
    if (!owner) {
        connection_write_str_to_buf("552 Unknown Onion Service id\r\n", conn);
        return 0;
    }
    // id points into args, not into the owner's list, so it stays valid when take_id_from_list
    // frees the list's copy.
    const int removed = rend_service_del_ephemeral(id);
    if (removed < 0)
        log_warn(LD_BUG, "Failed to remove Onion Service %s.", escaped(id));
    /* Either way the id names no service this controller can remove any more. */
    (void)take_id_from_list(owner, id);
    connection_write_str_to_buf(
        removed < 0 ? "551 Failed to remove Onion Service\r\n" : "250 OK\r\n", conn);
    return 0;
}

/* ---- HSFETCH ---- */

int handle_control_hsfetch(control_connection_t *conn, uint32_t len, const char *body)
{
    args_ptr args(getargs_helper("HSFETCH", conn, body, len, 1, -1));
    if (!args)
        return 0;
    const char *what = arg_at(args.get(), 0);
    const char *onion = nullptr;
    char desc_id[DIGEST_LEN];
    int by_desc_id = 0;
    // The argument is either a service id or "v2-" followed by a base32 descriptor id, and the + 3
    // skips that prefix. Past this test exactly one of onion and by_desc_id is set.
    if (rend_valid_service_id(what)) {
        onion = what;
    } else if (!strcmpstart(what, "v2-") && rend_valid_descriptor_id(what + 3) &&
               base32_decode(desc_id, sizeof(desc_id), what + 3, strlen(what + 3)) == 0) {
        by_desc_id = 1;
    } else {
        connection_printf_to_buf(conn, "513 Unrecognized \"%s\"\r\n", what);
        return 0;
    }
    // Holds borrowed consensus entries, so its deleter frees the list and not what it points to.
    std::unique_ptr<smartlist_t, void (*)(smartlist_t *)> hsdirs(smartlist_new(), smartlist_free_);
    for (int i = 1; i < smartlist_len(args.get()); ++i) {
        const char *arg = arg_at(args.get(), i);
        // The comparison gives 0 when the prefix matches, so a nonzero result means some other
        // argument.
        if (strcasecmpstart(arg, "SERVER=")) {
            connection_printf_to_buf(conn, "513 Unexpected argument \"%s\"\r\n", arg);
            return 0;
        }
        const char *hex = arg + strlen("SERVER=");
        const routerstatus_t *rs = server_arg_status(hex);
        if (!rs) {
            connection_printf_to_buf(conn, "552 Server \"%s\" not found\r\n", hex);
            return 0;
        }
        smartlist_add(hsdirs.get(), const_cast<routerstatus_t *>(rs));
    }
    rend_data_t *query =
        rend_data_client_create(onion, by_desc_id ? desc_id : nullptr, nullptr, REND_NO_AUTH);
    if (!query) {
        connection_write_str_to_buf("551 Error creating the HS query\r\n", conn);
        return 0;
    }
    // A descriptor id is accepted only with at least one SERVER=. A service id may come without
    // any, and null is then passed in place of the empty list.
    if (by_desc_id && smartlist_len(hsdirs.get()) == 0) {
        connection_printf_to_buf(conn, "512 %s option is required\r\n", "SERVER=");
    } else {
        // Queued before the fetch is started, so the controller sees its command accepted ahead of
        // anything the fetch reports.
        connection_write_str_to_buf("250 OK\r\n", conn);
        rend_client_fetch_v2_desc(query, smartlist_len(hsdirs.get()) ? hsdirs.get() : nullptr);
    }
    rend_data_free(query);
    return 0;
}

/* ---- +HSPOST ---- */

/* Reads the SERVER= words of the argument line into hs_dirs. 0, or -1 after the reply. */
static int hspost_parse_servers(control_connection_t *conn, const char *line, size_t line_len,
                                smartlist_t *hs_dirs)
{
    char *copy = mox_strndup(line, line_len);
    smartlist_t *words = smartlist_new();
    smartlist_split_string(words, copy, " ", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    mox_free(copy);
    int r = 0;
    SMARTLIST_FOREACH_BEGIN(words, const char *, w)
    {
        // Errors leave the loop by break rather than return, so that words is still freed; the
        // replies quote w and hex, which point into it.
        if (strcasecmpstart(w, "SERVER=")) {
            connection_printf_to_buf(conn, "512 Unexpected argument \"%s\"\r\n", w);
            r = -1;
            break;
        }
        const char *hex = w + strlen("SERVER=");
        const routerstatus_t *rs = server_arg_status(hex);
        if (!rs) {
            connection_printf_to_buf(conn, "552 Server \"%s\" not found\r\n", hex);
            r = -1;
            break;
        }
        // Tested after the null check because it reads rs. An unknown relay and a known one that
        // is no HSDir get different texts.
        if (!rs->is_hs_dir) {
            connection_printf_to_buf(conn, "552 Server \"%s\" is not a HSDir\r\n", hex);
            r = -1;
            break;
        }
        smartlist_add(hs_dirs, const_cast<routerstatus_t *>(rs));
    }
    SMARTLIST_FOREACH_END(w);
    free_wiped_strings(words);
    return r;
}

/* Parses desc as a directory would, answers, and uploads it. */
static void hspost_upload(control_connection_t *conn, char *desc, smartlist_t *hs_dirs)
{
    rend_service_descriptor_t *parsed = nullptr;
    char *ipos = nullptr;
    size_t ipos_size = 0, encoded_size = 0;
    const char *next = nullptr;
    rend_encoded_v2_service_descriptor_t encoded{};
    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
    // The order matters: rend_get_service_id reads parsed->pk, so it runs only when the parse
    // returned 0. A failure of either gives the same 554 reply.
    if (rend_parse_v2_service_descriptor(&parsed, encoded.desc_id, &ipos, &ipos_size, &encoded_size,
                                         &next, desc, 1) == 0 &&
        rend_get_service_id(parsed->pk, service_id) == 0) {
        /* Answered before the upload starts, so that the upload's events follow the reply. */
        connection_write_str_to_buf("250 OK\r\n", conn);
        encoded.desc_str = desc;
        smartlist_t *descs = smartlist_new();
        // encoded lives in this stack frame and desc_str points at the caller's desc, so descs
        // owns neither and only the list is freed.
        smartlist_add(descs, &encoded);
        directory_post_to_hs_dir(parsed, descs, smartlist_len(hs_dirs) ? hs_dirs : nullptr,
                                 service_id, 0);
        smartlist_free(descs);
    } else {
        connection_write_str_to_buf("554 Invalid descriptor\r\n", conn);
    }
    rend_service_descriptor_free(parsed);
    mox_free(ipos);
}

int handle_control_hspost(control_connection_t *conn, uint32_t len, const char *body)
{
    smartlist_t *hs_dirs = smartlist_new();
    size_t desc_off = 0;
    /* A first line of SERVER= words holds the arguments; any other first line already belongs
     * to the descriptor (the dispatcher skips the line break after the keyword). */
    if (!strcasecmpstart(body, "SERVER=")) {
        // For "SERVER=AB\nxyz" the line feed is at offset 9, so line_len is 9 and the descriptor
        // starts at 10. Without a line feed the whole body is the argument line and the descriptor
        // is empty.
        const char *eol = static_cast<const char *>(memchr(body, '\n', len));
        const size_t line_len = eol ? (size_t)(eol - body) : len;
        if (hspost_parse_servers(conn, body, line_len, hs_dirs) < 0) {
            smartlist_free(hs_dirs);
            return 0;
        }
        desc_off = eol ? line_len + 1 : len;
    }
    char *desc = nullptr;
    (void)read_escaped_data(body + desc_off, len - desc_off, &desc);
    // desc is only lent to the upload and is freed here once that returns.
    hspost_upload(conn, desc, hs_dirs);
    mox_free(desc);
    smartlist_free(hs_dirs);
    return 0;
}

/* ---- GETINFO and lifecycle ---- */

int getinfo_helper_onions(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg)
{
    // Returns 0 with *answer untouched for a question it does not know. "onions/current" shows
    // only the asking connection's own services.
    const smartlist_t *list = nullptr;
    if (!strcmp(question, "onions/current"))
        list = conn->ephemeral_onion_services;
    else if (!strcmp(question, "onions/detached"))
        list = detached_onion_services;
    else
        return 0;
    // A list never created and one whose ids were all removed get the same error.
    if (!list || !smartlist_len(list)) {
        *errmsg = "No onion services of the specified type.";
        return -1;
    }
    *answer = smartlist_join_strings(const_cast<smartlist_t *>(list), "\r\n", 0, nullptr);
    return 0;
}

void control_onion_connection_closed(control_connection_t *conn)
{
    if (!conn->ephemeral_onion_services)
        return;
    // Detached ids are not on this list, so their services outlive the connection. Each id is
    // wiped only after the removal and the log line have used it.
    SMARTLIST_FOREACH_BEGIN(conn->ephemeral_onion_services, char *, id)
    {
        if (rend_service_del_ephemeral(id) < 0)
            log_warn(LD_BUG, "Failed to remove Onion Service %s.", escaped(id));
        memwipe(id, 0, strlen(id));
        mox_free(id);
    }
    SMARTLIST_FOREACH_END(id);
    // The strings are freed, so their pointers must go too. The empty list stays on the
    // connection, and a second call finds nothing to remove.
    smartlist_clear(conn->ephemeral_onion_services);
}

// Borrowed. Null until the first detached service is made, and possibly empty after DEL_ONION, so
// callers have to allow for both.
const smartlist_t *control_onion_detached_services(void)
{
    return detached_onion_services;
}

void control_onion_free_all(void)
{
    // Frees the ids only and does not remove the services. Resetting the pointer lets a later
    // Detach start a new list.
    free_wiped_strings(detached_onion_services);
    detached_onion_services = nullptr;
}
