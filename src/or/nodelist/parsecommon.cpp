#define PARSECOMMON_PRIVATE
#include "or/nodelist/parsecommon.h"

#include <cstring>
#include <initializer_list>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"

/* Messages with a keyword in them are formatted into buffers of this size. */
#define TOKEN_ERR_LEN 128

static const char BEGIN_PREFIX[] = "-----BEGIN ";
static const char END_PREFIX[] = "-----END ";
static const char DASHES[] = "-----";
#define BEGIN_PREFIX_LEN (sizeof(BEGIN_PREFIX) - 1)
#define END_PREFIX_LEN (sizeof(END_PREFIX) - 1)
#define DASHES_LEN (sizeof(DASHES) - 1)

/* The bytes that end an argument: blank, tab, carriage return, line feed, NUL and "#". */
struct arg_end_table {
    bool v[256];
    constexpr arg_end_table() : v()
    {
        for (unsigned char c : {' ', '\t', '\r', '\n', '\0', '#'})
            v[c] = true;
    }
};
static constexpr arg_end_table ARG_END;

static bool is_arg_end(char c)
{
    return ARG_END.v[(unsigned char)c];
}

/* The length of the n bytes at s up to the first NUL among them, as memarea_strndup copies. */
static size_t len_to_nul(const char *s, size_t n)
{
    const void *nul = memchr(s, '\0', n);
    return nul ? (size_t)(static_cast<const char *>(nul) - s) : n;
}

/* get_token_arguments on len bytes at s that hold no NUL. Arguments and their array share one
 * allocation: the split is found in the text and made in its copy. */
static int split_arguments(memarea_t *area, directory_token_t *tok, const char *s, size_t len)
{
    const char *const end = s + len;
    uint32_t starts[MAX_ARGS], ends[MAX_ARGS];
    int n = 0;
    const char *cp = s;
    while (cp < end) {
        if (n == MAX_ARGS)
            return -1;
        starts[n] = (uint32_t)(cp - s);
        while (cp < end && !is_arg_end(*cp))
            ++cp;
        ends[n++] = (uint32_t)(cp - s);
        if (cp == end)
            break;
        /* The byte that ended the argument is only its end, a "#" too: "a#b" is two
         * arguments. A comment starts after it, where the next argument would. */
        ++cp;
        while (cp < end && (*cp == ' ' || *cp == '\t' || *cp == '\r' || *cp == '\n'))
            ++cp;
        if (cp < end && *cp == '#')
            break;
    }
    static_assert(MAX_LINE_LENGTH < UINT32_MAX, "offsets in a line fit 32 bits");
    const size_t array_len = sizeof(char *) * (size_t)n;
    char *block = static_cast<char *>(memarea_alloc(area, array_len + len + 1));
    char **args = reinterpret_cast<char **>(block);
    char *text = block + array_len;
    memcpy(text, s, len);
    text[len] = '\0';
    for (int i = 0; i < n; ++i) {
        args[i] = text + starts[i];
        text[ends[i]] = '\0';
    }
    tok->n_args = n;
    tok->args = args;
    return n;
}

int get_token_arguments(memarea_t *area, directory_token_t *tok, const char *s, const char *eol)
{
    mox_assert(s <= eol);
    return split_arguments(area, tok, s, len_to_nul(s, (size_t)(eol - s)));
}

/* The one argument of a token that takes the n bytes at s whole (no NUL among them). */
static void whole_argument(memarea_t *area, directory_token_t *tok, const char *s, size_t n)
{
    char *block = static_cast<char *>(memarea_alloc(area, sizeof(char *) + n + 1));
    tok->args = reinterpret_cast<char **>(block);
    tok->args[0] = block + sizeof(char *);
    memcpy(tok->args[0], s, n);
    tok->args[0][n] = '\0';
    tok->n_args = 1;
}

/* Fills tok as failed with msg (formatted when it holds a %s for kw), dropping its key. */
static directory_token_t *token_fail(memarea_t *area, directory_token_t *tok, const char *msg,
                                     const char *kw = nullptr, int num = -1)
{
    crypto_pk_free(tok->key);
    memset(tok, 0, sizeof(*tok));
    tok->tp = ERR_;
    if (kw || num >= 0) {
        char buf[TOKEN_ERR_LEN];
        if (num >= 0)
            mox_snprintf(buf, sizeof(buf), msg, kw, num);
        else
            mox_snprintf(buf, sizeof(buf), msg, kw);
        tok->error = memarea_strdup(area, buf);
    } else {
        tok->error = msg;
    }
    return tok;
}

/* Reads the object whose begin line starts at *s (eol its line feed) into tok. nullptr, or the
 * message that makes the token fail (with %s for the object type when *type_arg is set). */
