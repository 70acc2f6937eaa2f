/* Tagged key files and the base64 forms of keys, signatures and digests. */
#include "common/crypto/crypto_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/files.h"
#include "common/util_string.h"

namespace
{

// The three fixed pieces take 3 + 2 + 3 = 8 characters, so type and tag together share the other
// 23 of the 31 that the writer allows.
constexpr char HEADER_START[] = "== ";
constexpr char HEADER_TYPE_END[] = ": ";
constexpr char HEADER_END[] = " ==";
// sizeof on a literal array counts the terminating zero, hence the minus one here and in the next
// two lengths.
constexpr size_t START_LEN = sizeof(HEADER_START) - 1;
constexpr size_t TYPE_END_LEN = sizeof(HEADER_TYPE_END) - 1;
constexpr size_t END_LEN = sizeof(HEADER_END) - 1;

/* Enough for any base64 text these functions write or accept. */
constexpr size_t SCRATCH_LEN = 256;

/* Decodes the whole zero-terminated text and copies it to out when it gives exactly len bytes. */
int decode_exactly(uint8_t *out, size_t len, const char *input)
{
    // Decoding goes to scratch space first, so out keeps its old bytes unless the result has
    // exactly the wanted length.
    char buf[SCRATCH_LEN];
    const size_t input_len = strlen(input);
    /* The decoder clears all the room it is given and we wipe it: give it only what this input
     * can fill (digests and keys are short, the scratch space is not). */
    const size_t room = std::min(base64_decode_maxsize(input_len), sizeof(buf));
    const int n = base64_decode(buf, room, input, input_len);
    // The sign is tested before the cast, since a negative result would turn into a huge size.
    const int ok = n >= 0 && (size_t)n == len;
    if (ok)
        memcpy(out, buf, len);
    memwipe(buf, 0, room);
    return ok ? 0 : -1;
}

/* Encodes len bytes and keeps the first keep characters. */
void encode_cut(char *output, const uint8_t *data, size_t len, size_t keep)
{
    // The full padded text is made here and then cut. 32 bytes give 44 characters ending in one
    // "=": a keep of 44 retains it, a keep of 43 drops it. The output needs keep + 1 bytes.
    char buf[SCRATCH_LEN];
    const int n = base64_encode(buf, sizeof(buf), reinterpret_cast<const char *>(data), len, 0);
    // Without this check a failed or short encoding would copy uninitialised stack bytes to the
    // output.
    mox_assert(n >= 0 && (size_t)n >= keep);
    memcpy(output, buf, keep);
    output[keep] = '\0';
    memwipe(buf, 0, sizeof(buf));
}

/* The length of the tag when header (zero-terminated, at most 32 characters) is a header of type
 * typestring; else -1. */
ssize_t parse_header(const char *header, const char *typestring)
{
    const size_t text_len = strlen(header);
    const size_t type_len = strlen(typestring);
    // After the first zero there may be only zeros: a 20-character text needs bytes 20 to 31
    // clear. A text that fills all 32 bytes has no padding to check.
    for (size_t i = text_len; i < CRYPTO_TAGGED_HEADER_LEN; ++i) {
        if (header[i])
            return -1;
    }
    // A type of more than 28 characters cannot follow the start within 31 characters.
    if (START_LEN + type_len > CRYPTO_TAGGED_HEADER_LEN - 1)
        return -1;
    /* Shorter than an empty tag would make the start, type, separator and end overlap. */
    if (text_len < START_LEN + type_len + TYPE_END_LEN + END_LEN)
        return -1;
    // Both helpers return 0 for a match, like strcmp.
    if (strcmpstart(header, HEADER_START) || strcmpend(header, HEADER_END))
        return -1;
    // The separator must come straight after the type, so asking for type "ed" does not match a
    // header of type "ed25519". The length check above keeps both comparisons inside the text.
    if (strncmp(header + START_LEN, typestring, type_len) ||
        strncmp(header + START_LEN + type_len, HEADER_TYPE_END, TYPE_END_LEN))
        return -1;
    // For type "t1" and the text "== t1: ab ==", this is 12 - 3 - 2 - 2 - 3 = 2. Only the two ends
    // fix the tag, so it may itself contain ": " or " ==".
    return (ssize_t)(text_len - START_LEN - type_len - TYPE_END_LEN - END_LEN);
}

} // namespace

