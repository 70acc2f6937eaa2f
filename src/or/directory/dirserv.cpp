#include "or/directory/dirserv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/compat.h"
#include "common/log.h"

/* interim: no document is ever cached yet. */
void cached_dir_decref(cached_dir_t *d)
{
    (void)d;
}

/* interim: nothing is ever spooled yet. */
int connection_dirserv_flushed_some(dir_connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: the approved-relays list is not kept yet. */
int dirserv_load_fingerprint_file(void)
{
    return -1;
}

/* interim: only checks that the file can be opened. */
int dirserv_read_guardfraction_file(const char *fname, void *vote_routerstatuses)
{
    (void)vote_routerstatuses;
    FILE *f = mox_fopen_cloexec(fname, "r");
    if (!f) {
        log_warn(LD_CONFIG, "Cannot open guardfraction file '%s'. Failing.", fname);
        return -1;
    }
    fclose(f);
    return 0;
}

/* interim: only checks that the file can be opened. */
int dirserv_read_measured_bandwidths(const char *from_file, void *routerstatuses)
{
    (void)routerstatuses;
    FILE *f = mox_fopen_cloexec(from_file, "r");
    if (!f) {
        log_warn(LD_CONFIG, "Can't open bandwidth file at configured location: %s", from_file);
        return -1;
    }
    fclose(f);
    return 0;
}

/* interim: the authority has no relays to test yet. */
void dirserv_test_reachability(time_t now)
{
    (void)now;
}

void dirserv_free_all(void) {}