static const char *read_object(memarea_t *area, directory_token_t *tok, const char **s,
                               const char *eol, const char *eos, const char **type_arg)
{
    const char *begin = *s;
    const size_t begin_len = (size_t)(eol - begin);
    if (begin_len <= 16 || begin_len > MAX_LINE_LENGTH ||
        memchr(begin + BEGIN_PREFIX_LEN, '\0', begin_len - BEGIN_PREFIX_LEN - DASHES_LEN) ||
        memcmp(eol - DASHES_LEN, DASHES, DASHES_LEN) != 0)
        return "Malformed object: bad begin line";
    const size_t type_len = begin_len - BEGIN_PREFIX_LEN - DASHES_LEN;
    tok->object_type = memarea_strndup(area, begin + BEGIN_PREFIX_LEN, type_len);

    const char *body = eol + 1;
    const char *end_line = static_cast<const char *>(
        mox_memmem(body, (size_t)(eos - body), END_PREFIX, END_PREFIX_LEN));
    if (!end_line)
        return "Malformed object: missing object end line";
    const char *end_eol =
        static_cast<const char *>(memchr(end_line, '\n', (size_t)(eos - end_line)));
    if (!end_eol)
        end_eol = eos;
    const size_t end_len = (size_t)(end_eol - end_line);
    if (end_len != type_len + END_PREFIX_LEN + DASHES_LEN ||
        memcmp(end_line + END_PREFIX_LEN, tok->object_type, type_len) != 0 ||
        memcmp(end_eol - DASHES_LEN, DASHES, DASHES_LEN) != 0) {
        *type_arg = tok->object_type;
        return "Malformed object: mismatched end tag %s";
    }
    const size_t body_len = (size_t)(end_line - body);
    if (body_len > MAX_UNPARSED_OBJECT_SIZE)
        return "Couldn't parse object: missing footer or object much too big.";

    if (!strcmp(tok->object_type, "RSA PUBLIC KEY")) {
        /* A block in the form every writer makes (full lines of 64, padding only at the end) is
         * decoded here, which spares the PEM reader: it costs more than the key itself. Any
         * other block goes to the PEM reader, so that what it refuses is refused here too. */
        char *der = static_cast<char *>(memarea_alloc(area, body_len + 1));
        const int der_len = base64_decode_pem_body(der, body_len, body, body_len);
        if (der_len > 0) {
            tok->key = crypto_pk_asn1_decode(der, (size_t)der_len);
        } else {
            const size_t block_len = (size_t)(end_eol - begin);
            tok->key = crypto_pk_new();
            if (crypto_pk_read_public_key_from_string(tok->key, begin, block_len) < 0)
                return "Couldn't parse public key.";
        }
        if (!tok->key)
            return "Couldn't parse public key.";
    } else if (!strcmp(tok->object_type, "RSA PRIVATE KEY")) {
        tok->key = crypto_pk_new();
        if (crypto_pk_read_private_key_from_string(tok->key, begin, end_eol - begin) < 0)
            return "Couldn't parse private key.";
    } else {
        /* Every 4 characters give at most 3 bytes; room for the decoder's own bound. */
        const size_t room = body_len + 4;
        tok->object_body = static_cast<char *>(memarea_alloc(area, room));
        const int r = base64_decode(tok->object_body, room, body, body_len);
        if (r < 0)
            return "Malformed object: bad base64-encoded data";
        tok->object_size = (size_t)r;
    }
    *s = end_eol;
    return nullptr;
}

/* Checks the token's object against the rule's syntax; nullptr or a message with %s for the
 * keyword (and %d for the key size when *bits_out is set). */
static const char *check_object_syntax(const directory_token_t *tok, obj_syntax os, int *bits_out)
{
    switch (os) {
    case NO_OBJ:
        if (tok->object_body)
            return "Unexpected object for %s";
        if (tok->key)
            return "Unexpected public key for %s";
        return nullptr;
    case NEED_OBJ:
        if (!tok->object_body)
            return "Missing object for %s";
        return nullptr;
    case NEED_KEY_1024:
    case NEED_SKEY_1024:
        if (!tok->key)
            return "Missing public key for %s";
        if (crypto_pk_num_bits(tok->key) != 1024) {
            *bits_out = crypto_pk_num_bits(tok->key);
            return "Wrong size on key for %s: %d bits";
        }
        [[fallthrough]];
    case NEED_KEY:
        if (!tok->key)
            return "Missing public key for %s";
        if (os == NEED_SKEY_1024) {
            if (!crypto_pk_key_is_private(tok->key))
                return "Public key given for %s, which wants a private key";
        } else if (crypto_pk_key_is_private(tok->key)) {
            return "Private key given for %s, which wants a public key";
        }
        return nullptr;
    case OBJ_OK:
        return nullptr;
    }
    return "Internal error: unknown object syntax for %s";
}

/* The keywords of a rule table by a hash of their length and outer bytes, so that a token's
 * rule is found in a probe or two rather than by comparing it with every row. Each thread builds
 * the index of a table on its first use and keeps it: the tables are few and never change. */
constexpr size_t KEYWORD_SLOTS = 256; /* a power of two, more than twice the largest table */
constexpr int MAX_INDEXED_TABLES = 32;
struct keyword_index {
    const token_rule_t *table;
    bool walk;                  /* the table did not fit: walk it */
    int16_t row[KEYWORD_SLOTS]; /* -1: empty */
    uint8_t len[KEYWORD_SLOTS];
};

