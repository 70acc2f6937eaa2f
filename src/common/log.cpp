/* Placeholder until the logging module lands: lines go to standard error unformatted. */
#include "common/util.h"
#include "common/log.h"

#include <cstdio>

int log_global_min_severity_ = LOG_NOTICE;

static void logv(int severity, const char *funcname, const char *format, va_list ap)
{
    if (severity > log_global_min_severity_)
        return;
    if (funcname)
        fprintf(stderr, "%s(): ", funcname);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
}

void log_fn_(int severity, log_domain_mask_t, const char *funcname, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    logv(severity, funcname, format, ap);
    va_end(ap);
}

void mox_log(int severity, log_domain_mask_t, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    logv(severity, nullptr, format, ap);
    va_end(ap);
}

void log_backtrace(int severity, log_domain_mask_t domain, const char *msg)
{
    log_fn_(severity, domain, nullptr, "%s. (Stack trace not available)", msg);
}
