/*
 * Builds and splits the bodies of the rendezvous relay messages, derives the keys of a joined
 * circuit and routes an incoming message to its handler. INTRODUCE plaintexts pass through a small
 * writer and reader that remember a failure, so their length checks can be made once at the end.
 * The parsers copy little and mostly hand out pointers into the caller's bytes, which must outlive
 * the result. Dispatch depends on the circuit's kind: relay circuits use a fixed table, while
 * origin circuits use the handlers installed beforehand through the one shared pointer.
 */
#include "or/rend/rend_msg.h"

#include <arpa/inet.h>
#include <cstring>

#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/wire_labels.h"
#include "ext/codec_rt.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/config.h"
#include "or/link/relay.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendmid.h"

/* ---- ESTABLISH_INTRO ---- */

int rend_msg_intro_handshake_digest(uint8_t *digest_out, const uint8_t *circ_nonce)
{
    char buf[DIGEST_LEN + REND_INTRO_HS_LABEL_LEN];
    memcpy(buf, circ_nonce, DIGEST_LEN);
    memcpy(buf + DIGEST_LEN, REND_INTRO_HS_LABEL, REND_INTRO_HS_LABEL_LEN);
    const int r = crypto_digest(reinterpret_cast<char *>(digest_out), buf, sizeof(buf));
    // The result is held in r so that the wipe happens on failure too.
    memwipe(buf, 0, sizeof(buf));
    return r < 0 ? -1 : 0;
}

ssize_t rend_msg_encode_establish_intro(uint8_t *out, size_t outlen, crypto_pk_t *intro_key,
                                        const uint8_t *circ_nonce)
{
    // Guards the subtraction below as well as the length field, since outlen - 2 would wrap for 0
    // or 1.
    if (outlen < 2)
        return -1;
    const int key_len = crypto_pk_asn1_encode(intro_key, reinterpret_cast<char *>(out) + 2,
                                              outlen - 2);
    if (key_len < 0 || key_len > UINT16_MAX)
        return -1;
    // KEY_LEN can only be filled in now, because the key was encoded straight into its place after
    // the two bytes left free for it.
    set_uint16(out, htons((uint16_t)key_len));
    size_t off = 2 + (size_t)key_len;
    if (!bytes_avail(outlen, off, DIGEST_LEN))
        return -1;
    if (rend_msg_intro_handshake_digest(out + off, circ_nonce) < 0)
        return -1;
    off += DIGEST_LEN;
    // A signature is as long as the key's modulus, so that much room is demanded before signing.
    const size_t sig_room = (size_t)crypto_pk_keysize(intro_key);
    if (!bytes_avail(outlen, off, sig_room))
        return -1;
    // The signature covers everything written so far: KEY_LEN, the key and the handshake digest.
    // Those bytes must therefore be final here, and later changes to them would invalidate it.
    const int sig_len = crypto_pk_private_sign_digest(
        intro_key, reinterpret_cast<char *>(out) + off, sig_room, reinterpret_cast<char *>(out),
        off);
    if (sig_len < 0)
        return -2;
    return (ssize_t)(off + (size_t)sig_len);
}

int rend_msg_parse_establish_intro(rend_msg_establish_intro_t *out, std::span<const uint8_t> body)
{
    memset(out, 0, sizeof(*out));
    if (body.size() < 2 + DIGEST_LEN)
        return -1;
    // KEY_LEN comes from the sender, so it is checked against the body before any pointer is
    // formed from it. With a 300-byte body and KEY_LEN 140, the digest starts at 142, signed_len
    // is 162 and sig_len is 138.
    const size_t key_len = wirepak_get_u16(body.data());
    if (!bytes_avail(body.size(), 2 + DIGEST_LEN, key_len))
        return -1;
    out->key = body.data() + 2;
    out->key_len = key_len;
    out->handshake_digest = out->key + key_len;
    out->signed_len = 2 + key_len + DIGEST_LEN;
    out->sig = body.data() + out->signed_len;
    // Whatever follows the digest counts as the signature. It cannot wrap, because the check above
    // proved that signed_len fits the body.
    out->sig_len = body.size() - out->signed_len;
    return 0;
}

