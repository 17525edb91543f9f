// Lookups killed inside a slow real call, in a process with the real dnsgate.dll loaded. The
// slow real call is this program's own interception of ws2_32 beneath the module's: it holds
// a lookup of "holdN.invalid" until the test releases event N, and lets "slowfail.invalid"
// fail with "host not found" after more than five seconds.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../intercept/host_path.h"
#include "intercept/intercept.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"
#include "utils/Handle.h"

namespace {

using ghbn_fn = hostent*(WSAAPI*)(const char*);
using test_support::CThread;
using test_support::WaitUntil;

// Each index is used once per process: its event stays set.
constexpr int HOLDS = 16;
constexpr DWORD SLOW_FAIL_MS = 5300;
constexpr DWORD AFTER_FEW_POLLS_MS = 500;

void* g_inner_real = nullptr;
volatile LONG g_entered[HOLDS] = {};
volatile LONG g_other_calls = 0;
HANDLE g_release[HOLDS] = {};

int hold_index(const char* name) {
    int index = -1;
    char tail[32] = {};
    if (name != nullptr && std::sscanf(name, "hold%d%31s", &index, tail) == 2 &&
        std::strcmp(tail, ".invalid") == 0 && index >= 0 && index < HOLDS) {
        return index;
    }
    return -1;
}

hostent* WSAAPI inner_hook(const char* name) {
    const int hold = hold_index(name);
    if (hold >= 0) {
        ::InterlockedIncrement(&g_entered[hold]);
        ::WaitForSingleObject(g_release[hold], 30000);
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

bool install_inner_hook() {
    g_inner_real = reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ws2_32.dll"), "gethostbyname"));
    if (g_inner_real == nullptr || DetourTransactionBegin() != 0) {
        return false;
    }
    DetourUpdateThread(::GetCurrentThread());
    DetourAttach(&g_inner_real, reinterpret_cast<void*>(&inner_hook));
    return DetourTransactionCommit() == 0;
}

bool is_loopback(const hostent* entry) {
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
        return false;
    }
    const auto* a = reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
    return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
}

std::string hold_name(int index) {
    return "hold" + std::to_string(index) + ".invalid";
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

class KilledLookups : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        for (HANDLE& event : g_release) {
            event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
        s_inner = install_inner_hook();
        s_module = ::LoadLibraryW(intercept_test::host_path(DNSGATE_DLL).c_str());
    }

    void SetUp() override {
        ASSERT_TRUE(s_inner);
        ASSERT_NE(s_module, nullptr);
    }

    // A lookup of holdN on a thread of its own.
    std::unique_ptr<CThread> StartHeld(int index) {
        auto thread =
            std::make_unique<CThread>([index] { ::gethostbyname(hold_name(index).c_str()); });
        EXPECT_TRUE(thread->Started());
        return thread;
    }
    static bool Entered(int index, DWORD timeoutMs) {
        return WaitUntil([index] { return g_entered[index] > 0; }, timeoutMs);
    }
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
        ::SetEvent(g_release[first]);
        ::SetEvent(g_release[first + 1]);
        ::SetEvent(g_release[first + 2]);
        EXPECT_TRUE(Entered(first + 2, 5000));
        EXPECT_TRUE(a->Join(10000));
        EXPECT_TRUE(b->Join(10000));
        EXPECT_TRUE(c->Join(10000));
    }

    static inline bool s_inner = false;
    static inline HMODULE s_module = nullptr;
};

TEST_F(KilledLookups, TwoKilledThenTheNextIsAnsweredAfterAFewPolls) {
    auto a = StartHeld(0);
    ASSERT_TRUE(Entered(0, 5000));
    auto b = StartHeld(1);
    ASSERT_TRUE(Entered(1, 5000));
    Kill(*a);
    Kill(*b);

    const timed_lookup next = lookup("localhost");
    EXPECT_TRUE(is_loopback(next.result));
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
    ::SetEvent(g_release[6]);
    ASSERT_TRUE(second->Join(10000));
    for (int i = 7; i < 11; ++i) {
        ASSERT_TRUE(Entered(i, 5000)) << i;
    }
    Kill(*first);
    for (auto& thread : waiting) {
        Kill(*thread);
    }

    const timed_lookup next = lookup("localhost");
    EXPECT_TRUE(is_loopback(next.result));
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

}  // namespace
