/* Text forms of binary data: hexadecimal, base32 (lower-case, unpadded) and base64. All write
 * into caller buffers of stated size. */
#ifndef MOX_COMMON_BINASCII_H
#define MOX_COMMON_BINASCII_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

/* Two upper-case digits per byte and a NUL: destlen must be at least srclen*2+1. */
void base16_encode(char *dest, size_t destlen, const char *src, size_t srclen);
/* 0 on success, -1 on an odd length, a short buffer or a non-hex character (bytes decoded
 * before the bad character stay in dest). */
MOX_MUST_CHECK int base16_decode(char *dest, size_t destlen, const char *src, size_t srclen);
/* 0..15 for a hex digit of either case, else -1. */
int hex_decode_digit(char c);

/* srclen must be a multiple of 5; writes srclen*8/5 characters and a NUL. */
void base32_encode(char *dest, size_t destlen, const char *src, size_t srclen);
/* 0 on success, -1 on a bad character, a length that is not a multiple of 8 or a short
 * buffer. Accepts either case. */
MOX_MUST_CHECK int base32_decode(char *dest, size_t destlen, const char *src, size_t srclen);

#define BASE64_ENCODE_LINES 1
/* Characters base64_encode writes for srclen bytes, not counting the NUL. */
size_t base64_encode_size(size_t srclen, int flags);
/* The number of characters written (NUL not counted), or -1 when an argument is null or destlen
 * is below base64_encode_size() + 1. */
MOX_MUST_CHECK int base64_encode(char *dest, size_t destlen, const char *src, size_t srclen,
                                 int flags);
/* As base64_encode without lines and with the '=' padding removed; destlen must still leave room
 * for the padded form. */
MOX_MUST_CHECK int base64_encode_nopad(char *dest, size_t destlen, const uint8_t *src,
                                       size_t srclen);
/* The number of bytes decoded, or -1 on a bad character, a dangling single character, or
 * destlen below srclen*3/4. White space is skipped; the first '=' ends the input. */
MOX_MUST_CHECK int base64_decode(char *dest, size_t destlen, const char *src, size_t srclen);
/* The destlen base64_decode asks for srclen characters: three quarters of them. */
size_t base64_decode_maxsize(size_t srclen);
/* As base64_decode for input whose padding was removed. */
MOX_MUST_CHECK int base64_decode_nopad(uint8_t *dest, size_t destlen, const char *src,
                                       size_t srclen);

#endif
