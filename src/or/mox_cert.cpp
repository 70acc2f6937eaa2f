/* Ed25519 certificates and the RSA-to-ed25519 cross-certificate. */
#include "or/mox_cert.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "ext/codec_rt.h"

#include <cstring>

#define CERT_ERR_EXT_LEN "Length mismatch for ext"
#define CROSSCERT_ERR_SIG_LEN "Length mismatch for sig"

struct ed25519_cert_extension_t {
    uint16_t ext_length;
    uint8_t ext_type;
    uint8_t ext_flags;
    uint8_t un_signing_key[ED25519_PUBKEY_LEN];
    wirepak_array_t<uint8_t> un_unparsed;
    uint8_t errcode_;
};

struct ed25519_cert_t {
    uint8_t version;
    uint8_t cert_type;
    uint32_t exp_field;
    uint8_t cert_key_type;
    uint8_t certified_key[ED25519_PUBKEY_LEN];
    uint8_t n_extensions;
    wirepak_array_t<ed25519_cert_extension_t *> ext;
    uint8_t signature[ED25519_SIG_LEN];
    uint8_t errcode_;
};

struct rsa_ed_crosscert_t {
    uint8_t ed_key[ED25519_PUBKEY_LEN];
    uint32_t expiration;
    const uint8_t *end_of_signed;
    uint8_t sig_len;
    wirepak_array_t<uint8_t> sig;
    uint8_t errcode_;
};

/* ---- Extensions ---- */

ed25519_cert_extension_t *ed25519_cert_extension_new(void)
{
    return static_cast<ed25519_cert_extension_t *>(mox_calloc(1, sizeof(ed25519_cert_extension_t)));
}

void ed25519_cert_extension_free(ed25519_cert_extension_t *obj)
{
    if (!obj)
        return;
    wirepak_array_release(&obj->un_unparsed, true);
    memwipe(obj, 0x5e, sizeof(*obj));
    mox_free_(obj);
}

const char *ed25519_cert_extension_check(const ed25519_cert_extension_t *obj)
{
    if (!obj)
        return WIREPAK_ERR_NULL;
    if (obj->errcode_)
        return WIREPAK_ERR_SETTER;
    return nullptr;
}

static size_t ext_body_len(const ed25519_cert_extension_t *obj)
{
    return obj->ext_type == ED25519_EXT_SIGNING_KEY ? ED25519_PUBKEY_LEN : obj->un_unparsed.n_;
}

ssize_t ed25519_cert_extension_encoded_len(const ed25519_cert_extension_t *obj)
{
    if (ed25519_cert_extension_check(obj))
        return -1;
    return (ssize_t)(ED25519_CERT_EXT_HEADER_LEN + ext_body_len(obj));
}

uint8_t ed25519_cert_extension_clear_errors(ed25519_cert_extension_t *obj)
{
    const uint8_t r = obj->errcode_;
    obj->errcode_ = 0;
    return r;
}

/* Writes one extension through the cursor: the length field is filled in from the body that
 * was actually written. -1 or -2 as for the encoders. */
static ssize_t ext_encode_into(wirepak_out_cursor *out, const ed25519_cert_extension_t *obj)
{
    if (ed25519_cert_extension_check(obj))
        return WIREPAK_ERR_INVALID;
    const size_t len_at = out->written;
    if (!out->put_u16(0) || !out->put_u8(obj->ext_type) || !out->put_u8(obj->ext_flags))
        return WIREPAK_ERR_TRUNCATED;
    const size_t body_at = out->written;
    if (obj->ext_type == ED25519_EXT_SIGNING_KEY) {
        if (!out->put(obj->un_signing_key, ED25519_PUBKEY_LEN))
            return WIREPAK_ERR_TRUNCATED;
    } else {
        if (obj->un_unparsed.n_ > ED25519_CERT_EXT_MAX_BODY)
            return WIREPAK_ERR_INVALID;
        if (!out->put(obj->un_unparsed.elts_, obj->un_unparsed.n_))
            return WIREPAK_ERR_TRUNCATED;
    }
    const size_t body_len = out->written - body_at;
    if (body_len > ED25519_CERT_EXT_MAX_BODY)
        return WIREPAK_ERR_INVALID;
    wirepak_put_u16(out->p + len_at, (uint16_t)body_len);
    return (ssize_t)(out->written - len_at);
}

