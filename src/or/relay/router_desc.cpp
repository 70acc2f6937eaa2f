/*
 * Composes and signs the text of the relay's descriptor and of its extra-info document. The
 * builder fills a routerinfo_t from the options, keys and measurements, then makes the extra-info
 * document, because its digests have to stand in the descriptor before that is signed. Each text
 * receives an optional ed25519 signature first and an RSA signature over the result, and is parsed
 * back before it is accepted. Statistics come from files on disk; they are dropped from the end
 * when the document grows too long and given up for good when it cannot be parsed. The remembered
 * family warnings and that statistics switch are the state kept between builds.
 */
#define ROUTER_DESC_PRIVATE
#include "or/relay/router_desc.h"

#include <cinttypes>
#include <cstring>
#include <string>
#include <strings.h>

#include "common/address.h"
#include "common/binascii.h"
#include "common/compat.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "common/wire_labels.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/config_ports.h"
#include "or/config/config_services.h"
#include "or/config/nickname.h"
#include "or/config/or_options_st.h"
#include "or/config/port_cfg_st.h"
#include "or/config/roles.h"
#include "or/config/transports.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/mox_cert.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/sigcommon.h"
#include "or/history/bwhist.h"
#include "or/history/geoip.h"
#include "or/identity/onion_keys.h"
#include "or/history/rephist.h"
#include "or/relay/router.h"
#include "or/identity/routerkeys.h"
#include "or/stream/dns_config.h"

namespace
{

/* Family entries already warned about, until the next configuration reload. */
smartlist_t *warned_nonexistent_family = nullptr;
/* Cleared for good when an extra-info document with statistics failed to parse. */
int write_stats_to_extrainfo = 1;

/* An nmox cross-certificate is good for a week from the descriptor's publication. */
constexpr time_t NMOX_CROSSCERT_LIFETIME = 7 * 24 * 3600;
/* The platform line is cut to this many characters. */
constexpr size_t MAX_PLATFORM_LEN = 255;

time_t desc_now(void)
{
    // Falls back to the system clock while the cached one is still zero, so that a descriptor is
    // not dated 1970.
    const time_t t = approx_time();
    return t ? t : time(nullptr);
}

/* bytes in base64 lines of 64 characters, each with its line feed. */
std::string b64_lines(const uint8_t *bytes, size_t len, bool *ok)
{
    // The string has one byte more than the encoded size for a terminator and is then cut to what
    // was really written. A 32-byte key gives 44 characters and a line feed, 45 in all. On failure
    // the result is empty, so callers have to look at ok.
    const size_t enc = base64_encode_size(len, BASE64_ENCODE_LINES);
    std::string out(enc + 1, '\0');
    const int n = base64_encode(out.data(), out.size(), reinterpret_cast<const char *>(bytes), len,
                                BASE64_ENCODE_LINES);
    *ok = n >= 0;
    out.resize(n >= 0 ? (size_t)n : 0);
    return out;
}

std::string iso_time(time_t t)
{
    char buf[ISO_TIME_LEN + 1];
    format_iso_time(buf, t);
    return buf;
}

std::string hex_digest(const char *digest)
{
    // Twenty digest bytes become 40 hex characters; the extra byte holds the terminator.
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
    return hex;
}

/* The ed25519 signature, in unpadded base64, over the prefix and the len bytes of text (which
 * end in "router-sig-ed25519 "). 0 or -1. */
int ed_sign_document(const char *text, size_t len, const ed25519_keypair_t *kp, std::string *out)
{
    // What is signed is the SHA-256 of prefix and text, not the text itself. The fixed prefix ties
    // the signature to this kind of document, and a verifier must hash the same bytes in the same
    // order.
    crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA256);
    crypto_digest_add_bytes(d, ROUTER_DESC_ED25519_SIG_PREFIX, ROUTER_DESC_ED25519_SIG_PREFIX_LEN);
    crypto_digest_add_bytes(d, text, len);
    uint8_t digest[DIGEST256_LEN];
    crypto_digest_get_digest(d, reinterpret_cast<char *>(digest), sizeof(digest));
    // Released before signing, so the error returns below have nothing to clean up.
    crypto_digest_free(d);
    ed25519_signature_t sig;
    if (ed25519_sign(&sig, digest, sizeof(digest), kp) < 0)
        return -1;
    char b64[ED25519_SIG_BASE64_LEN + 1];
    if (ed25519_signature_to_base64(b64, &sig) < 0)
        return -1;
    *out = b64;
    return 0;
}

/* Whether cert carries its signing key and certifies kp's public key; warns naming doc when
 * not. */
bool ed_chain_matches(const mox_cert_t *cert, const ed25519_keypair_t *kp, const char *doc)
{
    // Signing with a key the certificate does not name would give a document whose signature and
    // certificate contradict each other, so callers stop on false.
    if (cert->signing_key_included && ed25519_pubkey_eq(&cert->signed_key, &kp->pubkey))
        return true;
    log_warn(LD_BUG, "Tried to sign a %s descriptor with a mismatched ed25519 key chain %d", doc,
             (int)cert->signing_key_included);
    return false;
}

/* The "identity-ed25519" object of cert. 0 or -1 (warned). */
int identity_ed25519_object(const mox_cert_t *cert, std::string *out)
{
    bool ok = false;
    const std::string b64 = b64_lines(cert->encoded, cert->encoded_len, &ok);
    if (!ok) {
        log_err(LD_BUG, "Couldn't base64-encode signing key certificate!");
        return -1;
    }
    *out =
        "identity-ed25519\n-----BEGIN ED25519 CERT-----\n" + b64 + "-----END ED25519 CERT-----\n";
    return 0;
}

