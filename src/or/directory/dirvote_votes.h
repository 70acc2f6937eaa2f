/* The authority's vote as text, and the votes it holds for the current voting period. */
#ifndef MOX_OR_DIRECTORY_DIRVOTE_VOTES_H
#define MOX_OR_DIRECTORY_DIRVOTE_VOTES_H

#include "common/util.h"
#include "or/or.h"

struct cached_dir_t;
struct crypto_pk_t;
struct pending_vote_t;

/* The consensus methods this authority supports: 13 to 22, without 21. */
#define MIN_SUPPORTED_CONSENSUS_METHOD 13
#define MAX_SUPPORTED_CONSENSUS_METHOD 22
/* From these methods on: the IPv6 "a" line, the unmeasured-bandwidth cap, "package" lines,
 * guard fractions, and relays grouped by RSA and ed25519 identity together. */
#define MIN_METHOD_FOR_A_LINES 14
#define MIN_METHOD_TO_CLIP_UNMEASURED_BW 17
#define MIN_METHOD_FOR_PACKAGE_LINES 19
#define MIN_METHOD_FOR_GUARDFRACTION 20
#define MIN_METHOD_FOR_ED25519_ID_VOTING 22

/* Lookup flags of dirvote_get_vote. */
#define DGV_BY_ID 1
#define DGV_INCLUDE_PENDING 2
#define DGV_INCLUDE_PREVIOUS 4

/* Whether this authority can compute a consensus with the method. */
int consensus_method_is_supported(int method);
/* The supported methods from low to high, joined by separator. Caller frees. */
char *make_consensus_method_list(int low, int high, const char *separator);
/* The signed text of a vote or opinion, or null. Caller frees. */
char *format_networkstatus_vote(crypto_pk_t *private_signing_key, networkstatus_t *v3_ns);
/* Parses and stores the votes in vote_body; the record holding the last one, or null.
 * *msg_out: a static reason; *status_out: 0, 200 or 400. */
pending_vote_t *dirvote_add_vote(const char *vote_body, const char **msg_out, int *status_out);
/* A stored vote's text, or null; fp null means our own vote. */
const cached_dir_t *dirvote_get_vote(const char *fp, int flags);
/* The v3 identities of the known authorities, upper-case hex joined by ", ". Caller frees. */
char *list_v3_auth_ids(void);
/* A deep copy of an authority certificate. */
authority_cert_t *authority_cert_dup(const authority_cert_t *cert);

#endif
