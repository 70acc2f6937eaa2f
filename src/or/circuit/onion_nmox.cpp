/*
 * Runs a curve25519 handshake in which the client already knows the relay's identity digest and
 * public key B. The client sends both with a fresh X, and the relay answers with a fresh Y and an
 * authenticator. Each side computes the same two shared values from its own private keys,
 * fill_secret_input completes and tests that input, and derive turns it into the authenticator and
 * the keys. The client's state must live from the request until the reply is handled. The only
 * data shared between handshakes are the constant HMAC keys, which are built once.
 */
#include "or/circuit/onion_nmox.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/wire_labels.h"
#include "or/circuit/onion.h"

#include <cstring>
#include <string_view>

namespace
{

/* The keys of the HMACs and of the HKDF. */
struct tweakset_t {
    std::string_view t_mac;
    // The salt of the HKDF, with m_expand as its info string; t_mac and t_verify key the two HMACs
    // of the authenticator.
    std::string_view t_key;
    std::string_view t_verify;
    std::string_view m_expand;
};

constexpr tweakset_t proto1_tweaks = {NMOX_T_MAC, NMOX_T_KEY, NMOX_T_VERIFY, NMOX_M_EXPAND};
constexpr std::string_view protoid = NMOX_PROTOID;
constexpr std::string_view server_role = NMOX_SERVER_ROLE;

constexpr size_t ID_LEN = DIGEST_LEN;
constexpr size_t KEY_LEN = CURVE25519_PUBKEY_LEN;
// 64 bytes of shared values, 20 of identity, 96 of public keys and 24 of protoid make 204. The
// authenticator's input is 32 + 20 + 96 + 24 + 6 = 178, where 6 is the length of server_role.
constexpr size_t SECRET_INPUT_LEN = 2 * CURVE25519_OUTPUT_LEN + ID_LEN + 3 * KEY_LEN + 24;
constexpr size_t AUTH_INPUT_LEN = DIGEST256_LEN + ID_LEN + 3 * KEY_LEN + 24 + 6;
static_assert(SECRET_INPUT_LEN == 204 && AUTH_INPUT_LEN == 178);
static_assert(NMOX_ONIONSKIN_LEN == ID_LEN + 2 * KEY_LEN);
static_assert(NMOX_REPLY_LEN == KEY_LEN + DIGEST256_LEN);
// derive discards the result of the HKDF, so its limits must hold beforehand: the info length
// here, and key_out_len at the top of both handshake functions.
static_assert(proto1_tweaks.m_expand.size() <= CRYPTO_RFC5869_MAX_INFO);

/* Appends bytes at *p and moves it on. */
void append(uint8_t **p, const void *src, size_t n)
{
    memcpy(*p, src, n);
    *p += n;
}

void append(uint8_t **p, std::string_view s)
{
    append(p, s.data(), s.size());
}

const uint8_t *bytes_of(std::string_view s)
{
    return reinterpret_cast<const uint8_t *>(s.data());
}

/* Everything after the two shared values in the secret input, and their all-zero test. Returns
 * the bits `bad_if_zero1` and `bad_if_zero2` for shared values that are all zero. */
int fill_secret_input(uint8_t *secret_input, const uint8_t *id, const curve25519_public_key_t *B,
                      const curve25519_public_key_t *X, const curve25519_public_key_t *Y,
                      int bad_if_zero1, int bad_if_zero2)
{
    // The caller must already have put the two shared values in the first 64 bytes. A zero value,
    // which a low-order public key produces, does not stop the work; it is only recorded for the
    // caller to act on at the end.
    int bad = 0;
    if (safe_mem_is_zero(secret_input, CURVE25519_OUTPUT_LEN))
        bad |= bad_if_zero1;
    if (safe_mem_is_zero(secret_input + CURVE25519_OUTPUT_LEN, CURVE25519_OUTPUT_LEN))
        bad |= bad_if_zero2;
    uint8_t *p = secret_input + 2 * CURVE25519_OUTPUT_LEN;
    append(&p, id, ID_LEN);
    append(&p, B->public_key, KEY_LEN);
    append(&p, X->public_key, KEY_LEN);
    append(&p, Y->public_key, KEY_LEN);
    append(&p, protoid);
    // Holds only while protoid is exactly 24 bytes long, so a changed label needs new lengths
    // above.
    mox_assert(p == secret_input + SECRET_INPUT_LEN);
    return bad;
}

/* The HMAC states of the three constant keys, padded and absorbed once for the process (every
 * handshake, on any worker thread, only copies them). */
struct nmox_keys_t {
    crypto_hmac_sha256_key_t *t_mac;
    crypto_hmac_sha256_key_t *t_key;
    crypto_hmac_sha256_key_t *t_verify;
};

const nmox_keys_t &nmox_keys()
{
    // C++ initialises a local static once even when several threads arrive together, so no lock is
    // needed here. The keys are kept for the life of the process.
    static const nmox_keys_t keys = {
        crypto_hmac_sha256_key_new(bytes_of(proto1_tweaks.t_mac), proto1_tweaks.t_mac.size()),
        crypto_hmac_sha256_key_new(bytes_of(proto1_tweaks.t_key), proto1_tweaks.t_key.size()),
        crypto_hmac_sha256_key_new(bytes_of(proto1_tweaks.t_verify),
                                   proto1_tweaks.t_verify.size()),
    };
    return keys;
}

/* From a complete secret input: the authenticator into auth_out (32 bytes) and the key material.
 * Both sides run exactly this. */
void derive(const uint8_t *secret_input, const uint8_t *id, const curve25519_public_key_t *B,
            const curve25519_public_key_t *X, const curve25519_public_key_t *Y, uint8_t *auth_out,
            uint8_t *key_out, size_t key_out_len)
{
    const nmox_keys_t &keys = nmox_keys();
    uint8_t auth_input[AUTH_INPUT_LEN];
    uint8_t *p = auth_input;
    crypto_hmac_sha256_with_key(p, keys.t_verify, secret_input, SECRET_INPUT_LEN);
    p += DIGEST256_LEN;
    append(&p, id, ID_LEN);
    append(&p, B->public_key, KEY_LEN);
    // Y comes before X here, while the secret input has X before Y. Both sides depend on these
    // orders, and changing either one breaks the match with peers.
    append(&p, Y->public_key, KEY_LEN);
    append(&p, X->public_key, KEY_LEN);
    append(&p, protoid);
    append(&p, server_role);
    mox_assert(p == auth_input + AUTH_INPUT_LEN);
    crypto_hmac_sha256_with_key(auth_out, keys.t_mac, auth_input, sizeof(auth_input));
    (void)crypto_expand_key_material_rfc5869_sha256_with_salt(
        keys.t_key, secret_input, SECRET_INPUT_LEN, bytes_of(proto1_tweaks.m_expand),
        proto1_tweaks.m_expand.size(), key_out, key_out_len);
    /* The verify value opens the authenticator; it must not outlive this call. The rest of the
     * authenticator's input is public. */
    memwipe(auth_input, 0, DIGEST256_LEN);
}

} // namespace

