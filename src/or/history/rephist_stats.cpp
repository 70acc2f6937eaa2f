/*
 * Gathers a relay's usage statistics: traffic by exit port, cell queues, served descriptors, the
 * direction of connection traffic and onion-service activity. Each kind has file-level counters
 * and a start time, where 0 means the kind is off. Once a full interval has passed, its write
 * function formats the counters as text, restarts them and stores the text in the "stats" folder
 * of the data directory. Four kinds do this through stats_write, while served descriptors have
 * their own writer, which appends to its file. The state is plain static data without locks, so
 * calls must not run at the same time on several threads.
 */
#define REPHIST_PRIVATE
#include "or/history/rephist_stats.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/ht.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/or_options_st.h"
#include "or/history/history_hooks.h"

// The value is read anew on each call, so the writers see a change of environment or options at
// their next check. Whatever is not accepted falls back to the default, so the result is at least
// 1.
time_t rep_hist_stats_interval(void)
{
    // One flag serves both warnings below: after either has been logged, neither is logged again
    // in this process.
    static bool warned = false;
    const char *v = getenv(MOX_TESTING_STATS_INTERVAL_ENV);
    if (!v || !*v)
        return STATS_INTERVAL_DEFAULT;
    const or_options_t *options = get_options();
    if (!options || !options->TestingMoxNetwork) {
        if (!warned)
            log_warn(LD_CONFIG,
                     "Ignoring %s: it is only read on a testing network (TestingMoxNetwork).",
                     MOX_TESTING_STATS_INTERVAL_ENV);
        warned = true;
        return STATS_INTERVAL_DEFAULT;
    }
    char *end = nullptr;
    // strtol reports overflow only through errno and leaves it alone on success, so an old value
    // has to be cleared first.
    errno = 0;
    const long secs = strtol(v, &end, 10);
    // The whole string must be a number: "60" gives 60, while "60s" fails because end stops at the
    // "s". An empty string was already turned away above.
    if (errno || *end || secs < 1 || secs > STATS_INTERVAL_DEFAULT) {
        if (!warned)
            log_warn(LD_CONFIG, "Ignoring %s=%s: not a number of seconds from 1 to %ld.",
                     MOX_TESTING_STATS_INTERVAL_ENV, escaped(v), (long)STATS_INTERVAL_DEFAULT);
        warned = true;
        return STATS_INTERVAL_DEFAULT;
    }
    return (time_t)secs;
}

// Returns a new string that the caller frees, or null when formatting fails; stats_write skips the
// file on null.
char *rep_hist_stats_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    if (mox_vasprintf(&out, fmt, ap) < 0)
        out = nullptr;
    va_end(ap);
    return out;
}

// The seconds in brackets are the time really covered, not the nominal interval. A block that
// started at 1000 and is written at 90000 ends in "(89000 s)".
std::string rep_hist_stats_end_line(const char *keyword, time_t start, time_t now)
{
    char t[ISO_TIME_LEN + 1];
    format_iso_time(t, now);
    char buf[128];
    mox_snprintf(buf, sizeof(buf), "%s %s (%d s)", keyword, t, (int)(now - start));
    return buf;
}

// Returns -1 without trying the file when the folder cannot be made; otherwise the result is that
// of the write.
int rep_hist_write_stats_block(const char *fname, const char *text, const char *descr)
{
    if (check_or_create_data_subdir("stats") < 0)
        return -1;
    return write_to_data_subdir("stats", fname, text, descr);
}

/* The shared rule of the writers: 0 when off; the end of the interval while it runs; else the
 * block is made, the interval restarts at now, the file is written, and the next end is now
 * plus an interval. */
static time_t stats_write(time_t now, const time_t *start, char *(*format)(time_t now),
                          void (*restart)(time_t now), const char *fname, const char *descr)
{
    if (!*start)
        return 0;
    // With a start of 1000 and an interval of 86400, a call at 50000 returns 87400. A call at
    // 90000 writes the block and returns 176400, so a late write moves all later ends along with
    // it.
    const time_t interval = rep_hist_stats_interval();
    if (*start + interval > now)
        return *start + interval;
    // The text must be made before the restart, which clears the counters and overwrites the start
    // time that the end line needs. The restart does not wait for the result of the write, so a
    // block that cannot be stored is not tried again.
    char *text = format(now);
    restart(now);
    if (text)
        (void)rep_hist_write_stats_block(fname, text, descr);
    mox_free(text);
    return now + interval;
}

