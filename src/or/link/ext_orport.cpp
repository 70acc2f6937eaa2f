/*
 * Runs the server side of the Extended ORPort: a proxy proves it knows a shared cookie, describes
 * its client with commands, and the same connection then becomes an ordinary OR connection.
 * connection_ext_or_start_auth offers the authentication types, and
 * connection_ext_or_process_inbuf drives the state from type to nonce to hash to open commands.
 * DONE moves it to flushing, and once the OKAY is out connection_ext_or_finished_flushing changes
 * the type and starts the TLS handshake. Each step takes bytes from the input buffer only when its
 * whole message is there. The cookie is shared by the whole process and must be set up before a
 * client reaches the nonce step.
 */
#define EXT_ORPORT_PRIVATE
#include "or/link/ext_orport.h"

#include <cstddef>
#include <cstring>

#include "common/address.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/wire_labels.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/or_options_st.h"
#include "or/config/transports.h"
#include "or/control/control_events.h"
#include "or/link/connection_or.h"
#include "or/link/ext_or_cmd_st.h"
#include "or/link/or_connection_st.h"
#include "or/link/or_handshake.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/proto_ext_or.h"

// sizeof counts the literal's terminating NUL, which is not part of the header, hence the 1 taken
// off.
static_assert(sizeof(EXT_OR_AUTH_COOKIE_FILE_HEADER) - 1 == EXT_OR_AUTH_COOKIE_FILE_HEADER_LEN);

