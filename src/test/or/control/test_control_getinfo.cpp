/* GETINFO on an authenticated control connection: the form of every key's answer, the 551 and
 * 552 rules, and the answers that come from the client's own state. */
#define CONTROL_GETINFO_PRIVATE
#include "or/control/control_getinfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/control/control.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/stream/addressmap.h"
#include "or/stream/entry_connection_st.h"
#include "support/client_stream.h"
#include "support/control_conn.h"
#include "support/test_network.h"

namespace
{

// The tests send commands over a control connection and compare the reply text. ask() returns the
// entire reply, which suits errors and data blocks; line_of() strips the framing from a one-line
// answer.
class ControlGetinfo : public ControlClientTest
{
  protected:
    std::string ask(const std::string &keys) { return feed("GETINFO " + keys + "\r\n"); }
    /* The one-line answer of key, or "<reply>" when the reply is not of that form. */
    std::string line_of(const std::string &key)
    {
        const std::string reply = ask(key);
        const std::string head = "250-" + key + "=";
        const std::string tail = "\r\n250 OK\r\n";
        // The length check stands before the tail comparison because, on a reply shorter than the
        // tail, the subtraction would wrap round and compare() would throw. The angle brackets
        // keep an unexpected reply in full for the failure message.
        if (reply.compare(0, head.size(), head) || reply.size() < head.size() + tail.size() ||
            reply.compare(reply.size() - tail.size(), tail.size(), tail))
            return "<" + reply + ">";
        return reply.substr(head.size(), reply.size() - head.size() - tail.size());
    }
};

/* Each key of a client without directory information: the form of its one-line answer (a
 * pattern), or its whole reply when that is an error. */
TEST_F(ControlGetinfo, EveryKeyTable)
{
    // Each row sets either answer or reply. A pattern must match the entire answer, so an empty
    // one demands an empty value and 0 does not accept 10. The error rows show the split: 551 is
    // for a recognised kind of key that could not be answered, 552 for a key treated as unknown,
    // which includes wrong case (Version) and a lookup that finds nothing (md/name/nobody).
    const struct {
        const char *key;
        const char *answer; /* pattern of the one-line answer, or null */
        const char *reply;  /* the whole reply when answer is null */
    } cases[] = {
        {"version", "[0-9]+(\\.[0-9]+){3}-alpha-dev", nullptr},
        {"bw-event-cache", "", nullptr},
        {"features/names", "VERBOSE_NAMES EXTENDED_EVENTS", nullptr},
        {"signal/names",
         "RELOAD HUP SHUTDOWN DUMP USR1 DEBUG USR2 HALT TERM INT NEWNYM CLEARDNSCACHE HEARTBEAT",
         nullptr},
        {"events/names", "CIRC CIRC_MINOR STREAM ORCONN BW .* NETWORK_LIVENESS", nullptr},
        {"dormant", "[01]", nullptr},
        {"traffic/read", "[0-9]+", nullptr},
        {"traffic/written", "[0-9]+", nullptr},
        {"process/uid", "-1", nullptr},
        {"process/user", "", nullptr},
        {"process/descriptor-limit", "[1-9][0-9]*", nullptr},
        {"limits/max-mem-in-queues", "[0-9]+", nullptr},
        {"dir-usage", "Not supported\\.", nullptr},
        {"circuit-status", "", nullptr},
        {"stream-status", "", nullptr},
        {"orconn-status", "", nullptr},
        {"network-liveness", "down", nullptr},
        {"address-mappings/config", "", nullptr},
        {"status/circuit-established", "0", nullptr},
        {"status/enough-dir-info", "0", nullptr},
        {"status/good-server-descriptor", "[01]", nullptr},
        {"status/accepted-server-descriptor", "[01]", nullptr},
        {"status/reachability-succeeded/or", "[01]", nullptr},
        {"status/reachability-succeeded/dir", "[01]", nullptr},
        {"status/reachability-succeeded", "OR=[01] DIR=[01]", nullptr},
        {"status/version/recommended", "\\?", nullptr},
        {"status/version/current", "unknown", nullptr},
        {"status/version/num-versioning", "[0-9]+", nullptr},
        {"status/version/num-concurring", "[0-9]+", nullptr},
        {"dir/status/anything", "", nullptr},
        {"net/listeners/socks", "", nullptr},
        {"net/listeners/control", "", nullptr},
        {"accounting/enabled", "0", nullptr},
        {"fingerprint", nullptr, "551 Not running in server mode\r\n"},
        {"status/fresh-relay-descs", nullptr, "551 Only relays have descriptors\r\n"},
        {"status/clients-seen", nullptr, "551 No bridge-client stats available\r\n"},
        {"hs/client/desc/id/short", nullptr, "551 Invalid address\r\n"},
        {"hs/service/desc/id/abcdefghijklmnop", nullptr, "551 Not found in cache\r\n"},
        {"dir/status-vote/current/consensus", nullptr,
         "551 Could not open cached consensus. Make sure FetchUselessDescriptors is set to "
         "1.\r\n"},
        {"onions/current", nullptr, "551 No onion services of the specified type.\r\n"},
        {"onions/detached", nullptr, "551 No onion services of the specified type.\r\n"},
        {"network-status", nullptr, "551 Internal error\r\n"},
        {"dir/server/nonsense", nullptr, "551 Key not recognized\r\n"},
        {"hs/client/desc/id", nullptr, "552 Unrecognized key \"hs/client/desc/id\"\r\n"},
        {"address-mappings/other", nullptr,
         "552 Unrecognized key \"address-mappings/other\"\r\n"},
        {"status/other", nullptr, "552 Unrecognized key \"status/other\"\r\n"},
        {"net/listeners/tcp", nullptr, "552 Unrecognized key \"net/listeners/tcp\"\r\n"},
        {"desc/id/0000000000000000000000000000000000000000", nullptr,
         "552 Unrecognized key \"desc/id/0000000000000000000000000000000000000000\"\r\n"},
        {"md/name/nobody", nullptr, "552 Unrecognized key \"md/name/nobody\"\r\n"},
        {"extra-info/digest/ABCD", nullptr, "552 Unrecognized key \"extra-info/digest/ABCD\"\r\n"},
        {"Version", nullptr, "552 Unrecognized key \"Version\"\r\n"},
        {"status/version/recommended/x", nullptr,
         "552 Unrecognized key \"status/version/recommended/x\"\r\n"},
    };
    for (const auto &c : cases) {
        // GoogleTest's macros are built to stand in an unbraced if and else. The text after << is
        // evaluated only on a failure, so the second line_of() call sends its command only then.
        if (c.answer)
            EXPECT_TRUE(std::regex_match(line_of(c.key), std::regex(c.answer)))
                << c.key << ": " << line_of(c.key);
        else
            EXPECT_EQ(c.reply, ask(c.key)) << c.key;
    }
    EXPECT_EQ(std::to_string(getpid()), line_of("process/pid"));
    EXPECT_FALSE(marked());
}

/* The bootstrap line is the last status event's text, problems included. */
TEST_F(ControlGetinfo, BootstrapPhaseIsTheLastStatusLine)
{
    // Must come before the event, as the answer is empty only while no bootstrap status has been
    // reported.
    EXPECT_EQ("", line_of("status/bootstrap-phase"));
    (void)control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_KEYS, 0);
    EXPECT_EQ("NOTICE BOOTSTRAP PROGRESS=40 TAG=loading_keys SUMMARY=\"Loading authority key "
              "certs\"",
              line_of("status/bootstrap-phase"));
}

