/*
 * Keeps pointers in one array that doubles as it fills, and builds sets, sorted lists, string
 * lists and a binary heap on top of it. Appending and inserting reserve room through
 * smartlist_ensure_capacity, and removals write null into the slot they vacate, so unused slots
 * stay null. Binary search, duplicate removal and the most-frequent search rely on order: the list
 * must first be sorted with a matching comparison. A list used as a heap should be changed only
 * through the pqueue functions, because the others do not update the slot number stored in each
 * item. Nothing here takes a lock, so callers that share a list between threads must serialize
 * access.
 */
#include "common/smartlist.h"
#include "common/di_ops.h"
#include "common/util.h"
#include "common/util_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

/* The name the assertion texts use. */
#define MAX_CAPACITY SMARTLIST_MAX_CAPACITY

// Byte counts for the digest functions. Elements carry no length of their own, so each must point
// to at least this many readable bytes.
static constexpr size_t SL_DIGEST_LEN = 20;
static constexpr size_t SL_DIGEST256_LEN = 32;

smartlist_t *smartlist_new(void)
{
    smartlist_t *sl = static_cast<smartlist_t *>(mox_malloc(sizeof(smartlist_t)));
    sl->num_used = 0;
    sl->capacity = 16;
    // Zeroed allocation sets up the rule that unused slots are null.
    sl->list = static_cast<void **>(mox_calloc(sizeof(void *), sl->capacity));
    return sl;
}

void smartlist_free_(smartlist_t *sl)
{
    if (!sl)
        return;
    mox_free(sl->list);
    mox_free_(sl);
}

// Empties the list but keeps its capacity, so refilling needs no new allocation. The elements are
// not freed. Clearing the used slots is enough, since those beyond them are null already.
void smartlist_clear(smartlist_t *sl)
{
    mox_assert(sl);
    memset(sl->list, 0, sizeof(void *) * sl->num_used);
    sl->num_used = 0;
}

// Makes room for size slots in total, not size more. Capacity doubles until it suffices: from 16,
// a request for 17 gives 32 and a request for 100 gives 128. The array may move, so pointers into
// sl->list do not survive a call that grows it.
void smartlist_ensure_capacity(smartlist_t *sl, size_t size)
{
    mox_assert(size <= MAX_CAPACITY);
    if (size > (size_t)sl->capacity) {
        size_t higher = (size_t)sl->capacity;
        // Above half the maximum, one more doubling could overshoot the limit, so the capacity
        // goes straight to the maximum.
        if (size > MAX_CAPACITY / 2) {
            higher = MAX_CAPACITY;
        } else {
            while (size > higher)
                higher *= 2;
        }
        sl->list = static_cast<void **>(mox_reallocarray(sl->list, sizeof(void *), higher));
        // Reallocation leaves the added tail uninitialized; it is zeroed to keep unused slots
        // null. This must run before capacity is updated, since the old value marks where the tail
        // begins.
        memset(sl->list + sl->capacity, 0, sizeof(void *) * (higher - sl->capacity));
        sl->capacity = (int)higher;
    }
}

void smartlist_add(smartlist_t *sl, void *element)
{
    mox_assert(sl);
    smartlist_ensure_capacity(sl, ((size_t)sl->num_used) + 1);
    sl->list[sl->num_used++] = element;
}

// Copies the pointers only, so afterwards both lists refer to the same elements and just one of
// them may free them. The new size is worked out before anything changes, and s2->list is read
// after the growth, so appending a list to itself also works.
void smartlist_add_all(smartlist_t *s1, const smartlist_t *s2)
{
    mox_assert(s1);
    mox_assert(s2);
    size_t new_size = (size_t)s1->num_used + (size_t)s2->num_used;
    mox_assert(new_size >= (size_t)s1->num_used);
    smartlist_ensure_capacity(s1, new_size);
    if (s2->num_used)
        memcpy(s1->list + s1->num_used, s2->list, s2->num_used * sizeof(void *));
    s1->num_used = (int)new_size;
}

