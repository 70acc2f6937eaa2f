/* What the directory-document fuzz targets share: a set-up that installs an options record (the
 * parsers read a few options), and a copy of the input as a NUL-terminated text. */
#ifndef MOX_FUZZ_FUZZ_DOC_SETUP_H
#define MOX_FUZZ_FUZZ_DOC_SETUP_H

#include "common/compat_libevent.h"
#include "common/log.h"
#include "common/crypto/crypto.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/or.h"

#include <cstdlib>
#include <unistd.h>
#include <string>

/* Once per process. The data directory is gone once the options are set, so nothing is ever
 * written. With defaults every option starts at its default (the download schedules, for
 * targets that count failures); otherwise the record is left empty. */
inline void fuzz_doc_setup(bool defaults = false)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (crypto_global_init(0, nullptr, nullptr) < 0)
        abort();
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    or_options_t *o = options_new();
    if (defaults)
        options_init(o);
    o->command = CMD_VERIFY_CONFIG;
    char dir[] = "/tmp/mox_fuzz_docs_XXXXXX";
    if (!mkdtemp(dir))
        abort();
    o->DataDirectory = mox_strdup(dir);
    char *msg = nullptr;
    if (set_options(o, &msg) < 0)
        abort();
    (void)rmdir(dir);
    /* Every rejected input warns; at millions of inputs the warnings alone fill the disk. */
    init_logging(1);
}

/* fuzz_doc_setup with every option at its default. */
inline void fuzz_doc_setup_quiet()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzz_doc_setup(true);
}

/* The input as a text; documents never hold NUL bytes, so the text ends at the first one. */
inline std::string fuzz_doc_text(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    const size_t nul = s.find('\0');
    if (nul != std::string::npos)
        s.resize(nul);
    return s;
}

#endif
