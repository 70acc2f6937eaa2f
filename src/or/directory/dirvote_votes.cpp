#include "or/directory/dirvote_votes.h"

#include "common/files.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/directory/dirvote.h"

int consensus_method_is_supported(int method)
{
    return method >= MIN_SUPPORTED_CONSENSUS_METHOD && method <= MAX_SUPPORTED_CONSENSUS_METHOD &&
           method != 21;
}

char *make_consensus_method_list(int low, int high, const char *separator)
{
    smartlist_t *lst = smartlist_new();
    for (int i = low; i <= high; ++i) {
        if (consensus_method_is_supported(i))
            smartlist_add_asprintf(lst, "%d", i);
    }
    char *list = smartlist_join_strings(lst, separator, 0, nullptr);
    SMARTLIST_FOREACH(lst, char *, c, mox_free(c));
    smartlist_free(lst);
    return list;
}

/* interim: votes are not written yet. */
char *format_networkstatus_vote(crypto_pk_t *private_signing_key, networkstatus_t *v3_ns)
{
    (void)private_signing_key;
    (void)v3_ns;
    return nullptr;
}

/* interim: votes are not stored yet. */
pending_vote_t *dirvote_add_vote(const char *vote_body, const char **msg_out, int *status_out)
{
    (void)vote_body;
    *msg_out = "Votes are not accepted yet";
    *status_out = 400;
    return nullptr;
}

/* interim: no vote is stored. */
const cached_dir_t *dirvote_get_vote(const char *fp, int flags)
{
    (void)fp;
    (void)flags;
    return nullptr;
}

/* interim: not listed yet. */
char *list_v3_auth_ids(void)
{
    return mox_strdup("");
}

/* interim: no copy yet. */
authority_cert_t *authority_cert_dup(const authority_cert_t *cert)
{
    (void)cert;
    return nullptr;
}
