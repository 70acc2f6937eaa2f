/*
 * Loads, makes, renews and checks the relay's chain of ed25519 keys: the master key signs a
 * medium-term signing key, which signs the authentication key and a certificate over the TLS link
 * certificate. load_ed_keys reads the signing key, lets plan_ed_keys decide how much of the master
 * key is needed, checks what it loaded and installs the result last, so a failure leaves the
 * installed keys in place. generate_ed_link_cert comes after it, because it signs with the
 * installed key, and should_make_new_ed_keys tells when to repeat both. The end of the code makes
 * and checks the cross-certificates that tie onion keys to the identities.
 */
#define ROUTERKEYS_PRIVATE
#include "or/identity/routerkeys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/compat.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_pwbox.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/crypto/x509.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/mox_cert.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

namespace
{

// Public half only: load_ed_keys wipes the secret before installing it. Once set it is not
// replaced by later loads, which makes it the reference check_master_key compares against.
ed25519_keypair_t *master_identity_key = nullptr;
// Kept with its secret, since it signs the link and authentication certificates. It is replaced
// together with signing_key_cert, so the two describe the same key.
ed25519_keypair_t *master_signing_key = nullptr;
mox_cert_t *signing_key_cert = nullptr;
ed25519_keypair_t *current_auth_key = nullptr;
mox_cert_t *auth_key_cert = nullptr;
// The signed_key in this certificate is not an ed25519 key but the SHA-256 digest of the TLS link
// certificate it vouches for.
mox_cert_t *link_cert_cert = nullptr;
// Made once and then kept until routerkeys_free_all; make_link_keys does not renew it.
uint8_t *rsa_ed_crosscert = nullptr;
size_t rsa_ed_crosscert_len = 0;

constexpr char ED_SECRET_TYPE[] = "ed25519v1-secret";
constexpr char ED_CERT_TYPE[] = "ed25519v1-cert";
constexpr char BOXED_KEY_TYPE[] = "Boxed Ed25519 key";
constexpr char BOXED_KEY_TAG[] = "master";
/* Longest encoded certificate and sealed box that are read back. */
constexpr ssize_t MAX_CERT_FILE_BODY = 256;
constexpr ssize_t MAX_BOX_FILE_BODY = 256;
constexpr size_t PASSPHRASE_BUF_LEN = 256;
/* The RSA identity vouches for the master key for ten years. */
constexpr time_t RSA_ED_CROSSCERT_LIFETIME = 315360000;

// A missing certificate counts as expiring, so callers need no null test. With valid_until 10000
// and slop 3600 the answer is still false at now 6400 (10000 < 10000) and turns true at 6401.
bool expires_soon(const mox_cert_t *cert, time_t now, int slop)
{
    return !cert || cert->valid_until < now + slop;
}

// Pairs are allocated zeroed and only a loaded or generated secret fills seckey, so an all-zero
// secret is the mark of a pair that has just its public half. A wiped secret reads the same way.
bool has_secret(const ed25519_keypair_t *kp)
{
    return !safe_mem_is_zero(kp->seckey.seckey, sizeof(kp->seckey.seckey));
}

/* The file names of one key: secret, sealed secret, public key and certificate. */
struct ed_key_files {
    // With INIT_ED_KEY_EXPLICIT_FNAME this and encrypted name the same path, so code that removes
    // one must first compare the two.
    char *secret = nullptr;
    char *encrypted = nullptr;
    char *pub = nullptr;
    char *cert = nullptr;
    ed_key_files(const char *base, uint32_t flags)
    {
        // The explicit name is used as it stands for the secret, sealed or not, and held as two
        // copies because the destructor frees each. The public key and certificate still get their
        // suffixes: base "k" gives "k_public_key" and "k_cert".
        if (flags & INIT_ED_KEY_EXPLICIT_FNAME) {
            secret = mox_strdup(base);
            encrypted = mox_strdup(base);
        } else {
            mox_asprintf(&secret, "%s_secret_key", base);
            mox_asprintf(&encrypted, "%s_secret_key_encrypted", base);
        }
        mox_asprintf(&pub, "%s_public_key", base);
        mox_asprintf(&cert, "%s_cert", base);
    }
    ~ed_key_files()
    {
        mox_free(secret);
        mox_free(encrypted);
        mox_free(pub);
        mox_free(cert);
    }
    // A copy would share the raw pointers and free them twice.
    ed_key_files(const ed_key_files &) = delete;
    ed_key_files &operator=(const ed_key_files &) = delete;
};

// A file that is already gone is the wanted result and passes silently. Other failures are only
// logged, because the callers are cleaning up and have their own result to return.
void unlink_if_present(const char *fname)
{
    if (unlink(fname) < 0 && errno != ENOENT)
        log_info(LD_FS, "Couldn't remove \"%s\": %s", fname, strerror(errno));
}

/* ---- Passphrases ---- */

/* A passphrase into buf (PASSPHRASE_BUF_LEN bytes, terminated): its length, or -1. From the
 * descriptor it is read once and taken as it is, since a descriptor cannot be asked twice. */
ssize_t do_getpass(const char *prompt, char *buf, bool twice)
{
    const or_options_t *options = get_options();
    ssize_t len = -1;
    // Length 0 means "no passphrase"; write_encrypted_secret_key takes it as a request to leave
    // the key unsealed.
    if (options->keygen_force_passphrase == FORCE_PASSPHRASE_OFF) {
        buf[0] = '\0';
        return 0;
    }
    if (options->use_keygen_passphrase_fd) {
        // One byte is held back for the terminator, so at most 255 bytes are taken from the
        // descriptor. A trailing newline is not removed here.
        len = read_all(options->keygen_passphrase_fd, buf, PASSPHRASE_BUF_LEN - 1, 0);
        buf[len < 0 ? 0 : len] = '\0';
    } else {
        char again[PASSPHRASE_BUF_LEN];
        char *prompt2 = nullptr;
        const size_t plen = strlen(prompt);
        const char *more = "One more time:";
        // Right-aligns the second prompt under the first. "Enter new passphrase:" has 21
        // characters and "One more time:" has 14, so 7 spaces go in front; a shorter first prompt
        // gets none.
        const size_t pad = plen > strlen(more) ? plen - strlen(more) : 0;
        mox_asprintf(&prompt2, "%*s%s", (int)pad, "", more);
        for (;;) {
            len = mox_getpass(prompt, buf, PASSPHRASE_BUF_LEN);
            if (len < 0 || !twice)
                break;
            const ssize_t len2 = mox_getpass(prompt2, again, sizeof(again));
            // The lengths are compared first, so the buffers are compared only over bytes both
            // reads filled. A failed second read gives -1, counts as a mismatch and starts the
            // pair of prompts again.
            const bool same = len2 == len && mox_memeq(buf, again, (size_t)len);
            memwipe(again, 0, sizeof(again));
            if (same)
                break;
            fputs("That didn't match.\n", stderr);
            memwipe(buf, 0, PASSPHRASE_BUF_LEN);
        }
        mox_free(prompt2);
    }
    // When a passphrase is mandatory an empty one becomes a failure; returned as 0 it would make
    // the caller store the key unsealed.
    if (len == 0 && options->keygen_force_passphrase == FORCE_PASSPHRASE_ON)
        len = -1;
    if (len < 0)
        memwipe(buf, 0, PASSPHRASE_BUF_LEN);
    return len;
}

/* ---- Certificates in files ---- */

/* The certificate in fname with the tag "type<cert_type>", or null. Caller frees. */
mox_cert_t *read_cert_file(const char *fname, uint8_t cert_type)
{
    uint8_t buf[MAX_CERT_FILE_BODY];
    char *tag = nullptr;
    char want[16];
    mox_snprintf(want, sizeof(want), "type%d", cert_type);
    // The type is part of the tag, so a certificate of another kind under this name is refused
    // before it is parsed. A missing file, an oversized body and a wrong tag all end as null; the
    // signature is left to cert_rejection and check_master_key.
    const ssize_t len =
        crypto_read_tagged_contents_from_file(fname, ED_CERT_TYPE, &tag, buf, sizeof(buf));
    mox_cert_t *cert = nullptr;
    if (len >= 0 && tag && !strcmp(tag, want))
        cert = mox_cert_parse(buf, (size_t)len);
    mox_free(tag);
    return cert;
}

// The tag comes from the certificate's own type, which is what lets read_cert_file accept the file
// when asked for that type.
int write_cert_file(const mox_cert_t *cert, const char *fname)
{
    char tag[16];
    mox_snprintf(tag, sizeof(tag), "type%d", cert->cert_type);
    return crypto_write_tagged_contents_to_file(fname, ED_CERT_TYPE, tag, cert->encoded,
                                                cert->encoded_len);
}

/* Null when cert is fit to keep for kp: for kp's key, and with signing_key, signed by it and
 * unexpired. Otherwise the reason. */
const char *cert_rejection(mox_cert_t *cert, const ed25519_keypair_t *kp,
                           const ed25519_keypair_t *signing_key, time_t now)
{
    if (!cert)
        return "Cert was unparseable";
    // A certificate left beside a replaced key is caught here, even when no signing key is at hand
    // to check the signature.
    if (!ed25519_pubkey_eq(&cert->signed_key, &kp->pubkey))
        return "Cert was for wrong key";
    // Without a signing key neither signature nor expiry has been looked at. load_ed_keys loads
    // the signing certificate this way and makes up for it: plan_ed_keys judges the expiry and
    // check_master_key the signature.
    if (!signing_key)
        return nullptr;
    // The check fails for an expired certificate as well as for a bad signature; cert_expired
    // tells the two apart for the log.
    if (mox_cert_checksig(cert, &signing_key->pubkey, now) < 0)
        return cert->cert_expired ? "Certificate is expired" : "Can't check certificate";
    if (cert->signing_key_included && !ed25519_pubkey_eq(&cert->signing_key, &signing_key->pubkey))
        return "Certificate signed by unexpectd key!";
    return nullptr;
}

/* Step of ed_key_init_from_file: the certificate of kp, loaded or made. 0 or -1 (logged). */
int load_or_make_cert(const ed_key_files &files, uint32_t flags, int severity,
                      const ed25519_keypair_t *kp, const ed25519_keypair_t *signing_key, time_t now,
                      time_t lifetime, uint8_t cert_type, mox_cert_t **cert_out)
{
    mox_cert_t *cert = read_cert_file(files.cert, cert_type);
    // A certificate file that does not exist arrives as null and is reported with the same reason
    // as one that does not parse.
    const char *why = cert_rejection(cert, kp, signing_key, now);
    if (!why) {
        *cert_out = cert;
        return 0;
    }
    mox_log(severity, LD_OR, "%s", why);
    mox_cert_free(cert);
    // A replacement needs both the signing key and permission to create. Otherwise the whole key
    // load fails, so a caller that asked for a certificate does not get a key without one.
    if (!signing_key || !(flags & INIT_ED_KEY_CREATE)) {
        mox_log(severity, LD_OR, "Without signing key, can't create certificate");
        return -1;
    }
    const uint32_t cflags =
        (flags & INIT_ED_KEY_INCLUDE_SIGNING_KEY_IN_CERT) ? MOX_CERT_INCLUDE_SIGNING_KEY : 0;
    cert = mox_cert_create(signing_key, cert_type, &kp->pubkey, now, lifetime, cflags);
    if (!cert) {
        mox_log(severity, LD_OR, "Couldn't create certificate");
        return -1;
    }
    // A certificate that could not be stored is not handed out, and what may be a partial file is
    // removed so that the next start does not find it.
    if (write_cert_file(cert, files.cert) < 0) {
        mox_log(severity, LD_OR, "Couldn't write cert to disk.");
        unlink_if_present(files.cert);
        mox_cert_free(cert);
        return -1;
    }
    *cert_out = cert;
    return 0;
}

/* Step of ed_key_init_from_file: writes the secret (sealed when asked), the public key and the
 * certificate. A key made in this call loses its files again when a write fails. 0 or -1. */
int write_key_files(const ed_key_files &files, uint32_t flags, int severity,
                    const ed25519_keypair_t *kp, const mox_cert_t *cert, const char *tag,
                    bool created)
{
    bool ok = true, sealed = false;
    if (flags & INIT_ED_KEY_TRY_ENCRYPTED) {
        // The result is three-way: 1 sealed, 0 an empty passphrase, which falls through to the
        // plain file below, and -1 a failure, which skips every later write.
        const int r = write_encrypted_secret_key(&kp->seckey, files.encrypted);
        if (r == 1) {
            sealed = true;
            // With an explicit file name both names are the same path, and removing the "plain"
            // file would delete the box just written.
            if (strcmp(files.encrypted, files.secret) != 0)
                unlink_if_present(files.secret);
        } else if (r == 0) {
            fputs("Not encrypting the secret key.\n", stderr);
        } else {
            ok = false;
        }
    }
    // The plain secret is written only when no box was, so sealing a key does not leave a readable
    // copy beside it.
    if (ok && !sealed)
        ok = ed25519_seckey_write_to_file(&kp->seckey, files.secret, tag) == 0;
    if (ok && (flags & INIT_ED_KEY_SPLIT))
        ok = ed25519_pubkey_write_to_file(&kp->pubkey, files.pub, tag) == 0;
    if (ok && cert)
        ok = write_cert_file(cert, files.cert) == 0;
    if (ok)
        return 0;
    mox_log(severity, LD_OR, "Couldn't write keys or cert to file.");
    // Cleaning up is limited to keys made in this call. On a passphrase change the files may hold
    // the only copy of an existing key, and removing them would lose it.
    if (created) {
        unlink_if_present(files.secret);
        // A sealed file that this call did not write is left alone.
        if (sealed)
            unlink_if_present(files.encrypted);
        unlink_if_present(files.pub);
        unlink_if_present(files.cert);
    }
    return -1;
}

/* What the loading steps of ed_key_init_from_file found. */
struct ed_load_state {
    bool have_secret = false;
    // True when a sealed file is present, whether or not it was opened. create_key uses it to
    // avoid starting a second identity beside the box, and load_public_file to choose its advice.
    bool encrypted_exists = false;
    bool have_public = false;
};

/* The loading steps: secret, sealed secret, public key. 0 go on, 1 create, -1 failed. */
int load_key_files(const ed_key_files &files, uint32_t flags, int severity, const char *tag,
                   ed25519_keypair_t *kp, ed_load_state *st)
{
    // With this flag a file that exists but cannot be read is an error. Without it the file is
    // treated as absent, which can lead on to a new key being made.
    const bool norepair = flags & INIT_ED_KEY_NO_REPAIR;
    // The plain secret is left unread in three cases: it is kept offline, it is about to be
    // replaced, or the caller can do without it and the public file exists. Without that file the
    // secret is still needed to derive the public key.
    const bool skip_plain =
        (flags & (INIT_ED_KEY_OFFLINE_SECRET | INIT_ED_KEY_REPLACE)) ||
        ((flags & INIT_ED_KEY_OMIT_SECRET) && file_status(files.pub) == FN_FILE);
    if (!skip_plain) {
        char *got_tag = nullptr;
        if (ed25519_seckey_read_from_file(&kp->seckey, &got_tag, files.secret) == 0) {
            st->have_secret = true;
            // The tag carries the certificate type, so a secret key belonging to another role is
            // refused instead of being used under this name.
            const bool tag_ok = !strcmp(got_tag, tag);
            mox_free(got_tag);
            if (!tag_ok) {
                mox_log(severity, LD_OR, "%s has wrong tag", files.secret);
                return -1;
            }
        } else if (errno != ENOENT && norepair) {
            mox_log(severity, LD_OR, "Unable to read %s: %s", files.secret, strerror(errno));
            return -1;
        }
    }
    // A replacement goes straight to creation, before the sealed file is looked at;
    // encrypted_exists therefore stays false and cannot stop create_key.
    if (flags & INIT_ED_KEY_REPLACE)
        return 1;
    st->encrypted_exists = file_status(files.encrypted) == FN_FILE;
    if (!st->have_secret && (flags & INIT_ED_KEY_TRY_ENCRYPTED)) {
        const int r = read_encrypted_secret_key(&kp->seckey, files.encrypted);
        /* A box that will not open must never lead to a new master key over it. */
        if (r < 0)
            return -1;
        if (r > 0) {
            st->have_secret = true;
        } else if (errno != ENOENT && norepair) {
            mox_log(severity, LD_OR, "Unable to read %s: %s", files.encrypted, strerror(errno));
            return -1;
        }
    }
    // The public half is computed from the secret, so for a split key it can serve as an
    // independent check on the public file.
    if (st->have_secret && ed25519_public_key_generate(&kp->pubkey, &kp->seckey) < 0) {
        mox_log(severity, LD_OR, "%s can't produce a public key", files.secret);
        return -1;
    }
    // A key that is not split has only its secret file, so no secret means there is no key and
    // creation is next.
    if (!(flags & INIT_ED_KEY_SPLIT))
        return st->have_secret ? 0 : 1;
    // Neither done nor failed: -2 tells ed_key_init_from_file to go on with load_public_file.
    return -2;
}

/* The public-key step of a split key. 0 go on, 1 create, -1 failed. */
int load_public_file(const ed_key_files &files, uint32_t flags, int severity, const char *tag,
                     ed25519_keypair_t *kp, ed_load_state *st)
{
    ed25519_public_key_t pub;
    char *got_tag = nullptr;
    if (ed25519_pubkey_read_from_file(&pub, &got_tag, files.pub) < 0) {
        if (errno != ENOENT && (flags & INIT_ED_KEY_NO_REPAIR)) {
            mox_log(severity, LD_OR, "Unable to read %s: %s", files.pub, strerror(errno));
            return -1;
        }
        // Neither half was found, so creation is next. If a sealed box exists, create_key still
        // refuses unless the caller was allowed to open it.
        if (!st->have_secret)
            return 1;
        // A lost public file is rebuilt from the secret, even under INIT_ED_KEY_NO_REPAIR when the
        // file is simply missing; that flag stops only on files that exist and cannot be read.
        if (ed25519_pubkey_write_to_file(&kp->pubkey, files.pub, tag) < 0) {
            mox_log(severity, LD_OR, "Couldn't repair %s", files.pub);
            return -1;
        }
        log_notice(LD_OR, "Found secret key but not %s. Regenerating.", files.pub);
        return 0;
    }
    const bool tag_ok = !strcmp(got_tag, tag);
    mox_free(got_tag);
    if (!tag_ok) {
        mox_log(severity, LD_OR, "%s has wrong tag", files.pub);
        return -1;
    }
    st->have_public = true;
    // With both halves at hand they must agree. Neither file is taken as the right one, since a
    // wrong choice would change the relay's identity; the operator has to decide.
    if (st->have_secret) {
        if (ed25519_pubkey_eq(&pub, &kp->pubkey))
            return 0;
        mox_log(severity, LD_OR,
                "%s does not match %s!  If you are trying to restore from backup, make sure you "
                "didn't mix up the key files. If you are absolutely sure that %s is the right "
                "key for this relay, delete %s or move it out of the way.",
                files.pub, files.secret, files.secret, files.pub);
        return -1;
    }
    // From here the pair has only its public half. Its secret stays zero, which has_secret reports
    // to later steps.
    kp->pubkey = pub;
    if (flags & INIT_ED_KEY_MISSING_SECRET_OK)
        return 0;
    // The load fails in all three cases; only the advice differs. A sealed file is mentioned first
    // because --keygen can open it.
    if (st->encrypted_exists)
        mox_log(severity, LD_OR,
                "We needed to load a secret key from %s, but it was encrypted. Try 'mox "
                "--keygen' instead, so you can enter the passphrase.",
                files.secret);
    else if (flags & INIT_ED_KEY_OFFLINE_SECRET)
        mox_log(severity, LD_OR,
                "We wanted to load a secret key from %s, but you're keeping it offline. "
                "(OfflineMasterKey is set.)",
                files.secret);
    else
        mox_log(severity, LD_OR, "We needed to load a secret key from %s, but couldn't find it. %s",
                files.secret,
                (flags & INIT_ED_KEY_SUGGEST_KEYGEN)
                    ? "If you're keeping your master secret key offline, you will need to run "
                      "'mox --keygen' to generate new signing keys."
                    : "Did you forget to copy it over when you copied the rest of the signing "
                      "key material?");
    return -1;
}

/* The creation step: a new pair (and certificate) written to its files. */
ed25519_keypair_t *create_key(const ed_key_files &files, uint32_t flags, int severity,
                              const char *tag, const ed_load_state &st,
                              const ed25519_keypair_t *signing_key, time_t now, time_t lifetime,
                              uint8_t cert_type, mox_cert_t **cert_out)
{
    // Without permission to create, this step only reports what was not found. load_master_key
    // relies on the null to try the signing certificate next.
    if (!(flags & INIT_ED_KEY_CREATE)) {
        if (flags & INIT_ED_KEY_SPLIT)
            mox_log(severity, LD_OR, "No key found in %s or %s.", files.secret, files.pub);
        else
            mox_log(severity, LD_OR, "No key found in %s.", files.secret);
        return nullptr;
    }
    // The box holds an existing master secret. A new key made beside it would give the relay
    // another identity, so the load fails instead.
    if (st.encrypted_exists && !(flags & INIT_ED_KEY_TRY_ENCRYPTED)) {
        mox_log(severity, LD_OR, "Found an encrypted secret key, but not public key file %s!",
                files.pub);
        return nullptr;
    }
    mox_cert_t *cert = nullptr;
    ed25519_keypair_t *kp = ed_key_new(signing_key, flags, now, lifetime, cert_type, &cert);
    if (!kp) {
        mox_log(severity, LD_OR, "Couldn't create keypair");
        return nullptr;
    }
    // A key that could not be stored is dropped rather than used, since it would be gone at the
    // next start.
    if (write_key_files(files, flags, severity, kp, cert, tag, true) < 0) {
        ed25519_keypair_free(kp);
        mox_cert_free(cert);
        return nullptr;
    }
    *cert_out = cert;
    return kp;
}

} // namespace

