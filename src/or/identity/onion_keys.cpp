/*
 * Holds two generations of the relay's handshake keys in memory, backed by files in keys/. Loading
 * the current keys and rotating them do the slow work first, on local keys: reading, generating
 * and writing. They then take key_lock to swap the results into the variables below. Functions
 * meant for worker threads take the same lock and leave with copies, so a later rotation cannot
 * free what they are using. A changed TAP key marks the descriptor dirty, and the rotation time
 * goes to the state file when one is loaded.
 */
#include "or/identity/onion_keys.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "common/compat.h"
#include "common/compat_threads.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/identity/router_self.h"
#include "or/identity/router_keys.h"

namespace
{

/* Made on first use; never freed, since worker threads may take it at any time. */
mox_mutex_t *key_lock(void)
{
    static mox_mutex_t *lock = mox_mutex_new();
    return lock;
}

crypto_pk_t *onionkey = nullptr;
crypto_pk_t *lastonionkey = nullptr;
time_t onionkey_set_at = 0;
curve25519_keypair_t curve25519_onion_key;
curve25519_keypair_t last_curve25519_onion_key;
// Tells whether curve25519_onion_key holds a real pair. The previous pair has no such flag: its
// public key is tested with curve25519_public_key_is_ok instead.
bool have_curve25519_onion_key = false;

constexpr char TAP_KEY_FILE[] = "secret_onion_key";
constexpr char TAP_OLD_KEY_FILE[] = "secret_onion_key.old";
constexpr char TAP_NEW_KEY_FILE[] = "secret_onion_key.new";
constexpr char NMOX_KEY_FILE[] = "secret_onion_key_nmox";
constexpr char NMOX_OLD_KEY_FILE[] = "secret_onion_key_nmox.old";
constexpr char NMOX_NEW_KEY_FILE[] = "secret_onion_key_nmox.new";
constexpr char NMOX_KEY_TAG[] = "onion";

// Null when no state file is loaded; callers then skip the state and keep the rotation time in
// memory alone.
or_state_t *current_state(void)
{
    return or_state_loaded() ? get_or_state() : nullptr;
}

char *keys_fname(const char *name)
{
    return options_get_datadir_fname2(get_options(), "keys", name);
}

// With AvoidDiskWrites the time handed over is an hour ahead, so now = 1000 gives 4600; otherwise
// it is 0.
void mark_state_dirty(const or_options_t *options, time_t now)
{
    if (or_state_t *state = current_state())
        or_state_mark_dirty(state, options->AvoidDiskWrites ? now + 3600 : 0);
}

/* The nmox pair in fname into *kp: loaded, or with generate made and written when the file is
 * missing. Without generate a missing file is success and leaves *kp alone. 0 or -1 (logged). */
int load_nmox_keypair(curve25519_keypair_t *kp, const char *fname, bool generate)
{
    switch (file_status(fname)) {
    case FN_FILE: {
        char *tag = nullptr;
        curve25519_keypair_t got;
        if (curve25519_keypair_read_from_file(&got, &tag, fname) < 0) {
            log_err(LD_GENERAL, "Error loading private key.");
            return -1;
        }
        // The tag stored with the pair must match before *kp is touched, so a key file written for
        // another purpose is refused and the caller's pair stays as it was.
        const bool tag_ok = !strcmp(tag, NMOX_KEY_TAG);
        if (!tag_ok)
            log_err(LD_GENERAL, "Unexpected tag %s on private key.", escaped(tag));
        else
            *kp = got;
        memwipe(&got, 0, sizeof(got));
        mox_free(tag);
        return tag_ok ? 0 : -1;
    }
    case FN_NOENT:
    // An empty file counts as missing, so with generate it is filled with a new key rather than
    // reported as unreadable.
    case FN_EMPTY:
        if (!generate) {
            log_info(LD_GENERAL, "No key found in \"%s\"", fname);
            return 0;
        }
        if (!may_write_new_key_file(fname, LOG_ERR))
            return -1;
        log_info(LD_GENERAL, "No key found in \"%s\"; generating fresh key.", fname);
        if (curve25519_keypair_generate(kp, 1) < 0) {
            log_err(LD_GENERAL, "Error generating onion key");
            return -1;
        }
        if (curve25519_keypair_write_to_file(kp, fname, NMOX_KEY_TAG) < 0) {
            log_err(LD_FS, "Couldn't write generated key to \"%s\".", fname);
            // A pair that could not be saved is wiped, since after a restart the relay would no
            // longer hold the key it had been using.
            memwipe(kp, 0, sizeof(*kp));
            return -1;
        }
        return 0;
    default:
        log_err(LD_FS, "Can't read key from \"%s\"", fname);
        return -1;
    }
}

/* The TAP key of keys/ (made when missing) in place of the one held. 0 or -1. */
int load_tap_key(void)
{
    char *fname = keys_fname(TAP_KEY_FILE);
    log_info(LD_GENERAL, "Reading/making onion key \"%s\"...", fname);
    crypto_pk_t *prkey = init_key_from_file(fname, 1, LOG_ERR, 0);
    mox_free(fname);
    if (!prkey)
        return -1;
    // When the file holds the key already in use, the old object stays. Pointers lent out by
    // get_onion_key remain valid, and a mere reload does not cause a new descriptor.
    if (onionkey && crypto_pk_eq_keys(prkey, onionkey)) {
        crypto_pk_free(prkey);
        return 0;
    }
    // The free and the replacement happen under one hold of the lock; otherwise dup_onion_keys on
    // a worker thread could copy a key that was just freed.
    mox_mutex_acquire(key_lock());
    crypto_pk_free(onionkey);
    onionkey = prkey;
    mox_mutex_release(key_lock());
    mark_my_descriptor_dirty("set onion key");
    return 0;
}

// Takes the keys' age from the state file when the time there is plausible: above 100 and before
// now. A value of 0, or one in the future, makes the age start at now, and that is stored for the
// next start. Commands other than running the relay leave both the age and the state alone.
void note_onion_key_age(const or_options_t *options, time_t now)
{
    if (options->command != CMD_RUN_MOX)
        return;
    or_state_t *state = current_state();
    if (state && state->LastRotatedOnionKey > 100 && state->LastRotatedOnionKey < now) {
        onionkey_set_at = state->LastRotatedOnionKey;
        return;
    }
    onionkey_set_at = now;
    if (state)
        state->LastRotatedOnionKey = now;
    mark_state_dirty(options, now);
}

// Fills in the previous generation where memory has none, so a reload does not replace keys that a
// rotation in this process has kept. A missing or unreadable old file is no failure: the relay
// then simply has no previous key of that kind.
void load_previous_keys(void)
{
    char *fname = keys_fname(TAP_OLD_KEY_FILE);
    if (!lastonionkey && file_status(fname) == FN_FILE) {
        crypto_pk_t *prkey = init_key_from_file(fname, 0, LOG_ERR, 0);
        mox_mutex_acquire(key_lock());
        lastonionkey = prkey;
        mox_mutex_release(key_lock());
    }
    mox_free(fname);
    fname = keys_fname(NMOX_OLD_KEY_FILE);
    if (!curve25519_public_key_is_ok(&last_curve25519_onion_key.pubkey) &&
        file_status(fname) == FN_FILE)
        (void)load_nmox_keypair(&last_curve25519_onion_key, fname, false);
    mox_free(fname);
}

/* Moves cur (when present) over old and fresh over cur. 0 or -1. */
int shift_files(const char *cur, const char *old, const char *fresh)
{
    // The current file must move away before the fresh one takes its name, or the key meant to
    // become the previous one would be overwritten. With no current file the old one is left
    // untouched.
    if (file_status(cur) == FN_FILE && replace_file(cur, old) < 0)
        return -1;
    return replace_file(fresh, cur);
}

/* The rotation's disk steps: both new keys under temporary names, then the renames. */
int write_rotated_keys(crypto_pk_t *prkey, const curve25519_keypair_t *kp)
{
    char *tap = keys_fname(TAP_KEY_FILE), *tap_old = keys_fname(TAP_OLD_KEY_FILE);
    char *tap_new = keys_fname(TAP_NEW_KEY_FILE), *nmox = keys_fname(NMOX_KEY_FILE);
    char *nmox_old = keys_fname(NMOX_OLD_KEY_FILE), *nmox_new = keys_fname(NMOX_NEW_KEY_FILE);
    int r = -1;
    // Both new keys are written in full before the first rename, so a failed write, on a full disk
    // for example, leaves the files in use as they were.
    if (crypto_pk_write_private_key_to_filename(prkey, tap_new) < 0) {
        log_err(LD_FS, "Couldn't write generated onion key to \"%s\".", tap_new);
    } else if (curve25519_keypair_write_to_file(kp, nmox_new, NMOX_KEY_TAG) < 0) {
        log_err(LD_FS, "Couldn't write curve25519 onion key to \"%s\".", nmox_new);
    } else if (shift_files(tap, tap_old, tap_new) < 0 ||
               shift_files(nmox, nmox_old, nmox_new) < 0) {
        log_err(LD_FS, "Couldn't move the new onion keys into place in \"%s\".", tap);
    } else {
        r = 0;
    }
    if (r < 0) {
        (void)unlink(tap_new);
        (void)unlink(nmox_new);
    }
    mox_free(tap);
    mox_free(tap_old);
    mox_free(tap_new);
    mox_free(nmox);
    mox_free(nmox_old);
    mox_free(nmox_new);
    return r;
}

// Has the void pointer signature that dimap_free calls for each value. The wipe comes before the
// free so that no private key stays behind in released memory.
void keypair_free(void *p)
{
    if (!p)
        return;
    memwipe(p, 0, sizeof(curve25519_keypair_t));
    mox_free_(p);
}

void add_copy(di_digest256_map_t **map, const curve25519_keypair_t *kp)
{
    // The map gets its own copy of the pair, which nmox_key_map_free later wipes and frees. The
    // worker holding the map thus needs no lock while it answers handshakes.
    auto *copy = static_cast<curve25519_keypair_t *>(mox_memdup(kp, sizeof(*kp)));
    dimap_add_entry(map, copy->pubkey.public_key, copy);
}

} // namespace

