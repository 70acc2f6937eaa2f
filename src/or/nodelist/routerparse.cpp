/*
 * Turns the text of router descriptors and extra-info documents into records, and gives a record
 * back only when its fields and signatures pass. The list parser cuts a batch into documents and
 * passes those of the wanted kind to one of two single-document parsers, then notes where each
 * result was saved. A single-document parser hashes the text, splits it into tokens by a rule
 * table, fills the record, checks the optional ed25519 part and leaves the RSA signature for last.
 * That order matters, because later steps use keys and digests stored by earlier ones. Along with
 * each result goes a flag saying whether another copy with the same digest could still be good.
 */
#include "or/config/nickname.h"
#include "or/nodelist/routerparse.h"

#include <climits>
#include <cstring>
#include <string>

#include "common/binascii.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "common/wire_labels.h"
#include "or/mox_cert.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/policy_parse.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/sigcommon.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/history/rephist.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/identity/routerkeys.h"

// The parsing code indexes arguments without counting them, so it leans on the minimums given
// here: GE(5) on router covers args[4] and GE(3) on bandwidth covers args[2]. Lowering one means
// adding a count check at its use. The accept6 and reject6 rows stay in the table so that
// parse_router_policies can recognise such lines and refuse the descriptor.
const token_rule_t routerdesc_token_table[] = {
    T0N("reject", K_REJECT, ARGS, NO_OBJ),
    T0N("accept", K_ACCEPT, ARGS, NO_OBJ),
    T0N("reject6", K_REJECT6, ARGS, NO_OBJ),
    T0N("accept6", K_ACCEPT6, ARGS, NO_OBJ),
    T1_START("router", K_ROUTER, GE(5), NO_OBJ),
    T01("ipv6-policy", K_IPV6_POLICY, CONCAT_ARGS, NO_OBJ),
    T1("signing-key", K_SIGNING_KEY, NO_ARGS, NEED_KEY_1024),
    T1("onion-key", K_ONION_KEY, NO_ARGS, NEED_KEY_1024),
    T01("nmox-onion-key", K_ONION_KEY_NMOX, GE(1), NO_OBJ),
    T1_END("router-signature", K_ROUTER_SIGNATURE, NO_ARGS, NEED_OBJ),
    T1("published", K_PUBLISHED, CONCAT_ARGS, NO_OBJ),
    T01("uptime", K_UPTIME, GE(1), NO_OBJ),
    T01("fingerprint", K_FINGERPRINT, CONCAT_ARGS, NO_OBJ),
    T01("hibernating", K_HIBERNATING, GE(1), NO_OBJ),
    T01("platform", K_PLATFORM, CONCAT_ARGS, NO_OBJ),
    T01("contact", K_CONTACT, CONCAT_ARGS, NO_OBJ),
    T01("read-history", K_READ_HISTORY, ARGS, NO_OBJ),
    T01("write-history", K_WRITE_HISTORY, ARGS, NO_OBJ),
    T01("extra-info-digest", K_EXTRA_INFO_DIGEST, GE(1), NO_OBJ),
    T01("hidden-service-dir", K_HIDDEN_SERVICE_DIR, NO_ARGS, NO_OBJ),
    T01("identity-ed25519", K_IDENTITY_ED25519, NO_ARGS, NEED_OBJ),
    T01("master-key-ed25519", K_MASTER_KEY_ED25519, GE(1), NO_OBJ),
    T01("router-sig-ed25519", K_ROUTER_SIG_ED25519, GE(1), NO_OBJ),
    T01("onion-key-crosscert", K_ONION_KEY_CROSSCERT, NO_ARGS, NEED_OBJ),
    T01("nmox-onion-key-crosscert", K_NMOX_ONION_KEY_CROSSCERT, EQ(1), NEED_OBJ),
    T01("allow-single-hop-exits", K_ALLOW_SINGLE_HOP_EXITS, NO_ARGS, NO_OBJ),
    T01("family", K_FAMILY, ARGS, NO_OBJ),
    T01("caches-extra-info", K_CACHES_EXTRA_INFO, NO_ARGS, NO_OBJ),
    T0N("or-address", K_OR_ADDRESS, GE(1), NO_OBJ),
    T0N("opt", K_OPT, CONCAT_ARGS, OBJ_OK),
    T1("bandwidth", K_BANDWIDTH, GE(3), NO_OBJ),
    A01("@purpose", A_PURPOSE, GE(1), NO_OBJ),
    T01("tunnelled-dir-server", K_DIR_TUNNELLED, NO_ARGS, NO_OBJ),
    END_OF_TABLE,
};

// GE(2) on extra-info is what lets the parser read the nickname in args[0] and the fingerprint in
// args[1] directly. The statistics rows only let the tokenizer recognise those lines: the parser
// below reads the extra-info, published, ed25519 and router-signature tokens and takes no value
// from the others.
const token_rule_t extrainfo_token_table[] = {
    T1_END("router-signature", K_ROUTER_SIGNATURE, NO_ARGS, NEED_OBJ),
    T1("published", K_PUBLISHED, CONCAT_ARGS, NO_OBJ),
    T01("identity-ed25519", K_IDENTITY_ED25519, NO_ARGS, NEED_OBJ),
    T01("router-sig-ed25519", K_ROUTER_SIG_ED25519, GE(1), NO_OBJ),
    T0N("opt", K_OPT, CONCAT_ARGS, OBJ_OK),
    T01("read-history", K_READ_HISTORY, ARGS, NO_OBJ),
    T01("write-history", K_WRITE_HISTORY, ARGS, NO_OBJ),
    T01("dirreq-stats-end", K_DIRREQ_END, ARGS, NO_OBJ),
    T01("dirreq-v2-ips", K_DIRREQ_V2_IPS, ARGS, NO_OBJ),
    T01("dirreq-v3-ips", K_DIRREQ_V3_IPS, ARGS, NO_OBJ),
    T01("dirreq-v2-reqs", K_DIRREQ_V2_REQS, ARGS, NO_OBJ),
    T01("dirreq-v3-reqs", K_DIRREQ_V3_REQS, ARGS, NO_OBJ),
    T01("dirreq-v2-share", K_DIRREQ_V2_SHARE, ARGS, NO_OBJ),
    T01("dirreq-v3-share", K_DIRREQ_V3_SHARE, ARGS, NO_OBJ),
    T01("dirreq-v2-resp", K_DIRREQ_V2_RESP, ARGS, NO_OBJ),
    T01("dirreq-v3-resp", K_DIRREQ_V3_RESP, ARGS, NO_OBJ),
    T01("dirreq-v2-direct-dl", K_DIRREQ_V2_DIR, ARGS, NO_OBJ),
    T01("dirreq-v3-direct-dl", K_DIRREQ_V3_DIR, ARGS, NO_OBJ),
    T01("dirreq-v2-tunneled-dl", K_DIRREQ_V2_TUN, ARGS, NO_OBJ),
    T01("dirreq-v3-tunneled-dl", K_DIRREQ_V3_TUN, ARGS, NO_OBJ),
    T01("entry-stats-end", K_ENTRY_END, ARGS, NO_OBJ),
    T01("entry-ips", K_ENTRY_IPS, ARGS, NO_OBJ),
    T01("cell-stats-end", K_CELL_END, ARGS, NO_OBJ),
    T01("cell-processed-cells", K_CELL_PROCESSED, ARGS, NO_OBJ),
    T01("cell-queued-cells", K_CELL_QUEUED, ARGS, NO_OBJ),
    T01("cell-time-in-queue", K_CELL_TIME, ARGS, NO_OBJ),
    T01("cell-circuits-per-decile", K_CELL_CIRCS, ARGS, NO_OBJ),
    T01("exit-stats-end", K_EXIT_END, ARGS, NO_OBJ),
    T01("exit-kibibytes-written", K_EXIT_WRITTEN, ARGS, NO_OBJ),
    T01("exit-kibibytes-read", K_EXIT_READ, ARGS, NO_OBJ),
    T01("exit-streams-opened", K_EXIT_OPENED, ARGS, NO_OBJ),
    T1_START("extra-info", K_EXTRA_INFO, GE(2), NO_OBJ),
    END_OF_TABLE,
};

