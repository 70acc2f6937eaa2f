/* The rendezvous relay messages (commands 32 to 40): their bodies byte by byte, the INTRODUCE
 * plaintexts of versions 0 to 3, the keys of a joined circuit, and the dispatch of an incoming
 * message to the relay-side handlers (rendmid) or to the client and service handlers. Main
 * thread only. */
#ifndef MOX_OR_REND_REND_MSG_H
#define MOX_OR_REND_REND_MSG_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

#include "common/util.h"
#include "or/or.h"

struct crypto_dh_t;
struct crypto_pk_t;

/* ---- Sizes ---- */

/* A rendezvous cookie, an introduction key's digest and the handshake digest. */
constexpr size_t REND_MSG_COOKIE_LEN = DIGEST_LEN;
/* A Diffie-Hellman public value of the rendezvous group. */
constexpr size_t REND_MSG_DH_LEN = 128;
/* The end of every INTRODUCE plaintext: the cookie and g^x. */
constexpr size_t REND_MSG_INTRO_TAIL_LEN = REND_MSG_COOKIE_LEN + REND_MSG_DH_LEN;
/* The smallest INTRODUCE1 an introduction point forwards, and the smallest INTRODUCE2 a service
 * parses. */
constexpr size_t REND_MSG_INTRODUCE1_MIN_LEN = 246;
constexpr size_t REND_MSG_INTRODUCE2_MIN_LEN = 230;
/* RENDEZVOUS1 and RENDEZVOUS2 bodies. */
constexpr size_t REND_MSG_RENDEZVOUS1_LEN = REND_MSG_COOKIE_LEN + REND_MSG_DH_LEN + DIGEST_LEN;
constexpr size_t REND_MSG_RENDEZVOUS2_LEN = REND_MSG_DH_LEN + DIGEST_LEN;
static_assert(REND_MSG_RENDEZVOUS1_LEN == 168 && REND_MSG_RENDEZVOUS2_LEN == 148);
/* The nickname fields of versions 0 and 1 (a NUL must fall within them). */
constexpr size_t REND_MSG_V0_NICKNAME_LEN = 20;
constexpr size_t REND_MSG_V1_NICKNAME_LEN = 42;
/* The most AUTH_DATA a version 3 plaintext may carry here: a descriptor cookie. */
constexpr size_t REND_MSG_AUTH_DATA_MAX = 16;
/* The keys a joined circuit derives: KH, then the virtual hop's key material. */
constexpr size_t REND_MSG_JOINED_KEY_LEN = DIGEST_LEN + 72;
/* The body of a refusing INTRODUCE_ACK. */
constexpr uint8_t REND_MSG_INTRODUCE_NACK = 0x01;

/* ---- ESTABLISH_INTRO ---- */

/* The 20-byte handshake digest of an introduction circuit: SHA-1 of circ_nonce (20 bytes) and
 * the introduction label. 0, or -1. */
MOX_MUST_CHECK int rend_msg_intro_handshake_digest(uint8_t *digest_out, const uint8_t *circ_nonce);
/* Writes ESTABLISH_INTRO for the private intro_key, bound to circ_nonce (20 bytes), into out:
 * its length, -2 when the signature could not be made, or -1 when it does not fit outlen or
 * another key operation fails. */
MOX_MUST_CHECK ssize_t rend_msg_encode_establish_intro(uint8_t *out, size_t outlen,
                                                       crypto_pk_t *intro_key,
                                                       const uint8_t *circ_nonce);
/* The parts of an ESTABLISH_INTRO body; every pointer is borrowed from the body. */
struct rend_msg_establish_intro_t {
    const uint8_t *key; /* DER of the introduction key */
    size_t key_len;
    const uint8_t *handshake_digest; /* 20 bytes */
    size_t signed_len;               /* the bytes before the signature */
    const uint8_t *sig;
    size_t sig_len; /* may be 0 */
};
/* Splits body into out: 0, or -1 when it is shorter than 22 bytes or than KEY_LEN + 22. */
MOX_MUST_CHECK int rend_msg_parse_establish_intro(rend_msg_establish_intro_t *out,
                                                  std::span<const uint8_t> body);

/* ---- INTRODUCE1 and its plaintexts ---- */

/* An INTRODUCE plaintext. In a parsed one the pointers are borrowed from the parsed bytes; to
 * encode, the caller points them at its own bytes. */
struct rend_msg_introduce_t {
    uint8_t version; /* 0 to 3 */
    /* Versions 0 and 1: the rendezvous point's nickname or "$" and hex identity, terminated. */
    char rp_nickname[REND_MSG_V1_NICKNAME_LEN + 1];
    /* Version 3. */
    uint8_t auth_type; /* 0: none; REND_BASIC_AUTH or REND_STEALTH_AUTH */
    const uint8_t *auth_data;
    size_t auth_len;    /* at most REND_MSG_AUTH_DATA_MAX */
    uint32_t timestamp; /* host order */
    /* Versions 2 and 3: the rendezvous point. */
    uint32_t rp_ipv4; /* host order */
    uint16_t rp_port;
    uint8_t rp_identity[DIGEST_LEN];
    const uint8_t *rp_onion_key; /* DER */
    size_t rp_onion_key_len;
    /* Every version. */
    uint8_t rend_cookie[REND_MSG_COOKIE_LEN];
    uint8_t dh_public[REND_MSG_DH_LEN];
};
/* Writes the plaintext of in's version into out: its length, or -1 when a field does not fit
 * its wire form or the whole does not fit outlen. */
