/*
 * Turns bytes into hexadecimal, base32 and base64 text and back. Encoders cut the input into
 * groups of 4, 5 or 6 bits and index a digit string; decoders map each character to its value and
 * shift the values together again. The decoders check the buffer size, then zero the whole
 * destination before reading any text, so source and destination must not overlap. A wrong size
 * trips an assertion in the base16 and base32 encoders, while the decoders return -1. The two
 * nopad functions wrap the padded base64 ones, removing or restoring the '=' signs.
 */
#include "common/binascii.h"
#include "common/log.h"
#include "common/util.h"

#include <climits>
#include <cstring>

static const char HEX_DIGITS[] = "0123456789ABCDEF";
static const char BASE32_CHARS[] = "abcdefghijklmnopqrstuvwxyz234567";
static constexpr char BASE64_CHARS[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void base16_encode(char *dest, size_t destlen, const char *src, size_t srclen)
{
    mox_assert(destlen >= srclen * 2 + 1);
    mox_assert(destlen < SIZE_T_CEILING);
    // Plain char may be signed, and a byte such as 0xF0 would then shift to a negative index.
    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    char *cp = dest;
    for (size_t i = 0; i < srclen; ++i) {
        *cp++ = HEX_DIGITS[s[i] >> 4];
        *cp++ = HEX_DIGITS[s[i] & 0xf];
    }
    *cp = '\0';
}

int hex_decode_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int base16_decode(char *dest, size_t destlen, const char *src, size_t srclen)
{
    if ((srclen % 2) != 0)
        return -1;
    if (destlen < srclen / 2 || destlen >= SIZE_T_CEILING)
        return -1;
    // Clearing all of destlen leaves zeros after the decoded bytes, also when a bad digit ends the
    // loop early.
    memset(dest, 0, destlen);
    for (size_t i = 0; i < srclen; i += 2) {
        int v1 = hex_decode_digit(src[i]);
        int v2 = hex_decode_digit(src[i + 1]);
        if (v1 < 0 || v2 < 0)
            return -1;
        // The first digit is the high half: "4f" gives 4 and 15, hence 0x4F.
        dest[i / 2] = (char)((v1 << 4) | v2);
    }
    return 0;
}

void base32_encode(char *dest, size_t destlen, const char *src, size_t srclen)
{
    // Bounding srclen first keeps the multiplication by 8 from wrapping.
    mox_assert(srclen < SIZE_T_CEILING / 8);
    const size_t nbits = srclen * 8;
    // 8 and 5 share no factor, so this holds just when srclen is a multiple of 5, and no partial
    // group or padding arises.
    mox_assert((nbits % 5) == 0);
    mox_assert((nbits / 5) + 1 <= destlen);
    mox_assert(destlen < SIZE_T_CEILING);

    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    size_t i, bit;
    for (i = 0, bit = 0; bit < nbits; ++i, bit += 5) {
        /* The 5-bit group may straddle two bytes; read both (the second only when it exists). */
        size_t idx = bit / 8;
        unsigned v = (unsigned)s[idx] << 8;
        if (idx + 1 < srclen)
            v += s[idx + 1];
        // v is a 16-bit window whose top bit is bit 0 of byte idx. At bit 5 the shift is 6, which
        // takes the last three bits of one byte and the first two of the next: 0xFF, 0x00 gives
        // 0x1C, the character '4'.
        unsigned u = (v >> (11 - (bit % 8))) & 0x1F;
        dest[i] = BASE32_CHARS[u];
    }
    dest[i] = '\0';
}

static int base32_decode_char(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

int base32_decode(char *dest, size_t destlen, const char *src, size_t srclen)
{
    /* The lengths are checked without ending the process: the text may come from a peer. */
    if (MOX_BUG(srclen >= SIZE_T_CEILING / 5))
        return -1;
    // As 5 and 8 share no factor, the remainder test below admits only multiples of 8 characters,
    // so the group loop leaves none over.
    const size_t nbits = srclen * 5;
    if (MOX_BUG((nbits % 8) != 0) || MOX_BUG((nbits / 8) > destlen) ||
        MOX_BUG(destlen >= SIZE_T_CEILING))
        return -1;

    memset(dest, 0, destlen);

    // Checking the whole text before packing means a bad character leaves dest all zeros, and no
    // -1 is ever widened into acc.
    for (size_t j = 0; j < srclen; ++j) {
        if (base32_decode_char(src[j]) < 0) {
            log_warn(LD_BUG, "illegal character in base32 encoded string");
            return -1;
        }
    }

    /* Every 8 characters make 5 bytes; pack them most significant bit first. */
    uint8_t *d = reinterpret_cast<uint8_t *>(dest);
    for (size_t grp = 0; grp < srclen / 8; ++grp) {
        uint64_t acc = 0;
        for (size_t k = 0; k < 8; ++k)
            acc = (acc << 5) | (uint64_t)base32_decode_char(src[grp * 8 + k]);
        // acc holds 40 bits; the shifts run 32, 24, 16, 8, 0, so the first byte comes from the
        // top.
        for (size_t k = 0; k < 5; ++k)
            d[grp * 5 + k] = (uint8_t)(acc >> (8 * (4 - k)));
    }
    return 0;
}

size_t base64_encode_size(size_t srclen, int flags)
{
    mox_assert(srclen < INT_MAX);
    if (srclen == 0)
        return 0;
    // Rounds up to whole groups of four: 1 to 3 bytes need 4 characters, 4 bytes need 8. With
    // srclen 0 the subtraction would wrap, hence the early return.
    size_t enclen = ((srclen - 1) / 3) * 4 + 4;
    if (flags & BASE64_ENCODE_LINES) {
        // The remainder is taken before newlines are added. 48 bytes make 64 characters and one
        // newline, 65; 49 bytes make 68 characters and two newlines, 70.
        size_t remainder = enclen % 64;
        enclen += enclen / 64;
        if (remainder)
            enclen++;
    }
    mox_assert(enclen < INT_MAX && enclen > srclen);
    return enclen;
}

int base64_encode(char *dest, size_t destlen, const char *src, size_t srclen, int flags)
{
    if (!src || !dest)
        return -1;
    const size_t enclen = base64_encode_size(srclen, flags);
    // Empty input has enclen 0 but still needs one byte for the NUL.
    if (destlen < enclen + 1)
        return -1;
    if (destlen >= SIZE_T_CEILING)
        return -1;

    memset(dest, 0, enclen);

    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    const bool lines = (flags & BASE64_ENCODE_LINES) != 0;
    char *d = dest;
    int linelen = 0;
    // Every output character goes through here, padding included, so lines break after 64
    // characters wherever the groups fall.
    auto put = [&](char c) {
        *d++ = c;
        if (lines && ++linelen == 64) {
            *d++ = '\n';
            linelen = 0;
        }
    };

    size_t i = 0;
    for (; i + 3 <= srclen; i += 3) {
        // Three bytes form 24 bits, cut into four sextets: "Man" gives 19, 22, 5, 46, which is
        // "TWFu".
        uint32_t n = ((uint32_t)s[i] << 16) | ((uint32_t)s[i + 1] << 8) | s[i + 2];
        put(BASE64_CHARS[(n >> 18) & 0x3f]);
        put(BASE64_CHARS[(n >> 12) & 0x3f]);
        put(BASE64_CHARS[(n >> 6) & 0x3f]);
        put(BASE64_CHARS[n & 0x3f]);
    }
    // One byte left fills two characters, the second with four zero bits: "M" becomes "TQ==". Two
    // bytes fill three: "Ma" becomes "TWE=".
    if (srclen - i == 1) {
        uint32_t n = (uint32_t)s[i] << 16;
        put(BASE64_CHARS[(n >> 18) & 0x3f]);
        put(BASE64_CHARS[(n >> 12) & 0x3f]);
        put('=');
        put('=');
    } else if (srclen - i == 2) {
        uint32_t n = ((uint32_t)s[i] << 16) | ((uint32_t)s[i + 1] << 8);
        put(BASE64_CHARS[(n >> 18) & 0x3f]);
        put(BASE64_CHARS[(n >> 12) & 0x3f]);
        put(BASE64_CHARS[(n >> 6) & 0x3f]);
        put('=');
    }
    // A full last line has already reset linelen to 0, so it does not get a second newline.
    if (lines && linelen)
        *d++ = '\n';

    *d = '\0';
    // Ties this writer to base64_encode_size; a change to line breaks or padding must be made in
    // both.
    mox_assert(d - dest == (ptrdiff_t)enclen);
    return (int)enclen;
}

int base64_encode_nopad(char *dest, size_t destlen, const uint8_t *src, size_t srclen)
{
    int n = base64_encode(dest, destlen, reinterpret_cast<const char *>(src), srclen, 0);
    if (n <= 0)
        return n;
    mox_assert((size_t)n < destlen && dest[n] == 0);
    // Compacts in place: out never gets ahead of in, so no unread character is overwritten.
    char *in = dest, *out = dest;
    for (; *in; ++in) {
        if (*in == '=' || *in == '\n')
            continue;
        *out++ = *in;
    }
    *out = '\0';
    return (int)(out - dest);
}

/* Classes of the decoder table besides the values 0..63. */
enum : uint8_t { B64_SP = 64, B64_PAD = 65, B64_X = 255 };
static_assert(B64_SP >= 64 && B64_PAD >= 64 && B64_X >= 64,
              "the fast path of base64_decode tells data from the rest by this");

struct base64_table {
    uint8_t v[256];
    constexpr base64_table() : v()
    {
        // Every entry starts as invalid and the later loops overwrite the accepted characters, so
        // this fill must come first.
        for (int i = 0; i < 256; ++i)
            v[i] = B64_X;
        for (int i = 0; i < 64; ++i)
            v[(unsigned char)BASE64_CHARS[i]] = (uint8_t)i;
        /* Form feed is deliberately not white space here. */
        const char spaces[] = "\t\n\v\r ";
        for (int i = 0; spaces[i]; ++i)
            v[(unsigned char)spaces[i]] = B64_SP;
        v[(unsigned char)'='] = B64_PAD;
    }
};
static constexpr base64_table BASE64_DECODE_TABLE;

size_t base64_decode_maxsize(size_t srclen)
{
    /* srclen*3/4 without the multiplication that could wrap. */
    return (srclen / 4) * 3 + ((srclen % 4) * 3) / 4;
}

int base64_decode(char *dest, size_t destlen, const char *src, size_t srclen)
{
    const size_t needed = base64_decode_maxsize(srclen);
    // Padding and white space count towards srclen, so "TQ==" asks for 3 bytes though it yields
    // one.
    if (destlen < needed || destlen >= SIZE_T_CEILING)
        return -1;
    memset(dest, 0, destlen);
    if (srclen == 0)
        return 0;

    const char *dest_orig = dest;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(src);
    const uint8_t *eos = s + srclen;
    uint32_t n = 0;
    int n_idx = 0;
    for (; s < eos; ++s) {
        /* Four data characters at a group boundary, the bulk of any text, in one step: the same
         * bytes as four turns of the loop below. Any other character is worth 64 or more. */
        while (n_idx == 0 && eos - s >= 4) {
            const uint32_t a = BASE64_DECODE_TABLE.v[s[0]], b = BASE64_DECODE_TABLE.v[s[1]],
                           c = BASE64_DECODE_TABLE.v[s[2]], d = BASE64_DECODE_TABLE.v[s[3]];
            // Values 0..63 use only the low six bits, so the OR reaches 64 as soon as one of the
            // four is not data. Nothing is consumed then, and the slow path sorts out the
            // characters one by one.
            if ((a | b | c | d) >= 64)
                break;
            const uint32_t w = a << 18 | b << 12 | c << 6 | d;
            dest[0] = (char)(w >> 16);
            dest[1] = (char)((w >> 8) & 0xff);
            dest[2] = (char)(w & 0xff);
            dest += 3;
            s += 4;
        }
        // The fast path may have consumed the last character; reading *s would then run past the
        // input.
        if (s == eos)
            break;
        uint8_t v = BASE64_DECODE_TABLE.v[*s];
        if (v == B64_X)
            return -1;
        if (v == B64_SP)
            continue;
        if (v == B64_PAD)
            break; /* whatever follows the pad is never looked at */
        n = (n << 6) | v;
        if (++n_idx == 4) {
            *dest++ = (char)(n >> 16);
            *dest++ = (char)((n >> 8) & 0xff);
            *dest++ = (char)(n & 0xff);
            n_idx = 0;
            n = 0;
        }
    }

    // Leftover characters are handled alike whether '=' or the end of input stopped the loop. "TQ"
    // leaves n = 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, 'M'.
    switch (n_idx) {
    case 0:
        break;
    case 1:
        /* Six bits cannot make a byte. */
        return -1;
    case 2:
        /* Twelve bits: one byte, the low four bits unused. */
        *dest++ = (char)(n >> 4);
        break;
    case 3:
        /* Eighteen bits: two bytes, the low two bits unused. */
        *dest++ = (char)(n >> 10);
        *dest++ = (char)((n >> 2) & 0xff);
        break;
    default:
        mox_assert_unreached();
    }

    mox_assert((dest - dest_orig) <= (ssize_t)destlen);
    // The count is the only mark of the end: no NUL is added, and decoded data may itself contain
    // zeros.
    return (int)(dest - dest_orig);
}

int base64_decode_nopad(uint8_t *dest, size_t destlen, const char *src, size_t srclen)
{
    // Keeps srclen + 4 from wrapping; at most two of the four extra bytes are used.
    if (srclen > SIZE_T_CEILING - 4)
        return -1;
    char *buf = static_cast<char *>(mox_malloc(srclen + 4));
    memcpy(buf, src, srclen);
    size_t buflen = srclen;
    int n;
    // The padding follows from the length alone, so white space in src counts as characters here:
    // "TWFu" with a newline has length 5 and is refused.
    switch (srclen % 4) {
    case 0:
        break;
    case 1:
        mox_free(buf);
        return -1;
    case 2:
        buf[buflen++] = '=';
        buf[buflen++] = '=';
        break;
    case 3:
        buf[buflen++] = '=';
        break;
    default:
        mox_assert_unreached();
    }
    // destlen is measured against the padded length: "TQ" needs room for 3 bytes.
    n = base64_decode(reinterpret_cast<char *>(dest), destlen, buf, buflen);
    mox_free(buf);
    return n;
}
