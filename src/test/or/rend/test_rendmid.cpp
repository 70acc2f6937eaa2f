/* Tests of the relay side of introduction and rendezvous: the four handlers, their refusals and
 * the splice of two circuits. Each circuit is a one-hop path whose relay end is the circuit the
 * handler sees; what the relay sends back is read at the path's origin. */
#define REPHIST_PRIVATE
#include "or/rend/rendmid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/history/rephist.h"
#include "or/rend/rend_msg.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Generated on first use and then kept for the whole run, since making an RSA key is slow. The
// tests that need a service share it, so they share one digest too, and a circuit registered under
// it must be gone before the next test begins.
crypto_pk_t *service_key()
{
    static crypto_pk_t *key = [] {
        crypto_pk_t *k = crypto_pk_new();
        EXPECT_EQ(0, crypto_pk_generate_key(k));
        return k;
    }();
    return key;
}

// The 20-byte digest is the name an introduction point is registered under. The tests look
// circuits up by it and put it at the front of INTRODUCE1 bodies.
bytes key_digest(crypto_pk_t *key)
{
    bytes d(DIGEST_LEN);
    EXPECT_EQ(0, crypto_pk_get_digest(key, reinterpret_cast<char *>(d.data())));
    return d;
}

/* A one-hop path ending at "this relay", with a random circuit nonce. */
struct edge_path {
    relay_path_t p;
    // With a one-hop path this is the edge. With two hops it is the middle relay, and the last hop
    // is p.relays[1].
    or_circuit_t *relay() const { return p.relays[0]; }
};

class RendMid : public ::testing::Test
{
  protected:
    // Holds pointers rather than values, because new_path() hands out references that must stay
    // valid while the vector grows. TearDown() deletes them.
    std::vector<edge_path *> paths;

    void SetUp() override
    {
        fake_channel_test_setup();
        // The refusal tests look for protocol messages at LOG_WARN, so the option is switched on
        // here. config_note_protocol_warnings() has to come after the assignment to see the new
        // value.
        get_options_mutable()->ProtocolWarnings = 1;
        get_options_mutable()->HiddenServiceStatistics = 0;
        config_note_protocol_warnings();
    }
    void TearDown() override
    {
        // The fake channels are torn down first, while the path records still exist; deleting the
        // records first would leave the teardown working beside freed memory.
        fake_channel_test_teardown();
        for (edge_path *e : paths)
            delete e;
    }

    edge_path &new_path(int hops = 1)
    {
        auto *e = new edge_path;
        relay_path_build(&e->p, hops);
        // Only the last hop gets a nonce. A test that drives an earlier relay of a longer path
        // through ESTABLISH_INTRO has to fill that relay's nonce itself.
        crypto_rand(e->p.relays[hops - 1]->rend_circ_nonce, DIGEST_LEN);
        paths.push_back(e);
        return *e;
    }
    /* The next message the relay sent back to the path's origin; false when none. */
    static bool reply(edge_path &e, int *command, bytes *body)
    {
        // Each successful call consumes one message, so a test has to read replies in the order
        // they were sent. When nothing is waiting, command and body keep their old values.
        relay_header_t rh;
        std::string b;
        if (!relay_path_origin_reads(&e.p, &rh, &b))
            return false;
        *command = rh.command;
        body->assign(b.begin(), b.end());
        return true;
    }
    // The nonce of circ goes into the message, so the body is valid on that circuit only. Call
    // this after the nonce is set, and again for each new circuit.
    static bytes establish_intro_body(const or_circuit_t *circ, crypto_pk_t *key = service_key())
    {
        bytes b(RELAY_PAYLOAD_SIZE);
        const ssize_t n = rend_msg_encode_establish_intro(
            b.data(), b.size(), key, reinterpret_cast<const uint8_t *>(circ->rend_circ_nonce));
        EXPECT_GT(n, 0);
        // Guards the cast: a negative n would turn into a huge size, so a failed encoding gives an
        // empty body instead, after the expectation above has reported it.
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    }
    /* An introduction point for the service key, established and its ack read. */
    edge_path &intro_point()
    {
        edge_path &s = new_path();
        const bytes body = establish_intro_body(s.relay());
        EXPECT_EQ(0, rend_mid_establish_intro(s.relay(), body.data(), body.size()));
        // The ack is read off here so that the next reply() on this path can only return something
        // sent later, such as an INTRODUCE2, or nothing.
        int cmd = 0;
        bytes ack;
        EXPECT_TRUE(reply(s, &cmd, &ack));
        EXPECT_EQ(RELAY_COMMAND_INTRO_ESTABLISHED, cmd);
        return s;
    }
};

