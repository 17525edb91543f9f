// The live state within one process: the section's layout, what each kind of lookup counts,
// the version word between a writer and the reader, and the reader's checks of a section that
// cannot be right.

#include "support/GateFakes.h"
#include "support/StaleFakes.h"
#include "dns/LiveState.h"
#include "dns/SharedStreak.h"
#include "live_state/LiveStateLayout.h"
#include "stat_format.h"
#include "stat_options.h"
#include "state_reader.h"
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

struct CLiveStateTestAccess {
    static utils::COwnedLock& Lock(CLiveState& live) { return live.m_lock; }
    // A live state that counts into `base`'s section, as the reverse gate's does.
    static std::unique_ptr<CLiveState> SharingWith(CLiveState& base) {
        return std::unique_ptr<CLiveState>(new CLiveState(CLiveState::UNMADE, &base));
    }
};

namespace {

// A text holds a part, or not; the text is shown when it fails.
testing::AssertionResult Has(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no \"" << part << "\" in:\n" << text;
}

testing::AssertionResult Lacks(const std::string& text, const std::string& part) {
    if (text.find(part) == std::string::npos) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "\"" << part << "\" in:\n" << text;
}

using live_state::CStateSection;
using test_dns::CCallPlan;
using test_dns::CGateRig;
using test_dns::Held;
using test_dns::SlowNotFound;
using test_dns::Success;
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

// A gate that publishes into a block of the test's own, the block's identity filled in as
// the section's maker fills it.
struct CLiveRig {
    explicit CLiveRig(utils::CSettingsSource* settings = nullptr)
        : block(std::make_unique<CStateSection>()),
          clock(test_support::CFakeClock::NEAR_WRAP),
          resolver(clock),
          gate(clock, resolver.Variable(), settings, &live) {
        std::memset(block.get(), 0, sizeof(CStateSection));
        live_state::CIdentity& identity = block->identity;
        identity.formatVersion = live_state::FORMAT_VERSION;
        identity.sectionSize = sizeof(CStateSection);
        identity.width = sizeof(void*) * 8;
        identity.processId = ::GetCurrentProcessId();
        identity.slotCount = live_state::SLOT_COUNT;
        std::wcscpy(identity.imageName, L"C:\\hosts\\rig.exe");
        live.PublishInto(block.get());
    }

    hostent* Lookup() { return gate.GetHostByName(CGateRig::HOST_NAME); }

    live_stat::process_state Read() {
        return live_stat::read_section(block.get(), sizeof(CStateSection), ::GetCurrentProcessId(),
                                       clock.Now64());
    }

