#include "dns/gate/DnsCenter.h"

#include "dns/stale/StaleHostBuffer.h"
#include "stale_rig.h"
#include "support/RowName.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using test_dns::Address;
using test_dns::CFakeResolver;
using test_dns::CHostEntry;
using test_dns::CScriptedClock;
using test_dns::CStaleSettingSource;
using test_dns::Held;
using test_dns::SlowNotFound;
using test_dns::Success;
using test_support::CThread;
using test_support::WaitUntil;

constexpr DWORD START = 5000000;
constexpr DWORD CALLER_ERROR = 0x0000BEEF;
constexpr const char* KNOWN = "known.example.test";
constexpr const char* FAILING = "failing.example.test";
constexpr const char* NEVER = "never.example.test";

// A gate over the scripted clock, the fake real function and a stale-answer setting, with
// one name whose answer has a few addresses and an alias.
struct CStaleRig : test_dns::CStaleGateRig {
    explicit CStaleRig(const wchar_t* environment, bool inRegistry = false, DWORD registry = 0)
        : CStaleGateRig(START, environment, inRegistry, registry) {}

    // KNOWN answered at START, then a slow failure of another name that ends `gapMs` later.
    void AnswerThenSlowFailure(DWORD gapMs) {
        resolver.Push({known.Get(), 0, 0});
        ASSERT_EQ(Lookup(KNOWN), known.Get());
        clock.Set(START + gapMs - 6000);
        resolver.Push(SlowNotFound(6000));
        ASSERT_EQ(Lookup(FAILING), nullptr);
        ASSERT_EQ(gate.SlowFailCount(), 1);
        ASSERT_EQ(gate.LastSlowFailTick(), START + gapMs);
    }

    void ExpectKnownAnswer(const hostent* served) {
        ASSERT_NE(served, nullptr);
        EXPECT_NE(served, known.Get()) << "the real function's entry, not a copy of its own";
        EXPECT_STREQ(served->h_name, "known-official.example.test");
        ASSERT_NE(served->h_aliases, nullptr);
        ASSERT_NE(served->h_addr_list, nullptr);
        ASSERT_NE(served->h_aliases[0], nullptr);
        EXPECT_STREQ(served->h_aliases[0], "alias.example.test");
        EXPECT_EQ(served->h_aliases[1], nullptr);
        ASSERT_NE(served->h_addr_list[0], nullptr);
        ASSERT_NE(served->h_addr_list[1], nullptr);
        EXPECT_EQ(reinterpret_cast<IN_ADDR*>(served->h_addr_list[0])->S_un.S_addr,
                  Address(192, 0, 2, 10).S_un.S_addr);
        EXPECT_EQ(reinterpret_cast<IN_ADDR*>(served->h_addr_list[1])->S_un.S_addr,
                  Address(192, 0, 2, 11).S_un.S_addr);
        EXPECT_EQ(served->h_addr_list[2], nullptr);
    }
};

// The setting, and whether a name answered 20 s before is served inside the refusal window.
struct SettingRow {
    const char* name;
    const wchar_t* environment;
    bool inRegistry;
    DWORD registry;
    bool served;
};

void PrintTo(const SettingRow& row, std::ostream* out) {
    *out << row.name;
}

const SettingRow kSettingRows[] = {
    {"Unset", nullptr, false, 0, false},
    {"EnvZero", L"0", false, 0, false},
    {"EnvThirty", L"30", false, 0, true},
    {"EnvShorterThanTheAge", L"19", false, 0, false},
    {"EnvMalformed", L"30s", false, 0, false},
    {"EnvAboveOneDay", L"100000", false, 0, true},
    {"RegistryThirty", nullptr, true, 30, true},
    {"RegistryZero", nullptr, true, 0, false},
    {"EnvZeroOverRegistry", L"0", true, 30, false},
    {"EnvOverRegistryZero", L"30", true, 0, true},
};

class StaleGateSetting : public testing::TestWithParam<SettingRow> {};

