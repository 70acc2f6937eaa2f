/* The connection record of a directory connection, and its checked downcasts. */
#ifndef MOX_OR_DIRECTORY_DIR_CONNECTION_ST_H
#define MOX_OR_DIRECTORY_DIR_CONNECTION_ST_H

#include <cstddef>
#include <cstdint>

#include "common/smartlist.h"
#include "common/util.h"
#include "or/mainloop/connection_st.h"
#include "or/or.h"

struct cached_dir_t;
struct mox_zlib_state_t;

/* States of a directory connection (purposes: directory.h). */
#define DIR_CONN_STATE_MIN_ 1
#define DIR_CONN_STATE_CONNECTING 1
#define DIR_CONN_STATE_CLIENT_SENDING 2
#define DIR_CONN_STATE_CLIENT_READING 3
#define DIR_CONN_STATE_CLIENT_FINISHED 4
#define DIR_CONN_STATE_SERVER_COMMAND_WAIT 5
#define DIR_CONN_STATE_SERVER_WRITING 6
#define DIR_CONN_STATE_MAX_ 6

/* An HTTP directory connection, client or server side (type DIR). */
struct dir_connection_t : connection_t {
    char *requested_resource; /* owned */
    unsigned int dirconn_direct : 1;
    unsigned int dir_spool_src : 3;
    /* The response handler already counted this fetch as failed: closing must not count it
     * again. */
    unsigned int download_failure_counted : 1;
    /* The server has judged the request's header block (a POST's announced length against what
     * its path takes), so later reads need not read it again. */
    unsigned int request_head_checked : 1;
    uint8_t router_purpose;
    smartlist_t *fingerprint_stack; /* owned list of owned strings */
    cached_dir_t *cached_dir;       /* one reference held */
    size_t cached_dir_offset;
    mox_zlib_state_t *zlib_state; /* owned */
    rend_data_t *rend_data;       /* owned */
    char identity_digest[DIGEST_LEN];
    uint64_t dirreq_id;
};

/* Checked downcast: a record of another kind is fatal. */
inline dir_connection_t *TO_DIR_CONN(connection_t *c)
{
    mox_assert(c->magic == DIR_CONNECTION_MAGIC);
    return static_cast<dir_connection_t *>(c);
}
inline const dir_connection_t *CONST_TO_DIR_CONN(const connection_t *c)
{
    return TO_DIR_CONN(const_cast<connection_t *>(c));
}

#endif
