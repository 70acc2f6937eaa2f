#include "or/directory/dirvote.h"

#include <cstring>

#include "common/maps.h"
#include "common/smartlist.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_detached_signatures_st.h"

/* interim: the authority does not vote yet. */
void dirvote_act(const or_options_t *options, time_t now)
{
    (void)options;
    (void)now;
}

/* interim: the authority does not vote yet. */
void dirvote_recalculate_timing(const or_options_t *options, time_t now)
{
    (void)options;
    (void)now;
}

int validate_recommended_package_line(const char *line)
{
    const char *cp = line;
    for (int part = 0; part < 4; ++part) {
        const char *end = strchr(cp, ' ');
        size_t len = end ? (size_t)(end - cp) : strlen(cp);
        if (len == 0)
            return 0;
        if (part < 3) {
            if (!end)
                return 0;
            cp = end + 1;
        } else if (end) {
            return 0;
        }
    }
    return 1;
}

void dirvote_free_all(void) {}

/* A signature list of a detached-signatures record, with its signatures. */
static void free_signature_list(void *p)
{
    auto *sigs = static_cast<smartlist_t *>(p);
    SMARTLIST_FOREACH(sigs, document_signature_t *, sig, document_signature_free(sig));
    smartlist_free(sigs);
}

void ns_detached_signatures_free_(ns_detached_signatures_t *s)
{
    if (!s)
        return;
    if (s->signatures)
        strmap_free_(s->signatures, free_signature_list);
    if (s->digests)
        strmap_free_(s->digests, mox_free_);
    mox_free(s);
}
