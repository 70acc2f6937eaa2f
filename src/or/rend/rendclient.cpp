#include "or/rend/rendclient.h"

#include "or/circuit/extend_info_st.h"
#include "or/config/or_options_st.h"
#include "or/rend/rend_data_st.h"

#include "common/log.h"

/* interim: the client keeps no onion-service state yet. */
void rend_client_purge_state(void) {}

/* interim: the client keeps no descriptors yet, so there is no introduction point to drop. */
void rend_client_report_intro_point_failure(extend_info_t *failed_intro, rend_data_t *rend_data,
                                            unsigned int failure_type)
{
    (void)failed_intro;
    (void)rend_data;
    (void)failure_type;
}
