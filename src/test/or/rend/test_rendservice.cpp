#include "or/rend/rendservice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/or_options_st.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendparse.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

/* ---- Port mappings ---- */

struct port_case {
    const char *text;
    const char *sep;
    const char *target; /* "ADDR:PORT" of a good mapping, or null when refused */
    int virtual_port;
    const char *err; /* the error text of a refusal, "" when there is none */
};

const port_case port_cases[] = {
    {"80", " ", "127.0.0.1:80", 80, nullptr},
    {"80 8080", " ", "127.0.0.1:8080", 80, nullptr},
    {"80 192.0.2.1", " ", "192.0.2.1:80", 80, nullptr},
    {"  443   192.0.2.7:8443 ", " ", "192.0.2.7:8443", 443, nullptr},
    {"22,127.0.0.1:2222", ",", "127.0.0.1:2222", 22, nullptr},
    {"65535", " ", "127.0.0.1:65535", 65535, nullptr},
    {"", " ", nullptr, 0, "Bad syntax in hidden service port configuration."},
    {"80 81 82", " ", nullptr, 0, "Bad syntax in hidden service port configuration."},
    {"0", " ", nullptr, 0, "Missing or invalid port \"0\" in hidden service port configuration"},
    {"65536", " ", nullptr, 0,
     "Missing or invalid port \"65536\" in hidden service port configuration"},
    {"http", " ", nullptr, 0,
     "Missing or invalid port \"http\" in hidden service port configuration"},
    {"80 70000", " ", nullptr, 0,
     "Unparseable or out-of-range port \"70000\" in hidden service port configuration."},
    {"80 0", " ", nullptr, 0,
     "Unparseable or out-of-range port \"0\" in hidden service port configuration."},
    {"80 192.0.2.1:99999", " ", nullptr, 0,
     "Unparseable address in hidden service port configuration."},
    {"80 unix:/tmp/sock", " ", nullptr, 0, ""},
};

TEST(RendServicePorts, Table)
{
    install_test_options_once();
    for (const port_case &c : port_cases) {
        char *err = nullptr;
        rend_service_port_config_t *p = rend_service_parse_port_config(c.text, c.sep, &err);
        if (c.target) {
            ASSERT_NE(nullptr, p) << c.text;
            EXPECT_EQ(nullptr, err) << c.text;
            EXPECT_EQ(c.virtual_port, p->virtual_port) << c.text;
            EXPECT_STREQ(c.target, fmt_addrport(&p->real_addr, p->real_port)) << c.text;
            EXPECT_EQ(0u, p->is_unix_addr);
        } else {
            EXPECT_EQ(nullptr, p) << c.text;
            EXPECT_EQ(std::string(c.err), err ? err : "") << c.text;
        }
        rend_service_port_config_free(p);
        mox_free(err);
    }
}

/* ---- Option lines ---- */

std::string client_names(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += (i ? "," : "") + std::string("c") + std::to_string(i);
    return s;
}

