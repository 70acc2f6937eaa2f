#include "or/directory/dirserv_vote.h"

#include <cstdio>

#include "common/compat.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"

/* interim: the authority does not vote yet. */
networkstatus_t *dirserv_generate_networkstatus_vote_obj(crypto_pk_t *private_key,
                                                         authority_cert_t *cert)
{
    (void)private_key;
    (void)cert;
    return nullptr;
}

/* interim: only checks that the file can be opened. */
int dirserv_read_guardfraction_file(const char *fname, smartlist_t *vote_routerstatuses)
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
int dirserv_read_measured_bandwidths(const char *from_file, smartlist_t *routerstatuses)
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

/* interim: no measured bandwidths are kept yet. */
int dirserv_has_measured_bw(const char *node_id)
{
    (void)node_id;
    return 0;
}

void dirserv_clear_measured_bw_cache(void) {}
