/*
 * Answers an INTRODUCE2 message that reaches a service over one of its introduction circuits. The
 * message passes through fixed stages on one rend_intro_cell_t: it is split into key digest and
 * ciphertext, decrypted, parsed by version and checked once more, each stage needing what the one
 * before filled in. The receiving method runs these stages behind a replay cache, then finds the
 * rendezvous point, tests for a repeated handshake, checks client authorization, completes the
 * Diffie-Hellman exchange and launches the circuit. Stages hand back errors as text, which the
 * receiver logs and frees. Look-ups and the launch go through a table of functions that tests can
 * replace.
 */
#include "or/rend/rendservice_intro.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/nickname.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerset.h"
#include "or/history/predict_ports.h"
#include "or/history/rephist.h"
#include "or/rend/rend_msg.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice.h"
#include "or/rend/rendservice_ip.h"
#include "or/rend/replaycache.h"

/* ---- The look-ups a service answers through ---- */

static const rend_service_answer_ops_t real_answer_ops = {
    rend_service_get_by_pk_digest,
    find_intro_point,
    circuit_launch_by_extend_info,
};
static const rend_service_answer_ops_t *answer_ops = &real_answer_ops;

const rend_service_answer_ops_t *rend_service_answer_ops(void)
{
    return answer_ops;
}

// The table is borrowed, so it must live until another one is set; null brings the real functions
// back. Each of its three entries has to be filled, since they are called without a test.
void rend_service_set_answer_ops_for_testing(const rend_service_answer_ops_t *ops)
{
    answer_ops = ops ? ops : &real_answer_ops;
}

/* ---- Parsing and decryption ---- */

/* The smallest version 2 part: version, IPv4 address, port, identity and key length. */
constexpr size_t INTRO_V2_FIXED_LEN = 1 + 4 + 2 + DIGEST_LEN + 2;
/* The onion key size a rendezvous point must have. */
constexpr int INTRO_RP_ONION_KEY_BITS = 1024;

static void set_err(char **err_msg_out, const char *fmt, ...) MOX_CHECK_PRINTF(2, 3);
// Frees the text already in the slot, so the slot must hold null or a heap string, never an unset
// pointer. The stage methods clear it on entry for that reason. Texts are cut at 255 characters.
static void set_err(char **err_msg_out, const char *fmt, ...)
{
    if (!err_msg_out)
        return;
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // Freed only after formatting, so that an argument may still point into the old text.
    mox_free(*err_msg_out);
    *err_msg_out = mox_strdup(buf);
}

rend_intro_cell_t *rend_service_begin_parse_intro(const uint8_t *request, size_t request_len,
                                                  uint8_t type, char **err_msg_out)
{
    if (err_msg_out)
        *err_msg_out = nullptr;
    if (!request || request_len == 0 || (type != 1 && type != 2)) {
        set_err(err_msg_out, "unknown INTRODUCE%d error", (int)type);
        return nullptr;
    }
    // The minimum must stay at or above DIGEST_LEN, or the subtraction below would wrap round.
    if (request_len < REND_MSG_INTRODUCE2_MIN_LEN) {
        set_err(err_msg_out, "got a truncated INTRODUCE%d cell", (int)type);
        return nullptr;
    }
    // The zeroed record has version 0 and null pointers, so rend_service_free_intro can take it
    // after any stage.
    auto *intro = static_cast<rend_intro_cell_t *>(mox_malloc_zero(sizeof(rend_intro_cell_t)));
    intro->type = type;
    // The request is the 20-byte digest of the service key followed by the ciphertext: 300 bytes
    // give 280 bytes of ciphertext. Both are copied, so the record does not depend on the caller's
    // buffer.
    memcpy(intro->pk, request, DIGEST_LEN);
    intro->ciphertext_len = request_len - DIGEST_LEN;
    intro->ciphertext =
        static_cast<uint8_t *>(mox_memdup(request + DIGEST_LEN, intro->ciphertext_len));
    return intro;
}

