/*
 * Turns the text of a detached-signatures document into a record of digests and signatures, both
 * mapped by flavor name, plus the three times of the consensus. The text is tokenized against a
 * table of rules, then fill_detached walks the tokens and passes digest and signature lines to
 * add_digest and add_signature. Those helpers return 0 both for stored and for skipped lines, so
 * unknown algorithms and duplicates do not spoil the document, while malformed lines refuse it as
 * a whole. Tokens live only during the parse; the record owns copies of what it keeps and is freed
 * by ns_detached_signatures_free_.
 */
#include "or/nodelist/dsigs_parse.h"

#include <cstring>

#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_detached_signatures_st.h"
#include "or/nodelist/parsecommon.h"
#include "or/nodelist/sigcommon.h"

// The GE minimums must cover the highest argument fill_detached reads, since it indexes args
// without a check: additional-signature needs 4 because args[3] is used. CONCAT_ARGS joins the
// date and the time of day, so args[0] holds the whole timestamp.
static const token_rule_t networkstatus_detached_signature_token_table[] = {
    T1_START("consensus-digest", K_CONSENSUS_DIGEST, GE(1), NO_OBJ),
    T0N("additional-digest", K_ADDITIONAL_DIGEST, GE(3), NO_OBJ),
    T1("valid-after", K_VALID_AFTER, CONCAT_ARGS, NO_OBJ),
    T1("fresh-until", K_FRESH_UNTIL, CONCAT_ARGS, NO_OBJ),
    T1("valid-until", K_VALID_UNTIL, CONCAT_ARGS, NO_OBJ),
    T0N("additional-signature", K_ADDITIONAL_SIGNATURE, GE(4), NEED_OBJ),
    T1N("directory-signature", K_DIRECTORY_SIGNATURE, GE(2), NEED_OBJ),
    END_OF_TABLE,
};

/* The name of the full flavor in the maps. */
static const char FLAVOR_NS_NAME[] = "ns";

/* One digest line. 0 when stored or skipped, -1 to refuse the document (after a warning). */
static int add_digest(ns_detached_signatures_t *sigs, const char *flavor, const char *algname,
                      const char *hex)
{
    const int alg = crypto_digest_algorithm_parse_name(algname);
    if (alg < 0) {
        log_warn(LD_DIR, "Unrecognized algorithm name %s", token_text_for_log(algname));
        return 0;
    }
    // This test also keeps alg within the array d->d that it indexes below.
    if (alg >= N_COMMON_DIGEST_ALGORITHMS) {
        /* The record keeps SHA-1 and SHA-256 only; other digests have nowhere to go. */
        log_debug(LD_DIR, "No slot for a %s digest of %s on detached signatures; skipping", algname,
                  token_text_for_log(flavor));
        return 0;
    }
    // The text must have exactly two hex digits per byte: 40 for the 20 bytes of SHA-1, 64 for the
    // 32 bytes of SHA-256.
    const size_t want = alg == DIGEST_SHA1 ? HEX_DIGEST_LEN : HEX_DIGEST256_LEN;
    if (strlen(hex) != want) {
        log_warn(LD_DIR, "Wrong length on consensus-digest in detached networkstatus signatures");
        return -1;
    }
    // The digests of one flavor share a record, made by the first line that needs it. The map owns
    // it from then on, so the error returns below need not free it.
    auto *d = strmap_get_as<common_digests_t>(sigs->digests, flavor);
    if (!d) {
        d = static_cast<common_digests_t *>(mox_malloc_zero(sizeof(common_digests_t)));
        strmap_set(sigs->digests, flavor, d);
    }
    char *slot = d->d[alg];
    // The record starts zeroed, so a slot that is not all zero was filled by an earlier line. The
    // first digest is kept and the repeat is skipped.
    if (!mox_mem_is_zero(slot, DIGEST256_LEN)) {
        log_warn(LD_DIR, "Multiple digests for %s with %s on detached signatures document",
                 token_text_for_log(flavor), algname);
        return 0;
    }
    if (base16_decode(slot, DIGEST256_LEN, hex, want) < 0) {
        memset(slot, 0, DIGEST256_LEN);
        log_warn(LD_DIR, "Bad encoding on consensus-digest in detached networkstatus signatures");
        return -1;
    }
    return 0;
}

