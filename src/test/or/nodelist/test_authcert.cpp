/*
 * Tests the store of authority certificates: loading, lookup, expiry, writing to disk and asking
 * for what is missing. The AuthCert tests start with the certificates of a small test network both
 * in the store and in "cached-certs", then empty, refill or age that store. Fetches are only
 * recorded: authority_certs_fetch_missing() runs, and fetched() returns the resources asked for
 * and forgets them. OwnAuthCert works on a relay's data directory instead, for certificates the
 * relay itself holds. Store, options and fake connections outlast a single step, so later steps
 * build on what earlier ones left.
 */
#include "or/nodelist/authcert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/directory/directory.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/routerlist.h"
#include "or/identity/router_keys.h"
#include "or/relay/init_keys.h"
#include "support/dir_fixtures.h"
#include "support/doc_writer.h"
#include "support/relay_datadir.h"
#include "tools/authkeys.h"
#include "support/log_capture.h"
#include "support/test_network.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/directory/dir_purpose_st.h"

namespace
{

class AuthCert : public DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        directory_clear_recorded_requests();
    }
    // Runs before the base tear-down. A fake connection left behind would make the next test see a
    // certificate as already on its way and so hide a request.
    void TearDown() override
    {
        fake_dir_conns_free_all();
        directory_clear_recorded_requests();
        DirTest::TearDown();
    }
    /* The resources of the certificate fetches started since the last look. */
    static std::vector<std::string> fetched()
    {
        std::vector<std::string> out;
        for (const auto &r : recorded_requests()) {
            EXPECT_EQ(DIR_PURPOSE_FETCH_CERTIFICATE, r.purpose);
            out.push_back(r.resource);
        }
        directory_clear_recorded_requests();
        return out;
    }
};

TEST_F(AuthCert, StoredFlushedReloadedAndLookedUp)
{
    const doc_authority &a = *net->auths[0];
    authority_cert_t *c = authority_cert_get_by_digests(a.identity_digest, a.signing_key_digest);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(c, authority_cert_get_newest_by_id(a.identity_digest));
    EXPECT_EQ(c, authority_cert_get_by_sk_digest(a.signing_key_digest));
    EXPECT_FALSE(authority_cert_is_blacklisted(c));
    smartlist_t *all = smartlist_new();
    authority_cert_get_all(all);
    EXPECT_EQ((int)net->auths.size(), smartlist_len(all));
    smartlist_free(all);

    /* The set was downloaded and flushed: "cached-certs" holds every certificate. */
    char *text = read_file_to_str(dir->file("cached-certs").c_str(), 0, nullptr);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(net->certs().size(), strlen(text));
    mox_free(text);

    /* A second copy from the store changes nothing; from a download it counts a failure. */
    log_capture logs;
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(a.cert.c_str(), CERT_SOURCE_STORE, 0));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR,
                            "Skipping cached certificate for auth0 that we "
                            "already have."));
    EXPECT_FALSE(authority_cert_dl_looks_uncertain(a.identity_digest));
    // Both copies are valid but already stored, so these downloads brought nothing new. After the
    // second one the downloads for this identity count as uncertain.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, trusted_dirs_load_certs_from_string(a.cert.c_str(), CERT_SOURCE_BY_ID, 0));
    EXPECT_TRUE(authority_cert_dl_looks_uncertain(a.identity_digest));

    /* A certificate of an authority nobody configured is not kept by a client. */
    doc_authority stranger;
    // The return value tells whether the text could be read, not whether anything was stored: 0
    // here although the certificate is dropped, and -1 below for a certificate that stops after
    // its first line.
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(stranger.cert.c_str(), CERT_SOURCE_BY_ID, 0));
    EXPECT_EQ(nullptr, authority_cert_get_newest_by_id(stranger.identity_digest));
    EXPECT_EQ(-1, trusted_dirs_load_certs_from_string("dir-key-certificate-version 3\n",
                                                      CERT_SOURCE_BY_ID, 0));

    // With the store emptied, the certificate has to come back from the file written during
    // set-up.
    authority_certs_free_all();
    ASSERT_EQ(0, trusted_dirs_reload_certs());
    EXPECT_NE(nullptr, authority_cert_get_by_digests(a.identity_digest, a.signing_key_digest));
}

TEST_F(AuthCert, ExpiryKeepsTheNewestOfEachAuthority)
{
    const doc_authority &a = *net->auths[1];
    /* Far past both its expiry and two days: the only certificate of its authority stays. */
    update_approx_time(1800000000 + 3 * 86400);
    authority_cert_expire_old(approx_time());
    EXPECT_NE(nullptr, authority_cert_get_by_digests(a.identity_digest, a.signing_key_digest));
}

