/* One accept or reject rule from its text: from an option value or a router-set entry, and from
 * an accept, reject, accept6 or reject6 line of a router descriptor. The records come from the
 * canonical policy map (policies.h) and are released with addr_policy_free. */
#ifndef MOX_OR_NODELIST_POLICY_PARSE_H
#define MOX_OR_NODELIST_POLICY_PARSE_H

#include "common/util.h"
#include "or/or.h"

struct directory_token_t;
struct smartlist_t;

/* Room for a rule whose keyword is supplied, with its terminator. */
constexpr size_t POLICY_BUF_LEN = 128;

/* Reads one rule: "accept PATTERN" (or reject, accept6, reject6), or a bare pattern beginning
 * with "*", "[" or a digit when assume_action is not negative, which supplies "accept" for
 * ADDR_POLICY_ACCEPT and "reject" for anything else. "*" covers both families. Caller frees with
 * addr_policy_free; null when the rule is dropped, with *malformed_list 1 when the whole list
 * must be refused and 0 when the rest of it may be used. */
addr_policy_t *router_parse_addr_policy_item_from_string(const char *s, int assume_action,
                                                         int *malformed_list);
/* The rule of an accept, reject, accept6 or reject6 token, read with the pattern flags fmt_flags
 * (TAPMP_*; 0 is the descriptor reading, where "*" is every IPv4 address). Caller frees with
 * addr_policy_free; null (logged) when it does not parse. */
addr_policy_t *router_parse_addr_policy(const directory_token_t *tok, unsigned fmt_flags);
/* Asserts that every rule of the list (which may be null) is an accept or reject rule with an
 * ordered port range. */
void assert_addr_policy_ok(const smartlist_t *list);

#endif
