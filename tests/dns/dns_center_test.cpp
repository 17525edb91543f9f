#include "dns/gate/DnsCenter.h"

#include "support/GateFakes.h"
#include "support/RowName.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"
#include "throwing_new.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using test_dns::CCallPlan;
using test_dns::CGateRig;
using test_dns::EFault;
using test_dns::g_host;
using test_dns::Held;
using test_dns::SlowNotFound;
using test_dns::Success;
using test_support::CFakeClock;
using test_support::CThread;
using test_support::WaitUntil;

constexpr DWORD NO_WRAP_START = 5000000;
constexpr DWORD CALLER_ERROR = 0x0000BEEF;

// Drives the gate to a slow failure whose real call returns at `end`; the gate must let the
// lookup through at that moment.
void SlowFailureEndingAt(CGateRig& rig, DWORD end) {
    rig.clock.Set(end - 6000);
    rig.resolver.Push(SlowNotFound(6000));
    const LONG callsBefore = rig.resolver.Calls();
    ASSERT_EQ(rig.Lookup(), nullptr);
    ASSERT_EQ(rig.resolver.Calls(), callsBefore + 1);
    ASSERT_GT(rig.gate.SlowFailCount(), 0);
    ASSERT_EQ(rig.gate.LastSlowFailTick(), end);
}

// Nothing in flight, and one completion per real call (the counter is 16 bits wide).
void ExpectSettled(CGateRig& rig) {
    EXPECT_EQ(rig.gate.ActiveLookups(), 0);
    EXPECT_EQ(static_cast<WORD>(rig.gate.CompletionCounter()),
              static_cast<WORD>(-rig.resolver.Calls()));
}

TEST(Gate, FirstLookupGoesStraightThrough) {
    CGateRig rig(CFakeClock::NEAR_WRAP);
    hostent* result = rig.Lookup();
    EXPECT_EQ(result, &g_host);
    EXPECT_EQ(rig.resolver.LastName(), CGateRig::HOST_NAME);
    EXPECT_EQ(rig.resolver.Calls(), 1);
    EXPECT_EQ(rig.clock.Sleeps(), 0);
    EXPECT_EQ(rig.gate.ActiveLookups(), 0);
    EXPECT_EQ(static_cast<DWORD>(rig.gate.CompletionCounter()), 0xFFFFFFFFu);
}

TEST(Gate, SuccessEndsStreakAndEmptiesHistory) {
    CGateRig rig(NO_WRAP_START);
    // Two slow failures 22 s apart: level 4, a 34 s window.
    DWORD end = NO_WRAP_START + 6000;
    SlowFailureEndingAt(rig, end);
    rig.clock.Set(end + 16000);
    rig.resolver.Push(SlowNotFound(6000));
    ASSERT_EQ(rig.Lookup(), nullptr);
    end += 22000;
    ASSERT_EQ(rig.gate.SlowFailCount(), 2);

    rig.clock.Set(end + 34000);
    rig.resolver.Push(Success(300));
    EXPECT_EQ(rig.Lookup(), &g_host);
    EXPECT_EQ(rig.gate.SlowFailCount(), 0);
    EXPECT_EQ(rig.gate.LastSlowFailTick(), 0u);

    // A new streak starts from an empty history: one failure, level 1, a 16 s window.
    end = rig.clock.Now() + 6000;
    SlowFailureEndingAt(rig, end);
    ASSERT_EQ(rig.gate.SlowFailCount(), 1);
    rig.clock.Set(end + 15999);
    EXPECT_EQ(rig.Lookup(), nullptr);
    const LONG calls = rig.resolver.Calls();
    rig.clock.Set(end + 16000);
    EXPECT_EQ(rig.Lookup(), &g_host);
    EXPECT_EQ(rig.resolver.Calls(), calls + 1);
    ExpectSettled(rig);
}

