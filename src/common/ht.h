/* The intrusive chained hash table that every keyed look-up of the process is built on.
 *
 * An entry record embeds an HT_ENTRY(type) link; the table is instantiated over the entry type,
 * the link member, a hash function and an equality function:
 *
 *   struct foo_t {
 *       HT_ENTRY(foo_t) node;
 *       int id;
 *   };
 *   unsigned foo_hash(const foo_t *f);
 *   int foo_eq(const foo_t *a, const foo_t *b);     // non-zero when equal
 *   using foo_map_t = ht_table<foo_t, &foo_t::node, foo_hash, foo_eq>;
 *
 *   foo_map_t map;  map.init();  ...  map.clear();
 *
 * The table owns only its bucket array; entries belong to the caller. Each entry caches its hash,
 * so growth and iteration never hash again. Lengths come from a fixed list of primes and the
 * table grows once it holds 0.6 entries per bucket (LoadNum / LoadDen, for a table that wants
 * another load limit). */
#ifndef MOX_COMMON_HT_H
#define MOX_COMMON_HT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/util.h"

/* The link an entry embeds: the next entry of its bucket and the entry's cached hash. */
template <typename T> struct ht_link {
    T *hte_next;
    unsigned hte_hash;
};
#define HT_ENTRY(type) ht_link<type>

template <typename T, ht_link<T> T::*Link, unsigned (*HashFn)(const T *),
          int (*EqFn)(const T *, const T *), unsigned LoadNum = 3, unsigned LoadDen = 5>
struct ht_table {
    static_assert(LoadNum > 0 && LoadNum < LoadDen);
    /* Bucket heads, or null before the first growth. */
    T **hth_table;
    /* Number of buckets; 0 while there is no array. */
    unsigned hth_table_length;
    unsigned hth_n_entries;
    /* The entry count at which the next insertion grows the table. */
    unsigned hth_load_limit;
    /* Index of hth_table_length in PRIMES; -1 while there is no array. */
    int hth_prime_idx;

    static constexpr unsigned PRIMES[] = {
        53,      97,      193,      389,      769,      1543,      3079,      6151,
        12289,   24593,   49157,    98317,    196613,   393241,    786433,    1572869,
        3145739, 6291469, 12582917, 25165843, 50331653, 100663319, 201326611, 402653189};
    static constexpr int N_PRIMES = (int)(sizeof(PRIMES) / sizeof(PRIMES[0]));
    static_assert(N_PRIMES == 24);

    /* LoadNum / LoadDen (by default 0.6) of the length, truncated. None of the primes is a
     * multiple of 5, so the integer form never differs from the decimal one. */
    static constexpr unsigned load_limit_for(unsigned length)
    {
        return (unsigned)(((uint64_t)length * LoadNum) / LoadDen);
    }

    static unsigned hash_of(const T *e) { return HashFn(e); }
    static ht_link<T> &link(T *e) { return e->*Link; }
    static const ht_link<T> &link(const T *e) { return e->*Link; }

    void init()
    {
        hth_table = nullptr;
        hth_table_length = 0;
        hth_n_entries = 0;
        hth_load_limit = 0;
        hth_prime_idx = -1;
    }

    unsigned size() const { return hth_n_entries; }
    bool empty() const { return hth_n_entries == 0; }

    /* The link that holds the entry equal to elm (hashing to hash), or the null link that ends
     * its chain; null when there is no bucket array. The cached hash is not used as a
     * shortcut: equality alone decides. */
    T **find_p_hashed(const T *elm, unsigned hash) const
    {
        if (!hth_table)
            return nullptr;
        T **p = &hth_table[hash % hth_table_length];
        while (*p) {
            if (EqFn(*p, elm))
                return p;
            p = &link(*p).hte_next;
        }
        return p;
    }
    T **find_p(const T *elm) const { return find_p_hashed(elm, HashFn(elm)); }

    /* Borrowed: the entry equal to elm, or null. */
    T *find(const T *elm) const
    {
        T **p = find_p(elm);
        return p ? *p : nullptr;
    }

    /* Grows ahead of an insertion: the rule every insertion path applies first. */
    void grow_for_insert()
    {
        if (!hth_table || hth_n_entries >= hth_load_limit)
            (void)grow(hth_n_entries + 1);
    }

    /* Links elm at the slot find_p_hashed returned for it (the null end of its chain). */
    void link_at(T **slot, T *elm, unsigned hash)
    {
        mox_assert(slot && !*slot);
        link(elm).hte_hash = hash;
        link(elm).hte_next = nullptr;
        *slot = elm;
        ++hth_n_entries;
    }

    /* Inserts without looking for an equal entry: the new entry goes to the front of its
     * bucket. */
    void insert(T *elm)
    {
        grow_for_insert();
        const unsigned h = HashFn(elm);
        link(elm).hte_hash = h;
        T **bucket = &hth_table[h % hth_table_length];
        link(elm).hte_next = *bucket;
        *bucket = elm;
        ++hth_n_entries;
    }

