/*
 * Turns the text of one authority key certificate into an authority_cert_t.
 * authority_cert_parse_from_string finds where the certificate ends, tokenizes and hashes that
 * range, then hands the tokens to fill_cert, which takes over the keys and checks fingerprint,
 * times and both signatures. The digest has to be in the certificate before fill_cert runs,
 * because the signature check reads it. Text identical to a stored certificate skips the signature
 * checks. Failures after the allocations share one exit that dumps the text and frees the
 * half-filled certificate.
 */
#include "or/nodelist/authcert_parse.h"

#include <cstring>
#include <string>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/sigcommon.h"

// The T1 rows must be present for tokenizing to succeed, which is why fill_cert uses the results
// of find_by_keyword without a null test. Only dir-address (T01) may be absent and needs
// find_opt_by_keyword.
static const token_rule_t dir_key_certificate_table[] = {
    AUTHCERT_MEMBERS,
    T1("fingerprint", K_FINGERPRINT, CONCAT_ARGS, NO_OBJ),
    END_OF_TABLE,
};

/* The checks of a tokenized certificate from s to eos, into cert. 0, or -1 after a warning. */
static int fill_cert(authority_cert_t *cert, smartlist_t *tokens, const char *s, const char *eos)
{
    // The required rows guarantee at least one token here. The keyword is tested before args[0] is
    // read, since a different first token may have no arguments.
    directory_token_t *tok = smartlist_get_as<directory_token_t>(tokens, 0);
    if (tok->tp != K_DIR_KEY_CERTIFICATE_VERSION || strcmp(tok->args[0], "3") != 0) {
        log_warn(LD_DIR, "Key certificate does not begin with a recognized version (3).");
        return -1;
    }
    tok = find_by_keyword(tokens, K_DIR_SIGNING_KEY);
    // Ownership of the key moves to the certificate. Clearing tok->key keeps the token cleanup
    // from freeing it as well; on a later failure authority_cert_free releases it.
    cert->signing_key = tok->key;
    tok->key = nullptr;
    if (crypto_pk_get_digest(cert->signing_key, cert->signing_key_digest) < 0)
        return -1;
    tok = find_by_keyword(tokens, K_DIR_IDENTITY_KEY);
    cert->identity_key = tok->key;
    tok->key = nullptr;

    tok = find_by_keyword(tokens, K_FINGERPRINT);
    char fp_declared[DIGEST_LEN];
    // The length is tested first so that the decode fills all DIGEST_LEN bytes of fp_declared,
    // which the memcmp below reads in full.
    if (strlen(tok->args[0]) != HEX_DIGEST_LEN ||
        base16_decode(fp_declared, DIGEST_LEN, tok->args[0], HEX_DIGEST_LEN) < 0) {
        /* Quoted and escaped: the text comes from whoever served the certificate. */
        log_warn(LD_DIR, "Couldn't decode key certificate fingerprint %s", escaped(tok->args[0]));
        return -1;
    }
    // The identity digest is computed from the key itself, not taken from the declared
    // fingerprint. The store lookup and the cross-certification check below both depend on it.
    if (crypto_pk_get_digest(cert->identity_key, cert->cache_info.identity_digest) < 0)
        return -1;
    if (memcmp(cert->cache_info.identity_digest, fp_declared, DIGEST_LEN) != 0) {
        log_warn(LD_DIR, "Digest of certificate key didn't match declared fingerprint");
        return -1;
    }

    if ((tok = find_opt_by_keyword(tokens, K_DIR_ADDRESS))) {
        char *address = nullptr;
        uint16_t port = 0;
        struct in_addr in;
        const int ok = mox_addr_port_split(LOG_WARN, tok->args[0], &address, &port) == 0 &&
                       mox_inet_aton(address, &in);
        mox_free(address);
        if (!ok) {
            log_warn(LD_DIR, "Couldn't parse dir-address in certificate");
            return -1;
        }
        cert->addr = ntohl(in.s_addr);
        cert->dir_port = port;
    }

    // Only the format of the two times matters here; neither is compared with the clock, so an
    // expired certificate still parses.
    tok = find_by_keyword(tokens, K_DIR_KEY_PUBLISHED);
    if (parse_iso_time(tok->args[0], &cert->cache_info.published_on) < 0)
        return -1;
    tok = find_by_keyword(tokens, K_DIR_KEY_EXPIRES);
    if (parse_iso_time(tok->args[0], &cert->expires) < 0)
        return -1;

    // The certification has to be the last item, so that nothing follows the signature inside the
    // certificate. tok keeps pointing at it for the signature check further down.
    tok = smartlist_get_as<directory_token_t>(tokens, smartlist_len(tokens) - 1);
    if (tok->tp != K_DIR_KEY_CERTIFICATION) {
        log_warn(LD_DIR, "Certificate didn't end with dir-key-certification.");
        return -1;
    }

    const size_t len = (size_t)(eos - s);
    const authority_cert_t *old =
        authority_cert_get_by_digests(cert->cache_info.identity_digest, cert->signing_key_digest);
    // Length and bytes must both match, not just the two digests: a reissued certificate can have
    // the same keys but new times, and then needs its signatures checked.
    if (old && old->cache_info.signed_descriptor_body &&
        old->cache_info.signed_descriptor_len == len &&
        !memcmp(s, old->cache_info.signed_descriptor_body, len)) {
        log_debug(LD_DIR, "We already checked the signature on this certificate; no need to do "
                          "so again.");
        return 0;
    }
    if (check_signature_token(cert->cache_info.signed_descriptor_digest, tok, cert->identity_key, 0,
                              "key certificate") < 0)
        return -1;
    // The opposite direction: the signing key signs the identity digest, which shows that its
    // holder agreed to be bound to this identity.
    tok = find_by_keyword(tokens, K_DIR_KEY_CROSSCERT);
    if (check_signature_token(cert->cache_info.identity_digest, tok, cert->signing_key,
                              CST_NO_CHECK_OBJTYPE, "key cross-certification") < 0)
        return -1;
    return 0;
}

