/*
 * Finds the signed part of directory documents, hashes it, and checks or produces the signatures
 * over it. The router_get_* hash functions differ mainly in the marker strings they give to
 * router_get_hash_impl_helper, which delimits the bytes to hash. A caller then passes the digest
 * to check_signature_token to verify a parsed signature, or to router_append_dirobj_signature to
 * sign a document being built. Separately, dump_desc saves a document that failed to parse to the
 * data directory, at a limited rate kept in last_desc_dumped.
 */
#define SIGCOMMON_PRIVATE
#include "or/nodelist/sigcommon.h"

#include <cstring>
#include <string>

#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/parsecommon.h"
#include "or/or.h"

// The span runs from the first start_str through the first end_c that follows end_str. In "router
// a\n...\nrouter-signature\nXYZ" with end_c a newline, it starts at "router " and ends after the
// newline behind "router-signature", leaving out "XYZ". Searches are bounded by s_len, so s needs
// no NUL. The out pointers point into s and are set only on success.
int router_get_hash_impl_helper(const char *s, size_t s_len, const char *start_str,
                                const char *end_str, char end_c, const char **start_out,
                                const char **end_out)
{
    const char *eos = s + s_len;
    const char *start =
        static_cast<const char *>(mox_memmem(s, s_len, start_str, strlen(start_str)));
    if (!start) {
        log_warn(LD_DIR, "couldn't find start of hashed material \"%s\"", start_str);
        return -1;
    }
    // Only the first occurrence is considered: if it lies inside a line the call fails rather than
    // searching on. The test against s comes first because start[-1] does not exist at the
    // beginning of the text.
    if (start != s && start[-1] != '\n') {
        log_warn(LD_DIR, "first occurrence of \"%s\" is not at the start of a line", start_str);
        return -1;
    }
    // The search for the end begins behind the start marker, so an end marker earlier in the text
    // is not taken.
    const char *from = start + strlen(start_str);
    const char *end =
        static_cast<const char *>(mox_memmem(from, (size_t)(eos - from), end_str, strlen(end_str)));
    if (!end) {
        log_warn(LD_DIR, "couldn't find end of hashed material \"%s\"", end_str);
        return -1;
    }
    from = end + strlen(end_str);
    end = static_cast<const char *>(memchr(from, end_c, (size_t)(eos - from)));
    if (!end) {
        log_warn(LD_DIR, "couldn't find EOL");
        return -1;
    }
    *start_out = start;
    *end_out = end + 1;
    return 0;
}

int router_get_hash_impl(const char *s, size_t s_len, char *digest, const char *start_str,
                         const char *end_str)
{
    const char *start, *end;
    if (router_get_hash_impl_helper(s, s_len, start_str, end_str, '\n', &start, &end) < 0)
        return -1;
    if (crypto_digest(digest, start, (size_t)(end - start)) < 0) {
        log_warn(LD_BUG, "couldn't compute digest");
        return -1;
    }
    return 0;
}

int router_get_router_hash(const char *s, size_t s_len, char *digest)
{
    // The newline that opens the end marker ties it to the start of a line, so the same word in
    // the middle of a line does not end the hashed part.
    return router_get_hash_impl(s, s_len, digest, "router ", "\nrouter-signature");
}

int router_get_extrainfo_hash(const char *s, size_t s_len, char *digest)
{
    return router_get_hash_impl(s, s_len, digest, "extra-info", "\nrouter-signature");
}

int router_get_dir_hash(const char *s, char *digest)
{
    return router_get_hash_impl(s, strlen(s), digest, "signed-directory", "\ndirectory-signature");
}

int router_get_networkstatus_v3_hashes(const char *s, common_digests_t *digests)
{
    const char *start, *end;
    // Ends at the space after "directory-signature", not at the newline, because the rest of that
    // line differs from signer to signer while all of them sign the same bytes. Stopping at the
    // first signature also keeps any later ones out of the hash.
    if (router_get_hash_impl_helper(s, strlen(s), "network-status-version", "\ndirectory-signature",
                                    ' ', &start, &end) < 0)
        return -1;
    if (crypto_common_digests(digests, start, (size_t)(end - start)) < 0) {
        log_warn(LD_BUG, "couldn't compute digests");
        return -1;
    }
    return 0;
}

// Returns 0 only if the signature opens with pkey to exactly the DIGEST_LEN bytes at digest, else
// -1 after a warning. CST_NO_CHECK_OBJTYPE lifts the demand that the object be labelled
// "SIGNATURE"; without that flag a missing label fails too.
int check_signature_token(const char *digest, const directory_token_t *tok, crypto_pk_t *pkey,
                          int flags, const char *doctype)
{
    mox_assert(pkey);
    mox_assert(tok);
    mox_assert(digest);
    mox_assert(doctype);
    if (!(flags & CST_NO_CHECK_OBJTYPE) &&
        (!tok->object_type || strcmp(tok->object_type, "SIGNATURE") != 0)) {
        log_warn(LD_DIR, "Bad object type on %s signature", doctype);
        return -1;
    }
    if (!tok->object_body) {
        /* A key object where a signature belongs: nothing to check. */
        log_warn(LD_DIR, "Error reading %s: invalid signature.", doctype);
        return -1;
    }
    // The recovered content cannot be longer than the key's modulus, so a buffer of keysize bytes
    // is enough.
    const size_t keysize = crypto_pk_keysize(pkey);
    char *signed_digest = static_cast<char *>(mox_malloc(keysize));
    const int len =
        crypto_pk_public_checksig(pkey, signed_digest, keysize, tok->object_body, tok->object_size);
    int result = -1;
    // Covers both a negative result, when the signature does not open, and content too short to
    // hold a digest; signed_digest must not be compared in either case.
    if (len < DIGEST_LEN) {
        log_warn(LD_DIR, "Error reading %s: invalid signature.", doctype);
    } else if (len != DIGEST_LEN || mox_memneq(digest, signed_digest, DIGEST_LEN)) {
        /* A prefix match would accept a signature over the digest followed by anything. */
        log_warn(LD_DIR, "Error reading %s: signature does not match.", doctype);
    } else {
        result = 0;
    }
    mox_free(signed_digest);
    return result;
}

