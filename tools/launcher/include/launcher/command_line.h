#pragma once

// The launcher's own command line, read the way a Windows program's C runtime reads it, but
// keeping where every argument stands in the original text: whatever follows the program's
// name is handed on as written, so quoting the user chose is never rebuilt from parsed pieces.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct command_token {
    std::wstring value;  // the argument after quotes and escapes are applied
    size_t begin = 0;    // where its text starts in the command line
    size_t end = 0;      // one past its last character
};

// Splits a whole command line. The first token is a program name and follows the rule for
// one (quotes group, backslashes are plain characters); later ones follow the argument rules
// (2n backslashes before a quote give n and the quote groups, 2n+1 give n and a literal quote,
// and a doubled quote inside a quoted part is a literal quote).
std::vector<command_token> split_command_line(std::wstring_view line);

// The value of one token's text read by the program-name rule.
std::wstring read_as_program_name(std::wstring_view text);

// The most --serve-stale takes, as every other way to set stale answers: more is one day.
inline constexpr unsigned long SERVE_STALE_MAX_SECONDS = 86400;

struct launch_request {
    bool help = false;
    bool version = false;
    bool quiet = false;
    bool gate_all = false;
    bool gate_reverse = false;
    bool no_live_state = false;
    bool share_streak = false;
    std::wstring dll;              // as given to --dll; empty for the default
    std::wstring serve_stale;      // the seconds given to --serve-stale; empty when not given
    bool serve_stale_cut = false;  // they were more than one day, and serve_stale is one day
    std::wstring program;          // PROGRAM as the user named it, unresolved
    // What the program gets as its own command line: its name, then the rest of the
    // launcher's line exactly as written, spacing included.
    std::wstring program_command_line;
};

// Reads the options in front of PROGRAM. Returns an empty string when the request is usable
// (or asks for help or the version), else the complaint to print.
std::string parse_launch_request(std::wstring_view line, launch_request* request);

}  // namespace launcher
