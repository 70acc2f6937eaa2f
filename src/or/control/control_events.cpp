/*
 * Turns things that happen in the process, log lines among them, into "650" event lines and
 * delivers them to the controllers that asked for them. A raised event is first tested against a
 * mask combined from the open controllers' own masks, then formatted and put on a queue behind a
 * lock. The main loop, or an explicit flush, later takes the whole queue and copies each line to
 * the output of the controllers whose mask has its bit. The queue must be initialized before
 * events can be held, and the combined mask recomputed whenever a controller's mask or state
 * changes. Two counters, one per thread and one for log lines, keep the delivery work from raising
 * events about itself.
 */
#define CONTROL_EVENTS_PRIVATE
#include "or/control/control_events.h"
#include "or/control/control.h"

#include <cstdarg>
#include <cstring>

#include <event2/event.h>

#include "common/binascii.h"
#include "common/compat_libevent.h"
#include "common/compat_threads.h"
#include "common/util_string.h"
#include "or/circuit/circuitlist.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/main_loop.h"
#include "or/stream/edge_connection_st.h"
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

/* Nesting depth of disable_control_logging. */
static int disable_log_messages = 0;
/* Events any open controller asked for. */
static event_mask_t global_event_mask = 0;
/* The severity range last handed to the log callback. */
static int event_log_min_severity = LOG_ERR;
static int event_log_max_severity = LOG_ERR;

const control_event_t control_event_table[] = {
    {EVENT_CIRCUIT_STATUS, "CIRC"},
    {EVENT_CIRCUIT_STATUS_MINOR, "CIRC_MINOR"},
    {EVENT_STREAM_STATUS, "STREAM"},
    {EVENT_OR_CONN_STATUS, "ORCONN"},
    {EVENT_BANDWIDTH_USED, "BW"},
    {EVENT_DEBUG_MSG, "DEBUG"},
    {EVENT_INFO_MSG, "INFO"},
    {EVENT_NOTICE_MSG, "NOTICE"},
    {EVENT_WARN_MSG, "WARN"},
    {EVENT_ERR_MSG, "ERR"},
    {EVENT_NEW_DESC, "NEWDESC"},
    {EVENT_ADDRMAP, "ADDRMAP"},
    {EVENT_AUTHDIR_NEWDESCS, "AUTHDIR_NEWDESCS"},
    {EVENT_DESCCHANGED, "DESCCHANGED"},
    {EVENT_NS, "NS"},
    {EVENT_STATUS_GENERAL, "STATUS_GENERAL"},
    {EVENT_STATUS_CLIENT, "STATUS_CLIENT"},
    {EVENT_STATUS_SERVER, "STATUS_SERVER"},
    {EVENT_GUARD, "GUARD"},
    {EVENT_STREAM_BANDWIDTH_USED, "STREAM_BW"},
    {EVENT_CLIENTS_SEEN, "CLIENTS_SEEN"},
    {EVENT_NEWCONSENSUS, "NEWCONSENSUS"},
    {EVENT_BUILDTIMEOUT_SET, "BUILDTIMEOUT_SET"},
    {EVENT_GOT_SIGNAL, "SIGNAL"},
    {EVENT_CONF_CHANGED, "CONF_CHANGED"},
    {EVENT_CONN_BW, "CONN_BW"},
    {EVENT_CELL_STATS, "CELL_STATS"},
    {EVENT_TB_EMPTY, "TB_EMPTY"},
    {EVENT_CIRC_BANDWIDTH_USED, "CIRC_BW"},
    {EVENT_TRANSPORT_LAUNCHED, "TRANSPORT_LAUNCHED"},
    {EVENT_HS_DESC, "HS_DESC"},
    {EVENT_HS_DESC_CONTENT, "HS_DESC_CONTENT"},
    {EVENT_NETWORK_LIVENESS, "NETWORK_LIVENESS"},
    {0, nullptr},
};
// A row added or removed without changing this number stops the build. The count includes the end
// row with its null name.
static_assert(sizeof(control_event_table) / sizeof(control_event_table[0]) == 34,
              "33 events and the end row");