// Checks the reason along with the mark, because the handlers use different ones: a refusal closes
// with MOXPROTOCOL, a replaced introduction point with FINISHED.
void expect_closed(const or_circuit_t *circ, int reason)
{
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(reason, circ->marked_for_close_reason);
}

/* ---- ESTABLISH_INTRO ---- */

TEST_F(RendMid, EstablishIntroRegistersTheCircuitAndAcknowledges)
{
    log_capture logs;
    // Taken before the call, so that the later check depends on the difference alone and not on
    // what other tests left in the counter. One accepted message costs one signature check.
    const uint64_t ops = rep_hist_get_pk_op_count(REND_MID);
    edge_path &s = new_path();
    const bytes body = establish_intro_body(s.relay());
    ASSERT_EQ(0, rend_mid_establish_intro(s.relay(), body.data(), body.size()));
    EXPECT_EQ(ops + 1, rep_hist_get_pk_op_count(REND_MID));
    EXPECT_EQ(CIRCUIT_PURPOSE_INTRO_POINT, s.relay()->purpose);
    EXPECT_EQ(s.relay(), circuit_get_intro_point(key_digest(service_key()).data()));
    int cmd = 0;
    bytes ack;
    ASSERT_TRUE(reply(s, &cmd, &ack));
    EXPECT_EQ(RELAY_COMMAND_INTRO_ESTABLISHED, cmd);
    // A success is acknowledged by the command alone, with no payload.
    EXPECT_TRUE(ack.empty());
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "Established introduction point on circuit"));
    EXPECT_FALSE(s.relay()->marked_for_close);
}