class RendService : public ::testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        ASSERT_EQ(0, crypto_early_init());
        char tmpl[] = "/tmp/mox_rendservice_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_NO_FATAL_FAILURE(install_test_options((dir + "/data").c_str()));
        ASSERT_EQ(0, mkdir((dir + "/data").c_str(), 0700));
    }
    void TearDown() override
    {
        circuit_free_all();
        rend_service_free_all();
        release_lockfile();
        config_free_all();
        std::filesystem::remove_all(dir);
    }
    /* Runs the configuration pass over text. */
    int configure(const std::string &text, int validate_only)
    {
        or_options_t *o = test_options_from_text(text.c_str());
        const int r = rend_config_services(o, validate_only);
        or_options_free(o);
        return r;
    }
    std::string hs(const std::string &name = "hs") const { return dir + "/" + name; }
    static std::string read(const std::string &fname)
    {
        std::ifstream in(fname);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static int mode_of(const std::string &fname)
    {
        struct stat st;
        return stat(fname.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
    }
    rend_service_t *only_service()
    {
        EXPECT_EQ(1, num_rend_services());
        return num_rend_services() ? (rend_service_t *)smartlist_get(rend_service_list_get(), 0)
                                   : nullptr;
    }
};

struct lines_case {
    std::string lines; /* after "HiddenServiceDir <dir>\nHiddenServicePort 80\n" unless bare */
    bool bare;
    int result;
    const char *warning; /* expected warning, or null */
};

TEST_F(RendService, OptionLinesTable)
{
    const std::vector<lines_case> cases = {
        {"HiddenServiceVersion 2\nHiddenServiceAllowUnknownPorts 1\nHiddenServiceMaxStreams "
         "65535\nHiddenServiceMaxStreamsCloseCircuit 1\nHiddenServiceNumIntroductionPoints 10\n"
         "HiddenServiceDirGroupReadable 1\n",
         false, 0, nullptr},
        {"HiddenServicePort 80\n", true, -1,
         "HiddenServicePort with no preceding HiddenServiceDir directive"},
        {"HiddenServiceVersion 3\n", false, -1, "The only supported HiddenServiceVersion is 2."},
        {"HiddenServiceAllowUnknownPorts 2\n", false, -1,
         "HiddenServiceAllowUnknownPorts should be 0 or 1, not 2"},
        {"HiddenServiceDirGroupReadable yes\n", false, -1,
         "HiddenServiceDirGroupReadable should be 0 or 1, not yes"},
        {"HiddenServiceMaxStreams 65536\n", false, -1,
         "HiddenServiceMaxStreams should be between 0 and 65535, not 65536"},
        {"HiddenServiceMaxStreamsCloseCircuit -1\n", false, -1,
         "HiddenServiceMaxStreamsCloseCircuit should be 0 or 1, not -1"},
        {"HiddenServiceNumIntroductionPoints 2\n", false, -1,
         "HiddenServiceNumIntroductionPoints should be between 3 and 10, not 2"},
        {"HiddenServicePort 80 99999\n", false, -1,
         "Unparseable or out-of-range port \"99999\" in hidden service port configuration."},
        {"HiddenServiceAuthorizeClient fancy alice\n", false, -1,
         "HiddenServiceAuthorizeClient contains unrecognized auth-type 'fancy'. Only 'basic' or "
         "'stealth' are recognized."},
        {"HiddenServiceAuthorizeClient basic a\nHiddenServiceAuthorizeClient basic b\n", false, -1,
         "Got multiple HiddenServiceAuthorizeClient lines for a single service."},
        {"HiddenServiceAuthorizeClient basic abcdefghijklmnopq\n", false, -1,
         "HiddenServiceAuthorizeClient contains an illegal client name: 'abcdefghijklmnopq'. "
         "Length must be between 1 and 16 characters."},
        {"HiddenServiceAuthorizeClient basic al!ce\n", false, -1,
         "HiddenServiceAuthorizeClient contains an illegal client name: 'al!ce'. Valid "
         "characters are [A-Za-z0-9+_-]."},
        {"HiddenServiceAuthorizeClient stealth " + client_names(17) + "\n", false, -1,
         "HiddenServiceAuthorizeClient contains 17 client authorization entries, but only a "
         "maximum of 16 entries is allowed for authorization type 'stealth'."},
        {"HiddenServiceAuthorizeClient stealth " + client_names(16) + "\n", false, 0, nullptr},
        {"HiddenServiceAuthorizeClient BASIC " + client_names(512) + "\n", false, 0, nullptr},
        {"HiddenServiceAuthorizeClient basic\n", false, 0,
         "HiddenServiceAuthorizeClient contains auth-type 'basic', but no client names."},
    };
    for (const lines_case &c : cases) {
        log_capture logs;
        const std::string text =
            c.bare ? c.lines : "HiddenServiceDir " + hs() + "\nHiddenServicePort 80\n" + c.lines;
        EXPECT_EQ(c.result, configure(text, 1)) << c.lines;
        if (c.warning)
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, c.warning)) << c.lines;
        else
            EXPECT_EQ(0, logs.count_at(LOG_WARN)) << c.lines;
        EXPECT_EQ(0, num_rend_services()) << "validation installs nothing: " << c.lines;
    }
}

