/* mox-doc-dump: reads each file named on the command line as every kind of directory document
 * (the tokens under the descriptor rules, votes, opinions and consensuses, microdescriptor
 * batches, descriptors, extra-info documents, key certificates, detached signatures) and prints
 * every field of each result and every log line the parsers wrote, one per line. Two builds of
 * the parsers that print the same for the same inputs read documents alike. */
#include "common/binascii.h"
#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dsigs_parse.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_parse.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_detached_signatures_st.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/parsecommon.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/or.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

// Feeds the text of each input file to one parser after another and prints the results as plain
// lines that can be compared between builds. main reads a file, cuts it at the first NUL and
// passes it to the dump functions, which parse, print and free; small helpers turn keys, digests
// and lists into text. Results and log messages share stdout, and this function flushes queued
// messages first so that they keep their place. set_up has to succeed before any parsing, as it
// installs the options and the log callback.
void out(const std::string &line)
{
    /* Lines the parsers queued come before what their results say. */
    flush_pending_log_callbacks();
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
}

// Writes through the same stdio buffer as out, which keeps the two in order. It must not call out
// itself, because out flushes the pending callbacks and would lead back here.
void on_log(int severity, log_domain_mask_t domain, const char *msg)
{
    (void)domain;
    printf("log %d %s\n", severity, msg);
}

// base16_encode needs room for a closing NUL, so the string is made one longer and then cut back:
// 20 bytes take a buffer of 41 and give 40 digits.
std::string hex(const void *p, size_t n)
{
    std::string s(n * 2 + 1, '\0');
    base16_encode(s.data(), s.size(), static_cast<const char *>(p), n);
    s.resize(n * 2);
    return s;
}

// The quotes keep an empty string, printed as "", apart from a null one. The text inside them is
// not escaped.
std::string str(const char *s)
{
    return s ? std::string("\"") + s + "\"" : "(null)";
}

// Shows a key by its digest and size instead of its full encoding. A null key or one that can't be
// digested yields a marker, so the rest of the line is still printed.
std::string key_text(crypto_pk_t *k)
{
    if (!k)
        return "(null)";
    char d[DIGEST_LEN];
    if (crypto_pk_get_digest(k, d) < 0)
        return "(undigestable)";
    return hex(d, DIGEST_LEN) + " bits=" + std::to_string(crypto_pk_num_bits(k));
}

// A null list and an empty one print differently, as (null) and []. Each item is followed by a
// space, so a and b give ["a" "b" ].
std::string strings(const smartlist_t *sl)
{
    if (!sl)
        return "(null)";
    std::string s = "[";
    for (const char *c : smartlist_items<const char>(sl))
        s += str(c) + " ";
    return s + "]";
}

// write_short_policy hands over a new string, which is copied and then freed here.
std::string short_policy(const short_policy_t *p)
{
    if (!p)
        return "(null)";
    char *t = write_short_policy(p);
    std::string s = t;
    mox_free(t);
    return s;
}

// The text from fmt_addr is copied into a std::string at once, so the result does not depend on
// how long that text stays valid.
std::string addr_port(const mox_addr_t *a, uint16_t port)
{
    return std::string(fmt_addr(a)) + " " + std::to_string(port);
}

/* Prints the digests of the rejected documents (each len bytes) and frees them with their list. */
void print_and_free_invalid(smartlist_t *invalid, size_t len)
{
    // The entries are raw digests without a length of their own, so len must match what the parser
    // stored: DIGEST256_LEN for microdescriptors, DIGEST_LEN for router lists. A larger value
    // would read past each entry.
    for (const char *d : smartlist_items<const char>(invalid))
        out(" invalid " + hex(d, len));
    SMARTLIST_FOREACH(invalid, char *, c, mox_free(c));
    smartlist_free(invalid);
}

