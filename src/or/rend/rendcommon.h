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
/* A descriptor cookie: 16 bytes, written as 24 base64 characters with their padding. */
#define REND_DESC_COOKIE_LEN 16
#define REND_DESC_COOKIE_LEN_BASE64 22
/* Protocol versions a descriptor can name: one bit each. */
#define REND_PROTOCOL_VERSION_BITMASK_WIDTH 16
/* The longest client name of a client-keys file. */
#define REND_CLIENTNAME_MAX_LEN 19
/* The kinds of encrypted introduction-point blocks (their first byte). */
#define REND_BASIC_AUTH 1
#define REND_STEALTH_AUTH 2
/* A basic block's client entries: a 4-byte client id and a 16-byte encrypted session key, in
 * groups of 16. */
#define REND_BASIC_AUTH_CLIENT_ID_LEN 4
#define REND_BASIC_AUTH_CLIENT_ENTRY_LEN 20
#define REND_BASIC_AUTH_CLIENT_MULTIPLE 16

/* interim: the fields the descriptor parser fills; the client and service sides add their
 * bookkeeping (timing, failure counts, replay caches) when they are built. */
struct rend_intro_point_t {
    extend_info_t *extend_info; /* owned: the relay that serves as introduction point */
    crypto_pk_t *intro_key;     /* owned: the service key for this introduction point */
};

/* interim: the fields the descriptor parser fills; the service side adds its upload state. */
struct rend_service_descriptor_t {
    crypto_pk_t *pk; /* owned: the permanent key */
    int version;
    time_t timestamp;         /* publication time */
    uint16_t protocols;       /* bit n set: protocol version n supported */
    smartlist_t *intro_nodes; /* owned list of owned rend_intro_point_t; null until parsed */
};

/* One authorized client of a service, from its client-keys file. */
struct rend_authorized_client_t {
    char *client_name; /* owned */
    char descriptor_cookie[REND_DESC_COOKIE_LEN];
    crypto_pk_t *client_key; /* owned private key (stealth form); may be null */
};

/* 1 when text is exactly REND_DESC_ID_V2_LEN_BASE32 characters of BASE32_CHARS, else 0. */
int rend_valid_descriptor_id(const char *text);
/* 1 when name is 1 to REND_CLIENTNAME_MAX_LEN characters of A-Z, a-z, 0-9, "+", "-", "_". */
int rend_valid_client_name(const char *name);
/* The 20-byte descriptor id: SHA-1 of the first REND_SERVICE_ID_LEN bytes of service_id followed
 * by the 20-byte secret id part. */
void rend_get_descriptor_id_bytes(char *descriptor_id_out, const char *service_id,
                                  const char *secret_id_part);

/* Frees the record with its relay description and key; null is a no-op. */
void rend_intro_point_free_(rend_intro_point_t *intro);
#define rend_intro_point_free(i)                                                                   \
    do {                                                                                           \
        rend_intro_point_free_(i);                                                                 \
        (i) = nullptr;                                                                             \
    } while (0)
/* Frees the record, its key and its introduction points; null is a no-op. */
void rend_service_descriptor_free_(rend_service_descriptor_t *desc);
#define rend_service_descriptor_free(d)                                                            \
    do {                                                                                           \
        rend_service_descriptor_free_(d);                                                          \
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
/* Marks the ring of onion-service directories as changed, to be recomputed at its next use. */
void rend_hsdir_routers_changed(void);

#endif
