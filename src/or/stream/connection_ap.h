/* Client stream set-up: reading SOCKS and NATD requests, rewriting the destination through the
 * address map, the client's own refusals, local answers, and handing the stream on to wait for
 * a circuit. */
#ifndef MOX_OR_STREAM_CONNECTION_AP_H
#define MOX_OR_STREAM_CONNECTION_AP_H

#include <cstdint>

#include "common/util.h"

struct crypt_path_t;
struct entry_connection_t;
struct origin_circuit_t;

/* What the suffix of a requested name says about it. */
enum hostname_type_t {
    NORMAL_HOSTNAME = 0,
    ONION_HOSTNAME = 1,
    EXIT_HOSTNAME = 2,
    BAD_HOSTNAME = 3,
};

/* Reads the SOCKS request of a stream in AP_CONN_STATE_SOCKS_WAIT and moves it on once
 * complete. 0, or -1 when the stream was closed. */
MOX_MUST_CHECK int connection_ap_handshake_process_socks(entry_connection_t *conn);
/* Reads the one-line request of a NATD stream ("[DEST addr port]"). 0, or -1 when closed. */
MOX_MUST_CHECK int connection_ap_process_natd(entry_connection_t *conn);
/* Moves on a stream accepted on the transparent listener. 0 or -1. */
MOX_MUST_CHECK int connection_ap_process_transparent(entry_connection_t *conn);
/* The decision for a complete request, or with __LeaveStreamsUnattached the hand-over to the
 * controller. circ and cpath are given only by a controller's ATTACHSTREAM. 0 when the stream is
 * on its way or was answered, -1 when it was refused (closed). */
MOX_MUST_CHECK int connection_ap_rewrite_and_attach_if_allowed(entry_connection_t *conn,
                                                               origin_circuit_t *circ,
                                                               crypt_path_t *cpath);
MOX_MUST_CHECK int connection_ap_handshake_rewrite_and_attach(entry_connection_t *conn,
                                                              origin_circuit_t *circ,
                                                              crypt_path_t *cpath);
/* Classifies address by its ".exit" or ".onion" suffix and cuts the suffix off in place. */
hostname_type_t parse_extended_hostname(char *address);
/* Warns about, or refuses (closing the stream), a port listed in WarnPlaintextPorts or
 * RejectPlaintextPorts. 0, or -1 when the stream was closed. */
MOX_MUST_CHECK int consider_plaintext_ports(entry_connection_t *conn, uint16_t port);

#endif
