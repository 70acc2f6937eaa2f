/* An authenticated controller that listens for chosen events, and what reached it. */
#ifndef MOX_TEST_SUPPORT_EVENT_LISTENER_H
#define MOX_TEST_SUPPORT_EVENT_LISTENER_H

#include <cstdint>
#include <string>

#include "support/control_conn.h"

class ControlEventTest : public ControlConnTest
{
  protected:
    void SetUp() override;
    void TearDown() override;
    /* The current connection listens for the events whose codes are bits of mask. */
    void listen(uint64_t mask);
    /* Delivers the queued events and takes what reached the controller's output. */
    std::string events();
};

constexpr uint64_t event_bit(int code)
{
    return (uint64_t)1 << code;
}

#endif
