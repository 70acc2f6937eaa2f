/* Detached-signature documents. Every stored signature has its bytes. */
#include "common/maps.h"
#include "common/smartlist.h"
#include "or/directory/dirvote.h"
#include "or/nodelist/dsigs_parse.h"
#include "fuzz_doc_setup.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_detached_signatures_st.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Parses the input as a detached-signature document; a null result means it was refused, which
// ends the run normally. An accepted document must have both its digests and its signatures. Each
// value in the signatures map is a list, and an entry without bytes, or with a length outside 128
// to 512, aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_doc_setup();
    const std::string text = fuzz_doc_text(data, size);
    ns_detached_signatures_t *s =
        networkstatus_parse_detached_signatures(text.c_str(), text.c_str() + text.size());
    if (s) {
        if (!s->digests || !s->signatures)
            abort();
        strmap_iter_t *it = strmap_iter_init(s->signatures);
        while (!strmap_iter_done(it)) {
            const char *k;
            void *v;
            strmap_iter_get(it, &k, &v);
            for (const document_signature_t *sig :
                 smartlist_items<const document_signature_t>(static_cast<smartlist_t *>(v)))
                if (!sig->signature || sig->signature_len < 128 || sig->signature_len > 512)
                    abort();
            // The iterator is replaced by the returned one; the loop would not advance otherwise.
            it = strmap_iter_next(s->signatures, it);
        }
        ns_detached_signatures_free(s);
    }
    return 0;
}
