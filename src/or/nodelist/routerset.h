/* Sets of relays named by identity digests, nicknames, country codes and address patterns, as
 * options such as ExcludeNodes give them. */
#ifndef MOX_OR_NODELIST_ROUTERSET_H
#define MOX_OR_NODELIST_ROUTERSET_H

#include <cstdint>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

struct strmap_t;
struct digestmap_t;

/* Membership results of routerset_contains. */
#define ROUTERSET_NO_MATCH 0
#define ROUTERSET_MATCH_COUNTRY 2
#define ROUTERSET_MATCH_ADDRESS 3
#define ROUTERSET_MATCH_NAME 4

struct routerset_t {
    smartlist_t *list;          /* owned strings: every accepted entry as written, in order */
    strmap_t *names;            /* lower-cased nicknames (values are placeholders) */
    digestmap_t *digests;       /* identity digests (values are placeholders) */
    smartlist_t *policies;      /* owned addr_policy_t: the address patterns, as reject rules */
    char *description;          /* owned; may be null */
    smartlist_t *country_names; /* owned lower-case two-letter codes */
    int n_countries;            /* GeoIP countries when `countries` was built */
    uint32_t *countries;        /* owned bit array of n_countries bits, or null */
};

/* A new empty set. Caller frees with routerset_free. */
routerset_t *routerset_new(void);
/* Frees the set and everything it holds; null is a no-op. */
void routerset_free_(routerset_t *set);
#define routerset_free(set)                                                                        \
    do {                                                                                           \
        routerset_free_(set);                                                                      \
        (set) = nullptr;                                                                           \
    } while (0)

/* Adds the comma-separated entries of text to set. 0, or -1 after a warning naming description
 * when an entry is malformed (the well-formed entries are still added). */
MOX_MUST_CHECK int routerset_parse(routerset_t *set, const char *text, const char *description);
/* Adds the entries of source (may be null) to target. */
void routerset_union(routerset_t *target, const routerset_t *source);
/* The entries joined with ","; "" for null. Caller frees. */
char *routerset_to_string(const routerset_t *set);
/* Both empty, or the same entry texts in the same order. */
int routerset_equal(const routerset_t *old, const routerset_t *new_);
/* Number of entries; 0 for null. */
int routerset_len(const routerset_t *set);
/* Null or without entries. */
int routerset_is_empty(const routerset_t *set);
/* Names no country and no address pattern. */
int routerset_is_list(const routerset_t *set);
/* Non-null and names a country. */
int routerset_needs_geoip(const routerset_t *set);
/* Rebuilds the country bits from the codes with the loaded GeoIP table. */
void routerset_refresh_countries(routerset_t *set);
/* Adds "??" and "a1" where missing and known to the country table; creates *setp when null
 * unless only_if_some_cc_set, which needs a set naming a country. 1 when something was added. */
int routerset_add_unknown_ccs(routerset_t **setp, int only_if_some_cc_set);
/* ROUTERSET_MATCH_* or ROUTERSET_NO_MATCH for a relay with these facts; addr, nickname and
 * id_digest may be null; country -1 means "look it up from addr". */
int routerset_contains(const routerset_t *set, const mox_addr_t *addr, uint16_t orport,
                       const char *nickname, const char *id_digest, int country);

/* routerset_contains for a descriptor or a consensus entry (its IPv4 address, OR port,
 * nickname and identity) with the given country (-1: look it up). */
int routerset_contains_router(const routerset_t *set, const routerinfo_t *ri, int country);
int routerset_contains_routerstatus(const routerset_t *set, const routerstatus_t *rs, int country);

struct node_t;
/* routerset_contains for a node: its consensus entry when it has one, else its descriptor;
 * ROUTERSET_NO_MATCH for a node with neither. */
int routerset_contains_node(const routerset_t *set, const node_t *node);
/* Appends to out (borrowed node_t pointers) the nodes in set (may be null) and not in excludeset
 * (may be null), only running ones when running_only. */
void routerset_get_all_nodes(smartlist_t *out, const routerset_t *set,
                             const routerset_t *excludeset, int running_only);
/* Removes from list (node_t pointers) every node in set (may be null); the order is not kept. */
void routerset_subtract_nodes(smartlist_t *list, const routerset_t *set);

struct extend_info_t;
/* routerset_contains for the relay an extend_info_t describes. */
int routerset_contains_extendinfo(const routerset_t *set, const extend_info_t *ei);

#endif