namespace
{

// Owned here and released by ext_orport_free_all. Switching authentication off clears only the
// flag below and leaves the bytes, so users test the flag as well as the pointer.
uint8_t *ext_or_auth_cookie = nullptr;
int ext_or_auth_cookie_is_set = 0;

/* How one authentication step ended. */
enum class auth_step { need_more, done, failed };

/* The message both hashes are computed over: context string, client nonce, server nonce. */
constexpr size_t HMAC_MSG_LEN = EXT_OR_AUTH_CONST_LEN + 2 * EXT_OR_AUTH_NONCE_LEN;
// Both ends must hash the same number of bytes, so a changed length constant stops the build here
// instead of making authentications fail.
static_assert(HMAC_MSG_LEN == 110);

auth_step auth_wait_auth_type(or_connection_t *conn)
{
    // Nothing is consumed when data is short, so the step simply runs again on the next input.
    if (buf_datalen(conn->inbuf) < 1)
        return auth_step::need_more;
    char type = 0;
    (void)fetch_from_buf(&type, 1, conn->inbuf);
    // char may be signed, in which case a type byte of 200 would show and compare as -56; the cast
    // keeps it 200.
    log_debug(LD_GENERAL, "Client wants us to use %d auth type", (int)(uint8_t)type);
    if ((uint8_t)type != EXT_OR_AUTH_TYPE_COOKIE)
        return auth_step::failed;
    conn->state = EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE;
    return auth_step::done;
}

// Answers the client's nonce with a hash proving that this side knows the cookie, and stores the
// hash the client has to send back in the next step.
auth_step auth_wait_client_nonce(or_connection_t *conn)
{
    // Tested before the length, so a missing cookie ends the connection even if the nonce has not
    // fully arrived.
    if (!ext_or_auth_cookie_is_set || !ext_or_auth_cookie) {
        log_warn(LD_BUG, "Extended ORPort authentication cookie was not set. That's weird since "
                         "we should have done that on startup. This might be a Mox bug, please "
                         "file a bug report. ");
        return auth_step::failed;
    }
    if (buf_datalen(conn->inbuf) < EXT_OR_AUTH_NONCE_LEN)
        return auth_step::need_more;

    uint8_t client_nonce[EXT_OR_AUTH_NONCE_LEN];
    (void)fetch_from_buf(reinterpret_cast<char *>(client_nonce), sizeof(client_nonce),
                         conn->inbuf);
    /* Reply: the server hash, then the server nonce. */
    uint8_t reply[EXT_OR_AUTH_HASH_LEN + EXT_OR_AUTH_NONCE_LEN];
    // The nonce is drawn straight into the tail of the reply and the hash is written in front of
    // it. A fresh nonce per exchange means that a client hash from an earlier exchange does not
    // fit this one.
    uint8_t *server_nonce = reply + EXT_OR_AUTH_HASH_LEN;
    crypto_rand(server_nonce, EXT_OR_AUTH_NONCE_LEN);
    ext_or_auth_compute_hash(reply, ext_or_auth_cookie, 1, client_nonce, server_nonce);

    // An expected hash left from before is wiped and freed, or the assignment below would leak it.
    if (conn->ext_or_auth_correct_client_hash) {
        memwipe(conn->ext_or_auth_correct_client_hash, 0, EXT_OR_AUTH_HASH_LEN);
        mox_free(conn->ext_or_auth_correct_client_hash);
    }
    conn->ext_or_auth_correct_client_hash = static_cast<char *>(mox_malloc(EXT_OR_AUTH_HASH_LEN));
    // Computed now because both nonces are wiped before this step ends. The 0 selects the other
    // context string, so the client cannot pass by echoing the server's hash.
    ext_or_auth_compute_hash(reinterpret_cast<uint8_t *>(conn->ext_or_auth_correct_client_hash),
                             ext_or_auth_cookie, 0, client_nonce, server_nonce);

    /* The hash and the nonces are authentication values: they never reach the log. */
    connection_write_to_buf(reinterpret_cast<const char *>(reply), sizeof(reply), TO_CONN(conn));
    memwipe(reply, 0, sizeof(reply));
    memwipe(client_nonce, 0, sizeof(client_nonce));
    log_debug(LD_GENERAL, "Got client nonce, and sent our own nonce and hash.");
    conn->state = EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH;
    return auth_step::done;
}

auth_step auth_wait_client_hash(or_connection_t *conn)
{
    if (buf_datalen(conn->inbuf) < EXT_OR_AUTH_HASH_LEN)
        return auth_step::need_more;
    char provided[EXT_OR_AUTH_HASH_LEN];
    (void)fetch_from_buf(provided, sizeof(provided), conn->inbuf);

    // A missing expected hash counts as a mismatch. The comparison is mox_memeq rather than
    // memcmp, because one that stops at the first differing byte would reveal through its timing
    // how much of a guess was right.
    const int correct = conn->ext_or_auth_correct_client_hash &&
                        mox_memeq(provided, conn->ext_or_auth_correct_client_hash,
                                  EXT_OR_AUTH_HASH_LEN);
    memwipe(provided, 0, sizeof(provided));
    /* The expected hash has served its one purpose. */
    if (conn->ext_or_auth_correct_client_hash) {
        // Dropped on success and failure alike, so one nonce exchange allows a single attempt.
        memwipe(conn->ext_or_auth_correct_client_hash, 0, EXT_OR_AUTH_HASH_LEN);
        mox_free(conn->ext_or_auth_correct_client_hash);
        conn->ext_or_auth_correct_client_hash = nullptr;
    }
    if (!correct) {
        log_warn(LD_GENERAL, "Incorrect client hash. Authentication failed.");
        // The verdict is one byte, 0 for refused and 1 for accepted.
        const char refused = 0;
        connection_write_to_buf(&refused, 1, TO_CONN(conn));
        return auth_step::failed;
    }
    log_debug(LD_GENERAL, "Got client's hash and it was legit.");
    const char accepted = 1;
    connection_write_to_buf(&accepted, 1, TO_CONN(conn));
    // From here the input is read as commands. Commands that arrived together with the hash are
    // handled in the same connection_ext_or_process_inbuf call.
    conn->state = EXT_OR_CONN_STATE_OPEN;
    return auth_step::done;
}

auth_step auth_step_for_state(or_connection_t *conn)
{
    switch (conn->state) {
    case EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE:
        return auth_wait_auth_type(conn);
    case EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE:
        return auth_wait_client_nonce(conn);
    case EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH:
        return auth_wait_client_hash(conn);
    default:
        log_warn(LD_BUG,
                 "Encountered unexpected connection state %d while trying to process Extended "
                 "ORPort authentication data.",
                 conn->state);
        return auth_step::failed;
    }
}

// Relies on the authentication states being numbered consecutively from type to hash. A new state
// numbered between them also needs a case in auth_step_for_state, or it ends in the failing
// default.
bool is_auth_state(uint8_t state)
{
    return state >= EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE &&
           state <= EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH;
}

/* The body of a text command as a NUL-terminated copy (caller frees), or null when it holds a
 * NUL byte. */
char *command_body_text(const ext_or_cmd_t *cmd)
{
    // The body is counted, not terminated. A NUL inside would cut the copy short: five bytes
    // holding ab, NUL, cd would be read as just ab.
    if (memchr(cmd->body, '\0', cmd->len))
        return nullptr;
    return static_cast<char *>(mox_memdup_nulterm(cmd->body, cmd->len));
}

/* 0, or -1 when the connection must close. */
int process_useraddr(or_connection_t *conn, const ext_or_cmd_t *cmd)
{
    char *text = command_body_text(cmd);
    if (!text) {
        log_fn(protocol_warn_severity(), LD_NET, "Unexpected NUL in ExtORPort UserAddr");
        return -1;
    }
    char *host = nullptr;
    uint16_t port = 0;
    mox_addr_t addr;
    // host is allocated by the split and freed at the common exit below. A failure in either the
    // split or the parse leaves the connection's address as it was.
    int r = mox_addr_port_split(LOG_INFO, text, &host, &port);
    if (r == 0 && mox_addr_parse(&addr, host) < 0)
        r = -1;
    if (r == 0) {
        char old_text[MOX_ADDR_BUF_LEN];
        (void)mox_addr_to_str(old_text, &conn->addr, sizeof(old_text), 1);
        const char *new_text = fmt_and_decorate_addr(&addr);
        /* Scrubbing uses one buffer per call, so the two texts are made one after the other. */
        char *old_shown = mox_strdup(safe_str(old_text));
        log_debug(LD_NET, "Received USERADDR.We rewrite our address from '%s:%u' to '%s:%u'.",
                  old_shown, (unsigned)conn->port, safe_str(new_text), (unsigned)port);
        mox_free(old_shown);
        // The binary address, port and text form change together, and only after parsing
        // succeeded, so they keep describing the same peer.
        mox_addr_copy(&conn->addr, &addr);
        conn->port = port;
        mox_free(conn->address);
        conn->address = mox_strdup(fmt_addr(&addr));
    }
    mox_free(host);
    mox_free(text);
    return r;
}

/* 0, or -1 when the connection must close. */
int process_transport(or_connection_t *conn, const ext_or_cmd_t *cmd)
{
    char *text = command_body_text(cmd);
    if (!text) {
        log_fn(protocol_warn_severity(), LD_NET, "Unexpected NUL in ExtORPort Transport");
        return -1;
    }
    // Letters, digits and underscores pass, without a leading digit: trans_1 is accepted, trans-1
    // closes the connection.
    if (!string_is_C_identifier(text)) {
        mox_free(text);
        return -1;
    }
    mox_free(conn->ext_or_transport);
    // The connection takes over the copy, so it is not freed here. A repeated command replaces the
    // earlier name.
    conn->ext_or_transport = text;
    return 0;
}

/* 0 when the command was handled (DONE: the connection now flushes its OKAY), -1 when the
 * connection must close. */
int process_command(or_connection_t *conn, const ext_or_cmd_t *cmd)
{
    switch (cmd->cmd) {
    case EXT_OR_CMD_DONE: {
        /* The client's link must not start before our OKAY is out. */
        if (buf_datalen(conn->inbuf) != 0)
            return -1;
        log_debug(LD_NET, "Received DONE.");
        // A client may skip the transport command; the placeholder gives later users, such as the
        // log line at the handover, a string rather than null.
        if (!conn->ext_or_transport)
            conn->ext_or_transport = mox_strdup(EXT_OR_TRANSPORT_UNKNOWN);
        // A bare header: the command with its high byte first, then a two-byte length of 0. A
        // command of 0x1234 would go out as 12 34 00 00.
        const char okay[EXT_OR_CMD_HEADER_SIZE] = {(char)(EXT_OR_CMD_OKAY >> 8),
                                                   (char)(EXT_OR_CMD_OKAY & 0xff), 0, 0};
        connection_write_to_buf(okay, sizeof(okay), TO_CONN(conn));
        // The state ends the command loop, and stopping reads leaves the client's link bytes in
        // the socket until the handover starts reading again.
        conn->state = EXT_OR_CONN_STATE_FLUSHING;
        connection_stop_reading(TO_CONN(conn));
        return 0;
    }
    case EXT_OR_CMD_USERADDR:
        return process_useraddr(conn, cmd);
    case EXT_OR_CMD_TRANSPORT:
        return process_transport(conn, cmd);
    default:
        // An unknown command is skipped, not fatal: its body was already taken from the buffer
        // with it, so the next command can be read.
        log_notice(LD_NET, "Got Extended ORPort command we don't regognize (%u).",
                   (unsigned)cmd->cmd);
        return 0;
    }
}

} // namespace

