/*
 * Exercises the directory, client and service caches of descriptors, the record of failed
 * introduction points and the byte counter that the caches share. The tests build descriptor texts
 * from pooled keys, store them, and compare the return code, the log line, the cached text and the
 * exact byte total. Two clocks matter: now_value is the wall clock the cache reads through a hook,
 * and the approximate time gives the last-served times. They are moved separately. The fixture
 * starts each test at the same instant with empty caches and expects a total of zero once they are
 * freed.
 */
#define RENDCACHE_PRIVATE
#include "or/rend/rendcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "common/queued_mem.h"
#include "or/circuit/circuit_oom.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/or.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendcommon.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/rend_writer.h"
#include "support/test_options.h"

namespace
{

/* The clock of every test: an hour after the writer's default publication time. */
time_t now_value = 0;
// The cache calls this through rend_cache_wallclock, so a test that changes now_value moves the
// cache's clock at once. The approximate time does not follow and needs its own update.
time_t fake_now(void)
{
    return now_value;
}

const std::string COOKIE_A(16, '\x11'), COOKIE_B(16, '\x22');

std::string iso(time_t t)
{
    char buf[ISO_TIME_LEN + 1];
    format_iso_time(buf, t);
    return buf;
}

// A service id is the base32 form of the first REND_SERVICE_ID_LEN bytes of the key's digest, not
// of the whole digest.
std::string service_id_of(crypto_pk_t *key)
{
    const std::string digest = rend_test_key_digest(key);
    char out[REND_SERVICE_ID_LEN_BASE32 + 1];
    base32_encode(out, sizeof(out), digest.data(), REND_SERVICE_ID_LEN);
    return out;
}

// The raw digest of the point's onion key. points() writes the same value in base32 as the
// identifier, and the failure records are kept under it.
std::string identity_of(const rend_test_intro &ip)
{
    return rend_test_key_digest(ip.onion_key);
}

// Only a view of the string's bytes. Passing a temporary is fine inside one call, since it lives
// to the end of the full expression, but the pointer must not be kept.
const uint8_t *u8(const std::string &s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

/* Introduction points on pooled keys from first on. */
std::vector<rend_test_intro> points(int n, int first = 20)
{
    std::vector<rend_test_intro> out;
    for (int i = 0; i < n; ++i) {
        rend_test_intro ip;
        // Keys count up from first, so points(3) uses 20, 21 and 22, clear of the service keys 2
        // to 7. points(1) is the first element of points(2), so descriptors built from them share
        // that point.
        ip.onion_key = doc_pooled_key(first + i);
        // All points share one service key; only the onion key tells them apart.
        ip.service_key = doc_pooled_key(1);
        ip.identifier = rend_test_base32(identity_of(ip));
        out.push_back(ip);
    }
    return out;
}

class RendCache : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        ASSERT_EQ(0, parse_iso_time("2015-06-01 13:00:00", &now_value));
        // Has to be set before a store, which judges the publication time against this clock.
        rend_cache_wallclock = fake_now;
        // The last-served times come from the approximate time, so it must start at the same
        // instant as the wall clock.
        update_approx_time(now_value);
        rend_cache_init();
    }
    void TearDown() override
    {
        rend_cache_free_all();
        // Any path that drops an entry without giving back its bytes shows up here, whichever test
        // took it.
        EXPECT_EQ(0u, rend_cache_get_total_allocation());
    }

    /* A descriptor of pooled key key_index published at when, with these points in clear. */
    static rend_test_desc desc(int key_index, time_t when, const std::vector<rend_test_intro> &pts,
                               const std::string &secret = std::string(20, '\x42'))
    {
        rend_test_desc d;
        d.permanent_key = doc_pooled_key(key_index);
        d.publication_time = iso(when);
        // The descriptor id is computed from the permanent key and this part alone. Two
        // descriptors of one key with different times therefore compete for one directory entry,
        // while another secret gives a separate one.
        d.secret_id_part = secret;
        if (!pts.empty())
            d.intro_block = rend_test_intro_points(pts);
        return d;
    }
    static std::string id_of(const rend_test_desc &d)
    {
        return rend_test_desc_id(d.permanent_key, d.secret_id_part);
    }
    // What one entry adds to the byte total: the length of its text and a fixed overhead.
    static size_t cost(const std::string &text) { return text.size() + REND_CACHE_ENTRY_OVERHEAD; }
    // Returns the stored text, or "R" and the return code when there is none: "R0" for an id that
    // is not cached, "R-1" for one that is malformed. A hit also sets the entry's last-served
    // time, which later decides whether a forced clean may remove it.
    static std::string dir_get(const std::string &id)
    {
        const char *out = nullptr;
        const int r = rend_cache_lookup_v2_desc_as_dir(id.c_str(), &out);
        if (r != 1)
            return "R" + std::to_string(r);
        return out;
    }
    static int client_store(const std::string &text, const std::string &id,
                            const std::string &service_id, rend_cache_entry_t **e,
                            const char *cookie = nullptr, int auth = 0)
    {
        return rend_cache_store_v2_desc_as_client_query(text.c_str(), id.c_str(),
                                                        service_id.c_str(), cookie, auth, e);
    }
};

