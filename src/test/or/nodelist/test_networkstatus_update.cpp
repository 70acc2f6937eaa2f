/*
 * Checks what is done with an installed consensus: answering status questions, listing relays by
 * purpose, writing the bridge status file, warning about the software version and marking listed
 * descriptors. Tests install a consensus, add descriptors where the answers need them, and then
 * compare the text, log lines or fields that result. Consensus and router list are global, so the
 * version test rebuilds the network for each of its cases, while the others build on the fixture's
 * fresh state.
 */
#include "or/nodelist/networkstatus_update.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/files.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

/* The answer to a question: "ERR:" and the message on failure, "NONE" for no answer. */
std::string ask(const std::string &question)
{
    // Both outputs start as null so that an untouched one can be told apart: a success with no
    // answer becomes "NONE", an empty answer stays "", and a failure without a message is just
    // "ERR:".
    char *answer = nullptr;
    const char *errmsg = nullptr;
    const int r = getinfo_helper_networkstatus(nullptr, question.c_str(), &answer, &errmsg);
    std::string out;
    if (r < 0)
        out = std::string("ERR:") + (errmsg ? errmsg : "");
    else
        out = answer ? answer : "NONE";
    // The answer belongs to the caller; its text has been copied into the result by now.
    mox_free(answer);
    return out;
}

class StatusUpdate : public DirTest
{
};

TEST_F(StatusUpdate, GetinfoAnswers)
{
    // Without a consensus these questions are still recognized and answered with an empty text,
    // which differs from the "NONE" an unknown question gets.
    EXPECT_EQ("", ask("ns/all"));
    EXPECT_EQ("", ask("consensus/valid-after"));
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));

    const doc_relay &r0 = *net->relays[0];
    const std::string one = ask("ns/id/" + r0.hex_id());
    // Position 0 means that the answer starts with the relay's own line, with nothing in front of
    // it.
    EXPECT_EQ(0u, one.find("r relay0 "));
    EXPECT_NE(std::string::npos, one.find(" 2023-11-14 21:13:20 127.0.0.1 20000 0\n"));
    EXPECT_NE(std::string::npos, one.find("\ns Exit Fast Guard Running Stable Valid\n"));
    EXPECT_NE(std::string::npos, one.find("\nw Bandwidth=100\np reject 25\n"));
    EXPECT_EQ(one, ask("ns/id/$" + r0.hex_id()));
    EXPECT_EQ(one, ask("ns/name/relay0"));
    const std::string all = ask("ns/all");
    EXPECT_NE(std::string::npos, all.find(one));
    size_t n = 0;
    // Counts the entries by their line start, moving on one character after each hit so that the
    // search does not find the same one again.
    for (size_t pos = 0; (pos = all.find("r relay", pos)) != std::string::npos; ++pos)
        ++n;
    EXPECT_EQ(net->relays.size(), n);

    /* Fewer digits are padded with zero bytes, never matched as a prefix: relay0's id without
     * its last byte names relay0 only when that byte is zero (its keys are new every run). */
    const std::string short_answer = r0.hex_id().substr(38) == "00" ? one : "NONE";
    // An identity is 40 hex digits, or 20 bytes. The first three rows fail on 39 digits (an odd
    // number), 42 digits (too long) and a letter that is not hex, while 38 digits decode to 19
    // bytes and are padded. The three times lie 0, 1 and 3 hours after valid-after.
    struct {
        std::string question, answer;
    } cases[] = {
        {"ns/id/$" + r0.hex_id().substr(1), "ERR:Data not decodeable as hex"},
        {"ns/id/" + r0.hex_id() + "00", "ERR:Data not decodeable as hex"},
        {"ns/id/" + r0.hex_id().substr(0, 39) + "X", "ERR:Data not decodeable as hex"},
        {"ns/id/" + r0.hex_id().substr(0, 38), short_answer},
        {"ns/name/nobody", "NONE"},
        {"ns/purpose/nonsense", "ERR:"},
        {"ns/purpose/bridge", ""},
        {"consensus/valid-after", "2023-11-14 22:13:20"},
        {"consensus/fresh-until", "2023-11-14 23:13:20"},
        {"consensus/valid-until", "2023-11-15 01:13:20"},
        {"consensus/packages", ""},
        {"ns/unknown", "NONE"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.answer, ask(c.question)) << c.question;
}

