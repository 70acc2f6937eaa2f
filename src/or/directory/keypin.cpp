#define KEYPIN_PRIVATE
#include "or/directory/keypin.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/binascii.h"
#include "common/compat.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/util_time.h"

/* Base64 without padding of the two keys, a blank between them, and the newline. */
constexpr size_t KEYPIN_RSA_B64_LEN = 27;
constexpr size_t KEYPIN_ED_B64_LEN = 43;
constexpr size_t JOURNAL_LINE_LEN = KEYPIN_RSA_B64_LEN + 1 + KEYPIN_ED_B64_LEN; /* 71 */
/* How often the warning about pins that could not be journaled may appear. */
constexpr int KEYPIN_UNSAVED_WARN_INTERVAL = 10 * 60;

static unsigned keypin_ent_hash_rsa(const keypin_ent_t *ent)
{
    return (unsigned)siphash24g(ent->rsa_id, sizeof(ent->rsa_id));
}
static int keypin_ents_eq_rsa(const keypin_ent_t *a, const keypin_ent_t *b)
{
    return fast_memeq(a->rsa_id, b->rsa_id, sizeof(a->rsa_id));
}
static unsigned keypin_ent_hash_ed(const keypin_ent_t *ent)
{
    return (unsigned)siphash24g(ent->ed25519_key, sizeof(ent->ed25519_key));
}
static int keypin_ents_eq_ed(const keypin_ent_t *a, const keypin_ent_t *b)
{
    return fast_memeq(a->ed25519_key, b->ed25519_key, sizeof(a->ed25519_key));
}

using rsamap = ht_table<keypin_ent_t, &keypin_ent_t::rsamap_node, keypin_ent_hash_rsa,
                        keypin_ents_eq_rsa>;
using edmap =
    ht_table<keypin_ent_t, &keypin_ent_t::edmap_node, keypin_ent_hash_ed, keypin_ents_eq_ed>;

static rsamap the_rsa_map = {nullptr, 0, 0, 0, -1};
static edmap the_ed_map = {nullptr, 0, 0, 0, -1};

int keypin_journal_fd = -1;
/* Where the journal was opened: kept so that a failed append can reopen it. */
static char *keypin_journal_fname = nullptr;
/* Journal lines of pins made while the journal could not be written, in order. */
static std::string keypin_unsaved_lines;
static int keypin_unsaved_count = 0;
static ratelim_t keypin_unsaved_ratelim = RATELIM_INIT(KEYPIN_UNSAVED_WARN_INTERVAL);

static keypin_ent_t *keypin_ent_new(const uint8_t *rsa_id, const uint8_t *ed_key)
{
    keypin_ent_t *ent = static_cast<keypin_ent_t *>(mox_malloc_zero(sizeof(keypin_ent_t)));
    memcpy(ent->rsa_id, rsa_id, sizeof(ent->rsa_id));
    memcpy(ent->ed25519_key, ed_key, sizeof(ent->ed25519_key));
    return ent;
}

/* Unlinks ent from both maps (it is linked in both by the invariant) and frees it. */
static void keypin_ent_remove_and_free(keypin_ent_t *ent)
{
    keypin_ent_t *a = the_rsa_map.remove(ent);
    keypin_ent_t *b = the_ed_map.remove(ent);
    /* An entry still linked somewhere is leaked rather than freed under the map. */
    if (MOX_BUG(a != ent || b != ent))
        return;
    mox_free(ent);
}

int keypin_add_or_replace_entry_in_map(keypin_ent_t *ent)
{
    int r = 1;
    keypin_ent_t *by_rsa = the_rsa_map.find(ent);
    keypin_ent_t *by_ed = the_ed_map.find(ent);
    if (by_rsa && by_rsa == by_ed) {
        mox_free(ent);
        return 0;
    }
    if (by_rsa) {
        keypin_ent_remove_and_free(by_rsa);
        r = -1;
    }
    if (by_ed) {
        keypin_ent_remove_and_free(by_ed);
        r = -1;
    }
    the_rsa_map.insert(ent);
    the_ed_map.insert(ent);
    return r;
}

int keypin_n_entries(void)
{
    return (int)the_rsa_map.size();
}

/* The 71 characters of a pair's journal line, then a newline and a NUL (73 bytes). */
static void keypin_format_line(char *out, const keypin_ent_t *ent)
{
    char rsa[64], ed[64];
    const int a = base64_encode_nopad(rsa, sizeof(rsa), ent->rsa_id, sizeof(ent->rsa_id));
    const int b = base64_encode_nopad(ed, sizeof(ed), ent->ed25519_key, sizeof(ent->ed25519_key));
    mox_assert(a == (int)KEYPIN_RSA_B64_LEN && b == (int)KEYPIN_ED_B64_LEN);
    mox_snprintf(out, JOURNAL_LINE_LEN + 2, "%s %s\n", rsa, ed);
}

