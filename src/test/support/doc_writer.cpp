/*
 * Builds directory documents as text and signs them with the keys held by relay and authority
 * objects. Descriptors, extra-info documents, votes and consensuses are made in two steps,
 * unsigned content first and signatures second, so a test can change the content in between; a
 * combined function runs both. Descriptors and extra-info documents are hashed here from their
 * first keyword through the signature keyword, while votes and consensuses are hashed by the
 * daemon's own function. Most failures are reported through gtest expectations, which mark the
 * test as failed but let the function carry on.
 */
#include "support/doc_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "common/wire_labels.h"
#include "or/mox_cert.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/sigcommon.h"
#include "tools/authkeys.h"

#include <gtest/gtest.h>

namespace
{

/* Lifetime of the ed25519 certificates the writer makes. */
constexpr time_t ED_CERT_LIFETIME = 30 * 86400;

std::string iso(time_t t)
{
    char buf[ISO_TIME_LEN + 1];
    format_iso_time(buf, t);
    return buf;
}

// Two digits per byte and a terminator: a 20-byte digest needs a 41-byte buffer and gives 40
// characters.
std::string hex(const char *d, size_t len)
{
    std::vector<char> buf(len * 2 + 1);
    base16_encode(buf.data(), buf.size(), d, len);
    return buf.data();
}

std::string join(const std::vector<std::string> &lines)
{
    std::string out;
    for (const auto &l : lines)
        out += l;
    return out;
}

// The caller owns the returned key. A failed generation fails the test, but the key object is
// still returned.
crypto_pk_t *new_key(int bits)
{
    crypto_pk_t *k = crypto_pk_new();
    EXPECT_EQ(0, crypto_pk_generate_key_with_bits(k, bits));
    return k;
}

std::string ed_b64(const ed25519_public_key_t *k)
{
    char buf[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(buf, k);
    return buf;
}

std::string cert_object(const mox_cert_t *cert)
{
    return doc_object("ED25519 CERT", cert->encoded, cert->encoded_len);
}

/* The position of the line that begins with kw, or npos. */
size_t line_start(const std::string &text, const char *kw)
{
    // The start of the text has no line feed before it, so it is checked on its own. Elsewhere the
    // search includes the line feed, which stops a match in the middle of a line.
    if (!text.compare(0, strlen(kw), kw))
        return 0;
    // The added one steps over the line feed. With "@source x\n" in front of "router ", the match
    // is at 9 and the result is 10, so lines put before the first keyword stay outside the signed
    // span.
    const size_t p = text.find(std::string("\n") + kw);
    return p == std::string::npos ? p : p + 1;
}

/* Appends the ed25519 signature line over the text from the line starting with first_kw. */
void append_ed_signature(std::string &text, const char *first_kw, const ed25519_keypair_t &kp)
{
    // The keyword and its trailing space are part of the signed span, so they are appended before
    // hashing; the signature itself then completes the line.
    text += "router-sig-ed25519 ";
    const size_t start = line_start(text, first_kw);
    EXPECT_NE(std::string::npos, start);
    // The signature is made over a SHA-256 digest of a fixed prefix and the span, not over the
    // text itself. The prefix ties the signature to this use, so the prefix must be hashed first
    // and exactly as the verifier does.
    crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA256);
    crypto_digest_add_bytes(d, ROUTER_DESC_ED25519_SIG_PREFIX, ROUTER_DESC_ED25519_SIG_PREFIX_LEN);
    crypto_digest_add_bytes(d, text.data() + start, text.size() - start);
    uint8_t digest[DIGEST256_LEN];
    crypto_digest_get_digest(d, reinterpret_cast<char *>(digest), sizeof(digest));
    crypto_digest_free(d);
    ed25519_signature_t sig;
    EXPECT_EQ(0, ed25519_sign(&sig, digest, sizeof(digest), &kp));
    char b64[ED25519_SIG_BASE64_LEN + 1];
    ed25519_signature_to_base64(b64, &sig);
    text += std::string(b64) + "\n";
}

/* Appends "router-signature" and the identity key's signature over the text from first_kw. */
void append_rsa_signature(std::string &text, const char *first_kw, const crypto_pk_t *key)
{
    // The signed span runs through the line feed after this keyword, so the whole line is added
    // before the digest is taken. The signature block follows it and is not covered.
    text += "router-signature\n";
    const size_t start = line_start(text, first_kw);
    char digest[DIGEST_LEN];
    EXPECT_EQ(0, crypto_digest(digest, text.data() + start, text.size() - start));
    text += doc_signature_block(key, digest, DIGEST_LEN);
}

// The master key certifies the signing key, starting from the relay's publication time. The master
// public key is embedded, so a reader can take it from the certificate alone. The caller frees the
// result.
mox_cert_t *identity_cert(const doc_relay &r)
{
    mox_cert_t *c = mox_cert_create(&r.master, CERT_TYPE_ID_SIGNING, &r.signing.pubkey, r.published,
                                    ED_CERT_LIFETIME, MOX_CERT_INCLUDE_SIGNING_KEY);
    EXPECT_NE(nullptr, c);
    return c;
}

} // namespace

