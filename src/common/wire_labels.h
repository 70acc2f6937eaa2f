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

/* Hashed with SHA-256 in front of the ed25519-signed part of a router descriptor or an
 * extra-info document; the digest is what the relay's ed25519 signing key signs. */
inline constexpr char ROUTER_DESC_ED25519_SIG_PREFIX[] = "Relay descriptor ed25519 signature";
#define ROUTER_DESC_ED25519_SIG_PREFIX_LEN 34
static_assert(sizeof(ROUTER_DESC_ED25519_SIG_PREFIX) - 1 == ROUTER_DESC_ED25519_SIG_PREFIX_LEN);

/* Link certificate names are a random host name between these parts. */
#define MOX_TLS_HOSTNAME_PREFIX "www."
#define MOX_TLS_CERT_SUBJECT_SUFFIX ".net"
#define MOX_TLS_CERT_ISSUER_SUFFIX ".com"
#define MOX_TLS_SNI_SUFFIX ".com"

/* The curve25519 circuit handshake (nmox). The protocol identifier is hashed into every key
 * derivation; the other strings key the HMACs and the HKDF, and name the server's role in the
 * authenticator. None of them carries a terminator on the wire. */
inline constexpr char NMOX_PROTOID[] = "mox-nmox-curve25519-v001";
inline constexpr char NMOX_T_MAC[] = "mox-nmox-curve25519-v001:mac";
inline constexpr char NMOX_T_KEY[] = "mox-nmox-curve25519-v001:key_extract";
inline constexpr char NMOX_T_VERIFY[] = "mox-nmox-curve25519-v001:verify";
inline constexpr char NMOX_M_EXPAND[] = "mox-nmox-curve25519-v001:key_expand";
inline constexpr char NMOX_SERVER_ROLE[] = "Server";
static_assert(sizeof(NMOX_PROTOID) - 1 == 24);
static_assert(sizeof(NMOX_T_MAC) - 1 == 28);
static_assert(sizeof(NMOX_T_KEY) - 1 == 36);
static_assert(sizeof(NMOX_T_VERIFY) - 1 == 31);
static_assert(sizeof(NMOX_M_EXPAND) - 1 == 35);
static_assert(sizeof(NMOX_SERVER_ROLE) - 1 == 6);

/* Put in front of an nmox request carried in the CREATE and EXTEND forms made for the older
 * handshake, so that a relay tells the two apart (16 bytes on the wire, no terminator). */
inline constexpr char NMOX_LEGACY_MARKER[] = "nmoxNMOXnmoxNMOX";
#define NMOX_LEGACY_MARKER_LEN 16
static_assert(sizeof(NMOX_LEGACY_MARKER) - 1 == NMOX_LEGACY_MARKER_LEN);

/* The context strings in front of the two nonces in the Extended ORPort's HMACs: the relay's
 * proof uses the first, the transport proxy's the second. 46 bytes each on the wire, no
 * terminator. */
inline constexpr char EXT_OR_AUTH_SERVER_TO_CLIENT_CONST[] =
    "Mox transport-proxy auth: server-to-client MAC";
inline constexpr char EXT_OR_AUTH_CLIENT_TO_SERVER_CONST[] =
    "Mox transport-proxy auth: client-to-server MAC";
#define EXT_OR_AUTH_CONST_LEN 46
static_assert(sizeof(EXT_OR_AUTH_SERVER_TO_CLIENT_CONST) - 1 == EXT_OR_AUTH_CONST_LEN);
static_assert(sizeof(EXT_OR_AUTH_CLIENT_TO_SERVER_CONST) - 1 == EXT_OR_AUTH_CONST_LEN);

/* The HMAC-SHA256 keys of the control port's safe-cookie exchange: the daemon proves it knows the
 * cookie with the first, the controller with the second. Controllers written elsewhere must use
 * them byte for byte (56 bytes each, no terminator). */
// clang-format off
inline constexpr char SAFECOOKIE_SERVER_TO_CONTROLLER_KEY[] = "Mox safe cookie authentication, daemon-to-controller key";
inline constexpr char SAFECOOKIE_CONTROLLER_TO_SERVER_KEY[] = "Mox safe cookie authentication, controller-to-daemon key";
// clang-format on
#define SAFECOOKIE_KEY_LEN 56
static_assert(sizeof(SAFECOOKIE_SERVER_TO_CONTROLLER_KEY) - 1 == SAFECOOKIE_KEY_LEN);
static_assert(sizeof(SAFECOOKIE_CONTROLLER_TO_SERVER_KEY) - 1 == SAFECOOKIE_KEY_LEN);

/* Hashed after the 20-byte circuit nonce of an introduction circuit to make the handshake digest
 * of ESTABLISH_INTRO; the service and the introduction point append the same 9 bytes (no
 * terminator on the wire). */
inline constexpr char REND_INTRO_HS_LABEL[] = "MOX-INTRO";
#define REND_INTRO_HS_LABEL_LEN 9
static_assert(sizeof(REND_INTRO_HS_LABEL) - 1 == REND_INTRO_HS_LABEL_LEN);

#endif
