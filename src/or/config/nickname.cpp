/* The rules for relay nicknames and identity digests as options and documents write them. */
#include "or/config/nickname.h"

#include <cstring>

#include "common/crypto/crypto_digest.h"
#include "common/util.h"
#include "or/or.h"

/* Which bytes may appear in a nickname (bit 1) and in a hex digest (bit 2). Every consensus
 * entry and family member is checked, so a table look-up per byte beats a set search. */
struct nickname_char_table {
    unsigned char v[256];
    constexpr nickname_char_table() : v()
    {
        for (int c = 'a'; c <= 'z'; ++c)
            v[c] = 1;
        for (int c = 'A'; c <= 'Z'; ++c)
            v[c] = 1;
        for (int c = '0'; c <= '9'; ++c)
            v[c] = 1 | 2;
        for (int c = 'a'; c <= 'f'; ++c)
            v[c] |= 2;
        for (int c = 'A'; c <= 'F'; ++c)
            v[c] |= 2;
    }
};
static constexpr nickname_char_table NICKNAME_CHARS;
#define NICK_CHAR 1
#define HEX_CHAR 2

/* How many bytes from s on (at most limit) are of the class. */
static size_t span_of_class(const char *s, size_t limit, unsigned char cls)
{
    size_t n = 0;
    while (n < limit && (NICKNAME_CHARS.v[(unsigned char)s[n]] & cls))
        ++n;
    return n;
}

int is_legal_nickname(const char *s)
{
    mox_assert(s);
    /* A NUL is of no class, so the span stops at the end of the text. */
    const size_t n = span_of_class(s, MAX_NICKNAME_LEN + 1, NICK_CHAR);
    return n > 0 && n <= MAX_NICKNAME_LEN && s[n] == '\0';
}

int is_legal_hexdigest(const char *s)
{
    mox_assert(s);
    if (*s == '$')
        ++s;
    size_t len = strlen(s);
    if (len > HEX_DIGEST_LEN) {
        if (s[HEX_DIGEST_LEN] != '=' && s[HEX_DIGEST_LEN] != '~')
            return 0;
        if (!is_legal_nickname(s + HEX_DIGEST_LEN + 1))
            return 0;
    }
    return len >= HEX_DIGEST_LEN && span_of_class(s, HEX_DIGEST_LEN, HEX_CHAR) == HEX_DIGEST_LEN;
}

int is_legal_nickname_or_hexdigest(const char *s)
{
    mox_assert(s);
    if (*s != '$')
        return is_legal_nickname(s);
    return is_legal_hexdigest(s);
}