void nmox_handshake_state_free_(nmox_handshake_state_t *state)
{
    if (!state)
        return;
    memwipe(state, 0, sizeof(*state));
    mox_free_(state);
}

int onion_skin_nmox_create(const uint8_t *router_id, const curve25519_public_key_t *router_key,
                           nmox_handshake_state_t **handshake_state_out, uint8_t *onion_skin_out)
{
    mox_assert(router_id && router_key && handshake_state_out && onion_skin_out);
    *handshake_state_out = nullptr;
    nmox_handshake_state_t *state =
        static_cast<nmox_handshake_state_t *>(mox_calloc(1, sizeof(nmox_handshake_state_t)));
    memcpy(state->router_id, router_id, ID_LEN);
    memcpy(&state->pubkey_B, router_key, sizeof(state->pubkey_B));
    // The public key is computed from the secret one, so the order matters. On failure the state
    // is released and *handshake_state_out stays null, leaving the caller nothing to free.
    if (curve25519_secret_key_generate(&state->seckey_x, 0) < 0 ||
        curve25519_public_key_generate(&state->pubkey_X, &state->seckey_x) < 0) {
        nmox_handshake_state_free(state);
        return -1;
    }
    uint8_t *p = onion_skin_out;
    // The request is the identity in bytes 0 to 19, B in 20 to 51 and X in 52 to 83, 84 in all.
    append(&p, state->router_id, ID_LEN);
    append(&p, state->pubkey_B.public_key, KEY_LEN);
    append(&p, state->pubkey_X.public_key, KEY_LEN);
    *handshake_state_out = state;
    return 0;
}

