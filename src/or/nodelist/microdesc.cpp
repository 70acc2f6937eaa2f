#include "or/nodelist/microdesc.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "or/nodelist/policies.h"

/* interim: microdescriptors are not stored yet; there is nothing to rebuild. */
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force)
{
    (void)cache;
    (void)force;
    return 0;
}

void microdesc_free_all(void) {}

/* interim: there is no cache map and no node list yet, so a record still marked as held by
 * either is only reported. */
void microdesc_free_(microdesc_t *md, const char *fname, int line)
{
    if (!md)
        return;
    if (md->held_in_map)
        log_warn(LD_BUG,
                 "microdesc_free() called from %s:%d with held_in_map set, but microdesc was not "
                 "in the map.",
                 fname, line);
    if (md->held_by_nodes)
        log_warn(LD_BUG,
                 "microdesc_free() called from %s:%d with held_by_nodes set to %u, but md was not "
                 "referenced by any nodes. ht_badness == %d",
                 fname, line, md->held_by_nodes, 0);
    crypto_pk_free(md->onion_pkey);
    mox_free(md->onion_curve25519_pkey);
    mox_free(md->ed25519_identity_pkey);
    if (md->body && md->saved_location != SAVED_IN_CACHE)
        mox_free(md->body);
    if (md->family) {
        SMARTLIST_FOREACH(md->family, char *, s, mox_free(s));
        smartlist_free(md->family);
    }
    short_policy_free(md->exit_policy);
    short_policy_free(md->ipv6_exit_policy);
    memwipe(md, 0xdd, sizeof(*md));
    mox_free(md);
}
