/* A relay's descriptor. */
#ifndef MOX_OR_NODELIST_ROUTERINFO_ST_H
#define MOX_OR_NODELIST_ROUTERINFO_ST_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/smartlist.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/or.h"

struct crypto_pk_t;
struct short_policy_t;

/* A relay's descriptor, as parsed or as built for this relay. */
struct routerinfo_t {
    signed_descriptor_t cache_info;
    char *nickname; /* owned */
    uint32_t addr;  /* IPv4, host order */
    uint16_t or_port;
    uint16_t dir_port;
    mox_addr_t ipv6_addr;
    uint16_t ipv6_orport;
    crypto_pk_t *onion_pkey;                        /* owned; 1024-bit RSA */
    crypto_pk_t *identity_pkey;                     /* owned; 1024-bit RSA */
    curve25519_public_key_t *onion_curve25519_pkey; /* owned; may be null */
    time_t cert_expiration_time; /* earliest expiry of its ed25519 certificates; TIME_MAX: none */
    char *platform;              /* owned */
    uint32_t bandwidthrate;      /* bytes per second the relay will sustain */
    uint32_t bandwidthburst;     /* bytes the relay will allow in a burst */
    uint32_t bandwidthcapacity;  /* the relay's observed capacity in bytes per second */
    smartlist_t *exit_policy;    /* owned list of shared addr_policy_t */
    short_policy_t *ipv6_exit_policy; /* owned; may be null */
    int32_t uptime;
    smartlist_t *declared_family; /* owned strings; may be null */
    char *contact_info;           /* owned; may be null */
    unsigned int is_hibernating : 1;
    unsigned int caches_extra_info : 1;
    unsigned int allow_single_hop_exits : 1;
    unsigned int wants_to_be_hs_dir : 1;
    unsigned int policy_is_reject_star : 1;
    unsigned int needs_retest_if_added : 1;
    unsigned int supports_tunnelled_dir_requests : 1;
    unsigned int omit_from_vote : 1;
    uint8_t purpose; /* ROUTER_PURPOSE_* */
};

#endif