int crypto_write_tagged_contents_to_file(const char *fname, const char *typestring, const char *tag,
                                         const uint8_t *data, size_t datalen)
{
    mox_assert(fname && typestring && tag && (data || datalen == 0));
    // Keeps the sum of header and data length from wrapping.
    mox_assert(datalen < SIZE_T_CEILING - CRYPTO_TAGGED_HEADER_LEN);
    char header[CRYPTO_TAGGED_HEADER_LEN];
    // The zero fill supplies the padding that parse_header insists on, and keeps stray stack bytes
    // out of the file.
    memset(header, 0, sizeof(header));
    if (mox_snprintf(header, sizeof(header), "%s%s%s%s%s", HEADER_START, typestring,
                     HEADER_TYPE_END, tag, HEADER_END) < 0)
        return -1;

    /* One buffer, so that the file is replaced in one atomic write. */
    const size_t total = CRYPTO_TAGGED_HEADER_LEN + datalen;
    char *contents = static_cast<char *>(mox_malloc(total));
    memcpy(contents, header, CRYPTO_TAGGED_HEADER_LEN);
    if (datalen)
        memcpy(contents + CRYPTO_TAGGED_HEADER_LEN, data, datalen);
    const int r = write_bytes_to_file_mode(fname, contents, total, 1, OPEN_MODE_PRIVATE);
    // The buffer holds a copy of the key data, so it is wiped whether or not the write succeeded.
    memwipe(contents, 0, total);
    mox_free(contents);
    return r < 0 ? -1 : 0;
}

ssize_t crypto_read_tagged_contents_from_file(const char *fname, const char *typestring,
                                              char **tag_out, uint8_t *data_out,
                                              ssize_t data_out_len)
{
    mox_assert(fname && typestring && data_out_len >= 0 && (data_out || data_out_len == 0));
    // Cleared before anything can fail, so that each -1 return leaves the caller with no tag to
    // free.
    if (tag_out)
        *tag_out = nullptr;

    struct stat st;
    char *content = read_file_to_str(fname, RFTS_BIN | RFTS_IGNORE_MISSING, &st);
    if (!content)
        return -1;
    // The size comes from the file's status and not from strlen, because key bytes may include
    // zeros.
    const size_t size = (size_t)st.st_size;

    ssize_t result = -1;
    // The first test keeps the subtraction from wrapping. With a data_out_len of 32, files of 32
    // to 64 bytes pass: a short key is accepted, so the caller must compare the returned length
    // with the one it expects.
    if (size >= CRYPTO_TAGGED_HEADER_LEN &&
        size - CRYPTO_TAGGED_HEADER_LEN <= (size_t)data_out_len) {
        char header[CRYPTO_TAGGED_HEADER_LEN + 1];
        memcpy(header, content, CRYPTO_TAGGED_HEADER_LEN);
        // The header in the file may use all 32 bytes with no zero among them; the extra byte
        // gives parse_header its terminator.
        header[CRYPTO_TAGGED_HEADER_LEN] = '\0';
        const ssize_t tag_len = parse_header(header, typestring);
        if (tag_len >= 0) {
            const size_t key_len = size - CRYPTO_TAGGED_HEADER_LEN;
            // data_out may be null when no key bytes are wanted, and memcpy must not be given a
            // null pointer.
            if (key_len)
                memcpy(data_out, content + CRYPTO_TAGGED_HEADER_LEN, key_len);
            if (tag_out)
                *tag_out = mox_strndup(header + START_LEN + strlen(typestring) + TYPE_END_LEN,
                                       (size_t)tag_len);
            result = (ssize_t)key_len;
        }
        memwipe(header, 0, sizeof(header));
    }
    memwipe(content, 0, size);
    mox_free(content);
    // Set last, so that the wiping and freeing above cannot disturb it. A failed read has returned
    // earlier and keeps the reader's errno.
    if (result < 0)
        errno = EINVAL;
    return result;
}

