// The device manager's route switch and enable check, the window and file devices, and the
// line that the window route delivers.

#include "core_log/log_api.h"
#include "log_call.h"
#include "log_device_file.h"
#include "log_device_logview.h"
#include "log_device_manager.h"
#include "log_device_ring.h"
#include "log_line.h"
#include "log_test_support.h"
#include "log_viewer/log_ring_reader.h"
#include "recording_log_device.h"
#include "support/FakeClock.h"
#include "support/RowName.h"
#include "support/Thread.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using log_test::CLogViewSwitch;
using log_test::CViewWindowProcess;

constexpr wchar_t RING_SECTION_NAME[] = L"Global\\{FA6FBBB1-8C8E-43b1-B8EC-35573A94C231}";

bool RingSectionExists() {
    utils::CHandle section(::OpenFileMappingW(FILE_MAP_READ, FALSE, RING_SECTION_NAME));
    return static_cast<bool>(section);
}

std::string ThreadPrefix() {
    return "(" + std::to_string(static_cast<int>(::GetCurrentThreadId())) + ") ";
}

// --- The registry switch -------------------------------------------------------------------

enum class SwitchSetup { NoKey, KeyWithoutValue, Value };

struct SwitchRow {
    const char* name;
    SwitchSetup setup;
    DWORD type;
    BYTE bytes[8];
    DWORD size;
    bool view_mode;
};

void PrintTo(const SwitchRow& row, std::ostream* out) {
    *out << row.name;
}

const SwitchRow kSwitchRows[] = {
    {"NoKey", SwitchSetup::NoKey, REG_NONE, {}, 0, false},
    {"KeyWithoutValue", SwitchSetup::KeyWithoutValue, REG_NONE, {}, 0, false},
    {"DwordOne", SwitchSetup::Value, REG_DWORD, {1, 0, 0, 0}, 4, true},
    {"DwordZero", SwitchSetup::Value, REG_DWORD, {0, 0, 0, 0}, 4, false},
    {"DwordTwo", SwitchSetup::Value, REG_DWORD, {2, 0, 0, 0}, 4, false},
    {"DwordHighBytes", SwitchSetup::Value, REG_DWORD, {1, 0, 0, 1}, 4, false},
    {"StringOne", SwitchSetup::Value, REG_SZ, {'1', 0, 0, 0}, 4, false},
    {"OneByteBinaryOne", SwitchSetup::Value, REG_BINARY, {1}, 1, true},
    {"TwoByteBinaryOne", SwitchSetup::Value, REG_BINARY, {1, 0}, 2, true},
    {"EightByteOne", SwitchSetup::Value, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 8, false},
};

class LogViewSwitch : public testing::TestWithParam<SwitchRow> {
protected:
    void SetUp() override {
        m_switch.Remove();
        ASSERT_FALSE(m_switch.KeyExists()) << "the switch's key could not be removed";
        // With no ring, the ring route answers false, so the two routes tell apart.
        ASSERT_FALSE(RingSectionExists()) << "a log viewer's ring is present";
    }
    CLogViewSwitch m_switch;
};

TEST_P(LogViewSwitch, SelectsTheRouteOnceAtConstruction) {
    const SwitchRow& row = GetParam();
    switch (row.setup) {
        case SwitchSetup::NoKey:
            break;
        case SwitchSetup::KeyWithoutValue:
            ASSERT_TRUE(m_switch.CreateKeyOnly());
            break;
        case SwitchSetup::Value:
            ASSERT_TRUE(m_switch.Set(row.type, row.bytes, row.size));
            break;
    }
    test_support::CFakeClock clock;
    core_log::log_device_manager manager(clock);
    EXPECT_EQ(manager.is_view_mode(), row.view_mode);

    for (int check = 1; check <= 12; ++check) {
        SCOPED_TRACE(check);
        EXPECT_EQ(manager.check_enabled(), row.view_mode);
    }
    if (row.view_mode) {
        // The window route never counts, so it never polls the ring.
        EXPECT_EQ(manager.write_count(), 0);
    }

    // Read once: switching the value afterwards changes nothing for this manager.
    ASSERT_TRUE(m_switch.SetDword(row.view_mode ? 0 : 1));
    EXPECT_EQ(manager.is_view_mode(), row.view_mode);
    EXPECT_EQ(manager.check_enabled(), row.view_mode);
}