TEST_F(ControlGetinfo, SeveralKeys)
{
    // Two spaces separate the keys, and no empty key results. The answers come in the order asked.
    EXPECT_EQ("250-process/uid=-1\r\n250-features/names=VERBOSE_NAMES EXTENDED_EVENTS\r\n250 OK\r\n",
              ask("process/uid  features/names"));
    /* An unknown key drops every answer. */
    EXPECT_EQ("552 Unrecognized key \"nope\"\r\n", ask("process/uid nope"));
    // Both unknown keys get a line, with a hyphen after the code on all but the last. The known
    // key between them leaves no trace.
    EXPECT_EQ("552-Unrecognized key \"a\"\r\n552 Unrecognized key \"b\"\r\n",
              ask("a process/uid b"));
    /* A failing answer ends the command: no 552, no answers. */
    EXPECT_EQ("551 Not running in server mode\r\n", ask("process/uid nope fingerprint b"));
    EXPECT_EQ("250 OK\r\n", ask(""));
}

/* Answers with line ends go out as data blocks after the line that names their key. */
TEST_F(ControlGetinfo, MultiLineAnswers)
{
    char *text = options_dump(get_options(), OPTIONS_DUMP_MINIMAL);
    // Without a line end the answer would not need a data block, and the form expected below would
    // not apply.
    ASSERT_NE(nullptr, strchr(text, '\n'));
    char *block = nullptr;
    (void)write_escaped_data(text, strlen(text), &block);
    // write_escaped_data() has already put the closing dot line into block, which is why the next
    // key's line follows it directly.
    EXPECT_EQ("250+config-text=\r\n" + std::string(block) + "250-process/uid=-1\r\n250 OK\r\n",
              ask("config-text process/uid"));
    mox_free(block);
    mox_free(text);

    const std::string names = ask("info/names");
    ASSERT_EQ(0u, names.find("250+info/names=\r\n")) << names;
    EXPECT_NE(std::string::npos, names.find("\r\nconfig/* -- Current configuration values.\r\n"));
    EXPECT_NE(std::string::npos, names.find("\r\naddress-mappings/all -- Current address mappings.\r\n"));
    // fingerprint is a recognised key, as its 551 in the table above shows, but the list must
    // leave it out. The address-mappings/ prefix must be absent in both spellings too, although
    // address-mappings/all below it is listed.
    EXPECT_EQ(std::string::npos, names.find("fingerprint"));
    EXPECT_EQ(std::string::npos, names.find("address-mappings/ --"));
    EXPECT_EQ(std::string::npos, names.find("address-mappings/*"));
    /* Sorted in byte order. */
    std::vector<std::string> lines;
    size_t at = names.find("\r\n") + 2;
    // Takes one line at a time: end is the next CRLF, the line is the text from at up to end, and
    // at then moves two past end. The loop stops at the dot that closes the block.
    for (size_t end; (end = names.find("\r\n", at)) != std::string::npos && names[at] != '.';
         at = end + 2)
        lines.push_back(names.substr(at, end - at));
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    // An empty or cut-off list could still count as sorted, so the number of lines is checked too.
    EXPECT_GT(lines.size(), 60u);

    /* "config/names" is the configuration's answer, not its documentation row's. */
    EXPECT_EQ(0u, ask("config/names").find("250+config/names=\r\n"));
}

