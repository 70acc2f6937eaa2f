/* Writes signed directory documents for tests: router descriptors, extra-info documents,
 * microdescriptors, authority key certificates (through the authority key tool's functions),
 * votes, consensuses of both flavors and detached signatures. Documents are built from lines
 * that a test may change before they are signed; a test that wants a broken signature changes
 * the signed text afterwards. Not part of the daemon. */
#ifndef MOX_TEST_SUPPORT_DOC_WRITER_H
#define MOX_TEST_SUPPORT_DOC_WRITER_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "or/or.h"

struct crypto_pk_t;

/* A relay's keys and the facts its documents state. */
struct doc_relay {
    std::string nickname = "relay";
    std::string address = "192.0.2.10";
    uint16_t or_port = 9001, dir_port = 0;
    time_t published = 1700000000;
    crypto_pk_t *identity = nullptr; /* owned; 1024-bit */
    crypto_pk_t *onion = nullptr;    /* owned; 1024-bit */
    curve25519_keypair_t nmox_onion;
    ed25519_keypair_t master;  /* the ed25519 identity */
    ed25519_keypair_t signing; /* certified by master */
    char identity_digest[DIGEST_LEN];
    /* The exit policy lines of its descriptor, each with its line feed; empty for the default
     * "reject *:25" then "accept *:*". */
    std::vector<std::string> exit_policy;

    doc_relay();
    ~doc_relay();
    doc_relay(const doc_relay &) = delete;
    doc_relay &operator=(const doc_relay &) = delete;
    /* The hex identity, upper case. */
    std::string hex_id() const;
};

/* The lines of a descriptor, from "router" to before its signatures, each with its line feed;
 * with_ed adds the ed25519 certificate and cross-certificates. */
std::vector<std::string> doc_router_lines(const doc_relay &r, bool with_ed);
/* The signed descriptor: the lines, then with_ed's "router-sig-ed25519" line, then the RSA
 * "router-signature". */
std::string doc_sign_router(const doc_relay &r, const std::vector<std::string> &lines,
                            bool with_ed);
/* Both steps with the default lines. */
std::string doc_router_descriptor(const doc_relay &r, bool with_ed);

/* The lines of an extra-info document, then the signed document. */
std::vector<std::string> doc_extrainfo_lines(const doc_relay &r, bool with_ed);
std::string doc_sign_extrainfo(const doc_relay &r, const std::vector<std::string> &lines,
                               bool with_ed);
std::string doc_extrainfo(const doc_relay &r, bool with_ed);

/* A microdescriptor of the relay (ending in a line feed), and its SHA-256 digest. */
std::string doc_microdesc(const doc_relay &r, const std::vector<std::string> &extra_lines = {});
std::string doc_microdesc_digest(const std::string &md);

/* An RSA block: PEM of the public key. */
std::string doc_public_pem(const crypto_pk_t *key);
/* A "-----BEGIN SIGNATURE-----" block over the digest. */
std::string doc_signature_block(const crypto_pk_t *key, const char *digest, size_t len);
/* The text of bytes in base64 lines of 64 characters between BEGIN and END lines of type. */
std::string doc_object(const char *type, const uint8_t *bytes, size_t len);

/* A directory authority. */
struct doc_authority {
    std::string nickname = "auth";
    std::string address = "192.0.2.1";
    uint16_t dir_port = 7000, or_port = 7001;
    crypto_pk_t *identity = nullptr; /* owned */
    crypto_pk_t *signing = nullptr;  /* owned */
    char identity_digest[DIGEST_LEN];
    char signing_key_digest[DIGEST_LEN];
    std::string cert; /* its key certificate */

    explicit doc_authority(int identity_bits = 1024);
    ~doc_authority();
    doc_authority(const doc_authority &) = delete;
    doc_authority &operator=(const doc_authority &) = delete;
    std::string hex_id() const;
    std::string hex_sk() const;
};

/* One relay of a vote or consensus. */
struct doc_entry {
    std::string nickname = "relay";
    char identity[DIGEST_LEN] = {0};
    char descriptor_digest[DIGEST256_LEN] = {0}; /* SHA-1 (20 bytes) or SHA-256 by flavor */
    time_t published = 1700000000;
    std::string address = "192.0.2.10";
    uint16_t or_port = 9001, dir_port = 0;
    std::string flags = "Fast Running Valid";
    std::string version = "Mox 1.0.0-alpha-dev";
    std::string w = "Bandwidth=100"; /* without "w " */
    std::string p;                   /* without "p "; empty: no line */
    std::vector<std::string> extra_lines;
};
/* Sorts entries by identity, as documents list them. */
void doc_sort_entries(std::vector<doc_entry> &entries);
/* An entry for a relay; in the full flavor its descriptor digest is the descriptor's. */
doc_entry doc_entry_for(const doc_relay &r, const std::string &descriptor);

/* The header fields of a vote or consensus. */
struct doc_ns_header {
    consensus_flavor_t flavor = FLAV_NS;
    time_t published = 1700000000;
    time_t valid_after = 1700000000;
    time_t fresh_until = 1700000000 + 3600;
    time_t valid_until = 1700000000 + 3 * 3600;
    int vote_seconds = 300, dist_seconds = 300;
    std::string known_flags = "Authority Exit Fast Guard HSDir Running Stable V2Dir Valid";
    std::string params; /* empty: no line */
    std::string consensus_methods = "1 2 3";
    std::string consensus_method = "3"; /* empty: no line */
    std::string client_versions = "0.2.4.8,1.0.0";
    std::string server_versions = "0.2.4.8,1.0.0";
    std::vector<std::string> extra_header_lines;
    std::string bw_weights; /* without "bandwidth-weights "; empty: no line */
    bool footer_line = true;
};
/* A vote (or, with opinion, an opinion) by a: its unsigned part, through "directory-signature "
 * of its signature; the signed document from such a part; both steps at once. */
std::string doc_vote_unsigned(const doc_authority &a, const doc_ns_header &h,
                              const std::vector<doc_entry> &entries, bool opinion = false);
std::string doc_finish_vote(const doc_authority &a, std::string unsigned_text);
std::string doc_vote(const doc_authority &a, const doc_ns_header &h,
                     const std::vector<doc_entry> &entries, bool opinion = false);
/* The unsigned part of a consensus, through "directory-signature " of its first signature. */
std::string doc_consensus_unsigned(const std::vector<const doc_authority *> &auths,
                                   const doc_ns_header &h, const std::vector<doc_entry> &entries);
/* The consensus from such a part, signed by every authority with SHA-1 signatures (and with
 * with_sha256 also SHA-256 ones); both steps at once. */
std::string doc_finish_consensus(const std::vector<const doc_authority *> &auths,
                                 std::string unsigned_text, bool with_sha256 = false);
std::string doc_consensus(const std::vector<const doc_authority *> &auths, const doc_ns_header &h,
                          const std::vector<doc_entry> &entries, bool with_sha256 = false);
/* The digests of a signed span of a vote or consensus text. */
common_digests_t doc_ns_digests(const std::string &text);

/* Detached signatures of the consensuses with the given digests, by the authorities. */
std::string doc_detached_signatures(const std::vector<const doc_authority *> &auths,
                                    const common_digests_t &ns_digests,
                                    const common_digests_t &md_digests, const doc_ns_header &h);

/* Makes a 1024-bit key quickly by reusing a pool of keys made once per process. Borrowed; the
 * pool lives until the process ends. */
crypto_pk_t *doc_pooled_key(int index);

#endif