// The cast comes before the shift so that codes of 31 and above do not overflow an int. The code
// is a shift count, so it must be smaller than the width of event_mask_t.
#define EVENT_MASK_(e) (((event_mask_t)1) << (e))
#define EVENT_IS_INTERESTING(e) ((global_event_mask & EVENT_MASK_(e)) != 0)

/* ---- The queue ---- */

/* One raised event waiting for delivery. */
struct queued_event_s {
    uint16_t event;
    char *msg; /* owned: complete 650 lines */
};

/* Raised events in order (queued_event_s); guarded by queued_control_events_lock. */
static smartlist_t *queued_control_events = nullptr;
// Null until control_initialize_event_queue runs; until then raised events are dropped and a flush
// does nothing.
static mox_mutex_t *queued_control_events_lock = nullptr;
/* A delivery has been scheduled and has not run yet; guarded by the lock. */
static int flush_queued_event_pending = 0;
// Null while there is no event base, and again after control_events_free_all.
static struct event *flush_queued_events_event = nullptr;
/* While above 0 on a thread, that thread is queueing or delivering, and what it raises meanwhile
 * (a log line written by the queue itself, say) is dropped instead of recursing. */
static thread_local int block_event_queue = 0;

// Delivery without force: lines are appended to the controllers' output buffers, and the writing
// is left to the main loop.
static void flush_queued_events_cb(evutil_socket_t fd, short what, void *arg)
{
    (void)fd;
    (void)what;
    (void)arg;
    queued_events_flush_all(0);
}

// May be called repeatedly: each part is created only if absent, so a call made before the event
// base exists can be followed by one that adds the delivery event. Nothing guards the creation of
// the lock itself, so the first call has to come before other threads raise events.
void control_initialize_event_queue(void)
{
    if (!queued_control_events_lock)
        queued_control_events_lock = mox_mutex_new();
    mox_mutex_acquire(queued_control_events_lock);
    if (!queued_control_events)
        queued_control_events = smartlist_new();
    mox_mutex_release(queued_control_events_lock);
    // With no descriptor (-1) and no event flags, this event does not fire by itself; it runs when
    // event_active is called on it.
    if (!flush_queued_events_event && mox_libevent_base_exists()) {
        flush_queued_events_event =
            event_new(mox_libevent_get_base(), -1, 0, flush_queued_events_cb, nullptr);
        mox_assert(flush_queued_events_event);
    }
}

static void queued_event_free(queued_event_s *ev)
{
    if (!ev)
        return;
    mox_free(ev->msg);
    mox_free_(ev);
}

// Takes ownership of msg on every path: it is either stored in the queue or freed here. The text
// must already be complete, line ending included, because delivery sends it unchanged.
void queue_control_event_string(uint16_t event, char *msg)
{
    if (!EVENT_IS_INTERESTING(event) || block_event_queue || !queued_control_events_lock) {
        mox_free(msg);
        return;
    }
    auto *ev = static_cast<queued_event_s *>(mox_malloc(sizeof(queued_event_s)));
    ev->event = event;
    ev->msg = msg;
    // Raised before the lock is taken: a log line written while the lock is held would otherwise
    // come back here on the same thread and try to take it again.
    ++block_event_queue;
    mox_mutex_acquire(queued_control_events_lock);
    if (!queued_control_events) {
        /* Freed at exit while a controller still listened: nothing will deliver it. */
        mox_mutex_release(queued_control_events_lock);
        --block_event_queue;
        queued_event_free(ev);
        return;
    }
    smartlist_add(queued_control_events, ev);
    /* The event base takes no locks: only its own thread may schedule the delivery. Without a
     * delivery event (no event base yet) the queue waits for an explicit flush. */
    int activate = 0;
    // One activation serves a whole batch, since later events find the pending flag set. An event
    // from another thread leaves the flag at 0, so it waits until a main-thread event schedules a
    // delivery or someone flushes.
    if (!flush_queued_event_pending && in_main_thread() && flush_queued_events_event) {
        flush_queued_event_pending = 1;
        activate = 1;
    }
    mox_mutex_release(queued_control_events_lock);
    --block_event_queue;
    // Done after the lock is released. The callback runs later from the event loop, not inside
    // this call.
    if (activate)
        event_active(flush_queued_events_event, EV_READ, 1);
}

