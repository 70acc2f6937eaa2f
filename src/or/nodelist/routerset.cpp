/*
 * Keeps a set of relays in several parallel indexes and answers whether a given relay belongs to
 * it. routerset_parse sorts the entries of a comma-separated text into nicknames, identity
 * digests, country codes and address rules, and also keeps the accepted texts in list, which
 * serves printing, comparing, counting and merging. Country codes need a second step:
 * routerset_refresh_countries turns them into bits numbered by the loaded GeoIP table, so it has
 * to run again when that table changes. The lookups by descriptor, consensus entry, node and
 * extend info all end in routerset_contains, and the functions that collect or remove nodes build
 * on the node lookup.
 */
#include "or/nodelist/routerset.h"

#include <cstring>

#include "common/binascii.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/history/geoip.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/policy_parse.h"
#include "or/config/nickname.h"
#include "or/circuit/extend_info_st.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"

/* Stored for every name and digest; the maps only answer membership. */
static char present_marker;

// The zeroed allocation leaves countries null and n_countries 0, so no country can match until
// routerset_refresh_countries has run.
routerset_t *routerset_new(void)
{
    auto *set = static_cast<routerset_t *>(mox_calloc(1, sizeof(routerset_t)));
    set->list = smartlist_new();
    set->names = strmap_new();
    set->digests = digestmap_new();
    set->policies = smartlist_new();
    set->country_names = smartlist_new();
    return set;
}

void routerset_free_(routerset_t *set)
{
    if (!set)
        return;
    SMARTLIST_FOREACH(set->list, char *, s, mox_free_(s));
    smartlist_free(set->list);
    SMARTLIST_FOREACH(set->policies, addr_policy_t *, p, addr_policy_free_(p));
    smartlist_free(set->policies);
    SMARTLIST_FOREACH(set->country_names, char *, s, mox_free_(s));
    smartlist_free(set->country_names);
    // The map values all point at the static present_marker, so no function to free values is
    // passed.
    strmap_free(set->names, nullptr);
    digestmap_free(set->digests, nullptr);
    mox_free(set->description);
    mox_free(set->countries);
    mox_free_(set);
}

/* 40 hexadecimal digits, optionally after "$". */
static int is_identity_entry(const char *s)
{
    // The "$" is skipped before counting, so both "$" plus 40 digits and the bare 40 digits pass,
    // in either letter case.
    if (*s == '$')
        ++s;
    return strlen(s) == HEX_DIGEST_LEN && strspn(s, "0123456789ABCDEFabcdef") == HEX_DIGEST_LEN;
}

