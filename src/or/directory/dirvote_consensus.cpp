/*
 * Computes one consensus document of a given flavor from a set of votes, signs it and parses it
 * back. networkstatus_compute_consensus drives the work: it settles the method, sorts the votes,
 * decides the header, then writes header, voters, relay entries, footer, weights and signatures as
 * chunks that are joined at the end. consensus_header_t holds the decisions about the whole
 * document; relay_ctx_t adds the flag maps, naming and bandwidth totals used for every relay;
 * relay_votes_t lives for one relay. Authorities must produce identical text from the same votes,
 * so lists are sorted before they are counted or written. Strings and entries are mostly borrowed
 * from the votes, which must outlive the computation.
 */
#define DIRVOTE_CONSENSUS_PRIVATE
#include "or/directory/dirvote_consensus.h"

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/config_validate.h"
#include "or/config/or_options_st.h"
#include "or/directory/dircollator.h"
#include "or/directory/dirserv_flags.h"
#include "or/directory/dirvote_bwweights.h"
#include "or/directory/dirvote_md.h"
#include "or/directory/dirvote_votes.h"
#include "or/nodelist/bwweights.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/sigcommon.h"
#include "or/nodelist/versions.h"
#include "or/nodelist/vote_routerstatus_st.h"

/* ---- Orderings and counting ---- */

int cmp_int_strings_(const void **a, const void **b)
{
    // Numeric order puts "9" before "10", which plain string order would not. strcmp decides just
    // when the numbers tie and at least one string failed to parse, so that different malformed
    // strings aren't treated as duplicates.
    const char *as = static_cast<const char *>(*a), *bs = static_cast<const char *>(*b);
    int ok_a = 0, ok_b = 0;
    const long ai = mox_parse_long(as, 10, 1, INT32_MAX, &ok_a, nullptr);
    const long bi = mox_parse_long(bs, 10, 1, INT32_MAX, &ok_b, nullptr);
    if (ai < bi)
        return -1;
    if (ai > bi)
        return 1;
    if (ok_a && ok_b)
        return 0;
    return strcmp(as, bs);
}

int compare_votes_by_authority_id_(const void **a, const void **b)
{
    const auto *va = static_cast<const networkstatus_t *>(*a);
    const auto *vb = static_cast<const networkstatus_t *>(*b);
    // Uses the first voter of each vote, so both voter lists must be non-empty.
    const auto *voter_a = static_cast<const networkstatus_voter_info_t *>(smartlist_get(va->voters, 0));
    const auto *voter_b = static_cast<const networkstatus_voter_info_t *>(smartlist_get(vb->voters, 0));
    return fast_memcmp(voter_a->identity_digest, voter_b->identity_digest, DIGEST_LEN);
}

int compare_dir_src_ents_by_authority_id_(const void **a, const void **b)
{
    const auto *ea = static_cast<const dir_src_ent_t *>(*a);
    const auto *eb = static_cast<const dir_src_ent_t *>(*b);
    return fast_memcmp(ea->digest, eb->digest, DIGEST_LEN);
}

int compare_vote_rs(const vote_routerstatus_t *a, const vote_routerstatus_t *b)
{
    // Zero means that identity, descriptor, publication time, nickname, IPv4 address and both
    // ports all agree; choose_description, choose_ipv6 and choose_microdesc use it as their test
    // for the same description. Other fields, such as flags, bandwidth and the IPv6 address, don't
    // take part. The two digests sort ascending, the remaining fields descending.
    int r = fast_memcmp(a->status.identity_digest, b->status.identity_digest, DIGEST_LEN);
    if (r)
        return r;
    r = fast_memcmp(a->status.descriptor_digest, b->status.descriptor_digest, DIGEST_LEN);
    if (r)
        return r;
    /* Differences, not ternaries: the order is part of what every authority must agree on. */
    const int64_t published = (int64_t)b->status.published_on - (int64_t)a->status.published_on;
    if (published)
        return published < 0 ? -1 : 1;
    r = strcmp(b->status.nickname, a->status.nickname);
    if (r)
        return r;
    // The addresses are compared as signed numbers, so those with the top bit set count as
    // negative and sort after the others. Widening to 64 bits keeps the subtraction from
    // overflowing.
    const int64_t addr = (int64_t)(int32_t)b->status.addr - (int64_t)(int32_t)a->status.addr;
    if (addr)
        return addr < 0 ? -1 : 1;
    r = (int)b->status.or_port - (int)a->status.or_port;
    if (r)
        return r;
    return (int)b->status.dir_port - (int)a->status.dir_port;
}

int compare_vote_rs_(const void **a, const void **b)
{
    return compare_vote_rs(static_cast<const vote_routerstatus_t *>(*a),
                           static_cast<const vote_routerstatus_t *>(*b));
}

int compare_orports_(const void **a, const void **b)
{
    const auto *pa = static_cast<const mox_addr_port_t *>(*a);
    const auto *pb = static_cast<const mox_addr_port_t *>(*b);
    const int r = mox_addr_compare(&pa->addr, &pb->addr, CMP_EXACT);
    if (r)
        return r;
    return (int)pb->port - (int)pa->port;
}

void get_frequent_members(smartlist_t *out, smartlist_t *in, int min)
{
    // The input must be sorted so that equal strings are adjacent, because this counts runs. A
    // string needs strictly more than min occurrences: with min 2, "a a a b b" yields just "a".
    // The output borrows its strings from the input.
    const char *cur = nullptr;
    int count = 0;
    for (const char *cp : smartlist_items<const char>(in)) {
        if (cur && !strcmp(cp, cur)) {
            ++count;
        } else {
            if (count > min)
                smartlist_add(out, const_cast<char *>(cur));
            cur = cp;
            count = 1;
        }
    }
    // The loop closes a run when a different string follows, so the last run is closed here. For
    // empty input the count is still 0 and nothing is added.
    if (count > min)
        smartlist_add(out, const_cast<char *>(cur));
}

char *compute_consensus_versions_list(smartlist_t *lst, int n_versioning)
{
    sort_version_list(lst, 0);
    smartlist_t *good = smartlist_new();
    // With five votes listing versions the threshold is 5 / 2 = 2, so a version needs three of
    // them.
    get_frequent_members(good, lst, n_versioning / 2);
    char *result = smartlist_join_strings(good, ",", 0, nullptr);
    // The list borrows its strings from lst, so they aren't freed with it.
    smartlist_free(good);
    return result;
}

namespace
{

const networkstatus_voter_info_t *vote_voter(const networkstatus_t *v)
{
    return static_cast<const networkstatus_voter_info_t *>(smartlist_get(v->voters, 0));
}

/* The most frequent of a sorted list under cmp, the later run on a tie; null when empty. */
template <typename T> T *most_frequent(smartlist_t *sorted, smartlist_slot_cmp_fn cmp)
{
    return static_cast<T *>(smartlist_get_most_frequent_(sorted, cmp, nullptr));
}

int cmp_digest256_(const void **a, const void **b)
{
    return fast_memcmp(*a, *b, DIGEST256_LEN);
}

int cmp_strings_(const void **a, const void **b)
{
    return strcmp(static_cast<const char *>(*a), static_cast<const char *>(*b));
}

void free_string_list(smartlist_t *sl)
{
    // A header abandoned after compute_header_times fails still has null lists when its destructor
    // runs.
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, cp, mox_free(cp));
    smartlist_free(sl);
}

} // namespace

