/* Writes the directory a restarted client would find in its data directory: "cached-certs",
 * "cached-consensus" (full flavor, valid from half an hour ago), "cached-descriptors" with half
 * of the relays' descriptors and its journal "cached-descriptors.new" with the other half,
 * "cached-microdesc-consensus" and "cached-microdescs" with every relay's microdescriptor; and
 * prints the DirAuthority lines that name the authorities. Everything is at 127.0.0.1.
 * With RELAY arguments ("ADDRESS:ORPORT:RELAY_DATADIR", one per relay, instead of N_RELAYS) the
 * relays are the ones given: their identity and onion keys are written into each relay's
 * "keys" directory, so that real relay processes can be started on them.
 * "--exit-policy=INDEX:RULES" (RULES comma-separated, as "accept 127.0.0.1:8080,reject *:*")
 * makes relay INDEX the network's only exit: its descriptor carries those rules and the Exit
 * flag, and every other relay's descriptor rejects everything.
 * "--dir-ports=PORT,PORT,..." gives the first relays those DirPorts (in their descriptors, and
 * in the consensus with the V2Dir flag), and moves authority k onto relay k: the DirAuthority
 * lines then name relay k's address, ORPort, DirPort and identity, so that a client that knows
 * nothing but those lines bootstraps from real relay processes serving this directory.
 * Usage: mox-test-dirdata DATADIR [--exit-policy=INDEX:RULES] [--dir-ports=PORTS]
 *        [N_RELAYS | RELAY...] */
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
#include "tools/authkeys.h"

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

/* The exit policy lines of RULES, each with its line feed. */
static std::vector<std::string> policy_lines(const std::string &rules)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= rules.size()) {
        size_t comma = rules.find(',', start);
        if (comma == std::string::npos)
            comma = rules.size();
        if (comma > start)
            lines.push_back(rules.substr(start, comma - start) + "\n");
        start = comma + 1;
    }
    return lines;
}

/* Gives relay `exit` the rules and the Exit flag, and takes exiting away from the others. */
static bool make_only_exit(test_network &net, const std::string &arg)
{
    const size_t colon = arg.find(':');
    const size_t exit = colon == std::string::npos ? net.relays.size()
                                                   : (size_t)atoi(arg.substr(0, colon).c_str());
    if (exit >= net.relays.size() || colon == std::string::npos || colon + 1 == arg.size()) {
        fprintf(stderr, "bad --exit-policy=%s: want INDEX:RULES with a relay's index\n",
                arg.c_str());
        return false;
    }
    for (size_t i = 0; i < net.relays.size(); ++i) {
        net.relays[i]->exit_policy =
            i == exit ? policy_lines(arg.substr(colon + 1)) : policy_lines("reject *:*");
        net.flags[i] = i == exit ? "Exit Fast Guard Running Stable Valid"
                                 : "Fast Guard Running Stable Valid";
        net.sign_relay(i);
    }
    return true;
}

/* The numbers of a comma-separated list, or an empty list after a complaint. */
static std::vector<uint16_t> port_list(const std::string &arg)
{
    std::vector<uint16_t> ports;
    for (const std::string &item : policy_lines(arg)) {
        const int p = atoi(item.c_str());
        if (p <= 0 || p > 65535) {
            fprintf(stderr, "bad port %s in --dir-ports\n", item.c_str());
            return {};
        }
        ports.push_back((uint16_t)p);
    }
    return ports;
}

/* Gives the first relays their DirPorts and puts authority k where relay k serves; the relay
 * identities that the DirAuthority lines name go into auth_ids. */
static bool serve_from_relays(test_network &net, const std::string &arg,
                              std::vector<std::string> &auth_ids)
{
    const std::vector<uint16_t> ports = port_list(arg);
    if (ports.empty() || ports.size() > net.relays.size()) {
        fprintf(stderr, "bad --dir-ports=%s: want one port per relay at most\n", arg.c_str());
        return false;
    }
    for (size_t i = 0; i < ports.size(); ++i) {
        doc_relay &r = *net.relays[i];
        r.dir_port = ports[i];
        net.flags[i] += " V2Dir";
        net.sign_relay(i);
        if (i >= net.auths.size())
            continue;
        doc_authority &a = *net.auths[i];
        a.address = r.address;
        a.or_port = r.or_port;
        a.dir_port = r.dir_port;
        const std::string addr = a.address + ":" + std::to_string(a.dir_port);
        char *cert = authkeys_make_certificate(a.identity, a.signing, 1690000000, 1800000000,
                                               addr.c_str());
        if (!cert)
            return false;
        a.cert = cert;
        mox_free(cert);
        auth_ids[i] = r.hex_id();
    }
    return true;
}

static const char exit_policy_option[] = "--exit-policy=";
static const char dir_ports_option[] = "--dir-ports=";

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s DATADIR [--exit-policy=INDEX:RULES] [--dir-ports=PORTS] [N_RELAYS | RELAY...]\n",
                argv[0]);
        return 2;
    }
    if (crypto_global_init(0, nullptr, nullptr) < 0)
        return 1;
    const std::string dir = argv[1];
    std::vector<std::string> relay_specs;
    const char *exit_rules = nullptr, *dir_ports = nullptr, *count = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (!strncmp(argv[i], exit_policy_option, strlen(exit_policy_option)))
            exit_rules = argv[i] + strlen(exit_policy_option);
        else if (!strncmp(argv[i], dir_ports_option, strlen(dir_ports_option)))
            dir_ports = argv[i] + strlen(dir_ports_option);
        else if (strchr(argv[i], ':'))
            relay_specs.push_back(argv[i]);
        else
            count = argv[i];
    }
    const int n_relays = !relay_specs.empty() ? (int)relay_specs.size()
                         : count              ? atoi(count)
                                              : 8;
    const time_t now = time(nullptr);
    test_network net(3, n_relays, now - 1800);
    for (size_t i = 0; i < relay_specs.size(); ++i)
        if (!place_relay(net, i, relay_specs[i]))
            return 1;
    if (exit_rules && !make_only_exit(net, exit_rules))
        return 1;
    std::vector<std::string> auth_ids;
    for (const auto &a : net.auths)
        auth_ids.push_back(a->hex_sk());
    if (dir_ports && !serve_from_relays(net, dir_ports, auth_ids))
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
    for (size_t i = 0; i < net.auths.size(); ++i) {
        const doc_authority &a = *net.auths[i];
        printf("DirAuthority %s orport=%d v3ident=%s %s:%d %s\n", a.nickname.c_str(),
               (int)a.or_port, a.hex_id().c_str(), a.address.c_str(), (int)a.dir_port,
               auth_ids[i].c_str());
    }
    return 0;
}
