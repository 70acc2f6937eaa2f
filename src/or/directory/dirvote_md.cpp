/*
 * Derives a relay's microdescriptors from its router descriptor and names them in vote lines by
 * SHA-256 digest. dirvote_format_all_microdesc_vote_lines walks the table of method ranges, has a
 * text formatted for each range's low method and parses it back, which yields the digest.
 * Neighbouring ranges with equal digests are then merged and each remaining one becomes an "m"
 * line. The lookup at the end goes the other way, from a vote entry and a method to the digest
 * listed there. No mutable state is shared between calls.
 */
#include "or/directory/dirvote_md.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "common/address.h"
#include "common/crypto/crypto_digest.h"
#include "common/di_ops.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/directory/dirvote_votes.h"
#include "or/mox_cert.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_parse.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/vote_routerstatus_st.h"

// Each break falls where the text gains or changes a line: "p6" at 15, the curve25519 key at 16,
// the identity at 18 and its ed25519 form at 21. Only a range's low method is ever formatted, so a
// new threshold must also start a new range here, or the methods above it would be voted with the
// older text.
const consensus_method_range_t microdesc_consensus_methods[] = {
    {13, 13}, {14, 14}, {15, 15}, {16, 17}, {18, 20}, {21, 22}, {-1, -1},
};

namespace
{

/* From these methods on, a microdescriptor carries the line named. */
constexpr int MIN_METHOD_FOR_P6_LINES = 15;
constexpr int MIN_METHOD_FOR_NMOX_KEY = 16;
constexpr int MIN_METHOD_FOR_ID_HASH_IN_MD = 18;
constexpr int MIN_METHOD_FOR_ED25519_ID_IN_MD = 21;

/* A port summary that says nothing: the relay is no exit for that family. */
constexpr char REJECT_ALL_SUMMARY[] = "reject 1-65535";

/* One range's microdescriptor on the working list of dirvote_format_all_microdesc_vote_lines. */
struct microdesc_vote_line_t {
    int low;
    // Inclusive. Merging leaves high alone and lowers low.
    int high;
    microdesc_t *md; /* owned until handed out */
    microdesc_vote_line_t *next;
};

/* The "id" line of a microdescriptor made with consensus_method, appended to chunks. */
void add_id_line(smartlist_t *chunks, const routerinfo_t *ri, int consensus_method)
{
    const mox_cert_t *cert = ri->cache_info.signing_key_cert;
    // Methods 18 to 20 give the rsa1024 form whatever the certificate holds. From 21 on the
    // ed25519 form is used, but a relay whose certificate is absent or does not include the
    // signing key still falls back to rsa1024.
    if (consensus_method >= MIN_METHOD_FOR_ED25519_ID_IN_MD && cert &&
        cert->signing_key_included) {
        char b64[ED25519_BASE64_LEN + 1];
        ed25519_public_to_base64(b64, &cert->signing_key);
        smartlist_add_asprintf(chunks, "id ed25519 %s\n", b64);
    } else {
        char b64[BASE64_DIGEST_LEN + 1];
        digest_to_base64(b64, ri->cache_info.identity_digest);
        smartlist_add_asprintf(chunks, "id rsa1024 %s\n", b64);
    }
}

/* The policy lines of the microdescriptor, appended to chunks. */
void add_policy_lines(smartlist_t *chunks, const routerinfo_t *ri, int consensus_method)
{
    if (ri->exit_policy) {
        char *summary = policy_summarize(ri->exit_policy, AF_INET);
        // A policy that rejects every port is expressed by leaving the line out, as is a summary
        // that could not be made.
        if (summary && strcmp(summary, REJECT_ALL_SUMMARY) != 0)
            smartlist_add_asprintf(chunks, "p %s\n", summary);
        mox_free(summary);
    }
    if (consensus_method >= MIN_METHOD_FOR_P6_LINES && ri->ipv6_exit_policy) {
        char *p6 = write_short_policy(ri->ipv6_exit_policy);
        if (p6 && strcmp(p6, REJECT_ALL_SUMMARY) != 0)
            smartlist_add_asprintf(chunks, "p6 %s\n", p6);
        mox_free(p6);
    }
}

/* The microdescriptor text of ri for consensus_method, or null. Caller frees. */
char *format_microdescriptor(const routerinfo_t *ri, int consensus_method)
{
    char *key = nullptr;
    size_t keylen = 0;
    // Without an onion key there is no microdescriptor at all; dirvote_create_microdescriptor
    // passes the null on and the range gets no vote line.
    if (!ri->onion_pkey ||
        crypto_pk_write_public_key_to_string(ri->onion_pkey, &key, &keylen) < 0)
        return nullptr;
    // The digest covers this text byte for byte, so authorities agree only when they write the
    // same lines in the same order. Changing order or spacing for an existing method would change
    // the digests of all relays.
    smartlist_t *chunks = smartlist_new();
    // No newline follows the key here: the PEM text brings its own, so the next line starts
    // cleanly.
    smartlist_add_asprintf(chunks, "onion-key\n%s", key);
    mox_free(key);
    if (consensus_method >= MIN_METHOD_FOR_NMOX_KEY && ri->onion_curve25519_pkey) {
        char b64[CURVE25519_BASE64_PADDED_LEN + 1];
        curve25519_public_to_base64(b64, ri->onion_curve25519_pkey);
        smartlist_add_asprintf(chunks, "nmox-onion-key %s\n", b64);
    }
    // The address and its port must both be set; either one alone gives no line.
    if (consensus_method >= MIN_METHOD_FOR_A_LINES && !mox_addr_is_null(&ri->ipv6_addr) &&
        ri->ipv6_orport)
        smartlist_add_asprintf(chunks, "a %s\n", fmt_addrport(&ri->ipv6_addr, ri->ipv6_orport));
    // The family is written in its stored order, so that order takes part in the digest as well.
    if (ri->declared_family && smartlist_len(ri->declared_family)) {
        char *family = smartlist_join_strings(ri->declared_family, " ", 0, nullptr);
        smartlist_add_asprintf(chunks, "family %s\n", family);
        mox_free(family);
    }
    add_policy_lines(chunks, ri, consensus_method);
    if (consensus_method >= MIN_METHOD_FOR_ID_HASH_IN_MD)
        add_id_line(chunks, ri, consensus_method);
    char *text = smartlist_join_strings(chunks, "", 0, nullptr);
    SMARTLIST_FOREACH(chunks, char *, c, mox_free(c));
    smartlist_free(chunks);
    return text;
}

} // namespace

