#include "support/Thread.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

using test_support::CThread;

// The threads that reached their thread attach, where a new thread first runs code of the
// program: past it, a thread is no longer starting.
constexpr LONG MAX_RECORDED = 256;
volatile LONG g_recordedCount = 0;
volatile DWORD g_recorded[MAX_RECORDED];

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_ATTACH) {
        return;
    }
    const LONG slot = ::InterlockedIncrement(&g_recordedCount) - 1;
    if (slot < MAX_RECORDED) {
        g_recorded[slot] = ::GetCurrentThreadId();
    }
}

bool ReachedAttach(DWORD thread) {
    for (LONG i = 0; i < g_recordedCount && i < MAX_RECORDED; ++i) {
        if (g_recorded[i] == thread) {
            return true;
        }
    }
    return false;
}

// A body that holds until the test lets it go.
struct CHeldBody {
    utils::CHandle release{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    void Run() { ::WaitForSingleObject(release.get(), 20000); }
};

TEST(CThreadStart, ReturnsOnceTheThreadRuns) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        CHeldBody body;
        ASSERT_TRUE(body.release);
        CThread thread([&] { body.Run(); });
        ASSERT_TRUE(thread.Started());
        EXPECT_TRUE(ReachedAttach(thread.Id()));
        ::SetEvent(body.release.get());
    }
}

TEST(CThreadStart, SuspendedRunsOnceResumed) {
    CHeldBody body;
    ASSERT_TRUE(body.release);
    volatile LONG began = 0;
    CThread thread(
        [&] {
            ::InterlockedExchange(&began, 1);
            body.Run();
        },
        CThread::EStart::Suspended);
    ASSERT_TRUE(thread.Started());
    ::Sleep(50);
    EXPECT_FALSE(ReachedAttach(thread.Id()));
    EXPECT_EQ(began, 0);
    ASSERT_TRUE(thread.Resume());
    EXPECT_TRUE(ReachedAttach(thread.Id()));
    ::SetEvent(body.release.get());
    EXPECT_TRUE(thread.Join(10000));
    EXPECT_EQ(began, 1);
}

// Killed as soon as its start returns, a thread was running, never still starting.
TEST(CThreadStart, AThreadKilledAtOnceWasRunning) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        CHeldBody body;
        ASSERT_TRUE(body.release);
        CThread thread([&] { body.Run(); });
        ASSERT_TRUE(::TerminateThread(thread.Handle(), 0));
        ASSERT_TRUE(thread.Join(10000));
        EXPECT_TRUE(ReachedAttach(thread.Id()));
    }
}

}  // namespace

extern "C" {
extern PIMAGE_TLS_CALLBACK dnsgate_thread_test_event;
__attribute__((section(".CRT$XLU"), used)) PIMAGE_TLS_CALLBACK dnsgate_thread_test_event =
    &OnThreadEvent;
}
