/* A small generated directory for tests of the stores, the consensus cache and the node list:
 * authorities registered as trusted directory servers with their certificates, relays with
 * signed descriptors, extra-info documents and microdescriptors, and consensuses of both
 * flavors over them, signed by any chosen set of the authorities. Not part of the daemon. */
#ifndef MOX_TEST_SUPPORT_TEST_NETWORK_H
#define MOX_TEST_SUPPORT_TEST_NETWORK_H

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/doc_writer.h"

struct test_network {
    /* valid_after of the consensuses; relays publish an hour before it. */
    time_t t0 = 1700000000;
    std::vector<std::unique_ptr<doc_authority>> auths;
    std::vector<std::unique_ptr<doc_relay>> relays;
    std::vector<std::string> descriptors; /* signed, one per relay */
    std::vector<std::string> extrainfos;  /* signed, one per relay, named by its descriptor */
    std::vector<std::string> microdescs;  /* one per relay */
    /* Consensus flags per relay ("Fast Running Valid" and Guard/Exit by default). */
    std::vector<std::string> flags;

    /* n_auth authorities (directory ports 7000 + i) and n_relays relays (OR ports 20000 + i),
     * all at 127.0.0.1; consensuses valid from t0. */
    test_network(int n_auth, int n_relays, time_t t0 = 1700000000);
    ~test_network();
    /* Signs relay i's documents anew, after its address, ports or keys changed. */
    void sign_relay(size_t i);

    /* Adds every authority as a v3 trusted directory server. */
    void register_authorities() const;
    /* Every authority's key certificate, concatenated. */
    std::string certs() const;
    /* The consensus of the flavor over every relay, signed by the authorities whose indexes are
     * given (every one when signers is empty), valid from t0 + shift. */
    std::string consensus(consensus_flavor_t flavor, const std::vector<int> &signers = {},
                          time_t shift = 0) const;
    /* The consensus entries (for tests that change them before signing). */
    std::vector<doc_entry> entries(consensus_flavor_t flavor) const;
    /* A consensus over the given entries. */
    std::string consensus_over(const doc_ns_header &h, std::vector<doc_entry> entries,
                               const std::vector<int> &signers) const;
    /* The ns consensus over every relay with the HSDir flag added to each, signed by all. */
    std::string hsdir_consensus() const;
    /* The header of the consensuses valid from t0 + shift. */
    doc_ns_header header(consensus_flavor_t flavor, time_t shift = 0) const;
    /* All descriptors (all extra-info documents, all microdescriptors), concatenated. */
    std::string all_descriptors() const;
    std::string all_extrainfos() const;
    std::string all_microdescs() const;
};

/* A fresh private data directory under /tmp, removed (with its files) by the destructor. */
struct test_data_dir {
    std::string path;
    test_data_dir();
    ~test_data_dir();
    test_data_dir(const test_data_dir &) = delete;
    test_data_dir &operator=(const test_data_dir &) = delete;
    /* The path of a file inside it. */
    std::string file(const std::string &name) const;
};

/* Frees the router list, the consensuses, the node list, the microdescriptors and the
 * directory-information state, as a restart would. */
void test_network_forget_everything(void);

/* A test with the directory of one shared network: every test gets a fresh data directory and
 * options (full descriptors for circuits, the cached time an hour after the relays published),
 * the authorities registered and their certificates loaded; directory requests are recorded
 * and not opened. */
class DirTest : public ::testing::Test
{
  protected:
    static test_network *net;
    /* The size of the shared network; a suite may set these before its first test. */
    static int n_auth, n_relays;
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    std::unique_ptr<test_data_dir> dir;
    void SetUp() override;
    void TearDown() override;
    /* Installs the consensus of the flavor as downloaded (0 expected). */
    void install_consensus(consensus_flavor_t flavor);
    /* Loads every descriptor as a download, with the directory client's annotations. */
    int download_descriptors(const std::string &text);
    /* Forgets everything in memory and loads it back from the data directory, as a restart. */
    void restart();
};

#endif
