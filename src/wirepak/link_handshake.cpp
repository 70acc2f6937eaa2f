/*
 * Converts the certs cell, the auth challenge cell and the auth1 record between bytes and heap
 * objects. Each parser comes as a pair: the public function allocates the object and a static
 * _parse_into fills it through a bounds-checked cursor; on failure the object is freed and the
 * caller gets null. Encoders run the matching check first, which tests the sticky error flag and,
 * where the format has count fields, that they equal the real list lengths. Callers who build an
 * object by hand must therefore set those counts themselves. The auth1 functions also need an
 * auth_ctx_t, whose is_ed decides whether two extra fields are on the wire.
 */
#include "wirepak/link_handshake.h"

#include <cstring>

#include "common/util.h"
#include "ext/codec_rt.h"

// One entry of a certs cell: a type byte, a two-byte length and that many body bytes. cert_len is
// separate from the real body size and is not updated when the body changes, so the two can
// disagree until the check is run.
struct certs_cell_cert_t {
    uint8_t cert_type;
    uint16_t cert_len;
    wirepak_array_t<uint8_t> body;
    // Raised by a failed append or resize. It stays set, and blocks encoding, until
    // certs_cell_cert_clear_errors.
    uint8_t wirepak_error_code_;
};

// The cell: a count byte and the entries. It owns the entries in certs; slots can be null after
// the list is grown with setlen, and the check refuses the cell while any are.
struct certs_cell_t {
    uint8_t n_certs;
    wirepak_array_t<certs_cell_cert_t *> certs;
    uint8_t wirepak_error_code_;
};

// A fixed challenge followed by a list of 16-bit method numbers. n_methods is the count that goes
// on the wire and must equal the length of methods.
struct auth_challenge_cell_t {
    uint8_t challenge[AUTH_CHALLENGE_CHALLENGE_LEN];
    uint16_t n_methods;
    wirepak_array_t<uint16_t> methods;
    uint8_t wirepak_error_code_;
};

// Context handed to the auth1 functions, not part of the wire data. The same bytes parse
// differently under is_ed 0 and 1, so both sides must use the same value.
struct auth_ctx_t {
    uint8_t is_ed;
};

// An authentication record: fixed-size fields in wire order, then a signature that has no length
// field and simply runs to the end of the input.
struct auth1_t {
    uint8_t type[AUTH1_METHOD_LABEL_LEN];
    uint8_t cid[AUTH1_DIGEST_FIELD_LEN];
    uint8_t sid[AUTH1_DIGEST_FIELD_LEN];
    // This and u1_sid_ed are on the wire only when is_ed is 1. Otherwise parsing leaves them zero
    // and encoding skips them.
    uint8_t u1_cid_ed[AUTH1_DIGEST_FIELD_LEN];
    uint8_t u1_sid_ed[AUTH1_DIGEST_FIELD_LEN];
    uint8_t slog[AUTH1_DIGEST_FIELD_LEN];
    uint8_t clog[AUTH1_DIGEST_FIELD_LEN];
    uint8_t scert[AUTH1_DIGEST_FIELD_LEN];
    uint8_t tlssecrets[AUTH1_DIGEST_FIELD_LEN];
    // Points into the buffer given to auth1_parse, just past tlssecrets and before rand. It is not
    // owned, dangles once that buffer is gone, and stays null in a record made with auth1_new.
    const uint8_t *end_of_fixed_part;
    uint8_t rand[AUTH1_RAND_LEN];
    // Like end_of_fixed_part, a borrowed pointer into the parsed input, here just past rand, where
    // sig begins.
    const uint8_t *end_of_signed;
    wirepak_array_t<uint8_t> sig;
    uint8_t wirepak_error_code_;
};

/* ================= certs_cell_cert_t ================= */

certs_cell_cert_t *certs_cell_cert_new(void)
{
    return static_cast<certs_cell_cert_t *>(mox_calloc(1, sizeof(certs_cell_cert_t)));
}

void certs_cell_cert_free(certs_cell_cert_t *obj)
{
    if (!obj)
        return;
    // Released before the wipe, which clears the pointer to the body.
    wirepak_array_release(&obj->body, true);
    memwipe(obj, 0, sizeof(*obj));
    mox_free_(obj);
}

// Gives the entry free function the signature that wirepak_array_setlen needs for dropped
// elements.
static void certs_cell_cert_free_void(void *p)
{
    certs_cell_cert_free(static_cast<certs_cell_cert_t *>(p));
}

uint8_t certs_cell_cert_get_cert_type(const certs_cell_cert_t *obj)
{
    mox_assert(obj);
    return obj->cert_type;
}

