#include "lookup_options.h"

#include "options/tool_options.h"

#include <windows.h>

#include <algorithm>

namespace lookup_host {

const char USAGE[] =
    "usage: @TOOL@ [options] NAME...\n"
    "Resolves each NAME with gethostbyname from several threads and reports every lookup.\n"
    "\n"
    "  --gate PATH     load this DLL (dnsgate.dll) with LoadLibraryW before the first lookup\n"
    "  --api A[,B...]  the entry each lookup calls: gethostbyname (default), getaddrinfo,\n"
    "                  GetAddrInfoW, GetAddrInfoExW, or GetAddrInfoExW-async (overlapped);\n"
    "                  for the name of an address (NAME is then an IPv4 or IPv6 address):\n"
    "                  gethostbyaddr, getnameinfo, GetNameInfoW, or getnameinfo-namereqd and\n"
    "                  GetNameInfoW-namereqd (with NI_NAMEREQD); with several, a thread's\n"
    "                  lookups take them in turn\n"
    "  --check         with --gate: say which lookup entries the DLL patched (their first\n"
    "                  bytes before and after loading it); without NAME, only that\n"
    "  --threads N     number of resolving threads (default 1, at most 64)\n"
    "  --count C       lookups per thread (default 1)\n"
    "  --duration S    instead of a count: keep starting lookups for S seconds\n"
    "  --every MS      start a thread's lookups MS ms apart, or at once when the previous\n"
    "                  one took longer; without it a thread calls again as soon as it can\n"
    "  --stagger MS    thread i starts i*MS ms after the first\n"
    "  --format F      how each lookup is printed: text (default), csv or jsonl\n"
    "  --quiet         print the summary only\n"
    "  --help, /?, -?  this text (only as the one argument; later, /? is a NAME)\n"
    "  --version       print the version and exit (only as the one argument)\n"
    "\n"
    "Thread i resolves the names in turn, starting with NAME number i. In a name, {t} stands\n"
    "for the thread's number and {k} for the thread's lookup number (from 0), so every lookup\n"
    "can ask for a name of its own.\n"
    "\n"
    "Outcome of a lookup: the first address of the host entry; \"error N\" when gethostbyname\n"
    "returned null and set the Windows Sockets error N; \"refused\" when it returned null and\n"
    "left the thread's last error at the value set before the call (0x20000D15). The gate\n"
    "refuses that way: it never sets an error code of its own. The getaddrinfo family reports\n"
    "\"error N\" with the code the call returned; the gate refuses those with 11002 (try again).\n"
    "\n"
    "text prints a line per lookup: start time, thread, name, outcome, duration. csv prints a\n"
    "header row and a row per lookup, jsonl an object per lookup and a last object with the\n"
    "summary (\"kind\" tells them apart); with either, the start line and the summary lines go\n"
    "to standard error, so standard output holds the records only.\n"
    "\n"
    "The summary's last line holds key=value pairs: lookups, answered, failed, refused,\n"
    "median_ms, p99_ms, max_ms (latencies) and blocked_ms (thread-time spent in lookups),\n"
    "and the same four in microseconds (median_us, p99_us, max_us, blocked_us). Ctrl+C stops\n"
    "the run: the summary then counts the lookups still in progress as unfinished.\n"
    "\n"
    "Exit status:\n"
    "  0    every lookup was answered\n"
    "  1    some lookup failed or was refused\n"
    "  2    bad usage\n"
    "  3    the DLL given with --gate did not load\n"
    "  4    Windows Sockets unavailable\n"
    "  130  stopped by Ctrl+C\n";

namespace {

std::wstring widen(const char* text) {
    const int needed = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring wide(static_cast<size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), needed);
    wide.resize(static_cast<size_t>(needed - 1));
    return wide;
}

struct number_option {
    const char* name;
    long low;
    long high;
    const char* what;
    long options::*field;
};

// --api's comma-separated list of entries, in its order; false at a name that is none.
bool read_api_list(const char* value, std::vector<lookup_api>* apis) {
    const std::string list = value == nullptr ? "" : value;
    apis->clear();
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string api = list.substr(at, comma - at);
        bool known = false;
        for (lookup_api candidate :
             {lookup_api::gethostbyname, lookup_api::getaddrinfo, lookup_api::GetAddrInfoW,
              lookup_api::GetAddrInfoExW, lookup_api::GetAddrInfoExW_async,
              lookup_api::gethostbyaddr, lookup_api::getnameinfo, lookup_api::getnameinfo_namereqd,
              lookup_api::GetNameInfoW, lookup_api::GetNameInfoW_namereqd}) {
            if (api == api_name(candidate)) {
                apis->push_back(candidate);
                known = true;
            }
        }
        if (!known) {
            return false;
        }
        at = comma + 1;
    }
    return true;
}

