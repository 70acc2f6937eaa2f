#include "or/history/geoip.h"

#include <algorithm>
#include <cinttypes>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <utility>
#include <vector>
#include <cstdio>
#include <cstring>

#include "common/binascii.h"
#include "common/compat.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "common/ht.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/crypto/crypto.h"
#include "or/config/config_files.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/history/rephist_stats.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/history/history_hooks.h"

namespace
{

// One country. Its position in geoip_countries is its number, so entries are appended and not
// removed singly; a removal in the middle would renumber what the range tables refer to.
struct geoip_country_t {
    // Two letters and the terminating NUL, stored in lower case.
    char countrycode[3];
    uint32_t n_v3_ns_requests; /* network-status requests in this statistics interval */
};

// One IPv4 range in host byte order. Both ends are inclusive: the lookup accepts ipaddr equal to
// ip_low or to ip_high.
struct geoip_ipv4_entry_t {
    uint32_t ip_low;
    uint32_t ip_high;
    int country;
};

// One IPv6 range, both ends inclusive. The addresses are in network byte order, so a memcmp of the
// bytes orders them numerically.
struct geoip_ipv6_entry_t {
    struct in6_addr ip_low;
    struct in6_addr ip_high;
    int country;
};

} // namespace

/* Index is the country number. */
static smartlist_t *geoip_countries = nullptr;
/* Lower-case code to country number plus 1 (so that no value is null). */
static strmap_t *country_idxplus1_by_lc_code = nullptr;
// Null until a file of that family is opened successfully. The lookups tell "no table" (-1) from
// "address in no range" (0) by this pointer.
static smartlist_t *geoip_ipv4_entries = nullptr;
static smartlist_t *geoip_ipv6_entries = nullptr;
// Digest of the text of the last file loaded for each family, reported by geoip_db_digest.
static char geoip_digest[DIGEST_LEN];
static char geoip6_digest[DIGEST_LEN];

static void init_geoip_countries(void)
{
    if (geoip_countries)
        return;
    geoip_countries = smartlist_new();
    country_idxplus1_by_lc_code = strmap_new();
    auto *c = static_cast<geoip_country_t *>(mox_calloc(1, sizeof(geoip_country_t)));
    strlcpy(c->countrycode, "??", sizeof(c->countrycode));
    smartlist_add(geoip_countries, c);
    strmap_set_lc(country_idxplus1_by_lc_code, "??", (void *)(uintptr_t)1);
}

/* The number of code, adding it when new. */
static int geoip_country_index_add(const char *code)
{
    void *idxplus1 = strmap_get_lc(country_idxplus1_by_lc_code, code);
    if (idxplus1)
        return (int)(uintptr_t)idxplus1 - 1;
    auto *c = static_cast<geoip_country_t *>(mox_calloc(1, sizeof(geoip_country_t)));
    strlcpy(c->countrycode, code, sizeof(c->countrycode));
    mox_strlower(c->countrycode);
    smartlist_add(geoip_countries, c);
    int idx = smartlist_len(geoip_countries) - 1;
    // The new country sits at the end, so with 5 countries already present the next one gets
    // number 5 and is stored in the map as 6.
    strmap_set_lc(country_idxplus1_by_lc_code, code, (void *)(uintptr_t)(idx + 1));
    return idx;
}

// The %2s conversion also accepts a single character, so the parsers need this check on top of the
// conversion count.
static int code_is_two_chars(const char *code)
{
    return strlen(code) == 2;
}

/* 0 and the range of one IPv4 line, or -1. */
static int parse_ipv4_line(const char *line, uint32_t *low, uint32_t *high, char *code)
{
    // The results go to locals first, so *low and *high stay untouched when neither form matches.
    // The code buffer is written directly and must hold 3 bytes.
    unsigned lo = 0, hi = 0;
    char trailing = 0;
    // The plain form, such as "100,199,US". It fails at the first character of a quoted line,
    // which leaves that line to the second attempt.
    if (mox_sscanf(line, "%u,%u,%2s", &lo, &hi, code) == 3 && code_is_two_chars(code)) {
        *low = lo;
        *high = hi;
        return 0;
    }
    // The quoted form, such as "\"100\",\"199\",\"US\",...". The extra %c has to read a comma, so
    // a quoted line counts only when more fields follow the code.
    if (mox_sscanf(line, "\"%u\",\"%u\",\"%2s\"%c", &lo, &hi, code, &trailing) == 4 &&
        code_is_two_chars(code) && trailing == ',') {
        *low = lo;
        *high = hi;
        return 0;
    }
    return -1;
}

/* 0 and the range of one IPv6 line, or -1. */
static int parse_ipv6_line(const char *line, struct in6_addr *low, struct in6_addr *high,
                           char *code)
{
    // Splits by hand at the first two commas: low address, high address, code. The low address may
    // already be written to *low when a later field fails, so the outputs mean something only when
    // 0 is returned.
    const char *c1 = strchr(line, ',');
    if (!c1)
        return -1;
    const char *c2 = strchr(c1 + 1, ',');
    if (!c2)
        return -1;
    char buf[MOX_ADDR_BUF_LEN];
    size_t n = (size_t)(c1 - line);
    // An address text that would not leave room for the NUL in buf is rejected before the copy.
    if (n >= sizeof(buf))
        return -1;
    memcpy(buf, line, n);
    buf[n] = '\0';
    if (mox_inet_pton(AF_INET6, buf, low) != 1)
        return -1;
    n = (size_t)(c2 - c1 - 1);
    if (n >= sizeof(buf))
        return -1;
    memcpy(buf, c1 + 1, n);
    buf[n] = '\0';
    if (mox_inet_pton(AF_INET6, buf, high) != 1)
        return -1;
    const char *cc = c2 + 1;
    // The code must be exactly two characters up to the line end or the end of the text. "US"
    // passes with or without a newline, while "USA" or a further field makes the line fail.
    size_t cclen = strcspn(cc, "\n");
    if (cclen != 2)
        return -1;
    code[0] = cc[0];
    code[1] = cc[1];
    code[2] = '\0';
    return 0;
}

// Orders by the low end alone, compared rather than subtracted: the difference of two 32-bit
// unsigned values does not fit the sign of an int.
static int cmp_ipv4_entries(const void **a, const void **b)
{
    auto *ea = static_cast<const geoip_ipv4_entry_t *>(*a);
    auto *eb = static_cast<const geoip_ipv4_entry_t *>(*b);
    if (ea->ip_low < eb->ip_low)
        return -1;
    return ea->ip_low > eb->ip_low ? 1 : 0;
}

