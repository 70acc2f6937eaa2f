/*
 * Checks how a command line is split into configuration lines and command-line switches, how file
 * names under the data directory are put together, and where the configuration root comes from.
 * The splitting tests go through split(), which copies both C lists into vectors and frees them
 * before returning, so a failed assertion cannot leak them.
 */
#include "or/config.h"
#include "or/confparse.h"
#include "or/or.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct Line {
    std::string key, value;
    // As the cases below show, 0 is a plain option, 1 one written with a leading "+", and 2 one
    // with a leading "/".
    unsigned command;
    bool operator==(const Line &o) const
    {
        return key == o.key && value == o.value && command == o.command;
    }
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Line; a failure then shows {SocksPort=9050/0} instead of raw bytes.
void PrintTo(const Line &l, std::ostream *os)
{
    *os << "{" << l.key << "=" << l.value << "/" << l.command << "}";
}

std::vector<Line> to_vector(const config_line_t *l)
{
    std::vector<Line> v;
    for (; l; l = l->next)
        v.push_back({l->key, l->value, l->command});
    return v;
}

/* Splits args (after a program name); returns the result and fills both lists. */
int split(std::vector<std::string> args, int ignore_errors, std::vector<Line> *options,
          std::vector<Line> *only)
{
    // The name goes in before argv is filled, because inserting moves the strings and would leave
    // earlier pointers stale. args is a copy, so the parser can be given writable characters.
    args.insert(args.begin(), "mox");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // Starting from null means that a list the parser leaves untouched turns into an empty vector.
    config_line_t *lines = nullptr, *cmdline = nullptr;
    int r =
        config_parse_commandline((int)argv.size(), argv.data(), ignore_errors, &lines, &cmdline);
    *options = to_vector(lines);
    *only = to_vector(cmdline);
    config_free_lines(lines);
    config_free_lines(cmdline);
    return r;
}

} // namespace

TEST(ConfigCommandLine, Splitting)
{
    // The rows pin down who takes the next argument. "--dump-config" has an optional value; "-f"
    // and "--hash-password" take what follows even when it looks like a switch; "/ExitPolicy"
    // takes nothing, so "--quiet" after it remains a switch. One dash, two dashes or none name the
    // same option, and repeated options are kept in order.
    struct {
        std::vector<std::string> args;
        std::vector<Line> options;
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
    };
    for (const auto &c : cases) {
        std::vector<Line> options, only;
        ASSERT_EQ(split(c.args, 0, &options, &only), 0) << testing::PrintToString(c.args);
        EXPECT_EQ(options, c.options) << testing::PrintToString(c.args);
        EXPECT_EQ(only, c.only) << testing::PrintToString(c.args);
    }
}

TEST(ConfigCommandLine, MissingValue)
{
    std::vector<Line> options, only;
    // "--quiet" is complete before the missing value is met, yet both lists come back empty: a
    // failed call returns no partial result.
    EXPECT_EQ(split({"--quiet", "--SocksPort"}, 0, &options, &only), -1);
    EXPECT_TRUE(options.empty());
    EXPECT_TRUE(only.empty());
    EXPECT_EQ(split({"-f"}, 0, &options, &only), -1);

    /* With errors ignored the value is empty. */
    ASSERT_EQ(split({"--quiet", "--SocksPort"}, 1, &options, &only), 0);
    EXPECT_EQ(options, (std::vector<Line>{{"SocksPort", "", 0}}));
    EXPECT_EQ(only, (std::vector<Line>{{"--quiet", "", 0}}));
}

TEST(ConfigDataDirectory, FileNames)
{
    or_options_t *o = options_new();
    // No other member is needed to build names, so the defaults are not filled in. The string is a
    // heap copy because or_options_free() releases it with the record.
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
        // A null part is left out together with its slash, and the suffix is added without one:
        // "keys", "k" and ".old" give "/var/d/keys/k.old".
        char *name = options_get_datadir_fname2_suffix(o, c.sub1, c.sub2, c.suffix);
        EXPECT_STREQ(name, c.expected);
        mox_free(name);
    }
    or_options_free(o);
}

TEST(ConfigRoot, FollowsTheDataHome)
{
    /* Worked out once per process; nothing in this program has asked for it yet. */
    setenv("XDG_DATA_HOME", "/srv/data-home", 1);
    const char *root = get_conf_root();
    EXPECT_STREQ(root, "/srv/data-home/mox");
    // A second value shows that the first answer is kept. A test that called get_conf_root()
    // earlier in the same process would fix another root and make this one fail.
    setenv("XDG_DATA_HOME", "/elsewhere", 1);
    EXPECT_STREQ(get_conf_root(), "/srv/data-home/mox");
}
