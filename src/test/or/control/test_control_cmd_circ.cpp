/* The circuit, stream, address and descriptor commands on an authenticated control connection of
 * the connection array; replies are compared byte for byte. */
#define CONTROL_PRIVATE
#include "or/control/control_cmd_circ.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/stream/addressmap.h"
#include "or/stream/entry_connection_st.h"
#include "support/client_stream.h"
#include "support/control_conn.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

// Fixture for commands that name circuits and streams. Its helpers create them directly in a
// chosen state and turn their identifiers into the decimal text the commands take.
class ControlCmdCirc : public ControlClientTest
{
  protected:
    void TearDown() override
    {
        // The override replaces the base class's TearDown, so that one has to be called here
        // before the network state is cleared.
        ControlClientTest::TearDown();
        test_network_forget_everything();
    }
    // The stream carries a CONNECT request that starts out with example.com and port 80;
    // RefusalsTable relies on these values to show that nothing was changed.
    entry_connection_t *stream(int state)
    {
        return client_stream_new(&peers_, state, SOCKS_CMD_CONNECT);
    }
    // Commands look streams up by this number. The overload below does the same for circuits, and
    // the pointer type picks between them.
    static std::string id_of(const entry_connection_t *ap)
    {
        return std::to_string(static_cast<const connection_t *>(ap)->global_identifier);
    }
    static std::string id_of(const origin_circuit_t *circ)
    {
        return std::to_string(circ->global_identifier);
    }
    /* A new origin circuit on the global list, in state. */
    static origin_circuit_t *circuit(int state)
    {
        // The circuit is set up without launching a path, so it has no hops even when its state
        // says open. AttachStream depends on that.
        origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
        circuit_set_state(circ, (uint8_t)state);
        return circ;
    }
    /* Replaces every "$S" in text with s and "$C" with c. */
    static std::string fill(std::string text, const std::string &s, const std::string &c)
    {
        // The search starts again from the front after each replacement, so s and c must not
        // contain their own marker or the loop would not end. Decimal identifiers never do.
        for (size_t at; (at = text.find("$S")) != std::string::npos;)
            text.replace(at, 2, s);
        for (size_t at; (at = text.find("$C")) != std::string::npos;)
            text.replace(at, 2, c);
        return text;
    }
};

/* Every refusal of argument syntax and identifiers; none changes the connection. "$S" is a
 * waiting stream's identifier and "$C" a building circuit's. */
