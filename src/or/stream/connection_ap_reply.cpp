/*
 * Turns the outcome of a client request into the answer its origin understands: SOCKS 4 or 5
 * bytes, a DNS-port reply or a controller event. A connect result goes straight to
 * connection_ap_handshake_socks_reply, which derives the status from the end reason. A resolve
 * result first goes into the address map and is then either handed to answer_dns_request or built
 * into bytes that pass through the same reply function. The has_finished flag of the SOCKS request
 * joins these paths: the first answer sets it, and a later one is logged and dropped.
 */
#define CONNECTION_AP_REPLY_PRIVATE
#include "or/stream/connection_ap_reply.h"

#include <cinttypes>
#include <cstring>

#include "common/address.h"
#include "common/log.h"
#include "common/util_string.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/control/control_events.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/addressmap.h"
#include "or/stream/dnsserv.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"

/* The SOCKS 4 status bytes. */
static constexpr uint8_t SOCKS4_GRANTED = 90;
static constexpr uint8_t SOCKS4_REJECTED = 91;
/* SOCKS 5 address types. */
static constexpr uint8_t SOCKS5_ATYPE_IPV4 = 1;
static constexpr uint8_t SOCKS5_ATYPE_HOSTNAME = 3;
static constexpr uint8_t SOCKS5_ATYPE_IPV6 = 4;
/* Host-name answers must fit a SOCKS 5 length byte. */
static constexpr size_t MAX_HOSTNAME_ANSWER_LEN = 255;

static bool is_resolve_command(uint8_t command)
{
    return command == SOCKS_CMD_RESOLVE || command == SOCKS_CMD_RESOLVE_PTR;
}

/* Whether the end reason shows that the exit was reached and answered: the circuit worked even
 * though the stream did not. */
static bool reason_shows_exit_answered(int endreason)
{
    // The mask removes flag bits, so a reason that carries flags still matches its plain value.
    switch (endreason & END_STREAM_REASON_MASK) {
    case END_STREAM_REASON_RESOLVEFAILED:
    case END_STREAM_REASON_CONNECTREFUSED:
    case END_STREAM_REASON_NOROUTE:
    case END_STREAM_REASON_RESOURCELIMIT:
    case END_STREAM_REASON_CONNRESET:
        return true;
    // Other reasons do not prove that the exit was reached, so path bias is not told of a success.
    default:
        return false;
    }
}

// Type and length must both fit, because callers copy exactly 4 bytes on the strength of this
// test. An IPv4 type with 16 bytes counts as no answer.
static bool is_ipv4_answer(int type, size_t len)
{
    return type == RESOLVED_TYPE_IPV4 && len == 4;
}
static bool is_ipv6_answer(int type, size_t len)
{
    return type == RESOLVED_TYPE_IPV6 && len == 16;
}
// A length of 0 passes, so callers that copy the name have to cope with an empty one. The upper
// bound is what lets the length go into one byte and the name into a 256-byte buffer.
static bool is_hostname_answer(int type, size_t len)
{
    return type == RESOLVED_TYPE_HOSTNAME && len <= MAX_HOSTNAME_ANSWER_LEN;
}

/* Counts the stream's circuit as having carried a stream that reached its exit. */
static void note_path_use(entry_connection_t *conn, int endreason)
{
    circuit_t *circ = ENTRY_TO_EDGE_CONN(conn)->on_circuit;
    // Only circuits built by this client have path-bias counts, and the cast to an origin circuit
    // is valid for those alone.
    if (circ && CIRCUIT_IS_ORIGIN(circ)) {
        pathbias_mark_use_success(TO_ORIGIN_CIRCUIT(circ));
    } else if ((endreason & END_STREAM_REASON_MASK) != END_STREAM_REASON_RESOLVEFAILED) {
        // A failed resolve is left out of the message because it can be reported for a stream that
        // had no circuit, as when an unattached stream is closed.
        log_info(LD_BUG, "No origin circuit for successful SOCKS stream %" PRIu64 ". Reason: %d",
                 ENTRY_TO_CONN(conn)->global_identifier, endreason);
    }
}

