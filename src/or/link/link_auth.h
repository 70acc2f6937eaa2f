/* Link authentication in the v3 link handshake: the responder proves its identity with a CERTS
 * cell whose link certificate matches its TLS key; an initiator that is a public relay proves its
 * own with a CERTS cell and, after the responder's AUTH_CHALLENGE, an AUTHENTICATE cell signed
 * over the handshake digests and secrets of the TLS session. Sending, checking and the content of
 * the AUTHENTICATE body. Main thread only. */
#ifndef MOX_OR_LINK_LINK_AUTH_H
#define MOX_OR_LINK_LINK_AUTH_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/util.h"
#include "or/or.h"

struct channel_tls_t;
struct crypto_pk_t;

/* Certificate types of a CERTS cell. */
#define CERT_TYPE_LINK 1
#define CERT_TYPE_IDENTITY 2
#define CERT_TYPE_AUTHENTICATION 3
#define CERT_TYPE_MAX_X509 3

/* The one authentication method: RSA-SHA256 over the TLS secrets. */
#define AUTH_METHOD_RSA_TLSSECRET 1
/* Bytes of the fixed part of its authenticator (computable by the responder), and of the part
 * the signature covers. */
#define V3_AUTH_FIXED_PART_LEN 200
#define V3_AUTH_BODY_LEN 224
/* Room for the expected authenticator the responder builds. */
#define V3_AUTH_EXPECTED_MAX_LEN 456

/* Sends this side's CERTS cell: link (responder) or authentication (initiator) certificate and
 * the identity certificate. 0, or -1 without a handshake state or TLS context. */
MOX_MUST_CHECK int connection_or_send_certs_cell(or_connection_t *conn);
/* Sends an AUTH_CHALLENGE of 32 random bytes offering method 1. 0 or -1. */
MOX_MUST_CHECK int connection_or_send_auth_challenge_cell(or_connection_t *conn);
/* Writes the authenticator of method 1 to out (outlen bytes of room). server 0: this side is the
 * initiator, signing with signing_key when given; returns the whole length. server 1: the
 * responder's expectation (signing_key null); returns the length of the fixed part. -1 on any
 * failure. */
MOX_MUST_CHECK ssize_t connection_or_compute_authenticate_cell_body(or_connection_t *conn,
                                                                    uint8_t *out, size_t outlen,
                                                                    crypto_pk_t *signing_key,
                                                                    int server);
/* Sends an AUTHENTICATE cell of method authtype, signed with the client context's key. 0 or -1. */
MOX_MUST_CHECK int connection_or_send_authenticate_cell(or_connection_t *conn, int authtype);

/* A received CERTS, AUTH_CHALLENGE or AUTHENTICATE cell; refusals close the connection. */
void channel_tls_process_certs_cell(var_cell_t *cell, channel_tls_t *chan);
void channel_tls_process_auth_challenge_cell(var_cell_t *cell, channel_tls_t *chan);
void channel_tls_process_authenticate_cell(var_cell_t *cell, channel_tls_t *chan);

#endif