// The answer is 20 s old when asked for again, 1 s after the slow failure that began the
// streak: well inside the refusal window.
TEST_P(StaleGateSetting, ServedInTheWindowWithoutPauseQueryOrStreakChange) {
    const SettingRow& row = GetParam();
    CStaleRig rig(row.environment, row.inRegistry, row.registry);
    rig.AnswerThenSlowFailure(19000);
    rig.clock.Set(START + 20000);
    const LONG sleeps = rig.clock.Sleeps();
    const LONG completions = rig.gate.CompletionCounter();
    const int level = rig.gate.FailLevel();

    ::SetLastError(CALLER_ERROR);
    hostent* result = rig.Lookup("Known.EXAMPLE.test");
    EXPECT_EQ(::GetLastError(), CALLER_ERROR);
    if (row.served) {
        rig.ExpectKnownAnswer(result);
        EXPECT_EQ(rig.clock.Sleeps(), sleeps) << "a stale answer takes no pause";
    } else {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(rig.clock.Sleeps(), sleeps + 1);
    }
    EXPECT_EQ(rig.resolver.Calls(), 2);
    // Neither ended nor stamped, nor counted as a completion.
    EXPECT_EQ(rig.gate.SlowFailCount(), 1);
    EXPECT_EQ(rig.gate.LastSlowFailTick(), START + 19000);
    EXPECT_EQ(rig.gate.CompletionCounter(), completions);
    EXPECT_EQ(rig.gate.ActiveLookups(), 0);
    EXPECT_EQ(rig.gate.FailLevel(), level);

    // A name never answered is refused as always.
    ::SetLastError(CALLER_ERROR);
    EXPECT_EQ(rig.Lookup(NEVER), nullptr);
    EXPECT_EQ(::GetLastError(), CALLER_ERROR);
    EXPECT_EQ(rig.resolver.Calls(), 2);
}

INSTANTIATE_TEST_SUITE_P(Table, StaleGateSetting, testing::ValuesIn(kSettingRows),
                         test_support::ROW_NAME);

TEST(StaleGate, TooOldByOneMillisecondIsRefusedWithThePause) {
    CStaleRig rig(L"20");
    rig.AnswerThenSlowFailure(19000);
    rig.clock.Set(START + 20000);
    const LONG sleeps = rig.clock.Sleeps();
    rig.ExpectKnownAnswer(rig.Lookup(KNOWN));
    rig.clock.Set(START + 20001);
    EXPECT_EQ(rig.Lookup(KNOWN), nullptr);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps + 1);
    EXPECT_EQ(rig.resolver.Calls(), 2);
}

// An answer's age counts from the start of the lookup that got it: a real call that took 4 s
// leaves an answer 4 s old when it returns.
TEST(StaleGate, AgeCountsFromTheStartOfTheLookupThatGotIt) {
    CStaleRig rig(L"20");
    rig.resolver.Push({rig.known.Get(), 0, 4000});
    ASSERT_EQ(rig.Lookup(KNOWN), rig.known.Get());
    ASSERT_EQ(rig.clock.Now(), START + 4000);
    rig.clock.Set(START + 13000);
    rig.resolver.Push(SlowNotFound(6000));
    ASSERT_EQ(rig.Lookup(FAILING), nullptr);
    ASSERT_EQ(rig.gate.SlowFailCount(), 1);
    rig.clock.Set(START + 20000);
    rig.ExpectKnownAnswer(rig.Lookup(KNOWN));
    // 20 s after the call began, 16 s after it returned: too old.
    rig.clock.Set(START + 20001);
    EXPECT_EQ(rig.Lookup(KNOWN), nullptr);
    EXPECT_EQ(rig.resolver.Calls(), 2);
}