int onion_skin_nmox_server_handshake(const uint8_t *onion_skin,
                                     const di_digest256_map_t *private_keys,
                                     const curve25519_keypair_t *junk_keys,
                                     const uint8_t *my_node_id, uint8_t *handshake_reply_out,
                                     uint8_t *key_out, size_t key_out_len)
{
    mox_assert(onion_skin && my_node_id && handshake_reply_out && key_out);
    if (key_out_len > NMOX_MAX_KEY_OUT)
        return -1;
    const uint8_t *id = onion_skin;
    curve25519_public_key_t B, X;
    memcpy(B.public_key, onion_skin + ID_LEN, KEY_LEN);
    memcpy(X.public_key, onion_skin + ID_LEN + KEY_LEN, KEY_LEN);

    // A request meant for another identity is dropped before any curve operation is spent on it.
    if (mox_memneq(id, my_node_id, ID_LEN))
        return -1;
    /* The lookup takes the same time for a key we have and one we do not; an unknown key is
     * answered with the junk pair so that only the client can tell. */
    const curve25519_keypair_t *keypair =
        dimap_search_as<const curve25519_keypair_t>(private_keys, B.public_key, junk_keys);
    if (!keypair)
        return -1;

    curve25519_keypair_t y;
    if (curve25519_keypair_generate(&y, 0) < 0)
        return -1;

    uint8_t secret_input[SECRET_INPUT_LEN];
    // The fresh y with X gives the first value and the long-term key with X the second; the client
    // gets the same pair from x with Y and x with B. With the junk pair the second value differs,
    // so the client's authenticator check fails.
    curve25519_handshake(secret_input, &y.seckey, &X);
    curve25519_handshake(secret_input + CURVE25519_OUTPUT_LEN, &keypair->seckey, &X);
    // Both flags are 1 because the relay only needs to know that some value was zero, not which
    // one.
    const int bad = fill_secret_input(secret_input, id, &B, &X, &y.pubkey, 1, 1);

    memcpy(handshake_reply_out, y.pubkey.public_key, KEY_LEN);
    // The reply and the keys are written even when bad is set, so a caller must use them only
    // after a return of 0.
    derive(secret_input, id, &B, &X, &y.pubkey, handshake_reply_out + KEY_LEN, key_out,
           key_out_len);

    memwipe(secret_input, 0, sizeof(secret_input));
    memwipe(&y, 0, sizeof(y));
    return bad ? -1 : 0;
}

int onion_skin_nmox_client_handshake(const nmox_handshake_state_t *handshake_state,
                                     const uint8_t *handshake_reply, uint8_t *key_out,
                                     size_t key_out_len, const char **msg_out)
{
    mox_assert(handshake_state && handshake_reply && key_out);
    if (key_out_len > NMOX_MAX_KEY_OUT)
        return -1;
    const nmox_handshake_state_t *s = handshake_state;
    curve25519_public_key_t Y;
    memcpy(Y.public_key, handshake_reply, KEY_LEN);
    const uint8_t *auth_candidate = handshake_reply + KEY_LEN;

    uint8_t secret_input[SECRET_INPUT_LEN];
    curve25519_handshake(secret_input, &s->seckey_x, &Y);
    curve25519_handshake(secret_input + CURVE25519_OUTPUT_LEN, &s->seckey_x, &s->pubkey_B);
    // Bit 1 marks a zero value from Y and bit 2 one from B; bit 4 is added below when the
    // authenticator differs.
    int bad = fill_secret_input(secret_input, s->router_id, &s->pubkey_B, &s->pubkey_X, &Y, 1, 2);

    uint8_t auth[DIGEST256_LEN];
    // This writes key_out before the authenticator has been compared, so the keys count only when
    // the function returns 0.
    derive(secret_input, s->router_id, &s->pubkey_B, &s->pubkey_X, &Y, auth, key_out, key_out_len);
    if (mox_memneq(auth, auth_candidate, DIGEST256_LEN))
        bad |= 4;

    memwipe(secret_input, 0, sizeof(secret_input));
    memwipe(auth, 0, sizeof(auth));

    // A mismatch alone returns -1 with a null message, so callers must cope with having no text.
    if (bad & 4) {
        if (msg_out)
            *msg_out = nullptr;
        log_info(LD_PROTOCOL, "Invalid result from curve25519 handshake: %d", bad);
    }
    // Runs after the mismatch branch so that its text wins: a zero value from Y together with a
    // mismatch gives bad = 5, which logs twice and leaves the zero output message in *msg_out.
    if (bad & 3) {
        if (msg_out)
            *msg_out = "Zero output from curve25519 handshake";
        log_warn(LD_PROTOCOL, "Invalid result from curve25519 handshake: %d", bad);
    }
    return bad ? -1 : 0;
}