TEST_F(RendMid, EstablishIntroRefusals)
{
    struct refusal {
        const char *name;
        // Runs after a valid body has been built for the circuit and damages either the body or
        // the circuit. Each case therefore has a single fault, and the log line shows which check
        // caught it.
        void (*spoil)(bytes &body, or_circuit_t *circ);
        const char *log;
        int reason;
    };
    // The body is a two-byte key length, the DER key, a 20-byte hash and the signature. That
    // explains the numbers: 21 bytes is one short of 2 + 20, a length of 0xffff runs past the end,
    // b[2] is the first key byte, and dropping 128 bytes removes the whole signature of the
    // 1024-bit key while leaving the hash intact.
    static const refusal cases[] = {
        {"shorter than 22", [](bytes &b, or_circuit_t *) { b.resize(21); },
         "Rejecting truncated ESTABLISH_INTRO cell.", END_CIRC_REASON_MOXPROTOCOL},
        {"KEY_LEN past the end", [](bytes &b, or_circuit_t *) { b[0] = b[1] = 0xff; },
         "Rejecting truncated ESTABLISH_INTRO cell.", END_CIRC_REASON_MOXPROTOCOL},
        {"key not DER", [](bytes &b, or_circuit_t *) { b[2] ^= 0xff; },
         "Couldn't decode public key.", END_CIRC_REASON_MOXPROTOCOL},
        {"other circuit's nonce", [](bytes &, or_circuit_t *c) { c->rend_circ_nonce[0] ^= 1; },
         "Hash of session info was not as expected.", END_CIRC_REASON_MOXPROTOCOL},
        {"bad signature", [](bytes &b, or_circuit_t *) { b.back() ^= 1; },
         "Incorrect signature on ESTABLISH_INTRO cell; rejecting.", END_CIRC_REASON_MOXPROTOCOL},
        {"empty signature", [](bytes &b, or_circuit_t *) { b.resize(b.size() - 128); },
         "Incorrect signature on ESTABLISH_INTRO cell; rejecting.", END_CIRC_REASON_MOXPROTOCOL},
        {"already an introduction point",
         [](bytes &, or_circuit_t *c) { c->purpose = CIRCUIT_PURPOSE_INTRO_POINT; },
         "Rejecting ESTABLISH_INTRO on non-OR or non-edge circuit.", END_CIRC_REASON_MOXPROTOCOL},
    };
    const uint64_t ops = rep_hist_get_pk_op_count(REND_MID);
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        // A refused circuit is marked for close, so each case starts from a fresh one.
        edge_path &s = new_path();
        bytes body = establish_intro_body(s.relay());
        c.spoil(body, s.relay());
        EXPECT_EQ(-1, rend_mid_establish_intro(s.relay(), body.data(), body.size()));
        expect_closed(s.relay(), c.reason);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, c.log));
        int cmd = 0;
        bytes ack;
        // The origin gets no refusal message; the closed circuit is the only sign. The lookup
        // below shows that the key was not registered either, even in the case that set the
        // purpose by hand.
        EXPECT_FALSE(reply(s, &cmd, &ack));
        EXPECT_EQ(nullptr, circuit_get_intro_point(key_digest(service_key()).data()));
    }
    /* Only the two cases that reached the signature check spent a public-key operation. */
    EXPECT_EQ(ops + 2, rep_hist_get_pk_op_count(REND_MID));

    /* A circuit that goes on past this relay is no edge. */
    log_capture logs;
    edge_path &middle = new_path(2);
    // new_path() gave a nonce to the last relay only. With one here as well, the body below is
    // correct for this circuit, and its position in the path is the only thing left to refuse.
    crypto_rand(middle.p.relays[0]->rend_circ_nonce, DIGEST_LEN);
    const bytes body = establish_intro_body(middle.p.relays[0]);
    EXPECT_EQ(-1, rend_mid_establish_intro(middle.p.relays[0], body.data(), body.size()));
    expect_closed(middle.p.relays[0], END_CIRC_REASON_MOXPROTOCOL);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, "non-OR or non-edge circuit."));
}

TEST_F(RendMid, SecondEstablishIntroForTheSameKeyReplacesTheFirst)
{
    edge_path &first = intro_point();
    // Opened after the first registration, so the count below covers only what the second one
    // logs.
    log_capture logs;
    edge_path &second = intro_point();
    // The later circuit wins and the earlier one ends with FINISHED, since being replaced is no
    // protocol error. A repeated rendezvous cookie is handled the other way round: there the
    // newcomer is refused.
    expect_closed(first.relay(), END_CIRC_REASON_FINISHED);
    EXPECT_FALSE(second.relay()->marked_for_close);
    EXPECT_EQ(second.relay(), circuit_get_intro_point(key_digest(service_key()).data()));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "Replacing old circuit for service"));
}

/* ---- INTRODUCE1 ---- */

bytes introduce1_body(size_t len, const bytes &digest)
{
    // Bytes after the digest are filler, because the relay passes them on without needing to
    // understand them. len must be at least DIGEST_LEN, or the copy below writes past the buffer;
    // the shortest used here is 100.
    bytes b(len, 0x5a);
    memcpy(b.data(), digest.data(), DIGEST_LEN);
    return b;
}