void smartlist_insert(smartlist_t *sl, int idx, void *val)
{
    mox_assert(sl);
    mox_assert(idx >= 0);
    mox_assert(idx <= sl->num_used);
    if (idx == sl->num_used) {
        smartlist_add(sl, val);
        return;
    }
    smartlist_ensure_capacity(sl, ((size_t)sl->num_used) + 1);
    // The source and destination overlap, hence memmove. Inserting at 1 in [a, b, c] shifts b and
    // c to slots 2 and 3 and leaves slot 1 free for val.
    memmove(sl->list + idx + 1, sl->list + idx, sizeof(void *) * (sl->num_used - idx));
    sl->num_used++;
    sl->list[idx] = val;
}

void smartlist_del(smartlist_t *sl, int idx)
{
    mox_assert(sl);
    mox_assert(idx >= 0);
    mox_assert(idx < sl->num_used);
    // Deleting slot 1 of [a, b, c, d] gives [a, d, c]. When idx is the last slot, it is assigned
    // to itself and then cleared by the next line.
    sl->list[idx] = sl->list[--sl->num_used];
    sl->list[sl->num_used] = nullptr;
}

void smartlist_del_keeporder(smartlist_t *sl, int idx)
{
    mox_assert(sl);
    mox_assert(idx >= 0);
    mox_assert(idx < sl->num_used);
    // With the count already lowered, num_used - idx is the number of elements after idx: deleting
    // slot 1 of 5 moves 3 pointers. For the last slot that number is zero and nothing moves.
    --sl->num_used;
    if (idx < sl->num_used)
        memmove(sl->list + idx, sl->list + idx + 1, sizeof(void *) * (sl->num_used - idx));
    sl->list[sl->num_used] = nullptr;
}

// Matches by address, not content, and fills each gap with the last element, so order is not kept.
// The removed element is not freed.
void smartlist_remove(smartlist_t *sl, const void *element)
{
    mox_assert(sl);
    if (element == nullptr)
        return;
    for (int i = 0; i < sl->num_used; i++) {
        if (sl->list[i] == element) {
            sl->list[i] = sl->list[--sl->num_used];
            sl->list[sl->num_used] = nullptr;
            i--; /* the element moved in must be looked at too */
        }
    }
}

// The argument must not be one of the list's own strings: a match is freed, while the walk goes on
// comparing against element. Order is not kept.
void smartlist_string_remove(smartlist_t *sl, const char *element)
{
    mox_assert(sl);
    mox_assert(element);
    for (int i = 0; i < sl->num_used; ++i) {
        if (!strcmp(element, static_cast<const char *>(sl->list[i]))) {
            mox_free_(sl->list[i]);
            sl->list[i] = sl->list[--sl->num_used];
            sl->list[sl->num_used] = nullptr;
            // Step back so that the string just moved into this slot is compared too.
            i--;
        }
    }
}

void *smartlist_pop_last(smartlist_t *sl)
{
    mox_assert(sl);
    if (sl->num_used) {
        void *result = sl->list[--sl->num_used];
        sl->list[sl->num_used] = nullptr;
        return result;
    }
    return nullptr;
}

void smartlist_reverse(smartlist_t *sl)
{
    mox_assert(sl);
    for (int i = 0, j = sl->num_used - 1; i < j; ++i, --j) {
        void *tmp = sl->list[i];
        sl->list[i] = sl->list[j];
        sl->list[j] = tmp;
    }
}

// Keeps in sl1 the pointers also present in sl2, by address. Each element costs a linear search of
// sl2, gaps are filled from the end so order is lost, and dropped elements are not freed.
void smartlist_intersect(smartlist_t *sl1, const smartlist_t *sl2)
{
    mox_assert(sl1);
    mox_assert(sl2);
    for (int i = 0; i < sl1->num_used; i++) {
        if (!smartlist_contains(sl2, sl1->list[i])) {
            sl1->list[i] = sl1->list[--sl1->num_used];
            sl1->list[sl1->num_used] = nullptr;
            i--;
        }
    }
}

