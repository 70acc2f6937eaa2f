/*
 * Builds a small directory network in memory and feeds it to the daemon's process-wide stores. The
 * constructor makes the authorities and relays and signs each relay's documents; the consensus
 * functions then combine a header with entries drawn from the per-relay vectors, which share one
 * index. DirTest keeps one network for a whole suite, while SetUp() registers its authorities and
 * loads their certificates afresh for each test. restart() clears the stores in the middle of a
 * test and fills them again from the data directory.
 */
#include "support/test_network.h"

#include "or/directory/directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/binascii.h"
#include "common/util_time.h"
#include "common/crypto/crypto.h"
#include "or/config/config.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/desc_store.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "support/test_options.h"
#include "tools/authkeys.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/sigcommon.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dir_server_st.h"

static std::string hex_of(const char *d, size_t n)
{
    // Room for two hex digits per byte and the ending NUL, so n may be at most DIGEST256_LEN; a
    // 20-byte digest gives 40 characters.
    char buf[2 * DIGEST256_LEN + 1];
    base16_encode(buf, sizeof(buf), d, n);
    return buf;
}

test_network::test_network(int n_auth, int n_relays, time_t t0_) : t0(t0_)
{
    for (int i = 0; i < n_auth; ++i) {
        auto a = std::make_unique<doc_authority>();
        a->nickname = "auth" + std::to_string(i);
        a->address = "127.0.0.1";
        a->dir_port = (uint16_t)(7000 + i);
        a->or_port = (uint16_t)(7100 + i);
        /* The certificate names the directory address too. */
        const std::string addr = a->address + ":" + std::to_string(a->dir_port);
        char *c = authkeys_make_certificate(a->identity, a->signing, 1690000000, 1800000000,
                                            addr.c_str());
        EXPECT_NE(nullptr, c);
        // A null result has already failed the expectation above; the empty string lets the
        // constructor go on without building a std::string from null.
        a->cert = c ? c : "";
        mox_free(c);
        auths.push_back(std::move(a));
    }
    for (int i = 0; i < n_relays; ++i) {
        auto r = std::make_unique<doc_relay>();
        r->nickname = "relay" + std::to_string(i);
        r->address = "127.0.0.1";
        r->or_port = (uint16_t)(20000 + i);
        r->published = t0 - 3600;
        // sign_relay() assigns by index, so the three slots must exist, and the relay must be in
        // its vector, before it is called below.
        descriptors.emplace_back();
        extrainfos.emplace_back();
        microdescs.emplace_back();
        /* Every relay can be a guard and every other one an exit. */
        flags.push_back(i % 2 ? "Fast Guard Running Stable Valid"
                              : "Exit Fast Guard Running Stable Valid");
        relays.push_back(std::move(r));
        sign_relay((size_t)i);
    }
}

// Works from the inside out: the extra-info document comes first because its digest goes into the
// router descriptor, whose signature then covers that line. The old texts are replaced in place,
// while flags[i] and any consensus text built earlier stay as they were.
void test_network::sign_relay(size_t i)
{
    const doc_relay &r = *relays[i];
    const std::string ei = doc_extrainfo(r, false);
    char ei_digest[DIGEST_LEN];
    EXPECT_EQ(0, router_get_extrainfo_hash(ei.data(), ei.size(), ei_digest));
    std::vector<std::string> lines = doc_router_lines(r, false);
    // The line goes in second place because a router descriptor has to open with its "router"
    // line, and it goes in before signing so that the signature covers it.
    lines.insert(lines.begin() + 1, "extra-info-digest " + hex_of(ei_digest, DIGEST_LEN) + "\n");
    descriptors[i] = doc_sign_router(r, lines, false);
    extrainfos[i] = ei;
    microdescs[i] = doc_microdesc(r);
}

test_network::~test_network() = default;

void test_network::register_authorities() const
{
    for (const auto &a : auths) {
        char relay_id[DIGEST_LEN];
        // The signing key's digest serves as the relay identity, since a doc_authority is used
        // here without a relay key; the v3 identity is passed on its own.
        memcpy(relay_id, a->signing_key_digest, DIGEST_LEN);
        dir_server_t *ds =
            trusted_dir_server_new(a->nickname.c_str(), a->address.c_str(), a->dir_port, a->or_port,
                                   nullptr, relay_id, a->identity_digest, V3_DIRINFO, 1.0);
        ASSERT_NE(nullptr, ds);
        dir_server_add(ds);
    }
}

std::string test_network::certs() const
{
    std::string out;
    for (const auto &a : auths)
        out += a->cert;
    return out;
}

doc_ns_header test_network::header(consensus_flavor_t flavor, time_t shift) const
{
    // With the default t0 and no shift, valid-after is 1700000000, fresh-until 1700003600 and
    // valid-until 1700010800. A shift moves all of them together, which gives an older or newer
    // consensus with the same spans.
    doc_ns_header h;
    h.flavor = flavor;
    h.published = t0 + shift;
    h.valid_after = t0 + shift;
    h.fresh_until = t0 + shift + 3600;
    h.valid_until = t0 + shift + 3 * 3600;
    h.client_versions = "1.0.0-alpha-dev";
    h.server_versions = "1.0.0-alpha-dev";
    return h;
}

