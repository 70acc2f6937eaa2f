/* The wire codec of ed25519 certificates and their extensions. */
#include "wirepak/ed25519_cert.h"

#include <cstring>

#include "common/util.h"
#include "ext/codec_rt.h"

// Reported when the number of slots in ext differs from n_extensions; it says nothing about the
// length of any one body.
#define CERT_ERR_EXT_LEN "Length mismatch for ext"

// One extension. ext_type picks the live body: un_signing_key for ED25519_EXT_SIGNING_KEY,
// un_unparsed for every other type. Both members exist side by side, so changing the type neither
// converts nor clears the other body.
struct ed25519_cert_extension_t {
    // Set by parsing or by the setter and read back only by the getter. Encoding and length
    // calculations use the real body instead, so a stale value here does no harm on the wire.
    uint16_t ext_length;
    uint8_t ext_type;
    uint8_t ext_flags;
    uint8_t un_signing_key[ED25519_CERT_KEY_LEN];
    wirepak_array_t<uint8_t> un_unparsed;
    // Sticky: once a failed resize or append sets it, the check refuses the extension until
    // clear_errors is called.
    uint8_t errcode_;
};

// A whole certificate. It owns the extensions in ext and frees them with itself. n_extensions is
// kept apart from the real list length, and the two must agree before the record can be encoded.
struct ed25519_cert_t {
    uint8_t version;
    uint8_t cert_type;
    uint32_t exp_field;
    uint8_t cert_key_type;
    uint8_t certified_key[ED25519_CERT_KEY_LEN];
    uint8_t n_extensions;
    // Slots may be null after setlen has grown the list, so code that walks it before a successful
    // check must allow for null.
    wirepak_array_t<ed25519_cert_extension_t *> ext;
    uint8_t signature[ED25519_CERT_SIG_LEN];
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
    // The array goes first, because the wipe below overwrites the pointer to its elements.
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

// Body size as the encoder will write it: 32 for a signing key, whatever un_unparsed holds, else
// the length of un_unparsed. Does not test for null, so callers run the check first.
static size_t ext_body_len(const ed25519_cert_extension_t *obj)
{
    return obj->ext_type == ED25519_EXT_SIGNING_KEY ? ED25519_CERT_KEY_LEN : obj->un_unparsed.n_;
}

ssize_t ed25519_cert_extension_encoded_len(const ed25519_cert_extension_t *obj)
{
    if (ed25519_cert_extension_check(obj))
        return -1;
    // A signing-key extension gives 4 + 32 = 36, an extension of another type with an empty body
    // gives 4.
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
    // Position of this extension in the whole output, not always 0: inside a certificate the first
    // extension starts at offset 40.
    const size_t len_at = out->written;
    // The zero holds the place of the length field until the body has been written.
    if (!out->put_u16(0) || !out->put_u8(obj->ext_type) || !out->put_u8(obj->ext_flags))
        return WIREPAK_ERR_TRUNCATED;
    const size_t body_at = out->written;
    if (obj->ext_type == ED25519_EXT_SIGNING_KEY) {
        if (!out->put(obj->un_signing_key, ED25519_CERT_KEY_LEN))
            return WIREPAK_ERR_TRUNCATED;
    } else {
        // The body length must fit the two-byte length field. This test comes before the copy, so
        // an oversized body is reported as invalid and not as truncated.
        if (obj->un_unparsed.n_ > ED25519_CERT_EXT_MAX_BODY)
            return WIREPAK_ERR_INVALID;
        if (!out->put(obj->un_unparsed.elts_, obj->un_unparsed.n_))
            return WIREPAK_ERR_TRUNCATED;
    }
    const size_t body_len = out->written - body_at;
    if (body_len > ED25519_CERT_EXT_MAX_BODY)
        return WIREPAK_ERR_INVALID;
    // Goes back and patches the placeholder directly, without moving the cursor. For a signing key
    // the bytes become 00 20.
    wirepak_put_u16(out->p + len_at, (uint16_t)body_len);
    return (ssize_t)(out->written - len_at);
}

ssize_t ed25519_cert_extension_encode(uint8_t *output, size_t avail,
                                      const ed25519_cert_extension_t *obj)
{
    // A fresh cursor makes the extension start at offset 0; certificates share ext_encode_into but
    // pass their own running cursor.
    wirepak_out_cursor out{output, avail, 0};
    return ext_encode_into(&out, obj);
}

ssize_t ed25519_cert_extension_parse(ed25519_cert_extension_t **output, const uint8_t *input,
                                     size_t len_in)
{
    *output = nullptr;
    wirepak_in_cursor in{input, len_in, 0};
    // Header layout: bytes 0-1 length, byte 2 type, byte 3 flags.
    const uint8_t *hdr = in.take(ED25519_CERT_EXT_HEADER_LEN);
    if (!hdr)
        return WIREPAK_ERR_TRUNCATED;
    const uint16_t ext_length = wirepak_get_u16(hdr);
    // Taking the body before allocating means a length that claims more than the input holds costs
    // no memory.
    const uint8_t *body = in.take(ext_length);
    if (!body)
        return WIREPAK_ERR_TRUNCATED;
    // The signing-key body is copied with a fixed size below, so any other length has to be
    // refused here. Nothing is allocated yet, so there is nothing to free.
    if (hdr[2] == ED25519_EXT_SIGNING_KEY && ext_length != ED25519_CERT_KEY_LEN)
        return WIREPAK_ERR_INVALID;
    ed25519_cert_extension_t *obj = ed25519_cert_extension_new();
    obj->ext_length = ext_length;
    obj->ext_type = hdr[2];
    obj->ext_flags = hdr[3];
    if (obj->ext_type == ED25519_EXT_SIGNING_KEY) {
        memcpy(obj->un_signing_key, body, ED25519_CERT_KEY_LEN);
    } else {
        if (wirepak_array_setlen(&obj->un_unparsed, ext_length, ED25519_CERT_EXT_MAX_BODY, nullptr,
                                 &obj->errcode_) < 0) {
            ed25519_cert_extension_free(obj);
            return WIREPAK_ERR_INVALID;
        }
        // With an empty body elts_ may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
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
    // Also switches which body the encoder and the length calculation use.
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
// These macros supply the element and array accessors that the header declares for the two bodies.
WIREPAK_FIXED_ARRAY_ACCESSORS(ed25519_cert_extension, ed25519_cert_extension_t, un_signing_key)
WIREPAK_VAR_ARRAY_ACCESSORS(ed25519_cert_extension, ed25519_cert_extension_t, un_unparsed, uint8_t,
                            ED25519_CERT_EXT_MAX_BODY, errcode_)

/* ---- Certificates ---- */

ed25519_cert_t *ed25519_cert_new(void)
{
    auto *obj = static_cast<ed25519_cert_t *>(mox_calloc(1, sizeof(ed25519_cert_t)));
    // Version 1 is the one value the check accepts, so a new record starts out valid in that
    // respect.
    obj->version = 1;
    return obj;
}

void ed25519_cert_free(ed25519_cert_t *obj)
{
    if (!obj)
        return;
    // Null slots are fine here, since freeing a null extension does nothing. The extensions go
    // before the array that holds their pointers.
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
    // An unfilled null slot fails here with WIREPAK_ERR_NULL. Passing this loop is what lets the
    // encoder and encoded_len dereference every slot.
    for (size_t i = 0; i < obj->ext.n_; ++i) {
        const char *msg = ed25519_cert_extension_check(obj->ext.elts_[i]);
        if (msg)
            return msg;
    }
    // Adding an extension does not update n_extensions, so the caller must set it: two extensions
    // with a count of 1 end up here.
    if (obj->ext.n_ != obj->n_extensions)
        return CERT_ERR_EXT_LEN;
    return nullptr;
}

ssize_t ed25519_cert_encoded_len(const ed25519_cert_t *obj)
{
    if (ed25519_cert_check(obj))
        return -1;
    // The fixed part is 40 bytes of head plus the 64-byte signature. With one signing-key
    // extension the total is 104 + 36 = 140.
    size_t len = ED25519_CERT_FIXED_LEN;
    for (size_t i = 0; i < obj->ext.n_; ++i)
        len += ED25519_CERT_EXT_HEADER_LEN + ext_body_len(obj->ext.elts_[i]);
    return (ssize_t)len;
}

uint8_t ed25519_cert_clear_errors(ed25519_cert_t *obj)
{
    uint8_t r = obj->errcode_;
    obj->errcode_ = 0;
    // Extension flags must be cleared too, because ed25519_cert_check fails on any of them. The
    // result merges all the flags with a bitwise or.
    for (size_t i = 0; i < obj->ext.n_; ++i) {
        /* A slot that setlen made and nothing filled yet holds no extension. */
        if (obj->ext.elts_[i])
            r |= ed25519_cert_extension_clear_errors(obj->ext.elts_[i]);
    }
    return r;
}

ssize_t ed25519_cert_encode(uint8_t *output, size_t avail, const ed25519_cert_t *obj)
{
    // The check guarantees that n_extensions matches the list, so the count byte written below
    // agrees with the extensions that follow it.
    if (ed25519_cert_check(obj))
        return WIREPAK_ERR_INVALID;
    wirepak_out_cursor out{output, avail, 0};
    if (!out.put_u8(obj->version) || !out.put_u8(obj->cert_type) || !out.put_u32(obj->exp_field) ||
        !out.put_u8(obj->cert_key_type) || !out.put(obj->certified_key, ED25519_CERT_KEY_LEN) ||
        !out.put_u8(obj->n_extensions))
        return WIREPAK_ERR_TRUNCATED;
    for (size_t i = 0; i < obj->ext.n_; ++i) {
        // Shares the cursor, so each extension lands right after the previous one. On an error the
        // output may already hold part of the certificate.
        const ssize_t r = ext_encode_into(&out, obj->ext.elts_[i]);
        if (r < 0)
            return r;
    }
    if (!out.put(obj->signature, ED25519_CERT_SIG_LEN))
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
    // Refused before allocation. The version is not copied later, because ed25519_cert_new already
    // sets it to 1.
    if (head[0] != 1)
        return WIREPAK_ERR_INVALID;
    ed25519_cert_t *obj = ed25519_cert_new();
    // Offsets in the head: type at 1, expiry at 2-5, key type at 6, key at 7-38, count at 39.
    obj->cert_type = head[1];
    obj->exp_field = wirepak_get_u32(head + 2);
    obj->cert_key_type = head[6];
    memcpy(obj->certified_key, head + 7, ED25519_CERT_KEY_LEN);
    obj->n_extensions = head[39];
    // The default for the failure paths below; truncation and extension errors overwrite it before
    // jumping.
    ssize_t result = WIREPAK_ERR_INVALID;
    /* At most 255 pointers: the count is one byte. */
    if (wirepak_array_reserve(&obj->ext, obj->n_extensions) < 0)
        goto fail;
    for (unsigned i = 0; i < obj->n_extensions; ++i) {
        ed25519_cert_extension_t *ext = nullptr;
        // The extension parser sees all the input that is left and returns how much it used, which
        // moves the cursor to the next extension.
        const ssize_t r = ed25519_cert_extension_parse(&ext, in.p + in.off, in.remaining());
        if (r < 0) {
            result = r;
            goto fail;
        }
        in.off += (size_t)r;
        if (wirepak_array_add(&obj->ext, ext, ED25519_CERT_MAX_EXTENSIONS, &obj->errcode_) < 0) {
            // The list did not take the extension, so freeing the certificate would not reach it.
            ed25519_cert_extension_free(ext);
            goto fail;
        }
    }
    {
        const uint8_t *sig = in.take(ED25519_CERT_SIG_LEN);
        if (!sig) {
            result = WIREPAK_ERR_TRUNCATED;
            goto fail;
        }
        memcpy(obj->signature, sig, ED25519_CERT_SIG_LEN);
    }
    *output = obj;
    return (ssize_t)in.off;
fail:
    // Also releases the extensions parsed so far, which the list already owns. *output is still
    // null from the start.
    ed25519_cert_free(obj);
    return result;
}

uint8_t ed25519_cert_get_version(const ed25519_cert_t *obj)
{
    return obj->version;
}
int ed25519_cert_set_version(ed25519_cert_t *obj, uint8_t val)
{
    // A refused value leaves version as it was but raises the error flag, so the record cannot be
    // encoded until the flag is cleared.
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
WIREPAK_FIXED_ARRAY_ACCESSORS(ed25519_cert, ed25519_cert_t, certified_key)
uint8_t ed25519_cert_get_n_extensions(const ed25519_cert_t *obj)
{
    return obj->n_extensions;
}
int ed25519_cert_set_n_extensions(ed25519_cert_t *obj, uint8_t val)
{
    // Does not resize ext; a mismatch shows up only in ed25519_cert_check.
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
        // Freed on failure as well, so the caller must not touch elt after this call, whatever it
        // returns.
        ed25519_cert_extension_free(elt);
        return -1;
    }
    return 0;
}
int ed25519_cert_set_ext(ed25519_cert_t *obj, size_t idx, ed25519_cert_extension_t *elt)
{
    mox_assert(idx < obj->ext.n_);
    ed25519_cert_extension_t *old = obj->ext.elts_[idx];
    // Storing the same pointer again must not free it, or the slot would be left dangling.
    if (old != elt)
        ed25519_cert_extension_free(old);
    obj->ext.elts_[idx] = elt;
    return 0;
}
int ed25519_cert_set0_ext(ed25519_cert_t *obj, size_t idx, ed25519_cert_extension_t *elt)
{
    mox_assert(idx < obj->ext.n_);
    // The old pointer is overwritten, so a caller that needs to free it must fetch it first.
    obj->ext.elts_[idx] = elt;
    return 0;
}
ed25519_cert_extension_t **ed25519_cert_getarray_ext(ed25519_cert_t *obj)
{
    return obj->ext.elts_;
}
// Adapts the typed free function to the void pointer callback that wirepak_array_setlen takes for
// dropped elements.
static void ext_free_void(void *p)
{
    ed25519_cert_extension_free(static_cast<ed25519_cert_extension_t *>(p));
}
int ed25519_cert_setlen_ext(ed25519_cert_t *obj, size_t newlen)
{
    return wirepak_array_setlen(&obj->ext, newlen, ED25519_CERT_MAX_EXTENSIONS, ext_free_void,
                                &obj->errcode_);
}
WIREPAK_FIXED_ARRAY_ACCESSORS(ed25519_cert, ed25519_cert_t, signature)
