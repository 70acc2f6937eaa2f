/* Texts that name a relay in log lines and controller output, from whichever record the caller
 * holds: "$" and the hexadecimal identity, "=" (the consensus binds the nickname to this
 * identity) or "~" and the nickname when one is known, " at " and the address when one is
 * known. */
#ifndef MOX_OR_NODELIST_DESCRIBE_H
#define MOX_OR_NODELIST_DESCRIBE_H

#include <cstdint>

#include "or/or.h"

struct mox_addr_t;
struct node_t;

/* Room for "$", the identity, "~", a nickname, " at " and the longest address text. */
inline constexpr size_t NODE_DESC_BUF_LEN = 1 + HEX_DIGEST_LEN + 1 + MAX_NICKNAME_LEN + 4 + 48;

/* Writes the description into buf (NODE_DESC_BUF_LEN bytes) and returns it; "<NULL BUFFER>"
 * when buf is null. The nickname part only when nickname is non-null; the address part from
 * addr when given (IPv6 without brackets), else from addr32h (host order) when non-zero. */
const char *format_node_description(char *buf, const char *id_digest, int is_named,
                                    const char *nickname, const mox_addr_t *addr,
                                    uint32_t addr32h);
/* The same for each kind of record into buf (NODE_DESC_BUF_LEN bytes); "<null>" for a null
 * record. A node is described from its consensus entry, else its descriptor (never "="), else
 * by its identity alone; extend information carries its full address. */
const char *router_get_description(char *buf, const routerinfo_t *ri);
const char *node_get_description(char *buf, const node_t *node);
const char *routerstatus_get_description(char *buf, const routerstatus_t *rs);
const char *extend_info_get_description(char *buf, const extend_info_t *ei);
/* The same into one static buffer per kind. Borrowed; valid until the next call of the same
 * function. */
const char *router_describe(const routerinfo_t *ri);
const char *node_describe(const node_t *node);
const char *routerstatus_describe(const routerstatus_t *rs);
const char *extend_info_describe(const extend_info_t *ei);
/* "$", the identity, "=" when the consensus names this nickname with exactly this identity
 * else "~", and the nickname, into buf (MAX_VERBOSE_NICKNAME_LEN + 1 bytes). */
void router_get_verbose_nickname(char *buf, const routerinfo_t *router);

#endif
