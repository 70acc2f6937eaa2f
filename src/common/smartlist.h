/* The growable list of untyped pointers, with sorting, searching, a position-aware min-heap, string
 * splitting and joining, and order statistics over plain arrays. */
#ifndef MOX_COMMON_SMARTLIST_H
#define MOX_COMMON_SMARTLIST_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <cstdarg>

#include "common/util.h"

/* Slots 0 .. num_used-1 are in use; every slot from num_used up to capacity is null. The list owns
 * the array, never the elements. */
struct smartlist_t {
    void **list;
    int num_used;
    int capacity;
};

/* The largest number of slots whose array size still fits a 32-bit size. */
#define SMARTLIST_MAX_CAPACITY ((int)((1u << 30) - 1))

/* Caller frees with smartlist_free. */
smartlist_t *smartlist_new(void);
/* Frees the array and the record, not the elements. Null is a no-op. */
void smartlist_free_(smartlist_t *sl);
#define smartlist_free(sl)                                                                         \
    do {                                                                                           \
        smartlist_free_(sl);                                                                       \
        (sl) = nullptr;                                                                            \
    } while (0)
void smartlist_clear(smartlist_t *sl);
void smartlist_ensure_capacity(smartlist_t *sl, size_t size);
void smartlist_add(smartlist_t *sl, void *element);
void smartlist_add_all(smartlist_t *s1, const smartlist_t *s2);
/* Inserting at smartlist_len(sl) appends. */
void smartlist_insert(smartlist_t *sl, int idx, void *val);

/* Moves the last element into idx: constant time, order not kept. */
void smartlist_del(smartlist_t *sl, int idx);
void smartlist_del_keeporder(smartlist_t *sl, int idx);
/* Removes every occurrence of the pointer; null does nothing. */
void smartlist_remove(smartlist_t *sl, const void *element);
/* Removes and frees every string equal to element. */
void smartlist_string_remove(smartlist_t *sl, const char *element);
/* The removed last element, or null on an empty list; the caller owns it as before. */
void *smartlist_pop_last(smartlist_t *sl);
void smartlist_reverse(smartlist_t *sl);
void smartlist_intersect(smartlist_t *sl1, const smartlist_t *sl2);
void smartlist_subtract(smartlist_t *sl1, const smartlist_t *sl2);

int smartlist_contains(const smartlist_t *sl, const void *element);
/* Index of the first equal pointer, or -1. A null list counts as empty. */
int smartlist_pos(const smartlist_t *sl, const void *element);
int smartlist_contains_string(const smartlist_t *sl, const char *element);
int smartlist_string_pos(const smartlist_t *sl, const char *element);
int smartlist_contains_string_case(const smartlist_t *sl, const char *element);
int smartlist_contains_int_as_string(const smartlist_t *sl, int num);
/* Compares the first 20 bytes of each element in constant time. */
int smartlist_contains_digest(const smartlist_t *sl, const char *element);
int smartlist_strings_eq(const smartlist_t *sl1, const smartlist_t *sl2);
int smartlist_ints_eq(const smartlist_t *sl1, const smartlist_t *sl2);
int smartlist_overlap(const smartlist_t *sl1, const smartlist_t *sl2);

/* Slot comparison: receives pointers to two slots. */
typedef int (*smartlist_slot_cmp_fn)(const void **a, const void **b);

void smartlist_sort(smartlist_t *sl, smartlist_slot_cmp_fn compare);
void smartlist_sort_strings(smartlist_t *sl);
void smartlist_sort_digests(smartlist_t *sl);
void smartlist_sort_digests256(smartlist_t *sl);
void smartlist_sort_pointers(smartlist_t *sl);

/* Index of the match, or the slot where key would keep the order (0 .. len); *found_out says
 * which. compare(key, slot) returns <0, 0 or >0. */
int smartlist_bsearch_idx(const smartlist_t *sl, const void *key,
                          int (*compare)(const void *key, const void **member), int *found_out);
/* Borrowed: the matching element, or null. */
void *smartlist_bsearch(const smartlist_t *sl, const void *key,
                        int (*compare)(const void *key, const void **member));

/* On a sorted list, drops each element equal to its predecessor; free_fn (if non-null) gets each
 * dropped element. */
void smartlist_uniq(smartlist_t *sl, smartlist_slot_cmp_fn compare, void (*free_fn)(void *elt));
void smartlist_uniq_strings(smartlist_t *sl);
void smartlist_uniq_digests(smartlist_t *sl);
void smartlist_uniq_digests256(smartlist_t *sl);

/* Borrowed: an element of the longest run of equal elements (the last such run on a tie), or
 * null when empty; *count_out (if non-null) gets the run length. */
void *smartlist_get_most_frequent_(const smartlist_t *sl, smartlist_slot_cmp_fn compare,
                                   int *count_out);
