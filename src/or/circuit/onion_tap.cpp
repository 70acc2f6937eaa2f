/*
 * Carries out a key exchange in three steps: the client encrypts g^x to the relay, the relay
 * decrypts it and replies with g^y and a check value, and the client verifies that value. Both
 * ends expand the shared secret to DIGEST_LEN + key_out_len bytes and split it alike, check value
 * first and keys after it. The key pair from onion_skin_TAP_create must be kept for
 * onion_skin_TAP_client_handshake, which does not free it.
 */
#include "or/circuit/onion_tap.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "or/circuit/onion.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/or.h"
#include "or/history/rephist.h"

#include <cstring>

// The expanded secret holds the check value and the keys, so its limit of 5119 bytes leaves 5119 -
// 20 = 5099 for keys.
static_assert(TAP_MAX_KEY_OUT == DH_MAX_SECRET_BYTES - DIGEST_LEN);
static_assert(TAP_ONIONSKIN_CHALLENGE_LEN == DH_BYTES + PK_HYBRID_OVERHEAD);
static_assert(TAP_ONIONSKIN_REPLY_LEN == DH_BYTES + DIGEST_LEN);

int onion_skin_TAP_create(crypto_pk_t *dest_router_key, crypto_dh_t **handshake_state_out,
                          uint8_t *onion_skin_out)
{
    mox_assert(dest_router_key && handshake_state_out && onion_skin_out);
    memset(onion_skin_out, 0, TAP_ONIONSKIN_CHALLENGE_LEN);
    *handshake_state_out = nullptr;

    crypto_dh_t *dh = crypto_dh_new(DH_TYPE_CIRCUIT);
    if (!dh)
        return -1;
    mox_assert(crypto_dh_get_bytes(dh) == DH_BYTES);
    // The fixed request length holds only for an onion key of this size.
    mox_assert(crypto_pk_keysize(dest_router_key) == PK_BYTES);

    char gx[DH_BYTES];
    int result = -1;
    if (crypto_dh_get_public(dh, gx, sizeof(gx)) == 0) {
        note_crypto_pk_op(ENC_ONIONSKIN);
        /* Always the hybrid form, so that the request is 186 bytes whatever g^x is. */
        if (crypto_pk_public_hybrid_encrypt(
                dest_router_key, reinterpret_cast<char *>(onion_skin_out),
                TAP_ONIONSKIN_CHALLENGE_LEN, gx, sizeof(gx), PK_OAEP_PADDING, 1) >= 0)
            result = 0;
    }
    memwipe(gx, 0, sizeof(gx));
    // A failed encryption may have left part of a ciphertext, so the output is zeroed again; the
    // state pointer is still null.
    if (result < 0) {
        memset(onion_skin_out, 0, TAP_ONIONSKIN_CHALLENGE_LEN);
        crypto_dh_free(dh);
        return -1;
    }
    *handshake_state_out = dh;
    return 0;
}

/* The hybrid plaintext can be longer than g^x when a client packs more into its RSA block; keep
 * room for all of it so that the length check below sees what the client sent. */
#define TAP_DECRYPTED_MAX (TAP_ONIONSKIN_CHALLENGE_LEN - PK_OAEP_PADDING_OVERHEAD)