int certs_cell_cert_set_cert_type(certs_cell_cert_t *obj, uint8_t val)
{
    mox_assert(obj);
    obj->cert_type = val;
    return 0;
}

uint16_t certs_cell_cert_get_cert_len(const certs_cell_cert_t *obj)
{
    mox_assert(obj);
    return obj->cert_len;
}

int certs_cell_cert_set_cert_len(certs_cell_cert_t *obj, uint16_t val)
{
    mox_assert(obj);
    // Only the field changes; the body keeps its size. To build an entry, set this to the same
    // length as the body.
    obj->cert_len = val;
    return 0;
}

size_t certs_cell_cert_getlen_body(const certs_cell_cert_t *obj)
{
    mox_assert(obj);
    return obj->body.n_;
}

uint8_t certs_cell_cert_get_body(const certs_cell_cert_t *obj, size_t idx)
{
    mox_assert(obj);
    mox_assert(idx < obj->body.n_);
    return obj->body.elts_[idx];
}

int certs_cell_cert_set_body(certs_cell_cert_t *obj, size_t idx, uint8_t elt)
{
    mox_assert(obj);
    mox_assert(idx < obj->body.n_);
    obj->body.elts_[idx] = elt;
    return 0;
}

uint8_t *certs_cell_cert_getarray_body(certs_cell_cert_t *obj)
{
    mox_assert(obj);
    // Borrowed, and an append or resize may move the bytes, so fetch the pointer again after
    // either.
    return obj->body.elts_;
}

const uint8_t *certs_cell_cert_getconstarray_body(const certs_cell_cert_t *obj)
{
    mox_assert(obj);
    return obj->body.elts_;
}

int certs_cell_cert_add_body(certs_cell_cert_t *obj, uint8_t elt)
{
    mox_assert(obj);
    // Going past CERTS_CELL_CERT_MAX_BODY returns a negative value and sets the error flag.
    // cert_len is not raised with the body.
    return wirepak_array_add(&obj->body, elt, CERTS_CELL_CERT_MAX_BODY, &obj->wirepak_error_code_);
}

int certs_cell_cert_setlen_body(certs_cell_cert_t *obj, size_t newlen)
{
    mox_assert(obj);
    return wirepak_array_setlen(&obj->body, newlen, CERTS_CELL_CERT_MAX_BODY, nullptr,
                                &obj->wirepak_error_code_);
}

// Looks at null first, then the error flag, then the lengths, and returns the first problem found.
// The encoder relies on the last test: it writes cert_len and then body.n_ bytes, and a reader
// could not find the next entry if they differed.
const char *certs_cell_cert_check(const certs_cell_cert_t *obj)
{
    if (!obj)
        return WIREPAK_ERR_NULL;
    if (obj->wirepak_error_code_)
        return WIREPAK_ERR_SETTER;
    if (obj->body.n_ != obj->cert_len)
        return "Length mismatch for body";
    return nullptr;
}

ssize_t certs_cell_cert_encoded_len(const certs_cell_cert_t *obj)
{
    if (certs_cell_cert_check(obj))
        return -1;
    // The header constant has to match the three bytes the encoder puts before the body; a body of
    // 5 bytes then gives 8.
    return (ssize_t)(CERTS_CELL_CERT_HEADER_LEN + obj->body.n_);
}

uint8_t certs_cell_cert_clear_errors(certs_cell_cert_t *obj)
{
    mox_assert(obj);
    uint8_t r = obj->wirepak_error_code_;
    obj->wirepak_error_code_ = 0;
    return r;
}

ssize_t certs_cell_cert_encode(uint8_t *output, size_t avail, const certs_cell_cert_t *obj)
{
    if (certs_cell_cert_check(obj))
        return WIREPAK_ERR_INVALID;
    wirepak_out_cursor out{output, avail, 0};
    // The puts stop at the first one that does not fit, so output may hold a partial entry when
    // truncation is reported.
    if (!out.put_u8(obj->cert_type) || !out.put_u16(obj->cert_len) ||
        !out.put(obj->body.elts_, obj->body.n_))
        return WIREPAK_ERR_TRUNCATED;
    mox_assert(out.written <= avail);
    return (ssize_t)out.written;
}

