/*
 * Decides whether a control connection may use the port and answers the three commands it can use
 * to prove itself. The cookie, the flag saying it is in force and the place it was last written
 * are shared static state; configuration code drives them through the init and follow functions,
 * while the handlers read them. PROTOCOLINFO reports the methods that hold. AUTHCHALLENGE computes
 * the answer it expects and leaves it on the connection, and a later AUTHENTICATE takes that
 * stored hash as the sign to check the safe-cookie answer instead of a plain cookie or password.
 * Success moves the connection to the open state; a failed AUTHENTICATE or AUTHCHALLENGE marks it
 * for close.
 */
#define CONTROL_AUTH_PRIVATE
#include "or/control/control_auth.h"

#include <climits>
#include <cstring>

#include "common/binascii.h"
#include "common/compat.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_s2k.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/wire_labels.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/confparse.h"
#include "or/config/hashed_password.h"
#include "or/config/or_options_st.h"
#include "or/control/control.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/connection.h"

/* Owned; AUTHENTICATION_COOKIE_LEN bytes once made. */
static uint8_t *authentication_cookie = nullptr;
// This flag, not the pointer above, says whether the cookie is in force: disabling clears the flag
// and leaves the buffer allocated, so test the flag before accepting the cookie.
static int authentication_cookie_is_set = 0;
/* Where the cookie in force was last written, and whether the group may read it (owned). */
static char *cookie_written_to = nullptr;
// Kept as 0 or 1, so it can be compared directly with the normalized option value.
static int cookie_written_group_readable = 0;

/* ---- The cookie ---- */

/* The cookie file that options name. Caller frees. */
static char *cookie_file_name_for(const or_options_t *options)
{
    if (options->CookieAuthFile && options->CookieAuthFile[0])
        return mox_strdup(options->CookieAuthFile);
    // An empty CookieAuthFile counts as unset and also ends up here.
    return options_get_datadir_fname(options, "control_auth_cookie");
}

char *get_controller_cookie_file_name(void)
{
    return cookie_file_name_for(get_options());
}

/* Takes ownership of fname as the place the cookie in force was last written. */
static void note_cookie_written(char *fname, int group_readable)
{
    // The old name is freed before the new one is stored, so fname must be a separate allocation
    // and never cookie_written_to itself.
    mox_free(cookie_written_to);
    cookie_written_to = fname;
    cookie_written_group_readable = group_readable;
}

// Works on the options passed in, not on get_options(), so it can be run for a configuration that
// is about to take effect. It writes the existing cookie and never makes a new one.
int control_cookie_follow_options(const or_options_t *options, char **msg)
{
    if (!authentication_cookie_is_set || !options->CookieAuthentication)
        return 0;
    char *fname = cookie_file_name_for(options);
    const int group_readable = options->CookieAuthFileGroupReadable ? 1 : 0;
    // Both the path and the group mode must match to skip the write; a change of
    // CookieAuthFileGroupReadable alone writes the same path again.
    if (cookie_written_to && !strcmp(cookie_written_to, fname) &&
        cookie_written_group_readable == group_readable) {
        mox_free(fname);
        return 0;
    }
    /* PROTOCOLINFO names the new place as soon as the options are in force, so the cookie must
     * be there first; the old file keeps working for controllers that read it already. */
    if (write_cookie_file(fname, "", authentication_cookie, AUTHENTICATION_COOKIE_LEN,
                          group_readable) < 0) {
        // The recorded place stays as it was, so the next call sees the difference again and
        // retries the write.
        mox_free(fname);
        *msg = mox_strdup("Couldn't write the control cookie to the new cookie file.");
        return -1;
    }
    // Ownership of fname passes on here, which is why this path does not free it.
    note_cookie_written(fname, group_readable);
    return 0;
}