/* ---- Exit ports ---- */

static time_t start_of_exit_stats_interval = 0;
// Three arrays indexed by port, allocated together and freed together. The note functions test
// only the start time before indexing them, so it may be non-zero only while the arrays exist.
static uint64_t *exit_bytes_read = nullptr;
static uint64_t *exit_bytes_written = nullptr;
static uint32_t *exit_streams = nullptr;
// One slot for each uint16_t value, so a port passed to the note functions needs no range check.
static constexpr size_t EXIT_STATS_NUM_PORTS = 65536;
/* The ports listed by name; the rest are summed as "other". */
static constexpr int EXIT_STATS_TOP_N_PORTS = 10;
static constexpr uint64_t EXIT_STATS_ROUND_UP_BYTES = 1024;
static constexpr uint32_t EXIT_STATS_ROUND_UP_STREAMS = 4;

// Frees what an earlier call allocated, so calling it again neither leaks nor keeps old counts.
void rep_hist_exit_stats_init(time_t now)
{
    rep_hist_exit_stats_term();
    exit_bytes_read = static_cast<uint64_t *>(mox_calloc(EXIT_STATS_NUM_PORTS, sizeof(uint64_t)));
    exit_bytes_written =
        static_cast<uint64_t *>(mox_calloc(EXIT_STATS_NUM_PORTS, sizeof(uint64_t)));
    exit_streams = static_cast<uint32_t *>(mox_calloc(EXIT_STATS_NUM_PORTS, sizeof(uint32_t)));
    start_of_exit_stats_interval = now;
}

// Needs the arrays to exist. stats_write ensures this by returning early while the start time is
// 0.
static void rep_hist_reset_exit_stats(time_t now)
{
    memset(exit_bytes_read, 0, EXIT_STATS_NUM_PORTS * sizeof(uint64_t));
    memset(exit_bytes_written, 0, EXIT_STATS_NUM_PORTS * sizeof(uint64_t));
    memset(exit_streams, 0, EXIT_STATS_NUM_PORTS * sizeof(uint32_t));
    start_of_exit_stats_interval = now;
}

// Also clears the start time, which makes the note functions return before they touch the freed
// arrays.
void rep_hist_exit_stats_term(void)
{
    start_of_exit_stats_interval = 0;
    mox_free(exit_bytes_read);
    mox_free(exit_bytes_written);
    mox_free(exit_streams);
    exit_bytes_read = exit_bytes_written = nullptr;
    exit_streams = nullptr;
}

/* The ten busiest ports (read plus written), in port order; a port displaces the least busy
 * held one only when strictly busier. */
static std::vector<int> exit_stats_top_ports(void)
{
    // top and totals run in parallel: totals[i] belongs to top[i], so both must change together.
    // Only top is sorted at the end, after which the pairing no longer holds and totals is not
    // used again.
    std::vector<int> top;
    std::vector<uint64_t> totals;
    for (int port = 1; port < (int)EXIT_STATS_NUM_PORTS; ++port) {
        const uint64_t total = exit_bytes_read[port] + exit_bytes_written[port];
        if (!total)
            continue;
        if ((int)top.size() < EXIT_STATS_TOP_N_PORTS) {
            top.push_back(port);
            totals.push_back(total);
            continue;
        }
        // With ten ports held, the least busy one is searched for again each time, because the
        // previous replacement may have changed which one that is. If the smallest held total is
        // 500, a port with 500 is passed over and one with 501 takes its place.
        size_t smallest = 0;
        for (size_t i = 1; i < totals.size(); ++i)
            if (totals[i] < totals[smallest])
                smallest = i;
        if (total > totals[smallest]) {
            top[smallest] = port;
            totals[smallest] = total;
        }
    }
    std::sort(top.begin(), top.end());
    return top;
}

// Adds "key=value", with a comma in front unless the list is still empty, so the first item needs
// no special case in the callers.
static void append_item(std::string *list, const char *key, unsigned long long value)
{
    if (!list->empty())
        *list += ",";
    *list += key;
    *list += "=";
    *list += std::to_string(value);
}

// Rounds up to whole KiB: 1 byte gives 1, 1024 bytes give 1 and 1025 bytes give 2.
static uint64_t round_kib(uint64_t bytes)
{
    return round_uint64_to_next_multiple_of(bytes, EXIT_STATS_ROUND_UP_BYTES) /
           EXIT_STATS_ROUND_UP_BYTES;
}

