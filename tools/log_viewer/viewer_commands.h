#pragma once

// What the user asks of a running viewer: keys at a console, or lines on standard input when
// that is a pipe or a file (which is how the tests drive it).

#include <windows.h>

#include <deque>
#include <string>

#include "utils/Handle.h"

namespace log_viewer {

class line_output;

enum class command_kind {
    toggle_pause,
    pause,
    resume,
    filter,
    exclude,
    highlight,
    clear,
    status,
    quit,
    help,
    unknown
};

struct viewer_command {
    command_kind kind = command_kind::unknown;
    // The new filter, the text to exclude or highlight (empty: no more), or the text of an
    // unknown command.
    std::string text;
};

// One line of the line form: "pause", "resume", "filter TEXT", "exclude [TEXT]",
// "highlight [TEXT]", "clear", "status", "quit", "help".
viewer_command parse_command_line(const std::string& line);

class command_source {
public:
    command_source() noexcept;
    ~command_source();
    command_source(const command_source&) = delete;
    command_source& operator=(const command_source&) = delete;

    // Starts reading: keys when standard input is a console, else lines on a thread of its own.
    void start();
    bool console() const noexcept { return m_console; }
    // Signalled while a command may be waiting: the console's input handle (a key pressed),
    // or an event that the line reader sets; null when there is no input at all. The viewer
    // waits on it together with what it reads from.
    HANDLE wait_handle() const noexcept;
    // Where the viewer writes: a key's question wipes its status line first.
    void set_output(line_output* out) noexcept { m_out = out; }
    // The next command, if one is waiting; never blocks (except while a key asks for a filter).
    bool next(viewer_command* command);

private:
    static DWORD WINAPI read_lines(void* self) noexcept;
    bool next_key(viewer_command* command);
    // Reads one line of text at the console, with echo, after the prompt.
    std::string prompt(const char* question);

    line_output* m_out = nullptr;
    HANDLE m_input;
    DWORD m_console_mode = 0;
    bool m_console = false;
    utils::CHandle m_thread;
    utils::CHandle m_line_ready;
    CRITICAL_SECTION m_lock;
    std::deque<viewer_command> m_queue;
};

}  // namespace log_viewer