// The first enabled call makes the cookie and records its place. Later enabled calls keep the same
// cookie and only move its file if the options changed, so controllers that have already read it
// are not cut off by a reload.
int init_control_cookie_authentication(int enabled)
{
    if (!enabled) {
        // Only the flag is cleared. A challenge still pending on some connection then fails in
        // authenticate_safecookie, which tests this flag first.
        authentication_cookie_is_set = 0;
        return 0;
    }
    if (authentication_cookie_is_set) {
        char *msg = nullptr;
        const int r = control_cookie_follow_options(get_options(), &msg);
        // The message is dropped because this function reports failure through its return value
        // alone; freeing is harmless when none was set.
        mox_free(msg);
        return r;
    }
    char *fname = get_controller_cookie_file_name();
    const int group_readable = get_options()->CookieAuthFileGroupReadable ? 1 : 0;
    if (init_cookie_authentication(fname, "", AUTHENTICATION_COOKIE_LEN, group_readable,
                                   &authentication_cookie, &authentication_cookie_is_set) < 0) {
        mox_free(fname);
        return -1;
    }
    // Recorded only after the write succeeded, since control_cookie_follow_options takes the
    // record as proof that the file holds the cookie.
    note_cookie_written(fname, group_readable);
    return 0;
}

const uint8_t *control_get_cookie_for_testing(void)
{
    return authentication_cookie_is_set ? authentication_cookie : nullptr;
}

void control_auth_free_all(void)
{
    // Tests the pointer and not the flag, because a disabled cookie still has its bytes in memory
    // and they must be wiped too.
    if (authentication_cookie) {
        memwipe(authentication_cookie, 0, AUTHENTICATION_COOKIE_LEN);
        mox_free(authentication_cookie);
    }
    authentication_cookie = nullptr;
    authentication_cookie_is_set = 0;
    mox_free(cookie_written_to);
    cookie_written_to = nullptr;
    cookie_written_group_readable = 0;
}

/* ---- Which methods hold ---- */

static int passwords_configured(const or_options_t *options)
{
    return options->HashedControlPassword || options->HashedControlSessionPassword;
}

/* Without any configured method the cookie is still required: a port that accepted anyone would
 * let every local program reconfigure the process. */
static int cookie_auth_required(const or_options_t *options)
{
    // With neither option set the cookie is required; with only a password set it is not accepted
    // at all; with both set either credential will do.
    return options->CookieAuthentication || !passwords_configured(options);
}

/* ---- PROTOCOLINFO ---- */

/* The "AUTH METHODS=..." value and, with cookies, the quoted cookie file. Both caller frees. */
static void protocolinfo_methods(char **methods_out, char **cookie_file_out)
{
    // Uses the same two predicates as authenticate_secret, so the advertised methods match what is
    // checked. With CookieAuthentication and a password the value is
    // "COOKIE,SAFECOOKIE,HASHEDPASSWORD"; with a password alone it is "HASHEDPASSWORD".
    const or_options_t *options = get_options();
    const int cookies = cookie_auth_required(options);
    smartlist_t *methods = smartlist_new();
    if (cookies) {
        smartlist_add(methods, (void *)"COOKIE");
        smartlist_add(methods, (void *)"SAFECOOKIE");
    }
    if (passwords_configured(options))
        smartlist_add(methods, (void *)"HASHEDPASSWORD");
    *methods_out = smartlist_join_strings(methods, ",", 0, nullptr);
    // The elements are string literals, so only the list itself may be freed.
    smartlist_free(methods);
    *cookie_file_out = nullptr;
    // A null cookie file tells the handler to leave COOKIEFILE= out of the reply.
    if (cookies) {
        char *cfile = get_controller_cookie_file_name();
        // The controller may run in another working directory, where a relative path would name a
        // different file.
        char *abs_cfile = make_path_absolute(cfile);
        *cookie_file_out = esc_for_log(abs_cfile);
        mox_free(abs_cfile);
        mox_free(cfile);
    }
}

