// Lookups killed inside a slow real call, in a process with the real dnsgate.dll loaded. The
// slow real call is this program's own interception of ws2_32 beneath the module's: it holds
// a lookup of "holdN.invalid" until the test releases event N, and lets "slowfail.invalid"
// fail with "host not found" after more than five seconds.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dns/shared_streak/SharedStreakLayout.h"
#include "support/ModuleHost.h"
#include "support/Thread.h"
#include "utils/Handle.h"

namespace {

using ghbn_fn = hostent*(WSAAPI*)(const char*);
using test_support::CThread;

constexpr DWORD SLOW_FAIL_MS = 5300;
constexpr DWORD AFTER_FEW_POLLS_MS = 500;

void* g_inner_real = nullptr;
test_support::CHeldLookups g_holds;
volatile LONG g_other_calls = 0;

hostent* WSAAPI inner_hook(const char* name) {
    const int hold = test_support::CHeldLookups::IndexOf(name);
    if (hold >= 0) {
        g_holds.Hold(hold);
        name = "localhost";
    } else {
        ::InterlockedIncrement(&g_other_calls);
        if (name != nullptr && std::strcmp(name, "slowfail.invalid") == 0) {
            ::Sleep(SLOW_FAIL_MS);
            ::WSASetLastError(WSAHOST_NOT_FOUND);
            return nullptr;
        }
    }
    return reinterpret_cast<ghbn_fn>(g_inner_real)(name);
}

// One lookup and how long it took.
struct timed_lookup {
    hostent* result;
    DWORD ms;
};

timed_lookup lookup(const char* name) {
    const DWORD start = ::GetTickCount();
    hostent* result = ::gethostbyname(name);
    return {result, ::GetTickCount() - start};
}

class KilledLookups : public test_support::CModuleHostTest {
protected:
    static void SetUpTestSuite() {
        HostModule(DNSGATE_DLL, "gethostbyname", &g_inner_real,
                   reinterpret_cast<void*>(&inner_hook));
    }

    // A lookup of holdN on a thread of its own.
    std::unique_ptr<CThread> StartHeld(int index) {
        auto thread = std::make_unique<CThread>(
            [index] { ::gethostbyname(test_support::CHeldLookups::NameOf(index).c_str()); });
        EXPECT_TRUE(thread->Started());
        return thread;
    }
    static bool Entered(int index, DWORD timeoutMs) { return g_holds.Entered(index, timeoutMs); }
    static void Kill(CThread& thread) {
        ASSERT_TRUE(::TerminateThread(thread.Handle(), 0));
        ASSERT_TRUE(thread.Join(10000));
    }

