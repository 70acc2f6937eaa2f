/*
 * Answers whether a byte string was seen within a time horizon, by keeping its SHA-256 digest and
 * last sighting in a map. The public calls pass the wall clock to the internal ones, which do the
 * work at a given time. Each valid test records the string first and then scrubs expired entries
 * if a scrub is due.
 */
#define REPLAYCACHE_PRIVATE
#include "or/rend/replaycache.h"

#include <cstdint>

#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/util.h"

replaycache_t *replaycache_new(time_t horizon, time_t interval)
{
    if (horizon < 0) {
        log_info(LD_BUG, "replaycache_new() called with negative horizon parameter");
        return nullptr;
    }
    if (interval < 0) {
        log_info(LD_BUG, "replaycache_new() called with negative interval parameter");
        interval = 0;
    }
    auto *r = static_cast<replaycache_t *>(mox_malloc_zero(sizeof(replaycache_t)));
    r->scrub_interval = interval;
    r->scrubbed = 0;
    r->horizon = horizon;
    r->digests_seen = digest256map_new();
    return r;
}

// Passed to digest256map_free, which hands it each stored time.
static void replaycache_free_time(void *t)
{
    mox_free_(t);
}

void replaycache_free_(replaycache_t *r)
{
    if (!r) {
        log_info(LD_BUG, "replaycache_free() called on NULL");
        return;
    }
    if (r->digests_seen)
        digest256map_free(r->digests_seen, replaycache_free_time);
    mox_free_(r);
}

int replaycache_add_and_test_internal(time_t present, replaycache_t *r, const void *data,
                                      size_t len, time_t *elapsed)
{
    // Bad arguments answer 0, not seen, without recording anything. The check on present also
    // catches the -1 that time() returns on failure.
    if (present <= 0 || !r || !r->digests_seen || !data || len == 0) {
        log_info(LD_BUG, "replaycache_add_and_test_internal() called with stupid parameters; "
                         "please fix this.");
        return 0;
    }
    uint8_t digest[DIGEST256_LEN];
    if (crypto_digest256(reinterpret_cast<char *>(digest), static_cast<const char *>(data), len,
                         DIGEST_SHA256) < 0) {
        /* Refusing would lose a real introduction; the next one is checked again. */
        log_info(LD_BUG, "replaycache_add_and_test_internal() could not digest its input.");
        return 0;
    }
    int seen = 0;
    auto *last_seen = static_cast<time_t *>(digest256map_get(r->digests_seen, digest));
    if (last_seen) {
        // With a horizon of 100 at time 1000, a sighting at 900 still counts and one at 899 does
        // not. A sighting in the future, after the clock went back, counts with 0 elapsed.
        if (r->horizon == 0 || *last_seen >= present - r->horizon) {
            seen = 1;
            if (elapsed)
                *elapsed = present > *last_seen ? present - *last_seen : 0;
        }
        // Updates the stored value in place, even for an expired entry, and only forwards, so a
        // clock set back cannot shorten how long a string is remembered.
        if (*last_seen < present)
            *last_seen = present;
    } else {
        auto *t = static_cast<time_t *>(mox_malloc(sizeof(time_t)));
        *t = present;
        digest256map_set(r->digests_seen, digest, t);
    }
    // Must come last: a scrub may free entries, while the one just recorded is too recent to be
    // removed.
    replaycache_scrub_if_needed_internal(present, r);
    return seen;
}

void replaycache_scrub_if_needed_internal(time_t present, replaycache_t *r)
{
    if (!r || !r->digests_seen) {
        log_info(LD_BUG, "replaycache_scrub_if_needed_internal() called with stupid "
                         "parameters; please fix this.");
        return;
    }
    // Entries never expire here; a cutoff computed from a zero horizon would remove everything
    // older than the present.
    if (r->horizon == 0)
        return;
    // With an interval of 60 and a scrub at 1000, the call at 1059 returns and the one at 1060
    // scrubs. A cache never scrubbed goes ahead at once.
    if (r->scrubbed > 0 && present - r->scrubbed < r->scrub_interval)
        return;
    const time_t cutoff = present - r->horizon;
    for (digest256map_iter_t *it = digest256map_iter_init(r->digests_seen);
         !digest256map_iter_done(it);) {
        const uint8_t *key = nullptr;
        void *val = nullptr;
        digest256map_iter_get(it, &key, &val);
        // Strictly older than the cutoff, matching the test for seen strings, so an entry exactly
        // at the horizon is kept.
        if (*static_cast<time_t *>(val) < cutoff) {
            // Removal also yields the next position, so the loop must not advance again; the value
            // was fetched beforehand and is freed here.
            it = digest256map_iter_next_rmv(r->digests_seen, it);
            mox_free_(val);
        } else {
            it = digest256map_iter_next(r->digests_seen, it);
        }
    }
    if (present > r->scrubbed)
        r->scrubbed = present;
}

int replaycache_add_and_test(replaycache_t *r, const void *data, size_t len)
{
    return replaycache_add_and_test_internal(time(nullptr), r, data, len, nullptr);
}

int replaycache_add_test_and_elapsed(replaycache_t *r, const void *data, size_t len,
                                     time_t *elapsed)
{
    return replaycache_add_and_test_internal(time(nullptr), r, data, len, elapsed);
}

void replaycache_scrub_if_needed(replaycache_t *r)
{
    replaycache_scrub_if_needed_internal(time(nullptr), r);
}