TEST_F(ControlCmdCirc, RefusalsTable)
{
    // The states are chosen so that commands get past earlier checks: a stream waiting for the
    // controller may be attached, and a circuit that is not open yet draws the 551 reply.
    entry_connection_t *ap = stream(AP_CONN_STATE_CONTROLLER_WAIT);
    origin_circuit_t *circ = circuit(CIRCUIT_STATE_CHAN_WAIT);
    // Circuit 0 names no existing circuit, so the arguments after it are still examined. Several
    // numbers sit just outside a limit: hop 2147483648, ports 0 and 65536, reason 256. A router
    // list stops at its first unknown name, so a,,b reports a, while ,x reports the empty name in
    // front of the comma.
    const struct {
        const char *command;
        const char *reply;
    } cases[] = {
        {"EXTENDCIRCUIT", "512 Missing argument to EXTENDCIRCUIT\r\n"},
        {"EXTENDCIRCUIT 4000000", "552 Unknown circuit \"4000000\"\r\n"},
        {"EXTENDCIRCUIT x1", "552 Unknown circuit \"x1\"\r\n"},
        {"EXTENDCIRCUIT 99999999999", "552 Unknown circuit \"99999999999\"\r\n"},
        {"EXTENDCIRCUIT 0 purpose=bogus", "552 Unknown purpose \"purpose=bogus\"\r\n"},
        {"EXTENDCIRCUIT 0 a,,b", "552 No such router \"a\"\r\n"},
        {"EXTENDCIRCUIT 0 ,x", "552 No such router \"\"\r\n"},
        {"EXTENDCIRCUIT $C", "512 syntax error: not enough arguments.\r\n"},
        {"EXTENDCIRCUIT $C nobody", "552 No such router \"nobody\"\r\n"},
        {"SETCIRCUITPURPOSE $C", "512 Missing argument to SETCIRCUITPURPOSE\r\n"},
        {"SETCIRCUITPURPOSE 77 purpose=general", "552 Unknown circuit \"77\"\r\n"},
        {"SETCIRCUITPURPOSE $C x=y", "552 No purpose given\r\n"},
        {"SETCIRCUITPURPOSE $C PURPOSE=exit", "552 Unknown purpose \"PURPOSE=exit\"\r\n"},
        {"SETROUTERPURPOSE x y", "511 SETROUTERPURPOSE is obsolete.\r\n"},
        {"ATTACHSTREAM $S", "512 Missing argument to ATTACHSTREAM\r\n"},
        {"ATTACHSTREAM 424242 0", "552 Unknown stream \"424242\"\r\n"},
        {"ATTACHSTREAM -1 0", "552 Unknown stream \"-1\"\r\n"},
        {"ATTACHSTREAM $S 77", "552 Unknown circuit \"77\"\r\n"},
        {"ATTACHSTREAM $S 0 HOP=x", "552 Bad value hop=x\r\n"},
        {"ATTACHSTREAM $S 0 hop=-1", "552 Bad value hop=-1\r\n"},
        {"ATTACHSTREAM $S 0 HOP=2147483648", "552 Bad value hop=2147483648\r\n"},
        {"ATTACHSTREAM $S $C", "551 Can't attach stream to non-open origin circuit\r\n"},
        {"REDIRECTSTREAM $S", "512 Missing argument to REDIRECTSTREAM\r\n"},
        {"REDIRECTSTREAM 424242 a.com", "552 Unknown stream \"424242\"\r\n"},
        {"REDIRECTSTREAM $S a.com 0", "512 Cannot parse port \"0\"\r\n"},
        {"REDIRECTSTREAM $S a.com 65536", "512 Cannot parse port \"65536\"\r\n"},
        {"REDIRECTSTREAM $S a.com 80x", "512 Cannot parse port \"80x\"\r\n"},
        {"REDIRECTSTREAM $S bad\"host", "512 Invalid address \"bad\"host\"\r\n"},
        {"CLOSESTREAM $S", "512 Missing argument to CLOSESTREAM\r\n"},
        {"CLOSESTREAM 424242 1", "552 Unknown stream \"424242\"\r\n"},
        {"CLOSESTREAM $S 256", "552 Unrecognized reason \"256\"\r\n"},
        {"CLOSESTREAM $S done", "552 Unrecognized reason \"done\"\r\n"},
        {"CLOSECIRCUIT", "512 Missing argument to CLOSECIRCUIT\r\n"},
        {"CLOSECIRCUIT 77 IfUnused", "552 Unknown circuit \"77\"\r\n"},
        {"MAPADDRESS", "512 syntax error: not enough arguments to mapaddress.\r\n"},
        {"MAPADDRESS   ", "512 syntax error: not enough arguments to mapaddress.\r\n"},
        {"MAPADDRESS nope", "512 syntax error: mapping 'nope' is not of expected form 'foo=bar'.\r\n"},
        {"MAPADDRESS a.com=b\"c", "512 syntax error: invalid address 'b\"c'\r\n"},
        {"MAPADDRESS a.com=*.b(c", "512 syntax error: invalid address '*.b(c'\r\n"},
        {"DROPGUARDS now", "512 Too many arguments to DROPGUARDS\r\n"},
    };
    for (const auto &c : cases) {
        const std::string command = fill(c.command, id_of(ap), id_of(circ));
        EXPECT_EQ(fill(c.reply, id_of(ap), id_of(circ)), feed(command + "\r\n")) << command;
    }
    // All rows ran on one control connection, so none of the refusals may close it, unlike a
    // failed authentication.
    EXPECT_FALSE(marked());
    EXPECT_FALSE(static_cast<connection_t *>(ap)->marked_for_close);
    EXPECT_EQ(AP_CONN_STATE_CONTROLLER_WAIT, static_cast<connection_t *>(ap)->state);
    EXPECT_STREQ("example.com", ap->socks_request->address);
    EXPECT_EQ(80, ap->socks_request->port);
    EXPECT_FALSE(circ->marked_for_close);
    EXPECT_EQ(CIRCUIT_PURPOSE_C_GENERAL, circ->purpose);
}

