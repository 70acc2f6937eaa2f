/* Reading and writing connections: the read and write handlers, the per-type dispatch of
 * their events, the one way of queueing output and the operations on the input buffer. */
#ifndef MOX_OR_MAINLOOP_CONNECTION_RW_H
#define MOX_OR_MAINLOOP_CONNECTION_RW_H

#include <cstddef>

#include "common/util.h"
#include "or/directory/dir_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/or.h"

/* ---- Events, output and per-type dispatch ---- */

/* The read handler of a readable connection. 0, or -1 when it must be closed. */
MOX_MUST_CHECK int connection_handle_read(connection_t *conn);
/* The write handler of a writable connection; force ignores the token buckets. 0, or -1 when
 * it must be closed. */
MOX_MUST_CHECK int connection_handle_write(connection_t *conn, int force);
/* Writes as much as possible now. 0 or -1, as connection_handle_write. */
MOX_MUST_CHECK int connection_flush(connection_t *conn);
/* Queues len bytes of string (copied) on conn's output; zlib 1 compresses a piece of a DIR
 * connection's answer, -1 its final piece, 0 neither. Failures close what they must. */
void connection_write_to_buf_impl_(const char *string, size_t len, connection_t *conn, int zlib);
inline void connection_write_to_buf(const char *string, size_t len, connection_t *conn)
{
    connection_write_to_buf_impl_(string, len, conn, 0);
}
inline void connection_write_to_buf_zlib(const char *string, size_t len, dir_connection_t *conn,
                                         int done)
{
    connection_write_to_buf_impl_(string, len, TO_CONN(conn), done ? -1 : 1);
}
/* Appends the len bytes at data, held in block, to the outbuf as connection_write_to_buf does,
 * letting an empty outbuf take the block itself (buf_append_or_adopt, whose arguments these are).
 * When *adopted comes back false the block stays the caller's. */
void connection_write_block_to_buf(connection_t *conn, void *block, size_t alloc, char *data,
                                   size_t len, buf_block_release_fn_t release, bool *adopted);
/* The type's processing of new input. 0, or -1 when the connection must be closed. */
MOX_MUST_CHECK int connection_process_inbuf(connection_t *conn, int package_partial);
/* The type's reaction to part of the output having left. 0 or -1. */
MOX_MUST_CHECK int connection_flushed_some(connection_t *conn);
/* Stops write interest and runs the type's reaction to an empty output. 0 or -1. */
MOX_MUST_CHECK int connection_finished_flushing(connection_t *conn);
/* The type's reaction to the end of input. 0, or -1 when it must be closed. */
MOX_MUST_CHECK int connection_reached_eof(connection_t *conn);
/* Whether some output should be flushed. */
int connection_wants_to_flush(const connection_t *conn);
/* Whether more than ten cell payloads (5090 bytes) wait to be flushed. */
int connection_outbuf_too_full(const connection_t *conn);

/* ---- The input buffer ---- */

/* The buffer operations on conn->inbuf; results as fetch_from_buf (the length left),
 * fetch_from_buf_line and fetch_from_buf_http. */
int connection_fetch_from_buf(char *string, size_t len, connection_t *conn);
MOX_MUST_CHECK int connection_fetch_from_buf_line(connection_t *conn, char *data, size_t *data_len);
MOX_MUST_CHECK int connection_fetch_from_buf_http(connection_t *conn, char **headers_out,
                                                  size_t max_headerlen, char **body_out,
                                                  size_t *body_used, size_t max_bodylen,
                                                  int force_complete);

#ifdef CONNECTION_RW_PRIVATE
/* Replace the per-type input processing and end-of-file reaction (null restores the type's own),
 * so that the loop's handling of any connection can be watched. */
typedef int (*connection_process_inbuf_fn_t)(connection_t *conn, int package_partial);
typedef int (*connection_reached_eof_fn_t)(connection_t *conn);
void connection_set_inbuf_handlers_for_testing(connection_process_inbuf_fn_t process_fn,
                                               connection_reached_eof_fn_t eof_fn);
#endif

#endif
