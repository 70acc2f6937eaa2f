/* Authority key certificates: an authority's signing key certified by its identity key, and the
 * signing key's signature over the identity (the cross-certification). */
#ifndef MOX_OR_NODELIST_AUTHCERT_PARSE_H
#define MOX_OR_NODELIST_AUTHCERT_PARSE_H

#include "common/util.h"
#include "or/nodelist/parsecommon.h"
#include "or/or.h"

/* The rows of a certificate that a vote carries in its header too. */
#define AUTHCERT_MEMBERS                                                                           \
    T1("dir-key-certificate-version", K_DIR_KEY_CERTIFICATE_VERSION, GE(1), NO_OBJ),               \
        T1("dir-identity-key", K_DIR_IDENTITY_KEY, NO_ARGS, NEED_KEY),                             \
        T1("dir-key-published", K_DIR_KEY_PUBLISHED, CONCAT_ARGS, NO_OBJ),                         \
        T1("dir-key-expires", K_DIR_KEY_EXPIRES, CONCAT_ARGS, NO_OBJ),                             \
        T1("dir-signing-key", K_DIR_SIGNING_KEY, NO_ARGS, NEED_KEY),                               \
        T1("dir-key-crosscert", K_DIR_KEY_CROSSCERT, NO_ARGS, NEED_OBJ),                           \
        T1("dir-key-certification", K_DIR_KEY_CERTIFICATION, NO_ARGS, NEED_OBJ),                   \
        T01("dir-address", K_DIR_ADDRESS, GE(1), NO_OBJ)

/* The longest certificate accepted, up to the end of its signature. */
constexpr size_t MAX_CERT_SIZE = 128 * 1024;

/* The certificate at the start of s (after white space and comments). When end_of_string is
 * given it receives the position after the certificate and the white space and comments
 * behind it. Caller frees with authority_cert_free; null after a warning. */
authority_cert_t *authority_cert_parse_from_string(const char *s, const char **end_of_string);

#endif
