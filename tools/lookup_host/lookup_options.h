#pragma once

// What lookup.exe is asked to do, read from its command line and checked before anything runs.

#include "options/tool_options.h"

#include <string>
#include <vector>

namespace lookup_host {

// The process's exit status, as --help lists it.
enum exit_status : int {
    EXIT_ALL_ANSWERED = 0,
    EXIT_SOME_NOT_ANSWERED = 1,
    EXIT_BAD_USAGE = 2,
    EXIT_GATE_NOT_LOADED = 3,
    EXIT_SOCKETS_UNAVAILABLE = 4,
    // 128 + the number of SIGINT, as a shell reports a program that Ctrl+C stopped.
    EXIT_INTERRUPTED = 130,
};

// lookup.exe prints text, csv or jsonl.
using tool_options::output_format;

// The entry each lookup calls.
enum class lookup_api {
    gethostbyname,
    getaddrinfo,
    GetAddrInfoW,
    GetAddrInfoExW,
    GetAddrInfoExW_async,
    // Reverse lookups: the NAME is an IPv4 or IPv6 address.
    gethostbyaddr,
    getnameinfo,
    getnameinfo_namereqd,
    GetNameInfoW,
    GetNameInfoW_namereqd
};

// Whether the entry looks up the name of an address.
bool is_reverse(lookup_api api) noexcept;

struct options {
    std::wstring gate_path;
    int threads = 1;
    long count = 1;
    long duration_ms = -1;
    long every_ms = -1;
    long stagger_ms = 0;
    bool quiet = false;
    output_format format = output_format::text;
    // A thread's lookups take these in turn, like the names.
    std::vector<lookup_api> apis{lookup_api::gethostbyname};
    // Report which lookup entries the DLL patched.
    bool check = false;
    std::vector<std::string> names;
};

using tool_options::parse_outcome;

// The name --api takes for the entry.
const char* api_name(lookup_api api) noexcept;

// On bad_usage, complaint holds one line that names the offending argument.
parse_outcome parse_options(int argc, char** argv, options* parsed, std::string* complaint);

// The most lookup records a run keeps (each a few dozen bytes): well inside a 32-bit
// process's address space, and far more than any run this tool is meant for makes.
inline constexpr long long MAX_RECORDS = 4000000;

// How many records the run can make at most, or -1 when only its duration bounds it (back to
// back lookups for a time).
long long planned_records(const options& settings) noexcept;

extern const char USAGE[];

}  // namespace lookup_host