    // Nothing holds a place: two lookups pass one after the other without a wait, and a third
    // waits for them.
    void ExpectNoPlaceHeld(int first) {
        auto a = StartHeld(first);
        EXPECT_TRUE(Entered(first, AFTER_FEW_POLLS_MS)) << "a place is still held";
        auto b = StartHeld(first + 1);
        EXPECT_TRUE(Entered(first + 1, AFTER_FEW_POLLS_MS)) << "a place is still held";
        auto c = StartHeld(first + 2);
        EXPECT_FALSE(Entered(first + 2, AFTER_FEW_POLLS_MS)) << "more places than two were free";
        g_holds.Release(first);
        g_holds.Release(first + 1);
        g_holds.Release(first + 2);
        EXPECT_TRUE(Entered(first + 2, 5000));
        EXPECT_TRUE(a->Join(10000));
        EXPECT_TRUE(b->Join(10000));
        EXPECT_TRUE(c->Join(10000));
    }
};

TEST_F(KilledLookups, TwoKilledThenTheNextIsAnsweredAfterAFewPolls) {
    auto a = StartHeld(0);
    ASSERT_TRUE(Entered(0, 5000));
    auto b = StartHeld(1);
    ASSERT_TRUE(Entered(1, 5000));
    Kill(*a);
    Kill(*b);

    const timed_lookup next = lookup("localhost");
    EXPECT_TRUE(test_support::IsLoopback(next.result));
    EXPECT_LE(next.ms, AFTER_FEW_POLLS_MS);
    ExpectNoPlaceHeld(2);
}

TEST_F(KilledLookups, FiveKilledThenTheNextIsAnsweredAfterAFewPolls) {
    // Two inside, four waiting for them; the completion of one lets all four in.
    auto first = StartHeld(5);
    ASSERT_TRUE(Entered(5, 5000));
    auto second = StartHeld(6);
    ASSERT_TRUE(Entered(6, 5000));
    std::vector<std::unique_ptr<CThread>> waiting;
    for (int i = 7; i < 11; ++i) {
        waiting.push_back(StartHeld(i));
    }
    ::Sleep(300);
    g_holds.Release(6);
    ASSERT_TRUE(second->Join(10000));
    for (int i = 7; i < 11; ++i) {
        ASSERT_TRUE(Entered(i, 5000)) << i;
    }
    Kill(*first);
    for (auto& thread : waiting) {
        Kill(*thread);
    }

    const timed_lookup next = lookup("localhost");
    EXPECT_TRUE(test_support::IsLoopback(next.result));
    EXPECT_LE(next.ms, AFTER_FEW_POLLS_MS);
    ExpectNoPlaceHeld(11);
}

// Run last in its process: it leaves a streak behind.
TEST_F(KilledLookups, ZKilledDuringAStreakLeavesNoEightSecondWait) {
    auto held = StartHeld(14);
    ASSERT_TRUE(Entered(14, 5000));
    const timed_lookup slow = lookup("slowfail.invalid");
    ASSERT_EQ(slow.result, nullptr);
    ASSERT_EQ(::WSAGetLastError(), WSAHOST_NOT_FOUND);
    ASSERT_GT(slow.ms, 5000u);
    Kill(*held);

    // The killed lookup's place comes back at the first poll, and as the streak goes on the
    // lookup is refused; the next finds nothing in flight and is refused inside the window.
    const LONG before = g_other_calls;
    const timed_lookup during = lookup("localhost");
    EXPECT_EQ(during.result, nullptr);
    EXPECT_LE(during.ms, AFTER_FEW_POLLS_MS);
    const timed_lookup inside = lookup("localhost");
    EXPECT_EQ(inside.result, nullptr);
    EXPECT_LE(inside.ms, AFTER_FEW_POLLS_MS);
    EXPECT_EQ(g_other_calls, before) << "a refused lookup reached the real function";
}

// With DNSGATE_SHARE_STREAK=1: the session's streak, planted past its window, so that the next
// lookup probes; that lookup's thread is killed inside its real call.
class KilledProbeShared : public KilledLookups {};

TEST_F(KilledProbeShared, TheSameProcesssNextLookupsAreAnsweredWithinTwoPolls) {
    // The first lookup opens the session's state (whatever an earlier run left in it).
    lookup("localhost");
    utils::CHandle section(
        ::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, SHARED_STREAK_SECTION));
    ASSERT_TRUE(section) << "the gate made no shared state";
    utils::CMappedView view(::MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0,
                                            sizeof(CSharedStreakLayout)));
    ASSERT_TRUE(view);
    auto* state = static_cast<CSharedStreakLayout*>(view.get());
    ASSERT_EQ(state->version, CSharedStreakLayout::VERSION);
    // One slow failure 20 s ago: level 1, a window of 16 s, over.
    const LONG64 word = ::InterlockedCompareExchange64(&state->sequence, 0, 0);
    const LONG64 sequence = word >> CSharedStreakLayout::LOW_BITS;
    ::InterlockedExchange64(&state->failTicks[sequence % CSharedStreakLayout::HISTORY_SIZE],
                            static_cast<LONG64>(::GetTickCount64() - 20000));
    ::InterlockedExchange64(&state->probeToken, 0);
    ASSERT_EQ(::InterlockedCompareExchange64(
                  &state->sequence, ((sequence + 1) << CSharedStreakLayout::LOW_BITS) | 1, word),
              word);

    auto probe = StartHeld(0);
    ASSERT_TRUE(Entered(0, 5000)) << "the lookup did not probe";
    const LONG64 token = ::InterlockedCompareExchange64(&state->probeToken, 0, 0);
    EXPECT_EQ(static_cast<DWORD>(token), probe->Id()) << "the token names the probing thread";
    Kill(*probe);

    // One poll, at which the healer gives the killed probe back; the streak stands, so that
    // lookup is refused, as with the setting off. The next probes and is answered.
    const LONG before = g_other_calls;
    const timed_lookup during = lookup("localhost");
    EXPECT_EQ(during.result, nullptr);
    EXPECT_LE(during.ms, AFTER_FEW_POLLS_MS);
    const timed_lookup after = lookup("localhost");
    EXPECT_TRUE(test_support::IsLoopback(after.result)) << "refused after " << after.ms << " ms";
    EXPECT_LE(after.ms, AFTER_FEW_POLLS_MS);
    EXPECT_EQ(g_other_calls, before + 1) << "the probe's real call";
    // Its success ended the streak for the session.
    EXPECT_EQ(
        ::InterlockedCompareExchange64(&state->sequence, 0, 0) & CSharedStreakLayout::LOW_MASK, 0);
    EXPECT_EQ(::InterlockedCompareExchange64(&state->probeToken, 0, 0), 0);
}

}  // namespace
