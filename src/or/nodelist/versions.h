/* Version strings: the version of a platform line, of a consensus entry's "v" line and of the
 * state file, their order, and their standing against a list of recommended versions. */
#ifndef MOX_OR_NODELIST_VERSIONS_H
#define MOX_OR_NODELIST_VERSIONS_H

#include <cstdint>

#include "common/util.h"

struct smartlist_t;

enum version_release_status_t { VER_PRE = 0, VER_RC = 1, VER_RELEASE = 2 };

#define MAX_STATUS_TAG_LEN 31
#define MAX_GIT_TAG_LEN 20

/* A parsed version: MAJOR.MINOR.MICRO, a patch part, a status tag, and an optional revision. */
struct mox_version_t {
    int major;
    int minor;
    int micro;
    version_release_status_t status; /* a release sorts after its candidates, which sort after its
                                      * pre-releases */
    int patchlevel;
    char status_tag[MAX_STATUS_TAG_LEN + 1];
    int svn_revision;
    int git_tag_len;
    char git_tag[MAX_GIT_TAG_LEN];
};

/* A version against a recommended list. */
enum version_status_t {
    VS_RECOMMENDED = 0,   /* listed */
    VS_OLD = 1,           /* older than every listed version */
    VS_NEW = 2,           /* newer than every listed version */
    VS_NEW_IN_SERIES = 3, /* in a listed series, newer than its listed versions */
    VS_UNRECOMMENDED = 4, /* between listed versions, or nothing listed parses */
    VS_EMPTY = 5,         /* the list is empty */
    VS_UNKNOWN = 6,       /* no list at all (for callers; never computed here) */
};

/* Reads s ("0.2.4.8-alpha", optionally after "Mox " and before "(r123)" or "(git-abcd)") into
 * *out. 0, or -1 (with *out partly filled) when it does not parse. */
MOX_MUST_CHECK int mox_version_parse(const char *s, mox_version_t *out);
/* Negative, 0 or positive as a is older than, equal to or newer than b. */
int mox_version_compare(const mox_version_t *a, const mox_version_t *b);
/* 1 when major, minor and micro are equal, else 0. */
int mox_version_same_series(const mox_version_t *a, const mox_version_t *b);
/* 1 when the version of platform (a platform line) is at least cutoff, else 0; a platform of
 * another implementation, or one whose version does not parse, counts as new enough. */
int mox_version_as_new_as(const char *platform, const char *cutoff);
/* Orders two version strings (passed as char **): parseable ones by version and before the
 * unparseable, which sort byte-wise. */
int compare_mox_version_str_ptr_(const void **a, const void **b);
/* Sorts a list of owned version strings; with remove_duplicates also frees every string equal
 * to the one before it. */
void sort_version_list(smartlist_t *versions, int remove_duplicates);
/* The standing of myversion (which must parse) against a comma-separated list. */
version_status_t mox_version_is_obsolete(const char *myversion, const char *versionlist);

#endif