// Byte order is numeric order here, because the addresses are stored most significant byte first.
// The IPv6 lookup compares the same way, and the two must agree.
static int cmp_ipv6_entries(const void **a, const void **b)
{
    auto *ea = static_cast<const geoip_ipv6_entry_t *>(*a);
    auto *eb = static_cast<const geoip_ipv6_entry_t *>(*b);
    return memcmp(&ea->ip_low, &eb->ip_low, sizeof(struct in6_addr));
}

// Frees the ranges and then the list that holds them; a null list is left alone, so it can run
// before the first load.
static void free_entries(smartlist_t **entries)
{
    if (!*entries)
        return;
    for (int i = 0; i < smartlist_len(*entries); ++i)
        mox_free_(smartlist_get(*entries, i));
    smartlist_free(*entries);
}

/* Appends the range low..high of code to table, unless high is below low. */
template <typename Entry, typename Addr, typename Below>
static void geoip_add_entry(smartlist_t *table, const Addr &low, const Addr &high,
                            const char *code, Below below)
{
    // Tested before the country is registered, so a reversed range does not add its code to the
    // country list. A range of one address, low equal to high, is kept.
    if (below(high, low))
        return;
    auto *e = static_cast<Entry *>(mox_calloc(1, sizeof(Entry)));
    e->ip_low = low;
    e->ip_high = high;
    e->country = geoip_country_index_add(code);
    smartlist_add(table, e);
}

/* Adds one non-comment line of family's file to table; a line that does not parse is skipped
 * with a warning, a range whose high end is below its low end silently. */
static void geoip_add_line(int family, const char *fam_name, const char *line, smartlist_t *table)
{
    // Zeroed and one byte longer than a code, as both parsers expect.
    char code[3] = {0, 0, 0};
    if (family == AF_INET) {
        uint32_t low = 0, high = 0;
        if (parse_ipv4_line(line, &low, &high, code) == 0) {
            geoip_add_entry<geoip_ipv4_entry_t>(table, low, high, code,
                                                [](uint32_t a, uint32_t b) { return a < b; });
            return;
        }
    } else {
        struct in6_addr low, high;
        if (parse_ipv6_line(line, &low, &high, code) == 0) {
            geoip_add_entry<geoip_ipv6_entry_t>(
                table, low, high, code, [](const struct in6_addr &a, const struct in6_addr &b) {
                    // The comparison covers the whole 16-byte address, so "below" means
                    // numerically lower.
                    return memcmp(&a, &b, sizeof(a)) < 0;
                });
            return;
        }
    }
    // Reached only when the parser refused the line; a reversed range has returned above. The text
    // is escaped because it comes straight from the file and may hold control characters.
    log_warn(LD_GENERAL, "Unable to parse line from GEOIP %s file: %s", fam_name, escaped(line));
}

// Replaces the table of one family. The countries are kept over a reload, so numbers already
// handed out and the request counters stay valid. Returns -1 when the file cannot be opened;
// unparsable lines only cost a warning each and the load still succeeds.
int geoip_load_file(int family, const char *filename)
{
    mox_assert(family == AF_INET || family == AF_INET6);
    const char *fam_name = family == AF_INET ? "IPv4" : "IPv6";
    const char *reason = "";
    // Decides only how loud a failed open is: a warning when the options need the data, an info
    // message otherwise.
    const int needed = options_need_geoip_info(get_options(), &reason);
    FILE *f = mox_fopen_cloexec(filename, "r");
    if (!f) {
        log_fn(needed ? LOG_WARN : LOG_INFO, LD_GENERAL, "Failed to open GEOIP file %s.  %s",
               filename, reason ? reason : "");
        return -1;
    }
    init_geoip_countries();
    smartlist_t **table = family == AF_INET ? &geoip_ipv4_entries : &geoip_ipv6_entries;
    // The old table is dropped only once the new file is open, so a failed open leaves the earlier
    // data in use.
    free_entries(table);
    *table = smartlist_new();
    crypto_digest_t *digest = crypto_digest_new();
    log_notice(LD_GENERAL, "Parsing GEOIP %s file %s.", fam_name, filename);

    /* A line longer than the buffer is read, digested and judged as several lines. */
    char buf[512];
    while (fgets(buf, sizeof(buf), f)) {
        // Digested before comments and blank lines are skipped, so a change in a comment alters
        // the digest too.
        crypto_digest_add_bytes(digest, buf, strlen(buf));
        const char *line = eat_whitespace(buf);
        /* Blank lines (and the line end of an over-long line) are not worth a warning. */
        if (*line == '#' || *line == '\0')
            continue;
        geoip_add_line(family, fam_name, line, *table);
    }
    fclose(f);
    if (family == AF_INET) {
        // The lines are appended in file order, but the lookup bisects, so the table must be
        // sorted before anyone searches it. The sort and the digest come before the change notice,
        // so a lookup made from there sees the finished table.
        smartlist_sort(*table, cmp_ipv4_entries);
        crypto_digest_get_digest(digest, geoip_digest, DIGEST_LEN);
        history_country_table_changed();
    } else {
        smartlist_sort(*table, cmp_ipv6_entries);
        crypto_digest_get_digest(digest, geoip6_digest, DIGEST_LEN);
    }
    crypto_digest_free(digest);
    return 0;
}

// True as soon as the family's table exists, even when the file held no usable range.
int geoip_is_loaded(int family)
{
    mox_assert(family == AF_INET || family == AF_INET6);
    if (!geoip_countries)
        return 0;
    return (family == AF_INET ? geoip_ipv4_entries : geoip_ipv6_entries) != nullptr;
}

// Bisects the sorted ranges and returns the country number, 0 when no range holds the address, or
// -1 without a table. It relies on ranges that do not overlap: with 100-199 and 300-399, address
// 250 is above the first and below the second, the bounds cross and the result is 0.
int geoip_get_country_by_ipv4(uint32_t ipaddr)
{
    if (!geoip_ipv4_entries)
        return -1;
    // For an empty table hi starts at -1, so the loop is skipped and the answer is 0.
    int lo = 0, hi = smartlist_len(geoip_ipv4_entries) - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        auto *e = static_cast<const geoip_ipv4_entry_t *>(smartlist_get(geoip_ipv4_entries, mid));
        if (ipaddr < e->ip_low)
            hi = mid - 1;
        else if (ipaddr > e->ip_high)
            lo = mid + 1;
        else
            return e->country;
    }
    return 0;
}

