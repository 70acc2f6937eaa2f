/* The wire codec of the RSA-to-ed25519 cross-certificate. */
#include "wirepak/rsa_ed_crosscert.h"

#include <cstring>

#include "common/util.h"
#include "ext/codec_rt.h"

// Converts cross-certificates between wire bytes and a record; no signature is verified here.
// Parsing measures the input before it allocates and fills a record, while encoding runs the check
// and then writes the fields in wire order. The signature length is held twice, as the sig_len
// byte and as the array's own count, and a caller building a record must make them agree before
// encoding. A set errcode_ also blocks encoding until it is cleared.
#define CROSSCERT_ERR_SIG_LEN "Length mismatch for sig"

struct rsa_ed_crosscert_t {
    uint8_t ed_key[RSA_ED_CROSSCERT_KEY_LEN];
    uint32_t expiration;
    // Points into the parse input, not into this record, so freeing the record leaves those bytes
    // alone.
    const uint8_t *end_of_signed;
    uint8_t sig_len;
    wirepak_array_t<uint8_t> sig;
    uint8_t errcode_;
};

/* ---- Cross-certificates ---- */

rsa_ed_crosscert_t *rsa_ed_crosscert_new(void)
{
    return static_cast<rsa_ed_crosscert_t *>(mox_calloc(1, sizeof(rsa_ed_crosscert_t)));
}

void rsa_ed_crosscert_free(rsa_ed_crosscert_t *obj)
{
    if (!obj)
        return;
    // The array goes first, because the wipe overwrites the pointer needed to release it.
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
    // With a 128-byte signature this gives 37 + 128 = 165.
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
    // The chain stops at the first field that does not fit, so output may already hold earlier
    // fields when this fails.
    if (!out.put(obj->ed_key, RSA_ED_CROSSCERT_KEY_LEN) || !out.put_u32(obj->expiration) ||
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
    // Offset 36 holds the length byte, just after the key and expiration. If it says 128, the
    // input needs at least 165 bytes. Both takes precede the allocation, so truncated input leaves
    // nothing to free.
    const uint8_t sig_len = head[RSA_ED_CROSSCERT_SIGNED_LEN];
    const uint8_t *sig = in.take(sig_len);
    if (!sig)
        return WIREPAK_ERR_TRUNCATED;
    rsa_ed_crosscert_t *obj = rsa_ed_crosscert_new();
    memcpy(obj->ed_key, head, RSA_ED_CROSSCERT_KEY_LEN);
    obj->expiration = wirepak_get_u32(head + RSA_ED_CROSSCERT_KEY_LEN);
    obj->end_of_signed = head + RSA_ED_CROSSCERT_SIGNED_LEN;
    obj->sig_len = sig_len;
    if (wirepak_array_setlen(&obj->sig, sig_len, RSA_ED_CROSSCERT_MAX_SIG, nullptr,
                             &obj->errcode_) < 0) {
        rsa_ed_crosscert_free(obj);
        return WIREPAK_ERR_INVALID;
    }
    // An empty array may have no storage, and memcpy must not get a null pointer even for zero
    // bytes.
    if (sig_len)
        memcpy(obj->sig.elts_, sig, sig_len);
    *output = obj;
    return (ssize_t)in.off;
}

WIREPAK_FIXED_ARRAY_ACCESSORS(rsa_ed_crosscert, rsa_ed_crosscert_t, ed_key)
uint32_t rsa_ed_crosscert_get_expiration(const rsa_ed_crosscert_t *obj)
{
    return obj->expiration;
}
int rsa_ed_crosscert_set_expiration(rsa_ed_crosscert_t *obj, uint32_t val)
{
    // Changes the record only; the bytes before end_of_signed keep the parsed value.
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
    // Does not resize sig: setting 64 while the array holds 128 bytes makes the check fail.
    obj->sig_len = val;
    return 0;
}
WIREPAK_VAR_ARRAY_ACCESSORS(rsa_ed_crosscert, rsa_ed_crosscert_t, sig, uint8_t,
                            RSA_ED_CROSSCERT_MAX_SIG, errcode_)
