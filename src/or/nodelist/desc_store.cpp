/*
 * Keeps descriptor texts in two disk stores, one for server descriptors and one for extra-info
 * documents, each a mapped main file with a journal beside it. A new text is appended to the
 * journal while its record keeps the copy in memory; a rebuild later writes the documents into a
 * fresh main file, points the records into its mapping and empties the journal. Where a text is
 * read from depends on the record's saved_location, so location, offset and mapping have to change
 * together. At startup the main file is loaded first, then the journal, which is folded in by a
 * forced rebuild.
 */
#define DESC_STORE_PRIVATE
#include "or/nodelist/desc_store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/compat.h"
#include "common/files.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/nodelist/store_io.h"
#include "or/or.h"

/* ---- Stores ---- */

void desc_store_init(desc_store_t *store, store_type_t type)
{
    // Zeroing leaves no mapping and zero lengths. A mapping held by an earlier use would be lost
    // here, so it must be released first.
    memset(store, 0, sizeof(*store));
    store->type = type;
    if (type == ROUTER_STORE) {
        store->fname_base = "cached-descriptors";
        store->description = "router descriptors";
    } else {
        store->fname_base = "cached-extrainfo";
        store->description = "extra-info documents";
    }
}

void desc_store_release(desc_store_t *store)
{
    // The pointer is cleared even if unmapping fails. Records still marked SAVED_IN_CACHE have no
    // readable text after this, so a caller that keeps them must copy the texts out beforehand.
    if (store->mmap && mox_munmap_file(store->mmap) < 0)
        log_warn(LD_FS, "Failed to munmap routerlist->%s.mmap",
                 store->type == ROUTER_STORE ? "desc_store" : "extrainfo_store");
    store->mmap = nullptr;
}

static char *store_fname(const desc_store_t *store, const char *suffix)
{
    // A null suffix names the main file and ".new" the journal. The caller frees the name.
    return options_get_datadir_fname_suffix(get_options(), store->fname_base, suffix);
}

/* ---- Texts ---- */

/* A text that is not where its record says (the store files changed behind the process) is
 * reported and not given out, and the process goes on: every caller skips a document without
 * text, and the next rebuild writes the store anew from what still reads. */
static const char *signed_descriptor_get_body_impl(const signed_descriptor_t *desc,
                                                   int with_annotations)
{
    // Annotations and document are stored back to back. With 50 bytes of annotations, 2000 of
    // document and an offset of 10000, the full text is 2050 bytes from 10000 and the bare
    // document 2000 bytes from 10050.
    const size_t len = desc->signed_descriptor_len + (with_annotations ? desc->annotations_len : 0);
    const size_t offset = desc->saved_offset + (with_annotations ? 0 : desc->annotations_len);
    mox_assert(len > 32);
    const char *r = nullptr;
    const routerlist_t *rl = router_get_routerlist_if_exists();
    if (desc->saved_location == SAVED_IN_CACHE && rl) {
        const desc_store_t *store = desc->is_extrainfo ? &rl->extrainfo_store : &rl->desc_store;
        if (!store->mmap) {
            log_err(LD_DIR, "We couldn't read a descriptor that is supposedly mmaped in our "
                            "cache.  Is another process running in our data directory?");
            return nullptr;
        }
        // The offset is compared first because the subtraction is unsigned and would wrap around
        // for an offset beyond the end. The whole stored text must fit, even when only the bare
        // document is wanted.
        if (desc->saved_offset > store->mmap->size ||
            store->mmap->size - desc->saved_offset <
                desc->signed_descriptor_len + desc->annotations_len) {
            log_err(LD_DIR,
                    "A descriptor lies beyond the end of our %s cache.  Is another "
                    "process running in our data directory?",
                    store->description);
            return nullptr;
        }
        r = store->mmap->data + offset;
    } else {
        // A text in the journal is served from memory like an unsaved one; the journal file itself
        // is read only when loading.
        if (MOX_BUG(!desc->signed_descriptor_body))
            return nullptr;
        r = desc->signed_descriptor_body + (with_annotations ? 0 : desc->annotations_len);
    }
    // The opening keyword is checked only for the bare document, since annotations may come before
    // it in the full text.
    if (!with_annotations && strcmpstart(r, "router ") && strcmpstart(r, "extra-info ")) {
        char *esc = esc_for_log_len(r, 64);
        log_err(LD_DIR,
                "descriptor at %p begins with unexpected string %s.  Is another process "
                "running in our data directory?",
                (const void *)desc, esc);
        mox_free(esc);
        return nullptr;
    }
    return r;
}

