/*
 * Builds and signs this authority's vote, and checks and keeps the votes that arrive. An outgoing
 * vote is gathered as text chunks, header first and then body, hashed, signed, and parsed back
 * before it is handed out. An incoming upload may hold several votes in a row; each is parsed,
 * screened, mined for its certificate, matched against the voting schedule and then stored,
 * replaced or dropped. Stored votes sit in the pending list that dirvote.h's accessor returns, one
 * per authority identity, and lookups search that list and the previous period's.
 */
#include "or/directory/dirvote_votes.h"

#include <cstring>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config_validate.h"
#include "or/directory/cached_dir_st.h"
#include "or/directory/dirserv_flags.h"
#include "or/directory/dirserv_spool.h"
#include "or/directory/dirvote.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/desc_download.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/sigcommon.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/history/rephist.h"

int consensus_method_is_supported(int method)
{
    // Both bounds are inclusive, but 21 is refused even when it falls between them. Code that
    // walks the range has to ask here for each number instead of trusting the bounds.
    return method >= MIN_SUPPORTED_CONSENSUS_METHOD && method <= MAX_SUPPORTED_CONSENSUS_METHOD &&
           method != 21;
}

// Numbers that are not supported drop out silently. If 20 and 22 lie within the supported range,
// low 20, high 22 and a space as separator give "20 22". The caller frees the result.
char *make_consensus_method_list(int low, int high, const char *separator)
{
    smartlist_t *lst = smartlist_new();
    for (int i = low; i <= high; ++i) {
        if (consensus_method_is_supported(i))
            smartlist_add_asprintf(lst, "%d", i);
    }
    char *list = smartlist_join_strings(lst, separator, 0, nullptr);
    SMARTLIST_FOREACH(lst, char *, c, mox_free(c));
    smartlist_free(lst);
    return list;
}

/* ---- Writing a vote ---- */

/* The header lines of the vote, through the voter's contact and legacy key. */
static void add_vote_header(smartlist_t *chunks, const networkstatus_t *ns,
                            const networkstatus_voter_info_t *voter, const char *id_hex)
{
    // Each buffer has one byte beyond ISO_TIME_LEN for the terminating NUL. Four are needed
    // because the four times go into a single format call.
    char published[ISO_TIME_LEN + 1], va[ISO_TIME_LEN + 1], fu[ISO_TIME_LEN + 1],
        vu[ISO_TIME_LEN + 1];
    format_iso_time(published, ns->published);
    format_iso_time(va, ns->valid_after);
    format_iso_time(fu, ns->fresh_until);
    format_iso_time(vu, ns->valid_until);
    char *methods = make_consensus_method_list(MIN_SUPPORTED_CONSENSUS_METHOD,
                                               MAX_SUPPORTED_CONSENSUS_METHOD, " ");
    // The chunks are later joined with an empty separator, so each piece must bring its own
    // newline.
    smartlist_add_asprintf(chunks,
                           "network-status-version 3\n"
                           "vote-status %s\n"
                           "consensus-methods %s\n"
                           "published %s\nvalid-after %s\nfresh-until %s\nvalid-until %s\n"
                           "voting-delay %d %d\n",
                           ns->type == NS_TYPE_VOTE ? "vote" : "opinion", methods, published, va,
                           fu, vu, ns->vote_seconds, ns->dist_seconds);
    mox_free(methods);
    if (ns->client_versions)
        smartlist_add_asprintf(chunks, "client-versions %s\n", ns->client_versions);
    if (ns->server_versions)
        smartlist_add_asprintf(chunks, "server-versions %s\n", ns->server_versions);
    if (ns->package_lines) {
        for (const char *p : smartlist_items<const char>(ns->package_lines)) {
            // A package line that fails validation is left out of the vote without a log message;
            // the remaining lines still go in.
            if (validate_recommended_package_line(p))
                smartlist_add_asprintf(chunks, "package %s\n", p);
        }
    }
    char *flags = smartlist_join_strings(ns->known_flags, " ", 0, nullptr);
    char *thresholds = dirserv_get_flag_thresholds_line();
    // Null net_params becomes an empty string, so the params line is still written, just with no
    // values. known_flags has no such fallback and must be set.
    char *params = ns->net_params ? smartlist_join_strings(ns->net_params, " ", 0, nullptr)
                                  : mox_strdup("");
    smartlist_add_asprintf(chunks,
                           "known-flags %s\nflag-thresholds %s\nparams %s\n"
                           "dir-source %s %s %s %s %d %d\ncontact %s\n",
                           flags, thresholds ? thresholds : "", params, voter->nickname, id_hex,
                           voter->address, fmt_addr32(voter->addr), (int)voter->dir_port,
                           (int)voter->or_port, voter->contact ? voter->contact : "");
    mox_free(flags);
    mox_free(thresholds);
    mox_free(params);
    // The legacy-dir-key line is written only when a digest has been filled in; an all-zero digest
    // counts as absent.
    if (!mox_digest_is_zero(voter->legacy_id_digest)) {
        char legacy_hex[HEX_DIGEST_LEN + 1];
        base16_encode(legacy_hex, sizeof(legacy_hex), voter->legacy_id_digest, DIGEST_LEN);
        smartlist_add_asprintf(chunks, "legacy-dir-key %s\n", legacy_hex);
    }
}

