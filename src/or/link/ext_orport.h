/* The Extended ORPort: the port through which a server transport proxy hands in its clients,
 * after proving it knows the authentication cookie. It then names the client's address and the
 * transport, and the connection turns into an ordinary incoming OR connection. Main thread
 * only. */
#ifndef MOX_OR_LINK_EXT_ORPORT_H
#define MOX_OR_LINK_EXT_ORPORT_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/proto_ext_or.h"
#include "or/or.h"

struct or_connection_t;

/* The one authentication type: HMAC-SHA256 challenge and response keyed with the cookie. */
#define EXT_OR_AUTH_TYPE_COOKIE 1
/* Lengths of the cookie and of each nonce (of each hash: EXT_OR_AUTH_HASH_LEN, with the record). */
#define EXT_OR_AUTH_COOKIE_LEN 32
#define EXT_OR_AUTH_NONCE_LEN 32
/* The cookie file: this header, then the cookie (64 bytes in all). */
#define EXT_OR_AUTH_COOKIE_FILE_HEADER "! Extended ORPort Auth Cookie !\x0a"
#define EXT_OR_AUTH_COOKIE_FILE_HEADER_LEN 32

/* Commands after the authentication. */
#define EXT_OR_CMD_DONE 0x0000
#define EXT_OR_CMD_USERADDR 0x0001
#define EXT_OR_CMD_TRANSPORT 0x0002
#define EXT_OR_CMD_OKAY 0x1000

/* The transport name of a connection whose proxy named none. */
#define EXT_OR_TRANSPORT_UNKNOWN "<?" "?>"


/* Forgets the cookie when not enabled (0); otherwise keeps the cookie already made, or makes one
 * and writes its file. 0, or -1 (logged) when the file cannot be written. */
MOX_MUST_CHECK int init_ext_or_cookie_authentication(int is_enabled);

/* Starts the authentication on an accepted Extended-OR connection: offers the cookie type.
 * Always 0. */
MOX_MUST_CHECK int connection_ext_or_start_auth(or_connection_t *conn);
/* Runs the authentication and the commands on new input. 0, or -1 after marking the connection
 * for close. */
MOX_MUST_CHECK int connection_ext_or_process_inbuf(or_connection_t *conn);
/* Output drained: once the final OKAY is out, the connection becomes an OR connection running the
 * TLS handshake as responder. 0. */
MOX_MUST_CHECK int connection_ext_or_finished_flushing(or_connection_t *conn);
/* Frees the cookie. */
void ext_orport_free_all(void);

#ifdef EXT_ORPORT_PRIVATE
/* The current cookie (EXT_OR_AUTH_COOKIE_LEN bytes) or null when none is set. Borrowed; valid
 * until the cookie changes. */
const uint8_t *ext_or_auth_cookie_for_testing(void);
/* The HMAC-SHA256, keyed with cookie, of the 46-byte context string then both nonces, into
 * EXT_OR_AUTH_HASH_LEN bytes of hash_out; server_to_client picks the string. */
void ext_or_auth_compute_hash(uint8_t *hash_out, const uint8_t *cookie, int server_to_client,
                              const uint8_t *client_nonce, const uint8_t *server_nonce);
#endif

#endif
