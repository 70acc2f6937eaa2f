/*
 * Builds an authority's vote object and reads the two operator files that feed it, measured
 * bandwidths and guard fractions. The vote generator first loads the bandwidth file into a cache
 * kept between votes, because the relay counts and performance thresholds worked out next depend
 * on it. It then makes one entry per eligible relay and reads the files' figures into those
 * entries by binary search, so the entry list has to stay sorted by identity digest. Options,
 * voting times and the authority's own record complete the object, which the caller owns.
 */
#define DIRSERV_VOTE_PRIVATE
#include "or/directory/dirserv_vote.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "common/binascii.h"
#include "common/compat.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/config_services.h"
#include "or/config/config_validate.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/directory/dirserv.h"
#include "or/directory/dirserv_flags.h"
#include "or/directory/dirvote.h"
#include "or/directory/dirvote_md.h"
#include "or/directory/dirvote_votes.h"
#include "or/mainloop/main_loop.h"
#include "or/mox_cert.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/versions.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/history/rephist.h"
#include "or/identity/router_self.h"
#include "or/identity/router_keys.h"

namespace {

/* A measurement older than this (after its file's timestamp) is no longer believed. */
constexpr time_t MAX_MEASUREMENT_AGE = 3 * 24 * 60 * 60;
/* A guard-fraction file older than this is refused. */
constexpr time_t MAX_GUARDFRACTION_FILE_AGE = 7 * 24 * 60 * 60;
/* The reading buffer of the measured-bandwidth file. */
constexpr size_t BW_FILE_LINE_BUF = 512;

/* One measured bandwidth that the authority believes. */
struct mbw_cache_entry_t {
    // Comes from the bw= token, which measured_bw_line_parse limits to 0 through INT32_MAX.
    long mbw_kb;
    // The time on the file's first line, not the time of reading, so reading an old file again
    // does not make its measurements younger.
    time_t as_of;
};

// Keyed by identity digest and owner of its entries. Null stands for an empty cache: it is created
// by the first measurement and goes back to null when cleared or when expiry removes the last
// entry.
digestmap_t *mbw_cache = nullptr;
// Set while the vote's entries are made, before the performance thresholds are computed.
int routers_with_measured_bw = 0;

/* Reads the first line of the measured-bandwidth file: 0 with *file_time, or -1 (logged). */
int read_bandwidth_file_time(FILE *fp, time_t *file_time)
{
    // Starts as an empty string so that the warning below has something valid to print when fgets
    // fails at once, as on an empty file.
    char line[BW_FILE_LINE_BUF] = "";
    // A missing newline means that the time did not fit the buffer or that the file ends in the
    // middle of it, so the digits may be cut short.
    if (!fgets(line, sizeof(line), fp) || !strlen(line) || line[strlen(line) - 1] != '\n') {
        log_warn(LD_CONFIG, "Long or truncated time in bandwidth file: %s", escaped(line));
        return -1;
    }
    line[strlen(line) - 1] = '\0';
    int ok = 0;
    const unsigned long t = mox_parse_ulong(line, 10, 0, ULONG_MAX, &ok, nullptr);
    if (!ok) {
        /* Escaped like the line before it: the scanner's line may end in a carriage return,
         * which would otherwise reach the log as it is. */
        log_warn(LD_CONFIG, "Non-integer time in bandwidth file: %s", escaped(line));
        return -1;
    }
    *file_time = (time_t)t;
    const time_t now = dirserv_vote_now();
    // The limit is 259200 seconds: a file of exactly that age is still read, one a second older is
    // refused before any of its lines is cached.
    if (now - *file_time > MAX_MEASUREMENT_AGE) {
        log_warn(LD_DIRSERV, "Bandwidth measurement file stale. Age: %u",
                 (unsigned)(now - *file_time));
        return -1;
    }
    return 0;
}

/* A parse problem of one measured-bandwidth line: logged, -1. */
int bad_bw_line(const char *what, const char *orig_line, char *line)
{
    // Logs orig_line because strtok_r has already cut up the working copy. That copy is freed
    // here, so the caller must return at once and not touch its tokens again.
    log_warn(LD_DIRSERV, "%s in bandwidth file line: %s", what, escaped(orig_line));
    mox_free(line);
    return -1;
}

/* Splits a guard-fraction value into at most three blank-separated fields. */
smartlist_t *split_guardfraction_value(const char *value)
{
    // The list and its strings belong to the caller, who releases both with free_fields.
    smartlist_t *fields = smartlist_new();
    smartlist_split_string(fields, value, " ", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 3);
    return fields;
}

// Pointers taken from the list with smartlist_get die here, so complaints that quote a field are
// formatted into their own string first.
void free_fields(smartlist_t *fields)
{
    SMARTLIST_FOREACH(fields, char *, f, mox_free(f));
    smartlist_free(fields);
}

/* Field i of fields as a count from 0 to INT_MAX into *out; otherwise a newly allocated
 * complaint named what. */
char *guardfraction_parse_count(const smartlist_t *fields, int i, const char *what, int *out)
{
    // Field i must exist; both callers' calls come after a check of the list's length.
    const char *text = static_cast<const char *>(smartlist_get(fields, i));
    int ok = 0;
    const long v = mox_parse_long(text, 10, 0, INT_MAX, &ok, nullptr);
    char *err = nullptr;
    if (!ok)
        mox_asprintf(&err, "unparseable %s '%s'", what, text);
    else
        *out = (int)v;
    // Null means success. On a complaint *out keeps its old value, and the caller owns the string.
    return err;
}

/* An "n-inputs" value: null with the counts set, or a newly allocated complaint. */
char *guardfraction_parse_n_inputs(const char *value, int *n_consensuses, int *n_days)
{
    smartlist_t *fields = split_guardfraction_value(value);
    char *err = nullptr;
    // Both numbers are parsed into locals, so the caller's counters change together or not at all:
    // "30 x" complains about days and leaves the consensus count alone too.
    int consensuses = 0, days = 0;
    // The chain stops at the first complaint, so at most one string is allocated and none is
    // overwritten and lost.
    if (smartlist_len(fields) < 2)
        mox_asprintf(&err, "incomplete line '%s'", value);
    else if (!(err = guardfraction_parse_count(fields, 0, "consensus", &consensuses)) &&
             !(err = guardfraction_parse_count(fields, 1, "days", &days))) {
        *n_consensuses = consensuses;
        *n_days = days;
    }
    free_fields(fields);
    return err;
}

/* A "guard-seen" value: null with its entry (if any) set and *applied said, or a complaint. */
char *guardfraction_parse_guard_seen(const char *value, smartlist_t *vote_routerstatuses,
                                     int *applied)
{
    smartlist_t *fields = split_guardfraction_value(value);
    char *err = nullptr;
    char digest[DIGEST_LEN];
    *applied = 0;
    // All three fields must be present, although just the first two, digest and percentage, are
    // used below.
    if (smartlist_len(fields) < 3) {
        mox_asprintf(&err, "bad line '%s'", value);
        free_fields(fields);
        return err;
    }
    const char *hex = static_cast<const char *>(smartlist_get(fields, 0));
    const char *pct_text = static_cast<const char *>(smartlist_get(fields, 1));
    int ok = 0;
    // The length is tested first because the decoder is told to read exactly HEX_DIGEST_LEN
    // characters from hex.
    if (strlen(hex) != HEX_DIGEST_LEN || base16_decode(digest, DIGEST_LEN, hex, HEX_DIGEST_LEN)) {
        mox_asprintf(&err, "bad digest '%s'", hex);
    } else {
        // Both ends are allowed: "0" and "100" pass, "101" becomes a complaint.
        const long pct = mox_parse_long(pct_text, 10, 0, 100, &ok, nullptr);
        if (!ok) {
            // Without a list the line is still fully checked, so a file can be validated with no
            // vote at hand.
            mox_asprintf(&err, "wrong percentage '%s'", pct_text);
        } else if (vote_routerstatuses) {
            // Binary search needs the list in identity order, which
            // dirserv_read_guardfraction_file sets up before the first line.
            auto *vrs = static_cast<vote_routerstatus_t *>(smartlist_bsearch(
                vote_routerstatuses, digest, compare_digest_to_vote_routerstatus_entry));
            // A guard that has no entry in this vote is no error: the line counts as parsed but
            // not as applied.
            if (vrs) {
                vrs->status.has_guardfraction = 1;
                vrs->status.guardfraction_percentage = (uint32_t)pct;
                *applied = 1;
            }
        }
    }
    free_fields(fields);
    return err;
}

/* The counters of one guard-fraction reading. */
struct guardfraction_counts_t {
    // parsed counts the well-formed guard-seen lines and becomes the reader's result; applied
    // counts those of them that found an entry, so it cannot exceed parsed. The other two are just
    // logged.
    int n_consensuses = 0, n_days = 0, parsed = 0, applied = 0;
};

/* One line of the guard-fraction file: 0, or -1 when the whole reading fails. */
int guardfraction_line(const config_line_t *line, int line_num, smartlist_t *vote_routerstatuses,
                       guardfraction_counts_t *counts)
{
    // Failures come in two grades. An unknown version, an unreadable date or an old file ends the
    // whole reading with -1, while a malformed n-inputs or guard-seen line, or an unknown keyword,
    // is logged and skipped with 0.
    char *err = nullptr;
    if (!strcmp(line->key, "guardfraction-file-version")) {
        int ok = 0;
        /* The whole int range, so that the warning names the version as written. */
        const long version = mox_parse_long(line->value, 10, INT_MIN, INT_MAX, &ok, nullptr);
        if (!ok || version != 1) {
            log_warn(LD_GENERAL, "Got unknown guardfraction version %d.", (int)version);
            return -1;
        }
    } else if (!strcmp(line->key, "written-at")) {
        time_t written_at = 0;
        if (parse_iso_time(line->value, &written_at) < 0) {
            log_warn(LD_GENERAL, "Guardfraction:%d: Bad date '%s'. Ignoring", line_num,
                     line->value);
            return -1;
        }
        // A file written exactly seven days ago still passes; one second more and it is refused.
        if (written_at < dirserv_vote_now() - MAX_GUARDFRACTION_FILE_AGE) {
            log_warn(LD_GENERAL, "Guardfraction:%d: was written very long ago '%s'", line_num,
                     line->value);
            return -1;
        }
    } else if (!strcmp(line->key, "n-inputs")) {
        // The complaint is left in err and logged at the end, where the line number is added.
        err = guardfraction_parse_n_inputs(line->value, &counts->n_consensuses, &counts->n_days);
    } else if (!strcmp(line->key, "guard-seen")) {
        int applied = 0;
        err = guardfraction_parse_guard_seen(line->value, vote_routerstatuses, &applied);
        // A malformed line raises neither counter.
        if (!err) {
            ++counts->parsed;
            counts->applied += applied;
        }
    } else {
        log_warn(LD_GENERAL, "Unknown guardfraction line %d (%s %s)", line_num, line->key,
                 line->value);
    }
    // The helpers hand over ownership of their complaint, so it is freed once logged. The 0 that
    // follows lets the remaining lines be read.
    if (err) {
        log_warn(LD_GENERAL, "Guardfraction:%d: %s", line_num, err);
        mox_free(err);
    }
    return 0;
}

} // namespace

