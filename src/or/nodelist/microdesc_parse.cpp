#define MICRODESC_PARSE_PRIVATE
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

int microdesc_parse_in_place = 1;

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
    int n_a = 0;
    bool has_nmox = false, has_family = false, has_p = false, has_p6 = false,
         has_ed25519 = false;
    /* The first n_a "a" lines. Only those are read, so the rest is left uninitialized: this
     * record is made for every microdescriptor. */
    struct word {
        const char *at;
        size_t len;
    } a[8];
};

/* Whether line is the keyword kw alone or followed by a blank; the text after that blank into
 * *rest. The keyword's length is known here, so the comparison is a few loads. */
template <size_t N>
static inline bool md_keyword_is(std::string_view line, const char (&kw)[N], std::string_view *rest)
{
    constexpr size_t n = N - 1;
    if (line.size() < n || memcmp(line.data(), kw, n) != 0)
        return false;
    if (line.size() == n) {
        *rest = std::string_view();
        return true;
    }
    *rest = line.substr(n + 1);
    return line[n] == ' ';
}

/* Whether text is one word: not empty, no blank. */
static bool md_one_word(std::string_view text)
{
    return !text.empty() && !memchr(text.data(), ' ', text.size());
}

/* Takes one line (without its line feed) of the keywords a microdescriptor's table allows, in
 * the counts it allows, into *out; false for anything else. Read by its first byte: this runs
 * for every line of every microdescriptor. */
static bool md_fast_line(std::string_view line, md_fast_lines *out)
{
    std::string_view rest;
    switch (line.empty() ? '\0' : line[0]) {
    case 'p':
        if (md_keyword_is(line, "p", &rest))
            return !rest.empty() && token_take_once(&out->has_p, &out->p, rest);
        return md_keyword_is(line, "p6", &rest) && !rest.empty() &&
               token_take_once(&out->has_p6, &out->p6, rest);
    /* The two keys must be one word; md_fast_keys holds them to that, as a blank is no letter
     * of their base64. */
    case 'i':
        return md_keyword_is(line, "id", &rest) && md_keyword_is(rest, "ed25519", &rest) &&
               token_take_once(&out->has_ed25519, &out->ed25519, rest);
    case 'n':
        return md_keyword_is(line, "nmox-onion-key", &rest) &&
               token_take_once(&out->has_nmox, &out->nmox, rest);
    case 'f':
        return md_keyword_is(line, "family", &rest) &&
               token_take_once(&out->has_family, &out->family, rest);
    case 'a':
        if (!md_keyword_is(line, "a", &rest) || !md_one_word(rest) || out->n_a >= 8)
            return false;
        out->a[out->n_a++] = {rest.data(), rest.size()};
        return true;
    default:
        return false;
    }
}

