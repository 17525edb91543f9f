#include "HostByNameCall.h"
#include "dns/gate/DnsCenter.h"
#include "dns/shared_streak/SharedStreak.h"
#include "SharedStreakSection.h"

#include "support/GateFakes.h"
#include "support/RowName.h"
#include "support/Thread.h"
#include "support/UniqueName.h"
#include "support/WaitUntil.h"
#include "utils/ThreadIdentity.h"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>

namespace {

using test_dns::CFakeResolver;
using test_dns::CScriptedClock;
using test_dns::g_host;
using test_dns::Held;
using test_dns::SlowNotFound;
using test_dns::Success;
using test_support::CThread;
using test_support::WaitUntil;

constexpr DWORD START = 5000000;
constexpr int PROCESSES = 3;
constexpr LONG64 BOOT = 1800000000000;

LONG64 Word(LONG64 sequence, unsigned low) {
    return (sequence << CSharedStreakLayout::LOW_BITS) | low;
}

// Processes as tokens: process i has token i + 1 and ends when the test says so.
struct CFakeSession {
    std::atomic<bool> ended[PROCESSES + 1]{};
};

class CFakeProcess final : public CProbeOwners {
public:
    CFakeProcess(CFakeSession& session, LONG64 token) noexcept
        : m_session(session), m_token(token) {}
    LONG64 OwnToken() noexcept override { return m_token; }
    bool HasEnded(LONG64 token) noexcept override {
        return token >= 1 && token <= PROCESSES && m_session.ended[token].load();
    }
    LONG64 BootTime() noexcept override { return BOOT; }

private:
    CFakeSession& m_session;
    LONG64 m_token;
};

// Two gates, as two processes of one session, over one in-memory shared state, one clock
// (the machine's) and one fake name service that counts the queries of both.
struct CTwoProcesses {
    static constexpr const char* NAME = "host.example";

    // With `realThreads`, both share the system's owners: tokens of real threads.
    explicit CTwoProcesses(bool realThreads = false)
        : clock(START), resolver(clock), a(clock, &settings), b(clock, &settings) {
        CSharedStreak::Prepare(state, realThreads ? system.BootTime() : BOOT);
        a.ShareStreakOver(state, realThreads ? static_cast<CProbeOwners&>(system) : ownerA);
        b.ShareStreakOver(state, realThreads ? static_cast<CProbeOwners&>(system) : ownerB);
    }

    // A slow failure in `gate`, returning at `end`.
    void SlowFailure(CDnsCenter& gate, DWORD end) {
        clock.Set(end - 6000);
        resolver.SkipToNextCall();
        resolver.Push(SlowNotFound(6000));
        const LONG before = resolver.Calls();
        ASSERT_EQ(GateGetHostByName(gate, resolver.Real(), NAME), nullptr);
        ASSERT_EQ(resolver.Calls(), before + 1);
    }
    unsigned SharedCount() const noexcept {
        return static_cast<unsigned>(state.sequence & CSharedStreakLayout::LOW_MASK);
    }

    CScriptedClock clock;
    CFakeResolver resolver;
    test_dns::CShareStreakOn settings;
    CSharedStreakLayout state{};
    CFakeSession session;
    CFakeProcess ownerA{session, 1};
    CFakeProcess ownerB{session, 2};
    CSystemProbeOwners system;
    CDnsCenter a;
    CDnsCenter b;
};

TEST(SharedStreak, SlowFailureInOneRefusesTheOtherAtOnce) {
    CTwoProcesses rig;
    const DWORD end = START + 6000;
    rig.SlowFailure(rig.a, end);
    EXPECT_EQ(rig.SharedCount(), 1u);
    // The gates keep no streak of their own.
    EXPECT_EQ(rig.a.SlowFailCount(), 0);

    // B has never seen a failure: refused after one pause, with no query. Level 1: 16 s.
    rig.clock.Set(end + 100);
    const LONG sleeps = rig.clock.Sleeps();
    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    EXPECT_EQ(rig.resolver.Calls(), 1);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps + 1);
    rig.clock.Set(end + 15999);
    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    EXPECT_EQ(rig.resolver.Calls(), 1);

    // At the window's end B probes, fails slowly again 22 s after the first: level 4, 34 s.
    rig.clock.Set(end + 16000);
    rig.resolver.SkipToNextCall();
    rig.resolver.Push(SlowNotFound(6000));
    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    EXPECT_EQ(rig.resolver.Calls(), 2);
    EXPECT_EQ(rig.SharedCount(), 2u);
    const DWORD second = end + 22000;
    rig.clock.Set(second + 33999);
    EXPECT_EQ(GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    EXPECT_EQ(rig.resolver.Calls(), 2);
    EXPECT_EQ(rig.state.level & CSharedStreakLayout::LOW_MASK, 4);
}

TEST(SharedStreak, SuccessInOneEndsItForBoth) {
    CTwoProcesses rig;
    const DWORD end = START + 6000;
    rig.SlowFailure(rig.a, end);
    rig.clock.Set(end + 16000);
    rig.resolver.SkipToNextCall();
    rig.resolver.Push(Success(200));
    EXPECT_EQ(GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME), &g_host);
    EXPECT_EQ(rig.SharedCount(), 0u);
    EXPECT_EQ(rig.state.probeToken, 0);