ssize_t ed25519_cert_extension_encode(uint8_t *output, size_t avail,
                                      const ed25519_cert_extension_t *obj)
{
    wirepak_out_cursor out{output, avail, 0};
    return ext_encode_into(&out, obj);
}

ssize_t ed25519_cert_extension_parse(ed25519_cert_extension_t **output, const uint8_t *input,
                                     size_t len_in)
{
    *output = nullptr;
    wirepak_in_cursor in{input, len_in, 0};
    const uint8_t *hdr = in.take(ED25519_CERT_EXT_HEADER_LEN);
    if (!hdr)
        return WIREPAK_ERR_TRUNCATED;
    const uint16_t ext_length = wirepak_get_u16(hdr);
    const uint8_t *body = in.take(ext_length);
    if (!body)
        return WIREPAK_ERR_TRUNCATED;
    if (hdr[2] == ED25519_EXT_SIGNING_KEY && ext_length != ED25519_PUBKEY_LEN)
        return WIREPAK_ERR_INVALID;
    ed25519_cert_extension_t *obj = ed25519_cert_extension_new();
    obj->ext_length = ext_length;
    obj->ext_type = hdr[2];
    obj->ext_flags = hdr[3];
    if (obj->ext_type == ED25519_EXT_SIGNING_KEY) {
        memcpy(obj->un_signing_key, body, ED25519_PUBKEY_LEN);
    } else {
        if (wirepak_array_setlen(&obj->un_unparsed, ext_length, ED25519_CERT_EXT_MAX_BODY, nullptr,
                                 &obj->errcode_) < 0) {
            ed25519_cert_extension_free(obj);
            return WIREPAK_ERR_INVALID;
        }
        if (ext_length)
            memcpy(obj->un_unparsed.elts_, body, ext_length);
    }
    *output = obj;
    return (ssize_t)in.off;
}

uint16_t ed25519_cert_extension_get_ext_length(const ed25519_cert_extension_t *obj)
{
    return obj->ext_length;
}
int ed25519_cert_extension_set_ext_length(ed25519_cert_extension_t *obj, uint16_t val)
{
    obj->ext_length = val;
    return 0;
}
uint8_t ed25519_cert_extension_get_ext_type(const ed25519_cert_extension_t *obj)
{
    return obj->ext_type;
}
int ed25519_cert_extension_set_ext_type(ed25519_cert_extension_t *obj, uint8_t val)
{
    obj->ext_type = val;
    return 0;
}
uint8_t ed25519_cert_extension_get_ext_flags(const ed25519_cert_extension_t *obj)
{
    return obj->ext_flags;
}
int ed25519_cert_extension_set_ext_flags(ed25519_cert_extension_t *obj, uint8_t val)
{
    obj->ext_flags = val;
    return 0;
}
uint8_t *ed25519_cert_extension_getarray_un_signing_key(ed25519_cert_extension_t *obj)
{
    return obj->un_signing_key;
}
const uint8_t *
ed25519_cert_extension_getconstarray_un_signing_key(const ed25519_cert_extension_t *obj)
{
    return obj->un_signing_key;
}
size_t ed25519_cert_extension_getlen_un_unparsed(const ed25519_cert_extension_t *obj)
{
    return obj->un_unparsed.n_;
}
uint8_t *ed25519_cert_extension_getarray_un_unparsed(ed25519_cert_extension_t *obj)
{
    return obj->un_unparsed.elts_;
}
const uint8_t *ed25519_cert_extension_getconstarray_un_unparsed(const ed25519_cert_extension_t *obj)
{
    return obj->un_unparsed.elts_;
}
int ed25519_cert_extension_setlen_un_unparsed(ed25519_cert_extension_t *obj, size_t newlen)
{
    return wirepak_array_setlen(&obj->un_unparsed, newlen, ED25519_CERT_EXT_MAX_BODY, nullptr,
                                &obj->errcode_);
}

