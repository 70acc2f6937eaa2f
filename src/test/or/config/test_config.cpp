/* Tests of the options record: the option table and its side tables, the command line, finding
 * and reading the configuration files, building records from texts and the command line, dumps,
 * trial assignments and the small accessors. */
#define CONFIG_PRIVATE
#define CONFIG_LOAD_PRIVATE
#define DI_OPS_PRIVATE
#include "or/config/config.h"
#include "or/config/config_load.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"
#include "or/config/confparse.h"
#include "or/nodelist/versions.h"
#include "or/or.h"
#include "support/test_options.h"
#include "or/config/or_options_st.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// Tests share this one capture, and it keeps gathering lines until clear() is called. The Config
// fixture clears it before each of its tests; a test outside the fixture sees older lines too
// unless it clears the capture itself.
log_capture *g_log = nullptr; /* created once logging is up, kept for the run */

bool logged(int severity, const std::string &needle)
{
    // A hit needs the exact severity and the needle anywhere in the message, among the lines
    // gathered since the last clear().
    for (const auto &l : g_log->lines())
        if (l.severity == severity && l.msg.find(needle) != std::string::npos)
            return true;
    return false;
}

int count_logged(const std::string &needle)
{
    // Severity is not looked at, so a count of 0 means that the text is in no captured line of any
    // level; the test of secrets depends on this.
    int n = 0;
    for (const auto &l : g_log->lines())
        if (l.msg.find(needle) != std::string::npos)
            ++n;
    return n;
}

// Empty until ConfigEnvironment::SetUp() has run, so paths must be built inside tests and not in
// static initialisers.
std::string g_tmp_root;

/* Log capture, a hash key for router sets, and a data home of our own so that nothing here
 * reads or changes the real one. */
class ConfigEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        init_logging(1);
        g_log = new log_capture;
        // The fixed key makes hashing repeat from run to run; a key that is already set stays as
        // it is.
        if (!siphash_global_key_is_set()) {
            const sipkey k = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
            siphash_set_global_key(&k);
        }
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/mox_test_config.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_tmp_root = tmpl;
        setenv("XDG_DATA_HOME", (g_tmp_root + "/data-home").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not turn a finished run into a failure.
        std::filesystem::remove_all(g_tmp_root, ec);
    }
};
// Registered at static initialisation; gtest owns and deletes the object, and calls its SetUp()
// before the first test.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new ConfigEnvironment);

/* A fresh directory under the test root. */
std::string make_dir(const std::string &name)
{
    std::string d = g_tmp_root + "/" + name;
    std::error_code ec;
    // Clears what an earlier use of the name left; an absent directory is no error here. The
    // creation below takes no error code and throws if it fails, which gtest reports as a failure
    // of the calling test.
    std::filesystem::remove_all(d, ec);
    std::filesystem::create_directories(d);
    return d;
}

void write_file(const std::string &path, const std::string &text)
{
    // Binary mode keeps the text byte for byte, and trunc replaces an older file, as the reload
    // test needs. The stream is flushed and closed on return, so the module can read the file at
    // once.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A copy of one config_line_t with its own strings, so it can outlive the list and be compared. In
// command, 0 is a plain line, 1 one written with '+' (append) and 2 one written with '/' (clear).
struct Line {
    std::string key, value;
    unsigned command;
    bool operator==(const Line &o) const
    {
        return key == o.key && value == o.value && command == o.command;
    }
};

// gtest finds this by argument-dependent look-up and uses it in failure messages: a cleared
// SocksPort prints as {SocksPort=/2}.
void PrintTo(const Line &l, std::ostream *os)
{
    *os << "{" << l.key << "=" << l.value << "/" << l.command << "}";
}

std::vector<Line> to_vector(const config_line_t *l)
{
    // The strings are copied, so callers may free the list straight after; a null list gives an
    // empty vector.
    std::vector<Line> v;
    for (; l; l = l->next)
        v.push_back({l->key, l->value, l->command});
    return v;
}

/* Keys and values only. */
std::vector<std::pair<std::string, std::string>> kv(const config_line_t *l)
{
    // Leaves out command, for lists that describe an option's present value rather than a line to
    // assign.
    std::vector<std::pair<std::string, std::string>> v;
    for (; l; l = l->next)
        v.emplace_back(l->key, l->value);
    return v;
}

/* An argv that outlives the call: the command line is split once and kept. */
struct Argv {
    std::vector<std::string> args;
    // Points into the strings of args. That vector must not grow or move its strings afterwards,
    // and a copied Argv would still point at the strings of the original.
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> a) : args(std::move(a))
    {
        // The program name goes in before any pointer is taken, because inserting moves the
        // strings.
        args.insert(args.begin(), "mox");
        for (auto &s : args)
            ptrs.push_back(s.data());
        // argv[argc] is null, as main() gets it; argc() does not count it, being taken from args.
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)args.size(); }
    char **argv() { return ptrs.data(); }
};

/* Splits args (after a program name); returns the result and fills both lists. */
int split(std::vector<std::string> args, int ignore_errors, std::vector<Line> *options,
          std::vector<Line> *only)
{
    // The Argv dies on return and the lists are freed below, so the results leave as copied Line
    // values.
    Argv a(std::move(args));
    config_line_t *lines = nullptr, *cmdline = nullptr;
    // Both pointers start as null and a failed parse is expected to leave them so, which the
    // callers see as two empty vectors.
    int r = config_parse_commandline(a.argc(), a.argv(), ignore_errors, &lines, &cmdline);
    *options = to_vector(lines);
    *only = to_vector(cmdline);
    config_free_lines(lines);
    config_free_lines(cmdline);
    return r;
}

/* The value of key in the installed options as the engine prints it ("<none>" when unset). */
std::string current(const char *key)
{
    config_line_t *l = config_get_assigned_option(&options_format, get_options(), key, 0);
    std::string s;
    for (const config_line_t *p = l; p; p = p->next)
        s += (s.empty() ? "" : "|") + std::string(p->value);
    config_free_lines(l);
    return l ? s : "<none>";
}

/* Builds and installs from two texts without a command line; the reason in *why. */
setopt_err_t load_texts(const char *defaults, const char *main_text, std::string *why = nullptr)
{
    // Stays null if the call has no reason to give. *why then reads "<null>", which keeps a
    // missing reason apart from an empty one.
    char *msg = nullptr;
    setopt_err_t r =
        options_init_from_string(defaults, main_text, CMD_VERIFY_CONFIG, nullptr, &msg);
    if (why)
        *why = msg ? msg : "<null>";
    mox_free(msg);
    return r;
}

/* A record with its defaults and text assigned, not validated. Caller frees. */
or_options_t *unvalidated(const char *text)
{
    return test_options_from_text(text);
}

/* Every test leaves the module as a new process finds it. */
class Config : public ::testing::Test
{
  protected:
    void SetUp() override { g_log->clear(); }
    void TearDown() override
    {
        // Drops the installed record together with the remembered command line and file names,
        // which would otherwise decide what the next test loads.
        config_free_all();
        // TestingMoxNetwork replaces built-in defaults for the whole process, so config_free_all()
        // alone would leave the next test with the test-network values.
        options_restore_builtin_defaults_for_testing();
    }
};

} // namespace

/* First in the file: the root is worked out once per process, and later tests ask for it. */
TEST(ConfigRoot, FollowsTheDataHome)
{
    /* Worked out once per process; nothing in this program has asked for it yet. */
    setenv("XDG_DATA_HOME", "/srv/data-home", 1);
    const char *root = get_conf_root();
    EXPECT_STREQ(root, "/srv/data-home/mox");
    setenv("XDG_DATA_HOME", "/elsewhere", 1);
    EXPECT_STREQ(get_conf_root(), "/srv/data-home/mox");
    // 0 asks for the main file, 1 for the defaults file.
    EXPECT_STREQ(get_default_conf_file(0), "/srv/data-home/mox/zovor");
    EXPECT_STREQ(get_default_conf_file(1), "/srv/data-home/mox/zovor-defaults");
    // This puts the variable back but not the cached root. Once this test has run, later tests
    // without -f look in /srv/data-home/mox and count on no configuration file being there.
    setenv("XDG_DATA_HOME", (g_tmp_root + "/data-home").c_str(), 1);
}

/* ---- The command line ---- */

