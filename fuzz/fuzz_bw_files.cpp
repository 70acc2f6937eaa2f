/* The files a v3 authority reads from outside programs when it votes: the measured-bandwidth
 * file (each line also through the line parser) and the guard-fraction file, against a list of
 * two relays' vote entries (identities 00..00 and 11..11) so that matched lines set their
 * values. A parsed line names a 20-byte identity and a bandwidth that is not negative. */
#define DIRSERV_VOTE_PRIVATE
#include "fuzz_doc_setup.h"

#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/directory/dirserv_vote.h"
#include "or/nodelist/vote_routerstatus_st.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

const std::string &file_path()
{
    static std::string path;
    if (path.empty()) {
        char p[] = "/tmp/mox_fuzz_bw_XXXXXX";
        const int fd = mkstemp(p);
        if (fd < 0)
            abort();
        (void)close(fd);
        path = p;
        atexit([] { (void)unlink(file_path().c_str()); });
    }
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_doc_setup_quiet();
    const std::string text = fuzz_doc_text(data, size);

    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        start = end;
        measured_bw_line_t parsed;
        if (measured_bw_line_parse(&parsed, line.c_str()) == 0 && parsed.bw_kb < 0)
            abort();
    }

    if (write_str_to_file(file_path().c_str(), text.c_str(), 0) < 0)
        abort();
    smartlist_t *entries = smartlist_new();
    for (uint8_t id : {0x00, 0x11}) {
        auto *vrs = static_cast<vote_routerstatus_t *>(mox_malloc_zero(sizeof(vote_routerstatus_t)));
        memset(vrs->status.identity_digest, id, DIGEST_LEN);
        smartlist_add(entries, vrs);
    }
    (void)dirserv_read_measured_bandwidths(file_path().c_str(), entries);
    (void)dirserv_read_measured_bandwidths(file_path().c_str(), nullptr);
    (void)dirserv_read_guardfraction_file(file_path().c_str(), entries);
    (void)dirserv_read_guardfraction_file(file_path().c_str(), nullptr);
    SMARTLIST_FOREACH(entries, vote_routerstatus_t *, v, mox_free(v));
    smartlist_free(entries);
    dirserv_clear_measured_bw_cache();
    return 0;
}
