/* What history/ asks of the folders above it without naming them: the node list's names and
 * consensus, the circuit list, and the relay's self-test results. The top of the ladder (app/)
 * installs them at start-up; an unset hook answers as a process that knows no relays, holds no
 * consensus and no circuits, and whose self-tests hold nothing back. */
#ifndef MOX_OR_HISTORY_HISTORY_HOOKS_H
#define MOX_OR_HISTORY_HISTORY_HOOKS_H

struct networkstatus_t;
struct or_options_t;
struct smartlist_t;

struct history_hooks_t {
    /* The nickname of the relay with that 20-byte identity digest, or null. Borrowed; valid
     * until the node list changes. */
    const char *(*node_nickname_by_id)(const char *id);
    /* Whether the router list holds a descriptor of that identity digest. */
    int (*router_is_known)(const char *id);
    /* The newest consensus, or null. Borrowed; valid until the next one is installed. */
    const networkstatus_t *(*latest_consensus)(void);
    /* The IPv4 country table was loaded anew: the countries known for relays must follow. */
    void (*country_table_changed)(void);
    /* The list of every circuit (circuit_t), or null. Borrowed. */
    smartlist_t *(*circuit_list)(void);
    /* The relay's reachability self-tests: whether each port was found reachable or needs no
     * test, and whether enough testing circuits are open. */
    int (*orport_reachable)(const or_options_t *options);
    int (*dirport_reachable)(const or_options_t *options);
    int (*enough_testing_circs)(void);
};

/* Installs the hooks; a copy is kept. Null clears them all. */
void history_set_hooks(const history_hooks_t *hooks);

/* Calls to the hooks, answering as described above while unset (null, 0, null, nothing, null,
 * 1, 1, 1). */
const char *history_node_nickname_by_id(const char *id);
int history_router_is_known(const char *id);
const networkstatus_t *history_latest_consensus(void);
void history_country_table_changed(void);
smartlist_t *history_circuit_list(void);
int history_orport_reachable(const or_options_t *options);
int history_dirport_reachable(const or_options_t *options);
int history_enough_testing_circs(void);

#endif
