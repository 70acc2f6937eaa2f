/* The fuzz targets' seed corpora of directory documents come from the test document writer. This
 * test checks that the committed seeds still parse as what they are; with the environment
 * variable MOX_WRITE_FUZZ_CORPUS set it first writes them anew. */
#include "common/files.h"
#include "common/crypto/crypto.h"
#include "common/smartlist.h"
#include "or/directory/dirvote.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/dsigs_parse.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_parse.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"
#include "support/doc_writer.h"
#include "support/test_options.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_detached_signatures_st.h"
#include "or/nodelist/routerinfo_st.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Ends in a slash, so a kind such as "authcert" is appended directly and the result names that
// kind's directory.
const std::string CORPUS = std::string(MOX_SOURCE_DIR) + "/fuzz/corpus/";

// Kind is the directory under the corpus and name the rest of the file name. The "writer_" prefix
// must stay the same as the one seeds() looks for, or freshly written seeds would not be read
// back. A failed write returns from this helper only, so the caller goes on to its next seed and
// the failure is picked up in the test itself.
void write_seed(const std::string &kind, const std::string &name, const std::string &text)
{
    const std::string fname = CORPUS + kind + "/writer_" + name;
    ASSERT_EQ(0, write_bytes_to_file(fname.c_str(), text.data(), text.size(), 1)) << fname;
}

// Builds related documents from one pair of relays and one pair of authorities. The order matters:
// entries need the descriptors they refer to, and the detached signatures need the digests of both
// finished consensuses.
void write_all_seeds()
{
    doc_relay relay, other;
    relay.nickname = "SeedRelay";
    other.nickname = "SeedOther";
    other.address = "192.0.2.11";
    const std::string desc_rsa = doc_router_descriptor(relay, false);
    const std::string desc_ed = doc_router_descriptor(other, true);
    write_seed("routerdesc", "desc_rsa", desc_rsa);
    write_seed("routerdesc", "desc_ed", desc_ed);
    write_seed("routerdesc", "extrainfo_ed", doc_extrainfo(other, true));
    // One seed with several items: a descriptor, an extra-info document and a second descriptor
    // under a purpose annotation, so a parser has to move from one kind of item to the next.
    write_seed("routerdesc", "list",
               desc_rsa + doc_extrainfo(relay, false) + "@purpose bridge\n" + desc_ed);
    write_seed("dirtoken", "desc_ed", desc_ed);

    doc_authority a1, a2;
    a2.nickname = "auth2";
    write_seed("authcert", "cert", a1.cert);
    write_seed("authcert", "two_certs", a1.cert + "\n" + a2.cert);

    // Holds exactly two microdescriptors, each under its own @last-listed annotation. The test
    // below expects two parsed and none invalid, so a change in number here needs the same change
    // there.
    write_seed("microdesc", "batch",
               "@last-listed 2023-11-14 22:13:20\n" + doc_microdesc(relay) +
                   "@last-listed 2023-11-14 22:13:20\n" +
                   doc_microdesc(other, {"p6 accept 443\n"}));

    std::vector<doc_entry> entries = {doc_entry_for(relay, desc_rsa),
                                      doc_entry_for(other, desc_ed)};
    // Index 0 is known to be the entry of relay only until the sort below, so its flags and policy
    // are set before it.
    entries[0].flags = "Exit Fast Guard Running Stable Valid";
    entries[0].p = "accept 80,443";
    doc_sort_entries(entries);
    doc_ns_header h;
    h.params = "bwweightscale=10000 circwindow=500";
    // The weights are parts of the bwweightscale of 10000 given in the params. For instance
    // Wed=3334, Wgd=3333 and Wmd=3333 add up to 10000.
    h.bw_weights = "Wbd=0 Wbe=0 Wbg=0 Wbm=10000 Wdb=10000 Wed=3334 Wee=10000 Weg=3334 Wem=10000 "
                   "Wgb=10000 Wgd=3333 Wgg=10000 Wgm=10000 Wmb=10000 Wmd=3333 Wme=0 Wmg=0 "
                   "Wmm=10000";
    const std::string vote = doc_vote(a1, h, entries);
    write_seed("networkstatus", "vote", vote);
    write_seed("dirtoken", "vote", vote);
    const std::string cons = doc_consensus({&a1, &a2}, h, entries, true);
    write_seed("networkstatus", "consensus_ns", cons);
    doc_ns_header mh = h;
    mh.flavor = FLAV_MICRODESC;
    // Overwrites the entries in place with a 32-byte microdescriptor digest, the same one for both
    // relays. The vote and the ns consensus are built from these entries as they were before, so
    // they have to come first.
    for (auto &e : entries)
        memcpy(e.descriptor_digest, doc_microdesc_digest(doc_microdesc(relay)).data(), 32);
    const std::string md_cons = doc_consensus({&a1, &a2}, mh, entries);
    write_seed("networkstatus", "consensus_md", md_cons);
    write_seed(
        "detached_sigs", "detached",
        doc_detached_signatures({&a1, &a2}, doc_ns_digests(cons), doc_ns_digests(md_cons), h));
}