// Only reads the counters; clearing them is left to the reset function. Returns null when the
// statistics are off, otherwise a string that the caller frees.
char *rep_hist_format_exit_stats(time_t now)
{
    if (!start_of_exit_stats_interval)
        return nullptr;
    mox_assert(now >= start_of_exit_stats_interval);
    uint64_t other_read = 0, other_written = 0;
    uint32_t other_streams = 0;
    // The "other" sums start out as the totals of all ports from 1 up, and each listed port is
    // then subtracted. Port 0 is left out here just as in exit_stats_top_ports, so a subtraction
    // cannot go below zero.
    for (size_t port = 1; port < EXIT_STATS_NUM_PORTS; ++port) {
        other_read += exit_bytes_read[port];
        other_written += exit_bytes_written[port];
        other_streams += exit_streams[port];
    }
    std::string written, read, streams;
    for (int port : exit_stats_top_ports()) {
        const std::string p = std::to_string(port);
        // A listed port appears only in the lists where it has a count, so a port that was only
        // read from is missing from the written list. The exact count is subtracted, not the
        // rounded one, which keeps rounding errors out of "other".
        if (exit_bytes_written[port]) {
            append_item(&written, p.c_str(), round_kib(exit_bytes_written[port]));
            other_written -= exit_bytes_written[port];
        }
        if (exit_bytes_read[port]) {
            append_item(&read, p.c_str(), round_kib(exit_bytes_read[port]));
            other_read -= exit_bytes_read[port];
        }
        // Ports are chosen by bytes alone, so streams of a port that carried no bytes end up in
        // "other". Stream counts are rounded up to a multiple of 4: 5 becomes 8.
        if (exit_streams[port]) {
            append_item(
                &streams, p.c_str(),
                round_uint32_to_next_multiple_of(exit_streams[port], EXIT_STATS_ROUND_UP_STREAMS));
            other_streams -= exit_streams[port];
        }
    }
    append_item(&written, "other", round_kib(other_written));
    append_item(&read, "other", round_kib(other_read));
    append_item(&streams, "other",
                round_uint32_to_next_multiple_of(other_streams, EXIT_STATS_ROUND_UP_STREAMS));
    return rep_hist_stats_printf(
        "%s\nexit-kibibytes-written %s\nexit-kibibytes-read %s\nexit-streams-opened %s\n",
        rep_hist_stats_end_line("exit-stats-end", start_of_exit_stats_interval, now).c_str(),
        written.c_str(), read.c_str(), streams.c_str());
}

time_t rep_hist_exit_stats_write(time_t now)
{
    // Repeats the test of stats_write so that the message is logged only when a block is really
    // due.
    if (start_of_exit_stats_interval &&
        start_of_exit_stats_interval + rep_hist_stats_interval() <= now)
        log_info(LD_HIST, "Writing exit port statistics to disk.");
    return stats_write(now, &start_of_exit_stats_interval, rep_hist_format_exit_stats,
                       rep_hist_reset_exit_stats, "exit-stats", "exit port statistics");
}

void rep_hist_note_exit_bytes(uint16_t port, size_t num_written, size_t num_read)
{
    if (!start_of_exit_stats_interval)
        return;
    exit_bytes_written[port] += num_written;
    exit_bytes_read[port] += num_read;
    log_debug(LD_HIST,
              "Written %lu bytes and read %lu bytes to/from an exit connection to port %d.",
              (unsigned long)num_written, (unsigned long)num_read, port);
}

void rep_hist_note_exit_stream_opened(uint16_t port)
{
    if (!start_of_exit_stats_interval)
        return;
    ++exit_streams[port];
    log_debug(LD_HIST, "Opened exit stream to port %d", port);
}

/* ---- Cell queues ---- */

namespace
{
// One circuit's share of an interval: its mean queue length, the mean wait of a cell, and the
// number of cells that the sorting into deciles goes by.
struct circ_buffer_stats_t {
    double mean_num_cells_in_queue;
    double mean_time_cells_in_queue;
    uint32_t processed_cells;
};
} // namespace

static time_t start_of_buffer_stats_interval = 0;
static std::vector<circ_buffer_stats_t> *circuits_for_buffer_stats = nullptr;
static constexpr int CELL_STATS_DECILES = 10;