TEST_F(RendMid, Introduce1IsForwardedUnchangedAndAcknowledged)
{
    edge_path &s = intro_point();
    edge_path &c = new_path();
    // Uses the shortest length the handler accepts, so the bound is tested from the inside; the
    // refusal test covers 245 bytes.
    const bytes body = introduce1_body(REND_MSG_INTRODUCE1_MIN_LEN, key_digest(service_key()));
    ASSERT_EQ(0, rend_mid_introduce(c.relay(), body.data(), body.size()));
    int cmd = 0;
    bytes got;
    ASSERT_TRUE(reply(s, &cmd, &got));
    EXPECT_EQ(RELAY_COMMAND_INTRODUCE2, cmd);
    // The service gets the whole body, digest included. Nothing is stripped, unlike RENDEZVOUS2,
    // where the cookie is removed.
    EXPECT_EQ(body, got);
    ASSERT_TRUE(reply(c, &cmd, &got));
    EXPECT_EQ(RELAY_COMMAND_INTRODUCE_ACK, cmd);
    // An empty ack means success, while a refusal carries the single byte REND_MSG_INTRODUCE_NACK.
    // The client tells them apart by the payload, since the command is the same.
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(c.relay()->marked_for_close);
    EXPECT_TRUE(c.relay()->already_received_introduce1);
}

TEST_F(RendMid, Introduce1RefusalsAnswerWithNack)
{
    edge_path &s = intro_point();
    const bytes digest = key_digest(service_key());
    bytes unknown = digest;
    // One flipped bit is enough to name a service that has no circuit here, while the body stays
    // well formed.
    unknown[0] ^= 1;
    const struct {
        const char *name;
        bytes body;
        int hops;
        const char *log;
    } cases[] = {
        {"245 bytes", introduce1_body(245, digest), 1, "Impossibly short INTRODUCE1 cell"},
        {"no introduction circuit", introduce1_body(300, unknown), 1,
         "No intro circ found for INTRODUCE1 cell"},
        {"not an edge", introduce1_body(300, digest), 2,
         "Rejecting INTRODUCE1 on non-OR or non-edge circuit"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        log_capture logs;
        edge_path &c = new_path(t.hops);
        or_circuit_t *circ = c.p.relays[0]; /* with two hops, the middle */
        EXPECT_EQ(-1, rend_mid_introduce(circ, t.body.data(), t.body.size()));
        // Unlike the other three handlers, a refused INTRODUCE1 leaves the circuit open, so that
        // the NACK can still reach the client.
        EXPECT_FALSE(circ->marked_for_close);
        // The refusals are logged at different severities, so both counts are added; the sum must
        // still be exactly one.
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_ALL_DOMAINS, t.log) +
                         logs.count(LOG_WARN, LD_ALL_DOMAINS, t.log));
        // The answer is read only on the one-hop paths, where the handling relay is the last hop.
        // For the middle relay the test checks the return value, the log and the open circuit.
        if (t.hops == 1) {
            int cmd = 0;
            bytes got;
            ASSERT_TRUE(reply(c, &cmd, &got));
            EXPECT_EQ(RELAY_COMMAND_INTRODUCE_ACK, cmd);
            EXPECT_EQ(bytes{REND_MSG_INTRODUCE_NACK}, got);
        }
    }
    // intro_point() has already read the ack, so a single message found here would be a forwarded
    // introduction.
    int cmd = 0;
    bytes got;
    EXPECT_FALSE(reply(s, &cmd, &got)) << "nothing reached the service";
}

TEST_F(RendMid, SecondIntroduce1OnACircuitClosesIt)
{
    // The path itself is not needed, but without a registered circuit the good message would be
    // refused and the first round would not test a success.
    intro_point();
    const bytes good = introduce1_body(300, key_digest(service_key()));
    const bytes short_one = introduce1_body(100, key_digest(service_key()));
    // The first message is once an accepted one and once a 100-byte one that is refused. Either
    // uses up the circuit's single introduction, so the second message closes the circuit even
    // after a mere NACK.
    for (const bytes *first : {&good, &short_one}) {
        log_capture logs;
        edge_path &c = new_path();
        (void)rend_mid_introduce(c.relay(), first->data(), first->size());
        EXPECT_FALSE(c.relay()->marked_for_close);
        EXPECT_EQ(-1, rend_mid_introduce(c.relay(), good.data(), good.size()));
        expect_closed(c.relay(), END_CIRC_REASON_MOXPROTOCOL);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND, "Blocking multiple introductions"));
    }
}

