#include "or/nodelist/ns_parse.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/guardfraction.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/parsecommon.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/sigcommon.h"
#include "or/nodelist/versions.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/config/nickname.h"

/* The header of a vote or opinion. */
static const token_rule_t networkstatus_token_table[] = {
    T1_START("network-status-version", K_NETWORK_STATUS_VERSION, GE(1), NO_OBJ),
    T1("vote-status", K_VOTE_STATUS, GE(1), NO_OBJ),
    T1("published", K_PUBLISHED, CONCAT_ARGS, NO_OBJ),
    T1("valid-after", K_VALID_AFTER, CONCAT_ARGS, NO_OBJ),
    T1("fresh-until", K_FRESH_UNTIL, CONCAT_ARGS, NO_OBJ),
    T1("valid-until", K_VALID_UNTIL, CONCAT_ARGS, NO_OBJ),
    T1("voting-delay", K_VOTING_DELAY, GE(2), NO_OBJ),
    T1("known-flags", K_KNOWN_FLAGS, ARGS, NO_OBJ),
    T01("params", K_PARAMS, ARGS, NO_OBJ),
    T0N("fingerprint", K_FINGERPRINT, CONCAT_ARGS, NO_OBJ),
    T0N("package", K_PACKAGE, CONCAT_ARGS, NO_OBJ),
    AUTHCERT_MEMBERS,
    T0N("opt", K_OPT, CONCAT_ARGS, OBJ_OK),
    T1("contact", K_CONTACT, CONCAT_ARGS, NO_OBJ),
    T1("dir-source", K_DIR_SOURCE, GE(6), NO_OBJ),
    T01("legacy-dir-key", K_LEGACY_DIR_KEY, GE(1), NO_OBJ),
    T01("client-versions", K_CLIENT_VERSIONS, CONCAT_ARGS, NO_OBJ),
    T01("server-versions", K_SERVER_VERSIONS, CONCAT_ARGS, NO_OBJ),
    T1("consensus-methods", K_CONSENSUS_METHODS, GE(1), NO_OBJ),
    END_OF_TABLE,
};

/* The header of a consensus. */
static const token_rule_t networkstatus_consensus_token_table[] = {
    T1_START("network-status-version", K_NETWORK_STATUS_VERSION, GE(1), NO_OBJ),
    T1("vote-status", K_VOTE_STATUS, GE(1), NO_OBJ),
    T1("valid-after", K_VALID_AFTER, CONCAT_ARGS, NO_OBJ),
    T1("fresh-until", K_FRESH_UNTIL, CONCAT_ARGS, NO_OBJ),
    T1("valid-until", K_VALID_UNTIL, CONCAT_ARGS, NO_OBJ),
    T1("voting-delay", K_VOTING_DELAY, GE(2), NO_OBJ),
    T0N("opt", K_OPT, CONCAT_ARGS, OBJ_OK),
    T1N("dir-source", K_DIR_SOURCE, GE(6), NO_OBJ),
    T1N("contact", K_CONTACT, CONCAT_ARGS, NO_OBJ),
    T1N("vote-digest", K_VOTE_DIGEST, GE(1), NO_OBJ),
    T1("known-flags", K_KNOWN_FLAGS, CONCAT_ARGS, NO_OBJ),
    T01("client-versions", K_CLIENT_VERSIONS, CONCAT_ARGS, NO_OBJ),
    T01("server-versions", K_SERVER_VERSIONS, CONCAT_ARGS, NO_OBJ),
    T01("consensus-method", K_CONSENSUS_METHOD, EQ(1), NO_OBJ),
    T01("params", K_PARAMS, ARGS, NO_OBJ),
    END_OF_TABLE,
};

/* The footer of all three kinds. */
static const token_rule_t networkstatus_vote_footer_token_table[] = {
    T01("directory-footer", K_DIRECTORY_FOOTER, NO_ARGS, NO_OBJ),
    T01("bandwidth-weights", K_BW_WEIGHTS, ARGS, NO_OBJ),
    T0N("directory-signature", K_DIRECTORY_SIGNATURE, GE(2), NEED_OBJ),
    END_OF_TABLE,
};

/* One entry. */
static const token_rule_t rtrstatus_token_table[] = {
    T01("p", K_P, CONCAT_ARGS, NO_OBJ),     T1("r", K_R, GE(7), NO_OBJ),
    T0N("a", K_A, GE(1), NO_OBJ),           T1("s", K_S, ARGS, NO_OBJ),
    T01("v", K_V, CONCAT_ARGS, NO_OBJ),     T01("w", K_W, ARGS, NO_OBJ),
    T0N("m", K_M, CONCAT_ARGS, NO_OBJ),     T0N("id", K_ID, GE(2), NO_OBJ),
    T0N("opt", K_OPT, CONCAT_ARGS, OBJ_OK), END_OF_TABLE,
};

/* The version from which relays handle EXTEND2 cells. */
static const char EXTEND2_CUTOFF_VERSION[] = "0.2.4.8-alpha";

/* Where the entry (or the header) that starts at s ends: at the next line beginning "r ", or
 * earlier at a directory-footer or directory-signature line, or at the end of the text. Walks
 * line by line: a search of the whole rest of the text per entry would make a long document
 * cost the square of its length wherever the search reads to the end. */
static const char *find_start_of_next_routerstatus(const char *s)
{
    const char *p = s;
    while ((p = strchr(p, '\n'))) {
        ++p;
        if ((p[0] == 'r' && p[1] == ' ') ||
            (p[0] == 'd' &&
             (!strncmp(p, "directory-footer", 16) || !strncmp(p, "directory-signature", 19))))
            return p;
    }
    return s + strlen(s);
}

/* The start of the first line beginning "directory-signature" of the document at s, which
 * begins with "network-status-version", and the digests of its signed span: up to the first
 * blank from that line on. 0, or -1 when there is no such span (the caller then asks
 * router_get_networkstatus_v3_hashes, which says why). No NUL lies before the line found, so
 * the entries before it can be read up to it without looking for the end of the text. */
static int ns_scan(const char *s, const char **first_signature, common_digests_t *digests)
{
    /* The first line of the document begins otherwise, so every such line follows a line feed. */
    const size_t len = strlen(s);
    const char *sig = token_find_line_start(s, len, "directory-signature");
    if (!sig)
        return -1;
    const char *end = static_cast<const char *>(memchr(sig + 19, ' ', (size_t)(s + len - sig - 19)));
    if (!end)
        return -1;
    ++end;
    memset(digests, 0, sizeof(*digests));
    if (crypto_digest(digests->d[DIGEST_SHA1], s, (size_t)(end - s)) < 0 ||
        crypto_digest256(digests->d[DIGEST_SHA256], s, (size_t)(end - s), DIGEST_SHA256) < 0)
        return -1;
    *first_signature = sig;
    return 0;
}

/* Whether a "v" line's version handles EXTEND2 cells. Most entries of a document carry one of
 * a few lines, so the last answer is kept. */
static int supports_extend2(std::string_view platform)
{
    static std::string last_platform;
    static int last_answer = 0;
    if (platform == last_platform)
        return last_answer;
    last_platform = platform;
    last_answer = mox_version_as_new_as(last_platform.c_str(), EXTEND2_CUTOFF_VERSION);
    return last_answer;
}

/* Decodes 40 hex digits into 20 bytes. 0, or -1 for anything else. */
static int hex_digest(char *out, const char *hex)
{
    if (strlen(hex) != HEX_DIGEST_LEN)
        return -1;
    return base16_decode(out, DIGEST_LEN, hex, HEX_DIGEST_LEN) < 0 ? -1 : 0;
}

/* A port argument: text that is not a number reads as 0. */
static uint16_t lenient_port(const char *s)
{
    int ok = 0;
    const long v = mox_parse_long(s, 10, 0, 65535, &ok, nullptr);
    return ok ? (uint16_t)v : 0;
}