// Removes every occurrence of each pointer in sl2, at the cost of one full walk of sl1 apiece.
// Null entries in sl2 have no effect because smartlist_remove ignores them.
void smartlist_subtract(smartlist_t *sl1, const smartlist_t *sl2)
{
    mox_assert(sl1);
    mox_assert(sl2);
    for (int i = 0; i < sl2->num_used; i++)
        smartlist_remove(sl1, sl2->list[i]);
}

int smartlist_contains(const smartlist_t *sl, const void *element)
{
    return smartlist_pos(sl, element) >= 0;
}

int smartlist_pos(const smartlist_t *sl, const void *element)
{
    if (!sl)
        return -1;
    for (int i = 0; i < sl->num_used; i++)
        if (sl->list[i] == element)
            return i;
    return -1;
}

// Compares content, case-sensitively. Every element examined must be a non-null string; only the
// list itself may be null.
int smartlist_string_pos(const smartlist_t *sl, const char *element)
{
    if (!sl)
        return -1;
    for (int i = 0; i < sl->num_used; i++)
        if (strcmp(static_cast<const char *>(sl->list[i]), element) == 0)
            return i;
    return -1;
}

int smartlist_contains_string(const smartlist_t *sl, const char *element)
{
    return smartlist_string_pos(sl, element) >= 0;
}

/* ASCII case only: the locale must never decide what a keyword matches. */
static int ascii_strcasecmp(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        const int ca = MOX_TOLOWER(*a), cb = MOX_TOLOWER(*b);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        // Both characters are equal here, so testing one for the terminator covers both strings.
        if (!ca)
            return 0;
    }
}

int smartlist_contains_string_case(const smartlist_t *sl, const char *element)
{
    if (!sl)
        return 0;
    for (int i = 0; i < sl->num_used; i++)
        if (ascii_strcasecmp(static_cast<const char *>(sl->list[i]), element) == 0)
            return 1;
    return 0;
}

// Matches the plain decimal form exactly: 7 finds "7" but not "07" or "+7".
int smartlist_contains_int_as_string(const smartlist_t *sl, int num)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%d", num);
    return smartlist_contains_string(sl, buf);
}

// Elements are raw bytes rather than strings, so a zero byte does not end the comparison.
int smartlist_contains_digest(const smartlist_t *sl, const char *element)
{
    if (!sl)
        return 0;
    for (int i = 0; i < sl->num_used; i++)
        if (mox_memeq(sl->list[i], element, SL_DIGEST_LEN))
            return 1;
    return 0;
}

// Compares position by position, so the same strings in another order are unequal. Two null lists
// are equal, but a null list differs from an empty one.
int smartlist_strings_eq(const smartlist_t *sl1, const smartlist_t *sl2)
{
    if (sl1 == nullptr)
        return sl2 == nullptr;
    if (sl2 == nullptr)
        return 0;
    if (smartlist_len(sl1) != smartlist_len(sl2))
        return 0;
    for (int i = 0; i < sl1->num_used; i++)
        if (strcmp(static_cast<const char *>(sl1->list[i]),
                   static_cast<const char *>(sl2->list[i])))
            return 0;
    return 1;
}

// Elements are pointers to int and the pointed-to values are compared, under the same null and
// order rules as smartlist_strings_eq.
int smartlist_ints_eq(const smartlist_t *sl1, const smartlist_t *sl2)
{
    if (sl1 == nullptr)
        return sl2 == nullptr;
    if (sl2 == nullptr)
        return 0;
    if (smartlist_len(sl1) != smartlist_len(sl2))
        return 0;
    for (int i = 0; i < sl1->num_used; i++)
        if (*static_cast<const int *>(sl1->list[i]) != *static_cast<const int *>(sl2->list[i]))
            return 0;
    return 1;
}

int smartlist_overlap(const smartlist_t *sl1, const smartlist_t *sl2)
{
    mox_assert(sl1);
    mox_assert(sl2);
    for (int i = 0; i < sl2->num_used; i++)
        if (smartlist_contains(sl1, sl2->list[i]))
            return 1;
    return 0;
}

/* qsort_r hands us the caller's comparison as context, which spares casting function pointers
 * between incompatible types. */