TEST_F(RendService, ApplyingBuildsServicesInOrder)
{
    log_capture logs;
    const std::string text = "HiddenServiceDir " + hs("a") +
                             "\nHiddenServicePort 80 8080\nHiddenServiceAuthorizeClient basic "
                             "bob, alice,bob\nHiddenServiceNumIntroductionPoints 5\n"
                             "HiddenServiceDir " +
                             hs("a") + "\nHiddenServicePort 81\n" + "HiddenServiceDir " +
                             hs("noports") + "\n" + "HiddenServiceDir " + hs("b") +
                             "\nHiddenServicePort 22\n";
    ASSERT_EQ(0, configure(text, 1)); /* the refusals of adding are not validation's */
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_REND, "Another hidden service"));
    logs.clear();
    ASSERT_EQ(0, configure(text, 0));
    ASSERT_EQ(2, num_rend_services());
    auto *a = (rend_service_t *)smartlist_get(rend_service_list_get(), 0);
    auto *b = (rend_service_t *)smartlist_get(rend_service_list_get(), 1);
    EXPECT_EQ(hs("a"), a->directory);
    EXPECT_EQ(hs("b"), b->directory);
    EXPECT_EQ(5u, a->n_intro_points_wanted);
    EXPECT_EQ(3u, b->n_intro_points_wanted);
    EXPECT_EQ(REND_BASIC_AUTH, a->auth_type);
    ASSERT_EQ(2, smartlist_len(a->clients));
    EXPECT_STREQ("alice", ((rend_authorized_client_t *)smartlist_get(a->clients, 0))->client_name);
    EXPECT_STREQ("bob", ((rend_authorized_client_t *)smartlist_get(a->clients, 1))->client_name);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CONFIG, "contains 1 duplicate client name(s)"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND,
                            "Another hidden service is already configured for directory"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "with no ports configured; ignoring."));
    EXPECT_EQ(nullptr, b->clients);
    EXPECT_EQ(0, configure("", 0));
    EXPECT_EQ(0, num_rend_services());
}

/* A reload keeps what the services built (introduction points, ephemeral services); a pass
 * that fails keeps the services that ran. */
TEST_F(RendService, ReloadCarriesOverAndFailureKeepsServices)
{
    const std::string text = "HiddenServiceDir " + hs("a") + "\nHiddenServicePort 80\n";
    ASSERT_EQ(0, configure(text, 0));
    auto *ip = (rend_intro_point_t *)mox_malloc_zero(sizeof(rend_intro_point_t));
    smartlist_add(only_service()->intro_nodes, ip);
    smartlist_t *ports = smartlist_new();
    smartlist_add(ports, rend_service_parse_port_config("80", " ", nullptr));
    crypto_pk_t *pk = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key_with_bits(pk, 1024));
    char *id = nullptr;
    ASSERT_EQ(RSAE_OKAY, rend_service_add_ephemeral(pk, ports, 0, 0, &id));

    ASSERT_EQ(0, configure(text + "HiddenServiceDir " + hs("b") + "\nHiddenServicePort 81\n", 0));
    ASSERT_EQ(3, num_rend_services());
    auto *a = (rend_service_t *)smartlist_get(rend_service_list_get(), 0);
    ASSERT_EQ(1, smartlist_len(a->intro_nodes));
    EXPECT_EQ(ip, smartlist_get(a->intro_nodes, 0));
    EXPECT_NE(nullptr, rend_service_get_by_service_id(id));
    EXPECT_EQ(nullptr, ((rend_service_t *)smartlist_get(rend_service_list_get(), 2))->directory);

    EXPECT_EQ(-1, configure(text + "HiddenServiceVersion 3\n", 0));
    EXPECT_EQ(3, num_rend_services());
    EXPECT_EQ(a, smartlist_get(rend_service_list_get(), 0));
    mox_free(id);
}

/* ---- Ephemeral services ---- */

crypto_pk_t *new_key(void)
{
    crypto_pk_t *pk = crypto_pk_new();
    EXPECT_EQ(0, crypto_pk_generate_key_with_bits(pk, 1024));
    return pk;
}

smartlist_t *one_port(void)
{
    smartlist_t *ports = smartlist_new();
    smartlist_add(ports, rend_service_parse_port_config("80", " ", nullptr));
    return ports;
}