/* ---- Certificates ---- */

ed25519_cert_t *ed25519_cert_new(void)
{
    auto *obj = static_cast<ed25519_cert_t *>(mox_calloc(1, sizeof(ed25519_cert_t)));
    obj->version = 1;
    return obj;
}

void ed25519_cert_free(ed25519_cert_t *obj)
{
    if (!obj)
        return;
    for (size_t i = 0; i < obj->ext.n_; ++i)
        ed25519_cert_extension_free(obj->ext.elts_[i]);
    wirepak_array_release(&obj->ext, true);
    memwipe(obj, 0x5e, sizeof(*obj));
    mox_free_(obj);
}

const char *ed25519_cert_check(const ed25519_cert_t *obj)
{
    if (!obj)
        return WIREPAK_ERR_NULL;
    if (obj->errcode_)
        return WIREPAK_ERR_SETTER;
    if (obj->version != 1)
        return WIREPAK_ERR_INT_BOUNDS;
    for (size_t i = 0; i < obj->ext.n_; ++i) {
        const char *msg = ed25519_cert_extension_check(obj->ext.elts_[i]);
        if (msg)
            return msg;
    }
    if (obj->ext.n_ != obj->n_extensions)
        return CERT_ERR_EXT_LEN;
    return nullptr;
}

ssize_t ed25519_cert_encoded_len(const ed25519_cert_t *obj)
{
    if (ed25519_cert_check(obj))
        return -1;
    size_t len = ED25519_CERT_FIXED_LEN;
    for (size_t i = 0; i < obj->ext.n_; ++i)
        len += ED25519_CERT_EXT_HEADER_LEN + ext_body_len(obj->ext.elts_[i]);
    return (ssize_t)len;
}

uint8_t ed25519_cert_clear_errors(ed25519_cert_t *obj)
{
    uint8_t r = obj->errcode_;
    obj->errcode_ = 0;
    for (size_t i = 0; i < obj->ext.n_; ++i)
        r |= ed25519_cert_extension_clear_errors(obj->ext.elts_[i]);
    return r;
}

ssize_t ed25519_cert_encode(uint8_t *output, size_t avail, const ed25519_cert_t *obj)
{
    if (ed25519_cert_check(obj))
        return WIREPAK_ERR_INVALID;
    wirepak_out_cursor out{output, avail, 0};
    if (!out.put_u8(obj->version) || !out.put_u8(obj->cert_type) || !out.put_u32(obj->exp_field) ||
        !out.put_u8(obj->cert_key_type) || !out.put(obj->certified_key, ED25519_PUBKEY_LEN) ||
        !out.put_u8(obj->n_extensions))
        return WIREPAK_ERR_TRUNCATED;
    for (size_t i = 0; i < obj->ext.n_; ++i) {
        const ssize_t r = ext_encode_into(&out, obj->ext.elts_[i]);
        if (r < 0)
            return r;
    }
    if (!out.put(obj->signature, ED25519_SIG_LEN))
        return WIREPAK_ERR_TRUNCATED;
    return (ssize_t)out.written;
}