/* Closes the descriptor but keeps the file name, so that a later pin can reopen it. */
static void keypin_journal_close_fd(void)
{
    if (keypin_journal_fd >= 0)
        close(keypin_journal_fd);
    keypin_journal_fd = -1;
}

/* Writes len bytes to the open journal. 0, or -1 with errno set (the journal is then closed). */
static int keypin_journal_write(const char *buf, size_t len)
{
    if (write_all(keypin_journal_fd, buf, len, 0) < 0) {
        const int e = errno;
        keypin_journal_close_fd();
        errno = e;
        return -1;
    }
    return 0;
}

/* Journals a new pin, or keeps its line for later when the journal cannot take it. Memory only
 * when no journal was ever opened. */
static void keypin_journal_append(const keypin_ent_t *ent)
{
    char line[JOURNAL_LINE_LEN + 2];
    keypin_format_line(line, ent);
    if (keypin_journal_fd >= 0) {
        if (keypin_journal_write(line, JOURNAL_LINE_LEN + 1) == 0)
            return;
        log_warn(LD_DIRSERV, "Error while adding a line to the key-pinning journal: %s",
                 strerror(errno));
    }
    if (!keypin_journal_fname)
        return;
    keypin_unsaved_lines.append(line, JOURNAL_LINE_LEN + 1);
    ++keypin_unsaved_count;
    keypin_retry_journal(approx_time());
}

/* The one routine behind keypin_check_and_add and keypin_check. */
static int keypin_check_and_add_impl(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key,
                                     int check_only, int replace)
{
    keypin_ent_t search;
    memcpy(search.rsa_id, rsa_id_digest, sizeof(search.rsa_id));
    memcpy(search.ed25519_key, ed25519_id_key, sizeof(search.ed25519_key));

    const keypin_ent_t *ent = the_rsa_map.find(&search);
    if (ent) {
        mox_assert(fast_memeq(ent->rsa_id, rsa_id_digest, sizeof(ent->rsa_id)));
        if (fast_memeq(ent->ed25519_key, ed25519_id_key, sizeof(ent->ed25519_key)))
            return KEYPIN_FOUND;
        if (!replace)
            return KEYPIN_MISMATCH;
    } else if (!replace && the_ed_map.find(&search)) {
        return KEYPIN_MISMATCH;
    }
    if (check_only)
        return KEYPIN_NOT_FOUND;

    keypin_ent_t *new_ent = keypin_ent_new(rsa_id_digest, ed25519_id_key);
    const int r = keypin_add_or_replace_entry_in_map(new_ent);
    if (MOX_BUG(r == 0))
        return KEYPIN_FOUND;
    keypin_journal_append(new_ent);
    return KEYPIN_ADDED;
}

int keypin_check_and_add(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key,
                         int replace_existing_entry)
{
    return keypin_check_and_add_impl(rsa_id_digest, ed25519_id_key, 0, replace_existing_entry);
}

int keypin_check(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key)
{
    return keypin_check_and_add_impl(rsa_id_digest, ed25519_id_key, 1, 0);
}

int keypin_check_lone_rsa(const uint8_t *rsa_id_digest)
{
    keypin_ent_t search;
    memcpy(search.rsa_id, rsa_id_digest, sizeof(search.rsa_id));
    return the_rsa_map.find(&search) ? KEYPIN_MISMATCH : KEYPIN_NOT_FOUND;
}

/* One pair line of exactly JOURNAL_LINE_LEN characters: a new entry, or null when corrupt. */
static keypin_ent_t *keypin_parse_journal_line(const char *cp)
{
    uint8_t rsa[64], ed[64];
    if (cp[KEYPIN_RSA_B64_LEN] != ' ')
        return nullptr;
    if (base64_decode_nopad(rsa, sizeof(rsa), cp, KEYPIN_RSA_B64_LEN) != DIGEST_LEN)
        return nullptr;
    if (base64_decode_nopad(ed, sizeof(ed), cp + KEYPIN_RSA_B64_LEN + 1, KEYPIN_ED_B64_LEN) !=
        (int)KEYPIN_ED25519_LEN)
        return nullptr;
    return keypin_ent_new(rsa, ed);
}

static int keypin_line_is_blank(const char *cp, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        if (!MOX_ISSPACE(cp[i]))
            return 0;
    }
    return 1;
}

