/*
 * Turns version strings into mox_version_t, orders them, and answers questions built on that
 * order. Parsing goes left to right: numbers first, then a status tag and an optional revision.
 * The comparison walks the parsed fields in a fixed order of weight, and the cutoff check, the
 * sorting and the check against a recommended list all rest on it. A parse that fails leaves its
 * output partly filled, so the callers here compare only after a success.
 */
#include "or/nodelist/versions.h"

#include <cstring>
#include <strings.h>

#include "common/binascii.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"

/* Reads a decimal number at *s into *out and moves *s past it. 0, or -1 without digits. */
static int read_number(const char **s, int *out)
{
    // Demanding a digit first turns away signs and leading blanks. On failure *s stays where it
    // was.
    if (!MOX_ISDIGIT(**s))
        return -1;
    int ok = 0;
    char *next = nullptr;
    const long v = mox_parse_long(*s, 10, 0, INT32_MAX, &ok, &next);
    if (!ok)
        return -1;
    *out = (int)v;
    *s = next;
    return 0;
}

/* What follows the numbers: a status tag, then an optional revision. */
static int parse_tag_and_revision(const char *cp, mox_version_t *out)
{
    const char *eos = cp;
    while (*eos && *eos != ' ' && *eos != '\t' && *eos != '\r' && *eos != '\n' && *eos != '#')
        ++eos;
    size_t len = (size_t)(eos - cp);
    // A longer tag is cut to fit, but eos still marks its real end, so the revision behind it is
    // found.
    if (len > MAX_STATUS_TAG_LEN)
        len = MAX_STATUS_TAG_LEN;
    memcpy(out->status_tag, cp, len);
    out->status_tag[len] = '\0';

    cp = eat_whitespace(eos);
    if (!strcmpstart(cp, "(r")) {
        cp += 2;
        int rev = 0;
        // A revision without a readable number is no error; svn_revision just stays 0.
        if (read_number(&cp, &rev) == 0)
            out->svn_revision = rev;
    } else if (!strcmpstart(cp, "(git-")) {
        cp += 5;
        const char *close = strchr(cp, ')');
        if (!close)
            return -1;
        const size_t hexlen = (size_t)(close - cp);
        // Two digits make one byte, so the count must be even and at most 40 to fit git_tag:
        // "abcd" gives a git_tag_len of 2.
        if (hexlen == 0 || hexlen > MAX_GIT_TAG_LEN * 2 || (hexlen & 1))
            return -1;
        if (base16_decode(out->git_tag, sizeof(out->git_tag), cp, hexlen) < 0)
            return -1;
        out->git_tag_len = (int)(hexlen / 2);
    }
    return 0;
}

int mox_version_parse(const char *s, mox_version_t *out)
{
    mox_assert(s);
    mox_assert(out);
    memset(out, 0, sizeof(*out));
    // Zeroing alone would have left VER_PRE, which is 0.
    out->status = VER_RELEASE;
    const char *cp = s;
    if (!strcasecmpstart(cp, "Mox "))
        cp += 4;

    if (read_number(&cp, &out->major) < 0 || *cp++ != '.' || read_number(&cp, &out->minor) < 0)
        return -1;
    if (!*cp)
        return 0;
    if (*cp == '-')
        return parse_tag_and_revision(cp + 1, out);
    if (*cp++ != '.' || read_number(&cp, &out->micro) < 0)
        return -1;
    if (!*cp)
        return 0;
    if (*cp == '-')
        return parse_tag_and_revision(cp + 1, out);
    if (*cp == '.') {
        ++cp;
    } else if (!strcmpstart(cp, "pre")) {
        out->status = VER_PRE;
        cp += 3;
    } else if (!strcmpstart(cp, "rc")) {
        out->status = VER_RC;
        cp += 2;
    } else {
        return -1;
    }
    if (read_number(&cp, &out->patchlevel) < 0)
        return -1;
    if (*cp == '-' || *cp == '.')
        ++cp;
    return parse_tag_and_revision(cp, out);
}

/* -1, 0 or 1: the sign of a - b, without overflow. */
static int cmp_int(int a, int b)
{
    return (a > b) - (a < b);
}

int mox_version_compare(const mox_version_t *a, const mox_version_t *b)
{
    mox_assert(a);
    mox_assert(b);
    int r;
    if ((r = cmp_int(a->major, b->major)) || (r = cmp_int(a->minor, b->minor)) ||
        (r = cmp_int(a->micro, b->micro)) || (r = cmp_int(a->status, b->status)) ||
        (r = cmp_int(a->patchlevel, b->patchlevel)))
        return r;
    // Tags compare byte-wise, so "alpha" comes before "beta", and an empty tag before both.
    if ((r = strcmp(a->status_tag, b->status_tag)))
        return r;
    if ((r = cmp_int(a->svn_revision, b->svn_revision)) ||
        (r = cmp_int(a->git_tag_len, b->git_tag_len)))
        return r;
    // The lengths are equal here, so one length serves both. This only makes the order definite;
    // it does not tell which revision is newer.
    return memcmp(a->git_tag, b->git_tag, (size_t)a->git_tag_len);
}

