/* A v3 authority in a voting period for the tests of the voting code: options, a data
 * directory, a few authorities known as trusted directory servers, the schedule set, and votes
 * written by any of them for the period. Not part of the daemon. */
#ifndef MOX_TEST_SUPPORT_VOTE_PERIOD_H
#define MOX_TEST_SUPPORT_VOTE_PERIOD_H

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/doc_writer.h"

struct authority_cert_t;

struct vote_period {
    /* n_known authorities, listed as trusted v3 servers; the first is this process. */
    explicit vote_period(int n_known = 3);
    ~vote_period();
    vote_period(const vote_period &) = delete;
    vote_period &operator=(const vote_period &) = delete;

    /* A header for the current period's votes (valid-after = interval_starts). */
    doc_ns_header header(time_t published_delta = 0) const;
    /* A signed vote by auths[i] (or any authority) for the current period. */
    std::string vote(const doc_authority &a, time_t published_delta = 0) const;

    std::string data_dir;
    time_t now;
    std::vector<std::unique_ptr<doc_authority>> auths;
    authority_cert_t *my_cert = nullptr; /* owned: auths[0]'s parsed certificate */
};

#endif