/* Parses one entry into obj; the result as for certs_cell_cert_parse. */
static ssize_t certs_cell_cert_parse_into(certs_cell_cert_t *obj, const uint8_t *input,
                                          size_t len_in)
{
    wirepak_in_cursor in{input, len_in, 0};
    // Byte 0 is the type, bytes 1-2 the length.
    const uint8_t *hdr = in.take(CERTS_CELL_CERT_HEADER_LEN);
    if (!hdr)
        return WIREPAK_ERR_TRUNCATED;
    obj->cert_type = hdr[0];
    obj->cert_len = wirepak_get_u16(hdr + 1);
    // Confirms that the whole body is present before the array is sized from a length that came
    // off the wire.
    const uint8_t *body = in.take(obj->cert_len);
    if (!body)
        return WIREPAK_ERR_TRUNCATED;
    if (wirepak_array_setlen(&obj->body, obj->cert_len, CERTS_CELL_CERT_MAX_BODY, nullptr,
                             &obj->wirepak_error_code_) < 0)
        return WIREPAK_ERR_INVALID;
    // An empty body is allowed. Its elts_ may be null, which memcpy does not permit even for a
    // zero size.
    if (obj->cert_len)
        memcpy(obj->body.elts_, body, obj->cert_len);
    mox_assert(in.off <= len_in);
    return (ssize_t)in.off;
}

ssize_t certs_cell_cert_parse(certs_cell_cert_t **output, const uint8_t *input, size_t len_in)
{
    mox_assert(output);
    *output = certs_cell_cert_new();
    ssize_t r = certs_cell_cert_parse_into(*output, input, len_in);
    // A half-filled entry is thrown away here, so the static parser can return at any point
    // without cleaning up.
    if (r < 0) {
        certs_cell_cert_free(*output);
        *output = nullptr;
    }
    return r;
}

/* ================= certs_cell_t ================= */

certs_cell_t *certs_cell_new(void)
{
    return static_cast<certs_cell_t *>(mox_calloc(1, sizeof(certs_cell_t)));
}

void certs_cell_free(certs_cell_t *obj)
{
    if (!obj)
        return;
    // The entries are freed before the array, since the array holds the only pointers the cell has
    // to them. Null slots are harmless.
    for (size_t i = 0; i < obj->certs.n_; ++i)
        certs_cell_cert_free(obj->certs.elts_[i]);
    wirepak_array_release(&obj->certs, true);
    memwipe(obj, 0, sizeof(*obj));
    mox_free_(obj);
}

uint8_t certs_cell_get_n_certs(const certs_cell_t *obj)
{
    mox_assert(obj);
    return obj->n_certs;
}

int certs_cell_set_n_certs(certs_cell_t *obj, uint8_t val)
{
    mox_assert(obj);
    // Sets the wire count only; the list itself is changed by add or setlen.
    obj->n_certs = val;
    return 0;
}

size_t certs_cell_getlen_certs(const certs_cell_t *obj)
{
    mox_assert(obj);
    return obj->certs.n_;
}

certs_cell_cert_t *certs_cell_get_certs(certs_cell_t *obj, size_t idx)
{
    mox_assert(obj);
    mox_assert(idx < obj->certs.n_);
    // May be null for a slot that setlen created and nobody has filled. The cell keeps ownership.
    return obj->certs.elts_[idx];
}

const certs_cell_cert_t *certs_cell_getconst_certs(const certs_cell_t *obj, size_t idx)
{
    mox_assert(obj);
    mox_assert(idx < obj->certs.n_);
    return obj->certs.elts_[idx];
}

int certs_cell_set_certs(certs_cell_t *obj, size_t idx, certs_cell_cert_t *elt)
{
    mox_assert(obj);
    mox_assert(idx < obj->certs.n_);
    certs_cell_cert_t *old = obj->certs.elts_[idx];
    // Frees the replaced entry, except when the same pointer is stored again, which would leave a
    // freed entry in the slot.
    if (old && old != elt)
        certs_cell_cert_free(old);
    obj->certs.elts_[idx] = elt;
    return 0;
}

int certs_cell_set0_certs(certs_cell_t *obj, size_t idx, certs_cell_cert_t *elt)
{
    mox_assert(obj);
    mox_assert(idx < obj->certs.n_);
    // The replaced entry is not freed. The caller must already hold its pointer, or it is lost.
    obj->certs.elts_[idx] = elt;
    return 0;
}

int certs_cell_add_certs(certs_cell_t *obj, certs_cell_cert_t *elt)
{
    mox_assert(obj);
    // On success the cell owns elt. On failure elt is not freed here and still belongs to the
    // caller; certs_cell_parse_into shows the pattern by freeing it itself.
    return wirepak_array_add(&obj->certs, elt, CERTS_CELL_MAX_CERTS, &obj->wirepak_error_code_);
}

certs_cell_cert_t **certs_cell_getarray_certs(certs_cell_t *obj)
{
    mox_assert(obj);
    return obj->certs.elts_;
}

