/* The names an application asks a client stream for, and the virtual networks a controller may
 * set: parse_extended_hostname classifies and cuts a name in place (the result is never longer
 * than the name, and a name it refuses is BAD_HOSTNAME); parse_virtual_addr_network validates
 * "ADDRESS/BITS" for both families; address_is_in_virtual_range answers any text. */
#include "fuzz_doc_setup.h"

#include "common/log.h"
#include "common/util.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_doc_setup_quiet();
    const std::string text = fuzz_doc_text(data, size);

    std::string name = text;
    const size_t before = strlen(name.c_str());
    const hostname_type_t t = parse_extended_hostname(name.data());
    if (t != NORMAL_HOSTNAME && t != ONION_HOSTNAME && t != EXIT_HOSTNAME && t != BAD_HOSTNAME)
        abort();
    if (strlen(name.c_str()) > before)
        abort();

    for (sa_family_t family : {AF_INET, AF_INET6}) {
        char *msg = nullptr;
        const int r = parse_virtual_addr_network(text.c_str(), family, 1, &msg);
        if (r != 0 && r != -1)
            abort();
        if (r == -1 && !msg)
            abort();
        mox_free(msg);
    }
    (void)address_is_in_virtual_range(text.c_str());
    return 0;
}
