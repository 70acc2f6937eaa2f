#include "or/stream/connection_exit.h"
#include "or/stream/connection_edge.h"
#include "common/address.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/stream/dns.h"
#include "common/compat_socket.h"
#include <arpa/inet.h>
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap_reply.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"
#include <cinttypes>
#include <cstring>
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/proto_socks.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerset.h"

/* The hop that an origin circuit's edge answers from: its last one. Null for relay circuits. */
static crypt_path_t *edge_answer_layer(circuit_t *circ)
{
    if (!CIRCUIT_IS_ORIGIN(circ))
        return nullptr;
    crypt_path_t *cpath = TO_ORIGIN_CIRCUIT(circ)->cpath;
    return cpath ? cpath->prev : nullptr;
}

/* interim: this build carries no exit streams and serves no directory over circuits: every
 * BEGIN is refused by exit policy and every BEGIN_DIR as not a directory, with an END. */
int connection_exit_begin_conn(cell_t *cell, circuit_t *circ)
{
    relay_header_t rh;
    relay_header_unpack(&rh, cell->payload);
    const char reason = rh.command == RELAY_COMMAND_BEGIN_DIR ? END_STREAM_REASON_NOTDIRECTORY
                                                              : END_STREAM_REASON_EXITPOLICY;
    log_info(LD_EXIT, "Refusing a %s: exit streams are not supported by this build yet.",
             relay_command_to_string(rh.command));
    if (CIRCUIT_IS_ORIGIN(circ) && !edge_answer_layer(circ))
        return 0;
    (void)relay_send_command_from_edge(rh.stream_id, circ, RELAY_COMMAND_END, &reason, 1,
                                       edge_answer_layer(circ));
    return 0;
}

/* interim: there is no exit resolver yet: every RESOLVE gets a transient error. */
int connection_exit_begin_resolve(cell_t *cell, or_circuit_t *circ)
{
    relay_header_t rh;
    relay_header_unpack(&rh, cell->payload);
    /* One answer: the error type, an empty value and a zero time-to-live. */
    const char answer[6] = {(char)RESOLVED_TYPE_ERROR_TRANSIENT, 0, 0, 0, 0, 0};
    return relay_send_command_from_edge(rh.stream_id, circ, RELAY_COMMAND_RESOLVED, answer,
                                        sizeof(answer), nullptr) < 0
               ? -1
               : 0;
}

/* interim: exit connects are never made, so one that completes is closed. */
int connection_edge_finished_connecting(edge_connection_t *conn)
{
    (void)conn;
    return -1;
}


/* interim: exit streams never reach a destination yet. */
void connection_exit_connect(edge_connection_t *conn)
{
    (void)conn;
}