// Runs the tokenizer three times over the same text: with no flags, with annotations allowed and
// with the checks skipped. The rule table is the router descriptor one whatever the text is, so
// other documents show how it treats keywords it doesn't know.
void dump_tokens(const std::string &text)
{
    for (int flags : {0, TOKENIZE_ANNOTATIONS_ALLOWED, TOKENIZE_SKIP_CHECKS}) {
        memarea_t *area = memarea_new();
        smartlist_t *toks = smartlist_new();
        const int r = tokenize_string(area, text.data(), text.data() + text.size(), toks,
                                      routerdesc_token_table, flags);
        // A failing result is printed like any other, and the tokens gathered before the failure
        // still follow it.
        out("tokens flags=" + std::to_string(flags) + " r=" + std::to_string(r));
        for (directory_token_t *t : smartlist_items<directory_token_t>(toks)) {
            std::string s = " tok " + std::to_string((int)t->tp) + " n=" + std::to_string(t->n_args);
            for (int i = 0; i < t->n_args; ++i)
                s += " " + str(t->args[i]);
            s += " obj=" + str(t->object_type);
            // The object body is binary and may hold zero bytes, so it is printed as hex by its
            // stored size and not as a string.
            if (t->object_body)
                s += " body=" + hex(t->object_body, t->object_size);
            s += " key=" + key_text(t->key);
            out(s);
        }
        // The tokens are cleared while their area still exists. Dropping the area first would
        // leave the list pointing at released memory.
        token_list_clear(toks);
        smartlist_free(toks);
        memarea_drop_all(area);
    }
}

// Serves consensus entries directly and vote entries through dump_vote_rs, so both kinds print the
// shared fields in the same form.
void dump_routerstatus(const routerstatus_t *rs)
{
    out(" rs " + std::string(rs->nickname) + " id=" + hex(rs->identity_digest, DIGEST_LEN) +
        " desc=" + hex(rs->descriptor_digest, DIGEST256_LEN) + " pub=" +
        std::to_string(rs->published_on) + " addr=" + std::to_string(rs->addr) + " or=" +
        std::to_string(rs->or_port) + " dir=" + std::to_string(rs->dir_port) + " v6=" +
        addr_port(&rs->ipv6_addr, rs->ipv6_orport));
    // The flags form one run of 14 digits read by position. A router that is just running and
    // valid gives 00001001000000, with ones in the fifth and eighth places. A flag added in the
    // middle would shift the rest and make older output incomparable.
    out("  flags " + std::to_string(rs->is_authority) + std::to_string(rs->is_exit) +
        std::to_string(rs->is_stable) + std::to_string(rs->is_fast) +
        std::to_string(rs->is_flagged_running) + std::to_string(rs->is_named) +
        std::to_string(rs->is_unnamed) + std::to_string(rs->is_valid) +
        std::to_string(rs->is_possible_guard) + std::to_string(rs->is_bad_exit) +
        std::to_string(rs->is_hs_dir) + std::to_string(rs->is_v2_dir) +
        std::to_string(rs->version_known) + std::to_string(rs->version_supports_extend2_cells) +
        " bw=" + std::to_string(rs->has_bandwidth) + "/" + std::to_string(rs->bandwidth_kb) +
        "/" + std::to_string(rs->bw_is_unmeasured) + " gf=" +
        std::to_string(rs->has_guardfraction) + "/" + std::to_string(rs->guardfraction_percentage) +
        " exit=" + std::to_string(rs->has_exitsummary) + str(rs->exitsummary));
}

// Prints the embedded status first, then what the vote adds. The two ed25519 flags stand directly
// before the 64 hex digits of the key, with no space between them.
void dump_vote_rs(const vote_routerstatus_t *v)
{
    dump_routerstatus(&v->status);
    std::string s = "  vote flags=" + std::to_string(v->flags) + " version=" + str(v->version) +
                    " mbw=" + std::to_string(v->has_measured_bw) + "/" +
                    std::to_string(v->measured_bw_kb) + " ed=" +
                    std::to_string(v->has_ed25519_listing) +
                    std::to_string(v->ed25519_reflects_consensus) + hex(v->ed25519_id, 32);
    // The microdescriptor lines form a linked list, so an entry can add several m= parts to the
    // line, in list order, or none.
    for (const vote_microdesc_hash_t *h = v->microdesc; h; h = h->next)
        s += " m=" + str(h->microdesc_hash_line);
    out(s);
}

// Used for the signatures under a voter and for those in a detached document. The bad and good
// marks are printed separately, so a signature with neither set stays distinct from one that
// failed.
void dump_signatures(const smartlist_t *sigs)
{
    for (const document_signature_t *sig : smartlist_items<const document_signature_t>(sigs)) {
        out("  sig id=" + hex(sig->identity_digest, DIGEST_LEN) + " sk=" +
            hex(sig->signing_key_digest, DIGEST_LEN) + " alg=" + std::to_string((int)sig->alg) +
            " sig=" + hex(sig->signature, sig->signature_len) + " bad=" +
            std::to_string(sig->bad_signature) + " good=" + std::to_string(sig->good_signature));
    }
}

