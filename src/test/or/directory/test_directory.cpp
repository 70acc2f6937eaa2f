/*
 * Checks the directory client from both ends: how it reads an HTTP response head or a
 * recommended-package line, and what it writes when it sends a request. The request tests hand a
 * directory connection to directory_send_command and compare the bytes left in its output buffer
 * with the expected text. Their fixture registers authorities first, because the consensus URL is
 * built from the registered V3 identities. Later tests enter through the functions that start
 * fetches and uploads, and judge by captured log lines, recorded requests or the connection count.
 * Options are process-wide, so a test that changes one has to put it back.
 */
#define DIRECTORY_PRIVATE
#include "or/directory/directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/address.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_validate.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dirvote.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/history/predict_ports.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

// Accepted rows show what the parser tolerates: leading spaces are skipped, a missing reason
// phrase gives a null reason, a missing Date gives 0, and an unfamiliar encoding is still a
// success, reported as HTTP_COMPRESS_UNKNOWN. Refused rows cover other protocol versions, another
// protocol name, an empty string, and the codes 99 and 600, which sit just outside the accepted
// range.
TEST(ParseHttpResponse, Table)
{
    // In rows whose result is -1 the remaining columns are fillers, since the loop compares the
    // outputs after a successful parse alone.
    struct {
        const char *headers;
        int result, code;
        time_t date;
        int compression;
        const char *reason;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", 0, 200, 0, HTTP_COMPRESS_NONE, "OK"},
        {"  HTTP/1.1 404 Not found here\r\n", 0, 404, 0, HTTP_COMPRESS_NONE, "Not found here"},
        {"HTTP/1.0 200\r\n", 0, 200, 0, HTTP_COMPRESS_NONE, nullptr},
        {"HTTP/1.0 200 OK\r\nDate: Thu, 01 Jan 1970 00:01:00 GMT\r\n", 0, 200, 60,
         HTTP_COMPRESS_NONE, "OK"},
        {"HTTP/1.0 200 OK\r\nContent-Encoding: deflate\r\n", 0, 200, 0, HTTP_COMPRESS_ZLIB, "OK"},
        {"HTTP/1.0 200 OK\r\nContent-Encoding: x-gzip\r\n", 0, 200, 0, HTTP_COMPRESS_GZIP, "OK"},
        {"HTTP/1.0 200 OK\r\nContent-Encoding: identity\r\n", 0, 200, 0, HTTP_COMPRESS_NONE, "OK"},
        {"HTTP/1.0 200 OK\r\nContent-Encoding: brotli\r\n", 0, 200, 0, HTTP_COMPRESS_UNKNOWN, "OK"},
        {"HTTP/1.0 503 Directory busy, try again later\r\n", 0, 503, 0, HTTP_COMPRESS_NONE,
         "Directory busy, try again later"},
        {"HTTP/1.2 200 OK\r\n", -1, 0, 0, 0, nullptr},
        {"HTTP/2.0 200 OK\r\n", -1, 0, 0, 0, nullptr},
        {"HTTP/1.0 99 Low\r\n", -1, 0, 0, 0, nullptr},
        {"HTTP/1.0 600 High\r\n", -1, 0, 0, 0, nullptr},
        {"FTP/1.0 200 OK\r\n", -1, 0, 0, 0, nullptr},
        {"", -1, 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        // The starting values of -1 make a missed write visible: a row without a Date header
        // expects 0, so the parser has to store that 0 itself.
        int code = -1, compression = -1;
        time_t date = -1;
        char *reason = nullptr;
        EXPECT_EQ(c.result, parse_http_response(c.headers, &code, &date, &compression, &reason))
            << c.headers;
        if (c.result == 0) {
            EXPECT_EQ(c.code, code) << c.headers;
            EXPECT_EQ(c.date, date) << c.headers;
            EXPECT_EQ(c.compression, compression) << c.headers;
            // A null reason in the table is a real expectation, not a skipped check: "HTTP/1.0
            // 200" must leave the pointer null rather than hand back an empty string.
            if (c.reason) {
                EXPECT_STREQ(c.reason, reason) << c.headers;
            } else {
                EXPECT_EQ(nullptr, reason) << c.headers;
            }
        }
        // The reason phrase is a heap string owned by the caller, so it is released once per row;
        // rows that produce no phrase pass null here.
        mox_free(reason);
    }
}

// Two promises to callers are held here: outputs they don't want may be null, and a response head
// cut at any byte is parsed by the same rule as a whole one.
TEST(ParseHttpResponse, OptionalOutputsAndTruncation)
{
    int code = 0;
    EXPECT_EQ(0, parse_http_response("HTTP/1.0 200 OK\r\n", &code, nullptr, nullptr, nullptr));
    EXPECT_EQ(200, code);
    const std::string full = "HTTP/1.1 301 Moved\r\nDate: Thu, 01 Jan 1970 00:00:10 GMT\r\n"
                             "Content-Encoding: gzip\r\n\r\n";
    // The bound is inclusive, so both the empty string and the complete head are tried. Cuts
    // inside the Date or Content-Encoding value must still succeed; date and comp are not compared
    // because their values depend on where the cut falls.
    for (size_t n = 0; n <= full.size(); ++n) {
        std::string prefix = full.substr(0, n);
        char *reason = nullptr;
        time_t date = 0;
        int comp = 0;
        code = 0;
        // With n = 11 the text is "HTTP/1.1 30", and a code of 30 is refused just as 99 is in the
        // table. One byte more makes it 301 and the parse succeeds, although the line has no
        // reason and no line end yet.
        int r = parse_http_response(prefix.c_str(), &code, &date, &comp, &reason);
        /* The status line is complete once "HTTP/1.1 301" has been read. */
        EXPECT_EQ(n >= 12 ? 0 : -1, r) << n;
        if (r == 0) {
            EXPECT_EQ(301, code);
        }
        mox_free(reason);
    }
}

// A valid line has a package, a version, a URL and at least one digest, separated by exactly one
// space. A digest needs text on both sides of a single equals sign, so "sha256=", "=abc" and
// "sha256=a=c" all fail. Doubled, leading and trailing spaces fail too, because they would make an
// empty field.
TEST(RecommendedPackages, LineShape)
{
    struct {
        const char *line;
        int ok;
    } cases[] = {
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256=abc", 1},
        {"mox 0.1.0 https://example.com/mox.tar.gz", 0},
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256=abc extra", 0},
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256=abc sha1=def", 1},
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256=", 0},
        {"mox 0.1.0 https://example.com/mox.tar.gz =abc", 0},
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256abc", 0},
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256=a=c", 0},
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256=abc  sha1=def", 0},
        {"mox  0.1.0 https://example.com/mox.tar.gz sha256=abc", 0},
        {" mox 0.1.0 https://example.com/mox.tar.gz sha256=abc", 0},
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256=abc ", 0},
        {"", 0},
    };
    // The result is compared with 1 and 0 exactly, so the validator may not return some other
    // nonzero value for a good line.
    for (const auto &c : cases)
        EXPECT_EQ(c.ok, validate_recommended_package_line(c.line)) << c.line;
}

} // namespace

