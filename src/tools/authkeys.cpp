/*
 * Builds the text of a directory authority's key certificate and stores and loads its identity
 * key, plain or sealed with a passphrase. The certificate is assembled line by line and signed
 * last, since the identity's signature covers all the text before it. Writing seals the key when a
 * passphrase is given; reading decides by the header of the file, so both sides have to share the
 * same type and tag constants. Failures come back as null or -1, and returned strings and keys
 * belong to the caller.
 */
#include "tools/authkeys.h"

#include <cstring>
#include <string>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_pwbox.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/crypto_s2k.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/nodelist/sigcommon.h"

/* The PEM of a key's public part, or "" after a warning. */
static std::string public_pem(const crypto_pk_t *key)
{
    char *pem = nullptr;
    size_t len = 0;
    if (crypto_pk_write_public_key_to_string(const_cast<crypto_pk_t *>(key), &pem, &len) < 0)
        return "";
    std::string out(pem, len);
    mox_free(pem);
    return out;
}

// Both keys need their private halves, because each one signs something here. The dir-address line
// is left out when dir_address is null.
char *authkeys_make_certificate(const crypto_pk_t *identity, const crypto_pk_t *signing,
                                time_t published, time_t expires, const char *dir_address)
{
    char id_digest[DIGEST_LEN];
    char fp[HEX_DIGEST_LEN + 1];
    if (crypto_pk_get_digest(identity, id_digest) < 0)
        return nullptr;
    base16_encode(fp, sizeof(fp), id_digest, DIGEST_LEN);
    char published_s[ISO_TIME_LEN + 1], expires_s[ISO_TIME_LEN + 1];
    format_iso_time(published_s, published);
    format_iso_time(expires_s, expires);
    const std::string id_pem = public_pem(identity), sk_pem = public_pem(signing);
    if (id_pem.empty() || sk_pem.empty())
        return nullptr;

    /* The signing key signs the identity digest: the cross-certification. */
    char *cross = router_get_dirobj_signature(id_digest, DIGEST_LEN, signing);
    if (!cross)
        return nullptr;
    std::string cross_block(cross);
    mox_free(cross);
    // Inserts "ID " after both labels, so that a block that begins with "BEGIN X" and ends with
    // "END X" is named "ID X" at both ends.
    for (const char *label : {"-----BEGIN ", "-----END "}) {
        const size_t pos = cross_block.find(label);
        cross_block.insert(pos + strlen(label), "ID ");
    }

    std::string text = "dir-key-certificate-version 3\n";
    if (dir_address)
        text += std::string("dir-address ") + dir_address + "\n";
    text += std::string("fingerprint ") + fp + "\n";
    text += std::string("dir-key-published ") + published_s + "\n";
    text += std::string("dir-key-expires ") + expires_s + "\n";
    // No newline is added after the key and signature blocks, as each already ends with one; the
    // next keyword has to start a line.
    text += "dir-identity-key\n" + id_pem;
    text += "dir-signing-key\n" + sk_pem;
    text += "dir-key-crosscert\n" + cross_block;
    text += "dir-key-certification\n";

    // The digest covers everything up to and including the newline after dir-key-certification. A
    // new line in the certificate has to be added above this point, or the signature won't cover
    // it.
    char digest[DIGEST_LEN];
    if (crypto_digest(digest, text.data(), text.size()) < 0)
        return nullptr;
    char *sig = router_get_dirobj_signature(digest, DIGEST_LEN, identity);
    if (!sig)
        return nullptr;
    text += sig;
    mox_free(sig);
    return mox_strdup(text.c_str());
}

time_t authkeys_add_months(time_t t, int months)
{
    struct tm tm;
    if (!mox_gmtime_r(&t, &tm))
        return -1;
    // Counts months from January of the starting year, then splits them again: November (10) plus
    // 14 is 24, giving two years and month 0.
    const long total = (long)tm.tm_mon + months;
    tm.tm_year += (int)(total / 12);
    tm.tm_mon = (int)(total % 12);
    time_t out;
    if (mox_timegm(&tm, &out) < 0)
        return -1;
    return out;
}

int authkeys_address_ok(const char *text)
{
    char *host = nullptr;
    uint16_t port = 0;
    struct in_addr in;
    // The order matters: host is parsed only after a successful split has set it, and port 0 is
    // refused before that.
    const int ok = mox_addr_port_split(LOG_WARN, text, &host, &port) == 0 && port != 0 &&
                   mox_inet_aton(host, &in);
    mox_free(host);
    return ok;
}

