/* What every signed directory document shares: the digests over its signed span, the check of an
 * RSA signature object against a digest, the writer of signature blocks, and the dump of the
 * last document that failed to parse. */
#ifndef MOX_OR_NODELIST_SIGCOMMON_H
#define MOX_OR_NODELIST_SIGCOMMON_H

#include <cstddef>

#include "common/util.h"

struct common_digests_t;
struct crypto_pk_t;
struct directory_token_t;

/* Bounds of an RSA signature object in a document, in bytes. */
constexpr size_t MIN_SIGNATURE_OBJECT_LEN = 128;
constexpr size_t MAX_SIGNATURE_OBJECT_LEN = 512;

/* Finds the span that starts at the first start_str (which must begin s or a line) and ends at
 * the first end_c after the first end_str behind it, end_c included. 0 with *start_out and
 * *end_out (one past the span) pointing into s, or -1 after a warning. */
MOX_MUST_CHECK int router_get_hash_impl_helper(const char *s, size_t s_len, const char *start_str,
                                               const char *end_str, char end_c,
                                               const char **start_out, const char **end_out);
/* SHA-1 of the span of start_str .. the line feed after end_str into 20 bytes. 0 or -1. */
MOX_MUST_CHECK int router_get_hash_impl(const char *s, size_t s_len, char *digest,
                                        const char *start_str, const char *end_str);
/* The document digests (SHA-1, 20 bytes) of a router descriptor, an extra-info document and a
 * signed directory. 0 or -1. */
MOX_MUST_CHECK int router_get_router_hash(const char *s, size_t s_len, char *digest);
MOX_MUST_CHECK int router_get_extrainfo_hash(const char *s, size_t s_len, char *digest);
MOX_MUST_CHECK int router_get_dir_hash(const char *s, char *digest);
/* SHA-1 and SHA-256 of a vote's or consensus's signed span. 0 or -1. */
MOX_MUST_CHECK int router_get_networkstatus_v3_hashes(const char *s, common_digests_t *digests);

/* check_signature_token flag: take any object type, not only "SIGNATURE". */
#define CST_NO_CHECK_OBJTYPE (1 << 1)
/* 0 when tok's object is an RSA signature by pkey over the 20-byte digest, else -1 after a
 * warning naming doctype. The whole recovered value must be the digest. */
MOX_MUST_CHECK int check_signature_token(const char *digest, const directory_token_t *tok,
                                         crypto_pk_t *pkey, int flags, const char *doctype);

/* A signature block ("-----BEGIN SIGNATURE-----" .. "-----END SIGNATURE-----\n") by
 * private_key over the digest. Caller frees; null after a warning. */
char *router_get_dirobj_signature(const char *digest, size_t digest_len,
                                  const crypto_pk_t *private_key);
/* Appends that block to the NUL-terminated text in buf (buf_len bytes in all). 0 or -1. */
MOX_MUST_CHECK int router_append_dirobj_signature(char *buf, size_t buf_len, const char *digest,
                                                  size_t digest_len,
                                                  const crypto_pk_t *private_key);

/* The dump of an unparseable document is cut to this many bytes. */
constexpr size_t DUMP_DESC_MAX_BYTES = 1024 * 1024;
/* Seconds between two dumps. */
constexpr int DUMP_DESC_INTERVAL = 60;
/* Writes a document that failed to parse, labelled with type, to "unparseable-desc" in the data
 * directory (mode 0600), at most once every DUMP_DESC_INTERVAL seconds. Best effort. */
void dump_desc(const char *desc, const char *type);
/* The statistics hook of the parser; it has nothing to report. */
void dump_distinct_digest_count(int severity);

#ifdef SIGCOMMON_PRIVATE
/* Forgets when the last dump was made. */
void dump_desc_reset_for_testing(void);
#endif

#endif
