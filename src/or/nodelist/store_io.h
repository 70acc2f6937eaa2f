/* The file operations that the document stores share: the descriptor stores and the
 * microdescriptor cache each keep one memory-mapped file read in place, an append-only journal
 * beside it, and rebuild the file whole from memory.
 *
 * A journal append that fails is cut back to the length the journal had, so that a half-written
 * record never glues itself to the next one at the next load. A rebuild writes the new file under
 * a temporary name, flushes it, moves it over the old one and flushes the directory; until then
 * the old file and its mapping are untouched, so a failure anywhere keeps serving from them. */
#ifndef MOX_OR_NODELIST_STORE_IO_H
#define MOX_OR_NODELIST_STORE_IO_H

#include <cstddef>

#include "common/util.h"

struct mox_mmap_t;
struct smartlist_t;

/* The operations underneath, replaceable so that tests can make them fail. */
struct store_io_t {
    /* Writes the chunks (sized_chunk_t *) to fname, flushed to disk. 0 or -1 with errno. */
    int (*write_chunks)(const char *fname, const smartlist_t *chunks);
    /* Moves from over to, and flushes the directory. 0 or -1 with errno. */
    int (*replace)(const char *from, const char *to);
    /* Maps the whole file, or null with errno (ERANGE for an empty file). */
    mox_mmap_t *(*map)(const char *fname);
    /* Appends the bytes to fname (created when missing). 0 or -1. */
    int (*append)(const char *fname, const char *bytes, size_t len);
};

/* The operations in use. Borrowed; static or the tests'. */
const store_io_t *store_io_get(void);

/* Appends len bytes to the journal fname, which held journal_len bytes. 0, or -1 with the
 * journal cut back to journal_len bytes (errno from the append). */
MOX_MUST_CHECK int store_io_append_journal(const char *fname, const char *bytes, size_t len,
                                           size_t journal_len);

/* Results of store_io_rewrite. */
#define STORE_REWRITE_OK 0
#define STORE_REWRITE_WRITE_FAILED -1   /* the temporary file could not be written */
#define STORE_REWRITE_REPLACE_FAILED -2 /* it could not be moved over fname */

/* Writes the chunks (sized_chunk_t *) to fname + ".tmp" and moves that over fname; then maps
 * the new file into *map_out (caller unmaps; null with errno set when mapping failed, ERANGE
 * for an empty file). On a failure the temporary file is removed, fname and every mapping of it
 * stay as they were, and *map_out is null. errno tells why. */
MOX_MUST_CHECK int store_io_rewrite(const char *fname, const smartlist_t *chunks,
                                    mox_mmap_t **map_out);

#ifdef STORE_IO_PRIVATE
/* Installs io (null: the real operations). io must outlive its use. */
void store_io_set_for_testing(const store_io_t *io);
/* The real operations, for a test that fails only some of them. */
extern const store_io_t store_io_real;
#endif

#endif
