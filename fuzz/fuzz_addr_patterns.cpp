/* Feeds the input to the address-pattern and host-and-port readers. Whatever they accept must
 * be a consistent record, and an accepted literal must print back to a text that reads the
 * same. The resolver is replaced so that no name ever leaves the process. */
#define ADDRESS_PRIVATE
#include "common/address.h"
#include "common/log.h"
#include "common/util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

namespace
{

int no_resolver(const char *, const char *, const struct addrinfo *, struct addrinfo **res)
{
    *res = nullptr;
    return EAI_NONAME;
}

void no_free(struct addrinfo *) {}

void check_literal(const char *text)
{
    mox_addr_t a;
    int family = mox_addr_parse(&a, text);
    if (family < 0) {
        if (mox_addr_family(&a) != AF_UNSPEC)
            abort();
        return;
    }
    if (family != mox_addr_family(&a))
        abort();
    char buf[MOX_ADDR_BUF_LEN];
    if (!mox_addr_to_str(buf, &a, sizeof(buf), 1))
        abort();
    mox_addr_t again;
    if (mox_addr_parse(&again, buf) != family || !mox_addr_eq(&a, &again))
        abort();
}

void check_pattern(const char *text, unsigned flags)
{
    mox_addr_t a;
    maskbits_t bits = 0;
    uint16_t lo = 0, hi = 0;
    int r = mox_addr_parse_mask_ports(text, flags, &a, &bits, &lo, &hi);
    if (r >= 0) {
        if (r != mox_addr_family(&a))
            abort();
        if (r != AF_INET && r != AF_INET6 && r != AF_UNSPEC)
            abort();
        if (bits > (r == AF_INET ? 32 : 128))
            abort();
        if (lo < 1 || (lo > hi && !(lo == 1 && hi == 0)))
            abort();
    } else if (mox_addr_family(&a) != AF_UNSPEC) {
        abort();
    }
    /* The narrower forms read no more than the full one does. */
    uint16_t one = 0;
    int r1 = mox_addr_parse_mask_ports(text, flags, &a, &bits, &one, nullptr);
    if (r1 >= 0 && (r < 0 || one != lo || lo != hi))
        abort();
    int r2 = mox_addr_parse_mask_ports(text, flags, &a, nullptr, nullptr, nullptr);
    if (r2 >= 0 && r < 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        /* Logging on, with no targets: the parsers' warnings go nowhere. */
        init_logging(1);
        address_set_resolver_for_testing(no_resolver, no_free);
        ready = true;
    }
    if (size > 256)
        size = 256;
    char *buf = (char *)mox_malloc(size + 1);
    if (size)
        memcpy(buf, data, size);
    buf[size] = '\0';

    check_literal(buf);
    const unsigned flag_sets[] = {0, TAPMP_FAMILY_STARS, TAPMP_FAMILY_STARS | TAPMP_STAR_IPV4_ONLY,
                                  TAPMP_FAMILY_STARS | TAPMP_STAR_IPV6_ONLY};
    for (unsigned flags : flag_sets)
        check_pattern(buf, flags);

    uint16_t lo = 0, hi = 0;
    if (parse_port_range(buf, &lo, &hi) == 0 && (lo < 1 || (lo > hi && !(lo == 1 && hi == 0))))
        abort();

    char *host = nullptr;
    uint16_t port = 0;
    if (mox_addr_port_split(LOG_INFO, buf, &host, &port) == 0) {
        if (!host)
            abort();
        mox_free(host);
    } else if (host) {
        abort();
    }

    mox_addr_t a;
    if (mox_addr_port_parse(LOG_INFO, buf, &a, &port, -1) == 0 &&
        (port == 0 || mox_addr_family(&a) == AF_UNSPEC))
        abort();
    if (mox_addr_port_lookup(buf, &a, &port) == 0 && mox_addr_family(&a) == AF_UNSPEC)
        abort();
    (void)mox_addr_hostname_is_local(buf);

    mox_free(buf);
    return 0;
}
