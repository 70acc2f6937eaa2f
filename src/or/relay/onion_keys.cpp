/*
 * Keeps the relay's onion keys in memory and hands out copies of them. One lock covers all the key
 * state, and the private key material leaves only as copies, so a worker can go on using its own
 * after the lock is released. Most entry points first make sure that the current keys exist,
 * loading them from keys/ or generating them; the public-key getter only reports what is already
 * there. The previous-generation slots are copied out when filled.
 */
#include "or/relay/onion_keys.h"

#include <cerrno>
#include <cstring>

#include "common/compat_threads.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/relay/router.h"

namespace
{

/* Made on first use; never freed, since worker threads may take it at any time. */
mox_mutex_t *key_lock(void)
{
    // Initialisation of a local static is thread-safe in C++, so threads that race on the first
    // call still share one mutex.
    static mox_mutex_t *lock = mox_mutex_new();
    return lock;
}

// A null pointer means that the TAP key has not been made yet. This and the variables below are
// read and written with key_lock held.
crypto_pk_t *onionkey = nullptr;
crypto_pk_t *lastonionkey = nullptr;
curve25519_keypair_t curve25519_onion_key;
curve25519_keypair_t last_curve25519_onion_key;
// The pair above is held by value and has no null state, so this flag tells whether it is filled.
// The previous pair has no flag; its public key is tested instead.
bool have_curve25519_onion_key = false;

constexpr char NMOX_KEY_FILE[] = "secret_onion_key_nmox";
constexpr char TAP_KEY_FILE[] = "secret_onion_key";
constexpr char NMOX_KEY_TAG[] = "onion";

/* The nmox pair from keys/, or a new one written there. Failures to store are logged and leave
 * the pair in memory only. */
int load_or_make_nmox_key(curve25519_keypair_t *out)
{
    const or_options_t *options = get_options();
    // Without a data directory both paths stay null, which skips the file branch and leads to a
    // key held in memory only.
    char *keydir = options->DataDirectory ? options_get_datadir_fname(options, "keys") : nullptr;
    char *fname = keydir ? options_get_datadir_fname2(options, "keys", NMOX_KEY_FILE) : nullptr;
    int r = -1;
    // A key file that exists but cannot be read, or has the wrong tag, is an error and is not
    // replaced by a new key, so the stored file is left as it was.
    if (fname && file_status(fname) == FN_FILE) {
        char *tag = nullptr;
        if (curve25519_keypair_read_from_file(out, &tag, fname) < 0) {
            log_warn(LD_GENERAL, "Error loading private key.");
        } else if (strcmp(tag, NMOX_KEY_TAG) != 0) {
            log_warn(LD_GENERAL, "Unexpected tag %s on private key.", escaped(tag));
            // The read succeeded, so out already holds a private key; it is wiped because out is
            // the shared key itself when called from ensure_keys_locked.
            memwipe(out, 0, sizeof(*out));
        } else {
            r = 0;
        }
        mox_free(tag);
    } else if (curve25519_keypair_generate(out, 1) == 0) {
        // Success is set before the write, so a failed store costs only persistence across
        // restarts. A non-null keydir implies a non-null fname here.
        r = 0;
        if (keydir && file_status(keydir) == FN_DIR &&
            curve25519_keypair_write_to_file(out, fname, NMOX_KEY_TAG) < 0)
            log_warn(LD_GENERAL, "Couldn't write generated key to \"%s\".", fname);
    }
    mox_free(fname);
    mox_free(keydir);
    return r;
}

/* Called with the lock held. */
int ensure_keys_locked(void)
{
    if (!onionkey) {
        /* interim: the key is kept in keys/ so that the descriptor others hold stays valid
         * across restarts; it is not yet rotated. */
        const or_options_t *options = get_options();
        char *keydir =
            options->DataDirectory ? options_get_datadir_fname(options, "keys") : nullptr;
        if (keydir && file_status(keydir) == FN_DIR) {
            char *fname = options_get_datadir_fname2(options, "keys", TAP_KEY_FILE);
            onionkey = init_key_from_file(fname, 1, LOG_ERR, 0);
            mox_free(fname);
        }
        mox_free(keydir);
        // Reached without a keys/ folder and also when the file gave no key; the key made here is
        // not written to disk.
        if (!onionkey) {
            // Generated into a local, so a failure leaves onionkey null and the next call tries
            // again.
            crypto_pk_t *k = crypto_pk_new();
            if (crypto_pk_generate_key(k) < 0) {
                log_err(LD_GENERAL, "Error generating onion key");
                crypto_pk_free(k);
                return -1;
            }
            onionkey = k;
        }
    }
    // The two kinds are independent: if this one fails, the TAP key above is kept and a later call
    // retries only the nmox pair. The flag is set last, so a half-filled pair is never taken as
    // current.
    if (!have_curve25519_onion_key) {
        if (load_or_make_nmox_key(&curve25519_onion_key) < 0)
            return -1;
        have_curve25519_onion_key = true;
    }
    return 0;
}

// Has the void pointer signature that dimap_free expects, and wipes the private key before its
// memory is released.
void keypair_free(void *p)
{
    if (!p)
        return;
    memwipe(p, 0, sizeof(curve25519_keypair_t));
    mox_free_(p);
}

// The map gets its own copy, so it stays valid when the shared pair changes or is wiped. The key
// bytes passed are those inside the copy, which live as long as the entry.
void add_copy(di_digest256_map_t **map, const curve25519_keypair_t *kp)
{
    auto *copy = static_cast<curve25519_keypair_t *>(mox_memdup(kp, sizeof(*kp)));
    dimap_add_entry(map, copy->pubkey.public_key, copy);
}

} // namespace

int init_onion_keys(void)
{
    mox_mutex_acquire(key_lock());
    const int r = ensure_keys_locked();
    mox_mutex_release(key_lock());
    return r;
}

void dup_onion_keys(crypto_pk_t **key_out, crypto_pk_t **last_out)
{
    mox_assert(key_out);
    mox_assert(last_out);
    *key_out = *last_out = nullptr;
    mox_mutex_acquire(key_lock());
    // This needs both kinds of key: if the nmox pair cannot be had, both outputs stay null even
    // when a TAP key exists.
    if (ensure_keys_locked() == 0) {
        *key_out = crypto_pk_copy_full(onionkey);
        if (lastonionkey)
            *last_out = crypto_pk_copy_full(lastonionkey);
    }
    mox_mutex_release(key_lock());
}

// Builds a new map on each call, so a worker can search it without the lock. With no previous pair
// it has one entry.
di_digest256_map_t *construct_nmox_key_map(void)
{
    di_digest256_map_t *map = nullptr;
    mox_mutex_acquire(key_lock());
    if (ensure_keys_locked() == 0) {
        add_copy(&map, &curve25519_onion_key);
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

// Unlike the functions above, this does not create keys, so it returns -1 until one of them has
// succeeded.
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
    // With the flag cleared, a later call loads or makes the pair again instead of using the wiped
    // bytes.
    have_curve25519_onion_key = false;
    mox_mutex_release(key_lock());
}
