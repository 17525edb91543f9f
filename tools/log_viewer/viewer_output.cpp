#include "viewer_output.h"

#include <cstdio>
#include <cstring>

namespace log_viewer {

namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif

bool is_control(unsigned char byte) {
    return byte < 0x20 || (byte >= 0x7F && byte <= 0x9F);
}

// Level 0 is calm, 6 the longest refusal window.
const char* vt_color(int level) {
    if (level >= 5) {
        return "\x1b[31m";  // red
    }
    if (level >= 3) {
        return "\x1b[33m";  // yellow
    }
    if (level >= 1) {
        return "\x1b[36m";  // cyan
    }
    return "\x1b[32m";  // green
}

constexpr char VT_HIGHLIGHT[] = "\x1b[1;37;44m";  // bright white on blue
constexpr WORD CONSOLE_HIGHLIGHT =
    FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY | BACKGROUND_BLUE;

WORD console_color(int level) {
    if (level >= 5) {
        return FOREGROUND_RED | FOREGROUND_INTENSITY;
    }
    if (level >= 3) {
        return FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_INTENSITY;
    }
    if (level >= 1) {
        return FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY;
    }
    return FOREGROUND_GREEN | FOREGROUND_INTENSITY;
}

}  // namespace

std::string printable_text(const char* data, std::size_t length) {
    std::string shown(data, length);
    for (char& c : shown) {
        if (is_control(static_cast<unsigned char>(c))) {
            c = '?';
        }
    }
    return shown;
}

int fail_level_of(const std::string& line) {
    if (line.find("DnsGate_FailLevel:") == std::string::npos) {
        return -1;
    }
    for (const char* key : {"Faillevel=", "Fail level="}) {
        const std::size_t at = line.find(key);
        if (at != std::string::npos) {
            const std::size_t digit = at + std::strlen(key);
            if (digit < line.size() && line[digit] >= '0' && line[digit] <= '9') {
                return line[digit] - '0';
            }
        }
    }
    return -1;
}

line_output::line_output(bool color_wanted) noexcept : m_stdout(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    DWORD mode = 0;
    m_console = ::GetConsoleMode(m_stdout, &mode) != 0;
    if (!m_console) {
        return;
    }
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(m_stdout, &info)) {
        m_plain_attributes = info.wAttributes;
    }
    m_color = color_wanted;
    // A console can accept the mode and still print the sequences as text (Wine's does): only
    // a probe tells. Otherwise the attributes, which every console honours.
    if (m_color && ::SetConsoleMode(m_stdout, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        m_vt = sequences_interpreted();
        if (!m_vt) {
            ::SetConsoleMode(m_stdout, mode);
        }
    }
}