int onion_skin_TAP_server_handshake(const uint8_t *onion_skin, crypto_pk_t *private_key,
                                    crypto_pk_t *prev_private_key, uint8_t *handshake_reply_out,
                                    uint8_t *key_out, size_t key_out_len)
{
    mox_assert(onion_skin && handshake_reply_out && key_out);
    if (key_out_len > TAP_MAX_KEY_OUT)
        return -1;
    const int severity = protocol_warn_severity();
    const char *skin = reinterpret_cast<const char *>(onion_skin);
    char challenge[TAP_DECRYPTED_MAX];
    const size_t expanded_len = DIGEST_LEN + key_out_len;
    char *expanded = static_cast<char *>(mox_malloc(expanded_len));
    crypto_dh_t *dh = nullptr;
    int result = -1;

    /* The current key first; a client with an older descriptor may still use the previous one. */
    crypto_pk_t *keys[2] = {private_key, prev_private_key};
    int len = -1;
    // A null key ends the search, so without a previous key one failed decryption is final. A
    // decrypted length above 0 stops the loop, so the previous key is not tried after the current
    // one worked.
    for (crypto_pk_t *k : keys) {
        if (!k)
            break;
        note_crypto_pk_op(DEC_ONIONSKIN);
        len = crypto_pk_private_hybrid_decrypt(k, challenge, sizeof(challenge), skin,
                                               TAP_ONIONSKIN_CHALLENGE_LEN, PK_OAEP_PADDING, 0);
        if (len > 0)
            break;
    }
    if (len < 0) {
        log_info(LD_PROTOCOL, "Couldn't decrypt onionskin: client may be using old onion key");
        goto done;
    }
    // The plaintext must be exactly g^x: a shorter one would leave part of challenge unset, and
    // the computation below reads DH_BYTES of it.
    if (len != DH_BYTES) {
        log_fn(severity, LD_PROTOCOL, "Unexpected onionskin length after decryption: %ld",
               (long)len);
        goto done;
    }

    dh = crypto_dh_new(DH_TYPE_CIRCUIT);
    if (!dh) {
        log_warn(LD_BUG, "Couldn't allocate DH key");
        goto done;
    }
    // The first DH_BYTES of the reply are g^y, from a key pair made for this request alone.
    if (crypto_dh_get_public(dh, reinterpret_cast<char *>(handshake_reply_out), DH_BYTES) < 0) {
        log_info(LD_GENERAL, "crypto_dh_get_public failed.");
        goto done;
    }
    if (crypto_dh_compute_secret(severity, dh, challenge, DH_BYTES, expanded, expanded_len) < 0) {
        log_info(LD_GENERAL, "crypto_dh_compute_secret failed.");
        goto done;
    }
    /* The check value proves to the client that we hold the onion key. */
    memcpy(handshake_reply_out + DH_BYTES, expanded, DIGEST_LEN);
    // For 72 key bytes, expanded is 92 long: bytes 0 to 19 went into the reply and bytes 20 to 91
    // go to key_out. The check value is sent to the client, so it must not overlap the keys.
    memcpy(key_out, expanded + DIGEST_LEN, key_out_len);
    result = 0;

done:
    // Failures after the allocation come here too, so both buffers are wiped whatever step was
    // reached.
    memwipe(challenge, 0, sizeof(challenge));
    memwipe(expanded, 0, expanded_len);
    mox_free(expanded);
    crypto_dh_free(dh);
    return result;
}

int onion_skin_TAP_client_handshake(crypto_dh_t *handshake_state, const uint8_t *handshake_reply,
                                    uint8_t *key_out, size_t key_out_len, const char **msg_out)
{
    mox_assert(handshake_state && handshake_reply && key_out);
    mox_assert(crypto_dh_get_bytes(handshake_state) == DH_BYTES);
    if (key_out_len > TAP_MAX_KEY_OUT)
        return -1;
    const size_t expanded_len = DIGEST_LEN + key_out_len;
    char *expanded = static_cast<char *>(mox_malloc(expanded_len));
    int result = -1;
    if (crypto_dh_compute_secret(protocol_warn_severity(), handshake_state,
                                 reinterpret_cast<const char *>(handshake_reply), DH_BYTES,
                                 expanded, expanded_len) < 0) {
        if (msg_out)
            *msg_out = "DH computation failed.";
    } else if (mox_memneq(expanded, handshake_reply + DH_BYTES, DIGEST_LEN)) {
        if (msg_out)
            *msg_out = "Digest DOES NOT MATCH on onion handshake. Bug or attack.";
    } else {
        // Reached only with a matching check value, so key_out stays untouched when the relay has
        // not proved itself.
        memcpy(key_out, expanded + DIGEST_LEN, key_out_len);
        result = 0;
    }
    memwipe(expanded, 0, expanded_len);
    mox_free(expanded);
    return result;
}