/* The PEM text of a public key. 0 or -1. */
int public_pem(crypto_pk_t *key, std::string *out)
{
    char *pem = nullptr;
    size_t len = 0;
    // The key writer allocates the buffer and gives its length; the text is copied into the string
    // and the buffer freed here.
    if (crypto_pk_write_public_key_to_string(key, &pem, &len) < 0)
        return -1;
    out->assign(pem, len);
    mox_free(pem);
    return 0;
}

/* The two cross-certificate items (either may stay empty). 0 or -1 (logged). */
int crosscert_lines(const routerinfo_t *router, crypto_pk_t *tap_key,
                    const curve25519_keypair_t *nmox_keypair, std::string *out)
{
    // Uses the certificate without a null check, so the caller must have settled on the ed25519
    // chain first. The key taken from it is the master key that issued the certificate, not the
    // signing key it certifies.
    const mox_cert_t *cert = router->cache_info.signing_key_cert;
    const ed25519_public_key_t *master = &cert->signing_key;
    if (tap_key) {
        int len = 0;
        // The length comes back through len because the result is raw bytes, not a string.
        uint8_t *cc = make_tap_onion_key_crosscert(tap_key, master, router->identity_pkey, &len);
        if (!cc) {
            log_err(LD_BUG, "make_tap_onion_key_crosscert failed!");
            return -1;
        }
        bool ok = false;
        const std::string b64 = b64_lines(cc, (size_t)len, &ok);
        mox_free(cc);
        if (!ok) {
            log_err(LD_BUG, "base64_encode(rsa_crosscert) failed!");
            return -1;
        }
        *out +=
            "onion-key-crosscert\n-----BEGIN CROSSCERT-----\n" + b64 + "-----END CROSSCERT-----\n";
    }
    if (nmox_keypair) {
        // A Curve25519 public key leaves the sign of the matching ed25519 point open, so the sign
        // is returned separately and written on the keyword line for the verifier.
        int sign = 0;
        // The lifetime counts from the publication time in the descriptor, not from the moment of
        // signing: published at T, the certificate runs out at T plus 604,800 seconds.
        mox_cert_t *cc = make_nmox_onion_key_crosscert(
            nmox_keypair, master, router->cache_info.published_on, NMOX_CROSSCERT_LIFETIME, &sign);
        if (!cc) {
            log_err(LD_BUG, "make_nmox_onion_key_crosscert failed!");
            return -1;
        }
        bool ok = false;
        const std::string b64 = b64_lines(cc->encoded, cc->encoded_len, &ok);
        mox_cert_free(cc);
        if (!ok) {
            log_err(LD_BUG, "base64_encode(nmox_crosscert) failed!");
            return -1;
        }
        *out += "nmox-onion-key-crosscert " + std::to_string(sign) +
                "\n-----BEGIN ED25519 CERT-----\n" + b64 + "-----END ED25519 CERT-----\n";
    }
    return 0;
}

/* The items from "family" to "tunnelled-dir-server". 0 or -1 (logged). */
int descriptor_tail_lines(const routerinfo_t *router, std::string *out)
{
    // Items go out in a fixed order, and those with nothing to say are left out. An error may
    // leave out partly filled, so the caller has to discard it.
    const or_options_t *options = get_options();
    if (router->declared_family && smartlist_len(router->declared_family)) {
        char *family = smartlist_join_strings(router->declared_family, " ", 0, nullptr);
        *out += std::string("family ") + family + "\n";
        mox_free(family);
    }
    if (we_are_hibernating())
        *out += "hibernating 1\n";
    *out += "hidden-service-dir\n";
    if (options->AllowSingleHopExits)
        *out += "allow-single-hop-exits\n";
    if (options->ContactInfo && *options->ContactInfo) {
        // A line break in the contact text would end the item and let the rest be read as further
        // descriptor items, so such text is written in its escaped form instead.
        const char *ci = options->ContactInfo;
        *out += std::string("contact ") +
                (strchr(ci, '\n') || strchr(ci, '\r') ? escaped(ci) : ci) + "\n";
    }
    if (router->onion_curve25519_pkey) {
        // No line feed is added after the key, because the encoder already ends its line with one.
        bool ok = false;
        *out += "nmox-onion-key " +
                b64_lines(router->onion_curve25519_pkey->public_key, CURVE25519_PUBKEY_LEN, &ok);
        if (!ok)
            return -1;
    }
    // A missing or empty policy is spelled out as a refusal of everything, so a policy is stated
    // in either case.
    if (!router->exit_policy || !smartlist_len(router->exit_policy)) {
        *out += "reject *:*\n";
    } else {
        char *policy = router_dump_exit_policy_to_string(router, 1, 0);
        if (!policy) {
            log_err(LD_BUG, "Couldn't write the exit policy of the descriptor.");
            return -1;
        }
        *out += std::string(policy) + "\n";
        mox_free(policy);
    }
    if (router->ipv6_exit_policy) {
        char *p6 = write_short_policy(router->ipv6_exit_policy);
        // A summary that refuses all ports says the same as no line at all, so it is left out.
        if (p6 && strcmp(p6, "reject 1-65535"))
            *out += std::string("ipv6-policy ") + p6 + "\n";
        mox_free(p6);
    }
    // Asks about tunnelled requests only, with port 0; the DirPort was asked about separately for
    // the "router" line.
    if (decide_to_advertise_dir_impl(options, 0, router->supports_tunnelled_dir_requests))
        *out += "tunnelled-dir-server\n";
    return 0;
}

/* The items from "router" to "bandwidth"'s following "extra-info-digest" and "caches-extra-info".
 * with_ed adds the ed25519 identity lines. 0 or -1 (logged). */
