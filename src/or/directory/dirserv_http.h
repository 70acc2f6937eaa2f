/* The directory HTTP server: reads one request from an accepted (or BEGIN_DIR-linked) directory
 * connection, answers it by URL and hands large answers to the spooling code. */
#ifndef MOX_OR_DIRECTORY_DIRSERV_HTTP_H
#define MOX_OR_DIRECTORY_DIRSERV_HTTP_H

#include <cstddef>
#include <ctime>
#include <sys/types.h>

#include "common/compress.h"
#include "common/util.h"

struct authority_cert_t;
struct dir_connection_t;

/* A request's header block must be shorter than this, its body shorter than the next. */
constexpr size_t MAX_HEADERS_SIZE = 50000;
constexpr size_t MAX_DIR_UL_SIZE = (1u << 24) - 1;

/* What the server asks of the folders above it. A null entry gives the neutral answer written
 * beside it. */
struct dirserv_http_hooks_t {
    /* Whether text is a well-formed onion-service descriptor id. Null: every id is. */
    int (*rend_valid_descriptor_id)(const char *text) = nullptr;
    /* Looks up the descriptor with that id as a directory: 1 with *desc (borrowed), 0 when not
     * held, -1 for a bad id. Null: 0. */
    int (*rend_cache_lookup_v2_desc_as_dir)(const char *query, const char **desc) = nullptr;
    /* Stores a posted descriptor as a directory. Negative when refused. Null: refused. */
    int (*rend_cache_store_v2_desc_as_dir)(const char *desc) = nullptr;
    /* This authority's own v3 key certificate, or null. Null: none. */
    const authority_cert_t *(*get_my_v3_authority_cert)(void) = nullptr;
};
/* Installs the hooks (copied); null forgets them. */
void dirserv_http_set_hooks(const dirserv_http_hooks_t *hooks);

/* Reads and answers the request on a connection waiting for one. 0 (also when incomplete), or
 * -1 after marking the connection for close. */
MOX_MUST_CHECK int directory_handle_request(dir_connection_t *conn);

/* The request's path, "/mox" put in front when it lacks that prefix, in a new *url (caller
 * frees). 0, or -1 with *url null. */
MOX_MUST_CHECK int parse_http_url(const char *headers, char **url);
/* The value of the first header line that starts with which (any case; which includes ": "),
 * up to its CR. Caller frees; null when there is none. */
char *http_get_header(const char *headers, const char *which);
/* Queues "HTTP/1.0 status reason" and the empty line; a null reason is "OK". */
void write_http_status_line(dir_connection_t *conn, int status, const char *reason_phrase);
/* Queues a 200 header. length < 0: no Content-Length; type, encoding, extra_headers may be
 * null; cache_lifetime > 0: Expires, 0: Pragma: no-cache, < 0: neither. */
void write_http_response_header_impl(dir_connection_t *conn, ssize_t length, const char *type,
                                     const char *encoding, const char *extra_headers,
                                     long cache_lifetime);
/* How hard to compress an answer of n_bytes (< 0: unknown). */
zlib_compression_level_t choose_compression_level(ssize_t n_bytes);

/* The request log is not kept: a new "Not supported." (caller frees). */
char *directory_dump_request_log(void);
void note_request(const char *key, size_t bytes);

#endif
