/* Chunked byte queues: the input and output of every connection. Bytes are appended at the tail
 * and consumed from the head of a singly linked list of separately allocated chunks, so appending
 * never moves stored bytes and consuming frees whole chunks. Every chunk remembers when it was
 * made, and the bytes allocated for chunks in the whole process are counted in one total that the
 * memory-pressure check reads. Freed chunks of the common sizes wait on small free-lists for
 * reuse. Only the event-loop thread uses buffers, that total and the free-lists. */
#ifndef MOX_OR_MAINLOOP_BUFFERS_H
#define MOX_OR_MAINLOOP_BUFFERS_H

#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/queued_mem.h"
#include "common/util.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/time.h>

struct buf_t;
struct chunk_t;
struct mox_tls_t;

constexpr uint32_t BUFFER_MAGIC = 0xB0FFF312u;
/* A buffer's length always stays strictly below this. */
constexpr size_t BUF_DATALEN_LIMIT = INT_MAX;

/* Empty buffer whose ordinary chunks are 4096 bytes. Caller frees with buf_free. */
buf_t *buf_new(void);
/* Empty buffer whose ordinary chunks are the smallest power-of-two allocation (at least 256)
 * holding size bytes. Caller frees with buf_free. */
buf_t *buf_new_with_capacity(size_t size);
/* Empty buffer whose ordinary chunks are allocations of alloc bytes, a power of two from 256 to
 * 65536 (a chunk holds that less its header). Caller frees with buf_free. */
buf_t *buf_new_with_chunk_alloc(size_t alloc);
/* Frees the buffer and its chunks; null is accepted. */
void buf_free(buf_t *buf);
/* Frees every chunk; the buffer stays usable and empty. */
void buf_clear(buf_t *buf);
/* Deep copy, chunk for chunk (sizes, data offsets and creation times kept). Caller frees. */
buf_t *buf_copy(const buf_t *buf);
/* Frees *output (if any) and stores a copy of input there (caller frees it). Returns 0. */
int generic_buffer_set_to_copy(buf_t **output, const buf_t *input);

/* Bytes held. */
size_t buf_datalen(const buf_t *buf);
/* The allocation size of an ordinary new chunk. */
size_t buf_get_default_chunk_size(const buf_t *buf);
/* Bytes allocated for the buffer's chunks, headers included. */
size_t buf_allocation(const buf_t *buf);
/* Free space behind the data of the last chunk; 0 without chunks. */
size_t buf_slack(const buf_t *buf);
/* now minus the creation time of the first chunk, in milliseconds of the cached monotonic clock,
 * with 32-bit wrap-around; 0 for an empty buffer. */
uint32_t buf_get_oldest_chunk_timestamp(const buf_t *buf, uint32_t now);
/* Bytes allocated for the chunks of every buffer in the process; chunks waiting on the
 * free-lists are not counted. */
size_t buf_get_total_allocation(void);
/* The most memory freed chunks of one size may hold while they wait for reuse. */
constexpr size_t BUF_FREELIST_MAX_BYTES = 1 << 20;
/* Bytes held by freed chunks waiting for reuse, the buffers' spare chunks included. */
size_t buf_freelists_allocation(void);
/* Releases the waiting chunks and every buffer's spare chunk. */
void buf_freelists_clear(void);
/* Chunk memory released past the free-lists since the heap was last given back before it is
 * given back again. */
constexpr size_t BUF_GIVE_BACK_MIN_BYTES = 8u << 20;
/* Once buffers have released at least BUF_GIVE_BACK_MIN_BYTES, and no less than all the queued
 * data held now, hands the heap's free pages back to the system: the bytes released since the
 * last time, or 0 when it was not done. */
size_t buf_give_back_memory(void);
/* Checks the buffer's invariants; a violation ends the process. */
void assert_buf_ok(const buf_t *buf);

/* Appends string_len bytes (string may be null when string_len is 0). The new length, or -1 with
 * the buffer unchanged (and a BUG logged) when the length would reach BUF_DATALEN_LIMIT. */
MOX_MUST_CHECK int write_to_buf(const char *string, size_t string_len, buf_t *buf);
/* A block that a buffer may take as a chunk instead of copying the bytes it holds: it keeps
 * BUF_ADOPT_HEADROOM bytes in front of those bytes for the chunk's header and BUF_ADOPT_TAILROOM
 * bytes at its end for the guard word. */
