#define DIRSERV_PRIVATE
#include "or/directory/dirserv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/files.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/config/confparse.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/keypin.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

// Lives outside the fixture because the hook is a plain function with no context argument. SetUp
// empties it, and tests clear it midway to look at a single upload.
std::vector<std::string> events;
void record_event(const char *action, const char *desc, size_t desclen, const char *msg)
{
    (void)desc;
    (void)desclen;
    // A null message becomes an empty one, so an accepted descriptor is recorded as "ACCEPTED: "
    // with nothing after it.
    events.push_back(std::string(action) + ": " + (msg ? msg : ""));
}

// The caller owns the result and frees it with routerinfo_free. A failed parse is recorded but
// doesn't stop the test, so the result may be null.
routerinfo_t *parse(const std::string &text)
{
    routerinfo_t *ri =
        router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, nullptr, nullptr);
    EXPECT_NE(nullptr, ri);
    return ri;
}

/* A descriptor of r whose platform line says platform. */
std::string descriptor_with_platform(const doc_relay &r, const std::string &platform, bool with_ed)
{
    // The platform line is swapped before signing. Doing it on the finished text would leave a
    // signature that no longer matches.
    std::vector<std::string> lines = doc_router_lines(r, with_ed);
    for (std::string &l : lines) {
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // plain "starts with" test.
        if (l.rfind("platform ", 0) == 0)
            l = "platform " + platform + "\n";
    }
    return doc_sign_router(r, lines, with_ed);
}

// Tells a relay that is missing from the list (0xffffffff) from one that is listed without marks
// (0). An unmarked nickname line in the file gives the second.
uint32_t listed_status(const char *digest)
{
    const uint32_t *s = static_cast<const uint32_t *>(
        digestmap_get(dirserv_get_fingerprint_list()->status_by_digest, digest));
    return s ? *s : 0xffffffffu;
}

// Runs each test as a V3 authority that accepts private addresses and doesn't assume relays are
// reachable. The dir and net members used below come from DirTest.
class Admission : public DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        or_options_t *o = get_options_mutable();
        o->AuthoritativeDir = 1;
        o->V3AuthoritativeDir = 1;
        o->DirAllowPrivateAddresses = 1;
        o->AssumeReachable = 0;
        events.clear();
        dirserv_hooks_t hooks = {record_event};
        dirserv_set_hooks(&hooks);
    }
    void TearDown() override
    {
        // The hook, the fingerprint list and the key pins outlive a test, so they are dropped
        // here; a leftover pin or mark could refuse the next test's relays.
        dirserv_set_hooks(nullptr);
        dirserv_free_fingerprint_list();
        (void)keypin_clear();
        or_options_t *o = get_options_mutable();
        config_free_lines(o->AuthDirReject);
        config_free_lines(o->AuthDirInvalid);
        config_free_lines(o->AuthDirBadExit);
        o->AuthDirReject = o->AuthDirInvalid = o->AuthDirBadExit = nullptr;
        // Freeing the option lines doesn't touch the policies already parsed from them, so parsing
        // again with empty lists is what removes the rules.
        ASSERT_EQ(0, policies_parse_from_options(o));
        DirTest::TearDown();
    }
    // Replaces the whole file, so marks from an earlier call are gone from it. Nothing changes in
    // memory until dirserv_load_fingerprint_file runs.
    void write_approved(const std::string &text)
    {
        ASSERT_EQ(0, write_str_to_file(dir->file("approved-routers").c_str(), text.c_str(), 0));
    }
    // Stands for one POST, which may hold several documents joined together. The single result
    // speaks for all of them, and callers that don't need the message leave msg_out out.
    was_router_added_t upload(const std::string &text, const char **msg_out = nullptr)
    {
        const char *msg = nullptr;
        const was_router_added_t r =
            dirserv_add_multiple_descriptors(text.c_str(), ROUTER_PURPOSE_GENERAL, "127.0.0.1",
                                             &msg);
        if (msg_out)
            *msg_out = msg;
        return r;
    }
    // The identity as 40 hex digits without spaces, the form that the file lines below build on.
    std::string fp_of(int i) const { return net->relays[i]->hex_id(); }
};