std::string doc_object(const char *type, const uint8_t *bytes, size_t len)
{
    // The computed size leaves out the terminator, hence the extra byte. The encoded text ends in
    // a line feed of its own in this mode, which is why the END line is joined on directly.
    const size_t enc = base64_encode_size(len, BASE64_ENCODE_LINES);
    std::vector<char> buf(enc + 1);
    EXPECT_GE(base64_encode(buf.data(), buf.size(), reinterpret_cast<const char *>(bytes), len,
                            BASE64_ENCODE_LINES),
              0);
    return std::string("-----BEGIN ") + type + "-----\n" + buf.data() + "-----END " + type +
           "-----\n";
}

std::string doc_public_pem(const crypto_pk_t *key)
{
    char *pem = nullptr;
    size_t len = 0;
    // The cast is needed because the writer takes a non-const key. The PEM text is allocated by
    // the call, copied by its length and then freed here.
    EXPECT_EQ(0, crypto_pk_write_public_key_to_string(const_cast<crypto_pk_t *>(key), &pem, &len));
    std::string out(pem, len);
    mox_free(pem);
    return out;
}

std::string doc_signature_block(const crypto_pk_t *key, const char *digest, size_t len)
{
    char *b = router_get_dirobj_signature(digest, len, key);
    EXPECT_NE(nullptr, b);
    // A null result has already failed the test; it becomes an empty string because building a
    // std::string from null is undefined.
    std::string out = b ? b : "";
    mox_free(b);
    return out;
}

crypto_pk_t *doc_pooled_key(int index)
{
    /* Never destroyed, so that the keys stay reachable until the process ends and the leak
     * checker does not count them. */
    static std::vector<crypto_pk_t *> *pool = new std::vector<crypto_pk_t *>;
    // Fills the pool up to the requested index: asking for 2 on an empty pool makes keys 0, 1 and
    // 2, and later calls with those indexes return the same pointers. Callers must not free them,
    // and index must not be negative.
    while ((int)pool->size() <= index)
        pool->push_back(new_key(1024));
    return (*pool)[(size_t)index];
}

// Every relay gets fresh keys, so two relays with the same nickname still differ in identity. The
// digest is taken last, from the finished identity key; code that replaces identity must compute
// identity_digest again, since the documents use the stored copy.
doc_relay::doc_relay()
{
    identity = new_key(1024);
    onion = new_key(1024);
    EXPECT_EQ(0, curve25519_keypair_generate(&nmox_onion, 0));
    EXPECT_EQ(0, ed25519_keypair_generate(&master, 0));
    EXPECT_EQ(0, ed25519_keypair_generate(&signing, 0));
    EXPECT_EQ(0, crypto_pk_get_digest(identity, identity_digest));
}

doc_relay::~doc_relay()
{
    crypto_pk_free(identity);
    crypto_pk_free(onion);
    // A plain memset of members about to be destroyed could be dropped by the compiler, leaving
    // the private keys in memory; memwipe is meant to survive that.
    memwipe(&master, 0, sizeof(master));
    memwipe(&signing, 0, sizeof(signing));
}

