#include "or/relay/routerkeys.h"

#include <cstring>

#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"

/* interim: ed25519 keys are not built yet; a relay or a key-generation run is refused. */
int load_ed_keys(const or_options_t *options, time_t now)
{
    (void)now;
    if (!server_mode(options) && options->command != CMD_KEYGEN)
        return 0;
    log_warn(LD_OR, "ed25519 relay keys cannot be loaded or made by this build yet.");
    return -1;
}

/* interim: there are no keys that could be due. */
int should_make_new_ed_keys(const or_options_t *options, time_t now)
{
    (void)options;
    (void)now;
    return 0;
}

/* interim: there is no signing key to certify a link key with. */
int generate_ed_link_cert(const or_options_t *options, time_t now)
{
    (void)now;
    return server_mode(options) ? -1 : 0;
}

void routerkeys_free_all(void) {}

int check_tap_onion_key_crosscert(const uint8_t *crosscert, int crosscert_len,
                                  const crypto_pk_t *onion_pkey,
                                  const ed25519_public_key_t *master_id_pkey,
                                  const uint8_t *rsa_id_digest)
{
    constexpr int SIGNED_LEN = DIGEST_LEN + ED25519_PUBKEY_LEN;
    if (crosscert_len < 0)
        return -1;
    const size_t keysize = crypto_pk_keysize(onion_pkey);
    auto *cc = static_cast<uint8_t *>(mox_malloc(keysize));
    const int cc_len =
        crypto_pk_public_checksig(onion_pkey, reinterpret_cast<char *>(cc), keysize,
                                  reinterpret_cast<const char *>(crosscert), (size_t)crosscert_len);
    int r = -1;
    if (cc_len < SIGNED_LEN) {
        log_warn(LD_DIR, "Short signature on cross-certification with TAP key");
    } else if (cc_len != SIGNED_LEN || mox_memneq(cc, rsa_id_digest, DIGEST_LEN) ||
               mox_memneq(cc + DIGEST_LEN, master_id_pkey->pubkey, ED25519_PUBKEY_LEN)) {
        /* The whole signed value must be the two identities, not merely begin with them. */
        log_warn(LD_DIR, "Incorrect cross-certification with TAP key");
    } else {
        r = 0;
    }
    mox_free(cc);
    return r;
}