    std::unique_ptr<CStateSection> block;
    test_dns::CScriptedClock clock;
    test_dns::CFakeResolver resolver;
    CLiveState live;
    CDnsCenter gate;
};

// One kind of lookup: how the gate is set up before it, and what it must count.
struct OutcomeRow {
    const char* name;
    std::function<void(CLiveRig&)> setUp;
    std::function<void(CLiveRig&)> lookup;
    live_state::ECounter outcome;
    bool waited;
    bool probe;
};

void PrintTo(const OutcomeRow& row, std::ostream* out) {
    *out << row.name;
}

void SlowFailureFirst(CLiveRig& rig) {
    rig.resolver.Push(SlowNotFound());
    rig.Lookup();
}

void PlainLookup(CLiveRig& rig) {
    rig.Lookup();
}

const OutcomeRow kOutcomeRows[] = {
    {"Answered", nullptr, PlainLookup, live_state::ANSWERED, false, false},
    {"FailedFast",
     [](CLiveRig& rig) {
         rig.resolver.Push({nullptr, WSAHOST_NOT_FOUND, 100});
     },
     PlainLookup, live_state::FAILED_FAST, false, false},
    {"SlowWithAnotherCodeIsFast",
     [](CLiveRig& rig) {
         rig.resolver.Push({nullptr, WSATRY_AGAIN, 6000});
     },
     PlainLookup, live_state::FAILED_FAST, false, false},
    {"FailedSlowly", [](CLiveRig& rig) { rig.resolver.Push(SlowNotFound()); }, PlainLookup,
     live_state::FAILED_SLOWLY, false, false},
    {"Faulted",
     [](CLiveRig& rig) {
         CCallPlan plan = Success();
         plan.fault = test_dns::EFault::AccessViolation;
         rig.resolver.Push(plan);
     },
     PlainLookup, live_state::FAULTED, false, false},
    {"RefusedInsideTheWindow", SlowFailureFirst, PlainLookup, live_state::REFUSED_AT_ONCE, false,
     false},
    {"ProbeAfterTheWindow",
     [](CLiveRig& rig) {
         SlowFailureFirst(rig);
         rig.clock.Advance(16000);
     },
     PlainLookup, live_state::ANSWERED, false, true},
};

class LiveStateOutcome : public testing::TestWithParam<OutcomeRow> {};

TEST_P(LiveStateOutcome, CountsOneOutcomeAndItsMarks) {
    const OutcomeRow& row = GetParam();
    CLiveRig rig;
    if (row.setUp) {
        row.setUp(rig);
    }
    rig.resolver.SkipToNextCall();
    const live_stat::process_state before = rig.Read();
    row.lookup(rig);
    const live_stat::process_state after = rig.Read();

    const auto& was = before.counters[live_state::ENTRY_GETHOSTBYNAME];
    const auto& now = after.counters[live_state::ENTRY_GETHOSTBYNAME];
    for (std::uint32_t c = 0; c < live_state::OUTCOME_COUNT; ++c) {
        SCOPED_TRACE(live_state::COUNTER_NAMES[c]);
        EXPECT_EQ(now[c] - was[c], c == row.outcome ? 1u : 0u);
    }
    EXPECT_EQ(now[live_state::WAITED] - was[live_state::WAITED], row.waited ? 1u : 0u);
    EXPECT_EQ(now[live_state::PROBES] - was[live_state::PROBES], row.probe ? 1u : 0u);
    EXPECT_EQ(after.sums().lookups - before.sums().lookups, 1u);
    // No other entry counts a gethostbyname lookup.
    for (std::uint32_t e = 1; e < live_state::ENTRY_COUNT; ++e) {
        EXPECT_EQ(after.entry_sums(static_cast<live_state::EEntry>(e)).lookups, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LiveStateOutcome, testing::ValuesIn(kOutcomeRows),
                         test_support::ROW_NAME);

TEST(LiveStateOutcome, ALookupThatFindsTwoInFlightWaitsAndIsRefusedAfterWaiting) {
    CLiveRig rig;
    const int first = rig.resolver.Push(Held(Success()));
    const int second = rig.resolver.Push(Held(Success()));
    {
        CThread one([&] { rig.Lookup(); });
        CThread two([&] { rig.Lookup(); });
        for (int i = 0; i < 5000 && rig.resolver.Calls() < 2; ++i) {
            ::Sleep(1);
        }
        ASSERT_EQ(rig.resolver.Calls(), 2);
        EXPECT_EQ(rig.Read().in_flight(), 2u);
        // Neither completes within the third's 80 polls, which the fake clock makes instant.
        EXPECT_EQ(rig.Lookup(), nullptr);
        const live_stat::process_state refused = rig.Read();
        const auto& counts = refused.counters[live_state::ENTRY_GETHOSTBYNAME];
        EXPECT_EQ(counts[live_state::REFUSED_AFTER_WAITING], 1u);
        EXPECT_EQ(counts[live_state::WAITED], 1u);
        EXPECT_EQ(refused.sums().lookups, 1u);
        rig.resolver.Release(first);
        rig.resolver.Release(second);
    }
    const live_stat::process_state after = rig.Read();
    EXPECT_EQ(after.counters[live_state::ENTRY_GETHOSTBYNAME][live_state::ANSWERED], 2u);
    EXPECT_EQ(after.in_flight(), 0u);
}

TEST(LiveStateOutcome, AStaleAnswerCountsAsServedStaleNotRefused) {
    test_dns::CStaleSettingSource stale(L"600", false, 0);
    CLiveRig rig(&stale);
    test_dns::CHostEntry answer("host.example", {}, {test_dns::Address(10, 1, 2, 3)});
    rig.resolver.Push({answer.Get(), 0, 10});
    rig.resolver.Push(SlowNotFound());
    ASSERT_NE(rig.Lookup(), nullptr);
    EXPECT_EQ(rig.Lookup(), nullptr);
    ASSERT_NE(rig.Lookup(), nullptr);
    const live_stat::process_state state = rig.Read();
    const auto& counts = state.counters[live_state::ENTRY_GETHOSTBYNAME];
    EXPECT_EQ(counts[live_state::ANSWERED], 1u);
    EXPECT_EQ(counts[live_state::FAILED_SLOWLY], 1u);
    EXPECT_EQ(counts[live_state::SERVED_STALE], 1u);
    EXPECT_EQ(state.sums().refused, 0u);
    EXPECT_EQ(state.sums().passed, 2u);
    EXPECT_EQ(state.sums().lookups, 3u);
}

// The derived figures, from one entry's counters.
TEST(LiveStateOutcome, SumsFollowTheirDefinitions) {
    std::uint64_t counters[live_state::COUNTER_COUNT] = {};
    for (std::uint32_t c = 0; c < live_state::COUNTER_COUNT; ++c) {
        counters[c] = 1ull << (3 * c);
    }
    const live_state::CSums sums = live_state::Sum(counters);
    EXPECT_EQ(sums.failed, counters[live_state::FAILED_FAST] + counters[live_state::FAILED_SLOWLY]);
    EXPECT_EQ(sums.passed,
              counters[live_state::ANSWERED] + sums.failed + counters[live_state::FAULTED]);
    EXPECT_EQ(sums.refused,
              counters[live_state::REFUSED_AT_ONCE] + counters[live_state::REFUSED_AFTER_WAITING]);
    EXPECT_EQ(sums.lookups, sums.passed + sums.refused + counters[live_state::SERVED_STALE]);
}

TEST(LiveStateGate, StateFollowsTheStreak) {
    CLiveRig rig;
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::normal);
    rig.resolver.Push(SlowNotFound());
    rig.Lookup();
    live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::streak);
    const std::uint64_t failedAt = state.last_slow_fail_tick;
    EXPECT_EQ(static_cast<DWORD>(failedAt), rig.clock.Now());

    rig.clock.Advance(1000);
    EXPECT_EQ(rig.Lookup(), nullptr);
    state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::refusing);
    EXPECT_EQ(state.fail_level, 1u);
    EXPECT_EQ(state.window_end_tick, failedAt + 16000);
    EXPECT_EQ(state.last_slow_fail_tick, failedAt);

    // The window's end passes with no lookup: the reader shows the streak by itself.
    rig.clock.Advance(15000);
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::streak);

    rig.resolver.SkipToNextCall();
    ASSERT_NE(rig.Lookup(), nullptr);
    state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
    EXPECT_EQ(static_cast<DWORD>(state.since_tick), rig.clock.Now());
    EXPECT_EQ(state.in_flight(), 0u);
}

TEST(LiveStateGate, ASecondGateCountsIntoTheTotalsAndPublishesTheReverseState) {
    // The reverse gate's home places are its own: its counts must not land in the slots that
    // the forward gate's threads write, and its streak goes to the reverse state block, not
    // the forward one.
    CLiveRig forward;
    std::unique_ptr<CLiveState> shared = CLiveStateTestAccess::SharingWith(forward.live);
    test_dns::CScriptedClock clock(test_support::CFakeClock::NEAR_WRAP);
    test_dns::CFakeResolver resolver(clock);
    CDnsCenter second(clock, resolver.Variable(), nullptr, shared.get());
    resolver.Push(SlowNotFound());
    EXPECT_EQ(second.GetHostByName("host.example"), nullptr);
    EXPECT_EQ(second.GetHostByName("host.example"), nullptr);

    const live_state::CStateSection& block = *forward.block;
    const auto& totals = block.totals.counters[live_state::ENTRY_GETHOSTBYNAME];
    EXPECT_EQ(totals[live_state::FAILED_SLOWLY], 1u);
    EXPECT_EQ(totals[live_state::REFUSED_AT_ONCE], 1u);
    EXPECT_EQ(block.totals.started, 1u);
    for (const live_state::CCounterSlot& slot : block.slots) {
        EXPECT_EQ(slot.started, 0u);
    }
    EXPECT_EQ(block.state.version, 0u);
    const live_stat::process_state state = forward.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
    EXPECT_EQ(state.fail_level, 0u);
    EXPECT_EQ(state.in_flight(), 0u);
    EXPECT_EQ(block.extension.reverseState.version % 2, 0u);
    EXPECT_NE(block.extension.reverseState.version, 0u);
    EXPECT_EQ(state.reverse.state, live_stat::shown_state::refusing);
    EXPECT_EQ(state.reverse.fail_level, 1u);
    EXPECT_NE(state.reverse.last_slow_fail_tick, 0u);
    EXPECT_EQ(state.reverse.window_end_tick, state.reverse.last_slow_fail_tick + 16000);
    EXPECT_FALSE(state.shared);
    EXPECT_EQ(block.extension.reverseState.flags, 0u);
}

