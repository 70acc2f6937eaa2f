/* String and number helpers: ASCII character classes, bounded copying and formatting, prefix and
 * suffix comparison, white-space scanning for the line formats, range-checked number parsing, a
 * restricted scanner, and the escaping that makes untrusted text safe to log. Nothing here
 * depends on the locale. */
#ifndef MOX_COMMON_UTIL_STRING_H
#define MOX_COMMON_UTIL_STRING_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/util.h"

#ifndef MOX_CHECK_PRINTF
#ifdef __GNUC__
#define MOX_CHECK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define MOX_CHECK_PRINTF(fmt, args)
#endif
#endif

/* ---- Character classes ----
 * 256-bit sets: bit (c % 32) of word (c / 32) is set when byte c belongs to the class. ASCII
 * only; bytes 128..255 belong to no class and keep their case. */
extern const uint32_t MOX_ISALPHA_TABLE[8];
extern const uint32_t MOX_ISALNUM_TABLE[8];
extern const uint32_t MOX_ISDIGIT_TABLE[8];
extern const uint32_t MOX_ISXDIGIT_TABLE[8];
extern const uint32_t MOX_ISSPACE_TABLE[8]; /* 9..13 and 32 */
extern const uint32_t MOX_ISPRINT_TABLE[8]; /* 32..126 */
extern const uint32_t MOX_ISLOWER_TABLE[8];
extern const uint32_t MOX_ISUPPER_TABLE[8];
extern const uint8_t MOX_TOLOWER_TABLE[256];
extern const uint8_t MOX_TOUPPER_TABLE[256];

/* Class tests on one byte; use these instead of <cctype>, whose answers follow the locale. */
inline bool mox_char_in_table_(const uint32_t *table, int c)
{
    const uint8_t u = (uint8_t)c;
    return (table[u >> 5] >> (u & 31)) & 1;
}
inline bool MOX_ISALPHA(int c)
{
    return mox_char_in_table_(MOX_ISALPHA_TABLE, c);
}
inline bool MOX_ISALNUM(int c)
{
    return mox_char_in_table_(MOX_ISALNUM_TABLE, c);
}
inline bool MOX_ISDIGIT(int c)
{
    return mox_char_in_table_(MOX_ISDIGIT_TABLE, c);
}
inline bool MOX_ISXDIGIT(int c)
{
    return mox_char_in_table_(MOX_ISXDIGIT_TABLE, c);
}
inline bool MOX_ISSPACE(int c)
{
    return mox_char_in_table_(MOX_ISSPACE_TABLE, c);
}
inline bool MOX_ISPRINT(int c)
{
    return mox_char_in_table_(MOX_ISPRINT_TABLE, c);
}
inline bool MOX_ISLOWER(int c)
{
    return mox_char_in_table_(MOX_ISLOWER_TABLE, c);
}
inline bool MOX_ISUPPER(int c)
{
    return mox_char_in_table_(MOX_ISUPPER_TABLE, c);
}
inline int MOX_TOLOWER(int c)
{
    return MOX_TOLOWER_TABLE[(uint8_t)c];
}
inline int MOX_TOUPPER(int c)
{
    return MOX_TOUPPER_TABLE[(uint8_t)c];
}

/* ---- Case and content (in place, ASCII only) ---- */
void mox_strlower(char *s);
void mox_strupper(char *s);
/* 1 when every character is in 32..126 (the empty string qualifies), else 0. */
int mox_strisprint(const char *s);
/* 1 when no character is in A..Z, else 0. */
int mox_strisnonupper(const char *s);
/* Removes from s, in place, every character that occurs in strip. */
void mox_strstrip(char *s, const char *strip);
/* 1 when s is a non-empty C identifier ([A-Za-z_][A-Za-z0-9_]*), else 0. */
int string_is_C_identifier(const char *s);
/* 1 when all len bytes are zero. Not constant time: never use it on secrets. */
int mox_mem_is_zero(const void *mem, size_t len);
/* 1 when the 20 bytes are all zero; constant time. */
int mox_digest_is_zero(const void *digest);
/* 1 when the 32 bytes are all zero. Not constant time. */
int mox_digest256_is_zero(const void *digest);

