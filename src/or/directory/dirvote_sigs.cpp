/*
 * Collects the authorities' signatures on the pending consensuses and keeps the published texts in
 * step with them. A detached document enters through dirvote_add_signatures, which queues it while
 * the full flavor's consensus is absent and otherwise merges it into each pending flavor. A
 * signature joins its voter only once it verifies; one whose certificate is unknown waits in
 * held_signatures, a list shared by the functions here, until dirvote_add_held_signatures tries it
 * again. After a merge the consensus body gets new signature blocks and the detached document is
 * formatted anew. Nothing here takes a lock, so calls must not overlap.
 */
#include "or/directory/dirvote_sigs.h"

#define DIRVOTE_SIGS_PRIVATE

#include <cstring>

#include "common/binascii.h"
#include "common/di_ops.h"
#include "common/crypto/crypto_digest.h"
#include "common/files.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/directory/dirvote.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/dsigs_parse.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_detached_signatures_st.h"
#include "or/nodelist/ns_parse.h"

namespace
{

/* A signature whose certificate we do not have yet, on the consensus with that SHA-256 digest.
 * It is neither merged nor served until the certificate arrives and it verifies. */
struct held_signature_t {
    consensus_flavor_t flavor;
    // Serves only to expire entries: held_add drops those whose period differs from the new
    // target's.
    time_t valid_after;
    // Binds the entry to one exact consensus. If the pending one has other contents, even for the
    // same period, held_is_for fails and dirvote_add_held_signatures discards the entry.
    char consensus_digest256[DIGEST256_LEN];
    document_signature_t *sig; /* owned */
    char *source;              /* owned */
};

// Null until the first held_add, so readers test for that. dirvote_add_held_signatures replaces
// the list while it works.
smartlist_t *held_signatures = nullptr;

void held_signature_free(held_signature_t *h)
{
    if (!h)
        return;
    document_signature_free(h->sig);
    mox_free(h->source);
    mox_free(h);
}

/* Whether h waits for a signature on target from that identity with that algorithm. */
bool held_is_for(const held_signature_t *h, const networkstatus_t *target, const char *identity,
                 digest_algorithm_t alg)
{
    // The signing key is not compared, so one voter can have several matching entries, one for
    // each signing key.
    return h->flavor == target->flavor && h->sig->alg == alg &&
           fast_memeq(h->consensus_digest256, target->digests.d[DIGEST_SHA256], DIGEST256_LEN) &&
           fast_memeq(h->sig->identity_digest, identity, DIGEST_LEN);
}

/* Drops what is held for target from that identity with that algorithm: a verified signature
 * took its place. */
void held_drop_for(const networkstatus_t *target, const char *identity, digest_algorithm_t alg)
{
    if (!held_signatures)
        return;
    SMARTLIST_FOREACH_BEGIN (held_signatures, held_signature_t *, h) {
        if (held_is_for(h, target, identity, alg)) {
            held_signature_free(h);
            SMARTLIST_DEL_CURRENT_KEEPORDER(held_signatures, h);
        }
    }
    SMARTLIST_FOREACH_END(h);
}

/* Keeps a copy of sig on target apart until its certificate arrives. Signatures held for an
 * earlier period go; a few per voter and algorithm are kept (distinct signing keys), so that a
 * sender cannot grow the list. */
void held_add(const networkstatus_t *target, const document_signature_t *sig, const char *source)
{
    if (!held_signatures)
        held_signatures = smartlist_new();
    int n_same = 0;
    SMARTLIST_FOREACH_BEGIN (held_signatures, held_signature_t *, h) {
        // Tested before held_is_for, so that outdated entries of other voters and flavors go too,
        // not just this voter's.
        if (h->valid_after != target->valid_after) {
            held_signature_free(h);
            SMARTLIST_DEL_CURRENT_KEEPORDER(held_signatures, h);
            continue;
        }
        if (!held_is_for(h, target, sig->identity_digest, sig->alg))
            continue;
        // The same key again: the entry already held stays and the new signature is dropped.
        // Returning here leaves the rest of the list unvisited; outdated entries there go in a
        // later call.
        if (fast_memeq(h->sig->signing_key_digest, sig->signing_key_digest, DIGEST_LEN))
            return;
        ++n_same;
    }
    SMARTLIST_FOREACH_END(h);
    // The count covers one voter, algorithm, flavor and consensus digest together. At the limit
    // the newcomer is dropped and the earlier entries stay.
    if (n_same >= MAX_HELD_SIGNATURES_PER_VOTER)
        return;
    auto *h = static_cast<held_signature_t *>(mox_malloc_zero(sizeof(held_signature_t)));
    h->flavor = target->flavor;
    h->valid_after = target->valid_after;
    memcpy(h->consensus_digest256, target->digests.d[DIGEST_SHA256], DIGEST256_LEN);
    // A copy, because the parsed document that sig belongs to is freed as soon as the merge is
    // over.
    h->sig = document_signature_dup(sig);
    // The source is printed with %s when the signature is finally merged, so a null is replaced by
    // a word now.
    h->source = mox_strdup(source ? source : "unknown");
    smartlist_add(held_signatures, h);
}

/* One signature block of sig for consensus, appended to elements. */
void format_one_signature(smartlist_t *elements, const networkstatus_t *consensus,
                          const document_signature_t *sig, int for_detached_signatures)
{
    char id[HEX_DIGEST_LEN + 1], sk[HEX_DIGEST_LEN + 1];
    base16_encode(id, sizeof(id), sig->identity_digest, DIGEST_LEN);
    base16_encode(sk, sizeof(sk), sig->signing_key_digest, DIGEST_LEN);
    const char *flavor = networkstatus_get_flavor_name(consensus->flavor);
    const char *alg = crypto_digest_algorithm_get_name(sig->alg);
    // With ID and SK for the two hex digests, a SHA-1 signature on the full flavor gives
    // "directory-signature ID SK" in both kinds of document. A SHA-256 signature on another flavor
    // gives "directory-signature sha256 ID SK" in the consensus itself, and
    // "additional-signature", the flavor name, "sha256 ID SK" in a detached document.
    if (consensus->flavor == FLAV_NS && sig->alg == DIGEST_SHA1) {
        smartlist_add_asprintf(elements, "directory-signature %s %s\n", id, sk);
    } else if (consensus->flavor == FLAV_NS && !for_detached_signatures) {
        /* Without its algorithm name a reader would take a SHA-256 signature for a SHA-1 one and
         * find it bad. */
        smartlist_add_asprintf(elements, "directory-signature %s %s %s\n", alg, id, sk);
    } else if (for_detached_signatures) {
        /* A detached document's "directory-signature" line is SHA-1 only; other algorithms of
         * the full flavor travel as additional signatures of "ns". */
        smartlist_add_asprintf(elements, "additional-signature %s %s %s %s\n", flavor, alg, id,
                               sk);
    } else {
        smartlist_add_asprintf(elements, "directory-signature %s %s %s\n", alg, id, sk);
    }
    // One byte more than the encoded size, for the terminating NUL.
    const size_t b64_len = base64_encode_size(sig->signature_len, BASE64_ENCODE_LINES) + 1;
    char *b64 = static_cast<char *>(mox_malloc(b64_len));
    const int n = base64_encode(b64, b64_len, sig->signature, sig->signature_len,
                                BASE64_ENCODE_LINES);
    // When encoding fails the block is still written, with nothing between its markers.
    if (n < 0) {
        mox_free(b64);
        b64 = mox_strdup("");
    }
    // The line-wrapped base64 ends with its own newline, so none stands before the END marker.
    smartlist_add_asprintf(elements, "-----BEGIN SIGNATURE-----\n%s-----END SIGNATURE-----\n",
                           b64);
    mox_free(b64);
}

/* The SHA-256 digest of a consensus is given unless its slot is all zero. */
bool has_digest256(const networkstatus_t *ns)
{
    return !mox_mem_is_zero(ns->digests.d[DIGEST_SHA256], DIGEST256_LEN);
}

/* Puts a verified sig into voter, replacing the voter's signature of that algorithm. */
void voter_put_signature(networkstatus_t *target, networkstatus_voter_info_t *voter,
                         const document_signature_t *sig, const char *source, int severity)
{
    log_info(LD_DIR, "Adding signature from %s with %s", hex_str(sig->identity_digest, DIGEST_LEN),
             crypto_digest_algorithm_get_name(sig->alg));
    log_fn(severity, LD_DIR, "Added a signature for %s from %s.", voter->nickname, source);
    // Taking the old signature out before adding the new one keeps a voter at one signature per
    // algorithm, which is what voter_get_sig_by_algorithm counts on when it returns the first
    // match.
    document_signature_t *old = voter_get_sig_by_algorithm(voter, sig->alg);
    if (old) {
        smartlist_remove(voter->sigs, old);
        document_signature_free(old);
    }
    smartlist_add(voter->sigs, document_signature_dup(sig));
    // Frees each held entry for this voter and algorithm, so sig itself must not belong to an
    // entry still in held_signatures. dirvote_add_held_signatures meets this by taking the list
    // away first.
    held_drop_for(target, sig->identity_digest, sig->alg);
}

/* Checks sig against target when its certificate is known, which marks it good or bad. */
void check_signature_if_possible(const networkstatus_t *target, document_signature_t *sig)
{
    // A marked signature is not verified twice. When no certificate is found both marks stay
    // clear, and callers read that third state as a reason to hold the signature.
    if (sig->good_signature || sig->bad_signature)
        return;
    const authority_cert_t *cert =
        authority_cert_get_by_digests(sig->identity_digest, sig->signing_key_digest);
    if (cert)
        (void)networkstatus_check_document_signature(target, sig, cert);
}

/* Checks the three times and the digests of sigs against target. 0 (with *msg_out set when no
 * digest was given), or -1 with *msg_out set. */
int detached_matches_target(const networkstatus_t *target, const ns_detached_signatures_t *sigs,
                            const char **msg_out)
{
    // A detached document has one set of times for all its flavors, so a mismatch here refuses it
    // for this target whatever its digests say.
    if (sigs->valid_after != target->valid_after) {
        *msg_out = "Valid-After times do not match when adding detached signatures to consensus";
        return -1;
    }
    if (sigs->fresh_until != target->fresh_until) {
        *msg_out = "Fresh-until times do not match when adding detached signatures to consensus";
        return -1;
    }
    if (sigs->valid_until != target->valid_until) {
        *msg_out = "Valid-until times do not match when adding detached signatures to consensus";
        return -1;
    }
    const char *flavor = networkstatus_get_flavor_name(target->flavor);
    // networkstatus_add_detached_signatures relies on this test: it walks the flavor's list
    // afterwards without looking for null.
    if (!strmap_get(sigs->signatures, flavor)) {
        *msg_out = "No signatures for given consensus flavor";
        return -1;
    }
    const auto *digests = strmap_get_as<common_digests_t>(sigs->digests, flavor);
    if (!digests) {
        *msg_out = "No digests for given consensus flavor";
        return -1;
    }
    int n_matched = 0;
    for (int alg = DIGEST_SHA1; alg <= DIGEST_SHA256; ++alg) {
        // A zero slot means that the document named no digest of this algorithm, which is not a
        // mismatch.
        if (mox_mem_is_zero(digests->d[alg], DIGEST256_LEN))
            continue;
        // Slots are DIGEST256_LEN wide for both algorithms, but a SHA-1 digest fills only the
        // first DIGEST_LEN bytes, so only those are compared.
        const size_t len = alg == DIGEST_SHA1 ? DIGEST_LEN : DIGEST256_LEN;
        // One differing digest refuses the document, even when the other algorithm's digest
        // matched.
        if (fast_memneq(digests->d[alg], target->digests.d[alg], len)) {
            *msg_out = "Mismatched digest.";
            return -1;
        }
        ++n_matched;
    }
    /* Each signature is still checked against the target's own digest, so a document that
     * names none can only add signatures that really are over this consensus. */
    if (!n_matched)
        *msg_out = "No regognized digests for given consensus flavor";
    return 0;
}

/* Rewrites the signature blocks at the end of pc's body from its consensus. Sets *msg_out. */
void pending_rewrite_signatures(pending_consensus_t *pc, const char **msg_out)
{
    // Null when no voter has a printable signature; the body then stays as it was.
    char *blocks = networkstatus_format_signatures(pc->consensus, 0);
    if (!blocks) {
        *msg_out = "No signatures to add";
        return;
    }
    // Cuts the body at its first signature line. Blocks formatted for a consensus start with these
    // same words, so the signed text up to and including them keeps its exact bytes while
    // everything after is replaced.
    const char *dst = strstr(pc->body, "directory-signature ");
    if (MOX_BUG(dst == nullptr)) {
        mox_free(blocks);
        *msg_out = "Unrecognized error while adding detached signatures.";
        return;
    }
    const size_t head_len = (size_t)(dst - pc->body);
    const size_t blocks_len = strlen(blocks);
    char *body = static_cast<char *>(mox_malloc(head_len + blocks_len + 1));
    memcpy(body, pc->body, head_len);
    // The extra byte copies the NUL of blocks, which ends the new body.
    memcpy(body + head_len, blocks, blocks_len + 1);
    mox_free(blocks);
    // A trial parse: the result is thrown away, and the new body takes over only if it can be
    // read. On failure pc keeps its old body, so what is served stays readable. pc->consensus is
    // not replaced and keeps its verified marks.
    networkstatus_t *v = networkstatus_parse_vote_from_string(body, nullptr, NS_TYPE_CONSENSUS);
    if (MOX_BUG(v == nullptr)) {
        mox_free(body);
        *msg_out = "Unrecognized error while adding detached signatures.";
        return;
    }
    networkstatus_vote_free(v);
    mox_free(pc->body);
    pc->body = body;
    *msg_out = "Signatures added";
}

/* Serves every signature gathered so far: a new detached document from the pending
 * consensuses, when the full flavor's exists. */
void pending_refresh_detached_signatures(void)
{
    pending_consensus_t *pending = dirvote_pending_consensuses();
    // networkstatus_get_detached_signatures needs the full flavor and logs a bug without it, so
    // its absence is handled here quietly.
    if (!pending[FLAV_NS].consensus)
        return;
    // Null when a pending flavor has no signature to print yet; the detached document set earlier
    // then stays in place.
    char *doc = get_detached_signatures_from_pending_consensuses(pending, N_CONSENSUS_FLAVORS);
    if (doc)
        dirvote_set_pending_detached_signatures(doc);
}

/* Merges the parsed document into every pending consensus: the total added, or -1 with
 * *msg_out set when nothing was added and something failed. */
int add_detached_to_all_pending(ns_detached_signatures_t *sigs, const char *source,
                                const char **msg_out)
{
    static const consensus_flavor_t flavors[] = {FLAV_NS, FLAV_MICRODESC};
    // Paired with flavors by index: additions to the full flavor are logged at notice level, those
    // to the other at info. dirvote_add_held_signatures makes the same choice.
    static const int severities[] = {LOG_NOTICE, LOG_INFO};
    pending_consensus_t *pending = dirvote_pending_consensuses();
    int n_added = 0, errors = 0;
    for (size_t i = 0; i < sizeof(flavors) / sizeof(flavors[0]); ++i) {
        pending_consensus_t *pc = &pending[flavors[i]];
        // A flavor without a pending consensus is passed over and counts as neither an error nor
        // an addition.
        if (!pc->consensus)
            continue;
        if (MOX_BUG(pc->body == nullptr))
            continue;
        *msg_out = nullptr;
        const auto *listed = strmap_get_as<smartlist_t>(
            sigs->signatures, networkstatus_get_flavor_name(flavors[i]));
        log_info(LD_DIR, "Have %d signatures for adding to %s consensus.",
                 listed ? smartlist_len(listed) : 0, networkstatus_get_flavor_name(flavors[i]));
        const int r = networkstatus_add_detached_signatures(pc->consensus, sigs, source,
                                                            severities[i], msg_out);
        log_info(LD_DIR, "Added %d signatures to consensus.", r);
        // The merge changes only the parsed consensus, so the text that is served must be
        // rewritten to show the new signatures.
        if (r >= 1) {
            pending_rewrite_signatures(pc, msg_out);
        } else if (r == 0) {
            *msg_out = "Signatures ignored";
        } else {
            if (!*msg_out)
                *msg_out = "Unrecognized error while adding detached signatures.";
            ++errors;
        }
        if (r > 0)
            n_added += r;
    }
    // An addition in one flavor outweighs a failure in the other. With 2 signatures added to the
    // full flavor and a digest mismatch in the second, the result is 2, not -1.
    if (errors && !n_added) {
        if (!*msg_out)
            *msg_out = "Unrecognized error while adding detached signatures.";
        return -1;
    }
    // Done once after the loop, so the new detached document covers the additions to both flavors.
    if (n_added)
        pending_refresh_detached_signatures();
    return n_added;
}

} // namespace