ed25519_keypair_t *ed_key_init_from_file(const char *fname, uint32_t flags, int severity,
                                         const ed25519_keypair_t *signing_key, time_t now,
                                         time_t lifetime, uint8_t cert_type, mox_cert_t **cert_out)
{
    mox_assert(cert_out);
    *cert_out = nullptr;
    // Refused before any file is read or written.
    if ((flags & INIT_ED_KEY_NO_REPAIR) && (flags & INIT_ED_KEY_NEEDCERT)) {
        log_warn(LD_BUG, "Programming error: no_repair and needcert together are not supported.");
        return nullptr;
    }
    const ed_key_files files(fname, flags);
    char tag[16];
    // The caller's cert_type also labels the key files. The master key is loaded with type 0, so
    // its files carry "type0", the same tag master_from_signing_cert writes.
    mox_snprintf(tag, sizeof(tag), "type%d", cert_type);
    // Zeroed so that a secret which is never loaded reads as absent in has_secret.
    auto *kp = static_cast<ed25519_keypair_t *>(mox_malloc_zero(sizeof(ed25519_keypair_t)));
    ed_load_state st;
    int r = load_key_files(files, flags, severity, tag, kp, &st);
    if (r == -2)
        r = load_public_file(files, flags, severity, tag, kp, &st);
    // create_key makes its own pair, so this one is dropped first. The load state goes along
    // because it says whether a sealed file was seen.
    if (r == 1) {
        ed25519_keypair_free(kp);
        return create_key(files, flags, severity, tag, st, signing_key, now, lifetime, cert_type,
                          cert_out);
    }
    // Changing the passphrase is a rewrite of the loaded key. created is false, so a failed write
    // does not delete the existing files, and the null certificate leaves the certificate file
    // untouched. Only flags with INIT_ED_KEY_TRY_ENCRYPTED lead to a passphrase prompt.
    if (r == 0 && st.have_secret && get_options()->change_key_passphrase &&
        write_key_files(files, flags, severity, kp, nullptr, tag, false) < 0)
        r = -1;
    // Done after the public half is known, because the certificate has to be for exactly that key.
    if (r == 0 && (flags & INIT_ED_KEY_NEEDCERT) &&
        load_or_make_cert(files, flags, severity, kp, signing_key, now, lifetime, cert_type,
                          cert_out) < 0)
        r = -1;
    if (r < 0) {
        ed25519_keypair_free(kp);
        return nullptr;
    }
    return kp;
}

