/* GETINFO: the table of the items a controller can read, the command that answers them, and
 * the answer functions that live with the control port (the rows answered by other subsystems
 * name those subsystems' functions). Main thread only. */
#ifndef MOX_OR_CONTROL_CONTROL_GETINFO_H
#define MOX_OR_CONTROL_CONTROL_GETINFO_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

struct control_connection_t;

/* An answer function: 0 with *answer a new string (caller frees), 0 with *answer null (the key
 * is not recognized), or -1 with *errmsg a static text or null. */
typedef int (*getinfo_helper_t)(control_connection_t *conn, const char *question, char **answer,
                                const char **errmsg);

/* One row of the item table: the key or key prefix, its answer function (null for a row that
 * only documents keys an earlier prefix row answers), its "info/names" text (null: not
 * listed), and whether it matches every key that begins with varname. */
struct getinfo_item_t {
    const char *varname;
    getinfo_helper_t fn;
    const char *desc;
    int is_prefix;
};

/* GETINFO: answers every key, or 552 for the unrecognized ones, or 551 when an answer function
 * failed. 0. */
MOX_MUST_CHECK int handle_control_getinfo(control_connection_t *conn, uint32_t len,
                                          const char *body);

/* The answer functions of this module; see getinfo_helper_t. */
int getinfo_helper_misc(control_connection_t *conn, const char *question, char **answer,
                        const char **errmsg);
int getinfo_helper_dir(control_connection_t *conn, const char *question, char **answer,
                       const char **errmsg);
int getinfo_helper_events(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg);
int getinfo_helper_listeners(control_connection_t *conn, const char *question, char **answer,
                             const char **errmsg);
int getinfo_helper_liveness(control_connection_t *conn, const char *question, char **answer,
                            const char **errmsg);

/* The answer to one key by the table, as GETINFO finds it (see getinfo_helper_t). */
int handle_getinfo_helper(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg);

#ifdef CONTROL_GETINFO_PRIVATE
/* The item table and its length. Borrowed; static. */
const getinfo_item_t *getinfo_items_table(int *n_out);
/* A descriptor text with the extra-info document's read-history and write-history lines put
 * before its "router-signature" line; the text unchanged when it has no such line. Caller
 * frees. */
char *getinfo_insert_history_lines(const char *desc, const char *extrainfo);
/* The answer of "status/fresh-relay-descs": the descriptor, then on the next line the
 * extra-info document (ei may be null), without the last line feed. Caller frees. */
char *getinfo_join_fresh_descs(const char *desc, size_t desc_len, const char *ei, size_t ei_len);
#endif

#endif