int onion_keys_load(const or_options_t *options, time_t now)
{
    if (load_tap_key() < 0)
        return -1;
    note_onion_key_age(options, now);
    char *fname = keys_fname(NMOX_KEY_FILE);
    // Work on a local pair keeps file access and key generation outside the lock; worker threads
    // wait just for the short copy further down.
    curve25519_keypair_t kp = curve25519_onion_key;
    const int r = load_nmox_keypair(&kp, fname, true);
    mox_free(fname);
    if (r < 0) {
        memwipe(&kp, 0, sizeof(kp));
        return -1;
    }
    mox_mutex_acquire(key_lock());
    curve25519_onion_key = kp;
    have_curve25519_onion_key = true;
    mox_mutex_release(key_lock());
    memwipe(&kp, 0, sizeof(kp));
    // Comes last because its outcome does not decide success: the relay can run with current keys
    // alone.
    load_previous_keys();
    return 0;
}

// The two kinds are checked separately, so a process that has one of them gets just the other. The
// lock is held throughout, which keeps two callers from both finding a key missing and making it
// twice.
int init_onion_keys(void)
{
    int r = 0;
    mox_mutex_acquire(key_lock());
    if (!onionkey) {
        crypto_pk_t *k = crypto_pk_new();
        if (crypto_pk_generate_key_with_bits(k, 1024) < 0) {
            log_err(LD_GENERAL, "Error generating onion key");
            crypto_pk_free(k);
            r = -1;
        } else {
            onionkey = k;
        }
    }
    if (r == 0 && !have_curve25519_onion_key) {
        if (curve25519_keypair_generate(&curve25519_onion_key, 1) < 0)
            r = -1;
        else
            have_curve25519_onion_key = true;
    }
    mox_mutex_release(key_lock());
    return r;
}