INSTANTIATE_TEST_SUITE_P(Rows, LogViewSwitch, testing::ValuesIn(kSwitchRows),
                         test_support::ROW_NAME);

// --- The window route against a real window in a second process ----------------------------

struct LineRow {
    const char* name;
    std::uint32_t flags;
    std::string source_path;
    std::string message;
    SYSTEMTIME time;
    // Null: the module table's name of this component's own module.
    const char* module_name;
    std::string file_name;
    const char* time_text;
};

void PrintTo(const LineRow& row, std::ostream* out) {
    *out << row.name << " (flags " << row.flags << ", path \"" << row.source_path << "\")";
}

constexpr SYSTEMTIME AtClock(WORD hour, WORD minute, WORD second, WORD milliseconds) {
    return SYSTEMTIME{2026, 3, 2, 10, hour, minute, second, milliseconds};
}

const LineRow kLineRows[] = {
    {"OwnModule", core_log::LOG_MODULE_SELF, "C:\\build\\src\\dns\\FailLevel.cpp",
     "GetFailLevel:: less fail info, Fail level=1", AtClock(9, 5, 7, 42), nullptr, "FailLevel",
     "09:05:07.042"},
    {"ErrorFlagKeepsModuleName", core_log::LOG_MODULE_SELF | core_log::LOG_ERROR_FILE,
     "C:\\src\\FailLevel.cpp", "flagged", AtClock(23, 59, 59, 999), nullptr, "FailLevel",
     "23:59:59.999"},
    {"IdZeroIsUnknown", 0, "C:\\src\\FailLevel.cpp", "m", AtClock(0, 0, 0, 0), "Unknown",
     "FailLevel", "00:00:00.000"},
    {"IdFiveIsUnknown", 5, "C:\\src\\FailLevel.cpp", "m", AtClock(12, 30, 1, 5), "Unknown",
     "FailLevel", "12:30:01.005"},
    {"DotsEndTheName", core_log::LOG_MODULE_SELF, "D:\\x\\alpha.beta.gamma", "m",
     AtClock(1, 2, 3, 4), nullptr, "alpha", "01:02:03.004"},
    {"NoDotTakesComponentWhole", core_log::LOG_MODULE_SELF, "\\Makefile", "m", AtClock(1, 2, 3, 4),
     nullptr, "Makefile", "01:02:03.004"},
    {"ForwardSlashesOnly", core_log::LOG_MODULE_SELF, "/work/main/src/dns/FailLevel.cpp", "m",
     AtClock(1, 2, 3, 4), nullptr, "unknown", "01:02:03.004"},
    {"BareFileName", core_log::LOG_MODULE_SELF, "FailLevel.cpp", "m", AtClock(1, 2, 3, 4), nullptr,
     "unknown", "01:02:03.004"},
    {"TrailingBackslash", core_log::LOG_MODULE_SELF, "C:\\src\\dns\\", "m", AtClock(1, 2, 3, 4),
     nullptr, "", "01:02:03.004"},
    {"LongComponentCutTo63", core_log::LOG_MODULE_SELF, "C:\\src\\" + std::string(70, 'a') + ".cpp",
     "m", AtClock(1, 2, 3, 4), nullptr, std::string(63, 'a'), "01:02:03.004"},
    {"LongComponentEndsAtDotWithin63", core_log::LOG_MODULE_SELF,
     "C:\\src\\" + std::string(40, 'b') + "." + std::string(40, 'c'), "m", AtClock(1, 2, 3, 4),
     nullptr, std::string(40, 'b'), "01:02:03.004"},
    {"DotOnlyBeyond63IsCut", core_log::LOG_MODULE_SELF,
     "C:\\src\\" + std::string(63, 'd') + "e.cpp", "m", AtClock(1, 2, 3, 4), nullptr,
     std::string(63, 'd'), "01:02:03.004"},
    {"EmptyMessage", core_log::LOG_MODULE_SELF, "C:\\FailLevel.cpp", "", AtClock(1, 2, 3, 4),
     nullptr, "FailLevel", "01:02:03.004"},
    {"LongestMessageWhole", core_log::LOG_MODULE_SELF, "C:\\FailLevel.cpp", std::string(1023, 'm'),
     AtClock(1, 2, 3, 4), nullptr, "FailLevel", "01:02:03.004"},
};

