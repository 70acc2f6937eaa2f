/*
 * Fills the directory cache with small consensus documents and checks how a server connection
 * hands them out, then puts the control port's "dir/server/" questions to a small network's router
 * list. A spooling test hangs a stack of keys and a source on the connection, calls
 * connection_dirserv_flushed_some() and empties the output buffer by hand, as no socket takes the
 * bytes. The cache and the connection share reference-counted blobs, so the order of replacing,
 * sending and releasing matters. The control port tests need a consensus installed before the
 * descriptors are loaded.
 */
#include "or/directory/dirserv_spool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/compress.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/directory/cached_dir_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/control/control_getinfo.h"
#include "or/mainloop/connection.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "support/inflate_text.h"
#include "support/log_capture.h"
#include "support/test_network.h"
#include "support/test_options.h"

namespace
{

class SpoolTest : public ::testing::Test
{
  protected:
    // Made anew in SetUp and freed in TearDown; no test here frees it.
    dir_connection_t *conn = nullptr;
    common_digests_t digests{};

    void SetUp() override
    {
        install_test_options_once();
        update_approx_time(time(nullptr));
        conn = dir_connection_new(AF_INET);
        conn->state = DIR_CONN_STATE_SERVER_WRITING;
    }
    void TearDown() override
    {
        // A test that stops halfway can leave a blob attached, so the connection's reference is
        // given back by hand. The pointer is cleared before connection_free() so that nothing
        // there can meet a reference already dropped.
        cached_dir_decref(conn->cached_dir);
        conn->cached_dir = nullptr;
        connection_free(TO_CONN(conn));
        // The cache outlives the fixture; without this a consensus set by one test would still be
        // found by the next.
        dirserv_spool_free_all();
    }
    /* Starts spooling the keys and collects everything written. */
    std::string spool(const std::vector<std::string> &keys, int src)
    {
        // The connection takes over the stack and its keys: spool() doesn't free them, and a
        // finished transfer leaves the pointer null.
        conn->fingerprint_stack = smartlist_new();
        for (const auto &k : keys) {
            /* Consensus keys are 20 bytes, microdescriptor keys 32. */
            const size_t len = k.size() > DIGEST_LEN ? k.size() : DIGEST_LEN;
            // Zero filling pads a short name to a full key: "microdesc" is 9 bytes and gets 11
            // NULs behind it, while a 32 byte key fills its buffer exactly.
            char *key = static_cast<char *>(mox_malloc_zero(len));
            memcpy(key, k.data(), k.size());
            smartlist_add(conn->fingerprint_stack, key);
        }
        conn->dir_spool_src = (unsigned)src;
        std::string out;
        // The bound keeps a spooler that makes no progress from hanging the test. Running out of
        // rounds raises no failure here; the caller sees it as wrong output.
        for (int round = 0; round < 10000; ++round) {
            EXPECT_EQ(0, connection_dirserv_flushed_some(conn));
            const size_t n = buf_datalen(conn->outbuf);
            std::string piece(n, '\0');
            // An empty buffer is normal in a round that produced nothing, so the fetch is skipped
            // then.
            if (n) {
                EXPECT_GE(fetch_from_buf(piece.data(), n, conn->outbuf), 0);
            }
            // The bytes were taken straight from the buffer and not written to a socket, so the
            // count of bytes waiting to be flushed has to be reset by hand.
            conn->outbuf_flushlen = 0;
            out += piece;
            // The source can turn to none in the same round that yields the last bytes, so one
            // more call follows, which must also return 0. The loop ends once a round is both
            // finished and empty.
            if (conn->dir_spool_src == DIR_SPOOL_NONE && !n)
                break;
        }
        return out;
    }
};

TEST_F(SpoolTest, LookupByKey)
{
    dirserv_set_cached_consensus_networkstatus("ns\n", "ns", &digests, 1);
    dirserv_set_cached_consensus_networkstatus("md\n", "microdesc", &digests, 1);
    char zero[DIGEST_LEN] = {0};
    // The initializer fills the rest of the array with zeros, so the name is terminated within the
    // 20 bytes.
    char md[DIGEST_LEN] = "microdesc";
    char nonul[DIGEST_LEN];
    memset(nonul, 'a', sizeof(nonul));
    ASSERT_NE(nullptr, lookup_cached_dir_by_fp(zero));
    EXPECT_STREQ("ns\n", lookup_cached_dir_by_fp(zero)->dir);
    ASSERT_NE(nullptr, lookup_cached_dir_by_fp(md));
    EXPECT_STREQ("md\n", lookup_cached_dir_by_fp(md)->dir);
    /* Twenty bytes without a NUL name no flavor. */
    EXPECT_EQ(nullptr, lookup_cached_dir_by_fp(nonul));
    char other[DIGEST_LEN] = "bogus";
    EXPECT_EQ(nullptr, lookup_cached_dir_by_fp(other));
}

TEST_F(SpoolTest, TwoFlavorsInflatedEachWithItsOwnStream)
{
    // Different letters and lengths make swapped, mixed or cut documents show up in the
    // comparison.
    std::string ns(50000, 'n'), md(30000, 'm');
    for (size_t i = 0; i < ns.size(); i += 61)
        ns[i] = '\n';
    dirserv_set_cached_consensus_networkstatus(ns.c_str(), "ns", &digests, 1);
    dirserv_set_cached_consensus_networkstatus(md.c_str(), "microdesc", &digests, 1);
    // A first argument of 0 asks for a decompressing stream: the connection sends plain text
    // although the cached blobs are compressed. Each blob is a stream of its own, so the state
    // left from the first can't serve the second.
    conn->zlib_state = mox_zlib_new(0, ZLIB_METHOD, HIGH_COMPRESSION);
    /* Taken from the end: "ns" first. */
    const std::string out = spool({"microdesc", std::string(DIGEST_LEN, '\0')},
                                  DIR_SPOOL_NETWORKSTATUS);
    // Comparing inside EXPECT_TRUE keeps 80000 bytes out of a failure message; the size is printed
    // instead.
    EXPECT_TRUE(out == ns + md) << out.size();
    EXPECT_EQ(nullptr, conn->zlib_state);
    EXPECT_EQ(nullptr, conn->fingerprint_stack);
}

TEST_F(SpoolTest, CompressedAnswerOfNothingIsAValidEmptyStream)
{
    conn->zlib_state = mox_zlib_new(1, ZLIB_METHOD, HIGH_COMPRESSION);
    // No microdescriptor has been stored under this key, so the spooler has nothing to send.
    std::string key(32, 'x');
    const std::string out = spool({key}, DIR_SPOOL_MICRODESC);
    // Even with no content a zlib stream has a header and a trailer, so an empty answer would not
    // be readable for a client that expects compressed data.
    EXPECT_FALSE(out.empty());
    EXPECT_EQ("", inflate_text(out));
    EXPECT_EQ(nullptr, conn->zlib_state);
}

TEST_F(SpoolTest, ReplacedBlobLivesUntilItsLastSenderFinishes)
{
    /* Letters that do not compress much, so the blob takes several pieces. */
    std::string first(100000, 'a');
    uint32_t x = 12345;
    for (char &ch : first) {
        // Unsigned arithmetic wraps at 32 bits, which gives the same letters on each run. From
        // 12345 the first x is 3554416254; its upper half is 54236, or 26 * 2086, so the first
        // letter is 'a'.
        x = x * 1103515245u + 12345u;
        ch = (char)('a' + (x >> 16) % 26);
    }
    dirserv_set_cached_consensus_networkstatus(first.c_str(), "ns", &digests, 1);
    conn->fingerprint_stack = smartlist_new();
    smartlist_add(conn->fingerprint_stack, mox_malloc_zero(DIGEST_LEN));
    conn->dir_spool_src = DIR_SPOOL_NETWORKSTATUS;
    // A single call attaches the blob but must not finish it, or the reference checks below would
    // have nothing to look at.
    ASSERT_EQ(0, connection_dirserv_flushed_some(conn));
    ASSERT_NE(nullptr, conn->cached_dir);
    const cached_dir_t *held = conn->cached_dir;
    // One reference belongs to the cache, the other to the connection.
    EXPECT_EQ(2, held->refcnt);

    /* A new consensus replaces it in the cache; the sender's reference keeps it. */
    dirserv_set_cached_consensus_networkstatus("new\n", "ns", &digests, 2);
    EXPECT_NE(held, dirserv_get_consensus("ns"));
    EXPECT_EQ(1, held->refcnt);
    std::string z(buf_datalen(conn->outbuf), '\0');
    EXPECT_GE(fetch_from_buf(z.data(), z.size(), conn->outbuf), 0);
    conn->outbuf_flushlen = 0;
    for (int i = 0; i < 100 && conn->dir_spool_src != DIR_SPOOL_NONE; ++i) {
        ASSERT_EQ(0, connection_dirserv_flushed_some(conn));
        std::string piece(buf_datalen(conn->outbuf), '\0');
        EXPECT_GE(fetch_from_buf(piece.data(), piece.size(), conn->outbuf), 0);
        conn->outbuf_flushlen = 0;
        z += piece;
    }
    // The last reference went with the end of the transfer, so held must not be read from here on.
    EXPECT_EQ(nullptr, conn->cached_dir);
    // No zlib state was set on this connection, so the stored compressed bytes went out as they
    // are and have to be inflated here.
    EXPECT_TRUE(first == inflate_text(z));
}

TEST_F(SpoolTest, OldStatusesAndEstimates)
{
    dirserv_set_cached_consensus_networkstatus(std::string(5000, 'x').c_str(), "ns", &digests,
                                               1000);
    smartlist_t *keys = smartlist_new();
    smartlist_add(keys, mox_malloc_zero(DIGEST_LEN));
    char *unknown = static_cast<char *>(mox_malloc_zero(DIGEST_LEN));
    strcpy(unknown, "nothing");
    smartlist_add(keys, unknown);
    // The unknown key adds nothing to the estimate: 5000 is the one document's plain length, and
    // with the last argument set its compressed length counts instead.
    EXPECT_EQ(5000u, dirserv_estimate_data_size(keys, 0, 0));
    EXPECT_EQ(dirserv_get_consensus("ns")->dir_z_len, dirserv_estimate_data_size(keys, 0, 1));
    // The result tells whether a key named a cached document, not whether one was removed. With
    // the document published at 1000, cutoff 999 keeps both keys; cutoff 1000 drops its key and
    // still returns 1; afterwards just the unknown key is left and the result is 0.
    EXPECT_EQ(1, dirserv_remove_old_statuses(keys, 999));
    EXPECT_EQ(2, smartlist_len(keys));
    EXPECT_EQ(1, dirserv_remove_old_statuses(keys, 1000));
    EXPECT_EQ(1, smartlist_len(keys));
    EXPECT_EQ(0, dirserv_remove_old_statuses(keys, 0));
    SMARTLIST_FOREACH(keys, char *, cp, mox_free(cp));
    smartlist_free(keys);
}

/* The control port's "dir/server/" questions, over the router list of a small network. */
class DirServerKeys : public DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        install_consensus(FLAV_NS);
        ASSERT_EQ(n_relays, download_descriptors(net->all_descriptors()));
    }
    // The cast lets a test change the stored descriptor in place. Relays not in the router list
    // give null, which SetUp rules out by requiring that the descriptors load.
    static routerinfo_t *ri(size_t relay)
    {
        return const_cast<routerinfo_t *>(
            router_get_by_id_digest(net->relays[relay]->identity_digest));
    }
    static std::string body(size_t relay)
    {
        const signed_descriptor_t *sd = &ri(relay)->cache_info;
        // The length is passed explicitly because the body is delimited by signed_descriptor_len,
        // not by a terminator.
        return std::string(signed_descriptor_get_body(sd), sd->signed_descriptor_len);
    }
    static std::string digest_hex(size_t relay)
    {
        char hex[HEX_DIGEST_LEN + 1];
        base16_encode(hex, sizeof(hex), ri(relay)->cache_info.signed_descriptor_digest,
                      DIGEST_LEN);
        return hex;
    }
    /* The answer, or "<error: message>". */
    static std::string ask(const std::string &question)
    {
        char *answer = nullptr;
        const char *errmsg = nullptr;
        if (getinfo_helper_dir(nullptr, question.c_str(), &answer, &errmsg) < 0)
            return std::string("<error: ") + (errmsg ? errmsg : "") + ">";
        std::string out = answer ? answer : "<none>";
        mox_free(answer);
        return out;
    }
};