int routerset_parse(routerset_t *set, const char *text, const char *description)
{
    int r = 0;
    int added_countries = 0;
    smartlist_t *items = smartlist_new();
    smartlist_split_string(items, text, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    SMARTLIST_FOREACH_BEGIN(items, char *, item)
    {
        if (is_identity_entry(item)) {
            char d[DIGEST_LEN];
            const char *hex = item[0] == '$' ? item + 1 : item;
            if (base16_decode(d, sizeof(d), hex, HEX_DIGEST_LEN) == 0) {
                log_debug(LD_CONFIG, "Adding identity %s to %s", item, description);
                digestmap_set(set->digests, d, &present_marker);
                continue;
            }
        } else if (is_legal_nickname(item)) {
            log_debug(LD_CONFIG, "Adding nickname %s to %s", item, description);
            strmap_set_lc(set->names, item, &present_marker);
            continue;
        } else if (strlen(item) >= 4 && item[0] == '{' && item[3] == '}') {
            // The two characters between the braces are kept in lower case, so "{US}" is stored as
            // "us". The set owns this copy, apart from the entry text that goes to list.
            char *country = mox_strndup(item + 1, 2);
            mox_strlower(country);
            log_debug(LD_CONFIG, "Adding country %s to %s", country, description);
            smartlist_add(set->country_names, country);
            added_countries = 1;
            continue;
        } else if (strchr(item, '.') || strchr(item, ':') || strchr(item, '*')) {
            int malformed = 0;
            // Reject is the action handed to the parser because routerset_contains takes a
            // rejected address as a match.
            addr_policy_t *p =
                router_parse_addr_policy_item_from_string(item, ADDR_POLICY_REJECT, &malformed);
            if (p) {
                log_debug(LD_CONFIG, "Adding address %s to %s", item, description);
                smartlist_add(set->policies, p);
                continue;
            }
            // Null without the malformed flag means the entry is skipped but is no error: it
            // leaves the set's list untouched and the return value stays as it was.
            if (!malformed) {
                log_notice(LD_CONFIG,
                           "Entry '%s' in %s is ignored. Using the remainder of "
                           "the list.",
                           item, description);
                mox_free_(item);
                SMARTLIST_DEL_CURRENT(items, item);
                continue;
            }
        }
        log_warn(LD_CONFIG, "Entry '%s' in %s is malformed. Discarding entire list.", item,
                 description);
        // Reached when no branch accepted the entry. The failure is remembered while the loop goes
        // on to the remaining entries, and the text is freed and taken out of items so that it
        // cannot end up in set->list.
        r = -1;
        mox_free_(item);
        SMARTLIST_DEL_CURRENT(items, item);
    }
    SMARTLIST_FOREACH_END(item);
    // Runs over the whole policy list, including rules from earlier calls. It gets the address of
    // the pointer, so do not hold a copy of set->policies across this call.
    policy_expand_unspec(&set->policies);
    // Ownership of the remaining strings passes to set->list; the next line frees only the
    // temporary container, not the strings.
    smartlist_add_all(set->list, items);
    smartlist_free(items);
    // Done once after the loop, when all new codes are in country_names, instead of once per code.
    if (added_countries)
        routerset_refresh_countries(set);
    return r;
}

// Bit positions are country indexes of the current GeoIP table, so the old array is thrown away
// rather than extended. If the IPv4 table is not loaded, n_countries stays 0 and no country
// matches; the codes remain in country_names for a later call.
void routerset_refresh_countries(routerset_t *set)
{
    mox_free(set->countries);
    set->n_countries = 0;
    if (!geoip_is_loaded(AF_INET))
        return;
    set->n_countries = geoip_get_n_countries();
    // Rounds up to whole 32-bit words: 250 countries give (250 + 31) / 32 = 8 words.
    size_t words = ((size_t)set->n_countries + 31) / 32;
    set->countries = static_cast<uint32_t *>(mox_calloc(words, sizeof(uint32_t)));
    SMARTLIST_FOREACH_BEGIN(set->country_names, const char *, country)
    {
        country_t cc = geoip_get_country(country);
        if (cc >= 0) {
            mox_assert(cc < set->n_countries);
            // Country index 40, for example, is bit 8 of word 1. routerset_contains must use the
            // same layout.
            set->countries[cc / 32] |= 1u << (cc % 32);
        } else {
            log_warn(LD_CONFIG, "Country code '%s' is not recognized.", country);
        }
    }
    SMARTLIST_FOREACH_END(country);
}

void routerset_union(routerset_t *target, const routerset_t *source)
{
    mox_assert(target);
    if (!source || !source->list || smartlist_len(source->list) == 0)
        return;
    // Going through text gives target its own strings and rules, with nothing shared with source,
    // and lets routerset_parse fill every index and rebuild the country bits.
    char *s = routerset_to_string(source);
    /* The text came from a parsed set, so every entry reads back. */
    int r = routerset_parse(target, s, "other routerset");
    (void)r;
    mox_free(s);
}

char *routerset_to_string(const routerset_t *set)
{
    if (!set || !set->list)
        return mox_strdup("");
    return smartlist_join_strings(set->list, ",", 0, nullptr);
}

int routerset_is_empty(const routerset_t *set)
{
    return !set || smartlist_len(set->list) == 0;
}

int routerset_equal(const routerset_t *old, const routerset_t *new_)
{
    // Null and an empty set count as equal. These two tests also ensure that both pointers are
    // non-null before the lists are read.
    if (routerset_is_empty(old) && routerset_is_empty(new_))
        return 1;
    if (routerset_is_empty(old) || routerset_is_empty(new_))
        return 0;
    if (smartlist_len(old->list) != smartlist_len(new_->list))
        return 0;
    for (int i = 0; i < smartlist_len(old->list); ++i) {
        // The texts are compared exactly, so "Foo" and "foo" differ here although they name the
        // same nickname in a lookup.
        if (strcmp(smartlist_get_as<const char>(old->list, i),
                   smartlist_get_as<const char>(new_->list, i)))
            return 0;
    }
    return 1;
}

int routerset_len(const routerset_t *set)
{
    // Counts entries as written: "foo,foo" has length 2 although names holds a single key.
    return set ? smartlist_len(set->list) : 0;
}

// set must not be null, unlike for the neighbouring functions. routerset_get_all_nodes relies on
// the answer to choose direct lookups over a walk through all nodes.
int routerset_is_list(const routerset_t *set)
{
    return smartlist_len(set->country_names) == 0 && smartlist_len(set->policies) == 0;
}

int routerset_needs_geoip(const routerset_t *set)
{
    return set && smartlist_len(set->country_names) > 0;
}

int routerset_add_unknown_ccs(routerset_t **setp, int only_if_some_cc_set)
{
    mox_assert(setp);
    if (only_if_some_cc_set) {
        if (!*setp || smartlist_len((*setp)->country_names) == 0)
            return 0;
    }
    // The new set stays in *setp even if neither code gets added below, so the caller may end up
    // owning an empty set.
    if (!*setp)
        *setp = routerset_new();
    routerset_t *set = *setp;
    int added = 0;
    struct {
        const char *code;  /* as stored in the set */
        const char *entry; /* as written in the list */
        const char *geoip; /* as looked up */
    } unknowns[] = {{"??", "{??}", "??"}, {"a1", "{a1}", "A1"}};
    for (const auto &u : unknowns) {
        // A code already present is skipped, which makes repeated calls harmless: the second one
        // adds nothing and returns 0.
        if (smartlist_contains_string_case(set->country_names, u.code))
            continue;
        // A code the table does not know would only make routerset_refresh_countries warn about
        // it.
        if (geoip_get_country(u.geoip) < 0)
            continue;
        smartlist_add(set->country_names, mox_strdup(u.code));
        // The entry also goes to list, so that printing, comparing and merging the set include it.
        smartlist_add(set->list, mox_strdup(u.entry));
        added = 1;
    }
    if (added)
        routerset_refresh_countries(set);
    return added;
}

// Tests run from names and digests through addresses to countries, and the first hit decides the
// result: a relay matched by both nickname and country reports ROUTERSET_MATCH_NAME.
int routerset_contains(const routerset_t *set, const mox_addr_t *addr, uint16_t orport,
                       const char *nickname, const char *id_digest, int country)
{
    if (!set || !set->list)
        return ROUTERSET_NO_MATCH;
    if (nickname && strmap_get_lc(set->names, nickname))
        return ROUTERSET_MATCH_NAME;
    if (id_digest && digestmap_get(set->digests, id_digest))
        return ROUTERSET_MATCH_NAME;
    // Only a definite rejection is a match; any other policy answer falls through to the country
    // test.
    if (addr &&
        compare_mox_addr_to_addr_policy(addr, orport, set->policies) == ADDR_POLICY_REJECTED)
        return ROUTERSET_MATCH_ADDRESS;
    if (set->countries) {
        if (country < 0 && addr)
            country = geoip_get_country_by_addr(addr);
        // The upper bound matters because the index may come from a table with more countries than
        // when the bits were built; such an index would read past the array.
        if (country >= 0 && country < set->n_countries &&
            (set->countries[country / 32] & (1u << (country % 32))))
            return ROUTERSET_MATCH_COUNTRY;
    }
    return ROUTERSET_NO_MATCH;
}

int routerset_contains_router(const routerset_t *set, const routerinfo_t *ri, int country)
{
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, ri->addr);
    return routerset_contains(set, &addr, ri->or_port, ri->nickname, ri->cache_info.identity_digest,
                              country);
}