// Covers the accepted spellings, the adding up of marks, and what a reload keeps. A successful
// load replaces the whole list, while a failed one leaves the old list in force.
TEST_F(Admission, ApprovedRoutersFileMarks)
{
    // Splits the 40 digits into ten groups of four, to show that spaces inside a fingerprint are
    // ignored.
    std::string grouped;
    const std::string fp0 = fp_of(0);
    for (size_t i = 0; i < fp0.size(); i += 4)
        grouped += fp0.substr(i, 4) + " ";
    // Relay 0 has its keyword in mixed case, relay 1 collects two marks from two lines, and relay
    // 2 is listed under a nickname without a mark. Relay 3 appears with 39 digits and then with
    // 41, both of the wrong length.
    write_approved("# operator's marks\n"
                   "!ReJeCt " + grouped + "\n"
                   "!invalid " + fp_of(1) + "\n"
                   "!badexit " + fp_of(1) + "\n"
                   "somenick " + fp_of(2) + "\n"
                   "!reject " + fp_of(3).substr(0, 39) + "\n"
                   "!reject " + fp_of(3) + "A\n");
    // Puts relay 3 on the list by another route before the load, so its absence afterwards shows
    // that the old entries were thrown away.
    ASSERT_EQ(0, dirserv_add_own_fingerprint(net->relays[3]->identity));
    EXPECT_EQ(0u, listed_status(net->relays[3]->identity_digest));
    log_capture logs;
    ASSERT_EQ(0, dirserv_load_fingerprint_file());
    EXPECT_EQ(FP_REJECT, listed_status(net->relays[0]->identity_digest));
    EXPECT_EQ(FP_INVALID | FP_BADEXIT, listed_status(net->relays[1]->identity_digest));
    EXPECT_EQ(0u, listed_status(net->relays[2]->identity_digest));
    /* Neither bad line, nor the own fingerprint from before the reload. */
    EXPECT_EQ(0xffffffffu, listed_status(net->relays[3]->identity_digest));
    EXPECT_EQ(2, logs.count(LOG_NOTICE, LD_CONFIG, "Invalid fingerprint (nickname '!reject'"));

    /* A file that does not parse, and a missing file, keep the list. */
    write_approved("!reject \"unterminated\n");
    // The open quote makes the file unreadable as a whole, which is an error; a bad fingerprint on
    // a line of its own merely skips that line.
    EXPECT_EQ(-1, dirserv_load_fingerprint_file());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "Error reading from fingerprint file"));
    ASSERT_EQ(0, unlink(dir->file("approved-routers").c_str()));
    // A missing file counts as success with a warning, unlike the unreadable one, and relay 0
    // stays rejected.
    EXPECT_EQ(0, dirserv_load_fingerprint_file());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_FS, "That's ok."));
    EXPECT_EQ(FP_REJECT, listed_status(net->relays[0]->identity_digest));
}

TEST_F(Admission, AddFingerprintRefusesBadText)
{
    // A list of the test's own, separate from the one the authority consults, so it has to be
    // freed here.
    authdir_config_t *list = authdir_config_new();
    log_capture logs;
    EXPECT_EQ(-1, add_fingerprint_to_dir("not hex at all", list, FP_REJECT));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIRSERV, "Couldn't decode fingerprint"));
    // Adding the same fingerprint twice combines the marks with OR instead of replacing the first
    // by the second.
    EXPECT_EQ(0, add_fingerprint_to_dir(fp_of(0).c_str(), list, FP_INVALID));
    EXPECT_EQ(0, add_fingerprint_to_dir(fp_of(0).c_str(), list, FP_BADEXIT));
    const uint32_t *s = static_cast<const uint32_t *>(
        digestmap_get(list->status_by_digest, net->relays[0]->identity_digest));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(FP_INVALID | FP_BADEXIT, *s);
    authdir_config_free(list);
}