/* ---- Directory cache ---- */

TEST_F(RendCache, DirectoryStoresServesAndCountsLastServed)
{
    const rend_test_desc d = desc(2, now_value - 600, points(2));
    const std::string text = rend_test_descriptor(d);
    log_capture cap;
    ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(text.c_str()));
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_REND, "Parsed 1 and added 1 descriptor."));
    EXPECT_EQ(cost(text), rend_cache_get_total_allocation());

    // The directory map is keyed by the raw id; 32 base32 characters of 5 bits make its 20 bytes.
    std::string raw_id(DIGEST_LEN, '\0');
    ASSERT_EQ(0, base32_decode(raw_id.data(), DIGEST_LEN, id_of(d).c_str(), 32));
    rend_cache_entry_t *e = rend_cache_dir_entry(raw_id.data());
    ASSERT_NE(nullptr, e);
    // A new entry starts with a last-served time in the past, so under memory pressure one that
    // nobody asked for goes before one just served.
    EXPECT_EQ(now_value - REND_CACHE_DIR_NEW_LAST_SERVED, e->last_served);

    // Only the approximate time moves; now_value stays, so the expected stamp is now_value + 5.
    update_approx_time(now_value + 5);
    EXPECT_EQ(text, dir_get(id_of(d)));
    EXPECT_EQ(now_value + 5, e->last_served);
    // Upper case decodes to the same id.
    std::string upper = id_of(d);
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    EXPECT_EQ(text, dir_get(upper));

    EXPECT_EQ("R0", dir_get(std::string(32, 'a')));
    cap.clear();
    EXPECT_EQ("R-1", dir_get(std::string(31, 'a') + "!"));
    EXPECT_EQ("R-1", dir_get("abc"));
    // Adds up both severities, since the test cares that the message appears and not at which of
    // the two levels.
    EXPECT_EQ(2, cap.count(LOG_INFO, LD_REND, "descriptor ID contains illegal characters") +
                     cap.count(LOG_WARN, LD_REND, "descriptor ID contains illegal characters"));
}

TEST_F(RendCache, DirectoryBodyWithSeveralDescriptors)
{
    const std::string first = rend_test_descriptor(desc(2, now_value, {}));
    const std::string second = rend_test_descriptor(desc(3, now_value, points(1)));
    // What was parsed before the garbage is kept and the call still succeeds; it fails only when
    // not a single descriptor could be read. The summary also has to get singular and plural
    // right.
    struct {
        const char *name;
        std::string body;
        int r;
        const char *summary;
        size_t bytes;
    } cases[] = {
        {"two", first + second, 0, "Parsed 2 and added 2 descriptors.",
         cost(first) + cost(second)},
        {"garbage after the first", first + "rendezvous-service-descriptor junk\n", 0,
         "Parsed 1 and added 1 descriptor.", cost(first)},
        {"garbage only", "rendezvous-service-descriptor junk\n", -1, "Could not parse any", 0},
        {"empty", "", -1, "Could not parse any descriptor.", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not once per row, so each row empties the cache itself to make
        // its byte count absolute.
        rend_cache_free_all();
        rend_cache_init();
        log_capture cap;
        EXPECT_EQ(c.r, rend_cache_store_v2_desc_as_dir(c.body.c_str()));
        EXPECT_EQ(1, cap.count(LOG_INFO, LD_REND, c.summary));
        EXPECT_EQ(c.bytes, rend_cache_get_total_allocation());
    }
}

TEST_F(RendCache, DirectoryRefusesOldFutureSameAndOlder)
{
    const rend_test_desc d = desc(2, now_value - 600, {});
    const std::string text = rend_test_descriptor(d);
    ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(text.c_str()));
    // Gives the too old and the future descriptor an id of their own. With the id of the stored
    // one, they could have been refused for being older or accepted as newer, and the age check
    // would not be what is tested.
    const std::string other = std::string(20, '\x43');
    struct {
        const char *name;
        std::string body;
        const char *log;
    } cases[] = {
        {"too old", rend_test_descriptor(desc(2, now_value - REND_CACHE_MAX_AGE - 1, {}, other)),
         "is too old."},
        {"future", rend_test_descriptor(desc(2, now_value + REND_CACHE_MAX_SKEW + 1, {}, other)),
         "is too far in the future."},
        {"same again", text, "We already have this service descriptor with desc ID"},
        {"older, same id", rend_test_descriptor(desc(2, now_value - 700, {})),
         "We already have a newer service descriptor with the same desc ID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture cap;
        // The result says whether the body could be parsed, so 0 comes back although nothing was
        // added.
        EXPECT_EQ(0, rend_cache_store_v2_desc_as_dir(c.body.c_str()));
        EXPECT_EQ(1, cap.count(LOG_INFO, LD_REND, c.log));
        EXPECT_EQ(1, cap.count(LOG_INFO, LD_REND, "Parsed 1 and added 0 descriptors."));
        EXPECT_EQ(text, dir_get(id_of(d)));
        // A refused descriptor must leave no bytes behind in the total.
        EXPECT_EQ(cost(text), rend_cache_get_total_allocation());
    }
    // The edges of the window are accepted.
    EXPECT_EQ(0, rend_cache_store_v2_desc_as_dir(
                     rend_test_descriptor(desc(3, now_value - REND_CACHE_MAX_AGE, {})).c_str()));
    // Exactly REND_CACHE_MAX_SKEW ahead is still allowed; the row above with one second more was
    // not.
    EXPECT_EQ(0, rend_cache_store_v2_desc_as_dir(
                     rend_test_descriptor(desc(4, now_value + REND_CACHE_MAX_SKEW, {})).c_str()));
    // The time 0 is harmless here because the id does not depend on it.
    EXPECT_NE("R0", dir_get(id_of(desc(3, 0, {}))));
    EXPECT_NE("R0", dir_get(id_of(desc(4, 0, {}))));
}

TEST_F(RendCache, DirectoryNewerReplacesAndKeepsLastServed)
{
    const rend_test_desc d = desc(2, now_value - 600, {});
    const std::string text = rend_test_descriptor(d);
    ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(text.c_str()));
    update_approx_time(now_value + 10);
    ASSERT_EQ(text, dir_get(id_of(d)));
    // The replacement is stored ten seconds after the last request, so a stamp taken from the
    // store would differ from the one expected below.
    update_approx_time(now_value + 20);
    const std::string newer = rend_test_descriptor(desc(2, now_value - 60, points(1)));
    ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(newer.c_str()));
    // Equal to the new text's cost alone, which shows that the old text's bytes were given back.
    EXPECT_EQ(cost(newer), rend_cache_get_total_allocation());
    std::string raw_id(DIGEST_LEN, '\0');
    ASSERT_EQ(0, base32_decode(raw_id.data(), DIGEST_LEN, id_of(d).c_str(), 32));
    const rend_cache_entry_t *e = rend_cache_dir_entry(raw_id.data());
    ASSERT_NE(nullptr, e);
    // Replacing the text is not serving it, so the time of the last request is carried over.
    EXPECT_EQ(now_value + 10, e->last_served);
    EXPECT_EQ(newer, e->desc);
}

