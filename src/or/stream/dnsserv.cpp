#include "or/stream/dnsserv.h"

#include "or/mainloop/connection_st.h"

#include "common/log.h"

/* interim: DNS requests are not answered yet; the listener's socket stays unused. */
void dnsserv_configure_listener(connection_t *conn)
{
    (void)conn;
    log_warn(LD_EXIT, "The DNS port is not supported by this build yet; requests go unanswered.");
}

/* interim: no server port is ever opened. */
void dnsserv_close_listener(connection_t *conn)
{
    (void)conn;
}