// Each argument must parse as a number from 0 to INT_MAX, and no argument at all is accepted too.
// So "1 7" gets the normal version 1 reply, while "x" gets 513.
int handle_control_protocolinfo(control_connection_t *conn, uint32_t len, const char *body)
{
    // Set before the arguments are checked, so a request refused with 513 sets it as well.
    conn->have_sent_protocolinfo = 1;
    char *b = mox_strndup(body, len);
    smartlist_t *args = smartlist_new();
    smartlist_split_string(args, b, " ", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    mox_free(b);
    const char *bad = nullptr;
    SMARTLIST_FOREACH_BEGIN(args, const char *, arg)
    {
        int ok = 0;
        (void)mox_parse_long(arg, 10, 0, INT_MAX, &ok, nullptr);
        if (!ok) {
            // Borrowed from args, so the list has to outlive the 513 reply below.
            bad = arg;
            break;
        }
    }
    SMARTLIST_FOREACH_END(arg);
    if (bad) {
        connection_printf_to_buf(conn, "513 No such version %s\r\n", escaped(bad));
        // A bad version costs only an unauthenticated peer its connection; an authenticated
        // controller gets the error and carries on.
        if (TO_CONN(conn)->state == CONTROL_CONN_STATE_NEEDAUTH)
            connection_mark_for_close(TO_CONN(conn));
    } else {
        char *methods = nullptr, *cookie_file = nullptr;
        protocolinfo_methods(&methods, &cookie_file);
        connection_printf_to_buf(conn,
                                 "250-PROTOCOLINFO 1\r\n"
                                 "250-AUTH METHODS=%s%s%s\r\n"
                                 "250-VERSION Mox=%s\r\n"
                                 "250 OK\r\n",
                                 methods, cookie_file ? " COOKIEFILE=" : "",
                                 cookie_file ? cookie_file : "", escaped(get_version()));
        mox_free(methods);
        mox_free(cookie_file);
    }
    SMARTLIST_FOREACH(args, char *, a, mox_free_(a));
    smartlist_free(args);
    return 0;
}

/* ---- AUTHCHALLENGE ---- */

void control_safecookie_hashes(const uint8_t *cookie, const char *client_nonce,
                               size_t client_nonce_len, const uint8_t *server_nonce,
                               char *server_hash_out, char *client_hash_out)
{
    // The message is cookie, client nonce, server nonce, with no separators. A 16-byte client
    // nonce gives 32 + 16 + 32 = 80 bytes, with the server nonce at offset 48. The controller must
    // build the same layout or the hashes differ.
    const size_t msg_len =
        AUTHENTICATION_COOKIE_LEN + client_nonce_len + SAFECOOKIE_SERVER_NONCE_LEN;
    char *msg = static_cast<char *>(mox_malloc(msg_len));
    memcpy(msg, cookie, AUTHENTICATION_COOKIE_LEN);
    // An empty nonce may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (client_nonce_len)
        memcpy(msg + AUTHENTICATION_COOKIE_LEN, client_nonce, client_nonce_len);
    memcpy(msg + AUTHENTICATION_COOKIE_LEN + client_nonce_len, server_nonce,
           SAFECOOKIE_SERVER_NONCE_LEN);
    // Both hashes cover the same message and differ only in the key, so the server hash sent to
    // the controller cannot simply be echoed back as its answer.
    crypto_hmac_sha256(server_hash_out, SAFECOOKIE_SERVER_TO_CONTROLLER_KEY, SAFECOOKIE_KEY_LEN,
                       msg, msg_len);
    crypto_hmac_sha256(client_hash_out, SAFECOOKIE_CONTROLLER_TO_SERVER_KEY, SAFECOOKIE_KEY_LEN,
                       msg, msg_len);
    // The buffer starts with a copy of the cookie, so it is wiped before it goes back to the
    // allocator.
    memwipe(msg, 0, msg_len);
    mox_free(msg);
}

/* An AUTHCHALLENGE refusal: the reply, the mark, and the failure the dispatcher passes on. */
static int authchallenge_refuse(control_connection_t *conn, const char *reply)
{
    connection_write_str_to_buf(reply, conn);
    connection_mark_for_close(TO_CONN(conn));
    return -1;
}

/* Reads the client nonce at *cp (quoted or hexadecimal, possibly empty) before end. 0 with
 * *nonce_out (caller frees) and *cp moved past it, or -1 after the refusal. */
static int authchallenge_read_nonce(control_connection_t *conn, const char **cp, const char *end,
                                    char **nonce_out, size_t *nonce_len_out)
{
    // The first byte picks the form: a quote means an escaped string, anything else is read as
    // hexadecimal. The decoded nonce may contain NUL bytes, so callers must use the returned
    // length.
    if (*cp < end && **cp == '"') {
        const char *after = decode_escaped_string(*cp, (size_t)(end - *cp), nonce_out,
                                                  nonce_len_out);
        if (!after)
            return authchallenge_refuse(conn, "513 Invalid quoted client nonce\r\n");
        *cp = after;
        return 0;
    }
    const char *hex_end = *cp;
    while (hex_end < end && MOX_ISXDIGIT(*hex_end))
        ++hex_end;
    // No digits at all gives an empty nonce. An odd count such as "abc" is refused before
    // decoding; "abcd" becomes 2 bytes. Reading stops at the first other character, which the
    // caller then reports as junk.
    const size_t n_hex = (size_t)(hex_end - *cp);
    char *nonce = static_cast<char *>(mox_malloc(n_hex / 2 + 1));
    if (n_hex % 2 || base16_decode(nonce, n_hex / 2 + 1, *cp, n_hex) < 0) {
        mox_free(nonce);
        return authchallenge_refuse(conn, "513 Invalid base16 client nonce\r\n");
    }
    *nonce_out = nonce;
    *nonce_len_out = n_hex / 2;
    *cp = hex_end;
    return 0;
}

// Parses the method and the nonce, then commits: nothing is stored on the connection until the
// whole line has been accepted. Every refusal returns -1 with the connection already marked for
// close.
int handle_control_authchallenge(control_connection_t *conn, uint32_t len, const char *body)
{
    const char *cp = body;
    const char *end = body + len;
    while (cp < end && (*cp == ' ' || *cp == '\t' || *cp == '\r' || *cp == '\n'))
        ++cp;
    static const char method[] = "SAFECOOKIE";
    const size_t method_len = sizeof(method) - 1;
    // The length is compared first so that the name is never matched beyond the end of the body.
    if ((size_t)(end - cp) < method_len || strncasecmp(cp, method, method_len))
        return authchallenge_refuse(
            conn, "513 AUTHCHALLENGE only supports SAFECOOKIE authentication\r\n");
    // Must come before the hashing below, which reads the cookie without a check of its own.
    if (!authentication_cookie_is_set)
        return authchallenge_refuse(conn, "515 Cookie authentication is disabled\r\n");
    cp += method_len;
    while (cp < end && MOX_ISSPACE(*cp))
        ++cp;
    char *client_nonce = nullptr;
    size_t client_nonce_len = 0;
    if (authchallenge_read_nonce(conn, &cp, end, &client_nonce, &client_nonce_len) < 0)
        return -1;
    while (cp < end && MOX_ISSPACE(*cp))
        ++cp;
    if (cp != end) {
        mox_free(client_nonce);
        return authchallenge_refuse(conn, "513 Junk at end of AUTHCHALLENGE command\r\n");
    }

    uint8_t server_nonce[SAFECOOKIE_SERVER_NONCE_LEN];
    // A fresh nonce for every challenge keeps an answer seen in an earlier exchange from matching
    // this one.
    crypto_rand(server_nonce, sizeof(server_nonce));
    char server_hash[SAFECOOKIE_HASH_LEN];
    char *client_hash = static_cast<char *>(mox_malloc(SAFECOOKIE_HASH_LEN));
    control_safecookie_hashes(authentication_cookie, client_nonce, client_nonce_len, server_nonce,
                              server_hash, client_hash);
    mox_free(client_nonce);
    // A repeated AUTHCHALLENGE replaces the expected answer, so only the latest challenge can be
    // met. The connection owns the new hash, which is why it is on the heap while the server hash
    // is a local array.
    mox_free(conn->safecookie_client_hash);
    conn->safecookie_client_hash = client_hash;

    // Two digits per byte and a NUL: 32 bytes need 65 characters.
    char server_hash_hex[SAFECOOKIE_HASH_LEN * 2 + 1];
    char server_nonce_hex[SAFECOOKIE_SERVER_NONCE_LEN * 2 + 1];
    base16_encode(server_hash_hex, sizeof(server_hash_hex), server_hash, sizeof(server_hash));
    base16_encode(server_nonce_hex, sizeof(server_nonce_hex),
                  reinterpret_cast<const char *>(server_nonce), sizeof(server_nonce));
    connection_printf_to_buf(conn, "250 AUTHCHALLENGE SERVERHASH=%s SERVERNONCE=%s\r\n",
                             server_hash_hex, server_nonce_hex);
    memwipe(server_hash, 0, sizeof(server_hash));
    return 0;
}

/* ---- AUTHENTICATE ---- */

/* The credential of an AUTHENTICATE body: empty, a run of hexadecimal digits, or a quoted
 * string. 0 with *out (caller frees), or -1 after the 551 refusal. */
static int authenticate_read_credential(control_connection_t *conn, uint32_t len,
                                        const char *body, char **out, size_t *out_len,
                                        int *used_quoted_string)
{
    *out = nullptr;
    *out_len = 0;
    *used_quoted_string = 0;
    // An allocated empty string lets the caller wipe and free the result without a special case.
    if (len == 0) {
        *out = mox_strdup("");
        return 0;
    }
    // The first byte alone selects the form. An unquoted password beginning with a hexadecimal
    // digit is therefore decoded as hexadecimal: "beef" becomes 2 bytes and "abc" fails for its
    // odd length. One like "hello" falls through to the quoted-string decoder and is refused
    // there.
    if (MOX_ISXDIGIT(*body)) {
        size_t i = 0;
        while (i < len && MOX_ISXDIGIT(body[i]))
            ++i;
        char *decoded = static_cast<char *>(mox_malloc(i / 2 + 1));
        if (i % 2 || base16_decode(decoded, i / 2 + 1, body, i) < 0) {
            mox_free(decoded);
            connection_write_str_to_buf(
                "551 Invalid hexadecimal encoding.  Maybe you tried a plain text password?  If "
                "so, the standard requires that you put it in double quotes.\r\n",
                conn);
            connection_mark_for_close(TO_CONN(conn));
            return -1;
        }
        *out = decoded;
        *out_len = i / 2;
        return 0;
    }
    if (!decode_escaped_string(body, len, out, out_len)) {
        connection_write_str_to_buf("551 Invalid quoted string.  You need to put the password in "
                                    "double quotes.\r\n",
                                    conn);
        connection_mark_for_close(TO_CONN(conn));
        return -1;
    }
    *used_quoted_string = 1;
    return 0;
}

/* The safe-cookie answer after an AUTHCHALLENGE: null when it matches, else the failure. */
static const char *authenticate_safecookie(control_connection_t *conn, const char *cred,
                                           size_t cred_len)
{
    /* The challenge was bound to a cookie that is no longer in force. */
    if (!authentication_cookie_is_set)
        return "Cookie authentication is disabled";
    // The credential is already decoded, so a correct answer sent as 64 hexadecimal digits arrives
    // as 32 bytes. The check must precede the comparison, which reads exactly that many bytes.
    if (cred_len != SAFECOOKIE_HASH_LEN) {
        log_warn(LD_CONTROL, "Got safe cookie authentication response with wrong length (%d)",
                 (int)cred_len);
        return "Wrong length for safe cookie response.";
    }
    if (mox_memneq(conn->safecookie_client_hash, cred, SAFECOOKIE_HASH_LEN)) {
        log_warn(LD_CONTROL, "Got incorrect safe cookie authentication response");
        return "Safe cookie response did not match expected value.";
    }
    // A correct answer uses the challenge up. With the pointer null, a later AUTHENTICATE on this
    // connection goes to authenticate_secret again. After a mismatch the hash stays, but the
    // caller marks the connection for close.
    memwipe(conn->safecookie_client_hash, 0, SAFECOOKIE_HASH_LEN);
    mox_free(conn->safecookie_client_hash);
    conn->safecookie_client_hash = nullptr;
    return nullptr;
}

// Wipes each decoded entry before freeing it; a null list is accepted.
static void free_password_list(smartlist_t *sl)
{
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, p, {
        memwipe(p, 0, HASHED_PASSWORD_LEN);
        mox_free_(p);
    });
    smartlist_free(sl);
}