microdesc_t *dirvote_create_microdescriptor(const routerinfo_t *ri, int consensus_method)
{
    char *text = format_microdescriptor(ri, consensus_method);
    if (!text)
        return nullptr;
    microdesc_t *result = nullptr;
    // Parsing our own text fills in the digest and fields that the vote lines need, and also
    // proves that readers can parse what we list.
    smartlist_t *lst = microdescs_parse_from_string(text, nullptr, 0, SAVED_NOWHERE, nullptr);
    if (lst && smartlist_len(lst) == 1) {
        result = static_cast<microdesc_t *>(smartlist_get(lst, 0));
        // Takes the result out of the list, because the shared cleanup below frees whatever is
        // still in it.
        smartlist_clear(lst);
    } else {
        log_warn(LD_BUG, "We generated a microdescriptor we couldn't parse.");
    }
    if (lst) {
        SMARTLIST_FOREACH(lst, microdesc_t *, md, microdesc_free(md));
        smartlist_free(lst);
    }
    mox_free(text);
    return result;
}

ssize_t dirvote_format_microdesc_vote_line(char *out_buf, size_t out_buf_len,
                                           const microdesc_t *md, int consensus_method_low,
                                           int consensus_method_high)
{
    char d64[BASE64_DIGEST256_LEN + 1];
    if (digest256_to_base64(d64, md->digest) < 0)
        return -1;
    char *methods = make_consensus_method_list(consensus_method_low, consensus_method_high, ",");
    const int n = snprintf(out_buf, out_buf_len, "m %s sha256=%s\n", methods, d64);
    mox_free(methods);
    // snprintf returns the length the whole line would need, without the NUL. A line of 128
    // characters in a 128-byte buffer is therefore already cut and counts as a failure.
    if (n < 0 || (size_t)n >= out_buf_len)
        return -1;
    return n;
}

