/* INTRODUCE2 bodies as a service reads them with the introduction key below, fixed so that the
 * seeds (bodies encrypted to it) replay alike. The first byte:
 *   flags & 1  the rest is taken as an already decrypted part and goes straight to the plaintext
 *              parser, so that mutations reach it without having to survive decryption
 * Otherwise the rest is the body, through early parsing, decryption, parsing and late
 * validation. Whatever the input is, every stage either refuses it or fills the record. */
#include "fuzz_or_setup.h"

#include "common/crypto/crypto_rsa.h"
#include "common/util.h"
#include "or/rend/rendservice_intro.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

const char intro_key_pem[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXgIBAAKBgQC9DDNOFxdUt+eDguRTVJ8Nxa4XtqJoCP9m2sjPhr1uQC7iUKoS\n"
    "jAlRdus5sXYS2Mew9SKpSd5n8PssJLsab7KVZ4EKAO7V67eY9j9FiYLYrYneqMXC\n"
    "DJOQ47wcGDkhFzMUgm62QrnNh66IV9wDFVgWXjobg063aMsbCkLPrbhp6wIDAQAB\n"
    "AoGBALodMMVIZme5RetrCW4geRYN737ZBrp1YTvZWKk2dXf9KCsWTtlDlEjnUlzS\n"
    "IPQdBztnmmAfoR2jWSP0ZV95Z82NSPd1nAwOJgUtb5G8H1dYG3QWTPrasgh5Vp+c\n"
    "DCWQTMwvRLHRtFGYivJMi71waWf7ZZnZu6G3NDjfqC4tZu7BAkEA5GrobqsW1sTc\n"
    "QHweh22REnb856qK/HH28se+TNMzldoJ+5Qs2564kgCVupaDswiZhruhBzwXthgF\n"
    "ijoOWbx+/wJBANPgPvhdc26EIm4Bn8WsdBxAw6fmGyGaDM1wUMUI6sH/QbXL9nmW\n"
    "SqXkwUoFDaK4REpAVp5lXJ2hh8Gb8649ARUCQD9fpgNmdpy5274Mcc/zR0fPOZXx\n"
    "DETEPdbYMmVQR8SwzQo+7z8zx1PC08gEEKAwp5/pGOFP++gqvAbA2tBs6vMCQQCN\n"
    "0mDUJtmJdHEHaZbk3laqQr+0t1YZ2+AN88xc12csjAwUAH7vTCaTfNfVECTccrNj\n"
    "cEWKqRahfOo+MoGec78xAkEAs8kVuQGhXTz+i8IqUU544wZEjujqmNuN6MgVs4k2\n"
    "zewtAs1S8Q1T8lAUR0/dVDGRvpKe8Ij5aknJxx8KKusp0Q==\n"
    "-----END RSA PRIVATE KEY-----\n";

crypto_pk_t *intro_key()
{
    static crypto_pk_t *key = nullptr;
    if (!key) {
        key = crypto_pk_new();
        fuzz_or::check(crypto_pk_read_private_key_from_string(key, intro_key_pem, -1) == 0,
                       "introduction key");
    }
    return key;
}

/* Runs one stage; a failed stage must say why. */
bool stage(int r, char *err)
{
    if (r < 0)
        fuzz_or::check(err != nullptr, "an error text");
    mox_free(err);
    return r >= 0;
}

rend_intro_cell_t *record_with_plaintext(const uint8_t *data, size_t size)
{
    auto *intro = static_cast<rend_intro_cell_t *>(mox_malloc_zero(sizeof(rend_intro_cell_t)));
    intro->type = 2;
    if (size > 0) {
        intro->plaintext = static_cast<uint8_t *>(mox_memdup(data, size));
        intro->plaintext_len = size;
    }
    return intro;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_or::setup_process();
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    char *err = nullptr;
    rend_intro_cell_t *intro = nullptr;
    if (flags & 1) {
        intro = record_with_plaintext(data, size);
    } else {
        intro = rend_service_begin_parse_intro(data, size, 2, &err);
        if (!stage(intro ? 0 : -1, err))
            return 0;
        if (!stage(rend_service_decrypt_intro(intro, intro_key(), &err), err)) {
            rend_service_free_intro(intro);
            return 0;
        }
    }
    if (stage(rend_service_parse_intro_plaintext(intro, &err), err)) {
        fuzz_or::check(intro->parsed && intro->version <= 3, "a parsed version");
        fuzz_or::check(rend_service_validate_intro_late(intro, &err) == 0, "late validation");
        mox_free(err);
    }
    rend_service_free_intro(intro);
    return 0;
}
