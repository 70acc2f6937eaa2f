/* The consensus computation as a program, for the reference-model comparison and for reading
 * by eye:
 *   mox-print-consensus VOTEDIR TOTAL_AUTHORITIES FLAVOR OUTFILE   writes to OUTFILE the
 *       consensus of flavor ("ns" or "microdesc") computed from every VOTEDIR/vote-*.txt and
 *       signed with VOTEDIR/signer-*.pem, up to and without its first "directory-signature ";
 *   mox-print-consensus --write-votes VOTEDIR   writes the golden set of votes (new keys each
 *       time: the committed set is the one that counts).
 * Not part of the daemon. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/directory/dirvote_consensus.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "support/doc_writer.h"
#include "support/test_options.h"

namespace
{

constexpr int N_GOLDEN_VOTES = 5;
constexpr const char *ALL_METHODS = "13 14 15 16 17 18 19 20 22";
constexpr const char *MD_METHODS = "13,14,15,16,17,18,19,20,22";

/* A relay of the golden network, as the votes see it. */
struct golden_relay {
    std::string nickname;
    char identity[DIGEST_LEN];
};

golden_relay make_relay(const std::string &nickname)
{
    golden_relay r;
    r.nickname = nickname;
    (void)crypto_digest(r.identity, nickname.data(), nickname.size());
    return r;
}

std::string b64_256(const std::string &seed)
{
    char d[DIGEST256_LEN], b64[BASE64_DIGEST256_LEN + 1];
    (void)crypto_digest256(d, seed.data(), seed.size(), DIGEST_SHA256);
    digest256_to_base64(b64, d);
    return b64;
}

/* One vote's opinion of a relay. */
struct opinion {
    int vote;
    std::string flags;
    std::string w;
    std::string p = "reject 1-65535";
    std::string version = "Mox 1.0.0";
    std::string desc_seed = "d1";        /* the descriptor digest is made from it */
    time_t published = 1700000000 - 600; /* the description's time */
    std::string address = "198.51.100.1";
    uint16_t or_port = 9001, dir_port = 0;
    std::string ipv6;    /* the "a" line's address and port, or empty */
    std::string ed_seed; /* the ed25519 key is made from it; "none", or empty: no line */
    std::string md_seed = "m1";
};

doc_entry entry_of(const golden_relay &r, const opinion &o)
{
    doc_entry e;
    e.nickname = r.nickname;
    memcpy(e.identity, r.identity, DIGEST_LEN);
    const std::string ds = r.nickname + o.desc_seed;
    (void)crypto_digest(e.descriptor_digest, ds.data(), ds.size());
    e.published = o.published;
    e.address = o.address;
    e.or_port = o.or_port;
    e.dir_port = o.dir_port;
    e.flags = o.flags;
    e.version = o.version;
    e.w = o.w;
    e.p = o.p;
    if (!o.ipv6.empty())
        e.extra_lines.push_back("a " + o.ipv6 + "\n");
    if (o.ed_seed == "none")
        e.extra_lines.push_back("id ed25519 none\n");
    else if (!o.ed_seed.empty())
        e.extra_lines.push_back("id ed25519 " + b64_256(r.nickname + o.ed_seed) + "\n");
    if (!o.md_seed.empty())
        e.extra_lines.push_back(std::string("m ") + MD_METHODS +
                                " sha256=" + b64_256(r.nickname + o.md_seed) + "\n");
    return e;
}

/* Opinions of votes 0..4 that share everything but the vote number. */
std::vector<opinion> in_votes(const std::vector<int> &votes, const opinion &base)
{
    std::vector<opinion> out;
    for (int v : votes) {
        opinion o = base;
        o.vote = v;
        out.push_back(o);
    }
    return out;
}

opinion base_opinion(const std::string &flags, const std::string &w)
{
    opinion o;
    o.flags = flags;
    o.w = w;
    return o;
}

/* Each vote's "w" line, in vote order. */
void set_weights(std::vector<opinion> &ops, const std::vector<std::string> &w)
{
    for (size_t i = 0; i < ops.size() && i < w.size(); ++i)
        ops[i].w = w[i];
}

const std::string EXIT_ACCEPT = "accept 80,443";

