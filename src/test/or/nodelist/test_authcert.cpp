#include "or/nodelist/authcert.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "common/files.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/nodelist/routerlist.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

class AuthCert : public DirTest
{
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
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, trusted_dirs_load_certs_from_string(a.cert.c_str(), CERT_SOURCE_BY_ID, 0));
    EXPECT_TRUE(authority_cert_dl_looks_uncertain(a.identity_digest));

    /* A certificate of an authority nobody configured is not kept by a client. */
    doc_authority stranger;
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(stranger.cert.c_str(), CERT_SOURCE_BY_ID, 0));
    EXPECT_EQ(nullptr, authority_cert_get_newest_by_id(stranger.identity_digest));
    EXPECT_EQ(-1, trusted_dirs_load_certs_from_string("dir-key-certificate-version 3\n",
                                                      CERT_SOURCE_BY_ID, 0));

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

} // namespace
