/*
 * Files OR connections under their peer's identity digest and, separately, under a random Extended
 * ORPort identifier, and works out their canonical flag, idle time-out, fitness for new circuits
 * and token bucket limits. Connections sharing an identity form a chain through next_with_same_id,
 * with the head stored in the map. The digest held in a connection is also its key, so digest and
 * map entry have to change together; setting a new digest therefore removes the connection from
 * its old chain first. The pass over bad connections walks these chains and leaves its verdict on
 * the channels. Both maps are created on first use, and lookups treat an absent map as empty.
 */
#include "or/link/connection_or_map.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerstatus_st.h"

/* Identity digest to the newest connection with it; the others follow next_with_same_id. */
static digestmap_t *orconn_identity_map = nullptr;
/* Extended ORPort identifier to its connection. */
static digestmap_t *orconn_ext_or_id_map = nullptr;

/* ---- Identity map ---- */

void connection_or_remove_from_identity_map(or_connection_t *conn)
{
    mox_assert(conn);
    if (!orconn_identity_map)
        return;
    // The chain is found through the digest stored in conn, so this has to run before that digest
    // is overwritten.
    auto *head = digestmap_get_as<or_connection_t>(orconn_identity_map, conn->identity_digest);
    if (!head) {
        // An all-zero digest means conn was not filed, so finding nothing is normal; a nonzero
        // digest without a chain means map and connection disagree.
        if (!mox_digest_is_zero(conn->identity_digest))
            log_warn(LD_BUG,
                     "Didn't find connection '%s' on identity map when trying to remove it.",
                     conn->nickname ? conn->nickname : "NULL");
        return;
    }
    // Removing the head makes its successor the map's value, or drops the key when there is none.
    // With a chain C, B, A, removing C leaves the key pointing at B, and B still leads to A.
    if (head == conn) {
        if (conn->next_with_same_id)
            digestmap_set(orconn_identity_map, conn->identity_digest, conn->next_with_same_id);
        else
            digestmap_remove(orconn_identity_map, conn->identity_digest);
    } else {
        // For a later member the predecessor is needed, because the chain is linked one way. If
        // conn is not in the chain, the loop ends with nothing unlinked.
        while (head->next_with_same_id) {
            if (head->next_with_same_id == conn) {
                head->next_with_same_id = conn->next_with_same_id;
                break;
            }
            head = head->next_with_same_id;
        }
    }
    // Cleared last, since the digest served as the key above. Zero now tells later calls that conn
    // is not filed. The channel's copy is left alone here; connection_or_set_identity_digest
    // clears that one itself.
    memset(conn->identity_digest, 0, DIGEST_LEN);
    conn->next_with_same_id = nullptr;
}

void connection_or_clear_identity_map(void)
{
    smartlist_t *conns = get_connection_array();
    SMARTLIST_FOREACH_BEGIN(conns, connection_t *, conn)
    {
        // The array mixes connection types, so the type is tested before the downcast. Clearing
        // digest and link keeps a connection from claiming a place in a map that is about to go.
        if (conn->type == CONN_TYPE_OR) {
            or_connection_t *or_conn = TO_OR_CONN(conn);
            memset(or_conn->identity_digest, 0, DIGEST_LEN);
            or_conn->next_with_same_id = nullptr;
        }
    }
    SMARTLIST_FOREACH_END(conn);
    digestmap_free(orconn_identity_map, nullptr);
}

void connection_or_set_identity_digest(or_connection_t *conn, const char *digest)
{
    mox_assert(conn);
    mox_assert(digest);
    if (!orconn_identity_map)
        orconn_identity_map = digestmap_new();
    // Setting the same digest again keeps the connection's place in its chain and leaves the
    // channel untouched; going on would move it to the head.
    if (!memcmp(conn->identity_digest, digest, DIGEST_LEN))
        return;
    channel_t *chan = conn->chan ? channel_tls_to_base(conn->chan) : nullptr;

    // The old chain must be left while the stored digest still names it. The channel's digest is
    // cleared in the same step so that the two do not diverge.
    if (!mox_digest_is_zero(conn->identity_digest)) {
        connection_or_remove_from_identity_map(conn);
        if (chan)
            channel_clear_identity_digest(chan);
    }
    memcpy(conn->identity_digest, digest, DIGEST_LEN);
    // Zero stands for an unknown identity: it is stored but not filed, as otherwise unrelated
    // connections would be chained together as one relay.
    if (mox_digest_is_zero(digest))
        return;

    // The map hands back the value it replaces, which becomes the next link. If A and then B get
    // the same digest, the key leads to B and B's next_with_same_id is A; for a first connection
    // the link is null.
    auto *prev = digestmap_set_as<or_connection_t>(orconn_identity_map, digest, conn);
    conn->next_with_same_id = prev;
    if (chan)
        channel_set_identity_digest(chan, digest);
}