vote_microdesc_hash_t *dirvote_format_all_microdesc_vote_lines(const routerinfo_t *ri, time_t now,
                                                               smartlist_t *microdescriptors_out)
{
    microdesc_vote_line_t *entries = nullptr;
    for (const consensus_method_range_t *cmr = microdesc_consensus_methods; cmr->low != -1;
         ++cmr) {
        // A range that gives nothing leaves a gap, and the adjacency test below then keeps the
        // ranges on both sides of it apart.
        microdesc_t *md = dirvote_create_microdescriptor(ri, cmr->low);
        if (!md)
            continue;
        auto *e = static_cast<microdesc_vote_line_t *>(mox_malloc_zero(sizeof(microdesc_vote_line_t)));
        e->low = cmr->low;
        e->high = cmr->high;
        e->md = md;
        // Prepending puts the highest range first, which the merge relies on: the next entry
        // always holds lower methods.
        e->next = entries;
        entries = e;
    }
    /* Adjacent ranges that give the same text share one line. */
    for (microdesc_vote_line_t *e = entries; e; e = e->next) {
        // A relay with neither a curve25519 key nor a "p6" line gives the same text for 14, 15 and
        // 16-17. The entry 16-17 first absorbs 15 and becomes 15-17, then absorbs 14 and becomes
        // 14-17, which is why this loops instead of testing once.
        while (e->next && fast_memeq(e->md->digest, e->next->md->digest, DIGEST256_LEN) &&
               e->low == e->next->high + 1) {
            microdesc_vote_line_t *dup = e->next;
            e->low = dup->low;
            microdesc_free(dup->md);
            e->next = dup->next;
            mox_free(dup);
        }
    }
    vote_microdesc_hash_t *result = nullptr;
    while (entries) {
        microdesc_vote_line_t *e = entries;
        entries = e->next;
        char buf[128];
        if (dirvote_format_microdesc_vote_line(buf, sizeof(buf), e->md, e->low, e->high) >= 0) {
            auto *h = static_cast<vote_microdesc_hash_t *>(mox_malloc_zero(sizeof(vote_microdesc_hash_t)));
            h->microdesc_hash_line = mox_strdup(buf);
            // Prepending a second time turns the order around again, so the lines come out with
            // the lowest methods first.
            h->next = result;
            result = h;
            e->md->last_listed = now;
            if (microdescriptors_out) {
                smartlist_add(microdescriptors_out, e->md);
                // The caller's list owns it now; clearing the pointer keeps the free below from
                // touching it. Without a list, or when the line could not be written, it is freed
                // here.
                e->md = nullptr;
            }
        }
        microdesc_free(e->md);
        mox_free(e);
    }
    return result;
}

int vote_routerstatus_find_microdesc_hash(char *digest256_out, const vote_routerstatus_t *vrs,
                                          int method, digest_algorithm_t alg)
{
    char mstr[16];
    char key[32];
    snprintf(mstr, sizeof(mstr), "%d", method);
    snprintf(key, sizeof(key), " %s=", crypto_digest_algorithm_get_name(alg));
    // Comparing whole numbers by length first keeps method 1 from matching the start of 16.
    const size_t mlen = strlen(mstr);
    for (const vote_microdesc_hash_t *h = vrs->microdesc; h; h = h->next) {
        const char *cp = h->microdesc_hash_line;
        for (;;) {
            // The text must open with the method numbers; one that starts with no digit is passed
            // over. For method 17 in "16,17 sha256=X", 16 has the right length but differs, the
            // comma moves cp on by 3, and 17 matches.
            const size_t num_len = strspn(cp, "0123456789");
            if (num_len == mlen && !strncmp(cp, mstr, mlen)) {
                const char *found = strstr(cp, key);
                // The line for this method settles the search: if it lacks the algorithm, later
                // lines are not tried.
                if (!found)
                    return -1;
                char d64[BASE64_DIGEST256_LEN + 1];
                // The buffer size cuts the copy after one digest's worth of base64, dropping
                // whatever follows on the line.
                strlcpy(d64, found + strlen(key), sizeof(d64));
                return digest256_from_base64(digest256_out, d64) == 0 ? 0 : -1;
            }
            if (num_len == 0 || cp[num_len] != ',')
                break;
            cp += num_len + 1;
        }
    }
    return -1;
}