// Reuses an existing vector but empties it, so this serves both as the first start and as the
// restart after a write.
void rep_hist_buffer_stats_init(time_t now)
{
    if (!circuits_for_buffer_stats)
        circuits_for_buffer_stats = new std::vector<circ_buffer_stats_t>();
    circuits_for_buffer_stats->clear();
    start_of_buffer_stats_interval = now;
}

static void rep_hist_reset_buffer_stats(time_t now)
{
    rep_hist_buffer_stats_init(now);
}

void rep_hist_buffer_stats_term(void)
{
    delete circuits_for_buffer_stats;
    circuits_for_buffer_stats = nullptr;
    start_of_buffer_stats_interval = 0;
}

// Makes the vector on demand, so records can be added before the init function has run; that
// function then discards them.
void rep_hist_add_buffer_stats(double mean_num_cells_in_queue, double mean_time_cells_in_queue,
                               uint32_t processed_cells)
{
    if (!circuits_for_buffer_stats)
        circuits_for_buffer_stats = new std::vector<circ_buffer_stats_t>();
    circuits_for_buffer_stats->push_back(
        {mean_num_cells_in_queue, mean_time_cells_in_queue, processed_cells});
}

// Turns a circuit's running counters into one record and sets them to zero, so a later call for
// the same circuit counts only what came after this one.
void rep_hist_buffer_stats_add_circ(circuit_t *circ, time_t end_of_interval)
{
    /* Only relayed circuits have cell queues to count. */
    if (circ->purpose > CIRCUIT_PURPOSE_OR_MAX_)
        return;
    // The cast is valid only because of the purpose check above, which lets through circuits of
    // the relayed kind alone.
    or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
    if (!orcirc->processed_cells)
        return;
    // A circuit older than the interval is counted from the interval's start, a younger one from
    // its own creation, so the mean is taken over the time it could have held cells.
    const time_t start =
        std::max<time_t>(start_of_buffer_stats_interval, (time_t)circ->timestamp_created.tv_sec);
    const time_t covered = end_of_interval - start;
    if (covered <= 0)
        return;
    const uint32_t processed = orcirc->processed_cells;
    const double waiting = (double)orcirc->total_cell_waiting_time;
    // The counters are cleared even when the statistics are off, so cells from before a later
    // start do not enter its first interval.
    orcirc->processed_cells = 0;
    orcirc->total_cell_waiting_time = 0;
    if (!start_of_buffer_stats_interval)
        return;
    // For example, a waiting time of 400000 over 100 covered seconds with 50 cells gives a mean
    // queue of 400000 / 100 / 1000 / 2 = 2 and a mean wait of 400000 / 50 = 8000.
    rep_hist_add_buffer_stats(waiting / (double)covered / 1000.0 / 2.0, waiting / processed,
                              processed);
}

char *rep_hist_format_buffer_stats(time_t now)
{
    if (!start_of_buffer_stats_interval)
        return nullptr;
    mox_assert(now >= start_of_buffer_stats_interval);
    // Works on a copy, so sorting leaves the order of the stored records alone.
    std::vector<circ_buffer_stats_t> recs =
        circuits_for_buffer_stats ? *circuits_for_buffer_stats : std::vector<circ_buffer_stats_t>();
    // The busiest circuits come first, which makes decile 0 the busiest tenth. The stable sort
    // keeps circuits with equal counts in the order they were added.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const circ_buffer_stats_t &a, const circ_buffer_stats_t &b) {
                         return a.processed_cells > b.processed_cells;
                     });
    const int n = (int)recs.size();
    uint64_t processed[CELL_STATS_DECILES] = {0};
    double queued[CELL_STATS_DECILES] = {0}, time_in_queue[CELL_STATS_DECILES] = {0};
    int count[CELL_STATS_DECILES] = {0};
    for (int i = 0; i < n; ++i) {
        // Spreads the circuits evenly by rank. With n = 25, ranks 0 to 2 fall in decile 0 and rank
        // 3 in decile 1 (30 / 25). With n = 3 only deciles 0, 3 and 6 get a circuit; the empty
        // ones are printed as 0. With n = 0 the loop does not run, so nothing is divided by zero.
        const int d = i * CELL_STATS_DECILES / n;
        processed[d] += recs[(size_t)i].processed_cells;
        queued[d] += recs[(size_t)i].mean_num_cells_in_queue;
        time_in_queue[d] += recs[(size_t)i].mean_time_cells_in_queue;
        ++count[d];
    }
    std::string p, q, t;
    for (int d = 0; d < CELL_STATS_DECILES; ++d) {
        char buf[64];
        const char *sep = d ? "," : "";
        mox_snprintf(buf, sizeof(buf), "%s%llu", sep,
                     count[d] ? (unsigned long long)(processed[d] / (uint64_t)count[d]) : 0ULL);
        p += buf;
        mox_snprintf(buf, sizeof(buf), "%s%.2f", sep, count[d] ? queued[d] / count[d] : 0.0);
        q += buf;
        mox_snprintf(buf, sizeof(buf), "%s%.0f", sep, count[d] ? time_in_queue[d] / count[d] : 0.0);
        t += buf;
    }
    // The circuits per decile are rounded up: 25 circuits give (25 + 9) / 10 = 3.
    return rep_hist_stats_printf(
        "%s\ncell-processed-cells %s\ncell-queued-cells %s\ncell-time-in-queue "
        "%s\ncell-circuits-per-decile %d\n",
        rep_hist_stats_end_line("cell-stats-end", start_of_buffer_stats_interval, now).c_str(),
        p.c_str(), q.c_str(), t.c_str(), (n + CELL_STATS_DECILES - 1) / CELL_STATS_DECILES);
}