or_connection_t *connection_or_get_by_identity_digest(const char *digest)
{
    if (!orconn_identity_map)
        return nullptr;
    return digestmap_get_as<or_connection_t>(orconn_identity_map, digest);
}

int connection_or_digest_is_known_relay(const char *id_digest)
{
    /* The node list joins the current consensus: a node with an entry is a relay in it. */
    const node_t *node = node_get_by_id(id_digest);
    if (node && node->rs)
        return 1;
    return router_get_by_id_digest(id_digest) != nullptr;
}

/* ---- Extended ORPort identifiers ---- */

void connection_or_set_ext_or_identifier(or_connection_t *conn)
{
    if (!orconn_ext_or_id_map)
        orconn_ext_or_id_map = digestmap_new();
    // The previous identifier leaves the map first, or a stale key would keep leading to this
    // connection.
    if (conn->ext_or_conn_id && !mox_digest_is_zero(conn->ext_or_conn_id))
        digestmap_remove(orconn_ext_or_id_map, conn->ext_or_conn_id);
    char random_id[EXT_OR_CONN_ID_LEN];
    // Drawn again until the identifier is unused, because setting a taken key would displace
    // another connection's entry.
    do {
        crypto_rand(random_id, sizeof(random_id));
    } while (digestmap_get(orconn_ext_or_id_map, random_id));
    if (!conn->ext_or_conn_id)
        conn->ext_or_conn_id = static_cast<char *>(mox_malloc_zero(EXT_OR_CONN_ID_LEN));
    memcpy(conn->ext_or_conn_id, random_id, EXT_OR_CONN_ID_LEN);
    digestmap_set(orconn_ext_or_id_map, random_id, conn);
}

void connection_or_remove_from_ext_or_id_map(or_connection_t *conn)
{
    if (!orconn_ext_or_id_map || !conn->ext_or_conn_id)
        return;
    or_connection_t *tmp =
        digestmap_remove_as<or_connection_t>(orconn_ext_or_id_map, conn->ext_or_conn_id);
    // A nonzero identifier must have been filed for this very connection. A zeroed one was already
    // removed, so a repeated call passes without the check. The buffer stays allocated for reuse.
    if (!mox_digest_is_zero(conn->ext_or_conn_id))
        mox_assert(tmp == conn);
    memset(conn->ext_or_conn_id, 0, EXT_OR_CONN_ID_LEN);
}

or_connection_t *connection_or_get_by_ext_or_id(const char *id)
{
    if (!orconn_ext_or_id_map)
        return nullptr;
    return digestmap_get_as<or_connection_t>(orconn_ext_or_id_map, id);
}

void connection_or_clear_ext_or_id_map(void)
{
    digestmap_free(orconn_ext_or_id_map, nullptr);
}

/* ---- Canonical connections and bad connections ---- */

void connection_or_set_canonical(or_connection_t *conn, int is_canonical)
{
    // Reduced to 0 or 1 so that the comparison with the stored flag holds for any nonzero
    // argument.
    is_canonical = is_canonical ? 1 : 0;
    // A time-out of 0 means none was drawn yet, so the first call draws one even when the flag
    // already matches. Later calls with the same flag keep the time-out instead of shifting it
    // each time.
    if ((int)conn->is_canonical == is_canonical && conn->idle_timeout != 0)
        return;
    // Canonical connections idle for 900 seconds plus a random part scaled by 450, others for 180
    // plus one scaled by 90, so even the longest fits the 16-bit field.
    conn->is_canonical = (unsigned)is_canonical;
    /* A random time-out keeps an observer from telling the two ends' idle closes apart. */
    conn->idle_timeout = is_canonical
                             ? (uint16_t)(OR_CONN_IDLE_TIMEOUT_CANONICAL +
                                          crypto_rand_int(OR_CONN_IDLE_TIMEOUT_CANONICAL_RAND))
                             : (uint16_t)(OR_CONN_IDLE_TIMEOUT_NONCANONICAL +
                                          crypto_rand_int(OR_CONN_IDLE_TIMEOUT_NONCANONICAL_RAND));
}

