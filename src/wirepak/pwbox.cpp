/*
 * Holds a passphrase-sealed box as a record and converts it to and from its wire bytes. A box is
 * either filled through the setters and then encoded, or built by the parser from a complete
 * input. Encoding and length calculation both go through the check first, so a refused setter or a
 * header length mismatch stops them. The HMAC and IV are only carried as bytes: nothing here
 * computes or compares them.
 */
#include "wirepak/pwbox.h"

#include <cstring>

#include "common/util.h"
#include "ext/codec_rt.h"

// The header size is held twice, as header_len (the wire field) and as skey_header.n_ (the bytes
// stored). They change independently and must agree before encoding. The data has no length field
// on the wire, so its size follows from the input length when parsing.
struct pwbox_encoded_t {
    uint32_t fixedbytes0;
    uint32_t fixedbytes1;
    uint8_t header_len;
    wirepak_array_t<uint8_t> skey_header;
    uint8_t iv[PWBOX_ENCODED_IV_LEN];
    wirepak_array_t<uint8_t> data;
    uint8_t hmac[PWBOX_ENCODED_HMAC_LEN];
    // Sticky: once a setter fails, the check keeps failing until pwbox_encoded_clear_errors is
    // called, even if a later setter succeeds.
    uint8_t wirepak_error_code_;
};

pwbox_encoded_t *pwbox_encoded_new(void)
{
    // Zeroed memory means empty arrays and header_len 0, so a new box already passes the check,
    // with an encoded length of 57.
    auto *obj = static_cast<pwbox_encoded_t *>(mox_calloc(1, sizeof(pwbox_encoded_t)));
    obj->fixedbytes0 = PWBOX_ENCODED_FIXEDBYTES0;
    obj->fixedbytes1 = PWBOX_ENCODED_FIXEDBYTES1;
    return obj;
}

/* A box holds nothing secret, so nothing is overwritten. */
void pwbox_encoded_clear(pwbox_encoded_t *obj)
{
    mox_assert(obj);
    wirepak_array_release(&obj->skey_header, false);
    wirepak_array_release(&obj->data, false);
}

void pwbox_encoded_free(pwbox_encoded_t *obj)
{
    if (!obj)
        return;
    pwbox_encoded_clear(obj);
    mox_free_(obj);
}

uint32_t pwbox_encoded_get_fixedbytes0(const pwbox_encoded_t *obj)
{
    mox_assert(obj);
    return obj->fixedbytes0;
}

int pwbox_encoded_set_fixedbytes0(pwbox_encoded_t *obj, uint32_t val)
{
    mox_assert(obj);
    // A refused value leaves the stored word as it was; only the error flag changes.
    if (val != PWBOX_ENCODED_FIXEDBYTES0) {
        obj->wirepak_error_code_ = 1;
        return -1;
    }
    obj->fixedbytes0 = val;
    return 0;
}

uint32_t pwbox_encoded_get_fixedbytes1(const pwbox_encoded_t *obj)
{
    mox_assert(obj);
    return obj->fixedbytes1;
}

int pwbox_encoded_set_fixedbytes1(pwbox_encoded_t *obj, uint32_t val)
{
    mox_assert(obj);
    if (val != PWBOX_ENCODED_FIXEDBYTES1) {
        obj->wirepak_error_code_ = 1;
        return -1;
    }
    obj->fixedbytes1 = val;
    return 0;
}

uint8_t pwbox_encoded_get_header_len(const pwbox_encoded_t *obj)
{
    mox_assert(obj);
    return obj->header_len;
}

int pwbox_encoded_set_header_len(pwbox_encoded_t *obj, uint8_t val)
{
    mox_assert(obj);
    // Does not resize skey_header; the caller must also set that array to the same length.
    obj->header_len = val;
    return 0;
}

/* Accessors of the two variable byte arrays. */
WIREPAK_VAR_ARRAY_ACCESSORS(pwbox_encoded, pwbox_encoded_t, skey_header, uint8_t,
                            PWBOX_ENCODED_MAX_HEADER, wirepak_error_code_)
WIREPAK_VAR_ARRAY_ACCESSORS(pwbox_encoded, pwbox_encoded_t, data, uint8_t, SIZE_MAX,
                            wirepak_error_code_)

/* Accessors of the two fixed byte arrays. */
#define PWBOX_FIXED_FIELD_DEF(field)                                                               \
    WIREPAK_FIXED_ARRAY_ACCESSORS(pwbox_encoded, pwbox_encoded_t, field)
PWBOX_FIXED_FIELD_DEF(iv)
PWBOX_FIXED_FIELD_DEF(hmac)
#undef PWBOX_FIXED_FIELD_DEF

const char *pwbox_encoded_check(const pwbox_encoded_t *obj)
{
    if (!obj)
        return WIREPAK_ERR_NULL;
    if (obj->wirepak_error_code_)
        return WIREPAK_ERR_SETTER;
    if (obj->fixedbytes0 != PWBOX_ENCODED_FIXEDBYTES0 ||
        obj->fixedbytes1 != PWBOX_ENCODED_FIXEDBYTES1)
        return WIREPAK_ERR_INT_BOUNDS;
    // With header_len 9 but 8 stored bytes, a parser would take the first IV byte as header and
    // shift every later field.
    if (obj->skey_header.n_ != obj->header_len)
        return "Length mismatch for skey_header";
    return nullptr;
}