/* Documentation rows are never the first match, and every answered row is reachable. */
TEST_F(ControlGetinfo, TableRows)
{
    int n = 0;
    const getinfo_item_t *items = getinfo_items_table(&n);
    std::set<std::string> names;
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(names.insert(items[i].varname).second) << items[i].varname;
        if (items[i].fn)
            continue;
        /* A documented key lies under an earlier prefix row that answers it. */
        bool covered = false;
        // Only rows before i count, since the first match wins and a function further down would
        // be reached too late. strcmpstart() returns 0 when the name begins with the row's prefix,
        // hence the negation. A name such as config/names thus needs a row for its prefix, with a
        // function, above it.
        for (int j = 0; j < i; ++j)
            covered |= items[j].is_prefix && items[j].fn &&
                       !strcmpstart(items[i].varname, items[j].varname);
        EXPECT_TRUE(covered) << items[i].varname;
    }
}

TEST_F(ControlGetinfo, StreamsAndMappings)
{
    // Three streams are made, but the one in SOCKS_WAIT, whose request is not yet complete, must
    // not appear in the answer.
    entry_connection_t *waiting = client_stream_new(&peers_, AP_CONN_STATE_CONTROLLER_WAIT,
                                                    SOCKS_CMD_CONNECT);
    entry_connection_t *resolve = client_stream_new(&peers_, AP_CONN_STATE_CIRCUIT_WAIT,
                                                    SOCKS_CMD_RESOLVE);
    resolve->chosen_exit_name = mox_strdup("exitrelay");
    (void)client_stream_new(&peers_, AP_CONN_STATE_SOCKS_WAIT, SOCKS_CMD_CONNECT);
    const std::string w = std::to_string(static_cast<connection_t *>(waiting)->global_identifier);
    const std::string r = std::to_string(static_cast<connection_t *>(resolve)->global_identifier);
    // The connect reads NEW and the resolve NEWRESOLVE, although the two wait in different states.
    // The 0 is the circuit, as neither stream has one. The exit name set above turns the resolve
    // target into example.com.exitrelay.exit.
    EXPECT_EQ("250+stream-status=\r\n" + w + " NEW 0 example.com:80\r\n" + r +
                  " NEWRESOLVE 0 example.com.exitrelay.exit:80\r\n.\r\n250 OK\r\n",
              ask("stream-status"));

    EXPECT_EQ("250 a.example=b.example\r\n", feed("MAPADDRESS a.example=b.example\r\n"));
    // Entered directly and not by MAPADDRESS, so its source differs: config lists it, while
    // control lists only the other. The zero after the new address comes out as NEVER.
    addressmap_register("c.example", mox_strdup("d.example"), 0, ADDRMAPSRC_ZOVOR, 0, 0);
    EXPECT_EQ("a.example b.example NEVER", line_of("address-mappings/control"));
    EXPECT_EQ("c.example d.example NEVER", line_of("address-mappings/config"));
    EXPECT_EQ("", line_of("address-mappings/cache"));
    const std::string all = ask("address-mappings/all");
    EXPECT_EQ(0u, all.find("250+address-mappings/all=\r\n")) << all;
    EXPECT_NE(std::string::npos, all.find("a.example b.example NEVER\r\n"));
    EXPECT_NE(std::string::npos, all.find("c.example d.example NEVER\r\n"));
}