static size_t keyword_slot(const char *kw, size_t len)
{
    const auto first = (unsigned char)kw[0], last = (unsigned char)kw[len - 1];
    return (len * 131 + first * 31 + last * 7 + (len > 2 ? (unsigned char)kw[1] : 0)) &
           (KEYWORD_SLOTS - 1);
}

/* Fills idx for table. False when the table does not fit, which leaves the caller to walk it. */
static bool keyword_index_build(keyword_index *idx, const token_rule_t *table)
{
    idx->table = table;
    memset(idx->row, 0xff, sizeof(idx->row));
    int n = 0;
    for (const token_rule_t *r = table; r->t; ++r, ++n) {
        const size_t len = strlen(r->t);
        if (len == 0 || len > UINT8_MAX || 2 * (n + 1) > (int)KEYWORD_SLOTS)
            return false;
        size_t i = keyword_slot(r->t, len);
        bool seen = false; /* a repeated keyword keeps its first row, as the walk would */
        for (; idx->row[i] >= 0; i = (i + 1) & (KEYWORD_SLOTS - 1)) {
            if (idx->len[i] == len && !memcmp(table[idx->row[i]].t, r->t, len))
                seen = true;
        }
        if (!seen) {
            idx->row[i] = (int16_t)n;
            idx->len[i] = (uint8_t)len;
        }
    }
    return true;
}

/* The first row of table whose keyword is the len bytes at kw (which hold no NUL), or null. */
static const token_rule_t *find_rule(const token_rule_t *table, const char *kw, size_t len)
{
    thread_local keyword_index indexes[MAX_INDEXED_TABLES];
    thread_local int n_indexes = 0;
    thread_local const keyword_index *last = nullptr; /* a document's lines share one table */
    if (len == 0 || len > UINT8_MAX)
        return nullptr;
    const keyword_index *idx = last && last->table == table ? last : nullptr;
    for (int i = 0; !idx && i < n_indexes; ++i) {
        if (indexes[i].table == table) {
            idx = &indexes[i];
            break;
        }
    }
    if (!idx && n_indexes < MAX_INDEXED_TABLES) {
        keyword_index *fresh = &indexes[n_indexes++];
        fresh->walk = !keyword_index_build(fresh, table);
        idx = fresh;
    }
    last = idx;
    if (!idx || idx->walk) {
        for (const token_rule_t *r = table; r->t; ++r) {
            if (!strncmp(r->t, kw, len) && r->t[len] == '\0')
                return r;
        }
        return nullptr;
    }
    for (size_t i = keyword_slot(kw, len); idx->row[i] >= 0; i = (i + 1) & (KEYWORD_SLOTS - 1)) {
        const token_rule_t *r = &table[idx->row[i]];
        if (idx->len[i] == len && !memcmp(r->t, kw, len))
            return r;
    }
    return nullptr;
}

/* get_next_token; nul_free when the caller knows that no NUL lies before eos. */
static directory_token_t *next_token(memarea_t *area, const char **s, const char *eos,
                                     const token_rule_t *table, bool nul_free)
{
    auto *tok =
        static_cast<directory_token_t *>(memarea_alloc_zero(area, sizeof(directory_token_t)));
    tok->tp = ERR_;

    *s = eat_whitespace_eos(*s, eos);
    mox_assert(*s <= eos);

    const char *eol = static_cast<const char *>(memchr(*s, '\n', (size_t)(eos - *s)));
    if (!eol)
        eol = eos;
    if ((size_t)(eol - *s) > MAX_LINE_LENGTH)
        return token_fail(area, tok, "Line far too long");

    const char *next = find_whitespace_eos(*s, eol);
    if (next - *s == 3 && !strncmp(*s, "opt", 3)) {
        *s = eat_whitespace_eos_no_nl(next, eol);
        next = find_whitespace_eos(*s, eol);
    } else if (*s == eos) {
        return token_fail(area, tok, "Unexpected EOF");
    }

    const token_rule_t *rule = find_rule(table, *s, (size_t)(next - *s));

    obj_syntax os;
    if (rule) {
        tok->tp = rule->v;
        os = rule->os;
        const char *argstart = eat_whitespace_eos_no_nl(next, eol);
        size_t len = (size_t)(eol - argstart);
        if (!nul_free)
            len = len_to_nul(argstart, len);
        if (rule->concat_args)
            whole_argument(area, tok, argstart, len);
        else if (split_arguments(area, tok, argstart, len) < 0)
            return token_fail(area, tok, "Far too many arguments to %s", rule->t);
        if (tok->n_args < rule->min_args)
            return token_fail(area, tok, "Too few arguments to %s", rule->t);
        if (tok->n_args > rule->max_args)
            return token_fail(area, tok, "Too many arguments to %s", rule->t);
    } else {
        /* Unknown keywords keep documents open to new lines: the whole line is the argument. */
        tok->tp = **s == '@' ? A_UNKNOWN_ : K_OPT;
        os = OBJ_OK;
        const size_t len = (size_t)(eol - *s);
        whole_argument(area, tok, *s, nul_free ? len : len_to_nul(*s, len));
    }

    /* Past the line and what follows it: is the next line an object's begin line, longer than
     * 10 bytes and ending in a line feed? Lines that cannot begin so are told at their first
     * byte, without looking for their end. */
    *s = eat_whitespace_eos(eol, eos);
    if (eos - *s > (ptrdiff_t)BEGIN_PREFIX_LEN && **s == '-' &&
        !memcmp(*s, BEGIN_PREFIX, BEGIN_PREFIX_LEN)) {
        /* No line feed among the prefix's bytes: one after them makes a line of 11 or more. */
        if (const char *obj_eol = static_cast<const char *>(memchr(*s, '\n', (size_t)(eos - *s)))) {
            const char *type_arg = nullptr;
            const char *err = read_object(area, tok, s, obj_eol, eos, &type_arg);
            if (err)
                return token_fail(area, tok, err, type_arg);
        }
    }

    int bits = -1;
    const char *err = check_object_syntax(tok, os, &bits);
    if (err)
        return token_fail(area, tok, err, rule ? rule->t : "unknown keyword", bits);
    return tok;
}

