#pragma once

// What the live state's tests share: a gate that publishes into a block of the test's own,
// and the checks of a tool's output text.

#include "HostByNameCall.h"
#include "support/GateFakes.h"
#include "support/StaleFakes.h"
#include "live_state/LiveState.h"
#include "dns/shared_streak/SharedStreak.h"
#include "live_state/LiveStateLayout.h"
#include "live_stat/stat_format.h"
#include "live_stat/stat_options.h"
#include "live_stat/state_reader.h"
#include "support/RowName.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"
#include "utils/HoldPoint.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace test_live_state {

// A text holds a part, or not; the text is shown when it fails.
inline testing::AssertionResult Has(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no \"" << part << "\" in:\n" << text;
}

inline testing::AssertionResult Lacks(const std::string& text, const std::string& part) {
    if (text.find(part) == std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "\"" << part << "\" in:\n" << text;
}

// A gate that publishes into a block of the test's own, the block's identity filled in as
// the section's maker fills it.
struct CLiveRig {
    explicit CLiveRig(utils::CSettingsSource* settings = nullptr)
        : block(std::make_unique<live_state::CStateSection>()),
          clock(test_support::CFakeClock::NEAR_WRAP),
          resolver(clock),
          gate(clock, settings, &live) {
        std::memset(block.get(), 0, sizeof(live_state::CStateSection));
        live_state::CIdentity& identity = block->identity;
        identity.formatVersion = live_state::FORMAT_VERSION;
        identity.sectionSize = sizeof(live_state::CStateSection);
        identity.width = sizeof(void*) * 8;
        identity.processId = ::GetCurrentProcessId();
        identity.slotCount = live_state::SLOT_COUNT;
        std::wcscpy(identity.imageName, L"C:\\hosts\\rig.exe");
        live.PublishInto(block.get());
    }

    hostent* Lookup() {
        return GateGetHostByName(gate, resolver.Real(), test_dns::CGateRig::HOST_NAME);
    }

    live_stat::process_state Read() {
        return live_stat::read_section(block.get(), sizeof(live_state::CStateSection),
                                       ::GetCurrentProcessId(), clock.Now64());
    }

    std::unique_ptr<live_state::CStateSection> block;
    test_dns::CScriptedClock clock;
    test_dns::CFakeResolver resolver;
    CLiveState live;
    CDnsCenter gate;
};

}  // namespace test_live_state