/* ---- The header ---- */

int compute_consensus_method(smartlist_t *votes)
{
    // Picks the highest method that more than two thirds of the votes support, and 1 when there is
    // none. With nine votes the threshold is 6, so seven must list a method; with four it is 2, so
    // three must.
    smartlist_t *all = smartlist_new();
    smartlist_t *acceptable = smartlist_new();
    smartlist_t *tmp = smartlist_new();
    for (networkstatus_t *vote : smartlist_items<networkstatus_t>(votes)) {
        if (MOX_BUG(!vote->supported_methods))
            continue;
        smartlist_add_all(tmp, vote->supported_methods);
        smartlist_sort(tmp, cmp_int_strings_);
        // Removes repeats within a single vote, so that a vote can't count twice for one method.
        smartlist_uniq(tmp, cmp_int_strings_, nullptr);
        smartlist_add_all(all, tmp);
        smartlist_clear(tmp);
    }
    smartlist_sort(all, cmp_int_strings_);
    get_frequent_members(acceptable, all, (2 * smartlist_len(votes)) / 3);
    int method = 1;
    if (smartlist_len(acceptable)) {
        // The list is in ascending numeric order, so its last entry is the highest acceptable
        // method.
        const char *last = static_cast<const char *>(smartlist_get(acceptable, smartlist_len(acceptable) - 1));
        int ok = 0;
        method = (int)mox_parse_long(last, 10, 1, INT32_MAX, &ok, nullptr);
    }
    smartlist_free(tmp);
    smartlist_free(acceptable);
    smartlist_free(all);
    return method;
}

// Pools the "key=value" strings of all votes, sorts them so that equal keys are adjacent, and
// emits the median of each key that enough votes name. The result is in sorted order and its
// strings belong to the caller.
smartlist_t *dirvote_compute_params(smartlist_t *votes, int method, int total_authorities)
{
    (void)method;
    smartlist_t *output = smartlist_new();
    smartlist_t *param_list = smartlist_new();
    for (networkstatus_t *v : smartlist_items<networkstatus_t>(votes)) {
        if (v->net_params)
            smartlist_add_all(param_list, v->net_params);
    }
    smartlist_sort_strings(param_list);
    const int n_votes = smartlist_len(votes);
    // The extra slot keeps the array non-empty even when there are no votes.
    std::vector<int32_t> vals((size_t)n_votes + 1);
    int i = 0;
    for (int idx = 0; idx < smartlist_len(param_list); ++idx) {
        const char *param = static_cast<const char *>(smartlist_get(param_list, idx));
        const char *next_param = idx + 1 < smartlist_len(param_list)
                                     ? static_cast<const char *>(smartlist_get(param_list, idx + 1))
                                     : nullptr;
        const char *eq = strchr(param, '=');
        int ok = 0;
        const int32_t val =
            eq ? (int32_t)mox_parse_long(eq + 1, 10, INT32_MIN, INT32_MAX, &ok, nullptr) : 0;
        /* The vote parser keeps these out; one that slipped through is skipped, not trusted. */
        if (!ok || i >= n_votes) {
            log_warn(LD_BUG, "Unexpected parameter %s in a vote; ignoring it.", escaped(param));
            if (!eq)
                continue;
        } else {
            vals[(size_t)i++] = val;
        }
        // The length includes the "=", so "foo=" doesn't take "foobar=1" for the same key.
        const size_t cur_param_len = (size_t)(eq + 1 - param);
        // More values of this key follow, so the group stays open and vals keeps filling.
        if (next_param && !strncmp(next_param, param, cur_param_len))
            continue;
        // With nine authorities, five votes for a key suffice. Fewer also suffice once they reach
        // MIN_VOTES_FOR_PARAM. The majority is of all authorities, not of the votes at hand.
        if (i > 0 && (i > total_authorities / 2 || i >= MIN_VOTES_FOR_PARAM)) {
            const int32_t median = median_int32(vals.data(), i);
            smartlist_add_asprintf(output, "%.*s%" PRId32, (int)cur_param_len, param, median);
        }
        // The next key starts filling vals from the beginning again.
        i = 0;
    }
    smartlist_free(param_list);
    return output;
}

namespace
{

/* What the header decides, and what the entries need from it. */
struct consensus_header_t {
    int method = 0;
    time_t valid_after = 0, fresh_until = 0, valid_until = 0;
    int vote_seconds = 0, dist_seconds = 0;
    char *client_versions = nullptr, *server_versions = nullptr; /* owned */
    char *packages = nullptr;                                    /* owned */
    smartlist_t *flags = nullptr;  /* owned names, sorted */
    smartlist_t *params = nullptr; /* owned "key=value" */
    bool any_params = false;       /* some vote has a parameter */
    char *params_text = nullptr;   /* owned: the params joined by blanks, or null */
    ~consensus_header_t()
    {
        // Runs on every way out of networkstatus_compute_consensus, including the early return
        // after a failed header, so members not yet set must be null.
        mox_free(client_versions);
        mox_free(server_versions);
        mox_free(packages);
        free_string_list(flags);
        free_string_list(params);
        mox_free(params_text);
    }
};

/* The low medians of the votes' times and delays; false after a warning when they break the
 * interval bounds, since a consensus that expires before it is fresh helps nobody. */
bool compute_header_times(consensus_header_t &h, smartlist_t *votes)
{
    const int n = smartlist_len(votes);
    std::vector<time_t> va, fu, vu;
    std::vector<int> vs, ds;
    for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes)) {
        // A consensus mixed in among the votes would distort every median, so it stops the
        // program.
        mox_assert(v->type == NS_TYPE_VOTE);
        va.push_back(v->valid_after);
        fu.push_back(v->fresh_until);
        vu.push_back(v->valid_until);
        vs.push_back(v->vote_seconds);
        ds.push_back(v->dist_seconds);
    }
    // Each field gets its own median, so the combination may match no single vote. That is why the
    // bounds are tested on the medians below.
    h.valid_after = median_time(va.data(), n);
    h.fresh_until = median_time(fu.data(), n);
    h.valid_until = median_time(vu.data(), n);
    h.vote_seconds = median_int(vs.data(), n);
    h.dist_seconds = median_int(ds.data(), n);
    const int min_interval = get_options()->TestingMoxNetwork ? MIN_VOTE_INTERVAL_FRESH_TESTING
                                                              : MIN_VOTE_INTERVAL_FRESH;
    if (h.fresh_until < h.valid_after + min_interval ||
        h.valid_until < h.fresh_until + min_interval || h.vote_seconds < MIN_VOTE_SECONDS ||
        h.dist_seconds < MIN_DIST_SECONDS) {
        log_warn(LD_DIR,
                 "The medians of the votes break the voting interval bounds (valid-after %" PRId64
                 ", fresh-until %" PRId64 ", valid-until %" PRId64
                 ", voting-delay %d %d); no consensus this period.",
                 (int64_t)h.valid_after, (int64_t)h.fresh_until, (int64_t)h.valid_until,
                 h.vote_seconds, h.dist_seconds);
        return false;
    }
    return true;
}

