#include "or/connection_edge.h"

#include "common/log.h"

/* interim: streams are not supported yet, so every stream with input is closed. */
int connection_edge_process_inbuf(edge_connection_t *conn, int package_partial)
{
    (void)conn;
    (void)package_partial;
    log_info(LD_APP, "Streams are not supported by this build yet; closing.");
    return -1;
}

/* interim: no stream is ever attached to a circuit, so there is nothing to send. */
int connection_edge_end(edge_connection_t *conn, uint8_t reason)
{
    (void)conn;
    (void)reason;
    return 0;
}

/* interim: as connection_edge_end. */
int connection_edge_end_errno(edge_connection_t *conn)
{
    return connection_edge_end(conn, END_STREAM_REASON_MISC);
}

/* interim: closes the stream. */
int connection_edge_reached_eof(edge_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: nothing waits for an empty output buffer. */
int connection_edge_finished_flushing(edge_connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: exit connects are never made, so one that completes is closed. */
int connection_edge_finished_connecting(edge_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: nothing is packaged after a partial flush. */
int connection_edge_flushed_some(edge_connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: exit streams hold no circuit or resolver state yet. */
void connection_exit_about_to_close(edge_connection_t *conn)
{
    (void)conn;
}

/* interim: client streams hold no circuit state yet. */
void connection_ap_about_to_close(entry_connection_t *conn)
{
    (void)conn;
}

/* interim: no stream ever waits for a circuit. */
void connection_ap_attach_pending(int retry)
{
    (void)retry;
}

/* interim: no stream ever waits for a circuit. */
void connection_ap_expire_beginning(void) {}

/* interim: transparent streams are not supported yet. */
int connection_ap_process_transparent(entry_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: no stream ever waits for a circuit, so none is on the pending list. */
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *conn, const char *where)
{
    (void)conn;
    (void)where;
}

/* interim: no unattached stream outlives its first read, so there is nothing to close. */
void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason, int line,
                                    const char *file)
{
    (void)conn;
    (void)endreason;
    (void)line;
    (void)file;
}

void connection_edge_free_all(void) {}
