#include "or/nodelist/microdesc_parse.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "common/binascii.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/parsecommon.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerparse.h"
#include "or/config/nickname.h"

static const token_rule_t microdesc_token_table[] = {
    T1("onion-key", K_ONION_KEY, NO_ARGS, NEED_KEY_1024),
    T01("nmox-onion-key", K_ONION_KEY_NMOX, GE(1), NO_OBJ),
    T0N("id", K_ID, GE(2), NO_OBJ),
    T0N("a", K_A, GE(1), NO_OBJ),
    T01("family", K_FAMILY, ARGS, NO_OBJ),
    T01("p", K_P, CONCAT_ARGS, NO_OBJ),
    T01("p6", K_P6, CONCAT_ARGS, NO_OBJ),
    A01("@last-listed", A_LAST_LISTED, CONCAT_ARGS, NO_OBJ),
    END_OF_TABLE,
};

/* Fewer bytes than this cannot start another microdescriptor. */
#define MIN_MICRODESC_REMAINING 32

/* Whether the n bytes at s begin with prefix. */
static bool starts_with(const char *s, const char *eos, const char *prefix)
{
    const size_t n = strlen(prefix);
    return (size_t)(eos - s) >= n && !memcmp(s, prefix, n);
}

/* The start of the line after the one at s, or null when there is none. */
static const char *next_line(const char *s, const char *eos)
{
    const char *nl = static_cast<const char *>(memchr(s, '\n', (size_t)(eos - s)));
    return nl && nl + 1 < eos ? nl + 1 : nullptr;
}

/* Where the microdescriptor after the one at s starts, or null when the one at s runs to eos. */
static const char *find_start_of_next_microdesc(const char *s, const char *eos)
{
    s = eat_whitespace_eos(s, eos);
    if (eos - s < MIN_MICRODESC_REMAINING)
        return nullptr;
    if (*s == '@') {
        while (s && s < eos && *s == '@')
            s = next_line(s, eos);
        if (!s || eos - s < MIN_MICRODESC_REMAINING)
            return nullptr;
    }
    if (starts_with(s, eos, "onion-key") && !(s = next_line(s, eos)))
        return nullptr;
    while (eos - s > MIN_MICRODESC_REMAINING) {
        if (*s == '@' || starts_with(s, eos, "onion-key"))
            return s;
        if (!(s = next_line(s, eos)))
            return nullptr;
    }
    return nullptr;
}

/* The policy summaries parsed lately, as text and copies of their records: most relays share a
 * few summaries, and a copy costs a fraction of a parse. Only parses that succeed are kept, so
 * every summary that fails still fails, and logs, as before. */
class policy_memo
{
  public:
    policy_memo() = default;
    policy_memo(const policy_memo &) = delete;
    policy_memo &operator=(const policy_memo &) = delete;
    ~policy_memo()
    {
        for (auto &e : entries)
            short_policy_free(e.policy);
    }
    /* The summary of md's "p" line, in the room after the record when it fits (which spares
     * an allocation), else owned by md. */
    short_policy_t *parse_into(microdesc_t *md, std::string_view text)
    {
        const short_policy_t *p = find(text);
        if (!p || policy_size(p) > MICRODESC_POLICY_ROOM)
            return p ? copy(p) : nullptr;
        void *room = md + 1;
        memcpy(room, p, policy_size(p));
        md->exit_policy_inline = 1;
        return static_cast<short_policy_t *>(room);
    }
    /* parse_short_policy of the text; the caller owns the result. */
    short_policy_t *parse(std::string_view text)
    {
        const short_policy_t *p = find(text);
        return p ? copy(p) : nullptr;
    }

  private:
    /* The record of the text, parsed now when it is not among the recent ones; null (logged)
     * when it does not parse. Borrowed from the memo. */
    const short_policy_t *find(std::string_view text)
    {
        for (auto &e : entries) {
            if (e.policy && e.text == text)
                return e.policy;
        }
        std::string t(text);
        short_policy_t *p = parse_short_policy(t.c_str());
        if (!p)
            return nullptr;
        entry &e = entries[next++ % N];
        short_policy_free(e.policy);
        e.text = std::move(t);
        e.policy = p;
        return p;
    }
    static size_t policy_size(const short_policy_t *p)
    {
        return offsetof(short_policy_t, entries) + sizeof(short_policy_entry_t) * p->n_entries;
    }
    static short_policy_t *copy(const short_policy_t *p)
    {
        return static_cast<short_policy_t *>(mox_memdup(p, policy_size(p)));
    }
    static constexpr size_t N = 4;
    struct entry {
        std::string text;
        short_policy_t *policy = nullptr;
    };
    entry entries[N];
    size_t next = 0;
};

