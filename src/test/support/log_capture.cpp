/*
 * Keeps the log lines of a running test in one list that belongs to the process, not to the
 * object. The first construction registers a callback that stays in place; the capturing flag
 * decides whether its lines are stored. Construction empties the list and destruction only stops
 * recording, so two live objects would disturb each other.
 */
#include "support/log_capture.h"

#include <unistd.h>

static std::vector<log_capture::line> captured;
static bool capturing = false;

static void on_line(int severity, log_domain_mask_t domain, const char *msg)
{
    if (capturing)
        captured.push_back({severity, domain, msg});
}

static bool installed = false;

static void install_targets(void)
{
    // Two ranges: the callback hears debug up to error, while standard error gets only warn up to
    // error.
    log_severity_list_t all;
    set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
    log_severity_list_t warn;
    set_log_severity_config(LOG_WARN, LOG_ERR, &warn);
    add_stream_log(&warn, "<stderr>", STDERR_FILENO);
    add_callback_log(&all, on_line);
}

log_capture::log_capture()
{
    if (!installed) {
        installed = true;
        install_targets();
    }
    captured.clear();
    capturing = true;
}

void log_capture::reattach_after_log_reset()
{
    if (installed)
        install_targets();
}

log_capture::~log_capture()
{
    capturing = false;
}

int log_capture::count(int severity, log_domain_mask_t domain, const std::string &text) const
{
    int n = 0;
    for (const auto &l : captured)
        if (l.severity == severity && (l.domain & domain) && l.msg.find(text) != std::string::npos)
            ++n;
    return n;
}

int log_capture::count_at(int severity) const
{
    int n = 0;
    for (const auto &l : captured)
        n += l.severity == severity;
    return n;
}

void log_capture::clear()
{
    captured.clear();
}

size_t log_capture::size() const
{
    return captured.size();
}

const std::vector<log_capture::line> &log_capture::lines() const
{
    return captured;
}
