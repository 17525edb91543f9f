// What the real dnsgate.dll adds to a console host's modules, as the host lists them: neither
// at load nor while names answer does it bring in user32 (with gdi32, win32u and imm32) or
// shlwapi; only a report on the window route (EnableLogToView = 1) loads user32, and nothing
// ever loads shlwapi. Each suite runs in a process of its own, since a loaded user32 stays.
//
// Beneath the module, this program's own interception of ws2_32's gethostbyname stands in
// for the name service: "slowfail.invalid" fails with "no such name" after more than five
// seconds, which starts a streak; the next lookup is refused, and the fail level's report
// goes out on the route the switch chose.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core_log/log/log_test_support.h"
#include "support/LoadedModules.h"
#include "support/ModuleHost.h"

namespace {

using ghbn_fn = hostent*(WSAAPI*)(const char*);

constexpr DWORD SLOW_FAIL_MS = 5300;

void* g_inner_real = nullptr;

hostent* WSAAPI inner_gethostbyname(const char* name) {
    if (name != nullptr && std::strcmp(name, "slowfail.invalid") == 0) {
        ::Sleep(SLOW_FAIL_MS);
        ::WSASetLastError(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<ghbn_fn>(g_inner_real)(name);
}

bool install_inner_hook() {
    return test_support::InterceptBeneath("gethostbyname", &g_inner_real,
                                          reinterpret_cast<void*>(&inner_gethostbyname));
}

std::string DesktopModulesLoaded() {
    return test_support::LoadedAmong(test_support::DesktopModules());
}

// Loads the DLL with the route switch as the suite wants it, after checking that the host
// itself has none of the modules.
class DesktopModules : public ::testing::Test {
protected:
    void LoadWithSwitch(bool windowRoute) {
        if (windowRoute) {
            ASSERT_TRUE(m_switch.SetDword(1));
        } else {
            m_switch.Remove();
        }
        WSADATA data;
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
        ASSERT_TRUE(install_inner_hook());
        ASSERT_EQ(DesktopModulesLoaded(), "") << "the host has them without the DLL";

        ASSERT_NE(test_support::LoadModule(DNSGATE_DLL), nullptr);
        EXPECT_EQ(DesktopModulesLoaded(), "") << "loaded with the DLL";

        for (int i = 0; i < 3; ++i) {
            EXPECT_NE(::gethostbyname("localhost"), nullptr);
        }
        EXPECT_EQ(DesktopModulesLoaded(), "") << "loaded by lookups that answer";
    }

    // A slow failure, then a refusal whose fail level is reported.
    static void StreakWithAReport() {
        const DWORD start = ::GetTickCount();
        EXPECT_EQ(::gethostbyname("slowfail.invalid"), nullptr);
        ASSERT_GT(::GetTickCount() - start, 5000u);
        const DWORD refusedAt = ::GetTickCount();
        EXPECT_EQ(::gethostbyname("localhost"), nullptr) << "not refused: no report was made";
        EXPECT_LT(::GetTickCount() - refusedAt, 1000u);
    }

    log_test::CLogViewSwitch m_switch;
};

class DesktopModulesRing : public DesktopModules {};
class DesktopModulesWindow : public DesktopModules {};

TEST_F(DesktopModulesRing, NeverLoadedOnTheRingRoute) {
    LoadWithSwitch(false);
    StreakWithAReport();
    EXPECT_EQ(DesktopModulesLoaded(), "") << "loaded by a report to the ring";
}

TEST_F(DesktopModulesWindow, User32OnlyAtTheFirstReportOnTheWindowRoute) {
    LoadWithSwitch(true);
    StreakWithAReport();
    EXPECT_TRUE(test_support::IsLoaded(L"user32.dll")) << "the window route found no user32";
    EXPECT_FALSE(test_support::IsLoaded(L"shlwapi.dll"));
}

}  // namespace
