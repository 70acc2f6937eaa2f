/* Writes onion-service documents for tests: signed v2 descriptors, introduction-point texts,
 * their basic and stealth encrypted blocks, and client-keys entries, in the layout the service
 * side publishes. Fields are plain strings so that a test can break any one of them. Not part of
 * the daemon. */
#ifndef MOX_TEST_SUPPORT_REND_WRITER_H
#define MOX_TEST_SUPPORT_REND_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

struct crypto_pk_t;

/* A 1024-bit key with public exponent 3. Borrowed; made once per process. (Keys with the usual
 * exponent come from doc_pooled_key.) */
crypto_pk_t *rend_test_key_e3(void);

/* The 32 base32 characters of 20 bytes. */
std::string rend_test_base32(const std::string &bytes20);
/* The 20-byte SHA-1 of a key. */
std::string rend_test_key_digest(crypto_pk_t *key);
/* The 16-character service id of a permanent key. */
std::string rend_test_service_id(crypto_pk_t *key);

/* One introduction point. */
struct rend_test_intro {
    std::string identifier; /* base32 of the relay's identity digest */
    std::string address = "192.0.2.20";
    std::string port = "9001";
    crypto_pk_t *onion_key = nullptr;   /* borrowed */
    crypto_pk_t *service_key = nullptr; /* borrowed */
};
/* An introduction point with pooled keys key_index (onion key, whose digest is the relay's
 * identity) and key_index + 1 (service key). */
rend_test_intro rend_test_intro_for(int key_index);
/* The text of the points, one after the other. */
std::string rend_test_intro_points(const std::vector<rend_test_intro> &points);

/* One v2 descriptor. */
struct rend_test_desc {
    crypto_pk_t *permanent_key = nullptr; /* borrowed; private */
    std::string secret_id_part = std::string(20, '\x42');
    std::string desc_id; /* base32; empty: computed from the key and the secret part */
    std::string version = "2";
    std::string publication_time = "2015-06-01 12:00:00";
    std::string protocol_versions = "2,3";
    std::string intro_block; /* the object's bytes; empty: no introduction-points line */
    std::string intro_block_type = "MESSAGE";
    std::vector<std::string> extra_lines; /* each with its line feed, before "signature" */
};
/* The base32 descriptor id of a key and a secret id part. */
std::string rend_test_desc_id(crypto_pk_t *permanent_key, const std::string &secret_id_part);
/* The descriptor through its "signature" line; a test may change it before signing. */
std::string rend_test_descriptor_unsigned(const rend_test_desc &d);
/* text (which must end with the "signature" line) and its signature block by key. */
std::string rend_test_sign(const std::string &text, crypto_pk_t *key);
/* Both steps: the signed descriptor, ending in a line feed. */
std::string rend_test_descriptor(const rend_test_desc &d);

/* One 20-byte client entry of a basic block: the client id from the cookie and the IV, then the
 * session key encrypted under the cookie. */
std::string rend_test_basic_entry(const std::string &cookie, const std::string &iv,
                                  const std::string &session_key);
/* A basic block with the given groups count and entries (groups * 16 of them, or fewer: the rest
 * is random), the IV and plain encrypted under session_key. */
std::string rend_test_basic_block(const std::string &plain, const std::string &session_key,
                                  const std::string &iv, std::vector<std::string> entries,
                                  int groups);
/* A basic block for these 16-byte cookies as the service writes it: random session key and IV,
 * padded with random entries to a multiple of 16 and sorted. */
std::string rend_test_encrypt_basic(const std::string &plain,
                                    const std::vector<std::string> &cookies);
/* A stealth block: type, a random IV, plain encrypted under the cookie. */
std::string rend_test_encrypt_stealth(const std::string &plain, const std::string &cookie);

/* One client-keys entry; client_key (private) may be null. */
std::string rend_test_client_keys_entry(const std::string &name, const std::string &cookie,
                                        crypto_pk_t *client_key);
/* The 24-character base64 form of a 16-byte cookie. */
std::string rend_test_cookie_base64(const std::string &cookie);

#endif
