/* The directory server side: cached documents, spooling answers, the authority's approved-relays
 * file and its reachability tests. */
#ifndef MOX_OR_DIRECTORY_DIRSERV_H
#define MOX_OR_DIRECTORY_DIRSERV_H

#include <ctime>

#include "common/util.h"

struct cached_dir_t;
struct dir_connection_t;

/* Releases one reference to a cached document; null is a no-op. */
void cached_dir_decref(cached_dir_t *d);
/* Adds more of the document being spooled to a server connection's output. 0 or -1. */
MOX_MUST_CHECK int connection_dirserv_flushed_some(dir_connection_t *conn);
/* Reloads the approved-relays file. 0, or negative on failure (the old list stays). */
MOX_MUST_CHECK int dirserv_load_fingerprint_file(void);
/* Reads the guard-fraction file; the second argument must be null. 0, or negative. */
MOX_MUST_CHECK int dirserv_read_guardfraction_file(const char *fname, void *vote_routerstatuses);
/* Reads the measured-bandwidth file to check it; the second argument must be null. 0, or
 * negative. */
MOX_MUST_CHECK int dirserv_read_measured_bandwidths(const char *from_file, void *routerstatuses);
/* The authority's round of reachability tests. */
void dirserv_test_reachability(time_t now);
void dirserv_free_all(void);

#endif
