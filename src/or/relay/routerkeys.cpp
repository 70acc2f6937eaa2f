#include "or/relay/routerkeys.h"

#include "common/log.h"
#include "or/relay/router.h"

/* interim: ed25519 keys are not built yet; a relay or a key-generation run is refused. */
int load_ed_keys(const or_options_t *options, time_t now)
{
    (void)now;
    if (!server_mode(options) && options->command != CMD_KEYGEN)
        return 0;
    log_warn(LD_OR, "ed25519 relay keys cannot be loaded or made by this build yet.");
    return -1;
}

/* interim: there are no keys that could be due. */
int should_make_new_ed_keys(const or_options_t *options, time_t now)
{
    (void)options;
    (void)now;
    return 0;
}

/* interim: there is no signing key to certify a link key with. */
int generate_ed_link_cert(const or_options_t *options, time_t now)
{
    (void)now;
    return server_mode(options) ? -1 : 0;
}

void routerkeys_free_all(void) {}
