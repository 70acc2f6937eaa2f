/* The per-second work: its steps in their order, and the housekeeping of each connection. */
#include "or/config/roles.h"
#include "or/app/app_second.h"

#include <algorithm>
#include <climits>

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/address.h"
#include "or/circuit/bridges.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/config/config.h"
#include "or/config/statefile.h"
#include "or/config/transports.h"
#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/directory/dirvote.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/connection_or.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/nodelist.h"
#include "or/or.h"
#include "or/relay/router.h"
#include "or/rend/rendservice.h"
#include "or/rend/rendservice_upload.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_retry.h"
#include "or/stream/connection_ap_pending.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/routerinfo_st.h"

/* A gap this large, either way, is a jump of the clock rather than time the process worked. */
#define CLOCK_JUMP_FORWARD_SECS 100
// The two limits are tested differently in clock_jumped: exactly 100 seconds forward is already a
// jump, while exactly 100 back is not; the backward limit is passed only from -101 on.
#define CLOCK_JUMP_BACKWARD_SECS (-100)
/* Reachability complaints come once per this much uptime. */
#define REACHABILITY_COMPLAINT_PERIOD 1200
/* Directory connections that fetch relay descriptors. */
#define DIR_PURPOSE_FETCH_SERVERDESC 6
/* A wedged descriptor download with at least this much data is worth parsing. */
#define WEDGED_SERVERDESC_SALVAGE_BYTES 1024
/* Connection-failure reason for a timeout. */
#define OR_CONN_FAIL_REASON_TIMEOUT 5

/* ---- The housekeeping of each connection ---- */

/* Closes a dead or idle OR connection, with or without flushing what it still holds. */
static void expire_or_conn(or_connection_t *or_conn, int flush)
{
    connection_or_close_normally(or_conn, flush);
}

