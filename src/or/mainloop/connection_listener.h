/* Listeners: opening them for the configured ports and keeping them in line, accepting
 * connections and giving each its first state. */
#ifndef MOX_OR_MAINLOOP_CONNECTION_LISTENER_H
#define MOX_OR_MAINLOOP_CONNECTION_LISTENER_H

#include <sys/socket.h>

#include "common/compat_socket.h"
#include "common/util.h"
#include "or/or.h"

struct smartlist_t;

/* Brings the open listeners in line with the configured ports: listeners still configured stay
 * open, missing ones are opened (each added to new_conns when given), and the others are
 * appended to replaced_conns when given, else closed and marked. With close_all_noncontrol only
 * control listeners are wanted. 0, or -1 when some wanted listener could not be opened (the
 * others are still tried). The lists are borrowed; the connections stay owned by the array. */
MOX_MUST_CHECK int retry_all_listeners(smartlist_t *replaced_conns, smartlist_t *new_conns,
                                       int close_all_noncontrol);
/* Accepts one pending connection on listener and gives it new_type's first state. 0, or -1
 * when the listener itself failed and was marked. */
MOX_MUST_CHECK int connection_handle_listener_read(connection_t *listener, int new_type);
/* Warns, at most every six hours, that the socket limit was hit. */
void warn_too_many_conns(void);
/* Starts reading again on the listeners that stopped for want of sockets, once a socket can be
 * had again; cheap when none stopped. */
void connection_listeners_resume_if_sockets_free(void);
/* Sets the send and receive buffers of sock to size bytes; failures are only logged. */
void set_constrained_socket_buffers(mox_socket_t sock, int size);

#ifdef CONNECTION_LISTENER_PRIVATE
/* Opens the wanted listeners of ports that old_conns (listeners) does not already serve;
 * removes from old_conns every listener still wanted. Results and new_conns as
 * retry_all_listeners. */
MOX_MUST_CHECK int retry_listener_ports(smartlist_t *old_conns, const smartlist_t *ports,
                                        smartlist_t *new_conns, int control_listeners_only);
/* The session group the next listener with isolation flags and no group of its own gets. */
int connection_next_automatic_session_group(void);
/* 0 when an accepted peer's socket address of len bytes looks real (IP with the family's
 * length, a non-zero address and port; or a local socket), else -1 after logging at severity. */
int check_sockaddr(const struct sockaddr *sa, socklen_t len, int severity);
#endif

#endif
