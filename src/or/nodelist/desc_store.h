/* The descriptor stores on disk: for relay descriptors and for extra-info documents, one
 * memory-mapped file read in place ("cached-descriptors", "cached-extrainfo") and an append-only
 * journal beside it (the same name and ".new"), rebuilt from memory when the journal or the dead
 * bytes grow too large, and loaded at start-up.
 *
 * An I/O failure never ends the process and never loses a document: a failed append leaves the
 * text in memory; a rebuild writes the whole new file and moves it into place before the old
 * mapping is released, so a failed write or rename keeps serving from the old file; a new file
 * that cannot be mapped leaves every text in memory and the next rebuild tries again. */
#ifndef MOX_OR_NODELIST_DESC_STORE_H
#define MOX_OR_NODELIST_DESC_STORE_H

#include <cstddef>

#include "common/util.h"

struct mox_mmap_t;
struct signed_descriptor_t;

enum store_type_t { ROUTER_STORE = 0, EXTRAINFO_STORE = 1 };

/* One store: its file, its mapping and its sizes. Two live in the router list. */
struct desc_store_t {
    const char *fname_base;  /* static: the file name inside the data directory */
    const char *description; /* static: for logs */
    mox_mmap_t *mmap;        /* owned; the read-only mapping of the store file, or null */
    store_type_t type;
    size_t journal_len;   /* bytes in the journal */
    size_t store_len;     /* bytes in the store file */
    size_t bytes_dropped; /* bytes in the file and journal of documents no longer held */
    /* The last rebuild wrote the file but could not map it: the texts are in memory and the next
     * rebuild runs whatever the sizes say. */
    unsigned int rebuild_pending : 1;
};

/* Rebuild flags: rebuild whatever the sizes; do not expire old descriptors first. */
#define REBUILD_STORE_FORCE 1
#define REBUILD_STORE_KEEP_OLD 2

/* Sizes that decide whether a rebuild is worth it. */
constexpr size_t DESC_STORE_SMALL_LEN = 65536;
constexpr size_t DESC_STORE_SMALL_JOURNAL_LEN = 32768;

/* Sets up an empty store of the kind, named as the router list names it. */
void desc_store_init(desc_store_t *store, store_type_t type);
/* Releases the mapping (with the warning of the router list's shutdown when that fails). */
void desc_store_release(desc_store_t *store);

/* The signed text of a stored document, without its annotations, or null (after an error line)
 * when the text cannot be found where its location says. Borrowed; valid until the document or
 * its store changes. */
const char *signed_descriptor_get_body(const signed_descriptor_t *desc);
/* The same text preceded by its annotations. Borrowed; as above. */
const char *signed_descriptor_get_annotations(const signed_descriptor_t *desc);

/* Appends a document (annotations and text) to its store's journal. 0, or -1 with the document
 * left in memory as it was. A document that must not be cached is not written (0). */
MOX_MUST_CHECK int signed_desc_append_to_journal(signed_descriptor_t *desc, desc_store_t *store);
/* Rewrites the store from memory when the sizes make it worth it (or with REBUILD_STORE_FORCE)
 * and empties its journal. 0 when done or not needed, -1 when it failed (everything still held,
 * served from the old file or from memory). */
MOX_MUST_CHECK int router_rebuild_store(int flags, desc_store_t *store);
/* Loads both stores and their journals at start-up; a journal that held anything is folded in
 * with one rebuild. 0, or -1 when a store could not be released for reloading. */
MOX_MUST_CHECK int router_reload_router_list(void);

#ifdef DESC_STORE_PRIVATE
/* Whether the size rule alone would rebuild the store. */
int desc_store_wants_rebuild(const desc_store_t *store);
#endif

#endif
