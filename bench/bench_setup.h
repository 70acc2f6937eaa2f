/* The process set-up that benchmarks of daemon code share: a fixed hash key, the event library,
 * and installed options whose data directory is a fresh temporary folder. The folder is removed
 * again at once, since nothing the benchmarks run writes there. */
#ifndef MOX_BENCH_BENCH_SETUP_H
#define MOX_BENCH_BENCH_SETUP_H

#include "common/compat_libevent.h"
#include "common/di_ops.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

/* with_defaults fills the options record with every option's default before it is installed. */
inline void bench_install_options(bool with_defaults)
{
    sipkey k = {0x0123456789abcdefull, 0xfedcba9876543210ull};
    siphash_set_global_key(&k);
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    or_options_t *o = options_new();
    if (with_defaults)
        options_init(o);
    o->command = CMD_VERIFY_CONFIG;
    char dir[] = "/tmp/mox_bench_XXXXXX";
    if (!mkdtemp(dir))
        abort();
    o->DataDirectory = mox_strdup(dir);
    char *msg = nullptr;
    if (set_options(o, &msg) < 0) {
        fprintf(stderr, "options: %s\n", msg ? msg : "");
        abort();
    }
    (void)rmdir(dir);
    update_approx_time(time(nullptr));
}

#endif
