/* String and number helpers, escaping and the restricted scanner. */
#include "common/util_string.h"

#include "common/address.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>

/* ---- Character tables ---- */

const uint32_t MOX_ISALPHA_TABLE[8] = {0, 0, 0x07fffffe, 0x07fffffe, 0, 0, 0, 0};
const uint32_t MOX_ISALNUM_TABLE[8] = {0, 0x03ff0000, 0x07fffffe, 0x07fffffe, 0, 0, 0, 0};
const uint32_t MOX_ISDIGIT_TABLE[8] = {0, 0x03ff0000, 0, 0, 0, 0, 0, 0};
const uint32_t MOX_ISXDIGIT_TABLE[8] = {0, 0x03ff0000, 0x7e, 0x7e, 0, 0, 0, 0};
const uint32_t MOX_ISSPACE_TABLE[8] = {0x00003e00, 0x00000001, 0, 0, 0, 0, 0, 0};
const uint32_t MOX_ISPRINT_TABLE[8] = {0, 0xffffffff, 0xffffffff, 0x7fffffff, 0, 0, 0, 0};
const uint32_t MOX_ISLOWER_TABLE[8] = {0, 0, 0, 0x07fffffe, 0, 0, 0, 0};
const uint32_t MOX_ISUPPER_TABLE[8] = {0, 0, 0x07fffffe, 0, 0, 0, 0, 0};

/* The casts keep clang from warning about the arm a constant condition never takes. */
#define CASE_LO_(c) static_cast<uint8_t>((c) >= 'A' && (c) <= 'Z' ? (c) + 32 : (c))
#define CASE_UP_(c) static_cast<uint8_t>((c) >= 'a' && (c) <= 'z' ? (c)-32 : (c))
#define CASE4_(f, b) f(b), f((b) + 1), f((b) + 2), f((b) + 3)
#define CASE16_(f, b) CASE4_(f, b), CASE4_(f, (b) + 4), CASE4_(f, (b) + 8), CASE4_(f, (b) + 12)
#define CASE64_(f, b)                                                                              \
    CASE16_(f, b), CASE16_(f, (b) + 16), CASE16_(f, (b) + 32), CASE16_(f, (b) + 48)
// Expands to f(0) through f(255) in order, so the entry at index c is the mapping of byte c,
// worked out at compile time. CASE_LO_ turns 65 ('A') into 97 ('a') and leaves every value outside
// A to Z as it is.
#define CASE256_(f) CASE64_(f, 0), CASE64_(f, 64), CASE64_(f, 128), CASE64_(f, 192)

const uint8_t MOX_TOLOWER_TABLE[256] = {CASE256_(CASE_LO_)};
const uint8_t MOX_TOUPPER_TABLE[256] = {CASE256_(CASE_UP_)};

/* ASCII-only case-insensitive comparisons: the C library's follow the locale. */
static int ascii_strncasecmp(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const int ca = MOX_TOLOWER(a[i]), cb = MOX_TOLOWER(b[i]);
        if (ca != cb)
            return ca - cb;
        // Both characters are equal here, so a zero means that both strings ended together.
        // Without this stop the loop would read past the terminators, above all when n is
        // SIZE_MAX.
        if (!ca)
            return 0;
    }
    return 0;
}
static int ascii_strcasecmp(const char *a, const char *b)
{
    // SIZE_MAX stands for no limit; the comparison then ends at the first difference or at the
    // shared terminator.
    return ascii_strncasecmp(a, b, SIZE_MAX);
}

/* ---- Case and content ---- */

void mox_strlower(char *s)
{
    for (; *s; ++s)
        *s = (char)MOX_TOLOWER(*s);
}

void mox_strupper(char *s)
{
    for (; *s; ++s)
        *s = (char)MOX_TOUPPER(*s);
}

int mox_strisprint(const char *s)
{
    for (; *s; ++s) {
        if (!MOX_ISPRINT(*s))
            return 0;
    }
    return 1;
}

int mox_strisnonupper(const char *s)
{
    for (; *s; ++s) {
        if (MOX_ISUPPER(*s))
            return 0;
    }
    return 1;
}

void mox_strstrip(char *s, const char *strip)
{
    // Compacts in place: out never gets ahead of s, so no character is overwritten before it has
    // been read.
    char *out = s;
    for (; *s; ++s) {
        if (!strchr(strip, *s))
            *out++ = *s;
    }
    *out = '\0';
}