// Queues a copy, so the caller keeps its own string.
void send_control_event_string(uint16_t event, const char *msg)
{
    // The range test comes before the mask test because the code is used there as a shift count.
    if (event < EVENT_MIN_ || event > EVENT_MAX_) {
        log_warn(LD_BUG, "Event code %d out of range for a controller event.", (int)event);
        return;
    }
    if (!EVENT_IS_INTERESTING(event))
        return;
    queue_control_event_string(event, mox_strdup(msg));
}

// Formats an event and hands the allocated result to the queue. The mask is tested first, so an
// event nobody wants costs no formatting.
void send_control_event(uint16_t event, const char *format, ...)
{
    if (!EVENT_IS_INTERESTING(event))
        return;
    /* Most events are one short line: format once on the stack and copy the result. */
    char stack_buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(stack_buf, sizeof(stack_buf), format, ap);
    va_end(ap);
    char *buf = nullptr;
    // n leaves out the terminating NUL: 511 characters still fit the 512-byte buffer, while 512 go
    // to the heap path. The copy takes n + 1 bytes to include the NUL.
    if (n >= 0 && (size_t)n < sizeof(stack_buf)) {
        buf = static_cast<char *>(mox_memdup(stack_buf, (size_t)n + 1));
    } else {
        // The first vsnprintf used up the argument list, so it has to be started again. A negative
        // n is a formatting error and is not tried a second time.
        va_start(ap, format);
        const int r = n < 0 ? -1 : mox_vasprintf(&buf, format, ap);
        va_end(ap);
        if (r < 0) {
            log_warn(LD_BUG, "Unable to format event for controller.");
            return;
        }
    }
    queue_control_event_string(event, buf);
}

/* The open, unmarked control connections, in the order of the connection array. */
static smartlist_t *open_controllers(void)
{
    smartlist_t *out = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
    {
        // The state test keeps events from connections that have not authenticated. The list
        // borrows its connections, so the caller frees the list alone.
        if (conn->type == CONN_TYPE_CONTROL && !conn->marked_for_close &&
            conn->state == CONTROL_CONN_STATE_OPEN)
            smartlist_add(out, TO_CONTROL_CONN(conn));
    }
    SMARTLIST_FOREACH_END(conn);
    return out;
}

/* Appends one event to a controller's output, unless that output already holds more than a
 * controller that reads can leave behind: one that stops reading is cut off instead, so that
 * the events nobody reads cannot take up the process's memory. */
static void deliver_to_controller(control_connection_t *c, const char *msg, size_t len)
{
    connection_t *conn = TO_CONN(c);
    // The list of controllers is built once per flush, so an earlier event of the same batch may
    // already have marked this connection.
    if (conn->marked_for_close)
        return;
    const size_t queued = buf_datalen(conn->outbuf);
    // The first test keeps the unsigned subtraction in the second from wrapping. With 100 bytes of
    // room left, a 100-byte event is still appended and a 101-byte one closes the connection.
    if (queued > CONTROL_MAX_QUEUED_EVENT_BYTES || len > CONTROL_MAX_QUEUED_EVENT_BYTES - queued) {
        log_notice(LD_CONTROL,
                   "Closing a control connection: it stopped reading, and %lu bytes of events "
                   "wait for it.",
                   (unsigned long)queued);
        connection_mark_for_close(conn);
        return;
    }
    connection_write_to_buf(msg, len, conn);
}