/* The lines after a microdescriptor's onion key as the fast path reads them: the text after
 * each keyword and its blank. */
struct md_fast_lines {
    std::string_view nmox, family, p, p6, ed25519;
    std::string_view a[8];
    int n_a = 0;
    bool has_nmox = false, has_family = false, has_p = false, has_p6 = false,
         has_ed25519 = false;
};

/* Splits s .. eos into plain lines of the keywords a microdescriptor's table allows, in the
 * counts it allows; false for anything else. */
static bool md_fast_split(const char *s, const char *eos, md_fast_lines *out)
{
    if (s < eos && !token_plain_text(s, (size_t)(eos - s)))
        return false;
    while (s < eos) {
        const char *nl = static_cast<const char *>(memchr(s, '\n', (size_t)(eos - s)));
        const std::string_view line(s, (size_t)(nl - s));
        s = nl + 1;
        std::string_view rest = line;
        const std::string_view kw = token_next_word(&rest);
        const bool one_word = !rest.empty() && rest.find(' ') == std::string_view::npos;
        auto once = [&rest](bool &seen, std::string_view &slot) {
            return token_take_once(&seen, &slot, rest);
        };
        bool ok = false;
        if (kw == "p")
            ok = !rest.empty() && once(out->has_p, out->p);
        else if (kw == "id")
            ok = token_next_word(&rest) == "ed25519" && !rest.empty() &&
                 rest.find(' ') == std::string_view::npos && once(out->has_ed25519, out->ed25519);
        else if (kw == "nmox-onion-key")
            ok = one_word && once(out->has_nmox, out->nmox);
        else if (kw == "family")
            ok = once(out->has_family, out->family);
        else if (kw == "a")
            ok = one_word && out->n_a < 8 && (out->a[out->n_a++] = rest, true);
        else if (kw == "p6")
            ok = !rest.empty() && once(out->has_p6, out->p6);
        if (!ok)
            return false;
    }
    return true;
}

/* The family's names as new strings, or null when one of them is no legal name. */
static smartlist_t *md_fast_family(std::string_view names)
{
    smartlist_t *family = smartlist_new();
    while (!names.empty()) {
        const std::string_view name = token_next_word(&names);
        char *copy = mox_strndup(name.data(), name.size());
        smartlist_add(family, copy);
        if (!is_legal_nickname_or_hexdigest(copy)) {
            SMARTLIST_FOREACH(family, char *, c, mox_free(c));
            smartlist_free(family);
            return nullptr;
        }
    }
    return family;
}

/* Fills md from the microdescriptor at s .. eos in place, without the tokenizer, when it is in
 * the form every relay writes: no annotations, the onion key first as canonical DER, plain lines
 * after it. False, with md untouched and nothing logged, for anything else: the general path
 * then reads it and gives its own warnings. */
