/* Tokenizes arbitrary text with the router-descriptor rules, with and without annotations and
 * checks, and reads the input as one address-policy rule. Every token that comes back must obey
 * its rule; keys must be freed with the tokens. The input is also read as a version string. */
#include "common/log.h"
#include "common/crypto/crypto.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/parsecommon.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/policy_parse.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/versions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialised = false;
    if (!initialised) {
        if (crypto_early_init() < 0)
            abort();
        /* Bad input warns; the warnings of millions of inputs would only fill the disk. */
        init_logging(1);
        initialised = true;
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int flag_sets[] = {0, TOKENIZE_ANNOTATIONS_ALLOWED, TOKENIZE_SKIP_CHECKS};
    for (int flags : flag_sets) {
        memarea_t *area = memarea_new();
        smartlist_t *toks = smartlist_new();
        const int r = tokenize_string(area, text.data(), text.data() + text.size(), toks,
                                      routerdesc_token_table, flags);
        if (r != 0 && r != -1)
            abort();
        for (directory_token_t *t : smartlist_items<directory_token_t>(toks)) {
            if (t->tp == ERR_ || t->n_args < 0 || t->n_args > MAX_ARGS)
                abort();
            if (t->object_body && t->object_size > MAX_UNPARSED_OBJECT_SIZE)
                abort();
        }
        token_list_clear(toks);
        smartlist_free(toks);
        memarea_drop_all(area);
    }
    if (text.find('\0') == std::string::npos) {
        int malformed = -1;
        addr_policy_t *p = router_parse_addr_policy_item_from_string(text.c_str(), -1, &malformed);
        if (malformed != 0 && malformed != 1)
            abort();
        if (p && malformed)
            abort();
        addr_policy_free(p);
        mox_version_t v;
        if (mox_version_parse(text.c_str(), &v) == 0 && mox_version_compare(&v, &v) != 0)
            abort();
    }
    return 0;
}