time_t rep_hist_buffer_stats_write(time_t now)
{
    smartlist_t *circs = history_circuit_list();
    // Must be the same condition under which stats_write makes a block. Otherwise open circuits
    // would be split into several records in the middle of an interval.
    if (circs && start_of_buffer_stats_interval &&
        start_of_buffer_stats_interval + rep_hist_stats_interval() <= now) {
        /* Circuits still open count up to now; their counters restart with the interval. */
        SMARTLIST_FOREACH(circs, circuit_t *, circ, rep_hist_buffer_stats_add_circ(circ, now));
    }
    return stats_write(now, &start_of_buffer_stats_interval, rep_hist_format_buffer_stats,
                       rep_hist_reset_buffer_stats, "buffer-stats", "buffer statistics");
}

/* ---- Served descriptors ---- */

static time_t start_of_served_descs_stats_interval = 0;
// Maps a descriptor's digest to its download count. The count is stored in the pointer value
// itself, so entries own no memory and the map is freed without a free function for them.
static digestmap_t *served_descs = nullptr;
static unsigned long total_descriptor_downloads = 0;

// Refuses to start over while a table exists, so existing counts survive a second call. A restart
// therefore has to go through rep_hist_desc_stats_term first.
void rep_hist_desc_stats_init(time_t now)
{
    if (served_descs) {
        log_warn(LD_BUG, "Called rep_hist_desc_stats_init() when desc stats were already "
                         "initialized. This is probably harmless.");
        return;
    }
    served_descs = digestmap_new();
    total_descriptor_downloads = 0;
    start_of_served_descs_stats_interval = now;
}

void rep_hist_desc_stats_term(void)
{
    digestmap_free(served_descs, nullptr);
    served_descs = nullptr;
    total_descriptor_downloads = 0;
    start_of_served_descs_stats_interval = 0;
}

void rep_hist_note_desc_served(const char *desc)
{
    if (!served_descs)
        return;
    // A digest not yet in the map gives null, which reads as 0, so the first download stores 1.
    // The count stops at INT32_MAX because it is later read as an int; the total goes on counting.
    const intptr_t count = (intptr_t)digestmap_get(served_descs, desc);
    if (count != INT32_MAX)
        digestmap_set(served_descs, desc, (void *)(count + 1));
    ++total_descriptor_downloads;
}

char *rep_hist_format_desc_stats(time_t now)
{
    if (!start_of_served_descs_stats_interval)
        return nullptr;
    const int n = served_descs ? digestmap_size(served_descs) : 0;
    std::vector<int> counts;
    counts.reserve((size_t)n);
    if (served_descs) {
        DIGESTMAP_FOREACH(served_descs, key, void *, val)
        {
            (void)key;
            counts.push_back((int)(intptr_t)val);
        }
        DIGESTMAP_FOREACH_END;
    }
    int max = 0, q3 = 0, md = 0, q1 = 0, min = 0;
    if (n) {
        // The ranks count from 0 in ascending order. For n = 8 they are 7 for the maximum, 5 for
        // q3, 3 for the median, 1 for q1 and 0 for the minimum. With no descriptors all five stay
        // 0.
        max = find_nth_int(counts.data(), n, n - 1);
        q3 = find_nth_int(counts.data(), n, (3 * n - 1) / 4);
        md = find_nth_int(counts.data(), n, (n - 1) / 2);
        q1 = find_nth_int(counts.data(), n, (n - 1) / 4);
        min = find_nth_int(counts.data(), n, 0);
    }
    return rep_hist_stats_printf(
        "%s total=%lu unique=%u max=%d q3=%d md=%d q1=%d min=%d\n",
        rep_hist_stats_end_line("served-descs-stats-end", start_of_served_descs_stats_interval, now)
            .c_str(),
        total_descriptor_downloads, (unsigned)n, max, q3, md, q1, min);
}