std::vector<doc_entry> test_network::entries(consensus_flavor_t flavor) const
{
    std::vector<doc_entry> out;
    for (size_t i = 0; i < relays.size(); ++i) {
        doc_entry e = doc_entry_for(*relays[i], descriptors[i]);
        e.flags = flags[i];
        // The entry was made from the router descriptor; a microdesc consensus names the
        // microdescriptor instead, so the digest is overwritten with its 32-byte one.
        if (flavor == FLAV_MICRODESC) {
            const std::string d = doc_microdesc_digest(microdescs[i]);
            memcpy(e.descriptor_digest, d.data(), DIGEST256_LEN);
        }
        out.push_back(e);
    }
    return out;
}

std::string test_network::consensus_over(const doc_ns_header &h, std::vector<doc_entry> es,
                                         const std::vector<int> &signers) const
{
    // Each index in signers must be below auths.size(). With three authorities, signers {0, 2}
    // gives three listed voters and two signatures, while an empty list gives three signatures.
    // The text comes back unsigned just when the network has no authorities at all.
    std::vector<const doc_authority *> voters, signing;
    for (const auto &a : auths)
        voters.push_back(a.get());
    if (signers.empty()) {
        signing = voters;
    } else {
        for (int i : signers)
            signing.push_back(auths[(size_t)i].get());
    }
    // The entries were taken by value, so sorting them here leaves the caller's vector in its own
    // order.
    doc_sort_entries(es);
    /* Every authority is listed as a voter; only the chosen ones sign. */
    std::string text = doc_consensus_unsigned(voters, h, es);
    if (signing.empty())
        return text;
    return doc_finish_consensus(signing, text);
}

std::string test_network::consensus(consensus_flavor_t flavor, const std::vector<int> &signers,
                                    time_t shift) const
{
    return consensus_over(header(flavor, shift), entries(flavor), signers);
}

static std::string concat(const std::vector<std::string> &v)
{
    std::string out;
    for (const auto &s : v)
        out += s;
    return out;
}

std::string test_network::all_descriptors() const
{
    return concat(descriptors);
}

std::string test_network::all_extrainfos() const
{
    return concat(extrainfos);
}

std::string test_network::all_microdescs() const
{
    return concat(microdescs);
}

test_data_dir::test_data_dir()
{
    // mkdtemp() writes the chosen name over the six X's, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/mox_test_data_XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(dir));
    path = dir;
}

test_data_dir::~test_data_dir()
{
    /* Tests make folders of their own in here (a key folder, a journal's "sub"). */
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing; an
    // exception leaving a destructor would end the process.
    std::filesystem::remove_all(path, ec);
}

std::string test_data_dir::file(const std::string &name) const
{
    return path + "/" + name;
}

void test_network_forget_everything(void)
{
    routerlist_free_all();
    networkstatus_free_all();
    nodelist_free_all();
    microdesc_free_all();
}

test_network *DirTest::net = nullptr;
int DirTest::n_auth = 3;
int DirTest::n_relays = 6;

void DirTest::SetUpTestSuite()
{
    ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr));
    install_test_options_once();
    // The sizes are read only when a network is made, so changing them later in a suite has no
    // effect on the one in use.
    if (!net)
        net = new test_network(n_auth, n_relays);
}

void DirTest::TearDownTestSuite()
{
    delete net;
    net = nullptr;
}

void DirTest::SetUp()
{
    dir = std::make_unique<test_data_dir>();
    ASSERT_NO_FATAL_FAILURE(install_test_options(dir->path.c_str()));
    get_options_mutable()->UseMicrodescriptors = 0;
    // Ten minutes past valid-after falls within the consensus's fresh hour: 1700000600 for the
    // default t0, against a fresh-until of 1700003600.
    update_approx_time(net->t0 + 600);
    /* What the download logic asks for is recorded; no connection is opened. */
    directory_set_launch_for_testing(0);
    /* Only this network's authorities, not the built-in ones. */
    clear_dir_servers();
    net->register_authorities();
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(net->certs().c_str(), CERT_SOURCE_BY_ID, 1));
}

void DirTest::TearDown()
{
    // The stores are emptied while the data directory still exists; its files go last, with
    // dir.reset().
    test_network_forget_everything();
    directory_set_launch_for_testing(1);
    dir.reset();
}

void DirTest::install_consensus(consensus_flavor_t flavor)
{
    const std::string c = net->consensus(flavor);
    ASSERT_EQ(0, networkstatus_set_current_consensus(c.c_str(),
                                                     flavor == FLAV_NS ? "ns" : "microdesc", 0));
}

int DirTest::download_descriptors(const std::string &text)
{
    // The annotation time is the default t0, 1700000000, written out in UTC. It is fixed text and
    // does not follow a network made with another t0.
    return router_load_routers_from_string(text.c_str(), nullptr, SAVED_NOWHERE, nullptr, 0,
                                           "@downloaded-at 2023-11-14 22:13:20\n"
                                           "@source \"127.0.0.1\"\n");
}

void DirTest::restart()
{
    // The order matters: the authorities must be known before their certificates are read, the
    // certificates are needed to check the consensus signatures, and the router list is loaded
    // once there is a consensus to hold it against. The options and the data directory stay as
    // they are.
    test_network_forget_everything();
    net->register_authorities();
    ASSERT_EQ(0, trusted_dirs_reload_certs());
    ASSERT_EQ(0, router_reload_consensus_networkstatus());
    ASSERT_EQ(0, router_reload_router_list());
}

std::string test_network::hsdir_consensus() const
{
    std::vector<doc_entry> es = entries(FLAV_NS);
    doc_sort_entries(es);
    // These are copies, so the network's own flags do not change; an even-numbered relay ends up
    // with "Exit Fast Guard Running Stable Valid HSDir".
    for (doc_entry &e : es)
        e.flags += " HSDir";
    return consensus_over(header(FLAV_NS), es, {});
}