/* Drops all but one of the line feeds at the end of the text. */
static const char *trim_trailing_newlines(const char *s, const char *end)
{
    // Needs two line feeds in a row to cut one, so the last one stays: "abc\n\n\n" ends up as
    // "abc\n". The length test keeps end[-2] inside the text, and a text without a final line feed
    // is left as it is. Both parsers measure signed_descriptor_len from the trimmed end.
    while (end - s > 2 && end[-1] == '\n' && end[-2] == '\n')
        --end;
    return end;
}

/* The position of tok in the list, or -1. */
static int token_index(const smartlist_t *tokens, const directory_token_t *tok)
{
    return smartlist_pos(tokens, tok);
}

/* An unsigned decimal argument in [lo, hi]; ok is 0 when it is not one. */
static long parse_num(const char *s, long lo, long hi, int *ok)
{
    // The range is what makes the callers' narrowing casts lossless: ports are limited to 65535
    // before going into 16 bits, and bandwidths and uptime to INT_MAX before going into 32. The
    // value means something only when ok is set.
    return mox_parse_long(s, 10, lo, hi, ok, nullptr);
}

/* SHA-256 of the descriptor-signature prefix followed by the span. */
static int ed25519_signed_digest(const char *start, const char *end, uint8_t *out)
{
    // The prefix is hashed ahead of the text, so a signature over the bare SHA-256 of the same
    // bytes does not verify here. Descriptors and extra-info documents share this prefix; what
    // differs between them is the span that the caller passes.
    crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA256);
    crypto_digest_add_bytes(d, ROUTER_DESC_ED25519_SIG_PREFIX, ROUTER_DESC_ED25519_SIG_PREFIX_LEN);
    crypto_digest_add_bytes(d, start, (size_t)(end - start));
    crypto_digest_get_digest(d, reinterpret_cast<char *>(out), DIGEST256_LEN);
    crypto_digest_free(d);
    return 0;
}

/* The identity certificate of an identity-ed25519 token: type, parse and form checks. The
 * certificate, or null after a warning. */
static mox_cert_t *parse_identity_cert(const directory_token_t *tok)
{
    // The claimed object type is tested before the bytes are parsed, since the tokenizer's rule
    // only asks that some object be there.
    if (!tok->object_type || strcmp(tok->object_type, "ED25519 CERT") != 0) {
        log_warn(LD_DIR, "Wrong object type on identity-ed25519 in decriptor");
        return nullptr;
    }
    mox_cert_t *cert =
        mox_cert_parse(reinterpret_cast<const uint8_t *>(tok->object_body), tok->object_size);
    if (!cert) {
        log_warn(LD_DIR, "Couldn't parse ed25519 cert");
        return nullptr;
    }
    // The signing key has to be inside the certificate because nothing else supplies it: the
    // callers later ask for the certificate's own signature check with a null key, and the master
    // key line is compared with cert->signing_key. A certificate refused here is freed at once;
    // one that passes belongs to the caller.
    if (cert->cert_type != CERT_TYPE_ID_SIGNING || !cert->signing_key_included) {
        log_warn(LD_DIR, "Invalid form for ed25519 cert");
        mox_cert_free(cert);
        return nullptr;
    }
    return cert;
}

namespace
{

/* The ed25519 tokens of a router descriptor; any may be missing. */
struct router_ed_tokens_t {
    // Borrowed from the token list, so valid only until that list is cleared. check_router_ed25519
    // fills this struct by position, so the order of the members must match the order of its
    // lookups.
    directory_token_t *sig, *cert, *cc_tap, *cc_nmox, *master_key;
};

} // namespace

/* The tokens come all or none, and the certificate and signature sit where the signed portion
 * expects them, with the object types they claim. Sets *sign_bit_out from the onion-key
 * cross-certificate. */
static int check_router_ed25519_forms(const smartlist_t *tokens, const router_ed_tokens_t &t,
                                      int *sign_bit_out)
{
    // The place is judged relative to the router token, because annotation tokens may come first
    // in the list. With one @purpose annotation at index 0, router is at 1 and the certificate is
    // expected at 2; the neighbour on the other side is accepted as well.
    const int router_idx = token_index(tokens, find_opt_by_keyword(tokens, K_ROUTER));
    const int cert_idx = token_index(tokens, t.cert);
    if (cert_idx != router_idx + 1 && cert_idx != router_idx - 1) {
        log_warn(LD_DIR, "Ed25519 certificate in wrong position");
        return -1;
    }
    // Only router-signature may follow the ed25519 signature. In a list of 30 tokens the RSA
    // signature is at index 29, so this one must be at 28; a token between the two would lie
    // outside the ed25519-signed span.
    if (token_index(tokens, t.sig) != smartlist_len(tokens) - 2) {
        log_warn(LD_DIR, "Ed25519 signature in wrong position");
        return -1;
    }
    if (!t.cert->object_type || strcmp(t.cert->object_type, "ED25519 CERT") != 0) {
        log_warn(LD_DIR, "Wrong object type on identity-ed25519 in decriptor");
        return -1;
    }
    if (!t.cc_nmox->object_type || strcmp(t.cc_nmox->object_type, "ED25519 CERT") != 0) {
        log_warn(LD_DIR, "Wrong object type on nmox-onion-key-crosscert in decriptor");
        return -1;
    }
    if (!t.cc_tap->object_type || strcmp(t.cc_tap->object_type, "CROSSCERT") != 0) {
        log_warn(LD_DIR, "Wrong object type on onion-key-crosscert in decriptor");
        return -1;
    }
    // A curve25519 public key does not carry the sign of the matching ed25519 point, so the relay
    // states it as 0 or 1. Without the right bit the onion key would convert to a different
    // ed25519 key and the cross-certificate would not verify.
    if (!strcmp(t.cc_nmox->args[0], "0")) {
        *sign_bit_out = 0;
    } else if (!strcmp(t.cc_nmox->args[0], "1")) {
        *sign_bit_out = 1;
    } else {
        log_warn(LD_DIR, "Bad sign bit on nmox-onion-key-crosscert");
        return -1;
    }
    return 0;
}

/* A master key line, when present, must name the key that signed the certificate. */
static int check_router_ed25519_master(const directory_token_t *master_key_tok,
                                       const mox_cert_t *cert)
{
    // The line is optional because the certificate already holds the key; it only has to agree
    // when it is there.
    if (!master_key_tok)
        return 0;
    ed25519_public_key_t master;
    if (ed25519_public_from_base64(&master, master_key_tok->args[0]) < 0) {
        log_warn(LD_DIR, "Can't parse ed25519 master key");
        return -1;
    }
    if (!ed25519_pubkey_eq(&master, &cert->signing_key)) {
        log_warn(LD_DIR, "Ed25519 master key does not match key in certificate");
        return -1;
    }
    return 0;
}