ssize_t ed25519_cert_parse(ed25519_cert_t **output, const uint8_t *input, size_t len_in)
{
    *output = nullptr;
    wirepak_in_cursor in{input, len_in, 0};
    /* version, cert_type, exp_field, cert_key_type, certified_key, n_extensions */
    const uint8_t *head = in.take(40);
    if (!head)
        return WIREPAK_ERR_TRUNCATED;
    if (head[0] != 1)
        return WIREPAK_ERR_INVALID;
    ed25519_cert_t *obj = ed25519_cert_new();
    obj->cert_type = head[1];
    obj->exp_field = wirepak_get_u32(head + 2);
    obj->cert_key_type = head[6];
    memcpy(obj->certified_key, head + 7, ED25519_PUBKEY_LEN);
    obj->n_extensions = head[39];
    ssize_t result = WIREPAK_ERR_INVALID;
    /* At most 255 pointers: the count is one byte. */
    if (wirepak_array_reserve(&obj->ext, obj->n_extensions) < 0)
        goto fail;
    for (unsigned i = 0; i < obj->n_extensions; ++i) {
        ed25519_cert_extension_t *ext = nullptr;
        const ssize_t r = ed25519_cert_extension_parse(&ext, in.p + in.off, in.remaining());
        if (r < 0) {
            result = r;
            goto fail;
        }
        in.off += (size_t)r;
        if (wirepak_array_add(&obj->ext, ext, ED25519_CERT_MAX_EXTENSIONS, &obj->errcode_) < 0) {
            ed25519_cert_extension_free(ext);
            goto fail;
        }
    }
    {
        const uint8_t *sig = in.take(ED25519_SIG_LEN);
        if (!sig) {
            result = WIREPAK_ERR_TRUNCATED;
            goto fail;
        }
        memcpy(obj->signature, sig, ED25519_SIG_LEN);
    }
    *output = obj;
    return (ssize_t)in.off;
fail:
    ed25519_cert_free(obj);
    return result;
}

uint8_t ed25519_cert_get_version(const ed25519_cert_t *obj)
{
    return obj->version;
}
int ed25519_cert_set_version(ed25519_cert_t *obj, uint8_t val)
{
    if (val != 1) {
        obj->errcode_ = 1;
        return -1;
    }
    obj->version = val;
    return 0;
}
uint8_t ed25519_cert_get_cert_type(const ed25519_cert_t *obj)
{
    return obj->cert_type;
}
int ed25519_cert_set_cert_type(ed25519_cert_t *obj, uint8_t val)
{
    obj->cert_type = val;
    return 0;
}
uint32_t ed25519_cert_get_exp_field(const ed25519_cert_t *obj)
{
    return obj->exp_field;
}
int ed25519_cert_set_exp_field(ed25519_cert_t *obj, uint32_t val)
{
    obj->exp_field = val;
    return 0;
}
uint8_t ed25519_cert_get_cert_key_type(const ed25519_cert_t *obj)
{
    return obj->cert_key_type;
}
int ed25519_cert_set_cert_key_type(ed25519_cert_t *obj, uint8_t val)
{
    obj->cert_key_type = val;
    return 0;
}
uint8_t *ed25519_cert_getarray_certified_key(ed25519_cert_t *obj)
{
    return obj->certified_key;
}
const uint8_t *ed25519_cert_getconstarray_certified_key(const ed25519_cert_t *obj)
{
    return obj->certified_key;
}
uint8_t ed25519_cert_get_n_extensions(const ed25519_cert_t *obj)
{
    return obj->n_extensions;
}
int ed25519_cert_set_n_extensions(ed25519_cert_t *obj, uint8_t val)
{
    obj->n_extensions = val;
    return 0;
}
size_t ed25519_cert_getlen_ext(const ed25519_cert_t *obj)
{
    return obj->ext.n_;
}
ed25519_cert_extension_t *ed25519_cert_get_ext(ed25519_cert_t *obj, size_t idx)
{
    mox_assert(idx < obj->ext.n_);
    return obj->ext.elts_[idx];
}
const ed25519_cert_extension_t *ed25519_cert_getconst_ext(const ed25519_cert_t *obj, size_t idx)
{
    mox_assert(idx < obj->ext.n_);
    return obj->ext.elts_[idx];
}
int ed25519_cert_add_ext(ed25519_cert_t *obj, ed25519_cert_extension_t *elt)
{
    if (wirepak_array_add(&obj->ext, elt, ED25519_CERT_MAX_EXTENSIONS, &obj->errcode_) < 0) {
        ed25519_cert_extension_free(elt);
        return -1;
    }
    return 0;
}
uint8_t *ed25519_cert_getarray_signature(ed25519_cert_t *obj)
{
    return obj->signature;
}
const uint8_t *ed25519_cert_getconstarray_signature(const ed25519_cert_t *obj)
{
    return obj->signature;
}