TEST_F(ControlCmdCirc, PurposeNames)
{
    // The prefix is optional, matched in either case and removed only once:
    // purpose=purpose=general leaves purpose=general, which is no purpose name and gives -1, as
    // does an empty name.
    const struct {
        const char *text;
        int purpose;
    } cases[] = {
        {"general", CIRCUIT_PURPOSE_C_GENERAL}, {"PURPOSE=Controller", CIRCUIT_PURPOSE_CONTROLLER},
        {"purpose=GENERAL", CIRCUIT_PURPOSE_C_GENERAL}, {"purpose=", -1}, {"exit", -1},
        {"purpose=purpose=general", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.purpose, circuit_purpose_from_string(c.text)) << c.text;
}

TEST_F(ControlCmdCirc, SetPurposeAndCloseCircuit)
{
    origin_circuit_t *circ = circuit(CIRCUIT_STATE_OPEN);
    // The word x=1 before the purpose is passed over. In RefusalsTable the similar x=y stands
    // alone and ends in "No purpose given".
    EXPECT_EQ("250 OK\r\n", feed("SETCIRCUITPURPOSE " + id_of(circ) + " x=1 purpose=controller\r\n"));
    EXPECT_EQ(CIRCUIT_PURPOSE_CONTROLLER, circ->purpose);

    /* IfUnused keeps a circuit that carries a stream; unknown flags are skipped. */
    entry_connection_t *ap = stream(AP_CONN_STATE_OPEN);
    // Stream and circuit are linked by hand in both directions; the entry in p_streams is what
    // makes the circuit count as used.
    circ->p_streams = ap;
    ap->on_circuit = circ;
    log_capture logs;
    // The reply is 250 although the circuit stays open, because IfUnused makes keeping it a valid
    // outcome. The flag is recognised in lower case and after the unknown word.
    EXPECT_EQ("250 OK\r\n", feed("CLOSECIRCUIT " + id_of(circ) + " Frob ifunused\r\n"));
    EXPECT_FALSE(circ->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CONTROL, "Skipping unknown option Frob"));
    // Both links are removed, so the circuit now counts as unused and neither object points to the
    // other once the circuit is closed.
    circ->p_streams = nullptr;
    ap->on_circuit = nullptr;
    EXPECT_EQ("250 OK\r\n", feed("CLOSECIRCUIT " + id_of(circ) + " IfUnused\r\n"));
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_REQUESTED, circ->marked_for_close_orig_reason);
    /* A marked circuit is no longer known. */
    EXPECT_EQ("552 Unknown circuit \"" + id_of(circ) + "\"\r\n",
              feed("CLOSECIRCUIT " + id_of(circ) + "\r\n"));
}

TEST_F(ControlCmdCirc, AttachStream)
{
    /* An open stream is not the controller's to move. */
    entry_connection_t *open = stream(AP_CONN_STATE_OPEN);
    EXPECT_EQ("555 Connection is not managed by controller.\r\n",
              feed("ATTACHSTREAM " + id_of(open) + " 0\r\n"));
    // Waiting for a circuit is refused like an open stream. Of the states tried in this test,
    // CONTROLLER_WAIT and CONNECT_WAIT are the ones accepted.
    EXPECT_EQ("555 Connection is not managed by controller.\r\n",
              feed("ATTACHSTREAM " + id_of(stream(AP_CONN_STATE_CIRCUIT_WAIT)) + " 0\r\n"));

    /* A circuit without a second hop is an exit only for relays that allow it. */
    entry_connection_t *ap = stream(AP_CONN_STATE_CONTROLLER_WAIT);
    origin_circuit_t *circ = circuit(CIRCUIT_STATE_OPEN);
    EXPECT_EQ("551 Can't attach stream to this one-hop circuit.\r\n",
              feed("ATTACHSTREAM " + id_of(ap) + " " + id_of(circ) + " HOP=1\r\n"));
    // The refused attempt must not leave an exit chosen on the stream, which is attached with
    // circuit 0 at the end of this test.
    EXPECT_EQ(nullptr, ap->chosen_exit_name);

    /* A stream that already asked an exit is taken back before it waits for a circuit. */
    entry_connection_t *sent = stream(AP_CONN_STATE_CONNECT_WAIT);
    EXPECT_EQ("250 OK\r\n", feed("ATTACHSTREAM " + id_of(sent) + " 0\r\n"));
    // The stream is going to be used again, so the marks of having ended must read as they do on a
    // stream that never did, and it must not be marked for close.
    EXPECT_EQ(0u, ENTRY_TO_EDGE_CONN(sent)->edge_has_sent_end);
    EXPECT_EQ(0, ENTRY_TO_EDGE_CONN(sent)->end_reason);
    EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, static_cast<connection_t *>(sent)->state);
    EXPECT_FALSE(static_cast<connection_t *>(sent)->marked_for_close);

    // Circuit 0 leaves the choice of circuit to the client, so the stream moves on to waiting for
    // one. The earlier refusal did not spoil it.
    EXPECT_EQ("250 OK\r\n", feed("ATTACHSTREAM " + id_of(ap) + " 0\r\n"));
    EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, static_cast<connection_t *>(ap)->state);
}

