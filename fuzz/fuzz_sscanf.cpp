/* Runs the restricted scanner over the input with a fixed set of patterns, including the ones
 * the time parsers use, and checks that it stays within its inputs and its destinations. */
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

/* A string destination of width 3 with a guard byte that must survive. */
struct str3 {
    char s[4];
    char guard;
};

void check_str3(const str3 &v)
{
    if (v.guard != 'G' || strlen(v.s) > 3)
        abort();
}

void check_count(int r, int max)
{
    if (r < -1 || r > max)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* Exactly the input and a terminator, so that any read past it is caught. */
    char *buf = (char *)mox_malloc(size + 1);
    memcpy(buf, data, size);
    buf[size] = '\0';

    unsigned u[7];
    unsigned long lu = 0;
    int d = 0;
    long ld = 0;
    double f = 0;
    char c1 = 0, c2 = 0;
    str3 a = {"", 'G'}, b = {"", 'G'};

    check_count(mox_sscanf(buf, "%u", &u[0]), 1);
    check_count(mox_sscanf(buf, "%x", &u[0]), 1);
    check_count(mox_sscanf(buf, "%lu%lx", &lu, &lu), 2);
    check_count(mox_sscanf(buf, "%d", &d), 1);
    check_count(mox_sscanf(buf, "%3d%ld", &d, &ld), 2);
    check_count(mox_sscanf(buf, "%9999u", &u[0]), 1);
    check_count(mox_sscanf(buf, "%2u:%2u:%2u", &u[0], &u[1], &u[2]), 3);
    check_count(mox_sscanf(buf, "%lf", &f), 1);
    check_count(mox_sscanf(buf, "%5lf%c", &f, &c1), 2);
    check_count(mox_sscanf(buf, "%c%c", &c1, &c2), 2);
    check_count(mox_sscanf(buf, "%3s %3s", a.s, b.s), 2);
    check_str3(a);
    check_str3(b);
    check_count(mox_sscanf(buf, "%u%%%u", &u[0], &u[1]), 2);
    check_count(
        mox_sscanf(buf, "%u-%2u-%2u %2u:%2u:%2u%c", &u[0], &u[1], &u[2], &u[3], &u[4], &u[5], &c1),
        7);
    check_count(mox_sscanf(buf, "%3s, %2u %3s %u %2u:%2u:%2u GM%c%c", a.s, &u[0], b.s, &u[1], &u[2],
                           &u[3], &u[4], &c1, &c2),
                9);
    check_str3(a);
    check_str3(b);
    check_count(
        mox_sscanf(buf, "%2u-%3s-%2u %2u:%2u:%2u GMT", &u[0], a.s, &u[1], &u[2], &u[3], &u[4]), 6);
    check_str3(a);
    /* values that fit 32 bits, as the scanner promises even for %lu */
    if (mox_sscanf(buf, "%lu", &lu) == 1 && lu > 0xffffffffUL)
        abort();
    if (mox_sscanf(buf, "%ld", &ld) == 1 && (ld > INT32_MAX || ld < INT32_MIN))
        abort();

    mox_free(buf);
    return 0;
}