TEST_F(RendCache, DirectoryCleanByAgeAndByForcedBytes)
{
    const rend_test_desc old_d = desc(2, now_value - 1000, {});
    const rend_test_desc unserved_d = desc(3, now_value, {});
    const rend_test_desc served_d = desc(4, now_value, {});
    const std::string old_text = rend_test_descriptor(old_d);
    const std::string unserved = rend_test_descriptor(unserved_d);
    const std::string served = rend_test_descriptor(served_d);
    ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(old_text.c_str()));
    ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(served.c_str()));
    // These two requests set both last-served times to now_value.
    ASSERT_EQ(old_text, dir_get(id_of(old_d)));
    ASSERT_EQ(served, dir_get(id_of(served_d)));

    // Without force: one pass; the old one goes once its publication leaves the window.
    rend_cache_clean_v2_descs_as_dir(now_value, 0);
    EXPECT_EQ(cost(old_text) + cost(served), rend_cache_get_total_allocation());
    log_capture cap;
    // One second past the window for a descriptor published at now_value - 1000. The other one was
    // published 1000 seconds later and stays.
    rend_cache_clean_v2_descs_as_dir(now_value - 1000 + REND_CACHE_MAX_AGE + 1, 0);
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_REND, "from cache"));
    EXPECT_EQ("R0", dir_get(id_of(old_d)));
    EXPECT_EQ(cost(served), rend_cache_get_total_allocation());

    // Under pressure the never-served one goes first, once the serving cutoff passes its storage
    // time minus an hour; the one served now stays even when more is asked for.
    ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(unserved.c_str()));
    // A single byte is asked for, and removing the unserved entry more than covers it.
    rend_cache_clean_v2_descs_as_dir(now_value, 1);
    EXPECT_EQ(cost(served), rend_cache_get_total_allocation());
    EXPECT_EQ("R0", dir_get(id_of(unserved_d)));
    // Even a demand that cannot be met ends here: an entry last served at the very time of the
    // clean is kept, and the call returns with less freed than asked.
    rend_cache_clean_v2_descs_as_dir(now_value, SIZE_MAX);
    EXPECT_EQ(cost(served), rend_cache_get_total_allocation());
    // One step later the same entry falls behind the cutoff and goes.
    rend_cache_clean_v2_descs_as_dir(now_value + REND_CACHE_DIR_CUTOFF_STEP, SIZE_MAX);
    EXPECT_EQ(0u, rend_cache_get_total_allocation());
}

/* The counter the cache registers for the memory check that every queued cell makes reads as
 * its total through every change (stores, a replacement, cleaning by age and by force), and
 * the check installed at start-up reads it: the total it counts and its answer on each side of
 * the low threshold move with the cache. */
