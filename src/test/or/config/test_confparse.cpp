/* Tests of the configuration engine over a small format with one row of each value type: text to
 * record to text for every type and unit, the failures, abbreviations, list semantics across
 * sources, kept unknown lines, copying, comparing and dumping. */
#define CONFPARSE_PRIVATE
#define DI_OPS_PRIVATE
#include "or/config/confparse.h"

#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/circuit/crypt_path_st.h"
#include "or/link/cell_st.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/vote_routerstatus_st.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Earlier tests' lines stay in the capture, so a test that checks messages calls clear() first;
// otherwise an old line could satisfy logged().
log_capture *g_log = nullptr; /* created once logging is up, kept for the run */

// GoogleTest calls SetUp once, before the first test, so g_log is null until then and must not be
// used from static initialisers.
class LogCapture : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        init_logging(1);
        g_log = new log_capture;
        /* Router sets keep hash maps. */
        if (!siphash_global_key_is_set()) {
            // A fixed key makes hashing repeat from run to run. The guard keeps a key that is
            // already set.
            const sipkey k = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
            siphash_set_global_key(&k);
        }
    }
};
// The variable exists so that its initialiser registers the environment before main runs.
// GoogleTest takes ownership of the pointer and deletes it, so it must come from new and not be
// freed here.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new LogCapture);

