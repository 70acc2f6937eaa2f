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

/* What one walk over a document's lines learns before anything is tokenized: the line starts
 * where the header and each entry end (as find_start_of_next_routerstatus finds them), and the
 * SHA-1 and SHA-256 digests of the signed span, fed block by block while the walk passes over
 * the bytes. Spares a length pass, two searches, two digest passes and a walk per entry. */
struct ns_scan_t {
    std::vector<const char *> bounds; /* in text order */
    size_t next = 0;                  /* the first bound that may lie past the next query */
    const char *text_end = nullptr;   /* set when the walk reached the NUL */
};

/* Bytes the walk passes before it hands them to the digests: small enough to be in cache still. */
constexpr size_t NS_SCAN_HASH_BLOCK = 16 * 1024;

/* Walks the document at s, which begins with "network-status-version", to the end of its signed
 * span: the first space from its first "directory-signature" line on. 0 with the digests, or -1
 * when there is no such span (the caller then asks router_get_networkstatus_v3_hashes, which
 * says why). */
static int ns_scan(const char *s, ns_scan_t *scan, common_digests_t *digests)
{
    crypto_digest_t *sha1 = crypto_digest_new();
    crypto_digest_t *sha256 = crypto_digest256_new(DIGEST_SHA256);
    const char *hashed_to = s, *p = s, *end = nullptr;
    bool in_entries = true; /* no bound is looked up past a footer or signature line */
    while ((p = strchr(p, '\n'))) {
        ++p;
        if ((size_t)(p - hashed_to) >= NS_SCAN_HASH_BLOCK) {
            crypto_digest_add_bytes(sha1, hashed_to, (size_t)(p - hashed_to));
            crypto_digest_add_bytes(sha256, hashed_to, (size_t)(p - hashed_to));
            hashed_to = p;
        }
        if (p[0] == 'r' && p[1] == ' ') {
            if (in_entries)
                scan->bounds.push_back(p);
        } else if (p[0] == 'd' && !strncmp(p, "directory-footer", 16)) {
            if (in_entries)
                scan->bounds.push_back(p);
            in_entries = false;
        } else if (p[0] == 'd' && !strncmp(p, "directory-signature", 19)) {
            if (in_entries)
                scan->bounds.push_back(p);
            end = strchr(p + 19, ' ');
            break;
        }
    }
    const bool ok = end != nullptr;
    if (ok) {
        ++end;
        crypto_digest_add_bytes(sha1, hashed_to, (size_t)(end - hashed_to));
        crypto_digest_add_bytes(sha256, hashed_to, (size_t)(end - hashed_to));
        memset(digests, 0, sizeof(*digests));
        crypto_digest_get_digest(sha1, digests->d[DIGEST_SHA1], DIGEST_LEN);
        crypto_digest_get_digest(sha256, digests->d[DIGEST_SHA256], DIGEST256_LEN);
    }
    crypto_digest_free(sha1);
    crypto_digest_free(sha256);
    return ok ? 0 : -1;
}

/* find_start_of_next_routerstatus(s) from the scan's bounds, when there is a scan; queries come
 * in text order. */