/* Parses an entry's "w" items. 0 or -1. */
static int parse_weight_line(const directory_token_t *tok, routerstatus_t *rs,
                             networkstatus_t *vote, vote_routerstatus_t *vote_rs)
{
    for (int i = 0; i < tok->n_args; ++i) {
        const char *item = tok->args[i];
        int ok = 0;
        if (!strcmpstart(item, "Bandwidth=")) {
            rs->bandwidth_kb =
                (uint32_t)mox_parse_ulong(item + 10, 10, 0, UINT32_MAX, &ok, nullptr);
            if (!ok) {
                log_warn(LD_DIR, "Invalid Bandwidth %s", escaped(item));
                return -1;
            }
            rs->has_bandwidth = 1;
        } else if (!strcmpstart(item, "Measured=") && vote_rs) {
            vote_rs->measured_bw_kb =
                (uint32_t)mox_parse_ulong(item + 9, 10, 0, UINT32_MAX, &ok, nullptr);
            if (!ok) {
                log_warn(LD_DIR, "Invalid Measured Bandwidth %s", escaped(item));
                return -1;
            }
            vote_rs->has_measured_bw = 1;
            vote->has_measured_bws = 1;
        } else if (!strcmpstart(item, "Unmeasured=1")) {
            rs->bw_is_unmeasured = 1;
        } else if (!strcmpstart(item, "GuardFraction=") &&
                   (vote_rs || should_apply_guardfraction(nullptr))) {
            const uint32_t pct = (uint32_t)mox_parse_ulong(item + 14, 10, 0, 100, &ok, nullptr);
            if (!ok) {
                log_warn(LD_DIR, "Invalid GuardFraction %s", escaped(item));
                return -1;
            }
            log_debug(LD_DIR, "[*] Parsed %s guardfraction '%s' for '%s'.",
                      vote_rs ? "vote" : "consensus", item, rs->nickname);
            if (vote_rs || rs->is_possible_guard) {
                rs->guardfraction_percentage = pct;
                rs->has_guardfraction = 1;
            } else {
                log_warn(LD_BUG,
                         "Got GuardFraction for non-guard %s. This is not supposed to happen. Not "
                         "applying. ",
                         rs->nickname);
            }
        }
    }
    return 0;
}

/* A consensus entry's flags as bits of one word, so that an "s" line read once can be applied
 * again to the entries that carry the same line. */
enum consensus_flag_bit : uint16_t {
    CF_AUTHORITY = 1 << 0,
    CF_BAD_EXIT = 1 << 1,
    CF_EXIT = 1 << 2,
    CF_FAST = 1 << 3,
    CF_GUARD = 1 << 4,
    CF_HS_DIR = 1 << 5,
    CF_NAMED = 1 << 6,
    CF_RUNNING = 1 << 7,
    CF_STABLE = 1 << 8,
    CF_UNNAMED = 1 << 9,
    CF_VALID = 1 << 10,
    CF_V2_DIR = 1 << 11,
};

/* The bit of the consensus flag that the name f names, or 0. */
static uint16_t consensus_flag_bit(std::string_view f, int consensus_method)
{
    if (f.empty())
        return 0;
    /* Told apart by their first letter first: every entry names several. */
    switch (f[0]) {
    case 'A':
        return f == "Authority" ? CF_AUTHORITY : 0;
    case 'B':
        return f == "BadExit" ? CF_BAD_EXIT : 0;
    case 'E':
        return f == "Exit" ? CF_EXIT : 0;
    case 'F':
        return f == "Fast" ? CF_FAST : 0;
    case 'G':
        return f == "Guard" ? CF_GUARD : 0;
    case 'H':
        return f == "HSDir" ? CF_HS_DIR : 0;
    case 'N':
        return f == "Named" ? CF_NAMED : 0;
    case 'R':
        return f == "Running" ? CF_RUNNING : 0;
    case 'S':
        return f == "Stable" ? CF_STABLE : 0;
    case 'U':
        return f == "Unnamed" && consensus_method >= 2 ? CF_UNNAMED : 0;
    case 'V':
        return f == "Valid" ? CF_VALID : f == "V2Dir" ? CF_V2_DIR : 0;
    default:
        return 0;
    }
}

/* Sets the flag fields of the bits; leaves the others as they are. */
static void apply_consensus_flags(routerstatus_t *rs, uint16_t bits)
{
    rs->is_authority |= !!(bits & CF_AUTHORITY);
    rs->is_bad_exit |= !!(bits & CF_BAD_EXIT);
    rs->is_exit |= !!(bits & CF_EXIT);
    rs->is_fast |= !!(bits & CF_FAST);
    rs->is_possible_guard |= !!(bits & CF_GUARD);
    rs->is_hs_dir |= !!(bits & CF_HS_DIR);
    rs->is_named |= !!(bits & CF_NAMED);
    rs->is_flagged_running |= !!(bits & CF_RUNNING);
    rs->is_stable |= !!(bits & CF_STABLE);
    rs->is_unnamed |= !!(bits & CF_UNNAMED);
    rs->is_valid |= !!(bits & CF_VALID);
    rs->is_v2_dir |= !!(bits & CF_V2_DIR);
}

/* Sets a consensus entry's flag bits from the names of its "s" line. */
static void set_consensus_flags(routerstatus_t *rs, const directory_token_t *tok,
                                int consensus_method)
{
    uint16_t bits = 0;
    for (int i = 0; i < tok->n_args; ++i)
        bits |= consensus_flag_bit(tok->args[i], consensus_method);
    apply_consensus_flags(rs, bits);
}

/* The "r" line: nickname, digests, publication time, address and ports. 0, or -1 after a
 * warning. */
static int parse_r_line(routerstatus_t *rs, const directory_token_t *tok, consensus_flavor_t flav)
{
    const int off = flav == FLAV_NS ? 0 : -1;
    if (flav == FLAV_NS && tok->n_args < 8) {
        log_warn(LD_DIR, "Too few arguments to r");
        return -1;
    }
    if (!is_legal_nickname(tok->args[0])) {
        log_warn(LD_DIR, "Invalid nickname %s in router status; skipping.", escaped(tok->args[0]));
        return -1;
    }
    strlcpy(rs->nickname, tok->args[0], sizeof(rs->nickname));
    if (digest_from_base64(rs->identity_digest, tok->args[1]) < 0) {
        log_warn(LD_DIR, "Error decoding identity digest %s", escaped(tok->args[1]));
        return -1;
    }
    if (flav == FLAV_NS && digest_from_base64(rs->descriptor_digest, tok->args[2]) < 0) {
        log_warn(LD_DIR, "Error decoding descriptor digest %s", escaped(tok->args[2]));
        return -1;
    }
    /* Date, blank and time, in a buffer they must fit. */
    char timebuf[20];
    const size_t date_len = strlen(tok->args[3 + off]), clock_len = strlen(tok->args[4 + off]);
    const bool fits = date_len + 1 + clock_len < sizeof(timebuf);
    if (fits) {
        memcpy(timebuf, tok->args[3 + off], date_len);
        timebuf[date_len] = ' ';
        memcpy(timebuf + date_len + 1, tok->args[4 + off], clock_len + 1);
    }
    if (!fits || parse_iso_time(timebuf, &rs->published_on) < 0) {
        char *date = esc_for_log(tok->args[3 + off]), *clock = esc_for_log(tok->args[4 + off]);
        log_warn(LD_DIR, "Error parsing time '%s %s' [%d %d]", date, clock, off, (int)flav);
        mox_free(date);
        mox_free(clock);
        return -1;
    }
    struct in_addr in;
    if (!mox_inet_aton(tok->args[5 + off], &in)) {
        log_warn(LD_DIR, "Error parsing router address in network-status %s",
                 escaped(tok->args[5 + off]));
        return -1;
    }
    rs->addr = ntohl(in.s_addr);
    rs->or_port = lenient_port(tok->args[6 + off]);
    rs->dir_port = lenient_port(tok->args[7 + off]);
    return 0;
}

/* The "s" line: a vote's flags as bits in the order of its known-flags, a consensus entry's as
 * its flag fields. 0, or -1 after a warning for a flag the vote did not list. */