directory_token_t *get_next_token(memarea_t *area, const char **s, const char *eos,
                                  const token_rule_t *table)
{
    return next_token(area, s, eos, table, false);
}

void token_clear(directory_token_t *tok)
{
    if (tok)
        crypto_pk_free(tok->key);
}

void token_list_clear(smartlist_t *tokens)
{
    if (!tokens)
        return;
    for (directory_token_t *t : smartlist_items<directory_token_t>(tokens))
        token_clear(t);
}

static bool is_annotation(const directory_token_t *t)
{
    return t->tp >= MIN_ANNOTATION && t->tp <= MAX_ANNOTATION;
}

/* The document-level checks of tokenize_string: annotations, counts and positions. first_new is
 * the index of the first token this call added. */
static int check_tokens(const smartlist_t *out, int first_new, const token_rule_t *table, int flags)
{
    const int n = smartlist_len(out);
    const directory_token_t *first = nullptr;
    if (flags & TOKENIZE_ANNOTATIONS_ALLOWED) {
        int first_idx = -1;
        for (int i = 0; i < n; ++i) {
            if (!is_annotation(smartlist_get_as<directory_token_t>(out, i))) {
                first_idx = i;
                break;
            }
        }
        if (first_idx < 0) {
            log_warn(LD_DIR, "parse error: item contains only annotations");
            return -1;
        }
        for (int i = first_idx; i < n; ++i) {
            if (is_annotation(smartlist_get_as<directory_token_t>(out, i))) {
                log_warn(LD_DIR, "parse error: Annotations mixed with keywords");
                return -1;
            }
        }
        if ((flags & TOKENIZE_ONLY_OLD_ANNOTATIONS) && first_idx != first_new) {
            log_warn(LD_DIR, "parse error: Unexpected annotations.");
            return -1;
        }
        first = smartlist_get_as<directory_token_t>(out, first_idx);
    } else {
        for (const directory_token_t *t : smartlist_items<const directory_token_t>(out)) {
            if (is_annotation(t)) {
                log_warn(LD_DIR, "parse error: no annotations allowed.");
                return -1;
            }
        }
        if (n)
            first = smartlist_get_as<directory_token_t>(out, 0);
    }

    /* Only the counts that are read or written are cleared. */
    int counts[NIL_];
    for (const token_rule_t *r = table; r->t; ++r)
        counts[r->v] = 0;
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(out))
        counts[t->tp] = 0;
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(out))
        ++counts[t->tp];
    const directory_token_t *last = n ? smartlist_get_as<directory_token_t>(out, n - 1) : nullptr;
    for (const token_rule_t *r = table; r->t; ++r) {
        if (counts[r->v] < r->min_cnt) {
            log_warn(LD_DIR, "Parse error: missing %s element.", r->t);
            return -1;
        }
        if (counts[r->v] > r->max_cnt) {
            log_warn(LD_DIR, "Parse error: too many %s elements.", r->t);
            return -1;
        }
        if ((r->pos & AT_START) && (!first || first->tp != r->v)) {
            log_warn(LD_DIR, "Parse error: first item is not %s.", r->t);
            return -1;
        }
        if ((r->pos & AT_END) && (!last || last->tp != r->v)) {
            log_warn(LD_DIR, "Parse error: last item is not %s.", r->t);
            return -1;
        }
    }
    return 0;
}