// HMAC-SHA256 keyed with the cookie. The nonces stand in the same order for both directions and
// only the context string differs. hash_out needs room for EXT_OR_AUTH_HASH_LEN bytes.
void ext_or_auth_compute_hash(uint8_t *hash_out, const uint8_t *cookie, int server_to_client,
                              const uint8_t *client_nonce, const uint8_t *server_nonce)
{
    char msg[HMAC_MSG_LEN];
    memcpy(msg,
           server_to_client ? EXT_OR_AUTH_SERVER_TO_CLIENT_CONST
                            : EXT_OR_AUTH_CLIENT_TO_SERVER_CONST,
           EXT_OR_AUTH_CONST_LEN);
    memcpy(msg + EXT_OR_AUTH_CONST_LEN, client_nonce, EXT_OR_AUTH_NONCE_LEN);
    memcpy(msg + EXT_OR_AUTH_CONST_LEN + EXT_OR_AUTH_NONCE_LEN, server_nonce,
           EXT_OR_AUTH_NONCE_LEN);
    crypto_hmac_sha256(reinterpret_cast<char *>(hash_out), reinterpret_cast<const char *>(cookie),
                       EXT_OR_AUTH_COOKIE_LEN, msg, sizeof(msg));
    memwipe(msg, 0, sizeof(msg));
}

