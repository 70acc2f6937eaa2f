#include "or/nodelist/authcert.h"

#include <cstring>
#include <strings.h>

#include "common/binascii.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/mox_cert.h"
#include "or/directory/directory.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/routerlist.h"
#include "or/relay/router.h"

/* The certificates of one authority identity. */
struct cert_list_t {
    download_status_t dl_status_by_id; /* fetches of the newest certificate by identity */
    smartlist_t *certs;                /* owned authority_cert_t, in no fixed order */
};

/* Identity digest -> cert_list_t. */
static digestmap_t *trusted_dir_certs = nullptr;
/* The set of certificates changed in a way "cached-certs" must learn. */
static int trusted_dir_servers_certs_changed = 0;

/* A superseded certificate is kept this long after its successor was published. */
constexpr time_t OLD_CERT_LIFETIME = 48 * 60 * 60;

static cert_list_t *get_cert_list(const char *id_digest)
{
    if (!trusted_dir_certs)
        trusted_dir_certs = digestmap_new();
    cert_list_t *cl = digestmap_get_as<cert_list_t>(trusted_dir_certs, id_digest);
    if (!cl) {
        cl = static_cast<cert_list_t *>(mox_malloc_zero(sizeof(cert_list_t)));
        cl->dl_status_by_id.schedule = DL_SCHED_CONSENSUS;
        cl->dl_status_by_id.want_authority = DL_WANT_ANY_DIRSERVER;
        cl->dl_status_by_id.increment_on = DL_SCHED_INCREMENT_FAILURE;
        cl->certs = smartlist_new();
        digestmap_set(trusted_dir_certs, id_digest, cl);
    }
    return cl;
}

static void cert_list_free_(void *arg)
{
    auto *cl = static_cast<cert_list_t *>(arg);
    if (!cl)
        return;
    SMARTLIST_FOREACH(cl->certs, authority_cert_t *, c, authority_cert_free(c));
    smartlist_free(cl->certs);
    mox_free(cl);
}

int trusted_dirs_load_certs_from_string(const char *contents, int source, int flush)
{
    const int from_store = source == CERT_SOURCE_STORE;
    const char *label = from_store ? "cached" : "downloaded";
    int failure_code = 0;
    for (const char *s = eat_whitespace(contents); *s; s = eat_whitespace(s)) {
        const char *eos = nullptr;
        authority_cert_t *cert = authority_cert_parse_from_string(s, &eos);
        if (!cert) {
            failure_code = -1;
            break;
        }
        s = eos;
        dir_server_t *ds = trusteddirserver_get_by_v3_auth_digest(cert->cache_info.identity_digest);
        log_debug(LD_DIR, "Parsed certificate for %s", ds ? ds->nickname : "unknown authority");

        cert_list_t *cl = get_cert_list(cert->cache_info.identity_digest);
        bool found = false;
        for (const authority_cert_t *c : smartlist_items<const authority_cert_t>(cl->certs)) {
            if (fast_memeq(c->cache_info.signed_descriptor_digest,
                           cert->cache_info.signed_descriptor_digest, DIGEST_LEN)) {
                found = true;
                break;
            }
        }
        if (found) {
            log_info(LD_DIR, "Skipping %s certificate for %s that we already have.", label,
                     ds ? ds->nickname : "an old or new authority");
            if (!from_store) {
                log_fn(authdir_mode(get_options()) ? LOG_WARN : LOG_INFO, LD_DIR,
                       "Got a certificate for %s, but we already have it. Maybe they haven't "
                       "updated it. Waiting for a while.",
                       ds ? ds->nickname : "an old or new authority");
                if (source == CERT_SOURCE_BY_ID)
                    authority_cert_dl_failed(cert->cache_info.identity_digest, nullptr, 404);
                else if (source == CERT_SOURCE_BY_ID_AND_SK)
                    authority_cert_dl_failed(cert->cache_info.identity_digest,
                                             cert->signing_key_digest, 404);
            }
            authority_cert_free(cert);
            continue;
        }

        char sk_hex[HEX_DIGEST_LEN + 1];
        base16_encode(sk_hex, sizeof(sk_hex), cert->signing_key_digest, DIGEST_LEN);
        if (ds) {
            log_info(LD_DIR, "Adding %s certificate for directory authority %s with signing key %s",
                     label, ds->nickname, sk_hex);
        } else {
            const int keep = directory_caches_unknown_auth_certs(get_options());
            log_info(LD_DIR,
                     "%s %s certificate for unrecognized directory authority with signing "
                     "key %s",
                     keep ? "Adding" : "Not adding", label, sk_hex);
            if (!keep) {
                authority_cert_free(cert);
                continue;
            }
        }
        smartlist_add(cl->certs, cert);
        if (ds && cert->cache_info.published_on > ds->addr_current_at) {
            if (cert->addr && cert->dir_port &&
                (ds->addr != cert->addr || ds->dir_port != cert->dir_port)) {
                char *a = mox_dup_ip(cert->addr);
                log_notice(LD_DIR,
                           "Updating address for directory authority %s from %s:%d to "
                           "%s:%d based on certificate.",
                           ds->nickname, ds->address, (int)ds->dir_port, a, (int)cert->dir_port);
                mox_free(ds->address);
                ds->address = a;
                ds->addr = cert->addr;
                ds->dir_port = cert->dir_port;
            }
            ds->addr_current_at = cert->cache_info.published_on;
        }
        if (!from_store)
            trusted_dir_servers_certs_changed = 1;
    }
    if (flush)
        trusted_dirs_flush_certs_to_disk();
    (void)networkstatus_note_certs_arrived();
    return failure_code;
}

