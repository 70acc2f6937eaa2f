#include "or/nodelist/microdesc_parse.h"

#include <cstring>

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

/* The fields of a tokenized microdescriptor. 0, or -1 after a warning. */
static int fill_microdesc(microdesc_t *md, smartlist_t *tokens)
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
        md->exit_policy = parse_short_policy(tok->args[0]);
    if ((tok = find_opt_by_keyword(tokens, K_P6)))
        md->ipv6_exit_policy = parse_short_policy(tok->args[0]);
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

    s = eat_whitespace_eos(s, eos);
    while (s < eos) {
        const char *start_of_next = find_start_of_next_microdesc(s, eos);
        if (!start_of_next)
            start_of_next = eos;

        auto *md = static_cast<microdesc_t *>(mox_malloc_zero(sizeof(microdesc_t)));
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
        if (ok &&
            tokenize_string(area, s, start_of_next, tokens, microdesc_token_table, flags) < 0) {
            log_warn(LD_DIR, "Unparseable microdescriptor");
            ok = false;
        }
        if (ok && fill_microdesc(md, tokens) < 0)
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
