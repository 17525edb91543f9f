// The error log file: where flagged messages go, the size cap, and what is never touched.

#include "core_log/error_log_file.h"
#include "core_log/log_api.h"
#include "core_log/log_device_manager.h"
#include "log_test_support.h"
#include "ring_route_environment.h"
#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <ostream>
#include <string>

namespace {

using log_test::CViewWindowProcess;
using log_test::FileExists;
using log_test::ReadWholeFile;

constexpr char SOURCE[] = "C:\\src\\dns\\FailLevel.cpp";
constexpr std::uint32_t FLAGGED = core_log::LOG_MODULE_SELF | core_log::LOG_ERROR_FILE;
const std::wstring FALLBACK_PATH = L"C:\\ErrLogFile.log";

// The process's own manager, which the log call uses, must be on the ring route.
::testing::Environment* const RING_ROUTE =
    ::testing::AddGlobalTestEnvironment(new log_test::CRingRouteEnvironment);

// APPDATA points at a fresh folder of the test's own; the suite's folder below it exists
// unless a test asks for it to be missing. The fallback file is removed before and after.
class ErrorLogFile : public testing::Test {
protected:
    void SetUp() override {
        wchar_t saved[MAX_PATH] = {};
        m_had_appdata = ::GetEnvironmentVariableW(L"APPDATA", saved, MAX_PATH) != 0;
        m_saved_appdata = saved;
        m_appdata = CViewWindowProcess::TempFolder() + test_support::UniqueName(L"dnsgate-appdata");
        ASSERT_TRUE(::CreateDirectoryW(m_appdata.c_str(), nullptr));
        ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", m_appdata.c_str()));
        ::DeleteFileW(FALLBACK_PATH.c_str());
        ASSERT_FALSE(FileExists(FALLBACK_PATH));
    }

    void TearDown() override {
        ::DeleteFileW(FilePath().c_str());
        ::RemoveDirectoryW(ArdentiaFolder().c_str());
        ::RemoveDirectoryW(VeltranoFolder().c_str());
        ::RemoveDirectoryW(m_appdata.c_str());
        ::DeleteFileW(FALLBACK_PATH.c_str());
        ::SetEnvironmentVariableW(L"APPDATA", m_had_appdata ? m_saved_appdata.c_str() : nullptr);
    }