TEST_F(DirServerKeys, DescriptorsByKey)
{
    /* A descriptor that unencrypted links may not carry is still the controller's to see. */
    ri(0)->cache_info.send_unencrypted = 0;
    const std::string all = ask("dir/server/all");
    for (int i = 0; i < n_relays; ++i)
        EXPECT_NE(std::string::npos, all.find(body((size_t)i))) << i;
    size_t total = 0;
    for (int i = 0; i < n_relays; ++i)
        total += body((size_t)i).size();
    // The bodies were each found above; equal totals show that nothing else, such as a separator,
    // stands between them.
    EXPECT_EQ(total, all.size());

    const std::string fp = "dir/server/fp/" + net->relays[1]->hex_id();
    EXPECT_EQ(body(1), ask(fp));
    EXPECT_EQ(body(2), ask("dir/server/d/" + digest_hex(2)));

    /* A day after publication, by identity the descriptor counts as expired; by digest not. */
    update_approx_time(ri(1)->cache_info.published_on + 86400);
    log_capture logs;
    EXPECT_EQ("<error: Servers unavailable>", ask(fp));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONTROL, "getinfo '" + fp + "': Servers unavailable"));
    EXPECT_EQ(body(1), ask("dir/server/d/" + digest_hex(1)));

    EXPECT_EQ("<error: Servers unavailable>", ask("dir/server/authority"));
    // Forty hex digits make a well-formed digest that no descriptor has, so this is a lookup that
    // fails; the next question fails because its form is unknown.
    EXPECT_EQ("<error: Servers unavailable>", ask("dir/server/d/" + std::string(40, 'A')));
    EXPECT_EQ("<error: Key not recognized>", ask("dir/server/nonsense"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONTROL,
                            "getinfo 'dir/server/nonsense': Key not recognized"));
}

} // namespace