static bool md_fast_fill(microdesc_t *md, const char *s, const char *eos, policy_memo *memo)
{
    static const char HEAD[] = "onion-key\n-----BEGIN RSA PUBLIC KEY-----\n";
    static const char TAIL[] = "-----END RSA PUBLIC KEY-----\n";
    const size_t head_len = sizeof(HEAD) - 1, tail_len = sizeof(TAIL) - 1;
    if ((size_t)(eos - s) < head_len + tail_len || memcmp(s, HEAD, head_len) != 0)
        return false;
    const char *body = s + head_len;
    const char *tail = static_cast<const char *>(mox_memmem(body, (size_t)(eos - body), "-----END ", 9));
    constexpr size_t MAX_KEY_BODY = 1024; /* a 1024-bit key takes under 200 */
    if (!tail || tail == body || tail[-1] != '\n' || (size_t)(tail - body) > MAX_KEY_BODY ||
        (size_t)(eos - tail) < tail_len || memcmp(tail, TAIL, tail_len) != 0)
        return false;
    md_fast_lines l;
    if (!md_fast_split(tail + tail_len, eos, &l))
        return false;

    curve25519_public_key_t nmox;
    ed25519_public_key_t ed;
    if (l.has_nmox &&
        !(l.nmox.size() == CURVE25519_BASE64_PADDED_LEN && l.nmox.back() == '=' &&
          base64_decode_fixed(reinterpret_cast<char *>(nmox.public_key), CURVE25519_PUBKEY_LEN,
                              l.nmox.data(), l.nmox.size() - 1) == 0) &&
        base64_decode_fixed(reinterpret_cast<char *>(nmox.public_key), CURVE25519_PUBKEY_LEN,
                            l.nmox.data(), l.nmox.size()) < 0)
        return false;
    if (l.has_ed25519 && base64_decode_fixed(reinterpret_cast<char *>(ed.pubkey),
                                             ED25519_PUBKEY_LEN, l.ed25519.data(),
                                             l.ed25519.size()) < 0)
        return false;

    const size_t body_len = (size_t)(tail - body);
    char der[MAX_KEY_BODY + 4];
    const int der_len = base64_decode_pem_body(der, sizeof(der), body, body_len);
    crypto_pk_t *key =
        der_len > 0 ? crypto_pk_asn1_decode_canonical(der, (size_t)der_len) : nullptr;
    if (!key || crypto_pk_num_bits(key) != 1024 || !crypto_pk_public_exponent_ok(key)) {
        crypto_pk_free(key);
        return false;
    }
    smartlist_t *family = nullptr;
    if (l.has_family && !(family = md_fast_family(l.family))) {
        crypto_pk_free(key);
        return false;
    }

    /* Nothing fails from here on: the steps are the general path's, in its order, so that what
     * the address and summary parsers log comes out once and in the same place. */
    md->onion_pkey = key;
    if (l.has_nmox) {
        md->onion_curve25519_key_storage = nmox;
        md->onion_curve25519_pkey = &md->onion_curve25519_key_storage;
    }
    if (l.has_ed25519) {
        md->ed25519_identity_key_storage = ed;
        md->ed25519_identity_pkey = &md->ed25519_identity_key_storage;
    }
    for (int i = 0; i < l.n_a; ++i) {
        const std::string arg(l.a[i]);
        if (ipv6_orport_from_string(arg.c_str(), &md->ipv6_addr, &md->ipv6_orport))
            break;
    }
    md->family = family;
    if (l.has_p)
        md->exit_policy = memo->parse_into(md, l.p);
    if (l.has_p6)
        md->ipv6_exit_policy = memo->parse(l.p6);
    return true;
}

/* The fields of a tokenized microdescriptor. 0, or -1 after a warning. */
static int fill_microdesc(microdesc_t *md, smartlist_t *tokens, policy_memo *memo)
{
    directory_token_t *tok;
    if ((tok = find_opt_by_keyword(tokens, A_LAST_LISTED))) {
        if (parse_iso_time(tok->args[0], &md->last_listed) < 0) {
            log_warn(LD_DIR, "Bad last-listed time in microdescriptor");
            return -1;
        }
    }
    tok = find_by_keyword(tokens, K_ONION_KEY);
    if (!crypto_pk_public_exponent_ok(tok->key)) {
        log_warn(LD_DIR, "Relay's onion key had invalid exponent.");
        return -1;
    }
    md->onion_pkey = tok->key;
    tok->key = nullptr;

    if ((tok = find_opt_by_keyword(tokens, K_ONION_KEY_NMOX))) {
        if (curve25519_public_from_base64(&md->onion_curve25519_key_storage, tok->args[0]) < 0) {
            log_warn(LD_DIR, "Bogus nmox-onion-key in microdesc");
            return -1;
        }
        md->onion_curve25519_pkey = &md->onion_curve25519_key_storage;
    }

    for (const directory_token_t *t : smartlist_items<const directory_token_t>(tokens)) {
        if (t->tp != K_ID || strcmp(t->args[0], "ed25519") != 0)
            continue;
        if (md->ed25519_identity_pkey) {
            log_warn(LD_DIR, "Extra ed25519 key in microdesc");
            return -1;
        }
        if (ed25519_public_from_base64(&md->ed25519_identity_key_storage, t->args[1]) < 0) {
            log_warn(LD_DIR, "Bogus ed25519 key in microdesc");
            return -1;
        }
        md->ed25519_identity_pkey = &md->ed25519_identity_key_storage;
    }

    find_single_ipv6_orport_by_keyword(tokens, K_A, &md->ipv6_addr, &md->ipv6_orport);

    if ((tok = find_opt_by_keyword(tokens, K_FAMILY))) {
        md->family = smartlist_new();
        for (int i = 0; i < tok->n_args; ++i) {
            if (!is_legal_nickname_or_hexdigest(tok->args[i])) {
                log_warn(LD_DIR, "Illegal nickname %s in family line", escaped(tok->args[i]));
                return -1;
            }
            smartlist_add(md->family, mox_strdup(tok->args[i]));
        }
    }

    /* A summary that does not parse only leaves the policy unknown. */
    if ((tok = find_opt_by_keyword(tokens, K_P)))
        md->exit_policy = memo->parse_into(md, tok->args[0]);
    if ((tok = find_opt_by_keyword(tokens, K_P6)))
        md->ipv6_exit_policy = memo->parse(tok->args[0]);
    return 0;
}

