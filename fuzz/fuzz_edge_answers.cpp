/* The bodies an exit answers a client stream with: the first input byte picks CONNECTED (even)
 * or RESOLVED (odd), the rest is the body. Whatever parses must be consistent: a CONNECTED body
 * names an address unless it is empty, and a RESOLVED body gives answers that are each an
 * address or a host name (whose bytes may hold a NUL: the text then ends there), with an error
 * code only when there is no answer; a refused body leaves no answer behind. */
#define CONNECTION_EDGE_RELAY_PRIVATE
#include "common/address.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/stream/connection_edge_relay.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t *body = data + 1;
    const size_t len = size - 1;
    if (!(data[0] & 1)) {
        mox_addr_t addr;
        int ttl = 0;
        const int r = connected_cell_parse(body, len, &addr, &ttl);
        const sa_family_t family = mox_addr_family(&addr);
        if (r == 0 && (family == AF_UNSPEC) != (len == 0))
            abort();
        if (r < 0 && (family != AF_UNSPEC || ttl != -1))
            abort();
        if (ttl < -1)
            abort();
        return 0;
    }
    smartlist_t *answers = smartlist_new();
    int errcode = -7;
    const int r = resolved_cell_parse(body, len, answers, &errcode);
    if (r < 0 && (smartlist_len(answers) || errcode))
        abort();
    if (r == 0 && errcode && smartlist_len(answers))
        abort();
    if (errcode && errcode != 240 && errcode != 241)
        abort();
    for (address_ttl_t *a : smartlist_items<address_ttl_t>(answers)) {
        const sa_family_t family = mox_addr_family(&a->addr);
        if (a->hostname ? family != AF_UNSPEC
                        : (family != AF_INET && family != AF_INET6))
            abort();
        address_ttl_free(a);
    }
    smartlist_free(answers);
    return 0;
}