TEST_F(RendCache, MemoryCheckReadsTheRegisteredCounter)
{
    const std::string old_text = rend_test_descriptor(desc(2, now_value - 1000, {}));
    const std::string served = rend_test_descriptor(desc(4, now_value, {}));
    const std::string other = rend_test_descriptor(desc(5, now_value + 5, points(1)));
    enum step_kind { NOTHING, STORE_TWO, STORE_OTHER, CLEAN_BY_AGE, STORE_OLD, CLEAN_BY_FORCE };
    const struct {
        const char *what;
        step_kind kind;
    } steps[] = {
        {"empty", NOTHING},          {"two stored", STORE_TWO},
        {"a third", STORE_OTHER},    {"cleaned by age", CLEAN_BY_AGE},
        {"stored again", STORE_OLD}, {"cleaned by force", CLEAN_BY_FORCE},
    };
    // Compares addresses: the memory check holds a pointer to the cache's own counter, so no
    // change has to be reported to it.
    ASSERT_EQ(rend_cache_total_allocation_counter(), circuit_oom_cache_bytes_);
    or_options_t *options = get_options_mutable();
    // The options object is shared, so the threshold is saved here and put back after the loop.
    const uint64_t low = options->MaxMemInQueues_low_threshold;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        switch (s.kind) {
        case NOTHING:
            break;
        case STORE_TWO:
            ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(old_text.c_str()));
            ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(served.c_str()));
            break;
        case STORE_OTHER:
            ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(other.c_str()));
            break;
        case CLEAN_BY_AGE:
            // Only the descriptor published at now_value - 1000 has left the window at this time;
            // the other two are younger.
            rend_cache_clean_v2_descs_as_dir(now_value - 1000 + REND_CACHE_MAX_AGE + 1, 0);
            break;
        case STORE_OLD:
            ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(old_text.c_str()));
            break;
        case CLEAN_BY_FORCE:
            rend_cache_clean_v2_descs_as_dir(now_value + 10 * REND_CACHE_DIR_CUTOFF_STEP, SIZE_MAX);
            break;
        }
        const size_t cache = rend_cache_get_total_allocation();
        // Read through the pointer, as the memory check does, and compared with the accessor's
        // answer.
        EXPECT_EQ(cache, *rend_cache_total_allocation_counter());
        const size_t total = queued_mem_total() + cache;
        EXPECT_EQ(total, cell_queues_get_total_allocation());
        // The check passes only while the total is below the threshold. With a total of 5000, for
        // example, 5001 passes and 5000 does not.
        options->MaxMemInQueues_low_threshold = total + 1;
        EXPECT_TRUE(cell_queues_check_size_passes_with(0));
        options->MaxMemInQueues_low_threshold = total;
        EXPECT_FALSE(cell_queues_check_size_passes_with(0));
    }
    // Leaves the shared options as the test found them.
    options->MaxMemInQueues_low_threshold = low;
}

TEST_F(RendCache, DirectoryForcedCleanStopsWhenEnoughIsFreed)
{
    // Stored at three times: last served 3600 s before each.
    std::vector<rend_test_desc> ds;
    for (int i = 0; i < 3; ++i) {
        // Moves the approximate time one step per store. All three are published at now_value, so
        // only their last-served times differ.
        update_approx_time(now_value + i * REND_CACHE_DIR_CUTOFF_STEP);
        ds.push_back(desc(2 + i, now_value, {}));
        ASSERT_EQ(0, rend_cache_store_v2_desc_as_dir(rend_test_descriptor(ds.back()).c_str()));
    }
    const time_t t = now_value + 2 * REND_CACHE_DIR_CUTOFF_STEP;
    // One byte is wanted, and the entry served longest ago goes first. Its removal is enough, so
    // the clean stops although the second entry is also a step older than the third.
    rend_cache_clean_v2_descs_as_dir(t, 1);
    EXPECT_EQ("R0", dir_get(id_of(ds[0])));
    EXPECT_NE("R0", dir_get(id_of(ds[1])));
    EXPECT_NE("R0", dir_get(id_of(ds[2])));
    EXPECT_EQ(cost(rend_test_descriptor(ds[1])) + cost(rend_test_descriptor(ds[2])),
              rend_cache_get_total_allocation());
}

/* ---- Client cache ---- */

TEST_F(RendCache, ClientStoresAndLooksUp)
{
    const rend_test_desc d = desc(5, now_value - 600, points(2));
    const std::string text = rend_test_descriptor(d);
    const std::string sid = service_id_of(d.permanent_key);
    rend_data_t query{};
    // The + 1 copies the closing NUL as well.
    memcpy(query.onion_address, sid.c_str(), sid.size() + 1);
    rend_cache_entry_t *e = nullptr;
    ASSERT_EQ(0, rend_cache_store_v2_desc_as_client(text.c_str(), id_of(d).c_str(), &query, &e));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(text, e->desc);
    EXPECT_EQ(2, smartlist_len(e->parsed->intro_nodes));
    EXPECT_EQ(cost(text), rend_cache_get_total_allocation());

    rend_cache_entry_t *found = nullptr;
    EXPECT_EQ(0, rend_cache_lookup_entry(sid.c_str(), 2, &found));
    // The look-up hands out the cache's own entry, the same pointer the store returned, and not a
    // copy.
    EXPECT_EQ(e, found);
    std::string upper = sid;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    // Upper case is not a valid service id, so the look-up refuses it before the map is asked.
    EXPECT_EQ(-22, rend_cache_lookup_entry(upper.c_str(), -1, &found));
    // found still held the entry from the look-up before, so a failed look-up must clear it.
    EXPECT_EQ(nullptr, found);

    log_capture cap;
    // Version 0 is answered as not found even though a descriptor of this service is cached.
    EXPECT_EQ(-2, rend_cache_lookup_entry(sid.c_str(), 0, &found));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_REND, "Cache lookup of a v0 renddesc is deprecated."));
    EXPECT_EQ(-2, rend_cache_lookup_entry("aaaaaaaaaaaaaaaa", 2, &found));
    // -22 marks a malformed id, here 15 characters and then a '1', which base32 does not have. -2
    // above means a well-formed id without an entry.
    EXPECT_EQ(-22, rend_cache_lookup_entry("aaaaaaaaaaaaaaa", 2, &found));
    EXPECT_EQ(-22, rend_cache_lookup_entry("aaaaaaaaaaaaaaa1", 2, &found));
    EXPECT_EQ(nullptr, found);

    // A query naming only the descriptor id stores as well.
    rend_cache_free_all();
    rend_cache_init();
    ASSERT_EQ(0, client_store(text, id_of(d), "", &e));
    // The entry is filed under the service id computed from the descriptor's own key, so it is
    // found although the query did not name the service.
    EXPECT_EQ(0, rend_cache_lookup_entry(sid.c_str(), 2, &found));
}

