#include "or/stream/connection_ap_retry.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_pending.h"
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

/* interim: controllers are not told of the detach, and nothing attaches pending streams to a
 * new circuit until the attach pass exists. */
int connection_ap_detach_retriable(entry_connection_t *conn, origin_circuit_t *circ, int reason)
{
    (void)reason;
    ENTRY_TO_CONN(conn)->timestamp_lastread = approx_time();
    pathbias_mark_use_rollback(circ);
    if (conn->pending_optimistic_data) {
        buf_free(conn->sending_optimistic_data);
        conn->sending_optimistic_data = buf_copy(conn->pending_optimistic_data);
    }
    ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_CIRCUIT_WAIT;
    circuit_detach_stream(circ, ENTRY_TO_EDGE_CONN(conn));
    connection_ap_mark_as_pending_circuit(conn);
    return 0;
}

/* interim: no stream ever waits for a circuit. */
void connection_ap_expire_beginning(void) {}


/* interim: no one-hop stream waits for a relay yet. */
void connection_ap_fail_onehop(const char *failed_digest, cpath_build_state_t *build_state)
{
    (void)failed_digest;
    (void)build_state;
}

/* interim: streams cannot prefer an exit yet. */
void circuit_discard_optional_exit_enclaves(extend_info_t *info)
{
    (void)info;
}
