/* The signatures on a consensus: their blocks, the detached-signatures document, and merging
 * the signatures that other authorities send. */
#ifndef MOX_OR_DIRECTORY_DIRVOTE_SIGS_H
#define MOX_OR_DIRECTORY_DIRVOTE_SIGS_H

#include <cstddef>

#include "common/util.h"
#include "or/or.h"

/* Signatures kept apart per voter and algorithm (distinct signing keys) until a certificate
 * arrives; a bound, since anyone may post signatures. */
constexpr int MAX_HELD_SIGNATURES_PER_VOTER = 4;
/* Detached-signature documents queued before our consensus exists, and the bytes they may
 * hold together: anyone may post them, and they wait for up to a voting period. */
constexpr int MAX_QUEUED_SIGNATURE_DOCUMENTS = 64;
constexpr size_t MAX_QUEUED_SIGNATURE_BYTES = 1u << 20;
/* The most one authority's signatures take in a detached-signatures document: a block per
 * flavor and digest algorithm for its identity and a legacy one, each a line of two hex digests
 * and a signature of up to 4096 bits in base64 lines, with room to spare. */
constexpr size_t DETACHED_SIGNATURES_PER_AUTHORITY_MAX = 8192;
/* The digest and time lines ahead of the signatures, with room for more flavors. */
constexpr size_t DETACHED_SIGNATURES_HEAD_MAX = 8192;

struct document_signature_t;
struct networkstatus_voter_info_t;
struct ns_detached_signatures_t;
struct pending_consensus_t;
struct smartlist_t;

/* The signature blocks of every voter of consensus, or null when it has none. Caller frees. */
char *networkstatus_format_signatures(const networkstatus_t *consensus,
                                      int for_detached_signatures);
/* The voter's first signature made with alg, or null. */
document_signature_t *voter_get_sig_by_algorithm(const networkstatus_voter_info_t *voter,
                                                 digest_algorithm_t alg);
/* The detached-signatures document for consensuses of different flavors (one FLAV_NS), or
 * null. Caller frees. */
char *networkstatus_get_detached_signatures(smartlist_t *consensuses);
/* The document for those of the pending consensuses that exist, or null. Caller frees. */
char *get_detached_signatures_from_pending_consensuses(pending_consensus_t *pending,
                                                       int n_flavors);
/* Merges the signatures of sigs for target's flavor into target: the number added, or -1 with
 * *msg_out set (static). */
int networkstatus_add_detached_signatures(networkstatus_t *target, ns_detached_signatures_t *sigs,
                                          const char *source, int severity,
                                          const char **msg_out);
/* The longest detached-signatures document that the authorities we know can make. */
size_t dirvote_max_detached_signatures_len(void);
/* A received detached-signatures document: a count, 0 or -1, with *msg set (static). A
 * document longer than dirvote_max_detached_signatures_len is refused; one that comes before
 * our consensus is queued only when it parses and the queue has room by count and bytes. */
int dirvote_add_signatures(const char *detached_signatures_body, const char *source,
                           const char **msg);
/* Merges one document into every pending consensus: a count, or -1 with *msg_out set. */
int dirvote_add_signatures_to_all_pending_consensuses(const char *body, const char *source,
                                                      const char **msg_out);

/* Signatures kept apart for want of their certificate: those that now verify are merged into
 * the pending consensuses (their texts and the detached document follow); those that fail or
 * whose consensus is gone are dropped. The number merged. */
int dirvote_add_held_signatures(void);
/* Frees the held signatures (shutdown, or the end of a voting period). */
void dirvote_sigs_free_all(void);

#ifdef DIRVOTE_SIGS_PRIVATE
/* The number of signatures kept apart. */
int dirvote_n_held_signatures(void);
#endif

#endif