constexpr size_t BUF_ADOPT_HEADROOM = 48;
constexpr size_t BUF_ADOPT_TAILROOM = 4;
/* Takes back a block that a buffer adopted, once the buffer is done with it. */
typedef void (*buf_block_release_fn_t)(void *block);
/* Appends the len bytes at data, which lie in block (alloc bytes from mox_malloc, data at least
 * BUF_ADOPT_HEADROOM bytes in and data + len at most alloc - BUF_ADOPT_TAILROOM from its start).
 * An empty buffer takes the block itself as its chunk and copies nothing: *adopted is then true,
 * the block is the buffer's, counted as alloc bytes of chunk memory, and goes to release when the
 * buffer is done with it (all adopted blocks of one size, never a power of two, share one
 * release). A buffer holding data
 * copies the bytes behind it as write_to_buf does, so that cells keep sharing chunks and leave in
 * large writes: *adopted is false and the block stays the caller's. The result is write_to_buf's
 * (on -1 nothing is adopted). */
MOX_MUST_CHECK int buf_append_or_adopt(buf_t *buf, void *block, size_t alloc, char *data,
                                       size_t len, buf_block_release_fn_t release, bool *adopted);
/* buf_append_or_adopt for a caller that gives the block up whatever happens. Takes ownership of
 * block: adopted, or handed to release once its bytes are copied (also when the result is -1). */
MOX_MUST_CHECK int buf_append_block(buf_t *buf, void *block, size_t alloc, char *data, size_t len,
                                    buf_block_release_fn_t release);
/* Copies the first string_len bytes (at most buf_datalen) into string and removes them. Returns
 * the length left. */
int fetch_from_buf(char *string, size_t string_len, buf_t *buf);
/* Copies the first string_len bytes (at most buf_datalen) into string without removing them. */
void peek_from_buf(char *string, size_t string_len, const buf_t *buf);
/* Drops the first n bytes (at most buf_datalen); chunks emptied this way are freed. */
void buf_remove_from_front(buf_t *buf, size_t n);
/* Moves min(buf_datalen(buf_in), *buf_flushlen) bytes from the front of buf_in to the end of
 * buf_out and lowers *buf_flushlen by that. The count moved, or -1 with nothing moved (and a BUG
 * logged) when buf_out would reach BUF_DATALEN_LIMIT. */
MOX_MUST_CHECK int move_buf_to_buf(buf_t *buf_out, buf_t *buf_in, size_t *buf_flushlen);
/* Makes the first min(bytes, buf_datalen) bytes contiguous in the first chunk. Positions and
 * pointers into the buffer are invalid afterwards. */
void buf_pullup(buf_t *buf, size_t bytes);

/* Reads at most at_most bytes from the non-blocking socket s into buf. The count read (0 when the
 * socket would block), or -1 with *socket_error set to the errno value; *reached_eof is set to 1
 * when the peer closed and left alone otherwise. Both pointers are required. */
MOX_MUST_CHECK int read_to_buf(mox_socket_t s, size_t at_most, buf_t *buf, int *reached_eof,
                               int *socket_error);
/* Sends at most sz bytes from the front of buf to s (sz <= *buf_flushlen <= buf_datalen) and
 * removes what was sent, lowering *buf_flushlen by it. The count sent (0 when the socket would
 * block), or -1 with errno holding the socket error. */
MOX_MUST_CHECK int flush_buf(mox_socket_t s, buf_t *buf, size_t sz, size_t *buf_flushlen);
/* Reads at most at_most decrypted bytes from tls. The count read, or the negative TLS result of
 * the read that failed (bytes read before it stay in the buffer). */
MOX_MUST_CHECK int read_to_buf_tls(mox_tls_t *tls, size_t at_most, buf_t *buf);
/* Writes at most flushlen bytes (flushlen <= *buf_flushlen <= buf_datalen) from the front of buf
 * through tls, or the length of a write the TLS layer asked to repeat, whichever is larger;
 * removes what was written and lowers *buf_flushlen by it (not below 0). The count written, or
 * the negative TLS result of the write that failed. */
MOX_MUST_CHECK int flush_buf_tls(mox_tls_t *tls, buf_t *buf, size_t flushlen, size_t *buf_flushlen);

/* A position inside a buffer, for searches. Borrowed; valid until the buffer next changes. */
struct buf_pos_t {
    const chunk_t *chunk; /* the chunk holding the position, null for an empty buffer */
    ptrdiff_t pos;        /* offset within that chunk's data */
    size_t chunk_pos;     /* bytes in the chunks before it */
};
/* Sets out to the first byte of buf. */
void buf_pos_init(const buf_t *buf, buf_pos_t *out);
/* Moves pos one byte on. 0, or -1 when that leaves the data (pos is then past the end). */
int buf_pos_inc(buf_pos_t *pos);
/* Moves out to the first ch at or after it. The byte's offset from the start of the buffer, or
 * -1 (out unchanged) when there is none. */
int buf_find_pos_of_char(char ch, buf_pos_t *out);
/* True when the n bytes at pos equal s (also across chunks); false when fewer bytes follow. */
bool buf_matches_at_pos(const buf_pos_t *pos, const char *s, size_t n);
/* Offset of the first ch in buf, or -1. */
int buf_find_offset_of_char(const buf_t *buf, char ch);
/* Offset of the first occurrence of the n bytes of s in buf, or -1. An empty s is found at 0. */
int buf_find_string_offset(const buf_t *buf, const char *s, size_t n);

