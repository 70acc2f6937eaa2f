/* Writes the fuzz seeds that must be signed to get past their documents' signature checks, and
 * the prepared network that the document-admission target loads: three authorities (their
 * DirAuthority facts and key certificates) and consensuses of both flavors over four relays,
 * valid from a fixed time, with the relays' descriptors, extra-info documents and
 * microdescriptors as admission seeds; and router descriptors with or-address, family,
 * extra-info-digest and accept6 lines. Re-run it (and commit what it writes) when the document
 * formats change: mox-fuzz-seeds FUZZ_DIR (the source tree's fuzz/ folder). */
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/files.h"
#include "common/util_string.h"
#include "or/nodelist/sigcommon.h"
#include "support/test_network.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

bool write_file(const std::string &path, const std::string &text)
{
    if (write_bytes_to_file(path.c_str(), text.data(), text.size(), 1) < 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool make_dir(const std::string &path)
{
    if (check_private_dir(path.c_str(), CPD_CREATE) < 0) {
        fprintf(stderr, "cannot create %s\n", path.c_str());
        return false;
    }
    return true;
}

std::string hex(const char *digest)
{
    char out[HEX_DIGEST_LEN + 1];
    base16_encode(out, sizeof(out), digest, DIGEST_LEN);
    return out;
}

/* The admission inputs: a selector byte (which admission function) and the document. */
bool write_admission(const std::string &fuzz_dir, const test_network &net)
{
    const std::string data = fuzz_dir + "/data/doc_admission";
    const std::string corpus = fuzz_dir + "/corpus/doc_admission";
    if (!make_dir(fuzz_dir + "/data") || !make_dir(data) || !make_dir(corpus))
        return false;
    std::string network = "t0 " + std::to_string((long long)net.t0) + "\n";
    for (const auto &a : net.auths)
        network += "authority " + a->nickname + " " + a->address + " " +
                   std::to_string(a->dir_port) + " " + std::to_string(a->or_port) + " " +
                   hex(a->signing_key_digest) + " " + hex(a->identity_digest) + "\n";
    const std::string ns = net.consensus(FLAV_NS), md = net.consensus(FLAV_MICRODESC);
    if (!write_file(data + "/network", network) || !write_file(data + "/certs", net.certs()) ||
        !write_file(data + "/consensus-ns", ns) || !write_file(data + "/consensus-microdesc", md))
        return false;
    const std::pair<const char *, std::string> seeds[] = {
        {"consensus_ns", std::string(1, '\0') + ns},
        {"consensus_microdesc", std::string(1, '\1') + md},
        {"microdescs", std::string(1, '\2') + net.all_microdescs()},
        {"descriptors", std::string(1, '\3') + net.all_descriptors()},
        {"certs", std::string(1, '\4') + net.certs()},
        {"extrainfos", std::string(1, '\5') + net.all_extrainfos()},
        {"consensus_ns_old", std::string(1, '\0') + net.consensus(FLAV_NS, {}, -86400)},
        {"consensus_one_signer", std::string(1, '\0') + net.consensus(FLAV_NS, {0})},
    };
    /* Each also as a directory cache reads it (bit 3 of the selector). */
    for (const auto &[name, text] : seeds) {
        std::string cached = text;
        cached[0] = (char)(cached[0] | 8);
        if (!write_file(corpus + "/" + name, text) ||
            !write_file(corpus + "/" + name + "_cache", cached))
            return false;
    }
    return true;
}

/* Relay 0's descriptor with extra lines after the router line, signed. */
std::string descriptor_with(const test_network &net, const std::vector<std::string> &extra,
                            bool with_ed)
{
    const doc_relay &r = *net.relays[0];
    std::vector<std::string> lines = doc_router_lines(r, with_ed);
    lines.insert(lines.begin() + 1, extra.begin(), extra.end());
    return doc_sign_router(r, lines, with_ed);
}

bool write_descriptors(const std::string &fuzz_dir, const test_network &net)
{
    const std::string corpus = fuzz_dir + "/corpus/routerdesc";
    char ei_digest[DIGEST_LEN];
    if (router_get_extrainfo_hash(net.extrainfos[0].data(), net.extrainfos[0].size(),
                                  ei_digest) < 0)
        return false;
    const std::string ei_line = "extra-info-digest " + hex(ei_digest) + "\n";
    const std::string family =
        "family $" + hex(net.relays[1]->identity_digest) + " relay2 $" +
        hex(net.relays[2]->identity_digest) + "=relay2 $" + hex(net.relays[3]->identity_digest) +
        "~relay3\n";
    const std::string or_address = "or-address [2001:db8::10]:9001\n";
    const std::string or_address4 = "or-address 192.0.2.11:9002\n";
    const std::string accept6 = "accept6 [2001:db8::]/32:80-443\n";
    const std::pair<const char *, std::string> seeds[] = {
        {"signed_or_address", descriptor_with(net, {or_address, or_address4}, false)},
        {"signed_family", descriptor_with(net, {family}, false)},
        {"signed_extra_info_digest", descriptor_with(net, {ei_line}, true)},
        {"signed_accept6", descriptor_with(net, {accept6}, false)},
        {"signed_all_lines", descriptor_with(net, {or_address, ei_line, family}, true)},
        {"signed_list", net.all_descriptors() + net.all_extrainfos()},
    };
    for (const auto &[name, text] : seeds)
        if (!write_file(corpus + "/" + name, text))
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FUZZ_DIR\n", argv[0]);
        return 2;
    }
    if (crypto_global_init(0, nullptr, nullptr) < 0)
        return 1;
    test_network net(3, 4);
    const std::string dir = argv[1];
    return write_admission(dir, net) && write_descriptors(dir, net) ? 0 : 1;
}
