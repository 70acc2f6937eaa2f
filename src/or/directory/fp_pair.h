/* A hash map keyed by an (authority identity, signing-key digest) pair: which certificates are
 * wanted or already being fetched by "fp-sk/" request. The map owns its entries and key copies,
 * never the values. */
#ifndef MOX_OR_DIRECTORY_FP_PAIR_H
#define MOX_OR_DIRECTORY_FP_PAIR_H

#include "or/nodelist/dir_resource.h"

struct fp_pair_map_t;
struct fp_pair_map_entry_t;

/* An iterator names the link that holds the current entry; null is the end. */
typedef fp_pair_map_entry_t *fp_pair_map_iter_t;

/* Caller frees with fp_pair_map_free. No bucket array is made until the first set. */
fp_pair_map_t *fp_pair_map_new(void);
/* Stores val (non-null; not owned) under a copy of key. Returns the value it replaced, or
 * null when the key was new. */
void *fp_pair_map_set(fp_pair_map_t *map, const fp_pair_t *key, void *val);
/* The same with the two 20-byte digests given apart. */
void *fp_pair_map_set_by_digests(fp_pair_map_t *map, const char *first, const char *second,
                                 void *val);
/* Borrowed: the value under key, or null. */
void *fp_pair_map_get(const fp_pair_map_t *map, const fp_pair_t *key);
void *fp_pair_map_get_by_digests(const fp_pair_map_t *map, const char *first, const char *second);
/* Removes the entry; returns its value (the caller's again), or null when absent. */
void *fp_pair_map_remove(fp_pair_map_t *map, const fp_pair_t *key);
/* Calls free_val (when not null) on every value and frees the map; null is a no-op. */
void fp_pair_map_free_(fp_pair_map_t *map, void (*free_val)(void *));
#define fp_pair_map_free(map, free_val)                                                            \
    do {                                                                                           \
        fp_pair_map_free_((map), (free_val));                                                      \
        (map) = nullptr;                                                                           \
    } while (0)
int fp_pair_map_isempty(const fp_pair_map_t *map);
int fp_pair_map_size(const fp_pair_map_t *map);
/* Asserts that the table is consistent. */
void fp_pair_map_assert_ok(const fp_pair_map_t *map);

/* Iteration in table order. The iterator is valid until the map changes other than through
 * fp_pair_map_iter_next_rmv. */
fp_pair_map_iter_t *fp_pair_map_iter_init(fp_pair_map_t *map);
fp_pair_map_iter_t *fp_pair_map_iter_next(fp_pair_map_t *map, fp_pair_map_iter_t *iter);
/* Removes and frees the current entry (not its value) and moves on. */
fp_pair_map_iter_t *fp_pair_map_iter_next_rmv(fp_pair_map_t *map, fp_pair_map_iter_t *iter);
/* Copies the current key to *key_out and gives the value (borrowed) in *val_out; either may be
 * null. */
void fp_pair_map_iter_get(fp_pair_map_iter_t *iter, fp_pair_t *key_out, void **val_out);
/* Non-zero at the end. */
int fp_pair_map_iter_done(fp_pair_map_iter_t *iter);

#endif
