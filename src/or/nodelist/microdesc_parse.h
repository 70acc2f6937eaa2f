/* Microdescriptors: the grammar, the splitting of a batch (a download, a cache file or its
 * journal) into microdescriptors, and the digest that names each of them. */
#ifndef MOX_OR_NODELIST_MICRODESC_PARSE_H
#define MOX_OR_NODELIST_MICRODESC_PARSE_H

#include "common/util.h"
#include "or/or.h"

struct smartlist_t;

/* Parses every microdescriptor from s to eos (to the NUL when eos is null): a new list of the
 * microdesc_t that parsed, in order (caller frees the list and each record with
 * microdesc_free). allow_annotations permits "@" lines before each one. where goes into each
 * record; with SAVED_IN_CACHE the bodies point into the caller's text, which must outlive them.
 * The 32-byte digest of every rejected one is appended to invalid_digests_out (when given; new
 * copies). */
smartlist_t *microdescs_parse_from_string(const char *s, const char *eos, int allow_annotations,
                                          saved_location_t where, smartlist_t *invalid_digests_out);

#ifdef MICRODESC_PARSE_PRIVATE
/* 1 (the default): the common form is read in place; 0: everything goes through the
 * tokenizer, so that tests can hold the two readings side by side. */
extern int microdesc_parse_in_place;
#endif

#endif
