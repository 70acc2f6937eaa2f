/*
 * Turns the text of one accept or reject rule into a shared rule record. Option text enters
 * through the string reader, which supplies a missing keyword, tokenizes the line in a temporary
 * memory area and hands the token on; a caller that already holds a token starts at the second
 * step. That step fills a rule on the stack and exchanges it for the canonical copy, so the result
 * outlives both the token and the area.
 */
#include "or/nodelist/policy_parse.h"

#include <cstring>

#include "common/address.h"
#include "common/log.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/parsecommon.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerparse.h"

static bool is_policy_keyword(directory_keyword tp)
{
    return tp == K_ACCEPT || tp == K_REJECT || tp == K_ACCEPT6 || tp == K_REJECT6;
}

addr_policy_t *router_parse_addr_policy_item_from_string(const char *s, int assume_action,
                                                         int *malformed_list)
{
    mox_assert(malformed_list);
    *malformed_list = 0;
    s = eat_whitespace(s);
    char line[POLICY_BUF_LEN];
    const char *cp = s;
    if ((*s == '*' || *s == '[' || MOX_ISDIGIT(*s)) && assume_action >= 0) {
        const int n = mox_snprintf(line, sizeof(line), "%s %s",
                                   assume_action == ADDR_POLICY_ACCEPT ? "accept" : "reject", s);
        // Either keyword and its space take 7 of the 128 bytes, so a pattern of up to 120
        // characters fits. A longer one is dropped alone: *malformed_list is still 0, and no area
        // exists yet to release.
        if (n < 0 || (size_t)n >= sizeof(line)) {
            log_warn(LD_GENERAL, "Policy %s is too long.", escaped(s));
            return nullptr;
        }
        mox_strlower(line);
        cp = line;
    }

    memarea_t *area = memarea_new();
    const char *eos = cp + strlen(cp);
    addr_policy_t *r = nullptr;
    directory_token_t *tok = nullptr;
    tok = get_next_token(area, &cp, eos, routerdesc_token_table);
    if (tok->tp == ERR_) {
        log_warn(LD_DIR, "Error reading address policy: %s", tok->error);
        *malformed_list = 1;
        goto done;
    }
    if (!is_policy_keyword(tok->tp)) {
        log_warn(LD_DIR, "Expected 'accept' or 'reject'.");
        *malformed_list = 1;
        goto done;
    }
    r = router_parse_addr_policy(tok, TAPMP_FAMILY_STARS);
    if (!r) {
        *malformed_list = 1;
        goto done;
    }
    // Only this rule is lost here: *malformed_list stays 0, and the macro sets r to null, which is
    // what the exit path then returns.
    if ((tok->tp == K_ACCEPT6 || tok->tp == K_REJECT6) &&
        (r->is_private || mox_addr_family(&r->addr) != AF_INET6)) {
        log_warn(LD_DIR,
                 "IPv4 address '%s' with accept6/reject6 field type in exit policy. Ignoring, "
                 "but continuing to parse rules. (Use accept/reject with IPv4 addresses.)",
                 token_text_for_log(tok->n_args == 1 ? tok->args[0] : ""));
        addr_policy_free(r);
    }
done:
    token_clear(tok);
    memarea_drop_all(area);
    return r;
}

addr_policy_t *router_parse_addr_policy(const directory_token_t *tok, unsigned fmt_flags)
{
    mox_assert(is_policy_keyword(tok->tp));
    if (tok->n_args != 1)
        return nullptr;
    const char *arg = tok->args[0];
    const bool v6_keyword = tok->tp == K_ACCEPT6 || tok->tp == K_REJECT6;

    addr_policy_t newe;
    memset(&newe, 0, sizeof(newe));
    newe.policy_type =
        (tok->tp == K_REJECT || tok->tp == K_REJECT6) ? ADDR_POLICY_REJECT : ADDR_POLICY_ACCEPT;

    // Only the prefix is compared, so the colon check is what refuses "privateer:80".
    // "private:80-90" gives ports 80 to 90 and an address without a family, which
    // policy_expand_private replaces by the real networks.
    if (!strcmpstart(arg, "private")) {
        const char *p = eat_whitespace_no_nl(arg + strlen("private"));
        if (*p != ':' || parse_port_range(p + 1, &newe.prt_min, &newe.prt_max) < 0)
            return nullptr;
        newe.is_private = 1;
        mox_addr_make_unspec(&newe.addr);
        if (v6_keyword)
            log_warn(LD_GENERAL,
                     "'%s' expands into rules which apply to all private IPv4 and IPv6 addresses. "
                     "(Use accept/reject private:* for IPv4 and IPv6.)",
                     token_text_for_log(arg));
    } else {
        // With TAPMP_FAMILY_STARS a star covers both families; the extra flag narrows it to IPv6
        // under accept6 and reject6, so "accept6 *:80" passes the family check in the string
        // reader.
        unsigned flags = fmt_flags;
        if ((fmt_flags & TAPMP_FAMILY_STARS) && v6_keyword)
            flags |= TAPMP_STAR_IPV6_ONLY;
        maskbits_t bits = 0;
        if (mox_addr_parse_mask_ports(arg, flags, &newe.addr, &bits, &newe.prt_min, &newe.prt_max) <
            0) {
            log_warn(LD_DIR, "Couldn't parse line %s. Dropping", escaped(arg));
            return nullptr;
        }
        newe.maskbits = bits;
    }
    return addr_policy_get_canonical_entry(&newe);
}

void assert_addr_policy_ok(const smartlist_t *list)
{
    if (!list)
        return;
    for (const addr_policy_t *t : smartlist_items<const addr_policy_t>(list)) {
        mox_assert(t->policy_type == ADDR_POLICY_REJECT || t->policy_type == ADDR_POLICY_ACCEPT);
        mox_assert(t->prt_min <= t->prt_max);
    }
}