int string_is_C_identifier(const char *s)
{
    // An empty string is no identifier, and a digit is accepted only after the first character.
    if (!*s || !(MOX_ISALPHA(*s) || *s == '_'))
        return 0;
    for (++s; *s; ++s) {
        if (!(MOX_ISALNUM(*s) || *s == '_'))
            return 0;
    }
    return 1;
}

int mox_mem_is_zero(const void *mem, size_t len)
{
    static const uint8_t zero[32] = {0};
    const uint8_t *p = (const uint8_t *)mem;
    // Compares in blocks of 32 and leaves a tail of 0 to 31 bytes for the last line. It returns at
    // the first block that differs, so its running time depends on the content. A length of 0
    // counts as zero.
    while (len >= sizeof(zero)) {
        if (memcmp(p, zero, sizeof(zero)))
            return 0;
        p += sizeof(zero);
        len -= sizeof(zero);
    }
    return len == 0 || !memcmp(p, zero, len);
}

int mox_digest_is_zero(const void *digest)
{
    static const uint8_t zero[20] = {0};
    return mox_memeq(digest, zero, sizeof(zero));
}

int mox_digest256_is_zero(const void *digest)
{
    return mox_mem_is_zero(digest, 32);
}

/* ---- Comparison ---- */

int strcmp_opt(const char *s1, const char *s2)
{
    // Null sorts before every string, the empty one included, and two nulls are equal.
    if (!s1)
        return s2 ? -1 : 0;
    if (!s2)
        return 1;
    return strcmp(s1, s2);
}

int strcmpstart(const char *s1, const char *s2)
{
    // Gives 0 when s1 begins with s2. The bound is the length of s2, so whatever follows the
    // prefix in s1 is not looked at, and an empty s2 matches everything.
    return strncmp(s1, s2, strlen(s2));
}

int strcasecmpstart(const char *s1, const char *s2)
{
    return ascii_strncasecmp(s1, s2, strlen(s2));
}

int strcmp_len(const char *s1, const char *s2, size_t s1_len)
{
    const size_t s2_len = strlen(s2);
    // Length decides before content, so this is not dictionary order: "b" with s1_len 1 sorts
    // before "aa". s1 needs no terminator, since memcmp runs only when both lengths agree.
    if (s1_len < s2_len)
        return -1;
    if (s1_len > s2_len)
        return 1;
    return memcmp(s1, s2, s2_len);
}

int strcmpend(const char *s1, const char *s2)
{
    const size_t n1 = strlen(s1), n2 = strlen(s2);
    // A shorter s1 cannot end with s2. Since the lengths differ, strcmp is certain to return
    // something other than 0, and it still gives a usable order. The check also keeps n1 - n2
    // below from wrapping.
    if (n1 < n2)
        return strcmp(s1, s2);
    return strncmp(s1 + (n1 - n2), s2, n2);
}

int strcasecmpend(const char *s1, const char *s2)
{
    const size_t n1 = strlen(s1), n2 = strlen(s2);
    if (n1 < n2)
        return ascii_strcasecmp(s1, s2);
    return ascii_strncasecmp(s1 + (n1 - n2), s2, n2);
}

int fast_memcmpstart(const void *mem, size_t memlen, const char *prefix)
{
    const size_t plen = strlen(prefix);
    // The check comes first so that memcmp stays inside mem, which need not be terminated. Too
    // short a buffer reports -1 whatever its bytes are.
    if (memlen < plen)
        return -1;
    return memcmp(mem, prefix, plen);
}

const char *find_str_at_start_of_line(const char *haystack, const char *needle)
{
    const size_t n = strlen(needle);
    if (!strncmp(haystack, needle, n))
        return haystack;
    for (;;) {
        haystack = strchr(haystack, '\n');
        // A line feed that ends the text starts no further line, so the search stops there rather
        // than testing the needle against an empty remainder.
        if (!haystack || !haystack[1])
            return nullptr;
        ++haystack;
        if (!strncmp(haystack, needle, n))
            return haystack;
    }
}

const void *mox_memmem(const void *haystack, size_t hlen, const void *needle, size_t nlen)
{
    // An empty needle has no first byte to search for, so it is a caller error and not a match at
    // the start.
    mox_assert(nlen);
    if (hlen < nlen)
        return nullptr;
    const uint8_t *p = (const uint8_t *)haystack;
    const uint8_t first = *(const uint8_t *)needle;
    /* The last place a match can start. */
    const uint8_t *last = p + (hlen - nlen);
    while (p <= last) {
        // memchr jumps to the next place where the first byte fits, and the full comparison runs
        // only there. The + 1 makes last itself a candidate: with hlen 5 and nlen 2, offsets 0 to
        // 3 are tried, and memcmp never reads beyond the haystack.
        p = (const uint8_t *)memchr(p, first, (size_t)(last - p) + 1);
        if (!p)
            return nullptr;
        if (!memcmp(p, needle, nlen))
            return p;
        ++p;
    }
    return nullptr;
}

