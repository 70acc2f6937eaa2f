/* The TLS channel: the channel carried by an OR connection. It fills the channel's operations,
 * makes channels for outgoing and accepted connections, keeps the single TLS channel listener,
 * mirrors the connection's state onto the channel, and is where every cell read from the
 * connection enters: it applies the handshake filters, handles the link cells itself (or through
 * or_handshake.h and link_auth.h), counts padding and hands circuit cells to the channel layer.
 * Main thread only. */
#ifndef MOX_OR_LINK_CHANNELTLS_H
#define MOX_OR_LINK_CHANNELTLS_H

#include <cstdint>

#include "common/address.h"
#include "or/link/channel.h"

struct cell_t;
struct var_cell_t;

struct or_connection_t;

#define TLS_CHAN_MAGIC 0x8a192427u

struct channel_tls_t {
    channel_t base_; /* first: a channel_tls_t is a channel_t */
    /* Borrowed; null once the OR connection went away before its channel. */
    or_connection_t *conn;
};

/* Link cells handled since start-up, by command. */
extern uint64_t stats_n_versions_cells_processed;
extern uint64_t stats_n_netinfo_cells_processed;
extern uint64_t stats_n_vpadding_cells_processed;
extern uint64_t stats_n_certs_cells_processed;
extern uint64_t stats_n_auth_challenge_cells_processed;
extern uint64_t stats_n_authenticate_cells_processed;
extern uint64_t stats_n_authorize_cells_processed;

/* The generic channel of a TLS channel (the same object); null for null. */
channel_t *channel_tls_to_base(channel_tls_t *tlschan);
/* The TLS channel of a generic one; null for null. A channel of another transport is fatal. */
channel_tls_t *channel_tls_from_base(channel_t *chan);

/* Hands what the scheduler just queued on chan's open connection to the socket now, within the
 * token buckets, instead of at the next pass of the event loop; channels of other transports
 * and connections that are not open are left to their write events. A failed write closes the
 * connection as the write event would. */
void channel_tls_write_now(channel_t *chan);

/* A new outgoing channel to addr:port and the identity, registered and OPENING; null when its
 * connection could not be launched. Borrowed; the global lists own it. */
channel_t *channel_tls_connect(const mox_addr_t *addr, uint16_t port, const char *id_digest);
/* A new incoming channel for an accepted connection that has none, registered. Borrowed. */
channel_t *channel_tls_handle_incoming(or_connection_t *orconn);
/* The TLS channel listener, made and registered on first call. Borrowed. */
channel_listener_t *channel_tls_start_listener(void);
/* The listener, or null before channel_tls_start_listener. Borrowed. */
channel_listener_t *channel_tls_get_listener(void);

/* A cell read from conn: link cells are handled here, circuit cells go to the channel layer.
 * The cell stays the caller's. */
void channel_tls_handle_cell(cell_t *cell, or_connection_t *conn);
void channel_tls_handle_var_cell(var_cell_t *var_cell, or_connection_t *conn);
/* conn (carrying chan) moved from old_state to state. */
void channel_tls_handle_state_change_on_orconn(channel_tls_t *chan, or_connection_t *conn,
                                               uint8_t old_state, uint8_t state);
/* Re-marks conn's channel local or remote after its address changed. */
void channel_tls_update_marks(or_connection_t *conn);

/* Sends what keeps an idle open link alive: a PADDING cell and, on a testing network
 * (TestingMoxNetwork), every second time a VPADDING cell too, so that both kinds of link padding
 * are exercised between test processes. */
void channel_tls_send_keepalive(or_connection_t *conn);
/* On a testing network, opens a channel to every "address:port/fingerprint" of the environment
 * variable MOX_TESTING_LINKS (comma-separated): the way test processes meet before directory
 * documents exist. Nothing otherwise. */
void channel_tls_open_testing_links(void);

/* Closes and frees the listener (shutdown); the channels go with the channel layer's. */
void channel_tls_free_all(void);

#ifdef CHANNELTLS_PRIVATE
/* The text of the environment variable read by channel_tls_open_testing_links. */
#define MOX_TESTING_LINKS_ENV "MOX_TESTING_LINKS"
/* Parses one "address:port/fingerprint" entry. 0, or -1 for a malformed one. */
int channel_tls_parse_testing_link(const char *entry, mox_addr_t *addr_out, uint16_t *port_out,
                                   char *digest_out);
#endif

#endif
