#include "tool_options.h"

#include "dnsgate_version.h"

#include <cstdio>

namespace tool_options {

namespace {

template <typename Char>
first_request read_first_of(std::basic_string_view<Char> first) noexcept {
    static constexpr Char help_long[] = {'-', '-', 'h', 'e', 'l', 'p', 0};
    static constexpr Char help_short[] = {'-', 'h', 0};
    static constexpr Char help_windows[] = {'/', '?', 0};
    static constexpr Char version[] = {'-', '-', 'v', 'e', 'r', 's', 'i', 'o', 'n', 0};
    if (first == help_long || first == help_short || first == help_windows) {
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

parse_outcome first_outcome(int argc, char** argv) noexcept {
    if (argc < 2) {
        return parse_outcome::run;
    }
    switch (read_first(argv[1])) {
        case first_request::help:
            return parse_outcome::help;
        case first_request::version:
            return parse_outcome::version;
        case first_request::run:
            break;
    }
    return parse_outcome::run;
}

std::optional<int> finish_early(parse_outcome outcome, std::string_view tool, const char* usage,
                                int help_exit, std::string_view complaint) {
    switch (outcome) {
        case parse_outcome::help:
            std::fputs(usage, stdout);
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