const uint8_t *ext_or_auth_cookie_for_testing(void)
{
    return ext_or_auth_cookie_is_set ? ext_or_auth_cookie : nullptr;
}

int init_ext_or_cookie_authentication(int is_enabled)
{
    if (!is_enabled) {
        // Clearing the flag is enough to make the nonce step refuse clients; the cookie bytes stay
        // until ext_orport_free_all.
        ext_or_auth_cookie_is_set = 0;
        return 0;
    }
    char *fname = get_ext_or_auth_cookie_file_name();
    const int r = init_cookie_authentication(
        fname, EXT_OR_AUTH_COOKIE_FILE_HEADER, EXT_OR_AUTH_COOKIE_LEN,
        get_options()->ExtORPortCookieAuthFileGroupReadable, &ext_or_auth_cookie,
        &ext_or_auth_cookie_is_set);
    mox_free(fname);
    return r;
}

int connection_ext_or_start_auth(or_connection_t *conn)
{
    mox_assert(conn->type == CONN_TYPE_EXT_OR);
    log_debug(LD_GENERAL, "ExtORPort authentication: Sending supported authentication types");
    // The list of offered types ends with a 0 byte, so the client can tell where it stops.
    const char types[2] = {EXT_OR_AUTH_TYPE_COOKIE, 0};
    connection_write_to_buf(types, sizeof(types), TO_CONN(conn));
    conn->state = EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE;
    return 0;
}

