/*
 * Prepares the on-disk identity of each onion service that has no key in memory yet: its
 * directory, private key, hostname file and, with client authorization, the per-client secrets.
 * Control runs strictly forward in rend_service_load_keys, because the hostname is derived from
 * the key and the client step rewrites the hostname file. Client secrets found in client_keys are
 * read into a map, copied into the configured clients and written back, so that they survive a
 * restart. The path helper is shared with the function that lists the service files for callers
 * outside.
 */
#include "or/rend/rendservice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/identity/router_keys.h"
#include "or/rend/rendparse.h"

namespace
{

/* Longest full path of a service file, with its NUL. */
constexpr size_t REND_SERVICE_PATH_MAX = 512;
/* Longest client_keys entry. */
constexpr size_t REND_CLIENT_ENTRY_MAX = 1500;
/* Base64 of the 16-byte cookie, padded: what client_keys stores. */
constexpr size_t REND_DESC_COOKIE_PADDED_BASE64 = 24;

/* dir"/"name into *out (caller frees). 0, or -1 when the path would be too long. */
int service_file_path(const char *dir, const char *name, char **out)
{
    *out = nullptr;
    // The two added ones are the slash and the NUL. With "private_key" (11 characters) a directory
    // of 499 characters just fits, 499 + 1 + 11 + 1 = 512, and one of 500 is refused. On refusal
    // *out stays null, so the caller has nothing to free.
    if (strlen(dir) + 1 + strlen(name) + 1 > REND_SERVICE_PATH_MAX)
        return -1;
    mox_asprintf(out, "%s/%s", dir, name);
    return 0;
}

/* The key file, when it exists, must be ours and private: anyone else who can read it can be
 * the service. A mode that lets others in is corrected, as for the directory. 0 or -1. */
int check_private_key_file(const char *fname)
{
    struct stat st;
    if (stat(fname, &st) < 0) {
        // A missing file is no error: the load that follows the check makes a new key.
        if (errno == ENOENT)
            return 0;
        log_warn(LD_FS, "Could not examine %s: %s", fname, strerror(errno));
        return -1;
    }
    const uid_t me = geteuid();
    if (st.st_uid != me) {
        log_warn(LD_FS, "%s is not owned by this user (uid %u) but by uid %u.", fname, (unsigned)me,
                 (unsigned)st.st_uid);
        return -1;
    }
    const mode_t cur = st.st_mode & 07777;
    // Any group or other bit triggers the correction, which keeps the owner's bits alone: 0640 &
    // 0700 gives 0600. A mode of 0600 passes untouched.
    if (cur & 077) {
        log_notice(LD_FS, "Changing the mode of file %s from %03o to %03o.", fname, (unsigned)cur,
                   (unsigned)(cur & 0700));
        if (chmod(fname, cur & 0700) < 0) {
            log_warn(LD_FS, "Could not change the mode of file %s: %s", fname, strerror(errno));
            return -1;
        }
    }
    return 0;
}

/* Loads the service's key from its directory, or makes and stores one. 0 or -1. */
int load_service_private_key(rend_service_t *s)
{
    char *fname = nullptr;
    if (service_file_path(s->directory, "private_key", &fname) < 0) {
        log_warn(LD_CONFIG, "Directory name too long to store key file: \"%s\".", s->directory);
        return -1;
    }
    // Runs before the key is read, so a key file with the wrong owner, or whose mode cannot be
    // corrected, is never loaded.
    if (check_private_key_file(fname) < 0) {
        mox_free(fname);
        return -1;
    }
    s->private_key = init_key_from_file(fname, 1, LOG_ERR, 0);
    if (!s->private_key) {
        /* The file stays as it is: it may be the only copy of the service's identity. */
        log_err(LD_REND,
                "Could not load the onion-service key from \"%s\"; the file is left "
                "as it was. Repair or remove it to go on.",
                fname);
        mox_free(fname);
        return -1;
    }
    mox_free(fname);
    // The service id and digest must exist before write_single_hostname, which prints the id.
    return rend_service_derive_key_digests(s);
}

// Writes the one-line hostname file from s->service_id, so the key digests must have been derived
// first. For a service with client authorization this is an interim content: write_client_files
// replaces it with one line per client.
int write_single_hostname(const rend_service_t *s)
{
    char *fname = nullptr;
    if (service_file_path(s->directory, "hostname", &fname) < 0) {
        log_warn(LD_CONFIG, "Directory name too long to store hostname file: \"%s\".",
                 s->directory);
        return -1;
    }
    // ".onion", the newline and the NUL take 8 of the 16 extra bytes, so the id is never cut.
    char buf[REND_SERVICE_ID_LEN_BASE32 + 16];
    mox_snprintf(buf, sizeof(buf), "%s.onion\n", s->service_id);
    const int mode = s->dir_group_readable ? OPEN_MODE_GROUP_READ : OPEN_MODE_PRIVATE;
    const int r = write_bytes_to_file_mode(fname, buf, strlen(buf), 0, mode);
    memwipe(buf, 0, sizeof(buf));
    mox_free(fname);
    if (r < 0) {
        log_warn(LD_CONFIG, "Could not write onion address to hostname file.");
        return -1;
    }
    return 0;
}

/* Gives client its stored cookie and key, or fresh ones. 0 or -1 after a warning. */
int settle_client_secrets(const rend_service_t *s, rend_authorized_client_t *client,
                          const strmap_t *stored)
{
    auto *old =
        static_cast<const rend_authorized_client_t *>(strmap_get(stored, client->client_name));
    if (old) {
        // The stored cookie wins over whatever the client holds, since it is the one the client's
        // user has already configured; a new one would lock that user out.
        memcpy(client->descriptor_cookie, old->descriptor_cookie, REND_DESC_COOKIE_LEN);
        // Duplicated because the stored entry is freed with the map in handle_client_keys, while
        // the client keeps its key. The copy is made whatever the authorization type, so a stored
        // key is written back even when the service does not use stealth now.
        if (old->client_key && !client->client_key)
            client->client_key = crypto_pk_dup_key(old->client_key);
    } else {
        crypto_rand(client->descriptor_cookie, REND_DESC_COOKIE_LEN);
    }
    // Keys are generated for stealth alone, and only when neither the configuration nor the stored
    // entry supplied one.
    if (s->auth_type != REND_STEALTH_AUTH || client->client_key)
        return 0;
    crypto_pk_t *key = crypto_pk_new();
    if (!key) {
        log_warn(LD_BUG, "Error constructing client key");
        return -1;
    }
    if (crypto_pk_generate_key_with_bits(key, 1024) < 0) {
        log_warn(LD_BUG, "Error generating client key");
        crypto_pk_free(key);
        return -1;
    }
    if (crypto_pk_check_key(key) <= 0) {
        log_warn(LD_BUG, "Generated client key seems invalid");
        crypto_pk_free(key);
        return -1;
    }
    // Ownership passes to the client only after the key has passed its check; the failure paths
    // above free it themselves.
    client->client_key = key;
    return 0;
}

/* Writes the client's client_keys entry to cfile. 0 or -1 after a warning. */
int write_client_entry(FILE *cfile, const rend_authorized_client_t *client)
{
    char cookie64[REND_DESC_COOKIE_PADDED_BASE64 + 1];
    char *key_pem = nullptr;
    size_t key_len = 0;
    char entry[REND_CLIENT_ENTRY_MAX];
    int r = -1;
    if (base64_encode(cookie64, sizeof(cookie64), client->descriptor_cookie, REND_DESC_COOKIE_LEN,
                      0) < 0) {
        log_warn(LD_BUG, "Could not base64-encode descriptor cookie.");
        goto done;
    }
    if (client->client_key &&
        crypto_pk_write_private_key_to_string(client->client_key, &key_pem, &key_len) < 0) {
        log_warn(LD_BUG, "Internal error: crypto_pk_write_private_key_to_string() failed.");
        goto done;
    }
    {
        // The enclosing braces keep n out of scope at the label: C++ does not let the earlier
        // gotos jump past its initialization.
        const int n = snprintf(entry, sizeof(entry), "client-name %s\ndescriptor-cookie %s\n%s%s",
                               client->client_name, cookie64, key_pem ? "client-key\n" : "",
                               key_pem ? key_pem : "");
        // snprintf returns the length it wanted, so a result of 1500 or more means the entry was
        // cut. Failing here keeps a truncated key out of client_keys, which the next start would
        // have to parse.
        if (n < 0 || (size_t)n >= sizeof(entry)) {
            log_warn(LD_BUG, "Could not write client entry.");
            goto done;
        }
    }
    if (fputs(entry, cfile) < 0) {
        log_warn(LD_FS, "Could not append client entry to file: %s", strerror(errno));
        goto done;
    }
    r = 0;
done:
    if (key_pem) {
        // The PEM text, the encoded cookie and the assembled entry all hold secrets, so each is
        // wiped on success and failure alike.
        memwipe(key_pem, 0, key_len);
        mox_free(key_pem);
    }
    memwipe(cookie64, 0, sizeof(cookie64));
    memwipe(entry, 0, sizeof(entry));
    return r;
}

/* Writes the client's hostname line to hfile. 0 or -1 after a warning. */
int write_client_host_line(FILE *hfile, const rend_service_t *s,
                           const rend_authorized_client_t *client)
{
    char onion[REND_SERVICE_ID_LEN_BASE32 + 1];
    if (s->auth_type == REND_STEALTH_AUTH) {
        // With stealth each client sees its own address, derived from its own key. The key is
        // present because settle_client_secrets ran first for this client.
        if (rend_get_service_id(client->client_key, onion) < 0) {
            log_warn(LD_BUG, "Internal error: couldn't encode service ID.");
            return -1;
        }
    } else {
        strlcpy(onion, s->service_id, sizeof(onion));
    }
    /* The authorization type rides in the high bits of a seventeenth byte, so that the 22
     * characters a client configures carry it. */
    char extended[REND_DESC_COOKIE_LEN + 1];
    char cookie64[REND_DESC_COOKIE_PADDED_BASE64 + 1];
    memcpy(extended, client->descriptor_cookie, REND_DESC_COOKIE_LEN);
    // An auth_type of 2 gives (2 - 1) << 4 = 0x10, so the value sits in the upper four bits of the
    // byte.
    extended[REND_DESC_COOKIE_LEN] = (char)(((int)s->auth_type - 1) << 4);
    int r = -1;
    if (base64_encode(cookie64, sizeof(cookie64), extended, sizeof(extended), 0) < 0) {
        log_warn(LD_BUG, "Could not base64-encode descriptor cookie.");
    } else {
        // Seventeen bytes encode to 24 characters with padding. The first 22 carry 22 * 6 = 132
        // bits, which is the 128 of the cookie plus the four high bits of the last byte; the cut
        // drops only zero bits and the padding.
        cookie64[REND_DESC_COOKIE_LEN_BASE64] = '\0';
        if (fprintf(hfile, "%s.onion %s # client: %s\n", onion, cookie64, client->client_name) < 0)
            log_warn(LD_FS, "Could not append host entry to file: %s", strerror(errno));
        else
            r = 0;
    }
    memwipe(extended, 0, sizeof(extended));
    memwipe(cookie64, 0, sizeof(cookie64));
    return r;
}

/* The client entries of an existing client_keys file into stored. 0 or -1 after a warning. */
int read_stored_clients(const char *cfname, strmap_t *stored)
{
    // Without a regular file the map stays empty, and settle_client_secrets then draws a fresh
    // cookie for each client.
    if (file_status(cfname) != FN_FILE)
        return 0;
    char *text = read_file_to_str(cfname, 0, nullptr);
    int r = text ? rend_parse_client_keys(stored, text) : -1;
    if (r < 0)
        log_warn(LD_REND, "Previously stored client_keys file could not be parsed.");
    else
        log_info(LD_REND, "Parsed %d previously stored client entries.", strmap_size(stored));
    // Reduces any non-negative parser result to 0, because handle_client_keys compares with 0
    // before it goes on.
    r = r < 0 ? -1 : 0;
    if (text) {
        memwipe(text, 0, strlen(text));
        mox_free(text);
    }
    return r;
}

/* Rewrites client_keys and hostname for every client of s; on failure both files stay as they
 * were. 0 or -1 after a warning. */
int write_client_files(rend_service_t *s, const char *cfname, const char *hfname,
                       const strmap_t *stored)
{
    open_file_t *cdata = nullptr, *hdata = nullptr;
    FILE *cfile = start_writing_to_stdio_file(cfname, O_WRONLY | O_CREAT | O_TRUNC | O_TEXT,
                                              OPEN_MODE_PRIVATE, &cdata);
    if (!cfile) {
        log_warn(LD_CONFIG, "Could not open client_keys file %s", escaped(cfname));
        return -1;
    }
    // The hostname file follows dir_group_readable, while client_keys above is private in either
    // case because it holds the clients' private keys.
    const int hmode = s->dir_group_readable ? OPEN_MODE_GROUP_READ : OPEN_MODE_PRIVATE;
    FILE *hfile =
        start_writing_to_stdio_file(hfname, O_WRONLY | O_CREAT | O_TRUNC | O_TEXT, hmode, &hdata);
    if (!hfile) {
        log_warn(LD_CONFIG, "Could not open hostname file %s", escaped(hfname));
        (void)abort_writing_to_file(cdata);
        return -1;
    }
    int r = 0;
    SMARTLIST_FOREACH_BEGIN(s->clients, rend_authorized_client_t *, client)
    {
        // The order matters: the secrets must be settled before either writer uses them, and the
        // short circuit stops at the first failure.
        if (settle_client_secrets(s, client, stored) < 0 || write_client_entry(cfile, client) < 0 ||
            write_client_host_line(hfile, s, client) < 0) {
            r = -1;
            break;
        }
    }
    SMARTLIST_FOREACH_END(client);
    if (r < 0) {
        (void)abort_writing_to_file(cdata);
        (void)abort_writing_to_file(hdata);
        return -1;
    }
    // Both calls are made before either result is looked at, so a failure of the first does not
    // leave the second file's handle open.
    const int rc = finish_writing_to_file(cdata);
    const int rh = finish_writing_to_file(hdata);
    return rc < 0 || rh < 0 ? -1 : 0;
}

// Reads the stored client entries, then rewrites both files from them and the configured clients.
// The map has to outlive the write, since settle_client_secrets copies out of it, and it is freed
// with its entries afterwards.
int handle_client_keys(rend_service_t *s)
{
    char *cfname = nullptr, *hfname = nullptr;
    if (service_file_path(s->directory, "client_keys", &cfname) < 0) {
        log_warn(LD_CONFIG, "Directory name too long to store client keys file: \"%s\".",
                 s->directory);
        return -1;
    }
    if (service_file_path(s->directory, "hostname", &hfname) < 0) {
        mox_free(cfname);
        return -1; /* cannot happen: the single-line hostname was written already */
    }
    strmap_t *stored = strmap_new();
    int r = read_stored_clients(cfname, stored);
    // An unreadable or unparsable client_keys ends the load here. Going on with a partial map
    // would overwrite the file and replace existing clients' cookies with fresh ones.
    if (r == 0)
        r = write_client_files(s, cfname, hfname, stored);
    strmap_free(stored, rend_authorized_client_strmap_item_free);
    mox_free(cfname);
    mox_free(hfname);
    return r;
}

} // namespace