// A process of the test's session, never ended.
class CLiveProcess final : public CProbeOwners {
public:
    static constexpr LONG64 BOOT = 1800000000000;
    explicit CLiveProcess(LONG64 token) noexcept : m_token(token) {}
    LONG64 OwnToken() noexcept override { return m_token; }
    bool HasEnded(LONG64) noexcept override { return false; }
    LONG64 BootTime() noexcept override { return BOOT; }

private:
    LONG64 m_token;
};

// Two processes of one session over one in-memory shared streak: `other` fails slowly, and
// the rig's gate, which publishes, is refused by that streak without a failure of its own.
// A gate that publishes, with the session streak's setting on, and the session's streak in
// memory, not yet shared with it.
struct CSharedLiveRig {
    CSharedLiveRig() {
        // As the section's maker marks it with the setting on.
        rig.block->state.flags = live_state::STATE_FLAG_SHARED;
        rig.live.PublishInto(rig.block.get());
        CSharedStreak::Prepare(shared, CLiveProcess::BOOT);
    }

    test_dns::CShareStreakOn settings;
    CLiveRig rig{&settings};
    CSharedStreakLayout shared{};
};

TEST(LiveStateShared, AProcessRefusedByTheSharedStreakShowsItSharedAndCountsTheRefusals) {
    CSharedLiveRig sharing;
    CLiveRig& rig = sharing.rig;
    test_dns::CShareStreakOn& settings = sharing.settings;
    CSharedStreakLayout& shared = sharing.shared;
    CLiveProcess ownerOther(1);
    CLiveProcess ownerRig(2);
    // One fake name service for both: the fakes answer through one resolver at a time.
    CDnsCenter other(rig.clock, rig.resolver.Variable(), &settings);
    other.ShareStreakOver(shared, ownerOther);
    rig.gate.ShareStreakOver(shared, ownerRig);

    ASSERT_NE(rig.Lookup(), nullptr);
    live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
    EXPECT_TRUE(state.shared);

    rig.resolver.SkipToNextCall();
    rig.resolver.Push(SlowNotFound());
    EXPECT_EQ(other.GetHostByName("host.example"), nullptr);
    const ULONGLONG failedAt = rig.clock.Now64();
    rig.clock.Advance(1000);
    const LONG queries = rig.resolver.Calls();
    EXPECT_EQ(rig.Lookup(), nullptr);
    EXPECT_EQ(rig.Lookup(), nullptr);
    EXPECT_EQ(rig.resolver.Calls(), queries);
    state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::refusing);
    EXPECT_TRUE(state.shared);
    EXPECT_EQ(state.fail_level, 1u);
    EXPECT_EQ(state.last_slow_fail_tick, failedAt);
    EXPECT_EQ(state.window_end_tick, failedAt + 16000);
    const auto& counts = state.counters[live_state::ENTRY_GETHOSTBYNAME];
    EXPECT_EQ(counts[live_state::REFUSED_AT_ONCE], 2u);
    EXPECT_EQ(counts[live_state::FAILED_SLOWLY], 0u);
    EXPECT_EQ(state.shared_refusals[live_state::ENTRY_GETHOSTBYNAME], 2u);
    EXPECT_EQ(state.total_shared_refusals(), 2u);
    EXPECT_TRUE(Has(live_stat::format_process_text(state),
                    "\n  state: refusing since 0.2 s ago, "
                    "fail level 1, window ends in 14.8 s"));
    EXPECT_TRUE(Has(live_stat::format_process_text(state), ", shared: true\n"));
    EXPECT_NE(live_stat::format_jsonl(state).find("\"shared\":true,\"refused_shared\":2,"),
              std::string::npos)
        << live_stat::format_jsonl(state);

    // After the window this process probes the session's streak, and its success ends it.
    rig.clock.Advance(15500);
    rig.resolver.SkipToNextCall();
    ASSERT_NE(rig.Lookup(), nullptr);
    state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
    EXPECT_TRUE(state.shared);
    EXPECT_EQ(state.fail_level, 0u);
    EXPECT_EQ(state.counters[live_state::ENTRY_GETHOSTBYNAME][live_state::PROBES], 1u);
    EXPECT_EQ(state.total_shared_refusals(), 2u);

    // A streak that the other process starts and ends between two lookups here: the next
    // lookup here reads it ended, and shows normal again.
    rig.resolver.SkipToNextCall();
    rig.resolver.Push(SlowNotFound());
    EXPECT_EQ(other.GetHostByName("host.example"), nullptr);
    rig.clock.Advance(1000);
    EXPECT_EQ(rig.Lookup(), nullptr);
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::refusing);
    rig.clock.Advance(40000);
    rig.resolver.SkipToNextCall();
    ASSERT_NE(other.GetHostByName("host.example"), nullptr);
    ASSERT_NE(rig.Lookup(), nullptr);
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::normal);
    EXPECT_EQ(rig.Read().total_shared_refusals(), 3u);
}

TEST(LiveStateShared, AMalformedSharedStreakIsShownNoLongerShared) {
    CSharedLiveRig sharing;
    CLiveRig& rig = sharing.rig;
    CSharedStreakLayout& shared = sharing.shared;
    CLiveProcess owner(2);
    rig.gate.ShareStreakOver(shared, owner);
    ASSERT_NE(rig.Lookup(), nullptr);
    EXPECT_TRUE(rig.Read().shared);
    // Garbage where the history's count is: the gate keeps a streak of its own from now on.
    shared.sequence = 0x7F;
    rig.resolver.SkipToNextCall();
    ASSERT_NE(rig.Lookup(), nullptr);
    const live_stat::process_state state = rig.Read();
    EXPECT_FALSE(state.shared);
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
}

