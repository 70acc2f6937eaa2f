/*
 * Turns each option line into a fixed 29-byte record, reading it as hex or base64 by its "16:"
 * prefix, and gives back all of them or none.
 */
#include "or/config/hashed_password.h"

#include <cstring>

#include "common/binascii.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/confparse.h"

smartlist_t *decode_hashed_passwords(const config_line_t *passwords)
{
    smartlist_t *sl = smartlist_new();
    for (const config_line_t *cl = passwords; cl; cl = cl->next) {
        const char *hashed = cl->value;
        char decoded[HASHED_PASSWORD_LEN];
        int ok = 0;
        if (!strcmpstart(hashed, "16:")) {
            const char *hex = hashed + 3;
            ok = strlen(hex) == HASHED_PASSWORD_LEN * 2 &&
                 base16_decode(decoded, sizeof(decoded), hex, strlen(hex)) == 0;
        } else {
            size_t srclen = strlen(hashed);
            // The text is decoded whole before its size is judged, so the buffer grows with it: 40
            // characters give 34 bytes, enough for the 29 wanted.
            size_t room = srclen * 3 / 4 + 4;
            char *buf = static_cast<char *>(mox_malloc(room));
            ok = base64_decode(buf, room, hashed, srclen) == HASHED_PASSWORD_LEN;
            if (ok)
                memcpy(decoded, buf, HASHED_PASSWORD_LEN);
            memwipe(buf, 0, room);
            mox_free(buf);
        }
        if (!ok) {
            SMARTLIST_FOREACH(sl, char *, p, mox_free_(p));
            smartlist_free(sl);
            // No lines at all give an empty list, so null means a malformed line.
            return nullptr;
        }
        smartlist_add(sl, mox_memdup(decoded, sizeof(decoded)));
    }
    return sl;
}