int authkeys_write_identity(const char *fname, crypto_pk_t *identity, const char *passphrase)
{
    // Without a passphrase the key is written as plain PEM.
    if (!passphrase)
        return crypto_pk_write_private_key_to_filename(identity, fname);
    char *pem = nullptr;
    size_t len = 0;
    if (crypto_pk_write_private_key_to_string(identity, &pem, &len) < 0)
        return -1;
    uint8_t *box = nullptr;
    size_t box_len = 0;
    int r = crypto_pwbox(&box, &box_len, reinterpret_cast<const uint8_t *>(pem), len, passphrase,
                         strlen(passphrase), S2K_FLAG_PBKDF2);
    // The clear key is wiped before the result is looked at, so neither outcome leaves it in
    // memory.
    memwipe(pem, 0, len);
    mox_free(pem);
    if (r < 0) {
        log_warn(LD_CRYPTO, "Couldn't seal the identity key.");
        return -1;
    }
    r = crypto_write_tagged_contents_to_file(fname, AUTHKEYS_SEALED_TYPE, AUTHKEYS_SEALED_TAG, box,
                                             box_len);
    mox_free(box);
    return r;
}

int authkeys_identity_is_sealed(const char *fname)
{
    // A missing file counts as not sealed and gives no complaint here; the plain read that follows
    // reports it.
    char *contents = read_file_to_str(fname, RFTS_BIN | RFTS_IGNORE_MISSING, nullptr);
    const int sealed = contents && !strcmpstart(contents, "== " AUTHKEYS_SEALED_TYPE ": ");
    if (contents) {
        // For an unsealed file this buffer holds the private key in the clear.
        memwipe(contents, 0, strlen(contents));
        mox_free(contents);
    }
    return sealed;
}

crypto_pk_t *authkeys_read_identity(const char *fname, const char *passphrase,
                                    int *needs_passphrase_out)
{
    if (needs_passphrase_out)
        *needs_passphrase_out = 0;
    crypto_pk_t *key = crypto_pk_new();
    if (!authkeys_identity_is_sealed(fname)) {
        // Returning key after a failure relies on crypto_pk_free setting the variable to null.
        if (crypto_pk_read_private_key_from_filename(key, fname) < 0)
            crypto_pk_free(key);
        return key;
    }
    // The flag tells the caller that a passphrase is what is lacking, as opposed to a missing or
    // damaged file.
    if (!passphrase) {
        if (needs_passphrase_out)
            *needs_passphrase_out = 1;
        crypto_pk_free(key);
        return nullptr;
    }
    /* A sealed RSA key of up to 8192 bits fits in this. */
    constexpr size_t MAX_SEALED = 16384;
    uint8_t *box = static_cast<uint8_t *>(mox_malloc(MAX_SEALED));
    char *tag = nullptr;
    const ssize_t box_len = crypto_read_tagged_contents_from_file(fname, AUTHKEYS_SEALED_TYPE, &tag,
                                                                  box, (ssize_t)MAX_SEALED);
    mox_free(tag);
    uint8_t *pem = nullptr;
    size_t pem_len = 0;
    // A negative length ends the test early, so it is never converted to a huge size for
    // crypto_unpwbox.
    if (box_len < 0 || crypto_unpwbox(&pem, &pem_len, box, (size_t)box_len, passphrase,
                                      strlen(passphrase)) != PWBOX_OPEN_OK) {
        log_warn(LD_CRYPTO,
                 "Couldn't open the sealed identity key in \"%s\": wrong passphrase or a "
                 "damaged file.",
                 fname);
        crypto_pk_free(key);
    } else if (crypto_pk_read_private_key_from_string(key, reinterpret_cast<const char *>(pem),
                                                      (ssize_t)pem_len) < 0 ||
               crypto_pk_check_key(key) != 1) {
        // A key that opens and parses but fails its consistency check is dropped as well.
        crypto_pk_free(key);
    }
    // Reached on success and failure alike, so the decrypted PEM is wiped in both cases.
    if (pem) {
        memwipe(pem, 0, pem_len);
        mox_free(pem);
    }
    mox_free(box);
    return key;
}