    // B, which would have been inside a window of its own, goes straight to the service.
    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), &g_host);
    EXPECT_EQ(rig.resolver.Calls(), 3);

    // A new streak starts from an empty history and level 0: level 1 again, 16 s.
    const DWORD next = rig.clock.Now() + 6000;
    rig.SlowFailure(rig.b, next);
    rig.clock.Set(next + 15999);
    EXPECT_EQ(GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    rig.clock.Set(next + 16000);
    EXPECT_EQ(GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME), &g_host);
    EXPECT_EQ(rig.resolver.Calls(), 5);
}

TEST(SharedStreak, StreakExpiresForEveryoneAfterTwoMinutes) {
    CTwoProcesses rig;
    const DWORD end = START + 6000;
    rig.SlowFailure(rig.a, end);
    rig.clock.Set(end + CDnsCenter::STREAK_EXPIRY_MS + 1);
    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), &g_host);
    EXPECT_EQ(rig.SharedCount(), 0u);
    EXPECT_EQ(rig.resolver.Calls(), 2);
}

// A's probe is in flight; B's lookup waits for it and follows its outcome.
struct ProbeRow {
    const char* name;
    test_dns::CCallPlan outcome;
    bool bPasses;
};

class OneProbeForBoth : public testing::TestWithParam<ProbeRow> {};

TEST_P(OneProbeForBoth, TheOtherWaitsAndFollows) {
    const ProbeRow& row = GetParam();
    CTwoProcesses rig;
    const DWORD end = START + 6000;
    rig.SlowFailure(rig.a, end);
    rig.clock.Set(end + 16000);

    rig.resolver.SkipToNextCall();
    const int held = rig.resolver.Push(Held(row.outcome));
    hostent* probeResult = &g_host;
    CThread probe(
        [&] { probeResult = GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME); });
    ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == 2; }));
    EXPECT_EQ(rig.state.probeToken, 1);

    // On B's fifth poll the probe comes back.
    std::atomic<bool> released{false};
    rig.clock.OnSleep([&](LONG sleeps) {
        if (sleeps == 5 && !released.exchange(true)) {
            rig.resolver.Release(held);
            WaitUntil([&] { return rig.state.probeToken == 0; });
        }
    });
    hostent* result = GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME);
    ASSERT_TRUE(probe.Join(CThread::JOIN_BOUND_MS));
    EXPECT_TRUE(released.load());
    EXPECT_EQ(result == &g_host, row.bPasses);
    // B queried only when the probe's outcome let it.
    EXPECT_EQ(rig.resolver.Calls(), row.bPasses ? 3 : 2);
    EXPECT_EQ(rig.state.probeToken, 0);
    rig.clock.OnSleep(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, OneProbeForBoth,
                         testing::Values(ProbeRow{"SlowFailure", SlowNotFound(6000), false},
                                         ProbeRow{"Success", Success(300), true}),
                         test_support::ROW_NAME);

// A probe token planted in the state: whether B takes the probe over or waits.
struct TokenRow {
    const char* name;
    LONG64 token;
    ULONGLONG ageMs;
    bool ownerEnded;
    // The polls before B takes it over; -1: never, B is refused after its 80 polls.
    LONG pollsBeforeTakeover;
};

class ProbeToken : public testing::TestWithParam<TokenRow> {};

TEST_P(ProbeToken, OfAnEndedOrOldOwnerIsTakenOver) {
    const TokenRow& row = GetParam();
    CTwoProcesses rig;
    const DWORD end = START + 6000;
    rig.SlowFailure(rig.a, end);
    rig.clock.Set(end + 16000);
    rig.state.probeToken = row.token;
    rig.state.probeTick = static_cast<LONG64>(rig.clock.Now64() - row.ageMs);
    rig.session.ended[row.token] = row.ownerEnded;

    const LONG sleeps = rig.clock.Sleeps();
    rig.resolver.SkipToNextCall();
    rig.resolver.Push(Success());
    hostent* result = GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME);
    if (row.pollsBeforeTakeover >= 0) {
        EXPECT_EQ(result, &g_host);
        EXPECT_EQ(rig.resolver.Calls(), 2);
        EXPECT_EQ(rig.clock.Sleeps(), sleeps + row.pollsBeforeTakeover);
        EXPECT_EQ(rig.state.probeToken, 0);
    } else {
        // A live, young probe elsewhere that never comes back: the usual 80 polls, then no.
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(rig.resolver.Calls(), 1);
        EXPECT_EQ(rig.clock.Sleeps(), sleeps + CDnsCenter::MAX_WAIT_POLLS);
        EXPECT_EQ(rig.state.probeToken, row.token);
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, ProbeToken,
                         testing::Values(TokenRow{"OwnerEnded", 3, 1000, true, 0},
                                         TokenRow{"OlderThan30s", 3, 30000, false, 0},
                                         TokenRow{"TurnsOldWhileWaitedOn", 3, 29999, false, 1},
                                         TokenRow{"YoungAndAlive", 3, 1000, false, -1}),
                         test_support::ROW_NAME);

