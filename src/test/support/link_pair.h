/* Links between two OR connections of one test process over loopback TCP, made and driven by
 * the daemon's own code: an OR listener accepts, channel_tls_connect launches, and the pump calls
 * the connections' read and write callbacks one at a time, so that a test can watch, or rewrite,
 * what each side queued before it goes out. Both ends share the process's identity and TLS
 * contexts: the role of the initiator is chosen by the options (a public relay authenticates, a
 * bridge does not). */
#ifndef MOX_TEST_SUPPORT_LINK_PAIR_H
#define MOX_TEST_SUPPORT_LINK_PAIR_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "or/or.h"

struct crypto_pk_t;

/* Once per process: crypto, options (a relay: ORPort set), the scheduler and an identity key.
 * Then for each test: TLS contexts for the role. anonymous makes this process a bridge, whose
 * links started here show no identity. */
void link_test_setup(int anonymous);
/* Frees channels, circuits and connections as shutdown does, and the TLS contexts. */
void link_test_teardown(void);
/* The process's identity digest. Borrowed; static. */
const char *link_test_identity(void);

/* One cell as it sits in an output buffer. */
struct queued_cell {
    uint8_t command;
    bool var;
    std::string wire; /* the whole cell */
    std::string payload;
};
/* The cells of conn's output buffer, cut with its current circuit-id width (a leading VERSIONS
 * cell always has 2 bytes of circuit id); bytes after the last whole cell are ignored. */
std::vector<queued_cell> outbuf_cells(or_connection_t *conn);
/* Replaces conn's output buffer with these cells. */
void outbuf_replace(or_connection_t *conn, const std::vector<queued_cell> &cells);
/* A variable cell with a 4-byte circuit id. */
queued_cell wide_var_cell(uint8_t command, const std::string &payload);

/* A registered OR connection from 127.0.0.1:9001 on one end of a fresh socket pair (the other
 * end is closed at teardown), in state, with a TLS object of its role that never handshakes, a
 * registered TLS channel (outgoing when started_here) whose cells are dropped, and, from the v2
 * state on, a handshake state. The connection array owns it. */
or_connection_t *handshaking_conn(uint8_t state, int started_here);

class link_pair
{
  public:
    link_pair();
    ~link_pair();
    link_pair(const link_pair &) = delete;
    link_pair &operator=(const link_pair &) = delete;

    /* Connects to the listener expecting the identity (null: this process's). */
    void connect(const char *expected_id = nullptr);
    /* Runs the callbacks of both connections and the listener, calling hook after each one,
     * until done() holds or nothing happens for a while. true when done() held. */
    bool pump_until(const std::function<bool()> &done,
                    const std::function<void()> &hook = std::function<void()>());
    /* Both connections open. */
    bool open() const;
    /* The connections while they exist (null once freed by the close pass). */
    or_connection_t *initiator() const;
    or_connection_t *responder() const;
    /* Whether a connection was closed (marked or freed). */
    bool initiator_closed() const;
    bool responder_closed() const;

  private:
    connection_t *listener_ = nullptr;
    uint64_t initiator_id_ = UINT64_MAX, responder_id_ = UINT64_MAX;
    void note_responder();
};

#endif
