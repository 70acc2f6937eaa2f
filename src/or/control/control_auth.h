/* How a controller proves it may use the control port: the cookie and its file, hashed
 * passwords, the safe-cookie challenge, and the PROTOCOLINFO, AUTHCHALLENGE and AUTHENTICATE
 * commands. */
#ifndef MOX_OR_CONTROL_CONTROL_AUTH_H
#define MOX_OR_CONTROL_CONTROL_AUTH_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

struct control_connection_t;
struct or_options_t;

/* Bytes of the control cookie. */
#define AUTHENTICATION_COOKIE_LEN 32
/* Bytes of each nonce and hash of the safe-cookie exchange. */
#define SAFECOOKIE_SERVER_NONCE_LEN 32
#define SAFECOOKIE_HASH_LEN 32

/* Makes the control cookie when enabled (once per process while it stays enabled) and writes it
 * to the cookie file; forgets it when not. 0, or -1 when the file could not be written. */
MOX_MUST_CHECK int init_control_cookie_authentication(int enabled);
/* CookieAuthFile when set and not empty, else "control_auth_cookie" in the data directory.
 * Caller frees. */
char *get_controller_cookie_file_name(void);
/* While a cookie is in force, writes it to the cookie file that options name when it is not
 * already there with the same group mode, so that the file PROTOCOLINFO will name holds it. 0
 * (also with no cookie in force), or -1 with *msg set (caller frees) when the file could not be
 * written. */
MOX_MUST_CHECK int control_cookie_follow_options(const or_options_t *options, char **msg);

/* The command handlers (control.h's control_cmd_handler_fn). */
int handle_control_protocolinfo(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_authchallenge(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_authenticate(control_connection_t *conn, uint32_t len, const char *body);

/* Forgets and wipes the cookie. */
void control_auth_free_all(void);

#ifdef CONTROL_AUTH_PRIVATE
/* The current cookie (AUTHENTICATION_COOKIE_LEN bytes) or null when not set. Borrowed. */
const uint8_t *control_get_cookie_for_testing(void);
/* The two safe-cookie hashes over cookie, client nonce and server nonce: server_hash_out with
 * the daemon's key, client_hash_out with the controller's (SAFECOOKIE_HASH_LEN bytes each). */
void control_safecookie_hashes(const uint8_t *cookie, const char *client_nonce,
                               size_t client_nonce_len, const uint8_t *server_nonce,
                               char *server_hash_out, char *client_hash_out);
#endif

#endif
