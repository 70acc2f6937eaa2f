/*
 * Both ends of this handshake derive their keys by expanding the client's 20 random bytes followed
 * by the relay's 20. The client creates its state and request first, the relay answers with its
 * own value and a check value, and the client repeats the expansion and compares. fast_expand is
 * the step they have in common, so X must come before Y on both sides. Nothing outlives a call
 * except the state the client holds.
 */
#include "or/circuit/onion_fast.h"

#include "common/crypto/crypto.h"
#include "common/di_ops.h"

#include <cstring>

void fast_handshake_state_free_(fast_handshake_state_t *victim)
{
    if (!victim)
        return;
    memwipe(victim, 0, sizeof(*victim));
    mox_free_(victim);
}

int fast_onionskin_create(fast_handshake_state_t **handshake_state_out, uint8_t *handshake_out)
{
    fast_handshake_state_t *s =
        static_cast<fast_handshake_state_t *>(mox_malloc(sizeof(fast_handshake_state_t)));
    crypto_rand(s->state, sizeof(s->state));
    memcpy(handshake_out, s->state, DIGEST_LEN);
    *handshake_state_out = s;
    return 0;
}

/* X | Y expanded to DIGEST_LEN + key_out_len bytes: the check value, then the keys. 0 or -1. The
 * caller wipes and frees *out_p in every case. */
static int fast_expand(const uint8_t *x, const uint8_t *y, size_t key_out_len, uint8_t **out_p)
{
    *out_p = nullptr;
    // Refused before the allocation, so *out_p is still null and the callers have nothing to wipe.
    if (key_out_len > FAST_MAX_KEY_OUT)
        return -1;
    uint8_t tmp[2 * DIGEST_LEN];
    memcpy(tmp, x, DIGEST_LEN);
    memcpy(tmp + DIGEST_LEN, y, DIGEST_LEN);
    // For 72 bytes of keys, 92 are expanded: 0 to 19 are the check value and 20 to 91 the keys.
    const size_t out_len = key_out_len + DIGEST_LEN;
    *out_p = static_cast<uint8_t *>(mox_malloc(out_len));
    const int r = crypto_expand_key_material_TAP(tmp, sizeof(tmp), *out_p, out_len);
    memwipe(tmp, 0, sizeof(tmp));
    return r;
}

int fast_server_handshake(const uint8_t *key_in, uint8_t *handshake_reply_out, uint8_t *key_out,
                          size_t key_out_len)
{
    uint8_t y[DIGEST_LEN];
    crypto_rand(y, sizeof(y));
    uint8_t *out = nullptr;
    int result = -1;
    if (fast_expand(key_in, y, key_out_len, &out) == 0) {
        // Y fills bytes 0 to 19 of the reply and the check value bytes 20 to 39. The caller's
        // buffers are written only once the expansion has succeeded.
        memcpy(handshake_reply_out, y, DIGEST_LEN);
        memcpy(handshake_reply_out + DIGEST_LEN, out, DIGEST_LEN);
        memcpy(key_out, out + DIGEST_LEN, key_out_len);
        result = 0;
    }
    memwipe(y, 0, sizeof(y));
    if (out) {
        memwipe(out, 0, key_out_len + DIGEST_LEN);
        mox_free(out);
    }
    return result;
}

int fast_client_handshake(const fast_handshake_state_t *handshake_state,
                          const uint8_t *handshake_reply_out, uint8_t *key_out, size_t key_out_len,
                          const char **msg_out)
{
    mox_assert(handshake_state && handshake_reply_out && key_out);
    uint8_t *out = nullptr;
    int result = -1;
    if (fast_expand(handshake_state->state, handshake_reply_out, key_out_len, &out) < 0) {
        if (msg_out)
            *msg_out = "Failed to expand key material";
    } else if (mox_memneq(out, handshake_reply_out + DIGEST_LEN, DIGEST_LEN)) {
        if (msg_out)
            *msg_out = "Digest DOES NOT MATCH on fast handshake. Bug or attack.";
    } else {
        // Reached only when the check value matched; on failure key_out is left untouched.
        memcpy(key_out, out + DIGEST_LEN, key_out_len);
        result = 0;
    }
    if (out) {
        memwipe(out, 0, key_out_len + DIGEST_LEN);
        mox_free(out);
    }
    return result;
}