TEST_F(AuthCert, MissingCertificatesAreAskedForByIdentity)
{
    const std::string id0 = net->auths[0]->hex_id(), id2 = net->auths[2]->hex_id();
    authority_certs_free_all();
    // Only auth1 gets its certificate back, so auth0 and auth2 are missing. Both go into one
    // request, joined by "+".
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(net->auths[1]->cert.c_str(),
                                                     CERT_SOURCE_BY_ID, 0));
    const time_t now = approx_time();
    authority_certs_fetch_missing(nullptr, now);
    EXPECT_EQ(std::vector<std::string>{"fp/" + id0 + "+" + id2}, fetched());

    /* One of them already on its way: only the other. */
    fake_dir_conn_add(DIR_PURPOSE_FETCH_CERTIFICATE, ("fp/" + id0).c_str());
    // The request recorded above opened no connection, which is why auth2 is asked for once more.
    // Only the fake connection counts as a fetch under way.
    authority_certs_fetch_missing(nullptr, now);
    EXPECT_EQ(std::vector<std::string>{"fp/" + id2}, fetched());

    /* Nothing while the network is off. */
    get_options_mutable()->DisableNetwork = 1;
    authority_certs_fetch_missing(nullptr, now);
    EXPECT_TRUE(fetched().empty());
    // Put back before the last step, where the empty result has to come from the complete store
    // and not from the disabled network.
    get_options_mutable()->DisableNetwork = 0;

    /* Every certificate there: nothing to ask for. */
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(net->certs().c_str(), CERT_SOURCE_BY_ID, 0));
    authority_certs_fetch_missing(nullptr, now);
    EXPECT_TRUE(fetched().empty());
}

TEST_F(AuthCert, NewSigningKeyIsAskedForByIdentityAndKey)
{
    /* auth0 signs with a new signing key whose certificate nobody has yet. */
    doc_authority rotated;
    // The key made for rotated is released first and then replaced by a reference of its own to
    // auth0's identity key, so that each object can release its key independently.
    crypto_pk_free(rotated.identity);
    rotated.identity = crypto_pk_dup_key(net->auths[0]->identity);
    memcpy(rotated.identity_digest, net->auths[0]->identity_digest, DIGEST_LEN);
    rotated.nickname = net->auths[0]->nickname;
    rotated.dir_port = net->auths[0]->dir_port;
    const std::vector<const doc_authority *> signers = {&rotated, net->auths[1].get(),
                                                        net->auths[2].get()};
    std::vector<doc_entry> entries = net->entries(FLAV_NS);
    doc_sort_entries(entries);
    const std::string text = doc_finish_consensus(
        signers, doc_consensus_unsigned(signers, net->header(FLAV_NS), entries));
    // Parsing does not need the certificates: the consensus is accepted although the new signing
    // key is unknown. Its signatures then tell authority_certs_fetch_missing() which keys to look
    // for.
    networkstatus_t *ns =
        networkstatus_parse_vote_from_string(text.c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);
    const time_t now = approx_time();
    const std::string pair = net->auths[0]->hex_id() + "-" + rotated.hex_sk();
    // auth0 still has its old certificate in the store, so its identity is not missing. What is
    // missing is the pair of identity and new signing key, written as two hex digests with a
    // hyphen between them.
    authority_certs_fetch_missing(ns, now);
    EXPECT_EQ(std::vector<std::string>{"fp-sk/" + pair}, fetched());

    /* Already on its way: not again. */
    fake_dir_conn_add(DIR_PURPOSE_FETCH_CERTIFICATE, ("fp-sk/" + pair + ".z").c_str());
    // The pending resource ends in ".z" and the one that would be asked for does not; the suffix
    // must not matter when the two are compared.
    authority_certs_fetch_missing(ns, now);
    EXPECT_TRUE(fetched().empty());
    // Left in place, the pending fetch would itself explain why no request by key appears in the
    // next step.
    fake_dir_conns_free_all();

    /* Without any certificate of auth0 it is asked for by identity, and not by key too. */
    authority_certs_free_all();
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                     (net->auths[1]->cert + net->auths[2]->cert).c_str(), CERT_SOURCE_BY_ID, 0));
    authority_certs_fetch_missing(ns, now);
    EXPECT_EQ(std::vector<std::string>{"fp/" + net->auths[0]->hex_id()}, fetched());
    networkstatus_vote_free(ns);
}

TEST_F(AuthCert, FailedFlushIsRetried)
{
    // Emptying the store makes every certificate of the next load new instead of a duplicate.
    authority_certs_free_all();
    ASSERT_EQ(0, unlink(dir->file("cached-certs").c_str()));
    /* A directory where the temporary file must go makes the write fail. */
    ASSERT_EQ(0, mkdir(dir->file("cached-certs.tmp").c_str(), 0700));
    log_capture logs;
    // The last argument asks for a flush. The load still returns 0 when that write fails, because
    // the certificates were accepted into memory.
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(net->certs().c_str(), CERT_SOURCE_BY_ID, 1));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_FS, "Error writing certificates to disk."));
    struct stat st;
    EXPECT_NE(0, stat(dir->file("cached-certs").c_str(), &st));
    ASSERT_EQ(0, rmdir(dir->file("cached-certs.tmp").c_str()));
    // No text is loaded again: this call writes what the failed attempt left in memory, so a
    // failed write must not mark the certificates as saved.
    trusted_dirs_flush_certs_to_disk();
    ASSERT_EQ(0, stat(dir->file("cached-certs").c_str(), &st));
    EXPECT_EQ(net->certs().size(), (size_t)st.st_size);
}