std::string doc_relay::hex_id() const
{
    return hex(identity_digest, DIGEST_LEN);
}

// One element may span several text lines: "onion-key" and its whole PEM block are a single
// element. A test that replaces or removes an element therefore handles the keyword and its object
// together. The order of the elements is the order in the document.
std::vector<std::string> doc_router_lines(const doc_relay &r, bool with_ed)
{
    std::vector<std::string> l;
    l.push_back("router " + r.nickname + " " + r.address + " " + std::to_string(r.or_port) + " 0 " +
                std::to_string(r.dir_port) + "\n");
    mox_cert_t *cert = nullptr;
    if (with_ed) {
        cert = identity_cert(r);
        l.push_back("identity-ed25519\n" + cert_object(cert));
        l.push_back("master-key-ed25519 " + ed_b64(&r.master.pubkey) + "\n");
    }
    l.push_back("platform Mox 1.0.0-alpha-dev on Linux\n");
    l.push_back("published " + iso(r.published) + "\n");
    char fp[FINGERPRINT_LEN + 1];
    EXPECT_EQ(0, crypto_pk_get_fingerprint(r.identity, fp, 1));
    l.push_back(std::string("fingerprint ") + fp + "\n");
    l.push_back("uptime 3600\n");
    l.push_back("bandwidth 1048576 2097152 524288\n");
    l.push_back("onion-key\n" + doc_public_pem(r.onion));
    l.push_back("signing-key\n" + doc_public_pem(r.identity));
    if (with_ed) {
        // The RSA onion key signs the 20-byte identity digest followed by the 32-byte ed25519
        // master key, 52 bytes in all. This shows that the holder of the onion key agrees to
        // belong to both identities, so the order and the lengths must match what a verifier
        // rebuilds.
        uint8_t signed_ids[DIGEST_LEN + ED25519_PUBKEY_LEN];
        memcpy(signed_ids, r.identity_digest, DIGEST_LEN);
        memcpy(signed_ids + DIGEST_LEN, r.master.pubkey.pubkey, ED25519_PUBKEY_LEN);
        uint8_t tap[PK_BYTES];
        // An RSA signature is as long as the key's modulus, so the 1024-bit onion key fills the
        // buffer exactly with 128 bytes.
        EXPECT_EQ(PK_BYTES, crypto_pk_private_sign(
                                r.onion, reinterpret_cast<char *>(tap), sizeof(tap),
                                reinterpret_cast<const char *>(signed_ids), sizeof(signed_ids)));
        l.push_back("onion-key-crosscert\n" + doc_object("CROSSCERT", tap, sizeof(tap)));
        // A curve25519 key cannot sign, so an ed25519 pair is derived from it. The curve25519
        // public key does not carry the sign of the ed25519 point, so that bit is written on the
        // crosscert line for a reader to rebuild the public key.
        ed25519_keypair_t onion_ed;
        int signbit = 0;
        EXPECT_EQ(0, ed25519_keypair_from_curve25519_keypair(&onion_ed, &signbit, &r.nmox_onion));
        // Here the direction is reversed: the derived onion key certifies the master key. No
        // signing key is embedded, so a reader has to derive it from the nmox-onion-key line and
        // the sign bit.
        mox_cert_t *cc = mox_cert_create(&onion_ed, CERT_TYPE_ONION_ID, &r.master.pubkey,
                                         r.published, ED_CERT_LIFETIME, 0);
        EXPECT_NE(nullptr, cc);
        l.push_back("nmox-onion-key-crosscert " + std::to_string(signbit) + "\n" + cert_object(cc));
        mox_cert_free(cc);
        memwipe(&onion_ed, 0, sizeof(onion_ed));
    }
    l.push_back("hidden-service-dir\n");
    l.push_back("contact Test Operator <test@example.invalid>\n");
    char ntor[CURVE25519_BASE64_PADDED_LEN + 1];
    curve25519_public_to_base64(ntor, &r.nmox_onion.pubkey);
    l.push_back(std::string("nmox-onion-key ") + ntor + "\n");
    // Policy lines are matched in order, so the default must reject port 25 before it accepts
    // everything else. A relay's own lines replace both defaults rather than adding to them.
    if (r.exit_policy.empty()) {
        l.push_back("reject *:25\n");
        l.push_back("accept *:*\n");
    } else {
        l.insert(l.end(), r.exit_policy.begin(), r.exit_policy.end());
    }
    l.push_back("tunnelled-dir-server\n");
    mox_cert_free(cert);
    return l;
}