TEST_F(RendCache, ClientKeepsNewerAndEqualRefusesOlder)
{
    const rend_test_desc base = desc(5, now_value - 600, points(2));
    const std::string text = rend_test_descriptor(base);
    const std::string sid = service_id_of(base.permanent_key);
    rend_cache_entry_t *first = nullptr;
    ASSERT_EQ(0, client_store(text, id_of(base), sid, &first));

    const std::string older = rend_test_descriptor(desc(5, now_value - 700, points(2)));
    const std::string newer = rend_test_descriptor(desc(5, now_value - 60, points(1)));
    // The rows run in order on one cache and build on each other; kept is the text that must be
    // cached after the row.
    struct {
        const char *name;
        std::string text;
        const char *log;
        std::string kept;
    } cases[] = {
        {"equal", text, "We already have this service descriptor", text},
        {"older", older, "We already have a new enough service descriptor", text},
        {"newer", newer, nullptr, newer},
        {"the first again, now older", text, "We already have a new enough", newer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture cap;
        rend_cache_entry_t *e = nullptr;
        // An older or equal descriptor is no error: the call returns 0 and hands back the entry
        // that is already cached.
        EXPECT_EQ(0, client_store(c.text, id_of(base), sid, &e));
        // A newer descriptor is put into the existing entry, so its address never changes across
        // the rows. The old text does not survive the change, so it must not be held on to.
        EXPECT_EQ(first, e);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.kept, e->desc);
        if (c.log) {
            EXPECT_EQ(1, cap.count(LOG_INFO, LD_REND, c.log));
        }
        EXPECT_EQ(cost(c.kept), rend_cache_get_total_allocation());
    }
}