int mox_version_same_series(const mox_version_t *a, const mox_version_t *b)
{
    mox_assert(a);
    mox_assert(b);
    return a->major == b->major && a->minor == b->minor && a->micro == b->micro;
}

/* Longest version text taken from a platform line. */
#define MAX_PLATFORM_VERSION_LEN 126

int mox_version_as_new_as(const char *platform, const char *cutoff)
{
    mox_assert(platform);
    mox_version_t cutoff_version, router_version;
    if (mox_version_parse(cutoff, &cutoff_version) < 0) {
        log_warn(LD_BUG, "cutoff version '%s' unparseable.", cutoff);
        return 0;
    }
    if (strcmpstart(platform, "Mox "))
        return 1; /* another implementation: assumed new enough */

    const char *start = eat_whitespace(platform + 4);
    if (!*start)
        return 0;
    const char *s = find_whitespace(start);
    const char *after = eat_whitespace(s);
    if (!strcmpstart(after, "(r") || !strcmpstart(after, "(git-")) {
        const char *close = strchr(after, ')');
        s = close ? close + 1 : after + strlen(after);
    }
    if ((size_t)(s - start) > MAX_PLATFORM_VERSION_LEN)
        return 0;
    char tmp[MAX_PLATFORM_VERSION_LEN + 1];
    memcpy(tmp, start, (size_t)(s - start));
    tmp[s - start] = '\0';
    if (mox_version_parse(tmp, &router_version) < 0) {
        log_info(LD_DIR, "Router version '%s' unparseable.", tmp);
        return 1;
    }
    return mox_version_compare(&router_version, &cutoff_version) >= 0;
}

int compare_mox_version_str_ptr_(const void **a, const void **b)
{
    const char *s1 = static_cast<const char *>(*a), *s2 = static_cast<const char *>(*b);
    mox_version_t v1, v2;
    const int ok1 = mox_version_parse(s1, &v1) == 0;
    const int ok2 = mox_version_parse(s2, &v2) == 0;
    if (ok1 && ok2)
        return mox_version_compare(&v1, &v2);
    if (ok1)
        return -1;
    if (ok2)
        return 1;
    return strcmp(s1, s2);
}

void sort_version_list(smartlist_t *versions, int remove_duplicates)
{
    // Sorting must come first, because only neighbours are compared when duplicates are dropped.
    smartlist_sort(versions, compare_mox_version_str_ptr_);
    if (remove_duplicates)
        smartlist_uniq(versions, compare_mox_version_str_ptr_, mox_free_);
}

version_status_t mox_version_is_obsolete(const char *myversion, const char *versionlist)
{
    log_debug(LD_CONFIG, "Checking whether version '%s' is in '%s'", myversion, versionlist);
    mox_version_t mine;
    if (mox_version_parse(myversion, &mine) < 0) {
        log_err(LD_BUG, "I couldn't parse my own version (%s)", myversion);
        mox_assert(0);
    }
    smartlist_t *items = smartlist_new();
    smartlist_split_string(items, versionlist, ",", SPLIT_TRIM_SPACE, 0);
    version_status_t ret;
    /* Only a list text without anything in it recommends nothing; a text of empty items
     * recommends no version this one could be. */
    if (!*versionlist) {
        ret = VS_EMPTY;
    } else {
        bool found_any_in_series = false, found_newer = false, found_newer_in_series = false,
             found_older = false;
        ret = VS_UNRECOMMENDED;
        for (const char *cp : smartlist_items<const char>(items)) {
            if (!strcasecmpstart(cp, "Mox "))
                cp += 4;
            mox_version_t other;
            if (mox_version_parse(cp, &other) < 0)
                continue;
            const bool same_series = mox_version_same_series(&mine, &other);
            if (same_series)
                found_any_in_series = true;
            const int r = mox_version_compare(&mine, &other);
            if (r == 0) {
                ret = VS_RECOMMENDED;
                // The flags no longer matter after a match, so the remaining items can be skipped.
                break;
            }
            if (r < 0) {
                found_newer = true;
                if (same_series)
                    found_newer_in_series = true;
            } else {
                found_older = true;
            }
        }
        if (ret != VS_RECOMMENDED) {
            if (found_any_in_series && !found_newer_in_series && found_newer)
                ret = VS_NEW_IN_SERIES;
            else if (found_newer && !found_older)
                ret = VS_OLD;
            else if (found_older && !found_newer)
                ret = VS_NEW;
            else
                ret = VS_UNRECOMMENDED;
        }
    }
    SMARTLIST_FOREACH(items, char *, c, mox_free(c));
    smartlist_free(items);
    return ret;
}
