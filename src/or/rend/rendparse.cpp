/*
 * Turns the text of onion-service documents into structures, checking each item before handing it
 * over. A descriptor is cut out of its text, hashed, split into tokens by a rule table, and handed
 * out only after its signature and ID agree with its own key. Its introduction points leave that
 * step as an opaque block: a client passes the block through rend_decrypt_introduction_points if
 * it is encrypted, then gives the plain text to rend_parse_introduction_points. Client-keys text
 * goes through the same cutting and tokenizing loop. Tokens live in an arena that is reused from
 * item to item, so whatever must outlast an item is copied, or moved out by nulling the token's
 * pointer.
 */
#include "or/rend/rendparse.h"

#include <climits>
#include <cstring>
#include <memory>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/extend_info_st.h"
#include "or/nodelist/sigcommon.h"
#include "or/history/rephist.h"
#include "or/rend/rendcommon.h"

// The T1 rows are fetched below with find_by_keyword and used without a null check, and args[0] is
// read because the row demands an argument. Loosening a row to T01 or to fewer arguments therefore
// means changing its reader too.
const token_rule_t desc_token_table[] = {
    T1_START("rendezvous-service-descriptor", R_RENDEZVOUS_SERVICE_DESCRIPTOR, EQ(1), NO_OBJ),
    T1("version", R_VERSION, EQ(1), NO_OBJ),
    T1("permanent-key", R_PERMANENT_KEY, NO_ARGS, NEED_KEY_1024),
    T1("secret-id-part", R_SECRET_ID_PART, EQ(1), NO_OBJ),
    T1("publication-time", R_PUBLICATION_TIME, CONCAT_ARGS, NO_OBJ),
    /* A service that offers no introduction protocol lists none. */
    T1("protocol-versions", R_PROTOCOL_VERSIONS, (token_args_t{0, 1, 0}), NO_OBJ),
    T01("introduction-points", R_INTRODUCTION_POINTS, NO_ARGS, NEED_OBJ),
    T1_END("signature", R_SIGNATURE, NO_ARGS, NEED_OBJ),
    END_OF_TABLE,
};

// All five rows are required, which is where the count of 5 in rend_parse_introduction_points
// comes from.
const token_rule_t ipo_token_table[] = {
    T1_START("introduction-point", R_IPO_IDENTIFIER, EQ(1), NO_OBJ),
    T1("ip-address", R_IPO_IP_ADDRESS, EQ(1), NO_OBJ),
    T1("onion-port", R_IPO_ONION_PORT, EQ(1), NO_OBJ),
    T1("onion-key", R_IPO_ONION_KEY, NO_ARGS, NEED_KEY_1024),
    T1("service-key", R_IPO_SERVICE_KEY, NO_ARGS, NEED_KEY_1024),
    END_OF_TABLE,
};

// Two rows are required and client-key is optional, so an entry has at least 2 tokens. The name is
// read as joined arguments, so a name with a space reaches the name check whole instead of being
// cut at its first word.
const token_rule_t client_keys_token_table[] = {
    T1_START("client-name", C_CLIENT_NAME, CONCAT_ARGS, NO_OBJ),
    T1("descriptor-cookie", C_DESCRIPTOR_COOKIE, EQ(1), NO_OBJ),
    T01("client-key", C_CLIENT_KEY, NO_ARGS, NEED_SKEY_1024),
    END_OF_TABLE,
};