int tokenize_string(memarea_t *area, const char *start, const char *end, smartlist_t *out,
                    const token_rule_t *table, int flags)
{
    mox_assert(area);
    mox_assert(start);
    mox_assert(out);
    if (end) {
        if (memchr(start, '\0', (size_t)(end - start))) {
            log_warn(LD_DIR, "parse error: internal NUL character.");
            return -1;
        }
    } else {
        end = start + strlen(start);
    }
    const int first_new = smartlist_len(out);
    const char *s = start;
    while (s < end) {
        /* No NUL before end: checked above, or end is the first. */
        directory_token_t *tok = next_token(area, &s, end, table, true);
        if (tok->tp == ERR_) {
            log_warn(LD_DIR, "parse error: %s", tok->error);
            token_clear(tok);
            return -1;
        }
        smartlist_add(out, tok);
        s = eat_whitespace_eos(s, end);
    }
    if (flags & TOKENIZE_SKIP_CHECKS)
        return 0;
    return check_tokens(out, first_new, table, flags);
}

directory_token_t *find_by_keyword_(smartlist_t *tokens, directory_keyword keyword,
                                    const char *keyword_as_string)
{
    directory_token_t *tok = find_opt_by_keyword(tokens, keyword);
    if (!tok) {
        log_err(LD_BUG,
                "Missing %s [%d] in directory object that should have been validated. Internal "
                "error.",
                keyword_as_string, (int)keyword);
        mox_assert(tok);
    }
    return tok;
}

directory_token_t *find_opt_by_keyword(const smartlist_t *tokens, directory_keyword keyword)
{
    for (directory_token_t *t : smartlist_items<directory_token_t>(tokens)) {
        if (t->tp == keyword)
            return t;
    }
    return nullptr;
}

smartlist_t *find_all_by_keyword(const smartlist_t *tokens, directory_keyword keyword)
{
    smartlist_t *out = nullptr;
    for (directory_token_t *t : smartlist_items<directory_token_t>(tokens)) {
        if (t->tp == keyword) {
            if (!out)
                out = smartlist_new();
            smartlist_add(out, t);
        }
    }
    return out;
}

int token_wide_vectors = 1;

/* The values of the base64 alphabet; 64 for any other byte. */
struct b64_value_table {
    uint8_t v[256];
    constexpr b64_value_table() : v()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = 64;
        const char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            v[(unsigned char)alphabet[i]] = (uint8_t)i;
    }
};
static constexpr b64_value_table B64_VALUE;

/* The values of the base64 alphabet already shifted to their place in a group of four
 * characters, so that a group's 24 bits are four look-ups ORed together; any other byte has
 * the top bit, which no letter's value reaches. */
struct b64_placed_table {
    uint32_t v[4][256];
    constexpr b64_placed_table() : v()
    {
        for (int pos = 0; pos < 4; ++pos) {
            for (int c = 0; c < 256; ++c) {
                const uint32_t value = B64_VALUE.v[c];
                v[pos][c] = value == 64 ? UINT32_C(1) << 31 : value << (18 - 6 * pos);
            }
        }
    }
};
static constexpr b64_placed_table B64_PLACED;

/* Decodes n groups of four characters into 3n bytes. 64 when a character is no letter of the
 * alphabet, else 0: the bit B64_VALUE gives such a byte, for callers that OR in their own. */
static inline uint32_t decode_groups(char *out, const unsigned char *in, size_t n)
{
    uint32_t bad = 0;
    for (size_t g = 0; g < n; ++g, in += 4, out += 3) {
        const uint32_t w = B64_PLACED.v[0][in[0]] | B64_PLACED.v[1][in[1]] |
                           B64_PLACED.v[2][in[2]] | B64_PLACED.v[3][in[3]];
        bad |= w;
        out[0] = (char)(w >> 16);
        out[1] = (char)(w >> 8);
        out[2] = (char)w;
    }
    return (bad >> 31) << 6;
}

#if defined(__x86_64__)
/* Sixteen base64 characters into twelve bytes (the low ones of the result), with SSSE3's byte
 * shuffle as the look-up: each character's nibbles select bits that meet only for bytes outside
 * the alphabet (ORed into *bad), and its high nibble (with "/" told apart) selects the offset
 * that turns a letter into its value. */
__attribute__((target("ssse3"))) static inline __m128i b64_decode16(__m128i x, __m128i *bad)
{
    const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
    const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m128i lut_roll =
        _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i mask_2f = _mm_set1_epi8(0x2f);
    /* Bytes 2, 1, 0 of each 32-bit lane, in that order: the lane holds its group's 24 bits. */
    const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(x, 4), mask_2f);
    const __m128i lo_nibbles = _mm_and_si128(x, mask_2f);
    *bad = _mm_or_si128(*bad, _mm_and_si128(_mm_shuffle_epi8(lut_lo, lo_nibbles),
                                            _mm_shuffle_epi8(lut_hi, hi_nibbles)));
    const __m128i roll =
        _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(x, mask_2f), hi_nibbles));
    const __m128i values = _mm_add_epi8(x, roll);
    /* Pairs of 6-bit values into 12 bits, then pairs of those into 24. */
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    return _mm_shuffle_epi8(groups, pack);
}

/* The digests and keys of directory documents: 27 characters into 20 bytes, 43 into 32. Both
 * end five characters short of a whole step, so the last step loads the sixteen characters
 * that end the text and moves them down over those already read, "A" (value 0) filling in:
 * no load reads past the text, and the filler's bits fall after outlen, where the unused low
 * bits of the last character go too. The last step's eight bytes are stored apart, so no store
 * writes past out either. */
