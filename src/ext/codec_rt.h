/* The small runtime that every wire-format codec builds on: byte-order conversion, the bounds
 * check that all wire lengths go through, growable arrays and growable strings.
 *
 * Every codec record type X follows one contract: X_new (zeroed, single-valued fields preset),
 * X_free (null accepted), accessors, X_check (null when encodable, else a static message),
 * X_encoded_len (exact size or -1), X_clear_errors, X_encode (bytes written, -1 invalid record,
 * -2 output too small) and X_parse (bytes consumed, -1 invalid input, -2 truncated input). A
 * setter that refuses a value sets the record's error flag, after which the record can be neither
 * measured nor encoded until X_clear_errors. */
#ifndef MOX_EXT_CODEC_RT_H
#define MOX_EXT_CODEC_RT_H

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/util.h"

/* Host order to and from the big-endian order of every multi-byte integer on the wire. */
static inline uint16_t wirepak_htons(uint16_t v)
{
    return htons(v);
}
static inline uint16_t wirepak_ntohs(uint16_t v)
{
    return ntohs(v);
}
static inline uint32_t wirepak_htonl(uint32_t v)
{
    return htonl(v);
}
static inline uint32_t wirepak_ntohl(uint32_t v)
{
    return ntohl(v);
}
static inline uint64_t wirepak_htonll(uint64_t v)
{
    return ((uint64_t)htonl((uint32_t)(v >> 32))) | ((uint64_t)htonl((uint32_t)v) << 32);
}
static inline uint64_t wirepak_ntohll(uint64_t v)
{
    return wirepak_htonll(v);
}

/* Whether need bytes remain after offset off in a region of have bytes. Written as a subtraction
 * so that no sum of wire lengths can wrap; an offset past the end has nothing left. */
static inline constexpr bool bytes_avail(size_t have, size_t off, size_t need)
{
    return off <= have && have - off >= need;
}

/* Big-endian integer reads and writes at p; the caller has checked the room. */
static inline uint16_t wirepak_get_u16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, sizeof(v));
    return wirepak_ntohs(v);
}
static inline uint32_t wirepak_get_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return wirepak_ntohl(v);
}
static inline void wirepak_put_u16(uint8_t *p, uint16_t v)
{
    v = wirepak_htons(v);
    memcpy(p, &v, sizeof(v));
}
static inline void wirepak_put_u32(uint8_t *p, uint32_t v)
{
    v = wirepak_htonl(v);
    memcpy(p, &v, sizeof(v));
}

/* A cursor over an encoder's output buffer: every write first checks the room that is left, so
 * written never passes avail. */
struct wirepak_out_cursor {
    uint8_t *p;
    size_t avail;
    size_t written;

    MOX_MUST_CHECK bool put(const void *src, size_t n)
    {
        if (!bytes_avail(avail, written, n))
            return false;
        if (n)
            memcpy(p + written, src, n);
        written += n;
        return true;
    }
    MOX_MUST_CHECK bool put_u8(uint8_t v) { return put(&v, 1); }
    MOX_MUST_CHECK bool put_u16(uint16_t v)
    {
        uint8_t b[2];
        wirepak_put_u16(b, v);
        return put(b, 2);
    }
    MOX_MUST_CHECK bool put_u32(uint32_t v)
    {
        uint8_t b[4];
        wirepak_put_u32(b, v);
        return put(b, 4);
    }
};

/* A cursor over a parser's input: take() hands out the next n bytes, or null (and does not move)
 * when fewer remain. */
struct wirepak_in_cursor {
    const uint8_t *p;
    size_t len;
    size_t off;

    MOX_MUST_CHECK const uint8_t *take(size_t n)
    {
        if (!bytes_avail(len, off, n))
            return nullptr;
        const uint8_t *r = p + off;
        off += n;
        return r;
    }
    size_t remaining() const { return len - off; }
};

/* A growable array embedded in a record: n_ elements in use out of allocated_, storage owned. */
template <typename T> struct wirepak_array_t {
    size_t n_;
    size_t allocated_;
    T *elts_;
};

/* A growable text, kept terminated by a zero byte once wirepak_string_getstr has run. */
struct wirepak_string_t {
    size_t n_;
    size_t allocated_;
    char *elts_;
};