/* ---- INTRODUCE plaintexts ---- */

namespace
{

/* A bounded writer and reader over one buffer; a step that does not fit fails the whole. */
struct wire_out {
    uint8_t *p;
    size_t len;
    size_t off = 0;
    // Once false it stays false: with len 10 and off 8, a put of 4 bytes fails, and a later put of
    // 1 is refused too although it would fit. Callers can thus chain steps and test ok once.
    bool ok = true;
    void put(const void *src, size_t n)
    {
        if (!ok || !bytes_avail(len, off, n)) {
            ok = false;
            return;
        }
        // An empty field may come with a null src, which memcpy must not be given even for zero
        // bytes.
        if (n)
            memcpy(p + off, src, n);
        off += n;
    }
    void u8(uint8_t v) { put(&v, 1); }
    void u16(uint16_t v)
    {
        const uint16_t n = htons(v);
        put(&n, 2);
    }
    void u32(uint32_t v)
    {
        const uint32_t n = htonl(v);
        put(&n, 4);
    }
};

// The reading twin of wire_out. After a failed step take returns null and the number readers
// return 0, which looks like a real zero, so ok must be tested before the values are relied on.
struct wire_in {
    std::span<const uint8_t> b;
    size_t off = 0;
    bool ok = true;
    const uint8_t *take(size_t n)
    {
        if (!ok || !bytes_avail(b.size(), off, n)) {
            ok = false;
            return nullptr;
        }
        const uint8_t *at = b.data() + off;
        off += n;
        return at;
    }
    uint8_t u8()
    {
        const uint8_t *at = take(1);
        return at ? *at : 0;
    }
    uint16_t u16()
    {
        const uint8_t *at = take(2);
        return at ? wirepak_get_u16(at) : 0;
    }
    uint32_t u32()
    {
        const uint8_t *at = take(4);
        uint32_t v = 0;
        // Copied rather than read through a cast pointer, since a field can start at an odd
        // offset.
        if (at)
            memcpy(&v, at, 4);
        return ntohl(v);
    }
};

/* The NUL-padded nickname field of versions 0 and 1. */
void put_nickname(wire_out &w, const char *nickname, size_t field_len)
{
    // The scan stops after field_len + 1 bytes, at most 43, which is the size of rp_nickname. A
    // name must leave room for its NUL: version 0 takes up to 19 characters, and version 1 takes
    // 41, just enough for "$" and 40 hex digits.
    const size_t n = strnlen(nickname, field_len + 1);
    if (n == 0 || n >= field_len) {
        w.ok = false;
        return;
    }
    // Sized for the larger field; version 0 sends only its first 20 bytes. Zeroing it supplies the
    // padding.
    uint8_t field[REND_MSG_V1_NICKNAME_LEN] = {0};
    memcpy(field, nickname, n);
    w.put(field, field_len);
}

bool get_nickname(wire_in &r, char *out, size_t field_len)
{
    const uint8_t *field = r.take(field_len);
    // The NUL must be found before strlcpy runs, because strlcpy reads its source up to a NUL and
    // would otherwise run past the field.
    if (!field || !memchr(field, 0, field_len) || field[0] == 0)
        return false;
    strlcpy(out, reinterpret_cast<const char *>(field), REND_MSG_V1_NICKNAME_LEN + 1);
    return true;
}

/* Address, port, identity, KLEN and onion key of versions 2 and 3. */
void put_rendezvous_point(wire_out &w, const rend_msg_introduce_t *in)
{
    // Without this test the cast below would shorten the length silently: 65537 would be written
    // as 1, followed by 65537 bytes.
    if (in->rp_onion_key_len > UINT16_MAX) {
        w.ok = false;
        return;
    }
    w.u32(in->rp_ipv4);
    w.u16(in->rp_port);
    w.put(in->rp_identity, DIGEST_LEN);
    w.u16((uint16_t)in->rp_onion_key_len);
    w.put(in->rp_onion_key, in->rp_onion_key_len);
}

void get_rendezvous_point(wire_in &r, rend_msg_introduce_t *out)
{
    out->rp_ipv4 = r.u32();
    out->rp_port = r.u16();
    if (const uint8_t *id = r.take(DIGEST_LEN))
        memcpy(out->rp_identity, id, DIGEST_LEN);
    // A length of 0 is accepted and gives an empty key. When the key is cut short, the length is
    // reset to 0 to agree with the null pointer.
    out->rp_onion_key_len = r.u16();
    out->rp_onion_key = r.take(out->rp_onion_key_len);
    if (!out->rp_onion_key)
        out->rp_onion_key_len = 0;
}

} // namespace