// How the probe of a streak is classified: a slow failure prolongs the streak, anything else
// ends it. The caller sees the real call's result and last-error value, whatever the
// bookkeeping did to it.
struct CProbeRow {
    const char* name;
    CCallPlan plan;
    bool slow;
};

void PrintTo(const CProbeRow& row, std::ostream* out) {
    *out << row.name << " duration=" << row.plan.durationMs << " error=" << row.plan.error;
}

const CProbeRow PROBE_ROWS[] = {
    {"FastNotFound", {nullptr, WSAHOST_NOT_FOUND, 0}, false},
    {"NotFoundAt5000", {nullptr, WSAHOST_NOT_FOUND, 5000}, false},
    {"NotFoundAt5001", {nullptr, WSAHOST_NOT_FOUND, 5001}, true},
    {"NoDataAt5001", {nullptr, WSANO_DATA, 5001}, true},
    {"NoDataAfterMinute", {nullptr, WSANO_DATA, 60000}, true},
    {"TryAgainAt5001", {nullptr, WSATRY_AGAIN, 5001}, false},
    {"NoRecoveryAfterMinute", {nullptr, WSANO_RECOVERY, 60000}, false},
    {"NotInitialisedSlow", {nullptr, WSANOTINITIALISED, 9000}, false},
    {"SlowSuccess", {&g_host, WSAHOST_NOT_FOUND, 9000}, false},
    {"FastSuccess", {&g_host, 0, 0}, false},
    {"AccessViolationFast", {nullptr, 0, 0, EFault::AccessViolation}, false},
    {"AccessViolationSlowTryAgain", {nullptr, WSATRY_AGAIN, 7000, EFault::AccessViolation}, false},
    {"RaisedSlowNotFound", {nullptr, WSAHOST_NOT_FOUND, 7000, EFault::Raise}, true},
    {"RaisedAt5000NoData", {nullptr, WSANO_DATA, 5000, EFault::Raise}, false},
    {"RaisedFastWithHostPending", {&g_host, 0, 0, EFault::Raise}, false},
};

class GateProbe : public ::testing::TestWithParam<CProbeRow> {};

