/*
 * Turns the test process into one authority of a small voting group and undoes that at the end.
 * The constructor installs options, registers the authorities and hooks the voting steps. The
 * hooks are plain functions without a context argument, so they find the object through a
 * file-wide pointer, which allows one live vote_period at a time. Headers and votes take their
 * times from the schedule computed last in the constructor.
 */
#include "support/vote_period.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/directory.h"
#include "or/directory/dirvote.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/dirlist.h"
#include "support/test_options.h"

namespace
{
vote_period *current = nullptr;
authority_cert_t *fake_cert(void)
{
    return current ? current->my_cert : nullptr;
}
crypto_pk_t *fake_signing_key(void)
{
    return current ? current->auths[0]->signing : nullptr;
}
networkstatus_t *no_live_consensus(time_t)
{
    return nullptr;
}
} // namespace

vote_period::vote_period(int n_known)
{
    char dir[] = "/tmp/mox_vote_XXXXXX";
    EXPECT_NE(nullptr, mkdtemp(dir));
    data_dir = dir;
    install_test_siphash_key();
    install_test_options(data_dir.c_str());
    or_options_t *options = get_options_mutable();
    options->AuthoritativeDir = 1;
    options->V3AuthoritativeDir = 1;
    directory_set_launch_for_testing(0);
    clear_dir_servers();
    for (int i = 0; i < n_known; ++i) {
        auths.push_back(std::make_unique<doc_authority>(1024));
        auths.back()->nickname = "auth" + std::to_string(i);
        char relay_id[DIGEST_LEN];
        // A made-up relay identity that differs per authority: twenty bytes of 0x11 for the first,
        // of 0x12 for the second.
        memset(relay_id, 0x11 + i, DIGEST_LEN);
        dir_server_t *ds = trusted_dir_server_new(
            auths.back()->nickname.c_str(), "127.0.0.1", (uint16_t)(7000 + i), (uint16_t)(7100 + i),
            nullptr, relay_id, auths.back()->identity_digest, V3_DIRINFO, 1.0);
        EXPECT_NE(nullptr, ds);
        dir_server_add(ds);
    }
    // This process acts as auths[0], so n_known must be at least 1.
    my_cert = authority_cert_parse_from_string(auths[0]->cert.c_str(), nullptr);
    EXPECT_NE(nullptr, my_cert);
    current = this;
    dirvote_step_hooks_t hooks{};
    hooks.get_cert = fake_cert;
    hooks.get_signing_key = fake_signing_key;
    hooks.get_live_consensus = no_live_consensus;
    dirvote_set_step_hooks(&hooks);
    /* 2023-11-14 12:34:56 UTC: the period starts at 13:00 with the default 30-minute interval. */
    now = 1699965296;
    dirvote_recalculate_timing(get_options(), now);
}

vote_period::~vote_period()
{
    // The voting state goes first, while the hooks and the certificate are still there; the hooks
    // are removed before the pointer they read is cleared.
    dirvote_free_all();
    dirvote_set_step_hooks(nullptr);
    current = nullptr;
    authority_cert_free(my_cert);
    authority_certs_free_all();
    clear_dir_servers();
    directory_set_launch_for_testing(1);
    config_free_all();
    const std::string cmd = "rm -rf '" + data_dir + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
}

doc_ns_header vote_period::header(time_t published_delta) const
{
    doc_ns_header h;
    // For the period set up here va is 13:00 UTC, 1699966800: votes are published at 12:50, fresh
    // until 13:30 and valid until 14:30. published_delta moves the publication time alone.
    const time_t va = dirvote_voting_schedule()->interval_starts;
    h.published = va - 600 + published_delta;
    h.valid_after = va;
    h.fresh_until = va + 1800;
    h.valid_until = va + 3 * 1800;
    // A vote lists the methods its authority supports, while a single chosen method belongs to a
    // consensus, so that field stays empty.
    h.consensus_method = "";
    h.consensus_methods = "13 14 15 16 17 18 19 20 22";
    return h;
}

std::string vote_period::vote(const doc_authority &a, time_t published_delta) const
{
    return doc_vote(a, header(published_delta), {});
}