authority_cert_t *authority_cert_parse_from_string(const char *s, const char **end_of_string)
{
    s = eat_whitespace(s);
    // The leading newline makes the keyword match only at the start of a line. Searching for the
    // signature's end from here skips the object of an earlier dir-key-crosscert.
    const char *eos = strstr(s, "\ndir-key-certification");
    if (!eos) {
        log_warn(LD_DIR, "No signature found on key certificate");
        return nullptr;
    }
    static const char SIG_END[] = "\n-----END SIGNATURE-----\n";
    eos = strstr(eos, SIG_END);
    if (!eos) {
        log_warn(LD_DIR, "No end-of-signature found on key certificate");
        return nullptr;
    }
    // sizeof counts the terminating NUL, hence the - 1; eos ends up just behind the newline of the
    // END line.
    eos += sizeof(SIG_END) - 1;
    const size_t len = (size_t)(eos - s);
    if (len > MAX_CERT_SIZE) {
        log_warn(LD_DIR, "Certificate is far too big (at %lu bytes long); rejecting",
                 (unsigned long)len);
        return nullptr;
    }

    // The returns above have nothing to release. From here on, failures must go to err so that the
    // area, the tokens and the certificate are freed.
    authority_cert_t *cert = nullptr;
    memarea_t *area = memarea_new();
    smartlist_t *tokens = smartlist_new();
    char digest[DIGEST_LEN];
    if (tokenize_string(area, s, eos, tokens, dir_key_certificate_table, 0) < 0) {
        log_warn(LD_DIR, "Error tokenizing key certificate");
        goto err;
    }
    if (router_get_hash_impl(s, len, digest, "dir-key-certificate-version",
                             "\ndir-key-certification") < 0)
        goto err;
    cert = static_cast<authority_cert_t *>(mox_malloc_zero(sizeof(authority_cert_t)));
    // Zeroed memory would read as index 0, a possible list position; -1 marks the certificate as
    // being in no list.
    cert->cache_info.routerlist_index = -1;
    memcpy(cert->cache_info.signed_descriptor_digest, digest, DIGEST_LEN);
    if (fill_cert(cert, tokens, s, eos) < 0)
        goto err;

    // The certificate gets its own copy of the text, so it does not depend on the caller's buffer.
    cert->cache_info.signed_descriptor_body = static_cast<char *>(mox_memdup_nulterm(s, len));
    cert->cache_info.signed_descriptor_len = len;
    cert->cache_info.saved_location = SAVED_NOWHERE;
    // Written on success only; after a null return the caller's pointer is unchanged.
    if (end_of_string)
        *end_of_string = eat_whitespace(eos);
    goto done;
err : {
    // s runs on past this certificate, so the dump needs a terminated copy of len bytes. The
    // braces limit the string's scope, because goto done may not jump over its initialization.
    const std::string text(s, len);
    dump_desc(text.c_str(), "authority cert");
}
    authority_cert_free(cert);
done:
    token_list_clear(tokens);
    smartlist_free(tokens);
    memarea_drop_all(area);
    return cert;
}