/* The committed seeds of a kind whose names begin with "writer_". */
std::vector<std::string> seeds(const std::string &kind)
{
    std::vector<std::string> out;
    smartlist_t *names = mox_listdir((CORPUS + kind).c_str());
    // The checks here are EXPECT and not ASSERT because gtest's ASSERT macros can only be used in
    // functions that return void. Null is therefore handled by hand after each of them.
    EXPECT_NE(nullptr, names) << kind;
    if (!names)
        return out;
    for (char *n : smartlist_items<char>(names)) {
        // The 7 is the length of "writer_". Other files in the directory are passed over, since
        // nothing here promises that they parse.
        if (!strncmp(n, "writer_", 7)) {
            char *text = read_file_to_str((CORPUS + kind + "/" + n).c_str(), RFTS_BIN, nullptr);
            EXPECT_NE(nullptr, text) << n;
            if (text)
                out.push_back(text);
            // The vector holds its own copy of the text, so the buffer can go at once. The names
            // belong to this function too: each is freed in the loop, and the list after it.
            mox_free(text);
        }
        mox_free(n);
    }
    smartlist_free(names);
    // Without this check an empty directory would give a loop with no rounds, and the test would
    // pass without having parsed anything.
    EXPECT_FALSE(out.empty()) << kind;
    return out;
}

TEST(DocCorpus, WriterSeedsParse)
{
    ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr));
    install_test_options_once();
    if (getenv("MOX_WRITE_FUZZ_CORPUS")) {
        // A fatal failure inside a called function does not end the test by itself. This wrapper
        // stops it before half-written seeds are parsed.
        ASSERT_NO_FATAL_FAILURE(write_all_seeds());
    }

    for (const std::string &t : seeds("routerdesc")) {
        smartlist_t *dest = smartlist_new();
        const char *s = t.c_str();
        // The first ten characters choose the kind for the whole text. The same flag must choose
        // the free function below, since the list holds untyped pointers.
        const bool is_ei = !strncmp(s, "extra-info", 10);
        (void)router_parse_list_from_string(&s, nullptr, dest, SAVED_NOWHERE, is_ei, 1, nullptr,
                                            nullptr);
        // At least one and not an exact number, because this directory mixes seeds of a single
        // document with the "list" seed of several.
        EXPECT_LE(1, smartlist_len(dest));
        for (void *p : smartlist_items<void>(dest)) {
            if (is_ei)
                extrainfo_free_(static_cast<extrainfo_t *>(p));
            else
                routerinfo_free_(static_cast<routerinfo_t *>(p));
        }
        smartlist_free(dest);
    }
    for (const std::string &t : seeds("authcert")) {
        authority_cert_t *c = authority_cert_parse_from_string(t.c_str(), nullptr);
        EXPECT_NE(nullptr, c);
        authority_cert_free(c);
    }
    for (const std::string &t : seeds("microdesc")) {
        smartlist_t *invalid = smartlist_new();
        smartlist_t *mds =
            microdescs_parse_from_string(t.c_str(), nullptr, 1, SAVED_NOWHERE, invalid);
        EXPECT_EQ(2, smartlist_len(mds));
        EXPECT_EQ(0, smartlist_len(invalid));
        SMARTLIST_FOREACH(mds, microdesc_t *, md, microdesc_free(md));
        smartlist_free(mds);
        smartlist_free(invalid);
    }
    for (const std::string &t : seeds("networkstatus")) {
        // Votes and consensuses share this directory. The vote-status line tells them apart, and
        // the parser must be told which of the two to expect.
        const bool vote = t.find("vote-status vote") != std::string::npos;
        networkstatus_t *ns = networkstatus_parse_vote_from_string(
            t.c_str(), nullptr, vote ? NS_TYPE_VOTE : NS_TYPE_CONSENSUS);
        EXPECT_NE(nullptr, ns);
        networkstatus_vote_free(ns);
    }
    for (const std::string &t : seeds("detached_sigs")) {
        ns_detached_signatures_t *s = networkstatus_parse_detached_signatures(t.c_str(), nullptr);
        EXPECT_NE(nullptr, s);
        ns_detached_signatures_free(s);
    }
}

} // namespace