/* ---- Inline appends ----
 * The two appends that every cell sent makes are inline, so that the module owning the cell can
 * end them with its own recycling instead of a release call: a cell behind the last one in the
 * tail's room, and an empty buffer taking a packed cell's block. They read the layout and the
 * figures below, which nothing outside buffers.cpp and these functions writes. */

/* One allocation: this header, then memlen bytes of data area, then a 4-byte guard word. */
struct chunk_t {
    chunk_t *next;          /* next chunk toward the tail */
    size_t datalen;         /* bytes of data held */
    size_t memlen;          /* size of mem */
    size_t DBG_alloc;       /* size of the allocation, checked when freed */
    char *data;             /* first byte of data, inside mem */
    uint32_t inserted_time; /* cached monotonic milliseconds at creation */
    char mem[];             /* the data area */
};
struct buf_t {
    uint32_t magic;
    size_t datalen;            /* always below BUF_DATALEN_LIMIT */
    size_t default_chunk_size; /* allocation size of an ordinary new chunk */
    chunk_t *head, *tail;      /* both null when the buffer has no chunks */
    /* An emptied chunk of the default size kept for the next write, so that a buffer that drains
     * after every cell (an output buffer the TLS layer keeps up with) makes and frees nothing.
     * It holds no data and is not counted in the totals; a buffer that has held one stays linked
     * through spare_next/spare_prevp (until freed) so that memory pressure can release them all. */
    chunk_t *spare;
    buf_t *spare_next;
    buf_t **spare_prevp;
};

/* 44 bytes with 64-bit pointers and sizes, so a 4096-byte chunk holds 4048 bytes of data. */
constexpr size_t CHUNK_HEADER_LEN = offsetof(chunk_t, mem);
constexpr size_t CHUNK_GUARD_LEN = 4;
constexpr size_t CHUNK_OVERHEAD = CHUNK_HEADER_LEN + CHUNK_GUARD_LEN;
static inline size_t CHUNK_REMAINING_CAPACITY(const chunk_t *chunk)
{
    return (size_t)((chunk->mem + chunk->memlen) - (chunk->data + chunk->datalen));
}
static inline char *CHUNK_WRITE_PTR(chunk_t *chunk)
{
    return chunk->data + chunk->datalen;
}

/* Sum of CHUNK_ALLOC_SIZE over every live chunk (buf_get_total_allocation). The memory-pressure
 * check relies on it being exact, so every allocation, reallocation, copy and free of a chunk
 * goes through buffers.cpp or buf_adopt_block_. */
inline size_t buf_chunk_bytes_total_ = 0;
/* The first block size noted as adopted, and where such blocks go back: the packed cells' pool,
 * whose blocks every cell sent brings. SIZE_MAX, a size no block has, until one is noted. */
inline size_t buf_first_adopted_alloc_ = SIZE_MAX;
inline buf_block_release_fn_t buf_first_adopted_release_ = nullptr;
/* The cached time changes once per loop turn; the chunks made in between share one conversion:
 * the last time converted and its stamp. */
inline struct timeval buf_stamp_tv_ = {-1, 0};
inline uint32_t buf_stamp_msec_ = 0;

/* True when the stamp of a chunk made now is buf_stamp_msec_ without reading the clock or
 * converting: the cache holds a time (after 1970) and it is the one converted last. */
inline bool buf_stamp_is_current_(void)
{
    return mox_cached_time_hires_.tv_sec > 0 &&
           mox_cached_time_hires_.tv_sec == buf_stamp_tv_.tv_sec &&
           mox_cached_time_hires_.tv_usec == buf_stamp_tv_.tv_usec;
}

/* When len bytes (len > 0) go whole into the room behind the data of buf's last chunk with the
 * buffer's length still below BUF_DATALEN_LIMIT: counts them as held, sets *dst to where they go
 * (borrowed; the caller copies them there before buf is next used) and *newlen to the new
 * length, and returns true. Otherwise false with buf unchanged, *dst null and *newlen 0:
 * write_to_buf_general takes those. */
inline bool buf_claim_tail_room(buf_t *buf, size_t len, char **dst, int *newlen)
{
    *dst = nullptr;
    *newlen = 0;
    chunk_t *tail = buf->tail;
    const size_t have = buf->datalen;
    if (!tail || !len || CHUNK_REMAINING_CAPACITY(tail) < len || len >= BUF_DATALEN_LIMIT - have)
        return false;
    *dst = CHUNK_WRITE_PTR(tail);
    tail->datalen += len;
    buf->datalen = have + len;
    *newlen = (int)(have + len);
    return true;
}

