/*
 * Signs a controller in and hands tests the raw text it is sent; SetUp ends with a discarded
 * events() call, so output from login is not mistaken for an event.
 */
#include "support/event_listener.h"

#include "or/circuit/circuitlist.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection_st.h"

void ControlEventTest::SetUp()
{
    ASSERT_NO_FATAL_FAILURE(ControlConnTest::SetUp());
    control_initialize_event_queue();
    ASSERT_NO_FATAL_FAILURE(authenticate());
    (void)events();
}

void ControlEventTest::TearDown()
{
    circuit_free_all();
    ControlConnTest::TearDown();
}

void ControlEventTest::listen(uint64_t mask)
{
    conn_->event_mask = mask;
    control_update_global_event_mask();
}

std::string ControlEventTest::events()
{
    queued_events_flush_all(0);
    connection_t *c = conn_;
    std::string out(buf_datalen(c->outbuf), '\0');
    (void)fetch_from_buf(out.data(), out.size(), c->outbuf);
    // The buffer was emptied directly, so the count of bytes awaiting a flush must drop with it.
    c->outbuf_flushlen = 0;
    return out;
}
