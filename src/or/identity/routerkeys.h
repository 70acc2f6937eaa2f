/* The relay's ed25519 identity: the permanent master key, the medium-term signing key it
 * certifies, and the short-term link authentication key and TLS link certificate that the signing
 * key certifies; their key files in keys/, the passphrase-sealed master key, and the
 * cross-certificates that bind the onion keys and the RSA identity to the master key. Main thread
 * only. */
#ifndef MOX_OR_IDENTITY_ROUTERKEYS_H
#define MOX_OR_IDENTITY_ROUTERKEYS_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct crypto_pk_t;
struct curve25519_keypair_t;
struct ed25519_keypair_t;
struct ed25519_public_key_t;
struct ed25519_secret_key_t;
struct mox_cert_t;

/* Certificate types made here besides those of or/mox_cert.h. */
#define CERT_TYPE_SIGNING_LINK 5
#define CERT_TYPE_SIGNING_AUTH 6

/* Flags of ed_key_init_from_file and ed_key_new. */
#define INIT_ED_KEY_CREATE (1u << 0)
#define INIT_ED_KEY_REPLACE (1u << 1)
#define INIT_ED_KEY_SPLIT (1u << 2)
#define INIT_ED_KEY_MISSING_SECRET_OK (1u << 3)
#define INIT_ED_KEY_NEEDCERT (1u << 4)
#define INIT_ED_KEY_EXTRA_STRONG (1u << 5)
#define INIT_ED_KEY_INCLUDE_SIGNING_KEY_IN_CERT (1u << 6)
#define INIT_ED_KEY_OMIT_SECRET (1u << 7)
#define INIT_ED_KEY_TRY_ENCRYPTED (1u << 8)
#define INIT_ED_KEY_NO_REPAIR (1u << 9)
#define INIT_ED_KEY_SUGGEST_KEYGEN (1u << 10)
#define INIT_ED_KEY_OFFLINE_SECRET (1u << 11)
#define INIT_ED_KEY_EXPLICIT_FNAME (1u << 12)

/* The key pair kept under the base name fname (a whole file name with
 * INIT_ED_KEY_EXPLICIT_FNAME), loaded, repaired or made as flags ask; with INIT_ED_KEY_NEEDCERT
 * also its certificate of cert_type by signing_key, loaded or (with INIT_ED_KEY_CREATE) made for
 * lifetime seconds from now. Messages at severity. Caller frees both; null with *cert_out null on
 * failure. A pair loaded with INIT_ED_KEY_MISSING_SECRET_OK may hold only its public half. */
MOX_MUST_CHECK ed25519_keypair_t *ed_key_init_from_file(const char *fname, uint32_t flags,
                                                        int severity,
                                                        const ed25519_keypair_t *signing_key,
                                                        time_t now, time_t lifetime,
                                                        uint8_t cert_type, mox_cert_t **cert_out);
/* A fresh pair; with INIT_ED_KEY_NEEDCERT also its certificate by signing_key in *cert_out (both
 * then required). Caller frees both; null on failure. */
MOX_MUST_CHECK ed25519_keypair_t *ed_key_new(const ed25519_keypair_t *signing_key, uint32_t flags,
                                             time_t now, time_t lifetime, uint8_t cert_type,
                                             mox_cert_t **cert_out);

/* Loads or makes and certifies the ed25519 keys as the options and key-generation switches ask.
 * 0, or -1 (logged). */
MOX_MUST_CHECK int load_ed_keys(const or_options_t *options, time_t now);
/* 1 when a key or certificate of the chain is missing, expires within its slop, or no longer
 * matches the key above it or the current TLS link certificate; else 0. */
int should_make_new_ed_keys(const or_options_t *options, time_t now);
/* Makes a certificate over the current TLS link certificate unless the one held is still good.
 * 0, or -1 when there is no TLS certificate. When no new certificate can be made the current one
 * stays and the answer is 0: the periodic check tries again. */
MOX_MUST_CHECK int generate_ed_link_cert(const or_options_t *options, time_t now);
/* Frees every key and certificate of the chain. */
void routerkeys_free_all(void);

/* ---- Getters: borrowed; valid until the keys are renewed or freed. Null when absent. ---- */

const ed25519_public_key_t *get_master_identity_key(void);
const ed25519_keypair_t *get_master_signing_keypair(void);
const mox_cert_t *get_master_signing_key_cert(void);
const ed25519_keypair_t *get_current_auth_keypair(void);
const mox_cert_t *get_current_link_cert_cert(void);
const mox_cert_t *get_current_auth_key_cert(void);
/* The RSA identity's cross-certificate over the master key and its length; null and 0 before it
 * is made. */
void get_master_rsa_crosscert(const uint8_t **cert_out, size_t *size_out);

/* ---- Cross-certificates of the onion keys ---- */

/* A type-10 certificate by the ed25519 form of onion_key over master_id_key, with the sign bit of
 * that form in *sign_out. Caller frees; null on failure. */
MOX_MUST_CHECK mox_cert_t *make_nmox_onion_key_crosscert(const curve25519_keypair_t *onion_key,
                                                         const ed25519_public_key_t *master_id_key,
                                                         time_t now, time_t lifetime,
                                                         int *sign_out);
/* The TAP onion key's raw signature over the RSA identity digest and the master key, with its
 * length in *len_out. Caller frees; null on failure. */
MOX_MUST_CHECK uint8_t *make_tap_onion_key_crosscert(const crypto_pk_t *onion_key,
                                                     const ed25519_public_key_t *master_id_key,
                                                     const crypto_pk_t *rsa_id_key, int *len_out);
/* 0 when crosscert is the RSA onion key's signature over the relay's 20-byte RSA identity
 * digest followed by its 32-byte ed25519 master identity key, else -1 after a warning. */
MOX_MUST_CHECK int check_tap_onion_key_crosscert(const uint8_t *crosscert, int crosscert_len,
                                                 const crypto_pk_t *onion_pkey,
                                                 const ed25519_public_key_t *master_id_pkey,
                                                 const uint8_t *rsa_id_digest);

#ifdef ROUTERKEYS_PRIVATE
/* The master secret sealed under a passphrase: 1 loaded into *out, 0 no readable file (errno
 * kept), -1 error (wrong tag, corrupted box, failed or, from a descriptor, wrong passphrase). */
MOX_MUST_CHECK int read_encrypted_secret_key(ed25519_secret_key_t *out, const char *fname);
/* 1 written sealed, 0 the passphrase is empty (not sealed), -1 error. */
MOX_MUST_CHECK int write_encrypted_secret_key(const ed25519_secret_key_t *key, const char *fname);
/* Frees the signing keypair and forgets it, keeping the certificates it made. */
void routerkeys_forget_signing_key_for_testing(void);
#endif

#endif