/* Element destructor for arrays of sub-records. */
typedef void (*wirepak_free_fn_t)(void *);

/* Grows the storage at ptr (capacity *allocated_p elements of eltsize bytes) to room for at least
 * the old capacity plus howmanymore: the larger of 8, that sum and twice the old capacity. The new
 * storage with *allocated_p updated, or null with nothing changed when the size cannot be
 * represented. The old pointer is invalid after success. */
MOX_MUST_CHECK void *wirepak_dynarray_expand(size_t *allocated_p, void *ptr, size_t howmanymore,
                                             size_t eltsize);
/* Sets *len_p to newlen, growing when needed; grown elements are zero, and when free_fn is given
 * the dropped elements (pointers) are passed to it. The storage (still null for an empty array that
 * never had any), or null with *errcode_ptr set to 1 and nothing changed when it cannot grow. */
MOX_MUST_CHECK void *wirepak_dynarray_setlen(size_t *allocated_p, size_t *len_p, void *ptr,
                                             size_t newlen, size_t eltsize,
                                             wirepak_free_fn_t free_fn, uint8_t *errcode_ptr);

/* The zero-terminated text, or null when no room for the terminator could be made. Borrowed;
 * valid until the string changes. */
const char *wirepak_string_getstr(wirepak_string_t *str);
/* Copies len bytes of val and a terminator. 0, or -1 with *errcode_ptr set to 1. */
MOX_MUST_CHECK int wirepak_string_setstr0(wirepak_string_t *str, const char *val, size_t len,
                                          uint8_t *errcode_ptr);
/* Makes the text newlen bytes long, added bytes zero. 0, or -1 with *errcode_ptr set to 1. */
MOX_MUST_CHECK int wirepak_string_setlen(wirepak_string_t *str, size_t newlen,
                                         uint8_t *errcode_ptr);
/* Wipes the storage over its whole capacity and frees it; the string is left empty. */
void wirepak_string_clear(wirepak_string_t *str);

/* Typed helpers over the arrays, used by the codec modules. */

/* Appends v; refused (error flag, -1) once limit elements are held or the storage cannot grow. */
template <typename T>
MOX_MUST_CHECK static inline int wirepak_array_add(wirepak_array_t<T> *a, std::type_identity_t<T> v,
                                                   size_t limit, uint8_t *errcode_ptr)
{
    if (a->n_ >= limit) {
        *errcode_ptr = 1;
        return -1;
    }
    if (a->n_ == a->allocated_) {
        void *p = wirepak_dynarray_expand(&a->allocated_, a->elts_, 1, sizeof(T));
        if (!p) {
            *errcode_ptr = 1;
            return -1;
        }
        a->elts_ = static_cast<T *>(p);
    }
    a->elts_[a->n_++] = v;
    return 0;
}

/* Resizes to newlen (at most limit), new elements zero, dropped ones passed to free_fn. 0, or -1
 * with the error flag set. */
template <typename T>
MOX_MUST_CHECK static inline int wirepak_array_setlen(wirepak_array_t<T> *a, size_t newlen,
                                                      size_t limit, wirepak_free_fn_t free_fn,
                                                      uint8_t *errcode_ptr)
{
    if (newlen > limit) {
        *errcode_ptr = 1;
        return -1;
    }
    void *p = wirepak_dynarray_setlen(&a->allocated_, &a->n_, a->elts_, newlen, sizeof(T), free_fn,
                                      errcode_ptr);
    /* An empty array that never had storage stays null; only growth can fail. */
    if (!p && newlen)
        return -1;
    a->elts_ = static_cast<T *>(p);
    return 0;
}

/* Makes room for want elements without changing the length. 0, or -1 when it cannot grow. */
template <typename T>
MOX_MUST_CHECK static inline int wirepak_array_reserve(wirepak_array_t<T> *a, size_t want)
{
    if (want <= a->allocated_)
        return 0;
    void *p = wirepak_dynarray_expand(&a->allocated_, a->elts_, want - a->allocated_, sizeof(T));
    if (!p)
        return -1;
    a->elts_ = static_cast<T *>(p);
    return 0;
}

/* Wipes the storage over its whole capacity (unless wipe is false), frees it and clears the three
 * members. Sub-records must have been freed first. */