/* The identity certificate, the onion-key cross-certificate (nmox_cc, borrowed) and the
 * descriptor's signature are checked in one batch, then the TAP cross-certificate. */
static int check_router_ed25519_sigs(routerinfo_t *router, const router_ed_tokens_t &t,
                                     const mox_cert_t *cert, const mox_cert_t *nmox_cc,
                                     int sign_bit, const char *s, const char *end)
{
    // This certificate is made with the onion key and certifies the relay's identity key, the
    // reverse of the usual direction. Comparing signed_key with the identity key proves that the
    // holder of the onion key meant this relay and not another one.
    if (nmox_cc->cert_type != CERT_TYPE_ONION_ID ||
        !ed25519_pubkey_eq(&nmox_cc->signed_key, &cert->signing_key)) {
        log_warn(LD_DIR, "Invalid contents for nmox-onion-key-crosscert cert");
        return -1;
    }
    ed25519_public_key_t nmox_cc_pk;
    // The conversion gives the ed25519 form of the onion key, which is the key that must have
    // signed nmox_cc. It reads onion_curve25519_pkey without a null test; check_router_ed25519 has
    // already refused a descriptor that has the certificates but not this key.
    if (ed25519_public_key_from_curve25519_public_key(&nmox_cc_pk, router->onion_curve25519_pkey,
                                                      sign_bit) < 0) {
        log_warn(LD_DIR, "Error converting onion key to ed25519");
        return -1;
    }
    const char *signed_start, *signed_end;
    // The span begins at the router keyword, which leaves annotations out, and is bounded by the
    // space after router-sig-ed25519. The base64 signature comes after that space and so is not
    // part of what it signs.
    if (router_get_hash_impl_helper(s, (size_t)(end - s), "router ", "\nrouter-sig-ed25519", ' ',
                                    &signed_start, &signed_end) < 0) {
        log_warn(LD_DIR, "Can't find ed25519-signed portion of descriptor");
        return -1;
    }
    uint8_t digest256[DIGEST256_LEN];
    ed25519_signed_digest(signed_start, signed_end, digest256);

    // Entry 0 is the identity certificate under its own included key, entry 1 the
    // cross-certificate under the converted onion key, and entry 2 the descriptor under the
    // signing key that entry 0 certifies. Entry 2 holds pointers to digest256 and into cert, so
    // both must outlive the batch call.
    ed25519_checkable_t check[3];
    memset(check, 0, sizeof(check));
    if (mox_cert_get_checkable_sig(&check[0], cert, nullptr) < 0) {
        log_err(LD_BUG, "Couldn't create 'checkable' for cert.");
        return -1;
    }
    if (mox_cert_get_checkable_sig(&check[1], nmox_cc, &nmox_cc_pk) < 0) {
        log_err(LD_BUG, "Couldn't create 'checkable' for nmox_cc_cert.");
        return -1;
    }
    if (ed25519_signature_from_base64(&check[2].signature, t.sig->args[0]) < 0) {
        log_warn(LD_DIR, "Couldn't decode ed25519 signature");
        return -1;
    }
    check[2].pubkey = &cert->signed_key;
    check[2].msg = digest256;
    check[2].len = DIGEST256_LEN;
    // The null first argument means that no result per signature is asked for: one bad signature
    // of the three refuses the descriptor, and the warning cannot say which it was.
    if (ed25519_checksig_batch(nullptr, check, 3) < 0) {
        log_warn(LD_DIR, "Incorrect ed25519 signature(s)");
        return -1;
    }
    // Uses the RSA onion key and the identity digest, both of which parse_router_fields has stored
    // by now. It ties the older onion key to the RSA identity and the ed25519 identity together.
    if (check_tap_onion_key_crosscert(
            reinterpret_cast<const uint8_t *>(t.cc_tap->object_body), (int)t.cc_tap->object_size,
            router->onion_pkey, &cert->signing_key,
            reinterpret_cast<const uint8_t *>(router->cache_info.identity_digest)) < 0) {
        log_warn(LD_DIR, "Incorrect TAP cross-verification");
        return -1;
    }
    return 0;
}

/* The ed25519 half of a router descriptor: positions, certificates, the batch of signatures
 * and the TAP cross-certificate. 0, or -1 after a warning. */
static int check_router_ed25519(routerinfo_t *router, const smartlist_t *tokens, const char *s,
                                const char *end)
{
    const router_ed_tokens_t t = {
        find_opt_by_keyword(tokens, K_ROUTER_SIG_ED25519),
        find_opt_by_keyword(tokens, K_IDENTITY_ED25519),
        find_opt_by_keyword(tokens, K_ONION_KEY_CROSSCERT),
        find_opt_by_keyword(tokens, K_NMOX_ONION_KEY_CROSSCERT),
        find_opt_by_keyword(tokens, K_MASTER_KEY_ED25519),
    };
    // Counts the four tokens that only make sense together. A descriptor with none is an older
    // style and passes, one with all four needs a curve25519 onion key too, and one to three are
    // refused. The master key is left out of the count because it is optional.
    const int n_ed = !!t.sig + !!t.cert + !!t.cc_tap + !!t.cc_nmox;
    if ((n_ed != 0 && n_ed != 4) || (n_ed == 4 && !router->onion_curve25519_pkey)) {
        log_warn(LD_DIR, "Router descriptor with only partial ed25519/cross-certification support");
        return -1;
    }
    if (t.master_key && !t.sig) {
        log_warn(LD_DIR, "Router descriptor has ed25519 master key but no certificate");
        return -1;
    }
    // With no certificate there is nothing to check, and cert_expiration_time keeps the TIME_MAX
    // that the caller put there.
    if (!t.cert)
        return 0;

    int sign_bit = 0;
    if (check_router_ed25519_forms(tokens, t, &sign_bit) < 0)
        return -1;
    mox_cert_t *cert = parse_identity_cert(t.cert);
    if (!cert)
        return -1;
    // The record owns the certificate from here on, so the failures below just return and leave
    // the release to the caller's cleanup of the router. The cross-certificate parsed next is not
    // stored anywhere and is freed in this function on either outcome.
    router->cache_info.signing_key_cert = cert;
    if (check_router_ed25519_master(t.master_key, cert) < 0)
        return -1;

    mox_cert_t *nmox_cc = mox_cert_parse(
        reinterpret_cast<const uint8_t *>(t.cc_nmox->object_body), t.cc_nmox->object_size);
    if (!nmox_cc) {
        log_warn(LD_DIR, "Couldn't parse nmox-onion-key-crosscert cert");
        return -1;
    }
    const int result = check_router_ed25519_sigs(router, t, cert, nmox_cc, sign_bit, s, end);
    // The descriptor is good only as long as both certificates are, so the earlier end counts:
    // with ends at 1000 and 800 the result is 800.
    if (result == 0)
        router->cert_expiration_time =
            cert->valid_until < nmox_cc->valid_until ? cert->valid_until : nmox_cc->valid_until;
    mox_cert_free(nmox_cc);
    return result;
}

