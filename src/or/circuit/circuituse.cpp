#include "or/circuit/circuituse.h"

#include <cstring>

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/circuit/circuitlist.h"

/* interim: circuits cannot be built yet. */
void circuit_build_needed_circs(time_t now)
{
    (void)now;
}

/* interim: no circuit is ever built yet. */
void circuit_expire_building(void) {}

/* interim: no circuit is ever built yet. */
void circuit_expire_old_circs_as_needed(time_t now)
{
    (void)now;
}

/* interim: no circuit is ever built yet. */
void circuit_expire_old_circuits_serverside(time_t now)
{
    (void)now;
}

/* interim: there is no bandwidth self-test yet. */
void reset_bandwidth_test(void) {}

int hostname_in_track_host_exits(const or_options_t *options, const char *address)
{
    if (!options->TrackHostExits)
        return 0;
    SMARTLIST_FOREACH_BEGIN(options->TrackHostExits, const char *, cp)
    {
        if (cp[0] == '.') {
            if (cp[1] == '\0' || !strcasecmpend(address, cp) || !strcasecmp(address, cp + 1))
                return 1;
        } else if (!strcasecmp(cp, address)) {
            return 1;
        }
    }
    SMARTLIST_FOREACH_END(cp);
    return 0;
}

/* interim: no circuit is ever built yet, so no hop is blamed. */
void circuit_build_failed(origin_circuit_t *circ)
{
    (void)circ;
}

void mark_circuit_unusable_for_new_conns(origin_circuit_t *circ)
{
    circ->unusable_for_new_conns = 1;
}

/* interim: the controller's purpose-changed event does not exist yet; the change is logged. */
void circuit_change_purpose(circuit_t *circ, uint8_t new_purpose)
{
    if (circ->purpose == new_purpose)
        return;
    if (CIRCUIT_IS_ORIGIN(circ)) {
        log_debug(LD_CIRC, "changing purpose of origin circ %u from \"%s\" (%d) to \"%s\" (%d)",
                  (unsigned)TO_ORIGIN_CIRCUIT(circ)->global_identifier,
                  circuit_purpose_to_string(circ->purpose), circ->purpose,
                  circuit_purpose_to_string(new_purpose), new_purpose);
    }
    circ->purpose = new_purpose;
}
