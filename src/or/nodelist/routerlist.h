/* The router list: the descriptors and extra-info documents the process holds. */
#ifndef MOX_OR_NODELIST_ROUTERLIST_H
#define MOX_OR_NODELIST_ROUTERLIST_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/desc_store.h"
#include "or/or.h"

struct digestmap_t;
struct smartlist_t;

/* ---- The router list ---- */

/* Seconds after which a descriptor or consensus entry is too old for clients. */
constexpr time_t OLD_ROUTER_DESC_MAX_AGE = 60 * 60 * 24 * 5;

/* Every descriptor and extra-info document the process holds. The list owns the routerinfo_t
 * records in routers, the signed_descriptor_t records in old_routers and the extrainfo_t records
 * in extra_info_map; the maps own nothing. */
struct routerlist_t {
    digestmap_t *identity_map;    /* identity digest -> current routerinfo_t */
    digestmap_t *desc_digest_map; /* descriptor digest -> signed_descriptor_t, current or old */
    digestmap_t *extra_info_map;  /* extra-info digest -> stored extrainfo_t */
    digestmap_t *desc_by_eid_map; /* extra-info digest -> signed_descriptor_t that names it */
    smartlist_t *routers;         /* current routerinfo_t, one per identity; no order */
    smartlist_t *old_routers;     /* superseded signed_descriptor_t kept for serving */
    desc_store_t desc_store;      /* "cached-descriptors" */
    desc_store_t extrainfo_store; /* "cached-extrainfo" */
};

/* The list, created empty on first use. Borrowed; valid until routerlist_free_all. */
routerlist_t *router_get_routerlist(void);
/* The list if it exists yet, or null. Borrowed; as above. */
routerlist_t *router_get_routerlist_if_exists(void);

/* The current descriptor of the relay with that identity, or null. Borrowed; valid until the
 * router list changes. */
routerinfo_t *router_get_mutable_by_digest(const char *digest);
const routerinfo_t *router_get_by_id_digest(const char *digest);
/* Any held descriptor, current or old, with that descriptor digest, or null. Borrowed; as
 * above. */
signed_descriptor_t *router_get_by_descriptor_digest(const char *digest);
/* The descriptor that names that extra-info digest, or null. Borrowed; as above. */
signed_descriptor_t *router_get_by_extrainfo_digest(const char *digest);
/* The stored extra-info document with that digest, or null. Borrowed; as above. */
signed_descriptor_t *extrainfo_get_by_descriptor_digest(const char *digest);
/* The first current descriptor that is this relay's own, or null. Borrowed; as above. */
const routerinfo_t *routerlist_find_my_routerinfo(void);
/* Whether ri was published more than seconds before the cached time. */
int router_descriptor_is_older_than(const routerinfo_t *ri, int seconds);
/* Whether ri's exit policy rejects everything. */
int router_exit_policy_rejects_all(const routerinfo_t *ri);
/* Whether the consensus binds ri's nickname to ri's identity. */
int router_is_named(const routerinfo_t *ri);
/* Whether both IPv4 and both IPv6 OR addresses and ports are equal. */
int routers_have_same_or_addrs(const routerinfo_t *r1, const routerinfo_t *r2);
/* Sorts routerinfo_t records by identity digest. */
void routers_sort_by_identity(smartlist_t *routers);

/* Decodes 40 hex digits (after one optional "$") into 20 bytes; the rest is ignored. 0 or -1. */
MOX_MUST_CHECK int hexdigest_to_digest(const char *hexdigest, char *digest);
/* Decodes "$"? HEX40 [("="|"~") NICKNAME]: the digest, the qualifier ('\0' without one) and
 * the nickname (nickname_out holds MAX_NICKNAME_LEN + 1 bytes; empty without one). 0 or -1. */
MOX_MUST_CHECK int hex_digest_nickname_decode(const char *hexdigest, char *digest_out,
                                              char *nickname_qualifier_out, char *nickname_out);
/* Whether hexdigest names the relay of identity_digest and nickname ("=" also needs is_named). */
int hex_digest_nickname_matches(const char *hexdigest, const char *identity_digest,
                                const char *nickname, int is_named);

/* Checks the invariants of the list (a failure ends the process); null passes. */
void routerlist_assert_ok(const routerlist_t *rl);
/* Frees the list and everything it holds, and unmaps its stores; null is a no-op. */
void routerlist_free_(routerlist_t *rl);
#define routerlist_free(rl)                                                                        \
    do {                                                                                           \
        routerlist_free_(rl);                                                                      \
        (rl) = nullptr;                                                                            \
    } while (0)
/* Removes a current descriptor: kept as an old copy when make_old and this process caches
 * directory information, else freed. */
void routerlist_remove(routerlist_t *rl, routerinfo_t *ri, int make_old, time_t now);

/* ---- Operations the admission code drives ---- */

/* Adds ri (takes ownership) as the current descriptor of an identity that has none. */
void routerlist_insert(routerlist_t *rl, routerinfo_t *ri);
/* Keeps ri (takes ownership) as an old copy on a cache, or frees it. */
void routerlist_insert_old(routerlist_t *rl, routerinfo_t *ri);
/* Puts ri_new (takes ownership) in ri_old's place; ri_old becomes an old copy or is freed. */
void routerlist_replace(routerlist_t *rl, routerinfo_t *ri_old, routerinfo_t *ri_new);
/* Removes and frees an old descriptor; idx is its position, or -1 for its own index. */
void routerlist_remove_old(routerlist_t *rl, signed_descriptor_t *sd, int idx);
/* A bare record holding ri's stored head; frees the rest of ri. Caller frees. General purpose
 * only. */
signed_descriptor_t *signed_descriptor_from_routerinfo(routerinfo_t *ri);
/* Moves the whole head of src into dest (which must differ); src keeps no body and no
 * certificate, dest's index becomes -1. */
void signed_descriptor_move(signed_descriptor_t *dest, signed_descriptor_t *src);

/* Forgets which warnings about the router list were given. */
void routerlist_reset_warnings(void);
/* Logs the memory held by descriptors at severity. */
void dump_routerlist_mem_usage(int severity);
/* "Contact %s, Platform %s", both escaped, for logs; null for a null descriptor (and null
 * releases the text). Borrowed; valid until the next call. */
const char *esc_router_info(const routerinfo_t *router);
/* Frees the router list, the directory servers and the certificates at shutdown. */
void routerlist_free_all(void);

/* The map from identity digest to current routerinfo_t of the router list, or null when there
 * is no list. Borrowed; valid until the list changes. */
const digestmap_t *routerlist_get_identity_map(void);

/* ---- Records ---- */

/* Free a record with everything it owns; null is a no-op. */
void routerinfo_free_(routerinfo_t *router);
#define routerinfo_free(r)                                                                         \
    do {                                                                                           \
        routerinfo_free_(r);                                                                       \
        (r) = nullptr;                                                                             \
    } while (0)
void extrainfo_free_(extrainfo_t *extrainfo);
#define extrainfo_free(e)                                                                          \
    do {                                                                                           \
        extrainfo_free_(e);                                                                        \
        (e) = nullptr;                                                                             \
    } while (0)
void signed_descriptor_free_(signed_descriptor_t *sd);
#define signed_descriptor_free(sd)                                                                 \
    do {                                                                                           \
        signed_descriptor_free_(sd);                                                               \
        (sd) = nullptr;                                                                            \
    } while (0)

#endif