/* The exit policy and its summaries. 0, or -1 after a warning. */
static int parse_router_policies(routerinfo_t *router, const smartlist_t *tokens)
{
    // A separate pass before anything is allocated, so one such line refuses the descriptor
    // wherever it stands among the policy lines.
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(tokens)) {
        if (t->tp == K_ACCEPT6 || t->tp == K_REJECT6) {
            log_warn(LD_DIR, "Rejecting router with reject6/accept6 line: they crash older Mox "
                             "relays.");
            return -1;
        }
    }
    // The list is attached to the router before it is filled, so the entries gathered before a
    // failure are released with the router.
    router->exit_policy = smartlist_new();
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(tokens)) {
        if (t->tp != K_ACCEPT && t->tp != K_REJECT)
            continue;
        addr_policy_t *p = router_parse_addr_policy(t, 0);
        if (!p) {
            log_warn(LD_DIR, "Error in exit policy");
            return -1;
        }
        // The accept and reject keywords carry the IPv4 policy, while IPv6 rules come as a summary
        // in ipv6-policy. An IPv6 address here is refused and not skipped, as dropping one rule
        // could change the meaning of those after it. The entry is not in the list yet, so it is
        // freed by hand.
        if (mox_addr_family(&p->addr) == AF_INET6) {
            log_warn(LD_DIR,
                     "Mismatch between field type and address type in exit policy '%s'. "
                     "Discarding entire router descriptor.",
                     token_text_for_log(t->n_args ? t->args[0] : ""));
            log_warn(LD_DIR, "Error in exit policy");
            addr_policy_free(p);
            return -1;
        }
        smartlist_add(router->exit_policy, p);
    }
    // Having no policy lines is an error and does not stand for any default policy.
    if (smartlist_len(router->exit_policy) == 0) {
        log_warn(LD_DIR, "No exit policy tokens in descriptor.");
        return -1;
    }
    // Must come before policy_is_reject_star below, so that the summary is taken from the expanded
    // rules that the router keeps.
    policy_expand_private(&router->exit_policy);

    if (directory_token_t *tok = find_opt_by_keyword(tokens, K_IPV6_POLICY)) {
        router->ipv6_exit_policy = parse_short_policy(tok->args[0]);
        if (!router->ipv6_exit_policy) {
            log_warn(LD_DIR, "Error in ipv6-policy %s", escaped(tok->args[0]));
            return -1;
        }
    }
    // Set only when nothing can exit in either family. A missing ipv6-policy counts as rejecting,
    // so rejecting all of IPv4 is then enough; the same relay with an ipv6-policy that accepts
    // port 443 gets 0.
    router->policy_is_reject_star =
        policy_is_reject_star(router->exit_policy, AF_INET) &&
        (!router->ipv6_exit_policy || short_policy_is_reject_star(router->ipv6_exit_policy));
    return 0;
}

/* The lines of a descriptor that need no key. 0, or -1 after a warning. */
static int parse_router_fields(routerinfo_t *router, smartlist_t *tokens)
{
    // Runs first of the three field steps: the ed25519 check needs the onion keys and identity
    // digest set here, and the details step compares the fingerprint line with that digest.
    int ok = 0;
    directory_token_t *tok = find_by_keyword(tokens, K_ROUTER);
    if (!is_legal_nickname(tok->args[0])) {
        log_warn(LD_DIR, "Router nickname is invalid");
        return -1;
    }
    router->nickname = mox_strdup(tok->args[0]);
    struct in_addr in;
    if (!mox_inet_aton(tok->args[1], &in)) {
        log_warn(LD_DIR, "Router address is not an IP address.");
        return -1;
    }
    // The address is kept in host byte order, unlike the in_addr it was read into.
    router->addr = ntohl(in.s_addr);
    // Zero passes the range here; router_parse_entry_from_string refuses a zero OR port itself
    // after the other fields are read. A zero directory port is allowed, and args[3] between the
    // two is not read.
    router->or_port = (uint16_t)parse_num(tok->args[2], 0, 65535, &ok);
    if (!ok) {
        log_warn(LD_DIR, "Invalid OR port %s", escaped(tok->args[2]));
        return -1;
    }
    router->dir_port = (uint16_t)parse_num(tok->args[4], 0, 65535, &ok);
    if (!ok) {
        log_warn(LD_DIR, "Invalid dir port %s", escaped(tok->args[4]));
        return -1;
    }

    tok = find_by_keyword(tokens, K_BANDWIDTH);
    // The rate must be at least 1, while burst and capacity may be 0.
    router->bandwidthrate = (uint32_t)parse_num(tok->args[0], 1, INT_MAX, &ok);
    if (!ok) {
        log_warn(LD_DIR, "bandwidthrate %s unreadable or 0. Failing.", escaped(tok->args[0]));
        return -1;
    }
    router->bandwidthburst = (uint32_t)parse_num(tok->args[1], 0, INT_MAX, &ok);
    if (!ok) {
        log_warn(LD_DIR, "Invalid bandwidthburst %s", escaped(tok->args[1]));
        return -1;
    }
    router->bandwidthcapacity = (uint32_t)parse_num(tok->args[2], 0, INT_MAX, &ok);
    if (!ok) {
        log_warn(LD_DIR, "Invalid bandwidthcapacity %s", escaped(tok->args[2]));
        return -1;
    }

    tok = find_opt_by_keyword(tokens, A_PURPOSE);
    // The purpose comes from an annotation, not from the signed text, and is general when there is
    // none. Only general descriptors are marked for sending unencrypted, so a descriptor annotated
    // with another purpose leaves that flag at 0.
    router->purpose = tok ? router_purpose_from_string(tok->args[0]) : ROUTER_PURPOSE_GENERAL;
    router->cache_info.send_unencrypted = router->purpose == ROUTER_PURPOSE_GENERAL;

    if ((tok = find_opt_by_keyword(tokens, K_UPTIME))) {
        router->uptime = (int32_t)parse_num(tok->args[0], 0, INT_MAX, &ok);
        if (!ok) {
            log_warn(LD_DIR, "Invalid uptime %s", escaped(tok->args[0]));
            return -1;
        }
    }
    if ((tok = find_opt_by_keyword(tokens, K_HIBERNATING)))
        router->is_hibernating = parse_num(tok->args[0], 0, LONG_MAX, &ok) != 0;

    // CONCAT_ARGS in the table joins the date and the time into args[0], which is why a single
    // string holds both.
    tok = find_by_keyword(tokens, K_PUBLISHED);
    if (parse_iso_time(tok->args[0], &router->cache_info.published_on) < 0)
        return -1;

    tok = find_by_keyword(tokens, K_ONION_KEY);
    if (!crypto_pk_public_exponent_ok(tok->key)) {
        log_warn(LD_DIR, "Relay's onion key had invalid exponent.");
        return -1;
    }
    // Moves the key from the token to the router. Clearing the token's pointer keeps
    // token_list_clear from freeing a key that the router still uses; the signing key below is
    // handed over in the same way.
    router->onion_pkey = tok->key;
    tok->key = nullptr;

    if ((tok = find_opt_by_keyword(tokens, K_ONION_KEY_NMOX))) {
        curve25519_public_key_t k;
        if (curve25519_public_from_base64(&k, tok->args[0]) < 0) {
            log_warn(LD_DIR, "Bogus nmox-onion-key in routerinfo");
            return -1;
        }
        router->onion_curve25519_pkey =
            static_cast<curve25519_public_key_t *>(mox_memdup(&k, sizeof(k)));
    }

    tok = find_by_keyword(tokens, K_SIGNING_KEY);
    router->identity_pkey = tok->key;
    tok->key = nullptr;
    // This digest is the relay's identity for the rest of the program's checks: the fingerprint
    // line and the TAP cross-certificate are both tested against it, so it must be computed before
    // either.
    if (crypto_pk_get_digest(router->identity_pkey, router->cache_info.identity_digest) < 0) {
        log_warn(LD_DIR, "Couldn't calculate key digest");
        return -1;
    }
    return 0;
}