/* The versions more than half of the votes that list versions recommend. */
char *compute_versions(smartlist_t *votes, bool client)
{
    smartlist_t *combined = smartlist_new();
    smartlist_t *one = smartlist_new();
    int n_versioning = 0;
    for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes)) {
        // A vote without this line doesn't raise n_versioning, so it doesn't count against any
        // version. A vote with an empty list does raise it.
        const char *text = client ? v->client_versions : v->server_versions;
        if (!text)
            continue;
        smartlist_split_string(one, text, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
        sort_version_list(one, 1);
        smartlist_add_all(combined, one);
        // The strings now belong to combined, which frees them later; here they are dropped from
        // the list without being freed.
        smartlist_clear(one);
        ++n_versioning;
    }
    char *result = compute_consensus_versions_list(combined, n_versioning);
    free_string_list(combined);
    smartlist_free(one);
    return result;
}

/* The "package" lines that a majority of the votes naming a package (at least three) agree
 * on, sorted and joined. Caller frees. */
char *compute_packages(smartlist_t *votes)
{
    const int n_votes = smartlist_len(votes);
    // Groups the lines by their first two words, with one slot per vote, so a vote has at most one
    // line in each group; if it has several, the last valid one stays.
    std::map<std::string, std::vector<const char *>> by_key;
    for (int k = 0; k < n_votes; ++k) {
        const auto *v = static_cast<const networkstatus_t *>(smartlist_get(votes, k));
        if (!v->package_lines)
            continue;
        for (const char *line : smartlist_items<const char>(v->package_lines)) {
            if (!validate_recommended_package_line(line))
                continue;
            const char *sp = strchr(line, ' ');
            const char *sp2 = sp ? strchr(sp + 1, ' ') : nullptr;
            if (!sp2)
                continue;
            // For a line "foo 1.0 rest" the key is "foo 1.0", the text before the second blank.
            auto &slots = by_key[std::string(line, (size_t)(sp2 - line))];
            slots.resize((size_t)n_votes, nullptr);
            slots[(size_t)k] = line;
        }
    }
    smartlist_t *out = smartlist_new();
    smartlist_t *lines = smartlist_new();
    for (const auto &entry : by_key) {
        for (const char *line : entry.second)
            if (line)
                smartlist_add(lines, const_cast<char *>(line));
        const int n_holding = smartlist_len(lines);
        if (n_holding >= 3) {
            smartlist_sort_strings(lines);
            int count = 0;
            const char *best = smartlist_get_most_frequent_string_(lines, &count);
            // The majority is of the votes holding this key: of four, three must give the
            // identical line, and of five also three.
            if (best && count > n_holding / 2)
                smartlist_add_asprintf(out, "package %s\n", best);
        }
        smartlist_clear(lines);
    }
    smartlist_sort_strings(out);
    char *result = smartlist_join_strings(out, "", 0, nullptr);
    free_string_list(out);
    smartlist_free(lines);
    return result;
}

smartlist_t *compute_known_flags(smartlist_t *votes, int method)
{
    // The union of the flags the votes know. Its sorted order fixes the flag indices used by
    // map_flags and the order of flags in each entry.
    smartlist_t *flags = smartlist_new();
    for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes)) {
        for (const char *f : smartlist_items<const char>(v->known_flags))
            smartlist_add(flags, mox_strdup(f));
    }
    // This flag comes from the method and not from a vote; choose_flags decides it by its own
    // rule.
    if (method >= MIN_METHOD_FOR_ED25519_ID_VOTING)
        smartlist_add(flags, mox_strdup("NoEdConsensus"));
    smartlist_sort_strings(flags);
    smartlist_uniq_strings(flags);
    return flags;
}

bool compute_header(consensus_header_t &h, smartlist_t *votes, int total_authorities)
{
    // h.method must be set before this is called, since packages and flags depend on it. When the
    // times are rejected, nothing else has been filled in.
    if (!compute_header_times(h, votes))
        return false;
    h.client_versions = compute_versions(votes, true);
    h.server_versions = compute_versions(votes, false);
    h.packages = h.method >= MIN_METHOD_FOR_PACKAGE_LINES ? compute_packages(votes)
                                                         : mox_strdup("");
    h.flags = compute_known_flags(votes, h.method);
    for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes))
        h.any_params = h.any_params || (v->net_params && smartlist_len(v->net_params));
    h.params = dirvote_compute_params(votes, h.method, total_authorities);
    // If votes name parameters but none gets enough support, this is an empty string and not null,
    // and write_header still writes a "params" line.
    if (h.any_params)
        h.params_text = smartlist_join_strings(h.params, " ", 0, nullptr);
    return true;
}

void write_header(smartlist_t *chunks, const consensus_header_t &h, consensus_flavor_t flavor)
{
    char va[ISO_TIME_LEN + 1], fu[ISO_TIME_LEN + 1], vu[ISO_TIME_LEN + 1];
    format_iso_time(va, h.valid_after);
    format_iso_time(fu, h.fresh_until);
    format_iso_time(vu, h.valid_until);
    // The two flavors differ here just by the word after the version number. Each package line
    // already ends in a newline, so the packages are inserted without one.
    char *flaglist = smartlist_join_strings(h.flags, " ", 0, nullptr);
    smartlist_add_asprintf(chunks,
                           "network-status-version 3%s\n"
                           "vote-status consensus\n"
                           "consensus-method %d\n"
                           "valid-after %s\n"
                           "fresh-until %s\n"
                           "valid-until %s\n"
                           "voting-delay %d %d\n"
                           "client-versions %s\n"
                           "server-versions %s\n"
                           "%s"
                           "known-flags %s\n",
                           flavor == FLAV_MICRODESC ? " microdesc" : "", h.method, va, fu, vu,
                           h.vote_seconds, h.dist_seconds, h.client_versions, h.server_versions,
                           h.packages, flaglist);
    mox_free(flaglist);
    if (h.params_text)
        smartlist_add_asprintf(chunks, "params %s\n", h.params_text);
}