// Each cause of failure has its own negative code, from -2 to -6; the receiver looks only at the
// sign. Success replaces the plaintext and leaves version and the parsed fields to the next stage.
int rend_service_decrypt_intro(rend_intro_cell_t *intro, crypto_pk_t *key, char **err_msg_out)
{
    if (err_msg_out)
        *err_msg_out = nullptr;
    if (!intro || !key) {
        set_err(err_msg_out, "rend_service_decrypt_intro() called with bad parameters");
        return -2;
    }
    if (!intro->ciphertext || intro->ciphertext_len == 0) {
        set_err(err_msg_out, "rend_intro_cell_t was missing ciphertext for INTRODUCE%d cell",
                (int)intro->type);
        return -3;
    }
    char digest[DIGEST_LEN];
    // The message names the key it was encrypted to. The digest buffer is read only if
    // crypto_pk_get_digest succeeded, hence the order of the two tests.
    if (crypto_pk_get_digest(key, digest) < 0 || !mox_memeq(intro->pk, digest, DIGEST_LEN)) {
        char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
        // Built from the digest in the message and not from key, so the error text shows which
        // service the client meant.
        base32_encode(service_id, sizeof(service_id), reinterpret_cast<const char *>(intro->pk),
                      REND_SERVICE_ID_LEN);
        set_err(err_msg_out, "got an INTRODUCE%d cell for the wrong service (%s)",
                (int)intro->type, escaped(service_id));
        return -4;
    }
    // The RSA-encrypted part fills one whole key length, 128 bytes for a 1024-bit key, so anything
    // shorter cannot be decrypted.
    if (intro->ciphertext_len < crypto_pk_keysize(key)) {
        set_err(err_msg_out, "got an INTRODUCE%d cell with a truncated PK-encrypted part",
                (int)intro->type);
        return -5;
    }
    note_crypto_pk_op(REND_SERVER);
    uint8_t buf[RELAY_PAYLOAD_SIZE];
    const int n = crypto_pk_private_hybrid_decrypt(
        key, reinterpret_cast<char *>(buf), sizeof(buf),
        reinterpret_cast<const char *>(intro->ciphertext), intro->ciphertext_len,
        PK_OAEP_PADDING, 1);
    if (n < 0) {
        memwipe(buf, 0, sizeof(buf));
        set_err(err_msg_out, "couldn't decrypt INTRODUCE%d cell", (int)intro->type);
        return -6;
    }
    // Decrypting the same record again replaces the earlier plaintext, which is wiped before its
    // memory goes back.
    if (intro->plaintext) {
        memwipe(intro->plaintext, 0, intro->plaintext_len);
        mox_free(intro->plaintext);
    }
    intro->plaintext_len = (size_t)n;
    intro->plaintext = static_cast<uint8_t *>(mox_memdup(buf, (size_t)n));
    // The heap copy in the record is now the only one this method leaves; rend_service_free_intro
    // wipes that.
    memwipe(buf, 0, sizeof(buf));
    return 0;
}

/* Versions 0 and 1: the rendezvous point's nickname (or, in version 1, hex digest). */
static ssize_t rend_service_parse_intro_for_v0_or_v1(rend_intro_cell_t *intro, const uint8_t *buf,
                                                     size_t plaintext_len, char **err_msg_out)
{
    // Version 1 has a version byte before the field and version 0 starts with the field itself, so
    // the field begins at byte 1 or at byte 0.
    const bool v1 = intro->version == 1;
    const size_t offset = v1 ? 1 : 0;
    const size_t field = v1 ? REND_MSG_V1_NICKNAME_LEN : REND_MSG_V0_NICKNAME_LEN;
    const size_t needed = offset + field;
    if (plaintext_len < needed) {
        set_err(err_msg_out,
                "short plaintext of encrypted part in v1 INTRODUCE%d cell (%lu bytes, needed %lu)",
                (int)intro->type, (unsigned long)plaintext_len, (unsigned long)needed);
        return -1;
    }
    // The field must hold its own terminator: strlcpy reads its source up to the first zero byte
    // and would otherwise run past the field.
    if (!memchr(buf + offset, 0, field)) {
        set_err(err_msg_out, "couldn't find a nul-padded nickname in INTRODUCE%d cell",
                (int)intro->type);
        return -1;
    }
    strlcpy(intro->u.v0_v1.rp, reinterpret_cast<const char *>(buf + offset),
            sizeof(intro->u.v0_v1.rp));
    const char *rp = intro->u.v0_v1.rp;
    // Only version 1 may name the relay by hex digest; version 0 must give a plain nickname.
    if (!(v1 ? is_legal_nickname_or_hexdigest(rp) : is_legal_nickname(rp))) {
        set_err(err_msg_out, "bad nickname in INTRODUCE%d cell", (int)intro->type);
        return -1;
    }
    // The whole padded field counts as used, however short the name, because the common tail
    // starts right after it.
    return (ssize_t)needed;
}

/* The rendezvous point of versions 2 and 3, read from buf (whose first byte stands for the
 * version) into *ei_out. Its length, or -1. */
