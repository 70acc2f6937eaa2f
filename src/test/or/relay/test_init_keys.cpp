/*
 * Checks two situations in which init_keys() must return -1 and leave no identity key file behind:
 * an authority without its signing key, and a data directory whose lock is already held. Both
 * tests prepare files in the fixture's data directory, call init_keys(), and then compare the
 * captured log with what is on disk.
 */
#include "or/relay/init_keys.h"

#include "or/identity/router_keys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

#include "common/files.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "support/log_capture.h"
#include "support/relay_datadir.h"

namespace
{

class RelayRsaKeys : public relay_datadir
{
};

TEST_F(RelayRsaKeys, AuthorityWithoutSigningKeyRefusesToStart)
{
    or_options_t *o = get_options_mutable();
    o->AuthoritativeDir = 1;
    o->V3AuthoritativeDir = 1;
    std::filesystem::create_directories(path("keys"));
    ASSERT_EQ(0, write_str_to_file(path("keys/authority_certificate").c_str(), "cert\n", 0));
    log_capture logs;
    EXPECT_EQ(-1, init_keys());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "No version 3 directory key found in"));
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_DIR, "unable to load our v3 authority keys"));
    /* Nothing of the relay's own identity was made for an authority that cannot sign. */
    EXPECT_FALSE(std::filesystem::exists(path("keys/secret_id_key")));
    EXPECT_EQ(nullptr, get_my_v3_authority_cert());
}

TEST_F(RelayRsaKeys, NoNewKeysWhileAnotherProcessHoldsTheLock)
{
    std::filesystem::create_directories(path(""));
    const int fd = open(path("lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // An flock() lock belongs to the open file description, so a second open of the same file
    // conflicts even inside one process. That lets this test play the other process without a
    // fork.
    ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
    log_capture logs;
    EXPECT_EQ(-1, init_keys());
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_GENERAL, "Another Mox process has locked"));
    EXPECT_FALSE(std::filesystem::exists(path("keys/secret_id_key")));
    close(fd);
    /* With the lock free again the keys are made. */
    EXPECT_EQ(0, init_keys());
    EXPECT_TRUE(std::filesystem::exists(path("keys/secret_id_key")));
}

} // namespace