TEST(ConfigCommandLine, Splitting)
{
    struct {
        // The arguments after the program name, which split() adds.
        std::vector<std::string> args;
        // Lines meant for the options record. Leading dashes are gone from these names, and a '+'
        // or '/' has become the command: "+ExitPolicy" is ExitPolicy with command 1.
        std::vector<Line> options;
        // Switches that the command line handles itself; these keep their dashes. A switch that
        // needs a value takes whatever comes next: in -f --hush --hush the first --hush is the
        // file name and the second is a switch. --dump-config has an optional value, which is
        // empty when nothing follows.
        std::vector<Line> only;
    } cases[] = {
        {{"SocksPort", "9050", "--SocksPort", "9051", "-SocksPort", "9052"},
         {{"SocksPort", "9050", 0}, {"SocksPort", "9051", 0}, {"SocksPort", "9052", 0}},
         {}},
        {{"--dump-config"}, {}, {{"--dump-config", "", 0}}},
        {{"--dump-config", "full"}, {}, {{"--dump-config", "full", 0}}},
        {{"/ExitPolicy", "--quiet"}, {{"ExitPolicy", "", 2}}, {{"--quiet", "", 0}}},
        {{"+ExitPolicy", "accept *:80"}, {{"ExitPolicy", "accept *:80", 1}}, {}},
        {{"-f", "--hush", "--hush"}, {}, {{"-f", "--hush", 0}, {"--hush", "", 0}}},
        {{"--hash-password", "-h"}, {}, {{"--hash-password", "-h", 0}}},
        {{"--nt-service", "-nt-service"}, {}, {{"--nt-service", "", 0}, {"-nt-service", "", 0}}},
        /* Only exact spellings are command-line switches. */
        {{"-version", "1"}, {{"version", "1", 0}}, {}},
        /* Abbreviations, the two of the command line included. */
        {{"l", "notice stdout"}, {{"Log", "notice stdout", 0}}, {}},
        {{"--HashedControlPassword", "16:00"},
         {{"__HashedControlSessionPassword", "16:00", 0}},
         {}},
        {{"+l", "info file x"}, {{"Log", "info file x", 1}}, {}},
        {{"--MaxConn", "10"}, {{"ConnLimit", "10", 0}}, {}},
        /* A clear takes no value: what follows is the next option. */
        {{"/SocksPort", "9050", "x"}, {{"SocksPort", "", 2}, {"9050", "x", 0}}, {}},
    };
    for (const auto &c : cases) {
        std::vector<Line> options, only;
        // After a failed split both lists are empty, so the comparisons would add nothing; the
        // test stops here.
        ASSERT_EQ(split(c.args, 0, &options, &only), 0) << testing::PrintToString(c.args);
        EXPECT_EQ(options, c.options) << testing::PrintToString(c.args);
        EXPECT_EQ(only, c.only) << testing::PrintToString(c.args);
    }
    // MaxConn is flagged in the abbreviation table, so expanding it logs this line even though the
    // split succeeds.
    EXPECT_TRUE(logged(LOG_WARN, "The configuration option 'MaxConn' is deprecated; use "
                                 "'ConnLimit' instead."));
}

TEST(ConfigCommandLine, MissingValue)
{
    std::vector<Line> options, only;
    g_log->clear();
    // --quiet is complete, yet the failure over the next argument discards it too: a split gives
    // both lists or neither.
    EXPECT_EQ(split({"--quiet", "--SocksPort"}, 0, &options, &only), -1);
    EXPECT_TRUE(options.empty());
    EXPECT_TRUE(only.empty());
    EXPECT_TRUE(logged(LOG_WARN, "Command-line option '--SocksPort' with no value. Failing."));
    // A switch of the command line's own needs its value just as an option does.
    EXPECT_EQ(split({"-f"}, 0, &options, &only), -1);

    /* With errors ignored the value is empty. */
    ASSERT_EQ(split({"--quiet", "--SocksPort"}, 1, &options, &only), 0);
    EXPECT_EQ(options, (std::vector<Line>{{"SocksPort", "", 0}}));
    EXPECT_EQ(only, (std::vector<Line>{{"--quiet", "", 0}}));
}

/* Every prefix of an argument list splits, or fails exactly when its last argument is left
 * without the value it needs. */
TEST(ConfigCommandLine, TruncationSweep)
{
    // Mixes the kinds of argument: switches with a needed, an optional and no value, and options
    // that are appended, cleared and abbreviated.
    const std::vector<std::string> full = {
        "-f",         "a.zovor",       "--dump-config", "short",           "+ExitPolicy",
        "reject *:*", "/SocksPort",    "--quiet",       "--passphrase-fd", "3",
        "l",          "notice stdout", "--keygen",      "MaxConn",         "7",
    };
    // --dump-config is left out because its value is optional, and /SocksPort because a clear
    // takes none; a list that ends in either one splits.
    const std::set<std::string> needs_value = {"-f", "+ExitPolicy", "--passphrase-fd", "l",
                                               "MaxConn"};
    // n is the number of arguments kept, from none to all 15.
    for (size_t n = 0; n <= full.size(); ++n) {
        std::vector<std::string> args(full.begin(), full.begin() + (long)n);
        std::vector<Line> options, only;
        const int r = split(args, 0, &options, &only);
        /* Which arguments are names depends on the ones before them. */
        bool last_is_name_needing_value = false;
        // Walks the names as the parser must, stepping over values. With n = 5 it visits -f at 0,
        // --dump-config at 2 and +ExitPolicy at 4, which is last and needs a value, so -1 is
        // expected. With n = 3 it ends on --dump-config and expects 0.
        for (size_t i = 0; i < n;) {
            const std::string &a = args[i];
            const bool takes = needs_value.count(a) || a == "--dump-config";
            if (i == n - 1 && needs_value.count(a))
                last_is_name_needing_value = true;
            // May step past n when the value is cut off, which ends the loop.
            i += takes ? 2 : 1;
        }
        EXPECT_EQ(r, last_is_name_needing_value ? -1 : 0) << n;
        if (r < 0) {
            EXPECT_TRUE(options.empty());
            EXPECT_TRUE(only.empty());
        }
    }
}

/* ---- The option table ---- */

TEST(OptionTable, RowCountsByType)
{
    // Pins the make-up of the table. Adding or removing a row changes the two totals of 337 and
    // the count of its type; an obsolete one also changes the list of names below.
    std::map<config_type_t, int> counts;
    size_t rows = 0;
    // The row with a null name ends the table and is not counted.
    for (const config_var_t *v = option_vars_; v->name; ++v, ++rows)
        counts[v->type]++;
    EXPECT_EQ(rows, 337u);
    const std::pair<config_type_t, int> expected[] = {
        {CONFIG_TYPE_BOOL, 97},         {CONFIG_TYPE_LINELIST, 45},    {CONFIG_TYPE_INTERVAL, 33},
        {CONFIG_TYPE_STRING, 29},       {CONFIG_TYPE_OBSOLETE, 26},    {CONFIG_TYPE_UINT, 16},
        {CONFIG_TYPE_MEMUNIT, 16},      {CONFIG_TYPE_CSV, 12},         {CONFIG_TYPE_AUTOBOOL, 12},
        {CONFIG_TYPE_LINELIST_S, 9},    {CONFIG_TYPE_FILENAME, 9},     {CONFIG_TYPE_ROUTERSET, 8},
        {CONFIG_TYPE_DOUBLE, 8},        {CONFIG_TYPE_CSV_INTERVAL, 8}, {CONFIG_TYPE_INT, 5},
        {CONFIG_TYPE_MSEC_INTERVAL, 3}, {CONFIG_TYPE_LINELIST_V, 1},
    };
    // Adds up the expected figures themselves, so that a slip in the list cannot go unseen beside
    // the row count.
    int sum = 0;
    for (const auto &e : expected) {
        EXPECT_EQ(counts[e.first], e.second) << "type " << (int)e.first;
        sum += e.second;
    }
    EXPECT_EQ(sum, 337);
    // Looking up counts[e.first] above added a zero entry for any listed type without rows. The
    // map therefore holds at least the 17 listed types, and is larger just when some row has
    // another type.
    EXPECT_EQ(counts.size(), std::size(expected)) << "a type outside the list is in use";

    std::vector<std::string> obsolete;
    for (const config_var_t *v = option_vars_; v->name; ++v)
        if (v->type == CONFIG_TYPE_OBSOLETE)
            obsolete.push_back(v->name);
    // In table order, since whole vectors are compared. A name has to stay in the table to be
    // skipped with a warning; once removed, a configuration that still has it would be refused for
    // an unknown option.
    const std::vector<std::string> expected_obsolete = {
        "AlternateHSAuthority",
        "AuthDirBadDir",
        "AuthDirBadDirCCs",
        "AuthDirRejectUnlisted",
        "AuthDirListBadDirs",
        "DisableV2DirectoryInfo_",
        "DynamicDHGroups",
        "FallbackNetworkstatusFile",
        "FetchV2Networkstatus",
        "Group",
        "HidServDirectoryV2",
        "MaxOnionsPending",
        "NamingAuthoritativeDirectory",
        "PathBiasDisableRate",
        "PathBiasScaleFactor",
        "PathBiasMultFactor",
        "PathBiasUseCloseCounts",
        "PreferTunneledDirConns",
        "RunTesting",
        "StrictEntryNodes",
        "StrictExitNodes",
        "Support022HiddenServices",
        "TunnelDirConns",
        "V1AuthoritativeDirectory",
        "V2AuthoritativeDirectory",
        "VoteOnHidServDirectoriesV2",
    };
    EXPECT_EQ(obsolete, expected_obsolete);
}

/* Names are unique without regard to case (else the later row could never be reached) and every
 * member lies inside the record, sized as its type needs. */
TEST(OptionTable, NamesUniqueAndMembersInside)
{
    std::set<std::string> lower;
    for (const config_var_t *v = option_vars_; v->name; ++v) {
        std::string l = v->name;
        // The cast matters: tolower() is undefined for the negative values a signed char can have.
        for (auto &c : l)
            c = (char)tolower((unsigned char)c);
        EXPECT_TRUE(lower.insert(l).second) << v->name;
        // Room that the engine needs at var_offset for a value of the type.
        size_t width = 0;
        switch (v->type) {
        case CONFIG_TYPE_MEMUNIT:
            width = sizeof(uint64_t);
            break;
        case CONFIG_TYPE_DOUBLE:
            width = sizeof(double);
            break;
        case CONFIG_TYPE_OBSOLETE:
            // Nothing is stored for an obsolete row, so with width 0 the check on its start is
            // skipped.
            width = 0;
            break;
        case CONFIG_TYPE_UINT:
        case CONFIG_TYPE_INT:
        case CONFIG_TYPE_INTERVAL:
        case CONFIG_TYPE_MSEC_INTERVAL:
        case CONFIG_TYPE_BOOL:
        case CONFIG_TYPE_AUTOBOOL:
            width = sizeof(int);
            break;
        // Strings, file names, lists and router sets are held through a pointer.
        default:
            width = sizeof(void *);
            break;
        }
        EXPECT_LE(v->var_offset + width, sizeof(or_options_t)) << v->name;
        if (width) {
            // The record begins with a 32-bit magic number; assigning to a row at offset 0 to 3
            // would overwrite it.
            EXPECT_GE(v->var_offset, sizeof(uint32_t)) << v->name << " overlaps the magic";
        }
    }
}