/* One signature line. 0 when stored or skipped, -1 to refuse the document. */
static int add_signature(ns_detached_signatures_t *sigs, const directory_token_t *tok,
                         const char *flavor, const char *algname, const char *id_hex,
                         const char *sk_hex)
{
    // Unlike add_digest, this takes every algorithm the name parser knows, because alg is stored
    // as a value in the signature and does not index an array.
    const int alg = crypto_digest_algorithm_parse_name(algname);
    if (alg < 0) {
        log_warn(LD_DIR, "Unrecognized algorithm name %s", token_text_for_log(algname));
        return 0;
    }
    // Checked only after the algorithm is recognized: a bad object under an unknown algorithm is
    // skipped with its line, under a known one it refuses the document.
    if (!tok->object_type || strcmp(tok->object_type, "SIGNATURE") != 0 ||
        tok->object_size < MIN_SIGNATURE_OBJECT_LEN ||
        tok->object_size > MAX_SIGNATURE_OBJECT_LEN) {
        log_warn(LD_DIR, "Bad object type or length on directory-signature");
        return -1;
    }
    /* The two digests are quoted and escaped in the warnings: the text comes from the peer. */
    char id[DIGEST_LEN], sk[DIGEST_LEN];
    // The exact length ensures that all of id is written before it is compared and copied below;
    // the same holds for sk.
    if (strlen(id_hex) != HEX_DIGEST_LEN || base16_decode(id, sizeof(id), id_hex, HEX_DIGEST_LEN)) {
        log_warn(LD_DIR, "Error decoding declared identity %s in network-status vote.",
                 escaped(id_hex));
        return -1;
    }
    if (strlen(sk_hex) != HEX_DIGEST_LEN || base16_decode(sk, sizeof(sk), sk_hex, HEX_DIGEST_LEN)) {
        log_warn(LD_DIR, "Error decoding declared signing key digest %s in network-status vote.",
                 escaped(sk_hex));
        return -1;
    }
    auto *list = strmap_get_as<smartlist_t>(sigs->signatures, flavor);
    if (!list) {
        list = smartlist_new();
        strmap_set(sigs->signatures, flavor, list);
    }
    // A duplicate matches in algorithm, identity and signing key together. One authority may thus
    // have both a SHA-1 and a SHA-256 signature in the same flavor, but a second SHA-1 one with
    // the same key is dropped and the first stays.
    for (const document_signature_t *old : smartlist_items<const document_signature_t>(list)) {
        if ((int)old->alg == alg && !memcmp(old->identity_digest, id, DIGEST_LEN) &&
            !memcmp(old->signing_key_digest, sk, DIGEST_LEN)) {
            log_warn(LD_DIR, "Two signatures with identical keys and algorithm found.");
            return 0;
        }
    }
    auto *sig = static_cast<document_signature_t *>(mox_malloc_zero(sizeof(document_signature_t)));
    sig->alg = (digest_algorithm_t)alg;
    memcpy(sig->identity_digest, id, DIGEST_LEN);
    memcpy(sig->signing_key_digest, sk, DIGEST_LEN);
    // The token does not outlive the parse, so the record needs its own copy of the signature
    // bytes.
    sig->signature = static_cast<char *>(mox_memdup(tok->object_body, tok->object_size));
    sig->signature_len = tok->object_size;
    smartlist_add(list, sig);
    return 0;
}

/* The fields of the tokenized document. 0, or -1 after a warning. */
static int fill_detached(ns_detached_signatures_t *sigs, smartlist_t *tokens)
{
    // Lines for the full flavor name neither flavor nor algorithm, so "ns" and "sha1" are filled
    // in for them; additional lines carry both as their first two arguments.
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(tokens)) {
        int r = 0;
        if (t->tp == K_CONSENSUS_DIGEST)
            r = add_digest(sigs, FLAVOR_NS_NAME, "sha1", t->args[0]);
        else if (t->tp == K_ADDITIONAL_DIGEST)
            r = add_digest(sigs, t->args[0], t->args[1], t->args[2]);
        if (r < 0)
            return -1;
    }
    // The result of find_by_keyword is used without a null check, here and for the next two times,
    // which relies on the table making these keywords mandatory.
    if (parse_iso_time(find_by_keyword(tokens, K_VALID_AFTER)->args[0], &sigs->valid_after) < 0) {
        log_warn(LD_DIR, "Bad valid-after in detached networkstatus signatures");
        return -1;
    }
    if (parse_iso_time(find_by_keyword(tokens, K_FRESH_UNTIL)->args[0], &sigs->fresh_until) < 0) {
        log_warn(LD_DIR, "Bad fresh-until in detached networkstatus signatures");
        return -1;
    }
    if (parse_iso_time(find_by_keyword(tokens, K_VALID_UNTIL)->args[0], &sigs->valid_until) < 0) {
        log_warn(LD_DIR, "Bad valid-until in detached networkstatus signatures");
        return -1;
    }
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(tokens)) {
        int r = 0;
        if (t->tp == K_DIRECTORY_SIGNATURE)
            r = add_signature(sigs, t, FLAVOR_NS_NAME, "sha1", t->args[0], t->args[1]);
        else if (t->tp == K_ADDITIONAL_SIGNATURE)
            r = add_signature(sigs, t, t->args[0], t->args[1], t->args[2], t->args[3]);
        if (r < 0)
            return -1;
    }
    return 0;
}

ns_detached_signatures_t *networkstatus_parse_detached_signatures(const char *s, const char *eos)
{
    auto *sigs =
        static_cast<ns_detached_signatures_t *>(mox_malloc_zero(sizeof(ns_detached_signatures_t)));
    // Both maps exist before any parsing, so the helpers can look up flavors at once and a failed
    // parse can free a partly filled record.
    sigs->digests = strmap_new();
    sigs->signatures = strmap_new();
    memarea_t *area = memarea_new();
    smartlist_t *tokens = smartlist_new();
    bool ok = false;
    if (tokenize_string(area, s, eos, tokens, networkstatus_detached_signature_token_table, 0) < 0)
        log_warn(LD_DIR, "Error tokenizing detached networkstatus signatures");
    else
        ok = fill_detached(sigs, tokens) == 0;
    // Tokens are cleared before the arena they were made from is dropped. This runs on success and
    // failure alike.
    token_list_clear(tokens);
    smartlist_free(tokens);
    memarea_drop_all(area);
    // The macro also sets sigs to null, which makes the return below yield null on failure.
    if (!ok)
        ns_detached_signatures_free(sigs);
    return sigs;
}

/* A signature list of a detached-signatures record, with its signatures. */
static void free_signature_list(void *p)
{
    auto *sigs = static_cast<smartlist_t *>(p);
    SMARTLIST_FOREACH(sigs, document_signature_t *, sig, document_signature_free(sig));
    smartlist_free(sigs);
}

void ns_detached_signatures_free_(ns_detached_signatures_t *s)
{
    if (!s)
        return;
    // The two maps need different value destructors: a signature list owns its elements, while a
    // digest record is one flat block that a plain free releases.
    if (s->signatures)
        strmap_free_(s->signatures, free_signature_list);
    if (s->digests)
        strmap_free_(s->digests, mox_free_);
    mox_free(s);
}