/* ---- Bounded copying and formatting ---- */

#if !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38)))
size_t strlcpy(char *dst, const char *src, size_t siz)
{
    const size_t srclen = strlen(src);
    if (siz) {
        // One byte is kept for the terminator. The return value is the full length of src, so a
        // result of siz or more tells the caller that the copy was cut.
        const size_t n = srclen < siz - 1 ? srclen : siz - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return srclen;
}

size_t strlcat(char *dst, const char *src, size_t siz)
{
    const size_t dlen = strnlen(dst, siz);
    // No terminator lies within siz bytes, so there is no end to append to. dst stays untouched,
    // and the returned sum is at least siz, which reads as truncation.
    if (dlen == siz)
        return siz + strlen(src);
    return dlen + strlcpy(dst + dlen, src, siz - dlen);
}
#endif

int mox_vsnprintf(char *str, size_t size, const char *format, va_list args)
{
    // Checked before str is touched, since str[size - 1] would lie outside the buffer for a size
    // of 0.
    if (size == 0 || size > SIZE_T_CEILING)
        return -1;
    const int r = vsnprintf(str, size, format, args);
    str[size - 1] = '\0';
    // vsnprintf returns the length it wanted to write. Text that was cut therefore counts as a
    // failure here, though the buffer still holds the terminated beginning of it.
    if (r < 0 || (size_t)r >= size)
        return -1;
    return r;
}

int mox_snprintf(char *str, size_t size, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int r = mox_vsnprintf(str, size, format, ap);
    va_end(ap);
    return r;
}

int mox_vasprintf(char **strp, const char *fmt, va_list args)
{
    *strp = nullptr;
    va_list copy;
    // The measuring pass uses up a va_list, so it works on a copy and leaves args for the pass
    // that writes.
    va_copy(copy, args);
    const int len = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (len < 0)
        return -1;
    char *buf = (char *)mox_malloc((size_t)len + 1);
    const int r = vsnprintf(buf, (size_t)len + 1, fmt, args);
    // Both passes must agree on the length. If they do not, the buffer is released and *strp stays
    // null, so the caller has nothing to free after -1.
    if (r != len) {
        mox_free(buf);
        return -1;
    }
    *strp = buf;
    return len;
}

int mox_asprintf(char **strp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int r = mox_vasprintf(strp, fmt, ap);
    va_end(ap);
    if (r < 0) {
        // Callers of this variant need not test for failure: a negative result is logged and then
        // aborts the process.
        log_err(LD_BUG, "Internal error in asprintf");
        mox_assert(0);
    }
    return r;
}

char *mox_strtok_r_impl(char *str, const char *sep, char **lasts)
{
    mox_assert(*sep);
    // A non-null str starts a new scan; null goes on from where the previous call left *lasts. The
    // text is modified, because the separator after each token is overwritten with a terminator.
    char *start = str ? str : *lasts;
    if (!start)
        return nullptr;
    char *cp;
    // A single separator is compared directly; several go through strchr. Both branches skip
    // leading separators, so "a,,b" with "," gives "a" and "b" and never an empty token.
    if (!sep[1]) {
        const char c = sep[0];
        while (*start == c)
            ++start;
        if (!*start) {
            *lasts = start;
            return nullptr;
        }
        cp = start;
        while (*cp && *cp != c)
            ++cp;
    } else {
        // The test for the terminator must come first, because strchr also finds the terminating
        // zero of sep and would carry the loop past the end of the text.
        while (*start && strchr(sep, *start))
            ++start;
        if (!*start) {
            *lasts = start;
            return nullptr;
        }
        cp = start;
        while (*cp && !strchr(sep, *cp))
            ++cp;
    }
    // After a separator the next scan starts one past it. At the end of the text *lasts stays on
    // the terminator, so the following call finds nothing and returns null.
    if (*cp) {
        *cp = '\0';
        *lasts = cp + 1;
    } else {
        *lasts = cp;
    }
    return start;
}

const char *hex_str(const void *from, size_t fromlen)
{
    // Room for 32 bytes as 64 digits and the terminator; longer input is cut to 32 bytes. The
    // buffer is shared by all calls, so a result holds only until the next one, and two threads
    // must not call this at once.
    static char buf[65];
    static const char digits[] = "0123456789ABCDEF";
    if (fromlen > 32)
        fromlen = 32;
    const uint8_t *p = (const uint8_t *)from;
    for (size_t i = 0; i < fromlen; ++i) {
        buf[2 * i] = digits[p[i] >> 4];
        buf[2 * i + 1] = digits[p[i] & 15];
    }
    buf[2 * fromlen] = '\0';
    return buf;
}

/* ---- White space ---- */

const char *eat_whitespace(const char *s)
{
    mox_assert(s);
    for (;;) {
        switch (*s) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            ++s;
            break;
        case '#':
            /* The comment's own line feed goes with the white space that follows. */
            ++s;
            while (*s && *s != '\n')
                ++s;
            break;
        default:
            return s;
        }
    }
}

