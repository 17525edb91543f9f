// gethostbyaddr, getnameinfo and GetNameInfoW in a process with the real dnsgate.dll, with the
// setting DNSGATE_GATE_REVERSE given by CTest: "1" for the ReverseOn suite, "0" for ReverseOff.
//
// Beneath the module, this program's own interception of ws2_32's getnameinfo stands in for
// the name service: 10.0.0.N waits until the test releases event N, 10.0.1.1 has no name and
// is slow to say so (more than five seconds); other addresses go to the real function. Under
// Wine, GetNameInfoW reaches it through getnameinfo's patched entry.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "support/ModuleHost.h"
#include "support/Thread.h"
#include "support/WaitUntil.h"

namespace {

using gni_fn = INT(WSAAPI*)(const sockaddr*, socklen_t, PCHAR, DWORD, PCHAR, DWORD, INT);
using test_support::CThread;
using test_support::WaitUntil;

constexpr unsigned HOLDS = 8;
constexpr DWORD SLOW_FAIL_MS = 5300;

void* g_inner_real = nullptr;
test_support::CHeldLookups g_holds;
volatile LONG g_inner_calls = 0;

sockaddr_in address_of(int third, int fourth) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr =
        htonl((10u << 24) | (static_cast<unsigned>(third) << 8) | static_cast<unsigned>(fourth));
    return address;
}

INT WSAAPI inner_getnameinfo(const sockaddr* address, socklen_t length, PCHAR host,
                             DWORD hostLength, PCHAR service, DWORD serviceLength, INT flags) {
    ::InterlockedIncrement(&g_inner_calls);
    if (address != nullptr && address->sa_family == AF_INET && (flags & NI_NUMERICHOST) == 0) {
        const unsigned value =
            ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        if ((value >> 8) == (10u << 16) && (value & 0xFF) < HOLDS) {
            const unsigned hold = value & 0xFF;
            g_holds.Hold(static_cast<int>(hold));
            std::snprintf(host, hostLength, "held%u.example", hold);
            return 0;
        }
        if (value == ((10u << 24) | (1u << 8) | 1u)) {
            ::Sleep(SLOW_FAIL_MS);
            if ((flags & NI_NAMEREQD) != 0) {
                return WSAHOST_NOT_FOUND;
            }
            flags |= NI_NUMERICHOST;
        }
    }
    return reinterpret_cast<gni_fn>(g_inner_real)(address, length, host, hostLength, service,
                                                  serviceLength, flags);
}

struct timed {
    INT code;
    DWORD ms;
    char host[NI_MAXHOST];
};

timed time_getnameinfo(const sockaddr_in& address, INT flags) {
    timed result{};
    const DWORD start = ::GetTickCount();
    result.code = ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                result.host, sizeof result.host, nullptr, 0, flags);
    result.ms = ::GetTickCount() - start;
    return result;
}

INT wide_getnameinfo(const sockaddr_in& address) {
    wchar_t host[NI_MAXHOST];
    return ::GetNameInfoW(reinterpret_cast<const sockaddr*>(&address), sizeof address, host,
                          NI_MAXHOST, nullptr, 0, NI_NAMEREQD);
}

class Reverse : public test_support::CModuleHostTest {
protected:
    static void SetUpTestSuite() {
        HostModule(DNSGATE_DLL, "getnameinfo", &g_inner_real,
                   reinterpret_cast<void*>(&inner_getnameinfo));
    }
    static bool Entered(int index, DWORD timeoutMs) { return g_holds.Entered(index, timeoutMs); }
};

class ReverseOn : public Reverse {};
class ReverseOff : public Reverse {};

// GetNameInfoW's inner getnameinfo comes from inside ws2_32 and passes straight on: two held
// calls take the reverse gate's two places, no more, and a third waits for them.
TEST_F(ReverseOn, OneGetNameInfoWCountsOnce) {
    CThread first([] { wide_getnameinfo(address_of(0, 0)); });
    ASSERT_TRUE(Entered(0, 5000));
    CThread second([] { wide_getnameinfo(address_of(0, 1)); });
    EXPECT_TRUE(Entered(1, 500)) << "the first call holds both places";

    CThread third([] { time_getnameinfo(address_of(0, 2), NI_NAMEREQD); });
    ::Sleep(400);
    EXPECT_EQ(g_holds.EnteredCount(2), 0) << "a third call did not wait for the two in flight";
    // The forward gate's places are its own.
    EXPECT_NE(::gethostbyname("localhost"), nullptr);
    g_holds.Release(0);
    g_holds.Release(1);
    EXPECT_TRUE(Entered(2, 5000));
    g_holds.Release(2);
}

// Run last in its process (the names sort so): it leaves a reverse streak behind.
TEST_F(ReverseOn, ZSlowGetNameInfoRefusesReverseLookupsOnly) {
    const timed slow = time_getnameinfo(address_of(1, 1), NI_NAMEREQD);
    ASSERT_EQ(slow.code, WSAHOST_NOT_FOUND);
    ASSERT_GT(slow.ms, 5000u);

    const LONG before = g_inner_calls;
    const timed required = time_getnameinfo(address_of(0, 3), NI_NAMEREQD);
    EXPECT_EQ(required.code, WSATRY_AGAIN);
    EXPECT_EQ(::WSAGetLastError(), WSATRY_AGAIN);
    EXPECT_LE(required.ms, 600u);
    const timed numeric = time_getnameinfo(address_of(0, 3), 0);
    EXPECT_EQ(numeric.code, 0);
    EXPECT_STREQ(numeric.host, "10.0.0.3");
    EXPECT_LE(numeric.ms, 600u);
    EXPECT_EQ(wide_getnameinfo(address_of(0, 3)), WSATRY_AGAIN);
    const sockaddr_in held = address_of(0, 3);
    ::WSASetLastError(12345);
    const DWORD start = ::GetTickCount();
    EXPECT_EQ(::gethostbyaddr(reinterpret_cast<const char*>(&held.sin_addr), 4, AF_INET), nullptr);
    EXPECT_EQ(::WSAGetLastError(), 12345);
    EXPECT_LE(::GetTickCount() - start, 600u);
    EXPECT_EQ(g_holds.EnteredCount(3), 0) << "a refused call reached the name service";

    // Loopback passes; forward lookups are not held back by the reverse streak.
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(time_getnameinfo(loopback, NI_NAMEREQD).code, 0);
    EXPECT_GT(g_inner_calls, before);
    EXPECT_NE(::gethostbyname("localhost"), nullptr);
}

// With the setting off, the entries are patched but pass every call on: a slow failure starts
// no streak.
TEST_F(ReverseOff, EveryCallReachesTheNameService) {
    const timed slow = time_getnameinfo(address_of(1, 1), NI_NAMEREQD);
    ASSERT_EQ(slow.code, WSAHOST_NOT_FOUND);
    ASSERT_GT(slow.ms, 5000u);
    g_holds.Release(4);
    const timed after = time_getnameinfo(address_of(0, 4), NI_NAMEREQD);
    EXPECT_EQ(after.code, 0);
    EXPECT_STREQ(after.host, "held4.example");
    EXPECT_EQ(g_holds.EnteredCount(4), 1);
    // Without NI_NAMEREQD the real function is asked as the caller asked, not with it added.
    const timed plain = time_getnameinfo(address_of(1, 1), 0);
    EXPECT_EQ(plain.code, 0);
    EXPECT_STREQ(plain.host, "10.0.1.1");
}

}  // namespace