TEST(LiveStateGate, AKilledLookupHealedLeavesNothingInFlight) {
    // A lookup's place, left held by a thread that ended without completing, as a kill leaves
    // it: the healing counts it, and the reader no longer sees it in flight.
    CLiveRig rig;
    rig.live.CountStart(3);
    EXPECT_EQ(rig.Read().in_flight(), 1u);
    rig.live.CountHealed(1);
    const live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.in_flight(), 0u);
    EXPECT_EQ(state.healed, 1u);
}

// A lookup killed inside its real call, alone in flight: no later lookup waits, so none heals
// it on a poll; a thread's first lookup does, and the live state shows nothing in flight.
TEST(LiveStateGate, AKilledLookupAloneInFlightIsHealedAtANewThreadsFirstLookup) {
    CLiveRig rig;
    rig.resolver.Push(test_dns::Held(test_dns::Success()));
    {
        CThread victim([&] { rig.Lookup(); });
        ASSERT_TRUE(test_support::WaitUntil([&] { return rig.resolver.Calls() == 1; }));
        ASSERT_TRUE(::TerminateThread(victim.Handle(), 9));
        ASSERT_TRUE(victim.Join(10000));
    }
    ASSERT_EQ(rig.gate.ActiveLookups(), 1);
    ASSERT_EQ(rig.Read().in_flight(), 1u);
    rig.resolver.SkipToNextCall();
    const LONG sleeps = rig.clock.Sleeps();
    {
        CThread next([&] { EXPECT_NE(rig.Lookup(), nullptr); });
        ASSERT_TRUE(next.Join(10000));
    }
    EXPECT_EQ(rig.clock.Sleeps(), sleeps) << "the next lookup waited";
    EXPECT_EQ(rig.gate.ActiveLookups(), 0);
    const live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.in_flight(), 0u);
    EXPECT_EQ(state.healed, 1u);
    rig.resolver.ReleaseAll();
}

TEST(LiveStateGate, WithoutABlockNothingIsPublishedAndLookupsGoOn) {
    test_dns::CScriptedClock clock(1000);
    test_dns::CFakeResolver resolver(clock);
    CLiveState off;
    CDnsCenter gate(clock, resolver.Variable(), nullptr, &off);
    EXPECT_NE(gate.GetHostByName("host.example"), nullptr);
    EXPECT_EQ(off.Section(), nullptr);
}

// The version word: the reader never takes fields from inside a write.
live_state::CStateBlock* g_block = nullptr;
int g_pausesBeforeDone = 0;
int g_pauses = 0;

void FinishWriteAfterSomePauses() {
    if (++g_pauses == g_pausesBeforeDone) {
        __atomic_store_n(&g_block->state, live_state::STATE_STREAK, __ATOMIC_RELAXED);
        live_state::StoreWord(g_block->version, g_block->version + 1);
    }
}

void SleepAMillisecond() {
    ::Sleep(1);
}

TEST(LiveStateVersionWord, AWriteInProgressIsWaitedOutThenRead) {
    live_state::CStateBlock block{};
    block.version = 7;
    block.state = live_state::STATE_REFUSING;
    g_block = &block;
    g_pauses = 0;
    g_pausesBeforeDone = 5;
    live_stat::state_fields fields;
    int tries = 0;
    ASSERT_TRUE(live_stat::read_state_fields(block, &fields, &FinishWriteAfterSomePauses, &tries));
    EXPECT_EQ(tries, 6);
    EXPECT_EQ(fields.state, live_state::STATE_STREAK);
}

TEST(LiveStateVersionWord, AWordLeftOddIsBusyAfterAHundredTries) {
    live_state::CStateBlock block{};
    block.version = 9;
    live_stat::state_fields fields;
    int tries = 0;
    EXPECT_FALSE(live_stat::read_state_fields(
        block, &fields, [] {}, &tries));
    EXPECT_EQ(tries, live_stat::STATE_READ_TRIES);
}

TEST(LiveStateVersionWord, TheRetriesStopAfterTenMilliseconds) {
    live_state::CStateBlock block{};
    block.version = 9;
    live_stat::state_fields fields;
    int tries = 0;
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_FALSE(live_stat::read_state_fields(block, &fields, &SleepAMillisecond, &tries));
    EXPECT_LT(tries, live_stat::STATE_READ_TRIES);
    // Generous: the bound is on the tries' count and time, not on the scheduler.
    EXPECT_LT(::GetTickCount64() - start, 1000u);
}

TEST(LiveStateVersionWord, AWriterKilledMidWriteLeavesItOddOnlyUntilTheNextWrite) {
    CLiveRig rig;
    rig.resolver.Push(SlowNotFound());
    rig.Lookup();
    const std::uint32_t written = rig.block->state.version;
    EXPECT_EQ(written % 2, 0u);
    // What a writer killed between its two increments leaves.
    rig.block->state.version = written + 1;
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::busy);
    rig.clock.Advance(1000);
    rig.Lookup();
    EXPECT_EQ(rig.block->state.version % 2, 0u);
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::refusing);
}

TEST(LiveStateVersionWord, AWriterThatFindsTheLockHeldSkipsAndTheNextChangePublishes) {
    CLiveRig rig;
    live_state::CStateBlock& block = rig.block->state;
    const std::uint32_t version = block.version;
    // A live thread of this process holds the lock, as one inside its publication would, and
    // then ends without letting it go, as one killed there would.
    utils::CHandle taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    utils::CHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CThread holder([&] {
        CLiveStateTestAccess::Lock(rig.live).TryTake();
        ::SetEvent(taken.get());
        ::WaitForSingleObject(stop.get(), 10000);
    });
    ASSERT_EQ(::WaitForSingleObject(taken.get(), 10000), WAIT_OBJECT_0);
    rig.live.PublishState(rig.clock.Now64(), live_state::STATE_REFUSING, 1, 5, 1);
    EXPECT_EQ(block.version, version);
    EXPECT_EQ(block.state, live_state::STATE_NORMAL);
    ::SetEvent(stop.get());
    ASSERT_TRUE(holder.Join(5000));
    // Its owner has ended: the next change takes the lock over and publishes.
    rig.live.PublishState(rig.clock.Now64(), live_state::STATE_STREAK, 2, 0, 1);
    EXPECT_EQ(block.version, version + 2);
    EXPECT_EQ(block.state, live_state::STATE_STREAK);
    EXPECT_EQ(block.failLevel, 2u);
}