int descriptor_head_lines(const routerinfo_t *router, crypto_pk_t *ident_key, bool with_ed,
                          std::string *out)
{
    const or_options_t *options = get_options();
    char fingerprint[FINGERPRINT_LEN + 1];
    if (crypto_pk_get_fingerprint(ident_key, fingerprint, 1) < 0) {
        log_err(LD_BUG, "Error computing fingerprint");
        return -1;
    }
    // A refused DirPort is written as 0. With ORPort 9001 and DirPort 9030 the line ends in "9001
    // 0 9030" when advertised and in "9001 0 0" when not; router->dir_port itself keeps its value.
    const int dir_port =
        decide_to_advertise_dir_impl(options, router->dir_port, 0) ? router->dir_port : 0;
    *out = "router " + std::string(router->nickname) + " " + fmt_addr32(router->addr) + " " +
           std::to_string(router->or_port) + " 0 " + std::to_string(dir_port) + "\n";
    if (with_ed) {
        std::string id_object;
        // The certificate comes right after the "router" line, followed by the master key in plain
        // base64, which has to be the key that issued the certificate.
        if (identity_ed25519_object(router->cache_info.signing_key_cert, &id_object) < 0)
            return -1;
        char master[ED25519_BASE64_LEN + 1];
        if (ed25519_public_to_base64(master, &router->cache_info.signing_key_cert->signing_key) <
            0) {
            log_err(LD_BUG, "Couldn't base64-encode identity key\n");
            return -1;
        }
        *out += id_object + "master-key-ed25519 " + master + "\n";
    }
    // Port and family are both tested, since a descriptor for which no IPv6 ORPort was found has
    // them zeroed.
    if (router->ipv6_orport && mox_addr_family(&router->ipv6_addr) == AF_INET6)
        *out += "or-address " + std::string(fmt_and_decorate_addr(&router->ipv6_addr)) + ":" +
                std::to_string(router->ipv6_orport) + "\n";
    *out += std::string("platform ") + router->platform + "\nprotocols Link 1 2 Circuit 1\n";
    *out += "published " + iso_time(router->cache_info.published_on) + "\n";
    *out += std::string("fingerprint ") + fingerprint + "\n";
    *out += "uptime " + std::to_string(get_uptime()) + "\n";
    *out += "bandwidth " + std::to_string(router->bandwidthrate) + " " +
            std::to_string(router->bandwidthburst) + " " +
            std::to_string(router->bandwidthcapacity) + "\n";
    // An all-zero digest means that no extra-info document was made, and the item is left out. The
    // SHA-256 digest follows on the same line when it is set, so the line has one or two values.
    if (!safe_mem_is_zero(router->cache_info.extra_info_digest, DIGEST_LEN)) {
        *out += "extra-info-digest " + hex_digest(router->cache_info.extra_info_digest);
        if (!safe_mem_is_zero(router->cache_info.extra_info_digest256, DIGEST256_LEN)) {
            char b64[BASE64_DIGEST256_LEN + 1];
            digest256_to_base64(b64, router->cache_info.extra_info_digest256);
            *out += std::string(" ") + b64;
        }
        *out += "\n";
    }
    if (options->DownloadExtraInfo || options->V3AuthoritativeDir)
        *out += "caches-extra-info\n";
    return 0;
}

/* Whether the descriptor is signed with the ed25519 chain; false after a warning when the keys
 * given do not match. *ok_out is false on a mismatch. */
bool descriptor_uses_ed_chain(const routerinfo_t *router, const ed25519_keypair_t *signing_keypair,
                              bool *ok_out)
{
    *ok_out = true;
    // There are three outcomes: without key or certificate the answer is false but ok, and the
    // descriptor carries an RSA signature alone; on a mismatch it is false and not ok, and the
    // caller must give up; otherwise it is true.
    if (!signing_keypair || !router->cache_info.signing_key_cert)
        return false;
    if (!ed_chain_matches(router->cache_info.signing_key_cert, signing_keypair, "router")) {
        *ok_out = false;
        return false;
    }
    return true;
}

/* Appends the RSA signature block over the span from first_kw through "router-signature\n".
 * 0 or -1. */
int append_rsa_signature(std::string *text, crypto_pk_t *ident_key, bool extrainfo)
{
    char digest[DIGEST_LEN];
    // The hash functions find the signed span in the text by themselves, so the text must already
    // end with the "router-signature" line. The two kinds of document start with different
    // keywords, hence the two functions.
    const int r = extrainfo ? router_get_extrainfo_hash(text->data(), text->size(), digest)
                            : router_get_router_hash(text->data(), text->size(), digest);
    if (r < 0)
        return -1;
    note_crypto_pk_op(SIGN_RTR);
    char *sig = router_get_dirobj_signature(digest, DIGEST_LEN, ident_key);
    if (!sig)
        return -1;
    *text += sig;
    mox_free(sig);
    return 0;
}

} // namespace