// The result is borrowed from the mapping or from the record's own copy, so it must not be kept
// across a rebuild of the store.
const char *signed_descriptor_get_body(const signed_descriptor_t *desc)
{
    return signed_descriptor_get_body_impl(desc, 0);
}

const char *signed_descriptor_get_annotations(const signed_descriptor_t *desc)
{
    return signed_descriptor_get_body_impl(desc, 1);
}

/* ---- Journal ---- */

int signed_desc_append_to_journal(signed_descriptor_t *desc, desc_store_t *store)
{
    /* What must not be cached is not written anywhere. */
    if (desc->do_not_cache)
        return 0;
    const char *body = signed_descriptor_get_annotations(desc);
    const size_t len = desc->signed_descriptor_len + desc->annotations_len;
    char *fname = store_fname(store, ".new");
    int r = 0;
    // A missing text is treated like a failed write: the record and the journal length stay as
    // they were, and the caller gets -1.
    if (!body || store_io_append_journal(fname, body, len, store->journal_len) < 0) {
        log_warn(LD_FS, "Unable to store router descriptor");
        r = -1;
    } else {
        // The offset is the journal's length before this text is added: at 5000 bytes, a text of
        // 2000 gets offset 5000 and the length becomes 7000.
        desc->saved_location = SAVED_IN_JOURNAL;
        desc->saved_offset = (uint32_t)store->journal_len;
        store->journal_len += len;
    }
    mox_free(fname);
    return r;
}

/* ---- Rebuilding ---- */

int desc_store_wants_rebuild(const desc_store_t *store)
{
    // A large store is rebuilt when the journal or the dropped bytes exceed half its length. If
    // 4,000,000 bytes count as large, that means more than 2,000,000 of either.
    if (store->store_len > DESC_STORE_SMALL_LEN)
        return store->journal_len > store->store_len / 2 ||
               store->bytes_dropped > store->store_len / 2;
    // For a small store only the journal's length matters; dropped bytes are not considered.
    return store->journal_len > DESC_STORE_SMALL_JOURNAL_LEN;
}

static int compare_signed_descriptors_by_age(const void **a, const void **b)
{
    const auto *r1 = static_cast<const signed_descriptor_t *>(*a);
    const auto *r2 = static_cast<const signed_descriptor_t *>(*b);
    // The times are compared rather than subtracted, so the result cannot be distorted by
    // narrowing a difference to int.
    if (r1->published_on < r2->published_on)
        return -1;
    if (r1->published_on > r2->published_on)
        return 1;
    return 0;
}

/* Every document of the store's kind, oldest first. Caller frees the list. */
static smartlist_t *store_documents(routerlist_t *rl, const desc_store_t *store)
{
    // The list borrows the records, and the rebuild walks it twice, so no document of this store
    // may be removed while it is in use.
    smartlist_t *docs = smartlist_new();
    if (store->type == EXTRAINFO_STORE) {
        DIGESTMAP_FOREACH(rl->extra_info_map, key, extrainfo_t *, ei)
        {
            (void)key;
            smartlist_add(docs, &ei->cache_info);
        }
        DIGESTMAP_FOREACH_END;
    } else {
        // Old descriptors are already of the list's type, while current ones contribute the head
        // inside their routerinfo_t.
        smartlist_add_all(docs, rl->old_routers);
        for (routerinfo_t *ri : smartlist_items<routerinfo_t>(rl->routers))
            smartlist_add(docs, &ri->cache_info);
    }
    smartlist_sort(docs, compare_signed_descriptors_by_age);
    return docs;
}

/* The new file is in place but cannot be mapped: every text moves into memory, so that nothing
 * depends on a mapping, and the next rebuild tries again. */
static void store_keep_texts_in_memory(desc_store_t *store, smartlist_t *docs)
{
    // The old mapping is still in place here and supplies the texts. It may be released only after
    // this loop, or the copies would have nothing to read from.
    for (signed_descriptor_t *sd : smartlist_items<signed_descriptor_t>(docs)) {
        if (sd->saved_location == SAVED_IN_CACHE) {
            const char *text = signed_descriptor_get_annotations(sd);
            const size_t len = sd->annotations_len + sd->signed_descriptor_len;
            /* Every text was found when the file was written. */
            mox_assert(text);
            sd->signed_descriptor_body = static_cast<char *>(mox_memdup_nulterm(text, len));
        }
        // This location makes later reads use the copy in memory. Records from the journal already
        // have one and only change their mark.
        if (!sd->do_not_cache)
            sd->saved_location = SAVED_NOWHERE;
    }
    desc_store_release(store);
    // Makes the next router_rebuild_store go ahead whatever the sizes say.
    store->rebuild_pending = 1;
}