time_t rep_hist_desc_stats_write(time_t now)
{
    if (!start_of_served_descs_stats_interval)
        return 0;
    const time_t interval = rep_hist_stats_interval();
    if (start_of_served_descs_stats_interval + interval > now)
        return start_of_served_descs_stats_interval + interval;
    /* Without the folder nothing is lost: the same interval is tried again shortly. */
    if (check_or_create_data_subdir("stats") < 0)
        return start_of_served_descs_stats_interval + interval;
    // Everything from here on ends the interval, even if the append fails: the failure is logged
    // and the counts are dropped.
    char *text = rep_hist_format_desc_stats(now);
    char *fname = options_get_datadir_fname2(get_options(), "stats", "served-desc-stats");
    if (!text || append_bytes_to_file(fname, text, strlen(text), 0) < 0)
        log_warn(LD_HIST, "Unable to write served descs statistics to disk!");
    mox_free(fname);
    mox_free(text);
    // The order matters: the init function returns at once while the old table exists, which would
    // leave the old counts and start time in place.
    rep_hist_desc_stats_term();
    rep_hist_desc_stats_init(now);
    return now + interval;
}

/* ---- Connection directions ---- */

namespace
{
// The bytes of one connection within the current slot. An entry lives until the slot is folded or
// the statistics are reset.
struct bidi_map_entry_t {
    HT_ENTRY(bidi_map_entry_t) node;
    uint64_t conn_id;
    uint32_t read;
    uint32_t written;
};

// Uses only the low 32 bits of the id. Ids that differ only above them share a hash and are told
// apart by bidi_map_ent_eq, which compares the full value.
unsigned bidi_map_ent_hash(const bidi_map_entry_t *e)
{
    return (unsigned)(uint32_t)e->conn_id;
}

int bidi_map_ent_eq(const bidi_map_entry_t *a, const bidi_map_entry_t *b)
{
    return a->conn_id == b->conn_id;
}

using bidimap_t =
    ht_table<bidi_map_entry_t, &bidi_map_entry_t::node, bidi_map_ent_hash, bidi_map_ent_eq>;
} // namespace

static time_t start_of_conn_stats_interval = 0;
static bidimap_t bidi_map = {nullptr, 0, 0, 0, -1};
// The end of the current slot; 0 means that none has begun, and the next noted call then sets it.
static time_t bidi_next_interval = 0;
static uint32_t below_threshold = 0, mostly_read = 0, mostly_written = 0, both_read_and_written = 0;
/* Connections are judged per ten-second slot; below the threshold a slot says nothing. */
static constexpr time_t BIDI_INTERVAL = 10;
// Bytes read and written together; a slot with exactly this many is already classified.
static constexpr uint64_t BIDI_THRESHOLD = 20480;
static constexpr uint64_t BIDI_FACTOR = 10;

// Returning 1 from the callback takes the entry out of the table, which must happen because its
// memory has just been freed.
static void bidi_map_free_all(void)
{
    bidi_map.foreach_fn(
        [](bidi_map_entry_t *e, void *) {
            mox_free(e);
            return 1;
        },
        nullptr);
}

// Connections of the unfinished slot are freed without being classified, so they enter neither the
// old block nor the next one.
static void rep_hist_reset_conn_stats(time_t now)
{
    start_of_conn_stats_interval = now;
    below_threshold = mostly_read = mostly_written = both_read_and_written = 0;
    bidi_map_free_all();
    bidi_map.clear();
    bidi_next_interval = 0;
}

void rep_hist_conn_stats_init(time_t now)
{
    rep_hist_reset_conn_stats(now);
}

void rep_hist_conn_stats_term(void)
{
    rep_hist_reset_conn_stats(0);
}

