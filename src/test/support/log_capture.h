/* Collects log lines while a test watches them. */
#ifndef MOX_TEST_SUPPORT_LOG_CAPTURE_H
#define MOX_TEST_SUPPORT_LOG_CAPTURE_H

#include "common/log.h"

#include <string>
#include <vector>

/* While one of these exists, every log line is recorded; warnings still reach standard error,
 * where death tests look for them. The callback target is installed once per process. */
struct log_capture {
    log_capture();
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    /* How many captured lines at `severity` in `domain` contain `text`. */
    int count(int severity, log_domain_mask_t domain, const std::string &text) const;
    /* How many captured lines are at `severity`. */
    int count_at(int severity) const;
    size_t size() const;
    /* Forgets what was captured so far. */
    void clear();

    struct line {
        int severity;
        log_domain_mask_t domain;
        std::string msg;
    };
    /* Borrowed; valid until the next log line. */
    const std::vector<line> &lines() const;

    /* Installing options that run the daemon replaces every log target; afterwards this puts
     * the capture's targets back. */
    static void reattach_after_log_reset();
};

#endif