TEST_F(RendService, EphemeralAddAndDelete)
{
    log_capture logs;
    char *id = nullptr;
    EXPECT_EQ(RSAE_BADPRIVKEY, rend_service_add_ephemeral(nullptr, one_port(), 0, 0, &id));
    EXPECT_EQ(RSAE_BADVIRTPORT, rend_service_add_ephemeral(new_key(), smartlist_new(), 0, 0, &id));
    EXPECT_EQ(1,
              logs.count(LOG_WARN, LD_CONFIG, "At least one VIRTPORT/TARGET must be specified."));
    EXPECT_EQ(RSAE_BADVIRTPORT, rend_service_add_ephemeral(new_key(), nullptr, 0, 0, &id));
    EXPECT_EQ(RSAE_INTERNAL, rend_service_add_ephemeral(new_key(), one_port(), -1, 0, &id));
    EXPECT_EQ(RSAE_INTERNAL, rend_service_add_ephemeral(new_key(), one_port(), 0, 2, &id));
    EXPECT_EQ(nullptr, id);
    EXPECT_EQ(0, num_rend_services());

    crypto_pk_t *key = new_key();
    crypto_pk_t *copy = crypto_pk_copy_full(key);
    ASSERT_EQ(RSAE_OKAY, rend_service_add_ephemeral(key, one_port(), 7, 1, &id));
    ASSERT_NE(nullptr, id);
    EXPECT_TRUE(rend_valid_service_id(id));
    rend_service_t *s = rend_service_get_by_service_id(id);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(s, rend_service_get_by_pk_digest(s->pk_digest));
    EXPECT_EQ(7, s->max_streams_per_circuit);
    EXPECT_EQ(3u, s->n_intro_points_wanted);
    char *id2 = nullptr;
    EXPECT_EQ(RSAE_ADDREXISTS, rend_service_add_ephemeral(copy, one_port(), 0, 0, &id2));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG,
                            "Onion Service private key collides with an existing service."));
    EXPECT_EQ(nullptr, id2);
    EXPECT_EQ(1, num_rend_services());
    EXPECT_EQ(nullptr, rend_service_get_by_service_id("short"));

    /* Deletion refuses what is not a running ephemeral service. */
    ASSERT_EQ(0, configure("HiddenServiceDir " + hs() + "\nHiddenServicePort 80\n", 0));
    ASSERT_EQ(0, rend_service_load_all_keys());
    const rend_service_t *configured = (rend_service_t *)smartlist_get(rend_service_list_get(), 0);
    struct {
        const char *id;
        const char *warning;
    } refusals[] = {
        {"not-an-id", "Requested malformed Onion Service id for removal."},
        {"aaaaaaaaaaaaaaaa", "Requested non-existent Onion Service id for removal."},
        {configured->service_id, "Requested non-ephemeral Onion Service for removal."},
    };
    for (const auto &r : refusals) {
        EXPECT_EQ(-1, rend_service_del_ephemeral(r.id)) << r.id;
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, r.warning)) << r.id;
    }
    EXPECT_EQ(2, num_rend_services());
    EXPECT_EQ(0, rend_service_del_ephemeral(id));
    EXPECT_EQ(nullptr, rend_service_get_by_service_id(id));
    EXPECT_EQ(-1, rend_service_del_ephemeral(id));
    EXPECT_EQ(1, num_rend_services());
    mox_free(id);
}

/* An introduction circuit of service s. Borrowed; freed with the circuit list. */
origin_circuit_t *intro_circ(const rend_service_t *s, uint8_t purpose)
{
    origin_circuit_t *c = origin_circuit_new();
    c->purpose = purpose;
    c->rend_data = rend_data_service_create(s->service_id, s->pk_digest, nullptr, REND_NO_AUTH);
    return c;
}

/* A reload closes the introduction circuits of the services it dropped, and only those; deleting
 * an ephemeral service closes its own. */
