#include "or/nodelist/nodelist.h"

static int need_to_update_have_min_dir_info = 1;

/* interim: no node is known until the consensus and the router list are built. */
const node_t *node_get_by_id(const char *identity_digest)
{
    (void)identity_digest;
    return nullptr;
}

/* interim: no node is known until the consensus and the router list are built. */
const node_t *node_get_by_nickname(const char *nickname, int warn_if_unnamed)
{
    (void)nickname;
    (void)warn_if_unnamed;
    return nullptr;
}

/* interim: without a consensus there is never enough directory information. */
int router_have_minimum_dir_info(void)
{
    return 0;
}

/* interim: only notes the change; nothing re-evaluates it yet. */
void router_dir_info_changed(void)
{
    need_to_update_have_min_dir_info = 1;
}

/* interim: nothing is downloaded yet, so everything is missing. */
const char *get_dir_info_status_string(void)
{
    return "We have no usable consensus.";
}

void nodelist_free_all(void)
{
    need_to_update_have_min_dir_info = 1;
}
