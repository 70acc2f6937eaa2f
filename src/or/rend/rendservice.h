/* Onion services run by this process: configuration, keys and descriptor uploads. */
#ifndef MOX_OR_REND_RENDSERVICE_H
#define MOX_OR_REND_RENDSERVICE_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

/* Parses the onion-service lines; installs the services unless validate_only. 0 or -1. */
MOX_MUST_CHECK int rend_config_services(const or_options_t *options, int validate_only);
/* Loads or makes each service's key and writes its host-name file. 0 or -1. */
MOX_MUST_CHECK int rend_service_load_all_keys(void);
/* Uploads descriptors when due. */
void rend_consider_services_upload(time_t now);
/* Republishes descriptors after a change of the directory set. */
void rend_consider_descriptor_republication(void);
/* Logs the introduction points' state at severity. */
void rend_service_dump_stats(int severity);
/* Adds every onion-service file name (owned copies) to the two sandbox lists. */
void rend_services_add_filenames_to_lists(smartlist_t *open_lst, smartlist_t *stat_lst);
void rend_service_free_all(void);

#endif