TEST_F(RendCache, ClientRefusals)
{
    const rend_test_desc d = desc(5, now_value - 600, points(2));
    const std::string text = rend_test_descriptor(d);
    const std::string sid = service_id_of(d.permanent_key);
    const std::string other_sid = service_id_of(doc_pooled_key(6));
    const rend_test_desc eleven = desc(5, now_value - 600, points(11));
    struct {
        const char *name;
        std::string text;
        std::string id;
        std::string sid;
        int severity;
        const char *log;
        // Most rows use the default. An id that cannot be decoded is logged as LD_BUG instead,
        // since it comes from the caller and not from the network.
        log_domain_mask_t domain = LD_REND;
    } cases[] = {
        {"id too short", text, "abc", sid, LOG_WARN, "Couldn't decode base32", LD_BUG},
        {"id not base32", text, std::string(31, 'a') + "!", sid, LOG_WARN,
         "Couldn't decode base32", LD_BUG},
        {"garbage", "rendezvous-service-descriptor x\n", id_of(d), sid, LOG_WARN,
         "Could not parse descriptor."},
        {"other service", text, id_of(d), other_sid, LOG_WARN,
         "; expected descriptor for service ID"},
        {"other descriptor id", text, std::string(32, 'a'), sid, LOG_WARN,
         "with incorrect descriptor ID."},
        {"eleven points", rend_test_descriptor(eleven), id_of(eleven), sid, LOG_WARN,
         "Found too many introduction points"},
        {"no points", rend_test_descriptor(desc(5, now_value, {})), id_of(d), sid, LOG_INFO,
         "every intro points are unusable"},
        {"too old", rend_test_descriptor(desc(5, now_value - REND_CACHE_MAX_AGE - 1, points(1))),
         id_of(d), sid, LOG_WARN, "is too old."},
        {"future", rend_test_descriptor(desc(5, now_value + REND_CACHE_MAX_SKEW + 1, points(1))),
         id_of(d), sid, LOG_WARN, "is too far in the future."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture cap;
        // Any pointer that is not null will do, as it is never followed. It makes sure that the
        // null below was written by the call.
        rend_cache_entry_t *e = reinterpret_cast<rend_cache_entry_t *>(&cap);
        EXPECT_EQ(-1, client_store(c.text, c.id, c.sid, &e));
        EXPECT_EQ(nullptr, e);
        EXPECT_EQ(1, cap.count(c.severity, c.domain, c.log));
        // Holds for every row without emptying the cache between them, because none of them stores
        // anything.
        EXPECT_EQ(0u, rend_cache_get_total_allocation());
    }
}

TEST_F(RendCache, ClientDecryptsWithTheQueryCookie)
{
    const std::string plain = rend_test_intro_points(points(2));
    // The basic block is encrypted for two clients, and the query uses the second cookie, so the
    // decryption must find that client's part and not just try the first. In the row without
    // authorization the cookie is given but the type is 0, so the block is parsed as it stands and
    // refused.
    struct {
        const char *name;
        std::string block;
        const char *cookie;
        int auth;
        int r;
        const char *log;
    } cases[] = {
        {"basic", rend_test_encrypt_basic(plain, {COOKIE_A, COOKIE_B}), COOKIE_B.data(),
         REND_BASIC_AUTH, 0, "Successfully decrypted introduction points."},
        {"stealth", rend_test_encrypt_stealth(plain, COOKIE_A), COOKIE_A.data(),
         REND_STEALTH_AUTH, 0, "Successfully decrypted introduction points."},
        {"wrong cookie", rend_test_encrypt_stealth(plain, COOKIE_A), COOKIE_B.data(),
         REND_STEALTH_AUTH, -1, "Failed to parse introduction points."},
        {"no authorization", rend_test_encrypt_basic(plain, {COOKIE_A}), COOKIE_A.data(), 0, -1,
         "Failed to parse introduction points."},
        {"all-zero cookie", rend_test_encrypt_stealth(plain, std::string(16, '\0')),
         "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", REND_STEALTH_AUTH, -1,
         "Failed to parse introduction points."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rend_test_desc d = desc(5, now_value - 600, {});
        // Replaces the block after construction, since desc() can only write points in clear.
        d.intro_block = c.block;
        const std::string text = rend_test_descriptor(d);
        log_capture cap;
        rend_cache_entry_t *e = nullptr;
        EXPECT_EQ(c.r, client_store(text, id_of(d), service_id_of(d.permanent_key), &e, c.cookie,
                                    c.auth));
        // Success and failure are logged at different severities, so either one counts.
        EXPECT_GE(cap.count(LOG_INFO, LD_REND, c.log) + cap.count(LOG_WARN, LD_REND, c.log), 1);
        if (c.r == 0) {
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(2, smartlist_len(e->parsed->intro_nodes));
        }
        // All rows share one key and one publication time. A descriptor left in the cache would
        // make the next row meet an entry it already has.
        rend_cache_purge();
    }
}

/* ---- The failure cache and the client ---- */

TEST_F(RendCache, FailedPointsAreFilteredFromFetchedDescriptors)
{
    const std::vector<rend_test_intro> pts = points(3);
    const rend_test_desc d = desc(5, now_value - 600, pts);
    const std::string sid = service_id_of(d.permanent_key);
    const std::string text = rend_test_descriptor(d);

    // Every point failed: discarded, and the set holds exactly those points.
    for (const auto &ip : pts)
        rend_cache_intro_failure_note(INTRO_POINT_FAILURE_TIMEOUT, u8(identity_of(ip)),
                                      sid.c_str());
    const std::string stranger(20, '\x77');
    // A failed relay that this descriptor does not list.
    rend_cache_intro_failure_note(INTRO_POINT_FAILURE_GENERIC, u8(stranger), sid.c_str());
    rend_cache_entry_t *e = nullptr;
    log_capture cap;
    EXPECT_EQ(-1, client_store(text, id_of(d), sid, &e));
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_REND, "every intro points are unusable"));
    // Three and not four: storing the descriptor drops the records of relays it does not list, so
    // the records of a service cannot pile up as its points change.
    EXPECT_EQ(3, rend_cache_failure_n_intros(sid.c_str()));
    EXPECT_EQ(nullptr, rend_cache_intro_failure_lookup(sid.c_str(), u8(stranger)));
    EXPECT_EQ(0u, rend_cache_get_total_allocation());

    // One point failed: stored without it.
    rend_cache_failure_purge();
    rend_cache_intro_failure_note(INTRO_POINT_FAILURE_UNREACHABLE, u8(identity_of(pts[1])),
                                  sid.c_str());
    ASSERT_EQ(0, client_store(text, id_of(d), sid, &e));
    ASSERT_EQ(2, smartlist_len(e->parsed->intro_nodes));
    for (int i = 0; i < 2; ++i) {
        const auto *ip = smartlist_get_as<rend_intro_point_t>(e->parsed->intro_nodes, i);
        // Two points being left is not enough; neither may be the failed one.
        EXPECT_NE(0, memcmp(ip->extend_info->identity_digest, identity_of(pts[1]).data(), 20));
    }
    EXPECT_EQ(1, rend_cache_failure_n_intros(sid.c_str()));

    // A newer descriptor that still lists the failed point keeps its record; one that drops it
    // forgets it.
    const rend_test_desc still = desc(5, now_value - 500, pts);
    ASSERT_EQ(0, client_store(rend_test_descriptor(still), id_of(d), sid, &e));
    EXPECT_EQ(1, rend_cache_failure_n_intros(sid.c_str()));
    const rend_test_desc dropped = desc(5, now_value - 400, {pts[0], pts[2]});
    ASSERT_EQ(0, client_store(rend_test_descriptor(dropped), id_of(d), sid, &e));
    // -1 means that the service has no failure record at all, which differs from an empty one.
    EXPECT_EQ(-1, rend_cache_failure_n_intros(sid.c_str()));
    // Three versions went through one entry, and only the last is charged.
    EXPECT_EQ(cost(rend_test_descriptor(dropped)), rend_cache_get_total_allocation());
}