// Compares two layers. dirserv_router_get_status judges version, policies and keys, and returns
// marks; authdir_wants_to_reject_router adds the time and address checks and decides. A descriptor
// that is too old is therefore refused with a status of 0, and one marked invalid is accepted but
// reported as not valid.
TEST_F(Admission, StatusAndRefusalOfArrivingDescriptors)
{
    or_options_t *o = get_options_mutable();
    o->DirAllowPrivateAddresses = 0;
    config_line_append(&o->AuthDirReject, "AuthDirReject", "192.0.2.20");
    config_line_append(&o->AuthDirInvalid, "AuthDirInvalid", "192.0.2.30");
    config_line_append(&o->AuthDirBadExit, "AuthDirBadExit", "192.0.2.40");
    ASSERT_EQ(0, policies_parse_from_options(o));

    // The time limits are inclusive: 43200 seconds ahead and 86400 seconds old still pass, and one
    // second more is refused. The rows are that tight, so they rely on the clock standing still
    // between here and the checks.
    const time_t now = approx_time();
    struct {
        const char *name;
        const char *address;
        time_t published;
        const char *platform;
        int refused;
        uint32_t status;
        const char *msg;
    } cases[] = {
        {"fine", "192.0.2.10", now - 3600, "Mox 1.0.0-alpha-dev on Linux", 0, 0, nullptr},
        {"12 hours ahead", "192.0.2.10", now + 43200, "Mox 1.0.0", 0, 0, nullptr},
        {"a second more ahead", "192.0.2.10", now + 43201, "Mox 1.0.0", 1, 0,
         "Rejected: Your clock is set too far in the future, or your timezone is not correct."},
        {"a day old", "192.0.2.10", now - 86400, "Mox 1.0.0", 0, 0, nullptr},
        {"a second older", "192.0.2.10", now - 86401, "Mox 1.0.0", 1, 0,
         "Rejected: Server is expired, or your clock is too far in the past, or your timezone "
         "is not correct."},
        {"private address", "10.1.2.3", now, "Mox 1.0.0", 1, 0,
         "Rejected: Address is a private address."},
        {"old version", "192.0.2.10", now, "Mox 0.2.4.17-rc on Linux", 1, FP_REJECT,
         "Mox version is insecure or unsupported. Please upgrade!"},
        {"other software", "192.0.2.10", now, "Other 0.0.1 on Linux", 0, 0, nullptr},
        {"AuthDirReject", "192.0.2.20", now, "Mox 1.0.0", 1, FP_REJECT,
         "Authdir is rejecting routers in this range."},
        {"AuthDirInvalid", "192.0.2.30", now, "Mox 1.0.0", 0, FP_INVALID, nullptr},
        {"AuthDirBadExit", "192.0.2.40", now, "Mox 1.0.0", 0, FP_BADEXIT, nullptr},
    };
    doc_relay r;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r.address = c.address;
        r.published = c.published;
        routerinfo_t *ri = parse(descriptor_with_platform(r, c.platform, true));
        ASSERT_NE(nullptr, ri);
        const char *msg = nullptr;
        EXPECT_EQ(c.status, dirserv_router_get_status(ri, &msg, LOG_INFO));
        // Cleared so that the text compared below comes from the second call and not from the
        // status check.
        msg = nullptr;
        int valid = -1;
        EXPECT_EQ(c.refused ? -1 : 0, authdir_wants_to_reject_router(ri, &msg, 1, &valid));
        if (c.msg) {
            EXPECT_STREQ(c.msg, msg);
        }
        // The valid output is compared for accepted rows only. It starts at -1, so a call that
        // never wrote it would fail here.
        if (!c.refused) {
            EXPECT_EQ((c.status & FP_INVALID) ? 0 : 1, valid);
        }
        routerinfo_free(ri);
    }
}