// A writer killed after its write and before it keeps what it published: the next state is
// written whatever the killed one had published before.
HANDLE g_heldAtPublish = nullptr;

void HoldAtPublish(utils::EHoldPoint point) {
    if (point == utils::EHoldPoint::LIVE_PUBLISH) {
        ::SetEvent(g_heldAtPublish);
        ::Sleep(INFINITE);
    }
}

TEST(LiveStateVersionWord, AWriterKilledBeforeItKeepsWhatItPublishedLeavesNoRepeat) {
    CLiveRig rig;
    utils::CHandle held(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_heldAtPublish = held.get();
    utils::g_holdHook.store(&HoldAtPublish);
    const ULONGLONG now = rig.clock.Now64();
    const DWORD tick = static_cast<DWORD>(now);
    {
        CThread writer(
            [&] { rig.live.PublishState(now, live_state::STATE_REFUSING, 1, tick + 5000, tick); });
        ASSERT_EQ(::WaitForSingleObject(held.get(), 10000), WAIT_OBJECT_0);
        ASSERT_TRUE(::TerminateThread(writer.Handle(), 9));
        ASSERT_TRUE(writer.Join(10000));
    }
    utils::g_holdHook.store(nullptr);
    ASSERT_EQ(rig.Read().state, live_stat::shown_state::refusing) << "the killed one's write";
    EXPECT_FALSE(rig.live.ShowsNormal());
    // The state that was published before the killed write is no repeat now.
    rig.live.PublishState(now + 10, live_state::STATE_NORMAL, 0, 0, 0);
    const live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
    EXPECT_EQ(state.since_tick, now + 10);
    EXPECT_EQ(rig.block->state.version % 2, 0u);
}

// The streak's end is a change that comes once: published at the next lookup when its one
// try found the lock held, though that lookup changes nothing.
TEST(LiveStateVersionWord, AStreakEndWhoseTryFoundTheLockHeldIsPublishedAtTheNextLookup) {
    CLiveRig rig;
    rig.resolver.Push(SlowNotFound());
    rig.Lookup();
    ASSERT_EQ(rig.Read().state, live_stat::shown_state::streak);
    utils::CHandle taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    utils::CHandle stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CThread holder([&] {
        utils::COwnedLock& lock = CLiveStateTestAccess::Lock(rig.live);
        lock.TryTake();
        ::SetEvent(taken.get());
        ::WaitForSingleObject(stop.get(), 10000);
        lock.Release();
    });
    ASSERT_EQ(::WaitForSingleObject(taken.get(), 10000), WAIT_OBJECT_0);
    // Past the window: the probe succeeds and ends the streak, while the lock is held.
    rig.clock.Advance(20000);
    rig.resolver.SkipToNextCall();
    ASSERT_NE(rig.Lookup(), nullptr);
    ASSERT_EQ(rig.gate.SlowFailCount(), 0);
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::streak) << "the try found it held";
    ::SetEvent(stop.get());
    ASSERT_TRUE(holder.Join(5000));
    rig.clock.Advance(10);
    ASSERT_NE(rig.Lookup(), nullptr);
    const live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
    EXPECT_EQ(static_cast<DWORD>(state.since_tick), rig.clock.Now());
}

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

// The image name is the one text a section carries: none of its control characters reaches
// the output; JSON escapes them, the exposition format escapes by its rules.
TEST(LiveStateFormats, AnImageNameWithControlCharactersIsShownWithoutThem) {
    CLiveRig rig;
    // The program's name is what follows the last backslash; the full image shows the rest.
    const wchar_t image[] = L"C:\\hosts\\a\x1b[2Jb\r\n\"q\"\x7f\x9b\x85\x07z.exe";
    std::wcscpy(rig.block->identity.imageName, image);
    const live_stat::process_state state = rig.Read();
    ASSERT_TRUE(state.unreadable.empty()) << state.unreadable;
    const std::vector<live_stat::process_state> states = {state};

    // C0 but the line ends, DEL, and C1 as UTF-8 writes it.
    auto controls = [](const std::string& text) {
        std::string found;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
            if ((c < 0x20 && c != '\n') || c == 0x7F ||
                (c == 0xC2 && next >= 0x80 && next <= 0x9F)) {
                found += std::to_string(c) + " at " + std::to_string(i) + "; ";
            }
        }
        return found;
    };
    const std::string list = live_stat::format_list_text(states);
    EXPECT_EQ(controls(list), "") << list;
    EXPECT_TRUE(Has(list, "a?[2Jb??\"q\"????z.exe"));
    const std::string full = live_stat::format_process_text(state);
    EXPECT_EQ(controls(full), "") << full;
    EXPECT_TRUE(Has(full, ": C:\\hosts\\a?[2Jb??\"q\"????z.exe\n"));
    const std::string csv = live_stat::format_csv(state);
    EXPECT_EQ(controls(csv.substr(0, csv.size() - 1)), "") << csv;
    EXPECT_TRUE(Has(csv, ",\"a?[2Jb??\"\"q\"\"????z.exe\","));
    const std::string json = live_stat::format_jsonl(state);
    EXPECT_EQ(controls(json), "") << json;
    EXPECT_TRUE(Has(json,
                    "\"program\":\"a\\u001b[2Jb\\u000d\\u000a\\\"q\\\"\\u007f\\u009b\\u0085"
                    "\\u0007z.exe\""));
    const std::string metrics = live_stat::format_prometheus(states);
    EXPECT_EQ(controls(metrics), "") << metrics;
    EXPECT_TRUE(Has(metrics, "program=\"a?[2Jb?\\n\\\"q\\\"????z.exe\""));
}

// A section as a process of each format left it, for the tool's outputs: format 3 with every
// field of its extension set, and the same numbers in formats 2 and 1, which end before the
// extension (and 1 also says nothing of origins).
struct CCraftedSection {
    static constexpr std::uint64_t READ_AT = 1000000;