int trusted_dirs_reload_certs(void)
{
    char *filename = options_get_datadir_fname(get_options(), "cached-certs");
    char *contents = read_file_to_str(filename, RFTS_IGNORE_MISSING, nullptr);
    mox_free(filename);
    if (!contents)
        return 0;
    const int r = trusted_dirs_load_certs_from_string(contents, CERT_SOURCE_STORE, 1);
    mox_free(contents);
    return r;
}

void trusted_dirs_flush_certs_to_disk(void)
{
    if (!trusted_dir_servers_certs_changed || !trusted_dir_certs)
        return;
    smartlist_t *chunks = smartlist_new();
    DIGESTMAP_FOREACH(trusted_dir_certs, key, cert_list_t *, cl)
    {
        (void)key;
        for (const authority_cert_t *c : smartlist_items<const authority_cert_t>(cl->certs)) {
            auto *chunk = static_cast<sized_chunk_t *>(mox_malloc(sizeof(sized_chunk_t)));
            chunk->bytes = c->cache_info.signed_descriptor_body;
            chunk->len = c->cache_info.signed_descriptor_len;
            smartlist_add(chunks, chunk);
        }
    }
    DIGESTMAP_FOREACH_END;
    char *filename = options_get_datadir_fname(get_options(), "cached-certs");
    /* The flag stays set on failure, so that the next flush tries again. */
    if (write_chunks_to_file(filename, chunks, 0, 0) < 0)
        log_warn(LD_FS, "Error writing certificates to disk.");
    else
        trusted_dir_servers_certs_changed = 0;
    mox_free(filename);
    SMARTLIST_FOREACH(chunks, sized_chunk_t *, c, mox_free(c));
    smartlist_free(chunks);
}

authority_cert_t *authority_cert_get_by_digests(const char *id_digest, const char *sk_digest)
{
    mox_assert(id_digest);
    mox_assert(sk_digest);
    if (!trusted_dir_certs)
        return nullptr;
    const cert_list_t *cl = digestmap_get_as<cert_list_t>(trusted_dir_certs, id_digest);
    if (!cl)
        return nullptr;
    for (authority_cert_t *c : smartlist_items<authority_cert_t>(cl->certs)) {
        if (fast_memeq(c->signing_key_digest, sk_digest, DIGEST_LEN))
            return c;
    }
    return nullptr;
}

authority_cert_t *authority_cert_get_newest_by_id(const char *id_digest)
{
    if (!trusted_dir_certs)
        return nullptr;
    const cert_list_t *cl = digestmap_get_as<cert_list_t>(trusted_dir_certs, id_digest);
    if (!cl)
        return nullptr;
    authority_cert_t *best = nullptr;
    for (authority_cert_t *c : smartlist_items<authority_cert_t>(cl->certs)) {
        if (!best || c->cache_info.published_on > best->cache_info.published_on)
            best = c;
    }
    return best;
}

/* interim: this authority's own and legacy certificates are not consulted (the relay keys do
 * not load them yet). */