/* Every built-in default reads back through the engine, and a fresh record carries them. */
TEST(OptionTable, EveryDefaultAssigns)
{
    or_options_t *o = options_new();
    for (const config_var_t *v = option_vars_; v->name; ++v) {
        // Without a default the member stays as options_new() left it.
        if (!v->initvalue)
            continue;
        // Built on the stack with borrowed strings, so it must not go to config_free_lines(). The
        // casts are needed because the members are plain char pointers while the table's texts are
        // const.
        config_line_t line = {};
        line.key = const_cast<char *>(v->name);
        line.value = const_cast<char *>(v->initvalue);
        char *msg = nullptr;
        EXPECT_EQ(config_assign_value(&options_format, o, &line, &msg), 0)
            << v->name << ": " << (msg ? msg : "");
        mox_free(msg);
    }
    or_options_free(o);

    // The second record takes the ordinary path through options_init(), which reports a bad
    // default in the log and not through a return value. The log is emptied first so that just its
    // lines are seen.
    g_log->clear();
    o = options_new();
    options_init(o);
    EXPECT_FALSE(logged(LOG_WARN, "Failed to assign default"));
    struct {
        // The engine prints in base units: a size in bytes, so AuthDirFastGuarantee reads 102400
        // (100 times 1024), and a time in seconds, so MinUptimeHidServDirectoryV2 reads 345600 (96
        // hours). Doubles have six decimals.
        const char *key, *printed;
    } cases[] = {
        {"AccountingMax", "0"},
        {"AccountingRule", "max"},
        {"AllowInvalidNodes", "middle,rendezvous"},
        {"AuthDirFastGuarantee", "102400"},
        {"AuthDirGuardBWGuarantee", "2097152"},
        {"BandwidthRate", "1073741824"},
        {"CircuitIdleTimeout", "3600"},
        {"CircuitPriorityHalflife", "-100.000000"},
        {"ClientPreferIPv6ORPort", "auto"},
        {"ConnLimit", "1000"},
        {"ConstrainedSockSize", "8192"},
        {"GeoIPFile", "<default>"},
        {"GuardLifetime", "0"},
        {"HeartbeatPeriod", "21600"},
        {"LogTimeGranularity", "1000"},
        {"MaxOnionQueueDelay", "1750"},
        {"MinUptimeHidServDirectoryV2", "345600"},
        {"PathBiasDropGuards", "0"},
        {"PathBiasNoticeRate", "-1.000000"},
        {"PortForwardingHelper", "mox-fw-helper"},
        {"PublishServerDescriptor", "1"},
        {"RendPostPeriod", "3600"},
        {"SafeLogging", "1"},
        {"SchedulerHighWaterMark__", "105906176"},
        {"ServerDNSTestAddresses", "www.wikipedia.org,www.debian.org,www.kernel.org,www.ietf.org"},
        {"SigningKeyLifetime", "2592000"},
        {"TestingClientDownloadSchedule", "0,0,60,300,600,2147483647"},
        {"TokenBucketRefillInterval", "100"},
        {"TransProxyType", "default"},
        {"UseNMoxHandshake", "1"},
        {"V3AuthVotingInterval", "3600"},
        {"VirtualAddrNetworkIPv6", "[FE80::]/10"},
        {"WarnPlaintextPorts", "23,109,110,143"},
    };
    for (const auto &c : cases) {
        config_line_t *l = config_get_assigned_option(&options_format, o, c.key, 0);
        // Stops the test on null, because the next line reads the value.
        ASSERT_NE(l, nullptr) << c.key;
        EXPECT_STREQ(l->value, c.printed) << c.key;
        config_free_lines(l);
    }
    /* Members without a row, and rows without a default, start empty. */
    EXPECT_EQ(o->Group, nullptr);
    EXPECT_EQ(o->Nickname, nullptr);
    EXPECT_EQ(o->ExitPolicy, nullptr);
    EXPECT_EQ(o->TrackHostExits, nullptr);
    // A new record asks for a normal run until the command line says otherwise.
    EXPECT_EQ(o->command, CMD_RUN_MOX);
    or_options_free(o);
    // Freeing null has to be allowed and do nothing.
    or_options_free(nullptr);
}

TEST(OptionTable, Abbreviations)
{
    size_t n = 0;
    std::vector<std::string> cmdline_only, warn;
    for (const config_abbrev_t *a = option_abbrevs_; a->abbreviated; ++a, ++n) {
        if (a->commandline_only)
            cmdline_only.push_back(a->abbreviated);
        if (a->warn)
            warn.push_back(a->abbreviated);
    }
    EXPECT_EQ(n, 43u);
    EXPECT_EQ(cmdline_only, (std::vector<std::string>{"l", "HashedControlPassword"}));
    // The entries whose use logs a deprecation warning, in table order.
    EXPECT_EQ(warn, (std::vector<std::string>{"MaxConn", "ResolvConf", "SearchDomains",
                                              "_UseFilteringSSLBufferevents"}));
    // Names match without regard to case. An entry marked for the command line is ignored when
    // cmdline is 0: l becomes Log with 1 but stays l with 0. A key without an entry comes back
    // unchanged, and StrictEntryNode leads to a row that is itself obsolete.
    struct {
        const char *key;
        int cmdline;
        const char *full;
    } cases[] = {
        {"l", 1, "Log"},
        {"L", 1, "Log"},
        {"l", 0, "l"},
        {"HashedControlPassword", 1, "__HashedControlSessionPassword"},
        {"hashedcontrolpassword", 0, "hashedcontrolpassword"},
        {"maxconn", 0, "ConnLimit"},
        {"DirServer", 0, "DirAuthority"},
        {"StrictEntryNode", 0, "StrictEntryNodes"},
        {"SocksPort", 0, "SocksPort"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(config_expand_abbrev(&options_format, c.key, c.cmdline, 0), c.full)
            << c.key << " " << c.cmdline;
}

TEST(OptionTable, TestNetworkDefaultsNameRows)
{
    size_t n = 0;
    for (const config_var_t *t = testing_mox_network_defaults; t->name; ++t, ++n) {
        const config_var_t *row = config_find_option(&options_format, t->name);
        ASSERT_NE(row, nullptr) << t->name;
        // The found row has to carry the exact spelling, so a look-up that matches loosely cannot
        // hide a misspelt entry.
        EXPECT_STREQ(row->name, t->name);
        // A default text written for one type need not parse as another, so both tables must
        // agree.
        EXPECT_EQ(row->type, t->type) << t->name;
        EXPECT_NE(t->initvalue, nullptr) << t->name;
    }
    EXPECT_EQ(n, 42u);
}

/* The built-in servers have the line forms the directory-server parser reads, name no real
 * network (documentation addresses only) and carry keys of their own. */
TEST(OptionTable, BuiltInServerLists)
{
    const std::string hex40 = "[0-9A-F]{40}";
    // Two groups: the address block and the last octet. The fallback pattern begins with this one,
    // so there m[2] is the last octet.
    const std::string v4 = "(192\\.0\\.2|198\\.51\\.100|203\\.0\\.113)\\.([0-9]{1,3})";
    const std::string v6 = "\\[2001:db8:[0-9a-f:]*\\]:[0-9]{1,5}";
    // Either a v3 identity, with an optional IPv6 address, or the word bridge stands between the
    // OR port and the address; ten groups of four hex digits close the line.
    const std::regex auth("[a-z]+ orport=[0-9]{1,5} (v3ident=" + hex40 + "( ipv6=" + v6 +
                          ")?|bridge) " + v4 + ":[0-9]{1,5}( [0-9A-F]{4}){10}");
    const std::regex fallback(v4 + ":[0-9]{1,5} orport=[0-9]{1,5} id=" + hex40 + "( ipv6=" + v6 +
                              ")? weight=[0-9]+");
    // seen_keys is shared by both loops, so a key may not stand in both lists either.
    std::set<std::string> seen_keys, seen_addrs;
    int n = 0, v3 = 0, with_v6 = 0, bridge = 0;
    for (const char *const *p = default_authorities; *p; ++p, ++n) {
        const std::string line = *p;
        EXPECT_TRUE(std::regex_match(line, auth)) << line;
        // The comparison counts as 1 or 0, which makes this and the next two lines tallies.
        v3 += line.find(" v3ident=") != std::string::npos;
        with_v6 += line.find(" ipv6=") != std::string::npos;
        bridge += line.find(" bridge ") != std::string::npos;
        // The fingerprint is the end of the line: ten groups of four digits and nine spaces make
        // 49 characters. Without the spaces it has the 40-digit form of id= in the fallback list,
        // so the shared set can compare the two.
        std::string fp = line.substr(line.size() - 49);
        fp.erase(std::remove(fp.begin(), fp.end(), ' '), fp.end());
        EXPECT_TRUE(seen_keys.insert(fp).second) << line;
    }
    EXPECT_EQ(n, 9);
    // Eight lines with a v3 identity and one bridge make up the nine.
    EXPECT_EQ(v3, 8);
    EXPECT_EQ(with_v6, 4);
    EXPECT_EQ(bridge, 1);

    n = 0;
    with_v6 = 0;
    for (const char *const *p = default_fallbacks; *p; ++p, ++n) {
        const std::string line = *p;
        // Holds iterators into line, so line must outlive it.
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, fallback)) << line;
        with_v6 += line.find(" ipv6=") != std::string::npos;
        // The part before the first colon is compared, so two fallbacks may not share an address
        // even on different ports.
        EXPECT_TRUE(seen_addrs.insert(line.substr(0, line.find(':'))).second) << line;
        // Steps over the three characters of id= itself.
        const size_t id = line.find("id=") + 3;
        EXPECT_TRUE(seen_keys.insert(line.substr(id, 40)).second) << line;
        // After a failed match m is empty and the octet is not read; the failure has already been
        // recorded.
        if (m.size() > 2) {
            const int last_octet = std::stoi(m[2].str());
            // Keeps out 0 and 255, the network and broadcast addresses of a /24 block.
            EXPECT_GE(last_octet, 1);
            EXPECT_LE(last_octet, 254);
        }
    }
    EXPECT_EQ(n, 177);
    EXPECT_EQ(with_v6, 53);
}

