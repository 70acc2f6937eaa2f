/*
 * Checks how OR connections are found by peer identity or by Extended ORPort identifier, and how
 * they are then judged and rate-limited. Connections made by conn_to enter the identity map
 * through connection_or_set_identity_digest, which also passes the digest on to the channel. The
 * badness tests set ages, addresses and circuit counts by hand, run
 * connection_or_set_bad_connections and read the flag back. The bucket tests change the global
 * options and restore them at the end, because later tests would otherwise inherit the limits.
 */
#include "or/link/connection_or_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/channeltls.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "support/link_pair.h"
#include "support/log_capture.h"

namespace
{

class OrConnMap : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(link_test_setup(0)); }
    void TearDown() override { link_test_teardown(); }
    // The identity is set after creation because that call is what links the connection into the
    // map; connections with the same digest form a chain.
    static or_connection_t *conn_to(const char *digest, uint8_t state = OR_CONN_STATE_OPEN)
    {
        or_connection_t *c = handshaking_conn(state, 1);
        connection_or_set_identity_digest(c, digest);
        return c;
    }
};

// The remaining bytes are zero. The digest as a whole must not be, since an all-zero one stands
// for no identity.
const char relay[DIGEST_LEN] = {7, 7, 7};

TEST_F(OrConnMap, ChainsByIdentity)
{
    or_connection_t *a = conn_to(relay), *b = conn_to(relay);
    // New connections go to the head of the chain, so b, added last, is found first and a hangs
    // behind it.
    EXPECT_EQ(b, connection_or_get_by_identity_digest(relay));
    EXPECT_EQ(a, b->next_with_same_id);
    /* The channels carry the identity too. */
    EXPECT_EQ(0, memcmp(relay, a->chan->base_.identity_digest, DIGEST_LEN));
    EXPECT_NE(nullptr, channel_find_by_remote_digest(relay));
    /* The same digest again changes nothing. */
    connection_or_set_identity_digest(b, relay);
    // Inserting b a second time could make it its own successor and turn the chain into a loop.
    EXPECT_EQ(b, connection_or_get_by_identity_digest(relay));
    EXPECT_EQ(a, b->next_with_same_id);
    /* Removing the head promotes the next one. */
    connection_or_remove_from_identity_map(b);
    EXPECT_EQ(a, connection_or_get_by_identity_digest(relay));
    EXPECT_TRUE(mox_digest_is_zero(b->identity_digest));
    // A removed connection must not keep a pointer into a chain it has left.
    EXPECT_EQ(nullptr, b->next_with_same_id);
    /* A zero digest that was never mapped: nothing to say. */
    log_capture logs;
    connection_or_remove_from_identity_map(b);
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
    /* A new identity moves the connection and its channel. */
    const char other[DIGEST_LEN] = {9};
    connection_or_set_identity_digest(a, other);
    EXPECT_EQ(nullptr, connection_or_get_by_identity_digest(relay));
    EXPECT_EQ(a, connection_or_get_by_identity_digest(other));
    EXPECT_EQ(0, memcmp(other, a->chan->base_.identity_digest, DIGEST_LEN));
}

TEST_F(OrConnMap, ExtendedOrIdentifiers)
{
    // The constructor already assigns an identifier and registers the connection under it.
    or_connection_t *c = or_connection_new(CONN_TYPE_EXT_OR, AF_INET);
    ASSERT_NE(nullptr, c->ext_or_conn_id);
    EXPECT_FALSE(mox_digest_is_zero(c->ext_or_conn_id));
    EXPECT_EQ(c, connection_or_get_by_ext_or_id(c->ext_or_conn_id));
    char old_id[EXT_OR_CONN_ID_LEN];
    // Saved first, because the next call replaces the identifier; the old one must then stop
    // leading to the connection.
    memcpy(old_id, c->ext_or_conn_id, sizeof(old_id));
    connection_or_set_ext_or_identifier(c);
    EXPECT_EQ(nullptr, connection_or_get_by_ext_or_id(old_id));
    EXPECT_EQ(c, connection_or_get_by_ext_or_id(c->ext_or_conn_id));
    char id[EXT_OR_CONN_ID_LEN];
    // The copy is needed for the lookup after the connection, and its identifier with it, is gone.
    memcpy(id, c->ext_or_conn_id, sizeof(id));
    connection_free(TO_CONN(c));
    EXPECT_EQ(nullptr, connection_or_get_by_ext_or_id(id));
}