char *networkstatus_format_signatures(const networkstatus_t *consensus,
                                      int for_detached_signatures)
{
    smartlist_t *elements = smartlist_new();
    for (const networkstatus_voter_info_t *v :
         smartlist_items<const networkstatus_voter_info_t>(consensus->voters)) {
        for (const document_signature_t *sig :
             smartlist_items<const document_signature_t>(v->sigs)) {
            // Leaves out signatures without bytes and those known to be bad. One that has not been
            // checked is still printed.
            if (!sig->signature || sig->bad_signature)
                continue;
            format_one_signature(elements, consensus, sig, for_detached_signatures);
        }
    }
    // Stays null, not empty, when nothing was printable; callers use that to tell that there is
    // nothing to publish.
    char *result = nullptr;
    if (smartlist_len(elements))
        result = smartlist_join_strings(elements, "", 0, nullptr);
    SMARTLIST_FOREACH(elements, char *, c, mox_free(c));
    smartlist_free(elements);
    return result;
}

document_signature_t *voter_get_sig_by_algorithm(const networkstatus_voter_info_t *voter,
                                                 digest_algorithm_t alg)
{
    if (!voter->sigs)
        return nullptr;
    for (document_signature_t *sig : smartlist_items<document_signature_t>(voter->sigs)) {
        if (sig->alg == alg)
            return sig;
    }
    return nullptr;
}