namespace
{

/* A client directory connection to address:port that nobody reads: its output is the request. */
struct request_conn {
    // Owned by this struct and freed in its destructor. Pass the struct by reference, because a
    // copy would free the same connection a second time.
    dir_connection_t *conn;
    request_conn(const char *address, uint16_t port)
    {
        conn = dir_connection_new(AF_INET);
        // The connection gets its own heap copy of the address rather than the caller's pointer.
        conn->address = mox_strdup(address);
        conn->port = port;
    }
    ~request_conn() { connection_free_(TO_CONN(conn)); }
    // Peeking copies the queued bytes without consuming them, so the request can be read again.
    // The string is sized from the buffer first, which keeps any zero bytes in a payload.
    std::string sent() const
    {
        std::string s(buf_datalen(conn->outbuf), '\0');
        peek_from_buf(s.data(), s.size(), conn->outbuf);
        return s;
    }
};

// Gives each test the same three registered authorities, two of V3 type and one of bridge type.
// TearDown resets the server list and the two proxy options alone; tests restore the other options
// they touch by hand.
class DirRequestTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        // The server list is global, so leftovers from an earlier test are dropped first; an extra
        // V3 authority would change the consensus URL that the golden requests expect.
        clear_dir_servers();
        add_authority("auth1", "\x0a\x1b\x2c", V3_DIRINFO);
        add_authority("auth2", "\xd4\xe5\xf6", V3_DIRINFO);
        add_authority("bridgeauth", "\x11\x22\x33", BRIDGE_DIRINFO);
    }
    void TearDown() override
    {
        clear_dir_servers();
        or_options_t *o = get_options_mutable();
        // Tests set these with mox_strdup, so they are freed here and then nulled, which keeps the
        // next test from seeing a dangling pointer. In tests that set no proxy both are null.
        mox_free(o->HTTPProxy);
        mox_free(o->HTTPProxyAuthenticator);
        o->HTTPProxy = o->HTTPProxyAuthenticator = nullptr;
    }
    // The identity digest is filled with the fifth character of the nickname, which gives '1', '2'
    // and 'g' for the three names used and so keeps them distinct. A nickname therefore needs at
    // least five characters.
    static void add_authority(const char *nickname, const char *v3_prefix, dirinfo_type_t type)
    {
        char digest[DIGEST_LEN], v3[DIGEST_LEN];
        memset(digest, nickname[4], sizeof(digest));
        // Only the first three bytes of the V3 identity differ between authorities. They are the
        // part that shows up in the consensus URL, as in 0A1B2C for auth1; the 0x77 filler must
        // not appear there.
        memset(v3, 0x77, sizeof(v3));
        memcpy(v3, v3_prefix, 3);
        dir_server_t *ds =
            trusted_dir_server_new(nickname, "127.0.0.1", 80, 9001, nullptr, digest, v3, type, 1.0);
        // A failed assertion leaves this helper but not SetUp, so the remaining authorities are
        // still added and the test body may depend on gtest having recorded the failure.
        ASSERT_NE(nullptr, ds);
        dir_server_add(ds);
    }
};