static int parse_s_line(routerstatus_t *rs, const directory_token_t *tok,
                        const networkstatus_t *vote, vote_routerstatus_t *vote_rs,
                        int consensus_method)
{
    if (!vote_rs) {
        set_consensus_flags(rs, tok, consensus_method);
        return 0;
    }
    for (int i = 0; i < tok->n_args; ++i) {
        const int p = smartlist_string_pos(vote->known_flags, tok->args[i]);
        if (p < 0) {
            log_warn(LD_DIR, "Flags line had a flag %s not listed in known_flags.",
                     escaped(tok->args[i]));
            return -1;
        }
        vote_rs->flags |= (uint64_t)1 << p;
    }
    return 0;
}

/* A vote entry's "m" lines, kept as text, and its ed25519 "id" line. 0, or -1 after a
 * warning. */
static int parse_vote_entry_keys(vote_routerstatus_t *vote_rs, smartlist_t *tokens)
{
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(tokens)) {
        if (t->tp == K_M) {
            auto *h = static_cast<vote_microdesc_hash_t *>(
                mox_malloc_zero(sizeof(vote_microdesc_hash_t)));
            h->microdesc_hash_line = mox_strdup(t->args[0]);
            h->next = vote_rs->microdesc;
            vote_rs->microdesc = h;
        } else if (t->tp == K_ID && !strcmp(t->args[0], "ed25519")) {
            vote_rs->has_ed25519_listing = 1;
            if (strcmp(t->args[1], "none") &&
                digest256_from_base64(reinterpret_cast<char *>(vote_rs->ed25519_id), t->args[1]) <
                    0) {
                log_warn(LD_DIR, "Bogus ed25519 key in networkstatus vote");
                return -1;
            }
        }
    }
    return 0;
}

/* A microdescriptor consensus entry's "m" line, its descriptor digest. An entry without one is
 * kept, with a note. 0, or -1 after a warning. */
static int parse_microdesc_digest(routerstatus_t *rs, smartlist_t *tokens)
{
    const directory_token_t *tok = find_opt_by_keyword(tokens, K_M);
    if (tok) {
        if (digest256_from_base64(rs->descriptor_digest, tok->args[0]) < 0) {
            log_warn(LD_DIR, "Error decoding microdescriptor digest %s", escaped(tok->args[0]));
            return -1;
        }
        return 0;
    }
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), rs->identity_digest, DIGEST_LEN);
    log_info(LD_BUG,
             "Found an entry in networkstatus with no microdescriptor digest. (Router %s "
             "($%s) at %s:%d.)",
             rs->nickname, hex, fmt_addr32(rs->addr), rs->or_port);
    return 0;
}

/* The fields of a tokenized entry. 0, or -1 after a warning. */
static int fill_routerstatus(routerstatus_t *rs, smartlist_t *tokens, networkstatus_t *vote,
                             vote_routerstatus_t *vote_rs, int consensus_method,
                             consensus_flavor_t flav)
{
    if (parse_r_line(rs, find_by_keyword(tokens, K_R), flav) < 0)
        return -1;

    find_single_ipv6_orport_by_keyword(tokens, K_A, &rs->ipv6_addr, &rs->ipv6_orport);

    if (parse_s_line(rs, find_by_keyword(tokens, K_S), vote, vote_rs, consensus_method) < 0)
        return -1;

    directory_token_t *tok;
    if ((tok = find_opt_by_keyword(tokens, K_V))) {
        rs->version_known = 1;
        if (!strcmpstart(tok->args[0], "Mox "))
            rs->version_supports_extend2_cells = supports_extend2(tok->args[0]);
        if (vote_rs)
            vote_rs->version = mox_strdup(tok->args[0]);
    }

    if ((tok = find_opt_by_keyword(tokens, K_W)) && parse_weight_line(tok, rs, vote, vote_rs) < 0)
        return -1;

    if ((tok = find_opt_by_keyword(tokens, K_P))) {
        if (strcmpstart(tok->args[0], "accept ") && strcmpstart(tok->args[0], "reject ")) {
            log_warn(LD_DIR, "Unknown exit policy summary type %s.", escaped(tok->args[0]));
            return -1;
        }
        rs->exitsummary = mox_strdup(tok->args[0]);
        rs->has_exitsummary = 1;
    }

    if (vote_rs) {
        if (parse_vote_entry_keys(vote_rs, tokens) < 0)
            return -1;
    } else if (flav == FLAV_MICRODESC) {
        if (parse_microdesc_digest(rs, tokens) < 0)
            return -1;
    }

    if (!strcasecmp(rs->nickname, "Unnamed"))
        rs->is_named = 0;
    return 0;
}

/* The value of the 1 .. max_digits decimal digits at *q that the byte stop ends, with *q moved
 * past stop; or -1. The same value as token_plain_number on the word before stop. */
static int64_t read_number(const char **q, size_t max_digits, char stop)
{
    const char *const p = *q;
    int64_t v = 0;
    size_t n = 0;
    for (; (unsigned)(p[n] - '0') < 10; ++n) {
        if (n == max_digits)
            return -1;
        v = v * 10 + (p[n] - '0');
    }
    if (n == 0 || p[n] != stop)
        return -1;
    *q = p + n + 1;
    return v;
}

/* A dotted quad at *q of decimal parts without leading zeros, as the address parser reads it,
 * ended by a blank; *q moves past the blank. */
static bool read_plain_ipv4(const char **q, uint32_t *addr)
{
    uint32_t a = 0;
    for (int i = 0; i < 4; ++i) {
        const char *const part = *q;
        const int64_t v = read_number(q, 3, i < 3 ? '.' : ' ');
        if (v < 0 || v > 255 || (*q - part > 2 && part[0] == '0'))
            return false;
        a = a << 8 | (uint32_t)v;
    }
    *addr = a;
    return true;
}

/* The "w" line without the items that log or that fail; false sends the entry to the general
 * path. */
static bool md_entry_w_line(routerstatus_t *rs, std::string_view w)
{
    while (!w.empty()) {
        const std::string_view item = token_next_word(&w);
        if (item.starts_with("Bandwidth=")) {
            const int64_t v = token_plain_number(item.substr(10), 10);
            if (v < 0 || v > UINT32_MAX)
                return false;
            rs->bandwidth_kb = (uint32_t)v;
            rs->has_bandwidth = 1;
        } else if (item.starts_with("Measured=")) {
            continue; /* a vote's */
        } else if (item.starts_with("Unmeasured=1")) {
            rs->bw_is_unmeasured = 1;
        } else if (item.starts_with("GuardFraction=")) {
            return false;
        }
    }
    return true;
}

/* The bytes of a plain word: printable ASCII but blank and "#", which the tokenizer would take
 * for a separator or the start of a comment. */
struct plain_word_table {
    bool v[256];
    constexpr plain_word_table() : v()
    {
        for (int c = 0x21; c <= 0x7e; ++c)
            v[c] = c != '#';
    }
};
static constexpr plain_word_table PLAIN_WORD;

/* The longest rest of a line (after its keyword and blank) that the fast path reads: a rest of
 * single-blank-parted words this short cannot hold more arguments than a line may have. */
constexpr size_t MD_FAST_MAX_REST = 2 * (size_t)MAX_ARGS - 2;

/* The line feed that ends the plain words from q on (words of PLAIN_WORD bytes parted by single
 * blanks, at least one, no blank at either end), or null when the line is anything else or too
 * long. Stops at the first byte that is neither, so it reads no further than the line. */
static const char *plain_words_end(const char *q)
{
    const char *const start = q;
    bool after_blank = true; /* a leading blank makes a doubled separator, as an empty rest does */
    for (;; ++q) {
        const auto c = (unsigned char)*q;
        if (PLAIN_WORD.v[c])
            after_blank = false;
        else if (c == ' ' && !after_blank)
            after_blank = true;
        else
            break;
    }
    if (*q != '\n' || after_blank || (size_t)(q - start) > MD_FAST_MAX_REST)
        return nullptr;
    return q;
}

/* The rests of lines (from after their keyword and blank through their line feed) as last
 * read, checked plain. Most entries of a consensus carry one of a few "s", "v" and "p" lines:
 * the same bytes pass the same checks and mean the same. */
struct md_line_cache {
    static constexpr int SLOTS = 4;
    struct slot {
        char text[512];
        size_t len = 0;     /* 0: empty */
        uint16_t flags = 0; /* an "s" line's */
    };
    slot slots[SLOTS];
    int next = 0; /* the slot the next line kept replaces */