void keypin_load_journal_impl(const char *data, size_t len)
{
    const char *cp = data;
    const char *end = data + len;
    int n_entries = 0, n_corrupt = 0, n_duplicates = 0, n_conflicts = 0;
    while (cp < end) {
        const char *eol = static_cast<const char *>(memchr(cp, '\n', (size_t)(end - cp)));
        const char *line_end = eol ? eol : end;
        const size_t line_len = (size_t)(line_end - cp);
        if (line_len == 0 || cp[0] == '#' || cp[0] == '@') {
            /* Carries no pair. */
        } else if (line_len == JOURNAL_LINE_LEN) {
            keypin_ent_t *ent = keypin_parse_journal_line(cp);
            if (!ent) {
                ++n_corrupt;
            } else {
                const int r = keypin_add_or_replace_entry_in_map(ent);
                if (r == 0)
                    ++n_duplicates;
                else if (r == -1)
                    ++n_conflicts;
                ++n_entries;
            }
        } else if (!keypin_line_is_blank(cp, line_len)) {
            ++n_corrupt;
        }
        cp = eol ? eol + 1 : end;
    }
    const int severity = (n_corrupt || n_duplicates) ? LOG_WARN : LOG_INFO;
    log_fn(severity, LD_DIRSERV,
           "Loaded %d entries from keypin journal. Found %d corrupt lines, %d duplicates, and "
           "%d conflicts.",
           n_entries, n_corrupt, n_duplicates, n_conflicts);
}

int keypin_load_journal(const char *fname)
{
    mox_mmap_t *map = mox_mmap_file(fname);
    if (!map) {
        /* A missing journal, or an empty one, holds no pins. */
        if (errno == ENOENT || errno == ERANGE)
            return 0;
        return -1;
    }
    keypin_load_journal_impl(map->data, map->size);
    (void)mox_munmap_file(map);
    return 0;
}

/* Opens fname for appending and writes the opening mark. The descriptor, or -1 with errno. */
static int keypin_journal_open_fd(const char *fname)
{
    int fd = mox_open_cloexec(fname, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return -1;
    /* The newline ends a line a crash may have left unfinished. */
    char buf[ISO_TIME_LEN + 32];
    char tbuf[ISO_TIME_LEN + 1];
    format_iso_time(tbuf, approx_time());
    mox_snprintf(buf, sizeof(buf), "\n@opened-at %s\n", tbuf);
    if (write_all(fd, buf, strlen(buf), 0) < 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int keypin_open_journal(const char *fname)
{
    const int fd = keypin_journal_open_fd(fname);
    if (fd < 0)
        return -1;
    keypin_journal_close_fd();
    keypin_journal_fd = fd;
    if (keypin_journal_fname != fname) {
        char *copy = mox_strdup(fname);
        mox_free(keypin_journal_fname);
        keypin_journal_fname = copy;
    }
    return 0;
}

void keypin_retry_journal(time_t now)
{
    if (keypin_unsaved_count == 0 || !keypin_journal_fname)
        return;
    const int n = keypin_unsaved_count;
    int saved = 0;
    if (keypin_journal_fd < 0 && keypin_open_journal(keypin_journal_fname) < 0) {
        /* errno is the open's. */
    } else if (keypin_journal_write(keypin_unsaved_lines.data(), keypin_unsaved_lines.size()) ==
               0) {
        saved = 1;
    }
    if (!saved) {
        char *m = rate_limit_log(&keypin_unsaved_ratelim, now);
        if (m) {
            log_warn(LD_DIRSERV,
                     "Cannot reopen the key-pinning journal \"%s\" (%s); %d pins are not saved "
                     "yet; retrying.%s",
                     keypin_journal_fname, strerror(errno), n, m);
            mox_free(m);
        }
        return;
    }
    log_notice(LD_DIRSERV, "Reopened the key-pinning journal and saved %d pins.", n);
    keypin_unsaved_lines.clear();
    keypin_unsaved_count = 0;
}

int keypin_n_unsaved(void)
{
    return keypin_unsaved_count;
}

int keypin_close_journal(void)
{
    if (keypin_unsaved_count)
        log_warn(LD_DIRSERV, "%d pins were never written to the key-pinning journal.",
                 keypin_unsaved_count);
    keypin_journal_close_fd();
    mox_free(keypin_journal_fname);
    keypin_journal_fname = nullptr;
    keypin_unsaved_lines.clear();
    keypin_unsaved_count = 0;
    return 0;
}

int keypin_clear(void)
{
    int bad_entries = 0;
    for (keypin_ent_t **p = the_rsa_map.start(); p;) {
        keypin_ent_t *ent = *p;
        p = the_rsa_map.next_rmv(p);
        if (the_ed_map.remove(ent) != ent)
            ++bad_entries;
        mox_free(ent);
    }
    /* What is left here was in the ed25519 map alone. */
    for (keypin_ent_t **p = the_ed_map.start(); p;) {
        keypin_ent_t *ent = *p;
        p = the_ed_map.next_rmv(p);
        ++bad_entries;
        mox_free(ent);
    }
    the_rsa_map.clear();
    the_ed_map.clear();
    if (bad_entries)
        log_warn(LD_BUG, "Found %d discrepencies in the the keypin database.", bad_entries);
    return 0;
}