    void CreateSuiteFolder() {
        ASSERT_TRUE(::CreateDirectoryW(VeltranoFolder().c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW(ArdentiaFolder().c_str(), nullptr));
    }

    std::wstring VeltranoFolder() const { return m_appdata + L"\\Veltrano"; }
    std::wstring ArdentiaFolder() const { return VeltranoFolder() + L"\\Ardentia"; }
    std::wstring FilePath() const { return ArdentiaFolder() + L"\\ErrLogFile.log"; }

    std::wstring m_appdata;
    std::wstring m_saved_appdata;
    bool m_had_appdata = false;
};

TEST_F(ErrorLogFile, PathIsUnderAppDataWhenTheFolderExists) {
    CreateSuiteFolder();
    core_log::err_log_file file;
    EXPECT_EQ(std::wstring(file.m_path), FilePath());
    EXPECT_FALSE(file.m_handle);
}

TEST_F(ErrorLogFile, TwoFlaggedMessagesStandBackToBack) {
    CreateSuiteFolder();
    core_log::write_log(SOURCE, FLAGGED, "first %d", 1);
    core_log::write_log(SOURCE, FLAGGED, "%s", "second");
    EXPECT_EQ(ReadWholeFile(FilePath()), "first 1second");
    // Nothing is held open between messages.
    EXPECT_TRUE(::DeleteFileW(FilePath().c_str()));
}

TEST_F(ErrorLogFile, EmptyFlaggedMessageCreatesTheFile) {
    CreateSuiteFolder();
    ASSERT_FALSE(FileExists(FilePath()));
    core_log::write_log(SOURCE, FLAGGED, "%s", "");
    EXPECT_TRUE(FileExists(FilePath()));
    EXPECT_EQ(ReadWholeFile(FilePath()), "");
}

TEST_F(ErrorLogFile, LongMessageIsCutTo1023Characters) {
    CreateSuiteFolder();
    std::string long_message(2000, 'x');
    long_message[1022] = 'y';
    core_log::write_log(SOURCE, FLAGGED, "%s", long_message.c_str());
    EXPECT_EQ(ReadWholeFile(FilePath()), std::string(1022, 'x') + "y");
}

TEST_F(ErrorLogFile, MissingFolderSendsItToTheFallbackWithoutCreatingTheFolder) {
    core_log::write_log(SOURCE, FLAGGED, "to the root");
    EXPECT_FALSE(FileExists(VeltranoFolder()));
    EXPECT_EQ(ReadWholeFile(FALLBACK_PATH), "to the root");
}

TEST_F(ErrorLogFile, UnflaggedMessageNeverTouchesTheFile) {
    CreateSuiteFolder();
    core_log::write_log(SOURCE, core_log::LOG_MODULE_SELF, "not for the file");
    EXPECT_FALSE(FileExists(FilePath()));
    EXPECT_FALSE(FileExists(FALLBACK_PATH));
}

TEST_F(ErrorLogFile, FlaggedMessageReachesTheFileWhenTheRouteDropsTheLine) {
    CreateSuiteFolder();
    // The process's manager is on the ring route and no ring exists.
    core_log::write_log(SOURCE, FLAGGED, "ring dropped it;");
    // A window-route manager that found no window.
    log_test::CLogViewSwitch route_switch;
    ASSERT_TRUE(route_switch.SetDword(1));
    test_support::CFakeClock clock;
    core_log::log_device_manager manager(clock);
    ASSERT_TRUE(manager.is_view_mode());
    ASSERT_EQ(manager.window(), nullptr);
    core_log::route_log_message(manager, FLAGGED, SOURCE, "window dropped it");
    EXPECT_EQ(ReadWholeFile(FilePath()), "ring dropped it;window dropped it");
}

TEST_F(ErrorLogFile, BareMessageInTheFileAndTheLineOnItsRoute) {
    CreateSuiteFolder();
    CViewWindowProcess window;
    ASSERT_TRUE(window.Start());
    test_support::CFakeClock clock;
    log_test::CLogViewSwitch route_switch;
    route_switch.Remove();
    core_log::log_device_manager manager(clock);
    ASSERT_NE(manager.window(), nullptr);
    ASSERT_TRUE(route_switch.SetDword(1));
    core_log::log_device_manager view_manager(clock);
    ASSERT_TRUE(view_manager.is_view_mode());

    core_log::route_log_message(view_manager, FLAGGED, SOURCE, "both ways");

    EXPECT_EQ(ReadWholeFile(FilePath()), "both ways");
    auto received = window.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].bytes.find("_FailLevel: both ways"), std::string::npos)
        << received[0].bytes;
}

TEST_F(ErrorLogFile, FlaggedMessagesKeepTheCallersLastError) {
    // Reopening an existing file and probing a missing folder both leave an error behind.
    CreateSuiteFolder();
    ASSERT_TRUE(log_test::WriteWholeFile(FilePath(), "old;"));
    ::SetLastError(0x20000111);
    core_log::write_log(SOURCE, FLAGGED, "existing file");
    EXPECT_EQ(::GetLastError(), 0x20000111u);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", (m_appdata + L"\\missing").c_str()));
    ::SetLastError(0x20000222);
    core_log::write_log(SOURCE, FLAGGED, "fallback");
    EXPECT_EQ(::GetLastError(), 0x20000222u);
    EXPECT_EQ(ReadWholeFile(FilePath()), "old;existing file");
    EXPECT_EQ(ReadWholeFile(FALLBACK_PATH), "fallback");
}

// The cap: a file of at most ERR_LOG_MAX_SIZE bytes still receives, a longer one does not.
struct CapRow {
    const char* name;
    std::size_t existing_size;
    bool receives;
};

void PrintTo(const CapRow& row, std::ostream* out) {
    *out << row.name << " (" << row.existing_size << " bytes)";
}

const CapRow kCapRows[] = {
    {"Missing", 0, true},          {"JustUnderCap", 10239, true}, {"AtCap", 10240, true},
    {"JustOverCap", 10241, false}, {"FarOverCap", 20000, false},
};

class ErrorLogFileCap : public ErrorLogFile, public testing::WithParamInterface<CapRow> {};

TEST_P(ErrorLogFileCap, AppendsOnlyWithinTheCap) {
    const CapRow& row = GetParam();
    CreateSuiteFolder();
    std::string existing(row.existing_size, 'e');
    if (row.existing_size != 0) {
        ASSERT_TRUE(log_test::WriteWholeFile(FilePath(), existing));
    }
    std::string message(1023, 'n');
    core_log::write_log(SOURCE, FLAGGED, "%s", message.c_str());
    EXPECT_EQ(ReadWholeFile(FilePath()), row.receives ? existing + message : existing);
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorLogFileCap, testing::ValuesIn(kCapRows),
                         [](const testing::TestParamInfo<CapRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