/* Splits s .. eos into plain lines that md_fast_line takes; false for anything else. */
static bool md_fast_split(const char *s, const char *eos, md_fast_lines *out)
{
    if (s < eos && !token_plain_text(s, (size_t)(eos - s)))
        return false;
    while (s < eos) {
        const char *nl = static_cast<const char *>(memchr(s, '\n', (size_t)(eos - s)));
        if (!md_fast_line(std::string_view(s, (size_t)(nl - s)), out))
            return false;
        s = nl + 1;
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

/* The 32-byte keys of the lines; false when one does not decode in its fixed form. */
static bool md_fast_keys(const md_fast_lines &l, curve25519_public_key_t *nmox,
                         ed25519_public_key_t *ed)
{
    if (l.has_nmox &&
        !(l.nmox.size() == CURVE25519_BASE64_PADDED_LEN && l.nmox.back() == '=' &&
          base64_decode_fixed(reinterpret_cast<char *>(nmox->public_key), CURVE25519_PUBKEY_LEN,
                              l.nmox.data(), l.nmox.size() - 1) == 0) &&
        base64_decode_fixed(reinterpret_cast<char *>(nmox->public_key), CURVE25519_PUBKEY_LEN,
                            l.nmox.data(), l.nmox.size()) < 0)
        return false;
    return !l.has_ed25519 || base64_decode_fixed(reinterpret_cast<char *>(ed->pubkey),
                                                 ED25519_PUBKEY_LEN, l.ed25519.data(),
                                                 l.ed25519.size()) == 0;
}

/* The fields of the lines that cannot fail, into md. The steps are the general path's, in its
 * order, so that what the address and summary parsers log comes out once and in the same
 * place. */
static void md_fast_apply(microdesc_t *md, const md_fast_lines &l,
                          const curve25519_public_key_t &nmox, const ed25519_public_key_t &ed,
                          policy_memo *memo)
{
    if (l.has_nmox) {
        md->onion_curve25519_key_storage = nmox;
        md->onion_curve25519_pkey = &md->onion_curve25519_key_storage;
    }
    if (l.has_ed25519) {
        md->ed25519_identity_key_storage = ed;
        md->ed25519_identity_pkey = &md->ed25519_identity_key_storage;
    }
    for (int i = 0; i < l.n_a; ++i) {
        const std::string arg(l.a[i].at, l.a[i].len);
        if (ipv6_orport_from_string(arg.c_str(), &md->ipv6_addr, &md->ipv6_orport))
            break;
    }
    if (l.has_p)
        md->exit_policy = memo->parse_into(md, l.p);
    if (l.has_p6)
        md->ipv6_exit_policy = memo->parse(l.p6);
}

/* The start of a microdescriptor as every relay writes it, and the end of its key's armour. */
static const char MD_HEAD[] = "onion-key\n-----BEGIN RSA PUBLIC KEY-----\n";
static const char MD_KEY_TAIL[] = "-----END RSA PUBLIC KEY-----\n";
static_assert(sizeof(MD_HEAD) - 1 == MICRODESC_ONION_KEY_TEXT_OFF);

/* Fills md from the microdescriptor at s .. eos in place, without the tokenizer, when it is in
 * the form every relay writes: no annotations, the onion key first as canonical DER, plain lines
 * after it. False, with md untouched and nothing logged, for anything else: the general path
 * then reads it and gives its own warnings. */
static bool md_fast_fill(microdesc_t *md, const char *s, const char *eos, policy_memo *memo)
{
    const size_t head_len = sizeof(MD_HEAD) - 1, tail_len = sizeof(MD_KEY_TAIL) - 1;
    if ((size_t)(eos - s) < head_len + tail_len || memcmp(s, MD_HEAD, head_len) != 0)
        return false;
    const char *body = s + head_len;
    const char *tail = static_cast<const char *>(mox_memmem(body, (size_t)(eos - body), "-----END ", 9));
    constexpr size_t MAX_KEY_BODY = 1024; /* a 1024-bit key takes under 200 */
    if (!tail || tail == body || tail[-1] != '\n' || (size_t)(tail - body) > MAX_KEY_BODY ||
        (size_t)(eos - tail) < tail_len || memcmp(tail, MD_KEY_TAIL, tail_len) != 0)
        return false;
    md_fast_lines l;
    if (!md_fast_split(tail + tail_len, eos, &l))
        return false;

    curve25519_public_key_t nmox;
    ed25519_public_key_t ed;
    if (!md_fast_keys(l, &nmox, &ed))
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

    /* Nothing fails from here on. */
    md->onion_pkey = key;
    md->family = family;
    md_fast_apply(md, l, nmox, ed, memo);
    return true;
}

/* Whether the MICRODESC_ONION_KEY_TEXT_LEN bytes at k are a 1024-bit key with exponent 65537 in
 * canonical DER, laid out as every writer lays it: base64_decode_pem_body then gives what
 * crypto_pk_asn1_decode_canonical takes. The fixed bytes are compared as text, the modulus
 * only checked to be letters. */
static bool md_key_text_ok(const char *k)
{
    /* 140 bytes of DER: 188 characters in lines of 64, 64 and 60, the last group padded once. */
    if (k[64] != '\n' || k[129] != '\n' || k[190] != '\n' || k[189] != '=' ||
        !token_base64_letters(k, 64) || !token_base64_letters(k + 65, 64) ||
        !token_base64_letters(k + 130, 59))
        return false;
    /* The sequence and the modulus's header and sign byte (30 81 89 02 81 81 00) are the first
     * nine letters; the tenth holds the low bits of the sign byte (0) and the top four of the
     * modulus, whose top bit must be set: a value of 8 to 15. At the end the exponent's header
     * and value (02 03 01 00 01), with the low bits that the padding leaves unused clear, as
     * every encoder writes them; other spellings of the same bytes go the general way. */
    static const char HEAD[] = "MIGJAoGBA", TAIL[] = "AgMBAAE=";
    return !memcmp(k, HEAD, sizeof(HEAD) - 1) && k[9] >= 'I' && k[9] <= 'P' &&
           !memcmp(k + 182, TAIL, sizeof(TAIL) - 1);
}

/* Reads the lines from s on into *out, up to where find_start_of_next_microdesc would end the
 * microdescriptor they belong to (*end). False for anything md_fast_split refuses, and for a
 * last line without its line feed. */
static bool md_fast_scan_lines(const char *s, const char *eos, md_fast_lines *out,
                               const char **end)
{
    const char *const first = s;
    while (s < eos) {
        if (eos - s > MIN_MICRODESC_REMAINING && (*s == '@' || starts_with(s, eos, "onion-key")))
            break;
        const char *nl = static_cast<const char *>(memchr(s, '\n', (size_t)(eos - s)));
        if (!nl || !md_fast_line(std::string_view(s, (size_t)(nl - s)), out))
            return false;
        s = nl + 1;
    }
    *end = s;
    return s == first || token_plain_text(first, (size_t)(s - first));
}

/* The room a family of legal names takes in a record: the list, its pointers and the names
 * with their NULs. 0 when a name is not legal (or too long to be), or with no family. */
static size_t md_family_room(const md_fast_lines &l, int *n_out)
{
    *n_out = 0;
    if (!l.has_family)
        return 0;
    size_t chars = 0;
    for (std::string_view names = l.family; !names.empty();) {
        const std::string_view name = token_next_word(&names);
        char buf[MAX_VERBOSE_NICKNAME_LEN + 1];
        if (name.size() >= sizeof(buf))
            return 0;
        memcpy(buf, name.data(), name.size());
        buf[name.size()] = '\0';
        if (!is_legal_nickname_or_hexdigest(buf))
            return 0;
        chars += name.size() + 1;
        ++*n_out;
    }
    return sizeof(smartlist_t) + sizeof(char *) * (size_t)*n_out + chars;
}

/* The family's list and names, laid into room (md_family_room's size, pointer-aligned). */
static smartlist_t *md_family_lay(void *room, std::string_view names, int n)
{
    auto *list = static_cast<smartlist_t *>(room);
    auto **slots = reinterpret_cast<void **>(list + 1);
    char *chars = reinterpret_cast<char *>(slots + n);
    list->list = slots;
    list->num_used = list->capacity = n;
    for (int i = 0; i < n; ++i) {
        const std::string_view name = token_next_word(&names);
        memcpy(chars, name.data(), name.size());
        chars[name.size()] = '\0';
        slots[i] = chars;
        chars += name.size() + 1;
    }
    return list;
}

/* The SHA-256 digest of a microdescriptor's body, which names it. A short text: the one-shot
 * call on a stack context costs less than resetting and finishing a kept running digest. */
static void md_body_digest(char *out, const char *body, size_t len)
{
    /* SHA-256 in one call takes the library's low-level context, which cannot fail. */
    const int r = crypto_digest256(out, body, len, DIGEST_SHA256);
    mox_assert(r == 0);
}

/* The common case in one pass and one allocation: a microdescriptor at s in the form every
 * relay writes, with its key in the one layout of a 1024-bit key, made into a record with its
 * body and family inside and its onion key deferred. Null, with nothing logged, for anything
 * else (the general path then reads it from s again). *next: where the next one starts. */
static microdesc_t *md_fast_read(const char *s, const char *eos, saved_location_t where,
                                 policy_memo *memo, const char **next)
{
    const size_t tail_len = sizeof(MD_KEY_TAIL) - 1;
    if ((size_t)(eos - s) < MICRODESC_ONION_KEY_TEXT_OFF + MICRODESC_ONION_KEY_TEXT_LEN + tail_len)
        return nullptr;
    const char *key = s + MICRODESC_ONION_KEY_TEXT_OFF;
    const char *after_key = key + MICRODESC_ONION_KEY_TEXT_LEN + tail_len;
    if (memcmp(s, MD_HEAD, MICRODESC_ONION_KEY_TEXT_OFF) != 0 ||
        memcmp(key + MICRODESC_ONION_KEY_TEXT_LEN, MD_KEY_TAIL, tail_len) != 0 ||
        !md_key_text_ok(key))
        return nullptr;
    md_fast_lines l;
    const char *end = nullptr;
    curve25519_public_key_t nmox;
    ed25519_public_key_t ed;
    if (!md_fast_scan_lines(after_key, eos, &l, &end) || !md_fast_keys(l, &nmox, &ed))
        return nullptr;
    int n_family = 0;
    const size_t family_room = md_family_room(l, &n_family);
    if (l.has_family && !family_room)
        return nullptr;

    const size_t bodylen = (size_t)(end - s);
    const size_t head_room = sizeof(microdesc_t) + MICRODESC_POLICY_ROOM;
    static_assert(head_room % alignof(smartlist_t) == 0);
    const size_t body_room = where == SAVED_IN_CACHE ? 0 : bodylen + 1;
    auto *md = static_cast<microdesc_t *>(mox_malloc(head_room + family_room + body_room));
    /* The family's room too: a size the compiler cannot know keeps this a call to the library's
     * memset, which clears fresh memory much faster than an inline string store. */
    memset(md, 0, head_room + family_room);
    char *const block = reinterpret_cast<char *>(md);
    md->saved_location = where;
    md->bodylen = bodylen;
    if (where == SAVED_IN_CACHE) {
        md->body = const_cast<char *>(s);
    } else {
        md->body = block + head_room + family_room;
        memcpy(md->body, s, bodylen);
        md->body[bodylen] = '\0';
        md->body_inline = 1;
    }
    md_body_digest(md->digest, s, bodylen);
    md->onion_key_deferred = 1;
    if (l.has_family) {
        md->family = md_family_lay(block + head_room, l.family, n_family);
        md->family_inline = 1;
    }
    md_fast_apply(md, l, nmox, ed, memo);
    *next = end;
    return md;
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
    policy_memo memo;

    s = eat_whitespace_eos(s, eos);
    while (s < eos) {
        const char *start_of_next = nullptr;
        microdesc_t *fast =
            microdesc_parse_in_place ? md_fast_read(s, eos, where, &memo, &start_of_next) : nullptr;
        if (microdesc_t *md = fast) {
            md->off = s - start_of_input;
            smartlist_add(result, md);
            s = start_of_next;
            continue;
        }
        start_of_next = find_start_of_next_microdesc(s, eos);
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
        md_body_digest(md->digest, md->body, md->bodylen);
        bool ok = true;

        if (ok && no_onion_key) {
            log_fn(protocol_warn_severity(), LD_DIR,
                   "Malformed or truncated descriptor");
            ok = false;
        }
        if (ok && cp == s && microdesc_parse_in_place && md_fast_fill(md, s, start_of_next, &memo)) {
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
    smartlist_free(tokens);
    memarea_drop_all(area);
    return result;
}