void rotate_onion_key(void)
{
    const or_options_t *options = get_options();
    const time_t now = approx_time();
    curve25519_keypair_t new_curve;
    memset(&new_curve, 0, sizeof(new_curve));
    crypto_pk_t *prkey = crypto_pk_new();
    bool ok = false;
    if (!prkey) {
        log_err(LD_GENERAL, "Error constructing rotated onion key");
    } else if (crypto_pk_generate_key_with_bits(prkey, 1024) < 0) {
        log_err(LD_GENERAL, "Error generating onion key");
    } else if (curve25519_keypair_generate(&new_curve, 1) < 0) {
        log_err(LD_GENERAL, "Error generating onion key");
    } else {
        // The disk comes first: memory changes after the new keys are in their files, so the relay
        // does not announce a key that a restart would lose.
        ok = write_rotated_keys(prkey, &new_curve) == 0;
    }
    if (!ok) {
        log_warn(LD_GENERAL, "Couldn't rotate onion key.");
        crypto_pk_free(prkey);
        memwipe(&new_curve, 0, sizeof(new_curve));
        return;
    }
    log_info(LD_GENERAL, "Rotating onion key");
    mox_mutex_acquire(key_lock());
    // The generations shift by one. With current A, previous B and new key C, B is freed, A
    // becomes the previous key by a move of its pointer, and C becomes current. The order matters,
    // since assigning onionkey first would lose A.
    crypto_pk_free(lastonionkey);
    lastonionkey = onionkey;
    onionkey = prkey;
    if (have_curve25519_onion_key)
        last_curve25519_onion_key = curve25519_onion_key;
    curve25519_onion_key = new_curve;
    have_curve25519_onion_key = true;
    onionkey_set_at = now;
    if (or_state_t *state = current_state())
        state->LastRotatedOnionKey = now;
    mox_mutex_release(key_lock());
    memwipe(&new_curve, 0, sizeof(new_curve));
    // The descriptor carries the public onion keys, so it has to be rebuilt before clients can
    // learn the new ones.
    mark_my_descriptor_dirty("rotated onion key");
    mark_state_dirty(options, now);
}

