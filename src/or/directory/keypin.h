/* The authority's key-pinning journal: which ed25519 key each RSA identity has used. Pins live
 * in two maps (by RSA digest and by ed25519 key) and in an append-only journal in the data
 * directory, from which the maps are rebuilt at start-up. */
#ifndef MOX_OR_DIRECTORY_KEYPIN_H
#define MOX_OR_DIRECTORY_KEYPIN_H

#include <cstdint>
#include <ctime>

#include "common/ht.h"
#include "common/util.h"
#include "or/or.h"

/* Results of the checks. */
constexpr int KEYPIN_ADDED = 1;
constexpr int KEYPIN_FOUND = 0;
constexpr int KEYPIN_MISMATCH = -1;
constexpr int KEYPIN_NOT_FOUND = -2;

constexpr size_t KEYPIN_ED25519_LEN = 32;

/* One pinned pair, linked into both maps at once. */
struct keypin_ent_t {
    HT_ENTRY(keypin_ent_t) rsamap_node;
    HT_ENTRY(keypin_ent_t) edmap_node;
    uint8_t rsa_id[DIGEST_LEN];
    uint8_t ed25519_key[KEYPIN_ED25519_LEN];
};

/* KEYPIN_FOUND when the exact pair is pinned; KEYPIN_ADDED when it was pinned now (and
 * journaled); KEYPIN_MISMATCH when one key is pinned to another partner and
 * replace_existing_entry is false. With replace_existing_entry, a mismatching pair replaces every
 * pin that holds either key (KEYPIN_ADDED). */
MOX_MUST_CHECK int keypin_check_and_add(const uint8_t *rsa_id_digest,
                                        const uint8_t *ed25519_id_key,
                                        int replace_existing_entry);
/* As keypin_check_and_add without adding: KEYPIN_FOUND, KEYPIN_MISMATCH or KEYPIN_NOT_FOUND. */
MOX_MUST_CHECK int keypin_check(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key);
/* KEYPIN_MISMATCH when an ed25519 key is pinned for this RSA digest, else KEYPIN_NOT_FOUND. */
int keypin_check_lone_rsa(const uint8_t *rsa_id_digest);

/* Rebuilds the maps from the journal. 0 (also for a missing file), or -1 with errno set when the
 * file exists but cannot be read. */
MOX_MUST_CHECK int keypin_load_journal(const char *fname);
/* Opens the journal for appending and marks the opening in it. 0, or -1 with errno set. */
MOX_MUST_CHECK int keypin_open_journal(const char *fname);
/* Closes the journal if open. 0. */
int keypin_close_journal(void);
/* After a failed append: tries to reopen the journal and write the pins it missed; warns
 * (rate-limited) while some stay unsaved. Nothing when nothing is unsaved. */
void keypin_retry_journal(time_t now);
/* The number of pins that are in memory but not yet in the journal. */
int keypin_n_unsaved(void);
/* Empties both maps and frees every entry; warns when the maps disagreed. 0. */
int keypin_clear(void);

#ifdef KEYPIN_PRIVATE
/* Takes ownership of ent. 0 (ent freed) when the exact pair is present; otherwise removes every
 * entry sharing either key, inserts ent, and returns -1 if anything was removed, 1 if not. */
int keypin_add_or_replace_entry_in_map(keypin_ent_t *ent);
/* Loads journal text (len bytes; need not end in NUL). */
void keypin_load_journal_impl(const char *data, size_t len);
/* The number of pinned pairs. */
int keypin_n_entries(void);
/* The journal's descriptor: tests swap in one that fails. */
extern int keypin_journal_fd;
#endif

#endif