const char *eat_whitespace_eos(const char *s, const char *eos)
{
    mox_assert(s);
    mox_assert(eos && s <= eos);
    // Each read is guarded by s < eos, so the range needs no terminator. The result is at most
    // eos, and equals it when nothing but blanks and comments was left.
    while (s < eos) {
        switch (*s) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
            ++s;
            break;
        case '#':
            ++s;
            while (s < eos && *s && *s != '\n')
                ++s;
            break;
        default:
            return s;
        }
    }
    return s;
}

const char *eat_whitespace_no_nl(const char *s)
{
    while (*s == ' ' || *s == '\t' || *s == '\r')
        ++s;
    return s;
}

const char *eat_whitespace_eos_no_nl(const char *s, const char *eos)
{
    while (s < eos && (*s == ' ' || *s == '\t' || *s == '\r'))
        ++s;
    return s;
}

static inline bool is_ws_or_comment_start(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#';
}

const char *find_whitespace(const char *s)
{
    while (*s && !is_ws_or_comment_start(*s))
        ++s;
    return s;
}

const char *find_whitespace_eos(const char *s, const char *eos)
{
    // Stops at a blank, a '#', a zero byte or eos, whichever comes first. A '#' ends a word even
    // with no blank before it, so "ab#c" stops at offset 2.
    while (s < eos && *s && !is_ws_or_comment_start(*s))
        ++s;
    return s;
}

/* ---- Validity tests ---- */

int string_is_valid_ipv4_address(const char *s)
{
    struct in_addr a;
    // pton-style functions return 1 for a parsed address, 0 for bad text and -1 for an unknown
    // family, so only 1 counts. The parsed address is thrown away.
    return mox_inet_pton(AF_INET, s, &a) == 1;
}

int string_is_valid_ipv6_address(const char *s)
{
    struct in6_addr a;
    return mox_inet_pton(AF_INET6, s, &a) == 1;
}

int string_is_valid_hostname(const char *s)
{
    if (!s || !*s)
        return 0;
    const char *label = s;
    // Takes one label per pass. "example.com." passes because the empty label after the last dot
    // is the root; "a..b" and "." fail because an empty label there is followed by a dot.
    for (;;) {
        const char *dot = strchr(label, '.');
        const char *end = dot ? dot : label + strlen(label);
        if (end == label) {
            /* Only the last label may be empty, and only after another one. */
            if (dot || label == s)
                return 0;
            return 1;
        }
        // A label may hold '-' and '_' but may not begin with either.
        if (*label == '-' || *label == '_')
            return 0;
        for (const char *p = label; p < end; ++p) {
            if (!(MOX_ISALNUM(*p) || *p == '-' || *p == '_'))
                return 0;
        }
        if (!dot)
            return 1;
        label = dot + 1;
    }
}

/* ---- Number parsing ---- */

