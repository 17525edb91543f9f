#pragma once

#include "log_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace log_test {

// For programs whose process-wide manager must take the ring route: the switch is off from
// before the first test until after the last, and the user's setting comes back then.
class CRingRouteEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_switch = std::make_unique<CLogViewSwitch>();
        m_switch->Remove();
    }
    void TearDown() override { m_switch.reset(); }

private:
    std::unique_ptr<CLogViewSwitch> m_switch;
};

}  // namespace log_test