static ssize_t parse_intro_rendezvous_point(rend_intro_cell_t *intro, const uint8_t *buf,
                                            size_t len, extend_info_t **ei_out,
                                            char **err_msg_out)
{
    const int version = intro->version;
    const int type = intro->type;
    // Makes sure that all fixed fields are there before any is read, and that the subtraction in
    // the key length test cannot wrap.
    if (len < INTRO_V2_FIXED_LEN) {
        set_err(err_msg_out,
                "truncated plaintext of encrypted parted of version %d INTRODUCE%d cell",
                version, type);
        return -1;
    }
    // The fixed part is 1 + 4 + 2 + 20 + 2 = 29 bytes: address at 1, port at 5, identity at 7, key
    // length at 27, and the key itself from 29. Numbers are in network byte order.
    const uint32_t ipv4 = ntohl(get_uint32(buf + 1));
    const uint16_t port = ntohs(get_uint16(buf + 5));
    const char *identity = reinterpret_cast<const char *>(buf + 7);
    const size_t key_len = ntohs(get_uint16(buf + 7 + DIGEST_LEN));
    // key_len is the sender's claim and is held against what is really left: with len 200 and
    // key_len 140, 171 bytes remain, so the key fits and the method returns 169.
    if (len - INTRO_V2_FIXED_LEN < key_len) {
        set_err(err_msg_out,
                "truncated plaintext of encrypted parted of version %d INTRODUCE%d cell",
                version, type);
        return -1;
    }
    crypto_pk_t *key =
        crypto_pk_asn1_decode(reinterpret_cast<const char *>(buf + INTRO_V2_FIXED_LEN), key_len);
    if (!key) {
        set_err(err_msg_out, "error decoding onion key in version %d INTRODUCE%d cell", version,
                type);
        return -1;
    }
    if (crypto_pk_num_bits(key) != INTRO_RP_ONION_KEY_BITS) {
        crypto_pk_free(key);
        set_err(err_msg_out, "invalid onion key size in version %d INTRODUCE%d cell", version,
                type);
        return -1;
    }
    // Room for '$', 40 hex digits and the terminating zero. The sender gives no nickname in these
    // versions, so the identity digest in hex serves as one.
    char nickname[HEX_DIGEST_LEN + 2];
    nickname[0] = '$';
    base16_encode(nickname + 1, sizeof(nickname) - 1, identity, DIGEST_LEN);
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, ipv4);
    // A new record holds null here; a rendezvous point left by an earlier parse is released before
    // it is replaced.
    extend_info_free(*ei_out);
    *ei_out = extend_info_new(nickname, identity, key, nullptr, &addr, port);
    crypto_pk_free(key);
    return (ssize_t)(INTRO_V2_FIXED_LEN + key_len);
}

// buf starts at the version byte, just as the shared parser expects, so it is passed on without an
// offset.
static ssize_t rend_service_parse_intro_for_v2(rend_intro_cell_t *intro, const uint8_t *buf,
                                               size_t plaintext_len, char **err_msg_out)
{
    return parse_intro_rendezvous_point(intro, buf, plaintext_len, &intro->u.v2.extend_info,
                                        err_msg_out);
}