/* The certificate the vote carries, then its entries with their microdescriptor lines. */
static void add_vote_body(smartlist_t *chunks, const networkstatus_t *ns)
{
    const signed_descriptor_t *ci = &ns->cert->cache_info;
    // The stored certificate text may begin with annotations, which are local bookkeeping and not
    // part of the certificate. The copy starts after them and takes exactly signed_descriptor_len
    // bytes.
    smartlist_add(chunks,
                  mox_strndup(ci->signed_descriptor_body + ci->annotations_len,
                              ci->signed_descriptor_len));
    for (const vote_routerstatus_t *vrs :
         smartlist_items<const vote_routerstatus_t>(ns->routerstatus_list)) {
        char *entry = routerstatus_format_entry(&vrs->status, vrs->version, NS_V3_VOTE, vrs);
        if (entry)
            smartlist_add(chunks, entry);
        // The hash lines go in verbatim right behind their router's entry, since their position is
        // what ties them to that router.
        for (const vote_microdesc_hash_t *h = vrs->microdesc; h; h = h->next)
            smartlist_add(chunks, mox_strdup(h->microdesc_hash_line));
    }
}

/* The signed text of chunks (freed here) with its signature line, or null after a warning. */
static char *sign_vote_chunks(smartlist_t *chunks, crypto_pk_t *key, const char *id_hex)
{
    // Declared ahead of the first goto because both failure paths land on done, which frees the
    // chunks and returns this null. The inner block below keeps sig's initialization out of the
    // jump's way, as C++ requires.
    char *result = nullptr;
    char signing_fp[FINGERPRINT_LEN + 1];
    if (crypto_pk_get_fingerprint(key, signing_fp, 0) < 0) {
        log_warn(LD_BUG, "Unable to get fingerprint for signing key");
        goto done;
    }
    {
        char digest[DIGEST_LEN];
        // The hash covers the chunks so far plus the literal "directory-signature " with its
        // trailing space, but not the digests that follow it. It must therefore be taken before
        // the signature line is appended, and that line must begin with the same bytes.
        crypto_digest_smartlist(digest, DIGEST_LEN, chunks, "directory-signature ", DIGEST_SHA1);
        smartlist_add_asprintf(chunks, "directory-signature %s %s\n", id_hex, signing_fp);
        note_crypto_pk_op(SIGN_DIR);
        char *sig = router_get_dirobj_signature(digest, DIGEST_LEN, key);
        if (!sig) {
            log_warn(LD_BUG, "Unable to sign networkstatus vote.");
            goto done;
        }
        // The list takes ownership of sig, so the cleanup loop frees it along with the other
        // chunks.
        smartlist_add(chunks, sig);
        result = smartlist_join_strings(chunks, "", 0, nullptr);
    }
done:
    SMARTLIST_FOREACH(chunks, char *, c, mox_free(c));
    smartlist_free(chunks);
    return result;
}