// Same search and same results as for IPv4, with whole addresses compared as bytes in the order
// used by cmp_ipv6_entries.
int geoip_get_country_by_ipv6(const struct in6_addr *addr)
{
    if (!geoip_ipv6_entries)
        return -1;
    int lo = 0, hi = smartlist_len(geoip_ipv6_entries) - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        auto *e = static_cast<const geoip_ipv6_entry_t *>(smartlist_get(geoip_ipv6_entries, mid));
        if (memcmp(addr, &e->ip_low, sizeof(*addr)) < 0)
            hi = mid - 1;
        else if (memcmp(addr, &e->ip_high, sizeof(*addr)) > 0)
            lo = mid + 1;
        else
            return e->country;
    }
    return 0;
}

// Gives -1 both for a family other than the two and for a family without a table; the counting
// code here turns that into country 0.
int geoip_get_country_by_addr(const mox_addr_t *addr)
{
    if (mox_addr_family(addr) == AF_INET)
        return geoip_get_country_by_ipv4(mox_addr_to_ipv4h(addr));
    if (mox_addr_family(addr) == AF_INET6)
        return geoip_get_country_by_ipv6(&addr->addr.in6_addr);
    return -1;
}

country_t geoip_get_country(const char *countrycode)
{
    if (!country_idxplus1_by_lc_code)
        return -1;
    void *idxplus1 = strmap_get_lc(country_idxplus1_by_lc_code, countrycode);
    if (!idxplus1)
        return -1;
    return (country_t)((int)(uintptr_t)idxplus1 - 1);
}

// Creates the list if need be, so the result is at least 1 and a table of that size has a slot for
// the unknown country.
int geoip_get_n_countries(void)
{
    init_geoip_countries();
    return smartlist_len(geoip_countries);
}

const char *geoip_get_country_name(country_t num)
{
    if (geoip_countries && num >= 0 && num < smartlist_len(geoip_countries)) {
        auto *c = static_cast<const geoip_country_t *>(smartlist_get(geoip_countries, num));
        return c->countrycode;
    }
    return "??";
}

// Hex digest of the loaded file in a static buffer: the next call overwrites it, so a caller that
// needs both families must copy the first result.
const char *geoip_db_digest(int family)
{
    static char buf[HEX_DIGEST_LEN + 1];
    mox_assert(family == AF_INET || family == AF_INET6);
    base16_encode(buf, sizeof(buf), family == AF_INET ? geoip_digest : geoip6_digest, DIGEST_LEN);
    return buf;
}

int getinfo_helper_geoip(control_connection_t *control_conn, const char *question,
                         char **answer, const char **errmsg)
{
    (void)control_conn;
    *answer = nullptr;
    if (strcmpstart(question, "ip-to-country/"))
        return 0;
    mox_addr_t addr;
    const int family = mox_addr_parse(&addr, question + strlen("ip-to-country/"));
    if (family != AF_INET && family != AF_INET6) {
        *errmsg = "Invalid address family";
        return -1;
    }
    if (!geoip_is_loaded(family)) {
        *errmsg = "GeoIP data not loaded";
        return -1;
    }
    *answer = mox_strdup(geoip_get_country_name((country_t)geoip_get_country_by_addr(&addr)));
    return 0;
}

static void geoip_stats_free_all(void);

// Frees the statistics as well as the tables and the country list.
void geoip_free_all(void)
{
    geoip_stats_free_all();
    free_entries(&geoip_ipv4_entries);
    free_entries(&geoip_ipv6_entries);
    if (geoip_countries) {
        for (int i = 0; i < smartlist_len(geoip_countries); ++i)
            mox_free_(smartlist_get(geoip_countries, i));
        smartlist_free(geoip_countries);
    }
    strmap_free(country_idxplus1_by_lc_code, nullptr);
}

/* ---- Client counting ---- */

namespace
{

// One client, distinct by address, transport and action: the same address seen connecting and
// asking for a network status makes two entries. The entry owns its transport_name, which is null
// for a client without a transport.
struct clientmap_entry_t {
    HT_ENTRY(clientmap_entry_t) node;
    mox_addr_t addr;
    char *transport_name;
    /* Minutes rather than seconds keep the entry small; a day needs no finer grain. */
    unsigned last_seen_in_minutes : 30;
    // Two bits hold the values 0 to 3, so a further client action beyond that would need a wider
    // field.
    unsigned action : 2;
};

// Leaves the action out. That is allowed, since equal entries still hash alike; entries differing
// only in action share a hash value and are told apart by clientmap_entries_eq.
unsigned clientmap_entry_hash(const clientmap_entry_t *a)
{
    unsigned h = (unsigned)mox_addr_hash(&a->addr);
    if (a->transport_name)
        h += (unsigned)siphash24g(a->transport_name, strlen(a->transport_name));
    return h;
}

int clientmap_entries_eq(const clientmap_entry_t *a, const clientmap_entry_t *b)
{
    if (strcmp_opt(a->transport_name, b->transport_name))
        return 0;
    return !mox_addr_compare(&a->addr, &b->addr, CMP_EXACT) && a->action == b->action;
}

using clientmap_t = ht_table<clientmap_entry_t, &clientmap_entry_t::node, clientmap_entry_hash,
                             clientmap_entries_eq>;

// One directory request being timed, keyed by id and type together. The state starts at 0 and
// climbs one step at a time; completion_time is meaningful only when completed is set.
struct dirreq_map_entry_t {
    HT_ENTRY(dirreq_map_entry_t) node;
    uint64_t dirreq_id;
    unsigned state : 3;
    unsigned type : 1;
    unsigned completed : 1;
    struct timeval request_time;
    size_t response_size;
    struct timeval completion_time;
};

unsigned dirreq_map_ent_hash(const dirreq_map_entry_t *e)
{
    // Uses the low 32 bits of the id and shifts the type in at bit 20, so the same id under both
    // types lands on different values: id 5 gives 5 for type 0 and 1048581 for type 1.
    return (unsigned)(uint32_t)e->dirreq_id + ((unsigned)e->type << 20);
}

int dirreq_map_ent_eq(const dirreq_map_entry_t *a, const dirreq_map_entry_t *b)
{
    return a->dirreq_id == b->dirreq_id && a->type == b->type;
}

using dirreqmap_t =
    ht_table<dirreq_map_entry_t, &dirreq_map_entry_t::node, dirreq_map_ent_hash, dirreq_map_ent_eq>;

/* One line item of a per-country list. */
struct c_hist_t {
    char country[3];
    unsigned total;
};

} // namespace

