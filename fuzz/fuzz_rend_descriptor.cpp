/* Reads the input as the onion-service documents: v2 descriptors one after the other, their
 * introduction-point blocks as they are and decrypted with a fixed cookie, the input itself as
 * an introduction-point block (plain and encrypted), and the input as a client-keys text.
 * Whatever parses must describe itself consistently. */
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/circuit/extend_info_st.h"
#include "or/rend/rendparse.h"
#include "or/rend/rendcommon.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

/* The cookie the seed corpus encrypts its blocks with. */
const char COOKIE[REND_DESC_COOKIE_LEN] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};

void set_up(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (crypto_early_init() < 0)
        abort();
}

/* Parses a plaintext block into a fresh record; every point must be complete. */
void parse_points(const char *block, size_t len)
{
    auto *d = static_cast<rend_service_descriptor_t *>(
        mox_malloc_zero(sizeof(rend_service_descriptor_t)));
    const int n = rend_parse_introduction_points(d, block, len);
    if (n >= 0 && n != smartlist_len(d->intro_nodes))
        abort();
    if (d->intro_nodes) {
        for (const rend_intro_point_t *ip :
             smartlist_items<const rend_intro_point_t>(d->intro_nodes)) {
            if (!ip->extend_info || !ip->extend_info->onion_key || !ip->intro_key ||
                !ip->extend_info->port || ip->extend_info->nickname[0] != '$')
                abort();
        }
    }
    rend_service_descriptor_free(d);
}

/* Decrypts a block with the cookie and parses what comes out. */
void decrypt_and_parse(const char *block, size_t len)
{
    if (!len)
        return;
    char *plain = nullptr;
    size_t plain_len = 0;
    if (rend_decrypt_introduction_points(&plain, &plain_len, COOKIE, block, len) == 0) {
        if (!plain || plain[plain_len] != '\0')
            abort();
        parse_points(plain, plain_len);
    } else if (plain) {
        abort();
    }
    mox_free(plain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up();
    char *text = static_cast<char *>(mox_malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    const char *const eot = text + strlen(text);

    const char *cur = text;
    for (int i = 0; i < 4 && cur && *cur; ++i) {
        rend_service_descriptor_t *parsed = nullptr;
        char desc_id[DIGEST_LEN];
        char *intro = nullptr;
        size_t intro_size = 0, encoded_size = 0;
        const char *next = nullptr;
        const int r = rend_parse_v2_service_descriptor(&parsed, desc_id, &intro, &intro_size,
                                                       &encoded_size, &next, cur, i & 1);
        if (r == 0) {
            if (!parsed || !parsed->pk || parsed->version != 2 || !next || next > eot ||
                next != cur + encoded_size || encoded_size > REND_DESC_MAX_SIZE)
                abort();
            if (intro) {
                parse_points(intro, intro_size);
                decrypt_and_parse(intro, intro_size);
            } else if (intro_size) {
                abort();
            }
        } else if (parsed || intro) {
            abort();
        }
        rend_service_descriptor_free(parsed);
        mox_free(intro);
        cur = next;
    }

    parse_points(text, size);
    decrypt_and_parse(text, size);

    strmap_t *clients = strmap_new();
    const int n = rend_parse_client_keys(clients, text);
    if (n >= 0 && n != strmap_size(clients))
        abort();
    strmap_free(clients, rend_authorized_client_strmap_item_free);

    mox_free(text);
    return 0;
}
