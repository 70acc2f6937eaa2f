/* Each connection type's handlers: the owner's functions behind the record's checked downcast. */
#include "or/app/app_connections.h"

#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv.h"
#include "or/link/connection_or.h"
#include "or/link/ext_orport.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_handlers.h"
#include "or/or.h"
#include "or/stream/connection_edge.h"

/* ---- Links (OR connections) and the Extended ORPort ---- */

static int or_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    return connection_or_process_inbuf(TO_OR_CONN(conn));
}

static int or_flushed_some(connection_t *conn)
{
    return connection_or_flushed_some(TO_OR_CONN(conn));
}

static int or_finished_flushing(connection_t *conn)
{
    return connection_or_finished_flushing(TO_OR_CONN(conn));
}

/* Links and Extended ORPort connections end the same way. */
static int or_reached_eof(connection_t *conn)
{
    return connection_or_reached_eof(TO_OR_CONN(conn));
}

static int or_finished_connecting(connection_t *conn)
{
    return connection_or_finished_connecting(TO_OR_CONN(conn));
}

static void or_about_to_close(connection_t *conn)
{
    (void)connection_or_about_to_close(TO_OR_CONN(conn));
}

static int ext_or_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    return connection_ext_or_process_inbuf(TO_OR_CONN(conn));
}

static int ext_or_finished_flushing(connection_t *conn)
{
    return connection_ext_or_finished_flushing(TO_OR_CONN(conn));
}

/* ---- Streams ---- */

static int edge_process_inbuf(connection_t *conn, int package_partial)
{
    return connection_edge_process_inbuf(TO_EDGE_CONN(conn), package_partial);
}

static int edge_flushed_some(connection_t *conn)
{
    return connection_edge_flushed_some(TO_EDGE_CONN(conn));
}

static int edge_finished_flushing(connection_t *conn)
{
    return connection_edge_finished_flushing(TO_EDGE_CONN(conn));
}

static int edge_reached_eof(connection_t *conn)
{
    return connection_edge_reached_eof(TO_EDGE_CONN(conn));
}

static int exit_finished_connecting(connection_t *conn)
{
    return connection_edge_finished_connecting(TO_EDGE_CONN(conn));
}

static void exit_about_to_close(connection_t *conn)
{
    connection_exit_about_to_close(TO_EDGE_CONN(conn));
}

static void ap_about_to_close(connection_t *conn)
{
    connection_ap_about_to_close(TO_ENTRY_CONN(conn));
}

/* ---- Directory connections ---- */

static int dir_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    return connection_dir_process_inbuf(TO_DIR_CONN(conn));
}

/* Only an answer being written has more to send as the output drains. */
static int dir_flushed_some(connection_t *conn)
{
    if (conn->state != DIR_CONN_STATE_SERVER_WRITING)
        return 0;
    return connection_dirserv_flushed_some(TO_DIR_CONN(conn));
}

static int dir_finished_flushing(connection_t *conn)
{
    return connection_dir_finished_flushing(TO_DIR_CONN(conn));
}

static int dir_reached_eof(connection_t *conn)
{
    return connection_dir_reached_eof(TO_DIR_CONN(conn));
}

static int dir_finished_connecting(connection_t *conn)
{
    return connection_dir_finished_connecting(TO_DIR_CONN(conn));
}

static void dir_about_to_close(connection_t *conn)
{
    connection_dir_about_to_close(TO_DIR_CONN(conn));
}

/* ---- Controllers ---- */

static int control_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    return connection_control_process_inbuf(TO_CONTROL_CONN(conn));
}

static int control_finished_flushing(connection_t *conn)
{
    return connection_control_finished_flushing(TO_CONTROL_CONN(conn));
}

static int control_reached_eof(connection_t *conn)
{
    return connection_control_reached_eof(TO_CONTROL_CONN(conn));
}

/* ---- The table ---- */

void app_connections_install(void)
{
    /* process_inbuf, flushed_some, finished_flushing, reached_eof, finished_connecting,
     * about_to_close */
    static const connection_handlers_t or_handlers = {
        or_process_inbuf, or_flushed_some,        or_finished_flushing,
        or_reached_eof,   or_finished_connecting, or_about_to_close};
    static const connection_handlers_t ext_or_handlers = {
        ext_or_process_inbuf, nullptr, ext_or_finished_flushing, or_reached_eof, nullptr,
        or_about_to_close};
    static const connection_handlers_t exit_handlers = {
        edge_process_inbuf, edge_flushed_some,        edge_finished_flushing,
        edge_reached_eof,   exit_finished_connecting, exit_about_to_close};
    static const connection_handlers_t ap_handlers = {
        edge_process_inbuf, edge_flushed_some, edge_finished_flushing,
        edge_reached_eof,   nullptr,           ap_about_to_close};
    static const connection_handlers_t dir_handlers = {
        dir_process_inbuf, dir_flushed_some,        dir_finished_flushing,
        dir_reached_eof,   dir_finished_connecting, dir_about_to_close};
    static const connection_handlers_t control_handlers = {
        control_process_inbuf, nullptr, control_finished_flushing, control_reached_eof, nullptr,
        nullptr};
    connection_handlers_set(CONN_TYPE_OR, &or_handlers);
    connection_handlers_set(CONN_TYPE_EXT_OR, &ext_or_handlers);
    connection_handlers_set(CONN_TYPE_EXIT, &exit_handlers);
    connection_handlers_set(CONN_TYPE_AP, &ap_handlers);
    connection_handlers_set(CONN_TYPE_DIR, &dir_handlers);
    connection_handlers_set(CONN_TYPE_CONTROL, &control_handlers);
}