TEST_P(GateProbe, OutcomeDecidesTheStreak) {
    const CProbeRow& row = GetParam();
    // The first failure returns just before the wrap, so probes lasting long cross it.
    CGateRig rig(CFakeClock::NEAR_WRAP);
    const DWORD firstEnd = CFakeClock::NEAR_WRAP + 6000;
    SlowFailureEndingAt(rig, firstEnd);

    const DWORD probeStart = firstEnd + 16000;
    rig.clock.Set(probeStart);
    rig.resolver.Push(row.plan);
    ::SetLastError(CALLER_ERROR);
    hostent* result = rig.Lookup();
    const DWORD error = ::GetLastError();

    // A faulting real function never returns its value.
    EXPECT_EQ(result, row.plan.fault == EFault::None ? row.plan.result : nullptr);
    EXPECT_EQ(error, row.plan.error);
    EXPECT_EQ(rig.resolver.Calls(), 2);
    ExpectSettled(rig);
    if (row.slow) {
        EXPECT_EQ(rig.gate.SlowFailCount(), 2);
        EXPECT_EQ(rig.gate.LastSlowFailTick(), probeStart + row.plan.durationMs);
    } else {
        EXPECT_EQ(rig.gate.SlowFailCount(), 0);
        EXPECT_EQ(rig.gate.LastSlowFailTick(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, GateProbe, ::testing::ValuesIn(PROBE_ROWS), test_support::ROW_NAME);

// The refusal window after streaks that reach different levels: a lookup one millisecond
// before its end is refused after one pause, one at its end probes.
struct CWindowRow {
    const char* name;
    std::vector<DWORD> probeGaps;  // from each failure to the next probe, each failing slowly
    int level;
};

void PrintTo(const CWindowRow& row, std::ostream* out) {
    *out << row.name << " level=" << row.level;
}

const CWindowRow WINDOW_ROWS[] = {
    {"LevelOne", {}, 1},       {"LevelZero", {39001}, 0},       {"LevelTwo", {27001}, 2},
    {"LevelFour", {16000}, 4}, {"LevelSix", {16000, 34000}, 6},
};

class GateWindow : public ::testing::TestWithParam<std::tuple<CWindowRow, DWORD>> {};

TEST_P(GateWindow, RefusedUntilWindowEndsThenProbes) {
    const auto& [row, start] = GetParam();
    CGateRig rig(start);
    DWORD lastEnd = start + 6000;
    SlowFailureEndingAt(rig, lastEnd);
    for (DWORD gap : row.probeGaps) {
        rig.clock.Set(lastEnd + gap);
        rig.resolver.Push(SlowNotFound(6000));
        ASSERT_EQ(rig.Lookup(), nullptr);
        lastEnd += gap + 6000;
        ASSERT_EQ(rig.gate.LastSlowFailTick(), lastEnd);
    }
    const LONG calls = rig.resolver.Calls();
    const LONG streak = rig.gate.SlowFailCount();
    const DWORD window = 10000 + 6000 * static_cast<DWORD>(row.level);

    rig.clock.Set(lastEnd + window - 1);
    ::SetLastError(CALLER_ERROR);
    EXPECT_EQ(rig.Lookup(), nullptr);
    EXPECT_EQ(::GetLastError(), CALLER_ERROR);
    EXPECT_EQ(rig.resolver.Calls(), calls);
    EXPECT_EQ(rig.clock.Sleeps(), 1);
    EXPECT_EQ(rig.clock.Now(), lastEnd + window - 1 + 100);
    EXPECT_EQ(rig.gate.SlowFailCount(), streak);

    rig.clock.Set(lastEnd + window);
    EXPECT_EQ(rig.Lookup(), &g_host);
    EXPECT_EQ(rig.resolver.Calls(), calls + 1);
    EXPECT_EQ(rig.gate.SlowFailCount(), 0);
    ExpectSettled(rig);
}

INSTANTIATE_TEST_SUITE_P(Rows, GateWindow,
                         ::testing::Combine(::testing::ValuesIn(WINDOW_ROWS),
                                            ::testing::Values(CFakeClock::NEAR_WRAP,
                                                              NO_WRAP_START)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == CFakeClock::NEAR_WRAP ? "AcrossWrap"
                                                                                      : "NoWrap");
                         });

// Window (16 s at level 1) and expiry (120 s) measured as elapsed time from the last slow
// failure, also when the tick counter wraps in between. The lookup fails slowly again if it
// reaches the real function, so an expired streak (count back to 1) shows apart from a
// prolonged one (count 2).
enum class EOutcome { Refused, Probed, Expired };

struct CTimingRow {
    const char* name;
    DWORD lastFail;
    DWORD elapsed;
    EOutcome outcome;
};

void PrintTo(const CTimingRow& row, std::ostream* out) {
    *out << row.name << " lastFail=" << row.lastFail << " elapsed=" << row.elapsed;
}

constexpr DWORD BEFORE_WRAP(DWORD ms) {
    return 0u - ms;
}

const CTimingRow TIMING_ROWS[] = {
    {"InsideWindow", 1000000, 15999, EOutcome::Refused},
    {"WindowEnd", 1000000, 16000, EOutcome::Probed},
    {"ExpiryIsStrict", 1000000, 120000, EOutcome::Probed},
    {"ExpiredJustAfter", 1000000, 120001, EOutcome::Expired},
    {"WrapInsideWindowBeforeWrap", BEFORE_WRAP(1000), 10, EOutcome::Refused},
    {"WrapInsideWindowAfterWrap", BEFORE_WRAP(5000), 15999, EOutcome::Refused},
    {"WrapWindowEnd", BEFORE_WRAP(5000), 16000, EOutcome::Probed},
    {"WrapWindowLongOver", BEFORE_WRAP(60000), 70000, EOutcome::Probed},
    {"WrapExpiryIsStrict", BEFORE_WRAP(60000), 120000, EOutcome::Probed},
    {"WrapExpiredJustAfter", BEFORE_WRAP(60000), 120001, EOutcome::Expired},
    {"WrapExpiredLongAfter", BEFORE_WRAP(200000), 300000, EOutcome::Expired},
};

class GateTiming : public ::testing::TestWithParam<CTimingRow> {};

TEST_P(GateTiming, ElapsedTimeDecides) {
    const CTimingRow& row = GetParam();
    CGateRig rig(row.lastFail - 6000);
    SlowFailureEndingAt(rig, row.lastFail);

    const DWORD start = row.lastFail + row.elapsed;
    rig.clock.Set(start);
    rig.resolver.Push(SlowNotFound(6000));
    ::SetLastError(CALLER_ERROR);
    EXPECT_EQ(rig.Lookup(), nullptr);
    const DWORD error = ::GetLastError();

    switch (row.outcome) {
        case EOutcome::Refused:
            EXPECT_EQ(error, CALLER_ERROR);
            EXPECT_EQ(rig.resolver.Calls(), 1);
            EXPECT_EQ(rig.clock.Now(), start + 100);
            EXPECT_EQ(rig.gate.SlowFailCount(), 1);
            EXPECT_EQ(rig.gate.LastSlowFailTick(), row.lastFail);
            break;
        case EOutcome::Probed:
        case EOutcome::Expired:
            EXPECT_EQ(error, static_cast<DWORD>(WSAHOST_NOT_FOUND));
            EXPECT_EQ(rig.resolver.Calls(), 2);
            EXPECT_EQ(rig.clock.Sleeps(), 0);
            EXPECT_EQ(rig.gate.SlowFailCount(), row.outcome == EOutcome::Probed ? 2 : 1);
            EXPECT_EQ(rig.gate.LastSlowFailTick(), start + 6000);
            break;
    }
    ExpectSettled(rig);
}

INSTANTIATE_TEST_SUITE_P(Rows, GateTiming, ::testing::ValuesIn(TIMING_ROWS),
                         test_support::ROW_NAME);

// Another thread's slow failure is recorded between this lookup's entry time and its
// decision, so the last failure is a few milliseconds newer than the entry time; here also
// across the wrap. It counts as no time passed: inside the window, not expired.
TEST(Gate, FailureNewerThanEntryTimeIsInsideWindow) {
    const DWORD start = BEFORE_WRAP(6000);
    CGateRig rig(start);
    rig.resolver.Push(Held({nullptr, WSAHOST_NOT_FOUND, 10}));
    CThread other([&] { rig.Lookup(); });
    ASSERT_TRUE(other.Started());
    ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == 1; }));

    rig.clock.Set(start + 5995);
    rig.clock.OnNextTicks([&] {
        rig.resolver.Release(0);
        ASSERT_TRUE(WaitUntil([&] { return rig.gate.CompletionCounter() == -1; }));
    });
    ::SetLastError(CALLER_ERROR);
    EXPECT_EQ(rig.Lookup(), nullptr);
    EXPECT_EQ(::GetLastError(), CALLER_ERROR);
    ASSERT_TRUE(other.Join(10000));

    EXPECT_EQ(rig.gate.LastSlowFailTick(), start + 6005);
    EXPECT_EQ(rig.resolver.Calls(), 1);
    EXPECT_EQ(rig.clock.Sleeps(), 1);
    EXPECT_EQ(rig.gate.SlowFailCount(), 1);
    ExpectSettled(rig);
}

