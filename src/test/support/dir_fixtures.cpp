/*
 * Replaces the daemon's random source with a seeded generator for as long as a seeded_rand object
 * exists, and puts directory connections without sockets into the connection array. The
 * generator's state is one file-wide variable, so the sequence depends on the seed and on every
 * draw made since. The request reader only copies what the directory client recorded.
 */
#define CRYPTO_PRIVATE
#include "support/dir_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/address.h"
#include "common/crypto/crypto.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/directory.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"

namespace
{

uint64_t rand_state = 0;

/* splitmix64: small, fast and good enough for statistical tests. */
uint64_t next_u64()
{
    uint64_t z = (rand_state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Each round uses one 64-bit draw and drops what does not fit: 20 bytes take three draws (8, 8 and
// 4 bytes). Two requests of 4 bytes therefore use two draws where one of 8 uses one, so splitting
// a request differently changes all later output.
void seeded_bytes(uint8_t *out, size_t len)
{
    while (len) {
        const uint64_t v = next_u64();
        const size_t n = len < sizeof(v) ? len : sizeof(v);
        memcpy(out, &v, n);
        out += n;
        len -= n;
    }
}

} // namespace

seeded_rand::seeded_rand(uint64_t seed)
{
    rand_state = seed;
    crypto_set_rand_fn_for_testing(seeded_bytes);
}

seeded_rand::~seeded_rand()
{
    crypto_set_rand_fn_for_testing(nullptr);
}

void fake_dir_conn_add(int purpose, const char *resource, const char *addr, uint16_t port,
                       int state)
{
    dir_connection_t *conn = dir_connection_new(AF_INET);
    conn->purpose = (unsigned)purpose;
    conn->state = (uint8_t)state;
    EXPECT_GE(mox_addr_parse(&conn->addr, addr), 0);
    conn->port = port;
    conn->address = mox_strdup(addr);
    conn->linked = 1;
    conn->requested_resource = resource ? mox_strdup(resource) : nullptr;
    connection_add(conn);
}

void fake_dir_conns_free_all(void)
{
    connection_free_all();
}

std::vector<recorded_request> recorded_requests(void)
{
    std::vector<recorded_request> out;
    for (const dir_request_record_t *r :
         smartlist_items<const dir_request_record_t>(directory_get_recorded_requests())) {
        // A null resource becomes an empty string, so the two look alike to a test. The digest is
        // built with an explicit length because its raw bytes may include zeros.
        out.push_back({r->dir_purpose, r->resource ? r->resource : "", r->server_nickname,
                       std::string(r->server_digest, DIGEST_LEN)});
    }
    return out;
}