TEST_F(ControlCmdCirc, RedirectAndCloseStream)
{
    entry_connection_t *ap = stream(AP_CONN_STATE_CONTROLLER_WAIT);
    EXPECT_EQ("250 OK\r\n", feed("REDIRECTSTREAM " + id_of(ap) + " example.org\r\n"));
    EXPECT_STREQ("example.org", ap->socks_request->address);
    // Without a port argument the redirect replaces the address alone, and the original port
    // stays.
    EXPECT_EQ(80, ap->socks_request->port);
    EXPECT_EQ("250 OK\r\n", feed("REDIRECTSTREAM " + id_of(ap) + " 192.0.2.7 8080\r\n"));
    EXPECT_STREQ("192.0.2.7", ap->socks_request->address);
    EXPECT_EQ(8080, ap->socks_request->port);
    /* 255 bytes fit the request; 256 would be cut short, so they are refused whole. */
    const std::string longest = std::string(251, 'a') + ".com";
    // 251 letters and the four characters of ".com" make exactly 255.
    EXPECT_EQ("250 OK\r\n", feed("REDIRECTSTREAM " + id_of(ap) + " " + longest + "\r\n"));
    EXPECT_EQ(longest, ap->socks_request->address);
    const std::string too_long = "a" + longest;
    // This command also names port 443. The checks after it find the old address and 8080, so
    // neither half of a refused redirect was applied.
    EXPECT_EQ("512 Invalid address \"" + too_long + "\"\r\n",
              feed("REDIRECTSTREAM " + id_of(ap) + " " + too_long + " 443\r\n"));
    EXPECT_EQ(longest, ap->socks_request->address);
    EXPECT_EQ(8080, ap->socks_request->port);

    // Words after the reason are ignored. The reason is a number: RefusalsTable shows that the
    // word done and the value 256 are both refused.
    EXPECT_EQ("250 OK\r\n", feed("CLOSESTREAM " + id_of(ap) + " 6 ignored words\r\n"));
    EXPECT_TRUE(static_cast<connection_t *>(ap)->marked_for_close);
    // Only the low byte is compared, as that is where the reason number from the command is found.
    EXPECT_EQ(6, ENTRY_TO_EDGE_CONN(ap)->end_reason & 0xff);
    // A stream marked for close can no longer be found by its identifier, even though the object
    // still exists for this test.
    EXPECT_EQ("552 Unknown stream \"" + id_of(ap) + "\"\r\n",
              feed("CLOSESTREAM " + id_of(ap) + " 6\r\n"));
}

