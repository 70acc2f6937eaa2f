#define CIRCUITMUX_EWMA_PRIVATE
#include "or/link/circuitmux_ewma.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{

TEST(CellEwma, HalflifeSources)
{
    struct {
        double option;
        int enabled;
    } cases[] = {
        /* Unset (the default -100), zero and tiny values fall back to the consensus, which
         * gives nothing here, so EWMA goes off. */
        {-100.0, 0},
        {0.0, 0},
        {0.000001, 0},
        /* The half-life must lie above the threshold. */
        {0.00001, 0},
        {0.00002, 1},
        {30.0, 1},
    };
    for (const auto &c : cases) {
        or_options_t o;
        memset(&o, 0, sizeof(o));
        o.CircuitPriorityHalflife = c.option;
        cell_ewma_set_scale_factor(&o, nullptr);
        EXPECT_EQ(c.enabled, cell_ewma_enabled()) << c.option;
    }
}

TEST(CellEwma, ScaleFactorHalvesOverTheHalflife)
{
    or_options_t o;
    memset(&o, 0, sizeof(o));
    o.CircuitPriorityHalflife = 30.0;
    cell_ewma_set_scale_factor(&o, nullptr);
    ASSERT_TRUE(cell_ewma_enabled());
    /* Three ticks of ten seconds make one half-life. */
    EXPECT_NEAR(0.5, std::pow(cell_ewma_get_scale_factor(), 3), 1e-9);
    o.CircuitPriorityHalflife = 10.0;
    cell_ewma_set_scale_factor(&o, nullptr);
    EXPECT_NEAR(0.5, cell_ewma_get_scale_factor(), 1e-9);
}

} // namespace
