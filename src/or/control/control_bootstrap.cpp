/*
 * Turns start-up phases and connection failures into log lines, controller status events and one
 * stored status line. The reports share a few file-level variables: control_event_bootstrap only
 * raises the percentage, and control_event_bootstrap_problem reports against whatever percentage
 * has been reached. Both take their wording from the phase table and build their text in the same
 * buffer, so each report overwrites the one before. Once the percentage equals
 * BOOTSTRAP_STATUS_DONE, both return without reporting.
 */
#define CONTROL_BOOTSTRAP_PRIVATE
#include "or/control/control_bootstrap.h"

#include <cstdio>
#include <cstring>

#include "common/binascii.h"
#include "common/log.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/link/orconn_reasons.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/hibernate.h"
#include "or/nodelist/dirinfo.h"

namespace
{

// One row of the phase table. The status doubles as the percentage at which the phase begins,
// which is why statuses and progress values are compared with each other below.
struct bootstrap_phase_t {
    bootstrap_status_t status;
    const char *tag;
    const char *summary;
    /* The summary while the consensus allows internal paths only; null when the same. */
    const char *internal_summary;
};

// Lookups need an exact match, so a status without a row here is described as "unknown".
// BOOTSTRAP_STATUS_HANDSHAKE has a row although control_event_bootstrap replaces it with one of
// the two specific handshakes before its own lookup.
constexpr bootstrap_phase_t phases[] = {
    {BOOTSTRAP_STATUS_UNDEF, "undef", "Undefined", nullptr},
    {BOOTSTRAP_STATUS_STARTING, "starting", "Starting", nullptr},
    {BOOTSTRAP_STATUS_CONN_DIR, "conn_dir", "Connecting to directory server", nullptr},
    {BOOTSTRAP_STATUS_HANDSHAKE, "status_handshake", "Finishing handshake", nullptr},
    {BOOTSTRAP_STATUS_HANDSHAKE_DIR, "handshake_dir", "Finishing handshake with directory server",
     nullptr},
    {BOOTSTRAP_STATUS_ONEHOP_CREATE, "onehop_create",
     "Establishing an encrypted directory connection", nullptr},
    {BOOTSTRAP_STATUS_REQUESTING_STATUS, "requesting_status", "Asking for networkstatus consensus",
     nullptr},
    {BOOTSTRAP_STATUS_LOADING_STATUS, "loading_status", "Loading networkstatus consensus",
     nullptr},
    {BOOTSTRAP_STATUS_LOADING_KEYS, "loading_keys", "Loading authority key certs", nullptr},
    {BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, "requesting_descriptors",
     "Asking for relay descriptors", "Asking for relay descriptors for internal paths"},
    {BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, "loading_descriptors", "Loading relay descriptors",
     "Loading relay descriptors for internal paths"},
    {BOOTSTRAP_STATUS_CONN_OR, "conn_or", "Connecting to the Mox network",
     "Connecting to the Mox network internally"},
    {BOOTSTRAP_STATUS_HANDSHAKE_OR, "handshake_or", "Finishing handshake with first hop",
     "Finishing handshake with first hop of internal circuit"},
    {BOOTSTRAP_STATUS_CIRCUIT_CREATE, "circuit_create", "Establishing a Mox circuit",
     "Establishing an internal Mox circuit"},
    {BOOTSTRAP_STATUS_DONE, "done", "Done", nullptr},
};

/* The furthest progress reported, the progress last logged at notice, and the connection
 * problems counted since progress last moved. */
int bootstrap_percent = BOOTSTRAP_STATUS_UNDEF;
int notice_bootstrap_percent = 0;
int bootstrap_problems = 0;
// Holds a severity word followed by the event body. Events get only the body, while
// control_bootstrap_last_message returns the whole line.
char last_sent_bootstrap_message[1024];

/* A controller and a user must not be told of a phase for the whole network while only
 * internal paths can be built. */
const char *phase_summary(const bootstrap_phase_t &phase)
{
    // The path state is asked for at each call, so two reports of the same phase can be worded
    // differently.
    if (phase.internal_summary && router_have_consensus_path() == CONSENSUS_PATH_INTERNAL)
        return phase.internal_summary;
    return phase.summary;
}

/* The tag and summary of percent, or of the next lower value that has a name. */
void describe_progress(int percent, const char **tag, const char **summary)
{
    // Progress inside a phase has no row of its own, so the search steps down: if 50 is a phase
    // and 51 to 53 are not, 53 gets the text of 50. BOOTSTRAP_STATUS_UNDEF has a row, so the
    // fallback below is reached only for a value lower than that.
    for (int p = percent; p >= BOOTSTRAP_STATUS_UNDEF; --p) {
        if (bootstrap_status_to_string((bootstrap_status_t)p, tag, summary) == 0)
            return;
    }
    *tag = *summary = "unknown";
}

/* Starts the stored status line with its severity word; where its body goes. */
char *start_message(const char *word)
{
    // The returned pointer skips strlen(word) bytes, so word has to be shorter than the buffer.
    // Both callers pass a short literal ending in the space that separates it from the body.
    strlcpy(last_sent_bootstrap_message, word, sizeof(last_sent_bootstrap_message));
    return last_sent_bootstrap_message + strlen(word);
}

size_t message_room(const char *body)
{
    // body must point into the stored line. After "NOTICE " (7 characters) 1017 of the 1024 bytes
    // remain, terminator included, and snprintf cuts a longer text to that.
    return sizeof(last_sent_bootstrap_message) - (size_t)(body - last_sent_bootstrap_message);
}

} // namespace