// Uses the cached clock so that the steps of one vote see nearly the same time, and asks the
// system when the cached value is still 0.
time_t dirserv_vote_now(void)
{
    const time_t t = approx_time();
    return t ? t : time(nullptr);
}

// Returns the number last stored, not the size of the cache: the cache may also hold relays that
// are not among the descriptors being voted on.
int dirserv_get_routers_with_measured_bw(void)
{
    return routers_with_measured_bw;
}

// make_vote_entries calls this with its fresh count just before computing the thresholds.
void dirserv_set_routers_with_measured_bw(int n)
{
    routers_with_measured_bw = n;
}

// Accepts blank-separated tokens in any order and ignores those it does not know, but needs one
// bw= and one node_id=$. For example "node_id=$" with 40 hex digits, then " bw=1024" and a
// newline, gives bw_kb 1024. On -1 the output may be partly filled and must not be used.
int measured_bw_line_parse(measured_bw_line_t *out, const char *orig_line)
{
    memset(out, 0, sizeof(*out));
    char *line = mox_strdup(orig_line);
    // Taken before the newline is cut off, since the completeness test further down uses it to
    // index orig_line.
    const size_t len = strlen(line);
    /* The newline ends the last token, whichever it is. */
    if (len && line[len - 1] == '\n')
        line[len - 1] = '\0';
    char *state = nullptr;
    char *cp = strtok_r(line, " \t", &state);
    if (!cp) {
        log_warn(LD_DIRSERV, "Invalid line in bandwidth file: %s", escaped(orig_line));
        mox_free(line);
        return -1;
    }
    // The test looks at orig_line because the copy has lost its newline. An unterminated line may
    // have been cut anywhere, and a "bw=1024" shortened to "bw=10" would otherwise pass as a valid
    // number.
    if (!len || orig_line[len - 1] != '\n') {
        log_warn(LD_DIRSERV, "Incomplete line in bandwidth file: %s", escaped(orig_line));
        mox_free(line);
        return -1;
    }
    // Separate flags are needed because a bandwidth of 0 is valid and could not be told from a
    // missing one. They also catch a repeated token, which fails the line instead of replacing the
    // first.
    int got_bw = 0, got_node_id = 0;
    do {
        if (!strcmpstart(cp, "bw=")) {
            if (got_bw)
                return bad_bw_line("Double bw=", orig_line, line);
            int ok = 0;
            char *end = nullptr;
            // The upper bound keeps the later cast to uint32_t in measured_bw_line_apply free of
            // loss.
            out->bw_kb = mox_parse_long(cp + 3, 0, 0, INT32_MAX, &ok, &end);
            if (!ok || (*end && !MOX_ISSPACE(*end)))
                return bad_bw_line("Invalid bandwidth", orig_line, line);
            got_bw = 1;
        } else if (!strcmpstart(cp, "node_id=$")) {
            if (got_node_id)
                return bad_bw_line("Double node_id=", orig_line, line);
            // What follows the dollar sign must be exactly the hex digest up to the next blank; a
            // longer or shorter token fails.
            cp += strlen("node_id=$");
            if (strlen(cp) != HEX_DIGEST_LEN ||
                base16_decode(out->node_id, DIGEST_LEN, cp, HEX_DIGEST_LEN))
                return bad_bw_line("Invalid node_id", orig_line, line);
            // The text form is kept for the log message about relays that are not in the vote.
            strlcpy(out->node_hex, cp, sizeof(out->node_hex));
            got_node_id = 1;
        }
    } while ((cp = strtok_r(nullptr, " \t", &state)));
    mox_free(line);
    if (got_bw && got_node_id)
        return 0;
    // Reached when every token was acceptable but one of the two required ones is absent, as in a
    // line holding just "bw=1024".
    log_warn(LD_DIRSERV, "Incomplete line in bandwidth file: %s", escaped(orig_line));
    return -1;
}