// One viewer window for the whole table: each row's synchronous send is in the report once
// the call has returned, so the rows read their own message as the last one.
class WindowLine : public testing::TestWithParam<LineRow> {
protected:
    static void SetUpTestSuite() {
        s_window = new CViewWindowProcess;
        s_started = s_window->Start();
    }
    static void TearDownTestSuite() {
        delete s_window;
        s_window = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_started) << "the helper window did not come up";
        ASSERT_TRUE(m_switch.SetDword(1));
    }

    CLogViewSwitch m_switch;
    static CViewWindowProcess* s_window;
    static bool s_started;
};
CViewWindowProcess* WindowLine::s_window = nullptr;
bool WindowLine::s_started = false;

TEST_P(WindowLine, WindowReceivesExactlyTheComposedLine) {
    const LineRow& row = GetParam();
    test_support::CFakeClock clock;
    clock.SetLocalTime(row.time);
    core_log::log_device_manager manager(clock);
    ASSERT_NE(manager.window(), nullptr);

    std::size_t before = s_window->Received().size();
    manager.write_line(row.flags, row.source_path.c_str(), row.message.c_str());

    auto received = s_window->Received();
    ASSERT_EQ(received.size(), before + 1);
    std::string module_name = row.module_name != nullptr
                                  ? row.module_name
                                  : core_log::find_module_name(core_log::LOG_MODULE_SELF);
    std::string expected = ThreadPrefix() + row.time_text + " " + module_name + "_" +
                           row.file_name + ": " + row.message;
    // Compared whole, so a terminating zero or a missing byte shows as a length difference.
    EXPECT_EQ(received.back().bytes, expected);
    EXPECT_EQ(received.back().data_tag, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowLine, testing::ValuesIn(kLineRows), test_support::ROW_NAME);

// The same table through a device of the test's own: the record carries the names the line
// was composed with, and the line is followed by zeros to the end of its last 16-byte block.
class RecordedLine : public testing::TestWithParam<LineRow> {};

TEST_P(RecordedLine, DeviceReceivesTheLineItsNamesAndZerosToTheBlock) {
    const LineRow& row = GetParam();
    test_support::CFakeClock clock;
    clock.SetLocalTime(row.time);
    log_test::recording_log_device device;
    core_log::log_device_manager manager(clock, device);
    manager.write_line(row.flags, row.source_path.c_str(), row.message.c_str());

    ASSERT_EQ(device.lines().size(), 1u);
    const log_test::recorded_line& got = device.lines()[0];
    std::string module_name = row.module_name != nullptr
                                  ? row.module_name
                                  : core_log::find_module_name(core_log::LOG_MODULE_SELF);
    EXPECT_EQ(got.module_name, module_name);
    EXPECT_EQ(got.file_name, row.file_name);
    EXPECT_EQ(got.line, ThreadPrefix() + row.time_text + " " + module_name + "_" + row.file_name +
                            ": " + row.message);
    EXPECT_EQ(got.padding, std::string(got.padding.size(), '\0'));
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordedLine, testing::ValuesIn(kLineRows), test_support::ROW_NAME);

TEST(RecordedLine, GivenDeviceTakesEveryLineWithoutRouteOrPoll) {
    // The switch says window, and no ring exists: a manager with a device of its own reads
    // neither, looks for no window, and hands each log call's line to that device once.
    CLogViewSwitch route_switch;
    ASSERT_TRUE(route_switch.SetDword(1));
    test_support::CFakeClock clock;
    log_test::recording_log_device device;
    core_log::log_device_manager manager(clock, device);
    EXPECT_FALSE(manager.is_view_mode());
    EXPECT_EQ(manager.window(), nullptr);
    for (int check = 1; check <= 12; ++check) {
        EXPECT_TRUE(manager.check_enabled());
    }
    EXPECT_EQ(manager.write_count(), 0);
    core_log::route_log_message(manager, core_log::LOG_MODULE_SELF, "C:\\src\\FailLevel.cpp",
                                "first");
    core_log::route_log_message(manager, 5, "C:\\src\\Other.cpp", "second");
    ASSERT_EQ(device.lines().size(), 2u);
    EXPECT_EQ(device.lines()[0].file_name, "FailLevel");
    EXPECT_EQ(device.lines()[1].module_name, "Unknown");
    EXPECT_EQ(device.lines()[1].file_name, "Other");
}

TEST(WindowLineModule, OwnModuleHasAName) {
    // The table rows above take this component's name from the table; it must be a real one.
    EXPECT_STRNE(core_log::find_module_name(core_log::LOG_MODULE_SELF), "Unknown");
    EXPECT_STREQ(core_log::find_module_name(core_log::LOG_MODULE_SELF | core_log::LOG_ERROR_FILE),
                 "Unknown");
}

class WindowRoute : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::FindWindowA(core_log::LOG_VIEW_WINDOW_CLASS, nullptr), nullptr)
            << "a log viewer window is already open";
    }
    CLogViewSwitch m_switch;
    test_support::CFakeClock m_clock;
};