static clientmap_t client_history = {nullptr, 0, 0, 0, -1};
static dirreqmap_t dirreq_map = {nullptr, 0, 0, 0, -1};
// Indexed by geoip_ns_response_t; geoip_note_ns_response checks the range before it counts.
static uint32_t ns_v3_responses[GEOIP_NS_RESPONSE_NUM];
// Each start time doubles as the on/off switch of its statistics: 0 means not collecting, and the
// format and write functions then return at once.
static time_t start_of_dirreq_stats_interval = 0;
static time_t start_of_entry_stats_interval = 0;
static time_t start_of_bridge_stats_interval = 0;
// The last bridge statistics text, either written by this process or read back from disk. Owned
// here and lent out by geoip_get_bridge_stats_extrainfo.
static char *bridge_stats_extrainfo = nullptr;
static void (*geoip_timeval_source)(struct timeval *tv) = mox_gettimeofday;

/* A request counts as timed out after ten minutes without completion. */
static constexpr long DIRREQ_TIMEOUT_MSEC = 10 * 60 * 1000 + 1000;
/* The heartbeat counts the clients of the last six hours. */
static constexpr time_t HEARTBEAT_CLIENTS_WINDOW = 6 * 60 * 60;
/* Published counts are rounded up to these multiples, so that no single client shows. */
static constexpr unsigned IP_GRANULARITY = 8;
static constexpr unsigned REQUEST_GRANULARITY = 8;
static constexpr unsigned DIR_RESPONSE_GRANULARITY = 8;
static constexpr unsigned DIR_REQ_GRANULARITY = 4;

// Replaces the clock used for request timing only; the statistics intervals take their time as an
// argument. Null restores the real clock.
void geoip_set_timeval_source_for_testing(void (*fn)(struct timeval *tv))
{
    geoip_timeval_source = fn ? fn : mox_gettimeofday;
}

int geoip_n_tracked_dirreqs_for_testing(void)
{
    return (int)dirreq_map.size();
}

int geoip_n_clients_for_testing(void)
{
    return (int)client_history.size();
}

static void clientmap_entry_free(clientmap_entry_t *ent)
{
    if (!ent)
        return;
    mox_free(ent->transport_name);
    mox_free(ent);
}

/* Removes the client entries for which pred(entry, arg) holds. */
template <typename Pred> static void client_history_remove_if(Pred pred)
{
    // The table takes a plain function pointer with a data pointer, so the predicate travels
    // through this struct and the callback itself captures nothing.
    struct ctx_t {
        Pred *pred;
    } ctx = {&pred};
    client_history.foreach_fn(
        [](clientmap_entry_t *ent, void *data) {
            // A return of 0 keeps the entry, 1 takes it out of the table. The table does not free
            // what it drops, hence the free just before the 1.
            if (!(*static_cast<ctx_t *>(data)->pred)(ent))
                return 0;
            clientmap_entry_free(ent);
            return 1;
        },
        &ctx);
}

/* Calls fn(entry) on every client entry. */
template <typename Fn> static void client_history_each(Fn fn)
{
    // Walks the table in place, so fn must not insert or remove entries; use
    // client_history_remove_if for removal.
    for (clientmap_entry_t **p = client_history.start(); p; p = client_history.next(p))
        fn(*p);
}

static void client_history_clear_action(geoip_client_action_t action)
{
    client_history_remove_if(
        [action](const clientmap_entry_t *e) { return e->action == (unsigned)action; });
}

/* Drops the entries last seen before cutoff. */
static void client_history_clean(time_t cutoff)
{
    // Compared in whole minutes, so an entry from the cutoff's own minute stays: with a cutoff of
    // 125 seconds the limit is minute 2, and a client seen at second 121 is kept. The action plays
    // no part, so entries of both kinds are dropped.
    const unsigned cutoff_minutes = (unsigned)(cutoff / 60);
    client_history_remove_if([cutoff_minutes](const clientmap_entry_t *e) {
        return e->last_seen_in_minutes < cutoff_minutes;
    });
}

// Records a client and refreshes its last-seen time; a repeat visit adds no entry, which is what
// makes the counts ones of unique clients. Connections count only with entry statistics or bridge
// recording on, other actions only with directory statistics on and not on a bridge authority.
void geoip_note_client_seen(geoip_client_action_t action, const mox_addr_t *addr,
                            const char *transport_name, time_t now)
{
    const or_options_t *options = get_options();
    if (action == GEOIP_CLIENT_CONNECT) {
        if (!options->EntryStatistics && !should_record_bridge_info(options))
            return;
    } else if (options->BridgeAuthoritativeDir || !options->DirReqStatistics) {
        return;
    }
    log_debug(LD_GENERAL, "Seen client from '%s' with transport '%s'.",
              safe_str_client(fmt_addr(addr)), transport_name ? transport_name : "<no transport>");

    clientmap_entry_t lookup;
    memset(&lookup, 0, sizeof(lookup));
    mox_addr_copy(&lookup.addr, addr);
    lookup.action = (unsigned)action;
    // The lookup key borrows the caller's string, which is only read. An entry that goes into the
    // table gets its own copy, since it outlives this call and its string is freed with it.
    lookup.transport_name = const_cast<char *>(transport_name);
    clientmap_entry_t *ent = client_history.find(&lookup);
    if (!ent) {
        ent = static_cast<clientmap_entry_t *>(mox_malloc_zero(sizeof(clientmap_entry_t)));
        mox_addr_copy(&ent->addr, addr);
        if (transport_name)
            ent->transport_name = mox_strdup(transport_name);
        ent->action = (unsigned)action;
        client_history.insert(ent);
    }
    // Masked to the 30 bits of the field. A time of 3600 seconds becomes minute 60; a negative
    // time is stored as 0 and so looks as old as possible.
    ent->last_seen_in_minutes = now >= 0 ? (unsigned)((now / 60) & 0x3fffffff) : 0;

    // Requests are counted per call, unlike the client entry above: one client asking five times
    // is one entry but adds 5 here.
    if (action == GEOIP_CLIENT_NETWORKSTATUS) {
        int country_idx = geoip_get_country_by_addr(addr);
        if (country_idx < 0)
            country_idx = 0;
        // Without any loaded file the list may not exist yet; creating it gives requests of
        // unknown origin their slot 0.
        init_geoip_countries();
        if (country_idx < smartlist_len(geoip_countries)) {
            auto *c = static_cast<geoip_country_t *>(smartlist_get(geoip_countries, country_idx));
            ++c->n_v3_ns_requests;
        }
    }
}

/* ---- Directory-request tracking ---- */

void geoip_note_ns_response(geoip_ns_response_t response)
{
    if (!get_options()->DirReqStatistics)
        return;
    // Keeps an out-of-range value from indexing past the counter array; it is logged and not
    // counted.
    if ((int)response < 0 || (int)response >= GEOIP_NS_RESPONSE_NUM) {
        log_warn(LD_BUG, "Unknown network-status response %d.", (int)response);
        return;
    }
    ++ns_v3_responses[response];
}

