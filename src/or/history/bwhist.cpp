#define BWHIST_PRIVATE
#include "or/history/bwhist.h"

#include <algorithm>
#include <climits>
#include <string>

#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/config/statefile.h"
#include "or/history/rephist.h"

/* Relayed traffic, and the directory server's traffic. */
static bw_array_t *read_array = nullptr;
static bw_array_t *write_array = nullptr;
static bw_array_t *dir_read_array = nullptr;
static bw_array_t *dir_write_array = nullptr;

/* Interval of an empty group, as a client writes it. */
static constexpr int BWHIST_EMPTY_INTERVAL = 900;

bw_array_t *bw_array_new(void)
{
    auto *b = static_cast<bw_array_t *>(mox_malloc_zero(sizeof(bw_array_t)));
    rephist_total_alloc += sizeof(bw_array_t);
    b->cur_obs_time = rep_hist_now();
    b->next_period = b->cur_obs_time + NUM_SECS_BW_SUM_INTERVAL;
    return b;
}

void bw_array_free(bw_array_t *b)
{
    if (!b)
        return;
    rephist_total_alloc -= sizeof(bw_array_t);
    mox_free(b);
}

void bw_arrays_free_all(void)
{
    bw_array_free(read_array);
    bw_array_free(write_array);
    bw_array_free(dir_read_array);
    bw_array_free(dir_write_array);
    read_array = write_array = dir_read_array = dir_write_array = nullptr;
}

void bw_arrays_init(void)
{
    bw_arrays_free_all();
    read_array = bw_array_new();
    write_array = bw_array_new();
    dir_read_array = bw_array_new();
    dir_write_array = bw_array_new();
}

bw_array_t *bwhist_read_array(void)
{
    return read_array;
}
bw_array_t *bwhist_write_array(void)
{
    return write_array;
}
bw_array_t *bwhist_dir_read_array(void)
{
    return dir_read_array;
}
bw_array_t *bwhist_dir_write_array(void)
{
    return dir_write_array;
}

/* Closes the current period: its total and best ten-second sum move into the kept slots. */
static void commit_max(bw_array_t *b)
{
    b->totals[b->next_max_idx] = b->total_in_period;
    b->maxima[b->next_max_idx] = b->max_total;
    if (++b->next_max_idx == NUM_TOTALS)
        b->next_max_idx = 0;
    if (b->num_maxes_set < NUM_TOTALS)
        ++b->num_maxes_set;
    b->max_total = 0;
    b->total_in_period = 0;
    b->next_period += NUM_SECS_BW_SUM_INTERVAL;
}

/* Moves the ring on by one second. */
static void advance_obs(bw_array_t *b)
{
    const uint64_t total = b->total_obs + b->obs[b->cur_obs_idx];
    if (total > b->max_total)
        b->max_total = total;
    int nextidx = b->cur_obs_idx + 1;
    if (nextidx == NUM_SECS_ROLLING_MEASURE)
        nextidx = 0;
    b->total_obs = total - b->obs[nextidx];
    b->obs[nextidx] = 0;
    b->cur_obs_idx = nextidx;
    if (++b->cur_obs_time >= b->next_period)
        commit_max(b);
}

void add_obs(bw_array_t *b, time_t when, uint64_t n)
{
    if (when < b->cur_obs_time)
        return;
    while (b->cur_obs_time < when) {
        if (b->total_obs == 0 && b->obs[b->cur_obs_idx] == 0) {
            /* An empty ring stays empty and cannot raise the maximum, so a quiet stretch (or a
             * clock jump) is crossed up to the next period end at once rather than second by
             * second. */
            const time_t target = std::min(when, b->next_period);
            const time_t steps = target - b->cur_obs_time;
            b->cur_obs_idx = (int)((b->cur_obs_idx + steps) % NUM_SECS_ROLLING_MEASURE);
            b->cur_obs_time = target;
            if (b->cur_obs_time >= b->next_period)
                commit_max(b);
            continue;
        }
        advance_obs(b);
    }
    b->obs[b->cur_obs_idx] += n;
    b->total_in_period += n;
}

/* Counts into b once start-up has made it. */
static void note_bytes(bw_array_t *b, size_t num_bytes, time_t when)
{
    if (b)
        add_obs(b, when, num_bytes);
}

void rep_hist_note_bytes_read(size_t num_bytes, time_t when)
{
    note_bytes(read_array, num_bytes, when);
}
void rep_hist_note_bytes_written(size_t num_bytes, time_t when)
{
    note_bytes(write_array, num_bytes, when);
}
void rep_hist_note_dir_bytes_read(size_t num_bytes, time_t when)
{
    note_bytes(dir_read_array, num_bytes, when);
}
void rep_hist_note_dir_bytes_written(size_t num_bytes, time_t when)
{
    note_bytes(dir_write_array, num_bytes, when);
}