TEST(SharedStreak, ProbeGoneStaleWhileWaitedOnIsTakenOver) {
    CTwoProcesses rig;
    const DWORD end = START + 6000;
    rig.SlowFailure(rig.a, end);
    rig.clock.Set(end + 16000);
    rig.state.probeToken = 3;
    rig.state.probeTick = static_cast<LONG64>(rig.clock.Now64());
    rig.clock.OnSleep([&](LONG sleeps) {
        if (sleeps == 10) {
            rig.session.ended[3] = true;
        }
    });
    const LONG sleeps = rig.clock.Sleeps();
    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), &g_host);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps + 10);
    EXPECT_EQ(rig.resolver.Calls(), 2);
    rig.clock.OnSleep(nullptr);
}

// A probe's thread killed inside its lookup, in the probing process itself: the next lookup
// waits one poll, the healer counts the killed lookup's completion and gives its probe back,
// and the streak standing, it is refused, as with the setting off; the one after it probes.
TEST(SharedStreak, AProbeKilledInItsOwnProcessIsTakenBackAfterOnePoll) {
    CTwoProcesses rig(true);
    const DWORD end = START + 6000;
    rig.SlowFailure(rig.a, end);
    rig.clock.Set(end + 16000);
    rig.resolver.SkipToNextCall();
    rig.resolver.Push(Held(Success()));
    {
        CThread probe([&] { GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME); });
        ASSERT_TRUE(WaitUntil([&] { return rig.resolver.Calls() == 2; }));
        EXPECT_EQ(utils::CThreadIdentity::ThreadId(static_cast<ULONGLONG>(rig.state.probeToken)),
                  probe.Id())
            << "the token names the probing thread";
        ASSERT_TRUE(::TerminateThread(probe.Handle(), 9));
        ASSERT_TRUE(probe.Join(10000));
    }
    const LONG sleeps = rig.clock.Sleeps();
    EXPECT_EQ(GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps + 1);
    EXPECT_EQ(rig.state.probeToken, 0) << "the healer gave it back";
    EXPECT_EQ(GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME), &g_host);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps + 1);
    EXPECT_EQ(rig.resolver.Calls(), 3);
    EXPECT_EQ(rig.SharedCount(), 0u);
    EXPECT_EQ(rig.state.probeToken, 0);
}

// The identities of real threads, for planted probe tokens: threads of this process and of a
// second one (started suspended, so that it never runs), alive or ended.
class CThreadTokens {
public:
    CThreadTokens() : m_live([this] { ::WaitForSingleObject(m_endLive.get(), INFINITE); }) {
        {
            CThread ended(
                [this] { m_endedHere = static_cast<LONG64>(utils::CThreadIdentity::Current()); });
            ended.Join(CThread::JOIN_BOUND_MS);
        }
        m_liveHere = TokenOf(m_live.Handle());
        m_liveThere = StartSuspended(&m_child);
        utils::CHandle ended;
        m_endedThere = StartSuspended(&ended);
        ::TerminateProcess(ended.get(), 0);
        ::WaitForSingleObject(ended.get(), 10000);
    }
    ~CThreadTokens() {
        ::SetEvent(m_endLive.get());
        if (m_child) {
            ::TerminateProcess(m_child.get(), 0);
            ::WaitForSingleObject(m_child.get(), 10000);
        }
    }

