/* Answers to the application: the SOCKS 4 and SOCKS 5 replies to a CONNECT, the answers to
 * RESOLVE and RESOLVE_PTR, and the resolve answers owed to the DNS port and to controllers.
 * Every client stream answers exactly once; `has_finished` on its request records that. */
#ifndef MOX_OR_STREAM_CONNECTION_AP_REPLY_H
#define MOX_OR_STREAM_CONNECTION_AP_REPLY_H

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "or/link/relay.h"

struct entry_connection_t;

/* Resolve answer types, as in RESOLVED messages (IPv4 and IPv6 come with the relay cells). */
#define RESOLVED_TYPE_HOSTNAME 0
#define RESOLVED_TYPE_ERROR_TRANSIENT 240
#define RESOLVED_TYPE_ERROR 241

/* Answers a CONNECT once: with replylen above 0 the reply bytes as they are, otherwise the SOCKS
 * reply that endreason (0 for success) gives. A second answer is refused (BUG warning) and
 * raises no second stream event. */
void connection_ap_handshake_socks_reply(entry_connection_t *conn, const char *reply,
                                         size_t replylen, int endreason);
/* Answers a resolve with one answer (type 4, 6 or 0 with its value, or an error type 240 or 241
 * without one); ttl in seconds, or -1 for an answer not to be cached. Addresses and host names
 * with a ttl of 0 or more are cached in the address map first. */
void connection_ap_handshake_socks_resolved(entry_connection_t *conn, int answer_type,
                                            size_t answer_len, const uint8_t *answer, int ttl);
/* The same for one IPv4 or IPv6 address. */
void connection_ap_handshake_socks_resolved_addr(entry_connection_t *conn,
                                                 const mox_addr_t *answer, int ttl);

#ifdef CONNECTION_AP_REPLY_PRIVATE
/* Room for the longest reply: a host-name answer of 255 bytes plus seven. */
constexpr size_t SOCKS_RESOLVED_REPLY_MAX = 255 + 7;
/* Builds the SOCKS reply to a resolve for socks_version into out (room for
 * SOCKS_RESOLVED_REPLY_MAX bytes): its length, or 0 for a request kind that gets no reply. */
size_t connection_ap_build_resolved_reply(uint8_t socks_version, int answer_type,
                                          size_t answer_len, const uint8_t *answer, uint8_t *out);
/* What a controller's RESOLVE is told of an answer: the text (dotted IPv4 or the host name)
 * into out (room for 256 bytes), or "<error>"; 1 when the answer is an error, else 0. */
int connection_ap_controller_answer_text(int answer_type, size_t answer_len,
                                         const uint8_t *answer, char *out);
#endif

#endif
