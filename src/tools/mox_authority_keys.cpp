/* mox-authority-keys: makes a directory authority's identity key, a signing key and the key
 * certificate that binds them, or certifies a new signing key with an existing identity key.
 * The identity key is meant to stay offline; it may be sealed with a passphrase. */
#include "tools/authkeys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/binascii.h"
#include "common/compat.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/util_time.h"

namespace
{

// Turns the command line into a tool_options, then makes one run that should leave a signing key
// file and a certificate file on disk. parse_args fills the options, main sets up logging and the
// cryptography library, and run does the work, which needs both. run gets the passphrase if one
// was asked for, makes or opens the identity key with it, wipes it, and then certifies a fresh
// signing key. The exit status is 0 for success or help, 1 when the work fails and 2 for a bad
// command line.
const char USAGE[] =
    "Usage: mox-authority-keys [options]\n"
    "Makes a directory authority's signing key and its key certificate; with\n"
    "--create-identity-key also the long-term identity key.\n"
    "\n"
    "  --create-identity-key     make a new identity key (refused when the file exists)\n"
    "  --identity-key FILE       identity key file (default: authority_identity_key)\n"
    "  --signing-key FILE        signing key file to write (default: authority_signing_key)\n"
    "  --certificate FILE        certificate file to write (default: authority_certificate)\n"
    "  --lifetime MONTHS         months the certificate is valid, 1 to 120 (default: 12)\n"
    "  --address IPV4:PORT       the authority's directory address, written in the certificate\n"
    "  --identity-bits BITS      size of a new identity key, 1024 to 8192 (default: 3072)\n"
    "  --passphrase-stdin        read a passphrase from standard input: seal a new identity\n"
    "                            key with it, or open a sealed one\n"
    "  --help                    show this text\n";

// The initial values are the defaults: parse_args overwrites a field when its option appears, and
// a repeated option keeps its last value. The file names are relative, so they resolve against the
// working directory.
struct tool_options {
    bool create_identity = false;
    bool passphrase_stdin = false;
    std::string identity_file = "authority_identity_key";
    std::string signing_file = "authority_signing_key";
    std::string cert_file = "authority_certificate";
    std::string address;
    int lifetime_months = 12;
    int identity_bits = AUTHKEYS_IDENTITY_BITS;
};

// fmt must hold exactly one %s, which arg fills. The 2 it returns goes back through parse_args to
// main and becomes the exit status.
int usage_error(const char *fmt, const char *arg)
{
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n%s", USAGE);
    return 2;
}

/* 0, 1 after --help, or 2 for a bad command line. */
int parse_args(int argc, char **argv, tool_options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it again as an option. When "--lifetime" comes last, i + 1 equals argc, this
        // returns false, and the chain below falls through to its final error.
        auto value = [&](const char **out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        int ok = 0;
        if (a == "--help" || a == "-h") {
            // Help ends the parse at once. Options after it are not looked at, while a bad one
            // before it has already returned 2.
            fputs(USAGE, stdout);
            return 1;
        } else if (a == "--create-identity-key") {
            o.create_identity = true;
        } else if (a == "--passphrase-stdin") {
            o.passphrase_stdin = true;
        } else if (a == "--identity-key" && value(&v)) {
            o.identity_file = v;
        } else if (a == "--signing-key" && value(&v)) {
            o.signing_file = v;
        } else if (a == "--certificate" && value(&v)) {
            o.cert_file = v;
        } else if (a == "--address" && value(&v)) {
            // Checked before it is stored, so o.address is either empty, meaning no address, or
            // text that authkeys_address_ok accepted.
            if (!authkeys_address_ok(v))
                return usage_error("Bad --address %s: give an IPv4 address and a port.\n", v);
            o.address = v;
        } else if (a == "--lifetime" && value(&v)) {
            // The limits keep the result well inside an int, so the cast loses nothing. A rejected
            // value may already be in o, but the error return keeps run from using it.
            o.lifetime_months = (int)mox_parse_long(v, 10, 1, 120, &ok, nullptr);
            if (!ok)
                return usage_error("Bad --lifetime %s: give 1 to 120 months.\n", v);
        } else if (a == "--identity-bits" && value(&v)) {
            o.identity_bits = (int)mox_parse_long(v, 10, 1024, 8192, &ok, nullptr);
            if (!ok)
                return usage_error("Bad --identity-bits %s: give 1024 to 8192.\n", v);
        } else {
            // A known option without its value ends up here too, because its "&& value(&v)" failed
            // and no later branch matches its name.
            return usage_error("Unknown or incomplete option %s.\n", a.c_str());
        }
    }
    return 0;
}

/* Reads the passphrase: from the terminal without echo when standard input is one, else the
 * first line of standard input. Empty on failure. */
std::string read_passphrase(bool twice)
{
    char buf[1024];
    std::string out;
    if (isatty(STDIN_FILENO)) {
        ssize_t n = mox_getpass("Passphrase: ", buf, sizeof(buf));
        if (n > 0)
            out.assign(buf, (size_t)n);
        // The second prompt guards a newly made key: a slip in typing would otherwise seal it
        // under text that nobody knows.
        if (twice && !out.empty()) {
            char again[1024];
            n = mox_getpass("Passphrase again: ", again, sizeof(again));
            // n is tested before it is cast, since a negative n turned into a size_t would be an
            // enormous length.
            if (n < 0 || out != std::string(again, (size_t)n)) {
                fprintf(stderr, "The passphrases differ.\n");
                out.clear();
            }
            memwipe(again, 0, sizeof(again));
        }
    } else if (fgets(buf, sizeof(buf), stdin)) {
        out = buf;
        // Strips LF and CRLF endings alike, so "secret\r\n" gives "secret". Spaces are kept, and a
        // blank line ends up empty, which counts as failure.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
    }
    // The buffer held the passphrase too. memwipe is used because a plain memset just before the
    // buffer goes out of scope may be optimised away.
    memwipe(buf, 0, sizeof(buf));
    if (out.empty())
        fprintf(stderr, "No passphrase given.\n");
    return out;
}

/* Frees a passphrase's text after overwriting it. */
void wipe(std::string &s)
{
    // Overwrites size() bytes, so this has to come before clear(), which would leave a length of
    // zero.
    if (!s.empty())
        memwipe(&s[0], 0, s.size());
    s.clear();
}

// Returns 0 once both output files are written, otherwise 1. Until the passphrase is wiped, each
// early return after reading one must wipe it itself; after that a single exit path frees
// everything.
int run(const tool_options &o)
{
    std::string passphrase;
    if (o.passphrase_stdin) {
        passphrase = read_passphrase(o.create_identity);
        // Going on with an empty passphrase would write a new identity key as plain PEM although
        // sealing was asked for.
        if (passphrase.empty())
            return 1;
    }
    // Points into passphrase's own buffer, so it must not be used after wipe. Null stands for no
    // passphrase.
    const char *pass = passphrase.empty() ? nullptr : passphrase.c_str();

    crypto_pk_t *identity = nullptr;
    if (o.create_identity) {
        // Any answer but FN_NOENT refuses, because authkeys_write_identity would replace the file
        // and the old key would be lost.
        if (file_status(o.identity_file.c_str()) != FN_NOENT) {
            fprintf(stderr, "%s exists already; not replacing an identity key.\n",
                    o.identity_file.c_str());
            wipe(passphrase);
            return 1;
        }
        identity = crypto_pk_new();
        // The identity file stays on disk if a later step fails. The next run must then leave out
        // --create-identity-key, or the existence check refuses it.
        if (crypto_pk_generate_key_with_bits(identity, o.identity_bits) < 0 ||
            authkeys_write_identity(o.identity_file.c_str(), identity, pass) < 0) {
            fprintf(stderr, "Couldn't make or write the identity key.\n");
            crypto_pk_free(identity);
            wipe(passphrase);
            return 1;
        }
    } else {
        int needs_passphrase = 0;
        identity = authkeys_read_identity(o.identity_file.c_str(), pass, &needs_passphrase);
        if (!identity) {
            fprintf(stderr,
                    needs_passphrase ? "%s is sealed: give --passphrase-stdin.\n"
                                     : "Couldn't read the identity key from %s.\n",
                    o.identity_file.c_str());
            wipe(passphrase);
            return 1;
        }
    }
    wipe(passphrase);

    crypto_pk_t *signing = crypto_pk_new();
    const time_t now = time(nullptr);
    const time_t expires = authkeys_add_months(now, o.lifetime_months);
    char *cert = nullptr;
    int rv = 1;
    // The chain stops at the first failure, so an expiry of -1 never reaches the certificate, and
    // cert is still null when the key or the expiry fails.
    if (crypto_pk_generate_key_with_bits(signing, AUTHKEYS_SIGNING_BITS) < 0 || expires < 0 ||
        !(cert = authkeys_make_certificate(identity, signing, now, expires,
                                           o.address.empty() ? nullptr : o.address.c_str()))) {
        fprintf(stderr, "Couldn't make the signing key or the certificate.\n");
    } else {
        /* The signing key first: a certificate must never name a key that was not saved. */
        if (crypto_pk_write_private_key_to_filename(signing, o.signing_file.c_str()) < 0 ||
            write_str_to_file(o.cert_file.c_str(), cert, 0) < 0) {
            fprintf(stderr, "Couldn't write %s or %s.\n", o.signing_file.c_str(),
                    o.cert_file.c_str());
        } else {
            char fp[FINGERPRINT_LEN + 1];
            char until[ISO_TIME_LEN + 1];
            format_iso_time(until, expires);
            // Both files are saved by now, so a failing fingerprint costs the printed line but not
            // the success status.
            if (crypto_pk_get_fingerprint(identity, fp, 0) == 0)
                printf("Authority identity %s; certificate expires %s UTC.\n", fp, until);
            rv = 0;
        }
    }
    mox_free(cert);
    crypto_pk_free(signing);
    crypto_pk_free(identity);
    return rv;
}

} // namespace

int main(int argc, char **argv)
{
    tool_options o;
    const int r = parse_args(argc, argv, o);
    if (r == 1)
        return 0;
    if (r)
        return r;
    init_logging(1);
    log_severity_list_t sev;
    // Warnings and errors go to standard error, which lets the reasons logged by the key and
    // certificate functions reach the user beside run's own messages.
    set_log_severity_config(LOG_WARN, LOG_ERR, &sev);
    add_stream_log(&sev, "<stderr>", STDERR_FILENO);
    if (crypto_global_init(0, nullptr, nullptr) < 0) {
        fprintf(stderr, "Couldn't set up the cryptography library.\n");
        return 1;
    }
    const int rv = run(o);
    (void)crypto_global_cleanup();
    return rv;
}
