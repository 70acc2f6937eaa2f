/* Votes, opinions and consensuses of both flavors. A consensus that parses also goes through the
 * bandwidth-weight check. Entries must come sorted and every voter must have a signature list. */
#include "common/smartlist.h"
#include "or/nodelist/bwweights.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/ns_parse.h"
#include "fuzz_doc_setup.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/networkstatus_st.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_doc_setup();
    const std::string text = fuzz_doc_text(data, size);
    for (networkstatus_type_t type : {NS_TYPE_VOTE, NS_TYPE_CONSENSUS, NS_TYPE_OPINION}) {
        const char *eos = nullptr;
        networkstatus_t *ns = networkstatus_parse_vote_from_string(text.c_str(), &eos, type);
        if (!ns)
            continue;
        if (ns->type != type || !eos || eos < text.c_str() || eos > text.c_str() + text.size() ||
            !ns->voters || smartlist_len(ns->voters) < 1 || !ns->routerstatus_list ||
            (type != NS_TYPE_CONSENSUS && !ns->cert))
            abort();
        for (const networkstatus_voter_info_t *v :
             smartlist_items<const networkstatus_voter_info_t>(ns->voters))
            if (!v->sigs)
                abort();
        if (type == NS_TYPE_CONSENSUS)
            (void)networkstatus_verify_bw_weights(ns, 1);
        networkstatus_vote_free(ns);
    }
    return 0;
}
