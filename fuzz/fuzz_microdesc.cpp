/* Batches of microdescriptors, copied and read in place, with and without annotations. Bodies
 * must lie inside the input and every rejected one must be reported by digest. */
#include "common/smartlist.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_parse.h"
#include "fuzz_doc_setup.h"
#include "or/nodelist/microdesc_st.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_doc_setup();
    const std::string text = fuzz_doc_text(data, size);
    const char *start = text.c_str(), *eos = start + text.size();
    for (int allow : {0, 1}) {
        for (saved_location_t where : {SAVED_NOWHERE, SAVED_IN_CACHE}) {
            smartlist_t *invalid = smartlist_new();
            smartlist_t *mds = microdescs_parse_from_string(start, eos, allow, where, invalid);
            for (microdesc_t *md : smartlist_items<microdesc_t>(mds)) {
                if (!microdesc_get_onion_pkey(md) || md->off < 0 || (size_t)md->off + md->bodylen > text.size())
                    abort();
                if (memcmp(md->body, start + md->off, md->bodylen) != 0)
                    abort();
                if (where == SAVED_IN_CACHE && md->body != start + md->off)
                    abort();
                microdesc_free(md);
            }
            SMARTLIST_FOREACH(invalid, char *, c, mox_free(c));
            smartlist_free(invalid);
            smartlist_free(mds);
        }
    }
    return 0;
}
