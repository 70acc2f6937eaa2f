#include "or/directory/directory.h"

#include <gtest/gtest.h>

#include <string>

#include "or/config/config_validate.h"
#include "or/directory/dirvote.h"

namespace
{

TEST(ParseHttpResponse, Table)
{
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
        int code = -1, compression = -1;
        time_t date = -1;
        char *reason = nullptr;
        EXPECT_EQ(c.result, parse_http_response(c.headers, &code, &date, &compression, &reason))
            << c.headers;
        if (c.result == 0) {
            EXPECT_EQ(c.code, code) << c.headers;
            EXPECT_EQ(c.date, date) << c.headers;
            EXPECT_EQ(c.compression, compression) << c.headers;
            if (c.reason) {
                EXPECT_STREQ(c.reason, reason) << c.headers;
            } else {
                EXPECT_EQ(nullptr, reason) << c.headers;
            }
        }
        mox_free(reason);
    }
}

TEST(ParseHttpResponse, OptionalOutputsAndTruncation)
{
    int code = 0;
    EXPECT_EQ(0, parse_http_response("HTTP/1.0 200 OK\r\n", &code, nullptr, nullptr, nullptr));
    EXPECT_EQ(200, code);
    const std::string full = "HTTP/1.1 301 Moved\r\nDate: Thu, 01 Jan 1970 00:00:10 GMT\r\n"
                             "Content-Encoding: gzip\r\n\r\n";
    for (size_t n = 0; n <= full.size(); ++n) {
        std::string prefix = full.substr(0, n);
        char *reason = nullptr;
        time_t date = 0;
        int comp = 0;
        code = 0;
        int r = parse_http_response(prefix.c_str(), &code, &date, &comp, &reason);
        /* The status line is complete once "HTTP/1.1 301" has been read. */
        EXPECT_EQ(n >= 12 ? 0 : -1, r) << n;
        if (r == 0) {
            EXPECT_EQ(301, code);
        }
        mox_free(reason);
    }
}

TEST(RecommendedPackages, LineShape)
{
    struct {
        const char *line;
        int ok;
    } cases[] = {
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256=abc", 1},
        {"mox 0.1.0 https://example.com/mox.tar.gz", 0},
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256=abc extra", 0},
        {"mox  0.1.0 https://example.com/mox.tar.gz sha256=abc", 0},
        {" mox 0.1.0 https://example.com/mox.tar.gz sha256=abc", 0},
        {"mox 0.1.0 https://example.com/mox.tar.gz sha256=abc ", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.ok, validate_recommended_package_line(c.line)) << c.line;
}

} // namespace