// Empty when the options read make a run: something to resolve or check, and no more records
// than the run can keep; else why not.
std::string run_problem(const options& parsed) {
    if (parsed.check && parsed.gate_path.empty()) {
        return "--check needs --gate: it compares the entries before and after loading it";
    }
    if (parsed.names.empty() && !parsed.check) {
        return "no name to resolve";
    }
    const long long planned = planned_records(parsed);
    if (planned > MAX_RECORDS) {
        return "this run could make " + std::to_string(planned) + " lookups, more than the " +
               std::to_string(MAX_RECORDS) +
               " whose records it can keep: fewer threads, or a smaller count or duration";
    }
    return {};
}

}  // namespace

parse_outcome parse_options(int argc, char** argv, options* parsed, std::string* complaint) {
    long threads = parsed->threads;
    long duration_s = -1;
    bool count_given = false;
    const number_option numbers[] = {
        {"--count", 1, 1000000, "a number of lookups from 1 to 1000000", &options::count},
        {"--every", 1, 3600000, "a number of milliseconds from 1 to 3600000", &options::every_ms},
        {"--stagger", 0, 3600000, "a number of milliseconds from 0 to 3600000",
         &options::stagger_ms},
    };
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
        const std::string shown_value =
            value == nullptr ? "nothing" : "'" + std::string(value) + "'";
        const number_option* number = nullptr;
        for (const number_option& candidate : numbers) {
            if (arg == candidate.name) {
                number = &candidate;
            }
        }
        if (number != nullptr) {
            if (!tool_options::read_number(value, number->low, number->high,
                                           &(parsed->*number->field))) {
                return bad(arg + " needs " + number->what + ", not " + shown_value);
            }
            count_given = count_given || arg == "--count";
            ++i;
        } else if (arg == "--threads") {
            if (!tool_options::read_number(value, 1L, 64L, &threads)) {
                return bad("--threads needs a number from 1 to 64, not " + shown_value);
            }
            ++i;
        } else if (arg == "--duration") {
            if (!tool_options::read_number(value, 1L, 86400L, &duration_s)) {
                return bad("--duration needs a number of seconds from 1 to 86400, not " +
                           shown_value);
            }
            ++i;
        } else if (arg == "--gate") {
            if (value == nullptr || *value == '\0') {
                return bad("--gate needs the path of the DLL");
            }
            parsed->gate_path = widen(value);
            ++i;
        } else if (arg == "--format") {
            if (!tool_options::read_format(arg, value, output_format::jsonl, &parsed->format,
                                           complaint)) {
                return parse_outcome::bad_usage;
            }
            ++i;
        } else if (arg == "--api") {
            if (!read_api_list(value, &parsed->apis)) {
                return bad(
                    "--api needs gethostbyname, getaddrinfo, GetAddrInfoW, "
                    "GetAddrInfoExW, GetAddrInfoExW-async, gethostbyaddr, getnameinfo, "
                    "getnameinfo-namereqd, GetNameInfoW or GetNameInfoW-namereqd, not " +
                    shown_value);
            }
            ++i;
        } else if (arg == "--check") {
            parsed->check = true;
        } else if (arg == "--quiet") {
            parsed->quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return bad(tool_options::unknown_option(arg));
        } else {
            parsed->names.push_back(arg);
        }
    }
    parsed->threads = static_cast<int>(threads);
    if (count_given && duration_s >= 0) {
        return bad("--count and --duration cannot go together: a run ends by one or the other");
    }
    if (duration_s >= 0) {
        parsed->duration_ms = duration_s * 1000;
    }
    if (std::string problem = run_problem(*parsed); !problem.empty()) {
        return bad(problem);
    }
    return parse_outcome::run;
}

const char* api_name(lookup_api api) noexcept {
    switch (api) {
        case lookup_api::getaddrinfo:
            return "getaddrinfo";
        case lookup_api::GetAddrInfoW:
            return "GetAddrInfoW";
        case lookup_api::GetAddrInfoExW:
            return "GetAddrInfoExW";
        case lookup_api::GetAddrInfoExW_async:
            return "GetAddrInfoExW-async";
        case lookup_api::gethostbyaddr:
            return "gethostbyaddr";
        case lookup_api::getnameinfo:
            return "getnameinfo";
        case lookup_api::getnameinfo_namereqd:
            return "getnameinfo-namereqd";
        case lookup_api::GetNameInfoW:
            return "GetNameInfoW";
        case lookup_api::GetNameInfoW_namereqd:
            return "GetNameInfoW-namereqd";
        case lookup_api::gethostbyname:
            break;
    }
    return "gethostbyname";
}

bool is_reverse(lookup_api api) noexcept {
    switch (api) {
        case lookup_api::gethostbyaddr:
        case lookup_api::getnameinfo:
        case lookup_api::getnameinfo_namereqd:
        case lookup_api::GetNameInfoW:
        case lookup_api::GetNameInfoW_namereqd:
            return true;
        default:
            return false;
    }
}

long long planned_records(const options& settings) noexcept {
    const long long threads = settings.threads;
    if (settings.duration_ms < 0) {
        return threads * settings.count;
    }
    if (settings.every_ms <= 0) {
        return -1;
    }
    return threads * (settings.duration_ms / settings.every_ms + 1);
}

}  // namespace lookup_host