// Checks the keys, collects the parts in separate strings, joins them in descriptor order, signs
// twice and parses the result as a test. Returns a new string that the caller owns, or null after
// any failure; the routerinfo is read but not changed here.
char *router_dump_router_to_string(routerinfo_t *router, crypto_pk_t *ident_key,
                                   crypto_pk_t *tap_key, const curve25519_keypair_t *nmox_keypair,
                                   const ed25519_keypair_t *signing_keypair)
{
    // The descriptor prints the public half from router while ident_key signs, so with differing
    // keys the signature would not verify against the printed key.
    if (!router->identity_pkey || !crypto_pk_eq_keys(ident_key, router->identity_pkey)) {
        log_warn(LD_BUG, "Tried to sign a router with a private key that didn't match router's "
                         "public key!");
        return nullptr;
    }
    bool chain_ok = true;
    const bool with_ed = descriptor_uses_ed_chain(router, signing_keypair, &chain_ok);
    if (!chain_ok)
        return nullptr;
    std::string text, onion_pem, ident_pem, crosscerts, tail;
    if (descriptor_head_lines(router, ident_key, with_ed, &text) < 0)
        return nullptr;
    if (public_pem(router->onion_pkey, &onion_pem) < 0) {
        log_warn(LD_BUG, "write onion_pkey to string failed!");
        return nullptr;
    }
    if (public_pem(router->identity_pkey, &ident_pem) < 0) {
        log_warn(LD_BUG, "write identity_pkey to string failed!");
        return nullptr;
    }
    // Cross-certificates refer to the master key in the certificate, so without the ed25519 chain
    // the string stays empty and adds nothing to the text.
    if (with_ed && router->cache_info.signing_key_cert->signing_key_included &&
        crosscert_lines(router, tap_key, nmox_keypair, &crosscerts) < 0)
        return nullptr;
    if (descriptor_tail_lines(router, &tail) < 0)
        return nullptr;
    // The head is already in text; the order of the joined parts is the order of the items in the
    // finished descriptor.
    text += "onion-key\n" + onion_pem + "signing-key\n" + ident_pem + crosscerts + tail;
    if (with_ed) {
        // The keyword and its blank go in before signing because the ed25519 signature covers them
        // too.
        text += "router-sig-ed25519 ";
        std::string sig;
        if (ed_sign_document(text.data(), text.size(), signing_keypair, &sig) < 0) {
            log_warn(LD_BUG, "Couldn't sign router descriptor");
            return nullptr;
        }
        text += sig + "\n";
    }
    // The RSA signature comes last and so also covers the ed25519 signature; a change to anything
    // above this line calls for signing again.
    text += "router-signature\n";
    if (append_rsa_signature(&text, ident_key, false) < 0) {
        log_warn(LD_BUG, "Couldn't sign router descriptor");
        return nullptr;
    }
    text += "\n";
    // Reading the text back catches a field that makes the descriptor malformed, such as a bad
    // nickname, before it is uploaded. The parsed copy serves no other purpose and is freed.
    routerinfo_t *ri_tmp =
        router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, nullptr, nullptr);
    if (!ri_tmp) {
        log_err(LD_BUG, "We just generated a router descriptor we can't parse.");
        log_err(LD_BUG, "Descriptor was: <<%s>>", text.c_str());
        return nullptr;
    }
    routerinfo_free(ri_tmp);
    return mox_strdup(text.c_str());
}

/* ---- Statistics blocks ---- */

int load_stats_file(const char *filename, const char *end_line, time_t now, char **out)
{
    *out = nullptr;
    char *fname = options_get_datadir_fname(get_options(), filename);
    // The result starts as failure, so a plain break reports -1. A missing or empty file gives 0,
    // since having no statistics yet is no error, and 1 means that out holds a block.
    int r = -1;
    char *contents = nullptr;
    switch (file_status(fname)) {
    case FN_NOENT:
    case FN_EMPTY:
        r = 0;
        break;
    case FN_FILE: {
        contents = read_file_to_str(fname, 0, nullptr);
        if (!contents)
            break;
        const size_t end_len = strlen(end_line);
        const char *start = nullptr;
        // Looks for the last occurrence, so with several blocks in the file the one written last
        // is used.
        for (const char *p = strstr(contents, end_line); p; p = strstr(p + 1, end_line))
            start = p;
        // After the keyword there must be 21 characters: a blank, 19 for a time such as
        // "2024-01-01 00:00:00", and one more to end the line. For the 15 characters of
        // "entry-stats-end" that makes at least 36.
        if (!start || strlen(start) < end_len + 21)
            break;
        /* The ending keyword, a blank, then the time the block ended. */
        char timestr[ISO_TIME_LEN + 1];
        // The buffer size cuts the copy after the time, so whatever else stands on the line does
        // not reach the time parser.
        strlcpy(timestr, start + end_len + 1, sizeof(timestr));
        time_t written = 0;
        if (parse_iso_time(timestr, &written) < 0)
            break;
        // Drops blocks left over from long ago as well as ones dated too far ahead, as can happen
        // after the clock was set back. What passes is copied from the keyword to the end of the
        // file.
        if (written < now - STATS_BLOCK_MAX_AGE || written > now + STATS_BLOCK_MAX_AHEAD)
            break;
        *out = mox_strdup(start);
        r = 1;
        break;
    }
    default:
        break;
    }
    // All cases of the switch leave by break, so both buffers are freed here whatever the result;
    // contents is still null if nothing was read.
    mox_free(contents);
    mox_free(fname);
    return r;
}