/* ---- Cross-certificates ---- */

rsa_ed_crosscert_t *rsa_ed_crosscert_new(void)
{
    return static_cast<rsa_ed_crosscert_t *>(mox_calloc(1, sizeof(rsa_ed_crosscert_t)));
}

void rsa_ed_crosscert_free(rsa_ed_crosscert_t *obj)
{
    if (!obj)
        return;
    wirepak_array_release(&obj->sig, true);
    memwipe(obj, 0x5e, sizeof(*obj));
    mox_free_(obj);
}

const char *rsa_ed_crosscert_check(const rsa_ed_crosscert_t *obj)
{
    if (!obj)
        return WIREPAK_ERR_NULL;
    if (obj->errcode_)
        return WIREPAK_ERR_SETTER;
    if (obj->sig.n_ != obj->sig_len)
        return CROSSCERT_ERR_SIG_LEN;
    return nullptr;
}

ssize_t rsa_ed_crosscert_encoded_len(const rsa_ed_crosscert_t *obj)
{
    if (rsa_ed_crosscert_check(obj))
        return -1;
    return (ssize_t)(RSA_ED_CROSSCERT_FIXED_LEN + obj->sig.n_);
}

uint8_t rsa_ed_crosscert_clear_errors(rsa_ed_crosscert_t *obj)
{
    const uint8_t r = obj->errcode_;
    obj->errcode_ = 0;
    return r;
}

ssize_t rsa_ed_crosscert_encode(uint8_t *output, size_t avail, const rsa_ed_crosscert_t *obj)
{
    if (rsa_ed_crosscert_check(obj))
        return WIREPAK_ERR_INVALID;
    wirepak_out_cursor out{output, avail, 0};
    if (!out.put(obj->ed_key, ED25519_PUBKEY_LEN) || !out.put_u32(obj->expiration) ||
        !out.put_u8(obj->sig_len) || !out.put(obj->sig.elts_, obj->sig.n_))
        return WIREPAK_ERR_TRUNCATED;
    return (ssize_t)out.written;
}

ssize_t rsa_ed_crosscert_parse(rsa_ed_crosscert_t **output, const uint8_t *input, size_t len_in)
{
    *output = nullptr;
    wirepak_in_cursor in{input, len_in, 0};
    const uint8_t *head = in.take(RSA_ED_CROSSCERT_FIXED_LEN);
    if (!head)
        return WIREPAK_ERR_TRUNCATED;
    const uint8_t sig_len = head[RSA_ED_CROSSCERT_SIGNED_LEN];
    const uint8_t *sig = in.take(sig_len);
    if (!sig)
        return WIREPAK_ERR_TRUNCATED;
    rsa_ed_crosscert_t *obj = rsa_ed_crosscert_new();
    memcpy(obj->ed_key, head, ED25519_PUBKEY_LEN);
    obj->expiration = wirepak_get_u32(head + ED25519_PUBKEY_LEN);
    obj->end_of_signed = head + RSA_ED_CROSSCERT_SIGNED_LEN;
    obj->sig_len = sig_len;
    if (wirepak_array_setlen(&obj->sig, sig_len, RSA_ED_CROSSCERT_MAX_SIG, nullptr,
                             &obj->errcode_) < 0) {
        rsa_ed_crosscert_free(obj);
        return WIREPAK_ERR_INVALID;
    }
    if (sig_len)
        memcpy(obj->sig.elts_, sig, sig_len);
    *output = obj;
    return (ssize_t)in.off;
}