int curve25519_public_to_base64(char *output, const curve25519_public_key_t *pkey)
{
    mox_assert(output && pkey);
    encode_cut(output, pkey->public_key, CURVE25519_PUBKEY_LEN, CURVE25519_BASE64_PADDED_LEN);
    return 0;
}

int curve25519_public_from_base64(curve25519_public_key_t *pkey, const char *input)
{
    mox_assert(pkey && input);
    const size_t len = strlen(input);
    // The length alone picks the route. Both forms end in decode_exactly, so pkey changes only
    // when the text gives all 32 bytes.
    if (len == CURVE25519_BASE64_PADDED_LEN - 1)
        return digest256_from_base64(reinterpret_cast<char *>(pkey->public_key), input);
    if (len == CURVE25519_BASE64_PADDED_LEN)
        return decode_exactly(pkey->public_key, CURVE25519_PUBKEY_LEN, input);
    return -1;
}

int ed25519_public_to_base64(char *output, const ed25519_public_key_t *pkey)
{
    mox_assert(output && pkey);
    encode_cut(output, pkey->pubkey, ED25519_PUBKEY_LEN, ED25519_BASE64_LEN);
    return 0;
}

int ed25519_public_from_base64(ed25519_public_key_t *pkey, const char *input)
{
    mox_assert(pkey && input);
    // An ed25519 public key is 32 bytes, the same as a SHA-256 digest, so the digest decoder
    // serves for both.
    return digest256_from_base64(reinterpret_cast<char *>(pkey->pubkey), input);
}

int ed25519_signature_to_base64(char *output, const ed25519_signature_t *sig)
{
    mox_assert(output && sig);
    char buf[SCRATCH_LEN];
    // 64 bytes would take 88 characters with padding; leaving out the two "=" gives 86.
    const int n = base64_encode_nopad(buf, sizeof(buf), sig->sig, ED25519_SIG_LEN);
    mox_assert(n == ED25519_SIG_BASE64_LEN);
    // The extra byte is the terminating zero, taken over from the encoder's output.
    memcpy(output, buf, ED25519_SIG_BASE64_LEN + 1);
    return 0;
}

int ed25519_signature_from_base64(ed25519_signature_t *sig, const char *input)
{
    mox_assert(sig && input);
    if (strlen(input) != ED25519_SIG_BASE64_LEN)
        return -1;
    // Room for the 86 characters, the two "=" put back and the zero. The 88 characters form 22
    // groups of four, which decode to 66 - 2 = 64 bytes.
    char padded[ED25519_SIG_BASE64_LEN + 3];
    memcpy(padded, input, ED25519_SIG_BASE64_LEN);
    memcpy(padded + ED25519_SIG_BASE64_LEN, "==", 3);
    return decode_exactly(sig->sig, ED25519_SIG_LEN, padded);
}

int digest_to_base64(char *d64, const char *digest)
{
    mox_assert(d64 && digest);
    // 20 bytes encode to 28 characters with one "=", which the cut to 27 removes.
    encode_cut(d64, reinterpret_cast<const uint8_t *>(digest), DIGEST_LEN, BASE64_DIGEST_LEN);
    return 0;
}

int digest_from_base64(char *digest, const char *d64)
{
    mox_assert(digest && d64);
    // The text's own length is not checked, only the number of bytes it decodes to.
    return decode_exactly(reinterpret_cast<uint8_t *>(digest), DIGEST_LEN, d64);
}

int digest256_to_base64(char *d64, const char *digest)
{
    mox_assert(d64 && digest);
    encode_cut(d64, reinterpret_cast<const uint8_t *>(digest), DIGEST256_LEN, BASE64_DIGEST256_LEN);
    return 0;
}

int digest256_from_base64(char *digest, const char *d64)
{
    mox_assert(digest && d64);
    return decode_exactly(reinterpret_cast<uint8_t *>(digest), DIGEST256_LEN, d64);
}
