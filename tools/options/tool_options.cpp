#include "options/tool_options.h"

#include "dnsgate_version.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace tool_options {

namespace {

template <typename Char>
first_request read_first_of(std::basic_string_view<Char> first) noexcept {
    static constexpr Char help_long[] = {'-', '-', 'h', 'e', 'l', 'p', 0};
    static constexpr Char help_short[] = {'-', 'h', 0};
    static constexpr Char help_windows[] = {'/', '?', 0};
    static constexpr Char help_dash[] = {'-', '?', 0};
    static constexpr Char version[] = {'-', '-', 'v', 'e', 'r', 's', 'i', 'o', 'n', 0};
    if (first == help_long || first == help_short || first == help_windows || first == help_dash) {
        return first_request::help;
    }
    if (first == version) {
        return first_request::version;
    }
    return first_request::run;
}

}  // namespace

first_request read_first(std::string_view first) noexcept {
    return read_first_of(first);
}

first_request read_first(std::wstring_view first) noexcept {
    return read_first_of(first);
}

parse_outcome first_outcome(int argc, char** argv, std::string* complaint) {
    if (argc < 2) {
        return parse_outcome::run;
    }
    const first_request first = read_first(argv[1]);
    if (first != first_request::run && argc > 2) {
        *complaint = alone_complaint(argv[1]);
        return parse_outcome::bad_usage;
    }
    switch (first) {
        case first_request::help:
            return parse_outcome::help;
        case first_request::version:
            return parse_outcome::version;
        case first_request::run:
            break;
    }
    return parse_outcome::run;
}

std::string alone_complaint(std::string_view first) {
    return std::string(first) + " takes no other argument";
}

std::string alone_complaint(std::wstring_view first) {
    // A help or version word is ASCII.
    return alone_complaint(std::string(first.begin(), first.end()));
}

std::optional<int> finish_early(parse_outcome outcome, std::string_view tool, const char* usage,
                                int help_exit, std::string_view complaint) {
    switch (outcome) {
        case parse_outcome::help:
            print_usage(usage, tool);
            return help_exit;
        case parse_outcome::version:
            return print_version(tool);
        case parse_outcome::bad_usage:
            return complain(tool, complaint);
        case parse_outcome::run:
            break;
    }
    return std::nullopt;
}

void print_usage(const char* usage, std::string_view tool) {
    const std::string_view text(usage);
    const std::string_view mark = "@TOOL@";
    std::string shown;
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(mark, at);
        shown.append(text.substr(at, found == std::string_view::npos ? found : found - at));
        if (found == std::string_view::npos) {
            break;
        }
        shown.append(tool);
        at = found + mark.size();
    }
    std::fputs(shown.c_str(), stdout);
}

std::string own_file_name(const char* fallback) {
    wchar_t path[1024];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, 1024);
    if (length == 0 || length >= 1024) {
        return fallback;
    }
    const wchar_t* start = path;
    for (const wchar_t* c = path; *c != L'\0'; ++c) {
        if (*c == L'\\' || *c == L'/') {
            start = c + 1;
        }
    }
    std::string name;
    for (const wchar_t* c = start; *c != L'\0'; ++c) {
        if (*c < 0x20 || *c >= 0x7F) {
            return fallback;  // shown as ASCII; a name that is not gets the build's own
        }
        name.push_back(static_cast<char>(*c));
    }
    return name.empty() ? std::string(fallback) : name;
}

std::string unknown_option(std::string_view arg) {
    if (read_first(arg) != first_request::run) {
        return std::string(arg) + " comes alone, as the first argument";
    }
    return "unknown option " + std::string(arg);
}

std::string unknown_option(std::wstring_view arg) {
    // Shown as ASCII: the line is about the option's spelling, and options are ASCII.
    std::string shown;
    for (wchar_t c : arg) {
        shown.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return unknown_option(std::string_view(shown));
}

std::string needs(std::string_view option, std::string_view what, const char* value) {
    std::string text(option);
    text += " needs ";
    text += what;
    text += value == nullptr ? std::string(", not nothing") : ", not '" + std::string(value) + "'";
    return text;
}

bool read_number(const char* text, std::uint64_t low, std::uint64_t high,
                 std::uint64_t* value) noexcept {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    std::uint64_t read = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') {
            return false;
        }
        const unsigned digit = static_cast<unsigned>(*at - '0');
        // Checked before it is added, so that no value of any length wraps.
        if (digit > high || read > (high - digit) / 10) {
            return false;
        }
        read = read * 10 + digit;
    }
    if (read < low) {
        return false;
    }
    *value = read;
    return true;
}

bool read_format(std::string_view option, const char* value, output_format last,
                 output_format* format, std::string* complaint) {
    static constexpr const char* NAMES[] = {"text", "csv", "jsonl", "prometheus"};
    const auto count = static_cast<std::size_t>(last) + 1;
    std::string listed;
    for (std::size_t i = 0; i < count; ++i) {
        if (value != nullptr && std::strcmp(value, NAMES[i]) == 0) {
            *format = static_cast<output_format>(i);
            return true;
        }
        if (i > 0) {
            listed += i + 1 == count ? " or " : ", ";
        }
        listed += NAMES[i];
    }
    *complaint = needs(option, listed, value);
    return false;
}

namespace {

HANDLE g_interrupt = nullptr;

BOOL WINAPI on_console_event(DWORD event) noexcept {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        ::SetEvent(g_interrupt);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void* interrupt_event() noexcept {
    if (g_interrupt == nullptr) {
        g_interrupt = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::SetConsoleCtrlHandler(on_console_event, TRUE);
    }
    return g_interrupt;
}

int complain(std::string_view tool, std::string_view complaint) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s: %.*s; try --help\n", static_cast<int>(tool.size()), tool.data(),
                 static_cast<int>(complaint.size()), complaint.data());
    std::fflush(stderr);
    return EXIT_BAD_USAGE;
}

int print_version(std::string_view tool) {
    std::printf("%.*s (dnsgate) %s\n", static_cast<int>(tool.size()), tool.data(), DNSGATE_VERSION);
    std::fflush(stdout);
    return 0;
}

}  // namespace tool_options