    /* The line feed of the rest at q when it is a kept one, with its flags; q .. limit holds
     * the text. Each kept rest holds one line feed, at its end, so no two match. */
    const char *match(const char *q, const char *limit, uint16_t *flags) const
    {
        /* The bytes are not secret: mox_memeq serves for its eight-bytes-a-step equality, which
         * an "s" line of a hundred bytes reaches sooner than a memcmp call. */
        for (const slot &s : slots) {
            if (s.len && (size_t)(limit - q) >= s.len && mox_memeq(q, s.text, s.len)) {
                *flags = s.flags;
                return q + s.len - 1;
            }
        }
        return nullptr;
    }
    /* Keeps the rest q .. eol (its line feed), unless it is too long to keep. */
    void keep(const char *q, const char *eol, uint16_t flags)
    {
        const size_t n = (size_t)(eol - q) + 1;
        if (n > sizeof(slots[0].text))
            return;
        slot &s = slots[next];
        next = (next + 1) % SLOTS;
        memcpy(s.text, q, n);
        s.len = n;
        s.flags = flags;
    }
};

/* What the fast path keeps from one entry to the next of a document. */
struct md_entry_cache {
    md_line_cache s, v, p;
    char when[19]; /* the last publication date and time of an "r" line, without the blank */
    bool has_when = false;
    time_t published = 0;
};

/* The publication time of an "r" line from its date and clock words, through the cache. */
static bool md_fast_published(std::string_view date, std::string_view clock,
                              md_entry_cache *cache, time_t *out)
{
    if (cache->has_when && date.size() == 10 && clock.size() == 8 &&
        !memcmp(cache->when, date.data(), 10) && !memcmp(cache->when + 10, clock.data(), 8)) {
        *out = cache->published;
        return true;
    }
    if (!token_plain_iso_time(date, clock, out))
        return false;
    memcpy(cache->when, date.data(), 10);
    memcpy(cache->when + 10, clock.data(), 8);
    cache->has_when = true;
    cache->published = *out;
    return true;
}

/* The "r" line of a microdescriptor-consensus entry from q (after "r "), checked as the general
 * path would pass it: seven words parted by single blanks, each fully checked by its reader,
 * the last ended by the line feed. The start of the next line, or null to send the entry to
 * the general path. The text up to limit ends in a line feed. */
static const char *md_fast_r_line(routerstatus_t *rs, const char *q, const char *limit,
                                  md_entry_cache *cache)
{
    size_t n = 0;
    for (; n <= MAX_NICKNAME_LEN && q[n] != ' ' && q[n] != '\n'; ++n)
        rs->nickname[n] = q[n];
    if (n > MAX_NICKNAME_LEN || q[n] != ' ')
        return nullptr;
    rs->nickname[n] = '\0';
    q += n + 1;
    /* The identity, date and clock have fixed lengths: 27, 10 and 8 bytes, each and its blank
     * read in place once the text is known to hold them. */
    constexpr size_t ID = BASE64_DIGEST_LEN, WHEN = ID + 1, CLOCK = WHEN + 11, REST = CLOCK + 9;
    if ((size_t)(limit - q) < REST || q[ID] != ' ' || q[CLOCK - 1] != ' ' || q[REST - 1] != ' ' ||
        !is_legal_nickname(rs->nickname) ||
        base64_decode_fixed(rs->identity_digest, DIGEST_LEN, q, ID) < 0 ||
        !md_fast_published(std::string_view(q + WHEN, 10), std::string_view(q + CLOCK, 8), cache,
                           &rs->published_on))
        return nullptr;
    q += REST;
    uint32_t addr = 0;
    if (!read_plain_ipv4(&q, &addr))
        return nullptr;
    const int64_t or_port = read_number(&q, 5, ' ');
    const int64_t dir_port = or_port < 0 ? -1 : read_number(&q, 5, '\n');
    if (or_port < 0 || or_port > 65535 || dir_port < 0 || dir_port > 65535)
        return nullptr;
    rs->addr = addr;
    rs->or_port = (uint16_t)or_port;
    rs->dir_port = (uint16_t)dir_port;
    return q;
}

/* The "w" line from q: its line feed, or null to send the entry to the general path. A lone
 * Bandwidth item is read at once; anything else after the plain check. No line runs past
 * limit, so the keyword is there only when the text before limit holds it. */
static const char *md_fast_w_line(routerstatus_t *rs, const char *q, const char *limit)
{
    static const char BANDWIDTH[] = "Bandwidth=";
    constexpr size_t KW = sizeof(BANDWIDTH) - 1;
    if ((size_t)(limit - q) >= KW && !memcmp(q, BANDWIDTH, KW)) {
        const char *digits = q + sizeof(BANDWIDTH) - 1, *e = digits;
        while ((unsigned)(*e - '0') < 10)
            ++e;
        if (*e == '\n') {
            const int64_t v =
                token_plain_number(std::string_view(digits, (size_t)(e - digits)), 10);
            if (v < 0 || v > UINT32_MAX)
                return nullptr;
            rs->bandwidth_kb = (uint32_t)v;
            rs->has_bandwidth = 1;
            return e;
        }
    }
    const char *eol = plain_words_end(q);
    if (!eol || !md_entry_w_line(rs, std::string_view(q, (size_t)(eol - q))))
        return nullptr;
    return eol;
}

/* The lines of an entry that are applied after everything that can fail has passed. Named
 * apart from the microdescriptor parser's record of its lines: two classes of one name in two
 * files are one class to the linker, which keeps one of their constructors for both. */
struct entry_fast_lines {
    std::string_view v, p;
    int n_a = 0;
    /* The first n_a "a" lines. Only those are read, so the rest is left uninitialized: this
     * record is made for every entry, and clearing it all costs more than reading the entry's
     * "s" line. */
    struct word {
        const char *at;
        size_t len;
    } a[8];
    uint16_t flags = 0;
    bool has_m = false, has_s = false, has_v = false, has_w = false, has_p = false;
};

/* Whether the line at q (inside an entry) ends it: a line the general path also stops at. */
static bool md_fast_is_bound(const char *q)
{
    return (q[0] == 'r' && q[1] == ' ') ||
           (q[0] == 'd' &&
            (!strncmp(q, "directory-footer", 16) || !strncmp(q, "directory-signature", 19)));
}

/* One line after the "r" line, at q (with its keyword and blank), into rs and l through the
 * cache. Its line feed, or null to send the entry to the general path. */
static const char *md_fast_line(routerstatus_t *rs, entry_fast_lines *l, const char *q,
                                const char *limit, int consensus_method, md_entry_cache *cache)
{
    if (q[1] != ' ')
        return nullptr;
    const char *const rest = q + 2;
    const char *eol = nullptr;
    auto once = [](bool *seen) {
        const bool first = !*seen;
        *seen = true;
        return first;
    };
    switch (q[0]) {
    case 'a':
        eol = rest;
        while (PLAIN_WORD.v[(unsigned char)*eol])
            ++eol;
        if (*eol != '\n' || eol == rest || l->n_a == 8 || eol - rest >= 128)
            return nullptr;
        l->a[l->n_a++] = {rest, (size_t)(eol - rest)};
        return eol;
    case 'm':
        /* Exactly the digest: no blank or line feed is a letter of the alphabet. */
        eol = rest + BASE64_DIGEST256_LEN;
        if (!once(&l->has_m) || limit - rest <= BASE64_DIGEST256_LEN || *eol != '\n' ||
            base64_decode_fixed(rs->descriptor_digest, DIGEST256_LEN, rest,
                                BASE64_DIGEST256_LEN) < 0)
            return nullptr;
        return eol;
    case 's': {
        if (!once(&l->has_s))
            return nullptr;
        if ((eol = cache->s.match(rest, limit, &l->flags)))
            return eol;
        if (!(eol = plain_words_end(rest)))
            return nullptr;
        uint16_t bits = 0;
        for (std::string_view f(rest, (size_t)(eol - rest)); !f.empty();)
            bits |= consensus_flag_bit(token_next_word(&f), consensus_method);
        cache->s.keep(rest, eol, bits);
        l->flags = bits;
        return eol;
    }
    case 'v':
    case 'p': {
        bool *seen = q[0] == 'v' ? &l->has_v : &l->has_p;
        md_line_cache *c = q[0] == 'v' ? &cache->v : &cache->p;
        if (!once(seen))
            return nullptr;
        uint16_t unused = 0;
        if (!(eol = c->match(rest, limit, &unused))) {
            if (!(eol = plain_words_end(rest)))
                return nullptr;
            const std::string_view text(rest, (size_t)(eol - rest));
            if (q[0] == 'p' && !text.starts_with("accept ") && !text.starts_with("reject "))
                return nullptr;
            c->keep(rest, eol, 0);
        }
        (q[0] == 'v' ? l->v : l->p) = std::string_view(rest, (size_t)(eol - rest));
        return eol;
    }
    case 'w':
        return once(&l->has_w) ? md_fast_w_line(rs, rest, limit) : nullptr;
    default:
        return nullptr;
    }
}