    explicit CCraftedSection(std::uint32_t version) {
        CStateSection& s = *rig.block;
        s.identity.formatVersion = version;
        s.identity.gateAllLookups = 1;
        s.identity.serveStaleSeconds = 300;
        live_state::CCounterSlot& totals = s.totals;
        totals.counters[live_state::ENTRY_GETHOSTBYNAME][live_state::ANSWERED] = 5;
        totals.counters[live_state::ENTRY_GETHOSTBYNAME][live_state::REFUSED_AT_ONCE] = 4;
        totals.counters[live_state::ENTRY_GETADDRINFO][live_state::REFUSED_AFTER_WAITING] = 1;
        totals.counters[live_state::ENTRY_GETHOSTBYADDR][live_state::FAILED_SLOWLY] = 1;
        totals.counters[live_state::ENTRY_GETHOSTBYADDR][live_state::REFUSED_AT_ONCE] = 2;
        s.state.version = 2;
        s.state.state = live_state::STATE_REFUSING;
        s.state.failLevel = 2;
        s.state.lastSlowFailTick = READ_AT - 3000;
        s.state.windowEndTick = READ_AT + 19000;
        if (version >= 2) {
            const std::uint8_t origins[] = {live_state::ORIGIN_MACHINE, live_state::ORIGIN_DEFAULT,
                                            live_state::ORIGIN_PROGRAM,
                                            live_state::ORIGIN_ENVIRONMENT};
            std::memcpy(s.identity.settingOrigins, origins, sizeof(origins));
        }
        if (version >= 3) {
            s.state.flags = live_state::STATE_FLAG_SHARED;
            s.extension.gateReverseLookups = 1;
            s.extension.shareStreak = 1;
            s.extension.settingOrigins[0] = live_state::ORIGIN_ENVIRONMENT;
            live_state::CStateBlock& reverse = s.extension.reverseState;
            reverse.version = 4;
            reverse.state = live_state::STATE_REFUSING;
            reverse.failLevel = 1;
            reverse.lastSlowFailTick = READ_AT - 1000;
            reverse.windowEndTick = READ_AT + 15000;
            s.extension.sharedRefusals[live_state::ENTRY_GETHOSTBYNAME] = 3;
            s.extension.sharedRefusals[live_state::ENTRY_GETADDRINFO] = 1;
        } else {
            s.identity.sectionSize = live_state::FORMAT_2_SIZE;
        }
    }

    live_stat::process_state Read() const {
        const std::size_t size = rig.block->identity.formatVersion >= 3 ? sizeof(CStateSection)
                                                                        : live_state::FORMAT_2_SIZE;
        return live_stat::read_section(rig.block.get(), size, ::GetCurrentProcessId(), READ_AT);
    }

    CLiveRig rig;
};

std::string Pid() {
    return std::to_string(::GetCurrentProcessId());
}

// The csv line's fields by the header's keys.
std::vector<std::pair<std::string, std::string>> CsvFields(const live_stat::process_state& state) {
    auto split = [](const std::string& line) {
        std::vector<std::string> fields(1);
        bool quoted = false;
        for (char c : line) {
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                fields.emplace_back();
            } else if (c != '\n') {
                fields.back() += c;
            }
        }
        return fields;
    };
    const std::vector<std::string> keys = split(live_stat::csv_header());
    const std::vector<std::string> values = split(live_stat::format_csv(state));
    EXPECT_EQ(keys.size(), values.size());
    std::vector<std::pair<std::string, std::string>> fields;
    for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
        fields.emplace_back(keys[i], values[i]);
    }
    return fields;
}

std::string CsvField(const live_stat::process_state& state, const std::string& key) {
    for (const auto& [name, value] : CsvFields(state)) {
        if (name == key) {
            return value;
        }
    }
    ADD_FAILURE() << "no csv column " << key;
    return {};
}

TEST(LiveStateFormats, FormatThreeShowsTheReverseGateTheSharedStreakAndEveryOriginEverywhere) {
    const CCraftedSection crafted(3);
    const live_stat::process_state state = crafted.Read();
    ASSERT_TRUE(state.unreadable.empty()) << state.unreadable;
    EXPECT_TRUE(state.has_extension);
    EXPECT_TRUE(state.shared);
    EXPECT_EQ(state.reverse.state, live_stat::shown_state::refusing);
    EXPECT_EQ(state.total_shared_refusals(), 4u);
    EXPECT_EQ(state.origins[live_state::SETTING_SHARE_STREAK], live_state::ORIGIN_ENVIRONMENT);

    const std::string text = live_stat::format_process_text(state);
    EXPECT_TRUE(Has(text, "live state format 3"));
    EXPECT_TRUE(
        Has(text, "\n  settings: gate_all=on gate_reverse=on serve_stale=300s share_streak=on\n"));
    EXPECT_TRUE(Has(text,
                    "\n  settings from: gate_all=machine gate_reverse=default serve_stale=program "
                    "live_state=environment share_streak=environment\n"));
    EXPECT_TRUE(Has(text,
                    "\n  state: refusing, fail level 2, window ends in 19.0 s, last slow failure "
                    "3.0 s ago, shared: true\n"));
    EXPECT_TRUE(Has(text,
                    "\n  reverse state: refusing, fail level 1, window ends in 15.0 s, last slow "
                    "failure 1.0 s ago\n"));
    EXPECT_TRUE(
        Has(text, "\n  refused_shared                      3              1              0"));

    const std::string list = live_stat::format_list_text({state});
    EXPECT_TRUE(Has(list, " SHARED REVERSE "));
    EXPECT_TRUE(Has(list, "refusing      2 yes    refusing  "));
    EXPECT_TRUE(Has(list,
                    "  gate_all=on(machine) gate_reverse=on serve_stale=300s(program) "
                    "share_streak=on(environment) live_state=on(environment)\n"));

    const std::string jsonl = live_stat::format_jsonl(state);
    EXPECT_TRUE(Has(jsonl, "\"state\":\"refusing\",\"fail_level\":2,"));
    EXPECT_TRUE(Has(jsonl,
                    "\"settings\":{\"gate_all\":true,\"serve_stale_seconds\":300,"
                    "\"gate_reverse\":true,\"share_streak\":true,\"origins\":{\"gate_all\":"
                    "\"machine\",\"gate_reverse\":\"default\",\"serve_stale\":\"program\","
                    "\"live_state\":\"environment\",\"share_streak\":\"environment\"}}"));
    EXPECT_TRUE(Has(jsonl,
                    ",\"shared\":true,\"refused_shared\":4,\"reverse\":{\"state\":\"refusing\","
                    "\"fail_level\":1},"));
    EXPECT_TRUE(Has(jsonl, "\"gethostbyname\":{\"lookups\":9,"));
    EXPECT_TRUE(Has(jsonl, "\"ungated\":0,\"refused_shared\":3}"));
    EXPECT_TRUE(Lacks(jsonl, "reverse_state"));

    EXPECT_EQ(CsvField(state, "state"), "refusing");
    EXPECT_EQ(CsvField(state, "shared"), "true");
    EXPECT_EQ(CsvField(state, "refused_shared"), "4");
    EXPECT_EQ(CsvField(state, "reverse_state"), "refusing");
    EXPECT_EQ(CsvField(state, "reverse_fail_level"), "1");
    EXPECT_EQ(CsvField(state, "settings"),
              "gate_all=on gate_reverse=on serve_stale=300s share_streak=on");
    EXPECT_EQ(CsvField(state, "origins"),
              "gate_all=machine gate_reverse=default "
              "serve_stale=program live_state=environment "
              "share_streak=environment");

    const std::string metrics = live_stat::format_prometheus({state});
    const std::string labels = "{pid=\"" + Pid() + "\",program=\"rig.exe\"";
    EXPECT_TRUE(Has(
        metrics, "dnsgate_info" + labels + ",width=\"" + std::to_string(sizeof(void*) * 8) + "\""));
    EXPECT_TRUE(Has(metrics, ",gate_reverse=\"1\",share_streak=\"1\"} 1\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_setting_origin" + labels +
                                 ",setting=\"share_streak\",origin=\"environment\"} 1\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_setting_origin" + labels +
                                 ",setting=\"gate_all\",origin=\"machine\"} 1\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_shared" + labels + "} 1\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_reverse_state" + labels + ",state=\"refusing\"} 1\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_reverse_state" + labels + ",state=\"normal\"} 0\n"));
    EXPECT_TRUE(Has(metrics, "dnsgate_reverse_fail_level" + labels + "} 1\n"));
    EXPECT_TRUE(
        Has(metrics, "dnsgate_refused_shared_total" + labels + ",entry=\"gethostbyname\"} 3\n"));
    EXPECT_TRUE(
        Has(metrics, "dnsgate_refused_shared_total" + labels + ",entry=\"getaddrinfo\"} 1\n"));
}