namespace
{

/* A parse's tokens and their arena, released together however the parse ends. */
struct token_scratch {
    memarea_t *area = memarea_new();
    smartlist_t *tokens = smartlist_new();
    // Copying is forbidden because two owners would release the same list and arena twice.
    token_scratch() = default;
    token_scratch(const token_scratch &) = delete;
    token_scratch &operator=(const token_scratch &) = delete;
    /* Empties the list (freeing keys no parser took) and the arena for the next item. */
    void clear()
    {
        // The order matters: the tokens are reached through the list and live in the arena, so
        // their keys must be freed before the list is emptied and the arena reused. A key whose
        // token pointer was set to null is left to its new owner.
        token_list_clear(tokens);
        smartlist_clear(tokens);
        memarea_clear(area);
    }
    ~token_scratch()
    {
        // Same order as in clear(): keys first, then the list, then the memory holding the tokens.
        token_list_clear(tokens);
        smartlist_free(tokens);
        memarea_drop_all(area);
    }
};

using desc_ptr =
    std::unique_ptr<rend_service_descriptor_t, c_deleter<rend_service_descriptor_free_>>;
using intro_ptr = std::unique_ptr<rend_intro_point_t, c_deleter<rend_intro_point_free_>>;

// The trailing space in these prefixes is part of the match: without it "introduction-point" would
// also match a line beginning with "introduction-points".
constexpr char DESC_START[] = "rendezvous-service-descriptor ";
constexpr char INTRO_START[] = "introduction-point ";
constexpr char CLIENT_START[] = "client-name ";

/* The end of the item that starts at start: just after the line feed that precedes the next
 * line beginning with item_start, or eos. */
const char *item_end(const char *start, const char *eos, const char *item_start)
{
    // The longest prefix has 30 characters; with the line feed and the NUL it takes 32 of these 64
    // bytes.
    char needle[64];
    const size_t n = (size_t)mox_snprintf(needle, sizeof(needle), "\n%s", item_start);
    // The line feed in the needle ties the match to the start of a line and keeps the item's own
    // first line, at start, from matching itself.
    const char *next =
        static_cast<const char *>(mox_memmem(start, (size_t)(eos - start), needle, n));
    // Skipping the line feed leaves the result on the first letter of the next item, so it serves
    // both as this item's end and as the next item's start. The result lies past start whenever a
    // next item is found, so the loops that use it advance.
    return next ? next + 1 : eos;
}

/* Decodes exactly len_base32 characters of text into out_len bytes. 0, or -1 when the text has
 * another length or a character outside the alphabet. */
int decode_base32_exact(char *out, size_t out_len, const char *text, size_t len_base32)
{
    // Both tests are needed: the first fixes the length, the second requires the run of base32
    // characters to cover all of it.
    if (strlen(text) != len_base32 || strspn(text, BASE32_CHARS) != len_base32)
        return -1;
    return base32_decode(out, out_len, text, len_base32) < 0 ? -1 : 0;
}

/* Sets the protocol bits named in a comma-separated list; other items are ignored. */
uint16_t parse_protocol_versions(const char *list)
{
    // One bit per version number: "2,3" gives (1 << 2) | (1 << 3) = 12, and an empty list gives 0.
    uint16_t protocols = 0;
    smartlist_t *items = smartlist_new();
    smartlist_split_string(items, list, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    for (const char *item : smartlist_items<const char>(items)) {
        int ok = 0;
        // An item that is not a number, or is at or above the mask width, is skipped without
        // failing the descriptor. The width test also bounds the shift count.
        const long v = mox_parse_long(item, 10, 0, INT_MAX, &ok, nullptr);
        if (ok && v < REND_PROTOCOL_VERSION_BITMASK_WIDTH)
            protocols |= (uint16_t)(1u << v);
    }
    // The split pieces are separate allocations, so they are freed before the list that points to
    // them.
    SMARTLIST_FOREACH(items, char *, cp, mox_free_(cp));
    smartlist_free(items);
    return protocols;
}

} // namespace

/* Checks that desc starts as a descriptor and that the one it starts is not too large. Sets
 * desc_hash to the digest its signature covers and *eos_out to where it ends. 0, or -1 after a
 * note. */
static int locate_descriptor(const char *desc, char *desc_hash, const char **eos_out)
{
    if (strcmpstart(desc, DESC_START)) {
        log_info(LD_REND, "Descriptor does not start correctly.");
        return -1;
    }
    const size_t desc_len = strlen(desc);
    // The two markers bound the signed text, from the opening keyword to the signature line. The
    // digest is kept for check_desc_signature, which runs only once the tokens are parsed.
    if (router_get_hash_impl(desc, desc_len, desc_hash, DESC_START, "\nsignature") < 0) {
        log_warn(LD_REND, "Couldn't compute descriptor hash.");
        return -1;
    }
    const char *eos = item_end(desc, desc + desc_len, DESC_START);
    // The size is measured to the end of this descriptor, so others following in the same text do
    // not count against it. Exactly REND_DESC_MAX_SIZE bytes still pass.
    if (eos - desc > REND_DESC_MAX_SIZE) {
        log_warn(LD_REND,
                 "Descriptor length is %d which exceeds maximum rendezvous descriptor size of %d "
                 "bytes.",
                 (int)(eos - desc), REND_DESC_MAX_SIZE);
        return -1;
    }
    *eos_out = eos;
    return 0;
}

/* The descriptor ID into desc_id_out, the version, which must be 2, and the permanent key, which
 * moves from its token to result. 0, or -1 after a warning. */
static int parse_desc_id_and_version(smartlist_t *tokens, rend_service_descriptor_t *result,
                                     char *desc_id_out)
{
    directory_token_t *tok = find_by_keyword(tokens, R_RENDEZVOUS_SERVICE_DESCRIPTOR);
    if (!rend_valid_descriptor_id(tok->args[0])) {
        log_warn(LD_REND, "Invalid descriptor ID: '%s'", token_text_for_log(tok->args[0]));
        return -1;
    }
    // The caller's buffer is filled before the version, key and signature are checked. After a
    // failed parse it may hold the ID of a refused descriptor, so it counts only when the whole
    // parse returns 0.
    if (base32_decode(desc_id_out, DIGEST_LEN, tok->args[0], REND_DESC_ID_V2_LEN_BASE32) < 0) {
        log_warn(LD_REND, "Descriptor ID contains illegal characters: %s",
                 token_text_for_log(tok->args[0]));
        return -1;
    }

    tok = find_by_keyword(tokens, R_VERSION);
    int ok = 0;
    // The upper bound of INT_MAX keeps the cast to int exact; ok tells a failed conversion from a
    // real number.
    result->version = (int)mox_parse_long(tok->args[0], 10, 0, INT_MAX, &ok, nullptr);
    if (!ok || result->version != 2) {
        log_warn(LD_REND, "Unrecognized descriptor version: %s", token_text_for_log(tok->args[0]));
        return -1;
    }

    tok = find_by_keyword(tokens, R_PERMANENT_KEY);
    // The key changes owner here. Nulling the token's pointer keeps token_scratch from freeing it,
    // and check_desc_signature later reads it from result, so this step must come first.
    result->pk = tok->key;
    tok->key = nullptr;
    return 0;
}

/* The secret ID part, DIGEST_LEN bytes into secret_id_part. 0, or -1 after a warning. */
static int parse_secret_id_part(smartlist_t *tokens, char *secret_id_part)
{
    const directory_token_t *tok = find_by_keyword(tokens, R_SECRET_ID_PART);
    // Base32 carries 5 bits a character, so the 20 bytes of a digest (160 bits) need 32
    // characters. The length is fixed before decoding so that the whole output gets filled.
    if (strlen(tok->args[0]) != REND_SECRET_ID_PART_LEN_BASE32 ||
        strspn(tok->args[0], BASE32_CHARS) != REND_SECRET_ID_PART_LEN_BASE32) {
        log_warn(LD_REND, "Invalid secret ID part: '%s'", token_text_for_log(tok->args[0]));
        return -1;
    }
    if (base32_decode(secret_id_part, DIGEST_LEN, tok->args[0], REND_SECRET_ID_PART_LEN_BASE32) <
        0) {
        log_warn(LD_REND, "Secret ID part contains illegal characters: %s",
                 token_text_for_log(tok->args[0]));
        return -1;
    }
    return 0;
}

/* Copies the encrypted introduction points, if any, into *copy_out (caller frees; null when
 * there are none) and their size into *size_out. Only copied: the client decides whether to
 * decrypt them and then parses them. 0, or -1 after a warning with nothing copied. */
static int copy_intro_points(smartlist_t *tokens, char **copy_out, size_t *size_out)
{
    // This is the one optional row, hence the lookup that may return null. A descriptor without
    // introduction points is valid and leaves the copy null and the size 0.
    const directory_token_t *tok = find_opt_by_keyword(tokens, R_INTRODUCTION_POINTS);
    *copy_out = nullptr;
    *size_out = 0;
    if (!tok)
        return 0;
    // The object's label is checked because the tokenizer rule asks only for some object, not for
    // a particular type.
    if (strcmp(tok->object_type, "MESSAGE")) {
        log_warn(LD_DIR, "Bad object type: introduction points should be of type MESSAGE");
        return -1;
    }
    *size_out = tok->object_size;
    *copy_out = static_cast<char *>(mox_memdup(tok->object_body, tok->object_size));
    return 0;
}

/* Checks the signature over desc_hash with the descriptor's permanent key, and that the key and
 * the secret ID part give the descriptor ID it states. 0, or -1 after a warning. */
static int check_desc_signature(smartlist_t *tokens, const char *desc_hash,
                                const rend_service_descriptor_t *result, const char *desc_id,
                                const char *secret_id_part)
{
    directory_token_t *tok = find_by_keyword(tokens, R_SIGNATURE);
    note_crypto_pk_op(VERIFY_RTR);
    // The key comes from the descriptor itself, so this proves only that the holder of that key
    // signed the text.
    if (check_signature_token(desc_hash, tok, result->pk, 0, "v2 rendezvous service descriptor") <
        0)
        return -1;

    // Ties the key to the ID: the ID is computed again from the key's digest and the secret ID
    // part and must equal the stated one. Without this, anyone could sign a descriptor with a
    // fresh key under another service's ID.
    char public_key_hash[DIGEST_LEN];
    if (crypto_pk_get_digest(result->pk, public_key_hash) < 0) {
        log_warn(LD_REND, "Unable to compute rend descriptor public key digest");
        return -1;
    }
    char test_desc_id[DIGEST_LEN];
    rend_get_descriptor_id_bytes(test_desc_id, public_key_hash, secret_id_part);
    if (mox_memneq(desc_id, test_desc_id, DIGEST_LEN)) {
        log_warn(LD_REND, "Parsed descriptor ID does not match computed descriptor ID.");
        return -1;
    }
    return 0;
}

// Results are built in local owners and released to the caller only after the last check, so a
// return in between frees the partial descriptor and the copied block by itself. The order is
// fixed by the data: the signature check needs the hash, the key, the ID and the secret ID part
// from the earlier steps.
int rend_parse_v2_service_descriptor(rend_service_descriptor_t **parsed_out, char *desc_id_out,
                                     char **intro_points_encrypted_out,
                                     size_t *intro_points_encrypted_size_out,
                                     size_t *encoded_size_out, const char **next_out,
                                     const char *desc, int as_hsdir)
{
    mox_assert(desc);
    *parsed_out = nullptr;
    *intro_points_encrypted_out = nullptr;
    *intro_points_encrypted_size_out = 0;
    *encoded_size_out = 0;
    *next_out = nullptr;

    char desc_hash[DIGEST_LEN];
    const char *eos = nullptr;
    if (locate_descriptor(desc, desc_hash, &eos) < 0)
        return -1;

    token_scratch scratch;
    // Tokenizing stops at eos, so a following descriptor cannot supply a missing line. Once this
    // succeeds the caller learns where the next descriptor starts and can step over this one if it
    // fails a later check.
    if (tokenize_string(scratch.area, desc, eos, scratch.tokens, desc_token_table, 0)) {
        log_warn(LD_REND, "Error tokenizing descriptor.");
        return -1;
    }
    *next_out = eos;
    *encoded_size_out = (size_t)(eos - desc);
    // Seven is the number of required rows in desc_token_table; introduction-points would be an
    // eighth token.
    if (smartlist_len(scratch.tokens) < 7) {
        log_warn(LD_REND, "Impossibly short descriptor.");
        return -1;
    }

    // Zeroed, so that members not yet filled are null if an early return destroys the descriptor.
    desc_ptr result(static_cast<rend_service_descriptor_t *>(
        mox_malloc_zero(sizeof(rend_service_descriptor_t))));
    if (parse_desc_id_and_version(scratch.tokens, result.get(), desc_id_out) < 0)
        return -1;
    char secret_id_part[DIGEST_LEN];
    if (parse_secret_id_part(scratch.tokens, secret_id_part) < 0)
        return -1;

    // The time is a date and a clock time with a space between, two words on the line. CONCAT_ARGS
    // in the table joins them, so args[0] holds both.
    directory_token_t *tok = find_by_keyword(scratch.tokens, R_PUBLICATION_TIME);
    if (parse_iso_time_(tok->args[0], &result->timestamp, as_hsdir)) {
        log_warn(LD_REND, "Invalid publication time: '%s'", token_text_for_log(tok->args[0]));
        return -1;
    }

    tok = find_by_keyword(scratch.tokens, R_PROTOCOL_VERSIONS);
    // This row allows zero arguments, so args[0] may be read only after n_args is checked.
    result->protocols = tok->n_args ? parse_protocol_versions(tok->args[0]) : 0;

    char *intro_copy = nullptr;
    size_t intro_size = 0;
    if (copy_intro_points(scratch.tokens, &intro_copy, &intro_size) < 0)
        return -1;
    // Takes over the copy at once, so that it is freed if the signature check below fails.
    std::unique_ptr<char, c_deleter<mox_free_>> intro_holder(intro_copy);

    if (check_desc_signature(scratch.tokens, desc_hash, result.get(), desc_id_out, secret_id_part) <
        0)
        return -1;

    *intro_points_encrypted_out = intro_holder.release();
    *intro_points_encrypted_size_out = intro_size;
    *parsed_out = result.release();
    return 0;
}

// The first byte selects the layout. Basic: type, group count, client entries, IV, ciphertext; the
// cookie opens one entry, which yields the session key for the ciphertext. Stealth: type, IV,
// ciphertext, with the cookie itself as the key. Any other type is refused, so a plain-text block
// must not be passed in.
int rend_decrypt_introduction_points(char **ipos_decrypted, size_t *ipos_decrypted_size,
                                     const char *descriptor_cookie, const char *ipos_encrypted,
                                     size_t ipos_encrypted_size)
{
    mox_assert(ipos_encrypted);
    mox_assert(descriptor_cookie);
    *ipos_decrypted = nullptr;
    *ipos_decrypted_size = 0;
    // Makes the type and count bytes readable and keeps the later "size - 2" from wrapping below
    // zero.
    if (ipos_encrypted_size < 2) {
        log_warn(LD_REND, "Size of encrypted introduction points is too small.");
        return -1;
    }

    const auto type = (uint8_t)ipos_encrypted[0];
    if (type == REND_BASIC_AUTH) {
        /* The group count is an unsigned byte: the writer uses all of it, up to 255 groups. */
        const size_t client_blocks = (uint8_t)ipos_encrypted[1];
        // Entries come in whole groups, so the count byte is multiplied twice. With 16 entries to
        // a group and 20 bytes to an entry, for example, a count of 2 gives 2 * 16 * 20 = 640
        // bytes.
        const size_t entries_len =
            client_blocks * REND_BASIC_AUTH_CLIENT_MULTIPLE * REND_BASIC_AUTH_CLIENT_ENTRY_LEN;
        /* At least one byte of ciphertext after the entries and the IV. */
        if (ipos_encrypted_size - 2 < entries_len + CIPHER_IV_LEN + 1) {
            log_warn(LD_REND, "Size of encrypted introduction points is too small.");
            return -1;
        }
        const char *entries = ipos_encrypted + 2;
        const char *iv = entries + entries_len;
        // The size check above keeps this subtraction from wrapping and leaves at least
        // CIPHER_IV_LEN + 1 bytes.
        const size_t payload_len = ipos_encrypted_size - 2 - entries_len; /* IV and ciphertext */

        // The client's ID in the entry list is the leading part of a digest over its cookie and
        // the IV, so the same cookie gives a different ID under a different IV. The cookie must go
        // in before the IV, or no entry will match.
        char client_id[DIGEST_LEN];
        crypto_digest_t *digest = crypto_digest_new();
        crypto_digest_add_bytes(digest, descriptor_cookie, REND_DESC_COOKIE_LEN);
        crypto_digest_add_bytes(digest, iv, CIPHER_IV_LEN);
        crypto_digest_get_digest(digest, client_id, REND_BASIC_AUTH_CLIENT_ID_LEN);
        crypto_digest_free(digest);

        // entries_len is a multiple of the entry length, so each step lands on a full entry. A
        // count of 0 skips the loop and ends in the warning after it.
        for (size_t pos = 0; pos < entries_len; pos += REND_BASIC_AUTH_CLIENT_ENTRY_LEN) {
            if (!mox_memeq(entries + pos, client_id, REND_BASIC_AUTH_CLIENT_ID_LEN))
                continue;
            char session_key[CIPHER_KEY_LEN];
            // After the ID, an entry holds the session key encrypted with this client's cookie.
            crypto_cipher_t *cipher = crypto_cipher_new(descriptor_cookie);
            const int r = crypto_cipher_decrypt(
                cipher, session_key, entries + pos + REND_BASIC_AUTH_CLIENT_ID_LEN, CIPHER_KEY_LEN);
            crypto_cipher_free(cipher);
            if (r < 0) {
                memwipe(session_key, 0, sizeof(session_key));
                log_warn(LD_REND, "Could not decrypt session key for client.");
                return -1;
            }
            // The input starts with the IV, which yields no plaintext, so the output is that much
            // shorter. One byte more is allocated for the closing NUL.
            const size_t len = payload_len - CIPHER_IV_LEN;
            char *dec = static_cast<char *>(mox_malloc(len + 1));
            const ssize_t declen =
                crypto_cipher_decrypt_with_iv(session_key, dec, len, iv, payload_len);
            // Wiped before the result is looked at, so that no path out of here leaves the key on
            // the stack.
            memwipe(session_key, 0, sizeof(session_key));
            if (declen < 0) {
                log_warn(LD_REND, "Could not decrypt introduction point string.");
                mox_free(dec);
                return -1;
            }
            dec[declen] = '\0';
            // An ID is only a shortened digest, so another client's entry can match by chance and
            // decrypt to noise. The expected first keyword tells the two apart, and on a mismatch
            // the search goes on with the next entry.
            if (fast_memcmpstart(dec, (size_t)declen, INTRO_START)) {
                log_warn(LD_REND, "Decrypted introduction points don't look like we could parse "
                                  "them.");
                mox_free(dec);
                continue;
            }
            *ipos_decrypted = dec;
            *ipos_decrypted_size = (size_t)declen;
            return 0;
        }
        // Reached when no entry carried this client's ID, or when those that did gave no readable
        // text.
        log_warn(LD_REND, "Could not decrypt introduction points. Please check your "
                          "authorization for this service!");
        return -1;
    }
    if (type == REND_STEALTH_AUTH) {
        // The least possible block is the type byte, the IV and one byte of ciphertext, so len
        // below is at least 1. With a 16-byte IV that is 18 bytes: 18 - 1 - 16 = 1.
        if (ipos_encrypted_size < CIPHER_IV_LEN + 2) {
            log_warn(LD_REND, "Size of encrypted introduction points is too small.");
            return -1;
        }
        const size_t len = ipos_encrypted_size - 1 - CIPHER_IV_LEN;
        char *dec = static_cast<char *>(mox_malloc(len + 1));
        // The cookie is the key directly, with no entry list to search. A return of 0 says only
        // that the bytes were decrypted; whether they are introduction points shows when
        // rend_parse_introduction_points reads them.
        const ssize_t declen = crypto_cipher_decrypt_with_iv(
            descriptor_cookie, dec, len, ipos_encrypted + 1, ipos_encrypted_size - 1);
        if (declen < 0) {
            log_warn(LD_REND, "Decrypting introduction points failed!");
            mox_free(dec);
            return -1;
        }
        dec[declen] = '\0';
        *ipos_decrypted = dec;
        *ipos_decrypted_size = (size_t)declen;
        return 0;
    }
    log_warn(LD_REND, "Unknown authorization type number: %d", (int)(int8_t)ipos_encrypted[0]);
    return -1;
}

/* One introduction point from its tokens. Null after a warning. */
static rend_intro_point_t *intro_point_from_tokens(smartlist_t *tokens)
{
    intro_ptr intro(static_cast<rend_intro_point_t *>(mox_malloc_zero(sizeof(rend_intro_point_t))));
    // Attached to intro before the first check, so an early return hands it to
    // rend_intro_point_free_ together with the rest.
    extend_info_t *info = intro->extend_info =
        static_cast<extend_info_t *>(mox_malloc_zero(sizeof(extend_info_t)));

    directory_token_t *tok = find_by_keyword(tokens, R_IPO_IDENTIFIER);
    if (decode_base32_exact(info->identity_digest, DIGEST_LEN, tok->args[0],
                            REND_INTRO_POINT_ID_LEN_BASE32) < 0) {
        log_warn(LD_REND, "Identity digest contains illegal characters: %s",
                 token_text_for_log(tok->args[0]));
        return nullptr;
    }
    // The nickname is the identity in hex after a dollar sign: 1 + 40 characters and a NUL, 42
    // bytes in all.
    info->nickname[0] = '$';
    base16_encode(info->nickname + 1, sizeof(info->nickname) - 1, info->identity_digest,
                  DIGEST_LEN);

    tok = find_by_keyword(tokens, R_IPO_IP_ADDRESS);
    if (mox_addr_parse(&info->addr, tok->args[0]) < 0) {
        log_warn(LD_REND, "Could not parse introduction point address.");
        return nullptr;
    }
    // The address parser accepts other families too, so IPv4 has to be demanded separately.
    if (mox_addr_family(&info->addr) != AF_INET) {
        log_warn(LD_REND, "Introduction point address was not ipv4.");
        return nullptr;
    }

    tok = find_by_keyword(tokens, R_IPO_ONION_PORT);
    int ok = 0;
    // The range 1 to 65535 makes the cast to 16 bits exact; "0" and "65536" are both refused.
    info->port = (uint16_t)mox_parse_long(tok->args[0], 10, 1, 65535, &ok, nullptr);
    if (!ok || !info->port) {
        log_warn(LD_REND, "Introduction point onion port %s is invalid",
                 token_text_for_log(tok->args[0]));
        return nullptr;
    }

    tok = find_by_keyword(tokens, R_IPO_ONION_KEY);
    // Checked while the token still owns the key, so a refused key is freed with the tokens.
    if (!crypto_pk_public_exponent_ok(tok->key)) {
        log_warn(LD_REND, "Introduction point's onion key had invalid exponent.");
        return nullptr;
    }
    info->onion_key = tok->key;
    tok->key = nullptr;

    tok = find_by_keyword(tokens, R_IPO_SERVICE_KEY);
    // If this key is refused, the onion key already belongs to intro and goes with it, while this
    // one stays with its token.
    if (!crypto_pk_public_exponent_ok(tok->key)) {
        log_warn(LD_REND, "Introduction point key had invalid exponent.");
        return nullptr;
    }
    intro->intro_key = tok->key;
    tok->key = nullptr;
    return intro.release();
}

int rend_parse_introduction_points(rend_service_descriptor_t *parsed,
                                   const char *intro_points_encoded,
                                   size_t intro_points_encoded_size)
{
    mox_assert(parsed);
    // The list is made here, so one already present would be lost. Any call that gets past the
    // empty-input check leaves a list behind, even when it fails, so the same descriptor cannot be
    // passed in twice without clearing it.
    mox_assert(!parsed->intro_nodes);
    if (!intro_points_encoded || intro_points_encoded_size == 0) {
        log_warn(LD_REND, "Empty or zero size introduction point list");
        return -1;
    }
    parsed->intro_nodes = smartlist_new();
    const char *current = intro_points_encoded;
    const char *const end = intro_points_encoded + intro_points_encoded_size;
    token_scratch scratch;
    // Each item reaches to the next one or to the end, so after the first item the loop stops only
    // when nothing is left. Text that does not begin with an introduction point gives an empty
    // list and a result of 0, not -1.
    while (!fast_memcmpstart(current, (size_t)(end - current), INTRO_START)) {
        const char *eos = item_end(current, end, INTRO_START);
        // Drops the previous item's tokens; the keys kept from it were already moved into its
        // introduction point.
        scratch.clear();
        if (tokenize_string(scratch.area, current, eos, scratch.tokens, ipo_token_table, 0)) {
            log_warn(LD_REND, "Error tokenizing introduction point");
            return -1;
        }
        current = eos;
        if (smartlist_len(scratch.tokens) < 5) {
            log_warn(LD_REND, "Impossibly short introduction point.");
            return -1;
        }
        rend_intro_point_t *intro = intro_point_from_tokens(scratch.tokens);
        if (!intro)
            return -1;
        // The list holds the pointer from here on, so a later failing item does not affect this
        // one.
        smartlist_add(parsed->intro_nodes, intro);
    }
    return smartlist_len(parsed->intro_nodes);
}

/* Decodes a descriptor cookie: exactly 24 base64 characters giving exactly 16 bytes. 0, or -1
 * after a warning. */
static int decode_descriptor_cookie(char *cookie_out, const char *text)
{
    /* The cookie is the client's secret: a malformed one is not logged, since it may be all
     * but right. */
    if (strlen(text) != REND_DESC_COOKIE_LEN_BASE64 + 2) {
        log_warn(LD_REND, "Descriptor cookie has illegal length: [scrubbed] (%d characters)",
                 (int)strlen(text));
        return -1;
    }
    /* 24 characters may decode to up to 18 bytes. */
    char tmp[REND_DESC_COOKIE_LEN + 2];
    // 16 bytes encode to 22 characters plus two of padding, 24 in all. Unpadded text of 24
    // characters has the right length but gives 24 * 6 / 8 = 18 bytes, so the decoded size must be
    // compared as well; a negative error result fails the same comparison.
    if (base64_decode(tmp, sizeof(tmp), text, strlen(text)) != REND_DESC_COOKIE_LEN) {
        memwipe(tmp, 0, sizeof(tmp));
        log_warn(LD_REND, "Descriptor cookie contains illegal characters: [scrubbed]");
        return -1;
    }
    memcpy(cookie_out, tmp, REND_DESC_COOKIE_LEN);
    // The temporary holds the client's secret, so it is cleared on success as well as on failure.
    memwipe(tmp, 0, sizeof(tmp));
    return 0;
}

int rend_parse_client_keys(strmap_t *parsed_clients, const char *ckstr)
{
    // Text of nothing but white space passes this test, adds no entry and returns the size the map
    // already had.
    if (!ckstr || !*ckstr)
        return -1;
    token_scratch scratch;
    const char *current = eat_whitespace(ckstr);
    while (!strcmpstart(current, CLIENT_START)) {
        // The text is NUL-terminated, so its remaining length is measured again for each entry.
        const char *eos = item_end(current, current + strlen(current), CLIENT_START);
        scratch.clear();
        if (tokenize_string(scratch.area, current, eos, scratch.tokens, client_keys_token_table,
                            0)) {
            log_warn(LD_REND, "Error tokenizing client keys file.");
            return -1;
        }
        // Moved on before the entry is examined: the duplicate case below uses continue and would
        // otherwise meet the same entry for ever.
        current = eos;
        if (smartlist_len(scratch.tokens) < 2) {
            log_warn(LD_REND, "Impossibly short client key entry.");
            return -1;
        }
        directory_token_t *tok = find_by_keyword(scratch.tokens, C_CLIENT_NAME);
        const char *name = tok->args[0];
        if (!rend_valid_client_name(name)) {
            log_warn(LD_CONFIG,
                     "Illegal client name: %s. (Length must be between 1 and %d, and valid "
                     "characters are [A-Za-z0-9+-_].)",
                     token_text_for_log(name), REND_CLIENTNAME_MAX_LEN);
            return -1;
        }
        // The first entry of a name wins, and this includes names that were in the map before the
        // call. The later entry's cookie and key are not looked at.
        if (strmap_get(parsed_clients, name)) {
            log_warn(LD_CONFIG,
                     "HiddenServiceAuthorizeClient contains a duplicate client name: '%s'. "
                     "Ignoring.",
                     name);
            continue;
        }
        auto *client = static_cast<rend_authorized_client_t *>(
            mox_malloc_zero(sizeof(rend_authorized_client_t)));
        // The name lies in the token arena, which the next clear() reuses, so the client needs its
        // own copy.
        client->client_name = mox_strdup(name);
        // Stored before the key and cookie are filled in, so the map owns the client if the cookie
        // is refused. After a return of -1 the map can thus hold an entry without a valid cookie,
        // and the caller must not use it as a finished result.
        strmap_set(parsed_clients, client->client_name, client);
        tok = find_opt_by_keyword(scratch.tokens, C_CLIENT_KEY);
        if (tok) {
            // The private key moves to the client; nulling the token's pointer keeps the next
            // clear() from freeing it. Without a client-key line the member stays null from the
            // zeroed allocation.
            client->client_key = tok->key;
            tok->key = nullptr;
        }
        tok = find_by_keyword(scratch.tokens, C_DESCRIPTOR_COOKIE);
        if (decode_descriptor_cookie(client->descriptor_cookie, tok->args[0]) < 0)
            return -1;
    }
    // Counts the whole map, not just this call's additions: two new names added to a map of three
    // give 5.
    return strmap_size(parsed_clients);
}