// A lookup that must wait: for a completion while two are in flight outside a streak, or for
// the probe during one. The completion comes on the waiter's n-th poll from a real thread.
struct CWaitRow {
    const char* name;
    bool streak;
    LONG completeOnPoll;  // 0: nothing completes
    bool completionSlow;
    bool proceeds;
};

void PrintTo(const CWaitRow& row, std::ostream* out) {
    *out << row.name;
}

const CWaitRow WAIT_ROWS[] = {
    {"TwoInFlightOneSucceeds", false, 3, false, true},
    {"TwoInFlightOneFailsSlowly", false, 3, true, false},
    {"TwoInFlightNoneCompletes", false, 0, false, false},
    {"TwoInFlightCompletionAtLastPoll", false, 80, false, true},
    {"ProbeSucceeds", true, 5, false, true},
    {"ProbeFailsSlowly", true, 5, true, false},
    {"ProbeNeverReturns", true, 0, false, false},
};

class GateWait : public ::testing::TestWithParam<CWaitRow> {};

TEST_P(GateWait, FollowsTheCompletion) {
    const CWaitRow& row = GetParam();
    CGateRig rig(CFakeClock::NEAR_WRAP);
    if (row.streak) {
        const DWORD end = CFakeClock::NEAR_WRAP + 6000;
        SlowFailureEndingAt(rig, end);
        rig.clock.Set(end + 16000);
    }
    const LONG callsBefore = rig.resolver.Calls();
    const int inFlight = row.streak ? 1 : 2;
    const CCallPlan completion = row.completionSlow ? SlowNotFound(6000) : Success(200);
    const int first = rig.resolver.Push(Held(completion));
    for (int i = 1; i < inFlight; ++i) {
        rig.resolver.Push(Held(Success()));
    }

    std::vector<std::unique_ptr<CThread>> threads;
    for (int i = 0; i < inFlight; ++i) {
        threads.push_back(std::make_unique<CThread>([&] { rig.Lookup(); }));
        ASSERT_TRUE(threads.back()->Started());
        ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == callsBefore + i + 1; }));
    }
    ASSERT_EQ(rig.gate.ActiveLookups(), inFlight);

    const LONG sleepsBefore = rig.clock.Sleeps();
    const LONG completionBefore = rig.gate.CompletionCounter();
    rig.clock.OnSleep([&](LONG sleeps) {
        if (row.completeOnPoll != 0 && sleeps - sleepsBefore == row.completeOnPoll) {
            rig.resolver.Release(first);
            ASSERT_TRUE(
                WaitUntil([&] { return rig.gate.CompletionCounter() == completionBefore - 1; }));
        }
    });
    ::SetLastError(CALLER_ERROR);
    hostent* result = rig.Lookup();
    const DWORD error = ::GetLastError();
    rig.clock.OnSleep(nullptr);

    const LONG polls = rig.clock.Sleeps() - sleepsBefore;
    EXPECT_EQ(polls, row.completeOnPoll != 0 ? row.completeOnPoll : 80);
    if (row.proceeds) {
        EXPECT_EQ(result, &g_host);
        EXPECT_EQ(rig.resolver.Calls(), callsBefore + inFlight + 1);
    } else {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(error, CALLER_ERROR);
        EXPECT_EQ(rig.resolver.Calls(), callsBefore + inFlight);
    }

    rig.resolver.ReleaseAll();
    for (auto& thread : threads) {
        ASSERT_TRUE(thread->Join(10000));
    }
    ExpectSettled(rig);
}

