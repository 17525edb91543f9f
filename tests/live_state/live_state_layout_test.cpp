// The live state's section: its layout, the same on both widths, and its counts' carry.

#include "live_state_rig.h"

namespace {

using live_state::CStateSection;
using test_dns::CCallPlan;
using test_dns::CGateRig;
using test_dns::Held;
using test_dns::SlowNotFound;
using test_dns::Success;
using test_live_state::CLiveRig;
using test_live_state::Has;
using test_live_state::Lacks;
using test_support::CThread;

// The numbers a reader of the other width relies on: the same in both builds of this test.
struct LayoutRow {
    const char* name;
    std::size_t actual;
    std::size_t expected;
};

void PrintTo(const LayoutRow& row, std::ostream* out) {
    *out << row.name;
}

const LayoutRow kLayoutRows[] = {
    {"FormatVersion", offsetof(live_state::CIdentity, formatVersion), 0},
    {"SectionSize", offsetof(live_state::CIdentity, sectionSize), 4},
    {"Width", offsetof(live_state::CIdentity, width), 8},
    {"ProcessId", offsetof(live_state::CIdentity, processId), 12},
    {"CreationTime", offsetof(live_state::CIdentity, creationTime), 16},
    {"DllVersion", offsetof(live_state::CIdentity, dllVersion), 24},
    {"SlotCount", offsetof(live_state::CIdentity, slotCount), 32},
    {"GateAll", offsetof(live_state::CIdentity, gateAllLookups), 36},
    {"ServeStale", offsetof(live_state::CIdentity, serveStaleSeconds), 40},
    {"SettingOrigins", offsetof(live_state::CIdentity, settingOrigins), 44},
    {"ImageName", offsetof(live_state::CIdentity, imageName), 48},
    {"StateBlock", offsetof(CStateSection, state), 576},
    {"StateVersion", offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, version),
     576},
    {"StateFlags", offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, flags), 580},
    {"StateState", offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, state), 584},
    {"StateSince", offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, sinceTick),
     592},
    {"StateWindowEnd",
     offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, windowEndTick), 600},
    {"StateLastFail",
     offsetof(CStateSection, state) + offsetof(live_state::CStateBlock, lastSlowFailTick), 608},
    {"Totals", offsetof(CStateSection, totals), 640},
    {"TotalsHealed", offsetof(CStateSection, totals) + offsetof(live_state::CCounterSlot, healed),
     640 + 560},
    {"TotalsStarted", offsetof(CStateSection, totals) + offsetof(live_state::CCounterSlot, started),
     640 + 568},
    {"Slots", offsetof(CStateSection, slots), 1216},
    {"SlotSize", sizeof(live_state::CCounterSlot), 576},
    {"Extension", offsetof(CStateSection, extension), 1216 + 128 * 576},
    {"ExtensionGateReverse",
     offsetof(CStateSection, extension) + offsetof(live_state::CStateExtension, gateReverseLookups),
     74944},
    {"ExtensionShareStreak",
     offsetof(CStateSection, extension) + offsetof(live_state::CStateExtension, shareStreak),
     74948},
    {"ExtensionOrigins",
     offsetof(CStateSection, extension) + offsetof(live_state::CStateExtension, settingOrigins),
     74952},
    {"ReverseState",
     offsetof(CStateSection, extension) + offsetof(live_state::CStateExtension, reverseState),
     75008},
    {"ReverseStateWindowEnd",
     offsetof(CStateSection, extension) + offsetof(live_state::CStateExtension, reverseState) +
         offsetof(live_state::CStateBlock, windowEndTick),
     75032},
    {"SharedRefusals",
     offsetof(CStateSection, extension) + offsetof(live_state::CStateExtension, sharedRefusals),
     75072},
    {"SectionSizeBytes", sizeof(CStateSection), 75136},
    // Formats 1 and 2 ended where the extension begins.
    {"FormatTwoSize", live_state::FORMAT_2_SIZE, 74944},
};

class LiveStateLayout : public testing::TestWithParam<LayoutRow> {};

TEST_P(LiveStateLayout, IsTheSameOnBothWidths) {
    EXPECT_EQ(GetParam().actual, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Fields, LiveStateLayout, testing::ValuesIn(kLayoutRows),
                         test_support::ROW_NAME);

// An owned count goes up by one across its halves' boundary too (a 32-bit process writes the
// low half alone until it carries).
TEST(LiveStateOwnedCount, GoesUpByOneAcrossTheCarry) {
    const std::uint64_t rows[] = {
        0, 41, 0xFFFFFFFEull, 0xFFFFFFFFull, 0x1FFFFFFFFull, 0xFFFFFFFFFFFFFFFEull};
    for (std::uint64_t before : rows) {
        alignas(8) std::uint64_t word = before;
        live_state_detail::IncrementOwned(word);
        EXPECT_EQ(live_state::LoadCounter(word), before + 1) << std::hex << before;
    }
}

TEST(LiveStateLayout, CountsOfOneEntryFitWhereTheReaderLooks) {
    // counters[entry][counter]: the entry's row starts COUNTER_COUNT words after the last.
    EXPECT_EQ(offsetof(live_state::CCounterSlot, counters[1][0]),
              live_state::COUNTER_COUNT * sizeof(std::uint64_t));
    EXPECT_EQ(live_state::OUTCOME_COUNT, 7u);
}

}  // namespace