    LONG64 LiveHere() const noexcept { return m_liveHere; }
    LONG64 EndedHere() const noexcept { return m_endedHere; }
    LONG64 LiveThere() const noexcept { return m_liveThere; }
    LONG64 EndedThere() const noexcept { return m_endedThere; }

private:
    // As utils::CThreadIdentity composes it, from outside the thread.
    static LONG64 TokenOf(HANDLE thread) {
        FILETIME creation{}, exit{}, kernel{}, user{};
        if (!::GetThreadTimes(thread, &creation, &exit, &kernel, &user)) {
            return 0;
        }
        return static_cast<LONG64>((static_cast<ULONGLONG>(creation.dwLowDateTime | 1) << 32) |
                                   ::GetThreadId(thread));
    }
    // This test program, suspended before its first instruction: its first thread's token.
    static LONG64 StartSuspended(utils::CHandle* process) {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                              nullptr, nullptr, &startup, &info)) {
            return 0;
        }
        process->reset(info.hProcess);
        utils::CHandle thread(info.hThread);
        return TokenOf(thread.get());
    }

    utils::CHandle m_endLive{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    utils::CHandle m_child;
    CThread m_live;
    LONG64 m_liveHere = 0;
    LONG64 m_endedHere = 0;
    LONG64 m_liveThere = 0;
    LONG64 m_endedThere = 0;
};

// A real thread's token planted as the probe's, in a streak whose window has passed, with the
// probe's time ahead or behind: a thread that has ended, here or in another process, or the
// caller itself, is taken over at once; a live one that has no part in the streak holds the
// probe until PROBE_TAKEOVER_MS after the first read, whatever its time.
struct ThreadTokenRow {
    const char* name;
    LONG64 (*token)(const CThreadTokens& threads);
    // The probe's time from now.
    LONG64 fromNowMs;
    bool held;
};

class PlantedThreadToken : public testing::TestWithParam<ThreadTokenRow> {};

TEST_P(PlantedThreadToken, IsHeldByALiveThreadForThirtySecondsFromTheReadAtMost) {
    const ThreadTokenRow& row = GetParam();
    const CThreadTokens threads;
    CTwoProcesses rig(true);
    const ULONGLONG read = rig.clock.Now64();
    rig.state.sequence = Word(5, 1);
    rig.state.level = Word(5, 1);
    rig.state.failTicks[4] = static_cast<LONG64>(read - 20000);
    const LONG64 token = row.token(threads);
    ASSERT_NE(token, 0);
    rig.state.probeToken = token;
    rig.state.probeTick = static_cast<LONG64>(read) + row.fromNowMs;

    const LONG sleeps = rig.clock.Sleeps();
    rig.resolver.Push(Success());
    hostent* result = GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME);
    if (!row.held) {
        EXPECT_EQ(result, &g_host);
        EXPECT_EQ(rig.clock.Sleeps(), sleeps);
        EXPECT_EQ(rig.resolver.Calls(), 1);
        EXPECT_EQ(rig.state.probeToken, 0);
        return;
    }
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(rig.clock.Sleeps(), sleeps + CDnsCenter::MAX_WAIT_POLLS);
    EXPECT_EQ(rig.resolver.Calls(), 0);
    EXPECT_EQ(rig.state.probeToken, token);
    EXPECT_LE(static_cast<ULONGLONG>(rig.state.probeTick), read) << "written back as now";
    rig.clock.Set(static_cast<DWORD>(read + CSharedStreak::PROBE_TAKEOVER_MS));
    EXPECT_EQ(GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME), &g_host);
    EXPECT_EQ(rig.resolver.Calls(), 1);
    EXPECT_EQ(rig.state.probeToken, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, PlantedThreadToken,
    testing::Values(
        ThreadTokenRow{"EndedThreadOfThisProcess",
                       [](const CThreadTokens& t) { return t.EndedHere(); }, -1000, false},
        ThreadTokenRow{"EndedThreadOfAnotherProcess",
                       [](const CThreadTokens& t) { return t.EndedThere(); }, -1000, false},
        ThreadTokenRow{"TheCallingThread",
                       [](const CThreadTokens&) {
                           return static_cast<LONG64>(utils::CThreadIdentity::Current());
                       },
                       -1000, false},
        ThreadTokenRow{"LiveThreadOfThisProcess",
                       [](const CThreadTokens& t) { return t.LiveHere(); }, -1000, true},
        ThreadTokenRow{"LiveThreadOfThisProcessAhead",
                       [](const CThreadTokens& t) { return t.LiveHere(); }, 40000, true},
        ThreadTokenRow{"LiveThreadOfAnotherProcess",
                       [](const CThreadTokens& t) { return t.LiveThere(); }, -1000, true},
        ThreadTokenRow{"LiveThreadOfAnotherProcessAnHourAhead",
                       [](const CThreadTokens& t) { return t.LiveThere(); }, 3600000, true}),
    test_support::ROW_NAME);

// Garbage, field by field: the process that reads it uses its own gate from then on, which
// starts with no streak, whatever the state claims.
struct GarbageRow {
    const char* name;
    std::function<void(CSharedStreakLayout&, ULONGLONG now)> plant;
};

class Garbage : public testing::TestWithParam<GarbageRow> {};

