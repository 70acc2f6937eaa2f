/* Serving documents by spooling: the consensus blobs the server hands out, and the refill of a
 * server connection's output as it drains, so that an answer of any size holds only about one
 * buffer's worth of memory per connection. */
#ifndef MOX_OR_DIRECTORY_DIRSERV_SPOOL_H
#define MOX_OR_DIRECTORY_DIRSERV_SPOOL_H

#include <cstddef>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct cached_dir_t;
struct common_digests_t;
struct dir_connection_t;
struct signed_descriptor_t;
struct smartlist_t;

/* Where a server connection's answer comes from (dir_spool_src). */
enum dir_spool_source_t {
    DIR_SPOOL_NONE = 0,
    DIR_SPOOL_SERVER_BY_DIGEST = 1,
    DIR_SPOOL_SERVER_BY_FP = 2,
    DIR_SPOOL_EXTRA_BY_DIGEST = 3,
    DIR_SPOOL_EXTRA_BY_FP = 4,
    DIR_SPOOL_CACHED_DIR = 5,
    DIR_SPOOL_NETWORKSTATUS = 6,
    DIR_SPOOL_MICRODESC = 7,
};

/* The output counts as full above this many queued bytes. */
constexpr size_t DIRSERV_BUFFER_MIN = 16384;
/* A piece of a blob is at least this long, however much is queued. */
constexpr size_t DIRSERV_PIECE_MIN = 8192;
/* A descriptor published longer ago than this is not served by identity. */
constexpr time_t ROUTER_MAX_AGE_TO_PUBLISH = 86400;

/* ---- Blobs and the consensus cache ---- */

/* A blob that takes ownership of s, with its compressed copy; one reference, caller releases
 * with cached_dir_decref. */
cached_dir_t *new_cached_dir(char *s, time_t published);
/* Releases one reference to a cached document; null is a no-op. */
void cached_dir_decref(cached_dir_t *d);
/* Keeps a copy of a consensus text for serving under its flavor name, replacing the one before
 * (which lives on while connections still send it). */
void dirserv_set_cached_consensus_networkstatus(const char *networkstatus, const char *flavor_name,
                                               const common_digests_t *digests, time_t published);
/* The blob served for a flavor, or null. Borrowed; valid until the next consensus of it. */
cached_dir_t *dirserv_get_consensus(const char *flavor_name);
/* The consensus blob a spool key names (20 zero bytes: "ns"; otherwise a NUL-terminated flavor
 * name within the first 20 bytes), or null. Borrowed, as above. */
cached_dir_t *lookup_cached_dir_by_fp(const char *key);

/* ---- Spooling ---- */

/* Adds more of the answer to a server-writing connection's output. 0, or -1. */
MOX_MUST_CHECK int connection_dirserv_flushed_some(dir_connection_t *conn);
/* Writes the next piece of the connection's current blob. 0. */
MOX_MUST_CHECK int connection_dirserv_add_dir_bytes_to_outbuf(dir_connection_t *conn);
/* Ends any compression stream with a final empty write and stops spooling. 0. */
int connection_dirserv_finish_spooling(dir_connection_t *conn);
/* Whether the connection arrived over an in-process stream (BEGIN_DIR), which only encrypted
 * links carry. */
int connection_dir_is_encrypted(const dir_connection_t *conn);

/* ---- Lookups and estimates ---- */

/* The descriptor (extrainfo: its extra-info document) of the relay with identity fp, our own
 * for our identity, else the router list's when published after publish_cutoff; or null.
 * Borrowed; valid until the router list changes. */
const signed_descriptor_t *get_signed_descriptor_by_fp(const char *fp, int extrainfo,
                                                       time_t publish_cutoff);
/* Turns the part of a descriptor URL after "/mox/server/" or "/mox/extra/" into keys (owned
 * 20-byte buffers appended to fps_out). 0, or -1 with a static *msg. */
MOX_MUST_CHECK int dirserv_get_routerdesc_fingerprints(smartlist_t *fps_out, const char *key,
                                                       const char **msg,
                                                       int for_unencrypted_conn,
                                                       int is_extrainfo);
/* The descriptors (borrowed signed_descriptor_t, valid until the router list changes) that the
 * control port's "dir/server/" questions name, key being the URL path ("/mox/server/all",
 * "/mox/server/authority", "/mox/server/d/..." or "/mox/server/fp/..."). 0, or -1 with a
 * static *msg: "Key not recognized", or "Servers unavailable" when none is found. */
MOX_MUST_CHECK int dirserv_get_routerdescs(smartlist_t *descs_out, const char *key,
                                           const char **msg);
/* Whether at least one key resolves as the spooling loops would resolve it. */
int dirserv_have_any_serverdesc(smartlist_t *fps, int spool_src);
int dirserv_have_any_microdesc(const smartlist_t *fps);
/* Drops the consensus keys whose blob is not newer than cutoff; whether any key had a blob. */
int dirserv_remove_old_statuses(smartlist_t *fps, time_t cutoff);
/* Expected answer sizes in bytes. */
size_t dirserv_estimate_data_size(smartlist_t *fps, int is_serverdescs, int compressed);
size_t dirserv_estimate_microdesc_size(const smartlist_t *fps, int compressed);

/* The control port's one-line relay status list: a word per descriptor of routers ("!" first
 * when its node is not running, then its verbose nickname), joined by blanks into
 * *router_status_out (caller frees). 0. */
int list_server_status_v1(smartlist_t *routers, char **router_status_out, int for_controller);

/* Frees every cached consensus blob (one release each). */
void dirserv_spool_free_all(void);

#endif
