/* Building a service's descriptor and uploading it to its responsible directories. */
#ifndef MOX_OR_REND_RENDSERVICE_UPLOAD_H
#define MOX_OR_REND_RENDSERVICE_UPLOAD_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice_st.h"

/* Uploads descriptors when due (every second). */
void rend_consider_services_upload(time_t now);
/* Republishes descriptors after a change of the directory set. */
void rend_consider_descriptor_republication(void);
/* Encodes and uploads service's descriptor: 0 (also after an encoding failure, which schedules
 * a retry), or the next upload time when there is no usable consensus. */
time_t upload_service_descriptor(rend_service_t *service);
/* Uploads the encoded descriptors (rend_encoded_v2_service_descriptor_t) to their responsible
 * directories, or to hs_dirs (routerstatus_t) when given. */
void directory_post_to_hs_dir(rend_service_descriptor_t *renddesc, smartlist_t *descs,
                              smartlist_t *hs_dirs, const char *service_id, int seconds_valid);

#endif