// Writes the full flavor's SHA-1 digest and times first, then the other flavors' digests, then
// their signatures, and the full flavor's signatures last. The given list must contain a
// full-flavor consensus, and each flavor given must have a printable signature, or the result is
// null.
char *networkstatus_get_detached_signatures(smartlist_t *consensuses)
{
    mox_assert(consensuses);
    const networkstatus_t *consensus_ns = nullptr;
    for (const networkstatus_t *ns : smartlist_items<const networkstatus_t>(consensuses)) {
        mox_assert(ns);
        mox_assert(ns->type == NS_TYPE_CONSENSUS);
        if (ns->flavor == FLAV_NS)
            consensus_ns = ns;
    }
    if (!consensus_ns) {
        log_warn(LD_BUG, "No NS consensus given.");
        return nullptr;
    }
    smartlist_t *elements = smartlist_new();
    char *result = nullptr;
    {
        char d[HEX_DIGEST_LEN + 1], va[ISO_TIME_LEN + 1], fu[ISO_TIME_LEN + 1],
            vu[ISO_TIME_LEN + 1];
        base16_encode(d, sizeof(d), consensus_ns->digests.d[DIGEST_SHA1], DIGEST_LEN);
        format_iso_time(va, consensus_ns->valid_after);
        format_iso_time(fu, consensus_ns->fresh_until);
        format_iso_time(vu, consensus_ns->valid_until);
        smartlist_add_asprintf(elements,
                               "consensus-digest %s\nvalid-after %s\nfresh-until %s\n"
                               "valid-until %s\n",
                               d, va, fu, vu);
    }
    for (const networkstatus_t *ns : smartlist_items<const networkstatus_t>(consensuses)) {
        if (ns->flavor == FLAV_NS || !has_digest256(ns))
            continue;
        char d[HEX_DIGEST256_LEN + 1];
        base16_encode(d, sizeof(d), ns->digests.d[DIGEST_SHA256], DIGEST256_LEN);
        smartlist_add_asprintf(elements, "additional-digest %s sha256 %s\n",
                               networkstatus_get_flavor_name(ns->flavor), d);
    }
    for (const networkstatus_t *ns : smartlist_items<const networkstatus_t>(consensuses)) {
        if (ns->flavor == FLAV_NS)
            continue;
        char *sigs = networkstatus_format_signatures(ns, 1);
        // One flavor without signatures gives up the whole document, so no partial one is
        // returned.
        if (!sigs) {
            log_warn(LD_DIR, "Couldn't format signatures");
            goto done;
        }
        // From here elements owns the text, and the cleanup at done frees it with the rest.
        smartlist_add(elements, sigs);
    }
    {
        char *sigs = networkstatus_format_signatures(consensus_ns, 1);
        if (!sigs)
            goto done;
        smartlist_add(elements, sigs);
    }
    result = smartlist_join_strings(elements, "", 0, nullptr);
// Success and failure both end here; after a failure result is still null.
done:
    SMARTLIST_FOREACH(elements, char *, c, mox_free(c));
    smartlist_free(elements);
    return result;
}