static int slot_cmp_trampoline(const void *a, const void *b, void *arg)
{
    // The context is the address of the function pointer, not the function pointer itself, because
    // a data pointer need not be able to hold a function's address.
    smartlist_slot_cmp_fn compare = *static_cast<smartlist_slot_cmp_fn *>(arg);
    return compare(static_cast<const void **>(const_cast<void *>(a)),
                   static_cast<const void **>(const_cast<void *>(b)));
}

// Elements that compare equal may end up in any relative order. Passing the address of the
// parameter is fine, as qsort_r is done with it before this function returns.
void smartlist_sort(smartlist_t *sl, smartlist_slot_cmp_fn compare)
{
    mox_assert(sl);
    mox_assert(compare);
    if (!sl->num_used)
        return;
    qsort_r(sl->list, sl->num_used, sizeof(void *), slot_cmp_trampoline, &compare);
}

static int compare_string_ptrs_(const void **a, const void **b)
{
    return strcmp(static_cast<const char *>(*a), static_cast<const char *>(*b));
}

static int compare_digests_(const void **a, const void **b)
{
    return mox_memcmp(*a, *b, SL_DIGEST_LEN);
}

static int compare_digests256_(const void **a, const void **b)
{
    return mox_memcmp(*a, *b, SL_DIGEST256_LEN);
}

// Orders by address through integers, since relational comparison of pointers to unrelated objects
// is not well defined. The result is built from tests because the difference of two addresses may
// not fit an int.
static int compare_ptrs_(const void **a, const void **b)
{
    uintptr_t pa = (uintptr_t)*a, pb = (uintptr_t)*b;
    if (pa < pb)
        return -1;
    return pa > pb ? 1 : 0;
}

void smartlist_sort_strings(smartlist_t *sl)
{
    smartlist_sort(sl, compare_string_ptrs_);
}

void smartlist_sort_digests(smartlist_t *sl)
{
    smartlist_sort(sl, compare_digests_);
}

void smartlist_sort_digests256(smartlist_t *sl)
{
    smartlist_sort(sl, compare_digests256_);
}

void smartlist_sort_pointers(smartlist_t *sl)
{
    smartlist_sort(sl, compare_ptrs_);
}

// The list must be ascending under the same order that compare uses. With 10, 20, 30 and key 25,
// mid 1 moves lo to 2, then mid 2 moves hi to 1, and the result is 2 with *found_out 0: the slot
// for inserting 25. Among several equal elements, whichever is probed first is returned, not
// necessarily the first of them.
int smartlist_bsearch_idx(const smartlist_t *sl, const void *key,
                          int (*compare)(const void *key, const void **member), int *found_out)
{
    mox_assert(sl);
    mox_assert(compare);
    mox_assert(found_out);

    int n = smartlist_len(sl);
    if (n == 0) {
        *found_out = 0;
        return 0;
    }

    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        // Written this way so that lo + hi cannot overflow an int.
        int mid = lo + (hi - lo) / 2;
        int cmp = compare(key, const_cast<const void **>(&sl->list[mid]));
        if (cmp == 0) {
            *found_out = 1;
            return mid;
        } else if (cmp > 0) {
            lo = mid + 1;
        } else {
            // The key sorts before the first element, so its insertion slot is 0.
            if (mid == 0) {
                *found_out = 0;
                return 0;
            }
            hi = mid - 1;
        }
    }

    /* An unsorted list or an inconsistent comparison would put lo in the wrong place. */
    mox_assert(lo == hi + 1);
    if (lo < n)
        mox_assert(compare(key, const_cast<const void **>(&sl->list[lo])) < 0);
    else
        mox_assert(compare(key, const_cast<const void **>(&sl->list[n - 1])) > 0);
    *found_out = 0;
    return lo;
}

void *smartlist_bsearch(const smartlist_t *sl, const void *key,
                        int (*compare)(const void *key, const void **member))
{
    int found;
    int idx = smartlist_bsearch_idx(sl, key, compare, &found);
    // On a miss idx may equal the list length, which smartlist_get would reject, so found has to
    // be tested first.
    return found ? smartlist_get(sl, idx) : nullptr;
}