TEST_F(AuthCert, SupersededCertificateGoesTwoDaysAfterItsSuccessor)
{
    const doc_authority &a = *net->auths[0];
    doc_authority fresh; /* for a second signing key */
    const time_t p2 = 1700100000;
    // Signed by auth0's identity for the signing key of fresh, whose own identity plays no part.
    // That gives auth0 two certificates with different signing keys and publication times.
    char *c = authkeys_make_certificate(a.identity, fresh.signing, p2, 1800000000,
                                        "127.0.0.1:7000");
    ASSERT_NE(nullptr, c);
    const std::string second = c;
    mox_free(c);
    // The limit is p2 + 172800 = 1700272800. At that second the old certificate stays, at
    // 1700272801 it goes.
    struct {
        time_t now;
        bool old_kept;
    } cases[] = {
        {p2 - 10, true},              /* the successor is not published yet */
        {p2 + 2 * 86400, true},       /* exactly two days */
        {p2 + 2 * 86400 + 1, false},  /* a second more */
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.now - p2);
        authority_certs_free_all();
        // The successor stands first in the text, so the newest certificate cannot simply be the
        // one loaded last.
        ASSERT_EQ(0, trusted_dirs_load_certs_from_string((second + a.cert).c_str(),
                                                         CERT_SOURCE_STORE, 0));
        authority_cert_expire_old(k.now);
        EXPECT_EQ(k.old_kept,
                  authority_cert_get_by_digests(a.identity_digest, a.signing_key_digest) != nullptr);
        // Holds in all three cases, also ten seconds before the successor's publication: being the
        // newest does not depend on the current time.
        const authority_cert_t *newest = authority_cert_get_newest_by_id(a.identity_digest);
        ASSERT_NE(nullptr, newest);
        EXPECT_EQ(0, memcmp(newest->signing_key_digest, fresh.signing_key_digest, DIGEST_LEN));
    }
}

/* An authority finds its own current and legacy certificates by signing key, also when no copy
 * of them was ever loaded into the store: a vote or signature made with either key is ours. */
class OwnAuthCert : public relay_datadir
{
  protected:
    void TearDown() override
    {
        authority_certs_free_all();
        relay_datadir::TearDown();
    }
    // The identity key is not written, since init_keys() gets by without it. A failed ASSERT in
    // here only leaves this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
    // as well.
    void install(const doc_authority &a, const char *key_file, const char *cert_file)
    {
        std::filesystem::create_directories(path("keys"));
        ASSERT_EQ(0, crypto_pk_write_private_key_to_filename(a.signing, path(key_file).c_str()));
        ASSERT_EQ(0, write_str_to_file(path(cert_file).c_str(), a.cert.c_str(), 0));
    }
};

TEST_F(OwnAuthCert, OwnAndLegacyCertificatesAreFoundBySigningKey)
{
    doc_authority own, legacy, stranger;
    ASSERT_NO_FATAL_FAILURE(install(own, "keys/authority_signing_key", "keys/authority_certificate"));
    ASSERT_NO_FATAL_FAILURE(install(legacy, "keys/legacy_signing_key", "keys/legacy_certificate"));
    or_options_t *o = get_options_mutable();
    // Set before init_keys(), which loads the keys and certificates according to these options;
    // the legacy pair has an option of its own.
    o->AuthoritativeDir = 1;
    o->V3AuthoritativeDir = 1;
    o->V3AuthUseLegacyKey = 1;
    ASSERT_EQ(0, init_keys());
    // Neither may be null, or the comparisons below could succeed by finding nothing on both
    // sides.
    ASSERT_NE(nullptr, get_my_v3_authority_cert());
    ASSERT_NE(nullptr, get_my_v3_legacy_cert());
    /* The store comes into being with the first certificate loaded, a stranger's. */
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(stranger.cert.c_str(), CERT_SOURCE_BY_ID, 0));
    EXPECT_EQ(get_my_v3_authority_cert(), authority_cert_get_by_sk_digest(own.signing_key_digest));
    EXPECT_EQ(get_my_v3_legacy_cert(), authority_cert_get_by_sk_digest(legacy.signing_key_digest));
    const char unknown[DIGEST_LEN] = {1, 2, 3};
    EXPECT_EQ(nullptr, authority_cert_get_by_sk_digest(unknown));
}

} // namespace