std::string doc_sign_router(const doc_relay &r, const std::vector<std::string> &lines, bool with_ed)
{
    std::string text = join(lines);
    // The ed25519 signature goes first because the RSA signature covers it too. Any change to the
    // text after this point, including to the ed25519 line, breaks the RSA signature.
    if (with_ed)
        append_ed_signature(text, "router ", r.signing);
    append_rsa_signature(text, "router ", r.identity);
    return text;
}

std::string doc_router_descriptor(const doc_relay &r, bool with_ed)
{
    return doc_sign_router(r, doc_router_lines(r, with_ed), with_ed);
}

// All timestamps come from the relay's publication time, so changing that one field moves the
// histories and the statistics along with it.
std::vector<std::string> doc_extrainfo_lines(const doc_relay &r, bool with_ed)
{
    std::vector<std::string> l;
    l.push_back("extra-info " + r.nickname + " " + r.hex_id() + "\n");
    if (with_ed) {
        mox_cert_t *cert = identity_cert(r);
        l.push_back("identity-ed25519\n" + cert_object(cert));
        mox_cert_free(cert);
    }
    l.push_back("published " + iso(r.published) + "\n");
    l.push_back("write-history " + iso(r.published) + " (900 s) 1,2,3\n");
    l.push_back("read-history " + iso(r.published) + " (900 s) 4,5,6\n");
    l.push_back("dirreq-stats-end " + iso(r.published) + " (86400 s)\n");
    return l;
}

std::string doc_sign_extrainfo(const doc_relay &r, const std::vector<std::string> &lines,
                               bool with_ed)
{
    std::string text = join(lines);
    if (with_ed)
        append_ed_signature(text, "extra-info ", r.signing);
    append_rsa_signature(text, "extra-info", r.identity);
    return text;
}

std::string doc_extrainfo(const doc_relay &r, bool with_ed)
{
    return doc_sign_extrainfo(r, doc_extrainfo_lines(r, with_ed), with_ed);
}

// Extra lines go at the very end and must bring their own line feeds. The digest covers the whole
// text, so each added line gives the relay a different microdescriptor digest.
std::string doc_microdesc(const doc_relay &r, const std::vector<std::string> &extra_lines)
{
    std::string md = "onion-key\n" + doc_public_pem(r.onion);
    char ntor[CURVE25519_BASE64_PADDED_LEN + 1];
    curve25519_public_to_base64(ntor, &r.nmox_onion.pubkey);
    md += std::string("nmox-onion-key ") + ntor + "\n";
    md += "a [2001:db8::10]:" + std::to_string(r.or_port) + "\n";
    md += "family $" + hex(r.identity_digest, DIGEST_LEN) + "\n";
    md += "p accept 80,443\n";
    md += "id ed25519 " + ed_b64(&r.master.pubkey) + "\n";
    for (const auto &l : extra_lines)
        md += l;
    return md;
}

std::string doc_microdesc_digest(const std::string &md)
{
    char d[DIGEST256_LEN];
    EXPECT_EQ(0, crypto_digest256(d, md.data(), md.size(), DIGEST_SHA256));
    // The result is 32 raw bytes, not hex or base64, and may contain zeros, so the length is
    // passed explicitly.
    return std::string(d, DIGEST256_LEN);
}

