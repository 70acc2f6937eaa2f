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
/* Encodes and uploads service's descriptor. 0 when it was encoded (and posted when publishing);
 * -1 after an encoding failure, with the next try scheduled REND_UPLOAD_RETRY_SECONDS later;
 * or the new next upload time when there is no usable consensus. */
time_t upload_service_descriptor(rend_service_t *service);
/* Uploads the encoded descriptors (rend_encoded_v2_service_descriptor_t) to their responsible
 * directories, or to hs_dirs (routerstatus_t) when given. */
void directory_post_to_hs_dir(rend_service_descriptor_t *renddesc, smartlist_t *descs,
                              smartlist_t *hs_dirs, const char *service_id, int seconds_valid);


/* The first upload waits this long (plus a random part), and so does a dirty descriptor. */
constexpr time_t REND_UPLOAD_DELAY_SECONDS = 30;
constexpr time_t REND_TESTING_UPLOAD_DELAY_SECONDS = 5;
/* Without a consensus, or after a failed encoding, the next try is this much later. */
constexpr time_t REND_UPLOAD_RETRY_SECONDS = 60;
/* Within this many seconds of a time-period change the next period's descriptors go out too. */
constexpr int REND_DESC_OVERLAP_SECONDS = 3600;

/* The steps for one service at a given time, for callers that already hold it. */
/* The per-second check of service at now. */
void rend_consider_service_upload_of(rend_service_t *service, time_t now);
/* Replaces service's descriptor by one of its established points at now. */
void rend_service_update_descriptor(rend_service_t *service, time_t now);
/* upload_service_descriptor at now. */
time_t rend_service_upload_descriptor_at(rend_service_t *service, time_t now);
/* 1 while a republication check is pending, else 0. */
int rend_republication_pending(void);

#endif
