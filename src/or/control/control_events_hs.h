/* Onion-service descriptor events (HS_DESC, HS_DESC_CONTENT). The raisers are declared in
 * control_events.h, which every folder may include; this header holds what tests reach. */
#ifndef MOX_OR_CONTROL_CONTROL_EVENTS_HS_H
#define MOX_OR_CONTROL_CONTROL_EVENTS_HS_H

#include "or/rend/rend_data_st.h"

/* "NO_AUTH", "BASIC_AUTH", "STEALTH_AUTH", or "UNKNOWN" for any other value. Static. */
const char *rend_auth_type_to_string(rend_auth_type_t auth_type);

/* The ends of a fetch and of an upload, which the functions of control_events.h share.
 * action is "RECEIVED"/"FAILED", or "UPLOADED"/"UPLOAD_FAILED"; reason may be null. */
void control_event_hs_descriptor_receive_end(const char *action, const char *onion_address,
                                             const rend_data_t *rend_data, const char *id_digest,
                                             const char *reason, const char *desc_id_base32);
void control_event_hs_descriptor_upload_end(const char *action, const char *onion_address,
                                            const char *id_digest, const char *reason);

#endif