void wirepak_array_release_(size_t *n_p, size_t *allocated_p, void **elts_p, size_t eltsize,
                            bool wipe);
template <typename T> static inline void wirepak_array_release(wirepak_array_t<T> *a, bool wipe)
{
    void *p = a->elts_;
    wirepak_array_release_(&a->n_, &a->allocated_, &p, sizeof(T), wipe);
    a->elts_ = nullptr;
}

/* The texts X_check reports. */
#define WIREPAK_ERR_NULL "Object was NULL"
#define WIREPAK_ERR_SETTER "A set function failed on this object"
#define WIREPAK_ERR_INT_BOUNDS "Integer out of bounds"
#define WIREPAK_ERR_BAD_TAG "Bad tag for union"
#define WIREPAK_ERR_NO_CONTEXT "Context was NULL"

/* The results of X_encode and X_parse besides a byte count: an invalid record or input, and an
 * input that ends early or an output buffer that is too small. */
#define WIREPAK_ERR_INVALID (-1)
#define WIREPAK_ERR_TRUNCATED (-2)

/* Defines the five accessors of a fixed byte-array member `field` of record `type`:
 * prefix_getlen_field, prefix_get_field, prefix_set_field, prefix_getarray_field and
 * prefix_getconstarray_field. Out-of-range indexes are caller errors and assert. */
#define WIREPAK_FIXED_ARRAY_ACCESSORS(prefix, type, field)                                         \
    size_t prefix##_getlen_##field(const type *obj)                                                \
    {                                                                                              \
        (void)obj;                                                                                 \
        return sizeof(type::field);                                                                \
    }                                                                                              \
    uint8_t prefix##_get_##field(const type *obj, size_t idx)                                      \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        mox_assert(idx < sizeof(obj->field));                                                      \
        return obj->field[idx];                                                                    \
    }                                                                                              \
    int prefix##_set_##field(type *obj, size_t idx, uint8_t elt)                                   \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        mox_assert(idx < sizeof(obj->field));                                                      \
        obj->field[idx] = elt;                                                                     \
        return 0;                                                                                  \
    }                                                                                              \
    uint8_t *prefix##_getarray_##field(type *obj)                                                  \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        return obj->field;                                                                         \
    }                                                                                              \
    const uint8_t *prefix##_getconstarray_##field(const type *obj)                                 \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        return obj->field;                                                                         \
    }

/* Defines the seven accessors of a variable array member `field` (a wirepak_array_t<elt>) of
 * record `type`, whose error flag is the member `errflag`: prefix_getlen_field,
 * prefix_get_field, prefix_set_field, prefix_getarray_field, prefix_getconstarray_field,
 * prefix_add_field and prefix_setlen_field. add and setlen refuse to pass `limit` elements (the
 * count field's reach; SIZE_MAX when no count field stores the length). Indexes at or past the
 * length are caller errors and assert. */
#define WIREPAK_VAR_ARRAY_ACCESSORS(prefix, type, field, elt, limit, errflag)                      \
    size_t prefix##_getlen_##field(const type *obj)                                                \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        return obj->field.n_;                                                                      \
    }                                                                                              \
    elt prefix##_get_##field(const type *obj, size_t idx)                                          \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        mox_assert(idx < obj->field.n_);                                                           \
        return obj->field.elts_[idx];                                                              \
    }                                                                                              \
    int prefix##_set_##field(type *obj, size_t idx, elt v)                                         \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        mox_assert(idx < obj->field.n_);                                                           \
        obj->field.elts_[idx] = v;                                                                 \
        return 0;                                                                                  \
    }                                                                                              \
    elt *prefix##_getarray_##field(type *obj)                                                      \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        return obj->field.elts_;                                                                   \
    }                                                                                              \
    const elt *prefix##_getconstarray_##field(const type *obj)                                     \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        return obj->field.elts_;                                                                   \
    }                                                                                              \
    int prefix##_add_##field(type *obj, elt v)                                                     \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        return wirepak_array_add(&obj->field, v, (limit), &obj->errflag);                          \
    }                                                                                              \
    int prefix##_setlen_##field(type *obj, size_t newlen)                                          \
    {                                                                                              \
        mox_assert(obj);                                                                           \
        return wirepak_array_setlen(&obj->field, newlen, (limit), nullptr, &obj->errflag);         \
    }

#endif
