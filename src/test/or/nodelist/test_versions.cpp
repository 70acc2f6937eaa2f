/*
 * Checks how version texts are parsed, ordered and judged against a cutoff or a recommended list.
 * Parsing and ordering are tested first, and the later tests rest on the same rules: numbers
 * compare as numbers, and status, tag and revision settle what the numbers leave open. Each test
 * runs through a table or list of texts, with much of the weight on malformed input, for which the
 * functions give differing answers.
 */
#include "or/nodelist/versions.h"

#include "common/smartlist.h"
#include "common/util.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(Versions, Parse)
{
    // When ok is false the remaining columns are fillers and are not compared. git_len counts
    // decoded bytes, not hex digits: "abcdef12" gives 4, while "abc" is refused for its odd
    // length. A tag longer than 31 characters is cut to 31 and the text still parses.
    struct {
        const char *text;
        bool ok;
        int major, minor, micro, status, patchlevel;
        const char *tag;
        int svn, git_len;
    } cases[] = {
        {"0.2", true, 0, 2, 0, VER_RELEASE, 0, "", 0, 0},
        {"0.2.", false, 0, 0, 0, 0, 0, nullptr, 0, 0},
        {"x.2", false, 0, 0, 0, 0, 0, nullptr, 0, 0},
        {"0.2.4.8-alpha", true, 0, 2, 4, VER_RELEASE, 8, "alpha", 0, 0},
        {"0.2.5.1-alpha-dev", true, 0, 2, 5, VER_RELEASE, 1, "alpha-dev", 0, 0},
        {"Mox 0.2.4.8", true, 0, 2, 4, VER_RELEASE, 8, "", 0, 0},
        {"mox 1.0", true, 1, 0, 0, VER_RELEASE, 0, "", 0, 0},
        {"0.2.4rc1", true, 0, 2, 4, VER_RC, 1, "", 0, 0},
        {"0.2.4pre2-x", true, 0, 2, 4, VER_PRE, 2, "x", 0, 0},
        /* After a patch level "rc1" is a tag of a release. */
        {"0.2.4.3rc1", true, 0, 2, 4, VER_RELEASE, 3, "rc1", 0, 0},
        {"0.2.4x", false, 0, 0, 0, 0, 0, nullptr, 0, 0},
        {"0.2.4.", false, 0, 0, 0, 0, 0, nullptr, 0, 0},
        {"0.2-dev", true, 0, 2, 0, VER_RELEASE, 0, "dev", 0, 0},
        {"0.2.4.8-alpha (r1234)", true, 0, 2, 4, VER_RELEASE, 8, "alpha", 1234, 0},
        {"0.2.4.8 (git-abcdef12)", true, 0, 2, 4, VER_RELEASE, 8, "", 0, 4},
        {"0.2.4.8 (git-abc)", false, 0, 0, 0, 0, 0, nullptr, 0, 0},
        {"0.2.4.8 (git-)", false, 0, 0, 0, 0, 0, nullptr, 0, 0},
        {"0.2.4.8 (git-abcd", false, 0, 0, 0, 0, 0, nullptr, 0, 0},
        {"0.2.4.8 (git-zz)", false, 0, 0, 0, 0, 0, nullptr, 0, 0},
        {"0.2.4.8 (git-0123456789abcdef0123456789abcdef01234567)", true, 0, 2, 4, VER_RELEASE, 8,
         "", 0, 20},
        {"0.2.4.8-0123456789012345678901234567890123456789", true, 0, 2, 4, VER_RELEASE, 8,
         "0123456789012345678901234567890", 0, 0},
    };
    for (const auto &c : cases) {
        mox_version_t v;
        const int r = mox_version_parse(c.text, &v);
        SCOPED_TRACE(c.text);
        ASSERT_EQ(c.ok ? 0 : -1, r);
        // After a failed parse the contents of v are not looked at.
        if (!c.ok)
            continue;
        EXPECT_EQ(c.major, v.major);
        EXPECT_EQ(c.minor, v.minor);
        EXPECT_EQ(c.micro, v.micro);
        EXPECT_EQ(c.status, v.status);
        EXPECT_EQ(c.patchlevel, v.patchlevel);
        EXPECT_STREQ(c.tag, v.status_tag);
        EXPECT_EQ(c.svn, v.svn_revision);
        EXPECT_EQ(c.git_len, v.git_tag_len);
    }
}

