/* A vote, opinion or consensus, with its voters and their signatures. */
#ifndef MOX_OR_NODELIST_NETWORKSTATUS_ST_H
#define MOX_OR_NODELIST_NETWORKSTATUS_ST_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/crypto/crypto_digest.h"
#include "common/smartlist.h"
#include "or/or.h"

struct digestmap_t;

/* One authority's signature on a vote, consensus or detached-signature document. */
struct document_signature_t {
    char identity_digest[DIGEST_LEN];
    char signing_key_digest[DIGEST_LEN];
    digest_algorithm_t alg;
    char *signature; /* owned */
    size_t signature_len;
    unsigned int bad_signature : 1;
    unsigned int good_signature : 1;
};

/* One authority named by a vote or consensus. */
struct networkstatus_voter_info_t {
    char identity_digest[DIGEST_LEN];
    char *nickname; /* owned */
    char legacy_id_digest[DIGEST_LEN];
    char *address; /* owned: the host text of its dir-source line */
    uint32_t addr; /* IPv4, host order */
    uint16_t dir_port;
    uint16_t or_port;
    char *contact;                /* owned; may be null */
    char vote_digest[DIGEST_LEN]; /* digest of its vote */
    smartlist_t *sigs;            /* owned document_signature_t */
};

/* A vote, opinion or consensus. */
struct networkstatus_t {
    networkstatus_type_t type;
    consensus_flavor_t flavor;
    unsigned int has_measured_bws : 1;
    time_t published; /* votes and opinions */
    time_t valid_after;
    time_t fresh_until;
    time_t valid_until;
    int consensus_method;           /* consensus only */
    smartlist_t *supported_methods; /* owned strings; votes and opinions */
    smartlist_t *package_lines;     /* owned strings */
    int vote_seconds;
    int dist_seconds;
    char *client_versions;      /* owned; may be null */
    char *server_versions;      /* owned; may be null */
    smartlist_t *known_flags;   /* owned strings */
    smartlist_t *net_params;    /* owned "key=value" strings; may be null */
    smartlist_t *weight_params; /* owned "key=value" strings; may be null */
    smartlist_t *voters;        /* owned networkstatus_voter_info_t */
    authority_cert_t *cert;     /* owned; votes and opinions */
    common_digests_t digests;   /* of the signed span */
    /* Owned, sorted by identity: routerstatus_t in a consensus, vote_routerstatus_t otherwise. */
    smartlist_t *routerstatus_list;
    digestmap_t *desc_digest_map; /* built on demand by the consensus cache */
};

#endif
