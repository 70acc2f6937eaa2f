/*
 * Keeps directory authority certificates in memory, grouped by authority identity, with the retry
 * state of the fetches for them. Certificates enter through trusted_dirs_load_certs_from_string,
 * from the "cached-certs" file or from a download, and the lookups return borrowed pointers.
 * authority_certs_fetch_missing compares the store with the known authorities and the signatures
 * of a consensus and asks for what is lacking; authority_cert_dl_failed counts failures in the
 * retry state. Downloaded additions and expiry set one shared flag, without which a flush leaves
 * the file alone.
 */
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
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/dir_roles.h"
#include "or/config/roles.h"
#include "or/directory/dir_purpose_st.h"
#include "or/nodelist/download_status.h"
#include "or/mox_cert.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/desc_download.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/dir_resource.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist_hooks.h"
#include "or/nodelist/routerlist.h"
#include "or/identity/router_keys.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/download_status_st.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/networkstatus_st.h"

/* The certificates of one authority identity. */
struct cert_list_t {
    /* Signing-key digest -> owned download_status_t: fetches by (identity, signing key). */
    digestmap_t *dl_status_map;
    // Separate from the map because a request by identity names no signing key. It is embedded, so
    // it needs no allocation or release of its own.
    download_status_t dl_status_by_id; /* fetches of the newest certificate by identity */
    // authority_cert_expire_old sorts this list in place, but new certificates are appended, so a
    // lookup cannot rely on the order and scans.
    smartlist_t *certs;                /* owned authority_cert_t, in no fixed order */
};

/* Identity digest -> cert_list_t. */
static digestmap_t *trusted_dir_certs = nullptr;
/* The set of certificates changed in a way "cached-certs" must learn. */
static int trusted_dir_servers_certs_changed = 0;

/* A superseded certificate is kept this long after its successor was published. */
constexpr time_t OLD_CERT_LIFETIME = 48 * 60 * 60;

/* A fresh retry state of a certificate fetch, reset. */
static void cert_dl_status_init(download_status_t *dls)
{
    // dl_status_by_sk_in_cl passes memory that was not zeroed, so everything is cleared before the
    // settings are filled in. The reset comes last and works on a complete record.
    memset(dls, 0, sizeof(*dls));
    dls->schedule = DL_SCHED_CONSENSUS;
    dls->want_authority = DL_WANT_ANY_DIRSERVER;
    dls->increment_on = DL_SCHED_INCREMENT_FAILURE;
    download_status_reset(dls);
}

// Never returns null: an unknown identity gets an empty list, so callers must expect a list
// without certificates. The map owns the result, which callers must not free.
static cert_list_t *get_cert_list(const char *id_digest)
{
    if (!trusted_dir_certs)
        trusted_dir_certs = digestmap_new();
    cert_list_t *cl = digestmap_get_as<cert_list_t>(trusted_dir_certs, id_digest);
    if (!cl) {
        cl = static_cast<cert_list_t *>(mox_malloc_zero(sizeof(cert_list_t)));
        cl->dl_status_map = digestmap_new();
        cert_dl_status_init(&cl->dl_status_by_id);
        cl->certs = smartlist_new();
        digestmap_set(trusted_dir_certs, id_digest, cl);
    }
    return cl;
}

// Frees the certificates along with the list, so pointers that the lookups returned from it become
// invalid.
void cert_list_free_(cert_list_t *cl)
{
    if (!cl)
        return;
    SMARTLIST_FOREACH(cl->certs, authority_cert_t *, c, authority_cert_free(c));
    smartlist_free(cl->certs);
    digestmap_free(cl->dl_status_map, mox_free_);
    mox_free(cl);
}

// Gives digestmap_free a function of the exact type it calls; calling cert_list_free_ through a
// cast function pointer would be undefined behaviour.
static void cert_list_free_void(void *cl)
{
    cert_list_free_(static_cast<cert_list_t *>(cl));
}

/* The retry state of fetches of the certificate with that signing key, made when missing. */
static download_status_t *dl_status_by_sk_in_cl(cert_list_t *cl, const char *sk_digest,
                                                bool *created_out)
{
    auto *dls = digestmap_get_as<download_status_t>(cl->dl_status_map, sk_digest);
    *created_out = dls == nullptr;
    if (!dls) {
        dls = static_cast<download_status_t *>(mox_malloc(sizeof(download_status_t)));
        cert_dl_status_init(dls);
        digestmap_set(cl->dl_status_map, sk_digest, dls);
    }
    return dls;
}

