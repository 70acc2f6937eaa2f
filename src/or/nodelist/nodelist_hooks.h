/* The notifications that nodelist/ sends to the subsystems above it without naming them. The
 * top of the ladder (app/) installs them at start-up; an unset hook does nothing, as in a
 * process where the subsystem that would listen is idle. */
#ifndef MOX_OR_NODELIST_NODELIST_HOOKS_H
#define MOX_OR_NODELIST_NODELIST_HOOKS_H

struct nodelist_hooks_t {
    /* The directory information changed: routers, their descriptors or the consensus. */
    void (*dir_info_changed)(void);
};

/* Installs the hooks; a copy is kept. Null clears them all. */
void nodelist_set_hooks(const nodelist_hooks_t *hooks);

#ifdef NODELIST_HOOKS_PRIVATE
/* Zero-initialized until app/ installs the hooks. */
extern nodelist_hooks_t nodelist_hooks;
#endif

#endif