void write_voters(smartlist_t *chunks, smartlist_t *votes)
{
    smartlist_t *ents = smartlist_new();
    // Room for two entries per vote, a normal and a legacy one. ents holds pointers into this
    // array, so it must not be resized once filling has begun.
    std::vector<dir_src_ent_t> storage((size_t)smartlist_len(votes) * 2);
    size_t used = 0;
    for (networkstatus_t *v : smartlist_items<networkstatus_t>(votes)) {
        const networkstatus_voter_info_t *voter = vote_voter(v);
        storage[used] = {v, voter->identity_digest, 0};
        smartlist_add(ents, &storage[used++]);
        // An authority with a legacy identity is listed a second time under that digest.
        if (!mox_digest_is_zero(voter->legacy_id_digest)) {
            storage[used] = {v, voter->legacy_id_digest, 1};
            smartlist_add(ents, &storage[used++]);
        }
    }
    // Sorting is by digest alone, so a legacy entry may stand far from the normal entry of the
    // same authority.
    smartlist_sort(ents, compare_dir_src_ents_by_authority_id_);
    for (const dir_src_ent_t *e : smartlist_items<const dir_src_ent_t>(ents)) {
        const networkstatus_voter_info_t *voter = vote_voter(e->v);
        char fingerprint[HEX_DIGEST_LEN + 1], votedigest[HEX_DIGEST_LEN + 1];
        base16_encode(fingerprint, sizeof(fingerprint), e->digest, DIGEST_LEN);
        base16_encode(votedigest, sizeof(votedigest), voter->vote_digest, DIGEST_LEN);
        char *ip = mox_dup_ip(voter->addr);
        smartlist_add_asprintf(chunks, "dir-source %s%s %s %s %s %d %d\n", voter->nickname,
                               e->is_legacy ? "-legacy" : "", fingerprint, voter->address, ip,
                               (int)voter->dir_port, (int)voter->or_port);
        mox_free(ip);
        // A legacy entry consists of its "dir-source" line alone; contact and vote digest appear
        // once, with the normal entry.
        if (!e->is_legacy)
            smartlist_add_asprintf(chunks, "contact %s\nvote-digest %s\n",
                                   voter->contact ? voter->contact : "", votedigest);
    }
    smartlist_free(ents);
}

} // namespace

namespace
{

/* A nickname's standing in the Named votes: bound to one identity, or marked. */
struct naming_t {
    // BOUND means that Named votes agree on the identity in digest. CONFLICT means that they
    // disagree, or that a vote marks this very binding Unnamed. UNKNOWN means that there are just
    // Unnamed votes. The digest is empty for the last two.
    enum { BOUND, CONFLICT, UNKNOWN } kind = BOUND;
    std::string digest;
};

/* What every relay's entry is decided from. */
struct relay_ctx_t {
    // Borrowed; the header must outlive the context.
    const consensus_header_t *h;
    consensus_flavor_t flavor;
    int n_votes;
    int total_authorities;
    std::vector<std::vector<int>> flag_map; /* per vote: its flag i -> consensus flag index */
    std::vector<int> n_flag_voters;         /* per consensus flag: the votes that know it */
    std::vector<int> named_flag, unnamed_flag; /* per vote: bit of Named/Unnamed, or -1 */
    // An index of -1 matches no flag in choose_flags, so a flag missing from the consensus list is
    // never set through these.
    int flag_named = -1, flag_unnamed = -1, flag_noed = -1;
    int flag_exit = -1, flag_guard = -1, flag_running = -1, flag_badexit = -1;
    std::map<std::string, naming_t> naming;
    uint32_t max_unmeasured_bw_kb = DEFAULT_MAX_UNMEASURED_BW_KB;
    int n_authorities_measuring = 0;
    // Summed up entry by entry in compute_routerstatus_consensus and complete once write_entries
    // returns, so the weights can't be computed before that.
    int64_t G = 0, M = 0, E = 0, D = 0, T = 0;
};

std::string lower(const char *s)
{
    std::string out(s);
    // Nicknames that differ just in case share one naming record. The cast to unsigned char is
    // needed because tolower is undefined for negative values other than EOF.
    for (char &c : out)
        c = (char)tolower((unsigned char)c);
    return out;
}

int flag_index(const smartlist_t *flags, const char *name)
{
    return smartlist_string_pos(flags, name);
}

void map_flags(relay_ctx_t &ctx, smartlist_t *votes)
{
    // Each vote numbers its flags by its own list, so bit i means different flags in different
    // votes. If a vote knows "Exit Fast" and the consensus list is "BadExit Exit Fast", its map is
    // 1, 2.
    const smartlist_t *flags = ctx.h->flags;
    ctx.n_flag_voters.assign((size_t)smartlist_len(flags), 0);
    for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes)) {
        const int n_known = smartlist_len(v->known_flags);
        if (n_known > MAX_KNOWN_FLAGS_IN_VOTE)
            log_warn(LD_BUG, "Somehow, a vote has %d entries in known_flags", n_known);
        std::vector<int> map;
        int named = -1, unnamed = -1;
        for (int i = 0; i < n_known; ++i) {
            const char *f = static_cast<const char *>(smartlist_get(v->known_flags, i));
            // The lookup succeeds because the consensus list is the union of these same votes'
            // flags; j is used as an index right away.
            const int j = flag_index(flags, f);
            map.push_back(j);
            // Counts the votes that know each flag, which is the base for its majority in
            // choose_flags.
            ++ctx.n_flag_voters[(size_t)j];
            if (!strcmp(f, "Named"))
                named = i;
            else if (!strcmp(f, "Unnamed"))
                unnamed = i;
        }
        ctx.flag_map.push_back(std::move(map));
        ctx.named_flag.push_back(named);
        ctx.unnamed_flag.push_back(unnamed);
    }
    ctx.flag_named = flag_index(flags, "Named");
    ctx.flag_unnamed = flag_index(flags, "Unnamed");
    if (ctx.h->method >= MIN_METHOD_FOR_ED25519_ID_VOTING)
        ctx.flag_noed = flag_index(flags, "NoEdConsensus");
    ctx.flag_exit = flag_index(flags, "Exit");
    ctx.flag_guard = flag_index(flags, "Guard");
    ctx.flag_running = flag_index(flags, "Running");
    ctx.flag_badexit = flag_index(flags, "BadExit");
}

bool has_flag_bit(const vote_routerstatus_t *vrs, int bit)
{
    // A shift by 64 or more would be undefined, and a bit of -1 means that the vote doesn't know
    // the flag.
    return bit >= 0 && bit < 64 && (vrs->flags & (UINT64_C(1) << bit));
}

/* Calls note(nickname key, identity) for each entry whose vote knows the flag (bit per vote)
 * and sets it. */
template <typename Note>
void for_each_flagged(smartlist_t *votes, const std::vector<int> &bits,
                      Note note)
{
    int k = 0;
    for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes)) {
        // The bits were stored by map_flags in the order of votes, so the list must not be
        // reordered in between.
        const int bit = bits[(size_t)k++];
        if (bit < 0)
            continue;
        for (const vote_routerstatus_t *vrs :
             smartlist_items<const vote_routerstatus_t>(v->routerstatus_list)) {
            if (has_flag_bit(vrs, bit))
                note(lower(vrs->status.nickname),
                     std::string(vrs->status.identity_digest, DIGEST_LEN));
        }
    }
}

