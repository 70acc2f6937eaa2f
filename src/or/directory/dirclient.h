/* The directory client's side of a finished exchange: the response read, decompressed and
 * handed to the store its purpose feeds, and the failure bookkeeping of a request that ended
 * without one. */
#ifndef MOX_OR_DIRECTORY_DIRCLIENT_H
#define MOX_OR_DIRECTORY_DIRCLIENT_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

struct dir_connection_t;

/* Handles the whole response waiting in conn's input (the server closed the stream): 0, or -1
 * when the request failed (the close then counts the failure). */
MOX_MUST_CHECK int dirclient_handle_response(dir_connection_t *conn);
/* The bookkeeping of a request on conn that ended without a handled response. */
void dirclient_request_failed(dir_connection_t *conn);

#ifdef DIRCLIENT_PRIVATE
/* Whether a body that came without compression looks like a document of the purpose. */
int dirclient_body_is_plausible(const char *body, size_t len, int purpose);
/* The usable body of an answer declared as declared (HTTP_COMPRESS_*): 0 with a new
 * NUL-terminated *out of *out_len bytes (caller frees; the body itself when it needed no
 * decompression), or -1 when it could not be used. allow_partial keeps what a truncated stream
 * gave. address and port name the server in logs. */
MOX_MUST_CHECK int dirclient_decode_body(const char *body, size_t body_len, int declared,
                                         int purpose, int allow_partial, const char *address,
                                         uint16_t port, char **out, size_t *out_len);
#endif

#endif
