/* The authority key tool, run as a program, and its functions: the certificate it makes parses,
 * openssl reads its keys, and every document names a key by the digest openssl computes over
 * the key's PKCS#1 RSAPublicKey DER. */
#include "tools/authkeys.h"

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/routerstatus_st.h"
#include "support/doc_writer.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// The binary comes from the build directory compiled into the test, so the tool has to be built
// there before these tests run.
const std::string TOOL = std::string(MOX_TEST_BINARY_DIR) + "/src/tools/mox-authority-keys";

/* Runs a shell command; its exit status, with its standard output in *out. */
int run(const std::string &cmd, std::string *out = nullptr)
{
    // popen goes through the shell, which gives pipes and redirections their meaning. Only
    // standard output is captured here; a caller that wants error messages adds 2>&1 itself.
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    // The loop above has read to end of file, so the child can't stay blocked on a full pipe while
    // pclose waits for it.
    const int status = pclose(p);
    if (out)
        *out = text;
    // A command killed by a signal has no exit status and gives -1, the same as a failed popen and
    // distinct from the 0 to 255 that a program can return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test a fresh scratch directory, so keys written by one test are not found by the
// next. The crypto library and the test options are set up once for the whole suite.
class AuthorityKeysTool : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr));
        install_test_options_once();
    }
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mox_authkeys_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    // This runs even when SetUp failed; dir is then empty and the command names nothing to delete.
    void TearDown() override { (void)run("rm -rf " + dir); }
    std::string path(const char *name) const { return dir + "/" + name; }
    /* The tool run in dir with args, standard input from input. */
    int tool(const std::string &args, const std::string &input = "", std::string *out = nullptr)
    {
        // The status is that of the tool, the last command in the pipe. The cd lets file names the
        // tool takes as relative land in dir, and 2>&1 puts its warnings in *out too. Since input
        // sits between single quotes, it must not hold one itself.
        return run("cd " + dir + " && printf '%b' '" + input + "' | " + TOOL + " " + args + " 2>&1",
                   out);
    }
    /* The hex SHA-1 that openssl computes over a private key file's RSAPublicKey DER. */
    std::string openssl_digest(const std::string &keyfile)
    {
        std::string out;
        EXPECT_EQ(0, run("openssl rsa -in " + keyfile +
                             " -RSAPublicKey_out -outform DER 2>/dev/null | sha1sum",
                         &out));
        // sha1sum prints 40 hex digits and then a file name. The digits are raised to upper case
        // to compare equal with what hex_of returns.
        std::string hex = out.substr(0, 40);
        for (char &c : hex)
            c = (char)toupper(c);
        return hex;
    }
    std::string dir;
};

// The digest is 20 raw bytes with no terminator, so its length is passed explicitly; the result is
// 40 hex digits.
std::string hex_of(const char *digest)
{
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
    return hex;
}

TEST_F(AuthorityKeysTool, CertificateParsesAndOpensslAgrees)
{
    std::string out;
    ASSERT_EQ(0, tool("--create-identity-key --identity-bits 1024 --address 192.0.2.9:7000 "
                      "--lifetime 3",
                      "", &out))
        << out;
    struct stat st;
    // Both private keys must be readable and writable by their owner alone, whatever the umask of
    // the caller.
    for (const char *f : {"authority_identity_key", "authority_signing_key"}) {
        ASSERT_EQ(0, stat(path(f).c_str(), &st)) << f;
        EXPECT_EQ(0600u, st.st_mode & 0777) << f;
    }
    char *cert_text = read_file_to_str(path("authority_certificate").c_str(), 0, nullptr);
    ASSERT_NE(nullptr, cert_text);
    authority_cert_t *cert = authority_cert_parse_from_string(cert_text, nullptr);
    mox_free(cert_text);
    ASSERT_NE(nullptr, cert);
    // The address is in host order: 0xc0 is 192, then 0, 2 and 9.
    EXPECT_EQ(0xc0000209u, cert->addr);
    EXPECT_EQ(7000, cert->dir_port);
    // The lifetime counts calendar months, so its length in days varies: February to April can be
    // 89 days, July to September is 92.
    const time_t months3 = cert->expires - cert->cache_info.published_on;
    EXPECT_GE(months3, 89 * 86400);
    EXPECT_LE(months3, 92 * 86400);

    /* The certificate names both keys by openssl's digests. */
    const std::string id_hex = openssl_digest(path("authority_identity_key"));
    EXPECT_EQ(id_hex, hex_of(cert->cache_info.identity_digest));
    EXPECT_EQ(openssl_digest(path("authority_signing_key")), hex_of(cert->signing_key_digest));
    // The tool also prints the identity digest for the operator, in the same form.
    EXPECT_NE(std::string::npos, out.find(id_hex)) << out;
    std::string check;
    EXPECT_EQ(
        0, run("openssl rsa -in " + path("authority_signing_key") + " -check -noout 2>&1", &check));
    EXPECT_NE(std::string::npos, check.find("RSA key ok")) << check;
    authority_cert_free(cert);

    /* A relay with that key: its descriptor and its consensus entry name it the same way. */
    doc_relay relay;
    // A doc_relay starts with an identity of its own. That key is freed before the tool's key
    // takes its place, and the stored digest is then recomputed, because it is a separate field
    // that would still name the old key.
    crypto_pk_free(relay.identity);
    relay.identity = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_read_private_key_from_filename(relay.identity,
                                                          path("authority_identity_key").c_str()));
    ASSERT_EQ(0, crypto_pk_get_digest(relay.identity, relay.identity_digest));
    const std::string desc = doc_router_descriptor(relay, true);
    routerinfo_t *ri =
        router_parse_entry_from_string(desc.c_str(), nullptr, 0, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, ri);
    EXPECT_EQ(id_hex, hex_of(ri->cache_info.identity_digest));
    routerinfo_free(ri);

    doc_authority auth;
    doc_ns_header h;
    // One authority and one relay entry, hence the single routerstatus expected below.
    const std::string cons = doc_consensus({&auth}, h, {doc_entry_for(relay, desc)});
    networkstatus_t *ns =
        networkstatus_parse_vote_from_string(cons.c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);
    ASSERT_EQ(1, smartlist_len(ns->routerstatus_list));
    EXPECT_EQ(id_hex,
              hex_of(smartlist_get_as<routerstatus_t>(ns->routerstatus_list, 0)->identity_digest));
    networkstatus_vote_free(ns);
}