TEST_F(StatusUpdate, StatusesByPurpose)
{
    install_consensus(FLAV_NS);
    // The first descriptor is cut from the front of the joined text, so relay0 is unknown until it
    // is loaded as a bridge below. That keeps it out of the general list.
    ASSERT_EQ((int)net->relays.size() - 1,
              download_descriptors(net->all_descriptors().substr(net->descriptors[0].size())));
    /* A bridge descriptor posted by a controller, and a general one a day and a second old. */
    const char *msg = nullptr;
    ASSERT_EQ(
        1, router_load_single_router(net->descriptors[0].c_str(), ROUTER_PURPOSE_BRIDGE, 1, &msg));
    const std::string bridges = ask("ns/purpose/bridge");
    EXPECT_EQ(0u, bridges.find("r relay0 "));
    EXPECT_EQ(std::string::npos, bridges.find("relay1"));
    // The age limit is inclusive: at exactly 86400 seconds relay1 is still listed, and one second
    // more empties the list. The result is an allocated string, which the test frees each time.
    char *general = networkstatus_getinfo_by_purpose("general", net->relays[1]->published + 86400);
    ASSERT_NE(nullptr, general);
    EXPECT_NE(nullptr, strstr(general, "r relay1 "));
    EXPECT_EQ(nullptr, strstr(general, "relay0"));
    mox_free(general);
    general = networkstatus_getinfo_by_purpose("general", net->relays[1]->published + 86401);
    EXPECT_STREQ("", general);
    mox_free(general);
    log_capture logs;
    // An unknown purpose gives null, while a known one without matches gives an empty string.
    EXPECT_EQ(nullptr, networkstatus_getinfo_by_purpose("weird", 0));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, "Unrecognized purpose 'weird' when listing"));

    /* The bridge authority's file. */
    networkstatus_dump_bridge_status_to_file(approx_time());
    char *text = read_file_to_str(dir->file("networkstatus-bridges").c_str(), 0, nullptr);
    // The dump reports nothing back, so the file is the evidence: a published line first, then the
    // thresholds, then the bridge's entry.
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(0, strncmp(text, "published ", 10));
    EXPECT_NE(nullptr, strstr(text, "\nflag-thresholds stable-uptime="));
    EXPECT_NE(nullptr, strstr(text, "\nr relay0 "));
    mox_free(text);
}

// The three lists place the running version above, among and below the recommended ones. Each case
// checks twice, so a count of 1 shows that the repeat was suppressed and a count of 2 that it was
// not.
TEST_F(StatusUpdate, VersionWarningsOnceUntilReset)
{
    /* Each warning comes once; the "ok" line at every check. */
    struct {
        const char *recommended;
        int severity;
        const char *text;
        int count;
    } cases[] = {
        {"0.2.4.8,0.2.5.1", LOG_NOTICE, "is newer than any recommended version, according to", 1},
        {"1.0.0-alpha-dev,1.0.1", LOG_INFO, "The directory authorities say my version is ok.", 2},
        {"1.0.1,1.0.2", LOG_WARN,
         "Please upgrade! This version of Mox (" MOX_VERSION ") is obsolete", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.recommended);
        test_network_forget_everything();
        net->register_authorities();
        ASSERT_EQ(0,
                  trusted_dirs_load_certs_from_string(net->certs().c_str(), CERT_SOURCE_STORE, 0));
        // The memory of warnings already given is cleared for each case, so that an earlier one
        // cannot silence the warning expected here.
        networkstatus_reset_warnings();
        doc_ns_header h = net->header(FLAV_NS);
        h.client_versions = c.recommended;
        ASSERT_EQ(0, networkstatus_set_current_consensus(
                         net->consensus_over(h, net->entries(FLAV_NS), {}).c_str(), "ns", 0));
        // Capturing begins after the installation, so only lines from the update calls are
        // counted.
        log_capture logs;
        routers_update_all_from_networkstatus(approx_time(), 3);
        routers_update_all_from_networkstatus(approx_time(), 3);
        EXPECT_EQ(c.count, logs.count(c.severity, LD_GENERAL, c.text));
        routers_update_all_from_networkstatus(approx_time(), 2);
    }
    /* A client building from microdescriptors without a full consensus gets no warning. */
    test_network_forget_everything();
    networkstatus_reset_warnings();
    // Set before the consensus is installed, because a client that builds from full descriptors
    // would not keep this flavor. The recommended version 1.0.1 is above the running one, so the
    // warning stays away only because of the flavor.
    get_options_mutable()->UseMicrodescriptors = 1;
    net->register_authorities();
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(net->certs().c_str(), CERT_SOURCE_STORE, 0));
    doc_ns_header h = net->header(FLAV_MICRODESC);
    h.client_versions = "1.0.1";
    ASSERT_EQ(
        0, networkstatus_set_current_consensus(
               net->consensus_over(h, net->entries(FLAV_MICRODESC), {}).c_str(), "microdesc", 0));
    log_capture logs;
    routers_update_all_from_networkstatus(approx_time(), 3);
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_GENERAL, "Please upgrade!"));
}

// Descriptors take over the consensus's valid-until time as they are added, before any update
// runs. The update afterwards must leave the router list consistent.
TEST_F(StatusUpdate, ListedDescriptorsLearnTheirValidity)
{
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    const time_t valid_until = net->header(FLAV_NS).valid_until;
    for (const routerinfo_t *ri :
         smartlist_items<const routerinfo_t>(router_get_routerlist()->routers))
        EXPECT_EQ(valid_until, ri->cache_info.last_listed_as_valid_until);
    routers_update_all_from_networkstatus(approx_time(), 3);
    routerlist_t *rl = router_get_routerlist();
    // Each router stores its own position in the list. If an update moved entries without
    // correcting this index, later access through it would reach the wrong router.
    for (int i = 0; i < smartlist_len(rl->routers); ++i)
        EXPECT_EQ(i, smartlist_get_as<routerinfo_t>(rl->routers, i)->cache_info.routerlist_index);
    routerlist_assert_ok(rl);
}

} // namespace