// Starts timing a request; the speed is later worked out from this moment and response_size. A
// second start with the same id and type replaces the first entry, which is freed with a warning.
void geoip_start_dirreq(uint64_t dirreq_id, size_t response_size, dirreq_type_t type)
{
    if (!get_options()->DirReqStatistics)
        return;
    auto *ent = static_cast<dirreq_map_entry_t *>(mox_malloc_zero(sizeof(dirreq_map_entry_t)));
    ent->dirreq_id = dirreq_id;
    geoip_timeval_source(&ent->request_time);
    ent->response_size = response_size;
    ent->type = (unsigned)type;
    dirreq_map_entry_t *old = dirreq_map.replace(ent);
    if (old) {
        log_warn(LD_BUG, "Error when putting directory request into local map. There was "
                         "already an entry for the same identifier.");
        mox_free(old);
    }
}

// Moves a request on by exactly one state; a skipped, repeated or backward step is ignored. An
// unknown request is ignored without a message, since it may have started before the statistics
// were on or been taken out of the map when a report was made.
void geoip_change_dirreq_state(uint64_t dirreq_id, dirreq_type_t type, dirreq_state_t new_state)
{
    if (!get_options()->DirReqStatistics)
        return;
    dirreq_map_entry_t lookup;
    memset(&lookup, 0, sizeof(lookup));
    lookup.dirreq_id = dirreq_id;
    lookup.type = (unsigned)type;
    dirreq_map_entry_t *ent = dirreq_map.find(&lookup);
    if (!ent || (unsigned)new_state != (unsigned)ent->state + 1)
        return;
    ent->state = (unsigned)new_state;
    // The two types finish at different states: a direct request when its directory connection is
    // flushed, a tunneled one when the channel buffer is. Only then is the end time taken, and
    // later steps do not move it.
    if ((type == DIRREQ_DIRECT && new_state == DIRREQ_FLUSHING_DIR_CONN_FINISHED) ||
        (type == DIRREQ_TUNNELED && new_state == DIRREQ_CHANNEL_BUFFER_FLUSHED)) {
        geoip_timeval_source(&ent->completion_time);
        ent->completed = 1;
    }
}

// Frees each request and, by returning 1, drops it from the map; the map stays usable.
static void dirreq_map_free_all(void)
{
    dirreq_map.foreach_fn(
        [](dirreq_map_entry_t *e, void *) {
            mox_free(e);
            return 1;
        },
        nullptr);
}

/* The speed figures of the completed requests: ",min=...,max=...". */
static std::string dirreq_speed_figures(smartlist_t *completed)
{
    const int n = smartlist_len(completed);
    /* In 64 bits: in 32, size times 1000 wraps for any answer over 4,294,967 bytes. */
    std::vector<uint64_t> speeds;
    speeds.reserve((size_t)n);
    SMARTLIST_FOREACH_BEGIN(completed, const dirreq_map_entry_t *, ent)
    {
        // A clock that stood still or went back gives zero or less; 1 ms then stands in, which
        // avoids a division by zero.
        long ms = tv_mdiff(&ent->request_time, &ent->completion_time);
        if (ms <= 0)
            ms = 1;
        // Bytes per second in whole numbers: 50,000 bytes in 200 ms give 1000 * 50,000 / 200 =
        // 250,000.
        const uint64_t bytes_per_second = 1000u * (uint64_t)ent->response_size / (uint64_t)ms;
        speeds.push_back(bytes_per_second);
    }
    SMARTLIST_FOREACH_END(ent);
    std::sort(speeds.begin(), speeds.end());
    // Picks from the sorted speeds, with a negative index clamped to the slowest. For 20 requests
    // d1 is index 1, q1 index 4, md index 9 and max index 19. The list must not be empty, which
    // the caller's threshold ensures.
    auto at = [&speeds](int i) { return speeds[(size_t)(i < 0 ? 0 : i)]; };
    // Thirteen figures of at most 20 digits, each with a label of up to 5 characters, come to 325
    // characters at most, so nothing is cut off.
    char buf[512];
    mox_snprintf(buf, sizeof(buf),
                 ",min=%" PRIu64 ",d1=%" PRIu64 ",d2=%" PRIu64 ",q1=%" PRIu64 ",d3=%" PRIu64
                 ",d4=%" PRIu64 ",md=%" PRIu64 ",d6=%" PRIu64 ",d7=%" PRIu64 ",q3=%" PRIu64
                 ",d8=%" PRIu64 ",d9=%" PRIu64 ",max=%" PRIu64,
                 at(0), at(n / 10 - 1), at(2 * n / 10 - 1), at(n / 4 - 1), at(3 * n / 10 - 1),
                 at(4 * n / 10 - 1), at(5 * n / 10 - 1), at(6 * n / 10 - 1), at(7 * n / 10 - 1),
                 at(3 * n / 4 - 1), at(8 * n / 10 - 1), at(9 * n / 10 - 1), at(n - 1));
    return buf;
}

// Reports the requests of one type and takes them all out of the map, the running ones included,
// so a second call starts from nothing and a running request's later state changes find no entry.
// The caller frees the result; null means the formatting failed.
char *geoip_get_dirreq_history(dirreq_type_t type)
{
    struct ctx_t {
        unsigned type;
        struct timeval now;
        smartlist_t *completed;
        uint32_t timeouts, running;
    } ctx = {(unsigned)type, {0, 0}, smartlist_new(), 0, 0};
    geoip_timeval_source(&ctx.now);
    dirreq_map.foreach_fn(
        [](dirreq_map_entry_t *ent, void *data) {
            auto *c = static_cast<ctx_t *>(data);
            if (ent->type != c->type)
                return 0;
            if (ent->completed) {
                // Leaves the map but is not freed yet: its times and size are still needed for the
                // speeds, and the list is emptied further down.
                smartlist_add(c->completed, ent);
                return 1;
            }
            if (tv_mdiff(&ent->request_time, &c->now) >= DIRREQ_TIMEOUT_MSEC)
                ++c->timeouts;
            else
                ++c->running;
            mox_free(ent);
            return 1;
        },
        &ctx);
    // The threshold below sees this rounded count: 13 completed requests become 16 and get speed
    // figures, 12 stay 12 and do not.
    const uint32_t complete = round_uint32_to_next_multiple_of(
        (uint32_t)smartlist_len(ctx.completed), DIR_REQ_GRANULARITY);
    char buf[1024];
    int r = mox_snprintf(buf, sizeof(buf), "complete=%u,timeout=%u,running=%u", complete,
                         round_uint32_to_next_multiple_of(ctx.timeouts, DIR_REQ_GRANULARITY),
                         round_uint32_to_next_multiple_of(ctx.running, DIR_REQ_GRANULARITY));
    std::string out = r < 0 ? std::string() : std::string(buf);
    /* Below sixteen requests the figures would nearly name the requests. */
    if (r >= 0 && complete >= 16)
        out += dirreq_speed_figures(ctx.completed);
    SMARTLIST_FOREACH(ctx.completed, dirreq_map_entry_t *, ent, mox_free(ent));
    smartlist_free(ctx.completed);
    return r < 0 ? nullptr : mox_strdup(out.c_str());
}