/* Version 3: authorization, a timestamp, then the version 2 fields. */
static ssize_t rend_service_parse_intro_for_v3(rend_intro_cell_t *intro, const uint8_t *buf,
                                               size_t plaintext_len, char **err_msg_out)
{
    auto truncated = [&] {
        set_err(err_msg_out,
                "truncated plaintext of encrypted parted of version %d INTRODUCE%d cell",
                (int)intro->version, (int)intro->type);
        return (ssize_t)-1;
    };
    // Four bytes cover version, authorization type and the two-byte length, so the reads below
    // stay inside the plaintext.
    if (plaintext_len < 4)
        return truncated();
    auto &v3 = intro->u.v3;
    v3.auth_type = buf[1];
    size_t auth_part;
    if (v3.auth_type == REND_NO_AUTH) {
        // Without authorization there is no length field: version, type and a 4-byte timestamp
        // make 6 bytes, and the timestamp starts at byte 2.
        if (plaintext_len < 6)
            return truncated();
        v3.auth_len = 0;
        auth_part = 2;
    } else {
        v3.auth_len = ntohs(get_uint16(buf + 2));
        // The length is fixed only for the two known types. Another type passes with any length
        // that fits and is reported later by rend_service_validate_intro_late.
        if ((v3.auth_type == REND_BASIC_AUTH || v3.auth_type == REND_STEALTH_AUTH) &&
            v3.auth_len != REND_DESC_COOKIE_LEN) {
            set_err(err_msg_out, "wrong auth data size %d for INTRODUCE%d cell, should be %d",
                    (int)v3.auth_len, (int)intro->type, (int)REND_DESC_COOKIE_LEN);
            return -1;
        }
        // 8 is version, type and the 2-byte length before the data plus the 4-byte timestamp after
        // it.
        if (plaintext_len < (size_t)v3.auth_len + 8)
            return truncated();
        if (v3.auth_data) {
            memwipe(v3.auth_data, 0, v3.auth_len);
            mox_free(v3.auth_data);
        }
        v3.auth_data = static_cast<uint8_t *>(mox_memdup(buf + 4, v3.auth_len));
        auth_part = 4 + (size_t)v3.auth_len;
    }
    /* The timestamp is not read; its last byte stands for the version 2 parser's version byte. */
    const size_t rp_start = auth_part + 3;
    // Without authorization rp_start is 2 + 3 = 5, the last timestamp byte, and the address
    // follows at 6. With 16 bytes of data it is 20 + 3 = 23. The length checks above leave at
    // least one byte from there, so the subtraction cannot wrap.
    const ssize_t rp_len = parse_intro_rendezvous_point(
        intro, buf + rp_start, plaintext_len - rp_start, &v3.extend_info, err_msg_out);
    if (rp_len < 0)
        return -1;
    // Counted from the start of the plaintext: without authorization and with a 140-byte key, 5 +
    // 29 + 140 = 174.
    return (ssize_t)rp_start + rp_len;
}

// A handler gets the plaintext from its first byte and returns how many bytes it used, never more
// than plaintext_len, or -1 with an error text.
typedef ssize_t (*intro_version_handler_t)(rend_intro_cell_t *intro, const uint8_t *buf,
                                           size_t plaintext_len, char **err_msg_out);
// Indexed by version, so the order of the entries is part of their meaning. Versions 0 and 1 share
// a handler that tells them apart by intro->version.
static const intro_version_handler_t intro_version_handlers[] = {
    rend_service_parse_intro_for_v0_or_v1,
    rend_service_parse_intro_for_v0_or_v1,
    rend_service_parse_intro_for_v2,
    rend_service_parse_intro_for_v3,
};
// The version computed below reaches up to 3, so a shorter table would be read past its end.
static_assert(std::size(intro_version_handlers) == 4);

int rend_service_parse_intro_plaintext(rend_intro_cell_t *intro, char **err_msg_out)
{
    if (err_msg_out)
        *err_msg_out = nullptr;
    if (!intro) {
        set_err(err_msg_out, "rend_service_parse_intro_plaintext() called with no record");
        return -2;
    }
    if (!intro->plaintext || intro->plaintext_len == 0) {
        set_err(err_msg_out, "rend_intro_cell_t was missing plaintext");
        return -3;
    }
    /* Version 0 has no version byte: its nickname never starts with a byte below 4. */
    const uint8_t first = intro->plaintext[0];
    // A plaintext starting with 'A', which is 65, is version 0 and that byte belongs to the
    // nickname, while a first byte of 2 is the version itself. The result never exceeds 3, which
    // makes it a valid index. It is set before parsing because the handlers and
    // rend_service_free_intro choose the union member by it.
    intro->version = first > 3 ? 0 : first;
    const ssize_t ver_len = intro_version_handlers[intro->version](intro, intro->plaintext,
                                                                   intro->plaintext_len,
                                                                   err_msg_out);
    if (ver_len < 0)
        return -4;
    // Cannot wrap, since each handler has checked that the bytes it reports are there.
    const size_t rest = intro->plaintext_len - (size_t)ver_len;
    // The tail has one exact size in all versions, so both missing and surplus bytes mean that the
    // message was not laid out as its version says.
    if (rest < REND_MSG_INTRO_TAIL_LEN) {
        set_err(err_msg_out, "decrypted plaintext of INTRODUCE%d cell was truncated (%ld bytes)",
                (int)intro->type, (long)rest);
        return -5;
    }
    if (rest > REND_MSG_INTRO_TAIL_LEN) {
        set_err(err_msg_out, "decrypted plaintext of INTRODUCE%d cell was too long (%ld bytes)",
                (int)intro->type, (long)rest);
        return -6;
    }
    // The rendezvous cookie comes first and the client's g^x fills the rest.
    // REND_MSG_INTRO_TAIL_LEN has to equal the sum of both sizes for these copies to stay inside
    // the plaintext.
    memcpy(intro->rc, intro->plaintext + ver_len, DIGEST_LEN);
    memcpy(intro->dh, intro->plaintext + ver_len + DIGEST_LEN, sizeof(intro->dh));
    // Set last, so a new record carries the mark only when every field was read.
    intro->parsed = 1;
    return 0;
}