void compute_naming(relay_ctx_t &ctx, smartlist_t *votes)
{
    auto &naming = ctx.naming;
    // Named votes go first, because the second pass judges Unnamed votes against the bindings made
    // here. A second identity for a nickname turns it into a conflict, which later votes can't
    // undo.
    for_each_flagged(votes, ctx.named_flag, [&naming](const std::string &nick,
                                                           const std::string &id) {
        auto it = naming.find(nick);
        if (it == naming.end())
            naming[nick] = naming_t{naming_t::BOUND, id};
        else if (it->second.kind == naming_t::BOUND && it->second.digest != id)
            it->second = naming_t{naming_t::CONFLICT, ""};
    });
    for_each_flagged(votes, ctx.unnamed_flag, [&naming](const std::string &nick,
                                                             const std::string &id) {
        auto it = naming.find(nick);
        // Unnamed for the bound identity contradicts the binding. Unnamed for a different identity
        // agrees with it and changes nothing.
        if (it == naming.end())
            naming[nick] = naming_t{naming_t::UNKNOWN, ""};
        else if (it->second.kind == naming_t::BOUND && it->second.digest == id)
            it->second = naming_t{naming_t::CONFLICT, ""};
    });
}

/* The cap on unmeasured relays' bandwidth from the parameters. */
uint32_t compute_unmeasured_cap(const char *params_text)
{
    uint64_t v;
    const char *bad;
    const int found = dirvote_find_param_in_text(params_text, "maxunmeasuredbw", 1, UINT32_MAX,
                                                 &v, &bad);
    if (found < 0) {
        // bad points into the whole parameter text, so the element is cut at the next blank for
        // the log.
        const std::string elt(bad, strcspn(bad, " "));
        log_warn(LD_DIR, "Bad element '%s' in max unmeasured bw param", escaped(elt.c_str()));
    }
    return found > 0 ? (uint32_t)v : DEFAULT_MAX_UNMEASURED_BW_KB;
}

} // namespace

namespace
{

/* What the votes say about one relay. */
struct relay_votes_t {
    // One slot's worth of evidence for each vote that lists the relay. The vectors hold values
    // from just those votes that give one, so their sizes serve as vote counts in
    // choose_bandwidth.
    smartlist_t *entries = smartlist_new(); /* borrowed vote_routerstatus_t */
    smartlist_t *versions = smartlist_new(); /* borrowed */
    std::vector<int> flag_counts;
    const char *named_nickname = nullptr;
    bool naming_conflict = false;
    std::vector<uint32_t> guardfractions, measured, bandwidths;
    int num_ed_consensus = 0;
    const uint8_t *ed_id = nullptr;
    ~relay_votes_t()
    {
        smartlist_free(entries);
        smartlist_free(versions);
    }
};

void gather_votes(const relay_ctx_t &ctx, vote_routerstatus_t **vrs_lst, relay_votes_t &rv)
{
    rv.flag_counts.assign(ctx.n_flag_voters.size(), 0);
    for (int k = 0; k < ctx.n_votes; ++k) {
        // Slot k belongs to vote k, the same index as in flag_map and named_flag; null means that
        // this vote doesn't list the relay.
        const vote_routerstatus_t *vrs = vrs_lst[k];
        if (!vrs)
            continue;
        smartlist_add(rv.entries, const_cast<vote_routerstatus_t *>(vrs));
        if (vrs->version && vrs->version[0])
            smartlist_add(rv.versions, vrs->version);
        const std::vector<int> &map = ctx.flag_map[(size_t)k];
        // The flags are a 64-bit set, so flags past the first 64 of a vote are ignored.
        for (size_t i = 0; i < map.size() && i < 64; ++i) {
            if (vrs->flags & (UINT64_C(1) << i))
                ++rv.flag_counts[(size_t)map[i]];
        }
        if (has_flag_bit(vrs, ctx.named_flag[(size_t)k])) {
            if (rv.named_nickname && strcmp(rv.named_nickname, vrs->status.nickname)) {
                log_notice(LD_DIR, "Conflict on naming for router: %s vs %s", rv.named_nickname,
                           vrs->status.nickname);
                // Once set, this stays set, and the nickname kept from the Named votes is then
                // ignored in favor of the chosen description's.
                rv.naming_conflict = true;
            }
            rv.named_nickname = vrs->status.nickname;
        }
        if (vrs->status.has_guardfraction)
            rv.guardfractions.push_back(vrs->status.guardfraction_percentage);
        if (vrs->has_measured_bw)
            rv.measured.push_back(vrs->measured_bw_kb);
        if (vrs->status.has_bandwidth)
            rv.bandwidths.push_back(vrs->status.bandwidth_kb);
        if (vrs->ed25519_reflects_consensus) {
            ++rv.num_ed_consensus;
            /* The collator marks only the entries of one agreed key. */
            mox_assert(!rv.ed_id ||
                       fast_memeq(rv.ed_id, vrs->ed25519_id, ED25519_PUBKEY_LEN));
            rv.ed_id = vrs->ed25519_id;
        }
    }
}

/* The description most votes give; equally common ones go to the later publication. */
vote_routerstatus_t *choose_description(smartlist_t *entries)
{
    // Sorting puts identical descriptions next to each other, so the longest run is the most
    // common one. The list must not be empty, or the result is null; the caller makes sure of that
    // with its majority test.
    smartlist_sort(entries, compare_vote_rs_);
    vote_routerstatus_t *most = nullptr, *cur = nullptr;
    int most_n = 0, cur_n = 0;
    time_t most_published = 0;
    for (vote_routerstatus_t *rs : smartlist_items<vote_routerstatus_t>(entries)) {
        if (cur && !compare_vote_rs(cur, rs)) {
            ++cur_n;
            continue;
        }
        // On equal counts and equal publication times the earlier run in sort order stays. Two
        // votes for an older description lose to two for a newer one, but win over a single newer
        // vote.
        if (cur && (cur_n > most_n ||
                    (cur_n == most_n && cur->status.published_on > most_published))) {
            most = cur;
            most_n = cur_n;
            most_published = cur->status.published_on;
        }
        cur = rs;
        cur_n = 1;
    }
    // The last run has no successor to close it in the loop, so it is weighed here.
    if (cur && (cur_n > most_n || (cur_n == most_n && cur->status.published_on > most_published)))
        most = cur;
    return most;
}

void choose_ipv6(smartlist_t *entries, const vote_routerstatus_t *most, routerstatus_t *out)
{
    smartlist_t *pairs = smartlist_new();
    for (const vote_routerstatus_t *rs : smartlist_items<const vote_routerstatus_t>(entries)) {
        // Counts just the votes that match the chosen description in full. Votes without an IPv6
        // address aren't counted against one, so a single vote that names it can be enough.
        if (!compare_vote_rs(most, rs) && !mox_addr_is_null(&rs->status.ipv6_addr) &&
            rs->status.ipv6_orport)
            smartlist_add(pairs, mox_addr_port_new(&rs->status.ipv6_addr, rs->status.ipv6_orport));
    }
    smartlist_sort(pairs, compare_orports_);
    const auto *best = most_frequent<const mox_addr_port_t>(pairs, compare_orports_);
    // Without any candidate the address and port in out stay as the caller zeroed them.
    if (best) {
        mox_addr_copy(&out->ipv6_addr, &best->addr);
        out->ipv6_orport = best->port;
        log_debug(LD_DIR, "\"a\" line winner for %s is %s", most->status.nickname,
                  fmt_addrport(&best->addr, best->port));
    }
    SMARTLIST_FOREACH(pairs, mox_addr_port_t *, p, mox_free(p));
    smartlist_free(pairs);
}

/* The microdescriptor digest most of the entries like most name for the method. */
bool choose_microdesc(smartlist_t *entries, const vote_routerstatus_t *most, int method,
                      char *digest256_out)
{
    smartlist_t *digests = smartlist_new();
    for (const vote_routerstatus_t *rs : smartlist_items<const vote_routerstatus_t>(entries)) {
        char d[DIGEST256_LEN];
        // Returns false and leaves digest256_out unwritten when no matching vote names a digest
        // for this method, so the caller must test the result before using the buffer.
        if (!compare_vote_rs(most, rs) &&
            vote_routerstatus_find_microdesc_hash(d, rs, method, DIGEST_SHA256) == 0)
            smartlist_add(digests, mox_memdup(d, DIGEST256_LEN));
    }
    smartlist_sort(digests, cmp_digest256_);
    const char *best = most_frequent<const char>(digests, cmp_digest256_);
    if (best)
        memcpy(digest256_out, best, DIGEST256_LEN);
    SMARTLIST_FOREACH(digests, char *, d, mox_free(d));
    smartlist_free(digests);
    return best != nullptr;
}

} // namespace