authority_cert_t *authority_cert_get_by_sk_digest(const char *sk_digest)
{
    if (!trusted_dir_certs)
        return nullptr;
    DIGESTMAP_FOREACH(trusted_dir_certs, key, cert_list_t *, cl)
    {
        (void)key;
        for (authority_cert_t *c : smartlist_items<authority_cert_t>(cl->certs)) {
            if (fast_memeq(c->signing_key_digest, sk_digest, DIGEST_LEN))
                return c;
        }
    }
    DIGESTMAP_FOREACH_END;
    return nullptr;
}

void authority_cert_get_all(smartlist_t *certs_out)
{
    if (!trusted_dir_certs)
        return;
    DIGESTMAP_FOREACH(trusted_dir_certs, key, cert_list_t *, cl)
    {
        (void)key;
        smartlist_add_all(certs_out, cl->certs);
    }
    DIGESTMAP_FOREACH_END;
}

/* interim: the per-signing-key retry state and the fetch schedules come with certificate
 * downloads; only the failures of fetches by identity are counted. */
void authority_cert_dl_failed(const char *id_digest, const char *sk_digest, int status)
{
    (void)status;
    if (!trusted_dir_certs || sk_digest)
        return;
    cert_list_t *cl = digestmap_get_as<cert_list_t>(trusted_dir_certs, id_digest);
    if (cl && cl->dl_status_by_id.n_download_failures < IMPOSSIBLE_TO_DOWNLOAD - 1)
        ++cl->dl_status_by_id.n_download_failures;
}

int authority_cert_dl_looks_uncertain(const char *id_digest)
{
    if (!trusted_dir_certs)
        return 0;
    const cert_list_t *cl = digestmap_get_as<cert_list_t>(trusted_dir_certs, id_digest);
    return cl && cl->dl_status_by_id.n_download_failures > 1;
}

/* Signing keys that must never be trusted again, as hex digests. Ours have never leaked. */
static const char *const BAD_SIGNING_KEYS[] = {
    nullptr,
};

int authority_cert_is_blacklisted(const authority_cert_t *cert)
{
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), cert->signing_key_digest, DIGEST_LEN);
    for (const char *const *k = BAD_SIGNING_KEYS; *k; ++k) {
        if (!strcasecmp(hex, *k))
            return 1;
    }
    return 0;
}

/* interim: certificate requests are not made yet (the directory client cannot fetch); the
 * consensus waits for certificates that arrive by other roads. */
void authority_certs_fetch_missing(networkstatus_t *status, time_t now)
{
    (void)status;
    (void)now;
}

static int compare_certs_by_pubdate(const void **a, const void **b)
{
    const auto *c1 = static_cast<const authority_cert_t *>(*a);
    const auto *c2 = static_cast<const authority_cert_t *>(*b);
    if (c1->cache_info.published_on < c2->cache_info.published_on)
        return -1;
    if (c1->cache_info.published_on > c2->cache_info.published_on)
        return 1;
    return 0;
}

void authority_cert_expire_old(time_t now)
{
    if (!trusted_dir_certs)
        return;
    DIGESTMAP_FOREACH(trusted_dir_certs, key, cert_list_t *, cl)
    {
        (void)key;
        smartlist_sort(cl->certs, compare_certs_by_pubdate);
        for (int i = 0; i < smartlist_len(cl->certs) - 1; ++i) {
            auto *cert = smartlist_get_as<authority_cert_t>(cl->certs, i);
            const auto *next = smartlist_get_as<const authority_cert_t>(cl->certs, i + 1);
            if (next->cache_info.published_on > now)
                break;
            if (now > cert->expires + OLD_CERT_LIFETIME ||
                now > next->cache_info.published_on + OLD_CERT_LIFETIME) {
                smartlist_del_keeporder(cl->certs, i--);
                authority_cert_free(cert);
                trusted_dir_servers_certs_changed = 1;
            }
        }
    }
    DIGESTMAP_FOREACH_END;
    trusted_dirs_flush_certs_to_disk();
}

void authority_cert_free_(authority_cert_t *cert)
{
    if (!cert)
        return;
    mox_free(cert->cache_info.signed_descriptor_body);
    mox_cert_free(cert->cache_info.signing_key_cert);
    crypto_pk_free(cert->signing_key);
    crypto_pk_free(cert->identity_key);
    mox_free(cert);
}

void authority_certs_free_all(void)
{
    digestmap_free(trusted_dir_certs, cert_list_free_);
    trusted_dir_servers_certs_changed = 0;
}