int rend_service_validate_intro_late(const rend_intro_cell_t *intro, char **err_msg_out)
{
    if (err_msg_out)
        *err_msg_out = nullptr;
    if (!intro) {
        set_err(err_msg_out, "NULL intro cell passed to rend_service_validate_intro_late()");
        return -1;
    }
    // An unknown type is noted but does not fail the stage: the text comes with a result of 0, and
    // intro_stage_ok logs it at info level. The version is tested first because u.v3 means
    // something only for version 3.
    if (intro->version == 3 && intro->parsed && intro->u.v3.auth_type > REND_STEALTH_AUTH)
        set_err(err_msg_out, "unknown authorization type %d", (int)intro->u.v3.auth_type);
    return 0;
}

void rend_service_free_intro(rend_intro_cell_t *request)
{
    if (!request)
        return;
    mox_free(request->ciphertext);
    if (request->plaintext) {
        memwipe(request->plaintext, 0, request->plaintext_len);
        mox_free(request->plaintext);
    }
    // The version tells which union member is in use. A record that was never parsed still has
    // version 0, so nothing in the union is touched.
    switch (request->version) {
    case 0:
    // These versions keep only the name inside the record, with nothing to free.
    case 1:
        break;
    case 2:
        extend_info_free(request->u.v2.extend_info);
        break;
    case 3:
        if (request->u.v3.auth_data) {
            memwipe(request->u.v3.auth_data, 0, request->u.v3.auth_len);
            mox_free(request->u.v3.auth_data);
        }
        extend_info_free(request->u.v3.extend_info);
        break;
    default:
        log_info(LD_BUG, "rend_service_free_intro() saw unknown protocol version %d.",
                 (int)request->version);
        break;
    }
    // Comes after the members are freed, since it also clears the pointers to them.
    memwipe(request, 0, sizeof(*request));
    mox_free(request);
}

/* ---- Receiving INTRODUCE2 ---- */

