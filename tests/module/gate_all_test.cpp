// getaddrinfo, GetAddrInfoW and GetAddrInfoExW in a process with the real dnsgate.dll, with
// the setting DNSGATE_GATE_ALL given by CTest: "1" for the GateAllOn suite, "0" for GateAllOff.
//
// Beneath the module, this program's own interception of ws2_32's getaddrinfo stands in for
// the name service: "holdN.invalid" waits until the test releases event N, and
// "slowfail.invalid" fails with "no such name" after more than five seconds; everything
// else resolves as "localhost". Under Wine, GetAddrInfoW and GetAddrInfoExW reach it through
// getaddrinfo's patched entry.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/ModuleHost.h"
#include "support/Stopwatch.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"

// Not declared by the headers for the Windows version the build targets.
extern "C" __declspec(dllimport) INT WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED overlapped);

namespace {

using gai_fn = INT(WSAAPI*)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*);
using test_support::CThread;
using test_support::WaitUntil;

constexpr DWORD SLOW_FAIL_MS = 5300;

void* g_inner_real = nullptr;
test_support::CHeldLookups g_holds;
volatile LONG g_inner_calls = 0;

INT WSAAPI inner_getaddrinfo(PCSTR node, PCSTR service, const ADDRINFOA* hints,
                             PADDRINFOA* result) {
    ::InterlockedIncrement(&g_inner_calls);
    const int hold = test_support::CHeldLookups::IndexOf(node);
    if (hold >= 0) {
        g_holds.Hold(hold);
        node = "localhost";
    } else if (node != nullptr && std::strcmp(node, "slowfail.invalid") == 0) {
        ::Sleep(SLOW_FAIL_MS);
        *result = nullptr;
        ::WSASetLastError(WSAHOST_NOT_FOUND);
        return WSAHOST_NOT_FOUND;
    }
    return reinterpret_cast<gai_fn>(g_inner_real)(node, service, hints, result);
}

struct timed {
    INT code;
    DWORD ms;
};

timed time_getaddrinfo(const char* node) {
    const test_support::CStopwatch stopwatch;
    PADDRINFOA result = nullptr;
    const INT code = ::getaddrinfo(node, nullptr, nullptr, &result);
    const DWORD ms = stopwatch.ElapsedMs();
    if (result != nullptr) {
        ::freeaddrinfo(result);
    }
    return {code, ms};
}

timed time_getaddrinfow(const wchar_t* node) {
    const test_support::CStopwatch stopwatch;
    PADDRINFOW result = nullptr;
    const INT code = ::GetAddrInfoW(node, nullptr, nullptr, &result);
    const DWORD ms = stopwatch.ElapsedMs();
    if (result != nullptr) {
        ::FreeAddrInfoW(result);
    }
    return {code, ms};
}

timed time_getaddrinfoexw(const wchar_t* node) {
    const test_support::CStopwatch stopwatch;
    PADDRINFOEXW result = nullptr;
    const INT code = ::GetAddrInfoExW(node, nullptr, NS_ALL, nullptr, nullptr, &result, nullptr,
                                      nullptr, nullptr, nullptr);
    const DWORD ms = stopwatch.ElapsedMs();
    if (result != nullptr) {
        ::FreeAddrInfoExW(result);
    }
    return {code, ms};
}

// The asynchronous form: its code once it has completed, or -1 when it did not within 10 s.
INT async_getaddrinfoexw(const wchar_t* node) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    PADDRINFOEXW result = nullptr;
    HANDLE cancel = nullptr;
    INT code = ::GetAddrInfoExW(node, nullptr, NS_ALL, nullptr, nullptr, &result, nullptr,
                                &overlapped, nullptr, &cancel);
    if (code == WSA_IO_PENDING) {
        code = ::WaitForSingleObject(overlapped.hEvent, 10000) == WAIT_OBJECT_0
                   ? ::GetAddrInfoExOverlappedResult(&overlapped)
                   : -1;
    }
    ::CloseHandle(overlapped.hEvent);
    if (result != nullptr) {
        ::FreeAddrInfoExW(result);
    }
    return code;
}

