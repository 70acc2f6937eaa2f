/*
 * Hands out memory by moving a pointer forward through the first chunk of a singly linked list.
 * memarea_alloc adds a chunk when the first one is short of room, and the zeroing and copying
 * functions build on it. The first chunk is an ordinary one of ARENA_CHUNK_BYTES, because an
 * oversized request gets a chunk linked in behind it. What lies between a chunk's usable start and
 * its next_mem counts as handed out, for memarea_owns_ptr and the statistics alike. There is no
 * locking, so two threads must not use one arena at the same time.
 */
#define MEMAREA_PRIVATE
#include "common/memarea.h"
#include "common/util.h"

#include <cstring>

static_assert(CHUNK_HEADER_SIZE % MEMAREA_ALIGNMENT == 0,
              "usable memory must start aligned, so that the first allocation is");
static_assert(ARENA_CHUNK_BYTES > CHUNK_HEADER_SIZE, "a chunk must have room behind its header");

static constexpr size_t SENTINEL_LEN = sizeof(uint32_t);

/* ptr rounded up to the next multiple of MEMAREA_ALIGNMENT. */
static inline char *realign_pointer(char *ptr)
{
    // Works because the alignment is a power of two. With 8-byte pointers 13 becomes 20, and
    // masking the low three bits gives 16; 16 stays 16. Adding the difference to ptr keeps the
    // result derived from the original pointer.
    uintptr_t x = (uintptr_t)ptr;
    x = (x + (MEMAREA_ALIGNMENT - 1)) & ~(uintptr_t)(MEMAREA_ALIGNMENT - 1);
    return ptr + (x - (uintptr_t)ptr);
}

/* The sentinel sits wherever the usable memory ends, often unaligned: read and write it by
 * bytes. */
static inline uint32_t chunk_sentinel(const memarea_chunk_t *chunk)
{
    uint32_t v;
    memcpy(&v, chunk->U_MEM + chunk->mem_size, sizeof(v));
    return v;
}

#define CHECK_SENTINEL(chunk)                                                                      \
    do {                                                                                           \
        uint32_t sent_val = chunk_sentinel(chunk);                                                 \
        mox_assert(sent_val == SENTINEL_VAL);                                                      \
    } while (0)

/* A chunk of sz bytes (header included; at least ARENA_CHUNK_BYTES) behind which the sentinel
 * is written. */
static memarea_chunk_t *alloc_chunk(size_t sz)
{
    mox_assert(sz < SIZE_T_CEILING);
    size_t chunk_size = sz < ARENA_CHUNK_BYTES ? ARENA_CHUNK_BYTES : sz;
    /* mem_size is 32 bits wide; a larger chunk could not describe itself. */
    mox_assert(chunk_size - CHUNK_HEADER_SIZE <= UINT32_MAX);
    // The sentinel comes on top of chunk_size. With a 24-byte header an ordinary chunk takes 4100
    // bytes, of which 4096 - 24 = 4072 are usable.
    auto *res = static_cast<memarea_chunk_t *>(mox_malloc(chunk_size + SENTINEL_LEN));
    res->next_chunk = nullptr;
    res->mem_size = (uint32_t)(chunk_size - CHUNK_HEADER_SIZE);
    res->next_mem = res->U_MEM;
    mox_assert(realign_pointer(res->next_mem) == res->next_mem);
    uint32_t sentinel = SENTINEL_VAL;
    memcpy(res->U_MEM + res->mem_size, &sentinel, sizeof(sentinel));
    return res;
}

static void memarea_chunk_free_unchecked(memarea_chunk_t *chunk)
{
    CHECK_SENTINEL(chunk);
    mox_free_(chunk);
}

memarea_t *memarea_new(void)
{
    auto *head = static_cast<memarea_t *>(mox_malloc(sizeof(memarea_t)));
    head->first = alloc_chunk(ARENA_CHUNK_BYTES);
    return head;
}

void memarea_drop_all(memarea_t *area)
{
    if (!area)
        return;
    memarea_chunk_t *chunk, *next;
    for (chunk = area->first; chunk; chunk = next) {
        // Read before the chunk is freed, since the link lives inside it.
        next = chunk->next_chunk;
        memarea_chunk_free_unchecked(chunk);
    }
    area->first = nullptr;
    mox_free_(area);
}

void memarea_clear(memarea_t *area)
{
    mox_assert(area);
    memarea_chunk_t *chunk, *next;
    if (area->first->next_chunk) {
        for (chunk = area->first->next_chunk; chunk; chunk = next) {
            next = chunk->next_chunk;
            memarea_chunk_free_unchecked(chunk);
        }
        area->first->next_chunk = nullptr;
    }
    CHECK_SENTINEL(area->first);
    // The first chunk is kept for reuse and its bytes are not wiped, so later allocations may see
    // old contents.
    area->first->next_mem = area->first->U_MEM;
}