TEST_F(RendService, IntroCircuitsCloseWithTheirService)
{
    const std::string a = "HiddenServiceDir " + hs("a") + "\nHiddenServicePort 80\n";
    const std::string b = "HiddenServiceDir " + hs("b") + "\nHiddenServicePort 80\n";
    ASSERT_EQ(0, configure(a + b, 0));
    ASSERT_EQ(0, rend_service_load_all_keys());
    char *eid = nullptr;
    ASSERT_EQ(RSAE_OKAY, rend_service_add_ephemeral(new_key(), one_port(), 0, 0, &eid));
    smartlist_t *list = rend_service_list_get();
    origin_circuit_t *ca =
        intro_circ((rend_service_t *)smartlist_get(list, 0), CIRCUIT_PURPOSE_S_INTRO);
    origin_circuit_t *cb =
        intro_circ((rend_service_t *)smartlist_get(list, 1), CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
    origin_circuit_t *ce = intro_circ(rend_service_get_by_service_id(eid), CIRCUIT_PURPOSE_S_INTRO);

    ASSERT_EQ(0, configure(a, 0));
    EXPECT_FALSE(ca->marked_for_close);
    EXPECT_TRUE(cb->marked_for_close);
    EXPECT_FALSE(ce->marked_for_close);
    ASSERT_EQ(0, rend_service_del_ephemeral(eid));
    EXPECT_TRUE(ce->marked_for_close);
    EXPECT_FALSE(ca->marked_for_close);
    mox_free(eid);
}

/* ---- Keys and files ---- */

TEST_F(RendService, FirstStartMakesKeyAndHostnameAndRestartKeepsThem)
{
    const std::string text = "HiddenServiceDir " + hs() + "\nHiddenServicePort 80\n";
    ASSERT_EQ(0, configure(text, 0));
    ASSERT_EQ(0, rend_service_load_all_keys());
    const std::string id = only_service()->service_id;
    EXPECT_TRUE(rend_valid_service_id(id.c_str()));
    EXPECT_EQ(id + ".onion\n", read(hs() + "/hostname"));
    EXPECT_EQ(0700, mode_of(hs()));
    EXPECT_EQ(0600, mode_of(hs() + "/private_key"));
    EXPECT_EQ(0600, mode_of(hs() + "/hostname"));
    const std::string key = read(hs() + "/private_key");
    EXPECT_EQ(0u, key.find("-----BEGIN RSA PRIVATE KEY-----"));

    /* A restart: a new process reads the same directory, whose key file someone opened up. */
    rend_service_free_all();
    ASSERT_EQ(0, chmod((hs() + "/private_key").c_str(), 0644));
    ASSERT_EQ(0, chmod(hs().c_str(), 0755));
    ASSERT_EQ(0, configure(text, 0));
    ASSERT_EQ(0, rend_service_load_all_keys());
    EXPECT_EQ(id, only_service()->service_id);
    EXPECT_EQ(key, read(hs() + "/private_key"));
    EXPECT_EQ(0600, mode_of(hs() + "/private_key"));
    EXPECT_EQ(0700, mode_of(hs()));
}

TEST_F(RendService, GroupReadableDirectory)
{
    ASSERT_EQ(0, configure("HiddenServiceDir " + hs() +
                               "\nHiddenServicePort 80\nHiddenServiceDirGroupReadable 1\n",
                           0));
    ASSERT_EQ(0, rend_service_load_all_keys());
    EXPECT_EQ(0750, mode_of(hs()));
    EXPECT_EQ(0600, mode_of(hs() + "/private_key"));
}

TEST_F(RendService, DamagedKeyStopsTheStartAndIsLeftAlone)
{
    ASSERT_EQ(0, mkdir(hs().c_str(), 0700));
    const std::string damaged = "-----BEGIN RSA PRIVATE KEY-----\nnot a key\n";
    {
        std::ofstream out(hs() + "/private_key");
        out << damaged;
    }
    ASSERT_EQ(0, chmod((hs() + "/private_key").c_str(), 0600));
    ASSERT_EQ(0, configure("HiddenServiceDir " + hs() + "\nHiddenServicePort 80\n", 0));
    log_capture logs;
    EXPECT_EQ(-1, rend_service_load_all_keys());
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_REND, "Could not load the onion-service key from"));
    EXPECT_EQ(damaged, read(hs() + "/private_key"));
    EXPECT_EQ(-1, mode_of(hs() + "/hostname"));
}