namespace
{

/* The shared tail of the number parsers: success when the conversion stopped without a range
 * error after consuming something, with nothing after it unless the caller takes the end. */
template <typename T>
T parse_finish(const char *s, T val, bool in_range, int saved_errno, char *endptr, int *ok,
               char **next)
{
    // endptr still equal to s means that no digit was converted, which the C functions do not
    // report as an error.
    bool good = saved_errno != ERANGE && endptr != s && in_range;
    // Without next the whole text must be the number: "12abc" fails and yields 0. With next it
    // yields 12 and *next points at "abc".
    if (good && !next && *endptr)
        good = false;
    // Set on failure too, so a caller that looks at *next must also look at ok to tell a rejected
    // number from an accepted one.
    if (next)
        *next = endptr;
    if (ok)
        *ok = good ? 1 : 0;
    return good ? val : T(0);
}

/* strtoul and its kin turn "-5" into a huge value; a negative text is out of any unsigned
 * range (except "-0"). */
bool text_is_negative(const char *s)
{
    // Skips the same leading blanks that the conversion skips, so that the sign is found where
    // strtoul would find it.
    while (MOX_ISSPACE(*s))
        ++s;
    return *s == '-';
}

/* The common case of the conversions below, without the C library: base 10 and a text that
 * begins with 1 to 18 digits, which no blank, sign or overflow complicates. *end_out gets the
 * first byte after the digits, as the conversion would set it. False for any other text. */
bool scan_decimal_fast(const char *s, int base, uint64_t *val_out, char **end_out)
{
    if (base != 10)
        return false;
    uint64_t v = 0;
    const char *p = s;
    // The unsigned cast makes characters below '0' huge, so one comparison rejects both sides, and
    // the terminator as well.
    while ((unsigned)(*p - '0') < 10) {
        // Eighteen nines stay below 2^63, so the value cannot overflow. A nineteenth digit sends
        // the text to the C library, and since the outputs are written only on success, the
        // caller's end pointer is still s then.
        if (p - s == 18)
            return false;
        v = v * 10 + (uint64_t)(*p - '0');
        ++p;
    }
    if (p == s)
        return false;
    *val_out = v;
    *end_out = const_cast<char *>(p);
    return true;
}

} // namespace

/* A negative base fails before anything is read. Bases the conversion does not know (1, above
 * 36) fail as if nothing could be converted; they are caught here because implementations
 * differ in what they leave in the end pointer for them. */
#define PARSE_BAD_BASE_(base)                                                                      \
    do {                                                                                           \
        if ((base) < 0) {                                                                          \
            if (ok)                                                                                \
                *ok = 0;                                                                           \
            return 0;                                                                              \
        }                                                                                          \
        if ((base) == 1 || (base) > 36) {                                                          \
            if (ok)                                                                                \
                *ok = 0;                                                                           \
            if (next)                                                                              \
                *next = const_cast<char *>(s);                                                     \
            return 0;                                                                              \
        }                                                                                          \
    } while (0)

long mox_parse_long(const char *s, int base, long min, long max, int *ok, char **next)
{
    PARSE_BAD_BASE_(base);
    char *endptr = const_cast<char *>(s);
    // The conversion sets errno on a range error but does not clear it on success, so an old
    // ERANGE would otherwise fail a good number.
    errno = 0;
    uint64_t fast;
    if (scan_decimal_fast(s, base, &fast, &endptr)) {
        const long r = (long)fast;
        return parse_finish<long>(s, r, r >= min && r <= max, 0, endptr, ok, next);
    }
    const long r = strtol(s, &endptr, base);
    // Saved at once, before any other call can change errno.
    const int e = errno;
    return parse_finish<long>(s, r, r >= min && r <= max, e, endptr, ok, next);
}

unsigned long mox_parse_ulong(const char *s, int base, unsigned long min, unsigned long max,
                              int *ok, char **next)
{
    PARSE_BAD_BASE_(base);
    char *endptr = const_cast<char *>(s);
    errno = 0;
    uint64_t fast;
    if (scan_decimal_fast(s, base, &fast, &endptr)) {
        const unsigned long r = (unsigned long)fast;
        return parse_finish<unsigned long>(s, r, r >= min && r <= max, 0, endptr, ok, next);
    }
    const unsigned long r = strtoul(s, &endptr, base);
    const int e = errno;
    // strtoul accepts a minus sign and wraps, so "-5" would come back as ULONG_MAX - 4 and could
    // pass a wide range. The test for r != 0 lets "-0" through as 0.
    const bool in_range = r >= min && r <= max && !(r != 0 && text_is_negative(s));
    return parse_finish<unsigned long>(s, r, in_range, e, endptr, ok, next);
}

uint64_t mox_parse_uint64(const char *s, int base, uint64_t min, uint64_t max, int *ok, char **next)
{
    PARSE_BAD_BASE_(base);
    char *endptr = const_cast<char *>(s);
    errno = 0;
    uint64_t fast;
    if (scan_decimal_fast(s, base, &fast, &endptr))
        return parse_finish<uint64_t>(s, fast, fast >= min && fast <= max, 0, endptr, ok, next);
    // The fast path yields uint64_t while strtoull yields unsigned long long; equal sizes mean
    // that neither result is narrowed.
    static_assert(sizeof(unsigned long long) == sizeof(uint64_t));
    const uint64_t r = strtoull(s, &endptr, base);
    const int e = errno;
    const bool in_range = r >= min && r <= max && !(r != 0 && text_is_negative(s));
    return parse_finish<uint64_t>(s, r, in_range, e, endptr, ok, next);
}