char *format_networkstatus_vote(crypto_pk_t *private_signing_key, networkstatus_t *v3_ns)
{
    mox_assert(private_signing_key);
    mox_assert(v3_ns->type == NS_TYPE_VOTE || v3_ns->type == NS_TYPE_OPINION);
    // Checked up front because the steps below dereference the certificate and voter 0 without
    // looking again.
    if (!v3_ns->cert || !v3_ns->voters || smartlist_len(v3_ns->voters) < 1) {
        log_warn(LD_BUG, "A vote object without a voter or certificate.");
        return nullptr;
    }
    // A vote describes a single authority, so just the first voter is used.
    const auto *voter = smartlist_get_as<networkstatus_voter_info_t>(v3_ns->voters, 0);
    char id_hex[HEX_DIGEST_LEN + 1];
    base16_encode(id_hex, sizeof(id_hex), v3_ns->cert->cache_info.identity_digest, DIGEST_LEN);
    smartlist_t *chunks = smartlist_new();
    add_vote_header(chunks, v3_ns, voter, id_hex);
    add_vote_body(chunks, v3_ns);
    smartlist_add(chunks, mox_strdup("directory-footer\n"));
    // This call consumes chunks whether or not it succeeds; they must not be touched or freed
    // afterwards.
    char *text = sign_vote_chunks(chunks, private_signing_key, id_hex);
    if (!text)
        return nullptr;
    // The finished text is run through the same parser that is used for received votes. A vote
    // that it can't read is logged and withheld instead of being published.
    networkstatus_t *back = networkstatus_parse_vote_from_string(text, nullptr, v3_ns->type);
    if (!back) {
        log_err(LD_BUG, "Generated a networkstatus %s we couldn't parse: <<%s>>",
                v3_ns->type == NS_TYPE_VOTE ? "vote" : "opinion", text);
        mox_free(text);
        return nullptr;
    }
    networkstatus_vote_free(back);
    return text;
}

/* ---- Storing votes ---- */

/* The first stored vote whose voter has that identity (by_id) or whose document has that
 * digest, in list (may be null). */
static pending_vote_t *find_vote_in(smartlist_t *list, const char *fp, int by_id)
{
    if (!list)
        return nullptr;
    for (pending_vote_t *pv : smartlist_items<pending_vote_t>(list)) {
        // Reading voter 0 unchecked relies on vote_refusal having turned away votes that don't
        // have exactly one voter. Without by_id the match is on the SHA-1 digest of the document.
        const char *d = by_id ? smartlist_get_as<networkstatus_voter_info_t>(pv->vote->voters, 0)
                                    ->identity_digest
                              : pv->vote->digests.d[DIGEST_SHA1];
        if (fast_memeq(d, fp, DIGEST_LEN))
            return pv;
    }
    return nullptr;
}

// A null fp means our own vote, found through our certificate's identity. The result is borrowed:
// no reference is taken here, so it lasts only as long as the stored vote keeps it.
const cached_dir_t *dirvote_get_vote(const char *fp, int flags)
{
    smartlist_t *pending = dirvote_pending_vote_list();
    smartlist_t *previous = dirvote_previous_vote_list();
    int by_id = flags & DGV_BY_ID;
    if (!fp) {
        const authority_cert_t *cert = dirvote_step_hooks()->get_cert();
        if (!cert)
            return nullptr;
        fp = cert->cache_info.identity_digest;
        // The digest just taken is an identity, so the search must go by identity even if the
        // caller didn't pass DGV_BY_ID.
        by_id = 1;
    }
    pending_vote_t *pv = nullptr;
    if (flags & DGV_INCLUDE_PENDING)
        pv = find_vote_in(pending, fp, by_id);
    // The previous period is consulted only when the pending list gave nothing, so with both flags
    // set a current vote wins over an old one.
    if (!pv && (flags & DGV_INCLUDE_PREVIOUS))
        pv = find_vote_in(previous, fp, by_id);
    return pv ? pv->vote_body : nullptr;
}

