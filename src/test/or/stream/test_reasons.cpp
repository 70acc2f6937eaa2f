#include "or/stream/reasons.h"
#include "or/mainloop/proto_socks.h"

#include <gtest/gtest.h>

#include "common/crypto/tls.h"
#include "or/or.h"
#include "support/log_capture.h"

#include <cerrno>

#include "or/or.h"

namespace
{

TEST(Reasons, SocksReplyTexts)
{
    struct {
        int code;
        const char *text;
    } socks4[] = {
        {90, "connection accepted"},
        {91, "server rejected connection"},
        {92, "server cannot connect to identd on this client"},
        {93, "user id does not match identd"},
        {89, "invalid SOCKS 4 response code"},
        {94, "invalid SOCKS 4 response code"},
        {0, "invalid SOCKS 4 response code"},
    };
    for (const auto &c : socks4)
        EXPECT_STREQ(c.text, socks4_response_code_to_string((uint8_t)c.code)) << c.code;
    struct {
        int code;
        const char *text;
    } socks5[] = {
        {0, "connection accepted"},
        {1, "general SOCKS server failure"},
        {2, "connection not allowed by ruleset"},
        {3, "Network unreachable"},
        {4, "Host unreachable"},
        {5, "Connection refused"},
        {6, "TTL expired"},
        {7, "Command not supported"},
        {8, "Address type not supported"},
        {9, "unknown reason"},
        {255, "unknown reason"},
    };
    for (const auto &c : socks5)
        EXPECT_STREQ(c.text, socks5_response_code_to_string((uint8_t)c.code)) << c.code;
}

} // namespace