// Delivers everything queued so far, in order. With force it also writes the controllers' output
// at once, even if the queue was empty. It walks the connection array, so it belongs on the main
// thread.
void queued_events_flush_all(int force)
{
    if (!queued_control_events_lock)
        return;
    // Covers the whole delivery, so a notice logged while a slow controller is closed does not
    // become another event.
    ++block_event_queue;
    mox_mutex_acquire(queued_control_events_lock);
    // Swapping in a fresh list keeps the lock short: other threads can go on queueing while the
    // old batch is delivered without it.
    smartlist_t *taken = queued_control_events;
    if (taken)
        queued_control_events = smartlist_new();
    // Cleared in the same locked section as the swap, so an event that lands in the new list can
    // schedule a delivery of its own.
    flush_queued_event_pending = 0;
    mox_mutex_release(queued_control_events_lock);
    // No list means the queue has been freed; none is created here, so it stays that way.
    if (!taken) {
        --block_event_queue;
        return;
    }
    smartlist_t *controllers = open_controllers();
    SMARTLIST_FOREACH_BEGIN(taken, queued_event_s *, ev)
    {
        const event_mask_t bit = EVENT_MASK_(ev->event);
        const size_t len = strlen(ev->msg);
        SMARTLIST_FOREACH_BEGIN(controllers, control_connection_t *, c)
        {
            if (c->event_mask & bit)
                deliver_to_controller(c, ev->msg, len);
        }
        SMARTLIST_FOREACH_END(c);
        // The event is freed once every controller has been offered it; connection_write_to_buf
        // has been given the text by then.
        queued_event_free(ev);
    }
    SMARTLIST_FOREACH_END(ev);
    if (force) {
        /* A failed write to one controller leaves the others alone. */
        SMARTLIST_FOREACH(controllers, control_connection_t *, c,
                          (void)connection_flush(TO_CONN(c)));
    }
    smartlist_free(controllers);
    smartlist_free(taken);
    --block_event_queue;
}

// Counts events not yet taken by a flush; 0 also when the queue does not exist.
int control_queued_event_count(void)
{
    if (!queued_control_events_lock)
        return 0;
    mox_mutex_acquire(queued_control_events_lock);
    const int n = queued_control_events ? smartlist_len(queued_control_events) : 0;
    mox_mutex_release(queued_control_events_lock);
    return n;
}

/* ---- Masks and log severities ---- */

void control_update_global_event_mask(void)
{
    const event_mask_t old_mask = global_event_mask;
    event_mask_t new_mask = 0;
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
    {
        // A connection marked for close still counts here while it is in the array, though
        // open_controllers leaves it out of delivery.
        if (conn->type == CONN_TYPE_CONTROL && conn->state == CONTROL_CONN_STATE_OPEN)
            new_mask |= TO_CONTROL_CONN(conn)->event_mask;
    }
    SMARTLIST_FOREACH_END(conn);
    global_event_mask = new_mask;
    // Has to follow the assignment above, because it reads the new mask through
    // EVENT_IS_INTERESTING.
    control_adjust_event_log_severity();

    /* A new listener's first bandwidth events count only what moved since it asked. */
    const event_mask_t stream_bw = EVENT_MASK_(EVENT_STREAM_BANDWIDTH_USED);
    // Only the step from no listener to some listener resets the counters; a second controller
    // joining leaves the running counts of the first alone.
    if (!(old_mask & stream_bw) && (new_mask & stream_bw)) {
        SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
        {
            if (conn->type != CONN_TYPE_AP)
                continue;
            edge_connection_t *edge = TO_EDGE_CONN(conn);
            edge->n_read = edge->n_written = 0;
        }
        SMARTLIST_FOREACH_END(conn);
    }
    const event_mask_t circ_bw = EVENT_MASK_(EVENT_CIRC_BANDWIDTH_USED);
    if (!(old_mask & circ_bw) && (new_mask & circ_bw)) {
        SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
        {
            // The counters are fields of origin_circuit_t, so other circuits are skipped before
            // the downcast.
            if (!CIRCUIT_IS_ORIGIN(circ))
                continue;
            origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
            ocirc->n_read_circ_bw = ocirc->n_written_circ_bw = 0;
        }
        SMARTLIST_FOREACH_END(circ);
    }
}

