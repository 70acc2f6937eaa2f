/* Records and helpers shared by the client and service sides of onion services. */
#ifndef MOX_OR_REND_RENDCOMMON_H
#define MOX_OR_REND_RENDCOMMON_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/crypto/crypto_digest.h"
#include "or/or.h"
#include "or/rend/rend_data_st.h"

struct crypto_pk_t;
struct replaycache_t;
struct smartlist_t;

/* ---- The v2 descriptor format ---- */

/* Bytes of the service id taken into a descriptor id (of the permanent key's SHA-1). */
#define REND_SERVICE_ID_LEN 10
/* A descriptor id, a secret id part and an introduction point's identity, in base32. */
#define REND_DESC_ID_V2_LEN_BASE32 32
#define REND_SECRET_ID_PART_LEN_BASE32 32
#define REND_INTRO_POINT_ID_LEN_BASE32 32
/* The characters of those base32 texts. */
#define BASE32_CHARS "abcdefghijklmnopqrstuvwxyz234567"
/* The largest descriptor, in bytes. */
#define REND_DESC_MAX_SIZE (20 * 1024)
/* A descriptor cookie (REND_DESC_COOKIE_LEN bytes, rend_data_st.h), written as 24 base64
 * characters with their padding. */
#define REND_DESC_COOKIE_LEN_BASE64 22
/* Protocol versions a descriptor can name: one bit each. */
#define REND_PROTOCOL_VERSION_BITMASK_WIDTH 16
/* The longest client name of a client-keys file. */
#define REND_CLIENTNAME_MAX_LEN 19
/* The kinds of encrypted introduction-point blocks (their first byte) are the
 * rend_auth_type_t values of rend_data_st.h. */
/* Replicas of every descriptor, and so descriptor ids of every service per time period. */
#define REND_NUMBER_OF_NON_CONSECUTIVE_REPLICAS 2
/* Directories responsible for one descriptor id. */
#define REND_NUMBER_OF_CONSECUTIVE_REPLICAS 3
/* A time period is one day; each service starts its day at its own offset. */
#define REND_TIME_PERIOD_V2_DESC_VALIDITY (24 * 60 * 60)
/* A basic block's client entries: a 4-byte client id and a 16-byte encrypted session key, in
 * groups of 16. */
#define REND_BASIC_AUTH_CLIENT_ID_LEN 4
#define REND_BASIC_AUTH_CLIENT_ENTRY_LEN 20
#define REND_BASIC_AUTH_CLIENT_MULTIPLE 16

/* One introduction point of a service. */
struct rend_intro_point_t {
    extend_info_t *extend_info; /* owned: the relay that serves as introduction point */
    crypto_pk_t *intro_key;     /* owned: the service key for this introduction point */
    /* Client side: the introduction through it timed out. */
    unsigned int timed_out : 1;
    /* Client side: how often it could not be reached. */
    unsigned int unreachable_count : 3;
    /* Service side: the point was in the last descriptor built. */
    unsigned int listed_in_last_desc : 1;
    /* Service side: the RSA-encrypted parts of the INTRODUCE2 bodies it accepted (owned). */
    replaycache_t *accepted_intro_rsa_parts;
    /* Service side: INTRODUCE2 messages that decrypted, parsed and validated. */
    int accepted_introduce2_count;
    /* Service side: the point expires after this many introductions. */
    int max_introductions;
    /* Service side: when it was first listed, and when it expires. */
    time_t time_published;
    time_t time_to_expire;
    /* Service side: how often its circuit was relaunched. */
    unsigned int circuit_retries;
    /* Service side: the introduction point acknowledged ESTABLISH_INTRO. */
    unsigned int circuit_established : 1;
};

/* A descriptor in parsed form. */
struct rend_service_descriptor_t {
    crypto_pk_t *pk; /* owned: the permanent key */
    int version;              /* always 2 */
    time_t timestamp;         /* publication time */
    uint16_t protocols;       /* bit n set: introduction protocol version n supported */
    smartlist_t *intro_nodes; /* owned list of owned rend_intro_point_t; null until parsed */
    /* Non-zero once an upload of this descriptor went to every responsible directory. */
    int all_uploads_performed;
    /* Owned 20-byte identity digests of the directories an upload went to; null when none. */
    smartlist_t *successful_uploads;
};

/* One encoded descriptor and the descriptor id it is filed under. */
struct rend_encoded_v2_service_descriptor_t {
    char desc_id[DIGEST_LEN];
    char *desc_str; /* owned: the descriptor text */
};

/* One authorized client of a service, from its client-keys file. */
struct rend_authorized_client_t {
    char *client_name; /* owned */
    char descriptor_cookie[REND_DESC_COOKIE_LEN];
    crypto_pk_t *client_key; /* owned private key (stealth form); may be null */
};

/* ---- Identifiers ---- */