/* The decoded HashedControlPassword and __HashedControlSessionPassword values, in order; null
 * when either is malformed. Caller frees with free_password_list. */
static smartlist_t *configured_passwords(const or_options_t *options)
{
    smartlist_t *all = smartlist_new();
    const config_line_t *lists[] = {options->HashedControlPassword,
                                    options->HashedControlSessionPassword};
    for (const config_line_t *lines : lists) {
        if (!lines)
            continue;
        smartlist_t *decoded = decode_hashed_passwords(lines);
        if (!decoded) {
            // One malformed list discards the other's entries as well, so no password is tried
            // against a partly decoded configuration.
            free_password_list(all);
            return nullptr;
        }
        // Only the pointers move to the combined list, so just the emptied container is freed
        // next, not its strings.
        smartlist_add_all(all, decoded);
        smartlist_free(decoded);
    }
    return all;
}

/* Whether the credential hashes to one of the decoded passwords. Every value is tried, so the
 * time taken does not tell which one matched. */
static int password_matches(const smartlist_t *hashes, const char *cred, size_t cred_len)
{
    int found = 0;
    SMARTLIST_FOREACH_BEGIN(hashes, const char *, h)
    {
        char received[DIGEST_LEN];
        // Each entry is the hashing specifier followed by the digest. The credential is hashed
        // under that entry's own specifier, then compared with the bytes after it.
        secret_to_key_rfc2440(received, DIGEST_LEN, cred, cred_len, h);
        if (mox_memeq(h + S2K_RFC2440_SPECIFIER_LEN, received, DIGEST_LEN))
            found = 1;
        memwipe(received, 0, sizeof(received));
    }
    SMARTLIST_FOREACH_END(h);
    return found;
}