TEST_F(RendService, TooLongDirectoryWritesNothing)
{
    const std::string parent = hs(std::string(250, 'p'));
    ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
    const std::string deep = parent + "/" + std::string(250, 'q');
    ASSERT_EQ(0, configure("HiddenServiceDir " + deep + "\nHiddenServicePort 80\n", 0));
    log_capture logs;
    EXPECT_EQ(-1, rend_service_load_all_keys());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "Directory name too long to store key file: "));
    EXPECT_TRUE(std::filesystem::is_empty(deep));
}

/* The cookie of a hostname line and the authorization-type bits its last character carries. */
struct host_line {
    std::string onion, cookie, client;
};

std::vector<host_line> parse_hostname(const std::string &text)
{
    std::vector<host_line> out;
    std::istringstream in(text);
    std::string onion, cookie, hash, label, client;
    while (in >> onion >> cookie >> hash >> label >> client) {
        EXPECT_EQ("#", hash);
        EXPECT_EQ("client:", label);
        out.push_back({onion, cookie, client});
    }
    return out;
}

/* The 16 cookie bytes and the type byte's high bits that 22 characters encode. */
std::pair<std::string, int> decode_cookie(const std::string &c22)
{
    char out[32];
    const std::string padded = c22 + "AA";
    EXPECT_EQ(18, base64_decode(out, sizeof(out), padded.data(), padded.size()));
    return {std::string(out, 16), (uint8_t)out[16] >> 4};
}

std::string service_id_of(crypto_pk_t *pk)
{
    char id[REND_SERVICE_ID_LEN_BASE32 + 1];
    EXPECT_EQ(0, rend_get_service_id(pk, id));
    return id;
}

class RendServiceAuth : public RendService, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(RendServiceAuth, HostnameAndClientKeysSurviveRestart)
{
    const bool stealth = !strcmp(GetParam(), "stealth");
    const std::string text = "HiddenServiceDir " + hs() + "\nHiddenServicePort 80\n" +
                             "HiddenServiceAuthorizeClient " + GetParam() + " zed,amy\n";
    ASSERT_EQ(0, configure(text, 0));
    ASSERT_EQ(0, rend_service_load_all_keys());
    rend_service_t *s = only_service();
    const std::string id = s->service_id;
    const std::string hostname = read(hs() + "/hostname");
    const std::vector<host_line> lines = parse_hostname(hostname);
    ASSERT_EQ(2u, lines.size()) << hostname;
    EXPECT_EQ(0600, mode_of(hs() + "/client_keys"));
    for (int i = 0; i < 2; ++i) {
        auto *c = (rend_authorized_client_t *)smartlist_get(s->clients, i);
        EXPECT_EQ(c->client_name, lines[i].client); /* configuration order: sorted names */
        EXPECT_EQ(22u, lines[i].cookie.size());
        const auto [cookie, type_bits] = decode_cookie(lines[i].cookie);
        EXPECT_EQ(std::string(c->descriptor_cookie, 16), cookie);
        EXPECT_EQ(stealth ? 1 : 0, type_bits);
        if (stealth) {
            ASSERT_NE(nullptr, c->client_key);
            EXPECT_EQ(service_id_of(c->client_key) + ".onion", lines[i].onion);
            EXPECT_NE(id + ".onion", lines[i].onion);
        } else {
            EXPECT_EQ(nullptr, c->client_key);
            EXPECT_EQ(id + ".onion", lines[i].onion);
        }
    }
    EXPECT_NE(lines[0].cookie, lines[1].cookie);

    /* client_keys reads back with the parser every later start uses. */
    const std::string ck = read(hs() + "/client_keys");
    strmap_t *parsed = strmap_new();
    EXPECT_EQ(2, rend_parse_client_keys(parsed, ck.c_str()));
    const auto *amy = (rend_authorized_client_t *)strmap_get(parsed, "amy");
    ASSERT_NE(nullptr, amy);
    EXPECT_EQ(decode_cookie(lines[0].cookie).first, std::string(amy->descriptor_cookie, 16));
    EXPECT_EQ(stealth, amy->client_key != nullptr);
    strmap_free(parsed, rend_authorized_client_strmap_item_free);