double mox_parse_double(const char *s, double min, double max, int *ok, char **next)
{
    char *endptr = const_cast<char *>(s);
    errno = 0;
    const double r = strtod(s, &endptr);
    const int e = errno;
    /* NaN compares false with both bounds; it must not slip through the range check. */
    const bool in_range = !std::isnan(r) && r >= min && r <= max;
    return parse_finish<double>(s, r, in_range, e, endptr, ok, next);
}

/* ---- Signal-safe formatting ---- */

int format_number_sigsafe(unsigned long x, char *buf, int buf_len, unsigned int radix)
{
    static const char digits[] = "0123456789ABCDEF";
    // Radix 16 is the limit because digits has 16 entries, and a radix below 2 would never bring
    // the division loops to an end. Failure is reported as 0, which no success returns, since even
    // the value 0 has one digit.
    if (radix < 2 || radix > 16 || !buf || buf_len <= 0)
        return 0;
    // Counts the digits first so that they can be written from the right. For 255 in radix 16 the
    // quotient 15 adds one and the next is 0, so len is 2 and buf_len must be at least 3.
    int len = 1;
    for (unsigned long t = x / radix; t; t /= radix)
        ++len;
    if (len >= buf_len) /* the digits and the terminator must fit */
        return 0;
    buf[len] = '\0';
    for (int i = len - 1; i >= 0; --i) {
        buf[i] = digits[x % radix];
        x /= radix;
    }
    return len;
}

int format_hex_number_sigsafe(unsigned long x, char *buf, int buf_len)
{
    return format_number_sigsafe(x, buf, buf_len, 16);
}

int format_dec_number_sigsafe(unsigned long x, char *buf, int buf_len)
{
    return format_number_sigsafe(x, buf, buf_len, 10);
}

/* ---- Escaping ---- */

static char *esc_for_log_n(const char *s, size_t n)
{
    size_t len = 3; /* the quotes and the terminator */
    size_t i;
    // The index is tested before the byte is read, so n bytes without a terminator are fine. A
    // zero byte still ends the text early, and n is then cut to that length for the second pass.
    for (i = 0; i < n && s[i]; ++i) {
        switch (s[i]) {
        case '\r':
        case '\n':
        case '\t':
        case '"':
        case '\\':
        case '\'':
            len += 2;
            break;
        default:
            // A byte that is not printable becomes a backslash and three octal digits, four
            // characters in all.
            len += MOX_ISPRINT(s[i]) ? 1 : 4;
            break;
        }
    }
    n = i;
    char *out = (char *)mox_malloc(len);
    char *o = out;
    *o++ = '"';
    for (i = 0; i < n; ++i) {
        const char c = s[i];
        switch (c) {
        case '\r':
            *o++ = '\\';
            *o++ = 'r';
            break;
        case '\n':
            *o++ = '\\';
            *o++ = 'n';
            break;
        case '\t':
            *o++ = '\\';
            *o++ = 't';
            break;
        case '"':
        case '\\':
        case '\'':
            *o++ = '\\';
            *o++ = c;
            break;
        default:
            if (MOX_ISPRINT(c)) {
                *o++ = c;
            } else {
                // Made unsigned so that the shifts act on 0 to 255. The byte 27 splits into 0, 3
                // and 3 and is written as \033, always with three digits so that a digit after it
                // cannot be read as part of it.
                const uint8_t u = (uint8_t)c;
                *o++ = '\\';
                *o++ = (char)('0' + (u >> 6));
                *o++ = (char)('0' + ((u >> 3) & 7));
                *o++ = (char)('0' + (u & 7));
            }
            break;
        }
    }
    *o++ = '"';
    *o++ = '\0';
    // Ties the two passes together: a case added to one switch but not to the other is caught
    // here, though only after the bytes have been written, so both must be changed at once.
    mox_assert((size_t)(o - out) == len);
    return out;
}

char *esc_for_log(const char *s)
{
    if (!s)
        return mox_strdup("(null)");
    return esc_for_log_n(s, SIZE_MAX);
}

char *esc_for_log_len(const char *chars, size_t n)
{
    if (!chars)
        return mox_strdup("(null)");
    return esc_for_log_n(chars, n);
}