namespace
{

/* One statistics block of the extra-info document: its file, its ending keyword and whether
 * the options ask for it. */
struct stats_block_t {
    const char *filename;
    // Marks where the block's text begins in the file and stands before the time its age is judged
    // by.
    const char *end_line;
    // A pointer to a member of the options, so the loop reads the current setting each time
    // instead of a value fixed in the table.
    int or_options_t::*option;
};
// The order here is the order in the document, and since chunks are dropped from the end, later
// entries are given up first. File name and keyword need not match: "buffer-stats" goes with
// "cell-stats-end".
constexpr stats_block_t STATS_BLOCKS[] = {
    {"stats/dirreq-stats", "dirreq-stats-end", &or_options_t::DirReqStatistics},
    {"stats/hidserv-stats", "hidserv-stats-end", &or_options_t::HiddenServiceStatistics},
    {"stats/entry-stats", "entry-stats-end", &or_options_t::EntryStatistics},
    {"stats/buffer-stats", "cell-stats-end", &or_options_t::CellStatistics},
    {"stats/exit-stats", "exit-stats-end", &or_options_t::ExitPortStatistics},
    {"stats/conn-stats", "conn-bi-direct", &or_options_t::ConnDirectionStatistics},
};

/* The chunks after the head chunk: country-table digests, statistics, transports. */
void extrainfo_body_chunks(smartlist_t *chunks, time_t now, bool with_stats)
{
    // The order of adding decides what survives a document that is too long: bridge statistics go
    // first, then the transports, then the statistics blocks from the last to the first, then the
    // country-table digests.
    const or_options_t *options = get_options();
    if (geoip_is_loaded(AF_INET))
        smartlist_add_asprintf(chunks, "geoip-db-digest %s\n", geoip_db_digest(AF_INET));
    if (geoip_is_loaded(AF_INET6))
        smartlist_add_asprintf(chunks, "geoip6-db-digest %s\n", geoip_db_digest(AF_INET6));
    if (options->ExtraInfoStatistics && with_stats) {
        log_info(LD_GENERAL, "Adding stats to extra-info descriptor.");
        for (const stats_block_t &b : STATS_BLOCKS) {
            char *block = nullptr;
            // A block that is absent, stale or unreadable is skipped without failing the document.
            // Ownership of a loaded block passes to the list.
            if (options->*b.option && load_stats_file(b.filename, b.end_line, now, &block) > 0)
                smartlist_add(chunks, block);
        }
    }
    if (options->ServerTransportPlugin) {
        // The transport lines do not depend on with_stats, so they stay in when the document is
        // made again without statistics.
        char *pt = pt_get_extra_info_descriptor_string();
        if (pt)
            smartlist_add(chunks, pt);
    }
    if (should_record_bridge_info(options) && with_stats) {
        const char *bridge_stats = geoip_get_bridge_stats_extrainfo(now);
        // The list's chunks are freed by the caller, while this text is held elsewhere, so a copy
        // is added.
        if (bridge_stats)
            smartlist_add(chunks, mox_strdup(bridge_stats));
    }
}

/* Joins the chunks, adds the ed25519 signature when kp is given and "router-signature\n", and
 * drops trailing chunks while the text is over the upload limit. 0 with *out, or -1. */
int extrainfo_signed_span(smartlist_t *chunks, const ed25519_keypair_t *kp, std::string *out)
{
    // Each round joins and signs afresh, because the ed25519 signature covers the whole text and
    // is void once a chunk is gone. With four chunks and a text too long, the fourth is dropped
    // and the first three are signed again.
    for (;;) {
        char *joined = smartlist_join_strings(chunks, "", 0, nullptr);
        std::string text = joined;
        mox_free(joined);
        if (kp) {
            text += "router-sig-ed25519 ";
            std::string sig;
            if (ed_sign_document(text.data(), text.size(), kp, &sig) < 0)
                return -1;
            text += sig + "\n";
        }
        text += "router-signature\n";
        // The size is measured before the RSA signature is appended, so the limit applies to the
        // text without it.
        if (text.size() <= EXTRAINFO_MAX_UNSIGNED_LEN) {
            *out = std::move(text);
            return 0;
        }
        // The first chunk holds the identity, publication time and bandwidth history and cannot be
        // dropped, so being too long with that alone is a failure.
        if (smartlist_len(chunks) <= 1) {
            log_warn(LD_BUG, "We just generated an extra-info descriptors that exceeds the 50 KB "
                             "upload limit.");
            return -1;
        }
        char *last = smartlist_pop_last_as<char>(chunks);
        mox_free(last);
        log_warn(LD_GENERAL, "We just generated an extra-info descriptor with statistics that "
                             "exceeds the 50 KB upload limit. Removing last added statistics.");
    }
}

/* One attempt of extrainfo_dump_to_string, with or without statistics. 0 (text parsed back),
 * -1 (failed before parsing), -2 (the text did not parse). */
int extrainfo_dump_once(char **s_out, extrainfo_t *extrainfo, crypto_pk_t *ident_key,
                        const ed25519_keypair_t *signing_keypair, bool with_stats)
{
    const mox_cert_t *cert = extrainfo->cache_info.signing_key_cert;
    // Without key or certificate the document is still made, signed with RSA alone and without the
    // identity item.
    const bool with_ed = signing_keypair && cert;
    std::string id_object;
    if (with_ed && (!ed_chain_matches(cert, signing_keypair, "extrainfo") ||
                    identity_ed25519_object(cert, &id_object) < 0))
        return -1;
    const time_t now = desc_now();
    // Created after the key checks, so their early return has nothing to release.
    smartlist_t *chunks = smartlist_new();
    char *bw_lines = rep_hist_get_bandwidth_lines();
    // All of the head goes into a single chunk, which keeps the shortening from ever taking part
    // of it. An absent certificate or bandwidth history adds an empty string.
    smartlist_add_asprintf(chunks, "extra-info %s %s\n%spublished %s\n%s", extrainfo->nickname,
                           hex_digest(extrainfo->cache_info.identity_digest).c_str(),
                           id_object.c_str(), iso_time(extrainfo->cache_info.published_on).c_str(),
                           bw_lines ? bw_lines : "");
    mox_free(bw_lines);
    extrainfo_body_chunks(chunks, now, with_stats);
    std::string text;
    const int r = extrainfo_signed_span(chunks, with_ed ? signing_keypair : nullptr, &text);
    // The chunks are freed before the result is tested, so success and failure share one cleanup.
    SMARTLIST_FOREACH(chunks, char *, c, mox_free(c));
    smartlist_free(chunks);
    if (r < 0)
        return -1;
    if (append_rsa_signature(&text, ident_key, true) < 0) {
        log_warn(LD_BUG, "Could not append signature to extra-info descriptor.");
        return -1;
    }
    extrainfo_t *ei_tmp =
        extrainfo_parse_entry_from_string(text.c_str(), nullptr, 1, nullptr, nullptr);
    // Kept apart from -1 because the caller can answer a parse failure by leaving out the
    // statistics, while a signing failure would only repeat.
    if (!ei_tmp)
        return -2;
    extrainfo_free(ei_tmp);
    *s_out = mox_strdup(text.c_str());
    return 0;
}

} // namespace