// Both out parameters are set on either path. That lets control_event_bootstrap ignore the result
// and print them, while describe_progress takes -1 as the signal to try a lower value.
int bootstrap_status_to_string(bootstrap_status_t status, const char **tag, const char **summary)
{
    for (const auto &phase : phases) {
        if (phase.status == status) {
            *tag = phase.tag;
            *summary = phase_summary(phase);
            return 0;
        }
    }
    *tag = *summary = "unknown";
    return -1;
}

// Points at the live buffer, so the next report changes the text under a caller that keeps the
// pointer.
const char *control_bootstrap_last_message(void)
{
    return last_sent_bootstrap_message;
}

// A progress of 0 means that only the phase is given. Returns 1 when the line was logged at
// notice, and 0 when it was logged at info or dropped.
int control_event_bootstrap(bootstrap_status_t status, int progress)
{
    if (bootstrap_percent == BOOTSTRAP_STATUS_DONE)
        return 0;
    // The general handshake status is resolved by how far start-up has come: before
    // BOOTSTRAP_STATUS_CONN_OR it is taken for a directory server's, from there on for the first
    // hop's. This has to precede the comparisons below, which need the final phase value.
    if (status == BOOTSTRAP_STATUS_HANDSHAKE)
        status = bootstrap_percent < BOOTSTRAP_STATUS_CONN_OR ? BOOTSTRAP_STATUS_HANDSHAKE_DIR
                                                              : BOOTSTRAP_STATUS_HANDSHAKE_OR;
    // Repeated and late reports end here: at 40 percent, a status of 25 with progress 40 changes
    // nothing, while progress 41 passes.
    if (!(status > bootstrap_percent || (progress && progress > bootstrap_percent)))
        return 0;
    // A new phase earns a notice at once, while steps within a phase have to add up to 5 points.
    // After a notice at 50, progress 52 and 54 are logged at info and 56 at notice.
    const bool notice =
        status > bootstrap_percent || progress >= notice_bootstrap_percent + 5;
    const char *tag = nullptr, *summary = nullptr;
    bootstrap_status_to_string(status, &tag, &summary);
    const int shown = progress ? progress : (int)status;
    mox_log(notice ? LOG_NOTICE : LOG_INFO, LD_CONTROL, "Bootstrapped %d%%: %s", shown, summary);
    // The event goes out at LOG_NOTICE even when the log line above was only informational, so
    // controllers are told of small steps too.
    char *body = start_message("NOTICE ");
    snprintf(body, message_room(body), "BOOTSTRAP PROGRESS=%d TAG=%s SUMMARY=\"%s\"", shown, tag,
             summary);
    (void)control_event_client_status(LOG_NOTICE, "%s", body);
    // Both updates wait until notice has been worked out against the old percentage. The phase
    // goes first, so progress counts only where it lies beyond the start of the phase.
    if (status > bootstrap_percent)
        bootstrap_percent = status;
    if (progress > bootstrap_percent) {
        bootstrap_percent = progress;
        bootstrap_problems = 0;
    }
    if (notice && bootstrap_percent > notice_bootstrap_percent)
        notice_bootstrap_percent = bootstrap_percent;
    return notice ? 1 : 0;
}

