/* What the owner of each connection type does when the connection code has news for it: bytes
 * arrived, the output drained, the peer closed, a connect completed, the connection is about to
 * go. The owners (link/, stream/, directory/, control/) sit above this folder, so the top (app/)
 * installs their handlers here at start-up. */
#ifndef MOX_OR_MAINLOOP_CONNECTION_HANDLERS_H
#define MOX_OR_MAINLOOP_CONNECTION_HANDLERS_H

#include <cstddef>
#include <ctime>

struct connection_t;
struct listener_connection_t;
struct mox_addr_t;

/* A null entry behaves as the connection code does for a type it does not know: the event
 * handlers log the unexpected type and return -1; flushed_some and about_to_close do nothing;
 * client_used gives 0; close_for_dormancy marks the connection for close. The record's life
 * cycle entries (constructed .. free_all) do nothing when null, and close_for_error and
 * close_for_network_off then mark the connection. */
struct connection_handlers_t {
    /* New bytes on the inbuf; package_partial: streams may also send what is less than a cell.
     * 0, or -1 when the connection must close. */
    int (*process_inbuf)(connection_t *conn, int package_partial) = nullptr;
    /* Some of the outbuf went (not necessarily all). 0 or -1. */
    int (*flushed_some)(connection_t *conn) = nullptr;
    /* The outbuf is empty. 0 or -1. */
    int (*finished_flushing)(connection_t *conn) = nullptr;
    /* The peer closed its side. 0 or -1. */
    int (*reached_eof)(connection_t *conn) = nullptr;
    /* An outgoing connect completed. 0 or -1. */
    int (*finished_connecting)(connection_t *conn) = nullptr;
    /* Marked and about to be freed: the owner lets go of it. */
    void (*about_to_close)(connection_t *conn) = nullptr;
    /* When a client last used the connection (for the relayed-traffic buckets); null: 0. */
    time_t (*client_used)(connection_t *conn) = nullptr;
    /* Hibernation closes every connection but the controllers'; null: logged and marked. */
    void (*close_for_dormancy)(connection_t *conn) = nullptr;
    /* The read (write) event's handling failed and the connection is about to be marked. */
    void (*event_read_failed)(connection_t *conn) = nullptr;
    void (*event_write_failed)(connection_t *conn) = nullptr;
    /* The connection's events were released: a listener that another event loop serves (the
     * DNS port) lets go of its own. */
    void (*events_released)(connection_t *conn) = nullptr;
    /* The close pass took the connection out of every list, just before it is freed. */
    void (*unlinked)(connection_t *conn) = nullptr;
    /* The last flush of a marked connection that has a socket, of at most sz bytes: what
     * flush_buf gives. Null: flush_buf on the socket. */
    int (*flush_on_close)(connection_t *conn, size_t sz) = nullptr;
    /* Whether a listener making connections of this type lets the peer at addr in (logging a
     * refusal); null: everyone. */
    int (*admits_peer)(const mox_addr_t *addr) = nullptr;
    /* A listener accepted conn (already reading): its type's first state. 0, or -1 when it must
     * be marked. Null: 0. */
    int (*accepted)(connection_t *conn, const listener_connection_t *listener) = nullptr;
    /* A listener that is not read here (the DNS port) is ready: its owner serves it. */
    void (*listener_opened)(connection_t *conn) = nullptr;

    /* ---- The record's life cycle ---- */
    /* A new record of the type, head filled: the owner's own starting values. */
    void (*constructed)(connection_t *conn) = nullptr;
    /* The owner's invariants beyond the head's, checked after them; aborts when one fails. */
    void (*check)(const connection_t *conn) = nullptr;
    /* Closes a connection that must not simply be marked (a link closes through its channel,
     * which marks it), at the caller's position. Null: marked. */
    void (*close_for_error)(connection_t *conn) = nullptr;
    /* The network is being disabled: the owner closes the connection its own way. Null: marked.
     */
    void (*close_for_network_off)(connection_t *conn) = nullptr;
    /* connection_free is about to release a connection that is in no list any more: the owner
     * drops it from its own indexes and learns that it goes. */
    void (*before_free)(connection_t *conn) = nullptr;
    /* The record is being released: the owner frees what it hangs on it (handshake state,
     * channel, session, cached answer, onion-service data) and takes it out of its maps. */
    void (*free_fields)(connection_t *conn) = nullptr;
    /* connection_free_all is about to release every connection: the owner empties its indexes
     * of them. Called once per type that has the entry. */
    void (*free_all)(void) = nullptr;

    /* ---- Reading and writing ---- */
    /* A link in a TLS handshake state can read or write: the owner continues the handshake.
     * 0, or -1 when it failed. Null: -1. */
    int (*tls_handshake_step)(connection_t *conn) = nullptr;
    /* TLS took the whole outbuf of a link: the channel above may queue more. */
    void (*tls_drained)(connection_t *conn) = nullptr;
    /* Queueing output failed: the owner closes what carries the connection (a stream's circuit,
     * a link's channel), logging why. Null: logged and marked. */
    void (*append_failed)(connection_t *conn) = nullptr;
    /* A read, write or connect on the socket failed with socket_error (0: the socket gave
     * none): the owner tells what is above the connection (a link's channel, a stream's far
     * end), before the connection is closed. */
    void (*socket_failed)(connection_t *conn, int socket_error) = nullptr;
    /* The link above the socket failed (TLS, or a handler that refused the progress): the
     * owner reports msg (static text) above it, before the connection is closed. */
    void (*link_failed)(connection_t *conn, const char *msg) = nullptr;
    /* Bytes moved for the connection, counted where the owner keeps figures beyond the record
     * (a client stream's circuit). */
    void (*count_bytes)(connection_t *conn, size_t n_read, size_t n_written) = nullptr;
};

/* Installs the handlers of a connection type (copied); null forgets them. A type out of range
 * is ignored. */
void connection_handlers_set(int conn_type, const connection_handlers_t *handlers);
/* The handlers of a connection type: never null (all entries null when none are installed).
 * Borrowed; valid until the next connection_handlers_set of that type. */
const connection_handlers_t *connection_handlers_get(int conn_type);

#endif