// Shared by two outcomes, undecodable passwords and no match, so with cookies also allowed the
// controller gets the same text for both.
static const char BOTH_FAILED[] =
    "Password did not match HashedControlPassword *or* authentication cookie.";

/* The cookie and password checks: null when the credential authenticates, else the failure. */
static const char *authenticate_secret(const char *cred, size_t cred_len, int used_quoted_string)
{
    const or_options_t *options = get_options();
    // The length test comes before the comparison so that a short credential is not read past its
    // end. The result is used only if the cookie is an allowed method.
    const int cookie_matches = authentication_cookie_is_set &&
                               cred_len == AUTHENTICATION_COOKIE_LEN &&
                               mox_memeq(authentication_cookie, cred, cred_len);
    int bad_cookie = 0;
    if (cookie_auth_required(options)) {
        if (cookie_matches)
            return nullptr;
        if (!passwords_configured(options)) {
            if (cred_len != AUTHENTICATION_COOKIE_LEN) {
                log_warn(LD_CONTROL, "Got authentication cookie with wrong length (%d)",
                         (int)cred_len);
                return "Wrong length on authentication cookie.";
            }
            log_warn(LD_CONTROL, "Got mismatched authentication cookie");
            return "Authentication cookie did not match expected value.";
        }
        // Remembers the cookie miss while the passwords are tried; from here on it affects only
        // which failure is reported.
        bad_cookie = 1;
    }
    // At least one password option is set by now: without any, the cookie is required and the
    // branch above has already returned.
    smartlist_t *hashes = configured_passwords(options);
    if (!hashes) {
        if (bad_cookie) {
            log_warn(LD_CONTROL, "Bad password or authentication cookie on controller.");
            return BOTH_FAILED;
        }
        log_warn(LD_BUG, "Couldn't decode HashedControlPassword: invalid base16");
        return "Couldn't decode HashedControlPassword value in configuration.";
    }
    const int matched = password_matches(hashes, cred, cred_len);
    free_password_list(hashes);
    if (matched)
        return nullptr;
    if (bad_cookie) {
        log_warn(LD_CONTROL, "Bad password or authentication cookie on controller.");
        return BOTH_FAILED;
    }
    // Without quotes the credential was decoded from hexadecimal, so a plain password such as
    // "cafe" was hashed as 2 bytes. The longer message points the user to that.
    if (used_quoted_string)
        return "Password did not match HashedControlPassword value from configuration";
    return "Password did not match HashedControlPassword value from configuration. Maybe you "
           "tried a plain text password? If so, the standard requires that you put it in double "
           "quotes.";
}