int connection_or_is_bad_for_new_circs(or_connection_t *conn)
{
    mox_assert(conn);
    if (!conn->chan)
        return 0;
    return channel_is_bad_for_new_circs(channel_tls_to_base(conn->chan));
}

void connection_or_mark_bad_for_new_circs(or_connection_t *conn)
{
    mox_assert(conn);
    if (!conn->chan)
        return;
    channel_mark_bad_for_new_circs(channel_tls_to_base(conn->chan));
}

/* Whether a's channel is preferred to b's. */
static int orconn_is_better(time_t now, or_connection_t *a, or_connection_t *b, int forgive)
{
    // Without both channels there is nothing to compare, and the answer is 0 whichever way round
    // the two are given.
    if (!a->chan || !b->chan)
        return 0;
    return channel_is_better(now, channel_tls_to_base(a->chan), channel_tls_to_base(b->chan),
                             forgive);
}

/* The passes over one chain of connections to the same relay. */
static void connection_or_group_set_badness(or_connection_t *head, int force)
{
    const time_t now = approx_time();
    int n_canonical = 0;
    or_connection_t *best = nullptr;

    // The first pass retires old connections and counts the open canonical ones that remain. It
    // has to finish before the second pass, which relies on the complete count.
    for (or_connection_t *or_conn = head; or_conn; or_conn = or_conn->next_with_same_id) {
        if (or_conn->marked_for_close || connection_or_is_bad_for_new_circs(or_conn))
            continue;
        // The limit is 604800 seconds and the comparison is strict: a connection exactly seven
        // days old stays, one a second older is marked.
        if (force || or_conn->timestamp_created + TIME_BEFORE_OR_CONN_IS_TOO_OLD < now) {
            log_info(LD_OR,
                     "Marking OR conn to %s:%d as too old for new circuits (fd %d, %d secs old).",
                     or_conn->address, or_conn->port, (int)or_conn->s,
                     (int)(now - or_conn->timestamp_created));
            connection_or_mark_bad_for_new_circs(or_conn);
        }
        // Tested again because the lines above may just have marked it. A connection without a
        // channel cannot carry the mark, so it goes on to the count even when force is set.
        if (connection_or_is_bad_for_new_circs(or_conn))
            continue;
        if (or_conn->state == OR_CONN_STATE_OPEN && or_conn->is_canonical)
            ++n_canonical;
    }

    for (or_connection_t *or_conn = head; or_conn; or_conn = or_conn->next_with_same_id) {
        if (or_conn->marked_for_close || connection_or_is_bad_for_new_circs(or_conn) ||
            or_conn->state != OR_CONN_STATE_OPEN)
            continue;
        // A single open canonical connection is enough to rule out the open non-canonical ones,
        // whatever their age or quality.
        if (n_canonical && !or_conn->is_canonical) {
            log_info(LD_OR,
                     "Marking OR conn to %s:%d as unsuitable for new circuits: (fd %d, %d secs "
                     "old).  It is not canonical, and we have another connection to that OR that "
                     "is.",
                     or_conn->address, or_conn->port, (int)or_conn->s,
                     (int)(now - or_conn->timestamp_created));
            connection_or_mark_bad_for_new_circs(or_conn);
            continue;
        }
        // A candidate replaces the best one only when it is preferred, so on a tie the connection
        // nearer the head, filed more recently, stays.
        if (!best || orconn_is_better(now, or_conn, best, 0))
            best = or_conn;
    }
    // No usable open connection is left to compare with; those still in a handshake are not
    // judged.
    if (!best)
        return;

    for (or_connection_t *or_conn = head; or_conn; or_conn = or_conn->next_with_same_id) {
        if (or_conn->marked_for_close || connection_or_is_bad_for_new_circs(or_conn) ||
            or_conn->state != OR_CONN_STATE_OPEN || or_conn == best)
            continue;
        // This comparison passes forgive 1 where the selection passed 0, so having lost the
        // selection does not by itself condemn a connection.
        if (!orconn_is_better(now, best, or_conn, 1))
            continue;
        const char *why = nullptr;
        // Being better is not enough: the winner must be canonical or share the real address. Two
        // non-canonical connections to different addresses both stay, since neither address is
        // known to be one the relay advertises.
        if (best->is_canonical)
            why = " We have a better canonical one";
        else if (mox_addr_eq(&or_conn->real_addr, &best->real_addr))
            why = "  We have a better one with the same address";
        if (!why)
            continue;
        log_info(LD_OR,
                 "Marking OR conn to %s:%d as unsuitable for new circuits: (fd %d, %d secs "
                 "old).%s (fd %d; %d secs old).",
                 or_conn->address, or_conn->port, (int)or_conn->s,
                 (int)(now - or_conn->timestamp_created), why, (int)best->s,
                 (int)(now - best->timestamp_created));
        connection_or_mark_bad_for_new_circs(or_conn);
    }
}