// Works in memory only and writes no file; create_key stores the result, while the authentication
// key made by make_link_keys is not stored at all. The caller owns the pair and the certificate.
ed25519_keypair_t *ed_key_new(const ed25519_keypair_t *signing_key, uint32_t flags, time_t now,
                              time_t lifetime, uint8_t cert_type, mox_cert_t **cert_out)
{
    if (cert_out)
        *cert_out = nullptr;
    auto *kp = static_cast<ed25519_keypair_t *>(mox_malloc_zero(sizeof(ed25519_keypair_t)));
    if (ed25519_keypair_generate(kp, (flags & INIT_ED_KEY_EXTRA_STRONG) ? 1 : 0) < 0) {
        ed25519_keypair_free(kp);
        return nullptr;
    }
    // Without this flag signing_key, lifetime and cert_type are not used and cert_out may be null.
    if (!(flags & INIT_ED_KEY_NEEDCERT))
        return kp;
    if (!signing_key || !cert_out) {
        log_warn(LD_BUG, "A certified key was asked for without a signing key or a place for "
                         "its certificate.");
        ed25519_keypair_free(kp);
        return nullptr;
    }
    const uint32_t cflags =
        (flags & INIT_ED_KEY_INCLUDE_SIGNING_KEY_IN_CERT) ? MOX_CERT_INCLUDE_SIGNING_KEY : 0;
    mox_cert_t *cert = mox_cert_create(signing_key, cert_type, &kp->pubkey, now, lifetime, cflags);
    if (!cert) {
        ed25519_keypair_free(kp);
        return nullptr;
    }
    *cert_out = cert;
    return kp;
}

