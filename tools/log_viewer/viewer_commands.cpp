#include "viewer_commands.h"

#include "viewer_output.h"

#include <cstdio>

namespace log_viewer {

viewer_command parse_command_line(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    viewer_command command;
    if (word == "pause") {
        command.kind = command_kind::pause;
    } else if (word == "resume") {
        command.kind = command_kind::resume;
    } else if (word == "p") {
        command.kind = command_kind::toggle_pause;
    } else if (word == "filter" && !rest.empty()) {
        command.kind = command_kind::filter;
        command.text = rest;
    } else if (word == "exclude") {
        command.kind = command_kind::exclude;
        command.text = rest;
    } else if (word == "highlight") {
        command.kind = command_kind::highlight;
        command.text = rest;
    } else if (word == "clear") {
        command.kind = command_kind::clear;
    } else if (word == "status") {
        command.kind = command_kind::status;
    } else if (word == "quit") {
        command.kind = command_kind::quit;
    } else if (word == "help") {
        command.kind = command_kind::help;
    } else {
        command.text = line;
    }
    return command;
}

command_source::command_source() noexcept : m_input(::GetStdHandle(STD_INPUT_HANDLE)) {
    ::InitializeCriticalSection(&m_lock);
}

command_source::~command_source() {
    // The line reader may sit in a blocking read for good; the process ends with it. It may
    // still set the event: a leaked handle is harmless as the process is ending, a closed one
    // reused for something else would not be.
    if (m_thread) {
        m_line_ready.release();
    }
    if (m_console) {
        ::SetConsoleMode(m_input, m_console_mode);
    }
    ::DeleteCriticalSection(&m_lock);
}

void command_source::start() {
    if (m_input == nullptr || m_input == INVALID_HANDLE_VALUE) {
        return;
    }
    m_console = ::GetConsoleMode(m_input, &m_console_mode) != 0;
    if (m_console) {
        // Single keys, not lines, and no echo. With mode 0 Ctrl+C comes as a key as well
        // (Wine's console delivers keys to a waiting reader only in this mode), so it quits.
        ::SetConsoleMode(m_input, 0);
        return;
    }
    m_line_ready.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_thread.reset(::CreateThread(nullptr, 0, &command_source::read_lines, this, 0, nullptr));
}

HANDLE command_source::wait_handle() const noexcept {
    if (m_console) {
        return m_input;
    }
    return m_thread ? m_line_ready.get() : nullptr;
}

DWORD WINAPI command_source::read_lines(void* self) noexcept {
    auto* source = static_cast<command_source*>(self);
    std::string pending;
    char buffer[512];
    DWORD got = 0;
    // At the end of the input the viewer goes on: a viewer started with no input keeps running.
    while (::ReadFile(source->m_input, buffer, sizeof buffer, &got, nullptr) && got != 0) {
        pending.append(buffer, got);
        for (std::size_t end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n')) {
            const viewer_command command = parse_command_line(pending.substr(0, end));
            pending.erase(0, end + 1);
            ::EnterCriticalSection(&source->m_lock);
            source->m_queue.push_back(command);
            ::LeaveCriticalSection(&source->m_lock);
            if (source->m_line_ready) {
                ::SetEvent(source->m_line_ready.get());
            }
        }
        if (pending.size() > 4096) {
            pending.clear();  // no command is that long
        }
    }
    return 0;
}

bool command_source::next(viewer_command* command) {
    if (m_console) {
        return next_key(command);
    }
    ::EnterCriticalSection(&m_lock);
    const bool any = !m_queue.empty();
    if (any) {
        *command = m_queue.front();
        m_queue.pop_front();
    }
    ::LeaveCriticalSection(&m_lock);
    return any;
}

bool command_source::next_key(viewer_command* command) {
    // Only what is waiting: the handle is signalled while the console holds input events.
    while (::WaitForSingleObject(m_input, 0) == WAIT_OBJECT_0) {
        INPUT_RECORD record{};
        DWORD read = 0;
        if (!::ReadConsoleInputW(m_input, &record, 1, &read) || read == 0) {
            return false;
        }
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) {
            continue;
        }
        const wchar_t key = record.Event.KeyEvent.uChar.UnicodeChar;
        switch (key) {
            case L'p':
            case L' ':
                command->kind = command_kind::toggle_pause;
                return true;
            case L'c':
                command->kind = command_kind::clear;
                return true;
            case L's':
                command->kind = command_kind::status;
                return true;
            case L'q':
            case 0x1B:
            case 0x03:  // Ctrl+C, a key in mode 0
                command->kind = command_kind::quit;
                return true;
            case L'?':
                command->kind = command_kind::help;
                return true;
            case L'f': {
                const std::string text = prompt("filter (empty keeps it): ");
                if (text.empty()) {
                    continue;
                }
                command->kind = command_kind::filter;
                command->text = text;
                return true;
            }
            case L'x':
                command->kind = command_kind::exclude;
                command->text = prompt("exclude lines with (empty shows all again): ");
                return true;
            case L'h':
                command->kind = command_kind::highlight;
                command->text = prompt("highlight lines with (empty ends highlighting): ");
                return true;
            default:
                continue;
        }
    }
    return false;
}

std::string command_source::prompt(const char* question) {
    // The text is typed as a line, with echo, then keys come back. The question takes the
    // status line's place, wiped first so that no part of the status is left after it.
    if (m_out != nullptr) {
        m_out->clear_status_line();
    } else {
        std::fputs("\r", stdout);
    }
    std::fputs(question, stdout);
    std::fflush(stdout);
    ::SetConsoleMode(m_input, ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    char line[600] = "";
    DWORD length = 0;
    if (!::ReadConsoleA(m_input, line, sizeof line - 1, &length, nullptr)) {
        length = 0;
    }
    ::SetConsoleMode(m_input, 0);
    std::string text(line, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

}  // namespace log_viewer
