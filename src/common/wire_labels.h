/* Texts that every node must use byte for byte: the labels hashed into key derivations and
 * link authentication, and the parts of the names in link certificates. They are defined here
 * once, so that no two modules can drift apart. */
#ifndef MOX_COMMON_WIRE_LABELS_H
#define MOX_COMMON_WIRE_LABELS_H

/* Hashed in front of a blinding parameter to make the ed25519 blinding factor. */
inline constexpr char ED25519_BLIND_FACTOR_LABEL[] = "Derive a key blinding factor";
/* Hashed in front of a secret key's nonce prefix to make the blinded key's prefix. */
inline constexpr char ED25519_BLIND_NONCE_LABEL[] = "Derive the nonce prefix of blinded keys";
/* Hashed after a curve25519 secret key, with its terminating zero, to make the nonce prefix of
 * the ed25519 key converted from it. */
inline constexpr char ED25519_CONVERSION_LABEL[] =
    "Derive an ed25519 nonce prefix from curve25519 keys";
static_assert(sizeof(ED25519_BLIND_FACTOR_LABEL) - 1 == 28);
static_assert(sizeof(ED25519_BLIND_NONCE_LABEL) - 1 == 39);
static_assert(sizeof(ED25519_CONVERSION_LABEL) == 52);

/* The method label at the start of every AUTHENTICATE body of the first method (8 bytes on the
 * wire, no terminator). */
inline constexpr char AUTH1_METHOD_LABEL[] = "LNKAUTH1";
#define AUTH1_METHOD_LABEL_LEN 8
static_assert(sizeof(AUTH1_METHOD_LABEL) - 1 == AUTH1_METHOD_LABEL_LEN);

/* The six-character HKDF info of the RFC 2440 key expansion beyond 20 bytes. */
inline constexpr char S2K_RFC2440_EXPAND_LABEL[] = "KEYEXT";
static_assert(sizeof(S2K_RFC2440_EXPAND_LABEL) - 1 == 6);

/* The label after both TLS randoms in the link-authentication secret: 40 characters and the
 * terminator, included. */
inline constexpr char MOX_TLS_SECRETS_LABEL[] = "Keyed TLS secret for link authentication";
static_assert(sizeof(MOX_TLS_SECRETS_LABEL) == 41);

/* Link certificate names are a random host name between these parts. */
#define MOX_TLS_HOSTNAME_PREFIX "www."
#define MOX_TLS_CERT_SUBJECT_SUFFIX ".net"
#define MOX_TLS_CERT_ISSUER_SUFFIX ".com"
#define MOX_TLS_SNI_SUFFIX ".com"

#endif
