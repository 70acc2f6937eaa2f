/*
 * Builds the descriptor texts in two stages. The introduction points are first written as plain
 * text, encrypted for the authorization type and turned into base64, once per call; then each
 * replica gets its own descriptor id, text and signature around that same block. What the replicas
 * share travels in one replica_input_t, which borrows its pointers, so the base64 block has to
 * outlive the loop over replicas. A replica is handed back after the parser has accepted its text
 * and the service cache has stored it. Failures travel upward as -1 or null, and the lasting state
 * here is the hook table.
 */
#include "or/rend/rendencode.h"

#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/extend_info_st.h"
#include "or/nodelist/sigcommon.h"
#include "or/rend/rendcache.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendparse.h"

namespace
{

// Zero-initialized, so desc_created is null and encode_replica skips the announcement until hooks
// are installed. One table serves all callers in the process.
rend_encode_hooks_t encode_hooks{};

/* A PEM public key, or null after the warning msg. Caller frees. */
char *write_public_key(crypto_pk_t *key, int domain, const char *msg)
{
    char *pem = nullptr;
    size_t len = 0;
    // A missing key and a failed write share one path, so callers need to test only for null. The
    // length is dropped because callers print the PEM with %s and so rely on its NUL.
    if (!key || crypto_pk_write_public_key_to_string(key, &pem, &len) < 0) {
        log_warn(domain, "%s", msg);
        return nullptr;
    }
    return pem;
}

/* Appends one introduction point's entry at buf + *written. 0, or -1 after a warning. */
int encode_intro_point(char *buf, size_t buflen, size_t *written, const rend_intro_point_t *intro)
{
    const extend_info_t *info = intro->extend_info;
    char id_base32[REND_INTRO_POINT_ID_LEN_BASE32 + 1];
    base32_encode(id_base32, sizeof(id_base32), info->identity_digest, DIGEST_LEN);
    char *onion_key = write_public_key(info->onion_key, LD_REND, "Could not write onion key.");
    if (!onion_key)
        return -1;
    char *intro_key = write_public_key(intro->intro_key, LD_REND, "Could not write intro key.");
    if (!intro_key) {
        mox_free(onion_key);
        return -1;
    }
    char addr[MOX_ADDR_BUF_LEN];
    // An address that cannot be printed becomes an empty string, so the entry is still written
    // with nothing after ip-address.
    if (!mox_addr_to_str(addr, &info->addr, sizeof(addr), 0))
        addr[0] = '\0';
    // This cannot wrap: a successful call leaves *written at most buflen - 1, since the NUL had to
    // fit as well.
    const size_t room = buflen - *written;
    const int res = snprintf(buf + *written, room,
                             "introduction-point %s\nip-address %s\nonion-port %d\n"
                             "onion-key\n%sservice-key\n%s",
                             id_base32, addr, (int)info->port, onion_key, intro_key);
    mox_free(onion_key);
    mox_free(intro_key);
    // snprintf returns the length it wanted, without the NUL, so a result equal to room already
    // means a cut text. With room 1000, 999 passes and 1000 fails. *written is left alone on
    // failure, and the caller drops the whole buffer.
    if (res < 0 || (size_t)res >= room) {
        log_warn(LD_REND, "Not enough space for writing introduction point string.");
        return -1;
    }
    *written += (size_t)res;
    return 0;
}

/* The plaintext of desc's introduction points in *out (*out_len bytes and a NUL; caller frees),
 * 0, or -1 after a warning. */
int encode_intro_points(char **out, size_t *out_len, const rend_service_descriptor_t *desc)
{
    // The budget of 1000 bytes per point is pooled: two points share 2000, so a long entry can use
    // what a short one left over. An empty list would leave no room for even the closing newline,
    // which is why rend_encode_v2_descriptors comes here only when there are points.
    const size_t buflen = (size_t)smartlist_len(desc->intro_nodes) * 1000;
    char *buf = static_cast<char *>(mox_malloc_zero(buflen));
    size_t written = 0;
    int r = 0;
    SMARTLIST_FOREACH_BEGIN (desc->intro_nodes, const rend_intro_point_t *, intro) {
        if (encode_intro_point(buf, buflen, &written, intro) < 0) {
            r = -1;
            break;
        }
    }
    SMARTLIST_FOREACH_END(intro);
    // Two more bytes are needed, the closing newline and the NUL. With buflen 1000, a written of
    // 998 still fits and 999 does not.
    if (r == 0 && written + 2 > buflen) {
        log_warn(LD_REND, "Not enough space for finalizing introduction point string.");
        r = -1;
    }
    if (r < 0) {
        mox_free(buf);
        return -1;
    }
    buf[written++] = '\n';
    buf[written] = '\0';
    *out = buf;
    *out_len = written;
    return 0;
}

/* The basic block of plain for client_cookies. 0 with *out (caller frees), or -1 after a
 * warning. */
int encrypt_basic(char **out, size_t *out_len, const char *plain, size_t plain_len,
                  const smartlist_t *client_cookies)
{
    const int n_clients = smartlist_len(client_cookies);
    // Rounds the client count up to whole blocks. If the multiple is 16, 17 clients give (17 + 15)
    // / 16 = 2 blocks and so 32 entries, 15 of them padding. The block then shows the number of
    // clients only to the nearest multiple.
    const int blocks = (n_clients + REND_BASIC_AUTH_CLIENT_MULTIPLE - 1) /
                       REND_BASIC_AUTH_CLIENT_MULTIPLE;
    // The block count is stored in the single byte enc[1], so 255 is the largest that can be
    // written.
    if (blocks > 255) {
        log_warn(LD_REND, "Too many clients in introduction point string.");
        return -1;
    }
    const int n_entries = blocks * REND_BASIC_AUTH_CLIENT_MULTIPLE;
    const size_t entries_len = (size_t)n_entries * REND_BASIC_AUTH_CLIENT_ENTRY_LEN;
    // The layout is the type byte, the block-count byte, all client entries, the IV, then the
    // encrypted points. The pointer iv below marks where the entries end.
    const size_t total = 2 + entries_len + CIPHER_IV_LEN + plain_len;
    char *enc = static_cast<char *>(mox_malloc_zero(total));
    enc[0] = (char)REND_BASIC_AUTH;
    enc[1] = (char)blocks;
    char session_key[CIPHER_KEY_LEN];
    // The points are encrypted once under this random key, and each client entry carries the key
    // encrypted under that client's cookie. The text therefore grows by one short entry per
    // client, not by a full copy of the points.
    crypto_rand(session_key, sizeof(session_key));
    char *iv = enc + 2 + entries_len;
    // This has to run before the entries are built: it puts the IV at iv, and each client id below
    // is a digest over those bytes.
    if (crypto_cipher_encrypt_with_iv(session_key, iv, CIPHER_IV_LEN + plain_len, plain,
                                      plain_len) < 0) {
        log_warn(LD_REND, "Could not encrypt introduction point string.");
        memwipe(session_key, 0, sizeof(session_key));
        mox_free(enc);
        return -1;
    }
    smartlist_t *entries = smartlist_new();
    int r = 0;
    for (int i = 0; i < n_entries; ++i) {
        char *entry = static_cast<char *>(mox_malloc(REND_BASIC_AUTH_CLIENT_ENTRY_LEN));
        // Added to the list before it is filled, so the cleanup loop below also frees an entry
        // whose encryption failed.
        smartlist_add(entries, entry);
        // Padding entries are random over their full length, so that they look like the entries of
        // real clients.
        if (i >= n_clients) {
            crypto_rand(entry, REND_BASIC_AUTH_CLIENT_ENTRY_LEN);
            continue;
        }
        const char *cookie = static_cast<const char *>(smartlist_get(client_cookies, i));
        char client_id[DIGEST_LEN];
        // The client id is the start of a digest over the cookie and the IV. A client that holds
        // the cookie can compute it to find its entry, and since the IV is part of it, the id
        // differs from one encoding to the next.
        crypto_digest_t *digest = crypto_digest_new();
        crypto_digest_add_bytes(digest, cookie, REND_DESC_COOKIE_LEN);
        crypto_digest_add_bytes(digest, iv, CIPHER_IV_LEN);
        crypto_digest_get_digest(digest, client_id, REND_BASIC_AUTH_CLIENT_ID_LEN);
        crypto_digest_free(digest);
        memcpy(entry, client_id, REND_BASIC_AUTH_CLIENT_ID_LEN);
        // The cookie itself serves as the cipher key here, so it must hold at least CIPHER_KEY_LEN
        // bytes.
        crypto_cipher_t *cipher = crypto_cipher_new(cookie);
        if (crypto_cipher_encrypt(cipher, entry + REND_BASIC_AUTH_CLIENT_ID_LEN, session_key,
                                  CIPHER_KEY_LEN) < 0) {
            log_warn(LD_REND, "Could not encrypt session key for client.");
            r = -1;
        }
        crypto_cipher_free(cipher);
        if (r < 0)
            break;
    }
    // Reached after a failed entry as well as after a full loop, so the key is wiped on both
    // paths.
    memwipe(session_key, 0, sizeof(session_key));
    /* Sorted, so that the position of an entry says nothing about which client it is. */
    smartlist_sort_digests(entries);
    // Runs even when r is -1, because the entries have to be wiped and freed either way. The list
    // may then be shorter than n_entries, so the copies stay inside enc, which is thrown away
    // below.
    SMARTLIST_FOREACH_BEGIN (entries, char *, entry) {
        memcpy(enc + 2 + (size_t)entry_sl_idx * REND_BASIC_AUTH_CLIENT_ENTRY_LEN, entry,
               REND_BASIC_AUTH_CLIENT_ENTRY_LEN);
        memwipe(entry, 0, REND_BASIC_AUTH_CLIENT_ENTRY_LEN);
        mox_free(entry);
    }
    SMARTLIST_FOREACH_END(entry);
    smartlist_free(entries);
    if (r < 0) {
        mox_free(enc);
        return -1;
    }
    *out = enc;
    *out_len = total;
    return 0;
}

/* The stealth block of plain under cookie. 0 with *out (caller frees), or -1 after a warning. */
int encrypt_stealth(char **out, size_t *out_len, const char *plain, size_t plain_len,
                    const char *cookie)
{
    // The layout is the type byte, the IV, then the encrypted points. There is one client and no
    // entry table: the cookie is the key for the points themselves.
    const size_t total = 1 + CIPHER_IV_LEN + plain_len;
    char *enc = static_cast<char *>(mox_malloc_zero(total));
    enc[0] = (char)REND_STEALTH_AUTH;
    if (crypto_cipher_encrypt_with_iv(cookie, enc + 1, total - 1, plain, plain_len) < 0) {
        log_warn(LD_REND, "Could not encrypt introduction point string.");
        mox_free(enc);
        return -1;
    }
    *out = enc;
    *out_len = total;
    return 0;
}

/* The block of plain for auth_type, before base64. 0 with *out (caller frees), or -1 after a
 * warning. */
int encrypt_intro_points(char **out, size_t *out_len, const char *plain, size_t plain_len,
                         rend_auth_type_t auth_type, const smartlist_t *client_cookies,
                         const char *cookie)
{
    // A value outside the three types leaves the switch and ends in the warning below, with *out
    // untouched. Without authorization the result is still a copy, because the caller frees plain
    // and the block separately.
    switch (auth_type) {
    case REND_NO_AUTH:
        *out = static_cast<char *>(mox_memdup(plain, plain_len));
        *out_len = plain_len;
        return 0;
    case REND_BASIC_AUTH:
        return encrypt_basic(out, out_len, plain, plain_len, client_cookies);
    case REND_STEALTH_AUTH:
        return encrypt_stealth(out, out_len, plain, plain_len, cookie);
    }
    log_warn(LD_REND | LD_BUG, "Unrecognized authorization type %d", (int)auth_type);
    return -1;
}

/* The base64 lines of desc's introduction-point block. 0 with *out (caller frees), or -1 after
 * a warning. */
int encode_intro_block(char **out, const rend_service_descriptor_t *desc,
                       rend_auth_type_t auth_type, const smartlist_t *client_cookies,
                       const char *cookie)
{
    char *plain = nullptr;
    size_t plain_len = 0;
    if (encode_intro_points(&plain, &plain_len, desc) < 0) {
        log_warn(LD_REND, "Encoding of introduction points did not succeed.");
        return -1;
    }
    char *block = nullptr;
    size_t block_len = 0;
    const int r =
        encrypt_intro_points(&block, &block_len, plain, plain_len, auth_type, client_cookies,
                             cookie);
    // Wiped whether or not the encryption worked, since this is the readable list of introduction
    // points.
    memwipe(plain, 0, plain_len);
    mox_free(plain);
    if (r < 0) {
        log_warn(LD_REND, "Encrypting of introduction points did not succeed.");
        return -1;
    }
    // The extra byte is for the terminating NUL, which is needed because the block is later
    // printed with %s.
    const size_t b64_len = base64_encode_size(block_len, BASE64_ENCODE_LINES) + 1;
    char *b64 = static_cast<char *>(mox_malloc_zero(b64_len));
    if (base64_encode(b64, b64_len, block, block_len, BASE64_ENCODE_LINES) < 0) {
        log_warn(LD_REND, "Could not encode introduction point string to base64. length=%d",
                 (int)b64_len);
        mox_free(b64);
        b64 = nullptr;
    }
    mox_free(block);
    *out = b64;
    // After a failed encoding b64 was reset to null, so *out is null together with the -1 and the
    // caller has nothing to free.
    return b64 ? 0 : -1;
}

/* What every replica of one call shares. */
struct replica_input_t {
    // The pointers in this struct are borrowed from rend_encode_v2_descriptors, which keeps them
    // valid until the last replica is done.
    const rend_service_descriptor_t *desc;
    crypto_pk_t *key; /* the descriptor's key: signs, and names the service */
    // The first bytes of the digest of key, so under stealth authorization it follows the client
    // key and not the service's own.
    char permanent_id[REND_SERVICE_ID_LEN];
    const char *cookie; /* stealth only */
    // The period number after the service's offset and the caller's current-or-next choice were
    // added.
    uint32_t time_period;
    const char *ipos_base64; /* null when there are no introduction points */
};

/* The protocol-versions value of protocols: the set bits 0 to 7, ascending. */
void format_protocols(char *out, size_t outlen, uint16_t protocols)
{
    // pos doubles as the test for a first item, which gets no comma. For protocols 12, bits 2 and
    // 3 are set: "2" is written at pos 0, then ",3" at pos 1, giving "2,3". Eight digits, seven
    // commas and the NUL need 16 bytes at most, so the caller's 32 are enough. Bits 8 and up are
    // ignored.
    size_t pos = 0;
    out[0] = '\0';
    for (int i = 0; i < 8; ++i) {
        if (!(protocols & (1 << i)))
            continue;
        pos += (size_t)snprintf(out + pos, outlen - pos, "%s%d", pos ? "," : "", i);
    }
}

/* Writes the head lines and the introduction-point section. The length written, or -1 after a
 * warning. */
int write_desc_body(char *buf, size_t buflen, const replica_input_t *in, const char *desc_id,
                    const char *secret_id_part, const char *pem)
{
    char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
    char secret_base32[REND_SECRET_ID_PART_LEN_BASE32 + 1];
    base32_encode(desc_id_base32, sizeof(desc_id_base32), desc_id, DIGEST_LEN);
    base32_encode(secret_base32, sizeof(secret_base32), secret_id_part, DIGEST_LEN);
    char published[ISO_TIME_LEN + 1];
    format_iso_time(published, in->desc->timestamp);
    char protocols[32];
    format_protocols(protocols, sizeof(protocols), in->desc->protocols);
    // The PEM text is followed directly by the next keyword, so it must end in its own newline.
    // The same goes for the base64 lines before the END MESSAGE line below.
    int res = snprintf(buf, buflen,
                       "rendezvous-service-descriptor %s\nversion 2\npermanent-key\n%s"
                       "secret-id-part %s\npublication-time %s\nprotocol-versions %s\n",
                       desc_id_base32, pem, secret_base32, published, protocols);
    if (res < 0 || (size_t)res >= buflen) {
        log_warn(LD_BUG, "Descriptor ran out of room.");
        return -1;
    }
    size_t written = (size_t)res;
    // Without introduction points the whole section is left out, not written empty.
    if (in->ipos_base64) {
        res = snprintf(buf + written, buflen - written,
                       "introduction-points\n-----BEGIN MESSAGE-----\n%s-----END MESSAGE-----\n",
                       in->ipos_base64);
        if (res < 0 || (size_t)res >= buflen - written) {
            log_warn(LD_BUG, "could not write introduction points.");
            return -1;
        }
        written += (size_t)res;
    }
    return (int)written;
}

/* Writes and signs the text of one replica into buf. 0, or -1 after a warning. */
int write_signed_desc(char *buf, size_t buflen, const replica_input_t *in, const char *desc_id,
                      const char *secret_id_part)
{
    char *pem = write_public_key(in->key, LD_BUG, "Could not write public key to string.");
    if (!pem)
        return -1;
    const int body = write_desc_body(buf, buflen, in, desc_id, secret_id_part, pem);
    mox_free(pem);
    if (body < 0)
        return -1;
    size_t written = (size_t)body;
    // The keyword line is written first because the signed digest runs from the start of the text
    // up to and including this newline. Changing anything in the text after the digest is taken
    // would break the signature.
    const int res = snprintf(buf + written, buflen - written, "signature\n");
    if (res < 0 || (size_t)res >= buflen - written) {
        log_warn(LD_BUG, "Descriptor ran out of room.");
        return -1;
    }
    written += (size_t)res;
    char digest[DIGEST_LEN];
    if (crypto_digest(digest, buf, written) < 0) {
        log_warn(LD_BUG, "could not create digest.");
        return -1;
    }
    if (router_append_dirobj_signature(buf, buflen, digest, DIGEST_LEN, in->key) < 0) {
        log_warn(LD_BUG, "Couldn't sign desc.");
        return -1;
    }
    // The signature was appended without updating written, so the text is measured again. In a
    // buffer of 3000 bytes, a length of 2998 passes and 2999 fails.
    if (strlen(buf) + 2 > buflen) {
        log_warn(LD_BUG, "Could not finish desc.");
        return -1;
    }
    return 0;
}

/* Parses text as a directory would. 0, or -1 after a warning with the text. */
int check_own_desc(const char *text)
{
    rend_service_descriptor_t *parsed = nullptr;
    char parsed_id[DIGEST_LEN];
    char *ipos = nullptr;
    size_t ipos_size = 0, encoded_size = 0;
    const char *next = nullptr;
    // Only the verdict matters: the parsed copy and the introduction-point bytes are freed before
    // r is looked at.
    const int r = rend_parse_v2_service_descriptor(&parsed, parsed_id, &ipos, &ipos_size,
                                                   &encoded_size, &next, text, 1);
    rend_service_descriptor_free(parsed);
    mox_free(ipos);
    if (r < 0) {
        log_warn(LD_BUG, "Could not parse my own descriptor: %s", text);
        return -1;
    }
    return 0;
}

/* The encoded record of one replica, also stored in the service cache and announced. Null
 * after a warning. */
rend_encoded_v2_service_descriptor_t *encode_replica(const replica_input_t *in, uint8_t replica)
{
    char secret_id_part[DIGEST_LEN];
    auto *enc = static_cast<rend_encoded_v2_service_descriptor_t *>(
        mox_malloc_zero(sizeof(rend_encoded_v2_service_descriptor_t)));
    // The replica number goes into the secret id part, and that into the descriptor id, so the
    // replicas of one period get different ids although the rest of their input is the same.
    get_secret_id_part_bytes(secret_id_part, in->time_period, in->cookie, replica);
    rend_get_descriptor_id_bytes(enc->desc_id, in->permanent_id, secret_id_part);
    const int n_points = in->desc->intro_nodes ? smartlist_len(in->desc->intro_nodes) : 0;
    // 2000 bytes for the fixed parts and 1000 for each point, so three points give 5000. A text
    // that does not fit makes write_signed_desc fail; it is not cut short.
    const size_t buflen = (size_t)n_points * 1000 + 2000;
    char *buf = static_cast<char *>(mox_malloc_zero(buflen));
    const int r = write_signed_desc(buf, buflen, in, enc->desc_id, secret_id_part);
    memwipe(secret_id_part, 0, sizeof(secret_id_part));
    if (r < 0 || check_own_desc(buf) < 0) {
        mox_free(buf);
        rend_encoded_v2_service_descriptor_free(enc);
        return nullptr;
    }
    // From here enc owns the buffer, so the failure path below frees just enc, while the one above
    // had to free both.
    enc->desc_str = buf;
    if (rend_cache_store_v2_desc_as_service(buf) < 0) {
        log_warn(LD_BUG, "Could not store my own descriptor in the service cache.");
        rend_encoded_v2_service_descriptor_free(enc);
        return nullptr;
    }
    // The announcement comes last, for a replica that is parsable and stored. If the service id
    // cannot be computed, the hook is skipped and the replica still counts as a success.
    if (encode_hooks.desc_created) {
        char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
        char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
        base32_encode(desc_id_base32, sizeof(desc_id_base32), enc->desc_id, DIGEST_LEN);
        if (rend_get_service_id(in->key, service_id) == 0)
            encode_hooks.desc_created(service_id, desc_id_base32, replica);
    }
    return enc;
}

void free_encoded_list(smartlist_t *descs)
{
    // Frees whatever the list holds, not just what this call added, which is why descs_out has to
    // start empty. The list itself stays with the caller.
    SMARTLIST_FOREACH(descs, rend_encoded_v2_service_descriptor_t *, d,
                      rend_encoded_v2_service_descriptor_free(d));
    smartlist_clear(descs);
}

} // namespace