// Declared ahead because dump_networkstatus prints an attached certificate, while the definition
// stands further down.
void dump_cert(const authority_cert_t *c);

// Prints the header fields, then each voter with its signatures, then the certificate if there is
// one, and last the router entries. Fixed order is what makes two outputs comparable line by line.
void dump_networkstatus(const networkstatus_t *ns)
{
    out(" type=" + std::to_string((int)ns->type) + " flavor=" + std::to_string((int)ns->flavor) +
        " measured=" + std::to_string(ns->has_measured_bws) + " times=" +
        std::to_string(ns->published) + "," + std::to_string(ns->valid_after) + "," +
        std::to_string(ns->fresh_until) + "," + std::to_string(ns->valid_until) + " method=" +
        std::to_string(ns->consensus_method) + " delays=" + std::to_string(ns->vote_seconds) +
        "," + std::to_string(ns->dist_seconds));
    out(" methods=" + strings(ns->supported_methods) + " packages=" + strings(ns->package_lines));
    out(" client=" + str(ns->client_versions) + " server=" + str(ns->server_versions));
    out(" flags=" + strings(ns->known_flags) + " params=" + strings(ns->net_params) +
        " weights=" + strings(ns->weight_params));
    // These digests are fixed-size binary arrays, so their lengths are given here and not measured
    // from the data.
    out(" digests=" + hex(ns->digests.d[DIGEST_SHA1], DIGEST_LEN) + " " +
        hex(ns->digests.d[DIGEST_SHA256], DIGEST256_LEN));
    for (const networkstatus_voter_info_t *v :
         smartlist_items<const networkstatus_voter_info_t>(ns->voters)) {
        out(" voter " + hex(v->identity_digest, DIGEST_LEN) + " " + str(v->nickname) +
            " legacy=" + hex(v->legacy_id_digest, DIGEST_LEN) + " " + str(v->address) + " " +
            std::to_string(v->addr) + " " + std::to_string(v->dir_port) + " " +
            std::to_string(v->or_port) + " contact=" + str(v->contact) +
            " vote=" + hex(v->vote_digest, DIGEST_LEN));
        dump_signatures(v->sigs);
    }
    if (ns->cert)
        dump_cert(ns->cert);
    // The list carries no element type of its own; ns->type decides it. A consensus holds
    // routerstatus_t entries and the other two types hold vote_routerstatus_t, so taking the wrong
    // branch would misread memory.
    if (ns->type == NS_TYPE_CONSENSUS) {
        for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(ns->routerstatus_list))
            dump_routerstatus(rs);
    } else {
        for (const vote_routerstatus_t *v :
             smartlist_items<const vote_routerstatus_t>(ns->routerstatus_list))
            dump_vote_rs(v);
    }
}

void dump_networkstatuses(const std::string &text)
{
    // The same text is tried as all three types. A refusal is a result too: it prints "null" along
    // with whatever the parser logged.
    for (networkstatus_type_t t : {NS_TYPE_VOTE, NS_TYPE_CONSENSUS, NS_TYPE_OPINION}) {
        const char *eos = nullptr;
        networkstatus_t *ns = networkstatus_parse_vote_from_string(text.c_str(), &eos, t);
        // Positions are printed as offsets from the start of the text, because addresses differ
        // from run to run. A stop 500 bytes in gives eos=500, and -1 means the pointer was left
        // null.
        out("networkstatus " + std::to_string((int)t) + (ns ? " ok" : " null") + " eos=" +
            std::to_string(eos ? (long)(eos - text.c_str()) : -1L));
        if (ns)
            dump_networkstatus(ns);
        networkstatus_vote_free(ns);
    }
}

