/* Router descriptors and extra-info documents: their grammar, the parse of one document into a
 * record, and the splitting of a text (a directory answer or a cache file) into documents. */
#ifndef MOX_OR_NODELIST_ROUTERPARSE_H
#define MOX_OR_NODELIST_ROUTERPARSE_H

#include "common/util.h"
#include "or/nodelist/parsecommon.h"

/* The rules of a router descriptor; the policy-item parser reads single rules with them. */
extern const token_rule_t routerdesc_token_table[];

#endif
