#include "or/directory/dirvote_sigs.h"

#include "or/nodelist/networkstatus_st.h"

/* interim: no signatures are written yet. */
char *networkstatus_format_signatures(const networkstatus_t *consensus,
                                      int for_detached_signatures)
{
    (void)consensus;
    (void)for_detached_signatures;
    return nullptr;
}

/* interim: no signature is looked up yet. */
document_signature_t *voter_get_sig_by_algorithm(const networkstatus_voter_info_t *voter,
                                                 digest_algorithm_t alg)
{
    (void)voter;
    (void)alg;
    return nullptr;
}

/* interim: no document is written yet. */
char *networkstatus_get_detached_signatures(smartlist_t *consensuses)
{
    (void)consensuses;
    return nullptr;
}

/* interim: no document is written yet. */
char *get_detached_signatures_from_pending_consensuses(pending_consensus_t *pending,
                                                       int n_flavors)
{
    (void)pending;
    (void)n_flavors;
    return nullptr;
}

/* interim: signatures are not merged yet. */
int networkstatus_add_detached_signatures(networkstatus_t *target, ns_detached_signatures_t *sigs,
                                          const char *source, int severity,
                                          const char **msg_out)
{
    (void)target;
    (void)sigs;
    (void)source;
    (void)severity;
    *msg_out = "Signatures are not accepted yet";
    return -1;
}

/* interim: signatures are not accepted yet. */
int dirvote_add_signatures(const char *detached_signatures_body, const char *source,
                           const char **msg)
{
    (void)detached_signatures_body;
    (void)source;
    *msg = "Signatures are not accepted yet";
    return -1;
}

/* interim: signatures are not merged yet. */
int dirvote_add_signatures_to_all_pending_consensuses(const char *body, const char *source,
                                                      const char **msg_out)
{
    (void)body;
    (void)source;
    *msg_out = "Signatures are not accepted yet";
    return -1;
}