// Each piece of the command is judged by itself: the malformed one gets its own 512 line while the
// mappings around it are still made. Names come back in lower case, and the double space produces
// no empty piece.
TEST_F(ControlCmdCirc, MapAddress)
{
    log_capture logs;
    /* Replies follow the pieces in order; only the last line ends the reply. */
    EXPECT_EQ("250-a.example=b.example\r\n"
              "512-syntax error: mapping 'nope' is not of expected form 'foo=bar'.\r\n"
              "250 c.example=d.example\r\n",
              feed("MAPADDRESS A.Example=B.EXAMPLE  nope c.example=d.example\r\n"));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CONTROL, "': wrong number of items."));
    smartlist_t *lines = smartlist_new();
    addressmap_get_mappings(lines, 1, 1, 0);
    // Sorted so that the joined text does not depend on the order in which the map returns its
    // entries.
    smartlist_sort_strings(lines);
    char *joined = smartlist_join_strings(lines, "|", 0, nullptr);
    EXPECT_STREQ("a.example b.example|c.example d.example", joined);
    mox_free(joined);
    // The strings and the list that holds them are released separately, and both belong to the
    // caller.
    SMARTLIST_FOREACH(lines, char *, l, mox_free_(l));
    smartlist_free(lines);

    /* A fresh virtual address of the kind the source asks for. */
    ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0, nullptr));
    const std::string v4 = feed("MAPADDRESS 0.0.0.0=v4.example\r\n");
    ASSERT_EQ(0u, v4.find("250 ")) << v4;
    const std::string addr = v4.substr(4, v4.find('=') - 4);
    EXPECT_TRUE(address_is_in_virtual_range(addr.c_str())) << v4;
    // Asking again for the same target returns the address already assigned instead of using up
    // another one.
    EXPECT_EQ(v4, feed("MAPADDRESS 0.0.0.0=v4.example\r\n"));
    // A single dot as the source asks for a made-up host name, recognisable by its .virtual
    // ending, instead of an address.
    const std::string host = feed("MAPADDRESS .=h.example\r\n");
    EXPECT_NE(std::string::npos, host.find(".virtual=h.example\r\n")) << host;

    /* Wildcard targets need a wildcard source. */
    const std::string wild = feed("MAPADDRESS x.example=*.y.example\r\n");
    EXPECT_EQ(0u, wild.find("512 syntax error: invalid address mapping  'x.example=*.y.example': "))
        << wild;
    // With a wildcard on both sides the same target is accepted.
    EXPECT_EQ("250 *.w.example=*.y.example\r\n", feed("MAPADDRESS *.w.example=*.y.example\r\n"));
}

/* Every mapping the address map takes on, from a controller, a virtual address or an exit's
 * answer, reaches an ADDRMAP listener as one the client keeps: CACHED="YES". */
TEST_F(ControlCmdCirc, MappingsReachListenersAsCached)
{
    // The queue has to exist before the mappings below report events through it.
    control_initialize_event_queue();
    ASSERT_EQ("250 OK\r\n", feed("SETEVENTS ADDRMAP\r\n"));
    ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0, nullptr));
    /* What the last step queued for the listener. */
    auto events = [this] {
        // Events wait in a queue until this call hands them to the listeners. Feeding no input
        // then returns only what has been written to the connection since the last read.
        queued_events_flush_all(0);
        return feed("");
    };

    // This feed() also takes the command's own reply away, so events() afterwards returns the
    // event line alone.
    EXPECT_EQ("250 a.example=b.example\r\n", feed("MAPADDRESS a.example=b.example\r\n"));
    EXPECT_EQ("650 ADDRMAP a.example b.example NEVER CACHED=\"YES\"\r\n", events());

    const std::string v4 = feed("MAPADDRESS 0.0.0.0=v4.example\r\n");
    ASSERT_EQ(0u, v4.find("250 ")) << v4;
    const std::string virt = v4.substr(4, v4.find('=') - 4);
    EXPECT_EQ("650 ADDRMAP " + virt + " v4.example NEVER CACHED=\"YES\"\r\n", events());

    entry_connection_t *ap = stream(AP_CONN_STATE_RESOLVE_WAIT);
    ap->entry_cfg.cache_ipv4_answers = 1;
    mox_addr_t answer;
    ASSERT_EQ(AF_INET, mox_addr_parse(&answer, "192.0.2.7"));
    client_dns_set_addressmap(ap, "dns.example", &answer, nullptr, 600);
    const std::string cached = events();
    // A mapping from a DNS answer expires, here after 600 seconds, so the event carries a quoted
    // time where the others say NEVER. That time depends on the clock, so the check stops at its
    // opening quote.
    EXPECT_EQ(0u, cached.find("650 ADDRMAP dns.example 192.0.2.7 \"")) << cached;
    EXPECT_NE(std::string::npos, cached.find(" CACHED=\"YES\"\r\n")) << cached;
}