/* Classifies and removes every connection of the slot that just ended. */
static void bidi_fold_slot(void)
{
    bidi_map.foreach_fn(
        [](bidi_map_entry_t *e, void *) {
            // Widened to 64 bits so that neither the sum nor the product with the factor can
            // overflow. With 30000 read and 2000 written the slot is mostly read (30000 >= 20000);
            // with 4000 written it counts as both (30000 < 40000).
            const uint64_t r = e->read, w = e->written;
            if (r + w < BIDI_THRESHOLD)
                ++below_threshold;
            else if (r >= w * BIDI_FACTOR)
                ++mostly_read;
            else if (w >= r * BIDI_FACTOR)
                ++mostly_written;
            else
                ++both_read_and_written;
            mox_free(e);
            return 1;
        },
        nullptr);
}

// Stops at UINT32_MAX rather than wrapping, since a wrapped count could put a very busy connection
// below the threshold.
static uint32_t add_saturating_u32(uint32_t a, size_t b)
{
    const uint64_t s = (uint64_t)a + (uint64_t)b;
    return s > UINT32_MAX ? UINT32_MAX : (uint32_t)s;
}

// There is no timer behind the slots: a slot is folded by the first call at or after its end, even
// by one that reports no bytes. The fold must come before the new bytes are added, as these belong
// to the next slot.
void rep_hist_note_or_conn_bytes(uint64_t conn_id, size_t num_read, size_t num_written, time_t when)
{
    if (!start_of_conn_stats_interval)
        return;
    if (!bidi_next_interval)
        bidi_next_interval = when + BIDI_INTERVAL;
    if (when >= bidi_next_interval) {
        bidi_fold_slot();
        // Skips slots in which nothing was noted while keeping the ten-second grid. If the first
        // call came at 100, the slot ends at 110; a call at 137 moves the end to 140.
        while (when >= bidi_next_interval)
            bidi_next_interval += BIDI_INTERVAL;
        log_info(LD_GENERAL,
                 "%d below threshold, %d mostly read, %d mostly written, %d both read "
                 "and written.",
                 (int)below_threshold, (int)mostly_read, (int)mostly_written,
                 (int)both_read_and_written);
    }
    if (!num_read && !num_written)
        return;
    bidi_map_entry_t lookup;
    memset(&lookup, 0, sizeof(lookup));
    lookup.conn_id = conn_id;
    bidi_map_entry_t *e = bidi_map.find(&lookup);
    if (!e) {
        e = static_cast<bidi_map_entry_t *>(mox_malloc_zero(sizeof(bidi_map_entry_t)));
        e->conn_id = conn_id;
        bidi_map.insert(e);
    }
    e->read = add_saturating_u32(e->read, num_read);
    e->written = add_saturating_u32(e->written, num_written);
}

// The four numbers are, in order, slots below the threshold, mostly read, mostly written and both.
// One connection can add to them once for each slot in which it moved bytes.
char *rep_hist_format_conn_stats(time_t now)
{
    if (!start_of_conn_stats_interval)
        return nullptr;
    mox_assert(now >= start_of_conn_stats_interval);
    char t[ISO_TIME_LEN + 1];
    format_iso_time(t, now);
    return rep_hist_stats_printf("conn-bi-direct %s (%d s) %d,%d,%d,%d\n", t,
                                 (int)(now - start_of_conn_stats_interval), (int)below_threshold,
                                 (int)mostly_read, (int)mostly_written, (int)both_read_and_written);
}

time_t rep_hist_conn_stats_write(time_t now)
{
    return stats_write(now, &start_of_conn_stats_interval, rep_hist_format_conn_stats,
                       rep_hist_reset_conn_stats, "conn-stats", "connection statistics");
}

/* ---- Onion services ---- */

namespace
{
// The map is used as a set: its size is the number of distinct services, and the stored values
// carry no meaning.
struct hs_stats_t {
    uint64_t rp_relay_cells_seen;
    digestmap_t *onions_seen_this_period;
};
} // namespace

static time_t start_of_hs_stats_interval = 0;
static hs_stats_t *hs_stats = nullptr;
/* The noise hides any single service or circuit; the bins hide small differences. */
static constexpr int64_t REND_CELLS_BIN_SIZE = 1024;
// The spread of Laplace noise is delta_f / epsilon, here 2048 / 0.3 or about 6827 cells. A smaller
// epsilon means more noise. Both values are printed with the result, so readers can take them into
// account.
static constexpr double REND_CELLS_DELTA_F = 2048;
static constexpr double REND_CELLS_EPSILON = 0.3;
static constexpr int64_t ONIONS_SEEN_BIN_SIZE = 8;
static constexpr double ONIONS_SEEN_DELTA_F = 8;
static constexpr double ONIONS_SEEN_EPSILON = 0.3;

