/*
 * Decides whether a client stream may join a circuit that already carries others, and whether a
 * given exit can serve it. The first stream recorded on a circuit leaves its port, address, SOCKS
 * credentials, client and session values there; later streams are compared with those values, and
 * what differed is gathered in isolation_flags_mixed. A stream is kept off when a field it
 * isolates on differs from the recorded value or was already mixed. A dry run reports the
 * differences, the real update commits them, and clearing makes an open circuit that has carried
 * no stream fit for any stream again.
 */
#include "or/stream/connection_isolation.h"

#include <cstring>
#include <strings.h>

#include "common/address.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerset.h"
#include "or/stream/entry_connection_st.h"

namespace
{

/* Credentials match when both are absent or both hold the same bytes. Constant time over the
 * bytes, so that the comparison tells nothing about how much of a password was right. */
bool socks_credential_eq(const char *a, size_t alen, const char *b, size_t blen)
{
    if (!a && !b)
        return true;
    // A missing credential differs even from a present one of length 0. The length test also keeps
    // mox_memeq from reading past the shorter buffer.
    if (!a || !b || alen != blen)
        return false;
    return mox_memeq(a, b, alen);
}

bool socks_auth_eq(const socks_request_t *req, const origin_circuit_t *circ)
{
    // Both parts must match: the same username with another password is a different login.
    if (!socks_credential_eq(req->username, req->usernamelen, circ->socks_username,
                             circ->socks_username_len))
        return false;
    return socks_credential_eq(req->password, req->passwordlen, circ->socks_password,
                               circ->socks_password_len);
}

/* Every caller's stream has its destination recorded when its request is read; one that does
 * not is repaired from the request rather than trusted with a null. */
void ensure_original_dest_address(const entry_connection_t *conn, const char *message)
{
    if (conn->original_dest_address)
        return;
    log_warn(LD_BUG, "%s", message);
    // The cast lets a stream that callers otherwise only read keep the repair, so later calls find
    // the address set. This happens in a dry run too.
    const_cast<entry_connection_t *>(conn)->original_dest_address =
        mox_strdup(conn->socks_request->address);
}

/* The ISOLATE_* bits (below ISOLATE_STREAM) in which conn differs from circ's values. */
uint8_t isolation_differences(const entry_connection_t *conn, const origin_circuit_t *circ)
{
    const socks_request_t *req = conn->socks_request;
    uint8_t bits = 0;
    if (req->port != circ->dest_port)
        bits |= ISOLATE_DEST_PORT;
    // Host names compare without regard to case. A circuit with no recorded address counts as
    // different, which also keeps a null away from strcasecmp.
    if (!circ->dest_address || strcasecmp(conn->original_dest_address, circ->dest_address))
        bits |= ISOLATE_DEST_ADDR;
    if (!socks_auth_eq(req, circ))
        bits |= ISOLATE_SOCKS_AUTH;
    if (req->listener_type != circ->client_proto_type ||
        req->socks_version != circ->client_proto_socksver)
        bits |= ISOLATE_CLIENT_PROTOCOL;
    if (!mox_addr_eq(&conn->addr, &circ->client_addr))
        bits |= ISOLATE_CLIENT_ADDR;
    if (conn->entry_cfg.session_group != circ->session_group)
        bits |= ISOLATE_SESSION;
    if (conn->nym_epoch != circ->nym_epoch)
        bits |= ISOLATE_NYM_EPOCH;
    return bits;
}

// Stores the same fields that isolation_differences compares, so the two must be changed together.
// Strings and credentials are duplicated, because the circuit keeps them independently of the
// stream.
void record_first_stream(const entry_connection_t *conn, origin_circuit_t *circ)
{
    const socks_request_t *req = conn->socks_request;
    circ->associated_isolated_stream_global_id = conn->global_identifier;
    circ->dest_port = req->port;
    mox_free(circ->dest_address);
    circ->dest_address = mox_strdup(conn->original_dest_address);
    circ->client_proto_type = req->listener_type;
    circ->client_proto_socksver = req->socks_version;
    mox_addr_copy(&circ->client_addr, &conn->addr);
    circ->session_group = conn->entry_cfg.session_group;
    circ->nym_epoch = conn->nym_epoch;
    circ->socks_username =
        req->username ? static_cast<char *>(mox_memdup(req->username, req->usernamelen)) : nullptr;
    circ->socks_username_len = req->username ? req->usernamelen : 0;
    circ->socks_password =
        req->password ? static_cast<char *>(mox_memdup(req->password, req->passwordlen)) : nullptr;
    circ->socks_password_len = req->password ? req->passwordlen : 0;
    circ->isolation_values_set = 1;
}

/* Wipes with a recognisable byte, so a credential seen in a memory dump after a clear is
 * known to be garbage. */
void wipe_and_free(char **field, size_t len, uint8_t byte)
{
    if (*field) {
        memwipe(*field, byte, len);
        mox_free(*field);
    }
    *field = nullptr;
}

} // namespace

int connection_edge_compatible_with_circuit(const entry_connection_t *conn,
                                            const origin_circuit_t *circ)
{
    if (!circ->isolation_values_set)
        return 1;
    const uint8_t iso = conn->entry_cfg.isolation_flags;
    // The recorded values describe only the first stream, so they are not enough. Say the first
    // went to port 80 and the second, not isolating by port, to 443: the port bit is now mixed. A
    // third stream to port 80 that isolates by port matches the record, yet must be refused
    // because it would share with the 443 one.
    if (iso & circ->isolation_flags_mixed)
        return 0;
    ensure_original_dest_address(conn, "Reached connection_edge_compatible_with_circuit without "
                                       "having set conn->original_dest_address");
    // isolation_differences never reports ISOLATE_STREAM, so it is judged here by id: only the
    // stream that was recorded first may use the circuit again.
    if ((iso & ISOLATE_STREAM) &&
        circ->associated_isolated_stream_global_id != conn->global_identifier)
        return 0;
    return (iso & isolation_differences(conn, circ)) ? 0 : 1;
}