/* The exact bytes of each purpose's request. */
TEST_F(DirRequestTest, GoldenRequests)
{
    // The body is 12 bytes long, newline included, which is where the Content-Length of 12 in the
    // upload rows comes from.
    static const char body[] = "router test\n";
    const char *host = "Host: 192.0.2.5:9030\r\n";
    // The rows differ in who adds the ".z" suffix. Descriptor, certificate and microdescriptor
    // resources are sent as given, while the vote, signature and consensus URLs get it appended.
    // Consensus URLs list the two V3 authorities and leave out the bridge authority's 112233, and
    // the "ns" flavor is sent under the same path as no flavor at all.
    struct {
        int purpose;
        const char *resource;
        const char *payload;
        const char *line;  /* request line */
        const char *extra; /* headers after Host */
    } cases[] = {
        {DIR_PURPOSE_FETCH_SERVERDESC, "d/AB.z", nullptr, "GET /mox/server/d/AB.z HTTP/1.0", ""},
        {DIR_PURPOSE_FETCH_EXTRAINFO, "fp/CD", nullptr, "GET /mox/extra/fp/CD HTTP/1.0", ""},
        {DIR_PURPOSE_UPLOAD_SERVERDESC, nullptr, body, "POST /mox/ HTTP/1.0",
         "Content-Length: 12\r\n"},
        {DIR_PURPOSE_UPLOAD_STATUS_VOTE, nullptr, body, "POST /mox/post/vote HTTP/1.0",
         "Content-Length: 12\r\n"},
        {DIR_PURPOSE_UPLOAD_CONSENSUS_SIGS, nullptr, body,
         "POST /mox/post/consensus-signature HTTP/1.0", "Content-Length: 12\r\n"},
        {DIR_PURPOSE_FETCH_STATUS_VOTE, "d/EF", nullptr,
         "GET /mox/status-vote/next/d/EF.z HTTP/1.0", ""},
        {DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, nullptr, nullptr,
         "GET /mox/status-vote/next/consensus-signatures.z HTTP/1.0", ""},
        {DIR_PURPOSE_FETCH_CONSENSUS, nullptr, nullptr,
         "GET /mox/status-vote/current/consensus/0A1B2C+D4E5F6.z HTTP/1.0", ""},
        {DIR_PURPOSE_FETCH_CONSENSUS, "ns", nullptr,
         "GET /mox/status-vote/current/consensus/0A1B2C+D4E5F6.z HTTP/1.0", ""},
        {DIR_PURPOSE_FETCH_CONSENSUS, "microdesc", nullptr,
         "GET /mox/status-vote/current/consensus-microdesc/0A1B2C+D4E5F6.z HTTP/1.0", ""},
        {DIR_PURPOSE_FETCH_CERTIFICATE, "fp/AA+BB.z", nullptr, "GET /mox/keys/fp/AA+BB.z HTTP/1.0",
         ""},
        {DIR_PURPOSE_UPLOAD_HSDESC, nullptr, body, "POST /mox/rendezvous2/publish HTTP/1.0",
         "Content-Length: 12\r\n"},
        {DIR_PURPOSE_FETCH_HSDESC, "abcdefghijklmnopqrstuvwxyz234567", nullptr,
         "GET /mox/rendezvous2/abcdefghijklmnopqrstuvwxyz234567 HTTP/1.0", ""},
        {DIR_PURPOSE_FETCH_MICRODESC, "d/Zm9v.z", nullptr, "GET /mox/micro/d/Zm9v.z HTTP/1.0",
         ""},
    };
    for (const auto &c : cases) {
        request_conn rc("192.0.2.5", 9030);
        // The argument after the purpose marks a direct request. It has no visible effect here
        // because no HTTP proxy is configured, so the path stays relative. The final 0 asks for no
        // If-Modified-Since header.
        directory_send_command(rc.conn, c.purpose, 1, c.resource, c.payload,
                               c.payload ? strlen(c.payload) : 0, 0);
        // An empty line always separates headers from payload, so a fetch ends in two line ends in
        // a row and an upload continues with its body.
        const std::string want = std::string(c.line) + "\r\n" + host + c.extra + "\r\n" +
                                 (c.payload ? c.payload : "");
        EXPECT_EQ(want, rc.sent()) << c.purpose;
        // The connection remembers the resource as the caller gave it, without the suffix or the
        // path that the URL gained, and null stays null.
        if (c.resource) {
            EXPECT_STREQ(c.resource, rc.conn->requested_resource);
        } else {
            EXPECT_EQ(nullptr, rc.conn->requested_resource);
        }
    }
}