TEST_F(WindowRoute, ZeroLengthWriteStillSendsAMessage) {
    CViewWindowProcess window;
    ASSERT_TRUE(window.Start());
    core_log::log_device_logview device;
    device.find_window();
    const log_test::padded_text not_sent("not sent");
    core_log::log_line_record empty = not_sent.record();
    empty.length = 0;
    device.write(empty);
    device.write(log_test::padded_text("abc").record());

    auto received = window.Received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].bytes, "");
    EXPECT_EQ(received[1].bytes, "abc");
}

TEST_F(WindowRoute, WindowOpenedAfterConstructionIsNeverFound) {
    ASSERT_TRUE(m_switch.SetDword(1));
    core_log::log_device_manager early(m_clock);
    ASSERT_EQ(early.window(), nullptr);

    CViewWindowProcess window;
    ASSERT_TRUE(window.Start());
    early.write_line(core_log::LOG_MODULE_SELF, "C:\\early.cpp", "from the early manager");
    early.write(log_test::padded_text("raw").record());
    // A manager built now finds the window; its line shows the window was listening.
    core_log::log_device_manager late(m_clock);
    late.write_line(core_log::LOG_MODULE_SELF, "C:\\late.cpp", "from the late manager");

    auto received = window.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].bytes.find("_late: from the late manager"), std::string::npos)
        << received[0].bytes;
}

TEST_F(WindowRoute, SwitchedOnWithoutWindowEnablesAndDropsEverything) {
    ASSERT_TRUE(m_switch.SetDword(1));
    core_log::log_device_manager manager(m_clock);
    ASSERT_TRUE(manager.is_view_mode());
    EXPECT_EQ(manager.window(), nullptr);
    for (int check = 0; check < 12; ++check) {
        EXPECT_TRUE(manager.check_enabled());
    }
    core_log::route_log_message(manager, core_log::LOG_MODULE_SELF, "C:\\x.cpp", "dropped");
}

TEST_F(WindowRoute, SwitchedOnRoutesTheLogCallToTheWindow) {
    CViewWindowProcess window;
    ASSERT_TRUE(window.Start());
    ASSERT_TRUE(m_switch.SetDword(1));
    m_clock.SetLocalTime(AtClock(9, 5, 7, 42));
    core_log::log_device_manager manager(m_clock);
    ASSERT_TRUE(manager.is_view_mode());

    core_log::route_log_message(manager, core_log::LOG_MODULE_SELF, "C:\\src\\FailLevel.cpp",
                                "by the window");

    auto received = window.Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, ThreadPrefix() + "09:05:07.042 " +
                                     core_log::find_module_name(core_log::LOG_MODULE_SELF) +
                                     "_FailLevel: by the window");
}