/* Every relay and what each vote says of it: flags, versions, bandwidths with and without
 * Measured, exit policies, IPv6 "a" lines, ed25519 ids, guard fractions, descriptions that
 * disagree, and relays listed by too few votes or too rarely Running. */
std::vector<std::pair<golden_relay, std::vector<opinion>>> golden_relays()
{
    std::vector<std::pair<golden_relay, std::vector<opinion>>> out;
    auto add = [&](const std::string &nick, std::vector<opinion> ops) {
        out.emplace_back(make_relay(nick), std::move(ops));
    };
    const std::vector<int> all = {0, 1, 2, 3, 4};

    /* A guard and exit measured by three votes, with an agreed ed25519 key and IPv6. */
    {
        opinion o;
        o.flags = "Exit Fast Guard Running Stable V2Dir Valid";
        o.p = EXIT_ACCEPT;
        o.ed_seed = "k";
        o.ipv6 = "[2001:db8::1]:9001";
        auto ops = in_votes(all, o);
        const int measured[] = {1200, 900, 1500};
        for (int i = 0; i < 3; ++i)
            ops[(size_t)i].w = "Bandwidth=5000 Measured=" + std::to_string(measured[i]);
        ops[3].w = "Bandwidth=5000";
        ops[4].w = "Bandwidth=4000";
        ops[4].ipv6 = "[2001:db8::2]:9001"; /* a minority address */
        add("alpha", ops);
    }
    /* An exit whose votes disagree on its summary and on its version. */
    {
        opinion o;
        o.flags = "Exit Fast Running Valid";
        o.p = EXIT_ACCEPT;
        auto ops = in_votes({0, 1, 2, 3}, o);
        set_weights(ops, {"Bandwidth=800 Measured=3000", "Bandwidth=800 Measured=3100",
                          "Bandwidth=800 Measured=2900", "Bandwidth=800"});
        ops[2].p = "accept 80";
        ops[1].version = "Mox 1.0.1";
        ops[2].version = "Mox 1.0.1";
        ops[3].version = "Mox 0.9.9-alpha";
        add("bravo", ops);
    }
    /* A guard with guard fractions in three votes. */
    {
        opinion o;
        o.flags = "Fast Guard HSDir Running Stable V2Dir Valid";
        o.dir_port = 9030;
        auto ops = in_votes(all, o);
        set_weights(ops, {"Bandwidth=3000 Measured=5000 GuardFraction=90",
                          "Bandwidth=3000 Measured=6200 GuardFraction=100",
                          "Bandwidth=3000 Measured=6000 GuardFraction=95",
                          "Bandwidth=3000 GuardFraction=80", "Bandwidth=3000"});
        add("charlie", ops);
    }
    /* Unmeasured middles: the cap applies. */
    for (const char *nick : {"delta", "echo"}) {
        opinion o;
        o.flags = "Fast Running Valid";
        auto ops = in_votes(all, o);
        for (size_t i = 0; i < 5; ++i)
            ops[i].w = "Bandwidth=" + std::to_string(400 + 100 * (int)i);
        ops[4].flags = "Running Valid";
        add(nick, ops);
    }
    /* A middle measured by two votes only: the advertised values decide. */
    {
        opinion o;
        o.flags = "Fast Running Stable Valid";
        auto ops = in_votes(all, o);
        set_weights(ops, {"Bandwidth=15 Measured=900", "Bandwidth=10 Measured=800",
                          "Bandwidth=12", "Bandwidth=18", "Bandwidth=11"});
        add("foxtrot", ops);
    }
    /* Listed by two votes of five: left out. */
    {
        opinion o = base_opinion("Fast Running Valid", "Bandwidth=100 Measured=100");
        add("golf", in_votes({1, 3}, o));
    }
    /* Listed by three, Running in only one of them. */
    {
        opinion o = base_opinion("Fast Valid", "Bandwidth=100");
        auto ops = in_votes({0, 2, 4}, o);
        ops[1].flags = "Fast Running Valid";
        add("hotel", ops);
    }
    /* Two descriptions, two votes each: the later one wins; the fifth vote has a third one. */
    {
        opinion o = base_opinion("Fast Running Valid", "Bandwidth=300");
        auto ops = in_votes(all, o);
        ops[2].desc_seed = ops[3].desc_seed = "d2";
        ops[2].published = ops[3].published = 1700000000 - 300;
        ops[2].address = ops[3].address = "198.51.100.8";
        ops[2].md_seed = ops[3].md_seed = "m2";
        ops[4].desc_seed = "d3";
        ops[4].published = 1700000000 - 60;
        add("india", ops);
    }
    /* An ed25519 key named by two votes, another by one, none by one: no consensus on it. */
    {
        opinion o = base_opinion("Fast Running Valid", "Bandwidth=250");
        auto ops = in_votes({0, 1, 2, 3}, o);
        ops[0].ed_seed = ops[1].ed_seed = "k";
        ops[2].ed_seed = "l";
        ops[3].ed_seed = "none";
        add("juliet", ops);
    }
    /* Three votes agree on an ed25519 key, one has none. */
    {
        opinion o = base_opinion("Fast Running Valid", "Bandwidth=260");
        o.ed_seed = "k";
        auto ops = in_votes({0, 1, 3, 4}, o);
        ops[3].ed_seed = "";
        add("kilo", ops);
    }
    /* A bad exit by three of the four votes that know the flag. */
    {
        opinion o = base_opinion("BadExit Exit Fast Running Valid", "Bandwidth=2000");
        o.p = "accept 1-65535";
        auto ops = in_votes(all, o);
        ops[3].flags = ops[4].flags = "Exit Fast Running Valid";
        add("lima", ops);
    }
    /* No microdescriptor in any vote: only the full flavor lists it. */
    {
        opinion o = base_opinion("Fast Running Valid", "Bandwidth=90");
        o.md_seed = "";
        add("mike", in_votes(all, o));
    }
    /* An authority with IPv6 that most votes do not list. */
    {
        opinion o = base_opinion("Authority Fast Running V2Dir Valid", "Bandwidth=60");
        o.dir_port = 80;
        auto ops = in_votes(all, o);
        ops[0].ipv6 = ops[1].ipv6 = "[2001:db8::40]:443";
        ops[2].ipv6 = "[2001:db8::41]:443";
        ops[3].version = "";
        add("november", ops);
    }
    /* A relay with no bandwidth line at all. */
    {
        opinion o = base_opinion("Running Valid", "");
        add("oscar", in_votes({0, 1, 2}, o));
    }
    return out;
}