// Port 80 is left out of the Host value and other ports are appended. An IPv6 address is put in
// brackets so that its colons can't be taken for the port separator, and one that already has
// brackets doesn't get a second pair.
TEST_F(DirRequestTest, HostAndIfModifiedSince)
{
    struct {
        const char *address;
        uint16_t port;
        const char *host;
    } cases[] = {
        {"192.0.2.5", 80, "192.0.2.5"},
        {"192.0.2.5", 9030, "192.0.2.5:9030"},
        {"2001:db8::1", 80, "[2001:db8::1]"},
        {"2001:db8::1", 443, "[2001:db8::1]:443"},
        {"[2001:db8::1]", 443, "[2001:db8::1]:443"},
    };
    for (const auto &c : cases) {
        char out[128];
        directory_format_host(out, sizeof(out), c.address, c.port);
        EXPECT_STREQ(c.host, out) << c.address;
    }
    request_conn rc("192.0.2.5", 80);
    // The last argument is a time in seconds since the epoch: 60 becomes one minute past midnight
    // on 1 January 1970.
    directory_send_command(rc.conn, DIR_PURPOSE_FETCH_CERTIFICATE, 1, "fp/AA", nullptr, 0, 60);
    EXPECT_EQ("GET /mox/keys/fp/AA HTTP/1.0\r\nHost: 192.0.2.5\r\n"
              "If-Modified-Since: Thu, 01 Jan 1970 00:01:00 GMT\r\n\r\n",
              rc.sent());
}

