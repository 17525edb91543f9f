// What each kind of lookup counts in the live state, the gate's state as published (a second
// gate's too), the session's shared streak as a process shows it, and the healer's counts.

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
    std::unique_ptr<CLiveState> shared = std::make_unique<CLiveState>(&forward.live);
    test_dns::CScriptedClock clock(test_support::CFakeClock::NEAR_WRAP);
    test_dns::CFakeResolver resolver(clock);
    CDnsCenter second(clock, nullptr, shared.get());
    resolver.Push(SlowNotFound());
    EXPECT_EQ(GateGetHostByName(second, resolver.Real(), "host.example"), nullptr);
    EXPECT_EQ(GateGetHostByName(second, resolver.Real(), "host.example"), nullptr);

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
    CDnsCenter other(rig.clock, &settings);
    other.ShareStreakOver(shared, ownerOther);
    rig.gate.ShareStreakOver(shared, ownerRig);

    ASSERT_NE(rig.Lookup(), nullptr);
    live_stat::process_state state = rig.Read();
    EXPECT_EQ(state.state, live_stat::shown_state::normal);
    EXPECT_TRUE(state.shared);

    rig.resolver.SkipToNextCall();
    rig.resolver.Push(SlowNotFound());
    EXPECT_EQ(GateGetHostByName(other, rig.resolver.Real(), "host.example"), nullptr);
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
    EXPECT_EQ(GateGetHostByName(other, rig.resolver.Real(), "host.example"), nullptr);
    rig.clock.Advance(1000);
    EXPECT_EQ(rig.Lookup(), nullptr);
    EXPECT_EQ(rig.Read().state, live_stat::shown_state::refusing);
    rig.clock.Advance(40000);
    rig.resolver.SkipToNextCall();
    ASSERT_NE(GateGetHostByName(other, rig.resolver.Real(), "host.example"), nullptr);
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
    CDnsCenter gate(clock, nullptr, &off);
    EXPECT_NE(GateGetHostByName(gate, resolver.Real(), "host.example"), nullptr);
    EXPECT_EQ(off.Section(), nullptr);
}

}  // namespace
