#include "or/nodelist/describe.h"

#include <sys/socket.h>

#include "common/address.h"
#include "common/binascii.h"
#include "common/util_string.h"
#include "or/circuit/extend_info_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"

/* Room for "$", the hex identity, "~", a nickname, " at " and an IPv4 address. */
#define NODE_DESC_BUF_LEN (1 + HEX_DIGEST_LEN + 1 + MAX_NICKNAME_LEN + 4 + INET_NTOA_BUF_LEN)

/* Writes the description of a relay into buf (NODE_DESC_BUF_LEN bytes). */
static const char *format_node_description(char *buf, const char *id_digest, int is_named,
                                           const char *nickname, uint32_t addr)
{
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), id_digest, DIGEST_LEN);
    size_t n = (size_t)mox_snprintf(buf, NODE_DESC_BUF_LEN, "$%s", hex);
    if (nickname && n < NODE_DESC_BUF_LEN)
        n += (size_t)mox_snprintf(buf + n, NODE_DESC_BUF_LEN - n, "%c%.*s", is_named ? '=' : '~',
                                  MAX_NICKNAME_LEN, nickname);
    if (addr && n < NODE_DESC_BUF_LEN)
        mox_snprintf(buf + n, NODE_DESC_BUF_LEN - n, " at %s", fmt_addr32(addr));
    return buf;
}

const char *router_describe(const routerinfo_t *ri)
{
    static char buf[NODE_DESC_BUF_LEN];
    if (!ri)
        return "<null>";
    return format_node_description(buf, ri->cache_info.identity_digest, 0, ri->nickname, ri->addr);
}

const char *routerstatus_describe(const routerstatus_t *rs)
{
    static char buf[NODE_DESC_BUF_LEN];
    if (!rs)
        return "<null>";
    return format_node_description(buf, rs->identity_digest, rs->is_named, rs->nickname, rs->addr);
}

const char *node_describe(const node_t *node)
{
    static char buf[NODE_DESC_BUF_LEN];
    if (!node)
        return "<null>";
    const char *nickname = nullptr;
    uint32_t addr = 0;
    int is_named = 0;
    if (node->rs) {
        nickname = node->rs->nickname;
        is_named = node->rs->is_named;
        addr = node->rs->addr;
    } else if (node->ri) {
        nickname = node->ri->nickname;
        addr = node->ri->addr;
    }
    return format_node_description(buf, node->identity, is_named, nickname, addr);
}

const char *extend_info_describe(const extend_info_t *ei)
{
    static char buf[NODE_DESC_BUF_LEN];
    if (!ei)
        return "<null>";
    const uint32_t addr =
        mox_addr_family(&ei->addr) == AF_INET ? mox_addr_to_ipv4h(&ei->addr) : 0;
    return format_node_description(buf, ei->identity_digest, 0,
                                   ei->nickname[0] && ei->nickname[0] != '$' ? ei->nickname
                                                                               : nullptr,
                                   addr);
}