int memarea_owns_ptr(const memarea_t *area, const void *p)
{
    mox_assert(area);
    /* Compared as integers: the pointers belong to unrelated allocations. */
    uintptr_t ptr = (uintptr_t)p;
    for (const memarea_chunk_t *chunk = area->first; chunk; chunk = chunk->next_chunk) {
        // The range includes the padding behind an allocation: after 10 bytes from an empty chunk,
        // offsets 0 to 15 count as owned when the alignment is 8.
        if (ptr >= (uintptr_t)chunk->U_MEM && ptr < (uintptr_t)chunk->next_mem)
            return 1;
    }
    return 0;
}

void *memarea_alloc(memarea_t *area, size_t sz)
{
    mox_assert(area);
    memarea_chunk_t *chunk = area->first;
    mox_assert(chunk);
    CHECK_SENTINEL(chunk);
    mox_assert(sz < SIZE_T_CEILING);
    // Even an empty request moves next_mem, so two of them get different addresses.
    if (sz == 0)
        sz = 1;
    // Rounding next_mem up cannot pass the end here: the usable size of an ordinary chunk is a
    // multiple of the alignment.
    mox_assert(chunk->next_mem <= chunk->U_MEM + chunk->mem_size);
    const size_t space_remaining = (size_t)(chunk->U_MEM + chunk->mem_size - chunk->next_mem);
    if (sz > space_remaining) {
        // With a 24-byte header, 4072 bytes or more take this branch, while 4071 go to a fresh
        // ordinary chunk, where they fit.
        if (sz + CHUNK_HEADER_SIZE >= ARENA_CHUNK_BYTES) {
            /* A chunk of its own, second in the list: the current one keeps serving small
             * requests. */
            memarea_chunk_t *new_chunk = alloc_chunk(sz + CHUNK_HEADER_SIZE);
            new_chunk->next_chunk = chunk->next_chunk;
            chunk->next_chunk = new_chunk;
            chunk = new_chunk;
        } else {
            memarea_chunk_t *new_chunk = alloc_chunk(ARENA_CHUNK_BYTES);
            // Allocation looks at the first chunk alone, so the room left in the old one goes
            // unused until the arena is cleared or dropped.
            new_chunk->next_chunk = chunk;
            area->first = chunk = new_chunk;
        }
        mox_assert(chunk->mem_size >= sz);
    }
    char *result = chunk->next_mem;
    chunk->next_mem = realign_pointer(chunk->next_mem + sz);
    return result;
}

void *memarea_alloc_zero(memarea_t *area, size_t sz)
{
    void *result = memarea_alloc(area, sz);
    memset(result, 0, sz);
    return result;
}

void *memarea_memdup(memarea_t *area, const void *s, size_t n)
{
    char *result = static_cast<char *>(memarea_alloc(area, n));
    // memcpy may not be given a null source even for zero bytes; the test lets s be null when n is
    // 0.
    if (n)
        memcpy(result, s, n);
    return result;
}

char *memarea_strdup(memarea_t *area, const char *s)
{
    mox_assert(s);
    return static_cast<char *>(memarea_memdup(area, s, strlen(s) + 1));
}

char *memarea_strndup(memarea_t *area, const char *s, size_t n)
{
    mox_assert(s);
    mox_assert(n < SIZE_T_CEILING);
    // Looks at no more than n bytes, so s needs no terminator within them. For "hello", n = 3
    // gives "hel" and n = 9 gives the whole word.
    const void *nul = memchr(s, '\0', n);
    size_t ln = nul ? (size_t)(static_cast<const char *>(nul) - s) : n;
    char *result = static_cast<char *>(memarea_alloc(area, ln + 1));
    memcpy(result, s, ln);
    result[ln] = '\0';
    return result;
}

void memarea_get_stats(memarea_t *area, size_t *allocated_out, size_t *used_out)
{
    mox_assert(area);
    mox_assert(allocated_out);
    mox_assert(used_out);
    size_t a = 0, u = 0;
    for (memarea_chunk_t *chunk = area->first; chunk; chunk = chunk->next_chunk) {
        CHECK_SENTINEL(chunk);
        // With a 24-byte header a new arena reports 4096 allocated and 24 used; a first request of
        // 10 bytes raises the latter to 40, padding included.
        a += CHUNK_HEADER_SIZE + chunk->mem_size;
        mox_assert(chunk->next_mem >= chunk->U_MEM);
        u += CHUNK_HEADER_SIZE + (size_t)(chunk->next_mem - chunk->U_MEM);
    }
    *allocated_out = a;
    *used_out = u;
}

void memarea_assert_ok(memarea_t *area)
{
    mox_assert(area);
    mox_assert(area->first);
    for (memarea_chunk_t *chunk = area->first; chunk; chunk = chunk->next_chunk) {
        CHECK_SENTINEL(chunk);
        mox_assert(chunk->next_mem >= chunk->U_MEM);
        // A chunk made for an odd size may have next_mem past its end: 5001 usable bytes leave it
        // at offset 5008. Hence the rounded bound.
        mox_assert(chunk->next_mem <= (char *)realign_pointer(chunk->U_MEM + chunk->mem_size));
    }
}
