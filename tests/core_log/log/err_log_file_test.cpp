// The error log file: where flagged messages go, the size cap, and what is never touched.

#include "core_log/log_api.h"
#include "err_log_file.h"
#include "log_call.h"
#include "log_device_manager.h"
#include "log_test_support.h"
#include "ring_route_environment.h"
#include "support/FakeClock.h"
#include "support/RowName.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <shlwapi.h>

#include <algorithm>
#include <ostream>
#include <vector>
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
    EXPECT_EQ(std::wstring(file.path()), FilePath());
    EXPECT_FALSE(file.is_open());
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
    EXPECT_EQ(manager.window(), nullptr) << "the ring route looks for no window";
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
                         test_support::ROW_NAME);

// Where the folder is not absolute after expansion, it is a stranger's: APPDATA unset leaves
// the text unexpanded, relative to the current folder. Each row plants the folder that the
// path would name, in a current folder of the test's own, and the message must go to the
// fallback instead.
struct RelativeRow {
    const char* name;
    // The APPDATA value; null for unset. "<cwd>" stands for the current folder without its
    // drive.
    const wchar_t* appdata;
    // The folder, relative to the current folder, that the unchecked path would reach.
    const wchar_t* planted;
};

void PrintTo(const RelativeRow& row, std::ostream* out) {
    *out << row.name;
}

const RelativeRow kRelativeRows[] = {
    {"Unset", nullptr, L"%APPDATA%\\Veltrano\\Ardentia"},
    {"Relative", L"planted", L"planted\\Veltrano\\Ardentia"},
    {"DotRelative", L".\\planted", L"planted\\Veltrano\\Ardentia"},
    {"DriveRelative", L"C:planted", L"planted\\Veltrano\\Ardentia"},
    {"RootedWithoutDrive", L"<cwd>\\planted", L"planted\\Veltrano\\Ardentia"},
};

class ErrorLogFileRelative : public ErrorLogFile, public testing::WithParamInterface<RelativeRow> {
protected:
    void SetUp() override {
        ErrorLogFile::SetUp();
        wchar_t saved[MAX_PATH] = {};
        ::GetCurrentDirectoryW(MAX_PATH, saved);
        m_saved_cwd = saved;
        // On drive C, so that "C:planted" lands in it too.
        m_cwd = L"C:\\" + test_support::UniqueName(L"dnsgate-cwd");
        ASSERT_TRUE(::CreateDirectoryW(m_cwd.c_str(), nullptr));
        ASSERT_TRUE(::SetCurrentDirectoryW(m_cwd.c_str()));
    }
    void TearDown() override {
        ::SetCurrentDirectoryW(m_saved_cwd.c_str());
        // The planted folders, deepest first.
        for (const std::wstring& folder : m_planted) {
            ::DeleteFileW((folder + L"\\ErrLogFile.log").c_str());
        }
        for (auto it = m_planted.rbegin(); it != m_planted.rend(); ++it) {
            ::RemoveDirectoryW(it->c_str());
        }
        ::RemoveDirectoryW(m_cwd.c_str());
        ErrorLogFile::TearDown();
    }

    void Plant(const std::wstring& relative) {
        std::wstring folder = m_cwd;
        std::size_t from = 0;
        while (from <= relative.size()) {
            const std::size_t to = std::min(relative.find(L'\\', from), relative.size());
            folder += L"\\" + relative.substr(from, to - from);
            ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
            m_planted.push_back(folder);
            from = to + 1;
        }
    }

    std::wstring m_saved_cwd;
    std::wstring m_cwd;
    std::vector<std::wstring> m_planted;
};

TEST_P(ErrorLogFileRelative, PlantedFolderGetsNothingAndTheFallbackTheMessage) {
    const RelativeRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(Plant(row.planted));
    std::wstring appdata = row.appdata != nullptr ? row.appdata : L"";
    if (const std::size_t at = appdata.find(L"<cwd>"); at != std::wstring::npos) {
        appdata.replace(at, 5, m_cwd.substr(2));
    }
    ASSERT_TRUE(
        ::SetEnvironmentVariableW(L"APPDATA", row.appdata != nullptr ? appdata.c_str() : nullptr));
    // The unchecked path really reaches the planted folder: otherwise the row shows nothing.
    ASSERT_TRUE(::PathFileExistsW((appdata.empty() ? std::wstring(L"%APPDATA%") : appdata)
                                      .append(L"\\Veltrano\\Ardentia\\")
                                      .c_str()));

    core_log::err_log_file file;
    EXPECT_EQ(std::wstring(file.path()), FALLBACK_PATH);
    core_log::write_log(SOURCE, FLAGGED, "to the fallback");
    EXPECT_FALSE(FileExists(m_planted.back() + L"\\ErrLogFile.log"));
    EXPECT_EQ(ReadWholeFile(FALLBACK_PATH), "to the fallback");
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorLogFileRelative, testing::ValuesIn(kRelativeRows),
                         test_support::ROW_NAME);