void connection_or_set_bad_connections(const char *digest, int force)
{
    if (!orconn_identity_map)
        return;
    DIGESTMAP_FOREACH(orconn_identity_map, identity, or_connection_t *, conn)
    {
        // The map's values are chain heads, so each identity's chain is handled once, and
        // comparing the head's digest speaks for the whole chain.
        if (!digest || !memcmp(digest, conn->identity_digest, DIGEST_LEN))
            connection_or_group_set_badness(conn, force);
    }
    DIGESTMAP_FOREACH_END;
}

/* ---- Token buckets ---- */

/* A 64-bit byte count as a bucket value, at most INT32_MAX. */
static int32_t bucket_value(uint64_t v)
{
    // A plain cast of 3000000000 would wrap to a negative number; here it becomes 2147483647.
    return v > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)v;
}

/* A per-connection rate or burst: the option when set, else the consensus parameter with the
 * relay-wide value as its default. */
static int32_t per_conn_value(uint64_t option, const char *param, uint64_t relay_wide)
{
    if (option)
        return bucket_value(option);
    /* The parameter's range starts at 1; an unset relay-wide value must not fall below it. */
    int32_t fallback = relay_wide ? bucket_value(relay_wide) : 1;
    // With the option at 0 and a relay-wide value of 5000000, a consensus parameter of 20000 gives
    // 20000, and an absent one gives 5000000.
    return networkstatus_get_param(nullptr, param, fallback, 1, INT32_MAX);
}

void connection_or_update_token_buckets_helper(or_connection_t *conn, int reset,
                                               const or_options_t *options)
{
    int32_t rate, burst;
    // Known relays get the relay-wide limits, other peers the per-connection ones. The choice
    // rests on the digest at the time of the call, so a digest set later takes effect at the next
    // recomputation.
    if (connection_or_digest_is_known_relay(conn->identity_digest)) {
        rate = bucket_value(options->BandwidthRate);
        burst = bucket_value(options->BandwidthBurst);
    } else {
        rate = per_conn_value(options->PerConnBWRate, "perconnbwrate", options->BandwidthRate);
        burst = per_conn_value(options->PerConnBWBurst, "perconnbwburst", options->BandwidthBurst);
    }
    conn->bandwidthrate = rate;
    conn->bandwidthburst = burst;
    // Without reset, tokens already spent stay spent. If the burst drops to 400, a bucket at 700
    // falls to 400 while one at 100 keeps its 100.
    if (reset) {
        conn->read_bucket = conn->write_bucket = burst;
    } else {
        if (conn->read_bucket > burst)
            conn->read_bucket = burst;
        if (conn->write_bucket > burst)
            conn->write_bucket = burst;
    }
}

void connection_or_update_token_buckets(smartlist_t *conns, const or_options_t *options)
{
    // No reset here, so that a change of options does not hand every connection a full bucket.
    SMARTLIST_FOREACH(conns, connection_t *, conn, {
        if (conn->type == CONN_TYPE_OR)
            connection_or_update_token_buckets_helper(TO_OR_CONN(conn), 0, options);
    });
}
