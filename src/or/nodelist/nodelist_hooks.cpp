#define NODELIST_HOOKS_PRIVATE
#include "or/nodelist/nodelist_hooks.h"

nodelist_hooks_t nodelist_hooks = {};

void nodelist_set_hooks(const nodelist_hooks_t *hooks)
{
    nodelist_hooks = hooks ? *hooks : nodelist_hooks_t{};
}
