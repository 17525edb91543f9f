// Lookups killed inside the real call (TerminateThread, which runs no thread-detach code):
// the gate gives their in-flight places back once a waiting lookup finds their threads ended.

#include "dns/gate/DnsCenter.h"

#include "support/GateFakes.h"
#include "support/RowName.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using test_dns::CGateRig;
using test_dns::g_host;
using test_dns::Held;
using test_dns::SlowNotFound;
using test_dns::Success;
using test_support::CThread;
using test_support::WaitUntil;

constexpr DWORD START = 9000000;

struct CKillRow {
    const char* name;
    int killed;
    int alive;    // lookups that stay inside the real call until the end
    bool streak;  // the killed lookup is the probe of a streak
};

void PrintTo(const CKillRow& row, std::ostream* out) {
    *out << row.name;
}

const CKillRow KILL_ROWS[] = {
    {"TwoKilled", 2, 0, false},
    {"FiveKilled", 5, 0, false},
    {"FiveKilledBesideOneAlive", 5, 1, false},
    {"KilledProbe", 1, 0, true},
};

class GateKilledLookups : public ::testing::TestWithParam<CKillRow> {};

TEST_P(GateKilledLookups, PlacesComeBackAfterOnePoll) {
    const CKillRow& row = GetParam();
    CGateRig rig(START);
    DWORD lastFail = 0;
    // The test's own thread has looked up before, so that its next lookup is not its first
    // (a thread's first lookup heals without a poll: see the live state's tests).
    if (!row.streak) {
        ASSERT_EQ(rig.Lookup(), &g_host);
        rig.resolver.SkipToNextCall();
    }
    if (row.streak) {
        lastFail = START + 6000;
        rig.clock.Set(START);
        rig.resolver.Push(SlowNotFound(6000));
        ASSERT_EQ(rig.Lookup(), nullptr);
        ASSERT_EQ(rig.gate.SlowFailCount(), 1);
        // Past the window of level 1: the next lookup probes.
        rig.clock.Set(lastFail + 16000);
    }
    const LONG callsBefore = rig.resolver.Calls();
    const int inside = row.killed + row.alive;
    std::vector<int> plans;
    for (int i = 0; i < inside; ++i) {
        plans.push_back(rig.resolver.Push(Held(Success())));
    }

    rig.clock.Gather(inside);
    std::vector<std::unique_ptr<CThread>> threads;
    for (int i = 0; i < inside; ++i) {
        threads.push_back(std::make_unique<CThread>([&] { rig.Lookup(); }));
        ASSERT_TRUE(threads.back()->Started());
    }
    ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == callsBefore + inside; }));
    rig.clock.Gather(0);
    ASSERT_EQ(rig.gate.ActiveLookups(), inside);

    // The resolver hands out its plans in call order, not in thread order: kill threads, and
    // the plans left to release are those of the threads still alive.
    for (int i = 0; i < row.killed; ++i) {
        ASSERT_TRUE(::TerminateThread(threads[i]->Handle(), 0));
        ASSERT_TRUE(threads[i]->Join(10000));
    }

    const LONG sleepsBefore = rig.clock.Sleeps();
    hostent* next = rig.Lookup();
    const LONG polls = rig.clock.Sleeps() - sleepsBefore;
    EXPECT_EQ(polls, 1) << "the places of the killed lookups did not come back at once";
    EXPECT_EQ(rig.gate.ActiveLookups(), row.alive);
    if (row.streak) {
        // The killed probe counts as a completion that did not end the streak: refused, and
        // the next lookup finds nothing in flight and probes.
        EXPECT_EQ(next, nullptr);
        EXPECT_EQ(rig.resolver.Calls(), callsBefore + inside);
        EXPECT_EQ(rig.gate.SlowFailCount(), 1);
        const LONG sleepsNow = rig.clock.Sleeps();
        EXPECT_EQ(rig.Lookup(), &g_host);
        EXPECT_EQ(rig.clock.Sleeps(), sleepsNow);
        EXPECT_EQ(rig.gate.SlowFailCount(), 0);
    } else {
        EXPECT_EQ(next, &g_host);
        EXPECT_EQ(rig.resolver.Calls(), callsBefore + inside + 1);
    }

    rig.resolver.ReleaseAll();
    for (auto& thread : threads) {
        ASSERT_TRUE(thread->Join(10000));
    }
    EXPECT_EQ(rig.gate.ActiveLookups(), 0);
    // One completion per real call, the killed ones included.
    EXPECT_EQ(rig.gate.CompletionCounter(), -rig.resolver.Calls());

    // Nothing is left held: two lookups pass together without a wait, and a third waits.
    const LONG sleepsAfter = rig.clock.Sleeps();
    const LONG callsAfter = rig.resolver.Calls();
    rig.resolver.SkipToNextCall();
    const int first = rig.resolver.Push(Held(Success()));
    const int second = rig.resolver.Push(Held(Success()));
    CThread a([&] { rig.Lookup(); });
    ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == callsAfter + 1; }));
    CThread b([&] { rig.Lookup(); });
    ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == callsAfter + 2; }));
    EXPECT_EQ(rig.clock.Sleeps(), sleepsAfter);
    // The released lookup runs on a real thread: its completion is waited for inside the
    // poll, or the fake sleeps of the waiting lookup can all pass before that thread runs.
    const LONG completionBefore = rig.gate.CompletionCounter();
    rig.clock.OnSleep([&](LONG sleeps) {
        if (sleeps - sleepsAfter == 2) {
            rig.resolver.Release(first);
            EXPECT_TRUE(
                WaitUntil([&] { return rig.gate.CompletionCounter() == completionBefore - 1; }));
        }
    });
    EXPECT_EQ(rig.Lookup(), &g_host);
    rig.clock.OnSleep(nullptr);
    EXPECT_GE(rig.clock.Sleeps() - sleepsAfter, 2);
    rig.resolver.Release(second);
    ASSERT_TRUE(a.Join(10000));
    ASSERT_TRUE(b.Join(10000));
    EXPECT_EQ(rig.gate.ActiveLookups(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, GateKilledLookups, ::testing::ValuesIn(KILL_ROWS),
                         test_support::ROW_NAME);

// A waiting lookup looks at the holders' threads on every poll that brings no completion, but
// a thread that is still inside its lookup keeps its place.
TEST(GateKilledLookups, LiveHoldersKeepTheirPlaces) {
    CGateRig rig(START);
    const int first = rig.resolver.Push(Held(Success()));
    const int second = rig.resolver.Push(Held(Success()));
    CThread a([&] { rig.Lookup(); });
    ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == 1; }));
    CThread b([&] { rig.Lookup(); });
    ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == 2; }));

    EXPECT_EQ(rig.Lookup(), nullptr);
    EXPECT_EQ(rig.clock.Sleeps(), 80);
    EXPECT_EQ(rig.gate.ActiveLookups(), 2);
    rig.resolver.Release(first);
    rig.resolver.Release(second);
    ASSERT_TRUE(a.Join(10000));
    ASSERT_TRUE(b.Join(10000));
    EXPECT_EQ(rig.gate.ActiveLookups(), 0);
    EXPECT_EQ(rig.gate.CompletionCounter(), -2);
}

}  // namespace
