/*
 * Checks which streams may share an origin circuit, and whether a given relay will do as the exit
 * for a stream. For sharing, connection_edge_update_circuit_isolation stores the first stream's
 * properties on the circuit and collects the properties in which later streams differ in
 * isolation_flags_mixed; with a last argument of 1 it is a dry run that returns the differing bits
 * and stores nothing. connection_edge_compatible_with_circuit gives the yes or no that should come
 * before recording. The exit tests put one relay with a known policy in the node list and ask
 * connection_ap_can_use_exit about it.
 */
#include "or/stream/connection_isolation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/address.h"
#include "common/binascii.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/config/confparse.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerset.h"
#include "or/stream/entry_connection_st.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

/* A SOCKS 5 stream from 127.0.0.1 to example.com:443 with no credentials, on a port with the
 * given flags. Freed by connection_free. */
entry_connection_t *stream(uint8_t flags)
{
    // The common baseline: two calls give streams equal in all isolation properties but with
    // different global identifiers, so a test can change one property and know that it alone
    // causes the result.
    entry_connection_t *c = entry_connection_new(CONN_TYPE_AP, AF_INET);
    c->entry_cfg.isolation_flags = flags;
    // The same value that a cleared circuit shows, so it stands for no session group.
    c->entry_cfg.session_group = -1;
    c->entry_cfg.ipv4_traffic = 1;
    socks_request_t *r = c->socks_request;
    strlcpy(r->address, "example.com", sizeof(r->address));
    r->port = 443;
    r->command = SOCKS_CMD_CONNECT;
    r->socks_version = 5;
    r->listener_type = CONN_TYPE_AP_LISTENER;
    // The destination is held twice, here on the heap and in the SOCKS request's fixed buffer.
    // set_dest keeps the two equal.
    c->original_dest_address = mox_strdup("example.com");
    mox_addr_from_ipv4h(&c->addr, 0x7f000001u);
    return c;
}

// Replaces a heap credential and its length. The copy has no closing NUL, so the length is what
// delimits it; a null value clears both.
void set_credential(char **field, size_t *len, const char *value)
{
    mox_free(*field);
    *field = value ? static_cast<char *>(mox_memdup(value, strlen(value))) : nullptr;
    *len = value ? strlen(value) : 0;
}
void set_username(entry_connection_t *c, const char *v)
{
    set_credential(&c->socks_request->username, &c->socks_request->usernamelen, v);
}
// The length goes through a local because passwordlen is narrower than size_t. The cast keeps the
// low eight bits, so test passwords must stay below 256 bytes.
void set_password(entry_connection_t *c, const char *v)
{
    size_t len = 0;
    set_credential(&c->socks_request->password, &len, v);
    c->socks_request->passwordlen = (uint8_t)len;
}
// Frees the old copy first; v must therefore not point into the stream's own
// original_dest_address.
void set_dest(entry_connection_t *c, const char *v)
{
    mox_free(c->original_dest_address);
    c->original_dest_address = mox_strdup(v);
    strlcpy(c->socks_request->address, v, sizeof(c->socks_request->address));
}

// Gives each test an open circuit with no isolation values yet and one default stream that has not
// been recorded on it; recording is left to the test because some look at the fresh state. Tests
// free the additional streams they make, whereas additional circuits are left to circuit_free_all.
class Isolation : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
        circ->state = CIRCUIT_STATE_OPEN;
        first = stream(ISOLATE_DEFAULT);
    }
    void TearDown() override
    {
        connection_free(first);
        circuit_free_all();
    }
    origin_circuit_t *circ = nullptr;
    // Freed in TearDown, so a test that frees it must put another stream in its place.
    entry_connection_t *first = nullptr;
};