/* A microdescriptor-consensus entry read in place, without the tokenizer: the same record the
 * general path makes, for the entries every consensus is made of. No NUL lies before limit,
 * which is the start of a line that ends the entry or the end of the text. The entry, with
 * *eos at the line that ends it; or null, having logged nothing, for anything else, which the
 * general path then reads and warns about. */
static routerstatus_t *md_entry_fast(const char *s, const char *limit, int consensus_method,
                                     md_entry_cache *cache, const char **eos)
{
    /* A line feed before limit stops every reader below before it. */
    if (limit - s < 2 || s[0] != 'r' || s[1] != ' ' || limit[-1] != '\n')
        return nullptr;
    /* The entry is read into a record on the stack and copied out once its exit summary's
     * length is known, so that the summary can share the record's allocation. */
    /* Cleared by a copy of a cleared record: the compiler makes that a few vector stores, where
     * a memset of this size becomes a string store that takes longer to start than to run. */
    static const routerstatus_t CLEARED{};
    routerstatus_t staged;
    memcpy(&staged, &CLEARED, sizeof(staged));
    routerstatus_t *const rs = &staged;
    entry_fast_lines l;
    const char *q = md_fast_r_line(rs, s + 2, limit, cache);
    while (q && q < limit && !md_fast_is_bound(q)) {
        const char *eol = md_fast_line(rs, &l, q, limit, consensus_method, cache);
        q = eol ? eol + 1 : nullptr;
    }
    if (!q || !l.has_m || !l.has_s)
        return nullptr;
    /* Everything that could fail has passed: from here on the steps are the general path's, in
     * its order, so that what the address parser logs comes out once and in the same place. */
    for (int i = 0; i < l.n_a; ++i) {
        char arg[128];
        memcpy(arg, l.a[i].at, l.a[i].len);
        arg[l.a[i].len] = '\0';
        if (ipv6_orport_from_string(arg, &rs->ipv6_addr, &rs->ipv6_orport))
            break;
    }
    apply_consensus_flags(rs, l.flags);
    if (l.has_v) {
        rs->version_known = 1;
        if (l.v.starts_with("Mox "))
            rs->version_supports_extend2_cells = supports_extend2(l.v);
    }
    if (strlen(rs->nickname) == 7 && !strcasecmp(rs->nickname, "Unnamed"))
        rs->is_named = 0;
    *eos = q;
    if (!l.has_p)
        return static_cast<routerstatus_t *>(mox_memdup(rs, sizeof(*rs)));
    /* The summary right after the record, where routerstatus_free_ knows to leave it. */
    auto *out = static_cast<routerstatus_t *>(mox_malloc(sizeof(*rs) + l.p.size() + 1));
    memcpy(out, rs, sizeof(*rs));
    char *summary = reinterpret_cast<char *>(out + 1);
    memcpy(summary, l.p.data(), l.p.size());
    summary[l.p.size()] = '\0';
    out->exitsummary = summary;
    out->has_exitsummary = 1;
    return out;
}

/* routerstatus_parse_entry_from_string. When limit is given, it is the start of the document's
 * first signature line, and no NUL lies before it. */
static routerstatus_t *parse_entry(memarea_t *area, const char **s, smartlist_t *tokens,
                                   networkstatus_t *vote, vote_routerstatus_t *vote_rs,
                                   int consensus_method, consensus_flavor_t flav,
                                   const char *limit, md_entry_cache *cache)
{
    mox_assert(!vote == !vote_rs);
    if (!consensus_method)
        flav = FLAV_NS;
    mox_assert(flav == FLAV_NS || flav == FLAV_MICRODESC);

    const char *eos = nullptr;
    if (!vote_rs && flav == FLAV_MICRODESC) {
        if (!limit)
            limit = eos = find_start_of_next_routerstatus(*s);
        const char *fast_eos = nullptr;
        if (routerstatus_t *fast = md_entry_fast(*s, limit, consensus_method, cache, &fast_eos)) {
            *s = fast_eos;
            return fast;
        }
    }
    if (!eos)
        eos = find_start_of_next_routerstatus(*s);
    routerstatus_t *rs = nullptr;
    bool ok = false;
    if (tokenize_string(area, *s, eos, tokens, rtrstatus_token_table, 0) < 0) {
        log_warn(LD_DIR, "Error tokenizing router status");
    } else if (smartlist_len(tokens) < 1) {
        log_warn(LD_DIR, "Impossibly short router status");
    } else {
        /* One byte past the record, so that no separately allocated summary can begin right
         * after it, where routerstatus_free_ looks for one read in place. */
        rs = vote_rs ? &vote_rs->status
                     : static_cast<routerstatus_t *>(mox_malloc_zero(sizeof(routerstatus_t) + 1));
        ok = fill_routerstatus(rs, tokens, vote, vote_rs, consensus_method, flav) == 0;
    }
    if (!ok) {
        dump_desc(*s, "routerstatus entry");
        if (rs && !vote_rs)
            routerstatus_free(rs);
        rs = nullptr;
    }
    token_list_clear(tokens);
    smartlist_clear(tokens);
    memarea_clear(area);
    *s = eos;
    return rs;
}

routerstatus_t *routerstatus_parse_entry_from_string(memarea_t *area, const char **s,
                                                     smartlist_t *tokens, networkstatus_t *vote,
                                                     vote_routerstatus_t *vote_rs,
                                                     int consensus_method, consensus_flavor_t flav)
{
    md_entry_cache cache;
    return parse_entry(area, s, tokens, vote, vote_rs, consensus_method, flav, nullptr, &cache);
}

int compare_vote_routerstatus_entries(const void **a, const void **b)
{
    const auto *r1 = static_cast<const vote_routerstatus_t *>(*a);
    const auto *r2 = static_cast<const vote_routerstatus_t *>(*b);
    return memcmp(r1->status.identity_digest, r2->status.identity_digest, DIGEST_LEN);
}

/* Logs two neighbouring items that are out of order. */
static void log_order_violation(const char *a, const char *b)
{
    if (mox_strisprint(a) && mox_strisprint(b)) {
        log_warn(LD_DIR, "%s >= %s", a, b);
    } else {
        char *ea = esc_for_log(a), *eb = esc_for_log(b);
        log_warn(LD_DIR, "%s >= %s", ea, eb);
        mox_free(ea);
        mox_free(eb);
    }
}

/* Reads "key=value" items, value a 32-bit signed integer, into a new list of copies. Sets
 * *bad_item to the first item that is not of that form, in which case nothing is returned. */
static smartlist_t *parse_key_values(const directory_token_t *tok, const char **bad_item)
{
    smartlist_t *out = smartlist_new();
    for (int i = 0; i < tok->n_args; ++i) {
        const char *item = tok->args[i];
        const char *eq = strchr(item, '=');
        int ok = 0;
        if (eq && eq != item)
            (void)mox_parse_long(eq + 1, 10, INT32_MIN, INT32_MAX, &ok, nullptr);
        if (!ok) {
            *bad_item = item;
            SMARTLIST_FOREACH(out, char *, c, mox_free(c));
            smartlist_free(out);
            return nullptr;
        }
        smartlist_add(out, mox_strdup(item));
    }
    return out;
}

