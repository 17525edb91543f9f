#pragma once

// What dnsgate-stat is asked to do, read from its command line.

#include "live_stat/stat_format.h"
#include "options/tool_options.h"

#include <windows.h>

#include <string>

namespace live_stat {

// The process's exit status, as --help lists it.
enum exit_status : int {
    EXIT_LISTED = 0,
    EXIT_BAD_USAGE = 2,
    EXIT_NOT_PROTECTED = 3,
    EXIT_UNREADABLE = 4,
    EXIT_INTERRUPTED = 130,
};

struct options {
    output_format format = output_format::text;
    // 0: every protected process.
    DWORD pid = 0;
    // 0: print once.
    DWORD watch_seconds = 0;
};

using tool_options::parse_outcome;

inline constexpr DWORD DEFAULT_WATCH_SECONDS = 2;
inline constexpr DWORD MAX_WATCH_SECONDS = 3600;

// On bad_usage, complaint holds one line that names the offending argument.
parse_outcome parse_options(int argc, char** argv, options* parsed, std::string* complaint);

extern const char USAGE[];

}  // namespace live_stat