// The checks run from the most general to the most specific, and each one that closes the
// connection returns at once, so a single pass closes it for one reason only. Connections that are
// neither directory nor OR connections are left alone. The order matters: the later tests rely on
// the timestamps refreshed by the earlier ones.
void run_connection_housekeeping(int i, time_t now)
{
    const or_options_t *options = get_options();
    auto *conn = smartlist_get_as<connection_t>(get_connection_array(), i);
    or_connection_t *or_conn = nullptr;
    if (conn->type == CONN_TYPE_OR)
        or_conn = TO_OR_CONN(conn);

    // Refreshed on each pass that finds the output buffer empty, so this time stands still only
    // while data is waiting. The stuck test further down depends on it, which is why this comes
    // before any early return.
    if (or_conn && conn->outbuf && !buf_datalen(conn->outbuf))
        or_conn->timestamp_lastempty = now;

    // A marked connection is already on its way out; going on would mark it a second time or send
    // a keepalive on it.
    if (conn->marked_for_close)
        return;

    if (conn->type == CONN_TYPE_DIR) {
        // When we are the serving side, progress shows in what we write; when we are the asking
        // side, in what we read. The comparison below is strict: with a limit of 300 and a last
        // transfer at 1000, the connection survives second 1300 and expires at 1301.
        const time_t last = conn->purpose == DIR_PURPOSE_SERVER ? conn->timestamp_lastwritten
                                                                : conn->timestamp_lastread;
        if (last + options->TestingDirConnectionMaxStall < now) {
            log_info(LD_DIR, "Expiring wedged directory conn (fd %d, purpose %d)", (int)conn->s,
                     conn->purpose);
            // A partly received descriptor download is handed to the end-of-file handler, as if
            // the peer had finished, so that the complete descriptors in it are not lost. Below
            // the salvage size, or for another purpose, the connection is simply marked.
            if (conn->purpose == DIR_PURPOSE_FETCH_SERVERDESC && conn->inbuf &&
                buf_datalen(conn->inbuf) >= WEDGED_SERVERDESC_SALVAGE_BYTES) {
                log_info(LD_DIR, "Trying to extract information from wedged server desc download.");
                (void)connection_dir_reached_eof(TO_DIR_CONN(conn));
                /* A wedged connection never finishes on its own: close it even when the
                 * handler kept it or failed, or it would be retried every second. */
                if (!conn->marked_for_close)
                    connection_mark_for_close(conn);
            } else {
                connection_mark_for_close(conn);
            }
        }
        // Directory connections end here, whether or not they expired; none of the rules for
        // channels and circuits below applies to them.
        return;
    }

    if (!or_conn)
        return;

    // The null test on outbuf at the top also serves marked connections and other types. From here
    // on, an unmarked OR connection must have both its output buffer and its channel.
    mox_assert(conn->outbuf);
    mox_assert(or_conn->chan);
    channel_t *chan = channel_tls_to_base(or_conn->chan);
    const int have_any_circuits = channel_num_circuits(chan) != 0;
    const char *address = conn->address ? conn->address : "";
    // While circuits exist the time moves forward on each pass, so the idle test below counts from
    // the last pass that saw one. A channel that is bad for new circuits is kept as long as it
    // still carries old ones, and closed only once they are gone.
    if (have_any_circuits) {
        chan->timestamp_last_had_circuits = now;
    } else if (channel_is_bad_for_new_circs(chan)) {
        log_info(LD_OR, "Expiring non-used OR connection to fd %d (%s:%d) [Too old].", (int)conn->s,
                 address, conn->port);
        // A connection attempt still in progress is first reported as failed with a timeout, so
        // that the failure is recorded before the ordinary close.
        if (conn->state == OR_CONN_STATE_CONNECTING)
            connection_or_connect_failed(or_conn, OR_CONN_FAIL_REASON_TIMEOUT,
                                         "Mox gave up on the connection");
        expire_or_conn(or_conn, 1);
        return;
    }

    // One flag serves two tests: the time limit for a connection that has not opened yet, and the
    // keepalive for an open one. The limit is inclusive: last written at 1000 with a period of
    // 300, it is due at 1300.
    const int keepalive_due = conn->timestamp_lastwritten + options->KeepalivePeriod <= now;
    // A connection that is not open gets one KeepalivePeriod without a write before it is closed,
    // and nothing is flushed. It returns in either case, so the idle, stuck and keepalive tests
    // below see open connections only.
    if (!connection_state_is_open(conn)) {
        if (keepalive_due) {
            log_info(LD_OR, "Expiring non-open OR connection to fd %d (%s:%d).", (int)conn->s,
                     address, conn->port);
            expire_or_conn(or_conn, 0);
        }
        return;
    }

    // While hibernating, a connection without circuits need not wait for its idle timeout, but one
    // that still has bytes to send is kept for now.
    if (we_are_hibernating() && !have_any_circuits && !buf_datalen(conn->outbuf)) {
        log_info(LD_OR,
                 "Expiring non-used OR connection to fd %d (%s:%d) [Hibernating or exiting].",
                 (int)conn->s, address, conn->port);
        expire_or_conn(or_conn, 1);
        return;
    }

    // The timeout belongs to the connection, not to the options, so two connections idle for
    // equally long may expire at different times. With a timeout of 180 and circuits last seen at
    // 1000, this one closes at 1180.
    if (!have_any_circuits && now - chan->timestamp_last_had_circuits >= or_conn->idle_timeout) {
        log_info(LD_OR,
                 "Expiring non-used OR connection to fd %d (%s:%d) [no circuits for %d; timeout "
                 "%d; %scanonical].",
                 (int)conn->s, address, conn->port, (int)(now - chan->timestamp_last_had_circuits),
                 (int)or_conn->idle_timeout, or_conn->is_canonical ? "" : "non");
        expire_or_conn(or_conn, 0);
        return;
    }

    // The cast comes before the multiplication, so the product is computed as a time_t and not as
    // an int. A period of 300 gives a span of 3000 seconds.
    const time_t stuck_span = (time_t)options->KeepalivePeriod * 10;
    // Both times must be old. A slow peer that still accepts some bytes keeps
    // timestamp_lastwritten fresh, and a quiet connection with nothing queued had
    // timestamp_lastempty set to now above, so neither counts as stuck. It takes queued data and
    // no write for the whole span. Circuits do not protect the connection here.
    if (now >= or_conn->timestamp_lastempty + stuck_span &&
        now >= conn->timestamp_lastwritten + stuck_span) {
        log_fn_(protocol_warn_severity(), LD_PROTOCOL, __func__,
                "Expiring stuck OR connection to fd %d (%s:%d). (%d bytes to flush; %d seconds "
                "since last write)",
                (int)conn->s, address, conn->port, (int)buf_datalen(conn->outbuf),
                (int)(now - conn->timestamp_lastwritten));
        expire_or_conn(or_conn, 0);
        return;
    }

    // If bytes are already queued, no keepalive is added behind them; the next pass that finds the
    // buffer empty and the period still over sends one.
    if (keepalive_due && !buf_datalen(conn->outbuf)) {
        log_debug(LD_OR, "Sending keepalive to (%s:%d)", address, conn->port);
        channel_tls_send_keepalive(or_conn);
    }
}