ssize_t rend_msg_encode_introduce_plaintext(uint8_t *out, size_t outlen,
                                            const rend_msg_introduce_t *in)
{
    // Steps that do not fit only mark w, so the cases need no checks of their own. A version 2
    // plaintext with a 140-byte onion key takes 1 + 168 + 148 = 317 bytes.
    wire_out w{out, outlen};
    switch (in->version) {
    case 0:
        put_nickname(w, in->rp_nickname, REND_MSG_V0_NICKNAME_LEN);
        /* A nickname that starts with a version byte would be read back as that version. */
        if (w.ok && (uint8_t)in->rp_nickname[0] <= 3)
            return -1;
        break;
    case 1:
        w.u8(1);
        put_nickname(w, in->rp_nickname, REND_MSG_V1_NICKNAME_LEN);
        break;
    case 2:
        w.u8(2);
        put_rendezvous_point(w, in);
        break;
    case 3:
        w.u8(3);
        w.u8(in->auth_type);
        // AUTH_LEN and the data are left out entirely for type 0, and the parser skips them by the
        // same test. With the 140-byte key, version 3 takes 322 bytes without authorization and
        // 340 with a 16-byte cookie.
        if (in->auth_type != 0) {
            if (in->auth_len > REND_MSG_AUTH_DATA_MAX)
                return -1;
            w.u16((uint16_t)in->auth_len);
            w.put(in->auth_data, in->auth_len);
        }
        w.u32(in->timestamp);
        put_rendezvous_point(w, in);
        break;
    default:
        return -1;
    }
    w.put(in->rend_cookie, REND_MSG_COOKIE_LEN);
    w.put(in->dh_public, REND_MSG_DH_LEN);
    return w.ok ? (ssize_t)w.off : -1;
}

int rend_msg_parse_introduce_plaintext(rend_msg_introduce_t *out,
                                       std::span<const uint8_t> plaintext)
{
    // Fields that the parsed version does not carry stay zero or null.
    memset(out, 0, sizeof(*out));
    if (plaintext.empty())
        return -1;
    wire_in r{plaintext};
    // Version 0 has no version byte, so its first byte is already the nickname and is left unread,
    // unlike in the other cases. A first byte of 0 also selects version 0, then fails as an empty
    // nickname.
    out->version = plaintext[0] > 3 ? 0 : plaintext[0];
    switch (out->version) {
    case 0:
        if (!get_nickname(r, out->rp_nickname, REND_MSG_V0_NICKNAME_LEN))
            return -1;
        break;
    case 1:
        (void)r.u8();
        if (!get_nickname(r, out->rp_nickname, REND_MSG_V1_NICKNAME_LEN))
            return -1;
        break;
    case 2:
        (void)r.u8();
        get_rendezvous_point(r, out);
        break;
    default: /* 3 */
        (void)r.u8();
        out->auth_type = r.u8();
        if (out->auth_type != 0) {
            out->auth_len = r.u16();
            // Checked before take, so that an overlong length is refused even when the bytes are
            // there.
            if (out->auth_len > REND_MSG_AUTH_DATA_MAX)
                return -1;
            out->auth_data = r.take(out->auth_len);
        }
        out->timestamp = r.u32();
        get_rendezvous_point(r, out);
        break;
    }
    // ok is tested first because the fields above may be placeholders from a failed read. The tail
    // must be exactly 148 bytes, so trailing bytes are refused as well as missing ones.
    if (!r.ok || plaintext.size() - r.off != REND_MSG_INTRO_TAIL_LEN)
        return -1;
    memcpy(out->rend_cookie, plaintext.data() + r.off, REND_MSG_COOKIE_LEN);
    memcpy(out->dh_public, plaintext.data() + r.off + REND_MSG_COOKIE_LEN, REND_MSG_DH_LEN);
    return 0;
}

