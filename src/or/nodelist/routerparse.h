/* Router descriptors and extra-info documents: their grammar, the parse of one document into a
 * record, and the splitting of a text (a directory answer or a cache file) into documents. */
#ifndef MOX_OR_NODELIST_ROUTERPARSE_H
#define MOX_OR_NODELIST_ROUTERPARSE_H

#include <cstdint>

#include "common/address.h"
#include "common/util.h"
#include "or/nodelist/parsecommon.h"
#include "or/or.h"

struct digestmap_t;
struct smartlist_t;

/* The rules of a router descriptor; the policy-item parser reads single rules with them. */
extern const token_rule_t routerdesc_token_table[];
/* The rules of an extra-info document. */
extern const token_rule_t extrainfo_token_table[];

/* One descriptor from s to end (to the NUL when end is null). allow_annotations: the text may
 * begin with "@" lines (a cache file); prepend_annotations: annotation lines to read before the
 * text (a download the caller labels); not both. cache_copy: keep the annotations and the text
 * in cache_info. *can_dl_again_out (when given) is 1 when everything the descriptor's digest
 * covers checked out, so another copy of that digest may still be good. Caller frees with
 * routerinfo_free; null after a warning. */
routerinfo_t *router_parse_entry_from_string(const char *s, const char *end, int cache_copy,
                                             int allow_annotations, const char *prepend_annotations,
                                             int *can_dl_again_out);
/* One extra-info document. routermap (may be null) maps identity digests to routerinfo_t and
 * gives the key for the signature check; without it the signature waits in pending_sig. Caller
 * frees with extrainfo_free; null after a warning. */
extrainfo_t *extrainfo_parse_entry_from_string(const char *s, const char *end, int cache_copy,
                                               const digestmap_t *routermap, int *can_dl_again_out);
/* Splits the text at *s (to eos, or its NUL) into documents of one kind (extra-info documents
 * when want_extrainfo) and appends each record that parses to dest; records get saved_location
 * and their offset unless it is SAVED_NOWHERE. The digests of documents that can never parse are
 * appended to invalid_digests_out (when given; new 20-byte copies). *s ends after the last
 * document examined. Always 0. */
int router_parse_list_from_string(const char **s, const char *eos, smartlist_t *dest,
                                  saved_location_t saved_location, int want_extrainfo,
                                  int allow_annotations, const char *prepend_annotations,
                                  smartlist_t *invalid_digests_out);
/* Whether s is an IPv6 address with a /128 mask and one port: true with them. */
bool ipv6_orport_from_string(const char *s, mox_addr_t *addr_out, uint16_t *port_out);
/* 1 with the address and port of the first token of list whose first argument is an IPv6
 * address with a /128 mask and one port; 0 when there is none. */
int find_single_ipv6_orport(const smartlist_t *list, mox_addr_t *addr_out, uint16_t *port_out);
/* The same over the tokens with the keyword among tokens, without making their list. */
int find_single_ipv6_orport_by_keyword(const smartlist_t *tokens, directory_keyword keyword,
                                       mox_addr_t *addr_out, uint16_t *port_out);

#endif
