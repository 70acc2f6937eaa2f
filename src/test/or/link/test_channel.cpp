#include "or/link/channel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "or/link/channeltls.h"

namespace
{

int close_calls = 0;
void count_close(channel_t *)
{
    ++close_calls;
}

TEST(Channel, MarkForCloseOnlyFromLiveStates)
{
    struct {
        channel_state_t from;
        channel_state_t to;
        int closes;
    } cases[] = {
        {CHANNEL_STATE_OPENING, CHANNEL_STATE_CLOSING, 1},
        {CHANNEL_STATE_OPEN, CHANNEL_STATE_CLOSING, 1},
        {CHANNEL_STATE_MAINT, CHANNEL_STATE_CLOSING, 1},
        {CHANNEL_STATE_CLOSING, CHANNEL_STATE_CLOSING, 0},
        {CHANNEL_STATE_ERROR, CHANNEL_STATE_ERROR, 0},
        {CHANNEL_STATE_CLOSED, CHANNEL_STATE_CLOSED, 0},
    };
    for (const auto &c : cases) {
        channel_t chan;
        memset(&chan, 0, sizeof(chan));
        chan.state = c.from;
        chan.close = count_close;
        close_calls = 0;
        channel_mark_for_close(&chan);
        EXPECT_EQ(c.to, chan.state) << c.from;
        EXPECT_EQ(c.closes, close_calls) << c.from;
        EXPECT_EQ(c.closes ? CHANNEL_CLOSE_REQUESTED : CHANNEL_NOT_CLOSING,
                  chan.reason_for_closing);
    }
}

TEST(Channel, CloseForErrorAndFromBelow)
{
    channel_t chan;
    memset(&chan, 0, sizeof(chan));
    chan.state = CHANNEL_STATE_OPEN;
    chan.close = count_close;
    close_calls = 0;
    channel_close_for_error(&chan);
    EXPECT_EQ(CHANNEL_STATE_CLOSING, chan.state);
    EXPECT_EQ(CHANNEL_CLOSE_FOR_ERROR, chan.reason_for_closing);
    channel_close_from_lower_layer(&chan);
    EXPECT_EQ(CHANNEL_CLOSE_FOR_ERROR, chan.reason_for_closing);
    EXPECT_EQ(0, close_calls);
    chan.state = CHANNEL_STATE_OPEN;
    channel_close_from_lower_layer(&chan);
    EXPECT_EQ(CHANNEL_CLOSE_FROM_BELOW, chan.reason_for_closing);
}

TEST(Channel, CountsAndFlags)
{
    channel_t chan;
    memset(&chan, 0, sizeof(chan));
    chan.num_n_circuits = 2;
    chan.num_p_circuits = 3;
    EXPECT_EQ(5, channel_num_circuits(&chan));
    EXPECT_FALSE(channel_is_bad_for_new_circs(&chan));
    chan.is_bad_for_new_circs = 1;
    EXPECT_TRUE(channel_is_bad_for_new_circs(&chan));
}

TEST(ChannelTls, BaseIsTheSameObject)
{
    channel_tls_t tls;
    memset(&tls, 0, sizeof(tls));
    tls.base_.magic = TLS_CHAN_MAGIC;
    channel_t *base = channel_tls_to_base(&tls);
    EXPECT_EQ(static_cast<void *>(&tls), static_cast<void *>(base));
    EXPECT_EQ(&tls, channel_tls_from_base(base));
    EXPECT_EQ(nullptr, channel_tls_to_base(nullptr));
    EXPECT_EQ(nullptr, channel_tls_from_base(nullptr));
}

} // namespace