/* ---- The reachability complaint ---- */

/* Complains, once per stretch of uptime, that a relay's own ports were not found reachable. */
static void complain_about_reachability(const second_elapsed_ctx_t *ctx)
{
    const or_options_t *options = ctx->options;
    const long seconds_elapsed = ctx->seconds_elapsed;
    // A zero or negative step cannot cross into a new stretch of uptime, and a relay that has not
    // completed a circuit yet has had no fair chance to test its ports.
    if (!server_mode(options) || net_is_disabled() || seconds_elapsed <= 0 ||
        !have_completed_a_circuit())
        return;
    const long uptime = get_uptime();
    // The integer divisions number the stretches of uptime, and equal numbers mean no boundary was
    // crossed. From 1199 with one second elapsed, 0 becomes 1 and the complaint is due; from 1200
    // to 1201 both give 1. This needs the uptime from before this second is added, so count_uptime
    // must stay behind this step in the table.
    if (uptime / REACHABILITY_COMPLAINT_PERIOD ==
        (uptime + seconds_elapsed) / REACHABILITY_COMPLAINT_PERIOD)
        return;
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me)
        return;
    // The two ports are judged separately, so one pass may give both complaints, each as a log
    // line and a control event.
    if (!check_whether_orport_reachable(options)) {
        char *address = mox_strdup(fmt_addr32(me->addr));
        log_warn(LD_CONFIG,
                 "Your server (%s:%d) has not managed to confirm that its ORPort is reachable. "
                 "Relays do not publish descriptors until their ORPort and DirPort are "
                 "reachable. Please check your firewalls, ports, address, /etc/hosts file, etc.",
                 address, me->or_port);
        (void)control_event_server_status(LOG_WARN, "REACHABILITY_FAILED ORADDRESS=%s:%d", address,
                                          me->or_port);
        // The copied address served both the log line and the event, and belongs to this branch
        // alone.
        mox_free(address);
    }
    if (!check_whether_dirport_reachable(options)) {
        char *address = mox_strdup(fmt_addr32(me->addr));
        log_warn(LD_CONFIG,
                 "Your server (%s:%d) has not managed to confirm that its DirPort is reachable. "
                 "Relays do not publish descriptors until their ORPort and DirPort are "
                 "reachable. Please check your firewalls, ports, address, /etc/hosts file, etc.",
                 address, me->dir_port);
        (void)control_event_server_status(LOG_WARN, "REACHABILITY_FAILED DIRADDRESS=%s:%d", address,
                                          me->dir_port);
        mox_free(address);
    }
}