/* The header of vote k: mostly shared, with a few differences the medians must absorb. */
doc_ns_header golden_header(int k)
{
    doc_ns_header h;
    h.published = 1700000000 - 120;
    h.valid_after = 1700000000;
    h.fresh_until = 1700000000 + 3600;
    h.valid_until = 1700000000 + 3 * 3600;
    h.consensus_methods = ALL_METHODS;
    h.known_flags = "Authority BadExit Exit Fast Guard HSDir Running Stable V2Dir Valid";
    if (k == 4) {
        h.known_flags = "Authority Exit Fast Guard HSDir Running Stable V2Dir Valid";
        h.valid_after += 3600;
        h.fresh_until += 3600;
        h.valid_until += 3600;
        h.consensus_methods = "13 14 15 16 17 18 19 20";
        h.vote_seconds = 200;
    }
    const char *params[] = {"bwweightscale=10000 circwindow=900 maxunmeasuredbw=50",
                            "circwindow=1000 maxunmeasuredbw=30 onlytwo=5",
                            "circwindow=800 maxunmeasuredbw=40 onlytwo=7",
                            "bwweightscale=10000 circwindow=1000 three=-3",
                            "circwindow=600 three=2 zeta=1"};
    h.params = params[k];
    const char *clients[] = {"1.0.0,0.9.9", "1.0.0,1.0.1", "0.9.9,1.0.0", "1.0.1", ""};
    h.client_versions = clients[k];
    h.server_versions = k == 2 ? "" : "0.9.9,1.0.0,1.0.1";
    const std::string pkg = "package mox 1.0 https://example.invalid/mox-1.0.tar.gz ";
    if (k < 3)
        h.extra_header_lines.push_back(pkg + "sha256=aaa\n");
    else if (k == 3)
        h.extra_header_lines.push_back(pkg + "sha256=bbb\n");
    if (k != 1)
        h.extra_header_lines.push_back(
            "package other 2 https://example.invalid/other sha256=ccc\n");
    return h;
}

