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

void dirvote_free_all(void) {}