// Loads keys for the listed services that lack one, and stops at the first failure with -1;
// services handled before it keep what they loaded. No list at all counts as success.
int rend_service_load_all_keys(void)
{
    smartlist_t *list = rend_service_list_get();
    if (!list)
        return 0;
    SMARTLIST_FOREACH_BEGIN(list, rend_service_t *, s)
    {
        // A key in memory marks the service as done, so repeated calls touch new services only. A
        // service without a directory must already have its key here, as rend_service_load_keys
        // returns -1 for it.
        if (s->private_key)
            continue;
        log_info(LD_REND, "Loading hidden-service keys from \"%s\"", s->directory);
        if (rend_service_load_keys(s) < 0)
            return -1;
    }
    SMARTLIST_FOREACH_END(s);
    return 0;
}

// Runs the steps in their required order: directory, key, hostname, then clients if the service
// uses authorization. Each step relies on the one before, so the first failure ends the load with
// -1.
int rend_service_load_keys(rend_service_t *s)
{
    if (!s->directory)
        return -1;
    cpd_check_t cpd = CPD_CREATE;
    if (s->dir_group_readable)
        cpd |= CPD_GROUP_READ;
    if (check_private_dir(s->directory, cpd) < 0)
        return -1;
    if (load_service_private_key(s) < 0 || write_single_hostname(s) < 0)
        return -1;
    if (s->auth_type == REND_NO_AUTH)
        return 0;
    return handle_client_keys(s);
}

