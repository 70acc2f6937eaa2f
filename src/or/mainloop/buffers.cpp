#define BUFFERS_PRIVATE
#include "or/mainloop/buffers.h"

#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/log.h"
#include "common/compat.h"
#include "common/queued_mem.h"
#include "common/crypto/tls.h"
#include "common/util.h"
#include "or/link/cell_st.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/time.h>

static_assert(CHUNK_ALLOC_SIZE(MIN_CHUNK_ALLOC - CHUNK_OVERHEAD) == MIN_CHUNK_ALLOC);
static_assert(MIN_CHUNK_ALLOC > CHUNK_OVERHEAD + MIN_READ_LEN);

/* The result of a TLS operation that failed for no more specific reason. */
static constexpr int BUF_TLS_ERR_MISC = -9;

/* Creation stamps: milliseconds of the cached monotonic clock, cut to 32 bits (ages are taken
 * with wrap-around). */
static inline uint32_t buf_monotime_msec(void)
{
    struct timeval tv;
    mox_gettimeofday_cached_monotonic(&tv);
    if (tv.tv_sec != buf_stamp_tv_.tv_sec || tv.tv_usec != buf_stamp_tv_.tv_usec) {
        buf_stamp_tv_ = tv;
        buf_stamp_msec_ = (uint32_t)((uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
    }
    return buf_stamp_msec_;
}

/* ---- Free-lists ----
 * Freed chunks of the common sizes (powers of two from MIN_CHUNK_ALLOC to MAX_CHUNK_ALLOC) wait
 * on one list per size for reuse, each holding at most BUF_FREELIST_MAX_BYTES. They hold no data,
 * so the total above does not count them; memory pressure empties them first. */
struct chunk_freelist_t {
    chunk_t *head; /* linked through next */
    size_t n;      /* chunks waiting */
    size_t max;    /* BUF_FREELIST_MAX_BYTES / the size */
};
static constexpr int N_CHUNK_FREELISTS = 9;
static_assert((MIN_CHUNK_ALLOC << (N_CHUNK_FREELISTS - 1)) == MAX_CHUNK_ALLOC);
static chunk_freelist_t chunk_freelists[N_CHUNK_FREELISTS];

/* The free-list for chunks of alloc bytes, or null for an uncommon size. The common sizes are
 * the powers of two of the range, so the list's index is read off the size's lowest bit. */
static chunk_freelist_t *chunk_freelist_for(size_t alloc)
{
    if (alloc < MIN_CHUNK_ALLOC || alloc > MAX_CHUNK_ALLOC || (alloc & (alloc - 1)) != 0)
        return nullptr;
    static_assert((MIN_CHUNK_ALLOC & (MIN_CHUNK_ALLOC - 1)) == 0);
    const int i = __builtin_ctzll(alloc) - __builtin_ctzll(MIN_CHUNK_ALLOC);
    chunk_freelist_t *fl = &chunk_freelists[i];
    if (!fl->max)
        fl->max = BUF_FREELIST_MAX_BYTES / alloc;
    return fl;
}

/* Chunk bytes handed back to the allocator since the heap was last given back. */
static size_t buf_released_since_give_back = 0;

/* Buffers holding a spare chunk, and the bytes those hold. */
static buf_t *bufs_with_spare = nullptr;
static size_t spare_chunk_bytes = 0;

static inline void chunk_release(chunk_t *chunk);

/* Unhooks and returns buf's spare chunk (null when it has none); the caller counts it again. The
 * buffer stays on the list of buffers with spares until it is freed or memory is short. */
static inline chunk_t *buf_take_spare(buf_t *buf)
{
    chunk_t *ch = buf->spare;
    if (ch) {
        buf->spare = nullptr;
        spare_chunk_bytes -= ch->DBG_alloc;
    }
    return ch;
}

static void buf_unlink_from_spares(buf_t *buf)
{
    if (!buf->spare_prevp)
        return;
    *buf->spare_prevp = buf->spare_next;
    if (buf->spare_next)
        buf->spare_next->spare_prevp = buf->spare_prevp;
    buf->spare_next = nullptr;
    buf->spare_prevp = nullptr;
}

void buf_freelists_clear(void)
{
    while (buf_t *b = bufs_with_spare) {
        if (chunk_t *spare = buf_take_spare(b))
            chunk_release(spare);
        buf_unlink_from_spares(b);
    }

    for (chunk_freelist_t &fl : chunk_freelists) {
        while (fl.head) {
            chunk_t *next = fl.head->next;
            buf_released_since_give_back += fl.head->DBG_alloc;
            mox_free_(fl.head);
            fl.head = next;
        }
        fl.n = 0;
    }
}

size_t buf_released_since_give_back_(void)
{
    return buf_released_since_give_back;
}

size_t buf_give_back_memory(void)
{
    const size_t released = buf_released_since_give_back;
    /* While as much as was released is held again, the pages are in use, not waiting. */
    if (released < BUF_GIVE_BACK_MIN_BYTES || released < queued_mem_total())
        return 0;
    buf_released_since_give_back = 0;
    mox_give_back_free_heap();
    return released;
}

size_t buf_freelists_allocation(void)
{
    size_t total = spare_chunk_bytes;
    size_t sz = MIN_CHUNK_ALLOC;
    for (int i = 0; i < N_CHUNK_FREELISTS; ++i, sz <<= 1)
        total += chunk_freelists[i].n * sz;
    return total;
}

/* A chunk of alloc bytes, counted in the total: buf's spare when it fits (buf may be null), else
 * one from the free-list, else a new one. */
static chunk_t *chunk_new_with_alloc_size(size_t alloc, buf_t *buf = nullptr)
{
    mox_assert(alloc >= MIN_CHUNK_ALLOC);
    chunk_t *ch;
    chunk_freelist_t *fl;
    if (buf && buf->spare && buf->spare->DBG_alloc == alloc) {
        ch = buf_take_spare(buf);
    } else if ((fl = chunk_freelist_for(alloc)) && fl->head) {
        ch = fl->head;
        fl->head = ch->next;
        --fl->n;
    } else {
        ch = (chunk_t *)mox_malloc(alloc);
    }
    ch->next = nullptr;
    ch->datalen = 0;
    ch->memlen = alloc - CHUNK_OVERHEAD;
    ch->DBG_alloc = alloc;
    ch->data = &ch->mem[0];
    ch->inserted_time = 0;
    buf_chunk_set_guard_(ch);
    buf_chunk_count_(alloc);
    return ch;
}

/* Uncounts chunk, of alloc bytes; the caller then releases or keeps it. Every chunk's allocation
 * size is kept beside its data area, so nothing is re-derived on the way out; the debug build
 * checks that the two agree. */
static inline void chunk_uncount([[maybe_unused]] chunk_t *chunk, size_t alloc)
{
#ifndef NDEBUG
    mox_assert(chunk->DBG_alloc == alloc);
    mox_assert(CHUNK_ALLOC_SIZE(chunk->memlen) == alloc);
    mox_assert(buf_chunk_bytes_total_ >= alloc);
#endif
    buf_chunk_bytes_total_ -= alloc;
    queued_mem_sub(alloc);
}

static void chunk_free_unchecked(chunk_t *chunk)
{
    if (!chunk)
        return;
    chunk_uncount(chunk, chunk->DBG_alloc);
    chunk_release(chunk);
}

/* Where adopted blocks go back, by their size: their owner's pool, not the chunk free-lists.
 * Adopted sizes are never powers of two, so no ordinary chunk size is taken. The first size
 * noted is buf_first_adopted_alloc_ (compared inline), the others are listed here. */
struct adopted_block_owner_t {
    size_t alloc;
    buf_block_release_fn_t release;
};
static constexpr int MAX_ADOPTED_BLOCK_OWNERS = 4;
static adopted_block_owner_t adopted_block_owners[MAX_ADOPTED_BLOCK_OWNERS - 1];
static int n_adopted_block_owners = 0;

/* Notes that blocks of alloc bytes go back to release; one release for each size. */
static void buf_note_adopted_block_owner(size_t alloc, buf_block_release_fn_t release)
{
    if (buf_first_adopted_alloc_ == alloc) {
        mox_assert(buf_first_adopted_release_ == release);
        return;
    }
    for (int i = 0; i < n_adopted_block_owners; ++i) {
        if (adopted_block_owners[i].alloc == alloc) {
            mox_assert(adopted_block_owners[i].release == release);
            return;
        }
    }
    if (!buf_first_adopted_release_) {
        buf_first_adopted_alloc_ = alloc;
        buf_first_adopted_release_ = release;
        return;
    }
    mox_assert(n_adopted_block_owners < MAX_ADOPTED_BLOCK_OWNERS - 1);
    adopted_block_owners[n_adopted_block_owners++] = {alloc, release};
}

/* chunk_release for every chunk but the packed cells' blocks. */
[[gnu::noinline]] static void chunk_release_general(chunk_t *chunk)
{
    for (int i = 0; i < n_adopted_block_owners; ++i) {
        if (chunk->DBG_alloc == adopted_block_owners[i].alloc) {
            adopted_block_owners[i].release(chunk);
            return;
        }
    }
    chunk_freelist_t *fl = chunk_freelist_for(chunk->DBG_alloc);
    if (fl && fl->n < fl->max) {
        chunk->next = fl->head;
        fl->head = chunk;
        ++fl->n;
        return;
    }
    buf_released_since_give_back += chunk->DBG_alloc;
    mox_free_(chunk);
}

/* Frees a chunk already uncounted: an adopted block (also a chunk that only grew or was copied
 * to such a size: a block from mox_malloc of that size is all the owner's pool needs) to its
 * owner, another through its size's free-list when that has room. */
static inline void chunk_release(chunk_t *chunk)
{
    if (chunk->DBG_alloc == buf_first_adopted_alloc_) {
        buf_first_adopted_release_(chunk);
        return;
    }
    chunk_release_general(chunk);
}

/* Puts buf on the list of buffers with spares (once in its life, or after memory pressure). */
[[gnu::noinline]] static void buf_link_to_spares(buf_t *buf)
{
    buf->spare_next = bufs_with_spare;
    buf->spare_prevp = &bufs_with_spare;
    if (bufs_with_spare)
        bufs_with_spare->spare_prevp = &buf->spare_next;
    bufs_with_spare = buf;
}

/* Keeps chunk, unlinked from buf and of its default size, as buf's spare; buf has none. */
static inline void buf_keep_as_spare(buf_t *buf, chunk_t *chunk)
{
    chunk_uncount(chunk, chunk->DBG_alloc);
    buf->spare = chunk;
    spare_chunk_bytes += chunk->DBG_alloc;
}

/* Frees a chunk unlinked from buf, or keeps it as buf's spare when it is of the default size and
 * buf has none. */
static inline void buf_free_chunk(buf_t *buf, chunk_t *chunk)
{
    if (buf->spare || chunk->DBG_alloc != buf->default_chunk_size) {
        chunk_free_unchecked(chunk);
        return;
    }
    buf_keep_as_spare(buf, chunk);
    if (__builtin_expect(!buf->spare_prevp, 0))
        buf_link_to_spares(buf);
}

/* Takes buf's spare back as an empty chunk, counted again, for the caller to link. The spare's
 * header and guard are as it was made; only its contents start over. */
static inline chunk_t *buf_reuse_spare(buf_t *buf)
{
    chunk_t *chunk = buf_take_spare(buf);
    chunk->next = nullptr;
    chunk->datalen = 0;
    chunk->data = &chunk->mem[0];
    buf_chunk_count_(chunk->DBG_alloc);
    return chunk;
}

/* Moves the data to the start of the data area. */
static void chunk_repack(chunk_t *chunk)
{
    if (chunk->datalen && chunk->data != &chunk->mem[0])
        memmove(chunk->mem, chunk->data, chunk->datalen);
    chunk->data = &chunk->mem[0];
}

/* Reallocates chunk with a data area of sz bytes; returns the moved chunk, which replaces it. */
static chunk_t *chunk_grow(chunk_t *chunk, size_t sz)
{
    size_t offset = (size_t)(chunk->data - chunk->mem);
    size_t orig_alloc = CHUNK_ALLOC_SIZE(chunk->memlen);
    mox_assert(sz > chunk->memlen);
    mox_assert(chunk->DBG_alloc == orig_alloc);
    chunk = (chunk_t *)mox_realloc(chunk, CHUNK_ALLOC_SIZE(sz));
    chunk->memlen = sz;
    chunk->data = chunk->mem + offset;
    chunk->DBG_alloc = CHUNK_ALLOC_SIZE(sz);
    buf_chunk_set_guard_(chunk);
    buf_chunk_count_(CHUNK_ALLOC_SIZE(sz) - orig_alloc);
    return chunk;
}

static chunk_t *chunk_copy(const chunk_t *in)
{
    chunk_t *ch = (chunk_t *)mox_malloc(in->DBG_alloc);
    ch->next = nullptr;
    ch->datalen = in->datalen;
    ch->memlen = in->memlen;
    ch->DBG_alloc = in->DBG_alloc;
    ch->data = ch->mem + (in->data - in->mem);
    ch->inserted_time = in->inserted_time;
    if (in->datalen)
        memcpy(ch->data, in->data, in->datalen);
    buf_chunk_set_guard_(ch);
    buf_chunk_count_(ch->DBG_alloc);
    return ch;
}

size_t preferred_chunk_size(size_t target)
{
    mox_assert(target <= SIZE_T_CEILING - CHUNK_OVERHEAD);
    size_t sz = MIN_CHUNK_ALLOC;
    while (CHUNK_ALLOC_SIZE(target) > sz)
        sz <<= 1;
    return sz;
}

buf_t *buf_new(void)
{
    buf_t *buf = (buf_t *)mox_malloc_zero(sizeof(buf_t));
    buf->magic = BUFFER_MAGIC;
    buf->default_chunk_size = 4096;
    return buf;
}

buf_t *buf_new_with_capacity(size_t size)
{
    buf_t *buf = buf_new();
    buf->default_chunk_size = preferred_chunk_size(size);
    return buf;
}

buf_t *buf_new_with_chunk_alloc(size_t alloc)
{
    mox_assert(alloc >= MIN_CHUNK_ALLOC && alloc <= MAX_CHUNK_ALLOC);
    mox_assert((alloc & (alloc - 1)) == 0);
    buf_t *buf = buf_new();
    buf->default_chunk_size = alloc;
    return buf;
}

/* buf_clear for every buffer but one holding a lone adopted block. */
[[gnu::noinline]] static void buf_clear_chunks(buf_t *buf)
{
    chunk_t *next;
    for (chunk_t *ch = buf->head; ch; ch = next) {
        next = ch->next;
        buf_free_chunk(buf, ch);
    }
    buf->head = buf->tail = nullptr;
    buf->datalen = 0;
}

void buf_clear(buf_t *buf)
{
    if (!buf)
        return;
    /* An output buffer the TLS layer keeps up with holds one adopted packed cell at a time; its
     * block goes straight back to its owner (blocks of that size are never kept as spares). */
    chunk_t *head = buf->head;
    if (head && !head->next) {
        if (const size_t alloc = head->DBG_alloc; alloc == buf_first_adopted_alloc_) {
            buf->head = buf->tail = nullptr;
            buf->datalen = 0;
            chunk_uncount(head, alloc);
            buf_first_adopted_release_(head);
            return;
        }
    }
    buf_clear_chunks(buf);
}

void buf_free(buf_t *buf)
{
    if (!buf)
        return;
    mox_assert(buf->magic == BUFFER_MAGIC);
    buf_clear(buf);
    if (chunk_t *spare = buf_take_spare(buf))
        chunk_release(spare);
    buf_unlink_from_spares(buf);
    buf->magic = 0xdeadbeefu;
    mox_free_(buf);
}

buf_t *buf_copy(const buf_t *buf)
{
    buf_t *out = buf_new();
    out->default_chunk_size = buf->default_chunk_size;
    for (const chunk_t *ch = buf->head; ch; ch = ch->next) {
        chunk_t *newch = chunk_copy(ch);
        if (out->tail)
            out->tail->next = newch;
        else
            out->head = newch;
        out->tail = newch;
    }
    out->datalen = buf->datalen;
    return out;
}

int generic_buffer_set_to_copy(buf_t **output, const buf_t *input)
{
    if (*output)
        buf_free(*output);
    *output = buf_copy(input);
    return 0;
}

size_t buf_datalen(const buf_t *buf)
{
    return buf->datalen;
}

size_t buf_get_default_chunk_size(const buf_t *buf)
{
    return buf->default_chunk_size;
}

size_t buf_allocation(const buf_t *buf)
{
    size_t total = 0;
    for (const chunk_t *ch = buf->head; ch; ch = ch->next)
        total += CHUNK_ALLOC_SIZE(ch->memlen);
    return total;
}

size_t buf_slack(const buf_t *buf)
{
    return buf->tail ? CHUNK_REMAINING_CAPACITY(buf->tail) : 0;
}

uint32_t buf_get_oldest_chunk_timestamp(const buf_t *buf, uint32_t now)
{
    if (!buf->head)
        return 0;
    return now - buf->head->inserted_time;
}

size_t buf_get_total_allocation(void)
{
    return buf_chunk_bytes_total_;
}

chunk_t *buf_add_chunk_with_capacity(buf_t *buf, size_t capacity, int capped)
{
    chunk_t *chunk;
    if (buf->spare && CHUNK_ALLOC_SIZE(capacity) < buf->default_chunk_size) {
        chunk = buf_reuse_spare(buf);
    } else if (CHUNK_ALLOC_SIZE(capacity) < buf->default_chunk_size) {
        chunk = chunk_new_with_alloc_size(buf->default_chunk_size, buf);
    } else if (capped && CHUNK_ALLOC_SIZE(capacity) > MAX_CHUNK_ALLOC) {
        chunk = chunk_new_with_alloc_size(MAX_CHUNK_ALLOC, buf);
    } else {
        chunk = chunk_new_with_alloc_size(preferred_chunk_size(capacity), buf);
    }
    chunk->inserted_time = buf_monotime_msec();
    if (buf->tail) {
        mox_assert(buf->head);
        buf->tail->next = chunk;
    } else {
        mox_assert(!buf->head);
        buf->head = chunk;
    }
    buf->tail = chunk;
    return chunk;
}

/* Unlinks and frees the tail chunk added after prev_tail when nothing was stored in it, so that
 * a read that brought nothing leaves no memory behind. */
static void buf_drop_unused_tail(buf_t *buf, chunk_t *prev_tail, chunk_t *added)
{
    if (!added || added->datalen || buf->tail != added)
        return;
    if (prev_tail) {
        prev_tail->next = nullptr;
        buf->tail = prev_tail;
    } else {
        buf->head = buf->tail = nullptr;
    }
    buf_free_chunk(buf, added);
}

/* The copy that ends the short paths of write_to_buf and fetch_from_buf, once their books are
 * kept: by calling it last they save and restore no registers of their own. Returns result. */
[[gnu::noinline]] static int buf_copy_then_return(char *dst, const char *src, size_t n, int result)
{
    memcpy(dst, src, n);
    return result;
}

/* write_to_buf for everything its own fast cases leave: the length check, and writes that make
 * chunks or run over the tail's room. Each piece is counted before it is copied, and the last
 * copy is the last call, so that a write into one new chunk (a cell behind a full tail) keeps
 * nothing live across it. */
[[gnu::noinline]] int write_to_buf_general(const char *string, size_t string_len, buf_t *buf)
{
    if (MOX_BUG(string_len >= BUF_DATALEN_LIMIT - buf->datalen))
        return -1;
    while (string_len) {
        /* A write that fits in the spare takes it here too (buf_add_chunk_with_capacity). */
        chunk_t *tail = buf->tail;
        if (!tail || !CHUNK_REMAINING_CAPACITY(tail))
            tail = buf_add_chunk_with_capacity(buf, string_len, 1);
        const size_t copy = std::min(CHUNK_REMAINING_CAPACITY(tail), string_len);
        char *dst = CHUNK_WRITE_PTR(tail);
        tail->datalen += copy;
        buf->datalen += copy;
        if (copy == string_len) {
            mox_assert(buf->datalen < BUF_DATALEN_LIMIT);
            return buf_copy_then_return(dst, string, copy, (int)buf->datalen);
        }
        memcpy(dst, string, copy);
        string_len -= copy;
        string += copy;
    }
    mox_assert(buf->datalen < BUF_DATALEN_LIMIT);
    return (int)buf->datalen;
}

int write_to_buf(const char *string, size_t string_len, buf_t *buf)
{
    /* The two common cases take one copy and no other call: a cell behind the last one in the
     * tail's room, and a cell into the spare of a buffer that drained (it has no chunks, so it
     * holds nothing and no length check can fail), stamped with the time the last chunk got when
     * the cached time has not moved since. The books are kept before the copy, which comes
     * last. */
    char *dst;
    int newlen;
    if (buf_claim_tail_room(buf, string_len, &dst, &newlen))
        return buf_copy_then_return(dst, string, string_len, newlen);
    if (chunk_t *spare = buf->spare; !buf->tail && spare && string_len &&
                                     string_len < spare->memlen && buf_stamp_is_current_()) {
        chunk_t *chunk = buf_reuse_spare(buf);
        chunk->inserted_time = buf_stamp_msec_;
        chunk->datalen = string_len;
        buf->head = buf->tail = chunk;
        buf->datalen = string_len;
        return buf_copy_then_return(chunk->mem, string, string_len, (int)string_len);
    }
    return write_to_buf_general(string, string_len, buf);
}

static_assert(BUF_ADOPT_HEADROOM >= CHUNK_HEADER_LEN && BUF_ADOPT_HEADROOM % alignof(chunk_t) == 0);
static_assert(BUF_ADOPT_TAILROOM == CHUNK_GUARD_LEN);

/* The first adoption of a block of this size (its owner noted), and lengths the buffer cannot
 * take. */
[[gnu::noinline]] static bool buf_adopt_checks(size_t alloc, size_t len,
                                               buf_block_release_fn_t release)
{
    if (MOX_BUG(len >= BUF_DATALEN_LIMIT))
        return false;
    mox_assert(release);
    mox_assert((alloc & (alloc - 1)) != 0);
    buf_note_adopted_block_owner(alloc, release);
    return true;
}

/* buf_append_or_adopt into an empty buffer for what its fast case leaves: the first block of
 * each size, lengths the buffer cannot take, and a cached time not yet converted. */
[[gnu::noinline]] static int buf_append_or_adopt_general(buf_t *buf, void *block, size_t alloc,
                                                         char *data, size_t len,
                                                         buf_block_release_fn_t release,
                                                         bool *adopted)
{
    *adopted = false;
    if ((alloc != buf_first_adopted_alloc_ || len >= BUF_DATALEN_LIMIT) &&
        !buf_adopt_checks(alloc, len, release))
        return -1;
    buf_adopt_block_(buf, static_cast<char *>(block), alloc, data, len, buf_monotime_msec());
    *adopted = true;
    return (int)len;
}

int buf_append_or_adopt(buf_t *buf, void *block, size_t alloc, char *data, size_t len,
                        buf_block_release_fn_t release, bool *adopted)
{
    /* Both common cases are straight lines that save and restore nothing: a cell behind the
     * last one in the tail's room (write_to_buf's own fast case), and a block of the packed
     * cells' pool (the owner noted first) adopted by an empty buffer while the cached time is
     * the one its stamp was converted from. */
    *adopted = false;
    char *dst;
    int newlen;
    if (buf_claim_tail_room(buf, len, &dst, &newlen))
        return buf_copy_then_return(dst, data, len, newlen);
    if (buf->tail)
        return write_to_buf_general(data, len, buf);
    if (__builtin_expect(buf_adopt_block_at_once(buf, block, alloc, data, len), 1)) {
        *adopted = true;
        return (int)len;
    }
    return buf_append_or_adopt_general(buf, block, alloc, data, len, release, adopted);
}

/* The copy that ends buf_append_block's path into the tail's room, once the books are kept; the
 * block goes back after its bytes are read. Returns result. */
[[gnu::noinline]] static int buf_copy_release_then_return(char *dst, const char *src, size_t n,
                                                          void *block,
                                                          buf_block_release_fn_t release,
                                                          int result)
{
    memcpy(dst, src, n);
    release(block);
    return result;
}

/* buf_append_block for what its straight lines leave. */
[[gnu::noinline]] static int buf_append_block_general(buf_t *buf, void *block, size_t alloc,
                                                      char *data, size_t len,
                                                      buf_block_release_fn_t release)
{
    bool adopted = false;
    const int r =
        buf->tail ? write_to_buf_general(data, len, buf)
                  : buf_append_or_adopt_general(buf, block, alloc, data, len, release, &adopted);
    if (!adopted)
        release(block);
    return r;
}

int buf_append_block(buf_t *buf, void *block, size_t alloc, char *data, size_t len,
                     buf_block_release_fn_t release)
{
    /* buf_append_or_adopt's two straight lines, with the block's return folded into the first:
     * the caller has nothing left to do afterwards, so its call can be its last. */
    char *dst;
    int newlen;
    if (buf_claim_tail_room(buf, len, &dst, &newlen))
        return buf_copy_release_then_return(dst, data, len, block, release, newlen);
    if (__builtin_expect(buf_adopt_block_at_once(buf, block, alloc, data, len), 1))
        return (int)len;
    return buf_append_block_general(buf, block, alloc, data, len, release);
}

void peek_from_buf(char *string, size_t string_len, const buf_t *buf)
{
    mox_assert(string);
    mox_assert(string_len <= buf->datalen);
    const chunk_t *chunk = buf->head;
    while (string_len) {
        size_t copy = std::min(string_len, chunk->datalen);
        memcpy(string, chunk->data, copy);
        string_len -= copy;
        string += copy;
        chunk = chunk->next;
    }
}

/* Drops the first n bytes of head, buf's first chunk, which holds more than n. */
static inline void buf_take_from_head(buf_t *buf, chunk_t *head, size_t n)
{
    head->data += n;
    head->datalen -= n;
    buf->datalen -= n;
}

/* buf_remove_from_front for removals that empty chunks. */
[[gnu::noinline]] static void buf_remove_chunks_from_front(buf_t *buf, size_t n)
{
    while (n) {
        mox_assert(buf->head);
        chunk_t *head = buf->head;
        if (head->datalen > n) {
            buf_take_from_head(buf, head, n);
            return;
        }
        n -= head->datalen;
        buf->datalen -= head->datalen;
        buf->head = head->next;
        if (!buf->head)
            buf->tail = nullptr;
        buf_free_chunk(buf, head);
    }
}

void buf_remove_from_front(buf_t *buf, size_t n)
{
    mox_assert(buf->datalen >= n);
    /* Most removals take part of the first chunk (the TLS layer takes a cell, a parser a line)
     * and touch nothing else. */
    chunk_t *head = buf->head;
    if (n && head && head->datalen > n) {
        buf_take_from_head(buf, head, n);
        return;
    }
    buf_remove_chunks_from_front(buf, n);
}

/* fetch_from_buf for what its short paths leave: fetches across chunks, and chunks emptied that
 * are freed rather than kept. */
[[gnu::noinline]] static int fetch_from_buf_general(char *string, size_t string_len, buf_t *buf)
{
    peek_from_buf(string, string_len, buf);
    buf_remove_from_front(buf, string_len);
    return (int)buf->datalen;
}

int fetch_from_buf(char *string, size_t string_len, buf_t *buf)
{
    /* Within the first chunk: the books, then one copy. A chunk that this empties stays where it
     * is when it becomes the spare (of the default size, the buffer has none and is already on
     * the list of buffers with spares), so the copy may still come last. */
    chunk_t *head = buf->head;
    if (string && string_len && head) {
        const size_t have = head->datalen;
        const size_t left = buf->datalen - string_len;
        const char *src = head->data;
        if (have > string_len) {
            head->data += string_len;
            head->datalen = have - string_len;
            buf->datalen = left;
            return buf_copy_then_return(string, src, string_len, (int)left);
        }
        if (have == string_len && !buf->spare && head->DBG_alloc == buf->default_chunk_size &&
            buf->spare_prevp) {
            buf->datalen = left;
            chunk_t *next = head->next;
            buf->head = next;
            if (!next)
                buf->tail = nullptr;
            head->datalen = 0;
            buf_keep_as_spare(buf, head);
            return buf_copy_then_return(string, src, string_len, (int)left);
        }
    }
    return fetch_from_buf_general(string, string_len, buf);
}

int move_buf_to_buf(buf_t *buf_out, buf_t *buf_in, size_t *buf_flushlen)
{
    char tmp[4096];
    size_t len = std::min(*buf_flushlen, buf_in->datalen);
    if (MOX_BUG(len >= BUF_DATALEN_LIMIT - buf_out->datalen))
        return -1;
    size_t moved = len;
    while (len) {
        size_t n = std::min(len, sizeof(tmp));
        peek_from_buf(tmp, n, buf_in);
        /* The room was checked for the whole move above. */
        if (MOX_BUG(write_to_buf(tmp, n, buf_out) < 0))
            return -1;
        buf_remove_from_front(buf_in, n);
        *buf_flushlen -= n;
        len -= n;
    }
    return (int)moved;
}

void buf_pullup(buf_t *buf, size_t bytes)
{
    if (bytes > buf->datalen)
        bytes = buf->datalen;
    if (!buf->head || buf->head->datalen >= bytes)
        return;

    chunk_t *dest = buf->head;
    if (dest->memlen >= bytes) {
        if (CHUNK_REMAINING_CAPACITY(dest) < bytes - dest->datalen)
            chunk_repack(dest);
    } else {
        size_t capacity = bytes;
        chunk_repack(dest);
        chunk_t *newhead = chunk_grow(dest, preferred_chunk_size(capacity) - CHUNK_OVERHEAD);
        mox_assert(newhead->memlen >= capacity);
        if (buf->tail == buf->head)
            buf->tail = newhead;
        buf->head = newhead;
        dest = newhead;
    }

    chunk_t *src = dest->next;
    while (dest->datalen < bytes) {
        mox_assert(src);
        size_t need = bytes - dest->datalen;
        if (need >= src->datalen) {
            memcpy(CHUNK_WRITE_PTR(dest), src->data, src->datalen);
            dest->datalen += src->datalen;
            dest->next = src->next;
            if (buf->tail == src)
                buf->tail = dest;
            chunk_free_unchecked(src);
            src = dest->next;
        } else {
            memcpy(CHUNK_WRITE_PTR(dest), src->data, need);
            dest->datalen += need;
            src->data += need;
            src->datalen -= need;
        }
    }
    mox_assert(dest->datalen == bytes);
}

/* Room for at most this many more bytes keeps the buffer's length below its limit. */
static size_t buf_room(const buf_t *buf)
{
    return BUF_DATALEN_LIMIT - 1 - buf->datalen;
}

/* One receive into chunk. The count read, 0 at end of file or when the socket would block, or -1
 * with *socket_error set. */
static int read_to_chunk(buf_t *buf, chunk_t *chunk, mox_socket_t fd, size_t at_most,
                         int *reached_eof, int *socket_error)
{
    ssize_t read_result = mox_socket_recv(fd, CHUNK_WRITE_PTR(chunk), at_most, 0);
    if (read_result < 0) {
        int e = mox_socket_errno(fd);
        if (ERRNO_IS_EAGAIN(e))
            return 0;
        if (e == ENOBUFS)
            log_warn(LD_NET, "recv() failed: WSAENOBUFS. Not enough ram?");
        *socket_error = e;
        return -1;
    }
    if (read_result == 0) {
        log_debug(LD_NET, "Encountered eof on fd %d", (int)fd);
        *reached_eof = 1;
        return 0;
    }
    chunk->datalen += (size_t)read_result;
    buf->datalen += (size_t)read_result;
    log_debug(LD_NET, "Read %ld bytes. %d on inbuf.", (long)read_result, (int)buf->datalen);
    return (int)read_result;
}

/* The chunk the next read goes into: the tail when it has room enough, else a new one sized for
 * the whole read. *readlen is lowered to the room; *added is the new chunk or null. */
static chunk_t *buf_chunk_for_read(buf_t *buf, size_t at_most, size_t *readlen, chunk_t **added)
{
    chunk_t *chunk;
    *added = nullptr;
    if (buf->tail && CHUNK_REMAINING_CAPACITY(buf->tail) >= MIN_READ_LEN) {
        chunk = buf->tail;
        *readlen = std::min(*readlen, CHUNK_REMAINING_CAPACITY(chunk));
    } else {
        chunk = buf_add_chunk_with_capacity(buf, at_most, 1);
        *added = chunk;
        *readlen = std::min(*readlen, chunk->memlen);
    }
    return chunk;
}

int read_to_buf(mox_socket_t s, size_t at_most, buf_t *buf, int *reached_eof, int *socket_error)
{
    mox_assert(reached_eof);
    mox_assert(socket_error);
    mox_assert(SOCKET_OK(s));
    *socket_error = 0;
    if (at_most > buf_room(buf)) {
        /* A peer must not be able to end the process by filling an unread buffer. */
        if (MOX_BUG(buf_room(buf) == 0)) {
            *socket_error = ENOBUFS;
            return -1;
        }
        at_most = buf_room(buf);
    }

    size_t total_read = 0;
    while (total_read < at_most) {
        size_t readlen = at_most - total_read;
        chunk_t *prev_tail = buf->tail, *added;
        chunk_t *chunk = buf_chunk_for_read(buf, at_most, &readlen, &added);
        int r = read_to_chunk(buf, chunk, s, readlen, reached_eof, socket_error);
        buf_drop_unused_tail(buf, prev_tail, added);
        if (r < 0)
            return r;
        total_read += (size_t)r;
        if ((size_t)r < readlen)
            break;
    }
    mox_assert(buf->datalen < BUF_DATALEN_LIMIT);
    return (int)total_read;
}

/* One send of sz bytes from the head chunk. The count sent (removed from buf and *buf_flushlen),
 * 0 when the socket would block, or -1 with errno holding the error. */
static int flush_chunk(mox_socket_t s, buf_t *buf, chunk_t *chunk, size_t sz, size_t *buf_flushlen)
{
    ssize_t write_result = mox_socket_send(s, chunk->data, sz, 0);
    if (write_result < 0) {
        int e = mox_socket_errno(s);
        if (ERRNO_IS_EAGAIN(e)) {
            log_debug(LD_NET, "write() would block, returning.");
            return 0;
        }
        if (e == ENOBUFS)
            log_warn(LD_NET, "write() failed: WSAENOBUFS. Not enough ram?");
        errno = e;
        return -1;
    }
    *buf_flushlen -= (size_t)write_result;
    buf_remove_from_front(buf, (size_t)write_result);
    return (int)write_result;
}

int flush_buf(mox_socket_t s, buf_t *buf, size_t sz, size_t *buf_flushlen)
{
    mox_assert(buf_flushlen);
    mox_assert(SOCKET_OK(s));
    mox_assert(*buf_flushlen <= buf->datalen);
    mox_assert(sz <= *buf_flushlen);
    if (sz == 0)
        return 0;

    size_t flushed = 0;
    while (sz) {
        mox_assert(buf->head);
        size_t flushlen0 = std::min(sz, buf->head->datalen);
        int r = flush_chunk(s, buf, buf->head, flushlen0, buf_flushlen);
        if (r < 0)
            return r;
        flushed += (size_t)r;
        sz -= (size_t)r;
        if (r == 0 || (size_t)r < flushlen0)
            break;
    }
    return (int)flushed;
}

int buf_read_from_tls_(const buf_tls_ops_t *ops, void *tls, size_t at_most, buf_t *buf)
{
    if (at_most == 0)
        return 0;
    if (at_most > buf_room(buf)) {
        if (MOX_BUG(buf_room(buf) == 0))
            return BUF_TLS_ERR_MISC;
        at_most = buf_room(buf);
    }

    size_t total_read = 0;
    while (total_read < at_most) {
        size_t readlen = at_most - total_read;
        chunk_t *prev_tail = buf->tail, *added;
        chunk_t *chunk = buf_chunk_for_read(buf, at_most, &readlen, &added);
        int r = ops->read(tls, CHUNK_WRITE_PTR(chunk), readlen);
        if (r > 0) {
            mox_assert((size_t)r <= readlen);
            chunk->datalen += (size_t)r;
            buf->datalen += (size_t)r;
        }
        buf_drop_unused_tail(buf, prev_tail, added);
        if (r < 0)
            return r;
        total_read += (size_t)r;
        if ((size_t)r < readlen)
            break;
    }
    return (int)total_read;
}

/* One TLS write of sz bytes from the head chunk, or of the length the TLS layer asked to repeat
 * when that is larger. The count written (removed from buf and from *buf_flushlen), or a negative
 * TLS result. */
static int flush_chunk_tls(const buf_tls_ops_t *ops, void *tls, buf_t *buf, size_t sz,
                           size_t *buf_flushlen)
{
    size_t forced = ops->get_forced_write_size(tls);
    if (forced > sz)
        sz = forced;
    const char *data = "";
    if (buf->head) {
        /* A repeated write must present the same bytes again, which are still at the front. */
        mox_assert(buf->head->datalen >= sz);
        data = buf->head->data;
    } else {
        mox_assert(sz == 0);
    }
    int r = ops->write(tls, data, sz);
    if (r < 0)
        return r;
    mox_assert((size_t)r <= sz);
    if (*buf_flushlen > (size_t)r)
        *buf_flushlen -= (size_t)r;
    else
        *buf_flushlen = 0;
    buf_remove_from_front(buf, (size_t)r);
    log_debug(LD_NET, "flushed %d bytes, %d ready to flush, %d remain.", r, (int)*buf_flushlen,
              (int)buf->datalen);
    return r;
}

int buf_flush_to_tls_(const buf_tls_ops_t *ops, void *tls, buf_t *buf, size_t flushlen,
                      size_t *buf_flushlen)
{
    mox_assert(buf_flushlen);
    mox_assert(*buf_flushlen <= buf->datalen);
    mox_assert(flushlen <= *buf_flushlen);

    ptrdiff_t sz = (ptrdiff_t)flushlen;
    size_t flushed = 0;
    do {
        size_t flushlen0 = buf->head ? std::min(buf->head->datalen, (size_t)sz) : 0;
        int r = flush_chunk_tls(ops, tls, buf, flushlen0, buf_flushlen);
        if (r < 0)
            return r;
        flushed += (size_t)r;
        sz -= r;
        if (r == 0)
            break;
    } while (sz > 0);
    return (int)flushed;
}

static_assert(BUF_TLS_ERR_MISC == MOX_TLS_ERR_MISC);

static int buf_tls_read(void *tls, char *cp, size_t len)
{
    return mox_tls_read(static_cast<mox_tls_t *>(tls), cp, len);
}

static int buf_tls_write(void *tls, const char *cp, size_t n)
{
    return mox_tls_write(static_cast<mox_tls_t *>(tls), cp, n);
}

static size_t buf_tls_get_forced_write_size(void *tls)
{
    return mox_tls_get_forced_write_size(static_cast<const mox_tls_t *>(tls));
}

static const buf_tls_ops_t mox_tls_buf_ops = {buf_tls_read, buf_tls_write,
                                              buf_tls_get_forced_write_size};

int read_to_buf_tls(mox_tls_t *tls, size_t at_most, buf_t *buf)
{
    check_no_tls_errors();
    return buf_read_from_tls_(&mox_tls_buf_ops, tls, at_most, buf);
}

int flush_buf_tls(mox_tls_t *tls, buf_t *buf, size_t flushlen, size_t *buf_flushlen)
{
    check_no_tls_errors();
    return buf_flush_to_tls_(&mox_tls_buf_ops, tls, buf, flushlen, buf_flushlen);
}

void buf_pos_init(const buf_t *buf, buf_pos_t *out)
{
    out->chunk = buf->head;
    out->pos = 0;
    out->chunk_pos = 0;
}

int buf_pos_inc(buf_pos_t *pos)
{
    if (!pos->chunk)
        return -1;
    ++pos->pos;
    while (pos->pos >= (ptrdiff_t)pos->chunk->datalen) {
        if (!pos->chunk->next)
            return -1;
        pos->chunk_pos += pos->chunk->datalen;
        pos->chunk = pos->chunk->next;
        pos->pos = 0;
    }
    return 0;
}

int buf_find_pos_of_char(char ch, buf_pos_t *out)
{
    const chunk_t *chunk = out->chunk;
    ptrdiff_t pos = out->pos;
    size_t chunk_pos = out->chunk_pos;
    while (chunk) {
        if (pos < (ptrdiff_t)chunk->datalen) {
            const char *cp =
                (const char *)memchr(chunk->data + pos, ch, chunk->datalen - (size_t)pos);
            if (cp) {
                out->chunk = chunk;
                out->pos = cp - chunk->data;
                out->chunk_pos = chunk_pos;
                mox_assert(chunk_pos + (size_t)out->pos < BUF_DATALEN_LIMIT);
                return (int)(chunk_pos + (size_t)out->pos);
            }
        }
        chunk_pos += chunk->datalen;
        chunk = chunk->next;
        pos = 0;
    }
    return -1;
}

bool buf_matches_at_pos(const buf_pos_t *pos, const char *s, size_t n)
{
    const chunk_t *chunk = pos->chunk;
    ptrdiff_t off = pos->pos;
    while (n) {
        if (!chunk)
            return false;
        if (off < (ptrdiff_t)chunk->datalen) {
            size_t here = std::min(n, chunk->datalen - (size_t)off);
            if (memcmp(chunk->data + off, s, here) != 0)
                return false;
            s += here;
            n -= here;
        }
        chunk = chunk->next;
        off = 0;
    }
    return true;
}

int buf_find_offset_of_char(const buf_t *buf, char ch)
{
    buf_pos_t pos;
    buf_pos_init(buf, &pos);
    return buf_find_pos_of_char(ch, &pos);
}

int buf_find_string_offset(const buf_t *buf, const char *s, size_t n)
{
    if (n == 0)
        return 0;
    buf_pos_t pos;
    buf_pos_init(buf, &pos);
    while (buf_find_pos_of_char(*s, &pos) >= 0) {
        if (buf_matches_at_pos(&pos, s, n)) {
            mox_assert(pos.chunk_pos + (size_t)pos.pos < BUF_DATALEN_LIMIT);
            return (int)(pos.chunk_pos + (size_t)pos.pos);
        }
        if (buf_pos_inc(&pos) < 0)
            return -1;
    }
    return -1;
}

void assert_buf_ok(const buf_t *buf)
{
    static bool warned_data_at_end = false;
    // clang-format off
    mox_assert(buf);
    mox_assert(buf->magic == BUFFER_MAGIC);
    if (!buf->head) {
        mox_assert(!buf->tail);
        mox_assert(buf->datalen == 0);
    } else {
        mox_assert(buf->tail);
        const chunk_t *ch;
        size_t total = 0;
        for (ch = buf->head; ch; ch = ch->next) {
            total += ch->datalen;
            mox_assert(ch->datalen <= ch->memlen);
            mox_assert(ch->data >= &ch->mem[0]);
            mox_assert(ch->data <= &ch->mem[0]+ch->memlen);
            if (ch->data == &ch->mem[0]+ch->memlen && !warned_data_at_end) {
                warned_data_at_end = true;
                log_warn(LD_BUG, "A buffer chunk's data starts at the very end of its %zu-byte "
                         "area.", ch->memlen);
            }
            mox_assert(ch->data+ch->datalen <= &ch->mem[0] + ch->memlen);
            if (!ch->next)
                mox_assert(ch == buf->tail);
        }
        mox_assert(buf->datalen == total);
    }
    if (buf->spare)
        mox_assert(buf->spare->DBG_alloc == buf->default_chunk_size);
    if (buf->spare_prevp)
        mox_assert(*buf->spare_prevp == buf);
    else
        mox_assert(!buf->spare);
    // clang-format on
}