int extrainfo_dump_to_string(char **s_out, extrainfo_t *extrainfo, crypto_pk_t *ident_key,
                             const ed25519_keypair_t *signing_keypair)
{
    *s_out = nullptr;
    const or_options_t *options = get_options();
    /* A document that fails to parse is made again without any statistics, bridge ones too. */
    const bool with_stats = write_stats_to_extrainfo &&
                            (options->ExtraInfoStatistics || should_record_bridge_info(options));
    // Anything but a parse failure is final here: 0 with the text in s_out, or -1 with s_out still
    // null.
    const int r = extrainfo_dump_once(s_out, extrainfo, ident_key, signing_keypair, with_stats);
    if (r != -2)
        return r;
    if (with_stats) {
        log_warn(LD_GENERAL, "We just generated an extra-info descriptor with statistics that we "
                             "can't parse. Not adding statistics to this or any future extra-info "
                             "descriptors.");
        // Clearing the switch before the call makes with_stats false in the second round, so the
        // recursion goes one level deep at most. It stays cleared for later documents, as the
        // cause lies in data that would probably be there again.
        write_stats_to_extrainfo = 0;
        return extrainfo_dump_to_string(s_out, extrainfo, ident_key, signing_keypair);
    }
    log_warn(LD_BUG, "We just generated an extrainfo descriptor we can't parse.");
    return -1;
}

int router_desc_stats_in_extrainfo(void)
{
    return write_stats_to_extrainfo;
}

void router_desc_set_stats_in_extrainfo_for_testing(int on)
{
    write_stats_to_extrainfo = on;
}

/* ---- Building the pair ---- */

namespace
{

/* Step of the family: one MyFamily entry that names no known relay. */
void note_unknown_family_entry(const char *name, smartlist_t *family)
{
    // A known shape is enough for an entry to be kept: a nickname, or "$" with a hex digest.
    const bool legal = is_legal_nickname(name) || (name[0] == '$' && is_legal_hexdigest(name));
    if (!warned_nonexistent_family)
        warned_nonexistent_family = smartlist_new();
    // Each name is warned about once and then remembered. Hex digests are exempt from the warning,
    // because they identify a relay without doubt even if its descriptor is not at hand.
    if (!smartlist_contains_string(warned_nonexistent_family, name) && !is_legal_hexdigest(name)) {
        if (legal)
            log_warn(LD_CONFIG,
                     "I have no descriptor for the router named \"%s\" in my declared family; "
                     "I'll use the nickname as is, but this may confuse clients.",
                     name);
        else
            log_warn(LD_CONFIG,
                     "There is a router named \"%s\" in my declared family, but that isn't a "
                     "legal nickname. Skipping it.",
                     escaped(name));
        smartlist_add(warned_nonexistent_family, mox_strdup(name));
    }
    // Runs whether or not a warning was given, so a legal entry appears in each descriptor and not
    // just in the first one.
    if (legal)
        smartlist_add(family, mox_strdup(name));
}

/* Whether name is "$" and this relay's own identity digest: the node list need not hold our own
 * descriptor, and a relay is no member of its own family. */
bool names_this_relay(const char *name)
{
    // The shape is checked before decoding, since the decoder reads a fixed 40 characters after
    // the "$".
    if (name[0] != '$' || !is_legal_hexdigest(name))
        return false;
    char digest[DIGEST_LEN];
    return base16_decode(digest, sizeof(digest), name + 1, HEX_DIGEST_LEN) == 0 &&
           router_digest_is_me(digest);
}

} // namespace