TEST_P(Garbage, IsRejectedAndTheGateIsTheProcesssOwn) {
    CTwoProcesses rig;
    // A streak of three failures the process has seen, at sequence 5.
    rig.state.sequence = Word(5, 3);
    for (LONG64& tick : const_cast<LONG64(&)[6]>(rig.state.failTicks)) {
        tick = static_cast<LONG64>(rig.clock.Now64() - 1000);
    }
    rig.clock.Advance(20000);
    ASSERT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    ASSERT_EQ(rig.resolver.Calls(), 0);

    GetParam().plant(rig.state, rig.clock.Now64());
    const CSharedStreakLayout planted = const_cast<const CSharedStreakLayout&>(rig.state);
    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), &g_host);
    EXPECT_EQ(rig.resolver.Calls(), 1);
    // From now on its own streak: a slow failure is its own and is not written there.
    rig.resolver.SkipToNextCall();
    rig.resolver.Push(SlowNotFound(6000));
    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    EXPECT_EQ(rig.b.SlowFailCount(), 1);
    EXPECT_EQ(rig.state.sequence, planted.sequence);
    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    EXPECT_EQ(rig.resolver.Calls(), 2);
}

const GarbageRow kGarbageRows[] = {
    {"WrongSize", [](CSharedStreakLayout& s, ULONGLONG) { s.size = 80; }},
    {"WrongVersion",
     [](CSharedStreakLayout& s, ULONGLONG) { s.version = CSharedStreakLayout::VERSION + 1; }},
    {"CountOver6", [](CSharedStreakLayout& s, ULONGLONG) { s.sequence = Word(9, 7); }},
    {"CountAboveSequence", [](CSharedStreakLayout& s, ULONGLONG) { s.sequence = Word(1, 3); }},
    {"NegativeSequence", [](CSharedStreakLayout& s, ULONGLONG) { s.sequence = -8; }},
    {"LevelOver6", [](CSharedStreakLayout& s, ULONGLONG) { s.level = Word(5, 7); }},
    {"LevelAheadOfSequence", [](CSharedStreakLayout& s, ULONGLONG) { s.level = Word(6, 2); }},
    {"SequenceGoesBack", [](CSharedStreakLayout& s, ULONGLONG) { s.sequence = Word(4, 3); }},
};

INSTANTIATE_TEST_SUITE_P(Fields, Garbage, testing::ValuesIn(kGarbageRows), test_support::ROW_NAME);

// Failure times ahead of the reader's clock, planted or stamped by another process after this
// one read its clock: read as the first reader's now, and written back so. The newest of a
// streak of three at the longest level: refused for one window from the first read, no longer.
struct AheadRow {
    const char* name;
    LONG64 (*newest)(ULONGLONG now);
};

class FailTimeAhead : public testing::TestWithParam<AheadRow> {};

TEST_P(FailTimeAhead, RefusesForOneWindowFromTheReadAtMost) {
    CTwoProcesses rig;
    const ULONGLONG read = rig.clock.Now64();
    rig.state.sequence = Word(5, 3);
    rig.state.level = Word(5, 6);
    rig.state.failTicks[2] = static_cast<LONG64>(read - 9000);
    rig.state.failTicks[3] = static_cast<LONG64>(read - 3000);
    rig.state.failTicks[4] = GetParam().newest(read);

    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    EXPECT_EQ(rig.state.failTicks[4], static_cast<LONG64>(read)) << "written back as now";
    rig.clock.Set(static_cast<DWORD>(read + CSharedStreak::LONGEST_WINDOW_MS - 1));
    EXPECT_EQ(GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    EXPECT_EQ(rig.resolver.Calls(), 0);
    // The window's end: A probes, and its success ends the streak.
    rig.clock.Set(static_cast<DWORD>(read + CSharedStreak::LONGEST_WINDOW_MS));
    rig.resolver.SkipToNextCall();
    rig.resolver.Push(Success());
    EXPECT_EQ(GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME), &g_host);
    EXPECT_EQ(rig.resolver.Calls(), 1);
    EXPECT_EQ(rig.SharedCount(), 0u);
    EXPECT_TRUE(rig.a.SlowFailCount() == 0 && rig.b.SlowFailCount() == 0) << "still shared";
}

INSTANTIATE_TEST_SUITE_P(
    Times, FailTimeAhead,
    testing::Values(
        AheadRow{"ByTwoSeconds", [](ULONGLONG now) { return static_cast<LONG64>(now + 2000); }},
        AheadRow{"ByTheLongestWindow",
                 [](ULONGLONG now) {
                     return static_cast<LONG64>(now + CSharedStreak::LONGEST_WINDOW_MS);
                 }},
        AheadRow{"ByAnHour", [](ULONGLONG now) { return static_cast<LONG64>(now + 3600000); }},
        AheadRow{"AtTheEndOfTime", [](ULONGLONG) { return static_cast<LONG64>(-1); }}),
    test_support::ROW_NAME);