TEST_F(ControlCmdCirc, ResolveAndDropGuards)
{
    log_capture logs;
    // The request is accepted even though nobody listens for the answer; the controller gets 250
    // and only the log carries a warning.
    EXPECT_EQ("250 OK\r\n", feed("RESOLVE mode=reverse flag=1\r\n"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONTROL, "isn't listening for ADDRMAP events"));
    EXPECT_EQ("250 OK\r\n", feed("DROPGUARDS\r\n"));
}

/* Posted descriptors: the argument line when it holds purpose= or cache= words (any other word
 * on it is refused), and the store's verdict as the reply. */
TEST_F(ControlCmdCirc, PostDescriptor)
{
    test_network net(1, 3);
    // The rows with a bad argument line carry a descriptor that is accepted further down, so it is
    // the line that causes the refusal. A bare cache without "=" counts as an unexpected word. An
    // empty reply here stands for any 554, which the rows with an unreadable descriptor expect.
    const struct {
        std::string body;
        std::string reply;
    } refusals[] = {
        {"purpose=nonsense\r\n" + net.descriptors[0], "552 Unknown purpose \"nonsense\"\r\n"},
        {"cache=maybe purpose=general\r\n" + net.descriptors[0],
         "552 Unknown cache request \"maybe\"\r\n"},
        {"purpose=general fast\r\n" + net.descriptors[0],
         "512 Unexpected argument \"fast\" to postdescriptor\r\n"},
        {"cache=no purpose=bridge cache\r\n" + net.descriptors[0],
         "512 Unexpected argument \"cache\" to postdescriptor\r\n"},
        {"purpose=general\r\nrouter garbage\r\n", ""},
        {"router garbage\r\n", ""},
    };
    for (const auto &c : refusals) {
        // The plus sign announces a body of several lines, ended by a line with a single dot. The
        // body starts right after the command word, so its first line doubles as the argument
        // line.
        const std::string reply = feed("+POSTDESCRIPTOR " + c.body + ".\r\n");
        if (c.reply.empty())
            EXPECT_EQ(0u, reply.find("554 ")) << reply;
        else
            EXPECT_EQ(c.reply, reply);
    }
    // None of the refused posts may have stored the relay, and the successful post that follows
    // relies on it being new.
    EXPECT_EQ(nullptr, router_get_by_id_digest(net.relays[0]->identity_digest));

    // The argument names are matched in either case, as CACHE=no shows, and the purpose given here
    // ends up on the stored relay.
    EXPECT_EQ("250 OK\r\n",
              feed("+POSTDESCRIPTOR purpose=bridge CACHE=no\r\n" + net.descriptors[0] + ".\r\n"));
    const routerinfo_t *ri = router_get_by_id_digest(net.relays[0]->identity_digest);
    ASSERT_NE(nullptr, ri);
    EXPECT_EQ(ROUTER_PURPOSE_BRIDGE, ri->purpose);
    /* Without an argument line the descriptor starts at once, with the defaults. */
    EXPECT_EQ("250 OK\r\n", feed("+POSTDESCRIPTOR\r\n" + net.descriptors[1] + ".\r\n"));
    ri = router_get_by_id_digest(net.relays[1]->identity_digest);
    ASSERT_NE(nullptr, ri);
    EXPECT_EQ(ROUTER_PURPOSE_GENERAL, ri->purpose);
    /* The same descriptor again is valid but not added. */
    const std::string again = feed("+POSTDESCRIPTOR\r\n" + net.descriptors[1] + ".\r\n");
    // 251 sets a descriptor that was understood but not added apart from the 554 given to one that
    // is rejected.
    EXPECT_EQ(0u, again.find("251 ")) << again;

    /* A relay that was never posted is not known by its identity either. */
    const std::string unknown = "$" + net.relays[2]->hex_id();
    EXPECT_EQ("552 No such router \"" + unknown + "\"\r\n",
              feed("EXTENDCIRCUIT 0 " + unknown + "\r\n"));
}

} // namespace
