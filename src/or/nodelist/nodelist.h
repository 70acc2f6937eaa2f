/* The node list: one record per relay known from the consensus or from descriptors. */
#ifndef MOX_OR_NODELIST_NODELIST_H
#define MOX_OR_NODELIST_NODELIST_H

#include "common/util.h"
#include "or/or.h"

/* One relay as known to this process. */
struct node_t {
    char identity[DIGEST_LEN];
    routerinfo_t *ri; /* borrowed from the router list; may be null */
    int country;      /* GeoIP country number, -1 unknown */
};

/* The node with that 20-byte identity, or null. Borrowed; valid until the node list changes. */
const node_t *node_get_by_id(const char *identity_digest);
/* The node with that nickname or "$hex" identity, or null. Borrowed; as node_get_by_id. */
const node_t *node_get_by_nickname(const char *nickname, int warn_if_unnamed);
/* Whether enough directory information is present to build circuits. */
int router_have_minimum_dir_info(void);
/* Notes that directory information must be checked again. */
void router_dir_info_changed(void);
/* What directory information is still missing. Borrowed; static text. */
const char *get_dir_info_status_string(void);
void nodelist_free_all(void);

#endif
