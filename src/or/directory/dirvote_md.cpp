#include "or/directory/dirvote_md.h"

/* interim: no microdescriptors are made yet. */
microdesc_t *dirvote_create_microdescriptor(const routerinfo_t *ri, int consensus_method)
{
    (void)ri;
    (void)consensus_method;
    return nullptr;
}

/* interim: no lines are written yet. */
ssize_t dirvote_format_microdesc_vote_line(char *out_buf, size_t out_buf_len,
                                           const microdesc_t *md, int consensus_method_low,
                                           int consensus_method_high)
{
    (void)out_buf;
    (void)out_buf_len;
    (void)md;
    (void)consensus_method_low;
    (void)consensus_method_high;
    return -1;
}

/* interim: no lines are written yet. */
vote_microdesc_hash_t *dirvote_format_all_microdesc_vote_lines(const routerinfo_t *ri, time_t now,
                                                               smartlist_t *microdescriptors_out)
{
    (void)ri;
    (void)now;
    (void)microdescriptors_out;
    return nullptr;
}

/* interim: no lines are read yet. */
int vote_routerstatus_find_microdesc_hash(char *digest256_out, const vote_routerstatus_t *vrs,
                                          int method, digest_algorithm_t alg)
{
    (void)digest256_out;
    (void)vrs;
    (void)method;
    (void)alg;
    return -1;
}
