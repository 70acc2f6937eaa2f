/* The current consensus, its parameters and its downloads. */
#ifndef MOX_OR_NODELIST_NETWORKSTATUS_H
#define MOX_OR_NODELIST_NETWORKSTATUS_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/directory/download_status_st.h"
#include "or/or.h"

/* The default scale of the bandwidth weights. */
#define BW_WEIGHT_SCALE 10000

/* Flags of networkstatus_set_current_consensus. */
#define CONSENSUS_FROM_CACHE 1u            /* read from the data directory */
#define CONSENSUS_WAS_WAITING_FOR_CERTS 2u /* a held-back consensus tried again */
#define CONSENSUS_DONT_DOWNLOAD_CERTS 4u   /* start no certificate fetch */
#define CONSENSUS_ACCEPT_OBSOLETE 8u       /* skip the expiry test of cached texts */
#define CONSENSUS_REQUIRE_FLAVOR 16u       /* refuse a consensus of another flavor */

/* A consensus waits this long for missing certificates before a failure is counted. */
constexpr time_t DELAY_WHILE_FETCHING_CERTS = 20 * 60;
/* A consensus stays reasonably live this long after its valid-until time. */
constexpr time_t REASONABLY_LIVE_TIME = 24 * 60 * 60;

/* ---- Installing and loading ---- */

/* Parses, checks and installs a consensus text of flavor_name ("ns" or "microdesc"), or puts it
 * to wait for certificates. 0 when installed or waiting; -1 when refused (wrong flavor, not
 * wanted, expired in the cache, already held or not newer, a retried one still unsigned); -2
 * for an unknown flavor, a text that does not parse, or too few good signatures. The caller
 * keeps the text. */
MOX_MUST_CHECK int networkstatus_set_current_consensus(const char *consensus,
                                                       const char *flavor_name, unsigned flags);
/* Loads the cached and unverified consensus files at start-up. Always 0. */
MOX_MUST_CHECK int router_reload_consensus_networkstatus(void);
/* Certificates arrived: installs each waiting consensus that is now signed well enough. The
 * microdescriptor flavor's result, else 0. */
int networkstatus_note_certs_arrived(void);
/* Whether a consensus of the usable flavor waits for certificates. */
int consensus_is_waiting_for_certs(void);
/* The held-back consensus of a flavor, or null. Borrowed; valid until it is installed or
 * replaced. */
networkstatus_t *networkstatus_get_waiting_consensus(consensus_flavor_t flavor);
void networkstatus_free_all(void);

/* ---- Signatures ---- */

/* 1 when every authority signed well; 0 when enough did; -1 when enough could once certificates
 * arrive; -2 otherwise. warn < 0: silent; 0 or 1: warnings only when it can never become valid;
 * 2 or more: warnings. */
int networkstatus_check_consensus_signature(networkstatus_t *consensus, int warn);
/* Checks sig against cert and marks it good or bad; -1 when cert is not sig's, else 0. */
int networkstatus_check_document_signature(const networkstatus_t *consensus,
                                           document_signature_t *sig, const authority_cert_t *cert);

/* ---- The current consensus ---- */

/* The current consensus of the flavor used for circuits, or null. Borrowed; valid until the
 * next consensus of its flavor is installed. */
networkstatus_t *networkstatus_get_latest_consensus(void);
/* The current consensus of FLAV_NS or FLAV_MICRODESC, or null. Borrowed; as above. */
networkstatus_t *networkstatus_get_latest_consensus_by_flavor(consensus_flavor_t flavor);
/* The latest consensus when valid_after <= now <= valid_until, else null. Borrowed. */
networkstatus_t *networkstatus_get_live_consensus(time_t now);
/* The flavor's consensus when valid_after <= now <= valid_until + 24 hours, else null.
 * Borrowed. */
networkstatus_t *networkstatus_get_reasonably_live_consensus(time_t now, int flavor);

/* ---- Entries ---- */