/* A new body for the vote text from start to end, with the vote's published time. */
static cached_dir_t *vote_body_new(const char *start, const char *end, const networkstatus_t *vote)
{
    // end is exclusive. In an upload of several votes, the copy holds this vote's bytes alone and
    // not those that follow.
    cached_dir_t *d = new_cached_dir(mox_strndup(start, (size_t)(end - start)), vote->published);
    memcpy(&d->digests, &vote->digests, sizeof(d->digests));
    return d;
}

/* Stores the certificate a recognized voter's vote carries, when the store lacks it. The parser
 * has checked that it is the voter's and that its signing key cross-certifies the identity. */
static void learn_vote_cert(const networkstatus_t *vote)
{
    const authority_cert_t *cert = vote->cert;
    // The lookup uses both identity and signing key, so a known authority with a new signing key
    // still gets its new certificate loaded.
    if (authority_cert_get_by_digests(cert->cache_info.identity_digest, cert->signing_key_digest))
        return;
    const signed_descriptor_t *ci = &cert->cache_info;
    char *text = mox_strndup(ci->signed_descriptor_body + ci->annotations_len,
                             ci->signed_descriptor_len);
    if (trusted_dirs_load_certs_from_string(text, CERT_SOURCE_VOTE, 1) < 0)
        log_info(LD_DIR, "The certificate of a vote did not load.");
    mox_free(text);
    // Looks again to confirm that the load took effect. Failure is only logged, and handling of
    // the vote goes on regardless.
    if (!authority_cert_get_by_digests(cert->cache_info.identity_digest, cert->signing_key_digest))
        log_warn(LD_BUG, "We added a cert, but still couldn't find it.");
}

/* Why a parsed vote must be refused before anything of it is kept, or null. Votes come from
 * peers: what the parser should already have refused is refused here too, not asserted. */
static const char *vote_refusal(const networkstatus_t *vote)
{
    // The single-voter rule is what lets the rest of this code read voter 0 of a stored vote
    // without checking.
    if (!vote->voters || smartlist_len(vote->voters) != 1 || !vote->cert)
        return "Unable to parse vote";
    const auto *voter = smartlist_get_as<networkstatus_voter_info_t>(vote->voters, 0);
    // One good signature is enough; further bad ones on the same vote don't cause a refusal.
    int any_sig_good = 0;
    for (const document_signature_t *sig : smartlist_items<const document_signature_t>(voter->sigs))
        any_sig_good |= sig->good_signature;
    if (!any_sig_good)
        return "Unable to parse vote";
    if (!trusteddirserver_get_by_v3_auth_digest(voter->identity_digest)) {
        char hex[HEX_DIGEST_LEN + 1];
        base16_encode(hex, sizeof(hex), voter->identity_digest, DIGEST_LEN);
        char *keys = list_v3_auth_ids();
        /* Anyone may upload a vote: its nickname and address are the sender's own bytes, any
         * but blanks, so they reach the log escaped. */
        char *nickname = esc_for_log(voter->nickname);
        log_warn(LD_DIR,
                 "Got a vote from an authority (nickname %s, address %s) with authority key ID "
                 "%s. This key ID is not recognized.  Known v3 key IDs are: %s",
                 nickname, escaped(voter->address), hex, keys);
        mox_free(nickname);
        mox_free(keys);
        return "Vote not from a recognized v3 authority";
    }
    // Duplicate detection searches with the certificate's identity but compares it with the
    // voter's. Requiring the two to be equal makes that search find the same authority's earlier
    // vote.
    if (!fast_memeq(vote->cert->cache_info.identity_digest, voter->identity_digest, DIGEST_LEN))
        return "Unable to parse vote";
    return nullptr;
}

/* Where one vote of an upload ended up. */
enum vote_outcome_t { VOTE_REJECTED, VOTE_DUPLICATE, VOTE_STORED, VOTE_REPLACED };