// Keeps the first element of each equal run. Equal elements that are not adjacent are not noticed,
// which is why the list has to be sorted.
void smartlist_uniq(smartlist_t *sl, smartlist_slot_cmp_fn compare, void (*free_fn)(void *elt))
{
    mox_assert(sl);
    mox_assert(compare);
    for (int i = 1; i < sl->num_used; ++i) {
        if (compare(const_cast<const void **>(&sl->list[i - 1]),
                    const_cast<const void **>(&sl->list[i])) == 0) {
            // Freed while still in its slot; free_fn must not change the list itself.
            if (free_fn)
                free_fn(sl->list[i]);
            // The deletion receives the current i, and the decrement then makes the loop revisit
            // the slot, which now holds the next element. In a, a, a, b this removes slot 1 twice
            // before reaching b.
            smartlist_del_keeporder(sl, i--);
        }
    }
}

static void free_element_(void *p)
{
    mox_free_(p);
}

// Dropped strings are freed, so they must be heap-allocated and no pointer to a duplicate may be
// kept elsewhere. The digest versions below do the same.
void smartlist_uniq_strings(smartlist_t *sl)
{
    smartlist_uniq(sl, compare_string_ptrs_, free_element_);
}

void smartlist_uniq_digests(smartlist_t *sl)
{
    smartlist_uniq(sl, compare_digests_, free_element_);
}

void smartlist_uniq_digests256(smartlist_t *sl)
{
    smartlist_uniq(sl, compare_digests256_, free_element_);
}

// Counts runs of neighbours, so equal elements must be adjacent. For a, a, b, b, c the run of a
// sets the best count to 2, the run of b replaces it because it ties, and c with 1 does not,
// giving b and 2.
void *smartlist_get_most_frequent_(const smartlist_t *sl, smartlist_slot_cmp_fn compare,
                                   int *count_out)
{
    mox_assert(sl);
    mox_assert(compare);
    if (sl->num_used == 0) {
        if (count_out)
            *count_out = 0;
        return nullptr;
    }

    const void *most_frequent = nullptr;
    int most_frequent_count = 0;
    int cur = 1;
    for (int i = 1; i < sl->num_used; ++i) {
        if (compare(const_cast<const void **>(&sl->list[i - 1]),
                    const_cast<const void **>(&sl->list[i])) == 0) {
            ++cur;
        } else {
            if (cur >= most_frequent_count) {
                most_frequent = sl->list[i - 1];
                most_frequent_count = cur;
            }
            cur = 1;
        }
    }
    // The loop closes a run only when a different element follows, so the final run is settled
    // here. This also handles a list of one element.
    if (cur >= most_frequent_count) {
        most_frequent = sl->list[sl->num_used - 1];
        most_frequent_count = cur;
    }
    if (count_out)
        *count_out = most_frequent_count;
    return const_cast<void *>(most_frequent);
}

const char *smartlist_get_most_frequent_string(smartlist_t *sl)
{
    return smartlist_get_most_frequent_string_(sl, nullptr);
}

const char *smartlist_get_most_frequent_string_(smartlist_t *sl, int *count_out)
{
    return static_cast<const char *>(
        smartlist_get_most_frequent_(sl, compare_string_ptrs_, count_out));
}

const uint8_t *smartlist_get_most_frequent_digest256(smartlist_t *sl)
{
    return static_cast<const uint8_t *>(
        smartlist_get_most_frequent_(sl, compare_digests256_, nullptr));
}