/* ---- Comparison (results as strcmp; case-insensitive forms use ASCII case only) ---- */
/* strcmp that orders null before everything; two nulls are equal. */
int strcmp_opt(const char *s1, const char *s2);
/* 0 when s1 begins with s2. */
int strcmpstart(const char *s1, const char *s2);
int strcasecmpstart(const char *s1, const char *s2);
/* Compares the counted text s1 (s1_len bytes) with the string s2. */
int strcmp_len(const char *s1, const char *s2, size_t s1_len);
/* 0 when s1 ends with s2. */
int strcmpend(const char *s1, const char *s2);
int strcasecmpend(const char *s1, const char *s2);
/* -1 when memlen is shorter than prefix, else memcmp over the prefix's length. */
int fast_memcmpstart(const void *mem, size_t memlen, const char *prefix);
/* The first line of haystack that begins with needle, or null. Borrowed; points into haystack. */
const char *find_str_at_start_of_line(const char *haystack, const char *needle);
inline char *find_str_at_start_of_line(char *haystack, const char *needle)
{
    return const_cast<char *>(find_str_at_start_of_line((const char *)haystack, needle));
}
/* First occurrence of the nlen-byte needle (nlen > 0, asserted) in hlen bytes, or null.
 * Borrowed; points into haystack. */
const void *mox_memmem(const void *haystack, size_t hlen, const void *needle, size_t nlen);

/* ---- Bounded copying and formatting ---- */
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38))
/* The C library has strlcpy and strlcat with the same contract. */
#else
/* Copies at most siz - 1 characters and terminates when siz > 0; returns strlen(src). */
size_t strlcpy(char *dst, const char *src, size_t siz);
/* Appends within siz bytes in all; returns the length it tried to create. */
size_t strlcat(char *dst, const char *src, size_t siz);
#endif

/* Always terminates str; the length written when it fitted, -1 when the output was cut or
 * size is 0 or above SIZE_T_CEILING (then nothing is written). */
int mox_snprintf(char *str, size_t size, const char *format, ...) MOX_CHECK_PRINTF(3, 4);
int mox_vsnprintf(char *str, size_t size, const char *format, va_list args) MOX_CHECK_PRINTF(3, 0);
/* Stores a newly allocated string in *strp (caller frees) and returns its length; on a
 * formatting failure *strp is null and the result -1. */
MOX_MUST_CHECK int mox_vasprintf(char **strp, const char *fmt, va_list args) MOX_CHECK_PRINTF(2, 0);
/* As mox_vasprintf, but a formatting failure is a fatal internal error. Caller frees *strp. */
int mox_asprintf(char **strp, const char *fmt, ...) MOX_CHECK_PRINTF(2, 3);
/* strtok_r: runs of separators count as one; sep must be non-empty (asserted). Returns the next
 * token, terminated in place (borrowed; points into str), or null. */
char *mox_strtok_r_impl(char *str, const char *sep, char **lasts);
#define mox_strtok_r(str, sep, lasts) mox_strtok_r_impl(str, sep, lasts)
/* Upper-case hex of the first min(fromlen, 32) bytes. Borrowed; a static buffer valid until the
 * next call. Event-loop (main) thread only. */
const char *hex_str(const void *from, size_t fromlen);

/* ---- Unaligned access in host byte order ---- */
inline uint16_t get_uint16(const void *cp)
{
    uint16_t v;
    memcpy(&v, cp, sizeof(v));
    return v;
}
inline uint32_t get_uint32(const void *cp)
{
    uint32_t v;
    memcpy(&v, cp, sizeof(v));
    return v;
}
inline uint64_t get_uint64(const void *cp)
{
    uint64_t v;
    memcpy(&v, cp, sizeof(v));
    return v;
}
inline void set_uint16(void *cp, uint16_t v)
{
    memcpy(cp, &v, sizeof(v));
}
inline void set_uint32(void *cp, uint32_t v)
{
    memcpy(cp, &v, sizeof(v));
}
inline void set_uint64(void *cp, uint64_t v)
{
    memcpy(cp, &v, sizeof(v));
}

/* ---- White space of the line formats: space, tab, CR, LF; '#' starts a comment ----
 * All results are borrowed and point into s (or equal eos). */