ssize_t pwbox_encoded_encoded_len(const pwbox_encoded_t *obj)
{
    if (pwbox_encoded_check(obj))
        return -1;
    const size_t fixed = PWBOX_ENCODED_OVERHEAD + obj->skey_header.n_;
    // Compared by subtraction so that the sum cannot wrap. After the check, fixed is at most 57 +
    // 255 = 312.
    if (obj->data.n_ > SIZE_T_CEILING - fixed)
        return -1;
    return (ssize_t)(fixed + obj->data.n_);
}

uint8_t pwbox_encoded_clear_errors(pwbox_encoded_t *obj)
{
    mox_assert(obj);
    uint8_t r = obj->wirepak_error_code_;
    obj->wirepak_error_code_ = 0;
    return r;
}

ssize_t pwbox_encoded_encode(uint8_t *output, size_t avail, const pwbox_encoded_t *obj)
{
    if (pwbox_encoded_check(obj))
        return WIREPAK_ERR_INVALID;
    wirepak_out_cursor out{output, avail, 0};
    // The order of the calls is the wire order. The chain stops at the first field that does not
    // fit, leaving the earlier ones already in output.
    bool ok = out.put_u32(obj->fixedbytes0) && out.put_u32(obj->fixedbytes1) &&
              out.put_u8(obj->header_len) && out.put(obj->skey_header.elts_, obj->skey_header.n_) &&
              out.put(obj->iv, sizeof(obj->iv)) && out.put(obj->data.elts_, obj->data.n_) &&
              out.put(obj->hmac, sizeof(obj->hmac));
    if (!ok)
        return WIREPAK_ERR_TRUNCATED;
    return (ssize_t)out.written;
}

// Fills obj field by field and may leave it partly filled on failure; the caller then frees it.
// For a 70-byte input with header_len 9, the fields through the IV take 4 + 4 + 1 + 9 + 16 = 34
// bytes, leaving 36: 4 of data and 32 of HMAC.
static ssize_t pwbox_encoded_parse_into(pwbox_encoded_t *obj, const uint8_t *input, size_t len_in)
{
    wirepak_in_cursor in{input, len_in, 0};
    const uint8_t *p = in.take(4);
    if (!p)
        return WIREPAK_ERR_TRUNCATED;
    obj->fixedbytes0 = wirepak_get_u32(p);
    // Tested before reading on, so a wrong word gives -1 even when the rest of the input is cut
    // short.
    if (obj->fixedbytes0 != PWBOX_ENCODED_FIXEDBYTES0)
        return WIREPAK_ERR_INVALID;
    if (!(p = in.take(4)))
        return WIREPAK_ERR_TRUNCATED;
    obj->fixedbytes1 = wirepak_get_u32(p);
    if (obj->fixedbytes1 != PWBOX_ENCODED_FIXEDBYTES1)
        return WIREPAK_ERR_INVALID;
    if (!(p = in.take(1)))
        return WIREPAK_ERR_TRUNCATED;
    obj->header_len = *p;
    if (!(p = in.take(obj->header_len)))
        return WIREPAK_ERR_TRUNCATED;
    if (wirepak_array_setlen(&obj->skey_header, obj->header_len, PWBOX_ENCODED_MAX_HEADER, nullptr,
                             &obj->wirepak_error_code_) < 0)
        return WIREPAK_ERR_INVALID;
    // An empty array may have no storage, and memcpy needs valid pointers even for zero bytes.
    if (obj->header_len)
        memcpy(obj->skey_header.elts_, p, obj->header_len);
    if (!(p = in.take(PWBOX_ENCODED_IV_LEN)))
        return WIREPAK_ERR_TRUNCATED;
    memcpy(obj->iv, p, PWBOX_ENCODED_IV_LEN);
    /* The data is whatever lies between the IV and the final HMAC. */
    if (in.remaining() < PWBOX_ENCODED_HMAC_LEN)
        return WIREPAK_ERR_TRUNCATED;
    // The test above keeps this unsigned subtraction from wrapping. Exactly 32 bytes left means
    // empty data.
    const size_t datalen = in.remaining() - PWBOX_ENCODED_HMAC_LEN;
    if (!(p = in.take(datalen)))
        return WIREPAK_ERR_TRUNCATED;
    if (wirepak_array_setlen(&obj->data, datalen, SIZE_MAX, nullptr, &obj->wirepak_error_code_) < 0)
        return WIREPAK_ERR_INVALID;
    if (datalen)
        memcpy(obj->data.elts_, p, datalen);
    if (!(p = in.take(PWBOX_ENCODED_HMAC_LEN)))
        return WIREPAK_ERR_TRUNCATED;
    memcpy(obj->hmac, p, PWBOX_ENCODED_HMAC_LEN);
    // Holds because data takes all but the last 32 bytes. Input must therefore end with the box:
    // extra trailing bytes would be counted in and move the split between data and HMAC.
    mox_assert(in.off == len_in);
    return (ssize_t)in.off;
}

ssize_t pwbox_encoded_parse(pwbox_encoded_t **output, const uint8_t *input, size_t len_in)
{
    mox_assert(output);
    *output = pwbox_encoded_new();
    ssize_t r = pwbox_encoded_parse_into(*output, input, len_in);
    if (r < 0) {
        pwbox_encoded_free(*output);
        *output = nullptr;
    }
    return r;
}
