/* The server side of the SOCKS 4, 4a and 5 handshakes (with RFC 1929 username/password), read
 * from a client stream's input buffer one step per call as its bytes arrive. Credentials are
 * kept, never checked: stream isolation compares them. */
#ifndef MOX_OR_MAINLOOP_PROTO_SOCKS_H
#define MOX_OR_MAINLOOP_PROTO_SOCKS_H

#include "common/util.h"
#include "or/or.h"

#include <cstddef>
#include <cstdint>

struct buf_t;

/* Results of fetch_from_buf_socks. */
constexpr int SOCKS_RESULT_DONE = 1;     /* a whole request was parsed and removed */
constexpr int SOCKS_RESULT_MORE = 0;     /* more bytes are needed, or the next message is awaited */
constexpr int SOCKS_RESULT_REFUSED = -1; /* the request is refused; close after any reply */

/* A zeroed request. Caller frees with socks_request_free. */
socks_request_t *socks_request_new(void);
/* Wipes the credentials and the record, then frees them; null is accepted. */
void socks_request_free(socks_request_t *req);

/* Parses what buf holds of the handshake into req and removes what was consumed. One of the
 * SOCKS_RESULT_* values; with any of them req->reply/replylen may hold bytes to send first,
 * appended behind any the caller has not cleared yet. log_sockstype is the TestSocks option,
 * safe_socks the SafeSocks option. buf and req are borrowed for the call. */
MOX_MUST_CHECK int fetch_from_buf_socks(buf_t *buf, socks_request_t *req, int log_sockstype,
                                        int safe_socks);

#ifdef PROTO_SOCKS_PRIVATE
/* Where the unsafe-request warning and the HTML page send their readers. */
extern const char SOCKS_DNS_HELP_URL[];
extern const char SOCKS_DOCS_URL[];
#endif

/* The text of a SOCKS 4 reply code. Borrowed; static. */
const char *socks4_response_code_to_string(uint8_t code);
/* The text of a SOCKS 5 reply code. Borrowed; static. */
const char *socks5_response_code_to_string(uint8_t code);

/* Whether the address map (stream/, above this folder) maps address: a request that names only
 * an IP address is unsafe unless the map made that address. The top installs it; unset, no
 * address is mapped. */
typedef int (*socks_address_is_mapped_fn)(const char *address);
void socks_set_address_is_mapped_fn(socks_address_is_mapped_fn fn);

#endif