// Returns 1 with the secret in out, 0 when the file could not be read (errno says why), or -1 when
// it was read but not opened. The caller must keep 0 and -1 apart: only 0 may lead on to making a
// new key.
int read_encrypted_secret_key(ed25519_secret_key_t *out, const char *fname)
{
    uint8_t box[MAX_BOX_FILE_BODY];
    char *tag = nullptr;
    const ssize_t box_len =
        crypto_read_tagged_contents_from_file(fname, BOXED_KEY_TYPE, &tag, box, sizeof(box));
    if (box_len < 0) {
        // Logging may change errno, and load_key_files needs the value left by the failed read.
        const int saved_errno = errno;
        log_info(LD_OR, "%s is missing", fname);
        errno = saved_errno;
        return 0;
    }
    // Checked before the prompt, so nobody is asked for a passphrase to a file that is not a
    // sealed master key.
    const bool tag_ok = tag && !strcmp(tag, BOXED_KEY_TAG);
    mox_free(tag);
    if (!tag_ok) {
        log_warn(LD_OR, "%s has wrong tag", fname);
        errno = EINVAL;
        return -1;
    }
    int result = -1;
    char pwbuf[PASSPHRASE_BUF_LEN];
    for (;;) {
        // Asked once only: the box itself shows whether the passphrase was right, unlike a new one
        // that nothing can confirm.
        const ssize_t pwlen = do_getpass("Enter pasphrase for master key:", pwbuf, false);
        if (pwlen < 0) {
            log_warn(LD_OR, "Couldn't read a passphrase for %s.", fname);
            break;
        }
        uint8_t *secret = nullptr;
        size_t secret_len = 0;
        const int r =
            crypto_unpwbox(&secret, &secret_len, box, (size_t)box_len, pwbuf, (size_t)pwlen);
        memwipe(pwbuf, 0, sizeof(pwbuf));
        // The length is tested before the copy, which takes a fixed number of bytes. A box that
        // opens to any other length is reported as corrupted and not retried.
        if (r == PWBOX_OPEN_OK && secret_len == sizeof(out->seckey)) {
            memcpy(out->seckey, secret, sizeof(out->seckey));
            result = 1;
        } else if (r != PWBOX_OPEN_BAD_SECRET) {
            log_err(LD_OR, "%s is corrupted.", fname);
        }
        // out has its own copy by now, so the opened secret is cleared before its memory is
        // returned.
        if (secret)
            memwipe(secret, 0, secret_len);
        mox_free(secret);
        // Only a wrong passphrase is worth another prompt; success and corruption both end the
        // loop.
        if (r != PWBOX_OPEN_BAD_SECRET)
            break;
        /* Input from a descriptor is used up after one read: asking again would spin. */
        if (get_options()->use_keygen_passphrase_fd) {
            log_warn(LD_OR, "Wrong passphrase for %s.", fname);
            break;
        }
    }
    memwipe(box, 0, sizeof(box));
    if (result < 0)
        errno = EINVAL;
    return result;
}

