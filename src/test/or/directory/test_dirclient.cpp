/*
 * Checks how a directory client turns a server's raw answer into a decoded body, log lines and
 * download bookkeeping. The body tests call dirclient_decode_body directly on compressed,
 * mislabelled, cut or junk input; the response tests load a whole HTTP answer into a connection's
 * inbuf and run dirclient_handle_response on it. The DirTest-based ones then look at shared state
 * the handler changes: failure counters in the consensus entries, an authority's acceptance flag,
 * and the close marks of other connections. Log lines are counted through a log_capture, which has
 * to exist before the call under test.
 */
#define DIRCLIENT_PRIVATE
#include "or/directory/dirclient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/compress.h"
#include "common/crypto/crypto_format.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/directory/download_status_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/proto_http.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirlist.h"
#include "support/dir_fixtures.h"
#include "support/log_capture.h"
#include "support/test_network.h"
#include "support/test_options.h"

namespace
{

// Holds no "onion-key" text, so DecodingTable can accept it as a server descriptor and still
// expect it to be refused as a microdescriptor.
const std::string doc = "router relay1 127.0.0.1 9001 0 0\nplatform Mox test\n";

std::string compressed(const std::string &text, compress_method_t method)
{
    char *out = nullptr;
    size_t len = 0;
    // ASSERT_EQ cannot be used here, since it returns void and this function returns a string.
    EXPECT_EQ(0, mox_gzip_compress(&out, &len, text.data(), text.size(), method));
    // Copied by length because compressed bytes can include NULs, which would end a C-string copy
    // early.
    std::string s(out, len);
    mox_free(out);
    return s;
}

// Each row pairs a body with the encoding its server declared. A wrong label is survivable as long
// as the body can be recognised or inflated, and costs only an info line; junk, a cut stream or
// the wrong kind of document gives -1 and no output.
TEST(DirClientBody, DecodingTable)
{
    install_test_options_once();
    const std::string z = compressed(doc, ZLIB_METHOD);
    const std::string gz = compressed(doc, GZIP_METHOD);
    struct {
        const char *what;
        std::string body;
        // declared is the label passed to the decoder, independent of how body was really made;
        // want is compared only when result is 0.
        int declared, purpose, partial, result;
        std::string want;
        const char *log; /* an info line that must appear, or null */
    } cases[] = {
        {"plain", doc, HTTP_COMPRESS_NONE, DIR_PURPOSE_FETCH_SERVERDESC, 0, 0, doc, nullptr},
        {"deflate", z, HTTP_COMPRESS_ZLIB, DIR_PURPOSE_FETCH_SERVERDESC, 0, 0, doc, nullptr},
        {"gzip", gz, HTTP_COMPRESS_GZIP, DIR_PURPOSE_FETCH_CONSENSUS, 0, 0, doc, nullptr},
        {"gzip labelled deflate", gz, HTTP_COMPRESS_ZLIB, DIR_PURPOSE_FETCH_SERVERDESC, 0, 0, doc,
         "was labeled as deflated, but it seems to be gzipped.  Trying both."},
        {"deflate unlabelled", z, HTTP_COMPRESS_NONE, DIR_PURPOSE_FETCH_SERVERDESC, 0, 0, doc,
         "was labeled as uncompressed, but it seems to be deflated."},
        {"unknown label", z, HTTP_COMPRESS_UNKNOWN, DIR_PURPOSE_FETCH_CONSENSUS, 0, 0, doc,
         "with an unknown Content-Encoding"},
        {"short junk", std::string(20, '\x01'), HTTP_COMPRESS_NONE, DIR_PURPOSE_FETCH_SERVERDESC,
         0, -1, "", "Unable to decompress HTTP body"},
        {"short junk, its label", std::string(20, '\x01'), HTTP_COMPRESS_NONE,
         DIR_PURPOSE_FETCH_SERVERDESC, 0, -1, "",
         "was labeled as uncompressed, but it seems to be confusing binary junk."},
        {"plain labelled deflate", doc, HTTP_COMPRESS_ZLIB, DIR_PURPOSE_FETCH_SERVERDESC, 0, 0,
         doc, "was labeled as deflated, but it seems to be uncompressed.  Trying both."},
        {"empty", "", HTTP_COMPRESS_NONE, DIR_PURPOSE_FETCH_CONSENSUS, 0, 0, "", nullptr},
        {"microdesc needs onion-key", doc, HTTP_COMPRESS_NONE, DIR_PURPOSE_FETCH_MICRODESC, 0, -1,
         "", nullptr},
        {"truncated deflate refused", z.substr(0, z.size() - 6), HTTP_COMPRESS_ZLIB,
         DIR_PURPOSE_FETCH_CONSENSUS, 0, -1, "", nullptr},
    };
    for (const auto &c : cases) {
        // A fresh capture per row keeps the count of exactly one from including lines logged by
        // earlier rows.
        log_capture logs;
        char *out = nullptr;
        size_t out_len = 0;
        EXPECT_EQ(c.result, dirclient_decode_body(c.body.data(), c.body.size(), c.declared,
                                                  c.purpose, c.partial, "127.0.0.1", 9030, &out,
                                                  &out_len))
            << c.what;
        if (c.result == 0) {
            EXPECT_EQ(c.want, std::string(out, out_len)) << c.what;
        } else {
            // A failed decode must hand back no buffer, so a caller has nothing to free or
            // misread.
            EXPECT_EQ(nullptr, out) << c.what;
        }
        if (c.log) {
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_HTTP, c.log)) << c.what;
        }
        mox_free(out);
    }
}