namespace
{

using intro_ptr = std::unique_ptr<rend_intro_cell_t, c_deleter<rend_service_free_intro>>;

/* Logs the outcome of one stage: false when it failed. */
bool intro_stage_ok(int r, char *err, const char *stage, uint32_t circ_id)
{
    if (r < 0) {
        if (err)
            log_warn(LD_PROTOCOL, "%s on circ %u", err, (unsigned)circ_id);
        else
            log_warn(LD_PROTOCOL, "unknown %s error for INTRODUCE2", stage);
    } else if (err) {
        // Success can still bring a text, as when the late validation meets an unknown
        // authorization type.
        log_info(LD_REND, "%s on circ %u.", err, (unsigned)circ_id);
    }
    // The text is freed on success and failure alike. err was passed by value, so the caller's
    // variable must not be read again until the next stage has reset it.
    mox_free(err);
    return r >= 0;
}

/* The rendezvous point the client named, or null with an error text (caller frees both). */
extend_info_t *intro_rendezvous_point(const rend_intro_cell_t *intro, char **err)
{
    extend_info_t *rp = nullptr;
    if (intro->version <= 1) {
        // Versions 0 and 1 carry only a name, so the relay has to be known to this process. The
        // later versions bring address and keys along and need no look-up.
        const node_t *node = node_get_by_nickname(intro->u.v0_v1.rp, 0);
        if (!node) {
            set_err(err, "Couldn't find router %s named in INTRODUCE2 cell",
                    escaped_safe_str_client(intro->u.v0_v1.rp));
            return nullptr;
        }
        rp = extend_info_from_node(node, 0);
        if (!rp) {
            set_err(err, "Couldn't build extend_info_t for router %s named in INTRODUCE2 cell",
                    escaped_safe_str_client(intro->u.v0_v1.rp));
            return nullptr;
        }
    } else {
        const extend_info_t *parsed =
            intro->version == 2 ? intro->u.v2.extend_info : intro->u.v3.extend_info;
        if (!parsed) {
            set_err(err, "No rendezvous point in INTRODUCE2 cell");
            return nullptr;
        }
        // Duplicated so that the caller owns the result in every version, while the record keeps
        // and later frees its own.
        rp = extend_info_dup(parsed);
    }
    // Placed after both branches so that it covers relays found by name as well as addresses sent
    // by the client.
    if (!extend_info_addr_is_allowed(&rp->addr)) {
        extend_info_free(rp);
        set_err(err, "Relay IP in INTRODUCE2 cell is private address.");
        return nullptr;
    }
    return rp;
}

/* Client authorization of a service with a client list: 0 when the message's descriptor cookie
 * is some client's. Every client's cookie is compared, so that the time taken does not tell
 * which one matched or how many were tried. */
int intro_check_client_auth(const rend_service_t *service, const rend_intro_cell_t *intro)
{
    // Only version 3 carries authorization data. Its test must come first, because in other
    // versions the union holds something else.
    if (intro->version != 3 || !intro->u.v3.auth_data || intro->u.v3.auth_len == 0) {
        log_info(LD_REND, "INTRODUCE2 cell does not contain authentication data, but we require "
                          "client authorization. Dropping cell.");
        return -1;
    }
    const char *invalid = "The authorization data that are contained in the INTRODUCE2 cell are "
                          "invalid. Dropping cell.";
    // The parser fixes this length for the basic and stealth types only. Another type may arrive
    // with less data, and the comparison below reads REND_DESC_COOKIE_LEN bytes.
    if (intro->u.v3.auth_len != REND_DESC_COOKIE_LEN) {
        log_info(LD_REND, "Descriptor cookie is %lu bytes, but we expected %lu bytes. Dropping cell.",
                 (unsigned long)intro->u.v3.auth_len, (unsigned long)REND_DESC_COOKIE_LEN);
        log_info(LD_REND, "%s", invalid);
        return -1;
    }
    const rend_authorized_client_t *match = nullptr;
    for (const auto *client : smartlist_items<rend_authorized_client_t>(service->clients)) {
        const int eq =
            mox_memeq(intro->u.v3.auth_data, client->descriptor_cookie, REND_DESC_COOKIE_LEN);
        // The first match is kept, and the loop deliberately goes on without a break.
        if (eq && !match)
            match = client;
    }
    if (!match) {
        log_info(LD_REND, "No client authorization of service %s matches the descriptor cookie "
                          "of the INTRODUCE2 cell.",
                 service->service_id);
        log_info(LD_REND, "%s", invalid);
        return -1;
    }
    log_info(LD_REND, "Client %s authorized for service %s.", match->client_name,
             service->service_id);
    log_info(LD_REND, "Authorization data in INTRODUCE2 cell are valid.");
    return 0;
}

/* Whether any virtual port of the service is one that wants long-lived circuits. */
bool service_wants_uptime(const rend_service_t *service)
{
    const smartlist_t *long_lived = get_options()->LongLivedPorts;
    if (!long_lived || !service->ports)
        return false;
    // The virtual port counts, the one that clients ask for, and not the local port it maps to.
    // One match decides for the whole service, because the circuit is built before the client
    // picks a port.
    for (const auto *p : smartlist_items<rend_service_port_config_t>(service->ports))
        if (smartlist_contains_int_as_string(long_lived, p->virtual_port))
            return true;
    return false;
}

/* Launches the rendezvous circuit with its pending final hop: dh (taken) and the joined keys.
 * 0, or -1. */
int intro_launch_rendezvous(const rend_service_t *service, const rend_intro_cell_t *intro,
                            const extend_info_t *rp, crypto_dh_t *dh, const uint8_t *key_hash,
                            const uint8_t *keys)
{
    const bool need_uptime = service_wants_uptime(service);
    const int flags = CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL |
                      (need_uptime ? CIRCLAUNCH_NEED_UPTIME : 0);
    rep_hist_note_used_internal(time(nullptr), need_uptime, 1);
    origin_circuit_t *launched = answer_ops->launch(CIRCUIT_PURPOSE_S_CONNECT_REND, rp, flags);
    // A circuit without build_state has nowhere to keep the final hop, so it is closed like a
    // failed launch. dh is not stored anywhere yet and has to be freed here.
    if (!launched || !launched->build_state) {
        log_warn(LD_REND,
                 "Giving up launching first hop of circuit to rendezvous point %s for service %s.",
                 safe_str_client(rp->nickname), service->service_id);
        crypto_dh_free(dh);
        if (launched)
            circuit_mark_for_close(launched, END_CIRC_REASON_INTERNAL);
        return -1;
    }
    // Four bytes make 8 hex digits and a terminator; only this beginning of the cookie goes into
    // the log.
    char cookie_hex[9];
    base16_encode(cookie_hex, sizeof(cookie_hex), reinterpret_cast<const char *>(intro->rc), 4);
    log_info(LD_REND, "Accepted intro; launching circuit to %s (cookie %s) for service %s.",
             safe_str_client(rp->nickname), cookie_hex, service->service_id);

    // The circuit needs the client's cookie together with the service's identity, so whatever the
    // launch attached is replaced.
    rend_data_free(launched->rend_data);
    launched->rend_data =
        rend_data_service_create(service->service_id, service->pk_digest,
                                 reinterpret_cast<const char *>(intro->rc), service->auth_type);
    auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
    hop->magic = CRYPT_PATH_MAGIC;
    // From here dh belongs to the hop and so to the circuit. That is why the failure below marks
    // the circuit for closing and does not free dh.
    hop->rend_dh_handshake_state = dh;
    memcpy(hop->rend_circ_nonce, key_hash, DIGEST_LEN);
    auto *ref =
        static_cast<crypt_path_reference_t *>(mox_malloc_zero(sizeof(crypt_path_reference_t)));
    // The build state is the one holder of the hop at this point.
    ref->refcount = 1;
    ref->cpath = hop;
    cpath_build_state_t *state = launched->build_state;
    // Storing over an existing reference would lose it, so the slot must be empty on a fresh
    // circuit.
    mox_assert(!state->service_pending_final_cpath_ref);
    state->service_pending_final_cpath_ref = ref;
    state->expiry_time = time(nullptr) + REND_SERVICE_REND_CIRC_LIFETIME;
    if (circuit_init_cpath_crypto(hop, reinterpret_cast<const char *>(keys), 1) < 0) {
        circuit_mark_for_close(launched, END_CIRC_REASON_MOXPROTOCOL);
        return -1;
    }
    return 0;
}

/* Steps after the message was read: the rendezvous point, the replay of g^x, client
 * authorization, the handshake and the launch. 0, or -1. */
int intro_answer(rend_service_t *service, const rend_intro_cell_t *intro, uint32_t circ_id)
{
    const or_options_t *options = get_options();
    char *err = nullptr;
    std::unique_ptr<extend_info_t, c_deleter<extend_info_free_>> rp(
        intro_rendezvous_point(intro, &err));
    if (!rp) {
        // A name that cannot be resolved is usually the client's doing, so it is a warning only if
        // ProtocolWarnings asks for that.
        log_fn(options->ProtocolWarnings ? LOG_WARN : LOG_INFO, LD_REND, "%s on circ %u",
               err ? err : "unknown rendezvous point error", (unsigned)circ_id);
        mox_free(err);
        return -1;
    }
    // ExcludeNodes alone does not refuse the client's choice; it takes StrictNodes as well.
    if (options->StrictNodes && routerset_contains_extendinfo(options->ExcludeNodes, rp.get())) {
        log_warn(LD_REND, "Client asked to rendezvous at a relay that we exclude, and StrictNodes "
                          "is set. Refusing service.");
        return -1;
    }
    time_t elapsed = 0;
    // Kept for the whole service, so the same g^x is caught even if it arrives by another
    // introduction point or in a new ciphertext. The test also records the value, before
    // authorization is checked: a client refused below cannot succeed by sending the same g^x
    // again.
    if (replaycache_add_test_and_elapsed(service->accepted_intro_dh_parts, intro->dh,
                                         sizeof(intro->dh), &elapsed)) {
        log_info(LD_REND, "We received an INTRODUCE2 cell with same first part of Diffie-Hellman "
                          "handshake %d seconds ago. Dropping cell.",
                 (int)elapsed);
        return -1;
    }
    // A null client list means that the service asks for no authorization, and data the client
    // sent anyway is ignored.
    if (service->clients && intro_check_client_auth(service, intro) < 0)
        return -1;

    crypto_dh_t *dh = crypto_dh_new(DH_TYPE_REND);
    if (!dh || crypto_dh_generate_public(dh) < 0) {
        log_warn(LD_BUG, "Internal error: couldn't build DH state or generate public key.");
        crypto_dh_free(dh);
        return -1;
    }
    uint8_t key_hash[DIGEST_LEN];
    // key_hash and keys together have room for REND_MSG_JOINED_KEY_LEN bytes; the two sizes have
    // to change together.
    uint8_t keys[REND_MSG_JOINED_KEY_LEN - DIGEST_LEN];
    int r = -1;
    if (rend_msg_derive_joined_keys(protocol_warn_severity(), dh, intro->dh, key_hash, keys) < 0) {
        log_warn(LD_BUG, "Internal error: couldn't complete DH handshake");
        crypto_dh_free(dh);
    } else {
        // dh passes to the launch step, which frees it or gives it to the circuit, so it must not
        // be used here afterwards.
        r = intro_launch_rendezvous(service, intro, rp.get(), dh, key_hash, keys);
    }
    // Reached whether or not the exchange and the launch worked, so the key material does not stay
    // on the stack.
    memwipe(key_hash, 0, sizeof(key_hash));
    memwipe(keys, 0, sizeof(keys));
    return r;
}

} // namespace