/* The fingerprint, platform, contact, addresses, family and capability lines. 0 or -1. */
static int parse_router_details(routerinfo_t *router, smartlist_t *tokens)
{
    directory_token_t *tok;
    if ((tok = find_opt_by_keyword(tokens, K_FINGERPRINT))) {
        // The fingerprint is normally written as ten groups of four hex digits, 49 characters with
        // the spaces; removing them leaves the 40 that HEX_DIGEST_LEN asks for. Any other length
        // is refused before decoding.
        std::string fp;
        for (const char *c = tok->args[0]; *c; ++c)
            if (*c != ' ')
                fp += *c;
        char d[DIGEST_LEN];
        if (fp.size() != HEX_DIGEST_LEN || base16_decode(d, sizeof(d), fp.data(), fp.size()) < 0) {
            log_warn(LD_DIR, "Couldn't decode router fingerprint %s", escaped(tok->args[0]));
            return -1;
        }
        // The line repeats what the signing key already says, so a difference means the descriptor
        // contradicts itself and it is refused.
        if (memcmp(d, router->cache_info.identity_digest, DIGEST_LEN) != 0) {
            log_warn(LD_DIR, "Fingerprint '%s' does not match identity digest.",
                     token_text_for_log(tok->args[0]));
            return -1;
        }
    }
    if ((tok = find_opt_by_keyword(tokens, K_PLATFORM)))
        router->platform = mox_strdup(tok->args[0]);
    if ((tok = find_opt_by_keyword(tokens, K_CONTACT)))
        router->contact_info = mox_strdup(tok->args[0]);

    if (smartlist_t *or_addresses = find_all_by_keyword(tokens, K_OR_ADDRESS)) {
        // Only the first usable IPv6 address is taken. Having none is no error: the address and
        // port then stay zeroed from the allocation. The list is freed, but its tokens still
        // belong to the main list.
        find_single_ipv6_orport(or_addresses, &router->ipv6_addr, &router->ipv6_orport);
        smartlist_free(or_addresses);
    }

    if (parse_router_policies(router, tokens) < 0)
        return -1;

    if ((tok = find_opt_by_keyword(tokens, K_FAMILY))) {
        router->declared_family = smartlist_new();
        for (int i = 0; i < tok->n_args; ++i) {
            // One bad name refuses the whole descriptor; the names already copied go away with the
            // router that holds the list.
            if (!is_legal_nickname_or_hexdigest(tok->args[i])) {
                log_warn(LD_DIR, "Illegal nickname %s in family line", escaped(tok->args[i]));
                return -1;
            }
            smartlist_add(router->declared_family, mox_strdup(tok->args[i]));
        }
    }

    router->caches_extra_info = find_opt_by_keyword(tokens, K_CACHES_EXTRA_INFO) != nullptr;
    router->allow_single_hop_exits =
        find_opt_by_keyword(tokens, K_ALLOW_SINGLE_HOP_EXITS) != nullptr;
    router->wants_to_be_hs_dir = find_opt_by_keyword(tokens, K_HIDDEN_SERVICE_DIR) != nullptr;

    if ((tok = find_opt_by_keyword(tokens, K_EXTRA_INFO_DIGEST))) {
        // A bad digest costs only a warning, unlike the other fields. The field is zeroed because
        // a failed decode may have written part of it, and zero is also what a descriptor without
        // this line has.
        if (strlen(tok->args[0]) != HEX_DIGEST_LEN ||
            base16_decode(router->cache_info.extra_info_digest, DIGEST_LEN, tok->args[0],
                          HEX_DIGEST_LEN) < 0) {
            memset(router->cache_info.extra_info_digest, 0, DIGEST_LEN);
            log_warn(LD_DIR, "Invalid extra info digest %s", escaped(tok->args[0]));
        }
        if (tok->n_args >= 2 &&
            digest256_from_base64(router->cache_info.extra_info_digest256, tok->args[1]) < 0) {
            memset(router->cache_info.extra_info_digest256, 0, DIGEST256_LEN);
            log_warn(LD_DIR, "Invalid extra info digest256 %s", escaped(tok->args[1]));
        }
    }
    // A relay with an open directory port is taken to support tunnelled requests even if it does
    // not say so.
    router->supports_tunnelled_dir_requests =
        find_opt_by_keyword(tokens, K_DIR_TUNNELLED) != nullptr || router->dir_port != 0;
    return 0;
}