namespace
{

/* The exit summary of the chosen descriptor's voters; null when no voter gave one. */
const char *choose_exit_summary(smartlist_t *entries, const routerstatus_t *out)
{
    char id_hex[HEX_DIGEST_LEN + 1], d_hex[HEX_DIGEST_LEN + 1];
    base16_encode(id_hex, sizeof(id_hex), out->identity_digest, DIGEST_LEN);
    base16_encode(d_hex, sizeof(d_hex), out->descriptor_digest, DIGEST_LEN);
    smartlist_t *summaries = smartlist_new();
    bool disagree = false;
    for (const vote_routerstatus_t *vsr : smartlist_items<const vote_routerstatus_t>(entries)) {
        // The identity and descriptor digests in out must be filled in before this is called.
        mox_assert(fast_memeq(out->identity_digest, vsr->status.identity_digest, DIGEST_LEN));
        // Summaries count just from votes for the chosen descriptor, as another descriptor may
        // carry another exit policy.
        if (!vsr->status.has_exitsummary || !vsr->status.exitsummary ||
            !fast_memeq(out->descriptor_digest, vsr->status.descriptor_digest, DIGEST_LEN))
            continue;
        if (smartlist_len(summaries) &&
            strcmp(static_cast<const char *>(smartlist_get(summaries, 0)), vsr->status.exitsummary))
            disagree = true;
        smartlist_add(summaries, vsr->status.exitsummary);
    }
    if (disagree)
        log_warn(LD_DIR,
                 "The voters disagreed on the exit policy summary  for router %s with descriptor "
                 "%s.  This really shouldn't have happened.",
                 id_hex, d_hex);
    if (!smartlist_len(summaries)) {
        log_warn(LD_DIR,
                 "Not one of the voters that made us selectdescriptor %s for router %s had an "
                 "exit policysummary",
                 d_hex, id_hex);
        // With none for the chosen descriptor, summaries from votes for other descriptors of this
        // relay are taken instead.
        for (const vote_routerstatus_t *vsr :
             smartlist_items<const vote_routerstatus_t>(entries)) {
            if (vsr->status.has_exitsummary && vsr->status.exitsummary)
                smartlist_add(summaries, vsr->status.exitsummary);
        }
    }
    const char *chosen = nullptr;
    if (!smartlist_len(summaries)) {
        log_warn(LD_DIR, "Wow, not one of the voters had an exit policy summary for %s.  Wow.",
                 id_hex);
    } else {
        // Equal strings must be adjacent for the most frequent one to be found. The returned
        // pointer borrows from a vote, so freeing the list leaves it valid.
        smartlist_sort(summaries, cmp_strings_);
        chosen = smartlist_get_most_frequent_string(summaries);
    }
    smartlist_free(summaries);
    return chosen;
}

/* The consensus flags of the relay, in the order of the flag list. */
void choose_flags(const relay_ctx_t &ctx, const relay_votes_t &rv, routerstatus_t *out,
                  std::vector<const char *> &chosen)
{
    bool is_named = false, is_unnamed = false;
    // Looks up the nickname already placed in out, so that must be settled first. A nickname bound
    // to another identity, in conflict or marked just Unnamed makes this relay Unnamed; one with
    // no record gets neither flag.
    auto it = ctx.naming.find(lower(out->nickname));
    if (it != ctx.naming.end()) {
        if (it->second.kind == naming_t::BOUND &&
            fast_memeq(it->second.digest.data(), out->identity_digest, DIGEST_LEN))
            is_named = true;
        else
            is_unnamed = true;
    }
    const smartlist_t *flags = ctx.h->flags;
    for (int j = 0; j < smartlist_len(flags); ++j) {
        bool set;
        if (j == ctx.flag_named)
            set = is_named;
        else if (j == ctx.flag_unnamed)
            set = is_unnamed;
        else if (j == ctx.flag_noed)
            set = rv.num_ed_consensus <= ctx.total_authorities / 2;
        else
            set = rv.flag_counts[(size_t)j] > ctx.n_flag_voters[(size_t)j] / 2;
        if (!set)
            continue;
        chosen.push_back(static_cast<const char *>(smartlist_get(flags, j)));
        // The later steps depend on these bits: an entry that isn't running is dropped, and Exit,
        // Guard and BadExit steer the bandwidth totals.
        if (j == ctx.flag_exit)
            out->is_exit = 1;
        else if (j == ctx.flag_guard)
            out->is_possible_guard = 1;
        else if (j == ctx.flag_running)
            out->is_flagged_running = 1;
        else if (j == ctx.flag_badexit)
            out->is_bad_exit = 1;
    }
    out->is_named = is_named;
    out->is_unnamed = is_unnamed;
}

void choose_bandwidth(const relay_ctx_t &ctx, relay_votes_t &rv, routerstatus_t *out)
{
    const int method = ctx.h->method;
    // Needs is_possible_guard from choose_flags. Fewer than three fractions are ignored, and the
    // entry then has none.
    if (method >= MIN_METHOD_FOR_GUARDFRACTION && out->is_possible_guard &&
        rv.guardfractions.size() >= 3) {
        out->has_guardfraction = 1;
        out->guardfraction_percentage =
            median_uint32(rv.guardfractions.data(), (int)rv.guardfractions.size());
        /* The parser keeps each fraction within 0..100, so the median is too. */
        mox_assert(out->guardfraction_percentage <= 100);
    }
    // Three measurements outweigh any number of self-reported bandwidths; with fewer, the
    // measurements aren't used at all.
    if (rv.measured.size() >= 3) {
        out->has_bandwidth = 1;
        out->bandwidth_kb = median_uint32(rv.measured.data(), (int)rv.measured.size());
    } else if (!rv.bandwidths.empty()) {
        out->has_bandwidth = 1;
        out->bw_is_unmeasured = 1;
        out->bandwidth_kb = median_uint32(rv.bandwidths.data(), (int)rv.bandwidths.size());
        // The cap applies just when at least three votes carry measurements. For example, with a
        // cap of 20 a median of 500 becomes 20, while with two measuring votes it stays 500.
        if (method >= MIN_METHOD_TO_CLIP_UNMEASURED_BW && ctx.n_authorities_measuring > 2 &&
            out->bandwidth_kb > ctx.max_unmeasured_bw_kb)
            out->bandwidth_kb = ctx.max_unmeasured_bw_kb;
    }
}

/* The most common version among the entries that give one, or null. */
const char *choose_version(smartlist_t *versions)
{
    if (!smartlist_len(versions))
        return nullptr;
    // The sort brings equal versions together for counting and makes the outcome independent of
    // vote order.
    sort_version_list(versions, 0);
    return smartlist_get_most_frequent_string(versions);
}

} // namespace