/* A truncated deflate stream keeps what inflated, where partial bodies are allowed. */
TEST(DirClientBody, PartialBodiesKeepWhatInflated)
{
    install_test_options_once();
    // The 200 lines come to 6890 bytes (10 of 33, 90 of 34 and 100 of 35), enough for half of the
    // compressed stream to inflate to something.
    std::string big;
    for (int i = 0; i < 200; ++i)
        big += "router relay" + std::to_string(i) + " 127.0.0.1 9001 0 0\n";
    const std::string z = compressed(big, ZLIB_METHOD);
    char *out = nullptr;
    size_t out_len = 0;
    // Only the first half of the stream is passed, with partial set to 1. The truncated row of
    // DecodingTable passes 0 and is refused though it lacks just 6 bytes. ASSERT stops the test
    // here because the checks below read out.
    ASSERT_EQ(0, dirclient_decode_body(z.data(), z.size() / 2, HTTP_COMPRESS_ZLIB,
                                       DIR_PURPOSE_FETCH_SERVERDESC, 1, "127.0.0.1", 9030, &out,
                                       &out_len));
    // The length has to lie strictly between 0 and 6890, and the bytes must be an exact prefix of
    // the input, so nothing spurious may follow the part that inflated.
    EXPECT_GT(out_len, 0u);
    EXPECT_LT(out_len, big.size());
    EXPECT_EQ(0, memcmp(out, big.data(), out_len));
    mox_free(out);
}

/* A client connection whose input is a server's whole answer. */
struct answered_conn {
    // Owned by this object from constructor to destructor, so a test can still use the connection
    // after the response has been handled.
    dir_connection_t *conn;
    answered_conn(int purpose, const char *resource, const std::string &answer)
    {
        conn = dir_connection_new(AF_INET);
        conn->address = mox_strdup("127.0.0.1");
        conn->port = 9030;
        conn->purpose = (unsigned)purpose;
        // Set directly instead of being reached by sending a request; the handler then finds a
        // client that is waiting for its answer.
        conn->state = DIR_CONN_STATE_CLIENT_READING;
        // Uploads have no resource and pass null, which is kept as null instead of being
        // duplicated.
        conn->requested_resource = resource ? mox_strdup(resource) : nullptr;
        // Status line, headers and body go in together, just as the handler will take them out of
        // inbuf.
        EXPECT_GE(write_to_buf(answer.data(), answer.size(), conn->inbuf), 0);
    }
    ~answered_conn() { connection_free_(TO_CONN(conn)); }
};