// Returns a record the caller owns, or null after dumping the text. Text ahead of the router line
// is treated as annotations and kept apart from the signed part, which alone is hashed.
// can_dl_again_out stays 0 for failures in the hashed content, where each copy with that digest
// would fail alike, and becomes 1 once only the RSA signature is left to check.
routerinfo_t *router_parse_entry_from_string(const char *s, const char *end, int cache_copy,
                                             int allow_annotations, const char *prepend_annotations,
                                             int *can_dl_again_out)
{
    // Annotations come either from the caller or from the text, never both, so a stored text
    // cannot override a purpose that the caller imposes.
    mox_assert(!(allow_annotations && prepend_annotations));
    int can_dl_again = 0;
    if (!end)
        end = s + strlen(s);
    // Kept so that a failure dumps the text as it was given, before trimming.
    const char *const input_end = end;
    end = trim_trailing_newlines(s, end);

    routerinfo_t *router = nullptr;
    memarea_t *area = memarea_new();
    smartlist_t *tokens = smartlist_new();
    const char *start_of_annotations = s;
    char digest[DIGEST_LEN];
    const size_t prepend_len = prepend_annotations ? strlen(prepend_annotations) : 0;
    int flags = 0;

    // These tokens enter the list ahead of the descriptor's own, so lookups such as the one for
    // @purpose find them without special handling. The checks on required keywords are skipped, as
    // annotations alone could not meet them.
    if (prepend_annotations && tokenize_string(area, prepend_annotations, nullptr, tokens,
                                               routerdesc_token_table, TOKENIZE_SKIP_CHECKS) < 0) {
        log_warn(LD_DIR, "Error tokenizing router descriptor (annotations).");
        goto err;
    }
    // The leading line feed in the search makes it match only at the start of a line. After a
    // match s points at the router line and start_of_annotations still points at the beginning;
    // when they are equal, the text has no annotations.
    if (const char *cp = static_cast<const char *>(
            mox_memmem(s, (size_t)(end - s), "\nrouter ", strlen("\nrouter ")))) {
        s = cp + 1;
    } else if (end - s <= 6 || strncmp(s, "router ", 7) != 0) {
        log_warn(LD_DIR, "No router keyword found.");
        goto err;
    }
    if (start_of_annotations != s) {
        // Annotations are not signed, so they are accepted only from callers that allow them;
        // otherwise a downloaded text could choose its own purpose.
        if (!allow_annotations) {
            log_warn(LD_DIR, "Found unexpected annotations on router descriptor not loaded from "
                             "disk.  Dropping it.");
            goto err;
        }
        if (tokenize_string(area, start_of_annotations, s, tokens, routerdesc_token_table,
                            TOKENIZE_SKIP_CHECKS) < 0) {
            log_warn(LD_DIR, "Error tokenizing router descriptor (annotations).");
            goto err;
        }
    }
    // Starts at the router line, so the same descriptor has the same digest with or without
    // annotations. The digest is also what the RSA signature is checked against at the end.
    if (router_get_router_hash(s, (size_t)(end - s), digest) < 0) {
        log_warn(LD_DIR, "Couldn't compute router hash.");
        goto err;
    }
    if (prepend_annotations)
        flags = TOKENIZE_ANNOTATIONS_ALLOWED | TOKENIZE_ONLY_OLD_ANNOTATIONS;
    else if (allow_annotations)
        flags = TOKENIZE_ANNOTATIONS_ALLOWED;
    if (tokenize_string(area, s, end, tokens, routerdesc_token_table, flags) < 0) {
        log_warn(LD_DIR, "Error tokenizing router descriptor.");
        goto err;
    }
    if (smartlist_len(tokens) < 2) {
        log_warn(LD_DIR, "Impossibly short router descriptor.");
        goto err;
    }

    router = static_cast<routerinfo_t *>(mox_malloc_zero(sizeof(routerinfo_t)));
    // Marks the record as not being in the router list yet, since 0 would be a real position.
    router->cache_info.routerlist_index = -1;
    // Counts annotations from both sources, so the body is annotations_len bytes followed by the
    // signed text. With 20 prepended bytes and a descriptor of 2000, the lengths are 20 and 2000
    // and the copied body has 2020 bytes plus its NUL. The lengths are set even when no copy is
    // made.
    router->cache_info.annotations_len = prepend_len + (size_t)(s - start_of_annotations);
    router->cache_info.signed_descriptor_len = (size_t)(end - s);
    if (cache_copy) {
        const size_t len = prepend_len + (size_t)(end - start_of_annotations);
        char *body = static_cast<char *>(mox_malloc(len + 1));
        if (prepend_len)
            memcpy(body, prepend_annotations, prepend_len);
        memcpy(body + prepend_len, start_of_annotations, (size_t)(end - start_of_annotations));
        body[len] = '\0';
        router->cache_info.signed_descriptor_body = body;
    }
    memcpy(router->cache_info.signed_descriptor_digest, digest, DIGEST_LEN);
    // Means no certificate limits the descriptor; check_router_ed25519 lowers it when there are
    // certificates.
    router->cert_expiration_time = TIME_MAX;

    // The order is fixed: the first call stores the keys and identity digest that the other two
    // read. The short circuit also keeps the ed25519 step from running with onion keys that were
    // never set.
    if (parse_router_fields(router, tokens) < 0 ||
        check_router_ed25519(router, tokens, s, end) < 0 ||
        parse_router_details(router, tokens) < 0)
        goto err;

    if (router->or_port == 0) {
        log_warn(LD_DIR, "or_port unreadable or 0. Failing.");
        goto err;
    }
    /* Everything the digest covers checked out: only the signature is left. */
    can_dl_again = 1;
    note_crypto_pk_op(VERIFY_RTR);
    // The digest does not cover this signature, so a failure here may come from a damaged copy and
    // another copy with the same digest may pass. That is why can_dl_again is already 1.
    if (check_signature_token(digest, find_by_keyword(tokens, K_ROUTER_SIGNATURE),
                              router->identity_pkey, 0, "router descriptor") < 0)
        goto err;
    // Gives later users a string to read even when the platform line is missing.
    if (!router->platform)
        router->platform = mox_strdup("<unknown>");
    goto done;

err : {
    // The input need not end in a NUL at input_end, so it is copied into a string before dumping.
    // Control then runs on into the shared cleanup, which releases the tokens and arena on success
    // as well.
    const std::string text(start_of_annotations, (size_t)(input_end - start_of_annotations));
    dump_desc(text.c_str(), "router descriptor");
}
    routerinfo_free(router);
done:
    token_list_clear(tokens);
    smartlist_free(tokens);
    memarea_drop_all(area);
    if (can_dl_again_out)
        *can_dl_again_out = can_dl_again;
    return router;
}

/* The ed25519 half of an extra-info document. 0, or -1 after a warning. */
static int check_extrainfo_ed25519(extrainfo_t *ei, const smartlist_t *tokens, const char *s,
                                   const char *end)
{
    directory_token_t *ed_sig_tok = find_opt_by_keyword(tokens, K_ROUTER_SIG_ED25519);
    directory_token_t *ed_cert_tok = find_opt_by_keyword(tokens, K_IDENTITY_ED25519);
    // An extra-info document has no onion keys and so no cross-certificates: the signature and the
    // certificate come together or not at all.
    if (!ed_sig_tok != !ed_cert_tok) {
        log_warn(LD_DIR, "Router descriptor with only partial ed25519/cross-certification support");
        return -1;
    }
    if (!ed_cert_tok)
        return 0;
    // No annotations are tokenized for these documents, so extra-info is at index 0 and the
    // certificate has the fixed index 1, unlike in a descriptor.
    if (token_index(tokens, ed_cert_tok) != 1) {
        log_warn(LD_DIR, "Ed25519 certificate in wrong position");
        return -1;
    }
    if (token_index(tokens, ed_sig_tok) != smartlist_len(tokens) - 2) {
        log_warn(LD_DIR, "Ed25519 signature in wrong position");
        return -1;
    }
    mox_cert_t *cert = parse_identity_cert(ed_cert_tok);
    if (!cert)
        return -1;
    // Stored before the remaining checks, so that the record's cleanup covers the certificate when
    // one of them fails.
    ei->cache_info.signing_key_cert = cert;

    const char *signed_start, *signed_end;
    if (router_get_hash_impl_helper(s, (size_t)(end - s), "extra-info ", "\nrouter-sig-ed25519",
                                    ' ', &signed_start, &signed_end) < 0) {
        log_warn(LD_DIR, "Can't find ed25519-signed portion of extrainfo");
        return -1;
    }
    uint8_t digest256[DIGEST256_LEN];
    ed25519_signed_digest(signed_start, signed_end, digest256);
    // Two entries suffice here: the certificate under its own key, then the document under the key
    // it certifies.
    ed25519_checkable_t check[2];
    memset(check, 0, sizeof(check));
    if (mox_cert_get_checkable_sig(&check[0], cert, nullptr) < 0) {
        log_err(LD_BUG, "Couldn't create 'checkable' for cert.");
        return -1;
    }
    if (ed25519_signature_from_base64(&check[1].signature, ed_sig_tok->args[0]) < 0) {
        log_warn(LD_DIR, "Couldn't decode ed25519 signature");
        return -1;
    }
    check[1].pubkey = &cert->signed_key;
    check[1].msg = digest256;
    check[1].len = DIGEST256_LEN;
    if (ed25519_checksig_batch(nullptr, check, 2) < 0) {
        log_warn(LD_DIR, "Incorrect ed25519 signature(s)");
        return -1;
    }
    return 0;
}