// Returns a NUL-terminated block with the BEGIN line, the base64 lines and the END line, which the
// caller frees, or null on failure.
char *router_get_dirobj_signature(const char *digest, size_t digest_len,
                                  const crypto_pk_t *private_key)
{
    const size_t keysize = crypto_pk_keysize(private_key);
    char *signature = static_cast<char *>(mox_malloc(keysize));
    const int siglen = crypto_pk_private_sign(private_key, signature, keysize, digest, digest_len);
    if (siglen < 0) {
        log_warn(LD_BUG, "Couldn't sign digest.");
        mox_free(signature);
        return nullptr;
    }
    static const char BEGIN[] = "-----BEGIN SIGNATURE-----\n";
    static const char END[] = "-----END SIGNATURE-----\n";
    // Twice the signature size leaves room for base64's growth by a third and its line breaks, and
    // 64 covers the two marker lines and the NUL. A 128-byte signature gets 320 bytes, with 172
    // base64 characters before line breaks and 50 for the markers.
    const size_t buf_len = (size_t)siglen * 2 + 64;
    char *buf = static_cast<char *>(mox_malloc(buf_len));
    char *result = nullptr;
    size_t used = strlcpy(buf, BEGIN, buf_len);
    const size_t b64_len = base64_encode_size((size_t)siglen, BASE64_ENCODE_LINES);
    // The extra byte is for the NUL, which the strlcat below needs in order to find the end of the
    // text.
    if (used + b64_len + 1 > buf_len) {
        log_warn(LD_BUG, "tried to exceed string length.");
        goto done;
    }
    if (base64_encode(buf + used, buf_len - used, signature, (size_t)siglen,
                      BASE64_ENCODE_LINES) < 0) {
        log_warn(LD_BUG, "couldn't base64-encode signature");
        goto done;
    }
    if (strlcat(buf, END, buf_len) >= buf_len) {
        log_warn(LD_BUG, "tried to exceed string length.");
        goto done;
    }
    // Clearing buf hands the block over to result; the shared cleanup would otherwise free what is
    // being returned.
    result = buf;
    buf = nullptr;
done:
    mox_free(buf);
    mox_free(signature);
    return result;
}

// buf must already hold a NUL-terminated string, and buf_len is its full capacity, not the space
// left. On failure buf is unchanged.
int router_append_dirobj_signature(char *buf, size_t buf_len, const char *digest,
                                   size_t digest_len, const crypto_pk_t *private_key)
{
    char *sig = router_get_dirobj_signature(digest, digest_len, private_key);
    if (!sig) {
        log_warn(LD_BUG, "No signature generated");
        return -1;
    }
    const size_t s_len = strlen(buf), sig_len = strlen(sig);
    int r = 0;
    // With 100 bytes of text and a 225-byte signature, buf_len must be at least 326, counting the
    // NUL.
    if (s_len + sig_len + 1 > buf_len) {
        log_warn(LD_BUG, "Not enough room for signature");
        r = -1;
    } else {
        memcpy(buf + s_len, sig, sig_len + 1);
    }
    mox_free(sig);
    return r;
}

/* When the last unparseable document was dumped; 0 for never. */
static time_t last_desc_dumped = 0;

void dump_desc(const char *desc, const char *type)
{
    mox_assert(desc);
    mox_assert(type);
    const time_t now = approx_time();
    // Within DUMP_DESC_INTERVAL of the last dump the call returns without writing, so a run of bad
    // documents does not cause a run of disk writes.
    if (last_desc_dumped && last_desc_dumped + DUMP_DESC_INTERVAL >= now)
        return;
    const or_options_t *options = get_options();
    if (!options || !options->DataDirectory)
        return;
    /* The text came from the network: keep it private and bounded. */
    std::string out = "Unable to parse descriptor of type ";
    out += type;
    out += ":\n";
    // strnlen keeps the read within DUMP_DESC_MAX_BYTES even if desc is longer.
    out.append(desc, strnlen(desc, DUMP_DESC_MAX_BYTES));
    // The heading counts towards the limit as well, so a long document loses some of its tail
    // here.
    if (out.size() > DUMP_DESC_MAX_BYTES)
        out.resize(DUMP_DESC_MAX_BYTES);
    char *fname = options_get_datadir_fname(options, "unparseable-desc");
    if (write_bytes_to_file_mode(fname, out.data(), out.size(), 1, OPEN_MODE_PRIVATE) == 0)
        log_info(LD_DIR,
                 "Unable to parse descriptor of type %s. See file unparseable-desc in data "
                 "directory for details.",
                 type);
    mox_free(fname);
    // Set even when the write failed, so a failing disk is not tried again for each document. The
    // early returns above leave it alone.
    last_desc_dumped = now;
}

void dump_desc_reset_for_testing(void)
{
    // Zero reads as "never dumped", so the next dump_desc call is not held back by the interval.
    last_desc_dumped = 0;
}

void dump_distinct_digest_count(int severity)
{
    (void)severity;
}
