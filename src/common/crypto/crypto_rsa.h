/* RSA keys: the reference-counted key object, generation, PEM, DER and base64 forms, checks and
 * comparison, raw PKCS#1 v1.5 signatures over digests, OAEP and the hybrid RSA-plus-AES
 * encryption, key digests and fingerprints, and private-key files.
 *
 * A key object and its reference count belong to one thread; workers get full copies. Misuse by a
 * caller (null arguments, a wrong padding selector, an output buffer smaller than the key size,
 * lengths of INT_MAX or more) is fatal. */
#ifndef MOX_COMMON_CRYPTO_CRYPTO_RSA_H
#define MOX_COMMON_CRYPTO_CRYPTO_RSA_H

#include <cstddef>
#include <sys/types.h>

#include "common/util.h"

typedef struct evp_pkey_st EVP_PKEY;
struct common_digests_t;

/* Size of the keys we make, in bytes; their public exponent is 65537. */
#define PK_BYTES (1024 / 8)
/* The one encryption padding: RSAES-OAEP with SHA-1, MGF1-SHA1 and an empty label. */
#define PK_OAEP_PADDING 60002
/* What OAEP adds to a plaintext. */
#define PK_OAEP_PADDING_OVERHEAD 42
/* What a hybrid ciphertext adds to its plaintext: the OAEP overhead and the 16-byte AES key. */
#define PK_HYBRID_OVERHEAD (PK_OAEP_PADDING_OVERHEAD + 16)
/* A fingerprint with spaces: ten groups of four hex characters, without the terminator. */
#define FINGERPRINT_LEN 49

struct crypto_pk_t;

/* Object and key. */
/* A new object (one reference) holding no key yet. Caller frees with crypto_pk_free. */
crypto_pk_t *crypto_pk_new(void);
/* Drops one reference; the last one frees the key and the object. NULL is a no-op. */
void crypto_pk_free_(crypto_pk_t *env);
#define crypto_pk_free(env)                                                                        \
    do {                                                                                           \
        crypto_pk_free_(env);                                                                      \
        (env) = nullptr;                                                                           \
    } while (0)
/* Adds a reference and returns env itself; each holder calls crypto_pk_free once. */
crypto_pk_t *crypto_pk_dup_key(crypto_pk_t *env);
/* An independent copy, private when env is private. Caller frees; NULL (logged) on failure. */
MOX_MUST_CHECK crypto_pk_t *crypto_pk_copy_full(crypto_pk_t *env);

/* Replaces any key in env with a new one of bits bits and exponent 65537. 0, or -1 (logged)
 * leaving env without a key. */
MOX_MUST_CHECK int crypto_pk_generate_key_with_bits(crypto_pk_t *env, int bits);
#define crypto_pk_generate_key(env) crypto_pk_generate_key_with_bits((env), PK_BYTES * 8)

/* The library's consistency check of a private key: 1 good, 0 bad, -1 error (below 1 logged). */
MOX_MUST_CHECK int crypto_pk_check_key(crypto_pk_t *env);
/* True when env holds the private part of its key. */
int crypto_pk_key_is_private(const crypto_pk_t *env);
/* True only for a public exponent of exactly 65537. */
int crypto_pk_public_exponent_ok(crypto_pk_t *env);
/* The modulus size in bytes and in bits; env must hold a key. */
size_t crypto_pk_keysize(const crypto_pk_t *env);
int crypto_pk_num_bits(crypto_pk_t *env);
/* Orders absent objects and objects without a key before real keys (two absent keys are equal),
 * then by modulus, then by exponent. Negative, 0 or positive. */
int crypto_pk_cmp_keys(const crypto_pk_t *a, const crypto_pk_t *b);
/* True when crypto_pk_cmp_keys gives 0. */
int crypto_pk_eq_keys(const crypto_pk_t *a, const crypto_pk_t *b);

/* For the TLS layer. */
/* Wraps key in a new object (one reference). Takes ownership of key. Caller frees. */
crypto_pk_t *crypto_new_pk_from_evp_pkey_(EVP_PKEY *key);
/* The library key. Borrowed; valid until env is freed or gets another key; null for no key. */
EVP_PKEY *crypto_pk_get0_evp_pkey_(const crypto_pk_t *env);
/* A new library key holding a copy of the private key (private != 0) or of the public key alone.
 * Caller frees with EVP_PKEY_free; NULL when env has no such key or the library fails. */
EVP_PKEY *crypto_pk_get_evp_pkey_(crypto_pk_t *env, int private_);

/* Encodings. */
/* PEM of the PKCS#1 RSAPublicKey or RSAPrivateKey (never encrypted) in a new zero-terminated
 * string *dest (caller frees; wipe a private one), its length without the terminator in *len.
 * 0, or -1 (logged). */
MOX_MUST_CHECK int crypto_pk_write_public_key_to_string(crypto_pk_t *env, char **dest, size_t *len);
MOX_MUST_CHECK int crypto_pk_write_private_key_to_string(crypto_pk_t *env, char **dest,
                                                         size_t *len);
/* Parses len bytes of PEM and replaces env's key. 0, or -1 (logged) leaving env without a key.
 * For the private form, len -1 means up to the terminating zero. Encrypted PEM is refused. */
MOX_MUST_CHECK int crypto_pk_read_public_key_from_string(crypto_pk_t *env, const char *src,
                                                         size_t len);
MOX_MUST_CHECK int crypto_pk_read_private_key_from_string(crypto_pk_t *env, const char *s,
                                                          ssize_t len);
/* The DER of the public key (PKCS#1 RSAPublicKey) into dest: its length, or -1 when it does not
 * fit or the library fails. */