TEST(LiveStateFormats, ReverseLookupsNotGatedShowTheReverseGateOff) {
    CCraftedSection crafted(3);
    crafted.rig.block->extension.gateReverseLookups = 0;
    crafted.rig.block->state.flags = 0;
    const live_stat::process_state state = crafted.Read();
    ASSERT_TRUE(state.unreadable.empty()) << state.unreadable;
    const std::string text = live_stat::format_process_text(state);
    EXPECT_TRUE(
        Has(text, ", shared: false\n  reverse state: off (reverse lookups are not gated)\n"));
    EXPECT_TRUE(Has(live_stat::format_jsonl(state),
                    "\"shared\":false,\"refused_shared\":4,"
                    "\"reverse\":{\"state\":\"off\"},"));
    EXPECT_EQ(CsvField(state, "reverse_state"), "off");
    EXPECT_EQ(CsvField(state, "reverse_fail_level"), "");
    const std::string metrics = live_stat::format_prometheus({state});
    EXPECT_TRUE(Lacks(metrics, "dnsgate_reverse_state{"));
    EXPECT_TRUE(Has(metrics, "dnsgate_shared{pid=\"" + Pid() + "\",program=\"rig.exe\"} 0\n"));
}

// A section of format 1 or 2 ends before the extension: the tool reads it in every format and
// shows nothing it does not hold (format 1 not even the origins), the same counts and state.
class LiveStateOldFormats : public testing::TestWithParam<std::uint32_t> {};

TEST_P(LiveStateOldFormats, ReadInEveryFormatWithoutTheNewFields) {
    const std::uint32_t version = GetParam();
    const CCraftedSection crafted(version);
    // What a format 3 writer would put after format 2's end is not there to read: a byte
    // beyond the view would be a fault in the reader (the block is bigger, but the view
    // given is not).
    const live_stat::process_state state = crafted.Read();
    ASSERT_TRUE(state.unreadable.empty()) << state.unreadable;
    EXPECT_EQ(state.format_version, version);
    EXPECT_FALSE(state.has_extension);
    EXPECT_FALSE(state.shared);
    EXPECT_EQ(state.has_origins(), version >= 2);
    EXPECT_EQ(state.state, live_stat::shown_state::refusing);
    EXPECT_EQ(state.fail_level, 2u);
    EXPECT_EQ(state.sums().lookups, 13u);

    const std::string text = live_stat::format_process_text(state);
    EXPECT_TRUE(Has(text, "live state format " + std::to_string(version)));
    EXPECT_TRUE(Has(text, "\n  settings: gate_all=on serve_stale=300s\n"));
    EXPECT_TRUE(Has(text,
                    "\n  state: refusing, fail level 2, window ends in 19.0 s, last slow failure "
                    "3.0 s ago\n  in flight: 0"));
    EXPECT_TRUE(Lacks(text, "reverse state"));
    EXPECT_TRUE(Lacks(text, "refused_shared"));
    if (version >= 2) {
        EXPECT_TRUE(Has(text,
                        "\n  settings from: gate_all=machine gate_reverse=default "
                        "serve_stale=program live_state=environment\n"));
    } else {
        EXPECT_TRUE(Lacks(text, "settings from"));
    }

    const std::string list = live_stat::format_list_text({state});
    EXPECT_TRUE(Has(list, "refusing      2 -      -         "));
    EXPECT_TRUE(Has(list, version >= 2 ? "  gate_all=on(machine) serve_stale=300s(program) "
                                         "live_state=on(environment)\n"
                                       : "  gate_all=on serve_stale=300s\n"));

    const std::string jsonl = live_stat::format_jsonl(state);
    EXPECT_TRUE(Has(jsonl, "\"state\":\"refusing\",\"fail_level\":2,"));
    EXPECT_TRUE(Has(jsonl, "\"refused\":7,"));
    EXPECT_TRUE(Lacks(jsonl, "shared"));
    EXPECT_TRUE(Lacks(jsonl, "\"reverse\":"));
    EXPECT_TRUE(Lacks(jsonl, "\"gate_reverse\":t"));
    EXPECT_TRUE(Lacks(jsonl, "\"gate_reverse\":f"));
    if (version >= 2) {
        EXPECT_TRUE(Has(jsonl,
                        "\"origins\":{\"gate_all\":\"machine\",\"gate_reverse\":\"default\","
                        "\"serve_stale\":\"program\",\"live_state\":\"environment\"}}"));
    } else {
        EXPECT_TRUE(Lacks(jsonl, "origins"));
        EXPECT_TRUE(Has(jsonl, "\"settings\":{\"gate_all\":true,\"serve_stale_seconds\":300}"));
    }

    EXPECT_EQ(CsvField(state, "state"), "refusing");
    EXPECT_EQ(CsvField(state, "refused"), "7");
    for (const char* key : {"shared", "refused_shared", "reverse_state", "reverse_fail_level"}) {
        EXPECT_EQ(CsvField(state, key), "") << key;
    }
    EXPECT_EQ(CsvField(state, "origins"),
              version >= 2 ? "gate_all=machine gate_reverse=default serve_stale=program "
                             "live_state=environment"
                           : "");

    const std::string metrics = live_stat::format_prometheus({state});
    const std::string labels = "{pid=\"" + Pid() + "\",program=\"rig.exe\"";
    EXPECT_TRUE(Has(metrics, "dnsgate_state" + labels + ",state=\"refusing\"} 1\n"));
    EXPECT_TRUE(Has(metrics, ",gate_reverse=\"\",share_streak=\"\"} 1\n"));
    EXPECT_TRUE(Lacks(metrics, "dnsgate_shared{"));
    EXPECT_TRUE(Lacks(metrics, "dnsgate_reverse_state{"));
    EXPECT_TRUE(Lacks(metrics, "dnsgate_refused_shared_total{"));
    if (version >= 2) {
        EXPECT_TRUE(Has(metrics, "dnsgate_setting_origin" + labels +
                                     ",setting=\"live_state\",origin=\"environment\"} 1\n"));
        EXPECT_TRUE(Lacks(metrics, "setting=\"share_streak\""));
    } else {
        EXPECT_TRUE(Lacks(metrics, "dnsgate_setting_origin{"));
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveStateOldFormats, testing::Values(1u, 2u),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                             return "Format" + std::to_string(info.param);
                         });