static const char *next_routerstatus_bound(ns_scan_t *scan, const char *s)
{
    if (!scan)
        return find_start_of_next_routerstatus(s);
    while (scan->next < scan->bounds.size() && scan->bounds[scan->next] <= s)
        ++scan->next;
    if (scan->next < scan->bounds.size())
        return scan->bounds[scan->next];
    return s + strlen(s);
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

/* Sets the consensus flag bit that the name f names, if any. */
static void set_consensus_flag(routerstatus_t *rs, std::string_view f, int consensus_method)
{
    if (f.empty())
        return;
    /* Told apart by their first letter first: every entry names several. */
    switch (f[0]) {
    case 'A':
        if (f == "Authority")
            rs->is_authority = 1;
        break;
    case 'B':
        if (f == "BadExit")
            rs->is_bad_exit = 1;
        break;
    case 'E':
        if (f == "Exit")
            rs->is_exit = 1;
        break;
    case 'F':
        if (f == "Fast")
            rs->is_fast = 1;
        break;
    case 'G':
        if (f == "Guard")
            rs->is_possible_guard = 1;
        break;
    case 'H':
        if (f == "HSDir")
            rs->is_hs_dir = 1;
        break;
    case 'N':
        if (f == "Named")
            rs->is_named = 1;
        break;
    case 'R':
        if (f == "Running")
            rs->is_flagged_running = 1;
        break;
    case 'S':
        if (f == "Stable")
            rs->is_stable = 1;
        break;
    case 'U':
        if (f == "Unnamed" && consensus_method >= 2)
            rs->is_unnamed = 1;
        break;
    case 'V':
        if (f == "Valid")
            rs->is_valid = 1;
        else if (f == "V2Dir")
            rs->is_v2_dir = 1;
        break;
    default:
        break;
    }
}

/* Sets a consensus entry's flag bits from the names of its "s" line. */
static void set_consensus_flags(routerstatus_t *rs, const directory_token_t *tok,
                                int consensus_method)
{
    for (int i = 0; i < tok->n_args; ++i)
        set_consensus_flag(rs, tok->args[i], consensus_method);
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

/* The lines of a microdescriptor-consensus entry as the fast path below reads them: the text
 * after each keyword and its blank (empty for a bare keyword). */
struct md_entry_lines {
    std::string_view r, m, s, v, w, p;
    std::string_view a[8];
    int n_a = 0;
    bool has_m = false, has_s = false, has_v = false, has_w = false, has_p = false;
};

/* Splits the entry at s .. eos into its lines; false for anything but plain "r", "a", "m",
 * "s", "v", "w" and "p" lines in the counts the entry table allows, with one "m" line and the
 * "r" line first. */
static bool md_entry_split(const char *s, const char *eos, md_entry_lines *out)
{
    if (!token_plain_text(s, (size_t)(eos - s)))
        return false;
    bool first = true;
    while (s < eos) {
        const char *nl = static_cast<const char *>(memchr(s, '\n', (size_t)(eos - s)));
        const std::string_view line(s, (size_t)(nl - s));
        s = nl + 1;
        if (line.size() > 1 && line[1] != ' ')
            return false;
        const std::string_view rest = line.size() > 2 ? line.substr(2) : std::string_view();
        auto once = [&rest](bool &seen, std::string_view &slot) {
            return token_take_once(&seen, &slot, rest);
        };
        bool ok = false;
        switch (line[0]) {
        case 'r':
            ok = first;
            out->r = rest;
            break;
        case 'a':
            ok = out->n_a < 8 && !rest.empty() && rest.find(' ') == std::string_view::npos;
            if (ok)
                out->a[out->n_a++] = rest;
            break;
        case 'm':
            ok = once(out->has_m, out->m);
            break;
        case 's':
            ok = once(out->has_s, out->s);
            break;
        case 'v':
            ok = !rest.empty() && once(out->has_v, out->v);
            break;
        case 'w':
            ok = once(out->has_w, out->w);
            break;
        case 'p':
            ok = once(out->has_p, out->p);
            break;
        default:
            break;
        }
        if (!ok)
            return false;
        first = false;
    }
    return out->has_m && out->has_s;
}

/* A dotted quad of decimal parts without leading zeros, as the address parser reads it. */
static bool plain_ipv4(std::string_view t, uint32_t *addr)
{
    uint32_t a = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t dot = i < 3 ? t.find('.') : t.size();
        if (dot == std::string_view::npos)
            return false;
        const std::string_view part = t.substr(0, dot);
        const int64_t v = token_plain_number(part, 3);
        if (v < 0 || v > 255 || (part.size() > 1 && part[0] == '0'))
            return false;
        a = a << 8 | (uint32_t)v;
        t = i < 3 ? t.substr(dot + 1) : std::string_view();
    }
    *addr = a;
    return true;
}

/* The "r" line of a microdescriptor-consensus entry, checked as the general path would pass it.
 * False sends the entry to the general path. */
static bool md_entry_r_line(routerstatus_t *rs, std::string_view r)
{
    std::string_view w[7];
    for (auto &word : w)
        word = token_next_word(&r);
    if (!r.empty() || w[6].empty() || w[0].size() > MAX_NICKNAME_LEN)
        return false;
    char nick[MAX_NICKNAME_LEN + 1];
    memcpy(nick, w[0].data(), w[0].size());
    nick[w[0].size()] = '\0';
    uint32_t addr = 0;
    const int64_t or_port = token_plain_number(w[5], 5), dir_port = token_plain_number(w[6], 5);
    if (!is_legal_nickname(nick) ||
        base64_decode_fixed(rs->identity_digest, DIGEST_LEN, w[1].data(), w[1].size()) < 0 ||
        !token_plain_iso_time(w[2], w[3], &rs->published_on) || !plain_ipv4(w[4], &addr) ||
        or_port < 0 || or_port > 65535 || dir_port < 0 || dir_port > 65535)
        return false;
    memcpy(rs->nickname, nick, w[0].size() + 1);
    rs->addr = addr;
    rs->or_port = (uint16_t)or_port;
    rs->dir_port = (uint16_t)dir_port;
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

/* A microdescriptor-consensus entry read in place, without the tokenizer: the same record the
 * general path makes, for the entries every consensus is made of. Null, having logged nothing,
 * for anything else; the general path then reads the entry and gives its own warnings. */
static routerstatus_t *md_entry_fast(const char *s, const char *eos, int consensus_method)
{
    md_entry_lines l;
    if (!md_entry_split(s, eos, &l))
        return nullptr;
    if (l.has_p && !l.p.starts_with("accept ") && !l.p.starts_with("reject "))
        return nullptr;
    auto *rs = static_cast<routerstatus_t *>(mox_malloc_zero(sizeof(routerstatus_t)));
    if (!md_entry_r_line(rs, l.r) || (l.has_w && !md_entry_w_line(rs, l.w)) ||
        base64_decode_fixed(rs->descriptor_digest, DIGEST256_LEN, l.m.data(), l.m.size()) < 0) {
        routerstatus_free(rs);
        return nullptr;
    }
    /* Everything that could fail has passed: from here on the steps are the general path's, in
     * its order, so that what the address parser logs comes out once and in the same place. */
    for (int i = 0; i < l.n_a; ++i) {
        char arg[128];
        if (l.a[i].size() >= sizeof(arg)) {
            routerstatus_free(rs);
            return nullptr;
        }
        memcpy(arg, l.a[i].data(), l.a[i].size());
        arg[l.a[i].size()] = '\0';
        if (ipv6_orport_from_string(arg, &rs->ipv6_addr, &rs->ipv6_orport))
            break;
    }
    for (std::string_view flags = l.s; !flags.empty();)
        set_consensus_flag(rs, token_next_word(&flags), consensus_method);
    if (l.has_v) {
        rs->version_known = 1;
        if (l.v.starts_with("Mox "))
            rs->version_supports_extend2_cells = supports_extend2(l.v);
    }
    if (l.has_p) {
        rs->exitsummary = mox_strndup(l.p.data(), l.p.size());
        rs->has_exitsummary = 1;
    }
    if (!strcasecmp(rs->nickname, "Unnamed"))
        rs->is_named = 0;
    return rs;
}

/* routerstatus_parse_entry_from_string, with the entry's end found from the scan (when given). */
static routerstatus_t *parse_entry(memarea_t *area, const char **s, smartlist_t *tokens,
                                   networkstatus_t *vote, vote_routerstatus_t *vote_rs,
                                   int consensus_method, consensus_flavor_t flav, ns_scan_t *scan)
{
    mox_assert(!vote == !vote_rs);
    if (!consensus_method)
        flav = FLAV_NS;
    mox_assert(flav == FLAV_NS || flav == FLAV_MICRODESC);

    const char *eos = next_routerstatus_bound(scan, *s);
    if (!vote_rs && flav == FLAV_MICRODESC) {
        if (routerstatus_t *fast = md_entry_fast(*s, eos, consensus_method)) {
            *s = eos;
            return fast;
        }
    }
    routerstatus_t *rs = nullptr;
    bool ok = false;
    if (tokenize_string(area, *s, eos, tokens, rtrstatus_token_table, 0) < 0) {
        log_warn(LD_DIR, "Error tokenizing router status");
    } else if (smartlist_len(tokens) < 1) {
        log_warn(LD_DIR, "Impossibly short router status");
    } else {
        rs = vote_rs ? &vote_rs->status
                     : static_cast<routerstatus_t *>(mox_malloc_zero(sizeof(routerstatus_t)));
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
    return parse_entry(area, s, tokens, vote, vote_rs, consensus_method, flav, nullptr);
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

/* The entries after the header, from *s on. 0, or -1 after a warning. */
static int parse_entries(networkstatus_t *ns, const char **s, memarea_t *rs_area, ns_scan_t *scan)
{
    ns->routerstatus_list = smartlist_new();
    smartlist_t *rs_tokens = smartlist_new();
    while (!strcmpstart(*s, "r ")) {
        if (ns->type != NS_TYPE_CONSENSUS) {
            auto *vrs =
                static_cast<vote_routerstatus_t *>(mox_malloc_zero(sizeof(vote_routerstatus_t)));
            if (parse_entry(rs_area, s, rs_tokens, ns, vrs, 0, FLAV_NS, scan))
                smartlist_add(ns->routerstatus_list, vrs);
            else
                vote_routerstatus_free(vrs);
        } else {
            routerstatus_t *rs = parse_entry(rs_area, s, rs_tokens, nullptr, nullptr,
                                             ns->consensus_method, ns->flavor, scan);
            if (rs)
                smartlist_add(ns->routerstatus_list, rs);
        }
    }
    smartlist_free(rs_tokens);

    const smartlist_t *list = ns->routerstatus_list;
    for (int i = 1; i < smartlist_len(list); ++i) {
        const char *a, *b;
        if (ns->type == NS_TYPE_CONSENSUS) {
            a = smartlist_get_as<routerstatus_t>(list, i - 1)->identity_digest;
            b = smartlist_get_as<routerstatus_t>(list, i)->identity_digest;
        } else {
            a = smartlist_get_as<vote_routerstatus_t>(list, i - 1)->status.identity_digest;
            b = smartlist_get_as<vote_routerstatus_t>(list, i)->status.identity_digest;
        }
        if (memcmp(a, b, DIGEST_LEN) >= 0) {
            log_warn(LD_DIR, "Networkstatus entries not sorted by identity digest");
            return -1;
        }
    }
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
    ns_scan_t scan, *scan_p = nullptr;

    /* A document that begins with its signed span is walked once; any other goes the long way,
     * which also says what is wrong with it. */
    if (!strncmp(s, "network-status-version", 22) && ns_scan(s, &scan, &digests) == 0) {
        scan_p = &scan;
    } else if (router_get_networkstatus_v3_hashes(s, &digests) < 0) {
        log_warn(LD_DIR, "Unable to compute digest of network-status");
        goto done;
    }
    end_of_header = next_routerstatus_bound(scan_p, s);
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
    if (parse_entries(ns, &s, rs_area, scan_p) < 0)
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
