// logview.exe as its user drives it: commands on its standard input, and the test itself as the
// writer on the ring (records in the section) or the window (WM_COPYDATA).

#include "core_log/wire/log_ring_format.h"
#include "core_log/wire/log_view_window.h"
#include "ring_records.h"
#include "support/UniqueName.h"
#include "support/StartProcess.h"
#include "support/WaitUntil.h"
#include "utils/Handle.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using test_support::WaitUntil;

constexpr DWORD EXIT_WAIT_MS = 10000;

std::wstring logview_path() {
    std::string path = LOGVIEW_PATH;
    // CMake gives the build host's path; under Wine that is the Z: drive.
    if (!path.empty() && path[0] == '/') {
        path = "Z:" + path;
    }
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    return std::wstring(path.begin(), path.end());
}

std::wstring temp_path(const wchar_t* prefix) {
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + test_support::UniqueName(prefix) + L".txt";
}

std::string read_file(const std::wstring& path) {
    utils::CFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    while (file && ::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got != 0) {
        bytes.append(chunk, got);
    }
    return bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return lines;
}

// One run of logview.exe: its standard input a pipe of ours, its output a file.
class CLogview {
public:
    ~CLogview() {
        if (m_process && Exit(2000) == STILL_ACTIVE) {
            ::TerminateProcess(m_process.Handle(), 99);
            // Its ring or window goes with it: the next test's viewer must not find them.
            Exit();
        }
        ::DeleteFileW(m_output.c_str());
    }

    bool Start(const std::wstring& arguments) {
        m_output = temp_path(L"dnsgate-logview-stdout");
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) {
            return false;
        }
        utils::CHandle child_input(read_end);
        m_input.reset(write_end);
        ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
        utils::CFileHandle child_output(::CreateFileW(m_output.c_str(), GENERIC_WRITE,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                                      CREATE_ALWAYS, 0, nullptr));
        if (!child_output) {
            return false;
        }
        test_support::SChildStart how;
        how.standardHandles = true;
        how.input = child_input.get();
        how.output = child_output.get();
        how.error = child_output.get();
        return m_process.Start(L"\"" + logview_path() + L"\" " + arguments, how);
    }
    // The viewer's first thread: a thread of another process than the test's.
    DWORD MainThread() const { return m_process.MainThread(); }

    bool Send(const std::string& line) {
        const std::string bytes = line + "\n";
        DWORD written = 0;
        return ::WriteFile(m_input.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                           nullptr) &&
               written == bytes.size();
    }

    std::string Output() const { return read_file(m_output); }
    bool WaitForOutput(const std::string& text, DWORD timeout_ms = 10000) const {
        return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout_ms);
    }

    // The exit code, or STILL_ACTIVE when it did not end within the bound.
    DWORD Exit(DWORD timeout_ms = EXIT_WAIT_MS) { return m_process.Wait(timeout_ms); }

private:
    test_support::CChildProcess m_process;
    utils::CHandle m_input;
    std::wstring m_output;
};

