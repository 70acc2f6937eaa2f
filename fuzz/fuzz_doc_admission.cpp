/* The admission of downloaded directory documents on a prepared network: three authorities
 * registered as trusted directory servers with their certificates loaded, and consensuses of
 * both flavors over four relays installed (fuzz/data/doc_admission, written by mox-fuzz-seeds),
 * at a time when they are live. The first input byte chooses what the rest is handed to, as the
 * directory client hands a download:
 *   0, 1   networkstatus_set_current_consensus, "ns" or "microdesc" (that flavor is not
 *          installed beforehand, so the input is the first one)
 *   2      microdescs_add_to_cache
 *   3      router_load_routers_from_string
 *   4      trusted_dirs_load_certs_from_string, by identity and by identity and signing key
 *   5      router_load_extrainfo_from_string
 * Bit 3 of the first byte makes the process a directory cache (a bridge relay), which keeps both
 * flavors; otherwise it is a client, which keeps only the microdescriptor flavor it uses.
 * Every input starts from the same state: everything is forgotten and the network loaded anew.
 * Directory requests that the admissions call for are only recorded. */
#include "fuzz_doc_setup.h"

#include "common/binascii.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/or_options_st.h"
#include "or/directory/directory.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct authority {
    std::string nickname, address;
    uint16_t dir_port, or_port;
    char relay_id[DIGEST_LEN], v3_id[DIGEST_LEN];
};

struct network {
    time_t t0 = 0;
    std::vector<authority> auths;
    std::string certs, consensus_ns, consensus_md;
};

std::string read_data(const char *name)
{
    const std::string path = std::string(MOX_FUZZ_DATA_DIR) + "/doc_admission/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "fuzz set-up: cannot read %s\n", path.c_str());
        abort();
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void hex_digest(const std::string &hex, char *out)
{
    if (hex.size() != HEX_DIGEST_LEN || base16_decode(out, DIGEST_LEN, hex.data(), hex.size()) != 0)
        abort();
}

const network &the_network()
{
    static network net;
    if (net.t0)
        return net;
    std::istringstream lines(read_data("network"));
    std::string word;
    while (lines >> word) {
        if (word == "t0") {
            long long t;
            lines >> t;
            net.t0 = (time_t)t;
        } else if (word == "authority") {
            authority a;
            std::string relay_id, v3_id;
            lines >> a.nickname >> a.address >> a.dir_port >> a.or_port >> relay_id >> v3_id;
            hex_digest(relay_id, a.relay_id);
            hex_digest(v3_id, a.v3_id);
            net.auths.push_back(a);
        }
    }
    if (!net.t0 || net.auths.empty())
        abort();
    net.certs = read_data("certs");
    net.consensus_ns = read_data("consensus-ns");
    net.consensus_md = read_data("consensus-microdesc");
    return net;
}

/* Forgets everything and loads the network; the consensus of flavor skip (0 "ns", 1
 * "microdesc", else none) is left out, and so is "ns" unless the process caches. */
void load_network(int skip, bool caching)
{
    const network &net = the_network();
    get_options_mutable()->BridgeRelay = caching;
    routerlist_free_all();
    networkstatus_free_all();
    nodelist_free_all();
    microdesc_free_all();
    directory_clear_recorded_requests();
    update_approx_time(net.t0 + 600);
    for (const authority &a : net.auths) {
        dir_server_t *ds =
            trusted_dir_server_new(a.nickname.c_str(), a.address.c_str(), a.dir_port, a.or_port,
                                   nullptr, a.relay_id, a.v3_id, V3_DIRINFO, 1.0);
        if (!ds)
            abort();
        dir_server_add(ds);
    }
    if (trusted_dirs_load_certs_from_string(net.certs.c_str(), CERT_SOURCE_BY_ID, 0) != 0)
        abort();
    if (skip != 0 && caching && networkstatus_set_current_consensus(net.consensus_ns.c_str(), "ns", 0) != 0)
        abort();
    if (skip != 1 &&
        networkstatus_set_current_consensus(net.consensus_md.c_str(), "microdesc", 0) != 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_doc_setup_quiet();
    directory_set_launch_for_testing(0);
    if (!size)
        return 0;
    const int what = data[0] % 6;
    const std::string text = fuzz_doc_text(data + 1, size - 1);
    load_network(what, data[0] & 8);
    switch (what) {
    case 0:
    case 1: {
        const int r = networkstatus_set_current_consensus(text.c_str(), what ? "microdesc" : "ns", 0);
        if (r < -2 || r > 0)
            abort();
        break;
    }
    case 2: {
        smartlist_t *added = microdescs_add_to_cache(get_microdesc_cache(), text.c_str(), nullptr,
                                                     SAVED_NOWHERE, 0, approx_time(), nullptr);
        smartlist_free(added);
        break;
    }
    case 3:
        if (router_load_routers_from_string(text.c_str(), nullptr, SAVED_NOWHERE, nullptr, 0,
                                            nullptr) < 0)
            abort();
        break;
    case 4:
        (void)trusted_dirs_load_certs_from_string(text.c_str(), CERT_SOURCE_BY_ID, 0);
        (void)trusted_dirs_load_certs_from_string(text.c_str(), CERT_SOURCE_BY_ID_AND_SK, 0);
        break;
    default:
        router_load_extrainfo_from_string(text.c_str(), nullptr, SAVED_NOWHERE, nullptr, 0);
        break;
    }
    return 0;
}