// Each pass finds where the piece ends, then where the next one starts, and then trims and stores
// a copy. Without flags, "a,,b" split at "," gives "a", "" and "b", and a trailing separator
// yields a final empty piece; SPLIT_SKIP_EMPTY drops such pieces. Elements already in sl stay, and
// the return value counts only the new ones.
int smartlist_split_string(smartlist_t *sl, const char *str, const char *sep, int flags, int max)
{
    mox_assert(sl);
    mox_assert(str);

    /* An empty separator would match everywhere and never advance: treat it as absent from the
     * text, so the whole rest is one piece. */
    const size_t sep_len = sep ? strlen(sep) : 0;
    const char *cp = str;
    int n = 0;

    while (true) {
        if (flags & SPLIT_TRIM_SPACE) {
            while (MOX_ISSPACE(*cp))
                ++cp;
        }

        const char *end;
        // The last permitted piece takes the rest of the text, separators included: "a b c" with
        // max 2 gives "a" and "b c". Skipped empty pieces do not count towards max, and zero or
        // less means no limit.
        if (max > 0 && n == max - 1) {
            end = cp + strlen(cp);
        } else if (sep) {
            end = sep_len ? strstr(cp, sep) : nullptr;
            if (!end)
                end = cp + strlen(cp);
        } else {
            for (end = cp; *end && *end != '\t' && *end != ' '; ++end)
                ;
        }

        // Stays null when the piece ran to the end of the text, which is what ends the loop.
        const char *next = nullptr;
        if (*end) {
            if (sep) {
                next = end + sep_len;
            } else {
                next = end;
                // A whole run of blanks counts as one separator. Blanks at the very start still
                // yield an empty first piece unless a flag trims or skips it.
                while (*next == '\t' || *next == ' ')
                    ++next;
            }
        }

        const char *piece_end = end;
        if (flags & SPLIT_TRIM_SPACE) {
            while (piece_end > cp && MOX_ISSPACE(piece_end[-1]))
                --piece_end;
        }

        // Emptiness is judged before SPLIT_DELETE_SPACES acts, so without trimming, a piece made
        // only of spaces passes this test and is stored as an empty string.
        if (piece_end != cp || !(flags & SPLIT_SKIP_EMPTY)) {
            char *piece = mox_strndup(cp, (size_t)(piece_end - cp));
            if (flags & SPLIT_DELETE_SPACES) {
                // Compacts the copy in place: w never gets ahead of r, so no unread character is
                // overwritten. Only the space character is removed; tabs stay.
                char *w = piece;
                for (const char *r = piece; *r; ++r)
                    if (*r != ' ')
                        *w++ = *r;
                *w = '\0';
            }
            smartlist_add(sl, piece);
            ++n;
        }

        if (!next)
            break;
        cp = next;
    }
    return n;
}

char *smartlist_join_strings(const smartlist_t *sl, const char *join, int terminate,
                             size_t *len_out)
{
    mox_assert(join);
    return smartlist_join_strings2(sl, join, strlen(join), terminate, len_out);
}

// Measures first, then fills one exact allocation, so the strings must not change in between.
// Joining "a" and "b" with "," gives "a,b", or "a,b," when terminate is set. An empty list gives
// an empty string, or the separator alone with terminate. Because join_len is explicit, the
// separator may contain NUL bytes.
char *smartlist_join_strings2(const smartlist_t *sl, const char *join, size_t join_len,
                              int terminate, size_t *len_out)
{
    mox_assert(sl);
    mox_assert(join);

    size_t n = 0;
    for (int i = 0; i < sl->num_used; ++i) {
        n += strlen(static_cast<const char *>(sl->list[i]));
        if (i + 1 < sl->num_used)
            n += join_len;
        // Checked after every element, so an oversized total is caught while it grows.
        mox_assert(n < SIZE_T_CEILING);
    }
    if (terminate)
        n += join_len;
    mox_assert(n < SIZE_T_CEILING);

    char *r = static_cast<char *>(mox_malloc(n + 1));
    char *dst = r;
    for (int i = 0; i < sl->num_used; ++i) {
        const char *s = static_cast<const char *>(sl->list[i]);
        size_t len = strlen(s);
        memcpy(dst, s, len);
        dst += len;
        if (i + 1 < sl->num_used) {
            memcpy(dst, join, join_len);
            dst += join_len;
        }
    }
    if (terminate) {
        memcpy(dst, join, join_len);
        dst += join_len;
    }
    *dst = '\0';

    if (len_out)
        *len_out = (size_t)(dst - r);
    return r;
}

/* Heap helpers. Each item records its own slot so that removal by item is constant time to
 * find. */