/* ---- ESTABLISH_RENDEZVOUS and RENDEZVOUS1 ---- */

const bytes the_cookie(REND_MSG_COOKIE_LEN, 0xC5);

TEST_F(RendMid, EstablishRendezvousWaitsUnderItsCookie)
{
    edge_path &c = new_path();
    ASSERT_EQ(0, rend_mid_establish_rendezvous(c.relay(), the_cookie.data(), the_cookie.size()));
    EXPECT_EQ(CIRCUIT_PURPOSE_REND_POINT_WAITING, c.relay()->purpose);
    EXPECT_EQ(c.relay(), circuit_get_rendezvous(the_cookie.data()));
    int cmd = 0;
    bytes got;
    ASSERT_TRUE(reply(c, &cmd, &got));
    EXPECT_EQ(RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, cmd);
    EXPECT_TRUE(got.empty());

    /* The same cookie from another circuit is refused while the first waits. */
    log_capture logs;
    edge_path &other = new_path();
    EXPECT_EQ(-1, rend_mid_establish_rendezvous(other.relay(), the_cookie.data(), 20));
    expect_closed(other.relay(), END_CIRC_REASON_MOXPROTOCOL);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, "Duplicate rendezvous cookie"));
    // The waiting circuit keeps its cookie. If a newcomer could take it over, the service would be
    // joined to the wrong client.
    EXPECT_EQ(c.relay(), circuit_get_rendezvous(the_cookie.data()));
    EXPECT_FALSE(c.relay()->marked_for_close);
}

TEST_F(RendMid, EstablishRendezvousRefusals)
{
    const struct {
        const char *name;
        size_t len;
        uint8_t purpose;
        int hops;
        const char *log;
    } cases[] = {
        {"19 bytes", 19, CIRCUIT_PURPOSE_OR, 1, "Invalid length on ESTABLISH_RENDEZVOUS."},
        {"21 bytes", 21, CIRCUIT_PURPOSE_OR, 1, "Invalid length on ESTABLISH_RENDEZVOUS."},
        {"an introduction point", 20, CIRCUIT_PURPOSE_INTRO_POINT, 1,
         "Tried to establish rendezvous on non-OR circuit with purpose"},
        {"not an edge", 20, CIRCUIT_PURPOSE_OR, 2,
         "Tried to establish rendezvous on non-edge circuit"},
    };
    // One byte longer than a cookie, so that the 21-byte case still reads inside the buffer. The
    // other cases pass a smaller length over the same bytes.
    const bytes cookie(21, 0x11);
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        log_capture logs;
        edge_path &c = new_path(t.hops);
        or_circuit_t *circ = c.p.relays[0]; /* with two hops, the middle */
        // Set by hand to reach the purpose check without going through ESTABLISH_INTRO first. The
        // other cases use CIRCUIT_PURPOSE_OR, so only their length or position is at fault.
        circ->purpose = t.purpose;
        EXPECT_EQ(-1, rend_mid_establish_rendezvous(circ, cookie.data(), t.len));
        expect_closed(circ, END_CIRC_REASON_MOXPROTOCOL);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, t.log));
        EXPECT_EQ(nullptr, circuit_get_rendezvous(cookie.data()));
    }
}

bytes rendezvous1_body(const bytes &cookie)
{
    // The layout is cookie, the DH value and the digest: 20 + 128 + 20 = 168 bytes, which is why
    // 167 and 169 are the lengths refused below. The two fillers differ so that swapped or shifted
    // fields would show.
    bytes b(REND_MSG_RENDEZVOUS1_LEN);
    const bytes gy(REND_MSG_DH_LEN, 0x67), kh(DIGEST_LEN, 0x4b);
    rend_msg_encode_rendezvous1(b.data(), cookie.data(), gy.data(), kh.data());
    return b;
}