/* Checks and stores the parsed vote (taken) whose text runs from start to end. */
static vote_outcome_t add_one_vote(networkstatus_t *vote, const char *start, const char *end,
                                   const char **msg_out, pending_vote_t **stored)
{
    // The vote belongs to this function from here on: rejected and duplicate votes are freed, and
    // stored ones pass to the pending list.
    if (const char *why = vote_refusal(vote)) {
        *msg_out = why;
        networkstatus_vote_free(vote);
        return VOTE_REJECTED;
    }
    const auto *voter = smartlist_get_as<networkstatus_voter_info_t>(vote->voters, 0);
    /* voter->address below is the text of the vote's dir-source line, written by the sending
     * authority, not an address we know it by: the log shows it escaped. */
    learn_vote_cert(vote);
    // The certificate has been learned by this point, so a vote rejected for its time still leaves
    // its certificate behind. The match must be exact: a valid-after one second off is refused.
    const time_t expected = dirvote_voting_schedule()->interval_starts;
    if (vote->valid_after != expected) {
        char tbuf1[ISO_TIME_LEN + 1], tbuf2[ISO_TIME_LEN + 1];
        format_iso_time(tbuf1, vote->valid_after);
        format_iso_time(tbuf2, expected);
        log_warn(LD_DIR, "Rejecting vote from %s with valid-after time of %s; we were expecting %s",
                 escaped(voter->address), tbuf1, tbuf2);
        *msg_out = "Bad valid-after time";
        networkstatus_vote_free(vote);
        return VOTE_REJECTED;
    }
    // Comes after the time check but before the duplicate check, so a repeated vote for the right
    // period also passes through here.
    update_consensus_router_descriptor_downloads(time(nullptr), 1, vote);
    pending_vote_t *old = find_vote_in(dirvote_pending_vote_list(),
                                       vote->cert->cache_info.identity_digest, 1);
    if (old) {
        const auto *old_voter = smartlist_get_as<networkstatus_voter_info_t>(old->vote->voters, 0);
        // The same vote sent twice is harmless and ends as a duplicate, not an error. This has to
        // precede the time comparison, which would otherwise reject it because the published times
        // are equal.
        if (fast_memeq(old_voter->vote_digest, voter->vote_digest, DIGEST_LEN)) {
            log_info(LD_DIR, "Discarding a vote we already have (from %s).",
                     escaped(voter->address));
            networkstatus_vote_free(vote);
            return VOTE_DUPLICATE;
        }
        // A different vote must be strictly newer. With an old one published at 12:50:00, another
        // from 12:50:00 is rejected, while one from 12:50:01 replaces it.
        if (old->vote->published >= vote->published) {
            *msg_out = "Already have a newer pending vote";
            networkstatus_vote_free(vote);
            return VOTE_REJECTED;
        }
        log_notice(LD_DIR, "Replacing an older pending vote from this directory (%s)",
                   escaped(voter->address));
        // The entry is reused in place, so the list and pointers to the entry stay valid. The body
        // is released by reference count, as others may still hold it. old_voter points into the
        // old vote and is dead once that is freed.
        cached_dir_decref(old->vote_body);
        networkstatus_vote_free(old->vote);
        old->vote_body = vote_body_new(start, end, vote);
        old->vote = vote;
        *stored = old;
        return VOTE_REPLACED;
    }
    auto *pv = static_cast<pending_vote_t *>(mox_malloc_zero(sizeof(pending_vote_t)));
    pv->vote_body = vote_body_new(start, end, vote);
    pv->vote = vote;
    smartlist_add(dirvote_pending_vote_list(), pv);
    *stored = pv;
    return VOTE_STORED;
}

// Keeps the highest status seen, so the order of votes in an upload doesn't matter: a 400 from one
// vote survives a later 200.
static void raise_status(int *status, int to)
{
    if (*status < to)
        *status = to;
}