void connection_ap_handshake_socks_reply(entry_connection_t *conn, const char *reply,
                                         size_t replylen, int endreason)
{
    socks_request_t *req = conn->socks_request;
    mox_assert(req);
    /* A second answer must not tell controllers or path bias a second story either: the first
     * answer stands. */
    if (req->has_finished) {
        log_warn(LD_BUG, "(Harmless.) duplicate calls to connection_ap_handshake_socks_reply.");
        return;
    }
    const uint8_t status = stream_end_reason_to_socks5_response(endreason);
    // Resolve requests get no stream status event from here; their result is reported by other
    // means.
    if (!is_resolve_command(req->command))
        (void)control_event_stream_status(
            conn, status == SOCKS5_SUCCEEDED ? STREAM_EVENT_SUCCEEDED : STREAM_EVENT_FAILED,
            endreason);
    if (status == SOCKS5_SUCCEEDED || reason_shows_exit_answered(endreason))
        note_path_use(conn, endreason);

    connection_t *base = ENTRY_TO_CONN(conn);
    // Bytes from the caller go out unchanged, and the status above then serves just the event and
    // path bias. With a length of 0 the reply is built here, and a version other than 4 or 5 gets
    // no bytes.
    if (replylen > 0) {
        connection_write_to_buf(reply, replylen, base);
    } else if (req->socks_version == 4) {
        // SOCKS 4 failures share one code, whatever the end reason was. The remaining six bytes,
        // port and address, stay zero.
        const char buf[8] = {0, (char)(status == SOCKS5_SUCCEEDED ? SOCKS4_GRANTED
                                                                  : SOCKS4_REJECTED)};
        connection_write_to_buf(buf, sizeof(buf), base);
    } else if (req->socks_version == 5) {
        /* Version, status, reserved, then a zero address of the application's family and a zero
         * port. */
        char buf[22] = {5, (char)status, 0};
        // The length follows from the family: 4 header bytes, the address and 2 port bytes make
        // 4+4+2 = 10 for IPv4 and 4+16+2 = 22 for IPv6. Any family other than AF_INET takes the
        // longer form.
        if (mox_addr_family(&base->addr) == AF_INET) {
            buf[3] = SOCKS5_ATYPE_IPV4;
            connection_write_to_buf(buf, 10, base);
        } else {
            buf[3] = SOCKS5_ATYPE_IPV6;
            connection_write_to_buf(buf, 22, base);
        }
    }
    // Set even when no bytes were written, so a stream without a SOCKS version also counts as
    // answered.
    req->has_finished = 1;
}

// Writes the reply into out, which must hold SOCKS_RESOLVED_REPLY_MAX bytes, and returns how many
// of them to send. The result is 0 for a version other than 4 or 5.
size_t connection_ap_build_resolved_reply(uint8_t socks_version, int answer_type,
                                          size_t answer_len, const uint8_t *answer, uint8_t *out)
{
    // The branches below rely on this: they leave the reserved byte, the port and a successful
    // SOCKS 5 status as zero.
    memset(out, 0, SOCKS_RESOLVED_REPLY_MAX);
    if (socks_version == 4) {
        // A SOCKS 4 reply has room for an IPv4 address only, so an IPv6 or host-name answer is
        // reported as rejected.
        if (is_ipv4_answer(answer_type, answer_len)) {
            out[1] = SOCKS4_GRANTED;
            memcpy(out + 4, answer, 4);
        } else {
            out[1] = SOCKS4_REJECTED;
        }
        return 8;
    }
    if (socks_version != 5)
        return 0;
    out[0] = 5;
    if (is_ipv4_answer(answer_type, answer_len)) {
        out[3] = SOCKS5_ATYPE_IPV4;
        memcpy(out + 4, answer, 4);
        return 10;
    }
    if (is_ipv6_answer(answer_type, answer_len)) {
        out[3] = SOCKS5_ATYPE_IPV6;
        memcpy(out + 4, answer, 16);
        return 22;
    }
    if (is_hostname_answer(answer_type, answer_len)) {
        out[3] = SOCKS5_ATYPE_HOSTNAME;
        // For an 11-character name, byte 4 holds 11, bytes 5 to 15 the name and bytes 16 and 17
        // the zero port: 18 bytes, which is 11+7.
        out[4] = (uint8_t)answer_len;
        // An empty answer may come with a null pointer, which memcpy must not be given even for 0
        // bytes.
        if (answer_len)
            memcpy(out + 5, answer, answer_len);
        return answer_len + 7;
    }
    // Reached by error types and also by an address type whose length does not fit.
    out[1] = SOCKS5_HOST_UNREACHABLE;
    return 10;
}

// Writes the answer as text into out, which must hold 256 bytes: a name of 255 characters and its
// terminator fill it. Returns 1 when the text is the error marker, otherwise 0.
int connection_ap_controller_answer_text(int answer_type, size_t answer_len,
                                         const uint8_t *answer, char *out)
{
    // Accepts longer data than the SOCKS replies do, but reads just the first 4 bytes. They are
    // already in the network order that s_addr wants.
    if (answer_type == RESOLVED_TYPE_IPV4 && answer_len >= 4) {
        struct in_addr in;
        memcpy(&in.s_addr, answer, 4);
        (void)mox_inet_ntoa(&in, out, 256);
        return 0;
    }
    /* An IPv6 answer is as good an answer as an IPv4 one: the controller gets its text. */
    if (answer_type == RESOLVED_TYPE_IPV6 && answer_len >= 16) {
        (void)mox_inet_ntop(AF_INET6, answer, out, 256);
        return 0;
    }
    // A name with a zero byte inside is refused, since a reader of C strings would see it cut
    // short: "a", zero, "b" would be reported as "a".
    if (is_hostname_answer(answer_type, answer_len) &&
        (answer_len == 0 || !memchr(answer, '\0', answer_len))) {
        if (answer_len)
            memcpy(out, answer, answer_len);
        out[answer_len] = '\0';
        return 0;
    }
    strlcpy(out, "<error>", 256);
    return 1;
}