    /* Inserts elm, or puts it in place of an equal entry. Returns the entry it replaced (now
     * unlinked; the caller owns it as before), or null. */
    T *replace(T *elm)
    {
        grow_for_insert();
        const unsigned h = HashFn(elm);
        link(elm).hte_hash = h;
        T **p = find_p_hashed(elm, h);
        T *old = *p;
        *p = elm;
        if (old) {
            link(elm).hte_next = link(old).hte_next;
            link(old).hte_next = nullptr;
            return old;
        }
        link(elm).hte_next = nullptr;
        ++hth_n_entries;
        return nullptr;
    }

    /* Unlinks and returns the entry equal to elm, or null. */
    T *remove(const T *elm)
    {
        T **p = find_p(elm);
        if (!p || !*p)
            return nullptr;
        T *r = *p;
        *p = link(r).hte_next;
        link(r).hte_next = nullptr;
        --hth_n_entries;
        return r;
    }

    /* Makes room for size entries. Always 0: the allocator ends the process rather than fail. */
    int grow(unsigned size)
    {
        if (hth_prime_idx == N_PRIMES - 1 || hth_load_limit > size)
            return 0;
        int prime_idx = hth_prime_idx;
        unsigned new_len;
        do {
            new_len = PRIMES[++prime_idx];
        } while (load_limit_for(new_len) <= size && prime_idx < N_PRIMES - 1);

        T **new_table = static_cast<T **>(mox_calloc(new_len, sizeof(T *)));
        for (unsigned b = 0; b < hth_table_length; ++b) {
            T *elm = hth_table[b];
            while (elm) {
                T *next = link(elm).hte_next;
                const unsigned b2 = link(elm).hte_hash % new_len;
                link(elm).hte_next = new_table[b2];
                new_table[b2] = elm;
                elm = next;
            }
        }
        mox_free_(hth_table);
        hth_table = new_table;
        hth_table_length = new_len;
        hth_prime_idx = prime_idx;
        hth_load_limit = load_limit_for(new_len);
        return 0;
    }

    /* Frees the bucket array only; the entries are the caller's. */
    void clear()
    {
        mox_free_(hth_table);
        init();
    }

    /* Iteration. An iterator is the link that holds the current entry; null is the end. The
     * order is bucket order, then chain order, and is not stable across runs. */
    T **first_from_bucket(unsigned b) const
    {
        for (; b < hth_table_length; ++b) {
            if (hth_table[b]) {
                mox_assert(b == (link(hth_table[b]).hte_hash % hth_table_length));
                return &hth_table[b];
            }
        }
        return nullptr;
    }
    T **start() const { return hth_table ? first_from_bucket(0) : nullptr; }
    T **next(T **elm) const
    {
        const unsigned b = link(*elm).hte_hash % hth_table_length;
        T **n = &link(*elm).hte_next;
        if (*n) {
            mox_assert(b == (link(*n).hte_hash % hth_table_length));
            return n;
        }
        return first_from_bucket(b + 1);
    }
    /* Unlinks the current entry (the caller keeps it and frees it if it must) and moves on. */
    T **next_rmv(T **elm)
    {
        const unsigned b = link(*elm).hte_hash % hth_table_length;
        T *cur = *elm;
        *elm = link(cur).hte_next;
        link(cur).hte_next = nullptr;
        --hth_n_entries;
        if (*elm)
            return elm;
        return first_from_bucket(b + 1);
    }

    /* Calls fn on every entry and unlinks those for which it returns non-zero; fn may free
     * them. */
    void foreach_fn(int (*fn)(T *, void *), void *data)
    {
        for (unsigned b = 0; b < hth_table_length; ++b) {
            T **p = &hth_table[b];
            while (*p) {
                T *next = link(*p).hte_next;
                if (fn(*p, data)) {
                    --hth_n_entries;
                    *p = next;
                } else {
                    p = &link(*p).hte_next;
                }
            }
        }
    }

    /* 0 when consistent; otherwise the first broken rule: 1 no array but fields set; 2 array
     * missing or index or limit unset; 3 limit below count; 4 length not the indexed prime;
     * 5 limit not the load factor of the length; 1000+b a stale cached hash in bucket b; 10000+b an entry in the
     * wrong bucket; 6 count mismatch. */
    int rep_is_bad() const
    {
        if (!hth_table_length) {
            if (!hth_table && !hth_n_entries && !hth_load_limit && hth_prime_idx == -1)
                return 0;
            return 1;
        }
        if (!hth_table || hth_prime_idx < 0 || !hth_load_limit)
            return 2;
        if (hth_load_limit < hth_n_entries)
            return 3;
        if (hth_prime_idx >= N_PRIMES || hth_table_length != PRIMES[hth_prime_idx])
            return 4;
        if (hth_load_limit != load_limit_for(hth_table_length))
            return 5;
        unsigned n = 0;
        for (unsigned b = 0; b < hth_table_length; ++b) {
            for (const T *elm = hth_table[b]; elm; elm = link(elm).hte_next) {
                if (link(elm).hte_hash != HashFn(elm))
                    return 1000 + (int)b;
                if ((link(elm).hte_hash % hth_table_length) != b)
                    return 10000 + (int)b;
                ++n;
            }
        }
        if (n != hth_n_entries)
            return 6;
        return 0;
    }
};

#endif