/* The vote-status line, which must name the kind of document the caller asked for. 0, or -1
 * after a warning. */
static int parse_vote_status(networkstatus_t *ns, smartlist_t *tokens, networkstatus_type_t ns_type)
{
    const directory_token_t *tok = find_by_keyword(tokens, K_VOTE_STATUS);
    if (!strcmp(tok->args[0], "vote")) {
        ns->type = NS_TYPE_VOTE;
    } else if (!strcmp(tok->args[0], "consensus")) {
        ns->type = NS_TYPE_CONSENSUS;
    } else if (!strcmp(tok->args[0], "opinion")) {
        ns->type = NS_TYPE_OPINION;
    } else {
        log_warn(LD_DIR, "Unrecognized vote status %s in network-status", escaped(tok->args[0]));
        return -1;
    }
    if (ns->type != ns_type) {
        log_warn(LD_DIR, "Got the wrong kind of v3 networkstatus.");
        return -1;
    }
    return 0;
}

/* A vote's publication time and the consensus methods it supports, or the method a consensus
 * was made with (1 when it names none). 0, or -1 without a warning. */
static int parse_header_methods(networkstatus_t *ns, smartlist_t *tokens,
                                networkstatus_type_t ns_type)
{
    const directory_token_t *tok;
    if (ns_type != NS_TYPE_CONSENSUS) {
        tok = find_by_keyword(tokens, K_PUBLISHED);
        if (parse_iso_time(tok->args[0], &ns->published) < 0)
            return -1;
        ns->supported_methods = smartlist_new();
        tok = find_by_keyword(tokens, K_CONSENSUS_METHODS);
        for (int i = 0; i < tok->n_args; ++i)
            smartlist_add(ns->supported_methods, mox_strdup(tok->args[i]));
    } else if ((tok = find_opt_by_keyword(tokens, K_CONSENSUS_METHOD))) {
        int ok = 0;
        ns->consensus_method = (int)mox_parse_long(tok->args[0], 10, 1, INT_MAX, &ok, nullptr);
        if (!ok)
            return -1;
    } else {
        ns->consensus_method = 1;
    }
    return 0;
}

/* The validity times and the voting delays, each no shorter than the least the network runs
 * with. 0, or -1 (after a warning unless a number would not read). */
static int parse_header_intervals(networkstatus_t *ns, smartlist_t *tokens)
{
    if (parse_iso_time(find_by_keyword(tokens, K_VALID_AFTER)->args[0], &ns->valid_after) < 0 ||
        parse_iso_time(find_by_keyword(tokens, K_FRESH_UNTIL)->args[0], &ns->fresh_until) < 0 ||
        parse_iso_time(find_by_keyword(tokens, K_VALID_UNTIL)->args[0], &ns->valid_until) < 0)
        return -1;
    const directory_token_t *tok = find_by_keyword(tokens, K_VOTING_DELAY);
    int ok = 0;
    ns->vote_seconds = (int)mox_parse_long(tok->args[0], 10, 0, INT_MAX, &ok, nullptr);
    if (!ok)
        return -1;
    ns->dist_seconds = (int)mox_parse_long(tok->args[1], 10, 0, INT_MAX, &ok, nullptr);
    if (!ok)
        return -1;

    const bool testing = get_options()->TestingMoxNetwork;
    const int min_fresh = testing ? MIN_VOTE_INTERVAL_FRESH_TESTING : MIN_VOTE_INTERVAL_FRESH;
    const int min_live = testing ? MIN_VOTE_INTERVAL_LIVE_TESTING : MIN_VOTE_INTERVAL_LIVE;
    if (ns->fresh_until < ns->valid_after + min_fresh) {
        log_warn(LD_DIR, "Vote/consensus freshness interval is too short");
        return -1;
    }
    if (ns->valid_until < ns->valid_after + min_live) {
        log_warn(LD_DIR, "Vote/consensus liveness interval is too short");
        return -1;
    }
    if (ns->vote_seconds < MIN_VOTE_SECONDS) {
        log_warn(LD_DIR, "Vote seconds is too short");
        return -1;
    }
    if (ns->dist_seconds < MIN_DIST_SECONDS) {
        log_warn(LD_DIR, "Dist seconds is too short");
        return -1;
    }
    return 0;
}

/* The known-flags line, sorted and, in a vote or opinion, not too long. Every pair out of order
 * is logged before the refusal. 0, or -1 after a warning. */
static int parse_known_flags(networkstatus_t *ns, smartlist_t *tokens)
{
    const directory_token_t *tok = find_by_keyword(tokens, K_KNOWN_FLAGS);
    ns->known_flags = smartlist_new();
    bool out_of_order = false;
    for (int i = 0; i < tok->n_args; ++i) {
        smartlist_add(ns->known_flags, mox_strdup(tok->args[i]));
        if (i > 0 && strcmp(tok->args[i - 1], tok->args[i]) >= 0) {
            log_order_violation(tok->args[i - 1], tok->args[i]);
            out_of_order = true;
        }
    }
    if (out_of_order) {
        log_warn(LD_DIR, "known-flags not in order");
        return -1;
    }
    if (ns->type != NS_TYPE_CONSENSUS && smartlist_len(ns->known_flags) > MAX_KNOWN_FLAGS_IN_VOTE) {
        log_warn(LD_DIR, "Too many known-flags in consensus vote or opinion");
        return -1;
    }
    return 0;
}

/* The params line: integer values under keys in strict order. Every pair out of order and every
 * repeated key is logged before the refusal. 0, or -1 after a warning. */
static int parse_net_params(networkstatus_t *ns, const directory_token_t *tok)
{
    const char *bad = nullptr;
    ns->net_params = parse_key_values(tok, &bad);
    if (!ns->net_params) {
        log_warn(LD_DIR, "Bad element '%s' in params", token_text_for_log(bad));
        return -1;
    }
    bool bad_order = false, duplicate = false;
    for (int i = 1; i < tok->n_args; ++i) {
        const char *prev = tok->args[i - 1], *cur = tok->args[i];
        if (strcmp(prev, cur) >= 0) {
            log_order_violation(prev, cur);
            bad_order = true;
        }
        const size_t prev_key = (size_t)(strchr(prev, '=') - prev);
        const size_t cur_key = (size_t)(strchr(cur, '=') - cur);
        if (prev_key == cur_key && !strncmp(prev, cur, cur_key)) {
            log_warn(LD_DIR, "Duplicate value for %.*s parameter", (int)cur_key,
                     token_text_for_log(cur));
            duplicate = true;
        }
    }
    if (bad_order) {
        log_warn(LD_DIR, "params not in order");
        return -1;
    }
    if (duplicate) {
        log_warn(LD_DIR, "Duplicate in parameters");
        return -1;
    }
    return 0;
}

/* The header lines that are not about voters. 0, or -1 (after a warning unless a callee
 * logged). */
static int parse_header_fields(networkstatus_t *ns, smartlist_t *tokens,
                               networkstatus_type_t ns_type)
{
    if (parse_vote_status(ns, tokens, ns_type) < 0 ||
        parse_header_methods(ns, tokens, ns_type) < 0 || parse_header_intervals(ns, tokens) < 0)
        return -1;

    directory_token_t *tok;
    if ((tok = find_opt_by_keyword(tokens, K_CLIENT_VERSIONS)))
        ns->client_versions = mox_strdup(tok->args[0]);
    if ((tok = find_opt_by_keyword(tokens, K_SERVER_VERSIONS)))
        ns->server_versions = mox_strdup(tok->args[0]);
    ns->package_lines = smartlist_new();
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(tokens)) {
        if (t->tp == K_PACKAGE)
            smartlist_add(ns->package_lines, mox_strdup(t->args[0]));
    }

    if (parse_known_flags(ns, tokens) < 0)
        return -1;
    if ((tok = find_opt_by_keyword(tokens, K_PARAMS)) && parse_net_params(ns, tok) < 0)
        return -1;
    return 0;
}

