/* Reads the input as the body of a fetched onion-service descriptor, as the directory client
 * hands it to the onion-service client: stored for a query by service id (without and with
 * basic or stealth authorization) and for a query by descriptor id only, each under the id the body
 * itself claims and under a fixed other one; then the streams of the service are told and the
 * attempt ended. Whatever is stored must be found again under the service id written. */
#define RENDCACHE_PRIVATE
#include "common/crypto/crypto.h"
#include "common/binascii.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendcache.h"
#include "or/rend/rendclient.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendparse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

/* The cookie the seed corpus encrypts its blocks with. */
const char COOKIE[REND_DESC_COOKIE_LEN] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                           0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};

/* An hour after the seeds were published, so that they are fresh. */
time_t fixed_now = 0;
time_t fake_now(void)
{
    return fixed_now;
}

void set_up(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    init_logging(1);
    if (crypto_early_init() < 0)
        abort();
    connection_lists_init();
    or_options_t *o = options_new();
    o->command = CMD_VERIFY_CONFIG;
    o->DataDirectory = mox_strdup("/nonexistent/mox-fuzz-rend-client");
    char *msg = nullptr;
    if (set_options(o, &msg) != 0)
        abort();
    if (parse_iso_time("2015-06-01 13:00:00", &fixed_now) < 0)
        abort();
    rend_cache_wallclock = fake_now;
    rend_cache_init();
}

/* Stores text for query under desc_id_base32 and checks what the cache then holds. */
void store_and_check(const char *text, const char *desc_id_base32, rend_data_t *query)
{
    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
    memset(service_id, 'x', sizeof(service_id));
    if (rend_client_store_fetched_desc(text, desc_id_base32, query, service_id) < 0)
        return;
    if (!rend_valid_service_id(service_id))
        abort();
    if (query->onion_address[0] && rend_cmp_service_ids(service_id, query->onion_address))
        abort();
    rend_cache_entry_t *e = nullptr;
    if (rend_cache_lookup_entry(service_id, -1, &e) != 0 || !e || !e->parsed || !e->desc)
        abort();
    (void)rend_client_any_intro_points_usable(e);
    rend_client_desc_trynow(service_id);
    if (query->onion_address[0])
        rend_client_note_connection_attempt_ended(query);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up();
    char *text = static_cast<char *>(mox_malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';

    /* The id and service the body claims, so that the store gets past its first checks. */
    char claimed_id[REND_DESC_ID_V2_LEN_BASE32 + 1] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1] = "aaaaaaaaaaaaaaaa";
    char desc_id[DIGEST_LEN] = {0};
    rend_service_descriptor_t *parsed = nullptr;
    char *intro = nullptr;
    size_t intro_size = 0, encoded_size = 0;
    const char *next = nullptr;
    if (rend_parse_v2_service_descriptor(&parsed, desc_id, &intro, &intro_size, &encoded_size,
                                         &next, text, 1) == 0) {
        base32_encode(claimed_id, sizeof(claimed_id), desc_id, DIGEST_LEN);
        if (parsed->pk && rend_get_service_id(parsed->pk, service_id) < 0)
            abort();
    }
    rend_service_descriptor_free(parsed);
    mox_free(intro);

    const char *const ids[] = {claimed_id, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"};
    for (const char *id : ids) {
        rend_data_t *by_address = rend_data_client_create(service_id, nullptr, nullptr,
                                                          REND_NO_AUTH);
        rend_data_t *stealth = rend_data_client_create(service_id, nullptr, COOKIE,
                                                       REND_STEALTH_AUTH);
        rend_data_t *basic = rend_data_client_create(service_id, nullptr, COOKIE,
                                                     REND_BASIC_AUTH);
        rend_data_t *by_id = rend_data_client_create(nullptr, desc_id, nullptr, REND_NO_AUTH);
        for (rend_data_t *q : {by_address, stealth, basic, by_id}) {
            if (!q)
                abort();
            store_and_check(text, id, q);
            rend_cache_purge();
        }
        rend_data_free(by_address);
        rend_data_free(stealth);
        rend_data_free(basic);
        rend_data_free(by_id);
    }
    rend_cache_failure_purge();
    rend_client_purge_last_hid_serv_requests();
    mox_free(text);
    return 0;
}