TEST(SharedStreak, SettingOffLeavesTheStateAlone) {
    test_dns::CScriptedClock clock(START);
    CFakeResolver resolver(clock);
    CSharedStreakLayout state{};
    CFakeSession session;
    CFakeProcess owner(session, 1);
    CDnsCenter gate(clock);
    gate.ShareStreakOver(state, owner);
    resolver.Push(SlowNotFound(6000));
    EXPECT_EQ(GateGetHostByName(gate, resolver.Real(), "host.example"), nullptr);
    EXPECT_EQ(gate.SlowFailCount(), 1);
    EXPECT_EQ(state.size, 0u);
    EXPECT_EQ(state.sequence, 0);
}

// The reverse gate's way: the setting on, and a streak of its own all the same.
TEST(SharedStreak, AGateThatKeepsItsOwnStreakLeavesTheStateAlone) {
    test_dns::CScriptedClock clock(START);
    CFakeResolver resolver(clock);
    test_dns::CShareStreakOn settings;
    CSharedStreakLayout state{};
    CSharedStreak::Prepare(state, BOOT);
    CFakeSession session;
    CFakeProcess owner(session, 1);
    CDnsCenter gate(clock, &settings);
    gate.ShareStreakOver(state, owner);
    gate.KeepOwnStreak();
    resolver.Push(SlowNotFound(6000));
    EXPECT_EQ(GateGetHostByName(gate, resolver.Real(), "host.example"), nullptr);
    EXPECT_EQ(gate.SlowFailCount(), 1);
    EXPECT_EQ(state.sequence, 0);
}

TEST(SharedStreak, LevelFollowsTheGatesRule) {
    // The table of the fail level's changes by average interval, from level 3.
    const struct {
        ULONGLONG average;
        int level;
    } rows[] = {{27000, 6}, {27001, 5}, {33000, 5}, {33001, 4}, {39000, 4}, {39001, 3},
                {45000, 3}, {45001, 2}, {56999, 2}, {57000, 1}, {62999, 1}, {63000, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.average);
        EXPECT_EQ(CFailLevel::NextLevel(3, 3, row.average * 2).level, row.level);
    }
    EXPECT_EQ(CFailLevel::NextLevel(5, 1, 0).level, 1);
    EXPECT_EQ(CFailLevel::NextLevel(5, 0, 0).level, 0);
    EXPECT_EQ(CFailLevel::NextLevel(5, 6, 5000).level, 6);
}

// A file of the test's own in the temporary folder, removed at the end.
struct CScratchFile {
    CScratchFile() {
        wchar_t folder[MAX_PATH + 1];
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
        path = std::wstring(folder, length) + test_support::UniqueName(L"dnsgate-streak-test");
    }
    ~CScratchFile() { ::DeleteFileW(path.c_str()); }
    std::wstring path;
};

// The section itself: the user's processes only, one memory for every opener, prepared once,
// and kept in its file when no one holds it.
TEST(SharedStreakSection, HasAnOwnerOnlyDaclAndOneMemoryForEveryOpener) {
    const std::wstring name = test_support::UniqueName(L"Local\\dnsgate-streak-test");
    CScratchFile file;
    utils::CHandle section1, section2;
    utils::CMappedView view1, view2;
    const char* reason = "";
    CSharedStreakLayout* first =
        OpenSharedStreakSection(name.c_str(), file.path.c_str(), BOOT, &section1, &view1, &reason);
    ASSERT_NE(first, nullptr) << reason;
    EXPECT_EQ(first->size, sizeof(CSharedStreakLayout));
    EXPECT_EQ(first->version, CSharedStreakLayout::VERSION);
    EXPECT_EQ(first->boot, BOOT);
    first->sequence = Word(7, 1);
    CSharedStreakLayout* second = OpenSharedStreakSection(name.c_str(), file.path.c_str(), BOOT + 5,
                                                          &section2, &view2, &reason);
    ASSERT_NE(second, nullptr) << reason;
    EXPECT_NE(first, second);
    EXPECT_EQ(second->sequence, Word(7, 1));
    EXPECT_EQ(second->boot, BOOT);

    // The section's DACL as it was given. (The file's is given too, but Wine shows a file's
    // security from its Unix permissions, so there is nothing to read back here.)
    {
        HANDLE object = section1.get();
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(dacl, nullptr);
        EXPECT_EQ(dacl->AceCount, 1);
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, 0, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        utils::CHandle token;
        ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()));
        alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        DWORD length = 0;
        ASSERT_TRUE(::GetTokenInformation(token.get(), TokenUser, user, sizeof(user), &length));
        EXPECT_TRUE(::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart),
                               reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
        ::LocalFree(descriptor);
    }

    // No one holds it any more: the next opener finds the streak in the file.
    view1.reset();
    view2.reset();
    section1.reset();
    section2.reset();
    CSharedStreakLayout* later =
        OpenSharedStreakSection(name.c_str(), file.path.c_str(), BOOT, &section1, &view1, &reason);
    ASSERT_NE(later, nullptr) << reason;
    EXPECT_EQ(later->sequence, Word(7, 1));
}