TEST_F(DirRequestTest, NoV3AuthoritiesGiveAnEmptyIdList)
{
    // Undoes the fixture's registrations. The identity list is then empty, yet the request is
    // still sent, with nothing between the last slash and the suffix.
    clear_dir_servers();
    request_conn rc("192.0.2.5", 80);
    directory_send_command(rc.conn, DIR_PURPOSE_FETCH_CONSENSUS, 0, nullptr, nullptr, 0, 0);
    EXPECT_EQ("GET /mox/status-vote/current/consensus/.z HTTP/1.0\r\nHost: 192.0.2.5\r\n\r\n",
              rc.sent());
}

/* Only a direct request names the proxy's scheme and host and authenticates to it. */
TEST_F(DirRequestTest, HttpProxyOnlyForDirectRequests)
{
    or_options_t *o = get_options_mutable();
    o->HTTPProxy = mox_strdup("127.0.0.1:3128");
    o->HTTPProxyAuthenticator = mox_strdup("user:pass");
    {
        // The inner block frees this connection before the second request is built. The
        // credentials go out as the Base64 form of "user:pass", and the Host header stays the same
        // as without a proxy.
        request_conn rc("192.0.2.5", 9030);
        directory_send_command(rc.conn, DIR_PURPOSE_FETCH_CERTIFICATE, 1, "fp/AA", nullptr, 0, 0);
        EXPECT_EQ("GET http://192.0.2.5:9030/mox/keys/fp/AA HTTP/1.0\r\nHost: 192.0.2.5:9030\r\n"
                  "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
                  rc.sent());
    }
    request_conn rc("192.0.2.5", 9030);
    directory_send_command(rc.conn, DIR_PURPOSE_FETCH_CERTIFICATE, 0, "fp/AA", nullptr, 0, 0);
    EXPECT_EQ("GET /mox/keys/fp/AA HTTP/1.0\r\nHost: 192.0.2.5:9030\r\n\r\n", rc.sent());
}

TEST_F(DirRequestTest, LongUrlWarnsButIsSent)
{
    log_capture logs;
    // The URL length in the warning is 12 bytes for "/mox/server/", 2 for "d/" and 4100 for the
    // letters, 4114 in all, which is past the 4095 limit.
    const std::string res = "d/" + std::string(4100, 'A');
    request_conn rc("192.0.2.5", 80);
    directory_send_command(rc.conn, DIR_PURPOSE_FETCH_SERVERDESC, 1, res.c_str(), nullptr, 0, 0);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG,
                            "HTTP proxies may refuse URLs longer than 4095 bytes, and this one is "
                            "4114 bytes long: /mox/server/d/AAA"));
    // The warning is advice alone: the whole resource must still be in the request, not cut at the
    // limit.
    EXPECT_NE(std::string::npos, rc.sent().find(res));
}

TEST_F(DirRequestTest, AnonymityRule)
{
    or_options_t *o = get_options_mutable();
    // For these purposes the router purpose decides: general information may be fetched or
    // uploaded directly, but the same action concerning a bridge needs anonymity.
    const int purposes[] = {6, 7, 8, 10, 11, 12, 13, 14, 15, 19};
    for (int p : purposes) {
        EXPECT_EQ(0, purpose_needs_anonymity((uint8_t)p, ROUTER_PURPOSE_GENERAL)) << p;
        EXPECT_EQ(1, purpose_needs_anonymity((uint8_t)p, ROUTER_PURPOSE_BRIDGE)) << p;
    }
    // Hidden-service descriptors need anonymity even with the general router purpose, both when
    // fetched and when published.
    EXPECT_EQ(1, purpose_needs_anonymity(DIR_PURPOSE_FETCH_HSDESC, ROUTER_PURPOSE_GENERAL));
    EXPECT_EQ(1, purpose_needs_anonymity(DIR_PURPOSE_UPLOAD_HSDESC, ROUTER_PURPOSE_GENERAL));
    o->AllDirActionsPrivate = 1;
    EXPECT_EQ(1, purpose_needs_anonymity(DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL));
    // TearDown doesn't reset this option, and leaving it on would change the anonymity answer in
    // later tests.
    o->AllDirActionsPrivate = 0;
}

