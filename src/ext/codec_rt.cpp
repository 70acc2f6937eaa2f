/*
 * Storage handling for the codecs' growable arrays and strings. Growth goes through one expand
 * function, which rejects an impossible size before it touches the caller's capacity. The setters
 * turn that null into an error code and change the length only after growth has succeeded, so a
 * refused call keeps the old contents. A string's terminator sits just past its counted length.
 */
#include "ext/codec_rt.h"

#include <cstring>

#include "common/util.h"

void *wirepak_dynarray_expand(size_t *allocated_p, void *ptr, size_t howmanymore, size_t eltsize)
{
    mox_assert(allocated_p);
    mox_assert(eltsize > 0);
    const size_t old = *allocated_p;
    /* Unsigned wrap-around is what the two comparisons below catch. */
    size_t newsize = old * 2;
    if (old + howmanymore > newsize)
        newsize = old + howmanymore;
    // Capacity 0 plus one element gives 8, 8 plus one gives 16, and 8 plus thirty gives 38.
    if (newsize < 8)
        newsize = 8;
    if (newsize <= old || newsize < howmanymore)
        return nullptr;
    if (newsize > SIZE_T_CEILING / eltsize)
        return nullptr;
    void *p = mox_reallocarray(ptr, newsize, eltsize);
    *allocated_p = newsize;
    return p;
}

void *wirepak_dynarray_setlen(size_t *allocated_p, size_t *len_p, void *ptr, size_t newlen,
                              size_t eltsize, wirepak_free_fn_t free_fn, uint8_t *errcode_ptr)
{
    mox_assert(allocated_p);
    mox_assert(len_p);
    mox_assert(errcode_ptr);
    mox_assert(*len_p <= *allocated_p);
    if (newlen > *allocated_p) {
        void *p = wirepak_dynarray_expand(allocated_p, ptr, newlen - *allocated_p, eltsize);
        if (!p) {
            *errcode_ptr = 1;
            return nullptr;
        }
        ptr = p;
    }
    const size_t oldlen = *len_p;
    if (free_fn && newlen < oldlen) {
        mox_assert(eltsize == sizeof(void *));
        void **elts = static_cast<void **>(ptr);
        // The capacity is kept, so the slots are nulled lest freed pointers linger past the new
        // length.
        for (size_t i = newlen; i < oldlen; ++i) {
            free_fn(elts[i]);
            elts[i] = nullptr;
        }
    }
    // Slots left by an earlier shrink may hold old values: going from 5 elements to 2 and then to
    // 4 clears elements 2 and 3 here.
    if (newlen > oldlen)
        memset(static_cast<uint8_t *>(ptr) + oldlen * eltsize, 0, (newlen - oldlen) * eltsize);
    *len_p = newlen;
    return ptr;
}

/* Grows the text's storage to at least want bytes. 0, or -1 when it cannot. */
static int string_reserve(wirepak_string_t *str, size_t want)
{
    if (want <= str->allocated_)
        return 0;
    void *p = wirepak_dynarray_expand(&str->allocated_, str->elts_, want - str->allocated_, 1);
    if (!p)
        return -1;
    str->elts_ = static_cast<char *>(p);
    return 0;
}

const char *wirepak_string_getstr(wirepak_string_t *str)
{
    mox_assert(str);
    mox_assert(str->allocated_ >= str->n_);
    // An empty string without storage also lands here (0 == 0) and gets a buffer.
    if (str->allocated_ == str->n_) {
        if (string_reserve(str, str->n_ + 1) < 0)
            return nullptr;
    }
    str->elts_[str->n_] = '\0';
    return str->elts_;
}

int wirepak_string_setstr0(wirepak_string_t *str, const char *val, size_t len, uint8_t *errcode_ptr)
{
    mox_assert(str);
    mox_assert(errcode_ptr);
    // SIZE_MAX is refused first because len + 1 would wrap to 0, which the reserve accepts without
    // making room.
    if (len == SIZE_MAX || string_reserve(str, len + 1) < 0) {
        *errcode_ptr = 1;
        return -1;
    }
    if (len)
        memcpy(str->elts_, val, len);
    str->elts_[len] = '\0';
    str->n_ = len;
    return 0;
}

int wirepak_string_setlen(wirepak_string_t *str, size_t newlen, uint8_t *errcode_ptr)
{
    mox_assert(str);
    mox_assert(errcode_ptr);
    if (newlen == SIZE_MAX || string_reserve(str, newlen + 1) < 0) {
        *errcode_ptr = 1;
        return -1;
    }
    if (newlen > str->n_)
        memset(str->elts_ + str->n_, 0, newlen - str->n_);
    str->n_ = newlen;
    str->elts_[newlen] = '\0';
    return 0;
}

void wirepak_string_clear(wirepak_string_t *str)
{
    if (!str)
        return;
    void *p = str->elts_;
    wirepak_array_release_(&str->n_, &str->allocated_, &p, 1, true);
    str->elts_ = nullptr;
}

void wirepak_array_release_(size_t *n_p, size_t *allocated_p, void **elts_p, size_t eltsize,
                            bool wipe)
{
    // Shortening leaves old bytes past the length, hence the wipe by capacity.
    if (*elts_p && wipe)
        memwipe(*elts_p, 0, *allocated_p * eltsize);
    mox_free(*elts_p);
    *n_p = 0;
    *allocated_p = 0;
}