char *get_detached_signatures_from_pending_consensuses(pending_consensus_t *pending,
                                                       int n_flavors)
{
    // The list only borrows the pending consensuses, so just the list itself is freed afterwards.
    // Flavors not computed yet are left out.
    smartlist_t *c = smartlist_new();
    for (int flav = 0; flav < n_flavors; ++flav) {
        if (pending[flav].consensus)
            smartlist_add(c, pending[flav].consensus);
    }
    char *signatures = networkstatus_get_detached_signatures(c);
    smartlist_free(c);
    return signatures;
}

// Returns how many signatures were added, or -1 when the document does not belong to target. Zero
// is an ordinary result: the signatures may be known already, held, bad, or from unknown voters.
// sigs stays the caller's, though its signatures get marked good or bad on the way. Only the
// parsed target changes; add_detached_to_all_pending rewrites the body text.
int networkstatus_add_detached_signatures(networkstatus_t *target, ns_detached_signatures_t *sigs,
                                          const char *source, int severity,
                                          const char **msg_out)
{
    mox_assert(sigs);
    mox_assert(target);
    mox_assert(target->type == NS_TYPE_CONSENSUS);
    if (detached_matches_target(target, sigs, msg_out) < 0)
        return -1;
    auto *siglist = strmap_get_as<smartlist_t>(sigs->signatures,
                                               networkstatus_get_flavor_name(target->flavor));
    int n_added = 0;
    for (document_signature_t *sig : smartlist_items<document_signature_t>(siglist)) {
        const char *alg_name = crypto_digest_algorithm_get_name(sig->alg);
        char id[HEX_DIGEST_LEN + 1];
        base16_encode(id, sizeof(id), sig->identity_digest, DIGEST_LEN);
        log_info(LD_DIR, "Looking at signature from %s using %s", id, alg_name);
        networkstatus_voter_info_t *voter =
            networkstatus_get_voter_by_id(target, sig->identity_digest);
        // Only identities on the consensus's own voter list can add a signature; others are
        // skipped without failing the document.
        if (!voter) {
            log_info(LD_DIR, "We do not know any voter with ID %s", id);
            continue;
        }
        const document_signature_t *old = voter_get_sig_by_algorithm(voter, sig->alg);
        // A good signature is kept even against another good one made with a different signing
        // key. One that is not marked good gives way once a newcomer verifies.
        if (old && old->good_signature) {
            log_info(LD_DIR, "We already have a good signature from %s using %s", id, alg_name);
            continue;
        }
        check_signature_if_possible(target, sig);
        if (sig->good_signature) {
            voter_put_signature(target, voter, sig, source, severity);
            // Held signatures are not counted, so a document that brings only those returns 0 and
            // causes no rewrite.
            ++n_added;
        } else if (!sig->bad_signature) {
            log_info(LD_DIR, "Holding signature from %s until its certificate arrives", id);
            held_add(target, sig, source);
        } else {
            log_info(LD_DIR, "Not adding signature from %s", id);
        }
    }
    return n_added;
}

