#include "or/rend/rendclient.h"

#include "common/log.h"

/* interim: the client keeps no onion-service state yet. */
void rend_client_purge_state(void) {}

/* interim: onion-service client authorization is not supported yet, so it is refused. */
int rend_parse_service_authorization(const or_options_t *options, int validate_only)
{
    (void)validate_only;
    if (options->HidServAuth) {
        log_warn(LD_CONFIG, "HidServAuth is not supported by this build yet.");
        return -1;
    }
    return 0;
}

void rend_service_authorization_free_all(void) {}