template <size_t OUTLEN>
__attribute__((target("ssse3"))) static int b64_decode_vectors(char *out, const char *src)
{
    constexpr size_t SRCLEN = (OUTLEN * 8 + 5) / 6, STEPS = (SRCLEN + 15) / 16;
    static_assert(STEPS * 16 - SRCLEN == 5 && OUTLEN == 12 * (STEPS - 1) + 8);
    __m128i bad = _mm_setzero_si128();
    for (size_t i = 0; i + 1 < STEPS; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 12 * i), b64_decode16(x, &bad));
    }
    const __m128i end = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + SRCLEN - 16));
    const __m128i filler = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'A', 'A', 'A', 'A', 'A');
    const __m128i last = b64_decode16(_mm_or_si128(_mm_srli_si128(end, 5), filler), &bad);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + 12 * (STEPS - 1)), last);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) == 0xffff ? 0 : -1;
}

/* Whether this processor has AVX2; asked once. */
static bool have_avx2()
{
    static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return have;
}

/* Whether this processor has SSSE3; asked once. */
static bool b64_have_vectors()
{
    static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
    return have;
}
#endif

int base64_decode_fixed(char *out, size_t outlen, const char *src, size_t srclen)
{
    if (srclen != (outlen * 8 + 5) / 6)
        return -1;
#if defined(__x86_64__)
    /* Only the lengths of the digests and keys: shorter texts gain nothing. */
    if ((outlen == DIGEST_LEN || outlen == DIGEST256_LEN) && token_wide_vectors &&
        b64_have_vectors())
        return outlen == DIGEST_LEN ? b64_decode_vectors<DIGEST_LEN>(out, src)
                                    : b64_decode_vectors<DIGEST256_LEN>(out, src);
#endif
    const auto *in = reinterpret_cast<const unsigned char *>(src);
    const size_t groups = outlen / 3;
    uint32_t bad = decode_groups(out, in, groups);
    const size_t o = groups * 3, tail = outlen - o;
    in += groups * 4;
    /* The tail: one byte from two characters or two from three, placed as the first two or
     * three of a group so that its bytes sit where a whole group's would. The unused low bits
     * are ignored, as the general decoder ignores them. */
    if (tail != 0) {
        uint32_t w = B64_PLACED.v[0][in[0]] | B64_PLACED.v[1][in[1]];
        if (tail == 2)
            w |= B64_PLACED.v[2][in[2]];
        bad |= (w >> 31) << 6;
        out[o] = (char)(w >> 16);
        if (tail == 2)
            out[o + 1] = (char)(w >> 8);
    }
    /* Every value of the alphabet is below 64; anything else has that bit. */
    return bad & 64 ? -1 : 0;
}

int base64_decode_pem_body(char *out, size_t outlen, const char *body, size_t len)
{
    constexpr size_t LINE = 64;
    const auto *in = reinterpret_cast<const unsigned char *>(body);
    size_t o = 0;
    while (len > 0) {
        const auto *nl = static_cast<const unsigned char *>(memchr(in, '\n', len));
        if (!nl)
            return -1;
        const size_t n = (size_t)(nl - in);
        const bool last = n + 1 == len;
        if (n == 0 || n % 4 != 0 || n > LINE || (!last && n != LINE) || o + n / 4 * 3 > outlen)
            return -1;
        /* Padding may end the last line only. */
        size_t pad = 0;
        if (last && in[n - 1] == '=')
            pad = in[n - 2] == '=' ? 2 : 1;
        /* Any other "=" is no letter of the alphabet, and fails below. The groups before a
         * padded one, then that one. */
        const size_t full = pad ? n - 4 : n;
        uint32_t bad = decode_groups(out + o, in, full / 4);
        o += full / 4 * 3;
        if (pad) {
            const uint32_t a = B64_VALUE.v[in[full]], b = B64_VALUE.v[in[full + 1]];
            const uint32_t c = pad == 2 ? 0 : B64_VALUE.v[in[full + 2]];
            bad |= a | b | c;
            const uint32_t w = a << 18 | b << 12 | c << 6;
            out[o++] = (char)(w >> 16);
            if (pad == 1)
                out[o++] = (char)(w >> 8);
        }
        if (bad & 64)
            return -1;
        in = nl + 1;
        len -= n + 1;
    }
    return (int)o;
}

/* Sixteen bytes at a time (the compiler's vectors: SSE2 here). Lanes of comparisons are all
 * ones where they hold. */
typedef unsigned char bytes16 __attribute__((vector_size(16)));
typedef signed char lanes16 __attribute__((vector_size(16)));