#define PARENT(i) (((i)-1) / 2)
// Slot 0 is the root and the right child directly follows the left. Slot 4, for example, has its
// parent at 1 and its children at 9 and 10.
#define LEFT_CHILD(i) (2 * (i) + 1)
// This macro and the next use idx_field_offset, and the next also sl, from the function around
// them, so those names must exist at the point of use.
#define IDX_OF_ITEM(p) (*idx_field_ptr((p), idx_field_offset))
#define UPDATE_IDX(i)                                                                              \
    do {                                                                                           \
        void *updated = sl->list[i];                                                               \
        *idx_field_ptr(updated, idx_field_offset) = (i);                                           \
    } while (0)

// The offset is in bytes, hence the char pointer. It must lead to an int inside the item.
static inline int *idx_field_ptr(void *item, ptrdiff_t idx_field_offset)
{
    return reinterpret_cast<int *>(static_cast<char *>(item) + idx_field_offset);
}

// Sifts the item at idx down, swapping it with its smaller child until neither child sorts before
// it. Both subtrees below idx must already be valid heaps.
static void smartlist_heapify(smartlist_t *sl, smartlist_item_cmp_fn compare,
                              ptrdiff_t idx_field_offset, int idx)
{
    while (true) {
        /* Children of a slot near the top of the range would lie beyond any list. */
        if (idx >= (MAX_CAPACITY - 1) / 2)
            return;
        int left_idx = LEFT_CHILD(idx);
        if (left_idx >= sl->num_used)
            return;
        int best_idx;
        // On a tie the left child is chosen, so an item equal to it still moves down; the heap
        // order holds either way.
        if (compare(sl->list[idx], sl->list[left_idx]) < 0)
            best_idx = idx;
        else
            best_idx = left_idx;
        if (left_idx + 1 < sl->num_used && compare(sl->list[left_idx + 1], sl->list[best_idx]) < 0)
            best_idx = left_idx + 1;

        if (best_idx == idx)
            return;
        void *tmp = sl->list[idx];
        sl->list[idx] = sl->list[best_idx];
        sl->list[best_idx] = tmp;
        // Both items changed slots, so both stored positions must follow, or a later removal by
        // item would look in the wrong place.
        UPDATE_IDX(idx);
        UPDATE_IDX(best_idx);
        idx = best_idx;
    }
}

// Moves the item towards the root while it sorts strictly before its parent, and stops at an equal
// one. Assumes the rest of the heap is in order.
static void smartlist_sift_up(smartlist_t *sl, smartlist_item_cmp_fn compare,
                              ptrdiff_t idx_field_offset, int idx)
{
    void *item = sl->list[idx];
    while (idx > 0) {
        int parent = PARENT(idx);
        if (compare(item, sl->list[parent]) >= 0)
            break;
        sl->list[idx] = sl->list[parent];
        UPDATE_IDX(idx);
        sl->list[parent] = item;
        UPDATE_IDX(parent);
        idx = parent;
    }
}

// An item can be in only one heap at a time per index field, and its sort position must not change
// while it is there, since nothing re-sorts it.
void smartlist_pqueue_add(smartlist_t *sl, smartlist_item_cmp_fn compare,
                          ptrdiff_t idx_field_offset, void *item)
{
    mox_assert(sl);
    mox_assert(compare);
    mox_assert(item);
    smartlist_add(sl, item);
    // The position is recorded before sifting because the sift writes nothing if the item is
    // already in place.
    UPDATE_IDX(sl->num_used - 1);
    smartlist_sift_up(sl, compare, idx_field_offset, sl->num_used - 1);
}

void *smartlist_pqueue_pop(smartlist_t *sl, smartlist_item_cmp_fn compare,
                           ptrdiff_t idx_field_offset)
{
    mox_assert(sl);
    mox_assert(compare);
    mox_assert(sl->num_used);

    void *top = sl->list[0];
    *idx_field_ptr(top, idx_field_offset) = -1;
    // The last item takes the root's place and sinks. Popping 1 from [1, 3, 2, 7] puts 7 at the
    // root, swaps it with 2, and leaves [2, 3, 7]. If the popped item was the only one, there is
    // nothing to reorder and just its slot is cleared below.
    if (--sl->num_used) {
        sl->list[0] = sl->list[sl->num_used];
        sl->list[sl->num_used] = nullptr;
        UPDATE_IDX(0);
        smartlist_heapify(sl, compare, idx_field_offset, 0);
    }
    sl->list[sl->num_used] = nullptr;
    return top;
}