/* ---- INTRODUCE1 ---- */

ssize_t rend_msg_encode_introduce1(uint8_t *out, size_t outlen, crypto_pk_t *intro_key,
                                   std::span<const uint8_t> plaintext)
{
    if (outlen < DIGEST_LEN || plaintext.size() > outlen - DIGEST_LEN - PK_HYBRID_OVERHEAD)
        return -1;
    // Repeats the test as a sum, because the subtraction above wraps when outlen is at least
    // DIGEST_LEN but below DIGEST_LEN + PK_HYBRID_OVERHEAD. With outlen 20 it yields a huge limit,
    // and this line returns -1.
    if (outlen - DIGEST_LEN < PK_HYBRID_OVERHEAD + plaintext.size())
        return -1;
    if (crypto_pk_get_digest(intro_key, reinterpret_cast<char *>(out)) < 0)
        return -1;
    const int n = crypto_pk_public_hybrid_encrypt(
        intro_key, reinterpret_cast<char *>(out) + DIGEST_LEN, outlen - DIGEST_LEN,
        reinterpret_cast<const char *>(plaintext.data()), plaintext.size(), PK_OAEP_PADDING, 0);
    return n < 0 ? -1 : (ssize_t)(DIGEST_LEN + (size_t)n);
}

ssize_t rend_msg_decrypt_introduce(uint8_t *out, size_t outlen, crypto_pk_t *intro_key,
                                   std::span<const uint8_t> body)
{
    // Also keeps body.size() - DIGEST_LEN from wrapping; at least 210 bytes are left to decrypt.
    if (body.size() < REND_MSG_INTRODUCE2_MIN_LEN)
        return -1;
    const int n = crypto_pk_private_hybrid_decrypt(
        intro_key, reinterpret_cast<char *>(out), outlen,
        reinterpret_cast<const char *>(body.data()) + DIGEST_LEN, body.size() - DIGEST_LEN,
        PK_OAEP_PADDING, 1);
    return n < 0 ? -1 : (ssize_t)n;
}

/* ---- RENDEZVOUS1 and RENDEZVOUS2 ---- */

void rend_msg_encode_rendezvous1(uint8_t *out, const uint8_t *rend_cookie, const uint8_t *dh_public,
                                 const uint8_t *key_hash)
{
    // The parts land at offsets 0, 20 and 148. No length is passed, so out must have room for all
    // 168 bytes.
    memcpy(out, rend_cookie, REND_MSG_COOKIE_LEN);
    memcpy(out + REND_MSG_COOKIE_LEN, dh_public, REND_MSG_DH_LEN);
    memcpy(out + REND_MSG_COOKIE_LEN + REND_MSG_DH_LEN, key_hash, DIGEST_LEN);
}

std::span<const uint8_t> rend_msg_rendezvous2_from_rendezvous1(std::span<const uint8_t> body)
{
    if (body.size() != REND_MSG_RENDEZVOUS1_LEN)
        return {};
    // Dropping the 20-byte cookie from 168 bytes leaves the 148 that rend_msg_parse_rendezvous2
    // insists on.
    return body.subspan(REND_MSG_COOKIE_LEN);
}

int rend_msg_parse_rendezvous2(std::span<const uint8_t> body, const uint8_t **dh_public,
                               const uint8_t **key_hash)
{
    *dh_public = *key_hash = nullptr;
    if (body.size() != REND_MSG_RENDEZVOUS2_LEN)
        return -1;
    *dh_public = body.data();
    *key_hash = body.data() + REND_MSG_DH_LEN;
    return 0;
}

