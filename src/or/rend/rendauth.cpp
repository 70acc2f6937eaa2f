/*
 * Turns the HidServAuth configuration lines into a map from service id to client authorization,
 * and answers look-ups in it. Each parse fills a fresh map, which replaces the shared one only
 * when every line was good and the caller asked for more than validation. A failed reload
 * therefore leaves the earlier authorizations in force. The map owns its records, and they are
 * wiped before being freed because they hold descriptor cookies.
 */
#include "or/rend/rendauth.h"

#include <cstring>

#include "common/binascii.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/rend/rendcommon.h"

namespace
{

/* Service id to owned rend_service_authorization_t; null until the first installation. */
strmap_t *auth_hid_servs = nullptr;

void rend_service_authorization_free_(rend_service_authorization_t *auth)
{
    if (!auth)
        return;
    memwipe(auth, 0, sizeof(*auth));
    mox_free(auth);
}

// Gives the free function the void pointer signature that strmap_free calls for each value.
void rend_service_authorization_strmap_item_free(void *auth)
{
    rend_service_authorization_free_(static_cast<rend_service_authorization_t *>(auth));
}

/* Fills auth from a 22-character cookie text. 0, or -1 after a warning. */
int parse_auth_cookie(rend_service_authorization_t *auth, const char *cookie_text)
{
    if (strlen(cookie_text) != REND_DESC_COOKIE_LEN_BASE64) {
        log_warn(LD_CONFIG, "Authorization cookie has wrong length: '%s'", cookie_text);
        return -1;
    }
    /* Two padding characters complete the last group, so the type lands in byte 16. */
    char padded[REND_DESC_COOKIE_LEN_BASE64 + 2 + 1];
    // The 22 characters carry 132 bits: 16 cookie bytes and 4 bits of type. With the two added
    // characters, 24 decode to 18 bytes.
    char decoded[REND_DESC_COOKIE_LEN + 2];
    memcpy(padded, cookie_text, REND_DESC_COOKIE_LEN_BASE64);
    // Copies three bytes so that the NUL needed by strlen comes along.
    memcpy(padded + REND_DESC_COOKIE_LEN_BASE64, "AA", 3);
    int r = 0;
    if (base64_decode(decoded, sizeof(decoded), padded, strlen(padded)) != (int)sizeof(decoded)) {
        log_warn(LD_CONFIG, "Decoding authorization cookie failed: '%s'", cookie_text);
        r = -1;
    } else if ((uint8_t)decoded[REND_DESC_COOKIE_LEN] >= 32) {
        log_warn(LD_CONFIG, "Authorization cookie has unknown authorization type encoded.");
        r = -1;
    } else {
        // The type bits are the upper half of byte 16 and "A" adds zeros below them. Type 0 thus
        // reads as 0 (basic), type 1 as 16 (stealth), and type 2 as 32, which was refused above.
        auth->auth_type =
            (uint8_t)decoded[REND_DESC_COOKIE_LEN] < 16 ? REND_BASIC_AUTH : REND_STEALTH_AUTH;
        memcpy(auth->descriptor_cookie, decoded, REND_DESC_COOKIE_LEN);
    }
    memwipe(padded, 0, sizeof(padded));
    memwipe(decoded, 0, sizeof(decoded));
    return r;
}

/* Adds the authorization of one HidServAuth value to parsed. 0, or -1 after a warning. */
int parse_auth_line(strmap_t *parsed, const char *value)
{
    smartlist_t *fields = smartlist_new();
    rend_service_authorization_t *auth = nullptr;
    int r = -1;
    // At most three fields are made; the optional service name is accepted but not used.
    smartlist_split_string(fields, value, " ", SPLIT_SKIP_EMPTY, 3);
    if (smartlist_len(fields) < 2) {
        log_warn(LD_CONFIG, "Configuration line does not consist of \"onion-address "
                            "authorization-cookie [service-name]\": '%s'",
                 value);
        goto done;
    }
    {
        // The enclosing block ends the scope of address before done, since C++ forbids a goto past
        // its initialization.
        const char *address = static_cast<const char *>(smartlist_get(fields, 0));
        auth = static_cast<rend_service_authorization_t *>(mox_malloc_zero(sizeof(*auth)));
        if (strlen(address) != REND_SERVICE_ADDRESS_LEN || strcmpend(address, ".onion")) {
            log_warn(LD_CONFIG, "Onion address has wrong format: '%s'", address);
            goto done;
        }
        // The size limit cuts off ".onion", leaving the bare service id that serves as the map
        // key.
        strlcpy(auth->onion_address, address, REND_SERVICE_ID_LEN_BASE32 + 1);
        if (!rend_valid_service_id(auth->onion_address)) {
            log_warn(LD_CONFIG, "Onion address has wrong format: '%s'", address);
            goto done;
        }
    }
    if (parse_auth_cookie(auth, static_cast<const char *>(smartlist_get(fields, 1))) < 0)
        goto done;
    // Must come before strmap_set, which would displace the earlier record and leave it without an
    // owner.
    if (strmap_get(parsed, auth->onion_address)) {
        log_warn(LD_CONFIG, "Duplicate authorization for the same hidden service.");
        goto done;
    }
    strmap_set(parsed, auth->onion_address, auth);
    // The map owns the record now; clearing auth keeps the cleanup below from freeing it.
    auth = nullptr;
    r = 0;
done:
    rend_service_authorization_free_(auth);
    // One of the fields is the cookie text, so they are wiped before being freed.
    SMARTLIST_FOREACH(fields, char *, f, {
        memwipe(f, 0, strlen(f));
        mox_free(f);
    });
    smartlist_free(fields);
    return r;
}

} // namespace

int rend_parse_service_authorization(const or_options_t *options, int validate_only)
{
    strmap_t *parsed = strmap_new();
    for (const config_line_t *line = options->HidServAuth; line; line = line->next) {
        if (parse_auth_line(parsed, line->value) < 0) {
            strmap_free(parsed, rend_service_authorization_strmap_item_free);
            return -1;
        }
    }
    if (validate_only) {
        strmap_free(parsed, rend_service_authorization_strmap_item_free);
    } else {
        // Pointers handed out by earlier look-ups die here. With no HidServAuth lines, an empty
        // map is installed and old authorizations are dropped.
        strmap_free(auth_hid_servs, rend_service_authorization_strmap_item_free);
        auth_hid_servs = parsed;
    }
    return 0;
}

int rend_config_service_authorization(const or_options_t *options, int validate_only)
{
    if (!options)
        return 0;
    return rend_parse_service_authorization(options, validate_only);
}

// Takes the service id without ".onion". The result still belongs to the map, so callers must
// neither free it nor keep it across a new installation.
rend_service_authorization_t *rend_client_lookup_service_authorization(const char *onion_address)
{
    mox_assert(onion_address);
    if (!auth_hid_servs)
        return nullptr;
    return static_cast<rend_service_authorization_t *>(strmap_get(auth_hid_servs, onion_address));
}

void rend_service_authorization_free_all(void)
{
    strmap_free(auth_hid_servs, rend_service_authorization_strmap_item_free);
}