smartlist_t *microdescs_parse_from_string(const char *s, const char *eos, int allow_annotations,
                                          saved_location_t where, smartlist_t *invalid_digests_out)
{
    if (!eos)
        eos = s + strlen(s);
    const char *const start_of_input = s;
    smartlist_t *result = smartlist_new();
    smartlist_t *tokens = smartlist_new();
    memarea_t *area = memarea_new();
    const int flags = allow_annotations ? TOKENIZE_ANNOTATIONS_ALLOWED : 0;
    /* One running digest, reset from a fresh one for each body: cheaper than a new one each. */
    crypto_digest_t *fresh = crypto_digest256_new(DIGEST_SHA256);
    crypto_digest_t *work = crypto_digest_dup(fresh);
    policy_memo memo;

    s = eat_whitespace_eos(s, eos);
    while (s < eos) {
        const char *start_of_next = find_start_of_next_microdesc(s, eos);
        if (!start_of_next)
            start_of_next = eos;

        auto *md = static_cast<microdesc_t *>(
            mox_malloc_zero(sizeof(microdesc_t) + MICRODESC_POLICY_ROOM));
        const char *cp = static_cast<const char *>(
            mox_memmem(s, (size_t)(start_of_next - s), "onion-key", strlen("onion-key")));
        const bool no_onion_key = !cp;
        if (!cp)
            cp = s;
        md->bodylen = (size_t)(start_of_next - cp);
        md->saved_location = where;
        md->body = where == SAVED_IN_CACHE
                       ? const_cast<char *>(cp)
                       : static_cast<char *>(mox_memdup_nulterm(cp, md->bodylen));
        md->off = cp - start_of_input;
        crypto_digest_assign(work, fresh);
        crypto_digest_add_bytes(work, md->body, md->bodylen);
        crypto_digest_get_digest(work, md->digest, DIGEST256_LEN);
        bool ok = true;

        if (ok && no_onion_key) {
            log_fn(protocol_warn_severity(), LD_DIR,
                   "Malformed or truncated descriptor");
            ok = false;
        }
        if (ok && cp == s && md_fast_fill(md, s, start_of_next, &memo)) {
            /* read in place */
        } else if (ok &&
            tokenize_string(area, s, start_of_next, tokens, microdesc_token_table, flags) < 0) {
            log_warn(LD_DIR, "Unparseable microdescriptor");
            ok = false;
        }
        else if (ok && fill_microdesc(md, tokens, &memo) < 0)
            ok = false;

        if (ok) {
            smartlist_add(result, md);
        } else {
            if (invalid_digests_out)
                smartlist_add(invalid_digests_out, mox_memdup(md->digest, DIGEST256_LEN));
            microdesc_free(md);
        }
        token_list_clear(tokens);
        smartlist_clear(tokens);
        memarea_clear(area);
        s = start_of_next;
    }
    crypto_digest_free(fresh);
    crypto_digest_free(work);
    smartlist_free(tokens);
    memarea_drop_all(area);
    return result;
}
