/* The resource names of directory requests: "+"-joined lists of digests, as the client builds
 * them and the server splits them. */
#ifndef MOX_OR_NODELIST_DIR_RESOURCE_H
#define MOX_OR_NODELIST_DIR_RESOURCE_H

#include "or/or.h"

struct smartlist_t;

/* Flags of dir_split_resource_into_fingerprints. */
#define SPLIT_DECODE_HEX 1    /* decode each item from hex */
#define SPLIT_DECODE_BASE64 2 /* decode each item from base64; items are joined by "-" */
#define SPLIT_DIGEST256 4     /* items are 32-byte digests */
#define SPLIT_SORT_UNIQ 8     /* sort the items and drop duplicates */

/* An authority identity and a signing-key digest, as one "fp-sk/" item names them. */
struct fp_pair_t {
    char first[DIGEST_LEN];
    char second[DIGEST_LEN];
};

static_assert(sizeof(fp_pair_t) == 2 * DIGEST_LEN, "a pair is hashed and compared as 40 bytes");

/* Sort orders for smartlist_sort: strings by strcmp; fp_pair_t records by first, then second,
 * as bytes. */
int compare_strs_(const void **a, const void **b);
int compare_pairs_(const void **a, const void **b);

/* Splits a "+"-joined (with SPLIT_DECODE_BASE64 "-"-joined) list, an optional ".z" cut off,
 * and appends the items to fp_out (the list owns them: strings, or 20- or 32-byte buffers when
 * decoded). *compressed_out (may be null) says whether ".z" ended it. Items that do not decode
 * are dropped. 0. */
int dir_split_resource_into_fingerprints(const char *resource, smartlist_t *fp_out,
                                         int *compressed_out, int flags);
/* Splits "+"-joined items "HEX40-HEX40" (an optional ".z" cut off) into new fp_pair_t records
 * appended to pairs_out (the list owns them), sorted, without duplicates. 0. */
int dir_split_resource_into_fingerprint_pairs(const char *res, smartlist_t *pairs_out);

#endif