// Only the identity key's size can be chosen; the signing key has 1024 bits. Both digests and the
// certificate are fixed here, so later changes to the keys do not reach them.
doc_authority::doc_authority(int identity_bits)
{
    identity = new_key(identity_bits);
    signing = new_key(1024);
    EXPECT_EQ(0, crypto_pk_get_digest(identity, identity_digest));
    EXPECT_EQ(0, crypto_pk_get_digest(signing, signing_key_digest));
    // The certificate gets the address and port as they are during construction. A test that
    // changes them later changes the dir-source line but not the certificate.
    const std::string addr = address + ":" + std::to_string(dir_port);
    char *c = authkeys_make_certificate(identity, signing, 1690000000, 1800000000, addr.c_str());
    EXPECT_NE(nullptr, c);
    cert = c ? c : "";
    mox_free(c);
}

doc_authority::~doc_authority()
{
    crypto_pk_free(identity);
    crypto_pk_free(signing);
}

std::string doc_authority::hex_id() const
{
    return hex(identity_digest, DIGEST_LEN);
}

std::string doc_authority::hex_sk() const
{
    return hex(signing_key_digest, DIGEST_LEN);
}

// memcmp compares bytes as unsigned, so an identity starting with 0x80 sorts after one starting
// with 0x7f, whatever the sign of char. The document builders write entries in the order given, so
// this has to run before them.
void doc_sort_entries(std::vector<doc_entry> &entries)
{
    std::sort(entries.begin(), entries.end(), [](const doc_entry &a, const doc_entry &b) {
        return memcmp(a.identity, b.identity, DIGEST_LEN) < 0;
    });
}

// Flags, version, bandwidth and policy keep the defaults of doc_entry; only facts held by the
// relay are copied.
doc_entry doc_entry_for(const doc_relay &r, const std::string &descriptor)
{
    doc_entry e;
    e.nickname = r.nickname;
    memcpy(e.identity, r.identity_digest, DIGEST_LEN);
    e.published = r.published;
    e.address = r.address;
    e.or_port = r.or_port;
    e.dir_port = r.dir_port;
    // An empty descriptor leaves the digest all zero. Otherwise the SHA-1 digest fills the first
    // 20 of 32 bytes, which suits the full flavor; for a microdescriptor consensus the test must
    // store the 32 bytes of doc_microdesc_digest instead.
    if (!descriptor.empty()) {
        char d[DIGEST_LEN];
        EXPECT_EQ(0, router_get_router_hash(descriptor.data(), descriptor.size(), d));
        memcpy(e.descriptor_digest, d, DIGEST_LEN);
    }
    return e;
}

/* The text of the entries. */
static std::string entries_text(const std::vector<doc_entry> &entries, consensus_flavor_t flavor,
                                bool is_vote)
{
    std::string out;
    for (const doc_entry &e : entries) {
        // d64 is sized for the longer SHA-256 form because both flavors write their digest into
        // it.
        char id64[BASE64_DIGEST_LEN + 1], d64[BASE64_DIGEST256_LEN + 1];
        digest_to_base64(id64, e.identity);
        const std::string when = iso(e.published);
        out += "r " + e.nickname + " " + id64 + " ";
        // The full flavor carries the descriptor digest inside the "r" line. The microdescriptor
        // flavor leaves it out there and gives its SHA-256 digest on an "m" line at the end of the
        // entry.
        if (flavor == FLAV_NS) {
            digest_to_base64(d64, e.descriptor_digest);
            out += std::string(d64) + " ";
        }
        out += when + " " + e.address + " " + std::to_string(e.or_port) + " " +
               std::to_string(e.dir_port) + "\n";
        // Extra lines land between "r" and "s", and need their own line feeds. The "s" line is
        // always written, while an empty version, bandwidth or policy drops its line.
        for (const auto &l : e.extra_lines)
            out += l;
        out += "s " + e.flags + "\n";
        if (!e.version.empty())
            out += "v " + e.version + "\n";
        if (!e.w.empty())
            out += "w " + e.w + "\n";
        if (!e.p.empty())
            out += "p " + e.p + "\n";
        // Votes are written in the full flavor, so they get no "m" line from here; a test that
        // needs one adds it through extra_lines.
        if (flavor == FLAV_MICRODESC && !is_vote) {
            digest256_to_base64(d64, e.descriptor_digest);
            out += std::string("m ") + d64 + "\n";
        }
    }
    return out;
}