/* Whether buf has a chunk: an append then goes behind its last one, else it may adopt. */
inline bool buf_has_chunks(const buf_t *buf)
{
    return buf->tail != nullptr;
}

/* write_to_buf without its own fast cases, for what buf_claim_tail_room refused; the same
 * results. */
MOX_MUST_CHECK int write_to_buf_general(const char *string, size_t string_len, buf_t *buf);

/* Counts alloc bytes of chunk memory in both totals. */
inline void buf_chunk_count_(size_t alloc)
{
    buf_chunk_bytes_total_ += alloc;
    queued_mem_add(alloc);
}

/* Clears the guard word behind chunk's data area. */
inline void buf_chunk_set_guard_(chunk_t *chunk)
{
    memset(chunk->mem + chunk->memlen, 0, CHUNK_GUARD_LEN);
}

/* Makes the block holding the len bytes at data buf's only chunk, stamped inserted_time, and
 * counts it; buf has no chunks, and the block's size and len were checked. */
inline __attribute__((always_inline)) void buf_adopt_block_(buf_t *buf, char *block, size_t alloc,
                                                            char *data, size_t len,
                                                            uint32_t inserted_time)
{
#ifndef NDEBUG
    mox_assert(data >= block + BUF_ADOPT_HEADROOM);
    mox_assert(data + len <= block + alloc - BUF_ADOPT_TAILROOM);
#endif
    /* Counted before the header is written: stores through the block could be the totals for
     * all the compiler knows, and a caller's own change to them just before joins this one. */
    buf_chunk_count_(alloc);
    auto *ch = reinterpret_cast<chunk_t *>(block);
    ch->next = nullptr;
    ch->datalen = len;
    ch->memlen = alloc - CHUNK_OVERHEAD;
    ch->DBG_alloc = alloc;
    ch->data = data;
    ch->inserted_time = inserted_time;
    buf_chunk_set_guard_(ch);
    buf->head = buf->tail = ch;
    buf->datalen = len;
}

/* buf_append_or_adopt's adoption when it needs no call: buf has no chunks, the block is of the
 * first size noted as adopted (its release noted with it by an earlier buf_append_or_adopt or
 * buf_append_block) and the cached time is the one the last stamp was converted from. Then the
 * block is the buffer's, as buf_append_or_adopt leaves it, and the result is true; otherwise
 * false with nothing changed. */
inline bool buf_adopt_block_at_once(buf_t *buf, void *block, size_t alloc, char *data, size_t len)
{
    if (buf->tail || alloc != buf_first_adopted_alloc_ || len >= BUF_DATALEN_LIMIT ||
        !buf_stamp_is_current_())
        return false;
    buf_adopt_block_(buf, static_cast<char *>(block), alloc, data, len, buf_stamp_msec_);
    return true;
}

#ifdef BUFFERS_PRIVATE
/* The chunk bytes released past the free-lists that buf_give_back_memory would answer. */
size_t buf_released_since_give_back_(void);
constexpr size_t MIN_CHUNK_ALLOC = 256;
/* The largest chunk made for an ordinary write or read. */
constexpr size_t MAX_CHUNK_ALLOC = 65536;
/* Reading into a tail with less room than this costs a system call for too few bytes. */
constexpr size_t MIN_READ_LEN = 8;

constexpr size_t CHUNK_ALLOC_SIZE(size_t memlen)
{
    return memlen + CHUNK_OVERHEAD;
}

/* The smallest power of two, at least MIN_CHUNK_ALLOC, whose data area holds target bytes. */
size_t preferred_chunk_size(size_t target);
/* Links a new empty chunk after the tail and returns it (borrowed; owned by buf). Its size is the
 * buffer's default when that holds capacity, else the preferred size for capacity, limited to
 * MAX_CHUNK_ALLOC when capped. */
chunk_t *buf_add_chunk_with_capacity(buf_t *buf, size_t capacity, int capped);

/* The TLS layer as the buffer loops use it; tls is passed through untouched. */
struct buf_tls_ops_t {
    /* Decrypted bytes read (> 0), or a negative TLS result. */
    int (*read)(void *tls, char *cp, size_t len);
    /* Bytes written (>= 0), or a negative TLS result. */
    int (*write)(void *tls, const char *cp, size_t n);
    /* The length of a write that must be repeated, or 0. */
    size_t (*get_forced_write_size)(void *tls);
};
/* The loops of read_to_buf_tls and flush_buf_tls over the given TLS layer, same results. */
MOX_MUST_CHECK int buf_read_from_tls_(const buf_tls_ops_t *ops, void *tls, size_t at_most,
                                      buf_t *buf);
MOX_MUST_CHECK int buf_flush_to_tls_(const buf_tls_ops_t *ops, void *tls, buf_t *buf,
                                     size_t flushlen, size_t *buf_flushlen);
#endif

#endif