int certs_cell_setlen_certs(certs_cell_t *obj, size_t newlen)
{
    mox_assert(obj);
    // Shrinking frees the dropped entries through the callback. n_certs does not follow the new
    // length.
    return wirepak_array_setlen(&obj->certs, newlen, CERTS_CELL_MAX_CERTS,
                                certs_cell_cert_free_void, &obj->wirepak_error_code_);
}

const char *certs_cell_check(const certs_cell_t *obj)
{
    if (!obj)
        return WIREPAK_ERR_NULL;
    if (obj->wirepak_error_code_)
        return WIREPAK_ERR_SETTER;
    // Entries are checked before the count, so a null slot or a bad entry is reported ahead of a
    // count mismatch.
    for (size_t i = 0; i < obj->certs.n_; ++i) {
        const char *msg = certs_cell_cert_check(obj->certs.elts_[i]);
        if (msg)
            return msg;
    }
    if (obj->certs.n_ != obj->n_certs)
        return "Length mismatch for certs";
    return nullptr;
}

ssize_t certs_cell_encoded_len(const certs_cell_t *obj)
{
    if (certs_cell_check(obj))
        return -1;
    // Starts at 1 for the count byte. Two entries with bodies of 5 and 0 bytes are encoded in 1 +
    // 8 + 3 = 12 bytes.
    size_t len = 1;
    // The cast from a signed result is sound because certs_cell_check has already passed each
    // entry, so -1 cannot come back.
    for (size_t i = 0; i < obj->certs.n_; ++i)
        len += (size_t)certs_cell_cert_encoded_len(obj->certs.elts_[i]);
    return (ssize_t)len;
}

uint8_t certs_cell_clear_errors(certs_cell_t *obj)
{
    mox_assert(obj);
    uint8_t r = obj->wirepak_error_code_;
    // Clears the cell's own flag only. An entry with its flag set still makes certs_cell_check
    // fail and needs certs_cell_cert_clear_errors.
    obj->wirepak_error_code_ = 0;
    return r;
}

ssize_t certs_cell_encode(uint8_t *output, size_t avail, const certs_cell_t *obj)
{
    if (certs_cell_check(obj))
        return WIREPAK_ERR_INVALID;
    wirepak_out_cursor out{output, avail, 0};
    if (!out.put_u8(obj->n_certs))
        return WIREPAK_ERR_TRUNCATED;
    for (size_t i = 0; i < obj->certs.n_; ++i) {
        // Each entry is encoded with its own cursor over the space that is left, so this cursor
        // has to be moved on by hand afterwards.
        ssize_t r =
            certs_cell_cert_encode(output + out.written, avail - out.written, obj->certs.elts_[i]);
        if (r < 0)
            return r;
        mox_assert((size_t)r <= avail - out.written);
        out.written += (size_t)r;
    }
    return (ssize_t)out.written;
}

static ssize_t certs_cell_parse_into(certs_cell_t *obj, const uint8_t *input, size_t len_in)
{
    wirepak_in_cursor in{input, len_in, 0};
    const uint8_t *n = in.take(1);
    if (!n)
        return WIREPAK_ERR_TRUNCATED;
    // One byte, so 0 to 255 entries. Zero is valid: the loop does not run and one byte is
    // consumed.
    obj->n_certs = *n;
    if (wirepak_array_reserve(&obj->certs, obj->n_certs) < 0)
        return WIREPAK_ERR_INVALID;
    for (unsigned i = 0; i < obj->n_certs; ++i) {
        certs_cell_cert_t *elt = nullptr;
        // Passes all the remaining input; the entry's own length decides where it ends and so
        // where the next one starts.
        ssize_t r = certs_cell_cert_parse(&elt, input + in.off, in.remaining());
        // Returning without cleanup is fine: the failed entry parser left elt null, and
        // certs_cell_parse frees the cell with the entries already added.
        if (r < 0)
            return r;
        mox_assert((size_t)r <= in.remaining());
        in.off += (size_t)r;
        if (wirepak_array_add(&obj->certs, elt, CERTS_CELL_MAX_CERTS, &obj->wirepak_error_code_) <
            0) {
            // The entry never reached the list, so freeing the cell would miss it.
            certs_cell_cert_free(elt);
            return WIREPAK_ERR_INVALID;
        }
    }
    // Bytes after the last entry are left unread; a caller that cares compares this result with
    // len_in.
    return (ssize_t)in.off;
}

ssize_t certs_cell_parse(certs_cell_t **output, const uint8_t *input, size_t len_in)
{
    mox_assert(output);
    *output = certs_cell_new();
    ssize_t r = certs_cell_parse_into(*output, input, len_in);
    if (r < 0) {
        certs_cell_free(*output);
        *output = nullptr;
    }
    return r;
}

/* ================= auth_challenge_cell_t ================= */