/* Whether the user should act on the latest problem. */
static const char *problem_recommendation(int reason, or_connection_t *or_conn)
{
    if (we_are_hibernating())
        return "ignore";
    // With bridges in use and no other active connection left, the first failure already warns,
    // whatever the count.
    if (get_options()->UseBridges && !any_other_active_or_conns(or_conn))
        return "warn";
    // The caller has already counted the current problem, so the tenth one is the first to warn by
    // number alone.
    if (bootstrap_problems >= 10 || reason == END_OR_CONN_REASON_NO_ROUTE)
        return "warn";
    return "ignore";
}

void control_event_bootstrap_problem(const char *warn, int reason, or_connection_t *or_conn)
{
    if (or_conn->have_noted_bootstrap_problem)
        return;
    // Set before the checks below, so a failure they drop is not reported for the same connection
    // later.
    or_conn->have_noted_bootstrap_problem = 1;
    if (bootstrap_percent == BOOTSTRAP_STATUS_DONE)
        return;
    if (bootstrap_percent < 0) {
        /* A connection fails before start-up reported its first phase: a fault of ours, and
         * no reason to end the process. */
        log_warn(LD_BUG, "Bootstrap problem reported before bootstrapping started: %s", warn);
        return;
    }
    ++bootstrap_problems;
    const char *recommendation = problem_recommendation(reason, or_conn);
    // The severity governs the log lines only. The controller event below is sent at LOG_WARN in
    // either case and carries the recommendation as a field, so a controller can decide for
    // itself.
    const int severity = !strcmp(recommendation, "warn") ? LOG_WARN : LOG_INFO;
    const char *tag = nullptr, *summary = nullptr;
    describe_progress(bootstrap_percent, &tag, &summary);
    char hexid[HEX_DIGEST_LEN + 1];
    base16_encode(hexid, sizeof(hexid), or_conn->identity_digest, DIGEST_LEN);
    const char *address = or_conn->address ? or_conn->address : "?";
    const char *reason_word = orconn_end_reason_to_control_string(reason);
    log_fn(severity, LD_CONTROL,
           "Problem bootstrapping. Stuck at %d%%: %s. (%s; %s; count %d; recommendation %s; host "
           "%s at %s:%d)",
           bootstrap_percent, summary, warn, reason_word, bootstrap_problems, recommendation,
           hexid, address, or_conn->port);
    connection_or_report_broken_states(severity, LD_HANDSHAKE);
    char *body = start_message("WARN ");
    snprintf(body, message_room(body),
             "BOOTSTRAP PROGRESS=%d TAG=%s SUMMARY=\"%s\" WARNING=\"%s\" REASON=%s COUNT=%d "
             "RECOMMENDATION=%s HOSTID=\"%s\" HOSTADDR=\"%s:%d\"",
             bootstrap_percent, tag, summary, warn, reason_word, bootstrap_problems,
             recommendation, hexid, address, or_conn->port);
    (void)control_event_client_status(LOG_WARN, "%s", body);
}

void control_bootstrap_reset_for_testing(void)
{
    bootstrap_percent = BOOTSTRAP_STATUS_UNDEF;
    notice_bootstrap_percent = 0;
    bootstrap_problems = 0;
    last_sent_bootstrap_message[0] = '\0';
}