// Fills service_id, the text form used in hostnames and logs, and pk_digest, the raw form that
// look-ups by digest use. Needs s->private_key to be set; after -1 the two fields must not be
// relied on.
int rend_service_derive_key_digests(rend_service_t *s)
{
    if (rend_get_service_id(s->private_key, s->service_id) < 0) {
        log_warn(LD_BUG, "Internal error: couldn't encode service ID.");
        return -1;
    }
    if (crypto_pk_get_digest(s->private_key, s->pk_digest) < 0) {
        log_warn(LD_BUG, "Couldn't compute hash of public key.");
        return -1;
    }
    return 0;
}

// Appends each directory-based service's three file paths to open_lst and its directory to
// stat_lst. The strings are allocated here and belong to the lists' owner. The files need not
// exist, and a path that is too long is left out without a message.
void rend_services_add_filenames_to_lists(smartlist_t *open_lst, smartlist_t *stat_lst)
{
    smartlist_t *list = rend_service_list_get();
    if (!list)
        return;
    static const char *const names[] = {"private_key", "hostname", "client_keys"};
    SMARTLIST_FOREACH_BEGIN(list, const rend_service_t *, s)
    {
        if (!s->directory)
            continue;
        for (const char *name : names) {
            char *path = nullptr;
            if (service_file_path(s->directory, name, &path) == 0)
                smartlist_add(open_lst, path);
        }
        smartlist_add(stat_lst, mox_strdup(s->directory));
    }
    SMARTLIST_FOREACH_END(s);
}
