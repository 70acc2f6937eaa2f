#include "or/relay/geoip.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/binascii.h"
#include "common/compat.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/desc_download.h"
#include "or/nodelist/routerset.h"

namespace
{

struct geoip_country_t {
    char countrycode[3];
    uint32_t n_v3_ns_requests; /* network-status requests in this statistics interval */
};

struct geoip_ipv4_entry_t {
    uint32_t ip_low;
    uint32_t ip_high;
    int country;
};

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
static smartlist_t *geoip_ipv4_entries = nullptr;
static smartlist_t *geoip_ipv6_entries = nullptr;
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
    strmap_set_lc(country_idxplus1_by_lc_code, code, (void *)(uintptr_t)(idx + 1));
    return idx;
}

static int code_is_two_chars(const char *code)
{
    return strlen(code) == 2;
}

/* 0 and the range of one IPv4 line, or -1. */
static int parse_ipv4_line(const char *line, uint32_t *low, uint32_t *high, char *code)
{
    unsigned lo = 0, hi = 0;
    char trailing = 0;
    if (mox_sscanf(line, "%u,%u,%2s", &lo, &hi, code) == 3 && code_is_two_chars(code)) {
        *low = lo;
        *high = hi;
        return 0;
    }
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
    const char *c1 = strchr(line, ',');
    if (!c1)
        return -1;
    const char *c2 = strchr(c1 + 1, ',');
    if (!c2)
        return -1;
    char buf[MOX_ADDR_BUF_LEN];
    size_t n = (size_t)(c1 - line);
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
    size_t cclen = strcspn(cc, "\n");
    if (cclen != 2)
        return -1;
    code[0] = cc[0];
    code[1] = cc[1];
    code[2] = '\0';
    return 0;
}

static int cmp_ipv4_entries(const void **a, const void **b)
{
    auto *ea = static_cast<const geoip_ipv4_entry_t *>(*a);
    auto *eb = static_cast<const geoip_ipv4_entry_t *>(*b);
    if (ea->ip_low < eb->ip_low)
        return -1;
    return ea->ip_low > eb->ip_low ? 1 : 0;
}

static int cmp_ipv6_entries(const void **a, const void **b)
{
    auto *ea = static_cast<const geoip_ipv6_entry_t *>(*a);
    auto *eb = static_cast<const geoip_ipv6_entry_t *>(*b);
    return memcmp(&ea->ip_low, &eb->ip_low, sizeof(struct in6_addr));
}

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
                    return memcmp(&a, &b, sizeof(a)) < 0;
                });
            return;
        }
    }
    log_warn(LD_GENERAL, "Unable to parse line from GEOIP %s file: %s", fam_name, escaped(line));
}

int geoip_load_file(int family, const char *filename)
{
    mox_assert(family == AF_INET || family == AF_INET6);
    const char *fam_name = family == AF_INET ? "IPv4" : "IPv6";
    const char *reason = "";
    const int needed = options_need_geoip_info(get_options(), &reason);
    FILE *f = mox_fopen_cloexec(filename, "r");
    if (!f) {
        log_fn(needed ? LOG_WARN : LOG_INFO, LD_GENERAL, "Failed to open GEOIP file %s.  %s",
               filename, reason ? reason : "");
        return -1;
    }
    init_geoip_countries();
    smartlist_t **table = family == AF_INET ? &geoip_ipv4_entries : &geoip_ipv6_entries;
    free_entries(table);
    *table = smartlist_new();
    crypto_digest_t *digest = crypto_digest_new();
    log_notice(LD_GENERAL, "Parsing GEOIP %s file %s.", fam_name, filename);

    /* A line longer than the buffer is read, digested and judged as several lines. */
    char buf[512];
    while (fgets(buf, sizeof(buf), f)) {
        crypto_digest_add_bytes(digest, buf, strlen(buf));
        const char *line = eat_whitespace(buf);
        /* Blank lines (and the line end of an over-long line) are not worth a warning. */
        if (*line == '#' || *line == '\0')
            continue;
        geoip_add_line(family, fam_name, line, *table);
    }
    fclose(f);
    if (family == AF_INET) {
        smartlist_sort(*table, cmp_ipv4_entries);
        crypto_digest_get_digest(digest, geoip_digest, DIGEST_LEN);
        refresh_all_country_info();
    } else {
        smartlist_sort(*table, cmp_ipv6_entries);
        crypto_digest_get_digest(digest, geoip6_digest, DIGEST_LEN);
    }
    crypto_digest_free(digest);
    return 0;
}

int geoip_is_loaded(int family)
{
    mox_assert(family == AF_INET || family == AF_INET6);
    if (!geoip_countries)
        return 0;
    return (family == AF_INET ? geoip_ipv4_entries : geoip_ipv6_entries) != nullptr;
}

int geoip_get_country_by_ipv4(uint32_t ipaddr)
{
    if (!geoip_ipv4_entries)
        return -1;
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

const char *geoip_db_digest(int family)
{
    static char buf[HEX_DIGEST_LEN + 1];
    mox_assert(family == AF_INET || family == AF_INET6);
    base16_encode(buf, sizeof(buf), family == AF_INET ? geoip_digest : geoip6_digest, DIGEST_LEN);
    return buf;
}

/* interim: no directory-request statistics are collected yet. */
void geoip_dirreq_stats_init(time_t now)
{
    (void)now;
}
/* interim: nothing is collected yet, so there is nothing to stop. */
void geoip_dirreq_stats_term(void) {}
/* interim: no entry statistics are collected yet. */
void geoip_entry_stats_init(time_t now)
{
    (void)now;
}
/* interim: nothing is collected yet, so there is nothing to stop. */
void geoip_entry_stats_term(void) {}
/* interim: no bridge statistics are collected yet. */
void geoip_bridge_stats_init(time_t now)
{
    (void)now;
}
/* interim: nothing is collected yet, so there is nothing to stop. */
void geoip_bridge_stats_term(void) {}

/* interim: nothing is collected, so no file is ever due. */
time_t geoip_dirreq_stats_write(time_t now)
{
    (void)now;
    return 0;
}
/* interim: nothing is collected, so no file is ever due. */
time_t geoip_entry_stats_write(time_t now)
{
    (void)now;
    return 0;
}
/* interim: nothing is collected, so no file is ever due. */
time_t geoip_bridge_stats_write(time_t now)
{
    (void)now;
    return 0;
}

/* interim: clients are not counted yet. */
char *format_client_stats_heartbeat(time_t now)
{
    (void)now;
    return nullptr;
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

void geoip_free_all(void)
{
    free_entries(&geoip_ipv4_entries);
    free_entries(&geoip_ipv6_entries);
    if (geoip_countries) {
        for (int i = 0; i < smartlist_len(geoip_countries); ++i)
            mox_free_(smartlist_get(geoip_countries, i));
        smartlist_free(geoip_countries);
    }
    strmap_free(country_idxplus1_by_lc_code, nullptr);
}

/* interim: client counting by country is not kept yet. */
void geoip_note_client_seen(geoip_client_action_t action, const mox_addr_t *addr,
                            const char *transport_name, time_t now)
{
    (void)action;
    (void)addr;
    (void)transport_name;
    (void)now;
}

/* interim: directory requests are not recorded yet, so none has a state to advance. */
void geoip_change_dirreq_state(uint64_t dirreq_id, dirreq_type_t type, dirreq_state_t new_state)
{
    (void)dirreq_id;
    (void)type;
    (void)new_state;
}