int routerset_contains_routerstatus(const routerset_t *set, const routerstatus_t *rs, int country)
{
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, rs->addr);
    return routerset_contains(set, &addr, rs->or_port, rs->nickname, rs->identity_digest, country);
}

int routerset_contains_node(const routerset_t *set, const node_t *node)
{
    if (!node)
        return ROUTERSET_NO_MATCH;
    if (node->rs)
        return routerset_contains_routerstatus(set, node->rs, node->country);
    if (node->ri)
        return routerset_contains_router(set, node->ri, node->country);
    return ROUTERSET_NO_MATCH;
}

void routerset_get_all_nodes(smartlist_t *out, const routerset_t *set,
                             const routerset_t *excludeset, int running_only)
{
    mox_assert(out);
    if (!set || !set->list)
        return;
    if (routerset_is_list(set)) {
        /* Every entry names one relay: look each up rather than walk every node. */
        for (const char *name : smartlist_items<const char>(set->list)) {
            const node_t *node = node_get_by_nickname(name, 1);
            if (!node || (running_only && !node->is_running))
                continue;
            // A null excludeset excludes nothing, since routerset_contains answers
            // ROUTERSET_NO_MATCH for a null set.
            if (!routerset_contains_node(excludeset, node))
                smartlist_add(out, const_cast<node_t *>(node));
        }
        return;
    }
    // A country or an address pattern can match any number of relays, so every known node has to
    // be tested.
    for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list())) {
        if (running_only && !node->is_running)
            continue;
        if (routerset_contains_node(set, node) && !routerset_contains_node(excludeset, node))
            smartlist_add(out, const_cast<node_t *>(node));
    }
}

void routerset_subtract_nodes(smartlist_t *list, const routerset_t *set)
{
    mox_assert(list);
    if (!set)
        return;
    SMARTLIST_FOREACH_BEGIN(list, const node_t *, node)
    {
        // Only the pointer leaves the list; the node itself is not freed.
        if (routerset_contains_node(set, node))
            SMARTLIST_DEL_CURRENT(list, node);
    }
    SMARTLIST_FOREACH_END(node);
}

int routerset_contains_extendinfo(const routerset_t *set, const extend_info_t *ei)
{
    // No country is at hand here, so -1 makes routerset_contains look it up from the address if
    // the set has country bits.
    return routerset_contains(set, &ei->addr, ei->port, ei->nickname, ei->identity_digest, -1);
}