TEST_F(RendMid, Rendezvous1Refusals)
{
    edge_path &client = new_path();
    ASSERT_EQ(0, rend_mid_establish_rendezvous(client.relay(), the_cookie.data(), 20));
    bytes unknown = the_cookie;
    // Changes the last of the 20 bytes, so a lookup that compared only a prefix of the cookie
    // would wrongly find the waiting circuit.
    unknown[19] ^= 1;
    const struct {
        const char *name;
        bytes body;
        const char *log;
    } cases[] = {
        {"167 bytes", [] {
             bytes b = rendezvous1_body(the_cookie);
             b.pop_back();
             return b;
         }(),
         "Rejecting RENDEZVOUS1 cell with bad length (167)"},
        {"169 bytes", [] {
             bytes b = rendezvous1_body(the_cookie);
             b.push_back(0);
             return b;
         }(),
         "Rejecting RENDEZVOUS1 cell with bad length (169)"},
        {"unknown cookie", rendezvous1_body(unknown),
         "Rejecting RENDEZVOUS1 cell with unrecognized rendezvous cookie"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        log_capture logs;
        edge_path &s = new_path();
        EXPECT_EQ(-1, rend_mid_rendezvous(s.relay(), t.body.data(), t.body.size()));
        expect_closed(s.relay(), END_CIRC_REASON_MOXPROTOCOL);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, t.log));
    }
    /* The waiting circuit heard nothing and still waits. */
    int cmd = 0;
    bytes got;
    ASSERT_TRUE(reply(client, &cmd, &got)); /* RENDEZVOUS_ESTABLISHED */
    // The first read took the message from the setup, so an empty second read proves that none of
    // the three refusals sent anything to the client.
    EXPECT_FALSE(reply(client, &cmd, &got));
    EXPECT_EQ(client.relay(), circuit_get_rendezvous(the_cookie.data()));
    EXPECT_FALSE(client.relay()->marked_for_close);
    EXPECT_EQ(nullptr, client.relay()->rend_splice);
}

/* A hop past the relay, shared by client and service: the virtual hop of a joined circuit. */
crypt_path_t *add_virtual_hop(origin_circuit_t *origin, const uint8_t *keys, int reverse)
{
    auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
    hop->magic = CRYPT_PATH_MAGIC;
    hop->state = CPATH_STATE_OPEN;
    hop->package_window = hop->deliver_window = 1000;
    // Both ends are given the same key material, but the service passes reverse as 1, which swaps
    // the two directions. What one end encrypts with is then what the other decrypts with.
    EXPECT_EQ(0, circuit_init_cpath_crypto(hop, reinterpret_cast<const char *>(keys), reverse));
    // The path is a ring in which the first hop's prev is the last hop, so linking in front of the
    // first appends at the end. The old tail must be read before the final assignment overwrites
    // it. With one hop, both neighbours of the new hop are that same hop.
    hop->prev = origin->cpath->prev;
    hop->next = origin->cpath;
    origin->cpath->prev->next = hop;
    origin->cpath->prev = hop;
    return hop;
}

/* Sends text from one end's virtual hop, moves it through the relay and reads it at the other
 * end, which must recognize it at its own virtual hop. */