// Returns 0 on refusals too, since by then the reply is queued and the connection is marked for
// close.
int handle_control_authenticate(control_connection_t *conn, uint32_t len, const char *body)
{
    char *cred = nullptr;
    size_t cred_len = 0;
    int used_quoted_string = 0;
    if (authenticate_read_credential(conn, len, body, &cred, &cred_len, &used_quoted_string) < 0)
        return 0;
    /* After a challenge only its answer counts: the plain cookie would defeat its purpose. */
    const char *errstr = conn->safecookie_client_hash
                             ? authenticate_safecookie(conn, cred, cred_len)
                             : authenticate_secret(cred, cred_len, used_quoted_string);
    // The credential may be a plain password or the cookie, so it is wiped on success and failure
    // alike. The failure text is a string literal and does not point into it.
    memwipe(cred, 0, cred_len);
    mox_free(cred);
    connection_t *c = TO_CONN(conn);
    if (errstr) {
        connection_printf_to_buf(conn, "515 Authentication failed: %s\r\n", errstr);
        connection_mark_for_close(c);
        return 0;
    }
    log_info(LD_CONTROL, "Authenticated control connection (%d)", (int)c->s);
    connection_write_str_to_buf("250 OK\r\n", conn);
    // The one place here that opens the connection, reached only when the check returned no
    // failure text.
    c->state = CONTROL_CONN_STATE_OPEN;
    return 0;
}
