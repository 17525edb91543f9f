#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "exec_buffer.h"
#include "intercept/intercept.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"

namespace {

using intercept_test::exec_buffer;
using test_support::CThread;

LONG attach_one(void** pointer, void* detour) {
    LONG error = DetourTransactionBegin();
    if (error == 0) {
        DetourUpdateThread(::GetCurrentThread());
        DetourAttach(pointer, detour);
        error = DetourTransactionCommit();
    }
    return error;
}

LONG detach_one(void** pointer, void* detour) {
    LONG error = DetourTransactionBegin();
    if (error == 0) {
        DetourUpdateThread(::GetCurrentThread());
        DetourDetach(pointer, detour);
        error = DetourTransactionCommit();
    }
    return error;
}

// Callers that run a function in a loop on real threads and count what they saw.
class caller_threads {
public:
    using body = bool (*)(unsigned iteration);

    caller_threads(int count, body run) : m_run(run) {
        for (int i = 0; i < count; ++i) {
            auto thread = std::make_unique<CThread>([this] { loop(); });
            if (thread->Started()) {
                m_threads.push_back(std::move(thread));
            }
        }
    }
    ~caller_threads() { stop(); }

    std::size_t started() const { return m_threads.size(); }
    LONG calls() const { return m_calls; }
    LONG wrong() const { return m_wrong; }

    // Waits, at most timeout_ms, until the callers have made `more` calls beyond now.
    bool wait_for_calls(LONG more, DWORD timeout_ms) const {
        const LONG goal = m_calls + more;
        return test_support::WaitUntil([&] { return m_calls >= goal; }, timeout_ms);
    }

    // Ends the loops; true when every thread ended within the bound.
    bool stop() {
        ::InterlockedExchange(&m_stop, 1);
        bool ended = true;
        for (auto& thread : m_threads) {
            ended = thread->Join(60000) && ended;
        }
        return ended;
    }

private:
    void loop() {
        for (unsigned i = 0; m_stop == 0; ++i) {
            if (!m_run(i)) {
                ::InterlockedIncrement(&m_wrong);
            }
            ::InterlockedIncrement(&m_calls);
        }
    }

    body m_run;
    volatile LONG m_stop = 0;
    volatile LONG m_calls = 0;
    volatile LONG m_wrong = 0;
    // Last, so the threads are joined before the counters they write go.
    std::vector<std::unique_ptr<CThread>> m_threads;
};

// --- a hot-patchable synthetic function under attach and detach --------------------------
// The hot-patch form exists in 32-bit code only.
#if !defined(__x86_64__) && !defined(_M_X64)

using stack_fn = int (*)(int);
std::uint8_t* g_stress_entry = nullptr;
void* g_stress_real = nullptr;
volatile LONG g_stress_hook_calls = 0;

// Returns what the original returns, so every caller can check its result whichever way
// its call went.
int stress_hook(int x) {
    ::InterlockedIncrement(&g_stress_hook_calls);
    return reinterpret_cast<stack_fn>(g_stress_real)(x);
}

bool call_stress_target(unsigned i) {
    const int x = static_cast<int>(i & 0xFFFF);
    return reinterpret_cast<stack_fn>(g_stress_entry)(x) == x + 7;
}

TEST(KitStress, EightCallersWhileAHotPatchedEntryIsAttachedAndDetached1000Times) {
    exec_buffer buffer;
    ASSERT_NE(buffer.base(), nullptr);
    buffer.put(0x103, {0x90, 0x90, 0x90, 0x90, 0x90});
    // mov edi,edi; push ebp; mov ebp,esp; mov eax,[ebp+8]; add eax,7; pop ebp; ret
    g_stress_entry = buffer.put(
        0x108, {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x8B, 0x45, 0x08, 0x83, 0xC0, 0x07, 0x5D, 0xC3});
    const std::vector<std::uint8_t> before(g_stress_entry, g_stress_entry + 16);
    g_stress_real = g_stress_entry;
    g_stress_hook_calls = 0;

    caller_threads callers(8, &call_stress_target);
    ASSERT_EQ(callers.started(), 8u);
    ASSERT_TRUE(callers.wait_for_calls(1000, 10000));

    int failed_commits = 0;
    void* hook = reinterpret_cast<void*>(&stress_hook);
    auto cycle = [&] {
        failed_commits += attach_one(&g_stress_real, hook) != 0;
        failed_commits += detach_one(&g_stress_real, hook) != 0;
    };
    for (int i = 0; i < 1000; ++i) {
        cycle();
    }
    // A call goes through the replacement only when a caller runs while the entry is attached;
    // on a busy machine the callers may not be scheduled in any of the cycles above. Cycle on
    // until one was, within a bound.
    constexpr DWORD SEEN_BOUND_MS = 30000;
    const DWORD extraStart = ::GetTickCount();
    while (g_stress_hook_calls == 0 && ::GetTickCount() - extraStart < SEEN_BOUND_MS) {
        cycle();
    }
    const LONG calls_during = callers.calls();
    ASSERT_TRUE(callers.stop()) << "a caller did not come back";

    EXPECT_EQ(failed_commits, 0);
    EXPECT_EQ(callers.wrong(), 0);
    EXPECT_GT(g_stress_hook_calls, 0)
        << "no call went through the replacement in " << SEEN_BOUND_MS << " ms of cycles";
    EXPECT_GT(calls_during, 1000);
    EXPECT_EQ(g_stress_real, g_stress_entry);
    // The entry is whole again; the padding before it keeps the jump to its relay.
    EXPECT_EQ(std::vector<std::uint8_t>(g_stress_entry, g_stress_entry + 16), before);
    EXPECT_EQ(g_stress_entry[-5], 0xE9);
}

#endif

// --- the real gethostbyname --------------------------------------------------------------

using ghbn_fn = hostent*(WSAAPI*)(const char*);
ghbn_fn g_ghbn_entry = nullptr;
void* g_ghbn_real = nullptr;
volatile LONG g_ghbn_hook_calls = 0;

hostent* WSAAPI ghbn_hook(const char* name) {
    ::InterlockedIncrement(&g_ghbn_hook_calls);
    return reinterpret_cast<ghbn_fn>(g_ghbn_real)(name);
}

bool is_loopback(const hostent* entry) {
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
        return false;
    }
    const unsigned char* a = reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
    return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
}

