/* Arguments a controller passes that are parsed on their own: circuit purposes (EXTENDCIRCUIT,
 * SETCIRCUITPURPOSE), router purposes (+POSTDESCRIPTOR), and the onion-service port lines of
 * ADD_ONION ("VIRTPORT[,TARGET]", also split at spaces as a configured HiddenServicePort line).
 * A port record that parses has a virtual port and, without a local socket, a target port, and
 * comes without an error text. */
#include "fuzz_doc_setup.h"

#include "common/log.h"
#include "common/util.h"
#include "or/control/control_cmd_circ.h"
#include "or/relay/router.h"
#include "or/rend/rendservice.h"
#include "or/rend/rendservice_st.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_doc_setup_quiet();
    const std::string text = fuzz_doc_text(data, size);

    const int purpose = circuit_purpose_from_string(text.c_str());
    if (purpose != -1 && purpose != CIRCUIT_PURPOSE_C_GENERAL && purpose != CIRCUIT_PURPOSE_CONTROLLER)
        abort();
    const uint8_t rp = router_purpose_from_string(text.c_str());
    if (rp != ROUTER_PURPOSE_UNKNOWN && strcmp(router_purpose_to_string(rp), text.c_str()))
        abort();

    for (const char *sep : {",", " "}) {
        char *err = nullptr;
        rend_service_port_config_t *p = rend_service_parse_port_config(text.c_str(), sep, &err);
        /* A refusal has an error text, except for a local-socket target (warned instead). */
        if (p && (err || p->virtual_port == 0 || (!p->is_unix_addr && p->real_port == 0)))
            abort();
        mox_free(err);
        rend_service_port_config_free(p);
    }
    return 0;
}
