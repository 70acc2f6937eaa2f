/* The directory roles that follow from the options alone: whether directory information is
 * fetched late, whether unknown authorities' certificates are kept, whether requests must be
 * tunnelled. (The roles that depend on the relay's published descriptor are in
 * nodelist/dir_cache_roles.h.) */
#ifndef MOX_OR_CONFIG_DIR_ROLES_H
#define MOX_OR_CONFIG_DIR_ROLES_H

struct or_options_t;

/* UseBridges is set. */
int directory_fetches_dir_info_later(const or_options_t *options);
/* A directory server or a bridge relay: keeps certificates of authorities it does not know. */
int directory_caches_unknown_auth_certs(const or_options_t *options);
/* Requests must be tunnelled (BEGIN_DIR): true unless this is a public relay. */
int directory_must_use_begindir(const or_options_t *options);

#endif
