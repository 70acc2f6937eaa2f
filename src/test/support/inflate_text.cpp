/*
 * Wraps a C-style decompressor: the buffer it allocates is copied into a std::string, then freed
 * before the text is returned.
 */
#include "support/inflate_text.h"

#include "common/compress.h"
#include "common/log.h"
#include "common/util.h"

std::string inflate_text(const std::string &z)
{
    char *out = nullptr;
    size_t len = 0;
    if (mox_gzip_uncompress(&out, &len, z.data(), z.size(), ZLIB_METHOD, 1, LOG_WARN) < 0)
        return "<bad stream>";
    std::string s(out, len);
    mox_free(out);
    return s;
}
