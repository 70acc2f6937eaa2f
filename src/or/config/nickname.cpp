/* The rules for relay nicknames and identity digests as options and documents write them. */
#include "or/config/nickname.h"

#include <cstring>

#include "common/crypto/crypto_digest.h"
#include "common/util.h"
#include "or/or.h"

static const char LEGAL_NICKNAME_CHARACTERS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static const char HEX_CHARACTERS[] = "0123456789ABCDEFabcdef";

int is_legal_nickname(const char *s)
{
    mox_assert(s);
    size_t len = strlen(s);
    return len > 0 && len <= MAX_NICKNAME_LEN && strspn(s, LEGAL_NICKNAME_CHARACTERS) == len;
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
    return len >= HEX_DIGEST_LEN && strspn(s, HEX_CHARACTERS) == HEX_DIGEST_LEN;
}

int is_legal_nickname_or_hexdigest(const char *s)
{
    mox_assert(s);
    if (*s != '$')
        return is_legal_nickname(s);
    return is_legal_hexdigest(s);
}