// The list must already be sorted by identity digest. Returns 0 when an entry was set or no list
// was given, and -1 when the relay has no entry; the file reader uses this to count applied lines.
int measured_bw_line_apply(measured_bw_line_t *parsed_line, smartlist_t *routerstatuses)
{
    if (!routerstatuses)
        return 0;
    auto *rs = static_cast<vote_routerstatus_t *>(smartlist_bsearch(
        routerstatuses, parsed_line->node_id, compare_digest_to_vote_routerstatus_entry));
    if (!rs) {
        log_info(LD_DIRSERV, "Node ID %s not found in routerstatus list", parsed_line->node_hex);
        return -1;
    }
    rs->has_measured_bw = 1;
    rs->measured_bw_kb = (uint32_t)parsed_line->bw_kb;
    return 0;
}

// The newer timestamp wins. With an equal one the stored value stays, so reading the same file
// twice for one vote changes nothing here, and a relay repeated within a file keeps its first
// value in the cache.
void dirserv_cache_measured_bw(const measured_bw_line_t *parsed_line, time_t as_of)
{
    if (!mbw_cache)
        mbw_cache = digestmap_new();
    auto *e = digestmap_get_as<mbw_cache_entry_t>(mbw_cache, parsed_line->node_id);
    if (e) {
        if (e->as_of < as_of) {
            e->mbw_kb = parsed_line->bw_kb;
            e->as_of = as_of;
        }
        return;
    }
    e = static_cast<mbw_cache_entry_t *>(mox_malloc(sizeof(*e)));
    e->mbw_kb = parsed_line->bw_kb;
    e->as_of = as_of;
    digestmap_set(mbw_cache, parsed_line->node_id, e);
}