/* ---- The steps, in their fixed order ---- */

static int clock_jumped(const second_elapsed_ctx_t *ctx)
{
    // Uses the raw difference between two readings of the clock, so a long suspend counts as a
    // jump just as a manual change of the time does.
    return ctx->seconds_elapsed < CLOCK_JUMP_BACKWARD_SECS ||
           ctx->seconds_elapsed >= CLOCK_JUMP_FORWARD_SECS;
}

static void note_clock_jumped(const second_elapsed_ctx_t *ctx)
{
    // The gap is a long and the callee takes an int. Where long is wider, a gap of 3000000000
    // seconds is held at 2147483647 instead of being turned into an unrelated, perhaps negative,
    // number.
    circuit_note_clock_jumped((int)std::clamp(ctx->seconds_elapsed, (long)INT_MIN, (long)INT_MAX));
}

/* A second that the process worked, without a jump of the clock. */
static int clock_advanced(const second_elapsed_ctx_t *ctx)
{
    // Uptime grows by 1 to 99 seconds at a time. A gap of 100 or more is treated as a jump and
    // left out, as are zero and negative steps, so uptime does not run backward.
    return !clock_jumped(ctx) && ctx->seconds_elapsed > 0;
}

static void count_uptime(const second_elapsed_ctx_t *ctx)
{
    add_uptime(ctx->seconds_elapsed);
}

static void run_consider_hibernation(const second_elapsed_ctx_t *ctx)
{
    consider_hibernation(ctx->now);
}

static void run_signewnym(const second_elapsed_ctx_t *ctx)
{
    signewnym_run_pending(ctx->now);
}

static void run_flush_pending_log_callbacks(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    flush_pending_log_callbacks();
}

static int uses_bridges_on_network(const second_elapsed_ctx_t *ctx)
{
    return ctx->options->UseBridges && !ctx->options->DisableNetwork;
}

static void run_fetch_bridge_descriptors(const second_elapsed_ctx_t *ctx)
{
    fetch_bridge_descriptors(ctx->options, ctx->now);
}

static int accounting_enabled(const second_elapsed_ctx_t *ctx)
{
    return accounting_is_enabled(ctx->options);
}

static void run_accounting_housekeeping(const second_elapsed_ctx_t *ctx)
{
    accounting_run_housekeeping(ctx->now);
}

static int is_v3_authority(const second_elapsed_ctx_t *ctx)
{
    return authdir_mode_v3(ctx->options);
}

static void run_dirvote_act(const second_elapsed_ctx_t *ctx)
{
    dirvote_act(ctx->options, ctx->now);
}

static void run_expire(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    // These three share one row and one duty name, so the order here is part of the fixed order of
    // the table: circuits still being built, then streams waiting for an answer, then connections
    // held open.
    circuit_expire_building();
    connection_ap_expire_beginning();
    connection_expire_held_open();
}

/* Builds the circuits needed when the directory information allows, else only expires old
 * ones; the duty names which of the two ran. */
static void run_build_or_expire_circs(const second_elapsed_ctx_t *ctx)
{
    if (router_have_minimum_dir_info() && !net_is_disabled()) {
        // The duty is noted before the call it names. The table row has a null name for this
        // reason: which name is right is known only once the condition above has been tested.
        second_elapsed_note_duty("circuit_build_needed_circs");
        circuit_build_needed_circs(ctx->now);
    } else {
        second_elapsed_note_duty("circuit_expire_old_circs_as_needed");
        circuit_expire_old_circs_as_needed(ctx->now);
    }
}

static int network_enabled(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    return !net_is_disabled();
}

static void run_connection_ap_attach_pending(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    connection_ap_attach_pending(0);
}

static void run_connection_or_set_bad_connections(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    connection_or_set_bad_connections(nullptr, 0);
}