event_mask_t control_get_global_event_mask(void)
{
    return global_event_mask;
}

/* Log events DEBUG (7) .. ERR (11) stand for the severities debug (7) .. err (3). */
static int log_event_to_severity(int event)
{
    // With ERR at 11 and err at 3 this is 14 - event: NOTICE (9) gives 5. The same formula turns a
    // severity back into its event, as control_event_logmsg does.
    return EVENT_ERR_MSG + LOG_ERR - event;
}

// Tells the log layer the narrowest single range that covers what controllers want. INFO (8) and
// WARN (10) give severities 6 to 4, which also lets notice lines through; control_event_logmsg
// drops those that nobody asked for.
void control_adjust_event_log_severity(void)
{
    // The bounds start crossed over. If no log event is wanted, min_event is still ERR, which lets
    // the STATUS_GENERAL case lower it to NOTICE and report severities 5 to 3.
    int min_event = EVENT_ERR_MSG, max_event = EVENT_DEBUG_MSG;
    int any = 0;
    for (int e = EVENT_DEBUG_MSG; e <= EVENT_ERR_MSG; ++e) {
        if (!EVENT_IS_INTERESTING(e))
            continue;
        if (!any)
            min_event = e;
        max_event = e;
        any = 1;
    }
    if (EVENT_IS_INTERESTING(EVENT_STATUS_GENERAL)) {
        /* BUG reports of notice and worse become STATUS_GENERAL events. */
        if (min_event > EVENT_NOTICE_MSG)
            min_event = EVENT_NOTICE_MSG;
        max_event = EVENT_ERR_MSG;
    } else if (!any) {
        // Nobody listens: the callback stays registered for err alone, and control_event_logmsg
        // discards what arrives.
        min_event = max_event = EVENT_ERR_MSG;
    }
    event_log_min_severity = log_event_to_severity(min_event);
    event_log_max_severity = log_event_to_severity(max_event);
    change_callback_log_severity(event_log_min_severity, event_log_max_severity,
                                 control_event_logmsg);
}

void control_get_event_log_severity(int *min_out, int *max_out)
{
    *min_out = event_log_min_severity;
    *max_out = event_log_max_severity;
}

// Calls nest, and each needs a matching enable_control_logging. Only log lines are held back;
// events raised directly still go out.
void disable_control_logging(void)
{
    ++disable_log_messages;
}

void enable_control_logging(void)
{
    if (disable_log_messages <= 0) {
        /* An unbalanced call must not end the process; stay at "enabled". */
        log_warn(LD_BUG, "enable_control_logging called more often than disable_control_logging.");
        disable_log_messages = 0;
        return;
    }
    --disable_log_messages;
}

int control_logging_disabled_depth(void)
{
    return disable_log_messages;
}

/* ---- Log lines as events ---- */

/* The upper-case severity word of a log event. */
static const char *log_event_severity_word(int severity)
{
    switch (severity) {
    case LOG_DEBUG:
        return "DEBUG";
    case LOG_INFO:
        return "INFO";
    case LOG_NOTICE:
        return "NOTICE";
    case LOG_WARN:
        return "WARN";
    case LOG_ERR:
        return "ERR";
    default:
        // An unknown severity gives null, which control_event_logmsg takes as "no log event" for
        // the line.
        return nullptr;
    }
}

/* A BUG report of notice or worse as a STATUS_GENERAL event. */
static void report_bug_as_status(int severity, const char *text)
{
    char *esc = esc_for_log(text);
    // Keeps a log line written while this event is being built from returning through
    // control_event_logmsg and reporting itself as another bug.
    ++disable_log_messages;
    (void)control_event_general_status(severity, "BUG REASON=%s", esc);
    --disable_log_messages;
    mox_free(esc);
}