const char *escaped(const char *s)
{
    // Owned here and replaced by each call, so a result holds only until the next one. Two calls
    // in one log statement would leave the first pointer dangling; esc_for_log gives a copy that
    // the caller owns.
    static char *escaped_val = nullptr;
    /* Escape first: s may point into the previous result. */
    char *fresh = s ? esc_for_log(s) : nullptr;
    mox_free(escaped_val);
    escaped_val = fresh;
    return escaped_val;
}

int string_is_key_value(int severity, const char *string)
{
    mox_assert(string);
    if (strlen(string) < 2) {
        log_fn(severity, LD_GENERAL, "'%s' is too short to be a k=v value.", escaped(string));
        return 0;
    }
    const char *eq = strchr(string, '=');
    if (!eq) {
        log_fn(severity, LD_GENERAL, "'%s' is not a k=v value.", escaped(string));
        return 0;
    }
    // The key must not be empty, but the value may be: "k=" passes and "=v" does not. Only the
    // first '=' matters, so the value can contain more of them.
    if (eq == string) {
        log_fn(severity, LD_GENERAL, "'%s' is not a valid k=v value.", escaped(string));
        return 0;
    }
    return 1;
}

char *mox_escape_str_for_pt_args(const char *string, const char *chars_to_escape)
{
    mox_assert(string);
    mox_assert(chars_to_escape);
    const size_t len = strlen(string);
    mox_assert(len <= (SIZE_T_CEILING - 1) / 2);
    // Sized for the worst case, where each character gets a backslash. The assertion above keeps
    // the doubling from overflowing.
    char *out = (char *)mox_malloc(len * 2 + 1);
    char *o = out;
    for (const char *p = string; *p; ++p) {
        // *p is never zero here, so strchr cannot match the terminator of chars_to_escape. A
        // backslash in the text is escaped only if the caller lists it.
        if (strchr(chars_to_escape, *p))
            *o++ = '\\';
        *o++ = *p;
    }
    *o = '\0';
    return out;
}

/* ---- The restricted scanner ---- */

#define MAX_SCANF_WIDTH 9999

static inline int digit_value(char c, int base)
{
    if (base == 16) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    return MOX_ISDIGIT(c) ? c - '0' : -1;
}

/* Reads one to width digits of base into *out, moving *bufp past them. -1 when there is no
 * digit or the value passes 32 bits. */
static int scan_unsigned(const char **bufp, unsigned long *out, int width, int base)
{
    mox_assert(base == 10 || base == 16);
    // A negative width means that the pattern gave none.
    if (width < 0)
        width = MAX_SCANF_WIDTH;
    unsigned long result = 0;
    int scanned = 0;
    while (scanned < width) {
        const int num = digit_value(**bufp, base);
        if (num < 0)
            break;
        if (base == 10)
            mox_assert(num <= 9 && num >= 0);
        // Tests before multiplying, so result never passes UINT32_MAX. With 429496729 read in base
        // 10, a next digit of 5 gives 4294967295 and is accepted; a 6 is refused. The digits read
        // so far stay consumed on failure.
        if (result > (UINT32_MAX - (unsigned long)num) / (unsigned long)base)
            return -1;
        result = result * (unsigned long)base + (unsigned long)num;
        ++*bufp;
        ++scanned;
    }
    if (!scanned)
        return -1;
    *out = result;
    return 0;
}

static int scan_signed(const char **bufp, long *out, int width)
{
    bool neg = false;
    if (**bufp == '-') {
        neg = true;
        ++*bufp;
        // The sign counts towards the width, so "%3d" reads "-12" from "-123". A negative width
        // means no limit and is left alone.
        if (width > 0)
            --width;
        if (width == 0)
            return -1; /* the sign took the whole width */
    }
    unsigned long mag;
    if (scan_unsigned(bufp, &mag, width, 10) < 0)
        return -1;
    if (neg) {
        // The magnitude may be one larger on the negative side, so that -2147483648 can be read.
        // Both limits keep the value within 32 bits, and the caller's cast to int loses nothing.
        if (mag > 2147483648ul)
            return -1;
        *out = -(long)mag;
    } else {
        if (mag > 2147483647ul)
            return -1;
        *out = (long)mag;
    }
    return 0;
}

static int scan_string(const char **bufp, char *out, int width)
{
    int scanned = 0;
    // out needs width + 1 bytes, as the terminator is written after the last of up to width
    // characters. Leading blanks are not skipped, so input that starts with one gives an empty
    // string, which still counts as a match.
    while (**bufp && !MOX_ISSPACE(**bufp) && scanned < width) {
        *out++ = *(*bufp)++;
        ++scanned;
    }
    *out = '\0';
    return 0;
}