void download_status_reset_by_sk_in_cl(cert_list_t *cl, const char *sk_digest)
{
    bool created;
    download_status_t *dls = dl_status_by_sk_in_cl(cl, sk_digest, &created);
    // A state made by this very call has just been reset, so only an existing one needs it.
    if (!created)
        download_status_reset(dls);
}

// The question has a side effect: it creates the retry state when there is none.
// authority_cert_dl_failed relies on that entry to count a failure of the fetch that follows.
int download_status_is_ready_by_sk_in_cl(cert_list_t *cl, const char *sk_digest, time_t now,
                                         int max_failures)
{
    bool created;
    const download_status_t *dls = dl_status_by_sk_in_cl(cl, sk_digest, &created);
    /* A signing key nobody asked for yet may be asked for now. */
    return created || download_status_is_ready(dls, now, max_failures);
}

// Handles the certificates one after another and stops at the first that does not parse. Those
// before it stay stored although the result is then -1. The flush, if asked for, and the two
// notifications at the end run in every case, even when nothing new was added.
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

        // The list is made before it is known whether the certificate will be kept, so a refused
        // one can leave an empty list behind.
        cert_list_t *cl = get_cert_list(cert->cache_info.identity_digest);
        bool found = false;
        for (const authority_cert_t *c : smartlist_items<const authority_cert_t>(cl->certs)) {
            // Compares the digest of the whole signed document, not the keys. A certificate
            // reissued for the same signing key is therefore stored as a new one.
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
                // An answer that brings nothing new is counted as a failed fetch, with status 404,
                // so that the retry state holds back the next request. The source selects the
                // state to charge: that of the identity, or that of the identity and signing key.
                // Other sources charge neither.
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
            // Without a matching authority, the certificate is kept only when this node caches
            // those of unknown authorities.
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
        // From here on the store owns cert; the lines below only read it.
        smartlist_add(cl->certs, cert);
        // Only a certificate newer than the one that last set the address may change it, whatever
        // the order of arrival. With addr_current_at at 1000, certificates published at 900, 1500
        // and 1200 arriving in that order leave the address of the one from 1500. The time
        // advances even when the address is the same or the certificate names none.
        if (ds && cert->cache_info.published_on > ds->addr_current_at) {
            if (cert->addr && cert->dir_port &&
                (ds->addr != cert->addr || ds->dir_port != cert->dir_port)) {
                char *a = mox_dup_ip(cert->addr);
                log_notice(LD_DIR,
                           "Updating address for directory authority %s from %s:%d to "
                           "%s:%d based on certificate.",
                           ds->nickname, ds->address, (int)ds->dir_port, a, (int)cert->dir_port);
                // The old string is released only after the log message has printed it. The new
                // one passes to ds, so it is not freed here.
                mox_free(ds->address);
                ds->address = a;
                ds->addr = cert->addr;
                ds->dir_port = cert->dir_port;
                // The authority's status entry carries its own copy of address and port, which
                // must change together with the fields above.
                ds->fake_status.addr = cert->addr;
                ds->fake_status.dir_port = cert->dir_port;
            }
            ds->addr_current_at = cert->cache_info.published_on;
        }
        // Certificates read from the store are already on disk, so they alone give no reason to
        // rewrite the file.
        if (!from_store)
            trusted_dir_servers_certs_changed = 1;
    }
    if (flush)
        trusted_dirs_flush_certs_to_disk();
    (void)networkstatus_note_certs_arrived();
    nodelist_dirauth_certs_arrived();
    return failure_code;
}

int trusted_dirs_reload_certs(void)
{
    char *filename = options_get_datadir_fname(get_options(), "cached-certs");
    char *contents = read_file_to_str(filename, RFTS_IGNORE_MISSING, nullptr);
    mox_free(filename);
    // No contents, as on a first start without the file, counts as success.
    if (!contents)
        return 0;
    const int r = trusted_dirs_load_certs_from_string(contents, CERT_SOURCE_STORE, 1);
    mox_free(contents);
    return r;
}

// Rewrites the whole file from the store instead of appending, so expired certificates disappear
// from it as well. Without a change since the last successful write it does nothing, which makes
// frequent calls cheap.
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
            // The chunk borrows the text held by the certificate. The store must therefore stay
            // unchanged until the write is done, and the cleanup frees the chunk records but not
            // their bytes.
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