TEST_F(WindowRoute, WriterKilledInsideASendDoesNotHoldLaterLogCalls) {
    log_test::CHungWindowProcess window;
    ASSERT_TRUE(window.Start());
    ASSERT_TRUE(m_switch.SetDword(1));
    core_log::log_device_manager manager(m_clock);
    ASSERT_TRUE(manager.is_view_mode());
    ASSERT_NE(manager.window(), nullptr);

    // A lookup that makes a report and is killed while the viewer keeps it waiting: it dies
    // holding the manager's lock.
    test_support::CThread killed([&] {
        core_log::route_log_message(manager, core_log::LOG_MODULE_SELF, "C:\\src\\FailLevel.cpp",
                                    "never answered");
    });
    ASSERT_TRUE(window.WaitForSentMessage());
    ASSERT_TRUE(::TerminateThread(killed.Handle(), 1));
    ASSERT_TRUE(killed.Join(log_test::CHILD_WAIT_MS));

    // The next report takes the dead writer's lock over at once, without waiting out the
    // bound on the clock, and sends its own line (which the hung window keeps for the send's
    // time-out).
    const LONG sleeps_before = m_clock.Sleeps();
    test_support::CThread later([&] {
        if (manager.check_enabled()) {
            core_log::route_log_message(manager, core_log::LOG_MODULE_SELF,
                                        "C:\\src\\FailLevel.cpp", "taken over");
        }
    });
    ASSERT_TRUE(later.Join(log_test::CHILD_WAIT_MS)) << "a log call waits on the dead writer";
    EXPECT_EQ(m_clock.Sleeps(), sleeps_before) << "the bound was waited out";
}

// One value serves both builds: it is read from the 32-bit view, also by a 64-bit process,
// so a value only in the 64-bit view leaves the ring route on. (A 32-bit process never sees
// the 64-bit view; the 64-bit build of this test is the one that can fail.)
TEST(LogViewSwitchView, OnlyThe32BitViewIsRead) {
    BOOL wow64 = FALSE;
    if (sizeof(void*) == 4 && (!::IsWow64Process(::GetCurrentProcess(), &wow64) || !wow64)) {
        GTEST_SKIP() << "32-bit Windows has one registry view";
    }
    CLogViewSwitch view32;
    view32.Remove();
    CLogViewSwitch view64(KEY_WOW64_64KEY);
    ASSERT_TRUE(view64.SetDword(1));
    test_support::CFakeClock clock;
    core_log::log_device_manager ring_manager(clock);
    EXPECT_FALSE(ring_manager.is_view_mode());

    ASSERT_TRUE(view32.SetDword(1));
    core_log::log_device_manager view_manager(clock);
    EXPECT_TRUE(view_manager.is_view_mode());
}

// --- The ring route against a real ring, read back and decrypted ---------------------------

class RingRoute : public testing::Test {
protected:
    void SetUp() override {
        // The user may have switched the window route on; these managers need the ring.
        m_switch.Remove();
        log_viewer::ring_settings settings;
        settings.filter = "*_*";
        auto result = m_reader.create(settings);
        ASSERT_EQ(result, log_viewer::ring_create_result::created) << log_viewer::describe(result);
    }

    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        m_reader.drain(lines);
        return lines;
    }

    std::string OwnModule() const { return core_log::find_module_name(core_log::LOG_MODULE_SELF); }

    CLogViewSwitch m_switch;
    log_viewer::log_ring_reader m_reader;
    test_support::CFakeClock m_clock;
};

TEST_F(RingRoute, ChecksOneElevenAndTwentyOnePollTheRing) {
    core_log::log_device_manager manager(m_clock);
    ASSERT_FALSE(manager.is_view_mode());
    // The ring accepts on checks 1, 5, 9, 13, ...: a poll at any check but 1, 11, 21 and 31
    // would show as an answer that differs from the cached one.
    auto accepting = [](int check) { return check % 4 == 1; };
    bool cached = false;
    for (int check = 1; check <= 41; ++check) {
        SCOPED_TRACE(check);
        m_reader.set_paused(!accepting(check));
        if (check % 10 == 1) {
            cached = accepting(check);
        }
        EXPECT_EQ(manager.check_enabled(), cached);
    }
}

TEST_F(RingRoute, PresentAcceptingRingAnswersTheFirstCheck) {
    core_log::log_device_manager manager(m_clock);
    EXPECT_TRUE(manager.check_enabled());
}