int dirvote_add_signatures_to_all_pending_consensuses(const char *body, const char *source,
                                                      const char **msg_out)
{
    mox_assert(body);
    mox_assert(msg_out);
    *msg_out = nullptr;
    // Parsed once and merged into both flavors from the same object, which is freed only after the
    // last merge. What outlives it, in a voter or in the held list, is therefore a copy.
    ns_detached_signatures_t *sigs = networkstatus_parse_detached_signatures(body, nullptr);
    if (!sigs) {
        *msg_out = "Couldn't parse detached signatures.";
        return 0;
    }
    const int r = add_detached_to_all_pending(sigs, source, msg_out);
    ns_detached_signatures_free(sigs);
    return r;
}

size_t dirvote_max_detached_signatures_len(void)
{
    // The limit grows with the number of authorities: nine allow the head plus nine shares. With
    // none configured one share is still allowed, so the limit never shrinks to the head alone.
    const int n = get_n_authorities(V3_DIRINFO);
    return DETACHED_SIGNATURES_HEAD_MAX +
           (size_t)(n > 1 ? n : 1) * DETACHED_SIGNATURES_PER_AUTHORITY_MAX;
}

/* The bytes the queued documents hold. The queue is short, and bounded in count and bytes. */
static size_t queued_signature_bytes(const smartlist_t *queue)
{
    size_t total = 0;
    for (const char *body : smartlist_items<const char>(queue))
        total += strlen(body);
    return total;
}