int rend_service_receive_introduction(origin_circuit_t *circuit, const uint8_t *request,
                                      size_t request_len)
{
    const uint32_t circ_id = circuit->n_circ_id;
    // Only an established introduction circuit may deliver this message; one still in the
    // establishing purpose is refused as well.
    if (circuit->purpose != CIRCUIT_PURPOSE_S_INTRO) {
        log_warn(LD_PROTOCOL, "Got an INTRODUCE2 over a non-introduction circuit %u.",
                 (unsigned)circ_id);
        return -1;
    }
    // A circuit without rend_data cannot be matched to a service and takes the same error path,
    // where id then stays empty.
    rend_service_t *service = circuit->rend_data
                                  ? answer_ops->get_by_pk_digest(circuit->rend_data->rend_pk_digest)
                                  : nullptr;
    if (!service) {
        char id[REND_SERVICE_ID_LEN_BASE32 + 1] = "";
        if (circuit->rend_data)
            base32_encode(id, sizeof(id), circuit->rend_data->rend_pk_digest, REND_SERVICE_ID_LEN);
        log_warn(LD_BUG,
                 "Internal error: Got an INTRODUCE2 cell on an intro circ for an unrecognized "
                 "service %s.",
                 escaped(id));
        return -1;
    }
    rend_intro_point_t *point = answer_ops->find_intro_point(circuit);
    if (!point) {
        log_warn(LD_BUG,
                 "Internal error: Got an INTRODUCE2 cell on an intro circ (for service %s) with "
                 "no corresponding rend_intro_point_t.",
                 escaped(service->service_id));
        return -1;
    }
    log_info(LD_REND, "Received INTRODUCE2 cell for service %s on circ %u.", service->service_id,
             (unsigned)circ_id);

    char *err = nullptr;
    // The record is owned by this pointer, so each early return below frees and wipes it.
    intro_ptr intro(rend_service_begin_parse_intro(request, request_len, 2, &err));
    if (!intro_stage_ok(intro ? 0 : -1, err, "early parsing", circ_id))
        return -1;
    // Service and point records start without a cache, so both are made at the first message.
    // intro_answer relies on the service's cache being there.
    if (!service->accepted_intro_dh_parts)
        service->accepted_intro_dh_parts =
            replaycache_new(REND_SERVICE_DH_REPLAY_HORIZON, REND_SERVICE_DH_REPLAY_HORIZON);
    if (!point->accepted_intro_rsa_parts)
        point->accepted_intro_rsa_parts = replaycache_new(0, 0);

    time_t elapsed = 0;
    // Done before decryption, so a repeated ciphertext costs no private-key operation. The
    // ciphertext is remembered even if a later stage refuses it.
    if (replaycache_add_test_and_elapsed(point->accepted_intro_rsa_parts, intro->ciphertext,
                                         intro->ciphertext_len, &elapsed)) {
        log_warn(LD_REND, "Possible replay detected! We received an INTRODUCE2 cell with same "
                          "PK-encrypted part %d seconds ago.  Dropping cell.",
                 (int)elapsed);
        return -1;
    }
    // err may still point to text that intro_stage_ok has freed; it is usable again because each
    // stage clears it first. The circuit's own intro_key must match the digest in the message, or
    // this stage fails with -4.
    int r = rend_service_decrypt_intro(intro.get(), circuit->intro_key, &err);
    if (!intro_stage_ok(r, err, "decryption", circ_id))
        return -1;
    r = rend_service_parse_intro_plaintext(intro.get(), &err);
    if (!intro_stage_ok(r, err, "late parsing", circ_id))
        return -1;
    r = rend_service_validate_intro_late(intro.get(), &err);
    if (!intro_stage_ok(r, err, "late validation", circ_id))
        return -1;
    // Counts messages that were read in full, including those that intro_answer goes on to refuse.
    ++point->accepted_introduce2_count;
    return intro_answer(service, intro.get(), circ_id);
}
