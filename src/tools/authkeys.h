/* Authority keys and key certificates, made outside the daemon: the certificate text that binds
 * a signing key to an identity key, and the identity key's file, sealed with a passphrase or
 * not. mox-authority-keys and the tests' document writer use these. */
#ifndef MOX_TOOLS_AUTHKEYS_H
#define MOX_TOOLS_AUTHKEYS_H

#include <ctime>

#include "common/util.h"

struct crypto_pk_t;

/* Key sizes the tool makes unless told otherwise. */
constexpr int AUTHKEYS_IDENTITY_BITS = 3072;
constexpr int AUTHKEYS_SIGNING_BITS = 1024;
/* The tagged-file type of a sealed identity key. */
#define AUTHKEYS_SEALED_TYPE "rsa-pwbox"
#define AUTHKEYS_SEALED_TAG "identity"

/* The certificate by which identity (private) certifies signing (private, for the
 * cross-certification) from published to expires; dir_address ("IPv4:port") may be null. A new
 * text (caller frees), or null after a warning. */
char *authkeys_make_certificate(const crypto_pk_t *identity, const crypto_pk_t *signing,
                                time_t published, time_t expires, const char *dir_address);
/* t moved on by months calendar months (UTC), or -1 when that is not a time. */
time_t authkeys_add_months(time_t t, int months);
/* Whether text is "IPv4:port" with a port other than 0. */
int authkeys_address_ok(const char *text);

/* Writes the private identity key to fname (mode 0600, replacing it atomically): as PEM, or
 * sealed under passphrase when one is given. 0 or -1. */
MOX_MUST_CHECK int authkeys_write_identity(const char *fname, crypto_pk_t *identity,
                                           const char *passphrase);
/* Reads the identity key written by authkeys_write_identity. A sealed file needs passphrase;
 * without one, *needs_passphrase_out (when given) is set and null returned. Caller frees; null
 * after a warning. */
crypto_pk_t *authkeys_read_identity(const char *fname, const char *passphrase,
                                    int *needs_passphrase_out);
/* Whether the file is a sealed identity key. */
int authkeys_identity_is_sealed(const char *fname);

#endif