/* ---- Per-country lists ---- */

/* "cc=N,..." from the rounded non-zero counts by country number: largest first, equal counts
 * by code; null when no count is non-zero. */
static char *format_country_counts(const std::vector<unsigned> &counts, unsigned granularity)
{
    std::vector<c_hist_t> items;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (!counts[i])
            continue;
        c_hist_t h;
        strlcpy(h.country, geoip_get_country_name((country_t)i), sizeof(h.country));
        // Rounding before sorting keeps the order from giving away the exact counts: with 9 for
        // "us" and 12 for "de" both become 16, and the tie is printed as "de=16,us=16".
        h.total = round_uint32_to_next_multiple_of(counts[i], granularity);
        items.push_back(h);
    }
    if (items.empty())
        return nullptr;
    std::sort(items.begin(), items.end(), [](const c_hist_t &a, const c_hist_t &b) {
        if (a.total != b.total)
            return a.total > b.total;
        return strcmp(a.country, b.country) < 0;
    });
    std::string out;
    for (const c_hist_t &h : items) {
        if (!out.empty())
            out += ",";
        char buf[32];
        mox_snprintf(buf, sizeof(buf), "%s=%u", h.country, h.total);
        out += buf;
    }
    return mox_strdup(out.c_str());
}

// Counts the clients of one action by country and, if ipver_str is given, by IP version. Returns
// -1 with null outputs when neither family has a table. With 0, *country_str may still be null,
// when there were no such clients, while the version string is made even for zero counts. Caller
// frees both.
int geoip_get_client_history(geoip_client_action_t action, char **country_str, char **ipver_str)
{
    *country_str = nullptr;
    if (ipver_str)
        *ipver_str = nullptr;
    if (!geoip_is_loaded(AF_INET) && !geoip_is_loaded(AF_INET6))
        return -1;
    std::vector<unsigned> counts((size_t)geoip_get_n_countries(), 0);
    unsigned total = 0, ipv4 = 0, ipv6 = 0;
    client_history_each([&](const clientmap_entry_t *e) {
        if (e->action != (unsigned)action)
            return;
        int country = geoip_get_country_by_addr(&e->addr);
        if (country < 0 || (size_t)country >= counts.size())
            country = 0;
        ++counts[(size_t)country];
        ++total;
        if (mox_addr_family(&e->addr) == AF_INET)
            ++ipv4;
        else if (mox_addr_family(&e->addr) == AF_INET6)
            ++ipv6;
    });
    if (ipver_str)
        *ipver_str = rep_hist_stats_printf("v4=%u,v6=%u",
                                           round_uint32_to_next_multiple_of(ipv4, IP_GRANULARITY),
                                           round_uint32_to_next_multiple_of(ipv6, IP_GRANULARITY));
    if (total)
        *country_str = format_country_counts(counts, IP_GRANULARITY);
    return 0;
}

// Requests per country since the last reset, in the same form as the client list. Null before the
// country list exists or when nothing was counted.
char *geoip_get_request_history(void)
{
    if (!geoip_countries)
        return nullptr;
    std::vector<unsigned> counts;
    for (int i = 0; i < smartlist_len(geoip_countries); ++i)
        counts.push_back(static_cast<const geoip_country_t *>(smartlist_get(geoip_countries, i))
                             ->n_v3_ns_requests);
    return format_country_counts(counts, REQUEST_GRANULARITY);
}

// Counts the table entries by transport name, with "<OR>" for those without one, sorted by name.
// For example 3 entries without a transport and 9 using "obfs4" give "<OR>=8,obfs4=16". Null when
// the table is empty; caller frees.
char *geoip_get_transport_history(void)
{
    if (client_history.empty())
        return nullptr;
    std::vector<std::pair<std::string, uint64_t>> per_transport;
    int n_clients = 0;
    log_debug(LD_GENERAL, "Starting iteration for transport history. %d clients.",
              (int)client_history.size());
    client_history_each([&](const clientmap_entry_t *e) {
        const char *name = e->transport_name ? e->transport_name : "<OR>";
        ++n_clients;
        log_debug(LD_GENERAL, "Client from '%s' with transport '%s'. I've now seen %d clients.",
                  safe_str_client(fmt_addr(&e->addr)), name, n_clients);
        // A linear search is enough, since it runs over the distinct transport names and not over
        // the clients.
        for (auto &pt : per_transport) {
            if (pt.first == name) {
                ++pt.second;
                return;
            }
        }
        per_transport.emplace_back(name, 1);
    });
    std::sort(per_transport.begin(), per_transport.end());
    std::string out;
    for (const auto &pt : per_transport) {
        log_debug(LD_GENERAL, "We got %llu clients with transport '%s'.",
                  (unsigned long long)pt.second, pt.first.c_str());
        if (!out.empty())
            out += ",";
        out += pt.first + "=" +
               std::to_string(round_uint64_to_next_multiple_of(pt.second, IP_GRANULARITY));
    }
    log_debug(LD_GENERAL, "Final bridge-ip-transports string: '%s'", out.c_str());
    return mox_strdup(out.c_str());
}

/* ---- Statistics intervals and files ---- */

void geoip_dirreq_stats_init(time_t now)
{
    start_of_dirreq_stats_interval = now;
}

// Begins a new interval at now, or switches collection off when now is 0. It clears only the
// network-status clients, so the connecting clients counted by the entry and bridge statistics
// survive.
void geoip_reset_dirreq_stats(time_t now)
{
    if (geoip_countries) {
        for (int i = 0; i < smartlist_len(geoip_countries); ++i)
            static_cast<geoip_country_t *>(smartlist_get(geoip_countries, i))->n_v3_ns_requests = 0;
    }
    client_history_clear_action(GEOIP_CLIENT_NETWORKSTATUS);
    memset(ns_v3_responses, 0, sizeof(ns_v3_responses));
    dirreq_map_free_all();
    start_of_dirreq_stats_interval = now;
}

