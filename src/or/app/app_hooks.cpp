#include "or/app/app_hooks.h"

// ---- link/, circuit/, stream/, directory/ ----

#include "or/circuit/circuit_oom.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv.h"
#include "or/link/connection_or.h"
#include "or/link/relay_edge.h"
#include "or/rend/rendcache.h"
#include "or/rend/rendcommon.h"
#include "or/stream/connection_edge_relay.h"

// The tables that the channel, circuit, stream and directory code reach higher folders through.
static void install_link_hooks(void)
{
    // Memory pressure trims the onion-service descriptor cache before it closes circuits.
    static const circuit_oom_hooks_t oom = {
        rend_cache_get_total_allocation,
        rend_cache_clean_v2_descs_as_dir,
    };
    circuit_oom_set_hooks(&oom);

    // Recognized relay messages for streams and onion services leave the circuit code here.
    static const relay_edge_handlers_t edge = {
        connection_edge_process_stream_relay_cell,
        rend_process_relay_cell,
    };
    relay_edge_set_handlers(&edge);
    // A directory fetch over BEGIN_DIR that connected moves bootstrapping on.
    connection_edge_relay_set_connected_hook(connection_dir_note_stream_connected);
    // An authority testing reachability learns of each relay whose handshake proved its key.
    connection_or_set_tls_done_hook(dirserv_orconn_tls_done);
}

// ---- the stream layer, for the relay-cell code below it ----

#include "or/link/relay_send.h"
#include "or/stream/connection_edge.h"

static void install_stream_hooks(void)
{
    // A client stream that lost its circuit before a message could go out is closed here.
    relay_send_set_close_unattached_hook(connection_mark_unattached_ap_);
}

// ---- onion services and the directory client, for the circuit code; the node list, for the
// download schedules below it ----

#include "or/circuit/bridges.h"
#include "or/circuit/circuitlist.h"
#include "or/mainloop/download_status.h"
#include "or/nodelist/networkstatus.h"
#include "or/rend/rendclient.h"

static void install_circuit_hooks(void)
{
    // Bridge descriptors are fetched by the directory client.
    static const bridge_fetch_hooks_t bridge_fetch = {
        directory_bridge_fetch_pending,
        directory_fetch_bridge_descriptor,
        directory_fetch_bridge_descriptor_from_authority,
    };
    bridges_set_fetch_hooks(&bridge_fetch);
    // The consensus download schedule depends on the consensus held and the directory lists.
    static const download_status_consensus_hooks_t consensus_schedule = {
        networkstatus_consensus_can_use_multiple_directories,
        networkstatus_consensus_is_bootstrapping,
        networkstatus_consensus_can_use_extra_fallbacks,
    };
    download_status_set_consensus_hooks(&consensus_schedule);
    // A failed introduction circuit counts against its introduction point in the client's view.
    circuit_set_intro_failure_hook(rend_client_report_intro_point_failure);
}

// ---- the installation ----

void app_install_hooks(void)
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    install_link_hooks();
    install_stream_hooks();
    install_circuit_hooks();
}