uint8_t *rsa_ed_crosscert_getarray_ed_key(rsa_ed_crosscert_t *obj)
{
    return obj->ed_key;
}
const uint8_t *rsa_ed_crosscert_getconstarray_ed_key(const rsa_ed_crosscert_t *obj)
{
    return obj->ed_key;
}
uint32_t rsa_ed_crosscert_get_expiration(const rsa_ed_crosscert_t *obj)
{
    return obj->expiration;
}
int rsa_ed_crosscert_set_expiration(rsa_ed_crosscert_t *obj, uint32_t val)
{
    obj->expiration = val;
    return 0;
}
const uint8_t *rsa_ed_crosscert_get_end_of_signed(const rsa_ed_crosscert_t *obj)
{
    return obj->end_of_signed;
}
uint8_t rsa_ed_crosscert_get_sig_len(const rsa_ed_crosscert_t *obj)
{
    return obj->sig_len;
}
int rsa_ed_crosscert_set_sig_len(rsa_ed_crosscert_t *obj, uint8_t val)
{
    obj->sig_len = val;
    return 0;
}
size_t rsa_ed_crosscert_getlen_sig(const rsa_ed_crosscert_t *obj)
{
    return obj->sig.n_;
}
uint8_t *rsa_ed_crosscert_getarray_sig(rsa_ed_crosscert_t *obj)
{
    return obj->sig.elts_;
}
const uint8_t *rsa_ed_crosscert_getconstarray_sig(const rsa_ed_crosscert_t *obj)
{
    return obj->sig.elts_;
}
int rsa_ed_crosscert_add_sig(rsa_ed_crosscert_t *obj, uint8_t elt)
{
    return wirepak_array_add(&obj->sig, elt, RSA_ED_CROSSCERT_MAX_SIG, &obj->errcode_);
}
int rsa_ed_crosscert_setlen_sig(rsa_ed_crosscert_t *obj, size_t newlen)
{
    return wirepak_array_setlen(&obj->sig, newlen, RSA_ED_CROSSCERT_MAX_SIG, nullptr,
                                &obj->errcode_);
}

/* ---- Certificate objects ---- */

mox_cert_t *mox_cert_parse(const uint8_t *encoded, size_t len)
{
    ed25519_cert_t *parsed = nullptr;
    const ssize_t got = ed25519_cert_parse(&parsed, encoded, len);
    if (got < 0 || (size_t)got != len) {
        ed25519_cert_free(parsed);
        return nullptr;
    }
    auto *cert = static_cast<mox_cert_t *>(mox_calloc(1, sizeof(mox_cert_t)));
    cert->encoded = static_cast<uint8_t *>(mox_memdup(encoded, len));
    cert->encoded_len = len;
    memcpy(cert->signed_key.pubkey, parsed->certified_key, ED25519_PUBKEY_LEN);
    cert->valid_until = (time_t)parsed->exp_field * 3600;
    cert->cert_type = parsed->cert_type;
    for (size_t i = 0; i < parsed->ext.n_; ++i) {
        const ed25519_cert_extension_t *ext = parsed->ext.elts_[i];
        if (ext->ext_type == ED25519_EXT_SIGNING_KEY) {
            if (cert->signing_key_included)
                goto err;
            cert->signing_key_included = 1;
            memcpy(cert->signing_key.pubkey, ext->un_signing_key, ED25519_PUBKEY_LEN);
        } else if (ext->ext_flags & ED25519_EXT_FLAG_AFFECTS_VALIDATION) {
            goto err;
        }
    }
    ed25519_cert_free(parsed);
    return cert;
err:
    ed25519_cert_free(parsed);
    mox_cert_free(cert);
    return nullptr;
}

void mox_cert_free_(mox_cert_t *cert)
{
    if (!cert)
        return;
    if (cert->encoded)
        memwipe(cert->encoded, 0, cert->encoded_len);
    mox_free(cert->encoded);
    memwipe(cert, 0, sizeof(*cert));
    mox_free_(cert);
}