/* Compares a 20-byte identity (key) with an entry's identity (consensus and vote entries). */
int compare_digest_to_routerstatus_entry(const void *p_key, const void **p_member);
int compare_digest_to_vote_routerstatus_entry(const void *p_key, const void **p_member);
/* The entry of that identity in ns, or null. Borrowed from ns. */
const routerstatus_t *networkstatus_vote_find_entry(networkstatus_t *ns, const char *digest);
routerstatus_t *networkstatus_vote_find_mutable_entry(networkstatus_t *ns, const char *digest);
/* The index where the identity is, or would be inserted; *found_out says which. */
int networkstatus_vote_find_entry_idx(networkstatus_t *ns, const char *digest, int *found_out);
/* The latest consensus's entry of that identity, or null. Borrowed; valid until the next
 * consensus. */
routerstatus_t *router_get_mutable_consensus_status_by_id(const char *digest);
const routerstatus_t *router_get_consensus_status_by_id(const char *digest);
/* The entry of consensus (null: the latest) with that descriptor digest (first 20 bytes), or
 * null. Borrowed; as above. */
routerstatus_t *router_get_mutable_consensus_status_by_descriptor_digest(networkstatus_t *consensus,
                                                                         const char *digest);
const routerstatus_t *router_get_consensus_status_by_descriptor_digest(networkstatus_t *consensus,
                                                                       const char *digest);
/* The download status of the full consensus's entry with that descriptor digest, or null.
 * Borrowed; as above. */
download_status_t *router_get_dl_status_by_descriptor_digest(const char *digest);
/* The consensus entry of the node of that nickname, or null. Borrowed; as above. */
const routerstatus_t *router_get_consensus_status_by_nickname(const char *nickname,
                                                              int warn_if_unnamed);
/* The identity the consensus binds to the nickname (Named), or null. Borrowed; as above. */
const char *networkstatus_get_router_digest_by_nickname(const char *nickname);
/* Whether the consensus lists the nickname as Unnamed. */
int networkstatus_nickname_is_unnamed(const char *nickname);
/* Whether a client would use the entry's relay now: Running (or FetchUselessDescriptors), and
 * published between 5 days and the propagation time ago. */
int client_would_use_router(const routerstatus_t *rs, time_t now, const or_options_t *options);

/* ---- Parameters ---- */

/* The parameter's value in ns (or the current consensus when ns is null), clipped to
 * [min_val, max_val] with a warning; default_val when absent. */
int32_t networkstatus_get_param(const networkstatus_t *ns, const char *param_name,
                                int32_t default_val, int32_t min_val, int32_t max_val);

/* ---- Downloads ---- */

/* Whether the process has no reasonably live consensus of the usable flavor and none of it
 * waits for certificates. */
int networkstatus_consensus_is_bootstrapping(time_t now);
/* Whether consensus fetches may go to several directories at once: not on a public relay. */
int networkstatus_consensus_can_use_multiple_directories(const or_options_t *options);
/* Whether bootstrap fetches may go to fallbacks besides the authorities. */
int networkstatus_consensus_can_use_extra_fallbacks(const or_options_t *options);
/* Whether a tunnelled fetch of the consensus resource is already attached to a circuit. */
int networkstatus_consensus_is_already_downloading(const char *resource);
/* Whether this process fetches consensuses of the flavor (FLAV_NS or FLAV_MICRODESC). */
int we_want_to_fetch_flavor(const or_options_t *options, int flavor);
/* Recomputes when each wanted consensus flavor is fetched next: at once without a live one,
 * else at a random moment inside the window of this process's role. */
void update_consensus_networkstatus_fetch_time(time_t now);
/* When the next fetch of the flavor may start. */
time_t networkstatus_get_next_consensus_fetch_time(consensus_flavor_t flavor);
/* The periodic entry: unless fetches are delayed, the due consensus fetches, then the missing
 * certificates. */