// Returns the last vote stored or replaced. Null doesn't always mean an error: an upload of
// nothing but duplicates gives null with status 200. Nor does it mean that nothing was kept: if
// the first of two votes is rejected and the second is newly stored, the result is null with
// status 400, yet the second is in the pending list.
pending_vote_t *dirvote_add_vote(const char *vote_body, const char **msg_out, int *status_out)
{
    mox_assert(vote_body);
    mox_assert(msg_out);
    mox_assert(status_out);
    (void)dirvote_pending_vote_list();
    *status_out = 0;
    *msg_out = nullptr;
    int any_failed = 0;
    pending_vote_t *stored = nullptr;
    for (;;) {
        const char *end_of_vote = nullptr;
        networkstatus_t *vote =
            networkstatus_parse_vote_from_string(vote_body, &end_of_vote, NS_TYPE_VOTE);
        // If the parser gives no end, the rest of the body counts as consumed, which ends the
        // loop.
        if (!end_of_vote)
            end_of_vote = vote_body + strlen(vote_body);
        vote_outcome_t outcome;
        if (!vote) {
            log_warn(LD_DIR, "Couldn't parse vote: length was %d", (int)strlen(vote_body));
            *msg_out = "Unable to parse vote";
            outcome = VOTE_REJECTED;
        } else {
            outcome = add_one_vote(vote, vote_body, end_of_vote, msg_out, &stored);
        }
        if (outcome == VOTE_REJECTED) {
            // A rejected vote doesn't stop the upload; the votes behind it are still tried.
            raise_status(status_out, 400);
            any_failed = 1;
        } else if (outcome == VOTE_DUPLICATE) {
            raise_status(status_out, 200);
        }
        // strcmpstart gives 0 on a matching prefix, so more is true when another vote's opening
        // keyword follows directly.
        const int more = !strcmpstart(end_of_vote, "network-status-version ");
        if (outcome == VOTE_REPLACED && !more) {
            raise_status(status_out, 200);
            if (!*msg_out)
                *msg_out = "OK";
            return stored;
        }
        if (!more)
            break;
        vote_body = end_of_vote;
    }
    // Lifts the initial 0 to 200 for newly stored votes, which set no status in the loop. A 400
    // stays.
    raise_status(status_out, 200);
    if (!*msg_out) {
        if (!any_failed && !stored)
            *msg_out = "Duplicate discarded";
        else
            *msg_out = "ok";
    }
    return any_failed ? nullptr : stored;
}

/* ---- Authorities and certificates ---- */

char *list_v3_auth_ids(void)
{
    smartlist_t *known = smartlist_new();
    for (const dir_server_t *ds :
         smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
        // Lists only directories that serve v3 information and have an identity digest set. The
        // result reads like "AB12..., CD34..." and the caller frees it.
        if ((ds->type & V3_DIRINFO) && !mox_digest_is_zero(ds->v3_identity_digest))
            smartlist_add(known, mox_strdup(hex_str(ds->v3_identity_digest, DIGEST_LEN)));
    }
    char *keys = smartlist_join_strings(known, ", ", 0, nullptr);
    SMARTLIST_FOREACH(known, char *, c, mox_free(c));
    smartlist_free(known);
    return keys;
}

authority_cert_t *authority_cert_dup(const authority_cert_t *cert)
{
    mox_assert(cert);
    auto *out = static_cast<authority_cert_t *>(mox_malloc(sizeof(authority_cert_t)));
    // A shallow copy first, which leaves both structures sharing pointers. The lines below replace
    // the shared ones, so that the two certificates can be freed independently.
    memcpy(out, cert, sizeof(authority_cert_t));
    signed_descriptor_t *ci = &out->cache_info;
    // Annotations are copied too, since annotations_len was carried over and offsets into the body
    // depend on it. With 10 bytes of annotations and 1500 of certificate, 1511 are allocated, the
    // last for the NUL.
    const size_t len = cert->cache_info.annotations_len + cert->cache_info.signed_descriptor_len;
    ci->signed_descriptor_body = static_cast<char *>(mox_malloc(len + 1));
    memcpy(ci->signed_descriptor_body, cert->cache_info.signed_descriptor_body, len);
    ci->signed_descriptor_body[len] = '\0';
    // The text of the copy lives only in memory, whatever location the original was saved in.
    ci->saved_location = SAVED_NOWHERE;
    /* An authority certificate has no ed25519 certificate; a copied pointer would be freed
     * twice. */
    ci->signing_key_cert = nullptr;
    out->identity_key = crypto_pk_dup_key(cert->identity_key);
    out->signing_key = crypto_pk_dup_key(cert->signing_key);
    return out;
}
