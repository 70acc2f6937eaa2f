/*
 * Turns whichever relay record a caller holds into one line of text. The four get_description
 * functions pick identity, nickname, naming mark and address out of their record and hand them to
 * format_node_description, which lays out the text. The describe functions wrap these with a
 * static buffer each. router_get_verbose_nickname stands apart: it builds its own string and asks
 * the consensus itself who owns the nickname.
 */
#include "or/nodelist/describe.h"

#include <sys/socket.h>

#include "common/address.h"
#include "common/binascii.h"
#include "common/di_ops.h"
#include "common/util_string.h"
#include "or/circuit/extend_info_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerstatus_st.h"

const char *format_node_description(char *buf, const char *id_digest, int is_named,
                                    const char *nickname, const mox_addr_t *addr,
                                    uint32_t addr32h)
{
    if (!buf)
        return "<NULL BUFFER>";
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), id_digest, DIGEST_LEN);
    // n counts the characters written so far, 41 after "$" and 40 hex digits, so each later part
    // starts on the previous terminator and gets only the room left.
    size_t n = (size_t)mox_snprintf(buf, NODE_DESC_BUF_LEN, "$%s", hex);
    if (nickname && n < NODE_DESC_BUF_LEN)
        n += (size_t)mox_snprintf(buf + n, NODE_DESC_BUF_LEN - n, "%c%.*s", is_named ? '=' : '~',
                                  (int)MAX_NICKNAME_LEN, nickname);
    // Without this check the subtraction below could wrap around to a huge size and the address
    // could be written past the buffer.
    if (n >= NODE_DESC_BUF_LEN)
        return buf;
    if (addr) {
        char abuf[48];
        if (mox_addr_to_str(abuf, addr, sizeof(abuf), 0))
            mox_snprintf(buf + n, NODE_DESC_BUF_LEN - n, " at %s", abuf);
    } else if (addr32h) {
        mox_snprintf(buf + n, NODE_DESC_BUF_LEN - n, " at %s", fmt_addr32(addr32h));
    }
    return buf;
}

const char *router_get_description(char *buf, const routerinfo_t *ri)
{
    if (!ri)
        return "<null>";
    return format_node_description(buf, ri->cache_info.identity_digest,
                                   ri->nickname ? router_is_named(ri) : 0, ri->nickname, nullptr,
                                   ri->addr);
}

const char *node_get_description(char *buf, const node_t *node)
{
    if (!node)
        return "<null>";
    // The consensus entry comes first because, of the two records, it is the one that carries
    // is_named; a descriptor's nickname is the relay's own claim, hence the 0 in the next case.
    if (node->rs)
        return format_node_description(buf, node->rs->identity_digest, node->rs->is_named,
                                       node->rs->nickname, nullptr, node->rs->addr);
    if (node->ri)
        return format_node_description(buf, node->identity, 0, node->ri->nickname, nullptr,
                                       node->ri->addr);
    return format_node_description(buf, node->identity, 0, nullptr, nullptr, 0);
}

const char *routerstatus_get_description(char *buf, const routerstatus_t *rs)
{
    if (!rs)
        return "<null>";
    return format_node_description(buf, rs->identity_digest, rs->is_named, rs->nickname, nullptr,
                                   rs->addr);
}

const char *extend_info_get_description(char *buf, const extend_info_t *ei)
{
    if (!ei)
        return "<null>";
    /* A hop chosen by identity alone carries "$" and the digest as its nickname; that says no
     * more than the identity already written. */
    const char *nickname = ei->nickname[0] && ei->nickname[0] != '$' ? ei->nickname : nullptr;
    const int have_addr = mox_addr_family(&ei->addr) != AF_UNSPEC;
    return format_node_description(buf, ei->identity_digest, 0, nickname,
                                   have_addr ? &ei->addr : nullptr, 0);
}

const char *router_describe(const routerinfo_t *ri)
{
    // Two calls in one log statement share this buffer, so both arguments would print the same
    // relay; use router_get_description with separate buffers for that.
    static char buf[NODE_DESC_BUF_LEN];
    return router_get_description(buf, ri);
}

const char *node_describe(const node_t *node)
{
    static char buf[NODE_DESC_BUF_LEN];
    return node_get_description(buf, node);
}

const char *routerstatus_describe(const routerstatus_t *rs)
{
    static char buf[NODE_DESC_BUF_LEN];
    return routerstatus_get_description(buf, rs);
}

const char *extend_info_describe(const extend_info_t *ei)
{
    static char buf[NODE_DESC_BUF_LEN];
    return extend_info_get_description(buf, ei);
}

void router_get_verbose_nickname(char *buf, const routerinfo_t *router)
{
    const char *good_digest = networkstatus_get_router_digest_by_nickname(router->nickname);
    const int is_named =
        good_digest && fast_memeq(good_digest, router->cache_info.identity_digest, DIGEST_LEN);
    buf[0] = '$';
    // The terminator that the encoder puts at index 41 is overwritten by the mark on the next
    // line, so the order matters: "$" at 0, hex in 1 to 40, mark at 41, nickname from 42.
    base16_encode(buf + 1, HEX_DIGEST_LEN + 1, router->cache_info.identity_digest, DIGEST_LEN);
    buf[1 + HEX_DIGEST_LEN] = is_named ? '=' : '~';
    strlcpy(buf + 1 + HEX_DIGEST_LEN + 1, router->nickname, MAX_NICKNAME_LEN + 1);
}
