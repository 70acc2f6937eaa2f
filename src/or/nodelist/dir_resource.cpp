/*
 * Splits the digest lists of directory requests into items, decoding, sorting and dropping
 * duplicates as asked. Both splitters work on a private list: they cut the text at the separators,
 * strip the compression suffix from the last item, convert what is well formed and skip the rest,
 * then append the results to the caller's list. A malformed item therefore costs only itself, and
 * the return value stays 0.
 */
#include "or/nodelist/dir_resource.h"

#include <cstring>

#include "common/binascii.h"
#include "common/crypto/crypto_format.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"

int compare_strs_(const void **a, const void **b)
{
    return strcmp(static_cast<const char *>(*a), static_cast<const char *>(*b));
}

// The arguments point at list slots, hence one dereference; memcmp rather than strcmp because raw
// digests may contain zero bytes.
int compare_pairs_(const void **a, const void **b)
{
    return memcmp(*a, *b, sizeof(fp_pair_t));
}

/* Removes ".z" from the end of the last item when it is longer than 2 characters; whether it
 * did. */
static int cut_compression_suffix(smartlist_t *items)
{
    if (!smartlist_len(items))
        return 0;
    char *last = smartlist_get_as<char>(items, smartlist_len(items) - 1);
    const size_t n = strlen(last);
    // With "AB.z" the item becomes "AB", while a bare ".z" stays as it is, so the cut never leaves
    // an empty item.
    if (n > 2 && !strcmp(last + n - 2, ".z")) {
        last[n - 2] = '\0';
        return 1;
    }
    return 0;
}

/* The items that are skipped are logged escaped: the directory server splits the URLs its
 * clients ask for, so an item may hold any byte a peer put into its request. */
int dir_split_resource_into_fingerprints(const char *resource, smartlist_t *fp_out,
                                         int *compressed_out, int flags)
{
    const int decode_hex = flags & SPLIT_DECODE_HEX;
    const int decode_base64 = flags & SPLIT_DECODE_BASE64;
    const size_t digest_len = (flags & SPLIT_DIGEST256) ? DIGEST256_LEN : DIGEST_LEN;
    const size_t hex_len = digest_len * 2;
    const size_t base64_len = digest_len == DIGEST_LEN ? BASE64_DIGEST_LEN : BASE64_DIGEST256_LEN;
    mox_assert(fp_out);
    mox_assert(!(decode_hex && decode_base64));

    smartlist_t *items = smartlist_new();
    // Base64 items cannot be joined by "+", since that is itself a base64 character.
    smartlist_split_string(items, resource, decode_base64 ? "-" : "+", 0, 0);
    // This must precede the length check: a last item of 40 hex digits plus ".z" would measure 42
    // and be skipped.
    const int compressed = cut_compression_suffix(items);
    if (compressed_out)
        *compressed_out = compressed;

    if (decode_hex || decode_base64) {
        const size_t encoded_len = decode_hex ? hex_len : base64_len;
        for (int i = 0; i < smartlist_len(items); ++i) {
            char *cp = smartlist_get_as<char>(items, i);
            if (strlen(cp) != encoded_len) {
                log_info(LD_DIR, "Skipping digest %s with non-standard length.", escaped(cp));
                // Removal moves the next item into slot i, so i steps back and the loop's
                // increment lands on it.
                smartlist_del_keeporder(items, i--);
                mox_free(cp);
                continue;
            }
            char *d = static_cast<char *>(mox_malloc_zero(digest_len));
            int ok;
            if (decode_hex)
                ok = base16_decode(d, digest_len, cp, hex_len) == 0;
            else if (digest_len == DIGEST256_LEN)
                ok = digest256_from_base64(d, cp) == 0;
            else
                ok = digest_from_base64(d, cp) == 0;
            if (!ok) {
                log_info(LD_DIR, "Skipping non-decodable digest %s", escaped(cp));
                smartlist_del_keeporder(items, i--);
                mox_free(cp);
                mox_free(d);
                continue;
            }
            smartlist_set(items, i, d);
            mox_free(cp);
        }
    }
    // Sorting comes first because the uniq functions compare neighbours only. Decoded digests are
    // raw bytes and need the fixed-length variants, not strcmp.
    if (flags & SPLIT_SORT_UNIQ) {
        if (decode_hex || decode_base64) {
            if (digest_len == DIGEST256_LEN) {
                smartlist_sort_digests256(items);
                smartlist_uniq_digests256(items);
            } else {
                smartlist_sort_digests(items);
                smartlist_uniq_digests(items);
            }
        } else {
            smartlist_sort(items, compare_strs_);
            smartlist_uniq(items, compare_strs_, mox_free_);
        }
    }
    // Ownership of the items passes to fp_out; only the list itself is freed. Entries already in
    // fp_out are neither sorted nor compared with the new ones.
    smartlist_add_all(fp_out, items);
    smartlist_free(items);
    return 0;
}

/* Skipped items are logged escaped, as above: res may be a peer's request. */
int dir_split_resource_into_fingerprint_pairs(const char *res, smartlist_t *pairs_out)
{
    mox_assert(pairs_out);
    smartlist_t *items = smartlist_new();
    smartlist_split_string(items, res, "+", 0, 0);
    (void)cut_compression_suffix(items);
    smartlist_t *pairs = smartlist_new();
    for (char *cp : smartlist_items<char>(items)) {
        // 40 digits, a dash and 40 digits make 81 characters; checking this first keeps the index
        // and offsets below inside the string.
        if (strlen(cp) != HEX_DIGEST_LEN * 2 + 1) {
            log_info(LD_DIR, "Skipping digest pair %s with non-standard length.", escaped(cp));
        } else if (cp[HEX_DIGEST_LEN] != '-') {
            log_info(LD_DIR, "Skipping digest pair %s with missing dash.", escaped(cp));
        } else {
            fp_pair_t pair;
            if (base16_decode(pair.first, DIGEST_LEN, cp, HEX_DIGEST_LEN) < 0 ||
                base16_decode(pair.second, DIGEST_LEN, cp + HEX_DIGEST_LEN + 1, HEX_DIGEST_LEN) <
                    0) {
                log_info(LD_DIR, "Skipping non-decodable digest pair %s", escaped(cp));
            } else {
                smartlist_add(pairs, mox_memdup(&pair, sizeof(pair)));
            }
        }
        // Kept or skipped, the text is done with here: a kept pair holds its own copy of the
        // decoded bytes.
        mox_free(cp);
    }
    smartlist_free(items);
    smartlist_sort(pairs, compare_pairs_);
    smartlist_uniq(pairs, compare_pairs_, mox_free_);
    smartlist_add_all(pairs_out, pairs);
    smartlist_free(pairs);
    return 0;
}