// Replaces the set with an empty one rather than leaving it null, because the functions that use
// it check only hs_stats.
static void hs_stats_clear(void)
{
    if (!hs_stats)
        return;
    hs_stats->rp_relay_cells_seen = 0;
    digestmap_free(hs_stats->onions_seen_this_period, nullptr);
    hs_stats->onions_seen_this_period = digestmap_new();
}

void rep_hist_hs_stats_init(time_t now)
{
    if (!hs_stats) {
        hs_stats = static_cast<hs_stats_t *>(mox_malloc_zero(sizeof(hs_stats_t)));
        hs_stats->onions_seen_this_period = digestmap_new();
    }
    start_of_hs_stats_interval = now;
}

static void rep_hist_reset_hs_stats(time_t now)
{
    hs_stats_clear();
    start_of_hs_stats_interval = now;
}

// The structure stays allocated with its counts cleared, and the start time of 0 turns off
// formatting and writing. rep_hist_stats_free_all releases the memory.
void rep_hist_hs_stats_term(void)
{
    rep_hist_reset_hs_stats(0);
}

void rep_hist_seen_new_rp_cell(void)
{
    if (hs_stats)
        ++hs_stats->rp_relay_cells_seen;
}

void rep_hist_stored_maybe_new_hs(const crypto_pk_t *pubkey)
{
    char digest[DIGEST_LEN];
    if (!hs_stats || !pubkey || crypto_pk_get_digest(pubkey, digest) < 0)
        return;
    // Storing the same digest again replaces the entry, so a service that is stored many times in
    // an interval counts once.
    digestmap_set(hs_stats->onions_seen_this_period, digest, (void *)(uintptr_t)1);
}

char *rep_hist_format_hs_stats(time_t now)
{
    if (!start_of_hs_stats_interval || !hs_stats)
        return nullptr;
    // The count is rounded up to its bin first and the noise is added afterwards, so the printed
    // number is usually not a multiple of the bin size. 1000 cells become 1024 before the noise.
    // The random value is drawn anew on each call, so formatting the same counters twice can give
    // different numbers.
    const int64_t cells =
        add_laplace_noise(round_int64_to_next_multiple_of((int64_t)hs_stats->rp_relay_cells_seen,
                                                          REND_CELLS_BIN_SIZE),
                          crypto_rand_double(), REND_CELLS_DELTA_F, REND_CELLS_EPSILON);
    const int64_t onions = add_laplace_noise(
        round_int64_to_next_multiple_of(digestmap_size(hs_stats->onions_seen_this_period),
                                        ONIONS_SEEN_BIN_SIZE),
        crypto_rand_double(), ONIONS_SEEN_DELTA_F, ONIONS_SEEN_EPSILON);
    return rep_hist_stats_printf(
        "%s\nhidserv-rend-relayed-cells %lld delta_f=%d epsilon=%.2f bin_size=%d\n"
        "hidserv-dir-onions-seen %lld delta_f=%d epsilon=%.2f bin_size=%d\n",
        rep_hist_stats_end_line("hidserv-stats-end", start_of_hs_stats_interval, now).c_str(),
        (long long)cells, (int)REND_CELLS_DELTA_F, REND_CELLS_EPSILON, (int)REND_CELLS_BIN_SIZE,
        (long long)onions, (int)ONIONS_SEEN_DELTA_F, ONIONS_SEEN_EPSILON,
        (int)ONIONS_SEEN_BIN_SIZE);
}

time_t rep_hist_hs_stats_write(time_t now)
{
    return stats_write(now, &start_of_hs_stats_interval, rep_hist_format_hs_stats,
                       rep_hist_reset_hs_stats, "hidserv-stats", "hidden service stats");
}

// The onion-service part is freed by hand because its term function keeps the structure. Pointers
// and start times are reset too, so the statistics can be started again afterwards.
void rep_hist_stats_free_all(void)
{
    rep_hist_exit_stats_term();
    rep_hist_buffer_stats_term();
    rep_hist_desc_stats_term();
    rep_hist_conn_stats_term();
    if (hs_stats) {
        digestmap_free(hs_stats->onions_seen_this_period, nullptr);
        mox_free(hs_stats);
        hs_stats = nullptr;
    }
    start_of_hs_stats_interval = 0;
}