/* Queues a document that came before our consensus: 0, or -1 with *msg set when it cannot be
 * a detached-signatures document or the queue is full. */
static int queue_early_signatures(const char *body, size_t len, const char *source,
                                  const char **msg)
{
    smartlist_t *queue = dirvote_pending_consensus_signature_list();
    // Compares len with the room left instead of adding it to the total. If the cap were 1000
    // bytes with 900 queued, 100 would still fit and 101 would be refused. Appending only after
    // this test keeps the total within the cap, which in turn keeps the subtraction from wrapping.
    if (smartlist_len(queue) >= MAX_QUEUED_SIGNATURE_DOCUMENTS ||
        len > MAX_QUEUED_SIGNATURE_BYTES - queued_signature_bytes(queue)) {
        log_fn(protocol_warn_severity(), LD_DIR,
               "Got a signature from %s before our consensus, but %d (%zu bytes) are queued "
               "already.",
               source, smartlist_len(queue), queued_signature_bytes(queue));
        *msg = "Too many signatures queued";
        return -1;
    }
    /* What does not parse now never will: it is refused here instead of waiting unread. */
    ns_detached_signatures_t *parsed = networkstatus_parse_detached_signatures(body, nullptr);
    if (!parsed) {
        log_fn(protocol_warn_severity(), LD_DIR,
               "Got a signature from %s before our consensus that does not parse.", source);
        *msg = "Couldn't parse detached signatures.";
        return -1;
    }
    ns_detached_signatures_free(parsed);
    log_notice(LD_DIR, "Got a signature from %s. Queuing it for the next consensus.", source);
    // The text is queued, not the parsed form, since times and digests can be compared only once
    // there is a consensus. The queue gets its own copy, so the caller keeps body.
    smartlist_add(queue, mox_strdup(body));
    *msg = "Signature queued";
    return 0;
}