auth_challenge_cell_t *auth_challenge_cell_new(void)
{
    return static_cast<auth_challenge_cell_t *>(mox_calloc(1, sizeof(auth_challenge_cell_t)));
}

void auth_challenge_cell_free(auth_challenge_cell_t *obj)
{
    if (!obj)
        return;
    wirepak_array_release(&obj->methods, true);
    memwipe(obj, 0, sizeof(*obj));
    mox_free_(obj);
}

size_t auth_challenge_cell_getlen_challenge(const auth_challenge_cell_t *obj)
{
    (void)obj;
    // The length is a constant, so obj is not touched and may even be null.
    return AUTH_CHALLENGE_CHALLENGE_LEN;
}

uint8_t auth_challenge_cell_get_challenge(const auth_challenge_cell_t *obj, size_t idx)
{
    mox_assert(obj);
    mox_assert(idx < AUTH_CHALLENGE_CHALLENGE_LEN);
    return obj->challenge[idx];
}

int auth_challenge_cell_set_challenge(auth_challenge_cell_t *obj, size_t idx, uint8_t elt)
{
    mox_assert(obj);
    mox_assert(idx < AUTH_CHALLENGE_CHALLENGE_LEN);
    obj->challenge[idx] = elt;
    return 0;
}

uint8_t *auth_challenge_cell_getarray_challenge(auth_challenge_cell_t *obj)
{
    mox_assert(obj);
    // Writes through this pointer change the object directly. The array is part of the object, so
    // the pointer lasts until the object is freed.
    return obj->challenge;
}

const uint8_t *auth_challenge_cell_getconstarray_challenge(const auth_challenge_cell_t *obj)
{
    mox_assert(obj);
    return obj->challenge;
}

uint16_t auth_challenge_cell_get_n_methods(const auth_challenge_cell_t *obj)
{
    mox_assert(obj);
    return obj->n_methods;
}

int auth_challenge_cell_set_n_methods(auth_challenge_cell_t *obj, uint16_t val)
{
    mox_assert(obj);
    // Does not resize methods; the check compares the two before encoding.
    obj->n_methods = val;
    return 0;
}

size_t auth_challenge_cell_getlen_methods(const auth_challenge_cell_t *obj)
{
    mox_assert(obj);
    return obj->methods.n_;
}

uint16_t auth_challenge_cell_get_methods(const auth_challenge_cell_t *obj, size_t idx)
{
    mox_assert(obj);
    mox_assert(idx < obj->methods.n_);
    return obj->methods.elts_[idx];
}

int auth_challenge_cell_set_methods(auth_challenge_cell_t *obj, size_t idx, uint16_t elt)
{
    mox_assert(obj);
    mox_assert(idx < obj->methods.n_);
    obj->methods.elts_[idx] = elt;
    return 0;
}

uint16_t *auth_challenge_cell_getarray_methods(auth_challenge_cell_t *obj)
{
    mox_assert(obj);
    return obj->methods.elts_;
}

const uint16_t *auth_challenge_cell_getconstarray_methods(const auth_challenge_cell_t *obj)
{
    mox_assert(obj);
    return obj->methods.elts_;
}

int auth_challenge_cell_add_methods(auth_challenge_cell_t *obj, uint16_t elt)
{
    mox_assert(obj);
    // Appends the number without raising n_methods, which the caller sets once the list is
    // complete.
    return wirepak_array_add(&obj->methods, elt, AUTH_CHALLENGE_MAX_METHODS,
                             &obj->wirepak_error_code_);
}

int auth_challenge_cell_setlen_methods(auth_challenge_cell_t *obj, size_t newlen)
{
    mox_assert(obj);
    return wirepak_array_setlen(&obj->methods, newlen, AUTH_CHALLENGE_MAX_METHODS, nullptr,
                                &obj->wirepak_error_code_);
}

const char *auth_challenge_cell_check(const auth_challenge_cell_t *obj)
{
    if (!obj)
        return WIREPAK_ERR_NULL;
    if (obj->wirepak_error_code_)
        return WIREPAK_ERR_SETTER;
    // The encoder writes n_methods but loops over methods.n_, so without this test the count could
    // promise more or fewer methods than follow.
    if (obj->methods.n_ != obj->n_methods)
        return "Length mismatch for methods";
    return nullptr;
}

ssize_t auth_challenge_cell_encoded_len(const auth_challenge_cell_t *obj)
{
    if (auth_challenge_cell_check(obj))
        return -1;
    // Two bytes for each method: three methods add 6 to the fixed part.
    return (ssize_t)(AUTH_CHALLENGE_FIXED_LEN + 2 * obj->methods.n_);
}

