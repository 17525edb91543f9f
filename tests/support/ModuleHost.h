#pragma once

// A test program that hosts the real dnsgate.dll over its own interception of ws2_32: the
// interception stands in for the name service beneath the module, and can hold a lookup there
// until the test lets it go.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "intercept/intercept.h"
#include "support/HostPath.h"
#include "support/WaitUntil.h"

namespace test_support {

// This process's own interception of one ws2_32 function, made before the module patches the
// same entry, so that the module's calls of the real function land in replacement. *real
// gets what replacement calls on to.
inline bool InterceptBeneath(const char* function, void** real, void* replacement) {
    *real = reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ws2_32.dll"), function));
    if (*real == nullptr || DetourTransactionBegin() != 0) {
        return false;
    }
    DetourUpdateThread(::GetCurrentThread());
    DetourAttach(real, replacement);
    return DetourTransactionCommit() == 0;
}

inline HMODULE LoadModule(const char* path) {
    return ::LoadLibraryW(HostPath(path).c_str());
}

// An answer for localhost: 127.0.0.1 first.
inline bool IsLoopback(const hostent* entry) {
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
        return false;
    }
    const auto* a = reinterpret_cast<const unsigned char*>(entry->h_addr_list[0]);
    return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
}

// Lookups held inside the interception: the replacement calls Hold(N) for the lookup of
// "holdN.invalid" (or whatever a test maps to N), which waits until the test calls
// Release(N). Each index serves once per process: its event stays set.
class CHeldLookups {
public:
    static constexpr int COUNT = 16;
    static constexpr DWORD HOLD_BOUND_MS = 30000;

    CHeldLookups() {
        for (HANDLE& event : m_release) {
            event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
    }
    CHeldLookups(const CHeldLookups&) = delete;
    CHeldLookups& operator=(const CHeldLookups&) = delete;

    static std::string NameOf(int index) { return "hold" + std::to_string(index) + ".invalid"; }
    // N for "holdN.invalid" with N below COUNT, otherwise -1.
    static int IndexOf(const char* name) {
        int index = -1;
        char tail[32] = {};
        if (name != nullptr && std::sscanf(name, "hold%d%31s", &index, tail) == 2 &&
            std::strcmp(tail, ".invalid") == 0 && index >= 0 && index < COUNT) {
            return index;
        }
        return -1;
    }

    void Hold(int index) {
        ::InterlockedIncrement(&m_entered[index]);
        ::WaitForSingleObject(m_release[index], HOLD_BOUND_MS);
    }
    void Release(int index) { ::SetEvent(m_release[index]); }

    LONG EnteredCount(int index) const { return m_entered[index]; }
    bool Entered(int index, DWORD timeoutMs) const {
        return WaitUntil([this, index] { return m_entered[index] > 0; }, timeoutMs);
    }

private:
    volatile LONG m_entered[COUNT] = {};
    HANDLE m_release[COUNT] = {};
};

// The suites' fixture: Winsock started, the interception made, then the module loaded over it,
// once per suite; each test checks that both are there.
class CModuleHostTest : public ::testing::Test {
protected:
    static void HostModule(const char* modulePath, const char* function, void** real,
                           void* replacement) {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        s_inner = InterceptBeneath(function, real, replacement);
        s_module = LoadModule(modulePath);
    }
    void SetUp() override {
        ASSERT_TRUE(s_inner);
        ASSERT_NE(s_module, nullptr);
    }

    static inline bool s_inner = false;
    static inline HMODULE s_module = nullptr;
};

}  // namespace test_support