TEST_F(RendCache, FailureRecordsKeepTheirFirstTimeAndExpire)
{
    const std::string sid = "abcdefghijklmnop";
    const std::string relay(20, '\x01'), relay2(20, '\x02');
    const time_t t0 = now_value;
    rend_cache_intro_failure_note(INTRO_POINT_FAILURE_TIMEOUT, u8(relay), sid.c_str());
    // The records are stamped from the wall clock hook, so this ages the first one by 100 seconds.
    now_value += 100;
    // The id is folded to lower case before it is used, so this reaches the record made above and
    // does not open a second service. The look-up of descriptors refuses upper case instead.
    rend_cache_intro_failure_note(INTRO_POINT_FAILURE_UNREACHABLE, u8(relay), "ABCDEFGHIJKLMNOP");
    rend_cache_intro_failure_note(INTRO_POINT_FAILURE_GENERIC, u8(relay2), sid.c_str());
    const rend_cache_failure_intro_t *f = rend_cache_intro_failure_lookup(sid.c_str(), u8(relay));
    ASSERT_NE(nullptr, f);
    // A repeated failure changes the type but not the time, so a relay that keeps failing still
    // gets another chance when the first record runs out.
    EXPECT_EQ(t0, f->created_ts);
    EXPECT_EQ(INTRO_POINT_FAILURE_UNREACHABLE, f->failure_type);
    EXPECT_EQ(2, rend_cache_failure_n_intros(sid.c_str()));
    EXPECT_EQ(1, rend_cache_failure_n_services());

    // A record exactly at the maximum age stays; one second more removes it. relay was noted at t0
    // and relay2 at t0 + 100, so they go in two separate cleans.
    rend_cache_failure_clean(t0 + REND_CACHE_FAILURE_MAX_AGE);
    EXPECT_EQ(2, rend_cache_failure_n_intros(sid.c_str()));
    rend_cache_failure_clean(t0 + REND_CACHE_FAILURE_MAX_AGE + 1);
    EXPECT_EQ(nullptr, rend_cache_intro_failure_lookup(sid.c_str(), u8(relay)));
    EXPECT_EQ(1, rend_cache_failure_n_intros(sid.c_str()));
    rend_cache_failure_clean(t0 + 100 + REND_CACHE_FAILURE_MAX_AGE + 1);
    EXPECT_EQ(-1, rend_cache_failure_n_intros(sid.c_str()));
    // The service's entry goes with its last relay and does not stay behind empty.
    EXPECT_EQ(0, rend_cache_failure_n_services());
}

/* ---- Clean-up and purge of the client and service caches ---- */

TEST_F(RendCache, CleaningAndPurgingDropTheServicesFailures)
{
    const rend_test_desc d = desc(5, now_value - 600, points(2));
    const rend_test_desc d2 = desc(6, now_value, points(1));
    const std::string sid = service_id_of(d.permanent_key), sid2 = service_id_of(d2.permanent_key);
    const std::string relay(20, '\x09');
    rend_cache_entry_t *e = nullptr;
    ASSERT_EQ(0, client_store(rend_test_descriptor(d), id_of(d), sid, &e));
    ASSERT_EQ(0, client_store(rend_test_descriptor(d2), id_of(d2), sid2, &e));
    // Noted after the stores on purpose: neither descriptor lists this relay, so storing one
    // afterwards would drop the record.
    rend_cache_intro_failure_note(INTRO_POINT_FAILURE_GENERIC, u8(relay), sid.c_str());
    rend_cache_intro_failure_note(INTRO_POINT_FAILURE_GENERIC, u8(relay), sid2.c_str());
    ASSERT_EQ(0, rend_cache_store_v2_desc_as_service(rend_test_descriptor(d).c_str()));

    // The service cache is cleaned on its own.
    rend_cache_clean(now_value - 600 + REND_CACHE_MAX_AGE + 1, REND_CACHE_TYPE_SERVICE);
    EXPECT_EQ(-2, rend_cache_lookup_v2_desc_as_service(sid.c_str(), &e));
    // The client cache holds the same expired descriptor and keeps it, because only the named
    // cache is cleaned.
    EXPECT_EQ(0, rend_cache_lookup_entry(sid.c_str(), 2, &e));

    // Exactly at the maximum age the descriptor stays; the next clean, one second later, removes
    // it.
    rend_cache_clean(now_value - 600 + REND_CACHE_MAX_AGE, REND_CACHE_TYPE_CLIENT);
    EXPECT_EQ(0, rend_cache_lookup_entry(sid.c_str(), 2, &e));
    rend_cache_clean(now_value - 600 + REND_CACHE_MAX_AGE + 1, REND_CACHE_TYPE_CLIENT);
    EXPECT_EQ(-2, rend_cache_lookup_entry(sid.c_str(), 2, &e));
    EXPECT_EQ(0, rend_cache_lookup_entry(sid2.c_str(), 2, &e));
    // Dropping a service's descriptor also drops its failure records, while the other service
    // keeps both.
    EXPECT_EQ(-1, rend_cache_failure_n_intros(sid.c_str()));
    EXPECT_EQ(1, rend_cache_failure_n_intros(sid2.c_str()));
    // Both copies of the first descriptor, the service's and the client's, have been given back.
    EXPECT_EQ(cost(rend_test_descriptor(d2)), rend_cache_get_total_allocation());

    log_capture cap;
    rend_cache_purge();
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_REND, "Purging HS descriptor cache"));
    EXPECT_EQ(-2, rend_cache_lookup_entry(sid2.c_str(), 2, &e));
    EXPECT_EQ(-1, rend_cache_failure_n_intros(sid2.c_str()));
    EXPECT_EQ(0u, rend_cache_get_total_allocation());

    rend_cache_intro_failure_note(INTRO_POINT_FAILURE_GENERIC, u8(relay), sid.c_str());
    rend_cache_failure_purge();
    // The capture has been running since before the cache purge, so a count of one shows that the
    // cache purge does not log this line itself.
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_REND, "Purging HS failure cache"));
    EXPECT_EQ(0, rend_cache_failure_n_services());
}