// The log layer's callback. One line can yield two events, a STATUS_GENERAL report and a log
// event, each only if someone listens. Lines from other threads are ignored.
void control_event_logmsg(int severity, log_domain_mask_t domain, const char *msg)
{
    /* A line written while this thread queues or delivers an event would recurse. */
    if (!in_main_thread() || disable_log_messages || block_event_queue)
        return;
    // The two flag bits are removed so that the comparison below sees the bare domain. A line that
    // carries LD_BUG together with another domain does not count as a bug report.
    const log_domain_mask_t domains = domain & ~(LD_NOCB | LD_NOFUNCNAME);
    // Smaller numbers are more severe, so this admits notice, warn and err, the same three that
    // control_event_status accepts.
    const int want_bug = domains == LD_BUG && severity <= LOG_NOTICE &&
                         EVENT_IS_INTERESTING(EVENT_STATUS_GENERAL);
    const char *word = log_event_severity_word(severity);
    const int event = word ? EVENT_ERR_MSG + LOG_ERR - severity : 0;
    const int want_log = word && EVENT_IS_INTERESTING(event);
    if (!want_bug && !want_log)
        return;
    /* The log layer ends every line with its own line feed; embedded ones become spaces so
     * that the event stays one line. */
    size_t len = strlen(msg);
    // The line feed goes first, then a carriage return before it, so "text\r\n" is cut to "text".
    // From here on len, not the NUL, marks the end of the text.
    if (len && msg[len - 1] == '\n')
        --len;
    if (len && msg[len - 1] == '\r')
        --len;
    if (want_bug) {
        char *text = mox_strndup(msg, len);
        report_bug_as_status(severity, text);
        mox_free(text);
    }
    if (!want_log)
        return;
    char *copy = nullptr;
    const char *text = msg;
    // The search stops at len, so the line ending already cut off does not cause a copy. Most of
    // the work is avoided for a line without embedded breaks, which is sent straight from msg.
    if (memchr(msg, '\n', len) || memchr(msg, '\r', len)) {
        copy = mox_strndup(msg, len);
        for (char *p = copy; *p; ++p)
            if (*p == '\r' || *p == '\n')
                *p = ' ';
        text = copy;
    }
    ++disable_log_messages;
    // The precision is needed because text may be msg itself, with its line ending still behind
    // len.
    send_control_event((uint16_t)event, "650 %s %.*s\r\n", word, (int)len, text);
    --disable_log_messages;
    mox_free(copy);
    // An err line is pushed out at once instead of waiting for the main loop. The flush sends
    // whatever else was queued before it, too.
    if (severity == LOG_ERR)
        queued_events_flush_all(1);
}

/* ---- Status events ---- */

int control_event_status(int type, int severity, const char *format, va_list args)
{
    const char *name = nullptr;
    switch (type) {
    case EVENT_STATUS_CLIENT:
        name = "STATUS_CLIENT";
        break;
    case EVENT_STATUS_SERVER:
        name = "STATUS_SERVER";
        break;
    case EVENT_STATUS_GENERAL:
        name = "STATUS_GENERAL";
        break;
    default:
        log_warn(LD_BUG, "Unrecognized status type %d", type);
        return -1;
    }
    const char *word = nullptr;
    switch (severity) {
    case LOG_NOTICE:
        word = "NOTICE";
        break;
    case LOG_WARN:
        word = "WARN";
        break;
    case LOG_ERR:
        word = "ERR";
        break;
    default:
        log_warn(LD_BUG, "Unrecognized status severity %d", severity);
        return -1;
    }
    char format_buf[160];
    // The longest prefix, "650 STATUS_GENERAL NOTICE", has 25 characters, far below the buffer
    // size.
    const int n = snprintf(format_buf, sizeof(format_buf), "650 %s %s", name, word);
    if (n < 0 || (size_t)n >= sizeof(format_buf)) {
        log_warn(LD_BUG, "Format string too long.");
        return -1;
    }
    char *body = nullptr;
    if (mox_vasprintf(&body, format, args) < 0) {
        log_warn(LD_BUG, "Unable to format event for controller.");
        return -1;
    }
    // The finished body is passed as an argument, not as a format, so percent signs in it are sent
    // as they are.
    send_control_event((uint16_t)type, "%s %s\r\n", format_buf, body);
    mox_free(body);
    return 0;
}