int connection_ext_or_process_inbuf(or_connection_t *conn)
{
    // One read may carry several messages, so steps run until one lacks data or authentication
    // ends. A type byte and a nonce arriving together are both handled in this call.
    while (is_auth_state(conn->state)) {
        log_debug(LD_GENERAL, "Got Extended ORPort authentication data (%u).",
                  (unsigned)buf_datalen(conn->inbuf));
        const auth_step step = auth_step_for_state(conn);
        if (step == auth_step::need_more)
            return 0;
        if (step == auth_step::failed) {
            connection_mark_for_close(TO_CONN(conn));
            return -1;
        }
    }
    if (conn->state != EXT_OR_CONN_STATE_OPEN) {
        if (conn->state == EXT_OR_CONN_STATE_FLUSHING && buf_datalen(conn->inbuf)) {
            /* Link bytes before our OKAY went out: the proxy did not wait for it. */
            connection_mark_for_close(TO_CONN(conn));
            return -1;
        }
        return 0;
    }

    for (;;) {
        log_debug(LD_GENERAL, "Got Extended ORPort data.");
        ext_or_cmd_t *cmd = nullptr;
        // An incomplete command waits in the buffer for more input, which is not an error.
        if (!fetch_ext_or_command_from_buf(conn->inbuf, &cmd))
            return 0;
        const int r = process_command(conn, cmd);
        // Freed before the result is looked at, on both outcomes, so handlers must copy whatever
        // they keep.
        ext_or_cmd_free(cmd);
        if (r < 0) {
            connection_mark_for_close(TO_CONN(conn));
            return -1;
        }
        // DONE was accepted, so what follows belongs to the link protocol and must not be parsed
        // as commands.
        if (conn->state == EXT_OR_CONN_STATE_FLUSHING)
            return 0;
    }
}

int connection_ext_or_finished_flushing(or_connection_t *conn)
{
    // Authentication replies finish flushing too, in other states; only the flushed OKAY leads to
    // the handover.
    if (conn->state != EXT_OR_CONN_STATE_FLUSHING)
        return 0;
    connection_start_reading(TO_CONN(conn));
    // The same object continues as an OR connection. Its old state number belongs to the Extended
    // ORPort numbering, so it is reset before the handshake sets its own.
    conn->type = CONN_TYPE_OR;
    conn->state = 0;
    log_info(LD_NET, "Extended ORPort client %s (transport %s) starts its link handshake.",
             safe_str(fmt_addrport(&conn->addr, conn->port)), conn->ext_or_transport);
    (void)control_event_or_conn_status(conn, OR_CONN_EVENT_NEW, 0);
    // A handshake that cannot start closes the connection right here, and the return value is
    // still 0, so callers cannot learn of the failure from it.
    if (connection_tls_start_handshake(conn, 1) < 0)
        connection_or_close_for_error(conn, 0);
    return 0;
}

void ext_orport_free_all(void)
{
    if (ext_or_auth_cookie) {
        // Wiped before the memory goes back to the allocator. The null pointer and cleared flag
        // make a second call harmless and have the nonce step refuse clients.
        memwipe(ext_or_auth_cookie, 0, EXT_OR_AUTH_COOKIE_LEN);
        mox_free(ext_or_auth_cookie);
        ext_or_auth_cookie = nullptr;
    }
    ext_or_auth_cookie_is_set = 0;
}