// Turns the comma-separated option into a sorted list without duplicates, in which known relays
// appear as "$" and 40 hex digits. A relay listed once by nickname and once by digest therefore
// ends up as one entry. The caller owns the list; null stands for an empty family.
smartlist_t *router_desc_family_from_option(const char *my_family, const char *nickname)
{
    smartlist_t *names = smartlist_new();
    smartlist_split_string(names, my_family, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    smartlist_t *family = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(names, char *, name)
    {
        // The relay's own nickname is dropped without regard to case, before the node list is
        // asked.
        if (!strcasecmp(name, nickname))
            continue;
        const node_t *member = node_get_by_nickname(name, 1);
        if (!member && names_this_relay(name))
            continue;
        if (!member) {
            note_unknown_family_entry(name, family);
            continue;
        }
        // Catches this relay when the entry names it in a way that the nickname test above let
        // through, such as by digest.
        if (router_digest_is_me(member->identity))
            continue;
        smartlist_add_asprintf(family, "$%s", hex_digest(member->identity).c_str());
        // The relay is known now, so its earlier warning is forgotten; should it vanish again, the
        // operator is told again.
        if (warned_nonexistent_family)
            smartlist_string_remove(warned_nonexistent_family, name);
    }
    SMARTLIST_FOREACH_END(name);
    SMARTLIST_FOREACH(names, char *, n, mox_free(n));
    smartlist_free(names);
    // Sorting comes first because duplicates are removed by comparing neighbours. It also makes
    // the family line independent of the order in the option.
    smartlist_sort_strings(family);
    smartlist_uniq_strings(family);
    if (!smartlist_len(family)) {
        smartlist_free(family);
        return nullptr;
    }
    return family;
}

namespace
{

/* Step 3 of building: the first advertised IPv6 ORPort that the network could reach. */
void pick_ipv6_orport(const or_options_t *options, routerinfo_t *ri)
{
    // Configured authorities of one's own are taken as the sign of a private network, where
    // internal addresses are reachable and may be published.
    const bool testing_network = options->DirAuthorities || options->AlternateDirAuthority;
    SMARTLIST_FOREACH_BEGIN(get_configured_ports(), const port_cfg_t *, p)
    {
        if (p->type != CONN_TYPE_OR_LISTENER || p->server_cfg.no_advertise ||
            p->server_cfg.bind_ipv4_only || mox_addr_family(&p->addr) != AF_INET6)
            continue;
        if (!testing_network && mox_addr_is_internal(&p->addr, 0)) {
            log_warn(LD_CONFIG,
                     "Unable to use configured IPv6 address \"%s\" in a descriptor. Skipping "
                     "it. Try specifying a globally reachable address explicitly.",
                     fmt_addr(&p->addr));
            // An internal address does not end the search; a later port may still have a usable
            // one.
            continue;
        }
        mox_addr_copy(&ri->ipv6_addr, &p->addr);
        ri->ipv6_orport = (uint16_t)p->port;
        // The first match wins. If the loop ends without one, the address and port keep their
        // zeroes and no "or-address" line is written.
        return;
    }
    SMARTLIST_FOREACH_END(p);
}

/* Step 7 of building: the exit policy. 0 or -1. */
int build_exit_policy(const or_options_t *options, routerinfo_t *ri)
{
    /* A relay whose resolver does not work refuses every stream; ExitRelay 0 is the options'
     * policy's own "reject *:*". */
    if (dns_seems_to_be_broken() || has_dns_init_failed()) {
        policies_exit_policy_append_reject_star(&ri->exit_policy);
    } else {
        // Reads the addresses already stored in ri, so address and IPv6 port must be picked before
        // the policy is built; a null pointer says that there is no IPv6 address.
        const mox_addr_t *v6 =
            mox_addr_family(&ri->ipv6_addr) == AF_INET6 ? &ri->ipv6_addr : nullptr;
        if (policies_parse_exit_policy_from_options(options, ri->addr, v6, &ri->exit_policy) < 0)
            return -1;
    }
    // The flag needs both families refused: a policy that refuses all of IPv4 but allows some IPv6
    // does not count as rejecting everything.
    ri->policy_is_reject_star = policy_is_reject_star(ri->exit_policy, AF_INET) &&
                                policy_is_reject_star(ri->exit_policy, AF_INET6);
    // Without this option ipv6_exit_policy stays null and the descriptor has no "ipv6-policy"
    // line.
    if (options->IPv6Exit) {
        char *summary = policy_summarize(ri->exit_policy, AF_INET6);
        ri->ipv6_exit_policy = parse_short_policy(summary);
        mox_free(summary);
    }
    return 0;
}

/* Steps 1 to 8 of building: the descriptor's fields. Null (warned) on failure. */
routerinfo_t *fresh_routerinfo(const or_options_t *options, bool hibernating)
{
    uint32_t addr = 0;
    // Done before anything is allocated, so this failure needs no cleanup.
    if (router_pick_published_address(options, &addr) < 0) {
        log_warn(LD_CONFIG, "Don't know my address while generating descriptor");
        return nullptr;
    }
    // Zeroed memory makes optional fields read as absent until a step below fills them, and lets
    // the error paths free a half-filled record.
    routerinfo_t *ri = static_cast<routerinfo_t *>(mox_malloc_zero(sizeof(routerinfo_t)));
    // Index 0 would be a valid place in a router list, so -1 says that this record is in none.
    ri->cache_info.routerlist_index = -1;
    ri->nickname = mox_strdup(options->Nickname);
    ri->addr = addr;
    ri->or_port = router_get_advertised_or_port(options);
    ri->dir_port = router_get_advertised_dir_port(options, 0);
    ri->supports_tunnelled_dir_requests = directory_permits_begindir_requests(options) ? 1 : 0;
    // Taken once and reused, for the extra-info document and as the start of the
    // cross-certificate's lifetime, so the dates agree.
    ri->cache_info.published_on = desc_now();
    ri->onion_pkey = crypto_pk_dup_key(get_onion_key());
    ri->onion_curve25519_pkey =
        static_cast<curve25519_public_key_t *>(mox_malloc_zero(sizeof(curve25519_public_key_t)));
    if (get_current_nmox_onion_public_key(ri->onion_curve25519_pkey) < 0)
        mox_free(ri->onion_curve25519_pkey);
    // Has to come before build_exit_policy, which takes the IPv6 address from ri.
    pick_ipv6_orport(options, ri);
    ri->identity_pkey = crypto_pk_dup_key(get_server_identity_key());
    if (crypto_pk_get_digest(ri->identity_pkey, ri->cache_info.identity_digest) < 0) {
        routerinfo_free(ri);
        return nullptr;
    }
    ri->cache_info.signing_key_cert = mox_cert_dup(get_master_signing_key_cert());
    std::string platform = std::string("Mox ") + get_short_version() + " on " + get_uname();
    // A system description that brings the line to 300 characters, say, loses its last 45.
    if (platform.size() > MAX_PLATFORM_LEN)
        platform.resize(MAX_PLATFORM_LEN);
    ri->platform = mox_strdup(platform.c_str());
    ri->bandwidthrate = get_effective_bwrate(options);
    ri->bandwidthburst = get_effective_bwburst(options);
    // The 0 written while hibernating is what later lets check_descriptor_bandwidth_changed act
    // without its 20-minute wait once the relay is awake again.
    ri->bandwidthcapacity = hibernating ? 0 : (uint32_t)rep_hist_bandwidth_assess();
    if (build_exit_policy(options, ri) < 0) {
        routerinfo_free(ri);
        return nullptr;
    }
    // A bridge leaves its family out of the descriptor, even if the option is set.
    if (options->MyFamily && !options->BridgeRelay)
        ri->declared_family = router_desc_family_from_option(options->MyFamily, options->Nickname);
    return ri;
}

/* A private copy of the current nmox key pair, or false when there is none. */
bool current_nmox_keypair(curve25519_keypair_t *out)
{
    curve25519_public_key_t pub;
    if (get_current_nmox_onion_public_key(&pub) < 0)
        return false;
    // The pair is looked up by its public key in a map built for this call. The match points into
    // that map, so it is copied out before the map is freed, and afterwards kp is only compared
    // with null. The copy contains the secret key, and wiping it is up to the caller.
    di_digest256_map_t *map = construct_nmox_key_map();
    const curve25519_keypair_t *kp =
        dimap_search_as<curve25519_keypair_t>(map, pub.public_key, nullptr);
    if (kp)
        *out = *kp;
    nmox_key_map_free(map);
    return kp != nullptr;
}

/* Step 9 of building: the extra-info document of ri, or null (warned). */
extrainfo_t *fresh_extrainfo(const routerinfo_t *ri)
{
    extrainfo_t *ei = static_cast<extrainfo_t *>(mox_malloc_zero(sizeof(extrainfo_t)));
    ei->cache_info.is_extrainfo = 1;
    ei->cache_info.routerlist_index = -1;
    strlcpy(ei->nickname, ri->nickname, sizeof(ei->nickname));
    // Nickname, time, identity and certificate are copied from the descriptor, because the two
    // documents are later checked against each other.
    ei->cache_info.published_on = ri->cache_info.published_on;
    memcpy(ei->cache_info.identity_digest, ri->cache_info.identity_digest, DIGEST_LEN);
    ei->cache_info.signing_key_cert = mox_cert_dup(ri->cache_info.signing_key_cert);
    char *text = nullptr;
    if (extrainfo_dump_to_string(&text, ei, get_server_identity_key(),
                                 get_master_signing_keypair()) < 0) {
        log_warn(LD_GENERAL, "Couldn't generate extra-info descriptor.");
        extrainfo_free(ei);
        return nullptr;
    }
    // The text now belongs to ei and is not freed separately, not even on the error path below.
    ei->cache_info.signed_descriptor_body = text;
    ei->cache_info.signed_descriptor_len = strlen(text);
    // The two digests cover different ranges: the first is over the signed span that the hash
    // function finds, the SHA-256 over the whole text, signatures included.
    if (router_get_extrainfo_hash(text, strlen(text), ei->cache_info.signed_descriptor_digest) <
            0 ||
        crypto_digest256(ei->digest256, text, strlen(text), DIGEST_SHA256) < 0) {
        log_warn(LD_GENERAL, "Couldn't generate extra-info descriptor.");
        extrainfo_free(ei);
        return nullptr;
    }
    return ei;
}

} // namespace

// Makes the pair in a fixed order: fields, extra-info document, its digests into the descriptor,
// then the descriptor's text and signatures. On success the caller owns both records; on -1 both
// outputs are null and nothing is left behind.
int router_build_fresh_descriptor(routerinfo_t **r, extrainfo_t **e)
{
    *r = nullptr;
    *e = nullptr;
    const or_options_t *options = get_options();
    const bool hibernating = we_are_hibernating();
    routerinfo_t *ri = fresh_routerinfo(options, hibernating);
    if (!ri)
        return -1;
    // Failure is tolerated here: e is then null, the digests stay zero, and the descriptor goes
    // out without an "extra-info-digest" line.
    extrainfo_t *ei = fresh_extrainfo(ri);
    if (ei) {
        // Must happen before the dump, which writes the digests into the text that gets signed.
        memcpy(ri->cache_info.extra_info_digest, ei->cache_info.signed_descriptor_digest,
               DIGEST_LEN);
        memcpy(ri->cache_info.extra_info_digest256, ei->digest256, DIGEST256_LEN);
    }
    curve25519_keypair_t nmox;
    const bool have_nmox = current_nmox_keypair(&nmox);
    char *text =
        router_dump_router_to_string(ri, get_server_identity_key(), get_onion_key(),
                                     have_nmox ? &nmox : nullptr, get_master_signing_keypair());
    // The secret key copy is wiped before the result is looked at, so it is gone on the failure
    // path as well.
    memwipe(&nmox, 0, sizeof(nmox));
    if (!text) {
        log_warn(LD_BUG, "Couldn't generate router descriptor.");
        routerinfo_free(ri);
        extrainfo_free(ei);
        return -1;
    }
    ri->cache_info.signed_descriptor_body = text;
    ri->cache_info.signed_descriptor_len = strlen(text);
    ri->purpose = options->BridgeRelay ? ROUTER_PURPOSE_BRIDGE : ROUTER_PURPOSE_GENERAL;
    // The flag follows the relay's kind, not the single document, and is copied to the extra-info
    // document so that both are treated alike.
    ri->cache_info.send_unencrypted = options->BridgeRelay ? 0 : 1;
    if (ei)
        ei->cache_info.send_unencrypted = ri->cache_info.send_unencrypted;
    if (router_get_router_hash(text, strlen(text), ri->cache_info.signed_descriptor_digest) < 0) {
        routerinfo_free(ri);
        extrainfo_free(ei);
        return -1;
    }
    if (ei) {
        const char *msg = nullptr;
        // Both documents were just made from the same fields, so a mismatch would be a programming
        // error rather than something to recover from.
        mox_assert(
            !routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei, &ri->cache_info, &msg));
    }
    *r = ri;
    *e = ei;
    return 0;
}

void router_desc_reset_family_warnings(void)
{
    if (!warned_nonexistent_family)
        return;
    // The strings are freed before the list is cleared, as the list holds copies made with
    // mox_strdup. The empty list is kept for further warnings.
    SMARTLIST_FOREACH(warned_nonexistent_family, char *, s, mox_free(s));
    smartlist_clear(warned_nonexistent_family);
}

void router_desc_free_all(void)
{
    router_desc_reset_family_warnings();
    smartlist_free(warned_nonexistent_family);
    // With the pointer null, the next unknown family entry creates a new list, so calling this
    // again or building another descriptor afterwards works.
    warned_nonexistent_family = nullptr;
}