TEST_F(OrConnMap, CanonicalIdleTimeouts)
{
    // Timeouts are drawn at random, so the ranges are checked over many draws: 180 up to 270
    // seconds for a new connection and 900 up to 1350 for a canonical one, the upper bound being
    // one and a half times the lower in both.
    for (int i = 0; i < 50; ++i) {
        or_connection_t *c = or_connection_new(CONN_TYPE_OR, AF_INET);
        EXPECT_GE(c->idle_timeout, 180);
        EXPECT_LT(c->idle_timeout, 270);
        connection_or_set_canonical(c, 1);
        const uint16_t drawn = c->idle_timeout;
        EXPECT_GE(drawn, 900);
        EXPECT_LT(drawn, 1350);
        connection_or_set_canonical(c, 1);
        // Setting the flag to the value it already has must not draw a new timeout.
        EXPECT_EQ(drawn, c->idle_timeout);
        EXPECT_EQ(1u, c->is_canonical);
        connection_free(TO_CONN(c));
    }
}

TEST_F(OrConnMap, TooOldConnectionsAreBad)
{
    const time_t now = approx_time();
    or_connection_t *old = conn_to(relay), *young = conn_to(relay);
    // Tests the limit to the second: one past it is too old, exactly at it is not.
    old->timestamp_created = now - TIME_BEFORE_OR_CONN_IS_TOO_OLD - 1;
    young->timestamp_created = now - TIME_BEFORE_OR_CONN_IS_TOO_OLD;
    // Both are canonical, so neither is marked for losing to the other and age alone decides.
    young->is_canonical = old->is_canonical = 1;
    log_capture logs;
    // A null digest means the connections of every relay are judged, and 0 means not forced.
    connection_or_set_bad_connections(nullptr, 0);
    EXPECT_TRUE(connection_or_is_bad_for_new_circs(old));
    EXPECT_FALSE(connection_or_is_bad_for_new_circs(young));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, "as too old for new circuits"));
    /* Forced: every one of that relay. */
    connection_or_set_bad_connections(relay, 1);
    EXPECT_TRUE(connection_or_is_bad_for_new_circs(young));
}

TEST_F(OrConnMap, OneCanonicalBeatsTheOthers)
{
    or_connection_t *canon = conn_to(relay), *b = conn_to(relay), *c = conn_to(relay);
    connection_or_set_canonical(canon, 1);
    /* A connection that is not open is never judged. */
    or_connection_t *opening = conn_to(relay, OR_CONN_STATE_OR_HANDSHAKING_V3);
    b->timestamp_created = c->timestamp_created = approx_time() - 3600;
    connection_or_set_bad_connections(nullptr, 0);
    EXPECT_FALSE(connection_or_is_bad_for_new_circs(canon));
    // All share one identity, and b and c lose to the canonical connection merely for not being
    // canonical.
    EXPECT_TRUE(connection_or_is_bad_for_new_circs(b));
    EXPECT_TRUE(connection_or_is_bad_for_new_circs(c));
    EXPECT_FALSE(connection_or_is_bad_for_new_circs(opening));
}

TEST_F(OrConnMap, NonCanonicalPairNeedsTheSameAddress)
{
    or_connection_t *a = conn_to(relay), *b = conn_to(relay);
    ASSERT_EQ(AF_INET, mox_addr_parse(&a->real_addr, "192.0.2.1"));
    ASSERT_EQ(AF_INET, mox_addr_parse(&b->real_addr, "192.0.2.2"));
    /* One has circuits, so it is better (neither is new); but the addresses differ. */
    a->chan->base_.num_n_circuits = 3;
    // Equal ages leave the circuit count as the difference between the two.
    a->chan->base_.timestamp_created = b->chan->base_.timestamp_created = approx_time() - 3600;
    connection_or_set_bad_connections(nullptr, 0);
    EXPECT_FALSE(connection_or_is_bad_for_new_circs(a));
    EXPECT_FALSE(connection_or_is_bad_for_new_circs(b));
    // With the addresses now equal, b can be replaced by the better a and is marked.
    b->real_addr = a->real_addr;
    connection_or_set_bad_connections(nullptr, 0);
    EXPECT_FALSE(connection_or_is_bad_for_new_circs(a));
    EXPECT_TRUE(connection_or_is_bad_for_new_circs(b));
    // No real circuits stand behind the count of 3, so it is put back before teardown disposes of
    // the channel.
    a->chan->base_.num_n_circuits = 0;
}