// A start time of 0 marks the statistics as off, and the reset drops what was collected.
void geoip_dirreq_stats_term(void)
{
    geoip_reset_dirreq_stats(0);
}

static const char *or_empty(const char *s)
{
    return s ? s : "";
}

// Formats the interval, or returns null when it is off. This is not a pure read: it empties the
// request map through geoip_get_dirreq_history and rounds the response counters in place. The time
// must not be before the start, which is asserted; the writer calls it only once the interval has
// passed.
char *geoip_format_dirreq_stats(time_t now)
{
    if (!start_of_dirreq_stats_interval)
        return nullptr;
    mox_assert(now >= start_of_dirreq_stats_interval);
    char *v3_ips = nullptr;
    (void)geoip_get_client_history(GEOIP_CLIENT_NETWORKSTATUS, &v3_ips, nullptr);
    char *v3_reqs = geoip_get_request_history();
    // By reference, so the counters themselves become multiples of 8: 3 turns into 8 and 8 stays
    // 8.
    for (uint32_t &n : ns_v3_responses)
        n = round_uint32_to_next_multiple_of(n, DIR_RESPONSE_GRANULARITY);
    char *direct = geoip_get_dirreq_history(DIRREQ_DIRECT);
    char *tunneled = geoip_get_dirreq_history(DIRREQ_TUNNELED);
    char *out = rep_hist_stats_printf(
        "%s\ndirreq-v3-ips %s\ndirreq-v3-reqs %s\ndirreq-v3-resp "
        "ok=%u,not-enough-sigs=%u,unavailable=%u,not-found=%u,not-modified=%u,busy=%u\n"
        "dirreq-v3-direct-dl %s\ndirreq-v3-tunneled-dl %s\n",
        rep_hist_stats_end_line("dirreq-stats-end", start_of_dirreq_stats_interval, now).c_str(),
        or_empty(v3_ips), or_empty(v3_reqs), ns_v3_responses[GEOIP_SUCCESS],
        ns_v3_responses[GEOIP_REJECT_NOT_ENOUGH_SIGS], ns_v3_responses[GEOIP_REJECT_UNAVAILABLE],
        ns_v3_responses[GEOIP_REJECT_NOT_FOUND], ns_v3_responses[GEOIP_REJECT_NOT_MODIFIED],
        ns_v3_responses[GEOIP_REJECT_BUSY], or_empty(direct), or_empty(tunneled));
    mox_free(v3_ips);
    mox_free(v3_reqs);
    mox_free(direct);
    mox_free(tunneled);
    return out;
}

/* The shared shape of the directory-request and entry writers. */
static time_t geoip_stats_write(time_t now, time_t *start, char *(*format)(time_t now),
                                void (*reset)(time_t now), const char *fname, const char *descr)
{
    if (!*start)
        return 0;
    const time_t interval = rep_hist_stats_interval();
    if (*start + interval > now)
        return *start + interval;
    // Clients last seen before this interval must go before formatting, or they would be counted
    // in it.
    client_history_clean(*start);
    char *text = format(now);
    if (!text)
        return *start + interval;
    /* When the folder cannot be made the interval simply goes on, to be written later. */
    if (check_or_create_data_subdir("stats") == 0) {
        (void)write_to_data_subdir("stats", fname, text, descr);
        reset(now);
    }
    mox_free(text);
    return *start + interval;
}

time_t geoip_dirreq_stats_write(time_t now)
{
    return geoip_stats_write(now, &start_of_dirreq_stats_interval, geoip_format_dirreq_stats,
                             geoip_reset_dirreq_stats, "dirreq-stats", "dirreq statistics");
}

void geoip_entry_stats_init(time_t now)
{
    start_of_entry_stats_interval = now;
}

// Connecting clients are shared with the bridge statistics, so this clears what those count as
// well.
void geoip_reset_entry_stats(time_t now)
{
    client_history_clear_action(GEOIP_CLIENT_CONNECT);
    start_of_entry_stats_interval = now;
}

void geoip_entry_stats_term(void)
{
    geoip_reset_entry_stats(0);
}

// Same contract as geoip_format_dirreq_stats, but it leaves the counted clients untouched.
char *geoip_format_entry_stats(time_t now)
{
    if (!start_of_entry_stats_interval)
        return nullptr;
    mox_assert(now >= start_of_entry_stats_interval);
    char *ips = nullptr;
    (void)geoip_get_client_history(GEOIP_CLIENT_CONNECT, &ips, nullptr);
    char *out = rep_hist_stats_printf(
        "%s\nentry-ips %s\n",
        rep_hist_stats_end_line("entry-stats-end", start_of_entry_stats_interval, now).c_str(),
        or_empty(ips));
    mox_free(ips);
    return out;
}

time_t geoip_entry_stats_write(time_t now)
{
    return geoip_stats_write(now, &start_of_entry_stats_interval, geoip_format_entry_stats,
                             geoip_reset_entry_stats, "entry-stats", "entry statistics");
}

/* ---- Bridge statistics ---- */

void geoip_bridge_stats_init(time_t now)
{
    start_of_bridge_stats_interval = now;
}

// Forgets the connecting clients and stops collection. The last text for the extra-info document
// stays available.
void geoip_bridge_stats_term(void)
{
    client_history_clear_action(GEOIP_CLIENT_CONNECT);
    start_of_bridge_stats_interval = 0;
}

// Unlike the entry and directory formatters, this returns null instead of asserting when now lies
// before the start.
char *geoip_format_bridge_stats(time_t now)
{
    if (!start_of_bridge_stats_interval || now < start_of_bridge_stats_interval)
        return nullptr;
    char *country = nullptr, *ipver = nullptr;
    (void)geoip_get_client_history(GEOIP_CLIENT_CONNECT, &country, &ipver);
    char *transports = geoip_get_transport_history();
    char *out = rep_hist_stats_printf(
        "%s\nbridge-ips %s\nbridge-ip-versions %s\nbridge-ip-transports %s\n",
        rep_hist_stats_end_line("bridge-stats-end", start_of_bridge_stats_interval, now).c_str(),
        or_empty(country), or_empty(ipver), or_empty(transports));
    mox_free(country);
    mox_free(ipver);
    mox_free(transports);
    return out;
}

// One-line summary of the running interval for controllers; null when bridge statistics are off.
// It counts the clients held at the moment of the call, and the caller frees the text.
char *geoip_get_bridge_stats_controller(time_t now)
{
    (void)now;
    if (!start_of_bridge_stats_interval)
        return nullptr;
    char started[ISO_TIME_LEN + 1];
    format_iso_time(started, start_of_bridge_stats_interval);
    char *country = nullptr, *ipver = nullptr;
    (void)geoip_get_client_history(GEOIP_CLIENT_CONNECT, &country, &ipver);
    char *out = rep_hist_stats_printf("TimeStarted=\"%s\" CountrySummary=%s IPVersions=%s", started,
                                      or_empty(country), or_empty(ipver));
    mox_free(country);
    mox_free(ipver);
    return out;
}