static bytes16 load16(const char *p)
{
    bytes16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

/* The bytes no plain line holds: below blank (but the line feed), above "~", and "#". */
static lanes16 unplain_lanes(bytes16 x)
{
    return ((x < ' ') & (x != '\n')) | (x > '~') | (x == '#');
}

static lanes16 separator_lanes(bytes16 x)
{
    return (x == ' ') | (x == '\n');
}

static bool any_lane(lanes16 m)
{
    uint64_t w[2];
    memcpy(w, &m, sizeof(w));
    return (w[0] | w[1]) != 0;
}

#if defined(__x86_64__)
/* token_plain_text's vector steps thirty-two bytes at a time: whether the bytes from 0 up to
 * *done (where the steps stopped, fewer than 33 bytes before n) are all plain. Signed bytes:
 * those at or above 0x80 are below blank. */
__attribute__((target("avx2"))) static bool plain_steps_avx2(const char *s, size_t n, size_t *done)
{
    const __m256i blank = _mm256_set1_epi8(' '), lf = _mm256_set1_epi8('\n');
    const __m256i del = _mm256_set1_epi8(0x7f), hash = _mm256_set1_epi8('#');
    __m256i bad = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 33 <= n; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + i + 1));
        const __m256i x_lf = _mm256_cmpeq_epi8(x, lf);
        const __m256i unplain =
            _mm256_or_si256(_mm256_andnot_si256(x_lf, _mm256_cmpgt_epi8(blank, x)),
                            _mm256_or_si256(_mm256_cmpeq_epi8(x, del), _mm256_cmpeq_epi8(x, hash)));
        const __m256i x_sep = _mm256_or_si256(_mm256_cmpeq_epi8(x, blank), x_lf);
        const __m256i next_sep =
            _mm256_or_si256(_mm256_cmpeq_epi8(next, blank), _mm256_cmpeq_epi8(next, lf));
        bad = _mm256_or_si256(bad, _mm256_or_si256(unplain, _mm256_and_si256(x_sep, next_sep)));
    }
    *done = i;
    return _mm256_testz_si256(bad, bad);
}
#endif

bool token_plain_text(const char *s, size_t n)
{
    if (n == 0 || n > MAX_LINE_LENGTH || s[0] == ' ' || s[0] == '\n' || s[n - 1] != '\n')
        return false;
    /* A separator is a blank or a line feed; two of them side by side make a doubled blank, a
     * blank at either end of a line, or an empty line. Each step also reads the bytes one
     * further on, to pair every byte with the next. */
    lanes16 bad = {};
    size_t i = 0;
#if defined(__x86_64__)
    if (token_wide_vectors && have_avx2() && !plain_steps_avx2(s, n, &i))
        return false;
#endif
    for (; i + 17 <= n; i += 16) {
        const bytes16 x = load16(s + i), next = load16(s + i + 1);
        bad |= unplain_lanes(x) | (separator_lanes(x) & separator_lanes(next));
    }
    if (any_lane(bad))
        return false;
    for (; i < n; ++i) {
        const auto c = (unsigned char)s[i];
        const bool sep = c == ' ' || c == '\n';
        if ((c < ' ' && c != '\n') || c > '~' || c == '#' ||
            (sep && i + 1 < n && (s[i + 1] == ' ' || s[i + 1] == '\n')))
            return false;
    }
    /* Without doubled blanks, a text this short cannot hold more blanks than a line may have
     * arguments; a longer one is counted. */
    if (n <= 2 * (size_t)MAX_ARGS + 1)
        return true;
    size_t blanks = 0;
    for (const char *p = s; (p = static_cast<const char *>(memchr(p, ' ', (size_t)(s + n - p))));
         ++p)
        ++blanks;
    return blanks <= (size_t)MAX_ARGS;
}

#if defined(__x86_64__)
/* token_base64_letters thirty-two bytes a step, the last step ending at n, through the nibble
 * tables of b64_decode16 (n at least 32). */
__attribute__((target("avx2"))) static bool base64_letters_avx2(const char *s, size_t n)
{
    const __m256i lut_lo =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                         0x1b, 0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
    const __m256i lut_hi =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i low4 = _mm256_set1_epi8(0x0f);
    __m256i bad = _mm256_setzero_si256();
    for (size_t i = 0; i < n; i += 32) {
        const char *p = i + 32 <= n ? s + i : s + n - 32;
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(x, 4), low4);
        const __m256i lo = _mm256_and_si256(x, low4);
        bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo),
                                                    _mm256_shuffle_epi8(lut_hi, hi)));
    }
    return _mm256_testz_si256(bad, bad);
}
#endif

/* Whether the n bytes (at least 16) at s are all letters of the base64 alphabet, sixteen at a
 * time. */
bool token_base64_letters(const char *s, size_t n)
{
    mox_assert(n >= 16);
#if defined(__x86_64__)
    if (n >= 32 && token_wide_vectors && have_avx2())
        return base64_letters_avx2(s, n);
#endif
    typedef unsigned char u8x16 __attribute__((vector_size(16)));
    typedef signed char m8x16 __attribute__((vector_size(16)));
    auto bad_lanes = [](const char *p) {
        u8x16 x;
        memcpy(&x, p, sizeof(x));
        /* Setting 0x20 folds the capitals onto the small letters (and nothing else onto
         * them); "+" and "/" are the two bytes 0x2b and 0x2f, which differ in 0x04 only. */
        const m8x16 ok =
            ((u8x16)((x | 0x20) - 'a') < 26) | ((u8x16)(x - '0') < 10) | ((x & 0xfb) == 0x2b);
        return ~ok;
    };
    m8x16 bad = {};
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        bad |= bad_lanes(s + i);
    if (i < n && n >= 16)
        bad |= bad_lanes(s + n - 16);
    uint64_t w[2];
    memcpy(w, &bad, sizeof(w));
    return (w[0] | w[1]) == 0;
}

