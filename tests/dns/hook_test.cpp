#include "dns/entries/HostByNameReplacement.h"

#include "dns/gate/DnsCenter.h"

#include <gtest/gtest.h>

namespace {

hostent g_fakeHostA{};
hostent g_fakeHostB{};
hostent* WSAAPI FakeA(const char*) {
    return &g_fakeHostA;
}
hostent* WSAAPI FakeB(const char*) {
    return &g_fakeHostB;
}

// Puts the real function back whatever the test did.
class HookTest : public ::testing::Test {
protected:
    void SetUp() override { m_saved = g_realGetHostByName; }
    void TearDown() override { g_realGetHostByName = m_saved; }

    GetHostByNameFn m_saved = nullptr;
};

TEST_F(HookTest, RealPointerIsTheBoundImport) {
    HMODULE winsock = ::GetModuleHandleW(L"ws2_32.dll");
    ASSERT_NE(winsock, nullptr);
    const void* exported =
        reinterpret_cast<const void*>(::GetProcAddress(winsock, "gethostbyname"));
    EXPECT_NE(exported, nullptr);
    EXPECT_EQ(reinterpret_cast<const void*>(g_realGetHostByName), exported);
}

// The process-wide gate reads the pointer on every lookup, as it must once the interception
// rewrites it.
TEST_F(HookTest, ForwardsThroughCurrentRealPointer) {
    g_realGetHostByName = &FakeA;
    EXPECT_EQ(HookGetHostByName("a.example"), &g_fakeHostA);
    g_realGetHostByName = &FakeB;
    EXPECT_EQ(HookGetHostByName("b.example"), &g_fakeHostB);
    EXPECT_EQ(CDnsCenter::GetInstance()->ActiveLookups(), 0);
}

TEST_F(HookTest, RealLookupKeepsWinsockError) {
    ::SetLastError(0);
    EXPECT_EQ(HookGetHostByName("localhost"), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(WSANOTINITIALISED));

    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    hostent* host = HookGetHostByName("localhost");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->h_addrtype, AF_INET);
    ::WSACleanup();
}

}  // namespace