MOX_MUST_CHECK ssize_t rend_msg_encode_introduce_plaintext(uint8_t *out, size_t outlen,
                                                           const rend_msg_introduce_t *in);
/* Parses a plaintext into out (a first byte above 3 starts a version 0 nickname): 0, or -1 when
 * it is truncated, a nickname has no NUL in its field, AUTH_LEN exceeds REND_MSG_AUTH_DATA_MAX,
 * or other than exactly the cookie and g^x remain after the version's fields. */
MOX_MUST_CHECK int rend_msg_parse_introduce_plaintext(rend_msg_introduce_t *out,
                                                      std::span<const uint8_t> plaintext);
/* Writes INTRODUCE1: the public intro_key's digest, then plaintext encrypted to it with the
 * hybrid OAEP encryption. Its length, or -1. */
MOX_MUST_CHECK ssize_t rend_msg_encode_introduce1(uint8_t *out, size_t outlen,
                                                  crypto_pk_t *intro_key,
                                                  std::span<const uint8_t> plaintext);
/* Decrypts the part of an INTRODUCE1 or INTRODUCE2 body after its key digest with the private
 * intro_key into out (the caller wipes it): the plaintext's length, or -1 when the body is
 * shorter than REND_MSG_INTRODUCE2_MIN_LEN or decryption fails. */
MOX_MUST_CHECK ssize_t rend_msg_decrypt_introduce(uint8_t *out, size_t outlen,
                                                  crypto_pk_t *intro_key,
                                                  std::span<const uint8_t> body);

/* ---- RENDEZVOUS1 and RENDEZVOUS2 ---- */

/* Writes RENDEZVOUS1 (REND_MSG_RENDEZVOUS1_LEN bytes) from the cookie, g^y and KH. */
void rend_msg_encode_rendezvous1(uint8_t *out, const uint8_t *rend_cookie, const uint8_t *dh_public,
                                 const uint8_t *key_hash);
/* The RENDEZVOUS2 that a rendezvous point makes from a RENDEZVOUS1: the bytes after the cookie.
 * Borrowed from body; empty when body is not REND_MSG_RENDEZVOUS1_LEN bytes. */
std::span<const uint8_t> rend_msg_rendezvous2_from_rendezvous1(std::span<const uint8_t> body);
/* Splits a RENDEZVOUS2 body into g^y and KH (borrowed): 0, or -1 when it is not
 * REND_MSG_RENDEZVOUS2_LEN bytes. */
MOX_MUST_CHECK int rend_msg_parse_rendezvous2(std::span<const uint8_t> body,
                                              const uint8_t **dh_public, const uint8_t **key_hash);
/* The keys of a joined circuit from our Diffie-Hellman state (rendezvous group) and the other
 * end's public value (REND_MSG_DH_LEN bytes): KH into key_hash_out (20 bytes) and the virtual
 * hop's key material into keys_out (72 bytes). 0, or -1 when the value is refused (logged at
 * severity). The caller wipes the outputs. */
MOX_MUST_CHECK int rend_msg_derive_joined_keys(int severity, crypto_dh_t *dh,
                                               const uint8_t *peer_public, uint8_t *key_hash_out,
                                               uint8_t *keys_out);

/* ---- Dispatch ---- */

/* A client or service handler of a message that arrived on an origin circuit from its last
 * hop. 0 handled, -1 refused (the handler closed the circuit), -2 wrong circuit type. */
typedef int (*rend_msg_origin_handler_fn_t)(origin_circuit_t *circ, const uint8_t *body,
                                            size_t body_len);
/* The client and service sides' handlers. A null entry drops its message as being for the wrong
 * circuit type, which is the answer while that side does not run. */
struct rend_msg_origin_handlers_t {
    rend_msg_origin_handler_fn_t service_receive_introduction; /* INTRODUCE2 */
    rend_msg_origin_handler_fn_t client_receive_rendezvous;    /* RENDEZVOUS2 */
    rend_msg_origin_handler_fn_t service_intro_established;    /* INTRO_ESTABLISHED */
    rend_msg_origin_handler_fn_t client_rendezvous_acked;      /* RENDEZVOUS_ESTABLISHED */
    rend_msg_origin_handler_fn_t client_introduction_acked;    /* INTRODUCE_ACK */
};
/* Installs the handlers (borrowed; they must outlive their use); null clears them all. */
void rend_msg_set_origin_handlers(const rend_msg_origin_handlers_t *handlers);

/* A recognized relay message with a command from 32 to 40 arrived on circ (from layer_hint at an
 * origin circuit); payload holds length bytes. Handlers close circuits themselves. */
void rend_process_relay_cell(circuit_t *circ, const crypt_path_t *layer_hint, int command,
                             size_t length, const uint8_t *payload);

#endif