// Returns 1 when the box was written, 0 when the passphrase was empty and nothing was written, and
// -1 on failure. On 0 the caller is expected to store the key unsealed.
int write_encrypted_secret_key(const ed25519_secret_key_t *key, const char *fname)
{
    char pwbuf[PASSPHRASE_BUF_LEN];
    const ssize_t pwlen = do_getpass("Enter new passphrase:", pwbuf, true);
    if (pwlen < 0) {
        log_warn(LD_OR, "NO/failed passphrase");
        return -1;
    }
    if (pwlen == 0)
        return 0;
    uint8_t *box = nullptr;
    size_t box_len = 0;
    const int r =
        crypto_pwbox(&box, &box_len, key->seckey, sizeof(key->seckey), pwbuf, (size_t)pwlen, 0);
    // Cleared before the result is examined, so the failure path does not leave the passphrase on
    // the stack either.
    memwipe(pwbuf, 0, sizeof(pwbuf));
    if (r < 0) {
        log_warn(LD_OR, "crypto_pwbox failed!?");
        return -1;
    }
    const int w =
        crypto_write_tagged_contents_to_file(fname, BOXED_KEY_TYPE, BOXED_KEY_TAG, box, box_len);
    mox_free(box);
    return w < 0 ? -1 : 1;
}