TEST(StaleGate, StaleAnswersLeaveTheWindowAndTheProbeWhereTheyWere) {
    CStaleRig rig(L"600");
    rig.AnswerThenSlowFailure(10000);
    const DWORD failEnd = START + 10000;
    const int level = rig.gate.FailLevel();
    const DWORD windowEnd =
        failEnd + CDnsCenter::REFUSAL_BASE_MS + CDnsCenter::REFUSAL_STEP_MS * level;

    // Stale answers all through the window, the last one a millisecond before its end.
    for (DWORD at = failEnd + 500; at < windowEnd; at += 2500) {
        rig.clock.Set(at);
        rig.ExpectKnownAnswer(rig.Lookup(KNOWN));
    }
    rig.clock.Set(windowEnd - 1);
    rig.ExpectKnownAnswer(rig.Lookup(KNOWN));
    EXPECT_EQ(rig.resolver.Calls(), 2);

    // The window still ends where the slow failure put it: there the name goes to the real
    // function as the probe, whose success ends the streak and is remembered anew.
    rig.clock.Set(windowEnd);
    rig.resolver.Push({rig.known.Get(), 0, 0});
    EXPECT_EQ(rig.Lookup(KNOWN), rig.known.Get());
    EXPECT_EQ(rig.resolver.Calls(), 3);
    EXPECT_EQ(rig.gate.SlowFailCount(), 0);
}

TEST(StaleGate, ServedAfterWaitingForAProbeThatFailedSlowly) {
    CStaleRig rig(L"120");
    rig.AnswerThenSlowFailure(10000);
    // Past any window, inside the streak's life: the next lookup is the probe.
    rig.clock.Set(START + 10000 + 50000);
    const int probe = rig.resolver.Push(Held(SlowNotFound(6000)));
    bool released = false;
    rig.clock.OnSleep([&](LONG) {
        if (!released) {
            released = true;
            rig.resolver.Release(probe);
            EXPECT_TRUE(WaitUntil([&] { return rig.gate.CompletionCounter() == -3; }));
        }
    });
    CThread prober([&] { rig.Lookup(FAILING); });
    ASSERT_TRUE(prober.Started());
    ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == 3; }));
    const LONG sleeps = rig.clock.Sleeps();

    ::SetLastError(CALLER_ERROR);
    hostent* result = rig.Lookup(KNOWN);
    EXPECT_EQ(::GetLastError(), CALLER_ERROR);
    ASSERT_TRUE(prober.Join(10000));
    rig.ExpectKnownAnswer(result);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps + 1) << "one poll, then the stale answer";
    EXPECT_EQ(rig.resolver.Calls(), 3);
    EXPECT_EQ(rig.gate.SlowFailCount(), 2);
}

TEST(StaleGate, ServedAfterEightyPollsWithTwoLookupsHeld) {
    CStaleRig rig(L"120");
    rig.resolver.Push({rig.known.Get(), 0, 0});
    ASSERT_EQ(rig.Lookup(KNOWN), rig.known.Get());
    const int first = rig.resolver.Push(Held(Success()));
    const int second = rig.resolver.Push(Held(Success()));
    CThread one([&] { rig.Lookup("one.example.test"); });
    ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == 2; }));
    CThread two([&] { rig.Lookup("two.example.test"); });
    ASSERT_TRUE(WaitUntil([&] { return rig.gate.ActiveLookups() == 2; }));

    const LONG sleeps = rig.clock.Sleeps();
    ::SetLastError(CALLER_ERROR);
    hostent* result = rig.Lookup(KNOWN);
    EXPECT_EQ(::GetLastError(), CALLER_ERROR);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps + CDnsCenter::MAX_WAIT_POLLS);
    rig.resolver.Release(first);
    rig.resolver.Release(second);
    ASSERT_TRUE(one.Join(10000));
    ASSERT_TRUE(two.Join(10000));
    rig.ExpectKnownAnswer(result);
    EXPECT_EQ(rig.resolver.Calls(), 3);
    EXPECT_EQ(rig.gate.SlowFailCount(), 0);
}

TEST(StaleGate, ThreadDetachFreesTheThreadsEntry) {
    CStaleRig rig(L"120");
    rig.AnswerThenSlowFailure(10000);
    rig.clock.Set(START + 11000);
    const LONG before = CStaleHostBuffer::LiveBuffers();
    LONG during = 0;
    LONG after = 0;
    {
        CThread thread([&] {
            rig.ExpectKnownAnswer(rig.Lookup(KNOWN));
            during = CStaleHostBuffer::LiveBuffers();
            rig.gate.OnThreadDetach();
            after = CStaleHostBuffer::LiveBuffers();
        });
    }
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(after, before);
}

}  // namespace