// Works like the descriptor parser, with one difference: the document names its relay by
// fingerprint but does not contain the RSA key. The key is looked up in routermap, and when it is
// not found the record is still returned, with its signature waiting. A returned record is
// therefore fully verified only if pending_sig is null.
extrainfo_t *extrainfo_parse_entry_from_string(const char *s, const char *end, int cache_copy,
                                               const digestmap_t *routermap, int *can_dl_again_out)
{
    int can_dl_again = 0;
    if (!end)
        end = s + strlen(s);
    const char *const input_end = end;
    end = trim_trailing_newlines(s, end);

    extrainfo_t *ei = nullptr;
    memarea_t *area = memarea_new();
    smartlist_t *tokens = smartlist_new();
    char digest[DIGEST_LEN];
    directory_token_t *tok;
    const routerinfo_t *router = nullptr;
    crypto_pk_t *key = nullptr;

    if (router_get_extrainfo_hash(s, (size_t)(end - s), digest) < 0) {
        log_warn(LD_DIR, "Couldn't compute router hash.");
        goto err;
    }
    if (tokenize_string(area, s, end, tokens, extrainfo_token_table, 0) < 0) {
        log_warn(LD_DIR, "Error tokenizing extra-info document.");
        goto err;
    }
    if (smartlist_len(tokens) < 2) {
        log_warn(LD_DIR, "Impossibly short extra-info document.");
        goto err;
    }
    tok = smartlist_get_as<directory_token_t>(tokens, 0);
    if (tok->tp != K_EXTRA_INFO) {
        log_warn(LD_DIR, "Entry does not start with \"extra-info\"");
        goto err;
    }

    ei = static_cast<extrainfo_t *>(mox_malloc_zero(sizeof(extrainfo_t)));
    ei->cache_info.is_extrainfo = 1;
    ei->cache_info.routerlist_index = -1;
    if (cache_copy)
        ei->cache_info.signed_descriptor_body =
            static_cast<char *>(mox_memdup_nulterm(s, (size_t)(end - s)));
    ei->cache_info.signed_descriptor_len = (size_t)(end - s);
    memcpy(ei->cache_info.signed_descriptor_digest, digest, DIGEST_LEN);
    // Taken over the whole trimmed text, signature included, while the digest above is the one
    // that the signature itself is checked against.
    if (crypto_digest256(ei->digest256, s, (size_t)(end - s), DIGEST_SHA256) < 0)
        goto err;

    if (!is_legal_nickname(tok->args[0])) {
        log_warn(LD_DIR, "Bad nickname %s on \"extra-info\"", escaped(tok->args[0]));
        goto err;
    }
    strlcpy(ei->nickname, tok->args[0], sizeof(ei->nickname));
    // Requires the bare 40 digits, without the spaces that a descriptor's fingerprint line may
    // have. The decoded identity is the key for the routermap lookup below.
    if (strlen(tok->args[1]) != HEX_DIGEST_LEN ||
        base16_decode(ei->cache_info.identity_digest, DIGEST_LEN, tok->args[1], HEX_DIGEST_LEN) <
            0) {
        log_warn(LD_DIR, "Invalid fingerprint %s on \"extra-info\"", escaped(tok->args[1]));
        goto err;
    }
    tok = find_by_keyword(tokens, K_PUBLISHED);
    if (parse_iso_time(tok->args[0], &ei->cache_info.published_on) < 0) {
        log_warn(LD_DIR, "Invalid published time %s on \"extra-info\"", escaped(tok->args[0]));
        goto err;
    }
    if (check_extrainfo_ed25519(ei, tokens, s, end) < 0)
        goto err;

    // What the digest covers has now been checked, so a later failure concerns only the signature
    // and another copy may still be good.
    can_dl_again = 1;
    if (routermap) {
        router = static_cast<const routerinfo_t *>(
            digestmap_get(routermap, ei->cache_info.identity_digest));
        if (router)
            key = router->identity_pkey;
    }
    tok = find_by_keyword(tokens, K_ROUTER_SIGNATURE);
    // Tested here and not left to the signature check, because in the waiting case the bytes are
    // only copied for later; the size limits also bound how much is kept.
    if (!tok->object_type || strcmp(tok->object_type, "SIGNATURE") != 0 ||
        tok->object_size < MIN_SIGNATURE_OBJECT_LEN ||
        tok->object_size > MAX_SIGNATURE_OBJECT_LEN) {
        log_warn(LD_DIR, "Bad object type or length on extra-info signature");
        goto err;
    }
    if (key) {
        note_crypto_pk_op(VERIFY_RTR);
        if (check_signature_token(digest, tok, key, 0, "extra-info") < 0)
            goto err;
        // Follows the relay's own descriptor, so the document of a relay with a special purpose is
        // not sent more openly than its descriptor. In the waiting case the flag stays 0.
        ei->cache_info.send_unencrypted = router->cache_info.send_unencrypted;
    } else {
        /* The router list checks it once the descriptor with the key arrives. */
        ei->pending_sig = static_cast<char *>(mox_memdup(tok->object_body, tok->object_size));
        // The signature is binary and may contain zero bytes, so its length has to be kept beside
        // it.
        ei->pending_sig_len = tok->object_size;
    }
    goto done;

err : {
    const std::string text(s, (size_t)(input_end - s));
    dump_desc(text.c_str(), "extra-info descriptor");
}
    extrainfo_free(ei);
done:
    token_list_clear(tokens);
    smartlist_free(tokens);
    memarea_drop_all(area);
    if (can_dl_again_out)
        *can_dl_again_out = can_dl_again;
    return ei;
}

/* Bytes that must remain for another document to be looked for. */
#define MIN_DOC_REMAINING 32

