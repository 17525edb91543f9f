#pragma once

// Where the viewer's lines go: standard output (coloured and with a status line at the bottom
// when it is a console) and, with --output, a file that gets every line with the viewer's own
// date and time in front.

#include <windows.h>

#include <cstddef>
#include <string>

#include "utils/Handle.h"

namespace log_viewer {

// Bytes from another process as the viewer shows them: C0 and C1 control bytes and DEL become
// '?', so no record can move the cursor, start a terminal sequence (0x1B, or 0x9B alone) or
// split a line.
std::string printable_text(const char* data, std::size_t length);

// The fail level in a fail level line ("Faillevel=N" or "Fail level=N"), or -1.
int fail_level_of(const std::string& line);

class line_output {
public:
    explicit line_output(bool color_wanted) noexcept;
    ~line_output();
    line_output(const line_output&) = delete;
    line_output& operator=(const line_output&) = delete;

    // Appends to path; 0 on success, else the system's error code.
    DWORD open_file(const std::wstring& path) noexcept;

    // A received line: to the file always, to the screen unless shown is false. A highlighted
    // line stands out in colour on a console, and starts with ">> " where there is no colour.
    void line(const char* data, std::size_t length, bool shown, bool highlighted = false);
    // The viewer's own remark, "logview: " and the text.
    void remark(const std::string& text);
    // The status: kept at the bottom of a console, else printed as a remark on request.
    void set_status(const std::string& text);
    void show_status();
    void clear_screen();
    // Wipes the status line and leaves the cursor at its start, for a question to take it;
    // the next output draws the status again.
    void clear_status_line();
    bool console() const noexcept { return m_console; }
    // True once writing to standard output failed: a pipe whose reader has closed it. The
    // viewer then ends, as nobody reads its lines any more.
    bool closed() const noexcept { return m_closed; }
    // How colour is made: by the console's text attributes, or by escape sequences where the
    // console showed that it interprets them; neither when there is no colour.
    bool colour_by_sequences() const noexcept { return m_color && m_vt; }

private:
    void hide_status();
    void note_flush(int result) noexcept;
    void draw_status();
    // Writes an escape sequence and sees whether the console interpreted it (the cursor stays)
    // or showed it as text (the cursor moved; the text is wiped again).
    bool sequences_interpreted();
    void write_color(int level, bool highlighted);
    void reset_color();

    HANDLE m_stdout;
    bool m_console = false;
    bool m_color = false;
    bool m_vt = false;
    WORD m_plain_attributes = 0;
    utils::CFileHandle m_file;
    std::string m_status;
    bool m_status_drawn = false;
    bool m_closed = false;
    int m_drawn_width = 0;
};

}  // namespace log_viewer