/* The voters of the header, in token order. 0, or -1 after a warning. */
static int parse_voters(networkstatus_t *ns, smartlist_t *tokens)
{
    ns->voters = smartlist_new();
    networkstatus_voter_info_t *voter = nullptr;
    int ok = 0;
    for (const directory_token_t *tok : smartlist_items<const directory_token_t>(tokens)) {
        if (tok->tp == K_DIR_SOURCE) {
            voter = static_cast<networkstatus_voter_info_t *>(
                mox_malloc_zero(sizeof(networkstatus_voter_info_t)));
            voter->sigs = smartlist_new();
            smartlist_add(ns->voters, voter);
            if (ns->type != NS_TYPE_CONSENSUS)
                memcpy(voter->vote_digest, ns->digests.d[DIGEST_SHA1], DIGEST_LEN);
            voter->nickname = mox_strdup(tok->args[0]);
            if (hex_digest(voter->identity_digest, tok->args[1]) < 0) {
                log_warn(LD_DIR, "Error decoding identity digest %s in network-status document.",
                         escaped(tok->args[1]));
                return -1;
            }
            if (ns->type != NS_TYPE_CONSENSUS) {
                if (memcmp(ns->cert->cache_info.identity_digest, voter->identity_digest,
                           DIGEST_LEN) != 0) {
                    log_warn(LD_DIR, "Mismatch between identities in certificate and vote");
                    return -1;
                }
                if (authority_cert_is_blacklisted(ns->cert)) {
                    char hex[HEX_DIGEST_LEN + 1];
                    base16_encode(hex, sizeof(hex), ns->cert->signing_key_digest, DIGEST_LEN);
                    log_warn(LD_DIR,
                             "Rejecting vote signature made with blacklisted signing key %s", hex);
                    return -1;
                }
            }
            voter->address = mox_strdup(tok->args[2]);
            struct in_addr in;
            if (!mox_inet_aton(tok->args[3], &in)) {
                log_warn(LD_DIR, "Error decoding IP address %s in network-status.",
                         escaped(tok->args[3]));
                return -1;
            }
            voter->addr = ntohl(in.s_addr);
            voter->dir_port = (uint16_t)mox_parse_long(tok->args[4], 10, 0, 65535, &ok, nullptr);
            if (!ok)
                return -1;
            voter->or_port = (uint16_t)mox_parse_long(tok->args[5], 10, 0, 65535, &ok, nullptr);
            if (!ok)
                return -1;
        } else if (tok->tp == K_CONTACT) {
            if (!voter || voter->contact) {
                log_warn(LD_DIR, "contact element is out of place.");
                return -1;
            }
            voter->contact = mox_strdup(tok->args[0]);
        } else if (tok->tp == K_VOTE_DIGEST) {
            mox_assert(ns->type == NS_TYPE_CONSENSUS);
            if (!voter || !mox_digest_is_zero(voter->vote_digest)) {
                log_warn(LD_DIR, "vote-digest element is out of place.");
                return -1;
            }
            if (hex_digest(voter->vote_digest, tok->args[0]) < 0) {
                log_warn(LD_DIR, "Error decoding vote digest %s in network-status consensus.",
                         escaped(tok->args[0]));
                return -1;
            }
        }
    }
    if (smartlist_len(ns->voters) == 0) {
        log_warn(LD_DIR, "Missing dir-source elements in a networkstatus.");
        return -1;
    }
    if (ns->type != NS_TYPE_CONSENSUS) {
        if (smartlist_len(ns->voters) != 1) {
            log_warn(LD_DIR, "Too many dir-source elements in a vote networkstatus.");
            return -1;
        }
        if (const directory_token_t *tok = find_opt_by_keyword(tokens, K_LEGACY_DIR_KEY)) {
            if (hex_digest(voter->legacy_id_digest, tok->args[0]) < 0) {
                memset(voter->legacy_id_digest, 0, DIGEST_LEN);
                log_warn(LD_DIR, "Invalid legacy key digest %s on vote.", escaped(tok->args[0]));
            }
        }
    }
    return 0;
}

/* Whether identity digest a sorts before b as memcmp sorts them: their bytes read as
 * big-endian numbers, compared in three loads rather than a call per entry. */
static bool identity_before(const char *a, const char *b)
{
    static_assert(DIGEST_LEN == 20);
    uint64_t x[2], y[2];
    uint32_t x2, y2;
    memcpy(x, a, 16);
    memcpy(y, b, 16);
    memcpy(&x2, a + 16, 4);
    memcpy(&y2, b + 16, 4);
    for (int i = 0; i < 2; ++i) {
        if (x[i] != y[i])
            return __builtin_bswap64(x[i]) < __builtin_bswap64(y[i]);
    }
    return __builtin_bswap32(x2) < __builtin_bswap32(y2);
}

/* The entries after the header, from *s on. 0, or -1 after a warning. */
static int parse_entries(networkstatus_t *ns, const char **s, memarea_t *rs_area,
                         const char *first_signature)
{
    ns->routerstatus_list = smartlist_new();
    md_entry_cache cache;
    smartlist_t *rs_tokens = smartlist_new();
    /* The order is checked as each entry comes, while it is in cache, and told after all. */
    const char *prev_id = nullptr;
    bool sorted = true;
    /* strcmpstart(*s, "r ") without its two calls: the first byte stops the second read. */
    while ((*s)[0] == 'r' && (*s)[1] == ' ') {
        const char *id = nullptr;
        if (ns->type != NS_TYPE_CONSENSUS) {
            auto *vrs =
                static_cast<vote_routerstatus_t *>(mox_malloc_zero(sizeof(vote_routerstatus_t)));
            if (parse_entry(rs_area, s, rs_tokens, ns, vrs, 0, FLAV_NS, first_signature, &cache)) {
                smartlist_add(ns->routerstatus_list, vrs);
                id = vrs->status.identity_digest;
            } else {
                vote_routerstatus_free(vrs);
            }
        } else {
            routerstatus_t *rs = parse_entry(rs_area, s, rs_tokens, nullptr, nullptr,
                                             ns->consensus_method, ns->flavor, first_signature,
                                             &cache);
            if (rs) {
                smartlist_add(ns->routerstatus_list, rs);
                id = rs->identity_digest;
            }
        }
        if (id) {
            if (prev_id && !identity_before(prev_id, id))
                sorted = false;
            prev_id = id;
        }
    }
    smartlist_free(rs_tokens);
    if (!sorted) {
        log_warn(LD_DIR, "Networkstatus entries not sorted by identity digest");
        return -1;
    }

    const smartlist_t *list = ns->routerstatus_list;
    if (ns->type != NS_TYPE_CONSENSUS) {
        std::vector<std::array<uint8_t, ED25519_PUBKEY_LEN>> ids;
        for (const vote_routerstatus_t *vrs : smartlist_items<const vote_routerstatus_t>(list)) {
            if (mox_mem_is_zero(vrs->ed25519_id, ED25519_PUBKEY_LEN))
                continue;
            std::array<uint8_t, ED25519_PUBKEY_LEN> id;
            memcpy(id.data(), vrs->ed25519_id, ED25519_PUBKEY_LEN);
            ids.push_back(id);
        }
        std::sort(ids.begin(), ids.end());
        if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
            log_warn(LD_DIR, "Vote networkstatus ed25519 identities were not unique");
            return -1;
        }
    }
    return 0;
}

/* One directory-signature token. 1 when it was added, 0 when it was skipped, -1 to refuse the
 * document (after a warning). */