// An entry with as_of 1000000 stays until now is 1259200 and goes one second later.
void dirserv_expire_measured_bw_cache(time_t now)
{
    if (!mbw_cache)
        return;
    // The modifying form of the loop is required because entries are removed during the walk. Each
    // entry is freed here, as the removal takes just the key.
    DIGESTMAP_FOREACH_MODIFY (mbw_cache, k, mbw_cache_entry_t *, e) {
        if (e->as_of + MAX_MEASUREMENT_AGE < now) {
            mox_free(e);
            MAP_DEL_CURRENT(k);
        }
    }
    DIGESTMAP_FOREACH_END;
    if (digestmap_isempty(mbw_cache))
        dirserv_clear_measured_bw_cache();
}

int dirserv_get_measured_bw_cache_size(void)
{
    return mbw_cache ? digestmap_size(mbw_cache) : 0;
}

// Resetting the pointer lets the other functions treat the cache as empty and the next measurement
// create it anew.
void dirserv_clear_measured_bw_cache(void)
{
    if (mbw_cache) {
        digestmap_free(mbw_cache, mox_free_);
        mbw_cache = nullptr;
    }
}

// Returns 1 when the relay is cached. Values are copied out, so callers hold no pointer into the
// cache; either output may be null, and on 0 both are left untouched.
int dirserv_query_measured_bw_cache_kb(const char *node_id, long *bw_kb_out, time_t *as_of_out)
{
    if (!mbw_cache || !node_id)
        return 0;
    const auto *e = digestmap_get_as<mbw_cache_entry_t>(mbw_cache, node_id);
    if (!e)
        return 0;
    if (bw_kb_out)
        *bw_kb_out = e->mbw_kb;
    if (as_of_out)
        *as_of_out = e->as_of;
    return 1;
}

// The result is exactly 0 or 1, which lets make_vote_entries add the results up as a count.
int dirserv_has_measured_bw(const char *node_id)
{
    return dirserv_query_measured_bw_cache_kb(node_id, nullptr, nullptr);
}

// Fails with -1 only before the first measurement is stored, so an unopenable, malformed or stale
// file leaves the cache as it was. After that a bad line is skipped and the result is 0 even if no
// line was usable. A given list is left sorted by identity.
int dirserv_read_measured_bandwidths(const char *from_file, smartlist_t *routerstatuses)
{
    FILE *fp = mox_fopen_cloexec(from_file, "r");
    if (!fp) {
        log_warn(LD_CONFIG, "Can't open bandwidth file at configured location: %s", from_file);
        return -1;
    }
    time_t file_time = 0;
    if (read_bandwidth_file_time(fp, &file_time) < 0) {
        fclose(fp);
        return -1;
    }
    // measured_bw_line_apply searches this list by bisection and would miss relays in an unsorted
    // one.
    if (routerstatuses)
        smartlist_sort(routerstatuses, compare_vote_routerstatus_entries);
    int applied_lines = 0;
    char line[BW_FILE_LINE_BUF];
    while (!feof(fp)) {
        // At the end of the file one fgets fails, and the loop test then stops the reading. A line
        // too long for the buffer arrives in pieces, the first of which has no newline and is
        // refused by the parser.
        if (!fgets(line, sizeof(line), fp) || !strlen(line))
            continue;
        measured_bw_line_t parsed_line;
        if (measured_bw_line_parse(&parsed_line, line) < 0)
            continue;
        // Cached whether or not the relay has an entry, so the first reading for a vote, which has
        // no entries yet, still does its job.
        dirserv_cache_measured_bw(&parsed_line, file_time);
        if (routerstatuses && measured_bw_line_apply(&parsed_line, routerstatuses) == 0)
            ++applied_lines;
    }
    fclose(fp);
    // Done after the new lines are in, so a relay measured again has its fresh time by now and
    // just those missing from recent files drop out.
    dirserv_expire_measured_bw_cache(dirserv_vote_now());
    log_info(LD_DIRSERV, "Bandwidth measurement file successfully read. Applied %d measurements.",
             applied_lines);
    return 0;
}

// Returns the number of well-formed guard-seen lines, or -1. The percentages go straight into the
// entries line by line, so when a later line ends the reading, those set by earlier lines remain.
int dirserv_read_guardfraction_file(const char *fname, smartlist_t *vote_routerstatuses)
{
    char *text = read_file_to_str(fname, 0, nullptr);
    if (!text) {
        log_warn(LD_FS, "Cannot open guardfraction file '%s'. Failing.", fname);
        return -1;
    }
    config_line_t *lines = nullptr;
    const int r = config_get_lines(text, &lines, 0);
    mox_free(text);
    if (r < 0) {
        log_warn(LD_CONFIG, "Error reading from guardfraction file");
        return -1;
    }
    // Needed for the binary search on each guard-seen line.
    if (vote_routerstatuses)
        smartlist_sort(vote_routerstatuses, compare_vote_routerstatus_entries);
    guardfraction_counts_t counts;
    int line_num = 0, failed = 0;
    // Stops at the first line that fails the reading. line_num is the position in the parsed list,
    // and the messages use it.
    for (const config_line_t *line = lines; line && !failed; line = line->next)
        failed = guardfraction_line(line, ++line_num, vote_routerstatuses, &counts) < 0;
    config_free_lines(lines);
    if (failed)
        return -1;
    log_info(LD_GENERAL,
             "Successfully parsed guardfraction file with %d consensuses over %d days. Parsed %d "
             "nodes and applied %d of them%s.",
             counts.n_consensuses, counts.n_days, counts.parsed, counts.applied,
             vote_routerstatuses ? "" : " (no routerstatus provided)");
    return counts.parsed;
}