TEST(DirClientResponse, RefusedAnswersFailTheRequest)
{
    install_test_options_once();
    // The rows fail at different stages: the status code, the status line, the search for the end
    // of the headers, and the decoding of the body.
    struct {
        const char *what;
        std::string answer;
        const char *log;
    } cases[] = {
        {"busy", "HTTP/1.0 503 Directory busy\r\n\r\n", "Received http status code 503"},
        {"bad status line", "HTTP/2.0 200 OK\r\n\r\n", "Unparseable headers"},
        {"no header end", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n", "not all here"},
        {"junk body", "HTTP/1.0 200 OK\r\n\r\n" + std::string(40, '\x02'),
         "Unable to decompress HTTP body"},
    };
    for (const auto &c : cases) {
        log_capture logs;
        answered_conn ac(DIR_PURPOSE_FETCH_CERTIFICATE, "fp/AA", c.answer);
        EXPECT_EQ(-1, dirclient_handle_response(ac.conn)) << c.what;
        // Info and warn counts are added so that the row need not fix the severity, while a line
        // logged at both would give 2 and fail.
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_ALL_DOMAINS, c.log) + logs.count(LOG_WARN, LD_ALL_DOMAINS, c.log))
            << c.what;
    }
}

/* A refused descriptor, microdescriptor or certificate fetch names the server's reason, escaped,
 * and the path it asked for, in quotes once, in one log line, and hands the digests on as failed
 * downloads. */
TEST(DirClientResponse, RefusalLogNamesReasonAndResource)
{
    install_test_options_once();
    // 43 characters is the length of a 32-byte digest in base64 without padding.
    const std::string md = "d/" + std::string(43, 'A');
    // Kept in a named string because the table stores only the c_str() pointers, which must stay
    // valid through the loop.
    const std::string md_log =
        "(\"Not found\") from server '127.0.0.1:9030' while fetching \"/mox/micro/" + md + "\".";
    // Each expected text runs from the quoted reason to the closing quote and full stop, so a path
    // quoted twice or a reason split into another line would not match.
    struct {
        int purpose;
        const char *resource;
        const char *log;
    } cases[] = {
        {DIR_PURPOSE_FETCH_SERVERDESC, "d/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         "(\"Not found\") from server '127.0.0.1:9030' while fetching "
         "\"/mox/server/d/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"."},
        {DIR_PURPOSE_FETCH_MICRODESC, md.c_str(), md_log.c_str()},
        {DIR_PURPOSE_FETCH_CERTIFICATE, "fp/AA",
         "(\"Not found\") from server '127.0.0.1:9030' while fetching \"/mox/keys/fp/AA\"."},
    };
    for (const auto &c : cases) {
        log_capture logs;
        // The result is ignored in this test; RefusedDescriptorFetchCountsEachWantedDescriptor
        // checks it for server descriptors.
        answered_conn ac(c.purpose, c.resource, "HTTP/1.0 404 Not found\r\n\r\n");
        (void)dirclient_handle_response(ac.conn);
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_ALL_DOMAINS, c.log) +
                         logs.count(LOG_WARN, LD_ALL_DOMAINS, c.log))
            << c.resource;
        /* The refused descriptors are counted as failed, not rejected as malformed. */
        EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "Malformed fingerprint")) << c.resource;
    }
}

/* A consensus fetch refused by status counts as one failure of its flavor, also after the
 * close's bookkeeping. */
TEST(DirClientResponse, BadConsensusStatusCountsOnce)
{
    install_test_options_once();
    // The flavor's download status outlives a single test, so it is reset here and again at the
    // end to keep this failure from reaching other tests.
    networkstatus_reset_download_failures();
    download_status_t *dls = networkstatus_get_dl_status_by_flavor(FLAV_NS);
    // Copied as a number because dls points at the live status, which changes below.
    const int before = dls->n_download_failures;
    answered_conn ac(DIR_PURPOSE_FETCH_CONSENSUS, "ns", "HTTP/1.0 404 Not found\r\n\r\n");
    EXPECT_EQ(-1, dirclient_handle_response(ac.conn));
    // Called by hand, as no main loop runs here to close the connection. From a count of 0 the
    // result must be 1; 2 would mean that the handler and this call both counted the same failure.
    dirclient_request_failed(ac.conn);
    EXPECT_EQ(before + 1, dls->n_download_failures);
    networkstatus_reset_download_failures();
}

