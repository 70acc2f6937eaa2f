/* Whether the directory information suffices to build circuits: the bandwidth-weighted share
 * of paths whose relays have descriptors, against a threshold; cached until something that can
 * change it happens. */
#ifndef MOX_OR_NODELIST_DIRINFO_H
#define MOX_OR_NODELIST_DIRINFO_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct routerset_t;
struct smartlist_t;

/* Whether the consensus offers paths that leave the network. */
enum consensus_path_type_t {
    CONSENSUS_PATH_UNKNOWN = -1,
    CONSENSUS_PATH_INTERNAL = 0,
    CONSENSUS_PATH_EXIT = 1,
};

/* What count_usable_descriptors counts. */
#define USABLE_DESCRIPTOR_ALL 0
#define USABLE_DESCRIPTOR_EXIT_ONLY 1

/* Whether enough directory information is present to build circuits; recomputed when stale. */
int router_have_minimum_dir_info(void);
/* Something that can change the answer happened: it is recomputed at the next question. */
void router_dir_info_changed(void);
/* Whether the last computation found usable exits. */
consensus_path_type_t router_have_consensus_path(void);
/* Why the answer is no. Borrowed; valid until the next computation. */
const char *get_dir_info_status_string(void);
/* The bootstrap percentage (50..79) while descriptors load; 0 without a usable consensus or
 * once there are enough. */
int count_loading_descriptors_progress(void);
/* The share of paths (0.0 to 1.0) the present descriptors allow; the counts of the first pass;
 * *status_out (when given) a new explanation the caller frees. */
double compute_frac_paths_available(const networkstatus_t *consensus, const or_options_t *options,
                                    time_t now, int *num_present_out, int *num_usable_out,
                                    char **status_out);
/* Counts the consensus entries a client would use (in in_set when given; exits only with
 * USABLE_DESCRIPTOR_EXIT_ONLY) and those whose document is present; appends their nodes to
 * descs_out when given. */
void count_usable_descriptors(int *num_present, int *num_usable, smartlist_t *descs_out,
                              const networkstatus_t *consensus, const or_options_t *options,
                              time_t now, const routerset_t *in_set, int exit_only);
/* Forgets the cached answer and its state (shutdown and tests). */
void dirinfo_free_all(void);

#endif