uint8_t auth_challenge_cell_clear_errors(auth_challenge_cell_t *obj)
{
    mox_assert(obj);
    uint8_t r = obj->wirepak_error_code_;
    obj->wirepak_error_code_ = 0;
    return r;
}

ssize_t auth_challenge_cell_encode(uint8_t *output, size_t avail, const auth_challenge_cell_t *obj)
{
    if (auth_challenge_cell_check(obj))
        return WIREPAK_ERR_INVALID;
    wirepak_out_cursor out{output, avail, 0};
    // The fixed part must be the challenge and then the count, the order the parser reads them in.
    if (!out.put(obj->challenge, sizeof(obj->challenge)) || !out.put_u16(obj->n_methods))
        return WIREPAK_ERR_TRUNCATED;
    for (size_t i = 0; i < obj->methods.n_; ++i) {
        if (!out.put_u16(obj->methods.elts_[i]))
            return WIREPAK_ERR_TRUNCATED;
    }
    return (ssize_t)out.written;
}

static ssize_t auth_challenge_cell_parse_into(auth_challenge_cell_t *obj, const uint8_t *input,
                                              size_t len_in)
{
    wirepak_in_cursor in{input, len_in, 0};
    const uint8_t *fixed = in.take(AUTH_CHALLENGE_FIXED_LEN);
    if (!fixed)
        return WIREPAK_ERR_TRUNCATED;
    memcpy(obj->challenge, fixed, AUTH_CHALLENGE_CHALLENGE_LEN);
    // The count sits directly after the challenge, in the last two bytes of the fixed part.
    obj->n_methods = wirepak_get_u16(fixed + AUTH_CHALLENGE_CHALLENGE_LEN);
    /* The count is checked against the input before any room is reserved for it. */
    const uint8_t *m = in.take(2 * (size_t)obj->n_methods);
    if (!m)
        return WIREPAK_ERR_TRUNCATED;
    if (wirepak_array_setlen(&obj->methods, obj->n_methods, AUTH_CHALLENGE_MAX_METHODS, nullptr,
                             &obj->wirepak_error_code_) < 0)
        return WIREPAK_ERR_INVALID;
    // Read one at a time, not with a single memcpy, because the wire byte order need not be the
    // host's. Method i is at offset 2 * i, so the third one comes from bytes 4-5.
    for (size_t i = 0; i < obj->n_methods; ++i)
        obj->methods.elts_[i] = wirepak_get_u16(m + 2 * i);
    return (ssize_t)in.off;
}

ssize_t auth_challenge_cell_parse(auth_challenge_cell_t **output, const uint8_t *input,
                                  size_t len_in)
{
    mox_assert(output);
    *output = auth_challenge_cell_new();
    ssize_t r = auth_challenge_cell_parse_into(*output, input, len_in);
    // Drops the partly filled object, so *output is non-null only together with a result of zero
    // or more.
    if (r < 0) {
        auth_challenge_cell_free(*output);
        *output = nullptr;
    }
    return r;
}

/* ================= auth_ctx_t ================= */

auth_ctx_t *auth_ctx_new(void)
{
    return static_cast<auth_ctx_t *>(mox_calloc(1, sizeof(auth_ctx_t)));
}

void auth_ctx_free(auth_ctx_t *ctx)
{
    if (!ctx)
        return;
    memwipe(ctx, 0, sizeof(*ctx));
    mox_free_(ctx);
}

uint8_t auth_ctx_get_is_ed(const auth_ctx_t *ctx)
{
    mox_assert(ctx);
    return ctx->is_ed;
}

int auth_ctx_set_is_ed(auth_ctx_t *ctx, uint8_t val)
{
    mox_assert(ctx);
    // Takes any value without complaint. Values other than 0 and 1 are refused later, by
    // auth1_check and by the parser.
    ctx->is_ed = val;
    return 0;
}

/* ================= auth1_t ================= */

auth1_t *auth1_new(void)
{
    return static_cast<auth1_t *>(mox_calloc(1, sizeof(auth1_t)));
}

void auth1_free(auth1_t *obj)
{
    if (!obj)
        return;
    // Only sig is released. The two end pointers refer to the caller's input and must not be
    // freed.
    wirepak_array_release(&obj->sig, true);
    memwipe(obj, 0, sizeof(*obj));
    mox_free_(obj);
}