/* The best ten-second sum over the finished periods kept. */
static uint64_t find_largest_max(const bw_array_t *b)
{
    uint64_t max = 0;
    for (uint64_t m : b->maxima)
        max = std::max(max, m);
    return max;
}

int rep_hist_bandwidth_assess(void)
{
    if (!read_array || !write_array)
        return 0;
    const uint64_t r = find_largest_max(read_array);
    const uint64_t w = find_largest_max(write_array);
    const uint64_t best = std::min(r, w) / NUM_SECS_ROLLING_MEASURE;
    return best > (uint64_t)INT_MAX ? INT_MAX : (int)best;
}

/* The slot of the oldest finished period kept. */
static int oldest_slot(const bw_array_t *b)
{
    return b->num_maxes_set < NUM_TOTALS ? 0 : b->next_max_idx;
}

static inline uint64_t round_down_to_kib(uint64_t v)
{
    return v & ~(uint64_t)0x3ff;
}

/* Appends one "*-history" line for b to out, when b has finished a period. */
static void append_bandwidth_line(std::string &out, const char *keyword, const bw_array_t *b)
{
    if (!b || b->num_maxes_set == 0)
        return;
    const uint64_t cap = get_options()->RelayBandwidthRate * NUM_SECS_BW_SUM_INTERVAL;
    char t[ISO_TIME_LEN + 1];
    format_iso_time(t, b->next_period - NUM_SECS_BW_SUM_INTERVAL);
    char head[128];
    mox_snprintf(head, sizeof(head), "%s %s (%d s) ", keyword, t, NUM_SECS_BW_SUM_INTERVAL);
    out += head;
    int i = oldest_slot(b);
    for (int n = 0; n < b->num_maxes_set; ++n) {
        uint64_t total = round_down_to_kib(b->totals[i]);
        if (cap && total > cap)
            total = cap;
        if (n)
            out += ',';
        out += std::to_string(total);
        i = (i + 1) % NUM_TOTALS;
    }
    out += '\n';
}

char *rep_hist_get_bandwidth_lines(void)
{
    std::string out;
    append_bandwidth_line(out, "write-history", write_array);
    append_bandwidth_line(out, "read-history", read_array);
    append_bandwidth_line(out, "dirreq-write-history", dir_write_array);
    append_bandwidth_line(out, "dirreq-read-history", dir_read_array);
    return mox_strdup(out.c_str());
}

/* The rows of one BWHistory group in the state record. */
struct bwhist_group_t {
    const char *name;
    bw_array_t *b;
    smartlist_t **values;
    smartlist_t **maxima;
    time_t *ends;
    int *interval;
};

/* The four groups in the order they are written and read. */
static void bwhist_groups(or_state_t *state, bwhist_group_t out[4])
{
    out[0] = {"Write", write_array, &state->BWHistoryWriteValues, &state->BWHistoryWriteMaxima,
              &state->BWHistoryWriteEnds, &state->BWHistoryWriteInterval};
    out[1] = {"Read", read_array, &state->BWHistoryReadValues, &state->BWHistoryReadMaxima,
              &state->BWHistoryReadEnds, &state->BWHistoryReadInterval};
    out[2] = {"DirWrite", dir_write_array, &state->BWHistoryDirWriteValues,
              &state->BWHistoryDirWriteMaxima, &state->BWHistoryDirWriteEnds,
              &state->BWHistoryDirWriteInterval};
    out[3] = {"DirRead", dir_read_array, &state->BWHistoryDirReadValues,
              &state->BWHistoryDirReadMaxima, &state->BWHistoryDirReadEnds,
              &state->BWHistoryDirReadInterval};
}

static void free_value_list(smartlist_t **sl)
{
    if (*sl) {
        SMARTLIST_FOREACH(*sl, char *, cp, mox_free(cp));
        smartlist_free(*sl);
    }
    *sl = smartlist_new();
}

/* Writes one group: the finished periods from the oldest, then the current one. */
static void rep_hist_update_bwhist_state_section(or_state_t *state, const bwhist_group_t &g)
{
    free_value_list(g.values);
    free_value_list(g.maxima);
    const or_options_t *options = get_options();
    if (!server_mode(options)) {
        if (*g.ends || *g.interval != BWHIST_EMPTY_INTERVAL)
            or_state_mark_dirty(state, rep_hist_now() + (options->AvoidDiskWrites ? 3600 : 600));
        *g.ends = 0;
        *g.interval = BWHIST_EMPTY_INTERVAL;
        return;
    }
    const bw_array_t *b = g.b;
    *g.ends = b->next_period;
    *g.interval = NUM_SECS_BW_SUM_INTERVAL;
    int i = oldest_slot(b);
    for (int n = 0; n < b->num_maxes_set; ++n) {
        smartlist_add_asprintf(*g.values, "%llu",
                               (unsigned long long)round_down_to_kib(b->totals[i]));
        smartlist_add_asprintf(
            *g.maxima, "%llu",
            (unsigned long long)round_down_to_kib(b->maxima[i] / NUM_SECS_ROLLING_MEASURE));
        i = (i + 1) % NUM_TOTALS;
    }
    smartlist_add_asprintf(*g.values, "%llu",
                           (unsigned long long)round_down_to_kib(b->total_in_period));
    smartlist_add_asprintf(
        *g.maxima, "%llu",
        (unsigned long long)round_down_to_kib(b->max_total / NUM_SECS_ROLLING_MEASURE));
}