// Parses the text four times, once for each pairing of allow (0 or 1) with the two saved
// locations, as either argument may change what is accepted or stored. Each pass gets fresh lists,
// so nothing carries over.
void dump_microdescs(const std::string &text)
{
    for (int allow : {0, 1}) {
        for (saved_location_t where : {SAVED_NOWHERE, SAVED_IN_CACHE}) {
            smartlist_t *invalid = smartlist_new();
            smartlist_t *mds = microdescs_parse_from_string(
                text.c_str(), text.c_str() + text.size(), allow, where, invalid);
            out("microdescs allow=" + std::to_string(allow) + " where=" +
                std::to_string((int)where) + " n=" + std::to_string(smartlist_len(mds)));
            for (microdesc_t *md : smartlist_items<microdesc_t>(mds)) {
                // body= is 1 when the stored body equals the input at md->off. This checks offset,
                // length and content together without printing the bytes.
                out(" md off=" + std::to_string((long)md->off) + " len=" +
                    std::to_string(md->bodylen) + " digest=" + hex(md->digest, DIGEST256_LEN) +
                    " listed=" + std::to_string(md->last_listed) + " loc=" +
                    std::to_string(md->saved_location) + " body=" +
                    std::to_string(!memcmp(md->body, text.c_str() + md->off, md->bodylen)));
                out("  onion=" + key_text(microdesc_get_onion_pkey(md)) + " ntor=" +
                    (md->onion_curve25519_pkey ? hex(md->onion_curve25519_pkey->public_key, 32)
                                               : "(null)") +
                    " ed=" +
                    (md->ed25519_identity_pkey ? hex(md->ed25519_identity_pkey->pubkey, 32)
                                               : "(null)"));
                out("  v6=" + addr_port(&md->ipv6_addr, md->ipv6_orport) + " family=" +
                    strings(md->family) + " p=" + short_policy(md->exit_policy) +
                    " p6=" + short_policy(md->ipv6_exit_policy));
                // Freed after its last line is printed. The list still holds the old pointer, so
                // after this loop it may be freed but its items not read.
                microdesc_free(md);
            }
            print_and_free_invalid(invalid, DIGEST256_LEN);
            smartlist_free(mds);
        }
    }
}

// Common to routers, extra-info documents and certificates, which each carry this record as
// cache_info. Pointers are reduced to 0 or 1 here, since an address would differ between runs.
void dump_cache_info(const signed_descriptor_t *ci)
{
    out(" cache body=" + std::to_string(ci->signed_descriptor_body != nullptr) + " ann=" +
        std::to_string(ci->annotations_len) + " len=" + std::to_string(ci->signed_descriptor_len) +
        " digest=" + hex(ci->signed_descriptor_digest, DIGEST_LEN) + " id=" +
        hex(ci->identity_digest, DIGEST_LEN) + " pub=" + std::to_string(ci->published_on) +
        " ei=" + hex(ci->extra_info_digest, DIGEST_LEN) + " ei256=" +
        hex(ci->extra_info_digest256, DIGEST256_LEN) + " cert=" +
        std::to_string(ci->signing_key_cert != nullptr) + " extra=" +
        std::to_string(ci->is_extrainfo) + " send=" + std::to_string(ci->send_unencrypted));
    if (ci->signed_descriptor_body) {
        char d[DIGEST256_LEN];
        // The digest stands in for the full text. It covers the annotations and the descriptor as
        // one stretch, so lengths of 30 and 2000 hash 2030 bytes from the start of the body.
        if (crypto_digest256(d, ci->signed_descriptor_body,
                             ci->annotations_len + ci->signed_descriptor_len, DIGEST_SHA256) == 0)
            out(" text=" + hex(d, DIGEST256_LEN));
    }
}

// Starts with the shared cache lines, then the router's own fields, and ends with one line for
// each exit policy item.
void dump_router(const routerinfo_t *ri)
{
    dump_cache_info(&ri->cache_info);
    out(" router " + str(ri->nickname) + " addr=" + std::to_string(ri->addr) + " or=" +
        std::to_string(ri->or_port) + " dir=" + std::to_string(ri->dir_port) + " v6=" +
        addr_port(&ri->ipv6_addr, ri->ipv6_orport) + " onion=" + key_text(ri->onion_pkey) +
        " identity=" + key_text(ri->identity_pkey) + " ntor=" +
        (ri->onion_curve25519_pkey ? hex(ri->onion_curve25519_pkey->public_key, 32) : "(null)"));
    out(" certexp=" + std::to_string(ri->cert_expiration_time) + " platform=" +
        str(ri->platform) + " bw=" + std::to_string(ri->bandwidthrate) + "," +
        std::to_string(ri->bandwidthburst) + "," + std::to_string(ri->bandwidthcapacity) +
        " uptime=" + std::to_string(ri->uptime) + " family=" + strings(ri->declared_family) +
        " contact=" + str(ri->contact_info) + " p6=" + short_policy(ri->ipv6_exit_policy));
    // Another run of digits read by position, eight of them, with the purpose as a labelled number
    // after it.
    out(" bits " + std::to_string(ri->is_hibernating) + std::to_string(ri->caches_extra_info) +
        std::to_string(ri->allow_single_hop_exits) + std::to_string(ri->wants_to_be_hs_dir) +
        std::to_string(ri->policy_is_reject_star) + std::to_string(ri->needs_retest_if_added) +
        std::to_string(ri->supports_tunnelled_dir_requests) +
        std::to_string(ri->omit_from_vote) + " purpose=" + std::to_string(ri->purpose));
    if (ri->exit_policy) {
        for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(ri->exit_policy)) {
            char buf[256];
            // An item that policy_write_item can't write into buf gets no line, and the loop goes
            // on with the next one.
            if (policy_write_item(buf, sizeof(buf), p, 1) >= 0)
                out("  policy " + std::string(buf));
        }
    }
}

