/* The client's onion-service authorizations: the HidServAuth lines, each a service id with the
 * descriptor cookie and authorization type that the service handed out. */
#ifndef MOX_OR_REND_RENDAUTH_H
#define MOX_OR_REND_RENDAUTH_H

#include "common/util.h"
#include "or/or.h"
#include "or/rend/rend_data_st.h"

/* A service id with its ".onion" suffix. */
#ifndef REND_SERVICE_ADDRESS_LEN
#define REND_SERVICE_ADDRESS_LEN (REND_SERVICE_ID_LEN_BASE32 + 1 + 5)
#endif

/* One configured authorization. */
struct rend_service_authorization_t {
    char descriptor_cookie[REND_DESC_COOKIE_LEN]; /* secret: wiped on free */
    char onion_address[REND_SERVICE_ADDRESS_LEN + 1]; /* the 16-character service id and a NUL */
    rend_auth_type_t auth_type;
};

/* Parses every HidServAuth line; installs the new table (freeing the old one) unless
 * validate_only. 0, or -1 after a warning on the first bad line (the installed table stays). */
MOX_MUST_CHECK int rend_parse_service_authorization(const or_options_t *options, int validate_only);
/* The option check's entry: nothing to check without options, otherwise
 * rend_parse_service_authorization. */
MOX_MUST_CHECK int rend_config_service_authorization(const or_options_t *options,
                                                     int validate_only);
/* The entry for a service id (not null), borrowed until the next installation; null when none
 * or when no table was ever installed. */
rend_service_authorization_t *rend_client_lookup_service_authorization(const char *onion_address);
/* Frees the installed table. */
void rend_service_authorization_free_all(void);

#endif