// The ring that a running viewer made, as a writer sees it.
class CRingView {
public:
    bool Open() {
        m_mapping.reset(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE,
                                           core_log::LOG_RING_SECTION_NAME));
        if (!m_mapping) {
            return false;
        }
        m_view.reset(::MapViewOfFile(m_mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        return static_cast<bool>(m_view);
    }
    core_log::log_ring_header* Header() const {
        return static_cast<core_log::log_ring_header*>(m_view.get());
    }
    std::uint8_t* Data() const {
        return static_cast<std::uint8_t*>(m_view.get()) + core_log::LOG_RING_HEADER_SIZE;
    }
    std::string Filter() const {
        std::string filter;
        for (std::size_t i = 0; i < core_log::LOG_RING_FILTER_SIZE && Header()->filter[i]; ++i) {
            filter += Header()->filter[i];
        }
        return filter;
    }
    void Write(const std::vector<std::string>& lines) {
        tools_test::write_records(Header(), Data(), lines);
    }

private:
    utils::CHandle m_mapping;
    utils::CMappedView m_view;
};

struct CommandRow {
    const char* command;
    std::uint32_t paused;
    const char* filter;
};

// Each command, then what the ring's header must say: writers read the pause word and the
// filter from there.
const CommandRow COMMAND_ROWS[] = {
    {"pause", 1, "A_B"},
    {"resume", 0, "A_B"},
    {"p", 1, "A_B"},
    {"p", 0, "A_B"},
    {"filter DnsGate_*;Other_File", 0, "DnsGate_*;Other_File"},
    {"pause", 1, "DnsGate_*;Other_File"},
    // A filter that can never match is refused: the old one stays.
    {"filter x", 1, "DnsGate_*;Other_File"},
    {"filter ;A_B", 1, "DnsGate_*;Other_File"},
    {"resume", 0, "DnsGate_*;Other_File"},
    {"filter *_*;", 0, "*_*;"},
};

TEST(LogviewCommands, PauseResumeAndFilterReachTheRingHeader) {
    CLogview viewer;
    ASSERT_TRUE(viewer.Start(L"--seconds 60 --filter A_B"));
    ASSERT_TRUE(viewer.WaitForOutput("logview: reading the log ring")) << viewer.Output();
    CRingView ring;
    ASSERT_TRUE(ring.Open());
    EXPECT_EQ(ring.Header()->paused, 0u);
    EXPECT_EQ(ring.Filter(), "A_B");
    for (const CommandRow& row : COMMAND_ROWS) {
        SCOPED_TRACE(row.command);
        ASSERT_TRUE(viewer.Send(row.command));
        EXPECT_TRUE(WaitUntil(
            [&] { return ring.Header()->paused == row.paused && ring.Filter() == row.filter; },
            5000))
            << "paused " << ring.Header()->paused << ", filter \"" << ring.Filter() << "\"\n"
            << viewer.Output();
    }
    ASSERT_TRUE(viewer.Send("status"));
    EXPECT_TRUE(viewer.WaitForOutput(
        "logview: 0 line(s) received, 0 dropped as unreadable, accepting, filter \"*_*;\""))
        << viewer.Output();
    ASSERT_TRUE(viewer.Send("quit"));
    EXPECT_EQ(viewer.Exit(), 0u) << viewer.Output();
}

TEST(LogviewCommands, TooLongAFilterLeavesTheOldOne) {
    CLogview viewer;
    ASSERT_TRUE(viewer.Start(L"--seconds 60 --filter A_B"));
    ASSERT_TRUE(viewer.WaitForOutput("logview: reading the log ring")) << viewer.Output();
    CRingView ring;
    ASSERT_TRUE(ring.Open());
    ASSERT_TRUE(viewer.Send("filter " + std::string(core_log::LOG_RING_FILTER_SIZE, 'f')));
    ASSERT_TRUE(viewer.Send("quit"));
    EXPECT_EQ(viewer.Exit(), 0u) << viewer.Output();
    EXPECT_NE(viewer.Output().find("the ring's field holds 527; the filter stays \"A_B\""),
              std::string::npos)
        << viewer.Output();
    EXPECT_EQ(ring.Filter(), "A_B");
}

// A writer fills a 384 MiB ring with text and moves the offset to its end: the viewer reads
// on, drops the text as unreadable and quits when told (it used to end with bad_alloc).
TEST(LogviewRing, OffsetAtTheEndOfAHugeRingDoesNotEndTheViewer) {
    constexpr std::uint32_t CAPACITY = 384u * 1024 * 1024;
    CLogview viewer;
    ASSERT_TRUE(viewer.Start(L"--seconds 60 --filter *_* --capacity " + std::to_wstring(CAPACITY)));
    ASSERT_TRUE(viewer.WaitForOutput("logview: reading the log ring")) << viewer.Output();
    CRingView ring;
    ASSERT_TRUE(ring.Open());
    ring.Write({"(5) before the jump"});
    const auto end = static_cast<std::uint32_t>(ring.Header()->write_offset);
    std::memset(ring.Data() + end, 'A', CAPACITY - end);
    core_log::encrypt_record(ring.Data() + end, ring.Data() + end,
                             static_cast<std::int32_t>(CAPACITY - end));
    ring.Header()->write_offset = static_cast<LONG>(CAPACITY - 16);
    ASSERT_TRUE(viewer.Send("status"));
    ASSERT_TRUE(viewer.WaitForOutput("(5) before the jump")) << viewer.Output();
    ASSERT_TRUE(viewer.Send("quit"));
    EXPECT_EQ(viewer.Exit(30000), 0u) << viewer.Output();
    EXPECT_NE(viewer.Output().find("1 line(s) received"), std::string::npos) << viewer.Output();
}

// Every line received goes to the file after the viewer's date and time, appended to what was
// there; control bytes (C0, DEL and C1, among them 0x9B) are shown as '?' on both.
TEST(LogviewOutput, EveryLineGoesToTheFileWithTheViewersTime) {
    const std::wstring file = temp_path(L"dnsgate-logview-output");
    {
        utils::CFileHandle earlier(
            ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(earlier.get(), "earlier\r\n", 9, &written, nullptr));
    }
    CLogview viewer;
    ASSERT_TRUE(viewer.Start(L"--seconds 60 --filter *_* --output \"" + file + L"\""));
    ASSERT_TRUE(viewer.WaitForOutput("logview: reading the log ring")) << viewer.Output();
    CRingView ring;
    ASSERT_TRUE(ring.Open());
    const std::string hostile =
        "(7) a\x1b[31m b\x9b"
        "2J c\x85 d\x7f e\x9f f\xa0g";
    ring.Write({"(7) 01:02:03.004 DnsGate_FailLevel: one", hostile});
    const std::string shown = "(7) a?[31m b?2J c? d? e? f\xa0g";
    ASSERT_TRUE(viewer.WaitForOutput(shown)) << viewer.Output();
    ASSERT_TRUE(viewer.Send("quit"));
    EXPECT_EQ(viewer.Exit(), 0u) << viewer.Output();

    const std::vector<std::string> lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 3u) << read_file(file);
    EXPECT_EQ(lines[0], "earlier");
    const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*)$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[1], match, stamped)) << lines[1];
    EXPECT_EQ(match[1].str(), "(7) 01:02:03.004 DnsGate_FailLevel: one");
    ASSERT_TRUE(std::regex_match(lines[2], match, stamped)) << lines[2];
    EXPECT_EQ(match[1].str(), shown);
    EXPECT_EQ(viewer.Output().find('\x1b'), std::string::npos);
    EXPECT_EQ(viewer.Output().find('\x9b'), std::string::npos);
    ::DeleteFileW(file.c_str());
}