// Follows one sealed identity through creation, reuse for a second certificate, refusals and
// direct reading. The steps share the directory, so their order matters.
TEST_F(AuthorityKeysTool, SealedIdentityAndRecertification)
{
    std::string out;
    ASSERT_EQ(0, tool("--create-identity-key --identity-bits 1024 --passphrase-stdin",
                      "correct horse\n", &out))
        << out;
    EXPECT_TRUE(authkeys_identity_is_sealed(path("authority_identity_key").c_str()));
    char *first = read_file_to_str(path("authority_certificate").c_str(), 0, nullptr);
    ASSERT_NE(nullptr, first);

    /* A new signing key, certified by the same identity. */
    ASSERT_EQ(0, tool("--passphrase-stdin --certificate second", "correct horse\n", &out)) << out;
    char *second = read_file_to_str(path("second").c_str(), 0, nullptr);
    ASSERT_NE(nullptr, second);
    authority_cert_t *c1 = authority_cert_parse_from_string(first, nullptr);
    authority_cert_t *c2 = authority_cert_parse_from_string(second, nullptr);
    ASSERT_NE(nullptr, c1);
    ASSERT_NE(nullptr, c2);
    // Same identity, different signing key: the second run reused the sealed identity and
    // generated only the signing key anew.
    EXPECT_EQ(0, memcmp(c1->cache_info.identity_digest, c2->cache_info.identity_digest, 20));
    EXPECT_NE(0, memcmp(c1->signing_key_digest, c2->signing_key_digest, 20));
    authority_cert_free(c1);
    authority_cert_free(c2);
    mox_free(first);
    mox_free(second);

    // Status 1 is for a run that failed at its work. A wrong passphrase, a missing one and an
    // identity file that is already there each get their own message.
    EXPECT_EQ(1, tool("--passphrase-stdin", "wrong\n", &out));
    EXPECT_NE(std::string::npos, out.find("wrong passphrase")) << out;
    EXPECT_EQ(1, tool("", "", &out));
    EXPECT_NE(std::string::npos, out.find("is sealed: give --passphrase-stdin")) << out;
    EXPECT_EQ(1, tool("--create-identity-key --identity-bits 1024", "", &out));
    EXPECT_NE(std::string::npos, out.find("exists already")) << out;

    /* The functions read the sealed key back only with the passphrase. */
    int needs = 0;
    EXPECT_EQ(nullptr,
              authkeys_read_identity(path("authority_identity_key").c_str(), nullptr, &needs));
    EXPECT_EQ(1, needs);
    // The passphrase has no newline here, though the tool was given one on standard input, so the
    // line ending is not part of it.
    crypto_pk_t *k =
        authkeys_read_identity(path("authority_identity_key").c_str(), "correct horse", &needs);
    ASSERT_NE(nullptr, k);
    EXPECT_TRUE(crypto_pk_key_is_private(k));
    crypto_pk_free(k);
}

TEST_F(AuthorityKeysTool, CommandLine)
{
    std::string out;
    EXPECT_EQ(0, tool("--help", "", &out));
    for (const char *opt : {"--create-identity-key", "--lifetime", "--address",
                            "--passphrase-stdin", "--identity-key", "--certificate"})
        EXPECT_NE(std::string::npos, out.find(opt)) << opt;
    // Status 2 is for arguments that are refused: a zero lifetime, an address without a port, a
    // host name in place of an IPv4 address, an unknown option.
    EXPECT_EQ(2, tool("--lifetime 0", "", &out));
    EXPECT_EQ(2, tool("--address 192.0.2.1", "", &out));
    EXPECT_EQ(2, tool("--address host.example:80", "", &out));
    EXPECT_EQ(2, tool("--frobnicate", "", &out));
    // The arguments are fine here, but the fresh directory holds no identity key, so the status is
    // 1.
    EXPECT_EQ(1, tool("", "", &out));
    EXPECT_NE(std::string::npos, out.find("Couldn't read the identity key")) << out;
}

TEST(AuthKeys, AddMonths)
{
    time_t t;
    struct tm tm = {};
    tm.tm_year = 2024 - 1900;
    // Months count from 0, so 10 is November. Adding 14 gives 24, which is two years on and month
    // 0: January 2026, with the day unchanged.
    tm.tm_mon = 10;
    tm.tm_mday = 15;
    ASSERT_EQ(0, mox_timegm(&tm, &t));
    const time_t later = authkeys_add_months(t, 14);
    struct tm out;
    ASSERT_NE(nullptr, mox_gmtime_r(&later, &out));
    EXPECT_EQ(2026 - 1900, out.tm_year);
    EXPECT_EQ(0, out.tm_mon);
    EXPECT_EQ(15, out.tm_mday);
    EXPECT_TRUE(authkeys_address_ok("192.0.2.1:80"));
    // Port 0 is refused, and so is an IPv6 address even with a good port.
    EXPECT_FALSE(authkeys_address_ok("192.0.2.1:0"));
    EXPECT_FALSE(authkeys_address_ok("[::1]:80"));
}

} // namespace