/* ---- Building records from texts ---- */

TEST_F(Config, ListOptionsAcrossSources)
{
    struct {
        // expected has the form current() gives. A plain line replaces the whole list of the
        // source below, and the next one in the same text adds to it, so defaults a with main text
        // c and d give c|d. With '+' the lines below are kept: a|b and +c give a|b|c.
        const char *defaults, *main_text, *expected;
    } cases[] = {
        {"MapAddress a\nMapAddress b", "", "a|b"},
        {"MapAddress a\nMapAddress b", "MapAddress c", "c"},
        {"MapAddress a\nMapAddress b", "+MapAddress c", "a|b|c"},
        {"MapAddress a", "MapAddress c\nMapAddress d", "c|d"},
        {"MapAddress a", "/MapAddress", "<none>"},
        {"MapAddress a", "/MapAddress\nMapAddress e", "e"},
        {"", "MapAddress x\n+MapAddress y", "x|y"},
        /* Written with a value, the clearing form still only clears. */
        {"MapAddress a", "/MapAddress ignored", "<none>"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(load_texts(c.defaults, c.main_text), SETOPT_OK) << c.main_text;
        EXPECT_EQ(current("MapAddress"), c.expected) << c.defaults << " / " << c.main_text;
    }
}

TEST_F(Config, CommandLineGoesOnTop)
{
    const std::string d = make_dir("cmdline-on-top");
    write_file(d + "/zovor", "SocksPort 9050\nMapAddress accept *:80\nNickname infile\n");
    struct {
        std::vector<std::string> args;
        // policy is what MapAddress must hold; that option serves here as a list that takes any
        // text.
        const char *socks, *policy, *nickname;
    } cases[] = {
        {{"--SocksPort", "9999"}, "9999", "accept *:80", "infile"},
        {{"+SocksPort", "9999"}, "9050|9999", "accept *:80", "infile"},
        {{"/MapAddress"}, "9050", "<none>", "infile"},
        {{"Nickname", "cmd", "--Nickname", "cmd2"}, "9050", "accept *:80", "cmd2"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"-f", d + "/zovor", "--verify-config"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Argv a(args);
        ASSERT_EQ(options_init_from_zovor(a.argc(), a.argv()), 0);
        EXPECT_EQ(current("SocksPort"), c.socks);
        EXPECT_EQ(current("MapAddress"), c.policy);
        EXPECT_EQ(current("Nickname"), c.nickname);
        /* A reload assigns the same command line again. */
        ASSERT_EQ(options_init_from_zovor(a.argc(), a.argv()), 0);
        // With +SocksPort a second load must again give 9050|9999. A list built on top of the
        // installed record would have grown to three values.
        EXPECT_EQ(current("SocksPort"), c.socks);
        // The command line is kept after the first call; without this the next case would be
        // loaded with the arguments of this one.
        config_free_all();
    }
}

TEST_F(Config, RefusedConfigurations)
{
    // 401 characters with the slash, which is too long; a path of 384 is tried and accepted below.
    const std::string long_dir = "/" + std::string(400, 'd');
    struct {
        std::string text;
        setopt_err_t err;
        std::string msg;
    } cases[] = {
        {"Bogus 1", SETOPT_ERR_PARSE,
         "Failed to parse/validate config: Unknown option 'Bogus'.  Failing."},
        {"ConnLimit many", SETOPT_ERR_PARSE,
         "Failed to parse/validate config: Int keyword 'ConnLimit many' is malformed or out of "
         "bounds."},
        {"UseBridges maybe", SETOPT_ERR_PARSE,
         "Failed to parse/validate config: Boolean 'UseBridges maybe' expects 0 or 1."},
        {"ExitRelay Auto", SETOPT_ERR_PARSE,
         "Failed to parse/validate config: Boolean 'ExitRelay Auto' expects 0, 1, or 'auto'."},
        {"HiddenServiceOptions x", SETOPT_ERR_PARSE,
         "Failed to parse/validate config: You may not provide a value for virtual option "
         "'HiddenServiceOptions'"},
        /* A syntax error is logged; there is no reason to pass on. */
        {"Nickname \"open", SETOPT_ERR_PARSE, "<null>"},
        {"SafeLogging 2", SETOPT_ERR_PARSE,
         "Failed to parse/validate config: Unrecognized value '\"2\"' in SafeLogging"},
        {"DataDirectory " + long_dir, SETOPT_ERR_PARSE,
         "Failed to parse/validate config: Invalid DataDirectory"},
        {"TestingMoxNetwork 1", SETOPT_ERR_PARSE,
         "Failed to parse/validate config: TestingMoxNetwork may only be configured in "
         "combination with a non-default set of DirAuthority or both of AlternateDirAuthority "
         "and AlternateBridgeAuthority configured."},
    };
    // A known good record goes in first, so that the refusals have something to leave in place.
    ASSERT_EQ(load_texts("", "Nickname before"), SETOPT_OK);
    // Compared by address further down: the same object must stay installed, not an equal copy.
    const or_options_t *installed = get_options();
    for (const auto &c : cases) {
        std::string why;
        EXPECT_EQ(load_texts("", c.text.c_str(), &why), c.err) << c.text;
        EXPECT_EQ(why, c.msg) << c.text;
        /* The running options stay. */
        EXPECT_EQ(get_options(), installed);
        EXPECT_EQ(current("Nickname"), "before");
    }
    /* The same failure in the defaults text. */
    std::string why;
    // The reason reads the same as for the main text, so it does not tell which of the two was at
    // fault.
    EXPECT_EQ(load_texts("Bogus 1", "", &why), SETOPT_ERR_PARSE);
    EXPECT_EQ(why, "Failed to parse/validate config: Unknown option 'Bogus'.  Failing.");
    /* A DataDirectory just within the limit is accepted. */
    std::string within = g_tmp_root;
    // Fills up to exactly 384 characters with path parts of at most 200, below the 255 bytes Linux
    // allows for one name. From the 27 characters of the test root the first round gives 27 + 1 +
    // 200 = 228 and the second 228 + 1 + 155 = 384.
    while (within.size() < 384)
        within += "/" + std::string(std::min<size_t>(200, 384 - within.size() - 1), 'd');
    ASSERT_EQ(within.size(), 384u);
    const std::string ok_dir = "DataDirectory " + within;
    /* A running process may not move its data directory, so this is a fresh start. */
    config_free_all();
    EXPECT_EQ(load_texts("", ok_dir.c_str()), SETOPT_OK);
}

TEST_F(Config, DeprecatedNamesAndObsoleteOptions)
{
    // Several old ways of writing options in one text. MaxConn has an entry in the abbreviation
    // table, ContactI is just the beginning of a name, and Group is an obsolete row; all three
    // load, with a warning of their own wording.
    ASSERT_EQ(load_texts(
                  "", "MaxConn 100\nHashedControlPassword "
                      "16:00112233445566776000112233445566778899AABBCCDDEEFF00112233\nGroup staff\n"
                      "ContactI someone\nSafeLogging Relay\n"),
              SETOPT_OK);
    EXPECT_EQ(get_options()->ConnLimit, 100);
    EXPECT_TRUE(logged(LOG_WARN, "The configuration option 'MaxConn' is deprecated; use "
                                 "'ConnLimit' instead."));
    /* In a file the saved password is meant; only the command line names the session one. */
    EXPECT_EQ(current("HashedControlPassword"),
              "16:00112233445566776000112233445566778899AABBCCDDEEFF00112233");
    EXPECT_EQ(get_options()->HashedControlSessionPassword, nullptr);
    EXPECT_TRUE(logged(LOG_WARN, "Skipping obsolete configuration option 'Group'"));
    // The record still has the member, but the skipped line stores nothing there.
    EXPECT_EQ(get_options()->Group, nullptr);
    EXPECT_STREQ(get_options()->ContactInfo, "someone");
    EXPECT_TRUE(logged(
        LOG_WARN, "The abbreviation 'ContactI' is deprecated. Please use 'ContactInfo' instead"));
    // The text option is turned into a number kept in SafeLogging_, and "Relay" with a capital is
    // accepted.
    EXPECT_EQ(get_options()->SafeLogging_, SAFELOG_SCRUB_RELAY);
}

TEST_F(Config, SessionPasswordFromTheCommandLine)
{
    // On the command line, unlike in a file, HashedControlPassword is expanded to the session
    // option; the saved one therefore stays null.
    Argv a({"--verify-config", "--HashedControlPassword",
            "16:8899AABBCCDDEEFF6000112233445566778899AABBCCDDEEFF00112233", "l", "notice stderr"});
    ASSERT_EQ(options_init_from_zovor(a.argc(), a.argv()), 0);
    EXPECT_EQ(get_options()->HashedControlPassword, nullptr);
    EXPECT_EQ(current("__HashedControlSessionPassword"),
              "16:8899AABBCCDDEEFF6000112233445566778899AABBCCDDEEFF00112233");
    EXPECT_EQ(current("Log"), "notice stderr");
}

TEST_F(Config, TestNetworkDefaults)
{
    // Holds because TearDown() puts the built-in defaults back after each Config test.
    EXPECT_EQ(options_using_testing_network_defaults(), 0);
    // The DirAuthority line is required: a test network with the built-in authorities is refused.
    ASSERT_EQ(load_texts("", "TestingMoxNetwork 1\nDirAuthority a orport=1 192.0.2.1:2 "
                             "0000000000000000000000000000000000000000\nRendPostPeriod 5 minutes"),
              SETOPT_OK);
    EXPECT_EQ(options_using_testing_network_defaults(), 1);
    // 300 is the test-network default; the built-in one is 3600.
    EXPECT_EQ(get_options()->V3AuthVotingInterval, 300);
    EXPECT_EQ(get_options()->AssumeReachable, 1);
    EXPECT_EQ(get_options()->UsingTestNetworkDefaults_, 1);
    /* What the text sets still wins over the test-network default. */
    EXPECT_EQ(get_options()->RendPostPeriod, 300);
    EXPECT_EQ(current("TestingClientDownloadSchedule"), "0,0,5,10,15,20,30,60");
    /* Without the line, the last of the test-network defaults holds too. */
    ASSERT_EQ(load_texts("", "TestingMoxNetwork 1\nDirAuthority a orport=1 192.0.2.1:2 "
                             "0000000000000000000000000000000000000000"),
              SETOPT_OK);
    EXPECT_EQ(get_options()->RendPostPeriod, 120);

    /* The replaced defaults hold for the rest of the process, with or without the option (a
     * running process may not leave the test network, so this is a fresh start). */
    config_free_all();
    ASSERT_EQ(load_texts("", "DirAuthority a orport=1 192.0.2.1:2 "
                             "0000000000000000000000000000000000000000"),
              SETOPT_OK);
    // The option is gone from the text, but the earlier load changed the table of defaults, so a
    // new record starts from 300.
    EXPECT_EQ(get_options()->V3AuthVotingInterval, 300);
    /* The test-network default of two minutes is raised outside a test network. */
    EXPECT_EQ(get_options()->RendPostPeriod, 600);

    /* A test network without authorities is refused even so. */
    EXPECT_EQ(load_texts("", "TestingMoxNetwork 1"), SETOPT_ERR_PARSE);

    // Back to the built-in table, so that the last load finds 3600 for both intervals again.
    options_restore_builtin_defaults_for_testing();
    config_free_all();
    ASSERT_EQ(load_texts("", ""), SETOPT_OK);
    EXPECT_EQ(get_options()->V3AuthVotingInterval, 3600);
    EXPECT_EQ(get_options()->RendPostPeriod, 3600);
}

/* Every prefix of a configuration text either loads or is refused, leaving the running
 * options as they were. */
TEST_F(Config, TextTruncationSweep)
{
    // Has a comment, a quoted value, a second name for an option already set, a value continued
    // after a backslash and a clear, so that a cut can fall inside each of these.
    const std::string text = "# comment\nSocksPort 9050\n+MapAddress \"accept *:80\"\n"
                             "ConnLimit 3\nMaxConn 4\nNickname \\\n  abc\n/SocksPort\n"
                             "HiddenServiceDir /tmp/hs\nHiddenServicePort 80\n";
    for (size_t n = 0; n <= text.size(); ++n) {
        // An earlier prefix may have loaded and replaced the record, so a known one is installed
        // again before each try.
        ASSERT_EQ(load_texts("", "Nickname base"), SETOPT_OK);
        const or_options_t *before = get_options();
        const std::string prefix = text.substr(0, n);
        const setopt_err_t r = load_texts("", prefix.c_str());
        // A cut inside the quoted MapAddress value, for example, leaves the quote open and must be
        // a parse error, while a cut after the first full line loads. Another code would mean that
        // a broken text got past the reading and checking stage.
        EXPECT_TRUE(r == SETOPT_OK || r == SETOPT_ERR_PARSE) << n;
        if (r != SETOPT_OK) {
            EXPECT_EQ(get_options(), before) << n;
        }
    }
}

/* ---- Dumps ---- */

TEST_F(Config, DumpModes)
{
    const std::string dd = g_tmp_root + "/dump-data";
    /* With a Log line of its own the record gets no default one from validation. */
    const std::string defaults = "DataDirectory " + dd + "\nConnLimit 200\nLog notice stdout\n";
    // Two sources, because the modes differ in what they compare with: MINIMAL leaves out what the
    // defaults text already gives, DEFAULTS leaves out what is built in, and ALL leaves out
    // neither.
    ASSERT_EQ(load_texts(defaults.c_str(), "Nickname abc\nMapAddress reject *:25\n"), SETOPT_OK);

    char *s = options_dump(get_options(), OPTIONS_DUMP_MINIMAL);
    // Lines come in table order and not in the order of the text, which set Nickname first.
    EXPECT_STREQ(s, "MapAddress reject *:25\nNickname abc\n");
    mox_free(s);
    s = options_dump(get_options(), OPTIONS_DUMP_DEFAULTS);
    EXPECT_EQ(std::string(s), "ConnLimit 200\nDataDirectory " + dd +
                                  "\nLog notice stdout\nMapAddress reject *:25\nNickname abc\n");
    mox_free(s);

    /* The full dump reads back to the same options. */
    s = options_dump(get_options(), OPTIONS_DUMP_ALL);
    ASSERT_NE(s, nullptr);
    const std::string full = s;
    mox_free(s);
    // The newline finds the start of any line but the first; the rfind() at position 0 below looks
    // at that one.
    EXPECT_EQ(full.find("\n__"), std::string::npos) << "hidden options are never dumped";
    EXPECT_EQ(full.rfind("__", 0), std::string::npos);
    EXPECT_EQ(full.find("\nGroup"), std::string::npos);
    EXPECT_NE(full.find("\nConnLimit 200\n"), std::string::npos);
    EXPECT_NE(full.find("\nCircuitPriorityHalflife -100.000000\n"), std::string::npos);
    // Taken before the next load, which replaces the installed record.
    or_options_t *copy = static_cast<or_options_t *>(config_dup(&options_format, get_options()));
    ASSERT_EQ(load_texts("", full.c_str()), SETOPT_OK);
    for (const config_var_t *v = options_format.vars; v->name; ++v) {
        // Skipped are the rows that cannot be compared one by one: members of a virtual list,
        // which are checked through the virtual option itself, obsolete rows, which store nothing,
        // and hidden ones, which the dump leaves out.
        if (v->type == CONFIG_TYPE_LINELIST_S || v->type == CONFIG_TYPE_OBSOLETE ||
            !strncmp(v->name, "__", 2))
            continue;
        EXPECT_TRUE(config_is_same(&options_format, copy, get_options(), v->name)) << v->name;
    }
    or_options_free(copy);

    /* A record equal to its defaults dumps as nothing. */
    ASSERT_EQ(load_texts(defaults.c_str(), ""), SETOPT_OK);
    s = options_dump(get_options(), OPTIONS_DUMP_MINIMAL);
    EXPECT_STREQ(s, "");
    mox_free(s);

    g_log->clear();
    // Neither 4 nor 0 is a dump mode. The answer is null, not a dump in some fallback mode.
    EXPECT_EQ(options_dump(get_options(), 4), nullptr);
    EXPECT_EQ(options_dump(get_options(), 0), nullptr);
    EXPECT_TRUE(logged(LOG_WARN, "Bogus value for how_to_dump==4"));
}

/* ---- Trial assignments and look-ups ---- */

config_line_t *lines_of(const char *text)
{
    // The caller frees the list. EXPECT is used below because the function returns a value.
    config_line_t *l = nullptr;
    EXPECT_EQ(config_get_lines(text, &l, 0), 0);
    return l;
}

TEST_F(Config, TrialAssign)
{
    ASSERT_EQ(load_texts("", "ConnLimit 10\nMapAddress a\nMapAddress b"), SETOPT_OK);
    // The cases run in order on one installed record, so the last two columns tell what holds
    // after each step. ConnLimit 50 from the first case is still there after the three refusals.
    struct {
        const char *text;
        // Both are set for a reset, where the lines carry names but no values.
        int use_defaults, clear_first;
        // An unknown name gives -1 and a malformed value -2. SafeLogging 7 is different: it can be
        // assigned as text and is refused when the whole record is validated.
        int result;
        const char *conn_limit, *policy;
    } cases[] = {
        {"ConnLimit 50", 0, 0, SETOPT_OK, "50", "a|b"},
        {"ConnLimit x", 0, 0, -2, "50", "a|b"},
        {"Bogus 1", 0, 0, -1, "50", "a|b"},
        {"SafeLogging 7", 0, 0, SETOPT_ERR_PARSE, "50", "a|b"},
        /* Assigned lists replace the whole list. */
        {"MapAddress c", 0, 0, SETOPT_OK, "50", "c"},
        /* RESETCONF: back to the defaults. */
        {"ConnLimit\nMapAddress", 1, 1, SETOPT_OK, "1000", "<none>"},
    };
    for (const auto &c : cases) {
        config_line_t *l = lines_of(c.text);
        char *msg = nullptr;
        EXPECT_EQ(options_trial_assign(l, c.use_defaults, c.clear_first, &msg), c.result) << c.text;
        // A reason is given exactly when the assignment is refused.
        EXPECT_EQ(msg == nullptr, c.result == SETOPT_OK) << c.text;
        mox_free(msg);
        config_free_lines(l);
        // After the reset this is the built-in 1000, not the 10 loaded at the start.
        EXPECT_EQ(current("ConnLimit"), c.conn_limit) << c.text;
        EXPECT_EQ(current("MapAddress"), c.policy) << c.text;
    }
}

TEST_F(Config, RecognizedNamesAndAssignments)
{
    struct {
        // The table's own spelling. Keys match without regard to case, through the abbreviation
        // table or as the beginning of a name, so Nicknam finds Nickname. The empty key is refused
        // although any name begins with it.
        const char *key, *canonical;
    } cases[] = {
        {"SocksPort", "SocksPort"},
        {"socksport", "SocksPort"},
        {"MaxConn", "ConnLimit"},
        {"Nicknam", "Nickname"},
        {"Group", "Group"},
        {"Bogus", nullptr},
        {"", nullptr},
        /* "l" is only the command line's abbreviation; elsewhere it begins a name. */
        {"l", "LearnCircuitBuildTimeout"},
        {"HiddenServiceOptions", "HiddenServiceOptions"},
    };
    for (const auto &c : cases) {
        const char *got = option_get_canonical_name(c.key);
        if (c.canonical)
            EXPECT_STREQ(got, c.canonical) << c.key;
        else
            EXPECT_EQ(got, nullptr) << c.key;
        // Both functions must agree: a key is recognized exactly when it has a canonical name.
        EXPECT_EQ(option_is_recognized(c.key), c.canonical != nullptr) << c.key;
    }

    // Not installed, since option_get_assignment() is given the record to read.
    or_options_t *o = unvalidated("ContactInfo \"me # here\"\nNickname plain\n"
                                  "HiddenServiceDir /hs\nHiddenServicePort 80 127.0.0.1:8080\n");
    config_line_t *l = option_get_assignment(o, "ContactInfo");
    // Quoted, because a bare # would start a comment if the line were read back; the plain value
    // below has no quotes.
    EXPECT_EQ(kv(l),
              (std::vector<std::pair<std::string, std::string>>{{"ContactInfo", "\"me # here\""}}));
    config_free_lines(l);
    l = option_get_assignment(o, "nickname");
    // The key comes back in the table's spelling, though it was asked for in small letters.
    EXPECT_EQ(kv(l), (std::vector<std::pair<std::string, std::string>>{{"Nickname", "plain"}}));
    config_free_lines(l);
    l = option_get_assignment(o, "HiddenServiceOptions");
    // A virtual option gives the lines of its members under their own names, in the order written.
    EXPECT_EQ(kv(l), (std::vector<std::pair<std::string, std::string>>{
                         {"HiddenServiceDir", "/hs"}, {"HiddenServicePort", "80 127.0.0.1:8080"}}));
    config_free_lines(l);
    // An unset option gives no line at all, rather than a line with an empty value.
    EXPECT_EQ(option_get_assignment(o, "Address"), nullptr);
    or_options_free(o);
}

/* ---- Accessors ---- */

TEST_F(Config, SafeStrings)
{
    struct {
        const char *safe_logging;
        // Client and relay strings are scrubbed separately: relay hides just what safe_str() and
        // its escaped form handle. The escaped forms put quotes around a value that is shown,
        // while the scrubbed marker stays without them.
        const char *client, *relay, *esc_client, *esc_relay;
    } cases[] = {
        {"1", "[scrubbed]", "[scrubbed]", "[scrubbed]", "[scrubbed]"},
        {"relay", "10.0.0.1", "[scrubbed]", "\"10.0.0.1\"", "[scrubbed]"},
        {"0", "10.0.0.1", "10.0.0.1", "\"10.0.0.1\"", "\"10.0.0.1\""},
    };
    for (const auto &c : cases) {
        const std::string text = std::string("SafeLogging ") + c.safe_logging;
        // These functions read the installed options, so each setting has to be loaded first.
        ASSERT_EQ(load_texts("", text.c_str()), SETOPT_OK);
        EXPECT_STREQ(safe_str_client("10.0.0.1"), c.client) << c.safe_logging;
        EXPECT_STREQ(safe_str("10.0.0.1"), c.relay) << c.safe_logging;
        EXPECT_STREQ(escaped_safe_str_client("10.0.0.1"), c.esc_client) << c.safe_logging;
        EXPECT_STREQ(escaped_safe_str("10.0.0.1"), c.esc_relay) << c.safe_logging;
    }
}

TEST(ConfigAccessors, EffectiveBandwidth)
{
    // 1 GB is 2^30, which still fits the int arithmetic on the right.
    const uint64_t KB = 1024, GB = 1024 * 1024 * 1024;
    struct {
        // The rate is the lowest of rate, max_adv and relay_rate, the burst the lower of burst and
        // relay_burst, and a relay value of 0 counts as not set. In the third row the lowest of 1
        // GB, 50 KB and 100 KB is 51200, and without a relay burst the full 1 GB remains.
        uint64_t rate, max_adv, relay_rate, burst, relay_burst;
        // The results are 32 bits wide. In the last row 8 GB and 4 GB are multiples of 2^32, so
        // plain truncation would give 0 for both.
        uint32_t eff_rate, eff_burst;
    } cases[] = {
        {GB, GB, 0, GB, 0, 1073741824u, 1073741824u},
        {GB, GB, 100 * KB, GB, 200 * KB, 102400u, 204800u},
        {GB, 50 * KB, 100 * KB, GB, 0, 51200u, 1073741824u},
        {10 * KB, GB, 100 * KB, 20 * KB, 100 * KB, 10240u, 20480u},
        /* Beyond 32 bits the result saturates instead of wrapping to a small rate. */
        {8 * GB, 8 * GB, 0, 4 * GB, 0, UINT32_MAX, UINT32_MAX},
    };
    for (const auto &c : cases) {
        // The five members set below are the whole input, so the record is neither given its
        // defaults nor installed.
        or_options_t *o = options_new();
        o->BandwidthRate = c.rate;
        o->MaxAdvertisedBandwidth = c.max_adv;
        o->RelayBandwidthRate = c.relay_rate;
        o->BandwidthBurst = c.burst;
        o->RelayBandwidthBurst = c.relay_burst;
        EXPECT_EQ(get_effective_bwrate(o), c.eff_rate);
        EXPECT_EQ(get_effective_bwburst(o), c.eff_burst);
        or_options_free(o);
    }
}

TEST_F(Config, NeedGeoipInfo)
{
    struct {
        // Country codes in braces need the database, an address range does not. BridgeRelay 1
        // needs it by itself, because usage by country is recorded unless switched off.
        const char *text;
        int need;
        // Just the beginning is compared, and null means that the caller's pointer must stay null.
        // In the last row both causes hold and the one about nodes is reported.
        const char *reason_start;
    } cases[] = {
        {"", 0, nullptr},
        {"ExitNodes {de}", 1, "We've been configured to use (or avoid) nodes in certain countries"},
        {"ExcludeNodes 192.0.2.0/24", 0, nullptr},
        {"WebgateRendezvousPoints {fr}", 1, "We've been configured to use (or avoid)"},
        {"BridgeRelay 1", 1, "We've been configured to see which countries can access us"},
        {"BridgeRelay 1\nBridgeRecordUsageByCountry 0", 0, nullptr},
        {"BridgeRelay 1\nExcludeExitNodes {us}", 1, "We've been configured to use (or avoid)"},
    };
    for (const auto &c : cases) {
        or_options_t *o = unvalidated(c.text);
        const char *reason = nullptr;
        EXPECT_EQ(options_need_geoip_info(o, &reason), c.need) << c.text;
        if (c.reason_start)
            EXPECT_EQ(std::string(reason ? reason : "").rfind(c.reason_start, 0), 0u) << c.text;
        else
            EXPECT_EQ(reason, nullptr) << c.text;
        // The reason is optional for callers; the answer must be the same without it.
        EXPECT_EQ(options_need_geoip_info(o, nullptr), c.need);
        or_options_free(o);
    }
}

/* Reading the options before any record is installed stops the process. */
TEST(ConfigAccessors, OptionsBeforeInstallationAreFatal)
{
    // In this style gtest starts the program again for the child instead of running on from a
    // plain fork, so threads of this process do not matter to it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The swap to null happens in the child, so a record installed in this process is not touched.
    EXPECT_DEATH(
        {
            (void)options_swap_current_(nullptr);
            (void)get_options();
        },
        "Assertion global_options failed");
    // The accessor that hands out a changeable record has the same guard.
    EXPECT_DEATH(
        {
            (void)options_swap_current_(nullptr);
            (void)get_options_mutable();
        },
        "Assertion global_options failed");
}

/* The version text is what peers read from our platform line and compare against the cutoffs of
 * the 0.2.4 series: four numbers, then the kind of build. No source revision is recorded, so the
 * full text is the short one, and both stay the same text for the life of the process. */
TEST(ConfigAccessors, VersionTexts)
{
    const std::string v = get_short_version();
    // The part after the hyphen is optional. A space or bracket is not allowed in it, since the
    // platform line built below puts a space after the version.
    EXPECT_TRUE(std::regex_match(v, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+(-[^ ()]+)?")))
        << v;
    EXPECT_STREQ(get_version(), get_short_version());
    // These are pointers, so the addresses are compared: the same buffer has to come back each
    // time, not a fresh copy of the text.
    EXPECT_EQ(get_short_version(), get_short_version());
    EXPECT_EQ(get_version(), get_version());

    mox_version_t parsed;
    ASSERT_EQ(mox_version_parse(v.c_str(), &parsed), 0) << v;
    // The comparison takes a whole platform line, with the version as its second word.
    const std::string platform = "Mox " + v + " on Linux";
    for (const char *cutoff : {"0.2.4.8-alpha", "0.2.4.13-alpha", "0.2.4.23"})
        EXPECT_EQ(mox_version_as_new_as(platform.c_str(), cutoff), 1) << cutoff;
}

TEST(ConfigAccessors, NumCpus)
{
    or_options_t *o = options_new();
    o->NumCPUs = 3;
    EXPECT_EQ(get_num_cpus(o), 3);
    // 0 asks for detection, whose result depends on the machine; at least 1 has to hold
    // everywhere.
    o->NumCPUs = 0;
    EXPECT_GE(get_num_cpus(o), 1);
    or_options_free(o);
}

TEST(ConfigDataDirectory, FileNames)
{
    or_options_t *o = options_new();
    // Allocated with mox_strdup() because or_options_free() releases it with the record.
    o->DataDirectory = mox_strdup("/var/d");
    struct {
        const char *sub1, *sub2, *suffix, *expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, "/var/d"},
        {"lock", nullptr, nullptr, "/var/d/lock"},
        {"keys", nullptr, ".tmp", "/var/d/keys.tmp"},
        {"keys", "secret_id_key", nullptr, "/var/d/keys/secret_id_key"},
        {"keys", "k", ".old", "/var/d/keys/k.old"},
    };
    for (const auto &c : cases) {
        // The suffix is put on the last part present, without a separator: keys and .tmp give
        // /var/d/keys.tmp, while with a second part k it lands on the file, keys/k.old. The caller
        // frees the name.
        char *name = options_get_datadir_fname2_suffix(o, c.sub1, c.sub2, c.suffix);
        EXPECT_STREQ(name, c.expected);
        mox_free(name);
    }
    or_options_free(o);
}

/* ---- Finding and reading the files ---- */

/* load_zovor_from_disk over a split command line. */
std::string load_file_text(const std::vector<std::string> &args, int defaults_file, bool *is_null)
{
    Argv a(args);
    config_line_t *lines = nullptr, *only = nullptr;
    // Just the switch list goes to the loader, as -f and its relatives are switches; the options
    // list is freed unread.
    EXPECT_EQ(config_parse_commandline(a.argc(), a.argv(), 0, &lines, &only), 0);
    char *text = load_zovor_from_disk(only, defaults_file);
    *is_null = text == nullptr;
    // Null and an empty file both end as an empty string, which is why *is_null is reported
    // separately.
    std::string s = text ? text : "";
    mox_free(text);
    config_free_lines(lines);
    config_free_lines(only);
    return s;
}

TEST_F(Config, FindingTheFiles)
{
    const std::string d = make_dir("finding");
    write_file(d + "/a", "Nickname a\n");
    write_file(d + "/b", "Nickname b\n");
    write_file(d + "/empty", "");
    // A directory exists under its name but cannot be read as a file, even by root, which gives a
    // failure other than absence.
    mkdir((d + "/adir").c_str(), 0700);
    const std::string missing = d + "/missing";
    struct {
        std::vector<std::string> args;
        int defaults_file;
        // Null is failure; a file that is allowed to be missing gives an empty text instead.
        bool is_null;
        const char *text;
        // Has to be logged exactly once. Null, used for some of the defaults files, means that
        // there must be no notice about a missing file.
        const char *log;
    } cases[] = {
        {{"-f", d + "/a"}, 0, false, "Nickname a\n", "Read configuration file \""},
        {{"-f", d + "/empty"}, 0, false, "", "Read configuration file \""},
        {{"-f", missing}, 0, true, "", "Unable to open configuration file \""},
        {{"-f", missing, "--ignore-missing-zovor"}, 0, false, "", "not present, using reasonable"},
        {{"-f", d + "/a", "-f", d + "/b"},
         0,
         false,
         "Nickname b\n",
         "Duplicate -f options on command line."},
        /* A file that is there but cannot be read is not taken for a missing one. */
        {{"-f", d + "/adir", "--ignore-missing-zovor"}, 0, true, "", "Unable to open"},
        {{"--defaults-zovor", missing}, 1, false, "", nullptr},
        {{"--defaults-zovor", d + "/b", "-f", d + "/a"}, 1, false, "Nickname b\n", nullptr},
        {{"--defaults-zovor", d + "/adir"}, 1, true, "", "Unable to open"},
        /* Without -f the default file, which may be missing. */
        {{}, 0, false, "", "not present, using reasonable defaults"},
        {{}, 1, false, "", nullptr},
        /* An over-long name is refused, not cut down to some other file. */
        {{"-f", d + "/" + std::string(5000, 'x')}, 0, true, "", "Unable to open"},
    };
    for (const auto &c : cases) {
        // The log lines are counted per case, so those of the case before must be gone.
        g_log->clear();
        bool is_null = false;
        EXPECT_EQ(load_file_text(c.args, c.defaults_file, &is_null), c.text)
            << testing::PrintToString(c.args);
        EXPECT_EQ(is_null, c.is_null) << testing::PrintToString(c.args);
        if (c.log)
            EXPECT_EQ(count_logged(c.log), 1) << testing::PrintToString(c.args);
        else
            EXPECT_FALSE(logged(LOG_NOTICE, "not present")) << testing::PrintToString(c.args);
        // Forgets the file name found in this case, so that the next one searches anew.
        config_free_all();
    }
}

TEST_F(Config, RemembersTheFileForReloads)
{
    const std::string d = make_dir("reload");
    write_file(d + "/zovor", "Nickname first\n");
    /* A relative name is remembered in its absolute form. */
    char *cwd = getcwd(nullptr, 0);
    // The load happens inside the directory and the reload outside it. A name kept as plain zovor
    // would then be looked up in the wrong place.
    ASSERT_EQ(chdir(d.c_str()), 0);
    Argv a({"-f", "zovor", "--verify-config"});
    ASSERT_EQ(options_init_from_zovor(a.argc(), a.argv()), 0);
    ASSERT_EQ(chdir(cwd), 0);
    // getcwd() allocated this with malloc(), so it goes to free() and not to mox_free().
    free(cwd);
    EXPECT_EQ(std::string(get_zovor_fname(0)), d + "/zovor");
    // No --defaults-zovor was given, so the built-in name is used.
    EXPECT_STREQ(get_zovor_fname(1), get_default_conf_file(1));
    EXPECT_EQ(current("Nickname"), "first");

    write_file(d + "/zovor", "Nickname second\n");
    ASSERT_EQ(options_init_from_zovor(a.argc(), a.argv()), 0);
    EXPECT_EQ(current("Nickname"), "second");

    /* Gone on a reload: read as empty, with the notice. */
    unlink((d + "/zovor").c_str());
    g_log->clear();
    // On a first start a missing -f file is an error, but here the same file has been read before
    // and losing it is not.
    ASSERT_EQ(options_init_from_zovor(a.argc(), a.argv()), 0);
    EXPECT_EQ(current("Nickname"), "<none>");
    EXPECT_TRUE(logged(LOG_NOTICE, "not present, using reasonable defaults."));
}

TEST_F(Config, MissingFileSwitches)
{
    const std::string d = make_dir("missing-switches");
    const std::string missing = d + "/none";
    struct {
        // A file named with -f has to exist unless a switch excuses it. A defaults file, and the
        // main file in its usual place, may be absent.
        std::vector<std::string> args;
        int result;
    } cases[] = {
        {{"-f", missing}, -1},
        {{"-f", missing, "--ignore-missing-zovor"}, 0},
        {{"-f", missing, "--allow-missing-zovor"}, 0},
        {{"--defaults-zovor", missing}, 0},
        {{}, 0},
    };
    for (const auto &c : cases) {
        g_log->clear();
        std::vector<std::string> args = c.args;
        args.push_back("--verify-config");
        Argv a(args);
        EXPECT_EQ(options_init_from_zovor(a.argc(), a.argv()), c.result)
            << testing::PrintToString(c.args);
        config_free_all();
    }
    /* --allow-missing-zovor still says that the file could not be opened. */
    Argv a({"-f", missing, "--allow-missing-zovor", "--verify-config"});
    // Cases above log the same warning, so the log is emptied before the load that is checked.
    g_log->clear();
    ASSERT_EQ(options_init_from_zovor(a.argc(), a.argv()), 0);
    EXPECT_TRUE(logged(LOG_WARN, "Unable to open configuration file"));
}

TEST_F(Config, CommandsAndTheirArguments)
{
    const std::string d = make_dir("commands");
    write_file(d + "/bad", "Bogus 1\n");
    struct {
        std::vector<std::string> args;
        // The last command given wins, but the argument is stored separately: --dump-config short
        // --verify-config ends as CMD_VERIFY_CONFIG with "short" still in place.
        mox_cmd_t command;
        // An empty argument and none at all differ: --dump-config alone gives "", --verify-config
        // gives null.
        const char *arg;
    } cases[] = {
        {{"--verify-config"}, CMD_VERIFY_CONFIG, nullptr},
        {{"--dump-config"}, CMD_DUMP_CONFIG, ""},
        {{"--dump-config", "full"}, CMD_DUMP_CONFIG, "full"},
        {{"--verify-config", "--dump-config", "short"}, CMD_DUMP_CONFIG, "short"},
        {{"--dump-config", "short", "--verify-config"}, CMD_VERIFY_CONFIG, "short"},
        /* Hashing a password reads no configuration, so a broken one does not matter. */
        {{"-f", d + "/bad", "--hash-password", "pw"}, CMD_HASH_PASSWORD, "pw"},
    };
    for (const auto &c : cases) {
        Argv a(c.args);
        ASSERT_EQ(options_init_from_zovor(a.argc(), a.argv()), 0) << testing::PrintToString(c.args);
        EXPECT_EQ(get_options()->command, c.command);
        if (c.arg) {
            EXPECT_STREQ(get_options()->command_arg, c.arg);
        } else {
            EXPECT_EQ(get_options()->command_arg, nullptr);
        }
        config_free_all();
    }
    // The same broken file is refused once a command reads it, which shows that the hash case
    // above really passed over it.
    Argv bad({"-f", d + "/bad", "--verify-config"});
    EXPECT_EQ(options_init_from_zovor(bad.argc(), bad.argv()), -1);
}

TEST_F(Config, KeygenSwitches)
{
    struct {
        std::vector<std::string> args;
        // force is the passphrase mode: AUTO when nothing is said, OFF with --no-passphrase and ON
        // as soon as a descriptor is named. use_fd is needed because fd alone cannot tell an
        // absent descriptor from 0, which is itself a valid number.
        int force, use_fd, fd, change;
        const char *master;
    } cases[] = {
        {{"--keygen", "--master-key", "k"}, FORCE_PASSPHRASE_AUTO, 0, 0, 0, "k"},
        {{"--keygen", "--passphrase-fd", "3", "--master-key", "m"},
         FORCE_PASSPHRASE_ON,
         1,
         3,
         0,
         "m"},
        {{"--keygen", "--no-passphrase", "--newpass"}, FORCE_PASSPHRASE_OFF, 0, 0, 1, nullptr},
        {{"--keygen", "--newpass"}, FORCE_PASSPHRASE_AUTO, 0, 0, 1, nullptr},
        {{"--keygen", "--passphrase-fd", "2147483647"},
         FORCE_PASSPHRASE_ON,
         1,
         2147483647,
         0,
         nullptr},
    };
    for (const auto &c : cases) {
        Argv a(c.args);
        ASSERT_EQ(options_init_from_zovor(a.argc(), a.argv()), 0);
        const or_options_t *o = get_options();
        EXPECT_EQ(o->command, CMD_KEYGEN);
        EXPECT_EQ(o->keygen_force_passphrase, c.force);
        EXPECT_EQ(o->use_keygen_passphrase_fd, c.use_fd);
        EXPECT_EQ(o->keygen_passphrase_fd, c.fd);
        EXPECT_EQ(o->change_key_passphrase, c.change);
        if (c.master)
            EXPECT_STREQ(o->master_key_fname, c.master);
        else
            EXPECT_EQ(o->master_key_fname, nullptr);
        config_free_all();
    }
}

TEST_F(Config, MisusedKeygenSwitchesEndTheProcess)
{
    // The first four lack --keygen and the fifth contradicts itself. The rest give a bad
    // descriptor: a negative one, one above the largest int 2147483647, which the test before this
    // accepts, and a number with text after it.
    const std::vector<std::vector<std::string>> cases = {
        {"--newpass", "--verify-config"},
        {"--no-passphrase", "--verify-config"},
        {"--passphrase-fd", "3", "--verify-config"},
        {"--master-key", "k", "--verify-config"},
        {"--keygen", "--no-passphrase", "--passphrase-fd", "3"},
        {"--keygen", "--passphrase-fd", "-1"},
        {"--keygen", "--passphrase-fd", "2147483648"},
        {"--keygen", "--passphrase-fd", "3x"},
    };
    for (const auto &args : cases) {
        // A misuse ends the process, so each case runs in a child. Should the call return instead,
        // exit(0) makes the child end with a code other than the expected 1.
        EXPECT_EXIT(
            {
                Argv a(args);
                (void)options_init_from_zovor(a.argc(), a.argv());
                exit(0);
            },
            ::testing::ExitedWithCode(1), "")
            << testing::PrintToString(args);
    }
}

/* "-f -" reads standard input once; a reload uses what was read then. */
TEST_F(Config, ConfigurationFromStandardInput)
{
    // Kept so that standard input can be put back before the test ends.
    int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const char text[] = "Nickname piped\nMapAddress accept *:1\n";
    // The text is 37 bytes, well within a pipe's capacity, so writing before anyone reads does not
    // block. The - 1 leaves out the closing null byte.
    ASSERT_EQ(write(p[1], text, sizeof(text) - 1), (ssize_t)(sizeof(text) - 1));
    // Without this the reader would wait for more input, as end of file comes when the last write
    // end is closed.
    close(p[1]);
    ASSERT_EQ(dup2(p[0], STDIN_FILENO), STDIN_FILENO);
    close(p[0]);

    /* The last -f decides, as it does for a file name. */
    Argv a({"-f", "/nonexistent/zovor", "-f", "-", "--verify-config"});
    // No assertion stands between here and the second dup2(): a return in between would leave the
    // whole program reading from the pipe. The results are kept and checked afterwards.
    const int r1 = options_init_from_zovor(a.argc(), a.argv());
    const std::string nick1 = r1 == 0 ? current("Nickname") : "";
    // The pipe is empty by now, so reading standard input a second time would give no text and no
    // nickname.
    const int r2 = options_init_from_zovor(a.argc(), a.argv());
    const std::string nick2 = r2 == 0 ? current("Nickname") : "";
    ASSERT_EQ(dup2(saved, STDIN_FILENO), STDIN_FILENO);
    close(saved);

    ASSERT_EQ(r1, 0);
    EXPECT_EQ(nick1, "piped");
    ASSERT_EQ(r2, 0);
    EXPECT_EQ(nick2, "piped");
    EXPECT_EQ(current("MapAddress"), "accept *:1");
}

TEST_F(Config, SecretsStayOutOfTheDebugLog)
{
    std::vector<Line> options, only;
    g_log->clear();
    // One secret belongs to a switch and one to an option, so both kinds of argument are covered;
    // Nickname is the control.
    ASSERT_EQ(split({"--hash-password", "hunter2", "Socks5ProxyPassword", "s3cret", "Nickname",
                     "visible"},
                    0, &options, &only),
              0);
    EXPECT_EQ(count_logged("hunter2"), 0);
    EXPECT_EQ(count_logged("s3cret"), 0);
    // Shows that the parser's lines are captured at debug level; without this the two counts of 0
    // could come from a silent log.
    EXPECT_TRUE(logged(LOG_DEBUG, "command line: parsed keyword 'Nickname', value 'visible'"));
    EXPECT_TRUE(
        logged(LOG_DEBUG, "command line: parsed keyword '--hash-password', value '[scrubbed]'"));
}

/* ---- The severity of protocol warnings ---- */

/* protocol_warn_severity() as a thread other than the one that installs options sees it, after
 * that thread tried config_note_protocol_warnings() itself when note_first is set. */
static int severity_seen_by_worker(bool note_first)
{
    int severity = -1;
    // The thread writes severity by reference, and join() orders that write before the read below.
    std::thread worker([&] {
        if (note_first)
            config_note_protocol_warnings();
        severity = protocol_warn_severity();
    });
    worker.join();
    return severity;
}

static void install_with_protocol_warnings(int on)
{
    or_options_t *o = test_options_from_text(on ? "ProtocolWarnings 1" : "ProtocolWarnings 0");
    o->command = CMD_VERIFY_CONFIG;
    // The same directory in each install, as a running process may not move it.
    o->DataDirectory = mox_strdup("/nonexistent-mox-test-dir");
    char *msg = nullptr;
    // On success the module owns o, so it is not freed here.
    ASSERT_EQ(0, set_options(o, &msg)) << (msg ? msg : "");
}

/* Workers must not read the options record, which the main thread may free under them: they see
 * the copy taken when options were installed, and an in-place change only once the installing
 * thread notes it. */
TEST(ProtocolWarnSeverity, WorkersSeeTheInstalledCopy)
{
    ASSERT_NO_FATAL_FAILURE(install_test_options_once());
    enum step_t { INSTALL_OFF, INSTALL_ON, CHANGE_IN_PLACE_ON, CHANGE_IN_PLACE_OFF, NOTE };
    // Expected severities after the step, each step building on the one before. After the first
    // CHANGE_IN_PLACE_ON the owner sees LOG_WARN and a worker still LOG_INFO, and NOTE brings the
    // worker level. The last install shows that installing takes a fresh copy without a note.
    struct {
        step_t step;
        int owner, worker;
    } steps[] = {
        {INSTALL_OFF, LOG_INFO, LOG_INFO},
        {INSTALL_ON, LOG_WARN, LOG_WARN},
        {INSTALL_OFF, LOG_INFO, LOG_INFO},
        /* The owner reads the record; the workers keep the installed value until it is noted. */
        {CHANGE_IN_PLACE_ON, LOG_WARN, LOG_INFO},
        {NOTE, LOG_WARN, LOG_WARN},
        {CHANGE_IN_PLACE_OFF, LOG_INFO, LOG_WARN},
        {NOTE, LOG_INFO, LOG_INFO},
        {CHANGE_IN_PLACE_ON, LOG_WARN, LOG_INFO},
        {INSTALL_ON, LOG_WARN, LOG_WARN},
    };
    int i = 0;
    for (const auto &s : steps) {
        // Names the step in failures, counted from 0, since the same checks run for all of them.
        SCOPED_TRACE(testing::Message() << "step " << i++);
        switch (s.step) {
        case INSTALL_OFF:
        case INSTALL_ON:
            ASSERT_NO_FATAL_FAILURE(install_with_protocol_warnings(s.step == INSTALL_ON));
            break;
        case CHANGE_IN_PLACE_ON:
        case CHANGE_IN_PLACE_OFF:
            // Writes to the live record directly, past set_options(), so nothing refreshes the
            // workers' copy.
            get_options_mutable()->ProtocolWarnings = s.step == CHANGE_IN_PLACE_ON;
            break;
        case NOTE:
            config_note_protocol_warnings();
            break;
        default:
            FAIL() << "unknown step";
        }
        // Called on the thread that installed the options, so this follows the record itself.
        EXPECT_EQ(s.owner, protocol_warn_severity());
        // First without a note, to see the copy as the step left it; the worker after this one
        // tries to note and must still find the same.
        EXPECT_EQ(s.worker, severity_seen_by_worker(false));
        /* A worker cannot refresh the copy from a record it must not read. */
        EXPECT_EQ(s.worker, severity_seen_by_worker(true));
    }
}