TEST_F(DirRequestTest, FetchServerDescriptorsOffSendsNothing)
{
    or_options_t *o = get_options_mutable();
    // Recorded requests pile up in shared state, so the list is emptied first; otherwise the final
    // count of 0 could fail because of an earlier test.
    directory_clear_recorded_requests();
    o->FetchServerDescriptors = 0;
    // The option covers more than its name says: with it off, even this certificate fetch is
    // dropped before any request is recorded.
    directory_get_from_dirserver(DIR_PURPOSE_FETCH_CERTIFICATE, 0, "fp/AA", 0,
                                 DL_WANT_AUTHORITY);
    o->FetchServerDescriptors = 1;
    EXPECT_EQ(0, smartlist_len(directory_get_recorded_requests()));
}

// With no servers registered, an upload of any type finds no target and must warn. The warning
// spells out the type, joining combined types with a comma and falling back to "[Not an
// authority]" for a type that authorities don't have.
TEST_F(DirRequestTest, UploadToATypeNobodyHasWarns)
{
    struct {
        dirinfo_type_t type;
        const char *names;
    } cases[] = {
        {MICRODESC_DIRINFO, "'[Not an authority]'"},
    };
    clear_dir_servers();
    for (const auto &c : cases) {
        log_capture logs;
        directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_SERVERDESC, 0, c.type, "x", 1, 0);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, std::string("of type ") + c.names))
            << c.names;
    }
    // All pairs in a braced list must have one type, so the combined flags are cast back to
    // dirinfo_type_t; without the cast the OR would not have that type.
    for (const auto &c : {std::make_pair(V3_DIRINFO, "'V3'"),
                          std::make_pair(BRIDGE_DIRINFO, "'Bridge'"),
                          std::make_pair((dirinfo_type_t)(V3_DIRINFO | BRIDGE_DIRINFO),
                                         "'V3, Bridge'")}) {
        log_capture logs;
        directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_SERVERDESC, 0, c.first, "x", 1, 0);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, std::string("of type ") + c.second))
            << c.second;
    }
}

/* A one-hop request to an ORPort that the client's address options rule out is refused and
 * sends nothing: no BEGIN_DIR stream, no connection. */
TEST_F(DirRequestTest, OneHopRequestKeepsToTheClientsAddressOptions)
{
    or_options_t *o = get_options_mutable();
    struct {
        const char *what;
        int client_use_ipv4;
        const char *reachable_or;
    } cases[] = {
        {"ClientUseIPv4 0", 0, nullptr},
        {"ReachableORAddresses reject 127.0.0.1", 1, "reject 127.0.0.1:*, accept *:*"},
    };
    mox_addr_t or_addr;
    ASSERT_EQ(AF_INET, mox_addr_parse(&or_addr, "127.0.0.1"));
    const char digest[DIGEST_LEN] = {7};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        o->ClientUseIPv4 = c.client_use_ipv4;
        if (c.reachable_or)
            config_line_append(&o->ReachableORAddresses, "ReachableORAddresses", c.reachable_or);
        // The address rules are checked in their parsed form, so the new option values take effect
        // only after this call.
        ASSERT_EQ(0, policies_parse_from_options(o));
        // The count is compared with its value before the call rather than with 0, so connections
        // that already exist don't matter.
        const int before = smartlist_len(get_connection_array());
        log_capture logs;
        directory_initiate_command(&or_addr, 9001, nullptr, 0, digest,
                                   DIR_PURPOSE_FETCH_CONSENSUS, 0, DIRIND_ONEHOP, nullptr,
                                   nullptr, 0, 0);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG,
                                "Client could not use begindir connection: ORPort not reachable"));
        EXPECT_EQ(before, smartlist_len(get_connection_array()));
        // Restored inside the loop so that the second row tests its policy with IPv4 on, and later
        // tests see neither change. The list pointer is nulled after the free so that the next
        // append starts a new list, and the policies are parsed again to drop the rule.
        o->ClientUseIPv4 = 1;
        config_free_lines(o->ReachableORAddresses);
        o->ReachableORAddresses = nullptr;
        ASSERT_EQ(0, policies_parse_from_options(o));
    }
}