void rep_hist_update_state(or_state_t *state)
{
    bwhist_group_t groups[4];
    bwhist_groups(state, groups);
    for (const bwhist_group_t &g : groups)
        rep_hist_update_bwhist_state_section(state, g);
    if (server_mode(get_options()))
        or_state_mark_dirty(state, rep_hist_now() + 2 * 60 * 60);
}

/* Values whose stretch ended this long before now cannot reach the kept periods; they are only
 * parsed, so that a damaged file with a huge interval or list cannot make the loader count
 * years of seconds. */
static constexpr time_t BWHIST_SPREAD_HORIZON = (NUM_TOTALS + 3) * (time_t)NUM_SECS_BW_SUM_INTERVAL;

/* Parses one stored number; a failure is logged with `what` and leaves 0. */
static uint64_t parse_stored_number(const char *cp, const char *what, uint64_t max, int *failed)
{
    int ok = 0;
    const uint64_t v = mox_parse_uint64(cp, 10, 0, max, &ok, nullptr);
    if (!ok) {
        log_notice(LD_HIST, "Could not parse %s '%s' into a number.'", what, cp);
        *failed = 1;
    }
    return v;
}

/* Spreads value evenly over the seconds from *start to the earlier of now and *start +
 * interval, then moves *start there. */
static void spread_value(bw_array_t *b, time_t *start, time_t now, int interval, uint64_t v,
                         uint64_t mv)
{
    const time_t cur_end = std::min(now, *start + (time_t)interval);
    if (cur_end < now - BWHIST_SPREAD_HORIZON) {
        *start = cur_end;
        return;
    }
    const uint64_t per_sec = v / (uint64_t)(cur_end - *start);
    for (time_t t = *start; t < cur_end; ++t)
        add_obs(b, t, per_sec);
    b->max_total = mv;
    *start = cur_end;
}

/* Loads one group into its history. 0 (also when there is nothing usable) or -1 when a number
 * did not parse. */
static int rep_hist_load_bwhist_state_section(const bwhist_group_t &g, time_t now)
{
    bw_array_t *b = g.b;
    const smartlist_t *values = *g.values;
    const smartlist_t *maxima = *g.maxima;
    const bool have_maxima =
        values && maxima && smartlist_len(values) == smartlist_len(maxima);
    if (!values || smartlist_len(values) == 0 || *g.ends < now - BWHIST_MAX_STATE_AGE)
        return 0;
    const int interval = *g.interval;
    if (interval <= 0) {
        /* Nothing can be spread over a period of no seconds; the group is dropped. */
        log_warn(LD_HIST, "BWHistory%sInterval is %d; dropping that bandwidth history.", g.name,
                 interval);
        return 0;
    }
    time_t start = *g.ends - (time_t)interval * smartlist_len(values);
    if (start > now)
        return 0;
    b->cur_obs_time = start;
    b->next_period = start + NUM_SECS_BW_SUM_INTERVAL;

    int failed = 0;
    SMARTLIST_FOREACH_BEGIN(values, const char *, cp)
    {
        const uint64_t v = parse_stored_number(cp, "value", UINT64_MAX, &failed);
        uint64_t mv;
        if (have_maxima)
            mv = NUM_SECS_ROLLING_MEASURE *
                 parse_stored_number(static_cast<const char *>(smartlist_get(maxima, cp_sl_idx)),
                                     "maximum", UINT64_MAX / NUM_SECS_ROLLING_MEASURE, &failed);
        else
            mv = NUM_SECS_ROLLING_MEASURE * (v / (uint64_t)interval);
        if (start < now)
            spread_value(b, &start, now, interval, v, mv);
    }
    SMARTLIST_FOREACH_END(cp);

    for (uint64_t &o : b->obs)
        o = 0;
    b->total_obs = 0;
    return failed ? -1 : 0;
}

int rep_hist_load_state(or_state_t *state, char **err)
{
    *err = nullptr;
    if (!read_array || !write_array || !dir_read_array || !dir_write_array)
        bw_arrays_init(); /* a state loaded before start-up made the histories */
    bwhist_group_t groups[4];
    bwhist_groups(state, groups);
    const time_t now = rep_hist_now();
    int r = 0;
    for (const bwhist_group_t &g : groups)
        if (rep_hist_load_bwhist_state_section(g, now) < 0)
            r = -1;
    if (r < 0) {
        *err = mox_strdup("Parsing of bandwidth history values failed");
        bw_arrays_init();
    }
    return r;
}