// The caller frees the result.
char *format_versions_list(const config_line_t *ln)
{
    // The versions of all lines go into one list before sorting, so the result does not depend on
    // how the operator spread them: "a,b" on one line and "c" on another give the same text as
    // "a,b,c" on one.
    smartlist_t *versions = smartlist_new();
    for (; ln; ln = ln->next)
        smartlist_split_string(versions, ln->value, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    sort_version_list(versions, 1);
    char *result = smartlist_join_strings(versions, ",", 0, nullptr);
    SMARTLIST_FOREACH(versions, char *, s, mox_free(s));
    smartlist_free(versions);
    return result;
}

// The address comes first because get_possible_sybil_list counts runs of equal addresses. A
// negative result puts a relay earlier in its run, where it is less likely to exceed the limit.
int compare_routerinfo_by_ip_and_bw_(const void **a, const void **b)
{
    const auto *first = static_cast<const routerinfo_t *>(*a);
    const auto *second = static_cast<const routerinfo_t *>(*b);
    if (first->addr != second->addr)
        return first->addr < second->addr ? -1 : 1;
    /* At one address the authorities keep their place, then the running relays, then the
     * fastest: the relays that crowd the address out are the least useful ones. */
    const int first_is_auth =
        router_digest_is_trusted_dir_type(first->cache_info.identity_digest, NO_DIRINFO);
    const int second_is_auth =
        router_digest_is_trusted_dir_type(second->cache_info.identity_digest, NO_DIRINFO);
    if (first_is_auth != second_is_auth)
        return first_is_auth ? -1 : 1;
    // A relay without a node counts as not running.
    const node_t *first_node = node_get_by_id(first->cache_info.identity_digest);
    const node_t *second_node = node_get_by_id(second->cache_info.identity_digest);
    const int first_is_running = first_node && first_node->is_running;
    const int second_is_running = second_node && second_node->is_running;
    if (first_is_running != second_is_running)
        return first_is_running ? -1 : 1;
    // The larger bandwidth sorts first: 500 against 200 gives -1.
    const uint32_t bw_first = dirserv_get_bandwidth_for_router_kb(first);
    const uint32_t bw_second = dirserv_get_bandwidth_for_router_kb(second);
    if (bw_first != bw_second)
        return bw_first > bw_second ? -1 : 1;
    // The last tie-break makes the order fixed for distinct identities, so the same relays are
    // left out whatever order the list came in.
    return fast_memcmp(first->cache_info.identity_digest, second->cache_info.identity_digest,
                       DIGEST_LEN);
}

namespace {

// Gives the identity order in which make_vote_entries builds its list.
int compare_routerinfo_by_id_digest(const void **a, const void **b)
{
    const auto *ra = static_cast<const routerinfo_t *>(*a);
    const auto *rb = static_cast<const routerinfo_t *>(*b);
    return fast_memcmp(ra->cache_info.identity_digest, rb->cache_info.identity_digest,
                       DIGEST_LEN);
}

/* The relays that crowd an address beyond the limits, keyed by identity (values borrowed). */
digestmap_t *get_possible_sybil_list(const smartlist_t *routers)
{
    const or_options_t *options = get_options();
    int max_with_same_addr = options->AuthDirMaxServersPerAddr;
    int max_with_same_addr_on_authority = options->AuthDirMaxServersPerAuthAddr;
    // A limit of zero or less turns that check off, since no count exceeds INT_MAX.
    if (max_with_same_addr <= 0)
        max_with_same_addr = INT_MAX;
    if (max_with_same_addr_on_authority <= 0)
        max_with_same_addr_on_authority = INT_MAX;
    // Sorts a copy, because the caller relies on its own list staying in identity order.
    smartlist_t *routers_by_ip = smartlist_new();
    smartlist_add_all(routers_by_ip, routers);
    smartlist_sort(routers_by_ip, compare_routerinfo_by_ip_and_bw_);
    digestmap_t *omit_as_sybil = digestmap_new();
    uint32_t last_addr = 0;
    int addr_count = 0;
    SMARTLIST_FOREACH_BEGIN (routers_by_ip, routerinfo_t *, ri) {
        // The zero count marks the first relay, which an address of 0 would otherwise match
        // against the initial last_addr.
        if (addr_count == 0 || last_addr != ri->addr) {
            last_addr = ri->addr;
            addr_count = 1;
        } else if (++addr_count > max_with_same_addr) {
            // An ordinary address must pass just the first limit, a trusted directory's address
            // both. With limits 2 and 5, the third relay at an ordinary address is put in the map,
            // but at a directory's address it is the sixth.
            if (!router_addr_is_trusted_dir(ri->addr) ||
                addr_count > max_with_same_addr_on_authority)
                digestmap_set(omit_as_sybil, ri->cache_info.identity_digest, ri);
        }
    }
    SMARTLIST_FOREACH_END(ri);
    smartlist_free(routers_by_ip);
    return omit_as_sybil;
}

/* Leaves out every descriptor whose ed25519 identity a newer one (or, at the same time, the
 * one with the smaller digest) holds: one identity, one listing. */
void remove_ed25519_duplicates(smartlist_t *routers)
{
    digest256map_t *by_ed_key = digest256map_new();
    // The mark lives in the shared descriptors and may be left over from an earlier vote, so it is
    // cleared for all first.
    SMARTLIST_FOREACH(routers, routerinfo_t *, ri, ri->omit_from_vote = 0);
    SMARTLIST_FOREACH_BEGIN (routers, routerinfo_t *, ri) {
        const mox_cert_t *cert = ri->cache_info.signing_key_cert;
        // Without a certificate there is no ed25519 identity to compare, and the relay stays in
        // the list.
        if (!cert)
            continue;
        const uint8_t *key = cert->signing_key.pubkey;
        auto *holder = static_cast<routerinfo_t *>(digest256map_get(by_ed_key, key));
        if (!holder) {
            digest256map_set(by_ed_key, key, ri);
            continue;
        }
        int ri_wins = ri->cache_info.published_on > holder->cache_info.published_on;
        if (ri->cache_info.published_on == holder->cache_info.published_on)
            ri_wins = fast_memcmp(ri->cache_info.signed_descriptor_digest,
                                  holder->cache_info.signed_descriptor_digest, DIGEST_LEN) < 0;
        // The winner takes over the key, so later rivals meet the best one so far. With times 100,
        // 200 and 150 under one key, 200 displaces 100, and 150 then loses to 200.
        if (ri_wins) {
            holder->omit_from_vote = 1;
            digest256map_set(by_ed_key, key, ri);
        } else {
            ri->omit_from_vote = 1;
        }
    }
    SMARTLIST_FOREACH_END(ri);
    // Removal needs a second pass because the loser may be a holder that the first pass has
    // already gone by.
    SMARTLIST_FOREACH_BEGIN (routers, routerinfo_t *, ri) {
        if (ri->omit_from_vote)
            SMARTLIST_DEL_CURRENT(routers, ri);
    }
    SMARTLIST_FOREACH_END(ri);
    // The descriptors are borrowed from the router list, so the map is freed without them.
    digest256map_free(by_ed_key, nullptr);
}

/* The version text of a "Mox " platform, or null: up to the white space after the version,
 * keeping a revision in parentheses right after it. */
char *version_from_platform(const char *platform)
{
    // "Mox 0.2.1 (r123) on Linux" gives "Mox 0.2.1 (r123)", and "Mox 0.2.1 on Linux" gives "Mox
    // 0.2.1". The prefix is part of the result, which the caller frees.
    if (!platform || strcmpstart(platform, "Mox "))
        return nullptr;
    const char *eos = find_whitespace(platform + 4);
    // A platform that ends right after its version has no white space here and yields null.
    if (!MOX_ISSPACE(*eos))
        return nullptr;
    if (!strcmpstart(eos, " (r"))
        eos = find_whitespace(eos + 1);
    return mox_strndup(platform, eos - platform);
}

/* The parts of the vote object that come from the options: versions, packages, flags and
 * parameters. */
void set_vote_texts(networkstatus_t *v3_out, int listbadexits, int learning_ended)
{
    const or_options_t *options = get_options();
    // On an authority that does not recommend versions both lists stay null from the zeroed
    // allocation.
    if (options->VersioningAuthoritativeDir) {
        v3_out->client_versions = format_versions_list(options->RecommendedClientVersions);
        v3_out->server_versions = format_versions_list(options->RecommendedServerVersions);
    }
    v3_out->package_lines = smartlist_new();
    for (const config_line_t *cl = options->RecommendedPackages; cl; cl = cl->next) {
        // A malformed package line from the options is left out of the vote without stopping it.
        if (validate_recommended_package_line(cl->value))
            smartlist_add(v3_out->package_lines, mox_strdup(cl->value));
    }
    v3_out->known_flags = smartlist_new();
    smartlist_split_string(v3_out->known_flags, "Authority Exit Fast Guard Stable V2Dir Valid HSDir",
                           " ", 0, 0);
    // Announced just when the vote can really judge it: make_vote_entry clears the running flag of
    // every entry until the learning time is over.
    if (learning_ended)
        smartlist_add(v3_out->known_flags, mox_strdup("Running"));
    if (listbadexits)
        smartlist_add(v3_out->known_flags, mox_strdup("BadExit"));
    smartlist_sort_strings(v3_out->known_flags);
    if (options->ConsensusParams) {
        v3_out->net_params = smartlist_new();
        smartlist_split_string(v3_out->net_params, options->ConsensusParams, NULL,
                               SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
        smartlist_sort_strings(v3_out->net_params);
    }
}

/* The times of the vote: the next interval start after now, and the proposed timing. */
void set_vote_times(networkstatus_t *v3_out, time_t now)
{
    const or_options_t *options = get_options();
    vote_timing_t timing;
    dirvote_get_preferred_voting_intervals(&timing);
    const networkstatus_t *current_consensus = networkstatus_get_live_consensus(now);
    // The spacing follows the consensus now in force, so one valid from 12:00 and fresh until
    // 13:00 gives 3600 seconds. Without a live consensus the configured initial interval is used.
    const int last_consensus_interval =
        current_consensus
            ? (int)(current_consensus->fresh_until - current_consensus->valid_after)
            : options->TestingV3AuthInitialVotingInterval;
    v3_out->published = now;
    v3_out->valid_after = dirvote_get_start_of_next_interval(now, last_consensus_interval,
                                                             options->TestingV3AuthVotingStartOffset);
    char tbuf[ISO_TIME_LEN + 1];
    format_iso_time(tbuf, v3_out->valid_after);
    log_notice(LD_DIR, "Choosing valid-after time in vote as %s: consensus_set=%d, last_interval=%d",
               tbuf, current_consensus ? 1 : 0, last_consensus_interval);
    // With a vote_interval of 3600 and n_intervals_valid of 3, the consensus would be fresh for
    // one hour after valid_after and valid for three.
    v3_out->fresh_until = v3_out->valid_after + timing.vote_interval;
    v3_out->valid_until = v3_out->valid_after + (time_t)timing.vote_interval * timing.n_intervals_valid;
    v3_out->vote_seconds = timing.vote_delay;
    v3_out->dist_seconds = timing.dist_delay;
    // Zero or negative delays or interval counts would make an unusable schedule, so they stop the
    // process here.
    mox_assert(timing.vote_delay > 0);
    mox_assert(timing.dist_delay > 0);
    mox_assert(timing.n_intervals_valid > 0);
}

/* The authority's own dir-source record. */
networkstatus_voter_info_t *make_voter_record(const char *identity_digest, const char *hostname,
                                              uint32_t addr)
{
    const or_options_t *options = get_options();
    // Zeroed memory leaves legacy_id_digest all zero when no legacy key is in use.
    auto *voter =
        static_cast<networkstatus_voter_info_t *>(mox_calloc(1, sizeof(networkstatus_voter_info_t)));
    voter->nickname = mox_strdup(options->Nickname);
    memcpy(voter->identity_digest, identity_digest, DIGEST_LEN);
    voter->sigs = smartlist_new();
    // Copied because the vote generator frees hostname once the record is made.
    voter->address = mox_strdup(hostname);
    voter->addr = addr;
    voter->dir_port = router_get_advertised_dir_port(options, 0);
    voter->or_port = router_get_advertised_or_port(options);
    voter->contact = mox_strdup(options->ContactInfo ? options->ContactInfo : "(none)");
    if (options->V3AuthUseLegacyKey) {
        const authority_cert_t *c = get_my_v3_legacy_cert();
        if (c && crypto_pk_get_digest(c->identity_key, voter->legacy_id_digest) < 0) {
            log_warn(LD_BUG, "Unable to compute digest of legacy v3 identity key");
            // Puts back the "no legacy key" state, whatever the failed digest call left in the
            // buffer.
            memset(voter->legacy_id_digest, 0, DIGEST_LEN);
        }
    }
    return voter;
}

/* One vote entry for ri (step 11); null when the relay gets none. */
vote_routerstatus_t *make_vote_entry(routerinfo_t *ri, time_t now, int listbadexits,
                                     int is_sybil, int learning_ended,
                                     smartlist_t *microdescriptors)
{
    node_t *node = node_get_mutable_by_id(ri->cache_info.identity_digest);
    // Without a node there is no state to take the flags from, so the relay is left out.
    if (!node)
        return nullptr;
    auto *vrs = static_cast<vote_routerstatus_t *>(mox_calloc(1, sizeof(vote_routerstatus_t)));
    routerstatus_t *rs = &vrs->status;
    if (set_routerstatus_from_routerinfo(rs, node, ri, now, listbadexits) < 0) {
        mox_free(vrs);
        return nullptr;
    }
    // Without a certificate ed25519_id keeps the zeros of its allocation.
    if (ri->cache_info.signing_key_cert)
        memcpy(vrs->ed25519_id, ri->cache_info.signing_key_cert->signing_key.pubkey,
               ED25519_PUBKEY_LEN);
    // Such a relay keeps its entry but loses the flags named here. This has to follow
    // set_routerstatus_from_routerinfo, which fills in the status.
    if (is_sybil) {
        rs->is_authority = rs->is_exit = rs->is_stable = rs->is_fast = 0;
        rs->is_flagged_running = rs->is_named = rs->is_valid = 0;
        rs->is_possible_guard = rs->is_bad_exit = rs->is_hs_dir = 0;
    }
    if (!learning_ended)
        rs->is_flagged_running = 0;
    vrs->version = version_from_platform(ri->platform);
    // Takes microdescriptors along so that make_vote_entries can hand the gathered ones to the
    // cache afterwards.
    vrs->microdesc = dirvote_format_all_microdesc_vote_lines(ri, now, microdescriptors);
    return vrs;
}

/* The entries of the vote in identity order, with the flags, versions and microdescriptor
 * lines. */
smartlist_t *make_vote_entries(time_t now, int listbadexits, int learning_ended)
{
    routerlist_t *rl = router_get_routerlist();
    // Comes first because the choice of relays at a crowded address looks at which of them are
    // running.
    SMARTLIST_FOREACH(rl->routers, routerinfo_t *, ri, dirserv_set_router_is_running(ri, now));
    // A copy of the list, so that removing duplicates and sorting leave the router list itself
    // alone.
    smartlist_t *routers = smartlist_new();
    smartlist_add_all(routers, rl->routers);
    remove_ed25519_duplicates(routers);
    smartlist_sort(routers, compare_routerinfo_by_id_digest);

    // Works on the list without duplicates, so a dropped descriptor does not use up a place at its
    // address.
    digestmap_t *omit_as_sybil = get_possible_sybil_list(routers);
    DIGESTMAP_FOREACH (omit_as_sybil, sybil_id, void *, ignore) {
        rep_hist_make_router_pessimal(sybil_id, now);
    }
    DIGESTMAP_FOREACH_END;

    int n_measured = 0;
    SMARTLIST_FOREACH(routers, routerinfo_t *, ri,
                      n_measured += dirserv_has_measured_bw(ri->cache_info.identity_digest));
    // Stored before the thresholds are computed, and those before the first entry is made, so that
    // the entries rest on this vote's figures.
    dirserv_set_routers_with_measured_bw(n_measured);
    dirserv_compute_performance_thresholds(omit_as_sybil);

    smartlist_t *entries = smartlist_new();
    smartlist_t *microdescriptors = smartlist_new();
    SMARTLIST_FOREACH_BEGIN (routers, routerinfo_t *, ri) {
        // A descriptor more than a day old gets no entry, although it took part in the address
        // count and the measured count above.
        if (ri->cache_info.published_on < now - 86400)
            continue;
        const int is_sybil = digestmap_get(omit_as_sybil, ri->cache_info.identity_digest) != nullptr;
        vote_routerstatus_t *vrs =
            make_vote_entry(ri, now, listbadexits, is_sybil, learning_ended, microdescriptors);
        if (vrs)
            smartlist_add(entries, vrs);
    }
    SMARTLIST_FOREACH_END(ri);
    // The gathered microdescriptors go to the cache, after which just the two list shells are
    // freed here.
    smartlist_t *added = microdescs_add_list_to_cache(get_microdesc_cache(), microdescriptors,
                                                      SAVED_NOWHERE, 1);
    smartlist_free(added);
    smartlist_free(microdescriptors);
    smartlist_free(routers);
    // The map's values are the router list's descriptors, so no value is freed with it.
    digestmap_free(omit_as_sybil, nullptr);
    return entries;
}

/* Reads the measured-bandwidth file when one is configured (into the entries when given), and
 * forgets every measurement otherwise. */
void refresh_measured_bandwidths(smartlist_t *entries)
{
    // Removing the option from the configuration thus takes effect at the next vote, instead of
    // old measurements lingering until they expire.
    const char *file = get_options()->V3BandwidthsFile;
    if (!file) {
        dirserv_clear_measured_bw_cache();
        return;
    }
    /* A bad file leaves the measurements already believed in place. */
    (void)dirserv_read_measured_bandwidths(file, entries);
}

} // namespace

// Returns a vote that the caller owns, or null when a key digest or the own address cannot be had.
// Those checks come before any vote data is built. Unreadable bandwidth or guard-fraction files do
// not stop the vote.
networkstatus_t *dirserv_generate_networkstatus_vote_obj(crypto_pk_t *private_key,
                                                         authority_cert_t *cert)
{
    mox_assert(private_key);
    mox_assert(cert);
    const or_options_t *options = get_options();
    const time_t now = dirserv_vote_now();
    const int listbadexits = options->AuthDirListBadExits;
    // Counted from process start, so a restarted authority goes through its learning time again
    // before it votes on running relays.
    const time_t learning_end = time_of_process_start + options->TestingAuthDirTimeToLearnReachability;
    const int learning_ended = learning_end < now;

    char signing_key_digest[DIGEST_LEN], identity_digest[DIGEST_LEN];
    if (crypto_pk_get_digest(private_key, signing_key_digest) < 0) {
        log_err(LD_BUG, "Error computing signing key digest");
        return nullptr;
    }
    if (crypto_pk_get_digest(cert->identity_key, identity_digest) < 0) {
        log_err(LD_BUG, "Error computing identity key digest");
        return nullptr;
    }
    uint32_t addr = 0;
    char *hostname = nullptr;
    if (resolve_my_address(LOG_WARN, options, &addr, nullptr, &hostname) < 0) {
        log_warn(LD_NET, "Couldn't resolve my hostname");
        return nullptr;
    }
    // A name without a dot is not fully qualified and means little to others, so the address in
    // text form takes its place.
    if (!hostname || !strchr(hostname, '.')) {
        mox_free(hostname);
        hostname = mox_dup_ip(addr);
    }

    // Read once without entries, because make_vote_entries already needs the cache for its
    // measured count and thresholds. The second reading below copies the values into the entries,
    // which do not exist yet at this point.
    refresh_measured_bandwidths(nullptr);
    smartlist_t *entries = make_vote_entries(now, listbadexits, learning_ended);
    if (options->GuardfractionFile)
        (void)dirserv_read_guardfraction_file(options->GuardfractionFile, entries);
    refresh_measured_bandwidths(entries);
    /* The readers sort by identity too; the writer relies on that order. */
    smartlist_sort(entries, compare_vote_routerstatus_entries);

    auto *v3_out = static_cast<networkstatus_t *>(mox_calloc(1, sizeof(networkstatus_t)));
    v3_out->type = NS_TYPE_VOTE;
    v3_out->flavor = FLAV_NS;
    set_vote_times(v3_out, now);
    set_vote_texts(v3_out, listbadexits, learning_ended);
    v3_out->voters = smartlist_new();
    smartlist_add(v3_out->voters, make_voter_record(identity_digest, hostname, addr));
    mox_free(hostname);
    // The vote gets its own copy, so the caller's certificate stays with the caller.
    v3_out->cert = authority_cert_dup(cert);
    // The list and its entries pass to the vote here and must not be freed separately.
    v3_out->routerstatus_list = entries;
    return v3_out;
}