/* Answers against a consensus whose entries hold the download status of each document. */
class DirClientDownloads : public DirTest
{
  protected:
    /* The i-th entry of the latest consensus of the flavor. */
    static routerstatus_t *entry(consensus_flavor_t flavor, int i)
    {
        // The result points into the consensus's own list, so counters read through it show what
        // the handler changed. A consensus of this flavor must be installed first.
        networkstatus_t *c = networkstatus_get_latest_consensus_by_flavor(flavor);
        return smartlist_get_as<routerstatus_t>(c->routerstatus_list, i);
    }
};

/* A refused descriptor fetch counts against each wanted descriptor; 404 and "Servers
 * unavailable." are harmless (result 0, info), any other refusal fails the request. */
TEST_F(DirClientDownloads, RefusedDescriptorFetchCountsEachWantedDescriptor)
{
    // A fatal assertion inside the helper leaves only the helper; this wrapper ends the test too,
    // before entry() would use a consensus that is not there.
    ASSERT_NO_FATAL_FAILURE(install_consensus(FLAV_NS));
    // The two 400 rows differ only in the final full stop, which shows that the reason has to
    // match in full to be treated as harmless.
    struct {
        const char *status_line;
        int result, severity;
    } cases[] = {
        {"HTTP/1.0 404 Not found", 0, LOG_INFO},
        {"HTTP/1.0 400 Servers unavailable.", 0, LOG_INFO},
        {"HTTP/1.0 400 Servers unavailable", -1, LOG_WARN},
        {"HTTP/1.0 500 Internal error", -1, LOG_WARN},
    };
    for (const auto &c : cases) {
        routerstatus_t *a = entry(FLAV_NS, 0), *b = entry(FLAV_NS, 1);
        // Nothing in the loop resets the counters, so each row measures from its own starting
        // value and expects one more.
        const int a_before = a->dl_status.n_download_failures;
        const int b_before = b->dl_status.n_download_failures;
        const std::string hex_a = hex_str(a->descriptor_digest, DIGEST_LEN);
        const std::string hex_b = hex_str(b->descriptor_digest, DIGEST_LEN);
        // Hex digests are joined with "+" here, whereas the base64 ones of a microdescriptor
        // request are joined with "-".
        const std::string res = "d/" + hex_a + "+" + hex_b;
        log_capture logs;
        answered_conn ac(DIR_PURPOSE_FETCH_SERVERDESC, res.c_str(),
                         std::string(c.status_line) + "\r\n\r\n");
        EXPECT_EQ(c.result, dirclient_handle_response(ac.conn)) << c.status_line;
        EXPECT_EQ(1, logs.count(c.severity, LD_DIR, "while fetching \"/mox/server/d/"))
            << c.status_line;
        EXPECT_EQ(a_before + 1, a->dl_status.n_download_failures) << c.status_line;
        EXPECT_EQ(b_before + 1, b->dl_status.n_download_failures) << c.status_line;
    }
}