/* ---- Service cache ---- */

TEST_F(RendCache, ServiceKeepsTheLatestOwnDescriptor)
{
    const rend_test_desc d = desc(7, now_value - 600, points(2));
    const std::string text = rend_test_descriptor(d);
    const std::string sid = service_id_of(d.permanent_key);
    rend_cache_entry_t *e = nullptr;
    EXPECT_EQ(-2, rend_cache_lookup_v2_desc_as_service(sid.c_str(), &e));
    ASSERT_EQ(0, rend_cache_store_v2_desc_as_service(text.c_str()));
    ASSERT_EQ(0, rend_cache_lookup_v2_desc_as_service(sid.c_str(), &e));
    EXPECT_EQ(text, e->desc);
    EXPECT_EQ(cost(text), rend_cache_get_total_allocation());

    log_capture cap;
    const std::string older = rend_test_descriptor(desc(7, now_value - 700, points(1)));
    // Being older is not an error for the caller: the store returns 0 and keeps what it has.
    EXPECT_EQ(0, rend_cache_store_v2_desc_as_service(older.c_str()));
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_REND, "We already have a newer service descriptor for"));
    ASSERT_EQ(0, rend_cache_lookup_v2_desc_as_service(sid.c_str(), &e));
    EXPECT_EQ(text, e->desc);
    // With equal times the new text wins here, while the client cache keeps the one it has.
    const std::string same_time = rend_test_descriptor(desc(7, now_value - 600, points(1)));
    EXPECT_EQ(0, rend_cache_store_v2_desc_as_service(same_time.c_str()));
    ASSERT_EQ(0, rend_cache_lookup_v2_desc_as_service(sid.c_str(), &e));
    EXPECT_EQ(same_time, e->desc);
    EXPECT_EQ(cost(same_time), rend_cache_get_total_allocation());

    EXPECT_EQ(-1, rend_cache_store_v2_desc_as_service("rendezvous-service-descriptor x\n"));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_REND, "Could not parse descriptor."));
    EXPECT_EQ(-22, rend_cache_lookup_v2_desc_as_service("not an id", &e));
    // e held a valid entry before, so the refused look-up has cleared it.
    EXPECT_EQ(nullptr, e);
}

/* ---- The byte counter ---- */

TEST_F(RendCache, CounterSaturatesAndWarnsOnce)
{
    log_capture cap;
    rend_cache_increment_allocation(10);
    // 10 + (SIZE_MAX - 5) would wrap around to 4; the total is held at SIZE_MAX instead.
    rend_cache_increment_allocation(SIZE_MAX - 5);
    EXPECT_EQ(SIZE_MAX, rend_cache_get_total_allocation());
    rend_cache_increment_allocation(1);
    EXPECT_EQ(SIZE_MAX, rend_cache_get_total_allocation());
    // Counts down from the held value, so SIZE_MAX - (SIZE_MAX - 3) leaves 3.
    rend_cache_decrement_allocation(SIZE_MAX - 3);
    EXPECT_EQ(3u, rend_cache_get_total_allocation());
    // Taking 4 from 3 would wrap to a huge total; it stops at 0.
    rend_cache_decrement_allocation(4);
    EXPECT_EQ(0u, rend_cache_get_total_allocation());
    rend_cache_decrement_allocation(4);
    // Two additions overflowed and two subtractions went below zero, yet each kind is logged only
    // once. The total is back at 0 by now, as the fixture's final check needs.
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_BUG, "Overflow in rend_cache_increment_allocation"));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_BUG, "Underflow in rend_cache_decrement_allocation"));
}

} // namespace