// Each row changes one property of an otherwise equal stream and names the flag that must notice.
// The same stream is then tried with that flag off and others on, which shows that no flag reacts
// to another's property.
TEST_F(Isolation, EachFlagSeparatesStreamsThatDifferInItsPropertyOnly)
{
    struct {
        const char *what;
        uint8_t flag;
        void (*change)(entry_connection_t *);
    } cases[] = {
        {"port", ISOLATE_DEST_PORT, [](entry_connection_t *c) { c->socks_request->port = 80; }},
        {"address", ISOLATE_DEST_ADDR, [](entry_connection_t *c) { set_dest(c, "example.org"); }},
        {"user name on one side", ISOLATE_SOCKS_AUTH,
         [](entry_connection_t *c) { set_username(c, "alice"); }},
        {"password on one side", ISOLATE_SOCKS_AUTH,
         [](entry_connection_t *c) { set_password(c, "pw"); }},
        {"listener kind", ISOLATE_CLIENT_PROTOCOL,
         [](entry_connection_t *c) { c->socks_request->listener_type = CONN_TYPE_AP_DNS_LISTENER; }},
        {"SOCKS version", ISOLATE_CLIENT_PROTOCOL,
         [](entry_connection_t *c) { c->socks_request->socks_version = 4; }},
        {"client address", ISOLATE_CLIENT_ADDR,
         [](entry_connection_t *c) { mox_addr_from_ipv4h(&c->addr, 0x7f000002u); }},
        {"client address family", ISOLATE_CLIENT_ADDR,
         [](entry_connection_t *c) { (void)mox_addr_parse(&c->addr, "[::1]"); }},
        {"session group", ISOLATE_SESSION,
         [](entry_connection_t *c) { c->entry_cfg.session_group = 3; }},
        {"identity epoch", ISOLATE_NYM_EPOCH, [](entry_connection_t *c) { c->nym_epoch = 1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        origin_circuit_t *oc = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
        oc->state = CIRCUIT_STATE_OPEN;
        // Its port asks for everything except a circuit of its own; with ISOLATE_STREAM the
        // circuit would belong to this stream and turn the other one away before any property was
        // compared.
        entry_connection_t *a = stream(0xff & ~ISOLATE_STREAM);
        ASSERT_EQ(0, connection_edge_update_circuit_isolation(a, oc, 0));
        entry_connection_t *b = stream(c.flag);
        EXPECT_EQ(1, connection_edge_compatible_with_circuit(b, oc)) << "before the change";
        // Nothing differs yet, so the dry run returns no bits. Had the baseline streams differed
        // somewhere, the exact comparison after the change would prove nothing.
        EXPECT_EQ(0, connection_edge_update_circuit_isolation(b, oc, 1));
        c.change(b);
        // Equality, not a bit test: precisely the one flag may be reported.
        EXPECT_EQ(c.flag, connection_edge_update_circuit_isolation(b, oc, 1));
        EXPECT_EQ(0, connection_edge_compatible_with_circuit(b, oc));
        /* Every other flag on: the difference alone does not matter. */
        b->entry_cfg.isolation_flags = (uint8_t)(0x7f & ~c.flag);
        // Accepted although the recorded stream's port did ask for isolation by this property. The
        // flags of the stream that asks to join are what counts.
        EXPECT_EQ(1, connection_edge_compatible_with_circuit(b, oc));
        EXPECT_EQ(0, oc->isolation_flags_mixed) << "dry runs and tests record nothing";
        connection_free(a);
        connection_free(b);
    }
}

TEST_F(Isolation, EqualValuesThatLookDifferentStillMatch)
{
    set_username(first, "alice");
    set_password(first, "secret");
    ASSERT_EQ(0, connection_edge_update_circuit_isolation(first, circ, 0));
    // The bits the dry run must return for a change against alice/secret at example.com:443. Host
    // names compare without regard to case, credentials byte by byte and with their lengths:
    // "alic" matches the first four bytes of "alice" but is still another user.
    struct {
        const char *what;
        void (*change)(entry_connection_t *);
        int bits;
    } cases[] = {
        {"same values", [](entry_connection_t *) {}, 0},
        {"address in another case", [](entry_connection_t *c) { set_dest(c, "EXAMPLE.Com"); }, 0},
        {"user name of another length", [](entry_connection_t *c) { set_username(c, "alic"); },
         ISOLATE_SOCKS_AUTH},
        {"user name in another case", [](entry_connection_t *c) { set_username(c, "Alice"); },
         ISOLATE_SOCKS_AUTH},
        {"no user name", [](entry_connection_t *c) { set_username(c, nullptr); },
         ISOLATE_SOCKS_AUTH},
        {"other password", [](entry_connection_t *c) { set_password(c, "secreT"); },
         ISOLATE_SOCKS_AUTH},
        {"password prefix", [](entry_connection_t *c) { set_password(c, "secre"); },
         ISOLATE_SOCKS_AUTH},
        {"address and port", [](entry_connection_t *c) {
             // Two differences at once are reported as the OR of both flags.
             set_dest(c, "example.net");
             c->socks_request->port = 1;
         },
         ISOLATE_DEST_ADDR | ISOLATE_DEST_PORT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        entry_connection_t *b = stream(0x7f);
        set_username(b, "alice");
        set_password(b, "secret");
        c.change(b);
        EXPECT_EQ(c.bits, connection_edge_update_circuit_isolation(b, circ, 1));
        // This port's flags cover every property varied here, so the stream is compatible exactly
        // when the dry run found no difference.
        EXPECT_EQ(c.bits == 0, connection_edge_compatible_with_circuit(b, circ) == 1);
        connection_free(b);
    }
}

TEST_F(Isolation, DefaultPortsKeepSocksUsersApartUnlessTheyOptOut)
{
    set_username(first, "alice");
    ASSERT_EQ(0, connection_edge_update_circuit_isolation(first, circ, 0));
    entry_connection_t *bob = stream(ISOLATE_DEFAULT);
    set_username(bob, "bob");
    // Nothing but the user name differs, so the default flags must include ISOLATE_SOCKS_AUTH for
    // this refusal.
    EXPECT_EQ(0, connection_edge_compatible_with_circuit(bob, circ));
    bob->entry_cfg.isolation_flags = ISOLATE_DEFAULT & ~ISOLATE_SOCKS_AUTH; /* NoIsolateSOCKSAuth */
    EXPECT_EQ(1, connection_edge_compatible_with_circuit(bob, circ));
    connection_free(bob);
}

TEST_F(Isolation, AOneStreamCircuitBelongsToItsFirstStream)
{
    // Set before recording, because it is at recording that the circuit notes which stream it
    // belongs to.
    first->entry_cfg.isolation_flags = ISOLATE_STREAM;
    EXPECT_EQ(1, connection_edge_compatible_with_circuit(first, circ));
    ASSERT_EQ(0, connection_edge_update_circuit_isolation(first, circ, 0));
    EXPECT_EQ(first->global_identifier, circ->associated_isolated_stream_global_id);
    // The owner itself can still use the circuit, for example when it is attached again.
    EXPECT_EQ(1, connection_edge_compatible_with_circuit(first, circ));
    entry_connection_t *twin = stream(ISOLATE_STREAM);
    // If the identifiers were equal, the refusal below could not be told from the owner's return.
    ASSERT_NE(twin->global_identifier, first->global_identifier);
    EXPECT_EQ(0, connection_edge_compatible_with_circuit(twin, circ)) << "same values, other stream";
    twin->entry_cfg.isolation_flags = 0;
    EXPECT_EQ(1, connection_edge_compatible_with_circuit(twin, circ))
        << "the other stream's port does not ask for a circuit of its own";
    connection_free(twin);
}

// isolation_flags_mixed remembers in what a circuit's streams have differed. A later stream that
// isolates by such a property is refused even if its own value equals the stored one.
TEST_F(Isolation, ACircuitThatCarriedTwoDestinationsRefusesStreamsIsolatedByDestination)
{
    first->entry_cfg.isolation_flags = ISOLATE_DEFAULT;
    ASSERT_EQ(0, connection_edge_update_circuit_isolation(first, circ, 0));
    entry_connection_t *other = stream(ISOLATE_DEFAULT);
    set_dest(other, "example.org");
    // The default flags do not cover the destination, so example.org may join a circuit that
    // carried example.com.
    ASSERT_EQ(1, connection_edge_compatible_with_circuit(other, circ));
    log_capture capture;
    ASSERT_EQ(0, connection_edge_update_circuit_isolation(other, circ, 0));
    EXPECT_EQ(ISOLATE_DEST_ADDR, circ->isolation_flags_mixed);
    // The stream was compatible, so recording the difference is ordinary and not worth a warning.
    EXPECT_EQ(0, capture.count_at(LOG_WARN));
    EXPECT_STREQ("example.com", circ->dest_address) << "the first stream's values stay";

    /* Even a stream to the first destination: the circuit already mixes destinations. */
    entry_connection_t *strict = stream(ISOLATE_DEFAULT | ISOLATE_DEST_ADDR);
    EXPECT_EQ(0, connection_edge_compatible_with_circuit(strict, circ));
    // Both earlier streams went to port 443, so the port is not mixed and isolating by it is still
    // possible.
    strict->entry_cfg.isolation_flags = ISOLATE_DEFAULT | ISOLATE_DEST_PORT;
    EXPECT_EQ(1, connection_edge_compatible_with_circuit(strict, circ));
    connection_free(other);
    connection_free(strict);
}

// Recording expects a prior compatibility check. Without one it warns, yet still returns 0 and
// notes the difference, so that the circuit's record stays true to what it carried.
TEST_F(Isolation, RecordingAnIncompatibleStreamIsABugButIsRecorded)
{
    ASSERT_EQ(0, connection_edge_update_circuit_isolation(first, circ, 0));
    entry_connection_t *other = stream(ISOLATE_DEFAULT);
    // The circuit holds epoch 0 from the first stream, and the default flags isolate by epoch.
    other->nym_epoch = 7;
    log_capture capture;
    EXPECT_EQ(0, connection_edge_update_circuit_isolation(other, circ, 0));
    EXPECT_EQ(1, capture.count(LOG_WARN, LD_BUG, "seemingly incompatible isolation flags"));
    EXPECT_EQ(ISOLATE_NYM_EPOCH, circ->isolation_flags_mixed);
    connection_free(other);
}

TEST_F(Isolation, ADryRunOnAFreshCircuitChangesNothing)
{
    // -1 means that the circuit has no values to compare with. It differs from 0, which means that
    // values exist and all of them match.
    EXPECT_EQ(-1, connection_edge_update_circuit_isolation(first, circ, 1));
    EXPECT_FALSE(circ->isolation_values_set);
    EXPECT_EQ(nullptr, circ->dest_address);
    // A circuit without values accepts this stream, and asking does not set them either.
    EXPECT_EQ(1, connection_edge_compatible_with_circuit(first, circ));
}

// The values differ from the defaults where possible, so that a field left unset on the circuit
// would show. Pointers are compared as well as contents, because the stream may be freed long
// before the circuit.
TEST_F(Isolation, TheFirstStreamsValuesAreCopied)
{
    set_username(first, "alice");
    set_password(first, "pw");
    first->entry_cfg.session_group = 4;
    first->nym_epoch = 9;
    first->socks_request->socks_version = 4;
    ASSERT_EQ(0, connection_edge_update_circuit_isolation(first, circ, 0));
    EXPECT_TRUE(circ->isolation_values_set);
    EXPECT_EQ(443, circ->dest_port);
    EXPECT_STREQ("example.com", circ->dest_address);
    EXPECT_NE(first->original_dest_address, circ->dest_address) << "a copy";
    EXPECT_EQ(CONN_TYPE_AP_LISTENER, circ->client_proto_type);
    EXPECT_EQ(4, circ->client_proto_socksver);
    EXPECT_TRUE(mox_addr_eq(&first->addr, &circ->client_addr));
    EXPECT_EQ(4, circ->session_group);
    EXPECT_EQ(9u, circ->nym_epoch);
    // Fatal, as the memcmp below may read five bytes only if the length is right.
    ASSERT_EQ(5u, circ->socks_username_len);
    EXPECT_EQ(0, memcmp("alice", circ->socks_username, 5));
    EXPECT_NE(first->socks_request->username, circ->socks_username);
    ASSERT_EQ(2u, circ->socks_password_len);
    EXPECT_EQ(0, memcmp("pw", circ->socks_password, 2));
    /* The stream may go away; the circuit keeps its own copies. */
    connection_free(first);
    // Takes the freed stream's place, also for TearDown. It shares no memory with the first one,
    // so a match can come from the circuit's copies alone.
    first = stream(ISOLATE_DEFAULT);
    set_username(first, "alice");
    set_password(first, "pw");
    first->entry_cfg.session_group = 4;
    first->nym_epoch = 9;
    // The new stream speaks SOCKS 5 while the circuit recorded version 4. That is accepted because
    // the default flags do not cover the client protocol.
    EXPECT_EQ(1, connection_edge_compatible_with_circuit(first, circ));
}

// Both entry points cope with a stream whose original destination is null: they warn once, fill it
// in and then compare as usual. Each row takes a fresh stream, since the repair would hide the
// problem from the second function.
TEST_F(Isolation, AStreamWithoutItsOriginalDestinationIsRepaired)
{
    struct {
        bool dry_compat;
        const char *warning;
    } cases[] = {
        {true, "Reached connection_edge_compatible_with_circuit without having set"},
        {false, "Reached connection_update_circuit_isolation without having set"},
    };
    ASSERT_EQ(0, connection_edge_update_circuit_isolation(first, circ, 0));
    for (const auto &c : cases) {
        // Isolating by destination makes the outcome depend on the repaired value.
        entry_connection_t *s = stream(ISOLATE_DEST_ADDR);
        mox_free(s->original_dest_address);
        s->original_dest_address = nullptr;
        log_capture capture;
        if (c.dry_compat)
            EXPECT_EQ(1, connection_edge_compatible_with_circuit(s, circ));
        else
            EXPECT_EQ(0, connection_edge_update_circuit_isolation(s, circ, 1));
        EXPECT_EQ(1, capture.count(LOG_WARN, LD_BUG, c.warning));
        // The same text that the SOCKS request still holds, which is why the comparison with
        // example.com succeeds.
        EXPECT_STREQ("example.com", s->original_dest_address);
        connection_free(s);
    }
}

// Clearing is allowed for an open circuit that has had no stream attached. In the other states it
// must warn and leave the values as they are, since forgetting them would let streams mix that
// should stay apart.
TEST_F(Isolation, ClearingForgetsTheValuesOfAnUnusedOpenCircuitOnly)
{
    set_username(first, "alice");
    set_password(first, "pw");
    first->entry_cfg.session_group = 2;
    struct {
        const char *what;
        bool attached;
        uint8_t state;
        const char *warning;
    } cases[] = {
        {"dirty", true, CIRCUIT_STATE_OPEN, "Tried to clear the isolation status of a dirty circuit"},
        {"building", false, CIRCUIT_STATE_BUILDING,
         "Tried to clear the isolation status of a non-open circuit"},
        {"unused and open", false, CIRCUIT_STATE_OPEN, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A circuit for each row, because a refused clear leaves its values behind.
        origin_circuit_t *oc = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
        ASSERT_EQ(0, connection_edge_update_circuit_isolation(first, oc, 0));
        // With no flags set it joins without a warning. It differs from the first stream in
        // credentials, session group (-1 against 2) and epoch (3 against 0), which gives the three
        // mixed bits expected below; destination and port are equal and add none.
        entry_connection_t *other = stream(0);
        other->nym_epoch = 3;
        ASSERT_EQ(0, connection_edge_update_circuit_isolation(other, oc, 0));
        // Set by hand after recording: recording a stream's values and attaching a stream are
        // separate events.
        oc->isolation_any_streams_attached = c.attached;
        oc->state = c.state;
        log_capture capture;
        circuit_clear_isolation(oc);
        if (c.warning) {
            EXPECT_EQ(1, capture.count(LOG_WARN, LD_BUG, c.warning));
            EXPECT_TRUE(oc->isolation_values_set);
            EXPECT_STREQ("example.com", oc->dest_address);
            EXPECT_EQ(ISOLATE_SOCKS_AUTH | ISOLATE_SESSION | ISOLATE_NYM_EPOCH,
                      oc->isolation_flags_mixed);
        } else {
            EXPECT_EQ(0, capture.count_at(LOG_WARN));
            EXPECT_FALSE(oc->isolation_values_set);
            EXPECT_EQ(0, oc->isolation_flags_mixed);
            EXPECT_EQ(0u, oc->associated_isolated_stream_global_id);
            EXPECT_EQ(0, oc->dest_port);
            EXPECT_EQ(0, oc->client_proto_type);
            EXPECT_EQ(0, oc->client_proto_socksver);
            EXPECT_EQ(AF_UNSPEC, mox_addr_family(&oc->client_addr));
            EXPECT_EQ(nullptr, oc->dest_address);
            // The empty value is -1 here, as in a stream with no group; 0 would be a group number.
            EXPECT_EQ(-1, oc->session_group);
            EXPECT_EQ(0u, oc->nym_epoch);
            EXPECT_EQ(nullptr, oc->socks_username);
            EXPECT_EQ(nullptr, oc->socks_password);
            EXPECT_EQ(0u, oc->socks_username_len);
            EXPECT_EQ(0u, oc->socks_password_len);
            /* The next stream fixes the values anew. */
            EXPECT_EQ(-1, connection_edge_update_circuit_isolation(other, oc, 1));
            ASSERT_EQ(0, connection_edge_update_circuit_isolation(other, oc, 0));
            EXPECT_EQ(3u, oc->nym_epoch);
            // This stream has no user name, so a leftover "alice" would show here.
            EXPECT_EQ(nullptr, oc->socks_username);
        }
        connection_free(other);
    }
}

/* A circuit chosen for a stream that then went elsewhere should not stay isolated to it; one
 * that carried a stream keeps its values. */
TEST_F(Isolation, AnOpenedCircuitThatNoStreamUsedForgetsItsValues)
{
    // Of the three combinations, just the open circuit without an attached stream loses its
    // values.
    struct {
        bool attached;
        uint8_t state;
        bool kept;
    } cases[] = {
        {false, CIRCUIT_STATE_OPEN, false},
        {true, CIRCUIT_STATE_OPEN, true},
        {false, CIRCUIT_STATE_BUILDING, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.attached << (int)c.state);
        origin_circuit_t *oc = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
        ASSERT_EQ(0, connection_edge_update_circuit_isolation(first, oc, 0));
        oc->isolation_any_streams_attached = c.attached;
        oc->state = c.state;
        log_capture capture;
        // Called directly, in place of the event of a circuit opening.
        circuit_try_attaching_streams(oc);
        EXPECT_EQ(c.kept, (bool)oc->isolation_values_set);
        // No warning even where the values are kept: circuit_clear_isolation warns when it
        // refuses, so the caller must test for an open, unused circuit itself before calling it.
        EXPECT_EQ(0, capture.count(LOG_WARN, LD_BUG, "Tried to clear"));
    }
}

/* ---- Exit suitability ---- */

smartlist_t *policy(const char *text)
{
    // The configuration lines are needed for parsing only. The caller owns the resulting list and
    // frees it with addr_policy_list_free.
    config_line_t *lines = nullptr;
    config_line_append(&lines, "ExitPolicy", text);
    smartlist_t *out = nullptr;
    EXPECT_EQ(0, parse_addr_policy(lines, &out, -1));
    config_free_lines(lines);
    return out;
}

// Puts a single relay in the node list and keeps a stream to ask about it. The relay's IPv4 rules
// are chosen to give ports that are accepted by all, most, few or no addresses, which matters for
// host names whose address is not yet known.
class ExitChoice : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        memset(&ri, 0, sizeof(ri));
        memset(ri.cache_info.identity_digest, 0x5a, DIGEST_LEN);
        // Points to a literal, so nothing may free or change it.
        ri.nickname = const_cast<char *>("exitrelay");
        // The first matching rule wins. Port 25 is open except for one /24, port 80 is open
        // everywhere, port 8080 is open for 256 addresses only, and the rest is closed.
        ri.exit_policy = policy("reject 192.0.2.0/24:25, accept *:25, accept *:80, accept 203.0.113.0/24:8080, "
                                "reject *:*");
        // IPv6 has a summary by port with no addresses: 443 and nothing else.
        ri.ipv6_exit_policy = parse_short_policy("accept 443");
        node = nodelist_set_routerinfo(&ri, nullptr);
        ASSERT_NE(nullptr, node);
        conn = stream(0);
    }
    void TearDown() override
    {
        connection_free(conn);
        routerset_free(get_options_mutable()->ExcludeExitNodesUnion_);
        // The nodes go before the policies, so that no node made from ri outlives them.
        nodelist_free_all();
        addr_policy_list_free(ri.exit_policy);
        short_policy_free(ri.ipv6_exit_policy);
    }
    // The relay's identity in the form a user would name it by: a dollar sign and 40 hex digits.
    // The buffer has one byte more for the closing NUL.
    std::string hex_id() const
    {
        char hex[HEX_DIGEST_LEN + 1];
        base16_encode(hex, sizeof(hex), ri.cache_info.identity_digest, DIGEST_LEN);
        return std::string("$") + hex;
    }
    routerinfo_t ri;
    node_t *node = nullptr;
    entry_connection_t *conn = nullptr;
};

TEST_F(ExitChoice, TheExitPolicyDecidesForTheDestination)
{
    // A literal address gets an exact verdict, while a name is judged by how much of the address
    // space its port accepts. So example.com passes on 25, where one /24 is missing, and fails on
    // 8080, where one /24 is all there is. The two booleans say which families the stream may use;
    // with both on, port 8080 still fails because the IPv6 summary lacks it too.
    struct {
        const char *address;
        uint16_t port;
        bool ipv4, ipv6;
        int ok;
    } cases[] = {
        {"192.0.2.1", 25, true, false, 0},     /* the literal itself is rejected */
        {"198.51.100.1", 25, true, false, 1},  /* other addresses on 25 are not */
        {"198.51.100.1", 22, true, false, 0},  /* the port is rejected everywhere */
        {"example.com", 80, true, false, 1},   /* all IPv4 addresses accepted */
        {"example.com", 25, true, true, 1},    /* most addresses accepted */
        {"example.com", 8080, true, true, 0},  /* only a few addresses accepted */
        {"example.com", 22, true, false, 0},   /* no address accepted */
        {"example.com", 443, false, true, 1},  /* IPv6 only: the IPv6 summary accepts */
        {"example.com", 80, false, true, 0},   /* ... and rejects this port */
        {"[2001:db8::1]", 443, true, true, 1}, /* a literal is tested in its own family */
        {"[2001:db8::1]", 80, true, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        set_dest(conn, c.address);
        conn->socks_request->port = c.port;
        conn->entry_cfg.ipv4_traffic = c.ipv4;
        conn->entry_cfg.ipv6_traffic = c.ipv6;
        EXPECT_EQ(c.ok, connection_ap_can_use_exit(conn, node));
    }
}

TEST_F(ExitChoice, AChosenExitMustBeThisRelayAndOverridesProbableRejection)
{
    set_dest(conn, "example.com");
    conn->socks_request->port = 8080;
    conn->entry_cfg.ipv6_traffic = 1;
    // Establishes the refusal that the first two rows must overturn.
    ASSERT_EQ(0, connection_ap_can_use_exit(conn, node)) << "probably rejected";
    struct {
        std::string name;
        int ok;
    } cases[] = {
        {hex_id(), 1},
        {"exitrelay", 1},
        {"$" + std::string(40, '1'), 0}, /* a relay we do not know */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mox_free(conn->chosen_exit_name);
        conn->chosen_exit_name = mox_strdup(c.name.c_str());
        EXPECT_EQ(c.ok, connection_ap_can_use_exit(conn, node));
    }
    /* Surely rejected stays rejected, chosen or not. */
    conn->socks_request->port = 22;
    mox_free(conn->chosen_exit_name);
    conn->chosen_exit_name = mox_strdup(hex_id().c_str());
    // Port 22 is closed for every address, so no result of the lookup could make this exit work.
    EXPECT_EQ(0, connection_ap_can_use_exit(conn, node));
}

// A lookup has no destination to hold against a policy, so a relay that rejects everything is the
// sign that it is no exit. Naming the relay lifts this for both kinds of lookup but not for a
// connect, here to example.com:443, which the IPv4 rules close outright.
TEST_F(ExitChoice, ResolvesNeedAnExitThatAcceptsSomethingUnlessItWasChosen)
{
    struct {
        uint8_t command;
        bool rejects_all, chosen;
        int ok;
    } cases[] = {
        {SOCKS_CMD_RESOLVE, false, false, 1},     {SOCKS_CMD_RESOLVE, true, false, 0},
        {SOCKS_CMD_RESOLVE_PTR, true, false, 0},  {SOCKS_CMD_RESOLVE, true, true, 1},
        {SOCKS_CMD_RESOLVE_PTR, true, true, 1},   {SOCKS_CMD_CONNECT, true, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (int)c.command << c.rejects_all << c.chosen);
        conn->socks_request->command = c.command;
        node->rejects_all = c.rejects_all;
        // The name from the previous row is released before it is replaced; it is null in the
        // first row.
        mox_free(conn->chosen_exit_name);
        conn->chosen_exit_name = c.chosen ? mox_strdup(hex_id().c_str()) : nullptr;
        EXPECT_EQ(c.ok, connection_ap_can_use_exit(conn, node));
    }
}

TEST_F(ExitChoice, ExcludedExitsAreRefusedExceptForDirectoryTunnels)
{
    set_dest(conn, "198.51.100.1");
    conn->socks_request->port = 80;
    // The policy accepts this destination, so the refusals below can only come from the exclusion.
    ASSERT_EQ(1, connection_ap_can_use_exit(conn, node));
    routerset_t *set = routerset_new();
    ASSERT_EQ(0, routerset_parse(set, hex_id().c_str(), "ExcludeExitNodes"));
    // The options hold the set from here on, and TearDown frees it through them.
    get_options_mutable()->ExcludeExitNodesUnion_ = set;
    // Exclusion outranks the user's own choice of this exit. A directory tunnel ends at the relay
    // itself and does not leave through it, so the set does not apply.
    struct {
        const char *what;
        bool chosen, begindir;
        uint8_t command;
        int ok;
    } cases[] = {
        {"connect", false, false, SOCKS_CMD_CONNECT, 0},
        {"resolve", false, false, SOCKS_CMD_RESOLVE, 0},
        {"chosen by name", true, false, SOCKS_CMD_CONNECT, 0},
        {"directory tunnel", false, true, SOCKS_CMD_CONNECT, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mox_free(conn->chosen_exit_name);
        conn->chosen_exit_name = c.chosen ? mox_strdup(hex_id().c_str()) : nullptr;
        conn->use_begindir = c.begindir;
        conn->socks_request->command = c.command;
        EXPECT_EQ(c.ok, connection_ap_can_use_exit(conn, node));
    }
}

TEST_F(ExitChoice, ADirectoryTunnelIgnoresThePolicy)
{
    // Closed by the policy, and rejects_all is set as well, so either check would refuse an
    // ordinary stream.
    conn->socks_request->port = 22;
    conn->use_begindir = 1;
    node->rejects_all = 1;
    EXPECT_EQ(1, connection_ap_can_use_exit(conn, node));
    // Forty times the digit 2 is not this relay's identity, which is made of 0x5a bytes.
    conn->chosen_exit_name = mox_strdup(("$" + std::string(40, '2')).c_str());
    EXPECT_EQ(0, connection_ap_can_use_exit(conn, node)) << "but not the chosen exit";
}

} // namespace
