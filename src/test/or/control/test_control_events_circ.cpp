/* Circuit, stream, OR-connection and bandwidth events: their lines, and what is not formatted
 * or not sent. */
#define CONTROL_EVENTS_PRIVATE
#include "or/control/control_events_circ.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/connection_edge.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "support/client_stream.h"
#include "support/event_listener.h"
#include "support/log_capture.h"

namespace
{

// Tests choose what is delivered with listen(), raise events, and compare the text that events()
// hands back. Circuits made by circ() have a fixed creation time, so whole lines can be compared;
// their identifiers vary and are read back through id().
class CircEventsTest : public ControlEventTest
{
  protected:
    origin_circuit_t *circ(uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL)
    {
        origin_circuit_t *c = origin_circuit_new();
        c->purpose = purpose;
        // 1700000000 seconds is 2023-11-14T22:13:20 UTC; with the microseconds it gives the text
        // in kTime, so the two must be changed together.
        c->timestamp_created.tv_sec = 1700000000;
        c->timestamp_created.tv_usec = 123456;
        return c;
    }
    std::string id(const origin_circuit_t *c) { return std::to_string(c->global_identifier); }
};

constexpr const char *kTime = "TIME_CREATED=2023-11-14T22:13:20.123456";

TEST_F(CircEventsTest, CircLines)
{
    listen(event_bit(EVENT_CIRCUIT_STATUS));
    origin_circuit_t *c = circ();
    const std::string base = " PURPOSE=GENERAL " + std::string(kTime);
    // tail is what follows the creation time. BUILT is given a reason and prints none, while
    // FAILED and CLOSED print theirs. With the remote flag the local reason becomes DESTROYED and
    // the code moves to REMOTE_REASON. A code without a name, such as 99, prints as UNKNOWN_99.
    struct {
        circuit_status_event_t st;
        int reason;
        const char *tail;
    } cases[] = {
        {CIRC_EVENT_LAUNCHED, 0, ""},
        {CIRC_EVENT_BUILT, END_CIRC_REASON_RESOURCELIMIT, ""},
        {CIRC_EVENT_EXTENDED, 0, ""},
        {CIRC_EVENT_FAILED, END_CIRC_REASON_RESOURCELIMIT, " REASON=RESOURCELIMIT"},
        {CIRC_EVENT_CLOSED, END_CIRC_REASON_RESOURCELIMIT | END_CIRC_REASON_FLAG_REMOTE,
         " REASON=DESTROYED REMOTE_REASON=RESOURCELIMIT"},
        {CIRC_EVENT_CLOSED, 99, " REASON=UNKNOWN_99"},
    };
    // Indexed by the status value, so the words must stand in the order of circuit_status_event_t.
    const char *words[] = {"LAUNCHED", "BUILT", "EXTENDED", "FAILED", "CLOSED"};
    for (const auto &k : cases) {
        EXPECT_EQ(0, control_event_circuit_status(c, k.st, k.reason));
        EXPECT_EQ("650 CIRC " + id(c) + " " + words[k.st] + base + k.tail + "\r\n", events())
            << k.st << " " << k.reason;
    }
    log_capture logs;
    // A value outside the enum is reported as a bug and sends no line, yet the caller still gets
    // 0.
    EXPECT_EQ(0, control_event_circuit_status(c, (circuit_status_event_t)9, 0));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Unrecognized status code 9"));
    EXPECT_EQ("", events());
}

TEST_F(CircEventsTest, DescriptionFlagsOnionStateAndIsolation)
{
    // Debug messages are delivered too, so that the check of the log lines further down covers the
    // most talkative setting.
    listen(event_bit(EVENT_CIRCUIT_STATUS) | event_bit(EVENT_CIRCUIT_STATUS_MINOR) |
           event_bit(EVENT_DEBUG_MSG));
    origin_circuit_t *c = circ(CIRCUIT_PURPOSE_C_INTRODUCING);
    // Zeroed, so just the three flags set below show up in BUILD_FLAGS. It is allocated with the
    // program's own allocator because mox_free() releases it later.
    c->build_state = static_cast<cpath_build_state_t *>(mox_malloc_zero(sizeof(cpath_build_state_t)));
    c->build_state->is_internal = 1;
    c->build_state->need_uptime = 1;
    c->build_state->onehop_tunnel = 1;
    c->socks_username = mox_strdup("alice");
    c->socks_username_len = 5;
    c->socks_password = mox_strdup("se\"cret");
    // The length counts the raw bytes, quote included: se"cret is 7. The backslash appears only in
    // the formatted line.
    c->socks_password_len = 7;
    // Started before the event is raised, to catch whatever formatting it logs. The later search
    // is for "cret", the part after the quote, so it would match the password escaped or not.
    log_capture logs;
    EXPECT_EQ(0, control_event_circuit_status(c, CIRC_EVENT_BUILT, 0));
    // Used twice, for the describing function and for the event line, so both must give the same
    // words in the same order.
    const std::string desc = "BUILD_FLAGS=ONEHOP_TUNNEL,IS_INTERNAL,NEED_UPTIME "
                             "PURPOSE=HS_CLIENT_INTRO HS_STATE=HSCI_CONNECTING " +
                             std::string(kTime) +
                             " SOCKS_USERNAME=\"alice\" SOCKS_PASSWORD=\"se\\\"cret\"";
    // The text is allocated for the caller, who has to free it.
    char *text = circuit_describe_status_for_controller(c);
    EXPECT_EQ(desc, text);
    mox_free(text);
    const std::string got = events();
    // Debug log events may come before the line, so the comparison starts at the first "650 CIRC "
    // and runs to the end of the output.
    EXPECT_EQ("650 CIRC " + id(c) + " BUILT " + desc + "\r\n", got.substr(got.find("650 CIRC ")));
    /* Credentials go to the controller only, even with debug logging delivered. */
    for (const auto &l : logs.lines())
        EXPECT_EQ(std::string::npos, l.msg.find("cret")) << l.msg;

    // 1600000000 seconds is 2020-09-13T12:26:40 UTC. The 5 microseconds are padded to six digits,
    // .000005.
    struct timeval old = {1600000000, 5};
    // The event functions take the old purpose as an argument and read the new one from the
    // circuit, so the circuit is changed before they are called.
    c->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    mox_free(c->socks_username);
    mox_free(c->socks_password);
    // The lengths go to 0 together with the strings they describe, so nothing reads the released
    // bytes by length.
    c->socks_username_len = c->socks_password_len = 0;
    mox_free(c->build_state);
    // Replaces the earlier selection, so the plain CIRC and debug events no longer mix into the
    // output.
    listen(event_bit(EVENT_CIRCUIT_STATUS_MINOR));
    EXPECT_EQ(0, control_event_circuit_purpose_changed(c, CIRCUIT_PURPOSE_C_INTRODUCING));
    EXPECT_EQ(0, control_event_circuit_cannibalized(c, CIRCUIT_PURPOSE_C_INTRODUCING, &old));
    const std::string head = "650 CIRC_MINOR " + id(c);
    // The old purpose brings its own state word, OLD_HS_STATE. The new one, GENERAL, has no
    // HS_STATE.
    const std::string mid = " PURPOSE=GENERAL " + std::string(kTime) +
                            " OLD_PURPOSE=HS_CLIENT_INTRO OLD_HS_STATE=HSCI_CONNECTING";
    EXPECT_EQ(head + " PURPOSE_CHANGED" + mid + "\r\n" + head + " CANNIBALIZED" + mid +
                  " OLD_TIME_CREATED=2020-09-13T12:26:40.000005\r\n",
              events());
    /* The common raiser sends the same lines; a kind it does not know is a bug. */
    EXPECT_EQ(0, control_event_circuit_status_minor(c, CIRC_MINOR_EVENT_CANNIBALIZED,
                                                    CIRCUIT_PURPOSE_C_INTRODUCING, &old));
    EXPECT_EQ(head + " CANNIBALIZED" + mid + " OLD_TIME_CREATED=2020-09-13T12:26:40.000005\r\n",
              events());
    log_capture bug_logs;
    EXPECT_EQ(0, control_event_circuit_status_minor(c, static_cast<circuit_status_minor_event_t>(9),
                                                    CIRCUIT_PURPOSE_C_INTRODUCING, nullptr));
    EXPECT_EQ(1, bug_logs.count(LOG_WARN, LD_BUG, "Unrecognized status code 9"));
    EXPECT_EQ("", events());
}

TEST_F(CircEventsTest, NothingIsFormattedForNobody)
{
    // Somebody listens, but for another event, so the global mask is not empty and each function
    // has to test its own bit.
    listen(event_bit(EVENT_STREAM_STATUS));
    origin_circuit_t *c = circ();
    // The bandwidth report normally clears this counter. It has to stay at 5 here, or these bytes
    // would be lost to a controller that subscribes later.
    c->n_read_circ_bw = 5;
    EXPECT_EQ(0, control_event_circuit_status(c, CIRC_EVENT_BUILT, 0));
    EXPECT_EQ(0, control_event_circuit_purpose_changed(c, CIRCUIT_PURPOSE_TESTING));
    EXPECT_EQ(0, control_event_circ_bandwidth_used());
    EXPECT_EQ(0, control_queued_event_count());
    EXPECT_EQ(5u, c->n_read_circ_bw) << "counters wait for a listener";
    EXPECT_EQ("", events());
}

TEST_F(CircEventsTest, StreamLines)
{
    // Collects the sockets opened for the stream; client_stream_teardown() gets the list at the
    // end.
    std::vector<mox_socket_t> peers;
    entry_connection_t *s = client_stream_new(&peers, AP_CONN_STATE_CIRCUIT_WAIT, SOCKS_CMD_CONNECT);
    connection_t *base = ENTRY_TO_CONN(s);
    listen(event_bit(EVENT_STREAM_STATUS));
    origin_circuit_t *c = circ();
    const std::string sid = std::to_string(base->global_identifier);
    const std::string src =
        " SOURCE_ADDR=" + std::string(base->address) + ":" + std::to_string(base->port);
    // A stream without a circuit prints 0 in place of the circuit id, and in this table only NEW
    // carries source and purpose. For REMAP the reason holds the source: 1 is CACHE, 2 is EXIT,
    // and 7 falls back to REASON=UNKNOWN_7. The remote flag turns the reason into END and moves
    // the code to REMOTE_REASON.
    struct {
        stream_status_event_t st;
        int reason;
        bool on_circ;
        std::string tail;
    } cases[] = {
        {STREAM_EVENT_NEW, 0, false, " 0 example.com:80" + src + " PURPOSE=USER"},
        {STREAM_EVENT_SENT_CONNECT, 0, true, " " + id(c) + " example.com:80"},
        {STREAM_EVENT_REMAP, 1, true, " " + id(c) + " example.com:80 SOURCE=CACHE"},
        {STREAM_EVENT_REMAP, 2, true, " " + id(c) + " example.com:80 SOURCE=EXIT"},
        {STREAM_EVENT_REMAP, 7, true, " " + id(c) + " example.com:80 REASON=UNKNOWN_7"},
        {STREAM_EVENT_FAILED_RETRIABLE, END_STREAM_REASON_TIMEOUT, true,
         " " + id(c) + " example.com:80 REASON=TIMEOUT"},
        {STREAM_EVENT_CLOSED, END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_REMOTE, true,
         " " + id(c) + " example.com:80 REASON=END REMOTE_REASON=DONE"},
        {STREAM_EVENT_FAILED, 77, true, " " + id(c) + " example.com:80 REASON=UNKNOWN_77"},
    };
    // Indexed by the stream status value, so the order must be that of stream_status_event_t.
    const char *words[] = {"SENTCONNECT", "SENTRESOLVE", "SUCCEEDED", "FAILED",   "CLOSED",
                           "NEW",         "NEWRESOLVE",  "DETACHED",  "REMAP"};
    for (const auto &k : cases) {
        ENTRY_TO_EDGE_CONN(s)->on_circuit = k.on_circ ? c : nullptr;
        EXPECT_EQ(0, control_event_stream_status(s, k.st, k.reason));
        EXPECT_EQ("650 STREAM " + sid + " " + words[k.st] + k.tail + "\r\n", events());
    }
    // Detached again, so the lines further down show 0 for the circuit.
    ENTRY_TO_EDGE_CONN(s)->on_circuit = nullptr;
    /* A second CLOSED report sends nothing. */
    EXPECT_EQ(0, control_event_stream_status(
                     s, STREAM_EVENT_CLOSED,
                     END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED));
    EXPECT_EQ("", events());
    /* A resolve made inside the process: no source, the DNS purpose; the chosen exit shows. */
    mox_free(base->address);
    // The connection owns its address: the old string is freed and the new one is allocated, not a
    // literal.
    base->address = mox_strdup("(Mox_internal)");
    // The chosen exit is put into the target between host and port: example.com:80 becomes
    // example.com.exitnode.exit:80.
    s->chosen_exit_name = mox_strdup("exitnode");
    EXPECT_EQ(0, control_event_stream_status(s, STREAM_EVENT_NEW_RESOLVE, 0));
    EXPECT_EQ("650 STREAM " + sid + " NEWRESOLVE 0 example.com.exitnode.exit:80 "
              "PURPOSE=DNS_REQUEST\r\n",
              events());
    // This flag makes the purpose DIR_FETCH, although the address is still the internal one.
    s->use_begindir = 1;
    EXPECT_EQ(0, control_event_stream_status(s, STREAM_EVENT_NEW, 0));
    EXPECT_EQ("650 STREAM " + sid + " NEW 0 example.com.exitnode.exit:80 PURPOSE=DIR_FETCH\r\n",
              events());
    client_stream_teardown(&peers);
}

TEST_F(CircEventsTest, StreamBandwidthReachesTheCircuit)
{
    std::vector<mox_socket_t> peers;
    entry_connection_t *s = client_stream_new(&peers, AP_CONN_STATE_OPEN, SOCKS_CMD_CONNECT);
    edge_connection_t *edge = ENTRY_TO_EDGE_CONN(s);
    origin_circuit_t *c = circ();
    listen(event_bit(EVENT_STREAM_BANDWIDTH_USED) | event_bit(EVENT_CIRC_BANDWIDTH_USED));
    const std::string sid = std::to_string(edge->global_identifier);
    // Both counters are 0, so there is no line in spite of the listener.
    EXPECT_EQ(0, control_event_stream_bandwidth(edge));
    EXPECT_EQ("", events()) << "a stream that moved nothing";
    edge->n_read = 10;
    edge->n_written = 20;
    EXPECT_EQ(0, control_event_stream_bandwidth_used());
    EXPECT_EQ("650 STREAM_BW " + sid + " 10 20\r\n", events());
    EXPECT_EQ(0u, c->n_read_circ_bw) << "the once-a-second report leaves circuits alone";
    // From here on the stream has a circuit, so its report also adds the bytes to the circuit's
    // counters, which the CIRC_BW line then shows as 3 and 4.
    edge->on_circuit = c;
    edge->n_read = 3;
    edge->n_written = 4;
    EXPECT_EQ(0, control_event_stream_bandwidth(edge));
    // Reporting clears the stream's counter, so the same bytes are not counted again next time.
    EXPECT_EQ(0u, edge->n_read);
    EXPECT_EQ(0, control_event_circ_bandwidth_used());
    EXPECT_EQ("650 STREAM_BW " + sid + " 3 4\r\n650 CIRC_BW ID=" + id(c) + " READ=3 WRITTEN=4\r\n",
              events());
    // The first report cleared the circuit's counters, so the second one has nothing to send.
    EXPECT_EQ(0, control_event_circ_bandwidth_used());
    EXPECT_EQ("", events());
    // Detached before the teardown, so the stream is not torn down while it still points at the
    // circuit.
    edge->on_circuit = nullptr;
    client_stream_teardown(&peers);
}

/* A circuit that goes away takes its streams with it: each reports the bytes it moved since its
 * last STREAM_BW before its one CLOSED line, and a stream that moved nothing reports none. */
TEST_F(CircEventsTest, StreamsDestroyedWithTheirCircuitReportTheirBytes)
{
    std::vector<mox_socket_t> peers;
    origin_circuit_t *c = circ();
    entry_connection_t *busy = client_stream_new(&peers, AP_CONN_STATE_OPEN, SOCKS_CMD_CONNECT);
    entry_connection_t *idle = client_stream_new(&peers, AP_CONN_STATE_OPEN, SOCKS_CMD_CONNECT);
    edge_connection_t *b = ENTRY_TO_EDGE_CONN(busy), *i = ENTRY_TO_EDGE_CONN(idle);
    b->on_circuit = i->on_circuit = c;
    // Lives on the stack and is linked from the two streams only, not from the circuit, so closing
    // the circuit does not come upon it as a hop to free.
    crypt_path_t hop{};
    hop.magic = CRYPT_PATH_MAGIC;
    hop.state = CPATH_STATE_AWAITING_KEYS;
    b->cpath_layer = i->cpath_layer = &hop;
    busy->socks_request->has_finished = idle->socks_request->has_finished = 1;
    // The circuit reaches its streams through this list, busy first and then idle. The order of
    // the expected lines follows from it.
    b->next_stream = i;
    c->p_streams = b;
    listen(event_bit(EVENT_STREAM_BANDWIDTH_USED) | event_bit(EVENT_STREAM_STATUS));
    b->n_read = 7;
    b->n_written = 9;
    // The identifiers and the closing text are taken now because c must not be read once the
    // marked circuits have been closed.
    const std::string bid = std::to_string(b->global_identifier);
    const std::string iid = std::to_string(i->global_identifier);
    // The streams report DESTROY, not the FINISHED the circuit is closed with. The line still
    // names the circuit, although on_circuit is null afterwards.
    const std::string closed = " CLOSED " + id(c) + " example.com:80 REASON=DESTROY\r\n";
    // Marking only records the close and its reason; circuit_close_all_marked() then carries it
    // out.
    circuit_mark_for_close(c, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
    EXPECT_EQ("650 STREAM_BW " + bid + " 7 9\r\n650 STREAM " + bid + closed + "650 STREAM " + iid +
                  closed,
              events());
    // The streams outlive the circuit: they are marked for close, not yet freed, so their fields
    // can still be read.
    EXPECT_EQ(0u, b->n_read);
    EXPECT_EQ(0u, b->n_written);
    EXPECT_TRUE(b->marked_for_close);
    EXPECT_EQ(nullptr, b->on_circuit);
    /* The close pass that frees the streams tells nothing twice. */
    connection_ap_about_to_close(busy);
    connection_ap_about_to_close(idle);
    EXPECT_EQ("", events());
    client_stream_teardown(&peers);
}

TEST_F(CircEventsTest, OrConnLinesAndNames)
{
    listen(event_bit(EVENT_OR_CONN_STATUS));
    or_connection_t *oc = or_connection_new(CONN_TYPE_OR, AF_INET);
    oc->address = mox_strdup("127.0.0.1");
    oc->port = 9001;
    const std::string cid = std::to_string(oc->global_identifier);
    EXPECT_EQ(0, control_event_or_conn_status(oc, OR_CONN_EVENT_LAUNCHED, 0));
    // A failure puts its reason between the status word and the ID; LAUNCHED with reason 0 has
    // none.
    EXPECT_EQ(0, control_event_or_conn_status(oc, OR_CONN_EVENT_FAILED, END_OR_CONN_REASON_DONE));
    EXPECT_EQ("650 ORCONN 127.0.0.1:9001 LAUNCHED ID=" + cid +
                  "\r\n650 ORCONN 127.0.0.1:9001 FAILED REASON=DONE ID=" + cid + "\r\n",
              events());
    // Once the digest is set the peer is named by $ and the digest in hex instead of by address
    // and port. Each 0xAB byte gives the two digits AB.
    memset(oc->identity_digest, 0xAB, DIGEST_LEN);
    EXPECT_EQ(0, control_event_or_conn_status(oc, OR_CONN_EVENT_CONNECTED, 0));
    std::string hex;
    for (int i = 0; i < DIGEST_LEN; ++i)
        hex += "AB";
    EXPECT_EQ("650 ORCONN $" + hex + " CONNECTED ID=" + cid + "\r\n", events());
    memset(oc->identity_digest, 0, DIGEST_LEN);
    connection_free(oc);
}

TEST_F(CircEventsTest, BandwidthRingKeepsTheLast300)
{
    // The ring belongs to the process, not to the fixture, so samples from earlier tests are
    // cleared first.
    control_bw_event_cache_clear_for_testing();
    // An empty ring gives an empty string, not null, and the caller frees it like any other.
    char *none = control_bw_event_cache_text();
    EXPECT_STREQ("", none);
    mox_free(none);
    listen(event_bit(EVENT_BANDWIDTH_USED));
    EXPECT_EQ(0, control_event_bandwidth_used(7, 8));
    EXPECT_EQ("650 BW 7 8\r\n", events());
    // Nobody listens from here on, yet the samples still enter the ring.
    listen(0);
    // With (7,8) this makes 301 samples for 300 places, so exactly the oldest one is pushed out.
    for (uint32_t i = 1; i <= 300; ++i)
        EXPECT_EQ(0, control_event_bandwidth_used(i, 2 * i));
    char *text = control_bw_event_cache_text();
    const std::string all = text;
    mox_free(text);
    EXPECT_EQ(0u, all.find("1,2 2,4 ")) << "the first sample (7,8) fell out";
    // " 300,600" is 8 characters long, so finding it at size - 8 shows that the text ends there
    // with no trailing space.
    EXPECT_EQ(all.size() - 8, all.rfind(" 300,600"));
    // 300 samples have 299 separators between them.
    EXPECT_EQ(299, (int)std::count(all.begin(), all.end(), ' '));
}

TEST_F(CircEventsTest, ControllerThatStopsReadingIsCutOff)
{
    listen(event_bit(EVENT_BANDWIDTH_USED));
    log_capture logs;
    connection_t *c = conn_;
    size_t most = 0;
    /* Nobody reads the peer's end: the socket fills, then the output buffer grows. */
    for (int i = 0; i < 2000000 && !c->marked_for_close; ++i) {
        (void)control_event_bandwidth_used(123456789, 987654321);
        // Each line is 28 bytes, so a batch of 1000 adds about 28 kB. The buffer is measured after
        // each batch, and the loop bound ends the test even if the controller is never cut off.
        if (i % 1000 == 0) {
            queued_events_flush_all(1);
            most = std::max(most, buf_datalen(c->outbuf));
        }
    }
    // Takes in what was raised since the last batch, and measures once more so that most is the
    // final peak.
    queued_events_flush_all(1);
    most = std::max(most, buf_datalen(c->outbuf));
    ASSERT_TRUE(c->marked_for_close);
    EXPECT_LE(most, CONTROL_MAX_QUEUED_EVENT_BYTES);
    // The lower bound catches a controller that is cut off far too early, which the check against
    // the limit alone would let pass.
    EXPECT_GT(most, CONTROL_MAX_QUEUED_EVENT_BYTES / 2);
    // Events raised after the cut-off must neither repeat the notice nor let the buffer grow.
    for (int i = 0; i < 10; ++i)
        (void)control_event_bandwidth_used(1, 1);
    queued_events_flush_all(0);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL, "stopped reading"));
    EXPECT_LE(buf_datalen(c->outbuf), most);
}

} // namespace
