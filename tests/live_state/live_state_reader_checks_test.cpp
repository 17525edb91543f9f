// The reader's checks of a section that cannot be right, and the largest values that still read.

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

// A section that cannot be right, and why the reader says so.
struct HostileRow {
    const char* name;
    std::function<void(CStateSection&)> spoil;
    std::size_t viewSize;
    const char* why;
};

void PrintTo(const HostileRow& row, std::ostream* out) {
    *out << row.name;
}

const HostileRow kHostileRows[] = {
    {"TooSmallForAnyFormat", nullptr, 100, "too small for any format"},
    {"TooSmallForItsVersion", nullptr, 2048, "too small for format version 3"},
    {"SizeFieldShort", [](CStateSection& s) { s.identity.sectionSize = 600; }, 0,
     "too small for format version 3"},
    // Format 3 in a section of format 2's size: its extension is missing.
    {"FormatThreeWithoutItsExtension",
     [](CStateSection& s) { s.identity.sectionSize = live_state::FORMAT_2_SIZE; }, 0,
     "too small for format version 3"},
    {"FormatThreeInAViewOfFormatTwosSize", nullptr, live_state::FORMAT_2_SIZE,
     "too small for format version 3"},
    {"FormatTwoTooSmall",
     [](CStateSection& s) {
         s.identity.formatVersion = 2;
         s.identity.sectionSize = live_state::FORMAT_2_SIZE - 8;
     },
     0, "too small for format version 2"},
    {"ExtensionOriginUnknown", [](CStateSection& s) { s.extension.settingOrigins[0] = 9; }, 0,
     "the origin of share_streak is 9"},
    {"ExtensionSettingNotOnOrOff", [](CStateSection& s) { s.extension.shareStreak = 2; }, 0,
     "neither 0 nor 1"},
    {"FormatOneTooSmall",
     [](CStateSection& s) {
         s.identity.formatVersion = 1;
         s.identity.sectionSize = 600;
     },
     0, "too small for format version 1"},
    {"OriginUnknown", [](CStateSection& s) { s.identity.settingOrigins[2] = 4; }, 0,
     "the origin of serve_stale is 4"},
    {"VersionZero", [](CStateSection& s) { s.identity.formatVersion = 0; }, 0,
     "format version 0 is not one"},
    {"VersionFromTheFuture", [](CStateSection& s) { s.identity.formatVersion = 99; }, 0,
     "format version 99 is not one"},
    {"WidthSeven", [](CStateSection& s) { s.identity.width = 7; }, 0, "width 7 is neither"},
    {"AnotherPid", [](CStateSection& s) { s.identity.processId += 1; }, 0, "it names process"},
    {"OtherSlotCount", [](CStateSection& s) { s.identity.slotCount = 5; }, 0, "5 counter slots"},
    {"ImageUnterminated",
     [](CStateSection& s) {
         for (wchar_t& c : s.identity.imageName) {
             c = L'x';
         }
     },
     0, "no terminating zero"},
    // A state or a level that no gate writes, in a finished write of either block.
    {"StateOutOfRange", [](CStateSection& s) { s.state.state = 3; }, 0,
     "forward gate's state is 3"},
    {"LevelOutOfRange", [](CStateSection& s) { s.state.failLevel = 7; }, 0,
     "forward gate's fail level is 7, above 6"},
    {"ReverseStateOutOfRange", [](CStateSection& s) { s.extension.reverseState.state = 9; }, 0,
     "reverse gate's state is 9"},
    {"ReverseLevelOutOfRange",
     [](CStateSection& s) { s.extension.reverseState.failLevel = 0x80000000u; }, 0,
     "reverse gate's fail level is 2147483648"},
    // Counters that add up past what any gate counts, so that a sum would wrap.
    {"OneCounterAtTwoToThe63",
     [](CStateSection& s) {
         s.slots[3].counters[live_state::ENTRY_GETADDRINFO][live_state::ANSWERED] = 1ull << 63;
     },
     0, "add up to 2^63"},
    {"TwoHalvesWrapTheirSum",
     [](CStateSection& s) {
         s.totals.counters[live_state::ENTRY_GETHOSTBYNAME][live_state::ANSWERED] = 1ull << 62;
         s.slots[0].counters[live_state::ENTRY_GETHOSTBYNAME][live_state::FAILED_FAST] = 1ull << 62;
     },
     0, "add up to 2^63"},
    {"StartedWrapsTheSum",
     [](CStateSection& s) {
         s.totals.started = ~0ull;
         s.slots[127].started = 2;
     },
     0, "add up to 2^63"},
    {"SharedRefusalsPastTheLimit",
     [](CStateSection& s) {
         s.extension.sharedRefusals[0] = (1ull << 63) - 1;
         s.totals.healed = 1;
     },
     0, "add up to 2^63"},
};

class LiveStateHostile : public testing::TestWithParam<HostileRow> {};

TEST_P(LiveStateHostile, IsReportedUnreadable) {
    const HostileRow& row = GetParam();
    CLiveRig rig;
    if (row.spoil) {
        row.spoil(*rig.block);
    }
    const std::size_t size = row.viewSize != 0 ? row.viewSize : sizeof(CStateSection);
    const live_stat::process_state state =
        live_stat::read_section(rig.block.get(), size, ::GetCurrentProcessId(), 0);
    EXPECT_NE(state.unreadable.find(row.why), std::string::npos) << state.unreadable;
    EXPECT_EQ(state.pid, ::GetCurrentProcessId());
}

INSTANTIATE_TEST_SUITE_P(Table, LiveStateHostile, testing::ValuesIn(kHostileRows),
                         test_support::ROW_NAME);

TEST(LiveStateHostile, AnImageOfExactlyTheLongestLengthReads) {
    CLiveRig rig;
    for (std::uint32_t i = 0; i < live_state::IMAGE_NAME_CHARS; ++i) {
        rig.block->identity.imageName[i] = L'a';
    }
    rig.block->identity.imageName[live_state::IMAGE_NAME_CHARS] = L'\0';
    const live_stat::process_state state = rig.Read();
    EXPECT_TRUE(state.unreadable.empty()) << state.unreadable;
    EXPECT_EQ(state.image.size(), live_state::IMAGE_NAME_CHARS);
}

TEST(LiveStateHostile, TheLargestSumsThatFitAreRead) {
    CLiveRig rig;
    rig.block->totals.counters[live_state::ENTRY_GETHOSTBYNAME][live_state::ANSWERED] =
        (1ull << 63) - 2;
    rig.block->slots[5].started = 1;
    rig.block->state.failLevel = 6;
    rig.block->state.state = live_state::STATE_STREAK;
    const live_stat::process_state state = rig.Read();
    EXPECT_TRUE(state.unreadable.empty()) << state.unreadable;
    EXPECT_EQ(state.sums().lookups, (1ull << 63) - 2);
    EXPECT_EQ(state.fail_level, 6u);
}

}  // namespace