// Returns 0 when the store was rebuilt or needed no rebuild, and -1 on failure. The order protects
// the texts: the new file is written from the old sources, then the records are switched over, and
// only then are the old mapping and the journal given up.
int router_rebuild_store(int flags, desc_store_t *store)
{
    routerlist_t *rl = router_get_routerlist_if_exists();
    if (!rl)
        return 0;
    if (!(flags & REBUILD_STORE_FORCE) && !store->rebuild_pending &&
        !desc_store_wants_rebuild(store))
        return 0;

    // Noted before old descriptors are removed, so that an empty result can be told apart from a
    // store that had nothing to begin with.
    const int had_any = store->type == EXTRAINFO_STORE
                            ? !digestmap_isempty(rl->extra_info_map)
                            : smartlist_len(rl->routers) || smartlist_len(rl->old_routers);
    // Removal has to come before the documents are listed, because the list borrows their records.
    if (!(flags & REBUILD_STORE_KEEP_OLD))
        routerlist_remove_old_routers();

    log_info(LD_DIR, "Rebuilding %s cache", store->description);
    int result = -1;
    char *fname = store_fname(store, nullptr);
    smartlist_t *docs = store_documents(rl, store);
    smartlist_t *chunks = smartlist_new();
    size_t total_expected_len = 0;
    mox_mmap_t *new_map = nullptr;
    for (signed_descriptor_t *sd : smartlist_items<signed_descriptor_t>(docs)) {
        // The loop that assigns offsets below skips the same documents. If the two differed, the
        // records after the difference would point at the wrong text.
        if (sd->do_not_cache)
            continue;
        const char *text = signed_descriptor_get_annotations(sd);
        // One unreadable text abandons the rebuild before anything is written, leaving the old
        // file and the journal in use.
        if (!text) {
            log_warn(LD_BUG, "No descriptor available for router.");
            goto done;
        }
        auto *c = static_cast<sized_chunk_t *>(mox_malloc(sizeof(sized_chunk_t)));
        // The chunk borrows the text, so only the chunk itself is freed at the end.
        c->bytes = text;
        c->len = sd->signed_descriptor_len + sd->annotations_len;
        total_expected_len += c->len;
        smartlist_add(chunks, c);
    }

    /* The old file and its mapping serve every text until the new file is in place. */
    switch (store_io_rewrite(fname, chunks, &new_map)) {
    case STORE_REWRITE_OK:
        break;
    case STORE_REWRITE_WRITE_FAILED:
        log_warn(LD_FS, "Error writing router store to disk.");
        goto done;
    default:
        log_warn(LD_FS, "Error replacing old router store: %s", strerror(errno));
        goto done;
    }
    if (!new_map) {
        // Saved at once, because the logging calls that follow may change errno.
        const int map_errno = errno;
        if (map_errno == ERANGE && total_expected_len) {
            log_warn(LD_FS,
                     "We wrote some bytes to a new descriptor file at '%s', but when we "
                     "went to mmap it, it was empty!",
                     fname);
        } else if (map_errno == ERANGE) {
            if (had_any)
                log_info(LD_FS,
                         "We just removed every descriptor in '%s'.  This is okay if "
                         "we're just starting up after a long time. Otherwise, it's a bug.",
                         fname);
        } else {
            log_warn(LD_FS, "Unable to mmap new descriptor file at '%s'.", fname);
        }
        // Without any bytes to write, a missing mapping is expected and the rebuild carries on as
        // a success.
        if (total_expected_len) {
            log_warn(LD_FS, "Keeping the %s in memory until the next rebuild.", store->description);
            store_keep_texts_in_memory(store, docs);
            result = -1;
            goto empty_journal;
        }
    }

    {
        log_info(LD_DIR, "Reconstructing pointers into cache");
        mox_mmap_t *old_map = store->mmap;
        // The new mapping is installed before the loop because the body check inside it reads
        // through the store.
        store->mmap = new_map;
        size_t offset = 0;
        for (signed_descriptor_t *sd : smartlist_items<signed_descriptor_t>(docs)) {
            if (sd->do_not_cache)
                continue;
            sd->saved_location = SAVED_IN_CACHE;
            // The copy in memory is dropped now that the mapping holds the text.
            if (store->mmap) {
                mox_free(sd->signed_descriptor_body);
                sd->saved_offset = (uint32_t)offset;
            }
            // Offsets follow the order of the chunks: texts of 1000 and 1500 bytes get 0 and 1000,
            // and the store ends at 2500. The read after this only serves to log a text that does
            // not begin as expected.
            offset += sd->signed_descriptor_len + sd->annotations_len;
            (void)signed_descriptor_get_body(sd);
        }
        // The old mapping goes only after the loop has pointed the written records at the new
        // file.
        if (old_map && mox_munmap_file(old_map) < 0)
            log_warn(LD_FS, "Unable to munmap route store in %s", fname);
        store->store_len = offset;
        store->rebuild_pending = 0;
        result = 0;
    }

// Reached on success and also when the new file could not be mapped, since in both cases the
// journal's documents are in that file. Failures before the file was in place jump past this and
// keep the journal.
empty_journal : {
    char *fname_journal = store_fname(store, ".new");
    if (write_str_to_file(fname_journal, "", 1) < 0)
        log_info(LD_FS, "Couldn't empty %s; its documents are in the store too.", fname_journal);
    mox_free(fname_journal);
}
    // On success the length was already set from the offsets; without a mapping it is the number
    // of bytes written.
    if (result < 0)
        store->store_len = total_expected_len;
    store->journal_len = 0;
    store->bytes_dropped = 0;

done:
    smartlist_free(docs);
    SMARTLIST_FOREACH(chunks, sized_chunk_t *, c, mox_free(c));
    smartlist_free(chunks);
    mox_free(fname);
    return result;
}