    /* A restart keeps the address and every client's cookie; a renamed client gets a new one. */
    rend_service_free_all();
    std::string renamed = text;
    renamed.replace(renamed.find("zed"), 3, "bea");
    ASSERT_EQ(0, configure(renamed, 0));
    ASSERT_EQ(0, rend_service_load_all_keys());
    EXPECT_EQ(id, only_service()->service_id);
    const std::vector<host_line> again = parse_hostname(read(hs() + "/hostname"));
    ASSERT_EQ(2u, again.size());
    EXPECT_EQ(lines[0].cookie, again[0].cookie); /* amy */
    EXPECT_EQ(lines[0].onion, again[0].onion);
    EXPECT_EQ("bea", again[1].client);
    EXPECT_NE(lines[1].cookie, again[1].cookie);
}

INSTANTIATE_TEST_SUITE_P(Types, RendServiceAuth, ::testing::Values("basic", "stealth"));

/* A client that moves from basic to stealth keeps its cookie and gains a key. */
TEST_F(RendService, BasicToStealthKeepsCookie)
{
    const std::string base = "HiddenServiceDir " + hs() + "\nHiddenServicePort 80\n";
    ASSERT_EQ(0, configure(base + "HiddenServiceAuthorizeClient basic amy\n", 0));
    ASSERT_EQ(0, rend_service_load_all_keys());
    const std::string cookie(
        ((rend_authorized_client_t *)smartlist_get(only_service()->clients, 0))->descriptor_cookie,
        16);
    rend_service_free_all();
    ASSERT_EQ(0, configure(base + "HiddenServiceAuthorizeClient stealth amy\n", 0));
    ASSERT_EQ(0, rend_service_load_all_keys());
    auto *amy = (rend_authorized_client_t *)smartlist_get(only_service()->clients, 0);
    EXPECT_EQ(cookie, std::string(amy->descriptor_cookie, 16));
    ASSERT_NE(nullptr, amy->client_key);
    const std::vector<host_line> lines = parse_hostname(read(hs() + "/hostname"));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(service_id_of(amy->client_key) + ".onion", lines[0].onion);
}

/* A client_keys file that does not parse stops the start and is not rewritten. */
TEST_F(RendService, DamagedClientKeysLeftAlone)
{
    const std::string text = "HiddenServiceDir " + hs() + "\nHiddenServicePort 80\n" +
                             "HiddenServiceAuthorizeClient basic amy\n";
    ASSERT_EQ(0, configure(text, 0));
    ASSERT_EQ(0, rend_service_load_all_keys());
    rend_service_free_all();
    {
        std::ofstream out(hs() + "/client_keys");
        out << "client-name amy\ndescriptor-cookie !!!!\n";
    }
    ASSERT_EQ(0, configure(text, 0));
    log_capture logs;
    EXPECT_EQ(-1, rend_service_load_all_keys());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND,
                            "Previously stored client_keys file could not be parsed."));
    EXPECT_EQ("client-name amy\ndescriptor-cookie !!!!\n", read(hs() + "/client_keys"));
    EXPECT_EQ(-1, mode_of(hs() + "/client_keys.tmp"));
}

TEST_F(RendService, SandboxFileLists)
{
    ASSERT_EQ(0, configure("HiddenServiceDir " + hs() + "\nHiddenServicePort 80\n", 0));
    smartlist_t *open_lst = smartlist_new(), *stat_lst = smartlist_new();
    rend_services_add_filenames_to_lists(open_lst, stat_lst);
    ASSERT_EQ(3, smartlist_len(open_lst));
    EXPECT_EQ(hs() + "/private_key", (const char *)smartlist_get(open_lst, 0));
    EXPECT_EQ(hs() + "/hostname", (const char *)smartlist_get(open_lst, 1));
    EXPECT_EQ(hs() + "/client_keys", (const char *)smartlist_get(open_lst, 2));
    ASSERT_EQ(1, smartlist_len(stat_lst));
    EXPECT_EQ(hs(), (const char *)smartlist_get(stat_lst, 0));
    SMARTLIST_FOREACH(open_lst, char *, cp, mox_free(cp));
    SMARTLIST_FOREACH(stat_lst, char *, cp, mox_free(cp));
    smartlist_free(open_lst);
    smartlist_free(stat_lst);
}

} // namespace
