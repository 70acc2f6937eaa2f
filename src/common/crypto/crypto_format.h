/* The two formats the curve25519 and ed25519 keys share: key files that start with a 32-byte
 * text header naming the key's type and a free tag, and the base64 forms of keys, signatures and
 * digests in documents. */
#ifndef MOX_COMMON_CRYPTO_CRYPTO_FORMAT_H
#define MOX_COMMON_CRYPTO_CRYPTO_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/util.h"

struct curve25519_public_key_t;
struct ed25519_public_key_t;
struct ed25519_signature_t;

/* The header of a tagged key file: "== " type ": " tag " ==", zero-padded. */
#define CRYPTO_TAGGED_HEADER_LEN 32

/* Lengths of the base64 forms, without the terminating zero that every encoder also writes. */
#define CURVE25519_BASE64_PADDED_LEN 44
#define ED25519_BASE64_LEN 43
#define ED25519_SIG_BASE64_LEN 86
#define BASE64_DIGEST_LEN 27
#define BASE64_DIGEST256_LEN 43

/* Replaces fname (atomically, mode 0600) with the header for typestring and tag followed by the
 * datalen bytes of data. 0, or -1 when the header text would exceed 31 characters or the write
 * fails (the old file then stays). */
MOX_MUST_CHECK int crypto_write_tagged_contents_to_file(const char *fname, const char *typestring,
                                                        const char *tag, const uint8_t *data,
                                                        size_t datalen);
/* Reads a tagged key file of type typestring with at most data_out_len key bytes into data_out.
 * The number of key bytes, with *tag_out a new copy of the tag (caller frees; tag_out may be null
 * when the tag is not wanted); or -1 with *tag_out null and errno set: EINVAL for a file that is
 * not of that form, the reader's error otherwise. A missing file is logged at info only. */
MOX_MUST_CHECK ssize_t crypto_read_tagged_contents_from_file(const char *fname,
                                                             const char *typestring, char **tag_out,
                                                             uint8_t *data_out,
                                                             ssize_t data_out_len);

/* Encoders write into output at least the stated length + 1 bytes; always 0. Decoders read a
 * zero-terminated input and return 0, or -1 (output untouched) for a wrong length or a bad
 * character. */
/* 44 characters, one "=" kept. */
int curve25519_public_to_base64(char *output, const curve25519_public_key_t *pkey);
/* Takes the 43-character unpadded form and the 44-character padded one. */
MOX_MUST_CHECK int curve25519_public_from_base64(curve25519_public_key_t *pkey, const char *input);
/* 43 characters, unpadded. */
int ed25519_public_to_base64(char *output, const ed25519_public_key_t *pkey);
MOX_MUST_CHECK int ed25519_public_from_base64(ed25519_public_key_t *pkey, const char *input);
/* ED25519_SIG_BASE64_LEN characters, unpadded. */
int ed25519_signature_to_base64(char *output, const ed25519_signature_t *sig);
/* Exactly ED25519_SIG_BASE64_LEN characters. */
MOX_MUST_CHECK int ed25519_signature_from_base64(ed25519_signature_t *sig, const char *input);
/* A 20-byte digest as 27 characters, unpadded. */
int digest_to_base64(char *d64, const char *digest);
/* Succeeds only when the whole text decodes to exactly 20 bytes. */
MOX_MUST_CHECK int digest_from_base64(char *digest, const char *d64);
/* A 32-byte digest as 43 characters, unpadded. */
int digest256_to_base64(char *d64, const char *digest);
/* Succeeds only when the whole text decodes to exactly 32 bytes. */
MOX_MUST_CHECK int digest256_from_base64(char *digest, const char *d64);

#endif
