#include "or/history/predict_ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/history/rephist.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

constexpr time_t T0 = 1577836800;

class PredictPortsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        or_options_t *o = get_options_mutable();
        o->PredictedPortsRelevanceTime = 3600;
        o->ORPort_set = 0;
        update_approx_time(T0);
        rep_hist_init();
    }
    void TearDown() override
    {
        rep_hist_free_all();
        update_approx_time(0);
    }
    /* The predicted ports at now, sorted. */
    static std::vector<int> ports(time_t now)
    {
        smartlist_t *sl = rep_hist_get_predicted_ports(now);
        std::vector<int> out;
        SMARTLIST_FOREACH(sl, uint16_t *, p, {
            out.push_back(*p);
            mox_free(p);
        });
        smartlist_free(sl);
        std::sort(out.begin(), out.end());
        return out;
    }
};

/* Port 80 is predicted at start and expires an hour later, with a debug line. */
TEST_F(PredictPortsTest, StartUpPortExpires)
{
    EXPECT_EQ(std::vector<int>{80}, ports(T0));
    EXPECT_EQ(std::vector<int>{80}, ports(T0 + 3600));
    EXPECT_TRUE(any_predicted_circuits(T0 + 3601));
    log_capture logs;
    EXPECT_EQ(std::vector<int>{}, ports(T0 + 3601));
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_CIRC, "Expiring predicted port 80"));
    EXPECT_FALSE(any_predicted_circuits(T0 + 3601));
}

/* Uses renew an entry rather than adding one; port 0 is never predicted; a resolve is port 80;
 * removal drops exactly the listed ports. */
TEST_F(PredictPortsTest, UsesAndRemoval)
{
    rep_hist_note_used_port(T0 + 10, 443);
    rep_hist_note_used_port(T0 + 3000, 443);
    rep_hist_note_used_port(T0 + 3000, 0);
    rep_hist_note_used_port(T0 + 3000, 22);
    EXPECT_EQ((std::vector<int>{22, 80, 443}), ports(T0 + 3000));
    EXPECT_EQ((std::vector<int>{22, 443}), ports(T0 + 4000));
    rep_hist_note_used_resolve(T0 + 4000);
    EXPECT_EQ((std::vector<int>{22, 80, 443}), ports(T0 + 4000));

    smartlist_t *rm = smartlist_new();
    static uint16_t p22 = 22, p8080 = 8080;
    smartlist_add(rm, &p22);
    smartlist_add(rm, &p8080);
    rep_hist_remove_predicted_ports(rm);
    smartlist_free(rm);
    EXPECT_EQ((std::vector<int>{80, 443}), ports(T0 + 4000));
}

/* Internal circuits: predicted for the first hour after the first question, then only after a
 * use; uptime only when a use asked for it. Out-values are never cleared. */
TEST_F(PredictPortsTest, InternalCircuits)
{
    int up = 0, cap = 0;
    EXPECT_EQ(1, rep_hist_get_predicted_internal(T0 + 100, &up, &cap));
    EXPECT_EQ(1, up);
    EXPECT_EQ(1, cap);
    up = cap = 0;
    EXPECT_EQ(0, rep_hist_get_predicted_internal(T0 + 3701, &up, &cap));
    EXPECT_EQ(0, cap);

    rep_hist_note_used_internal(T0 + 5000, 0, 1);
    EXPECT_EQ(1, rep_hist_get_predicted_internal(T0 + 5000, &up, &cap));
    EXPECT_EQ(0, up);
    EXPECT_EQ(1, cap);
    rep_hist_note_used_internal(T0 + 6000, 1, 0);
    EXPECT_EQ(1, rep_hist_get_predicted_internal(T0 + 6000, &up, &cap));
    EXPECT_EQ(1, up);
}

/* A client with nothing predicted is dormant; a relay whose ORPort is unconfirmed never is. */
TEST_F(PredictPortsTest, Dormancy)
{
    EXPECT_FALSE(rep_hist_circbuilding_dormant(T0));
    (void)ports(T0 + 7200);
    EXPECT_TRUE(rep_hist_circbuilding_dormant(T0 + 7200));
    get_options_mutable()->ORPort_set = 1;
    EXPECT_FALSE(rep_hist_circbuilding_dormant(T0 + 7200));
    get_options_mutable()->ORPort_set = 0;
}

} // namespace
