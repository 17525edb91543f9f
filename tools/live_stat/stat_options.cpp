#include "live_stat/stat_options.h"

#include "options/tool_options.h"

namespace live_stat {
const char USAGE[] =
    "usage: @TOOL@ [--pid N] [--format text|csv|jsonl|prometheus] [--watch [SECONDS]]\n"
    "Shows the live state of every process of this session that dnsgate protects (32- and\n"
    "64-bit): its program, width, version, the gate's state and fail level (whether it is\n"
    "the session's shared streak, and the reverse lookups' gate's beside it), the lookups in\n"
    "flight, what became of its lookups, and the settings in force and where they came from.\n"
    "\n"
    "  --pid N          show process N in full\n"
    "  --format F       text (default), csv, jsonl (one object per process) or prometheus\n"
    "  --watch [S]      redraw every S seconds (1-3600, default 2) until q or Ctrl+C\n"
    "  --help, /?, -?   this text (only as the one argument)\n"
    "  --version        print the version and exit (only as the one argument)\n"
    "\n"
    "Exit status: 0 listed (also when no process is protected), 2 bad usage, 3 process N is\n"
    "not protected, 4 its live state is unreadable, 130 Ctrl+C.\n";

parse_outcome parse_options(int argc, char** argv, options* parsed, std::string* complaint) {
    auto bad = [&](const std::string& text) {
        *complaint = text;
        return parse_outcome::bad_usage;
    };
    if (const parse_outcome first = tool_options::first_outcome(argc, argv, complaint);
        first != parse_outcome::run) {
        return first;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--pid") {
            if (!tool_options::read_number<DWORD>(value, 1, 0xFFFFFFFFul, &parsed->pid)) {
                return bad(tool_options::needs(arg, "a process id", value));
            }
            ++i;
        } else if (arg == "--format") {
            if (!tool_options::read_format(arg, value, output_format::prometheus, &parsed->format,
                                           complaint)) {
                return parse_outcome::bad_usage;
            }
            ++i;
        } else if (arg == "--watch") {
            parsed->watch_seconds = DEFAULT_WATCH_SECONDS;
            // The seconds are optional: a following argument that is not an option is them.
            if (value != nullptr && value[0] != '-' && value[0] != '/') {
                if (!tool_options::read_number<DWORD>(value, 1, MAX_WATCH_SECONDS,
                                                      &parsed->watch_seconds)) {
                    return bad(
                        tool_options::needs(arg, "a number of seconds from 1 to 3600", value));
                }
                ++i;
            }
        } else {
            return bad(tool_options::unknown_option(arg));
        }
    }
    return parse_outcome::run;
}

}  // namespace live_stat