TEST_F(OrConnMap, TokenBuckets)
{
    or_options_t *o = get_options_mutable();
    const uint64_t rate = o->BandwidthRate, burst = o->BandwidthBurst;
    o->BandwidthRate = 1000000;
    o->BandwidthBurst = 2000000;
    // Zero leaves the per-connection limits unset, so the relay-wide values apply.
    o->PerConnBWRate = 0;
    o->PerConnBWBurst = 0;
    or_connection_t *c = conn_to(relay);
    // The 1 asks for a reset, which fills the buckets to the burst.
    connection_or_update_token_buckets_helper(c, 1, o);
    EXPECT_EQ(1000000, c->bandwidthrate);
    EXPECT_EQ(2000000, c->bandwidthburst);
    EXPECT_EQ(2000000, c->read_bucket);
    o->PerConnBWRate = 5000;
    o->PerConnBWBurst = 10000;
    smartlist_t *conns = smartlist_new();
    smartlist_add(conns, TO_CONN(c));
    connection_or_update_token_buckets(conns, o);
    // Frees the list only; the connection stays in use below.
    smartlist_free(conns);
    EXPECT_EQ(5000, c->bandwidthrate);
    EXPECT_EQ(10000, c->bandwidthburst);
    /* Without reset a bucket only comes down to the burst. */
    EXPECT_EQ(10000, c->read_bucket);
    EXPECT_EQ(10000, c->write_bucket);
    c->read_bucket = 10;
    connection_or_update_token_buckets_helper(c, 0, o);
    // A bucket below the burst is left alone, so changing options hands out no fresh tokens.
    EXPECT_EQ(10, c->read_bucket);
    /* An unset relay-wide rate still gives a per-connection bucket within the parameter's range. */
    o->BandwidthRate = o->BandwidthBurst = 0;
    o->PerConnBWRate = o->PerConnBWBurst = 0;
    connection_or_update_token_buckets_helper(c, 1, o);
    // The unset rate and burst of 0 are raised to 1, the lowest value allowed.
    EXPECT_EQ(1, c->bandwidthrate);
    EXPECT_EQ(1, c->bandwidthburst);
    o->BandwidthRate = rate;
    o->BandwidthBurst = burst;
    o->PerConnBWRate = o->PerConnBWBurst = 0;
}

/* A peer the router list knows is a relay: its link gets the relay-wide rate and burst, whatever
 * the per-connection options say. */
TEST_F(OrConnMap, KnownRelaysGetTheRelayWideBuckets)
{
    or_options_t *o = get_options_mutable();
    const uint64_t rate = o->BandwidthRate, burst = o->BandwidthBurst;
    o->BandwidthRate = 1000000;
    o->BandwidthBurst = 2000000;
    o->PerConnBWRate = 5000;
    o->PerConnBWBurst = 10000;
    or_connection_t *c = conn_to(relay);
    connection_or_update_token_buckets_helper(c, 1, o);
    // The router list doesn't know this digest yet, so the per-connection limits still hold.
    EXPECT_EQ(5000, c->bandwidthrate);
    EXPECT_EQ(10000, c->bandwidthburst);

    auto *ri = static_cast<routerinfo_t *>(mox_malloc_zero(sizeof(routerinfo_t)));
    // Marks the entry as not listed. The zero left by the allocation would be a valid index.
    ri->cache_info.routerlist_index = -1;
    memcpy(ri->cache_info.identity_digest, relay, DIGEST_LEN);
    memset(ri->cache_info.signed_descriptor_digest, 0x42, DIGEST_LEN);
    // The list takes over the entry, which is why the test never frees it directly.
    routerlist_insert(router_get_routerlist(), ri);
    // Confirms the precondition; otherwise a failure below could come from the lookup and not from
    // the choice of limits.
    ASSERT_TRUE(connection_or_digest_is_known_relay(relay));
    connection_or_update_token_buckets_helper(c, 1, o);
    EXPECT_EQ(1000000, c->bandwidthrate);
    EXPECT_EQ(2000000, c->bandwidthburst);
    EXPECT_EQ(2000000, c->read_bucket);
    EXPECT_EQ(2000000, c->write_bucket);

    // Both lists are global and would keep this digest known as a relay in later tests.
    routerlist_free_all();
    nodelist_free_all();
    o->BandwidthRate = rate;
    o->BandwidthBurst = burst;
    o->PerConnBWRate = o->PerConnBWBurst = 0;
}

} // namespace
