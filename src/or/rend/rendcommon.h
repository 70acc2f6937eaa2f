/* Records and helpers shared by the client and service sides of onion services. */
#ifndef MOX_OR_REND_RENDCOMMON_H
#define MOX_OR_REND_RENDCOMMON_H

#include "or/or.h"

/* Compares two onion-service identifiers without regard to case; 0 when equal. */
int rend_cmp_service_ids(const char *one, const char *two);
/* Frees the record and its hsdirs_fp strings; null is a no-op. */
void rend_data_free_(rend_data_t *data);
#define rend_data_free(d)                                                                          \
    do {                                                                                           \
        rend_data_free_(d);                                                                        \
        (d) = nullptr;                                                                             \
    } while (0)

#endif