const char *smartlist_get_most_frequent_string(smartlist_t *sl);
const char *smartlist_get_most_frequent_string_(smartlist_t *sl, int *count_out);
const uint8_t *smartlist_get_most_frequent_digest256(smartlist_t *sl);

#define SPLIT_TRIM_SPACE 0x01
#define SPLIT_SKIP_EMPTY 0x02
#define SPLIT_DELETE_SPACES 0x04

/* Appends new strings (the list's user frees them); returns how many were appended. sep null
 * splits at runs of spaces and tabs; max > 0 bounds the number of pieces. */
int smartlist_split_string(smartlist_t *sl, const char *str, const char *sep, int flags, int max);
/* Caller frees. *len_out (if non-null) gets the length without the NUL. */
char *smartlist_join_strings(const smartlist_t *sl, const char *join, int terminate,
                             size_t *len_out);
/* Caller frees. */
char *smartlist_join_strings2(const smartlist_t *sl, const char *join, size_t join_len,
                              int terminate, size_t *len_out);

/* Heap on a smartlist: compare receives the items themselves; each item keeps its slot in the
 * int at idx_field_offset (-1 once it is out of the heap). */
typedef int (*smartlist_item_cmp_fn)(const void *a, const void *b);
void smartlist_pqueue_add(smartlist_t *sl, smartlist_item_cmp_fn compare,
                          ptrdiff_t idx_field_offset, void *item);
/* The least item; the list must not be empty. */
void *smartlist_pqueue_pop(smartlist_t *sl, smartlist_item_cmp_fn compare,
                           ptrdiff_t idx_field_offset);
void smartlist_pqueue_remove(smartlist_t *sl, smartlist_item_cmp_fn compare,
                             ptrdiff_t idx_field_offset, void *item);
void smartlist_pqueue_assert_ok(smartlist_t *sl, smartlist_item_cmp_fn compare,
                                ptrdiff_t idx_field_offset);

/* Sort the array ascending in place and return element nth (0 <= nth < n_elements). */
int find_nth_int(int *array, int n_elements, int nth);
time_t find_nth_time(time_t *array, int n_elements, int nth);
double find_nth_double(double *array, int n_elements, int nth);
int32_t find_nth_int32(int32_t *array, int n_elements, int nth);
uint32_t find_nth_uint32(uint32_t *array, int n_elements, int nth);
long find_nth_long(long *array, int n_elements, int nth);
static inline int median_int(int *array, int n_elements)
{
    return find_nth_int(array, n_elements, (n_elements - 1) / 2);
}
static inline time_t median_time(time_t *array, int n_elements)
{
    return find_nth_time(array, n_elements, (n_elements - 1) / 2);
}
static inline double median_double(double *array, int n_elements)
{
    return find_nth_double(array, n_elements, (n_elements - 1) / 2);
}
static inline uint32_t median_uint32(uint32_t *array, int n_elements)
{
    return find_nth_uint32(array, n_elements, (n_elements - 1) / 2);
}
static inline int32_t median_int32(int32_t *array, int n_elements)
{
    return find_nth_int32(array, n_elements, (n_elements - 1) / 2);
}
static inline long median_long(long *array, int n_elements)
{
    return find_nth_long(array, n_elements, (n_elements - 1) / 2);
}

/* Accessors. raw_assert rather than mox_assert: the logging module itself keeps lists. */
static inline int smartlist_len(const smartlist_t *sl)
{
    raw_assert(sl);
    return sl->num_used;
}
/* Borrowed. */
static inline void *smartlist_get(const smartlist_t *sl, int idx)
{
    raw_assert(sl);
    raw_assert(idx >= 0);
    raw_assert(sl->num_used > idx);
    return sl->list[idx];
}
static inline void smartlist_set(smartlist_t *sl, int idx, void *val)
{
    raw_assert(sl);
    raw_assert(idx >= 0);
    raw_assert(sl->num_used > idx);
    sl->list[idx] = val;
}
static inline void smartlist_swap(smartlist_t *sl, int idx1, int idx2)
{
    raw_assert(sl);
    raw_assert(idx1 >= 0 && idx1 < sl->num_used);
    raw_assert(idx2 >= 0 && idx2 < sl->num_used);
    if (idx1 != idx2) {
        void *elt = sl->list[idx1];
        sl->list[idx1] = sl->list[idx2];
        sl->list[idx2] = elt;
    }
}

/* Typed access, so that call sites need no casts. T may be const-qualified. */
template <typename T> static inline T *smartlist_get_as(const smartlist_t *sl, int idx)
{
    return static_cast<T *>(smartlist_get(sl, idx));
}
template <typename T> static inline T *smartlist_pop_last_as(smartlist_t *sl)
{
    return static_cast<T *>(smartlist_pop_last(sl));
}
template <typename T>
static inline T *smartlist_bsearch_as(const smartlist_t *sl, const void *key,
                                      int (*compare)(const void *key, const void **member))
{
    return static_cast<T *>(smartlist_bsearch(sl, key, compare));
}
template <typename T>
static inline T *smartlist_pqueue_pop_as(smartlist_t *sl, smartlist_item_cmp_fn compare,
                                         ptrdiff_t idx_field_offset)
{
    return static_cast<T *>(smartlist_pqueue_pop(sl, compare, idx_field_offset));
}