TEST_F(RingRoute, RingReceivesExactlyTheComposedLine) {
    m_clock.SetLocalTime(AtClock(9, 5, 7, 42));
    core_log::log_device_manager manager(m_clock);
    manager.write_line(core_log::LOG_MODULE_SELF, "C:\\src\\dns\\FailLevel.cpp", "to the ring");
    manager.write_line(5, "C:\\src\\dns\\FailLevel.cpp", "unknown module");

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], ThreadPrefix() + "09:05:07.042 " + OwnModule() + "_FailLevel: to the ring");
    EXPECT_EQ(lines[1], ThreadPrefix() + "09:05:07.042 Unknown_FailLevel: unknown module");
}

TEST_F(RingRoute, FlaggedLinePassesTheFilterOfItsModule) {
    ASSERT_TRUE(m_reader.set_filter(OwnModule() + "_FailLevel"));
    core_log::log_device_manager manager(m_clock);
    manager.write_line(core_log::LOG_MODULE_SELF | core_log::LOG_ERROR_FILE,
                       "C:\\src\\FailLevel.cpp", "flagged");
    manager.write_line(core_log::LOG_MODULE_SELF, "C:\\src\\Other.cpp", "other file");

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" " + OwnModule() + "_FailLevel: flagged"), std::string::npos)
        << lines[0];
}

TEST_F(RingRoute, LogCallCutsALongMessageTo1023Characters) {
    std::string long_message(2000, 'x');
    long_message[1022] = 'y';
    core_log::write_log("C:\\src\\FailLevel.cpp", core_log::LOG_MODULE_SELF, "%s",
                        long_message.c_str());

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::string tail = "_FailLevel: " + std::string(1022, 'x') + "y";
    ASSERT_GE(lines[0].size(), tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

TEST_F(RingRoute, PausedRingAnswersNotEnabled) {
    m_reader.set_paused(true);
    core_log::log_device_manager manager(m_clock);
    EXPECT_FALSE(manager.check_enabled());
}

TEST_F(RingRoute, LongestLineGoesOutWhole) {
    // The longest of every field at once: thread id, module name, file name and message.
    char line[core_log::LOG_LINE_SIZE];
    std::memset(line, 0xCC, sizeof(line));
    const std::string module_name(core_log::LOG_MODULE_NAME_MAX, 'M');
    const std::string file_name(core_log::LOG_FILE_NAME_SIZE - 1, 'f');
    const std::string message(core_log::LOG_MESSAGE_SIZE - 1, 'm');
    const std::uint32_t length =
        core_log::compose_log_line(line, 0x80000000u, AtClock(23, 59, 59, 999), module_name.c_str(),
                                   file_name.c_str(), message.c_str());
    const std::string expected =
        "(-2147483648) 23:59:59.999 " + module_name + "_" + file_name + ": " + message;
    ASSERT_EQ(expected.size(), core_log::LOG_LINE_MAX_LENGTH);
    EXPECT_EQ(length, core_log::LOG_LINE_MAX_LENGTH);
    EXPECT_EQ(std::string(line, length), expected);
    for (std::size_t i = length; i < sizeof(line); ++i) {
        EXPECT_EQ(line[i], '\0') << "byte " << i << " after the line";
    }

    core_log::log_device_ring device;
    device.write({module_name.c_str(), file_name.c_str(), line, length});
    // And the longest a real log call makes, through the manager to the same device.
    core_log::log_device_manager manager(m_clock);
    ASSERT_FALSE(manager.is_view_mode());
    manager.write_line(core_log::LOG_MODULE_SELF, ("C:\\src\\" + file_name + ".cpp").c_str(),
                       message.c_str());

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], expected);
    EXPECT_EQ(lines[1],
              ThreadPrefix() + "09:05:07.042 " + OwnModule() + "_" + file_name + ": " + message);
}

// --- The line buffer -------------------------------------------------------------------------

