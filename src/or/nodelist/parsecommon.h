/* The one tokenizer of every directory document: keyword lines with optional objects, checked
 * against a per-document table of keyword rules (argument counts, objects, how often a keyword
 * may occur and where). Tokens live in a caller's arena; only their RSA keys are allocated
 * apart, and every token that still holds a key when the arena goes must have it freed
 * (token_clear). */
#ifndef MOX_OR_NODELIST_PARSECOMMON_H
#define MOX_OR_NODELIST_PARSECOMMON_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "common/util.h"

struct crypto_pk_t;
struct memarea_t;
struct smartlist_t;

/* Every keyword of every document. A keyword's value indexes the per-document count array,
 * whose size is NIL_. */
enum directory_keyword {
    K_ACCEPT = 0,
    K_ACCEPT6,
    K_DIRECTORY_SIGNATURE,
    K_RECOMMENDED_SOFTWARE,
    K_REJECT,
    K_REJECT6,
    K_ROUTER,
    K_SIGNED_DIRECTORY,
    K_SIGNING_KEY,
    K_ONION_KEY,
    K_ONION_KEY_NMOX,
    K_ROUTER_SIGNATURE,
    K_PUBLISHED,
    K_RUNNING_ROUTERS,
    K_ROUTER_STATUS,
    K_PLATFORM,
    K_OPT,
    K_BANDWIDTH,
    K_CONTACT,
    K_NETWORK_STATUS,
    K_UPTIME,
    K_DIR_SIGNING_KEY,
    K_FAMILY,
    K_FINGERPRINT,
    K_HIBERNATING,
    K_READ_HISTORY,
    K_WRITE_HISTORY,
    K_NETWORK_STATUS_VERSION,
    K_DIR_SOURCE,
    K_DIR_OPTIONS,
    K_CLIENT_VERSIONS,
    K_SERVER_VERSIONS,
    K_OR_ADDRESS,
    K_ID,
    K_P,
    K_P6,
    K_R,
    K_A,
    K_S,
    K_V,
    K_W,
    K_M,
    K_EXTRA_INFO,
    K_EXTRA_INFO_DIGEST,
    K_CACHES_EXTRA_INFO,
    K_HIDDEN_SERVICE_DIR,
    K_ALLOW_SINGLE_HOP_EXITS,
    K_IPV6_POLICY,
    K_ROUTER_SIG_ED25519,
    K_IDENTITY_ED25519,
    K_MASTER_KEY_ED25519,
    K_ONION_KEY_CROSSCERT,
    K_NMOX_ONION_KEY_CROSSCERT,
    K_DIRREQ_END,
    K_DIRREQ_V2_IPS,
    K_DIRREQ_V3_IPS,
    K_DIRREQ_V2_REQS,
    K_DIRREQ_V3_REQS,
    K_DIRREQ_V2_SHARE,
    K_DIRREQ_V3_SHARE,
    K_DIRREQ_V2_RESP,
    K_DIRREQ_V3_RESP,
    K_DIRREQ_V2_DIR,
    K_DIRREQ_V3_DIR,
    K_DIRREQ_V2_TUN,
    K_DIRREQ_V3_TUN,
    K_ENTRY_END,
    K_ENTRY_IPS,
    K_CELL_END,
    K_CELL_PROCESSED,
    K_CELL_QUEUED,
    K_CELL_TIME,
    K_CELL_CIRCS,
    K_EXIT_END,
    K_EXIT_WRITTEN,
    K_EXIT_READ,
    K_EXIT_OPENED,
    K_DIR_KEY_CERTIFICATE_VERSION,
    K_DIR_IDENTITY_KEY,
    K_DIR_KEY_PUBLISHED,
    K_DIR_KEY_EXPIRES,
    K_DIR_KEY_CERTIFICATION,
    K_DIR_KEY_CROSSCERT,
    K_DIR_ADDRESS,
    K_DIR_TUNNELLED,
    K_VOTE_STATUS,
    K_VALID_AFTER,
    K_FRESH_UNTIL,
    K_VALID_UNTIL,
    K_VOTING_DELAY,
    K_KNOWN_FLAGS,
    K_PARAMS,
    K_BW_WEIGHTS,
    K_VOTE_DIGEST,
    K_CONSENSUS_DIGEST,
    K_ADDITIONAL_DIGEST,
    K_ADDITIONAL_SIGNATURE,
    K_CONSENSUS_METHODS,
    K_CONSENSUS_METHOD,
    K_LEGACY_DIR_KEY,
    K_DIRECTORY_FOOTER,
    K_PACKAGE,
    A_PURPOSE,
    A_LAST_LISTED,
    A_UNKNOWN_,
    R_RENDEZVOUS_SERVICE_DESCRIPTOR,
    R_VERSION,
    R_PERMANENT_KEY,
    R_SECRET_ID_PART,
    R_PUBLICATION_TIME,
    R_PROTOCOL_VERSIONS,
    R_INTRODUCTION_POINTS,
    R_SIGNATURE,
    R_IPO_IDENTIFIER,
    R_IPO_IP_ADDRESS,
    R_IPO_ONION_PORT,
    R_IPO_ONION_KEY,
    R_IPO_SERVICE_KEY,
    C_CLIENT_NAME,
    C_DESCRIPTOR_COOKIE,
    C_CLIENT_KEY,
    ERR_,
    EOF_,
    NIL_,
};
/* The annotations are the consecutive keywords A_PURPOSE .. A_UNKNOWN_. */
#define MIN_ANNOTATION A_PURPOSE
#define MAX_ANNOTATION A_UNKNOWN_
static_assert(A_LAST_LISTED == A_PURPOSE + 1 && A_UNKNOWN_ == A_PURPOSE + 2);