void smartlist_pqueue_remove(smartlist_t *sl, smartlist_item_cmp_fn compare,
                             ptrdiff_t idx_field_offset, void *item)
{
    mox_assert(sl);
    mox_assert(compare);
    mox_assert(item);
    int idx = IDX_OF_ITEM(item);
    // An item already taken out holds -1 and stops here. The slot check that follows catches a
    // position that belongs to a different heap.
    mox_assert(idx >= 0);
    mox_assert(idx < sl->num_used);
    mox_assert(sl->list[idx] == item);
    --sl->num_used;
    *idx_field_ptr(item, idx_field_offset) = -1;
    // The item was in the last slot, so no other item has to move.
    if (idx == sl->num_used) {
        sl->list[sl->num_used] = nullptr;
        return;
    }
    // In [1, 10, 2, 11, 12, 3, 4], removing 11 from slot 3 brings in 4, whose new parent is 10, so
    // it has to rise rather than sink.
    sl->list[idx] = sl->list[sl->num_used];
    sl->list[sl->num_used] = nullptr;
    UPDATE_IDX(idx);
    /* The item moved in came from elsewhere in the tree: it may belong above or below. */
    if (idx > 0 && compare(sl->list[idx], sl->list[PARENT(idx)]) < 0)
        smartlist_sift_up(sl, compare, idx_field_offset, idx);
    else
        smartlist_heapify(sl, compare, idx_field_offset, idx);
}

// Debugging check that visits the whole heap: no parent may sort after its child, and each item
// must know its own slot. The root has no parent, so its slot is checked separately.
void smartlist_pqueue_assert_ok(smartlist_t *sl, smartlist_item_cmp_fn compare,
                                ptrdiff_t idx_field_offset)
{
    mox_assert(sl);
    for (int i = sl->num_used - 1; i >= 1; --i) {
        mox_assert(compare(sl->list[PARENT(i)], sl->list[i]) <= 0);
        mox_assert(IDX_OF_ITEM(sl->list[i]) == i);
    }
    if (sl->num_used > 0)
        mox_assert(IDX_OF_ITEM(sl->list[0]) == 0);
}

/* Order statistics. Sorting in place is part of the contract: callers read the sorted array. */
template <typename T> static int natural_cmp(const void *a, const void *b)
{
    // Compares instead of subtracting, because a difference could overflow, or lose its sign or
    // fraction when narrowed to int.
    const T x = *static_cast<const T *>(a), y = *static_cast<const T *>(b);
    /* Unordered doubles (NaN) fall through both tests and compare equal. */
    if (x < y)
        return -1;
    if (x > y)
        return 1;
    return 0;
}

// An empty array always fails the assertions, as no nth is then valid. The median helpers pass (n
// - 1) / 2, which picks the lower middle value: {4, 1, 3, 2} is sorted to 1, 2, 3, 4 and index 1
// gives 2.
template <typename T> static T find_nth(T *array, int n_elements, int nth)
{
    mox_assert(nth >= 0);
    mox_assert(nth < n_elements);
    qsort(array, n_elements, sizeof(T), natural_cmp<T>);
    return array[nth];
}

int find_nth_int(int *array, int n_elements, int nth)
{
    return find_nth(array, n_elements, nth);
}

time_t find_nth_time(time_t *array, int n_elements, int nth)
{
    return find_nth(array, n_elements, nth);
}

double find_nth_double(double *array, int n_elements, int nth)
{
    return find_nth(array, n_elements, nth);
}

int32_t find_nth_int32(int32_t *array, int n_elements, int nth)
{
    return find_nth(array, n_elements, nth);
}

uint32_t find_nth_uint32(uint32_t *array, int n_elements, int nth)
{
    return find_nth(array, n_elements, nth);
}

long find_nth_long(long *array, int n_elements, int nth)
{
    return find_nth(array, n_elements, nth);
}