/* Skips white space and comments (with a comment's closing LF). */
const char *eat_whitespace(const char *s);
/* The same, never reading at or beyond eos. */
const char *eat_whitespace_eos(const char *s, const char *eos);
/* Skip only spaces, tabs and CRs; comments are not skipped. */
const char *eat_whitespace_no_nl(const char *s);
const char *eat_whitespace_eos_no_nl(const char *s, const char *eos);
/* The first space, tab, CR, LF, '#' or terminator (or eos). */
const char *find_whitespace(const char *s);
const char *find_whitespace_eos(const char *s, const char *eos);
inline char *eat_whitespace(char *s)
{
    return const_cast<char *>(eat_whitespace((const char *)s));
}
inline char *eat_whitespace_eos(char *s, const char *eos)
{
    return const_cast<char *>(eat_whitespace_eos((const char *)s, eos));
}
inline char *eat_whitespace_no_nl(char *s)
{
    return const_cast<char *>(eat_whitespace_no_nl((const char *)s));
}
inline char *eat_whitespace_eos_no_nl(char *s, const char *eos)
{
    return const_cast<char *>(eat_whitespace_eos_no_nl((const char *)s, eos));
}
inline char *find_whitespace(char *s)
{
    return const_cast<char *>(find_whitespace((const char *)s));
}
inline char *find_whitespace_eos(char *s, const char *eos)
{
    return const_cast<char *>(find_whitespace_eos((const char *)s, eos));
}

/* ---- Validity tests (1 valid, 0 not) ---- */
int string_is_valid_ipv4_address(const char *s);
int string_is_valid_ipv6_address(const char *s);
/* Dot-separated labels of letters, digits, '-' and '_', none empty and none beginning with '-'
 * or '_'; one trailing dot allowed. */
int string_is_valid_hostname(const char *s);

/* ---- Range-checked number parsing ----
 * Leading white space and a sign are accepted; base 0 picks the base from the prefix. Fails on
 * a negative base, a range error, no digits, a value outside [min, max], or trailing text when
 * next is null. On success *ok = 1 and *next points after the number; on failure *ok = 0, the
 * result is 0 and *next (when given) still points where the conversion stopped. ok and next may
 * be null. The unsigned forms refuse a negative number; the double form refuses NaN. */
MOX_MUST_CHECK long mox_parse_long(const char *s, int base, long min, long max, int *ok,
                                   char **next);
MOX_MUST_CHECK unsigned long mox_parse_ulong(const char *s, int base, unsigned long min,
                                             unsigned long max, int *ok, char **next);
MOX_MUST_CHECK uint64_t mox_parse_uint64(const char *s, int base, uint64_t min, uint64_t max,
                                         int *ok, char **next);
MOX_MUST_CHECK double mox_parse_double(const char *s, double min, double max, int *ok, char **next);

/* ---- Signal-safe number formatting (no allocation, no library formatter) ----
 * Writes x in radix 2..16 (digits "0123456789ABCDEF") and a terminator; returns the number of
 * digits, or 0 (writing nothing) for a bad radix, a null buf or too small a buffer. */
int format_number_sigsafe(unsigned long x, char *buf, int buf_len, unsigned int radix);
int format_hex_number_sigsafe(unsigned long x, char *buf, int buf_len);
int format_dec_number_sigsafe(unsigned long x, char *buf, int buf_len);

/* ---- Escaping ---- */
/* s in double quotes with \r \n \t \" \\ \' escapes and \ooo for other bytes outside 32..126;
 * "(null)" (unquoted) for a null s. Caller frees. */
char *esc_for_log(const char *s);
/* esc_for_log of the first n characters of chars (stopping at a terminator). Caller frees. */
char *esc_for_log_len(const char *chars, size_t n);
/* esc_for_log(s) kept in one static slot (null for a null s). Borrowed; valid until the next
 * call. Event-loop (main) thread only, for one use inside a log call. */
const char *escaped(const char *s);
/* 1 when string (asserted non-null) is a k=v text with a non-empty key; otherwise logs why at
 * severity (GENERAL domain) and returns 0. */
int string_is_key_value(int severity, const char *string);
/* A copy of string (asserted non-null) with a backslash before every character that occurs in
 * chars_to_escape. Caller frees. */
char *mox_escape_str_for_pt_args(const char *string, const char *chars_to_escape);

/* ---- Restricted scanner ----
 * Literal pattern characters must match exactly; white space is never skipped. Conversions:
 * %[w]u, %[w]x (unsigned *; with 'l' unsigned long *; values up to 4294967295), %[w]d (int *;
 * with 'l' long *; 32-bit range), %Ns (char[N+1], up to N non-space characters), %c (char *),
 * %[w]lf (double *; digits with an optional '-' and '.', no exponent), %%. Widths are 1..9999.
 * Returns the number of values stored when the pattern ends or the input stops matching, or -1
 * for an invalid pattern. */
int mox_sscanf(const char *buf, const char *pattern, ...);
int mox_vsscanf(const char *buf, const char *pattern, va_list ap);

#endif