namespace
{

/* What load_ed_keys decided about the master key and a new signing key. */
struct ed_plan {
    // Every plan starts from a master key whose public half has its own file and whose unreadable
    // files stop the load instead of being replaced.
    uint32_t master_flags = INIT_ED_KEY_SPLIT | INIT_ED_KEY_EXTRA_STRONG | INIT_ED_KEY_NO_REPAIR;
    // A wish: when the master secret cannot be had, load_ed_keys warns and goes on with the
    // signing key it holds.
    bool want_new_signing = false;
    // A demand: check_master_key fails the load if the master secret is absent.
    bool need_master_secret = false;
};

void log_need_new_signing_key(const char *reason, bool may_create)
{
    log_notice(LD_OR,
               "It looks like I need to generate and sign a new medium-term signing key, because "
               "%s. To do that, I need to load%s the permanent master identity key.",
               reason, may_create ? " (or create)" : "");
}

/* Step 2 of load_ed_keys: what to do, from the signing key and certificate held. */
ed_plan plan_ed_keys(const or_options_t *options, const ed25519_keypair_t *signing,
                     const mox_cert_t *cert, time_t now)
{
    const bool keygen = options->command == CMD_KEYGEN;
    // --keygen overrides OfflineMasterKey, since it is the run in which the offline secret is
    // meant to be used.
    const bool offline = options->OfflineMasterKey && !keygen;
    const bool newpass = keygen && options->change_key_passphrase;
    const uint32_t offline_flags = INIT_ED_KEY_OMIT_SECRET | INIT_ED_KEY_OFFLINE_SECRET;
    ed_plan p;
    if (!signing) {
        log_need_new_signing_key("I don't have one", !offline);
        // The only branch that allows a new master key, and only when the secret is not declared
        // offline. In the other branches a signing key exists, so a master key must have existed
        // too.
        p.master_flags |= offline ? offline_flags : INIT_ED_KEY_CREATE;
        p.want_new_signing = p.need_master_secret = true;
    } else if (!cert || cert->valid_until < now || (keygen && !newpass)) {
        log_need_new_signing_key((!cert || cert->valid_until < now)
                                     ? "the one I have is expired"
                                     : "you asked me to make one with --keygen",
                                 false);
        if (offline)
            p.master_flags |= offline_flags;
        // An expired signing key cannot be used any further, and --keygen was started to get a new
        // one, so here the master secret is required and not just tried for.
        p.want_new_signing = p.need_master_secret = true;
    } else if (cert->valid_until < now + options->TestingSigningKeySlop) {
        // The signing key still works, so a missing master secret is tolerated. With a slop of
        // 86400 this branch begins one day before the expiry and leaves that day for a renewal.
        p.want_new_signing = true;
        p.master_flags |= INIT_ED_KEY_MISSING_SECRET_OK;
        if (!offline) {
            log_notice(LD_OR, "It looks like I should try to generate and sign a new medium-term "
                              "signing key, because the one I have is going to expire soon. To "
                              "do that, I'm going to have to try to load the permanent master "
                              "identity key.");
        } else {
            log_notice(LD_OR, "It looks like I should try to generate and sign a new medium-term "
                              "signing key, because the one I have is going to expire soon. But "
                              "OfflineMasterKey is set, so I won't try to load a permanent master "
                              "identity key is set. You will need to use 'mox --keygen' make a new "
                              "signing key and certificate.");
            p.master_flags |= offline_flags;
        }
    } else {
        // Nothing has to be signed, so the public half is enough and the plain secret is not read
        // while the public file exists.
        p.master_flags |= INIT_ED_KEY_MISSING_SECRET_OK | INIT_ED_KEY_OMIT_SECRET;
        if (offline)
            p.master_flags |= INIT_ED_KEY_OFFLINE_SECRET;
    }
    // Opening a sealed key means asking for a passphrase, so a start without --keygen does not
    // wait at a prompt.
    if (keygen)
        p.master_flags |= INIT_ED_KEY_TRY_ENCRYPTED;
    return p;
}

// The data directory comes first because the key directory lies inside it.
int ensure_key_dirs(const or_options_t *options)
{
    if (check_private_dir(options->DataDirectory, CPD_CREATE) < 0) {
        log_err(LD_OR, "Can't create/check datadirectory %s", options->DataDirectory);
        return -1;
    }
    char *keydir = options_get_datadir_fname(options, "keys");
    const int r = check_private_dir(keydir, CPD_CREATE);
    if (r < 0)
        log_err(LD_OR, "Problem creating/checking key directory %s", keydir);
    mox_free(keydir);
    return r < 0 ? -1 : 0;
}

/* Step 5: a master public key taken from the signing certificate and saved. */
ed25519_keypair_t *master_from_signing_cert(const or_options_t *options, const mox_cert_t *cert)
{
    log_warn(LD_OR, "Master public key was absent; inferring from public key in signing "
                    "certificate and saving to disk.");
    if (!cert || !cert->signing_key_included) {
        log_warn(LD_OR, "Loaded a signing cert with no key included!");
        return nullptr;
    }
    auto *id = static_cast<ed25519_keypair_t *>(mox_malloc_zero(sizeof(ed25519_keypair_t)));
    // Signing certificates are made with the master public key included, which is what makes this
    // recovery possible. The secret stays zero, and check_master_key still verifies the
    // certificate's signature with the recovered key.
    id->pubkey = cert->signing_key;
    char *fname = options_get_datadir_fname2(options, "keys", "ed25519_master_id_public_key");
    const int w = ed25519_pubkey_write_to_file(&id->pubkey, fname, "type0");
    mox_free(fname);
    if (w < 0) {
        log_warn(LD_OR, "Error while attempting to write master public key to disk");
        ed25519_keypair_free(id);
    }
    return id;
}

/* Step 6: the master key against what is held and what the signing certificate says. */
int check_master_key(const ed25519_keypair_t *id, mox_cert_t *cert, const ed_plan &p)
{
    // The identity must not change while the process runs. If the file was swapped, the load fails
    // and the installed keys stay.
    if (master_identity_key && !ed25519_pubkey_eq(&id->pubkey, &master_identity_key->pubkey)) {
        log_warn(LD_OR, "Identity key on disk does not match key we loaded earlier!");
        return -1;
    }
    // Having the public half on disk is enough to get this far, but not to sign a new key.
    if (p.need_master_secret && !has_secret(id)) {
        log_warn(LD_OR, "Can't load master key make a new signing key.");
        return -1;
    }
    // Without an earlier signing key, as on a first start, there is nothing to compare the master
    // key with.
    if (!cert)
        return 0;
    if (!cert->signing_key_included) {
        log_warn(LD_OR, "Loaded a signing cert with no key included!");
        return -1;
    }
    if (!ed25519_pubkey_eq(&cert->signing_key, &id->pubkey)) {
        log_warn(LD_OR, "The signing cert we have was not signed with the master key we loaded!");
        return -1;
    }
    // Time 0 lies before any expiry, so this asks about the signature alone. An expired
    // certificate may pass, because plan_ed_keys has already planned its replacement.
    if (mox_cert_checksig(cert, &id->pubkey, 0) < 0) {
        log_warn(LD_OR, "The signing cert we loaded was not signed correctly!");
        return -1;
    }
    return 0;
}

/* Whether cert was signed by the key of kp (a certificate from an older signing key is no link
 * in the current chain). */
bool cert_signed_by(const mox_cert_t *cert, const ed25519_keypair_t *kp)
{
    // Compares the recorded signer and verifies no signature. That is enough for its callers,
    // which pass certificates this process made itself.
    return cert && kp && ed25519_pubkey_eq(&cert->signing_key, &kp->pubkey);
}

/* Step 9: the RSA cross-certificate and the authentication key, when due. */
int make_link_keys(const or_options_t *options, const ed25519_keypair_t *id,
                   const ed25519_keypair_t *signing, time_t now, ed25519_keypair_t **auth_out,
                   mox_cert_t **auth_cert_out)
{
    // Needs the RSA identity key, so that key has to be loaded first. Without it the step is
    // skipped without an error, and a later load_ed_keys can still do it.
    if (!rsa_ed_crosscert && server_mode(options) && server_identity_key_is_set()) {
        uint8_t *cc = nullptr;
        // The function is given a point in time, not a duration: now plus 315360000 seconds, which
        // is 3650 days of 86400 seconds.
        const ssize_t len = mox_make_rsa_ed25519_crosscert(&id->pubkey, get_server_identity_key(),
                                                           now + RSA_ED_CROSSCERT_LIFETIME, &cc);
        if (len < 0 || !cc) {
            log_warn(LD_OR, "Can't make the RSA cross-certificate of the master key.");
            mox_free(cc);
            return -1;
        }
        // Stored at once and not through ed_load, so it stays even if a later step of this load
        // fails.
        rsa_ed_crosscert = cc;
        rsa_ed_crosscert_len = (size_t)len;
    }
    // A fresh signing key makes the authentication key due at once, however long its certificate
    // still runs, because the old signer is no longer part of the chain.
    if (current_auth_key && !expires_soon(auth_key_cert, now, options->TestingAuthKeySlop) &&
        cert_signed_by(auth_key_cert, signing))
        return 0;
    *auth_out = ed_key_new(signing, INIT_ED_KEY_NEEDCERT, now, options->TestingAuthKeyLifetime,
                           CERT_TYPE_SIGNING_AUTH, auth_cert_out);
    if (!*auth_out) {
        log_warn(LD_OR, "Can't create auth key");
        return -1;
    }
    return 0;
}

char *keys_fname(const or_options_t *options, const char *name)
{
    return options_get_datadir_fname2(options, "keys", name);
}

/* Everything load_ed_keys holds while it works; freed (wiping) unless installed. */
struct ed_load {
    ed25519_keypair_t *id = nullptr, *sign = nullptr, *auth = nullptr;
    mox_cert_t *sign_cert = nullptr, *auth_cert = nullptr;
    // Frees whatever was not installed; install_ed_keys clears the members it takes over so that
    // they are not freed here too.
    ~ed_load()
    {
        ed25519_keypair_free(id);
        ed25519_keypair_free(sign);
        ed25519_keypair_free(auth);
        mox_cert_free(sign_cert);
        mox_cert_free(auth_cert);
    }
};

/* Steps 4 and 5: the master key, or null (logged). */
ed25519_keypair_t *load_master_key(const or_options_t *options, const ed_plan &p,
                                   const mox_cert_t *cert, time_t now)
{
    uint32_t flags = p.master_flags;
    char *base = nullptr;
    if (options->master_key_fname) {
        base = mox_strdup(options->master_key_fname);
        flags |= INIT_ED_KEY_EXPLICIT_FNAME;
    } else {
        base = keys_fname(options, "ed25519_master_id");
    }
    // ed_key_init_from_file insists on a place for a certificate, though the master key has none
    // and the flags ask for none.
    mox_cert_t *unused = nullptr;
    ed25519_keypair_t *id =
        ed_key_init_from_file(base, flags, LOG_WARN, nullptr, now, 0, 0, &unused);
    mox_cert_free(unused);
    mox_free(base);
    if (id)
        return id;
    // The signing certificate can supply only the public half, so it is no way out when the secret
    // is required.
    if (p.need_master_secret) {
        if (options->OfflineMasterKey && options->command != CMD_KEYGEN)
            log_warn(LD_OR, "Can't load master identity key; OfflineMasterKey is set.");
        else
            log_warn(LD_OR, "Missing identity key");
        return nullptr;
    }
    // Reached when, for example, the master key files were not copied along with a signing key
    // that is still valid.
    return master_from_signing_cert(options, cert);
}

void install_ed_keys(ed_load &l)
{
    // On later loads the key just read equals the installed one, as check_master_key has made
    // sure, so it is left for ed_load to free.
    if (!master_identity_key) {
        master_identity_key = l.id;
        l.id = nullptr;
    }
    // The key and its certificate are swapped together. This happens on each load that read a
    // signing key from disk, even an unchanged one, so pointers from the getters do not outlive a
    // successful load.
    if (l.sign) {
        ed25519_keypair_free(master_signing_key);
        mox_cert_free(signing_key_cert);
        master_signing_key = l.sign;
        signing_key_cert = l.sign_cert;
        l.sign = nullptr;
        l.sign_cert = nullptr;
    }
    if (l.auth) {
        ed25519_keypair_free(current_auth_key);
        mox_cert_free(auth_key_cert);
        current_auth_key = l.auth;
        auth_key_cert = l.auth_cert;
        l.auth = nullptr;
        l.auth_cert = nullptr;
    }
}

} // namespace