/* The header lines both kinds share after their first lines. */
static std::string common_header(const doc_ns_header &h)
{
    std::string out;
    out += "valid-after " + iso(h.valid_after) + "\n";
    out += "fresh-until " + iso(h.fresh_until) + "\n";
    out += "valid-until " + iso(h.valid_until) + "\n";
    out += "voting-delay " + std::to_string(h.vote_seconds) + " " + std::to_string(h.dist_seconds) +
           "\n";
    // An empty string drops the whole line rather than writing a bare keyword. The known-flags
    // line has no such check and appears even when its value is empty.
    if (!h.client_versions.empty())
        out += "client-versions " + h.client_versions + "\n";
    if (!h.server_versions.empty())
        out += "server-versions " + h.server_versions + "\n";
    out += "known-flags " + h.known_flags + "\n";
    if (!h.params.empty())
        out += "params " + h.params + "\n";
    for (const auto &l : h.extra_header_lines)
        out += l;
    return out;
}

static std::string dir_source(const doc_authority &a)
{
    // The address is written twice, once in the hostname field and once in the IP address field.
    // The directory port comes before the OR port, the reverse of the order in "r" lines.
    return "dir-source " + a.nickname + " " + a.hex_id() + " " + a.address + " " + a.address + " " +
           std::to_string(a.dir_port) + " " + std::to_string(a.or_port) + "\n";
}

// The signing functions call this while the text still ends in "directory-signature ", because the
// signed span reaches through that keyword and its space. One call yields both the SHA-1 and the
// SHA-256 digest that they pick from.
common_digests_t doc_ns_digests(const std::string &text)
{
    common_digests_t d;
    memset(&d, 0, sizeof(d));
    EXPECT_EQ(0, router_get_networkstatus_v3_hashes(text.c_str(), &d));
    return d;
}

std::string doc_vote_unsigned(const doc_authority &a, const doc_ns_header &h,
                              const std::vector<doc_entry> &entries, bool opinion)
{
    std::string text = "network-status-version 3\n";
    text += std::string("vote-status ") + (opinion ? "opinion" : "vote") + "\n";
    text += "consensus-methods " + h.consensus_methods + "\n";
    text += "published " + iso(h.published) + "\n";
    text += common_header(h);
    text += dir_source(a);
    text += "contact auth@example.invalid\n";
    // The certificate is a block of complete lines, so the entries can follow it directly.
    text += a.cert;
    text += entries_text(entries, FLAV_NS, true);
    // The two conditions are independent: with footer_line off and weights set, the weights line
    // appears without a footer line before it.
    if (h.footer_line)
        text += "directory-footer\n";
    if (!h.bw_weights.empty())
        text += "bandwidth-weights " + h.bw_weights + "\n";
    // The text stops after the space, with no line feed, because the signature covers exactly up
    // to here. doc_finish_vote continues the same line.
    text += "directory-signature ";
    return text;
}

std::string doc_finish_vote(const doc_authority &a, std::string text)
{
    // The digest has to be taken before anything is appended. The identity and signing key digests
    // then complete the keyword's line, and the signature is made with the signing key, not the
    // identity key.
    const common_digests_t d = doc_ns_digests(text);
    text += a.hex_id() + " " + a.hex_sk() + "\n";
    text += doc_signature_block(a.signing, d.d[DIGEST_SHA1], DIGEST_LEN);
    return text;
}

std::string doc_vote(const doc_authority &a, const doc_ns_header &h,
                     const std::vector<doc_entry> &entries, bool opinion)
{
    return doc_finish_vote(a, doc_vote_unsigned(a, h, entries, opinion));
}