/* A relay's anonymized request to a DirPort (its DirPort self-test) goes through an exit to that
 * port, so the port is predicted like a client stream's. */
TEST_F(DirRequestTest, AnonymizedDirPortRequestPredictsItsPort)
{
    or_options_t *o = get_options_mutable();
    // With ORPort_set on, the process acts as a relay. It is switched off again right after the
    // request, before any check can end the test.
    o->ORPort_set = 1;
    const time_t now = time(nullptr);
    // The same time is used to start the prediction history and to query it, so the port can't
    // have expired in between.
    predicted_ports_init(now);
    mox_addr_t dir_addr;
    ASSERT_EQ(AF_INET, mox_addr_parse(&dir_addr, "127.0.0.1"));
    const char digest[DIGEST_LEN] = {7};
    directory_initiate_command(nullptr, 0, &dir_addr, 9031, digest, DIR_PURPOSE_FETCH_SERVERDESC,
                               0, DIRIND_ANON_DIRPORT, "authority.z", nullptr, 0, 0);
    o->ORPort_set = 0;
    smartlist_t *ports = rep_hist_get_predicted_ports(now);
    bool found = false;
    // The returned list and its entries belong to the caller. The loop doesn't stop at the match
    // because every entry still has to be freed.
    for (uint16_t *p : smartlist_items<uint16_t>(ports)) {
        found = found || *p == 9031;
        mox_free(p);
    }
    smartlist_free(ports);
    EXPECT_TRUE(found);
    // The request really starts a connection here, so it is cleaned up before the next test.
    connection_free_all();
    predicted_ports_free_all();
}

/* The first request without a usable address of each kind says where the address came from,
 * whatever the other kind did before. */
TEST_F(DirRequestTest, EachKindOfAddressRefusalShowsItsFirstBacktrace)
{
    or_options_t *o = get_options_mutable();
    o->ORPort_set = 1;
    mox_addr_t or_addr;
    ASSERT_EQ(AF_INET, mox_addr_parse(&or_addr, "127.0.0.1"));
    const char digest[DIGEST_LEN] = {7};
    routerstatus_t nowhere;
    // Zeroing the entry is what leaves it without an OR or directory address; the nickname and
    // identity are filled in afterwards so that it can still be named.
    memset(&nowhere, 0, sizeof(nowhere));
    strlcpy(nowhere.nickname, "nowhere", sizeof(nowhere.nickname));
    memset(nowhere.identity_digest, 9, DIGEST_LEN);
    // Opened before both loops, so the counts below cover all four requests together.
    log_capture logs;
    // Two requests of each kind are made: the refusal itself is logged twice, but the backtrace
    // only the first time.
    for (int i = 0; i < 2; ++i) {
        /* A DirPort request with no DirPort known. */
        directory_initiate_command(&or_addr, 9001, nullptr, 0, digest,
                                   DIR_PURPOSE_FETCH_SERVERDESC, 0, DIRIND_DIRECT_CONN,
                                   "authority.z", nullptr, 0, 0);
    }
    for (int i = 0; i < 2; ++i) {
        /* A server whose entry has no address at all. */
        directory_initiate_command_routerstatus(&nowhere, DIR_PURPOSE_FETCH_SERVERDESC, 0,
                                                DIRIND_DIRECT_CONN, "authority.z", nullptr, 0,
                                                0);
    }
    o->ORPort_set = 0;
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_DIR,
                            "Cannot make an outgoing connection without a DirPort."));
    EXPECT_EQ(2, logs.count(LOG_INFO, LD_BUG, "Rejected all OR and Dir addresses from"));
    // "Address" belongs to the first kind and "Addresses" to the second. One count of each shows
    // that the first kind's backtrace did not use up the second's.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_BUG, "Address came from."));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_BUG, "Addresses came from."));
}

} // namespace