int mox_cert_get_checkable_sig(ed25519_checkable_t *checkable_out, const mox_cert_t *cert,
                               const ed25519_public_key_t *pubkey)
{
    if (!pubkey) {
        if (!cert->signing_key_included)
            return -1;
        pubkey = &cert->signing_key;
    }
    checkable_out->pubkey = pubkey;
    mox_assert(cert->encoded_len > ED25519_SIG_LEN);
    const size_t signed_len = cert->encoded_len - ED25519_SIG_LEN;
    checkable_out->msg = cert->encoded;
    checkable_out->len = signed_len;
    memcpy(checkable_out->signature.sig, cert->encoded + signed_len, ED25519_SIG_LEN);
    return 0;
}

int mox_cert_checksig(mox_cert_t *cert, const ed25519_public_key_t *pubkey, time_t now)
{
    if (now && now > cert->valid_until) {
        cert->cert_expired = 1;
        return -1;
    }
    ed25519_checkable_t checkable;
    if (mox_cert_get_checkable_sig(&checkable, cert, pubkey) < 0)
        return -1;
    int okay = 0;
    if (ed25519_checksig_batch(&okay, &checkable, 1) < 0) {
        cert->sig_bad = 1;
        return -1;
    }
    cert->sig_ok = 1;
    /* The key may be the included one itself, so copy through a temporary. */
    const ed25519_public_key_t verified = *checkable.pubkey;
    cert->signing_key = verified;
    cert->cert_valid = 1;
    return 0;
}

mox_cert_t *mox_cert_create(const ed25519_keypair_t *signing_key, uint8_t cert_type,
                            const ed25519_public_key_t *signed_key, time_t now, time_t lifetime,
                            uint32_t flags)
{
    mox_cert_t *cert = nullptr;
    uint8_t *encoded = nullptr;
    ssize_t real_len;
    size_t alloc_len;
    ed25519_signature_t sig;
    ed25519_cert_t *rec = ed25519_cert_new();
    (void)ed25519_cert_set_cert_type(rec, cert_type);
    (void)ed25519_cert_set_cert_key_type(rec, CERTIFIED_KEY_ED25519);
    (void)ed25519_cert_set_exp_field(rec, (uint32_t)((now + lifetime + 3599) / 3600));
    memcpy(rec->certified_key, signed_key->pubkey, ED25519_PUBKEY_LEN);

    if (flags & MOX_CERT_INCLUDE_SIGNING_KEY) {
        ed25519_cert_extension_t *ext = ed25519_cert_extension_new();
        ext->ext_type = ED25519_EXT_SIGNING_KEY;
        ext->ext_length = ED25519_PUBKEY_LEN;
        memcpy(ext->un_signing_key, signing_key->pubkey.pubkey, ED25519_PUBKEY_LEN);
        if (ed25519_cert_add_ext(rec, ext) < 0)
            goto err;
        rec->n_extensions = 1;
    }

    {
        const ssize_t want = ed25519_cert_encoded_len(rec);
        mox_assert(want > 0);
        alloc_len = (size_t)want;
    }
    encoded = static_cast<uint8_t *>(mox_calloc(1, alloc_len));
    real_len = ed25519_cert_encode(encoded, alloc_len, rec);
    if (real_len < 0)
        goto err;
    mox_assert((size_t)real_len == alloc_len);
    mox_assert(alloc_len > ED25519_SIG_LEN);
    {
        static const uint8_t zeros[ED25519_SIG_LEN] = {0};
        mox_assert(memcmp(encoded + alloc_len - ED25519_SIG_LEN, zeros, ED25519_SIG_LEN) == 0);
    }
    if (ed25519_sign(&sig, encoded, alloc_len - ED25519_SIG_LEN, signing_key) < 0) {
        log_warn(LD_BUG, "Can't sign certificate");
        goto err;
    }
    memcpy(encoded + alloc_len - ED25519_SIG_LEN, sig.sig, ED25519_SIG_LEN);

    cert = mox_cert_parse(encoded, alloc_len);
    if (!cert) {
        log_warn(LD_BUG, "Generated a certificate we cannot parse");
        goto err;
    }
    if (mox_cert_checksig(cert, &signing_key->pubkey, now) < 0) {
        log_warn(LD_BUG, "Generated a certificate whose signature we can't check");
        goto err;
    }
    mox_free(encoded);
    ed25519_cert_free(rec);
    return cert;

err:
    mox_cert_free(cert);
    mox_free(encoded);
    ed25519_cert_free(rec);
    return nullptr;
}

