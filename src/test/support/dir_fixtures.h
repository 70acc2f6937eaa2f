/* Small fixtures for the tests of directory-server choice, downloads and weighted relay choice:
 * a seeded random source behind the daemon's generator, and directory fetches that look open
 * to the code that counts them. Not part of the daemon. */
#ifndef MOX_TEST_SUPPORT_DIR_FIXTURES_H
#define MOX_TEST_SUPPORT_DIR_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

struct dir_request_record_t;

/* While one exists, every random byte the daemon draws comes from a generator seeded with seed,
 * so that a run of draws is the same each time. One at a time. */
struct seeded_rand {
    explicit seeded_rand(uint64_t seed);
    ~seeded_rand();
    seeded_rand(const seeded_rand &) = delete;
    seeded_rand &operator=(const seeded_rand &) = delete;
};

/* Registers a directory connection (no socket) of purpose to addr:port asking for resource,
 * in state (3 is "client reading"). Owned by the connection array; fake_dir_conns_free_all
 * frees it. */
void fake_dir_conn_add(int purpose, const char *resource, const char *addr = "127.0.0.1",
                       uint16_t port = 7000, int state = 3);
/* Frees every connection of the array. */
void fake_dir_conns_free_all(void);

/* The requests the interim directory client recorded, as copies. */
struct recorded_request {
    int purpose;
    std::string resource;
    std::string server_nickname;
    std::string server_digest; /* 20 bytes */
};
std::vector<recorded_request> recorded_requests(void);

#endif