static int parse_one_signature(networkstatus_t *ns, const directory_token_t *tok)
{
    int alg;
    const char *id_hex, *sk_hex;
    if (tok->n_args == 2) {
        alg = DIGEST_SHA1;
        id_hex = tok->args[0];
        sk_hex = tok->args[1];
    } else {
        alg = crypto_digest_algorithm_parse_name(tok->args[0]);
        if (alg < 0) {
            log_warn(LD_DIR, "Unknown digest algorithm %s; skipping", escaped(tok->args[0]));
            return 0;
        }
        id_hex = tok->args[1];
        sk_hex = tok->args[2];
    }
    if (!tok->object_type || strcmp(tok->object_type, "SIGNATURE") != 0 ||
        tok->object_size < MIN_SIGNATURE_OBJECT_LEN ||
        tok->object_size > MAX_SIGNATURE_OBJECT_LEN) {
        log_warn(LD_DIR, "Bad object type or length on directory-signature");
        return -1;
    }
    char id[DIGEST_LEN], sk[DIGEST_LEN];
    if (hex_digest(id, id_hex) < 0) {
        log_warn(LD_DIR, "Error decoding declared identity %s in network-status document.",
                 escaped(id_hex));
        return -1;
    }
    networkstatus_voter_info_t *voter = networkstatus_get_voter_by_id(ns, id);
    if (!voter) {
        log_warn(LD_DIR, "ID on signature on network-status document does not match any declared "
                         "directory source.");
        return -1;
    }
    if (hex_digest(sk, sk_hex) < 0) {
        log_warn(LD_DIR,
                 "Error decoding declared signing key digest %s in network-status document.",
                 escaped(sk_hex));
        return -1;
    }
    if (ns->type != NS_TYPE_CONSENSUS &&
        memcmp(id, ns->cert->cache_info.identity_digest, DIGEST_LEN) != 0) {
        log_warn(LD_DIR, "Digest mismatch between declared and actual on network-status vote.");
        return -1;
    }
    for (const document_signature_t *old :
         smartlist_items<const document_signature_t>(voter->sigs)) {
        if ((int)old->alg == alg) {
            log_fn(protocol_warn_severity(), LD_DIR,
                   "We received a networkstatus that contains two signatures from the same voter "
                   "with the same algorithm. Ignoring the second signature.");
            return 0;
        }
    }
    auto *sig = static_cast<document_signature_t *>(mox_malloc_zero(sizeof(document_signature_t)));
    memcpy(sig->identity_digest, id, DIGEST_LEN);
    memcpy(sig->signing_key_digest, sk, DIGEST_LEN);
    sig->alg = (digest_algorithm_t)alg;
    if (ns->type == NS_TYPE_CONSENSUS) {
        sig->signature = static_cast<char *>(mox_memdup(tok->object_body, tok->object_size));
        sig->signature_len = tok->object_size;
    } else {
        if (check_signature_token(ns->digests.d[DIGEST_SHA1], tok, ns->cert->signing_key, 0,
                                  "network-status document") < 0) {
            document_signature_free(sig);
            return -1;
        }
        sig->good_signature = 1;
    }
    smartlist_add(voter->sigs, sig);
    return 1;
}

/* The footer from s to end_of_footer: weights and signatures. 0, or -1 after a warning. */
static int parse_footer(networkstatus_t *ns, const char *s, const char *end_of_footer,
                        memarea_t *area, smartlist_t *footer_tokens)
{
    if (tokenize_string(area, s, end_of_footer, footer_tokens,
                        networkstatus_vote_footer_token_table, 0) < 0) {
        log_warn(LD_DIR, "Error tokenizing network-status vote footer.");
        return -1;
    }
    if (smartlist_len(footer_tokens) == 0) {
        log_warn(LD_DIR, "No signatures on networkstatus document.");
        return -1;
    }
    bool seen_signature = false;
    for (int i = 0; i < smartlist_len(footer_tokens); ++i) {
        const directory_token_t *t = smartlist_get_as<directory_token_t>(footer_tokens, i);
        if (t->tp == K_DIRECTORY_SIGNATURE) {
            seen_signature = true;
        } else if (seen_signature) {
            log_warn(LD_DIR, "Extraneous token after first directory-signature");
            return -1;
        } else if (t->tp == K_DIRECTORY_FOOTER && i != 0) {
            log_warn(LD_DIR, "Misplaced directory-footer token");
            return -1;
        }
    }

    if (const directory_token_t *tok = find_opt_by_keyword(footer_tokens, K_BW_WEIGHTS)) {
        const char *bad = nullptr;
        ns->weight_params = parse_key_values(tok, &bad);
        if (!ns->weight_params) {
            log_warn(LD_DIR, "Bad element '%s' in weight params", token_text_for_log(bad));
            return -1;
        }
    }

    int n_signatures = 0;
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(footer_tokens)) {
        if (t->tp != K_DIRECTORY_SIGNATURE)
            continue;
        const int r = parse_one_signature(ns, t);
        if (r < 0)
            return -1;
        n_signatures += r;
    }
    if (n_signatures == 0) {
        log_warn(LD_DIR, "No signatures on networkstatus document.");
        return -1;
    }
    if (ns->type == NS_TYPE_VOTE && n_signatures > 1) {
        log_warn(LD_DIR, "Received more than one signature on a network-status vote.");
        return -1;
    }
    return 0;
}

networkstatus_t *networkstatus_parse_vote_from_string(const char *s, const char **eos_out,
                                                      networkstatus_type_t ns_type)
{
    if (eos_out)
        *eos_out = nullptr;
    const char *const start = s;
    networkstatus_t *ns = nullptr;
    common_digests_t digests;
    memarea_t *area = memarea_new();
    memarea_t *rs_area = memarea_new();
    smartlist_t *tokens = smartlist_new();
    smartlist_t *footer_tokens = smartlist_new();
    const char *end_of_header, *end_of_footer;
    directory_token_t *tok;
    bool ok = false;
    const char *first_signature = nullptr;

    /* A document that begins with its signed span is searched once; any other goes the long way,
     * which also says what is wrong with it. */
    if ((strncmp(s, "network-status-version", 22) != 0 ||
         ns_scan(s, &first_signature, &digests) < 0) &&
        router_get_networkstatus_v3_hashes(s, &digests) < 0) {
        log_warn(LD_DIR, "Unable to compute digest of network-status");
        goto done;
    }
    end_of_header = find_start_of_next_routerstatus(s);
    if (tokenize_string(area, s, end_of_header, tokens,
                        ns_type == NS_TYPE_CONSENSUS ? networkstatus_consensus_token_table
                                                     : networkstatus_token_table,
                        0) < 0) {
        log_warn(LD_DIR, "Error tokenizing network-status header");
        goto done;
    }

    ns = static_cast<networkstatus_t *>(mox_malloc_zero(sizeof(networkstatus_t)));
    ns->type = ns_type;
    memcpy(&ns->digests, &digests, sizeof(digests));

    tok = find_by_keyword(tokens, K_NETWORK_STATUS_VERSION);
    if (tok->n_args > 1) {
        const int flav = networkstatus_parse_flavor_name(tok->args[1]);
        if (flav < 0) {
            log_warn(LD_DIR, "Can't parse document with unknown flavor %s", escaped(tok->args[1]));
            goto done;
        }
        if (flav != FLAV_NS && ns_type != NS_TYPE_CONSENSUS) {
            log_warn(LD_DIR, "Flavor found on non-consensus networkstatus.");
            goto done;
        }
        ns->flavor = (consensus_flavor_t)flav;
    }

    if (ns_type != NS_TYPE_CONSENSUS) {
        const char *cert_start = static_cast<const char *>(
            mox_memmem(s, (size_t)(end_of_header - s), "\ndir-key-certificate-version",
                       strlen("\ndir-key-certificate-version")));
        const char *cert_end = nullptr;
        if (!cert_start)
            goto done;
        ns->cert = authority_cert_parse_from_string(cert_start + 1, &cert_end);
        if (!ns->cert || cert_end > end_of_header)
            goto done;
    }

    if (parse_header_fields(ns, tokens, ns_type) < 0 || parse_voters(ns, tokens) < 0)
        goto done;

    s = end_of_header;
    if (parse_entries(ns, &s, rs_area, first_signature) < 0)
        goto done;

    if (const char *next = strstr(s, "\nnetwork-status-version "))
        end_of_footer = next + 1;
    else
        end_of_footer = s + strlen(s);
    if (parse_footer(ns, s, end_of_footer, area, footer_tokens) < 0)
        goto done;

    if (eos_out)
        *eos_out = end_of_footer;
    ok = true;
done:
    if (!ok) {
        dump_desc(start, "v3 networkstatus");
        networkstatus_vote_free(ns);
    }
    token_list_clear(tokens);
    token_list_clear(footer_tokens);
    smartlist_free(tokens);
    smartlist_free(footer_tokens);
    memarea_drop_all(area);
    memarea_drop_all(rs_area);
    return ns;
}