int dirvote_add_signatures(const char *detached_signatures_body, const char *source,
                           const char **msg)
{
    const size_t len = strlen(detached_signatures_body);
    const size_t max_len = dirvote_max_detached_signatures_len();
    // Checked before anything is parsed, copied or queued, so an oversized document costs no more
    // than measuring it.
    if (len > max_len) {
        log_fn(protocol_warn_severity(), LD_DIR,
               "Got %zu bytes of signatures from %s; a document takes at most %zu.", len, source,
               max_len);
        *msg = "Detached signatures too long";
        return -1;
    }
    // The full flavor alone decides between merging and queuing.
    if (dirvote_pending_consensuses()[FLAV_NS].consensus) {
        log_notice(LD_DIR, "Got a signature from %s. Adding it to the pending consensus.", source);
        /* Certificates may have come since the last document; their signatures go first. */
        (void)dirvote_add_held_signatures();
        // The result counts only what this document added, not the held signatures merged just
        // before.
        return dirvote_add_signatures_to_all_pending_consensuses(detached_signatures_body, source,
                                                                 msg);
    }
    return queue_early_signatures(detached_signatures_body, len, source, msg);
}

int dirvote_add_held_signatures(void)
{
    if (!held_signatures || !smartlist_len(held_signatures))
        return 0;
    pending_consensus_t *pending = dirvote_pending_consensuses();
    // The list is taken away before the walk because voter_put_signature calls held_drop_for,
    // which frees matching entries of held_signatures. Were h still in there, it would be freed
    // while in use. Entries that must go on waiting move to the new list.
    smartlist_t *todo = held_signatures;
    held_signatures = smartlist_new();
    bool changed[N_CONSENSUS_FLAVORS] = {};
    int n_added = 0;
    for (held_signature_t *h : smartlist_items<held_signature_t>(todo)) {
        networkstatus_t *target = pending[h->flavor].consensus;
        networkstatus_voter_info_t *voter =
            target ? networkstatus_get_voter_by_id(target, h->sig->identity_digest) : nullptr;
        // The identity and algorithm passed are the entry's own, so only the flavor and the
        // consensus digest can fail here. An entry that fails, or whose voter or consensus is not
        // found, goes straight to the free below.
        if (voter && held_is_for(h, target, h->sig->identity_digest, h->sig->alg)) {
            check_signature_if_possible(target, h->sig);
            if (!h->sig->good_signature && !h->sig->bad_signature) {
                // Ownership passes to the new list, so the free at the end of the loop body must
                // be skipped.
                smartlist_add(held_signatures, h);
                continue;
            }
            const document_signature_t *old = voter_get_sig_by_algorithm(voter, h->sig->alg);
            // The voter may have got a good signature since this one was held, perhaps from an
            // earlier entry in this same walk; the first good one stays.
            if (h->sig->good_signature && !(old && old->good_signature)) {
                voter_put_signature(target, voter, h->sig, h->source,
                                    h->flavor == FLAV_NS ? LOG_NOTICE : LOG_INFO);
                changed[h->flavor] = true;
                ++n_added;
            } else {
                log_info(LD_DIR, "Not adding signature from %s",
                         hex_str(h->sig->identity_digest, DIGEST_LEN));
            }
        }
        /* Merged, refused, or its consensus is gone. */
        held_signature_free(h);
    }
    // Frees the list alone: by now each entry has been freed or moved to held_signatures.
    smartlist_free(todo);
    for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
        const char *msg = nullptr;
        // Each changed flavor is rewritten once, after all merges, however many signatures it
        // gained.
        if (changed[flav] && pending[flav].body)
            pending_rewrite_signatures(&pending[flav], &msg);
    }
    // Comes after the merges into all flavors, so the detached document is built from their final
    // state.
    if (n_added)
        pending_refresh_detached_signatures();
    return n_added;
}

void dirvote_sigs_free_all(void)
{
    if (held_signatures)
        SMARTLIST_FOREACH(held_signatures, held_signature_t *, h, held_signature_free(h));
    smartlist_free(held_signatures);
    // Back to the initial state, so a later held_add starts a new list instead of using the freed
    // one.
    held_signatures = nullptr;
}

int dirvote_n_held_signatures(void)
{
    return held_signatures ? smartlist_len(held_signatures) : 0;
}