/* An answer with some of the wanted microdescriptors counts only the missing ones as failed. */
TEST_F(DirClientDownloads, MissingMicrodescriptorsCountAsFailed)
{
    // Set before the consensus is installed, so the microdesc flavor is already the one in use
    // when it arrives.
    get_options_mutable()->UseMicrodescriptors = 1;
    ASSERT_NO_FATAL_FAILURE(install_consensus(FLAV_MICRODESC));
    networkstatus_t *c = networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
    const std::string d_got = doc_microdesc_digest(net->microdescs[0]);
    const std::string d_missing = doc_microdesc_digest(net->microdescs[1]);
    // These point at the live entries, whose counters the handler updates. Finding them by digest
    // avoids assuming that the entries are in the same order as net->microdescs.
    routerstatus_t *got = router_get_mutable_consensus_status_by_descriptor_digest(c, d_got.data());
    routerstatus_t *missing =
        router_get_mutable_consensus_status_by_descriptor_digest(c, d_missing.data());
    ASSERT_NE(nullptr, got);
    ASSERT_NE(nullptr, missing);
    // The extra byte holds the terminating NUL.
    char b64_got[BASE64_DIGEST256_LEN + 1], b64_missing[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(b64_got, d_got.data());
    digest256_to_base64(b64_missing, d_missing.data());
    // "-" is the separator because "+" is itself a base64 character and could occur within a
    // digest.
    const std::string res = std::string("d/") + b64_got + "-" + b64_missing;
    // Both digests are requested, but the body carries only the first document.
    answered_conn ac(DIR_PURPOSE_FETCH_MICRODESC, res.c_str(),
                     "HTTP/1.0 200 OK\r\n\r\n" + net->microdescs[0]);
    // An incomplete answer still counts as a successful request; the shortfall shows only in the
    // missing entry's counter.
    EXPECT_EQ(0, dirclient_handle_response(ac.conn));
    EXPECT_EQ(0, got->dl_status.n_download_failures);
    EXPECT_EQ(1, missing->dl_status.n_download_failures);
}

/* An upload answered 200 counts as accepted by that authority, also when the authority says it
 * had the descriptor already; a 400 does not. */
TEST_F(DirClientDownloads, UploadAcceptedEvenWhenNotNew)
{
    struct {
        const char *answer;
        int accepted;
        const char *log;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nX-Descriptor-Not-New: Yes\r\n\r\n", 1,
         "declined our descriptor (not new)"},
        {"HTTP/1.0 200 OK\r\n\r\n", 1, "after uploading server descriptor: finished."},
        {"HTTP/1.0 400 Bad descriptor\r\n\r\n", 0, "Please correct."},
    };
    for (const auto &c : cases) {
        dir_server_t *ds = smartlist_get_as<dir_server_t>(router_get_trusted_dir_servers(), 0);
        // Cleared for each row, otherwise the acceptance from the first two would still be set
        // when the 400 is checked.
        ds->has_accepted_serverdesc = 0;
        log_capture logs;
        answered_conn ac(DIR_PURPOSE_UPLOAD_SERVERDESC, nullptr, c.answer);
        // The connection must carry the authority's identity digest for the answer to be credited
        // to ds.
        memcpy(ac.conn->identity_digest, ds->digest, DIGEST_LEN);
        // Even the 400 gives 0: the exchange itself was completed, and the refusal shows in the
        // flag and the warning.
        EXPECT_EQ(0, dirclient_handle_response(ac.conn)) << c.answer;
        EXPECT_EQ(c.accepted, (int)ds->has_accepted_serverdesc) << c.answer;
        EXPECT_EQ(1, logs.count(c.accepted ? LOG_INFO : LOG_WARN, LD_GENERAL, c.log)) << c.answer;
    }
}

/* A consensus that loads closes the other fetches of its flavor, and only those. */
TEST_F(DirClientDownloads, LoadedConsensusClosesOtherFetchesOfItsFlavor)
{
    // One fetch of the same flavor and one of the other, so that closing too few and closing too
    // many both fail.
    fake_dir_conn_add(DIR_PURPOSE_FETCH_CONSENSUS, "ns", "127.0.0.2");
    fake_dir_conn_add(DIR_PURPOSE_FETCH_CONSENSUS, "microdesc", "127.0.0.3");
    {
        // The inner block frees the answered connection before the array is scanned.
        answered_conn ac(DIR_PURPOSE_FETCH_CONSENSUS, "ns",
                         "HTTP/1.0 200 OK\r\n\r\n" + net->consensus(FLAV_NS));
        EXPECT_EQ(0, dirclient_handle_response(ac.conn));
    }
    int n_open = 0, n_marked = 0;
    for (const connection_t *conn : smartlist_items<const connection_t>(get_connection_array())) {
        if (conn->type != CONN_TYPE_DIR)
            continue;
        const bool ns = !strcmp(CONST_TO_DIR_CONN(conn)->requested_resource, "ns");
        // Closing means being marked here: the connection stays in the array, and the mark must be
        // set exactly for the "ns" fetch.
        EXPECT_EQ(ns, (bool)conn->marked_for_close);
        ++(conn->marked_for_close ? n_marked : n_open);
    }
    // Without these totals the loop would also pass if the array held no directory connections.
    EXPECT_EQ(1, n_marked);
    EXPECT_EQ(1, n_open);
    // The fake connections sit in the shared connection array and would otherwise be seen by later
    // tests.
    fake_dir_conns_free_all();
}

} // namespace