/* What a keyword allows after its line. */
enum obj_syntax {
    NO_OBJ = 0,         /* no object */
    NEED_OBJ = 1,       /* a non-key object */
    NEED_SKEY_1024 = 2, /* an RSA private key of exactly 1024 bits */
    NEED_KEY_1024 = 3,  /* an RSA public key of exactly 1024 bits */
    NEED_KEY = 4,       /* an RSA public key of any size */
    OBJ_OK = 5,         /* an object or none */
};

/* Limits that keep one hostile item cheap. */
constexpr int MAX_ARGS = 512;
constexpr size_t MAX_LINE_LENGTH = 128 * 1024;
constexpr size_t MAX_UNPARSED_OBJECT_SIZE = 128 * 1024;
/* "No upper bound" in a rule's argument and count fields. */
constexpr int TOKEN_UNBOUNDED = INT_MAX;

/* Position bits of a rule. */
#define AT_START 1
#define AT_END 2

/* Flags of tokenize_string. */
#define TOKENIZE_ANNOTATIONS_ALLOWED 1
#define TOKENIZE_SKIP_CHECKS 2
#define TOKENIZE_ONLY_OLD_ANNOTATIONS 4

/* One row of a document's rule table; a row whose t is null ends the table. */
struct token_rule_t {
    const char *t;
    directory_keyword v;
    int min_args;
    int max_args;
    int concat_args; /* the rest of the line is the one argument */
    obj_syntax os;
    int min_cnt;
    int max_cnt;
    int pos;           /* AT_START, AT_END */
    int is_annotation; /* the keyword begins with "@" */
};

/* Argument shapes of the rule constructors below. */
struct token_args_t {
    int min_args, max_args, concat_args;
};
inline constexpr token_args_t ARGS{0, TOKEN_UNBOUNDED, 0};
inline constexpr token_args_t NO_ARGS{0, 0, 0};
inline constexpr token_args_t CONCAT_ARGS{1, 1, 1};
constexpr token_args_t GE(int n)
{
    return {n, TOKEN_UNBOUNDED, 0};
}
constexpr token_args_t EQ(int n)
{
    return {n, n, 0};
}

/* Rows by how often the keyword may occur: T01 at most once, T1 exactly once, T0N any number,
 * T1N at least once, T1_START/T1_END exactly once as the first or last item, A01 an annotation
 * at most once. */
constexpr token_rule_t T_(const char *t, directory_keyword v, token_args_t a, obj_syntax os,
                          int min_cnt, int max_cnt, int pos, int is_annotation)
{
    return {t, v, a.min_args, a.max_args, a.concat_args, os, min_cnt, max_cnt, pos, is_annotation};
}
constexpr token_rule_t T01(const char *t, directory_keyword v, token_args_t a, obj_syntax os)
{
    return T_(t, v, a, os, 0, 1, 0, 0);
}
constexpr token_rule_t T1(const char *t, directory_keyword v, token_args_t a, obj_syntax os)
{
    return T_(t, v, a, os, 1, 1, 0, 0);
}
constexpr token_rule_t T0N(const char *t, directory_keyword v, token_args_t a, obj_syntax os)
{
    return T_(t, v, a, os, 0, TOKEN_UNBOUNDED, 0, 0);
}
constexpr token_rule_t T1N(const char *t, directory_keyword v, token_args_t a, obj_syntax os)
{
    return T_(t, v, a, os, 1, TOKEN_UNBOUNDED, 0, 0);
}
constexpr token_rule_t T1_START(const char *t, directory_keyword v, token_args_t a, obj_syntax os)
{
    return T_(t, v, a, os, 1, 1, AT_START, 0);
}
constexpr token_rule_t T1_END(const char *t, directory_keyword v, token_args_t a, obj_syntax os)
{
    return T_(t, v, a, os, 1, 1, AT_END, 0);
}
constexpr token_rule_t A01(const char *t, directory_keyword v, token_args_t a, obj_syntax os)
{
    return T_(t, v, a, os, 0, 1, 0, 1);
}
inline constexpr token_rule_t END_OF_TABLE{nullptr, NIL_, 0, 0, 0, NO_OBJ, 0, 0, 0, 0};

/* One parsed item. Everything but key lives in the parse's arena. */
struct directory_token_t {
    directory_keyword tp; /* ERR_ for a failed item */
    int n_args : 30;
    char **args;
    char *object_type; /* null without an object */
    size_t object_size;
    char *object_body; /* decoded bytes of a non-key object */
    crypto_pk_t *key;  /* owned by the token until a parser takes it (and sets it null) */
    const char *error; /* the message of an ERR_ token */
};