// Without pinning, a relay that shows up with a new Ed25519 key under its old RSA identity is
// logged and accepted, and its pin moves to the new key. With pinning it is refused and the old
// pin stays.
TEST_F(Admission, ChangedEd25519KeyByPinKeysOption)
{
    for (int pin_keys = 0; pin_keys <= 1; ++pin_keys) {
        SCOPED_TRACE(pin_keys);
        get_options_mutable()->AuthDirPinKeys = pin_keys;
        (void)keypin_clear();
        doc_relay r;
        r.address = "127.0.0.1";
        // Starting ten minutes back leaves room for two later descriptors, at 540 and 480 seconds
        // ago, each newer than the last and none in the future.
        r.published = approx_time() - 600;
        const char *msg = nullptr;
        ASSERT_EQ(ROUTER_ADDED_SUCCESSFULLY, upload(doc_router_descriptor(r, true), &msg));
        // Copied before the next line overwrites the master key, because the pin checks below need
        // the old one.
        const ed25519_public_key_t old_master = r.master.pubkey;
        ASSERT_EQ(0, ed25519_keypair_generate(&r.master, 0));
        /* A new port too, so that the change is more than cosmetic. */
        r.or_port += 1;
        r.published += 60;
        const std::string changed = doc_router_descriptor(r, true);

        routerinfo_t *ri = parse(changed);
        log_capture logs;
        msg = nullptr;
        // Asked before the changed descriptor is uploaded, while the pin still holds the old key.
        // After an accepted upload there would be no mismatch left to see.
        EXPECT_EQ(pin_keys ? FP_REJECT : 0u, dirserv_router_get_status(ri, &msg, LOG_NOTICE));
        EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR, "keys don't match what they were before"));
        if (pin_keys) {
            EXPECT_STREQ("Ed25519 identity key or RSA identity key has changed.", msg);
        }
        routerinfo_free(ri);

        const was_router_added_t res = upload(changed, &msg);
        const uint8_t *rsa = reinterpret_cast<const uint8_t *>(r.identity_digest);
        // The upload gives a different message from the status check above, though both refuse for
        // the same change.
        if (pin_keys) {
            EXPECT_EQ(ROUTER_AUTHDIR_REJECTS, res);
            EXPECT_STREQ("Looks like your keypair does not match its older value.", msg);
            EXPECT_EQ(KEYPIN_FOUND, keypin_check(rsa, old_master.pubkey));
        } else {
            EXPECT_EQ(ROUTER_ADDED_SUCCESSFULLY, res);
            EXPECT_EQ(KEYPIN_FOUND, keypin_check(rsa, r.master.pubkey.pubkey));
            /* The journal's pin moved to the new key. */
            EXPECT_EQ(KEYPIN_MISMATCH, keypin_check(rsa, old_master.pubkey));
        }

        /* A later descriptor without any ed25519 key is noted and let through. */
        r.published += 60;
        routerinfo_t *lone = parse(doc_router_descriptor(r, false));
        // The capture has also seen the upload, so it is emptied to count the next call's lines
        // alone.
        logs.clear();
        // Passing null for the message is allowed. The status is 0 in both rounds, so losing the
        // key is tolerated even with pinning on.
        EXPECT_EQ(0u, dirserv_router_get_status(lone, nullptr, LOG_NOTICE));
        EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR, "has no Ed25519 key, when we previously knew"));
        routerinfo_free(lone);
    }
}

// Follows one POST with several documents and shows which result is reported when they fare
// differently.
TEST_F(Admission, UploadOfTwoDescriptorsAndAnExtraInfo)
{
    const char *msg = nullptr;
    const std::string text = net->descriptors[0] + net->descriptors[1] + net->extrainfos[0];
    EXPECT_EQ(ROUTER_ADDED_SUCCESSFULLY, upload(text, &msg));
    EXPECT_STREQ("(no message)", msg);
    routerlist_t *rl = router_get_routerlist();
    EXPECT_EQ(2, smartlist_len(rl->routers));
    EXPECT_EQ(1, digestmap_size(rl->extra_info_map));
    const routerinfo_t *ri = router_get_by_id_digest(net->relays[0]->identity_digest);
    ASSERT_NE(nullptr, ri);
    // Annotations are stored in front of the descriptor text, so the first annotations_len bytes
    // are just those. The source is the address that upload passes in.
    const std::string stored(ri->cache_info.signed_descriptor_body, ri->cache_info.annotations_len);
    EXPECT_EQ(0u, stored.find("@uploaded-at "));
    EXPECT_NE(std::string::npos, stored.find("\n@source \"127.0.0.1\"\n"));
    // Two events for three documents: the extra-info document is stored but not reported to the
    // hook.
    EXPECT_EQ(std::vector<std::string>({"ACCEPTED: ", "ACCEPTED: "}), events);

    /* The same again is not new, and that is worse than an extra-info document of a relay we
     * do not know. */
    EXPECT_EQ(ROUTER_BAD_EI, upload(net->extrainfos[2], &msg));
    EXPECT_STREQ("No corresponding router descriptor for extra-info descriptor", msg);
    EXPECT_EQ(ROUTER_IS_ALREADY_KNOWN, upload(net->descriptors[0] + net->extrainfos[2], &msg));
    EXPECT_STREQ("Router descriptor was not new.", msg);
    // Text without any descriptor gives the same result code as a repeated one, so the message is
    // the only way to tell them apart.
    EXPECT_EQ(ROUTER_IS_ALREADY_KNOWN, upload("nothing to see here\n", &msg));
    EXPECT_STREQ("No descriptors found in your POST.", msg);
}

