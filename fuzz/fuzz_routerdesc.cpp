/* Router descriptors and extra-info documents: one document with and without annotations, and
 * lists of both kinds. What parses must be a consistent record. */
#include "common/smartlist.h"
#include "or/nodelist/policy_parse.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"
#include "fuzz_doc_setup.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/routerinfo_st.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static void check_router(const routerinfo_t *ri)
{
    if (!ri->nickname || !ri->identity_pkey || !ri->onion_pkey || !ri->platform ||
        !ri->exit_policy || ri->or_port == 0 || ri->bandwidthrate == 0)
        abort();
    /* Port 0 reads as the empty range 1-0, which the policy code treats as no port; every rule
     * is still an accept or a reject. */
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(ri->exit_policy))
        if (p->policy_type != ADDR_POLICY_ACCEPT && p->policy_type != ADDR_POLICY_REJECT)
            abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_doc_setup();
    const std::string text = fuzz_doc_text(data, size);
    for (int allow : {0, 1}) {
        int dl = -1;
        routerinfo_t *ri =
            router_parse_entry_from_string(text.c_str(), nullptr, 1, allow, nullptr, &dl);
        if (dl != 0 && dl != 1)
            abort();
        if (ri) {
            check_router(ri);
            if (ri->cache_info.signed_descriptor_len > text.size())
                abort();
        }
        routerinfo_free(ri);
    }
    routerinfo_t *ri =
        router_parse_entry_from_string(text.c_str(), nullptr, 0, 0, "@purpose bridge\n", nullptr);
    if (ri && ri->purpose != ROUTER_PURPOSE_BRIDGE)
        abort();
    routerinfo_free(ri);

    extrainfo_t *ei = extrainfo_parse_entry_from_string(text.c_str(), nullptr, 1, nullptr, nullptr);
    if (ei && (!ei->pending_sig || ei->pending_sig_len < 128 || ei->pending_sig_len > 512))
        abort();
    extrainfo_free(ei);

    for (int want_ei : {0, 1}) {
        smartlist_t *dest = smartlist_new();
        smartlist_t *invalid = smartlist_new();
        const char *s = text.c_str();
        (void)router_parse_list_from_string(&s, nullptr, dest, SAVED_IN_JOURNAL, want_ei, 1,
                                            nullptr, invalid);
        if (s < text.c_str() || s > text.c_str() + text.size())
            abort();
        for (void *p : smartlist_items<void>(dest)) {
            if (want_ei) {
                extrainfo_free_(static_cast<extrainfo_t *>(p));
            } else {
                check_router(static_cast<routerinfo_t *>(p));
                routerinfo_free_(static_cast<routerinfo_t *>(p));
            }
        }
        SMARTLIST_FOREACH(invalid, char *, c, mox_free(c));
        smartlist_free(dest);
        smartlist_free(invalid);
    }
    return 0;
}