static int scan_double(const char **bufp, double *out, int width)
{
    if (width < 0)
        width = MAX_SCANF_WIDTH;
    const char *start = *bufp;
    const char *p = start;
    if (*p == '-')
        ++p;
    // digits is kept apart from used because the point takes up width but is no digit: "." alone
    // has used 1 and digits 0 and is refused, while ".5" and "5." each have one.
    int used = 0, digits = 0;
    while (used < width && MOX_ISDIGIT(*p)) {
        ++p;
        ++used;
        ++digits;
    }
    if (used < width && *p == '.') {
        ++p;
        ++used;
        while (used < width && MOX_ISDIGIT(*p)) {
            ++p;
            ++used;
            ++digits;
        }
    }
    if (!digits)
        return -1;
    /* from_chars, unlike strtod, ignores the locale's decimal point. */
    double v = 0;
    // The scan above has already fixed the extent, so an exponent is left unread. The conversion
    // must end exactly at p, and *bufp moves only on success.
    const auto r = std::from_chars(start, p, v, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr != p)
        return -1;
    *out = v;
    *bufp = p;
    return 0;
}

int mox_vsscanf(const char *buf, const char *pattern, va_list ap)
{
    int n_matched = 0;
    while (*pattern) {
        if (*pattern != '%') {
            // Literal text, blanks included, must match exactly; a space in the pattern does not
            // stand for a run of blanks. The end of buf is a mismatch too.
            if (*buf != *pattern)
                return n_matched;
            ++buf;
            ++pattern;
            continue;
        }
        ++pattern;
        int width = -1;
        if (MOX_ISDIGIT(*pattern)) {
            width = 0;
            while (MOX_ISDIGIT(*pattern)) {
                width = width * 10 + (*pattern++ - '0');
                // Tested after each digit, so width cannot overflow however long the number in the
                // pattern is. A bad pattern returns -1, even if earlier fields have been stored,
                // whereas input that does not fit returns the count so far.
                if (width > MAX_SCANF_WIDTH)
                    return -1;
            }
            if (!width)
                return -1;
        }
        bool longmod = false;
        if (*pattern == 'l') {
            longmod = true;
            ++pattern;
        }
        switch (*pattern) {
        case 'u':
        case 'x': {
            if (!*buf)
                return n_matched;
            unsigned long u;
            if (scan_unsigned(&buf, &u, width, *pattern == 'u' ? 10 : 16) < 0)
                return n_matched;
            // The modifier must agree with the type of the pointer passed, since it decides how
            // many bytes are written. The value fits in 32 bits either way.
            if (longmod)
                *va_arg(ap, unsigned long *) = u;
            else
                *va_arg(ap, unsigned *) = (unsigned)u;
            ++n_matched;
            break;
        }
        case 'd': {
            long v;
            if (scan_signed(&buf, &v, width) < 0)
                return n_matched;
            if (longmod)
                *va_arg(ap, long *) = v;
            else
                *va_arg(ap, int *) = (int)v;
            ++n_matched;
            break;
        }
        case 'f': {
            // Only "%lf" is known, because the result is stored through a double pointer.
            if (!longmod)
                return -1;
            double d;
            if (scan_double(&buf, &d, width) < 0)
                return n_matched;
            *va_arg(ap, double *) = d;
            ++n_matched;
            break;
        }
        case 's': {
            // A width is required, as it is the only bound on what is written to the caller's
            // buffer.
            if (width < 0 || longmod)
                return -1;
            char *out = va_arg(ap, char *);
            if (!out)
                return n_matched;
            scan_string(&buf, out, width);
            ++n_matched;
            break;
        }
        case 'c': {
            if (width != -1 || longmod)
                return -1;
            if (!*buf)
                return n_matched;
            *va_arg(ap, char *) = *buf++;
            ++n_matched;
            break;
        }
        case '%':
            if (longmod)
                return -1;
            if (*buf != '%')
                return n_matched;
            ++buf;
            break;
        default:
            return -1;
        }
        ++pattern;
    }
    // Input left over after the pattern is not reported. A caller that must refuse it can end the
    // pattern with "%c" and check that this field did not match: "%u%c" returns 1 for "12" and 2
    // for "12x".
    return n_matched;
}

int mox_sscanf(const char *buf, const char *pattern, ...)
{
    va_list ap;
    va_start(ap, pattern);
    const int r = mox_vsscanf(buf, pattern, ap);
    va_end(ap);
    return r;
}