void rend_encode_set_hooks(const rend_encode_hooks_t *hooks)
{
    // A null argument puts back the zeroed table, and encode_replica tests the entry before
    // calling it.
    encode_hooks = hooks ? *hooks : rend_encode_hooks_t{};
}

int rend_encode_v2_descriptors(smartlist_t *descs_out, rend_service_descriptor_t *desc,
                               time_t now, uint8_t period, rend_auth_type_t auth_type,
                               crypto_pk_t *client_key, smartlist_t *client_cookies)
{
    if (!desc) {
        log_warn(LD_BUG, "Could not encode v2 descriptor: No desc given.");
        return -1;
    }
    replica_input_t in{};
    in.desc = desc;
    in.key = desc->pk;
    if (auth_type == REND_STEALTH_AUTH) {
        if (!client_key || !client_cookies || smartlist_len(client_cookies) == 0) {
            log_warn(LD_BUG, "Could not encode v2 descriptor: stealth authorization needs a "
                             "client key and a cookie.");
            return -1;
        }
        // The client key takes the place of the service key throughout: it signs, it is printed as
        // the permanent key, and its digest gives the service id. in.cookie stays null for the
        // other types, so basic authorization leaves the descriptor ids independent of the
        // cookies.
        in.key = client_key;
        in.cookie = static_cast<const char *>(smartlist_get(client_cookies, 0));
    } else if (auth_type == REND_BASIC_AUTH &&
               (!client_cookies || smartlist_len(client_cookies) == 0)) {
        log_warn(LD_BUG, "Could not encode v2 descriptor: basic authorization needs cookies.");
        return -1;
    }
    char key_digest[DIGEST_LEN];
    if (!in.key || crypto_pk_get_digest(in.key, key_digest) < 0) {
        log_warn(LD_BUG, "Could not encode v2 descriptor: no digest of its key.");
        return -1;
    }
    memcpy(in.permanent_id, key_digest, REND_SERVICE_ID_LEN);

    // Encoded once, so all replicas carry the same block. It stays null when there are no points,
    // and also when the encoding fails, so the early return has nothing to free.
    char *ipos_base64 = nullptr;
    if (desc->intro_nodes && smartlist_len(desc->intro_nodes) > 0 &&
        encode_intro_block(&ipos_base64, desc, auth_type, client_cookies, in.cookie) < 0)
        return -1;
    in.ipos_base64 = ipos_base64;

    // Shifts the period change by the first id byte, so that services do not all change ids at the
    // same moment. With a validity of 86400 seconds, byte 128 gives 128 * 86400 / 256 = 43200. The
    // cast to uint8_t keeps bytes above 127 from turning negative, and multiplying first keeps the
    // fraction.
    const time_t offset =
        (time_t)(uint8_t)in.permanent_id[0] * REND_TIME_PERIOD_V2_DESC_VALIDITY / 256;
    const time_t t = now + offset;
    // With a validity of 86400, now 1000000 and offset 43200, t is 1043200 and the period number
    // is 12; period 1 makes it 13.
    in.time_period = (uint32_t)(t / REND_TIME_PERIOD_V2_DESC_VALIDITY) + period;

    int result = 0;
    for (uint8_t replica = 0; replica < REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS; ++replica) {
        rend_encoded_v2_service_descriptor_t *enc = encode_replica(&in, replica);
        if (!enc) {
            // Callers get all replicas or none: the ones already in the list are freed and the
            // list is emptied.
            free_encoded_list(descs_out);
            result = -1;
            break;
        }
        smartlist_add(descs_out, enc);
    }
    // Freed only after the loop, since in.ipos_base64 points at the same memory.
    mox_free(ipos_base64);
    if (result < 0)
        return -1;
    log_info(LD_REND, "Successfully encoded a v2 descriptor and confirmed that it is parsable.");
    // The time left in the current period, plus one whole period when encoding for the next. In
    // the example above t is 6400 seconds into its period, so period 0 returns 80000 and period 1
    // returns 166400.
    return (int)(period * REND_TIME_PERIOD_V2_DESC_VALIDITY + REND_TIME_PERIOD_V2_DESC_VALIDITY -
                 (t % REND_TIME_PERIOD_V2_DESC_VALIDITY));
}