class GateAll : public test_support::CModuleHostTest {
protected:
    static void SetUpTestSuite() {
        HostModule(DNSGATE_DLL, "getaddrinfo", &g_inner_real,
                   reinterpret_cast<void*>(&inner_getaddrinfo));
    }
    static bool Entered(int index, DWORD timeoutMs) { return g_holds.Entered(index, timeoutMs); }
};

class GateAllOn : public GateAll {};
class GateAllOff : public GateAll {};

// GetAddrInfoW's inner getaddrinfo comes from inside ws2_32 and passes straight on: two held
// calls take the two places, no more, and both were let in at once.
TEST_F(GateAllOn, OneGetAddrInfoWCountsOnce) {
    CThread first([] { time_getaddrinfow(L"hold0.invalid"); });
    ASSERT_TRUE(Entered(0, 5000));
    CThread second([] { time_getaddrinfow(L"hold1.invalid"); });
    EXPECT_TRUE(Entered(1, 500)) << "the first call holds both places";

    volatile LONG thirdDone = 0;
    CThread third([&] {
        time_getaddrinfo("localhost");
        ::InterlockedExchange(&thirdDone, 1);
    });
    ::Sleep(400);
    EXPECT_EQ(thirdDone, 0) << "a third call did not wait for the two in flight";
    g_holds.Release(0);
    g_holds.Release(1);
    EXPECT_TRUE(WaitUntil([&] { return thirdDone != 0; }, 5000));
}

// Run last in its process (the names sort so): it leaves a streak behind.
TEST_F(GateAllOn, ZSlowGetAddrInfoRefusesEveryEntryButLiteralsAndTheAsynchronousForm) {
    const timed slow = time_getaddrinfo("slowfail.invalid");
    ASSERT_EQ(slow.code, WSAHOST_NOT_FOUND);
    ASSERT_GT(slow.ms, 5000u);

    const LONG before = g_inner_calls;
    const timed wide = time_getaddrinfow(L"localhost");
    EXPECT_EQ(wide.code, WSATRY_AGAIN);
    EXPECT_EQ(::WSAGetLastError(), WSATRY_AGAIN);
    EXPECT_GE(wide.ms, 90u);
    EXPECT_LE(wide.ms, 600u);
    const timed ex = time_getaddrinfoexw(L"localhost");
    EXPECT_EQ(ex.code, WSATRY_AGAIN);
    EXPECT_LE(ex.ms, 600u);
    const test_support::CStopwatch stopwatch;
    EXPECT_EQ(::gethostbyname("localhost"), nullptr);
    EXPECT_LE(stopwatch.ElapsedMs(), 600u);
    EXPECT_EQ(g_inner_calls, before) << "a refused call reached the name service";

    EXPECT_EQ(time_getaddrinfo("127.0.0.1").code, 0);
    EXPECT_EQ(async_getaddrinfoexw(L"localhost"), 0) << "the asynchronous form was refused";
}

// With the setting off, the new entries are patched but pass every call on: a slow failure
// through them starts no streak, and one from gethostbyname does not hold them back.
TEST_F(GateAllOff, EveryCallReachesTheNameService) {
    const timed slow = time_getaddrinfo("slowfail.invalid");
    ASSERT_EQ(slow.code, WSAHOST_NOT_FOUND);
    const timed after = time_getaddrinfow(L"localhost");
    EXPECT_EQ(after.code, 0);
    EXPECT_LE(after.ms, 600u);
    ASSERT_NE(::gethostbyname("localhost"), nullptr) << "the getaddrinfo failure was counted";

    const LONG before = g_inner_calls;
    EXPECT_EQ(time_getaddrinfo("localhost").code, 0);
    EXPECT_EQ(time_getaddrinfow(L"localhost").code, 0);
    EXPECT_EQ(time_getaddrinfoexw(L"localhost").code, 0);
    EXPECT_GE(g_inner_calls - before, 3);
}

}  // namespace