INSTANTIATE_TEST_SUITE_P(Rows, GateWait, ::testing::ValuesIn(WAIT_ROWS), test_support::ROW_NAME);

// A slow failure is recorded without any allocation: with the heap refusing, the lookup
// finishes, nothing stays in flight, the caller sees the real call's outcome and the history
// holds the failure (level 1, a 16 s window).
TEST(Gate, SlowFailureRecordedWithoutAllocation) {
    CGateRig rig(CFakeClock::NEAR_WRAP);
    rig.resolver.Push(SlowNotFound(6000));
    hostent* result = &g_host;
    DWORD error = 0;
    LONG refused = 0;
    {
        test_dns::CFailAllocations failing;
        result = rig.Lookup();
        error = ::GetLastError();
        refused = failing.Refused();
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(WSAHOST_NOT_FOUND));
    ExpectSettled(rig);
    const DWORD end = CFakeClock::NEAR_WRAP + 6000;
    EXPECT_EQ(rig.gate.SlowFailCount(), 1);
    EXPECT_EQ(rig.gate.LastSlowFailTick(), end);

    // Still inside the window of level 1 after 10 s: refused after a pause.
    rig.clock.Set(end + 10000);
    EXPECT_EQ(rig.Lookup(), nullptr);
    EXPECT_EQ(rig.clock.Sleeps(), 1);
    EXPECT_EQ(rig.gate.FailLevel(), 1);
    // Past it the probe goes through and ends the streak.
    rig.clock.Set(end + 16000);
    EXPECT_EQ(rig.Lookup(), &g_host);
    EXPECT_EQ(rig.gate.SlowFailCount(), 0);
    ExpectSettled(rig);
}