int load_ed_keys(const or_options_t *options, time_t now)
{
    static ratelim_t no_master_warning = RATELIM_INIT(3600);
    ed_load l;
    char *signing_base = keys_fname(options, "ed25519_signing");
    // Only looks for an existing key: without permission to create or a signer, a missing or
    // unusable one gives null. That is normal on a first start, hence the low log level.
    l.sign = ed_key_init_from_file(signing_base,
                                   INIT_ED_KEY_NEEDCERT | INIT_ED_KEY_INCLUDE_SIGNING_KEY_IN_CERT,
                                   LOG_INFO, nullptr, 0, 0, CERT_TYPE_ID_SIGNING, &l.sign_cert);
    // The files win over memory, so a signing key that was renewed on disk is picked up by the
    // next load. The installed pair is the fallback when the files are missing.
    const ed25519_keypair_t *use_signing = l.sign ? l.sign : master_signing_key;
    mox_cert_t *check_cert = l.sign ? l.sign_cert : signing_key_cert;
    const ed_plan p = plan_ed_keys(options, use_signing, check_cert, now);
    int result = -1;
    if (ensure_key_dirs(options) < 0)
        goto done;
    l.id = load_master_key(options, p, check_cert, now);
    if (!l.id || check_master_key(l.id, check_cert, p) < 0)
        goto done;
    if (has_secret(l.id) && p.want_new_signing) {
        ed25519_keypair_free(l.sign);
        mox_cert_free(l.sign_cert);
        // The new key overwrites the old files without reading them. It is signed here, while the
        // master secret is still in memory.
        l.sign = ed_key_init_from_file(
            signing_base,
            INIT_ED_KEY_CREATE | INIT_ED_KEY_REPLACE | INIT_ED_KEY_NEEDCERT |
                INIT_ED_KEY_EXTRA_STRONG | INIT_ED_KEY_INCLUDE_SIGNING_KEY_IN_CERT,
            LOG_WARN, l.id, now, options->SigningKeyLifetime, CERT_TYPE_ID_SIGNING, &l.sign_cert);
        if (!l.sign) {
            log_warn(LD_OR, "Missing signing key");
            goto done;
        }
        use_signing = l.sign;
    } else if (p.want_new_signing) {
        log_fn_ratelim(&no_master_warning, LOG_WARN, LD_OR,
                       "Signing key will expire soon, but I can't load the master key to sign a "
                       "new one!");
    }
    // Must follow the signing above, the last use of the master secret, and precede the
    // installation, so that the long-lived copy holds the public half only.
    memwipe(&l.id->seckey, 0, sizeof(l.id->seckey));
    // --keygen is done once the files are written; the keys used on links matter only to a running
    // relay.
    if (options->command != CMD_KEYGEN &&
        make_link_keys(options, l.id, use_signing, now, &l.auth, &l.auth_cert) < 0)
        goto done;
    // Nothing after this can fail. Every earlier exit leaves the installed keys as they were, and
    // ed_load frees the ones loaded here.
    install_ed_keys(l);
    result = 0;
done:
    mox_free(signing_base);
    return result;
}

// Needs an installed signing key and a TLS link certificate, so it belongs after load_ed_keys and
// after the TLS contexts are made. Only the lack of a TLS certificate is an error.
int generate_ed_link_cert(const or_options_t *options, time_t now)
{
    const mox_x509_cert_t *link = nullptr, *id = nullptr;
    if (mox_tls_get_my_certs(1, &link, &id) < 0 || !link) {
        log_warn(LD_OR, "Can't get my x509 link cert.");
        return -1;
    }
    const common_digests_t *digests = mox_x509_cert_get_cert_digests(link);
    // The current certificate is kept if it has time left, still names the TLS certificate in use
    // and comes from the current signing key. New TLS contexts or a new signing key therefore make
    // it due.
    if (link_cert_cert && !expires_soon(link_cert_cert, now, options->TestingLinkKeySlop) &&
        mox_memeq(digests->d[DIGEST_SHA256], link_cert_cert->signed_key.pubkey, DIGEST256_LEN) &&
        cert_signed_by(link_cert_cert, master_signing_key))
        return 0;
    /* Without a new certificate the current one stays: the link handshake can still show it
     * until it expires, and the periodic check tries again in 30 seconds rather than ending a
     * relay that is otherwise working. */
    if (!master_signing_key)
        return 0;
    // A SHA-256 digest and an ed25519 public key are both 32 bytes, so the digest travels in the
    // key field of an ordinary certificate.
    ed25519_public_key_t dig;
    memcpy(dig.pubkey, digests->d[DIGEST_SHA256], DIGEST256_LEN);
    mox_cert_t *cert = mox_cert_create(master_signing_key, CERT_TYPE_SIGNING_LINK, &dig, now,
                                       options->TestingLinkCertLifetime, 0);
    if (!cert)
        return 0;
    // The old certificate is given up only now that its replacement exists.
    mox_cert_free(link_cert_cert);
    link_cert_cert = cert;
    return 0;
}