int rend_msg_derive_joined_keys(int severity, crypto_dh_t *dh, const uint8_t *peer_public,
                                uint8_t *key_hash_out, uint8_t *keys_out)
{
    char material[REND_MSG_JOINED_KEY_LEN];
    const ssize_t n =
        crypto_dh_compute_secret(severity, dh, reinterpret_cast<const char *>(peer_public),
                                 REND_MSG_DH_LEN, material, sizeof(material));
    // Anything but the full 92 bytes counts as failure, and both outputs are then left untouched.
    if (n != (ssize_t)sizeof(material)) {
        memwipe(material, 0, sizeof(material));
        return -1;
    }
    memcpy(key_hash_out, material, DIGEST_LEN);
    memcpy(keys_out, material + DIGEST_LEN, REND_MSG_JOINED_KEY_LEN - DIGEST_LEN);
    memwipe(material, 0, sizeof(material));
    return 0;
}

/* ---- Dispatch ---- */

static const rend_msg_origin_handlers_t *origin_handlers = nullptr;

void rend_msg_set_origin_handlers(const rend_msg_origin_handlers_t *handlers)
{
    // Only the pointer is kept, so a new call replaces all five handlers at once.
    origin_handlers = handlers;
}

/* The relay side's handler of command, or null when a relay circuit takes no such message. */
static int (*relay_handler(int command))(or_circuit_t *, const uint8_t *, size_t)
{
    switch (command) {
    case RELAY_COMMAND_ESTABLISH_INTRO:
        return rend_mid_establish_intro;
    case RELAY_COMMAND_ESTABLISH_RENDEZVOUS:
        return rend_mid_establish_rendezvous;
    case RELAY_COMMAND_INTRODUCE1:
        return rend_mid_introduce;
    case RELAY_COMMAND_RENDEZVOUS1:
        return rend_mid_rendezvous;
    // Messages meant for a circuit's origin, such as INTRODUCE2, end here when they reach a relay
    // circuit.
    default:
        return nullptr;
    }
}

/* The installed client or service handler of command, or null. */
static rend_msg_origin_handler_fn_t origin_handler(int command)
{
    if (!origin_handlers)
        return nullptr;
    switch (command) {
    case RELAY_COMMAND_INTRODUCE2:
        return origin_handlers->service_receive_introduction;
    case RELAY_COMMAND_RENDEZVOUS2:
        return origin_handlers->client_receive_rendezvous;
    case RELAY_COMMAND_INTRO_ESTABLISHED:
        return origin_handlers->service_intro_established;
    case RELAY_COMMAND_RENDEZVOUS_ESTABLISHED:
        return origin_handlers->client_rendezvous_acked;
    case RELAY_COMMAND_INTRODUCE_ACK:
        return origin_handlers->client_introduction_acked;
    default:
        return nullptr;
    }
}

void rend_process_relay_cell(circuit_t *circ, const crypt_path_t *layer_hint, int command,
                             size_t length, const uint8_t *payload)
{
    // Stands until a handler replaces it, so a missing handler and a wrong hop both reach the log
    // line at the end.
    int r = -2;
    if (!CIRCUIT_IS_ORIGIN(circ)) {
        if (auto *handler = relay_handler(command))
            r = handler(TO_OR_CIRCUIT(circ), payload, length);
    } else {
        origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
        // The hop list is circular, so cpath->prev is the last hop. A message from an earlier hop
        // is never handed on, whatever its command.
        if (!layer_hint || !origin->cpath || layer_hint != origin->cpath->prev)
            log_fn(protocol_warn_severity(), LD_PROTOCOL,
                   "Relay cell (rend purpose %d) from wrong hop on origin circ", circ->purpose);
        else if (auto handler = origin_handler(command))
            r = handler(origin, payload, length);
    }
    if (r == -2)
        log_info(LD_PROTOCOL, "Dropping cell (type %d) for wrong circuit type.", command);
}
