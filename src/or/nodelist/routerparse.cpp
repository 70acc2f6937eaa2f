#include "or/nodelist/routerparse.h"

#include "common/log.h"

/* interim: no document is parsed yet, so no digest was computed. */
void dump_distinct_digest_count(int severity)
{
    mox_log(severity, LD_GENERAL, "0 *distinct* router digests.");
}