// Like geoip_stats_write, but it also keeps the text in memory for the extra-info document, and it
// does not clear the clients: those not seen again are dropped by the cleaning at the next write.
// Returns the next due time, or 0 when off.
time_t geoip_bridge_stats_write(time_t now)
{
    const time_t interval = rep_hist_stats_interval();
    if (!start_of_bridge_stats_interval)
        return 0;
    if (start_of_bridge_stats_interval + interval > now)
        return start_of_bridge_stats_interval + interval;
    client_history_clean(start_of_bridge_stats_interval);
    char *text = geoip_format_bridge_stats(now);
    if (!text)
        return start_of_bridge_stats_interval + interval;
    // The earlier text is freed here, so a pointer obtained from geoip_get_bridge_stats_extrainfo
    // must not be held across this call. The new text passes to bridge_stats_extrainfo, hence no
    // free at the end.
    mox_free(bridge_stats_extrainfo);
    bridge_stats_extrainfo = text;
    start_of_bridge_stats_interval = now;
    /* Controllers hear of the clients whether or not the copy on disk could be written. */
    if (check_or_create_data_subdir("stats") == 0) {
        (void)write_to_data_subdir("stats", "bridge-stats", text, "bridge statistics");
        char *controller = geoip_get_bridge_stats_controller(now);
        if (controller)
            control_event_clients_seen(controller);
        mox_free(controller);
    }
    return start_of_bridge_stats_interval + interval;
}

/* Whether a keyword line "KEYWORD" or "KEYWORD ..." occurs in text. */
static bool has_keyword_line(const char *text, const char *keyword)
{
    const size_t len = strlen(keyword);
    // After the first round p stands on a newline and is moved past it, so each test begins at the
    // start of a line and the loop always advances, even over blank lines.
    for (const char *p = text; p; p = strchr(p, '\n')) {
        if (*p == '\n')
            ++p;
        // The character after the keyword must end it, so "bridge-ips-old" is not taken for
        // "bridge-ips".
        if (!strncmp(p, keyword, len) && (p[len] == ' ' || p[len] == '\n' || p[len] == '\0'))
            return true;
    }
    return false;
}

/* Whether a "bridge-stats" file text is recent and complete enough to publish at now. */
static bool bridge_stats_text_acceptable(const char *text, time_t now)
{
    static const char kw[] = "bridge-stats-end ";
    const char *p = nullptr;
    // The end line may be the first line of the text or a later one. In the second case the match
    // begins at the newline, which the increment skips.
    if (!strncmp(text, kw, strlen(kw)))
        p = text;
    else if ((p = strstr(text, "\nbridge-stats-end ")))
        ++p;
    if (!p)
        return false;
    p += strlen(kw);
    // The time, two separating characters and the digits of the length must be there; this check
    // also keeps the fixed offset used for the number inside the string.
    if (strlen(p) <= 24)
        return false;
    char timestr[ISO_TIME_LEN + 1];
    strlcpy(timestr, p, sizeof(timestr));
    time_t stats_end = 0;
    if (parse_iso_time(timestr, &stats_end) < 0)
        return false;
    // The interval may have ended at most 25 hours ago and at most 1 hour ahead, which leaves some
    // room for clock changes.
    if (stats_end < now - (25 * 60 * 60) || stats_end > now + (1 * 60 * 60))
        return false;
    char *end = nullptr;
    errno = 0;
    // The line reads "time (N s)", so the number starts two characters after the time. An interval
    // shorter than 23 hours, 82,800 seconds, is refused, as is a field without digits.
    const long seconds = strtol(p + ISO_TIME_LEN + 2, &end, 10);
    if (errno || end == p + ISO_TIME_LEN + 2 || seconds < 23 * 60 * 60)
        return false;
    return has_keyword_line(text, "bridge-ips") && has_keyword_line(text, "bridge-ip-transports");
}

// The text to publish, borrowed, or null. Within a run the text in memory wins; the file is read
// only while there is none, which lets a restarted process publish its last day. Once accepted, a
// text is returned without a new age check until the next write replaces it.
const char *geoip_get_bridge_stats_extrainfo(time_t now)
{
    if (bridge_stats_extrainfo)
        return bridge_stats_extrainfo;
    char *fname = options_get_datadir_fname2(get_options(), "stats", "bridge-stats");
    /* Before the first write there is no file, which is no reason for a warning. */
    char *contents = file_status(fname) == FN_FILE ? read_file_to_str(fname, 0, nullptr) : nullptr;
    mox_free(fname);
    if (contents && bridge_stats_text_acceptable(contents, now))
        bridge_stats_extrainfo = contents;
    else
        mox_free(contents);
    return bridge_stats_extrainfo;
}

// Heartbeat line with the number of connecting clients seen in the last six hours, or null when
// bridge statistics are off. The count is exact here, not rounded as in the published lists.
// Caller frees.
char *format_client_stats_heartbeat(time_t now)
{
    if (!start_of_bridge_stats_interval)
        return nullptr;
    // In minutes, to match the entries: at second 36,000 the cutoff is minute 240, and a client
    // last seen in that minute still counts.
    const unsigned cutoff = (unsigned)((now - HEARTBEAT_CLIENTS_WINDOW) / 60);
    int n_clients = 0;
    client_history_each([&](const clientmap_entry_t *e) {
        if (e->action == GEOIP_CLIENT_CONNECT && e->last_seen_in_minutes >= cutoff)
            ++n_clients;
    });
    return rep_hist_stats_printf("Heartbeat: In the last %d hours, I have seen %d unique clients.",
                                 (int)(HEARTBEAT_CLIENTS_WINDOW / 3600), n_clients);
}

static void geoip_stats_free_all(void)
{
    // The entries are freed one by one before the table is cleared, because they own memory of
    // their own; the request map below follows the same order.
    client_history_remove_if([](const clientmap_entry_t *) { return true; });
    client_history.clear();
    dirreq_map_free_all();
    dirreq_map.clear();
    memset(ns_v3_responses, 0, sizeof(ns_v3_responses));
    mox_free(bridge_stats_extrainfo);
    bridge_stats_extrainfo = nullptr;
    start_of_dirreq_stats_interval = 0;
    start_of_entry_stats_interval = 0;
    start_of_bridge_stats_interval = 0;
}