namespace
{

void write_entry(smartlist_t *chunks, const relay_ctx_t &ctx, const routerstatus_t *out,
                 const std::vector<const char *> &flags, const char *version,
                 const char *microdesc_digest, const char *summary)
{
    const bool md = ctx.flavor == FLAV_MICRODESC;
    char *head = routerstatus_format_entry(out, nullptr,
                                           md ? NS_V3_CONSENSUS_MICRODESC : NS_V3_CONSENSUS,
                                           nullptr);
    if (!head) {
        // Leaves out one entry instead of failing the consensus. Its bandwidth has already been
        // added to the totals by then.
        log_warn(LD_BUG, "Unable to print router status for %s; leaving it out.", out->nickname);
        return;
    }
    std::string text(head);
    mox_free(head);
    if (md) {
        // The digest is raw and must be valid here; the caller returns early for this flavor when
        // none was found.
        char m64[BASE64_DIGEST256_LEN + 1];
        digest256_to_base64(m64, microdesc_digest);
        text += std::string("m ") + m64 + "\n";
    }
    text += "s";
    for (const char *f : flags)
        text += std::string(" ") + f;
    if (version)
        text += std::string("\nv ") + version;
    text += "\n";
    if (out->has_bandwidth) {
        text += "w Bandwidth=" + std::to_string(out->bandwidth_kb);
        // The marker tells readers that the figure isn't a measured one; older methods must not
        // write it, or the text would differ from that of other authorities.
        if (out->bw_is_unmeasured && ctx.h->method >= MIN_METHOD_TO_CLIP_UNMEASURED_BW)
            text += " Unmeasured=1";
        if (out->has_guardfraction)
            text += " GuardFraction=" + std::to_string(out->guardfraction_percentage);
        text += "\n";
    }
    // The microdescriptor flavor carries an "m" line and no exit summary; the other flavor is the
    // reverse.
    if (!md && summary)
        text += std::string("p ") + summary + "\n";
    smartlist_add(chunks, mox_strdup(text.c_str()));
}

/* Decides one relay's entry and appends it; counts its bandwidth toward the weights. */
void compute_routerstatus_consensus(smartlist_t *chunks, relay_ctx_t &ctx,
                                    vote_routerstatus_t **vrs_lst)
{
    relay_votes_t rv;
    gather_votes(ctx, vrs_lst, rv);
    // More than half of all authorities must list the relay, whatever the number of votes: with
    // nine authorities that is five, even if just six voted. This also guarantees a non-empty list
    // for choose_description.
    if (smartlist_len(rv.entries) <= ctx.total_authorities / 2)
        return;
    if (rv.num_ed_consensus > 0) {
        mox_assert(ctx.h->method >= MIN_METHOD_FOR_ED25519_ID_VOTING);
        if (rv.num_ed_consensus <= ctx.total_authorities / 2)
            log_warn(LD_BUG, "Not enough entries had ed_consensus set; how can we have a "
                             "consensus of %d?",
                     rv.num_ed_consensus);
    }
    const vote_routerstatus_t *most = choose_description(rv.entries);
    routerstatus_t out;
    // Everything not decided below must read as absent, such as the flag bits, the bandwidth and
    // the IPv6 address.
    memset(&out, 0, sizeof(out));
    const int method = ctx.h->method;
    if (method >= MIN_METHOD_FOR_A_LINES)
        choose_ipv6(rv.entries, most, &out);
    char microdesc_digest[DIGEST256_LEN];
    const bool have_md = choose_microdesc(rv.entries, most, method, microdesc_digest);
    memcpy(out.identity_digest, most->status.identity_digest, DIGEST_LEN);
    memcpy(out.descriptor_digest, most->status.descriptor_digest, DIGEST_LEN);
    out.addr = most->status.addr;
    out.published_on = most->status.published_on;
    out.or_port = most->status.or_port;
    out.dir_port = most->status.dir_port;
    // A nickname on which the Named votes agree wins over the chosen description's. It has to be
    // in place before choose_flags, which looks it up in the naming table.
    strlcpy(out.nickname,
            rv.named_nickname && !rv.naming_conflict ? rv.named_nickname : most->status.nickname,
            sizeof(out.nickname));
    std::vector<const char *> flags;
    choose_flags(ctx, rv, &out, flags);
    // A relay without the Running flag gets no entry and adds nothing to the totals.
    if (!out.is_flagged_running)
        return;
    const char *version = choose_version(rv.versions);
    choose_bandwidth(ctx, rv, &out);
    // A bad exit doesn't count as an exit here, so its bandwidth goes to guards or middles. The
    // totals are updated before the microdescriptor test below, so both flavors get the same
    // weights from the same votes.
    update_total_bandwidth_weights(&out, out.is_exit && !out.is_bad_exit, out.is_possible_guard,
                                   &ctx.G, &ctx.M, &ctx.E, &ctx.D, &ctx.T);
    const char *summary = choose_exit_summary(rv.entries, &out);
    if (ctx.flavor == FLAV_MICRODESC && !have_md)
        return;
    write_entry(chunks, ctx, &out, flags, version, microdesc_digest, summary);
}

void write_entries(smartlist_t *chunks, relay_ctx_t &ctx, smartlist_t *votes)
{
    // The votes go in by their sorted order, because the per-relay arrays that come back are read
    // with the same vote index as flag_map. All votes must be added before collation.
    dircollator_t *collator = dircollator_new(ctx.n_votes, ctx.total_authorities);
    for (networkstatus_t *v : smartlist_items<networkstatus_t>(votes))
        dircollator_add_vote(collator, v);
    dircollator_collate(collator, ctx.h->method);
    const int n = dircollator_n_routers(collator);
    for (int i = 0; i < n; ++i)
        compute_routerstatus_consensus(chunks, ctx, dircollator_get_votes_for_router(collator, i));
    dircollator_free(collator);
}

/* Appends the signature section: the digest covers everything through "directory-signature ".
 * The text so far, signed, or null after a warning. */
char *sign_consensus(smartlist_t *chunks, consensus_flavor_t flavor, crypto_pk_t *identity_key,
                     crypto_pk_t *signing_key, const char *legacy_id_key_digest,
                     crypto_pk_t *legacy_signing_key)
{
    const bool md = flavor == FLAV_MICRODESC;
    const size_t digest_len = md ? DIGEST256_LEN : DIGEST_LEN;
    char digest[DIGEST256_LEN];
    // This word goes into chunks before the digest is taken, so it is signed too; the fingerprints
    // that complete the line come after it and are not.
    smartlist_add(chunks, mox_strdup("directory-signature "));
    char *body = smartlist_join_strings(chunks, "", 0, nullptr);
    const int r = md ? crypto_digest256(digest, body, strlen(body), DIGEST_SHA256)
                     : crypto_digest(digest, body, strlen(body));
    mox_free(body);
    char id_fp[HEX_DIGEST_LEN + 1], sk_fp[HEX_DIGEST_LEN + 1];
    if (r < 0 || crypto_pk_get_fingerprint(identity_key, id_fp, 0) < 0 ||
        crypto_pk_get_fingerprint(signing_key, sk_fp, 0) < 0) {
        log_warn(LD_BUG, "Couldn't sign consensus networkstatus.");
        return nullptr;
    }
    const char *alg = md ? "sha256 " : "";
    smartlist_add_asprintf(chunks, "%s%s %s\n", alg, id_fp, sk_fp);
    char *sig = router_get_dirobj_signature(digest, digest_len, signing_key);
    if (!sig) {
        log_warn(LD_BUG, "Couldn't sign consensus networkstatus.");
        return nullptr;
    }
    // chunks now owns the signature. On any failure the partly extended list is left for the
    // caller to free.
    smartlist_add(chunks, sig);
    // The legacy key signs the same digest, so this second signature doesn't cover the first one.
    // It is added when both the digest and the key are given.
    if (legacy_id_key_digest && legacy_signing_key) {
        char legacy_hex[HEX_DIGEST_LEN + 1], legacy_sk_fp[HEX_DIGEST_LEN + 1];
        base16_encode(legacy_hex, sizeof(legacy_hex), legacy_id_key_digest, DIGEST_LEN);
        char *legacy_sig = crypto_pk_get_fingerprint(legacy_signing_key, legacy_sk_fp, 0) < 0
                               ? nullptr
                               : router_get_dirobj_signature(digest, digest_len,
                                                             legacy_signing_key);
        if (!legacy_sig) {
            log_warn(LD_BUG, "Couldn't sign consensus networkstatus.");
            return nullptr;
        }
        smartlist_add_asprintf(chunks, "directory-signature %s%s %s\n", alg, legacy_hex,
                               legacy_sk_fp);
        smartlist_add(chunks, legacy_sig);
    }
    return smartlist_join_strings(chunks, "", 0, nullptr);
}

/* The consensus parses back, and its weights pass the clients' check. */
bool check_own_consensus(const char *text, int method, bool wrote_weights)
{
    // Catches a document that other parsers would refuse before it is handed on. Just a failed
    // parse makes this return false; the outcome of the weight check doesn't change the result.
    networkstatus_t *c = networkstatus_parse_vote_from_string(text, nullptr, NS_TYPE_CONSENSUS);
    if (!c) {
        log_err(LD_BUG, "Generated a networkstatus consensus we couldn't parse.");
        return false;
    }
    if (wrote_weights)
        (void)networkstatus_verify_bw_weights(c, method);
    networkstatus_vote_free(c);
    return true;
}

} // namespace