/* Keeps a resolve answer in the address map for later requests for the same name. */
static void cache_resolved_answer(entry_connection_t *conn, int answer_type, size_t answer_len,
                                  const uint8_t *answer, int ttl)
{
    socks_request_t *req = conn->socks_request;
    mox_addr_t a;
    if (is_ipv4_answer(answer_type, answer_len)) {
        uint32_t n;
        memcpy(&n, answer, 4);
        if (!n)
            return;
        mox_addr_from_ipv4n(&a, n);
        client_dns_set_addressmap(conn, req->address, &a, conn->chosen_exit_name, ttl);
    } else if (is_ipv6_answer(answer_type, answer_len)) {
        if (mox_mem_is_zero(reinterpret_cast<const char *>(answer), 16))
            return;
        mox_addr_from_ipv6_bytes(&a, answer);
        client_dns_set_addressmap(conn, req->address, &a, conn->chosen_exit_name, ttl);
    } else if (is_hostname_answer(answer_type, answer_len)) {
        char name[MAX_HOSTNAME_ANSWER_LEN + 1];
        memcpy(name, answer, answer_len);
        name[answer_len] = '\0';
        // A host name answers a reverse lookup, so the mapping runs from the requested address to
        // the name.
        client_dns_set_reverse_addressmap(conn, req->address, name, conn->chosen_exit_name, ttl);
    }
}

/* Answers a resolve that came from the DNS port or from a controller rather than SOCKS. */
static void answer_dns_request(entry_connection_t *conn, int answer_type, size_t answer_len,
                               const uint8_t *answer, int ttl)
{
    socks_request_t *req = conn->socks_request;
    /* A DNS-port request is answered (and freed) by its answer: a second one would reach a
     * request that is gone. */
    if (req->has_finished) {
        log_warn(LD_BUG, "(Harmless.) duplicate calls to connection_ap_handshake_socks_reply.");
        return;
    }
    // Tells the two origins apart: a DNS-port request has a server request to answer, a
    // controller's RESOLVE has none.
    if (conn->dns_server_request) {
        dnsserv_resolved(conn, answer_type, answer_len, answer, ttl);
    } else {
        /* A controller's RESOLVE hears its answer as an address mapping. */
        char text[256];
        // The returned flag matters because the error marker is itself text; it adds "error=yes"
        // to the event. The expiry is now plus the TTL, so 60 means one minute ahead and -1 a
        // moment already past.
        const int is_error =
            connection_ap_controller_answer_text(answer_type, answer_len, answer, text);
        (void)control_event_address_mapped(req->address, text, time(nullptr) + ttl,
                                           is_error ? "error=yes" : nullptr, 0);
    }
    // This path does not go through connection_ap_handshake_socks_reply, so it has to set the flag
    // itself.
    req->has_finished = 1;
}

void connection_ap_handshake_socks_resolved(entry_connection_t *conn, int answer_type,
                                            size_t answer_len, const uint8_t *answer, int ttl)
{
    // A negative TTL means "do not remember", which is how failures are passed in. Caching comes
    // before the choice of recipient, so DNS, controller and SOCKS requests all feed the map.
    if (ttl >= 0)
        cache_resolved_answer(conn, answer_type, answer_len, answer, ttl);
    if (ENTRY_TO_EDGE_CONN(conn)->is_dns_request) {
        answer_dns_request(conn, answer_type, answer_len, answer, ttl);
        return;
    }
    uint8_t buf[SOCKS_RESOLVED_REPLY_MAX];
    const size_t len = connection_ap_build_resolved_reply(conn->socks_request->socks_version,
                                                          answer_type, answer_len, answer, buf);
    // Happens for a version other than 4 or 5. The request is not marked as finished here;
    // answer_unattached does that itself after this call.
    if (!len)
        return;
    // An address or a name means that the lookup worked, so no failure is reported. Any other type
    // becomes RESOLVEFAILED, which still counts as proof that the exit answered if the stream has
    // a circuit.
    const bool is_answer = answer_type == RESOLVED_TYPE_HOSTNAME ||
                           answer_type == RESOLVED_TYPE_IPV4 || answer_type == RESOLVED_TYPE_IPV6;
    connection_ap_handshake_socks_reply(conn, reinterpret_cast<const char *>(buf), len,
                                        is_answer ? 0 : END_STREAM_REASON_RESOLVEFAILED);
}

void connection_ap_handshake_socks_resolved_addr(entry_connection_t *conn,
                                                 const mox_addr_t *answer, int ttl)
{
    switch (mox_addr_family(answer)) {
    case AF_INET: {
        const uint32_t n = mox_addr_to_ipv4n(answer);
        connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_IPV4, 4,
                                               reinterpret_cast<const uint8_t *>(&n), ttl);
        return;
    }
    case AF_INET6:
        connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_IPV6, 16,
                                               mox_addr_to_in6_addr8(answer), ttl);
        return;
    default:
        log_warn(LD_BUG, "Got called with address of unexpected family %d",
                 (int)mox_addr_family(answer));
        // The request is still answered, as an error, so that the application does not wait for a
        // reply. The TTL of -1 keeps it out of the address map.
        connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0, nullptr, -1);
        return;
    }
}
