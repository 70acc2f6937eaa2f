/* Feeds the input to the time parsers. A time that parses must format back to a text that
 * parses to the same time. */
#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

void check_iso(time_t t)
{
    char out[ISO_TIME_LEN + 1];
    format_iso_time(out, t);
    if (strlen(out) != ISO_TIME_LEN)
        abort();
    time_t again = 0;
    if (parse_iso_time(out, &again) < 0 || again != t)
        abort();
}

void check_rfc1123(time_t t)
{
    char out[RFC1123_TIME_LEN + 1];
    format_rfc1123_time(out, t);
    time_t again = 0;
    if (parse_rfc1123_time(out, &again) < 0 || again != t)
        abort();
    struct tm tm;
    if (parse_http_time(out, &tm) < 0 || mox_timegm(&tm, &again) < 0 || again != t)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = false;
    if (!quiet) {
        /* Logging on, with no targets: the parsers' warnings go nowhere. */
        init_logging(1);
        quiet = true;
    }
    char *buf = (char *)mox_malloc(size + 1);
    memcpy(buf, data, size);
    buf[size] = '\0';

    time_t t = 0;
    if (parse_iso_time(buf, &t) == 0) {
        check_iso(t);
        check_rfc1123(t);
    }
    if (parse_iso_time_(buf, &t, 0) == 0)
        check_iso(t);
    if (parse_rfc1123_time(buf, &t) == 0) {
        check_iso(t);
        check_rfc1123(t);
    }
    struct tm tm;
    if (parse_http_time(buf, &tm) == 0) {
        if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31)
            abort();
        /* The record is not normalised; it converts when it names a real day from 1970 on. */
        if (mox_timegm(&tm, &t) == 0 && t <= MOX_TIME_MAX_FORMATTABLE) {
            check_iso(t);
            check_rfc1123(t);
        }
    }

    mox_free(buf);
    return 0;
}