/* ---- Loading ---- */

static int router_reload_router_list_impl(desc_store_t *store)
{
    const int extrainfo = store->type == EXTRAINFO_STORE;
    // Both lengths are counted afresh from the files read below.
    store->journal_len = store->store_len = 0;
    char *fname = store_fname(store, nullptr);
    if (store->mmap) {
        if (mox_munmap_file(store->mmap) < 0) {
            log_warn(LD_FS, "Failed to munmap %s", fname);
            mox_free(fname);
            return -1;
        }
        store->mmap = nullptr;
    }

    // No mapping is not an error here: the store starts out empty and the journal is still read.
    store->mmap = store_io_get()->map(fname);
    if (store->mmap) {
        store->store_len = store->mmap->size;
        const char *data = store->mmap->data;
        // The mapping has no terminating zero, so its end is passed explicitly; the journal below
        // is read as a terminated string and passes null instead.
        if (extrainfo)
            router_load_extrainfo_from_string(data, data + store->mmap->size, SAVED_IN_CACHE,
                                              nullptr, 0);
        else
            (void)router_load_routers_from_string(data, data + store->mmap->size, SAVED_IN_CACHE,
                                                  nullptr, 0, nullptr);
    }

    char *fname_journal = store_fname(store, ".new");
    if (file_status(fname_journal) == FN_FILE) {
        struct stat st;
        char *contents = read_file_to_str(fname_journal, RFTS_BIN | RFTS_IGNORE_MISSING, &st);
        if (contents) {
            if (extrainfo)
                router_load_extrainfo_from_string(contents, nullptr, SAVED_IN_JOURNAL, nullptr, 0);
            else
                (void)router_load_routers_from_string(contents, nullptr, SAVED_IN_JOURNAL, nullptr,
                                                      0, nullptr);
            // The length on disk is taken from the file, whether or not each document in it was
            // accepted. An empty journal gives 0 and causes no rebuild.
            store->journal_len = (size_t)st.st_size;
            mox_free(contents);
        }
    }
    mox_free(fname_journal);
    mox_free(fname);

    // The rebuild is forced because a short journal would not reach the size limits. Its result is
    // ignored, since the documents are already loaded.
    if (store->journal_len) {
        /* Loading left the journal's documents in memory; one rebuild folds them in. */
        (void)router_rebuild_store(REBUILD_STORE_FORCE, store);
    } else if (!extrainfo) {
        // The rebuild above removes old descriptors itself, so this is needed only when none ran.
        routerlist_remove_old_routers();
    }
    return 0;
}

int router_reload_router_list(void)
{
    routerlist_t *rl = router_get_routerlist();
    // A failure here means that an earlier mapping could not be released, and the extra-info store
    // is then not loaded at all.
    if (router_reload_router_list_impl(&rl->desc_store) < 0)
        return -1;
    if (router_reload_router_list_impl(&rl->extrainfo_store) < 0)
        return -1;
    return 0;
}