/* Reads every item from start to end (to the NUL when end is null) into new tokens appended to
 * out (which may already hold tokens, such as annotations read from elsewhere), then checks the
 * whole list against table. 0, or -1 after a warning; on -1 the tokens appended so far stay in
 * out, and their keys are the caller's to free. Rule tables live as long as the process: each
 * thread keeps an index of a table's keywords by the table's address. */
MOX_MUST_CHECK int tokenize_string(memarea_t *area, const char *start, const char *end,
                                   smartlist_t *out, const token_rule_t *table, int flags);
/* The item at *s (before eos): the token, ERR_ with its error set on failure; *s moves past it.
 * Borrowed from area. */
directory_token_t *get_next_token(memarea_t *area, const char **s, const char *eos,
                                  const token_rule_t *table);
/* Frees the token's key, if it still holds one. */
void token_clear(directory_token_t *tok);
/* token_clear on every token of the list (which stays as it is). */
void token_list_clear(smartlist_t *tokens);

/* The first token with keyword kw, for keywords the table makes mandatory: a missing one is an
 * internal error that stops the process. Borrowed from the list. */
directory_token_t *find_by_keyword_(smartlist_t *tokens, directory_keyword keyword,
                                    const char *keyword_as_string);
#define find_by_keyword(tokens, kw) find_by_keyword_((tokens), (kw), #kw)
/* The first token with keyword kw, or null. Borrowed from the list. */
directory_token_t *find_opt_by_keyword(const smartlist_t *tokens, directory_keyword keyword);
/* A new list of every token with the keyword (caller frees the list, not the tokens), or null
 * when there is none. */
smartlist_t *find_all_by_keyword(const smartlist_t *tokens, directory_keyword keyword);

/* Decodes exactly srclen unpadded base64 characters of the standard alphabet into outlen bytes,
 * where srclen is the shortest text of outlen bytes (27 for 20, 43 for 32). 0, or -1 for any
 * other text (out then holds no meaning), which the caller gives to the general decoder. The same bytes as
 * base64_decode for every text it takes: it is the general decoder's common case, without its
 * length pass, scratch buffer and wipe. */
int base64_decode_fixed(char *out, size_t outlen, const char *src, size_t srclen);

/* Decodes the body of an object as every writer lays it out: lines of 64 base64 characters,
 * each ended by a line feed, the last one shorter or as long, padded only at its end. The
 * length written to out (of outlen), or -1 for any other text, which the caller gives to the
 * general decoder; the same bytes as base64_decode for every text it takes. */
int base64_decode_pem_body(char *out, size_t outlen, const char *body, size_t len);

/* Whether the n bytes at s are plain lines: each of printable ASCII words parted by single
 * blanks, with no comment, tab, carriage return or blank at either end, and ended by a line
 * feed; no empty line, and no more blanks in all than a line may have arguments. Parsers read
 * plain text in place and give the rest to the tokenizer. */
bool token_plain_text(const char *s, size_t n);
/* Whether the n bytes at s, at least 16, are all letters of the base64 alphabet (no padding, no
 * line feed): how a key's body is vouched for before it is decoded. */
bool token_base64_letters(const char *s, size_t n);
/* The start of the first line after the first of the len bytes at s that begins with kw (not
 * empty) and holds it whole, or null. A search for a line feed and kw, sixteen bytes a step:
 * parsers find where a document's parts end without walking its lines. */
const char *token_find_line_start(const char *s, size_t len, std::string_view kw);
/* For lines a document has at most once: value into *slot and true the first time, false when
 * *seen says the line came already. */
bool token_take_once(bool *seen, std::string_view *slot, std::string_view value);
/* The next blank-parted word of *t, which moves past it. */
std::string_view token_next_word(std::string_view *t);
/* The value of 1 .. max_digits (at most 18) decimal digits, or -1. */
int64_t token_plain_number(std::string_view t, size_t max_digits);
/* Whether a "YYYY-MM-DD" and a "HH:MM:SS" make a time that parse_iso_time takes without a word
 * (a real date from 1970 on, no leap second); true with the time parse_iso_time would give. */
bool token_plain_iso_time(std::string_view date, std::string_view clock, time_t *t);

/* A token's text for a log line: s itself when it is printable ASCII, else its escaped form
 * (which lives in escaped()'s one buffer, so use this once per log line). Borrowed. */
const char *token_text_for_log(const char *s);

#ifdef PARSECOMMON_PRIVATE
/* Splits s .. eol into tok's arguments (copied into area): their number, or -1 when there would
 * be more than MAX_ARGS. */
int get_token_arguments(memarea_t *area, directory_token_t *tok, const char *s, const char *eol);
/* Whether the plain readers may take the wider steps of the processor's vector extensions
 * where it has them (1, the default): base64_decode_fixed sixteen characters at a time and
 * token_find_line_start thirty-two bytes. 0 keeps them to the steps every x86-64 takes, so that
 * tests hold the two against each other. */
extern int token_wide_vectors;
#endif

#endif
