/* A document the directory server hands out: its text, its compressed copy and a reference
 * count shared by every connection that is sending it. */
#ifndef MOX_OR_DIRECTORY_CACHED_DIR_ST_H
#define MOX_OR_DIRECTORY_CACHED_DIR_ST_H

#include <cstddef>
#include <ctime>

#include "common/crypto/crypto_digest.h"

struct cached_dir_t {
    char *dir;        /* owned; NUL-terminated */
    size_t dir_len;
    char *dir_z;      /* owned; the zlib-format copy, null when compression failed */
    size_t dir_z_len;
    time_t published;
    common_digests_t digests;
    int refcnt;
};

#endif
