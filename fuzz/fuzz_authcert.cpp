/* Authority key certificates, alone and as a series. */
#include "common/crypto/crypto_rsa.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/routerlist.h"
#include "fuzz_doc_setup.h"
#include "or/nodelist/authority_cert_st.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Parses up to four certificates laid end to end, each from where the last one stopped, until one
// is rejected or the text ends, and aborts if an accepted one breaks the parser's promises.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_doc_setup();
    const std::string text = fuzz_doc_text(data, size);
    const char *s = text.c_str();
    for (int i = 0; i < 4 && *s; ++i) {
        const char *end = nullptr;
        authority_cert_t *c = authority_cert_parse_from_string(s, &end);
        if (!c)
            break;
        // An end beyond s but within text makes the next round advance and stay in bounds.
        if (!c->identity_key || !c->signing_key || !end || end <= s ||
            end > text.c_str() + text.size() || c->cache_info.signed_descriptor_len > MAX_CERT_SIZE)
            abort();
        authority_cert_free(c);
        s = end;
    }
    return 0;
}