// Expiry is not considered: a match may be out of date, and callers who care must compare expires
// themselves. The pointer stays owned by the store.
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
        // The strict comparison keeps the earlier list entry when two were published at the same
        // time. Neither expiry nor a publication time in the future excludes a certificate.
        if (!best || c->cache_info.published_on > best->cache_info.published_on)
            best = c;
    }
    return best;
}

authority_cert_t *authority_cert_get_by_sk_digest(const char *sk_digest)
{
    if (!trusted_dir_certs)
        return nullptr;
    /* Our own certificates need not be in the store: an authority signs with them all the same. */
    for (authority_cert_t *own : {get_my_v3_authority_cert(), get_my_v3_legacy_cert()}) {
        if (own && fast_memeq(own->signing_key_digest, sk_digest, DIGEST_LEN))
            return own;
    }
    // Without an identity there is no map key to look up, so every list is searched until one
    // holds the signing key.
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

// Appends to certs_out without clearing it. The pointers are borrowed, so the caller frees the
// list but not its elements.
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

void authority_cert_dl_failed(const char *id_digest, const char *sk_digest, int status)
{
    if (!trusted_dir_certs)
        return;
    cert_list_t *cl = digestmap_get_as<cert_list_t>(trusted_dir_certs, id_digest);
    if (!cl)
        return;
    download_status_t *dls;
    // With a signing key the failure belongs to that pair, without one to the fetch by identity. A
    // pair without a state was never passed through download_status_is_ready_by_sk_in_cl, which is
    // why it is logged as a bug and not counted.
    if (sk_digest) {
        dls = digestmap_get_as<download_status_t>(cl->dl_status_map, sk_digest);
        if (!dls) {
            char id_hex[HEX_DIGEST_LEN + 1], sk_hex[HEX_DIGEST_LEN + 1];
            base16_encode(id_hex, sizeof(id_hex), id_digest, DIGEST_LEN);
            base16_encode(sk_hex, sizeof(sk_hex), sk_digest, DIGEST_LEN);
            log_warn(LD_BUG,
                     "Got failure for cert fetch with (fp,sk) = (%s,%s), with status %d, but knew "
                     "nothing about the download.",
                     id_hex, sk_hex, status);
            return;
        }
    } else {
        dls = &cl->dl_status_by_id;
    }
    (void)download_status_increment_failure(dls, status, nullptr, dir_server_mode(get_options()),
                                            approx_time());
}

int authority_cert_dl_looks_uncertain(const char *id_digest)
{
    if (!trusted_dir_certs)
        return 0;
    const cert_list_t *cl = digestmap_get_as<cert_list_t>(trusted_dir_certs, id_digest);
    // One failure may be chance; the second makes the answer 1. Fetches by signing key do not
    // count, and an identity that is not in the store gives 0.
    return cl && cl->dl_status_by_id.n_download_failures > 1;
}

/* Signing keys that must never be trusted again, as hex digests. None of this network's keys
 * has leaked, so the list is empty. */
static const char *const BAD_SIGNING_KEYS[] = {
    nullptr,
};

int authority_cert_is_blacklisted(const authority_cert_t *cert)
{
    char hex[HEX_DIGEST_LEN + 1];
    // The digest is turned into hex because the list holds hex strings. The comparison ignores
    // case, so entries may be written either way, and the null entry ends the loop.
    base16_encode(hex, sizeof(hex), cert->signing_key_digest, DIGEST_LEN);
    for (const char *const *k = BAD_SIGNING_KEYS; *k; ++k) {
        if (!strcasecmp(hex, *k))
            return 1;
    }
    return 0;
}

/* The (identity, signing key) pairs that open "fp-sk/" certificate fetches ask for (owned
 * fp_pair_t). */
static smartlist_t *list_pending_fpsk_downloads(void)
{
    smartlist_t *pairs = smartlist_new();
    for (const connection_t *conn : smartlist_items<const connection_t>(get_connection_array())) {
        // A connection marked for close is no longer counted on to deliver, so its pairs may be
        // asked for again.
        if (conn->type != CONN_TYPE_DIR || conn->purpose != DIR_PURPOSE_FETCH_CERTIFICATE ||
            conn->marked_for_close)
            continue;
        const char *resource = CONST_TO_DIR_CONN(conn)->requested_resource;
        if (resource && !strcmpstart(resource, "fp-sk/"))
            (void)dir_split_resource_into_fingerprint_pairs(resource + strlen("fp-sk/"), pairs);
    }
    return pairs;
}

// Both digests must match, because the same signing key under another identity is a different
// request.
static bool pairs_contain(const smartlist_t *pairs, const char *id_digest, const char *sk_digest)
{
    for (const fp_pair_t *p : smartlist_items<const fp_pair_t>(pairs)) {
        if (fast_memeq(p->first, id_digest, DIGEST_LEN) &&
            fast_memeq(p->second, sk_digest, DIGEST_LEN))
            return true;
    }
    return false;
}

/* Asks for the items (already in resource form) as one certificate fetch under prefix, the
 * first plain and each further one after a "+". */
static void fetch_certificates(const char *prefix, const smartlist_t *items)
{
    // Without items the resource would be a bare prefix that names no certificate. Items A and B
    // under "fp/" become "fp/A+B".
    if (!smartlist_len(items))
        return;
    char *joined = smartlist_join_strings(items, "+", 0, nullptr);
    char *resource = nullptr;
    mox_asprintf(&resource, "%s%s", prefix, joined);
    nodelist_fetch(nullptr, DIR_PURPOSE_FETCH_CERTIFICATE, ROUTER_PURPOSE_GENERAL, resource,
                   PDS_RETRY_IF_NONE, DL_WANT_ANY_DIRSERVER);
    mox_free(resource);
    mox_free(joined);
}

// Works in two passes. The first asks by identity for each v3 authority without an unexpired
// certificate; the second asks by identity and signing key for the certificates needed to check
// the signatures in status. The order matters, since the second pass consults missing_ids to avoid
// asking twice. Requests already under way are collected beforehand and left out.
void authority_certs_fetch_missing(networkstatus_t *status, time_t now)
{
    const or_options_t *options = get_options();
    const int cache = directory_caches_unknown_auth_certs(options);
    if (should_delay_dir_fetches(options, nullptr))
        return;
    const int max_tries = options->TestingCertMaxDownloadTries;
    digestmap_t *pending_id = digestmap_new();
    list_pending_downloads(pending_id, nullptr, DIR_PURPOSE_FETCH_CERTIFICATE, "fp/");
    smartlist_t *pending_pairs = list_pending_fpsk_downloads();
    /* v3 identity -> non-null, for the identities asked for by identity below. */
    digestmap_t *missing_ids = digestmap_new();
    digestmap_t *seen_ids = digestmap_new();
    smartlist_t *id_items = smartlist_new();
    smartlist_t *pair_items = smartlist_new();

    for (const dir_server_t *ds : smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
        // Several servers may be listed with one v3 identity; seen_ids keeps the later ones from
        // adding the same request again.
        if (!(ds->type & V3_DIRINFO) || digestmap_get(seen_ids, ds->v3_identity_digest))
            continue;
        digestmap_set(seen_ids, ds->v3_identity_digest, (void *)1);
        cert_list_t *cl = get_cert_list(ds->v3_identity_digest);
        bool found = false;
        for (const authority_cert_t *cert : smartlist_items<const authority_cert_t>(cl->certs)) {
            if (now < cert->expires) {
                /* A usable certificate: nothing to ask for by identity or by its key. */
                download_status_reset(&cl->dl_status_by_id);
                // Earlier failures are forgotten while a usable certificate is held, so that the
                // search for its successor starts with a fresh retry state.
                download_status_reset_by_sk_in_cl(cl, cert->signing_key_digest);
                found = true;
                break;
            }
        }
        if (found || !download_status_is_ready(&cl->dl_status_by_id, now, max_tries) ||
            digestmap_get(pending_id, ds->v3_identity_digest))
            continue;
        char id_hex[HEX_DIGEST_LEN + 1];
        base16_encode(id_hex, sizeof(id_hex), ds->v3_identity_digest, DIGEST_LEN);
        log_info(LD_DIR,
                 "No current certificate known for authority %s (ID digest %s); launching "
                 "request.",
                 ds->nickname, id_hex);
        digestmap_set(missing_ids, ds->v3_identity_digest, (void *)1);
        smartlist_add(id_items, mox_strdup(id_hex));
    }

    // Without a consensus there are no signatures to check, and only the requests by identity
    // remain.
    if (status) {
        for (const networkstatus_voter_info_t *voter :
             smartlist_items<const networkstatus_voter_info_t>(status->voters)) {
            /* A voter that did not sign has no signing key to look for. */
            if (!smartlist_len(voter->sigs))
                continue;
            // A certificate of an unknown authority would be discarded on arrival unless this node
            // caches them. The test precedes get_cert_list, which would otherwise create a list
            // for that voter.
            if (!cache && !trusteddirserver_get_by_v3_auth_digest(voter->identity_digest))
                continue;
            cert_list_t *cl = get_cert_list(voter->identity_digest);
            /* Its certificate is already asked for by identity. */
            if (!smartlist_len(cl->certs) && (digestmap_get(pending_id, voter->identity_digest) ||
                                              digestmap_get(missing_ids, voter->identity_digest)))
                continue;
            for (const document_signature_t *sig :
                 smartlist_items<const document_signature_t>(voter->sigs)) {
                const authority_cert_t *cert =
                    authority_cert_get_by_digests(voter->identity_digest, sig->signing_key_digest);
                // An expired certificate also ends the search for this pair, since the signing key
                // is already known. Only an unexpired one clears the failures.
                if (cert) {
                    if (now < cert->expires)
                        download_status_reset_by_sk_in_cl(cl, sig->signing_key_digest);
                    continue;
                }
                // The readiness test runs first and so creates the retry state even for a pair
                // that is already pending.
                if (!download_status_is_ready_by_sk_in_cl(cl, sig->signing_key_digest, now,
                                                          max_tries) ||
                    pairs_contain(pending_pairs, voter->identity_digest, sig->signing_key_digest))
                    continue;
                char id_hex[HEX_DIGEST_LEN + 1], sk_hex[HEX_DIGEST_LEN + 1];
                base16_encode(id_hex, sizeof(id_hex), voter->identity_digest, DIGEST_LEN);
                base16_encode(sk_hex, sizeof(sk_hex), sig->signing_key_digest, DIGEST_LEN);
                if (voter->nickname)
                    log_info(LD_DIR,
                             "We're missing a certificate from authority %s (ID digest %s) with "
                             "signing key %s: launching request.",
                             voter->nickname, id_hex, sk_hex);
                else
                    log_info(LD_DIR,
                             "We're missing a certificate from authority ID digest %s with "
                             "signing key %s: launching request.",
                             id_hex, sk_hex);
                char *item = nullptr;
                mox_asprintf(&item, "%s-%s", id_hex, sk_hex);
                /* Two signatures by one key are one certificate. */
                if (smartlist_contains_string(pair_items, item))
                    mox_free(item);
                else
                    smartlist_add(pair_items, item);
            }
        }
    }

    // Both lists are complete by now, so one call launches at most two requests, however many
    // certificates are missing.
    fetch_certificates("fp/", id_items);
    fetch_certificates("fp-sk/", pair_items);

    SMARTLIST_FOREACH(id_items, char *, c, mox_free(c));
    smartlist_free(id_items);
    SMARTLIST_FOREACH(pair_items, char *, c, mox_free(c));
    smartlist_free(pair_items);
    // The pairs were allocated for this list and are freed with it, whereas the three maps below
    // hold no objects of their own and need no function to free their values.
    SMARTLIST_FOREACH(pending_pairs, fp_pair_t *, p, mox_free(p));
    smartlist_free(pending_pairs);
    digestmap_free(pending_id, nullptr);
    digestmap_free(missing_ids, nullptr);
    digestmap_free(seen_ids, nullptr);
}

// The sort passes pointers to the list slots, hence the extra dereference. Comparing instead of
// subtracting avoids squeezing a time_t difference into an int.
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

// Removes a certificate more than 48 hours after it expired or after its successor was published,
// whichever comes first. If one expires on day 90 and the next was published on day 80, it goes
// once day 82 has passed, not day 92. The most recently published one of each authority is kept
// even when expired, because the loop stops before the last entry.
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
            // A successor dated in the future does not replace anything yet. Since the list is
            // sorted, the entries after it are no earlier, so the rest of this list can be left
            // alone.
            if (next->cache_info.published_on > now)
                break;
            if (now > cert->expires + OLD_CERT_LIFETIME ||
                now > next->cache_info.published_on + OLD_CERT_LIFETIME) {
                // The order must survive the removal, because the next step again takes the
                // following entry as the successor. Stepping i back makes the loop look at the
                // entry that moved into this place.
                smartlist_del_keeporder(cl->certs, i--);
                authority_cert_free(cert);
                trusted_dir_servers_certs_changed = 1;
            }
        }
    }
    DIGESTMAP_FOREACH_END;
    // Also repeats a write that failed earlier, as the flag is still set then.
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

// Writes nothing to disk: changes not flushed before this call are dropped along with the flag.
void authority_certs_free_all(void)
{
    digestmap_free(trusted_dir_certs, cert_list_free_void);
    trusted_dir_servers_certs_changed = 0;
}