TEST(GateLoad, SixteenThreadsSettle) {
    constexpr int THREADS = 16;
    constexpr int LOOKUPS = 10000;
    CGateRig rig(CFakeClock::NEAR_WRAP);
    utils::CHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(go);
    volatile LONG passed = 0;
    volatile LONG refused = 0;
    std::vector<std::unique_ptr<CThread>> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.push_back(std::make_unique<CThread>([&] {
            ::WaitForSingleObject(go.get(), 10000);
            for (int n = 0; n < LOOKUPS; ++n) {
                if (rig.Lookup() == &g_host) {
                    ::InterlockedIncrement(&passed);
                } else {
                    ::InterlockedIncrement(&refused);
                }
            }
        }));
        ASSERT_TRUE(threads.back()->Started());
    }
    ::SetEvent(go.get());
    for (auto& thread : threads) {
        ASSERT_TRUE(thread->Join(60000)) << "lookups still running after 60 s";
    }
    EXPECT_EQ(passed + refused, THREADS * LOOKUPS);
    EXPECT_EQ(passed, rig.resolver.Calls());
    EXPECT_EQ(rig.gate.SlowFailCount(), 0);
    ExpectSettled(rig);
}

}  // namespace

namespace {

// A slow failure has counted itself but not yet stamped the tick when another lookup reads
// the streak: the streak has only just begun, so it must not expire on an age measured from
// tick 0. That lookup probes, and while it is inside the real call the streak and its history
// entry are still there. The state is made by a slow failure whose real call returned when
// the tick's low 32 bits were 0: a stamp of 0 reads as none, as while a stamp is still to
// come.
TEST(Gate, StreakCountedButNotStampedDoesNotExpire) {
    CGateRig rig(0u - 6000u);
    rig.resolver.Push(SlowNotFound(6000));
    ASSERT_EQ(rig.Lookup(), nullptr);
    rig.clock.Set(NO_WRAP_START);
    ASSERT_EQ(rig.gate.SlowFailCount(), 1);
    ASSERT_EQ(rig.gate.LastSlowFailTick(), 0u);

    const int probe = rig.resolver.Push(Held(SlowNotFound(6000)));
    CThread lookup([&] { rig.Lookup(); });
    ASSERT_TRUE(lookup.Started());
    ASSERT_TRUE(test_support::WaitUntil([&] { return rig.resolver.Calls() == 2; }));
    EXPECT_EQ(rig.gate.SlowFailCount(), 1);
    EXPECT_EQ(rig.gate.FailLevel(), 1) << "the history entry was cleared";

    rig.resolver.Release(probe);
    ASSERT_TRUE(lookup.Join(10000));
    EXPECT_EQ(rig.gate.SlowFailCount(), 2);
    EXPECT_EQ(rig.gate.LastSlowFailTick(), NO_WRAP_START + 6000);
    EXPECT_EQ(rig.clock.Sleeps(), 0);
    ExpectSettled(rig);
}

}  // namespace