void carry(edge_path &from, crypt_path_t *from_hop, edge_path &to, crypt_path_t *to_hop,
           const std::string &text)
{
    // The origin encrypts for the virtual hop first and then for the relay. The ASSERTs here only
    // leave carry(), so the calling test goes on after a failure.
    ASSERT_EQ(0, relay_send_command_from_edge(0, from.p.origin, RELAY_COMMAND_DROP, text.data(),
                                              text.size(), from_hop));
    cell_t cell;
    ASSERT_TRUE(relay_path_take_cell(from.p.client_chan, &cell));
    // The relay removes its own layer, does not recognize the cell, and hands it to the spliced
    // circuit. There it travels towards the other origin, which is why it is taken from an inbound
    // channel and decrypted with CELL_DIRECTION_IN.
    ASSERT_EQ(0, circuit_receive_relay_cell(&cell, from.relay(), CELL_DIRECTION_OUT));
    ASSERT_TRUE(relay_path_take_cell(to.p.in_chans[0], &cell));
    crypt_path_t *layer = nullptr;
    char recognized = 0;
    ASSERT_EQ(0, relay_crypt(to.p.origin, &cell, CELL_DIRECTION_IN, &layer, &recognized));
    EXPECT_EQ(1, recognized);
    // Being recognized is not enough: the layer must be the virtual hop, not the relay, or the
    // relay could have read the cell.
    EXPECT_EQ(to_hop, layer);
    relay_header_t rh;
    relay_header_unpack(&rh, cell.payload);
    EXPECT_EQ(RELAY_COMMAND_DROP, rh.command);
    EXPECT_EQ(text, std::string(reinterpret_cast<const char *>(cell.payload) + RELAY_HEADER_SIZE,
                                rh.length));
}

TEST_F(RendMid, Rendezvous1JoinsTheCircuitsAndTheSpliceCarriesData)
{
    get_options_mutable()->HiddenServiceStatistics = 1;
    edge_path &client = new_path();
    edge_path &service = new_path();
    ASSERT_EQ(0, rend_mid_establish_rendezvous(client.relay(), the_cookie.data(), 20));
    int cmd = 0;
    bytes got;
    // Takes the RENDEZVOUS_ESTABLISHED off the queue, so that the next read returns the
    // RENDEZVOUS2.
    ASSERT_TRUE(reply(client, &cmd, &got));

    const bytes body = rendezvous1_body(the_cookie);
    ASSERT_EQ(0, rend_mid_rendezvous(service.relay(), body.data(), body.size()));
    ASSERT_TRUE(reply(client, &cmd, &got));
    EXPECT_EQ(RELAY_COMMAND_RENDEZVOUS2, cmd);
    // The cookie only served to find the circuit, so the client gets the remaining 168 - 20 = 148
    // bytes.
    EXPECT_EQ(bytes(body.begin() + 20, body.end()), got);
    EXPECT_FALSE(reply(service, &cmd, &got)) << "the service is not answered";

    EXPECT_EQ(CIRCUIT_PURPOSE_REND_ESTABLISHED, client.relay()->purpose);
    EXPECT_EQ(CIRCUIT_PURPOSE_REND_ESTABLISHED, service.relay()->purpose);
    // Each circuit points at the other, since cells have to pass in both directions and closing
    // either must find its partner.
    EXPECT_EQ(service.relay(), client.relay()->rend_splice);
    EXPECT_EQ(client.relay(), service.relay()->rend_splice);
    EXPECT_TRUE(service.relay()->circuit_carries_hs_traffic_stats);
    /* The joined cookie no longer matches. */
    EXPECT_EQ(nullptr, circuit_get_rendezvous(the_cookie.data()));

    /* Each end adds the virtual hop (the client as initiator) and data crosses both ways. */
    uint8_t keys[CPATH_KEY_MATERIAL_LEN];
    crypto_rand(reinterpret_cast<char *>(keys), sizeof(keys));
    crypt_path_t *client_hop = add_virtual_hop(client.p.origin, keys, 0);
    crypt_path_t *service_hop = add_virtual_hop(service.p.origin, keys, 1);
    carry(service, service_hop, client, client_hop, "from the service");
    carry(client, client_hop, service, service_hop, "from the client");
    // Uses the service's direction a second time. The ciphers and digests run on from cell to
    // cell, so this fails if the first cell or the traffic the other way left the two ends out of
    // step.
    carry(service, service_hop, client, client_hop, "and back again");

    /* Closing one side closes the other. */
    circuit_mark_for_close(client.relay(), END_CIRC_REASON_FINISHED);
    EXPECT_TRUE(service.relay()->marked_for_close);
    get_options_mutable()->HiddenServiceStatistics = 0;
}

} // namespace