/* An extra-info document in the store is answered by its digest, in either case of hex. */
TEST_F(ControlGetinfo, ExtraInfoByDigest)
{
    test_network net(1, 2);
    for (const std::string &desc : net.descriptors)
        ASSERT_EQ("250 OK\r\n", feed("+POSTDESCRIPTOR\r\n" + desc + ".\r\n"));
    // Loaded after the descriptors, because an extra-info is matched to a router already in the
    // list.
    router_load_extrainfo_from_string(net.all_extrainfos().c_str(), nullptr, SAVED_NOWHERE,
                                      nullptr, 0);
    const routerinfo_t *ri = router_get_by_id_digest(net.relays[0]->identity_digest);
    ASSERT_NE(nullptr, ri);
    char hex[HEX_DIGEST_LEN + 1];
    // This is the digest that the relay's descriptor states for its extra-info, not the digest of
    // the descriptor itself.
    base16_encode(hex, sizeof(hex), ri->cache_info.extra_info_digest, DIGEST_LEN);
    char *block = nullptr;
    (void)write_escaped_data(net.extrainfos[0].data(), net.extrainfos[0].size(), &block);
    const std::string text(block);
    mox_free(block);

    std::string lower(hex);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (const std::string &digest : {std::string(hex), lower}) {
        const std::string key = "extra-info/digest/" + digest;
        // The reply repeats the key in the case it was asked in, while the document stays the
        // same.
        EXPECT_EQ("250+" + key + "=\r\n" + text + "250 OK\r\n", ask(key)) << digest;
    }
    // Forty valid digits that match no stored document give 552, as an unknown key does, and not
    // 551.
    const std::string absent = "extra-info/digest/" + std::string(HEX_DIGEST_LEN, 'A');
    EXPECT_EQ("552 Unrecognized key \"" + absent + "\"\r\n", ask(absent));
    test_network_forget_everything();
}

TEST_F(ControlGetinfo, HistoryLinesInserted)
{
    // The extra-info has its write line first but the result has the read line first, so the
    // function sets the order and does not copy it. Both lines go in just before router-signature.
    const char *desc = "router r 1\nbandwidth 1\nrouter-signature\nSIG\n";
    const char *ei = "extra-info r X\nwrite-history w\nread-history r\nrouter-signature\n";
    char *merged = getinfo_insert_history_lines(desc, ei);
    EXPECT_STREQ("router r 1\nbandwidth 1\nread-history r\nwrite-history w\nrouter-signature\n"
                 "SIG\n",
                 merged);
    mox_free(merged);
    // Without a router-signature line there is no place to insert, so the text comes back as it
    // was, still as a string the caller has to free.
    char *unchanged = getinfo_insert_history_lines("router r 1\n", ei);
    EXPECT_STREQ("router r 1\n", unchanged);
    mox_free(unchanged);
    char *no_ei = getinfo_insert_history_lines(desc, nullptr);
    EXPECT_STREQ(desc, no_ei);
    mox_free(no_ei);
}

TEST(ControlGetinfoFreshDescs, ExtraInfoStartsOnTheLineAfterTheSignature)
{
    // One line feed is taken off the end of the descriptor if it has one, a single one is put
    // before the extra-info, and the extra-info's own last one is dropped. In the first row two
    // closing line feeds thus become one; in the third, which has none, one is added. Without an
    // extra-info nothing is put back.
    static const struct {
        const char *desc;
        const char *ei;
        const char *answer;
    } cases[] = {
        /* A fresh descriptor ends with a blank line. */
        {"router r\n-----END SIGNATURE-----\n\n", "extra-info r\nsig\n",
         "router r\n-----END SIGNATURE-----\nextra-info r\nsig"},
        {"router r\nsig\n", "extra-info r\nsig\n", "router r\nsig\nextra-info r\nsig"},
        {"router r\nsig", "extra-info r\nsig\n", "router r\nsig\nextra-info r\nsig"},
        /* Only the last line feed goes. */
        {"router r\nsig\n\n", nullptr, "router r\nsig\n"},
        {"router r\nsig\n", nullptr, "router r\nsig"},
    };
    for (const auto &c : cases) {
        // strlen() must not be given a null pointer, so an absent extra-info is passed with length
        // 0.
        char *answer = getinfo_join_fresh_descs(c.desc, strlen(c.desc), c.ei,
                                                c.ei ? strlen(c.ei) : 0);
        EXPECT_STREQ(c.answer, answer) << c.desc;
        mox_free(answer);
    }
}

} // namespace