void dump_extrainfo(const extrainfo_t *ei)
{
    dump_cache_info(&ei->cache_info);
    // A pending signature is printed by its stored length, while "(null)" shows that none is
    // waiting.
    out(" extrainfo " + std::string(ei->nickname) + " d256=" + hex(ei->digest256, DIGEST256_LEN) +
        " bad=" + std::to_string(ei->bad_sig) + " pending=" +
        (ei->pending_sig ? hex(ei->pending_sig, ei->pending_sig_len) : "(null)"));
}

// Tries the text as a single router, with annotations refused and then allowed, as a single
// extra-info document, and last as a whole list of each kind.
void dump_routers(const std::string &text)
{
    for (int ann : {0, 1}) {
        // Starts at -1 so that the output shows whether the parser wrote to it at all.
        int again = -1;
        routerinfo_t *ri = router_parse_entry_from_string(text.c_str(), nullptr, 1, ann, nullptr,
                                                          &again);
        out("router ann=" + std::to_string(ann) + (ri ? " ok" : " null") + " again=" +
            std::to_string(again));
        if (ri)
            dump_router(ri);
        routerinfo_free(ri);
    }
    int again = -1;
    extrainfo_t *ei = extrainfo_parse_entry_from_string(text.c_str(), nullptr, 1, nullptr, &again);
    out(std::string("extrainfo") + (ei ? " ok" : " null") + " again=" + std::to_string(again));
    if (ei)
        dump_extrainfo(ei);
    extrainfo_free(ei);
    for (int want_ei : {0, 1}) {
        // The parser moves s forward as it reads, so the printed end tells how far it came. Each
        // pass sets s back to the start of the text.
        const char *s = text.c_str();
        smartlist_t *dest = smartlist_new(), *invalid = smartlist_new();
        (void)router_parse_list_from_string(&s, nullptr, dest, SAVED_NOWHERE, want_ei, 1, nullptr,
                                            invalid);
        out("list ei=" + std::to_string(want_ei) + " n=" + std::to_string(smartlist_len(dest)) +
            " end=" + std::to_string((long)(s - text.c_str())));
        // want_ei decides what the untyped list holds, and it must pick the same type here as it
        // did in the parse call. Each entry is printed and then freed with the function for its
        // type.
        for (void *p : smartlist_items<void>(dest)) {
            if (want_ei) {
                auto *e = static_cast<extrainfo_t *>(p);
                dump_extrainfo(e);
                extrainfo_free(e);
            } else {
                auto *r = static_cast<routerinfo_t *>(p);
                dump_router(r);
                routerinfo_free(r);
            }
        }
        print_and_free_invalid(invalid, DIGEST_LEN);
        smartlist_free(dest);
    }
}

// Prints both keys by digest, beside the signing key digest stored in the certificate, so a
// mismatch between the two would be visible.
void dump_cert(const authority_cert_t *c)
{
    dump_cache_info(&c->cache_info);
    out(" cert identity=" + key_text(c->identity_key) + " signing=" + key_text(c->signing_key) +
        " skd=" + hex(c->signing_key_digest, DIGEST_LEN) + " expires=" +
        std::to_string(c->expires) + " addr=" + std::to_string(c->addr) + " dir=" +
        std::to_string(c->dir_port));
}