TEST(Versions, Order)
{
    /* Each text is older than the next. */
    const char *ordered[] = {
        "0.2.4pre1",    "0.2.4rc1",          "0.2.4", "0.2.4.3", "0.2.4.3rc1", "0.2.4.8-alpha",
        "0.2.4.8-beta", "0.2.4.8-beta (r2)", "0.2.5", "1.0"};
    for (size_t i = 0; i + 1 < sizeof(ordered) / sizeof(*ordered); ++i) {
        mox_version_t a, b;
        ASSERT_EQ(0, mox_version_parse(ordered[i], &a));
        ASSERT_EQ(0, mox_version_parse(ordered[i + 1], &b));
        EXPECT_LT(mox_version_compare(&a, &b), 0) << ordered[i] << " vs " << ordered[i + 1];
        EXPECT_GT(mox_version_compare(&b, &a), 0);
        EXPECT_EQ(0, mox_version_compare(&a, &a));
    }
    mox_version_t a, b;
    ASSERT_EQ(0, mox_version_parse("0.2.4.1", &a));
    // Patch level and tag differ but major, minor and micro agree, so the series is the same.
    // Changing micro to 5 below ends that.
    ASSERT_EQ(0, mox_version_parse("0.2.4.9-rc", &b));
    EXPECT_EQ(1, mox_version_same_series(&a, &b));
    ASSERT_EQ(0, mox_version_parse("0.2.5.1", &b));
    EXPECT_EQ(0, mox_version_same_series(&a, &b));
}

TEST(Versions, AsNewAs)
{
    // Only a platform that starts with "Mox" is held to the cutoff; other names count as new
    // enough. So does a version word that cannot be parsed, but a platform with no version word,
    // or an unreadable cutoff, gives 0.
    struct {
        const char *platform, *cutoff;
        int result;
    } cases[] = {
        {"Mox 0.2.4.7-alpha on Linux", "0.2.4.8-alpha", 0},
        {"Mox 0.2.4.8-alpha on Linux", "0.2.4.8-alpha", 1},
        {"Mox 1.0.0-alpha-dev on Linux", "0.2.4.8-alpha", 1},
        {"Other 0.0.1 on Linux", "0.2.4.8-alpha", 1},
        {"Mox    ", "0.2.4.8-alpha", 0},
        {"Mox garbage", "0.2.4.8-alpha", 1},
        {"Mox 0.2.4.8 (git-abcd) on Linux", "0.2.4.8", 1},
        {"Mox 0.2.4.7", "not a version", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.result, mox_version_as_new_as(c.platform, c.cutoff)) << c.platform;
    // The version word has 138 characters. The answer is 0 although its numbers equal the
    // cutoff's, so an overlong word is not treated like "garbage" above.
    const std::string longword = "Mox 0.2.4.8-" + std::string(130, 'a');
    EXPECT_EQ(0, mox_version_as_new_as(longword.c_str(), "0.2.4.8"));
}

TEST(Versions, Obsolete)
{
    struct {
        const char *mine, *list;
        version_status_t status;
    } cases[] = {
        {"0.2.9.10", "0.2.8.9, 0.2.9.10", VS_RECOMMENDED},
        {"0.2.9.11", "0.2.8.9, 0.2.9.10", VS_NEW},
        {"0.2.8.10", "0.2.8.9, 0.2.9.10", VS_NEW_IN_SERIES},
        {"0.2.7.6", "0.2.8.9, 0.2.9.10", VS_OLD},
        {"0.2.9.9", "0.2.8.9, 0.2.9.10", VS_UNRECOMMENDED},
        {"0.2.9.10", "Mox 0.2.9.10", VS_RECOMMENDED},
        {"0.2.9.10", "", VS_EMPTY},
        {"0.2.9.10", "foo, bar", VS_UNRECOMMENDED},
        {"0.2.9.10", ",", VS_UNRECOMMENDED},
        {"0.2.9.10", " , 0.2.9.10", VS_RECOMMENDED},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.status, mox_version_is_obsolete(c.mine, c.list)) << c.mine << " in " << c.list;
}

TEST(Versions, SortList)
{
    smartlist_t *sl = smartlist_new();
    // Heap copies, because the list's strings are released with mox_free at the end.
    for (const char *s : {"zz", "0.2.10", "0.2.9", "aa", "0.2.9", "0.2.4.3rc1", "0.2.4.3"})
        smartlist_add(sl, mox_strdup(s));
    sort_version_list(sl, 1);
    std::string joined;
    for (const char *s : smartlist_items<const char>(sl))
        joined += std::string(s) + " ";
    // Seven strings go in and six come out, as the second 0.2.9 is dropped. 0.2.10 follows 0.2.9
    // by number, not by text, and strings that are not versions come last in alphabetical order.
    EXPECT_EQ("0.2.4.3 0.2.4.3rc1 0.2.9 0.2.10 aa zz ", joined);
    SMARTLIST_FOREACH(sl, char *, s, mox_free(s));
    smartlist_free(sl);
}

} // namespace