TEST(SharedStreak, AStateOfAnEarlierBootIsForgottenNotRejected) {
    CTwoProcesses rig;
    // A streak whose ticks, of another boot, lie far ahead of this boot's clock.
    rig.state.boot = BOOT - 3600000;
    rig.state.sequence = Word(9, 2);
    rig.state.level = Word(9, 5);
    rig.state.failTicks[7 % 6] = static_cast<LONG64>(rig.clock.Now64() + 3600000);
    rig.state.failTicks[8 % 6] = static_cast<LONG64>(rig.clock.Now64() + 3600000);
    rig.state.probeToken = 3;
    rig.state.probeTick = static_cast<LONG64>(rig.clock.Now64() + 3600000);
    EXPECT_EQ(GateGetHostByName(rig.b, rig.resolver.Real(), CTwoProcesses::NAME), &g_host);
    EXPECT_EQ(rig.state.boot, BOOT);
    EXPECT_EQ(rig.state.sequence, Word(10, 0));
    EXPECT_EQ(rig.state.probeToken, 0);
    // Still shared: a slow failure in B refuses A.
    rig.SlowFailure(rig.b, rig.clock.Now() + 6000);
    EXPECT_EQ(rig.SharedCount(), 1u);
    EXPECT_EQ(GateGetHostByName(rig.a, rig.resolver.Real(), CTwoProcesses::NAME), nullptr);
    EXPECT_EQ(rig.resolver.Calls(), 2);
}

