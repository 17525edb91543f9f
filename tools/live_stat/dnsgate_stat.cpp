// dnsgate-stat.exe: the live state of every protected process of the session, as text or in a
// format for programs, once or redrawn until the user stops it. One 32-bit tool reads the
// sections of 32- and 64-bit processes alike.

#include "live_stat/stat_format.h"
#include "live_stat/stat_options.h"
#include "live_stat/state_reader.h"

#include "options/tool_options.h"
#include "utils/Handle.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace live_stat {
namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              size);
    }
    return out;
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// Text to standard output: as characters to a console, as UTF-8 bytes to a file or pipe.
// False when the output is gone: a pipe whose reader has closed it (dnsgate-stat --watch |
// head -n 1), or any other write that fails.
bool emit(const std::string& text) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (is_console(out)) {
        const std::wstring wide = widen(text);
        DWORD written = 0;
        return ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written,
                               nullptr) != FALSE;
    }
    const bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && whole;
}

// The screen blanked and the cursor home, by console calls, so that the next text draws over
// the last.
void clear_console(HANDLE out) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(out, &info)) {
        return;
    }
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    const COORD home{0, 0};
    DWORD done = 0;
    ::FillConsoleOutputCharacterW(out, L' ', cells, home, &done);
    ::FillConsoleOutputAttribute(out, info.wAttributes, cells, home, &done);
    ::SetConsoleCursorPosition(out, home);
}

struct round_result {
    std::string text;
    int status;
};

round_result one_round(const options& settings) {
    if (settings.pid == 0) {
        return {format_states(read_all_processes(), settings.format, false), EXIT_LISTED};
    }
    process_state state;
    if (!read_process(settings.pid, &state)) {
        return {"process " + std::to_string(settings.pid) + " is not protected\n",
                EXIT_NOT_PROTECTED};
    }
    const int status = state.unreadable.empty() ? EXIT_LISTED : EXIT_UNREADABLE;
    return {format_states({state}, settings.format, true), status};
}

// Waits up to `ms` for q, Ctrl+C or the time to pass. Keys are read by waiting on the console's
// input handle, which is signalled when input arrives; a poll of it never sees a key under Wine.
enum class wait_end { elapsed, quit, interrupted };

wait_end wait_for_key(DWORD ms) {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    const bool keys = is_console(input);
    const ULONGLONG deadline = ::GetTickCount64() + ms;
    for (;;) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) {
            return wait_end::elapsed;
        }
        HANDLE handles[2] = {tool_options::interrupt_event(), input};
        const DWORD result = ::WaitForMultipleObjects(keys ? 2 : 1, handles, FALSE,
                                                      static_cast<DWORD>(deadline - now));
        if (result == WAIT_OBJECT_0) {
            return wait_end::interrupted;
        }
        if (result != WAIT_OBJECT_0 + 1) {
            return wait_end::elapsed;
        }
        INPUT_RECORD records[16];
        DWORD read = 0;
        if (!::ReadConsoleInputW(input, records, 16, &read)) {
            return wait_end::elapsed;
        }
        for (DWORD i = 0; i < read; ++i) {
            const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
            if (records[i].EventType == KEY_EVENT && key.bKeyDown &&
                (key.uChar.UnicodeChar == L'q' || key.uChar.UnicodeChar == L'Q')) {
                return wait_end::quit;
            }
        }
    }
}

int watch(const options& settings) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const bool console = is_console(out);
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD input_mode = 0;
    const bool keys = is_console(input) && ::GetConsoleMode(input, &input_mode);
    if (keys) {
        // Keys one at a time, unechoed; Ctrl+C still reaches the handler.
        ::SetConsoleMode(input, ENABLE_PROCESSED_INPUT);
    }
    int status = EXIT_LISTED;
    for (;;) {
        const round_result round = one_round(settings);
        if (console) {
            clear_console(out);
        }
        // A closed output ends the watch as q does: nobody reads any more, which is no
        // error (exit code 0).
        if (!emit(round.text)) {
            break;
        }
        if (console) {
            emit(keys ? "\n(every " + std::to_string(settings.watch_seconds) + " s; q quits)\n"
                      : "\n");
        }
        const wait_end end = wait_for_key(settings.watch_seconds * 1000);
        if (end == wait_end::quit) {
            break;
        }
        if (end == wait_end::interrupted) {
            status = EXIT_INTERRUPTED;
            break;
        }
    }
    if (keys) {
        ::SetConsoleMode(input, input_mode);
    }
    return status;
}

}  // namespace
}  // namespace live_stat

int main(int argc, char** argv) {
    using namespace live_stat;
    constexpr char TOOL_NAME[] = "dnsgate-stat.exe";
    options settings;
    std::string complaint;
    const parse_outcome outcome = parse_options(argc, argv, &settings, &complaint);
    if (const auto early = tool_options::finish_early(
            outcome, tool_options::own_file_name(TOOL_NAME), USAGE, EXIT_LISTED, complaint)) {
        return *early;
    }
    if (settings.watch_seconds == 0) {
        const round_result round = one_round(settings);
        emit(round.text);
        return round.status;
    }
    tool_options::interrupt_event();
    return watch(settings);
}