TEST(LineBuffer, LineIsFollowedByZerosToItsBlockWhateverTheStackHeld) {
    // Lengths on each side of a block's end: the bytes up to it are zero, and so is the
    // terminator when the line fills its last block.
    for (std::size_t message_length = 0; message_length <= 40; ++message_length) {
        SCOPED_TRACE(message_length);
        char line[core_log::LOG_LINE_SIZE];
        std::memset(line, 0xCC, sizeof(line));
        const std::string message(message_length, 'm');
        const std::uint32_t length = core_log::compose_log_line(
            line, 7, AtClock(9, 5, 7, 42), "DnsGate", "FailLevel", message.c_str());
        ASSERT_EQ(std::string(line, length), "(7) 09:05:07.042 DnsGate_FailLevel: " + message);
        const std::uint32_t end = std::max(core_log::log_record_size(length), length + 1);
        for (std::uint32_t i = length; i < end; ++i) {
            ASSERT_EQ(line[i], '\0') << "byte " << i;
        }
    }
}

// --- After the manager is gone ---------------------------------------------------------------

TEST(ManagerLifetime, WholeAtExitAndAnswersNotEnabledOnceDestroyed) {
    // The process's own manager in a child: alive it says yes (window route); a check from
    // the exit list still hears yes, and no after the manager's explicit destruction.
    CLogViewSwitch route_switch;
    ASSERT_TRUE(route_switch.SetDword(1));
    log_test::CChildProcess child;
    ASSERT_TRUE(child.Start(log_test::Widen(log_test::CHILD_MODE_AFTER_EXIT)));
    DWORD code = child.Wait();
    EXPECT_EQ(code, log_test::AFTER_EXIT_PASSED)
        << (code == log_test::AFTER_EXIT_STILL_ENABLED       ? "still enabled after destruction"
            : code == log_test::AFTER_EXIT_NOT_ENABLED       ? "not enabled while alive"
            : code == log_test::AFTER_EXIT_DESTROYED_AT_EXIT ? "destroyed at exit"
                                                             : "child failed");
}

// --- The file device -------------------------------------------------------------------------

TEST(FileDevice, EachWriteAddsTheBytesAndALineEndAndIsFlushed) {
    std::wstring path = CViewWindowProcess::TempFolder() +
                        test_support::UniqueName(L"dnsgate-filedevice") + L".log";
    std::FILE* stream = ::_wfopen(path.c_str(), L"wb");
    ASSERT_NE(stream, nullptr);
    {
        core_log::log_device_file device(stream);
        device.write(log_test::padded_text("first line").record());
        // Read through another handle while the stream is still open: flushed already.
        EXPECT_EQ(log_test::ReadWholeFile(path), "first line\r\n");
        const log_test::padded_text xyz("xyz");
        core_log::log_line_record empty = xyz.record();
        empty.length = 0;
        device.write(empty);
        device.write(log_test::padded_text("second").record());
        EXPECT_EQ(log_test::ReadWholeFile(path), "first line\r\n\r\nsecond\r\n");
    }
    // The device closed its stream, so nothing holds the file any more.
    EXPECT_TRUE(::DeleteFileW(path.c_str()));
}

// --- The thread's last-error value -----------------------------------------------------------

TEST(LastError, LogCallsKeepTheCallersValue) {
    ASSERT_FALSE(RingSectionExists());
    // With no ring, each poll and each ring write fails inside; the caller must not see it.
    for (int call = 0; call < 11; ++call) {
        SCOPED_TRACE(call);
        ::SetLastError(0x20001234);
        core_log::is_log_enabled();
        EXPECT_EQ(::GetLastError(), 0x20001234u);
        ::SetLastError(0x20005678);
        core_log::write_log("C:\\src\\FailLevel.cpp", core_log::LOG_MODULE_SELF, "call %d", call);
        EXPECT_EQ(::GetLastError(), 0x20005678u);
    }
}

TEST(LastError, DevicesKeepTheCallersValue) {
    ::SetLastError(0x20000042);
    core_log::log_device_logview device;
    device.find_window();  // FindWindowA finds nothing
    EXPECT_EQ(::GetLastError(), 0x20000042u);
    test_support::CFakeClock clock;
    core_log::log_device_manager manager(clock);  // registry key missing
    EXPECT_EQ(::GetLastError(), 0x20000042u);
}

}  // namespace