// Returns the signed text, owned by the caller, or null when there are no votes, the times are out
// of bounds, signing fails or the result doesn't parse. The caller's vote list is left sorted by
// authority identity.
char *networkstatus_compute_consensus(smartlist_t *votes, int total_authorities,
                                      crypto_pk_t *identity_key, crypto_pk_t *signing_key,
                                      const char *legacy_id_key_digest,
                                      crypto_pk_t *legacy_signing_key, consensus_flavor_t flavor)
{
    mox_assert(flavor == FLAV_NS || flavor == FLAV_MICRODESC);
    // The majority tests divide the number of authorities by two, which makes sense just when
    // there are at least as many authorities as votes.
    mox_assert(total_authorities >= smartlist_len(votes));
    mox_assert(total_authorities > 0);
    if (!smartlist_len(votes)) {
        log_warn(LD_DIR, "Can't compute a consensus from no votes.");
        return nullptr;
    }
    consensus_header_t h;
    h.method = compute_consensus_method(votes);
    if (!consensus_method_is_supported(h.method)) {
        log_warn(LD_DIR, "The other authorities will use consensus method %d, which I don't "
                         "support.  Maybe I should upgrade!",
                 h.method);
        // We go on with our highest method, though authorities that use the other method may then
        // arrive at a different text that our signature doesn't match.
        h.method = MAX_SUPPORTED_CONSENSUS_METHOD;
    } else {
        log_info(LD_DIR, "Generating consensus using method %d.", h.method);
    }
    // This order must be fixed before map_flags and the collator run, since both identify a vote
    // by its position. It also keeps the order in which votes arrived from influencing the result.
    smartlist_sort(votes, compare_votes_by_authority_id_);
    if (!compute_header(h, votes, total_authorities))
        return nullptr;

    relay_ctx_t ctx;
    ctx.h = &h;
    ctx.flavor = flavor;
    ctx.n_votes = smartlist_len(votes);
    ctx.total_authorities = total_authorities;
    if (h.method >= MIN_METHOD_TO_CLIP_UNMEASURED_BW && h.params_text)
        ctx.max_unmeasured_bw_kb = compute_unmeasured_cap(h.params_text);
    // Must come before compute_naming, which needs the per-vote Named and Unnamed bits found here.
    map_flags(ctx, votes);
    compute_naming(ctx, votes);
    // choose_bandwidth reads this count, so it must be complete before any entry is written.
    for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes))
        ctx.n_authorities_measuring += v->has_measured_bws;

    smartlist_t *chunks = smartlist_new();
    write_header(chunks, h, flavor);
    write_voters(chunks, votes);
    // Writing the entries also sums up the bandwidth totals, so the weights line can't be computed
    // until this is done.
    write_entries(chunks, ctx, votes);
    smartlist_add(chunks, mox_strdup("directory-footer\n"));
    // Without parameters the text is null, and the default scale applies.
    const int64_t weight_scale = dirvote_weight_scale_from_params(h.params_text);
    const bool wrote_weights = networkstatus_compute_bw_weights_v10(
                                   chunks, ctx.G, ctx.M, ctx.E, ctx.D, ctx.T, weight_scale) == 1;
    char *result = sign_consensus(chunks, flavor, identity_key, signing_key, legacy_id_key_digest,
                                  legacy_signing_key);
    // The result is a separately joined string, so the chunks can go whether signing succeeded or
    // not.
    free_string_list(chunks);
    if (result && !check_own_consensus(result, h.method, wrote_weights)) {
        mox_free(result);
        result = nullptr;
    }
    return result;
}