TEST(SharedStreakSection, APlantedSectionIsMappedButNotBelieved) {
    const std::wstring name = test_support::UniqueName(L"Local\\dnsgate-streak-planted");
    utils::CHandle planted(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()));
    ASSERT_TRUE(planted);
    utils::CMappedView plantedView(::MapViewOfFile(planted.get(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_TRUE(plantedView);
    static_cast<DWORD*>(plantedView.get())[0] = 0x1234;

    utils::CHandle section;
    utils::CMappedView view;
    const char* reason = "";
    CScratchFile file;
    CSharedStreakLayout* state =
        OpenSharedStreakSection(name.c_str(), file.path.c_str(), BOOT, &section, &view, &reason);
    ASSERT_NE(state, nullptr) << reason;
    EXPECT_EQ(state->size, 0x1234u);
    CFakeSession session;
    CFakeProcess owner(session, 1);
    CSharedStreak streak(*state, owner);
    CSharedStreak::CStreak seen{};
    EXPECT_TRUE(streak.Usable());
    EXPECT_FALSE(streak.Read(1000, &seen));
    EXPECT_FALSE(streak.Usable());
    EXPECT_FALSE(streak.RecordSlowFailure(1000));
}

}  // namespace

namespace {

// The state's file replaced by another name of a file, or by a link to one: the section is
// neither made nor mapped, and that file is left as it was.
enum class EPlantedName { HARD_LINK, SYMBOLIC_LINK, DANGLING_LINK, DIRECTORY };

using unix_name_fn = char*(CDECL*)(const wchar_t*);

// Wine's own path of a Windows one, or null when this is no Wine.
unix_name_fn WineUnixName() {
    return reinterpret_cast<unix_name_fn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

std::string UnixPath(const std::wstring& path) {
    char* name = WineUnixName()(path.c_str());
    const std::string unix = name != nullptr ? name : "";
    ::HeapFree(::GetProcessHeap(), 0, name);
    return unix;
}

// Under Wine: runs a shell command of the host and returns once it has ended, which Wine does
// not wait for as for a program of its own: the command leaves a mark file last.
bool RunOnHost(const std::string& command) {
    CScratchFile mark;
    const std::string script = command + " && : > '" + UnixPath(mark.path) + "'";
    std::wstring line = L"Z:\\bin\\sh -c \"" + std::wstring(script.begin(), script.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &info)) {
        return false;
    }
    utils::CHandle process(info.hProcess);
    utils::CHandle thread(info.hThread);
    return WaitUntil(
        [&] { return ::GetFileAttributesW(mark.path.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

// A symbolic link at `link` to `target`: under Wine a Unix one (Wine's own
// CreateSymbolicLinkW makes none that leads anywhere), elsewhere by CreateSymbolicLinkW.
// Removed at its end.
struct CSymbolicLink {
    CSymbolicLink(const std::wstring& link, const std::wstring& target) : m_link(link) {
        if (WineUnixName() == nullptr) {
            // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, for a user without the privilege.
            made = ::CreateSymbolicLinkW(link.c_str(), target.c_str(), 0x2) ||
                   ::CreateSymbolicLinkW(link.c_str(), target.c_str(), 0);
            return;
        }
        m_unixLink = UnixPath(link);
        made = !m_unixLink.empty() &&
               RunOnHost("ln -s '" + UnixPath(target) + "' '" + m_unixLink + "'");
    }
    ~CSymbolicLink() {
        if (!m_unixLink.empty()) {
            RunOnHost("rm -f '" + m_unixLink + "'");
        } else {
            ::DeleteFileW(m_link.c_str());
        }
    }
    bool made = false;

private:
    std::wstring m_link;
    std::string m_unixLink;
};

struct PlantedNameRow {
    const char* name;
    EPlantedName kind;
};

class PlantedFileName : public testing::TestWithParam<PlantedNameRow> {};

LONGLONG SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

TEST_P(PlantedFileName, IsNotWrittenThrough) {
    CScratchFile other;
    CScratchFile planted;
    CScratchFile missing;
    std::unique_ptr<CSymbolicLink> link;
    {
        utils::CFileHandle made(::CreateFileW(other.path.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(made);
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(made.get(), "other", 5, &written, nullptr));
    }
    switch (GetParam().kind) {
        case EPlantedName::HARD_LINK:
            ASSERT_TRUE(::CreateHardLinkW(planted.path.c_str(), other.path.c_str(), nullptr));
            break;
        case EPlantedName::SYMBOLIC_LINK:
            link = std::make_unique<CSymbolicLink>(planted.path, other.path);
            if (!link->made || SizeOf(planted.path) != 5) {
                GTEST_SKIP() << "this platform makes no symbolic link to a file here";
            }
            break;
        case EPlantedName::DANGLING_LINK:
            link = std::make_unique<CSymbolicLink>(planted.path, missing.path);
            if (!link->made) {
                GTEST_SKIP() << "this platform makes no symbolic link here";
            }
            break;
        case EPlantedName::DIRECTORY:
            ASSERT_TRUE(::CreateDirectoryW(planted.path.c_str(), nullptr));
            break;
    }
    const std::wstring name = test_support::UniqueName(L"Local\\dnsgate-streak-linked");
    utils::CHandle section;
    utils::CMappedView view;
    const char* reason = "";
    EXPECT_EQ(
        OpenSharedStreakSection(name.c_str(), planted.path.c_str(), BOOT, &section, &view, &reason),
        nullptr);
    EXPECT_FALSE(section);
    EXPECT_FALSE(view);
    EXPECT_EQ(SizeOf(other.path), 5) << "written through the planted name";
    EXPECT_EQ(::GetFileAttributesW(missing.path.c_str()), INVALID_FILE_ATTRIBUTES)
        << "made through the planted name";
    if (GetParam().kind == EPlantedName::DIRECTORY) {
        ::RemoveDirectoryW(planted.path.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedFileName,
    testing::Values(PlantedNameRow{"HardLink", EPlantedName::HARD_LINK},
                    PlantedNameRow{"SymbolicLink", EPlantedName::SYMBOLIC_LINK},
                    PlantedNameRow{"DanglingSymbolicLink", EPlantedName::DANGLING_LINK},
                    PlantedNameRow{"Directory", EPlantedName::DIRECTORY}),
    test_support::ROW_NAME);

// A gate whose state's file has a second name keeps its own streak, and its lookups go on.
TEST(SharedStreakSection, AGateWhoseFileHasASecondNameKeepsItsOwnStreak) {
    CScratchFile file;
    CScratchFile second;
    {
        utils::CFileHandle made(::CreateFileW(file.path.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(made);
    }
    ASSERT_TRUE(::CreateHardLinkW(second.path.c_str(), file.path.c_str(), nullptr));
    const std::wstring name = test_support::UniqueName(L"Local\\dnsgate-streak-linked");
    test_dns::CScriptedClock clock(START);
    CFakeResolver resolver(clock);
    test_dns::CShareStreakOn settings;
    CDnsCenter gate(clock, &settings);
    gate.ShareStreakThrough(name.c_str(), file.path.c_str());
    resolver.Push(SlowNotFound(6000));
    EXPECT_EQ(GateGetHostByName(gate, resolver.Real(), "host.example"), nullptr);
    EXPECT_EQ(gate.SlowFailCount(), 1) << "the gate's own streak";
    EXPECT_EQ(GateGetHostByName(gate, resolver.Real(), "host.example"), nullptr);
    EXPECT_EQ(resolver.Calls(), 1);
    EXPECT_EQ(SizeOf(file.path), 0);
}

}  // namespace