TEST(LiveStateFormats, AnUnreadableCsvLineHasEveryColumn) {
    live_stat::process_state state;
    state.pid = 77;
    state.unreadable = "whatever";
    const std::vector<std::pair<std::string, std::string>> fields = CsvFields(state);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields[0].second, "77");
    for (const auto& [key, value] : fields) {
        if (key == "state") {
            EXPECT_EQ(value, "unreadable");
        } else if (key != "pid") {
            EXPECT_EQ(value, "") << key;
        }
    }
}

}  // namespace

namespace {

// dnsgate-stat's command line: what it runs, or the one line it complains with.
struct OptionsRow {
    const char* name;
    std::vector<const char*> args;
    live_stat::parse_outcome outcome;
    const char* complaint;  // a part of it, for bad usage
    DWORD pid;
    DWORD watch;
};

void PrintTo(const OptionsRow& row, std::ostream* out) {
    *out << row.name;
}

const OptionsRow kOptionsRows[] = {
    {"Nothing", {}, live_stat::parse_outcome::run, "", 0, 0},
    {"Help", {"/?"}, live_stat::parse_outcome::help, "", 0, 0},
    {"Version", {"--version"}, live_stat::parse_outcome::version, "", 0, 0},
    {"HelpLater", {"--pid", "5", "--help"}, live_stat::parse_outcome::bad_usage, "--help", 5, 0},
    {"Pid", {"--pid", "1234"}, live_stat::parse_outcome::run, "", 1234, 0},
    {"PidMissing",
     {"--pid"},
     live_stat::parse_outcome::bad_usage,
     "--pid needs a process id",
     0,
     0},
    {"PidZero", {"--pid", "0"}, live_stat::parse_outcome::bad_usage, "not '0'", 0, 0},
    {"WatchDefault", {"--watch"}, live_stat::parse_outcome::run, "", 0, 2},
    {"WatchSeconds", {"--watch", "30", "--pid", "7"}, live_stat::parse_outcome::run, "", 7, 30},
    {"WatchThenOption", {"--watch", "--pid", "7"}, live_stat::parse_outcome::run, "", 7, 2},
    {"WatchTooLong", {"--watch", "3601"}, live_stat::parse_outcome::bad_usage, "1 to 3600", 0, 2},
    {"FormatUnknown", {"--format", "xml"}, live_stat::parse_outcome::bad_usage, "not 'xml'", 0, 0},
    {"UnknownOption", {"--all"}, live_stat::parse_outcome::bad_usage, "unknown option --all", 0, 0},
};

class StatOptions : public testing::TestWithParam<OptionsRow> {};

TEST_P(StatOptions, ReadAsTheRowSays) {
    const OptionsRow& row = GetParam();
    std::vector<char*> argv{const_cast<char*>("dnsgate-stat.exe")};
    for (const char* arg : row.args) {
        argv.push_back(const_cast<char*>(arg));
    }
    live_stat::options parsed;
    std::string complaint;
    EXPECT_EQ(
        live_stat::parse_options(static_cast<int>(argv.size()), argv.data(), &parsed, &complaint),
        row.outcome);
    EXPECT_NE(complaint.find(row.complaint), std::string::npos) << complaint;
    if (row.outcome == live_stat::parse_outcome::run) {
        EXPECT_EQ(parsed.pid, row.pid);
        EXPECT_EQ(parsed.watch_seconds, row.watch);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StatOptions, testing::ValuesIn(kOptionsRows),
                         test_support::ROW_NAME);

TEST(StatOptions, FormatsAreNamed) {
    const char* names[] = {"text", "csv", "jsonl", "prometheus"};
    const live_stat::output_format formats[] = {
        live_stat::output_format::text, live_stat::output_format::csv,
        live_stat::output_format::jsonl, live_stat::output_format::prometheus};
    for (int i = 0; i < 4; ++i) {
        char* argv[] = {const_cast<char*>("dnsgate-stat.exe"), const_cast<char*>("--format"),
                        const_cast<char*>(names[i])};
        live_stat::options parsed;
        std::string complaint;
        ASSERT_EQ(live_stat::parse_options(3, argv, &parsed, &complaint),
                  live_stat::parse_outcome::run);
        EXPECT_EQ(parsed.format, formats[i]) << names[i];
    }
}

}  // namespace
