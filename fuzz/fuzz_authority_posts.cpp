/* Votes and detached signatures posted to an authority, admitted as the directory server admits
 * them. The input is NUL-separated: the authorities' certificates, the pending consensus of each
 * flavor (the state the posts meet), then posts, each a kind byte ('v' a vote, 's' detached
 * signatures) and its text. After the posts every pending consensus still parses, and so does
 * the detached-signatures document the authority would serve. */
#include "fuzz_doc_setup.h"

#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/directory/dirvote.h"
#include "or/directory/dirvote_sigs.h"
#include "or/directory/dirvote_votes.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/dsigs_parse.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/networkstatus_st.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

/* Posts after the prepared state; more only repeat what the queue bounds already cover. */
constexpr size_t MAX_POSTS = 16;

void init_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzz_doc_setup(true);
    or_options_t *o = get_options_mutable();
    /* A v3 authority's directory cache keeps the certificates it is given. */
    o->AuthoritativeDir = 1;
    o->V3AuthoritativeDir = 1;
    o->DirCache = 1;
    o->DirPort_set = 1;
    update_approx_time(1700000000 + 600);
}

std::vector<std::string> split_nul(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back((char)data[i]);
        }
    }
    parts.push_back(cur);
    return parts;
}

void install_pending(consensus_flavor_t flav, const std::string &text)
{
    networkstatus_t *ns =
        networkstatus_parse_vote_from_string(text.c_str(), nullptr, NS_TYPE_CONSENSUS);
    if (!ns)
        return;
    if (ns->flavor != flav) {
        networkstatus_vote_free(ns);
        return;
    }
    pending_consensus_t *pc = &dirvote_pending_consensuses()[flav];
    pc->body = mox_strdup(text.c_str());
    pc->consensus = ns;
}

void check_and_clear_pending()
{
    pending_consensus_t *pending = dirvote_pending_consensuses();
    for (int f = 0; f < N_CONSENSUS_FLAVORS; ++f) {
        if (pending[f].body) {
            networkstatus_t *v =
                networkstatus_parse_vote_from_string(pending[f].body, nullptr, NS_TYPE_CONSENSUS);
            if (!v)
                abort();
            networkstatus_vote_free(v);
        }
        mox_free(pending[f].body);
        networkstatus_vote_free(pending[f].consensus);
        pending[f].body = nullptr;
    }
    const char *served = dirvote_get_pending_detached_signatures();
    if (served) {
        ns_detached_signatures_t *s = networkstatus_parse_detached_signatures(served, nullptr);
        if (!s)
            abort();
        ns_detached_signatures_free(s);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    init_once();
    const std::vector<std::string> parts = split_nul(data, size);
    if (parts.size() < 3)
        return 0;
    if (!parts[0].empty())
        (void)trusted_dirs_load_certs_from_string(parts[0].c_str(), CERT_SOURCE_BY_ID, 0);
    install_pending(FLAV_NS, parts[1]);
    install_pending(FLAV_MICRODESC, parts[2]);
    if (dirvote_pending_consensuses()[FLAV_NS].consensus)
        dirvote_set_pending_detached_signatures(get_detached_signatures_from_pending_consensuses(
            dirvote_pending_consensuses(), N_CONSENSUS_FLAVORS));
    for (size_t i = 3; i < parts.size() && i < 3 + MAX_POSTS; ++i) {
        if (parts[i].empty())
            continue;
        const char kind = parts[i][0];
        const std::string body = parts[i].substr(1);
        const char *msg = nullptr;
        if (kind == 'v') {
            int status = 0;
            (void)dirvote_add_vote(body.c_str(), &msg, &status);
            if (!msg)
                abort();
        } else if (kind == 's') {
            const int r = dirvote_add_signatures(body.c_str(), "fuzz", &msg);
            if (r < 0 && !msg)
                abort();
        } else if (kind == 'c') {
            /* A certificate arriving later lets held signatures verify. */
            (void)trusted_dirs_load_certs_from_string(body.c_str(), CERT_SOURCE_BY_ID, 0);
            (void)dirvote_add_held_signatures();
        }
    }
    check_and_clear_pending();
    dirvote_free_all();
    dirvote_sigs_free_all();
    authority_certs_free_all();
    return 0;
}
