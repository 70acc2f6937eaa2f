/* Cuts one HTTP message (header block and body) out of a buffer, for the directory protocol and
 * the replies of HTTP proxies, and reads the status line and headers of a response. */
#ifndef MOX_OR_MAINLOOP_PROTO_HTTP_H
#define MOX_OR_MAINLOOP_PROTO_HTTP_H

#include "common/util.h"

#include <cstddef>
#include <ctime>

struct buf_t;

/* Takes the message at the front of buf. The header block ends at the first CR LF CR LF and must
 * be shorter than max_headerlen; the body is what follows it, shorter than max_bodylen, and as
 * long as a "Content-Length" header says when there is one (a shorter body is incomplete unless
 * force_complete is set; bytes behind it stay in buf).
 * 1: the header block is removed, and stored as a new NUL-terminated string in *headers_out
 * (caller frees) when headers_out is non-null; with body_out (which then needs body_used) the
 * body is removed too and stored the same way (caller frees), its length in *body_used, while
 * without body_out it stays in buf.
 * 0: incomplete, nothing removed. -1: over a limit or a bad length, nothing removed. */
MOX_MUST_CHECK int fetch_from_buf_http(buf_t *buf, char **headers_out, size_t max_headerlen,
                                       char **body_out, size_t *body_used, size_t max_bodylen,
                                       int force_complete);

/* Reads the header block at the front of buf without removing anything, under the limits of
 * fetch_from_buf_http, so that a request can be judged before its body is taken. 1 when the
 * block is complete: *headers_out is a new NUL-terminated copy (caller frees), *has_length_out
 * says whether a Content-Length header came and *content_length_out holds its value (below
 * max_bodylen). 0: incomplete. -1: over a limit or a bad length. Out-parameters are null or 0
 * unless 1 is returned. */
MOX_MUST_CHECK int peek_buf_http_headers(buf_t *buf, size_t max_headerlen, size_t max_bodylen,
                                         char **headers_out, int *has_length_out,
                                         size_t *content_length_out);

/* Body compression declared by an HTTP response. */
#define HTTP_COMPRESS_NONE 0
#define HTTP_COMPRESS_GZIP 1
#define HTTP_COMPRESS_ZLIB 2
#define HTTP_COMPRESS_UNKNOWN 3

/* Parses an HTTP status line and headers. 0, or -1 when unparseable. date, compression and
 * reason may be null; *reason is an owned phrase (caller frees) or null. */
MOX_MUST_CHECK int parse_http_response(const char *headers, int *code, time_t *date,
                                       int *compression, char **reason);

#endif
