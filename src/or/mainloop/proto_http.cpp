/*
 * Frames one HTTP message at the front of a buffer and parses the status line and headers of a
 * response. Both buffer readers first get a copy of the header block, then look for a body length
 * in it. Up to that point bytes are only peeked at, so a result of 0 or -1 leaves the buffer as it
 * was; fetch_from_buf_http alone consumes, after its last check. No state is kept between calls:
 * after a 0 the next call starts again from the front. parse_http_response touches no buffer and
 * works on a header string.
 */
#include "or/mainloop/proto_http.h"

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/mainloop/buffers.h"

#include <climits>
#include <cstring>

/* Matched exactly, case and the single blank included, as it has always been. */
static const char CONTENT_LENGTH[] = "\r\nContent-Length: ";
// Leaves out the NUL that sizeof counts, since the search must match the text alone.
static constexpr size_t CONTENT_LENGTH_LEN = sizeof(CONTENT_LENGTH) - 1;

/* Reads the announced body length from the header block (headerlen bytes, NUL-terminated).
 * 1 with *len_out set, 0 when there is no Content-Length header, -1 when it is unusable. */
static int http_get_content_length(const char *headers, size_t headerlen, size_t max_bodylen,
                                   size_t *len_out)
{
    const char *eoh = headers + headerlen;
    // The CR LF in the pattern ties a match to the start of a line, so "X-Content-Length: 5" is
    // not taken for the header.
    const char *p =
        (const char *)mox_memmem(headers, headerlen, CONTENT_LENGTH, CONTENT_LENGTH_LEN);
    if (!p)
        return 0;
    const char *val = p + CONTENT_LENGTH_LEN;
    /* Two lengths mean two readings of the message, and whoever reads the other one would see
     * a different next message. */
    if (mox_memmem(val, (size_t)(eoh - val), CONTENT_LENGTH, CONTENT_LENGTH_LEN)) {
        log_warn(LD_PROTOCOL, "More than one Content-Length header. Failing.");
        return -1;
    }
    const char *end = val;
    while (end < eoh && *end != '\r' && *end != '\n')
        ++end;
    // Blanks before the line end are no part of the number: "12 \r\n" is parsed as "12".
    while (end > val && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    char *text = mox_strndup(val, (size_t)(end - val));
    int ok = 0;
    long contentlen = mox_parse_long(text, 10, LONG_MIN, LONG_MAX, &ok, nullptr);
    if (!ok) {
        log_warn(LD_PROTOCOL, "Content-Length %s is not a number. Failing.", escaped(text));
        mox_free(text);
        return -1;
    }
    mox_free(text);
    // Has to come before the cast below, which would turn -1 into the largest unsigned long.
    if (contentlen < 0) {
        log_warn(LD_PROTOCOL, "Content-Length is less than zero; it looks like someone is trying "
                              "to crash us.");
        return -1;
    }
    // The limit itself is refused: with max_bodylen 100, 99 passes and 100 fails. Callers can
    // therefore add a NUL to an accepted length and stay within max_bodylen.
    if ((unsigned long)contentlen >= max_bodylen) {
        log_warn(LD_HTTP, "Content-Length %ld larger than %zu. Failing.", contentlen,
                 max_bodylen - 1);
        return -1;
    }
    *len_out = (size_t)contentlen;
    return 1;
}

/* The checks of the header block at the front of buf that come before its body: 1 with
 * *headerlen_out and (owned) *headers_out set when the block is complete and within the limits,
 * 0 when incomplete, -1 when over a limit. */
static int buf_http_take_header_block(buf_t *buf, size_t max_headerlen, size_t max_bodylen,
                                      char **headers_out, size_t *headerlen_out)
{
    *headers_out = nullptr;
    *headerlen_out = 0;
    const size_t datalen = buf_datalen(buf);
    if (!datalen)
        return 0;

    const int crlf_offset = buf_find_string_offset(buf, "\r\n\r\n", 4);
    // Without a terminator the block may still be growing, so waiting is right only up to the
    // limit; beyond it no later bytes could make the block acceptable.
    if (crlf_offset < 0) {
        if (datalen > max_headerlen) {
            log_debug(LD_HTTP, "headers too long.");
            return -1;
        }
        log_debug(LD_HTTP, "headers not all here yet.");
        return 0;
    }
    if ((size_t)crlf_offset > max_headerlen) {
        log_debug(LD_HTTP, "headers too long.");
        return -1;
    }

    // The block includes its four terminator bytes, and they count towards the limit. With
    // max_headerlen 1000, an offset of 995 gives 999 and passes, while 996 gives 1000 and is
    // refused below.
    const size_t headerlen = (size_t)crlf_offset + 4;
    mox_assert(headerlen <= datalen);
    const size_t bodylen = datalen - headerlen;
    log_debug(LD_HTTP, "headerlen %d, bodylen %d.", (int)headerlen, (int)bodylen);

    if (headerlen >= max_headerlen) {
        log_warn(LD_HTTP, "headerlen %d larger than %zu. Failing.", (int)headerlen,
                 max_headerlen - 1);
        return -1;
    }
    // Counts everything buffered behind the header block, before any Content-Length has been read.
    if (bodylen >= max_bodylen) {
        log_warn(LD_HTTP, "bodylen %d larger than %zu. Failing.", (int)bodylen, max_bodylen - 1);
        return -1;
    }

    char *headers = (char *)mox_malloc(headerlen + 1);
    // A copy, not a removal: the callers may still find the length bad or the body short, and must
    // then leave the message in place.
    peek_from_buf(headers, headerlen, buf);
    headers[headerlen] = '\0';
    *headers_out = headers;
    *headerlen_out = headerlen;
    return 1;
}

int peek_buf_http_headers(buf_t *buf, size_t max_headerlen, size_t max_bodylen, char **headers_out,
                          int *has_length_out, size_t *content_length_out)
{
    *headers_out = nullptr;
    *has_length_out = 0;
    *content_length_out = 0;
    char *headers = nullptr;
    size_t headerlen = 0;
    // Any result but 1 comes without a header copy, so there is nothing to free on this early
    // return.
    const int r = buf_http_take_header_block(buf, max_headerlen, max_bodylen, &headers, &headerlen);
    if (r != 1)
        return r;
    const int have_len =
        http_get_content_length(headers, headerlen, max_bodylen, content_length_out);
    if (have_len < 0) {
        *content_length_out = 0;
        mox_free(headers);
        return -1;
    }
    *has_length_out = have_len;
    *headers_out = headers;
    return 1;
}

int fetch_from_buf_http(buf_t *buf, char **headers_out, size_t max_headerlen, char **body_out,
                        size_t *body_used, size_t max_bodylen, int force_complete)
{
    if (headers_out)
        *headers_out = nullptr;
    if (body_out) {
        mox_assert(body_used);
        *body_out = nullptr;
        *body_used = 0;
    }

    char *headers = nullptr;
    size_t headerlen = 0;
    const int r = buf_http_take_header_block(buf, max_headerlen, max_bodylen, &headers, &headerlen);
    if (r != 1)
        return r;
    // For now the body is all that is buffered behind the headers. It stays so when no
    // Content-Length came, even if that is 0 bytes, and the message then counts as complete.
    size_t bodylen = buf_datalen(buf) - headerlen;

    size_t contentlen = 0;
    const int have_len = http_get_content_length(headers, headerlen, max_bodylen, &contentlen);
    if (have_len < 0) {
        mox_free(headers);
        return -1;
    }
    if (have_len) {
        log_debug(LD_HTTP, "Got a contentlen of %d.", (int)contentlen);
        // With Content-Length 10 and 4 bytes here, the result is 0, or with force_complete a body
        // of 4, which *body_used reports.
        if (bodylen < contentlen && !force_complete) {
            log_debug(LD_HTTP, "body not all here yet.");
            mox_free(headers);
            return 0;
        }
        // With Content-Length 10 and 15 bytes here, 10 belong to this message and the other 5 stay
        // for the next.
        if (bodylen > contentlen) {
            bodylen = contentlen;
            log_debug(LD_HTTP, "bodylen reduced to %d.", (int)bodylen);
        }
    }

    // From here on nothing returns 0 or -1. The headers must go first, so that the body is at the
    // front for the fetch below.
    buf_remove_from_front(buf, headerlen);
    if (headers_out)
        *headers_out = headers;
    else
        mox_free(headers);
    if (body_out) {
        *body_used = bodylen;
        *body_out = (char *)mox_malloc(bodylen + 1);
        fetch_from_buf(*body_out, bodylen, buf);
        (*body_out)[bodylen] = '\0';
    }
    return 1;
}

int parse_http_response(const char *headers, int *code, time_t *date, int *compression,
                        char **reason)
{
    mox_assert(headers);
    mox_assert(code);
    if (reason)
        *reason = nullptr;
    const char *s = eat_whitespace(headers);
    unsigned minor = 0, status = 0;
    // Accepts minor versions 0 and 1 and a status from 100 to 599. On failure *code, *date and
    // *compression are left untouched, while *reason is already null.
    if (mox_sscanf(s, "HTTP/1.%u %u", &minor, &status) < 2 || minor > 1 || status < 100 ||
        status >= 600) {
        log_warn(LD_HTTP, "Failed to parse header %s", escaped(headers));
        return -1;
    }
    *code = (int)status;

    smartlist_t *lines = smartlist_new();
    // Splitting at LF and trimming also drops the CR of each line, which the exact comparisons of
    // header values below depend on.
    smartlist_split_string(lines, s, "\n", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    if (reason && smartlist_len(lines) > 0) {
        smartlist_t *parts = smartlist_new();
        // At most three pieces, so a phrase keeps its own blanks: "HTTP/1.0 404 Not Found" yields
        // "Not Found". A line without a phrase leaves *reason null.
        smartlist_split_string(parts, smartlist_get_as<char>(lines, 0), " ", 0, 3);
        if (smartlist_len(parts) >= 3)
            *reason = mox_strdup(smartlist_get_as<char>(parts, 2));
        SMARTLIST_FOREACH(parts, char *, p, mox_free_(p));
        smartlist_free(parts);
    }
    if (date) {
        *date = 0;
        SMARTLIST_FOREACH_BEGIN(lines, const char *, line)
        {
            if (!strcmpstart(line, "Date: ")) {
                // Room for the 29 characters of an RFC 1123 date and a NUL; longer text is cut.
                char datestr[30];
                strlcpy(datestr, line + 6, sizeof(datestr));
                time_t t = 0;
                if (parse_rfc1123_time(datestr, &t) == 0)
                    *date = t;
                // The first Date header decides, even when it cannot be parsed and *date stays 0.
                break;
            }
        }
        SMARTLIST_FOREACH_END(line);
    }
    if (compression) {
        // Also the answer when no Content-Encoding header is found.
        int method = HTTP_COMPRESS_NONE;
        SMARTLIST_FOREACH_BEGIN(lines, const char *, line)
        {
            if (!strcmpstart(line, "Content-Encoding: ")) {
                const char *enc = line + strlen("Content-Encoding: ");
                if (!strcmp(enc, "identity")) {
                    method = HTTP_COMPRESS_NONE;
                } else if (!strcmp(enc, "deflate") || !strcmp(enc, "x-deflate")) {
                    // In HTTP "deflate" names the zlib format, hence the constant.
                    method = HTTP_COMPRESS_ZLIB;
                } else if (!strcmp(enc, "gzip") || !strcmp(enc, "x-gzip")) {
                    method = HTTP_COMPRESS_GZIP;
                } else {
                    log_info(LD_HTTP, "Unrecognized content encoding: %s. Trying to deal.",
                             escaped(enc));
                    // An unknown encoding does not fail the parse; the caller learns of it through
                    // this value.
                    method = HTTP_COMPRESS_UNKNOWN;
                }
                break;
            }
        }
        SMARTLIST_FOREACH_END(line);
        *compression = method;
    }
    // The list owns its strings, so they are freed before it. *reason is a separate copy and
    // outlives them.
    SMARTLIST_FOREACH(lines, char *, l, mox_free_(l));
    smartlist_free(lines);
    return 0;
}
