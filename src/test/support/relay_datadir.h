/* A fixture for tests of the relay's keys: a fresh data directory under /tmp with the options of
 * a public relay named "keytest" installed, the crypto and TLS layers up, and everything the key
 * modules hold freed again afterwards. */
#ifndef MOX_TEST_SUPPORT_RELAY_DATADIR_H
#define MOX_TEST_SUPPORT_RELAY_DATADIR_H

#include <gtest/gtest.h>

#include <ctime>
#include <string>

class relay_datadir : public ::testing::Test
{
  protected:
    std::string dir;
    void SetUp() override;
    void TearDown() override;
    /* The path of name inside the data directory. */
    std::string path(const std::string &name) const { return dir + "/data/" + name; }
    /* The whole file, or "" when it cannot be read. */
    static std::string read(const std::string &fname);
    /* The first 32 bytes of a tagged key file up to the first zero byte. */
    static std::string header(const std::string &fname);
    /* At time now, an ORPort of 9001 on the published address 127.0.0.1, under a test network's
     * authority so that a loopback address may be published. */
    static void configure_loopback_relay(time_t now);
    /* Makes the keys of the relay configured above, starts its bandwidth history, settles
     * hibernation at now and forgets the authority again. The history is freed by the caller. */
    static void start_loopback_relay(time_t now);
};

#endif