/* Whether a line that begins with kw starts right after p, which is before end. */
static inline bool line_starts_after(const char *p, const char *end, std::string_view kw)
{
    return *p == '\n' && (size_t)(end - p - 1) >= kw.size() && !memcmp(p + 1, kw.data(), kw.size());
}

#if defined(__x86_64__)
/* token_find_line_start's search thirty-two bytes a step, the candidates of each step taken in
 * order from a mask. The line found; or null, with *resume where the steps stopped (fewer than
 * 33 bytes before end), for the caller to go on from. */
__attribute__((target("avx2"))) static const char *
find_line_start_avx2(const char *s, const char *end, std::string_view kw, const char **resume)
{
    const __m256i nl = _mm256_set1_epi8('\n'), first = _mm256_set1_epi8(kw[0]);
    const char *p = s;
    for (; end - p >= 33; p += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
        auto m = (uint32_t)_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(here, nl), _mm256_cmpeq_epi8(next, first)));
        for (; m; m &= m - 1) {
            const char *at = p + __builtin_ctz(m);
            if (line_starts_after(at, end, kw))
                return at + 1;
        }
    }
    *resume = p;
    return nullptr;
}

#endif

const char *token_find_line_start(const char *s, size_t len, std::string_view kw)
{
    mox_assert(!kw.empty());
    const char *const end = s + len;
    auto starts_here = [&](const char *p) { return line_starts_after(p, end, kw); };
    const char *p = s;
#if defined(__x86_64__)
    if (token_wide_vectors && have_avx2()) {
        if (const char *found = find_line_start_avx2(s, end, kw, &p))
            return found;
    }
#endif
    /* A line feed followed by kw's first byte is rare: most steps find none. */
    for (; end - p >= 17; p += 16) {
        if (!any_lane((load16(p) == '\n') & (load16(p + 1) == (unsigned char)kw[0])))
            continue;
        for (int i = 0; i < 16; ++i) {
            if (starts_here(p + i))
                return p + i + 1;
        }
    }
    for (; p < end; ++p) {
        if (starts_here(p))
            return p + 1;
    }
    return nullptr;
}

bool token_take_once(bool *seen, std::string_view *slot, std::string_view value)
{
    if (*seen)
        return false;
    *seen = true;
    *slot = value;
    return true;
}

std::string_view token_next_word(std::string_view *t)
{
    /* Words are short: a plain walk beats a call to the library's search. */
    const char *p = t->data(), *const end = p + t->size();
    const char *q = p;
    while (q < end && *q != ' ')
        ++q;
    const std::string_view w(p, (size_t)(q - p));
    *t = q < end ? std::string_view(q + 1, (size_t)(end - q - 1)) : std::string_view();
    return w;
}

int64_t token_plain_number(std::string_view t, size_t max_digits)
{
    if (t.empty() || t.size() > max_digits || max_digits > 18)
        return -1;
    int64_t v = 0;
    for (const char c : t) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool token_plain_iso_time(std::string_view date, std::string_view clock, time_t *t)
{
    static const char date_shape[] = "0000-00-00", clock_shape[] = "00:00:00";
    if (date.size() != 10 || clock.size() != 8)
        return false;
    auto fits = [](std::string_view text, const char *shape) {
        for (size_t i = 0; i < text.size(); ++i) {
            if (shape[i] == '0' ? (unsigned)(text[i] - '0') >= 10 : text[i] != shape[i])
                return false;
        }
        return true;
    };
    if (!fits(date, date_shape) || !fits(clock, clock_shape))
        return false;
    auto two = [](std::string_view text, size_t at) {
        return (text[at] - '0') * 10 + (text[at + 1] - '0');
    };
    const int year = two(date, 0) * 100 + two(date, 2), month = two(date, 5), day = two(date, 8);
    const int hour = two(clock, 0), minute = two(clock, 3), second = two(clock, 6);
    static const int mdays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    /* The last year is left out: its end is past what a time may be. */
    if (year < 1970 || year >= 9999 || month < 1 || month > 12 || day < 1 ||
        day > mdays[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    struct tm st;
    memset(&st, 0, sizeof(st));
    st.tm_year = year - 1900;
    st.tm_mon = month - 1;
    st.tm_mday = day;
    st.tm_hour = hour;
    st.tm_min = minute;
    st.tm_sec = second;
    return mox_timegm(&st, t) == 0;
}

const char *token_text_for_log(const char *s)
{
    return mox_strisprint(s) ? s : escaped(s);
}
