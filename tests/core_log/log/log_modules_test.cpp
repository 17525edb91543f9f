// The log call in a host that lists its modules, on the ring route: its enable checks, its
// ring polls and the error log file load neither user32 (nor what comes with it) nor shlwapi.
// A program of its own, linked without either, so that nothing else brings them in.

#include "core_log/log_api.h"
#include "log_test_support.h"
#include "support/LoadedModules.h"
#include "support/UniqueName.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

constexpr char SOURCE[] = "C:\\src\\dns\\FailLevel.cpp";

TEST(LogModules, RingRouteAndErrorLogFileLoadNoDesktopModule) {
    log_test::CLogViewSwitch route_switch;
    route_switch.Remove();
    ASSERT_EQ(test_support::LoadedAmong(test_support::DesktopModules()), "")
        << "the host has them before the first log call";

    // The error log's folder exists, so its path test is made and answered yes.
    const std::wstring appdata = log_test::CViewWindowProcess::TempFolder() +
                                 test_support::UniqueName(L"dnsgate-modules-appdata");
    const std::wstring folder = appdata + L"\\Veltrano\\Ardentia";
    ASSERT_TRUE(::CreateDirectoryW(appdata.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((appdata + L"\\Veltrano").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", appdata.c_str()));

    // Past the first poll and the tenth check's second one.
    for (int call = 0; call < 12; ++call) {
        core_log::is_log_enabled();
        core_log::write_log(SOURCE, core_log::LOG_MODULE_SELF | core_log::LOG_ERROR_FILE,
                            "flagged %d;", call);
    }
    const std::wstring file = folder + L"\\ErrLogFile.log";
    EXPECT_EQ(log_test::ReadWholeFile(file).substr(0, 20), "flagged 0;flagged 1;");
    EXPECT_EQ(test_support::LoadedAmong(test_support::DesktopModules()), "");

    ::DeleteFileW(file.c_str());
    ::RemoveDirectoryW(folder.c_str());
    ::RemoveDirectoryW((appdata + L"\\Veltrano").c_str());
    ::RemoveDirectoryW(appdata.c_str());
}

}  // namespace