crypto_pk_t *get_onion_key(void)
{
    mox_assert(onionkey);
    return onionkey;
}

time_t get_onion_key_set_at(void)
{
    return onionkey_set_at;
}

// Both copies are made under one hold of the lock, so they belong to the same moment: either both
// from before a rotation or both from after it. The copies include the private parts, which
// answering a handshake needs.
void dup_onion_keys(crypto_pk_t **key_out, crypto_pk_t **last_out)
{
    mox_assert(key_out);
    mox_assert(last_out);
    *key_out = *last_out = nullptr;
    mox_mutex_acquire(key_lock());
    if (onionkey) {
        *key_out = crypto_pk_copy_full(onionkey);
        if (lastonionkey)
            *last_out = crypto_pk_copy_full(lastonionkey);
    }
    mox_mutex_release(key_lock());
}

di_digest256_map_t *construct_nmox_key_map(void)
{
    di_digest256_map_t *map = nullptr;
    mox_mutex_acquire(key_lock());
    if (have_curve25519_onion_key) {
        add_copy(&map, &curve25519_onion_key);
        // Keeping the previous pair lets clients that still use an older descriptor complete the
        // handshake. After one rotation the map has two entries; a relay that has just made its
        // first keys gets one.
        if (curve25519_public_key_is_ok(&last_curve25519_onion_key.pubkey))
            add_copy(&map, &last_curve25519_onion_key);
    }
    mox_mutex_release(key_lock());
    return map;
}

void nmox_key_map_free(di_digest256_map_t *map)
{
    dimap_free(map, keypair_free);
}

int get_current_nmox_onion_public_key(curve25519_public_key_t *key_out)
{
    mox_assert(key_out);
    int r = -1;
    mox_mutex_acquire(key_lock());
    if (have_curve25519_onion_key) {
        *key_out = curve25519_onion_key.pubkey;
        r = 0;
    } else {
        memset(key_out, 0, sizeof(*key_out));
    }
    mox_mutex_release(key_lock());
    return r;
}

void onion_keys_free_all(void)
{
    mox_mutex_acquire(key_lock());
    crypto_pk_free(onionkey);
    crypto_pk_free(lastonionkey);
    memwipe(&curve25519_onion_key, 0, sizeof(curve25519_onion_key));
    memwipe(&last_curve25519_onion_key, 0, sizeof(last_curve25519_onion_key));
    // With the flag cleared and both pairs wiped, the readers above report that there is no key.
    // The lock itself stays, as other threads may still take it.
    have_curve25519_onion_key = false;
    onionkey_set_at = 0;
    mox_mutex_release(key_lock());
}
