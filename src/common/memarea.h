/* Arenas for many small objects that die together: allocation is a pointer bump inside a chunk,
 * and everything is freed at once. Each chunk ends in a sentinel word that allocation, freeing
 * and the statistics test, so a write past the end of an allocation ends the process instead of
 * going on unseen. */
#ifndef MOX_COMMON_MEMAREA_H
#define MOX_COMMON_MEMAREA_H

#include <cstddef>
#include <cstdint>

struct memarea_t;

/* Bytes of one ordinary chunk, header and usable memory together (the sentinel comes on top). */
constexpr size_t ARENA_CHUNK_BYTES = 4096;
/* Every allocation starts at a multiple of this: enough for pointers and 64-bit integers. */
constexpr size_t MEMAREA_ALIGNMENT = sizeof(void *);

/* An arena with one ordinary chunk. Caller frees with memarea_drop_all. */
memarea_t *memarea_new(void);
/* Frees every chunk and the arena; null is accepted. Every pointer it handed out dies. */
void memarea_drop_all(memarea_t *area);
/* Frees every chunk but the current one and empties that; the arena stays usable. */
void memarea_clear(memarea_t *area);
/* True when p lies in the used part of one of the arena's chunks. */
int memarea_owns_ptr(const memarea_t *area, const void *p);

/* sz bytes (0 counts as 1), aligned to MEMAREA_ALIGNMENT; never null. Borrowed; valid until the
 * arena is cleared or dropped. */
void *memarea_alloc(memarea_t *area, size_t sz);
/* The same, zero-filled. */
void *memarea_alloc_zero(memarea_t *area, size_t sz);
/* A copy of n bytes of s. Same lifetime. */
void *memarea_memdup(memarea_t *area, const void *s, size_t n);
/* A copy of the string s. Same lifetime. */
char *memarea_strdup(memarea_t *area, const char *s);
/* A NUL-terminated copy of at most n bytes of s, ending early at a NUL in s; n must lie below
 * SIZE_T_CEILING. Same lifetime. */
char *memarea_strndup(memarea_t *area, const char *s, size_t n);

/* Over all chunks: *allocated_out is the sum of headers and usable memory, *used_out the sum of
 * headers and bytes handed out (sentinels not counted). */
void memarea_get_stats(memarea_t *area, size_t *allocated_out, size_t *used_out);
/* Asserts that every chunk is intact. */
void memarea_assert_ok(memarea_t *area);

#ifdef MEMAREA_PRIVATE
/* Written behind every chunk's usable memory, in host byte order. */
#define SENTINEL_VAL 0x90806622u
struct memarea_chunk_t {
    memarea_chunk_t *next_chunk;
    uint32_t mem_size; /* bytes of usable memory */
    char *next_mem;    /* first free byte of mem */
    char mem[];        /* usable memory, then the 4-byte sentinel */
};
#define U_MEM mem
/* Header bytes in front of every chunk's usable memory. */
constexpr size_t CHUNK_HEADER_SIZE = offsetof(memarea_chunk_t, mem);
struct memarea_t {
    memarea_chunk_t *first; /* allocations come from here; the head of the chunk list */
};
#endif

#endif