void dump_certs(const std::string &text)
{
    const char *s = text.c_str();
    // Reads certificates that follow one another, at most eight. If the first ends at 1500, the
    // second parse starts there. An empty text prints no authcert line, because the loop stops
    // before the first parse.
    for (int i = 0; i < 8 && *s; ++i) {
        const char *end = nullptr;
        authority_cert_t *c = authority_cert_parse_from_string(s, &end);
        // The offset counts from the start of the whole text, not from s, so the numbers grow from
        // one certificate to the next.
        out(std::string("authcert") + (c ? " ok" : " null") + " end=" +
            std::to_string(end ? (long)(end - text.c_str()) : -1L));
        if (!c)
            break;
        dump_cert(c);
        authority_cert_free(c);
        // Without progress the next round would parse the same certificate again, so a missing end
        // or one not beyond s stops the walk.
        if (!end || end <= s)
            break;
        s = end;
    }
}

// A refused document prints "null" and nothing more. Otherwise the times come first, then the
// digests and the signatures, each taken from a map of its own.
void dump_dsigs(const std::string &text)
{
    ns_detached_signatures_t *d =
        networkstatus_parse_detached_signatures(text.c_str(), text.c_str() + text.size());
    out(std::string("dsigs") + (d ? " ok" : " null"));
    if (!d)
        return;
    out(" times=" + std::to_string(d->valid_after) + "," + std::to_string(d->fresh_until) + "," +
        std::to_string(d->valid_until));
    for (strmap_iter_t *it = strmap_iter_init(d->digests); !strmap_iter_done(it);
         it = strmap_iter_next(d->digests, it)) {
        const char *k;
        void *v;
        strmap_iter_get(it, &k, &v);
        // The maps store untyped pointers. This one holds common_digests_t values, while the
        // signature map below holds lists of signatures, so the casts must not be exchanged.
        const auto *cd = static_cast<const common_digests_t *>(v);
        out(" digests " + std::string(k) + " " + hex(cd->d[DIGEST_SHA1], DIGEST_LEN) + " " +
            hex(cd->d[DIGEST_SHA256], DIGEST256_LEN));
    }
    for (strmap_iter_t *it = strmap_iter_init(d->signatures); !strmap_iter_done(it);
         it = strmap_iter_next(d->signatures, it)) {
        const char *k;
        void *v;
        strmap_iter_get(it, &k, &v);
        out(" signatures " + std::string(k));
        dump_signatures(static_cast<const smartlist_t *>(v));
    }
    ns_detached_signatures_free(d);
}

// The order matters: the library comes up first, then the event base and the options, and the log
// callback last, since setting the options could install other log targets. False means that
// nothing should be parsed.
bool set_up()
{
    if (crypto_global_init(0, nullptr, nullptr) < 0)
        return false;
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    or_options_t *o = options_new();
    options_init(o);
    // Set before set_options reads it, so the options are taken as for a configuration check and
    // not for a running daemon.
    o->command = CMD_VERIFY_CONFIG;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/mox_doc_dump_XXXXXX";
    if (!mkdtemp(dir))
        return false;
    // The options get a heap copy, because dir is a local array and they outlive this function.
    o->DataDirectory = mox_strdup(dir);
    char *msg = nullptr;
    const int r = set_options(o, &msg);
    (void)rmdir(dir);
    // Released before the result is looked at, so the failing path does not leak the message.
    mox_free(msg);
    if (r < 0)
        return false;
    /* Replaces whatever targets the options set: only these lines, in order, on stdout. */
    logs_free_all();
    log_severity_list_t all;
    // Takes everything from debug up to error, so even the parsers' debug lines become part of the
    // compared output.
    set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
    add_callback_log(&all, on_log);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    if (!set_up()) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        // Binary mode keeps the bytes as they are in the file, so the printed offsets and digests
        // refer to the real content.
        std::ifstream f(argv[i], std::ios::binary);
        if (!f) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            // An unreadable file ends the run instead of being skipped; the output for the files
            // before it has been flushed already.
            return 1;
        }
        std::stringstream ss;
        // For an empty file this sets the stream's fail bit, yet ss.str() still gives an empty
        // text, and the parsers run on that.
        ss << f.rdbuf();
        std::string text = ss.str();
        /* Documents hold no NUL: the text ends at the first one. */
        if (const size_t nul = text.find('\0'); nul != std::string::npos)
            text.resize(nul);
        out("== " + std::string(argv[i]));
        dump_tokens(text);
        dump_networkstatuses(text);
        dump_microdescs(text);
        dump_routers(text);
        dump_certs(text);
        dump_dsigs(text);
        // Flushed after each file, so if a parser crashes on a later one, the results up to there
        // are kept.
        fflush(stdout);
    }
    return 0;
}