MOX_MUST_CHECK int crypto_pk_asn1_encode(const crypto_pk_t *pk, char *dest, size_t dest_len);
/* A new object from len bytes of DER RSAPublicKey. Caller frees; NULL (logged) on failure. */
MOX_MUST_CHECK crypto_pk_t *crypto_pk_asn1_decode(const char *str, size_t len);
/* As crypto_pk_asn1_decode for the canonical DER every writer makes, and null without a word
 * for any other text (which crypto_pk_asn1_decode may still read). */
MOX_MUST_CHECK crypto_pk_t *crypto_pk_asn1_decode_canonical(const char *str, size_t len);
/* Base64 without line breaks of the DER private key, in a new string *priv_out (caller wipes
 * and frees). 0, or -1. */
MOX_MUST_CHECK int crypto_pk_base64_encode(const crypto_pk_t *pk, char **priv_out);
/* A new object from base64 of a DER private key that passes crypto_pk_check_key. Caller frees;
 * NULL (logged) on failure. */
MOX_MUST_CHECK crypto_pk_t *crypto_pk_base64_decode(const char *str, size_t len);

/* Digests and fingerprints. */
/* SHA-1 of the DER public key into 20 bytes of digest_out. 0, or -1. */
MOX_MUST_CHECK int crypto_pk_get_digest(const crypto_pk_t *pk, char *digest_out);
/* SHA-1 and SHA-256 of the DER public key. 0, or -1. */
MOX_MUST_CHECK int crypto_pk_get_common_digests(crypto_pk_t *pk, common_digests_t *digests_out);
/* The key digest as 40 upper-case hex characters and a zero byte (41 bytes), or with add_space
 * as ten groups of four separated by blanks (50 bytes). 0, or -1. */
MOX_MUST_CHECK int crypto_pk_get_fingerprint(crypto_pk_t *pk, char *fp_out, int add_space);
/* Hex of SHA-1 of the key digest: 41 bytes. 0, or -1. */
MOX_MUST_CHECK int crypto_pk_get_hashed_fingerprint(crypto_pk_t *pk, char *fp_out);
/* Copies in with a blank after every fourth character when more follow and there is room, and a
 * terminator; outlen 0 is fatal. */
void crypto_add_spaces_to_fp(char *out, size_t outlen, const char *in);

/* Public-key operations; tolen must be at least crypto_pk_keysize. */
/* OAEP-encrypts fromlen bytes: the key size, or -1 (logged). */
MOX_MUST_CHECK int crypto_pk_public_encrypt(crypto_pk_t *env, char *to, size_t tolen,
                                            const char *from, size_t fromlen, int padding);
/* The number of bytes recovered, or -1: silently for a public key, logged at warn (with
 * warnOnFailure) or debug when decryption fails. */
MOX_MUST_CHECK int crypto_pk_private_decrypt(crypto_pk_t *env, char *to, size_t tolen,
                                             const char *from, size_t fromlen, int padding,
                                             int warnOnFailure);
/* PKCS#1 v1.5 type-1 signature directly over from (no DigestInfo): the key size, or -1
 * (silently for a public key). */
MOX_MUST_CHECK int crypto_pk_private_sign(const crypto_pk_t *env, char *to, size_t tolen,
                                          const char *from, size_t fromlen);
/* Recovers the signed bytes of a signature into to: their length, or -1 (logged at info). */
MOX_MUST_CHECK int crypto_pk_public_checksig(const crypto_pk_t *env, char *to, size_t tolen,
                                             const char *from, size_t fromlen);
/* Signs SHA-1 of from: the key size, or -1. */
MOX_MUST_CHECK int crypto_pk_private_sign_digest(crypto_pk_t *env, char *to, size_t tolen,
                                                 const char *from, size_t fromlen);
/* 0 when sig is a valid signature of SHA-1 of data, else -1 (logged). */
MOX_MUST_CHECK int crypto_pk_public_checksig_digest(crypto_pk_t *env, const char *data,
                                                    size_t datalen, const char *sig, size_t siglen);
/* One OAEP block when fromlen + 42 fits the key and force is 0; otherwise an OAEP block holding a
 * fresh AES key and the first K - 58 bytes, then the rest under AES-128-CTR (tolen at least
 * fromlen + 58; with force, fromlen above K - 58). The bytes written, or -1. */
MOX_MUST_CHECK int crypto_pk_public_hybrid_encrypt(crypto_pk_t *env, char *to, size_t tolen,
                                                   const char *from, size_t fromlen, int padding,
                                                   int force);
/* Inverse of crypto_pk_public_hybrid_encrypt: the bytes recovered, or -1 (logged at warn with
 * warnOnFailure, else lower) when decryption fails or the result does not fit tolen. */
MOX_MUST_CHECK int crypto_pk_private_hybrid_decrypt(crypto_pk_t *env, char *to, size_t tolen,
                                                    const char *from, size_t fromlen, int padding,
                                                    int warnOnFailure);

/* Key files. */
/* Reads a PEM private key from keyfile into env; 0, or -1 (logged) when the file cannot be read
 * or parsed or the key fails its check. */
MOX_MUST_CHECK int crypto_pk_read_private_key_from_filename(crypto_pk_t *env, const char *keyfile);
/* Replaces fname atomically with the PEM private key, mode 0600. 0, or -1 (logged). env must be
 * private. */
MOX_MUST_CHECK int crypto_pk_write_private_key_to_filename(crypto_pk_t *env, const char *fname);

#ifdef CRYPTO_RSA_PRIVATE
/* The reference count, for tests. */
int crypto_pk_get_refs_(const crypto_pk_t *env);
#endif

#endif
