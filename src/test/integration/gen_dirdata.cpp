/* Writes the directory a restarted client would find in its data directory: "cached-certs",
 * "cached-consensus" (full flavor, valid from half an hour ago), "cached-descriptors" with half
 * of the relays' descriptors and its journal "cached-descriptors.new" with the other half,
 * "cached-microdesc-consensus" and "cached-microdescs" with every relay's microdescriptor; and
 * prints the DirAuthority lines that name the authorities. Everything is at 127.0.0.1.
 * With RELAY arguments ("ADDRESS:ORPORT:RELAY_DATADIR", one per relay, instead of N_RELAYS) the
 * relays are the ones given: their identity and onion keys are written into each relay's
 * "keys" directory, so that real relay processes can be started on them.
 * Usage: mox-test-dirdata DATADIR [N_RELAYS | RELAY...] */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "or/circuit/circuit_st.h"
#include "support/test_network.h"

static bool write_file(const std::string &path, const std::string &text)
{
    if (write_bytes_to_file(path.c_str(), text.data(), text.size(), 1) < 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

/* Moves relay i to the spec's address and port and hands its keys to the relay's directory. */
static bool place_relay(test_network &net, size_t i, const std::string &spec)
{
    const size_t c1 = spec.find(':');
    const size_t c2 = spec.find(':', c1 + 1);
    if (c1 == std::string::npos || c2 == std::string::npos) {
        fprintf(stderr, "bad relay %s: want ADDRESS:ORPORT:DATADIR\n", spec.c_str());
        return false;
    }
    doc_relay &r = *net.relays[i];
    r.address = spec.substr(0, c1);
    r.or_port = (uint16_t)atoi(spec.substr(c1 + 1, c2 - c1 - 1).c_str());
    net.sign_relay(i);
    const std::string keys = spec.substr(c2 + 1) + "/keys";
    if (check_private_dir(spec.substr(c2 + 1).c_str(), CPD_CREATE) < 0 ||
        check_private_dir(keys.c_str(), CPD_CREATE) < 0 ||
        crypto_pk_write_private_key_to_filename(r.identity, (keys + "/secret_id_key").c_str()) <
            0 ||
        crypto_pk_write_private_key_to_filename(r.onion, (keys + "/secret_onion_key").c_str()) <
            0 ||
        curve25519_keypair_write_to_file(&r.nmox_onion, (keys + "/secret_onion_key_nmox").c_str(),
                                         "onion") < 0) {
        fprintf(stderr, "cannot write the keys of %s\n", spec.c_str());
        return false;
    }
    return true;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s DATADIR [N_RELAYS]\n", argv[0]);
        return 2;
    }
    if (crypto_global_init(0, nullptr, nullptr) < 0)
        return 1;
    const std::string dir = argv[1];
    std::vector<std::string> relay_specs;
    for (int i = 2; i < argc; ++i)
        if (strchr(argv[i], ':'))
            relay_specs.push_back(argv[i]);
    const int n_relays = !relay_specs.empty() ? (int)relay_specs.size()
                         : argc > 2           ? atoi(argv[2])
                                              : 8;
    const time_t now = time(nullptr);
    test_network net(3, n_relays, now - 1800);
    for (size_t i = 0; i < relay_specs.size(); ++i)
        if (!place_relay(net, i, relay_specs[i]))
            return 1;

    const std::string annotations = "@downloaded-at 2023-11-14 22:13:20\n@source \"127.0.0.1\"\n";
    std::string store, journal;
    for (size_t i = 0; i < net.descriptors.size(); ++i)
        (i % 2 ? journal : store) += annotations + net.descriptors[i];
    /* Without a listing time the cache takes them for old and drops them at load. */
    char listed[32];
    const time_t listed_at = now - 600;
    strftime(listed, sizeof(listed), "%Y-%m-%d %H:%M:%S", gmtime(&listed_at));
    std::string microdescs;
    for (const auto &md : net.microdescs)
        microdescs += std::string("@last-listed ") + listed + "\n" + md;
    if (!write_file(dir + "/cached-certs", net.certs()) ||
        !write_file(dir + "/cached-consensus", net.consensus(FLAV_NS)) ||
        !write_file(dir + "/cached-descriptors", store) ||
        !write_file(dir + "/cached-descriptors.new", journal) ||
        !write_file(dir + "/cached-microdesc-consensus", net.consensus(FLAV_MICRODESC)) ||
        !write_file(dir + "/cached-microdescs", microdescs))
        return 1;
    for (const auto &a : net.auths)
        printf("DirAuthority %s orport=%d v3ident=%s %s:%d %s\n", a->nickname.c_str(),
               (int)a->or_port, a->hex_id().c_str(), a->address.c_str(), (int)a->dir_port,
               a->hex_sk().c_str());
    return 0;
}