// Applies the same tests as make_link_keys and generate_ed_link_cert without changing anything, so
// a 1 leads to work there. A slop changed in one place has to be changed in the other.
int should_make_new_ed_keys(const or_options_t *options, time_t now)
{
    if (!master_identity_key || !master_signing_key || !current_auth_key || !link_cert_cert)
        return 1;
    if (expires_soon(signing_key_cert, now, options->TestingSigningKeySlop) ||
        expires_soon(auth_key_cert, now, options->TestingAuthKeySlop) ||
        expires_soon(link_cert_cert, now, options->TestingLinkKeySlop))
        return 1;
    // Time left is not enough: after a new signing key, certificates from the old one no longer
    // connect to the master key.
    if (!cert_signed_by(auth_key_cert, master_signing_key) ||
        !cert_signed_by(link_cert_cert, master_signing_key))
        return 1;
    const mox_x509_cert_t *link = nullptr, *id = nullptr;
    if (mox_tls_get_my_certs(1, &link, &id) < 0 || !link)
        return 1;
    const common_digests_t *digests = mox_x509_cert_get_cert_digests(link);
    // The TLS certificate may have been replaced since, and the link certificate would then vouch
    // for one that is no longer shown.
    return mox_memneq(digests->d[DIGEST_SHA256], link_cert_cert->signed_key.pubkey, DIGEST256_LEN)
               ? 1
               : 0;
}

void routerkeys_free_all(void)
{
    ed25519_keypair_free(master_identity_key);
    ed25519_keypair_free(master_signing_key);
    ed25519_keypair_free(current_auth_key);
    mox_cert_free(signing_key_cert);
    mox_cert_free(link_cert_cert);
    mox_cert_free(auth_key_cert);
    mox_free(rsa_ed_crosscert);
    rsa_ed_crosscert_len = 0;
}

// Null until load_ed_keys has succeeded once. Only the public half is handed out.
const ed25519_public_key_t *get_master_identity_key(void)
{
    return master_identity_key ? &master_identity_key->pubkey : nullptr;
}

// Borrowed, secret included, and null before the first load. A later load_ed_keys may free it, so
// it should be fetched anew for each use.
const ed25519_keypair_t *get_master_signing_keypair(void)
{
    return master_signing_key;
}

const mox_cert_t *get_master_signing_key_cert(void)
{
    return signing_key_cert;
}

const ed25519_keypair_t *get_current_auth_keypair(void)
{
    return current_auth_key;
}

const mox_cert_t *get_current_link_cert_cert(void)
{
    return link_cert_cert;
}

const mox_cert_t *get_current_auth_key_cert(void)
{
    return auth_key_cert;
}

void get_master_rsa_crosscert(const uint8_t **cert_out, size_t *size_out)
{
    *cert_out = rsa_ed_crosscert;
    *size_out = rsa_ed_crosscert ? rsa_ed_crosscert_len : 0;
}

/* ---- Cross-certificates of the onion keys ---- */

mox_cert_t *make_nmox_onion_key_crosscert(const curve25519_keypair_t *onion_key,
                                          const ed25519_public_key_t *master_id_key, time_t now,
                                          time_t lifetime, int *sign_out)
{
    ed25519_keypair_t kp;
    *sign_out = 0;
    // The onion key signs as an ed25519 key. The conversion from curve25519 leaves one sign bit
    // open, and sign_out must accompany the certificate so that a checker can rebuild the same
    // public key.
    if (ed25519_keypair_from_curve25519_keypair(&kp, sign_out, onion_key) < 0)
        return nullptr;
    mox_cert_t *cert = mox_cert_create(&kp, CERT_TYPE_ONION_ID, master_id_key, now, lifetime, 0);
    // The converted pair is as secret as the onion key itself, and it is cleared whether or not
    // the certificate was made.
    memwipe(&kp, 0, sizeof(kp));
    return cert;
}

uint8_t *make_tap_onion_key_crosscert(const crypto_pk_t *onion_key,
                                      const ed25519_public_key_t *master_id_key,
                                      const crypto_pk_t *rsa_id_key, int *len_out)
{
    // The signed message is the 20-byte SHA-1 digest of the RSA identity followed by the 32-byte
    // master key, 52 bytes in all. check_tap_onion_key_crosscert depends on this order and these
    // lengths.
    uint8_t signed_data[DIGEST_LEN + ED25519_PUBKEY_LEN];
    *len_out = 0;
    if (crypto_pk_get_digest(rsa_id_key, reinterpret_cast<char *>(signed_data)) < 0)
        return nullptr;
    memcpy(signed_data + DIGEST_LEN, master_id_key->pubkey, ED25519_PUBKEY_LEN);
    // An RSA signature is as long as the key's modulus, so that is the buffer size; len_out
    // reports what was actually written.
    const size_t keysize = crypto_pk_keysize(onion_key);
    auto *out = static_cast<uint8_t *>(mox_malloc(keysize));
    const int r =
        crypto_pk_private_sign(onion_key, reinterpret_cast<char *>(out), keysize,
                               reinterpret_cast<const char *>(signed_data), sizeof(signed_data));
    if (r < 0) {
        mox_free(out);
        return nullptr;
    }
    *len_out = r;
    return out;
}

int check_tap_onion_key_crosscert(const uint8_t *crosscert, int crosscert_len,
                                  const crypto_pk_t *onion_pkey,
                                  const ed25519_public_key_t *master_id_pkey,
                                  const uint8_t *rsa_id_digest)
{
    constexpr int SIGNED_LEN = DIGEST_LEN + ED25519_PUBKEY_LEN;
    // A negative length would turn into a huge one in the cast to size_t below.
    if (crosscert_len < 0)
        return -1;
    const size_t keysize = crypto_pk_keysize(onion_pkey);
    auto *cc = static_cast<uint8_t *>(mox_malloc(keysize));
    // The check recovers the signed bytes into cc, and these are then compared with the two
    // expected identities.
    const int cc_len =
        crypto_pk_public_checksig(onion_pkey, reinterpret_cast<char *>(cc), keysize,
                                  reinterpret_cast<const char *>(crosscert), (size_t)crosscert_len);
    int r = -1;
    if (cc_len < 0) {
        /* A signature that does not open says nothing worth a warning. */
    } else if (cc_len < SIGNED_LEN) {
        log_warn(LD_DIR, "Short signature on cross-certification with TAP key");
    } else if (mox_memneq(cc, rsa_id_digest, DIGEST_LEN) ||
               mox_memneq(cc + DIGEST_LEN, master_id_pkey->pubkey, ED25519_PUBKEY_LEN)) {
        /* Bytes after the two identities bind nothing and are ignored, as every other relay
         * reading this descriptor ignores them: refusing them here alone would give this
         * process a network view of its own. */
        log_warn(LD_DIR, "Incorrect cross-certification with TAP key");
    } else {
        r = 0;
    }
    mox_free(cc);
    return r;
}

// Leaves signing_key_cert in place. Afterwards should_make_new_ed_keys answers 1, and
// generate_ed_link_cert, given a TLS link certificate, keeps the current certificate and returns
// 0.
void routerkeys_forget_signing_key_for_testing(void)
{
    ed25519_keypair_free(master_signing_key);
    master_signing_key = nullptr;
}