bool call_real_lookup(unsigned) {
    return is_loopback(g_ghbn_entry("localhost"));
}

TEST(KitOnRealGetHostByName, CallersKeepWorkingWhileTheInterceptionIsRemoved) {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    g_ghbn_entry = reinterpret_cast<ghbn_fn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ws2_32.dll"), "gethostbyname")));
    ASSERT_NE(g_ghbn_entry, nullptr);
    ASSERT_TRUE(is_loopback(g_ghbn_entry("localhost")));
    auto* entry = reinterpret_cast<std::uint8_t*>(reinterpret_cast<void*>(g_ghbn_entry));
    const std::vector<std::uint8_t> before(entry, entry + 16);

    g_ghbn_real = entry;
    g_ghbn_hook_calls = 0;
    void* hook = reinterpret_cast<void*>(&ghbn_hook);
    // Attached before any caller runs: that is the moment a plain 5-byte patch needs.
    ASSERT_EQ(attach_one(&g_ghbn_real, hook), 0);
    EXPECT_EQ(entry[0], 0xE9);
    EXPECT_TRUE(is_loopback(::gethostbyname("localhost"))) << "through the import";
    EXPECT_EQ(g_ghbn_hook_calls, 1);

    {
        caller_threads callers(4, &call_real_lookup);
        ASSERT_EQ(callers.started(), 4u);
        ASSERT_TRUE(callers.wait_for_calls(200, 20000));
        EXPECT_GT(g_ghbn_hook_calls, 100);

        ASSERT_EQ(detach_one(&g_ghbn_real, hook), 0);
        const LONG hooked_at_removal = g_ghbn_hook_calls;
        EXPECT_EQ(std::vector<std::uint8_t>(entry, entry + 16), before);
        EXPECT_EQ(g_ghbn_real, entry);

        ASSERT_TRUE(callers.wait_for_calls(200, 20000));
        ASSERT_TRUE(callers.stop());
        EXPECT_EQ(callers.wrong(), 0);
        // Only calls already past the entry when it was restored may still arrive.
        EXPECT_LE(g_ghbn_hook_calls - hooked_at_removal, 4);
    }
    ::WSACleanup();
}

}  // namespace