TEST(LogviewOutput, AFileThatCannotBeOpenedIsRefusedWithTheSystemsReason) {
    CLogview viewer;
    ASSERT_TRUE(viewer.Start(L"--output Z:\\nonexistent-folder-dnsgate\\out.txt"));
    EXPECT_EQ(viewer.Exit(), 4u) << viewer.Output();
    EXPECT_NE(viewer.Output().find("(error 3)"), std::string::npos) << viewer.Output();
}

DWORD WINAPI return_at_once(void*) {
    return 0;
}

std::string line_of(DWORD thread, const char* text) {
    return "(" + std::to_string(thread) + ") 10:00:00.000 Probe_File: " + text;
}

// --pid finds each line's process from its thread id as the line arrives: the test's own
// threads are shown, a thread of the viewer is another process, and a thread that has ended
// is pid ?.
TEST(LogviewSelection, PidShowsOnlyTheLinesOfThatProcess) {
    DWORD ended = 0;
    {
        HANDLE thread = ::CreateThread(nullptr, 0, &return_at_once, nullptr, 0, &ended);
        ASSERT_NE(thread, nullptr);
        ASSERT_EQ(::WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        ::CloseHandle(thread);
    }
    CLogview viewer;
    ASSERT_TRUE(viewer.Start(L"--seconds 60 --filter *_* --pid " +
                             std::to_wstring(::GetCurrentProcessId())));
    ASSERT_TRUE(viewer.WaitForOutput("logview: reading the log ring")) << viewer.Output();
    CRingView ring;
    ASSERT_TRUE(ring.Open());
    ring.Write({line_of(::GetCurrentThreadId(), "mine"), line_of(ended, "ended"),
                line_of(viewer.MainThread(), "viewer's"), "(x) no thread id"});
    ASSERT_TRUE(viewer.WaitForOutput("Probe_File: mine")) << viewer.Output();
    ASSERT_TRUE(viewer.Send("status"));
    ASSERT_TRUE(viewer.WaitForOutput("hidden: 1 of other processes, 1 of pid ?"))
        << viewer.Output();
    ASSERT_TRUE(viewer.Send("quit"));
    EXPECT_EQ(viewer.Exit(), 0u) << viewer.Output();
    const std::string printed = viewer.Output();
    EXPECT_EQ(printed.find("Probe_File: ended"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Probe_File: viewer's"), std::string::npos) << printed;
    // A record that is no log line is dropped before any choice.
    EXPECT_NE(printed.find("3 line(s) received, 1 dropped as unreadable"), std::string::npos)
        << printed;
}

// Exclude and highlight, from the command line and as commands: where there is no colour a
// highlighted line starts with ">> "; an empty exclude shows everything again.
TEST(LogviewSelection, ExcludeAndHighlightAsOptionsAndCommands) {
    CLogview viewer;
    ASSERT_TRUE(viewer.Start(L"--seconds 60 --filter *_* --exclude Noise --highlight mark"));
    ASSERT_TRUE(viewer.WaitForOutput("logview: reading the log ring")) << viewer.Output();
    CRingView ring;
    ASSERT_TRUE(ring.Open());
    const DWORD me = ::GetCurrentThreadId();
    ring.Write({line_of(me, "noise one"), line_of(me, "a MARKed one"), line_of(me, "plain one")});
    ASSERT_TRUE(viewer.WaitForOutput("Probe_File: plain one")) << viewer.Output();
    ASSERT_TRUE(viewer.Send("exclude"));
    ASSERT_TRUE(viewer.Send("exclude plain"));
    ASSERT_TRUE(viewer.Send("highlight"));
    ASSERT_TRUE(viewer.WaitForOutput("logview: highlighting nothing")) << viewer.Output();
    ring.Write({line_of(me, "noise two"), line_of(me, "mark two"), line_of(me, "plain two")});
    ASSERT_TRUE(viewer.WaitForOutput("Probe_File: mark two")) << viewer.Output();
    ASSERT_TRUE(viewer.Send("status"));
    ASSERT_TRUE(viewer.WaitForOutput("excluding \"plain\" (")) << viewer.Output();
    ASSERT_TRUE(viewer.Send("quit"));
    EXPECT_EQ(viewer.Exit(), 0u) << viewer.Output();

    const std::vector<std::string> lines = lines_of(viewer.Output());
    auto shown = [&](const std::string& line) {
        for (const std::string& printed : lines) {
            if (printed == line) {
                return true;
            }
        }
        return false;
    };
    EXPECT_FALSE(shown(line_of(me, "noise one")));
    EXPECT_TRUE(shown(">> " + line_of(me, "a MARKed one")));
    EXPECT_TRUE(shown(line_of(me, "plain one")));
    EXPECT_TRUE(shown(line_of(me, "noise two")));
    EXPECT_TRUE(shown(line_of(me, "mark two")));
    EXPECT_FALSE(shown(line_of(me, "plain two")));
    EXPECT_NE(viewer.Output().find("6 line(s) received"), std::string::npos) << viewer.Output();
}

bool send_line(HWND window, const std::string& line) {
    COPYDATASTRUCT copied{};
    copied.cbData = static_cast<DWORD>(line.size());
    copied.lpData = const_cast<char*>(line.data());
    DWORD_PTR answer = 0;
    return ::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copied),
                                 SMTO_BLOCK, 5000, &answer) != 0;
}

// With --window there is no pause word: pause stops the printing, and the file still gets
// every line.
TEST(LogviewWindow, PauseStopsPrintingButNotTheFile) {
    const std::wstring file = temp_path(L"dnsgate-logview-window");
    CLogview viewer;
    ASSERT_TRUE(viewer.Start(L"--window --seconds 60 --output \"" + file + L"\""));
    ASSERT_TRUE(viewer.WaitForOutput("ready for WM_COPYDATA")) << viewer.Output();
    HWND window = ::FindWindowW(core_log::LOG_VIEW_WINDOW_CLASS_W.data(), nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(send_line(window, "(1) first"));
    ASSERT_TRUE(viewer.Send("pause"));
    ASSERT_TRUE(viewer.WaitForOutput("logview: paused")) << viewer.Output();
    ASSERT_TRUE(send_line(window, "(1) second"));
    ASSERT_TRUE(viewer.Send("resume"));
    ASSERT_TRUE(viewer.WaitForOutput("logview: resumed")) << viewer.Output();
    ASSERT_TRUE(send_line(window, "(1) third"));
    ASSERT_TRUE(viewer.Send("quit"));
    EXPECT_EQ(viewer.Exit(), 0u) << viewer.Output();

    const std::string printed = viewer.Output();
    EXPECT_NE(printed.find("(1) first"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("(1) second"), std::string::npos) << printed;
    EXPECT_NE(printed.find("(1) third"), std::string::npos) << printed;
    EXPECT_NE(printed.find("3 line(s) received"), std::string::npos) << printed;
    const std::string saved = read_file(file);
    for (const char* line : {"(1) first", "(1) second", "(1) third"}) {
        EXPECT_NE(saved.find(line), std::string::npos) << line << "\n" << saved;
    }
    ::DeleteFileW(file.c_str());
}

}  // namespace
