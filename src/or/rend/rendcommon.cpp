#include "or/rend/rendcommon.h"

#include <strings.h>

#include "common/smartlist.h"

int rend_cmp_service_ids(const char *one, const char *two)
{
    return strcasecmp(one, two);
}

void rend_data_free_(rend_data_t *data)
{
    if (!data)
        return;
    if (data->hsdirs_fp) {
        SMARTLIST_FOREACH(data->hsdirs_fp, char *, s, mox_free_(s));
        smartlist_free(data->hsdirs_fp);
    }
    mox_free_(data);
}
