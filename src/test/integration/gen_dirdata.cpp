/* Writes the directory a restarted client would find in its data directory: "cached-certs",
 * "cached-consensus" (full flavor, valid from half an hour ago), "cached-descriptors" with half
 * of the relays' descriptors and its journal "cached-descriptors.new" with the other half; and
 * prints the DirAuthority lines that name the authorities. Everything is at 127.0.0.1.
 * Usage: mox-test-dirdata DATADIR [N_RELAYS] */
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/crypto/crypto.h"
#include "common/files.h"
#include "support/test_network.h"

static bool write_file(const std::string &path, const std::string &text)
{
    if (write_bytes_to_file(path.c_str(), text.data(), text.size(), 1) < 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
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
    const int n_relays = argc > 2 ? atoi(argv[2]) : 8;
    const time_t now = time(nullptr);
    test_network net(3, n_relays, now - 1800);

    const std::string annotations = "@downloaded-at 2023-11-14 22:13:20\n@source \"127.0.0.1\"\n";
    std::string store, journal;
    for (size_t i = 0; i < net.descriptors.size(); ++i)
        (i % 2 ? journal : store) += annotations + net.descriptors[i];
    if (!write_file(dir + "/cached-certs", net.certs()) ||
        !write_file(dir + "/cached-consensus", net.consensus(FLAV_NS)) ||
        !write_file(dir + "/cached-descriptors", store) ||
        !write_file(dir + "/cached-descriptors.new", journal))
        return 1;
    for (const auto &a : net.auths)
        printf("DirAuthority %s orport=%d v3ident=%s %s:%d %s\n", a->nickname.c_str(),
               (int)a->or_port, a->hex_id().c_str(), a->address.c_str(), (int)a->dir_port,
               a->hex_sk().c_str());
    return 0;
}