TEST_F(ErrorLogFile, FileOverFourGiBIsOverTheCap) {
    CreateSuiteFolder();
    // 4 GiB + 100 bytes, sparse: its low 32 bits alone read as 100, under the cap.
    {
        utils::CFileHandle big(
            ::CreateFileW(FilePath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(big);
        LARGE_INTEGER size{};
        size.QuadPart = (1LL << 32) + 100;
        ASSERT_TRUE(::SetFilePointerEx(big.get(), size, nullptr, FILE_BEGIN));
        ASSERT_TRUE(::SetEndOfFile(big.get()));
    }
    core_log::write_log(SOURCE, FLAGGED, "past the cap");
    utils::CFileHandle file(::CreateFileW(FilePath().c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    LARGE_INTEGER size{};
    ASSERT_TRUE(::GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, (1LL << 32) + 100);
}

// What the fallback may be written through, judged on the file's information as the system
// reports it; the seam, because not every platform reports links.
struct TargetRow {
    const char* name;
    DWORD attributes;
    DWORD links;
    bool plain;
};

void PrintTo(const TargetRow& row, std::ostream* out) {
    *out << row.name;
}

const TargetRow kTargetRows[] = {
    {"NewFile", FILE_ATTRIBUTE_ARCHIVE, 1, true},
    {"NoLinkCount", FILE_ATTRIBUTE_NORMAL, 0, true},
    {"SecondHardLink", FILE_ATTRIBUTE_ARCHIVE, 2, false},
    {"ManyHardLinks", FILE_ATTRIBUTE_ARCHIVE, 40, false},
    {"SymbolicLink", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, 1, false},
    {"JunctionLike", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 1, false},
};

class ErrorLogTarget : public testing::TestWithParam<TargetRow> {};

TEST_P(ErrorLogTarget, OnlyAPlainFileIsWrittenAtTheFallback) {
    const TargetRow& row = GetParam();
    BY_HANDLE_FILE_INFORMATION info{};
    info.dwFileAttributes = row.attributes;
    info.nNumberOfLinks = row.links;
    EXPECT_EQ(core_log::is_plain_err_log_target(info), row.plain);
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorLogTarget, testing::ValuesIn(kTargetRows),
                         test_support::ROW_NAME);

// The real thing where the platform has it: a second name of another file planted at the
// fallback path.
TEST_F(ErrorLogFile, HardLinkAtTheFallbackIsNotWrittenThrough) {
    const std::wstring victim = m_appdata + L"\\victim.txt";
    ASSERT_TRUE(log_test::WriteWholeFile(victim, "victim;"));
    ASSERT_TRUE(::CreateHardLinkW(FALLBACK_PATH.c_str(), victim.c_str(), nullptr))
        << "error " << ::GetLastError();
    {
        utils::CFileHandle link(::CreateFileW(FALLBACK_PATH.c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        ASSERT_TRUE(::GetFileInformationByHandle(link.get(), &info));
        if (info.nNumberOfLinks < 2) {
            ::DeleteFileW(victim.c_str());
            GTEST_SKIP() << "the platform does not report the file's links; the seam's table "
                            "covers the refusal";
        }
    }
    // No suite folder: the message goes to the fallback.
    core_log::write_log(SOURCE, FLAGGED, "through the link");
    EXPECT_EQ(ReadWholeFile(victim), "victim;");
    ::DeleteFileW(victim.c_str());
}

TEST_F(ErrorLogFile, PlainFileAtTheFallbackIsWritten) {
    ASSERT_TRUE(log_test::WriteWholeFile(FALLBACK_PATH, "old;"));
    core_log::write_log(SOURCE, FLAGGED, "appended");
    EXPECT_EQ(ReadWholeFile(FALLBACK_PATH), "old;appended");
}

}  // namespace