/* Writes the service id of the public key pk (not null) and a NUL, REND_SERVICE_ID_LEN_BASE32 + 1
 * bytes, into out: the base32 form of the first REND_SERVICE_ID_LEN bytes of the key's digest.
 * 0, or -1 when the digest cannot be computed. */
MOX_MUST_CHECK int rend_get_service_id(crypto_pk_t *pk, char *out);
/* 1 when text is exactly REND_SERVICE_ID_LEN_BASE32 characters of BASE32_CHARS, else 0. */
int rend_valid_service_id(const char *text);
/* 1 when text is exactly REND_DESC_ID_V2_LEN_BASE32 characters of BASE32_CHARS, else 0. */
int rend_valid_descriptor_id(const char *text);
/* 1 when name is 1 to REND_CLIENTNAME_MAX_LEN characters of A-Z, a-z, 0-9, "+", "-", "_". */
int rend_valid_client_name(const char *name);
/* The 20-byte descriptor id: SHA-1 of the first REND_SERVICE_ID_LEN bytes of service_id followed
 * by the 20-byte secret id part. */
void rend_get_descriptor_id_bytes(char *descriptor_id_out, const char *service_id,
                                  const char *secret_id_part);
/* The 20-byte secret id part: SHA-1 of the time period (4 bytes, big-endian), the
 * REND_DESC_COOKIE_LEN-byte descriptor_cookie when not null, and the replica (one byte). */
void get_secret_id_part_bytes(char *secret_id_part, uint32_t time_period,
                              const char *descriptor_cookie, uint8_t replica);
/* The time period of a service whose permanent id starts with the given byte, at now. */
uint32_t rend_get_time_period(time_t now, uint8_t permanent_id_first_byte);
/* Writes the 20-byte descriptor id of the replica (0 or 1) of service_id at now into
 * desc_id_out; descriptor_cookie (REND_DESC_COOKIE_LEN bytes) may be null. 0, or -1 (logged)
 * for a bad service id or replica. */
MOX_MUST_CHECK int rend_compute_v2_desc_id(char *desc_id_out, const char *service_id,
                                           const char *descriptor_cookie, time_t now,
                                           uint8_t replica);
/* Appends to out the (at most REND_NUMBER_OF_CONSECUTIVE_REPLICAS) HSDir entries of the latest
 * consensus that follow id on the ring of identities; the entries are borrowed, valid until the
 * next consensus. 0 when out holds at least one entry afterwards, -1 otherwise. */
MOX_MUST_CHECK int hid_serv_get_responsible_directories(smartlist_t *out, const char *id);

/* ---- Shared records ---- */

/* A client query for onion_address (a service id) or for the descriptor id desc_id (20 bytes),
 * at least one given; cookie (REND_DESC_COOKIE_LEN bytes) may be null. Null when the address
 * yields no descriptor ids. Caller frees. */
rend_data_t *rend_data_client_create(const char *onion_address, const char *desc_id,
                                     const char *cookie, rend_auth_type_t auth_type);
/* A service-side record for onion_address (given); pk_digest and cookie (20 bytes each) may be
 * null. Caller frees. */
rend_data_t *rend_data_service_create(const char *onion_address, const char *pk_digest,
                                      const char *cookie, rend_auth_type_t auth_type);

/* Frees the record with its relay description, key and replay cache; null is a no-op. */
void rend_intro_point_free_(rend_intro_point_t *intro);
#define rend_intro_point_free(i)                                                                   \
    do {                                                                                           \
        rend_intro_point_free_(i);                                                                 \
        (i) = nullptr;                                                                             \
    } while (0)
/* Frees the record, its key, its introduction points and its upload digests; null is a
 * no-op. */
void rend_service_descriptor_free_(rend_service_descriptor_t *desc);
#define rend_service_descriptor_free(d)                                                            \
    do {                                                                                           \
        rend_service_descriptor_free_(d);                                                          \
        (d) = nullptr;                                                                             \
    } while (0)
/* Frees the record and its text; null is a no-op. */
void rend_encoded_v2_service_descriptor_free_(rend_encoded_v2_service_descriptor_t *desc);
#define rend_encoded_v2_service_descriptor_free(d)                                                 \
    do {                                                                                           \
        rend_encoded_v2_service_descriptor_free_(d);                                               \
        (d) = nullptr;                                                                             \
    } while (0)
/* Wipes the cookie and frees the record with its name and key; null is a no-op. */
void rend_authorized_client_free_(rend_authorized_client_t *client);
#define rend_authorized_client_free(c)                                                             \
    do {                                                                                           \
        rend_authorized_client_free_(c);                                                           \
        (c) = nullptr;                                                                             \
    } while (0)
/* rend_authorized_client_free for map and list callbacks. */
void rend_authorized_client_strmap_item_free(void *client);
/* The set of onion-service directories may have changed: services whose descriptor has not
 * reached every responsible directory upload it again at the next republication check
 * (rendservice_upload.cpp). */
void rend_hsdir_routers_changed(void);

#endif