std::string doc_consensus_unsigned(const std::vector<const doc_authority *> &auths,
                                   const doc_ns_header &h, const std::vector<doc_entry> &entries)
{
    // The line feed is held back because the flavor name belongs on this same line:
    // "network-status-version 3 microdesc". The full flavor has no name there.
    std::string text = "network-status-version 3";
    if (h.flavor == FLAV_MICRODESC)
        text += " microdesc";
    text += "\nvote-status consensus\n";
    if (!h.consensus_method.empty())
        text += "consensus-method " + h.consensus_method + "\n";
    text += common_header(h);
    // Authorities are listed in the order of the vector, with no sorting here, so a test that
    // needs a certain order must pass them that way.
    for (const doc_authority *a : auths) {
        text += dir_source(*a);
        text += "contact auth@example.invalid\n";
        // Forty letters A stand in for a vote digest: well-formed hex, but not computed from a
        // vote, so it cannot be used to match the consensus with real votes.
        text += "vote-digest " + std::string(HEX_DIGEST_LEN, 'A') + "\n";
    }
    text += entries_text(entries, h.flavor, false);
    if (h.footer_line)
        text += "directory-footer\n";
    if (!h.bw_weights.empty())
        text += "bandwidth-weights " + h.bw_weights + "\n";
    text += "directory-signature ";
    return text;
}

std::string doc_finish_consensus(const std::vector<const doc_authority *> &auths, std::string text,
                                 bool with_sha256)
{
    // The digest is taken while the keyword is still at the end of the text. All authorities sign
    // this one digest, so their signatures do not depend on each other or on their order.
    const common_digests_t d = doc_ns_digests(text);
    // Cuts the trailing 20-character keyword so that the loop can write complete signature lines.
    // The first line puts the same characters back, so the digest still fits. The text must end in
    // that keyword, or other content is cut off; with no authorities the result ends without a
    // signature.
    text.resize(text.size() - strlen("directory-signature "));
    for (const doc_authority *a : auths) {
        text += "directory-signature " + a->hex_id() + " " + a->hex_sk() + "\n";
        text += doc_signature_block(a->signing, d.d[DIGEST_SHA1], DIGEST_LEN);
        // The SHA-1 line names no algorithm, while the SHA-256 line states it before the identity.
        // With both, two authorities give four signature blocks.
        if (with_sha256) {
            text += "directory-signature sha256 " + a->hex_id() + " " + a->hex_sk() + "\n";
            text += doc_signature_block(a->signing, d.d[DIGEST_SHA256], DIGEST256_LEN);
        }
    }
    return text;
}

std::string doc_consensus(const std::vector<const doc_authority *> &auths, const doc_ns_header &h,
                          const std::vector<doc_entry> &entries, bool with_sha256)
{
    return doc_finish_consensus(auths, doc_consensus_unsigned(auths, h, entries), with_sha256);
}

// The signatures are over the two consensuses, not over this text. The full flavor is identified
// and signed by its SHA-1 digest, the microdescriptor flavor by its SHA-256 digest. The times are
// taken from h, so it should be the header that the consensuses were built with.
std::string doc_detached_signatures(const std::vector<const doc_authority *> &auths,
                                    const common_digests_t &ns_digests,
                                    const common_digests_t &md_digests, const doc_ns_header &h)
{
    std::string text = "consensus-digest " + hex(ns_digests.d[DIGEST_SHA1], DIGEST_LEN) + "\n";
    text += "valid-after " + iso(h.valid_after) + "\n";
    text += "fresh-until " + iso(h.fresh_until) + "\n";
    text += "valid-until " + iso(h.valid_until) + "\n";
    text += "additional-digest microdesc sha256 " +
            hex(md_digests.d[DIGEST_SHA256], DIGEST256_LEN) + "\n";
    for (const doc_authority *a : auths) {
        // Each authority contributes two blocks, the microdescriptor one first. Both use the same
        // signing key, so the digest and its length alone tell them apart: 32 bytes here and 20
        // for the full flavor below.
        text += "additional-signature microdesc sha256 " + a->hex_id() + " " + a->hex_sk() + "\n";
        text += doc_signature_block(a->signing, md_digests.d[DIGEST_SHA256], DIGEST256_LEN);
        text += "directory-signature " + a->hex_id() + " " + a->hex_sk() + "\n";
        text += doc_signature_block(a->signing, ns_digests.d[DIGEST_SHA1], DIGEST_LEN);
    }
    return text;
}