// The ten fixed fields need identical accessors, so one macro stamps them out. A new fixed field
// also has to be added to the encoder, the parser and the length constants.
#define AUTH1_FIXED_FIELD_DEF(field) WIREPAK_FIXED_ARRAY_ACCESSORS(auth1, auth1_t, field)
AUTH1_FIXED_FIELD_DEF(type)
AUTH1_FIXED_FIELD_DEF(cid)
AUTH1_FIXED_FIELD_DEF(sid)
AUTH1_FIXED_FIELD_DEF(u1_cid_ed)
AUTH1_FIXED_FIELD_DEF(u1_sid_ed)
AUTH1_FIXED_FIELD_DEF(slog)
AUTH1_FIXED_FIELD_DEF(clog)
AUTH1_FIXED_FIELD_DEF(scert)
AUTH1_FIXED_FIELD_DEF(tlssecrets)
AUTH1_FIXED_FIELD_DEF(rand)
#undef AUTH1_FIXED_FIELD_DEF

const uint8_t *auth1_get_end_of_fixed_part(const auth1_t *obj)
{
    mox_assert(obj);
    // Null unless the record came from auth1_parse. Subtracting the start of the input gives the
    // number of bytes before rand.
    return obj->end_of_fixed_part;
}

const uint8_t *auth1_get_end_of_signed(const auth1_t *obj)
{
    mox_assert(obj);
    // Subtracting the start of the parsed input gives the number of bytes ahead of the signature.
    // Later changes to the record's fields do not show in those bytes.
    return obj->end_of_signed;
}

size_t auth1_getlen_sig(const auth1_t *obj)
{
    mox_assert(obj);
    return obj->sig.n_;
}

uint8_t auth1_get_sig(const auth1_t *obj, size_t idx)
{
    mox_assert(obj);
    mox_assert(idx < obj->sig.n_);
    return obj->sig.elts_[idx];
}

int auth1_set_sig(auth1_t *obj, size_t idx, uint8_t elt)
{
    mox_assert(obj);
    mox_assert(idx < obj->sig.n_);
    obj->sig.elts_[idx] = elt;
    return 0;
}

uint8_t *auth1_getarray_sig(auth1_t *obj)
{
    mox_assert(obj);
    return obj->sig.elts_;
}

const uint8_t *auth1_getconstarray_sig(const auth1_t *obj)
{
    mox_assert(obj);
    return obj->sig.elts_;
}

int auth1_add_sig(auth1_t *obj, uint8_t elt)
{
    mox_assert(obj);
    // SIZE_MAX means there is no format limit: the signature has no length field that could
    // overflow.
    return wirepak_array_add(&obj->sig, elt, SIZE_MAX, &obj->wirepak_error_code_);
}

int auth1_setlen_sig(auth1_t *obj, size_t newlen)
{
    mox_assert(obj);
    return wirepak_array_setlen(&obj->sig, newlen, SIZE_MAX, nullptr, &obj->wirepak_error_code_);
}

// There is no count to compare, since the signature length is not on the wire. What matters is the
// flag and a context whose is_ed is exactly 0 or 1; a value of 2, for example, gives
// WIREPAK_ERR_BAD_TAG.
const char *auth1_check(const auth1_t *obj, const auth_ctx_t *ctx)
{
    if (!obj)
        return WIREPAK_ERR_NULL;
    if (obj->wirepak_error_code_)
        return WIREPAK_ERR_SETTER;
    if (!ctx)
        return WIREPAK_ERR_NO_CONTEXT;
    if (ctx->is_ed != 0 && ctx->is_ed != 1)
        return WIREPAK_ERR_BAD_TAG;
    return nullptr;
}

ssize_t auth1_encoded_len(const auth1_t *obj, const auth_ctx_t *ctx)
{
    if (auth1_check(obj, ctx))
        return -1;
    size_t fixed = ctx->is_ed ? AUTH1_FIXED_LEN_ED : AUTH1_FIXED_LEN;
    // Written as a subtraction so that a huge signature length cannot wrap the sum around to a
    // small size.
    if (obj->sig.n_ > SIZE_T_CEILING - fixed)
        return -1;
    return (ssize_t)(fixed + obj->sig.n_);
}

uint8_t auth1_clear_errors(auth1_t *obj)
{
    mox_assert(obj);
    uint8_t r = obj->wirepak_error_code_;
    obj->wirepak_error_code_ = 0;
    return r;
}