mox_cert_t *mox_cert_dup(const mox_cert_t *cert)
{
    if (!cert)
        return nullptr;
    auto *dup = static_cast<mox_cert_t *>(mox_memdup(cert, sizeof(mox_cert_t)));
    dup->encoded = static_cast<uint8_t *>(mox_memdup(cert->encoded, cert->encoded_len));
    return dup;
}

int mox_cert_eq(const mox_cert_t *cert1, const mox_cert_t *cert2)
{
    mox_assert(cert1);
    mox_assert(cert2);
    if (cert1->encoded_len != cert2->encoded_len)
        return 0;
    return mox_memeq(cert1->encoded, cert2->encoded, cert1->encoded_len) ? 1 : 0;
}

int mox_cert_opt_eq(const mox_cert_t *cert1, const mox_cert_t *cert2)
{
    if (!cert1 && !cert2)
        return 1;
    if (!cert1 || !cert2)
        return 0;
    return mox_cert_eq(cert1, cert2);
}

ssize_t mox_make_rsa_ed25519_crosscert(const ed25519_public_key_t *ed_key,
                                       const crypto_pk_t *rsa_key, time_t expires, uint8_t **cert)
{
    *cert = nullptr;
    rsa_ed_crosscert_t *cc = rsa_ed_crosscert_new();
    memcpy(cc->ed_key, ed_key->pubkey, ED25519_PUBKEY_LEN);
    cc->expiration = (uint32_t)((expires + 3599) / 3600);
    const size_t keysize = crypto_pk_keysize(rsa_key);
    /* A key above 2040 bits cannot be described by the one-byte length. */
    mox_assert(keysize <= RSA_ED_CROSSCERT_MAX_SIG);
    cc->sig_len = (uint8_t)keysize;
    {
        const int r = rsa_ed_crosscert_setlen_sig(cc, keysize);
        mox_assert(r == 0);
    }

    const ssize_t alloc_sz = rsa_ed_crosscert_encoded_len(cc);
    mox_assert(alloc_sz > 0);
    auto *res = static_cast<uint8_t *>(mox_calloc(1, (size_t)alloc_sz));
    ssize_t sz = rsa_ed_crosscert_encode(res, (size_t)alloc_sz, cc);
    mox_assert(sz > 0 && sz <= alloc_sz);

    const int siglen =
        crypto_pk_private_sign(rsa_key, reinterpret_cast<char *>(cc->sig.elts_), keysize,
                               reinterpret_cast<const char *>(res), RSA_ED_CROSSCERT_SIGNED_LEN);
    mox_assert(siglen > 0 && (size_t)siglen <= keysize &&
               (size_t)siglen <= RSA_ED_CROSSCERT_MAX_SIG);
    {
        const int r = rsa_ed_crosscert_setlen_sig(cc, (size_t)siglen);
        mox_assert(r == 0);
    }
    cc->sig_len = (uint8_t)siglen;
    sz = rsa_ed_crosscert_encode(res, (size_t)alloc_sz, cc);
    mox_assert(sz > 0 && sz <= alloc_sz);
    rsa_ed_crosscert_free(cc);
    *cert = res;
    return sz;
}
