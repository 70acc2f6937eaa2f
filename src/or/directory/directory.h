/* The directory protocol at the client and at the HTTP server side: requests, responses and the
 * roles that decide where directory information is fetched from. */
#ifndef MOX_OR_DIRECTORY_DIRECTORY_H
#define MOX_OR_DIRECTORY_DIRECTORY_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct dir_connection_t;

/* Directory-connection purposes 4 to 19 belong to the directory protocol. */
#define DIR_PURPOSE_MIN_ 4
/* A connection accepted on the DirPort. */
#define DIR_PURPOSE_SERVER 16
#define DIR_PURPOSE_MAX_ 19

/* Body compression declared by an HTTP response. */
#define HTTP_COMPRESS_NONE 0
#define HTTP_COMPRESS_GZIP 1
#define HTTP_COMPRESS_ZLIB 2
#define HTTP_COMPRESS_UNKNOWN 3

/* Parses an HTTP status line and headers. 0, or -1 when unparseable. date, compression and
 * reason may be null; *reason is an owned phrase (caller frees) or null. */
MOX_MUST_CHECK int parse_http_response(const char *headers, int *code, time_t *date,
                                       int *compression, char **reason);

/* Reactions to connection events; each 0 or -1. */
MOX_MUST_CHECK int connection_dir_process_inbuf(dir_connection_t *conn);
MOX_MUST_CHECK int connection_dir_reached_eof(dir_connection_t *conn);
MOX_MUST_CHECK int connection_dir_finished_flushing(dir_connection_t *conn);
MOX_MUST_CHECK int connection_dir_finished_connecting(dir_connection_t *conn);
/* Last step before a directory connection is removed. */
void connection_dir_about_to_close(dir_connection_t *conn);

/* Whether this process downloads directly from the authorities. */
int directory_fetches_from_authorities(const or_options_t *options);
/* The same answer: fetches directory information early. */
int directory_fetches_dir_info_early(const or_options_t *options);
/* UseBridges is set. */
int directory_fetches_dir_info_later(const or_options_t *options);
/* A bridge relay, a directory server, or a relay that refuses unknown exits. */
int directory_caches_dir_info(const or_options_t *options);
/* A directory server or a bridge relay: keeps certificates of authorities it does not know. */
int directory_caches_unknown_auth_certs(const or_options_t *options);
/* Not a cache, FetchUselessDescriptors off, and circuit building dormant. */
int directory_too_idle_to_fetch_descriptors(const or_options_t *options, time_t now);

/* ---- Download bookkeeping ---- */

/* Unless the download is impossible: both counts to 0, the next attempt at the first interval
 * of its schedule. */
void download_status_reset(download_status_t *dls);
/* Counts a failure (HTTP status status_code, 0 for none) and moves the next attempt; returns
 * it. item names the document in logs and may be null. */
time_t download_status_increment_failure(download_status_t *dls, int status_code, const char *item,
                                         int server, time_t now);
/* Whether the status allows an attempt now within max_failures. */
int download_status_is_ready(const download_status_t *dls, time_t now, int max_failures);

#endif