static void run_all_connection_housekeeping(const second_elapsed_ctx_t *ctx)
{
    /* A housekeeping step may remove connections; the length is read again each time. */
    for (int i = 0; i < smartlist_len(get_connection_array()); ++i)
        run_connection_housekeeping(i, ctx->now);
}

static void run_circuit_close_all_marked(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    // Placed after the expiry and housekeeping steps, so that circuits they marked are closed
    // within the same second.
    circuit_close_all_marked();
}

static int circuits_complete_on_network(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    // Both conditions are tested anew each second, so the step stops again if the network is
    // disabled after the first circuit was completed.
    return have_completed_a_circuit() && !net_is_disabled();
}

static void run_rend_consider(const second_elapsed_ctx_t *ctx)
{
    rend_consider_services_upload(ctx->now);
    rend_consider_descriptor_republication();
}

static void run_close_closeable_connections(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    // Comes after the housekeeping, which marks connections, so those marked in this second can be
    // closed in it.
    close_closeable_connections();
}

static void run_or_state_save(const second_elapsed_ctx_t *ctx)
{
    /* A failed save already logged and rescheduled itself an hour later. Before the state was
     * loaded there is no record to save. */
    if (or_state_loaded())
        (void)or_state_save(ctx->now);
}

static void run_channel_cleanup(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    channel_run_cleanup();
    channel_listener_run_cleanup();
}

static int pt_configuration_pending(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    return !net_is_disabled() && pt_proxies_configuration_pending();
}

static void run_pt_configure_remaining_proxies(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    pt_configure_remaining_proxies();
}

static void run_give_back_memory(const second_elapsed_ctx_t *ctx)
{
    (void)ctx;
    // A pass that released nothing logs nothing, which keeps an idle process from writing a line
    // each second.
    if (const size_t released = buf_give_back_memory())
        log_info(LD_GENERAL, "Gave back free memory after %zu bytes of buffers were released.",
                 released);
}

/* Every second, in this order: the reachability complaint and the clock (which read the uptime
 * before it advances), then the fixed duties. */
static const second_elapsed_step_t second_steps[] = {
    {nullptr, nullptr, complain_about_reachability},
    {"circuit_note_clock_jumped", clock_jumped, note_clock_jumped},
    {nullptr, clock_advanced, count_uptime},
    {"consider_hibernation", nullptr, run_consider_hibernation},
    {"signewnym", nullptr, run_signewnym},
    {"flush_pending_log_callbacks", nullptr, run_flush_pending_log_callbacks},
    {"fetch_bridge_descriptors", uses_bridges_on_network, run_fetch_bridge_descriptors},
    {"accounting_run_housekeeping", accounting_enabled, run_accounting_housekeeping},
    {"dirvote_act", is_v3_authority, run_dirvote_act},
    {"expire", nullptr, run_expire},
    {nullptr, nullptr, run_build_or_expire_circs},
    {"connection_ap_attach_pending", network_enabled, run_connection_ap_attach_pending},
    {"connection_or_set_bad_connections", nullptr, run_connection_or_set_bad_connections},
    {"run_connection_housekeeping", nullptr, run_all_connection_housekeeping},
    {"circuit_close_all_marked", nullptr, run_circuit_close_all_marked},
    {"rend_consider", circuits_complete_on_network, run_rend_consider},
    {"close_closeable_connections", nullptr, run_close_closeable_connections},
    {"or_state_save", nullptr, run_or_state_save},
    {"channel_run_cleanup", nullptr, run_channel_cleanup},
    {"give_back_memory", nullptr, run_give_back_memory},
    {"pt_configure_remaining_proxies", pt_configuration_pending, run_pt_configure_remaining_proxies},
    {nullptr, nullptr, nullptr},
};

const second_elapsed_step_t *app_second_steps(void)
{
    // Rows must be walked until run is null. A null name does not mark the end, since the very
    // first row has none, and a null second field means that the step has no condition.
    return second_steps;
}