int connection_edge_update_circuit_isolation(const entry_connection_t *conn, origin_circuit_t *circ,
                                             int dry_run)
{
    ensure_original_dest_address(conn, "Reached connection_update_circuit_isolation without "
                                       "having set conn->original_dest_address");
    if (!circ->isolation_values_set) {
        // -1 stays distinct from 0, which means that values exist and none of them differ.
        if (dry_run)
            return -1;
        record_first_stream(conn, circ);
        return 0;
    }
    const uint8_t mixed = isolation_differences(conn, circ);
    if (dry_run)
        return mixed;
    if (mixed & conn->entry_cfg.isolation_flags)
        log_warn(LD_BUG, "Updating a circuit with seemingly incompatible isolation flags.");
    // Bits are only ever added here, and the recorded values stay those of the first stream. The
    // update goes through even after the warning.
    circ->isolation_flags_mixed |= mixed;
    return 0;
}

void circuit_clear_isolation(origin_circuit_t *circ)
{
    // The mixed bits are the memory of who shared the circuit; forgetting them after use would let
    // an isolating stream join it.
    if (circ->isolation_any_streams_attached) {
        log_warn(LD_BUG, "Tried to clear the isolation status of a dirty circuit");
        return;
    }
    if (circ->state != CIRCUIT_STATE_OPEN) {
        log_warn(LD_BUG, "Tried to clear the isolation status of a non-open circuit");
        return;
    }
    circ->isolation_values_set = 0;
    circ->isolation_flags_mixed = 0;
    circ->associated_isolated_stream_global_id = 0;
    circ->client_proto_type = 0;
    circ->client_proto_socksver = 0;
    circ->dest_port = 0;
    mox_addr_make_unspec(&circ->client_addr);
    mox_free(circ->dest_address);
    circ->dest_address = nullptr;
    circ->session_group = -1;
    circ->nym_epoch = 0;
    // The wipes need the stored lengths, so those are zeroed only afterwards.
    wipe_and_free(&circ->socks_username, circ->socks_username_len, 0x11);
    wipe_and_free(&circ->socks_password, circ->socks_password_len, 0x05);
    circ->socks_username_len = 0;
    circ->socks_password_len = 0;
}

/* The relay a ".exit" name or controller choice picked must be this very relay. */
static bool is_chosen_exit(const entry_connection_t *conn, const node_t *exit)
{
    // Relays are compared by identity digest, not by name. A name that matches no known relay
    // makes every exit unsuitable.
    const node_t *chosen = node_get_by_nickname(conn->chosen_exit_name, 1);
    return chosen && mox_memeq(chosen->identity, exit->identity, DIGEST_LEN);
}

/* The policy question for a CONNECT: a literal is tested itself; for a host name only the
 * address families the port will accept matter. */
static int connect_policy_allows(const entry_connection_t *conn, const node_t *exit)
{
    const socks_request_t *req = conn->socks_request;
    mox_addr_t addr;
    const mox_addr_t *test = &addr;
    if (mox_addr_parse(&addr, req->address) < 0) {
        // A null address of the one permitted family stands in for the unknown destination. With
        // both families or neither permitted, test is null and names no family.
        if (conn->entry_cfg.ipv6_traffic && !conn->entry_cfg.ipv4_traffic)
            mox_addr_make_null(&addr, AF_INET6);
        else if (conn->entry_cfg.ipv4_traffic && !conn->entry_cfg.ipv6_traffic)
            mox_addr_make_null(&addr, AF_INET);
        else
            test = nullptr;
    }
    const addr_policy_result_t r = compare_mox_addr_to_node_policy(test, req->port, exit);
    if (r == ADDR_POLICY_REJECTED)
        return 0;
    // An explicitly chosen exit overrides a probable refusal, but not the definite one above.
    if (r == ADDR_POLICY_PROBABLY_REJECTED && !conn->chosen_exit_name)
        return 0;
    return 1;
}

int connection_ap_can_use_exit(const entry_connection_t *conn, const node_t *exit)
{
    mox_assert(conn);
    mox_assert(conn->socks_request);
    mox_assert(exit);
    if (conn->chosen_exit_name && !is_chosen_exit(conn, exit))
        return 0;
    // A directory stream ends at the relay itself, so neither exit policy nor ExcludeExitNodes is
    // asked; the chosen-exit check above still holds.
    if (conn->use_begindir)
        return 1;
    const socks_request_t *req = conn->socks_request;
    if (req->command == SOCKS_CMD_CONNECT) {
        if (!connect_policy_allows(conn, exit))
            return 0;
    } else if (req->command == SOCKS_CMD_RESOLVE || req->command == SOCKS_CMD_RESOLVE_PTR) {
        // A lookup has no port to test, so the only policy question is whether the exit refuses
        // everything.
        if (!conn->chosen_exit_name && node_exit_policy_rejects_all(exit))
            return 0;
    }
    if (routerset_contains_node(get_options()->ExcludeExitNodesUnion_, exit))
        return 0;
    return 1;
}
