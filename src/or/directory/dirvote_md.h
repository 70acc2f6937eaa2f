/* The microdescriptors an authority derives from relay descriptors, and their "m" lines. */
#ifndef MOX_OR_DIRECTORY_DIRVOTE_MD_H
#define MOX_OR_DIRECTORY_DIRVOTE_MD_H

#include <cstddef>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

/* An inclusive range of consensus methods. */
struct consensus_method_range_t {
    int low;
    int high;
};
/* The ranges whose methods give one microdescriptor each (made with the range's low method), in
 * order, ending with {-1, -1}. */
extern const consensus_method_range_t microdesc_consensus_methods[];

struct microdesc_t;
struct smartlist_t;
struct vote_microdesc_hash_t;
struct vote_routerstatus_t;

/* The microdescriptor of ri for consensus_method, parsed back (saved nowhere), or null. */
microdesc_t *dirvote_create_microdescriptor(const routerinfo_t *ri, int consensus_method);
/* Writes the "m" line for md and the method range into out_buf: its length, or -1. */
ssize_t dirvote_format_microdesc_vote_line(char *out_buf, size_t out_buf_len,
                                           const microdesc_t *md, int consensus_method_low,
                                           int consensus_method_high);
/* The relay's microdescriptors of every method range (each distinct one appended to
 * microdescriptors_out, owned by the caller, last_listed = now) and the entry's "m" lines, or
 * null. */
vote_microdesc_hash_t *dirvote_format_all_microdesc_vote_lines(const routerinfo_t *ri, time_t now,
                                                               smartlist_t *microdescriptors_out);
/* The digest of alg listed for method in a vote entry: 0 with 32 bytes in digest256_out, or
 * -1. */
int vote_routerstatus_find_microdesc_hash(char *digest256_out, const vote_routerstatus_t *vrs,
                                          int method, digest_algorithm_t alg);

#endif