// Returns 0 without formatting when nobody listens, so 0 covers both "queued" and "not wanted".
int control_event_general_status(int severity, const char *format, ...)
{
    if (!EVENT_IS_INTERESTING(EVENT_STATUS_GENERAL))
        return 0;
    va_list ap;
    va_start(ap, format);
    const int r = control_event_status(EVENT_STATUS_GENERAL, severity, format, ap);
    va_end(ap);
    return r;
}

int control_event_general_error(const char *format, ...)
{
    if (!EVENT_IS_INTERESTING(EVENT_STATUS_GENERAL))
        return 0;
    va_list ap;
    va_start(ap, format);
    const int r = control_event_status(EVENT_STATUS_GENERAL, LOG_ERR, format, ap);
    va_end(ap);
    // The _error variants flush with force, so the report and all events queued before it are
    // written now, not on a later turn of the main loop.
    queued_events_flush_all(1);
    return r;
}

int control_event_client_status(int severity, const char *format, ...)
{
    if (!EVENT_IS_INTERESTING(EVENT_STATUS_CLIENT))
        return 0;
    va_list ap;
    va_start(ap, format);
    const int r = control_event_status(EVENT_STATUS_CLIENT, severity, format, ap);
    va_end(ap);
    return r;
}

int control_event_client_error(const char *format, ...)
{
    if (!EVENT_IS_INTERESTING(EVENT_STATUS_CLIENT))
        return 0;
    va_list ap;
    va_start(ap, format);
    const int r = control_event_status(EVENT_STATUS_CLIENT, LOG_ERR, format, ap);
    va_end(ap);
    queued_events_flush_all(1);
    return r;
}

// Lets callers skip preparing an event nobody wants. The code is not range-checked, so it must be
// a valid event code.
int control_event_is_interesting(int event)
{
    return EVENT_IS_INTERESTING(event);
}

int control_event_server_status(int severity, const char *format, ...)
{
    if (!EVENT_IS_INTERESTING(EVENT_STATUS_SERVER))
        return 0;
    va_list ap;
    va_start(ap, format);
    const int r = control_event_status(EVENT_STATUS_SERVER, severity, format, ap);
    va_end(ap);
    return r;
}

int control_event_server_error(const char *format, ...)
{
    if (!EVENT_IS_INTERESTING(EVENT_STATUS_SERVER))
        return 0;
    va_list ap;
    va_start(ap, format);
    const int r = control_event_status(EVENT_STATUS_SERVER, LOG_ERR, format, ap);
    va_end(ap);
    queued_events_flush_all(1);
    return r;
}

// Drops undelivered events without sending them; flush first if they matter.
void control_events_free_all(void)
{
    if (queued_control_events_lock) {
        mox_mutex_acquire(queued_control_events_lock);
        smartlist_t *left = queued_control_events;
        // The list is detached under the lock and freed outside it, so another thread sees either
        // the full list or none.
        queued_control_events = nullptr;
        // A flag left at 1 would keep a queue that is initialized again from scheduling its first
        // delivery.
        flush_queued_event_pending = 0;
        mox_mutex_release(queued_control_events_lock);
        if (left) {
            SMARTLIST_FOREACH(left, queued_event_s *, ev, queued_event_free(ev));
            smartlist_free(left);
        }
        /* The lock stays: a thread that still raises an event finds no list and drops it. */
    }
    mox_event_free(flush_queued_events_event);
    flush_queued_events_event = nullptr;
    // With an empty mask, later events are turned away at the first test until the mask is
    // recomputed.
    global_event_mask = 0;
    disable_log_messages = 0;
}