bool line_output::sequences_interpreted() {
    CONSOLE_SCREEN_BUFFER_INFO before{};
    if (!::GetConsoleScreenBufferInfo(m_stdout, &before)) {
        return false;
    }
    static constexpr char RESET[] = "\x1b[0m";
    DWORD written = 0;
    ::WriteConsoleA(m_stdout, RESET, sizeof RESET - 1, &written, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO after{};
    if (!::GetConsoleScreenBufferInfo(m_stdout, &after)) {
        return false;
    }
    if (after.dwCursorPosition.X == before.dwCursorPosition.X &&
        after.dwCursorPosition.Y == before.dwCursorPosition.Y) {
        return true;
    }
    const long moved = (static_cast<long>(after.dwCursorPosition.Y) - before.dwCursorPosition.Y) *
                           before.dwSize.X +
                       after.dwCursorPosition.X - before.dwCursorPosition.X;
    if (moved > 0) {
        DWORD done = 0;
        ::FillConsoleOutputCharacterW(m_stdout, L' ', static_cast<DWORD>(moved),
                                      before.dwCursorPosition, &done);
    }
    ::SetConsoleCursorPosition(m_stdout, before.dwCursorPosition);
    return false;
}

line_output::~line_output() {
    hide_status();
}

DWORD line_output::open_file(const std::wstring& path) noexcept {
    const HANDLE file =
        ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    m_file.reset(file);
    return error;
}

void line_output::line(const char* data, std::size_t length, bool shown, bool highlighted) {
    const std::string text = printable_text(data, length);
    if (m_file) {
        SYSTEMTIME now{};
        ::GetLocalTime(&now);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", now.wYear,
                      now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
        const std::string record = stamp + text + "\r\n";
        DWORD written = 0;
        ::WriteFile(m_file.get(), record.data(), static_cast<DWORD>(record.size()), &written,
                    nullptr);
    }
    if (!shown) {
        return;
    }
    hide_status();
    const bool colored = m_color && (highlighted || fail_level_of(text) >= 0);
    if (colored) {
        write_color(fail_level_of(text), highlighted);
    } else if (highlighted) {
        std::fputs(">> ", stdout);
    }
    std::fputs(text.c_str(), stdout);
    if (colored) {
        reset_color();
    }
    std::fputc('\n', stdout);
    draw_status();
    note_flush(std::fflush(stdout));
}

void line_output::remark(const std::string& text) {
    hide_status();
    std::printf("logview: %s\n", text.c_str());
    draw_status();
    note_flush(std::fflush(stdout));
}

void line_output::note_flush(int result) noexcept {
    if (result != 0 || std::ferror(stdout)) {
        m_closed = true;
    }
}

void line_output::clear_status_line() {
    hide_status();
    std::fputs("\r", stdout);
    std::fflush(stdout);
}

void line_output::set_status(const std::string& text) {
    if (text == m_status) {
        return;
    }
    m_status = text;
    if (m_status_drawn) {
        draw_status();
        std::fflush(stdout);
    }
}

void line_output::show_status() {
    if (m_console) {
        draw_status();
        std::fflush(stdout);
    } else {
        remark(m_status);
    }
}

void line_output::clear_screen() {
    if (!m_console) {
        return;
    }
    hide_status();
    std::fflush(stdout);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(m_stdout, &info)) {
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
        DWORD done = 0;
        ::FillConsoleOutputCharacterW(m_stdout, L' ', cells, COORD{0, 0}, &done);
        ::FillConsoleOutputAttribute(m_stdout, info.wAttributes, cells, COORD{0, 0}, &done);
        ::SetConsoleCursorPosition(m_stdout, COORD{0, 0});
    }
    draw_status();
    std::fflush(stdout);
}

// The status line is the console's last line, rewritten in place; every other output first
// wipes it and then draws it again below.
void line_output::hide_status() {
    if (!m_status_drawn) {
        return;
    }
    std::printf("\r%*s\r", m_drawn_width, "");
    m_status_drawn = false;
}

void line_output::draw_status() {
    if (!m_console || m_status.empty()) {
        return;
    }
    hide_status();
    // A status wider than the console would wrap, and the next redraw could not wipe it.
    std::string shown = m_status;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(m_stdout, &info) && info.dwSize.X > 1 &&
        shown.size() >= static_cast<std::size_t>(info.dwSize.X)) {
        shown.resize(static_cast<std::size_t>(info.dwSize.X) - 1);
    }
    std::printf("%s", shown.c_str());
    m_drawn_width = static_cast<int>(shown.size());
    m_status_drawn = true;
}

void line_output::write_color(int level, bool highlighted) {
    std::fflush(stdout);
    if (m_vt) {
        std::fputs(highlighted ? VT_HIGHLIGHT : vt_color(level), stdout);
    } else {
        ::SetConsoleTextAttribute(m_stdout, highlighted ? CONSOLE_HIGHLIGHT : console_color(level));
    }
}

void line_output::reset_color() {
    if (m_vt) {
        std::fputs("\x1b[0m", stdout);
    } else {
        std::fflush(stdout);
        ::SetConsoleTextAttribute(m_stdout, m_plain_attributes);
    }
}

}  // namespace log_viewer