// Matches the exact severity and any substring. An empty needle matches every message of that
// severity, which is how EveryTypeRoundTrips asserts that no warning was logged at all.
bool logged(int severity, const std::string &needle)
{
    for (const auto &l : g_log->lines()) {
        if (l.severity == severity && l.msg.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

// config_new stores this in magic_, even when config_init is not called, and the engine compares
// it before touching a record. WrongMagicIsFatal alters it to trigger that check.
constexpr uint32_t TEST_MAGIC = 0x7e57c0f1;

// The engine reaches these members only through the offsets in the tables below, so the compiler
// cannot check that a member's C type fits its row's CONFIG_TYPE. Change both together.
struct test_cfg_t {
    uint32_t magic_;
    char *StringOpt;
    char *FileOpt;
    int UIntOpt;
    int IntOpt;
    int PortOpt;
    int IntervalOpt;
    int MsecOpt;
    uint64_t MemOpt;
    double DoubleOpt;
    int BoolOpt;
    // Three states: -1 for "auto", otherwise 0 or 1.
    int AutoBoolOpt;
    time_t TimeOpt;
    smartlist_t *CsvOpt;
    smartlist_t *CsvIntervalOpt;
    config_line_t *LineOpt;
    config_line_t *Group; /* GroupDir, GroupPort; named as a whole by GroupOptions */
    routerset_t *NodesOpt;
    char *HiddenOpt;
    // Receives lines with unknown keys when test_fmt_extra is the format. No row of test_vars
    // points here.
    config_line_t *Extra;
};

// Takes the key text and the offset from one token, so they cannot drift apart. A row whose key
// differs from its member, such as GroupDir or __HiddenOpt, has to be written out by hand.
#define ROW(name, type, initvalue)                                                                 \
    {                                                                                              \
#name, CONFIG_TYPE_##type, offsetof(test_cfg_t, name), initvalue                           \
    }

// Row order matters: dumps follow it, and a key that is only a prefix picks the first row it fits.
// Defaults are text read by the same parsers as configuration lines, so "1 hour" becomes 3600. The
// row with a null name ends the table.
config_var_t test_vars[] = {
    ROW(StringOpt, STRING, nullptr),
    ROW(FileOpt, FILENAME, "default-file"),
    ROW(UIntOpt, UINT, "5"),
    ROW(IntOpt, INT, "-5"),
    ROW(PortOpt, PORT, "9050"),
    ROW(IntervalOpt, INTERVAL, "1 hour"),
    ROW(MsecOpt, MSEC_INTERVAL, "100 msec"),
    ROW(MemOpt, MEMUNIT, "1 GB"),
    ROW(DoubleOpt, DOUBLE, "-100.0"),
    ROW(BoolOpt, BOOL, "1"),
    ROW(AutoBoolOpt, AUTOBOOL, "auto"),
    ROW(TimeOpt, ISOTIME, nullptr),
    ROW(CsvOpt, CSV, "a,b"),
    ROW(CsvIntervalOpt, CSV_INTERVAL, "0, 60, 2 hours"),
    ROW(LineOpt, LINELIST, nullptr),
    {"GroupDir", CONFIG_TYPE_LINELIST_S, offsetof(test_cfg_t, Group), nullptr},
    {"GroupPort", CONFIG_TYPE_LINELIST_S, offsetof(test_cfg_t, Group), nullptr},
    {"GroupOptions", CONFIG_TYPE_LINELIST_V, offsetof(test_cfg_t, Group), nullptr},
    ROW(NodesOpt, ROUTERSET, nullptr),
    {"OldOpt", CONFIG_TYPE_OBSOLETE, 0, nullptr},
    {"__HiddenOpt", CONFIG_TYPE_STRING, offsetof(test_cfg_t, HiddenOpt), nullptr},
    {nullptr, CONFIG_TYPE_OBSOLETE, 0, nullptr},
};

// After the two names come the command-line-only flag and the flag for a deprecation warning.
// Order counts for chains: Chain1 becomes Chain2, and the later row turns that into UIntOpt. With
// those two rows swapped, Chain1 would stop at Chain2.
const config_abbrev_t test_abbrevs[] = {
    {"StrOpt", "StringOpt", 0, 0},
    {"OldBool", "BoolOpt", 0, 1},
    {"cl", "IntOpt", 1, 0},
    /* Rows are applied one after another. */
    {"Chain1", "Chain2", 0, 0},
    {"Chain2", "UIntOpt", 0, 0},
    {nullptr, nullptr, 0, 0},
};

// DumpModes zeroes this and uses it to tell whether a dump ran the validation callback.
int g_validate_calls;
// Accepts every record, and checks only that the engine passes a record of this format as the
// second argument. A failed expectation is reported against whichever test is running at the time.
int test_validate(void *, void *new_options, void *, int, char **msg)
{
    ++g_validate_calls;
    *msg = nullptr;
    EXPECT_EQ(static_cast<test_cfg_t *>(new_options)->magic_, TEST_MAGIC);
    return 0;
}

// Kept apart from test_vars so that the key "__extra" cannot be looked up like an ordinary option;
// UnknownKeys checks this.
const config_var_t test_extra = {"__extra", CONFIG_TYPE_LINELIST, offsetof(test_cfg_t, Extra),
                                 nullptr};

// The final null means there is nowhere to keep unknown lines, so an unknown key makes
// config_assign return -1.
const config_format_t test_fmt = {
    sizeof(test_cfg_t), TEST_MAGIC, offsetof(test_cfg_t, magic_), test_abbrevs, test_vars,
    test_validate,      nullptr,
};
/* The same rows, keeping lines with unknown keys (as the state file does). */
const config_format_t test_fmt_extra = {
    sizeof(test_cfg_t), TEST_MAGIC,  offsetof(test_cfg_t, magic_), test_abbrevs, test_vars,
    test_validate,      &test_extra,
};

// Carries the format because config_free needs the row table to know which members own memory. A
// record must be released with a format that describes its layout, or the magic check stops the
// process.
struct cfg_deleter {
    const config_format_t *fmt;
    void operator()(test_cfg_t *c) const { config_free(fmt, c); }
};
using cfg_ptr = std::unique_ptr<test_cfg_t, cfg_deleter>;

// With init false the record has its magic number and zeroed members but no defaults; ResetAndInit
// looks at that state.
cfg_ptr new_cfg(const config_format_t *fmt = &test_fmt, bool init = true)
{
    auto *c = static_cast<test_cfg_t *>(config_new(fmt));
    if (init)
        config_init(fmt, c);
    return cfg_ptr(c, cfg_deleter{fmt});
}

/* Parses text and assigns it; returns config_assign's result and the message. */
std::pair<int, std::string> assign_text(test_cfg_t *cfg, const std::string &text,
                                        int use_defaults = 0, int clear_first = 0,
                                        const config_format_t *fmt = &test_fmt, int extended = 1)
{
    config_line_t *lines = nullptr;
    // A failed parse leaves lines null, so there is nothing to free. The value -100 stays clear of
    // the engine's own results seen here: 0, -1 for an unknown key and -2 for a refused value.
    if (config_get_lines(text.c_str(), &lines, extended) < 0)
        return {-100, "syntax"};
    char *msg = nullptr;
    // The lines still belong to this function, whether or not the assignment succeeded, and are
    // freed below. The record therefore cannot keep pointers into them.
    const int r = config_assign(fmt, cfg, lines, use_defaults, clear_first, &msg);
    std::string m = msg ? msg : "";
    mox_free(msg);
    config_free_lines(lines);
    return {r, m};
}

/* The value of key as "k v" lines joined by "|"; "<none>" when there is none. */
std::string get(const test_cfg_t *cfg, const char *key, int escape = 0,
                const config_format_t *fmt = &test_fmt)
{
    // The result is a list owned by the caller, with several nodes for a line list. Null covers
    // more than an empty option: unknown keys, obsolete keys and a single member of a line group
    // give it too.
    config_line_t *l = config_get_assigned_option(fmt, cfg, key, escape);
    if (!l)
        return "<none>";
    std::string s;
    for (const config_line_t *p = l; p; p = p->next) {
        if (!s.empty())
            s += "|";
        s += std::string(p->key) + " " + p->value;
    }
    config_free_lines(l);
    return s;
}

// With minimal set, values equal to their defaults are left out; with comment set, they are
// written behind "# ". Null defaults still compare against the format's default values, at the
// cost of one validation call.
std::string dump(const test_cfg_t *cfg, const test_cfg_t *defaults, int minimal, int comment,
                 const config_format_t *fmt = &test_fmt)
{
    char *d = config_dump(fmt, defaults, cfg, minimal, comment);
    std::string s = d;
    mox_free(d);
    return s;
}

/* ---- Every type and unit: text to record to text ---- */

struct roundtrip_case {
    const char *key;
    const char *in;
    // The spelling the engine prints, with the value converted to its base unit: "90 minutes"
    // comes back as 5400. It has to parse to the same value as the input.
    const char *out;
};

// Several rows sit on limits. 16777215 TB is (2^24 - 1) * 2^40, the largest whole number of TB
// that fits in 64 bits. 18446744073709551615 is 2^64 - 1, which a double cannot hold exactly, so
// whole numbers need integer arithmetic. Fractions are cut, not rounded: "1.5" seconds gives 1. "8
// kbits" is 8 * 1024 / 8 = 1024 bytes.
const roundtrip_case kRoundTrips[] = {
    {"StringOpt", "hello world", "hello world"},
    {"FileOpt", "~/no/expansion", "~/no/expansion"},
    {"UIntOpt", "0", "0"},
    {"UIntOpt", "2147483647", "2147483647"},
    {"IntOpt", "-2147483648", "-2147483648"},
    {"IntOpt", "+12", "12"},
    {"PortOpt", "auto", "auto"},
    {"PortOpt", "AuTo", "auto"},
    {"PortOpt", "0", "0"},
    {"PortOpt", "65535", "65535"},
    {"IntervalOpt", "90 minutes", "5400"},
    {"IntervalOpt", "1.5 hours", "5400"},
    {"IntervalOpt", "1.5", "1"},
    {"IntervalOpt", "2 WEEKS", "1209600"},
    {"IntervalOpt", "1 month", "2629728"},
    {"IntervalOpt", "3days", "259200"},
    {"IntervalOpt", "2147483647 seconds", "2147483647"},
    {"MsecOpt", "1750 msec", "1750"},
    {"MsecOpt", "2 seconds", "2000"},
    {"MsecOpt", "3 weeks", "1814400000"},
    {"MemOpt", "2 m", "2097152"},
    {"MemOpt", "2 MB", "2097152"},
    {"MemOpt", "2 mbytes", "2097152"},
    {"MemOpt", "8 kbits", "1024"},
    {"MemOpt", "1.5 kb", "1536"},
    {"MemOpt", "16777215 TB", "18446742974197923840"},
    {"MemOpt", "18446744073709551615", "18446744073709551615"},
    {"DoubleOpt", "0.5", "0.500000"},
    {"DoubleOpt", "-100.0", "-100.000000"},
    {"DoubleOpt", "1e3", "1000.000000"},
    {"BoolOpt", "0", "0"},
    {"BoolOpt", "1", "1"},
    {"AutoBoolOpt", "auto", "auto"},
    {"AutoBoolOpt", "0", "0"},
    {"AutoBoolOpt", "1", "1"},
    {"TimeOpt", "2016-01-02 03:04:05", "2016-01-02 03:04:05"},
    {"CsvOpt", "a, b ,,c", "a,b,c"},
    {"CsvOpt", "single", "single"},
    {"CsvIntervalOpt", "0, 60, 2 hours,1 day", "0,60,7200,86400"},
    {"LineOpt", "one line", "one line"},
    {"NodesOpt", "nick1, {us},$0123456789ABCDEF0123456789ABCDEF01234567",
     "nick1,{us},$0123456789ABCDEF0123456789ABCDEF01234567"},
};

// Each case goes through three records: one from the input, one from the printed value and one
// from a full dump. Printing alone would not show that the output is readable, and a single option
// would not show that it is readable among the others.
TEST(ConfParse, EveryTypeRoundTrips)
{
    for (const auto &c : kRoundTrips) {
        SCOPED_TRACE(std::string(c.key) + " " + c.in);
        g_log->clear();
        cfg_ptr cfg = new_cfg();
        const std::string line = std::string(c.key) + " " + c.in + "\n";
        ASSERT_EQ(assign_text(cfg.get(), line).first, 0);
        const std::string want = std::string(c.key) + " " + c.out;
        EXPECT_EQ(get(cfg.get(), c.key), want);

        /* What was printed reads back to the same record. */
        cfg_ptr again = new_cfg();
        ASSERT_EQ(assign_text(again.get(), std::string(c.key) + " " + c.out + "\n").first, 0);
        EXPECT_EQ(get(again.get(), c.key), want);
        EXPECT_EQ(config_is_same(&test_fmt, cfg.get(), again.get(), c.key), 1);

        /* The whole record through a dump and back. */
        const std::string d = dump(cfg.get(), nullptr, 0, 0);
        cfg_ptr reread = new_cfg();
        ASSERT_EQ(assign_text(reread.get(), d).first, 0) << d;
        EXPECT_EQ(dump(reread.get(), nullptr, 0, 0), d);
        // The capture was cleared at the top of this case, so this covers all three assignments.
        // The last message is fetched only on failure, when at least one line must exist.
        EXPECT_FALSE(logged(LOG_WARN, "")) << g_log->lines().back().msg;
    }
}

TEST(ConfParse, UnitTablesEveryWord)
{
    // The row counts are pinned, so adding or removing a unit means updating the number here. The
    // count excludes the closing row with a null unit.
    const struct {
        const unit_table_t *table;
        size_t rows;
    } tables[] = {{memory_units, 39}, {time_units, 13}, {time_msec_units, 14}};
    for (const auto &t : tables) {
        size_t n = 0;
        for (const unit_table_t *u = t.table; u->unit; ++u, ++n) {
            // The number and its unit may touch or be parted by a space or a tab, and the unit's
            // case does not matter, as the uppercase pass shows.
            for (const char *sep : {"", " ", "\t"}) {
                std::string text = std::string("3") + sep + u->unit;
                std::string upper = text;
                // The cast to unsigned char is needed because toupper is undefined for negative
                // values other than EOF.
                for (auto &ch : upper)
                    ch = (char)toupper((unsigned char)ch);
                int ok = 0;
                EXPECT_EQ(config_parse_units(text.c_str(), t.table, &ok), 3 * u->multiplier)
                    << text;
                EXPECT_EQ(ok, 1) << text;
                EXPECT_EQ(config_parse_units(upper.c_str(), t.table, &ok), 3 * u->multiplier);
                EXPECT_EQ(ok, 1) << upper;
            }
        }
        EXPECT_EQ(n, t.rows);
        EXPECT_STREQ(t.table[0].unit, "");
        EXPECT_EQ(t.table[0].multiplier, 1u);
    }
    // Starts at 1 so that the refusal below has to write the 0 itself.
    int ok = 1;
    /* There is no bare "k", and "m" alone is megabytes. */
    EXPECT_EQ(config_parse_units("1 k", memory_units, &ok), 0u);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(config_parse_units("1 m", memory_units, &ok), 1048576u);
}

struct bad_case {
    const char *key;
    const char *value;
    // Compared as a whole with the message from config_assign, so a change of wording in the
    // engine has to be repeated here.
    const char *msg;
    const char *warning; /* also logged, or null */
};

// Many rows are one step past a value that kRoundTrips accepts, such as 2147483648 against
// 2147483647. 25 days is 2160000000 msec, above the int limit, while 24 days still fits. "1e3" is
// a valid double, but an interval reads 1 and then looks for a unit called "e3". AUTOBOOL takes
// "auto" only in lower case, whereas PORT also takes "AuTo".
const bad_case kBadValues[] = {
    {"UIntOpt", "-1", "Int keyword 'UIntOpt -1' is malformed or out of bounds.", nullptr},
    {"UIntOpt", "2147483648", "Int keyword 'UIntOpt 2147483648' is malformed or out of bounds.",
     nullptr},
    {"UIntOpt", "12abc", "Int keyword 'UIntOpt 12abc' is malformed or out of bounds.", nullptr},
    {"IntOpt", "-2147483649", "Int keyword 'IntOpt -2147483649' is malformed or out of bounds.",
     nullptr},
    {"PortOpt", "65536", "Int keyword 'PortOpt 65536' is malformed or out of bounds.", nullptr},
    {"PortOpt", "autox", "Int keyword 'PortOpt autox' is malformed or out of bounds.", nullptr},
    {"IntervalOpt", "3 fortnights",
     "Interval 'IntervalOpt 3 fortnights' is malformed or out of "
     "bounds.",
     "Unknown unit 'fortnights'."},
    {"IntervalOpt", "2147483648",
     "Interval 'IntervalOpt 2147483648' is malformed or out of "
     "bounds.",
     "Interval '2147483648' is too long"},
    {"IntervalOpt", "-5 seconds",
     "Interval 'IntervalOpt -5 seconds' is malformed or out of "
     "bounds.",
     nullptr},
    {"IntervalOpt", "1e3", "Interval 'IntervalOpt 1e3' is malformed or out of bounds.",
     "Unknown unit 'e3'."},
    {"MsecOpt", "25 days", "Msec interval 'MsecOpt 25 days' is malformed or out of bounds.",
     "Msec interval '25 days' is too long"},
    {"MemOpt", "many bytes", "Value 'MemOpt many bytes' is malformed or out of bounds.", nullptr},
    /* 2^24 TB is 2^64 bytes: one more than fits. */
    {"MemOpt", "16777216 TB", "Value 'MemOpt 16777216 TB' is malformed or out of bounds.", nullptr},
    {"MemOpt", "18446744073709551615 kb",
     "Value 'MemOpt 18446744073709551615 kb' is malformed or out of bounds.", nullptr},
    {"MemOpt", "16777216.5 TB", "Value 'MemOpt 16777216.5 TB' is malformed or out of bounds.",
     nullptr},
    {"MemOpt", "99999999999999999999",
     "Value 'MemOpt 99999999999999999999' is malformed or out "
     "of bounds.",
     nullptr},
    {"DoubleOpt", "abc", "Value 'DoubleOpt abc' is malformed or out of bounds.", nullptr},
    {"DoubleOpt", "1.5x", "Value 'DoubleOpt 1.5x' is malformed or out of bounds.", nullptr},
    {"DoubleOpt", "nan", "Value 'DoubleOpt nan' is malformed or out of bounds.", nullptr},
    {"DoubleOpt", "1e999", "Value 'DoubleOpt 1e999' is malformed or out of bounds.", nullptr},
    {"BoolOpt", "2", "Boolean 'BoolOpt 2' expects 0 or 1.", nullptr},
    {"BoolOpt", "yes", "Boolean 'BoolOpt yes' expects 0 or 1.", nullptr},
    {"AutoBoolOpt", "Auto", "Boolean 'AutoBoolOpt Auto' expects 0, 1, or 'auto'.", nullptr},
    {"AutoBoolOpt", "2", "Boolean 'AutoBoolOpt 2' expects 0, 1, or 'auto'.", nullptr},
    {"TimeOpt", "2016-13-01 00:00:00", "Invalid time '2016-13-01 00:00:00' for keyword 'TimeOpt'",
     nullptr},
    {"TimeOpt", "yesterday", "Invalid time 'yesterday' for keyword 'TimeOpt'", nullptr},
    {"CsvIntervalOpt", "1, x, 3",
     "Interval in 'CsvIntervalOpt 1, x, 3' is malformed or out of bounds.", nullptr},
    {"GroupOptions", "x", "You may not provide a value for virtual option 'GroupOptions'", nullptr},
    {"NodesOpt", "not a node!", "Invalid exit list 'not a node!' for option 'NodesOpt'", nullptr},
};

TEST(ConfParse, BadValuesAreRefused)
{
    for (const auto &c : kBadValues) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        g_log->clear();
        cfg_ptr cfg = new_cfg();
        // A full dump as a snapshot, so that a refused value which disturbed some other member
        // would show up too.
        const std::string before = dump(cfg.get(), nullptr, 0, 0);
        const auto r = assign_text(cfg.get(), std::string(c.key) + " " + c.value + "\n");
        EXPECT_EQ(r.first, -2);
        EXPECT_EQ(r.second, c.msg);
        if (c.warning) {
            EXPECT_TRUE(logged(LOG_WARN, c.warning));
        }
        /* A refused value leaves the member as it was (a CSV of intervals keeps the good pieces
         * before the bad one). */
        if (strcmp(c.key, "CsvIntervalOpt")) {
            EXPECT_EQ(dump(cfg.get(), nullptr, 0, 0), before);
        }
    }
    // The default list 0,60,7200 is dropped first, then 1 is stored, x fails and 3 is never
    // reached. What remains is neither the old list nor the new one.
    cfg_ptr cfg = new_cfg();
    ASSERT_EQ(assign_text(cfg.get(), "CsvIntervalOpt 1, x, 3\n").first, -2);
    EXPECT_EQ(get(cfg.get(), "CsvIntervalOpt"), "CsvIntervalOpt 1");
}

// Lines are applied in order with no rollback: UIntOpt takes 7, BoolOpt refuses 3, and IntOpt
// keeps its default because its line is never reached. A caller that needs all or nothing must
// assign to a copy.
TEST(ConfParse, LinesBeforeAFailureStayAssigned)
{
    cfg_ptr cfg = new_cfg();
    const auto r = assign_text(cfg.get(), "UIntOpt 7\nBoolOpt 3\nIntOpt 9\n");
    EXPECT_EQ(r.first, -2);
    EXPECT_EQ(get(cfg.get(), "UIntOpt"), "UIntOpt 7");
    EXPECT_EQ(get(cfg.get(), "IntOpt"), "IntOpt -5");
}

/* ---- Keys ---- */

TEST(ConfParse, UnknownKeys)
{
    cfg_ptr cfg = new_cfg();
    // An unknown key gives -1, where a known key with a bad value gives -2.
    auto r = assign_text(cfg.get(), "UIntOpt 1\nNoSuchOption 2\n");
    EXPECT_EQ(r.first, -1);
    EXPECT_EQ(r.second, "Unknown option 'NoSuchOption'.  Failing.");

    /* With an extra row, unknown lines are kept and written back last, as they were read. */
    cfg_ptr st = new_cfg(&test_fmt_extra);
    g_log->clear();
    // The backslash after a#b is inside the comment, so it does not join the next line: Other gets
    // "a" and Mystery 2 stays a line of its own. The quotes around " padded " keep its outer
    // spaces.
    r = assign_text(st.get(), "Mystery \" padded \"\nUIntOpt 1\nOther a#b\\\nMystery 2\n", 0, 0,
                    &test_fmt_extra, 0);
    ASSERT_EQ(r.first, 0) << r.second;
    EXPECT_TRUE(logged(LOG_INFO, "Found unrecognized option 'Mystery'; saving it."));
    // In minimal mode UIntOpt is written because 1 differs from its default of 5. The kept lines
    // follow in the order they were read, with both Mystery lines present.
    const std::string d = dump(st.get(), nullptr, 1, 0, &test_fmt_extra);
    EXPECT_EQ(d, "UIntOpt 1\nMystery \" padded \"\nOther a\nMystery 2\n");
    cfg_ptr back = new_cfg(&test_fmt_extra);
    ASSERT_EQ(assign_text(back.get(), d, 0, 0, &test_fmt_extra, 0).first, 0);
    EXPECT_EQ(dump(back.get(), nullptr, 1, 0, &test_fmt_extra), d);
    EXPECT_EQ(get(st.get(), "__extra", 0, &test_fmt_extra), "<none>");
}

TEST(ConfParse, PrefixesAndAbbreviations)
{
    cfg_ptr cfg = new_cfg();
    g_log->clear();
    // No abbreviation row matches "uinto"; it is accepted as a case-insensitive prefix of UIntOpt,
    // with a warning.
    ASSERT_EQ(assign_text(cfg.get(), "uinto 11\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "UIntOpt"), "UIntOpt 11");
    EXPECT_TRUE(logged(LOG_WARN, "The abbreviation 'uinto' is deprecated. Please use 'UIntOpt' "
                                 "instead"));
    /* The first row in table order whose name begins with the key. */
    EXPECT_STREQ(config_find_option(&test_fmt, "Group")->name, "GroupDir");
    // The empty string is a prefix of every name, so without a special case it would find the
    // first row.
    EXPECT_EQ(config_find_option(&test_fmt, ""), nullptr);
    EXPECT_EQ(config_find_option(&test_fmt, "Zzz"), nullptr);
    EXPECT_STREQ(config_find_option(&test_fmt, "groupport")->name, "GroupPort");

    g_log->clear();
    ASSERT_EQ(assign_text(cfg.get(), "strOPT text\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "StringOpt"), "StringOpt text");
    EXPECT_FALSE(logged(LOG_WARN, "deprecated"));
    ASSERT_EQ(assign_text(cfg.get(), "OldBool 0\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "BoolOpt"), "BoolOpt 0");
    EXPECT_TRUE(logged(LOG_WARN,
                       "The configuration option 'OldBool' is deprecated; use 'BoolOpt' instead."));
    ASSERT_EQ(assign_text(cfg.get(), "Chain1 77\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "UIntOpt"), "UIntOpt 77");

    /* A command-line-only abbreviation applies only there. */
    EXPECT_STREQ(config_expand_abbrev(&test_fmt, "cl", 1, 0), "IntOpt");
    EXPECT_STREQ(config_expand_abbrev(&test_fmt, "cl", 0, 0), "cl");
    EXPECT_EQ(assign_text(cfg.get(), "cl 1\n").first, -1);
}

TEST(ConfParse, UsedMoreThanOnce)
{
    cfg_ptr cfg = new_cfg();
    g_log->clear();
    // A repeated scalar is not an error: the last value wins with a warning. A line list takes
    // every line, so it gets no such warning.
    ASSERT_EQ(assign_text(cfg.get(), "UIntOpt 1\nUIntOpt 2\nLineOpt a\nLineOpt b\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "UIntOpt"), "UIntOpt 2");
    EXPECT_TRUE(logged(LOG_WARN, "Option 'UIntOpt' used more than once; all but the last value "
                                 "will be ignored."));
    EXPECT_FALSE(logged(LOG_WARN, "Option 'LineOpt' used more than once"));
}

/* ---- Line lists across configuration sources ---- */

TEST(ConfParse, LineListSources)
{
    cfg_ptr cfg = new_cfg();
    EXPECT_EQ(get(cfg.get(), "LineOpt"), "<none>");
    // Each assign_text call stands for one configuration source. Lines within a source add up,
    // while the first plain line of a later source drops what earlier sources left.
    ASSERT_EQ(assign_text(cfg.get(), "LineOpt a\nLineOpt b\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "LineOpt"), "LineOpt a|LineOpt b");
    /* A later source replaces both... */
    ASSERT_EQ(assign_text(cfg.get(), "LineOpt c\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "LineOpt"), "LineOpt c");
    /* ...unless it appends. */
    ASSERT_EQ(assign_text(cfg.get(), "+LineOpt d\nLineOpt e\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "LineOpt"), "LineOpt c|LineOpt d|LineOpt e");

    /* An empty value is skipped with a warning; "/" empties the list. */
    g_log->clear();
    ASSERT_EQ(assign_text(cfg.get(), "LineOpt\n").first, 0);
    EXPECT_TRUE(logged(LOG_WARN, "Linelist option 'LineOpt' has no value. Skipping."));
    EXPECT_EQ(get(cfg.get(), "LineOpt"), "LineOpt c|LineOpt d|LineOpt e");
    ASSERT_EQ(assign_text(cfg.get(), "/LineOpt\n", 1).first, 0);
    EXPECT_EQ(get(cfg.get(), "LineOpt"), "<none>");

    /* "/" on another type, with use-defaults, restores the default. */
    ASSERT_EQ(assign_text(cfg.get(), "UIntOpt 99\n").first, 0);
    // The parser drops the text after a "/" key, so "ignored" never reaches the integer parser,
    // which would refuse it.
    ASSERT_EQ(assign_text(cfg.get(), "/UIntOpt ignored\n", 1).first, 0);
    EXPECT_EQ(get(cfg.get(), "UIntOpt"), "UIntOpt 5");
    /* An empty value resets too. */
    ASSERT_EQ(assign_text(cfg.get(), "AutoBoolOpt 1\n").first, 0);
    // Works without use_defaults because a cleared AUTOBOOL is already "auto", which is also its
    // default.
    ASSERT_EQ(assign_text(cfg.get(), "AutoBoolOpt\n", 0).first, 0);
    EXPECT_EQ(get(cfg.get(), "AutoBoolOpt"), "AutoBoolOpt auto");
}

TEST(ConfParse, ClearFirst)
{
    cfg_ptr cfg = new_cfg();
    ASSERT_EQ(assign_text(cfg.get(), "UIntOpt 9\nLineOpt x\n").first, 0);
    // The last two arguments turn on use_defaults and clear_first. Without the clearing pass the
    // append would give x and y. The empty UIntOpt falls back to 5 instead of keeping 9.
    ASSERT_EQ(assign_text(cfg.get(), "+LineOpt y\nUIntOpt\n", 1, 1).first, 0);
    /* The named rows were reset first, so the append starts from nothing. */
    EXPECT_EQ(get(cfg.get(), "LineOpt"), "LineOpt y");
    EXPECT_EQ(get(cfg.get(), "UIntOpt"), "UIntOpt 5");
}

TEST(ConfParse, LineGroup)
{
    cfg_ptr cfg = new_cfg();
    // GroupDir and GroupPort share one list, which preserves their order relative to each other;
    // separate lists would lose which port follows which directory. The key typed as "groupport"
    // is stored in the table's spelling.
    ASSERT_EQ(
        assign_text(cfg.get(), "GroupDir /a\nGroupPort 80\nGroupDir /b\ngroupport 81\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "GroupOptions"), "GroupDir /a|GroupPort 80|GroupDir /b|GroupPort 81");
    g_log->clear();
    EXPECT_EQ(get(cfg.get(), "GroupDir"), "<none>");
    EXPECT_TRUE(logged(LOG_WARN, "Can't return context-sensitive 'GroupDir' on its own"));
    // Three rows point at the same list, but a dump must write it only once or reading it back
    // would double the lines.
    const std::string d = dump(cfg.get(), nullptr, 1, 0);
    EXPECT_EQ(d, "GroupDir /a\nGroupPort 80\nGroupDir /b\nGroupPort 81\n");
    /* A later source replaces the whole group. */
    ASSERT_EQ(assign_text(cfg.get(), "GroupPort 1\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "GroupOptions"), "GroupPort 1");

    cfg_ptr copy(static_cast<test_cfg_t *>(config_dup(&test_fmt, cfg.get())), {&test_fmt});
    EXPECT_EQ(get(copy.get(), "GroupOptions"), "GroupPort 1");
}

TEST(ConfParse, ObsoleteRows)
{
    cfg_ptr cfg = new_cfg();
    g_log->clear();
    // An obsolete key succeeds with a warning and its value is thrown away, so a configuration
    // that still has it keeps loading. Asking for its value is logged at info level only, unlike
    // an unknown key.
    ASSERT_EQ(assign_text(cfg.get(), "OldOpt whatever\n").first, 0);
    EXPECT_TRUE(logged(LOG_WARN, "Skipping obsolete configuration option 'OldOpt'"));
    EXPECT_EQ(get(cfg.get(), "OldOpt"), "<none>");
    EXPECT_TRUE(
        logged(LOG_INFO, "You asked me for the value of an obsolete config option 'OldOpt'."));
    g_log->clear();
    EXPECT_EQ(get(cfg.get(), "Nope"), "<none>");
    EXPECT_TRUE(logged(LOG_WARN, "Unknown option 'Nope'.  Failing."));
}

/* ---- Writing values back ---- */

TEST(ConfParse, ValuesThatNeedQuoting)
{
    // Most of these would change if written bare: outer spaces would be trimmed, "has # hash"
    // would end at the hash, and a final backslash would join the next line. The writer has to
    // notice each case and quote it.
    const char *values[] = {
        " leading",  "trailing ", "final\\",      "has # hash", "\"starts with quote", "tab\there",
        "new\nline", "cr\rhere",  "high\xc3\xa9", "a\\\nb",     "ok \"inner\" quotes", "C:\\dir\\x",
    };
    for (const char *v : values) {
        SCOPED_TRACE(v);
        cfg_ptr cfg = new_cfg();
        // Stored directly, not through the parser, so the record holds exactly these bytes. It
        // must come from the mox_ allocator because config_free releases it with the record.
        char *s = mox_strdup(v);
        mox_free(cfg->StringOpt);
        cfg->StringOpt = s;
        config_line_append(&cfg->LineOpt, "LineOpt", v);
        const std::string d = dump(cfg.get(), nullptr, 1, 0);
        cfg_ptr back = new_cfg();
        ASSERT_EQ(assign_text(back.get(), d).first, 0) << d;
        EXPECT_STREQ(back->StringOpt, v) << d;
        ASSERT_NE(back->LineOpt, nullptr);
        EXPECT_STREQ(back->LineOpt->value, v) << d;
    }
    /* Plain values stay unquoted. */
    cfg_ptr cfg = new_cfg();
    ASSERT_EQ(assign_text(cfg.get(), "StringOpt ok \"inner\" quotes\n").first, 0);
    // With escape set, the value appears as it would be written to a file; without it, as held in
    // memory. Only a leading quote starts a quoted string, so inner quotes need no escaping.
    EXPECT_EQ(get(cfg.get(), "StringOpt", 1), "StringOpt ok \"inner\" quotes");
    ASSERT_EQ(assign_text(cfg.get(), "StringOpt \"x#y\"\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "StringOpt", 1), "StringOpt \"x#y\"");
    EXPECT_EQ(get(cfg.get(), "StringOpt", 0), "StringOpt x#y");
}

TEST(ConfParse, DumpModes)
{
    cfg_ptr defaults = new_cfg();
    cfg_ptr cfg = new_cfg();
    g_validate_calls = 0;
    EXPECT_EQ(dump(cfg.get(), nullptr, 1, 0), "");
    // With null defaults the dump runs the validation callback once. When the caller supplies
    // defaults, as next, the count does not move.
    EXPECT_EQ(g_validate_calls, 1);
    EXPECT_EQ(dump(cfg.get(), defaults.get(), 1, 0), "");
    EXPECT_EQ(g_validate_calls, 1);

    // The __HiddenOpt value can be read by its key, yet it appears in neither dump below, although
    // it differs from its default.
    ASSERT_EQ(assign_text(cfg.get(), "UIntOpt 6\n__HiddenOpt secret\n").first, 0);
    EXPECT_EQ(get(cfg.get(), "__HiddenOpt"), "__HiddenOpt secret");
    EXPECT_EQ(dump(cfg.get(), defaults.get(), 1, 0), "UIntOpt 6\n");
    // StringOpt, TimeOpt and the line lists hold nothing and give no line, while the empty
    // NodesOpt gives its key with no value. UIntOpt is the one line without a mark, because it was
    // changed.
    const std::string full = dump(cfg.get(), defaults.get(), 0, 1);
    EXPECT_EQ(full, "# FileOpt default-file\n"
                    "UIntOpt 6\n"
                    "# IntOpt -5\n"
                    "# PortOpt 9050\n"
                    "# IntervalOpt 3600\n"
                    "# MsecOpt 100\n"
                    "# MemOpt 1073741824\n"
                    "# DoubleOpt -100.000000\n"
                    "# BoolOpt 1\n"
                    "# AutoBoolOpt auto\n"
                    "# CsvOpt a,b\n"
                    "# CsvIntervalOpt 0,60,7200\n"
                    "# NodesOpt \n");
    /* Without comment-defaults the same lines, unmarked. */
    std::string plain = dump(cfg.get(), defaults.get(), 0, 0);
    std::string stripped = full;
    // Removing every "# " is enough here because none of the printed values contains that pair of
    // characters.
    for (size_t p; (p = stripped.find("# ")) != std::string::npos;)
        stripped.erase(p, 2);
    EXPECT_EQ(plain, stripped);
}

TEST(ConfParse, DupAndCompare)
{
    cfg_ptr cfg = new_cfg();
    ASSERT_EQ(assign_text(cfg.get(), "StringOpt s\nUIntOpt 3\nPortOpt auto\nMemOpt 3 kb\n"
                                     "TimeOpt 2001-02-03 04:05:06\nCsvOpt x,y\nLineOpt l1\n"
                                     "LineOpt l2\nGroupDir /d\nNodesOpt {de}\nAutoBoolOpt 0\n")
                  .first,
              0);
    cfg_ptr copy(static_cast<test_cfg_t *>(config_dup(&test_fmt, cfg.get())), {&test_fmt});
    for (const config_var_t *v = test_vars; v->name; ++v) {
        // A group member cannot be read on its own, so the group is compared through its
        // GroupOptions row. An obsolete row has no member to compare.
        if (v->type == CONFIG_TYPE_LINELIST_S || v->type == CONFIG_TYPE_OBSOLETE)
            continue;
        EXPECT_EQ(config_is_same(&test_fmt, cfg.get(), copy.get(), v->name), 1) << v->name;
    }
    EXPECT_EQ(dump(copy.get(), nullptr, 0, 0), dump(cfg.get(), nullptr, 0, 0));
    // The copy must own its own memory: both records are freed by their deleters, and a shared
    // pointer would be freed twice.
    EXPECT_NE(copy->StringOpt, cfg->StringOpt);
    EXPECT_NE(copy->NodesOpt, cfg->NodesOpt);

    cfg_ptr other = new_cfg();
    EXPECT_EQ(config_is_same(&test_fmt, cfg.get(), other.get(), "UIntOpt"), 0);
    // The two FileOpt strings are separate allocations with equal text, so this holds only if the
    // comparison goes by value and not by pointer.
    EXPECT_EQ(config_is_same(&test_fmt, cfg.get(), other.get(), "FileOpt"), 1);
    EXPECT_EQ(config_is_same(&test_fmt, cfg.get(), other.get(), "LineOpt"), 0);
    /* The copied lists are fragile like any assigned list: a new source replaces them. */
    ASSERT_EQ(assign_text(copy.get(), "LineOpt l3\n").first, 0);
    EXPECT_EQ(get(copy.get(), "LineOpt"), "LineOpt l3");
}

TEST(ConfParse, ResetAndInit)
{
    cfg_ptr bare = new_cfg(&test_fmt, false);
    EXPECT_EQ(bare->magic_, TEST_MAGIC);
    EXPECT_EQ(bare->UIntOpt, 0);
    EXPECT_EQ(bare->FileOpt, nullptr);
    cfg_ptr cfg = new_cfg();
    EXPECT_EQ(cfg->AutoBoolOpt, -1);
    EXPECT_EQ(cfg->MemOpt, 1073741824u);
    EXPECT_STREQ(cfg->FileOpt, "default-file");
    const config_var_t *v = config_find_option(&test_fmt, "AutoBoolOpt");
    cfg->AutoBoolOpt = 1;
    // Without use_defaults a reset clears the member. For AUTOBOOL that means -1, since 0 would be
    // an explicit "off"; for a string it means null, as the next reset shows.
    config_reset(&test_fmt, cfg.get(), v, 0);
    EXPECT_EQ(cfg->AutoBoolOpt, -1);
    v = config_find_option(&test_fmt, "FileOpt");
    config_reset(&test_fmt, cfg.get(), v, 0);
    EXPECT_EQ(cfg->FileOpt, nullptr);
    config_reset(&test_fmt, cfg.get(), v, 1);
    EXPECT_STREQ(cfg->FileOpt, "default-file");
    // Freeing a null record is allowed and does nothing.
    config_free(&test_fmt, nullptr);
}

/* ---- Lines ---- */

TEST(ConfParse, GetLines)
{
    config_line_t *l = nullptr;
    ASSERT_EQ(config_get_lines("+A 1\n/B 2\nC 3\n# end\n", &l, 1), 0);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l->key, "A");
    EXPECT_EQ(l->command, (unsigned)CONFIG_LINE_APPEND);
    EXPECT_STREQ(l->next->key, "B");
    // The "2" after /B is discarded, because a clearing line carries no value.
    EXPECT_STREQ(l->next->value, "");
    EXPECT_EQ(l->next->command, (unsigned)CONFIG_LINE_CLEAR);
    EXPECT_EQ(l->next->next->command, (unsigned)CONFIG_LINE_NORMAL);
    EXPECT_EQ(l->next->next->next, nullptr);
    // Counting ignores the case of the key, while config_line_find needs an exact match.
    EXPECT_EQ(config_count_key(l, "a"), 1);
    EXPECT_EQ(config_line_find(l, "a"), nullptr);
    EXPECT_EQ(config_line_find(l, "C"), l->next->next);

    config_line_t *plain = nullptr;
    // With extended syntax off, "+" and "/" are ordinary characters of the key and the value after
    // "/B" is kept.
    ASSERT_EQ(config_get_lines("+A 1\n/B 2\n", &plain, 0), 0);
    EXPECT_STREQ(plain->key, "+A");
    EXPECT_STREQ(plain->next->key, "/B");
    EXPECT_STREQ(plain->next->value, "2");
    EXPECT_EQ(config_lines_eq(l, plain), 0);

    config_line_t *d = config_lines_dup(l);
    // Equality looks at keys, without regard to case, and at values, but not at commands: the
    // copy's first line is a normal one where the original appends, and the lists still compare
    // equal.
    EXPECT_EQ(config_lines_eq(l, d), 1);
    EXPECT_EQ(d->command, (unsigned)CONFIG_LINE_NORMAL);
    mox_free(d->key);
    d->key = mox_strdup("a");
    EXPECT_EQ(config_lines_eq(l, d), 1);
    config_free_lines(d);
    config_free_lines(l);
    config_free_lines(plain);
    config_free_lines(nullptr);

    g_log->clear();
    // A bogus non-null pointer, never followed, so that finding null afterwards proves the failing
    // parser wrote it. The good first line is not handed back either.
    config_line_t *bad = reinterpret_cast<config_line_t *>(1);
    EXPECT_EQ(config_get_lines("A 1\nB \"open\n", &bad, 1), -1);
    EXPECT_EQ(bad, nullptr);
    EXPECT_TRUE(logged(LOG_WARN, "Error while parsing configuration: Invalid escape sequence in "
                                 "quoted string"));
    ASSERT_EQ(config_get_lines("\n# nothing\n", &l, 1), 0);
    EXPECT_EQ(l, nullptr);
}

/* Every prefix of a configuration text either fails or gives lines that write back and read back
 * to the same lines. */
TEST(ConfParse, LinesTruncationSweep)
{
    // Packs escapes, a joined value, a joined key, comments and a lone escaped backslash into one
    // text, so that the cuts fall inside each of these forms.
    const std::string text = "A 1\n+B \"two \\\"q\\\" \\x41\"\n/C x\nD long \\\n  value # c\n"
                             "E\\\ne\n# tail\nF \\\\\n";
    // The bounds include both the empty text and the whole text.
    for (size_t n = 0; n <= text.size(); ++n) {
        const std::string prefix = text.substr(0, n);
        config_line_t *lines = nullptr;
        // A cut inside the quoted string is one way to fail. Extended syntax stays off so that "+"
        // and "/" remain part of the keys and survive being written out.
        if (config_get_lines(prefix.c_str(), &lines, 0) < 0)
            continue;
        char *out = config_lines_to_string(lines);
        config_line_t *again = nullptr;
        ASSERT_EQ(config_get_lines(out, &again, 0), 0) << out;
        EXPECT_EQ(config_lines_eq(lines, again), 1) << n << ": " << out;
        mox_free(out);
        config_free_lines(lines);
        config_free_lines(again);
    }
}

TEST(ConfParse, IntervalHelper)
{
    int ok = 0;
    EXPECT_EQ(config_parse_interval("2 days", &ok), 172800);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(config_parse_interval("", &ok), 0);
    EXPECT_EQ(ok, 0);
    // Everything after the number is taken as the unit, and "week extra" is not one. On failure
    // the result is 0, which is also a valid interval, so callers must look at ok.
    EXPECT_EQ(config_parse_interval("1 week extra", &ok), 0);
    EXPECT_EQ(ok, 0);
    // 24 * 86400 * 1000 = 2073600000, the most whole days that stay below the int limit of
    // 2147483647.
    EXPECT_EQ(config_parse_msec_interval("24 days", &ok), 2073600000);
    EXPECT_EQ(ok, 1);
}

/* A record handed to the table of another kind stops the process, naming the magic check. */
TEST(ConfParse, WrongMagicIsFatal)
{
    // This style runs the test binary again for each death check instead of only forking, which is
    // more dependable if threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cfg_ptr a = new_cfg();
    cfg_ptr b = new_cfg();
    b->magic_ = TEST_MAGIC + 1;
    // A regular expression for the text of the failed assertion, with its brackets and stars
    // escaped. Renaming the macro's arguments or the checked fields changes that text and makes
    // this test fail.
    const char *check =
        "\\(fmt\\)->magic == \\*\\(uint32_t\\*\\)STRUCT_VAR_P\\(options,fmt->magic_offset\\)";
    EXPECT_DEATH((void)config_is_same(&test_fmt, a.get(), b.get(), "UIntOpt"), check);
    EXPECT_DEATH(config_free(&test_fmt, b.get()), check);
    // The death checks ran in child processes, so b is still alive here. Its deleter calls
    // config_free, which would stop the real process if the magic number were not put back.
    b->magic_ = TEST_MAGIC;
}

} // namespace