/* Turns a typed comparison of two elements into the slot comparison smartlist_sort and
 * smartlist_uniq expect: smartlist_sort(sl, smartlist_slot_cmp<foo_t, compare_foos>). */
template <typename T, int (*Cmp)(const T *, const T *)>
static int smartlist_slot_cmp(const void **a, const void **b)
{
    return Cmp(static_cast<const T *>(*a), static_cast<const T *>(*b));
}
/* The same for the heap, which compares items directly. */
template <typename T, int (*Cmp)(const T *, const T *)>
static int smartlist_item_cmp(const void *a, const void *b)
{
    return Cmp(static_cast<const T *>(a), static_cast<const T *>(b));
}
/* The same for binary search: compare(key, element). */
template <typename K, typename T, int (*Cmp)(const K *, const T *)>
static int smartlist_key_cmp(const void *key, const void **member)
{
    return Cmp(static_cast<const K *>(key), static_cast<const T *>(*member));
}

/* A typed view for range-for: for (foo_t *f : smartlist_items<foo_t>(sl)). The list must not
 * change length while the loop runs; use SMARTLIST_FOREACH_BEGIN to delete during a walk. */
template <typename T> struct smartlist_items {
    const smartlist_t *sl_;
    explicit smartlist_items(const smartlist_t *sl) : sl_(sl) {}
    struct iterator {
        void *const *p_;
        T *operator*() const { return static_cast<T *>(*p_); }
        iterator &operator++()
        {
            ++p_;
            return *this;
        }
        bool operator!=(const iterator &o) const { return p_ != o.p_; }
    };
    iterator begin() const { return iterator{sl_->list}; }
    iterator end() const { return iterator{sl_->list + smartlist_len(sl_)}; }
};

/* Walks sl binding var (of type type) to each element in turn:
 *   SMARTLIST_FOREACH_BEGIN(sl, char *, cp) {
 *       ...
 *   } SMARTLIST_FOREACH_END(cp);
 * Inside the body, var##_sl_idx is the index; SMARTLIST_DEL_CURRENT and
 * SMARTLIST_REPLACE_CURRENT may change the list under the walk. */
#define SMARTLIST_FOREACH_BEGIN(sl, type, var)                                                     \
    do {                                                                                           \
        int var##_sl_idx, var##_sl_len = smartlist_len(sl);                                        \
        type var;                                                                                  \
        for (var##_sl_idx = 0; var##_sl_idx < var##_sl_len; ++var##_sl_idx) {                      \
            var = static_cast<type>((sl)->list[var##_sl_idx]);

#define SMARTLIST_FOREACH_END(var)                                                                 \
    var = nullptr;                                                                                 \
    (void)var;                                                                                     \
    (void)var##_sl_idx;                                                                            \
    }                                                                                              \
    }                                                                                              \
    while (0)

#define SMARTLIST_FOREACH(sl, type, var, cmd)                                                      \
    SMARTLIST_FOREACH_BEGIN(sl, type, var)                                                         \
    {                                                                                              \
        cmd;                                                                                       \
    }                                                                                              \
    SMARTLIST_FOREACH_END(var)

/* Walks from the last element to the first; ends with SMARTLIST_FOREACH_END. */
#define SMARTLIST_FOREACH_REVERSE_BEGIN(sl, type, var)                                             \
    do {                                                                                           \
        int var##_sl_idx, var##_sl_len = smartlist_len(sl);                                        \
        type var;                                                                                  \
        for (var##_sl_idx = var##_sl_len - 1; var##_sl_idx >= 0; --var##_sl_idx) {                 \
            var = static_cast<type>((sl)->list[var##_sl_idx]);

/* Deletes the current element of a forward walk; the element moved into its place is visited
 * next. */
#define SMARTLIST_DEL_CURRENT(sl, var)                                                             \
    do {                                                                                           \
        smartlist_del(sl, var##_sl_idx);                                                           \
        --var##_sl_idx;                                                                            \
        --var##_sl_len;                                                                            \
    } while (0)

#define SMARTLIST_DEL_CURRENT_KEEPORDER(sl, var)                                                   \
    do {                                                                                           \
        smartlist_del_keeporder(sl, var##_sl_idx);                                                 \
        --var##_sl_idx;                                                                            \
        --var##_sl_len;                                                                            \
    } while (0)

#define SMARTLIST_REPLACE_CURRENT(sl, var, val)                                                    \
    do {                                                                                           \
        smartlist_set(sl, var##_sl_idx, val);                                                      \
    } while (0)

#endif
