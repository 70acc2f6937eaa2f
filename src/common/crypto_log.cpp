/* Reports of the cryptographic library's error queue. */
#include "common/crypto_log.h"

#include <openssl/err.h>

#include "common/log.h"

// Takes errors oldest first and writes one line for each until the library returns 0, so an empty
// queue logs nothing.
void crypto_log_errors(int severity, const char *doing)
{
    unsigned long err;
    const char *func = nullptr;
    while ((err = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr)) != 0) {
        const char *msg = ERR_reason_error_string(err);
        const char *lib = ERR_lib_error_string(err);
        if (!msg)
            msg = "(null)";
        if (!lib)
            lib = "(null)";
        // The name can be an empty string as well as null; both get the placeholder.
        if (!func || !*func)
            func = "(null)";
        if (doing)
            mox_log(severity, LD_CRYPTO, "crypto error while %s: %s (in %s:%s)", doing, msg, lib,
                    func);
        else
            mox_log(severity, LD_CRYPTO, "crypto error: %s (in %s:%s)", msg, lib, func);
        // Cleared so that one error's function name cannot be logged with the next.
        func = nullptr;
    }
}