int write_votes(const char *dir)
{
    const auto relays = golden_relays();
    for (int k = 0; k < N_GOLDEN_VOTES; ++k) {
        doc_authority a;
        a.nickname = "golden" + std::to_string(k);
        std::vector<doc_entry> entries;
        for (const auto &[relay, ops] : relays) {
            for (const opinion &o : ops) {
                if (o.vote == k)
                    entries.push_back(entry_of(relay, o));
            }
        }
        doc_sort_entries(entries);
        const std::string text = doc_vote(a, golden_header(k), entries);
        const std::string path = std::string(dir) + "/vote-" + std::to_string(k) + ".txt";
        if (write_str_to_file(path.c_str(), text.c_str(), 0) < 0) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        /* The consensus is parsed back, so its signer must be one of the voters. */
        if (k == 0 && (crypto_pk_write_private_key_to_filename(
                           a.identity, (std::string(dir) + "/signer-identity.pem").c_str()) < 0 ||
                       crypto_pk_write_private_key_to_filename(
                           a.signing, (std::string(dir) + "/signer-signing.pem").c_str()) < 0)) {
            fprintf(stderr, "cannot write the signer's keys\n");
            return 1;
        }
    }
    return 0;
}

std::vector<std::string> vote_files(const char *dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir);
    if (!d)
        return out;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("vote-", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".txt") == 0)
            out.push_back(std::string(dir) + "/" + name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

int print_consensus(const char *dir, int total, consensus_flavor_t flavor, const char *out)
{
    smartlist_t *votes = smartlist_new();
    int rv = 0;
    for (const std::string &path : vote_files(dir)) {
        char *text = read_file_to_str(path.c_str(), 0, nullptr);
        networkstatus_t *v =
            text ? networkstatus_parse_vote_from_string(text, nullptr, NS_TYPE_VOTE) : nullptr;
        mox_free(text);
        if (!v) {
            fprintf(stderr, "cannot read the vote %s\n", path.c_str());
            rv = 1;
            break;
        }
        smartlist_add(votes, v);
    }
    if (rv == 0) {
        crypto_pk_t *identity = crypto_pk_new(), *signing = crypto_pk_new();
        char *c = nullptr;
        if (crypto_pk_read_private_key_from_filename(
                identity, (std::string(dir) + "/signer-identity.pem").c_str()) == 0 &&
            crypto_pk_read_private_key_from_filename(
                signing, (std::string(dir) + "/signer-signing.pem").c_str()) == 0)
            c = networkstatus_compute_consensus(votes, total, identity, signing, nullptr, nullptr,
                                                flavor);
        crypto_pk_free(identity);
        crypto_pk_free(signing);
        if (c) {
            /* The logs go to the standard output. */
            const char *end = strstr(c, "directory-signature ");
            const std::string body(c, end ? (size_t)(end - c) : strlen(c));
            mox_free(c);
            if (write_str_to_file(out, body.c_str(), 0) < 0) {
                fprintf(stderr, "cannot write %s\n", out);
                rv = 1;
            }
        } else {
            fprintf(stderr, "no consensus\n");
            rv = 1;
        }
    }
    SMARTLIST_FOREACH(votes, networkstatus_t *, v, networkstatus_vote_free(v));
    smartlist_free(votes);
    return rv;
}

} // namespace

int main(int argc, char **argv)
{
    install_test_options_once();
    if (argc == 3 && !strcmp(argv[1], "--write-votes"))
        return write_votes(argv[2]);
    if (argc == 5 && (!strcmp(argv[3], "ns") || !strcmp(argv[3], "microdesc")))
        return print_consensus(argv[1], atoi(argv[2]),
                               !strcmp(argv[3], "ns") ? FLAV_NS : FLAV_MICRODESC, argv[4]);
    fprintf(stderr, "usage: %s VOTEDIR TOTAL_AUTHORITIES ns|microdesc OUTFILE\n"
                    "       %s --write-votes VOTEDIR\n",
            argv[0], argv[0]);
    return 2;
}
