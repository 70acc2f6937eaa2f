/* Reads arbitrary bytes as a tagged key file. Whatever the reader accepts must agree with the
 * bytes, and must write back as a file that reads back the same; the key readers must either
 * accept or leave a zeroed key and no tag. */
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/crypto/crypto_format.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/util.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

std::string dir, file, copy;

void remove_files(void)
{
    unlink(file.c_str());
    unlink(copy.c_str());
    unlink((file + ".tmp").c_str());
    unlink((copy + ".tmp").c_str());
    rmdir(dir.c_str());
}

void set_up(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (crypto_early_init() < 0)
        abort();
    char tmpl[] = "/tmp/mox_fuzz_key_files_XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    dir = tmpl;
    file = dir + "/key";
    copy = dir + "/copy";
    atexit(remove_files);
}

void check_type(const uint8_t *data, size_t size, const char *type, ssize_t room)
{
    uint8_t out[128];
    char *tag = nullptr;
    errno = 0;
    const ssize_t n = crypto_read_tagged_contents_from_file(file.c_str(), type, &tag, out, room);
    if (n < 0) {
        if (tag || errno != EINVAL)
            abort();
        return;
    }
    if (!tag || size < CRYPTO_TAGGED_HEADER_LEN || (size_t)n != size - CRYPTO_TAGGED_HEADER_LEN ||
        n > room || memcmp(out, data + CRYPTO_TAGGED_HEADER_LEN, (size_t)n))
        abort();
    /* The header names the type and the tag where they belong. */
    const size_t type_len = strlen(type), tag_len = strlen(tag);
    if (memcmp(data, "== ", 3) || memcmp(data + 3, type, type_len) ||
        memcmp(data + 3 + type_len, ": ", 2) || memcmp(data + 5 + type_len, tag, tag_len))
        abort();

    /* Anything read back writes as a file that reads back the same (a 32-character header
     * excepted: it has no room for a terminator, so the writer refuses it). */
    const int w = crypto_write_tagged_contents_to_file(copy.c_str(), type, tag, out, (size_t)n);
    if (8 + type_len + tag_len <= 31) {
        uint8_t again[128];
        char *tag2 = nullptr;
        if (w < 0 ||
            crypto_read_tagged_contents_from_file(copy.c_str(), type, &tag2, again, room) != n ||
            strcmp(tag, tag2) || memcmp(out, again, (size_t)n))
            abort();
        mox_free(tag2);
    } else if (w == 0) {
        abort();
    }
    mox_free(tag);
}

template <typename K> void check_zeroed(const K &key, const char *tag)
{
    if (tag || !safe_mem_is_zero(&key, sizeof(key)))
        abort();
}

void check_key_readers(void)
{
    char *tag = nullptr;
    curve25519_keypair_t ckp;
    if (curve25519_keypair_read_from_file(&ckp, &tag, file.c_str()) < 0)
        check_zeroed(ckp, tag);
    mox_free(tag);

    ed25519_secret_key_t sk;
    if (ed25519_seckey_read_from_file(&sk, &tag, file.c_str()) < 0)
        check_zeroed(sk, tag);
    mox_free(tag);

    ed25519_public_key_t pk;
    if (ed25519_pubkey_read_from_file(&pk, &tag, file.c_str()) < 0)
        check_zeroed(pk, tag);
    mox_free(tag);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024)
        return 0;
    set_up();
    if (write_bytes_to_file(file.c_str(), reinterpret_cast<const char *>(data), size, 1) < 0)
        abort();

    for (const char *type : {"c25519v1", "ed25519v1-secret", "ed25519v1-public", ""}) {
        check_type(data, size, type, 64);
        check_type(data, size, type, 32);
        check_type(data, size, type, 0);
    }
    check_key_readers();
    return 0;
}