TEST_F(Admission, CosmeticChangeIsDropped)
{
    // A reference into the shared network, which is why the publication time is put back once the
    // second descriptor has been built.
    doc_relay &r = *net->relays[0];
    ASSERT_EQ(ROUTER_ADDED_SUCCESSFULLY, upload(net->descriptors[0]));
    events.clear();
    const time_t saved = r.published;
    // Sixty seconds is the only difference between the two descriptors. The later one is newer but
    // says nothing new, so it is dropped and reported as already known.
    r.published += 60;
    const std::string later = doc_router_descriptor(r, true);
    r.published = saved;
    const char *msg = nullptr;
    EXPECT_EQ(ROUTER_IS_ALREADY_KNOWN, upload(later, &msg));
    EXPECT_STREQ("Not replacing router descriptor; no information has changed since the last "
                 "one with this identity.",
                 msg);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0u, events[0].find("DROPPED: "));
}

// Loading the file also acts on relays that are already stored. A rejected one leaves the router
// list, while the other marks change the flags of nodes that stay.
TEST_F(Admission, ReloadRejectsAndMarksKnownRelays)
{
    ASSERT_EQ(ROUTER_ADDED_SUCCESSFULLY,
              upload(net->descriptors[0] + net->descriptors[1] + net->descriptors[2]));
    write_approved("!reject " + fp_of(0) + "\n!badexit " + fp_of(1) + "\n!invalid " + fp_of(2) +
                   "\n");
    ASSERT_EQ(0, dirserv_load_fingerprint_file());
    EXPECT_EQ(nullptr, router_get_by_id_digest(net->relays[0]->identity_digest));
    const node_t *n1 = node_get_by_id(net->relays[1]->identity_digest);
    const node_t *n2 = node_get_by_id(net->relays[2]->identity_digest);
    ASSERT_NE(nullptr, n1);
    ASSERT_NE(nullptr, n2);
    EXPECT_TRUE(n1->is_bad_exit);
    // A bad exit is still a valid relay; the two flags are independent.
    EXPECT_TRUE(n1->is_valid);
    EXPECT_FALSE(n2->is_valid);
    const char *msg = nullptr;
    // The mark outlasts the removal: sending the same descriptor again doesn't bring the relay
    // back.
    EXPECT_EQ(ROUTER_AUTHDIR_REJECTS, upload(net->descriptors[0], &msg));
    EXPECT_STREQ("Fingerprint is marked rejected", msg);
}

// A relay counts as running when it was reached less than 2700 seconds (45 minutes) ago: 2699
// passes and 2700 doesn't. AssumeReachable overrides this, even at 100000 seconds.
TEST_F(Admission, RunningMarkFollowsLastReachable)
{
    ASSERT_EQ(ROUTER_ADDED_SUCCESSFULLY, upload(net->descriptors[0]));
    routerinfo_t *ri = router_get_mutable_by_digest(net->relays[0]->identity_digest);
    node_t *node = node_get_mutable_by_id(net->relays[0]->identity_digest);
    ASSERT_NE(nullptr, ri);
    ASSERT_NE(nullptr, node);
    const time_t now = approx_time();
    struct {
        time_t reached_ago;
        int assume;
        int running;
    } cases[] = {{2699, 0, 1}, {2700, 0, 0}, {100000, 1, 1}, {0, 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reached_ago);
        get_options_mutable()->AssumeReachable = c.assume;
        node->last_reachable = now - c.reached_ago;
        dirserv_set_router_is_running(ri, now);
        EXPECT_EQ(c.running, (int)node->is_running);
    }
}

// The check also works from a consensus entry, without a descriptor: nothing is uploaded here, and
// the relays are known from the installed consensus alone.
TEST_F(Admission, WouldRejectConsensusEntries)
{
    write_approved("!reject " + fp_of(1) + "\n");
    ASSERT_EQ(0, dirserv_load_fingerprint_file());
    install_consensus(FLAV_NS);
    const node_t *n0 = node_get_by_id(net->relays[0]->identity_digest);
    const node_t *n1 = node_get_by_id(net->relays[1]->identity_digest);
    // Both entries are dereferenced next, so a relay missing from the consensus has to end the
    // test here.
    ASSERT_TRUE(n0 && n0->rs && n1 && n1->rs);
    EXPECT_EQ(0, dirserv_would_reject_router(n0->rs));
    EXPECT_EQ(1, dirserv_would_reject_router(n1->rs));
}

} // namespace