ssize_t auth1_encode(uint8_t *output, size_t avail, const auth1_t *obj, const auth_ctx_t *ctx)
{
    if (auth1_check(obj, ctx))
        return WIREPAK_ERR_INVALID;
    wirepak_out_cursor out{output, avail, 0};
    // The order of the puts is the wire format and must match auth1_parse_into. Each && stops at
    // the first field that does not fit, and ok carries that failure through the later steps.
    bool ok = out.put(obj->type, sizeof(obj->type)) && out.put(obj->cid, sizeof(obj->cid)) &&
              out.put(obj->sid, sizeof(obj->sid));
    if (ok && ctx->is_ed == 1)
        ok = out.put(obj->u1_cid_ed, sizeof(obj->u1_cid_ed)) &&
             out.put(obj->u1_sid_ed, sizeof(obj->u1_sid_ed));
    ok = ok && out.put(obj->slog, sizeof(obj->slog)) && out.put(obj->clog, sizeof(obj->clog)) &&
         out.put(obj->scert, sizeof(obj->scert)) &&
         out.put(obj->tlssecrets, sizeof(obj->tlssecrets)) &&
         out.put(obj->rand, sizeof(obj->rand)) && out.put(obj->sig.elts_, obj->sig.n_);
    if (!ok)
        return WIREPAK_ERR_TRUNCATED;
    return (ssize_t)out.written;
}

static ssize_t auth1_parse_into(auth1_t *obj, const uint8_t *input, size_t len_in,
                                const auth_ctx_t *ctx)
{
    // The context is tested before any input is read, as the field layout depends on it.
    // auth1_check cannot be used for this reason alone: the parser needs only its context tests.
    if (!ctx || (ctx->is_ed != 0 && ctx->is_ed != 1))
        return WIREPAK_ERR_INVALID;
    wirepak_in_cursor in{input, len_in, 0};
    // Destinations and sizes are kept in parallel arrays, because type has its own length, unlike
    // the two fields after it. The entries must stay in wire order and in step with each other.
    uint8_t *const before_ed[] = {obj->type, obj->cid, obj->sid};
    const size_t before_ed_len[] = {sizeof(obj->type), sizeof(obj->cid), sizeof(obj->sid)};
    for (size_t i = 0; i < 3; ++i) {
        const uint8_t *p = in.take(before_ed_len[i]);
        if (!p)
            return WIREPAK_ERR_TRUNCATED;
        memcpy(before_ed[i], p, before_ed_len[i]);
    }
    if (ctx->is_ed == 1) {
        // Both optional fields are taken in one go: cid in the first half, sid in the second.
        const uint8_t *p = in.take(2 * AUTH1_DIGEST_FIELD_LEN);
        if (!p)
            return WIREPAK_ERR_TRUNCATED;
        memcpy(obj->u1_cid_ed, p, AUTH1_DIGEST_FIELD_LEN);
        memcpy(obj->u1_sid_ed, p + AUTH1_DIGEST_FIELD_LEN, AUTH1_DIGEST_FIELD_LEN);
    }
    // These four share one size, so no table of lengths is needed. Their order here is their order
    // on the wire.
    uint8_t *const after_ed[] = {obj->slog, obj->clog, obj->scert, obj->tlssecrets};
    for (uint8_t *field : after_ed) {
        const uint8_t *p = in.take(AUTH1_DIGEST_FIELD_LEN);
        if (!p)
            return WIREPAK_ERR_TRUNCATED;
        memcpy(field, p, AUTH1_DIGEST_FIELD_LEN);
    }
    // Must be recorded before rand is taken, while the cursor stands exactly at the end of
    // tlssecrets.
    obj->end_of_fixed_part = input + in.off;
    const uint8_t *r = in.take(AUTH1_RAND_LEN);
    if (!r)
        return WIREPAK_ERR_TRUNCATED;
    memcpy(obj->rand, r, AUTH1_RAND_LEN);
    obj->end_of_signed = input + in.off;
    // Everything left over is the signature: 10 remaining bytes give a siglen of 10, and none
    // gives an empty signature, which is accepted. Padding after the record would be read as
    // signature too, so the caller must pass a length that ends with it.
    const size_t siglen = in.remaining();
    if (wirepak_array_setlen(&obj->sig, siglen, SIZE_MAX, nullptr, &obj->wirepak_error_code_) < 0)
        return WIREPAK_ERR_INVALID;
    const uint8_t *s = in.take(siglen);
    // Cannot fail, because siglen is exactly what the cursor said was left.
    mox_assert(s);
    if (siglen)
        memcpy(obj->sig.elts_, s, siglen);
    // Unlike the cell parsers, success here always means that the whole input was consumed.
    mox_assert(in.off == len_in);
    return (ssize_t)in.off;
}

ssize_t auth1_parse(auth1_t **output, const uint8_t *input, size_t len_in, const auth_ctx_t *ctx)
{
    mox_assert(output);
    *output = auth1_new();
    ssize_t r = auth1_parse_into(*output, input, len_in, ctx);
    // On failure the record goes away along with its pointers into the input; on success the
    // caller must keep the input alive for as long as it uses them.
    if (r < 0) {
        auth1_free(*output);
        *output = nullptr;
    }
    return r;
}