void update_networkstatus_downloads(time_t now);
/* Launches the consensus fetches that are due (standard, or bootstrap while bootstrapping). */
void update_consensus_networkstatus_downloads(time_t now);
/* Launches bootstrap fetches on dls while it is ready, asking for want_authority. */
void update_consensus_bootstrap_attempt_downloads(time_t now, const or_options_t *options,
                                                  download_status_t *dls,
                                                  download_want_authority_t want_authority);
/* A consensus fetch of flavor_name failed with the HTTP status (0 for none): counts it and
 * launches what is due. An unknown flavor is ignored. */
void networkstatus_consensus_download_failed(int status_code, const char *flavor_name);
/* 1 while the flavor's consensus waits for certificates, for 20 minutes; after that, the first
 * time, a failure is counted on dls; then 0. 0 without a waiting consensus. */
int check_consensus_waiting_for_certs(int flavor, time_t now, download_status_t *dls);
/* Asks for the certificates the waiting and current consensuses need. */
void update_certificate_downloads(time_t now);
/* Forgets the failures of every consensus download. */
void networkstatus_reset_download_failures(void);
/* Whether directory fetches must wait; *msg_out (when given) gets the reason (borrowed,
 * static) or null. */
int should_delay_dir_fetches(const or_options_t *options, const char **msg_out);
/* The retry state of the flavor's standard fetches, and of the bootstrap fetches from the
 * authorities (source 0) or from any directory server (1). Borrowed; static. */
download_status_t *networkstatus_get_dl_status_by_flavor(consensus_flavor_t flavor);
download_status_t *networkstatus_get_bootstrap_dl_status(int source);

/* ---- Records of votes and consensuses ---- */

/* Frees a vote, opinion or consensus with everything it holds; null is a no-op. */
void networkstatus_vote_free_(networkstatus_t *ns);
#define networkstatus_vote_free(ns)                                                                \
    do {                                                                                           \
        networkstatus_vote_free_(ns);                                                              \
        (ns) = nullptr;                                                                            \
    } while (0)
/* Frees a consensus entry; null is a no-op. */
void routerstatus_free_(routerstatus_t *rs);
#define routerstatus_free(rs)                                                                      \
    do {                                                                                           \
        routerstatus_free_(rs);                                                                    \
        (rs) = nullptr;                                                                            \
    } while (0)
/* Frees a vote entry's own allocations and the entry; null is a no-op. */
void vote_routerstatus_free_(vote_routerstatus_t *rs);
#define vote_routerstatus_free(rs)                                                                 \
    do {                                                                                           \
        vote_routerstatus_free_(rs);                                                               \
        (rs) = nullptr;                                                                            \
    } while (0)
/* Frees a signature and its bytes; null is a no-op. */
void document_signature_free_(document_signature_t *sig);
#define document_signature_free(sig)                                                               \
    do {                                                                                           \
        document_signature_free_(sig);                                                             \
        (sig) = nullptr;                                                                           \
    } while (0)
/* A deep copy. Caller frees. */
document_signature_t *document_signature_dup(const document_signature_t *sig);
/* The first voter of ns with that 20-byte identity, or null. Borrowed from ns. */
networkstatus_voter_info_t *networkstatus_get_voter_by_id(networkstatus_t *ns,
                                                          const char *identity);
/* "ns", "microdesc", or "??". Borrowed; static. */
const char *networkstatus_get_flavor_name(consensus_flavor_t flav);
/* FLAV_NS for "ns", FLAV_MICRODESC for "microdesc", else -1. */
int networkstatus_parse_flavor_name(const char *flavname);
/* The "bwweightscale" parameter of ns (or the current consensus): 10000 by default. */
int32_t networkstatus_get_weight_scale_param(const networkstatus_t *ns);
/* The bandwidth weight called weight_name in ns (or the current consensus), at most the weight
 * scale; default_val when there is none. */
int32_t networkstatus_get_bw_weight(const networkstatus_t *ns, const char *weight_name,
                                    int32_t default_val);

#endif