// Appends the good records to dest, which then holds them for the caller, and moves *s past each
// complete document. A document that fails to parse is skipped and the rest still load. The result
// is 0 whatever was found, so callers count what is in dest.
int router_parse_list_from_string(const char **s, const char *eos, smartlist_t *dest,
                                  saved_location_t saved_location, int want_extrainfo,
                                  int allow_annotations, const char *prepend_annotations,
                                  smartlist_t *invalid_digests_out)
{
    mox_assert(s);
    mox_assert(*s);
    mox_assert(dest);
    const char *const text_start = *s;
    if (!eos)
        eos = *s + strlen(*s);

    for (;;) {
        /* The next document: its annotations (if any) and its first line. */
        const char *cp = eat_whitespace_eos(*s, eos);
        const char *annotations = nullptr, *first_line = nullptr;
        bool is_extrainfo = false;
        // Steps line by line, so a keyword counts only at the start of a line. The required
        // remainder also keeps the 11-byte comparison below inside the text, which need not end in
        // a NUL at eos.
        while (eos - cp > MIN_DOC_REMAINING) {
            // Remembers the first annotation line only, so several of them in front of one
            // document are all included in it.
            if (*cp == '@' && !annotations)
                annotations = cp;
            if (!strncmp(cp, "router ", 7)) {
                first_line = cp;
                break;
            }
            if (!strncmp(cp, "extra-info ", 11)) {
                first_line = cp;
                is_extrainfo = true;
                break;
            }
            const char *nl = static_cast<const char *>(memchr(cp, '\n', (size_t)(eos - cp)));
            if (!nl)
                break;
            cp = nl + 1;
        }
        if (!first_line)
            break;
        const char *start = annotations ? annotations : first_line;

        static const char SIG_KW[] = "\nrouter-signature";
        static const char SIG_END[] = "\n-----END SIGNATURE-----\n";
        const char *sig = static_cast<const char *>(
            mox_memmem(first_line, (size_t)(eos - first_line), SIG_KW, sizeof(SIG_KW) - 1));
        // A document without its signature or end line is taken as cut off. Breaking here leaves
        // *s at the end of the last complete document and not at eos.
        if (!sig)
            break;
        const char *sig_end = static_cast<const char *>(
            mox_memmem(sig, (size_t)(eos - sig), SIG_END, sizeof(SIG_END) - 1));
        if (!sig_end)
            break;
        // The span includes the line feed after the end line. *s moves before any parsing, which
        // is what lets each continue below go on to the next document without looping on the same
        // one.
        const char *end = sig_end + sizeof(SIG_END) - 1;
        *s = end;

        // A document of the other kind is passed over without parsing and is not reported as
        // invalid.
        if (is_extrainfo != !!want_extrainfo)
            continue;

        char digest[DIGEST_LEN];
        // Computed here as well as in the parser, because a parser that fails returns no record to
        // read the digest from.
        const int have_digest =
            (is_extrainfo
                 ? router_get_extrainfo_hash(first_line, (size_t)(end - first_line), digest)
                 : router_get_router_hash(first_line, (size_t)(end - first_line), digest)) == 0;
        // Text from the cache is not copied into the record; its location and offset are noted
        // below instead.
        const int cache_copy = saved_location != SAVED_IN_CACHE;
        int can_dl_again = 0;
        signed_descriptor_t *sd = nullptr;
        void *record = nullptr;
        if (is_extrainfo) {
            // The identity map lets the signature be checked at once for relays whose descriptor
            // is already held.
            extrainfo_t *ei = extrainfo_parse_entry_from_string(
                start, end, cache_copy, routerlist_get_identity_map(), &can_dl_again);
            if (ei) {
                sd = &ei->cache_info;
                record = ei;
            }
        } else {
            routerinfo_t *ri = router_parse_entry_from_string(
                start, end, cache_copy, allow_annotations, prepend_annotations, &can_dl_again);
            if (ri) {
                sd = &ri->cache_info;
                record = ri;
                log_debug(LD_DIR, "Read router '%s', purpose '%s'", ri->nickname,
                          router_purpose_to_string(ri->purpose));
            }
        }
        if (!sd) {
            // Reports only digests for which another download would be useless. A bandwidth of 0
            // leaves can_dl_again at 0 and is reported; a wrong RSA signature leaves it at 1 and
            // is not. The copies added belong to the list.
            if (have_digest && !can_dl_again && invalid_digests_out)
                smartlist_add(invalid_digests_out, mox_memdup(digest, DIGEST_LEN));
            continue;
        }
        if (saved_location != SAVED_NOWHERE) {
            sd->saved_location = saved_location;
            // Counts from the text the caller passed to the annotations in front of the document,
            // not to its router line. If the first document takes 1500 bytes and the second
            // follows directly, the second gets 1500.
            sd->saved_offset = (uint32_t)(start - text_start);
        }
        smartlist_add(dest, record);
    }
    return 0;
}

/* Whether t's first argument is an IPv6 address with a /128 mask and one port; sets them. */
static bool token_is_ipv6_orport(const directory_token_t *t, mox_addr_t *addr_out,
                                 uint16_t *port_out)
{
    // Holds for or-address tokens because their table row asks for at least one argument; a caller
    // using another keyword needs a row that does the same.
    mox_assert(t->n_args >= 1);
    return ipv6_orport_from_string(t->args[0], addr_out, port_out);
}

/* "[address]:port" as every relay writes it: an address of hex digits and colons alone, and a
 * port of one to five digits without a leading zero, at most 65535. The general parser takes
 * such a text through the same address reader and gives the same address and port, logging
 * nothing; anything else (a dotted tail, a mask, a range, a zero port, an address the reader
 * refuses) goes to it, which also says what is wrong. True with the address and port. */
static bool ipv6_orport_plain(const char *s, mox_addr_t *addr_out, uint16_t *port_out)
{
    constexpr size_t MAX_HOST = 39; /* eight groups of four and their seven colons */
    if (s[0] != '[')
        return false;
    const char *const host = s + 1;
    size_t n = 0;
    // Setting bit 0x20 turns A to F into a to f, for example 0x46 into 0x66, so one range covers
    // both cases. Digits and the colon are compared unfolded.
    auto host_char = [](char c) {
        const char folded = (char)(c | 0x20);
        return (c >= '0' && c <= '9') || (folded >= 'a' && folded <= 'f') || c == ':';
    };
    // May count to 40, one more than allowed, which is how an overlong address shows. A NUL is not
    // a host character, so the scan stops at the end of the string, and host[n + 1] is read only
    // after host[n] proved to be the bracket.
    while (n <= MAX_HOST && host_char(host[n]))
        ++n;
    if (n == 0 || n > MAX_HOST || host[n] != ']' || host[n + 1] != ':')
        return false;
    const char *const digits = host + n + 2;
    uint32_t port = 0;
    size_t nd = 0;
    // Takes at most six digits, so port stays at or below 999999 and cannot overflow, and a sixth
    // digit shows as nd > 5. For "[2001:db8::1]:9001", n is 11, digits points at "9001", nd is 4
    // and port is 9001.
    while (nd <= 5 && digits[nd] >= '0' && digits[nd] <= '9')
        port = port * 10 + (uint32_t)(digits[nd++] - '0');
    if (nd == 0 || nd > 5 || digits[nd] != '\0' || digits[0] == '0' || port > 65535)
        return false;
    // The address reader wants a string that ends after the address, so the host is copied without
    // its bracket; n is at most 39 here, which leaves room for the NUL.
    char text[MAX_HOST + 1];
    memcpy(text, host, n);
    text[n] = '\0';
    struct in6_addr in6;
    if (mox_inet_pton(AF_INET6, text, &in6) != 1)
        return false;
    mox_addr_from_in6(addr_out, &in6);
    *port_out = (uint16_t)port;
    return true;
}

// Tries the strict form first and falls back to the general parser for anything else. The outputs
// are written only on success, so a caller's values survive a failure.
bool ipv6_orport_from_string(const char *s, mox_addr_t *addr_out, uint16_t *port_out)
{
    if (ipv6_orport_plain(s, addr_out, port_out))
        return true;
    mox_addr_t a;
    maskbits_t bits = 0;
    uint16_t port_min = 0, port_max = 0;
    // Only one address with one port is wanted: a mask shorter than 128 names a network, and a
    // range such as 80-90 has different ends. Either is refused, as is an IPv4 address, which
    // gives another family.
    if (mox_addr_parse_mask_ports(s, 0, &a, &bits, &port_min, &port_max) == AF_INET6 &&
        bits == 128 && port_min == port_max) {
        *addr_out = a;
        *port_out = port_min;
        return true;
    }
    return false;
}

int find_single_ipv6_orport(const smartlist_t *list, mox_addr_t *addr_out, uint16_t *port_out)
{
    // The first usable entry wins and later ones are not looked at; entries of another form, such
    // as IPv4 addresses, are passed over. With no match the outputs keep their values.
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(list)) {
        if (token_is_ipv6_orport(t, addr_out, port_out))
            return 1;
    }
    return 0;
}

int find_single_ipv6_orport_by_keyword(const smartlist_t *tokens, directory_keyword keyword,
                                       mox_addr_t *addr_out, uint16_t *port_out)
{
    // Filters by keyword while walking the full token list, which saves building and freeing a
    // separate list first. The keyword is tested before the token's argument is read, so tokens
    // without arguments do not reach the assertion.
    for (const directory_token_t *t : smartlist_items<const directory_token_t>(tokens)) {
        if (t->tp == keyword && token_is_ipv6_orport(t, addr_out, port_out))
            return 1;
    }
    return 0;
}
