#define CONTROL_EVENTS_PRIVATE
#include "or/control/control_events.h"

#include <cstdarg>
#include <cstring>

#include "common/binascii.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/link/orconn_reasons.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/hibernate.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/stream/entry_connection_st.h"

/* ---- Module state ---- */

/* The network liveness last reported to controllers; -1 before the first report. */
static int last_reported_liveness = -1;

/* Nesting depth of disable_control_logging. */
static int disable_log_messages = 0;
/* Events any open controller asked for; no controller can ask yet, so it stays empty. */
static uint64_t global_event_mask = 0;

/* interim: there is no event queue until event delivery exists. */
void control_initialize_event_queue(void) {}

/* interim: no controller can ask for events yet (SETEVENTS is not built). */
void control_update_global_event_mask(void)
{
    global_event_mask = 0;
    last_reported_liveness = -1;
    control_adjust_event_log_severity();
}

/* interim: log events are never asked for, so the callback log needs no severity. */
void control_adjust_event_log_severity(void) {}

void disable_control_logging(void)
{
    ++disable_log_messages;
}

void enable_control_logging(void)
{
    if (--disable_log_messages < 0)
        mox_assert(0);
}

int control_logging_disabled_depth(void)
{
    return disable_log_messages;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
void control_event_logmsg(int severity, log_domain_mask_t domain, const char *msg)
{
    (void)severity;
    (void)domain;
    (void)msg;
    if (disable_log_messages)
        return;
    /* interim: no controller asks for log events yet. */
}

/* interim: bootstrap events are not sent until event delivery exists. */
int control_event_bootstrap(bootstrap_status_t status, int progress)
{
    (void)status;
    (void)progress;
    return 0;
}

/* How many connection failures were reported while bootstrapping. */
static int bootstrap_problems = 0;

/* interim: bootstrap phases are not tracked yet, so every problem is reported as stuck at the
 * start, and no STATUS_CLIENT event is sent until event delivery exists. */
void control_event_bootstrap_problem(const char *warn, int reason, or_connection_t *or_conn)
{
    if (or_conn->have_noted_bootstrap_problem)
        return;
    or_conn->have_noted_bootstrap_problem = 1;
    ++bootstrap_problems;
    const char *recommendation = "ignore";
    if (bootstrap_problems >= 10 || reason == END_OR_CONN_REASON_NO_ROUTE)
        recommendation = "warn";
    if (get_options()->UseBridges && !any_other_active_or_conns(or_conn))
        recommendation = "warn";
    if (we_are_hibernating())
        recommendation = "ignore";
    const int severity = !strcmp(recommendation, "warn") ? LOG_WARN : LOG_INFO;
    char hexid[HEX_DIGEST_LEN + 1];
    base16_encode(hexid, sizeof(hexid), or_conn->identity_digest, DIGEST_LEN);
    log_fn(severity, LD_CONTROL,
           "Problem bootstrapping. Stuck at %d%%: %s. (%s; %s; count %d; recommendation %s; host "
           "%s at %s:%d)",
           0, "Starting", warn, orconn_end_reason_to_control_string(reason), bootstrap_problems,
           recommendation, hexid, or_conn->address ? or_conn->address : "?", or_conn->port);
    connection_or_report_broken_states(severity, LD_HANDSHAKE);
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_bandwidth_used(uint32_t n_read, uint32_t n_written)
{
    (void)n_read;
    (void)n_written;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_stream_bandwidth_used(void)
{
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_conn_bandwidth_used(void)
{
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_circ_bandwidth_used(void)
{
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_circuit_cell_stats(void)
{
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_conn_bandwidth(connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_tb_empty(const char *bucket, uint32_t read_empty_time, uint32_t write_empty_time,
                           int milliseconds_elapsed)
{
    (void)bucket;
    (void)read_empty_time;
    (void)write_empty_time;
    (void)milliseconds_elapsed;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_stream_status(entry_connection_t *conn, stream_status_event_t tp, int reason_code)
{
    (void)conn;
    (void)tp;
    (void)reason_code;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_or_conn_status(or_connection_t *conn, or_conn_status_event_t status, int reason)
{
    (void)conn;
    (void)status;
    (void)reason;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_conf_changed(const smartlist_t *elements)
{
    (void)elements;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_signal(uintptr_t signal_num)
{
    switch (signal_num) {
    case 1:
    case 10:
    case 12:
    case 129:
    case 130:
    case 131:
        return 0;
    default:
        log_warn(LD_BUG, "Unrecognized signal %lu in control_event_signal",
                 (unsigned long)signal_num);
        return -1;
    }
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_general_status(int severity, const char *format, ...)
{
    (void)severity;
    (void)format;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_general_error(const char *format, ...)
{
    (void)format;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_client_status(int severity, const char *format, ...)
{
    (void)severity;
    (void)format;
    return 0;
}

/* interim: no controller can ask for events yet (SETEVENTS is not built). */
int control_event_is_interesting(int event)
{
    return (global_event_mask & ((uint64_t)1 << event)) != 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_descriptors_changed(smartlist_t *routers)
{
    (void)routers;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_networkstatus_changed(smartlist_t *statuses)
{
    (void)statuses;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_networkstatus_changed_single(const routerstatus_t *rs)
{
    (void)rs;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_newconsensus(const networkstatus_t *consensus)
{
    (void)consensus;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_server_status(int severity, const char *format, ...)
{
    (void)severity;
    (void)format;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists; the keyword is
 * checked so that a bad type is refused as the real event will refuse it. */
int control_event_buildtimeout_set(buildtimeout_set_event_t type, const char *args)
{
    switch (type) {
    case BUILDTIMEOUT_SET_EVENT_COMPUTED:
    case BUILDTIMEOUT_SET_EVENT_RESET:
    case BUILDTIMEOUT_SET_EVENT_SUSPENDED:
    case BUILDTIMEOUT_SET_EVENT_DISCARD:
    case BUILDTIMEOUT_SET_EVENT_RESUME:
        break;
    default:
        log_warn(LD_BUG, "Unrecognized buildtimeout event");
        return -1;
    }
    (void)args;
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists; only the change
 * detection is kept. */
int control_event_network_liveness_update(int liveness)
{
    if (liveness == last_reported_liveness)
        return 0;
    last_reported_liveness = liveness;
    log_debug(LD_CONTROL, "Sending NETWORK_LIVENESS %s", liveness > 0 ? "UP" : "DOWN");
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists; the text is only
 * logged at debug. */
int control_event_guard(const char *nickname, const char *digest, const char *status)
{
    char hbuf[HEX_DIGEST_LEN + 1];
    base16_encode(hbuf, sizeof(hbuf), digest, DIGEST_LEN);
    log_debug(LD_CONTROL, "650 GUARD ENTRY $%s%s%s %s", hbuf, nickname && *nickname ? "~" : "",
              nickname && *nickname ? nickname : "", status);
    return 0;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
void control_event_transport_launched(const char *mode, const char *transport_name,
                                      const mox_addr_t *addr, uint16_t port)
{
    (void)mode;
    (void)transport_name;
    (void)addr;
    (void)port;
}

/* interim: sent to no controller until event delivery (SETEVENTS) exists. */
int control_event_circuit_status(origin_circuit_t *circ, circuit_status_event_t event, int reason)
{
    (void)circ;
    (void)event;
    (void)reason;
    return 0;
}

void control_events_free_all(void)
{
    global_event_mask = 0;
    disable_log_messages = 0;
}
