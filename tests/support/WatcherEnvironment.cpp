// Linked into every test program: before the first test, the main thread's GoogleTest watcher
// runs.
//
// GoogleTest keeps its per-thread state (the trace stack, the result reporter) in thread-local
// slots, and for each thread that first uses them it starts a watcher thread of its own that
// frees them when that thread ends. For the main thread that first use is often a SCOPED_TRACE
// a few milliseconds before the program ends, and under Wine 8 a 32-bit process that ends while
// one of its threads is still starting can crash at exit, after every test has passed. So this
// environment makes the main thread's first trace before any test, and waits until the watcher
// it started has reached its thread attach, which a thread reaches only once it runs code of
// its own. A watcher that does not get there within the bound fails the program, by name.

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <vector>

namespace {

constexpr DWORD WATCHER_START_BOUND_MS = 5000;

// The threads that reached their thread attach while the environment watched.
constexpr LONG MAX_RECORDED = 64;
volatile LONG g_recording = 0;
volatile LONG g_recordedCount = 0;
volatile DWORD g_recorded[MAX_RECORDED];

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_ATTACH || g_recording == 0) {
        return;
    }
    const LONG slot = ::InterlockedIncrement(&g_recordedCount) - 1;
    if (slot < MAX_RECORDED) {
        g_recorded[slot] = ::GetCurrentThreadId();
    }
}

bool Recorded(DWORD thread) {
    const LONG count = g_recordedCount;
    for (LONG i = 0; i < count && i < MAX_RECORDED; ++i) {
        if (g_recorded[i] == thread) {
            return true;
        }
    }
    return false;
}

// The ids of this process's threads now.
std::vector<DWORD> ThreadsOfThisProcess() {
    std::vector<DWORD> threads;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return threads;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    const DWORD process = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) {
            threads.push_back(entry.th32ThreadID);
        }
    }
    ::CloseHandle(snapshot);
    return threads;
}

bool Contains(const std::vector<DWORD>& threads, DWORD thread) {
    for (DWORD t : threads) {
        if (t == thread) {
            return true;
        }
    }
    return false;
}

// True once the thread runs: it reached its attach, or it has ended already.
bool Runs(DWORD thread) {
    if (Recorded(thread)) {
        return true;
    }
    HANDLE handle = ::OpenThread(SYNCHRONIZE, FALSE, thread);
    if (handle == nullptr) {
        return true;
    }
    const bool ended = ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
    ::CloseHandle(handle);
    return ended;
}

class CWatcherEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        ::InterlockedExchange(&g_recording, 1);
        const std::vector<DWORD> before = ThreadsOfThisProcess();
        { SCOPED_TRACE("starting GoogleTest's thread-local watcher"); }
        std::vector<DWORD> started;
        for (DWORD thread : ThreadsOfThisProcess()) {
            if (!Contains(before, thread)) {
                started.push_back(thread);
            }
        }
        ASSERT_FALSE(started.empty())
            << "the first trace started no GoogleTest thread-local watcher thread";
        const DWORD start = ::GetTickCount();
        for (DWORD thread : started) {
            while (!Runs(thread)) {
                if (::GetTickCount() - start > WATCHER_START_BOUND_MS) {
                    ::InterlockedExchange(&g_recording, 0);
                    FAIL() << "GoogleTest's thread-local watcher (thread " << thread
                           << ") did not start running within " << WATCHER_START_BOUND_MS << " ms";
                }
                ::Sleep(1);
            }
        }
        ::InterlockedExchange(&g_recording, 0);
    }
};

::testing::Environment* const WATCHER_ENVIRONMENT =
    ::testing::AddGlobalTestEnvironment(new CWatcherEnvironment);

}  // namespace

// The loader calls the image's TLS callbacks in every new thread, at its thread attach.
extern "C" {
extern PIMAGE_TLS_CALLBACK dnsgate_test_thread_event;
__attribute__((section(".CRT$XLT"), used)) PIMAGE_TLS_CALLBACK dnsgate_test_thread_event =
    &OnThreadEvent;
}
